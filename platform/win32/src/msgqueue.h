// Internal: per-thread message queues and the window records.
//
// A MessageQueue belongs to one thread. Any thread posts to it or sends
// through it; only the owner takes messages out and runs window procedures.
// The queue is a Waitable, so the common wait sleeps on it like on any
// object: a post or a send grants the owner's wait directly (GrantWaiters),
// which is what MsgWaitForMultipleObjects and GetMessage rely on. The
// object's own lock (Waitable::Lock) guards the queue's contents; it is
// never held while a window procedure runs.
//
// The owner's thread record holds the queue through a token in its message
// queue slot; when the thread ends the token closes the queue: its windows
// are destroyed (without procedure calls), posted messages dropped, threads
// waiting in SendMessage released with 0, and later posts refused.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <windows.h>

#include "wait.h"

namespace caldre::win32 {

class MessageQueue;
struct WindowClass;

// A message sent from another thread, waiting for the owner to handle it.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  std::atomic<bool> done{false};
  std::shared_ptr<MessageQueue> sender;  // woken when done
};

class Window;

// Set while a cross-thread DestroyWindow waits for a procedure call on the
// owner thread to return: signalled when no call is running.
class DispatchGate final : public Waitable {
 public:
  explicit DispatchGate(const Window& window) : Waitable(ObjectKind::Other), window_(window) {}
  bool IsSignalledFor(DWORD) const override;
  bool TryConsume(DWORD tid, bool* abandoned) override {
    *abandoned = false;
    return IsSignalledFor(tid);
  }

 private:
  const Window& window_;
};

class Window {
 public:
  enum State : int { kAlive, kDestroying, kDead };

  Window(HWND hwnd, DWORD tid, std::shared_ptr<MessageQueue> queue, std::shared_ptr<WindowClass> cls);

  HWND Handle() const { return hwnd_; }
  DWORD Tid() const { return tid_; }
  std::shared_ptr<MessageQueue> Queue() const { return queue_.lock(); }
  const std::shared_ptr<WindowClass>& Class() const { return class_; }
  int GetState() const { return state_.load(std::memory_order_acquire); }
  bool Usable() const { return GetState() != kDead; }

  // Runs the window procedure on the owner thread; 0 once the window is dead.
  LRESULT Call(UINT message, WPARAM wParam, LPARAM lParam);

  // Owner thread: WM_DESTROY, WM_NCDESTROY, then gone. False when the
  // window was already dead.
  bool DestroyOnOwner();
  // Another thread: dead at once; waits for a running procedure call.
  static bool DestroyFromOther(const std::shared_ptr<Window>& self);
  // The owner's queue closes: dead without procedure calls.
  void Kill();

  LONG_PTR GetLong(int index, DWORD* error) const;
  LONG_PTR SetLong(int index, LONG_PTR value, DWORD* error);
  bool SetVisible(bool visible) { return visible_.exchange(visible, std::memory_order_acq_rel); }
  bool Visible() const { return visible_.load(std::memory_order_acquire); }

  // Set by CreateWindowEx before the first message.
  void Init(DWORD style, DWORD exStyle, HINSTANCE instance, HWND parent, LONG_PTR id);
  // The rectangle given at creation (windows have no frame: the client area
  // is the whole window).
  void SetRect(const RECT& rect);
  RECT GetRect() const;

  int Depth() const { return depth_.load(std::memory_order_seq_cst); }
  // Wakes a DestroyWindow of another thread that waits for this window.
  void WakeDestroyWaiter();

 private:
  bool MarkDead();  // true for the caller that made it dead
  void LeaveCall();

  const HWND hwnd_;
  const DWORD tid_;
  std::weak_ptr<MessageQueue> queue_;
  const std::shared_ptr<WindowClass> class_;
  std::atomic<int> state_{kAlive};
  std::atomic<int> depth_{0};  // procedure calls running on the owner
  DispatchGate gate_;

