// Locked holders of references, shared between threads, and the handle
// holder.
//
// CAutoObj<T> holds one reference to an AutoObjBase object or a COM
// interface under its own slim reader/writer lock: readers take a new
// reference under the shared lock; writers swap the pointer under the
// exclusive lock and release the old object after leaving it, so that no
// destructor runs while a holder lock is held. CAtomicPtr<T> is the same for
// an interface slot. None of them allocates.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include <unknwn.h>
#include <windows.h>

#include "runtime/synchro.h"

namespace caldre::runtime::detail {
template <class T, class = void>
struct HasUuid : std::false_type {};
template <class T>
struct HasUuid<T, std::void_t<decltype(::caldre::com::uuid_of<T>::value)>> : std::true_type {};

// The identifier a holder of T asks QueryInterface for: T's own, else
// IUnknown.
template <class T>
const IID& HolderIid() {
  if constexpr (HasUuid<T>::value) return ::caldre::com::uuid_of<T>::value;
  else return ::caldre::com::uuid_of<IUnknown>::value;
}
}  // namespace caldre::runtime::detail

template <class T>
class CAutoObj {
 public:
  using element_type = T;

  CAutoObj() { InitializeSRWLock(&lock_); }
  CAutoObj(T* object) : pointer_(object) {  // NOLINT: holders take raw pointers implicitly
    InitializeSRWLock(&lock_);
    if (pointer_) pointer_->AddRef();
  }
  CAutoObj(const CAutoObj& other) : pointer_(other.AutoObjAddRefGet()) { InitializeSRWLock(&lock_); }
  // Interface holders from any object: asks it for T's interface (empty
  // when it lacks it).
  template <class U>
    requires(caldre::runtime::detail::HasUuid<T>::value && std::is_base_of_v<IUnknown, U> &&
             !std::is_base_of_v<T, U>)
  explicit CAutoObj(U* object) {
    InitializeSRWLock(&lock_);
    if (object) object->QueryInterface(caldre::runtime::detail::HolderIid<T>(), reinterpret_cast<void**>(&pointer_));
  }
  ~CAutoObj() {
    T* old = __atomic_exchange_n(&pointer_, nullptr, __ATOMIC_ACQ_REL);
    if (old) old->Release();
  }
  CAutoObj& operator=(const CAutoObj& other) {
    if (this != &other) AutoObjAssign(other);
    return *this;
  }
  CAutoObj& operator=(T* object) {
    AutoObjAssign(object);
    return *this;
  }

  void AutoObjLock(bool exclusive) {
    if (exclusive) AcquireSRWLockExclusive(&lock_);
    else AcquireSRWLockShared(&lock_);
  }
  void AutoObjUnlock(bool exclusive) {
    if (exclusive) ReleaseSRWLockExclusive(&lock_);
    else ReleaseSRWLockShared(&lock_);
  }

  // The held object with a reference for the caller; null when empty.
  T* AutoObjAddRefGet() const {
    SRWGuard guard(lock_, false);
    T* object = __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE);
    if (object) object->AddRef();
    return object;
  }

  T* AutoObjAssign(const CAutoObj& other) { return Swap(other.AutoObjAddRefGet()); }
  // Interface holders: holds T's interface of `object` (empty when the
  // object is null or lacks it), releasing the previous one.
  template <class U>
    requires(caldre::runtime::detail::HasUuid<T>::value && std::is_base_of_v<IUnknown, U>)
  T* AutoObjQueryAssign(U* object) {
    T* next = nullptr;
    if (object) object->QueryInterface(caldre::runtime::detail::HolderIid<T>(), reinterpret_cast<void**>(&next));
    return Swap(next);
  }
  T* AutoObjAssign(T* object) {
    if (object) object->AddRef();
    return Swap(object);
  }
  void AutoObjRelease() { Swap(nullptr); }

  // Another interface of the held object, with its reference; null when
  // empty or when the object lacks it.
  template <class Q = IUnknown>
  Q* AutoObjQuery(REFIID riid) const {
    Q* result = nullptr;
    SRWGuard guard(lock_, false);
    if (T* object = __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE)) {
      object->QueryInterface(riid, reinterpret_cast<void**>(&result));
    }
    return result;
  }

  // Snapshots without the lock and without a reference.
  bool AutoObjIsNull() const { return __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE) == nullptr; }
  T* AutoObjPtr() const { return __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE); }
  // The pointer field, for calls that store a new reference into an empty
  // holder.
  T** AutoObjSlot() { return &pointer_; }

  T* operator->() const { return AutoObjPtr(); }
  explicit operator bool() const { return !AutoObjIsNull(); }

 private:
  // Takes `object` (already referenced) in; releases the old one after the
  // lock is left. Returns the new pointer.
  T* Swap(T* object) {
    T* old;
    {
      SRWGuard guard(lock_, true);
      old = __atomic_exchange_n(&pointer_, object, __ATOMIC_ACQ_REL);
    }
    if (old) old->Release();
    return object;
  }

  T* pointer_ = nullptr;
  mutable SRWLOCK lock_;
};

