// Message queues and windows: delivery order and thread, sending across
// threads, destruction from other threads and at thread end, the queue
// rules of MsgWaitForMultipleObjects(Ex), WM_QUIT and the filters.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "msgqueue.h"
#include "sync_testutil.h"
#include "threadobj.h"

namespace {

using synctest::AwaitTrue;
using synctest::Handle;

struct Seen {
  DWORD tid;
  UINT msg;
  WPARAM wParam;
};

// What a test window records and how it answers. Reached from the window
// procedure through GWLP_USERDATA, set from the creation parameter.
struct Recorder {
  std::mutex lock;
  std::vector<Seen> seen;
  // Returns true when it answered the message itself.
  std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> handler;

  void Add(UINT msg, WPARAM wParam) {
    std::lock_guard guard(lock);
    seen.push_back({GetCurrentThreadId(), msg, wParam});
  }
  std::vector<Seen> All() {
    std::lock_guard guard(lock);
    return seen;
  }
  // The messages at or above WM_USER, in order.
  std::vector<Seen> UserMessages() {
    std::vector<Seen> out;
    for (const Seen& s : All()) {
      if (s.msg >= WM_USER) out.push_back(s);
    }
    return out;
  }
  bool Got(UINT msg) {
    for (const Seen& s : All()) {
      if (s.msg == msg) return true;
    }
    return false;
  }
};

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* r = reinterpret_cast<Recorder*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (r) {
    r->Add(msg, wParam);
    LRESULT result = 0;
    if (r->handler && r->handler(hwnd, msg, wParam, lParam, &result)) return result;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

constexpr char16_t kClass[] = u"CaldreTestRecordingWindow";

void RegisterTestClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &RecordingProc;
    wc.lpszClassName = kClass;
    wc.cbWndExtra = 16;
    return RegisterClassExW(&wc);
  }();
  ASSERT_NE(atom, 0);
}

HWND MakeWindow(Recorder* recorder, HWND parent = HWND_MESSAGE) {
  RegisterTestClass();
  return CreateWindowExW(0, kClass, u"test", 0, 0, 0, 0, 0, parent, nullptr, nullptr, recorder);
}

// A thread that owns one window and runs a GetMessage loop until WM_QUIT.
class WindowThread {
 public:
  explicit WindowThread(Recorder* recorder) {
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    thread_ = std::thread([this, recorder, &ready] {
      tid_ = GetCurrentThreadId();
      hwnd_ = MakeWindow(recorder);
      SetEvent(ready);
      MSG msg;
      BOOL r;
      while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      quitCode_ = r == 0 ? static_cast<int>(msg.wParam) : -1;
    });
    WaitForSingleObject(ready, INFINITE);
  }
  ~WindowThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }
  int quitCode() const { return quitCode_; }

 private:
  std::thread thread_;
  DWORD tid_ = 0;
  HWND hwnd_ = nullptr;
  int quitCode_ = 0;
};

void RemoveAll() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// ---------------------------------------------------------------- delivery

TEST(Messages, PostedMessagesArriveInOrderOnTheOwnerThread) {
  Recorder recorder;
  WindowThread owner(&recorder);
  ASSERT_NE(owner.hwnd(), nullptr);
  // Window and thread messages interleaved from two posting threads; each
  // poster's messages keep their order.
  std::thread other([&] {
    for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_USER + 1, i, 0));
  });
  for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_USER + 2, i, 0));
  other.join();
  ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_CLOSE, 0, 0));  // DefWindowProc destroys it
  owner.Stop();

  WPARAM next[2] = {0, 0};
  for (const Seen& s : recorder.UserMessages()) {
    EXPECT_EQ(s.tid, owner.tid());
    WPARAM& expected = next[s.msg - (WM_USER + 1)];
    EXPECT_EQ(s.wParam, expected);
    ++expected;
  }
  EXPECT_EQ(next[0], 200u);
  EXPECT_EQ(next[1], 200u);
  auto all = recorder.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].msg, static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(all.back().msg, static_cast<UINT>(WM_NCDESTROY));
  EXPECT_FALSE(IsWindow(owner.hwnd()));
}

