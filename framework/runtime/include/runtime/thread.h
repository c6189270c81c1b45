// The worker-thread base of the framework: one thread per holder with a
// wake event (auto-reset) and a run flag, started, signalled, queried and
// stopped with a time-out by its owner.
//
// A thread is never killed. A stop whose wait runs out, even when the
// caller allows termination, reports the thread (one line through
// OutputDebugString and on standard error) and leaves it running with its
// run flag cleared; the holder keeps its handle, so a later start waits for
// it, and the owner keeps alive what the thread touches until it ends.
#pragma once

#include <windows.h>

#include "runtime/synchro.h"

// Result of a stop asked by the thread itself.
inline constexpr HRESULT kThreadStopSelf = HRESULT_FROM_WIN32(1552);

// The thread-start shape: one pointer argument, a 32-bit exit code.
typedef unsigned(__stdcall* SimpleThreadProc)(void* context);

// Waits for `handle` while dispatching the calling thread's window
// messages (MsgWaitForMultipleObjects with every input kind, then each
// queued message translated and dispatched, the handle polled after each):
// S_OK when the handle is signalled, S_FALSE on time-out (counted from the start) or
// (honourQuit) when a quit message arrives (it is posted again with its
// exit code, so that the thread's own loop still sees it), else the error
// as an HRESULT. E_INVALIDARG for a null handle. Without honourQuit a quit
// message is dispatched like any other.
HRESULT WaitWithMessagePump(HANDLE handle, DWORD milliseconds, bool honourQuit);

// Waits for `count` handles (all of them, or any) up to `milliseconds`
// while dispatching the calling thread's window messages: each round waits
// for the handles or input, dispatches the queued messages one by one and
// polls the handles after each. The wait's own result is returned (a
// handle, an abandoned handle, WAIT_TIMEOUT or WAIT_FAILED); a finite time
// counts from the start and is checked after every message, so messages
// never lengthen it (not even a stream of them that never runs dry).
DWORD WaitWithMessages(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

// Called by thread procedures with their thread's name; it has no effect.
inline void ThreadNameSet(DWORD threadId, const char* name, const void* owner = nullptr) {
  (void)threadId;
  (void)name;
  (void)owner;
}

namespace caldre::runtime::detail {
// A worker thread enters the multithreaded apartment at its start and
// leaves it at its end (only when the enter succeeded).
HRESULT ThreadApartmentEnter();
void ThreadApartmentLeave(HRESULT entered);
}  // namespace caldre::runtime::detail

// Receives the reports of threads that did not stop in time (a test hook;
// null restores the default, which writes nothing more than the report).
typedef void (*ThreadReportSink)(const OLECHAR* text);
void ThreadReportSinkSet(ThreadReportSink sink);

// The code of every CSimpleThreadBase instance.
class CSimpleThreadCore {
 public:
  CSimpleThreadCore();
  ~CSimpleThreadCore();
  CSimpleThreadCore(const CSimpleThreadCore&) = delete;
  CSimpleThreadCore& operator=(const CSimpleThreadCore&) = delete;

  // Starts `procedure` on a new thread; it receives altContext when given,
  // else context. A thread from an earlier start is stopped first (waiting
  // as long as it takes). E_INVALIDARG without context or procedure;
  // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when a thread remains;
  // kThreadStopSelf when called by the holder's own thread.
  HRESULT ThreadStart(void* context, SimpleThreadProc procedure, void* altContext, unsigned stackSize);
  HRESULT ThreadStart(void* context, SimpleThreadProc procedure, unsigned stackSize = 0) {
    return ThreadStart(context, procedure, nullptr, stackSize);
  }
  // Clears the run flag, wakes the thread and waits for it to end.
  // S_FALSE without a running thread (S_OK for one that ends on seeing the
  // cleared flag before the wait); kThreadStopSelf from the thread itself (its
  // run flag is cleared); HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it still
  // runs after the wait (then reported; it is never terminated); S_OK.
  HRESULT ThreadStop(DWORD milliseconds, bool terminateOnTimeout = false, bool pumpMessages = true);
  // Hands out the thread handle (null without a thread); when a thread
  // exists, sets the run flag to runFlag > 0 unless runFlag is negative,
  // sets the wake event and returns true.
  bool ThreadSignal(HANDLE* handleOut, int runFlag);
  bool ThreadStopSignal(HANDLE* handleOut, int runFlag) { return ThreadSignal(handleOut, runFlag); }
  // 0 no thread (an ended thread is reaped here), 1 running with the run
  // flag set, 2 running with it cleared.
  int ThreadStateGet(HANDLE* handleOut = nullptr);
  // From the holder's own thread, whose owner is being destroyed by that
  // very thread (it cannot wait for itself): lets the thread run on without
  // its holder. The handles are closed and the holder is empty, as after a
  // reaped end, so the holder may go at once; the thread must not use it
  // again (nor the run flag or wake event). S_OK; E_ACCESSDENIED from any
  // other thread or without a thread (nothing changes then).
  HRESULT ThreadDetach();

  // For the thread procedure: the run flag and the wake event.
  bool ThreadRunning() const { return __atomic_load_n(&run_, __ATOMIC_ACQUIRE); }
  HANDLE ThreadWakeEvent() const;
  DWORD ThreadIdGet() const;

 protected:
  // The creation steps of a start, under both locks.
  HRESULT Create(void* argument, SimpleThreadProc procedure, unsigned stackSize);
  bool IsOwnThread() const;
  // Closes the handles and empties the holder (state lock held).
  void LetGoLocked();
  // The warning for a thread still running when its holder is destroyed.
  void ReportNotStopped(const char* where);
  // The destructor's stop: reports a thread that still runs, stops it
  // without a time-out (dispatching messages) and, when a quit message cut
  // that wait short, waits on without dispatching. Never from the thread
  // itself.
  void StopBeforeDestroy(const char* where);

  CRITICAL_SECTION control_;
  mutable CRITICAL_SECTION state_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HANDLE wake_ = nullptr;
  bool run_ = false;
};

// The worker-thread holder of an owner class T. Destroying it stops a
// thread that still runs (without a time-out, never killing it).
template <class T>
class CSimpleThreadBase : public CSimpleThreadCore {
 public:
  CSimpleThreadBase() = default;
  ~CSimpleThreadBase() { StopBeforeDestroy("CSimpleThreadBase<class T>::~CSimpleThreadBase"); }
};

// A thread base whose thread runs a handler with a value (the rate
// converter's form): the procedure enters the multithreaded apartment,
// calls the handler and leaves the apartment.
class CHandlerThreadBase : public CSimpleThreadCore {
 public:
  typedef void (*Handler)(CHandlerThreadBase& thread, int value);

  CHandlerThreadBase() = default;
  ~CHandlerThreadBase();

  // E_INVALIDARG without a handler; stops an earlier thread (without a
  // time-out) and starts a new one.
  HRESULT ConverterThreadStart(Handler handler, int value);

 private:
  static unsigned __stdcall Procedure(void* self);
  Handler handler_ = nullptr;
  int value_ = 0;
};
