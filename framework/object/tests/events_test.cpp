// The event part: connection points and cookies, the order and paths of
// delivery, synchronous raises, the queue's bound, exactly-once delivery
// under the synchronous and callback flags, and receivers that block.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "objtest.h"

using namespace objtest;

namespace {

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRuntimeInstall();
    FakeRuntime()->Reset();
    obj = CTestObject::Make();
    // The event thread delivers unless a test asks for the window (this
    // thread never dispatches messages), as the classes that store the
    // setting do.
    Set(obj, "events.use_window", "false");
  }
  void TearDown() override {
    if (obj) obj->ObjectClose();
  }
  CComPtr<IConnectionPoint> Point(REFIID iid) {
    CComQIPtr<IConnectionPointContainer> container(Unk(obj));
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(iid, &point), S_OK);
    return point;
  }
  DWORD Advise(IUnknown* sink, REFIID via = __uuidof(IKEvents)) {
    DWORD cookie = 0;
    EXPECT_EQ(Point(via)->Advise(sink, &cookie), S_OK);
    return cookie;
  }
  void Raise(const char* name, bool sync = false) {
    obj->ObjectEventFire(u"chan", U(name).c_str(), u"param", nullptr, sync);
  }
  void Start() { ASSERT_TRUE(SUCCEEDED(obj->ObjectStart(nullptr))); }

  TestObjectPtr obj;
};

// --- connection points ------------------------------------------------------------

TEST_F(EventsTest, CookiesNameSlotAndTable) {
  std::vector<TestSinkPtr> sinks;
  std::vector<DWORD> cookies;
  for (int i = 0; i < 5; ++i) {
    sinks.push_back(CTestSink::Make(true));
    cookies.push_back(Advise(Unk(sinks.back())));
  }
  EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4, 5}));  // the fifth doubled the table
  auto point = Point(__uuidof(IKEvents));
  EXPECT_EQ(point->Unadvise(2), S_OK);
  auto again = CTestSink::Make(true);
  EXPECT_EQ(Advise(Unk(again)), 2u);  // the lowest free slot
  // The table follows what the sink offers, whichever point was called.
  auto frameOnly = CTestSink::Make(false, true, false);
  EXPECT_EQ(Advise(Unk(frameOnly), __uuidof(IKEventsEvent)), 0x10001u);
  auto eventOnly = CTestSink::Make(false, false, true);
  EXPECT_EQ(Advise(Unk(eventOnly), __uuidof(IKEvents)), 0x20001u);
  auto both = CTestSink::Make(true, false, true);
  EXPECT_LT(Advise(Unk(both), __uuidof(IKEventsEvent)), 0x10000u);
  // Any point accepts any cookie; the cookie alone names the table.
  EXPECT_EQ(Point(__uuidof(IKEvents))->Unadvise(0x10001), S_OK);
  const DWORD bad[] = {0, 0x30001, 0x10001, 0x20005, 0x1FFFF};
  for (DWORD c : bad) EXPECT_EQ(point->Unadvise(c), CONNECT_E_NOCONNECTION) << std::hex << c;
  EXPECT_EQ(obj->SinkCount(0), 6);
  EXPECT_EQ(obj->SinkCount(2), 1);
}

TEST_F(EventsTest, AdviseErrors) {
  auto point = Point(__uuidof(IKEvents));
  DWORD cookie = 7;
  auto none = CTestSink::Make(false);
  EXPECT_EQ(point->Advise(Unk(none), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(point->Advise(Unk(none), nullptr), E_POINTER);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, __uuidof(IKEvents)));
  CComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
  EXPECT_TRUE(back.IsEqualObject(Unk(obj)));
}

