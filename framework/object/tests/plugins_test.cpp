// The plug-in chain on a class assembled from the templates: adding,
// removing and reordering with their notices, the frame run with its
// in-place and result-slot rule, failures and vanished plug-ins, statistics,
// and plug-ins that call back into their host.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "objtest.h"

#include "object/reader.h"

using namespace objtest;

namespace {

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRuntimeInstall();
    FakeRuntime()->Reset();
    obj = CTestObject::Make();
  }
  std::vector<std::string> Tags() {
    std::vector<std::string> tags;
    INT n = 0;
    obj->PluginsGetCount(&n);
    for (INT i = 0; i < n; ++i) {
      CComPtr<IUnknown> p;
      obj->PluginsGetByIndex(i, &p, nullptr);
      for (auto& plugin : made)
        if (p == plugin->GetUnknown()) tags.push_back(plugin->tag);
    }
    return tags;
  }
  TestPluginPtr Add(const char* tag, LONGLONG userData = 0, bool processes = true, bool callbacks = false) {
    auto p = CTestPlugin::Make(tag, processes, callbacks);
    p->order = &order;
    made.push_back(p);
    EXPECT_EQ(obj->PluginsAdd(Unk(p), userData), S_OK);
    return p;
  }
  // One frame through the chain; the id of the frame handed out (-1: none).
  HRESULT Run(int frameId, int* resultId) {
    auto frame = CFakeFrame::Make(frameId);
    CComPtr<ITestFrame_I> result;
    const HRESULT hr = obj->PluginsProcess(nullptr, Unk(frame), &result);
    *resultId = result ? result->TestFrameId() : -1;
    return hr;
  }
  TestObjectPtr obj;
  std::vector<TestPluginPtr> made;
  std::vector<std::string> order;
};

TEST_F(PluginsTest, AddGetAndNotices) {
  INT n = -1;
  EXPECT_EQ(obj->PluginsGetCount(&n), S_FALSE);
  EXPECT_EQ(n, 0);
  auto a = Add("A", 10, true, true);
  auto b = Add("B", 11);
  auto c = Add("C", -1, true, true);
  EXPECT_EQ(obj->PluginsGetCount(nullptr), S_OK);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A", "B", "C"}));
  // The attachment notice carries the new index and the host.
  ASSERT_EQ(a->Notes().size(), 1u);
  EXPECT_EQ(a->Notes()[0].name, "_on_host_changed_");
  EXPECT_EQ(a->Notes()[0].param, "0");
  EXPECT_TRUE(a->Notes()[0].hostGiven);
  EXPECT_EQ(c->Notes()[0].param, "2");
  // Twice: refused quietly, no second notice.
  EXPECT_EQ(obj->PluginsAdd(Unk(a), 99), S_FALSE);
  EXPECT_EQ(a->Notes().size(), 1u);
  auto notAPlugin = CTestSink::Make(true);
  EXPECT_EQ(obj->PluginsAdd(Unk(notAPlugin), 0), E_NOINTERFACE);
  EXPECT_EQ(obj->PluginsAdd(nullptr, 0), E_NOINTERFACE);
  // Reads by index, in both user-data widths.
  LONGLONG ud = 0;
  CComPtr<IUnknown> p;
  EXPECT_EQ(obj->PluginsGetByIndex(3, &p, &ud), E_INVALIDARG);
  EXPECT_EQ(obj->PluginsGetByIndex(-1, &p, &ud), E_INVALIDARG);
  EXPECT_EQ(obj->PluginsGetByIndex(2, &p, &ud), S_OK);
  EXPECT_EQ(ud, -1);
  auto d = CTestPlugin::Make("D");
  made.push_back(d);
  EXPECT_EQ(obj->PluginsAddVB6(Unk(d), -1), S_OK);
  p.Release();
  EXPECT_EQ(obj->PluginsGetByIndex(3, &p, &ud), S_OK);
  EXPECT_EQ(ud, -1);  // widened with its sign
  auto e = CTestPlugin::Make("E");
  made.push_back(e);
  obj->PluginsAdd(Unk(e), (1LL << 32) | 1);
  LONG small = 0;
  p.Release();
  EXPECT_EQ(obj->PluginsGetByIndexVB6(4, &p, &small), S_OK);
  EXPECT_EQ(small, 1);
  small = 77;
  p.Release();
  EXPECT_EQ(obj->PluginsGetByIndexVB6(5, &p, &small), E_INVALIDARG);
  EXPECT_EQ(small, 77);
}

