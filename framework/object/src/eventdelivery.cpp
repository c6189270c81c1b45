// The queue and deliverer of the event part.
#include "object/eventdelivery.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <objbase.h>

#include <typelib/frames.h>

#include "object/runtimeobject.h"

#include <runtime/runtimeobj.h>

namespace {

// --- the watchdog of receivers that block --------------------------------------

class EventWatchdog {
 public:
  static EventWatchdog& Get() {
    static EventWatchdog instance;
    return instance;
  }
  void Add(CEventDelivery* part) {
    std::lock_guard<std::mutex> g(mutex_);
    parts_.push_back(part);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }
  void Remove(CEventDelivery* part) {
    std::lock_guard<std::mutex> g(mutex_);
    parts_.erase(std::remove(parts_.begin(), parts_.end(), part), parts_.end());
  }
  ~EventWatchdog() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      quit_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  EventWatchdog() = default;
  void Run() {
    std::unique_lock<std::mutex> g(mutex_);
    while (!quit_) {
      if (parts_.empty()) {
        wake_.wait(g);
        continue;
      }
      wake_.wait_for(g, std::chrono::milliseconds(kPollMs));
      if (quit_) break;
      const ULONGLONG now = GetTickCount64();
      // Parts leave the list (under this mutex) before they go away.
      for (CEventDelivery* part : parts_) part->EventsStallCheck(now);
    }
  }

  static constexpr int kPollMs = 200;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<CEventDelivery*> parts_;
  std::thread thread_;
  bool quit_ = false;
};

// Waits for any of `handles`, at most `ms`, dispatching the calling
// thread's window messages meanwhile (a raiser on the event window's own
// thread delivers its item itself). WAIT_TIMEOUT when the time runs out; a
// WM_QUIT met is posted again and ends the dispatching.
DWORD WaitHandlesWithMessages(DWORD count, const HANDLE* handles, DWORD ms) {
  const ULONGLONG start = GetTickCount64();
  bool dispatch = true;
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - start;
    const DWORD left = spent >= ms ? 0 : static_cast<DWORD>(ms - spent);
    const DWORD r = dispatch ? MsgWaitForMultipleObjects(count, handles, FALSE, left, QS_ALLINPUT)
                             : WaitForMultipleObjects(count, handles, FALSE, left);
    if (r != WAIT_OBJECT_0 + count || !dispatch) return r;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        dispatch = false;
        break;
      }
      DispatchMessageW(&msg);
    }
    if (left == 0 && WaitForMultipleObjects(count, handles, FALSE, 0) == WAIT_TIMEOUT) return WAIT_TIMEOUT;
  }
}

