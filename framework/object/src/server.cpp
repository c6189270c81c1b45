// Out-of-process hosting, client side.
#include "object/server.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <objbase.h>
#include <objidl.h>

#include <runtime/frameaccess.h>
#include <runtime/modules.h>
#include <runtime/objtable.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "object/objerror.h"
#include "object/propsutil.h"
#include "object/runtimeobject.h"
#include "object/services.h"

namespace {

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::strlen(s)); }

std::u16string Hex8(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
  return Ascii(text);
}

std::u16string GuidText(REFGUID guid) {
  OLECHAR text[CHARS_IN_GUID] = {};
  StringFromGUID2(guid, text, CHARS_IN_GUID);
  return text;
}

// The folder part of a path, with its last separator ("" when none).
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  if (slash != std::u16string::npos) return path.substr(0, slash + 1);
  const size_t colon = path.rfind(u':');
  return colon != std::u16string::npos ? path.substr(0, colon + 1) : std::u16string();
}

std::u16string ReadyEventName(REFCLSID clsid, DWORD serverId) {
  return u"KServer::" + GuidText(clsid) + u"::" + Hex8(serverId);
}

// Every interface the proxy module must be ready to marshal, asked of a new
// server object once each, in this order, before it is used.
const IID* const kServerObjectProbe[] = {
    &__uuidof(IKProps),   &__uuidof(IKObject_I), &__uuidof(IKFile),      &__uuidof(IKDevice_I),
    &__uuidof(IKFormat),  &__uuidof(IKSource),   &__uuidof(IKSource_I),  &__uuidof(IKReceiver_I),
    &__uuidof(IKWriter),  &__uuidof(IKXProps),   &__uuidof(IKXReader),   &__uuidof(IKXDevice),
    &__uuidof(IKXFormat), &__uuidof(IKXSource),  &__uuidof(IKXSource_I), &__uuidof(IKXExternal)};

HRESULT LastError() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Starts the server with its command line (no handles inherited, no
// environment or folder of its own).
HRESULT ServerLaunch(std::u16string commandLine, ServerProcessInfo& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi))
    return LastError();
  info.process = pi.hProcess;
  info.thread = pi.hThread;
  info.processId = pi.dwProcessId;
  info.threadId = pi.dwThreadId;
  return S_OK;
}

// Waits for the server's ready event or its end. WAIT_OBJECT_0: ready;
// WAIT_OBJECT_0 + 1: ended; WAIT_TIMEOUT, or WAIT_FAILED.
DWORD ServerReadyWait(REFCLSID clsid, const ServerProcessInfo& info, DWORD waitMs) {
  const std::u16string name = ReadyEventName(clsid, info.processId);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!ready) return WAIT_FAILED;
  const HANDLE handles[2] = {ready, info.process};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, waitMs);
  CloseHandle(ready);
  return r;
}

// Copies this process's runtime "gpu_pipeline" to the remote object's
// runtime, so that the server uses the same GPU pipeline.
void GpuPipelineCopy(IUnknown* object) {
  CComBSTR value = ObjectPropGetBstr(nullptr, u"gpu_pipeline");
  ObjectPropSet(object, u"runtime::gpu_pipeline", value.m_str ? value.m_str : u"");
}

// The proxy module's registration in the running-object table, once per
// process; its cookie is kept in the runtime's side data.
void ProxyRegister() {
  if (StoreValueGet(nullptr, u"__KVProxyCookie__") != 0) return;
  CComPtr<IUnknown> proxy;
  if (FAILED(CoCreateInstance(CLSID_KVProxy, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&proxy))) ||
      !proxy)
    return;
  const std::u16string name = u"__KVProxy" + Hex8(GetCurrentProcessId()) + u"__";
  DWORD cookie = 0;
  if (SUCCEEDED(ObjectTableAdd(name.c_str(), proxy, &cookie, ROTFLAGS_REGISTRATIONKEEPSALIVE)))
    StoreValueSet(nullptr, u"__KVProxyCookie__", static_cast<LONGLONG>(cookie), 0);
}

void HolderRelease(ExternalObjectHolder& holder) {
  ExternalObjectClose(holder, 5000, true);
}

}  // namespace

