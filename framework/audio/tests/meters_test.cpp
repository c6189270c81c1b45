// The level meters (one formula for every level), the per-frame track
// buffer with its gain ramps, channel reshaping and track adds.
#include "audio/meters.h"
#include "audio/trackbuffer.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <ipp/cpu.h>

#include "audio/audioformat.h"

namespace {

std::vector<int16_t> Sine16(double amplitude, size_t n, double freq = 1000, double rate = 48000) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(std::lrint(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate)));
  return v;
}
std::vector<float> SineF(double amplitude, size_t n, double freq = 1000, double rate = 48000) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

// The 5-tap low-pass at a frequency: a moving average of five samples.
double FilterDb(double freq, double rate = 48000) {
  const double x = std::numbers::pi * freq / rate;
  return 20 * std::log10(std::sin(5 * x) / (5 * std::sin(x)));
}

TEST(LevelMeters, TheFormulaAtItsReferencePoints) {
  struct Case {
    const char* name;
    bool is16;
    std::vector<int16_t> s16;
    std::vector<float> sf;
    double rms, vu, peak;  // dB
  };
  const size_t n = 4800;
  std::vector<Case> cases = {
      // VU and peak follow the low-pass: -0.15 dB at 1 kHz.
      {"16-bit full-scale sine", true, Sine16(32767, n), {}, 0.0, FilterDb(1000), FilterDb(1000)},
      {"float sine of amplitude 1", false, {}, SineF(1.0, n), 0.0, FilterDb(1000), FilterDb(1000)},
      {"16-bit constant 16384", true, std::vector<int16_t>(n, 16384), {}, 10 * std::log10(2.0 * 16384 * 16384 / (32767.0 * 32767)), -3.0, -6.02},
      {"float constant 0.5", false, {}, std::vector<float>(n, 0.5f), 10 * std::log10(2 * 0.25), -3.0, -6.02},
      {"16-bit sine at -20 dBFS", true, Sine16(3277, n), {}, -20.0, -20.0 + FilterDb(1000), -20.0 + FilterDb(1000)},
      {"100 Hz sine at -20 dBFS", true, Sine16(3277, n, 100), {}, -20.0, -20.0, -20.0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IPPMeterBase> meter;
    if (c.is16) meter = std::make_unique<IPPMeter16s>();
    else meter = std::make_unique<IPPMeter32f>();
    float rms = 1, vu = 1, peak = 1;
    const void* data = c.is16 ? static_cast<const void*>(c.s16.data()) : c.sf.data();
    ASSERT_EQ(meter->Measure(data, static_cast<int>(n), 48000, &rms, &vu, &peak), 0);
    EXPECT_NEAR(rms, c.rms, 0.01) << c.name;
    EXPECT_NEAR(vu, c.vu, 0.05) << c.name;
    EXPECT_NEAR(peak, c.peak, 0.05) << c.name;  // the same for both meters: 20 log10(m / full scale)
  }
  // Silence: minus infinity (stored as -100 by snapshots and frames).
  IPPMeter16s m;
  std::vector<int16_t> zero(100, 0);
  float rms = 0, vu = 0, peak = 0;
  m.Measure(zero.data(), 100, 48000, &rms, &vu, &peak);
  EXPECT_TRUE(std::isinf(rms) && rms < 0);
  EXPECT_TRUE(std::isinf(peak) && peak < 0);
  EXPECT_EQ(LevelClampDb(peak), -100.0f);
  // Only RMS asked: nothing else written.
  vu = peak = 5;
  m.Measure(zero.data(), 100, 48000, &rms, nullptr, nullptr);
  EXPECT_EQ(vu, 5);
  EXPECT_EQ(m.Measure(nullptr, 10, 48000, &rms, nullptr, nullptr), kMeterStatusNullPointer);
}

TEST(LevelMeters, TheSixteenBitAndFloatMetersAgree) {
  // The same signal through both meters reads the same levels.
  const auto s = Sine16(12000, 960, 997);
  std::vector<float> f(s.size());
  for (size_t i = 0; i < s.size(); ++i) f[i] = s[i] / 32767.0f;
  IPPMeter16s a;
  IPPMeter32f b;
  float r1, v1, p1, r2, v2, p2;
  a.Measure(s.data(), 960, 48000, &r1, &v1, &p1);
  b.Measure(f.data(), 960, 48000, &r2, &v2, &p2);
  EXPECT_NEAR(r1, r2, 0.001);
  EXPECT_NEAR(v1, v2, 0.001);
  EXPECT_NEAR(p1, p2, 0.001);
}

TEST(LevelMeters, GainsConstantAndRamped) {
  struct Case {
    double gain, step;
    int16_t in, out;
    double gainAfter;
  } cases[] = {
      {0.5, 0.0, 1001, 501, 0.5},      // 128 / 256, rounded
      {2.0, 0.0, 20000, 32767, 2.0},   // saturates
      {1.0, 0.0, 1234, 1234, 1.0},     // unity: untouched
  };
  for (const Case& c : cases) {
    IPPMeter16s m;
    int16_t x[3] = {c.in, c.in, c.in};
    double g = c.gain;
    m.ApplyGain(x, 3, &g, c.step);
    EXPECT_EQ(x[2], c.out) << c.gain;
    EXPECT_EQ(g, c.gainAfter);
  }
  // A ramp from 1.0 by 0.001 over 100 samples: 1.0 ... 1.099, then 1.1.
  IPPMeter32f m;
  std::vector<float> x(100, 1.0f);
  double g = 1.0;
  m.ApplyGain(x.data(), 100, &g, 0.001);
  EXPECT_FLOAT_EQ(x[0], 1.0f);
  EXPECT_FLOAT_EQ(x[99], 1.099f);
  EXPECT_DOUBLE_EQ(g, 1.1);
  // The slot picks the meter by the format and replaces one of the other kind.
  MeterSlot slot;
  const K_AUD_PROPS p16{1, 48000, 16, 0}, p24{1, 48000, 24, 0};
  float rms;
  int16_t s[4] = {100, 100, 100, 100};
  MeterSlotMeasure(slot, &p16, s, 4, nullptr, 0, &rms, nullptr, nullptr);
  EXPECT_FALSE(slot.isFloat);
  float f[4] = {0.1f, 0.1f, 0.1f, 0.1f};
  MeterSlotMeasure(slot, &p24, f, 4, nullptr, 0, &rms, nullptr, nullptr);
  EXPECT_TRUE(slot.isFloat);
  EXPECT_NEAR(rms, 20 * std::log10(0.1) + 3.0103, 0.001);
}

bool HasSubnormal(const std::vector<float>& x) {
  for (float v : x)
    if (std::fpclassify(v) == FP_SUBNORMAL) return true;
  return false;
}

// The float gain and meter paths flush subnormal values to zero (a long
// fade's tail otherwise runs many times slower), at every vector level, and
// hand the caller's floating-point mode back as it was.
TEST(LevelMeters, FloatPathsFlushSubnormalsToZero) {
  for (ipp::Simd level : ipp::SimdLevelsAvailable()) {
    ipp::ScopedSimdLevel scoped(level);
    // The control bits of the mode (the status flags below them are sticky
    // records of what any arithmetic met).
    auto control = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned mode = control();
    IPPMeter32f m;
    struct Gain {
      const char* name;
      double gain, step;
    } gains[] = {{"constant 1e-10", 1e-10, 0.0}, {"ramp from 1e-9 down", 1e-9, -1e-12}};
    for (const Gain& g : gains) {
      std::vector<float> x(100, 1e-30f);
      double gain = g.gain;
      m.ApplyGain(x.data(), 100, &gain, g.step);
      EXPECT_FALSE(HasSubnormal(x)) << g.name << " at " << ipp::SimdName(level);
      EXPECT_EQ(x[50], 0.0f) << g.name;
      EXPECT_EQ(control(), mode) << g.name;
    }
    // A block of subnormal samples is silence to the meter.
    std::vector<float> tail(960, std::numeric_limits<float>::denorm_min() * 1000);
    ASSERT_TRUE(HasSubnormal(tail));
    float rms = 0, vu = 0, peak = 0;
    m.Measure(tail.data(), 960, 48000, &rms, &vu, &peak);
    EXPECT_TRUE(std::isinf(rms) && rms < 0) << rms << " at " << ipp::SimdName(level);
    EXPECT_TRUE(std::isinf(vu) && vu < 0) << vu;
    EXPECT_TRUE(std::isinf(peak) && peak < 0) << peak;
    EXPECT_EQ(control(), mode);
    // The caller's own arithmetic still keeps subnormals.
    volatile float small = 1e-30f;
    EXPECT_EQ(std::fpclassify(small * 1e-10f), FP_SUBNORMAL);
  }
}

TEST(LevelMeters, FrameLevelsOfEveryStreamFormat) {
  // The frames' formula: a sine at -6 dBFS on channel 0, silence on channel
  // 1; every stream format reads the same; silence and absent channels -100.
  const size_t n = 1920;
  const auto sine = SineF(0.5, n);
  for (int bits : {16, 24, 32, -32}) {
    const K_AUD_PROPS p{2, 48000, bits, 0};
    const int bytes = AudioStreamSampleBytes(&p);
    std::vector<BYTE> data(n * 2 * bytes, 0);
    for (size_t i = 0; i < n; ++i) {
      BYTE* at = data.data() + i * 2 * bytes;
      const double v = sine[i];
      if (bits == 16) { const int16_t s = static_cast<int16_t>(std::lrint(v * 32767)); std::memcpy(at, &s, 2); }
      if (bits == 24) { const int32_t s = static_cast<int32_t>(std::lrint(v * 8388607)); at[0] = s, at[1] = s >> 8, at[2] = s >> 16; }
      if (bits == 32) { const int32_t s = static_cast<int32_t>(std::lrint(v * 2147483647.0)); std::memcpy(at, &s, 4); }
      if (bits == -32) { const float s = static_cast<float>(v); std::memcpy(at, &s, 4); }
    }
    K_AUDIO_LOUDNESS record{};
    record.lufs.fI = 7;
    AudioLevelsMeasure(data.data(), p, static_cast<int64_t>(n), &record);
    EXPECT_EQ(record.nValidChannels, 2);
    EXPECT_NEAR(record.arrRMS[0], -6.02, 0.01) << bits;
    EXPECT_NEAR(record.arrVUPeaks[0], -6.02 + FilterDb(1000), 0.01) << bits;
    EXPECT_EQ(record.arrRMS[1], -100.0f);
    EXPECT_EQ(record.arrVUPeaks[1], -100.0f);
    EXPECT_EQ(record.arrVUMeter[5], -100.0f);
    EXPECT_EQ(record.lufs.fI, 7);  // left alone
  }
}

// The measure's planes are kept per thread up to 2^20 samples of all
// channels; a larger block is made for its call and must live until every
// channel is measured. Small, large, small again: each measured whole.
TEST(LevelMeters, BlocksBeyondTheThreadsPlanes) {
  for (int bits : {16, -32}) {
    for (size_t n : {size_t{960}, size_t{600000}, size_t{1920}}) {
      const K_AUD_PROPS p{2, 48000, bits, 0};
      std::vector<BYTE> data(n * 2 * (bits == 16 ? 2 : 4));
      for (size_t i = 0; i < n * 2; ++i) {
        if (bits == 16) reinterpret_cast<int16_t*>(data.data())[i] = (i & 1) ? 0 : 16384;
        else reinterpret_cast<float*>(data.data())[i] = (i & 1) ? 0.0f : 0.5f;
      }
      K_AUDIO_LOUDNESS record{};
      AudioLevelsMeasure(data.data(), p, static_cast<int64_t>(n), &record);
      EXPECT_NEAR(record.arrRMS[0], 20 * std::log10(0.5) + 3.0103, 0.01) << bits << " " << n;
      EXPECT_EQ(record.arrRMS[1], -100.0f) << bits << " " << n;
    }
  }
}

// A track buffer of `channels` 16-bit channels, channel c holding value v(c).
void FillTrack(KAudioBuffer& t, int channels, uint32_t samples, int bits, const std::vector<double>& values) {
  const K_AUD_PROPS p{channels, 48000, bits, 0};
  const int bytes = AudioStreamSampleBytes(&p);
  std::vector<BYTE> data(samples * channels * bytes);
  for (uint32_t i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      BYTE* at = data.data() + (i * channels + c) * bytes;
      if (bits == 16) { const int16_t s = static_cast<int16_t>(values[c]); std::memcpy(at, &s, 2); }
      if (bits == -32) { const float s = static_cast<float>(values[c]); std::memcpy(at, &s, 4); }
      if (bits == 32) { const int32_t s = static_cast<int32_t>(values[c]); std::memcpy(at, &s, 4); }
    }
  }
  ASSERT_EQ(AudioBufferChannelsPut(&t, &p, data.data(), static_cast<int64_t>(data.size()), channels), S_OK);
}
double Value(const KAudioBuffer& t, int c, uint32_t i = 0) {
  if (t.format.nBitsPerSample == 16) return reinterpret_cast<const int16_t*>(t.channels[c])[i];
  if (t.format.nBitsPerSample == 32) return reinterpret_cast<const int32_t*>(t.channels[c])[i];
  return reinterpret_cast<const float*>(t.channels[c])[i];
}

