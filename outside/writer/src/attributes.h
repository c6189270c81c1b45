// IKAttributes over a set of texts the owner keeps: the writer's whole
// configuration by full names (its IKConfig part) and the settings of one
// configuration entry (CConfigAttributes). The owner T gives, by name:
//   HRESULT AttrSet(const std::string& name, const std::string& value);
//   HRESULT AttrApply(const Pairs& pairs);          // all or nothing
//   bool AttrGet(const std::string& name, std::string* value);
//   HRESULT AttrRemove(const std::string& name);
//   HRESULT AttrRemoveAll();
//   Pairs AttrList();
//   std::vector<std::string> AttrNames();           // what may be set
// Texts cross as UTF-16 BSTRs and are kept as UTF-8.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <atlbase.h>

#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <typelib/nodes.h>
#include <win32/text.h>

#include "config.h"

namespace writer {

inline std::string Narrow(const OLECHAR* text) {
  return text ? caldre::Utf16ToUtf8(std::u16string_view(text, SysStringLen(const_cast<BSTR>(text)))) : std::string();
}
inline HRESULT BstrOut(const std::string& text, BSTR* out) {
  if (!out) return E_POINTER;
  const std::u16string w = caldre::Utf8ToUtf16(text);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}
// A name=value list (values quoted or bare) in order.
Pairs AttributeListParse(const OLECHAR* list);
// name="value" pairs separated by blanks.
std::u16string AttributeListText(const Pairs& pairs);

template <class T, class I>
class ATL_NO_VTABLE ConfigAttributesImpl : public I {
 public:
  STDMETHOD(AttributesGetCount)(INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    *_pnCount = static_cast<INT>(Owner()->AttrList().size());
    return S_OK;
  }
  STDMETHOD(AttributesGetByIndex)(INT _nIndex, BSTR* _pbsName, BSTR* _pbsValue) override {
    const Pairs list = Owner()->AttrList();
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(list.size())) return E_INVALIDARG;
    if (_pbsName && FAILED(BstrOut(list[_nIndex].first, _pbsName))) return E_OUTOFMEMORY;
    if (_pbsValue && FAILED(BstrOut(list[_nIndex].second, _pbsValue))) return E_OUTOFMEMORY;
    return S_OK;
  }
  STDMETHOD(AttributesRemove)(BSTR _bsName) override { return Owner()->AttrRemove(Narrow(_bsName)); }
  STDMETHOD(AttributesRemoveAll)() override { return Owner()->AttrRemoveAll(); }
  STDMETHOD(AttributesStringSet)(BSTR _bsName, BSTR _bsValue) override {
    if (!_bsName || !*_bsName) return E_INVALIDARG;
    return Owner()->AttrSet(Narrow(_bsName), Narrow(_bsValue));
  }
  STDMETHOD(AttributesBoolSet)(BSTR _bsName, LONG _bValue) override {
    return Owner()->AttrSet(Narrow(_bsName), _bValue ? "1" : "0");
  }
  STDMETHOD(AttributesIntSet)(BSTR _bsName, INT _nValue) override {
    return Owner()->AttrSet(Narrow(_bsName), std::to_string(_nValue));
  }
  STDMETHOD(AttributesDoubleSet)(BSTR _bsName, DOUBLE _dblValue) override {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", _dblValue);
    return Owner()->AttrSet(Narrow(_bsName), text);
  }
  STDMETHOD(AttributesHave)(BSTR _bsName, LONG* _pbHave, BSTR* _pbsValueOrDefault) override {
    std::string value;
    const bool have = Owner()->AttrGet(Narrow(_bsName), &value);
    if (_pbHave) *_pbHave = have ? 1 : 0;
    if (_pbsValueOrDefault) return BstrOut(value, _pbsValueOrDefault);
    return S_OK;
  }
  STDMETHOD(AttributesStringGet)(BSTR _bsName, BSTR* _pbsValue) override {
    if (!_pbsValue) return E_POINTER;
    std::string value;
    const bool have = Owner()->AttrGet(Narrow(_bsName), &value);
    const HRESULT hr = BstrOut(value, _pbsValue);
    return FAILED(hr) ? hr : have ? S_OK : S_FALSE;
  }
  STDMETHOD(AttributesIntGet)(BSTR _bsName, INT* _pnValue) override {
    if (!_pnValue) return E_POINTER;
    std::string value;
    if (!Owner()->AttrGet(Narrow(_bsName), &value)) return S_FALSE;
    *_pnValue = static_cast<INT>(std::strtol(value.c_str(), nullptr, 10));
    return S_OK;
  }
  STDMETHOD(AttributesBoolGet)(BSTR _bsName, LONG* _pbValue) override {
    if (!_pbValue) return E_POINTER;
    std::string value;
    if (!Owner()->AttrGet(Narrow(_bsName), &value)) return S_FALSE;
    *_pbValue = (value == "1" || value == "true") ? 1 : 0;
    return S_OK;
  }
  STDMETHOD(AttributesDoubleGet)(BSTR _bsName, DOUBLE* _pdblValue) override {
    if (!_pdblValue) return E_POINTER;
    std::string value;
    if (!Owner()->AttrGet(Narrow(_bsName), &value)) return S_FALSE;
    *_pdblValue = std::strtod(value.c_str(), nullptr);
    return S_OK;
  }
  STDMETHOD(AttributesMultipleSet)(BSTR _bsAttributesList, eKUpdateType _eUpdateType) override {
    (void)_eUpdateType;
    return Owner()->AttrApply(AttributeListParse(_bsAttributesList));
  }
  STDMETHOD(AttributesSave)(BSTR* _pbsAttributesList) override {
    if (!_pbsAttributesList) return E_POINTER;
    const std::u16string text = AttributeListText(Owner()->AttrList());
    *_pbsAttributesList = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *_pbsAttributesList ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(AttributesClone)(IKAttributes** _ppClone) override {
    if (_ppClone) *_ppClone = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(AttributesSet)(IKAttributes* _pAttributesList, eKUpdateType _eUpdateType) override {
    if (!_pAttributesList) return E_POINTER;
    CComBSTR text;
    const HRESULT hr = _pAttributesList->AttributesSave(&text);
    if (FAILED(hr)) return hr;
    return AttributesMultipleSet(text, _eUpdateType);
  }
  STDMETHOD(AttributesInfoGetCount)(INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    *_pnCount = static_cast<INT>(Owner()->AttrNames().size());
    return S_OK;
  }
  STDMETHOD(AttributesInfoGetByIndex)(INT _nIndex, BSTR* _pbsName) override {
    const std::vector<std::string> names = Owner()->AttrNames();
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(names.size())) return E_INVALIDARG;
    return BstrOut(names[_nIndex], _pbsName);
  }
  STDMETHOD(AttributesInfoGet)(BSTR, eKInfoType, BSTR* _pbsInfo) override {
    if (_pbsInfo) *_pbsInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(AttributesValuesInfoGet)(BSTR, BSTR, BSTR, BSTR* _pbsInfo) override {
    if (_pbsInfo) *_pbsInfo = nullptr;
    return E_NOTIMPL;
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
};

}  // namespace writer
