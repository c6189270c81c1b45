// Filter and pin bases.
//
// A filter class is assembled as
//
//   class ATL_NO_VTABLE CThing : public CComObjectRootEx<CComMultiThreadModel>,
//                                public CComCoClass<CThing, &CLSID_Thing>,
//                                public CBaseFilter<CThing>,
//                                public IBaseFilterImpl<CThing> { ... };
//
// CBaseFilter<T> holds the filter's name, its graph and the graph's event
// sink (both uncounted: the graph owns the filter), the state, the start
// time of the last Run, the reference clock and the state lock.
// IBaseFilterImpl<T> is IBaseFilter (with IMediaFilter and IPersist) over T:
//
//   HRESULT PinAt(LONG index, IPin** pin);      // S_FALSE past the last pin
//   HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME start);
//                                               // under the state lock; the
//                                               // state is committed after it
//   HRESULT FilterGraphChange(IFilterGraph*);   // after joining (null: leaving)
//
// (CBaseFilter gives defaults for the last two.) Stop from Running and Run
// from Stopped pass through Paused.
//
// Pins (CBasePin, CBaseInputPin, CBaseOutputPin) share their filter's
// reference count: a pin handed out keeps its filter alive, and the filter
// owns its pins. Output pins negotiate an allocator with the input pin they
// connect to (theirs, else ours) and deliver samples; a Receive answered
// VFW_E_ENUM_OUT_OF_SYNC ("not yet") is tried again every millisecond until
// it is taken or the pin is flushing or inactive, so no sample is dropped.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include <atlbase.h>
#include <atlcom.h>

#include "dshow/allocator.h"
#include "dshow/dsenum.h"
#include "dshow/mediatype.h"

// Texts of names: copied with truncation and a terminator.
inline void DshowNameCopy(WCHAR* dst, size_t capacity, const WCHAR* src) {
  size_t n = 0;
  if (src)
    while (n + 1 < capacity && src[n]) {
      dst[n] = src[n];
      ++n;
    }
  dst[n] = 0;
}

// A copy of a text in task memory (null when memory cannot be had).
inline LPWSTR DshowTaskText(const WCHAR* text) {
  size_t n = 0;
  while (text && text[n]) ++n;
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  if (n) std::memcpy(p, text, n * sizeof(WCHAR));
  p[n] = 0;
  return p;
}

template <class T>
class CBaseFilter {
 public:
  // The members are the filter's shared data: IBaseFilterImpl<T> and the
  // filter's own parts use them directly.
  CBaseFilter() { m_name[0] = 0; }
  // The class identifier the filter reports (a class served under several
  // identifiers sets the one it was created as).
  const CLSID& ObjectClassId() const { return m_clsid != GUID_NULL ? m_clsid : T::GetObjectCLSID(); }
  virtual const WCHAR* DiagPrefix() const { return u""; }
  virtual IUnknown* OwnerUnknown() { return static_cast<T*>(this)->GetUnknown(); }
  virtual HRESULT Reserved() { return E_NOTIMPL; }
  virtual ~CBaseFilter() = default;

  // Defaults of the hooks.
  HRESULT FilterStateChange(FILTER_STATE, REFERENCE_TIME) { return S_OK; }
  HRESULT FilterGraphChange(IFilterGraph*) { return S_OK; }

  FILTER_STATE StateGet() const { return static_cast<FILTER_STATE>(m_state.load(std::memory_order_acquire)); }
  // An event to the graph (nothing outside a graph).
  HRESULT NotifyEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
    IMediaEventSink* sink = m_eventSink;
    return sink ? sink->Notify(code, p1, p2) : E_NOTIMPL;
  }

  CLSID m_clsid = GUID_NULL;
  WCHAR m_name[MAX_FILTER_NAME];
  IFilterGraph* m_graph = nullptr;
  IMediaEventSink* m_eventSink = nullptr;
  std::atomic<int> m_state{State_Stopped};
  REFERENCE_TIME m_start = 0;
  CComPtr<IReferenceClock> m_clock;
  CComAutoCriticalSection m_stateLock;
};

