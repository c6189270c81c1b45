// Our ATL-like class library, part 1: exceptions, critical sections, thread
// models, smart pointers (CComPtr, CComQIPtr), CComBSTR, CComVariant, the
// registry key owner CRegKey and the module object base. Part 2 (object roots, interface maps, creators, class
// factories, the object map and connection points) is <atlcom.h>.
//
// Everything lives in namespace ATL, which is in scope by default as usual.
// The templates are compiled into each module; a module built with hidden
// visibility therefore has its own module object and lock count.
#pragma once

#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <windows.h>

#include "caldrecom.h"
#include "objbase.h"
#include "ocidl.h"
#include "oleauto.h"

#define ATLASSERT(expr) assert(expr)
#define ATLVERIFY(expr) ((void)(expr))
#define ATLTRACE(...) ((void)0)
#define ATLTRACE2(...) ((void)0)
#define ATL_NO_VTABLE
#define ATLAPI inline HRESULT
#define ATLAPI_(x) inline x
#define _ATL_FREE_THREADED 1

namespace ATL {

// HRESULTs as C++ exceptions.
class CAtlException {
 public:
  CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
  operator HRESULT() const noexcept { return m_hr; }
  HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

inline HRESULT AtlHresultFromWin32(DWORD error) { return HRESULT_FROM_WIN32(error); }
inline HRESULT AtlHresultFromLastError() { return HRESULT_FROM_WIN32(::GetLastError()); }

[[noreturn]] inline void AtlThrowLastWin32() {
  DWORD error = ::GetLastError();
  AtlThrow(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

#define ATLENSURE_THROW(expr, hr)   \
  do {                              \
    if (!(expr)) ::ATL::AtlThrow(hr); \
  } while (0)
#define ATLENSURE(expr) ATLENSURE_THROW(expr, E_FAIL)
#define ATLENSURE_RETURN_HR(expr, hr) \
  do {                                \
    if (!(expr)) return hr;           \
  } while (0)
#define ATLENSURE_RETURN(expr) ATLENSURE_RETURN_HR(expr, E_FAIL)

// Runs a statement and turns exceptions into HRESULTs.
template <class F>
HRESULT AtlCallCatching(F&& f) {
  try {
    return f();
  } catch (const CAtlException& e) {
    return e.m_hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Critical sections over the platform's CRITICAL_SECTION (recursive,
// owner-aware). As in ATL, CComCriticalSection must be initialised before
// use; the Auto forms initialise at construction (a failure throws) and the
// AutoDelete/SafeDelete forms delete at destruction.
class CComCriticalSection {
 public:
  CComCriticalSection() noexcept { std::memset(&m_sec, 0, sizeof(CRITICAL_SECTION)); }
  HRESULT Lock() {
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() noexcept {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Init() noexcept {
    if (!InitializeCriticalSectionAndSpinCount(&m_sec, 0)) {
      DWORD error = GetLastError();
      return error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT Term() noexcept {
    DeleteCriticalSection(&m_sec);
    return S_OK;
  }
  CRITICAL_SECTION m_sec;
};

class CComAutoCriticalSection : public CComCriticalSection {
 public:
  CComAutoCriticalSection() {
    HRESULT hr = CComCriticalSection::Init();
    if (FAILED(hr)) AtlThrow(hr);
  }
  ~CComAutoCriticalSection() { CComCriticalSection::Term(); }
  CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
  CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;

 private:
  HRESULT Init();  // not callable: construction initialises
  HRESULT Term();
};

// Deleted at destruction, and only when it was initialised.
class CComSafeDeleteCriticalSection : public CComCriticalSection {
 public:
  CComSafeDeleteCriticalSection() noexcept = default;
  ~CComSafeDeleteCriticalSection() { Term(); }
  CComSafeDeleteCriticalSection(const CComSafeDeleteCriticalSection&) = delete;
  CComSafeDeleteCriticalSection& operator=(const CComSafeDeleteCriticalSection&) = delete;
  HRESULT Init() noexcept {
    ATLASSERT(!m_bInitialized);
    HRESULT hr = CComCriticalSection::Init();
    m_bInitialized = SUCCEEDED(hr);
    return hr;
  }
  HRESULT Term() noexcept {
    if (!m_bInitialized) return S_OK;
    m_bInitialized = false;
    return CComCriticalSection::Term();
  }
  HRESULT Lock() {
    ATLASSERT(m_bInitialized);
    return CComCriticalSection::Lock();
  }

 protected:
  bool m_bInitialized = false;
};

class CComAutoDeleteCriticalSection : public CComSafeDeleteCriticalSection {
 private:
  HRESULT Term();  // deleted by the destructor only
};

class CComFakeCriticalSection {
 public:
  HRESULT Lock() noexcept { return S_OK; }
  HRESULT Unlock() noexcept { return S_OK; }
  HRESULT Init() noexcept { return S_OK; }
  HRESULT Term() noexcept { return S_OK; }
};

// A scoped lock over any of the critical sections above.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs), m_bLocked(false) {
    if (bInitialLock) Lock();
  }
  ~CComCritSecLock() {
    if (m_bLocked) Unlock();
  }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;
  HRESULT Lock() {
    ATLASSERT(!m_bLocked);
    HRESULT hr = m_cs.Lock();
    if (FAILED(hr)) AtlThrow(hr);
    m_bLocked = true;
    return S_OK;
  }
  void Unlock() noexcept {
    ATLASSERT(m_bLocked);
    m_cs.Unlock();
    m_bLocked = false;
  }

 private:
  TLock& m_cs;
  bool m_bLocked;
};

// Thread models: how reference counts change and which lock an object has.
class CComMultiThreadModelNoCS {
 public:
  static ULONG WINAPI Increment(LONG* p) noexcept {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1, std::memory_order_relaxed) + 1);
  }
  static ULONG WINAPI Decrement(LONG* p) noexcept {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1, std::memory_order_acq_rel) - 1);
  }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
 public:
  static ULONG WINAPI Increment(LONG* p) noexcept { return CComMultiThreadModelNoCS::Increment(p); }
  static ULONG WINAPI Decrement(LONG* p) noexcept { return CComMultiThreadModelNoCS::Decrement(p); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
  typedef CComCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
 public:
  static ULONG WINAPI Increment(LONG* p) noexcept { return static_cast<ULONG>(++(*p)); }
  static ULONG WINAPI Decrement(LONG* p) noexcept { return static_cast<ULONG>(--(*p)); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComSingleThreadModel ThreadModelNoCS;
};

typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

inline bool InlineIsEqualUnknown(REFGUID rguid1) { return IsEqualGUID(rguid1, IID_IUnknown); }

// Assigns with AddRef of the new pointer before Release of the old one.
inline IUnknown* AtlComPtrAssign(IUnknown** pp, IUnknown* lp) {
  if (pp == nullptr) return nullptr;
  if (lp != nullptr) lp->AddRef();
  if (*pp) (*pp)->Release();
  *pp = lp;
  return lp;
}

inline IUnknown* AtlComQIPtrAssign(IUnknown** pp, IUnknown* lp, REFIID riid) {
  if (pp == nullptr) return nullptr;
  IUnknown* pTemp = *pp;
  *pp = nullptr;
  if (lp != nullptr) lp->QueryInterface(riid, reinterpret_cast<void**>(pp));
  if (pTemp) pTemp->Release();
  return *pp;
}

// A counted interface pointer.
template <class T>
class CComPtr {
 public:
  typedef T _PtrClass;

  CComPtr() noexcept : p(nullptr) {}
  CComPtr(std::nullptr_t) noexcept : p(nullptr) {}
  CComPtr(T* lp) noexcept : p(lp) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& lp) noexcept : CComPtr(lp.p) {}
  CComPtr(CComPtr&& lp) noexcept : p(lp.p) { lp.p = nullptr; }
  template <class Q, class = std::enable_if_t<std::is_convertible_v<Q*, T*>>>
  CComPtr(const CComPtr<Q>& lp) noexcept : CComPtr(static_cast<T*>(lp.p)) {}
  ~CComPtr() {
    if (p) p->Release();
  }

  T* operator=(T* lp) noexcept {
    if (p != lp) {
      if (lp) lp->AddRef();
      T* old = p;
      p = lp;
      if (old) old->Release();
    }
    return p;
  }
  T* operator=(const CComPtr& lp) noexcept { return *this = lp.p; }
  T* operator=(CComPtr&& lp) noexcept {
    if (this != std::addressof(lp)) {
      T* old = p;
      p = lp.p;
      lp.p = nullptr;
      if (old) old->Release();
    }
    return p;
  }
  // Assignment from a pointer to another interface asks for T.
  template <class Q, class = std::enable_if_t<!std::is_same_v<Q, T>>>
  T* operator=(const CComPtr<Q>& lp) {
    return static_cast<T*>(AtlComQIPtrAssign(reinterpret_cast<IUnknown**>(&p), lp.p, __uuidof(T)));
  }

  operator T*() const noexcept { return p; }
  T& operator*() const {
    ATLASSERT(p != nullptr);
    return *p;
  }
  // The address for an out-parameter: the pointer must be empty, or the
  // object it holds would leak.
  T** operator&() {
    ATLASSERT(p == nullptr);
    return &p;
  }
  T* operator->() const {
    ATLASSERT(p != nullptr);
    return p;
  }
  bool operator!() const noexcept { return p == nullptr; }
  bool operator<(T* pT) const noexcept { return p < pT; }
  bool operator==(T* pT) const noexcept { return p == pT; }
  bool operator!=(T* pT) const noexcept { return p != pT; }
  bool operator==(std::nullptr_t) const noexcept { return p == nullptr; }
  bool operator!=(std::nullptr_t) const noexcept { return p != nullptr; }

  void Release() noexcept {
    T* pTemp = p;
    if (pTemp) {
      p = nullptr;
      pTemp->Release();
    }
  }
  // Whether both point at the same object (compared through IUnknown).
  bool IsEqualObject(IUnknown* pOther) const noexcept {
    if (p == nullptr && pOther == nullptr) return true;
    if (p == nullptr || pOther == nullptr) return false;
    CComPtr<IUnknown> punk1, punk2;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punk1.p));
    pOther->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punk2.p));
    return punk1.p == punk2.p;
  }
  void Attach(T* p2) noexcept {
    if (p) p->Release();
    p = p2;
  }
  T* Detach() noexcept {
    T* pt = p;
    p = nullptr;
    return pt;
  }
  HRESULT CopyTo(T** ppT) const noexcept {
    if (ppT == nullptr) return E_POINTER;
    *ppT = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const {
    ATLASSERT(pp != nullptr);
    return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
    ATLASSERT(p == nullptr);
    return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, __uuidof(T), reinterpret_cast<void**>(&p));
  }
  HRESULT CoCreateInstance(LPCOLESTR szProgID, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(szProgID, &clsid);
    ATLASSERT(p == nullptr);
    if (SUCCEEDED(hr)) hr = ::CoCreateInstance(clsid, pUnkOuter, dwClsContext, __uuidof(T), reinterpret_cast<void**>(&p));
    return hr;
  }
  HRESULT Advise(IUnknown* pUnk, const IID& iid, LPDWORD pdw);

