// Locks of the framework: the reader/writer lock family CRWSynchroLite with
// its scoped guard, guards over the system's slim reader/writer lock and
// critical section, and the conditional atomic adds the shared lock is
// built on.
//
// One guard per lock kind, everywhere in the framework:
//   CRITICAL_SECTION, CAutoCritSec   CritSecGuard (CritSecRef is the same guard)
//   SRWLOCK                          SRWGuard
//   CRWSynchroLite*                  SynchroGuard
//   std::mutex and its kin           std::lock_guard; std::unique_lock only to
//                                    wait on a condition variable or to leave
//                                    early; std::shared_lock for shared reads
// A lock taken by hand (Enter/Leave, Acquire/Release) is only for a lock
// that is held across calls (the holders' explicit Lock/Unlock operations).
//
// CRWSynchroLiteRW:
// - Readers that find no writer inside and none waiting take the lock with
//   one compare-and-swap. A waiting writer holds new readers back, so a
//   stream of readers cannot starve a writer.
// - Readers are counted per thread: a thread that holds the reader lock may
//   take it again at any time, also while a writer waits.
// - The writer may take the writer lock again (nesting) and the reader lock,
//   which then counts nothing until the writer lock is left; readers it
//   still holds at that point stay held (the lock is handed down).
// - A thread that holds the reader lock and asks for the writer lock gives
//   its reads back while it waits and has them again when it leaves the
//   writer lock. It does not deadlock, also when two readers ask at once,
//   but what it read before may have changed meanwhile.
// - Reader locks are released on the thread that took them; the writer lock
//   too.
#pragma once

#include <cstdint>

#include <windows.h>

// ---------------------------------------------------------------------------
// Conditional atomic adds
// ---------------------------------------------------------------------------

// Adds `delta` to `*word` when the word is at least `bound` (AtLeast) or at
// most `bound` (AtMost). Returns the value before the add, or the first value
// that failed the condition (nothing changed then).
LONG AtomicAddIfAtLeast(LONG volatile* word, LONG bound, LONG delta);
LONG AtomicAddIfAtMost(LONG volatile* word, LONG bound, LONG delta);

// ---------------------------------------------------------------------------
// The lock family
// ---------------------------------------------------------------------------

// Spin count of every framework lock.
inline constexpr DWORD kSynchroSpinCount = 1024;

class CRWSynchroLiteBase {
 public:
  virtual ~CRWSynchroLiteBase() = default;
  // wait: block until granted; otherwise try once. writerTagOut (optional)
  // receives the tag of the last writer that waited for the lock.
  virtual bool LockRead(bool wait = true, const void** writerTagOut = nullptr) = 0;
  virtual void UnlockRead() = 0;
  // tag: an opaque value naming the writer (a text, for instance).
  virtual bool LockWrite(bool wait = true, const void* tag = nullptr, const void** writerTagOut = nullptr) = 0;
  virtual void UnlockWrite() = 0;
  // The thread inside the lock's critical section, 0 when none.
  virtual DWORD OwnerThreadGet() const = 0;

 protected:
  CRWSynchroLiteBase() = default;
  CRWSynchroLiteBase(const CRWSynchroLiteBase&) = delete;
  CRWSynchroLiteBase& operator=(const CRWSynchroLiteBase&) = delete;
};

// Reader and writer locks are the same recursive critical section. Tags are
// neither stored nor reported.
class CRWSynchroLiteCS final : public CRWSynchroLiteBase {
 public:
  explicit CRWSynchroLiteCS(DWORD spinCount = kSynchroSpinCount);
  ~CRWSynchroLiteCS() override;

  bool LockRead(bool wait = true, const void** writerTagOut = nullptr) override;
  void UnlockRead() override;
  bool LockWrite(bool wait = true, const void* tag = nullptr, const void** writerTagOut = nullptr) override;
  void UnlockWrite() override;
  DWORD OwnerThreadGet() const override;

 private:
  mutable CRITICAL_SECTION section_;
};

// Many readers at once, one writer (see the notes at the top).
class CRWSynchroLiteRW final : public CRWSynchroLiteBase {
 public:
  explicit CRWSynchroLiteRW(DWORD spinCount = kSynchroSpinCount);
  ~CRWSynchroLiteRW() override;

  bool LockRead(bool wait = true, const void** writerTagOut = nullptr) override;
  void UnlockRead() override;
  bool LockWrite(bool wait = true, const void* tag = nullptr, const void** writerTagOut = nullptr) override;
  void UnlockWrite() override;
  DWORD OwnerThreadGet() const override;

  // The state word: n > 0 readers inside, 0 free, -k the writer at depth k.
  LONG StateGet() const { return __atomic_load_n(&state_, __ATOMIC_ACQUIRE); }
  // Writers waiting for the gate or for readers to leave.
  LONG WritersWaitingGet() const { return __atomic_load_n(&writersWaiting_, __ATOMIC_ACQUIRE); }

 private:
  mutable CRITICAL_SECTION gate_;
  LONG state_ = 0;
  LONG writersWaiting_ = 0;
  DWORD writer_ = 0;                // thread holding the writer lock
  const void* tag_ = nullptr;       // tag of the last waiting writer
  const uint64_t id_;               // key of the per-thread reader counts
};

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