// Clear: the format all zero, the 32 channel pointers null, no samples; the
// buffer takes audio again afterwards.
TEST(TrackBuffer, ClearGivesTheStartState) {
  KAudioBuffer t;
  FillTrack(t, 3, 100, 16, {100, 200, 300});
  ASSERT_EQ(t.samples, 100u);
  t.Clear();
  const K_AUD_PROPS zero{};
  EXPECT_EQ(std::memcmp(&t.format, &zero, sizeof zero), 0);
  for (const auto* channel : t.channels) EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(t.samples, 0u);
  FillTrack(t, 2, 50, 16, {7, 9});
  EXPECT_EQ(t.samples, 50u);
  EXPECT_EQ(Value(t, 1, 49), 9);
}

TEST(TrackBuffer, GainRampsLandOnTheirTarget) {
  KAudioBuffer t;
  double current[32], step[32], target[32];
  current[0] = 1.0, step[0] = -0.0001, target[0] = 0.5;
  std::vector<double> after;
  for (int frame = 0; frame < 5; ++frame) {
    FillTrack(t, 1, 1600, -32, {1.0});
    t.Process_All(current, step, target, nullptr, nullptr, false);
    after.push_back(current[0]);
  }
  EXPECT_NEAR(after[0], 0.84, 1e-9);
  EXPECT_NEAR(after[2], 0.52, 1e-9);
  EXPECT_EQ(after[3], 0.5);  // the fourth frame lands exactly
  EXPECT_EQ(step[0], 0.0);
  EXPECT_FLOAT_EQ(static_cast<float>(Value(t, 0, 1599)), 0.5f);
  // Target equal to the gain at unity: untouched samples, output levels =
  // input levels.
  K_AUDIO_TRACK_LOUDNESS in{}, out{};
  for (int c = 0; c < 2; ++c) current[c] = 1.0, step[c] = 0.0, target[c] = 1.0;
  FillTrack(t, 2, 960, 16, {1000, -2000});
  t.Process_All(current, step, target, &in, &out, false);
  EXPECT_EQ(Value(t, 1), -2000);
  EXPECT_EQ(in.nValidChannels, 2);
  EXPECT_EQ(out.arrRMS[1], in.arrRMS[1]);
  // Reset: the output shows -100 while the samples are still gained.
  current[0] = current[1] = 0.5, step[0] = step[1] = 0, target[0] = target[1] = 0.5;
  t.Process_All(current, step, target, &in, &out, true);
  EXPECT_EQ(out.arrRMS[0], -100.0f);
  EXPECT_EQ(Value(t, 0), 500);
  EXPECT_NEAR(in.arrRMS[0], 20 * std::log10(1000 / 32767.0) + 3.01, 0.01);
  // 32-bit integers are gained through floats and written back.
  FillTrack(t, 1, 10, 32, {1 << 30});
  current[0] = 0.5, step[0] = 0, target[0] = 0.5;
  t.Process_All(current, step, target, &in, &out, false);
  EXPECT_EQ(Value(t, 0), 1 << 29);
}

