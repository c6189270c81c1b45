// Our ATL-like class library, part 2: object roots, interface maps, the
// CComObject family (plain, cached, contained, aggregated, polymorphic),
// creators, the class factory, CComCoClass, enumerators, connection points,
// registration and the DLL module object with its object map.
//
// An object class:
//
//   class ATL_NO_VTABLE CWidget : public CComObjectRootEx<CComMultiThreadModel>,
//                                 public CComCoClass<CWidget, &CLSID_Widget>,
//                                 public IWidget {
//    public:
//     DECLARE_PROTECT_FINAL_CONSTRUCT()
//     DECLARE_REGISTRY_CLASS(u"Widget Class", u"Caldre.Widget.1", u"Caldre.Widget", u"Free")
//     BEGIN_COM_MAP(CWidget)
//       COM_INTERFACE_ENTRY(IWidget)
//     END_COM_MAP()
//     HRESULT FinalConstruct();
//     void FinalRelease();
//   };
//
// A module: an object map in a fixed order and the module object. The map is
// the one place a class is registered: its OBJECT_ENTRY line also lists the
// class (its DECLARE_REGISTRY_CLASS data) in the host's manifest.
//
//   BEGIN_OBJECT_MAP(ObjectMap)
//     OBJECT_ENTRY(CLSID_Widget, CWidget)
//   END_OBJECT_MAP()
//   class CWidgetModule : public CAtlDllModuleT<CWidgetModule> {
//    public:
//     DECLARE_OBJECT_MAP(ObjectMap)
//   };
//   CWidgetModule _AtlModule;
//   STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
//   ... (DllGetClassObject, DllRegisterServer, DllUnregisterServer, DllInstall)
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "atlbase.h"

namespace ATL {

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef HRESULT(WINAPI _ATL_CREATORARGFUNC)(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw);
typedef IUnknown*(_ATL_CASTFUNC)(void* pThis);

// One entry of an interface map. Simple entries cast the object to an
// interface; the others run a function. A null identifier makes the entry
// answer every request that reaches it ("blind").
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  _ATL_CASTFUNC* pCast;
  _ATL_CREATORARGFUNC* pFunc;
  DWORD_PTR dw;
};

// QueryInterface over an interface map, in the order of its entries.
// IUnknown is answered with the first entry, which must be a simple one.
inline HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                         void** ppvObject) {
  ATLASSERT(pThis != nullptr && pEntries != nullptr && pEntries->pCast != nullptr);
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (InlineIsEqualUnknown(iid)) {
    IUnknown* pUnk = pEntries->pCast(pThis);
    pUnk->AddRef();
    *ppvObject = pUnk;
    return S_OK;
  }
  for (; pEntries->pCast != nullptr || pEntries->pFunc != nullptr; ++pEntries) {
    const bool blind = pEntries->piid == nullptr;
    if (!blind && !IsEqualGUID(*pEntries->piid, iid)) continue;
    if (pEntries->pCast != nullptr) {
      IUnknown* pUnk = pEntries->pCast(pThis);
      pUnk->AddRef();
      *ppvObject = pUnk;
      return S_OK;
    }
    HRESULT hr = pEntries->pFunc(pThis, iid, ppvObject, pEntries->dw);
    if (hr == S_OK) return S_OK;
    if (!blind && FAILED(hr)) {
      *ppvObject = nullptr;
      return hr;
    }
  }
  return E_NOINTERFACE;
}

template <class ThreadModel>
class CComObjectRootEx;

// Locks an object for a scope: ObjectLock lock(this);
template <class ThreadModel>
class CComObjectLockT {
 public:
  explicit CComObjectLockT(CComObjectRootEx<ThreadModel>* p) : m_p(p) {
    if (m_p) m_p->Lock();
  }
  ~CComObjectLockT() {
    if (m_p) m_p->Unlock();
  }
  CComObjectLockT(const CComObjectLockT&) = delete;
  CComObjectLockT& operator=(const CComObjectLockT&) = delete;

 private:
  CComObjectRootEx<ThreadModel>* m_p;
};

struct _ATL_CATMAP_ENTRY {
  int iType;
  const GUID* pcatid;
};

// The part every object class starts from: the reference count (or, in an
// aggregated object, the outer unknown) and the construction hooks.
class CComObjectRootBase {
 public:
  CComObjectRootBase() noexcept : m_dwRef(0) {}

  HRESULT FinalConstruct() { return S_OK; }
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void _AtlFinalRelease() {}
  static void WINAPI ObjectMain(bool) {}
  static const _ATL_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }

  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) {
    return m_pOuterUnknown->QueryInterface(iid, ppvObject);
  }
  void SetVoid(void*) {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}

  static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                               void** ppvObject) {
    return AtlInternalQueryInterface(pThis, pEntries, iid, ppvObject);
  }

  union {
    LONG m_dwRef;
    IUnknown* m_pOuterUnknown;
  };
};

// The object root with a thread model: CComMultiThreadModel (atomic counts
// and an object lock), CComMultiThreadModelNoCS (atomic counts, no lock) or
// CComSingleThreadModel.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  typedef typename ThreadModel::AutoCriticalSection _CritSec;
  typedef typename ThreadModel::AutoDeleteCriticalSection _AutoDelCritSec;
  typedef CComObjectLockT<ThreadModel> ObjectLock;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

 private:
  _AutoDelCritSec m_critsec;
};

// ---------------------------------------------------------------------------
// Interface maps. The entries are tried in their order.

