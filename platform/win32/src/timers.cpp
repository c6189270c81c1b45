// Waitable timers and the timer service thread (see timerobj.h).
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "objnames.h"
#include "threadobj.h"
#include "timerobj.h"

namespace caldre::win32 {
namespace {

constexpr int64_t kEpochDiffTicks = 116444736000000000;  // 1601-01-01 to 1970-01-01
constexpr int kServicePriority = 21;                     // above TIME_CRITICAL threads (20)

struct Key {
  int64_t due;
  uint64_t seq;
  TimerObject* timer;
  bool operator<(const Key& o) const { return std::tie(due, seq, timer) < std::tie(o.due, o.seq, o.timer); }
};

class TimerService {
 public:
  void Schedule(TimerObject* t, int64_t due, uint64_t seq) {
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      EnsureThreadLocked();
      if (t->scheduled) queue_.erase(Key{t->scheduledDue, t->scheduledSeq, t});
      queue_.insert(Key{due, seq, t});
      t->scheduled = true;
      t->scheduledDue = due;
      t->scheduledSeq = seq;
      if (queue_.begin()->timer == t) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        wake = true;
      }
    }
    if (wake) FutexWake(&generation_, 1);
  }

  void Unschedule(TimerObject* t) {
    std::lock_guard guard(lock_);
    if (!t->scheduled) return;
    queue_.erase(Key{t->scheduledDue, t->scheduledSeq, t});
    t->scheduled = false;
  }

 private:
  void EnsureThreadLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    pthread_setname_np(pthread_self(), "caldre-timers");
    sched_param p{};
    p.sched_priority = kServicePriority;
    sched_setscheduler(0, SCHED_FIFO, &p);  // quietly stays normal when not permitted
    std::vector<std::pair<uint64_t, std::shared_ptr<KernelObject>>> due;
    for (;;) {
      int64_t next = kNoDeadline;
      uint32_t generation;
      {
        std::lock_guard guard(lock_);
        int64_t now = MonotonicNs();
        while (!queue_.empty() && queue_.begin()->due <= now) {
          Key key = *queue_.begin();
          queue_.erase(queue_.begin());
          key.timer->scheduled = false;
          // Null while the timer is being destroyed; its destructor then
          // waits for this lock and finds nothing to remove.
          if (auto object = key.timer->weak_from_this().lock()) due.emplace_back(key.seq, std::move(object));
        }
        if (!queue_.empty()) next = queue_.begin()->due;
        generation = generation_.load(std::memory_order_acquire);
      }
      if (!due.empty()) {
        for (auto& [seq, object] : due) static_cast<TimerObject*>(object.get())->Fire(seq);
        due.clear();
        continue;
      }
      FutexWaitUntil(&generation_, generation, next);
    }
  }

  FutexLock lock_;
  std::set<Key> queue_;
  std::atomic<uint32_t> generation_{0};
  bool started_ = false;
};

TimerService& Service() {
  static TimerService* service = new TimerService;  // runs until the process ends
  return *service;
}

uint64_t NowFileTime() { return static_cast<uint64_t>(RealtimeNs() / 100 + kEpochDiffTicks); }

}  // namespace

TimerObject::~TimerObject() {
  Service().Unschedule(this);
  if (auto target = target_.lock()) target->RemoveApcs(this);
}

void TimerObject::Set(int64_t dueNs, int64_t periodNs, PTIMERAPCROUTINE routine, LPVOID arg) {
  std::shared_ptr<ThreadObject> setter = routine ? CurrentThreadShared() : nullptr;
  WakeList wakes;
  Lock();
  ++seq_;
  signalled_ = false;
  if (auto old = target_.lock()) old->RemoveApcs(this);
  routine_ = routine;
  arg_ = arg;
  target_ = setter;
  due_ = dueNs;
  period_ = periodNs;
  fired_ = 0;
  skipped_ = 0;
  active_ = true;
  if (dueNs <= MonotonicNs()) {
    FireLocked(wakes);
  } else {
    Service().Schedule(this, due_, seq_);
  }
  Unlock();
}

void TimerObject::Cancel() {
  Lock();
  ++seq_;
  active_ = false;
  if (auto target = target_.lock()) target->RemoveApcs(this);
  Service().Unschedule(this);
  Unlock();
}

