// Fixtures of the object-base tests: a framework class assembled from the
// templates (CTestObject), a fake runtime object, fake frames, recording
// sinks and plug-ins. Every fake records what reaches it and lets a test
// wait for it by signal, never by time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <proptree/nodepath.h>
#include <typelib/classes.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>
#include <typelib/transport.h>

#include "object/objectimpl.h"
#include "object/pluginsimpl.h"
#include "object/propsimpl.h"
#include "object/propsroute.h"

#include "fakeframe.h"
#include "signals.h"

namespace objtest {

inline std::u16string U(const char* s) { return s ? std::u16string(s, s + std::strlen(s)) : std::u16string(); }
inline std::string N(const OLECHAR* s) {
  std::string out;
  if (s)
    for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}
inline std::string N(const std::u16string& s) { return N(s.c_str()); }

using Counter = caldre::test::Counter;
using Gate = caldre::test::Gate;

// ---------------------------------------------------------------------------
// A frame (the tests' one fake frame, fakeframe.h) with a 1080-line picture
// format and the test's id.
// ---------------------------------------------------------------------------
class ATL_NO_VTABLE CFakeFrame : public caldre::test::FakeFrame {
 public:
  static CComPtr<CComObject<CFakeFrame>> Make(int id, bool interlaced = false, eKXCC fcc = eKXCC_UYVY) {
    CComObject<CFakeFrame>* f = nullptr;
    CComObject<CFakeFrame>::CreateInstance(&f);
    CComPtr<CComObject<CFakeFrame>> p(f);
    f->id = id;
    f->props.vidProps.eVideoFormat = interlaced ? eKVF_HD1080_50i : eKVF_HD1080_25p;
    f->props.vidProps.fccType = fcc;
    f->props.vidProps.nWidth = 1920;
    f->props.vidProps.nHeight = 1080;
    f->props.vidProps.dblRate = 25.0;
    f->props.vidProps.eInterlace = interlaced ? eKI_Field1First : eKI_Progressive;
    return p;
  }
};
using FakeFramePtr = CComPtr<CComObject<CFakeFrame>>;

inline int FrameIdOf(IUnknown* frame) {
  CComQIPtr<ITestFrame_I> f(frame);
  return f ? f->TestFrameId() : -1;
}

// ---------------------------------------------------------------------------
// The runtime object: a factory whose clones are recorded, properties (its
// own property part), side data strings and 64-bit values.
// ---------------------------------------------------------------------------
class ATL_NO_VTABLE CFakeRuntime : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKXFactory,
                                   public IKXSideData,
                                   public IKSenders,
                                   public IKPropsImpl<CFakeRuntime, IKPropsDual> {
 public:
  BEGIN_COM_MAP(CFakeRuntime)
  COM_INTERFACE_ENTRY(IKXFactory)
  COM_INTERFACE_ENTRY(IKXSideData)
  COM_INTERFACE_ENTRY(IKSenders)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()

  struct CloneCall {
    int source;
    eKFrameClone type;
    eKXCC fourcc;
  };
  std::mutex lock;
  std::vector<CloneCall> clones;
  std::vector<std::pair<std::u16string, std::u16string>> strings;  // KXStrSet calls
  std::vector<std::pair<std::u16string, CComPtr<IUnknown>>> senders;  // running senders
  std::vector<std::pair<std::u16string, CComPtr<IUnknown>>> objects;  // KXObjSet items
  std::vector<std::pair<std::u16string, LONGLONG>> values;             // named 64-bit values
  std::atomic<int> senderRefreshes{0};
  std::atomic<bool> cloneFails{false};
  std::atomic<int> nextId{1000};

  std::vector<CloneCall> Clones() {
    std::lock_guard<std::mutex> g(lock);
    return clones;
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    clones.clear();
    strings.clear();
    senders.clear();
    objects.clear();
    values.clear();
    senderRefreshes = 0;
    cloneFails = false;
  }

  STDMETHODIMP KXFrameMakeLocal(IUnknown* frame, IKXFrame** local, BOOL) override {
    return frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(local));
  }
  STDMETHODIMP KXFrameClone(IUnknown* frame, IKXFrame** clone, eKFrameClone type, eKXCC fourcc) override {
    {
      std::lock_guard<std::mutex> g(lock);
      clones.push_back({FrameIdOf(frame), type, fourcc});
    }
    if (cloneFails) return E_FAIL;
    auto c = CFakeFrame::Make(nextId++);
    CComQIPtr<IKXFrame> src(frame);
    if (src) src->KXAVPropsGet(&c->props, nullptr);
    if (fourcc) c->props.vidProps.fccType = fourcc;
    return c->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(clone));
  }
  STDMETHODIMP KXFrameCreateFromMem(const K_AV_PROPS*, const BYTE*, INT, const BYTE*, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXFrameCreateFromFile(BSTR, IKXFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXFrameCreatePlain(INT, IKXFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP KXFrameCreateFromTexture(const K_AV_PROPS*, IUnknown*, INT, const BYTE*, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXFrameCreateFromFields(const K_AV_PROPS*, IUnknown*, IUnknown*, INT, const BYTE*, IKXFrame**,
                                       BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXGetProcessID(DWORD* p) override {
    if (p) *p = GetCurrentProcessId();
    return S_OK;
  }

  STDMETHODIMP SendersGetCount(INT* count) override {
    ++senderRefreshes;
    if (count) *count = static_cast<INT>(senders.size());
    return S_OK;
  }
  STDMETHODIMP SendersGetByIndex(INT, BSTR*, K_VID_PROPS*, K_AUD_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP SendersGet(BSTR name, IUnknown** sender) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto& s : senders)
      if (s.first == std::u16string_view(name ? name : u"")) return s.second.CopyTo(sender);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  STDMETHODIMP KXDataGetByIndex(INT, BSTR*, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP KXDataGet(BSTR name, INT* size, LONGLONG* value) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto& v : values)
      if (v.first == std::u16string_view(name ? name : u"")) {
        if (size) *size = 8;
        if (value) *value = v.second;
        return S_OK;
      }
    if (size) *size = -1;
    return S_FALSE;
  }
  STDMETHODIMP KXDataSet(BSTR name, INT, LONGLONG value) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto& v : values)
      if (v.first == std::u16string_view(name ? name : u"")) {
        v.second = value;
        return S_OK;
      }
    values.emplace_back(name ? name : u"", value);
    return S_OK;
  }
  STDMETHODIMP KXObjGetByIndex(INT, BSTR*, IUnknown**, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP KXObjGet(BSTR name, IUnknown** object, BOOL) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto& o : objects)
      if (o.first == std::u16string_view(name ? name : u"")) return o.second.CopyTo(object);
    *object = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP KXObjSet(BSTR name, IUnknown* object) override {
    std::lock_guard<std::mutex> g(lock);
    objects.emplace_back(name ? name : u"", CComPtr<IUnknown>(object));
    return S_OK;
  }
  STDMETHODIMP KXStrGetByIndex(INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP KXStrGet(BSTR name, BSTR* value) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = strings.rbegin(); it != strings.rend(); ++it)
      if (it->first == std::u16string_view(name ? name : u"")) return (*value = SysAllocString(it->second.c_str())) ? S_OK : E_OUTOFMEMORY;
    *value = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP KXStrSet(BSTR name, BSTR value) override {
    std::lock_guard<std::mutex> g(lock);
    strings.emplace_back(name ? name : u"", value ? value : u"");
    return S_OK;
  }
};

// The process's fake runtime object (registered as the framework's factory
// class on first use).
CComObject<CFakeRuntime>* FakeRuntime();
// Registers it; call before anything asks for the runtime object.
void FakeRuntimeInstall();

// ---------------------------------------------------------------------------
// A sink of the dispatch interfaces: offers any subset of IKEvents,
// IKEventsFrame and IKEventsEvent; records the calls; may block or fail.
// ---------------------------------------------------------------------------
struct SinkCall {
  DISPID id;
  std::string channel;
  std::string name;
  std::string param;
  IUnknown* object;  // identity only
  int frameId;
  DWORD thread;      // the thread that delivered the call
};

class ATL_NO_VTABLE CTestSink : public CComObjectRootEx<CComMultiThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CTestSink)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_FUNC_BLIND(0, Offer)
  END_COM_MAP()

  static HRESULT WINAPI Offer(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CTestSink*>(pv);
    const bool events = IsEqualGUID(riid, __uuidof(IKEvents)) && self->offersEvents;
    const bool frame = IsEqualGUID(riid, __uuidof(IKEventsFrame)) && self->offersFrame;
    const bool event = IsEqualGUID(riid, __uuidof(IKEventsEvent)) && self->offersEvent;
    if (events || frame || event) {
      *ppv = static_cast<IDispatch*>(self);
      self->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  static CComPtr<CComObject<CTestSink>> Make(bool events, bool frame = false, bool event = false) {
    CComObject<CTestSink>* s = nullptr;
    CComObject<CTestSink>::CreateInstance(&s);
    CComPtr<CComObject<CTestSink>> p(s);
    s->offersEvents = events;
    s->offersFrame = frame;
    s->offersEvent = event;
    return p;
  }

  bool offersEvents = true;
  bool offersFrame = false;
  bool offersEvent = false;
  HRESULT answer = S_OK;
  Gate* gate = nullptr;  // blocks the first call until opened
  std::atomic<bool> gateUsed{false};
  Counter calls;
  std::mutex lock;
  std::vector<SinkCall> log;

  std::vector<SinkCall> Log() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }

  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (gate && !gateUsed.exchange(true)) gate->Wait();
    SinkCall c{id, "", "", "", nullptr, -1, GetCurrentThreadId()};
    const UINT n = params->cArgs;
    if (n == 4) {
      c.channel = N(params->rgvarg[3].bstrVal);
      c.name = N(params->rgvarg[2].bstrVal);
      c.param = N(params->rgvarg[1].bstrVal);
      c.object = params->rgvarg[0].punkVal;
    } else if (n == 2) {
      c.channel = N(params->rgvarg[1].bstrVal);
      c.object = params->rgvarg[0].punkVal;
      c.frameId = FrameIdOf(c.object);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      log.push_back(c);
    }
    calls.Add();
    return answer;
  }
};
using TestSinkPtr = CComPtr<CComObject<CTestSink>>;

