// Signals between a test and the threads it drives: a count that a test
// waits for (by condition, with a generous limit that only a broken build
// reaches) and a gate a fake blocks on until the test opens it. Tests wait
// for these, never for time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace caldre::test {

// The limit of a wait for frames of a real-time capture: one only a broken
// build reaches. The thread sanitizer's slowdown on a loaded machine takes a
// capture through another vendor's card several times its normal time (a
// minute's limit was reached there by a capture that took 30 s alone).
#if defined(__SANITIZE_THREAD__)
constexpr int kFrameWaitSeconds = 240;
#else
constexpr int kFrameWaitSeconds = 60;
#endif

class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(m_);
    value_ += n;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> g(m_);
    return value_;
  }
  // Starts again from 0 (a count of the frames since the last break).
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    value_ = 0;
  }
  bool WaitFor(int atLeast, int seconds = 20) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return value_ >= atLeast; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace caldre::test