bool FilePresent(const OLECHAR* path) {
  return path && *path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

std::u16string ServerPathGet() {
  OLECHAR buffer[1040] = {};
  std::vector<std::u16string> places;
  if (ModuleFileNameGet(buffer, 1040)) places.emplace_back(buffer);
  buffer[0] = 0;
  if (GetModuleFileNameW(nullptr, buffer, 1040)) places.emplace_back(buffer);
  for (const std::u16string& place : places) {
    const std::u16string candidate = FolderOf(place) + kServerFileName;
    if (FilePresent(candidate.c_str())) return candidate;
  }
  return {};
}

CComBSTR StoreTextGet(IUnknown* object, const OLECHAR* name) { return StoreStringGet(object, name); }

void ServerRecordClose(ServerProcessInfo& info) {
  if (info.process) CloseHandle(info.process);
  if (info.thread) CloseHandle(info.thread);
  info = ServerProcessInfo{};
}

HRESULT ServerStop(ServerProcessInfo& info, DWORD waitMs) {
  if (!info.processId) return S_FALSE;
  const std::u16string name = u"KServer::" + Hex8(info.processId);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (quit) SetEvent(quit);
  HRESULT hr = S_OK;
  if (info.process && WaitForSingleObject(info.process, waitMs) != WAIT_OBJECT_0) {
    TerminateProcess(info.process, 0xFFFFFFFFu);
    hr = E_ABORT;
  }
  if (quit) CloseHandle(quit);
  ServerRecordClose(info);
  return hr;
}

HRESULT ExternalModeSet(IUnknown* object, bool mark) {
  CComQIPtr<IKProps> props(object);
  CComQIPtr<IKXProps> xprops(object);
  if (!props && !xprops) return E_NOINTERFACE;
  if (mark) {
    CComBSTR name(u"external_process"), value(u"false");
    if (props) props->PropsSet(name, value);
    else xprops->PropsSet(name, value);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// The holder
// ---------------------------------------------------------------------------

ExternalObjectHolder::~ExternalObjectHolder() { HolderRelease(*this); }

bool ExternalObjectHolder::Empty() {
  CritSecGuard g(lock.Section());
  return !object;
}

HRESULT ExternalObjectHolder::LocalSet(IUnknown* created) {
  CComPtr<IUnknown> held;
  if (!created || FAILED(created->QueryInterface(objectIid, reinterpret_cast<void**>(&held))) || !held)
    return E_NOINTERFACE;
  CritSecGuard g(lock.Section());
  object = held;
  return S_OK;
}

DWORD ExternalObjectHolder::ServerProcessIdGet() {
  CritSecGuard g(lock.Section());
  return server.processId;
}

DWORD ExternalObjectClose(ExternalObjectHolder& holder, DWORD waitMs, bool stopServer) {
  CritSecGuard g(holder.lock.Section());
  HRESULT hr = E_NOINTERFACE;
  if (holder.object) {
    CComQIPtr<IKXExternal> external(holder.object);
    if (external) hr = external->ExternalClientRemove(GetCurrentProcessId());
  }
  DWORD stopped = 0;
  if (hr == S_OK && holder.server.processId && stopServer) {
    // This process was the server's last client: the server ends.
    stopped = holder.server.processId;
    ServerStop(holder.server, waitMs);
  } else if (holder.object) {
    // A server that other processes still use goes on; this process lets go
    // of it with the object (its handles are closed, the record cleared), so
    // that the next creation does not write over handles still open.
    ServerRecordClose(holder.server);
  }
  holder.object.Release();
  return stopped;
}

HRESULT LocalObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid) {
  HolderRelease(holder);
  CritSecGuard g(holder.lock.Section());
  ActCtxScope scope;
  CComPtr<IUnknown> created;
  HRESULT hr = E_FAIL;
  if (holder.modulePath[0])
    hr = CreateObjectFromModuleIID(holder.modulePath, clsid, holder.objectIid, reinterpret_cast<void**>(&created));
  if (!holder.modulePath[0] || FAILED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, holder.objectIid, reinterpret_cast<void**>(&created));
  if (SUCCEEDED(hr) && !created) hr = E_FAIL;
  if (SUCCEEDED(hr)) holder.object = created;
  return hr;
}

HRESULT ServerObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid, DWORD waitMs, const OLECHAR* name,
                           const OLECHAR* extra) {
  HolderRelease(holder);
  CritSecGuard g(holder.lock.Section());
  if (holder.serverPath.empty()) holder.serverPath = ServerPathGet();
  if (holder.serverPath.empty()) {
    g.CritSecUnlock();
    return LocalObjectCreate(holder, clsid);
  }
  ProxyRegister();
  // The extra field: the module to create the class from (made absolute
  // against this module's folder; file names keep their letter case), else
  // the caller's text; without a module the host's manifest when it exists.
  std::u16string extraText = holder.modulePath[0] ? holder.modulePath : (extra ? extra : u"");
  if (!extraText.empty()) {
    OLECHAR self[1040] = {};
    ModuleFileNameGet(self, 1040);
    CComBSTR absolute(extraText.c_str());
    PathMakeAbsolute(absolute, self);
    if (absolute.m_str) extraText = absolute.m_str;
  }
  if (!holder.modulePath[0]) {
    OLECHAR exe[1040] = {};
    GetModuleFileNameW(nullptr, exe, 1040);
    const std::u16string manifest = std::u16string(exe) + u".manifest";
    if (FilePresent(manifest.c_str())) extraText = manifest;
  }
  const std::u16string clsidText = GuidText(clsid);
  const std::u16string pid = Ascii(std::to_string(GetCurrentProcessId()).c_str());
  std::u16string commandLine = u"\"" + holder.serverPath + u"\" " + clsidText + u" " + pid + u" ";
  if (!extraText.empty() && name) commandLine += u"\"" + std::u16string(name) + u"\" " + extraText;
  else if (!extraText.empty()) commandLine += extraText;
  else commandLine += name ? name : u"";
  if (commandLine.size() >= 4160) commandLine.resize(4159);
  ServerProcessInfo started;
  HRESULT hr = ServerLaunch(commandLine, started);
  if (FAILED(hr)) return hr;
  const DWORD r = ServerReadyWait(clsid, started, waitMs);
  if (r != WAIT_OBJECT_0) {
    ServerStop(started, kServerStopWait);
    return r == WAIT_TIMEOUT ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED);
  }
  CComPtr<IUnknown> remote;
  {
    ActCtxScope scope;
    const std::u16string registered = name && *name ? std::u16string(name) : ReadyEventName(clsid, started.processId);
    ObjectTableLookup(registered.c_str(), &remote);
  }
  if (remote) {
    for (const IID* iid : kServerObjectProbe) {
      CComPtr<IUnknown> probe;
      remote->QueryInterface(*iid, reinterpret_cast<void**>(&probe));
    }
  }
  CComPtr<IUnknown> held;
  if (remote) remote->QueryInterface(holder.objectIid, reinterpret_cast<void**>(&held));
  if (!held) {
    ServerStop(started, kServerStopWait);
    return E_FAIL;
  }
  GpuPipelineCopy(remote);
  holder.object = held;
  holder.server = started;
  ExternalModeSet(remote, true);
  return S_OK;
}

