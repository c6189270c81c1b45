// Anchors and measuring helpers that several benchmark programs share: the
// monotonic clock, the lateness report, the clock_nanosleep pacing loop, the
// condition-variable round trip, a second thread kept alive, and a flag of
// our own beside the library's.
#pragma once

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace caldre::bench {

inline int64_t MonotonicNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// p50 and p99 of how late each period woke (sorts lateNs), and the count,
// as counters whose names start with `prefix`.
inline void ReportLateness(benchmark::State& state, std::vector<int64_t>& lateNs, const std::string& prefix = "") {
  if (lateNs.empty()) return;
  std::sort(lateNs.begin(), lateNs.end());
  auto at = [&](double q) {
    size_t i = std::min(lateNs.size() - 1, static_cast<size_t>(q * static_cast<double>(lateNs.size())));
    return static_cast<double>(lateNs[i]) / 1000.0;
  };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "periods"] = static_cast<double>(lateNs.size());
}

// The least a paced loop can do: clock_nanosleep to each absolute due time
// on the grid firstDueNs, firstDueNs + periodNs, ... Returns how late each
// period woke. The caller sets the timer slack it compares with.
inline std::vector<int64_t> ClockNanosleepGrid(int64_t firstDueNs, int64_t periodNs, int periods) {
  std::vector<int64_t> late;
  late.reserve(static_cast<size_t>(periods));
  int64_t due = firstDueNs;
  for (int i = 0; i < periods; ++i, due += periodNs) {
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    late.push_back(MonotonicNowNs() - due);
  }
  return late;
}

// The same grid from one period after now, once per benchmark iteration.
inline std::vector<int64_t> ClockNanosleepLateness(benchmark::State& state, int64_t periodNs, int periods) {
  std::vector<int64_t> late;
  for (auto _ : state) {
    std::vector<int64_t> run = ClockNanosleepGrid(MonotonicNowNs() + periodNs, periodNs, periods);
    late.insert(late.end(), run.begin(), run.end());
  }
  return late;
}

// One value handed to another thread and one handed back, each with a mutex
// and a condition variable.
inline void CondVarRoundTrip(benchmark::State& state) {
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

// A second thread, parked until the scope ends. glibc's locks skip their
// atomic instructions while a process has one thread only; the engine always
// runs many, so lock figures are taken with this one alive.
class SecondThreadAlive {
 public:
  SecondThreadAlive()
      : thread_([this] {
          std::unique_lock lock(m_);
          cv_.wait(lock, [this] { return stop_; });
        }) {}
  ~SecondThreadAlive() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  SecondThreadAlive(const SecondThreadAlive&) = delete;
  SecondThreadAlive& operator=(const SecondThreadAlive&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The anchor of frame-sized work: memcpy of `bytes` per iteration.
inline void MemcpyAnchor(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The same with fresh data: each iteration copies between other buffers of
// a pool of eight than the last, so that neither side works from the cache.
inline void MemcpyAnchorPooled(benchmark::State& state, size_t bytes) {
  constexpr int kPool = 8;
  std::vector<std::vector<uint8_t>> from(kPool, std::vector<uint8_t>(bytes, 1)), to(kPool, std::vector<uint8_t>(bytes, 2));
  int64_t n = 0;
  for (auto _ : state) {
    std::memcpy(to[n % kPool].data(), from[(n + 3) % kPool].data(), bytes);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Takes "<prefix><number>" out of the arguments before the library sees them
// (at least 1; the value stays as it was when the flag is absent).
inline void TakeCountFlag(int* argc, char** argv, const char* prefix, int* value) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      *value = std::max(1, std::atoi(argv[i] + std::strlen(prefix)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace caldre::bench
