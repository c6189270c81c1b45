// What the card plug-in benchmarks share: the multithreaded apartment
// entered once, the process's CPU seconds so far (user and system) and over
// a span of wall time (and as a benchmark's counter), a frame copy at a
// card's pace, and the frame count of a capture line's callback that a
// benchmark waits on.
#pragma once

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <objbase.h>

#include <devices/contract.h>

namespace caldre::bench {

inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's CPU seconds over `ms` of wall time, and that wall time.
struct CpuSpan {
  double cpu;
  double wall;
};
inline CpuSpan CpuOver(int ms) {
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  usleep(static_cast<useconds_t>(ms) * 1000);
  return CpuSpan{CpuSeconds() - cpu0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// The counter "cpu_percent_of_a_core": the process's CPU over two seconds
// of what runs now, after `settleMs` for it to settle.
inline void CpuPercentCounter(benchmark::State& state, int settleMs) {
  usleep(static_cast<useconds_t>(settleMs) * 1000);
  const CpuSpan span = CpuOver(2000);
  state.counters["cpu_percent_of_a_core"] = 100.0 * span.cpu / span.wall;
}

// The anchor of a frame copy at a card's pace: `copies` memcpys of `bytes`,
// one every `periodMs`, each from and to other buffers than the last and of
// fresh data (a frame's and a card's buffers are not in the cache when a
// frame comes either); the CPU microseconds a copy took.
inline double PacedMemcpyCpuUs(size_t bytes, int copies, int periodMs) {
  constexpr int kBuffers = 4;
  std::vector<std::vector<uint8_t>> from(kBuffers, std::vector<uint8_t>(bytes, 1)),
      to(kBuffers, std::vector<uint8_t>(bytes, 2));
  double cpu = 0;
  for (int n = 0; n < copies; ++n) {
    std::vector<uint8_t>& src = from[static_cast<size_t>(n % kBuffers)];
    src[static_cast<size_t>(n) % bytes] = static_cast<uint8_t>(n);
    const double before = CpuSeconds();
    std::memcpy(to[static_cast<size_t>((n + 1) % kBuffers)].data(), src.data(), bytes);
    cpu += CpuSeconds() - before;
    usleep(static_cast<useconds_t>(periodMs) * 1000);
  }
  return copies > 0 ? cpu * 1e6 / copies : 0;
}

// Counts the frames a capture line delivers (its callback's owner).
struct Delivered {
  std::mutex lock;
  std::condition_variable cv;
  int64_t frames = 0;
  static HRESULT Callback(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
    auto* d = static_cast<Delivered*>(owner);
    if (frame) {
      std::lock_guard<std::mutex> g(d->lock);
      ++d->frames;
      d->cv.notify_all();
    }
    return S_OK;
  }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return frames >= n; });
  }
};

}  // namespace caldre::bench
