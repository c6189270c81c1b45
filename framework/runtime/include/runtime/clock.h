// The framework clock and its waits, in 100-ns units (the unit of every
// frame time), and the small time helpers the framework shares.
//
// KClock reads the performance counter, never hands out the same reading
// twice or a smaller one (also to several threads reading one clock), can be
// reset to read any time, measures laps, and can run at a multiple of real
// time around an anchor. WaitClock adds a manual-reset waitable timer so that
// a thread sleeps for a 100-ns period, alone or while waiting for handles.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <windows.h>

#include "runtime/autoobj.h"
#include "runtime/synchro.h"
#include "typelib/types.h"

// The no-time value of the framework: only the top bit set.
inline constexpr LONGLONG kTimeNone = INT64_MIN;

class KClock : public AutoObjBase<KClock, IUnknown> {
 public:
  KClock();
  ~KClock() override;
  KClock(const KClock&) = delete;
  KClock& operator=(const KClock&) = delete;

  // Counter ticks since the origin; strictly increasing.
  LONGLONG CounterGet();
  // Unit conversions, rounded half away from zero.
  LONGLONG TicksFromTime(LONGLONG time) const;
  LONGLONG TimeFromTicks(LONGLONG ticks) const;
  // A tick count mapped onto the rate-scaled time line.
  LONGLONG TimeScale(LONGLONG ticks, double rate) const;
  // The current time on the scaled time line; unscaledOut (optional) gets
  // the same reading without the rate.
  LONGLONG TimeGet(LONGLONG* unscaledOut = nullptr);
  // Makes the clock read `time` now.
  void Reset(LONGLONG time = 0);
  void TimeSet(LONGLONG time) { Reset(time); }
  // Time since the lap mark; with restart the mark moves to now.
  LONGLONG Elapsed(bool restart = false, LONGLONG* nowOut = nullptr);
  // Runs the clock at `rate` times real time (0: real time); the scaled
  // time line stays continuous across changes.
  void RateSet(double rate);
  double RateGet() const { return LoadRate(); }

  LONGLONG FrequencyGet() const { return frequency_; }

 private:
  double LoadRate() const {
    double r;
    __atomic_load(&rate_, &r, __ATOMIC_ACQUIRE);
    return r;
  }
  CRITICAL_SECTION* LockGet() const { return __atomic_load_n(&lock_, __ATOMIC_ACQUIRE); }

  LONGLONG frequency_;
  LONGLONG origin_ = 0;
  LONGLONG rateAnchor_ = -1;
  LONGLONG anchorValue_ = 0;
  double rate_ = 0.0;
  LONGLONG lastReading_ = -1;
  LONGLONG lapMark_ = 0;
  CRITICAL_SECTION* lock_ = nullptr;
};

class WaitClock : public KClock {
 public:
  explicit WaitClock(bool noTimer = false);
  ~WaitClock() override;

  // Sleeps for `period` (100-ns units) on the timer. A period of 0 or less
  // returns S_FALSE at once with -1 in timeOut. S_OK when the timer fired,
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it did not within twice the
  // period plus one second (or the wait failed). timeOut (optional) gets the
  // time slept. raiseResolution asks for a 1 ms system timer around the
  // wait.
  HRESULT SleepUntil(LONGLONG period, LONGLONG* timeOut = nullptr, bool raiseResolution = false);
  // Waits until one of `count` handles is signalled or `period` has passed
  // (then WAIT_TIMEOUT). A negative period waits `milliseconds` without the
  // timer; 0 only polls. At most 64 handles (63 with a period): more give
  // WAIT_FAILED with ERROR_INVALID_PARAMETER. timeOut (optional) gets the
  // time waited.
  DWORD WaitMultiple(DWORD count, const HANDLE* handles, LONGLONG period, LONGLONG* timeOut = nullptr,
                     DWORD milliseconds = INFINITE);

  // Waits until every one of `count` handles has been signalled, or one of
  // the `extraCount` extra handles is, or `period` has passed (the timer
  // then stands as the last extra handle). Without extra handles (and no
  // timer) one wait for all at once; otherwise waits for any handle again and
  // again, taking each signalled handle out of the list, the whole wait
  // bounded by twice the period plus one second (0 for a period of 0, no
  // limit for a negative period). Returns WAIT_OBJECT_0 + extraCount when
  // all handles were signalled, WAIT_OBJECT_0 + i when extra handle i was,
  // WAIT_TIMEOUT for the timer or the bound, WAIT_FAILED (ERROR_INVALID_
  // PARAMETER for more than 64 handles in all). timeOut (optional) gets the
  // time waited.
  DWORD WaitAll(DWORD count, const HANDLE* handles, DWORD extraCount, const HANDLE* extra, LONGLONG period,
                LONGLONG* timeOut = nullptr);

  HANDLE TimerGet() const { return timer_; }

 private:
  bool TimerEnsure();
  HANDLE timer_ = nullptr;
};

