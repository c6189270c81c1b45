// The graph-thread family: a thread that waits on an array of handles (its
// own wake event first, then the caller's) and hands every signalled handle
// to a handler object; the COM variants enter the multithreaded apartment,
// the window variants also dispatch window messages while they wait.
//
// The handler T provides HRESULT ThreadEventDispatch(int index): index 0 and
// up name the caller's handles, -1 tells that the thread is ending. A stop
// from the thread itself, or one whose wait runs out, answers S_FALSE and
// leaves the thread to close its handles when it finishes. The thread is
// never terminated.
#pragma once

#include <windows.h>

// What a graph control's thread passes to the receiver it serves: every
// event of the graph as fetched, the same event after its parameters were
// freed (the freed ones zeroed), and the end of the thread's loop.
// Parameters are pointer-sized and passed at their full width.
class CThreadEventReceiver {
 public:
  virtual ~CThreadEventReceiver() = default;
  virtual void OnGraphEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
    (void)code;
    (void)param1;
    (void)param2;
  }
  // Every receiver implements it.
  virtual void OnGraphEventFreed(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
  virtual void OnThreadEnd() {}
};

// The code of every graph-thread class.
class CGraphThreadCore {
 public:
  CGraphThreadCore();
  virtual ~CGraphThreadCore();
  CGraphThreadCore(const CGraphThreadCore&) = delete;
  CGraphThreadCore& operator=(const CGraphThreadCore&) = delete;

  // The thread's set-up and tear-down around Run, and its loop.
  virtual HRESULT Init() { return S_OK; }
  virtual void Uninit() {}
  virtual HRESULT Run();
  // One wait of the plain loop on every handle: false at the stop event
  // (handle 0, seen first when others are signalled too; `result` left as it
  // is); a signalled handle i goes to the handler as i - 1 and `result` is
  // S_OK; a failed wait sets `result` to the wait's error (E_FAIL when the
  // last error is 0) and ends the loop. True to go on waiting.
  bool WaitStep(HRESULT* result);

  // Stops (waiting up to `milliseconds`); only the first of concurrent
  // callers stops, the others get S_FALSE.
  HRESULT GraphThreadStopChecked(DWORD milliseconds);
  HRESULT GraphThreadStop(DWORD milliseconds);
  // The thread procedure's last step: marks the thread finished and, when a
  // stop gave up waiting or came from the thread, closes the handles.
  void GraphThreadFinished();
  // Passes an index to the handler (-1: the thread is ending); 0.
  HRESULT GraphThreadDispatch(int index);
  HRESULT ThreadSignalDispatch(int code) { return GraphThreadDispatch(code); }
  // The destructor's stop: wakes the thread and waits for it without a
  // time-out and without dispatching messages, then until stops that other
  // threads are running have returned (polled every 10 ms).
  void GraphThreadDestroy();
  // True when no thread handle is held.
  bool GraphThreadIdle();
  // A new handle of the thread (the caller closes it), null when none.
  HANDLE GraphThreadHandleDuplicate();

 protected:
  typedef HRESULT (*DispatchFn)(void* handler, int index);
  HRESULT GraphThreadStartChecked(void* handler, DispatchFn dispatch, int count, const HANDLE* handles);
  HRESULT GraphThreadStart(void* handler, DispatchFn dispatch, int count, const HANDLE* handles);
  void GraphThreadClose();
  // The message-dispatching loop of the window variants.
  HRESULT RunMessageLoop();
  static unsigned __stdcall GraphThreadProc(void* self);

  LONG startGuard_ = 0;
  LONG stopGuard_ = 0;
  LONG stopsActive_ = 0;  // GraphThreadStop calls in progress
  CRITICAL_SECTION lock_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  bool closeWhenFinished_ = false;
  bool finished_ = true;
  bool waitWithMessages_ = false;
  bool honourQuit_ = true;
  int count_ = 0;
  HANDLE* handles_ = nullptr;
  void* handler_ = nullptr;
  DispatchFn dispatch_ = nullptr;
};

template <class T>
class CBaseThread : public CGraphThreadCore {
 public:
  CBaseThread() = default;
  ~CBaseThread() override { GraphThreadDestroy(); }

  // E_INVALIDARG without a handler or when count and handles disagree;
  // S_FALSE while a thread exists or another start runs.
  HRESULT GraphThreadStartChecked(T* handler, int count, const HANDLE* handles) {
    return CGraphThreadCore::GraphThreadStartChecked(handler, &Dispatch, count, handles);
  }
  HRESULT GraphThreadStartOne(T* handler, HANDLE handle) {
    if (!handle) return E_INVALIDARG;
    return GraphThreadStartChecked(handler, 1, &handle);
  }

 private:
  static HRESULT Dispatch(void* handler, int index) { return static_cast<T*>(handler)->ThreadEventDispatch(index); }
};

// Runs in the multithreaded apartment.
template <class T, int N = 0>
class CComBaseThread : public CBaseThread<T> {
 public:
  CComBaseThread() = default;
  ~CComBaseThread() override { this->GraphThreadDestroy(); }
  HRESULT Init() override;
  void Uninit() override;
};

// Dispatches window messages while it waits.
template <class T, int N = 0>
class CComWinThread : public CComBaseThread<T, N> {
 public:
  explicit CComWinThread(bool honourQuit = true) {
    this->waitWithMessages_ = true;
    this->honourQuit_ = honourQuit;
  }
  ~CComWinThread() override { this->GraphThreadDestroy(); }
  HRESULT Run() override { return this->RunMessageLoop(); }
};

// The window variant or the plain one, chosen at construction.
template <class T, int N = 0>
class CComUnifiedThread : public CComBaseThread<T, N> {
 public:
  explicit CComUnifiedThread(bool windowMode = false, bool honourQuit = true) : windowMode_(windowMode) {
    this->waitWithMessages_ = windowMode;
    this->honourQuit_ = honourQuit;
  }
  ~CComUnifiedThread() override { this->GraphThreadDestroy(); }
  HRESULT Run() override { return windowMode_ ? this->RunMessageLoop() : CGraphThreadCore::Run(); }

 private:
  bool windowMode_;
};

namespace caldre::runtime::detail {
HRESULT ThreadApartmentEnter();
void ThreadApartmentLeave(HRESULT entered);
}  // namespace caldre::runtime::detail

template <class T, int N>
HRESULT CComBaseThread<T, N>::Init() {
  const HRESULT hr = caldre::runtime::detail::ThreadApartmentEnter();
  return FAILED(hr) ? hr : S_OK;
}

template <class T, int N>
void CComBaseThread<T, N>::Uninit() {
  caldre::runtime::detail::ThreadApartmentLeave(S_OK);
}
