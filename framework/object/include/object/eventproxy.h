// The event part of framework objects: CProxyIKEvents_VB2<T> gives a class
// three connection points (IKEvents, IKEventsFrame, IKEventsEvent), the
// client's callback (IKCallback or a function pair), the event queue and
// its deliverer (the object's event thread), and the two raise operations
// ObjectEventFire and ObjectFrameFire.
//
// Receivers of one event, in order: the object's plug-ins that answer
// IKCallback (on the raising thread), the client's callbacks (at once on
// the raising thread, or from the queue), the connection-point sinks (always
// from the queue). One deliverer takes the queue's items in order.
//
// What a class T must offer: the COM map (AddRef, Release, QueryInterface,
// GetUnknown). Optionally, found by name: PluginsEventOffer(channel, name,
// parameter, object) (the plug-in part), PropsRootGet() (the property
// part), LatestFrameStore(frame) (the object part) and StatisticsNodeGet()
// (where the queue's drop count is kept as "events.dropped").
//
// Sink cookies: bits 0-15 the slot index + 1, bits 16 and up the table
// (0 IKEvents, 1 IKEventsFrame, 2 IKEventsEvent). The table is chosen by the
// interface the sink offers, in that order, whichever point was called.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <proptree/nodepath.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/events.h>
#include <typelib/frames.h>

#include "object/eventdelivery.h"
#include "object/propsutil.h"
#include "object/runtimeobject.h"

// The sink table of one connection point: slots of counted sink pointers
// (a null slot is free); 4 slots at the first sink, doubled when full; a
// sink takes the lowest free slot; the table never shrinks. Cookies carry
// the table's number in bits 16 and up. Guarded by the event part's sink
// lock.
template <DWORD kTable>
class CKSinkTable {
 public:
  static constexpr DWORD kTableBits = kTable << 16;
  static constexpr size_t kMaxSlots = 0xFFFF;  // the cookie's index part

  CKSinkTable() = default;
  CKSinkTable(const CKSinkTable&) = delete;
  CKSinkTable& operator=(const CKSinkTable&) = delete;

  // Stores the sink (taking over the caller's reference); its cookie, or 0
  // when the table cannot take it.
  DWORD Add(IUnknown* sink) {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i] == nullptr) {
        m_slots[i] = sink;
        return CookieOf(i);
      }
    }
    const size_t old = m_slots.size();
    if (old >= kMaxSlots) return 0;
    size_t grown = old == 0 ? 4 : old * 2;
    if (grown < old) return 0;
    if (grown > kMaxSlots) grown = kMaxSlots;
    try {
      m_slots.resize(grown, nullptr);
    } catch (...) {
      return 0;
    }
    m_slots[old] = sink;
    return CookieOf(old);
  }
  // Frees the slot named by the index part of a cookie of this table; the
  // sink it held (the caller releases it), or null.
  IUnknown* Remove(DWORD cookie) {
    const DWORD index = cookie & 0xFFFF;
    if (index == 0 || index > m_slots.size()) return nullptr;
    IUnknown* sink = m_slots[index - 1];
    m_slots[index - 1] = nullptr;
    return sink;
  }
  IUnknown* GetUnknown(DWORD cookie) const {
    const DWORD index = cookie & 0xFFFF;
    return (index == 0 || index > m_slots.size()) ? nullptr : m_slots[index - 1];
  }
  DWORD GetCookie(IUnknown* const* pp) const { return CookieOf(static_cast<size_t>(pp - m_slots.data())); }
  IUnknown** begin() { return m_slots.data(); }
  IUnknown** end() { return m_slots.data() + m_slots.size(); }
  int GetSize() const { return static_cast<int>(m_slots.size()); }
  IUnknown* GetAt(int index) const {
    return (index >= 0 && static_cast<size_t>(index) < m_slots.size()) ? m_slots[static_cast<size_t>(index)] : nullptr;
  }
  // Occupied slots (a free slot before an occupied one does not end it).
  int GetCount() const {
    int n = 0;
    for (IUnknown* p : m_slots) n += p != nullptr;
    return n;
  }

 private:
  static DWORD CookieOf(size_t index) { return kTableBits | static_cast<DWORD>(index + 1); }
  std::vector<IUnknown*> m_slots;
};

template <class T>
class CProxyIKEvents_VB2;

