// The worker-thread base: start, signal, state, stop, the not-killed report
// and the destructor's last-resort stop.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include "msgwindow.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_reportsLock;
std::vector<std::u16string> g_reports;

void CaptureReport(const OLECHAR* text) {
  std::lock_guard<std::mutex> lock(g_reportsLock);
  g_reports.emplace_back(text);
}

std::vector<std::u16string> TakeReports() {
  std::lock_guard<std::mutex> lock(g_reportsLock);
  return std::exchange(g_reports, {});
}

struct Event {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
  void Set() { SetEvent(h); }
  bool Wait(DWORD ms = INFINITE) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// An owner with a worker thread and the knobs its procedures follow.
struct Owner {
  CSimpleThreadBase<Owner> thread;
  std::atomic<int> wakes{0};
  std::atomic<int> exits{0};
  std::atomic<bool> sawRunCleared{false};
  std::atomic<HRESULT> selfStop{E_FAIL};
  Event woke;     // set after every wake
  Event started;  // set when the procedure begins
  Event release;  // lets a procedure that ignores its run flag end

  // Loops on the wake event while the run flag is set.
  static unsigned __stdcall Loop(void* p) {
    auto* o = static_cast<Owner*>(p);
    ThreadNameSet(GetCurrentThreadId(), "Loop_Thread", o);
    o->started.Set();
    while (o->thread.ThreadRunning()) {
      WaitForSingleObject(o->thread.ThreadWakeEvent(), INFINITE);
      ++o->wakes;
      o->woke.Set();
    }
    o->sawRunCleared = true;
    ++o->exits;
    return 0;
  }
  // Ignores its run flag until released.
  static unsigned __stdcall Stubborn(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->started.Set();
    o->release.Wait();
    ++o->exits;
    return 0;
  }
  // Asks its own holder to stop, then waits for the owner's stop to wake it.
  static unsigned __stdcall StopsItself(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->selfStop = o->thread.ThreadStop(INFINITE, false, true);
    o->started.Set();
    WaitForSingleObject(o->thread.ThreadWakeEvent(), INFINITE);
    ++o->exits;
    return 0;
  }
  // Woken by the stop, posts a message to `target` and ends only once that
  // message has been handled (its handler sets `release`).
  HWND target = nullptr;
  static unsigned __stdcall PostsThenWaits(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->started.Set();
    WaitForSingleObject(o->thread.ThreadWakeEvent(), INFINITE);
    PostMessageW(o->target, WM_APP, 0, 0);
    o->release.Wait();
    ++o->exits;
    return 0;
  }
  // Lets go of its holder (as when it destroys its owner) and ends,
  // touching the owner no more after telling so.
  std::atomic<HRESULT> detached{E_FAIL};
  static unsigned __stdcall Detaches(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->detached = o->thread.ThreadDetach();
    o->started.Set();
    return 0;
  }
  // Returns at once.
  static unsigned __stdcall Quick(void* p) {
    ++static_cast<Owner*>(p)->exits;
    return 7;
  }
  // Waits for the stop's wake, then stops itself while its owner's stop
  // holds the holder's control lock.
  static unsigned __stdcall StopsItselfDuringStop(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->started.Set();
    WaitForSingleObject(o->thread.ThreadWakeEvent(), INFINITE);
    o->selfStop = o->thread.ThreadStop(INFINITE, false, true);
    ++o->exits;
    return 0;
  }
};

class ThreadBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadReportSinkSet(&CaptureReport);
    TakeReports();
  }
  void TearDown() override { ThreadReportSinkSet(nullptr); }
};

