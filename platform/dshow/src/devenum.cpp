// Device enumeration: the legacy filter category lists the subset's filters
// and the registry's instances of that category; every other category lists
// its registry instances (HKEY_CLASSES_ROOT\CLSID\{category}\Instance, which
// merges the user's and the machine's classes). Monikers bind to the filter
// (the subset's own, or the instance's class through activation) and to a
// property bag of the instance's values (FriendlyName, CLSID, the other
// texts and numbers of its key).
#include "devenum.h"

#include <cwctype>

#include <dshow/registry.h>

namespace caldre::dshow {
namespace {

constexpr char16_t kPrefix[] = u"@device:sw:";

class ATL_NO_VTABLE CMonikerEnum : public CListEnum<CMonikerEnum, IEnumMoniker, CComPtr<IMoniker>> {
 public:
  BEGIN_COM_MAP(CMonikerEnum)
  COM_INTERFACE_ENTRY(IEnumMoniker)
  END_COM_MAP()

  STDMETHODIMP Next(ULONG n, IMoniker** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (!fetched && n > 1) return E_INVALIDARG;
    ULONG k = 0;
    while (k < n && pos < items.size()) {
      out[k] = items[pos++];
      out[k++]->AddRef();
    }
    if (fetched) *fetched = k;
    return k == n ? S_OK : S_FALSE;
  }
};

// The values of one device: texts and numbers, read-only.
class ATL_NO_VTABLE CDevicePropertyBag : public CComObjectRootEx<CComMultiThreadModel>, public IPropertyBag {
 public:
  BEGIN_COM_MAP(CDevicePropertyBag)
  COM_INTERFACE_ENTRY(IPropertyBag)
  END_COM_MAP()

  std::map<std::u16string, CComVariant> values;

  STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    auto it = values.find(name);
    if (it == values.end()) return E_INVALIDARG;
    const VARTYPE wanted = value->vt;
    if (wanted == VT_EMPTY || wanted == it->second.vt) return VariantCopy(value, &it->second);
    CComVariant v(it->second);
    const HRESULT hr = v.ChangeType(wanted);
    return FAILED(hr) ? hr : VariantCopy(value, &v);
  }
  STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }
};

bool PrefixIs(const OLECHAR* s, const char16_t* prefix) {
  for (; *prefix; ++s, ++prefix) {
    if (!*s) return false;
    char16_t a = *s, b = *prefix;
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

STDMETHODIMP CSystemDeviceEnum::CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CMonikerEnum>* e = nullptr;
  HRESULT hr = CComObject<CMonikerEnum>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumMoniker> hold(e);
  const bool aboveDoNotUse = (flags & CDEF_MERIT_ABOVE_DO_NOT_USE) != 0;
  if (category == CLSID_LegacyAmFilterCategory) {
    for (const auto& f : BuiltinFilters()) {
      if (aboveDoNotUse && f.merit <= MERIT_DO_NOT_USE) continue;
      CComPtr<IMoniker> m;
      if (SUCCEEDED(CDeviceMoniker::Make(category, GuidText(*f.clsid), &m))) e->items.push_back(m);
    }
  }
  for (const auto& r : RegistryInstances(category)) {
    if (aboveDoNotUse && r.merit <= MERIT_DO_NOT_USE) continue;
    CComPtr<IMoniker> m;
    if (SUCCEEDED(CDeviceMoniker::Make(category, r.key, &m))) e->items.push_back(m);
  }
  if (e->items.empty()) return S_FALSE;
  *out = hold.Detach();
  return S_OK;
}

HRESULT CDeviceMoniker::Make(REFCLSID category, const std::u16string& key, IMoniker** out) {
  CComObject<CDeviceMoniker>* m = nullptr;
  HRESULT hr = CComObject<CDeviceMoniker>::CreateInstance(&m);
  if (FAILED(hr)) return hr;
  m->m_category = category;
  m->m_key = key;
  return m->QueryInterface(__uuidof(IMoniker), reinterpret_cast<void**>(out));
}

std::u16string CDeviceMoniker::DisplayName() const { return kPrefix + GuidText(m_category) + u"\\" + m_key; }

STDMETHODIMP CDeviceMoniker::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_CDeviceMoniker;
  return S_OK;
}