// Waits for all of `count` handles, unless one of the `extraCount` extra
// handles ends the wait first. Without extra handles, one wait for all at
// once (its result). Otherwise the list is the extra handles followed by the
// handles, and the wait for any of them repeats, taking each handle that
// fired out of the list, until an extra handle fires, only one handle is
// left and fires, or `milliseconds` have passed in all (WAIT_TIMEOUT).
// Returns WAIT_OBJECT_0 + the position in that combined list of the last
// handle that fired; (DWORD)-1 without any handle; WAIT_FAILED.
DWORD WaitAllOrAny(DWORD count, const HANDLE* handles, DWORD extraCount, const HANDLE* extra, DWORD milliseconds);

// ---------------------------------------------------------------------------
// Shared time helpers
// ---------------------------------------------------------------------------

// System time (UTC), 100-ns units since 1 January 1601.
LONGLONG SystemTimeGet();
// The same in local time; 0 when the conversion fails.
LONGLONG LocalTimeGet();

// The composer's render time history: the system times of its last 1000
// renders, oldest first, under a lock.
class RenderTimeHistory {
 public:
  static constexpr size_t kLimit = 1000;
  // Appends a time, dropping the oldest beyond the limit.
  void Append(LONGLONG time);
  std::vector<LONGLONG> Snapshot();

 private:
  CAutoCritSec lock_;
  std::deque<LONGLONG> times_;
};
// Appends now (SystemTimeGet): the render seeds an empty history so before
// it appends its own stamp.
void RenderTimeSeed(RenderTimeHistory& history);

// Milliseconds still to wait for `period` ms that started at tick count
// `startTick` (the tick count may wrap). A missed deadline still waits
// min(period, 10) ms; a period of 0 waits nothing.
DWORD TickWaitRemaining(DWORD startTick, DWORD period);
inline DWORD RemainingTime(DWORD startTick, DWORD period) { return TickWaitRemaining(startTick, period); }

// A {count, last time} pair that measuring objects carry; reset to {0,
// NONE}.
struct TimeAccum {
  LONGLONG count = 0;
  LONGLONG lastTime = kTimeNone;
};
inline void TimeAccumReset(TimeAccum& record) {
  record.count = 0;
  record.lastTime = kTimeNone;
}

// Arithmetic on the {start, end} pair of a frame time.
LONGLONG TimeSpanMid(const K_TIME& span);
// Overlap of two spans; part 0 takes a span's first half, 1 its second half,
// anything else the whole span. Negative: the gap between them.
LONGLONG TimeSpanOverlap(const K_TIME& a, int partA, const K_TIME& b, int partB);
// (end - start) for a negative mode, else half of it.
LONGLONG TimeSpanLength(const K_TIME& span, int mode);

// ---------------------------------------------------------------------------
// Processor time-stamp counters for diagnostics
// ---------------------------------------------------------------------------

struct TscCounter {
  const char* name = nullptr;
  LONGLONG totalTicks = 0;
  uint64_t startStamp = 0;
  uint64_t firstStamp = 0;
  uint64_t lastStamp = 0;
  uint32_t calls = 0;
};

uint64_t TscNow();
// Names the counter and stamps the start (the first start too while no call
// has been counted).
void TscCounterStart(TscCounter& counter, const char* name = nullptr);
inline void PerfTimerStart(TscCounter& counter, const char* name) { TscCounterStart(counter, name); }
// Stamps the start again, keeping the name (and the first stamp once a lap
// was counted).
inline void PerfTimerMark(TscCounter& counter) { TscCounterStart(counter, nullptr); }
// Ends a lap: the last stamp becomes now, the span since the start is added
// to the total and the lap counted. No lock: the owner serialises its laps.
void TscCounterUpdate(TscCounter& counter);
inline void PerfTimerEnd(TscCounter& counter) { TscCounterUpdate(counter); }
inline void TscCounterLap(TscCounter& counter) { TscCounterUpdate(counter); }
// Computes the average and the load; the figures go nowhere.
void TscCounterReport(const TscCounter& counter, const char* name = nullptr);
// Update, then report.
void TscCounterStop(TscCounter& counter);

// The processor's time-stamp rate in MHz, measured against the performance
// counter over 10 ms (against the tick count over 40 ms when that counter
// gives nothing); there is no registry value to read here, so `skipRegistry`
// changes nothing. False (rate 0) when no ticks passed.
bool CpuMHzGet(UINT32* rate, bool skipRegistry);
// The process-wide rate, 0 until a timer record found it.
UINT32 CpuMHzProcessGet();
// A timer record emptied and named (the name is kept, not copied; null:
// an empty name); the first record finds the process-wide rate (a failure
// leaves it 0 for the next). Returns the record.
TscCounter& PerfTimerInit(TscCounter& record, const char* name);
void TscCounterReset(TscCounter& counter);

// A scope over a counter that reports under its own name when it ends.
struct TscScope {
  TscCounter* counter;
  const char* name;
  TscScope(TscCounter& c, const char* n) : counter(&c), name(n) { TscCounterStart(c, n); }
  ~TscScope();
  TscScope(const TscScope&) = delete;
  TscScope& operator=(const TscScope&) = delete;
};
void TscScopeStop(TscScope& scope);