TEST_F(EventsTest, EnumConnectionsListsItsOwnTable) {
  auto a = CTestSink::Make(true), b = CTestSink::Make(false, true), c = CTestSink::Make(false, true);
  Advise(Unk(a));
  Advise(Unk(b));
  Advise(Unk(c));
  CComPtr<IEnumConnections> list;
  ASSERT_EQ(Point(__uuidof(IKEventsFrame))->EnumConnections(&list), S_OK);
  std::vector<DWORD> cookies;
  CONNECTDATA data;
  ULONG fetched = 0;
  while (list->Next(1, &data, &fetched) == S_OK) {
    cookies.push_back(data.dwCookie);
    data.pUnk->Release();
  }
  EXPECT_EQ(cookies, (std::vector<DWORD>{0x10001, 0x10002}));
  EXPECT_EQ(Point(__uuidof(IKEvents))->EnumConnections(nullptr), E_POINTER);
}

TEST_F(EventsTest, ContainerFindsAndListsTheThreePoints) {
  CComQIPtr<IConnectionPointContainer> container(Unk(obj));
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKEvents), nullptr), E_POINTER);
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKCallback), &point), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(point);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  std::vector<IID> iids;
  IConnectionPoint* next = nullptr;
  ULONG fetched = 0;
  while (points->Next(1, &next, &fetched) == S_OK) {
    IID iid{};
    next->GetConnectionInterface(&iid);
    iids.push_back(iid);
    next->Release();
  }
  ASSERT_EQ(iids.size(), 3u);
  for (const IID& wanted : {__uuidof(IKEvents), __uuidof(IKEventsEvent), __uuidof(IKEventsFrame)})
    EXPECT_EQ(std::count_if(iids.begin(), iids.end(), [&](const IID& i) { return IsEqualGUID(i, wanted); }), 1);
}

// --- delivery ------------------------------------------------------------------

// The queue's put operations on their own: a stopped part refuses events
// and frames alike (S_FALSE), queueing nothing.
TEST_F(EventsTest, PutsOfAStoppedPart) {
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  auto frame = CFakeFrame::Make(2);
  EXPECT_EQ(obj->Put_OnEvent(u"c", u"early", u"p", nullptr, true), S_FALSE);
  EXPECT_EQ(obj->Put_OnFrame(u"c", Unk(frame), true), S_FALSE);
  EXPECT_EQ(obj->EventsQueuedGet(), 0u);
  Start();
  EXPECT_EQ(obj->Put_OnEvent(u"c", u"late", u"p", nullptr, true), S_OK);
  EXPECT_EQ(sink->calls.Get(), 1);  // the synchronous put returned after its delivery
  const auto log = sink->Log();
  EXPECT_EQ(log[0].name, "late");
}

// An object nobody listens to: the event reaches the plug-ins, the frame
// becomes the latest frame, and nothing else happens (no queue, no thread,
// no clone).
TEST_F(EventsTest, NobodyListening) {
  Start();
  auto plugin = CTestPlugin::Make("p", false, true);
  obj->PluginsAdd(Unk(plugin), 0);
  Raise("lonely", true);
  EXPECT_EQ(plugin->Notes().back().name, "lonely");
  auto frame = CFakeFrame::Make(8);
  obj->ObjectFrameFire(u"c", Unk(frame), false, true);
  EXPECT_EQ(obj->EventsQueuedGet(), 0u);
  EXPECT_EQ(obj->EventThreadStateGet(), 0);
  EXPECT_TRUE(FakeRuntime()->Clones().empty());
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"direct=1 max_wait=0")), S_OK);
  EXPECT_EQ(FrameIdOf(got), 8);
}

TEST_F(EventsTest, NothingQueuedBeforeStart) {
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  auto plugin = CTestPlugin::Make("p", false, true);
  obj->PluginsAdd(Unk(plugin), 1);
  auto callback = CTestCallback::Make();
  obj->ObjectCallbackSet(callback, 9);
  CComBSTR sync(u"on_event.callback_sync");
  Raise("early");  // not started: plug-ins and at-once callbacks only
  EXPECT_EQ(plugin->Notes().back().name, "early");
  EXPECT_EQ(callback->events.Get(), 0);
  Set(obj, "on_event.callback_sync", "true");
  Raise("at-once");
  EXPECT_EQ(callback->events.Get(), 1);
  EXPECT_EQ(obj->EventsQueuedGet(), 0u);
  Start();
  Raise("late");
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_EQ(sink->Log()[0].name, "late");
  EXPECT_EQ(sink->calls.Get(), 1);
}

