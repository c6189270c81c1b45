// Graph thread control: the running graph's IMediaControl and IMediaEvent,
// one worker thread that drains the graph's event queue into a receiver
// (CThreadEventReceiver), and state changes with a time-out.
//
// Every public operation claims its class's owner word (0 -> the caller's
// thread id, one compare-and-exchange); a second thread gets E_FAIL at once
// and never waits. Receiver calls are made outside every lock.
#pragma once

#include <atlbase.h>
#include <dshow.h>

#include <runtime/graphthread.h>

class CMediaControl {
 public:
  CMediaControl() = default;
  virtual ~CMediaControl() = default;
  CMediaControl(const CMediaControl&) = delete;
  CMediaControl& operator=(const CMediaControl&) = delete;

  // Releases the held interface, then asks the graph for it: S_OK,
  // E_NOINTERFACE, or E_INVALIDARG without a graph (which detaches).
  HRESULT Attach(IUnknown* graph);
  // The graph to `target` (0 stopped, 1 paused, 2 running), passing through
  // Paused; a time-out of 0 waits for nothing, INFINITE without limit.
  HRESULT StateSet(OAFilterState target, DWORD timeout, bool pump);
  HRESULT GetState(OAFilterState* state, DWORD timeout, bool pump);
  HRESULT StopGraph(DWORD timeout, bool pump) { return StateSet(State_Stopped, timeout, pump); }
  bool Attached();
  CComPtr<IMediaControl> Control();

 protected:
  HRESULT StateSetInside(OAFilterState target, DWORD timeout, bool pump);
  HRESULT GetStateInside(OAFilterState* state, DWORD timeout, bool pump);
  HRESULT ChangeTo(OAFilterState target, DWORD timeout, DWORD started, bool pump);
  CComPtr<IMediaControl> control_;
  volatile LONG owner_ = 0;
  CComAutoCriticalSection lock_;
};

// The stop request of a graph control (E_FAIL while another thread changes
// its state).
HRESULT MediaControlStop(CMediaControl& control, DWORD wait, bool pump);

class CMediaEvent {
 public:
  CMediaEvent() = default;
  virtual ~CMediaEvent() = default;
  CMediaEvent(const CMediaEvent&) = delete;
  CMediaEvent& operator=(const CMediaEvent&) = delete;

  HRESULT Attach(IUnknown* graph);
  HRESULT GetEventHandle(HANDLE* handle);
  virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2);
  HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2);
  bool Attached() const { return events_ != nullptr; }

 private:
  CComPtr<IMediaEvent> events_;
  volatile LONG owner_ = 0;
};

class CGraphThreadControl : public CMediaControl {
 public:
  CGraphThreadControl() : thread_(false) {}
  ~CGraphThreadControl() override;

  // E_INVALIDARG without a receiver or graph; E_FAIL while another operation
  // is inside or while the thread runs.
  HRESULT Start(CThreadEventReceiver* receiver, IUnknown* graph);
  // Stops the graph (no wait) and the thread (up to `timeout` ms; not from
  // the thread itself), then detaches.
  HRESULT Stop(DWORD timeout);
  bool IsIdle();

  // Drains the event queue (the graph thread calls it).
  virtual void OnEventsReady();
  // Called for every event before the receiver; empty.
  virtual void OnGraphEvent(LONG, LONG_PTR, LONG_PTR) {}

  // The thread's handler: 0 the graph's events, -1 the end of the loop.
  HRESULT ThreadEventDispatch(int index);

 private:
  friend HRESULT GraphStartGuarded(CGraphThreadControl* control, IUnknown* graph, CThreadEventReceiver* receiver);
  friend HRESULT GraphThreadStart(CGraphThreadControl* control, CThreadEventReceiver* receiver);
  HRESULT StopInside(DWORD timeout);

  CMediaEvent events_;
  CThreadEventReceiver* receiver_ = nullptr;
  CComAutoCriticalSection eventLock_;
  volatile LONG threadOwner_ = 0;
  CComPtr<IUnknown> graph_;
  CComUnifiedThread<CGraphThreadControl> thread_;
};

// Starts the control's thread on the graph (the control's owner word held;
// E_FAIL while another call is inside or once the thread was started).
HRESULT GraphStartGuarded(CGraphThreadControl* control, IUnknown* graph, CThreadEventReceiver* receiver);
// With the graph already stored: attaches, starts the thread; a positive
// start becomes E_FAIL; on any non-zero result the control is reset.
HRESULT GraphThreadStart(CGraphThreadControl* control, CThreadEventReceiver* receiver);
