// The word lock of win32/futexlock.h as a lock object, for std::lock_guard
// and the like: one word, taken and given back inline. `spin`: tries before
// a waiter sleeps (0: it sleeps at once, as a std::mutex's waiter does). Not
// re-entrant.
#pragma once

#include <cstdint>

#include <win32/futexlock.h>

namespace caldre::win32 {

class WordLock {
 public:
  explicit WordLock(uint32_t spin) : spin_(spin) {}
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;
  void lock() { futexlock::Lock(&word_, spin_); }
  bool try_lock() { return futexlock::TryLock(&word_); }
  void unlock() { futexlock::Unlock(&word_); }

 private:
  uint32_t word_ = 0;
  uint32_t spin_;
};

}  // namespace caldre::win32
