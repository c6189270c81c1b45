// Message queues, window records and the window table (see msgqueue.h).
#include "msgqueue.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "threadobj.h"
#include "wndclass.h"

namespace caldre::win32 {

// ---------------------------------------------------------------- window table
//
// A window handle encodes a slot index and the slot's generation, so a
// handle of a destroyed window never names a later window. Values stay
// below 2^31 (code that keeps a window handle in 32 bits still works) and
// above 0xFFFF (clear of HWND_BROADCAST and the small special values). A
// slot is reused only once many others are free, so that a stale handle
// would need millions of windows before it could alias.

namespace {

constexpr uint32_t kIndexBits = 18;
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = 0x7FF;  // 11 bits: 1..2047
constexpr size_t kReuseAfter = 1024;

struct WindowSlot {
  std::shared_ptr<Window> window;
  uint32_t generation = 1;
};

struct WindowTable {
  std::shared_mutex lock;
  std::vector<WindowSlot> slots;
  std::deque<uint32_t> free;
};

WindowTable& Windows() {
  static WindowTable* table = new WindowTable;
  return *table;
}

HWND EncodeWindow(uint32_t index, uint32_t generation) {
  uintptr_t v = (static_cast<uintptr_t>(generation) << (kIndexBits + 2)) | (static_cast<uintptr_t>(index + 1) << 2);
  return reinterpret_cast<HWND>(v);
}

bool DecodeWindow(HWND hwnd, uint32_t* index, uint32_t* generation) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hwnd);
  if ((v & 3) != 0 || v >= (uintptr_t{1} << 31)) return false;
  uint32_t i = static_cast<uint32_t>((v >> 2) & kMaxSlots);
  if (i == 0) return false;
  *index = i - 1;
  *generation = static_cast<uint32_t>(v >> (kIndexBits + 2));
  return true;
}

void RemoveWindowRecord(HWND hwnd) {
  std::shared_ptr<Window> dropped;  // released outside the lock
  WindowTable& t = Windows();
  std::unique_lock guard(t.lock);
  uint32_t index = 0, generation = 0;
  if (!DecodeWindow(hwnd, &index, &generation) || index >= t.slots.size()) return;
  WindowSlot& s = t.slots[index];
  if (!s.window || s.generation != generation) return;
  dropped = std::move(s.window);
  s.window.reset();
  s.generation = (s.generation % kGenerationMask) + 1;
  t.free.push_back(index);
}

}  // namespace

std::shared_ptr<Window> InsertWindowRecord(DWORD tid, std::shared_ptr<MessageQueue> queue,
                                           std::shared_ptr<WindowClass> cls) {
  WindowTable& t = Windows();
  std::unique_lock guard(t.lock);
  uint32_t index;
  if (t.free.size() > kReuseAfter || (t.slots.size() >= kMaxSlots && !t.free.empty())) {
    index = t.free.front();
    t.free.pop_front();
  } else {
    if (t.slots.size() >= kMaxSlots) return nullptr;
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  WindowSlot& s = t.slots[index];
  s.window = std::make_shared<Window>(EncodeWindow(index, s.generation), tid, std::move(queue), std::move(cls));
  return s.window;
}

std::shared_ptr<Window> FindWindowRecord(HWND hwnd) {
  uint32_t index = 0, generation = 0;
  if (!DecodeWindow(hwnd, &index, &generation)) return nullptr;
  WindowTable& t = Windows();
  std::shared_lock guard(t.lock);
  if (index >= t.slots.size()) return nullptr;
  const WindowSlot& s = t.slots[index];
  if (!s.window || s.generation != generation) return nullptr;
  return s.window;
}

// ---------------------------------------------------------------- windows

bool DispatchGate::IsSignalledFor(DWORD) const {
  if (window_.Depth() == 0) return true;
  auto queue = window_.Queue();
  return !queue || queue->Sending();
}

Window::Window(HWND hwnd, DWORD tid, std::shared_ptr<MessageQueue> queue, std::shared_ptr<WindowClass> cls)
    : hwnd_(hwnd), tid_(tid), queue_(queue), class_(std::move(cls)), gate_(*this), proc_(class_->proc) {
  extra_.assign(static_cast<size_t>(class_->wndExtra), 0);
}

void Window::Init(DWORD style, DWORD exStyle, HINSTANCE instance, HWND parent, LONG_PTR id) {
  style_.store(static_cast<LONG>(style), std::memory_order_relaxed);
  exStyle_.store(static_cast<LONG>(exStyle), std::memory_order_relaxed);
  instance_.store(reinterpret_cast<LONG_PTR>(instance), std::memory_order_relaxed);
  parent_.store(reinterpret_cast<LONG_PTR>(parent), std::memory_order_relaxed);
  id_.store(id, std::memory_order_relaxed);
  visible_.store((style & WS_VISIBLE) != 0, std::memory_order_release);
}

void Window::SetRect(const RECT& rect) {
  std::lock_guard<std::mutex> guard(extraLock_);
  rect_ = rect;
}

RECT Window::GetRect() const {
  std::lock_guard<std::mutex> guard(extraLock_);
  return rect_;
}

LRESULT Window::Call(UINT message, WPARAM wParam, LPARAM lParam) {
  depth_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    Window* w;
    ~Leave() { w->LeaveCall(); }
  } leave{this};
  if (state_.load(std::memory_order_seq_cst) == kDead) return 0;
  WNDPROC proc = proc_.load(std::memory_order_acquire);
  return proc ? proc(hwnd_, message, wParam, lParam) : 0;
}