TEST_F(EventsTest, OrderAndTablesOfOneEvent) {
  Start();
  auto events = CTestSink::Make(true), eventOnly = CTestSink::Make(false, false, true),
       frameOnly = CTestSink::Make(false, true);
  Advise(Unk(events));
  Advise(Unk(eventOnly));
  Advise(Unk(frameOnly));
  for (int i = 0; i < 50; ++i) Raise(("e" + std::to_string(i)).c_str());
  ASSERT_TRUE(events->calls.WaitFor(50));
  ASSERT_TRUE(eventOnly->calls.WaitFor(50));
  const auto log = events->Log();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(log[i].name, "e" + std::to_string(i));
    EXPECT_EQ(log[i].id, DISPID_KEvents_OnEvent);
    EXPECT_EQ(log[i].channel, "chan");
    EXPECT_EQ(log[i].param, "param");
  }
  EXPECT_EQ(eventOnly->Log()[0].id, DISPID_KEventsEvent_OnEventSafe);
  // Frames: the frame-only sink and IKEvents; no events reached the frame sink.
  auto frame = CFakeFrame::Make(7);
  obj->ObjectFrameFire(u"chan", Unk(frame), false, false);
  ASSERT_TRUE(frameOnly->calls.WaitFor(1));
  ASSERT_TRUE(events->calls.WaitFor(51));
  EXPECT_EQ(frameOnly->Log()[0].id, DISPID_KEventsFrame_OnFrameSafe);
  EXPECT_EQ(events->Log()[50].id, DISPID_KEvents_OnFrame);
  EXPECT_EQ(frameOnly->calls.Get(), 1);
  EXPECT_EQ(eventOnly->calls.Get(), 50);
}

TEST_F(EventsTest, AsyncFramesAreClonedForTheQueue) {
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  auto frame = CFakeFrame::Make(5);
  obj->ObjectFrameFire(u"c", Unk(frame), false, false);
  Set(obj, "on_frame.data", "1");  // read by the producers; the flag below is what they pass
  obj->ObjectFrameFire(u"c", Unk(frame), false, true);
  obj->ObjectFrameFire(u"c", Unk(frame), true, false);  // synchronous: the frame itself
  ASSERT_TRUE(sink->calls.WaitFor(3));
  const auto clones = FakeRuntime()->Clones();
  ASSERT_EQ(clones.size(), 2u);
  EXPECT_EQ(clones[0].type, eKFC_Props);
  EXPECT_EQ(clones[1].type, eKFC_Reference);
  const auto log = sink->Log();
  EXPECT_NE(log[0].frameId, 5);
  EXPECT_EQ(log[2].frameId, 5);
  // A failed clone delivers the frame as given.
  FakeRuntime()->cloneFails = true;
  obj->ObjectFrameFire(u"c", Unk(frame), false, false);
  ASSERT_TRUE(sink->calls.WaitFor(4));
  EXPECT_EQ(sink->Log()[3].frameId, 5);
}

TEST_F(EventsTest, FramesWithoutTheFrameInterfaceAreDeliveredButNotKept) {
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  auto notAFrame = CTestSink::Make(false);
  obj->ObjectFrameFire(u"c", Unk(notAFrame), true, false);
  ASSERT_TRUE(sink->calls.WaitFor(1));
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
}