TEST(Messages, SendAcrossThreadsRunsOnTheOwnerAndReturnsItsResult) {
  Recorder mainRecorder;
  HWND mainWindow = MakeWindow(&mainRecorder);
  mainRecorder.handler = [](HWND, UINT msg, WPARAM wParam, LPARAM, LRESULT* out) {
    if (msg != WM_USER + 7) return false;
    *out = static_cast<LRESULT>(wParam) + 1000;
    return true;
  };
  Recorder recorder;
  // The owner's procedure sends back to a window of the sending thread
  // while that thread waits in SendMessage: it must be handled there.
  recorder.handler = [&](HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    if (msg != WM_USER + 3) return false;
    LRESULT back = SendMessageW(mainWindow, WM_USER + 7, wParam, 0);
    *out = back * 2 + lParam;
    return true;
  };
  WindowThread owner(&recorder);

  struct Case {
    WPARAM wParam;
    LPARAM lParam;
    LRESULT expected;
  };
  const Case cases[] = {{1, 0, 2002}, {5, 3, 2013}, {0, -1, 1999}};
  for (const Case& c : cases) {
    EXPECT_EQ(SendMessageW(owner.hwnd(), WM_USER + 3, c.wParam, c.lParam), c.expected);
  }
  for (const Seen& s : recorder.UserMessages()) EXPECT_EQ(s.tid, owner.tid());
  for (const Seen& s : mainRecorder.UserMessages()) EXPECT_EQ(s.tid, GetCurrentThreadId());
  EXPECT_EQ(mainRecorder.UserMessages().size(), 3u);

  // Same thread: a direct call.
  EXPECT_EQ(SendMessageW(mainWindow, WM_USER + 7, 4, 0), 1004);
  EXPECT_TRUE(DestroyWindow(mainWindow));
  SetLastError(0);
  EXPECT_EQ(SendMessageW(mainWindow, WM_USER + 7, 4, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Messages, SendToAThreadThatEndsWithoutLookingReturnsZero) {
  Recorder recorder;
  recorder.handler = [](HWND, UINT msg, WPARAM, LPARAM, LRESULT* out) {
    if (msg != WM_USER) return false;
    *out = 55;
    return true;
  };
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HWND hwnd = nullptr;
  std::thread owner([&] {
    hwnd = MakeWindow(&recorder);
    SetEvent(ready);
    WaitForSingleObject(release, INFINITE);  // never looks at its queue
  });
  WaitForSingleObject(ready, INFINITE);
  std::atomic<DWORD> senderTid{0};
  LRESULT result = -1;
  std::thread sender([&] {
    senderTid = GetCurrentThreadId();
    result = SendMessageW(hwnd, WM_USER, 0, 0);
  });
  // The sender waits on its own queue once its message is queued.
  AwaitTrue([&] {
    auto q = senderTid ? caldre::win32::QueueOfThread(senderTid) : nullptr;
    return q && q->WaiterCount() == 1;
  });
  SetEvent(release);
  owner.join();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(recorder.Got(WM_USER));
  EXPECT_FALSE(recorder.Got(WM_DESTROY)) << "a thread's end calls no procedure";
}

// ---------------------------------------------------------------- destruction

TEST(Messages, DestroyFromAnotherThreadEndsTheWindowAtOnce) {
  Recorder recorder;
  Handle busy(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedBeforeReturn{true};
  recorder.handler = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg == WM_USER + 1) {
      SetEvent(inside);
      WaitForSingleObject(busy, INFINITE);
      destroyedBeforeReturn = destroyed.load();
    }
    return false;
  };
  WindowThread owner(&recorder);
  // The owner runs the procedure for the first message while more are
  // queued and another thread destroys the window.
  ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_USER + 1, 0, 0));
  WaitForSingleObject(inside, INFINITE);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_USER + 2, i, 0));
  std::thread destroyer([&] {
    EXPECT_TRUE(DestroyWindow(owner.hwnd()));
    destroyed = true;
  });
  AwaitTrue([&] { return !IsWindow(owner.hwnd()); });
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(owner.hwnd(), WM_USER + 3, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  SetLastError(0);
  EXPECT_EQ(SendMessageW(owner.hwnd(), WM_USER + 4, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  SetEvent(busy);
  destroyer.join();
  owner.Stop();

  EXPECT_FALSE(destroyedBeforeReturn.load()) << "DestroyWindow returned while the owner ran the procedure";
  EXPECT_EQ(recorder.UserMessages().size(), 1u) << "queued messages of the destroyed window were dispatched";
  EXPECT_FALSE(recorder.Got(WM_DESTROY)) << "the procedure is not called again";
  EXPECT_FALSE(recorder.Got(WM_NCDESTROY));
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(owner.hwnd()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Messages, DestroyDoesNotDeadlockWithAProcedureSendingToTheDestroyer) {
  // The owner's procedure sends to a window of the destroying thread while
  // that thread waits in DestroyWindow for the procedure to return.
  Recorder destroyerRecorder;
  HWND destroyerWindow = nullptr;
  Handle destroyerReady(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Recorder recorder;
  WindowThread owner(&recorder);
  Handle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  recorder.handler = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg == WM_USER) {
      SetEvent(inside);
      AwaitTrue([&] { return !IsWindow(owner.hwnd()); });
      SendMessageW(destroyerWindow, WM_USER + 9, 0, 0);
    }
    return false;
  };
  std::thread destroyer([&] {
    destroyerWindow = MakeWindow(&destroyerRecorder);
    SetEvent(destroyerReady);
    WaitForSingleObject(go, INFINITE);
    EXPECT_TRUE(DestroyWindow(owner.hwnd()));
    DestroyWindow(destroyerWindow);
  });
  WaitForSingleObject(destroyerReady, INFINITE);
  ASSERT_TRUE(PostMessageW(owner.hwnd(), WM_USER, 0, 0));
  WaitForSingleObject(inside, INFINITE);
  SetEvent(go);
  destroyer.join();
  EXPECT_TRUE(destroyerRecorder.Got(WM_USER + 9));
}

TEST(Messages, AThreadsEndDestroysItsWindowsAndQueue) {
  Recorder recorder;
  HWND hwnd = nullptr;
  DWORD tid = 0;
  std::pair<Recorder*, HWND*> args(&recorder, &hwnd);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<Recorder*, HWND*>*>(p);
        *args->second = MakeWindow(args->first);
        PostMessageW(*args->second, WM_USER, 0, 0);  // never taken
        return 0;
      },
      &args, 0, &tid);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  EXPECT_FALSE(recorder.Got(WM_USER));
  EXPECT_FALSE(recorder.Got(WM_DESTROY));
}

