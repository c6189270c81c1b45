// Internal: waitable timers and the timer service.
//
// One service thread keeps the armed timers ordered by due time (CLOCK_
// MONOTONIC nanoseconds) and sleeps on a futex with an absolute deadline,
// with 1 ns timer slack and, where permitted, a real-time policy just above
// that of THREAD_PRIORITY_TIME_CRITICAL threads. A thread that waits on a
// timer does not depend on that thread: it sleeps until the due time itself
// and fires the timer when it wakes (Waitable::SelfDeadline), which saves a
// cross-thread wake-up; whichever comes first fires, once.
//
// When a timer is due it is signalled, its completion routine is queued as
// an APC to the thread that set it, and a periodic timer is put back at
// due + period: the schedule follows the due times, never the wake-up
// times, so it does not drift. A timer that falls behind by whole periods
// skips them (counted) and keeps the phase.
#pragma once

#include <memory>

#include "wait.h"

namespace caldre::win32 {

class ThreadObject;

class TimerObject final : public Waitable {
 public:
  explicit TimerObject(bool manualReset) : Waitable(ObjectKind::WaitableTimer), manual_(manualReset) {}
  ~TimerObject() override;

  // Arms the timer: due time on CLOCK_MONOTONIC, period in ns (0: once).
  // The state becomes non-signalled and a pending completion routine of an
  // earlier setting is dropped. A due time already past fires at once.
  void Set(int64_t dueNs, int64_t periodNs, PTIMERAPCROUTINE routine, LPVOID arg);
  // Stops the timer; the signal state is left as it is.
  void Cancel();
  // Service thread: the timer's due time `seq` has come.
  void Fire(uint64_t seq);

  int64_t SelfDeadline() override;
  void OnSelfDeadline(int64_t nowNs) override;

  bool IsSignalledFor(DWORD) const override { return signalled_; }
  bool AnySignal() const override { return signalled_; }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    if (!signalled_) return false;
    if (!manual_) signalled_ = false;
    return true;
  }

  // Test and diagnostic view.
  struct State {
    bool active;
    int64_t dueNs;     // next due time
    int64_t periodNs;
    uint64_t fired;    // expirations signalled since the last Set
    uint64_t skipped;  // periods skipped because the service was late
  };
  State Snapshot();

  // Service bookkeeping, guarded by the service's lock.
  bool scheduled = false;
  int64_t scheduledDue = 0;
  uint64_t scheduledSeq = 0;

 private:
  void FireLocked(WakeList& wakes);

  const bool manual_;
  bool signalled_ = false;
  bool active_ = false;
  int64_t due_ = 0;
  int64_t period_ = 0;
  uint64_t seq_ = 0;
  uint64_t fired_ = 0;
  uint64_t skipped_ = 0;
  PTIMERAPCROUTINE routine_ = nullptr;
  LPVOID arg_ = nullptr;
  std::weak_ptr<ThreadObject> target_;
};

// The state of the timer behind a handle (tests); false for other handles.
bool TimerStateForHandle(HANDLE h, TimerObject::State* state);

}  // namespace caldre::win32
