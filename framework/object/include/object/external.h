// Client processes of an object that other processes use, and the names
// registered in the running-object table.
//
// IKXExternalImpl<T> keeps the processes that registered as clients of the
// object (a repeated registration only counts up), watches them on a thread
// of its own (every 200 ms while any is listed) and keeps an event that is
// set while no client is left, so that a server can end when its last
// client is gone.
#pragma once

#include <map>

#include <atlbase.h>

#include <runtime/stringlist.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/objects.h>

// The names registered in the running-object table (each without its first
// character, the item moniker's "!") that begin with `prefix` (all of them
// for an empty prefix), appended to `names`. S_OK when `names` holds an
// entry afterwards, S_FALSE when it is empty; the failure of the table, its
// enumeration or the bind context.
HRESULT ObjectTableNamesGet(const OLECHAR* prefix, StringList& names);

// The client table and its watch thread, shared by every instance.
class CKXExternalClients {
 public:
  CKXExternalClients();
  ~CKXExternalClients();
  CKXExternalClients(const CKXExternalClients&) = delete;
  CKXExternalClients& operator=(const CKXExternalClients&) = delete;

  HRESULT ClientAdd(DWORD processId);
  HRESULT ClientRemove(DWORD processId);
  // Drops the clients whose process has ended (all of them once the part
  // is being released); S_FALSE (1) when none is left, S_OK (0) otherwise.
  // `event` (may be null) receives the no-clients event, which the part
  // keeps owning.
  HRESULT ClientsCheck(HANDLE* event);
  int ClientCount();
  int WatchStateGet() { return m_watch.ThreadStateGet(nullptr); }
  // The lock the object's external access shares (the running-object-table
  // registration of its sender).
  CRITICAL_SECTION& Lock() { return m_lock.Section(); }

 private:
  struct Client {
    HANDLE process = nullptr;  // SYNCHRONIZE only; null when it could not be opened
    LONG count = 0;
  };
  void EventMake();
  HRESULT ClientsCheckLocked(HANDLE* event);
  static unsigned __stdcall WatchProc(void* self);

  CAutoCritSec m_lock;
  std::map<DWORD, Client> m_clients;
  HANDLE m_noClients = nullptr;
  bool m_release = false;
  bool m_watchEnding = false;
  CSimpleThreadBase<CKXExternalClients> m_watch;
};

template <class T>
class ATL_NO_VTABLE IKXExternalImpl : public IKXExternal {
 public:
  STDMETHOD(ExternalProcessIdGet)(DWORD* _pdwProcessId) override {
    if (!_pdwProcessId) return E_POINTER;
    *_pdwProcessId = GetCurrentProcessId();
    return S_OK;
  }
  STDMETHOD(ExternalClientAdd)(DWORD _dwProcessId) override { return m_external.ClientAdd(_dwProcessId); }
  STDMETHOD(ExternalClientRemove)(DWORD _dwProcessId) override { return m_external.ClientRemove(_dwProcessId); }
  STDMETHOD(ExternalClientsCheck)(HANDLE* _phNoClients) override { return m_external.ClientsCheck(_phNoClients); }

  CKXExternalClients& ExternalClients() { return m_external; }
  CRITICAL_SECTION& ExternalLock() { return m_external.Lock(); }
  // The running-object-table registration of the object's external access.
  DWORD m_dwExternalCookie = 0;

 private:
  CKXExternalClients m_external;
};