// ---------------------------------------------------------------- queues

TEST(Messages, ThreadMessagesNeedTheTargetsQueue) {
  Handle created(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle makeQueue(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> tid{0};
  std::vector<MSG> received;
  std::thread t([&] {
    tid = GetCurrentThreadId();
    WaitForSingleObject(makeQueue, INFINITE);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue, as on Windows
    SetEvent(created);
    WaitForSingleObject(finish, INFINITE);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) received.push_back(msg);
  });
  AwaitTrue([&] { return tid.load() != 0; });
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 1, 0)) << "no queue yet";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  SetEvent(makeQueue);
  WaitForSingleObject(created, INFINITE);
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 2, 22));
  SetEvent(finish);
  t.join();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].hwnd, nullptr);
  EXPECT_EQ(received[0].wParam, 2u);
  EXPECT_EQ(received[0].lParam, 22);
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 3, 0)) << "the thread has ended";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

  // Posting to itself makes the caller's queue; a null window posts there.
  std::thread self([] {
    EXPECT_TRUE(PostMessageW(nullptr, WM_USER + 4, 4, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 4));
  });
  self.join();
}

TEST(Messages, QuitComesAfterPostedMessagesAndEndsGetMessage) {
  RemoveAll();
  PostQuitMessage(7);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 2, 0));
  MSG msg;
  // Seen but kept.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_EQ(GetMessageW(&msg, nullptr, WM_USER, WM_USER), 0) << "WM_QUIT passes every range filter";
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "taken once";

  // A window that is not one of this thread's.
  Recorder recorder;
  WindowThread other(&recorder);
  SetLastError(0);
  EXPECT_EQ(GetMessageW(&msg, other.hwnd(), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x12345678), 0, 0), -1);
}

