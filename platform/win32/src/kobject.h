// Internal: the kernel-object model behind HANDLE values.
//
// Every object a HANDLE names derives from KernelObject and is owned by
// shared_ptr: the handle table holds one reference per open handle, and code
// that is working on an object (a wait in progress, a thread running) holds
// its own, so closing a handle never frees an object that is still in use.
#pragma once

#include <atomic>
#include <memory>

#include "win32/base.h"

namespace caldre::win32 {

enum class ObjectKind {
  Event,
  Mutex,
  Semaphore,
  WaitableTimer,
  Thread,
  Process,
  File,
  FindFile,
  FileMapping,
  Other,
};

class Waitable;  // objects a wait function can wait on (see wait.h)

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }

  // Non-null for objects that can be waited on.
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  ObjectKind kind_;
};

// Adds an object to the handle table and returns its new handle (never null,
// never INVALID_HANDLE_VALUE). Returns nullptr only when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null for an invalid or closed handle. The
// pseudo-handle of the current thread resolves through the resolver below.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// Typed lookup: null when the handle is invalid or names another kind.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, ObjectKind kind) {
  auto object = LookupHandle(handle);
  if (!object || object->Kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(std::move(object));
}

// A borrowed reference to the object a handle names: the cheap look-up for
// short operations (SetEvent, the first try of a wait). It costs no shared
// write: the object is protected by a hazard pointer of the calling thread,
// and CloseHandle of the last handle releases the object only after every
// borrowed reference to it has ended. So a borrowed reference must never be
// held across anything that blocks or waits for another thread, nor across
// a CloseHandle of the same object; take Share() for those.
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(ObjectRef&& other) noexcept
      : object_(other.object_), hazard_(other.hazard_), owned_(std::move(other.owned_)) {
    other.object_ = nullptr;
    other.hazard_ = nullptr;
  }
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = other.object_;
      hazard_ = other.hazard_;
      owned_ = std::move(other.owned_);
      other.object_ = nullptr;
      other.hazard_ = nullptr;
    }
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { Reset(); }

  KernelObject* get() const { return object_; }
  KernelObject* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // An owning reference, valid after this one ends.
  std::shared_ptr<KernelObject> Share() const;

  // Ends the reference (a closer waiting for it may then go on).
  void Reset() {
    if (hazard_) {
      hazard_->store(nullptr, std::memory_order_release);
      hazard_ = nullptr;
    }
    object_ = nullptr;
    if (owned_) owned_.reset();
  }

 private:
  friend ObjectRef BorrowHandle(HANDLE handle);
  KernelObject* object_ = nullptr;
  std::atomic<KernelObject*>* hazard_ = nullptr;  // the thread's hazard slot, or
  std::shared_ptr<KernelObject> owned_;            // an owning reference instead
};

// The object a handle names as a borrowed reference; empty for an invalid
// or closed handle. Pseudo-handles give an owning reference inside.
ObjectRef BorrowHandle(HANDLE handle);

// Typed borrow: null when the handle is invalid or names another kind.
template <class T>
T* BorrowedAs(const ObjectRef& ref, ObjectKind kind) {
  return ref && ref->Kind() == kind ? static_cast<T*>(ref.get()) : nullptr;
}

// The thread layer installs this so that GetCurrentThread()'s pseudo-handle
// resolves to the calling thread's object.
using PseudoHandleResolver = std::shared_ptr<KernelObject> (*)(HANDLE);
void SetPseudoHandleResolver(PseudoHandleResolver resolver);

// Number of open handles (diagnostics and leak tests).
size_t OpenHandleCount();

}  // namespace caldre::win32