template <class T>
class ATL_NO_VTABLE IBaseFilterImpl : public IBaseFilter {
 public:
  // IPersist
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid) return E_INVALIDARG;
    *clsid = Self()->ObjectClassId();
    return S_OK;
  }
  // IMediaFilter
  STDMETHODIMP Stop() override {
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    if (Self()->StateGet() == State_Running) {
      const HRESULT hr = Change(State_Paused, 0);
      if (FAILED(hr)) return hr;
    }
    return Change(State_Stopped, 0);
  }
  STDMETHODIMP Pause() override {
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    return Change(State_Paused, 0);
  }
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    if (Self()->StateGet() == State_Stopped) {
      const HRESULT hr = Change(State_Paused, 0);
      if (FAILED(hr)) return hr;
    }
    return Change(State_Running, start);
  }
  STDMETHODIMP GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    *state = Self()->StateGet();
    return S_OK;
  }
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override {
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    Self()->m_clock = clock;
    return S_OK;
  }
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override {
    if (!clock) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    *clock = Self()->m_clock;
    if (*clock) (*clock)->AddRef();
    return S_OK;
  }
  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** out) override {
    if (!out) return E_POINTER;
    return CComDSEnum<CPinAccessor<T>, IEnumPins>::Create(Self(), 0, out);
  }
  STDMETHODIMP FindPin(LPCWSTR id, IPin** out) override {
    if (!id || !out) return E_POINTER;
    *out = nullptr;
    for (LONG i = 0;; ++i) {
      CComPtr<IPin> pin;
      if (Self()->PinAt(i, &pin) != S_OK) return VFW_E_NOT_FOUND;
      LPWSTR pinId = nullptr;
      if (SUCCEEDED(pin->QueryId(&pinId)) && pinId) {
        const bool same = std::u16string_view(pinId) == std::u16string_view(id);
        CoTaskMemFree(pinId);
        if (same) {
          *out = pin.Detach();
          return S_OK;
        }
      }
    }
  }
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
    if (!info) return E_INVALIDARG;
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    DshowNameCopy(info->achName, MAX_FILTER_NAME, Self()->m_name);
    info->pGraph = Self()->m_graph;
    if (info->pGraph) info->pGraph->AddRef();
    return S_OK;
  }
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    CComCritSecLock<CComAutoCriticalSection> lock(Self()->m_stateLock);
    Self()->m_graph = graph;
    Self()->m_eventSink = nullptr;
    Self()->m_name[0] = 0;
    if (graph) {
      CComQIPtr<IMediaEventSink> sink(graph);
      Self()->m_eventSink = sink;  // uncounted: the graph outlives its filters' membership
      DshowNameCopy(Self()->m_name, MAX_FILTER_NAME, name);
    }
    return Self()->FilterGraphChange(graph);
  }
  STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  virtual const WCHAR* DiagPrefixGet() const { return Self()->DiagPrefix(); }

 private:
  T* Self() { return static_cast<T*>(this); }
  const T* Self() const { return static_cast<const T*>(this); }
  HRESULT Change(FILTER_STATE to, REFERENCE_TIME start) {
    if (Self()->StateGet() == to && to != State_Running) return S_OK;
    const HRESULT hr = Self()->FilterStateChange(to, start);
    if (FAILED(hr)) return hr;
    if (to == State_Running) Self()->m_start = start;
    Self()->m_state.store(to, std::memory_order_release);
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Pins
// ---------------------------------------------------------------------------

class CBasePin : public IPin {
 public:
  // `owner`: the filter's COM identity (uncounted; the filter owns the pin);
  // `filter`: its IBaseFilter; `lock`: the filter's state lock.
  CBasePin(IUnknown* owner, IBaseFilter* filter, CComAutoCriticalSection* lock, const WCHAR* name, PIN_DIRECTION dir)
      : m_owner(owner), m_filter(filter), m_lock(lock), m_dir(dir) {
    DshowNameCopy(m_name, MAX_PIN_NAME, name);
  }
  virtual ~CBasePin() = default;
  CBasePin(const CBasePin&) = delete;
  CBasePin& operator=(const CBasePin&) = delete;

  IUnknown* GetUnknown() { return m_owner; }

  // What a pin of a derived kind adds.
  virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) = 0;
  // The pin's preferred types: S_OK for index 0.., S_FALSE past the last.
  virtual HRESULT MediaTypeAt(LONG index, CMediaType* type) {
    (void)index;
    (void)type;
    return S_FALSE;
  }
  virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
  virtual void BreakConnect() {}
  virtual HRESULT QueryExtra(REFIID, void**) { return E_NOINTERFACE; }
  // The filter's state changes (Active: from stopped; Inactive: to stopped).
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }

  bool IsConnected() const { return m_peer != nullptr; }
  IPin* Peer() const { return m_peer; }
  const CMediaType& ConnectionType() const { return m_mt; }
  const AM_MEDIA_TYPE* CurrentMediaType() const { return &m_mt; }
  const WCHAR* Name() const { return m_name; }
  bool Flushing() const { return m_flushing.load(std::memory_order_acquire); }
  REFERENCE_TIME SegmentStart() const { return m_segStart; }
  double SegmentRate() const { return m_segRate; }

  // IUnknown: the filter's count.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IPin)) {
      *ppv = static_cast<IPin*>(this);
      AddRef();
      return S_OK;
    }
    return QueryExtra(iid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }

  // IPin
  STDMETHODIMP Connect(IPin* receive, const AM_MEDIA_TYPE* pmt) override {
    if (!receive) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    if (m_peer) return VFW_E_ALREADY_CONNECTED;
    if (m_dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (FilterState() != State_Stopped) return VFW_E_NOT_STOPPED;
    // A fully given type is tried alone; else the receiver's types, then ours.
    if (pmt && pmt->majortype != GUID_NULL && pmt->subtype != GUID_NULL && pmt->formattype != GUID_NULL)
      return Attempt(receive, pmt);
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    CComPtr<IEnumMediaTypes> types;
    if (SUCCEEDED(receive->EnumMediaTypes(&types)) && types) {
      AM_MEDIA_TYPE* mt = nullptr;
      ULONG got = 0;
      while (types->Next(1, &mt, &got) == S_OK && got == 1) {
        HRESULT hr = Matches(pmt, mt) ? Attempt(receive, mt) : VFW_E_NO_ACCEPTABLE_TYPES;
        MediaTypeDelete(mt);
        if (SUCCEEDED(hr)) return hr;
        last = hr;
      }
    }
    for (LONG i = 0;; ++i) {
      CMediaType mt;
      if (MediaTypeAt(i, &mt) != S_OK) break;
      if (!Matches(pmt, &mt)) continue;
      HRESULT hr = Attempt(receive, &mt);
      if (SUCCEEDED(hr)) return hr;
      last = hr;
    }
    return last == VFW_E_TYPE_NOT_ACCEPTED ? VFW_E_NO_ACCEPTABLE_TYPES : last;
  }
  STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override {
    if (!connector || !pmt) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    if (m_peer) return VFW_E_ALREADY_CONNECTED;
    if (m_dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    if (FilterState() != State_Stopped) return VFW_E_NOT_STOPPED;
    PIN_DIRECTION d;
    if (FAILED(connector->QueryDirection(&d)) || d == m_dir) return VFW_E_INVALID_DIRECTION;
    if (CheckMediaType(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    if (FAILED(MediaTypeAssign(&m_mt, pmt))) return E_OUTOFMEMORY;
    m_peer = connector;
    const HRESULT hr = CompleteConnect(connector);
    if (FAILED(hr)) {
      m_peer.Release();
      MediaTypeReset(&m_mt);
      BreakConnect();
      return hr;
    }
    return S_OK;
  }
  STDMETHODIMP Disconnect() override {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    if (FilterState() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!m_peer) return S_FALSE;
    BreakConnect();
    m_peer.Release();
    MediaTypeReset(&m_mt);
    return S_OK;
  }
  STDMETHODIMP ConnectedTo(IPin** pin) override {
    if (!pin) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    *pin = m_peer;
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
  }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    MediaTypeInit(pmt, GUID_NULL, GUID_NULL);
    if (!m_peer) return VFW_E_NOT_CONNECTED;
    return MediaTypeAssign(pmt, &m_mt);
  }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override {
    if (!info) return E_POINTER;
    info->pFilter = m_filter;
    m_filter->AddRef();
    info->dir = m_dir;
    DshowNameCopy(info->achName, MAX_PIN_NAME, m_name);
    return S_OK;
  }
  STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
    if (!dir) return E_POINTER;
    *dir = m_dir;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = DshowTaskText(m_name);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    return CheckMediaType(pmt) == S_OK ? S_OK : S_FALSE;
  }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** out) override {
    if (!out) return E_POINTER;
    return CComDSEnum<CPinTypesAccessor, IEnumMediaTypes>::Create(this, 0, out);
  }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return S_OK; }
  STDMETHODIMP BeginFlush() override {
    m_flushing.store(true, std::memory_order_release);
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    m_flushing.store(false, std::memory_order_release);
    return S_OK;
  }
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    m_segStart = start;
    m_segStop = stop;
    m_segRate = rate;
    return S_OK;
  }

 protected:
  // Every preferred type of a pin, by index.
  class CPinTypesAccessor {
   public:
    typedef AM_MEDIA_TYPE* ItemType;
    typedef CBasePin SourceType;
    HRESULT AccessorInit(CBasePin* pin) {
      if (!pin) return E_INVALIDARG;
      m_hold = pin->GetUnknown();
      m_pin = pin;
      return S_OK;
    }
    HRESULT Get(LONG position, ItemType* item) {
      *item = nullptr;
      CMediaType mt;
      const HRESULT hr = m_pin->MediaTypeAt(position, &mt);
      if (hr != S_OK) return hr;
      *item = MediaTypeCreateCopy(&mt);
      return *item ? S_OK : E_OUTOFMEMORY;
    }
    static void FreeItem(ItemType item) { MediaTypeDelete(item); }

   private:
    CComPtr<IUnknown> m_hold;
    CBasePin* m_pin = nullptr;
  };

  FILTER_STATE FilterState() {
    FILTER_STATE s = State_Stopped;
    m_filter->GetState(0, &s);
    return s;
  }
  static bool Matches(const AM_MEDIA_TYPE* partial, const AM_MEDIA_TYPE* mt) {
    if (!partial) return true;
    if (partial->majortype != GUID_NULL && partial->majortype != mt->majortype) return false;
    if (partial->subtype != GUID_NULL && partial->subtype != mt->subtype) return false;
    return true;
  }
  HRESULT Attempt(IPin* receive, const AM_MEDIA_TYPE* mt) {
    if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    if (FAILED(MediaTypeAssign(&m_mt, mt))) return E_OUTOFMEMORY;
    m_peer = receive;
    HRESULT hr = receive->ReceiveConnection(this, mt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(receive);
      if (SUCCEEDED(hr)) return S_OK;
      receive->Disconnect();
    }
    m_peer.Release();
    MediaTypeReset(&m_mt);
    BreakConnect();
    return hr;
  }

  IUnknown* m_owner;
  IBaseFilter* m_filter;
  CComAutoCriticalSection* m_lock;
  PIN_DIRECTION m_dir;
  WCHAR m_name[MAX_PIN_NAME];
  CComPtr<IPin> m_peer;
  CMediaType m_mt;
  std::atomic<bool> m_flushing{false};
  REFERENCE_TIME m_segStart = 0, m_segStop = 0;
  double m_segRate = 1.0;
};