#define BEGIN_COM_MAP(x)                                                                      \
 public:                                                                                      \
  typedef x _ComMapClass;                                                                     \
  IUnknown* _GetRawUnknown() noexcept { return _GetEntries()[0].pCast(this); }                \
  IUnknown* GetUnknown() noexcept { return _GetRawUnknown(); }                                \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) noexcept {                    \
    return ::ATL::AtlInternalQueryInterface(this, _GetEntries(), iid, ppvObject);             \
  }                                                                                           \
  static const ::ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() noexcept {                      \
    static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {

// x: an interface the class derives from.
#define COM_INTERFACE_ENTRY(x)                                                                       \
  {&__uuidof(x),                                                                                     \
   [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }, nullptr, 0},

// x reached through the base x2 (when x is inherited more than once).
#define COM_INTERFACE_ENTRY2(x, x2)                                                             \
  {&__uuidof(x),                                                                                \
   [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(p))); }, \
   nullptr, 0},

#define COM_INTERFACE_ENTRY_IID(iid, x)                                                             \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }, nullptr, \
   0},

#define COM_INTERFACE_ENTRY2_IID(iid, x, x2)                                                    \
  {&(iid),                                                                                      \
   [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(p))); }, \
   nullptr, 0},

// The interface iid is answered by the aggregated inner object held in the
// member punk (an IUnknown* or CComPtr<IUnknown>).
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                                  \
  {&(iid), nullptr,                                                               \
   [](void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) -> HRESULT {                 \
     IUnknown* pInner = static_cast<_ComMapClass*>(pv)->punk;                      \
     return pInner ? pInner->QueryInterface(riid, ppv) : E_NOINTERFACE;            \
   },                                                                             \
   0},

// Every interface that reaches this entry is asked of the inner object.
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk)                                 \
  {nullptr, nullptr,                                                              \
   [](void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) -> HRESULT {                 \
     IUnknown* pInner = static_cast<_ComMapClass*>(pv)->punk;                      \
     return pInner ? pInner->QueryInterface(riid, ppv) : S_FALSE;                  \
   },                                                                             \
   0},

// func: static HRESULT WINAPI func(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw).
// S_OK answers; a failure ends the search (for the blind form: goes on).
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&(iid), nullptr, func, dw},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func) {nullptr, nullptr, func, dw},

// Continues with the interface map of the base class classname.
#define COM_INTERFACE_ENTRY_CHAIN(classname)                                                         \
  {nullptr, nullptr,                                                                                 \
   [](void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) -> HRESULT {                                    \
     classname* pBase = static_cast<classname*>(static_cast<_ComMapClass*>(pv));                      \
     return ::ATL::AtlInternalQueryInterface(static_cast<void*>(pBase), classname::_GetEntries(), riid, ppv); \
   },                                                                                                \
   0},

#define END_COM_MAP()                                                                          \
  {nullptr, nullptr, nullptr, 0}};                                                             \
  return _entries;                                                                             \
  }                                                                                            \
  ULONG STDMETHODCALLTYPE AddRef() override = 0;                                               \
  ULONG STDMETHODCALLTYPE Release() override = 0;                                              \
  STDMETHOD(QueryInterface)(REFIID, void**) override = 0;                                      \
  template <class _Q>                                                                          \
  HRESULT QueryInterface(_Q** pp) {                                                            \
    return QueryInterface(__uuidof(_Q), reinterpret_cast<void**>(pp));                         \
  }

// The reference count is raised around FinalConstruct, so that the object may
// hand itself out and take it back during construction.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                      \
  void InternalFinalConstructAddRef() { this->InternalAddRef(); } \
  void InternalFinalConstructRelease() { this->InternalRelease(); }

// The controlling unknown: the object itself, or the outer object when the
// object is aggregated.
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
 public:                                  \
  virtual IUnknown* GetControllingUnknown() { return this->GetUnknown(); }

// ---------------------------------------------------------------------------
// The CComObject family.

inline constexpr LONG kAtlDestructingRefCount = -(std::numeric_limits<LONG>::max() / 2);

// An object that counts its own references and keeps the module locked while
// it lives. CreateInstance gives it with a count of 0.
template <class Base>
class CComObject : public Base {
 public:
  typedef Base _BaseClass;

  explicit CComObject(void* = nullptr) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComObject() {
    this->m_dwRef = kAtlDestructingRefCount;
    this->FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      CComModuleLockHelper lock;
      delete this;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

// Runs the construction steps of a new object (count 0 afterwards); on
// failure the object is destroyed.
template <class T>
HRESULT AtlConstructObject(T* p) {
  p->SetVoid(nullptr);
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) hr = AtlCallCatching([&] { return p->FinalConstruct(); });
  if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
  p->InternalFinalConstructRelease();
  return hr;
}

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  CComObject<Base>* p = nullptr;
  HRESULT hr = AtlCallCatching([&] {
    p = new (std::nothrow) CComObject<Base>();
    return p ? S_OK : E_OUTOFMEMORY;
  });
  if (FAILED(hr)) return hr;
  hr = AtlConstructObject(p);
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return hr;
}

// An object that does not lock the module (class factories of programs).
template <class Base>
class CComObjectNoLock : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectNoLock(void* = nullptr) {}
  virtual ~CComObjectNoLock() {
    this->m_dwRef = kAtlDestructingRefCount;
    this->FinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

// A cached object (the module's class factories): the reference the cache
// holds does not lock the module; every further one does.
template <class Base>
class CComObjectCached : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectCached(void* = nullptr) {}
  virtual ~CComObjectCached() {
    this->m_dwRef = kAtlDestructingRefCount;
    this->FinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override {
    std::lock_guard<std::mutex> guard(m_csCached);
    ULONG l = this->InternalAddRef();
    if (l == 2 && _pAtlModule) _pAtlModule->Lock();
    return l;
  }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l;
    {
      std::lock_guard<std::mutex> guard(m_csCached);
      l = this->InternalRelease();
      if (l == 1 && _pAtlModule) _pAtlModule->Unlock();
    }
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }

 private:
  std::mutex m_csCached;
};

