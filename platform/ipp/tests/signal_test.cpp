// The signal primitives: what each computes (edges of rounding, saturation
// and layout), and every vector row equal to the scalar row bit for bit at
// every level, for lengths around the vector widths and misaligned starts.
#include "ipp/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ipp/cpu.h"

namespace {

using ipp::Simd;

std::vector<int16_t> Noise16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  // The extremes appear in every block.
  if (n > 2) v[0] = -32768, v[1] = 32767;
  return v;
}
std::vector<float> NoiseF(size_t n, uint32_t seed, float scale = 1.2f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  if (n > 4) v[0] = 1.0f, v[1] = -1.0f, v[2] = 0.99999994f, v[3] = std::numeric_limits<float>::quiet_NaN();
  return v;
}
std::vector<int32_t> Noise32(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = static_cast<int32_t>(rng());
  if (n > 2) v[0] = INT32_MIN, v[1] = INT32_MAX;
  return v;
}
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}
template <class T>
std::vector<uint8_t> AsBytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}
template <class T>
std::vector<T*> Planes(std::vector<T>& block, int channels, size_t frames) {
  std::vector<T*> p(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) p[c] = block.data() + static_cast<size_t>(c) * frames;
  return p;
}

// One primitive run on (length, start offset); returns everything it wrote.
struct RowCase {
  const char* name;
  std::function<std::vector<uint8_t>(size_t n, size_t offset)> run;
};

