// The HTML page overlay module (libs/Korvane.Plugin.HTML.x64.so): its
// classes and exports. The browser object's class joins the map with the
// page engine's object.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "overlay.h"

using overlay::CCoKXOverlayHTML;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXOverlayHTML, CCoKXOverlayHTML)
END_OBJECT_MAP()

class CKXOverlayHTMLModule : public ATL::CAtlDllModuleT<CKXOverlayHTMLModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) { return overlay::OverlayAppRegistryUpdate(bRegister); }
};

CKXOverlayHTMLModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
