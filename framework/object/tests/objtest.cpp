// The fake runtime object of the object-base tests.
#include "objtest.h"

#include "classfactory.h"

namespace objtest {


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
    static caldre::test::FunctionClassFactory factory(
        [](REFIID riid, void** ppv) -> HRESULT { return FakeRuntime()->QueryInterface(riid, ppv); });
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KXFactory, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return true;
  }();
  (void)installed;
}

}  // namespace objtest