// The inner part of an aggregated object: its interfaces' IUnknown methods
// go to the outer (controlling) unknown.
template <class Base>
class CComContainedObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
  STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->OuterQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An object aggregated into an outer one. Its own (non-delegating) IUnknown
// is what the outer object holds; it answers IUnknown with itself and every
// other interface from the contained object's map.
template <class contained>
class CComAggObject : public IUnknown,
                      public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;
  typedef CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> _Root;

  explicit CComAggObject(void* pv) : m_contained(pv) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComAggObject() {
    this->m_dwRef = kAtlDestructingRefCount;
    FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }

  HRESULT _AtlInitialConstruct() {
    HRESULT hr = m_contained._AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = _Root::_AtlInitialConstruct();
    return hr;
  }
  HRESULT FinalConstruct() {
    _Root::FinalConstruct();
    return m_contained.FinalConstruct();
  }
  void FinalRelease() {
    _Root::FinalRelease();
    m_contained.FinalRelease();
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      CComModuleLockHelper lock;
      delete this;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (InlineIsEqualUnknown(iid)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }

  static HRESULT WINAPI CreateInstance(LPUNKNOWN pUnkOuter, CComAggObject<contained>** pp);

  CComContainedObject<contained> m_contained;
};

// An object that works alone or aggregated: without an outer object it is
// its own controlling unknown.
template <class contained>
class CComPolyObject : public IUnknown,
                       public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;
  typedef CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> _Root;

  explicit CComPolyObject(void* pv) : m_contained(pv ? pv : static_cast<IUnknown*>(this)) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComPolyObject() {
    this->m_dwRef = kAtlDestructingRefCount;
    FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }

  HRESULT _AtlInitialConstruct() {
    HRESULT hr = m_contained._AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = _Root::_AtlInitialConstruct();
    return hr;
  }
  HRESULT FinalConstruct() {
    // The contained object may take and drop references through its outer
    // unknown, which may be this object: keep it alive meanwhile.
    this->InternalAddRef();
    _Root::FinalConstruct();
    HRESULT hr = m_contained.FinalConstruct();
    this->InternalRelease();
    return hr;
  }
  void FinalRelease() {
    _Root::FinalRelease();
    m_contained.FinalRelease();
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      CComModuleLockHelper lock;
      delete this;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (InlineIsEqualUnknown(iid)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }

  CComContainedObject<contained> m_contained;
};

// Creators: make an object of class T1 (one of the CComObject family) and ask
// it for an interface; pv is the outer unknown or null.
template <class T1>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T1* p = nullptr;
    HRESULT hr = AtlCallCatching([&] {
      p = new (std::nothrow) T1(pv);
      return p ? S_OK : E_OUTOFMEMORY;
    });
    if (FAILED(hr)) return hr;
    p->SetVoid(pv);
    p->InternalFinalConstructAddRef();
    hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = AtlCallCatching([&] { return p->FinalConstruct(); });
    if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    p->InternalFinalConstructRelease();
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
  }
};

template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

template <class contained>
HRESULT WINAPI CComAggObject<contained>::CreateInstance(LPUNKNOWN pUnkOuter, CComAggObject<contained>** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  CComAggObject<contained>* p = nullptr;
  HRESULT hr = AtlCallCatching([&] {
    p = new (std::nothrow) CComAggObject<contained>(pUnkOuter);
    return p ? S_OK : E_OUTOFMEMORY;
  });
  if (FAILED(hr)) return hr;
  hr = AtlConstructObject(p);
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return hr;
}

#define DECLARE_AGGREGATABLE(x)                                                  \
 public:                                                                         \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,          \
                              ::ATL::CComCreator<::ATL::CComAggObject<x>>>       \
      _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x)                                              \
 public:                                                                         \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,          \
                              ::ATL::CComFailCreator<CLASS_E_NOAGGREGATION>>     \
      _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x)                                             \
 public:                                                                         \
  typedef ::ATL::CComCreator2<::ATL::CComFailCreator<E_FAIL>,                    \
                              ::ATL::CComCreator<::ATL::CComAggObject<x>>>       \
      _CreatorClass;
#define DECLARE_POLY_AGGREGATABLE(x) \
 public:                             \
  typedef ::ATL::CComCreator<::ATL::CComPolyObject<x>> _CreatorClass;

// ---------------------------------------------------------------------------
// Class factories.

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (ppvObj == nullptr) return E_POINTER;
    *ppvObj = nullptr;
    // An aggregated object is only ever handed out as its inner IUnknown.
    if (pUnkOuter != nullptr && !InlineIsEqualUnknown(riid)) return CLASS_E_NOAGGREGATION;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }
  STDMETHOD(LockServer)(BOOL fLock) override {
    if (_pAtlModule) {
      if (fLock) _pAtlModule->Lock();
      else _pAtlModule->Unlock();
    }
    return S_OK;
  }
  // The creator comes in through the construction argument.
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

#define DECLARE_CLASSFACTORY_EX(cf) \
 public:                            \
  typedef ::ATL::CComCreator<::ATL::CComObjectCached<cf>> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactory)

// The component-class part: class identifier, class factory and creator.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  typedef T _CoClass;
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  static LPCWSTR WINAPI GetObjectDescription() { return nullptr; }

  template <class Q>
  static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
    return T::_CreatorClass::CreateInstance(punkOuter, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
};

// ---------------------------------------------------------------------------
// Enumerators over a snapshot of items.

enum CComEnumFlags {
  AtlFlagNoCopy = 0,         // use the caller's array; pUnk keeps it alive
  AtlFlagTakeOwnership = 2,  // take the caller's new[] array
  AtlFlagCopy = 3,           // copy the items
};

