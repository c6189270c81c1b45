// The graph-thread family: handle dispatch, stops from outside and from the
// thread itself, stops that give up waiting, restart and destruction.
#include "runtime/graphthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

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

}  // namespace
