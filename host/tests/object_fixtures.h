// Stand-ins for the framework classes the host creates, registered inside a
// test with CoRegisterClassObject (the host's manifest lists none of them).
// Each made object records the calls the host makes on it, answers what the
// test scripted (a failing call, a sequence of states), keeps the callback it
// was given and fires events at it from threads of its own.
//
// The host calls IKObject, IKProps, IKPlugins and IKXObject on these objects;
// they implement them. The interface a table holds (IKPlaylist, IKFile,
// IKDevice, IKVCharGen, IKXBrowser, IKPreview, IKWriter) the host only keeps
// and casts from; the objects answer it with a face that has nothing beyond
// IUnknown (its QueryInterface is the object's), which is all the host may
// use of it here.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <typelib/browser.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "propsstub.h"

namespace caldre::host::test {

inline std::string Narrow(BSTR b) {
  std::string out;
  for (UINT i = 0, n = SysStringLen(b); i < n; ++i) out += b[i] < 0x80 ? static_cast<char>(b[i]) : '?';
  return out;
}

class FixtureObject;
using Fixture = CComObject<FixtureObject>;

// What a test scripts for one class and what the made objects recorded.
struct FixtureClass {
  std::string name;        // "KPlaylist"
  CLSID clsid{};
  IID held{};              // the interface answered by the held-only face
  bool hasObject = true;   // answers IKObject (the overlay does not)
  HRESULT createResult = S_OK;
  // Method name -> the HRESULT it answers (default S_OK).
  std::map<std::string, HRESULT> answers;
  // ObjectStateGet answers these in turn, the last one from then on.
  std::vector<eKState> states{eKS_Stopped};
  // Runs at every ObjectClose or KXClose (given the object), after the call
  // is noted.
  std::function<void(IUnknown* object)> onClose;
};

// Every class of one test, the objects they made and one log of every call
// in the order the host made them ("KPlaylist.ObjectNameSet(Main)").
class FixtureWorld {
 public:
  // `leftOut`: classes not registered, left to the manifest (the real
  // module serves them).
  explicit FixtureWorld(const std::set<std::string>& leftOut = {});
  ~FixtureWorld();

  FixtureClass& Class(const std::string& name) { return *classes_.at(name); }
  void Note(const std::string& call) {
    std::lock_guard g(lock_);
    log_.push_back(call);
  }
  std::vector<std::string> Log() {
    std::lock_guard g(lock_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard g(lock_);
    log_.clear();
  }
  // The objects of a class in the order they were made.
  std::vector<CComPtr<Fixture>> Made(const std::string& name);
  void Keep(Fixture* object);
  // The class name of a made object, "other" for objects not made here.
  std::string NameOf(IUnknown* object);

 private:
  std::mutex lock_;
  std::vector<std::string> log_;
  std::map<std::string, std::unique_ptr<FixtureClass>> classes_;
  std::vector<std::pair<std::string, CComPtr<Fixture>>> made_;
  std::vector<DWORD> cookies_;
  std::vector<CComPtr<IClassFactory>> factories_;
};

// The face of an interface the host only holds.
class HeldOnlyFace : public IUnknown {
 public:
  explicit HeldOnlyFace(IUnknown* owner) : owner_(owner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  virtual ~HeldOnlyFace() = default;
  CComPtr<IUnknown> owner_;
  std::atomic<LONG> refs_{0};
};

class ATL_NO_VTABLE FixtureObject : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKObject,
                                    public caldre::test::PropsNotImplemented<IKProps>,
                                    public IKPlugins,
                                    public IKXObject {
 public:
  BEGIN_COM_MAP(FixtureObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKObject), 0, AskObject)
  COM_INTERFACE_ENTRY(IKPlugins)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY_FUNC_BLIND(0, AskHeld)
  END_COM_MAP()

  static HRESULT WINAPI AskObject(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<FixtureObject*>(pv);
    *ppv = nullptr;
    if (!self->class_->hasObject) return E_NOINTERFACE;
    IKObject* object = self;
    object->AddRef();
    *ppv = object;
    return S_OK;
  }
  static HRESULT WINAPI AskHeld(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<FixtureObject*>(pv);
    *ppv = nullptr;
    if (!IsEqualGUID(riid, self->class_->held)) return E_NOINTERFACE;
    auto* face = new HeldOnlyFace(static_cast<IKProps*>(self));
    face->AddRef();
    *ppv = face;
    return S_OK;
  }

  void Bind(FixtureWorld* world, FixtureClass* c) {
    world_ = world;
    class_ = c;
  }
  const std::string& ClassName() const { return class_->name; }

  void FinalRelease() {
    JoinThreads();
    ++finalReleases;
  }