TEST_F(ThreadBase, StartSignalStop) {
  Owner o;
  EXPECT_EQ(o.thread.ThreadStateGet(), 0);
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(o.thread.ThreadSignal(&h, -1));  // no thread
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(o.thread.ThreadStop(100), S_FALSE);

  struct BadStart {
    void* context;
    SimpleThreadProc proc;
  };
  for (const BadStart& b : {BadStart{nullptr, &Owner::Loop}, BadStart{&o, nullptr}}) {
    EXPECT_EQ(o.thread.ThreadStart(b.context, b.proc), E_INVALIDARG);
  }

  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::Loop), S_OK);
  o.started.Wait();
  EXPECT_EQ(o.thread.ThreadStateGet(&h), 1);
  EXPECT_NE(h, nullptr);
  EXPECT_NE(o.thread.ThreadIdGet(), 0u);
  EXPECT_EQ(o.thread.ThreadDetach(), E_ACCESSDENIED);  // only from the thread itself

  // A wake leaves the run flag as it is.
  EXPECT_TRUE(o.thread.ThreadStopSignal(nullptr, -1));
  o.woke.Wait();
  EXPECT_EQ(o.wakes, 1);
  EXPECT_EQ(o.thread.ThreadStateGet(), 1);

  EXPECT_EQ(o.thread.ThreadStop(INFINITE, false, false), S_OK);
  EXPECT_TRUE(o.sawRunCleared);
  EXPECT_EQ(o.thread.ThreadStateGet(), 0);
  EXPECT_EQ(o.thread.ThreadStop(INFINITE), S_FALSE);
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(ThreadBase, StartStopsThePreviousThreadAndEndedThreadsAreReaped) {
  Owner o;
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::Loop), S_OK);
  o.started.Wait();
  // The second start stops the first thread (waiting for it) first.
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::Loop, nullptr, 64 * 1024), S_OK);
  EXPECT_EQ(o.exits, 1);
  o.started.Wait();
  EXPECT_EQ(o.thread.ThreadStateGet(), 1);
  EXPECT_EQ(o.thread.ThreadStop(INFINITE), S_OK);

  // A procedure that returns: the next state query reaps it.
  Owner q;
  ASSERT_EQ(q.thread.ThreadStart(&q, &Owner::Quick), S_OK);
  HANDLE h = nullptr;
  q.thread.ThreadSignal(&h, -1);
  HANDLE mine = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(WaitForSingleObject(mine, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(mine, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(mine);
  EXPECT_EQ(q.thread.ThreadStateGet(), 0);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(h, &flags));  // closed by the reaping
  EXPECT_EQ(q.thread.ThreadIdGet(), 0u);
  // The alternative context goes to the procedure instead.
  ASSERT_EQ(q.thread.ThreadStart(&o, &Owner::Quick, &q, 0), S_OK);
  q.thread.ThreadStop(INFINITE);
  EXPECT_EQ(q.exits, 2);
}

// A thread that ignores its run flag is never killed: the stop reports it,
// answers the time-out and leaves it running with its run flag cleared.
TEST_F(ThreadBase, LateThreadIsReportedNotKilled) {
  Owner o;
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::Stubborn), S_OK);
  o.started.Wait();
  struct Case {
    bool terminate;
    bool pump;
  };
  for (const Case& c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    EXPECT_EQ(o.thread.ThreadStop(10, c.terminate, c.pump), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(o.thread.ThreadStateGet(), 2);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(u"left to end by itself"), std::u16string::npos);
    EXPECT_EQ(reports[0].find(u"termination refused") != std::u16string::npos, c.terminate);
  }
  EXPECT_EQ(o.exits, 0);
  // Released, it ends by itself; the holder then has nothing left to stop.
  HANDLE h = nullptr;
  o.thread.ThreadStateGet(&h);
  HANDLE mine = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS));
  o.release.Set();
  WaitForSingleObject(mine, INFINITE);
  CloseHandle(mine);
  EXPECT_EQ(o.thread.ThreadStop(INFINITE), S_FALSE);
  EXPECT_EQ(o.exits, 1);
}

