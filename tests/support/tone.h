// Tones for audio tests: interleaved blocks of sines in the engine's sample
// formats (bits 16, 20/24 in three bytes, 32 integer, -32 float), read back
// as doubles of full scale 1.0, and the measures of what came out: the
// frequency and the fit to a sine (with its amplitude).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace caldre::test {

inline int ToneSampleBytes(int bits) { return bits == 16 ? 2 : (bits == 20 || bits == 24) ? 3 : 4; }

// One sample of full scale 1.0: integers rounded and saturated, floats as
// they are.
inline void ToneSampleWrite(uint8_t* at, int bits, double v) {
  if (bits == -32) {
    const float f = static_cast<float>(v);
    std::memcpy(at, &f, 4);
    return;
  }
  const int top = bits == 16 ? 16 : bits == 32 ? 32 : 24;
  const double scale = std::ldexp(1.0, top - 1);
  const int64_t s =
      std::clamp<int64_t>(std::llrint(v * scale), static_cast<int64_t>(-scale), static_cast<int64_t>(scale) - 1);
  for (int k = 0; k < ToneSampleBytes(bits); ++k) at[k] = static_cast<uint8_t>(static_cast<uint64_t>(s) >> (8 * k));
}

inline double ToneSampleRead(const uint8_t* at, int bits) {
  if (bits == -32) {
    float f;
    std::memcpy(&f, at, 4);
    return f;
  }
  const int n = ToneSampleBytes(bits);
  uint32_t u = 0;
  for (int k = 0; k < n; ++k) u |= uint32_t{at[k]} << (8 * (k + 4 - n));  // into the top bytes
  return static_cast<int32_t>(u) / 2147483648.0;
}

// `frames` interleaved frames from frame `first` on: channel c a sine of
// freqs[c] Hz and amplitude amps[c] at `rate`.
inline std::vector<uint8_t> ToneBlock(int rate, int bits, int64_t first, int64_t frames,
                                      const std::vector<double>& freqs, const std::vector<double>& amps) {
  const size_t channels = freqs.size();
  const int b = ToneSampleBytes(bits);
  std::vector<uint8_t> block(static_cast<size_t>(frames) * channels * b);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    for (size_t c = 0; c < channels; ++c) {
      ToneSampleWrite(block.data() + (static_cast<size_t>(i) * channels + c) * b, bits,
                      amps[c] * std::sin(2 * std::numbers::pi * freqs[c] * t));
    }
  }
  return block;
}

// Channel c of `bytes` interleaved bytes of `channels` channels.
inline std::vector<double> ToneChannel(const uint8_t* data, size_t bytes, int channels, int bits, int c) {
  const int b = ToneSampleBytes(bits);
  std::vector<double> x;
  for (size_t at = static_cast<size_t>(c) * b; at + b <= bytes; at += static_cast<size_t>(channels) * b)
    x.push_back(ToneSampleRead(data + at, bits));
  return x;
}

// The frequency of a tone by its rising zero crossings (linear
// interpolation between the two samples around each).
inline double ToneFrequency(const std::vector<double>& x, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      last = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = last;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

// The worst distance of x from the best-fitting sine of frequency f
// (least squares over x), relative to that sine's amplitude: a sample
// dropped, repeated or out of place at a block boundary shows here.
inline double SineResidual(const std::vector<double>& x, double f, double rate, double* amplitude) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * f * static_cast<double>(i) / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  *amplitude = std::hypot(a, b);
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * f * static_cast<double>(i) / rate;
    worst = std::max(worst, std::fabs(x[i] - a * std::sin(w) - b * std::cos(w)));
  }
  return worst / *amplitude;
}

// The measures of a tone of `freq` Hz in x, whose first and last 128
// samples are left out (a resampler's filter sees the silence around a
// stream there): its frequency, its worst distance from the best-fitting
// sine (SineResidual) and that sine's amplitude. Zeros for a block too
// short to measure.
struct ToneFit {
  double frequency = 0, residual = 0, amplitude = 0;
};
inline ToneFit ToneMeasure(const std::vector<double>& x, double freq, double rate) {
  ToneFit fit;
  if (x.size() <= 512) return fit;
  const std::vector<double> steady(x.begin() + 128, x.end() - 128);
  fit.frequency = ToneFrequency(steady, rate);
  fit.residual = SineResidual(steady, freq, rate, &fit.amplitude);
  return fit;
}

}  // namespace caldre::test
