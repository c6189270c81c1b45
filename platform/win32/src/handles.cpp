// The process-wide handle table.
//
// A handle value encodes a slot index and the slot's generation, so a handle
// that was closed (and whose slot was reused) is recognised as invalid
// instead of naming the new object. Values are multiples of 4, as on
// Windows, and never collide with the pseudo-handles -1 and -2.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <windows.h>

#include "kobject.h"

namespace caldre::win32 {
namespace {

constexpr uint64_t kIndexBits = 24;
constexpr uint64_t kMaxSlots = (uint64_t{1} << kIndexBits) - 1;
constexpr uintptr_t kPseudoCurrentProcess = static_cast<uintptr_t>(-1);
constexpr uintptr_t kPseudoCurrentThread = static_cast<uintptr_t>(-2);

struct Slot {
  std::shared_ptr<KernelObject> object;
  uint32_t generation = 1;
  DWORD flags = 0;
};

struct Table {
  std::shared_mutex lock;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
  size_t open = 0;
  PseudoHandleResolver resolver = nullptr;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during exit
  return *t;
}

HANDLE Encode(uint32_t index, uint32_t generation) {
  uint64_t v = (static_cast<uint64_t>(generation & 0xFFFFFF) << (kIndexBits + 2)) |
               (static_cast<uint64_t>(index + 1) << 2);
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

// Returns the slot index for a well-formed handle value, or -1.
int64_t Decode(HANDLE h, uint32_t* generation) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || (v & 3) != 0 || v >= (uint64_t{1} << 62)) return -1;
  uint64_t index = ((v >> 2) & kMaxSlots);
  if (index == 0) return -1;
  *generation = static_cast<uint32_t>(v >> (kIndexBits + 2));
  return static_cast<int64_t>(index - 1);
}

Slot* FindSlot(Table& t, HANDLE h) {
  uint32_t gen = 0;
  int64_t index = Decode(h, &gen);
  if (index < 0 || static_cast<size_t>(index) >= t.slots.size()) return nullptr;
  Slot& s = t.slots[static_cast<size_t>(index)];
  if (!s.object || (s.generation & 0xFFFFFF) != gen) return nullptr;
  return &s;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  Table& t = table();
  std::unique_lock guard(t.lock);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) return nullptr;
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[index];
  s.object = std::move(object);
  s.flags = 0;
  ++t.open;
  return Encode(index, s.generation);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& t = table();
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if (v == kPseudoCurrentThread || v == kPseudoCurrentProcess) {
    PseudoHandleResolver resolver;
    {
      std::shared_lock guard(t.lock);
      resolver = t.resolver;
    }
    return resolver ? resolver(handle) : nullptr;
  }
  std::shared_lock guard(t.lock);
  Slot* s = FindSlot(t, handle);
  return s ? s->object : nullptr;
}

void SetPseudoHandleResolver(PseudoHandleResolver resolver) {
  Table& t = table();
  std::unique_lock guard(t.lock);
  t.resolver = resolver;
}

size_t OpenHandleCount() {
  Table& t = table();
  std::shared_lock guard(t.lock);
  return t.open;
}

}  // namespace caldre::win32

using namespace caldre::win32;

BOOL CloseHandle(HANDLE hObject) {
  // Closing a pseudo-handle does nothing and succeeds, as on Windows.
  const uintptr_t v = reinterpret_cast<uintptr_t>(hObject);
  if (v == kPseudoCurrentProcess || v == kPseudoCurrentThread) return TRUE;
  std::shared_ptr<KernelObject> dropped;  // released outside the table lock
  {
    Table& t = table();
    std::unique_lock guard(t.lock);
    Slot* s = FindSlot(t, hObject);
    if (!s || (s->flags & HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    dropped = std::move(s->object);
    s->object.reset();
    s->generation = (s->generation + 1) & 0xFFFFFF;
    if (s->generation == 0) s->generation = 1;
    t.free.push_back(static_cast<uint32_t>(s - t.slots.data()));
    --t.open;
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/,
                     DWORD dwOptions) {
  // Only duplication within this process is supported.
  if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto object = LookupHandle(hSourceHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HANDLE h = nullptr;
  if (lpTargetHandle) {
    h = InsertHandle(object);
    if (!h) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    *lpTargetHandle = h;
  }
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  Table& t = table();
  std::shared_lock guard(t.lock);
  Slot* s = FindSlot(t, hObject);
  if (!s || !lpdwFlags) {
    SetLastError(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpdwFlags = s->flags;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  Table& t = table();
  std::unique_lock guard(t.lock);
  Slot* s = FindSlot(t, hObject);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s->flags = (s->flags & ~dwMask) | (dwFlags & dwMask);
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kPseudoCurrentProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kPseudoCurrentThread); }