void TimerObject::Fire(uint64_t seq) {
  WakeList wakes;
  Lock();
  if (active_ && seq == seq_) FireLocked(wakes);
  Unlock();
}

int64_t TimerObject::SelfDeadline() {
  Lock();
  int64_t due = active_ ? due_ : kNoDeadline;
  Unlock();
  return due;
}

void TimerObject::OnSelfDeadline(int64_t nowNs) {
  WakeList wakes;
  Lock();
  if (active_ && due_ <= nowNs) FireLocked(wakes);
  Unlock();
}

void TimerObject::FireLocked(WakeList& wakes) {
  signalled_ = true;
  ++fired_;
  GrantWaiters(wakes);
  if (routine_) {
    if (auto target = target_.lock()) {
      uint64_t ft = NowFileTime();
      Apc apc;
      apc.timer = routine_;
      apc.timerArg = arg_;
      apc.timeLow = static_cast<DWORD>(ft);
      apc.timeHigh = static_cast<DWORD>(ft >> 32);
      apc.owner = this;
      target->QueueApc(apc);
    }
  }
  if (period_ > 0) {
    int64_t next = due_ + period_;
    int64_t now = MonotonicNs();
    if (next <= now) {
      int64_t missed = (now - due_) / period_;
      skipped_ += static_cast<uint64_t>(missed);
      next = due_ + (missed + 1) * period_;
    }
    due_ = next;
    ++seq_;
    Service().Schedule(this, due_, seq_);
  } else {
    active_ = false;
    Service().Unschedule(this);
  }
}

TimerObject::State TimerObject::Snapshot() {
  Lock();
  State s{active_, due_, period_, fired_, skipped_};
  Unlock();
  return s;
}

bool TimerStateForHandle(HANDLE h, TimerObject::State* state) {
  auto t = LookupHandleAs<TimerObject>(h, ObjectKind::WaitableTimer);
  if (!t) return false;
  *state = t->Snapshot();
  return true;
}

namespace {

std::shared_ptr<TimerObject> LookupTimer(HANDLE h) {
  auto t = LookupHandleAs<TimerObject>(h, ObjectKind::WaitableTimer);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

// A Windows due time (negative: relative 100-ns units; otherwise an
// absolute UTC FILETIME) on CLOCK_MONOTONIC.
int64_t DueOnMonotonic(LONGLONG due) {
  const int64_t now = MonotonicNs();
  __int128 target;
  if (due < 0) {
    target = static_cast<__int128>(now) - static_cast<__int128>(due) * 100;
  } else {
    __int128 wallDue = (static_cast<__int128>(due) - kEpochDiffTicks) * 100;
    target = static_cast<__int128>(now) + (wallDue - RealtimeNs());
  }
  constexpr int64_t kFar = INT64_MAX / 2;
  if (target > kFar) return kFar;
  if (target < 0) return 0;
  return static_cast<int64_t>(target);
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, LPCWSTR lpTimerName) {
  return CreateObjectHandle(lpTimerName, ObjectKind::WaitableTimer,
                            [&] { return std::make_shared<TimerObject>(bManualReset != FALSE); });
}

HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                              DWORD) {
  constexpr DWORD kKnown = CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
  if (dwFlags & ~kKnown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Every timer here has the high resolution.
  return CreateWaitableTimerW(lpTimerAttributes, (dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0, lpTimerName);
}

BOOL SetWaitableTimerEx(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                        PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, PREASON_CONTEXT,
                        ULONG) {
  auto t = LookupTimer(hTimer);
  if (!t) return FALSE;
  if (!lpDueTime || lPeriod < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t->Set(DueOnMonotonic(lpDueTime->QuadPart), static_cast<int64_t>(lPeriod) * 1000000, pfnCompletionRoutine,
         lpArgToCompletionRoutine);
  return TRUE;
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume) {
  if (!SetWaitableTimerEx(hTimer, lpDueTime, lPeriod, pfnCompletionRoutine, lpArgToCompletionRoutine, nullptr, 0)) {
    return FALSE;
  }
  // As on a system without wake support: the timer is set, and the caller
  // learns that the resume request was not honoured.
  if (fResume) SetLastError(ERROR_NOT_SUPPORTED);
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE hTimer) {
  auto t = LookupTimer(hTimer);
  if (!t) return FALSE;
  t->Cancel();
  return TRUE;
}
