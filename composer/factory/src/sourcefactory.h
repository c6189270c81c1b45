// KSourceFactory_I: the composer module's maker of file sources, entry and
// command items and their documents for the outside source modules (the
// playlist, the file class). Those modules reach the module's unregistered
// classes only through it; it keeps no state of its own.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/classes.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

class ATL_NO_VTABLE CKSourceFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CKSourceFactory, &CLSID_KSourceFactory_I>,
                                      public IKSourceFactory_I {
 public:
  DECLARE_REGISTRY_CLASS(u"KSourceFactory_I Class", nullptr, nullptr, u"Free")
  DECLARE_NOT_AGGREGATABLE(CKSourceFactory)

  BEGIN_COM_MAP(CKSourceFactory)
  COM_INTERFACE_ENTRY(IKSourceFactory_I)
  END_COM_MAP()

  STDMETHOD(FactoryFileSourceCreate)(IUnknown** _ppSource) override;
  STDMETHOD(FactoryAnchorCreate)(IUnknown* _pContainer, IUnknown** _ppAnchor) override;
  STDMETHOD(FactoryEntryCreate)(IUnknown* _pObject, BSTR _bsPath, BSTR _bsParams, IUnknown* _pAnchor,
                                IKItem** _ppItem) override;
  STDMETHOD(FactoryCommandCreate)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget, IUnknown* _pAnchor,
                                  IKItem** _ppItem) override;
  STDMETHOD(FactoryEntriesSave)(INT _nCount, IKItem** _ppItems, BSTR _bsParams, BSTR* _pbsText) override;
  STDMETHOD(FactoryEntriesLoad)(BSTR _bsText, BSTR _bsParams, IUnknown* _pAnchor, INT _nMax, IKItem** _ppItems,
                                INT* _pnCount) override;
  STDMETHOD(PlaylistTextDetect)(BSTR _bsSource, BSTR* _pbsText) override;
};
