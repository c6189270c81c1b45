// The FFmpeg decoder module (libs/Korvane.FileFFM.x64.so): the file reader
// and the one-packet decoder.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "decoder.h"
#include "reader.h"

using fileffm::CCoKFileFFM_I;
using fileffm::CCoKXDecoderFFM;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KFileFFM_I, CCoKFileFFM_I)
OBJECT_ENTRY(CLSID_KXDecoderFFM, CCoKXDecoderFFM)
END_OBJECT_MAP()

class CFileFFMModule : public ATL::CAtlDllModuleT<CFileFFMModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CFileFFMModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
