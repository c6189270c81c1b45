// A message-only window of the calling thread for the tests of waits that
// dispatch window messages: messages from WM_APP on go to a callback, which
// runs on the window's thread when that thread dispatches them.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace runtime_test {

class MessageWindow {
 public:
  using Handler = std::function<void(HWND, UINT, WPARAM, LPARAM)>;

  explicit MessageWindow(Handler handler) : handler_(std::move(handler)) {
    RegisterOnce();
    hwnd_ = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
  }
  ~MessageWindow() {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND Get() const { return hwnd_; }
  // Messages the callback has seen, and the thread it last ran on.
  int Calls() const { return calls_.load(); }
  DWORD LastThread() const { return lastThread_.load(); }

 private:
  static constexpr char16_t kClass[] = u"CaldreRuntimeTestWindow";

  static void RegisterOnce() {
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClass;
      return RegisterClassExW(&wc);
    }();
    (void)atom;
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg >= WM_APP) {
      self->lastThread_ = GetCurrentThreadId();
      ++self->calls_;
      if (self->handler_) self->handler_(hwnd, msg, wParam, lParam);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  Handler handler_;
  HWND hwnd_ = nullptr;
  std::atomic<int> calls_{0};
  std::atomic<DWORD> lastThread_{0};
};

// Takes the calling thread's WM_QUIT when one is queued; its exit code, or
// -1 when there is none.
inline long long TakeQuit() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return static_cast<long long>(msg.wParam);
    DispatchMessageW(&msg);
  }
  return -1;
}

}  // namespace runtime_test