template <class T>
class _Copy {
 public:
  static HRESULT copy(T* p1, const T* p2) {
    *p1 = *p2;
    return S_OK;
  }
  static void init(T*) {}
  static void destroy(T*) {}
};

template <>
class _Copy<CONNECTDATA> {
 public:
  static HRESULT copy(CONNECTDATA* p1, const CONNECTDATA* p2) {
    *p1 = *p2;
    if (p1->pUnk) p1->pUnk->AddRef();
    return S_OK;
  }
  static void init(CONNECTDATA* p) { p->pUnk = nullptr; }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
  }
};

template <>
class _Copy<LPOLESTR> {
 public:
  static HRESULT copy(LPOLESTR* p1, const LPOLESTR* p2) {
    *p1 = nullptr;
    if (*p2 == nullptr) return S_OK;
    size_t n = 0;
    while ((*p2)[n]) ++n;
    *p1 = static_cast<LPOLESTR>(::CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
    if (*p1 == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*p1, *p2, (n + 1) * sizeof(OLECHAR));
    return S_OK;
  }
  static void init(LPOLESTR* p) { *p = nullptr; }
  static void destroy(LPOLESTR* p) { ::CoTaskMemFree(*p); }
};

template <class T>
class _CopyInterface {
 public:
  static HRESULT copy(T** p1, T* const* p2) {
    *p1 = *p2;
    if (*p1) (*p1)->AddRef();
    return S_OK;
  }
  static void init(T** p) { *p = nullptr; }
  static void destroy(T** p) {
    if (*p) (*p)->Release();
  }
};

// Base: the enumerator interface (IEnumXxx); T: the item type of its Next.
// Clones share the items and start at the position of their original.
template <class Base, const IID* piid, class T, class Copy, class ThreadModel = CComObjectThreadModel>
class ATL_NO_VTABLE CComEnum : public Base, public CComObjectRootEx<ThreadModel> {
 public:
  typedef CComEnum<Base, piid, T, Copy, ThreadModel> _CComEnum;

  BEGIN_COM_MAP(_CComEnum)
  COM_INTERFACE_ENTRY_IID(*piid, Base)
  END_COM_MAP()

  HRESULT Init(T* begin, T* end, IUnknown* pUnk, CComEnumFlags flags = AtlFlagNoCopy) {
    if (begin == nullptr && end != nullptr) return E_INVALIDARG;
    auto items = std::make_shared<Items>();
    if (flags == AtlFlagCopy) {
      const size_t n = static_cast<size_t>(end - begin);
      if (n) {
        items->begin = new (std::nothrow) T[n];
        if (items->begin == nullptr) return E_OUTOFMEMORY;
        items->owned = true;
        for (size_t i = 0; i < n; ++i) Copy::init(items->begin + i);
        for (size_t i = 0; i < n; ++i) {
          HRESULT hr = Copy::copy(items->begin + i, begin + i);
          if (FAILED(hr)) {
            items->end = items->begin + i;
            return hr;
          }
        }
        items->end = items->begin + n;
      }
    } else {
      items->begin = begin;
      items->end = end;
      items->owned = flags == AtlFlagTakeOwnership;
      items->keeper = pUnk;
    }
    m_items = std::move(items);
    m_pos = 0;
    return S_OK;
  }

  STDMETHOD(Next)(ULONG celt, T* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (rgelt == nullptr || !m_items) return E_POINTER;
    if (celt > 1 && pceltFetched == nullptr) return E_INVALIDARG;
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    const size_t left = Count() - m_pos;
    const ULONG n = static_cast<ULONG>(celt < left ? celt : left);
    for (ULONG i = 0; i < n; ++i) {
      HRESULT hr = Copy::copy(rgelt + i, m_items->begin + m_pos + i);
      if (FAILED(hr)) {
        for (ULONG k = 0; k < i; ++k) Copy::destroy(rgelt + k);
        return hr;
      }
    }
    m_pos += n;
    if (pceltFetched) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG celt) override {
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    const size_t left = Count() - m_pos;
    if (celt > left) {
      m_pos = Count();
      return S_FALSE;
    }
    m_pos += celt;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    m_pos = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(Base** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<_CComEnum>* p = nullptr;
    HRESULT hr = CComObject<_CComEnum>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    {
      typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
      p->m_items = m_items;
      p->m_pos = m_pos;
    }
    return p->QueryInterface(*piid, reinterpret_cast<void**>(ppEnum));
  }

 private:
  struct Items {
    T* begin = nullptr;
    T* end = nullptr;
    bool owned = false;
    CComPtr<IUnknown> keeper;
    ~Items() {
      if (owned) {
        for (T* p = begin; p != end; ++p) Copy::destroy(p);
        delete[] begin;
      }
    }
  };
  size_t Count() const { return static_cast<size_t>(m_items->end - m_items->begin); }

  std::shared_ptr<Items> m_items;
  size_t m_pos = 0;
};

typedef CComEnum<IEnumConnections, &__uuidof(IEnumConnections), CONNECTDATA, _Copy<CONNECTDATA>> CComEnumConnections;
typedef CComEnum<IEnumConnectionPoints, &__uuidof(IEnumConnectionPoints), IConnectionPoint*,
                 _CopyInterface<IConnectionPoint>>
    CComEnumConnectionPoints;

// ---------------------------------------------------------------------------
// Connection points.

// The default sink table of a connection point: slots of counted sink
// pointers, a null slot being free. The first sink allocates four slots; a
// sink takes the lowest free slot; a full table doubles. A slot freed by
// Remove stays free until reused; the table never shrinks. The cookie is the
// slot index + 1. Guarded by the owning object's lock.
//
// A connection point takes its table as a template argument; another table
// must offer the same members.
class CComDynamicUnkArray {
 public:
  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

