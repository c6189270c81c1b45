// The lock of a property-tree node: exclusive, re-entrant on the owning
// thread, 16 bytes.
//
// A node has two of them (its node lock and its child lock), and a walk over
// a tree takes one or two per node, so the lock is small (it shares the
// node's first cache lines with what a walk reads) and its uncontended path
// is one compare-exchange and one exchange, without a library call.
//
// - `state_`: 0 free, 1 held, 2 held with a thread that may be waiting. A
//   thread that finds it held spins a short, bounded while, then marks it 2
//   and parks on the word (std::atomic wait); the releasing thread wakes one
//   waiter only when it finds 2.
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
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      LockContended();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  bool try_lock() {
    const uintptr_t self = ThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

  // The calling thread's token: never 0, unique among the threads alive (a
  // lock is never left held by a thread that ended). Not a thread_local of
  // our own: a module with a thread_local of the initial-exec model takes
  // all its thread-local data from the process's small static reserve, and
  // loading modules then fails; the other models cost a call per lock.
  static uintptr_t ThreadToken() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

 private:
  void LockContended() {
    // A short bounded spin covers holds of a few hundred nanoseconds (a node
    // is held for a lookup or a copy of one value); then the thread parks.
    for (int i = 0; i < 64; ++i) {
      __builtin_ia32_pause();
      uint32_t expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{0};
  uint32_t depth_ = 0;
  std::atomic<uintptr_t> owner_{0};
};

static_assert(sizeof(NodeMutex) == 16, "a node's lock shares the node's first lines");

}  // namespace XMLParse
