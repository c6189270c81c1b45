// Window statistics, lap texts and the time corrector.
#include "runtime/average.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

std::u16string Text(const OLECHAR* s) { return s; }

TEST(KAverageCalc, WindowRules) {
  KAverageCalc avg(0);
  EXPECT_EQ(avg.WindowGet(), 1);
  double mean = -1;
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean), -1);  // empty: nothing written
  EXPECT_EQ(mean, -1);
  EXPECT_EQ(avg.AverageWindowPush(1), 1);
  EXPECT_EQ(avg.AverageWindowPush(2), 2);
  EXPECT_EQ(avg.AverageWindowPush(3), 2);  // window 1 holds two samples
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean), 2);
  EXPECT_DOUBLE_EQ(mean, 2.5);

  avg.WindowSet(16);
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean), -1);  // a new window starts empty
  for (int i = 1; i <= 40; ++i) avg.AverageWindowPush(i);
  double lo = 0, hi = 0, jitter = -1;
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean, &jitter, &lo, &hi), 17);
  EXPECT_EQ(lo, 24);
  EXPECT_EQ(hi, 40);
  EXPECT_DOUBLE_EQ(mean, 32);
  EXPECT_GT(jitter, 0);
  avg.WindowSet(16);  // unchanged window: samples stay
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean), 17);

  EXPECT_THROW(avg.WindowSet(1 << 30), std::bad_alloc);
  // The refused window left no sample array: nothing is stored.
  EXPECT_EQ(avg.AverageWindowPush(1), -1);
  EXPECT_EQ(avg.AverageWindowStatsGet(&mean), -1);
}

TEST(KAverageCalc, SkipLimitAndExtra) {
  struct Case {
    const char* name;
    int samples;  // values 1..samples in a window of 8
    bool extra;
    double extraValue;
    int skip, limit;
    int n;
    double mean, lo, hi;
  };
  const Case cases[] = {
      {"skip beyond count keeps newest", 3, false, 0, 10, 0, 1, 3, 3, 3},
      {"skip two", 5, false, 0, 2, 0, 3, 4, 3, 5},
      {"limit takes from the start", 5, false, 0, 0, 2, 2, 1.5, 1, 2},
      {"extra replaces a single sample's mean", 1, true, 20, 0, 0, 1, 20, 1, 20},
      {"extra folds into the mean", 3, true, 6, 0, 0, 3, 10.0 / 3, 1, 6},
  };
  for (const Case& c : cases) {
    KAverageCalc avg(8);
    for (int i = 1; i <= c.samples; ++i) avg.AverageWindowPush(i);
    double mean = 0, lo = 0, hi = 0;
    const int n = avg.AverageWindowStats(c.extra ? &c.extraValue : nullptr, c.skip, c.limit, &mean, nullptr, &lo,
                                         &hi);
    EXPECT_EQ(n, c.n) << c.name;
    EXPECT_DOUBLE_EQ(mean, c.mean) << c.name;
    EXPECT_EQ(lo, c.lo) << c.name;
    EXPECT_EQ(hi, c.hi) << c.name;
  }
}

TEST(KAverageTime, StatsTextAndLaps) {
  KAverageTime avg(30);
  OLECHAR text[160];
  EXPECT_EQ(Text(avg.StatsText(text, true)), u"Avg:0.000 (0.000 fps) Min:0.000 Max:0.000 Jitter:0.000 (msec)");
  EXPECT_EQ(Text(avg.StatsText(text, false)), u"Avg:0.000 Min:0.000 Max:0.000 Jitter:0.000");
  EXPECT_EQ(avg.RateGet(), 0);
  for (int i = 0; i < 5; ++i) avg.AverageWindowPush(400000);
  EXPECT_EQ(Text(avg.StatsText(text, true)), u"Avg:40.000 (25.000 fps) Min:40.000 Max:40.000 Jitter:0.000 (msec)");
  EXPECT_DOUBLE_EQ(avg.RateGet(), 25.0);

  KAverageTime laps(4);
  laps.Lap();
  const LONGLONG lap = laps.LapAdd(4);
  double mean = 0;
  ASSERT_EQ(laps.AverageWindowStatsGet(&mean), 1);
  EXPECT_DOUBLE_EQ(mean, static_cast<double>(lap) / 4);
  const LONGLONG lap2 = laps.LapAdd(0);  // 0 counts as 1
  double lo = 0, hi = 0;
  laps.AverageWindowStatsGet(nullptr, nullptr, &lo, &hi);
  EXPECT_TRUE(lo == static_cast<double>(lap2) || hi == static_cast<double>(lap2));
}

