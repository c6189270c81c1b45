// The preview module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "preview.h"

using preview::CPreview;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KPreview, CPreview)
END_OBJECT_MAP()

class CPreviewModule : public ATL::CAtlDllModuleT<CPreviewModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CPreviewModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
