// The process-wide handle table.
//
// A handle value encodes a slot index and the slot's generation, so a handle
// that was closed (and whose slot was reused) is recognised as invalid
// instead of naming the new object. Values are multiples of 4, as on
// Windows, and never collide with the pseudo-handles -1 and -2.
//
// Look-ups write nothing shared. Slots live in fixed chunks of 1024 that are
// never moved or freed, so a reader can reach a slot without a lock. Each
// slot has a tag (its generation, and whether it is open) and the object's
// address; a reader publishes the address it read in a hazard slot of its
// own thread and then checks that the tag is still the handle's. CloseHandle
// marks the tag closed first and then, before it lets go of the table's
// reference, waits until no thread's hazard slot holds the object, so a
// borrowed object is never freed under its user. Inserts and closes take
// one mutex; look-ups never do.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <windows.h>

#include "futex.h"
#include "kobject.h"

namespace caldre::win32 {
namespace {

constexpr uint64_t kIndexBits = 24;
constexpr uint64_t kMaxSlots = (uint64_t{1} << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFFFF;
constexpr uint64_t kValueBits = 2 + kIndexBits + 24;  // alignment, index, generation
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunkCount = static_cast<uint32_t>((kMaxSlots + kChunkSize - 1) / kChunkSize);
constexpr uintptr_t kPseudoCurrentProcess = static_cast<uintptr_t>(-1);
constexpr uintptr_t kPseudoCurrentThread = static_cast<uintptr_t>(-2);

constexpr uint64_t OpenTag(uint32_t generation) { return (uint64_t{generation} << 1) | 1; }
constexpr uint64_t ClosedTag(uint32_t generation) { return uint64_t{generation} << 1; }

struct Slot {
  // OpenTag(generation) while the handle is open, ClosedTag once closed.
  std::atomic<uint64_t> tag{0};
  // The object while open (read by look-ups without the lock).
  std::atomic<KernelObject*> object{nullptr};
  // The rest is written and read under the table's lock only.
  std::shared_ptr<KernelObject> owner;
  uint32_t generation = 1;
  DWORD flags = 0;
};

struct Table {
  std::mutex lock;  // inserts, closes, handle flags; never taken by look-ups
  std::atomic<Slot*> chunks[kChunkCount] = {};
  uint32_t used = 0;  // slots handed out so far
  std::vector<uint32_t> free;
  size_t open = 0;
  std::atomic<PseudoHandleResolver> resolver{nullptr};
};

[[gnu::always_inline]] inline Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during exit
  return *t;
}

// ---------------------------------------------------------------- hazards

// One per thread (reused by later threads, never freed), on a cache line of
// its own: only its thread writes it; closers read every record.
constexpr int kHazards = 4;  // borrowed references one thread may hold at once

struct alignas(64) HazardRecord {
  std::atomic<KernelObject*> slots[kHazards] = {};
  std::atomic<bool> taken{false};
  HazardRecord* next = nullptr;  // fixed once the record is listed
};

std::atomic<HazardRecord*> g_records{nullptr};

__thread HazardRecord* t_hazards __attribute__((tls_model("initial-exec"))) = nullptr;
// 0: no record yet; 1: t_hazards is ours; 2: the thread is ending (its
// record is given back; later look-ups take owning references).
__thread int t_hazardState __attribute__((tls_model("initial-exec"))) = 0;

void ReleaseRecord(void* value) {
  auto* record = static_cast<HazardRecord*>(value);
  t_hazards = nullptr;
  t_hazardState = 2;
  record->taken.store(false, std::memory_order_release);
}

pthread_key_t RecordKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &ReleaseRecord);
    return k;
  }();
  return key;
}

HazardRecord* AcquireRecord() {
  HazardRecord* record = nullptr;
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      record = r;
      break;
    }
  }
  if (!record) {
    record = new HazardRecord;
    record->taken.store(true, std::memory_order_relaxed);
    HazardRecord* head = g_records.load(std::memory_order_relaxed);
    do {
      record->next = head;
    } while (!g_records.compare_exchange_weak(head, record, std::memory_order_seq_cst, std::memory_order_relaxed));
  }
  pthread_setspecific(RecordKey(), record);
  t_hazards = record;
  t_hazardState = 1;
  return record;
}

HazardRecord* MyHazards() {
  if (HazardRecord* r = t_hazards) return r;
  if (t_hazardState == 2) return nullptr;
  return AcquireRecord();
}