// A pin that answers one more interface (Itf, implemented by Impl) on its
// filter's reference count: CPinWith<CBaseOutputPin, IMediaSeeking>.
template <class PinBase, class Impl, class Itf = Impl>
class CPinWith : public PinBase, public Impl {
 public:
  using PinBase::PinBase;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (ppv && iid == __uuidof(Itf)) {
      *ppv = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    return PinBase::QueryInterface(iid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->m_owner->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return this->m_owner->Release(); }
};

typedef CMemoryAllocatorT<CBufferOnVirtualAlloc> CDshowAllocator;

// An input pin taking samples through IMemInputPin.
class CBaseInputPin : public CPinWith<CBasePin, IMemInputPin> {
 public:
  using CPinWith::CPinWith;

  // The samples: called on the upstream streaming thread.
  virtual HRESULT OnReceive(IMediaSample* sample) = 0;

  STDMETHODIMP GetAllocator(IMemAllocator** out) override {
    if (!out) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    if (!m_allocator) {
      const HRESULT hr = CDshowAllocator::Create(&m_allocator);
      if (FAILED(hr)) return hr;
    }
    *out = m_allocator;
    (*out)->AddRef();
    return S_OK;
  }
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
    if (!allocator) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    m_allocator = allocator;
    m_readOnly = readOnly;
    return S_OK;
  }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    if (Flushing()) return S_FALSE;
    if (FilterState() == State_Stopped) return VFW_E_WRONG_STATE;
    return OnReceive(sample);
  }
  STDMETHODIMP ReceiveMultiple(IMediaSample** samples, LONG count, LONG* done) override {
    if (!samples || !done) return E_POINTER;
    *done = 0;
    HRESULT hr = S_OK;
    while (*done < count) {
      hr = Receive(samples[*done]);
      if (hr != S_OK) break;
      ++*done;
    }
    return hr;
  }
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

  void BreakConnect() override { m_allocator.Release(); }

 protected:
  CComPtr<IMemAllocator> m_allocator;
  BOOL m_readOnly = FALSE;
};

