// KFile: a file source of the composer module made for clients that ask for
// the class (the host's duration reads among them). The object handed out
// is the composer module's own file source (made through its source
// factory, KSourceFactory_I) with "object::auto_start" false: a name and
// ObjectStart open the file and fill "file::info::duration" without
// playing it. The class itself is never instantiated; its creator makes
// that object.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/classes.h>

namespace kfile {

// The creator of the class's objects: no aggregation (CLASS_E_NOAGGREGATION).
struct CFileCreator {
  static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, LPVOID* ppv);
};

class ATL_NO_VTABLE CKFile : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CKFile, &CLSID_KFile>,
                             public IUnknown {
 public:
  DECLARE_REGISTRY_CLASS(u"KFile Class", nullptr, nullptr, u"Free")
  typedef CFileCreator _CreatorClass;

  BEGIN_COM_MAP(CKFile)
  COM_INTERFACE_ENTRY(IUnknown)
  END_COM_MAP()
};

}  // namespace kfile
