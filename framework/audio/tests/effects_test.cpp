// The compressor and the dynamic amplifier on generated blocks: the
// compressor's static curve and its attack and decay times, the amplifier's
// hold, rise, drop and maximum, refused settings, and the chain's one effect
// object per settings node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>

#include "audio/effects.h"

namespace {

using KAudioProcessor::CCompressor;
using KAudioProcessor::CDynamicAmplify;
using XMLParse::XMLNodePtr;

XMLNodePtr Settings(std::initializer_list<std::pair<const char16_t*, std::u16string>> values) {
  XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"compressor");
  for (const auto& [name, value] : values) XMLParse::NodeAttributeStringSet(node.Get(), name, value.c_str());
  return node;
}

std::u16string Number(double v) {
  const std::string t = std::to_string(v);
  return std::u16string(t.begin(), t.end());
}

const K_AUD_PROPS kFloat48{1, 48000, -32, 0};

// A sine of 1 kHz (two periods in the 96-sample detector window) at `dbfs`
// peak, from sample `start` on.
std::vector<float> Sine(double dbfs, int n, int start = 0) {
  std::vector<float> x(static_cast<size_t>(n));
  const double a = std::pow(10.0, dbfs / 20.0);
  for (int i = 0; i < n; ++i)
    x[static_cast<size_t>(i)] = static_cast<float>(a * std::sin(2 * std::numbers::pi * 1000.0 * (start + i) / 48000));
  return x;
}

double PeakDb(const std::vector<float>& x, size_t from) {
  double m = 0;
  for (size_t i = from; i < x.size(); ++i) m = std::max(m, static_cast<double>(std::fabs(x[i])));
  return 20 * std::log10(m);
}

// out = thr + (in - thr) / ratio above the threshold, in = out below it;
// steady sines from -30 to 0 dBFS, within 0.1 dB once settled.
TEST(Compressor, StaticCurve) {
  for (double threshold : {-20.0, -12.0}) {
    for (double ratio : {2.0, 4.0}) {
      for (double in = -30; in <= 0; in += 3) {
        CCompressor c;
        XMLNodePtr s = Settings({{u"threshold_db", Number(threshold)}, {u"ratio", Number(ratio)}});
        std::vector<float> block;
        for (int k = 0; k < 100; ++k) {  // 2 s in 20 ms blocks
          block = Sine(in, 960, 960 * k);
          c.Process(nullptr, &kFloat48, block.data(), 960, s);
        }
        const double want = in > threshold ? threshold + (in - threshold) / ratio : in;
        EXPECT_NEAR(PeakDb(block, 0), want, 0.1) << "thr " << threshold << " ratio " << ratio << " in " << in;
      }
    }
  }
}

// A -30 -> 0 dBFS step reaches 90 % of its gain change after the attack
// time, and returns to 90 % of the way back after the decay time, each
// within one detector window (96 samples at 48 kHz).
TEST(Compressor, AttackAndDecayTimes) {
  XMLNodePtr s =
      Settings({{u"attack_time", u"0.05"}, {u"decay_time", u"0.5"}, {u"threshold_db", u"-20"}, {u"ratio", u"4"}});
  CCompressor c;
  int t = 0;
  // 1 ms blocks: the gain seen every millisecond.
  auto feed = [&](double dbfs, int ms, std::vector<double>* gains) {
    for (int k = 0; k < ms; ++k, t += 48) {
      std::vector<float> x = Sine(dbfs, 48, t);
      c.Process(nullptr, &kFloat48, x.data(), 48, s);
      gains->push_back(c.GainGet());
    }
  };
  std::vector<double> quiet, loud, back;
  feed(-30, 480, &quiet);  // below the threshold: gain 1
  EXPECT_NEAR(quiet.back(), 1.0, 1e-6);
  feed(0, 960, &loud);                                                     // at full scale
  const double settled = std::pow(10.0, (-20.0 + 20.0 / 4 - 0.0) / 20.0);  // target gain at 0 dBFS
  EXPECT_NEAR(loud.back(), settled, 1e-3);
  // The millisecond at which 90 % of the change is reached.
  auto reach = [](const std::vector<double>& g, double from, double to) {
    for (size_t i = 0; i < g.size(); ++i)
      if (std::fabs(g[i] - from) >= 0.9 * std::fabs(to - from)) return static_cast<double>(i + 1);
    return -1.0;
  };
  EXPECT_NEAR(reach(loud, 1.0, settled), 50.0, 2.0);
  feed(-30, 1920, &back);
  EXPECT_NEAR(reach(back, settled, 1.0), 500.0, 2.0);
}