// Each receiver gets each event exactly once, whatever the synchronous flag
// and the callback property say.
TEST_F(EventsTest, ExactlyOnceUnderEveryFlagCombination) {
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  auto callback = CTestCallback::Make();
  obj->ObjectCallbackSet(callback, 1);
  static Counter functionEvents;
  static Counter functionFrames;
  PFN_KEventCallback onEvent = [](LONGLONG, BSTR, BSTR, BSTR, IUnknown*) -> HRESULT {
    functionEvents.Add();
    return S_OK;
  };
  PFN_KFrameCallback onFrame = [](LONGLONG, BSTR, IUnknown*) -> HRESULT {
    functionFrames.Add();
    return S_OK;
  };
  obj->ObjectCallbackSetFunc(reinterpret_cast<LONGLONG>(onEvent), reinterpret_cast<LONGLONG>(onFrame), 1);
  const char* properties[] = {nullptr, "true", "false"};
  int raised = 0;
  for (const char* property : properties) {
    if (property) {
      Set(obj, "on_event.callback_sync", property);
      Set(obj, "on_frame.callback_sync", property);
    }
    for (bool sync : {false, true}) {
      for (bool closing : {false, true}) {
        SCOPED_TRACE(std::string(property ? property : "absent") + (sync ? " sync" : " async") +
                     (closing ? " closing" : ""));
        if (closing) obj->EventsClosing(true);
        Raise("e", sync);
        auto frame = CFakeFrame::Make(1);
        obj->ObjectFrameFire(u"c", Unk(frame), sync, false);
        ++raised;
        ASSERT_TRUE(sink->calls.WaitFor(2 * raised));
        ASSERT_TRUE(callback->events.WaitFor(raised));
        ASSERT_TRUE(callback->frames.WaitFor(raised));
        ASSERT_TRUE(functionEvents.WaitFor(raised));
        ASSERT_TRUE(functionFrames.WaitFor(raised));
        if (closing) obj->EventsReopen();
      }
    }
  }
  // Everything queued has been delivered; nothing came twice.
  Raise("last", true);
  ASSERT_TRUE(sink->calls.WaitFor(2 * raised + 1));
  EXPECT_EQ(sink->calls.Get(), 2 * raised + 1);
  EXPECT_EQ(callback->events.Get(), raised + 1);
  EXPECT_EQ(callback->frames.Get(), raised);
  EXPECT_EQ(functionEvents.Get(), raised + 1);
  EXPECT_EQ(functionFrames.Get(), raised);
}

TEST_F(EventsTest, SynchronousRaiseReturnsAfterDelivery) {
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  for (int i = 1; i <= 20; ++i) {
    Raise("s", true);
    EXPECT_EQ(sink->calls.Get(), i);  // delivered before the raise returned
  }
}

// A synchronous raise whose item is not delivered returns after its
// time-out, without its item.
TEST_F(EventsTest, SynchronousRaiseTimesOut) {
  Start();
  obj->StallLimit(600000);  // the blocked sink is not handed over here
  auto sink = CTestSink::Make(true);
  Gate gate;
  sink->gate = &gate;
  Advise(Unk(sink));
  Raise("blocks");
  Raise("waits", true);  // returns although nothing delivers it
  EXPECT_EQ(sink->calls.Get(), 0);
  EXPECT_EQ(obj->EventsQueuedGet(), 1u);
  gate.Open();
  ASSERT_TRUE(sink->calls.WaitFor(2));
  EXPECT_EQ(sink->Log()[1].name, "waits");
}

TEST_F(EventsTest, CallbackSettersShareTheUserData) {
  Start();
  static Counter seen;
  static std::atomic<LONGLONG> lastUserData{0};
  PFN_KEventCallback f = [](LONGLONG ud, BSTR, BSTR, BSTR, IUnknown*) -> HRESULT {
    lastUserData = ud;
    seen.Add();
    return S_OK;
  };
  obj->ObjectCallbackSetFunc(reinterpret_cast<LONGLONG>(f), 0, 3);
  obj->ObjectCallbackSet(nullptr, 5);  // the functions stay, the user data changes
  Raise("x", true);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(lastUserData.load(), 5);
}