// A deliverer that emptied the queue looks again for a short while before
// it sleeps: during a burst the raiser's next item comes within
// microseconds, and waking a sleeping deliverer costs the raiser a system
// call per item. About 50 us on current processors.
constexpr int kIdleSpinRounds = 2000;

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready` answers true or the rounds are spent; whether it did.
template <class Ready>
bool SpinUntil(Ready&& ready) {
  for (int i = 0; i < kIdleSpinRounds; ++i) {
    if (ready()) return true;
    CpuPause();
  }
  return ready();
}

// The module's window class of event windows.
const OLECHAR* EventWindowClass(WNDPROC procedure, HINSTANCE* instance) {
  static HINSTANCE module = nullptr;
  static OLECHAR name[64];
  static bool registered = [&] {
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(procedure), reinterpret_cast<HMODULE*>(&module));
    swprintf(name, 64, u"KObjectEvents_%p", static_cast<void*>(&module));
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = module;
    wc.lpszClassName = name;
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  *instance = module;
  return registered ? name : nullptr;
}

// The sink table of a phase: the item's own (IKEventsFrame for frames,
// IKEventsEvent for events), then IKEvents.
int PhaseTable(int32_t kind, DeliveryPhase phase) {
  if (phase == DeliveryPhase::kEventsTable) return 0;
  return kind == kEventItemFrame ? 1 : 2;
}

}  // namespace

// ---------------------------------------------------------------------------

EventCompletion::EventCompletion() { event = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
EventCompletion::~EventCompletion() {
  if (event) CloseHandle(event);
}

CEventDelivery::CEventDelivery() { m_stopped = CreateEventW(nullptr, TRUE, TRUE, nullptr); }

CEventDelivery::~CEventDelivery() {
  // EventsDestroy ran in the derived destructor; this only frees what is left.
  if (m_stopped) CloseHandle(m_stopped);
}

void CEventDelivery::EventsDestroy() {
  // Deliverers touch nothing of the part once the call they are in returns.
  m_alive->store(false, std::memory_order_release);
  m_isStopped.store(true, std::memory_order_release);
  if (m_stopped) SetEvent(m_stopped);
  EventsShutdown();
  // The holders leave the part under the queue lock (an ending thread looks
  // at the current one there). Every thread is waited for, never killed,
  // except the one that runs this destruction: it cannot wait for itself,
  // so it goes on without its holder and ends by itself.
  std::vector<std::unique_ptr<CSimpleThreadBase<CEventDelivery>>> holders;
  {
    CritSecGuard g(m_queueLock.Section());
    holders.swap(m_retired);
    if (m_thread) holders.push_back(std::move(m_thread));
  }
  for (auto& holder : holders)
    if (FAILED(holder->ThreadDetach())) holder->ThreadStop(INFINITE, false, true);
  holders.clear();
  SynchroGuard guard(m_callbackLock, true);
  m_callback.Release();
}

// --- callbacks ----------------------------------------------------------------

HRESULT CEventDelivery::EventsCallbackSet(IKCallback* callback, LONGLONG userData) {
  CComPtr<IKCallback> old;
  {
    SynchroGuard guard(m_callbackLock, true, "ObjectCallbackSet");
    old.Attach(m_callback.Detach());
    m_callback = callback;
    m_userData = userData;
    CallbacksChangedLocked();
  }
  return S_OK;  // the old callback goes after the lock
}

HRESULT CEventDelivery::EventsCallbackSetFunc(LONGLONG eventFunction, LONGLONG frameFunction, LONGLONG userData) {
  SynchroGuard guard(m_callbackLock, true, "ObjectCallbackSetFunc");
  m_eventFunction = reinterpret_cast<PFN_KEventCallback>(static_cast<intptr_t>(eventFunction));
  m_frameFunction = reinterpret_cast<PFN_KFrameCallback>(static_cast<intptr_t>(frameFunction));
  m_userData = userData;
  CallbacksChangedLocked();
  return S_OK;
}

void CEventDelivery::CallbacksChangedLocked() {
  const int present = (m_callback ? kCallbackPresent : 0) | (m_eventFunction ? kEventFunctionPresent : 0) |
                      (m_frameFunction ? kFrameFunctionPresent : 0);
  m_callbacksPresent.store(present, std::memory_order_release);
  m_callbacksVersion.fetch_add(1, std::memory_order_release);
}

bool CEventDelivery::CallbacksPresent(bool frame) const {
  const int present = m_callbacksPresent.load(std::memory_order_acquire);
  return (present & (kCallbackPresent | (frame ? kFrameFunctionPresent : kEventFunctionPresent))) != 0;
}

CEventDelivery::Callbacks CEventDelivery::CallbacksCopy() {
  SynchroGuard guard(m_callbackLock, false);
  Callbacks cb;
  cb.callback = m_callback;
  cb.userData = m_userData;
  cb.eventFunction = m_eventFunction;
  cb.frameFunction = m_frameFunction;
  return cb;
}

void CEventDelivery::CallbacksRefresh(CallbacksCache& cache) {
  const uint32_t version = m_callbacksVersion.load(std::memory_order_acquire);
  if (cache.valid && cache.version == version) return;
  cache.cb = CallbacksCopy();
  cache.version = version;
  cache.valid = true;
}

void CEventDelivery::CallbacksServe(const Callbacks& cb, const EventItem& item, DWORD which) {
  const EventQueueItem& r = item.record;
  const bool callback = which != kReceiverFunction, function = which != kReceiverCallback;
  if (r.kind == kEventItemEvent) {
    if (callback && cb.callback) cb.callback->OnEvent(cb.userData, r.channel, r.eventName, r.eventParam, item.Object());
    if (function && cb.eventFunction) cb.eventFunction(cb.userData, r.channel, r.eventName, r.eventParam, item.Object());
  } else if (r.kind == kEventItemFrame) {
    if (callback && cb.callback) cb.callback->OnFrame(cb.userData, r.channel, item.Object());
    if (function && cb.frameFunction) cb.frameFunction(cb.userData, r.channel, item.Object());
  }
}

// --- raising ----------------------------------------------------------------

void CEventDelivery::EventsEventRaise(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param,
                                      IUnknown* object, bool sync, bool callbacksAtOnce) {
  // Without a callback of this kind nothing is copied.
  const bool anyCallback = CallbacksPresent(false);
  if (!SinksPresent() && !anyCallback) return;
  if (callbacksAtOnce && anyCallback) {
    const Callbacks cb = CallbacksCopy();
    EventItem now;
    EventQueueItemEvent(now.record, channel, name, param, object, nullptr);
    CallbacksServe(cb, now, 0);
  }
  if (!SinksPresent() && (callbacksAtOnce || !anyCallback)) return;
  Put_OnEvent(channel, name, param, object, sync, callbacksAtOnce);
}

IUnknown* CEventDelivery::FrameCloneForQueue(IUnknown* frame, bool withData) {
  CComPtr<IKFrame> clone;
  if (!frame || FAILED(FrameCloneViaFactory(frame, &clone, withData ? eKFC_Reference : eKFC_Props,
                                            static_cast<eKXCC>(0))) || !clone)
    return nullptr;
  IUnknown* out = nullptr;
  clone->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out));
  return out;
}

void CEventDelivery::EventsFrameRaise(const OLECHAR* channel, IUnknown* frame, bool sync, bool withData,
                                      bool callbacksAtOnce) {
  // Without a callback of this kind nothing is copied.
  const bool anyCallback = CallbacksPresent(true);
  if (!SinksPresent() && !anyCallback) return;
  if (callbacksAtOnce && anyCallback) {
    const Callbacks cb = CallbacksCopy();
    EventItem now;
    EventQueueItemFrame(now.record, channel, frame, nullptr);
    CallbacksServe(cb, now, 0);
  }
  if (!SinksPresent() && (callbacksAtOnce || !anyCallback)) return;
  CComPtr<IUnknown> queued(frame);
  if (!sync) {
    // A clone, so that the producer may change or reuse its frame at once;
    // a failed clone queues the frame as given.
    if (IUnknown* clone = FrameCloneForQueue(frame, withData)) queued.Attach(clone);
  }
  Put_OnFrame(channel, queued, sync, callbacksAtOnce);
}

// --- the queue ---------------------------------------------------------------

HRESULT CEventDelivery::Put_OnEvent(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param,
                                    IUnknown* object, bool sync, bool callbacksDone) {
  EventItem item;
  EventQueueItemEvent(item.record, channel, name, param, object, nullptr);
  item.callbacksDone = callbacksDone;
  return Put(std::move(item), sync, false);
}

HRESULT CEventDelivery::Put_OnFrame(const OLECHAR* channel, IUnknown* frame, bool sync, bool callbacksDone) {
  EventItem item;
  EventQueueItemFrame(item.record, channel, frame, nullptr);
  item.callbacksDone = callbacksDone;
  return Put(std::move(item), sync, true);
}

HRESULT CEventDelivery::Put(EventItem&& item, bool sync, bool frame) {
  if (m_isStopped.load(std::memory_order_acquire)) return S_FALSE;
  bool watch = false;
  CSimpleThreadCore* wake = nullptr;
  int dropped = 0;
  std::shared_ptr<EventCompletion> completion;
  if (sync) {
    completion = std::make_shared<EventCompletion>();
    if (!completion->event) completion.reset();
  }
  {
    CritSecGuard g(m_queueLock.Section());
    bool windowDelivers = m_window && !m_windowStalled;
    if (!windowDelivers && !m_threadLive) {
      // A failed start leaves the item queued; the next put tries again.
      ThreadStartLocked();
    }
    if (!m_watched) watch = m_watched = true;
    if (m_closing) completion.reset();  // nobody waits while the part closes
    item.completion = completion;
    m_queue.push_back(std::move(item));
    while (m_queue.size() > kEventQueueMax) {
      // The oldest item goes; a raiser waiting for it is released.
      if (m_queue.front().completion) SetEvent(m_queue.front().completion->event);
      m_queue.pop_front();
      ++dropped;
    }
    ItemsWaitingNoteLocked();
    if (windowDelivers && !EventWindowPost()) {
      // The window is gone (its thread ended): the event thread goes on.
      if (frame && completion) SetEvent(completion->event);
      WindowHandOverLocked();
      windowDelivers = false;
    }
    // A deliverer at work takes this item before it stops (it looks at the
    // queue under this lock); only an idle one is woken, after the lock.
    if (!windowDelivers) wake = ThreadToWakeLocked();
  }
  ThreadWake(wake);
  if (watch) EventWatchdog::Get().Add(this);
  if (dropped) {
    m_dropped.fetch_add(dropped, std::memory_order_relaxed);
    EventsDroppedNote(dropped);
  }
  if (completion) WaitForCompletion(completion);
  return S_OK;
}

void CEventDelivery::WaitForCompletion(const std::shared_ptr<EventCompletion>& completion) {
  // On the window's thread the wait dispatches the pending wake-up, which
  // runs the pump nested: the item is delivered within the wait.
  const HANDLE handles[2] = {completion->event, m_stopped};
  WaitHandlesWithMessages(2, handles, kEventSyncWaitMs);
}

size_t CEventDelivery::EventsBlockedGet() {
  CritSecGuard g(m_queueLock.Section());
  return m_blocked.size();
}

size_t CEventDelivery::EventsQueuedGet() {
  CritSecGuard g(m_queueLock.Section());
  return m_queue.size();
}

// --- the deliverers ---------------------------------------------------------------

void CEventDelivery::Progress::Next() {
  if (phase == DeliveryPhase::kCallback || phase == DeliveryPhase::kFunction) {
    phase = static_cast<DeliveryPhase>(static_cast<int>(phase) + 1);
  } else {
    ++slot;
  }
}

bool CEventDelivery::ReceiverBlocked(DWORD receiver) {
  if (m_blockedCount.load(std::memory_order_acquire) == 0) return false;
  CritSecGuard g(m_queueLock.Section());
  return m_blocked.count(receiver) != 0;
}

bool CEventDelivery::DeliverItem(EventItem& item, Progress& p, bool watched, CallbacksCache& cache,
                                 const AliveFlag& alive) {
  const LONG kind = item.Kind();
  const bool known = kind == kEventItemEvent || kind == kEventItemFrame;
  for (;;) {
    DWORD receiver = 0;
    CComPtr<IUnknown> sink;
    // The next receiver, from the progress (no queue lock).
    while (receiver == 0) {
      if (!known) p.phase = DeliveryPhase::kDone;
      switch (p.phase) {
        case DeliveryPhase::kCallback:
        case DeliveryPhase::kFunction: {
          if (item.callbacksDone) {
            p.phase = DeliveryPhase::kOwnTable;
            break;
          }
          CallbacksRefresh(cache);  // may release the callback read before
          if (!Alive(alive)) return false;
          const bool callback = p.phase == DeliveryPhase::kCallback;
          const bool present = callback ? cache.cb.callback != nullptr
                                        : (kind == kEventItemEvent ? cache.cb.eventFunction != nullptr
                                                                   : cache.cb.frameFunction != nullptr);
          const DWORD r = callback ? kReceiverCallback : kReceiverFunction;
          if (present && !ReceiverBlocked(r)) receiver = r;
          else p.Next();
          break;
        }
        case DeliveryPhase::kOwnTable:
        case DeliveryPhase::kEventsTable: {
          const int table = PhaseTable(kind, p.phase);
          if (p.slots < 0) p.slots = EventsSinkSlots(table);
          if (p.slot >= p.slots) {
            p.phase = static_cast<DeliveryPhase>(static_cast<int>(p.phase) + 1);
            p.slot = 0;
            p.slots = -1;
            break;
          }
          const DWORD cookie = (static_cast<DWORD>(table) << 16) | static_cast<DWORD>(p.slot + 1);
          IUnknown* taken = ReceiverBlocked(cookie) ? nullptr : EventsSinkTake(table, p.slot);
          if (!taken) {
            ++p.slot;
            break;
          }
          sink.Attach(taken);
          receiver = cookie;
          break;
        }
        case DeliveryPhase::kDone:
          return true;
      }
    }

    uint64_t sequence = 0;
    if (watched) {
      // Published for the watchdog: what is called, then the odd sequence.
      sequence = m_callSequence.load(std::memory_order_relaxed) + 1;
      m_callReceiver = receiver;
      m_callItem = &item;
      m_callProgress = p;
      m_callSequence.store(sequence, std::memory_order_release);
    }

    // The receiver is called with no lock held.
    const EventQueueItem& r = item.record;
    if (receiver == kReceiverCallback || receiver == kReceiverFunction) {
      CallbacksServe(cache.cb, item, receiver);
    } else if (kind == kEventItemEvent) {
      VARIANTARG args[4];
      args[3].vt = VT_BSTR;
      args[3].bstrVal = r.channel;
      args[2].vt = VT_BSTR;
      args[2].bstrVal = r.eventName;
      args[1].vt = VT_BSTR;
      args[1].bstrVal = r.eventParam;
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = item.Object();
      EventsSinkInvoke(sink, (receiver >> 16) == 0 ? DISPID_KEvents_OnEvent : DISPID_KEventsEvent_OnEventSafe, args,
                       4);
    } else {
      VARIANTARG args[2];
      args[1].vt = VT_BSTR;
      args[1].bstrVal = r.channel;
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = item.Object();
      EventsSinkInvoke(sink, (receiver >> 16) == 0 ? DISPID_KEvents_OnFrame : DISPID_KEventsFrame_OnFrameSafe, args,
                       2);
    }
    sink.Release();
    // The call or the release may have ended the part on this thread.
    if (!Alive(alive)) return false;

    if (watched && !m_callSequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acq_rel)) {
      // Replaced while the call hung: a new deliverer has this item's copy
      // and the queue. The receiver is served again from now on.
      CritSecGuard g(m_queueLock.Section());
      if (m_blocked.erase(receiver)) m_blockedCount.fetch_sub(1, std::memory_order_release);
      return false;
    }
    p.Next();
  }
}

LRESULT CEventDelivery::EventQueuePump() {
  if (OnWindowThread()) WindowPump();
  return 0;
}

bool CEventDelivery::OnWindowThread() {
  CritSecGuard g(m_queueLock.Section());
  return m_window && m_windowThread == GetCurrentThreadId();
}

void CEventDelivery::WindowPump() {
  const AliveFlag alive = m_alive;  // goes last: the part may end with the cache
  CallbacksCache cache;
  {
    CritSecGuard g(m_queueLock.Section());
    m_windowPostPending = false;  // this thread takes its wake-ups
  }
  SpentTexts spent;
  // Only the window's thread runs this; a nested pass (a raise or a modal
  // loop inside a receiver) returns at once when it has emptied the queue.
  struct Depth {
    int& depth;
    SpentTexts& spent;
    const AliveFlag& alive;
    explicit Depth(int& d, SpentTexts& s, const AliveFlag& a) : depth(d), spent(s), alive(a) { ++depth; }
    ~Depth() {
      if (Alive(alive)) --depth;
      spent.Free();  // the last item's texts
    }
  } nesting(m_windowDepth, spent, alive);
  const bool outermost = m_windowDepth == 1;
  bool spun = false;
  for (;;) {
    if (!Alive(alive)) return;  // the last item took the part along
    EventItem item;
    {
      CritSecGuard g(m_queueLock.Section());
      if (!m_window || m_windowThread != GetCurrentThreadId()) return;  // destroyed meanwhile
      if (m_windowStalled) {
        // This thread is back: delivery returns to it once the event thread
        // is between items.
        m_windowResume = true;
        if (!WindowResumeLocked()) return;
      }
      if (m_threadPumping) return;  // the event thread ends its pass first
      if (m_queue.empty()) return;
      item = ItemTakeLocked(spent);
      ++m_windowTaken;
    }
    Progress p;
    if (!DeliverItem(item, p, false, cache, alive)) return;  // the part is gone
    ItemComplete(item, spent);
    if (outermost && !spun && !m_itemsWaiting.load(std::memory_order_relaxed)) {
      // Looks again without the lock for a moment, until one look finds
      // nothing (this is the client's thread); then its message loop goes on.
      spun = !SpinUntil([&] { return m_itemsWaiting.load(std::memory_order_relaxed); });
    }
  }
}

bool CEventDelivery::ThreadPump(ThreadContext& context) {
  CallbacksCache cache;
  SpentTexts spent;
  struct SpentFlush {
    SpentTexts& spent;
    ~SpentFlush() { spent.Free(); }  // the last item's texts
  } flush{spent};
  if (context.item) {
    // A take-over: the item the blocked deliverer was serving, from the
    // receiver after the blocked one.
    std::unique_ptr<EventItem> item = std::move(context.item);
    if (!DeliverItem(*item, context.progress, true, cache, context.alive)) return false;
    ItemComplete(*item, spent);
  }
  bool spun = false;
  for (;;) {
    if (!Alive(context.alive)) return false;  // the last item took the part along
    EventItem item;
    {
      CritSecGuard g(m_queueLock.Section());
      if (context.generation != m_generation) return false;
      if (m_windowResume && m_windowStalled) {
        // The window's thread is back: it goes on from the next item.
        m_threadPumping = false;
        if (WindowResumeLocked()) return true;
      }
      const bool windowDelivers = m_window && !m_windowStalled;
      if (windowDelivers && !m_threadPumping) return true;
      if (m_queue.empty()) {
        // Still "pumping" while it looks again: puts need not wake it.
        if (spun || !m_threadPumping || !context.holder->ThreadRunning()) {
          m_threadPumping = false;
          return true;
        }
        spun = true;
      } else {
        m_threadPumping = true;
        item = ItemTakeLocked(spent);
        spun = false;
      }
    }
    if (spun) {
      SpinUntil([&] {
        return m_itemsWaiting.load(std::memory_order_relaxed) || !context.holder->ThreadRunning();
      });
      continue;
    }
    Progress p;
    if (!DeliverItem(item, p, true, cache, context.alive)) return false;
    ItemComplete(item, spent);
    if (!m_itemsWaiting.load(std::memory_order_relaxed)) {
      // Looks again without the lock; still empty at the lock then: idle.
      SpinUntil([&] {
        return m_itemsWaiting.load(std::memory_order_relaxed) || !context.holder->ThreadRunning();
      });
      spun = true;
    }
  }
}

void CEventDelivery::SpentTexts::Take(EventItem& item) {
  Free();
  texts[0] = item.record.channel.Detach();
  texts[1] = item.record.eventName.Detach();
  texts[2] = item.record.eventParam.Detach();
  count = 3;
}

void CEventDelivery::SpentTexts::Free() {
  for (int i = 0; i < count; ++i) SysFreeString(texts[i]);
  count = 0;
}

void CEventDelivery::ItemsWaitingNoteLocked() {
  const bool waiting = !m_queue.empty();
  if (m_itemsWaiting.load(std::memory_order_relaxed) != waiting)
    m_itemsWaiting.store(waiting, std::memory_order_relaxed);
}

EventItem CEventDelivery::ItemTakeLocked(SpentTexts& spent) {
  EventItem item = m_queue.take_front(spent.count == 3 ? spent.texts : nullptr);
  spent.count = 0;
  ItemsWaitingNoteLocked();
  if (item.completion) m_inflightCompletions.push_back(item.completion);
  return item;
}

void CEventDelivery::ItemComplete(EventItem& item, SpentTexts& spent) {
  spent.Take(item);  // they go back with the next take
  if (!item.completion) return;
  SetEvent(item.completion->event);
  CritSecGuard g(m_queueLock.Section());
  auto it = std::find(m_inflightCompletions.begin(), m_inflightCompletions.end(), item.completion);
  if (it != m_inflightCompletions.end()) m_inflightCompletions.erase(it);
}

HRESULT CEventDelivery::EventsSinkInvoke(IUnknown* sink, DISPID id, VARIANTARG* args, UINT count) {
  IDispatch* dispatch = static_cast<IDispatch*>(sink);
  DISPPARAMS params{args, nullptr, count, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                      nullptr);
  VariantClear(&result);
  return hr;
}

// --- the event thread -----------------------------------------------------------

HRESULT CEventDelivery::ThreadStartLocked() { return ThreadStartLocked(nullptr, Progress{}); }

HRESULT CEventDelivery::ThreadStartLocked(std::unique_ptr<EventItem> takeover, const Progress& progress) {
  const bool replace = takeover != nullptr;
  if (!m_thread || replace) {
    if (m_thread) {
      m_thread->ThreadStopSignal(nullptr, 0);  // an idle one ends; a busy one ends when replaced
      m_retired.push_back(std::move(m_thread));
    }
    m_thread = std::make_unique<CSimpleThreadBase<CEventDelivery>>();
  }
  auto* context =
      new (std::nothrow) ThreadContext{this, m_thread.get(), m_generation, std::move(takeover), progress, m_alive};
  if (!context) return E_OUTOFMEMORY;
  const HRESULT hr = m_thread->ThreadStart(this, &EventThreadProc, context, 0);
  if (FAILED(hr)) delete context;
  else m_threadLive = true;
  return hr;
}

CSimpleThreadCore* CEventDelivery::ThreadToWakeLocked() {
  return m_thread && !m_threadPumping ? m_thread.get() : nullptr;
}

void CEventDelivery::ThreadWake(CSimpleThreadCore* thread) {
  // Holders live until the part is destroyed (replaced ones are kept).
  if (thread) thread->ThreadStopSignal(nullptr, -1);
}

unsigned __stdcall CEventDelivery::EventThreadProc(void* argument) {
  std::unique_ptr<ThreadContext> context(static_cast<ThreadContext*>(argument));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CEventDelivery* part = context->part;
  CSimpleThreadCore* holder = context->holder;
  // Once the part is gone (ended by this thread within a pass) neither it
  // nor the holder is touched again.
  const AliveFlag alive = context->alive;
  bool current = true;
  if (context->item) current = part->ThreadPump(*context);
  while (current && Alive(alive) && holder->ThreadRunning()) {
    WaitForSingleObject(holder->ThreadWakeEvent(), INFINITE);
    if (!holder->ThreadRunning()) break;
    current = part->ThreadPump(*context);
  }
  if (Alive(alive)) {
    // The next put starts a thread again (not for a replaced one: its
    // successor runs). A destruction on another thread waits for this one
    // and takes the holders under this lock.
    CritSecGuard g(part->m_queueLock.Section());
    if (part->m_thread.get() == holder) part->m_threadLive = false;
  }
  CoUninitialize();
  return 0;
}

void CEventDelivery::EventsStallCheck(ULONGLONG now) {
  CritSecGuard g(m_queueLock.Section());
  const ULONGLONG limit = m_stallLimit.load(std::memory_order_relaxed);
  // The window's thread takes none of the items that wait for it.
  if (m_window && !m_windowStalled && !m_threadPumping && !m_queue.empty()) {
    if (!m_watchTakenValid || m_watchTaken != m_windowTaken) {
      m_watchTaken = m_windowTaken;
      m_watchTakenSince = now;
      m_watchTakenValid = true;
    } else if (now - m_watchTakenSince >= limit) {
      m_watchTakenValid = false;
      WindowHandOverLocked();
    }
  } else {
    m_watchTakenValid = false;
  }
  // An event thread's receiver call that runs on and on.
  uint64_t sequence = m_callSequence.load(std::memory_order_acquire);
  if ((sequence & 1) == 0) return;
  if (sequence != m_watchSequence) {
    m_watchSequence = sequence;
    m_watchCallSince = now;
    return;
  }
  if (now - m_watchCallSince < limit) return;
  // The call is still the one seen first; claim it (fails when it returned
  // just now).
  if (!m_callSequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acq_rel)) return;
  StallTakeoverLocked(sequence);
}

void CEventDelivery::StallTakeoverLocked(uint64_t) {
  // The blocked deliverer is inside its call: its item and progress stay as
  // published until it returns (and it then waits for this lock).
  const EventItem& source = *m_callItem;
  auto copy = std::make_unique<EventItem>();
  const EventQueueItem& r = source.record;
  if (r.kind == kEventItemEvent)
    EventQueueItemEvent(copy->record, r.channel, r.eventName, r.eventParam, source.Object(), r.data);
  else if (r.kind == kEventItemFrame)
    EventQueueItemFrame(copy->record, r.channel, source.Object(), r.data);
  else
    copy->record.kind = r.kind;
  copy->completion = source.completion;
  copy->callbacksDone = source.callbacksDone;
  Progress next = m_callProgress;
  next.Next();
  // Pass the receiver over until its call returns; a new deliverer goes on
  // with the next receiver of the same item, then with the queue.
  if (m_blocked.insert(m_callReceiver).second) m_blockedCount.fetch_add(1, std::memory_order_release);
  ++m_generation;
  m_takeovers.fetch_add(1, std::memory_order_relaxed);
  ThreadStartLocked(std::move(copy), next);
}

// --- the event window -----------------------------------------------------------

LRESULT CALLBACK CEventDelivery::EventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* part = reinterpret_cast<CEventDelivery*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  LRESULT result = 0;
  if (part && part->EventWindowMessageProcess(window, message, wParam, lParam, result, 0)) return result;
  return DefWindowProcW(window, message, wParam, lParam);
}

HRESULT CEventDelivery::EventWindowCreate() {
  {
    CritSecGuard g(m_queueLock.Section());
    if (m_window && IsWindow(m_window)) return S_OK;
  }
  HINSTANCE instance = nullptr;
  const OLECHAR* windowClass = EventWindowClass(&EventWindowProc, &instance);
  if (!windowClass) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_CANNOT_FIND_WND_CLASS);
  HWND window = CreateWindowExW(0, windowClass, u"~[ KObject Events ]~", 0, 64, 64, 192, 192, HWND_MESSAGE,
                                nullptr, instance, nullptr);
  if (!window) {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    CritSecGuard g(m_queueLock.Section());
    if (!m_window || !IsWindow(m_window)) {
      m_window = window;
      m_windowThread = GetCurrentThreadId();
      m_windowStalled = false;
      m_windowResume = false;
      m_windowPostPending = false;
      m_watchTakenValid = false;
      window = nullptr;
      // Items queued for the event thread are its to deliver; a pass in
      // progress ends before the window takes anything. Otherwise the
      // window starts with what waits.
      if (!m_threadPumping && !m_queue.empty() && !EventWindowPost()) WindowHandOverLocked();
    }
  }
  if (window) DestroyWindow(window);  // another Advise made one meanwhile
  return S_OK;
}

bool CEventDelivery::EventWindowPost() {
  if (m_windowPostPending) return true;
  if (!PostMessageW(m_window, kEventWindowMessage, 0, 0)) return false;
  m_windowPostPending = true;
  return true;
}

void CEventDelivery::WindowHandOverLocked() {
  m_windowStalled = true;
  m_windowResume = false;
  if (!m_threadLive) ThreadStartLocked();
  ThreadWakeLocked();
}

bool CEventDelivery::WindowResumeLocked() {
  if (!m_windowStalled) {
    m_windowResume = false;
    return true;
  }
  if (!m_window || !m_windowResume || m_threadPumping) return false;
  m_windowStalled = false;
  m_windowResume = false;
  m_watchTakenValid = false;
  if (!m_queue.empty() && GetCurrentThreadId() != m_windowThread && !EventWindowPost()) {
    WindowHandOverLocked();  // its thread ended after all
    return false;
  }
  return true;
}

void CEventDelivery::EventWindowDestroy() {
  HWND window = nullptr;
  bool stalled = false;
  {
    CritSecGuard g(m_queueLock.Section());
    window = m_window;
    stalled = m_windowStalled;
    m_window = nullptr;
    m_windowThread = 0;
    m_windowStalled = false;
    m_windowResume = false;
    m_windowPostPending = false;
    if (window && stalled) m_windowsClosing.push_back(window);
    // What the window had still to deliver goes to the event thread.
    if (window && !m_queue.empty()) {
      if (!m_threadLive) ThreadStartLocked();
      ThreadWakeLocked();
    }
  }
  if (!window) return;
  // A window whose thread may hang in a receiver is only told to close: a
  // destruction from here would wait for that call. It is destroyed at
  // shutdown, when waiting for it is due anyway.
  if (stalled) PostMessageW(window, WM_CLOSE, 0, 0);
  else DestroyWindow(window);
}

HWND CEventDelivery::EventWindowGet() {
  CritSecGuard g(m_queueLock.Section());
  return m_window;
}

bool CEventDelivery::EventWindowStalled() {
  CritSecGuard g(m_queueLock.Section());
  return m_windowStalled;
}

BOOL CEventDelivery::EventWindowMessageProcess(HWND, UINT message, WPARAM, LPARAM, LRESULT& result, DWORD mapId) {
  if (mapId != 0 || message != kEventWindowMessage) return FALSE;
  result = EventQueuePump();
  return TRUE;
}

// --- states -----------------------------------------------------------------------

void CEventDelivery::CompletionsReleaseLocked() {
  m_queue.ForEach([](EventItem& item) {
    if (item.completion) SetEvent(item.completion->event);
  });
  for (const auto& completion : m_inflightCompletions) SetEvent(completion->event);
}

void CEventDelivery::EventsReopen() {
  CritSecGuard g(m_queueLock.Section());
  m_closing = false;
  ResetEvent(m_stopped);
  m_isStopped.store(false, std::memory_order_release);
}

void CEventDelivery::EventsClosing(bool closing) {
  if (closing) {
    CritSecGuard g(m_queueLock.Section());
    CompletionsReleaseLocked();  // raisers waiting now go on
    m_closing = true;
    return;
  }
  m_isStopped.store(true, std::memory_order_release);
  SetEvent(m_stopped);
  CritSecGuard g(m_queueLock.Section());
  CompletionsReleaseLocked();
}

void CEventDelivery::EventsShutdown() {
  EventsClosing(false);
  EventRing freed;
  bool watched = false;
  {
    CritSecGuard g(m_queueLock.Section());
    freed.swap(m_queue);
    ItemsWaitingNoteLocked();
    watched = m_watched;
    m_watched = false;
  }
  freed = EventRing();  // references go outside the lock
  if (watched) EventWatchdog::Get().Remove(this);
  if (m_thread) m_thread->ThreadStop(kEventSyncWaitMs, false, true);
  EventWindowDestroy();
  std::vector<HWND> closing;
  {
    CritSecGuard g(m_queueLock.Section());
    closing.swap(m_windowsClosing);
  }
  for (HWND w : closing) DestroyWindow(w);  // waits for a call its thread still runs
}