  // Stores the sink (the table takes over the caller's reference) and returns
  // its cookie; 0 when the table cannot grow.
  DWORD Add(IUnknown* pUnk) {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i] == nullptr) {
        m_slots[i] = pUnk;
        return static_cast<DWORD>(i + 1);
      }
    }
    const size_t old = m_slots.size();
    const size_t grown = old == 0 ? 4 : old * 2;
    if (grown < old || grown > 0x7FFFFFFFu) return 0;
    try {
      m_slots.resize(grown, nullptr);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    m_slots[old] = pUnk;
    m_size.store(static_cast<int>(grown), std::memory_order_release);
    return static_cast<DWORD>(old + 1);
  }
  // Frees the slot of the cookie; the caller releases the sink it got from
  // GetUnknown. FALSE for a cookie that names no occupied slot.
  BOOL Remove(DWORD dwCookie) {
    if (dwCookie == 0 || dwCookie > m_slots.size() || m_slots[dwCookie - 1] == nullptr) return FALSE;
    m_slots[dwCookie - 1] = nullptr;
    return TRUE;
  }
  IUnknown* GetUnknown(DWORD dwCookie) const {
    if (dwCookie == 0 || dwCookie > m_slots.size()) return nullptr;
    return m_slots[dwCookie - 1];
  }
  DWORD GetCookie(IUnknown* const* pp) const { return static_cast<DWORD>(pp - m_slots.data() + 1); }
  IUnknown** begin() { return m_slots.data(); }
  IUnknown** end() { return m_slots.data() + m_slots.size(); }
  // The number of slots. Deliveries read it without the lock, as event
  // proxies do, then fetch each slot under it; it only grows.
  int GetSize() const { return m_size.load(std::memory_order_acquire); }
  IUnknown* GetAt(int nIndex) const {
    return (nIndex >= 0 && static_cast<size_t>(nIndex) < m_slots.size()) ? m_slots[nIndex] : nullptr;
  }
  // Number of occupied slots.
  int GetCount() const {
    int n = 0;
    for (IUnknown* p : m_slots) n += p != nullptr;
    return n;
  }

 private:
  std::vector<IUnknown*> m_slots;
  std::atomic<int> m_size{0};
};

// Finds a connection point part inside its object.
class _ICPLocatorBase {
 public:
  virtual IConnectionPoint* _LocCP() = 0;

 protected:
  ~_ICPLocatorBase() = default;
};
template <const IID* piid>
class _ICPLocator : public _ICPLocatorBase {
 protected:
  ~_ICPLocator() = default;
};

// One connection point of an object of class T for the sink interface *piid.
// The connection point is its own COM object (QueryInterface answers
// IConnectionPoint and IUnknown with itself) whose references are those of
// the object. Its operations are virtual members of this part: a class that
// defines Advise (or another of them) replaces it for all its connection
// points at once. The sink table is guarded by T's Lock/Unlock.
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class ATL_NO_VTABLE IConnectionPointImpl : public _ICPLocator<piid> {
 public:
  IConnectionPointImpl() : m_cp(this) {}
  virtual ~IConnectionPointImpl() {
    for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
      if (*pp) (*pp)->Release();
  }

  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) {
    if (pIID == nullptr) return E_POINTER;
    *pIID = *piid;
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (ppCPC == nullptr) return E_POINTER;
    *ppCPC = nullptr;
    return static_cast<T*>(this)->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
  }
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    IUnknown* p = nullptr;
    HRESULT hr = pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return hr == E_NOINTERFACE ? CONNECT_E_CANNOTCONNECT : hr;
    T* pT = static_cast<T*>(this);
    pT->Lock();
    DWORD cookie = m_vec.Add(p);
    pT->Unlock();
    if (cookie == 0) {
      p->Release();
      return CONNECT_E_ADVISELIMIT;
    }
    *pdwCookie = cookie;
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) {
    T* pT = static_cast<T*>(this);
    pT->Lock();
    IUnknown* p = m_vec.GetUnknown(dwCookie);
    const bool removed = m_vec.Remove(dwCookie) != FALSE;
    pT->Unlock();
    if (!removed) return CONNECT_E_NOCONNECTION;
    if (p) p->Release();
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CComEnumConnections>* pEnum = nullptr;
    HRESULT hr = CComObject<CComEnumConnections>::CreateInstance(&pEnum);
    if (FAILED(hr)) return hr;
    pEnum->AddRef();
    hr = AtlCallCatching([&] {
      std::vector<CONNECTDATA> snapshot;
      T* pT = static_cast<T*>(this);
      pT->Lock();
      HRESULT r = AtlCallCatching([&] {
        for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
          if (*pp) snapshot.push_back(CONNECTDATA{*pp, m_vec.GetCookie(pp)});
        return pEnum->Init(snapshot.data(), snapshot.data() + snapshot.size(), nullptr, AtlFlagCopy);
      });
      pT->Unlock();
      return r;
    });
    if (SUCCEEDED(hr)) hr = pEnum->QueryInterface(IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
    pEnum->Release();
    return hr;
  }

  IConnectionPoint* _LocCP() override { return &m_cp; }

  CDV m_vec;

 private:
  class _CPObject final : public IConnectionPoint {
   public:
    explicit _CPObject(IConnectionPointImpl* owner) : m_owner(owner) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      if (InlineIsEqualUnknown(riid) || IsEqualGUID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<T*>(m_owner)->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<T*>(m_owner)->Release(); }
    STDMETHOD(GetConnectionInterface)(IID* pIID) override { return m_owner->GetConnectionInterface(pIID); }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
      return m_owner->GetConnectionPointContainer(ppCPC);
    }
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override { return m_owner->Advise(pUnkSink, pdwCookie); }
    STDMETHOD(Unadvise)(DWORD dwCookie) override { return m_owner->Unadvise(dwCookie); }
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override { return m_owner->EnumConnections(ppEnum); }

   private:
    IConnectionPointImpl* m_owner;
  };
  _CPObject m_cp;
};

