// EBU R128 loudness: the EBU Tech 3341 and 3342 test cases at 48 and 44.1
// kHz, the gating histogram, the step timing and the meter's state.
#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// A run of 1 kHz sines: per segment a duration and a level in dBFS for each
// channel (a level below -200 is silence), phase continuous.
struct Segment {
  double seconds;
  std::vector<double> dbfs;
};

struct Meter {
  KEbur128* m = nullptr;
  Meter() { EXPECT_EQ(EbuR128Create(&m), S_OK); }
  ~Meter() { m->Release(); }
  KEbur128* operator->() { return m; }
};

// Feeds the program in blocks of 1,000 sample frames.
void Feed(KEbur128* meter, int rate, const std::vector<Segment>& program) {
  const int channels = static_cast<int>(program.front().dbfs.size());
  std::vector<float> block;
  int64_t t = 0;
  for (const Segment& s : program) {
    const int64_t frames = std::llround(s.seconds * rate);
    for (int64_t done = 0; done < frames;) {
      const int64_t n = std::min<int64_t>(1000, frames - done);
      block.assign(static_cast<size_t>(n * channels), 0.0f);
      for (int64_t i = 0; i < n; ++i) {
        const double phase = std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(t + i) / rate);
        for (int c = 0; c < channels; ++c) {
          if (s.dbfs[c] > -200) block[i * channels + c] = static_cast<float>(std::pow(10.0, s.dbfs[c] / 20) * phase);
        }
      }
      ASSERT_EQ(meter->CalculateMeters(block.data(), channels, static_cast<int>(n), rate), S_OK);
      done += n;
      t += n;
    }
  }
}

