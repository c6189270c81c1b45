// The HTML page overlay module (libs/Korvane.Plugin.HTML.x64.so): its
// classes and exports: the overlay and its browser object.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "cefobject.h"
#include "overlay.h"

using overlay::CCoCEFObject;
using overlay::CCoKXOverlayHTML;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXOverlayHTML, CCoKXOverlayHTML)
OBJECT_ENTRY(CLSID_CoCEFObject, CCoCEFObject)
END_OBJECT_MAP()

class CKXOverlayHTMLModule : public ATL::CAtlDllModuleT<CKXOverlayHTMLModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) { return overlay::OverlayAppRegistryUpdate(bRegister); }
};

CKXOverlayHTMLModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
