// The threading core beside its anchors, measured in the same run:
//
//   CriticalSection_EnterLeave        vs  Anchor_StdMutex_LockUnlock
//   Event_SetWait_Uncontended         vs  Anchor_StdMutex_LockUnlock
//   Event_RoundTrip (two threads)     vs  Anchor_CondVar_RoundTrip
//   QueryPerformanceCounter           vs  Anchor_ClockGettime
//   WaitableTimer_Lateness/<rate>     vs  Anchor_ClockNanosleep_Lateness/<rate>
//
// The lock entries run with a second thread alive, as every engine process
// has: in a single-threaded program glibc's mutex skips its atomic
// instructions and would measure less than the same work.
//
// The lateness benchmarks wake on a grid of due times at 59.94 Hz and 50 Hz
// and report the p50 and p99 lateness in microseconds. They run
// --lateness_periods periods (default 600, about ten seconds per entry);
// the full figure is --lateness_periods=10000. Run only some entries with
// --benchmark_filter, e.g. --benchmark_filter='RoundTrip|EnterLeave'.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "anchors.h"

namespace {

int g_latenessPeriods = 600;

using caldre::bench::MonotonicNowNs;
using caldre::bench::ReportLateness;

// ---- locks ----

void CriticalSection_EnterLeave(benchmark::State& state) {
  caldre::bench::SecondThreadAlive other;
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 1024);
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    benchmark::ClobberMemory();
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);
}
BENCHMARK(CriticalSection_EnterLeave);

void Anchor_StdMutex_LockUnlock(benchmark::State& state) {
  caldre::bench::SecondThreadAlive other;
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(Anchor_StdMutex_LockUnlock);

void Event_SetWait_Uncontended(benchmark::State& state) {
  caldre::bench::SecondThreadAlive other;
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(e);
    benchmark::DoNotOptimize(WaitForSingleObject(e, INFINITE));
  }
  CloseHandle(e);
}
BENCHMARK(Event_SetWait_Uncontended);

// ---- wait-and-signal round trips between two threads ----

void Event_RoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load(std::memory_order_acquire)) return;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop.store(true, std::memory_order_release);
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(Event_RoundTrip)->UseRealTime();

void Anchor_CondVar_RoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(Anchor_CondVar_RoundTrip)->UseRealTime();

// ---- clocks ----

void QueryPerformanceCounter(benchmark::State& state) {
  LARGE_INTEGER li;
  for (auto _ : state) {
    ::QueryPerformanceCounter(&li);
    benchmark::DoNotOptimize(li);
  }
}
BENCHMARK(QueryPerformanceCounter);

void Anchor_ClockGettime(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(Anchor_ClockGettime);

// ---- timer wake-up lateness on a grid of due times ----

struct Rate {
  int64_t periodNs;
};

int64_t PeriodFor(int64_t millihertz) {
  // 59940 mHz is 60000/1001 Hz: the period is 1001/60 ms.
  if (millihertz == 59940) return 1001000000LL / 60;
  return 1000000000000LL / millihertz;
}

void WaitableTimer_Lateness(benchmark::State& state) {
  const int64_t period = PeriodFor(state.range(0));
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  timeBeginPeriod(1);
  std::vector<int64_t> late;
  late.reserve(g_latenessPeriods);
  for (auto _ : state) {
    int64_t due = MonotonicNowNs() + period;
    for (int i = 0; i < g_latenessPeriods; ++i, due += period) {
      LARGE_INTEGER rel;
      rel.QuadPart = -std::max<int64_t>(1, (due - MonotonicNowNs()) / 100);
      SetWaitableTimer(timer, &rel, 0, nullptr, nullptr, FALSE);
      WaitForSingleObject(timer, INFINITE);
      late.push_back(MonotonicNowNs() - due);
    }
  }
  timeEndPeriod(1);
  CloseHandle(timer);
  ReportLateness(state, late);
}
BENCHMARK(WaitableTimer_Lateness)->Arg(59940)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

void Anchor_ClockNanosleep_Lateness(benchmark::State& state) {
  timeBeginPeriod(1);  // the same timer slack as the waitable-timer run
  std::vector<int64_t> late = caldre::bench::ClockNanosleepLateness(state, PeriodFor(state.range(0)), g_latenessPeriods);
  timeEndPeriod(1);
  ReportLateness(state, late);
}
BENCHMARK(Anchor_ClockNanosleep_Lateness)->Arg(59940)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::TakeCountFlag(&argc, argv, "--lateness_periods=", &g_latenessPeriods);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
