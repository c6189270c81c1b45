// The composer's stream list: the ordered entries (identifier, stream item),
// the background item, the released records and the line of "connect" and
// "disconnect" events, with the locks that guard them. The IKStreams
// operations that use it are the composer's (composer/object/src/streams.cpp).
//
// Locks, in the only order in which they are ever taken together:
//   1. the add lock (critical section): StreamsAdd's insert step and the
//      mixer's start, so that a stream added while the mixer starts is
//      attached exactly once (by whichever of the two sees the other's
//      result first);
//   2. the streams lock (reader/writer): the entries and the background;
//   3. leaf locks: a record's state lock, the released list's lock, the event
//      line's lock, an item's property lock (its "stream_id" and named
//      objects).
// Rules that keep every path free of waits between threads:
//   - no call leaves the composer while the add lock or the streams lock is
//     held: attaching, detaching and closing items, the items' inner objects,
//     the client's callbacks all run after both are let go;
//   - no item or record is released under either lock (a release may run
//     an item's teardown, which calls its inner object): lookups copy a
//     reference out, erasures move the references out, and they go after
//     the lock;
//   - events are raised after every lock is let go, in the order in which
//     the operations reserved them under the locks (StreamEventLine), by
//     whichever thread is delivering; nobody waits for a delivery.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <atlbase.h>

#include <runtime/synchro.h>

#include "composer/stream.h"
#include "kitem.h"  // CCoKItem, the stream item

namespace composer {

// Ordered delivery of events reserved under a lock and filled in later.
// Reserve() under the lock that orders the changes; Fill() or Cancel() once
// the event is known; Drain() after every lock is let go. A slot that is not
// filled yet holds back the slots behind it; the thread that fills it
// delivers them. Drain never waits: when another thread (or this one, from
// inside a delivered event's callback) is delivering, it returns at once and
// the deliverer takes the new events too.
class StreamEventLine {
 public:
  struct Event {
    std::u16string channel;
    const OLECHAR* name = nullptr;  // null: cancelled
    CComPtr<IUnknown> object;
  };
  using Deliver = std::function<void(const Event&)>;

  uint64_t Reserve();
  void Fill(uint64_t ticket, const OLECHAR* name, const std::u16string& channel, IUnknown* object);
  void Cancel(uint64_t ticket);
  void Drain(const Deliver& deliver);
  // Reserved events not yet delivered.
  size_t PendingGet();

 private:
  struct Slot {
    uint64_t ticket = 0;
    bool ready = false;
    Event event;
  };
  Slot* SlotFind(uint64_t ticket);

  CAutoCritSec lock_;
  std::deque<Slot> slots_;
  uint64_t next_ = 1;
  bool delivering_ = false;
};

struct StreamEntry {
  CComBSTR id;
  CComPtr<CCoKItem> item;
};

class StreamList {
 public:
  StreamList() = default;
  StreamList(const StreamList&) = delete;
  StreamList& operator=(const StreamList&) = delete;

  CAutoCritSec& AddLock() { return addLock_; }
  CRWSynchroLiteRW& Lock() { return lock_; }

  // --- under the streams lock (the caller holds it) ----------------------------
  std::deque<StreamEntry>& Entries() { return entries_; }
  CComPtr<CCoKItem>& Background() { return background_; }
  // The position of the first entry whose identifier equals `id` without
  // regard to case; -1 for none or a null identifier.
  int FindById(const OLECHAR* id) const;
  // A negative index plus the count; -1 outside the list.
  int FindByIndex(int index) const;
  // The first entry whose item is the object (by COM identity); -1 for none.
  int FindByItem(IUnknown* object) const;
  // The first entry whose item's inner object is the object's inner object
  // (the object's own when it is no item); -1 for none.
  int FindByInner(IUnknown* object) const;
  bool Contains(const CCoKItem* item) const;

  // --- under the streams lock taken here -----------------------------------------
  // A copy of the entries in order (the mix cycle walks the copy).
  std::vector<StreamEntry> Snapshot();
  int CountGet();

  // --- the released records (their own lock) --------------------------------------
  void ReleasedAdd(KComposerStream* record);
  // The records of removed streams, handed to the mix cycle (it lets go of
  // them on its thread).
  std::vector<CComPtr<KComposerStream>> ReleasedTake();

  StreamEventLine& Events() { return events_; }

 private:
  CAutoCritSec addLock_;
  CRWSynchroLiteRW lock_;
  std::deque<StreamEntry> entries_;
  CComPtr<CCoKItem> background_;
  CAutoCritSec releasedLock_;
  std::vector<CComPtr<KComposerStream>> released_;
  StreamEventLine events_;
};

// COM identity of two objects (both null: true; one null: false).
bool StreamSameObject(IUnknown* a, IUnknown* b);
// Whether the item's inner object is the object's inner object (the object
// itself when it answers no IKItem); both null: true.
bool StreamInnerMatches(CCoKItem* item, IUnknown* object);

// The record of a stream item ("mix_stream"), made when missing and asked.
CComPtr<KComposerStream> MixStreamGet(CCoKItem* item, bool create);
// Sets (null: removes) the item's record.
void MixStreamSet(CCoKItem* item, KComposerStream* record);

// The record's half of attaching a stream (connect: started, held at `time`
// when it is not below 0; else stopped): a leaf step, taken under the stream
// locks so that the records follow the list's changes in their order.
void RecordAttach(KComposerStream* record, bool connect, double time);

// The automatic identifier with the counter n: "stream-%03d".
std::u16string StreamAutoId(int n);
// The usage label of a stream's path: its extension with the dot when the
// path holds a "." anywhere (empty when the file-name part has none), else
// the whole path.
std::u16string StreamUsageLabel(const OLECHAR* path);

}  // namespace composer