struct _ATL_CONNMAP_ENTRY {
  const IID* piid;
  _ICPLocatorBase* (*pLocate)(void* pThis);
};

// The connection-point map: the object's connection points in a fixed
// order (the order of lookup and enumeration).
#define BEGIN_CONNECTION_POINT_MAP(x)                                      \
  typedef x _atl_conn_classtype;                                           \
  static const ::ATL::_ATL_CONNMAP_ENTRY* GetConnMap(int* pnEntries) {     \
    static const ::ATL::_ATL_CONNMAP_ENTRY _entries[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                         \
  {&(iid), [](void* p) -> ::ATL::_ICPLocatorBase* {                                         \
     return static_cast<::ATL::_ICPLocator<&(iid)>*>(static_cast<_atl_conn_classtype*>(p)); \
   }},
#define END_CONNECTION_POINT_MAP()                                                        \
  {nullptr, nullptr}};                                                                    \
  if (pnEntries) *pnEntries = static_cast<int>(sizeof(_entries) / sizeof(_entries[0]) - 1); \
  return _entries;                                                                        \
  }

template <class T>
class ATL_NO_VTABLE IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CComEnumConnectionPoints>* pEnum = nullptr;
    HRESULT hr = CComObject<CComEnumConnectionPoints>::CreateInstance(&pEnum);
    if (FAILED(hr)) return hr;
    pEnum->AddRef();
    hr = AtlCallCatching([&] {
      int n = 0;
      const _ATL_CONNMAP_ENTRY* pEntry = T::GetConnMap(&n);
      std::vector<IConnectionPoint*> cps;
      for (; pEntry->piid != nullptr; ++pEntry) cps.push_back(pEntry->pLocate(static_cast<T*>(this))->_LocCP());
      return pEnum->Init(cps.data(), cps.data() + cps.size(), nullptr, AtlFlagCopy);
    });
    if (SUCCEEDED(hr)) hr = pEnum->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum));
    pEnum->Release();
    return hr;
  }
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = nullptr;
    const _ATL_CONNMAP_ENTRY* pEntry = T::GetConnMap(nullptr);
    for (; pEntry->piid != nullptr; ++pEntry) {
      if (IsEqualGUID(*pEntry->piid, riid)) {
        IConnectionPoint* cp = pEntry->pLocate(static_cast<T*>(this))->_LocCP();
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

// ---------------------------------------------------------------------------
// Class information. The class's type information would come from its type
// library; the shared type library exists here as C++ headers only, never as
// a loadable library, so GetClassInfo answers TYPE_E_CANTLOADLIBRARY, as a
// class does whose library cannot be loaded. The template takes the class
// and library identifiers as the classes name them.

template <const CLSID* pcoclsid, const GUID* plibid = &GUID_NULL, WORD wMajor = 1, WORD wMinor = 0>
class ATL_NO_VTABLE IProvideClassInfoImpl : public IProvideClassInfo {
 public:
  STDMETHOD(GetClassInfo)(ITypeInfo** ppTI) override {
    if (ppTI == nullptr) return E_POINTER;
    *ppTI = nullptr;
    return TYPE_E_CANTLOADLIBRARY;
  }
};

// ---------------------------------------------------------------------------
// Registration. A class's UpdateRegistry(BOOL bRegister) writes or removes
// its keys; the registrar (caldrecom.h) runs a script of keys given as data.
// Replacements: %MODULE% is the module's full path; a module may add its own
// (AddCommonReplacements). Per-user registration (DllInstall with "user")
// writes under HKEY_CURRENT_USER\Software\Classes instead of the machine's
// classes.

using caldre::com::RegScriptKey;
using caldre::com::RegScriptReplacement;
using caldre::com::RegScriptValue;

inline std::atomic<bool> _AtlPerUserRegistration{false};
inline HRESULT AtlSetPerUserRegistration(bool bEnable) {
  _AtlPerUserRegistration.store(bEnable);
  return S_OK;
}
inline HRESULT AtlGetPerUserRegistration(bool* pbEnabled) {
  if (pbEnabled == nullptr) return E_POINTER;
  *pbEnabled = _AtlPerUserRegistration.load();
  return S_OK;
}

// The keys of a component class as they are usually registered:
//   <progid> = description, CLSID = {clsid}
//   <viprogid> = description, CLSID = {clsid}, CurVer = <progid>
//   CLSID (never removed) \ {clsid} (replaced whole) = description,
//     AppID = {appid}, ProgID, VersionIndependentProgID, InprocServer32 =
//     %MODULE% with ThreadingModel, TypeLib = {typelib}, Version
// Null or empty texts (and null identifiers) leave their keys out.
inline std::vector<RegScriptKey> AtlClassRegistryKeys(REFCLSID clsid, LPCWSTR description, LPCWSTR progid,
                                                      LPCWSTR viProgid, LPCWSTR threadingModel,
                                                      const GUID* typelib = nullptr, LPCWSTR version = nullptr,
                                                      const GUID* appid = nullptr) {
  auto text = [](LPCWSTR s) { return std::u16string(s ? s : u""); };
  OLECHAR clsidText[CHARS_IN_GUID];
  ::StringFromGUID2(clsid, clsidText, CHARS_IN_GUID);
  const std::u16string desc = text(description), pid = text(progid), vpid = text(viProgid);
  std::vector<RegScriptKey> keys;
  if (!pid.empty())
    keys.push_back(RegScriptKey{pid, caldre::com::kRegKeyNormal, desc, {}, {{u"CLSID", 0, clsidText, {}, {}}}});
  if (!vpid.empty()) {
    RegScriptKey vk{vpid, caldre::com::kRegKeyNormal, desc, {}, {{u"CLSID", 0, clsidText, {}, {}}}};
    if (!pid.empty()) vk.keys.push_back({u"CurVer", 0, pid, {}, {}});
    keys.push_back(std::move(vk));
  }
  RegScriptKey classKey{clsidText, caldre::com::kRegKeyForceRemove, desc, {}, {}};
  if (appid) {
    OLECHAR app[CHARS_IN_GUID];
    ::StringFromGUID2(*appid, app, CHARS_IN_GUID);
    classKey.values.push_back({u"AppID", REG_SZ, app, 0});
  }
  if (!pid.empty()) classKey.keys.push_back({u"ProgID", 0, pid, {}, {}});
  if (!vpid.empty()) classKey.keys.push_back({u"VersionIndependentProgID", 0, vpid, {}, {}});
  RegScriptKey inproc{u"InprocServer32", 0, u"%MODULE%", {}, {}};
  if (threadingModel && *threadingModel) inproc.values.push_back({u"ThreadingModel", REG_SZ, text(threadingModel), 0});
  classKey.keys.push_back(std::move(inproc));
  if (typelib) {
    OLECHAR tlb[CHARS_IN_GUID];
    ::StringFromGUID2(*typelib, tlb, CHARS_IN_GUID);
    classKey.keys.push_back({u"TypeLib", 0, tlb, {}, {}});
  }
  if (version && *version) classKey.keys.push_back({u"Version", 0, text(version), {}, {}});
  keys.push_back(RegScriptKey{u"CLSID", caldre::com::kRegKeyNoRemove, std::nullopt, {}, {std::move(classKey)}});
  return keys;
}

// The module path of the module this code is compiled into.
inline std::u16string AtlModuleFileName() {
  HMODULE h = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&_pAtlModule), &h))
    return {};
  OLECHAR path[4096];
  DWORD n = ::GetModuleFileNameW(h, path, 4096);
  if (n == 0 || n >= 4096) return {};
  return std::u16string(path, n);
}