  // --- What the test reads
  std::vector<std::string> Calls() {
    std::lock_guard g(lock_);
    return calls_;
  }
  int Count(const std::string& method) {
    std::lock_guard g(lock_);
    int n = 0;
    for (const std::string& c : calls_) n += c.rfind(method, 0) == 0;
    return n;
  }
  LONGLONG Cookie() {
    std::lock_guard g(lock_);
    return cookie_;
  }
  std::string Name() {
    std::lock_guard g(lock_);
    return name_;
  }
  std::vector<std::pair<CComPtr<IUnknown>, LONGLONG>> Plugins() {
    std::lock_guard g(lock_);
    return plugins_;
  }
  std::map<std::string, std::string> Props() {
    std::lock_guard g(lock_);
    return props_;
  }
  LONG References() { return m_dwRef; }

  // Fires `count` events named `name` (frames instead when `frames`) at the
  // registered callback from a thread of the object's own; a negative count
  // fires events and frames in turn until JoinThreads.
  void FireFromThread(const std::string& name, int count, bool frames = false) {
    std::lock_guard g(lock_);
    threads_.emplace_back([this, name, count, frames] {
      CComBSTR channel(u"fixture"), event(name.c_str()), param(u"");
      for (int i = 0; count < 0 ? !stop_ : i < count; ++i) {
        CComPtr<IKCallback> callback;
        LONGLONG cookie;
        {
          std::lock_guard g2(lock_);
          callback = callback_;
          cookie = cookie_;
        }
        if (!callback) continue;
        if (!frames) callback->OnEvent(cookie, channel, event, param, nullptr);
        if (frames || count < 0) callback->OnFrame(cookie, channel, nullptr);
        ++fired;
      }
    });
  }
  void FireUntilStopped(const std::string& name) { FireFromThread(name, -1); }
  void JoinThreads() {
    stop_ = true;
    std::vector<std::thread> threads;
    {
      std::lock_guard g(lock_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    stop_ = false;
  }
  void DropCallback() {
    std::lock_guard g(lock_);
    callback_.Release();
  }

  std::atomic<int> finalReleases{0};
  std::atomic<long> fired{0};

  // --- IKObject
  STDMETHODIMP ObjectNameSet(BSTR name) override {
    {
      std::lock_guard g(lock_);
      name_ = Narrow(name);
    }
    return Note("ObjectNameSet(" + Narrow(name) + ")");
  }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown* source) override {
    return Note(std::string("ObjectStart(") + (source ? SourceName(source) : "null") + ")");
  }
  STDMETHODIMP ObjectClose() override { return Closed(Note("ObjectClose")); }
  STDMETHODIMP ObjectStateGet(eKState* state) override {
    HRESULT hr = Note("ObjectStateGet");
    std::lock_guard g(lock_);
    const std::vector<eKState>& s = class_->states;
    *state = s.empty() ? eKS_Stopped : s[std::min(stateCalls_, s.size() - 1)];
    ++stateCalls_;
    return hr;
  }
  STDMETHODIMP ObjectCallbackSet(IKCallback* callback, LONGLONG cookie) override {
    HRESULT hr = Note("ObjectCallbackSet(" + std::to_string(cookie) + ")");
    std::lock_guard g(lock_);
    callback_ = callback;
    cookie_ = cookie;
    return hr;
  }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // --- IKProps
  STDMETHODIMP PropsSet(BSTR name, BSTR value) override {
    HRESULT hr = Note("PropsSet(" + Narrow(name) + "," + Narrow(value) + ")");
    if (SUCCEEDED(hr)) {
      std::lock_guard g(lock_);
      props_[Narrow(name)] = Narrow(value);
      wide_[Narrow(name)] = std::u16string(value ? value : u"", SysStringLen(value));
    }
    return hr;
  }
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override {
    HRESULT hr = Note("PropsGet(" + Narrow(name) + ")");
    *value = nullptr;
    if (FAILED(hr)) return hr;
    std::lock_guard g(lock_);
    auto it = wide_.find(Narrow(name));
    if (it == wide_.end()) return S_FALSE;
    *value = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
    return S_OK;
  }

  // --- IKPlugins
  STDMETHODIMP PluginsGetCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsGetByIndex(INT, IUnknown**, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsAdd(IUnknown* plugin, LONGLONG data) override {
    HRESULT hr = Note("PluginsAdd(" + (plugin ? SourceName(plugin) : std::string("null")) + "," + std::to_string(data) + ")");
    if (SUCCEEDED(hr)) {
      std::lock_guard g(lock_);
      plugins_.emplace_back(plugin, data);
    }
    return hr;
  }
  STDMETHODIMP PluginsRemove(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsAddVB6(IUnknown*, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsGetByIndexVB6(INT, IUnknown**, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP PluginsReorder(IUnknown*, INT) override { return E_NOTIMPL; }

  // --- IKXObject
  STDMETHODIMP KXStateGet(eKState*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP KXCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP KXCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP KXInternalGet(BSTR, IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP KXClose() override { return Closed(Note("KXClose")); }

 private:
  HRESULT Closed(HRESULT hr) {
    if (class_->onClose) class_->onClose(static_cast<IKProps*>(this));
    return hr;
  }
  HRESULT Note(const std::string& call) {
    HRESULT hr = S_OK;
    {
      std::lock_guard g(lock_);
      calls_.push_back(call);
      auto it = class_->answers.find(call.substr(0, call.find('(')));
      if (it != class_->answers.end()) hr = it->second;
    }
    world_->Note(class_->name + "." + call);
    return hr;
  }
  // The class name of another fixture object, "other" for any other object.
  std::string SourceName(IUnknown* object) { return world_->NameOf(object); }

  FixtureWorld* world_ = nullptr;
  FixtureClass* class_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::string name_;
  CComPtr<IKCallback> callback_;
  LONGLONG cookie_ = -100;
  size_t stateCalls_ = 0;
  std::vector<std::pair<CComPtr<IUnknown>, LONGLONG>> plugins_;
  std::map<std::string, std::string> props_;
  std::map<std::string, std::u16string> wide_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

class ATL_NO_VTABLE FixtureFactory : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(FixtureFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  void Bind(FixtureWorld* world, FixtureClass* c) {
    world_ = world;
    class_ = c;
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    world_->Note(class_->name + ".create");
    if (FAILED(class_->createResult)) return class_->createResult;
    CComObject<FixtureObject>* object = nullptr;
    HRESULT hr = CComObject<FixtureObject>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> keep(static_cast<IKProps*>(object));
    object->Bind(world_, class_);
    world_->Keep(object);
    return keep->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  FixtureWorld* world_ = nullptr;
  FixtureClass* class_ = nullptr;
};

inline FixtureWorld::FixtureWorld(const std::set<std::string>& leftOut) {
  struct Def {
    const char* name;
    const CLSID* clsid;
    const IID* held;
    bool hasObject;
  } defs[] = {
      {"KPlaylist", &CLSID_KPlaylist, &__uuidof(IKPlaylist), true},
      {"KFile", &CLSID_KFile, &__uuidof(IKFile), true},
      {"KRenderer", &CLSID_KRenderer, &__uuidof(IKDevice), true},
      {"CoKVCharGen", &CLSID_CoKVCharGen, &__uuidof(IKVCharGen), true},
      {"KXOverlayHTML", &CLSID_KXOverlayHTML, &__uuidof(IKXBrowser), false},
      {"KPreview", &CLSID_KPreview, &__uuidof(IKPreview), true},
      {"KLive", &CLSID_KLive, &__uuidof(IKDevice), true},
      {"KMixer", &CLSID_KMixer, &GUID_NULL, true},  // held as IKObject itself
      {"KWriter", &CLSID_KWriter, &__uuidof(IKWriter), true},
  };
  for (const Def& d : defs) {
    if (leftOut.count(d.name)) continue;
    auto c = std::make_unique<FixtureClass>();
    c->name = d.name;
    c->clsid = *d.clsid;
    c->held = *d.held;
    c->hasObject = d.hasObject;
    CComObject<FixtureFactory>* factory = nullptr;
    CComObject<FixtureFactory>::CreateInstance(&factory);
    CComPtr<IClassFactory> keep(factory);
    factory->Bind(this, c.get());
    DWORD cookie = 0;
    if (SUCCEEDED(CoRegisterClassObject(c->clsid, keep, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
      cookies_.push_back(cookie);
    factories_.push_back(keep);
    classes_[d.name] = std::move(c);
  }
}

inline FixtureWorld::~FixtureWorld() {
  for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
  std::vector<std::pair<std::string, CComPtr<Fixture>>> made;
  {
    std::lock_guard g(lock_);
    made.swap(made_);
  }
  for (auto& [name, object] : made) {
    object->JoinThreads();
    object->DropCallback();
  }
}

inline std::vector<CComPtr<Fixture>> FixtureWorld::Made(const std::string& name) {
  std::lock_guard g(lock_);
  std::vector<CComPtr<Fixture>> out;
  for (auto& [n, object] : made_)
    if (n == name) out.push_back(object);
  return out;
}

inline std::string FixtureWorld::NameOf(IUnknown* object) {
  CComPtr<IUnknown> identity;
  if (!object || FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) return "other";
  std::lock_guard g(lock_);
  for (auto& [name, made] : made_)
    if (made->GetUnknown() == identity.p) return name;
  return "other";
}

inline void FixtureWorld::Keep(Fixture* object) {
  std::lock_guard g(lock_);
  made_.emplace_back(object->ClassName(), object);
}

}  // namespace caldre::host::test