TEST(Compressor, WindowSettingsAndSampleKinds) {
  CCompressor c;
  XMLNodePtr s = Settings({});
  std::vector<float> x = Sine(-6, 960);
  c.Process(nullptr, &kFloat48, x.data(), 960, s);
  EXPECT_EQ(c.WindowGet(), 96);
  K_AUD_PROPS p441 = kFloat48;
  p441.nSamplesPerSec = 44100;
  c.Process(nullptr, &p441, x.data(), 960, s);
  EXPECT_EQ(c.WindowGet(), 88);

  // Refused settings leave the previous ones: a decay of 0 and a negative
  // attack, a NaN ratio. The output stays finite and in range.
  XMLNodePtr bad = Settings({{u"decay_time", u"0"}, {u"attack_time", u"-1"}, {u"ratio", u"nan"}, {u"gain_db", u"inf"}});
  for (int k = 0; k < 50; ++k) {
    x = Sine(0, 960, 960 * k);
    c.Process(nullptr, &kFloat48, x.data(), 960, bad);
    for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  }
  EXPECT_NEAR(PeakDb(x, 0), -12 + 12.0 / 2, 0.1);  // the defaults: -12 dB, ratio 2

  // 16-bit and 32-bit integers are compressed; 24-bit blocks pass as they are.
  for (int bits : {16, 32}) {
    CCompressor d;
    K_AUD_PROPS p{1, 48000, bits, 0};
    std::vector<int32_t> x32(960);
    std::vector<int16_t> x16(960);
    for (int k = 0; k < 50; ++k) {
      const std::vector<float> f = Sine(0, 960, 960 * k);
      for (size_t i = 0; i < f.size(); ++i) {
        x16[i] = static_cast<int16_t>(std::lround(f[i] * 32767));
        x32[i] = static_cast<int32_t>(std::lround(f[i] * 2147483647.0));
      }
      d.Process(nullptr, &p, bits == 16 ? static_cast<void*>(x16.data()) : x32.data(), 960, s);
    }
    double m = 0;
    for (size_t i = 0; i < 960; ++i)
      m = std::max(m, bits == 16 ? std::fabs(x16[i] / 32768.0) : std::fabs(x32[i] / 2147483648.0));
    EXPECT_NEAR(20 * std::log10(m), -6.0, 0.1) << bits;
  }
  CCompressor e;
  K_AUD_PROPS p24{1, 48000, 24, 0};
  std::vector<float> y = Sine(0, 960), same = y;
  e.Process(nullptr, &p24, y.data(), 960, s);
  EXPECT_EQ(y, same);
  // Make-up gain brings the output back toward full scale but never past it.
  CCompressor g;
  XMLNodePtr makeup = Settings({{u"gain_db", u"12"}});
  for (int k = 0; k < 50; ++k) {
    x = Sine(0, 960, 960 * k);
    g.Process(nullptr, &kFloat48, x.data(), 960, makeup);
  }
  EXPECT_LE(PeakDb(x, 0), 0.0);
  EXPECT_GT(PeakDb(x, 0), -0.5);
}

// A setting is taken or refused (E_INVALIDARG, the value in force stays):
// ratios below 1 expanded instead of compressing (0.01 drove the gain to
// 1e36, 1e-4 to NaN for good); a make-up gain whose amplitude overflows
// turned silence into NaN. Each row runs a steady -10 dBFS sine through a
// fresh compressor (threshold -20 dB) whose ratio or make-up is set, and
// reads the settled output peak and the chain's answer.
TEST(Compressor, RefusedSettingsKeepTheValueInForce) {
  struct Case {
    const char* name;
    const char16_t* attribute;
    const char16_t* value;
    HRESULT result;
    double peakDb;  // -20 + 10 / ratio + make-up
  } cases[] = {
      {"ratio 1: no compression", u"ratio", u"1", S_OK, -10.0},
      {"ratio 4", u"ratio", u"4", S_OK, -17.5},
      {"ratio 1000", u"ratio", u"1000", S_OK, -19.99},
      {"ratio 0.999", u"ratio", u"0.999", E_INVALIDARG, -15.0},
      {"ratio 0.5", u"ratio", u"0.5", E_INVALIDARG, -15.0},
      {"ratio 0.01", u"ratio", u"0.01", E_INVALIDARG, -15.0},
      {"ratio 1e-4", u"ratio", u"1e-4", E_INVALIDARG, -15.0},
      {"ratio 0", u"ratio", u"0", E_INVALIDARG, -15.0},
      {"ratio -2", u"ratio", u"-2", E_INVALIDARG, -15.0},
      {"ratio inf", u"ratio", u"inf", E_INVALIDARG, -15.0},
      {"make-up 6 dB", u"gain_db", u"6", S_OK, -9.0},
      {"make-up 7000 dB", u"gain_db", u"7000", E_INVALIDARG, -15.0},
      {"decay 0", u"decay_time", u"0", E_INVALIDARG, -15.0},
  };
  for (const Case& c : cases) {
    XMLNodePtr audio = XMLParse::XMLNodePtrCreate(u"audio");
    XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::enabled", u"1");
    XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::threshold_db", u"-20");
    const std::u16string path = std::u16string(u"compressor::") + c.attribute;
    XMLParse::NodeAttributeStringSet(audio.Get(), path.c_str(), c.value);
    std::vector<float> block;
    HRESULT hr = S_OK;
    for (int k = 0; k < 100; ++k) {  // 2 s in 20 ms blocks
      block = Sine(-10, 960, 960 * k);
      void* channels[1] = {block.data()};
      hr = AudioEffectsApply(&kFloat48, channels, 960, audio.Get());
      for (float v : block) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << c.name << " block " << k;
    }
    EXPECT_EQ(hr, c.result) << c.name;
    EXPECT_NEAR(PeakDb(block, 0), c.peakDb, 0.1) << c.name;
  }
  // Silence through a refused huge make-up stays silence.
  CCompressor quiet;
  XMLNodePtr huge = Settings({{u"gain_db", u"7000"}});
  std::vector<float> silence(960, 0.0f);
  quiet.Process(nullptr, &kFloat48, silence.data(), 960, huge);
  EXPECT_EQ(silence, std::vector<float>(960, 0.0f));
}