  T* p;
};

// A counted pointer that asks for its interface when given another one.
template <class T, const IID* piid = &__uuidof(T)>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() noexcept {}
  CComQIPtr(std::nullptr_t) noexcept {}
  CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
  CComQIPtr(const CComQIPtr& lp) noexcept : CComPtr<T>(lp.p) {}
  CComQIPtr(CComQIPtr&& lp) noexcept : CComPtr<T>(std::move(lp)) {}
  template <class Q, class = std::enable_if_t<!std::is_convertible_v<Q*, T*> && std::is_base_of_v<IUnknown, Q>>>
  CComQIPtr(Q* lp) noexcept {
    if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
  }
  template <class Q, class = std::enable_if_t<!std::is_convertible_v<Q*, T*> && std::is_base_of_v<IUnknown, Q>>>
  CComQIPtr(const CComPtr<Q>& lp) noexcept : CComQIPtr(lp.p) {}

  T* operator=(T* lp) noexcept { return CComPtr<T>::operator=(lp); }
  T* operator=(const CComQIPtr& lp) noexcept { return CComPtr<T>::operator=(lp.p); }
  T* operator=(CComQIPtr&& lp) noexcept { return CComPtr<T>::operator=(std::move(lp)); }
  template <class Q, class = std::enable_if_t<!std::is_convertible_v<Q*, T*> && std::is_base_of_v<IUnknown, Q>>>
  T* operator=(Q* lp) {
    return static_cast<T*>(AtlComQIPtrAssign(reinterpret_cast<IUnknown**>(&this->p), lp, *piid));
  }
};

