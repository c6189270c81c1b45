// The queue and deliverer behind the event part (CProxyIKEvents_VB2<T>):
// the client's callbacks, the event queue with its bound, the event thread,
// synchronous raises and the open, closing and stopped states. It is the
// part of the event part that does not depend on the class, compiled once.
//
// Delivery. One deliverer at a time takes the oldest item and serves its
// receivers in order: the client's IKCallback, the client's event or frame
// function (both unless the raiser served them at once), then the sinks of
// the item's tables. A synchronous raiser waits (at most 1000 ms) for its
// own item's completion, dispatching its thread's window messages.
//
// The deliverer is the event window (a message-only window on the thread
// whose Advise made it) when there is one, else the event thread. A window
// whose thread does not take its wake-up message within the synchronous
// time-out, or that can no longer be posted to, hands delivery over to the
// event thread, so events reach the sinks whichever thread advised.
//
// A receiver that blocks. Every receiver call is published while it runs.
// A watchdog shared by the module's event parts looks at the calls in
// progress; one that has run longer than the synchronous time-out (1000 ms)
// makes its event part hand delivery over to a new event thread: the new
// deliverer goes on with the next receiver of the same item and then with
// the queue, and the blocked receiver is passed over until its call
// returns. The old thread is never killed; when its call returns it notices
// that it was replaced and ends. Every other receiver therefore waits at
// most about that time-out for a blocked one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <runtime/objecthelpers.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/events.h>

// Bound of the event queue; the oldest item goes when it is passed.
inline constexpr size_t kEventQueueMax = 1024;
// Longest wait of a synchronous raise, in milliseconds.
inline constexpr DWORD kEventSyncWaitMs = 1000;
// The window message that wakes the event window.
inline constexpr UINT kEventWindowMessage = 0x1423;

inline constexpr LONG kEventItemFrame = EventQueueItem::kFrame;
inline constexpr LONG kEventItemEvent = EventQueueItem::kEvent;

// The completion of one synchronous raise: set when its item has been
// delivered (or dropped, or the part closes).
struct EventCompletion {
  EventCompletion();
  ~EventCompletion();
  EventCompletion(const EventCompletion&) = delete;
  EventCompletion& operator=(const EventCompletion&) = delete;
  HANDLE event = nullptr;
};

// One queued event or frame: the queue record (copies of the three texts
// and one reference to the object), the completion its raiser waits for,
// and whether the raiser already served the client's callbacks.
struct EventItem {
  EventQueueItem record;
  std::shared_ptr<EventCompletion> completion;
  bool callbacksDone = false;

  LONG Kind() const { return record.kind; }
  IUnknown* Object() const { return record.object.AutoObjPtr(); }
};

class CEventDelivery {
 public:
  CEventDelivery();
  virtual ~CEventDelivery();
  CEventDelivery(const CEventDelivery&) = delete;
  CEventDelivery& operator=(const CEventDelivery&) = delete;

  // --- the client's callbacks --------------------------------------------
  // Replaces the IKCallback (null clears it) and the shared user data.
  HRESULT EventsCallbackSet(IKCallback* callback, LONGLONG userData);
  // Replaces both functions (0 switches one off) and the shared user data.
  HRESULT EventsCallbackSetFunc(LONGLONG eventFunction, LONGLONG frameFunction, LONGLONG userData);

  // --- raising (the steps after the plug-ins) -------------------------------
  void EventsEventRaise(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param, IUnknown* object,
                        bool sync, bool callbacksAtOnce);
  void EventsFrameRaise(const OLECHAR* channel, IUnknown* frame, bool sync, bool withData, bool callbacksAtOnce);

