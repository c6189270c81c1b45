// IUnknown and the interface-identifier trait behind __uuidof.
#pragma once

#include <type_traits>

#include <windows.h>

namespace caldre::com {
// Specialised for every interface and class that has an identifier; see
// CALDRE_DEFINE_UUID. __uuidof takes a type (interface or class), not an
// expression.
template <class T>
struct uuid_of;
}  // namespace caldre::com

#define __uuidof(T) (::caldre::com::uuid_of<std::remove_cv_t<T>>::value)

// Declares the identifier of a type, in the usual GUID field order:
// CALDRE_DEFINE_UUID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0, 0, 0, 0, 0, 0x46)
#define CALDRE_DEFINE_UUID(T, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)        \
  template <>                                                                  \
  struct caldre::com::uuid_of<T> {                                             \
    static constexpr GUID value{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}; \
  }

// Interface declarations: pure abstract classes, methods in their fixed slot
// order. STDMETHOD(name)(args) declares a virtual method returning HRESULT.
#define interface struct
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// STDAPI functions are the exported API of a shared object: the platform
// libraries' functions and a module's Dll* entry points, which stay visible
// although modules are built with hidden visibility.
#define CALDRE_EXPORT __attribute__((visibility("default")))
#define STDAPI extern "C" CALDRE_EXPORT HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" CALDRE_EXPORT type STDAPICALLTYPE
#define WINOLEAPI STDAPI
#define WINOLEAPI_(type) STDAPI_(type)
#define WINOLEAUTAPI STDAPI
#define WINOLEAUTAPI_(type) STDAPI_(type)
#define PURE = 0
#define THIS_
#define THIS void
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE
#define MIDL_INTERFACE(x) struct

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
CALDRE_DEFINE_UUID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  STDMETHOD(LockServer)(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;
CALDRE_DEFINE_UUID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

extern "C" CALDRE_EXPORT const IID IID_IUnknown;
extern "C" CALDRE_EXPORT const IID IID_IClassFactory;