// Returns once no thread's hazard slot holds `object` any more.
void AwaitHazards(KernelObject* object) {
  if (!object) return;
  // In the same total order as the closed tag before it and a new record's
  // listing: a record listed after this load belongs to a thread whose
  // look-up comes later and sees the tag closed.
  for (HazardRecord* r = g_records.load(std::memory_order_seq_cst); r; r = r->next) {
    for (auto& slot : r->slots) {
      if (slot.load(std::memory_order_seq_cst) != object) continue;
      if (r == t_hazards) {
        // The closing thread itself borrowed the object: freeing it now would
        // pull it from under that reference, and waiting would never end.
        std::fputs("caldre win32: CloseHandle inside a borrowed reference to the same object\n", stderr);
        std::abort();
      }
      for (int spins = 0; slot.load(std::memory_order_acquire) == object; ++spins) {
        if (spins < 128) {
          CpuRelax();
        } else {
          sched_yield();
        }
      }
    }
  }
}

// In a forked child only the forking thread lives on: records of the others
// will never be given back, and their hazards are gone with their threads.
void ChildAfterFork() {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    if (r == t_hazards) continue;
    for (auto& slot : r->slots) slot.store(nullptr, std::memory_order_relaxed);
    r->taken.store(false, std::memory_order_release);
  }
}

struct Init {
  Init() {
    RecordKey();
    pthread_atfork(nullptr, nullptr, &ChildAfterFork);
  }
} g_init;

// ---------------------------------------------------------------- slots

HANDLE Encode(uint32_t index, uint32_t generation) {
  uint64_t v = (static_cast<uint64_t>(generation & kGenerationMask) << (kIndexBits + 2)) |
               (static_cast<uint64_t>(index + 1) << 2);
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

// The slot a well-formed handle value names (null for none) and the tag the
// slot has while that handle is open.
Slot* SlotOf(Table& t, HANDLE h, uint64_t* openTag) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  // Encode() never sets a bit above the generation's: a value with one is
  // no handle, and must not reach the slot its lower bits name.
  if (v == 0 || (v & 3) != 0 || v >= (uint64_t{1} << kValueBits)) return nullptr;
  uint64_t index = (v >> 2) & kMaxSlots;
  if (index == 0) return nullptr;
  --index;
  Slot* chunk = t.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  if (!chunk) return nullptr;
  *openTag = OpenTag(static_cast<uint32_t>(v >> (kIndexBits + 2)) & kGenerationMask);
  return &chunk[index & (kChunkSize - 1)];
}

// The slot index of a handle that SlotOf() accepted.
uint32_t IndexOf(HANDLE h) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) >> 2) & kMaxSlots) - 1;
}

// With the table's lock held: the slot of an open handle, or null.
Slot* FindOpenLocked(Table& t, HANDLE h) {
  uint64_t openTag = 0;
  Slot* s = SlotOf(t, h, &openTag);
  return s && s->tag.load(std::memory_order_relaxed) == openTag ? s : nullptr;
}

bool IsPseudo(HANDLE h) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v == kPseudoCurrentProcess || v == kPseudoCurrentThread;
}

}  // namespace

// ---------------------------------------------------------------- references

std::shared_ptr<KernelObject> ObjectRef::Share() const {
  if (owned_) return owned_;
  // The table's reference cannot be dropped while the hazard holds the
  // object, so its count is above zero here.
  return object_ ? object_->shared_from_this() : nullptr;
}

namespace {

// An owning reference for a look-up that could not publish a hazard.
std::shared_ptr<KernelObject> OwnedUnderLock(Table& t, HANDLE handle) {
  std::lock_guard guard(t.lock);
  uint64_t openTag = 0;
  Slot* s = SlotOf(t, handle, &openTag);
  return s && s->tag.load(std::memory_order_relaxed) == openTag ? s->owner : nullptr;
}

}  // namespace