std::vector<Segment> Repeat(int times, const std::vector<Segment>& pattern) {
  std::vector<Segment> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

TEST(Ebur128, Tech3341Cases) {
  struct Case {
    const char* name;
    std::vector<Segment> program;
    double m, s, i;  // expected; NAN: not checked
  };
  const std::vector<Case> cases = {
      {"1: stereo -23 for 20 s", {{20, {-23, -23}}}, -23, -23, -23},
      {"2: stereo -33 for 20 s", {{20, {-33, -33}}}, -33, -33, -33},
      {"3: -36/-23/-36", {{10, {-36, -36}}, {60, {-23, -23}}, {10, {-36, -36}}}, NAN, NAN, -23},
      {"4: -72/-36/-23/-36/-72",
       {{10, {-72, -72}}, {10, {-36, -36}}, {60, {-23, -23}}, {10, {-36, -36}}, {10, {-72, -72}}}, NAN, NAN, -23},
      {"5: -26/-20/-26", {{20, {-26, -26}}, {20.1, {-20, -20}}, {20, {-26, -26}}}, NAN, NAN, -23},
      {"6: 5.0 channels", {{20, {-28, -28, -24, -30, -30}}}, NAN, NAN, -23},
      {"9: 1.34 s at -20, 1.66 s at -30", Repeat(5, {{1.34, {-20, -20}}, {1.66, {-30, -30}}}), NAN, -23, NAN},
      {"12: 0.18 s at -20, 0.22 s at -30", Repeat(25, {{0.18, {-20, -20}}, {0.22, {-30, -30}}}), -23, NAN, NAN},
  };
  for (int rate : {48000, 44100}) {
    for (const Case& c : cases) {
      Meter meter;
      Feed(meter.m, rate, c.program);
      LUFS_METERS r{};
      meter->MetersGet(&r);
      SCOPED_TRACE(testing::Message() << "case " << c.name << " at " << rate);
      if (!std::isnan(c.m)) {
        EXPECT_NEAR(r.fM, c.m, 0.1);
      }
      if (!std::isnan(c.s)) {
        EXPECT_NEAR(r.fS, c.s, 0.1);
      }
      if (!std::isnan(c.i)) {
        EXPECT_NEAR(r.fI, c.i, 0.1);
      }
    }
  }
}

TEST(Ebur128, Tech3342LoudnessRange) {
  struct Case {
    std::vector<Segment> program;
    double lra;
  } cases[] = {
      {{{20, {-20, -20}}, {20, {-30, -30}}}, 10},
      {{{20, {-20, -20}}, {20, {-15, -15}}}, 5},
      {{{20, {-40, -40}}, {20, {-20, -20}}}, 20},
      {{{20, {-50, -50}}, {20, {-35, -35}}, {20, {-20, -20}}, {20, {-35, -35}}, {20, {-50, -50}}}, 15},
  };
  for (int rate : {48000, 44100}) {
    for (const Case& c : cases) {
      Meter meter;
      Feed(meter.m, rate, c.program);
      LUFS_METERS r{};
      meter->MetersGet(&r);
      EXPECT_NEAR(r.fLRA, c.lra, 1.0) << c.lra << " at " << rate;
      EXPECT_NEAR(r.fLRA, r.fLRAHigh - r.fLRALow, 1e-4);
    }
  }
}

TEST(Ebur128, StepsWindowsAndSilence) {
  Meter meter;
  std::vector<float> silence(4799 * 2, 0.0f);
  ASSERT_EQ(meter->CalculateMeters(silence.data(), 2, 4799, 48000), S_OK);
  LUFS_METERS r{};
  meter->MetersGet(&r);
  EXPECT_EQ(r.fM, 0.0f);  // no 100 ms step yet: the results of creation
  ASSERT_EQ(meter->CalculateMeters(silence.data(), 2, 1, 48000), S_OK);
  meter->MetersGet(&r);
  EXPECT_NEAR(r.fM, -120.691, 0.001);  // the first step: the window is not full yet
  EXPECT_NEAR(r.fS, -120.691, 0.001);
  std::vector<float> more(48000 * 4 * 2, 0.0f);
  meter->CalculateMeters(more.data(), 2, 48000 * 4, 48000);
  meter->MetersGet(&r);
  EXPECT_NEAR(r.fM, -120.691, 0.001);
  EXPECT_EQ(r.fI, -70.0f);  // silence never passes the absolute gate
  EXPECT_EQ(r.fLRA, 0.0f);
  EXPECT_TRUE(std::isinf(r.arrTPL[0]) && r.arrTPL[0] < 0);
  EXPECT_TRUE(std::isinf(r.fMaxTPL));
  // A full-scale 1 kHz sine: -3.01 LUFS on one channel, 0.0 on two.
  for (int channels : {1, 2}) {
    Meter m;
    Feed(m.m, 48000, {{1.0, std::vector<double>(channels, 0.0)}});
    m->MetersGet(&r);
    EXPECT_NEAR(r.fM, channels == 1 ? -3.01 : 0.0, 0.02);
    EXPECT_NEAR(r.arrTPL[0], 0.0, 0.001);  // a sample peak of the sine
  }
  EXPECT_EQ(meter->CalculateMeters(nullptr, 2, 10, 48000), E_INVALIDARG);
  EXPECT_EQ(meter->CalculateMeters(silence.data(), 33, 10, 48000), E_INVALIDARG);
}

TEST(Ebur128, GatingHistogramAndLoudnessRules) {
  auto h = std::make_unique<GatingHistogram>();
  HistogramInit(h.get());
  EXPECT_EQ(h->bins[0].loudness, -70.0);
  EXPECT_NEAR(h->bins[8000].loudness, 10.0, 1e-12);
  EXPECT_NEAR(h->bins[4700].power, PowerFromLoudness(-23.0), 1e-15);
  // A block of -80 LUFS in bin 0, +15 in bin 8000; a first block of power
  // 0 gives a mean of 1e-12, whose gate lies in bin 0.
  EXPECT_EQ(KEbur128::GateHistogramAdd(*h, 0.0, -80.0, -10), 0);
  EXPECT_EQ(h->bins[0].count, 1);
  EXPECT_NEAR(h->threshold, -130.691, 1e-9);
  KEbur128::GateHistogramAdd(*h, PowerFromLoudness(15.0), 15.0, -10);
  EXPECT_EQ(h->bins[8000].count, 1);
  EXPECT_EQ(h->blocks, 2);
  EXPECT_NEAR(LoudnessFromPower(PowerFromLoudness(-23.456)), -23.456, 1e-12);
  struct Bin {
    double loudness;
    int bin;
  } bins[] = {{-70.0, 0}, {-69.995, 0}, {-23.0, 4700}, {10.0, 8000}, {11.0, 8000}, {-1e300, 0},
              {-std::numeric_limits<double>::infinity(), 0}, {NAN, 0}};
  for (const Bin& b : bins) EXPECT_EQ(LoudnessBin(b.loudness), b.bin) << b.loudness;
  EXPECT_EQ(LoudnessBinIndex(-23.0), 4700);  // one bin per 0.01 LU from -70
}

TEST(Ebur128, LayoutChangesAndReset) {
  Meter meter;
  Feed(meter.m, 48000, {{5, {-23, -23}}});
  LUFS_METERS before{};
  meter->MetersGet(&before);
  // Another channel count starts the windows over but keeps the gates:
  // the integrated loudness stays while the windows fill again.
  Feed(meter.m, 48000, {{0.3, {-23, -23, -23, -23, -23, -23}}});
  LUFS_METERS after{};
  meter->MetersGet(&after);
  EXPECT_EQ(after.fI, before.fI);
  EXPECT_NEAR(after.fM, -120.691, 0.001);
  EXPECT_EQ(meter->channels, 6);
  meter->Reset();
  meter->MetersGet(&after);
  EXPECT_EQ(after.fI, -70.0f);
  EXPECT_EQ(meter->channels, 0);
  EXPECT_TRUE(meter->clearPeaks);
}


// One step of the gating histogram: the block's bin, the running mean and
// the gate it gives.
TEST(GatingHistogram, GateHistogramAdd) {
  auto h = std::make_unique<GatingHistogram>();
  HistogramInit(h.get());
  EXPECT_EQ(KEbur128::GateHistogramAdd(*h, 0.0, -80.0, -10), 0);  // mean 1e-12: -120.691 - 10, bin 0
  EXPECT_EQ(h->bins[0].count, 1);
  EXPECT_NEAR(h->threshold, 10 * std::log10(1e-12) - 0.691 - 10, 1e-9);
  KEbur128::GateHistogramAdd(*h, PowerFromLoudness(15.0), 15.0, -10);
  EXPECT_EQ(h->bins[8000].count, 1);  // above +10 LUFS: the last bin
  auto g = std::make_unique<GatingHistogram>();
  HistogramInit(g.get());
  const int bin = KEbur128::GateHistogramAdd(*g, PowerFromLoudness(-23.0), -23.0, -20);
  EXPECT_EQ(bin, static_cast<int>((-23.0 - 20 + 70) * 100 + 1e-9));  // -43 LUFS
  EXPECT_NEAR(PowerFromLoudness(-0.691), 1.0, 1e-12);
}

// The meters' block: true-peak levels per channel (1.0 is 0 dB, 0 is minus
// infinity), the highest of them as fMaxTPL; a non-frame gets nothing.
TEST(Ebur128, MetersFillAndNonFrames) {
  Meter meter;
  meter->channels = 3;
  meter->peaks[0] = 0.0;
  meter->peaks[1] = 1.0;
  meter->peaks[2] = 0.5;
  LUFS_METERS block{};
  meter->LoudnessMetersFill(&block);
  EXPECT_TRUE(std::isinf(block.arrTPL[0]) && block.arrTPL[0] < 0);
  EXPECT_EQ(block.arrTPL[1], 0.0f);
  EXPECT_NEAR(block.arrTPL[2], -6.0206, 1e-4);
  EXPECT_EQ(block.fMaxTPL, 0.0f);
  EXPECT_DOUBLE_EQ(LoudnessFromPower(1.0), -0.691);
  const LUFS_METERS before = meter->last;
  EXPECT_EQ(meter->LoudnessMetersToFrame(static_cast<IUnknown*>(meter.m)), E_INVALIDARG);  // the meter is no frame
  EXPECT_EQ(std::memcmp(&before, &meter->last, sizeof before), 0);
}

}  // namespace
