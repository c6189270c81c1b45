// The framework clock, the waitable clock and the time helpers.
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(KClock, ReadingsNeverRepeatAcrossThreads) {
  KClock clock;
  LONGLONG a = clock.CounterGet();
  LONGLONG b = clock.CounterGet();
  EXPECT_GE(b - a, 1);

  // One clock read by several threads at once (the module clock): every
  // reading is handed out once.
  constexpr int kThreads = 4, kReads = 5000;
  std::vector<std::vector<LONGLONG>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t].reserve(kReads);
      for (int i = 0; i < kReads; ++i) seen[t].push_back(clock.TimeGet());
    });
  }
  for (auto& th : threads) th.join();
  std::set<LONGLONG> all;
  for (auto& v : seen) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kReads));
}

TEST(KClock, ConversionsRoundHalfAwayFromZero) {
  KClock clock;
  const LONGLONG f = clock.FrequencyGet();
  ASSERT_GT(f, 0);
  // A tick of half a unit in either direction: 0.5 -> 1, -0.5 -> -1.
  const double unit = 10000000.0 / static_cast<double>(f);
  struct Case {
    LONGLONG time;
    LONGLONG ticks;
  };
  for (const Case& c : {Case{0, 0}, Case{10000000, f}, Case{-10000000, -f}}) {
    EXPECT_EQ(clock.TicksFromTime(c.time), c.ticks);
    EXPECT_EQ(clock.TimeFromTicks(c.ticks), c.time);
  }
  if (unit == 1.0) {
    // The platform counter runs at 10 MHz: conversions are exact.
    EXPECT_EQ(clock.TimeFromTicks(-7), -7);
  }
  EXPECT_EQ(caldre::runtime::detail::RoundHalfAway(-0.5), -1);
  EXPECT_EQ(caldre::runtime::detail::RoundHalfAway(0.5), 1);
  EXPECT_EQ(caldre::runtime::detail::RoundHalfAway(-1.49), -1);
}

TEST(KClock, ResetElapsedAndLaps) {
  KClock clock;
  clock.Reset(5000000);
  const LONGLONG before = clock.Elapsed(false);
  const LONGLONG now = clock.TimeGet();
  const LONGLONG after = clock.Elapsed(false);
  EXPECT_GE(now - 5000000, before);
  EXPECT_LE(now - 5000000, after);
  EXPECT_GE(before, 0);

  LONGLONG mark = 0;
  const LONGLONG lap = clock.Elapsed(true, &mark);
  const LONGLONG next = clock.Elapsed(true);
  EXPECT_GE(mark - 5000000, lap);  // the mark moved to `mark`
  EXPECT_LT(next, clock.TimeGet() - 5000000 + 1);
  EXPECT_GE(next, 1);

  // A negative time reads negative.
  clock.Reset(-20000000);
  EXPECT_LT(clock.TimeGet(), 0);
}

TEST(KClock, RateScaling) {
  KClock clock;
  // Rate 0: the time line is the plain one.
  EXPECT_EQ(clock.TimeScale(150, 0), 150);
  clock.Reset(100 * 10000000 / clock.FrequencyGet());  // anchor at tick 100
  ASSERT_EQ(clock.TicksFromTime(100 * 10000000 / clock.FrequencyGet()), 100);
  EXPECT_EQ(clock.TimeScale(150, 2.0), 200);
  EXPECT_EQ(clock.TimeScale(150, -1.0), 150);
  clock.Reset(0);  // anchor 0: no rate applies
  EXPECT_EQ(clock.TimeScale(150, 2.0), 150);

  // After RateSet the scaled line runs twice as fast and stays continuous.
  const LONGLONG t0 = clock.TimeGet();
  clock.RateSet(2.0);
  EXPECT_EQ(clock.RateGet(), 2.0);
  LONGLONG u1 = 0, u2 = 0;
  const LONGLONG s1 = clock.TimeGet(&u1);
  const LONGLONG s2 = clock.TimeGet(&u2);
  EXPECT_GT(s1, t0);
  const double du = static_cast<double>(u2 - u1), ds = static_cast<double>(s2 - s1);
  EXPECT_NEAR(ds, 2 * du, 2.0);

  clock.RateSet(0.5);
  const LONGLONG s3 = clock.TimeGet(&u1);
  const LONGLONG s4 = clock.TimeGet(&u2);
  EXPECT_GT(s3, s2);
  EXPECT_NEAR(static_cast<double>(s4 - s3), 0.5 * static_cast<double>(u2 - u1), 2.0);
}

TEST(WaitClock, SleepUntil) {
  WaitClock clock;
  ASSERT_NE(clock.TimerGet(), nullptr);
  LONGLONG slept = 0;
  EXPECT_EQ(clock.SleepUntil(0, &slept), S_FALSE);
  EXPECT_EQ(slept, -1);
  EXPECT_EQ(clock.SleepUntil(-5, &slept), S_FALSE);

  // The timer never fires early; the clock measured the sleep.
  for (bool raise : {false, true}) {
    EXPECT_EQ(clock.SleepUntil(20000, &slept, raise), S_OK);
    EXPECT_GE(slept, 20000);
  }

  WaitClock lazy(true);  // no timer until the first sleep
  EXPECT_EQ(lazy.TimerGet(), nullptr);
  EXPECT_EQ(lazy.SleepUntil(10000), S_OK);
  EXPECT_NE(lazy.TimerGet(), nullptr);
}

