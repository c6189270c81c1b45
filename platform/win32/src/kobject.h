// Internal: the kernel-object model behind HANDLE values.
//
// Every object a HANDLE names derives from KernelObject and is owned by
// shared_ptr: the handle table holds one reference per open handle, and code
// that is working on an object (a wait in progress, a thread running) holds
// its own, so closing a handle never frees an object that is still in use.
#pragma once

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
  return std::static_pointer_cast<T>(object);
}

// The thread layer installs this so that GetCurrentThread()'s pseudo-handle
// resolves to the calling thread's object.
using PseudoHandleResolver = std::shared_ptr<KernelObject> (*)(HANDLE);
void SetPseudoHandleResolver(PseudoHandleResolver resolver);

// Number of open handles (diagnostics and leak tests).
size_t OpenHandleCount();

}  // namespace caldre::win32
