// The tone detector on frames of the runtime module: the bin magnitude of
// the Goertzel transform, a tone in seeded noise at 48 and 44.1 kHz, the
// S_FALSE / S_OK sequence of 20 ms frames, the refusals and the measure's
// second form.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/tonedetector.h"
#include "runtimeframes.h"

namespace {

using audiotest::MakeFrame;

TEST(ToneDetector, BinMagnitude) {
  std::vector<int16_t> tone(4800);
  for (size_t k = 0; k < tone.size(); ++k)
    tone[k] = static_cast<int16_t>(std::lround(32767 * std::sin(2 * std::numbers::pi * 1000.0 * k / 48000)));
  EXPECT_NEAR(ToneBinMagnitude(48000, 4800, tone.data(), 1000.0), 2400, 1);
  EXPECT_EQ(ToneBinMagnitude(48000, 4800, tone.data(), -1.0), 0);
  EXPECT_EQ(ToneBinMagnitude(48000, 4800, tone.data(), 48000.0), 0);  // relative frequency 1: refused
  EXPECT_EQ(ToneBinMagnitude(48000, 4800, tone.data(), 60000.0), 0);
  EXPECT_EQ(ToneBinMagnitude(48000, 0, tone.data(), 1000.0), 0);
  EXPECT_EQ(ToneBinMagnitude(48000, 4800, nullptr, 1000.0), 0);
  const std::vector<int16_t> silence(4800, 0);
  EXPECT_EQ(ToneBinMagnitude(48000, 4800, silence.data(), 1000.0), 0);
}

// Seeded noise at -40 dBFS (RMS) with a tone at -20 dBFS (peak A) in 20 ms
// frames: on the tone's frequency every window reads A N / 2 / 32768 within
// 2 %, 200 Hz away below 5 % of it. At 44.1 kHz the buffer resamples to
// 48 kHz, whose filter has a gain of 0.98 by design: the reference is scaled
// by it.
TEST(ToneDetector, ToneInNoiseAtBothRates) {
  for (int rate : {48000, 44100}) {
    for (double f : {1000.0, 997.0, 3000.0}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, tone " + std::to_string(f));
      const double amplitude = 32768 * std::pow(10.0, -20.0 / 20);
      std::mt19937 rng(static_cast<uint32_t>(rate + f));
      std::normal_distribution<double> noise(0.0, 32768 * std::pow(10.0, -40.0 / 20));
      const int perFrame = rate / 50;
      std::vector<double> samples(static_cast<size_t>(perFrame) * 25);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate) + noise(rng);
      for (double asked : {f, f - 200, f + 200}) {
        KToneDetector* raw = nullptr;
        ASSERT_EQ(ToneDetectorCreate(&raw), S_OK);
        CComPtr<IUnknown> keep(static_cast<IUnknown*>(raw));
        raw->Release();
        std::vector<int16_t> results;
        for (int k = 0; k < 25; ++k) {
          CComPtr<IKXFrame> frame = MakeFrame(2, perFrame, 16, rate, 0, [&](int c, int i) {
            return c == 0 ? samples[static_cast<size_t>(k * perFrame + i)] : 0.0;
          });
          ASSERT_TRUE(SUCCEEDED(raw->ToneDetect(frame, asked, &results, 0, 50)));
        }
        ASSERT_GT(results.size(), 15u);
        const double gain = rate == 48000 ? 1.0 : 0.98;
        const double expected = gain * amplitude * 2400 / 2 / 32768;
        // The resampler starts from silence: its first window is left out.
        for (size_t w = rate == 48000 ? 0 : 1; w < results.size(); ++w) {
          if (asked == f) EXPECT_NEAR(results[w], expected, expected * 0.02) << "window " << w;
          else EXPECT_LT(results[w], expected * 0.05) << "window " << w;
        }
      }
    }
  }
}

