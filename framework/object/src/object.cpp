// Internal objects of the object part.
#include <atlbase.h>

#include <runtime/runtimeobj.h>

#include "object/objectimpl.h"

HRESULT ObjectInternalCreate(const OLECHAR* type, IUnknown** object) {
  if (!type || !*type) return E_NOTIMPL;
  CLSID clsid{};
  if (FAILED(CLSIDFromString(type, &clsid)) && FAILED(CLSIDFromProgID(type, &clsid))) return S_FALSE;
  if (!object) return E_POINTER;
  ActCtxScope scope;  // a manifest that cannot be activated does not stop the creation
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(object));
}