TEST(WaitClock, WaitMultiple) {
  WaitClock clock;
  HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE unset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(set && unset);
  struct Case {
    const char* name;
    HANDLE first;
    LONGLONG period;
    DWORD ms;
    DWORD result;
  };
  const Case cases[] = {
      {"signalled handle with a period", set, 400000, INFINITE, WAIT_OBJECT_0},
      {"timer ends the wait", unset, 10000, INFINITE, WAIT_TIMEOUT},
      {"negative period: caller's time-out", unset, -1, 0, WAIT_TIMEOUT},
      {"negative period: signalled", set, -1, 0, WAIT_OBJECT_0},
      {"zero period polls", unset, 0, INFINITE, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    LONGLONG waited = -5;
    HANDLE handles[1] = {c.first};
    EXPECT_EQ(clock.WaitMultiple(1, handles, c.period, &waited, c.ms), c.result) << c.name;
    EXPECT_GE(waited, 0) << c.name;
    if (c.result == WAIT_TIMEOUT && c.period > 0) {
      EXPECT_GE(waited, c.period) << c.name;
    }
  }

  // At most 64 handles; one of them is the timer when a period is given.
  std::vector<HANDLE> many(64, unset);
  many[63] = set;
  EXPECT_EQ(clock.WaitMultiple(64, many.data(), 0), WAIT_OBJECT_0 + 63);
  EXPECT_EQ(clock.WaitMultiple(64, many.data(), 10000), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(clock.WaitMultiple(63, many.data() + 1, 10000), WAIT_OBJECT_0 + 62);
  many.push_back(set);
  EXPECT_EQ(clock.WaitMultiple(65, many.data(), -1, nullptr, 0), WAIT_FAILED);
  CloseHandle(set);
  CloseHandle(unset);
}

// Waiting until every handle of a set was signalled, or an extra handle or
// the period ends the wait.
TEST(WaitClock, WaitAll) {
  WaitClock clock;
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(a && b && abort);
  HANDLE both[2] = {a, b};

  // Signalled one after the other: the wait sees each and ends when the last
  // one comes, although the first is no longer signalled by then (an
  // auto-reset event, taken by the wait that saw it; a manual reset from
  // another thread could come before the wait starts and hide it).
  {
    HANDLE once = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_TRUE(once);
    HANDLE pair[2] = {once, b};
    std::thread signaller([&] { SetEvent(b); });
    LONGLONG waited = -1;
    EXPECT_EQ(clock.WaitAll(2, pair, 1, &abort, -1, &waited), WAIT_OBJECT_0 + 1);
    EXPECT_GE(waited, 0);
    signaller.join();
    EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);  // taken by the wait
    CloseHandle(once);
  }
  LONGLONG waited = -1;

  ResetEvent(a);
  ResetEvent(b);
  // The extra handle ends the wait with its index.
  SetEvent(abort);
  EXPECT_EQ(clock.WaitAll(2, both, 1, &abort, 10000000), WAIT_OBJECT_0);
  ResetEvent(abort);
  // The period ends it: the timer's slot is WAIT_TIMEOUT.
  SetEvent(a);
  EXPECT_EQ(clock.WaitAll(2, both, 1, &abort, 20000, &waited), WAIT_TIMEOUT);
  EXPECT_GE(waited, 20000);
  // Without extra handles or period: one wait for all at once.
  SetEvent(b);
  EXPECT_EQ(clock.WaitAll(2, both, 0, nullptr, -1), WAIT_OBJECT_0);
  ResetEvent(b);
  EXPECT_EQ(clock.WaitAll(2, both, 0, nullptr, 0), WAIT_TIMEOUT);
  // Nothing to wait for; too many handles.
  EXPECT_EQ(clock.WaitAll(0, nullptr, 1, &abort, 10000), WAIT_OBJECT_0 + 1);
  std::vector<HANDLE> many(64, a);
  EXPECT_EQ(clock.WaitAll(64, many.data(), 0, nullptr, 10000), WAIT_FAILED);
  // The plain form: the place of the last handle that fired, -1 without handles.
  ResetEvent(a);
  ResetEvent(b);
  EXPECT_EQ(WaitAllOrAny(0, nullptr, 0, nullptr, 0), static_cast<DWORD>(-1));
  SetEvent(b);
  EXPECT_EQ(WaitAllOrAny(2, both, 1, &abort, 0), WAIT_TIMEOUT);  // a never fires
  SetEvent(a);
  const DWORD r = WaitAllOrAny(2, both, 1, &abort, 1000);
  EXPECT_TRUE(r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2);  // the later of the two
  SetEvent(abort);
  EXPECT_EQ(WaitAllOrAny(2, both, 1, &abort, 1000), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(abort);
}

TEST(TimeHelpers, TickWaitRemaining) {
  const DWORD now = GetTickCount();
  EXPECT_EQ(TickWaitRemaining(now - 50, 40), 10u);
  EXPECT_EQ(TickWaitRemaining(now - 50, 5), 5u);
  const DWORD fresh = TickWaitRemaining(GetTickCount(), 40);
  EXPECT_GT(fresh, 0u);
  EXPECT_LE(fresh, 40u);
  EXPECT_EQ(TickWaitRemaining(now, 0), 0u);
  // A start "after" now is a wrapped counter: the deadline has long passed.
  EXPECT_EQ(TickWaitRemaining(now + 1000, 400), 10u);
}

TEST(TimeHelpers, SpansAndAccumulators) {
  auto span = [](LONGLONG s, LONGLONG e) {
    K_TIME t{};
    t.rtStartTime = s;
    t.rtEndTime = e;
    return t;
  };
  struct Case {
    K_TIME a;
    int partA;
    K_TIME b;
    int partB;
    LONGLONG overlap;
  };
  const Case cases[] = {
      {span(0, 100), 1, span(40, 200), -1, 50},
      {span(0, 10), -1, span(20, 30), 5, -10},
      {span(0, 100), 0, span(40, 200), 0, 10},
      {span(0, 99), 0, span(0, 99), 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeSpanOverlap(c.a, c.partA, c.b, c.partB), c.overlap);
  EXPECT_EQ(TimeSpanMid(span(-7, 0)), -4);  // -7 + 7/2 (truncated)
  EXPECT_EQ(TimeSpanLength(span(3, 10), -1), 7);
  EXPECT_EQ(TimeSpanLength(span(3, 10), 0), 3);

  TimeAccum acc{12, 99};
  TimeAccumReset(acc);
  EXPECT_EQ(acc.count, 0);
  EXPECT_EQ(acc.lastTime, kTimeNone);

  // System and local time agree under TZ=UTC.
  const LONGLONG sys = SystemTimeGet();
  const LONGLONG local = LocalTimeGet();
  EXPECT_GT(sys, 130000000000000000LL);  // after 2012
  EXPECT_LT(local - sys, 10000000LL);
  EXPECT_GE(local - sys, 0);
}

TEST(TscCounter, CountsCallsAndSpans) {
  TscCounter counter;
  PerfTimerStart(counter, "span");
  EXPECT_EQ(counter.firstStamp, counter.startStamp);
  TscCounterStop(counter);
  EXPECT_EQ(counter.calls, 1u);
  EXPECT_GE(counter.totalTicks, 0);
  const uint64_t first = counter.firstStamp;
  {
    TscScope scope(counter, "scope");
  }
  EXPECT_EQ(counter.calls, 2u);
  EXPECT_EQ(counter.firstStamp, first);  // set only by the first start
  TscCounterReset(counter);
  EXPECT_EQ(counter.calls, 0u);
  EXPECT_STREQ(counter.name, "scope");
}

TEST(TscCounter, LapsAddTheirSpans) {
  TscCounter counter;
  PerfTimerInit(counter, "laps");
  counter.startStamp = TscNow() - 100;
  TscCounterLap(counter);
  const LONGLONG first = counter.totalTicks;
  EXPECT_GE(first, 100);
  EXPECT_EQ(static_cast<uint64_t>(first), counter.lastStamp - (counter.lastStamp - first));
  counter.startStamp = counter.lastStamp;  // the second lap starts where the first ended
  const uint64_t secondStart = counter.startStamp;
  TscCounterLap(counter);
  EXPECT_EQ(counter.calls, 2u);
  EXPECT_EQ(counter.totalTicks, first + static_cast<LONGLONG>(counter.lastStamp - secondStart));
  EXPECT_GE(counter.lastStamp, secondStart);
}

}  // namespace

TEST(PerfTimer, MarkKeepsTheNameAndTheFirstStampAfterALap) {
  TscCounter counter;
  PerfTimerStart(counter, "draw");
  const uint64_t first = counter.firstStamp;
  EXPECT_EQ(first, counter.startStamp);
  PerfTimerMark(counter);  // no lap yet: the first stamp follows
  EXPECT_EQ(counter.firstStamp, counter.startStamp);
  TscCounterLap(counter);
  const uint64_t firstAfterLap = counter.firstStamp;
  PerfTimerMark(counter);
  EXPECT_EQ(counter.firstStamp, firstAfterLap);
  EXPECT_GE(counter.startStamp, firstAfterLap);
  EXPECT_STREQ(counter.name, "draw");
}

TEST(RenderTimes, SeededHistoryKeepsTheLast1000) {
  RenderTimeHistory history;
  const LONGLONG before = SystemTimeGet();
  RenderTimeSeed(history);
  const LONGLONG after = SystemTimeGet();
  std::vector<LONGLONG> times = history.Snapshot();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0], before);
  EXPECT_LE(times[0], after);
  for (LONGLONG t = 1; t <= 1200; ++t) history.Append(t);
  times = history.Snapshot();
  ASSERT_EQ(times.size(), RenderTimeHistory::kLimit);
  EXPECT_EQ(times.front(), 201);  // the seed and the first 200 went
  EXPECT_EQ(times.back(), 1200);
}
