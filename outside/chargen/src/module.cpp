// The character-generator module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "chargen.h"

using kvcg::CCoKVCharGen;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_CoKVCharGen, CCoKVCharGen)
END_OBJECT_MAP()

class CCharGenModule : public ATL::CAtlDllModuleT<CCharGenModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CCharGenModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
