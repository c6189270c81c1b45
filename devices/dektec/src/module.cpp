// The DekTec plug-in (libs/Korvane.Device.DT.x64.so, module KXDeviceDT):
// its two classes, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "component.h"

using dt::CCoKXRenderDT;
using dt::CoKXCaptureDT;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureDT, CoKXCaptureDT)
OBJECT_ENTRY(CLSID_KXRenderDT, CCoKXRenderDT)
END_OBJECT_MAP()

class CKXDeviceDTModule : public ATL::CAtlDllModuleT<CKXDeviceDTModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceDTModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