TEST_F(ThreadBase, StopFromTheThreadItself) {
  Owner o;
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::StopsItself), S_OK);
  o.started.Wait();
  EXPECT_EQ(o.selfStop.load(), kThreadStopSelf);
  EXPECT_EQ(o.thread.ThreadStateGet(), 2);
  EXPECT_EQ(o.thread.ThreadStop(INFINITE), S_OK);
  EXPECT_EQ(o.exits, 1);
  EXPECT_EQ(o.thread.ThreadDetach(), E_ACCESSDENIED);  // no thread

  // A thread that ends its owner cannot wait for itself either: it lets go
  // of its holder, which is empty then (no report, nothing to stop).
  Owner d;
  ASSERT_EQ(d.thread.ThreadStart(&d, &Owner::Detaches), S_OK);
  d.started.Wait();
  EXPECT_EQ(d.detached.load(), S_OK);
  EXPECT_EQ(d.thread.ThreadStop(INFINITE), S_FALSE);
  EXPECT_TRUE(TakeReports().empty());
}

// The owner's stop holds the control lock while it waits; the thread asking
// to stop itself meanwhile is answered at once instead of deadlocking.
TEST_F(ThreadBase, SelfStopDuringOwnersStopDoesNotDeadlock) {
  Owner o;
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::StopsItselfDuringStop), S_OK);
  o.started.Wait();
  EXPECT_EQ(o.thread.ThreadStop(INFINITE, false, true), S_OK);
  EXPECT_EQ(o.selfStop.load(), kThreadStopSelf);
  EXPECT_EQ(o.exits, 1);
}

struct Held {
  CSimpleThreadBase<Held>* holder = nullptr;
  std::atomic<int> exits{0};
  std::atomic<bool> sawRunCleared{false};
  Event started;
  static unsigned __stdcall Loop(void* p) {
    auto* h = static_cast<Held*>(p);
    h->started.Set();
    while (h->holder->ThreadRunning()) WaitForSingleObject(h->holder->ThreadWakeEvent(), INFINITE);
    h->sawRunCleared = true;
    ++h->exits;
    return 0;
  }
};

TEST_F(ThreadBase, DestroyingARunningHolderWarnsAndWaits) {
  Held held;
  held.holder = new CSimpleThreadBase<Held>;
  ASSERT_EQ(held.holder->ThreadStart(&held, &Held::Loop), S_OK);
  held.started.Wait();
  // The thread ends once its run flag is cleared and its event set; the
  // destructor does both and waits for it.
  delete held.holder;
  EXPECT_EQ(held.exits, 1);
  EXPECT_TRUE(held.sawRunCleared);
  const auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind(u"WARNING !!! Thread ", 0), 0u);
  EXPECT_NE(reports[0].find(u"NOT STOPPED before destroying.\nCurrent:"), std::u16string::npos);
  EXPECT_NE(reports[0].find(u"CSimpleThreadBase<class T>::~CSimpleThreadBase\nEXE: /"), std::u16string::npos);
  EXPECT_NE(reports[0].find(u"\nDLL: /"), std::u16string::npos);
}

TEST_F(ThreadBase, HandlerThread) {
  static std::atomic<int> seen{0};
  static Event done;
  CHandlerThreadBase base;
  EXPECT_EQ(base.ConverterThreadStart(nullptr, 1), E_INVALIDARG);
  auto handler = [](CHandlerThreadBase& thread, int value) {
    seen = value;
    while (thread.ThreadRunning()) WaitForSingleObject(thread.ThreadWakeEvent(), INFINITE);
    done.Set();
  };
  ASSERT_EQ(base.ConverterThreadStart(handler, 41), S_OK);
  ASSERT_EQ(base.ConverterThreadStart(handler, 42), S_OK);  // stops the first
  EXPECT_TRUE(done.Wait());
  EXPECT_EQ(base.ThreadStop(INFINITE), S_OK);
  EXPECT_EQ(seen, 42);
}

