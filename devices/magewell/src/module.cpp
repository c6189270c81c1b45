// The Magewell plug-in (libs/Korvane.Device.MW.x64.so, module KXDeviceMW):
// its one class, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "mwcomponent.h"

using mw::CoKXCaptureMW;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureMW, CoKXCaptureMW)
END_OBJECT_MAP()

class CKXDeviceMWModule : public ATL::CAtlDllModuleT<CKXDeviceMWModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceMWModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
