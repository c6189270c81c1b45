// Internal objects of the object part, and the host's activation context.
#include <atlbase.h>
#include <caldrecom.h>

#include "hostcontext.h"
#include "object/objectimpl.h"

HostActivationScope::HostActivationScope() {
  const std::u16string manifest = caldre::com::DefaultManifestPath();
  if (GetFileAttributesW(manifest.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  ACTCTXW description{};
  description.cbSize = sizeof description;
  description.lpSource = manifest.c_str();
  HANDLE context = CreateActCtxW(&description);
  if (context == INVALID_HANDLE_VALUE || !context) return;
  if (ActivateActCtx(context, &cookie_)) {
    context_ = context;
    active_ = true;
  } else {
    ReleaseActCtx(context);
  }
}

HostActivationScope::~HostActivationScope() {
  if (!active_) return;
  DeactivateActCtx(0, cookie_);
  ReleaseActCtx(context_);
}

HRESULT ObjectInternalCreate(const OLECHAR* type, IUnknown** object) {
  if (!type || !*type) return E_NOTIMPL;
  CLSID clsid{};
  if (FAILED(CLSIDFromString(type, &clsid)) && FAILED(CLSIDFromProgID(type, &clsid))) return S_FALSE;
  if (!object) return E_POINTER;
  HostActivationScope scope;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(object));
}
