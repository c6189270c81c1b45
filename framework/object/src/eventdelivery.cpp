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

// The tables an item goes to, in order: its own, then IKEvents.
int PhaseTable(int32_t kind, int phase) {
  if (phase == 3) return 0;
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
  if (m_stopped) SetEvent(m_stopped);
  EventsShutdown();
  // Holders of threads still running wait for them (never killing them).
  m_thread.reset();
  m_retired.clear();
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
  }
  return S_OK;  // the old callback goes after the lock
}

HRESULT CEventDelivery::EventsCallbackSetFunc(LONGLONG eventFunction, LONGLONG frameFunction, LONGLONG userData) {
  SynchroGuard guard(m_callbackLock, true, "ObjectCallbackSetFunc");
  m_eventFunction = reinterpret_cast<PFN_KEventCallback>(static_cast<intptr_t>(eventFunction));
  m_frameFunction = reinterpret_cast<PFN_KFrameCallback>(static_cast<intptr_t>(frameFunction));
  m_userData = userData;
  return S_OK;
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
  const Callbacks cb = CallbacksCopy();
  if (!SinksPresent() && !cb.Any(false)) return;
  if (callbacksAtOnce) {
    EventItem now;
    EventQueueItemEvent(now.record, channel, name, param, object, nullptr);
    CallbacksServe(cb, now, 0);
  }
  if (!SinksPresent() && (callbacksAtOnce || !cb.Any(false))) return;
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
  const Callbacks cb = CallbacksCopy();
  if (!SinksPresent() && !cb.Any(true)) return;
  if (callbacksAtOnce) {
    EventItem now;
    EventQueueItemFrame(now.record, channel, frame, nullptr);
    CallbacksServe(cb, now, 0);
  }
  if (!SinksPresent() && (callbacksAtOnce || !cb.Any(true))) return;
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
  if (WaitForSingleObject(m_stopped, 0) == WAIT_OBJECT_0) return S_FALSE;
  bool watch = false;
  int dropped = 0;
  std::shared_ptr<EventCompletion> completion;
  {
    CritSecGuard g(m_queueLock.Section());
    bool windowDelivers = m_window && !m_windowStalled;
    if (!windowDelivers && (!m_thread || m_thread->ThreadStateGet() == 0)) {
      // A failed start leaves the item queued; the next put tries again.
      ThreadStartLocked(false);
    }
    if (!m_watched) watch = m_watched = true;
    if (sync && !m_closing) {
      completion = std::make_shared<EventCompletion>();
      if (!completion->event) completion.reset();
    }
    item.completion = completion;
    m_queue.push_back(std::move(item));
    while (m_queue.size() > kEventQueueMax) {
      // The oldest item goes; a raiser waiting for it is released.
      if (m_queue.front().completion) SetEvent(m_queue.front().completion->event);
      m_queue.pop_front();
      ++dropped;
    }
    if (windowDelivers && !EventWindowPost()) {
      // The window is gone (its thread ended): the event thread goes on.
      if (frame && completion) SetEvent(completion->event);
      WindowHandOverLocked();
      windowDelivers = false;
    }
    if (!windowDelivers && m_thread && !m_pumping) {
      // A deliverer at work takes this item before it stops (it looks at
      // the queue under this lock); only an idle one is woken.
      m_thread->ThreadStopSignal(nullptr, -1);
    }
  }
  if (watch) EventWatchdog::Get().Add(this);
  if (dropped) {
    m_dropped.fetch_add(dropped, std::memory_order_relaxed);
    EventsDroppedNote(dropped);
  }
  if (completion) WaitForCompletion(completion);
  return S_OK;
}

