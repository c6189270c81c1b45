// Time series of the framework: sliding-window statistics, lap timing, the
// rate timer's parts and the time corrector that gives incoming frames one
// continuous output time line. Times are in 100-ns units.
#pragma once

#include <cstddef>

#include <windows.h>

#include "runtime/autoobj.h"
#include "runtime/clock.h"
#include "runtime/frametime.h"
#include "runtime/holders.h"
#include "typelib/types.h"

// A sliding window of sample values with their mean, standard deviation
// ("jitter"), minimum and maximum. Adding takes the lock exclusively,
// statistics take it shared.
class KAverageCalc : public AutoObjBase<KAverageCalc, IUnknown> {
 public:
  explicit KAverageCalc(int window);
  ~KAverageCalc() override;
  KAverageCalc(const KAverageCalc&) = delete;
  KAverageCalc& operator=(const KAverageCalc&) = delete;

  // A window below 2 becomes 1; a new window empties the samples. A window
  // of 2^30 or more throws std::bad_alloc.
  void WindowSet(int window);
  int WindowGet() const;
  // Adds a sample; returns how many samples the statistics see now (-1,
  // storing nothing, when there is no sample array).
  int AverageWindowPush(double value);
  // Forgets every sample.
  void AverageWindowClear();
  // Statistics of the newest samples: `skip` of the oldest left out (at
  // least one sample stays), at most `limit` (when 1 or more). With `extra`
  // the value is folded into mean, minimum and maximum. Returns the number
  // of samples used, or -1 (nothing written) for an empty window. Every
  // out-pointer may be null.
  int AverageWindowStats(const double* extra, int skip, int limit, double* avgOut, double* jitterOut,
                         double* minOut, double* maxOut) const;
  int AverageWindowStatsGet(double* avgOut, double* jitterOut = nullptr, double* minOut = nullptr,
                            double* maxOut = nullptr) const {
    return AverageWindowStats(nullptr, 0, 0, avgOut, jitterOut, minOut, maxOut);
  }

  // The push under the names the counters use (the count of values in use).
  int AverageWindowAdd(double value) { return AverageWindowPush(value); }
  void AverageWindowReset() { AverageWindowClear(); }
  // The average of the values in use; 0 for an empty window.
  double AverageGet() const;
  // The oldest and the newest value in use (each optional); returns how
  // many there are (0 when empty).
  int AverageWindowEnds(double* first, double* last) const;
  // Values per second: with byAverage 1e7 / the average (0 without one),
  // else (count - 1) x 1e7 / (last - first) over the values in use, which
  // are then times in 100-ns units (0 for fewer than two or equal ends).
  double AverageRate(bool byAverage) const;

 private:
  double* samples_ = nullptr;
  int window_ = -1;
  int lastIndex_ = -1;
  mutable SRWLOCK lock_;
};

// Lap times on a clock, averaged over a window.
class KAverageTime : public KAverageCalc {
 public:
  explicit KAverageTime(int window) : KAverageCalc(window) {}

  // Time since the previous lap; the mark moves to now.
  LONGLONG Lap() { return clock_.Elapsed(true); }
  // Lap(), adding lap / divisor (0 counts as 1) as a sample; returns the
  // undivided lap.
  LONGLONG LapAdd(int divisor = 1);
  // "Avg:%.03f (%.3f fps) Min:%.03f Max:%.03f Jitter:%.03f (msec)" of lap
  // times in milliseconds, or without fps the plain figures
  // "Avg:%.03f Min:%.03f Max:%.03f Jitter:%.03f". Returns the buffer.
  OLECHAR* StatsText(OLECHAR* buffer, size_t capacity, bool withFps) const { return StatsTextOf(*this, buffer, capacity, withFps); }
  // The same text of any window (it reads only the window's statistics).
  static OLECHAR* StatsTextOf(const KAverageCalc& window, OLECHAR* buffer, size_t capacity, bool withFps);
  template <size_t N>
  static OLECHAR* StatsTextOf(const KAverageCalc& window, OLECHAR (&buffer)[N], bool withFps) {
    return StatsTextOf(window, buffer, N, withFps);
  }
  template <size_t N>
  OLECHAR* StatsText(OLECHAR (&buffer)[N], bool withFps) const {
    return StatsText(buffer, N, withFps);
  }
  // Laps per second from the average lap; 0 without samples.
  double RateGet() const;

