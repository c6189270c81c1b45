// The Yuan plug-in (libs/Korvane.Device.YN.x64.so, module KXDeviceYN): its
// two classes, the module object and the exports, each of which writes its
// name to the debug output first.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "yncomponent.h"
#include "ynformats.h"

using yuan::CCoKXRenderYN;
using yuan::CoKXCaptureYN;
using yuan::ScDebug;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureYN, CoKXCaptureYN)
OBJECT_ENTRY(CLSID_KXRenderYN, CCoKXRenderYN)
END_OBJECT_MAP()

class CKXDeviceYNModule : public ATL::CAtlDllModuleT<CKXDeviceYNModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceYNModule _AtlModule;

extern "C" CALDRE_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return FrameworkModuleMain(&_AtlModule, instance, reason, [] { _AtlModule.Term(); });
}

STDAPI DllCanUnloadNow() {
  ScDebug(u"DllCanUnloadNow");
  return _AtlModule.DllCanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  ScDebug(u"DllGetClassObject");
  ScDebug(u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(rclsid.Data1), rclsid.Data2,
          rclsid.Data3, rclsid.Data4[0], rclsid.Data4[1], rclsid.Data4[2], rclsid.Data4[3], rclsid.Data4[4],
          rclsid.Data4[5], rclsid.Data4[6], rclsid.Data4[7]);
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() {
  ScDebug(u"DllRegisterServer");
  return _AtlModule.DllRegisterServer();
}

STDAPI DllUnregisterServer() {
  ScDebug(u"DllUnregisterServer");
  return _AtlModule.DllUnregisterServer();
}

// "user" (any case, the whole text) registers under the user's classes;
// a failed registration is removed again.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  ScDebug(u"DllInstall");
  ScDebug(bInstall ? u"DllRegisterServer" : u"DllUnregisterServer");
  return _AtlModule.DllInstall(bInstall, pszCmdLine);
}
