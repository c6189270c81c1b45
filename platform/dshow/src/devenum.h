// The system device enumerator (CLSID_SystemDeviceEnum) and device monikers
// (CLSID_CDeviceMoniker, program identifier "device", so that
// MkParseDisplayName finds it for "@device:" names).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include "internal.h"

namespace caldre::dshow {

class ATL_NO_VTABLE CSystemDeviceEnum : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CComCoClass<CSystemDeviceEnum, &CLSID_SystemDeviceEnum>,
                                        public ICreateDevEnum {
 public:
  DECLARE_REGISTRY_CLASS(u"System Device Enum", nullptr, nullptr, u"Both")
  BEGIN_COM_MAP(CSystemDeviceEnum)
  COM_INTERFACE_ENTRY(ICreateDevEnum)
  END_COM_MAP()

  STDMETHODIMP CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) override;
};

// "@device:sw:{category}\<key>": a filter of the subset (the key is its
// class identifier, in the legacy filter category) or an instance key of
// the category in the registry.
class ATL_NO_VTABLE CDeviceMoniker : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CDeviceMoniker, &CLSID_CDeviceMoniker>,
                                     public IMoniker,
                                     public IParseDisplayName {
 public:
  DECLARE_REGISTRY_CLASS(u"Device Moniker", u"device", nullptr, u"Both")
  BEGIN_COM_MAP(CDeviceMoniker)
  COM_INTERFACE_ENTRY(IMoniker)
  COM_INTERFACE_ENTRY(IPersistStream)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY(IParseDisplayName)
  END_COM_MAP()

  static HRESULT Make(REFCLSID category, const std::u16string& key, IMoniker** out);

  // IPersist, IPersistStream
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // IMoniker
  STDMETHODIMP BindToObject(IBindCtx* pbc, IMoniker* left, REFIID riid, void** ppv) override;
  STDMETHODIMP BindToStorage(IBindCtx* pbc, IMoniker* left, REFIID riid, void** ppv) override;
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return MK_S_REDUCED_TO_SELF; }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP Enum(BOOL, IEnumMoniker** out) override {
    if (out) *out = nullptr;
    return S_OK;
  }
  STDMETHODIMP IsEqual(IMoniker* other) override;
  STDMETHODIMP Hash(DWORD* hash) override;
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDisplayName(IBindCtx* pbc, IMoniker* left, LPOLESTR* name) override;
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, IMoniker* left, LPOLESTR name, ULONG* eaten, IMoniker** out) override;
  STDMETHODIMP IsSystemMoniker(DWORD* sys) override {
    if (!sys) return E_POINTER;
    *sys = MKSYS_NONE;
    return S_FALSE;
  }
  // IParseDisplayName
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, LPOLESTR name, ULONG* eaten, IMoniker** out) override;

 private:
  std::u16string DisplayName() const;

  CLSID m_category = GUID_NULL;
  std::u16string m_key;
};

}  // namespace caldre::dshow
