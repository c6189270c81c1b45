// The wait primitive: wait blocks, waiter lists and the wait engine (see
// wait.h for the design).
#include "wait.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>

#include "threadobj.h"
#include "timeslack.h"

namespace caldre::win32 {

// ---------------------------------------------------------------- futex lock

namespace futexlock {

void LockSlow(uint32_t* word, uint32_t spin) {
  for (uint32_t i = 0; i < spin; ++i) {
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && TryLock(word)) return;
    CpuRelax();
  }
  uint32_t c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
  while (c != 0) {
    FutexWaitUntil(word, 2, kNoDeadline);
    c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
  }
}

void WakeOne(uint32_t* word) { FutexWake(word, 1); }

}  // namespace futexlock

// ---------------------------------------------------------------- wait blocks

namespace {

struct BlockPool {
  FutexLock lock;
  WaitBlock* free = nullptr;
};

BlockPool& Pool() {
  static BlockPool* pool = new BlockPool;  // blocks outlive every thread
  return *pool;
}

#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
#ifndef FUTEX2_PRIVATE
#define FUTEX2_PRIVATE 128
#endif

struct FutexWaitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};

std::atomic<bool> g_noWaitv{false};

}  // namespace

WaitBlock* WaitBlock::Allocate() {
  BlockPool& pool = Pool();
  {
    std::lock_guard guard(pool.lock);
    if (WaitBlock* b = pool.free) {
      pool.free = b->nextFree_;
      b->nextFree_ = nullptr;
      return b;
    }
  }
  return new WaitBlock;
}

void WaitBlock::Free(WaitBlock* block) {
  if (!block) return;
  BlockPool& pool = Pool();
  std::lock_guard guard(pool.lock);
  block->nextFree_ = pool.free;
  pool.free = block;
}

void WaitBlock::Wake() {
  uint32_t old = word_.fetch_add(kStep, std::memory_order_acq_rel);
  if (old & kFutexSleep) FutexWake(&word_, 1);
  if (old & kPollSleep) {
    uint64_t one = 1;
    ssize_t r = ::write(eventFd_, &one, sizeof one);
    (void)r;
  }
}

