// The watchdog thread: runs while streams are registered.
#include "watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace caldre::audio::detail {

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

constexpr int kSilentPeriods = 4;

struct Watchdog {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<WatchedStream*> streams;
  bool running = false;  // a thread serves the list
  bool poked = false;

  void Run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!streams.empty()) {
      int64_t now = MonotonicNs();
      int64_t next = now + 1000000000;
      for (WatchedStream* s : streams) {
        bool failed = s->failed.load(std::memory_order_acquire);
        int64_t silentSince = s->lastDataNs.load(std::memory_order_acquire);
        int64_t due = std::max(silentSince + kSilentPeriods * s->periodNs, s->nextFireNs);
        if (failed && s->nextFireNs <= now) due = now;
        if (due <= now) {
          SetEvent(s->event);
          s->nextFireNs = now + s->periodNs;
          due = s->nextFireNs;
        }
        next = std::min(next, due);
      }
      poked = false;
      wake.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::nanoseconds(next - now),
                      [&] { return poked || streams.empty(); });
    }
    running = false;
  }
};

Watchdog& Dog() {
  static Watchdog* dog = new Watchdog;  // lives as long as the process
  return *dog;
}

}  // namespace

void WatchdogAdd(WatchedStream* stream) {
  Watchdog& dog = Dog();
  std::lock_guard<std::mutex> guard(dog.lock);
  stream->nextFireNs = 0;
  dog.streams.push_back(stream);
  dog.poked = true;
  dog.wake.notify_all();
  if (!dog.running) {
    dog.running = true;
    // Ends by itself once the list is empty; a later stream starts another.
    std::thread([&dog] { dog.Run(); }).detach();
  }
}

void WatchdogRemove(WatchedStream* stream) {
  Watchdog& dog = Dog();
  std::lock_guard<std::mutex> guard(dog.lock);
  dog.streams.erase(std::remove(dog.streams.begin(), dog.streams.end(), stream), dog.streams.end());
  dog.poked = true;
  dog.wake.notify_all();
}

void WatchdogPoke() {
  Watchdog& dog = Dog();
  std::lock_guard<std::mutex> guard(dog.lock);
  dog.poked = true;
  dog.wake.notify_all();
}

}  // namespace caldre::audio::detail