void Window::LeaveCall() {
  if (depth_.fetch_sub(1, std::memory_order_seq_cst) == 1 && state_.load(std::memory_order_seq_cst) == kDead) {
    WakeDestroyWaiter();
  }
}

void Window::WakeDestroyWaiter() {
  WakeList wakes;
  gate_.Lock();
  gate_.GrantWaiters(wakes);
  gate_.Unlock();
}

bool Window::MarkDead() {
  int s = state_.load(std::memory_order_acquire);
  while (s != kDead) {
    if (state_.compare_exchange_weak(s, kDead, std::memory_order_seq_cst, std::memory_order_acquire)) {
      RemoveWindowRecord(hwnd_);
      class_->windows.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
  }
  return false;
}

bool Window::DestroyOnOwner() {
  int s = kAlive;
  if (!state_.compare_exchange_strong(s, kDestroying, std::memory_order_seq_cst, std::memory_order_acquire)) {
    return s == kDestroying;  // a DestroyWindow further up the stack finishes it
  }
  Call(WM_DESTROY, 0, 0);
  Call(WM_NCDESTROY, 0, 0);
  if (MarkDead()) {
    if (auto q = Queue()) q->RemoveWindow(this);
  }
  return true;
}

bool Window::DestroyFromOther(const std::shared_ptr<Window>& self) {
  if (!self->MarkDead()) return false;
  auto owner = self->Queue();
  if (!owner) return true;  // the owner thread has ended
  owner->RemoveWindow(self.get());
  if (self->Depth() == 0) return true;
  // The owner runs the procedure right now: wait until it returns, so that
  // the caller may free what the procedure uses. Messages sent to this
  // thread are handled meanwhile, as in SendMessage.
  owner->AddDying(self);
  auto own = CurrentQueueIfAny();
  for (;;) {
    if (own) own->HandleSent();
    self->gate_.Lock();
    bool idle = self->gate_.IsSignalledFor(0);
    self->gate_.Unlock();
    if (idle) {
      // Stopped waiting because the owner sends to another thread (maybe
      // to this one): handle what it may have sent here.
      if (own) own->HandleSent();
      break;
    }
    Waitable* objects[2] = {&self->gate_, own.get()};
    if (own) own->SetWaitMode(QS_SENDMESSAGE, true);
    WaitForWaitables(objects, own ? 2 : 1, false, kNoDeadline, false);
  }
  owner->RemoveDying(self.get());
  return true;
}

void Window::Kill() { MarkDead(); }

LONG_PTR Window::GetLong(int index, DWORD* error) const {
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(proc_.load(std::memory_order_acquire));
    case GWLP_USERDATA: return userData_.load(std::memory_order_acquire);
    case GWLP_ID: return id_.load(std::memory_order_acquire);
    case GWLP_HINSTANCE: return instance_.load(std::memory_order_acquire);
    case GWLP_HWNDPARENT: return parent_.load(std::memory_order_acquire);
    case GWL_STYLE: {
      LONG_PTR style = style_.load(std::memory_order_acquire) & ~static_cast<LONG_PTR>(WS_VISIBLE);
      if (Visible()) style |= WS_VISIBLE;
      return static_cast<LONG>(style);
    }
    case GWL_EXSTYLE: return exStyle_.load(std::memory_order_acquire);
    default: break;
  }
  std::lock_guard guard(extraLock_);
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > extra_.size()) {
    *error = ERROR_INVALID_INDEX;
    return 0;
  }
  LONG_PTR v;
  std::memcpy(&v, extra_.data() + index, sizeof v);
  return v;
}