TEST_F(PluginsTest, RemoveDetachesWithEndAndNotice) {
  auto a = Add("A", 1, true, true), b = Add("B", 2, true, true), c = Add("C", 3, true, true);
  order.clear();
  EXPECT_EQ(obj->PluginsRemove(Unk(b)), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"B:end", "B:event"}));
  EXPECT_EQ(b->Notes()[1].frameId, static_cast<int>(0xFFFFFFFFu));
  EXPECT_FALSE(b->Notes().back().hostGiven);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A", "C"}));
  // Results tell what happened.
  EXPECT_EQ(obj->PluginsRemove(Unk(b)), S_FALSE);  // not listed
  order.clear();
  EXPECT_EQ(obj->PluginsRemove(nullptr), S_OK);   // everything, in list order
  EXPECT_EQ(order, (std::vector<std::string>{"A:end", "A:event", "C:end", "C:event"}));
  EXPECT_EQ(obj->PluginsRemove(nullptr), S_FALSE);  // nothing left
  EXPECT_EQ(obj->PluginsGetCount(nullptr), S_FALSE);
}

TEST_F(PluginsTest, Reorder) {
  const struct {
    const char* moved;
    int change;
    std::vector<std::string> after;
    HRESULT hr;
  } cases[] = {
      {"A", 1, {"B", "A", "C"}, S_OK},   {"A", 5, {"B", "C", "A"}, S_OK}, {"C", -10, {"C", "A", "B"}, S_OK},
      {"A", 0, {"A", "B", "C"}, S_FALSE}, {"X", 1, {"A", "B", "C"}, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.moved) + " " + std::to_string(c.change));
    obj->PluginsRemove(nullptr);
    made.clear();
    Add("A");
    Add("B");
    Add("C");
    auto x = CTestPlugin::Make("X");
    IUnknown* moved = std::string(c.moved) == "X" ? Unk(x) : nullptr;
    for (auto& p : made)
      if (p->tag == c.moved) moved = Unk(p);
    EXPECT_EQ(obj->PluginsReorder(moved, c.change), c.hr);
    EXPECT_EQ(Tags(), c.after);
  }
}

