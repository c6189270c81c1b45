// The filter graph manager: membership with unique names, direct and
// automatic connection through the registered filters (merit above
// MERIT_DO_NOT_USE, at most kMaxDepth filters in a row), rendering of pins
// and files, state changes from the renderers up, the reference clock given
// to every filter, the event queue with its handle and the collected
// EC_COMPLETE, seeking through the renderers and graph files.
#include "graph.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <dshow/registry.h>

#include "clock.h"
#include "graphfile.h"

namespace caldre::dshow {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  CComPtr<IUnknown> ua, ub;
  a->QueryInterface(&ua);
  b->QueryInterface(&ub);
  return ua.p == ub.p;
}

CComPtr<IBaseFilter> PinFilter(IPin* pin) {
  PIN_INFO info{};
  CComPtr<IBaseFilter> f;
  if (pin && SUCCEEDED(pin->QueryPinInfo(&info))) f.Attach(info.pFilter);
  return f;
}

PIN_DIRECTION PinDir(IPin* pin) {
  PIN_DIRECTION d = PINDIR_INPUT;
  pin->QueryDirection(&d);
  return d;
}

std::vector<CComPtr<IPin>> Pins(IBaseFilter* filter) {
  std::vector<CComPtr<IPin>> pins;
  CComPtr<IEnumPins> e;
  if (FAILED(filter->EnumPins(&e)) || !e) return pins;
  for (;;) {
    CComPtr<IPin> p;
    ULONG got = 0;
    if (e->Next(1, &p, &got) != S_OK || got != 1) break;
    pins.push_back(p);
  }
  return pins;
}

CComPtr<IPin> Peer(IPin* pin) {
  CComPtr<IPin> peer;
  pin->ConnectedTo(&peer);
  return peer;
}

// Which parameters of an event are interfaces the queue holds.
struct EventInterfaces {
  bool p1, p2;
};
EventInterfaces InterfacesOf(LONG code) {
  switch (code) {
    case EC_REPAINT:
    case EC_WINDOW_DESTROYED:
    case EC_DISPLAY_CHANGED:
    case EC_STREAM_CONTROL_STOPPED:
    case EC_STREAM_CONTROL_STARTED:
    case EC_DEVICE_LOST: return {true, false};
    case EC_FULLSCREEN_LOST:
    case EC_ACTIVATE: return {false, true};
    default: return {false, false};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

HRESULT CFilterGraphCore::FinalConstruct() {
  m_eventHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return m_eventHandle ? S_OK : E_OUTOFMEMORY;
}

void CFilterGraphCore::FinalRelease() {
  Stop();
  std::vector<Member> members;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    members.swap(m_members);
  }
  for (auto& m : members) {
    for (auto& p : Pins(m.filter)) p->Disconnect();
    m.filter->JoinFilterGraph(nullptr, nullptr);
  }
  members.clear();
  std::lock_guard<std::mutex> lock(m_eventLock);
  for (auto& e : m_events) FreeEventParams(e.code, e.p1, e.p2);
  m_events.clear();
  if (m_eventHandle) CloseHandle(m_eventHandle);
}

STDMETHODIMP CFilterGraphCore::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = GraphClassId();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Membership

size_t CFilterGraphCore::Find(IBaseFilter* filter) const {
  for (size_t i = 0; i < m_members.size(); ++i)
    if (SameObject(m_members[i].filter, filter)) return i;
  return npos;
}

std::u16string CFilterGraphCore::UniqueName(const std::u16string& name) {
  auto taken = [&](const std::u16string& n) {
    return std::any_of(m_members.begin(), m_members.end(), [&](const Member& m) { return m.name == n; });
  };
  if (!taken(name)) return name;
  for (int i = 1; i < 10000; ++i) {
    char buf[8];
    snprintf(buf, sizeof buf, " %04d", i);
    std::u16string n = name.substr(0, MAX_FILTER_NAME - 6);
    for (const char* p = buf; *p; ++p) n += static_cast<char16_t>(*p);
    if (!taken(n)) return n;
  }
  return {};
}

STDMETHODIMP CFilterGraphCore::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (Find(filter) != npos) return VFW_E_DUPLICATE_NAME;
  std::u16string wanted;
  if (name && *name) {
    wanted = name;
    if (wanted.size() > MAX_FILTER_NAME - 1) wanted.resize(MAX_FILTER_NAME - 1);
  } else {
    CLSID clsid{};
    filter->GetClassID(&clsid);
    const FilterEntry* e = BuiltinFind(clsid);
    wanted = e ? e->name : GuidText(clsid);
  }
  const std::u16string unique = UniqueName(wanted);
  if (unique.empty()) return VFW_E_DUPLICATE_NAME;
  HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), unique.c_str());
  if (FAILED(hr)) return hr;
  m_members.push_back({filter, unique});
  ++m_version;
  m_dirty = true;
  if (m_clock) filter->SetSyncSource(m_clock);
  return unique == wanted ? S_OK : VFW_S_DUPLICATE_NAME;
}