K_TIME Time(LONGLONG start, LONGLONG end, int flags = 0) {
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = end;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  return t;
}

K_VID_PROPS Props(double rate) {
  K_VID_PROPS p{};
  p.dblRate = rate;
  return p;
}

TEST(TimeCorrector, ContinuousOutputLine) {
  struct Step {
    K_TIME in;
    LONGLONG maxDrift;
    LONGLONG start, end;
    int flags, reason;
  };
  const K_VID_PROPS p25 = Props(25.0);
  const Step steps[] = {
      // First frame: anchored to the line, marked as a break.
      {Time(5000000, 5400000), 1000000, 0, 400000, eKFF_Break, eTCR_First},
      {Time(5400000, 5800000), 1000000, 400000, 800000, 0, eTCR_None},
      // A jump of more than maxDrift continues the line, marked skipped.
      {Time(9000000, 9400000), 1000000, 800000, 1200000, eKFF_SkippedFrame, eTCR_Jump},
      {Time(9400000, 9800000), 1000000, 1200000, 1600000, 0, eTCR_None},
      // A break in the input re-anchors without a gap.
      {Time(100, 400100, eKFF_Break), 1000000, 1600000, 2000000, eKFF_SkippedFrame, eTCR_Break},
      // Pause carries the break bit: kept, and re-anchored like a break.
      {Time(400100, 800100, eKFF_Pause), 1000000, 2000000, 2400000, eKFF_Pause | eKFF_SkippedFrame, eTCR_Break},
      // Last is kept and re-anchors without a mark.
      {Time(0, 0, eKFF_Last), 1000000, 2400000, 2800000, eKFF_Last, eTCR_Last},
      // An added frame keeps its mark.
      {Time(400000, 800000, eKFF_AddedFrame), 1000000, 2800000, 3200000, eKFF_AddedFrame, eTCR_None},
      // An implausible input duration: one frame period.
      {Time(800000, 800500), 1000000, 3200000, 3600000, 0, eTCR_None},
  };
  KTimeCorrector corrector;
  TimeCorrectorInit(corrector);
  int i = 0;
  for (const Step& s : steps) {
    K_TIME out{};
    int reason = -1;
    TimeCorrectorApply(corrector, &out, &p25, s.in, s.maxDrift, &reason);
    EXPECT_EQ(out.rtStartTime, s.start) << "step " << i;
    EXPECT_EQ(out.rtEndTime, s.end) << "step " << i;
    EXPECT_EQ(static_cast<int>(out.eFFlags), s.flags) << "step " << i;
    EXPECT_EQ(reason, s.reason) << "step " << i;
    ++i;
  }
}

TEST(TimeCorrector, FreeRunningAndPeriods) {
  struct Case {
    const char* name;
    double rate;
    bool props;
    LONGLONG ends[3];
  };
  const Case cases[] = {
      {"no props: 25 fps", 0, false, {400000, 800000, 1200000}},
      {"29.97 fps accumulates exactly", 30000.0 / 1001, true, {333667, 667333, 1001000}},
      {"60 fps", 60, true, {166667, 333333, 500000}},
      // No standard period matches: the exact 833,333.3 accumulates, not 833,333.
      {"12 fps keeps its exact period", 12, true, {833333, 1666667, 2500000}},
  };
  for (const Case& c : cases) {
    KTimeCorrector corrector;
    TimeStampInit(corrector, 0);
    const K_VID_PROPS props = Props(c.rate);
    const K_TIME zero = Time(0, 0);
    for (int i = 0; i < 3; ++i) {
      LONGLONG end = 0;
      TimeCorrectorCompute(corrector, c.props ? &props : nullptr, i == 0 ? nullptr : &zero, &end, 0, nullptr);
      EXPECT_EQ(end, c.ends[i]) << c.name << " frame " << i;
    }
    EXPECT_EQ(corrector.offset, kTimeNone) << c.name;
  }

  KTimeCorrector started;
  TimeStampInit(started, 1000);
  LONGLONG end = 0;
  EXPECT_EQ(TimeCorrectorCompute(started, nullptr, nullptr, &end, 0, nullptr), 1000);
  EXPECT_EQ(end, 401000);
}

