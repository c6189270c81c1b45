// The worker-thread base.
#include "runtime/thread.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <objbase.h>
#include <win32/message.h>

namespace {

std::atomic<ThreadReportSink> g_reportSink{nullptr};

void Report(const OLECHAR* text) {
  OutputDebugStringW(text);
  OutputDebugStringW(u"\n");
  // Also on standard error, as UTF-8, so that it is seen without a debugger.
  std::fprintf(stderr, "%s\n", caldre::Utf16ToUtf8(text).c_str());
  if (ThreadReportSink sink = g_reportSink.load(std::memory_order_acquire)) sink(text);
}

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The module that holds this code.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

}  // namespace

namespace caldre::runtime::detail {

HRESULT ThreadApartmentEnter() { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

void ThreadApartmentLeave(HRESULT entered) {
  if (SUCCEEDED(entered)) CoUninitialize();
}

}  // namespace caldre::runtime::detail

void ThreadReportSinkSet(ThreadReportSink sink) { g_reportSink.store(sink, std::memory_order_release); }

// The wait behind every message-dispatching wait of the thread bases: the
// handle or new input in the calling thread's queue; every queued message
// is dispatched, and the handle is polled after each one.
namespace {

// The pumping wait: S_OK when the handle is signalled, S_FALSE at the end
// of the time or on a quit message (*quitOut tells which), else the error.
HRESULT PumpWait(HANDLE handle, DWORD milliseconds, bool honourQuit, bool* quitOut) {
  *quitOut = false;
  if (!handle) return E_INVALIDARG;
  const DWORD start = milliseconds == INFINITE ? 0 : GetTickCount();
  DWORD remaining = milliseconds;
  for (;;) {
    SetLastError(0);
    const DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return S_OK;
    if (r == WAIT_TIMEOUT) return S_FALSE;
    if (r != WAIT_OBJECT_0 + 1) return LastErrorResult();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (honourQuit && msg.message == WM_QUIT) {
        // The thread's own message loop must still see it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        *quitOut = true;
        return S_FALSE;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      SetLastError(0);
      const DWORD poll = WaitForSingleObject(handle, 0);
      if (poll == WAIT_OBJECT_0) return S_OK;
      if (poll != WAIT_TIMEOUT) return LastErrorResult();
      if (milliseconds != INFINITE) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= milliseconds) return S_FALSE;
        remaining = milliseconds - elapsed;
      }
    }
  }
}

}  // namespace

DWORD WaitWithMessages(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  const DWORD flags = MWMO_INPUTAVAILABLE | (waitAll ? MWMO_WAITALL : 0);
  const DWORD start = GetTickCount();
  DWORD remaining = milliseconds;
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjectsEx(count, handles, remaining, QS_ALLINPUT, flags);
    if (r != WAIT_OBJECT_0 + count) return r;
    bool last = false;
    if (milliseconds != INFINITE) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= milliseconds) last = true;
      else remaining = milliseconds - spent;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      const DWORD poll = count ? WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, 0) : WAIT_TIMEOUT;
      if (poll != WAIT_TIMEOUT) return poll;
      // Messages that keep coming (a window posting to itself) must not
      // hold the wait past its time.
      if (milliseconds != INFINITE && GetTickCount() - start >= milliseconds) return WAIT_TIMEOUT;
    }
    if (last) return WAIT_TIMEOUT;
  }
}

HRESULT WaitWithMessagePump(HANDLE handle, DWORD milliseconds, bool honourQuit) {
  bool quit;
  return PumpWait(handle, milliseconds, honourQuit, &quit);
}

// ---------------------------------------------------------------------------
// CSimpleThreadCore
// ---------------------------------------------------------------------------

CSimpleThreadCore::CSimpleThreadCore() {
  InitializeCriticalSection(&control_);
  InitializeCriticalSection(&state_);
}

CSimpleThreadCore::~CSimpleThreadCore() {
  DeleteCriticalSection(&state_);
  DeleteCriticalSection(&control_);
}