  // --- the queue ------------------------------------------------------------
  // Queues an event (S_FALSE when the part is stopped: nothing queued). A
  // synchronous raiser waits for its item unless the part is closing.
  HRESULT Put_OnEvent(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param, IUnknown* object, bool sync,
                      bool callbacksDone = false);
  // The same for a frame (S_FALSE when stopped: the frame is dropped).
  HRESULT Put_OnFrame(const OLECHAR* channel, IUnknown* frame, bool sync, bool callbacksDone = false);
  // Empties the queue on the calling thread; 0.
  LRESULT EventQueuePump();
  // The window's message map (map 0, message 0x1423 runs the pump).
  BOOL EventWindowMessageProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                 DWORD mapId);

  // --- states (driven by the object part) -------------------------------------
  // Stopped or closing becomes open.
  void EventsReopen();
  // true: open becomes closing (waiting raisers are released, new ones do
  // not wait); false: closing becomes stopped (queued waiters released).
  void EventsClosing(bool closing);
  // Stopped, the queue emptied, the event thread stopped (1000 ms, never
  // killed), the window destroyed.
  void EventsShutdown();

  // --- the event window --------------------------------------------------------
  // Creates the event window on the calling thread unless there is one.
  HRESULT EventWindowCreate();
  // Destroys the event window (one whose thread hangs in a receiver is
  // told to close and destroyed at shutdown).
  void EventWindowDestroy();
  HWND EventWindowGet();
  // Whether delivery went over from the window to the event thread.
  bool EventWindowStalled();

  // --- figures --------------------------------------------------------------
  size_t EventsQueuedGet();
  // Items the bound has pushed out since the part was made.
  LONGLONG EventsDroppedGet() const { return m_dropped.load(std::memory_order_relaxed); }
  // The event thread's state (0 none, 1 running, 2 stopping).
  int EventThreadStateGet() { return m_thread ? m_thread->ThreadStateGet() : 0; }
  // Hand-overs from a blocked receiver so far.
  LONGLONG EventsTakeoversGet() const { return m_takeovers.load(std::memory_order_relaxed); }
  // Receivers passed over now because their call hangs.
  size_t EventsBlockedGet();

  // The watchdog's look at this part (now in milliseconds of the tick count).
  void EventsStallCheck(ULONGLONG now);

 protected:
  // Ends every activity; the derived class calls it from its destructor.
  void EventsDestroy();

  // What the derived part supplies: whether any sink is connected, the
  // sink slots of one table (0 IKEvents, 1 IKEventsFrame, 2 IKEventsEvent)
  // and the sink of a slot with a new reference.
  virtual bool SinksPresent() = 0;
  virtual int EventsSinkSlots(int table) = 0;
  virtual IUnknown* EventsSinkTake(int table, int slot) = 0;
  // Called with the number of items the bound pushed out (outside locks).
  virtual void EventsDroppedNote(int dropped) { (void)dropped; }

  // One IDispatch call of a sink.
  static HRESULT EventsSinkInvoke(IUnknown* sink, DISPID id, VARIANTARG* args, UINT count);

  // Clones a frame through the runtime object (null when it cannot).
  static IUnknown* FrameCloneForQueue(IUnknown* frame, bool withData);

  // How long a receiver call may run before delivery is handed over
  // (milliseconds; the synchronous time-out unless a test changes it).
  void EventsStallLimitSet(ULONGLONG ms) { m_stallLimit.store(ms, std::memory_order_relaxed); }

 private:
  struct Callbacks {
    CComPtr<IKCallback> callback;
    LONGLONG userData = 0;
    PFN_KEventCallback eventFunction = nullptr;
    PFN_KFrameCallback frameFunction = nullptr;
    bool Any(bool frame) const { return callback || (frame ? frameFunction != nullptr : eventFunction != nullptr); }
  };
  // Where the delivery of the item in flight stands.
  struct Progress {
    int phase = 0;  // 0 IKCallback, 1 function, 2 first table, 3 IKEvents table, 4 done
    int slot = 0;
    int slots = -1;  // slots of the phase's table, read once on entering it
  };
  // The receiver call in progress.
  struct CallRecord {
    bool active = false;
    uint32_t generation = 0;
    ULONGLONG start = 0;
    DWORD receiver = 0;  // sink cookie, or one of the callback marks
  };
  struct ThreadContext {
    CEventDelivery* part;
    CSimpleThreadCore* holder;
    uint32_t generation;
    bool takeover;
  };
  static constexpr DWORD kReceiverCallback = 0xFFFFFFF0u;
  static constexpr DWORD kReceiverFunction = 0xFFFFFFF1u;

  Callbacks CallbacksCopy();
  // Serves the client's callbacks with an item (which: one of them, or 0 both).
  static void CallbacksServe(const Callbacks& cb, const EventItem& item, DWORD which);
  HRESULT Put(EventItem&& item, bool sync, bool frame);
  // Runs the pump as the deliverer of `generation`; false when another
  // deliverer took over meanwhile.
  bool PumpAs(uint32_t generation, bool inherit);
  bool DeliverInflight(uint32_t generation);
  // Starts a deliverer thread of the current generation (queue lock held).
  HRESULT ThreadStartLocked(bool takeover);
  static unsigned __stdcall EventThreadProc(void* context);
  // Wakes the event window's thread (queue lock held); false when the
  // message cannot be posted.
  bool EventWindowPost();
  // Hands delivery from the window to the event thread (queue lock held).
  void WindowHandOverLocked();
  static LRESULT CALLBACK EventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void WaitForCompletion(const std::shared_ptr<EventCompletion>& completion);
  void CompletionsReleaseLocked();

  CAutoCritSec m_queueLock;
  std::deque<EventItem> m_queue;
  std::shared_ptr<EventItem> m_inflight;  // shared with a deliverer inside a call
  Progress m_progress;
  CallRecord m_call;
  std::set<DWORD> m_blocked;  // receivers passed over while their call hangs
  uint32_t m_generation = 1;
  bool m_pumping = false;
  bool m_closing = false;
  HANDLE m_stopped = nullptr;  // manual reset, signalled while stopped

  CRWSynchroLiteRW m_callbackLock{kSynchroSpinCount};
  CComPtr<IKCallback> m_callback;
  LONGLONG m_userData = 0;
  PFN_KEventCallback m_eventFunction = nullptr;
  PFN_KFrameCallback m_frameFunction = nullptr;

  std::unique_ptr<CSimpleThreadBase<CEventDelivery>> m_thread;
  std::vector<std::unique_ptr<CSimpleThreadBase<CEventDelivery>>> m_retired;
  bool m_watched = false;

  HWND m_window = nullptr;
  bool m_windowStalled = false;     // delivery went over to the event thread
  bool m_windowWaiting = false;     // a wake-up message waits for the window's thread
  ULONGLONG m_windowPosted = 0;     // when that message was posted
  std::vector<HWND> m_windowsClosing;  // told to close; destroyed at shutdown

  std::atomic<ULONGLONG> m_stallLimit{kEventSyncWaitMs};
  std::atomic<LONGLONG> m_dropped{0};
  std::atomic<LONGLONG> m_takeovers{0};
};
