// MkParseDisplayName: "@<progid>:<rest>" names the class that parses the
// whole name (its IParseDisplayName), found through the program identifier
// as activation finds it (the manifest in effect, then the registry). Other
// forms (file paths, item names) are not parsed here.
#include <objbase.h>

#include <string>

STDAPI MkParseDisplayName(LPBC pbc, LPCOLESTR name, ULONG* eaten, LPMONIKER* out) {
  if (!out || !eaten) return E_POINTER;
  *out = nullptr;
  *eaten = 0;
  if (!pbc || !name) return E_INVALIDARG;
  if (name[0] != u'@') return MK_E_SYNTAX;
  const OLECHAR* colon = name + 1;
  while (*colon && *colon != u':') ++colon;
  if (!*colon || colon == name + 1) return MK_E_SYNTAX;
  const std::u16string progid(name + 1, colon);
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progid.c_str(), &clsid))) return MK_E_SYNTAX;
  IParseDisplayName* parser = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IParseDisplayName),
                                reinterpret_cast<void**>(&parser));
  if (FAILED(hr)) return hr == E_NOINTERFACE ? MK_E_SYNTAX : hr;
  hr = parser->ParseDisplayName(pbc, const_cast<LPOLESTR>(name), eaten, out);
  parser->Release();
  return hr;
}
