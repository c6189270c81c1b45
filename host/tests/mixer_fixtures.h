// Stand-ins for the mixer and the character generator, registered inside a
// test with CoRegisterClassObject under the classes of KMixer and
// CoKVCharGen. They implement what the Mixer and CharGen families call over
// plain fields the test sets, and write each call into the playlist
// stand-ins' log (playlist_fixtures.h) in order:
//   the mixer "M0.StreamsAdd(a,null,/a.mp4,,0)", its scene
//   "Scene.ElementsGetByID(a)", a layer element "a.ElementMultipleSet(x=1,0)",
//   a stream "S:a.FilePlayStop(0)"; the character generator
//   "G0.CGItemShow(logo,1,500)".
// Records passed by reference are written down byte by byte where the
// layout matters (the schedule times, the item record written back).
#pragma once

#include <xmmintrin.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <typelib/chargen.h>
#include <typelib/composer.h>
#include <typelib/plugins.h>
#include <win32/text.h>

#include "device_fixtures.h"
#include "playlist_fixtures.h"

namespace caldre::host::test {

inline std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A stream of the mixer: an item whose states the test scripts and whose
// name is its path.
class ATL_NO_VTABLE FakeStream : public FakeItem {
 public:
  std::deque<eKState> states{eKS_Stopped};
  STDMETHODIMP FileStateGet(eKState* s, DOUBLE* remaining) override {
    Log("FileStateGet");
    *s = states.front();
    if (states.size() > 1) states.pop_front();
    *remaining = 0;
    return S_OK;
  }
  STDMETHODIMP FileNameGet(BSTR* name) override {
    Log("FileNameGet");
    *name = Bstr(path);
    return S_OK;
  }
};
using Stream = CComObject<FakeStream>;

// A scene element (the scene itself, or a layer under it).
class ATL_NO_VTABLE FakeElement : public CComObjectRootEx<CComMultiThreadModel>,
                                  public AttributesNotImplemented<IKElement>,
                                  public IKElements {
 public:
  BEGIN_COM_MAP(FakeElement)
  COM_INTERFACE_ENTRY(IKElement)
  COM_INTERFACE_ENTRY(IKAttributes)
  COM_INTERFACE_ENTRY(IKElements)
  END_COM_MAP()
  PlaylistWorld* world = nullptr;
  std::string label;
  std::string description;
  std::map<std::string, std::string> attributes;
  std::vector<CComPtr<CComObject<FakeElement>>> children;
  FakeElement* parent = nullptr;

  static CComPtr<CComObject<FakeElement>> Make(PlaylistWorld* w, const std::string& label) {
    CComObject<FakeElement>* e = nullptr;
    CComObject<FakeElement>::CreateInstance(&e);
    e->world = w;
    e->label = label;
    return CComPtr<CComObject<FakeElement>>(e);
  }

  // IKAttributes
  STDMETHODIMP AttributesIntGet(BSTR name, INT* value) override {
    Log("AttributesIntGet(" + Narrow(name) + ")");
    auto it = attributes.find(Narrow(name));
    *value = it == attributes.end() ? 0 : std::atoi(it->second.c_str());
    return it == attributes.end() ? S_FALSE : S_OK;
  }
  STDMETHODIMP AttributesDoubleGet(BSTR name, DOUBLE* value) override {
    Log("AttributesDoubleGet(" + Narrow(name) + ")");
    auto it = attributes.find(Narrow(name));
    *value = it == attributes.end() ? 0 : std::atof(it->second.c_str());
    return it == attributes.end() ? S_FALSE : S_OK;
  }

  // IKElement
  STDMETHODIMP ElementParentGet(IKElement**) override { return E_NOTIMPL; }
  STDMETHODIMP ElementParentSet(IKElement*) override { return E_NOTIMPL; }
  STDMETHODIMP ElementBoolSet(BSTR, LONG, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementDoubleSet(BSTR, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementStringSet(BSTR name, BSTR value, DOUBLE time) override {
    Log("ElementStringSet(" + Narrow(name) + "," + Narrow(value) + "," + Num(time) + ")");
    attributes[Narrow(name)] = Narrow(value) == "true" ? "1" : "0";
    return world->Answer("ElementStringSet");
  }
  STDMETHODIMP ElementMultipleSet(BSTR list, DOUBLE time) override {
    Log("ElementMultipleSet(" + Narrow(list) + "," + Num(time) + ")");
    return world->Answer("ElementMultipleSet");
  }
  STDMETHODIMP ElementSet(BSTR, BSTR, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementMediaSet(IUnknown*, BSTR, BSTR, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementTypeGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ElementGet(BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ElementReorder(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP ElementInvoke(BSTR, BSTR, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementDetach(DOUBLE time) override {
    Log("ElementDetach(" + Num(time) + ")");
    if (parent) {
      auto& list = parent->children;
      for (auto it = list.begin(); it != list.end(); ++it)
        if (static_cast<FakeElement*>(it->p) == this) {
          parent = nullptr;
          list.erase(it);  // may release this element: nothing after it
          return S_OK;
        }
    }
    return S_OK;
  }
  STDMETHODIMP ElementAbsolutePosGet(DOUBLE*, DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP ElementAbsolutePosSet(DOUBLE, DOUBLE, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementInfoGet(BSTR, BSTR*) override { return E_NOTIMPL; }

  // IKElements: the children
  STDMETHODIMP ElementsGetCount(INT* n) override {
    Log("ElementsGetCount");
    *n = static_cast<INT>(children.size());
    return S_OK;
  }
  STDMETHODIMP ElementsGetByIndex(INT i, IKElement** e) override {
    Log("ElementsGetByIndex(" + std::to_string(i) + ")");
    *e = nullptr;
    if (i < 0 || i >= static_cast<INT>(children.size())) return E_INVALIDARG;
    return children[i]->QueryInterface(__uuidof(IKElement), reinterpret_cast<void**>(e));
  }
  STDMETHODIMP ElementsGetByID(BSTR id, IKElement** e) override {
    Log("ElementsGetByID(" + Narrow(id) + ")");
    *e = nullptr;
    for (auto& c : children)
      if (c->label == Narrow(id)) return c->QueryInterface(__uuidof(IKElement), reinterpret_cast<void**>(e));
    return E_INVALIDARG;
  }
  STDMETHODIMP ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** e, DOUBLE time) override {
    Log("ElementsAdd(" + Narrow(id) + "," + Narrow(type) + "," + Narrow(description) + "," + Num(time) + ")");
    *e = nullptr;
    HRESULT hr = world->Answer("ElementsAdd");
    if (FAILED(hr)) return hr;
    auto child = Make(world, Narrow(id));
    child->description = Narrow(description);
    child->attributes["show"] = "0";
    child->parent = this;
    children.push_back(child);
    return child->QueryInterface(__uuidof(IKElement), reinterpret_cast<void**>(e));
  }
  STDMETHODIMP ElementsMediaAdd(BSTR, IUnknown*, BSTR, BSTR, IKElement**, DOUBLE) override { return E_NOTIMPL; }

 private:
  void Log(const std::string& call) {
    if (world->recording) world->Note(label + "." + call);
  }
};
using Element = CComObject<FakeElement>;

// The mixer: the media object's parts (IKObject, IKProps, IKAudio, IKFormat,
// IKPreview) with its transport, streams, scenes, top elements and plug-in
// chain.
class ATL_NO_VTABLE FakeMixer : public FakeMediaObject,
                                public TransportPart<IKFile>,
                                public IKStreams,
                                public IKScenes,
                                public IKElements,
                                public IKPlugins {
 public:
  BEGIN_COM_MAP(FakeMixer)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKStreams)
  COM_INTERFACE_ENTRY(IKScenes)
  COM_INTERFACE_ENTRY(IKElements)
  COM_INTERFACE_ENTRY(IKPlugins)
  END_COM_MAP()

  CComPtr<Element> scene;  // null: the mixer has no scene
  std::vector<std::pair<std::string, CComPtr<Stream>>> streams;
  // The states of the next stream added; StreamsAdd gives no item while
  // `addGivesNothing` is set.
  std::deque<eKState> addedStates{eKS_Stopped};
  bool addGivesNothing = false;
  int addedTracks = 0;
  std::vector<std::pair<CComPtr<IUnknown>, LONGLONG>> plugins;

  void ResetMixer() {
    scene = Element::Make(world, "Scene");
    streams.clear();
    addedStates = {eKS_Stopped};
    addGivesNothing = false;
    addedTracks = 0;
    plugins.clear();
  }
  Element* Layer(const std::string& id) {
    if (scene)
      for (auto& c : scene->children)
        if (c->label == id) return c;
    return nullptr;
  }
  Stream* StreamOf(const std::string& id) {
    for (auto& [name, s] : streams)
      if (name == id) return s;
    return nullptr;
  }
  // A layer as an add would leave it.
  void AddLayer(const std::string& id) {
    recordingOff([&] {
      CComPtr<IKItem> item;
      CComBSTR name, path, type(u"video"), none(u"");
      name.Attach(Bstr(id));
      path.Attach(Bstr("/" + id));
      StreamsAdd(name, nullptr, path, nullptr, &item, 0);
      CComPtr<IKElement> e;
      scene->ElementsAdd(name, type, none, &e, 0);
    });
  }

  // IKFile (the mixer's output playback)
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileStateGet(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateSet(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }

  // IKStreams
  STDMETHODIMP StreamsGetCount(INT* n) override {
    FakeMediaObject::Log("StreamsGetCount");
    *n = static_cast<INT>(streams.size());
    return S_OK;
  }
  STDMETHODIMP StreamsGetByIndex(INT, BSTR*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP StreamsGet(BSTR id, INT* index, IKItem** item) override {
    FakeMediaObject::Log("StreamsGet(" + Narrow(id) + ")");
    *item = nullptr;
    *index = -1;
    for (size_t i = 0; i < streams.size(); ++i)
      if (streams[i].first == Narrow(id)) {
        *index = static_cast<INT>(i);
        *item = streams[i].second;
        (*item)->AddRef();
        return S_OK;
      }
    return S_FALSE;
  }
  STDMETHODIMP StreamsAdd(BSTR id, IUnknown* object, BSTR p, BSTR params, IKItem** item, DOUBLE time) override {
    FakeMediaObject::Log("StreamsAdd(" + Narrow(id) + "," + (object ? nameOf(object) : std::string("null")) + "," +
                         Narrow(p) + "," + Narrow(params) + "," + Num(time) + ")");
    *item = nullptr;
    HRESULT hr = world->Answer("StreamsAdd");
    if (FAILED(hr) || addGivesNothing) return hr;
    Stream* s = nullptr;
    Stream::CreateInstance(&s);
    CComPtr<Stream> keep(s);
    s->world = world;
    s->name = "S:" + Narrow(id);
    s->path = Narrow(p);
    s->states = addedStates;
    s->tracks = addedTracks;
    if (Stream* old = StreamOf(Narrow(id))) {
      for (auto& entry : streams)
        if (entry.second.p == old) entry.second = keep;
    } else {
      streams.emplace_back(Narrow(id), keep);
    }
    *item = s;
    s->AddRef();
    return S_OK;
  }
  STDMETHODIMP StreamsRemove(IKItem* item, DOUBLE time) override {
    std::string name = "null";
    for (auto it = streams.begin(); it != streams.end(); ++it)
      if (static_cast<IKItem*>(it->second.p) == item) {
        name = it->second->name;
        streams.erase(it);
        break;
      }
    FakeMediaObject::Log("StreamsRemove(" + name + "," + Num(time) + ")");
    return item ? S_OK : E_POINTER;
  }
  STDMETHODIMP StreamsRemoveByIndex(INT index, INT extra, DOUBLE time) override {
    FakeMediaObject::Log("StreamsRemoveByIndex(" + std::to_string(index) + "," + std::to_string(extra) + "," +
                         Num(time) + ")");
    if (index < 0 || extra < 0 || index + extra >= static_cast<INT>(streams.size())) return E_INVALIDARG;
    streams.erase(streams.begin() + index, streams.begin() + index + extra + 1);
    return S_OK;
  }
  STDMETHODIMP StreamsReorder(IKItem*, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP StreamsBackgroundSet(IUnknown* object, BSTR p, BSTR params, IKItem** item, DOUBLE time) override {
    FakeMediaObject::Log("StreamsBackgroundSet(" + std::string(object ? "object" : "null") + "," + Narrow(p) + "," +
                         Narrow(params) + "," + Num(time) + ")");
    *item = nullptr;
    return S_OK;
  }
  STDMETHODIMP StreamsBackgroundGet(BSTR*, IKItem**) override { return E_NOTIMPL; }

  // IKScenes: one scene, "main", while there is one.
  STDMETHODIMP ScenesGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP ScenesGetByIndex(INT, BSTR*, IKElements**) override { return E_NOTIMPL; }
  STDMETHODIMP ScenesGet(BSTR, IKElements**) override { return E_NOTIMPL; }
  STDMETHODIMP ScenesAdd(BSTR, BSTR*, IKElements**) override { return E_NOTIMPL; }
  STDMETHODIMP ScenesRemove(BSTR id) override {
    FakeMediaObject::Log("ScenesRemove(" + Narrow(id) + ")");
    const HRESULT hr = world->Answer("ScenesRemove");
    if (SUCCEEDED(hr)) scene.Release();
    return hr;
  }
  STDMETHODIMP ScenesActiveGet(BSTR* id, INT* index, IKElements** s) override {
    FakeMediaObject::Log("ScenesActiveGet");
    *id = scene ? Bstr("main") : nullptr;
    *index = scene ? 0 : -1;
    *s = nullptr;
    if (!scene) return S_FALSE;
    return scene->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(s));
  }
  STDMETHODIMP ScenesActiveSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ScenesElementGetByPos(DOUBLE, DOUBLE, LONG, IKElement**) override { return E_NOTIMPL; }

  // IKElements: the top level, whose first child is the scene
  STDMETHODIMP ElementsGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP ElementsGetByIndex(INT i, IKElement** e) override {
    FakeMediaObject::Log("ElementsGetByIndex(" + std::to_string(i) + ")");
    *e = nullptr;
    if (i != 0 || !scene) return E_INVALIDARG;
    return scene->QueryInterface(__uuidof(IKElement), reinterpret_cast<void**>(e));
  }
  STDMETHODIMP ElementsGetByID(BSTR, IKElement**) override { return E_NOTIMPL; }
  STDMETHODIMP ElementsAdd(BSTR, BSTR, BSTR, IKElement**, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP ElementsMediaAdd(BSTR, IUnknown*, BSTR, BSTR, IKElement**, DOUBLE) override { return E_NOTIMPL; }

  // IKPlugins
  STDMETHODIMP PluginsGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsGetByIndex(INT, IUnknown**, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsAdd(IUnknown* plugin, LONGLONG data) override {
    FakeMediaObject::Log("PluginsAdd(" + (plugin ? nameOf(plugin) : std::string("null")) + "," +
                         std::to_string(data) + ")");
    plugins.emplace_back(plugin, data);
    return S_OK;
  }
  STDMETHODIMP PluginsRemove(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsAddVB6(IUnknown*, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsGetByIndexVB6(INT, IUnknown**, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsReorder(IUnknown*, INT) override { return E_NOTIMPL; }

  void FinalRelease() {
    FakeMediaObject::FinalRelease();
    streams.clear();
    scene.Release();
    plugins.clear();
  }

 protected:
  void Log(const std::string& call) override { FakeMediaObject::Log(call); }
  PlaylistWorld& World() override { return *world; }
  std::string AnswerPrefix() const override { return label + "."; }

 private:
  template <class F>
  void recordingOff(F f) {
    const bool was = world->recording.exchange(false);
    f();
    world->recording = was;
  }
};
using MixerObject = CComObject<FakeMixer>;

// The character generator: every slot of its three interfaces in place (the
// reserved ones E_NOTIMPL), over a list of item identifiers and a text
// record per item.
class ATL_NO_VTABLE FakeCharGen : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKVCharGen,
                                  public IKVCharGenSchedule,
                                  public IKVProperties,
                                  public IKObject,
                                  public PropsPart {
 public:
  BEGIN_COM_MAP(FakeCharGen)
  COM_INTERFACE_ENTRY(IKVCharGen)
  COM_INTERFACE_ENTRY(IKVCharGenSchedule)
  COM_INTERFACE_ENTRY(IKVProperties)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()

  PlaylistWorld* world = nullptr;
  std::string label;
  std::vector<std::string> items;
  CG_ITEM_INFO info{};  // what CGItemInfoGet gives (any item)
  std::string textFace = "Arial", textString = "old";
  LONG anchorItem = 0, anchorScreen = 0;
  LONG scheduleCount = 0;
  uint32_t mxcsrInCall = 0;  // the control register seen by the last ticker or show call

  void Reset() {
    items.clear();
    info = {};
    textFace = "Arial";
    textString = "old";
    anchorItem = anchorScreen = 0;
    scheduleCount = 0;
    props.clear();
  }

  // --- IKVCharGen
  STDMETHODIMP CGReserved03() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved05() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved06() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved07() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAdd(BSTR item, DOUBLE x, DOUBLE y, LONG p1, LONG p2, BSTR* id) override {
    Log("CGItemAdd(" + Narrow(item) + "," + Num(x) + "," + Num(y) + "," + std::to_string(p1) + "," +
        std::to_string(p2) + "," + Narrow(*id) + ")");
    items.push_back(Narrow(*id));
    return S_OK;
  }
  STDMETHODIMP CGTextItemAdd(const CG_TEXT_PROPS* p, DOUBLE x, DOUBLE y, LONG p1, LONG p2, BSTR* id) override {
    CG_TEXT_PROPS copy = *p;
    copy.bsTextString = nullptr;
    copy.bsFontFace = nullptr;
    Log("CGTextItemAdd(" + Narrow(p->bsTextString) + "," + Narrow(p->bsFontFace) + "," +
        Hex(reinterpret_cast<const char*>(&copy) + 16, sizeof copy - 16) + "," + Num(x) + "," + Num(y) + "," +
        std::to_string(p1) + "," + std::to_string(p2) + "," + Narrow(*id) + ")");
    items.push_back(Narrow(*id));
    return S_OK;
  }
  STDMETHODIMP CGReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDelete(BSTR id, LONG param) override {
    Log("CGItemDelete(" + Narrow(id) + "," + std::to_string(param) + ")");
    for (auto it = items.begin(); it != items.end(); ++it)
      if (*it == Narrow(id)) {
        items.erase(it);
        return S_OK;
      }
    return S_FALSE;
  }
  STDMETHODIMP CGReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemsCountGet(LONG* n) override {
    Log("CGItemsCountGet");
    *n = static_cast<LONG>(items.size());
    return S_OK;
  }
  STDMETHODIMP CGItemIdentGet(LONG i, BSTR* id) override {
    Log("CGItemIdentGet(" + std::to_string(i) + ")");
    *id = nullptr;
    if (i < 0 || i >= static_cast<LONG>(items.size())) return E_INVALIDARG;
    std::u16string w = Utf8ToUtf16(items[i]);
    *id = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return S_OK;
  }
  STDMETHODIMP CGItemInfoGet(BSTR id, BSTR* text, CG_ITEM_INFO* out) override {
    Log("CGItemInfoGet(" + Narrow(id) + ")");
    *text = Bstr("<item/>");
    *out = info;
    return S_OK;
  }
  STDMETHODIMP CGItemPropGet(BSTR id, BSTR name, BSTR* value) override {
    Log("CGItemPropGet(" + Narrow(id) + "," + Narrow(name) + ")");
    *value = Bstr("v-" + Narrow(name));
    return S_OK;
  }
  STDMETHODIMP CGReserved20() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemZOrderSet(BSTR id, LONG z) override {
    Log("CGItemZOrderSet(" + Narrow(id) + "," + std::to_string(z) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemInfoSet(BSTR id, const CG_ITEM_INFO* in, LONGLONG param) override {
    Log("CGItemInfoSet(" + Narrow(id) + "," + Hex(in, sizeof *in) + "," + std::to_string(param) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemPropSet(BSTR id, BSTR name, BSTR value, LONGLONG p, LONG ramp) override {
    Log("CGItemPropSet(" + Narrow(id) + "," + Narrow(name) + "," + Narrow(value) + "," + std::to_string(p) + "," +
        std::to_string(ramp) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemShow(BSTR id, LONG show, LONG fade) override {
    mxcsrInCall = _mm_getcsr();
    Log("CGItemShow(" + Narrow(id) + "," + std::to_string(show) + "," + std::to_string(fade) + ")");
    return world->Answer("CGItemShow");
  }
  STDMETHODIMP CGReserved25() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPositionSet(BSTR id, DOUBLE x, DOUBLE y, LONG p1, LONG p2) override {
    Log("CGItemPositionSet(" + Narrow(id) + "," + Num(x) + "," + Num(y) + "," + std::to_string(p1) + "," +
        std::to_string(p2) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemAlphaSet(BSTR id, LONG alpha, LONG p) override {
    Log("CGItemAlphaSet(" + Narrow(id) + "," + std::to_string(alpha) + "," + std::to_string(p) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemSizeSet(BSTR id, DOUBLE w, DOUBLE h, LONG p1, LONG p2) override {
    Log("CGItemSizeSet(" + Narrow(id) + "," + Num(w) + "," + Num(h) + "," + std::to_string(p1) + "," +
        std::to_string(p2) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemBackgroundSet(BSTR id, LONG b, LONG p) override {
    Log("CGItemBackgroundSet(" + Narrow(id) + "," + std::to_string(b) + "," + std::to_string(p) + ")");
    return S_OK;
  }
  STDMETHODIMP CGItemAnchorSet(BSTR id, LONG item, LONG screen) override {
    Log("CGItemAnchorSet(" + Narrow(id) + "," + std::to_string(item) + "," + std::to_string(screen) + ")");
    anchorItem = item;
    anchorScreen = screen;
    return S_OK;
  }
  STDMETHODIMP CGItemAnchorGet(BSTR id, LONG* item, LONG* screen) override {
    Log("CGItemAnchorGet(" + Narrow(id) + ")");
    *item = anchorItem;
    *screen = anchorScreen;
    return S_OK;
  }
  STDMETHODIMP CGReserved32() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved33() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved34() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved35() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved36() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved37() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved38() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved39() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved40() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved41() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved42() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved43() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved44() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved45() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved46() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFlashCall(BSTR id, BSTR call, BSTR* result) override {
    Log("CGItemFlashCall(" + Narrow(id) + "," + Utf16ToUtf8(std::u16string_view(call, SysStringLen(call))) + ")");
    *result = Bstr("done");
    return S_OK;
  }
  STDMETHODIMP CGReserved48() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved49() override { return E_NOTIMPL; }
  STDMETHODIMP CGTextPropsSet(BSTR id, const CG_TEXT_PROPS* p, LONGLONG l, LONG n) override {
    Log("CGTextPropsSet(" + Narrow(id) + "," + Narrow(p->bsTextString) + "," + Narrow(p->bsFontFace) + "," +
        std::to_string(p->nFontHeight) + "," + std::to_string(l) + "," + std::to_string(n) + ")");
    return S_OK;
  }
  // Gives fresh texts each time: the caller owns and frees them.
  STDMETHODIMP CGTextPropsGet(BSTR id, CG_TEXT_PROPS* p) override {
    Log("CGTextPropsGet(" + Narrow(id) + ")");
    p->bsTextString = Bstr(textString);
    p->bsFontFace = Bstr(textFace);
    p->nFontHeight = 40;
    return S_OK;
  }
  STDMETHODIMP CGReserved52() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved53() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemMovementSet(BSTR id, const CG_MOVEMENT* m) override {
    Log("CGItemMovementSet(" + Narrow(id) + "," + Num(m->dblSpeedX) + "," + Num(m->dblSpeedY) + ")");
    return S_OK;
  }
  STDMETHODIMP CGReserved55() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemRateSet(BSTR id, LONG original, DOUBLE rate) override {
    Log("CGItemRateSet(" + Narrow(id) + "," + std::to_string(original) + "," + Num(rate) + ")");
    return S_OK;
  }
  STDMETHODIMP CGReserved57() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved58() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved59() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved60() override { return E_NOTIMPL; }
  STDMETHODIMP CGTickerAdd(BSTR d, DOUBLE x, DOUBLE y, DOUBLE w, DOUBLE h, LONG p1, LONG p2, BSTR* id) override {
    mxcsrInCall = _mm_getcsr();
    Log("CGTickerAdd(" + Utf16ToUtf8(std::u16string_view(d, SysStringLen(d))) + "," + Num(x) + "," + Num(y) + "," +
        Num(w) + "," + Num(h) + "," + std::to_string(p1) + "," + std::to_string(p2) + "," + Narrow(*id) + ")");
    items.push_back(Narrow(*id));
    return world->Answer("CGTickerAdd");
  }
  STDMETHODIMP CGTickerContentAdd(BSTR id, BSTR content, BSTR mode) override {
    mxcsrInCall = _mm_getcsr();
    std::string text;
    for (UINT i = 0, n = SysStringLen(content); i < n; ++i)
      text += content[i] == '\r' ? std::string("<CR>") : content[i] == '\n' ? std::string("<LF>")
                                                                              : std::string(1, char(content[i]));
    Log("CGTickerContentAdd(" + Narrow(id) + "," + text + "," + Narrow(mode) + ")");
    return S_OK;
  }
  STDMETHODIMP CGReserved63() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved64() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved65() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved66() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved67() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved68() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved69() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDisplay(BSTR, BSTR, DOUBLE, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved71() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved72() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFind(BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved74() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved75() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved76() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved77() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved78() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved79() override { return E_NOTIMPL; }
  STDMETHODIMP CGLoad(BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved81() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved82() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved83() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved84() override { return E_NOTIMPL; }

  // --- IKVCharGenSchedule
  STDMETHODIMP ScheduleCountGet(BSTR timeline, LONG* n) override {
    Log("ScheduleCountGet(" + Narrow(timeline) + ")");
    *n = scheduleCount;
    return S_OK;
  }
  STDMETHODIMP ScheduleReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemAdd(BSTR timeline, BSTR id, BSTR param, const CG_SCHEDULE_TIMES* t) override {
    Log("ScheduleItemAdd(" + Narrow(timeline) + "," + Narrow(id) + "," + Narrow(param) + "," + Hex(t, sizeof *t) +
        ")");
    return S_OK;
  }
  STDMETHODIMP ScheduleItemRemove(BSTR timeline, LONG index) override {
    Log("ScheduleItemRemove(" + Narrow(timeline) + "," + std::to_string(index) + ")");
    return S_OK;
  }
  STDMETHODIMP ScheduleStart(BSTR timeline, DOUBLE start, DOUBLE cycle, LONG stop) override {
    Log("ScheduleStart(" + Narrow(timeline) + "," + Num(start) + "," + Num(cycle) + "," + std::to_string(stop) + ")");
    return S_OK;
  }
  STDMETHODIMP ScheduleReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved09() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved10() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved12() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved16() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemDisplay(BSTR, LONG, BSTR, const CG_SCHEDULE_TIMES*) override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved18() override { return E_NOTIMPL; }

  // --- IKVProperties
  STDMETHODIMP PropertySet(BSTR name, BSTR value) override {
    Log("PropertySet(" + Narrow(name) + "," + Narrow(value) + ")");
    props[Narrow(name)] = Narrow(value);
    return S_OK;
  }
  STDMETHODIMP PropertyGet(BSTR, BSTR*) override { return E_NOTIMPL; }

  // --- IKObject
  STDMETHODIMP ObjectNameSet(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectClose() override {
    Log("ObjectClose");
    return S_OK;
  }
  STDMETHODIMP ObjectStateGet(eKState*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }

 protected:
  void Log(const std::string& call) override {
    if (world->recording) world->Note(label + "." + call);
  }
  PlaylistWorld& World() override { return *world; }
};
using CharGenObject = CComObject<FakeCharGen>;

// Registers the two classes for the life of the object; keeps what they
// made: mixers M0, M1, ..., character generators G0, G1, ...
class MixerCharGenClasses {
 public:
  MixerCharGenClasses(PlaylistWorld& world, std::function<std::string(IUnknown*)> nameOf)
      : world_(world), nameOf_(std::move(nameOf)), mixerFactory_(this, true), cgFactory_(this, false) {
    CoRegisterClassObject(CLSID_KMixer, &mixerFactory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &mixerCookie_);
    CoRegisterClassObject(CLSID_CoKVCharGen, &cgFactory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cgCookie_);
  }
  ~MixerCharGenClasses() {
    CoRevokeClassObject(mixerCookie_);
    CoRevokeClassObject(cgCookie_);
  }
  MixerObject* Mixer(size_t i) {
    std::lock_guard g(lock_);
    return i < mixers_.size() ? mixers_[i].p : nullptr;
  }
  CharGenObject* CharGen(size_t i) {
    std::lock_guard g(lock_);
    return i < chargens_.size() ? chargens_[i].p : nullptr;
  }
  std::string LabelOf(IUnknown* object) {
    CComPtr<IUnknown> identity;
    if (!object || FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) return "";
    std::lock_guard g(lock_);
    for (auto& m : mixers_)
      if (m->GetUnknown() == identity.p) return m->label;
    for (auto& c : chargens_)
      if (c->GetUnknown() == identity.p) return c->label;
    return "";
  }

 private:
  class Factory : public IClassFactory {
   public:
    Factory(MixerCharGenClasses* owner, bool mixer) : owner_(owner), mixer_(mixer) {}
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
      return mixer_ ? owner_->MakeMixer(riid, ppv) : owner_->MakeCharGen(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

   private:
    MixerCharGenClasses* owner_;
    bool mixer_;
  };

  HRESULT MakeMixer(REFIID riid, void** ppv) {
    MixerObject* m = nullptr;
    MixerObject::CreateInstance(&m);
    CComPtr<MixerObject> keep(m);
    m->world = &world_;
    m->nameOf = nameOf_;
    m->ResetMixer();
    std::lock_guard g(lock_);
    m->label = "M" + std::to_string(mixers_.size());
    mixers_.push_back(keep);
    return static_cast<IKObject*>(m)->QueryInterface(riid, ppv);
  }
  HRESULT MakeCharGen(REFIID riid, void** ppv) {
    CharGenObject* c = nullptr;
    CharGenObject::CreateInstance(&c);
    CComPtr<CharGenObject> keep(c);
    c->world = &world_;
    std::lock_guard g(lock_);
    c->label = "G" + std::to_string(chargens_.size());
    chargens_.push_back(keep);
    return static_cast<IKVCharGen*>(c)->QueryInterface(riid, ppv);
  }

  PlaylistWorld& world_;
  std::function<std::string(IUnknown*)> nameOf_;
  Factory mixerFactory_, cgFactory_;
  DWORD mixerCookie_ = 0, cgCookie_ = 0;
  std::mutex lock_;
  std::vector<CComPtr<MixerObject>> mixers_;
  std::vector<CComPtr<CharGenObject>> chargens_;
};

}  // namespace caldre::host::test
