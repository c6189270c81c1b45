// Objects published by name in the running-object table.
#include "runtime/objtable.h"

#include <atlbase.h>

namespace {

HRESULT NamedMoniker(const OLECHAR* name, IRunningObjectTable** table, IMoniker** moniker) {
  HRESULT hr = GetRunningObjectTable(0, table);
  if (FAILED(hr)) return hr;
  if (!*table) return E_UNEXPECTED;
  return CreateItemMoniker(u"!", name ? name : u"", moniker);
}

}  // namespace

HRESULT ObjectTableLookup(const OLECHAR* name, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IRunningObjectTable> table;
  CComPtr<IMoniker> moniker;
  const HRESULT hr = NamedMoniker(name, &table, &moniker);
  if (FAILED(hr)) return hr;
  return table->GetObject(moniker, out);
}

HRESULT ObjectTableAdd(const OLECHAR* name, IUnknown* object, DWORD* cookieOut, DWORD flags) {
  if (cookieOut) *cookieOut = 0;
  if (!object) return E_INVALIDARG;
  CComPtr<IRunningObjectTable> table;
  CComPtr<IMoniker> moniker;
  const HRESULT hr = NamedMoniker(name, &table, &moniker);
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  const HRESULT registered = table->Register(flags, object, moniker, &cookie);
  if (cookieOut) *cookieOut = cookie;
  return registered;
}
