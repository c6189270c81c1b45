// The property bag handed to DirectShow filters and image transforms: values
// kept by name (names case-sensitive, in the order first written), also the
// error log of the transforms' creation.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <ocidl.h>

class ATL_NO_VTABLE CCoPropertyBag : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IPropertyBag,
                                     public IErrorLog {
 public:
  BEGIN_COM_MAP(CCoPropertyBag)
  COM_INTERFACE_ENTRY(IPropertyBag)
  COM_INTERFACE_ENTRY(IErrorLog)
  END_COM_MAP()

  // E_POINTER for no name or value; E_INVALIDARG for a name not held; a
  // value that asks for a type gets the stored one converted (E_FAIL when
  // it cannot be).
  STDMETHODIMP Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) override;
  // Replaces the value of the name (a copy of both); E_POINTER for no name
  // or value, E_FAIL when the copy fails (the old entry is then gone).
  STDMETHODIMP Write(LPCOLESTR pszPropName, VARIANT* pVar) override;
  // The error log takes nothing: S_OK.
  STDMETHODIMP AddError(LPCOLESTR pszPropName, EXCEPINFO* pExcepInfo) override;

  static const OLECHAR* ClassNameGet() { return u"CCoPropertyBag"; }
  bool Changed() const { return changed_; }

 private:
  std::mutex lock_;
  std::vector<CComBSTR> names_;
  std::vector<CComVariant> values_;
  bool changed_ = false;
};

// A new bag with one reference on its IPropertyBag; E_POINTER for no out.
HRESULT PropertyBagCreate(IPropertyBag** out);