TEST(Messages, PeekFiltersByWindowAndRange) {
  RemoveAll();
  Recorder ra, rb;
  HWND a = MakeWindow(&ra);
  HWND b = MakeWindow(&rb);
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  struct Post {
    HWND hwnd;
    UINT msg;
  };
  const Post posts[] = {{a, WM_USER + 1}, {nullptr, WM_USER + 2}, {b, WM_USER + 3}, {a, WM_APP}};
  struct Case {
    const char* name;
    HWND filter;
    UINT min, max;
    UINT expected;  // 0: nothing
  };
  const Case cases[] = {
      {"all", nullptr, 0, 0, WM_USER + 1},
      {"window b", b, 0, 0, WM_USER + 3},
      {"thread only", threadOnly, 0, 0, WM_USER + 2},
      {"range", nullptr, WM_USER + 2, WM_USER + 3, WM_USER + 2},
      {"window a and range", a, WM_APP, WM_APP, WM_APP},
      {"no match", b, WM_APP, 0xBFFF, 0},
  };
  auto count = [] {
    size_t n = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    RemoveAll();
    for (const Post& p : posts) ASSERT_TRUE(PostMessageW(p.hwnd, p.msg, 0, 0));
    MSG kept{}, msg{};
    BOOL peeked = PeekMessageW(&kept, c.filter, c.min, c.max, PM_NOREMOVE);
    BOOL got = PeekMessageW(&msg, c.filter, c.min, c.max, PM_REMOVE);
    EXPECT_EQ(peeked, got) << c.name;
    EXPECT_EQ(got != FALSE, c.expected != 0) << c.name;
    if (got) {
      EXPECT_EQ(kept.message, c.expected) << c.name;
      EXPECT_EQ(msg.message, c.expected) << c.name;
    }
    EXPECT_EQ(count(), got ? 3u : 4u) << c.name;
  }
  RemoveAll();
  SetLastError(0);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(0x7654320), 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(Messages, PostedMessagesAreLimitedPerQueue) {
  std::thread t([] {
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, i, 0));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  });
  t.join();
}

// ---------------------------------------------------------------- waits with input