TEST_F(EventsTest, FailingAndRepeatedSinks) {
  Start();
  auto failing = CTestSink::Make(true), twice = CTestSink::Make(true), second = CTestSink::Make(true);
  failing->answer = E_FAIL;
  Advise(Unk(failing));
  Advise(Unk(twice));
  Advise(Unk(twice));
  const DWORD first = Advise(Unk(second));
  Raise("a", true);
  Raise("b", true);
  ASSERT_TRUE(twice->calls.WaitFor(4));
  EXPECT_EQ(failing->calls.Get(), 2);  // a failing sink keeps receiving
  EXPECT_EQ(twice->calls.Get(), 4);    // one call per connection
  // Unadvising one connection keeps the others.
  EXPECT_EQ(Point(__uuidof(IKEvents))->Unadvise(1), S_OK);
  Raise("c", true);
  ASSERT_TRUE(second->calls.WaitFor(3));
  EXPECT_EQ(failing->calls.Get(), 2);
  (void)first;
}

TEST_F(EventsTest, QueuedItemsSurviveClose) {
  Start();
  auto sink = CTestSink::Make(true);
  Gate gate;
  sink->gate = &gate;
  obj->StallLimit(60000);
  Advise(Unk(sink));
  Raise("first");
  for (int i = 0; i < 5; ++i) Raise("queued");
  obj->ObjectClose();  // the queue keeps its items
  Raise("refused");    // stopped: nothing is queued
  gate.Open();
  ASSERT_TRUE(sink->calls.WaitFor(6));
  obj->ObjectStart(nullptr);
  Raise("again", true);
  ASSERT_TRUE(sink->calls.WaitFor(7));
  for (const auto& c : sink->Log()) EXPECT_NE(c.name, "refused");
}

// The bound: the 1025th item pushes the oldest out, counted.
TEST_F(EventsTest, QueueBoundDropsTheOldestAndCountsIt) {
  Start();
  auto sink = CTestSink::Make(true);
  Gate gate;
  sink->gate = &gate;
  obj->StallLimit(600000);  // the blocked sink is not handed over here
  Advise(Unk(sink));
  Raise("e0");  // delivered first, blocks in the sink
  while (obj->EventsQueuedGet() != 0) std::this_thread::yield();
  for (int i = 1; i <= 1025; ++i) Raise(("e" + std::to_string(i)).c_str());
  EXPECT_EQ(obj->EventsQueuedGet(), kEventQueueMax);
  EXPECT_EQ(obj->EventsDroppedGet(), 1);
  EXPECT_EQ(GetText(obj, "stat::events.dropped"), "1");
  gate.Open();
  ASSERT_TRUE(sink->calls.WaitFor(1025));
  const auto log = sink->Log();
  ASSERT_EQ(log.size(), 1025u);
  EXPECT_EQ(log[0].name, "e0");
  EXPECT_EQ(log[1].name, "e2");  // e1 was the oldest queued item
  EXPECT_EQ(log.back().name, "e1025");
}

// A sink that blocks holds the others back no longer than the time-out.
TEST_F(EventsTest, BlockedSinkDoesNotStallTheOthers) {
  Start();
  auto slow = CTestSink::Make(true), fast = CTestSink::Make(true);
  Gate gate;
  slow->gate = &gate;
  Advise(Unk(slow));
  Advise(Unk(fast));
  Raise("one");
  Raise("two");
  Raise("three", true);  // returns at the latest after its time-out
  ASSERT_TRUE(fast->calls.WaitFor(3));  // reached while the slow sink still blocks
  EXPECT_EQ(slow->calls.Get(), 0);
  EXPECT_GE(obj->EventsTakeoversGet(), 1);
  gate.Open();
  ASSERT_TRUE(slow->calls.WaitFor(1));
  while (obj->EventsBlockedGet() != 0) std::this_thread::yield();  // its deliverer has noticed
  Raise("four", true);
  ASSERT_TRUE(slow->calls.WaitFor(2));
  ASSERT_TRUE(fast->calls.WaitFor(4));
  const auto slowLog = slow->Log();
  EXPECT_EQ(slowLog.front().name, "one");
  EXPECT_EQ(slowLog.back().name, "four");  // served again once its call returned
  const auto fastLog = fast->Log();
  ASSERT_EQ(fastLog.size(), 4u);
  EXPECT_EQ(fastLog[0].name, "one");
  EXPECT_EQ(fastLog[3].name, "four");
}

