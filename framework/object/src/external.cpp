// Client processes and running-object-table names.
#include "object/external.h"

#include <objbase.h>
#include <objidl.h>

#include "object/propsutil.h"

namespace {

// A process handle that can only be waited on; null when it cannot be
// opened.
HANDLE ClientProcessOpen(DWORD processId) { return OpenProcess(SYNCHRONIZE, FALSE, processId); }

// Whether a listed client is gone: its process ended, or its handle is
// missing or broken (a wait on it does not time out).
bool ClientGone(HANDLE process) { return WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

}  // namespace

HRESULT ObjectTableNamesGet(const OLECHAR* prefix, StringList& names) {
  CComPtr<IRunningObjectTable> table;
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumMoniker> monikers;
  hr = table->EnumRunning(&monikers);
  if (FAILED(hr)) return hr;
  CComPtr<IBindCtx> context;
  hr = CreateBindCtx(0, &context);
  if (FAILED(hr)) return hr;
  if (names.count == 0) StringListInit(names);
  const size_t prefixLength = prefix ? std::u16string_view(prefix).size() : 0;
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK || !moniker) break;
    LPOLESTR display = nullptr;
    if (FAILED(moniker->GetDisplayName(context, nullptr, &display)) || !display) continue;
    const std::u16string_view text = *display ? std::u16string_view(display + 1) : std::u16string_view();
    if (prefixLength == 0 || (text.size() >= prefixLength && text.substr(0, prefixLength) == prefix))
      StringListAdd(names, text.data(), static_cast<int>(text.size()));
    CoTaskMemFree(display);
  }
  return StringListSize(names) > 0 ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// The client table
// ---------------------------------------------------------------------------

CKXExternalClients::CKXExternalClients() = default;

CKXExternalClients::~CKXExternalClients() {
  {
    CritSecGuard g(m_lock.Section());
    m_release = true;  // every client counts as gone from now on
  }
  m_watch.ThreadStop(INFINITE, false, true);
  CritSecGuard g(m_lock.Section());
  for (auto& entry : m_clients)
    if (entry.second.process) CloseHandle(entry.second.process);
  m_clients.clear();
  if (m_noClients) CloseHandle(m_noClients);
  m_noClients = nullptr;
}

void CKXExternalClients::EventMake() {
  if (!m_noClients) m_noClients = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

HRESULT CKXExternalClients::ClientAdd(DWORD processId) {
  CritSecGuard g(m_lock.Section());
  EventMake();
  if (m_noClients) ResetEvent(m_noClients);
  HRESULT hr = S_OK;
  auto it = m_clients.find(processId);
  if (it == m_clients.end()) {
    Client c;
    c.process = ClientProcessOpen(processId);
    c.count = 1;
    m_clients.emplace(processId, c);
  } else {
    InterlockedIncrement(&it->second.count);
    hr = S_FALSE;
  }
  // A watch thread that has decided to end (it found no client a moment
  // ago) would not see this client: a new one is started after it.
  if (m_watchEnding || m_watch.ThreadStateGet(nullptr) == 0) {
    m_watchEnding = false;
    m_watch.ThreadStart(this, &WatchProc, 0);
  }
  return hr;
}

HRESULT CKXExternalClients::ClientRemove(DWORD processId) {
  CritSecGuard g(m_lock.Section());
  auto it = m_clients.find(processId);
  if (it == m_clients.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (InterlockedDecrement(&it->second.count) <= 0) {
    if (it->second.process) CloseHandle(it->second.process);
    m_clients.erase(it);
  }
  if (!m_clients.empty()) return S_FALSE;
  EventMake();
  if (m_noClients) SetEvent(m_noClients);
  return S_OK;
}

HRESULT CKXExternalClients::ClientsCheck(HANDLE* event) {
  CritSecGuard g(m_lock.Section());
  return ClientsCheckLocked(event);
}

HRESULT CKXExternalClients::ClientsCheckLocked(HANDLE* event) {
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if (m_release || ClientGone(it->second.process)) {
      if (it->second.process) CloseHandle(it->second.process);
      it = m_clients.erase(it);
    } else {
      ++it;
    }
  }
  EventMake();
  if (event) *event = m_noClients;
  if (!m_clients.empty()) return S_OK;
  if (m_noClients) SetEvent(m_noClients);
  return S_FALSE;
}

int CKXExternalClients::ClientCount() {
  CritSecGuard g(m_lock.Section());
  return static_cast<int>(m_clients.size());
}

unsigned __stdcall CKXExternalClients::WatchProc(void* self) {
  auto* part = static_cast<CKXExternalClients*>(self);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  while (part->m_watch.ThreadRunning()) {
    WaitForSingleObject(part->m_watch.ThreadWakeEvent(), 200);
    if (!part->m_watch.ThreadRunning()) break;
    CritSecGuard g(part->m_lock.Section());
    if (part->ClientsCheckLocked(nullptr) != S_OK) {
      part->m_watchEnding = true;  // no client left: the thread ends
      break;
    }
  }
  CoUninitialize();
  return 0;
}
