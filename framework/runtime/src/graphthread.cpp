// The graph-thread family.
#include "runtime/graphthread.h"

#include <new>

#include "runtime/synchro.h"
#include "runtime/thread.h"

#include <win32/message.h>

namespace {
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
}  // namespace

CGraphThreadCore::CGraphThreadCore() { InitializeCriticalSection(&lock_); }

CGraphThreadCore::~CGraphThreadCore() {
  GraphThreadDestroy();
  DeleteCriticalSection(&lock_);
}

HRESULT CGraphThreadCore::GraphThreadStartChecked(void* handler, DispatchFn dispatch, int count,
                                                  const HANDLE* handles) {
  if (!handler || (count == 0 && handles) || (count != 0 && !handles) || count < 0) return E_INVALIDARG;
  HRESULT hr = S_FALSE;
  const LONG guard = __atomic_add_fetch(&startGuard_, 1, __ATOMIC_SEQ_CST);
  if (guard == 1 && GraphThreadIdle()) hr = GraphThreadStart(handler, dispatch, count, handles);
  __atomic_sub_fetch(&startGuard_, 1, __ATOMIC_SEQ_CST);
  return hr;
}

HRESULT CGraphThreadCore::GraphThreadStart(void* handler, DispatchFn dispatch, int count, const HANDLE* handles) {
  CritSecGuard guard(lock_);
  SetLastError(0);
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return LastErrorResult();
  auto* array = new (std::nothrow) HANDLE[static_cast<size_t>(count) + 1];
  if (!array) {
    CloseHandle(wake);
    return E_OUTOFMEMORY;
  }
  array[0] = wake;
  for (int i = 0; i < count; ++i) array[i + 1] = handles[i];
  handles_ = array;
  count_ = count + 1;
  unsigned id = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &CGraphThreadCore::GraphThreadProc, this, CREATE_SUSPENDED, &id);
  if (!thread) {
    const HRESULT hr = LastErrorResult();
    GraphThreadClose();
    return hr;
  }
  thread_ = reinterpret_cast<HANDLE>(thread);
  threadId_ = id;
  finished_ = false;
  handler_ = handler;
  dispatch_ = dispatch;
  ResumeThread(thread_);
  return S_OK;
}

unsigned __stdcall CGraphThreadCore::GraphThreadProc(void* self) {
  auto* thread = static_cast<CGraphThreadCore*>(self);
  HRESULT r = thread->Init();
  if (r == S_OK) {
    r = thread->Run();
    thread->Uninit();
  }
  thread->GraphThreadFinished();
  return static_cast<unsigned>(r);
}

bool CGraphThreadCore::WaitStep(HRESULT* result) {
  SetLastError(0);
  const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count_), handles_, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return false;
  if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + static_cast<DWORD>(count_)) {
    ThreadSignalDispatch(static_cast<int>(r - WAIT_OBJECT_0) - 1);
    *result = S_OK;
  } else {
    *result = LastErrorResult();
  }
  return *result == S_OK;
}

HRESULT CGraphThreadCore::Run() {
  HRESULT result = S_OK;
  while (WaitStep(&result)) {
  }
  GraphThreadDispatch(-1);
  return result;
}

HRESULT CGraphThreadCore::RunMessageLoop() {
  HRESULT result = S_OK;
  const DWORD count = static_cast<DWORD>(count_);
  for (;;) {
    // Pump step: every queued message, polling the handles after each.
    MSG msg;
    bool ended = false;
    while (result == S_OK && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        result = static_cast<HRESULT>(msg.wParam);
        ended = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      const DWORD r = WaitForMultipleObjects(count, handles_, FALSE, 0);
      if (r == WAIT_OBJECT_0) {
        ended = true;
        break;
      }
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) result = GraphThreadDispatch(static_cast<int>(r) - 1);
      else if (r != WAIT_TIMEOUT) result = LastErrorResult();
    }
    if (ended || result != S_OK) break;
    // Wait step: handles or messages.
    while (result == S_OK) {
      const DWORD r = MsgWaitForMultipleObjects(count, handles_, FALSE, INFINITE, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0) {
        ended = true;
        break;
      }
      if (r == WAIT_OBJECT_0 + count) break;  // messages: back to the pump step
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) result = GraphThreadDispatch(static_cast<int>(r) - 1);
      else result = LastErrorResult();
    }
    if (ended || result != S_OK) break;
  }
  GraphThreadDispatch(-1);
  return result;
}

HRESULT CGraphThreadCore::GraphThreadDispatch(int index) {
  void* handler;
  DispatchFn dispatch;
  {
    CritSecGuard guard(lock_);
    handler = handler_;
    dispatch = dispatch_;
  }
  if (handler && dispatch) dispatch(handler, index);
  return S_OK;
}

