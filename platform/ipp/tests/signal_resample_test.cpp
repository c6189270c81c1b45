// The polyphase resampler: exact time keeping (block-wise runs equal one
// run, totals follow the ratio), the response the design asks for, bounded
// memory for odd rate pairs, and the rows equal at every level.
#include "ipp/signal_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "ipp/cpu.h"

namespace {

using ipps::PolyphaseFilter;

// A streaming run as its users make it: history of kBefore + 1 zeros, then
// blocks appended; consumed input is dropped once behind the taps.
struct Stream {
  std::shared_ptr<const PolyphaseFilter> filter;
  std::vector<float> buffer = std::vector<float>(PolyphaseFilter::kBefore + 1, 0.0f);
  int64_t pos = PolyphaseFilter::kBefore + 1;
  uint32_t phase = 0;

  std::vector<float> Feed(const float* in, size_t n) {
    buffer.insert(buffer.end(), in, in + n);
    std::vector<float> out(ipps::ResampleOutputsAvailable(*filter, static_cast<int64_t>(buffer.size()), pos, phase));
    const size_t made = ipps::Resample32f(*filter, buffer.data(), static_cast<int64_t>(buffer.size()), &pos, &phase,
                                          out.data(), out.size());
    EXPECT_EQ(made, out.size());
    const int64_t drop = pos - PolyphaseFilter::kBefore;
    buffer.erase(buffer.begin(), buffer.begin() + drop);
    pos -= drop;
    return out;
  }
};

std::vector<float> Sine(double freq, double rate, size_t n, double amplitude = 0.5) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

TEST(PolyphaseResampler, BlockWiseRunsEqualOneRunBitForBit) {
  const std::pair<int, int> pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 47999}, {8000, 96000}, {96000, 8000}};
  std::mt19937 rng(5);
  std::vector<float> input(20000);
  for (auto& x : input) x = std::uniform_real_distribution<float>(-1, 1)(rng);
  for (auto [in, out] : pairs) {
    Stream whole{PolyphaseFilter::Get(in, out)};
    ASSERT_TRUE(whole.filter) << in << "->" << out;
    const std::vector<float> once = whole.Feed(input.data(), input.size());
    Stream parts{PolyphaseFilter::Get(in, out)};
    std::vector<float> pieces;
    const size_t blocks[] = {1, 7, 1024, 333, 2, 4096};
    for (size_t at = 0, i = 0; at < input.size(); ++i) {
      const size_t n = std::min(blocks[i % 6], input.size() - at);
      auto o = parts.Feed(input.data() + at, n);
      pieces.insert(pieces.end(), o.begin(), o.end());
      at += n;
    }
    EXPECT_EQ(pieces, once) << in << "->" << out;
  }
}

TEST(PolyphaseResampler, TotalsFollowTheRatioOverTenMinutes) {
  // Ten minutes in blocks of one 29.97 fps frame's samples (1,601/1,602).
  for (auto [in, out] : {std::pair{48000, 44100}, std::pair{44100, 48000}, std::pair{48000, 47999}}) {
    auto filter = PolyphaseFilter::Get(in, out);
    int64_t consumed = 0, produced = 0, pos = PolyphaseFilter::kBefore + 1;
    uint32_t phase = 0;
    const int64_t total = int64_t{in} * 600;
    std::vector<float> buffer(PolyphaseFilter::kBefore + 1 + 2000, 0.0f), outBuf(4000);
    int64_t held = PolyphaseFilter::kBefore + 1;
    for (int frame = 0; consumed < total; ++frame) {
      const int64_t n = std::min<int64_t>(frame % 5 == 0 ? 1602 : 1601, total - consumed);
      held += n;  // the samples' values do not matter here
      consumed += n;
      produced += static_cast<int64_t>(
          ipps::Resample32f(*filter, buffer.data(), held, &pos, &phase, outBuf.data(), outBuf.size()));
      const int64_t drop = pos - PolyphaseFilter::kBefore;
      held -= drop;
      pos -= drop;
    }
    // Everything but the filter's look-ahead has come out, to the sample.
    const double exact = static_cast<double>(total - PolyphaseFilter::kAfter) * out / in;
    EXPECT_LE(std::abs(static_cast<double>(produced) - exact), 1.0) << in << "->" << out;
  }
}