STDMETHODIMP CFilterGraphCore::RemoveFilter(IBaseFilter* filter) {
  if (!filter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const size_t i = Find(filter);
  if (i == npos) return VFW_E_NOT_FOUND;
  CComPtr<IBaseFilter> f = m_members[i].filter;
  FILTER_STATE s = State_Stopped;
  f->GetState(0, &s);
  if (s != State_Stopped) f->Stop();
  for (auto& p : Pins(f)) {
    CComPtr<IPin> peer = Peer(p);
    if (peer) {
      peer->Disconnect();
      p->Disconnect();
    }
  }
  m_members.erase(m_members.begin() + static_cast<ptrdiff_t>(i));
  ++m_version;
  m_dirty = true;
  f->JoinFilterGraph(nullptr, nullptr);
  return S_OK;
}

namespace {

// A snapshot of the graph's filters; out of sync once the set changes.
class ATL_NO_VTABLE CFilterEnum : public CComObjectRootEx<CComMultiThreadModel>, public IEnumFilters {
 public:
  BEGIN_COM_MAP(CFilterEnum)
  COM_INTERFACE_ENTRY(IEnumFilters)
  END_COM_MAP()

  std::function<uint32_t()> version;
  std::function<std::vector<CComPtr<IBaseFilter>>()> snapshot;
  std::vector<CComPtr<IBaseFilter>> items;
  uint32_t taken = 0;
  size_t pos = 0;

  STDMETHODIMP Next(ULONG n, IBaseFilter** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (!fetched && n > 1) return E_INVALIDARG;
    if (version() != taken) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG k = 0;
    while (k < n && pos < items.size()) {
      out[k] = items[pos++];
      out[k++]->AddRef();
    }
    if (fetched) *fetched = k;
    return k == n ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG n) override {
    if (version() != taken) return VFW_E_ENUM_OUT_OF_SYNC;
    pos = std::min(items.size(), pos + n);
    return pos < items.size() || n == 0 ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    taken = version();
    items = snapshot();
    pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumFilters** out) override {
    if (!out) return E_POINTER;
    CComObject<CFilterEnum>* e = nullptr;
    HRESULT hr = CComObject<CFilterEnum>::CreateInstance(&e);
    if (FAILED(hr)) return hr;
    e->version = version;
    e->snapshot = snapshot;
    e->items = items;
    e->taken = taken;
    e->pos = pos;
    return e->QueryInterface(__uuidof(IEnumFilters), reinterpret_cast<void**>(out));
  }
};

}  // namespace

std::vector<CComPtr<IBaseFilter>> CFilterGraphCore::Snapshot() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<CComPtr<IBaseFilter>> v;
  for (auto& m : m_members) v.push_back(m.filter);
  return v;
}

STDMETHODIMP CFilterGraphCore::EnumFilters(IEnumFilters** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CFilterEnum>* e = nullptr;
  HRESULT hr = CComObject<CFilterEnum>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumFilters> hold(e);
  // The enumerator keeps the graph alive while it lives.
  CComPtr<IUnknown> self(static_cast<IFilterGraph2*>(this));
  e->version = [self, this] {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_version;
  };
  e->snapshot = [self, this] { return Snapshot(); };
  e->Reset();
  *out = hold.Detach();
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::FindFilterByName(LPCWSTR name, IBaseFilter** out) {
  if (!name || !out) return E_POINTER;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto& m : m_members)
    if (m.name == name) {
      *out = m.filter;
      (*out)->AddRef();
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}

bool CFilterGraphCore::InGraph(IPin* pin) {
  CComPtr<IBaseFilter> f = PinFilter(pin);
  return f && Find(f) != npos;
}

// ---------------------------------------------------------------------------
// Connections

STDMETHODIMP CFilterGraphCore::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  if (!out || !in) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!InGraph(out) || !InGraph(in)) return VFW_E_NOT_IN_GRAPH;
  if (SameObject(PinFilter(out), PinFilter(in))) return VFW_E_CIRCULAR_GRAPH;
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (PinDir(out) != PINDIR_OUTPUT || PinDir(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  const HRESULT hr = out->Connect(in, mt);
  if (SUCCEEDED(hr)) m_dirty = true;
  return hr;
}

STDMETHODIMP CFilterGraphCore::Disconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const HRESULT hr = pin->Disconnect();
  if (hr == S_OK) m_dirty = true;
  return hr;
}

