// The reader/writer lock family and its guards.
#include "runtime/synchro.h"

#include <atomic>
#include <vector>

LONG AtomicAddIfAtLeast(LONG volatile* word, LONG bound, LONG delta) {
  LONG seen = bound;
  if (__atomic_compare_exchange_n(word, &seen, bound + delta, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    return bound;
  }
  while (seen >= bound) {
    if (__atomic_compare_exchange_n(word, &seen, seen + delta, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  return seen;
}

LONG AtomicAddIfAtMost(LONG volatile* word, LONG bound, LONG delta) {
  LONG seen = bound;
  if (__atomic_compare_exchange_n(word, &seen, bound + delta, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    return bound;
  }
  while (seen <= bound) {
    if (__atomic_compare_exchange_n(word, &seen, seen + delta, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  return seen;
}

// ---------------------------------------------------------------------------
// CRWSynchroLiteCS
// ---------------------------------------------------------------------------

CRWSynchroLiteCS::CRWSynchroLiteCS(DWORD spinCount) { InitializeCriticalSectionAndSpinCount(&section_, spinCount); }
CRWSynchroLiteCS::~CRWSynchroLiteCS() { DeleteCriticalSection(&section_); }

bool CRWSynchroLiteCS::LockRead(bool wait, const void**) {
  if (wait) {
    EnterCriticalSection(&section_);
    return true;
  }
  return TryEnterCriticalSection(&section_) != FALSE;
}

void CRWSynchroLiteCS::UnlockRead() { LeaveCriticalSection(&section_); }

bool CRWSynchroLiteCS::LockWrite(bool wait, const void*, const void**) { return LockRead(wait, nullptr); }

void CRWSynchroLiteCS::UnlockWrite() { LeaveCriticalSection(&section_); }

DWORD CRWSynchroLiteCS::OwnerThreadGet() const {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&section_.OwningThread, __ATOMIC_RELAXED)));
}

// ---------------------------------------------------------------------------
// CRWSynchroLiteRW
// ---------------------------------------------------------------------------

namespace {

// What one thread holds of one lock: its reads that count in the state word,
// and reads taken while it held the writer lock (parked: they count once the
// writer lock is left).
struct ReaderSlot {
  uint64_t lock;
  LONG reads;
  LONG parked;
};

// The calling thread's slots, one per lock it holds reads of. A thread holds
// few locks at a time, so a short vector searched from the back serves.
std::vector<ReaderSlot>& ThreadSlots() {
  thread_local std::vector<ReaderSlot> slots;
  return slots;
}

ReaderSlot* SlotFind(uint64_t lock) {
  auto& slots = ThreadSlots();
  for (size_t i = slots.size(); i-- > 0;) {
    if (slots[i].lock == lock) return &slots[i];
  }
  return nullptr;
}

ReaderSlot* SlotGet(uint64_t lock) {
  if (ReaderSlot* slot = SlotFind(lock)) return slot;
  auto& slots = ThreadSlots();
  slots.push_back(ReaderSlot{lock, 0, 0});
  return &slots.back();
}

// Drops the slot when it holds nothing any more.
void SlotTrim(ReaderSlot* slot) {
  if (!slot || slot->reads != 0 || slot->parked != 0) return;
  auto& slots = ThreadSlots();
  *slot = slots.back();
  slots.pop_back();
}

std::atomic<uint64_t> g_nextLockId{1};

}  // namespace

CRWSynchroLiteRW::CRWSynchroLiteRW(DWORD spinCount) : id_(g_nextLockId.fetch_add(1, std::memory_order_relaxed)) {
  InitializeCriticalSectionAndSpinCount(&gate_, spinCount);
}

CRWSynchroLiteRW::~CRWSynchroLiteRW() {
  // The destroying thread's own entry, when it still had one.
  if (ReaderSlot* slot = SlotFind(id_)) {
    slot->reads = slot->parked = 0;
    SlotTrim(slot);
  }
  DeleteCriticalSection(&gate_);
}

DWORD CRWSynchroLiteRW::OwnerThreadGet() const {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&gate_.OwningThread, __ATOMIC_RELAXED)));
}

bool CRWSynchroLiteRW::LockRead(bool wait, const void** writerTagOut) {
  if (writerTagOut) *writerTagOut = __atomic_load_n(&tag_, __ATOMIC_ACQUIRE);
  const DWORD self = GetCurrentThreadId();
  ReaderSlot* slot = SlotGet(id_);

  // The writer reading: counts once it leaves the writer lock.
  if (__atomic_load_n(&writer_, __ATOMIC_RELAXED) == self) {
    ++slot->parked;
    return true;
  }
  // Again on a thread that reads already: no writer can be inside, and a
  // waiting one must not hold this thread back (it waits for this thread).
  if (slot->reads > 0) {
    __atomic_add_fetch(&state_, 1, __ATOMIC_SEQ_CST);
    ++slot->reads;
    return true;
  }
  // Fast path: no writer inside or waiting.
  if (__atomic_load_n(&writersWaiting_, __ATOMIC_SEQ_CST) == 0 && AtomicAddIfAtLeast(&state_, 0, 1) >= 0) {
    ++slot->reads;
    return true;
  }
  // A writer is inside or waiting: queue behind it at the gate.
  if (wait) {
    EnterCriticalSection(&gate_);
  } else if (!TryEnterCriticalSection(&gate_)) {
    SlotTrim(slot);
    return false;
  }
  // Holding the gate, no writer is inside: the state word is not negative.
  AtomicAddIfAtLeast(&state_, 0, 1);
  ++slot->reads;
  LeaveCriticalSection(&gate_);
  return true;
}

void CRWSynchroLiteRW::UnlockRead() {
  const DWORD self = GetCurrentThreadId();
  ReaderSlot* slot = SlotFind(id_);
  if (slot && slot->parked > 0 && __atomic_load_n(&writer_, __ATOMIC_RELAXED) == self) {
    --slot->parked;
    SlotTrim(slot);
    return;
  }
  if (slot && slot->reads > 0) --slot->reads;
  SlotTrim(slot);
  AtomicAddIfAtLeast(&state_, 1, -1);
}

bool CRWSynchroLiteRW::LockWrite(bool wait, const void* tag, const void** writerTagOut) {
  if (writerTagOut) *writerTagOut = __atomic_load_n(&tag_, __ATOMIC_ACQUIRE);
  const DWORD self = GetCurrentThreadId();

  // Nested writer.
  if (__atomic_load_n(&writer_, __ATOMIC_RELAXED) == self) {
    EnterCriticalSection(&gate_);
    __atomic_sub_fetch(&state_, 1, __ATOMIC_SEQ_CST);
    if (wait) __atomic_store_n(&tag_, tag, __ATOMIC_RELEASE);
    return true;
  }

  ReaderSlot* slot = SlotFind(id_);
  const LONG own = slot ? slot->reads : 0;

  if (!wait) {
    if (!TryEnterCriticalSection(&gate_)) return false;
    // Only this thread's own reads may be inside.
    LONG expected = own;
    if (!__atomic_compare_exchange_n(&state_, &expected, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      LeaveCriticalSection(&gate_);
      return false;
    }
    if (own > 0) {
      slot->parked += own;
      slot->reads = 0;
    }
    __atomic_store_n(&writer_, self, __ATOMIC_RELAXED);
    return true;
  }

  // A reader asking for the writer lock gives its reads back first, so that
  // a writer ahead of it (which waits for all readers) can finish.
  if (own > 0) {
    __atomic_sub_fetch(&state_, own, __ATOMIC_SEQ_CST);
    slot->parked += own;
    slot->reads = 0;
  }
  __atomic_add_fetch(&writersWaiting_, 1, __ATOMIC_SEQ_CST);
  EnterCriticalSection(&gate_);
  for (unsigned pass = 1;; ++pass) {
    if (AtomicAddIfAtMost(&state_, 0, -1) <= 0) break;
    Sleep(pass % 128 == 0 ? 1 : 0);
  }
  __atomic_sub_fetch(&writersWaiting_, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&writer_, self, __ATOMIC_RELAXED);
  __atomic_store_n(&tag_, tag, __ATOMIC_RELEASE);
  return true;
}

void CRWSynchroLiteRW::UnlockWrite() {
  const DWORD self = GetCurrentThreadId();
  if (__atomic_load_n(&writer_, __ATOMIC_RELAXED) != self) return;  // not the writer: nothing to leave
  if (__atomic_load_n(&state_, __ATOMIC_SEQ_CST) < -1) {
    __atomic_add_fetch(&state_, 1, __ATOMIC_SEQ_CST);
    LeaveCriticalSection(&gate_);
    return;
  }
  // Leaving the outermost level: reads this thread took as the writer (or
  // gave back to ask for the writer lock) become ordinary reads.
  ReaderSlot* slot = SlotFind(id_);
  LONG parked = 0;
  if (slot) {
    parked = slot->parked;
    slot->reads += parked;
    slot->parked = 0;
    SlotTrim(slot);
  }
  __atomic_store_n(&writer_, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&state_, parked, __ATOMIC_SEQ_CST);
  LeaveCriticalSection(&gate_);
}

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

SynchroGuard::SynchroGuard(CRWSynchroLiteBase* lock, bool exclusive, const void* tag)
    : lock_(lock), exclusive_(exclusive), tag_(tag) {
  SynchroGuardLock(lock_, exclusive_, tag_);
}

void SynchroGuard::SynchroGuardUnlock() {
  ::SynchroGuardUnlock(lock_, exclusive_);
  lock_ = nullptr;
}

bool SRWAcquireShared(SRWLOCK* lock, bool wait) {
  if (wait) {
    AcquireSRWLockShared(lock);
    return true;
  }
  return TryAcquireSRWLockShared(lock) != 0;
}

bool SRWAcquireExclusive(SRWLOCK* lock, bool wait) {
  if (wait) {
    AcquireSRWLockExclusive(lock);
    return true;
  }
  return TryAcquireSRWLockExclusive(lock) != 0;
}

SRWGuard::SRWGuard(SRWLOCK* lock, bool exclusive) : exclusive_(exclusive), lock_(lock) {
  if (!lock_) return;
  if (exclusive_) AcquireSRWLockExclusive(lock_);
  else AcquireSRWLockShared(lock_);
}

SRWGuard::~SRWGuard() {
  if (!lock_) return;
  if (exclusive_) ReleaseSRWLockExclusive(lock_);
  else ReleaseSRWLockShared(lock_);
}
