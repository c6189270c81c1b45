// The process thread pool behind QueueUserWorkItem.
//
// Items wait in one FIFO queue under a short lock (a futex lock that spins
// before it sleeps: with a std::mutex the workers racing for an item went to
// sleep in the kernel). A worker that finds the queue empty sleeps on a
// futex word of its own; sleepers form a stack, the worker that went to
// sleep last is woken first (its cache and its CPU are the warmest). A
// worker whose last idle spell was short (the next item came within
// kSpinNs) first watches the queue for kSpinNs without the lock: a stream of
// back-to-back bursts - the jobs of frames converted one after the other -
// then finds its workers awake. It does not spin otherwise: the scheduler
// charges a spinner's time against its next wake-up, which then comes later
// than a sleeper's (measured: 116-130 us instead of 21-38 us for one item
// after 2 ms of idleness when every idle spell spun).
//
// Every queued item has a worker on its way: when more items wait than
// workers are spinning or already woken, the queuer wakes one sleeper (the
// futex wake is made after the lock is released, so the sleeper does not
// run into a held lock) or, when none sleeps, starts a new worker (up to
// kMaxWorkers). So an item that waits for a later item never deadlocks the
// pool, and a burst of items - the jobs of one split picture conversion - is
// taken by workers still on a CPU instead of paying a wake-up per item.
// Idle sleepers end after kIdleTimeout. WT_EXECUTELONGFUNCTION needs nothing
// more under this rule.
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

#include "futex.h"
#include "threadobj.h"

namespace caldre::win32 {
namespace {

constexpr int kMaxWorkers = 256;
constexpr int64_t kIdleTimeoutNs = int64_t{30} * 1000000000;
// How long a worker that ran out of items may watch for more before it
// sleeps: longer than a split frame conversion of 1080p and the gap to the
// next one (a helper that came late, or was preempted on a loaded machine,
// is idle that long), so that the jobs of back-to-back frames find their
// workers awake; 50 us let a loaded machine fall into waking every helper.
constexpr int64_t kSpinNs = 200000;

struct Item {
  LPTHREAD_START_ROUTINE function;
  PVOID context;
};

// A sleeping worker: the futex word a waker bumps, and whether a queuer has
// taken it off the stack (both under the pool's lock).
struct Sleeper {
  std::atomic<uint32_t> word{0};
  bool woken = false;
};

class Pool {
 public:
  bool Queue(const Item& item) {
    uint32_t* wake = nullptr;
    {
      std::lock_guard guard(lock_);
      items_.push_back(item);
      queued_.store(items_.size(), std::memory_order_release);
      if (items_.size() > static_cast<size_t>(spinning_ + waking_)) {
        if (!sleepers_.empty()) {
          Sleeper* s = sleepers_.back();
          sleepers_.pop_back();
          s->woken = true;
          ++waking_;
          // Bumped under the lock: the sleeper cannot leave before it sees
          // `woken`; only the system call below runs after the lock.
          s->word.fetch_add(1, std::memory_order_release);
          wake = FutexAddress(&s->word);
        } else if (workers_ < kMaxWorkers) {
          try {
            std::thread([this] { Work(); }).detach();
            ++workers_;
            ++waking_;
          } catch (const std::system_error&) {
            if (workers_ == 0) {
              items_.pop_back();
              queued_.store(items_.size(), std::memory_order_release);
              return false;
            }
          }
        }
      }
    }
    // The word may belong to a worker that has moved on: a stray wake only
    // makes a futex wait look again.
    if (wake) FutexWake(wake, 1);
    return true;
  }

 private:
  void Work() {
    ResetInheritedScheduling();
    prctl(PR_SET_NAME, "caldre-pool", 0, 0, 0);
    std::unique_lock guard(lock_);
    --waking_;
    bool spin = false;     // the last idle spell was short
    int64_t idleFrom = 0;  // when the queue was last found empty (0: busy since)
    for (;;) {
      if (!items_.empty()) {
        if (idleFrom != 0) spin = MonotonicNs() - idleFrom <= kSpinNs;
        idleFrom = 0;
        const Item item = items_.front();
        items_.pop_front();
        queued_.store(items_.size(), std::memory_order_release);
        guard.unlock();
        item.function(item.context);
        guard.lock();
        continue;
      }
      if (idleFrom == 0) idleFrom = MonotonicNs();
      // Watch the queue for a while without the lock ...
      if (spin) {
        ++spinning_;
        guard.unlock();
        Spin(idleFrom + kSpinNs);
        guard.lock();
        --spinning_;
        if (!items_.empty()) continue;
      }
      // ... then sleep until a queuer takes this worker off the stack.
      Sleeper self;
      sleepers_.push_back(&self);
      const int64_t deadline = MonotonicNs() + kIdleTimeoutNs;
      for (;;) {
        const uint32_t seen = self.word.load(std::memory_order_acquire);
        guard.unlock();
        FutexWaitUntil(&self.word, seen, deadline);
        guard.lock();
        if (self.woken) break;
        if (MonotonicNs() >= deadline) {
          sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
          --workers_;
          return;
        }
      }
      --waking_;
    }
  }

  // Returns when an item waits or at `until`.
  void Spin(int64_t until) const {
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_acquire) != 0) return;
        CpuRelax();
      }
      if (MonotonicNs() >= until) return;
    }
  }

  FutexLock lock_;  // held for a few instructions: waiters spin before they sleep
  std::deque<Item> items_;
  std::atomic<size_t> queued_{0};  // items_.size(), for the spinners
  std::vector<Sleeper*> sleepers_;  // the last one sleeps the shortest
  int spinning_ = 0;                // workers watching the queue
  int waking_ = 0;                  // workers woken or started, not yet back at the queue
  int workers_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // workers may outlive static destruction
  return *pool;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, PVOID Context, ULONG) {
  if (!Function) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ThePool().Queue(Item{Function, Context})) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