// ---------------------------------------------------------------------------
// A client callback (IKCallback) that records calls.
// ---------------------------------------------------------------------------
class ATL_NO_VTABLE CTestCallback : public CComObjectRootEx<CComMultiThreadModel>, public IKCallback {
 public:
  BEGIN_COM_MAP(CTestCallback)
  COM_INTERFACE_ENTRY(IKCallback)
  END_COM_MAP()
  static CComPtr<CComObject<CTestCallback>> Make() {
    CComObject<CTestCallback>* c = nullptr;
    CComObject<CTestCallback>::CreateInstance(&c);
    return CComPtr<CComObject<CTestCallback>>(c);
  }
  Counter events, frames;
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<LONGLONG> userData;
  std::vector<DWORD> threads;
  std::function<void()> onEvent;  // runs inside OnEvent
  Counter* released = nullptr;    // counts when its last reference goes
  void FinalRelease() {
    if (released) released->Add();
  }
  STDMETHODIMP OnEvent(LONGLONG ud, BSTR channel, BSTR name, BSTR, IUnknown*) override {
    {
      std::lock_guard<std::mutex> g(lock);
      names.push_back(N(channel) + "/" + N(name));
      userData.push_back(ud);
      threads.push_back(GetCurrentThreadId());
    }
    if (onEvent) onEvent();
    events.Add();
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG ud, BSTR, IUnknown*) override {
    {
      std::lock_guard<std::mutex> g(lock);
      userData.push_back(ud);
      threads.push_back(GetCurrentThreadId());
    }
    frames.Add();
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// A plug-in: IKPlugin, optionally IKXProcess (frames), IKCallback (events and
// notices) and IKVProperties (its process id). Its frame behaviour is a
// function of the offered frame and the result slot.
// ---------------------------------------------------------------------------
struct PluginNote {
  std::string what;  // "receive", "end", "event"
  int frameId;
  bool slot;          // a result slot was offered
  std::string name;   // events: event name
  std::string param;  // events: parameter
  bool hostGiven;     // events: an event object came along
};

class ATL_NO_VTABLE CTestPlugin : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKPlugin,
                                  public IKXProcess,
                                  public IKCallback,
                                  public IKVProperties {
 public:
  BEGIN_COM_MAP(CTestPlugin)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKXProcess), 0, Maybe)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKCallback), 1, Maybe)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKVProperties), 2, Maybe)
  END_COM_MAP()

  static HRESULT WINAPI Maybe(void* pv, REFIID, LPVOID* ppv, DWORD_PTR which) {
    auto* self = static_cast<CTestPlugin*>(pv);
    IUnknown* p = nullptr;
    if (which == 0 && self->processes) p = static_cast<IKXProcess*>(self);
    if (which == 1 && self->callbacks) p = static_cast<IKCallback*>(self);
    if (which == 2 && self->processId.size()) p = static_cast<IKVProperties*>(self);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    return S_OK;
  }

  static CComPtr<CComObject<CTestPlugin>> Make(const char* tag, bool processes = true, bool callbacks = false) {
    CComObject<CTestPlugin>* p = nullptr;
    CComObject<CTestPlugin>::CreateInstance(&p);
    CComPtr<CComObject<CTestPlugin>> ptr(p);
    p->tag = tag;
    p->processes = processes;
    p->callbacks = callbacks;
    return ptr;
  }

  std::string tag;
  bool processes = true;
  bool callbacks = false;
  std::string processId;  // non-empty: answers IKVProperties "process-id"
  HRESULT answer = S_OK;
  HRESULT eventAnswer = S_OK;    // answer of OnEvent
  HRESULT inPlaceAnswer = S_OK;  // answer when no result slot is offered
  int replaceWith = 0;           // a new frame of this id when a slot is offered
  std::vector<std::string>* order = nullptr;  // shared log of calls across plug-ins
  std::function<void()> inside;  // runs inside OnMediaReceive / OnEvent
  // Runs inside the chain's notices to this plug-in: "attach" and "detach"
  // (the "_on_host_changed_" event) and "end" (OnMediaEnd).
  std::function<void(const std::string&)> notice;
  std::mutex lock;
  std::vector<PluginNote> notes;

  std::vector<PluginNote> Notes() {
    std::lock_guard<std::mutex> g(lock);
    return notes;
  }
  void Note(PluginNote n) {
    std::lock_guard<std::mutex> g(lock);
    if (order) order->push_back(tag + ":" + n.what);
    notes.push_back(std::move(n));
  }

  STDMETHODIMP OnMediaReceive(LONGLONG, IUnknown*, IKFrame* frame, IKFrame** result) override {
    Note({"receive", FrameIdOf(frame), result != nullptr, "", "", false});
    if (inside) inside();
    if (!result) return inPlaceAnswer;
    if (FAILED(answer)) return answer;
    if (replaceWith) {
      auto f = CFakeFrame::Make(replaceWith);
      return f->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(result));
    }
    return answer;
  }
  STDMETHODIMP OnMediaEnd(LONGLONG, IUnknown*, DWORD flags) override {
    Note({"end", static_cast<int>(flags), false, "", "", false});
    if (notice) notice("end");
    return S_OK;
  }
  STDMETHODIMP OnMediaFlush(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP ProcessFrame(IKXFrame*, IKXFrame**, INT*, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR name, BSTR param, IUnknown* object) override {
    Note({"event", 0, false, N(name), N(param), object != nullptr});
    if (inside && N(name) != "_on_host_changed_") inside();
    if (notice && N(name) == "_on_host_changed_") notice(object ? "attach" : "detach");
    return eventAnswer;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }
  STDMETHODIMP PropertySet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP PropertyGet(BSTR name, BSTR* value) override {
    if (N(name) != "process-id") return E_INVALIDARG;
    *value = SysAllocString(U(processId.c_str()).c_str());
    return S_OK;
  }
};
using TestPluginPtr = CComPtr<CComObject<CTestPlugin>>;

