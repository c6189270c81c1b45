// Internal: the namespace of named kernel objects.
//
// Every named create and open goes through the functions below. Named
// events, mutexes and semaphores are shared between processes: their state
// lives in shared memory (sharedobj.h), and this process keeps one object
// per name around it (so all handles of a process to a name reach one
// object). Named waitable timers stay within the process.
#pragma once

#include <functional>
#include <memory>

#include <windows.h>

#include "kobject.h"
#include "sharedobj.h"

namespace caldre::win32 {

using ObjectFactory = std::function<std::shared_ptr<KernelObject>()>;

// Returns the object of that name, made by `make` (or, with `shared`, from
// that initial state in shared memory) when there is none (*existed tells
// which). Null, with the last error set, when the name is invalid or names
// an object of another kind (ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> CreateOrOpenNamedObject(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                                                      bool* existed, const SharedInit* shared = nullptr);

// The object of that name and kind; null with ERROR_FILE_NOT_FOUND when
// there is none, ERROR_INVALID_HANDLE when the name has another kind.
std::shared_ptr<KernelObject> OpenNamedObject(LPCWSTR name, ObjectKind kind);

// Makes (or opens, for a non-empty name) an object and returns a new
// handle to it; the last error is ERROR_ALREADY_EXISTS when it existed,
// ERROR_SUCCESS otherwise. `created` runs only for a new object.
HANDLE CreateObjectHandle(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                          const std::function<void(KernelObject&)>& created = nullptr,
                          const SharedInit* shared = nullptr);

// OpenEventW and its kin: a new handle to the named object, or null with
// the last error set.
HANDLE OpenObjectHandle(LPCWSTR name, ObjectKind kind);

}  // namespace caldre::win32
