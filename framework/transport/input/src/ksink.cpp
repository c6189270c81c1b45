// The sink filter.
#include "transport/ksink.h"

#include <cstdio>
#include <mutex>

#include <proptree/nodepath.h>
#include <proptree/regconfig.h>
#include <runtime/objecthelpers.h>
#include <transport/common.h>
#include <typelib/classes.h>

using XMLParse::XMLNodePtr;

namespace {

std::atomic<const SinkInputParts*> g_parts{nullptr};

constexpr const OLECHAR* kRegistryKey = u"Software\\Korvane\\Ondaxis\\KTransportDS\\KSink";

}  // namespace

void SinkInputPartsSet(const SinkInputParts* parts) { g_parts.store(parts); }

void SinkFilterRefAssign(CComPtr<IBaseFilter>& holder, IBaseFilter* filter) {
  if (filter) filter->AddRef();
  IBaseFilter* old = holder.Detach();
  holder.Attach(filter);
  if (old) old->Release();
}

namespace {

// A pin made without a name is called by its direction and identifier
// ("In %u"; the sink's pins are all inputs).
struct PinName {
  WCHAR text[MAX_PIN_NAME];
  PinName(const WCHAR* name, int stream) {
    if (name && *name) DshowNameCopy(text, MAX_PIN_NAME, name);
    else swprintf(text, MAX_PIN_NAME, u"In %u", static_cast<unsigned>(stream));
  }
};

}  // namespace

CKSinkPin::CKSinkPin(CCoKSink* sink, const WCHAR* name, int stream)
    : CBaseInputPin(sink->GetUnknown(), static_cast<IBaseFilter*>(sink), &sink->m_stateLock,
                    PinName(name, stream).text, PINDIR_INPUT),
      m_sink(sink),
      m_stream(stream) {}

STDMETHODIMP CKSinkPin::QueryPinInfo(PIN_INFO* info) {
  if (!Detached()) return CBaseInputPin::QueryPinInfo(info);
  if (!info) return E_POINTER;
  info->pFilter = nullptr;
  info->dir = PINDIR_INPUT;
  DshowNameCopy(info->achName, MAX_PIN_NAME, Name());
  return S_OK;
}

STDMETHODIMP CKSinkPin::QueryAccept(const AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  if (Detached()) return S_FALSE;
  return CBaseInputPin::QueryAccept(type);
}

STDMETHODIMP CKSinkPin::Disconnect() {
  CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
  if (!Detached() && IsConnected() && FilterState() == State_Stopped) m_sink->SinkPinDisconnected(this);
  return CBaseInputPin::Disconnect();
}

CCoKSink::CCoKSink() {
  DshowNameCopy(m_name, MAX_FILTER_NAME, u"KSink");
  swprintf(m_prefix, 64, u"KSinkDS(%08X,%ws):", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), u"KSink");
  m_runEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  XMLNodePtr root = PropsRootGet();
  auto* r = root.Get();
  XMLParse::NodeAttributeStringSet(r, u"rate_control", u"3");
  XMLParse::NodeAttributeStringSet(r, u"default_name", u"KSink");
  XMLParse::NodeAttributeBoolSet(r, u"external_access", true);
  XMLParse::NodeAttributeStringSet(r, u"audio.max-duration", u"auto");
  XMLParse::NodeAttributeBoolSet(r, u"audio.correct-time", true);
  XMLParse::NodeAttributeDoubleSet(r, u"audio.delay", 0.0);
  XMLParse::NodeAttributeBoolSet(r, u"video.correct-time", true);
  XMLParse::NodeAttributeBoolSet(r, u"video.ignore-time", false);
  XMLParse::NodeAttributeBoolSet(r, u"audio.disabled", false);
  XMLParse::NodeAttributeStringSet(r, u"live_input", u"auto");
}

CCoKSink::~CCoKSink() {
  if (m_runEvent) CloseHandle(m_runEvent);
}