// A client callback that blocks is handed over the same way.
TEST_F(EventsTest, BlockedCallbackDoesNotStallTheSinks) {
  Start();
  auto callback = CTestCallback::Make();
  Gate gate;
  std::atomic<bool> first{true};
  callback->onEvent = [&] {
    if (first.exchange(false)) gate.Wait();
  };
  obj->ObjectCallbackSet(callback, 1);
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  Raise("a");
  Raise("b");
  ASSERT_TRUE(sink->calls.WaitFor(2));
  gate.Open();
  ASSERT_TRUE(callback->events.WaitFor(1));
}

TEST_F(EventsTest, PluginsSeeEventsFirstOnTheRaisingThread) {
  Start();
  std::vector<std::string> order;
  auto plugin = CTestPlugin::Make("plugin", false, true);
  plugin->order = &order;
  obj->PluginsAdd(Unk(plugin), 4);
  auto callback = CTestCallback::Make();
  obj->ObjectCallbackSet(callback, 1);
  Set(obj, "on_event.callback_sync", "1");
  Raise("x");
  ASSERT_EQ(callback->events.Get(), 1);
  EXPECT_EQ(callback->threads[0], GetCurrentThreadId());
  ASSERT_EQ(order.size(), 2u);  // the attachment notice, then the event
  EXPECT_EQ(plugin->Notes().back().name, "x");
}

TEST_F(EventsTest, SinksAndQueueAcrossThreads) {
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> raisers;
  for (int t = 0; t < kThreads; ++t)
    raisers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) obj->ObjectEventFire(u"c", u"e", u"p", nullptr, (i % 17) == 0);
      (void)t;
    });
  std::thread churn([&] {
    for (int i = 0; i < 100; ++i) {
      auto extra = CTestSink::Make(true);
      DWORD cookie = 0;
      Point(__uuidof(IKEvents))->Advise(Unk(extra), &cookie);
      Point(__uuidof(IKEvents))->Unadvise(cookie);
    }
  });
  for (auto& t : raisers) t.join();
  churn.join();
  Raise("end", true);
  ASSERT_TRUE(sink->calls.WaitFor(kThreads * kEach + 1));
  EXPECT_EQ(sink->calls.Get(), kThreads * kEach + 1);
}

}  // namespace

namespace {

// --- the event window ----------------------------------------------------------------

// A thread with a message loop: it runs tasks posted to it between
// messages and ends its loop on WM_QUIT.
class LoopThread {
 public:
  LoopThread() {
    thread_ = std::thread([this] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here
      id_ = GetCurrentThreadId();
      ready_.Add();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kRun) {
          auto* task = reinterpret_cast<std::function<void()>*>(msg.lParam);
          (*task)();
          delete task;
          done_.Add();
          continue;
        }
        DispatchMessageW(&msg);
      }
    });
    ready_.WaitFor(1);
  }
  ~LoopThread() { Quit(); }
  // Runs a task on the loop's thread and waits for it.
  void Run(std::function<void()> task) {
    const int before = done_.Get();
    PostThreadMessageW(id_, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
    done_.WaitFor(before + 1);
  }
  void Quit() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DWORD Id() const { return id_; }

 private:
  static constexpr UINT kRun = WM_APP + 1;
  std::thread thread_;
  DWORD id_ = 0;
  Counter ready_, done_;
};

TEST_F(EventsTest, WindowDeliversOnTheAdvisingThread) {
  Set(obj, "events.use_window", "true");
  Start();
  auto sink = CTestSink::Make(true);
  LoopThread loop;
  loop.Run([&] { Advise(Unk(sink)); });
  ASSERT_NE(obj->EventWindowGet(), nullptr);
  Raise("a");
  Raise("b");
  ASSERT_TRUE(sink->calls.WaitFor(2));
  for (const auto& c : sink->Log()) EXPECT_EQ(c.thread, loop.Id());
  EXPECT_EQ(obj->EventThreadStateGet(), 0);  // no event thread was needed
  // A synchronous raise on the window's own thread delivers its item
  // itself while it waits.
  loop.Run([&] {
    Raise("own", true);
    EXPECT_EQ(sink->calls.Get(), 3);
  });
  // The last sink gone takes the window along; the next Advise makes one anew.
  HWND first = obj->EventWindowGet();
  EXPECT_EQ(Point(__uuidof(IKEvents))->Unadvise(1), S_OK);
  EXPECT_EQ(obj->EventWindowGet(), nullptr);
  loop.Run([&] { Advise(Unk(sink)); });
  EXPECT_NE(obj->EventWindowGet(), nullptr);
  EXPECT_FALSE(IsWindow(first) && obj->EventWindowGet() == first);
  EXPECT_FALSE(obj->EventWindowStalled());
}

