// The Tellwick plug-in (libs/Korvane.Device.QZ.x64.so, module
// KXDevice_QZ2R): its two classes, the module object and the exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "component.h"

using qz::CoKXCaptureQZ2;
using qz::CoKXRenderQZ2;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureQZ2, CoKXCaptureQZ2)
OBJECT_ENTRY(CLSID_KXRenderQZ2, CoKXRenderQZ2)
END_OBJECT_MAP()

class CKXDevice_QZ2Module : public ATL::CAtlDllModuleT<CKXDevice_QZ2Module> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXDevice_QZ2Module _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)

// "user" (any case, the whole text) registers under the user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) { return _AtlModule.DllInstall(bInstall, pszCmdLine); }