HRESULT CCoKSink::FinalConstruct() {
  XMLNodePtr root = PropsRootGet();
  XMLParse::LoadFromRegistry(root.Get(), HKEY_CURRENT_USER, kRegistryKey, false, false);
  const SinkInputParts* parts = g_parts.load();
  if (!parts || !parts->pinCreate) return E_NOTIMPL;  // the pins come with the sink input
  CKSinkPin* video = nullptr;
  HRESULT hr = parts->pinCreate(this, u"Video", 1, true, &video);
  if (SUCCEEDED(hr) && !video) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
    m_video = video;
  }
  if (SUCCEEDED(hr)) hr = AudioPinAdd();
  if (FAILED(hr)) {
    SinkInputPinsRelease();
    return hr;
  }
  return S_OK;
}

void CCoKSink::FinalRelease() {
  SinkInputPinsRelease();
  std::unique_lock lock(m_bindLock);
  m_receiver.Release();
  m_receiverIdentity.Release();
  m_sender.Release();
  m_proxyObject.Release();
}

HRESULT CCoKSink::Create(IBaseFilter** out, const XMLNodePtr& props) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CCoKSink>* sink = nullptr;
  HRESULT hr = CComObject<CCoKSink>::CreateInstance(&sink);
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> filter(static_cast<IBaseFilter*>(sink));
  if (props) sink->PropsRootSet(props);
  *out = filter.Detach();
  return S_OK;
}

void CCoKSink::SinkInputPinsRelease() {
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  // Pins share the filter's count: a pin still held keeps the filter (and so
  // the pin object) alive, so the objects go with the filter.
  if (m_video) m_video->PinDetach();
  for (CKSinkPin* pin : m_audio) pin->PinDetach();
  if (m_video) delete m_video;
  for (CKSinkPin* pin : m_audio) delete pin;
  for (CKSinkPin* pin : m_retired) delete pin;
  m_video = nullptr;
  m_audio.clear();
  m_retired.clear();
}

HRESULT CCoKSink::AudioPinAdd() {
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  if (static_cast<int>(m_audio.size()) >= kMaxAudioPins) return S_FALSE;
  const SinkInputParts* parts = g_parts.load();
  if (!parts || !parts->pinCreate) return E_NOTIMPL;
  const int n = static_cast<int>(m_audio.size()) + 1;
  WCHAR name[32];
  swprintf(name, 32, u"Audio %u", static_cast<unsigned>(n));
  CKSinkPin* pin = nullptr;
  HRESULT hr = parts->pinCreate(this, name, n + 1, false, &pin);
  if (SUCCEEDED(hr) && !pin) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  m_audio.push_back(pin);
  return S_OK;
}

void CCoKSink::AudioPinConnected() {
  bool lastConnected = false;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
    lastConnected = !m_audio.empty() && m_audio.back()->IsConnected();
  }
  if (lastConnected) AudioPinAdd();
}

void CCoKSink::SinkPinDisconnected(CKSinkPin* pin) {
  if (!pin || pin == m_video) return;
  std::shared_lock bind(m_bindLock);
  SinkAudioPinsTrim();
}

void CCoKSink::SinkAudioPinsTrim() {
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  const size_t n = m_audio.size();
  if (n < 2 || m_audio[n - 1]->IsConnected() || m_audio[n - 2]->IsConnected()) return;
  CKSinkPin* last = m_audio.back();
  last->PinDetach();
  m_audio.pop_back();
  m_retired.push_back(last);
}

std::vector<CKSinkPin*> CCoKSink::AudioPins() {
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  return m_audio;
}

HRESULT CCoKSink::PinAt(LONG index, IPin** pin) {
  *pin = nullptr;
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  CKSinkPin* found = nullptr;
  if (index == 0) found = m_video;
  else if (index > 0 && static_cast<size_t>(index - 1) < m_audio.size()) found = m_audio[index - 1];
  if (!found) return S_FALSE;
  *pin = static_cast<IPin*>(found);
  (*pin)->AddRef();
  return S_OK;
}

void CCoKSink::BindingGet(CComPtr<IKReceiver_I>& receiver, CComPtr<IUnknown>& sender) {
  std::shared_lock lock(m_bindLock);
  receiver = m_receiver;
  sender = m_sender ? m_sender.p : GetUnknown();
}