TEST_F(PluginsTest, QueryInterfaceAsksFromIndexZero) {
  auto a = Add("A", 0, true, true), b = Add("B", 0, true, true);
  CComPtr<IKCallback> cb;
  EXPECT_EQ(obj->PluginsQueryInterface(__uuidof(IKCallback), reinterpret_cast<void**>(&cb)), S_OK);
  EXPECT_TRUE(cb.IsEqualObject(Unk(a)));
  CComPtr<IKEvents> none;
  EXPECT_EQ(obj->PluginsQueryInterface(__uuidof(IKEvents), reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  (void)b;
}

// Events offered to the plug-ins that take callbacks, in list order; the
// answer is the last call's, S_FALSE when no plug-in takes callbacks.
TEST_F(PluginsTest, EventOfferAnswersTheLastCall) {
  EXPECT_EQ(obj->PluginsCallbackEventFire(u"c", u"e", u"p", nullptr), S_FALSE);
  auto silent = Add("S", 1, true, false);
  EXPECT_EQ(obj->PluginsEventOffer(u"c", u"e", u"p", nullptr), S_FALSE);
  auto a = Add("A", 2, false, true), b = Add("B", 3, false, true);
  a->eventAnswer = E_FAIL;
  b->eventAnswer = static_cast<HRESULT>(7);
  order.clear();
  EXPECT_EQ(obj->PluginsCallbackEventFire(u"c", u"e", u"p", nullptr), static_cast<HRESULT>(7));
  EXPECT_EQ(order, (std::vector<std::string>{"A:event", "B:event"}));
  b->eventAnswer = E_FAIL;
  a->eventAnswer = S_OK;
  EXPECT_EQ(obj->PluginsEventOffer(u"c", u"e", u"p", nullptr), E_FAIL);
  (void)silent;
}

// --- the frame run ---------------------------------------------------------------

TEST_F(PluginsTest, EmptyChainHandsTheFrameBack) {
  int id = 0;
  EXPECT_EQ(Run(5, &id), S_FALSE);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(GetText(obj, "stat::plugins.count"), "0");
  EXPECT_EQ(GetText(obj, "stat::plugins.perf").rfind("Avg:", 0), 0u);
  // The texts are written when read: an enumeration of the node shows them
  // after a later run too.
  Run(6, &id);
  obj->PropsRemove(CComBSTR(u"stat::plugins.perf"));
  std::vector<std::string> names;
  INT count = 0;
  ASSERT_EQ(obj->PropsGetCount(CComBSTR(u"stat"), &count), S_OK);
  for (INT i = 0; i < count; ++i) {
    CComBSTR name;
    obj->PropsGetByIndex(CComBSTR(u"stat"), i, &name, nullptr, nullptr);
    names.push_back(N(name.m_str));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "plugins.perf"), names.end());
  CComPtr<ITestFrame_I> result;
  EXPECT_EQ(obj->PluginsProcess(nullptr, nullptr, &result), E_POINTER);
  auto notAFrame = CTestSink::Make(true);
  EXPECT_EQ(obj->PluginsProcess(nullptr, Unk(notAFrame), &result), E_NOINTERFACE);
}

// The caller's frame always comes with a result slot; once a plug-in of
// this process replaced it, the next plug-ins of this process work in place.
TEST_F(PluginsTest, InPlaceAndResultSlotRule) {
  auto a = Add("A"), b = Add("B"), c = Add("C");
  c->replaceWith = 70;  // C runs first and hands back a new frame
  int id = 0;
  EXPECT_EQ(Run(7, &id), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"C:receive", "B:receive", "A:receive"}));
  EXPECT_TRUE(c->Notes().back().slot);
  EXPECT_EQ(c->Notes().back().frameId, 7);
  EXPECT_FALSE(b->Notes().back().slot);  // private to the run: in place
  EXPECT_EQ(b->Notes().back().frameId, 70);
  EXPECT_FALSE(a->Notes().back().slot);
  EXPECT_EQ(id, 70);
  // A foreign plug-in always gets a result slot.
  order.clear();
  b->processId = "1";
  Run(8, &id);
  EXPECT_TRUE(b->Notes().back().slot);
  EXPECT_FALSE(a->Notes().back().slot);
  // Without the optimization everyone gets a slot.
  Set(obj, "plugins.optimization", "false");
  Run(9, &id);
  EXPECT_TRUE(a->Notes().back().slot);
  // A plug-in failing in place gets a second call with a slot.
  Set(obj, "plugins.optimization", "true");
  b->processId.clear();
  b->inPlaceAnswer = E_FAIL;
  b->replaceWith = 90;
  order.clear();
  EXPECT_EQ(Run(10, &id), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"C:receive", "B:receive", "B:receive", "A:receive"}));
  EXPECT_EQ(id, 90);
}