// A stop that pumps handles the messages that reach the stopping thread's
// windows while it waits; a plain stop leaves them queued.
TEST_F(ThreadBase, PumpingStopDispatchesTheStoppersMessages) {
  for (const bool pump : {true, false}) {
    SCOPED_TRACE(pump ? "pumping" : "plain");
    Owner o;
    runtime_test::MessageWindow window([&](HWND, UINT, WPARAM, LPARAM) { o.release.Set(); });
    o.target = window.Get();
    ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::PostsThenWaits), S_OK);
    o.started.Wait();
    if (pump) {
      // The thread can only end once this thread has handled its message.
      EXPECT_EQ(o.thread.ThreadStop(INFINITE, false, true), S_OK);
      EXPECT_EQ(window.Calls(), 1);
      EXPECT_EQ(window.LastThread(), GetCurrentThreadId());
      EXPECT_TRUE(TakeReports().empty());
    } else {
      EXPECT_EQ(o.thread.ThreadStop(20, false, false), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
      EXPECT_EQ(window.Calls(), 0);
      EXPECT_EQ(TakeReports().size(), 1u);
      MSG msg;
      while (window.Calls() == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // Released, the thread ends by itself; it may be gone already.
      const HRESULT hr = o.thread.ThreadStop(INFINITE, false, false);
      EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    }
    EXPECT_EQ(o.exits, 1);
  }
}

// A quit message ends a pumping stop as a time-out; it is posted again, so
// the stopping thread's own loop still sees it with its exit code, and the
// thread is left running.
TEST_F(ThreadBase, QuitMessageEndsAPumpingStopAndStaysQueued) {
  Owner o;
  ASSERT_EQ(o.thread.ThreadStart(&o, &Owner::Stubborn), S_OK);
  o.started.Wait();
  PostQuitMessage(7);
  EXPECT_EQ(o.thread.ThreadStop(INFINITE, false, true), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(o.thread.ThreadStateGet(), 2);
  const auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(u"quit message"), std::u16string::npos);
  EXPECT_EQ(runtime_test::TakeQuit(), 7);
  o.release.Set();  // it ends by itself now, and may be gone already
  const HRESULT hr = o.thread.ThreadStop(INFINITE, false, true);
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
  EXPECT_EQ(o.exits, 1);
}

namespace {
Event* g_releaseOnQuitReport = nullptr;
void ReleaseOnQuitReport(const OLECHAR* text) {
  CaptureReport(text);
  if (std::u16string(text).find(u"quit message") != std::u16string::npos) g_releaseOnQuitReport->Set();
}
}  // namespace

// A quit message queued for the destroying thread cuts the destructor's
// pumping stop short; the holder still goes only after its thread ended.
TEST_F(ThreadBase, DestroyingWithAQuitPendingStillWaitsForTheThread) {
  struct Worker {
    Event started;
    Event release;
    std::atomic<int> exits{0};
    static unsigned __stdcall Procedure(void* p) {
      auto* w = static_cast<Worker*>(p);
      w->started.Set();
      w->release.Wait();  // set when the quit message has cut the stop short
      ++w->exits;
      return 0;
    }
  } worker;
  g_releaseOnQuitReport = &worker.release;
  ThreadReportSinkSet(&ReleaseOnQuitReport);
  auto* holder = new CSimpleThreadBase<Worker>;
  ASSERT_EQ(holder->ThreadStart(&worker, &Worker::Procedure), S_OK);
  worker.started.Wait();
  PostQuitMessage(3);
  delete holder;
  EXPECT_EQ(worker.exits, 1);
  EXPECT_EQ(runtime_test::TakeQuit(), 3);
  const auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);  // not stopped before destroying; the stop cut short
  EXPECT_EQ(reports[0].rfind(u"WARNING !!! Thread ", 0), 0u);
  g_releaseOnQuitReport = nullptr;
}