// ---------------------------------------------------------------------------
// An object with properties only (a routing target: an item's inner object,
// a file's reader or preview).
// ---------------------------------------------------------------------------
class ATL_NO_VTABLE CPropsTarget : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CPropsTarget, IKPropsDual> {
 public:
  BEGIN_COM_MAP(CPropsTarget)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()
  static CComPtr<CComObject<CPropsTarget>> Make() {
    CComObject<CPropsTarget>* p = nullptr;
    CComObject<CPropsTarget>::CreateInstance(&p);
    return CComPtr<CComObject<CPropsTarget>>(p);
  }
};
using PropsTargetPtr = CComPtr<CComObject<CPropsTarget>>;

// ---------------------------------------------------------------------------
// The framework class assembled from the templates. It routes like the
// wrapping classes: with an inner object the item rule, with a reader or a
// preview object the file rule. Its class steps are scripted by the tests.
// ---------------------------------------------------------------------------
class ATL_NO_VTABLE CTestObject : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKObjectImpl<CTestObject>,
                                  public IKPropsImpl<CTestObject, IKPropsDual>,
                                  public IKPluginsImpl<CTestObject, IKPlugins_I>,
                                  public IConnectionPointContainerImpl<CTestObject> {
 public:
  BEGIN_COM_MAP(CTestObject)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_FUNC_BLIND(0, Extra)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestObject)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  END_CONNECTION_POINT_MAP()

  static CComPtr<CComObject<CTestObject>> Make() {
    CComObject<CTestObject>* p = nullptr;
    CComObject<CTestObject>::CreateInstance(&p);
    return CComPtr<CComObject<CTestObject>>(p);
  }

  // Interfaces the test lends the object (IKFile, IKPlaylist ... fakes).
  std::vector<std::pair<IID, CComPtr<IUnknown>>> extras;
  static HRESULT WINAPI Extra(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
    for (auto& e : static_cast<CTestObject*>(pv)->extras)
      if (IsEqualGUID(e.first, riid)) return e.second->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }

  // Routing targets.
  CComPtr<IUnknown> inner, reader, preview;
  bool composerStream = false;
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out) {
    if (inner) return ItemPropsTargetGet(inner, composerStream, name, op, iid, out);
    return FilePropsTargetGet(reader, preview, name, op, iid, out);
  }

  // Class steps and hooks.
  HRESULT startAnswer = S_OK;
  eKState startState = eKS_Stopped;
  HRESULT closeAnswer = S_OK;
  std::atomic<int> starts{0}, closes{0};
  IUnknown* startSource = nullptr;
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state) {
    ++starts;
    startSource = source;
    if (FAILED(startAnswer)) return startAnswer;
    if (!name.m_str || !*name.m_str) name = u"started";
    state = startState;
    return startAnswer;
  }
  HRESULT OnObjectClose() {
    ++closes;
    return closeAnswer;
  }
  std::vector<std::pair<std::string, std::string>> changes;
  HRESULT changeAnswer = S_OK;
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
    changes.emplace_back(N(name), N(value));
    return changeAnswer;
  }
  std::vector<std::string> cgCalls;
  std::vector<IUnknown*> cgTargets;  // identity of the character generator handed over
  HRESULT cgAnswer = S_OK;
  HRESULT ObjectCgCommand(IKVCharGen* cg, const OLECHAR*, CoXMLNode* props) {
    std::u16string text;
    XMLParse::NodeAttributesSave(props, &text);
    cgCalls.push_back(N(text));
    CComPtr<IUnknown> identity;
    if (cg) cg->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    cgTargets.push_back(identity);
    return cgAnswer;
  }
  // The redirect hook: with a target every operation goes there.
  CComPtr<IKObject> redirect;
  HRESULT ObjectRedirectGet(int, IKObject** target) {
    *target = nullptr;
    if (!redirect) return S_FALSE;
    return redirect.CopyTo(target);
  }
  // Items that send frames themselves are passed to the start step as they are.
  IUnknown* senderItem = nullptr;
  bool ObjectSourceIsSender(IUnknown* source) { return source && source == senderItem; }
  // The built-in overlays of the plug-in run: recorded as "<kind>:<frame
  // id>:<slot|in-place>"; a level meter may hand back a new frame.
  std::vector<std::string> overlays;
  int rmsReplaceWith = 0;
  int waveformReplaceWith = 0;
  HRESULT PluginsOverlayAudioRMS(IUnknown* frame, IUnknown** replacement, CoXMLNode*) {
    return Overlay("rms", frame, replacement, rmsReplaceWith);
  }
  HRESULT PluginsOverlayAudioWaveform(IUnknown* frame, IUnknown** replacement, CoXMLNode*) {
    return Overlay("waveform", frame, replacement, waveformReplaceWith);
  }
  HRESULT Overlay(const char* kind, IUnknown* frame, IUnknown** replacement, int replaceWith) {
    overlays.push_back(std::string(kind) + ":" + std::to_string(FrameIdOf(frame)) +
                       (replacement ? ":slot" : ":in-place"));
    if (replacement && replaceWith) {
      auto f = CFakeFrame::Make(replaceWith);
      return f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(replacement));
    }
    return S_OK;
  }
  void SkipUnchanged(bool on) { m_bPropsSkipUnchanged = on; }
  void StallLimit(ULONGLONG ms) { EventsStallLimitSet(ms); }
  void ValuesThroughGet(bool on) { m_bPropsValuesThroughGet = on; }
};
using TestObjectPtr = CComPtr<CComObject<CTestObject>>;