TEST(MsgWait, QueueRulesAndHandles) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle other(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const DWORD self = GetCurrentThreadId();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    DWORD mask;
    DWORD flags;
    DWORD expected;
  };
  const DWORD input = WAIT_OBJECT_0 + 2;
  auto post = [&] { PostThreadMessageW(self, WM_USER, 0, 0); };
  auto postAndPeek = [&] {
    post();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  };
  const Case cases[] = {
      {"new posted message", post, QS_ALLINPUT, 0, input},
      {"posted message already seen", postAndPeek, QS_ALLINPUT, 0, WAIT_TIMEOUT},
      {"seen message with MWMO_INPUTAVAILABLE", postAndPeek, QS_ALLINPUT, MWMO_INPUTAVAILABLE, input},
      {"mask without posted messages", post, QS_SENDMESSAGE, 0, WAIT_TIMEOUT},
      {"QS_POSTMESSAGE", post, QS_POSTMESSAGE, 0, input},
      {"nothing", [] {}, QS_ALLINPUT, 0, WAIT_TIMEOUT},
      {"handle wins over input", [&] { post(); SetEvent(other); }, QS_ALLINPUT, 0, WAIT_OBJECT_0 + 1},
      {"wait all: handles without input", [&] { SetEvent(event); SetEvent(other); }, QS_ALLINPUT, MWMO_WAITALL,
       WAIT_TIMEOUT},
      {"wait all: handles and input", [&] { post(); SetEvent(event); SetEvent(other); }, QS_ALLINPUT,
       MWMO_WAITALL, WAIT_OBJECT_0},
      {"wait all: input without all handles", [&] { post(); SetEvent(other); }, QS_ALLINPUT, MWMO_WAITALL,
       WAIT_TIMEOUT},
      {"alertable with an APC", [] { QueueUserAPC([](ULONG_PTR) {}, GetCurrentThread(), 0); }, QS_ALLINPUT,
       MWMO_ALERTABLE, WAIT_IO_COMPLETION},
  };
  for (const Case& c : cases) {
    RemoveAll();
    ResetEvent(event);
    ResetEvent(other);
    c.prepare();
    HANDLE handles[2] = {event, other};
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, handles, 0, c.mask, c.flags), c.expected) << c.name;
  }
  SleepEx(0, TRUE);
  RemoveAll();

  // The wait that returned for input has looked: the same input is no
  // longer new.
  post();
  HANDLE handles[1] = {event};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  RemoveAll();

  struct Bad {
    DWORD count;
    DWORD mask;
    DWORD flags;
    DWORD error;
  };
  const Bad bad[] = {{MAXIMUM_WAIT_OBJECTS, QS_ALLINPUT, 0, ERROR_INVALID_PARAMETER},
                     {1, QS_ALLINPUT, 0x100, ERROR_INVALID_PARAMETER},
                     {1, 0x40000000, 0, ERROR_INVALID_FLAGS}};
  HANDLE many[MAXIMUM_WAIT_OBJECTS];
  for (HANDLE& h : many) h = event;
  for (const Bad& b : bad) {
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(b.count, many, 0, b.mask, b.flags), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST(MsgWait, WakesOnAPostFromAnotherThreadAndOnAHandle) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  struct Case {
    const char* name;
    bool viaMessage;
    DWORD expected;
  };
  const Case cases[] = {{"posted message", true, WAIT_OBJECT_0 + 1}, {"handle", false, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    std::atomic<DWORD> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      tid = GetCurrentThreadId();
      HANDLE h = event;
      result = MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, QS_ALLINPUT);
    });
    AwaitTrue([&] { return tid.load() != 0; });
    // Once registered on its queue the waiter sees every later post.
    AwaitTrue([&] {
      auto q = caldre::win32::QueueOfThread(tid);
      return q && q->WaiterCount() == 1;
    });
    if (c.viaMessage) {
      ASSERT_TRUE(PostThreadMessageW(tid, WM_USER, 0, 0));
    } else {
      SetEvent(event);
    }
    waiter.join();
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------- windows and classes

