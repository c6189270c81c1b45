// The writer module (libs/Korvane.Writer.x64.so): KWriter, recording other
// objects' output to files over FFmpeg (docs/writer.md).
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "writer.h"

using writer::CKWriter;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KWriter, CKWriter)
END_OBJECT_MAP()

class CWriterModule : public ATL::CAtlDllModuleT<CWriterModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CWriterModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
