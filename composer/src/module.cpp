// The composer module: its class (the composer) and exports. The file source
// object is created inside the module (FileSourceCreate) and is not listed.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "kcomposer.h"

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KComposer, CCoKComposer)
END_OBJECT_MAP()

class CComposerModule : public ATL::CAtlDllModuleT<CComposerModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CComposerModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
