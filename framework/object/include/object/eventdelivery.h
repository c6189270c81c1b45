// The queue and deliverer behind the event part (CProxyIKEvents_VB2<T>):
// the client's callbacks, the event queue with its bound, the event thread,
// synchronous raises and the open, closing and stopped states. It is the
// part of the event part that does not depend on the class, compiled once.
//
// Delivery. One deliverer at a time takes the oldest item and serves its
// receivers in order (DeliveryPhase): the client's IKCallback, the client's
// event or frame function (both unless the raiser served them at once),
// then the sinks of the item's own table and of the IKEvents table. A
// synchronous raiser waits (at most 1000 ms) for its own item's
// completion, dispatching its thread's window messages.
//
// The deliverer is the event window (a message-only window on the thread
// whose Advise made it) when there is one, else the event thread. Exactly
// one of them takes items at a time, so one deliverer serves the queue in
// order: an event thread in the middle of a pass ends it before the window
// takes the next item, and the other way round.
//
// The window's thread. Its pump is re-entrant: a receiver on that thread
// that dispatches messages (a modal dialog) or raises synchronously (its
// wait dispatches them) runs the pump nested and delivers the items queued
// meanwhile at once, before its own call returns. A wake-up message is
// posted only when none is pending. Delivery leaves the window's thread
// only when items wait and that thread has taken none of them for the
// synchronous time-out (it does not dispatch messages, or hangs in a
// receiver), or when the window can no longer be posted to (its thread
// ended): the event thread then delivers the queue. Once the window's
// thread takes a wake-up again, or its hanging receiver call returns,
// delivery goes back to it at the next item boundary. An item the window's
// thread was delivering when it hung stays with it and is finished when
// its call returns.
//
// A receiver that blocks the event thread. Every receiver call of the event
// thread is published while it runs (an atomic sequence, odd while a call
// runs; no clock is read). A watchdog shared by the module's event parts
// polls every 200 ms; a call that has run longer than the synchronous
// time-out (1000 ms) makes its event part hand delivery over to a new event
// thread: the new deliverer goes on with the next receiver of the same item
// (its own copy of the item) and then with the queue, and the blocked
// receiver is passed over until its call returns. The old thread is never
// killed; when its call returns it notices that it was replaced and ends.
// Every other receiver therefore waits at most about that time-out for a
// blocked one.
//
// The part's end. Its destruction stops the deliverers and waits for every
// event thread (never killing one; one that hangs in a receiver is waited
// for). The last reference may also go on a deliverer's own thread: inside
// a receiver call, or with an item that held it. That thread cannot wait
// for itself, so the destruction lets it go (its holder is detached) and
// the deliverer, once the call or release returns, sees that the part is
// gone (a flag it shares with the part) and returns without touching the
// part again. The queue is emptied at the end in either case.
#pragma once

#include <atomic>
#include <algorithm>
#include <cstdint>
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
// and one reference to the object), the completion its raiser waits for
// (synchronous raises only), and whether the raiser already served the
// client's callbacks. Items move through the queue by value.
struct EventItem {
  EventQueueItem record;
  std::shared_ptr<EventCompletion> completion;
  bool callbacksDone = false;

  EventItem() = default;
  EventItem(const EventItem&) = delete;
  EventItem& operator=(const EventItem&) = delete;
  // A move hands the texts and the object's reference over without copies.
  EventItem(EventItem&& other) noexcept { Take(other); }
  EventItem& operator=(EventItem&& other) noexcept {
    if (this != &other) {
      if (record.object.AutoObjPtr()) record.object.AutoObjRelease();
      Take(other);
    }
    return *this;
  }

  LONG Kind() const { return record.kind; }
  IUnknown* Object() const { return record.object.AutoObjPtr(); }

 private:
  // The holder is empty here; the item is not shared while it moves.
  void Take(EventItem& other) noexcept {
    record.kind = other.record.kind;
    record.channel = std::move(other.record.channel);
    record.eventName = std::move(other.record.eventName);
    record.eventParam = std::move(other.record.eventParam);
    record.data = other.record.data;
    *record.object.AutoObjSlot() = *other.record.object.AutoObjSlot();
    *other.record.object.AutoObjSlot() = nullptr;
    completion = std::move(other.completion);
    callbacksDone = other.callbacksDone;
  }
};