bool CSimpleThreadCore::IsOwnThread() const {
  CritSecGuard guard(state_);
  return thread_ && threadId_ == GetCurrentThreadId();
}

HANDLE CSimpleThreadCore::ThreadWakeEvent() const {
  CritSecGuard guard(state_);
  return wake_;
}

DWORD CSimpleThreadCore::ThreadIdGet() const {
  CritSecGuard guard(state_);
  return threadId_;
}

HRESULT CSimpleThreadCore::ThreadStart(void* context, SimpleThreadProc procedure, void* altContext,
                                       unsigned stackSize) {
  if (!context || !procedure) return E_INVALIDARG;
  // The holder's own thread must not wait for the control lock: its owner
  // may hold it while waiting for this very thread.
  if (IsOwnThread()) return kThreadStopSelf;
  CritSecGuard control(control_);
  const HRESULT stopped = ThreadStop(INFINITE, false, true);
  if (FAILED(stopped)) return stopped;
  return Create(altContext ? altContext : context, procedure, stackSize);
}

HRESULT CSimpleThreadCore::Create(void* argument, SimpleThreadProc procedure, unsigned stackSize) {
  SetLastError(0);
  CritSecGuard state(state_);
  if (thread_) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return LastErrorResult();
  unsigned id = 0;
  const uintptr_t thread = _beginthreadex(nullptr, stackSize, procedure, argument, CREATE_SUSPENDED, &id);
  if (!thread) {
    const HRESULT hr = LastErrorResult();
    CloseHandle(wake);
    return hr;
  }
  thread_ = reinterpret_cast<HANDLE>(thread);
  threadId_ = id;
  wake_ = wake;
  __atomic_store_n(&run_, true, __ATOMIC_RELEASE);
  ResumeThread(thread_);
  return S_OK;
}