// Waits (yielding) until `done` answers true; false after 20 s.
template <class Done>
bool WaitUntil(Done&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Without "events.use_window" in the tree the first Advise makes the window.
TEST_F(EventsTest, WindowByDefault) {
  obj->PropsRemove(CComBSTR(u"events.use_window"));
  Start();
  auto sink = CTestSink::Make(true);
  LoopThread loop;
  loop.Run([&] { Advise(Unk(sink)); });
  ASSERT_NE(obj->EventWindowGet(), nullptr);
  Raise("a");
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_EQ(sink->Log()[0].thread, loop.Id());
}

// A long receiver call on the window's thread: what waits meanwhile goes
// through the event thread, and once the call returns the window's thread
// delivers again.
TEST_F(EventsTest, WindowThreadDeliversAgainAfterALongCall) {
  Set(obj, "events.use_window", "true");
  Start();
  obj->StallLimit(200);
  auto sink = CTestSink::Make(true);
  Gate gate;
  sink->gate = &gate;
  LoopThread loop;
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }  // before the loop's thread is joined, also on a failed assertion
  } opener{gate};
  loop.Run([&] { Advise(Unk(sink)); });
  Raise("long");
  ASSERT_TRUE(WaitUntil([&] { return sink->gateUsed.load(); }));  // the window's thread is in the call
  Raise("meanwhile");
  ASSERT_TRUE(WaitUntil([&] { return obj->EventWindowStalled(); }));  // its thread takes nothing: handed over
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_NE(sink->Log()[0].thread, loop.Id());
  gate.Open();
  ASSERT_TRUE(sink->calls.WaitFor(2));
  ASSERT_TRUE(WaitUntil([&] { return !obj->EventWindowStalled(); }));  // back with the window
  Raise("after");
  Raise("after", true);
  ASSERT_TRUE(sink->calls.WaitFor(4));
  const auto log = sink->Log();
  EXPECT_EQ(log[1].name, "long");
  EXPECT_EQ(log[1].thread, loop.Id());
  for (size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i].name, "after");
    EXPECT_EQ(log[i].thread, loop.Id());
  }
  EXPECT_EQ(obj->EventsTakeoversGet(), 0);  // no receiver of the window's thread was passed over
}

// A receiver on the window's thread that raises synchronously: the pump runs
// nested, and the new item is delivered before the raise returns.
TEST_F(EventsTest, SynchronousRaiseFromAWindowThreadCallbackIsDeliveredNested) {
  Set(obj, "events.use_window", "true");
  Start();
  auto sink = CTestSink::Make(true);
  auto callback = CTestCallback::Make();
  obj->ObjectCallbackSet(callback, 1);
  int sinkCallsAfterInner = -1;
  DWORD innerThread = 0;
  bool raised = false;
  callback->onEvent = [&] {
    if (raised) return;  // the outer event only (the inner one reaches the callback at once)
    raised = true;
    obj->ObjectEventFire(u"chan", u"inner", u"param", nullptr, true);
    sinkCallsAfterInner = sink->calls.Get();
    if (sinkCallsAfterInner > 0) innerThread = sink->Log()[0].thread;
  };
  LoopThread loop;
  loop.Run([&] { Advise(Unk(sink)); });
  Raise("outer");
  ASSERT_TRUE(sink->calls.WaitFor(2));
  EXPECT_EQ(sinkCallsAfterInner, 1);  // "inner" reached the sink within the raise
  EXPECT_EQ(innerThread, loop.Id());
  const auto log = sink->Log();
  EXPECT_EQ(log[0].name, "inner");
  EXPECT_EQ(log[1].name, "outer");
  EXPECT_FALSE(obj->EventWindowStalled());
}

