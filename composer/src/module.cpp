// The composer module: its class (the composer) and exports. The file source
// object is created inside the module (FileSourceCreate) and is not listed.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <transport/sinkin.h>
#include <typelib/classes.h>

#include "kcomposer.h"
#include "sourcefactory.h"

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KComposer, CCoKComposer)
OBJECT_ENTRY(CLSID_KSourceFactory_I, CKSourceFactory)
END_OBJECT_MAP()

class CComposerModule : public ATL::CAtlDllModuleT<CComposerModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CComposerModule _AtlModule;

// The sink filter of the module's graphs gets the sink input's pins.
namespace {
const bool g_sinkInputInstalled = (SinkInputInstall(), true);
}
CALDRE_FRAMEWORK_MODULE(_AtlModule)