TEST(ToneDetector, TheSequenceOfTwentyMillisecondFrames) {
  KToneDetector detector;
  detector.AddRef();
  std::vector<int16_t> results;
  // Windows of 2,400 samples, steps of 1,200: a frame after which exactly
  // 2,400 samples are held answers S_FALSE.
  const HRESULT expected[] = {S_FALSE, S_FALSE, S_OK, S_OK, S_FALSE, S_OK, S_OK, S_OK};
  const size_t counts[] = {0, 0, 1, 2, 2, 3, 4, 5};
  const int64_t held[] = {960, 1920, 1680, 1440, 2400, 2160, 1920, 1680};
  for (size_t k = 0; k < std::size(expected); ++k) {
    CComPtr<IKXFrame> frame = MakeFrame(1, 960, 16, 48000, 0, [](int, int i) { return 1000.0 * (i % 7); });
    EXPECT_EQ(detector.ToneDetect(frame, 1000.0, &results, 0, 50), expected[k]) << "frame " << k;
    EXPECT_EQ(results.size(), counts[k]) << "frame " << k;
    EXPECT_EQ(detector.HeldGet(), held[k]) << "frame " << k;
  }
  // At 44.1 kHz the window is still 2,400 samples of the 48 kHz buffer.
  KToneDetector slow;
  slow.AddRef();
  results.clear();
  for (int k = 0; k < 3; ++k) {
    CComPtr<IKXFrame> frame = MakeFrame(1, 882, 16, 44100, 0, [](int, int i) { return 1000.0 * (i % 7); });
    slow.ToneDetect(frame, 1000.0, &results, 0, 50);
  }
  EXPECT_EQ(results.size(), 1u);
  EXPECT_NEAR(static_cast<double>(slow.HeldGet()), 3 * 960 - 1200, 64);  // less the resampler's delay

  // Refusals change nothing.
  CComPtr<IKXFrame> frame = MakeFrame(2, 960, 16, 48000, 0, [](int, int) { return 100.0; });
  const int64_t before = detector.HeldGet();
  EXPECT_EQ(detector.ToneDetect(nullptr, 1000.0, &results, 0, 50), E_NOINTERFACE);
  EXPECT_EQ(detector.ToneDetect(frame, 0.0, &results, 0, 50), E_INVALIDARG);
  EXPECT_EQ(detector.ToneDetect(frame, 48001.0, &results, 0, 50), E_INVALIDARG);
  EXPECT_EQ(detector.ToneDetect(frame, std::nan(""), &results, 0, 50), E_INVALIDARG);
  EXPECT_EQ(detector.ToneDetect(frame, 1000.0, nullptr, 0, 50), E_INVALIDARG);
  EXPECT_EQ(detector.ToneDetect(frame, 1000.0, &results, 0, 0), E_INVALIDARG);
  CComPtr<IKXFrame> silent = MakeFrame(0, 0, 16, 48000, 0, [](int, int) { return 0.0; });
  EXPECT_EQ(detector.ToneDetect(silent, 1000.0, &results, 0, 50), E_INVALIDARG);
  // The channel count as index goes to the frame, which has no such channel.
  EXPECT_EQ(detector.ToneDetect(frame, 1000.0, &results, 2, 50), E_INVALIDARG);
  EXPECT_EQ(detector.HeldGet(), before);
  // An index above the count selects channel 0; 48 kHz itself is accepted.
  EXPECT_TRUE(SUCCEEDED(detector.ToneDetect(frame, 48000.0, &results, 3, 50)));
  EXPECT_EQ(detector.HeldGet(), before + 960 - (before + 960 > 2400 ? 1200 : 0));
}

TEST(ToneDetector, TheMeasureIntoALevelAverage) {
  KToneDetector detector;
  detector.AddRef();
  KAverageCalc levels(64);
  levels.AddRef();
  int got = -1;
  for (int k = 0; k < 3; ++k) {
    CComPtr<IKXFrame> frame = MakeFrame(1, 960, 16, 48000, 0, [&](int, int i) {
      return 16384 * std::sin(2 * std::numbers::pi * 1000.0 * (k * 960 + i) / 48000);
    });
    got = static_cast<int>(ToneMeasure(&detector, frame, 1000.0, &levels, 0, 50));
    EXPECT_EQ(got, k < 2 ? 1 : 0) << k;
  }
  double average = 0, minimum = 0, maximum = 0;
  ASSERT_EQ(levels.AverageWindowStats(nullptr, 0, 0, &average, nullptr, &minimum, &maximum) >= 1, true);
  EXPECT_NEAR(average, 16384.0 * 2400 / 2 / 32768, 2);
  EXPECT_EQ(ToneMeasure(&detector, nullptr, 1000.0, &levels, 0, 50), E_NOINTERFACE);
}

}  // namespace
