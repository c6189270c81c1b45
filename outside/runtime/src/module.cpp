// The runtime module: its classes and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "factory.h"

using kxrt::CKXConverter;
using kxrt::CKXFactory;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXFactory, CKXFactory)
OBJECT_ENTRY(CLSID_KXConverter, CKXConverter)
END_OBJECT_MAP()

class CKXRuntimeModule : public ATL::CAtlDllModuleT<CKXRuntimeModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CKXRuntimeModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