TEST(WaitWithMessagePump, DispatchesQuitsAndTimesOut) {
  // Dispatched messages: the window procedure sets the awaited event.
  {
    Event e;
    runtime_test::MessageWindow window([&](HWND, UINT, WPARAM, LPARAM) { e.Set(); });
    ASSERT_TRUE(PostMessageW(window.Get(), WM_APP, 0, 0));
    EXPECT_EQ(WaitWithMessagePump(e.h, INFINITE, true), 0);
    EXPECT_EQ(window.Calls(), 1);
  }
  // A quit message: honoured, it ends the wait and is queued again; not
  // honoured, it is dispatched like any other message.
  struct QuitCase {
    bool honour;
    long long left;  // the quit code still queued afterwards, -1 for none
  };
  for (const QuitCase& c : {QuitCase{true, 12}, QuitCase{false, -1}}) {
    SCOPED_TRACE(c.honour);
    Event never;
    PostQuitMessage(12);
    EXPECT_EQ(WaitWithMessagePump(never.h, c.honour ? INFINITE : 10, c.honour), 1);
    EXPECT_EQ(runtime_test::TakeQuit(), c.left);
  }
  // A window that keeps posting to itself: the time-out counts from the
  // start, so the wait still ends.
  {
    Event never;
    runtime_test::MessageWindow window([](HWND hwnd, UINT, WPARAM, LPARAM) { PostMessageW(hwnd, WM_APP, 0, 0); });
    ASSERT_TRUE(PostMessageW(window.Get(), WM_APP, 0, 0));
    EXPECT_EQ(WaitWithMessagePump(never.h, 20, true), 1);
    EXPECT_GT(window.Calls(), 0);
  }  // destroying the window drops its queued messages
}

TEST(WaitWithMessagePump, Results) {
  EXPECT_EQ(WaitWithMessagePump(nullptr, 0, true), E_INVALIDARG);
  Event e;
  EXPECT_EQ(WaitWithMessagePump(e.h, 0, true), 0 + 1);  // not signalled: time-out
  e.Set();
  EXPECT_EQ(WaitWithMessagePump(e.h, INFINITE, true), 0);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(WaitWithMessagePump(closed, 0, false), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

// The many-handle wait with messages: the handles' own results, the
// messages dispatched between, and a time-out that messages never lengthen.
TEST(WaitWithMessages, HandlesMessagesAndTimeOut) {
  struct Case {
    bool waitAll;
    bool firstSet;      // the first handle signalled before the wait
    bool messageSets;   // the dispatched message signals the second
    DWORD expected;
  } cases[] = {
      {false, false, true, WAIT_OBJECT_0 + 1},
      {false, true, false, WAIT_OBJECT_0},
      {true, true, false, WAIT_TIMEOUT},    // all: one is not enough
      {false, false, false, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waitAll << c.firstSet << c.messageSets);
    Event first, second;
    if (c.firstSet) first.Set();
    runtime_test::MessageWindow window([&](HWND, UINT, WPARAM, LPARAM) {
      if (c.messageSets) second.Set();
    });
    ASSERT_TRUE(PostMessageW(window.Get(), WM_APP, 0, 0));
    const HANDLE handles[] = {first.h, second.h};
    EXPECT_EQ(WaitWithMessages(2, handles, c.waitAll, 50), c.expected);
  }
  // A window that keeps posting to itself: the wait still ends at its time.
  Event never;
  runtime_test::MessageWindow busy([](HWND hwnd, UINT, WPARAM, LPARAM) { PostMessageW(hwnd, WM_APP, 0, 0); });
  ASSERT_TRUE(PostMessageW(busy.Get(), WM_APP, 0, 0));
  EXPECT_EQ(WaitWithMessages(1, &never.h, false, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GT(busy.Calls(), 0);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(WaitWithMessages(1, &closed, false, 0), static_cast<DWORD>(WAIT_FAILED));
}

}  // namespace
