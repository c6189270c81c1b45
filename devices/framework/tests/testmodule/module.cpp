// The device framework's test module: its classes and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "loopdevices.h"

using devloop::CCoKXCaptureTest;
using devloop::CCoKXRenderTest;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXCaptureTest, CCoKXCaptureTest)
OBJECT_ENTRY(CLSID_KXRenderTest, CCoKXRenderTest)
END_OBJECT_MAP()

class CDeviceTestModule : public ATL::CAtlDllModuleT<CDeviceTestModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CDeviceTestModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
