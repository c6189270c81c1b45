// The process thread pool behind QueueUserWorkItem.
//
// Workers are started on demand: whenever more items wait than workers are
// idle, a new worker starts (up to kMaxWorkers), so an item that waits for a
// later item never deadlocks the pool. Idle workers end after kIdleTimeout.
// WT_EXECUTELONGFUNCTION needs no special treatment under this rule.
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <windows.h>

#include "threadobj.h"

namespace caldre::win32 {
namespace {

constexpr int kMaxWorkers = 256;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

struct Item {
  LPTHREAD_START_ROUTINE function;
  PVOID context;
};

class Pool {
 public:
  bool Queue(const Item& item) {
    std::unique_lock guard(lock_);
    items_.push_back(item);
    if (items_.size() > idle_ && workers_ < kMaxWorkers) {
      try {
        std::thread([this] { Work(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        if (workers_ == 0) {
          items_.pop_back();
          return false;
        }
      }
    }
    wake_.notify_one();
    return true;
  }

 private:
  void Work() {
    ResetInheritedScheduling();
    prctl(PR_SET_NAME, "caldre-pool", 0, 0, 0);
    std::unique_lock guard(lock_);
    for (;;) {
      while (items_.empty()) {
        ++idle_;
        bool woke = wake_.wait_for(guard, kIdleTimeout, [this] { return !items_.empty(); });
        --idle_;
        if (!woke) {
          --workers_;
          return;
        }
      }
      Item item = items_.front();
      items_.pop_front();
      guard.unlock();
      item.function(item.context);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  size_t idle_ = 0;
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
