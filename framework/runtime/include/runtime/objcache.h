// The garbage-collected named-object cache: a map from a name to a
// reference-counted object (an AutoObjBaseGC class), with a sweep thread
// that drops objects nobody has used for a while and keeps the map between
// a minimum and a maximum size.
//
// An object's expiry is its last use plus 1000 s for every reference beyond
// the map's own, plus its keep time. The sweep removes, from the smallest
// expiry upward, entries while the map holds more than the maximum, and
// entries whose expiry lies further back than the idle time, never going
// below the minimum. The sweep reads expiries without taking references, so
// that it does not count as a use itself (otherwise every sweep would make
// every object look used, and with sweeps every second the idle rule could
// never fire).
#pragma once

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "runtime/autoobj.h"
#include "runtime/holders.h"
#include "runtime/namemap.h"
#include "runtime/synchro.h"
#include "runtime/thread.h"

// Sweeps a drawing cache: an ordered map (std::map-like) whose values hold
// reference-counted objects (CAutoObj<T> of AutoObjBase classes). An entry whose object only the map still holds (a count of 1
// or less), or that holds nothing, is erased and the walk goes on at the
// entry that followed it; every other entry stays. No lock is taken: the
// map belongs to its caller.
template <class Map>
void ObjectMapSweep(Map& map) {
  for (auto it = map.begin(); it != map.end();) {
    const auto* object = it->second.AutoObjPtr();
    if (!object || object->RefCountGet() <= 1) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

template <class T, class Lock = CRWSynchroLiteCS>
class CNamedPtrMap_GC {
 public:
  // The time per reference beyond the map's own (1000 s).
  static constexpr LONGLONG kPerReference = 10'000'000'000LL;

  CNamedPtrMap_GC(int minCount, int maxCount, LONGLONG idleTime)
      : lock_(kSynchroSpinCount), index_(true), minCount_(minCount), maxCount_(maxCount), idleTime_(idleTime) {
    sweep_.ThreadStart(this, &CNamedPtrMap_GC::SweepProcedure, 0);
  }
  ~CNamedPtrMap_GC() { sweep_.ThreadStop(INFINITE, false, true); }
  CNamedPtrMap_GC(const CNamedPtrMap_GC&) = delete;
  CNamedPtrMap_GC& operator=(const CNamedPtrMap_GC&) = delete;

  // The object of that name, created with T's default constructor when
  // missing and `create` is set; `holderOut` receives it with its own
  // reference, or is emptied. An empty (or null) name gives nothing unless
  // `force` is set (then null is the empty name).
  void NamedObjectGet(CAutoObj<T>& holderOut, const OLECHAR* name, bool create, bool force) {
    holderOut.AutoObjRelease();
    if (!force && (!name || !*name)) return;
    if (!name) name = u"";
    for (int round = 0; round < 32; ++round) {
      {
        SynchroGuard reader(lock_, false);
        const int32_t pos = index_.NameMapFind(name);
        if (pos >= 0) {
          holderOut.AutoObjAssign(index_.NamedMapValueAt(pos));
          return;
        }
      }
      if (!create) return;
      SynchroGuard writer(lock_, true);
      auto* object = new (std::nothrow) T();
      if (!object) continue;
      CAutoObj<T> held(object);
      if (index_.NamedMapAdd(name, held)) {
        holderOut.AutoObjAssign(held);
        return;
      }
      // Another thread was quicker (or memory ran out): look again.
    }
  }

  // NamedObjectGet, then the object's keep time is set (also for an entry
  // that existed).
  void NamedObjectGetOrCreate(CAutoObj<T>& holderOut, const OLECHAR* name, bool create, bool force,
                              LONGLONG keepTime) {
    NamedObjectGet(holderOut, name, create, force);
    if (T* object = holderOut.AutoObjPtr()) object->KeepTimeSet(keepTime);
  }

  // One pass of the sweep; returns the number of entries removed.
  int CacheSweep(int minCount, int maxCount, LONGLONG idleTime) {
    const LONGLONG frequency = caldre::runtime::detail::PerfCounterFrequency();
    const LONGLONG now = caldre::runtime::detail::PerfCounterNow();
    const LONGLONG cutoff =
        now - caldre::runtime::detail::RoundHalfAway(static_cast<double>(idleTime) * frequency / 10000000.0);
    SynchroGuard writer(lock_, true);
    if (index_.NamedMapGetSize() <= minCount) return 0;
    std::vector<Entry> ordered;
    CacheCollect(ordered, -1);
    int removed = 0;
    for (const Entry& e : ordered) {
      const int32_t count = index_.NamedMapGetSize();
      if (count > maxCount || e.expiry < cutoff) {
        const int32_t pos = index_.NameMapFind(e.name.c_str());
        if (pos >= 0 && index_.NamedMapRemoveAt(pos)) ++removed;
        if (index_.NamedMapGetSize() <= minCount) break;
      }
    }
    return removed;
  }

  // One collected entry: its expiry (counter ticks) and its name.
  struct Entry {
    LONGLONG expiry;
    std::u16string name;
  };
  // The entries ordered by expiry (equal expiries in map order): all of
  // them for a negative minRefs, else those whose object has at most
  // minRefs references. No reference is taken.
  void CacheCollect(std::vector<Entry>& ordered, int minRefs) {
    SynchroGuard reader(lock_, false);
    ordered.clear();
    for (int32_t i = 0; i < index_.NamedMapGetSize(); ++i) {
      T* object = index_.NamedMapValueAt(i).AutoObjPtr();
      if (!object) continue;
      if (minRefs >= 0 && object->RefCountGet() > minRefs) continue;
      const OLECHAR* key = index_.NamedMapKeyAt(i);
      ordered.push_back(Entry{object->ExpiryTimeGet(kPerReference), key ? key : u""});
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Entry& a, const Entry& b) { return a.expiry < b.expiry; });
  }

  int32_t CountGet() {
    SynchroGuard reader(lock_, false);
    return index_.NamedMapGetSize();
  }

  // The sweep thread (tests stop it to sweep by hand).
  CSimpleThreadBase<CNamedPtrMap_GC>& SweepThread() { return sweep_; }

 private:
  static unsigned __stdcall SweepProcedure(void* context) {
    auto* self = static_cast<CNamedPtrMap_GC*>(context);
    const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
    while (self->sweep_.ThreadRunning()) {
      WaitForSingleObject(self->sweep_.ThreadWakeEvent(), 1000);
      if (!self->sweep_.ThreadRunning()) break;
      self->CacheSweep(self->minCount_, self->maxCount_, self->idleTime_);
    }
    caldre::runtime::detail::ThreadApartmentLeave(apartment);
    return 0;
  }

  Lock lock_;
  NameMap<CAutoObj<T>> index_;
  CSimpleThreadBase<CNamedPtrMap_GC> sweep_;
  const int minCount_;
  const int maxCount_;
  const LONGLONG idleTime_;
};

// The object of the calling thread in a cache: named after the thread
// ("0x%08X" of its identifier) when no name is given.
template <class T, class Lock>
void ProcessorForThreadGet(CNamedPtrMap_GC<T, Lock>& cache, CAutoObj<T>& holderOut, const OLECHAR* name, bool create,
                           LONGLONG keepTime) {
  OLECHAR own[16];
  if (!name || !*name) {
    swprintf(own, 16, u"0x%08X", GetCurrentThreadId());
    name = own;
  }
  cache.NamedObjectGetOrCreate(holderOut, name, create, false, keepTime);
}
