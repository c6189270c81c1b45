// Internal: futex calls, the monotonic clock in nanoseconds, and the small
// futex lock the kernel objects and the timer service use.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <win32/futexlock.h>

namespace caldre::win32 {

// No deadline: wait without a time limit.
constexpr int64_t kNoDeadline = INT64_MAX;

inline int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t RealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline timespec TimespecFromNs(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Deadline `ms` milliseconds from now (INFINITE gives kNoDeadline).
inline int64_t DeadlineAfterMs(uint32_t ms) {
  if (ms == 0xFFFFFFFFu) return kNoDeadline;
  return MonotonicNs() + static_cast<int64_t>(ms) * 1000000;
}

inline uint32_t* FutexAddress(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while *word == expected, until woken or until the absolute
// CLOCK_MONOTONIC deadline. Returns 0, ETIMEDOUT, EAGAIN or EINTR.
inline int FutexWaitUntil(uint32_t* word, uint32_t expected, int64_t deadlineNs, bool shared = false) {
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  timespec ts;
  timespec* tp = nullptr;
  if (deadlineNs != kNoDeadline) {
    ts = TimespecFromNs(deadlineNs < 0 ? 0 : deadlineNs);
    tp = &ts;
  }
  long r = syscall(SYS_futex, word, op, expected, tp, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 ? 0 : errno;
}

inline int FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadlineNs) {
  return FutexWaitUntil(FutexAddress(word), expected, deadlineNs);
}

inline void FutexWake(uint32_t* word, int count, bool shared = false) {
  syscall(SYS_futex, word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), count, nullptr, nullptr, 0);
}

inline void FutexWake(std::atomic<uint32_t>* word, int count) { FutexWake(FutexAddress(word), count); }

inline void CpuRelax() { __builtin_ia32_pause(); }

// The word lock of win32/futexlock.h as a lock object.
class FutexLock {
 public:
  void lock() { futexlock::Lock(&word_, 100); }
  bool try_lock() { return futexlock::TryLock(&word_); }
  void unlock() { futexlock::Unlock(&word_); }

 private:
  uint32_t word_ = 0;
};

}  // namespace caldre::win32
