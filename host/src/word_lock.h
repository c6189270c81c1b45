// A lock in one word, taken and given back inline: the platform's word lock
// (win32/futexlock.h) for the locks every request takes, where a call into a
// library and back (and its data: an owner's thread id, a kind, counts) cost
// more than taking a free lock does. Not re-entrant.
#pragma once

#include <cstdint>

#include <win32/futexlock.h>

namespace caldre::host {

class WordLock {
 public:
  // `spin`: tries before a waiter sleeps (0: it sleeps at once, as a
  // std::mutex's waiter does).
  explicit WordLock(uint32_t spin = 0) : spin_(spin) {}
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;
  void lock() { caldre::win32::futexlock::Lock(&word_, spin_); }
  bool try_lock() { return caldre::win32::futexlock::TryLock(&word_); }
  void unlock() { caldre::win32::futexlock::Unlock(&word_); }

 private:
  uint32_t word_ = 0;
  uint32_t spin_;
};

}  // namespace caldre::host