void WaitBlock::Sleep(uint32_t sample, int64_t deadlineNs, const WakeSources* sources) {
  if (deadlineNs != kNoDeadline) ApplyTimerSlackIfChanged();
  if (sources && !sources->Empty()) {
    if (sources->fdCount > 0 || g_noWaitv.load(std::memory_order_relaxed)) {
      SleepPolling(sample, deadlineNs, *sources);
    } else {
      SleepVector(sample, deadlineNs, *sources);
    }
    return;
  }
  uint32_t expected = sample;
  if (!word_.compare_exchange_strong(expected, sample | kFutexSleep, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;  // woken since the sample
  }
  FutexWaitUntil(&word_, sample | kFutexSleep, deadlineNs);
  word_.fetch_and(~kModeMask, std::memory_order_acq_rel);
}

void WaitBlock::SleepVector(uint32_t sample, int64_t deadlineNs, const WakeSources& sources) {
  uint32_t expected = sample;
  if (!word_.compare_exchange_strong(expected, sample | kFutexSleep, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;
  }
  FutexWaitv v[WakeSources::kMax + 1];
  int n = 0;
  v[n++] = {sample | kFutexSleep, reinterpret_cast<uint64_t>(FutexAddress(&word_)),
            FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0};
  for (int i = 0; i < sources.futexCount; ++i) {
    const auto& f = sources.futexes[i];
    v[n++] = {f.expected, reinterpret_cast<uint64_t>(f.word),
              static_cast<uint32_t>(FUTEX2_SIZE_U32 | (f.shared ? 0 : FUTEX2_PRIVATE)), 0};
  }
  timespec ts;
  timespec* tp = nullptr;
  if (deadlineNs != kNoDeadline) {
    ts = TimespecFromNs(deadlineNs < 0 ? 0 : deadlineNs);
    tp = &ts;
  }
  long r = syscall(SYS_futex_waitv, v, n, 0, tp, CLOCK_MONOTONIC);
  int err = r < 0 ? errno : 0;
  word_.fetch_and(~kModeMask, std::memory_order_acq_rel);
  if (r < 0 && err == ENOSYS) {
    g_noWaitv.store(true, std::memory_order_relaxed);
    SleepPolling(sample, deadlineNs, sources);
  }
}

// Descriptor sources (and futex sources when futex_waitv is missing): the
// block's own wake-ups arrive through an eventfd; futex sources are looked
// at every millisecond.
void WaitBlock::SleepPolling(uint32_t sample, int64_t deadlineNs, const WakeSources& sources) {
  if (eventFd_ < 0) {
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd_ < 0) {
      // No descriptor left: fall back to short futex sleeps.
      int64_t slice = std::min(deadlineNs, MonotonicNs() + 1000000);
      Sleep(sample, slice, nullptr);
      return;
    }
  }
  uint32_t expected = sample;
  if (!word_.compare_exchange_strong(expected, sample | kPollSleep, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;
  }
  pollfd p[WakeSources::kMax + 1];
  int n = 0;
  p[n++] = {eventFd_, POLLIN, 0};
  for (int i = 0; i < sources.fdCount; ++i) p[n++] = {sources.fds[i], POLLIN, 0};
  int64_t until = deadlineNs;
  if (sources.futexCount > 0) until = std::min(until, MonotonicNs() + 1000000);
  bool futexFired = false;
  for (int i = 0; i < sources.futexCount; ++i) {
    const auto& f = sources.futexes[i];
    if (__atomic_load_n(f.word, __ATOMIC_ACQUIRE) != f.expected) futexFired = true;
  }
  if (!futexFired) {
    timespec ts;
    timespec* tp = nullptr;
    if (until != kNoDeadline) {
      int64_t rel = std::max<int64_t>(0, until - MonotonicNs());
      ts = TimespecFromNs(rel);
      tp = &ts;
    }
    ::ppoll(p, n, tp, nullptr);
  }
  word_.fetch_and(~kModeMask, std::memory_order_acq_rel);
  uint64_t drain;
  while (::read(eventFd_, &drain, sizeof drain) > 0) {
  }
}

// ---------------------------------------------------------------- waiter lists

std::shared_mutex& WaitAllGate() {
  static std::shared_mutex* gate = new std::shared_mutex;  // used until the process ends
  return *gate;
}

std::unique_lock<std::shared_mutex> LockOutWaitAll() { return std::unique_lock(WaitAllGate()); }

void Waitable::Link(WaitEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->linked = true;
  if (e->call->waitAll) waitAllCount_.fetch_add(1, std::memory_order_release);
  if (waiterCount_.fetch_add(1, std::memory_order_release) == 0) OnWaitersChanged(true);
}

void Waitable::Unlink(WaitEntry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->linked = false;
  if (e->call->waitAll) waitAllCount_.fetch_sub(1, std::memory_order_release);
  if (waiterCount_.fetch_sub(1, std::memory_order_release) == 1) OnWaitersChanged(false);
}

// A wait-all call whose entry on `self` (locked) is being looked at by a
// pulse, with LockOutWaitAll() held: takes every object of the call when
// all are signalled now, and then completes the call. With the gate held
// alone no other thread holds two object locks, so the call's other objects
// can be locked in any order; the waiter cannot leave (it looks at its
// status only under the gate), so the call and its objects stay valid.
bool Waitable::SettleAll(Waitable* self, WaitCall* call, WakeList& wakes) {
  Waitable* const* objects = call->objects;
  const DWORD n = call->count;
  for (DWORD i = 0; i < n; ++i) {
    if (objects[i] != self) objects[i]->Lock();
  }
  bool all = true;
  for (DWORD i = 0; i < n && all; ++i) all = objects[i]->IsSignalledFor(call->tid);
  // Objects shared with other processes first: one of them may have been
  // taken elsewhere since the test; then give back what was taken.
  bool abandoned[MAXIMUM_WAIT_OBJECTS] = {};
  DWORD taken = 0;
  for (; all && taken < n; ++taken) {
    if (!(call->externalMask & (uint64_t{1} << taken))) continue;
    if (!objects[taken]->TryConsume(call->tid, &abandoned[taken])) {
      for (DWORD j = 0; j < taken; ++j) {
        if (call->externalMask & (uint64_t{1} << j)) objects[j]->Unconsume(call->tid, abandoned[j]);
      }
      all = false;
    }
  }
  if (all) {
    int abandonedIndex = -1;
    for (DWORD i = 0; i < n; ++i) {
      if (!(call->externalMask & (uint64_t{1} << i))) objects[i]->TryConsume(call->tid, &abandoned[i]);
      if (abandoned[i] && abandonedIndex < 0) abandonedIndex = static_cast<int>(i);
    }
    for (DWORD i = 0; i < n; ++i) {
      if (call->entries[i].linked) objects[i]->Unlink(&call->entries[i]);
    }
    WaitBlock* block = call->block;
    call->status.store(abandonedIndex >= 0 ? static_cast<uint32_t>(abandonedIndex) | WaitCall::kAbandonedFlag : 0,
                       std::memory_order_release);
    wakes.Add(block);
  }
  for (DWORD i = n; i-- > 0;) {
    if (objects[i] != self) objects[i]->Unlock();
  }
  return all;
}

void Waitable::GrantWaiters(WakeList& wakes) { Grant(wakes, false); }

void Waitable::GrantWaitersSettlingWaitAll(WakeList& wakes) { Grant(wakes, true); }

void Waitable::Grant(WakeList& wakes, bool settleWaitAll) {
  for (WaitEntry* e = head_; e != nullptr;) {
    if (!AnySignal()) break;
    WaitEntry* next = e->next;
    WaitCall* call = e->call;
    if (call->waitAll && settleWaitAll) {
      if (IsSignalledFor(call->tid)) SettleAll(this, call, wakes);
    } else if (call->waitAll || (call->external && !settleWaitAll)) {
      // (A pulse claims a wait-any call with an external object directly,
      // below: the signal is gone before the waiter could look.)
      if (IsSignalledFor(call->tid) && !call->recheck.exchange(true, std::memory_order_acq_rel)) {
        wakes.Add(call->block);
      }
    } else if (IsSignalledFor(call->tid)) {
      uint32_t expected = WaitCall::kWaiting;
      if (call->status.compare_exchange_strong(expected, WaitCall::kClaiming, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        bool abandoned = false;
        if (!TryConsume(call->tid, &abandoned)) {
          call->status.store(WaitCall::kWaiting, std::memory_order_release);
          break;
        }
        // Read everything needed before publishing: once the status is
        // final the waiter may return and its stack is gone.
        WaitBlock* block = call->block;
        uint32_t index = e->index;
        Unlink(e);
        call->status.store(index | (abandoned ? WaitCall::kAbandonedFlag : 0), std::memory_order_release);
        wakes.Add(block);
      }
    }
    e = next;
  }
}

// ---------------------------------------------------------------- the engine

class WaitEngine {
 public:
  WaitEngine(Waitable* const* objects, DWORD count, bool waitAll, int64_t deadline, bool alertable)
      : objects_(objects), count_(count), waitAll_(waitAll), deadline_(deadline), alertable_(alertable),
        self_(CurrentThread()) {
    call_.block = self_.Block();
    call_.tid = self_.Tid();
    call_.waitAll = waitAll;
  }

  DWORD Run() {
    if (alertable_ && self_.ApcPending()) {
      self_.RunApcs();
      return WAIT_IO_COMPLETION;
    }
    if (count_ == 0) return SleepOnly();
    if (waitAll_) return RunAll();
    return RunAny();
  }

 private:
  static DWORD Result(uint32_t index, bool abandoned) {
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
  }

  bool Expired() const { return deadline_ != kNoDeadline && MonotonicNs() >= deadline_; }

  DWORD Finish(uint32_t index, bool abandoned) {
    objects_[index]->OnAcquired(self_);
    return Result(index, abandoned);
  }

  // One attempt on one object without registering. -1: not available.
  int TryNow(Waitable* o) {
    switch (o->TryAcquireUnlocked(call_.tid)) {
      case Waitable::Fast::Acquired: return 0;
      case Waitable::Fast::NotSignalled: return -1;
      case Waitable::Fast::NeedsLock: break;
    }
    bool abandoned = false;
    o->Lock();
    bool got = o->IsSignalledFor(call_.tid) && o->TryConsume(call_.tid, &abandoned);
    o->Unlock();
    return got ? (abandoned ? 1 : 0) : -1;
  }

  // Claims the call for entry i of object o (o locked). True when granted.
  bool SelfGrant(Waitable* o, uint32_t i) {
    uint32_t expected = WaitCall::kWaiting;
    if (!call_.status.compare_exchange_strong(expected, WaitCall::kClaiming, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
      return false;
    }
    bool abandoned = false;
    if (!o->TryConsume(call_.tid, &abandoned)) {
      call_.status.store(WaitCall::kWaiting, std::memory_order_release);
      return false;
    }
    o->Unlink(&entries_[i]);
    call_.status.store(i | (abandoned ? WaitCall::kAbandonedFlag : 0), std::memory_order_release);
    return true;
  }

  // Status after the claiming window of a granter has closed.
  uint32_t SettledStatus() {
    uint32_t st = call_.status.load(std::memory_order_acquire);
    for (int spins = 0; st == WaitCall::kClaiming; ++spins) {
      if (spins < 64) {
        CpuRelax();
      } else {
        sched_yield();
      }
      st = call_.status.load(std::memory_order_acquire);
    }
    return st;
  }

  // Gives up the call; returns the granted status if a granter won.
  uint32_t Cancel() {
    for (;;) {
      uint32_t expected = WaitCall::kWaiting;
      if (call_.status.compare_exchange_strong(expected, WaitCall::kCancelled, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        return WaitCall::kCancelled;
      }
      if (expected != WaitCall::kClaiming) return expected;
      SettledStatus();
    }
  }

  void UnlinkAllExcept(DWORD registered, uint32_t except) {
    for (DWORD i = 0; i < registered; ++i) {
      if (i == except) continue;
      Waitable* o = objects_[i];
      o->Lock();
      if (entries_[i].linked) o->Unlink(&entries_[i]);
      o->Unlock();
    }
  }

  // Samples the external sources; remembers which objects have them.
  bool CollectSources() {
    sources_.futexCount = 0;
    sources_.fdCount = 0;
    externalMask_ = 0;
    for (DWORD i = 0; i < count_; ++i) {
      if (objects_[i]->CollectWakeSources(sources_)) externalMask_ |= uint64_t{1} << i;
    }
    return externalMask_ != 0;
  }

  // The sleep deadline: ours, or earlier when an object signals itself.
  int64_t SleepDeadline() {
    int64_t until = deadline_;
    selfTimed_ = false;
    for (DWORD i = 0; i < count_; ++i) {
      int64_t own = objects_[i]->SelfDeadline();
      if (own != kNoDeadline) {
        selfTimed_ = true;
        until = std::min(until, own);
      }
    }
    if (selfTimed_) UseFineTimerSlack();
    return until;
  }

  // Signals the objects whose own time has come (see SelfDeadline).
  void FireDueObjects() {
    int64_t now = 0;  // read only when some object has a time of its own
    for (DWORD i = 0; i < count_; ++i) {
      const int64_t own = objects_[i]->SelfDeadline();
      if (own == kNoDeadline) continue;
      if (now == 0) now = MonotonicNs();
      if (own <= now) objects_[i]->OnSelfDeadline(now);
    }
  }

  // ---- wait-any ----
  DWORD RunAny() {
    FireDueObjects();
    // Lowest signalled index wins: try each object before registering.
    for (DWORD i = 0; i < count_; ++i) {
      int r = TryNow(objects_[i]);
      if (r >= 0) return Finish(i, r == 1);
    }
    if (Expired()) return WAIT_TIMEOUT;

    // With an external object among them, no granter claims the call: it
    // only asks for a look, and this thread takes the lowest signalled
    // index itself. (A grant from this process could otherwise win over an
    // object another process signalled earlier.)
    const bool external = CollectSources();
    call_.external = external;
    DWORD registered = 0;
    for (DWORD i = 0; i < count_; ++i) {
      Waitable* o = objects_[i];
      entries_[i].call = &call_;
      entries_[i].index = i;
      o->Lock();
      o->Link(&entries_[i]);
      registered = i + 1;
      // Register everywhere unless granted here: a granter that claimed the
      // call through an earlier object may still give it back.
      const bool granted = o->IsSignalledFor(call_.tid) && SelfGrant(o, i);
      o->Unlock();
      if (granted) break;
    }

    for (;;) {
      uint32_t sample = call_.block->Sample();
      uint32_t st = SettledStatus();
      if (st != WaitCall::kWaiting) return Granted(st, registered);
      if (external) {
        call_.recheck.store(false, std::memory_order_seq_cst);
        CollectSources();
        if (RecheckAll(registered)) continue;
      }
      if (alertable_ && self_.ApcPending()) {
        st = Cancel();
        if (st != WaitCall::kCancelled) return Granted(st, registered);
        UnlinkAllExcept(registered, UINT32_MAX);
        self_.RunApcs();
        return WAIT_IO_COMPLETION;
      }
      if (Expired()) {
        st = Cancel();
        if (st != WaitCall::kCancelled) return Granted(st, registered);
        UnlinkAllExcept(registered, UINT32_MAX);
        return WAIT_TIMEOUT;
      }
      call_.block->Sleep(sample, SleepDeadline(), external ? &sources_ : nullptr);
      if (selfTimed_) FireDueObjects();
    }
  }

  // External objects cannot grant, and others only ask for a look: test
  // them all ourselves, in index order. True if granted.
  bool RecheckAll(DWORD registered) {
    for (DWORD i = 0; i < registered; ++i) {
      Waitable* o = objects_[i];
      o->Lock();
      bool granted = entries_[i].linked && o->IsSignalledFor(call_.tid) && SelfGrant(o, i);
      o->Unlock();
      if (granted) return true;
    }
    return false;
  }

  DWORD Granted(uint32_t st, DWORD registered) {
    uint32_t index = st & ~WaitCall::kAbandonedFlag;
    UnlinkAllExcept(registered, index);
    return Finish(index, (st & WaitCall::kAbandonedFlag) != 0);
  }

  // ---- wait-all ----
  void LockAll() {
    for (DWORD i = 0; i < count_; ++i) sorted_[i]->Lock();
  }
  void UnlockAll() {
    for (DWORD i = count_; i-- > 0;) sorted_[i]->Unlock();
  }
  void UnlinkAllLocked() {
    for (DWORD i = 0; i < count_; ++i) {
      if (entries_[i].linked) objects_[i]->Unlink(&entries_[i]);
    }
  }

  DWORD RunAll() {
    for (DWORD i = 0; i < count_; ++i) {
      sorted_[i] = objects_[i];
      entries_[i].call = &call_;
      entries_[i].index = i;
    }
    std::sort(sorted_, sorted_ + count_);
    FireDueObjects();
    const bool external = CollectSources();
    call_.objects = objects_;
    call_.entries = entries_;
    call_.count = count_;
    call_.externalMask = externalMask_;
    bool linked = false;
    for (;;) {
      if (external) CollectSources();
      // Held shared while this thread holds its object locks (see
      // GrantWaitersSettlingWaitAll); never across a sleep.
      std::shared_lock gate(WaitAllGate());
      LockAll();
      if (!linked) {
        // Registering first switches off lock-free paths of the objects, so
        // nothing can change between the test and the taking below.
        for (DWORD i = 0; i < count_; ++i) objects_[i]->Link(&entries_[i]);
        linked = true;
      }
      const uint32_t settled = call_.status.load(std::memory_order_acquire);
      if (settled != WaitCall::kWaiting) {
        // A pulse found everything signalled and took it all for us.
        UnlockAll();
        gate.unlock();
        for (DWORD i = 0; i < count_; ++i) objects_[i]->OnAcquired(self_);
        return (settled & WaitCall::kAbandonedFlag) ? WAIT_ABANDONED_0 + (settled & ~WaitCall::kAbandonedFlag)
                                                     : WAIT_OBJECT_0;
      }
      call_.recheck.store(false, std::memory_order_relaxed);
      bool all = true;
      for (DWORD i = 0; i < count_ && all; ++i) all = objects_[i]->IsSignalledFor(call_.tid);
      if (all && external && !TakeExternal()) {
        UnlockAll();
        continue;  // another process took one meanwhile: look again
      }
      if (all) {
        int abandonedIndex = -1;
        for (DWORD i = 0; i < count_; ++i) {
          bool abandoned = false;
          if (externalMask_ & (uint64_t{1} << i)) {
            abandoned = takenAbandoned_[i];
          } else {
            objects_[i]->TryConsume(call_.tid, &abandoned);
          }
          if (abandoned && abandonedIndex < 0) abandonedIndex = static_cast<int>(i);
        }
        UnlinkAllLocked();
        UnlockAll();
        gate.unlock();
        for (DWORD i = 0; i < count_; ++i) objects_[i]->OnAcquired(self_);
        return abandonedIndex >= 0 ? WAIT_ABANDONED_0 + abandonedIndex : WAIT_OBJECT_0;
      }
      bool giveUp = Expired();
      bool alerted = !giveUp && alertable_ && self_.ApcPending();
      if (giveUp || alerted) UnlinkAllLocked();
      UnlockAll();
      gate.unlock();
      if (giveUp) return WAIT_TIMEOUT;
      if (alerted) {
        self_.RunApcs();
        return WAIT_IO_COMPLETION;
      }
      uint32_t sample = call_.block->Sample();
      if (call_.recheck.load(std::memory_order_acquire)) continue;
      // A pulse may have taken everything for this call since the gate was
      // dropped; its wake-up may have come before the sample above.
      if (call_.status.load(std::memory_order_acquire) != WaitCall::kWaiting) continue;
      if (alertable_ && self_.ApcPending()) continue;
      call_.block->Sleep(sample, SleepDeadline(), external ? &sources_ : nullptr);
      if (selfTimed_) FireDueObjects();
    }
  }

  // Wait-all: takes the external objects (all locked and tested signalled);
  // when one cannot be taken, gives back those taken. Objects of this
  // process cannot change while their locks are held, so they are taken
  // after these, and never fail.
  bool TakeExternal() {
    for (DWORD i = 0; i < count_; ++i) {
      takenAbandoned_[i] = false;
      if (!(externalMask_ & (uint64_t{1} << i))) continue;
      bool abandoned = false;
      if (!objects_[i]->TryConsume(call_.tid, &abandoned)) {
        for (DWORD j = 0; j < i; ++j) {
          if (externalMask_ & (uint64_t{1} << j)) objects_[j]->Unconsume(call_.tid, takenAbandoned_[j]);
        }
        return false;
      }
      takenAbandoned_[i] = abandoned;
    }
    return true;
  }

  // ---- SleepEx ----
  DWORD SleepOnly() {
    for (;;) {
      uint32_t sample = call_.block->Sample();
      if (alertable_ && self_.ApcPending()) {
        self_.RunApcs();
        return WAIT_IO_COMPLETION;
      }
      if (Expired()) return 0;
      call_.block->Sleep(sample, deadline_, nullptr);
    }
  }

  Waitable* const* objects_;
  DWORD count_;
  bool waitAll_;
  int64_t deadline_;
  bool alertable_;
  ThreadObject& self_;
  WaitCall call_;
  WaitEntry entries_[MAXIMUM_WAIT_OBJECTS];
  Waitable* sorted_[MAXIMUM_WAIT_OBJECTS];
  WakeSources sources_;
  uint64_t externalMask_ = 0;
  bool takenAbandoned_[MAXIMUM_WAIT_OBJECTS];
  bool selfTimed_ = false;
};

DWORD WaitForWaitables(Waitable* const* objects, DWORD count, bool waitAll, int64_t deadlineNs,
                       bool alertable) {
  WaitEngine engine(objects, count, waitAll, deadlineNs, alertable);
  return engine.Run();
}

}  // namespace caldre::win32
