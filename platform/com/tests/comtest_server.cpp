// The test server module: two classes built with the ATL-like templates,
// served through the usual exports.
#include <atlbase.h>
#include <atlcom.h>

#include <vector>

#include "comtest_itf.h"

namespace {

class ATL_NO_VTABLE CTestWidget : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CTestWidget, &CLSID_TestWidget>,
                                  public ITestWidget,
                                  public IConnectionPointContainerImpl<CTestWidget>,
                                  public IConnectionPointImpl<CTestWidget, &__uuidof(ITestEvents)> {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  DECLARE_REGISTRY_CLASS(u"Caldre Test Widget", u"Caldre.TestWidget.1", u"Caldre.TestWidget", u"Free")

  BEGIN_COM_MAP(CTestWidget)
  COM_INTERFACE_ENTRY(ITestWidget)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestWidget)
  CONNECTION_POINT_ENTRY(__uuidof(ITestEvents))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p); }
  void FinalRelease() { m_pUnkMarshaler.Release(); }

  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP SetName(BSTR name) override {
    ObjectLock lock(this);
    return m_name.AssignBSTR(name);
  }
  STDMETHODIMP GetName(BSTR* name) override {
    ObjectLock lock(this);
    return m_name.CopyTo(name);
  }
  STDMETHODIMP Fire(BSTR channel, BSTR name, BSTR param) override {
    IUnknown* self = GetControllingUnknown();
    HRESULT last = S_OK;
    const int slots = m_vec.GetSize();
    for (int i = 0; i < slots; ++i) {
      Lock();
      CComPtr<IUnknown> sink = m_vec.GetAt(i);
      Unlock();
      if (!sink) continue;
      auto* dispatch = static_cast<IDispatch*>(sink.p);
      {
        CComVariant args[4];  // reverse order: object, param, name, channel
        args[0] = self;
        args[1] = static_cast<LPCOLESTR>(param);
        args[2] = static_cast<LPCOLESTR>(name);
        args[3] = static_cast<LPCOLESTR>(channel);
        DISPPARAMS params{args, nullptr, 4, 0};
        CComVariant result;
        last = dispatch->Invoke(kDispIdOnEvent, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                nullptr, nullptr);
      }
      {
        CComVariant args[2];  // reverse order: frame, channel
        args[0] = self;
        args[1] = static_cast<LPCOLESTR>(channel);
        DISPPARAMS params{args, nullptr, 2, 0};
        CComVariant result;
        last = dispatch->Invoke(kDispIdOnFrame, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                nullptr, nullptr);
      }
    }
    return last;
  }

 private:
  CComPtr<IUnknown> m_pUnkMarshaler;
  CComBSTR m_name;
};

class ATL_NO_VTABLE CTestCounter : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                   public CComCoClass<CTestCounter, &CLSID_TestCounter>,
                                   public ITestCounter {
 public:
  DECLARE_NOT_AGGREGATABLE(CTestCounter)
  DECLARE_REGISTRY_CLASS(u"Caldre Test Counter", u"Caldre.TestCounter.1", nullptr, u"Both")

  BEGIN_COM_MAP(CTestCounter)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()

  STDMETHODIMP Increment(LONG* value) override {
    if (!value) return E_POINTER;
    *value = static_cast<LONG>(CComMultiThreadModel::Increment(&m_count));
    return S_OK;
  }

 private:
  LONG m_count = 0;
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TestWidget, CTestWidget)
OBJECT_ENTRY(CLSID_TestCounter, CTestCounter)
END_OBJECT_MAP()

class CTestServerModule : public CAtlDllModuleT<CTestServerModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CTestServerModule _AtlModule;

}  // namespace

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(); }

STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }

// The object map, for the test of the manifest written from it.
extern "C" CALDRE_EXPORT const ATL::_ATL_OBJMAP_ENTRY* ComTestObjectMap() { return ObjectMap; }
