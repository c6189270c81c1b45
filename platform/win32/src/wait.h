// Internal: the one wait primitive behind every waitable kernel object.
//
// How a wait works
// ----------------
// Every waiting thread owns a WaitBlock: one 32-bit futex word that other
// threads bump to wake it. A wait in progress is a WaitCall on the waiter's
// stack, linked into each object's FIFO waiter list through one WaitEntry per
// object. Each object has its own small futex lock; there is no global lock.
//
// * Wait-any: when an object becomes signalled, the signalling thread (under
//   the object's lock) walks the waiter list and hands the object to the
//   first waiters that may take it: it claims the WaitCall with one
//   compare-and-swap of its status (so a call waiting on several objects is
//   satisfied exactly once), consumes the signal on the waiter's behalf
//   (auto-reset, semaphore count, mutex ownership), unlinks the entry and
//   wakes the waiter's block. A waiter that times out or is alerted races for
//   the same status word, so a signal is never consumed for a thread that
//   has already given up.
// * Wait-all: signallers only flag the call for a re-check and wake it; the
//   waiter takes the locks of all its objects (in address order), and takes
//   every object at once or none. No partial acquisition is ever visible.
// * Before blocking, a wait-any first tries the objects in index order, so
//   the lowest signalled index wins.
//
// Adding a waitable kind
// ----------------------
// Derive from Waitable and implement, all called with the object's lock held
// (Lock()/Unlock()):
//   IsSignalledFor(tid)   may thread `tid` take the object now?
//   TryConsume(tid, &ab)  take it for `tid` (clear an auto-reset state,
//                         count down, record the owner); false when it is
//                         not available after all; `ab` reports an
//                         abandoned mutex.
// Whenever the object's state changes so that a waiter may proceed, call,
// with the lock held:
//   GrantWaiters(wakes)   and after Unlock(): wakes.WakeAll().
// Optional hooks:
//   AnySignal()           cheap test that stops GrantWaiters early.
//   OnWaitersChanged(b)   the waiter list became non-empty/empty (the event
//                         uses it to switch off its lock-free fast paths).
//   TryAcquireUnlocked()  a lock-free attempt for the first try of a wait.
//   OnAcquired(thread)    runs on the waiting thread after it took the
//                         object (the mutex records its owner there).
//   SelfDeadline(), OnSelfDeadline(now)
//                         for kinds that signal themselves at a known time
//                         (timers): waiters sleep until then and fire it.
//
// Signals from outside the process
// --------------------------------
// A kind whose state is changed by something that cannot call
// GrantWaiters() - another process's futex in shared memory, a pidfd that
// becomes readable when a child ends - overrides CollectWakeSources(): it
// adds the futex words (with the value it read *before* testing its state)
// and/or file descriptors whose change means "look at me again". A waiter on
// such an object sleeps on its own block and on those sources at once
// (futex_waitv for futexes; ppoll for descriptors) and, after every wake-up,
// takes each object's lock and tests IsSignalledFor()/TryConsume() itself,
// in index order; signals of its other objects only ask it to look (as for
// a wait-all), so the lowest signalled index still wins. The kind only has to make its state
// test and consumption correct (atomic in shared memory, for instance) and
// to change the futex word on every signal. Another process can take such
// an object between a waiter's test and its take, so a wait for all takes
// the external objects first and gives back what it took (Unconsume) when
// one of them is gone, then looks again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <windows.h>

#include "futex.h"
#include "kobject.h"

namespace caldre::win32 {

class ThreadObject;

// Extra things a waiter sleeps on besides its own block (see above).
struct WakeSources {
  static constexpr int kMax = 16;
  struct Futex {
    uint32_t* word;
    uint32_t expected;
    bool shared;  // true for a word in memory shared between processes
  };
  Futex futexes[kMax];
  int futexCount = 0;
  int fds[kMax];
  int fdCount = 0;

  bool AddFutex(uint32_t* word, uint32_t expected, bool shared) {
    if (futexCount == kMax) return false;
    futexes[futexCount++] = {word, expected, shared};
    return true;
  }
  bool AddFd(int fd) {
    if (fdCount == kMax) return false;
    fds[fdCount++] = fd;
    return true;
  }
  bool Empty() const { return futexCount == 0 && fdCount == 0; }
};

// The sleep word of one thread. Blocks are never freed (a block is reused
// by later threads), so a late wake-up can reach a block safely; it is then
// only a spurious wake-up, which every sleeper tolerates.
class WaitBlock {
 public:
  static WaitBlock* Allocate();
  static void Free(WaitBlock* block);

  // The value to pass to Sleep(): read it before testing the condition.
  uint32_t Sample() const { return word_.load(std::memory_order_acquire) & ~kModeMask; }

  // Wakes the owner if it sleeps; otherwise makes its next Sleep() return.
  void Wake();

  // Sleeps until Wake() after `sample` was read, an external source
  // fires, or the CLOCK_MONOTONIC deadline passes. Spurious returns happen.
  void Sleep(uint32_t sample, int64_t deadlineNs, const WakeSources* sources);

 private:
  static constexpr uint32_t kFutexSleep = 1;
  static constexpr uint32_t kPollSleep = 2;
  static constexpr uint32_t kModeMask = 3;
  static constexpr uint32_t kStep = 4;

  void SleepPolling(uint32_t sample, int64_t deadlineNs, const WakeSources& sources);
  void SleepVector(uint32_t sample, int64_t deadlineNs, const WakeSources& sources);