// For IUnknown every interface pointer converts; asking for IUnknown gives the
// object's identity.
template <>
class CComQIPtr<IUnknown, &__uuidof(IUnknown)> : public CComPtr<IUnknown> {
 public:
  CComQIPtr() noexcept {}
  CComQIPtr(std::nullptr_t) noexcept {}
  CComQIPtr(IUnknown* lp) noexcept {
    if (lp) lp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p));
  }
  CComQIPtr(const CComQIPtr& lp) noexcept : CComPtr<IUnknown>(lp.p) {}
  IUnknown* operator=(IUnknown* lp) {
    return AtlComQIPtrAssign(&p, lp, IID_IUnknown);
  }
  IUnknown* operator=(const CComQIPtr& lp) noexcept { return CComPtr<IUnknown>::operator=(lp.p); }
};

// Connection helpers.
inline HRESULT AtlAdvise(IUnknown* pUnkCP, IUnknown* pUnk, const IID& iid, LPDWORD pdw) {
  if (pUnkCP == nullptr) return E_INVALIDARG;
  CComPtr<IConnectionPointContainer> pCPC;
  CComPtr<IConnectionPoint> pCP;
  HRESULT hr = pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
  if (SUCCEEDED(hr)) hr = pCPC->FindConnectionPoint(iid, &pCP);
  if (SUCCEEDED(hr)) hr = pCP->Advise(pUnk, pdw);
  return hr;
}

inline HRESULT AtlUnadvise(IUnknown* pUnkCP, const IID& iid, DWORD dw) {
  if (pUnkCP == nullptr) return E_INVALIDARG;
  CComPtr<IConnectionPointContainer> pCPC;
  CComPtr<IConnectionPoint> pCP;
  HRESULT hr = pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
  if (SUCCEEDED(hr)) hr = pCPC->FindConnectionPoint(iid, &pCP);
  if (SUCCEEDED(hr)) hr = pCP->Unadvise(dw);
  return hr;
}

template <class T>
HRESULT CComPtr<T>::Advise(IUnknown* pUnk, const IID& iid, LPDWORD pdw) {
  return AtlAdvise(p, pUnk, iid, pdw);
}

// A BSTR owner. Allocation failures throw CAtlException(E_OUTOFMEMORY).
class CComBSTR {
 public:
  BSTR m_str;