HRESULT ExternalObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid, DWORD waitMs, bool external) {
  return external ? ServerObjectCreate(holder, clsid, waitMs, nullptr, nullptr) : LocalObjectCreate(holder, clsid);
}

HRESULT ReaderServerStart(ServerProcessInfo& slot, CRITICAL_SECTION* lock, const OLECHAR* serverPath, REFCLSID clsid,
                          REFIID iid, void** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  // The slot's record is taken under the lock and its server stopped after
  // it: a stop may wait a second or more, and other file operations need
  // the lock meanwhile.
  ServerProcessInfo previous;
  {
    CritSecGuard g(lock);
    std::swap(previous, slot);
  }
  ServerStop(previous, kServerStopWait);
  const std::u16string commandLine = u"\"" + std::u16string(serverPath ? serverPath : u"") + u"\" " +
                                     GuidText(clsid) + u" " + Ascii(std::to_string(GetCurrentProcessId()).c_str());
  ServerProcessInfo started;
  HRESULT hr = ServerLaunch(commandLine.size() < 1024 ? commandLine : commandLine.substr(0, 1023), started);
  if (FAILED(hr)) return hr;
  if (ServerReadyWait(clsid, started, kServerReaderStartWait) != WAIT_OBJECT_0) {
    ServerStop(started, kServerStopWait);
    return E_UNEXPECTED;
  }
  CComPtr<IUnknown> remote;
  {
    ActCtxScope scope;
    hr = ObjectTableLookup(ReadyEventName(clsid, started.processId).c_str(), &remote);
  }
  if (FAILED(hr) || !remote) {
    ServerStop(started, kServerStopWait);
    return E_FAIL;
  }
  for (const IID* probeIid : {&__uuidof(IKProps), &__uuidof(IKFile)}) {
    CComPtr<IUnknown> probe;
    remote->QueryInterface(*probeIid, reinterpret_cast<void**>(&probe));
  }
  if (FAILED(remote->QueryInterface(iid, reader)) || !*reader) {
    *reader = nullptr;
    ServerStop(started, kServerStopWait);
    return E_FAIL;
  }
  GpuPipelineCopy(remote);
  {
    CritSecGuard g(lock);
    std::swap(previous, slot);  // a start that ran beside this one recorded its server meanwhile
    slot = started;
  }
  ServerStop(previous, kServerStopWait);
  return S_OK;
}
