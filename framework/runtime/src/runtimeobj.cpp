// The process-wide runtime object, activation contexts and the functions
// that work through the runtime object.
#include "runtime/runtimeobj.h"

#include <atomic>

#include <atlbase.h>
#include <objbase.h>

#include "runtime/modules.h"
#include "runtime/synchro.h"
#include "runtime/valuetext.h"
#include "typelib/classes.h"
#include "typelib/internal.h"
#include "typelib/objects.h"

namespace {

// Module globals of the runtime object: the pointer, its frame service and
// their lock.
std::atomic<IKXFactory*> g_runtime{nullptr};
std::atomic<IKXFrameService_I*> g_frameService{nullptr};

CAutoCritSec& RuntimeLock() {
  static CAutoCritSec lock;
  return lock;
}

}  // namespace

IKXFactory* KXFactoryGet() {
  if (IKXFactory* p = g_runtime.load(std::memory_order_acquire)) return p;
  CritSecGuard guard(RuntimeLock().Section());
  if (IKXFactory* p = g_runtime.load(std::memory_order_acquire)) return p;

  IKXFactory* created = nullptr;
  {
    ActCtxScope manifest;
    HRESULT hr = CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  __uuidof(IKXFactory), reinterpret_cast<void**>(&created));
    if (FAILED(hr) || !created) {
      created = nullptr;
      CreateObjectFromModule<IKXFactory>(kRuntimeModuleName, CLSID_KXFactory, &created);
    }
  }
  g_runtime.store(created, std::memory_order_release);
  return created;
}

IKXFrameService_I* RuntimeFrameServiceGet() {
  if (IKXFrameService_I* p = g_frameService.load(std::memory_order_acquire)) return p;
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return nullptr;
  CritSecGuard guard(RuntimeLock().Section());
  if (IKXFrameService_I* p = g_frameService.load(std::memory_order_acquire)) return p;
  IKXFrameService_I* service = nullptr;
  if (FAILED(runtime->QueryInterface(__uuidof(IKXFrameService_I), reinterpret_cast<void**>(&service)))) {
    service = nullptr;
  }
  // Kept with its reference for the life of the process, like the runtime
  // object itself.
  g_frameService.store(service, std::memory_order_release);
  return service;
}

HRESULT ActCtxActivate(ActCtxRecord& record, const OLECHAR* manifestPath) {
  if (record.context) return S_FALSE;
  OLECHAR path[2080 + 16];
  if (!manifestPath) {
    const DWORD n = GetModuleFileNameW(nullptr, path, 2080);
    if (n == 0 || n >= 2080) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    lstrcpyW(path + n, u".manifest");
    manifestPath = path;
  }
  if (GetFileAttributesW(manifestPath) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  ACTCTXW description{};
  description.cbSize = sizeof description;
  description.lpSource = manifestPath;
  HANDLE context = CreateActCtxW(&description);
  if (!context || context == INVALID_HANDLE_VALUE) return E_INVALIDARG;
  ULONG_PTR cookie = 0;
  if (!ActivateActCtx(context, &cookie)) {
    ReleaseActCtx(context);
    record = ActCtxRecord{};
    return S_OK;
  }
  record.context = context;
  record.cookie = cookie;
  return S_OK;
}

void ActCtxDeactivate(ActCtxRecord& record) {
  if (record.cookie) DeactivateActCtx(0, record.cookie);
  if (record.context) ReleaseActCtx(record.context);
  record = ActCtxRecord{};
}

// Bookkeeping only: the platform's GDI+ calls (platform/gdi) need no
// start-up. The token marks that the start was requested; it is never shut
// down.
void GdiplusStartOnce() {
  static CAutoCritSec lock;
  static ULONG_PTR token = 0;
  CritSecGuard guard(lock.Section());
  if (token) return;
  token = 1;
}

HRESULT RuntimeSettingsLoad(const OLECHAR* keyPath, BSTR* attributesOut) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_NOINTERFACE;
  CComQIPtr<IKXConfig> config(runtime);
  if (!config) return E_NOINTERFACE;
  CComBSTR key(keyPath);
  return config->LoadSettings(key, attributesOut);
}

