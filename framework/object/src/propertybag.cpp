#include "object/propertybag.h"

#include <oleauto.h>

STDMETHODIMP CCoPropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  if (!name || !value) return E_POINTER;
  CComVariant copy;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const CComBSTR wanted(name);
    size_t i = 0;
    while (i < names_.size() && VarBstrCmp(names_[i], wanted, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) ++i;
    if (i == names_.size()) return E_INVALIDARG;
    if (FAILED(copy.Copy(&values_[i]))) return E_FAIL;
  }
  if (value->vt != VT_EMPTY && value->vt != copy.vt) {
    if (FAILED(copy.ChangeType(value->vt))) return E_FAIL;
  }
  VariantClear(value);
  return copy.Detach(value);
}

STDMETHODIMP CCoPropertyBag::Write(LPCOLESTR name, VARIANT* value) {
  if (!name || !value) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  const CComBSTR key(name);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (VarBstrCmp(names_[i], key, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
      names_.erase(names_.begin() + std::ptrdiff_t(i));
      values_.erase(values_.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  CComVariant copy;
  if (!key.m_str || FAILED(copy.Copy(value))) return E_FAIL;
  names_.push_back(key);
  values_.push_back(copy);
  changed_ = true;
  return S_OK;
}

STDMETHODIMP CCoPropertyBag::AddError(LPCOLESTR, EXCEPINFO*) { return S_OK; }

HRESULT PropertyBagCreate(IPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CCoPropertyBag>* bag = nullptr;
  const HRESULT hr = CComObject<CCoPropertyBag>::CreateInstance(&bag);
  if (FAILED(hr)) return hr;
  return bag->QueryInterface(__uuidof(IPropertyBag), reinterpret_cast<void**>(out));
}
