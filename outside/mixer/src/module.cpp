// The mixer module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "kmixer.h"

using kmixer::CKMixer;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KMixer, CKMixer)
END_OBJECT_MAP()

class CMixerModule : public ATL::CAtlDllModuleT<CMixerModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CMixerModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