// An output pin delivering samples to an IMemInputPin.
class CBaseOutputPin : public CBasePin {
 public:
  using CBasePin::CBasePin;

  // The buffers this pin needs (count and size at least).
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;

  HRESULT CompleteConnect(IPin* peer) override {
    CComQIPtr<IMemInputPin> input(peer);
    if (!input) return E_NOINTERFACE;
    ALLOCATOR_PROPERTIES req{};
    input->GetAllocatorRequirements(&req);
    if (req.cbAlign == 0) req.cbAlign = 1;
    CComPtr<IMemAllocator> alloc;
    HRESULT hr = input->GetAllocator(&alloc);
    if (SUCCEEDED(hr)) {
      hr = DecideBufferSize(alloc, &req);
      if (SUCCEEDED(hr)) hr = input->NotifyAllocator(alloc, FALSE);
    }
    if (FAILED(hr)) {
      alloc.Release();
      hr = CDshowAllocator::Create(&alloc);
      if (SUCCEEDED(hr)) hr = DecideBufferSize(alloc, &req);
      if (SUCCEEDED(hr)) hr = input->NotifyAllocator(alloc, FALSE);
    }
    if (FAILED(hr)) return hr;
    m_input = input;
    m_allocator = alloc;
    return S_OK;
  }
  void BreakConnect() override {
    m_input.Release();
    m_allocator.Release();
  }
  HRESULT Active() override {
    m_active.store(true, std::memory_order_release);
    return m_allocator ? m_allocator->Commit() : S_OK;
  }
  HRESULT Inactive() override {
    m_active.store(false, std::memory_order_release);
    return m_allocator ? m_allocator->Decommit() : S_OK;
  }
  // Output pins take no samples: their flushing flag says that the filter
  // is flushing downstream (set around a seek), which ends retries.
  void FlushingSet(bool on) { m_flushing.store(on, std::memory_order_release); }

