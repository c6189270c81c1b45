// The graph-thread family: handle dispatch, stops from outside and from the
// thread itself, stops that give up waiting, restart and destruction.
#include "runtime/graphthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "msgwindow.h"

namespace {

struct Event {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
  void Set() { SetEvent(h); }
  bool Wait(DWORD ms = INFINITE) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// The handler: records the indexes it sees; index 0 may block until
// released, or stop the thread from inside.
struct Handler {
  std::mutex lock;
  std::vector<int> seen;
  Event entered;
  Event dispatched;
  Event release;
  bool blockOnFirst = false;
  bool stopFromInside = false;
  HRESULT insideStop = E_FAIL;
  CGraphThreadCore* thread = nullptr;

  HRESULT ThreadEventDispatch(int index) {
    {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(index);
    }
    if (index >= 0) entered.Set();
    if (index == 0 && blockOnFirst) release.Wait();
    if (index == 0 && stopFromInside) insideStop = thread->GraphThreadStop(INFINITE);
    if (index >= 0) dispatched.Set();
    return S_OK;
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
};

template <class Thread>
void DispatchAndStop(Thread& t) {
  Handler handler;
  Event input;
  EXPECT_EQ(t.GraphThreadStartOne(&handler, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GraphThreadStartChecked(nullptr, 1, &input.h), E_INVALIDARG);
  EXPECT_EQ(t.GraphThreadStartChecked(&handler, 0, &input.h), E_INVALIDARG);
  EXPECT_EQ(t.GraphThreadStartChecked(&handler, 1, nullptr), E_INVALIDARG);

  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  EXPECT_FALSE(t.GraphThreadIdle());
  EXPECT_EQ(t.GraphThreadStartOne(&handler, input.h), S_FALSE);  // a thread exists
  input.Set();
  handler.dispatched.Wait();
  input.Set();
  handler.dispatched.Wait();
  EXPECT_EQ(t.GraphThreadStopChecked(INFINITE), S_OK);
  EXPECT_TRUE(t.GraphThreadIdle());
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, 0, -1}));
  EXPECT_EQ(t.GraphThreadStop(INFINITE), S_OK);  // nothing to stop

  // Started again: a new event and handle array.
  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  input.Set();
  handler.dispatched.Wait();
  EXPECT_EQ(t.GraphThreadStop(INFINITE), S_OK);
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, 0, -1, 0, -1}));
}

TEST(GraphThread, DispatchAndStopEveryVariant) {
  {
    CBaseThread<Handler> t;
    DispatchAndStop(t);
  }
  {
    CComBaseThread<Handler> t;
    DispatchAndStop(t);
  }
  {
    CComWinThread<Handler> t(true);
    DispatchAndStop(t);
  }
  {
    CComUnifiedThread<Handler> t(false, true);
    DispatchAndStop(t);
  }
}

// The stop event is handle 0: a wait step that finds it set ends the loop
// before any other handle signalled at the same time is dispatched.
TEST(GraphThread, WaitStepSeesTheStopBeforeOtherHandles) {
  struct Gated : CBaseThread<Handler> {
    Event gate;
    HRESULT Init() override {
      gate.Wait();
      return S_OK;
    }
  };
  Gated t;
  Handler handler;
  Event input;
  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  HANDLE h = t.GraphThreadHandleDuplicate();
  input.Set();
  EXPECT_EQ(t.GraphThreadStop(0), S_FALSE);  // parked before its loop: the stop gives up waiting
  t.gate.Set();
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(handler.Seen(), (std::vector<int>{-1}));
  EXPECT_TRUE(input.Wait(0));  // still signalled: never waited on
}

// A stop from inside a dispatch answers S_FALSE; the thread closes its
// handles when it ends.
TEST(GraphThread, StopFromInside) {
  CComBaseThread<Handler> t;
  Handler handler;
  handler.stopFromInside = true;
  handler.thread = &t;
  Event input;
  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  HANDLE h = t.GraphThreadHandleDuplicate();
  input.Set();
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(handler.insideStop, S_FALSE);
  EXPECT_TRUE(t.GraphThreadIdle());
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, -1}));
}

// A stop whose wait runs out answers S_FALSE and leaves the thread to close
// its handles when it ends.
TEST(GraphThread, StopThatGivesUpWaiting) {
  CBaseThread<Handler> t;
  Handler handler;
  handler.blockOnFirst = true;
  Event input;
  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  HANDLE h = t.GraphThreadHandleDuplicate();
  input.Set();
  handler.entered.Wait();  // busy in its dispatch
  EXPECT_EQ(t.GraphThreadStop(10), S_FALSE);
  EXPECT_FALSE(t.GraphThreadIdle());
  handler.release.Set();
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_TRUE(t.GraphThreadIdle());
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, -1}));
}

TEST(GraphThread, DestructionWaitsForTheThread) {
  Handler handler;
  Event input;
  {
    CComUnifiedThread<Handler> t(true, true);
    ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
    input.Set();
    handler.dispatched.Wait();
  }
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, -1}));
}

// A handler for the window-message tests: on its first dispatch (on the
// graph thread) it makes a message window there; on the exit notification
// it can post a message to another thread's window and wait until that
// thread has handled it.
struct WindowHandler {
  std::unique_ptr<runtime_test::MessageWindow> window;
  std::atomic<DWORD> graphThread{0};
  Event ready;       // the graph thread's window exists
  Event dispatched;  // a message reached that window
  HWND exitTarget = nullptr;
  Event exitAck;     // set by exitTarget's handler
  std::mutex lock;
  std::vector<int> seen;