CComBSTR CCoKSink::Channel(CKSinkPin* pin) { return CComBSTR(pin ? pin->Name() : u""); }

bool CCoKSink::PropBool(const OLECHAR* name, bool fallback) {
  XMLNodePtr root = PropsRootGet();
  return XMLParse::NodeAttributeBoolGet(root.Get(), name, fallback);
}

STDMETHODIMP CCoKSink::SinkReceiverSet(IUnknown* receiver, IUnknown* sender, INT createProxy) {
  CComPtr<IKReceiver_I> old;
  {
    std::unique_lock lock(m_bindLock);
    if (sender != m_sender.p) m_sender = sender;
    if (!ComObjectsEqual(receiver, m_receiverIdentity)) {
      old.Attach(m_receiver.Detach());
      m_receiverIdentity = receiver;
      if (receiver) receiver->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(&m_receiver));
    }
    m_proxy = createProxy != 0;
  }
  // The old receiver hears of its release after the lock is left: it may
  // call back into the filter or wait for a delivery that reads the binding.
  if (old) {
    old->MediaFlush(nullptr, nullptr, TRUE);
    old->MediaEnd(nullptr, nullptr, 0);
  }
  return S_OK;
}

STDMETHODIMP CCoKSink::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
  if (m_graph && graph) return E_FAIL;
  m_graph = nullptr;
  m_eventSink = nullptr;
  m_name[0] = 0;
  if (graph) {
    m_graph = graph;
    CComQIPtr<IMediaEventSink> sink(graph);
    m_eventSink = sink;
    DshowNameCopy(m_name, MAX_FILTER_NAME, name);
  }
  const HRESULT hr = graph ? JoinHook() : LeaveHook();
  if (graph && FAILED(hr)) {
    m_graph = nullptr;
    m_eventSink = nullptr;
    m_name[0] = 0;
  }
  return hr;
}

HRESULT CCoKSink::JoinHook() {
  {
    CComCritSecLock<CComAutoCriticalSection> pins(m_pinLock);
    if (!m_video || m_audio.empty()) return E_FAIL;
  }
  std::unique_lock lock(m_bindLock);
  m_proxyCreated = false;
  if (m_receiver || !m_proxy) return S_OK;
  CComPtr<IUnknown> proxy;
  HRESULT hr = CoCreateInstance(CLSID_KProxy, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&proxy));
  if (FAILED(hr)) return hr;
  CComPtr<IKReceiver_I> receiver;
  proxy->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(&receiver));
  CComPtr<IKObject> object;
  proxy->QueryInterface(__uuidof(IKObject), reinterpret_cast<void**>(&object));
  if (!receiver || !object) return E_NOINTERFACE;
  hr = PropsCopy(GetUnknown(), proxy);
  if (FAILED(hr)) return hr;
  hr = object->ObjectStart(nullptr);
  if (FAILED(hr)) return hr;
  m_receiver = receiver;
  m_receiverIdentity = proxy;
  m_proxyObject = object;
  m_proxyCreated = true;
  return S_OK;
}

HRESULT CCoKSink::LeaveHook() {
  CComPtr<IKObject> proxy;
  {
    std::shared_lock lock(m_bindLock);
    if (m_proxyCreated) proxy = m_proxyObject;
  }
  if (proxy) proxy->ObjectClose();  // it stays bound as the receiver
  return S_OK;
}

