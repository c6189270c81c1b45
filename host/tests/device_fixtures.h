// Stand-ins for the preview, renderer, live input and writer, registered
// inside a test with CoRegisterClassObject under the classes of KPreview,
// KRenderer, KLive and KWriter. One object type implements everything the
// four families call (IKObject, IKProps, IKDevice, IKFormat, IKAudio,
// IKPreview, IKWriter, IKConfig with its attribute collections) over plain
// fields the test sets, and writes each call into the playlist stand-ins'
// log (playlist_fixtures.h), so a table reads the calls of every object in
// one order: "R0.DeviceSet(renderer,Card 2,)", "W0.ObjectStart(P0)",
// "P0.FilePlayStart". Labels: V previews, R renderers, L live inputs, W
// writers, each numbered in the order made.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <typelib/nodes.h>

#include "playlist_fixtures.h"

namespace caldre::host::test {

// IKAttributes (or an interface built on it) with every method answering
// E_NOTIMPL; stand-ins override what the host calls.
template <class I>
class AttributesNotImplemented : public I {
 public:
  STDMETHODIMP AttributesGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesGetByIndex(INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesRemove(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesRemoveAll() override { return E_NOTIMPL; }
  STDMETHODIMP AttributesStringSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesBoolSet(BSTR, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesIntSet(BSTR, INT) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesDoubleSet(BSTR, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesHave(BSTR, LONG*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesStringGet(BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesIntGet(BSTR, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesBoolGet(BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesDoubleGet(BSTR, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesMultipleSet(BSTR, eKUpdateType) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesSave(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesClone(IKAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesSet(IKAttributes*, eKUpdateType) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesInfoGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesInfoGetByIndex(INT, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesInfoGet(BSTR, eKInfoType, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AttributesValuesInfoGet(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
};

// A chosen entry's settings: a map of texts; calls logged under the owner's
// label and the type ("W0.format::video.AttributesStringSet(b,5M)").
class ATL_NO_VTABLE FakeAttributes : public CComObjectRootEx<CComMultiThreadModel>,
                                     public AttributesNotImplemented<IKAttributes> {
 public:
  BEGIN_COM_MAP(FakeAttributes)
  COM_INTERFACE_ENTRY(IKAttributes)
  END_COM_MAP()
  PlaylistWorld* world = nullptr;
  std::string label;
  std::map<std::string, std::string> values;

  STDMETHODIMP AttributesStringSet(BSTR name, BSTR value) override {
    world->Note(label + ".AttributesStringSet(" + Narrow(name) + "," + Narrow(value) + ")");
    HRESULT hr = world->Answer("AttributesStringSet");
    if (SUCCEEDED(hr)) values[Narrow(name)] = Narrow(value);
    return hr;
  }
  STDMETHODIMP AttributesStringGet(BSTR name, BSTR* value) override {
    world->Note(label + ".AttributesStringGet(" + Narrow(name) + ")");
    auto it = values.find(Narrow(name));
    *value = it == values.end() ? nullptr : Bstr(it->second);
    return it == values.end() ? S_FALSE : S_OK;
  }
  STDMETHODIMP AttributesHave(BSTR name, LONG* have, BSTR* value) override {
    world->Note(label + ".AttributesHave(" + Narrow(name) + ")");
    auto it = values.find(Narrow(name));
    *have = it != values.end();
    *value = Bstr(it == values.end() ? "default" : it->second);
    return S_OK;
  }
};
using Attributes = CComObject<FakeAttributes>;

class ATL_NO_VTABLE FakeMediaObject : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKObject,
                                      public PropsPart,
                                      public MediaParts,
                                      public IKDevice,
                                      public IKPreview,
                                      public IKWriter,
                                      public AttributesNotImplemented<IKConfig> {
 public:
  BEGIN_COM_MAP(FakeMediaObject)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKDevice)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IKWriter)
  COM_INTERFACE_ENTRY(IKConfig)
  END_COM_MAP()

  PlaylistWorld* world = nullptr;
  std::string label;
  // The name of a source object in the log ("P0", "null", ...).
  std::function<std::string(IUnknown*)> nameOf;
  // ObjectStateGet answers these in turn, the last one from then on.
  std::vector<eKState> states{eKS_Closed};
  std::atomic<size_t> stateCalls{0};
  CComPtr<IKFrame> frame;  // what ObjectFrameGet gives
  int audioIndex = -1;     // FormatAudioGet's index of the current format
  // IKDevice: each kind's entries.
  std::map<std::string, std::vector<std::string>> devices;
  // IKWriter
  std::string fileName;
  // IKConfig: each type's entries, the chosen one and its settings.
  std::map<std::string, std::vector<std::string>> configs;
  std::map<std::string, std::string> chosen;
  std::map<std::string, CComPtr<Attributes>> settings;
  std::string configLine;

  // --- IKObject
  STDMETHODIMP ObjectNameSet(BSTR n) override {
    Log("ObjectNameSet(" + Narrow(n) + ")");
    return S_OK;
  }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown* source) override {
    Log("ObjectStart(" + (source ? (nameOf ? nameOf(source) : std::string("object")) : std::string("null")) + ")");
    return world->Answer(label + ".ObjectStart");
  }
  STDMETHODIMP ObjectClose() override {
    Log("ObjectClose");
    return world->Answer(label + ".ObjectClose");
  }
  STDMETHODIMP ObjectStateGet(eKState* s) override {
    Log("ObjectStateGet");
    *s = states.empty() ? eKS_Closed : states[std::min(stateCalls.load(), states.size() - 1)];
    ++stateCalls;
    return world->Answer(label + ".ObjectStateGet");
  }
  STDMETHODIMP ObjectCallbackSet(IKCallback* cb, LONGLONG data) override {
    Log("ObjectCallbackSet(" + std::to_string(data) + ")");
    callback = cb;
    return S_OK;
  }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame** f, BSTR param) override {
    Log("ObjectFrameGet(" + Narrow(param) + ")");
    *f = frame;
    if (frame) frame.p->AddRef();
    return frame ? S_OK : S_FALSE;
  }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }
  CComPtr<IKCallback> callback;

  // --- IKFormat's current audio format with an index
  STDMETHODIMP FormatAudioGet(eKFormatType t, K_AUD_PROPS* p, INT* index, BSTR* name) override {
    Log("FormatAudioGet(" + std::to_string(t) + ")");
    *p = inputAudio;
    *index = audioIndex;
    *name = nullptr;
    return S_OK;
  }

  // --- IKDevice: an index outside a list answers S_FALSE and no name.
  STDMETHODIMP DeviceGetCount(INT types, BSTR kind, INT* n) override {
    Log("DeviceGetCount(" + std::to_string(types) + "," + Narrow(kind) + ")");
    *n = static_cast<INT>(devices[Narrow(kind)].size());
    return world->Answer("DeviceGetCount");
  }
  STDMETHODIMP DeviceGetByIndex(INT types, BSTR kind, INT i, BSTR* name, BSTR* description) override {
    Log("DeviceGetByIndex(" + std::to_string(types) + "," + Narrow(kind) + "," + std::to_string(i) + ")");
    *name = nullptr;
    *description = nullptr;
    HRESULT hr = world->Answer("DeviceGetByIndex");
    if (hr != S_OK) return hr;
    const std::vector<std::string>& list = devices[Narrow(kind)];
    if (i < 0 || i >= static_cast<INT>(list.size())) return S_FALSE;
    *name = Bstr(list[i]);
    *description = Bstr("<device/>");
    return S_OK;
  }
  STDMETHODIMP DeviceSet(BSTR kind, BSTR name, BSTR params) override {
    Log("DeviceSet(" + Narrow(kind) + "," + Narrow(name) + "," + Narrow(params) + ")");
    return world->Answer("DeviceSet");
  }
  STDMETHODIMP DeviceGet(BSTR, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP DeviceShowProps(BSTR, BSTR, LONGLONG) override { return E_NOTIMPL; }

  // --- IKPreview
  STDMETHODIMP PreviewEnable(BSTR ch, INT a, INT v) override {
    Log("PreviewEnable(" + Narrow(ch) + "," + std::to_string(a) + "," + std::to_string(v) + ")");
    return world->Answer("PreviewEnable");
  }
  STDMETHODIMP PreviewWindowSet(BSTR ch, LONGLONG w) override {
    Log("PreviewWindowSet(" + Narrow(ch) + "," + std::to_string(w) + ")");
    return world->Answer("PreviewWindowSet");
  }
  STDMETHODIMP PreviewFullScreen(BSTR ch, INT on, INT display) override {
    Log("PreviewFullScreen(" + Narrow(ch) + "," + std::to_string(on) + "," + std::to_string(display) + ")");
    return world->Answer("PreviewFullScreen");
  }
  STDMETHODIMP PreviewIsFullScreen(BSTR, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewAudioVolumeSet(BSTR, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewAudioVolumeGet(BSTR, INT, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewSetCursor(BSTR ch, eKCursorType c) override {
    Log("PreviewSetCursor(" + Narrow(ch) + "," + std::to_string(static_cast<int>(c)) + ")");
    return world->Answer("PreviewSetCursor");
  }
  STDMETHODIMP PreviewIsEnabled(BSTR, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewWindowSetVB6(BSTR, LONG) override { return E_NOTIMPL; }

  // --- IKWriter
  STDMETHODIMP WriterNameSet(BSTR name, BSTR props) override {
    Log("WriterNameSet(" + Narrow(name) + "," + Narrow(props) + ")");
    fileName = Narrow(name);
    return world->Answer("WriterNameSet");
  }
  STDMETHODIMP WriterNameGet(BSTR* name) override {
    Log("WriterNameGet");
    *name = fileName.empty() ? nullptr : Bstr(fileName);
    return S_OK;
  }
  STDMETHODIMP WriterSkip(DOUBLE) override { return E_NOTIMPL; }

  // --- IKConfig: an index outside a list answers S_FALSE and no name; a
  // type without a chosen entry gives no settings.
  STDMETHODIMP ConfigGetCount(BSTR type, INT* n) override {
    Log("ConfigGetCount(" + Narrow(type) + ")");
    *n = static_cast<INT>(configs[Narrow(type)].size());
    return S_OK;
  }
  STDMETHODIMP ConfigGetByIndex(BSTR type, INT i, BSTR* name) override {
    Log("ConfigGetByIndex(" + Narrow(type) + "," + std::to_string(i) + ")");
    *name = nullptr;
    const std::vector<std::string>& list = configs[Narrow(type)];
    if (i < 0 || i >= static_cast<INT>(list.size())) return S_FALSE;
    *name = Bstr(list[i]);
    return S_OK;
  }
  STDMETHODIMP ConfigSet(BSTR type, BSTR name, IKAttributes** attributes) override {
    Log("ConfigSet(" + Narrow(type) + "," + Narrow(name) + ")");
    *attributes = nullptr;
    HRESULT hr = world->Answer("ConfigSet");
    if (FAILED(hr)) return hr;
    chosen[Narrow(type)] = Narrow(name);
    return Settings(Narrow(type), attributes);
  }
  STDMETHODIMP ConfigGet(BSTR type, BSTR* name, IKAttributes** attributes) override {
    Log("ConfigGet(" + Narrow(type) + ")");
    *name = nullptr;
    *attributes = nullptr;
    auto it = chosen.find(Narrow(type));
    if (it == chosen.end()) return S_FALSE;
    *name = Bstr(it->second);
    return Settings(it->first, attributes);
  }
  STDMETHODIMP ConfigGetAll(LONG line, BSTR* text) override {
    Log("ConfigGetAll(" + std::to_string(line) + ")");
    *text = Bstr(configLine);
    return S_OK;
  }

  // The settings of a type, made at the first ask.
  CComPtr<Attributes> SettingsOf(const std::string& type) {
    CComPtr<Attributes>& a = settings[type];
    if (!a) {
      Attributes* made = nullptr;
      Attributes::CreateInstance(&made);
      a = made;
      a->world = world;
      a->label = label + "." + type;
    }
    return a;
  }

  void FinalRelease() { callback.Release(); }

 protected:
  void Log(const std::string& call) override {
    if (world->recording) world->Note(label + "." + call);
  }
  PlaylistWorld& World() override { return *world; }

 private:
  HRESULT Settings(const std::string& type, IKAttributes** out) {
    CComPtr<Attributes> a = SettingsOf(type);
    return a->QueryInterface(__uuidof(IKAttributes), reinterpret_cast<void**>(out));
  }
};
using Media = CComObject<FakeMediaObject>;

// Registers the four classes for the life of the object; keeps what they
// made, by class.
class MediaClasses {
 public:
  MediaClasses(PlaylistWorld& world, std::function<std::string(IUnknown*)> nameOf)
      : world_(world), nameOf_(std::move(nameOf)) {
    Register(CLSID_KPreview, 'V');
    Register(CLSID_KRenderer, 'R');
    Register(CLSID_KLive, 'L');
    Register(CLSID_KWriter, 'W');
  }
  ~MediaClasses() {
    for (auto& r : registered_) CoRevokeClassObject(r.cookie);
  }
  // The i-th object made of the class with the letter `kind`.
  Media* Made(char kind, size_t i) {
    std::lock_guard g(lock_);
    std::vector<CComPtr<Media>>& list = made_[kind];
    return i < list.size() ? list[i].p : nullptr;
  }
  // The label of an object made here, or "" for another.
  std::string LabelOf(IUnknown* object) {
    CComPtr<IUnknown> identity;
    if (!object || FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) return "";
    std::lock_guard g(lock_);
    for (auto& [kind, list] : made_)
      for (auto& m : list)
        if (m->GetUnknown() == identity.p) return m->label;
    return "";
  }

 private:
  // A factory per class, so the object knows its letter.
  class Factory : public IClassFactory {
   public:
    Factory(MediaClasses* owner, char kind) : owner_(owner), kind_(kind) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IClassFactory))) {
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
      *ppv = nullptr;
      if (outer) return CLASS_E_NOAGGREGATION;
      return owner_->Make(kind_, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

   private:
    MediaClasses* owner_;
    char kind_;
  };
  struct Registration {
    std::unique_ptr<Factory> factory;
    DWORD cookie = 0;
  };

  HRESULT Make(char kind, REFIID riid, void** ppv) {
    Media* m = nullptr;
    Media::CreateInstance(&m);
    CComPtr<Media> keep(m);
    m->world = &world_;
    m->nameOf = nameOf_;
    std::lock_guard g(lock_);
    std::vector<CComPtr<Media>>& list = made_[kind];
    m->label = std::string(1, kind) + std::to_string(list.size());
    list.push_back(keep);
    return m->QueryInterface(riid, ppv);
  }
  void Register(const CLSID& clsid, char kind) {
    Registration r;
    r.factory = std::make_unique<Factory>(this, kind);
    CoRegisterClassObject(clsid, static_cast<IClassFactory*>(r.factory.get()), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &r.cookie);
    registered_.push_back(std::move(r));
  }

  PlaylistWorld& world_;
  std::function<std::string(IUnknown*)> nameOf_;
  std::mutex lock_;
  std::map<char, std::vector<CComPtr<Media>>> made_;
  std::vector<Registration> registered_;
};

}  // namespace caldre::host::test
