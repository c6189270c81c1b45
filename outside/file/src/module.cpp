// The file module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "kfile.h"

using kfile::CKFile;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KFile, CKFile)
END_OBJECT_MAP()

class CFileModule : public ATL::CAtlDllModuleT<CFileModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CFileModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