TEST_F(PluginsTest, FailuresAndVanishedPlugins) {
  auto a = Add("A"), b = Add("B"), c = Add("C"), passive = Add("P", 0, false, false);
  // A plug-in without IKXProcess is passed over but counts.
  int id = 0;
  EXPECT_EQ(Run(1, &id), S_OK);
  EXPECT_TRUE(passive->Notes().empty());
  EXPECT_EQ(GetText(obj, "stat::plugins.count"), "4");
  // Transport failures drop that plug-in for good; the frame goes on.
  b->answer = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  order.clear();
  EXPECT_EQ(Run(2, &id), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"C:receive", "B:receive", "A:receive"}));
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A", "C", "P"}));
  EXPECT_EQ(GetText(obj, "stat::plugins.count"), "3");
  EXPECT_TRUE(b->Notes().back().what == "receive");  // no end notice
  // Any other failure ends the run with that failure; result untouched.
  c->answer = E_ACCESSDENIED;
  order.clear();
  auto frame = CFakeFrame::Make(3);
  CComPtr<ITestFrame_I> result;
  EXPECT_EQ(obj->PluginsProcess(nullptr, Unk(frame), &result), E_ACCESSDENIED);
  EXPECT_FALSE(result);
  EXPECT_EQ(order, (std::vector<std::string>{"C:receive"}));  // A is not called
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A", "C", "P"}));
}

// The level meter and the waveform: the caller's frame comes with a slot for
// a new frame; once the meter replaced it, the waveform draws into the
// replacement in place; the plug-ins then see the current frame.
TEST_F(PluginsTest, AudioOverlaysBeforeThePlugins) {
  using V = std::vector<std::string>;
  const struct {
    const char* rms;
    const char* waveform;
    int rmsReplaceWith, waveformReplaceWith;
    V overlays;
    int result;
  } cases[] = {
      {"0", "0", 0, 0, V{}, 5},
      {"1", "0", 0, 0, V{"rms:5:slot"}, 5},
      {"0", "1", 0, 60, V{"waveform:5:slot"}, 60},
      {"1", "1", 0, 60, V{"rms:5:slot", "waveform:5:slot"}, 60},
      {"1", "1", 50, 60, V{"rms:5:slot", "waveform:50:in-place"}, 50},
  };
  auto a = Add("A");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("rms ") + c.rms + " waveform " + c.waveform + " meter frame " +
                 std::to_string(c.rmsReplaceWith));
    Set(obj, "overlay_rms", c.rms);
    Set(obj, "overlay_waveform", c.waveform);
    obj->rmsReplaceWith = c.rmsReplaceWith;
    obj->waveformReplaceWith = c.waveformReplaceWith;
    obj->overlays.clear();
    int id = 0;
    EXPECT_EQ(Run(5, &id), S_OK);
    EXPECT_EQ(obj->overlays, c.overlays);
    EXPECT_EQ(id, c.result);
    EXPECT_EQ(a->Notes().back().frameId, c.result);
    EXPECT_EQ(a->Notes().back().slot, c.result == 5);  // a replaced frame is private: in place
  }
}

TEST_F(PluginsTest, TimecodeOverlayPrintsIntoTheCallersFrame) {
  Set(obj, "overlay_timecode", "1");
  auto frame = CFakeFrame::Make(1);
  frame->time.tcFrame = K_TIMECODE{10, 20, 30, 4, static_cast<eKTimecodeFlags>(0), 0};
  CComPtr<ITestFrame_I> result;
  EXPECT_EQ(obj->PluginsProcess(nullptr, Unk(frame), &result), S_FALSE);
  ASSERT_EQ(frame->prints.size(), 1u);
  EXPECT_EQ(N(frame->prints[0]).rfind("10:20:30", 0), 0u) << N(frame->prints[0]);
}

