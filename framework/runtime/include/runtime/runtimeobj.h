// The process-wide runtime object and the activation of the host's
// manifest.
//
// The runtime object is the one instance of the class KXFactory of the
// runtime module. Every module gets it through KXFactoryGet: once, under
// the module's runtime lock, it is created by class identifier with the
// host's manifest active (in-process), and when that fails the runtime
// module is loaded by name from this module's folder (CreateObjectFromModule).
// The pointer is borrowed: callers neither AddRef nor Release it; the module
// keeps its one reference for the life of the process. A failed attempt is
// not remembered.
#pragma once

#include <windows.h>
#include <win32/actctx.h>

#include "typelib/frames.h"
#include "typelib/objects.h"
#include "typelib/types.h"

#ifndef CO_E_CLASS_CREATE_FAILED
#define CO_E_CLASS_CREATE_FAILED ((HRESULT)0x80080001L)
#endif

// The runtime module's file name.
inline constexpr OLECHAR kRuntimeModuleName[] = u"Korvane.Runtime.dll";

IKXFactory* KXFactoryGet();
inline IKXFactory* RuntimeObjectGet() { return KXFactoryGet(); }

// The runtime object's frame service (its internal interface, declared in
// <typelib/internal.h>; it makes plain frames for audio processing):
// asked for once under the runtime lock and kept, borrowed like the runtime
// object. Null without the runtime object or the interface (not
// remembered: the next call asks again).
struct IKXFrameService_I;
IKXFrameService_I* RuntimeFrameServiceGet();

// An activated context: its handle and activation cookie, both 0 when
// nothing is active.
struct ActCtxRecord {
  HANDLE context = nullptr;
  ULONG_PTR cookie = 0;
};

// Activates the context of a manifest on this thread (by default the host
// executable's path followed by ".manifest"). S_OK, also when only the
// activation failed (the record then stays empty); S_FALSE when the record
// already holds a context; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when
// the manifest file does not exist; E_INVALIDARG when the context cannot be
// created.
HRESULT ActCtxActivate(ActCtxRecord& record, const OLECHAR* manifestPath = nullptr);
// Deactivates and releases what the record holds, and clears it.
void ActCtxDeactivate(ActCtxRecord& record);

// The pair as a scope: the host's manifest is active from construction to
// the end of the scope, on every exit path.
class ActCtxScope {
 public:
  explicit ActCtxScope(const OLECHAR* manifestPath = nullptr) : result_(ActCtxActivate(record_, manifestPath)) {}
  ~ActCtxScope() { ActCtxDeactivate(record_); }
  ActCtxScope(const ActCtxScope&) = delete;
  ActCtxScope& operator=(const ActCtxScope&) = delete;
  HRESULT Result() const { return result_; }
  bool Active() const { return record_.cookie != 0; }

 private:
  ActCtxRecord record_;
  HRESULT result_;
};

// Starts GDI+ once per module (never shut down).
void GdiplusStartOnce();
inline void GdiPlusStartOnce() { GdiplusStartOnce(); }

// The settings saved under a key path, through the runtime object's
// IKXConfig: its LoadSettings result (S_FALSE: nothing saved), or
// E_NOINTERFACE without the runtime object or that interface.
HRESULT RuntimeSettingsLoad(const OLECHAR* keyPath, BSTR* attributesOut);
inline HRESULT ConfigSettingsLoad(const OLECHAR* keyPath, BSTR* attributesOut) {
  return RuntimeSettingsLoad(keyPath, attributesOut);
}

// Removes a named data item of an object's side data (of the runtime object
// when none is given). E_NOINTERFACE without side data.
HRESULT StoreDataRemove(IUnknown* object, const OLECHAR* name);
inline HRESULT StoreValueRemove(IUnknown* object, const OLECHAR* name) { return StoreDataRemove(object, name); }

// Whether an object belongs to this process: by its frame's process, else
// its buffer's, else its side-data item "_process_pid_"; an object with
// none of the three interfaces counts as local.
bool FrameIsLocal(IUnknown* object);
// The narrow test of the frame receivers: true only for an object whose
// frame face (IKXFrame) names this process; no object, no frame face or an
// unreadable process is not local.
bool ObjectIsLocal(IUnknown* object);

// A frame usable in this process: the frame's own IKXFrame when it is local
// and no copy is forced, else the runtime object's copy. E_INVALIDARG for
// no frame, E_UNEXPECTED without the runtime object.
HRESULT FactoryFrameMakeLocal(IUnknown* frame, IKXFrame** out, bool always);
// The same for a buffer: a transfer through the runtime object's
// IKXBuffersAllocator with side data (and forced copy when `always`).
HRESULT BufferMakeLocal(IUnknown* object, IKXBuffer** out, bool always);

// A clone of a frame made by the runtime object, as IKFrame. E_INVALIDARG
// for no frame, CO_E_CLASS_CREATE_FAILED without the runtime object.
HRESULT FrameCloneViaFactory(IUnknown* frame, IKFrame** out, eKFrameClone cloneType, eKXCC fourcc);
// A frame with a plain video buffer of `bytes` bytes. E_UNEXPECTED without
// the runtime object.
HRESULT RuntimeFrameCreate(INT bytes, IKXFrame** out);
// A picture file loaded as a frame by the runtime object's frame service
// (its file-load method, with the options text; callers pass none). The
// service's result; E_UNEXPECTED without the runtime or its frame service,
// the out frame then left as it was.
HRESULT RuntimeFrameLoad(const OLECHAR* path, IKFrame** out, const OLECHAR* options = nullptr);
inline HRESULT RuntimeFrameLoadFile(const OLECHAR* path, IKFrame** out, const OLECHAR* options = nullptr) {
  return RuntimeFrameLoad(path, out, options);
}
// An object of a framework class created by class identifier, asked for
// IKObject (all server contexts by default); the creation's result.
HRESULT ObjectCreateInstance(IKObject** out, REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL);
// The same asking for another (internal) interface.
HRESULT InternalObjectCreate(void** out, REFCLSID clsid, REFIID iid, IUnknown* outer = nullptr,
                             DWORD context = CLSCTX_INPROC_SERVER);

// A property of the runtime object read as a flag; the default when there
// is no runtime object or no such property.
bool RuntimePropBoolGet(const OLECHAR* name, bool defaultValue);