ObjectRef BorrowHandle(HANDLE handle) {
  ObjectRef ref;
  Table& t = table();
  if (IsPseudo(handle)) {
    if (PseudoHandleResolver resolver = t.resolver.load(std::memory_order_acquire)) {
      ref.owned_ = resolver(handle);
      ref.object_ = ref.owned_.get();
    }
    return ref;
  }
  uint64_t openTag = 0;
  Slot* s = SlotOf(t, handle, &openTag);
  if (!s || s->tag.load(std::memory_order_acquire) != openTag) return ref;

  std::atomic<KernelObject*>* hazard = nullptr;
  if (HazardRecord* record = MyHazards()) {
    for (auto& slot : record->slots) {
      if (slot.load(std::memory_order_relaxed) == nullptr) {
        hazard = &slot;
        break;
      }
    }
  }
  if (!hazard) {
    // Every hazard slot in use (or the thread is ending): an owning
    // reference, taken under the lock.
    ref.owned_ = OwnedUnderLock(t, handle);
    ref.object_ = ref.owned_.get();
    return ref;
  }
  KernelObject* object = s->object.load(std::memory_order_acquire);
  hazard->store(object, std::memory_order_seq_cst);
  // Still open after the hazard was published: a closer now waits for us.
  if (!object || s->tag.load(std::memory_order_seq_cst) != openTag) {
    hazard->store(nullptr, std::memory_order_release);
    return ref;
  }
  ref.object_ = object;
  ref.hazard_ = hazard;
  return ref;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  Table& t = table();
  std::lock_guard guard(t.lock);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.used >= kMaxSlots) return nullptr;
    index = t.used;
    const uint32_t c = index >> kChunkBits;
    if (!t.chunks[c].load(std::memory_order_relaxed)) {
      t.chunks[c].store(new (std::nothrow) Slot[kChunkSize], std::memory_order_release);
      if (!t.chunks[c].load(std::memory_order_relaxed)) return nullptr;
    }
    ++t.used;
  }
  Slot& s = t.chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSize - 1)];
  s.flags = 0;
  s.object.store(object.get(), std::memory_order_release);
  s.owner = std::move(object);
  s.tag.store(OpenTag(s.generation), std::memory_order_release);
  ++t.open;
  return Encode(index, s.generation);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& t = table();
  if (IsPseudo(handle)) return BorrowHandle(handle).Share();
  uint64_t openTag = 0;
  Slot* s = SlotOf(t, handle, &openTag);
  if (!s || s->tag.load(std::memory_order_acquire) != openTag) return nullptr;
  HazardRecord* record = MyHazards();
  std::atomic<KernelObject*>* hazard = nullptr;
  if (record) {
    for (auto& slot : record->slots) {
      if (slot.load(std::memory_order_relaxed) == nullptr) {
        hazard = &slot;
        break;
      }
    }
  }
  if (!hazard) return OwnedUnderLock(t, handle);
  KernelObject* object = s->object.load(std::memory_order_acquire);
  hazard->store(object, std::memory_order_seq_cst);
  std::shared_ptr<KernelObject> owned;
  // While the hazard holds the object and the handle is still open, the
  // closer leaves the slot's reference alone (it takes it only after every
  // hazard on the object has gone), so it can be copied.
  if (object && s->tag.load(std::memory_order_seq_cst) == openTag) owned = s->owner;
  hazard->store(nullptr, std::memory_order_release);
  return owned;
}

void SetPseudoHandleResolver(PseudoHandleResolver resolver) {
  table().resolver.store(resolver, std::memory_order_release);
}

size_t OpenHandleCount() {
  Table& t = table();
  std::lock_guard guard(t.lock);
  return t.open;
}

}  // namespace caldre::win32

using namespace caldre::win32;

BOOL CloseHandle(HANDLE hObject) {
  // Closing a pseudo-handle does nothing and succeeds, as on Windows.
  if (IsPseudo(hObject)) return TRUE;
  std::shared_ptr<KernelObject> dropped;  // released outside the table lock
  KernelObject* object = nullptr;
  Slot* slot = nullptr;
  Table& t = table();
  {
    std::lock_guard guard(t.lock);
    Slot* s = FindOpenLocked(t, hObject);
    if (!s || (s->flags & HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Closed before anything else: a look-up that publishes its hazard after
    // this store sees the tag change and backs off.
    s->tag.store(ClosedTag(s->generation), std::memory_order_seq_cst);
    object = s->object.load(std::memory_order_relaxed);
    s->object.store(nullptr, std::memory_order_relaxed);
    slot = s;
    --t.open;
  }
  // Look-ups that saw the handle open may still use the object and copy the
  // slot's reference; the slot is given up once they are done.
  AwaitHazards(object);
  {
    std::lock_guard guard(t.lock);
    dropped = std::move(slot->owner);
    slot->generation = (slot->generation + 1) & kGenerationMask;
    if (slot->generation == 0) slot->generation = 1;
    t.free.push_back(IndexOf(hObject));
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
  HANDLE h = lpTargetHandle ? InsertHandle(object) : nullptr;
  // The source is closed whether or not the duplicate could be made.
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  if (lpTargetHandle) {
    if (!h) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    *lpTargetHandle = h;
  }
  return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  Slot* s = FindOpenLocked(t, hObject);
  if (!s || !lpdwFlags) {
    SetLastError(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpdwFlags = s->flags;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  Slot* s = FindOpenLocked(t, hObject);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s->flags = (s->flags & ~dwMask) | (dwFlags & dwMask);
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kPseudoCurrentProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kPseudoCurrentThread); }