  HRESULT ThreadEventDispatch(int index) {
    {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(index);
    }
    if (index == 0 && !window) {
      graphThread = GetCurrentThreadId();
      window = std::make_unique<runtime_test::MessageWindow>(
          [this](HWND, UINT, WPARAM, LPARAM) { dispatched.Set(); });
      ready.Set();
    }
    if (index == -1 && exitTarget) {
      PostMessageW(exitTarget, WM_APP, 0, 0);
      exitAck.Wait();
    }
    return S_OK;
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
};

// The window variants dispatch the graph thread's window messages while
// they wait, and a quit message ends the loop with its code as the
// thread's exit code.
template <class Thread>
void WindowLoop(Thread& t) {
  WindowHandler handler;
  Event input;
  ASSERT_EQ(t.GraphThreadStartOne(&handler, input.h), S_OK);
  HANDLE h = t.GraphThreadHandleDuplicate();
  input.Set();
  handler.ready.Wait();
  ASSERT_TRUE(PostMessageW(handler.window->Get(), WM_APP, 0, 0));
  handler.dispatched.Wait();
  EXPECT_EQ(handler.window->LastThread(), handler.graphThread.load());

  ASSERT_TRUE(PostThreadMessageW(handler.graphThread, WM_QUIT, 9, 0));
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, -1}));
  EXPECT_EQ(t.GraphThreadStop(INFINITE), S_OK);  // finished: only the handles to close
  EXPECT_TRUE(t.GraphThreadIdle());
}

TEST(GraphThread, WindowVariantsDispatchMessagesAndEndOnQuit) {
  {
    CComWinThread<WindowHandler> t(true);
    WindowLoop(t);
  }
  {
    CComUnifiedThread<WindowHandler> t(true, true);
    WindowLoop(t);
  }
}

// A stop of a window variant dispatches the stopping thread's messages
// while it waits; a plain variant's stop does not, gives up at its time-out
// and leaves the thread to close its handles.
TEST(GraphThread, StopOfAWindowVariantDispatchesTheStoppersMessages) {
  struct Case {
    bool withMessages;
    DWORD timeout;
    HRESULT expected;
  };
  for (const Case& c : {Case{true, INFINITE, S_OK}, Case{false, 20, S_FALSE}}) {
    SCOPED_TRACE(c.withMessages);
    WindowHandler handler;
    runtime_test::MessageWindow mine([&](HWND, UINT, WPARAM, LPARAM) { handler.exitAck.Set(); });
    handler.exitTarget = mine.Get();
    std::unique_ptr<CGraphThreadCore> owner;
    HRESULT started;
    if (c.withMessages) {
      auto t = std::make_unique<CComWinThread<WindowHandler>>(true);
      started = t->GraphThreadStartOne(&handler, handler.ready.h);
      owner = std::move(t);
    } else {
      auto t = std::make_unique<CBaseThread<WindowHandler>>();
      started = t->GraphThreadStartOne(&handler, handler.ready.h);
      owner = std::move(t);
    }
    ASSERT_EQ(started, S_OK);
    HANDLE h = owner->GraphThreadHandleDuplicate();
    EXPECT_EQ(owner->GraphThreadStop(c.timeout), c.expected);
    if (c.withMessages) {
      EXPECT_EQ(mine.Calls(), 1);
      EXPECT_EQ(mine.LastThread(), GetCurrentThreadId());
    } else {
      EXPECT_EQ(mine.Calls(), 0);
      MSG msg;
      while (mine.Calls() == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_TRUE(owner->GraphThreadIdle());
  }
}

// Destroying the thread object while another thread's stop is still inside
// it (here: in a window procedure that the stop's pumping wait runs) waits
// until that stop has returned.
TEST(GraphThread, DestructionWaitsForAStopInProgress) {
  Handler handler;
  handler.blockOnFirst = true;
  Event input;
  auto* t = new CComWinThread<Handler>(true);
  ASSERT_EQ(t->GraphThreadStartOne(&handler, input.h), S_OK);
  HANDLE h = t->GraphThreadHandleDuplicate();
  input.Set();
  handler.entered.Wait();

  Event inside;   // the stopper is in its window procedure, inside the stop
  Event letGo;    // lets it return from there
  Event windowReady;
  std::atomic<HWND> stopperWindow{nullptr};
  std::atomic<HRESULT> stopped{E_FAIL};
  std::thread stopper([&] {
    runtime_test::MessageWindow window([&](HWND, UINT, WPARAM, LPARAM) {
      handler.release.Set();  // the graph thread ends ...
      inside.Set();
      letGo.Wait();           // ... while this stop is still running
    });
    stopperWindow = window.Get();
    windowReady.Set();
    stopped = t->GraphThreadStop(INFINITE);
  });
  windowReady.Wait();
  ASSERT_TRUE(PostMessageW(stopperWindow, WM_APP, 0, 0));
  inside.Wait();
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  CloseHandle(h);

  Event destroyed;
  std::thread destroyer([&] {
    delete t;
    destroyed.Set();
  });
  // The stop has not returned: the destruction must not end.
  EXPECT_FALSE(destroyed.Wait(50));
  letGo.Set();
  stopper.join();
  destroyer.join();
  EXPECT_EQ(stopped.load(), S_OK);
  EXPECT_EQ(handler.Seen(), (std::vector<int>{0, -1}));
}

}  // namespace