HRESULT StoreDataRemove(IUnknown* object, const OLECHAR* name) {
  if (!object) object = KXFactoryGet();
  CComQIPtr<IKXSideData> side(object);
  if (!side) return E_NOINTERFACE;
  CComBSTR key(name ? name : u"");
  return side->KXDataSet(key, -1, 0);
}

bool ObjectIsLocal(IUnknown* object) {
  CComQIPtr<IKXFrame> frame(object);
  if (!frame) return false;
  DWORD pid = 0;
  frame->KXGetProcessID(&pid);
  return pid == GetCurrentProcessId();
}

bool FrameIsLocal(IUnknown* object) {
  if (!object) return true;
  const DWORD self = GetCurrentProcessId();
  bool answered = false;
  if (CComQIPtr<IKXFrame> frame(object); frame) {
    answered = true;
    DWORD pid = 0;
    if (SUCCEEDED(frame->KXGetProcessID(&pid)) && pid == self) return true;
  }
  if (CComQIPtr<IKXBuffer> buffer(object); buffer) {
    answered = true;
    DWORD pid = 0;
    if (SUCCEEDED(buffer->BufferSharedIdGet(nullptr, &pid, nullptr)) && pid == self) return true;
  }
  if (CComQIPtr<IKXSideData> side(object); side) {
    answered = true;
    CComBSTR name(u"_process_pid_");
    INT size = -1;
    LONGLONG value = 0;
    if (SUCCEEDED(side->KXDataGet(name, &size, &value)) && size >= 0 && value == static_cast<LONGLONG>(self)) {
      return true;
    }
  }
  return !answered;
}

HRESULT FactoryFrameMakeLocal(IUnknown* frame, IKXFrame** out, bool always) {
  if (!frame) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!always && FrameIsLocal(frame)) return frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(out));
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  return runtime->KXFrameMakeLocal(frame, out, always ? TRUE : FALSE);
}

HRESULT BufferMakeLocal(IUnknown* object, IKXBuffer** out, bool always) {
  if (!object) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!always && FrameIsLocal(object)) return object->QueryInterface(__uuidof(IKXBuffer), reinterpret_cast<void**>(out));
  CComQIPtr<IKXBuffer> buffer(object);
  if (!buffer) return E_NOINTERFACE;
  CComQIPtr<IKXBuffersAllocator> allocator(KXFactoryGet());
  if (!allocator) return E_UNEXPECTED;
  int flags = eKXTF_SideDataCopy;
  if (always) flags |= eKXTF_CopyLocal;
  return allocator->KXBufferTransferIPC(buffer, out, static_cast<eKXTransferFlags>(flags));
}

HRESULT FrameCloneViaFactory(IUnknown* frame, IKFrame** out, eKFrameClone cloneType, eKXCC fourcc) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!frame) return E_INVALIDARG;
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return CO_E_CLASS_CREATE_FAILED;
  CComPtr<IKXFrame> clone;
  HRESULT hr = runtime->KXFrameClone(frame, &clone, cloneType, fourcc);
  if (FAILED(hr)) return hr;
  if (!clone) return E_UNEXPECTED;
  return clone->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(out));
}

HRESULT RuntimeFrameCreate(INT bytes, IKXFrame** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  return runtime->KXFrameCreatePlain(bytes, out);
}

HRESULT RuntimeFrameLoad(const OLECHAR* path, IKFrame** out, const OLECHAR* options) {
  IKXFrameService_I* service = RuntimeFrameServiceGet();
  if (!service) return E_UNEXPECTED;
  CComBSTR file(path), text(options ? options : u"");
  return service->FrameServiceLoad(file, out, text);
}

HRESULT ObjectCreateInstance(IKObject** out, REFCLSID clsid, IUnknown* outer, DWORD context) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return CoCreateInstance(clsid, outer, context, __uuidof(IKObject), reinterpret_cast<void**>(out));
}

HRESULT InternalObjectCreate(void** out, REFCLSID clsid, REFIID iid, IUnknown* outer, DWORD context) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return CoCreateInstance(clsid, outer, context, iid, out);
}

bool RuntimePropBoolGet(const OLECHAR* name, bool defaultValue) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime || !name) return defaultValue;
  CComQIPtr<IKProps> props(runtime);
  if (!props) return defaultValue;
  CComBSTR key(name);
  CComBSTR value;
  if (FAILED(props->PropsGet(key, &value)) || !value) return defaultValue;
  return BoolTextParse(value);
}