const std::vector<RowCase>& RowCases() {
  static const std::vector<RowCase> cases = [] {
    std::vector<RowCase> c;
    // Contiguous conversions.
    c.push_back({"Convert16sTo32f", [](size_t n, size_t o) {
                   auto s = Noise16(n + o, 1);
                   std::vector<float> d(n + o);
                   ipps::Convert16sTo32f(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"Convert32fTo16s", [](size_t n, size_t o) {
                   auto s = NoiseF(n + o, 2);
                   std::vector<int16_t> d(n + o);
                   ipps::Convert32fTo16s(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"Convert32sTo32f", [](size_t n, size_t o) {
                   auto s = Noise32(n + o, 3);
                   std::vector<float> d(n + o);
                   ipps::Convert32sTo32f(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"Convert32fTo32s", [](size_t n, size_t o) {
                   auto s = NoiseF(n + o, 4, 1.5f);
                   std::vector<int32_t> d(n + o);
                   ipps::Convert32fTo32s(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    // Arithmetic.
    c.push_back({"AddSat16s_I", [](size_t n, size_t o) {
                   auto s = Noise16(n + o, 5), d = Noise16(n + o, 6);
                   ipps::AddSat16s_I(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"AddSat32s_I", [](size_t n, size_t o) {
                   auto s = Noise32(n + o, 7), d = Noise32(n + o, 8);
                   ipps::AddSat32s_I(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"Add32f_I", [](size_t n, size_t o) {
                   auto s = NoiseF(n + o, 9), d = NoiseF(n + o, 10);
                   ipps::Add32f_I(s.data() + o, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"MulC16s_ISfs", [](size_t n, size_t o) {
                   auto d = Noise16(n + o, 11);
                   ipps::MulC16s_ISfs(-300, d.data() + o, n, 8);
                   return AsBytes(d);
                 }});
    c.push_back({"MulC32f_I", [](size_t n, size_t o) {
                   auto d = NoiseF(n + o, 12);
                   ipps::MulC32f_I(0.3f, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"MulCWide16s", [](size_t n, size_t o) {
                   auto s = Noise16(n + o, 13);
                   std::vector<int16_t> d(n + o);
                   ipps::MulCWide16s(s.data() + o, 1.7, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"MulCWide32s", [](size_t n, size_t o) {
                   auto s = Noise32(n + o, 14);
                   std::vector<int32_t> d(n + o);
                   ipps::MulCWide32s(s.data() + o, -0.77, d.data() + o, n);
                   return AsBytes(d);
                 }});
    c.push_back({"VectorSlope16s", [](size_t n, size_t o) {
                   std::vector<int16_t> d(n + o);
                   ipps::VectorSlope16s(d.data() + o, n, -40000.5, 97.25);  // saturates at both ends
                   return AsBytes(d);
                 }});
    c.push_back({"VectorSlope32f", [](size_t n, size_t o) {
                   std::vector<float> d(n + o);
                   ipps::VectorSlope32f(d.data() + o, n, 0.25, 1.0 / 3.0);
                   return AsBytes(d);
                 }});
    c.push_back({"MulRamp16s_ISfs", [](size_t n, size_t o) {
                   auto d = Noise16(n + o, 15);
                   ipps::MulRamp16s_ISfs(d.data() + o, n, 512.0, -0.75, 10);
                   return AsBytes(d);
                 }});
    c.push_back({"MulRamp32f_I", [](size_t n, size_t o) {
                   auto d = NoiseF(n + o, 16);
                   ipps::MulRamp32f_I(d.data() + o, n, 1.0, -0.001);
                   return AsBytes(d);
                 }});
    const ipps::GainRamp ramps[] = {{2048.0, 0.0}, {1023.5, 0.37}, {1.0, 0.0}, {0.5, 0.001}, {-300.25, 1.5}};
    c.push_back({"MixGain16s", [ramps](size_t n, size_t o) {
                   std::vector<uint8_t> all;
                   const ipps::GainRamp* sides[][2] = {{&ramps[0], &ramps[1]}, {nullptr, &ramps[0]}, {&ramps[1], nullptr},
                                                       {nullptr, nullptr}, {&ramps[4], &ramps[1]}, {&ramps[1], &ramps[4]}};
                   for (auto& p : sides) {
                     auto s = Noise16(n + o, 17), d = Noise16(n + o, 18);
                     ipps::MixGain16s(s.data() + o, d.data() + o, n, p[0], p[1], 10);
                     auto b = AsBytes(d);
                     all.insert(all.end(), b.begin(), b.end());
                   }
                   return all;
                 }});
    c.push_back({"MixGain32f", [ramps](size_t n, size_t o) {
                   std::vector<uint8_t> all;
                   const ipps::GainRamp* sides[][2] = {{&ramps[2], &ramps[3]}, {&ramps[3], nullptr}, {nullptr, &ramps[2]},
                                                       {&ramps[2], &ramps[2]}};
                   for (auto& p : sides) {
                     auto s = NoiseF(n + o, 19), d = NoiseF(n + o, 20);
                     ipps::MixGain32f(s.data() + o, d.data() + o, n, p[0], p[1]);
                     auto b = AsBytes(d);
                     all.insert(all.end(), b.begin(), b.end());
                   }
                   return all;
                 }});
    // Measurement.
    c.push_back({"DotProd16s64s", [](size_t n, size_t o) {
                   auto a = Noise16(n + o, 21);
                   for (size_t i = 0; i < a.size(); i += 3) a[i] = -32768;  // madd pairs that reach 2^31
                   const int64_t r = ipps::DotProd16s64s(a.data() + o, a.data() + o, n);
                   return AsBytes(std::vector<int64_t>{r});
                 }});
    c.push_back({"DotProd32f64f", [](size_t n, size_t o) {
                   auto a = NoiseF(n + o, 22), b = NoiseF(n + o, 23);
                   for (auto* v : {&a, &b})
                     for (auto& x : *v)
                       if (std::isnan(x)) x = 0.5f;
                   return AsBytes(std::vector<double>{ipps::DotProd32f64f(a.data() + o, b.data() + o, n)});
                 }});
    c.push_back({"MaxAbs16s", [](size_t n, size_t o) {
                   auto a = Noise16(n + o, 24);
                   return AsBytes(std::vector<int16_t>{ipps::MaxAbs16s(a.data() + o, n)});
                 }});
    c.push_back({"MaxAbs32f", [](size_t n, size_t o) {
                   auto a = NoiseF(n + o, 25);
                   return AsBytes(std::vector<float>{ipps::MaxAbs32f(a.data() + o, n)});
                 }});
    const float taps[5] = {0.19f, 0.21f, 0.2f, 0.2f, 0.2f};
    c.push_back({"FirNoHistory32f", [taps](size_t n, size_t o) {
                   auto s = NoiseF(n + o, 26);
                   std::vector<float> d(n + o);
                   ipps::FirNoHistory32f(s.data() + o, d.data() + o, n, taps, 5);
                   return AsBytes(d);
                 }});
    c.push_back({"FirNoHistory16s", [taps](size_t n, size_t o) {
                   auto s = Noise16(n + o, 27);
                   std::vector<int16_t> d(n + o);
                   ipps::FirNoHistory16s(s.data() + o, d.data() + o, n, taps, 5);
                   return AsBytes(d);
                 }});
    // The bin in double before scaling: every lane's rounding shows.
    c.push_back({"Goertz16s", [](size_t n, size_t o) {
                   auto x = Noise16(n + o, 30);
                   std::vector<double> out;
                   for (float f : {0.0f, 1000.0f / 48000.0f, 0.0625f, 0.4999f, 0.93f}) {
                     double re = -1, im = -1;
                     ipps::Goertz16s(x.data() + o, n, f, &re, &im);
                     out.push_back(re), out.push_back(im);
                   }
                   return AsBytes(out);
                 }});
    c.push_back({"MeterLevels16s", [taps](size_t n, size_t o) {
                   auto x = Noise16(n + o, 28);
                   int64_t a = 0, b = 0;
                   int16_t m = 0;
                   ipps::MeterLevels16s(x.data() + o, n, taps, &a, &b, &m);
                   auto out = AsBytes(std::vector<int64_t>{a, b});
                   out.push_back(static_cast<uint8_t>(m)), out.push_back(static_cast<uint8_t>(m >> 8));
                   return out;
                 }});
    c.push_back({"MeterLevels32f", [taps](size_t n, size_t o) {
                   auto x = NoiseF(n + o, 29);
                   double a = 0, b = 0;
                   float m = 0;
                   ipps::MeterLevels32f(x.data() + o, n, taps, &a, &b, &m);
                   auto out = AsBytes(std::vector<double>{a, b});
                   auto mb = AsBytes(std::vector<float>{m});
                   out.insert(out.end(), mb.begin(), mb.end());
                   return out;
                 }});
    return c;
  }();
  return cases;
}

TEST(SignalRows, EveryVectorRowEqualsTheScalarRow) {
  const size_t lengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000};
  for (const RowCase& c : RowCases()) {
    for (size_t n : lengths) {
      for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
        std::vector<uint8_t> reference;
        {
          ipp::ScopedSimdLevel level(Simd::C);
          reference = c.run(n, offset);
        }
        for (Simd l : ipp::SimdLevelsAvailable()) {
          ipp::ScopedSimdLevel level(l);
          EXPECT_EQ(c.run(n, offset), reference) << c.name << " n=" << n << " offset=" << offset << " at "
                                                 << ipp::SimdName(l);
        }
      }
    }
  }
}

// Splits and joins: every stream format and channel count, every level.
struct LayoutCase {
  const char* name;
  int inBytes;  // bytes of one stream sample
  std::function<std::vector<uint8_t>(int channels, size_t frames)> run;
};

TEST(SignalRows, SplitsAndJoinsEqualTheScalarRowForEveryChannelCount) {
  auto split = [](auto fn, int inBytes, int outBytes) {
    return [=](int channels, size_t frames) {
      const size_t total = static_cast<size_t>(channels) * frames;
      auto src = Bytes(total * inBytes + 1, 30);
      std::vector<uint8_t> dst(total * outBytes + 1, 0xEE);
      std::vector<void*> planes(channels);
      for (int c = 0; c < channels; ++c) planes[c] = dst.data() + c * frames * outBytes;
      fn(src.data(), channels, frames, planes.data());
      return dst;
    };
  };
  auto join = [](auto fn, int inBytes, int outBytes) {
    return [=](int channels, size_t frames) {
      const size_t total = static_cast<size_t>(channels) * frames;
      auto src = Bytes(total * inBytes + 1, 31);
      if (inBytes == 4) {  // keep floats finite and mostly in range
        for (size_t i = 0; i < total; ++i) {
          const float v = (static_cast<float>(src[i * 4]) - 128.0f) / 100.0f;
          std::memcpy(src.data() + i * 4, &v, 4);
        }
      }
      std::vector<const void*> planes(channels);
      for (int c = 0; c < channels; ++c) planes[c] = src.data() + c * frames * inBytes;
      std::vector<uint8_t> dst(total * outBytes + 1, 0xEE);
      fn(planes.data(), channels, frames, dst.data());
      return dst;
    };
  };
  auto floatsIn = [](auto fn) {
    // Streams of floats: finite values around full scale.
    return [fn](int channels, size_t frames) {
      const size_t total = static_cast<size_t>(channels) * frames;
      std::vector<float> src(total);
      std::mt19937 rng(32);
      for (auto& v : src) v = std::uniform_real_distribution<float>(-1.3f, 1.3f)(rng);
      std::vector<int16_t> dst(total + 1, 0x5555);
      std::vector<int16_t*> planes(channels);
      for (int c = 0; c < channels; ++c) planes[c] = dst.data() + c * frames;
      fn(src.data(), channels, frames, planes.data());
      return AsBytes(dst);
    };
  };
// Wrappers with one signature over the typed primitives.
#define SPLIT(fn, In, Out)                                                                             \
  [](const void* s, int c, size_t f, void* const* d) {                                                 \
    ipps::fn(static_cast<const In*>(s), c, f, reinterpret_cast<Out* const*>(d));                       \
  }
#define JOIN(fn, In, Out)                                                                              \
  [](const void* const* s, int c, size_t f, void* d) {                                                 \
    ipps::fn(reinterpret_cast<const In* const*>(s), c, f, static_cast<Out*>(d));                       \
  }
  const std::vector<LayoutCase> cases = {
      {"Deinterleave16", 2, split(SPLIT(Deinterleave16, int16_t, int16_t), 2, 2)},
      {"Deinterleave32", 4, split(&ipps::Deinterleave32, 4, 4)},
      {"SplitScaled16sTo32f", 2, split(SPLIT(SplitScaled16sTo32f, int16_t, float), 2, 4)},
      {"SplitScaled24sTo32f", 3, split(SPLIT(SplitScaled24sTo32f, uint8_t, float), 3, 4)},
      {"SplitScaled32sTo32f", 4, split(SPLIT(SplitScaled32sTo32f, int32_t, float), 4, 4)},
      {"SplitScaled32fTo16s", 4, floatsIn(&ipps::SplitScaled32fTo16s)},
      {"Split24sTo16s", 3, split(SPLIT(Split24sTo16s, uint8_t, int16_t), 3, 2)},
      {"Split32sTo16s", 4, split(SPLIT(Split32sTo16s, int32_t, int16_t), 4, 2)},
      {"Interleave16", 2, join(JOIN(Interleave16, int16_t, int16_t), 2, 2)},
      {"Interleave32", 4, join(&ipps::Interleave32, 4, 4)},
      {"JoinScaled32fTo16s", 4, join(JOIN(JoinScaled32fTo16s, float, int16_t), 4, 2)},
      {"JoinScaled32fTo24s", 4, join(JOIN(JoinScaled32fTo24s, float, uint8_t), 4, 3)},
      {"JoinScaled32fTo32s", 4, join(JOIN(JoinScaled32fTo32s, float, int32_t), 4, 4)},
      {"JoinScaled16sTo32f", 2, join(JOIN(JoinScaled16sTo32f, int16_t, float), 2, 4)},
      {"Join16sTo24s", 2, join(JOIN(Join16sTo24s, int16_t, uint8_t), 2, 3)},
      {"Join16sTo32s", 2, join(JOIN(Join16sTo32s, int16_t, int32_t), 2, 4)},
  };
#undef SPLIT
#undef JOIN
  for (const LayoutCase& c : cases) {
    for (int channels : {1, 2, 3, 6, 8, 16, 24, 32}) {
      for (size_t frames : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, size_t{130}}) {
        std::vector<uint8_t> reference;
        {
          ipp::ScopedSimdLevel level(Simd::C);
          reference = c.run(channels, frames);
        }
        for (Simd l : ipp::SimdLevelsAvailable()) {
          ipp::ScopedSimdLevel level(l);
          EXPECT_EQ(c.run(channels, frames), reference)
              << c.name << " channels=" << channels << " frames=" << frames << " at " << ipp::SimdName(l);
        }
      }
    }
  }
}

// What the rows compute, at the edges.
TEST(SignalConvert, RoundingSaturationAndNaN) {
  struct Case {
    float in;
    int16_t to16;
    int32_t to32;
  } cases[] = {
      {0.0f, 0, 0},
      {1.0f, 32767, INT32_MAX},          // full scale saturates
      {-1.0f, -32768, INT32_MIN},
      {2.5f, 32767, INT32_MAX},
      {-7.0f, -32768, INT32_MIN},
      {0.5f / 32768.0f, 0, 32768},        // 0.5 LSB rounds to even (0)
      {1.5f / 32768.0f, 2, 98304},        // 1.5 LSB rounds to even (2)
      {-1.5f / 32768.0f, -2, -98304},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},  // NaN is silence
      {std::numeric_limits<float>::infinity(), 32767, INT32_MAX},
  };
  for (Simd l : ipp::SimdLevelsAvailable()) {
    ipp::ScopedSimdLevel level(l);
    for (const Case& c : cases) {
      std::vector<float> in(9, c.in);  // one vector and a tail
      std::vector<int16_t> a(9);
      std::vector<int32_t> b(9);
      ipps::Convert32fTo16s(in.data(), a.data(), 9);
      ipps::Convert32fTo32s(in.data(), b.data(), 9);
      for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(a[i], c.to16) << c.in << " at " << ipp::SimdName(l);
        EXPECT_EQ(b[i], c.to32) << c.in << " at " << ipp::SimdName(l);
      }
    }
  }
}

// Floats to 24-bit streams at the edges, through every join layout (one and
// two channels, the 8 and 16 channel rows, the 8 x 8 rows of 24, the scalar
// row of 3): NaN is silence, the range saturates, halves round to even.
TEST(SignalConvert, TwentyFourBitJoinsRoundSaturateAndSilenceNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int32_t out;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 8388607},
      {-1.0f, -8388608},
      {3.0e9f, 8388607},
      {-3.0e9f, -8388608},
      {inf, 8388607},
      {-inf, -8388608},
      {nan, 0},
      {-nan, 0},
      {0.5f / 8388608.0f, 0},
      {1.5f / 8388608.0f, 2},
      {-2.5f / 8388608.0f, -2},
      {1000.25f / 8388608.0f, 1000},
  };
  constexpr size_t n = sizeof(cases) / sizeof(cases[0]);
  for (int channels : {1, 2, 3, 8, 16, 24}) {
    const size_t frames = 2 * n + 5;  // whole vectors and a tail, every case in every channel
    std::vector<float> block(static_cast<size_t>(channels) * frames);
    auto planes = Planes(block, channels, frames);
    for (int c = 0; c < channels; ++c)
      for (size_t f = 0; f < frames; ++f) planes[c][f] = cases[(f + static_cast<size_t>(c)) % n].in;
    std::vector<const float*> cplanes(planes.begin(), planes.end());
    for (Simd l : ipp::SimdLevelsAvailable()) {
      ipp::ScopedSimdLevel level(l);
      std::vector<uint8_t> out(block.size() * 3 + 1, 0xEE);
      ipps::JoinScaled32fTo24s(cplanes.data(), channels, frames, out.data());
      for (int c = 0; c < channels; ++c) {
        for (size_t f = 0; f < frames; ++f) {
          const uint8_t* p = out.data() + (f * static_cast<size_t>(channels) + static_cast<size_t>(c)) * 3;
          const int32_t got = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
          const Case& want = cases[(f + static_cast<size_t>(c)) % n];
          EXPECT_EQ(got, want.out) << want.in << " channels=" << channels << " frame=" << f << " at "
                                   << ipp::SimdName(l);
        }
      }
      EXPECT_EQ(out.back(), 0xEE) << "channels=" << channels << " at " << ipp::SimdName(l);
    }
  }
}

TEST(SignalConvert, SixteenAndTwentyFourBitRoundTripsAreExact) {
  for (Simd l : ipp::SimdLevelsAvailable()) {
    ipp::ScopedSimdLevel level(l);
    // Every 16-bit value through float and back.
    std::vector<int16_t> all(65536), back(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    std::vector<float> f(65536);
    ipps::Convert16sTo32f(all.data(), f.data(), all.size());
    ipps::Convert32fTo16s(f.data(), back.data(), f.size());
    EXPECT_EQ(back, all) << ipp::SimdName(l);
    // 24-bit samples of 8 channels (the transposing rows) through float.
    const int channels = 8;
    const size_t frames = 4099;
    auto stream = Bytes(channels * frames * 3, 40);
    std::vector<float> block(channels * frames);
    auto planes = Planes(block, channels, frames);
    ipps::SplitScaled24sTo32f(stream.data(), channels, frames, planes.data());
    std::vector<uint8_t> again(stream.size());
    std::vector<const float*> cplanes(planes.begin(), planes.end());
    ipps::JoinScaled32fTo24s(cplanes.data(), channels, frames, again.data());
    EXPECT_EQ(again, stream) << ipp::SimdName(l);
  }
}

TEST(SignalConvert, LayoutAndScaleOfSplitsAndJoins) {
  // 24-bit samples: little-endian, sign-extended, scaled by 2^-23.
  const uint8_t s24[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};  // +max, -min, +1 (3 channels)
  float c0 = 0, c1 = 0, c2 = 0;
  float* planes[] = {&c0, &c1, &c2};
  ipps::SplitScaled24sTo32f(s24, 3, 1, planes);
  EXPECT_EQ(c0, 8388607.0f / 8388608.0f);
  EXPECT_EQ(c1, -1.0f);
  EXPECT_EQ(c2, 1.0f / 8388608.0f);
  // 24-bit to 16-bit rounds the dropped byte: 0x7FFF80 -> 32768 saturates.
  int16_t h0 = 0, h1 = 0, h2 = 0;
  int16_t* hp[] = {&h0, &h1, &h2};
  ipps::Split24sTo16s(s24, 3, 1, hp);
  EXPECT_EQ(h0, 32767);
  EXPECT_EQ(h1, -32768);
  EXPECT_EQ(h2, 0);
  // 32-bit to 16-bit: (v + 2^15) >> 16 without overflow.
  const int32_t s32[] = {INT32_MAX, INT32_MIN, 0x00018000, -0x00008001};
  int16_t q[4];
  int16_t* qp[] = {q, q + 1, q + 2, q + 3};
  ipps::Split32sTo16s(s32, 4, 1, qp);
  EXPECT_EQ(q[0], 32767);
  EXPECT_EQ(q[1], -32768);
  EXPECT_EQ(q[2], 2);
  EXPECT_EQ(q[3], -1);
  // Interleaving order: frame after frame, channel after channel.
  const int16_t a[] = {1, 2, 3}, b[] = {10, 20, 30};
  const int16_t* ab[] = {a, b};
  int16_t out[6];
  ipps::Interleave16(ab, 2, 3, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{1, 10, 2, 20, 3, 30}));
}

TEST(SignalArith, SaturationAndFixedPoint) {
  int16_t d[] = {32000, -32000, 100, -1};
  const int16_t s[] = {32000, -32000, -200, -1};
  ipps::AddSat16s_I(s, d, 4);
  EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{32767, -32768, -100, -2}));
  int32_t d32[] = {INT32_MAX, INT32_MIN, 5};
  const int32_t s32[] = {1, -1, -10};
  ipps::AddSat32s_I(s32, d32, 3);
  EXPECT_EQ(std::vector<int32_t>(d32, d32 + 3), (std::vector<int32_t>{INT32_MAX, INT32_MIN, -5}));
  // Factor 2048 with shift 10 doubles exactly; 20000 * 2 saturates.
  int16_t m[] = {1000, 20000, -3};
  ipps::MulC16s_ISfs(2048, m, 3, 10);
  EXPECT_EQ(std::vector<int16_t>(m, m + 3), (std::vector<int16_t>{2000, 32767, -6}));
  // 0.5 in 1/256 units: 128 >> 8, rounded.
  int16_t h[] = {3, -3, 101};
  ipps::MulC16s_ISfs(128, h, 3, 8);
  EXPECT_EQ(std::vector<int16_t>(h, h + 3), (std::vector<int16_t>{2, -1, 51}));  // 1.5 -> 2, -1.5 -> -1
  // Wide gains never wrap: +6 dB and more.
  const int16_t w[] = {16000, -20000, 7};
  int16_t wo[3];
  ipps::MulCWide16s(w, 4.0, wo, 3);
  EXPECT_EQ(std::vector<int16_t>(wo, wo + 3), (std::vector<int16_t>{32767, -32768, 28}));
  // A slope: half away from zero, saturated.
  int16_t r[4];
  ipps::VectorSlope16s(r, 4, -1.5, 1.0);
  EXPECT_EQ(std::vector<int16_t>(r, r + 4), (std::vector<int16_t>{-2, -1, 1, 2}));
}

TEST(SignalMeasure, TheMetersPassEqualsItsParts) {
  const float taps[5] = {0.19f, 0.21f, 0.2f, 0.2f, 0.2f};
  for (size_t n : {size_t{3}, size_t{17}, size_t{960}}) {
    auto x = NoiseF(n, 30);
    if (n > 4) x[3] = 0.25f;  // no NaN here: the parts would square it
    std::vector<float> y(n);
    ipps::FirNoHistory32f(x.data(), y.data(), n, taps, 5);
    double a, b;
    float m;
    ipps::MeterLevels32f(x.data(), n, taps, &a, &b, &m);
    EXPECT_EQ(a, ipps::DotProd32f64f(x.data(), x.data(), n));
    EXPECT_EQ(b, ipps::DotProd32f64f(y.data(), y.data(), n));
    EXPECT_EQ(m, ipps::MaxAbs32f(y.data(), n));
    auto s = Noise16(n, 31);
    std::vector<int16_t> z(n);
    ipps::FirNoHistory16s(s.data(), z.data(), n, taps, 5);
    int64_t c, d;
    int16_t k;
    ipps::MeterLevels16s(s.data(), n, taps, &c, &d, &k);
    EXPECT_EQ(c, ipps::DotProd16s64s(s.data(), s.data(), n));
    EXPECT_EQ(d, ipps::DotProd16s64s(z.data(), z.data(), n));
    EXPECT_EQ(k, ipps::MaxAbs16s(z.data(), n));
  }
}

TEST(SignalMeasure, SumsMaximaAndFilters) {
  // The one madd overflow: (-32768)^2 + (-32768)^2.
  std::vector<int16_t> low(64, -32768);
  EXPECT_EQ(ipps::DotProd16s64s(low.data(), low.data(), low.size()), 64LL * 32768 * 32768);
  EXPECT_EQ(ipps::MaxAbs16s(low.data(), low.size()), 32767);
  EXPECT_EQ(ipps::MaxAbs16s(low.data(), 0), 0);
  const float f[] = {0.5f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
  EXPECT_EQ(ipps::MaxAbs32f(f, 4), 0.75f);
  // The rectangular-window design sums to 1 and, for a low cut-off, is
  // flat (the 5-tap meter filter of 48 kHz).
  double taps[5];
  ipps::FirLowpassRectDesign(1.0 / (2 * 3.141592653589793 * 48000 * 0.3), 5, taps);
  double sum = 0;
  for (double t : taps) {
    sum += t;
    EXPECT_NEAR(t, 0.2, 1e-9);
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // No delay line: the first outputs see silence before the block.
  const float ones[] = {1, 1, 1, 1, 1, 1};
  const float avg[] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
  float y[6];
  ipps::FirNoHistory32f(ones, y, 6, avg, 5);
  EXPECT_FLOAT_EQ(y[0], 0.2f);
  EXPECT_FLOAT_EQ(y[2], 0.6f);
  EXPECT_FLOAT_EQ(y[5], 1.0f);
}

// A picked channel is the split's channel, for every channel count and
// level (the splits' vector rows against the pick's scalar loop).
TEST(SignalConvert, APickedChannelIsTheSplitsChannel) {
  for (Simd l : ipp::SimdLevelsAvailable()) {
    ipp::ScopedSimdLevel level(l);
    for (int channels : {1, 2, 3, 6, 8, 16, 32}) {
      const size_t frames = 37;
      auto s16 = Noise16(frames * channels, 40);
      auto s32 = Noise32(frames * channels, 41);
      auto s24 = Bytes(frames * channels * 3, 42);
      std::vector<int16_t> p16(frames * channels), one16(frames);
      std::vector<int32_t> p32(frames * channels), one32(frames);
      std::vector<float> p24(frames * channels), one24(frames);
      ipps::Deinterleave16(s16.data(), channels, frames, Planes(p16, channels, frames).data());
      ipps::Deinterleave32(s32.data(), channels, frames, reinterpret_cast<void* const*>(Planes(p32, channels, frames).data()));
      ipps::SplitScaled24sTo32f(s24.data(), channels, frames, Planes(p24, channels, frames).data());
      for (int c = 0; c < channels; ++c) {
        ipps::PickChannel16(s16.data(), channels, c, frames, one16.data());
        ipps::PickChannel32(s32.data(), channels, c, frames, one32.data());
        ipps::PickChannelScaled24sTo32f(s24.data(), channels, c, frames, one24.data());
        const size_t at = static_cast<size_t>(c) * frames;
        EXPECT_EQ(one16, std::vector<int16_t>(p16.begin() + at, p16.begin() + at + frames)) << channels << "/" << c;
        EXPECT_EQ(one32, std::vector<int32_t>(p32.begin() + at, p32.begin() + at + frames)) << channels << "/" << c;
        EXPECT_EQ(AsBytes(one24), AsBytes(std::vector<float>(p24.begin() + at, p24.begin() + at + frames)))
            << channels << "/" << c;
      }
    }
  }
  // A channel outside the stream writes nothing.
  const int16_t src[4] = {1, 2, 3, 4};
  int16_t dst[2] = {9, 9};
  ipps::PickChannel16(src, 2, 2, 2, dst);
  ipps::PickChannel16(src, 2, -1, 2, dst);
  EXPECT_EQ(dst[0], 9);
  EXPECT_EQ(dst[1], 9);
}

// The Goertzel transform is the DFT bin at any relative frequency: against a
// bin summed in long double, at bin centres and between them, short and long
// blocks, near 0 and near 1; then the scaled form's rounding, saturation and
// refusals.
TEST(SignalMeasure, GoertzelIsTheDftBin) {
  struct Case {
    size_t n;
    double f;  // relative frequency
  };
  const Case cases[] = {
      {1, 0.25},        {15, 0.1},       {16, 0.0},          {17, 0.5},        {2400, 1000.0 / 48000},
      {2400, 1010.0 / 48000}, {2205, 997.0 / 44100}, {4800, 0.999}, {4800, 1.0 / 16}, {48000, 20.0 / 48000},
  };
  for (const Case& c : cases) {
    auto x = Noise16(c.n, static_cast<uint32_t>(c.n));
    const float f = static_cast<float>(c.f);
    long double re = 0, im = 0;
    for (size_t k = 0; k < c.n; ++k) {
      const long double turns = static_cast<long double>(f) * k;
      const long double a = 2 * std::numbers::pi_v<long double> * (turns - std::floor(turns));
      re += x[k] * std::cos(a);
      im -= x[k] * std::sin(a);
    }
    for (Simd l : ipp::SimdLevelsAvailable()) {
      ipp::ScopedSimdLevel level(l);
      double gr = 0, gi = 0;
      ASSERT_TRUE(ipps::Goertz16s(x.data(), c.n, f, &gr, &gi));
      // The recurrence loses a few bits per step near 0 and 1/2 (turns of
      // 16 f near whole numbers); relative to the block's energy it stays
      // far below one 16-bit step.
      const double scale = 32768.0 * static_cast<double>(c.n);
      EXPECT_NEAR(gr, static_cast<double>(re), scale * 1e-12) << c.n << " " << c.f << " " << ipp::SimdName(l);
      EXPECT_NEAR(gi, static_cast<double>(im), scale * 1e-12) << c.n << " " << c.f << " " << ipp::SimdName(l);
    }
  }
  // A full-scale tone on its bin: A N / 2 in magnitude, 2^-15 of it scaled.
  std::vector<int16_t> tone(4800);
  for (size_t k = 0; k < tone.size(); ++k)
    tone[k] = static_cast<int16_t>(std::lround(32767 * std::sin(2 * std::numbers::pi * 1000.0 * k / 48000)));
  ipps::Complex16s v{};
  ASSERT_TRUE(ipps::Goertz16s_Sfs(tone.data(), tone.size(), &v, 1000.0f / 48000.0f, 15));
  EXPECT_NEAR(std::hypot(v.re, v.im), 32767.0 * 4800 / 2 / 32768, 1.0);
  // Scale 0 saturates each part; a negative scale factor enlarges.
  ASSERT_TRUE(ipps::Goertz16s_Sfs(tone.data(), tone.size(), &v, 1000.0f / 48000.0f, 0));
  // (A sine's bin is -i A N / 2: the imaginary part saturates; the real
  // part is what the float frequency's rounding leaves, far below it.)
  EXPECT_EQ(v.im, -32768);
  EXPECT_LT(std::abs(v.re), 2000);
  const int16_t dc[4] = {3, 3, 3, 3};
  ASSERT_TRUE(ipps::Goertz16s_Sfs(dc, 4, &v, 0.0f, -1));
  EXPECT_EQ(v.re, 24);
  EXPECT_EQ(v.im, 0);
  // Halves round to even: 12 / 8 = 1.5 -> 2, 20 / 8 = 2.5 -> 2.
  const int16_t a[4] = {3, 3, 3, 3}, b[4] = {5, 5, 5, 5};
  ASSERT_TRUE(ipps::Goertz16s_Sfs(a, 4, &v, 0.0f, 3));
  EXPECT_EQ(v.re, 2);
  ASSERT_TRUE(ipps::Goertz16s_Sfs(b, 4, &v, 0.0f, 3));
  EXPECT_EQ(v.re, 2);
  // Refusals give 0: frequencies outside [0, 1), no block, no samples.
  for (float f : {-0.01f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
    v = {7, 7};
    EXPECT_FALSE(ipps::Goertz16s_Sfs(tone.data(), tone.size(), &v, f, 15)) << f;
    EXPECT_EQ(v.re, 0);
    EXPECT_EQ(v.im, 0);
  }
  EXPECT_FALSE(ipps::Goertz16s_Sfs(nullptr, 10, &v, 0.1f, 15));
  EXPECT_FALSE(ipps::Goertz16s_Sfs(tone.data(), 0, &v, 0.1f, 15));
  EXPECT_FALSE(ipps::Goertz16s_Sfs(tone.data(), 10, nullptr, 0.1f, 15));
}

// Mean, sample deviation, minimum and maximum of doubles: every level gives
// the scalar row's bits, at lengths around the vector width and misaligned.
TEST(SignalMeasure, StatisticsOfDoubles) {
  std::vector<double> v(203);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37 * static_cast<double>(i)) * 1e5 + 3.0 * i;
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 127, 128, 129, 200}) {
    for (size_t start : {0, 1, 3}) {
      double m0, s0, lo0, hi0;
      {
        ipp::ScopedSimdLevel level(Simd::C);
        ipps::MeanStdDev64f(v.data() + start, n, &m0, &s0);
        ipps::MinMax64f(v.data() + start, n, &lo0, &hi0);
      }
      for (Simd l : ipp::SimdLevelsAvailable()) {
        ipp::ScopedSimdLevel level(l);
        double m, s, lo, hi;
        ipps::MeanStdDev64f(v.data() + start, n, &m, &s);
        ipps::MinMax64f(v.data() + start, n, &lo, &hi);
        EXPECT_EQ(m, m0) << n << " " << start;
        EXPECT_EQ(s, s0) << n << " " << start;
        EXPECT_EQ(lo, lo0);
        EXPECT_EQ(hi, hi0);
      }
    }
  }
  const double x[] = {2, 4, 4, 4, 5, 5, 7, 9};
  double mean, sd, lo, hi;
  ipps::MeanStdDev64f(x, 8, &mean, &sd);
  EXPECT_DOUBLE_EQ(mean, 5.0);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(32.0 / 7.0));  // n - 1 in the denominator
  ipps::MinMax64f(x, 8, &lo, &hi);
  EXPECT_EQ(lo, 2.0);
  EXPECT_EQ(hi, 9.0);
  ipps::MeanStdDev64f(x, 1, &mean, &sd);
  EXPECT_EQ(sd, 0.0);
  ipps::MeanStdDev64f(x, 0, &mean, &sd);
  EXPECT_EQ(mean, 0.0);
}

}  // namespace
