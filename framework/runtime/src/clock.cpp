// The framework clock, the waitable clock and the shared time helpers.
#include "runtime/clock.h"

#include <atomic>

#include "runtime/synchro.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

using caldre::runtime::detail::PerfCounterFrequency;
using caldre::runtime::detail::PerfCounterNow;
using caldre::runtime::detail::RoundHalfAway;

namespace {

template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// The wait limit of a timed wait: twice the period plus one second.
DWORD SafetyMilliseconds(LONGLONG period) {
  const LONGLONG ms = period / 10000 * 2 + 1000;
  return ms >= static_cast<LONGLONG>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

bool TimerArm(HANDLE timer, LONGLONG period) {
  LARGE_INTEGER due;
  due.QuadPart = -period;
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// KClock
// ---------------------------------------------------------------------------

KClock::KClock() : frequency_(PerfCounterFrequency()), origin_(PerfCounterNow()) {}

KClock::~KClock() {
  if (CRITICAL_SECTION* lock = LockGet()) {
    DeleteCriticalSection(lock);
    delete lock;
  }
}

LONGLONG KClock::CounterGet() {
  const LONGLONG c = PerfCounterNow();
  LONGLONG last = Load(lastReading_);
  LONGLONG v;
  do {
    v = std::max(c, last + 1);
  } while (!__atomic_compare_exchange_n(&lastReading_, &last, v, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return v - Load(origin_);
}

LONGLONG KClock::TicksFromTime(LONGLONG time) const {
  if (frequency_ == 10000000) return time;  // one tick is one unit
  return RoundHalfAway(static_cast<double>(time) * static_cast<double>(frequency_) / 10000000.0);
}

LONGLONG KClock::TimeFromTicks(LONGLONG ticks) const {
  if (frequency_ == 10000000) return ticks;
  return RoundHalfAway(static_cast<double>(ticks) * 10000000.0 / static_cast<double>(frequency_));
}

LONGLONG KClock::TimeScale(LONGLONG ticks, double rate) const {
  CritSecGuard guard(LockGet());
  LONGLONG result = ticks;
  const LONGLONG anchor = Load(rateAnchor_);
  if (rate > 0 && anchor != 0) {
    result = RoundHalfAway(static_cast<double>(ticks - anchor) * rate) + Load(anchorValue_);
  }
  return result;
}

LONGLONG KClock::TimeGet(LONGLONG* unscaledOut) {
  const LONGLONG n = CounterGet();
  if (unscaledOut) *unscaledOut = TimeFromTicks(n);
  return TimeFromTicks(TimeScale(n, LoadRate()));
}

void KClock::Reset(LONGLONG time) {
  const LONGLONG ticks = TicksFromTime(time);
  {
    CritSecGuard guard(LockGet());
    Store(origin_, PerfCounterNow() - ticks);
    Store(rateAnchor_, ticks);
    Store(anchorValue_, ticks);
  }
  Store(lapMark_, time);
}

LONGLONG KClock::Elapsed(bool restart, LONGLONG* nowOut) {
  const LONGLONG now = TimeGet(nullptr);
  const LONGLONG lap = now - Load(lapMark_);
  if (restart) Store(lapMark_, now);
  if (nowOut) *nowOut = now;
  return lap;
}

void KClock::RateSet(double rate) {
  CRITICAL_SECTION* lock = LockGet();
  if (!lock) {
    auto* fresh = new CRITICAL_SECTION;
    InitializeCriticalSection(fresh);
    CRITICAL_SECTION* expected = nullptr;
    if (__atomic_compare_exchange_n(&lock_, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      lock = fresh;
    } else {
      DeleteCriticalSection(fresh);
      delete fresh;
      lock = expected;
    }
  }
  CritSecGuard guard(lock);
  const double old = LoadRate();
  if (rate != old || Load(rateAnchor_) == 0 || Load(anchorValue_) == 0) {
    const LONGLONG now = CounterGet();
    const LONGLONG value = TimeScale(now, old);  // the section is recursive
    Store(rateAnchor_, now);
    Store(anchorValue_, value);
  }
  __atomic_store(&rate_, &rate, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// WaitClock
// ---------------------------------------------------------------------------

WaitClock::WaitClock(bool noTimer) {
  if (!noTimer) TimerEnsure();
}

WaitClock::~WaitClock() {
  if (timer_) CloseHandle(timer_);
}

bool WaitClock::TimerEnsure() {
  if (!timer_) timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  return timer_ != nullptr;
}

HRESULT WaitClock::SleepUntil(LONGLONG period, LONGLONG* timeOut, bool raiseResolution) {
  if (period <= 0) {
    if (timeOut) *timeOut = -1;
    return S_FALSE;
  }
  TimerEnsure();
  Reset(0);
  if (raiseResolution) timeBeginPeriod(1);
  DWORD r = WAIT_FAILED;
  if (timer_ && TimerArm(timer_, period)) r = WaitForSingleObject(timer_, SafetyMilliseconds(period));
  if (raiseResolution) timeEndPeriod(1);
  if (timeOut) *timeOut = TimeGet(nullptr);
  return r == WAIT_OBJECT_0 ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

DWORD WaitClock::WaitMultiple(DWORD count, const HANDLE* handles, LONGLONG period, LONGLONG* timeOut,
                              DWORD milliseconds) {
  Reset(0);
  HANDLE list[MAXIMUM_WAIT_OBJECTS];
  const DWORD limit = period > 0 ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
  if (count > limit || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    if (timeOut) *timeOut = TimeGet(nullptr);
    return WAIT_FAILED;
  }
  std::copy(handles, handles + count, list);
  DWORD n = count;
  DWORD wait = 0;
  if (period > 0) {
    if (TimerEnsure() && TimerArm(timer_, period)) list[n++] = timer_;
    wait = SafetyMilliseconds(period);
  } else if (period < 0) {
    wait = milliseconds;
  }
  const DWORD r = WaitForMultipleObjects(n, list, FALSE, wait);
  if (timeOut) *timeOut = TimeGet(nullptr);
  if (period > 0 && n > count && r == WAIT_OBJECT_0 + count) return WAIT_TIMEOUT;
  return r;
}

DWORD WaitAllOrAny(DWORD count, const HANDLE* handles, DWORD extraCount, const HANDLE* extra, DWORD milliseconds) {
  if (count == 0 && extraCount == 0) return static_cast<DWORD>(-1);
  if (uint64_t{count} + extraCount > MAXIMUM_WAIT_OBJECTS || (count && !handles) || (extraCount && !extra)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (extraCount == 0) return WaitForMultipleObjects(count, handles, TRUE, milliseconds);
  HANDLE list[MAXIMUM_WAIT_OBJECTS];
  DWORD position[MAXIMUM_WAIT_OBJECTS];  // each entry's place in the combined list
  std::copy(extra, extra + extraCount, list);
  std::copy(handles, handles + count, list + extraCount);
  DWORD n = extraCount + count;
  for (DWORD i = 0; i < n; ++i) position[i] = i;
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD wait = milliseconds;
    if (milliseconds != INFINITE) {
      const DWORD spent = GetTickCount() - start;
      wait = spent >= milliseconds ? 0 : milliseconds - spent;
    }
    const DWORD r = WaitForMultipleObjects(n, list, FALSE, wait);
    if (r == WAIT_TIMEOUT || r >= WAIT_OBJECT_0 + n) return r;
    const DWORD i = r - WAIT_OBJECT_0;
    if (i < extraCount || n - extraCount == 1) return WAIT_OBJECT_0 + position[i];
    list[i] = list[n - 1];  // take the fired handle out and wait for the rest
    position[i] = position[n - 1];
    --n;
  }
}

DWORD WaitClock::WaitAll(DWORD count, const HANDLE* handles, DWORD extraCount, const HANDLE* extra, LONGLONG period,
                         LONGLONG* timeOut) {
  Reset(0);
  auto done = [&](DWORD r) {
    if (timeOut) *timeOut = TimeGet(nullptr);
    return r;
  };
  const DWORD timerSlot = period > 0 ? 1 : 0;
  if (uint64_t{count} + extraCount + timerSlot > MAXIMUM_WAIT_OBJECTS || (count && !handles) ||
      (extraCount && !extra)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return done(WAIT_FAILED);
  }
  if (count == 0) return done(WAIT_OBJECT_0 + extraCount);  // nothing to wait for
  HANDLE list[MAXIMUM_WAIT_OBJECTS];
  std::copy(extra, extra + extraCount, list);
  DWORD extras = extraCount;
  bool timerIn = false;
  if (period > 0 && TimerEnsure() && TimerArm(timer_, period)) {
    list[extras++] = timer_;
    timerIn = true;
  }
  const DWORD bound = period > 0 ? SafetyMilliseconds(period) : (period == 0 ? 0 : INFINITE);
  const DWORD r = WaitAllOrAny(count, handles, extras, list, bound);
  if (extras == 0) return done(r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count ? WAIT_OBJECT_0 : r);
  if (r == WAIT_TIMEOUT || r == WAIT_FAILED || r >= WAIT_OBJECT_0 + extras + count) return done(r);
  const DWORD i = r - WAIT_OBJECT_0;
  if (timerIn && i == extras - 1) return done(WAIT_TIMEOUT);
  if (i < extraCount) return done(WAIT_OBJECT_0 + i);
  return done(WAIT_OBJECT_0 + extraCount);  // every handle was signalled
}

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

LONGLONG SystemTimeGet() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

LONGLONG LocalTimeGet() {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(&ft);
  if (!FileTimeToLocalFileTime(&ft, &local)) return 0;
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime);
}

DWORD TickWaitRemaining(DWORD startTick, DWORD period) {
  if (period == 0) return 0;
  const DWORD elapsed = GetTickCount() - startTick;
  if (elapsed < period) return period - elapsed;
  return period <= 10 ? period : 10;
}

LONGLONG TimeSpanMid(const K_TIME& span) { return span.rtStartTime + (span.rtEndTime - span.rtStartTime) / 2; }

LONGLONG TimeSpanOverlap(const K_TIME& a, int partA, const K_TIME& b, int partB) {
  auto cut = [](const K_TIME& span, int part, LONGLONG& start, LONGLONG& end) {
    start = span.rtStartTime;
    end = span.rtEndTime;
    if (part == 0) end = TimeSpanMid(span);
    else if (part == 1) start = TimeSpanMid(span);
  };
  LONGLONG sa, ea, sb, eb;
  cut(a, partA, sa, ea);
  cut(b, partB, sb, eb);
  return std::min(ea, eb) - std::max(sa, sb);
}

LONGLONG TimeSpanLength(const K_TIME& span, int mode) {
  const LONGLONG d = span.rtEndTime - span.rtStartTime;
  return mode < 0 ? d : d / 2;
}

// ---------------------------------------------------------------------------
// Time-stamp counters
// ---------------------------------------------------------------------------

uint64_t TscNow() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(PerfCounterNow());
#endif
}

void RenderTimeHistory::Append(LONGLONG time) {
  CritSecGuard g(lock_.Section());
  times_.push_back(time);
  while (times_.size() > kLimit) times_.pop_front();
}

std::vector<LONGLONG> RenderTimeHistory::Snapshot() {
  CritSecGuard g(lock_.Section());
  return std::vector<LONGLONG>(times_.begin(), times_.end());
}

void RenderTimeSeed(RenderTimeHistory& history) { history.Append(SystemTimeGet()); }

void TscCounterStart(TscCounter& counter, const char* name) {
  if (name) counter.name = name;
  counter.startStamp = TscNow();
  if (counter.calls == 0) counter.firstStamp = counter.startStamp;
}

void TscCounterUpdate(TscCounter& counter) {
  counter.lastStamp = TscNow();
  counter.totalTicks += static_cast<LONGLONG>(counter.lastStamp - counter.startStamp);
  ++counter.calls;
}

void TscCounterReport(const TscCounter& counter, const char* name) {
  if (counter.calls == 0) return;
  (void)name;
  // Average ticks per call and the load in thousandths of a per cent; the
  // figures are not written anywhere.
  const LONGLONG average = counter.totalTicks / counter.calls;
  const uint64_t span = counter.lastStamp - counter.firstStamp;
  const LONGLONG load = span ? static_cast<LONGLONG>(counter.totalTicks * 100000 / static_cast<LONGLONG>(span)) : 0;
  (void)average;
  (void)load;
}

void TscCounterStop(TscCounter& counter) {
  TscCounterUpdate(counter);
  TscCounterReport(counter, nullptr);
}

void TscCounterReset(TscCounter& counter) {
  const char* name = counter.name;
  counter = TscCounter{};
  counter.name = name;
}

void TscScopeStop(TscScope& scope) {
  if (!scope.counter) return;
  TscCounterUpdate(*scope.counter);
  TscCounterReport(*scope.counter, scope.name);
  scope.counter = nullptr;
}

TscScope::~TscScope() { TscScopeStop(*this); }

// ---------------------------------------------------------------------------
// The processor's rate
// ---------------------------------------------------------------------------

namespace {
std::atomic<UINT32> g_cpuMHz{0};
}  // namespace

bool CpuMHzGet(UINT32* rate, bool) {
  if (!rate) return false;
  *rate = 0;
  LARGE_INTEGER frequency{}, c0{}, c1{};
  double ticksPerSecond = 0;
  uint64_t t0 = 0, t1 = 0;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 && QueryPerformanceCounter(&c0)) {
    t0 = TscNow();
    Sleep(10);
    QueryPerformanceCounter(&c1);
    t1 = TscNow();
    if (c1.QuadPart > c0.QuadPart)
      ticksPerSecond = static_cast<double>(t1 - t0) * frequency.QuadPart / static_cast<double>(c1.QuadPart - c0.QuadPart);
  }
  if (ticksPerSecond <= 0) {
    const DWORD m0 = timeGetTime();
    t0 = TscNow();
    Sleep(40);
    const DWORD m1 = timeGetTime();
    t1 = TscNow();
    if (m1 != m0) ticksPerSecond = static_cast<double>(t1 - t0) * 1000.0 / static_cast<double>(m1 - m0);
  }
  if (t1 <= t0 || ticksPerSecond <= 0) return false;
  *rate = static_cast<UINT32>(ticksPerSecond / 1000000.0);
  return true;
}

UINT32 CpuMHzProcessGet() { return g_cpuMHz.load(std::memory_order_acquire); }

TscCounter& PerfTimerInit(TscCounter& record, const char* name) {
  record = TscCounter{};
  record.name = name ? name : "";
  if (g_cpuMHz.load(std::memory_order_acquire) == 0) {
    UINT32 rate = 0;
    if (CpuMHzGet(&rate, false)) g_cpuMHz.store(rate, std::memory_order_release);
  }
  return record;
}