// Runs a registration script with the module's replacements.
inline HRESULT AtlUpdateRegistryFromKeys(const std::vector<RegScriptKey>& keys, BOOL bRegister,
                                         const std::vector<RegScriptReplacement>& extra = {},
                                         HKEY root = HKEY_CLASSES_ROOT);

// Each registration macro also gives the class's manifest data
// (kClassRegistration, caldrecom.h): only DECLARE_REGISTRY_CLASS lists the
// class in the host's manifest.
#define DECLARE_NO_REGISTRY()                                       \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }       \
  static constexpr ::caldre::com::ClassRegistration kClassRegistration{};

// The usual keys of a component class (AtlClassRegistryKeys) with its type
// library and version and its application (each may be null), and its
// manifest data, from one set of texts; the class must have CComCoClass's
// GetObjectCLSID. The description, program identifier and threading model
// are string literals (the manifest entry is made from them at compile time).
#define DECLARE_REGISTRY_CLASS_EX(description, progid, viProgid, threadingModel, typelib, version, appid)      \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                                      \
    return ::ATL::AtlUpdateRegistryFromKeys(::ATL::AtlClassRegistryKeys(GetObjectCLSID(), description, progid, \
                                                                        viProgid, threadingModel, typelib,     \
                                                                        version, appid),                       \
                                            bRegister);                                                        \
  }                                                                                                           \
  static constexpr ::caldre::com::ClassRegistration kClassRegistration{description, progid, threadingModel};
// The same without type library entries and application.
#define DECLARE_REGISTRY_CLASS(description, progid, viProgid, threadingModel) \
  DECLARE_REGISTRY_CLASS_EX(description, progid, viProgid, threadingModel, nullptr, nullptr, nullptr)

// A script of its own: DECLARE_REGISTRY_KEYS(function returning the keys).
#define DECLARE_REGISTRY_KEYS(keysFunction)                                       \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                          \
    return ::ATL::AtlUpdateRegistryFromKeys(keysFunction(), bRegister);           \
  }                                                                               \
  static constexpr ::caldre::com::ClassRegistration kClassRegistration{};

// ---------------------------------------------------------------------------
// Modules.

struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;
  _ATL_CREATORFUNC* pfnCreateInstance;
  IUnknown* pCF;  // the cached class object
  DWORD dwRegister;
  LPCWSTR(WINAPI* pfnGetObjectDescription)();
  const _ATL_CATMAP_ENTRY* (*pfnGetCategoryMap)();
  void(WINAPI* pfnObjectMain)(bool bStarting);
  // The class's entry in the module file's manifest section (creatable
  // classes only).
  const ::caldre::com::ClassManifestEntry* (*pfnManifestEntry)();
};

// Adding a class to a module is one OBJECT_ENTRY line: the map serves the
// class, registers it (its registration macro) and lists it in the host's
// manifest. Each entry places the class's manifest entry in the module
// file's manifest section (caldrecom.h): a local of the entry's own function,
// since the compiler keeps the section of such a variable (not of a template
// instance). The class identifier must be a constant (constexpr), as the type
// library's are, and the map is written at namespace scope of the module's
// source.
#define BEGIN_OBJECT_MAP(x) static ::ATL::_ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, class)                                                                             \
  {&(clsid), class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,                        \
   class ::_CreatorClass::CreateInstance, nullptr, 0, class ::GetObjectDescription, class ::GetCategoryMap,     \
   class ::ObjectMain, +[]() -> const ::caldre::com::ClassManifestEntry* {                                      \
     __attribute__((used, section(CALDRE_CLASS_MANIFEST_SECTION))) static constexpr ::caldre::com::ClassManifestEntry \
         entry = ::caldre::com::ClassManifestEntryMake(clsid, class ::kClassRegistration, __LINE__);           \
     return &entry;                                                                                             \
   }},