HRESULT CCoKSink::FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
  const FILTER_STATE from = StateGet();
  if (to == State_Paused) ResetEvent(m_runEvent);
  else SetEvent(m_runEvent);
  const SinkInputParts* parts = g_parts.load();
  if (from == State_Stopped && to != State_Stopped) {
    XMLNodePtr root = PropsRootGet();
    if (XMLParse::NodeAttributeStringGet(root.Get(), u"live_input") == u"auto") {
      bool live = true;
      if (m_graph) {
        CComPtr<IEnumFilters> filters;
        if (SUCCEEDED(m_graph->EnumFilters(&filters)) && filters) {
          for (;;) {
            CComPtr<IBaseFilter> f;
            if (filters->Next(1, &f, nullptr) != S_OK || !f) break;
            if (CComQIPtr<IFileSourceFilter>(f)) live = false;
          }
        }
      }
      XMLParse::NodeAttributeBoolSet(root.Get(), u"live_input", live);
    }
    bool packerStarted = false;
    if (parts && parts->stateChange) parts->stateChange(this, from, to, &packerStarted);
    if (!packerStarted) {
      // The formats announced: an empty frame per connected pin.
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> sender;
      BindingGet(receiver, sender);
      std::vector<CKSinkPin*> pins;
      {
        CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
        if (m_video && m_video->IsConnected()) pins.push_back(m_video);
        if (!PropBool(u"audio.disabled", false))
          for (CKSinkPin* pin : m_audio)
            if (pin->IsConnected()) pins.push_back(pin);
      }
      for (CKSinkPin* pin : pins) {
        CComPtr<IKFrame_I> frame;
        if (SUCCEEDED(pin->PinFormatFrame(&frame)) && frame && receiver)
          receiver->MediaReceive(Channel(pin), sender, frame);
      }
    }
  } else if (to == State_Stopped && from != State_Stopped) {
    m_state.store(State_Stopped, std::memory_order_release);
    CComPtr<IKReceiver_I> receiver;
    CComPtr<IUnknown> sender;
    BindingGet(receiver, sender);
    if (receiver) {
      std::vector<CKSinkPin*> pins;
      {
        CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
        if (m_video) pins.push_back(m_video);
        for (CKSinkPin* pin : m_audio) pins.push_back(pin);
      }
      for (CKSinkPin* pin : pins) receiver->MediaEnd(Channel(pin), nullptr, 0);
    }
    if (parts && parts->stateChange) parts->stateChange(this, from, to, nullptr);
  }
  return S_OK;
}

// ---- seeking ------------------------------------------------------------------

CComPtr<IMediaSeeking> CCoKSink::UpstreamSeeking(CKSinkPin* pin) {
  CComPtr<IMediaSeeking> seeking;
  if (pin && pin->Peer()) pin->Peer()->QueryInterface(__uuidof(IMediaSeeking), reinterpret_cast<void**>(&seeking));
  return seeking;
}

CComPtr<IMediaSeeking> CCoKSink::Upstream() {
  CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
  if (m_video && m_video->IsConnected()) return UpstreamSeeking(m_video);
  for (CKSinkPin* pin : m_audio)
    if (pin->IsConnected()) return UpstreamSeeking(pin);
  return nullptr;
}

template <class Call>
HRESULT CCoKSink::Forward(Call&& call) {
  CComPtr<IMediaSeeking> upstream = Upstream();
  if (!upstream) return E_NOTIMPL;
  return call(upstream.p);
}

STDMETHODIMP CCoKSink::GetCapabilities(DWORD* p) { return Forward([&](IMediaSeeking* s) { return s->GetCapabilities(p); }); }
STDMETHODIMP CCoKSink::CheckCapabilities(DWORD* p) { return Forward([&](IMediaSeeking* s) { return s->CheckCapabilities(p); }); }
STDMETHODIMP CCoKSink::IsFormatSupported(const GUID* p) { return Forward([&](IMediaSeeking* s) { return s->IsFormatSupported(p); }); }
STDMETHODIMP CCoKSink::QueryPreferredFormat(GUID* p) { return Forward([&](IMediaSeeking* s) { return s->QueryPreferredFormat(p); }); }
STDMETHODIMP CCoKSink::GetTimeFormat(GUID* p) { return Forward([&](IMediaSeeking* s) { return s->GetTimeFormat(p); }); }
STDMETHODIMP CCoKSink::GetDuration(LONGLONG* p) { return Forward([&](IMediaSeeking* s) { return s->GetDuration(p); }); }
STDMETHODIMP CCoKSink::GetStopPosition(LONGLONG* p) { return Forward([&](IMediaSeeking* s) { return s->GetStopPosition(p); }); }
STDMETHODIMP CCoKSink::GetCurrentPosition(LONGLONG* p) { return Forward([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); }); }
STDMETHODIMP CCoKSink::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat) {
  return Forward([&](IMediaSeeking* s) { return s->ConvertTimeFormat(target, targetFormat, source, sourceFormat); });
}
STDMETHODIMP CCoKSink::GetPositions(LONGLONG* c, LONGLONG* st) { return Forward([&](IMediaSeeking* s) { return s->GetPositions(c, st); }); }
STDMETHODIMP CCoKSink::GetAvailable(LONGLONG* e, LONGLONG* l) { return Forward([&](IMediaSeeking* s) { return s->GetAvailable(e, l); }); }
STDMETHODIMP CCoKSink::GetRate(double* r) { return Forward([&](IMediaSeeking* s) { return s->GetRate(r); }); }
STDMETHODIMP CCoKSink::GetPreroll(LONGLONG* p) { return Forward([&](IMediaSeeking* s) { return s->GetPreroll(p); }); }

