// The threading core beside its anchors, measured in the same run:
//
//   CriticalSection_EnterLeave        vs  Anchor_StdMutex_LockUnlock
//   Event_SetWait_Uncontended         vs  Anchor_StdMutex_LockUnlock
//   Event_RoundTrip (two threads)     vs  Anchor_CondVar_RoundTrip
//   QueryPerformanceCounter           vs  Anchor_ClockGettime
//   WaitableTimer_Lateness/<rate>     vs  Anchor_ClockNanosleep_Lateness/<rate>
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

namespace {

int g_latenessPeriods = 600;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- locks ----

void CriticalSection_EnterLeave(benchmark::State& state) {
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
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(Anchor_StdMutex_LockUnlock);

void Event_SetWait_Uncontended(benchmark::State& state) {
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

void Anchor_CondVar_RoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable toPartner, toMain;
  bool pinged = false, ponged = false, stop = false;
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      toPartner.wait(lock, [&] { return pinged || stop; });
      if (stop) return;
      pinged = false;
      ponged = true;
      toMain.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    pinged = true;
    toPartner.notify_one();
    toMain.wait(lock, [&] { return ponged; });
    ponged = false;
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  toPartner.notify_one();
  partner.join();
}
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

void ReportLateness(benchmark::State& state, std::vector<int64_t>& lateNs) {
  std::sort(lateNs.begin(), lateNs.end());
  auto at = [&](double q) {
    size_t i = std::min(lateNs.size() - 1, static_cast<size_t>(q * static_cast<double>(lateNs.size())));
    return static_cast<double>(lateNs[i]) / 1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["periods"] = static_cast<double>(lateNs.size());
}

void WaitableTimer_Lateness(benchmark::State& state) {
  const int64_t period = PeriodFor(state.range(0));
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  timeBeginPeriod(1);
  std::vector<int64_t> late;
  late.reserve(g_latenessPeriods);
  for (auto _ : state) {
    int64_t due = NowNs() + period;
    for (int i = 0; i < g_latenessPeriods; ++i, due += period) {
      LARGE_INTEGER rel;
      rel.QuadPart = -std::max<int64_t>(1, (due - NowNs()) / 100);
      SetWaitableTimer(timer, &rel, 0, nullptr, nullptr, FALSE);
      WaitForSingleObject(timer, INFINITE);
      late.push_back(NowNs() - due);
    }
  }
  timeEndPeriod(1);
  CloseHandle(timer);
  ReportLateness(state, late);
}
BENCHMARK(WaitableTimer_Lateness)->Arg(59940)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

void Anchor_ClockNanosleep_Lateness(benchmark::State& state) {
  const int64_t period = PeriodFor(state.range(0));
  timeBeginPeriod(1);  // the same timer slack as the waitable-timer run
  std::vector<int64_t> late;
  late.reserve(g_latenessPeriods);
  for (auto _ : state) {
    int64_t due = NowNs() + period;
    for (int i = 0; i < g_latenessPeriods; ++i, due += period) {
      timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      late.push_back(NowNs() - due);
    }
  }
  timeEndPeriod(1);
  ReportLateness(state, late);
}
BENCHMARK(Anchor_ClockNanosleep_Lateness)->Arg(59940)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flag, taken out before the library sees the arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* prefix = "--lateness_periods=";
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      g_latenessPeriods = std::max(1, std::atoi(argv[i] + std::strlen(prefix)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
