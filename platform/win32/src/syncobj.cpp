// Events, mutexes and semaphores, and the wait functions over handles.
#include "syncobj.h"

#include <sched.h>

#include <algorithm>

#include "objnames.h"
#include "threadobj.h"
#include "timeslack.h"

namespace caldre::win32 {

// ---------------------------------------------------------------- events

void EventObject::Set() {
  if (shared_) return shared_->EventSet();
  uint32_t w = word_.load(std::memory_order_acquire);
  while (!(w & kWaiters)) {
    if (w & kSignalled) return;
    if (word_.compare_exchange_weak(w, w | kSignalled, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
  }
  WakeList wakes;
  Lock();
  word_.fetch_or(kSignalled, std::memory_order_acq_rel);
  GrantWaiters(wakes);
  Unlock();
}

void EventObject::Reset() {
  if (shared_) return shared_->EventReset();
  uint32_t w = word_.load(std::memory_order_acquire);
  while (!(w & kWaiters)) {
    if (!(w & kSignalled)) return;
    if (word_.compare_exchange_weak(w, w & ~kSignalled, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
  }
  Lock();
  word_.fetch_and(~kSignalled, std::memory_order_acq_rel);
  Unlock();
}

void EventObject::Pulse() {
  if (shared_) return shared_->EventPulse();
  WakeList wakes;
  // A thread waiting for all of several objects is released by the pulse
  // when the others are signalled at this moment, as on Windows; looking at
  // them needs wait-all waiters kept out, and that lock comes first.
  std::unique_lock<std::shared_mutex> waitAllOut;
  for (;;) {
    Lock();
    if (waitAllOut.owns_lock() || !HasWaitAllWaiters()) break;
    Unlock();
    waitAllOut = LockOutWaitAll();
  }
  if (WaiterCount() > 0) {
    word_.fetch_or(kSignalled, std::memory_order_acq_rel);
    // Without the gate the event has no wait-all waiters (it is locked).
    GrantWaitersSettlingWaitAll(wakes);
  }
  word_.fetch_and(~kSignalled, std::memory_order_acq_rel);
  Unlock();
}

bool EventObject::TryConsume(DWORD, bool* abandoned) {
  *abandoned = false;
  if (shared_) return shared_->EventTake();
  uint32_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (!(w & kSignalled)) return false;
    if (manual_) return true;
    if (word_.compare_exchange_weak(w, w & ~kSignalled, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

void EventObject::OnWaitersChanged(bool hasWaiters) {
  if (hasWaiters) {
    word_.fetch_or(kWaiters, std::memory_order_acq_rel);
  } else {
    word_.fetch_and(~kWaiters, std::memory_order_acq_rel);
  }
}

Waitable::Fast EventObject::TryAcquireUnlocked(DWORD) {
  if (shared_) return shared_->EventTake() ? Fast::Acquired : Fast::NotSignalled;
  uint32_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (w & kWaiters) return Fast::NeedsLock;
    if (!(w & kSignalled)) return Fast::NotSignalled;
    if (manual_) return Fast::Acquired;
    if (word_.compare_exchange_weak(w, w & ~kSignalled, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Fast::Acquired;
    }
  }
}

void EventObject::Unconsume(DWORD tid, bool abandoned) {
  if (shared_) shared_->Untake(ObjectKind::Event, tid, abandoned);
}

bool EventObject::CollectWakeSources(WakeSources& sources) {
  if (!shared_) return false;
  shared_->AddWakeSources(sources, false);
  return true;
}

// ---------------------------------------------------------------- mutexes

bool MutexObject::TryConsume(DWORD tid, bool* abandoned) {
  *abandoned = false;
  if (shared_) return shared_->MutexTake(tid, abandoned);
  if (owner_ == tid) {
    if (recursion_ == INT32_MAX) return false;
    ++recursion_;
    return true;
  }
  if (owner_ != 0) return false;
  owner_ = tid;
  recursion_ = 1;
  *abandoned = abandoned_;
  abandoned_ = false;
  return true;
}

void MutexObject::OnAcquired(ThreadObject& self) {
  if (shared_) {
    if (shared_->MutexFirstLevel(self.Tid())) {
      self.AddOwnedMutex(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    return;
  }
  Lock();
  bool first = owner_ == self.Tid() && recursion_ == 1;
  Unlock();
  if (first) self.AddOwnedMutex(std::static_pointer_cast<MutexObject>(shared_from_this()));
}

MutexObject::Release MutexObject::ReleaseBy(ThreadObject& self) {
  bool freed = false;
  if (shared_) {
    switch (shared_->MutexRelease(self.Tid())) {
      case SharedObject::Release::NotOwner: return Release::NotOwner;
      case SharedObject::Release::Held: return Release::Ok;
      case SharedObject::Release::Freed: freed = true; break;
    }
  } else {
    WakeList wakes;
    Lock();
    if (owner_ != self.Tid() || recursion_ <= 0) {
      Unlock();
      return Release::NotOwner;
    }
    if (--recursion_ == 0) {
      owner_ = 0;
      freed = true;
      GrantWaiters(wakes);
    }
    Unlock();
  }
  if (freed) self.RemoveOwnedMutex(this);
  return Release::Ok;
}

void MutexObject::Abandon(DWORD tid) {
  if (shared_) return shared_->MutexAbandon(tid);
  WakeList wakes;
  Lock();
  if (owner_ == tid) {
    owner_ = 0;
    recursion_ = 0;
    abandoned_ = true;
    GrantWaiters(wakes);
  }
  Unlock();
}

void MutexObject::Unconsume(DWORD tid, bool abandoned) {
  if (shared_) shared_->Untake(ObjectKind::Mutex, tid, abandoned);
}

bool MutexObject::CollectWakeSources(WakeSources& sources) {
  if (!shared_) return false;
  shared_->AddWakeSources(sources, true);
  return true;
}

// ---------------------------------------------------------------- semaphores

bool SemaphoreObject::Release(LONG count, LONG* previous) {
  if (shared_) return shared_->SemaphoreRelease(count, previous);
  WakeList wakes;
  Lock();
  if (count_ > max_ - count) {
    Unlock();
    return false;
  }
  if (previous) *previous = count_;
  count_ += count;
  GrantWaiters(wakes);
  Unlock();
  return true;
}

void SemaphoreObject::Unconsume(DWORD tid, bool abandoned) {
  if (shared_) shared_->Untake(ObjectKind::Semaphore, tid, abandoned);
}

bool SemaphoreObject::CollectWakeSources(WakeSources& sources) {
  if (!shared_) return false;
  shared_->AddWakeSources(sources, false);
  return true;
}

std::shared_ptr<KernelObject> MakeSharedKindObject(ObjectKind kind, std::shared_ptr<SharedObject> shared) {
  switch (kind) {
    case ObjectKind::Event: return std::make_shared<EventObject>(std::move(shared));
    case ObjectKind::Mutex: return std::make_shared<MutexObject>(std::move(shared));
    case ObjectKind::Semaphore: return std::make_shared<SemaphoreObject>(std::move(shared));
    default: return nullptr;
  }
}

namespace {

// The signal functions borrow: nothing they do waits for another thread.
template <class T>
T* Borrow(const ObjectRef& ref, ObjectKind kind) {
  T* object = BorrowedAs<T>(ref, kind);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

// ---------------------------------------------------------------- events API

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  SharedInit init;
  init.manualReset = bManualReset != FALSE;
  init.signalled = bInitialState != FALSE;
  return CreateObjectHandle(
      lpName, ObjectKind::Event,
      [&] { return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE); }, nullptr,
      &init);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  if (dwFlags & ~static_cast<DWORD>(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateEventW(lpEventAttributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                      (dwFlags & CREATE_EVENT_INITIAL_SET) != 0, lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return OpenObjectHandle(lpName, ObjectKind::Event); }

BOOL SetEvent(HANDLE hEvent) {
  ObjectRef ref = BorrowHandle(hEvent);
  auto* e = Borrow<EventObject>(ref, ObjectKind::Event);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  ObjectRef ref = BorrowHandle(hEvent);
  auto* e = Borrow<EventObject>(ref, ObjectKind::Event);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
  ObjectRef ref = BorrowHandle(hEvent);
  auto* e = Borrow<EventObject>(ref, ObjectKind::Event);
  if (!e) return FALSE;
  e->Pulse();
  return TRUE;
}

// ---------------------------------------------------------------- mutexes API

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  const DWORD tid = CurrentTid();
  SharedInit init;
  init.ownerTid = bInitialOwner ? tid : 0;
  return CreateObjectHandle(
      lpName, ObjectKind::Mutex,
      [&] {
        auto m = std::make_shared<MutexObject>();
        if (bInitialOwner) m->InitOwner(tid);
        return m;
      },
      [&](KernelObject& object) {
        if (bInitialOwner) {
          CurrentThread().AddOwnedMutex(std::static_pointer_cast<MutexObject>(object.shared_from_this()));
        }
      },
      &init);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) { return OpenObjectHandle(lpName, ObjectKind::Mutex); }

BOOL ReleaseMutex(HANDLE hMutex) {
  ObjectRef ref = BorrowHandle(hMutex);
  auto* m = Borrow<MutexObject>(ref, ObjectKind::Mutex);
  if (!m) return FALSE;
  if (m->ReleaseBy(CurrentThread()) != MutexObject::Release::Ok) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------- semaphores API

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SharedInit init;
  init.count = lInitialCount;
  init.maximum = lMaximumCount;
  return CreateObjectHandle(
      lpName, ObjectKind::Semaphore,
      [&] { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); }, nullptr, &init);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR lpName) { return OpenObjectHandle(lpName, ObjectKind::Semaphore); }

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  ObjectRef ref = BorrowHandle(hSemaphore);
  auto* s = Borrow<SemaphoreObject>(ref, ObjectKind::Semaphore);
  if (!s) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!s->Release(lReleaseCount, lpPreviousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------- waits

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  ObjectRef ref = BorrowHandle(hHandle);
  Waitable* w = ref ? ref->AsWaitable() : nullptr;
  if (!w) return Fail(ERROR_INVALID_HANDLE);
  // A signalled event is taken without leaving the borrowed reference (an
  // alertable wait looks at its APCs first, in the wait engine).
  if (!bAlertable && w->TryAcquireUnlocked(CurrentTid()) == Waitable::Fast::Acquired) {
    w->OnAcquired(CurrentThread());
    return WAIT_OBJECT_0;
  }
  // A wait may block: it holds an owning reference instead.
  std::shared_ptr<KernelObject> object = ref.Share();
  ref.Reset();
  return WaitForWaitables(&w, 1, false, DeadlineAfterMs(dwMilliseconds), bAlertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) return Fail(ERROR_INVALID_PARAMETER);
  if (!lpHandles) return Fail(ERROR_NOACCESS);
  std::shared_ptr<KernelObject> holders[MAXIMUM_WAIT_OBJECTS];
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    holders[i] = LookupHandle(lpHandles[i]);
    objects[i] = holders[i] ? holders[i]->AsWaitable() : nullptr;
    if (!objects[i]) return Fail(ERROR_INVALID_HANDLE);
  }
  if (bWaitAll && nCount > 1) {
    // The same object twice (through any handles) cannot be waited for all.
    Waitable* sorted[MAXIMUM_WAIT_OBJECTS];
    std::copy(objects, objects + nCount, sorted);
    std::sort(sorted, sorted + nCount);
    if (std::adjacent_find(sorted, sorted + nCount) != sorted + nCount) return Fail(ERROR_INVALID_PARAMETER);
  }
  return WaitForWaitables(objects, nCount, bWaitAll != FALSE, DeadlineAfterMs(dwMilliseconds), bAlertable != FALSE);
}

DWORD SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds, BOOL bAlertable) {
  auto signal = LookupHandle(hObjectToSignal);
  auto wait = LookupHandle(hObjectToWaitOn);
  Waitable* w = wait ? wait->AsWaitable() : nullptr;
  if (!signal || !w) return Fail(ERROR_INVALID_HANDLE);
  switch (signal->Kind()) {
    case ObjectKind::Event:
      static_cast<EventObject*>(signal.get())->Set();
      break;
    case ObjectKind::Mutex:
      if (static_cast<MutexObject*>(signal.get())->ReleaseBy(CurrentThread()) != MutexObject::Release::Ok) {
        return Fail(ERROR_NOT_OWNER);
      }
      break;
    case ObjectKind::Semaphore:
      if (!static_cast<SemaphoreObject*>(signal.get())->Release(1, nullptr)) return Fail(ERROR_TOO_MANY_POSTS);
      break;
    default:
      return Fail(ERROR_INVALID_HANDLE);
  }
  return WaitForWaitables(&w, 1, false, DeadlineAfterMs(dwMilliseconds), bAlertable != FALSE);
}

VOID Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  ApplyTimerSlackIfChanged();
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec until = TimespecFromNs(MonotonicNs() + static_cast<int64_t>(dwMilliseconds) * 1000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  return WaitForWaitables(nullptr, 0, false, DeadlineAfterMs(dwMilliseconds), true);
}
