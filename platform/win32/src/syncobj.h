// Internal: events, mutexes and semaphores as Waitable kinds.
#pragma once

#include <climits>
#include <memory>

#include "wait.h"

namespace caldre::win32 {

class ThreadObject;

class EventObject final : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState)
      : Waitable(ObjectKind::Event), manual_(manualReset), word_(initialState ? kSignalled : 0) {}

  void Set();
  void Reset();
  void Pulse();
  bool IsSet() const { return (word_.load(std::memory_order_acquire) & kSignalled) != 0; }

  bool IsSignalledFor(DWORD) const override { return (word_.load(std::memory_order_acquire) & kSignalled) != 0; }
  bool AnySignal() const override { return IsSignalledFor(0); }
  bool TryConsume(DWORD, bool* abandoned) override;
  void OnWaitersChanged(bool hasWaiters) override;
  Fast TryAcquireUnlocked(DWORD) override;

 private:
  // While kWaiters is set, kSignalled changes only under the object lock;
  // without waiters, set, reset and consume run lock-free.
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kWaiters = 2;
  const bool manual_;
  std::atomic<uint32_t> word_;
};

class MutexObject final : public Waitable {
 public:
  MutexObject() : Waitable(ObjectKind::Mutex) {}

  // Creation with the calling thread as owner.
  void InitOwner(DWORD tid) {
    owner_ = tid;
    recursion_ = 1;
  }
  enum class Release { Ok, NotOwner };
  Release ReleaseBy(ThreadObject& self);
  // The owner thread ended: the mutex becomes free and abandoned.
  void Abandon(DWORD tid);

  bool IsSignalledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  bool AnySignal() const override { return owner_ == 0; }
  bool TryConsume(DWORD tid, bool* abandoned) override;
  void OnAcquired(ThreadObject& self) override;

 private:
  DWORD owner_ = 0;
  LONG recursion_ = 0;
  bool abandoned_ = false;
};

class SemaphoreObject final : public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : Waitable(ObjectKind::Semaphore), count_(initial), max_(maximum) {}

  // False (ERROR_TOO_MANY_POSTS) when the count would pass the maximum.
  bool Release(LONG count, LONG* previous);

  bool IsSignalledFor(DWORD) const override { return count_ > 0; }
  bool AnySignal() const override { return count_ > 0; }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    if (count_ <= 0) return false;
    --count_;
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
};

}  // namespace caldre::win32