// The IUnknown of an object a test holds.
inline IUnknown* Unk(IUnknown* p) { return p; }
template <class X>
IUnknown* Unk(const CComPtr<CComObject<X>>& p) {
  return p->GetUnknown();
}

// Texts through BSTRs.
// The object's IKProps, else its IKXProps (the same slots).
template <class Op>
HRESULT WithProps(IUnknown* o, Op&& op) {
  CComQIPtr<IKProps> p(o);
  if (p) return op(p.p);
  CComQIPtr<IKXProps> x(o);
  if (x) return op(x.p);
  return E_NOINTERFACE;
}
template <class P>
HRESULT Set(const P& object, const char* name, const char* value) {
  CComBSTR n(U(name).c_str()), v(U(value).c_str());
  return WithProps(Unk(object),
                   [&](auto* p) { return p->PropsSet(name ? n.m_str : nullptr, value ? v.m_str : nullptr); });
}
template <class P>
HRESULT Get(const P& object, const char* name, std::string* value) {
  CComBSTR n(U(name).c_str()), v;
  const HRESULT hr = WithProps(Unk(object), [&](auto* p) { return p->PropsGet(n, &v); });
  if (value) *value = v.m_str ? N(v.m_str) : "<null>";
  return hr;
}
template <class P>
std::string GetText(const P& o, const char* name) {
  std::string v;
  Get(o, name, &v);
  return v;
}

}  // namespace objtest
