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

// The calling thread's slots. A thread holds few locks at a time: the slots
// live in a small array (plain thread-local storage, no constructor), and
// only a thread that reads more locks at once than it has room for spills
// into a vector. Empty slots are kept for reuse and dropped only when the
// array is full.
constexpr int kInlineSlots = 16;
struct ThreadSlotTable {
  ReaderSlot inline_[kInlineSlots];
  int used;
  std::vector<ReaderSlot>* spill;
};
thread_local ThreadSlotTable t_slots;

// Frees a thread's spill vector when the thread ends (made only by threads
// that ever spilled).
struct SpillOwner {
  ~SpillOwner() {
    delete t_slots.spill;
    t_slots.spill = nullptr;
  }
};

ReaderSlot* SlotFind(uint64_t lock) {
  ThreadSlotTable& t = t_slots;
  for (int i = t.used; i-- > 0;) {
    if (t.inline_[i].lock == lock) return &t.inline_[i];
  }
  if (t.spill) {
    for (ReaderSlot& s : *t.spill) {
      if (s.lock == lock) return &s;
    }
  }
  return nullptr;
}

ReaderSlot* SlotGet(uint64_t lock) {
  if (ReaderSlot* slot = SlotFind(lock)) return slot;
  ThreadSlotTable& t = t_slots;
  if (t.used == kInlineSlots) {
    // Make room: drop the slots that hold nothing.
    int kept = 0;
    for (int i = 0; i < t.used; ++i) {
      if (t.inline_[i].reads != 0 || t.inline_[i].parked != 0) t.inline_[kept++] = t.inline_[i];
    }
    t.used = kept;
  }
  if (t.used < kInlineSlots) {
    t.inline_[t.used] = ReaderSlot{lock, 0, 0};
    return &t.inline_[t.used++];
  }
  if (!t.spill) {
    thread_local SpillOwner owner;
    (void)owner;
    t.spill = new std::vector<ReaderSlot>;
  }
  for (ReaderSlot& s : *t.spill) {
    if (s.reads == 0 && s.parked == 0) {
      s = ReaderSlot{lock, 0, 0};
      return &s;
    }
  }
  t.spill->push_back(ReaderSlot{lock, 0, 0});
  return &t.spill->back();
}

std::atomic<uint64_t> g_nextLockId{1};

}  // namespace

CRWSynchroLiteRW::CRWSynchroLiteRW(DWORD spinCount) : id_(g_nextLockId.fetch_add(1, std::memory_order_relaxed)) {
  InitializeCriticalSectionAndSpinCount(&gate_, spinCount);
}

CRWSynchroLiteRW::~CRWSynchroLiteRW() {
  // The destroying thread's own entry, when it still had one.
  if (ReaderSlot* slot = SlotFind(id_)) slot->reads = slot->parked = 0;
  DeleteCriticalSection(&gate_);
}

DWORD CRWSynchroLiteRW::OwnerThreadGet() const {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&gate_.OwningThread, __ATOMIC_RELAXED)));
}

bool CRWSynchroLiteRW::LockRead(bool wait, const void** writerTagOut) {
  if (writerTagOut) *writerTagOut = __atomic_load_n(&tag_, __ATOMIC_ACQUIRE);
  ReaderSlot* slot = SlotGet(id_);

  // Again on a thread that reads already: a waiting writer must not hold
  // this thread back (it waits for this thread). The count may be stale (a
  // read of this thread released on another one), so the add is the
  // conditional one: a writer inside sends this thread to the gate.
  if (slot->reads > 0) {
    if (AtomicAddIfAtLeast(&state_, 0, 1) >= 0) {
      ++slot->reads;
      return true;
    }
    // A writer is inside (not this thread: its reads are parked while it
    // writes), so none of this thread's reads is: the count was stale.
    slot->reads = 0;
  }
  // Fast path: no writer inside or waiting. (The increment when not below 0,
  // starting from the value seen rather than from 0: with other readers
  // inside the word is rarely 0.)
  if (__atomic_load_n(&writersWaiting_, __ATOMIC_SEQ_CST) == 0) {
    LONG seen = __atomic_load_n(&state_, __ATOMIC_RELAXED);
    while (seen >= 0) {
      if (__atomic_compare_exchange_n(&state_, &seen, seen + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        ++slot->reads;
        return true;
      }
    }
  }
  // The writer reading: counts once it leaves the writer lock.
  if (__atomic_load_n(&writer_, __ATOMIC_RELAXED) == GetCurrentThreadId()) {
    ++slot->parked;
    return true;
  }
  // A writer is inside or waiting: queue behind it at the gate.
  if (wait) {
    EnterCriticalSection(&gate_);
  } else if (!TryEnterCriticalSection(&gate_)) {
    return false;
  }
  // Holding the gate, no writer is inside: the state word is not negative.
  AtomicAddIfAtLeast(&state_, 0, 1);
  ++slot->reads;
  LeaveCriticalSection(&gate_);
  return true;
}

void CRWSynchroLiteRW::UnlockRead() {
  ReaderSlot* slot = SlotFind(id_);
  if (slot && slot->parked > 0 && __atomic_load_n(&writer_, __ATOMIC_RELAXED) == GetCurrentThreadId()) {
    --slot->parked;
    return;
  }
  if (slot && slot->reads > 0) {
    // This thread's own read is inside: the word is above 0.
    --slot->reads;
    __atomic_sub_fetch(&state_, 1, __ATOMIC_SEQ_CST);
    return;
  }
  // A read taken on another thread.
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