STDMETHODIMP CFilterGraphCore::Reconnect(IPin* pin) { return ReconnectEx(pin, nullptr); }

STDMETHODIMP CFilterGraphCore::ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* mt) {
  if (!pin) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CComPtr<IPin> peer = Peer(pin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  CMediaType current;
  if (!mt) pin->ConnectionMediaType(&current);
  IPin* out = PinDir(pin) == PINDIR_OUTPUT ? pin : peer.p;
  IPin* in = out == pin ? peer.p : pin;
  out->Disconnect();
  in->Disconnect();
  return ConnectDirect(out, in, mt ? mt : &current);
}

// The registered filters that may take one of the pin's types, best merit
// first (the subset's own, then the registry's instances above
// MERIT_DO_NOT_USE).
std::vector<std::pair<CLSID, std::u16string>> CFilterGraphCore::Candidates(IPin* out) {
  std::vector<std::pair<GUID, GUID>> types;
  CComPtr<IEnumMediaTypes> e;
  if (SUCCEEDED(out->EnumMediaTypes(&e)) && e) {
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    while (types.size() < 64 && e->Next(1, &mt, &got) == S_OK && got == 1) {
      types.emplace_back(mt->majortype, mt->subtype);
      MediaTypeDelete(mt);
    }
  }
  struct C {
    DWORD merit;
    CLSID clsid;
    std::u16string name;
  };
  std::vector<C> list;
  for (const auto& f : BuiltinFilters()) {
    if (f.merit <= MERIT_DO_NOT_USE || f.inputs.empty()) continue;
    bool match = false;
    for (const auto& in : f.inputs)
      for (const auto& t : types)
        if ((in.major == GUID_NULL || in.major == t.first) && (in.sub == GUID_NULL || in.sub == t.second)) match = true;
    if (match) list.push_back({f.merit, *f.clsid, f.name});
  }
  for (const auto& r : RegistryInstances(CLSID_LegacyAmFilterCategory))
    if (r.merit > MERIT_DO_NOT_USE && !BuiltinFind(r.clsid)) list.push_back({r.merit, r.clsid, r.friendlyName});
  std::stable_sort(list.begin(), list.end(), [](const C& a, const C& b) { return a.merit > b.merit; });
  std::vector<std::pair<CLSID, std::u16string>> result;
  for (auto& c : list) result.emplace_back(c.clsid, c.name);
  return result;
}

// Creates a filter, adds it and connects `out` to its first input that takes
// it; the filter stays in the graph only when connected.
HRESULT CFilterGraphCore::TryFilter(REFCLSID clsid, const WCHAR* name, IPin* out, IBaseFilter** added) {
  CComPtr<IBaseFilter> f;
  HRESULT hr = FilterCreate(clsid, &f);
  if (FAILED(hr)) return hr;
  hr = AddFilter(f, name);
  if (FAILED(hr)) return hr;
  for (auto& p : Pins(f)) {
    if (PinDir(p) != PINDIR_INPUT || Peer(p)) continue;
    hr = ConnectDirect(out, p, nullptr);
    if (SUCCEEDED(hr)) {
      *added = f.Detach();
      return S_OK;
    }
  }
  RemoveFilter(f);
  return VFW_E_CANNOT_CONNECT;
}

void CFilterGraphCore::RemoveWithDownstream(IBaseFilter* filter) {
  CComPtr<IBaseFilter> hold(filter);
  for (auto& p : Pins(filter)) {
    if (PinDir(p) != PINDIR_OUTPUT) continue;
    CComPtr<IPin> peer = Peer(p);
    if (!peer) continue;
    CComPtr<IBaseFilter> next = PinFilter(peer);
    if (next) RemoveWithDownstream(next);
  }
  RemoveFilter(filter);
}

HRESULT CFilterGraphCore::ConnectDepth(IPin* out, IPin* in, int depth) {
  if (m_abort) return E_ABORT;
  if (SUCCEEDED(ConnectDirect(out, in, nullptr))) return S_OK;
  if (depth <= 0) return VFW_E_CANNOT_CONNECT;
  for (auto& [clsid, name] : Candidates(out)) {
    CComPtr<IBaseFilter> f;
    if (FAILED(TryFilter(clsid, name.c_str(), out, &f))) continue;
    for (auto& p : Pins(f)) {
      if (PinDir(p) != PINDIR_OUTPUT || Peer(p)) continue;
      if (SUCCEEDED(ConnectDepth(p, in, depth - 1))) return S_OK;
    }
    RemoveWithDownstream(f);
  }
  return VFW_E_CANNOT_CONNECT;
}

STDMETHODIMP CFilterGraphCore::Connect(IPin* out, IPin* in) {
  if (!out || !in) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_abort = false;
  if (!InGraph(out) || !InGraph(in)) return VFW_E_NOT_IN_GRAPH;
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (Peer(out) || Peer(in)) return VFW_E_ALREADY_CONNECTED;
  if (PinDir(out) != PINDIR_OUTPUT || PinDir(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return ConnectDepth(out, in, kMaxDepth);
}

HRESULT CFilterGraphCore::RenderDepth(IPin* out, int depth) {
  if (m_abort) return E_ABORT;
  if (depth <= 0) return VFW_E_CANNOT_RENDER;
  for (auto& [clsid, name] : Candidates(out)) {
    CComPtr<IBaseFilter> f;
    if (FAILED(TryFilter(clsid, name.c_str(), out, &f))) continue;
    int outputs = 0, rendered = 0;
    for (auto& p : Pins(f)) {
      if (PinDir(p) != PINDIR_OUTPUT) continue;
      ++outputs;
      if (SUCCEEDED(RenderDepth(p, depth - 1))) ++rendered;
    }
    if (outputs == 0 || rendered == outputs) return S_OK;
    if (rendered > 0) return VFW_S_PARTIAL_RENDER;
    RemoveWithDownstream(f);
  }
  return VFW_E_CANNOT_RENDER;
}

STDMETHODIMP CFilterGraphCore::Render(IPin* out) {
  if (!out) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_abort = false;
  if (!InGraph(out)) return VFW_E_NOT_IN_GRAPH;
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (PinDir(out) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  if (Peer(out)) return VFW_E_ALREADY_CONNECTED;
  return RenderDepth(out, kMaxDepth);
}

STDMETHODIMP CFilterGraphCore::RenderEx(IPin* out, DWORD flags, DWORD* context) {
  if (context) return E_INVALIDARG;
  if (flags & ~static_cast<DWORD>(AM_RENDEREX_RENDERTOEXISTINGRENDERERS)) return E_INVALIDARG;
  return Render(out);
}

STDMETHODIMP CFilterGraphCore::AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** out) {
  if (!file || !out) return E_POINTER;
  *out = nullptr;
  if (!*file) return E_INVALIDARG;
  // A URL (other than file:) is opened by the splitter itself; a file by the
  // asynchronous file source.
  const std::u16string f(file);
  const size_t scheme = f.find(u"://");
  const bool url = scheme != std::u16string::npos && f.compare(0, scheme, u"file") != 0;
  CComPtr<IBaseFilter> src;
  HRESULT hr = FilterCreate(url ? CLSID_CaldreSplitter : CLSID_AsyncReader, &src);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  hr = AddFilter(src, name && *name ? name : file);
  if (FAILED(hr)) return hr;
  CComQIPtr<IFileSourceFilter> fs(src);
  hr = fs ? fs->Load(file, nullptr) : E_NOINTERFACE;
  if (FAILED(hr)) {
    RemoveFilter(src);
    return hr;
  }
  *out = src.Detach();
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::AddSourceFilterForMoniker(IMoniker* moniker, IBindCtx* ctx, LPCWSTR name,
                                                         IBaseFilter** out) {
  if (!moniker || !out) return E_POINTER;
  *out = nullptr;
  CComPtr<IBaseFilter> f;
  HRESULT hr = moniker->BindToObject(ctx, nullptr, __uuidof(IBaseFilter), reinterpret_cast<void**>(&f));
  if (FAILED(hr)) return hr;
  hr = AddFilter(f, name);
  if (FAILED(hr)) return hr;
  *out = f.Detach();
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::RenderFile(LPCWSTR file, LPCWSTR playlist) {
  if (!file) return E_POINTER;
  if (playlist && *playlist) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_abort = false;
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  CComPtr<IBaseFilter> src;
  HRESULT hr = AddSourceFilter(file, file, &src);
  if (FAILED(hr)) return hr;
  int outputs = 0, rendered = 0;
  HRESULT last = VFW_E_CANNOT_RENDER;
  for (auto& p : Pins(src)) {
    if (PinDir(p) != PINDIR_OUTPUT) continue;
    ++outputs;
    hr = RenderDepth(p, kMaxDepth);
    if (SUCCEEDED(hr)) ++rendered;
    else last = hr;
  }
  if (rendered == 0) {
    RemoveWithDownstream(src);
    return outputs ? last : VFW_E_CANNOT_RENDER;
  }
  return rendered == outputs ? S_OK : VFW_S_PARTIAL_RENDER;
}

STDMETHODIMP CFilterGraphCore::RenderFile(BSTR file) { return RenderFile(static_cast<LPCWSTR>(file), nullptr); }

STDMETHODIMP CFilterGraphCore::Abort() {
  m_abort = true;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::ShouldOperationContinue() { return m_abort ? S_FALSE : S_OK; }

// ---------------------------------------------------------------------------
// State

// Every filter after all the filters it feeds: the renderers first.
std::vector<CComPtr<IBaseFilter>> CFilterGraphCore::RendererFirst() {
  std::vector<CComPtr<IBaseFilter>> all = Snapshot(), order;
  std::vector<int> mark(all.size(), 0);
  std::function<void(size_t)> visit = [&](size_t i) {
    if (mark[i]) return;
    mark[i] = 1;
    for (auto& p : Pins(all[i])) {
      if (PinDir(p) != PINDIR_OUTPUT) continue;
      CComPtr<IPin> peer = Peer(p);
      if (!peer) continue;
      CComPtr<IBaseFilter> next = PinFilter(peer);
      for (size_t j = 0; j < all.size(); ++j)
        if (SameObject(all[j], next)) visit(j);
    }
    order.push_back(all[i]);
  };
  for (size_t i = 0; i < all.size(); ++i) visit(i);
  return order;
}

bool CFilterGraphCore::IsRenderer(IBaseFilter* filter) {
  CComQIPtr<IAMFilterMiscFlags> flags(filter);
  if (flags) return (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0;
  bool connectedInput = false;
  for (auto& p : Pins(filter)) {
    if (PinDir(p) == PINDIR_OUTPUT) return false;
    if (Peer(p)) connectedInput = true;
  }
  return connectedInput;
}

void CFilterGraphCore::CompletionReset() {
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_completed.clear();
  m_completeSent = false;
}

HRESULT CFilterGraphCore::ChangeState(FILTER_STATE to, REFERENCE_TIME start) {
  HRESULT result = S_OK;
  for (auto& f : RendererFirst()) {
    HRESULT hr = to == State_Stopped ? f->Stop() : to == State_Paused ? f->Pause() : f->Run(start);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT CFilterGraphCore::RunLocked() {
  if (!m_clockChosen) SetDefaultSyncSource();
  if (m_state == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_state == State_Running) return S_OK;
  REFERENCE_TIME now = 0;
  if (m_clock) m_clock->GetTime(&now);
  // Resumed: the stream time goes on from where it paused; else it starts
  // a little ahead so that every filter runs before the first sample is due.
  m_start = m_pausedAt && m_start ? m_start + (now - m_pausedAt) : now + 100000;
  m_pausedAt = 0;
  {
    int renderers = 0;
    for (auto& m : m_members)
      if (IsRenderer(m.filter)) ++renderers;
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_renderers = renderers;
  }
  const HRESULT hr = ChangeState(State_Running, m_start);
  if (FAILED(hr)) {
    ChangeState(State_Stopped, 0);
    m_state = State_Stopped;
    return hr;
  }
  m_state = State_Running;
  // Renderers that completed while paused count now.
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    complete = m_renderers > 0 && static_cast<int>(m_completed.size()) >= m_renderers && !m_completeSent;
    if (complete) m_completeSent = true;
  }
  if (complete) Queue(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::Run() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return RunLocked();
}

STDMETHODIMP CFilterGraphCore::Run(REFERENCE_TIME start) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  m_start = start;
  const HRESULT hr = ChangeState(State_Running, start);
  if (SUCCEEDED(hr)) m_state = State_Running;
  return hr;
}

STDMETHODIMP CFilterGraphCore::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Paused) return S_OK;
  if (!m_clockChosen) SetDefaultSyncSource();
  if (m_state == State_Stopped) {
    CompletionReset();
    m_start = 0;
    m_pausedAt = 0;
  } else if (m_clock) {
    m_clock->GetTime(&m_pausedAt);
  }
  const HRESULT hr = ChangeState(State_Paused, 0);
  if (FAILED(hr)) {
    ChangeState(State_Stopped, 0);
    m_state = State_Stopped;
    return hr;
  }
  m_state = State_Paused;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::Stop() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Stopped) return S_OK;
  const HRESULT hr = ChangeState(State_Stopped, 0);
  m_state = State_Stopped;
  m_start = m_pausedAt = 0;
  CompletionReset();
  return hr;
}

STDMETHODIMP CFilterGraphCore::StopWhenReady() {
  HRESULT hr = Pause();
  return FAILED(hr) ? hr : Stop();
}

STDMETHODIMP CFilterGraphCore::GetState(DWORD ms, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  HRESULT result = S_OK;
  for (auto& f : Snapshot()) {
    FILTER_STATE s;
    const HRESULT hr = f->GetState(ms, &s);
    if (hr == VFW_S_STATE_INTERMEDIATE || hr == VFW_S_CANT_CUE) result = hr;
    else if (FAILED(hr)) return hr;
  }
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  *state = m_state;
  return result;
}

STDMETHODIMP CFilterGraphCore::GetState(LONG ms, OAFilterState* state) {
  if (!state) return E_POINTER;
  FILTER_STATE s;
  const HRESULT hr = GetState(static_cast<DWORD>(ms < 0 ? INFINITE : ms), &s);
  *state = s;
  return hr;
}

// ---------------------------------------------------------------------------
// Clock

STDMETHODIMP CFilterGraphCore::SetSyncSource(IReferenceClock* clock) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_clock = clock;
  m_clockChosen = true;
  for (auto& m : m_members) m.filter->SetSyncSource(clock);
  Queue(EC_CLOCK_CHANGED, 0, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  *clock = m_clock;
  if (*clock) (*clock)->AddRef();
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::SetDefaultSyncSource() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A filter's own clock (renderers first), else the system clock.
  CComPtr<IReferenceClock> clock;
  for (auto& f : RendererFirst()) {
    CComQIPtr<IReferenceClock> c(f);
    if (c) {
      clock = c;
      break;
    }
  }
  if (!clock) {
    CComObject<CSystemClock>* sc = nullptr;
    HRESULT hr = CComObject<CSystemClock>::CreateInstance(&sc);
    if (FAILED(hr)) return hr;
    clock = sc;
  }
  return SetSyncSource(clock);
}

// ---------------------------------------------------------------------------
// Events

void CFilterGraphCore::Queue(LONG code, LONG_PTR p1, LONG_PTR p2) {
  OAHWND window = 0;
  LONG message = 0;
  LONG_PTR instance = 0;
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_events.push_back({code, p1, p2});
    SetEvent(m_eventHandle);
    if (!(m_notifyFlags & AM_MEDIAEVENT_NONOTIFY)) {
      window = m_notifyWindow;
      message = m_notifyMessage;
      instance = m_notifyInstance;
    }
  }
  if (window) PostMessageW(reinterpret_cast<HWND>(window), static_cast<UINT>(message), 0, instance);
}

STDMETHODIMP CFilterGraphCore::Notify(LONG code, LONG_PTR p1, LONG_PTR p2) {
  if (code == EC_COMPLETE) {
    bool send = false;
    {
      std::lock_guard<std::mutex> lock(m_eventLock);
      if (m_completeDefault) {
        m_completed.insert(p2);
        send = m_renderers > 0 && static_cast<int>(m_completed.size()) >= m_renderers && !m_completeSent &&
               m_state == State_Running;
        if (send) m_completeSent = true;
      } else {
        send = true;
      }
    }
    if (send) Queue(EC_COMPLETE, m_completeDefault ? S_OK : p1, m_completeDefault ? 0 : p2);
    return S_OK;
  }
  // Parameters that are interfaces are held while queued (FreeEventParams
  // releases them); texts and memory belong to the queue already.
  const EventInterfaces held = InterfacesOf(code);
  if (held.p1 && p1) reinterpret_cast<IUnknown*>(p1)->AddRef();
  if (held.p2 && p2) reinterpret_cast<IUnknown*>(p2)->AddRef();
  Queue(code, p1, p2);
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetEventHandle(OAEVENT* handle) {
  if (!handle) return E_POINTER;
  *handle = reinterpret_cast<OAEVENT>(m_eventHandle);
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG ms) {
  if (!code || !p1 || !p2) return E_POINTER;
  *code = 0;
  *p1 = *p2 = 0;
  if (WaitForSingleObject(m_eventHandle, ms < 0 ? INFINITE : static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return E_ABORT;
  std::lock_guard<std::mutex> lock(m_eventLock);
  if (m_events.empty()) {
    ResetEvent(m_eventHandle);
    return E_ABORT;
  }
  const Event e = m_events.front();
  m_events.pop_front();
  if (m_events.empty()) ResetEvent(m_eventHandle);
  *code = e.code;
  *p1 = e.p1;
  *p2 = e.p2;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::WaitForCompletion(LONG ms, LONG* code) {
  if (!code) return E_POINTER;
  *code = 0;
  const DWORD begin = GetTickCount();
  for (;;) {
    LONG left = ms;
    if (ms >= 0) {
      const LONG spent = static_cast<LONG>(GetTickCount() - begin);
      if (spent >= ms) return E_ABORT;
      left = ms - spent;
    }
    LONG c;
    LONG_PTR a, b;
    if (GetEvent(&c, &a, &b, left) != S_OK) return E_ABORT;
    FreeEventParams(c, a, b);
    if (c == EC_COMPLETE || c == EC_ERRORABORT || c == EC_USERABORT) {
      *code = c;
      return S_OK;
    }
  }
}

STDMETHODIMP CFilterGraphCore::CancelDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_completeDefault = false;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_completeDefault = true;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::FreeEventParams(LONG code, LONG_PTR p1, LONG_PTR p2) {
  const EventInterfaces held = InterfacesOf(code);
  if (held.p1 && p1) reinterpret_cast<IUnknown*>(p1)->Release();
  if (held.p2 && p2) reinterpret_cast<IUnknown*>(p2)->Release();
  switch (code) {
    case EC_OLE_EVENT:
      SysFreeString(reinterpret_cast<BSTR>(p1));
      SysFreeString(reinterpret_cast<BSTR>(p2));
      break;
    case EC_END_OF_SEGMENT:
    case EC_SEGMENT_STARTED: CoTaskMemFree(reinterpret_cast<void*>(p1)); break;
    default: break;
  }
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::SetNotifyWindow(OAHWND hwnd, LONG msg, LONG_PTR instance) {
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_notifyWindow = hwnd;
  m_notifyMessage = msg;
  m_notifyInstance = instance;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::SetNotifyFlags(LONG flags) {
  if (flags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_notifyFlags = flags;
  if (flags & AM_MEDIAEVENT_NONOTIFY) ResetEvent(m_eventHandle);
  else if (!m_events.empty()) SetEvent(m_eventHandle);
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetNotifyFlags(LONG* flags) {
  if (!flags) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_eventLock);
  *flags = m_notifyFlags;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetTypeInfoCount(UINT* n) {
  if (!n) return E_POINTER;
  *n = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Seeking: through every renderer that seeks (each passes it upstream).

std::vector<CComPtr<IMediaSeeking>> CFilterGraphCore::SeekingRenderers() {
  std::vector<CComPtr<IMediaSeeking>> v;
  for (auto& f : Snapshot()) {
    if (!IsRenderer(f)) continue;
    CComQIPtr<IMediaSeeking> s(f);
    if (s) v.push_back(s);
  }
  return v;
}

HRESULT CFilterGraphCore::SeekingFirst(const std::function<HRESULT(IMediaSeeking*)>& call) {
  HRESULT last = E_NOTIMPL;
  for (auto& s : SeekingRenderers()) {
    const HRESULT hr = call(s);
    if (SUCCEEDED(hr)) return hr;
    last = hr;
  }
  return last;
}

STDMETHODIMP CFilterGraphCore::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  auto list = SeekingRenderers();
  if (list.empty()) return E_NOTIMPL;
  DWORD all = ~DWORD{0};
  for (auto& s : list) {
    DWORD c = 0;
    if (FAILED(s->GetCapabilities(&c))) c = 0;
    all &= c;
  }
  *caps = all;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  const DWORD asked = *caps;
  *caps &= have;
  return *caps == asked ? S_OK : *caps ? S_FALSE : E_FAIL;
}

STDMETHODIMP CFilterGraphCore::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP CFilterGraphCore::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::GetTimeFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = m_timeFormat;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::IsUsingTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == m_timeFormat ? S_OK : S_FALSE;
}

STDMETHODIMP CFilterGraphCore::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CFilterGraphCore::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetDuration(duration); });
}

STDMETHODIMP CFilterGraphCore::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetStopPosition(stop); });
}

STDMETHODIMP CFilterGraphCore::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetCurrentPosition(current); });
}

STDMETHODIMP CFilterGraphCore::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                                 const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  const GUID& t = targetFormat ? *targetFormat : m_timeFormat;
  const GUID& s = sourceFormat ? *sourceFormat : m_timeFormat;
  if (t != TIME_FORMAT_MEDIA_TIME || s != TIME_FORMAT_MEDIA_TIME) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

STDMETHODIMP CFilterGraphCore::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const bool running = m_state == State_Running;
  if (running) Pause();
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (auto& s : SeekingRenderers()) {
    LONGLONG c = current ? *current : 0, t = stop ? *stop : 0;
    const HRESULT hr = s->SetPositions(current ? &c : nullptr, currentFlags, stop ? &t : nullptr, stopFlags);
    if (SUCCEEDED(hr)) {
      any = true;
      if (current) *current = c;
      if (stop) *stop = t;
    } else {
      result = hr;
    }
  }
  CompletionReset();
  if (running) {
    m_pausedAt = 0;
    m_start = 0;
    RunLocked();
  }
  return any ? S_OK : result;
}

STDMETHODIMP CFilterGraphCore::GetPositions(LONGLONG* current, LONGLONG* stop) {
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetPositions(current, stop); });
}

