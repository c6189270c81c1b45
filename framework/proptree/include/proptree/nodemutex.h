// The lock of a property-tree node: exclusive, re-entrant on the owning
// thread, 16 bytes.
//
// A node has two of them (its node lock and its child lock), and a walk over
// a tree takes one or two per node, so the lock is small (it shares the
// node's first cache lines with what a walk reads) and its uncontended path
// is one compare-exchange and one exchange, without a library call.
//
// - `word_`: the platform's word lock (win32/futexlock.h): 0 free, 1 held,
//   2 held with a thread that may be sleeping. A thread that finds it held
//   spins a short, bounded while, then sleeps on the word; the releasing
//   thread wakes one sleeper only when it finds 2.
// - `owner_`: the holding thread's token (its thread pointer: the address of
//   its control block, the same in every module of the process and read
//   without a call), 0 when free. Only the holder writes its own token and it
//   clears it before it lets go, so a thread that reads its own token is the
//   holder, whatever it reads otherwise.
// - `depth_`: how often the holder has taken it; read and written only by
//   the holder.
//
// lock, unlock and try_lock make it usable with std::lock_guard,
// std::unique_lock and std::scoped_lock. Unlocking a lock that the thread
// does not hold is a fault, as with std::recursive_mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include <win32/futexlock.h>

namespace XMLParse {

class NodeMutex {
 public:
  NodeMutex() = default;
  NodeMutex(const NodeMutex&) = delete;
  NodeMutex& operator=(const NodeMutex&) = delete;

  void lock() {
    const uintptr_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    // A short bounded spin covers holds of a few hundred nanoseconds (a node
    // is held for a lookup or a copy of one value); then the thread sleeps.
    caldre::win32::futexlock::Lock(&word_, 64);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  bool try_lock() {
    const uintptr_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!caldre::win32::futexlock::TryLock(&word_)) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    caldre::win32::futexlock::Unlock(&word_);
  }

  // The calling thread's token: never 0, unique among the threads alive (a
  // lock is never left held by a thread that ended). Not a thread_local of
  // our own: a module with a thread_local of the initial-exec model takes
  // all its thread-local data from the process's small static reserve, and
  // loading modules then fails; the other models cost a call per lock.
  static uintptr_t ThreadToken() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

 private:
  uint32_t word_ = 0;
  uint32_t depth_ = 0;
  std::atomic<uintptr_t> owner_{0};
};

static_assert(sizeof(NodeMutex) == 16, "a node's lock shares the node's first lines");

}  // namespace XMLParse