// The locked interface holder under the name its users give it.
template <class T>
using LockedPtr = CAutoObj<T>;

// The holder operations under the names of the locked-pointer users.
template <class T>
T* LockedPtrGet(const CAutoObj<T>& holder) {
  return holder.AutoObjAddRefGet();
}
template <class T>
void LockedPtrRelease(CAutoObj<T>& holder) {
  holder.AutoObjRelease();
}

// An interface slot that one thread replaces while others read it.
template <class T>
class CAtomicPtr {
 public:
  CAtomicPtr() { InitializeSRWLock(&lock_); }
  CAtomicPtr(const CAtomicPtr& other) : pointer_(other.AtomicPtrGet()) { InitializeSRWLock(&lock_); }
  CAtomicPtr& operator=(const CAtomicPtr& other) {
    if (this != &other) {
      T* object = other.AtomicPtrGet();
      AtomicPtrAssign(object);
      if (object) object->Release();
    }
    return *this;
  }
  ~CAtomicPtr() { AtomicPtrClear(); }

  // The held pointer with a reference for the caller.
  T* AtomicPtrGet() const {
    SRWGuard guard(lock_, false);
    T* object = __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE);
    if (object) object->AddRef();
    return object;
  }
  T* AtomicPtrCopy() const { return AtomicPtrGet(); }

  // Holds `object` (with its own reference); nothing for the pointer already
  // held. Returns the pointer now held.
  T* AtomicPtrAssign(T* object) {
    if (object == __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE)) return object;
    if (object) object->AddRef();
    T* old;
    {
      SRWGuard guard(lock_, true);
      old = __atomic_exchange_n(&pointer_, object, __ATOMIC_ACQ_REL);
    }
    if (old) old->Release();
    return object;
  }
  void AtomicPtrClear() {
    if (T* old = AtomicPtrDetach()) old->Release();
  }
  // Empties the slot and hands its reference to the caller.
  T* AtomicPtrDetach() {
    SRWGuard guard(lock_, true);
    return __atomic_exchange_n(&pointer_, nullptr, __ATOMIC_ACQ_REL);
  }

  void AtomicPtrLock(bool exclusive) {
    if (exclusive) AcquireSRWLockExclusive(&lock_);
    else AcquireSRWLockShared(&lock_);
  }
  void AtomicPtrUnlock(bool exclusive) {
    if (exclusive) ReleaseSRWLockExclusive(&lock_);
    else ReleaseSRWLockShared(&lock_);
  }
  bool AtomicPtrIsNull() const { return __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE) == nullptr; }
  T* AtomicPtrRaw() const { return __atomic_load_n(&pointer_, __ATOMIC_ACQUIRE); }
  // The holder form of the raw accessor (ObjectVal of a holder uses it).
  T* AutoObjPtr() const { return AtomicPtrRaw(); }

 private:
  T* pointer_ = nullptr;
  mutable SRWLOCK lock_;
};

// Owns one Win32 handle. Both 0 and -1 count as no handle. No lock: the
// owner serialises it.
class CHandleHolder {
 public:
  CHandleHolder() = default;
  explicit CHandleHolder(HANDLE handle) : handle_(handle) {}
  CHandleHolder(const CHandleHolder&) = delete;
  CHandleHolder& operator=(const CHandleHolder&) = delete;
  ~CHandleHolder() { HandleClose(); }

  static bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  bool HandleIsValid() const { return IsValidHandle(handle_); }
  bool HandleIsNull() const { return !HandleIsValid(); }
  HANDLE HandleGet() const { return HandleIsValid() ? handle_ : nullptr; }

  // Closes a valid handle; the holder then holds 0. S_OK when nothing was
  // held or the close succeeded, else the close's error.
  HRESULT HandleClose();
  // Takes h, closing a different held handle. E_INVALIDARG when h is the
  // valid handle already held; S_OK otherwise.
  HRESULT HandleAttach(HANDLE h);
  // Hands the handle to the caller; the holder then holds 0.
  HANDLE HandleDetach() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A duplicate of `source` in this process (same access, not inheritable)
// into the holder, which closes what it held; the duplication's error
// (ERROR_INVALID_HANDLE for no handle) leaves the holder empty.
HRESULT HandleDuplicate(HANDLE source, CHandleHolder& holder);

// The object in an owning slot, made (default-constructed) on first use:
// threads that race to make it keep the first one stored and delete their
// own. Null when memory runs out. The slot's owner deletes it.
template <class T>
T* AtomicMakeOnce(std::atomic<T*>& slot) {
  T* held = slot.load(std::memory_order_acquire);
  if (held) return held;
  T* fresh = new (std::nothrow) T;
  if (!fresh) return nullptr;
  if (slot.compare_exchange_strong(held, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
  delete fresh;  // another thread made it first
  return held;
}