  CComBSTR() noexcept : m_str(nullptr) {}
  CComBSTR(std::nullptr_t) noexcept : m_str(nullptr) {}
  explicit CComBSTR(int nSize) : m_str(nullptr) {
    if (nSize < 0) AtlThrow(E_INVALIDARG);
    if (nSize > 0) Set(::SysAllocStringLen(nullptr, static_cast<UINT>(nSize)));
  }
  CComBSTR(int nSize, LPCOLESTR sz) : m_str(nullptr) {
    if (nSize < 0) AtlThrow(E_INVALIDARG);
    if (nSize > 0 || sz) Set(::SysAllocStringLen(sz, static_cast<UINT>(nSize)));
  }
  CComBSTR(LPCOLESTR pSrc) : m_str(nullptr) {
    if (pSrc) Set(::SysAllocString(pSrc));
  }
  CComBSTR(LPCSTR pSrc) : m_str(nullptr) {
    if (pSrc) {
      std::u16string w = caldre::com::Utf8ToUtf16(pSrc);
      Set(::SysAllocStringLen(w.data(), static_cast<UINT>(w.size())));
    }
  }
  CComBSTR(const std::u16string& s) : m_str(nullptr) {
    Set(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
  }
  CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {
    if (src.m_str && !m_str) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  explicit CComBSTR(REFGUID guid) : m_str(nullptr) {
    OLECHAR text[CHARS_IN_GUID];
    ::StringFromGUID2(guid, text, CHARS_IN_GUID);
    Set(::SysAllocString(text));
  }
  ~CComBSTR() { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src) {
    if (this != std::addressof(src)) {
      BSTR copy = src.Copy();
      if (src.m_str && !copy) AtlThrow(E_OUTOFMEMORY);
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& src) noexcept {
    if (this != std::addressof(src)) {
      ::SysFreeString(m_str);
      m_str = src.m_str;
      src.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR pSrc) {
    if (pSrc != m_str) {
      BSTR fresh = nullptr;
      if (pSrc) {
        fresh = ::SysAllocString(pSrc);
        if (!fresh) AtlThrow(E_OUTOFMEMORY);
      }
      ::SysFreeString(m_str);
      m_str = fresh;
    }
    return *this;
  }
  CComBSTR& operator=(LPCSTR pSrc) {
    CComBSTR tmp(pSrc);
    return *this = std::move(tmp);
  }
  CComBSTR& operator=(std::nullptr_t) noexcept {
    Empty();
    return *this;
  }

  unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }
  operator BSTR() const noexcept { return m_str; }
  BSTR* operator&() noexcept {
    ATLASSERT(m_str == nullptr);
    return &m_str;
  }
  bool operator!() const noexcept { return m_str == nullptr; }

  BSTR Copy() const noexcept {
    if (!m_str) return nullptr;
    return ::SysAllocStringByteLen(reinterpret_cast<LPCSTR>(m_str), ::SysStringByteLen(m_str));
  }
  HRESULT CopyTo(BSTR* pbstr) const noexcept {
    if (pbstr == nullptr) return E_POINTER;
    *pbstr = Copy();
    return (*pbstr == nullptr && m_str != nullptr) ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT CopyTo(VARIANT* pvarDest) const noexcept {
    if (pvarDest == nullptr) return E_POINTER;
    pvarDest->vt = VT_BSTR;
    pvarDest->bstrVal = Copy();
    if (pvarDest->bstrVal == nullptr && m_str != nullptr) {
      pvarDest->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  void Attach(BSTR src) noexcept {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  BSTR Detach() noexcept {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() noexcept {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }
  HRESULT AssignBSTR(const BSTR bstrSrc) noexcept {
    if (bstrSrc == m_str) return S_OK;
    BSTR fresh = nullptr;
    if (bstrSrc) {
      fresh = ::SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bstrSrc), ::SysStringByteLen(bstrSrc));
      if (!fresh) return E_OUTOFMEMORY;
    }
    ::SysFreeString(m_str);
    m_str = fresh;
    return S_OK;
  }

  HRESULT Append(LPCOLESTR lpsz, int nLen) noexcept {
    if (lpsz == nullptr || (m_str != nullptr && nLen == 0)) return S_OK;
    if (nLen < 0) return E_INVALIDARG;
    const UINT n1 = Length();
    const uint64_t total = uint64_t{n1} + static_cast<uint64_t>(nLen);
    if (total > 0x7FFFFFFFu) return E_OUTOFMEMORY;
    BSTR b = ::SysAllocStringLen(nullptr, static_cast<UINT>(total));
    if (!b) return E_OUTOFMEMORY;
    if (n1) std::memcpy(b, m_str, n1 * sizeof(OLECHAR));
    std::memcpy(b + n1, lpsz, static_cast<size_t>(nLen) * sizeof(OLECHAR));
    ::SysFreeString(m_str);
    m_str = b;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR lpsz) noexcept {
    if (!lpsz) return S_OK;
    size_t n = 0;
    while (lpsz[n]) ++n;
    return Append(lpsz, static_cast<int>(n));
  }
  HRESULT Append(const CComBSTR& bstrSrc) noexcept { return AppendBSTR(bstrSrc.m_str); }
  HRESULT AppendBSTR(BSTR p) noexcept {
    if (!p) return S_OK;
    return Append(p, static_cast<int>(::SysStringLen(p)));
  }
  HRESULT Append(OLECHAR ch) noexcept { return Append(&ch, 1); }
  HRESULT Append(char ch) noexcept {
    OLECHAR w = static_cast<unsigned char>(ch);
    return Append(&w, 1);
  }
  HRESULT Append(LPCSTR lpsz) noexcept {
    if (!lpsz) return S_OK;
    std::u16string w = caldre::com::Utf8ToUtf16(lpsz);
    if (w.empty()) return m_str ? S_OK : Append(u"", 0);
    return Append(w.data(), static_cast<int>(w.size()));
  }
  // Appends raw bytes: the byte length grows by nLen.
  HRESULT AppendBytes(const char* lpsz, int nLen) noexcept {
    if (lpsz == nullptr || nLen == 0) return S_OK;
    if (nLen < 0) return E_INVALIDARG;
    const UINT n1 = ByteLength();
    const uint64_t total = uint64_t{n1} + static_cast<uint64_t>(nLen);
    if (total > 0xFFFFFFF0u) return E_OUTOFMEMORY;
    BSTR b = ::SysAllocStringByteLen(nullptr, static_cast<UINT>(total));
    if (!b) return E_OUTOFMEMORY;
    if (n1) std::memcpy(b, m_str, n1);
    std::memcpy(reinterpret_cast<char*>(b) + n1, lpsz, static_cast<size_t>(nLen));
    ::SysFreeString(m_str);
    m_str = b;
    return S_OK;
  }
  CComBSTR& operator+=(const CComBSTR& bstrSrc) {
    HRESULT hr = Append(bstrSrc);
    if (FAILED(hr)) AtlThrow(hr);
    return *this;
  }
  CComBSTR& operator+=(LPCOLESTR pszSrc) {
    HRESULT hr = Append(pszSrc);
    if (FAILED(hr)) AtlThrow(hr);
    return *this;
  }

  // Comparisons collate as VarBstrCmp under the user's default locale
  // without flags: case counts, equal means the same characters (lengths
  // counted), and a null BSTR is the empty string. -1, 0 or 1.
  int Compare(LPCOLESTR other, UINT otherLen) const noexcept {
    return caldre::com::TextCompare(std::u16string_view(m_str ? m_str : u"", Length()),
                                    std::u16string_view(other ? other : u"", other ? otherLen : 0), false);
  }
  bool operator==(const CComBSTR& other) const noexcept { return Compare(other.m_str, other.Length()) == 0; }
  bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }
  bool operator<(const CComBSTR& other) const noexcept { return Compare(other.m_str, other.Length()) < 0; }
  bool operator>(const CComBSTR& other) const noexcept { return Compare(other.m_str, other.Length()) > 0; }
  bool operator==(LPCOLESTR other) const noexcept {
    UINT n = 0;
    if (other)
      while (other[n]) ++n;
    return Compare(other, n) == 0;
  }
  bool operator!=(LPCOLESTR other) const noexcept { return !(*this == other); }
  bool operator==(std::nullptr_t) const noexcept { return m_str == nullptr; }
  bool operator!=(std::nullptr_t) const noexcept { return m_str != nullptr; }

  // The stream form: a 32-bit byte count (text bytes plus the terminating
  // zero character, or 0 for a null string), then those bytes.
  HRESULT WriteToStream(IStream* pStream) noexcept {
    if (pStream == nullptr) return E_INVALIDARG;
    ULONG cb = 0;
    const ULONG cbStrLen = m_str ? ByteLength() + sizeof(OLECHAR) : 0;
    HRESULT hr = pStream->Write(&cbStrLen, sizeof cbStrLen, &cb);
    if (FAILED(hr)) return hr;
    if (cb != sizeof cbStrLen) return STG_E_MEDIUMFULL;
    if (cbStrLen == 0) return S_OK;
    hr = pStream->Write(m_str, cbStrLen, &cb);
    if (SUCCEEDED(hr) && cb != cbStrLen) hr = STG_E_MEDIUMFULL;
    return hr;
  }
  HRESULT ReadFromStream(IStream* pStream) noexcept {
    if (pStream == nullptr) return E_INVALIDARG;
    ATLASSERT(m_str == nullptr);
    Empty();
    ULONG cbStrLen = 0, cbRead = 0;
    HRESULT hr = pStream->Read(&cbStrLen, sizeof cbStrLen, &cbRead);
    if (FAILED(hr)) return hr;
    if (cbRead != sizeof cbStrLen) return E_FAIL;
    if (cbStrLen == 0) return S_OK;
    if (cbStrLen < sizeof(OLECHAR) || cbStrLen > 0x7FFFFFFFu) return E_FAIL;
    BSTR b = ::SysAllocStringByteLen(nullptr, cbStrLen - sizeof(OLECHAR));
    if (!b) return E_OUTOFMEMORY;
    hr = pStream->Read(b, cbStrLen, &cbRead);
    if (SUCCEEDED(hr) && cbRead != cbStrLen) hr = E_FAIL;
    if (SUCCEEDED(hr) && b[cbStrLen / sizeof(OLECHAR) - 1] != 0) hr = E_FAIL;
    if (FAILED(hr)) {
      ::SysFreeString(b);
      return hr;
    }
    m_str = b;
    return S_OK;
  }

 private:
  void Set(BSTR b) {
    if (!b) AtlThrow(E_OUTOFMEMORY);
    m_str = b;
  }
};

// A VARIANT owner.
class CComVariant : public tagVARIANT {
 public:
  CComVariant() noexcept { vt = VT_EMPTY; }
  ~CComVariant() { Clear(); }
  CComVariant(const VARIANT& varSrc) {
    vt = VT_EMPTY;
    InternalCopy(&varSrc);
  }
  CComVariant(const CComVariant& varSrc) : tagVARIANT() {
    vt = VT_EMPTY;
    InternalCopy(&varSrc);
  }
  CComVariant(CComVariant&& varSrc) noexcept : tagVARIANT(varSrc) { varSrc.vt = VT_EMPTY; }
  CComVariant(LPCOLESTR lpszSrc) {
    vt = VT_EMPTY;
    *this = lpszSrc;
  }
  CComVariant(LPCSTR lpszSrc) {
    vt = VT_EMPTY;
    *this = lpszSrc;
  }
  CComVariant(const CComBSTR& bstrSrc) {
    vt = VT_EMPTY;
    *this = static_cast<LPCOLESTR>(bstrSrc.m_str);
  }
  CComVariant(bool bSrc) noexcept {
    vt = VT_BOOL;
    boolVal = bSrc ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(int nSrc, VARTYPE vtSrc = VT_I4) noexcept {
    ATLASSERT(vtSrc == VT_I4 || vtSrc == VT_INT || vtSrc == VT_ERROR);
    vt = vtSrc;
    intVal = nSrc;
  }
  CComVariant(unsigned int nSrc, VARTYPE vtSrc = VT_UI4) noexcept {
    ATLASSERT(vtSrc == VT_UI4 || vtSrc == VT_UINT);
    vt = vtSrc;
    uintVal = nSrc;
  }
  CComVariant(BYTE nSrc) noexcept {
    vt = VT_UI1;
    bVal = nSrc;
  }
  CComVariant(short nSrc) noexcept {
    vt = VT_I2;
    iVal = nSrc;
  }
  CComVariant(unsigned short nSrc) noexcept {
    vt = VT_UI2;
    uiVal = nSrc;
  }
  CComVariant(LONGLONG nSrc) noexcept {
    vt = VT_I8;
    llVal = nSrc;
  }
  CComVariant(ULONGLONG nSrc) noexcept {
    vt = VT_UI8;
    ullVal = nSrc;
  }
  CComVariant(float fltSrc) noexcept {
    vt = VT_R4;
    fltVal = fltSrc;
  }
  CComVariant(double dblSrc, VARTYPE vtSrc = VT_R8) noexcept {
    ATLASSERT(vtSrc == VT_R8 || vtSrc == VT_DATE);
    vt = vtSrc;
    dblVal = dblSrc;
  }
  CComVariant(IDispatch* pSrc) noexcept {
    vt = VT_DISPATCH;
    pdispVal = pSrc;
    if (pdispVal) pdispVal->AddRef();
  }
  CComVariant(IUnknown* pSrc) noexcept {
    vt = VT_UNKNOWN;
    punkVal = pSrc;
    if (punkVal) punkVal->AddRef();
  }

  CComVariant& operator=(const CComVariant& varSrc) {
    if (this != &varSrc) InternalCopy(&varSrc);
    return *this;
  }
  CComVariant& operator=(CComVariant&& varSrc) noexcept {
    if (this != &varSrc) {
      Clear();
      static_cast<tagVARIANT&>(*this) = varSrc;
      varSrc.vt = VT_EMPTY;
    }
    return *this;
  }
  CComVariant& operator=(const VARIANT& varSrc) {
    if (static_cast<VARIANT*>(this) != &varSrc) InternalCopy(&varSrc);
    return *this;
  }
  CComVariant& operator=(LPCOLESTR lpszSrc) {
    BSTR fresh = nullptr;
    if (lpszSrc) {
      fresh = ::SysAllocString(lpszSrc);
      if (!fresh) AtlThrow(E_OUTOFMEMORY);
    }
    Clear();
    vt = VT_BSTR;
    bstrVal = fresh;
    return *this;
  }
  CComVariant& operator=(LPCSTR lpszSrc) {
    CComBSTR b(lpszSrc);
    Clear();
    vt = VT_BSTR;
    bstrVal = b.Detach();
    return *this;
  }
  CComVariant& operator=(bool bSrc) {
    Clear();
    vt = VT_BOOL;
    boolVal = bSrc ? VARIANT_TRUE : VARIANT_FALSE;
    return *this;
  }
  CComVariant& operator=(int nSrc) {
    Clear();
    vt = VT_I4;
    lVal = nSrc;
    return *this;
  }
  CComVariant& operator=(unsigned int nSrc) {
    Clear();
    vt = VT_UI4;
    ulVal = nSrc;
    return *this;
  }
  CComVariant& operator=(LONGLONG nSrc) {
    Clear();
    vt = VT_I8;
    llVal = nSrc;
    return *this;
  }
  CComVariant& operator=(ULONGLONG nSrc) {
    Clear();
    vt = VT_UI8;
    ullVal = nSrc;
    return *this;
  }
  CComVariant& operator=(double dblSrc) {
    Clear();
    vt = VT_R8;
    dblVal = dblSrc;
    return *this;
  }
  CComVariant& operator=(IDispatch* pSrc) {
    if (pSrc) pSrc->AddRef();
    Clear();
    vt = VT_DISPATCH;
    pdispVal = pSrc;
    return *this;
  }
  CComVariant& operator=(IUnknown* pSrc) {
    if (pSrc) pSrc->AddRef();
    Clear();
    vt = VT_UNKNOWN;
    punkVal = pSrc;
    return *this;
  }

  // Equality of type and value; strings compare by content, interfaces by
  // pointer.
  bool operator==(const VARIANT& varSrc) const noexcept {
    if (this == &varSrc) return true;
    if (vt != varSrc.vt) return false;
    switch (vt) {
      case VT_EMPTY:
      case VT_NULL:
        return true;
      case VT_BSTR: {
        const UINT n = ::SysStringByteLen(bstrVal);
        return n == ::SysStringByteLen(varSrc.bstrVal) && (n == 0 || std::memcmp(bstrVal, varSrc.bstrVal, n) == 0);
      }
      case VT_I1: case VT_UI1: return bVal == varSrc.bVal;
      case VT_I2: case VT_UI2: case VT_BOOL: return uiVal == varSrc.uiVal;
      case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: return ulVal == varSrc.ulVal;
      case VT_R4: return fltVal == varSrc.fltVal;
      case VT_R8: case VT_DATE: return dblVal == varSrc.dblVal;
      default: return ullVal == varSrc.ullVal;
    }
  }
  bool operator!=(const VARIANT& varSrc) const noexcept { return !(*this == varSrc); }

  HRESULT Clear() noexcept { return ::VariantClear(this); }
  HRESULT Copy(const VARIANT* pSrc) noexcept { return ::VariantCopy(this, const_cast<VARIANT*>(pSrc)); }
  HRESULT CopyTo(BSTR* pstrDest) const noexcept {
    if (pstrDest == nullptr) return E_POINTER;
    *pstrDest = nullptr;
    if (vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    if (!bstrVal) return S_OK;
    *pstrDest = ::SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bstrVal), ::SysStringByteLen(bstrVal));
    return *pstrDest ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Attach(VARIANT* pSrc) noexcept {
    if (pSrc == nullptr) return E_INVALIDARG;
    HRESULT hr = Clear();
    if (SUCCEEDED(hr)) {
      std::memcpy(static_cast<tagVARIANT*>(this), pSrc, sizeof(VARIANT));
      pSrc->vt = VT_EMPTY;
    }
    return hr;
  }
  HRESULT Detach(VARIANT* pDest) noexcept {
    if (pDest == nullptr) return E_POINTER;
    HRESULT hr = ::VariantClear(pDest);
    if (SUCCEEDED(hr)) {
      std::memcpy(pDest, static_cast<tagVARIANT*>(this), sizeof(VARIANT));
      vt = VT_EMPTY;
    }
    return hr;
  }
  HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr) noexcept {
    VARIANT* pVar = const_cast<VARIANT*>(pSrc);
    if (pVar == nullptr) pVar = this;
    return ::VariantChangeType(this, pVar, 0, vtNew);
  }

 private:
  void InternalCopy(const VARIANT* pSrc) {
    HRESULT hr = Copy(pSrc);
    if (FAILED(hr)) {
      vt = VT_ERROR;
      scode = hr;
      if (hr == E_OUTOFMEMORY) AtlThrow(hr);
    }
  }
};

// ---------------------------------------------------------------------------
// A registry key owner. Results are the registry's status codes
// (ERROR_SUCCESS, ...). A successful Open or Create closes the key held
// before; a failed one keeps it.
class CRegKey {
 public:
  HKEY m_hKey = nullptr;

  CRegKey() noexcept = default;
  explicit CRegKey(HKEY hKey) noexcept : m_hKey(hKey) {}
  CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
  CRegKey& operator=(CRegKey&& other) noexcept {
    if (this != std::addressof(other)) Attach(other.Detach());
    return *this;
  }
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  ~CRegKey() { Close(); }

  operator HKEY() const noexcept { return m_hKey; }

  LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept {
    HKEY hKey = nullptr;
    LONG lRes = ::RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &hKey);
    if (lRes == ERROR_SUCCESS) Attach(hKey);
    return lRes;
  }
  LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
              DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
              const SECURITY_ATTRIBUTES* lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept {
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    LONG lRes = ::RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr, &hKey,
                                  &disposition);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    if (lRes == ERROR_SUCCESS) Attach(hKey);
    return lRes;
  }
  LONG Close() noexcept {
    LONG lRes = ERROR_SUCCESS;
    if (m_hKey) lRes = ::RegCloseKey(m_hKey);
    m_hKey = nullptr;
    return lRes;
  }
  void Attach(HKEY hKey) noexcept {
    if (hKey != m_hKey) Close();
    m_hKey = hKey;
  }
  HKEY Detach() noexcept {
    HKEY hKey = m_hKey;
    m_hKey = nullptr;
    return hKey;
  }

  LONG QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept {
    return ::RegQueryValueExW(m_hKey, pszValueName, nullptr, pdwType, static_cast<LPBYTE>(pData), pnBytes);
  }
  // ERROR_INVALID_DATA for a value of another type or size.
  LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
    return QueryFixed(pszValueName, REG_DWORD, &dwValue, sizeof dwValue);
  }
  LONG QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept {
    return QueryFixed(pszValueName, REG_QWORD, &qwValue, sizeof qwValue);
  }
  // *pnChars: the buffer's size in characters; afterwards the characters
  // read with the terminator. A null buffer asks for that count. A REG_SZ or
  // REG_EXPAND_SZ value only (else ERROR_INVALID_DATA, also for text without
  // its terminator); a buffer too small gives ERROR_MORE_DATA and *pnChars 0.
  LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
    if (pnChars == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    const ULONG capacity = pszValue ? *pnChars : 0;
    if (capacity > 0x7FFFFFFFu / sizeof(OLECHAR)) return ERROR_INVALID_PARAMETER;
    ULONG bytes = capacity * static_cast<ULONG>(sizeof(OLECHAR));
    *pnChars = 0;
    LONG lRes = ::RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, reinterpret_cast<LPBYTE>(pszValue), &bytes);
    if (lRes != ERROR_SUCCESS) return lRes;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (bytes == 0) {  // a value stored without any text: the empty string
      if (pszValue) {
        if (capacity == 0) return ERROR_MORE_DATA;
        pszValue[0] = 0;
      }
      *pnChars = 1;
      return ERROR_SUCCESS;
    }
    if (bytes % sizeof(OLECHAR) != 0) return ERROR_INVALID_DATA;
    if (pszValue && pszValue[bytes / sizeof(OLECHAR) - 1] != 0) return ERROR_INVALID_DATA;
    *pnChars = bytes / static_cast<ULONG>(sizeof(OLECHAR));
    return ERROR_SUCCESS;
  }

  LONG SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept {
    return ::RegSetValueExW(m_hKey, pszValueName, 0, dwType, static_cast<const BYTE*>(pValue), nBytes);
  }
  LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
    return SetValue(pszValueName, REG_DWORD, &dwValue, sizeof dwValue);
  }
  LONG SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept {
    return SetValue(pszValueName, REG_QWORD, &qwValue, sizeof qwValue);
  }
  // The text with its terminator; dwType REG_SZ or REG_EXPAND_SZ.
  LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept {
    if (pszValue == nullptr || (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) return ERROR_INVALID_PARAMETER;
    size_t n = 0;
    while (pszValue[n]) ++n;
    if (n >= 0x7FFFFFFFu / sizeof(OLECHAR)) return ERROR_INVALID_PARAMETER;
    return SetValue(pszValueName, dwType, pszValue, static_cast<ULONG>((n + 1) * sizeof(OLECHAR)));
  }
  LONG DeleteValue(LPCWSTR pszValueName) noexcept { return ::RegDeleteValueW(m_hKey, pszValueName); }

 private:
  LONG QueryFixed(LPCWSTR pszValueName, DWORD wantedType, void* out, ULONG size) noexcept {
    DWORD type = 0;
    unsigned char buf[8];
    ULONG bytes = sizeof buf;
    LONG lRes = ::RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, buf, &bytes);
    if (lRes == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    if (lRes != ERROR_SUCCESS) return lRes;
    if (type != wantedType || bytes != size) return ERROR_INVALID_DATA;
    std::memcpy(out, buf, size);
    return ERROR_SUCCESS;
  }
};

// ---------------------------------------------------------------------------
// The module object: its lock count decides DllCanUnloadNow; class objects and
// objects made by CComObject hold it while they live.

class CAtlModule;
// The module object of the module this code is compiled into (null in a
// program without one). Each module has its own, because modules are built
// with hidden visibility.
inline CAtlModule* _pAtlModule = nullptr;

class CAtlModule {
 public:
  CAtlModule() noexcept {
    ATLASSERT(_pAtlModule == nullptr);
    _pAtlModule = this;
    m_bInitFailed = FAILED(m_csStaticDataInitAndTypeInfo.Init());
  }
  virtual ~CAtlModule() {
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  virtual LONG Lock() noexcept { return static_cast<LONG>(CComGlobalsThreadModel::Increment(&m_nLockCnt)); }
  virtual LONG Unlock() noexcept { return static_cast<LONG>(CComGlobalsThreadModel::Decrement(&m_nLockCnt)); }
  virtual LONG GetLockCount() noexcept { return std::atomic_ref<LONG>(m_nLockCnt).load(std::memory_order_acquire); }
  // Replacements that every registration script of the module gets besides
  // %MODULE% (for example an application identifier).
  virtual void AddCommonReplacements(std::vector<caldre::com::RegScriptReplacement>& /*replacements*/) {}

  LONG m_nLockCnt = 0;
  // Guards the creation of cached class objects.
  CComSafeDeleteCriticalSection m_csStaticDataInitAndTypeInfo;
  // Set when the module's critical section could not be made: the module
  // then answers E_UNEXPECTED for class objects.
  bool m_bInitFailed = false;
};

// Holds the module lock for its lifetime (also when there is no module).
class CComModuleLockHelper {
 public:
  CComModuleLockHelper() noexcept {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  ~CComModuleLockHelper() {
    if (_pAtlModule) _pAtlModule->Unlock();
  }
};

}  // namespace ATL

#ifndef _ATL_NO_AUTOMATIC_NAMESPACE
using namespace ATL;
#endif
