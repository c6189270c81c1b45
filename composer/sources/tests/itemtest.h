// Stand-ins of the item tests: an inner source (a live input, a playlist or
// a plain file-like object, as the outside KLive and KPlaylist classes and
// any object handed in would be) and a recording container.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <object/propsimpl.h>
#include <proptree/nodepath.h>
#include <proptree/persistimpl.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "sources/item.h"

namespace itemtest {

inline std::atomic<int>& StandInsAlive() {
  static std::atomic<int> n{0};
  return n;
}

enum StandInKind { kPlain = 0, kLive = 1, kPlaylist = 2 };

// A source with a range (in, out, duration), a position, properties that it
// saves and loads as its configuration, an object name and a command log.
class ATL_NO_VTABLE CStandIn : public CComObjectRootEx<CComMultiThreadModel>,
                               public IKPropsImpl<CStandIn, IKPropsDual>,
                               public XMLParse::IKPersistImpl<CStandIn>,
                               public IKFile,
                               public IKObject,
                               public IKDevice,
                               public IKPlaylist,
                               public IKContainerLink_I {
 public:
  BEGIN_COM_MAP(CStandIn)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IKContainerLink_I)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKDevice), 0, KindQuery)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKPlaylist), 0, KindQuery)
  END_COM_MAP()

  CStandIn() { ++StandInsAlive(); }
  ~CStandIn() { --StandInsAlive(); }

  static CComPtr<IUnknown> Make(StandInKind kind, double in = 0, double out = 0, double duration = 10) {
    CComObject<CStandIn>* o = nullptr;
    CComObject<CStandIn>::CreateInstance(&o);
    CComPtr<IUnknown> u(o->GetUnknown());
    o->kind = kind;
    o->in = in;
    o->out = out;
    o->duration = duration;
    return u;
  }
  static CStandIn* Of(IUnknown* u) {
    CComQIPtr<IKFile> f(u);
    return static_cast<CStandIn*>(f.p);
  }

  static HRESULT WINAPI KindQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CStandIn*>(pv);
    *ppv = nullptr;
    if (InlineIsEqualGUID(riid, __uuidof(IKDevice)) && self->kind == kLive) *ppv = static_cast<IKDevice*>(self);
    if (InlineIsEqualGUID(riid, __uuidof(IKPlaylist)) && self->kind == kPlaylist) *ppv = static_cast<IKPlaylist*>(self);
    if (!*ppv) return E_NOINTERFACE;
    self->AddRef();
    return S_OK;
  }

  StandInKind kind = kPlain;
  std::atomic<double> in{0}, out{0}, duration{10}, pos{0};
  std::atomic<int> closes{0}, stops{0}, playlistEntries{0};
  std::atomic<int> links{0}, unlinks{0};
  // Playback: starts and pauses counted; a start waits for `startGate` when
  // one is set and signals `startDone`, recording its thread.
  std::atomic<int> playStarts{0}, playPauses{0};
  std::atomic<double> lastPause{-1};
  std::atomic<DWORD> startThread{0};
  HANDLE startGate = nullptr, startDone = nullptr;
  std::mutex m;
  std::vector<std::u16string> commands;
  CComBSTR name;

  // --- persistence: the property root's attributes ---------------------------
  XMLParse::XMLNodePtr PersistNodeGet() { return {}; }
  HRESULT ObjectConfigSave(const OLECHAR*, XMLParse::CoXMLNode* target, const OLECHAR*, XMLParse::CoXMLNode*) {
    PropsRootGet()->NodeCopyTo(target, false, eKUT_ClearDest, nullptr);
    return S_OK;
  }
  HRESULT ObjectConfigLoad(const OLECHAR*, XMLParse::CoXMLNode* loaded, const OLECHAR*, XMLParse::CoXMLNode*) {
    loaded->NodeAttributesCopy(PropsRootGet().Get(), eKUT_Update, nullptr, nullptr, nullptr);
    ++loads;
    return S_OK;
  }
  std::atomic<int> loads{0};

  // --- IKFile -------------------------------------------------------------------
  STDMETHOD(FileNameSet)(BSTR n, BSTR) override {
    name = n;
    return S_OK;
  }
  STDMETHOD(FileNameGet)(BSTR* n) override { return name.CopyTo(n); }
  STDMETHOD(FileInOutSet)(DOUBLE i, DOUBLE o) override {
    in = i;
    out = o;
    return S_OK;
  }
  STDMETHOD(FileInOutGet)(DOUBLE* i, DOUBLE* o, DOUBLE* d) override {
    if (i) *i = in;
    if (o) *o = out;
    if (d) *d = duration;
    return S_OK;
  }
  STDMETHOD(FilePosSet)(DOUBLE p, DOUBLE) override {
    pos = p;
    return S_OK;
  }
  STDMETHOD(FilePosGet)(DOUBLE* p) override {
    *p = pos;
    return S_OK;
  }
  STDMETHOD(FilePlayStart)() override {
    if (startGate) WaitForSingleObject(startGate, INFINITE);
    ++playStarts;
    startThread = GetCurrentThreadId();
    if (startDone) SetEvent(startDone);
    return S_OK;
  }
  STDMETHOD(FilePlayPause)(DOUBLE seconds) override {
    ++playPauses;
    lastPause = seconds;
    return S_OK;
  }
  STDMETHOD(FilePlayStop)(DOUBLE) override {
    ++stops;
    return S_OK;
  }
  STDMETHOD(FileStateGet)(eKState* s, DOUBLE*) override {
    *s = eKS_Stopped;
    return S_OK;
  }
  STDMETHOD(FileRateSet)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileRateGet)(DOUBLE* r) override {
    *r = 1;
    return S_OK;
  }
  STDMETHOD(FileFrameGet)(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  // --- IKObject -----------------------------------------------------------------
  STDMETHOD(ObjectNameSet)(BSTR n) override {
    name = n;
    return S_OK;
  }
  STDMETHOD(ObjectNameGet)(BSTR* n) override { return name.CopyTo(n); }
  STDMETHOD(ObjectStart)(IUnknown*) override { return S_OK; }
  STDMETHOD(ObjectClose)() override {
    ++closes;
    return S_OK;
  }
  STDMETHOD(ObjectStateGet)(eKState* s) override {
    *s = eKS_Stopped;
    return S_OK;
  }
  STDMETHOD(ObjectCallbackSet)(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCommandExecute)(BSTR c, BSTR, IUnknown*, BSTR*) override {
    std::lock_guard<std::mutex> g(m);
    commands.emplace_back(c ? c : u"");
    return S_OK;
  }
  STDMETHOD(ObjectVirtualSourceCreate)(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectFrameGet)(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectGetInternal)(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // --- IKDevice (live only) -------------------------------------------------------
  STDMETHOD(DeviceGetCount)(INT, BSTR, INT* n) override {
    *n = 7;
    return S_OK;
  }
  STDMETHOD(DeviceGetByIndex)(INT, BSTR, INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceSet)(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(DeviceGet)(BSTR, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceShowProps)(BSTR, BSTR, LONGLONG) override { return E_NOTIMPL; }

  // --- IKPlaylist (playlist only): every entry lasts 5 s ----------------------------
  STDMETHOD(PlaylistGetCount)(INT* n, DOUBLE* d) override {
    if (n) *n = playlistEntries;
    if (d) *d = 5.0 * playlistEntries;
    return S_OK;
  }
  STDMETHOD(PlaylistGetByIndex)(INT, DOUBLE*, BSTR*, IKItem**) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistAdd)(IUnknown*, BSTR, BSTR, INT*, IKItem**) override {
    ++playlistEntries;
    duration = 5.0 * playlistEntries;
    return S_FALSE;
  }
  STDMETHOD(PlaylistCommandAdd)(BSTR, BSTR, IUnknown*, INT*, IKItem**) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistRemove)(IKItem*) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistRemoveByIndex)(INT, INT) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistReorder)(INT, INT) override { return S_FALSE; }
  STDMETHOD(PlaylistPosSet)(INT, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistPosGet)(INT*, INT*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistGetByOffset)(DOUBLE, INT*, DOUBLE*, IKItem**) override { return E_NOTIMPL; }
  STDMETHOD(PlaylistBackgroundSet)(IUnknown*, BSTR, BSTR, IKItem**) override { return S_OK; }
  STDMETHOD(PlaylistBackgroundGet)(BSTR*, IKItem**) override { return S_OK; }

  // --- IKContainerLink_I --------------------------------------------------------
  STDMETHOD(ContainerLinkSet)(IUnknown* c, INT) override {
    ++(c ? links : unlinks);
    return S_OK;
  }
};

