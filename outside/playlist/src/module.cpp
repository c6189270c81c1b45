// The playlist module: its class and exports.
#include <atlbase.h>
#include <atlcom.h>

#include <runtime/module.h>
#include <typelib/classes.h>

#include "playlist.h"

using playlist::CKPlaylist;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KPlaylist, CKPlaylist)
END_OBJECT_MAP()

class CPlaylistModule : public ATL::CAtlDllModuleT<CPlaylistModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CPlaylistModule _AtlModule;
CALDRE_FRAMEWORK_MODULE(_AtlModule)