LONG_PTR Window::SetLong(int index, LONG_PTR value, DWORD* error) {
  switch (index) {
    case GWLP_WNDPROC:
      if (value == 0) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
      }
      return reinterpret_cast<LONG_PTR>(
          proc_.exchange(reinterpret_cast<WNDPROC>(value), std::memory_order_acq_rel));
    case GWLP_USERDATA: return userData_.exchange(value, std::memory_order_acq_rel);
    case GWLP_ID: return id_.exchange(value, std::memory_order_acq_rel);
    case GWLP_HINSTANCE: return instance_.exchange(value, std::memory_order_acq_rel);
    case GWLP_HWNDPARENT: return parent_.exchange(value, std::memory_order_acq_rel);
    case GWL_STYLE: {
      LONG_PTR old = GetLong(GWL_STYLE, error);
      style_.store(static_cast<LONG>(value), std::memory_order_release);
      visible_.store((value & WS_VISIBLE) != 0, std::memory_order_release);
      return old;
    }
    case GWL_EXSTYLE: return exStyle_.exchange(static_cast<LONG>(value), std::memory_order_acq_rel);
    default: break;
  }
  std::lock_guard guard(extraLock_);
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > extra_.size()) {
    *error = ERROR_INVALID_INDEX;
    return 0;
  }
  LONG_PTR old;
  std::memcpy(&old, extra_.data() + index, sizeof old);
  std::memcpy(extra_.data() + index, &value, sizeof value);
  return old;
}

// ---------------------------------------------------------------- queues

DWORD MessageQueue::PresentBits() const {
  DWORD bits = 0;
  if (!posted_.empty() || quit_) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!sent_.empty()) bits |= QS_SENDMESSAGE;
  if (reply_) bits |= kReplyBit;
  return bits;
}

bool MessageQueue::IsSignalledFor(DWORD) const {
  DWORD bits = waitAvailable_ ? PresentBits() : (changed_ | (reply_ ? kReplyBit : 0));
  return (bits & waitMask_) != 0;
}

bool MessageQueue::TryConsume(DWORD tid, bool* abandoned) {
  *abandoned = false;
  if (!IsSignalledFor(tid)) return false;
  // The wait returns for input: from now on it is no longer new.
  if (!waitAvailable_) changed_ &= ~waitMask_;
  return true;
}

void MessageQueue::SetWaitMode(DWORD mask, bool inputAvailable) {
  Lock();
  waitMask_ = mask;
  waitAvailable_ = inputAvailable;
  Unlock();
}

void MessageQueue::ClearReply() {
  Lock();
  reply_ = false;
  Unlock();
}

DWORD MessageQueue::Post(const Window* window, UINT message, WPARAM wParam, LPARAM lParam, DWORD closedError) {
  const DWORD now = GetTickCount();
  const HWND hwnd = window ? window->Handle() : nullptr;
  WakeList wakes;
  Lock();
  if (closed_) {
    Unlock();
    return closedError;
  }
  // A window is made dead before its messages are purged under this lock:
  // seen alive here, a message posted now is purged with the others.
  if (window && !window->Usable()) {
    Unlock();
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  if (posted_.size() >= kPostLimit) {
    Unlock();
    return ERROR_NOT_ENOUGH_QUOTA;
  }
  posted_.push_back({hwnd, message, wParam, lParam, now});
  changed_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  GrantWaiters(wakes);
  Unlock();
  return ERROR_SUCCESS;
}

bool MessageQueue::Send(const std::shared_ptr<SentMessage>& sent) {
  WakeList wakes;
  Lock();
  if (closed_) {
    Unlock();
    return false;
  }
  sent_.push_back(sent);
  changed_ |= QS_SENDMESSAGE;
  GrantWaiters(wakes);
  Unlock();
  return true;
}

void MessageQueue::NotifyReply() {
  WakeList wakes;
  Lock();
  reply_ = true;
  GrantWaiters(wakes);
  Unlock();
}

void MessageQueue::PostQuit(int exitCode) {
  WakeList wakes;
  Lock();
  quit_ = true;
  quitCode_ = exitCode;
  changed_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  GrantWaiters(wakes);
  Unlock();
}

namespace {

void Reply(const std::shared_ptr<SentMessage>& sent, LRESULT result) {
  sent->result = result;
  sent->done.store(true, std::memory_order_release);
  if (sent->sender) sent->sender->NotifyReply();
}

}  // namespace

bool MessageQueue::HandleSent() {
  bool any = false;
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    Lock();
    if (sent_.empty()) {
      changed_ &= ~static_cast<DWORD>(QS_SENDMESSAGE);
      Unlock();
      return any;
    }
    sent = std::move(sent_.front());
    sent_.pop_front();
    Unlock();
    any = true;
    LRESULT result = 0;
    auto window = FindWindowRecord(sent->hwnd);
    if (window && window->Tid() == tid_) result = window->Call(sent->message, sent->wParam, sent->lParam);
    Reply(sent, result);
  }
}