// A plug-in may call its host (chain, properties, events) from inside every
// call the chain makes; nothing deadlocks and the chain stays consistent.
TEST_F(PluginsTest, PluginsCallingBackIntoTheirHost) {
  auto extra = CTestPlugin::Make("X");
  auto a = Add("A", 0, true, true);
  int calls = 0;
  bool inside = false;
  a->inside = [&] {
    if (inside) return;  // the nested event reaches this plug-in again
    inside = true;
    ++calls;
    INT n = 0;
    obj->PluginsGetCount(&n);
    obj->PluginsAdd(Unk(extra), 0);
    obj->PluginsRemove(Unk(extra));
    CComPtr<IUnknown> p;
    obj->PluginsGetByIndex(0, &p, nullptr);
    Set(obj, "from.plugin", "1");
    obj->ObjectEventFire(u"c", u"nested", u"", nullptr, false);
    inside = false;
  };
  int id = 0;
  EXPECT_EQ(Run(1, &id), S_OK);  // inside OnMediaReceive
  EXPECT_EQ(id, 1);
  obj->ObjectEventFire(u"c", u"outer", u"", nullptr, false);  // inside OnEvent
  EXPECT_GE(calls, 2);
  EXPECT_EQ(GetText(obj, "from.plugin"), "1");
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A"}));
  // A plug-in removing itself during a run.
  a->inside = [&] { obj->PluginsRemove(Unk(a)); };
  EXPECT_EQ(Run(2, &id), S_FALSE);
  EXPECT_TRUE(Tags().empty());
}

// The same from the chain's notices (attachment, end, detachment), made on
// the notifying thread or handed to another thread that the plug-in waits
// for (as a plug-in with a thread of its own does).
TEST_F(PluginsTest, PluginsCallingBackFromTheirNotices) {
  const struct {
    const char* label;
    bool otherThread;
  } cases[] = {{"same thread", false}, {"another thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    obj->PluginsRemove(nullptr);
    made.clear();
    auto listener = Add("A", 0, false, true);
    auto extra = CTestPlugin::Make("X");
    auto p = CTestPlugin::Make("P", true, true);
    std::vector<std::string> seen;
    p->notice = [&](const std::string& what) {
      auto callHost = [&] {
        INT n = -1;
        obj->PluginsGetCount(&n);
        seen.push_back(what + ":" + std::to_string(n));
        CComPtr<IUnknown> first;
        EXPECT_EQ(obj->PluginsGetByIndex(0, &first, nullptr), S_OK);
        EXPECT_EQ(Set(obj, ("notice." + what).c_str(), "1"), S_OK);
        obj->ObjectEventFire(u"c", U(("from-" + what).c_str()).c_str(), u"", nullptr, false);
        if (!c.otherThread) {  // changes of the chain, re-entered on this thread
          EXPECT_EQ(obj->PluginsAdd(Unk(extra), 0), S_OK);
          EXPECT_EQ(obj->PluginsRemove(Unk(extra)), S_OK);
        }
      };
      if (c.otherThread) std::thread(callHost).join();
      else callHost();
    };
    EXPECT_EQ(obj->PluginsAdd(Unk(p), 5), S_OK);
    int id = 0;
    EXPECT_EQ(Run(1, &id), S_OK);
    EXPECT_EQ(obj->PluginsRemove(Unk(p)), S_OK);
    // The entry is not listed yet at its attachment, and no longer at its end.
    EXPECT_EQ(seen, (std::vector<std::string>{"attach:1", "end:1", "detach:1"}));
    std::vector<std::string> heard;
    for (const auto& note : listener->Notes())
      if (note.name.rfind("from-", 0) == 0) heard.push_back(note.name);
    EXPECT_EQ(heard, (std::vector<std::string>{"from-attach", "from-end", "from-detach"}));
    for (const char* name : {"notice.attach", "notice.end", "notice.detach"}) EXPECT_EQ(GetText(obj, name), "1") << name;
    EXPECT_EQ(Tags(), (std::vector<std::string>{"A"}));
  }
}

TEST_F(PluginsTest, RunsAndChangesFromManyThreads) {
  auto a = Add("A"), b = Add("B");
  b->replaceWith = 5;
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t)
    runners.emplace_back([&] {
      while (!stop) {
        int id = 0;
        const HRESULT hr = Run(1, &id);
        EXPECT_TRUE(SUCCEEDED(hr));
      }
    });
  for (int i = 0; i < 300; ++i) {
    auto p = CTestPlugin::Make("T");
    obj->PluginsAdd(Unk(p), i);
    obj->PluginsReorder(Unk(p), -1);
    obj->PluginsRemove(Unk(p));
  }
  stop = true;
  for (auto& t : runners) t.join();
  EXPECT_EQ(Tags(), (std::vector<std::string>{"A", "B"}));
  (void)a;
}

