// The live input module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "live.h"

using live::CLive;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KLive, CLive)
END_OBJECT_MAP()

class CLiveModule : public ATL::CAtlDllModuleT<CLiveModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CLiveModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