HRESULT CSimpleThreadCore::ThreadStop(DWORD milliseconds, bool terminateOnTimeout, bool pumpMessages) {
  // A stop from the thread itself is answered before the control lock is
  // taken (its owner may hold it while waiting for this thread).
  bool running = false;
  {
    CritSecGuard state(state_);
    // A thread that runs before the flag is cleared is ended by this stop,
    // also when it sees the cleared flag and ends before the wait below.
    running = thread_ && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT;
    __atomic_store_n(&run_, false, __ATOMIC_RELEASE);
    if (thread_ && threadId_ == GetCurrentThreadId()) return kThreadStopSelf;
  }
  CritSecGuard control(control_);
  {
    CritSecGuard state(state_);
    __atomic_store_n(&run_, false, __ATOMIC_RELEASE);
  }
  if (ThreadStateGet(nullptr) == 0) return running ? S_OK : S_FALSE;

  HANDLE handle = nullptr;
  ThreadSignal(&handle, 0);
  // Waits on its own handle, so that a state query that reaps the thread
  // meanwhile does not pull the handle away from under the wait.
  HANDLE own = nullptr;
  DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
  bool ended = false;
  bool quit = false;
  if (own) {
    if (pumpMessages) ended = PumpWait(own, milliseconds, true, &quit) == S_OK;
    else ended = WaitForSingleObject(own, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(own);
  }

  if (ThreadStateGet(nullptr) == 0) return S_OK;
  if (!ended) {
    // Never killed: reported and left to end by itself.
    OLECHAR text[256];
    const DWORD id = ThreadIdGet();
    if (quit) {
      swprintf(text, 256,
               u"WARNING !!! Thread %04X(%d): the wait for its stop was ended by a quit message; it is left to end "
               u"by itself.",
               id, static_cast<int>(id));
    } else {
      swprintf(text, 256,
               u"WARNING !!! Thread %04X(%d) did not stop within %u ms%ws; it is left to end by itself.", id,
               static_cast<int>(id), milliseconds, terminateOnTimeout ? u" (termination refused)" : u"");
    }
    Report(text);
  }
  return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

bool CSimpleThreadCore::ThreadSignal(HANDLE* handleOut, int runFlag) {
  CritSecGuard state(state_);
  if (handleOut) *handleOut = thread_;
  if (!thread_) return false;
  if (runFlag >= 0) __atomic_store_n(&run_, runFlag > 0, __ATOMIC_RELEASE);
  SetEvent(wake_);
  return true;
}

int CSimpleThreadCore::ThreadStateGet(HANDLE* handleOut) {
  CritSecGuard state(state_);
  if (handleOut) *handleOut = thread_;
  if (!thread_) return 0;
  if (WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT) return ThreadRunning() ? 1 : 2;
  // Ended (or the handle is unusable): reap it.
  LetGoLocked();
  return 0;
}

HRESULT CSimpleThreadCore::ThreadDetach() {
  CritSecGuard state(state_);
  if (!thread_ || threadId_ != GetCurrentThreadId()) return E_ACCESSDENIED;
  LetGoLocked();
  return S_OK;
}

void CSimpleThreadCore::LetGoLocked() {
  if (wake_) CloseHandle(wake_);
  CloseHandle(thread_);
  wake_ = nullptr;
  thread_ = nullptr;
  threadId_ = 0;
  __atomic_store_n(&run_, false, __ATOMIC_RELEASE);
}

void CSimpleThreadCore::ReportNotStopped(const char* where) {
  OLECHAR exe[1024] = {};
  OLECHAR dll[1204] = {};
  GetModuleFileNameW(nullptr, exe, 1024);
  GetModuleFileNameW(OwnModule(), dll, 1204);
  const DWORD id = ThreadIdGet();
  const DWORD self = GetCurrentThreadId();
  auto* text = new OLECHAR[4096];
  swprintf(text, 4096,
           u"WARNING !!! Thread %04X(%d) NOT STOPPED before destroying.\nCurrent:%04X(%d) %hs\nEXE: %ws\nDLL: %ws", id,
           static_cast<int>(id), self, static_cast<int>(self), where, exe, dll);
  Report(text);
  delete[] text;
}

// ---------------------------------------------------------------------------
// CHandlerThreadBase
// ---------------------------------------------------------------------------

void CSimpleThreadCore::StopBeforeDestroy(const char* where) {
  if (ThreadStateGet(nullptr) != 0) ReportNotStopped(where);
  if (ThreadStop(INFINITE, false, true) == kThreadStopSelf) return;  // it cannot wait for itself
  // A quit message in the destroying thread's queue ends the pumping wait
  // early; the holder must not go while its thread runs, so the wait goes
  // on without dispatching (the quit message stays queued).
  HANDLE handle = nullptr;
  if (ThreadStateGet(&handle) == 0) return;
  HANDLE own = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    WaitForSingleObject(own, INFINITE);
    CloseHandle(own);
  }
  ThreadStateGet(nullptr);
}

CHandlerThreadBase::~CHandlerThreadBase() { StopBeforeDestroy("CHandlerThreadBase::~CHandlerThreadBase"); }

HRESULT CHandlerThreadBase::ConverterThreadStart(Handler handler, int value) {
  if (!handler) return E_INVALIDARG;
  if (IsOwnThread()) return kThreadStopSelf;
  CritSecGuard control(control_);
  const HRESULT stopped = ThreadStop(INFINITE, false, true);
  if (FAILED(stopped)) return stopped;
  {
    CritSecGuard state(state_);
    handler_ = handler;
    value_ = value;
  }
  return Create(this, &CHandlerThreadBase::Procedure, 0);
}

unsigned __stdcall CHandlerThreadBase::Procedure(void* self) {
  auto* base = static_cast<CHandlerThreadBase*>(self);
  Handler handler;
  int value;
  {
    CritSecGuard state(base->state_);
    handler = base->handler_;
    value = base->value_;
  }
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  handler(*base, value);
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}