TEST(TrackBuffer, ChannelCountsMixAndPick) {
  struct Case {
    int from, to;
    bool mix;
    std::vector<double> result;
  } cases[] = {
      {2, 1, true, {3}},
      {6, 2, true, {1 + 4 + 8 + 16, 2 + 4 + 8 + 32}},
      {8, 6, true, {1 + 64, 2 + 128, 4, 8, 16 + 64, 32 + 128}},
      {6, 2, false, {1, 2}},
      {1, 2, true, {1, 1}},      // mono becomes two equal channels
      {1, 4, true, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    KAudioBuffer t;
    std::vector<double> values;
    for (int i = 0; i < c.from; ++i) values.push_back(1 << i);
    FillTrack(t, c.from, 4, 16, values);
    t.ChannelsSet(c.to, c.mix);
    ASSERT_EQ(t.format.nChannels, c.to);
    std::vector<double> got;
    for (int i = 0; i < c.to; ++i) got.push_back(Value(t, i, 3));
    EXPECT_EQ(got, c.result) << c.from << "->" << c.to;
  }
  // Picking channels by a list (a channel the block lacks is silent), and
  // reordering: a channel named twice becomes two channels.
  KAudioBuffer t;
  const K_AUD_PROPS p{3, 48000, 16, 0};
  const int16_t block[6] = {10, 20, 30, 11, 21, 31};
  const std::vector<int> list{2, 0, 7};
  ASSERT_EQ(AudioBufferChannelsPut(&t, &p, block, 12, 3, &list), S_OK);
  EXPECT_EQ(t.samples, 2u);
  EXPECT_EQ(Value(t, 0, 1), 31);
  EXPECT_EQ(Value(t, 1, 1), 11);
  EXPECT_EQ(Value(t, 2, 1), 0);
  AudioBufferChannelsReorder(&t, {1, 1, 0});
  EXPECT_NE(t.channels[0], t.channels[1]);
  double one = 2.0;
  K_AUDIO_TRACK_LOUDNESS a{}, b{};
  t.ProcessChannel(0, &one, 0, &a, &b);
  EXPECT_EQ(Value(t, 0), 20);
  EXPECT_EQ(Value(t, 1), 10);  // not gained twice
  EXPECT_EQ(AudioBufferChannelsPut(&t, &p, nullptr, 12, 3), E_INVALIDARG);
  EXPECT_EQ(AudioBufferChannelsPut(&t, &p, block, 0, 3), E_INVALIDARG);
  const K_AUD_PROPS off{-2, 48000, 16, 0};
  EXPECT_EQ(AudioBufferChannelsPut(&t, &off, block, 12, 3), E_INVALIDARG);
}

TEST(TrackBuffer, MixAddWithGainsAboveUnity) {
  struct Case {
    int bits;
    double gain;
    double src, dst, result;
  } cases[] = {
      {16, 1.0, 20000, 20000, 32767},
      {16, 2.0, 1000, 5, 2005},          // +6 dB: doubled, not inverted or silenced
      {16, 0.5, 1001, 0, 500},           // 500.5: ties to even
      {32, 2.0, 1 << 29, 7, (1 << 30) + 7},
      {32, 4.0, 1 << 30, 0, 2147483647},  // saturates
      {-32, 3.0, 0.25, 0.125, 0.875},
  };
  for (const Case& c : cases) {
    KAudioBuffer d, s;
    FillTrack(d, 2, 8, c.bits, {c.dst, 0});
    FillTrack(s, 2, 8, c.bits, {c.src, 0});
    EXPECT_EQ(KAudioBuffer::MixAdd(&d, &s, c.gain), 8);
    EXPECT_EQ(Value(d, 0), c.result) << c.bits << " x " << c.gain;
  }
  KAudioBuffer d, s;
  FillTrack(d, 4, 8, 16, {0, 0, 0, 0});
  FillTrack(s, 2, 6, 16, {1, 2});
  EXPECT_EQ(KAudioBuffer::MixAdd(&d, &s, 1.0, 3), 6);  // one channel fits from channel 3
  EXPECT_EQ(Value(d, 3), 1);
  EXPECT_EQ(Value(d, 2), 0);
  EXPECT_EQ(KAudioBuffer::MixAdd(&d, &d, 1.0), E_INVALIDARG);
  EXPECT_EQ(AudioBufferAddRoutine(-64), nullptr);
  EXPECT_EQ(AudioBufferAddRoutine(24), SamplesAddFloat);
}

}  // namespace
