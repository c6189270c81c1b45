// Timer-queue timers of the default queue: one service thread keeps the
// timers in due order and hands each expiry to the process thread pool
// (QueueUserWorkItem), so a slow callback never delays another timer.
// Periodic timers are due at fixed steps from their first expiry (no
// drift); an expiry that comes while an earlier callback still runs starts
// a callback of its own, as on Windows.
//
// Deletion: the timer leaves the schedule under the lock, so no callback
// starts after DeleteTimerQueueTimer has taken the lock; callbacks already
// handed to the pool are counted, and the deleter waits for them, returns
// at once, or has an event set when the last ends (CompletionEvent).
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <windows.h>

#include "futex.h"
#include "threadobj.h"

namespace caldre::win32 {
namespace {

struct QueueTimer {
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  int64_t periodNs = 0;  // 0: once
  int64_t dueNs = 0;     // next expiry while scheduled
  bool deleted = false;
  int running = 0;                            // callbacks handed to the pool and not ended
  std::vector<std::thread::id> runningOn;     // the threads running them
  HANDLE completion = nullptr;                // set when the last running callback ends
};

class TimerQueueService {
 public:
  HANDLE Create(WAITORTIMERCALLBACK callback, PVOID parameter, DWORD dueMs, DWORD periodMs, bool once) {
    auto t = std::make_shared<QueueTimer>();
    t->callback = callback;
    t->parameter = parameter;
    t->periodNs = once ? 0 : static_cast<int64_t>(periodMs) * 1000000;
    t->dueNs = MonotonicNs() + static_cast<int64_t>(dueMs) * 1000000;
    std::lock_guard guard(lock_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const uintptr_t id = next_ += 16;
    timers_[id] = t;
    due_.insert({t->dueNs, id});
    wake_.notify_one();
    return reinterpret_cast<HANDLE>(id);
  }

  BOOL Delete(HANDLE handle, HANDLE completion) {
    std::unique_lock guard(lock_);
    auto it = timers_.find(reinterpret_cast<uintptr_t>(handle));
    if (!handle || it == timers_.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::shared_ptr<QueueTimer> t = it->second;
    timers_.erase(it);
    due_.erase({t->dueNs, reinterpret_cast<uintptr_t>(handle)});
    t->deleted = true;
    if (t->running == 0) {
      if (completion && completion != INVALID_HANDLE_VALUE) SetEvent(completion);
      return TRUE;
    }
    if (completion == INVALID_HANDLE_VALUE) {
      const auto self = std::this_thread::get_id();
      if (std::find(t->runningOn.begin(), t->runningOn.end(), self) == t->runningOn.end()) {
        ended_.wait(guard, [&] { return t->running == 0; });
        return TRUE;
      }
    } else if (completion) {
      t->completion = completion;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

 private:
  struct Expiry {
    TimerQueueService* service;
    std::shared_ptr<QueueTimer> timer;
  };

  void Run() {
    ResetInheritedScheduling();
    prctl(PR_SET_NAME, "caldre-timerq", 0, 0, 0);
    std::unique_lock guard(lock_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(guard);
        continue;
      }
      const auto [dueNs, id] = *due_.begin();
      const int64_t now = MonotonicNs();
      if (dueNs > now) {
        wake_.wait_for(guard, std::chrono::nanoseconds(dueNs - now));
        continue;
      }
      due_.erase(due_.begin());
      std::shared_ptr<QueueTimer> t = timers_[id];
      if (t->periodNs > 0) {
        t->dueNs += t->periodNs;
        due_.insert({t->dueNs, id});
      }
      ++t->running;
      auto* expiry = new Expiry{this, t};
      if (!QueueUserWorkItem(&Fire, expiry, WT_EXECUTELONGFUNCTION)) {
        delete expiry;
        --t->running;
      }
    }
  }

  static DWORD WINAPI Fire(LPVOID context) {
    std::unique_ptr<Expiry> expiry(static_cast<Expiry*>(context));
    TimerQueueService& s = *expiry->service;
    QueueTimer& t = *expiry->timer;
    {
      std::lock_guard guard(s.lock_);
      t.runningOn.push_back(std::this_thread::get_id());
    }
    t.callback(t.parameter, TRUE);
    std::lock_guard guard(s.lock_);
    t.runningOn.erase(std::find(t.runningOn.begin(), t.runningOn.end(), std::this_thread::get_id()));
    if (--t.running == 0 && t.deleted) {
      if (t.completion) SetEvent(t.completion), t.completion = nullptr;
      s.ended_.notify_all();
    }
    return 0;
  }

  std::mutex lock_;
  std::condition_variable wake_;   // the service thread: a new first timer
  std::condition_variable ended_;  // deleters: a callback ended
  bool started_ = false;
  uintptr_t next_ = 0x7100000;
  std::map<uintptr_t, std::shared_ptr<QueueTimer>> timers_;
  std::set<std::pair<int64_t, uintptr_t>> due_;
};

TimerQueueService& Service() {
  static TimerQueueService* service = new TimerQueueService;  // its thread outlives static destruction
  return *service;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                           DWORD DueTime, DWORD Period, ULONG Flags) {
  if (!phNewTimer || !Callback || TimerQueue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phNewTimer = Service().Create(Callback, Parameter, DueTime, Period, (Flags & WT_EXECUTEONLYONCE) != 0);
  return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent) {
  if (TimerQueue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Service().Delete(Timer, CompletionEvent);
}
