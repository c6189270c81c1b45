// Named side data behind IKXSideData.
#include "sidestore.h"

#include <string>
#include <vector>

#include <oleauto.h>

#include "comutil.h"

namespace kxrt {

namespace {
constexpr HRESULT kNoItem = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}  // namespace

SideDataItf::~SideDataItf() = default;

STDMETHODIMP SideDataItf::KXDataGetByIndex(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name;
  int32_t cb = 0;
  int64_t v = 0;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    if (!side_.DataGetByIndex(static_cast<size_t>(nIndex), &name, &cb, &v)) return kNoItem;
  }
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return pbsName ? BstrOut(name, pbsName) : S_OK;
}

STDMETHODIMP SideDataItf::KXDataGet(BSTR bsName, INT* pcbData, LONGLONG* pllData) {
  int32_t cb = 0;
  int64_t v = 0;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    if (!side_.DataGet(BstrView(bsName), &cb, &v)) return S_FALSE;
  }
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return S_OK;
}

STDMETHODIMP SideDataItf::KXDataSet(BSTR bsName, INT cbData, LONGLONG llData) {
  std::lock_guard<std::mutex> lock(sideLock_);
  return side_.DataSet(BstrView(bsName), cbData, cbData == -1 ? 0 : llData);
}

STDMETHODIMP SideDataItf::KXObjGetByIndex(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name;
  IUnknown* o = nullptr;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    if (!side_.ObjGetByIndex(static_cast<size_t>(nIndex), &name, ppObject ? &o : nullptr)) return kNoItem;
  }
  if (ppObject) *ppObject = o;
  return pbsName ? BstrOut(name, pbsName) : S_OK;
}

STDMETHODIMP SideDataItf::KXObjGet(BSTR bsName, IUnknown** ppObject, BOOL) {
  if (!ppObject) return E_POINTER;
  *ppObject = nullptr;
  std::lock_guard<std::mutex> lock(sideLock_);
  return side_.ObjGet(BstrView(bsName), ppObject) ? S_OK : S_FALSE;
}

STDMETHODIMP SideDataItf::KXObjSet(BSTR bsName, IUnknown* pObject) {
  IUnknown* old = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    hr = side_.ObjSet(BstrView(bsName), pObject, &old);
  }
  if (old) old->Release();
  return hr;
}

STDMETHODIMP SideDataItf::KXStrGetByIndex(INT nIndex, BSTR* pbsName, BSTR* pbsValue) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name, value;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    if (!side_.StrGetByIndex(static_cast<size_t>(nIndex), &name, &value)) return kNoItem;
  }
  if (pbsName) {
    const HRESULT hr = BstrOut(name, pbsName);
    if (FAILED(hr)) return hr;
  }
  return pbsValue ? BstrOut(value, pbsValue) : S_OK;
}

STDMETHODIMP SideDataItf::KXStrGet(BSTR bsName, BSTR* pbsValue) {
  if (!pbsValue) return E_POINTER;
  *pbsValue = nullptr;
  std::u16string value;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    if (!side_.StrGet(BstrView(bsName), &value)) return S_FALSE;
  }
  return BstrOut(value, pbsValue);
}

STDMETHODIMP SideDataItf::KXStrSet(BSTR bsName, BSTR bsValue) {
  std::lock_guard<std::mutex> lock(sideLock_);
  return side_.StrSet(BstrView(bsName), bsValue, bsValue ? SysStringLen(bsValue) : 0);
}

void SideDataItf::CopyTo(SideData* into) {
  std::vector<IUnknown*> released;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    into->CopyFrom(side_, true, true, true, &released);
  }
  for (IUnknown* o : released) o->Release();
}

HRESULT SideDataRead(IUnknown* object, SideData* into) {
  if (!object) return E_POINTER;
  CComPtr<IKXSideData> sd;
  if (FAILED(object->QueryInterface(__uuidof(IKXSideData), reinterpret_cast<void**>(&sd))) || !sd)
    return E_NOINTERFACE;
  for (INT i = 0;; ++i) {
    CComBSTR name;
    INT cb = 0;
    LONGLONG v = 0;
    if (sd->KXDataGetByIndex(i, &name, &cb, &v) != S_OK) break;
    if (cb >= 0) into->DataSet(BstrView(name), cb, v);
  }
  for (INT i = 0;; ++i) {
    CComBSTR name, value;
    if (sd->KXStrGetByIndex(i, &name, &value) != S_OK) break;
    const std::u16string_view vv = BstrView(value);
    into->StrSet(BstrView(name), vv.data() ? vv.data() : u"", vv.size());
  }
  for (INT i = 0;; ++i) {
    CComBSTR name;
    CComPtr<IUnknown> o;
    if (sd->KXObjGetByIndex(i, &name, &o, FALSE) != S_OK) break;
    if (!o) continue;
    IUnknown* old = nullptr;
    into->ObjSet(BstrView(name), o, &old);
    if (old) old->Release();
  }
  return S_OK;
}

}  // namespace kxrt