void CEventDelivery::WaitForCompletion(const std::shared_ptr<EventCompletion>& completion) {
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

// --- the deliverer ----------------------------------------------------------------

LRESULT CEventDelivery::EventQueuePump() {
  uint32_t generation;
  {
    CritSecGuard g(m_queueLock.Section());
    generation = m_generation;
  }
  PumpAs(generation, false);
  return 0;
}

bool CEventDelivery::PumpAs(uint32_t generation, bool inherit) {
  {
    CritSecGuard g(m_queueLock.Section());
    m_windowWaiting = false;  // a deliverer is at the queue
    if (generation != m_generation) return false;
    if (!inherit) {
      if (m_pumping) return true;  // the deliverer at work drains the queue
      m_pumping = true;
    }
  }
  for (;;) {
    {
      CritSecGuard g(m_queueLock.Section());
      if (generation != m_generation) return false;
      if (!m_inflight) {
        if (m_queue.empty()) {
          m_pumping = false;
          return true;
        }
        m_inflight = std::make_shared<EventItem>(std::move(m_queue.front()));
        m_queue.pop_front();
        m_progress = Progress{};
      }
    }
    if (!DeliverInflight(generation)) return false;
  }
}

bool CEventDelivery::DeliverInflight(uint32_t generation) {
  Callbacks cb;
  bool haveCallbacks = false;
  for (;;) {
    DWORD receiver = 0;
    CComPtr<IUnknown> sink;
    std::shared_ptr<EventItem> item;
    {
      CritSecGuard g(m_queueLock.Section());
      if (generation != m_generation) return false;
      item = m_inflight;
      Progress& p = m_progress;
      for (;;) {
        if (p.phase <= 1) {
          if (item->callbacksDone || (item->Kind() != kEventItemEvent && item->Kind() != kEventItemFrame)) {
            p.phase = 2;
            continue;
          }
          receiver = p.phase == 0 ? kReceiverCallback : kReceiverFunction;
          if (m_blocked.count(receiver)) {
            ++p.phase;
            receiver = 0;
            continue;
          }
          break;
        }
        if (p.phase >= 4 || (item->Kind() != kEventItemEvent && item->Kind() != kEventItemFrame)) {
          p.phase = 4;
          break;
        }
        const int table = PhaseTable(item->Kind(), p.phase);
        if (p.slots < 0) p.slots = EventsSinkSlots(table);
        if (p.slot >= p.slots) {
          ++p.phase;
          p.slot = 0;
          p.slots = -1;
          continue;
        }
        const DWORD cookie = (static_cast<DWORD>(table) << 16) | static_cast<DWORD>(p.slot + 1);
        if (m_blocked.count(cookie)) {
          ++p.slot;
          continue;
        }
        IUnknown* taken = EventsSinkTake(table, p.slot);
        if (!taken) {
          ++p.slot;
          continue;
        }
        sink.Attach(taken);
        receiver = cookie;
        break;
      }
      if (m_progress.phase >= 4) {
        if (item->completion) SetEvent(item->completion->event);
        m_inflight.reset();
        return true;
      }
      m_call.active = true;
      m_call.generation = generation;
      m_call.start = GetTickCount64();
      m_call.receiver = receiver;
    }

    // The receiver is called with no lock held.
    const EventQueueItem& r = item->record;
    if (receiver == kReceiverCallback || receiver == kReceiverFunction) {
      if (!haveCallbacks) {
        cb = CallbacksCopy();
        haveCallbacks = true;
      }
      CallbacksServe(cb, *item, receiver);
    } else if (item->Kind() == kEventItemEvent) {
      VARIANTARG args[4];
      args[3].vt = VT_BSTR;
      args[3].bstrVal = r.channel;
      args[2].vt = VT_BSTR;
      args[2].bstrVal = r.eventName;
      args[1].vt = VT_BSTR;
      args[1].bstrVal = r.eventParam;
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = item->Object();
      EventsSinkInvoke(sink, (receiver >> 16) == 0 ? DISPID_KEvents_OnEvent : DISPID_KEventsEvent_OnEventSafe, args,
                       4);
    } else {
      VARIANTARG args[2];
      args[1].vt = VT_BSTR;
      args[1].bstrVal = r.channel;
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = item->Object();
      EventsSinkInvoke(sink, (receiver >> 16) == 0 ? DISPID_KEvents_OnFrame : DISPID_KEventsFrame_OnFrameSafe, args,
                       2);
    }
    sink.Release();

    CritSecGuard g(m_queueLock.Section());
    if (generation != m_generation) {
      // Replaced while the call hung: the receiver is served again from now
      // on, and this deliverer stops.
      m_blocked.erase(receiver);
      return false;
    }
    m_call.active = false;
    if (m_progress.phase <= 1) ++m_progress.phase;
    else ++m_progress.slot;
  }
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

HRESULT CEventDelivery::ThreadStartLocked(bool takeover) {
  if (!m_thread || takeover) {
    if (m_thread) {
      m_thread->ThreadStopSignal(nullptr, 0);  // an idle one ends; a busy one ends when replaced
      m_retired.push_back(std::move(m_thread));
    }
    m_thread = std::make_unique<CSimpleThreadBase<CEventDelivery>>();
  }
  auto* context = new (std::nothrow) ThreadContext{this, m_thread.get(), m_generation, takeover};
  if (!context) return E_OUTOFMEMORY;
  const HRESULT hr = m_thread->ThreadStart(this, &EventThreadProc, context, 0);
  if (FAILED(hr)) delete context;
  return hr;
}

unsigned __stdcall CEventDelivery::EventThreadProc(void* argument) {
  std::unique_ptr<ThreadContext> context(static_cast<ThreadContext*>(argument));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CEventDelivery* part = context->part;
  CSimpleThreadCore* holder = context->holder;
  bool current = true;
  if (context->takeover) current = part->PumpAs(context->generation, true);
  while (current && holder->ThreadRunning()) {
    WaitForSingleObject(holder->ThreadWakeEvent(), INFINITE);
    if (!holder->ThreadRunning()) break;
    current = part->PumpAs(context->generation, false);
  }
  CoUninitialize();
  return 0;
}

void CEventDelivery::EventsStallCheck(ULONGLONG now) {
  CritSecGuard g(m_queueLock.Section());
  const ULONGLONG limit = m_stallLimit.load(std::memory_order_relaxed);
  if (m_window && !m_windowStalled && m_windowWaiting && now - m_windowPosted >= limit) {
    // The window's thread does not take its messages: the event thread
    // delivers from now on.
    WindowHandOverLocked();
    return;
  }
  if (!m_call.active || m_call.generation != m_generation || now - m_call.start < limit) return;
  // The receiver hangs: pass it over from now on and let a new deliverer go
  // on with the next receiver of the same item.
  m_blocked.insert(m_call.receiver);
  m_call.active = false;
  ++m_generation;
  if (m_progress.phase <= 1) ++m_progress.phase;
  else ++m_progress.slot;
  if (m_window) m_windowStalled = true;
  m_takeovers.fetch_add(1, std::memory_order_relaxed);
  ThreadStartLocked(true);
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
      m_windowStalled = false;
      m_windowWaiting = false;
      window = nullptr;
    }
  }
  if (window) DestroyWindow(window);  // another Advise made one meanwhile
  return S_OK;
}

