// Stream items: the entries of a composition, a playlist or an item's breaks.
// An item wraps one inner object (a file source, a live input, a playlist or
// an object handed in) or only a command, and shows it to clients as
// IKItem with its play time and its breaks. Items are made inside the
// composer module only, never registered.
//
// An item never holds its container (the composer, or the item whose break
// it is) by a reference: it holds the container's anchor. The container owns
// the anchor and clears it before it goes (ContainerAnchor::Clear), so an
// item and its container never keep each other alive, and an item that
// outlives its container finds it gone.
#pragma once

#include <atomic>
#include <memory>

#include <oaidl.h>

#include <proptree/xmlnode.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

// What a container gives its items: its IKContainer_I without a reference,
// for as long as the container lives. Calls through the anchor count
// themselves in; Clear empties it and waits for the calls under way (never
// call Clear from inside such a call).
class ContainerAnchor {
 public:
  explicit ContainerAnchor(IKContainer_I* container) : container_(container) {}
  ContainerAnchor(const ContainerAnchor&) = delete;
  ContainerAnchor& operator=(const ContainerAnchor&) = delete;

  // Calls fn(container) and returns its answer; `gone` when the anchor is
  // empty.
  template <class Fn, class R>
  R Call(Fn&& fn, R gone) {
    // Sequentially consistent with Clear's store and load: either Clear sees
    // this call counted or this call sees the anchor empty.
    calls_.fetch_add(1, std::memory_order_seq_cst);
    IKContainer_I* c = container_.load(std::memory_order_seq_cst);
    R result = c ? fn(c) : gone;
    calls_.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }
  bool Empty() const { return container_.load(std::memory_order_acquire) == nullptr; }
  void Clear();

 private:
  std::atomic<IKContainer_I*> container_;
  std::atomic<int> calls_{0};
};
using ContainerAnchorPtr = std::shared_ptr<ContainerAnchor>;

// Makes an item around `inner` (null: a command item) with `owner` as its
// container (null: none) and returns it with one reference. `stream` 1 for
// composer streams (their property defaults and the container start), 0
// for playlist entries and breaks. The play time is computed. E_POINTER for
// a null out pointer, E_OUTOFMEMORY.
HRESULT StreamItemCreate(IUnknown* inner, const ContainerAnchorPtr& owner, IKItem** out, int stream);

// The item's close as its owners use it: any transition into the item
// stopped, the breaks closed, then either the inner object let go without
// being closed ("external_object" items) or the inner object closed. `flag` 1 with a
// playlist inner object clears its "internal_receiver" for the close.
HRESULT ItemClose(IKItem* item, const OLECHAR* reason, int flag);

// The play time in 100-ns units (recomputed for a source still being
// recorded); 0 for an object that is no item.
int64_t PlayTimeQuery(IKItem* item);

// Whether the items' inner objects answer IKDevice (a live input) or
// IKPlaylist; whether two items wrap the same inner object.
bool ItemInnerIsDevice(IKItem* item);
bool ItemInnerIsPlaylist(IKItem* item);
bool ItemSameInner(IUnknown* a, IUnknown* b);

// The item's entry in command and playlist XML: appended under `parent`
// (out: the new entry, may be null). `params`: "path" (the document),
// "short_xml", "export_playlist", "relative_path" (may be null).
HRESULT ItemXmlWrite(IKItem* item, XMLParse::CoXMLNode* parent, XMLParse::CoXMLNode* params,
                     XMLParse::XMLNodePtr* entry);
// Fills an item made for the entry's kind from the entry; `keepInner` set
// leaves the inner object as it is.
HRESULT ItemXmlRead(IKItem* item, XMLParse::CoXMLNode* entry, XMLParse::CoXMLNode* params, int keepInner);

// The inner object for an entry of "file", "playlist" or "live"; any other
// name is E_FAIL (XML entries make nothing else).
HRESULT ItemInnerCreateByName(const OLECHAR* name, IUnknown** inner);

// The position of the item on its container's time line (100-ns units)
// for the inner object's position `position`: with `activeBreak` the
// item's playing break, the break's own position counts. `store` keeps the
// positions in the item.
int64_t ItemTimelinePos(IKItem* item, int64_t position, IKItem* activeBreak, bool store);
