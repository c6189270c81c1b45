// The process thread pool beside dedicated threads, measured in the same
// run. Each entry hands work to other threads and waits until it has run:
//
//   ThreadPool_HandOff          vs  Anchor_CondVarThread_HandOff
//     one item, back to back (the pool's worker is still awake);
//   ThreadPool_HandOffAfterIdle vs  Anchor_CondVarThread_HandOffAfterIdle
//     one item after a pause of 2 ms (every worker asleep): the wake-up;
//   ThreadPool_FiveItems        vs  Anchor_CondVarThreads_FiveItems
//     five items at once and a wait for all of them, the pattern of a
//     picture conversion split into six jobs (the caller does one).
//
// The anchors are what a program would write without a pool: threads of its
// own, each parked on a std::condition_variable, woken by notify_one. Times
// are wall-clock times from handing over to seeing the work done: the mean
// (the time column) and the counters p50_us and p99_us, which a loaded
// machine's preemptions move less than the mean.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "anchors.h"

namespace {

using caldre::bench::MonotonicNowNs;

constexpr auto kIdle = std::chrono::milliseconds(2);

// The work of every item: tell the waiting caller. The caller watches for
// 200 us before it sleeps, so that the figures show when the work ran, not
// how long the caller's own wake-up took.
struct Done {
  std::atomic<uint32_t> count{0};
  void Add() {
    count.fetch_add(1, std::memory_order_release);
    count.notify_one();
  }
  void WaitFor(uint32_t n) {
    const int64_t until = MonotonicNowNs() + 200000;
    while (count.load(std::memory_order_acquire) < n && MonotonicNowNs() < until) {
    }
    for (uint32_t c = count.load(std::memory_order_acquire); c < n; c = count.load(std::memory_order_acquire)) {
      count.wait(c, std::memory_order_acquire);
    }
  }
};

DWORD WINAPI PoolItem(LPVOID context) {
  static_cast<Done*>(context)->Add();
  return 0;
}

// Dedicated threads, each parked on its own condition variable.
class CondVarThreads {
 public:
  explicit CondVarThreads(int n) : slots_(static_cast<size_t>(n)) {
    for (auto& s : slots_) {
      s.thread = std::thread([&s] {
        std::unique_lock lock(s.m);
        for (;;) {
          s.cv.wait(lock, [&] { return s.posted != nullptr || s.stop; });
          if (s.stop) return;
          Done* d = s.posted;
          s.posted = nullptr;
          lock.unlock();
          d->Add();
          lock.lock();
        }
      });
    }
  }
  ~CondVarThreads() {
    for (auto& s : slots_) {
      {
        std::lock_guard lock(s.m);
        s.stop = true;
      }
      s.cv.notify_one();
      s.thread.join();
    }
  }
  void Post(int i, Done* d) {
    Slot& s = slots_[static_cast<size_t>(i)];
    {
      std::lock_guard lock(s.m);
      s.posted = d;
    }
    s.cv.notify_one();
  }

 private:
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    Done* posted = nullptr;
    bool stop = false;
    std::thread thread;
  };
  std::vector<Slot> slots_;
};

void HandOffs(benchmark::State& state, int items, bool afterIdle, const std::function<void(int, Done*)>& post) {
  // Warm up: the pool starts its workers on first use.
  for (int i = 0; i < 3; ++i) {
    Done d;
    for (int k = 0; k < items; ++k) post(k, &d);
    d.WaitFor(static_cast<uint32_t>(items));
  }
  std::vector<int64_t> times;
  times.reserve(1 << 16);
  for (auto _ : state) {
    if (afterIdle) std::this_thread::sleep_for(kIdle);
    Done d;
    const int64_t start = MonotonicNowNs();
    for (int k = 0; k < items; ++k) post(k, &d);
    d.WaitFor(static_cast<uint32_t>(items));
    const int64_t took = MonotonicNowNs() - start;
    state.SetIterationTime(static_cast<double>(took) * 1e-9);
    if (times.size() < times.capacity()) times.push_back(took);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters["p50_us"] = static_cast<double>(times[times.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(times[times.size() * 99 / 100]) / 1000.0;
}

void PoolPost(int, Done* d) { QueueUserWorkItem(PoolItem, d, 0); }

void ThreadPool_HandOff(benchmark::State& state) { HandOffs(state, 1, false, PoolPost); }
BENCHMARK(ThreadPool_HandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);
void Anchor_CondVarThread_HandOff(benchmark::State& state) {
  CondVarThreads threads(1);
  HandOffs(state, 1, false, [&](int i, Done* d) { threads.Post(i, d); });
}
BENCHMARK(Anchor_CondVarThread_HandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

void ThreadPool_HandOffAfterIdle(benchmark::State& state) { HandOffs(state, 1, true, PoolPost); }
BENCHMARK(ThreadPool_HandOffAfterIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
void Anchor_CondVarThread_HandOffAfterIdle(benchmark::State& state) {
  CondVarThreads threads(1);
  HandOffs(state, 1, true, [&](int i, Done* d) { threads.Post(i, d); });
}
BENCHMARK(Anchor_CondVarThread_HandOffAfterIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void ThreadPool_FiveItems(benchmark::State& state) { HandOffs(state, 5, false, PoolPost); }
BENCHMARK(ThreadPool_FiveItems)->UseManualTime()->Unit(benchmark::kMicrosecond);
void Anchor_CondVarThreads_FiveItems(benchmark::State& state) {
  CondVarThreads threads(5);
  HandOffs(state, 5, false, [&](int i, Done* d) { threads.Post(i, d); });
}
BENCHMARK(Anchor_CondVarThreads_FiveItems)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
