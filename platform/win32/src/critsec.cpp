// Critical sections, slim reader/writer locks and condition variables, all
// on futexes in the caller's own structures (nothing to allocate, so a
// zero-filled structure is a valid unlocked one).
#include <unistd.h>

#include <windows.h>

#include "futex.h"
#include "threadobj.h"
#include "timeslack.h"

namespace caldre::win32 {
namespace {

const bool g_multiCpu = sysconf(_SC_NPROCESSORS_ONLN) > 1;

inline uint32_t* LockWord(LPCRITICAL_SECTION cs) { return reinterpret_cast<uint32_t*>(&cs->LockCount); }

inline HANDLE OwnerValue(DWORD tid) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tid)); }

// SRW lock: the low half of Ptr is the state, the high half counts waiting
// writers (new readers wait while a writer waits, so writers do not starve).
constexpr uint32_t kSrwWriter = 1u << 30;
constexpr uint32_t kSrwWaiters = 1u << 31;
constexpr uint32_t kSrwReaders = kSrwWriter - 1;

inline uint32_t* SrwState(PSRWLOCK l) { return reinterpret_cast<uint32_t*>(&l->Ptr); }
inline uint32_t* SrwWriters(PSRWLOCK l) { return reinterpret_cast<uint32_t*>(&l->Ptr) + 1; }

inline uint32_t Load(uint32_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
inline bool Cas(uint32_t* w, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Marks the state as having sleepers and sleeps while it stays `v`.
// False when the state changed first.
bool SrwSleep(uint32_t* state, uint32_t v) {
  if (!(v & kSrwWaiters)) {
    if (!Cas(state, v, v | kSrwWaiters)) return false;
    v |= kSrwWaiters;
  }
  FutexWaitUntil(state, v, kNoDeadline);
  return true;
}

// Condition variable: the low half of Ptr is a wake sequence, the high half
// the number of sleepers (so that a wake without sleepers costs no call).
inline uint32_t* CvSeq(PCONDITION_VARIABLE cv) { return reinterpret_cast<uint32_t*>(&cv->Ptr); }
inline uint32_t* CvSleepers(PCONDITION_VARIABLE cv) { return reinterpret_cast<uint32_t*>(&cv->Ptr) + 1; }

template <class Unlock, class Relock>
BOOL CvSleep(PCONDITION_VARIABLE cv, DWORD ms, Unlock unlock, Relock relock) {
  const int64_t deadline = DeadlineAfterMs(ms);
  if (deadline != kNoDeadline) ApplyTimerSlackIfChanged();
  __atomic_fetch_add(CvSleepers(cv), 1, __ATOMIC_SEQ_CST);
  uint32_t seq = __atomic_load_n(CvSeq(cv), __ATOMIC_SEQ_CST);
  unlock();
  int r = FutexWaitUntil(CvSeq(cv), seq, deadline);
  __atomic_fetch_sub(CvSleepers(cv), 1, __ATOMIC_SEQ_CST);
  relock();
  if (r == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void CvWake(PCONDITION_VARIABLE cv, int count) {
  __atomic_fetch_add(CvSeq(cv), 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(CvSleepers(cv), __ATOMIC_SEQ_CST) != 0) FutexWake(CvSeq(cv), count);
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

// ---------------------------------------------------------------- critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  cs->DebugInfo = nullptr;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = g_multiCpu ? (dwSpinCount & 0x00FFFFFF) : 0;
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  const HANDLE me = OwnerValue(CurrentTid());
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == me) {
    ++cs->RecursionCount;
    return;
  }
  futexlock::Lock(LockWord(cs), static_cast<uint32_t>(cs->SpinCount));
  __atomic_store_n(&cs->OwningThread, me, __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const HANDLE me = OwnerValue(CurrentTid());
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == me) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (!futexlock::TryLock(LockWord(cs))) return FALSE;
  __atomic_store_n(&cs->OwningThread, me, __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount > 0) return;
  __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
  futexlock::Unlock(LockWord(cs));
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
}

// ---------------------------------------------------------------- SRW locks

void InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr = nullptr; }

void AcquireSRWLockShared(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  for (;;) {
    uint32_t v = Load(state);
    if (!(v & kSrwWriter) && Load(SrwWriters(l)) == 0) {
      if (Cas(state, v, v + 1)) return;
      continue;
    }
    SrwSleep(state, v);
  }
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  for (;;) {
    uint32_t v = Load(state);
    if (v & kSrwWriter) return FALSE;
    if (Cas(state, v, v + 1)) return TRUE;
  }
}

void ReleaseSRWLockShared(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  for (;;) {
    uint32_t v = Load(state);
    if ((v & kSrwReaders) == 1 && (v & kSrwWaiters)) {
      if (Cas(state, v, 0)) {
        FutexWake(state, INT_MAX);
        return;
      }
    } else if (Cas(state, v, v - 1)) {
      return;
    }
  }
}

void AcquireSRWLockExclusive(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  if (Cas(state, 0, kSrwWriter)) return;
  __atomic_fetch_add(SrwWriters(l), 1, __ATOMIC_ACQ_REL);
  for (;;) {
    uint32_t v = Load(state);
    if ((v & ~kSrwWaiters) == 0) {
      // Keep the sleepers mark: others may still wait behind us.
      if (Cas(state, v, kSrwWriter | (v & kSrwWaiters))) break;
      continue;
    }
    SrwSleep(state, v);
  }
  __atomic_fetch_sub(SrwWriters(l), 1, __ATOMIC_ACQ_REL);
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  uint32_t v = Load(state);
  if ((v & ~kSrwWaiters) != 0) return FALSE;
  return Cas(state, v, kSrwWriter | (v & kSrwWaiters)) ? TRUE : FALSE;
}

void ReleaseSRWLockExclusive(PSRWLOCK l) {
  uint32_t* state = SrwState(l);
  if (__atomic_exchange_n(state, 0, __ATOMIC_RELEASE) & kSrwWaiters) FutexWake(state, INT_MAX);
}

// ---------------------------------------------------------------- condition variables

void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { ConditionVariable->Ptr = nullptr; }

void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { CvWake(ConditionVariable, 1); }

void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) { CvWake(ConditionVariable, INT_MAX); }

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD dwMilliseconds) {
  LONG depth = cs->RecursionCount;
  return CvSleep(
      cv, dwMilliseconds,
      [&] {
        cs->RecursionCount = 1;
        LeaveCriticalSection(cs);
      },
      [&] {
        EnterCriticalSection(cs);
        cs->RecursionCount = depth;
      });
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK l, DWORD dwMilliseconds, ULONG Flags) {
  const bool shared = (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  return CvSleep(
      cv, dwMilliseconds,
      [&] {
        if (shared) {
          ReleaseSRWLockShared(l);
        } else {
          ReleaseSRWLockExclusive(l);
        }
      },
      [&] {
        if (shared) {
          AcquireSRWLockShared(l);
        } else {
          AcquireSRWLockExclusive(l);
        }
      });
}