TEST(PolyphaseResampler, SineKeepsItsGainAndTheResidualIsSeventyDecibelsDown) {
  for (auto [in, out] : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{48000, 47999}}) {
    Stream s{PolyphaseFilter::Get(in, out)};
    const double amplitude = 0.5;
    const auto x = Sine(1000.0, in, static_cast<size_t>(in));
    const auto y = s.Feed(x.data(), x.size());
    // Fit a 1 kHz sine (output time: sample k lies at input k * in / out).
    double ss = 0, sc = 0;
    const size_t from = 2000, to = y.size() - 2000;
    for (size_t k = from; k < to; ++k) {
      const double w = 2 * std::numbers::pi * 1000.0 * k / out;
      ss += y[k] * std::sin(w);
      sc += y[k] * std::cos(w);
    }
    const double n = static_cast<double>(to - from);
    const double a = 2 * ss / n, b = 2 * sc / n;
    const double fitted = std::hypot(a, b);
    EXPECT_NEAR(fitted / amplitude, PolyphaseFilter::kGain, 0.001) << in << "->" << out;
    double residual = 0, signal = 0;
    for (size_t k = from; k < to; ++k) {
      const double w = 2 * std::numbers::pi * 1000.0 * k / out;
      const double model = a * std::sin(w) + b * std::cos(w);
      residual += (y[k] - model) * (y[k] - model);
      signal += model * model;
    }
    EXPECT_LT(10 * std::log10(residual / signal), -70.0) << in << "->" << out;
  }
}

TEST(PolyphaseResampler, OddRatePairsKeepBoundedMemory) {
  auto exact = PolyphaseFilter::Get(44100, 48000);
  EXPECT_FALSE(exact->Interpolated());
  EXPECT_EQ(exact->OutStep(), 160u);
  EXPECT_EQ(exact->InStep(), 147u);
  auto odd = PolyphaseFilter::Get(48000, 47999);
  EXPECT_TRUE(odd->Interpolated());
  EXPECT_EQ(odd->OutStep(), 47999u);
  EXPECT_LT(odd->Bytes(), 600u * 1024);  // not 47,999 rows of 64 taps (12 MB)
  // One filter per rate pair while it is held.
  EXPECT_EQ(PolyphaseFilter::Get(48000, 47999).get(), odd.get());
  EXPECT_EQ(PolyphaseFilter::Get(48000, 48000), nullptr);
  EXPECT_EQ(PolyphaseFilter::Get(0, 48000), nullptr);
}

TEST(PolyphaseResampler, RoomIsNeverExceededAndTheRestWaits) {
  Stream s{PolyphaseFilter::Get(44100, 48000)};
  const auto x = Sine(440.0, 44100, 5000);
  s.buffer.insert(s.buffer.end(), x.begin(), x.end());
  std::vector<float> out(100, 7.0f);
  const size_t made = ipps::Resample32f(*s.filter, s.buffer.data(), static_cast<int64_t>(s.buffer.size()), &s.pos,
                                        &s.phase, out.data(), 60);
  EXPECT_EQ(made, 60u);
  for (size_t i = 60; i < out.size(); ++i) EXPECT_EQ(out[i], 7.0f);
  EXPECT_GT(ipps::ResampleOutputsAvailable(*s.filter, static_cast<int64_t>(s.buffer.size()), s.pos, s.phase), 5000u);
}

TEST(PolyphaseResampler, RowsEqualAtEveryLevel) {
  std::mt19937 rng(9);
  std::vector<float> x(4000);
  for (auto& v : x) v = std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng);
  for (auto [in, out] : {std::pair{44100, 48000}, std::pair{48000, 47999}}) {
    auto f = PolyphaseFilter::Get(in, out);
    std::vector<float> reference32;
    std::vector<int16_t> reference16;
    for (ipp::Simd l : ipp::SimdLevelsAvailable()) {
      ipp::ScopedSimdLevel level(l);
      std::vector<float> y(5000);
      std::vector<int16_t> z(5000);
      int64_t pos = 40;
      uint32_t phase = 0;
      y.resize(ipps::Resample32f(*f, x.data(), 4000, &pos, &phase, y.data(), y.size()));
      pos = 40, phase = 0;
      std::vector<float> scaled(x);
      for (auto& v : scaled) v *= 32768.0f;
      z.resize(ipps::Resample32fTo16s(*f, scaled.data(), 4000, &pos, &phase, z.data(), z.size()));
      if (l == ipp::Simd::C) {
        reference32 = y;
        reference16 = z;
      } else {
        EXPECT_EQ(y, reference32) << ipp::SimdName(l);
        EXPECT_EQ(z, reference16) << ipp::SimdName(l);
      }
    }
  }
}

}  // namespace
