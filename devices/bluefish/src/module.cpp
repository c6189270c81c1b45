// The Bluefish444 plug-in (libs/Korvane.Device.BF.x64.so, module
// KXDeviceBF): its two classes, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "component.h"

using bf::CCoKXRenderBF;
using bf::CoKXCaptureBF;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureBF, CoKXCaptureBF)
OBJECT_ENTRY(CLSID_KXRenderBF, CCoKXRenderBF)
END_OBJECT_MAP()

class CKXDeviceBFModule : public ATL::CAtlDllModuleT<CKXDeviceBFModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceBFModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
