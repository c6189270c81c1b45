// The runtime's locks, clock, copy and pacing beside their anchors, measured
// in the same run:
//
//   MemCopyAligned/<bytes>            vs  Anchor_Memcpy/<bytes>  (4, 8, 16, 33 MiB: below and above
//                                         the streaming threshold, shown in the label)
//   RWLite_SharedLockUnlock (threads) vs  Anchor_SharedMutex_LockUnlock (1, 4, 16 threads)
//   KClock_TimeGet                    vs  Anchor_ClockGettime
//   WaitClock_Pacing/<period>         vs  the clock_nanosleep loop of the same entry (333,667 and
//                                         400,000 units: anchor_p50_us, anchor_p99_us, anchor_drift_us)
//
// The pacing entries wake on a grid of due times (one frame period apart)
// and report the p50 and p99 lateness and the drift (how far behind the grid
// the last wake lies) in microseconds. Ours and the anchor run at the same
// time on two threads, the anchor's grid half a period after ours, so both
// see the same load. They run --pacing_periods periods (default 10,000, so
// that the p99 is a percentile and not the worst wake: about 5.6 and 6.7
// minutes); --pacing_periods=600 gives a quick look.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "anchors.h"

#include "runtime/blob.h"
#include "runtime/clock.h"
#include "runtime/synchro.h"

namespace {

int g_pacingPeriods = 10000;

// ---- bulk copy ----

struct Buffers {
  std::vector<BYTE> source, target;
  explicit Buffers(size_t bytes) : source(bytes + 64), target(bytes + 64) {
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i * 7);
  }
};

void MemCopyAligned(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Buffers b(bytes);
  for (auto _ : state) {
    ::MemCopyAligned(b.target.data(), b.source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(bytes < MemCopyStreamThreshold() ? "cached (below the streaming threshold)" : "streaming");
}
BENCHMARK(MemCopyAligned)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Arg(33 << 20);

void Anchor_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  Buffers b(bytes);
  for (auto _ : state) {
    std::memcpy(b.target.data(), b.source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(Anchor_Memcpy)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Arg(33 << 20);

// ---- shared lock acquisition ----

CRWSynchroLiteRW g_rw;
std::shared_mutex g_sm;

void RWLite_SharedLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_rw.LockRead(true);
    g_rw.UnlockRead();
  }
}
BENCHMARK(RWLite_SharedLockUnlock)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Anchor_SharedMutex_LockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_sm.lock_shared();
    g_sm.unlock_shared();
  }
}
BENCHMARK(Anchor_SharedMutex_LockUnlock)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// ---- clock reads ----

void KClock_TimeGet(benchmark::State& state) {
  KClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.TimeGet());
}
BENCHMARK(KClock_TimeGet);

void Anchor_ClockGettime(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(Anchor_ClockGettime);

// ---- pacing on a grid of frame periods ----

using caldre::bench::MonotonicNowNs;

// Lateness with the drift: how late the last period woke.
void ReportPacing(benchmark::State& state, std::vector<int64_t>& lateNs, const std::string& prefix) {
  if (lateNs.empty()) return;
  state.counters[prefix + "drift_us"] = static_cast<double>(lateNs.back()) / 1000.0;
  caldre::bench::ReportLateness(state, lateNs, prefix);
}

// The framework's pacing: each period sleeps on the clock's waitable timer
// for what is left until the frame is due. Beside it, on a second thread,
// the anchor: clock_nanosleep to each due time of a grid half a period later.
void WaitClock_Pacing(benchmark::State& state) {
  const int64_t periodNs = state.range(0) * 100;
  WaitClock clock;
  std::vector<int64_t> late, anchorLate;
  late.reserve(static_cast<size_t>(g_pacingPeriods));
  for (auto _ : state) {
    const int64_t first = MonotonicNowNs() + periodNs;
    std::thread anchor([&] {
      timeBeginPeriod(1);  // the same timer slack as the framework's run
      anchorLate = caldre::bench::ClockNanosleepGrid(first + periodNs / 2, periodNs, g_pacingPeriods);
      timeEndPeriod(1);
    });
    int64_t due = first;
    for (int i = 0; i < g_pacingPeriods; ++i, due += periodNs) {
      clock.SleepUntil((due - MonotonicNowNs()) / 100, nullptr, true);
      late.push_back(MonotonicNowNs() - due);
    }
    anchor.join();
  }
  ReportPacing(state, late, "");
  ReportPacing(state, anchorLate, "anchor_");
}
BENCHMARK(WaitClock_Pacing)->Arg(333667)->Arg(400000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::TakeCountFlag(&argc, argv, "--pacing_periods=", &g_pacingPeriods);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