  HRESULT GetDeliveryBuffer(IMediaSample** sample) {
    if (!m_allocator) return VFW_E_NOT_CONNECTED;
    return m_allocator->GetBuffer(sample, nullptr, nullptr, 0);
  }
  // Delivers one sample; "not yet" is retried every millisecond until taken,
  // flushed or stopped.
  HRESULT Deliver(IMediaSample* sample) {
    if (!m_input) return VFW_E_NOT_CONNECTED;
    for (;;) {
      const HRESULT hr = m_input->Receive(sample);
      if (hr != VFW_E_ENUM_OUT_OF_SYNC) return hr;
      if (Flushing() || !m_active.load(std::memory_order_acquire)) return S_FALSE;
      Sleep(1);
    }
  }
  HRESULT DeliverEndOfStream() { return m_peer ? m_peer->EndOfStream() : VFW_E_NOT_CONNECTED; }
  HRESULT DeliverBeginFlush() {
    FlushingSet(true);
    return m_peer ? m_peer->BeginFlush() : VFW_E_NOT_CONNECTED;
  }
  HRESULT DeliverEndFlush() {
    FlushingSet(false);
    return m_peer ? m_peer->EndFlush() : VFW_E_NOT_CONNECTED;
  }
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return m_peer ? m_peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
  }

 protected:
  CComPtr<IMemInputPin> m_input;
  CComPtr<IMemAllocator> m_allocator;
  std::atomic<bool> m_active{false};
};