// A container that records what its items ask and answers "not handled"
// for playback (so items act themselves), with a frame rate and a command
// log of its own.
class ATL_NO_VTABLE CRecordingParent : public CComObjectRootEx<CComMultiThreadModel>,
                                       public IKContainer_I,
                                       public IKObject {
 public:
  BEGIN_COM_MAP(CRecordingParent)
  COM_INTERFACE_ENTRY(IKContainer_I)
  COM_INTERFACE_ENTRY(IKObject)
  END_COM_MAP()

  static CComPtr<CComObject<CRecordingParent>> Make(double rate = 0) {
    CComObject<CRecordingParent>* o = nullptr;
    CComObject<CRecordingParent>::CreateInstance(&o);
    CComPtr<CComObject<CRecordingParent>> p(o);
    o->rate = rate;
    o->anchor = std::make_shared<ContainerAnchor>(static_cast<IKContainer_I*>(o));
    return p;
  }
  void FinalRelease() {
    if (anchor) anchor->Clear();
  }

  ContainerAnchorPtr anchor;
  std::atomic<double> rate{0};
  std::atomic<int> changed{0}, starts{0}, stops{0};
  std::mutex m;
  std::vector<std::u16string> commands;

  STDMETHOD(ContainerItemStartTimeSet)(IKItem*) override {
    ++changed;
    return static_cast<HRESULT>(0x80040203L);
  }
  STDMETHOD(ContainerFilePosSet)(IKItem*, DOUBLE, DOUBLE) override { return static_cast<HRESULT>(0x80040203L); }
  STDMETHOD(ContainerFileRateSet)(IKItem*, DOUBLE) override { return static_cast<HRESULT>(0x80040203L); }
  STDMETHOD(ContainerFilePlayStart)(IKItem*) override {
    ++starts;
    return static_cast<HRESULT>(0x80040203L);
  }
  STDMETHOD(ContainerFilePlayPause)(IKItem*, DOUBLE) override { return static_cast<HRESULT>(0x80040203L); }
  STDMETHOD(ContainerFilePlayStop)(IKItem*, DOUBLE) override {
    ++stops;
    return static_cast<HRESULT>(0x80040203L);
  }
  STDMETHOD(ContainerFileStateGet)(IKItem*, eKState*, DOUBLE*) override { return static_cast<HRESULT>(0x80040203L); }
  STDMETHOD(ContainerFileFrameGet)(IKItem*, IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHOD_(DOUBLE, ContainerFrameRateGet)(IKItem*) override { return rate; }

  STDMETHOD(ObjectNameSet)(BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectNameGet)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(ObjectStart)(IUnknown*) override { return E_NOTIMPL; }
  STDMETHOD(ObjectClose)() override { return E_NOTIMPL; }
  STDMETHOD(ObjectStateGet)(eKState*) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCallbackSet)(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCommandExecute)(BSTR c, BSTR, IUnknown*, BSTR*) override {
    std::lock_guard<std::mutex> g(m);
    commands.emplace_back(c ? c : u"");
    return S_OK;
  }
  STDMETHOD(ObjectVirtualSourceCreate)(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectFrameGet)(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectGetInternal)(BSTR, IUnknown**) override { return E_NOTIMPL; }
};

}  // namespace itemtest
