// The DELTACAST plug-in (libs/Korvane.Device.DC.x64.so, module
// KXDevice_DC2): its two classes, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "component.h"

using dc::CCoKXCaptureDC;
using dc::CCoKXRendererDC;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureDC, CCoKXCaptureDC)
OBJECT_ENTRY(CLSID_KXRendererDC, CCoKXRendererDC)
END_OBJECT_MAP()

class CKXDeviceDCModule : public ATL::CAtlDllModuleT<CKXDeviceDCModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDeviceDCModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