#define OBJECT_ENTRY_NON_CREATEABLE_EX(clsid, class)                                                     \
  {&(clsid), class ::UpdateRegistry, nullptr, nullptr, nullptr, 0, nullptr, class ::GetCategoryMap, class ::ObjectMain, \
   nullptr},
#define END_OBJECT_MAP() \
  {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}};
// Names the module's object map inside the module class.
#define DECLARE_OBJECT_MAP(x) \
  static ::ATL::_ATL_OBJMAP_ENTRY* GetObjectMap() { return x; }

template <class T>
class ATL_NO_VTABLE CAtlModuleT : public CAtlModule {
 public:
  static ::ATL::_ATL_OBJMAP_ENTRY* GetObjectMap() { return nullptr; }
  // The module's own script, run before the classes at registration and
  // after them at unregistration.
  static HRESULT WINAPI UpdateRegistryAppId(BOOL) { return S_OK; }

  HRESULT UpdateRegistryFromKeys(const std::vector<RegScriptKey>& keys, BOOL bRegister,
                                 const std::vector<RegScriptReplacement>& extra = {},
                                 HKEY root = HKEY_CLASSES_ROOT) {
    return AtlUpdateRegistryFromKeys(keys, bRegister, extra, root);
  }
};

// The module object of an in-process server: lock count, class objects from
// the object map (made on first request and cached), registration.
template <class T>
class ATL_NO_VTABLE CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  CAtlDllModuleT() {
    for (_ATL_OBJMAP_ENTRY* e = T::GetObjectMap(); e && e->pclsid; ++e)
      if (e->pfnObjectMain) e->pfnObjectMain(true);
  }
  ~CAtlDllModuleT() override { Term(); }

  void Term() {
    if (m_bTerminated) return;
    m_bTerminated = true;
    for (_ATL_OBJMAP_ENTRY* e = T::GetObjectMap(); e && e->pclsid; ++e) {
      if (e->pCF) {
        e->pCF->Release();
        e->pCF = nullptr;
      }
      if (e->pfnObjectMain) e->pfnObjectMain(false);
    }
  }

  BOOL WINAPI DllMain(DWORD dwReason, LPVOID) { return dwReason == DLL_PROCESS_ATTACH && this->m_bInitFailed ? FALSE : TRUE; }
  HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return static_cast<T*>(this)->GetClassObject(rclsid, riid, ppv);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (this->m_bInitFailed) return E_UNEXPECTED;
    for (_ATL_OBJMAP_ENTRY* e = T::GetObjectMap(); e && e->pclsid; ++e) {
      if (e->pfnGetClassObject == nullptr || !IsEqualGUID(rclsid, *e->pclsid)) continue;
      IUnknown* cf;
      {
        CComCritSecLock<CComSafeDeleteCriticalSection> lock(this->m_csStaticDataInitAndTypeInfo);
        if (e->pCF == nullptr) {
          HRESULT hr = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown,
                                            reinterpret_cast<void**>(&e->pCF));
          if (FAILED(hr)) return hr;
        }
        cf = e->pCF;
      }
      return cf->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }

  // Registers the module's own script, then every class in map order; the
  // first failure is returned.
  HRESULT DllRegisterServer(BOOL = TRUE) {
    HRESULT hr = T::UpdateRegistryAppId(TRUE);
    if (FAILED(hr)) return hr;
    for (_ATL_OBJMAP_ENTRY* e = T::GetObjectMap(); e && e->pclsid; ++e) {
      hr = e->pfnUpdateRegistry(TRUE);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // Removes every class in map order, then the module's own script.
  HRESULT DllUnregisterServer(BOOL = TRUE) {
    for (_ATL_OBJMAP_ENTRY* e = T::GetObjectMap(); e && e->pclsid; ++e) {
      HRESULT hr = e->pfnUpdateRegistry(FALSE);
      if (FAILED(hr)) return hr;
    }
    return T::UpdateRegistryAppId(FALSE);
  }
  // "user" (any letter case, the whole text) switches this module to
  // per-user registration for the rest of its life. Installing registers and,
  // when that fails, unregisters again so that no half-written keys stay.
  HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    if (pszCmdLine != nullptr) {
      static constexpr char16_t kUser[] = u"user";
      size_t i = 0;
      bool same = true;
      for (; pszCmdLine[i] && i < 4; ++i) {
        OLECHAR c = pszCmdLine[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c - u'A' + u'a');
        if (c != kUser[i]) same = false;
      }
      if (same && i == 4 && pszCmdLine[4] == 0) AtlSetPerUserRegistration(true);
    }
    if (!bInstall) return DllUnregisterServer();
    HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
  }

 private:
  bool m_bTerminated = false;
};

inline HRESULT AtlUpdateRegistryFromKeys(const std::vector<RegScriptKey>& keys, BOOL bRegister,
                                         const std::vector<RegScriptReplacement>& extra, HKEY root) {
  return AtlCallCatching([&] {
    std::vector<RegScriptReplacement> replacements;
    replacements.push_back({u"MODULE", AtlModuleFileName()});
    if (_pAtlModule) _pAtlModule->AddCommonReplacements(replacements);
    replacements.insert(replacements.end(), extra.begin(), extra.end());
    return caldre::com::RegistryScriptRun(root, keys, replacements, bRegister != FALSE,
                                          _AtlPerUserRegistration.load());
  });
}

}  // namespace ATL