TEST(KRateTimer, ConstructionAndReset) {
  KRateTimer* timer = new KRateTimer;
  timer->AddRef();
  EXPECT_EQ(timer->StartTimeGet(), KRateTimer::kStartUnset);
  EXPECT_EQ(timer->Corrector().offset, kTimeNone);
  EXPECT_EQ(timer->Average().WindowGet(), 16);
  EXPECT_NE(timer->Waiter().TimerGet(), nullptr);
  EXPECT_GE(timer->Clock().TimeGet(), 0x80000000LL);

  timer->Average().AverageWindowPush(5);
  timer->Corrector().offset = 7;
  timer->Event().HandleAttach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  timer->Reset(1000);
  EXPECT_EQ(timer->Corrector().offset, kTimeNone);
  EXPECT_EQ(timer->Average().AverageWindowStatsGet(nullptr), -1);
  EXPECT_GE(timer->Clock().TimeGet(), 1000);
  EXPECT_LT(timer->Clock().TimeGet(), 0x80000000LL);
  // The pulse leaves a manual-reset event reset.
  EXPECT_EQ(WaitForSingleObject(timer->Event().HandleGet(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  timer->Release();

  KRateCalculator calc(512, 0, 8);
  EXPECT_EQ(calc.WindowGet(), 8);
  EXPECT_EQ(calc.Inner(0).WindowGet(), 512);
  EXPECT_EQ(calc.Inner(1).WindowGet(), 512);
}


// --- the window operations of the counters -----------------------------------

TEST(KAverageCalc, EndsRatesAndCompaction) {
  KAverageCalc w(4);
  double first = -1, last = -1;
  EXPECT_EQ(w.AverageWindowEnds(&first, &last), 0);  // empty: nothing written
  EXPECT_EQ(first, -1);
  EXPECT_EQ(w.AverageGet(), 0.0);
  EXPECT_EQ(w.AverageRate(true), 0.0);
  // Intervals of 400,000 units: 25 per second.
  for (int i = 0; i < 3; ++i) w.AverageWindowAdd(400000);
  EXPECT_DOUBLE_EQ(w.AverageRate(true), 25.0);
  // A window of 4 that receives 8 values moves the newest 4 to the front and
  // goes on; the statistics never see more than N + 1 values.
  w.AverageWindowReset();
  for (int i = 1; i <= 8; ++i) w.AverageWindowAdd(i * 1000000.0);  // times: 10 per second
  EXPECT_EQ(w.AverageWindowEnds(&first, &last), 5);
  EXPECT_EQ(first, 4000000.0);
  EXPECT_EQ(last, 8000000.0);
  EXPECT_DOUBLE_EQ(w.AverageRate(false), 10.0);
  EXPECT_DOUBLE_EQ(w.AverageGet(), 6000000.0);
  w.AverageWindowAdd(9000000.0);
  EXPECT_EQ(w.AverageWindowEnds(&first, &last), 5);
  EXPECT_EQ(first, 5000000.0);
}

TEST(KRateCalculator, IncrementalAndAbsoluteCounts) {
  // Incremental: the first call only starts; its count starts with the second.
  KRateCalculator inc(512, 0, 8);
  LONGLONG total = -1, t = -1;
  inc.Update(480, &total, &t, 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(inc.Rate(), -1.0);  // one point
  inc.Update(480, &total, &t, 100000);  // 480 samples in 10 ms
  EXPECT_EQ(total, 480);
  EXPECT_DOUBLE_EQ(inc.Rate(), 48000.0);
  EXPECT_DOUBLE_EQ(inc.Update(960, nullptr, nullptr, 300000), 48000.0);
  inc.Reset();
  EXPECT_EQ(inc.Rate(), -1.0);

  // Absolute: a count that goes backwards starts the measurement over.
  KRateCalculator abs(512, 1, 8);
  abs.Update(1000, nullptr, nullptr, 0);
  abs.Update(2000, nullptr, nullptr, 10000000);
  EXPECT_DOUBLE_EQ(abs.Rate(), 1000.0);
  abs.Update(10, nullptr, nullptr, 20000000);
  EXPECT_EQ(abs.Rate(), -1.0);  // only the new point
  abs.Update(510, nullptr, nullptr, 30000000);
  EXPECT_DOUBLE_EQ(abs.Rate(), 500.0);
}

}  // namespace

TEST(KRateTimer, BufferLevelCodes) {
  struct Case {
    INT32 flags;
    bool has;
    double level;
    double factor;
  } cases[] = {
      {0, false, 0, 0},                       {0x7F000000, true, 63 / 62.0, 1.2},
      {0x40000000, true, 0.0, 1.0},           {0x01000000, true, -1.0, 0.95},
      {0x4C000000 | eKFF_Live, true, 12 / 62.0, 1 + (12 / 62.0 - 0.1) / 2},
  };
  for (auto& c : cases) {
    double level = -9;
    EXPECT_EQ(FrameFlagsBufferLevel(c.flags, &level), c.has);
    if (!c.has) continue;
    EXPECT_DOUBLE_EQ(level, c.level);
    KRateTimer* timer = new KRateTimer;
    timer->AddRef();
    K_TIME t{};
    t.rtEndTime = 400000;
    t.eFFlags = static_cast<eKFrameFlags>(c.flags);
    EXPECT_EQ(timer->WaitUntil(nullptr, &t, nullptr, 0, 0, 1), S_OK);
    EXPECT_DOUBLE_EQ(timer->SpeedGet(), c.factor);
    timer->Release();
  }
  KRateTimer* timer = new KRateTimer;
  timer->AddRef();
  EXPECT_EQ(timer->WaitUntil(nullptr, nullptr, nullptr, 0, 0, 1), E_INVALIDARG);
  timer->SpeedSet(2.0);
  EXPECT_DOUBLE_EQ(timer->SpeedGet(), 2.0);
  EXPECT_EQ(timer->WaitFrame(static_cast<IUnknown*>(timer), nullptr, 0, 1), E_POINTER);
  timer->Release();
}

// The slot wait, with the timer's clock placed where each case needs it.
TEST(KRateTimer, WaitSlotCases) {
  constexpr double kPeriod = 400000;
  KRateTimer* timer = new KRateTimer;
  timer->AddRef();
  auto deviations = [&] {
    const int n = timer->Average().AverageWindowStatsGet(nullptr);
    return n < 0 ? 0 : n;
  };
  LONGLONG skipped = 0, slot = 0;
  EXPECT_EQ(timer->WaitSlot(0, -2, nullptr), E_INVALIDARG);
  EXPECT_EQ(timer->WaitSlot(-1, -2, nullptr), E_INVALIDARG);
  timer->Clock().Reset(0);
  EXPECT_EQ(timer->WaitSlot(kPeriod, -2, nullptr, &skipped, &slot), S_FALSE);  // first call: re-base
  EXPECT_EQ(skipped, -1);
  struct Step {
    LONGLONG clock;  // where the clock is put (relative to the base near 0)
    int mode;
    HRESULT result;
    LONGLONG skipped, slot;
    int deviations;  // samples in the deviation window afterwards
  } steps[] = {
      {396000, -2, S_OK, 0, 1, 0},       // early: waits for slot 1
      {1000000, -2, S_FALSE, -1, 0, 1},  // half a period late: re-based at the middle
  };
  for (auto& s : steps) {
    timer->Clock().Reset(s.clock);
    EXPECT_EQ(timer->WaitSlot(kPeriod, s.mode, nullptr, &skipped, &slot), s.result) << s.clock;
    EXPECT_EQ(skipped, s.skipped) << s.clock;
    EXPECT_EQ(slot, s.slot) << s.clock;
    EXPECT_EQ(deviations(), s.deviations) << s.clock;
  }
  EXPECT_NEAR(timer->Average().AverageGet(), 20.0, 0.5);  // + half a period in ms
  // The new base is the middle of due (800000) and now (1000000): 900000.
  timer->Clock().Reset(900000 + static_cast<LONGLONG>(3.2 * kPeriod));
  EXPECT_EQ(timer->WaitSlot(kPeriod, 2, nullptr, &skipped, &slot), S_OK);  // at most one slot skipped
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(skipped, 1);
  // More than a period late: re-based at now, the window unchanged.
  timer->Clock().Reset(900000 + static_cast<LONGLONG>(10 * kPeriod));
  EXPECT_EQ(timer->WaitSlot(kPeriod, -2, nullptr, &skipped, &slot), S_FALSE);
  EXPECT_EQ(deviations(), 1);
  // A new period re-bases and empties the window; so does a reset.
  EXPECT_EQ(timer->WaitSlot(kPeriod / 2, -2, nullptr), S_FALSE);
  EXPECT_EQ(deviations(), 0);
  timer->Reset(0);
  EXPECT_EQ(timer->WaitSlot(kPeriod / 2, -2, nullptr), S_FALSE);
  timer->Release();
}