  std::atomic<WNDPROC> proc_;
  std::atomic<LONG_PTR> userData_{0};
  std::atomic<LONG_PTR> style_{0};
  std::atomic<LONG_PTR> exStyle_{0};
  std::atomic<LONG_PTR> id_{0};
  std::atomic<LONG_PTR> instance_{0};
  std::atomic<LONG_PTR> parent_{0};
  std::atomic<bool> visible_{false};
  mutable std::mutex extraLock_;
  std::vector<unsigned char> extra_;  // the class's cbWndExtra bytes
  RECT rect_{};                       // under extraLock_
};

// The window record behind a handle while it is alive or being destroyed
// (null for dead or unknown handles).
std::shared_ptr<Window> FindWindowRecord(HWND hwnd);

class MessageQueue final : public Waitable {
 public:
  // Not a QS_ value: a reply to one of the owner's SendMessage calls.
  static constexpr DWORD kReplyBit = 0x80000000u;
  static constexpr size_t kPostLimit = 10000;

  explicit MessageQueue(DWORD tid);
  ~MessageQueue() override;

  DWORD Tid() const { return tid_; }

  // ---- any thread ----
  // ERROR_SUCCESS, ERROR_NOT_ENOUGH_QUOTA, `closedError` when the queue is
  // closed, ERROR_INVALID_WINDOW_HANDLE when `window` (the target, or null
  // for a thread message) is dead by now.
  DWORD Post(const Window* window, UINT message, WPARAM wParam, LPARAM lParam, DWORD closedError);
  // False when the queue is closed (the message is then not queued).
  bool Send(const std::shared_ptr<SentMessage>& sent);
  // A SendMessage of the owner got its reply.
  void NotifyReply();

  // ---- owner thread ----
  void PostQuit(int exitCode);
  // Handles every message sent from other threads; true if there was one.
  bool HandleSent();
  // One posted message or WM_QUIT that passes the filters; marks the
  // queue's input as seen. `hwndFilter` is null, (HWND)-1 or a window.
  bool Take(MSG* msg, HWND hwndFilter, UINT min, UINT max, bool remove);
  // What the next wait on the queue waits for (QS_ bits, kReplyBit) and
  // whether input already seen counts (MWMO_INPUTAVAILABLE).
  void SetWaitMode(DWORD mask, bool inputAvailable);
  void ClearReply();

  void AddWindow(std::shared_ptr<Window> window);
  // Drops the window and the messages posted to it.
  void RemoveWindow(const Window* window);

  // The owner waits in SendMessage for another thread: a DestroyWindow of
  // another thread then stops waiting for the owner's procedure call (the
  // two threads might wait for each other).
  void EnterSending();
  void LeaveSending() { sending_.fetch_sub(1, std::memory_order_seq_cst); }
  bool Sending() const { return sending_.load(std::memory_order_seq_cst) > 0; }
  // A DestroyWindow of another thread waits for the window's procedure call
  // on this queue's thread.
  void AddDying(std::shared_ptr<Window> window);
  void RemoveDying(const Window* window);

  // The thread ends.
  void Close();

  // ---- Waitable ----
  bool IsSignalledFor(DWORD tid) const override;
  bool TryConsume(DWORD tid, bool* abandoned) override;

 private:
  struct Posted {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
  };
  DWORD PresentBits() const;  // lock held

  const DWORD tid_;
  std::deque<Posted> posted_;
  std::deque<std::shared_ptr<SentMessage>> sent_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::vector<std::shared_ptr<Window>> dying_;
  std::atomic<int> sending_{0};
  bool quit_ = false;
  int quitCode_ = 0;
  bool closed_ = false;
  bool reply_ = false;
  DWORD changed_ = 0;  // input not yet seen by the owner
  DWORD waitMask_ = 0;
  bool waitAvailable_ = false;
};

// The calling thread's queue, made on first use (null only while the
// thread is ending).
std::shared_ptr<MessageQueue> CurrentQueue();
// The calling thread's queue if it has one.
std::shared_ptr<MessageQueue> CurrentQueueIfAny();
// A running thread's queue, or null.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid);

}  // namespace caldre::win32