STDMETHODIMP CCoKSink::IsUsingTimeFormat(const GUID* p) {
  if (!p) return E_POINTER;
  if (*p == TIME_FORMAT_MEDIA_TIME) return S_OK;
  return Forward([&](IMediaSeeking* s) { return s->IsUsingTimeFormat(p); });
}

STDMETHODIMP CCoKSink::SetTimeFormat(const GUID* p) {
  std::vector<CKSinkPin*> pins;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
    if (m_video && m_video->IsConnected()) pins.push_back(m_video);
    for (CKSinkPin* pin : m_audio)
      if (pin->IsConnected()) pins.push_back(pin);
  }
  for (CKSinkPin* pin : pins) {
    CComPtr<IMediaSeeking> s = UpstreamSeeking(pin);
    if (!s) return E_NOTIMPL;
    const HRESULT hr = s->SetTimeFormat(p);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDMETHODIMP CCoKSink::SetRate(double rate) {
  std::vector<CKSinkPin*> pins;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
    for (CKSinkPin* pin : m_audio)
      if (pin->IsConnected()) pins.push_back(pin);
    if (m_video && m_video->IsConnected()) pins.push_back(m_video);
  }
  for (CKSinkPin* pin : pins) {
    CComPtr<IMediaSeeking> s = UpstreamSeeking(pin);
    if (!s) return E_NOTIMPL;
    const HRESULT hr = s->SetRate(rate);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDMETHODIMP CCoKSink::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  CComCritSecLock<CComAutoCriticalSection> seekLock(m_seekLock);
  HRESULT result = VFW_E_NOT_CONNECTED;
  bool allFailed = true;
  LONGLONG c = current ? *current : 0, s = stop ? *stop : 0;
  auto seek = [&](CKSinkPin* pin) -> HRESULT {
    CComPtr<IMediaSeeking> upstream = UpstreamSeeking(pin);
    if (!upstream) return E_NOTIMPL;
    c = current ? *current : 0;
    s = stop ? *stop : 0;
    const HRESULT hr = upstream->SetPositions(current ? &c : nullptr, currentFlags, stop ? &s : nullptr, stopFlags);
    if (SUCCEEDED(hr)) allFailed = false;
    else result = hr;
    return S_OK;
  };
  CKSinkPin* video = nullptr;
  std::vector<CKSinkPin*> audio;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(m_pinLock);
    if (m_video && m_video->IsConnected()) video = m_video;
    for (CKSinkPin* pin : m_audio)
      if (pin->IsConnected()) audio.push_back(pin);
  }
  bool videoDone = false;
  if (video) {
    if (seek(video) == E_NOTIMPL) return E_NOTIMPL;
    videoDone = !allFailed;
  }
  if (PropBool(u"seek-audio", true) || !videoDone)
    for (CKSinkPin* pin : audio)
      if (seek(pin) == E_NOTIMPL) return E_NOTIMPL;
  if (current) *current = c;
  if (stop) *stop = s;
  return allFailed ? result : S_OK;
}
