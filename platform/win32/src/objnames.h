// Internal: the namespace of named kernel objects.
//
// For now names are process-local. Every named create and open goes through
// the two functions below, so that sharing objects between processes can be
// added behind them without touching the object kinds.
#pragma once

#include <functional>
#include <memory>

#include <windows.h>

#include "kobject.h"

namespace caldre::win32 {

using ObjectFactory = std::function<std::shared_ptr<KernelObject>()>;

// Returns the object of that name, made by `make` when there is none
// (*existed tells which). Null, with the last error set, when the name is
// invalid or names an object of another kind (ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> CreateOrOpenNamedObject(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                                                      bool* existed);

// The object of that name and kind; null with ERROR_FILE_NOT_FOUND when
// there is none, ERROR_INVALID_HANDLE when the name has another kind.
std::shared_ptr<KernelObject> OpenNamedObject(LPCWSTR name, ObjectKind kind);

// Makes (or opens, for a non-empty name) an object and returns a new
// handle to it; the last error is ERROR_ALREADY_EXISTS when it existed,
// ERROR_SUCCESS otherwise. `created` runs only for a new object.
HANDLE CreateObjectHandle(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                          const std::function<void(KernelObject&)>& created = nullptr);

}  // namespace caldre::win32