// A sample that is not finite passes as it is but does not stop the
// detector for good: the next loud block is compressed as before.
TEST(Compressor, ANonFiniteSampleDoesNotStopTheDetector) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    CCompressor c;
    XMLNodePtr s = Settings({{u"threshold_db", u"-20"}, {u"ratio", u"4"}});
    std::vector<float> x = Sine(-10, 960);
    x[100] = bad;
    c.Process(nullptr, &kFloat48, x.data(), 960, s);
    for (int k = 1; k < 100; ++k) {
      x = Sine(-10, 960, 960 * k);
      c.Process(nullptr, &kFloat48, x.data(), 960, s);
    }
    EXPECT_TRUE(std::isfinite(c.GainGet())) << bad;
    EXPECT_NEAR(PeakDb(x, 0), -17.5, 0.1) << bad;
  }
}

// One row per step of the amplifier: the block's peak (16-bit), settings,
// and the gain after the block and the hold counter.
TEST(DynamicAmplify, HoldRiseDropAndMaximum) {
  struct Step {
    const char* what;
    int peak;      // of a 16-bit block of 4,800 samples (100 ms)
    float gain;    // after the block
    int64_t hold;  // bytes counted
  };
  // release 200 ms: hold threshold 2 x 48,000 x 200 / 1000 = 19,200 bytes;
  // attack 1000: a rise of 0.1 per 100 ms block.
  CDynamicAmplify a;
  XMLNodePtr s = Settings({{u"attack_time", u"1000"}, {u"release_time", u"200"}, {u"max_amplification", u"2500"}});
  const Step steps[] = {
      {"quiet: holding, counting", 8192, 1.0f, 9600},
      {"still holding", 8192, 1.0f, 19200},
      {"the counter reached, not passed", 8192, 1.0f, 28800},
      {"past the threshold: rises", 8192, 1.1f, 28800},
      {"rises on", 8192, 1.2f, 28800},
      {"a block that would clip drops at once", 32767, 32768.0f / 32767, 0},
      {"held again", 8192, 32768.0f / 32767, 9600},
  };
  const K_AUD_PROPS p{1, 48000, 16, 0};
  for (const Step& step : steps) {
    std::vector<int16_t> x(4800);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(i % 2 ? step.peak : -step.peak);
    a.Process(nullptr, &p, x.data(), 4800, s);
    EXPECT_NEAR(a.GainGet(), step.gain, 1e-5) << step.what;
    EXPECT_EQ(a.HoldGet(), step.hold) << step.what;
  }
  // The maximum: 2500 thousandths is a factor of 2 (not 2.5).
  CDynamicAmplify m;
  for (int k = 0; k < 100; ++k) {
    std::vector<int16_t> x(4800, 100);
    m.Process(nullptr, &p, x.data(), 4800, s);
  }
  EXPECT_FLOAT_EQ(m.GainGet(), 2.0f);
  // Half scale with the default maximum of 10: at most 2; then full scale
  // drops the gain to 1.0 across that block, the last sample near full scale.
  CDynamicAmplify h;
  XMLNodePtr fast = Settings({{u"release_time", u"1"}, {u"attack_time", u"100000"}});
  for (int k = 0; k < 20; ++k) {
    std::vector<int16_t> x(4800, 16384);
    h.Process(nullptr, &p, x.data(), 4800, fast);
  }
  EXPECT_FLOAT_EQ(h.GainGet(), 2.0f);
  std::vector<int16_t> full(4800, 32767);
  h.Process(nullptr, &p, full.data(), 4800, fast);
  EXPECT_NEAR(h.GainGet(), 1.0f, 1e-4);
  EXPECT_EQ(full[0], 32767);  // 2.0 x 32767, clamped
  EXPECT_LE(full[4799], 32767);
  // Silent 32-bit blocks rise toward the maximum (infinite headroom); float
  // samples are ramped in place; 24-bit blocks pass.
  CDynamicAmplify z;
  const K_AUD_PROPS p32{1, 48000, 32, 0};
  for (int k = 0; k < 200; ++k) {
    std::vector<int32_t> x(4800, 0);
    z.Process(nullptr, &p32, x.data(), 4800, fast);
  }
  EXPECT_FLOAT_EQ(z.GainGet(), 10.0f);
  std::vector<float> f(4800, 0.01f);
  z.Process(nullptr, &kFloat48, f.data(), 4800, fast);
  EXPECT_NEAR(f[0], 0.1f, 1e-6);
  CDynamicAmplify q;
  std::vector<float> y(4800, 0.5f), same = y;
  const K_AUD_PROPS p24{1, 48000, 24, 0};
  q.Process(nullptr, &p24, y.data(), 4800, s);
  EXPECT_EQ(y, same);
  // Settings of 0 or less are refused: the values in force stay.
  XMLNodePtr zero = Settings({{u"attack_time", u"0"}, {u"release_time", u"-5"}, {u"max_amplification", u"0"}});
  std::vector<int16_t> x(4800, 100);
  m.Process(nullptr, &p, x.data(), 4800, zero);
  EXPECT_FLOAT_EQ(m.GainGet(), 2.0f);
}