// Holds a CRWSynchroLite lock for a scope: the writer lock when exclusive,
// else the reader lock, always waiting. A null lock does nothing.
class SynchroGuard {
 public:
  SynchroGuard(CRWSynchroLiteBase& lock, bool exclusive, const void* tag = nullptr)
      : SynchroGuard(&lock, exclusive, tag) {}
  SynchroGuard(CRWSynchroLiteBase* lock, bool exclusive, const void* tag = nullptr);
  ~SynchroGuard() { SynchroGuardUnlock(); }
  SynchroGuard(const SynchroGuard&) = delete;
  SynchroGuard& operator=(const SynchroGuard&) = delete;

  // Releases the lock before the scope ends; the destructor then does
  // nothing.
  void SynchroGuardUnlock();

 private:
  CRWSynchroLiteBase* lock_;
  bool exclusive_;
  const void* tag_;
};

// Takes `lock` like SynchroGuard's constructor (the guard form under the
// names that callers of the lock family use).
inline void SynchroGuardLock(CRWSynchroLiteBase* lock, bool exclusive, const void* tag = nullptr) {
  if (!lock) return;
  if (exclusive) lock->LockWrite(true, tag, nullptr);
  else lock->LockRead(true, nullptr);
}
inline void SynchroGuardUnlock(CRWSynchroLiteBase* lock, bool exclusive) {
  if (!lock) return;
  if (exclusive) lock->UnlockWrite();
  else lock->UnlockRead();
}

// Slim reader/writer lock acquisition: waiting, or one try.
bool SRWAcquireShared(SRWLOCK* lock, bool wait);
bool SRWAcquireExclusive(SRWLOCK* lock, bool wait);

// Holds a slim reader/writer lock for a scope (waiting); a null lock is
// skipped.
class SRWGuard {
 public:
  SRWGuard(SRWLOCK* lock, bool exclusive) : exclusive_(exclusive), lock_(lock) {
    if (!lock_) return;
    if (exclusive_) AcquireSRWLockExclusive(lock_);
    else AcquireSRWLockShared(lock_);
  }
  SRWGuard(SRWLOCK& lock, bool exclusive) : SRWGuard(&lock, exclusive) {}
  ~SRWGuard() {
    if (!lock_) return;
    if (exclusive_) ReleaseSRWLockExclusive(lock_);
    else ReleaseSRWLockShared(lock_);
  }
  SRWGuard(const SRWGuard&) = delete;
  SRWGuard& operator=(const SRWGuard&) = delete;

 private:
  bool exclusive_;
  SRWLOCK* lock_;
};

// Holds a critical section for a scope; the pointer form skips null. The
// empty guard holds nothing until CritSecLock.
class CritSecGuard {
 public:
  CritSecGuard() = default;
  explicit CritSecGuard(CRITICAL_SECTION& section) : section_(&section) { EnterCriticalSection(section_); }
  explicit CritSecGuard(CRITICAL_SECTION* section) : section_(section) {
    if (section_) EnterCriticalSection(section_);
  }
  ~CritSecGuard() { CritSecUnlock(); }
  CritSecGuard(const CritSecGuard&) = delete;
  CritSecGuard& operator=(const CritSecGuard&) = delete;

  // Leaves the section before the scope ends (once; nothing when none is
  // held).
  void CritSecUnlock() {
    if (section_) LeaveCriticalSection(section_);
    section_ = nullptr;
  }
  // Moves on to another section: the one held is left first; a null
  // section is skipped.
  void CritSecLock(CRITICAL_SECTION* section) {
    CritSecUnlock();
    if (section) EnterCriticalSection(section);
    section_ = section;
  }

 private:
  CRITICAL_SECTION* section_ = nullptr;
};

// The reference form under the names its callers use: CritSecLockRef enters
// a section and the guard remembers it; CritSecUnlockRef leaves it once, and
// so does the end of the guard's scope. It is the same guard.
using CritSecRef = CritSecGuard;
inline void CritSecUnlockRef(CritSecRef& guard) { guard.CritSecUnlock(); }
inline void CritSecLockRef(CritSecRef& guard, CRITICAL_SECTION* section) { guard.CritSecLock(section); }

// A critical section that initialises itself (spin count 1024) and is
// deleted with its owner: module globals and members use it.
class CAutoCritSec {
 public:
  CAutoCritSec() { InitializeCriticalSectionAndSpinCount(&section_, kSynchroSpinCount); }
  ~CAutoCritSec() { DeleteCriticalSection(&section_); }
  CAutoCritSec(const CAutoCritSec&) = delete;
  CAutoCritSec& operator=(const CAutoCritSec&) = delete;

  void Lock() { EnterCriticalSection(&section_); }
  bool TryLock() { return TryEnterCriticalSection(&section_) != FALSE; }
  void Unlock() { LeaveCriticalSection(&section_); }
  CRITICAL_SECTION& Section() { return section_; }

 private:
  CRITICAL_SECTION section_;
};