bool CEventDelivery::EventWindowPost() {
  if (!PostMessageW(m_window, kEventWindowMessage, 0, 0)) return false;
  if (!m_windowWaiting) {
    m_windowWaiting = true;
    m_windowPosted = GetTickCount64();
  }
  return true;
}

void CEventDelivery::WindowHandOverLocked() {
  m_windowStalled = true;
  m_windowWaiting = false;
  if (!m_thread || m_thread->ThreadStateGet() == 0) ThreadStartLocked(false);
  if (m_thread && !m_pumping) m_thread->ThreadStopSignal(nullptr, -1);
}

void CEventDelivery::EventWindowDestroy() {
  HWND window = nullptr;
  bool stalled = false;
  {
    CritSecGuard g(m_queueLock.Section());
    window = m_window;
    stalled = m_windowStalled;
    m_window = nullptr;
    m_windowStalled = false;
    m_windowWaiting = false;
    if (window && stalled) m_windowsClosing.push_back(window);
    // What the window had still to deliver goes to the event thread.
    if (window && !m_queue.empty()) {
      if (!m_thread || m_thread->ThreadStateGet() == 0) ThreadStartLocked(false);
      if (m_thread && !m_pumping) m_thread->ThreadStopSignal(nullptr, -1);
    }
  }
  if (!window) return;
  // A window whose thread hangs in a receiver is only told to close: a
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
  for (EventItem& item : m_queue)
    if (item.completion) SetEvent(item.completion->event);
  if (m_inflight && m_inflight->completion) SetEvent(m_inflight->completion->event);
}

void CEventDelivery::EventsReopen() {
  CritSecGuard g(m_queueLock.Section());
  m_closing = false;
  ResetEvent(m_stopped);
}

void CEventDelivery::EventsClosing(bool closing) {
  if (closing) {
    CritSecGuard g(m_queueLock.Section());
    CompletionsReleaseLocked();  // raisers waiting now go on
    m_closing = true;
    return;
  }
  SetEvent(m_stopped);
  CritSecGuard g(m_queueLock.Section());
  CompletionsReleaseLocked();
}

void CEventDelivery::EventsShutdown() {
  EventsClosing(false);
  std::deque<EventItem> freed;
  bool watched = false;
  {
    CritSecGuard g(m_queueLock.Section());
    freed.swap(m_queue);
    watched = m_watched;
    m_watched = false;
  }
  freed.clear();  // references go outside the lock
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
