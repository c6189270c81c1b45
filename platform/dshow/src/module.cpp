// The library's object map: every class of the subset is served here
// (DllGetClassObject) and listed in the host's manifest. The filters come
// from filters.inc; each is served through its factory.
#include <atlbase.h>
#include <atlcom.h>

#include "clock.h"
#include "devenum.h"
#include "graph.h"
#include "internal.h"

namespace caldre::dshow {
namespace {

// A filter served through its factory under one class identifier.
template <const CLSID* Clsid, FilterFactory Factory>
class CServedFilter : public ATL::CComObjectRootBase {
 public:
  DECLARE_CLASSFACTORY()
  static const CLSID& WINAPI GetObjectCLSID() { return *Clsid; }
  static LPCWSTR WINAPI GetObjectDescription() { return nullptr; }
  struct _CreatorClass {
    static HRESULT WINAPI CreateInstance(void* outer, REFIID iid, void** ppv) {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (outer) return CLASS_E_NOAGGREGATION;
      return Factory(*Clsid, iid, ppv);
    }
  };
};

#define DSHOW_FILTER(served, clsid, name, factory)          \
  class served : public CServedFilter<&clsid, factory> {    \
   public:                                                  \
    DECLARE_REGISTRY_CLASS(name, nullptr, nullptr, u"Both") \
  };
#include "filters.inc"
#undef DSHOW_FILTER

}  // namespace
}  // namespace caldre::dshow

using namespace caldre::dshow;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_FilterGraph, CFilterGraph)
OBJECT_ENTRY(CLSID_FilterGraphNoThread, CFilterGraphNoThread)
OBJECT_ENTRY(CLSID_SystemClock, CSystemClock)
OBJECT_ENTRY(CLSID_SystemDeviceEnum, CSystemDeviceEnum)
OBJECT_ENTRY(CLSID_CDeviceMoniker, CDeviceMoniker)
#define DSHOW_FILTER(served, clsid, name, factory) OBJECT_ENTRY(clsid, served)
#include "filters.inc"
#undef DSHOW_FILTER
END_OBJECT_MAP()

namespace {
class CDshowModule : public ATL::CAtlDllModuleT<CDshowModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};
CDshowModule _AtlModule;
}  // namespace

STDAPI DllCanUnloadNow() {
  // Loaded with the processes that link it: never unloaded while they run.
  return S_FALSE;
}
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(); }
STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