STDMETHODIMP CFilterGraphCore::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetAvailable(earliest, latest); });
}

STDMETHODIMP CFilterGraphCore::SetRate(double rate) {
  if (rate == 0.0) return E_INVALIDARG;
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (auto& s : SeekingRenderers()) {
    const HRESULT hr = s->SetRate(rate);
    if (SUCCEEDED(hr)) any = true;
    else result = hr;
  }
  return any ? S_OK : result;
}

STDMETHODIMP CFilterGraphCore::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  return SeekingFirst([&](IMediaSeeking* s) { return s->GetRate(rate); });
}

STDMETHODIMP CFilterGraphCore::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Graph files

STDMETHODIMP CFilterGraphCore::IsDirty() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_dirty ? S_OK : S_FALSE;
}

STDMETHODIMP CFilterGraphCore::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<GraphFileFilter> filters;
  for (auto& m : m_members) filters.push_back({m.filter, m.name});
  const HRESULT hr = GraphFileSave(stream, filters);
  if (SUCCEEDED(hr) && clearDirty) m_dirty = false;
  return hr;
}

STDMETHODIMP CFilterGraphCore::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  std::vector<CComPtr<IBaseFilter>> added;
  HRESULT hr = GraphFileLoad(stream, static_cast<IFilterGraph2*>(this), &added);
  if (FAILED(hr)) {
    for (auto& f : added) RemoveFilter(f);
    return hr;
  }
  m_dirty = false;
  return hr;
}

STDMETHODIMP CFilterGraphCore::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  return E_NOTIMPL;
}

}  // namespace caldre::dshow
