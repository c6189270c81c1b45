// A lock in one 32-bit word: 0 free, 1 held, 2 held with sleepers. Taking a
// free word is one compare-exchange and giving it back one exchange, both
// inline; a thread that finds it held spins a bounded while, then sleeps on
// the word (futex) until the holder wakes one sleeper. Works on any suitably
// aligned word, so critical sections and the property tree's node lock keep
// it in their own structures.
#pragma once

#include <cstdint>

namespace caldre::win32::futexlock {

// The contended path: `spin` tries, then sleeps.
void LockSlow(uint32_t* word, uint32_t spin);
// Wakes one sleeper of the word.
void WakeOne(uint32_t* word);

inline bool TryLock(uint32_t* word) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

inline void Lock(uint32_t* word, uint32_t spin) {
  if (!TryLock(word)) LockSlow(word, spin);
}

inline void Unlock(uint32_t* word) {
  if (__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) == 2) WakeOne(word);
}

}  // namespace caldre::win32::futexlock
