// Internal: events, mutexes and semaphores as Waitable kinds.
//
// A named object keeps its state in shared memory (sharedobj.h) so that
// other processes share it: such an object holds its SharedObject and
// behaves as an external waitable (its waiters test it themselves). Unnamed
// objects keep their state here and hand themselves to waiters directly.
#pragma once

#include <climits>
#include <memory>

#include "sharedobj.h"
#include "wait.h"

namespace caldre::win32 {

class ThreadObject;

class EventObject final : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState)
      : Waitable(ObjectKind::Event), manual_(manualReset), word_(initialState ? kSignalled : 0) {}
  explicit EventObject(std::shared_ptr<SharedObject> shared)
      : Waitable(ObjectKind::Event), manual_(shared->EventManual()), word_(0), shared_(std::move(shared)) {}

  void Set();
  void Reset();
  void Pulse();
  bool IsSet() const { return IsSignalledFor(0); }

  bool IsSignalledFor(DWORD) const override {
    if (shared_) return shared_->EventIsSet();
    return (word_.load(std::memory_order_acquire) & kSignalled) != 0;
  }
  bool AnySignal() const override { return IsSignalledFor(0); }
  bool TryConsume(DWORD, bool* abandoned) override;
  void Unconsume(DWORD tid, bool abandoned) override;
  void OnWaitersChanged(bool hasWaiters) override;
  Fast TryAcquireUnlocked(DWORD) override;
  bool CollectWakeSources(WakeSources& sources) override;

 private:
  // While kWaiters is set, kSignalled changes only under the object lock;
  // without waiters, set, reset and consume run lock-free.
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kWaiters = 2;
  const bool manual_;
  std::atomic<uint32_t> word_;
  const std::shared_ptr<SharedObject> shared_;  // named: the state is there
};

class MutexObject final : public Waitable {
 public:
  MutexObject() : Waitable(ObjectKind::Mutex) {}
  explicit MutexObject(std::shared_ptr<SharedObject> shared)
      : Waitable(ObjectKind::Mutex), shared_(std::move(shared)) {}

  // Creation with the calling thread as owner.
  void InitOwner(DWORD tid) {
    owner_ = tid;
    recursion_ = 1;
  }
  enum class Release { Ok, NotOwner };
  Release ReleaseBy(ThreadObject& self);
  // The owner thread ended: the mutex becomes free and abandoned.
  void Abandon(DWORD tid);

  bool IsSignalledFor(DWORD tid) const override {
    if (shared_) return shared_->MutexFreeFor(tid);
    return owner_ == 0 || owner_ == tid;
  }
  bool AnySignal() const override { return shared_ || owner_ == 0; }
  bool TryConsume(DWORD tid, bool* abandoned) override;
  void Unconsume(DWORD tid, bool abandoned) override;
  void OnAcquired(ThreadObject& self) override;
  bool CollectWakeSources(WakeSources& sources) override;

 private:
  DWORD owner_ = 0;
  LONG recursion_ = 0;
  bool abandoned_ = false;
  const std::shared_ptr<SharedObject> shared_;  // named: the state is there
};

class SemaphoreObject final : public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : Waitable(ObjectKind::Semaphore), count_(initial), max_(maximum) {}
  explicit SemaphoreObject(std::shared_ptr<SharedObject> shared)
      : Waitable(ObjectKind::Semaphore), count_(0), max_(0), shared_(std::move(shared)) {}

  // False (ERROR_TOO_MANY_POSTS) when the count would pass the maximum.
  bool Release(LONG count, LONG* previous);

  bool IsSignalledFor(DWORD) const override { return shared_ ? shared_->SemaphoreAvailable() : count_ > 0; }
  bool AnySignal() const override { return IsSignalledFor(0); }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    if (shared_) return shared_->SemaphoreTake();
    if (count_ <= 0) return false;
    --count_;
    return true;
  }
  void Unconsume(DWORD tid, bool abandoned) override;
  bool CollectWakeSources(WakeSources& sources) override;

 private:
  LONG count_;
  const LONG max_;
  const std::shared_ptr<SharedObject> shared_;  // named: the state is there
};

// The object of a kind around a named object's shared state.
std::shared_ptr<KernelObject> MakeSharedKindObject(ObjectKind kind, std::shared_ptr<SharedObject> shared);

}  // namespace caldre::win32