// The chain keeps one effect object per node and passes every channel of a
// block through it, channel 0 first; a node without "enabled" 1 does nothing.
TEST(AudioEffects, OneEffectPerNodeForEveryChannel) {
  XMLNodePtr audio = XMLParse::XMLNodePtrCreate(u"audio");
  const K_AUD_PROPS stereo{2, 48000, -32, 0};
  std::vector<float> left = Sine(0, 960), right = Sine(0, 960), same = left;
  void* channels[2] = {left.data(), right.data()};
  EXPECT_EQ(AudioEffectsApply(&stereo, channels, 960, audio.Get()), S_OK);
  EXPECT_EQ(left, same);  // defaults: both off
  XMLNodePtr compressor = XMLParse::NodeByPathFind(audio.Get(), u"compressor");
  ASSERT_TRUE(compressor);
  EXPECT_EQ(compressor->ObjectsMapValueGet<CAutoObj<CCompressor>>(u"compressor").AutoObjPtr(), nullptr);
  XMLParse::NodeAttributeStringSet(compressor.Get(), u"enabled", u"1");
  EXPECT_EQ(AudioEffectsApply(&stereo, channels, 960, audio.Get()), S_OK);
  CAutoObj<CCompressor> made = compressor->ObjectsMapValueGet<CAutoObj<CCompressor>>(u"compressor");
  ASSERT_TRUE(made.AutoObjPtr());
  EXPECT_EQ(AudioEffectsApply(&stereo, channels, 960, audio.Get()), S_OK);
  EXPECT_EQ(compressor->ObjectsMapValueGet<CAutoObj<CCompressor>>(u"compressor").AutoObjPtr(), made.AutoObjPtr());
  // One state for both channels: the right channel continues where the left
  // one left the detector, so the two differ.
  EXPECT_NE(left, right);
  // No channels: the effect is made, nothing is processed.
  XMLNodePtr other = XMLParse::XMLNodePtrCreate(u"audio");
  XMLParse::NodeAttributeStringSet(other.Get(), u"dyn_amplify::enabled", u"true");
  const K_AUD_PROPS none{0, 48000, -32, 0};
  EXPECT_EQ(AudioEffectsApply(&none, nullptr, 0, other.Get()), S_OK);
  XMLNodePtr amp = XMLParse::NodeByPathFind(other.Get(), u"dyn_amplify");
  EXPECT_TRUE(amp->ObjectsMapValueGet<CAutoObj<CDynamicAmplify>>(u"dyn_amplify").AutoObjPtr());
  EXPECT_EQ(AudioEffectsApply(&stereo, channels, 960, nullptr), S_OK);
}

}  // namespace