TEST(Windows, ClassesAndRegisteredMessages) {
  UINT first = RegisterWindowMessageW(u"Caldre.Test.Message");
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(u"caldre.test.MESSAGE"), first) << "names compare without case";
  EXPECT_NE(RegisterWindowMessageW(u"Caldre.Test.Other"), first);
  UINT fromThread = 0;
  std::thread([&] { fromThread = RegisterWindowMessageW(u"Caldre.Test.Message"); }).join();
  EXPECT_EQ(fromThread, first);
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = u"CaldreTestClass";
  ATOM atom = RegisterClassExW(&wc);
  ASSERT_NE(atom, 0);
  EXPECT_EQ(atom, RegisterWindowMessageW(u"CALDRETESTCLASS")) << "class names and messages share atoms";
  SetLastError(0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  wc.cbSize = 0;
  SetLastError(0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Created by atom and by name; a window keeps its class registered.
  HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(byAtom, nullptr);
  SetLastError(0);
  EXPECT_FALSE(UnregisterClassW(u"caldretestclass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(DestroyWindow(byAtom));
  EXPECT_TRUE(UnregisterClassW(u"caldretestclass", nullptr));
  SetLastError(0);
  EXPECT_FALSE(UnregisterClassW(u"CaldreTestClass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, u"CaldreTestClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST(Windows, CreationMessagesLongsAndDestruction) {
  Recorder recorder;
  HWND hwnd = MakeWindow(&recorder, nullptr);  // an ordinary top-level window: hidden
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  auto seen = recorder.All();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_NCCREATE));
  EXPECT_EQ(seen[1].msg, static_cast<UINT>(WM_CREATE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_TRUE(UpdateWindow(hwnd));

  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&recorder));
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&RecordingProc));

  // Extra window bytes, and indexes outside them.
  EXPECT_EQ(SetWindowLongPtrW(hwnd, 8, 0x1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 8), 0x1234);
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 9), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  // Subclassing through GWLP_WNDPROC.
  static std::atomic<int> subclassed;
  subclassed = 0;
  auto sub = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 5) {
      ++subclassed;
      return 77;
    }
    return CallWindowProcW(&RecordingProc, h, m, w, l);
  };
  LONG_PTR old = SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+sub));
  EXPECT_EQ(old, reinterpret_cast<LONG_PTR>(&RecordingProc));
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 5, 0, 0), 77);
  EXPECT_EQ(subclassed.load(), 1);
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, old);

  // WM_CLOSE through DefWindowProc destroys; destruction sends WM_DESTROY
  // and WM_NCDESTROY while the handle is still a window.
  std::vector<bool> validDuring;
  recorder.handler = [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
    if (m == WM_DESTROY || m == WM_NCDESTROY) validDuring.push_back(IsWindow(h) != FALSE);
    return false;
  };
  EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(validDuring, (std::vector<bool>{true, true}));

  // Handles that are not windows.
  const HWND bad[] = {nullptr, hwnd, reinterpret_cast<HWND>(0x10), HWND_MESSAGE};
  for (HWND h : bad) {
    EXPECT_FALSE(IsWindow(h));
    SetLastError(0);
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  }
}

// The rectangle a window is created with is what GetWindowRect reports; the
// client rectangle is its size at 0, 0.
TEST(Windows, Rectangles) {
  RegisterTestClass();
  struct Case {
    int x, y, cx, cy;
    RECT window;
  } cases[] = {
      {0, 0, 64, 64, {0, 0, 64, 64}},
      {10, 20, 320, 180, {10, 20, 330, 200}},
      {CW_USEDEFAULT, 5, CW_USEDEFAULT, 7, {0, 0, 0, 0}},  // no screen: no default place or size
      {3, 4, -5, 8, {3, 4, 3, 12}},                        // a negative size counts as 0
  };
  for (const Case& c : cases) {
    HWND hwnd = CreateWindowExW(0, kClass, u"r", 0, c.x, c.y, c.cx, c.cy, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    EXPECT_EQ(r.left, c.window.left);
    EXPECT_EQ(r.top, c.window.top);
    EXPECT_EQ(r.right, c.window.right);
    EXPECT_EQ(r.bottom, c.window.bottom);
    ASSERT_TRUE(GetClientRect(hwnd, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, c.window.right - c.window.left);
    EXPECT_EQ(r.bottom, c.window.bottom - c.window.top);
    SetLastError(0);
    EXPECT_FALSE(GetClientRect(hwnd, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DestroyWindow(hwnd));
    SetLastError(0);
    EXPECT_FALSE(GetWindowRect(hwnd, &r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  }
}

TEST(Windows, CreationRefusedByTheProcedure) {
  struct Case {
    const char* name;
    UINT refuse;
    LRESULT answer;
    std::vector<UINT> expected;
  };
  const Case cases[] = {
      {"WM_NCCREATE FALSE", WM_NCCREATE, FALSE, {WM_NCCREATE, WM_NCDESTROY}},
      {"WM_CREATE -1", WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    HWND seenHandle = nullptr;
    recorder.handler = [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT* out) {
      seenHandle = h;
      if (m != c.refuse) return false;
      *out = c.answer;
      return true;
    };
    EXPECT_EQ(MakeWindow(&recorder), nullptr) << c.name;
    std::vector<UINT> got;
    for (const Seen& s : recorder.All()) got.push_back(s.msg);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_FALSE(IsWindow(seenHandle)) << c.name;
  }
}

}  // namespace
