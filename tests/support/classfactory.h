// A class factory that lives as long as the process (no counting) and makes
// its objects with a function; tests register it with CoRegisterClassObject
// to put a fake in the place of a class.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

namespace caldre::test {

class FunctionClassFactory final : public IClassFactory {
 public:
  // Answers the interface of a new (or shared) object.
  using Maker = HRESULT (*)(REFIID riid, void** ppv);
  explicit FunctionClassFactory(Maker make) : make_(make) {}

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
    if (outer) return CLASS_E_NOAGGREGATION;
    return make_(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  Maker make_;
};

// A Maker that makes a new CComObject<T> for each request.
template <class T>
HRESULT ComObjectMake(REFIID riid, void** ppv) {
  CComObject<T>* object = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

}  // namespace caldre::test