void CGraphThreadCore::GraphThreadFinished() {
  CritSecGuard guard(lock_);
  finished_ = true;
  if (closeWhenFinished_) GraphThreadClose();
}

void CGraphThreadCore::GraphThreadClose() {
  if (thread_) CloseHandle(thread_);
  thread_ = nullptr;
  threadId_ = 0;
  if (handles_) {
    if (handles_[0]) CloseHandle(handles_[0]);
    delete[] handles_;
  }
  handles_ = nullptr;
  count_ = 0;
  handler_ = nullptr;
  dispatch_ = nullptr;
  closeWhenFinished_ = false;
}

HRESULT CGraphThreadCore::GraphThreadStopChecked(DWORD milliseconds) {
  HRESULT hr = S_FALSE;
  if (__atomic_add_fetch(&stopGuard_, 1, __ATOMIC_SEQ_CST) == 1) hr = GraphThreadStop(milliseconds);
  __atomic_sub_fetch(&stopGuard_, 1, __ATOMIC_SEQ_CST);
  return hr;
}

namespace {
// Counts a stop in progress for as long as it touches the thread object.
class ActiveStop {
 public:
  explicit ActiveStop(LONG& count) : count_(count) { __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST); }
  ~ActiveStop() { __atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST); }
  ActiveStop(const ActiveStop&) = delete;
  ActiveStop& operator=(const ActiveStop&) = delete;

 private:
  LONG& count_;
};
}  // namespace

HRESULT CGraphThreadCore::GraphThreadStop(DWORD milliseconds) {
  ActiveStop active(stopsActive_);  // destroyed last: the stop's last touch
  HANDLE waitOn = nullptr;
  {
    CritSecGuard guard(lock_);
    if (!thread_) return S_OK;
    if (finished_) {
      GraphThreadClose();
      return S_OK;
    }
    SetEvent(handles_[0]);
    if (threadId_ == GetCurrentThreadId()) {
      closeWhenFinished_ = true;
      return S_FALSE;
    }
    closeWhenFinished_ = false;
    DuplicateHandle(GetCurrentProcess(), thread_, GetCurrentProcess(), &waitOn, 0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  HRESULT wait;
  if (!waitOn) {
    wait = LastErrorResult();
  } else if (waitWithMessages_) {
    wait = WaitWithMessagePump(waitOn, milliseconds, honourQuit_);
  } else {
    SetLastError(0);
    const DWORD r = WaitForSingleObject(waitOn, milliseconds);
    wait = r == WAIT_OBJECT_0 ? S_OK : r == WAIT_TIMEOUT ? S_FALSE : LastErrorResult();
  }
  if (waitOn) CloseHandle(waitOn);

  CritSecGuard guard(lock_);
  // A thread that has not finished (the wait ran out or failed) still uses
  // its handle array: it closes its handles itself when it ends.
  if (finished_) GraphThreadClose();
  else closeWhenFinished_ = true;
  return wait;
}

void CGraphThreadCore::GraphThreadDestroy() {
  HANDLE waitOn = nullptr;
  {
    CritSecGuard guard(lock_);
    if (thread_ && !finished_ && threadId_ == GetCurrentThreadId()) {
      // Destroyed by its own thread: it closes its handles when it ends.
      closeWhenFinished_ = true;
      SetEvent(handles_[0]);
      return;
    }
    if (thread_ && finished_) {
      GraphThreadClose();
    } else if (thread_) {
      closeWhenFinished_ = false;
      SetEvent(handles_[0]);
      DuplicateHandle(GetCurrentProcess(), thread_, GetCurrentProcess(), &waitOn, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
  }
  if (waitOn) {
    WaitForSingleObject(waitOn, INFINITE);
    CloseHandle(waitOn);
    CritSecGuard guard(lock_);
    if (thread_) GraphThreadClose();
  }
  // A stop that another thread is running still touches this object after
  // the thread has ended: the object goes only after that stop returned.
  while (__atomic_load_n(&stopsActive_, __ATOMIC_SEQ_CST) > 0 || __atomic_load_n(&stopGuard_, __ATOMIC_SEQ_CST) > 0) {
    Sleep(10);
  }
}

bool CGraphThreadCore::GraphThreadIdle() {
  CritSecGuard guard(lock_);
  return thread_ == nullptr;
}

HANDLE CGraphThreadCore::GraphThreadHandleDuplicate() {
  CritSecGuard guard(lock_);
  HANDLE h = nullptr;
  if (thread_) DuplicateHandle(GetCurrentProcess(), thread_, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return h;
}