// The event queue: a ring of items, oldest first, that grows by doubling up
// to the bound (and one more, which the put pushes out at once). Nothing
// is allocated per item.
class EventRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  EventItem& front() { return slots_[head_]; }
  void push_back(EventItem&& item) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }
  // The oldest item, moved out. Its slot keeps `spent` when given (the
  // texts of an item delivered before): the put that reuses the slot frees
  // them, on the raising side where they were allocated, and the line the
  // deliverer has at hand carries them back.
  EventItem take_front(BSTR* spent = nullptr) {
    EventItem& slot = slots_[head_];
    EventItem item(std::move(slot));
    if (spent) {
      slot.record.channel.Attach(spent[0]);
      slot.record.eventName.Attach(spent[1]);
      slot.record.eventParam.Attach(spent[2]);
    }
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }
  // Drops the oldest item.
  void pop_front() { (void)take_front(); }
  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) % slots_.size()]);
  }
  void swap(EventRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  void Grow() {
    std::vector<EventItem> grown(slots_.empty() ? 16 : std::min(slots_.size() * 2, kEventQueueMax + 1));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(grown);
    head_ = 0;
  }
  std::vector<EventItem> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// The receivers of one item in the order they are served.
enum class DeliveryPhase : int {
  kCallback = 0,     // the client's IKCallback
  kFunction = 1,     // the client's event or frame function
  kOwnTable = 2,     // IKEventsEvent (events) or IKEventsFrame (frames)
  kEventsTable = 3,  // IKEvents
  kDone = 4,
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

  // Whether the client set a callback that takes events (frames): its
  // IKCallback or the event (frame) function.
  bool CallbacksPresent(bool frame) const;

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
  // Empties the queue on the window's thread (nested when that thread is
  // already delivering); 0. Other threads deliver nothing here: the
  // deliverers are the window's thread and the event thread.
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
  // Whether the event thread delivers for the window now.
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

  // What the derived part supplies: whether any sink is connected, and for
  // the deliverers the sink slots of one table (0 IKEvents, 1 IKEventsFrame,
  // 2 IKEventsEvent) and the sink of a slot with a new reference. The last
  // two are plain functions set at construction, not virtual: a deliverer
  // may still run while the derived part's destructor has begun (and reset
  // the virtual table) until that destructor has stopped it.
  virtual bool SinksPresent() = 0;
  struct SinkAccess {
    void* owner = nullptr;
    int (*slots)(void* owner, int table) = nullptr;
    IUnknown* (*take)(void* owner, int table, int slot) = nullptr;
  };
  void EventsSinkAccessSet(const SinkAccess& access) { m_sinkAccess = access; }
  int EventsSinkSlots(int table) const { return m_sinkAccess.slots ? m_sinkAccess.slots(m_sinkAccess.owner, table) : 0; }
  IUnknown* EventsSinkTake(int table, int slot) const {
    return m_sinkAccess.take ? m_sinkAccess.take(m_sinkAccess.owner, table, slot) : nullptr;
  }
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
  // The client's callbacks as one deliverer last read them (read again when
  // a setter changed them).
  struct CallbacksCache {
    Callbacks cb;
    uint32_t version = 0;
    bool valid = false;
  };
  // Where the delivery of one item stands.
  struct Progress {
    DeliveryPhase phase = DeliveryPhase::kCallback;
    int slot = 0;
    int slots = -1;  // slots of the phase's table, read once on entering it
    void Next();     // past the receiver just served
  };
  // Whether the part still exists: cleared first by its destruction. A
  // deliverer holds its own reference and looks after every call and
  // release that may have ended the part on its own thread.
  using AliveFlag = std::shared_ptr<const std::atomic<bool>>;
  static bool Alive(const AliveFlag& alive) { return alive->load(std::memory_order_acquire); }
  struct ThreadContext {
    CEventDelivery* part;
    CSimpleThreadCore* holder;
    uint32_t generation;
    std::unique_ptr<EventItem> item;  // a take-over: the item to finish, from `progress`
    Progress progress;
    AliveFlag alive;
  };
  static constexpr DWORD kReceiverCallback = 0xFFFFFFF0u;
  static constexpr DWORD kReceiverFunction = 0xFFFFFFF1u;

  Callbacks CallbacksCopy();
  void CallbacksRefresh(CallbacksCache& cache);
  // After a setter (callback lock held as writer): which callbacks exist.
  void CallbacksChangedLocked();
  // Serves the client's callbacks with an item (which: one of them, or 0 both).
  static void CallbacksServe(const Callbacks& cb, const EventItem& item, DWORD which);
  HRESULT Put(EventItem&& item, bool sync, bool frame);
  // Serves the receivers of `item` from `p` on. `watched`: the event
  // thread's calls, published for the watchdog; false when the watchdog
  // handed the item over meanwhile (this deliverer was replaced) or when
  // the part is gone (`alive` cleared: nothing of it may be touched).
  bool DeliverItem(EventItem& item, Progress& p, bool watched, CallbacksCache& cache, const AliveFlag& alive);
  bool ReceiverBlocked(DWORD receiver);
  // The event thread's pass over the queue; false when it was replaced or
  // the part is gone.
  bool ThreadPump(ThreadContext& context);
  // The window thread's (re-entrant) pass over the queue.
  void WindowPump();
  bool OnWindowThread();
  // Starts a deliverer thread of the current generation (queue lock held).
  HRESULT ThreadStartLocked();
  // The same as a take-over: the new thread first finishes `item` from
  // `progress`.
  HRESULT ThreadStartLocked(std::unique_ptr<EventItem> item, const Progress& progress);
  // The event thread to wake when it is idle (queue lock held); the caller
  // wakes it after leaving the lock (ThreadWake).
  CSimpleThreadCore* ThreadToWakeLocked();
  static void ThreadWake(CSimpleThreadCore* thread);
  // Wakes an idle event thread at once (queue lock held; rare paths).
  void ThreadWakeLocked() { ThreadWake(ThreadToWakeLocked()); }
  static unsigned __stdcall EventThreadProc(void* context);
  // Posts a wake-up to the event window unless one is pending (queue lock
  // held); false when the message cannot be posted.
  bool EventWindowPost();
  // Hands delivery from the window to the event thread (queue lock held).
  void WindowHandOverLocked();
  // Gives delivery back to the window once its thread is back and the event
  // thread is between items (queue lock held); true when it did.
  bool WindowResumeLocked();
  void StallTakeoverLocked(uint64_t sequence);
  static LRESULT CALLBACK EventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void WaitForCompletion(const std::shared_ptr<EventCompletion>& completion);
  // The texts of delivered items go back to the raisers' side, where they
  // were allocated, and are freed there by a later put (in the queue slot
  // the deliverer takes its next item from): allocation and release then
  // stay in one thread's cache of the allocator instead of crossing threads
  // for every item.
  struct SpentTexts {
    BSTR texts[3] = {};
    int count = 0;
    void Take(EventItem& item);
    void Free();
  };
  // A deliverer takes an item (queue lock held; the texts of the one it
  // delivered before go back) and completes it.
  EventItem ItemTakeLocked(SpentTexts& spent);
  void ItemComplete(EventItem& item, SpentTexts& spent);
  // Whether items wait, for a deliverer that looks without the lock
  // (written only when it changes).
  void ItemsWaitingNoteLocked();
  void CompletionsReleaseLocked();

  // Members are grouped by who writes them, each group on cache lines of its
  // own: raiser and deliverer run on two cores, and every line one writes
  // and the other reads travels between them.

  // Read for every item, written rarely.
  SinkAccess m_sinkAccess;
  const std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> m_isStopped{true};  // the stopped event's state, for the put's test (no wait call)
  std::atomic<int> m_blockedCount{0};
  std::atomic<uint32_t> m_callbacksVersion{1};
  static constexpr int kCallbackPresent = 1, kEventFunctionPresent = 2, kFrameFunctionPresent = 4;
  std::atomic<int> m_callbacksPresent{0};
  std::atomic<ULONGLONG> m_stallLimit{kEventSyncWaitMs};
  std::atomic<LONGLONG> m_dropped{0};
  std::atomic<LONGLONG> m_takeovers{0};

  // The queue and what changes under its lock.
  alignas(64) CAutoCritSec m_queueLock;
  // Whether the queue holds items, for a deliverer that looks again without
  // the lock (beside the lock: that line travels with every item anyway).
  std::atomic<bool> m_itemsWaiting{false};
  EventRing m_queue;
  // Completions of the items deliverers hold now (closing releases them).
  std::vector<std::shared_ptr<EventCompletion>> m_inflightCompletions;
  std::set<DWORD> m_blocked;  // receivers passed over while their call hangs
  uint32_t m_generation = 1;   // of the current event thread
  bool m_threadPumping = false;  // the event thread is in a pass (it alone takes items)
  bool m_closing = false;
  bool m_threadLive = false;  // the event thread runs (it clears this when it ends)
  bool m_watched = false;
  HWND m_window = nullptr;
  DWORD m_windowThread = 0;        // the thread that owns the window
  bool m_windowStalled = false;    // the event thread delivers for the window meanwhile
  bool m_windowResume = false;     // the window's thread is back: delivery returns to it
  bool m_windowPostPending = false;  // a wake-up waits in the window thread's queue
  uint64_t m_windowTaken = 0;      // items the window's thread has taken
  int m_windowDepth = 0;           // its passes in progress (only that thread touches this)
  std::vector<HWND> m_windowsClosing;  // told to close; destroyed at shutdown
  std::unique_ptr<CSimpleThreadBase<CEventDelivery>> m_thread;
  std::vector<std::unique_ptr<CSimpleThreadBase<CEventDelivery>>> m_retired;
  // What the watchdog saw last (its own, under the queue lock).
  uint64_t m_watchSequence = 0;
  ULONGLONG m_watchCallSince = 0;
  uint64_t m_watchTaken = 0;
  ULONGLONG m_watchTakenSince = 0;
  bool m_watchTakenValid = false;


  // The event thread's receiver call in progress: the sequence is odd while
  // a call runs; what it calls is written before the sequence (release).
  alignas(64) std::atomic<uint64_t> m_callSequence{0};
  DWORD m_callReceiver = 0;
  const EventItem* m_callItem = nullptr;
  Progress m_callProgress;

  alignas(64) HANDLE m_stopped = nullptr;  // manual reset, signalled while stopped
  CRWSynchroLiteRW m_callbackLock{kSynchroSpinCount};
  CComPtr<IKCallback> m_callback;
  LONGLONG m_userData = 0;
  PFN_KEventCallback m_eventFunction = nullptr;
  PFN_KFrameCallback m_frameFunction = nullptr;
};