// One connection point of the event part. Advise and Unadvise are the
// event part's (shared by the three points); EnumConnections lists this
// point's own table.
template <class T, const IID* piid, DWORD kTable>
class ATL_NO_VTABLE CKEventsPoint : public IConnectionPointImpl<T, piid, CKSinkTable<kTable>> {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CComEnumConnections>* pEnum = nullptr;
    HRESULT hr = CComObject<CComEnumConnections>::CreateInstance(&pEnum);
    if (FAILED(hr)) return E_OUTOFMEMORY;
    pEnum->AddRef();
    hr = AtlCallCatching([&] {
      std::vector<CONNECTDATA> snapshot;
      T* owner = static_cast<T*>(this);
      owner->EventsSinkLock();
      HRESULT r = AtlCallCatching([&] {
        for (IUnknown** pp = this->m_vec.begin(); pp < this->m_vec.end(); ++pp)
          if (*pp) snapshot.push_back(CONNECTDATA{*pp, this->m_vec.GetCookie(pp)});
        return pEnum->Init(snapshot.data(), snapshot.data() + snapshot.size(), nullptr, AtlFlagCopy);
      });
      owner->EventsSinkUnlock();
      return r;
    });
    if (SUCCEEDED(hr)) hr = pEnum->QueryInterface(IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
    pEnum->Release();
    return hr;
  }
};

template <class T>
using CKEventsPointEvents = CKEventsPoint<T, &__uuidof(IKEvents), 0>;
template <class T>
using CKEventsPointFrame = CKEventsPoint<T, &__uuidof(IKEventsFrame), 1>;
template <class T>
using CKEventsPointEvent = CKEventsPoint<T, &__uuidof(IKEventsEvent), 2>;

