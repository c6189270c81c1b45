// The handle table's look-up path beside its anchors, measured in one run:
//
//   Handles_SetWait_Uncontended        vs  Anchor_LockedTable_SetWait
//       SetEvent + WaitForSingleObject on a signalled auto-reset event, one
//       thread; the anchor runs the same event code behind the table this
//       layer used before (std::shared_mutex over a slot vector, a
//       shared_ptr copied per look-up and again per typed look-up).
//   Handles_Borrow/<threads>           vs  Anchor_LockedTable_Lookup/<threads>
//   Handles_Lookup/<threads>               Anchor_SharedMutexMap_Lookup/<threads>
//       look-ups from 1, 4 and 16 threads, each thread on a handle of its
//       own; the ..._OneHandle entries have every thread on the same handle.
//       Borrow is the signal functions' look-up, Lookup the owning one
//       (waits, files, timers); the anchors are the earlier table and a
//       std::shared_mutex over an std::unordered_map.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "kobject.h"
#include "syncobj.h"

using namespace caldre::win32;

namespace {

// ---- anchors: the table as it was, and a map under a reader/writer lock ----

class LockedTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::unique_lock guard(lock_);
    slots_.push_back({std::move(object), 1});
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slots_.size()) << 2);
  }
  std::shared_ptr<KernelObject> Lookup(HANDLE h) {
    std::shared_lock guard(lock_);
    size_t index = (reinterpret_cast<uintptr_t>(h) >> 2) - 1;
    if (index >= slots_.size() || !slots_[index].object) return nullptr;
    return slots_[index].object;
  }
  // As the typed look-up did: a second copy for the cast.
  template <class T>
  std::shared_ptr<T> LookupAs(HANDLE h, ObjectKind kind) {
    auto object = Lookup(h);
    if (!object || object->Kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
  }

 private:
  struct Slot {
    std::shared_ptr<KernelObject> object;
    uint32_t generation;
  };
  std::shared_mutex lock_;
  std::vector<Slot> slots_;
};

class SharedMutexMap {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::unique_lock guard(lock_);
    HANDLE h = reinterpret_cast<HANDLE>(next_ += 4);
    map_.emplace(h, std::move(object));
    return h;
  }
  std::shared_ptr<KernelObject> Lookup(HANDLE h) {
    std::shared_lock guard(lock_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::shared_mutex lock_;
  std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> map_;
  uintptr_t next_ = 0;
};

LockedTable& Locked() {
  static LockedTable* t = new LockedTable;
  return *t;
}
SharedMutexMap& Map() {
  static SharedMutexMap* m = new SharedMutexMap;
  return *m;
}

std::shared_ptr<KernelObject> NewEvent() { return std::make_shared<EventObject>(false, false); }

// Handles of each kind, made once: one per thread and one shared by all.
struct Handles {
  static constexpr int kThreads = 64;
  HANDLE ours[kThreads];
  HANDLE locked[kThreads];
  HANDLE map[kThreads];
  HANDLE oursShared, lockedShared, mapShared;
  Handles() {
    for (int i = 0; i < kThreads; ++i) {
      auto e = NewEvent();
      ours[i] = InsertHandle(e);
      locked[i] = Locked().Insert(e);
      map[i] = Map().Insert(e);
    }
    auto e = NewEvent();
    oursShared = InsertHandle(e);
    lockedShared = Locked().Insert(e);
    mapShared = Map().Insert(e);
  }
};

Handles& H() {
  static Handles* h = new Handles;
  return *h;
}

// ---- one thread: signal and take an event ----

void Handles_SetWait_Uncontended(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(e);
    benchmark::DoNotOptimize(WaitForSingleObject(e, INFINITE));
  }
  CloseHandle(e);
}
BENCHMARK(Handles_SetWait_Uncontended);

void Anchor_LockedTable_SetWait(benchmark::State& state) {
  HANDLE e = Locked().Insert(NewEvent());
  for (auto _ : state) {
    // SetEvent as it was: a typed look-up, then the event.
    if (auto event = Locked().LookupAs<EventObject>(e, ObjectKind::Event)) event->Set();
    // WaitForSingleObject as it was: a look-up, then the wait engine.
    auto object = Locked().Lookup(e);
    Waitable* w = object->AsWaitable();
    benchmark::DoNotOptimize(WaitForWaitables(&w, 1, false, kNoDeadline, false));
  }
}
BENCHMARK(Anchor_LockedTable_SetWait);

// ---- look-ups from several threads ----

template <class Touch>
void TouchLoop(benchmark::State& state, Touch touch) {
  for (auto _ : state) benchmark::DoNotOptimize(touch());
}

void Handles_Borrow(benchmark::State& state) {
  HANDLE h = H().ours[state.thread_index()];
  TouchLoop(state, [h] { return BorrowHandle(h)->Kind(); });
}
BENCHMARK(Handles_Borrow)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Handles_Lookup(benchmark::State& state) {
  HANDLE h = H().ours[state.thread_index()];
  TouchLoop(state, [h] { return LookupHandle(h)->Kind(); });
}
BENCHMARK(Handles_Lookup)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Anchor_LockedTable_Lookup(benchmark::State& state) {
  HANDLE h = H().locked[state.thread_index()];
  TouchLoop(state, [h] { return Locked().Lookup(h)->Kind(); });
}
BENCHMARK(Anchor_LockedTable_Lookup)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Anchor_SharedMutexMap_Lookup(benchmark::State& state) {
  HANDLE h = H().map[state.thread_index()];
  TouchLoop(state, [h] { return Map().Lookup(h)->Kind(); });
}
BENCHMARK(Anchor_SharedMutexMap_Lookup)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Handles_Borrow_OneHandle(benchmark::State& state) {
  HANDLE h = H().oursShared;
  TouchLoop(state, [h] { return BorrowHandle(h)->Kind(); });
}
BENCHMARK(Handles_Borrow_OneHandle)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Handles_Lookup_OneHandle(benchmark::State& state) {
  HANDLE h = H().oursShared;
  TouchLoop(state, [h] { return LookupHandle(h)->Kind(); });
}
BENCHMARK(Handles_Lookup_OneHandle)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Anchor_LockedTable_Lookup_OneHandle(benchmark::State& state) {
  HANDLE h = H().lockedShared;
  TouchLoop(state, [h] { return Locked().Lookup(h)->Kind(); });
}
BENCHMARK(Anchor_LockedTable_Lookup_OneHandle)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void Anchor_SharedMutexMap_Lookup_OneHandle(benchmark::State& state) {
  HANDLE h = H().mapShared;
  TouchLoop(state, [h] { return Map().Lookup(h)->Kind(); });
}
BENCHMARK(Anchor_SharedMutexMap_Lookup_OneHandle)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  H();  // every handle exists before the threads start
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
