// The renderer module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "renderer.h"

using renderer::CRenderer;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KRenderer, CRenderer)
END_OBJECT_MAP()

class CRendererModule : public ATL::CAtlDllModuleT<CRendererModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CRendererModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
