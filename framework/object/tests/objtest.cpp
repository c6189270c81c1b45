// The fake runtime object of the object-base tests.
#include "objtest.h"

namespace objtest {

namespace {

class FakeRuntimeFactory final : public IClassFactory {
 public:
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
    return FakeRuntime()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

CComObject<CFakeRuntime>* FakeRuntime() {
  static CComObject<CFakeRuntime>* runtime = [] {
    CComObject<CFakeRuntime>* r = nullptr;
    CComObject<CFakeRuntime>::CreateInstance(&r);
    r->AddRef();  // kept for the life of the process
    return r;
  }();
  return runtime;
}

void FakeRuntimeInstall() {
  static bool installed = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static FakeRuntimeFactory factory;
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KXFactory, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return true;
  }();
  (void)installed;
}

}  // namespace objtest