  std::atomic<uint32_t> word_{0};
  int eventFd_ = -1;  // made on first descriptor wait, kept for the block's life
  WaitBlock* nextFree_ = nullptr;
};

struct WaitEntry;
class Waitable;

// One wait in progress; lives on the waiting thread's stack.
struct WaitCall {
  static constexpr uint32_t kWaiting = 0xFFFFFFFFu;
  static constexpr uint32_t kClaiming = 0xFFFFFFFEu;
  static constexpr uint32_t kCancelled = 0xFFFFFFFDu;
  static constexpr uint32_t kAbandonedFlag = 0x80;  // granted: index | flag

  std::atomic<uint32_t> status{kWaiting};
  std::atomic<bool> recheck{false};  // wait-all: something changed
  WaitBlock* block = nullptr;
  DWORD tid = 0;
  bool waitAll = false;
  bool external = false;  // wait-any with an external object: look, don't claim
  // Wait-all: everything the call waits on, so that a PulseEvent can look at
  // the other objects and take them all for the waiter (see SettleAll).
  Waitable* const* objects = nullptr;
  WaitEntry* entries = nullptr;
  DWORD count = 0;
  uint64_t externalMask = 0;
};

// Trivial on purpose: a wait keeps 64 of them on its stack and fills only
// those it uses.
struct WaitEntry {
  WaitEntry* prev;
  WaitEntry* next;
  WaitCall* call;
  uint32_t index;
  bool linked;
};

// Blocks to wake once the object lock is released.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { WakeAll(); }
  void Add(WaitBlock* block) {
    if (count_ == kInline) {
      block->Wake();  // rare: many waiters at once; waking under the lock is safe
      return;
    }
    blocks_[count_++] = block;
  }
  void WakeAll() {
    for (int i = 0; i < count_; ++i) blocks_[i]->Wake();
    count_ = 0;
  }

 private:
  static constexpr int kInline = 32;
  WaitBlock* blocks_[kInline];
  int count_ = 0;
};

class Waitable : public KernelObject {
 public:
  explicit Waitable(ObjectKind kind) : KernelObject(kind) {}
  Waitable* AsWaitable() override { return this; }

  // ---- implemented by each kind; the object's lock is held ----
  virtual bool IsSignalledFor(DWORD tid) const = 0;
  virtual bool TryConsume(DWORD tid, bool* abandoned) = 0;
  // External kinds: undoes one TryConsume (see above).
  virtual void Unconsume(DWORD /*tid*/, bool /*abandoned*/) {}
  virtual bool AnySignal() const { return true; }
  virtual void OnWaitersChanged(bool /*hasWaiters*/) {}

  // ---- optional, called without the lock ----
  enum class Fast { NeedsLock, NotSignalled, Acquired };
  virtual Fast TryAcquireUnlocked(DWORD /*tid*/) { return Fast::NeedsLock; }
  virtual void OnAcquired(ThreadObject& /*self*/) {}
  // Adds external wake sources; returns false for kinds without any.
  virtual bool CollectWakeSources(WakeSources& /*sources*/) { return false; }
  // Timers: the CLOCK_MONOTONIC time at which the object will signal by
  // itself (kNoDeadline for none). A waiter sleeps no longer than that and
  // then calls OnSelfDeadline(), which signals the object if it is due; the
  // wake-up thus needs no other thread.
  virtual int64_t SelfDeadline() { return kNoDeadline; }
  virtual void OnSelfDeadline(int64_t /*nowNs*/) {}

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // With the lock held: hands the object to waiting threads, FIFO.
  void GrantWaiters(WakeList& wakes);

  // For a signal that lasts only while the lock is held (PulseEvent): as
  // GrantWaiters, and a wait-all waiter whose other objects are all
  // signalled is given every object at once, as Windows releases any thread
  // that can be released at that moment; a wait-any waiter that also waits
  // on an external object is handed this one like any other (it could not
  // look in time). Needs the object locked, and LockOutWaitAll() held when
  // it has wait-all waiters; a wait-all waiter is then never partway through
  // its own look, and nothing else holds two object locks.
  void GrantWaitersSettlingWaitAll(WakeList& wakes);
  bool HasWaitAllWaiters() const { return waitAllCount_.load(std::memory_order_acquire) != 0; }

  // Test hook: threads currently registered as waiting on the object. A
  // registered thread sees every later signal (PulseEvent included).
  size_t WaiterCount() const { return waiterCount_.load(std::memory_order_acquire); }

 private:
  friend class WaitEngine;
  void Link(WaitEntry* entry);
  void Unlink(WaitEntry* entry);

  void Grant(WakeList& wakes, bool settleWaitAll);
  static bool SettleAll(Waitable* self, WaitCall* call, WakeList& wakes);

  FutexLock lock_;
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
  std::atomic<size_t> waiterCount_{0};
  std::atomic<size_t> waitAllCount_{0};
};

// Wait-all waiters look at their objects under this lock, shared; a pulse
// that must settle wait-all waiters takes it alone, before any object lock.
std::unique_lock<std::shared_mutex> LockOutWaitAll();

// Waits on `count` objects (0 to MAXIMUM_WAIT_OBJECTS; 0 only sleeps, for
// SleepEx) with the Windows results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i,
// WAIT_TIMEOUT, WAIT_IO_COMPLETION. `deadlineNs` is absolute
// CLOCK_MONOTONIC; kNoDeadline waits forever; a deadline in the past polls.
// The caller keeps the objects alive and has validated the arguments
// (wait-all objects must be distinct). Other services (message queues,
// processes) call this with their own Waitable objects added.
DWORD WaitForWaitables(Waitable* const* objects, DWORD count, bool waitAll, int64_t deadlineNs,
                       bool alertable);

}  // namespace caldre::win32