// --- the reader's queue and flag words ---------------------------------------------

bool DataOnlyById(IKXFrame* frame) { return FrameIdOf(frame) >= 100; }

TEST(ReaderQueue, BoundDropsTheOldestMediaFrame) {
  KReader reader(0, &DataOnlyById);  // a bound of 0 is 1
  EXPECT_EQ(reader.BufferCount(), 1);
  EXPECT_EQ(WaitForSingleObject(reader.RoomEvent(), 0), WAIT_OBJECT_0);
  EXPECT_FALSE(KReaderFramePut(reader, nullptr));
  EXPECT_EQ(WaitForSingleObject(reader.FrameEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  BYTE dropped = 9;
  auto d1 = CFakeFrame::Make(100), d2 = CFakeFrame::Make(101), m1 = CFakeFrame::Make(1), m2 = CFakeFrame::Make(2);
  CComQIPtr<IKXFrame> x1(Unk(d1)), x2(Unk(d2)), x3(Unk(m1)), x4(Unk(m2));
  EXPECT_TRUE(KReaderFramePut(reader, x1, &dropped));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(WaitForSingleObject(reader.RoomEvent(), 0), WAIT_OBJECT_0);  // data-only frames do not count
  EXPECT_TRUE(KReaderFramePut(reader, x3, &dropped));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(WaitForSingleObject(reader.RoomEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // full now
  EXPECT_EQ(WaitForSingleObject(reader.FrameEvent(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(KReaderFramePut(reader, x2, &dropped));
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(KReaderFramePut(reader, x4, &dropped));
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(reader.DropCount(0), 0);  // starts at -1
  EXPECT_EQ(reader.DropCount(1), 1);
  std::vector<int> ids;
  while (IKXFrame* f = reader.KReaderFrameTake()) {
    ids.push_back(FrameIdOf(f));
    f->Release();
  }
  EXPECT_EQ(ids, (std::vector<int>{100, 101, 2}));  // data-only frames stay in order
}

TEST(ReaderQueue, ProcessLocalFramesAndFlags) {
  FakeRuntimeInstall();
  auto frame = CFakeFrame::Make(3);
  CComPtr<IKXFrame> holder;
  frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&holder));
  IKXFrame* before = holder;
  EXPECT_EQ(FrameHolderMakeLocal(holder, false), S_OK);
  EXPECT_EQ(holder.p, before);  // a frame of this process stays itself
  CComPtr<IKXFrame> empty;
  EXPECT_EQ(FrameHolderMakeLocal(empty, false), E_INVALIDARG);
  frame->pid = GetCurrentProcessId() + 1;  // another process: through the runtime object
  EXPECT_EQ(FrameHolderMakeLocal(holder, false), S_OK);
  CComPtr<IKFrame> local;
  EXPECT_EQ(FrameMakeLocal<IKFrame>(nullptr, &local, false), E_INVALIDARG);
  INT32 word = 0x10;
  EXPECT_EQ(FlagsSet(word, 0x1001), 0x1011);
  EXPECT_EQ(FlagsClear(word, 0x11), 0x1000);
  EXPECT_EQ(word, 0x1000);
}

// The take of a pull reader: which frame, what stays queued, the gap mark
// (Break | SkippedFrame), the two events; with the clone flag the frame
// handed out is the runtime's reference clone.
TEST(ReaderQueue, TakeModes) {
  FakeRuntimeInstall();
  FakeRuntime()->Reset();
  auto fill = [](KReader& reader, std::vector<FakeFramePtr>& keep, int count) {
    for (int i = 0; i < count; ++i) {
      keep.push_back(CFakeFrame::Make(static_cast<int>(keep.size()) + 1));
      CComQIPtr<IKXFrame> x(Unk(keep.back()));
      KReaderFramePut(reader, x);
    }
  };
  auto marked = [](IKXFrame* f) {
    K_TIME t{};
    f->KXTimeGet(&t);
    return (t.eFFlags & 0x81) == 0x81;
  };
  struct Case {
    const char* what;
    int queued, mode;
    int takenId;  // the source frame handed out
    bool mark;
    size_t left;
    bool nextMarked;  // the frame after the next put
  } cases[] = {
      {"newest of one", 1, -1, 1, false, 0, false},
      {"newest of three: the others go, a gap", 3, -1, 3, true, 0, false},
      {"oldest, removed", 3, 1, 1, false, 2, false},
      {"oldest, left queued", 3, 0, 1, false, 3, false},
      {"oldest, the queue emptied: the next one marked", 3, 2, 1, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KReader reader(8);
    std::vector<FakeFramePtr> keep;
    CComPtr<IKXFrame> first;
    fill(reader, keep, 1);
    ASSERT_TRUE(reader.FrameTake(first, 1, false));
    EXPECT_TRUE(marked(first));  // a new reader's first frame follows a gap
    keep.clear();
    fill(reader, keep, c.queued);
    CComPtr<IKXFrame> taken;
    ASSERT_TRUE(reader.FrameTake(taken, c.mode, false));
    EXPECT_EQ(FrameIdOf(taken), c.takenId);
    EXPECT_EQ(marked(taken), c.mark);
    EXPECT_EQ(reader.KReaderQueueSize(), c.left);
    EXPECT_EQ(WaitForSingleObject(reader.FrameEvent(), 0), c.left ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(reader.RoomEvent(), 0), WAIT_OBJECT_0);
    CComPtr<IKXFrame> gone;
    while (reader.KReaderQueueSize()) reader.FrameTake(gone, 1, false);
    fill(reader, keep, 1);
    CComPtr<IKXFrame> next;
    ASSERT_TRUE(reader.FrameTake(next, 1, false));
    EXPECT_EQ(marked(next), c.nextMarked);
  }
  // Looking twice with the clone flag: a new clone each time, the queue and
  // its event as they were.
  KReader reader(8);
  std::vector<FakeFramePtr> keep;
  fill(reader, keep, 2);
  CComPtr<IKXFrame> a, b;
  ASSERT_TRUE(reader.FrameTake(a, 0, true));
  ASSERT_TRUE(reader.FrameTake(b, 0, true));
  EXPECT_NE(a.p, b.p);
  EXPECT_EQ(FakeRuntime()->Clones().size(), 2u);
  EXPECT_EQ(FakeRuntime()->Clones()[0].type, eKFC_Reference);
  EXPECT_EQ(reader.KReaderQueueSize(), 2u);
  EXPECT_EQ(WaitForSingleObject(reader.FrameEvent(), 0), WAIT_OBJECT_0);
  // A clone that fails hands out nothing, yet the frame is taken.
  FakeRuntime()->cloneFails = true;
  CComPtr<IKXFrame> none;
  EXPECT_TRUE(reader.FrameTake(none, 1, true));
  EXPECT_FALSE(none);
  EXPECT_EQ(reader.KReaderQueueSize(), 1u);
  FakeRuntime()->cloneFails = false;
  // An empty queue: false, nothing changes (the pending mark stays).
  KReader empty(2);
  CComPtr<IKXFrame> nothing;
  EXPECT_FALSE(empty.FrameTake(nothing, 1, true));
  EXPECT_EQ(WaitForSingleObject(empty.RoomEvent(), 0), WAIT_OBJECT_0);
  std::vector<FakeFramePtr> one;
  fill(empty, one, 1);
  ASSERT_TRUE(empty.FrameTake(nothing, 1, false));
  EXPECT_TRUE(marked(nothing));
}

}  // namespace