  KClock& Clock() { return clock_; }

 private:
  KClock clock_;
};

// The time corrector: the offset added to input times (NONE until the
// first frame) and the output time at which the next frame starts.
struct KTimeCorrector {
  LONGLONG offset = kTimeNone;
  double next = 0.0;
};

void TimeCorrectorInit(KTimeCorrector& corrector);
// Unanchored, the next frame starting at `next`.
void TimeStampInit(KTimeCorrector& corrector, LONGLONG next);

// Why a frame was re-anchored.
enum TimeCorrectorReason {
  eTCR_None = 0,
  eTCR_First = 1,  // the corrector had no offset yet
  eTCR_Break = 2,  // the input carried the Break flag
  eTCR_Last = 3,   // the input carried the Last flag
  eTCR_Jump = 4,   // the input moved further than maxDrift from the line
};

// The output start of a frame (end through endOut). videoProps may be null
// (25 frames per second); timeIn null runs free.
LONGLONG TimeCorrectorCompute(KTimeCorrector& corrector, const K_VID_PROPS* videoProps, const K_TIME* timeIn,
                              LONGLONG* endOut, LONGLONG maxDrift, int* reasonOut);
// The corrected K_TIME of a frame: the first frame carries Break; a break or
// a jump continues the output line without a gap, marked SkippedFrame; a
// Last frame re-anchors without a mark. Returns timeOut.
K_TIME* TimeCorrectorApply(KTimeCorrector& corrector, K_TIME* timeOut, const K_VID_PROPS* videoProps,
                           const K_TIME& timeIn, LONGLONG maxDrift, int* reasonOut = nullptr);

// The rate of a counted stream (samples per second of an audio input): a
// window of `points` (time, count) points and its own window of rates.
// mode 1: Update is given absolute counts; otherwise increments.
class KRateCalculator : public KAverageCalc {
 public:
  KRateCalculator(int points, int mode, int ownWindow);
  ~KRateCalculator() override = default;

  // Counts `count` (absolute or as an increment) at time t (the
  // calculator's clock now for kTimeNone) and returns the average of the
  // rates measured so far (0 while there is none). An absolute count below
  // the last one starts the measurement over; the first increment only
  // starts the clock. totalOut and timeOut (optional) receive the count and
  // the time used.
  double Update(LONGLONG count, LONGLONG* totalOut = nullptr, LONGLONG* timeOut = nullptr, LONGLONG t = kTimeNone);
  // (last count - first count) x 1e7 / (last time - first time) over the
  // points; -1 for fewer than two points or equal times.
  double Rate() const;
  // Both point windows emptied, the count unset, the clock reads 0.
  void Reset();

  int ValueGet() const { return value_; }
  KAverageCalc& Inner(int i) { return i == 0 ? inner0_ : inner1_; }
  KClock& Clock() { return clock_; }

 private:
  double RateLocked() const;

  mutable SRWLOCK lock_;
  int value_;
  KClock clock_;
  KAverageCalc inner0_;  // times
  KAverageCalc inner1_;  // counts
  LONGLONG count_ = kTimeNone;
};

// The buffer level a frame's flags carry in their bits 0x7F000000 (-1.0
// for the lowest code, 0 for 0x40000000, about 1.016 for the highest);
// false when those bits are 0.
bool FrameFlagsBufferLevel(INT32 flags, double* level);