template <class T>
class ATL_NO_VTABLE CProxyIKEvents_VB2 : public CKEventsPointEvents<T>,
                                         public CKEventsPointFrame<T>,
                                         public CKEventsPointEvent<T>,
                                         public CEventDelivery {
 public:
  CProxyIKEvents_VB2() { EventsSinkAccessSet(SinkAccess{this, &SlotsOf, &TakeOf}); }
  ~CProxyIKEvents_VB2() override {
    EventsDestroy();
    // The sink tables (the bases) go after this, IKEventsEvent first.
  }

  // --- connection points ------------------------------------------------
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    if (EventsUseWindow()) EventWindowCreate();  // a failure leaves delivery to the event thread
    IUnknown* sink = nullptr;
    int table = -1;
    HRESULT hr = pUnkSink->QueryInterface(__uuidof(IKEvents), reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr) && sink) {
      table = 0;
    } else if (SUCCEEDED(hr = pUnkSink->QueryInterface(__uuidof(IKEventsFrame), reinterpret_cast<void**>(&sink))) &&
               sink) {
      table = 1;
    } else if (SUCCEEDED(hr = pUnkSink->QueryInterface(__uuidof(IKEventsEvent), reinterpret_cast<void**>(&sink))) &&
               sink) {
      table = 2;
    } else {
      return hr == E_NOINTERFACE || SUCCEEDED(hr) ? CONNECT_E_CANNOTCONNECT : hr;
    }
    EventsSinkLock();
    const DWORD cookie = table == 0   ? Events().m_vec.Add(sink)
                         : table == 1 ? Frames().m_vec.Add(sink)
                                      : EventsOnly().m_vec.Add(sink);
    if (cookie != 0) {
      m_sinkCount.fetch_add(1, std::memory_order_release);
      TableExtentUpdate(table);
    }
    EventsSinkUnlock();
    if (cookie == 0) {
      sink->Release();
      return CONNECT_E_ADVISELIMIT;
    }
    *pdwCookie = cookie;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override {
    IUnknown* removed = nullptr;
    EventsSinkLock();
    switch (dwCookie >> 16) {
      case 0: removed = Events().m_vec.Remove(dwCookie); break;
      case 1: removed = Frames().m_vec.Remove(dwCookie); break;
      case 2: removed = EventsOnly().m_vec.Remove(dwCookie); break;
      default: break;
    }
    if (removed) {
      m_sinkCount.fetch_sub(1, std::memory_order_release);
      TableExtentUpdate(static_cast<int>(dwCookie >> 16));
    }
    EventsSinkUnlock();
    const HRESULT hr = removed ? S_OK : CONNECT_E_NOCONNECTION;
    if (removed) removed->Release();
    if (!SinksPresent()) EventWindowDestroy();
    return hr;
  }

  // Occupied slots of one table (0 IKEvents, 1 IKEventsFrame, 2
  // IKEventsEvent), counted under the sink lock.
  int SinkCount(int table) {
    EventsSinkLock();
    const int n = table == 0 ? Events().m_vec.GetCount()
                  : table == 1 ? Frames().m_vec.GetCount()
                  : table == 2 ? EventsOnly().m_vec.GetCount()
                               : 0;
    EventsSinkUnlock();
    return n;
  }
  // Kept as a count beside the tables: every raise asks.
  bool SinksPresent() override { return m_sinkCount.load(std::memory_order_acquire) > 0; }
  bool EventConnectionsAny() { return SinksPresent(); }
  // The sink of a 1-based slot of a table with a new reference; null for
  // slot 0, a slot beyond the table or a free one.
  IUnknown* SinkSlotGet(int table, int slot) { return slot >= 1 ? EventsSinkTake(table, slot - 1) : nullptr; }

  // --- raising ----------------------------------------------------------
  // Raises one event: the plug-ins first, then the client's callbacks (at
  // once when "on_event.callback_sync", default `sync`, says so), then the
  // queue for the sinks and for callbacks that were not served at once.
  HRESULT ObjectEventFire(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param, IUnknown* object,
                          bool sync) {
    if constexpr (requires(T* t) { t->PluginsEventOffer(channel, name, param, object); })
      Owner()->PluginsEventOffer(channel, name, param, object);
    // Without a client callback nothing is served at once (the pump serves
    // one set meanwhile); the property is read only when it matters.
    const bool callbacksAtOnce = CallbacksPresent(false) && PropBool(u"on_event.callback_sync", sync);
    EventsEventRaise(channel, name, param, object, sync, callbacksAtOnce);
    return S_OK;
  }

  // Delivers one frame: it becomes the object's latest frame, then goes to
  // the client's callbacks and the sinks as events do. Asynchronous frames
  // are cloned (a reference clone with `withData`, else properties only).
  HRESULT ObjectFrameFire(const OLECHAR* channel, IUnknown* frame, bool sync, bool withData) {
    if constexpr (requires(T* t) { t->LatestFrameStore(frame); }) Owner()->LatestFrameStore(frame);
    const bool callbacksAtOnce = CallbacksPresent(true) && PropBool(u"on_frame.callback_sync", sync);
    EventsFrameRaise(channel, frame, sync, withData, callbacksAtOnce);
    return S_OK;
  }

  // "events.use_window" of the object's tree (true when absent).
  bool EventsUseWindow() { return PropBool(u"events.use_window", true); }

  void EventsSinkLock() { m_sinkLock.Lock(); }
  void EventsSinkUnlock() { m_sinkLock.Unlock(); }

 protected:
  // The slots a deliverer visits in a table: up to the last occupied one
  // (sink lock held). Kept beside the tables: read for every item.
  void TableExtentUpdate(int table) {
    auto extentOf = [](const auto& slots) {
      int extent = 0;
      for (int i = 0; i < slots.GetSize(); ++i)
        if (slots.GetAt(i)) extent = i + 1;
      return extent;
    };
    const int extent = table == 0   ? extentOf(Events().m_vec)
                       : table == 1 ? extentOf(Frames().m_vec)
                                    : extentOf(EventsOnly().m_vec);
    m_tableSlots[table].store(extent, std::memory_order_release);
  }
  static int SlotsOf(void* owner, int table) {
    auto* self = static_cast<CProxyIKEvents_VB2*>(owner);
    return table >= 0 && table < 3 ? self->m_tableSlots[table].load(std::memory_order_acquire) : 0;
  }
  static IUnknown* TakeOf(void* owner, int table, int slot) {
    auto* self = static_cast<CProxyIKEvents_VB2*>(owner);
    self->EventsSinkLock();
    IUnknown* sink = table == 0   ? self->Events().m_vec.GetAt(slot)
                     : table == 1 ? self->Frames().m_vec.GetAt(slot)
                     : table == 2 ? self->EventsOnly().m_vec.GetAt(slot)
                                  : nullptr;
    if (sink) sink->AddRef();
    self->EventsSinkUnlock();
    return sink;
  }
  void EventsDroppedNote(int dropped) override {
    if constexpr (requires(T* t) { t->StatisticsNodeGet(); }) {
      XMLNodePtr stat = Owner()->StatisticsNodeGet();
      if (stat) PropsCounterAdd(stat.Get(), u"events.dropped", &dropped, true, 0);
    }
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
  CKEventsPointEvents<T>& Events() { return *this; }
  CKEventsPointFrame<T>& Frames() { return *this; }
  CKEventsPointEvent<T>& EventsOnly() { return *this; }

  // A setting of the object: in its configuration node when it keeps one
  // (the composer's and the file object's "object" node), else its root.
  bool PropBool(const OLECHAR* name, bool defaultValue) {
    if constexpr (requires(T* t) { t->ObjectConfigNodeGet(); }) {
      XMLNodePtr config = Owner()->ObjectConfigNodeGet();
      if (config) return XMLParse::NodeAttributeBoolGet(config.Get(), name, defaultValue);
    }
    if constexpr (requires(T* t) { t->PropsRootGet(); }) {
      XMLNodePtr root = Owner()->PropsRootGet();
      if (root) return XMLParse::NodeAttributeBoolGet(root.Get(), name, defaultValue);
    }
    return defaultValue;
  }

  CAutoCritSec m_sinkLock;
  // Read by every raise and every delivered item; on a cache line of their
  // own, away from the sink lock the deliverer takes per sink.
  alignas(64) std::atomic<int> m_sinkCount{0};   // sinks in the three tables (changed under the sink lock)
  std::atomic<int> m_tableSlots[3] = {0, 0, 0};  // slots up to the last occupied one (likewise)
};
