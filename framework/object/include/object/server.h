// Out-of-process hosting, client side: objects created in the framework's
// object server ("KServer.exe", outside this system) and reached through
// the running-object table, with the in-process creation as the fall-back.
//
// Start protocol: the server is started with a command line that names the
// class and this process; it creates the object, registers it in the
// running-object table under the ready event's name
// "KServer::<class identifier>::<server process id, %08X>" and sets that
// event. It ends when the event "KServer::<server process id>" is set.
//
// The server executable is only ever taken from this module's folder or
// the host executable's folder.
#pragma once

#include <string>

#include <atlbase.h>

#include <runtime/synchro.h>
#include <typelib/playlist.h>

// The record of one server process (all zero when none runs).
struct ServerProcessInfo {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DWORD processId = 0;
  DWORD threadId = 0;
};

// The name of the server executable.
inline constexpr OLECHAR kServerFileName[] = u"KServer.exe";
// Waits of the protocol, in milliseconds.
inline constexpr DWORD kServerReaderStartWait = 10000;
inline constexpr DWORD kServerStopWait = 1000;

// Whether the path names an existing file or folder.
bool FilePresent(const OLECHAR* path);
// The server executable: "KServer.exe" in this module's folder, else in the
// host executable's folder; empty when neither holds it.
std::u16string ServerPathGet();
// The text an object (the runtime object when none is given) keeps under a
// name in its side data; empty when none.
CComBSTR StoreTextGet(IUnknown* object, const OLECHAR* name);

// Stops a recorded server: sets its quit event, waits up to `waitMs` for it
// to end and kills it when it does not (E_ABORT); closes both handles and
// clears the record. S_FALSE when no server is recorded.
HRESULT ServerStop(ServerProcessInfo& info, DWORD waitMs);
inline HRESULT ServerProcessStop(ServerProcessInfo& info, DWORD waitMs) { return ServerStop(info, waitMs); }
// Closes the record's handles and clears it; the process goes on.
void ServerRecordClose(ServerProcessInfo& info);

// Marks an object made in a server so that it does not start a server
// itself ("external_process" false). E_NOINTERFACE without IKProps and
// IKXProps.
HRESULT ExternalModeSet(IUnknown* object, bool mark);

// One object that may live in a server process.
class ExternalObjectHolder {
 public:
  ExternalObjectHolder() = default;
  ~ExternalObjectHolder();
  ExternalObjectHolder(const ExternalObjectHolder&) = delete;
  ExternalObjectHolder& operator=(const ExternalObjectHolder&) = delete;

  bool Empty();
  // The held object asked for Q: E_UNEXPECTED when empty.
  template <class Q>
  HRESULT Get(Q** out) {
    CritSecGuard g(lock.Section());
    if (!object) return E_UNEXPECTED;
    return object->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
  }
  // Holds an object created in this process (its interface `objectIid`);
  // E_NOINTERFACE when it lacks it.
  HRESULT LocalSet(IUnknown* created);
  DWORD ServerProcessIdGet();

  CAutoCritSec lock;
  // The interface the held object is asked for when it is made or set: the
  // file object's reader by default; a holder of another class names its
  // own before the first creation (the HTML overlay's browser object:
  // IKXBrowser).
  IID objectIid = __uuidof(IKFile);
  CComPtr<IUnknown> object;  // answers objectIid
  ServerProcessInfo server;
  std::u16string serverPath;  // found on first use and kept
  OLECHAR modulePath[2048] = {};  // the module to create the class from; may be empty
};

// Creates the class in a server process (the holder's server path, else
// ServerPathGet; in this process when there is none): S_OK, the start's
// system error, HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the server does not
// announce the object in time, HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED)
// when it ends first, E_FAIL when the object cannot be had.
HRESULT ServerObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid, DWORD waitMs, const OLECHAR* name,
                           const OLECHAR* extra);
// Creates the class in this process (from the holder's module when it names
// one, else by activation).
HRESULT LocalObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid);
// The holder's create operation: in a server with `external`, else here.
HRESULT ExternalObjectCreate(ExternalObjectHolder& holder, REFCLSID clsid, DWORD waitMs, bool external);
// Lets go of the held object: tells it that this process no longer uses it
// (IKXExternal); when that answers that no client is left, a server is
// recorded and `stopServer` is set, the server is stopped (`waitMs`).
// Otherwise a recorded server goes on and this process closes its handles
// to it. Returns the stopped server's process id, or 0.
DWORD ExternalObjectClose(ExternalObjectHolder& holder, DWORD waitMs, bool stopServer);

// A reader created in a server for one reader slot of a file object: the
// slot's previous server is stopped, the new one started and waited for (up
// to 10000 ms), the object looked up and asked for `iid`, the runtime's
// "gpu_pipeline" copied to it; the slot's record is written under `lock`.
// S_OK, the start's system error, E_UNEXPECTED (no announcement), E_FAIL.
HRESULT ReaderServerStart(ServerProcessInfo& slot, CRITICAL_SECTION* lock, const OLECHAR* serverPath,
                          REFCLSID clsid, REFIID iid, void** reader);