// The pacing timer of objects that pace their output: a wait for a frame's
// start on the timer's own (rate-scaled) clock, and a wait for the next
// slot of a fixed period.
class KRateTimer : public AutoObjBase<KRateTimer, IUnknown> {
 public:
  KRateTimer();
  ~KRateTimer() override;

  // Under the timer's lock: the clock reads `time` now, the corrector
  // starts over, the timer's event (when it has one) is pulsed, the start
  // time becomes "unset" (100 days before zero), the next index -1, the two
  // counters 0, the average empty, the slot period 0 and the last wait end
  // unset.
  void Reset(LONGLONG time);

  // Sleeps until the frame's corrected start on the timer's clock (see
  // WaitUntil). E_POINTER when `frame` is not a frame.
  HRESULT WaitFrame(IUnknown* frame, HANDLE abort, LONGLONG offset, LONGLONG maxWait);
  // The wait for a frame time: an audio-only time whose start equals its
  // end lasts as long as its audio; a buffer level in the flags sets the
  // clock's rate (1.2, 1 + (x - 0.1) / 2, 0.95 or 1.0); a start between 5 s
  // behind and 1 s ahead of the clock (and a clock that moved by at most
  // 1 s since the last wait) is waited for, otherwise the clock is set to
  // the start less `offset` and the wait is one frame duration (at most
  // maxWait when positive, else at most 1 s). A positive maxWait caps every
  // wait; a maxWait of 0 never waits (pass -1 to pace without a cap of your
  // own). A set `abort` ends the wait. E_INVALIDARG for a null time; S_OK.
  HRESULT WaitUntil(const K_AV_PROPS* format, const K_TIME* time, HANDLE abort, int audioBytes, LONGLONG offset,
                    LONGLONG maxWait);
  // The slot wait of a live stream of `period` (100 ns): mode 0 re-bases
  // now; mode -2 waits for the next slot when the frame comes before it and
  // re-bases (at the middle of due and now when less than a period late)
  // when it comes late; mode > 0 waits, skipping at most mode - 1 slots.
  // S_FALSE (1) when the time line was re-based (no wait), S_OK after a
  // wait; E_INVALIDARG for a period of 0 or less. skipped and slot
  // (optional) get the slots skipped (-1 on a re-base) and the slot taken.
  HRESULT WaitSlot(double period, int mode, HANDLE handle, LONGLONG* skipped = nullptr, LONGLONG* slot = nullptr);
  // WaitSlot with the frame's output period (ObjectFramePeriodGet).
  HRESULT WaitFrame(IUnknown* frame, int mode, HANDLE handle, LONGLONG* skipped = nullptr, LONGLONG* slot = nullptr);
  // The rate factor of the timer's clock (0 or less: real time).
  void SpeedSet(double factor) { clock_.RateSet(factor); }
  double SpeedGet() const { return clock_.RateGet(); }

  WaitClock& Waiter() { return waitClock_; }
  KTimeCorrector& Corrector() { return corrector_; }
  KClock& Clock() { return clock_; }
  CRITICAL_SECTION& Lock() { return lock_; }
  CHandleHolder& Event() { return event_; }
  KAverageCalc& Average() { return average_; }
  LONGLONG StartTimeGet() const { return startTime_; }

  static constexpr LONGLONG kStartUnset = -86'400'000'000'000LL;

 private:
  WaitClock waitClock_;
  KTimeCorrector corrector_;
  KClock clock_;
  CRITICAL_SECTION lock_;
  CHandleHolder event_;
  LONGLONG startTime_ = kStartUnset;
  LONGLONG nextIndex_ = -1;
  LONGLONG counter0_ = 0;
  LONGLONG counter1_ = 0;
  KAverageCalc average_;  // the slot deviations (ms)
  HANDLE WakeHandle(HANDLE given);  // the given handle, else the timer's own event

  LONGLONG lastWaitEnd_ = kTimeNone;
  double slotPeriod_ = 0.0;
  LONGLONG slotBase_ = 0;
};