STDMETHODIMP CDeviceMoniker::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) {
  if (!name) return E_POINTER;
  if (m_key.empty()) return E_UNEXPECTED;
  *name = DshowTaskText(DisplayName().c_str());
  return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CDeviceMoniker::IsEqual(IMoniker* other) {
  if (!other) return E_INVALIDARG;
  LPOLESTR a = nullptr;
  if (FAILED(other->GetDisplayName(nullptr, nullptr, &a)) || !a) return S_FALSE;
  const bool same = DisplayName() == a;
  CoTaskMemFree(a);
  return same ? S_OK : S_FALSE;
}

STDMETHODIMP CDeviceMoniker::Hash(DWORD* hash) {
  if (!hash) return E_POINTER;
  DWORD h = 0;
  for (char16_t c : DisplayName()) h = h * 31 + c;
  *hash = h;
  return S_OK;
}

STDMETHODIMP CDeviceMoniker::BindToObject(IBindCtx*, IMoniker* left, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (left) return E_INVALIDARG;
  if (m_category == CLSID_LegacyAmFilterCategory) {
    CLSID clsid{};
    if (SUCCEEDED(CLSIDFromString(m_key.c_str(), &clsid)))
      if (const FilterEntry* e = BuiltinFind(clsid)) return e->create(clsid, riid, ppv);
  }
  for (const auto& r : RegistryInstances(m_category))
    if (r.key == m_key) return CoCreateInstance(r.clsid, nullptr, CLSCTX_ALL, riid, ppv);
  return MK_E_NOOBJECT;
}

STDMETHODIMP CDeviceMoniker::BindToStorage(IBindCtx*, IMoniker* left, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (left) return E_INVALIDARG;
  if (riid != __uuidof(IPropertyBag)) return E_NOINTERFACE;
  CComObject<CDevicePropertyBag>* bag = nullptr;
  HRESULT hr = CComObject<CDevicePropertyBag>::CreateInstance(&bag);
  if (FAILED(hr)) return hr;
  CComPtr<IPropertyBag> hold(bag);
  bool found = false;
  if (m_category == CLSID_LegacyAmFilterCategory) {
    CLSID clsid{};
    if (SUCCEEDED(CLSIDFromString(m_key.c_str(), &clsid)))
      if (const FilterEntry* e = BuiltinFind(clsid)) {
        bag->values[u"FriendlyName"] = CComVariant(e->name);
        bag->values[u"CLSID"] = CComVariant(m_key.c_str());
        bag->values[u"Merit"] = CComVariant(static_cast<LONG>(e->merit));
        found = true;
      }
  }
  if (!found) {
    const std::u16string path = u"CLSID\\" + GuidText(m_category) + u"\\Instance\\" + m_key;
    CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return MK_E_NOOBJECT;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD n = 256, type = 0;
      BYTE data[2048];
      DWORD bytes = sizeof data;
      if (RegEnumValueW(key, i, name, &n, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
      if ((type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= 2) {
        std::u16string text(reinterpret_cast<const char16_t*>(data), bytes / 2);
        while (!text.empty() && text.back() == 0) text.pop_back();
        bag->values[name] = CComVariant(text.c_str());
      } else if (type == REG_DWORD && bytes == 4) {
        LONG v;
        std::memcpy(&v, data, 4);
        bag->values[name] = CComVariant(v);
      }
    }
  }
  *ppv = hold.Detach();
  return S_OK;
}

STDMETHODIMP CDeviceMoniker::ParseDisplayName(IBindCtx* pbc, IMoniker* left, LPOLESTR name, ULONG* eaten,
                                              IMoniker** out) {
  if (left) return E_INVALIDARG;
  return ParseDisplayName(pbc, name, eaten, out);
}

STDMETHODIMP CDeviceMoniker::ParseDisplayName(IBindCtx*, LPOLESTR name, ULONG* eaten, IMoniker** out) {
  if (!name || !eaten || !out) return E_POINTER;
  *out = nullptr;
  *eaten = 0;
  if (!PrefixIs(name, kPrefix)) return MK_E_SYNTAX;
  const std::u16string rest(name + (std::size(kPrefix) - 1));
  // "{category}\key": a braced identifier of 38 characters, a backslash, a key.
  if (rest.size() < 40 || rest[38] != u'\\') return MK_E_SYNTAX;
  CLSID category{};
  if (FAILED(CLSIDFromString(rest.substr(0, 38).c_str(), &category))) return MK_E_SYNTAX;
  const std::u16string key = rest.substr(39);
  if (key.empty() || key.find(u'\\') != std::u16string::npos) return MK_E_SYNTAX;
  const HRESULT hr = Make(category, key, out);
  if (SUCCEEDED(hr)) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
  return hr;
}

}  // namespace caldre::dshow
