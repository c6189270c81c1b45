// The window capture plug-in (libs/Korvane.Device.Windows.x64.so, module
// KXDeviceWindows): its one class, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "component.h"

using caldre::capwin::CoKXCaptureWindows;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureWindows, CoKXCaptureWindows)
END_OBJECT_MAP()

class CKXDeviceWindowsModule : public ATL::CAtlDllModuleT<CKXDeviceWindowsModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceWindowsModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