bool MessageQueue::Take(MSG* msg, HWND hwndFilter, UINT min, UINT max, bool remove) {
  const bool allMessages = min == 0 && max == 0;
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  Lock();
  // The owner has looked at its posted messages. (Sent messages stay new
  // until HandleSent finds none left.)
  changed_ &= ~static_cast<DWORD>(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (hwndFilter == threadOnly ? it->hwnd != nullptr : (hwndFilter && it->hwnd != hwndFilter)) continue;
    if (!allMessages && it->message != WM_QUIT && (it->message < min || it->message > max)) continue;
    *msg = MSG{it->hwnd, it->message, it->wParam, it->lParam, it->time, POINT{0, 0}};
    if (remove) posted_.erase(it);
    Unlock();
    return true;
  }
  if (quit_) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, GetTickCount(), POINT{0, 0}};
    if (remove) quit_ = false;
    Unlock();
    return true;
  }
  Unlock();
  return false;
}

void MessageQueue::AddWindow(std::shared_ptr<Window> window) {
  Lock();
  windows_.push_back(std::move(window));
  Unlock();
}

void MessageQueue::RemoveWindow(const Window* window) {
  std::shared_ptr<Window> dropped;  // released outside the lock
  Lock();
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const std::shared_ptr<Window>& w) { return w.get() == window; });
  if (it != windows_.end()) {
    dropped = std::move(*it);
    windows_.erase(it);
  }
  const HWND hwnd = window->Handle();
  posted_.erase(std::remove_if(posted_.begin(), posted_.end(), [&](const Posted& p) { return p.hwnd == hwnd; }),
                posted_.end());
  Unlock();
}

void MessageQueue::EnterSending() {
  sending_.fetch_add(1, std::memory_order_seq_cst);
  std::vector<std::shared_ptr<Window>> dying;
  Lock();
  dying = dying_;
  Unlock();
  for (auto& w : dying) w->WakeDestroyWaiter();
}

void MessageQueue::AddDying(std::shared_ptr<Window> window) {
  Lock();
  dying_.push_back(std::move(window));
  Unlock();
}

void MessageQueue::RemoveDying(const Window* window) {
  std::shared_ptr<Window> dropped;
  Lock();
  auto it = std::find_if(dying_.begin(), dying_.end(),
                         [&](const std::shared_ptr<Window>& w) { return w.get() == window; });
  if (it != dying_.end()) {
    dropped = std::move(*it);
    dying_.erase(it);
  }
  Unlock();
}

void MessageQueue::Close() {
  std::vector<std::shared_ptr<Window>> windows;
  std::deque<std::shared_ptr<SentMessage>> sent;
  Lock();
  closed_ = true;
  windows.swap(windows_);
  sent.swap(sent_);
  posted_.clear();
  quit_ = false;
  Unlock();
  for (auto& w : windows) w->Kill();
  for (auto& s : sent) Reply(s, 0);
}

// ---------------------------------------------------------------- the thread's queue

namespace {

// Every queue that exists, so that a thread's end can tell its queue from
// other objects in the slot.
struct QueueSet {
  std::mutex lock;
  std::unordered_set<const void*> queues;
};

QueueSet& Queues() {
  static QueueSet* set = new QueueSet;
  return *set;
}

}  // namespace

MessageQueue::MessageQueue(DWORD tid) : Waitable(ObjectKind::Other), tid_(tid) {
  QueueSet& s = Queues();
  std::lock_guard guard(s.lock);
  s.queues.insert(this);
}

MessageQueue::~MessageQueue() {
  QueueSet& s = Queues();
  std::lock_guard guard(s.lock);
  s.queues.erase(this);
}

void CloseMessageQueue(void* slot) {
  {
    QueueSet& s = Queues();
    std::lock_guard guard(s.lock);
    if (!s.queues.count(slot)) return;
  }
  // The slot's reference keeps the queue alive during the call.
  static_cast<MessageQueue*>(slot)->Close();
}

std::shared_ptr<MessageQueue> CurrentQueueIfAny() {
  return std::static_pointer_cast<MessageQueue>(CurrentThread().MessageQueueSlot());
}

std::shared_ptr<MessageQueue> CurrentQueue() {
  ThreadObject& self = CurrentThread();
  if (auto slot = self.MessageQueueSlot()) return std::static_pointer_cast<MessageQueue>(slot);
  auto queue = std::make_shared<MessageQueue>(self.Tid());
  self.SetMessageQueueSlot(queue);
  if (self.MessageQueueSlot() != queue) {
    queue->Close();  // the thread is ending
    return nullptr;
  }
  return queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid) {
  auto thread = FindThreadById(tid);
  if (!thread) return nullptr;
  return std::static_pointer_cast<MessageQueue>(thread->MessageQueueSlot());
}

}  // namespace caldre::win32
