// Helpers shared by the threading tests.
#pragma once

#include <thread>

#include <windows.h>

#include "kobject.h"
#include "wait.h"

namespace synctest {

// Threads registered as waiting on the object behind `h` (a waiter counted
// here sees every later signal, so tests need not sleep to let it block).
inline size_t Waiters(HANDLE h) {
  auto object = caldre::win32::LookupHandle(h);
  return object && object->AsWaitable() ? object->AsWaitable()->WaiterCount() : 0;
}

inline void AwaitWaiters(HANDLE h, size_t n) {
  while (Waiters(h) != n) std::this_thread::yield();
}

template <class Pred>
void AwaitTrue(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Closes a handle at scope end.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

inline bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace synctest
