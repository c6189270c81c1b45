// A second test module for the manifest written from object maps: one class
// listed (no program identifier, a description that needs escaping), one in
// the map without registration (served, but not listed).
#include <atlbase.h>
#include <atlcom.h>

#include "comtest_itf.h"

namespace {

template <class T>
class ATL_NO_VTABLE CMappedCounter : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ITestCounter {
 public:
  BEGIN_COM_MAP(T)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()
  STDMETHODIMP Increment(LONG* value) override {
    if (!value) return E_POINTER;
    *value = ++m_count;
    return S_OK;
  }

 private:
  LONG m_count = 0;
};

class ATL_NO_VTABLE CMappedListed : public CMappedCounter<CMappedListed>,
                                    public CComCoClass<CMappedListed, &CLSID_TestMappedListed> {
 public:
  DECLARE_REGISTRY_CLASS(u"Mapped <listed> & \"quoted\"", nullptr, nullptr, u"Neutral")
};

class ATL_NO_VTABLE CMappedUnlisted : public CMappedCounter<CMappedUnlisted>,
                                      public CComCoClass<CMappedUnlisted, &CLSID_TestMappedUnlisted> {
 public:
  DECLARE_NO_REGISTRY()
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TestMappedListed, CMappedListed)
OBJECT_ENTRY(CLSID_TestMappedUnlisted, CMappedUnlisted)
END_OBJECT_MAP()

class CMappedModule : public CAtlDllModuleT<CMappedModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CMappedModule _AtlModule;

}  // namespace

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

extern "C" CALDRE_EXPORT const ATL::_ATL_OBJMAP_ENTRY* ComTestObjectMap() { return ObjectMap; }