TEST_F(EventsTest, WindowOnAThreadThatNeverPumpsHandsOver) {
  Set(obj, "events.use_window", "true");
  Start();
  auto sink = CTestSink::Make(true);
  Advise(Unk(sink));  // this thread never dispatches its messages
  ASSERT_NE(obj->EventWindowGet(), nullptr);
  Raise("a");
  Raise("b");
  ASSERT_TRUE(sink->calls.WaitFor(2));  // through the event thread after the hand-over
  EXPECT_TRUE(obj->EventWindowStalled());
  for (const auto& c : sink->Log()) EXPECT_NE(c.thread, GetCurrentThreadId());
  Raise("c", true);
  EXPECT_EQ(sink->calls.Get(), 3);
}

// The last reference to an object may go on the thread that delivers its
// events: inside a receiver, or with the item that held it. The object is
// destroyed on that thread, which cannot wait for itself; it is let go and
// touches nothing of the object afterwards (the sanitizers see any such
// touch). The deliverer lets go of the callback it read last, after the
// object: that last release is awaited.
TEST_F(EventsTest, LastReferenceGoesOnTheDeliveringThread) {
  struct Case {
    const char* name;
    bool window;      // delivered by the event window (else the event thread)
    bool inReceiver;  // the callback releases it (else the item held it)
  };
  for (const Case& c : {Case{"event thread, in the receiver", false, true}, Case{"event thread, with the item", false, false},
                        Case{"window, in the receiver", true, true}, Case{"window, with the item", true, false}}) {
    SCOPED_TRACE(c.name);
    TestObjectPtr last = CTestObject::Make();
    Set(last, "events.use_window", c.window ? "true" : "false");
    ASSERT_TRUE(SUCCEEDED(last->ObjectStart(nullptr)));
    TestObjectPtr kept(c.inReceiver ? last : nullptr);  // the receiver's to release
    auto callback = CTestCallback::Make();
    Counter released;
    callback->released = &released;
    Gate gate;
    std::atomic<DWORD> thread{0};
    callback->onEvent = [&] {
      thread = GetCurrentThreadId();
      gate.Wait();  // until the test has let go of the object
      kept.Release();
    };
    last->ObjectCallbackSet(callback, 1);
    auto sink = CTestSink::Make(true);
    LoopThread loop;
    if (c.window) {
      // Advised on the loop's thread: the window is made there.
      loop.Run([&] {
        DWORD cookie = 0;
        CComQIPtr<IConnectionPointContainer> container(Unk(last));
        CComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(__uuidof(IKEvents), &point), S_OK);
        ASSERT_EQ(point->Advise(Unk(sink), &cookie), S_OK);
      });
      ASSERT_NE(last->EventWindowGet(), nullptr);
    }
    CComPtr<IUnknown> carried(c.inReceiver ? nullptr : Unk(last));
    last->ObjectEventFire(u"chan", u"last", u"param", carried, false);
    callback.Release();
    carried.Release();
    last.Release();  // the receiver's or the item's reference is the last one now
    gate.Open();
    ASSERT_TRUE(released.WaitFor(1));
    EXPECT_NE(thread.load(), GetCurrentThreadId());
    if (c.window) {
      EXPECT_EQ(thread.load(), loop.Id());
    }
  }
}

TEST_F(EventsTest, WindowWhoseThreadEndedHandsOver) {
  Set(obj, "events.use_window", "true");
  Start();
  auto sink = CTestSink::Make(true);
  {
    LoopThread loop;
    loop.Run([&] { Advise(Unk(sink)); });
  }  // the thread ends, its window with it
  Raise("a");
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_TRUE(obj->EventWindowStalled());
}

}  // namespace
