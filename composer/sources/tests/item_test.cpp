// Items, breaks and their XML entries with stand-in sources (KLive and
// KPlaylist are registered as stand-ins) and a recording container.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "classfactory.h"
#include "itemtest.h"
#include "kitem.h"
#include "testsupport.h"

#include <proptree/safefile.h>
#include "sources/lastscene.h"
#include <proptree/timecode.h>
#include <proptree/xmltext.h>
#include <runtime/valuetext.h>
#include <typelib/classes.h>

using namespace itemtest;
using XMLParse::XMLNodePtr;

namespace {

caldre::test::FunctionClassFactory g_lives(+[](REFIID riid, void** ppv) -> HRESULT {
  CComPtr<IUnknown> u = CStandIn::Make(kLive);
  return u->QueryInterface(riid, ppv);
});
caldre::test::FunctionClassFactory g_playlists(+[](REFIID riid, void** ppv) -> HRESULT {
  CComPtr<IUnknown> u = CStandIn::Make(kPlaylist);
  return u->QueryInterface(riid, ppv);
});

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KLive, &g_lives, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KPlaylist, &g_playlists, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};
::testing::Environment* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr HRESULT kNotHere = HRESULT_FROM_WIN32(12);

CComPtr<IKItem> MakeItem(IUnknown* inner, const ContainerAnchorPtr& parent = nullptr, int stream = 0) {
  CComPtr<IKItem> item;
  EXPECT_EQ(StreamItemCreate(inner, parent, &item, stream), S_OK);
  return item;
}

CCoKItem* Self(IKItem* item) { return CCoKItem::FromUnknown(item); }

CComPtr<IKItem> AddBreak(IKItem* item, double at, IUnknown* inner) {
  CComQIPtr<IKBreaks> breaks(item);
  CComPtr<IKItem> b;
  EXPECT_EQ(breaks->BreaksAdd(at, inner, nullptr, nullptr, &b), S_OK);
  return b;
}

std::string N(const OLECHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

std::u16string Attr(XMLParse::CoXMLNode* node, const OLECHAR* name) {
  return XMLParse::NodeAttributeStringGet(node, name, u"<none>");
}

}  // namespace

// --- the item ------------------------------------------------------------------------

TEST(Item, KindsAndForwarding) {
  struct Case {
    int kind;  // -1: no inner object
    eKItemType type;
    HRESULT deck, device, background;
  };
  const Case cases[] = {
      {-1, eKPIT_Command, E_NOTIMPL, E_NOINTERFACE, kNotHere},
      {kPlain, eKPIT_File, E_NOINTERFACE, E_NOINTERFACE, kNotHere},
      {kLive, eKPIT_Live, E_NOINTERFACE, S_OK, kNotHere},
      {kPlaylist, eKPIT_Playlist, E_NOINTERFACE, E_NOINTERFACE, kNotHere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CComPtr<IUnknown> inner = c.kind < 0 ? nullptr : CStandIn::Make(static_cast<StandInKind>(c.kind));
    CComPtr<IKItem> item = MakeItem(inner);
    eKItemType type{};
    ASSERT_EQ(item->ItemTypeGet(&type), S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(item->ItemTypeGet(nullptr), E_POINTER);
    EXPECT_EQ(CComQIPtr<IKDeckControl>(item)->DeckPlay(), c.deck);
    INT count = 0;
    EXPECT_EQ(CComQIPtr<IKDevice>(item)->DeviceGetCount(0, nullptr, &count), c.device);
    if (c.device == S_OK) {
      EXPECT_EQ(count, 7);
    }
    CComBSTR path;
    CComPtr<IKItem> bg;
    EXPECT_EQ(CComQIPtr<IKPlaylist>(item)->PlaylistBackgroundGet(&path, &bg), c.background);
    CComPtr<IUnknown> got;
    EXPECT_EQ(item->ItemInnerGet(&got), inner ? S_OK : E_NOINTERFACE);
    // The rate of an item without an inner object or around a live input
    // is not the item's to set.
    EXPECT_EQ(item->FileRateSet(2.0), c.kind < 0 || c.kind == kLive ? kNotHere : S_OK);
  }
}

// The item's own play control of its inner object: a start or a pause in
// the caller's thread, or a start queued on the pool that the caller does
// not wait for.
TEST(Item, PlayControlOfTheInnerObject) {
  const int before = StandInsAlive();
  CComPtr<IUnknown> inner = CStandIn::Make(kPlain);
  CStandIn* source = CStandIn::Of(inner);
  CComPtr<IKItem> item = MakeItem(inner);
  CCoKItem* self = Self(item);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ItemPlay(false, -1), S_OK);
  EXPECT_EQ(source->playStarts, 1);
  EXPECT_EQ(source->startThread, GetCurrentThreadId());
  EXPECT_EQ(self->ItemPlay(false, 2.5), S_OK);
  EXPECT_EQ(source->playPauses, 1);
  EXPECT_EQ(source->lastPause, 2.5);
  // Asynchronous: answered while the start is still held at its gate; any
  // time asks for a start.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  source->startGate = gate;
  source->startDone = done;
  EXPECT_EQ(self->ItemPlay(true, 3), S_OK);
  EXPECT_EQ(source->playStarts, 1);
  item.Release();  // the queued start holds the inner object itself
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  // The job lets its reference go after signalling: wait until only the
  // test's own is left.
  auto references = [&] {
    inner.p->AddRef();
    return inner.p->Release();
  };
  for (int i = 0; i < 10000 && references() > 1; ++i) Sleep(1);
  EXPECT_EQ(references(), 1u);
  EXPECT_EQ(source->playStarts, 2);
  EXPECT_NE(source->startThread, GetCurrentThreadId());
  EXPECT_EQ(source->playPauses, 1);
  inner.Release();
  EXPECT_EQ(StandInsAlive(), before);
  CloseHandle(gate);
  CloseHandle(done);
}

TEST(Item, PlaylistChangesRenewThePlayTime) {
  CComPtr<IUnknown> list = CStandIn::Make(kPlaylist, 0, 0, 0);
  CComPtr<IKItem> item = MakeItem(list);
  CComQIPtr<IKPlaylist> pl(item);
  // The playlist answers S_FALSE; the item answers S_OK and knows the new length.
  EXPECT_EQ(pl->PlaylistAdd(nullptr, CComBSTR(u"a.mp4"), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(pl->PlaylistAdd(nullptr, CComBSTR(u"b.mp4"), nullptr, nullptr, nullptr), S_OK);
  double t = 0;
  ASSERT_EQ(item->ItemPlayTimeGet(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 10.0);
  EXPECT_EQ(pl->PlaylistReorder(0, 1), S_FALSE);  // the list's own answer
}

TEST(Item, PlayTimeRoundsToTheContainersFrames) {
  struct Case {
    double rate, in, out, duration, expected;
  };
  const Case cases[] = {
      {25, 1.01, 2.01, 10, 1.04},     // in down to 1.00, out up to 2.04
      {0, 1.01, 2.01, 10, 1.00},      // no container rate: no rounding
      {25, 2, 0, 10, 8.0},            // no out point: duration - in
      {25, 2, -1, 10, 7.0},           // a negative out point counts back
      {29.97, 0, 1, 10, 1.001001},    // 30 frames of 333667
      {25, 5, 5, 4, 0.0},             // nothing left: 0, never negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto parent = CRecordingParent::Make(c.rate);
    CComPtr<IUnknown> inner = CStandIn::Make(kPlain, c.in, c.out, c.duration);
    CComPtr<IKItem> item = MakeItem(inner, parent->anchor);
    double t = -1;
    ASSERT_EQ(item->ItemPlayTimeGet(&t), S_OK);
    EXPECT_NEAR(t, c.expected, 1e-6);
  }
}

TEST(Item, Commands) {
  auto parent = CRecordingParent::Make();
  CComPtr<IKItem> item = MakeItem(nullptr, parent->anchor);
  // A parameter of name=value pairs becomes properties.
  ASSERT_EQ(item->ItemCommandSet(CComBSTR(u"play"), CComBSTR(u"speed=2 loop='yes'"), nullptr), S_OK);
  CComBSTR command, param;
  CComPtr<IUnknown> target;
  ASSERT_EQ(item->ItemCommandGet(&command, &param, &target), S_OK);
  EXPECT_EQ(std::u16string(command), u"play");
  EXPECT_NE(std::u16string(param).find(u"speed='2'"), std::u16string::npos) << N(param);
  // Any other parameter is kept as it is.
  ASSERT_EQ(item->ItemCommandSet(CComBSTR(u"cue"), CComBSTR(u"clip 7"), nullptr), S_OK);
  param.Empty();
  command.Empty();
  item->ItemCommandGet(&command, &param, &target);
  EXPECT_EQ(std::u16string(param), u"clip 7");
  double t = -1;
  item->ItemPlayTimeGet(&t);
  EXPECT_EQ(t, 0.0);
  // Execution: no source, no target: the parent runs it.
  EXPECT_EQ(item->ItemCommandExecute(nullptr), S_OK);
  ASSERT_EQ(parent->commands.size(), 1u);
  EXPECT_EQ(parent->commands[0], u"cue");
  // A stored target gets it.
  CComPtr<IUnknown> receiver = CStandIn::Make(kPlain);
  ASSERT_EQ(item->ItemCommandSet(CComBSTR(u"stop"), nullptr, receiver), S_OK);
  EXPECT_EQ(item->ItemCommandExecute(nullptr), S_OK);
  EXPECT_EQ(CStandIn::Of(receiver)->commands.size(), 1u);
  // "target" set and a source without IKObject: the parent.
  CComQIPtr<IKProps>(item)->PropsSet(CComBSTR(u"target"), CComBSTR(u"true"));
  XMLNodePtr plain(u"x", nullptr, nullptr);  // a source without IKObject
  EXPECT_EQ(item->ItemCommandExecute(reinterpret_cast<IUnknown*>(static_cast<IKNode*>(plain.Get()))), S_OK);
  EXPECT_EQ(parent->commands.size(), 2u);
  // Items around an object are no command items.
  CComPtr<IKItem> file = MakeItem(CStandIn::Make(kPlain));
  EXPECT_EQ(file->ItemCommandExecute(nullptr), HRESULT_FROM_WIN32(117));
  EXPECT_EQ(file->ItemCommandSet(CComBSTR(u"x"), nullptr, nullptr), HRESULT_FROM_WIN32(117));
  // No receiver at all.
  CComPtr<IKItem> lone = MakeItem(nullptr);
  lone->ItemCommandSet(CComBSTR(u"x"), nullptr, nullptr);
  EXPECT_EQ(lone->ItemCommandExecute(nullptr), E_NOINTERFACE);
  // An empty command does not run.
  CComPtr<IKItem> empty = MakeItem(nullptr, parent->anchor);
  EXPECT_EQ(empty->ItemCommandExecute(nullptr), HRESULT_FROM_WIN32(117));
}

// A receiver that, while it runs the command, asks the same item from
// another thread: the item must not hold its command lock across the call.
class ATL_NO_VTABLE CReentrantReceiver : public CStandIn {
 public:
  CComPtr<IKItem> item;
  std::atomic<bool> answered{false};
  STDMETHOD(ObjectCommandExecute)(BSTR, BSTR, IUnknown*, BSTR*) override {
    auto asked = std::async(std::launch::async, [this] {
      CComBSTR c, p;
      CComPtr<IUnknown> t;
      return item->ItemCommandGet(&c, &p, &t);
    });
    answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return answered ? S_OK : E_FAIL;
  }
};

TEST(Item, CommandRunsOutsideTheCommandLock) {
  CComObject<CReentrantReceiver>* r = nullptr;
  CComObject<CReentrantReceiver>::CreateInstance(&r);
  CComPtr<IUnknown> keep(r->GetUnknown());
  CComPtr<IKItem> item = MakeItem(nullptr);
  r->item = item;
  ASSERT_EQ(item->ItemCommandSet(CComBSTR(u"go"), nullptr, keep), S_OK);
  EXPECT_EQ(item->ItemCommandExecute(nullptr), S_OK);
  EXPECT_TRUE(r->answered);
  r->item.Release();
}

TEST(Item, ContainerLinkAndStart) {
  auto parent = CRecordingParent::Make();
  CComPtr<IUnknown> inner = CStandIn::Make(kLive);
  CComPtr<IKItem> item = MakeItem(inner, parent->anchor, 1);
  EXPECT_EQ(CStandIn::Of(inner)->links.load(), 1);
  CComQIPtr<IKObject> object(item);
  object->ObjectStart(nullptr);
  EXPECT_EQ(parent->starts.load(), 1);  // a stream asks its container to start it
  object->ObjectClose();
  EXPECT_EQ(CStandIn::Of(inner)->unlinks.load(), 1);
  EXPECT_EQ(CStandIn::Of(inner)->closes.load(), 1);
  EXPECT_EQ(parent->stops.load(), 1);
  // The stream defaults.
  CComBSTR v;
  CComQIPtr<IKProps>(item)->PropsGet(CComBSTR(u"master"), &v);
  EXPECT_EQ(std::u16string(v), u"false");
}

TEST(Item, UndefinedNumbersAreRefused) {
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 60));
  CComQIPtr<IKBreaks> breaks(item);
  const double bad[] = {NAN, INFINITY, -INFINITY};
  for (double v : bad) {
    EXPECT_EQ(item->FilePosSet(v, 0), E_INVALIDARG);
    EXPECT_EQ(item->FileRateSet(v), E_INVALIDARG);
    EXPECT_EQ(item->FileInOutSet(v, 1), E_INVALIDARG);
    EXPECT_EQ(breaks->BreaksAdd(v, CStandIn::Make(kPlain), nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(breaks->BreaksCommandAdd(v, CComBSTR(u"x"), nullptr, nullptr, nullptr), E_INVALIDARG);
  }
  AddBreak(item, 1, CStandIn::Make(kPlain));
  EXPECT_EQ(breaks->BreaksTimeSet(0, NAN), E_INVALIDARG);
  EXPECT_EQ(item->FilePlayPause(NAN), E_INVALIDARG);
  // A date no calendar holds; a name with a NUL inside.
  K_DATETIME impossible{2024, 13, 45, 0, 0, 0, 0};
  EXPECT_EQ(item->ItemStartTimeSet(&impossible, eKST_Specified), E_INVALIDARG);
  CComBSTR cut(u"a.mp4");
  cut.m_str[1] = u'\0';
  EXPECT_EQ(item->FileNameSet(cut, nullptr), E_INVALIDARG);
  EXPECT_EQ(breaks->BreaksAdd(2, nullptr, cut, nullptr, nullptr), E_INVALIDARG);
  INT n = 0;
  breaks->BreaksGetCount(&n, nullptr);
  EXPECT_EQ(n, 1);
}

TEST(Item, StartTimesAreWallClockInAnyZone) {
  // The same record gives the same numbers whatever the zone (no zone shift).
  const char* zones[] = {"UTC", "Australia/Adelaide", "America/St_Johns"};
  int64_t first = -1;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 90));
    K_DATETIME start{2024, 3, 31, 2, 30, 0, 0};  // inside a DST change in many zones
    ASSERT_EQ(item->ItemStartTimeSet(&start, eKST_Specified), S_OK);
    K_DATETIME got{}, stop{};
    eKStartType type{};
    ASSERT_EQ(item->ItemTimesGet(&got, &stop, &type), S_OK);
    EXPECT_EQ(type, eKST_Specified);
    EXPECT_EQ(got.nHour, 2);
    EXPECT_EQ(got.nMinute, 30);
    EXPECT_EQ(stop.nMinute, 31);
    EXPECT_EQ(stop.nSecond, 30);
    if (first < 0) first = Self(item)->StartTimeGet();
    EXPECT_EQ(Self(item)->StartTimeGet(), first);
  }
  unsetenv("TZ");
  tzset();
}

// --- breaks ---------------------------------------------------------------------------

TEST(Breaks, KeyRule) {
  struct Case {
    bool relative;
    double in, out, duration, at, key;
  };
  const Case cases[] = {
      {true, 10, 60, 120, 5, 15},     {true, 10, 60, 120, -5, 55},  {true, 10, 60, 120, 100, 60},
      {true, 10, 60, 120, -100, 10},  {false, 10, 60, 120, -5, 115}, {false, 10, 60, 120, 5, 5},
      {true, 10, 0, 120, -5, 115},  // no out point: the duration is the upper bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, c.in, c.out, c.duration));
    if (!c.relative) CComQIPtr<IKProps>(item)->PropsSet(CComBSTR(u"relative-breaks"), CComBSTR(u"false"));
    CComPtr<IKItem> b = AddBreak(item, c.at, CStandIn::Make(kPlain, 0, 0, 3));
    EXPECT_EQ(Self(b)->BreakKeyGet(), std::llround(c.key * 1e7));
    double pos = 0;
    CComPtr<IKItem> got;
    ASSERT_EQ(CComQIPtr<IKBreaks>(item)->BreaksGetByIndex(-1, &pos, nullptr, &got), S_OK);
    EXPECT_EQ(pos, c.at);  // the position as given
  }
}

TEST(Breaks, EqualTimesKeepTheirOrderAndTotalsAdd) {
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 60));
  CComPtr<IKItem> a = AddBreak(item, 5, CStandIn::Make(kPlain, 0, 0, 3));
  CComPtr<IKItem> b = AddBreak(item, 5, CStandIn::Make(kPlain, 0, 0, 4));
  EXPECT_EQ(Self(b)->BreakKeyGet(), Self(a)->BreakKeyGet() + 1);
  CComQIPtr<IKBreaks> breaks(item);
  INT n = 0;
  double total = 0;
  breaks->BreaksGetCount(&n, &total);
  EXPECT_EQ(n, 2);
  EXPECT_DOUBLE_EQ(total, 7.0);
  double t = 0;
  item->ItemPlayTimeGet(&t);
  EXPECT_DOUBLE_EQ(t, 67.0);
  CComPtr<IKItem> first;
  breaks->BreaksGetByIndex(0, nullptr, nullptr, &first);
  EXPECT_TRUE(first.IsEqualObject(a));
  // The second break starts after the first on the item's time line.
  double offset = 0;
  b->ItemPosGet(&offset, nullptr);
  EXPECT_NEAR(offset, 8.0, 1e-6);  // 3 s after the first, whose key is 100 ns earlier
  // A position past both breaks counts them.
  EXPECT_EQ(Self(item)->OverallPosition(std::llround(10e7)), std::llround(17e7));
}

// Seeks over the item's own time line: the breaks placed before the
// position count, a place inside a break lands the content at the break's
// key, and FilePosGet reports the same time line back. The same with no
// container and with a container that leaves seeks to the item.
TEST(Breaks, SeeksOverTheItemsOwnTimeLine) {
  for (const bool withParent : {false, true}) {
    SCOPED_TRACE(withParent ? "container leaves it" : "no container");
    auto parent = CRecordingParent::Make();
    CComPtr<IUnknown> inner = CStandIn::Make(kPlain, 10, 60, 120);
    CComPtr<IKItem> item = MakeItem(inner, withParent ? parent->anchor : nullptr);
    AddBreak(item, 5, CStandIn::Make(kPlain, 0, 0, 3));   // key 15 s, on the line 5 to 8 s
    AddBreak(item, 20, CStandIn::Make(kPlain, 0, 0, 4));  // key 30 s, on the line 23 to 27 s
    struct Case {
      double line, content, back;
    } cases[] = {
        {0, 10, 0},    {4, 14, 4},   {5, 15, 5},  {6.5, 15, 5}, {8, 15, 5},  {10, 17, 10},
        {22.9, 29.9, 22.9}, {23, 30, 23}, {25, 30, 23}, {27, 30, 23}, {30, 33, 30}, {60, 63, 60},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      ASSERT_EQ(item->FilePosSet(c.line, 0), S_OK);
      EXPECT_NEAR(CStandIn::Of(inner)->pos.load(), c.content, 1e-6);
      double back = -1;
      ASSERT_EQ(item->FilePosGet(&back), S_OK);
      EXPECT_NEAR(back, c.back, 1e-6);
    }
    // A negative position keeps its meaning for the inner object.
    ASSERT_EQ(item->FilePosSet(-1, 0), S_OK);
    EXPECT_EQ(CStandIn::Of(inner)->pos.load(), -1);
    EXPECT_EQ(item->FilePosSet(NAN, 0), E_INVALIDARG);
  }
  // A command item has no content to seek.
  CComPtr<IKItem> command = MakeItem(nullptr);
  EXPECT_EQ(command->FilePosSet(1, 0), E_NOINTERFACE);
}

TEST(Breaks, Removals) {
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 60));
  CComQIPtr<IKBreaks> breaks(item);
  EXPECT_EQ(breaks->BreaksRemoveByIndex(0, 0), HRESULT_FROM_WIN32(4306));
  EXPECT_EQ(breaks->BreaksRemove(item), HRESULT_FROM_WIN32(4306));
  std::vector<CComPtr<IKItem>> made;
  for (int i = 0; i < 4; ++i) made.push_back(AddBreak(item, i * 10, CStandIn::Make(kPlain, 0, 0, 1)));
  EXPECT_EQ(breaks->BreaksRemoveByIndex(4, 0), HRESULT_FROM_WIN32(1413));
  EXPECT_EQ(breaks->BreaksRemoveByIndex(-5, 0), HRESULT_FROM_WIN32(1413));
  EXPECT_EQ(breaks->BreaksGetByIndex(4, nullptr, nullptr, nullptr), HRESULT_FROM_WIN32(1413));
  CComPtr<IKItem> stranger = MakeItem(CStandIn::Make(kPlain));
  EXPECT_EQ(breaks->BreaksRemove(stranger), HRESULT_FROM_WIN32(2));
  Self(item)->BreakCurrentSet(Self(made[2]));
  EXPECT_EQ(breaks->BreaksRemove(made[2]), HRESULT_FROM_WIN32(170));
  // A removed break is released (closed: it is no live input).
  CComPtr<IUnknown> inner1;
  made[1]->ItemInnerGet(&inner1);
  EXPECT_EQ(breaks->BreaksRemove(made[1]), S_OK);
  EXPECT_GE(CStandIn::Of(inner1)->closes.load(), 1);
  // Everything but the current break goes.
  EXPECT_EQ(breaks->BreaksRemoveByIndex(0, 32767), S_OK);
  INT n = 0;
  breaks->BreaksGetCount(&n, nullptr);
  EXPECT_EQ(n, 1);
  double pos = 0;
  INT index = -1;
  CComPtr<IKItem> current;
  ASSERT_EQ(Self(item)->BreaksCurrentGet(&pos, nullptr, &index, &current), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(current.IsEqualObject(made[2]));
  EXPECT_EQ(breaks->BreaksCommandAdd(0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(breaks->BreaksCommandAdd(0, CComBSTR(u""), nullptr, nullptr, nullptr), E_INVALIDARG);
  Self(item)->BreakCurrentSet(nullptr);
}

TEST(Breaks, ItemAndBreaksLetEachOtherGo) {
  const int before = StandInsAlive();
  {
    auto parent = CRecordingParent::Make(25);
    CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 60), parent->anchor, 1);
    AddBreak(item, 1, CStandIn::Make(kPlain, 0, 0, 2));
    CComPtr<IKItem> kept = AddBreak(item, 2, CStandIn::Make(kLive, 0, 0, 2));
    CComQIPtr<IKBreaks>(item)->BreaksCommandAdd(3, CComBSTR(u"go"), nullptr, nullptr, nullptr);
    Self(item)->BreakCurrentSet(Self(kept));
    item.Release();
    // A break that outlives its item finds the item gone.
    EXPECT_EQ(kept->FilePlayStart(), S_OK);
    double rate = 0;
    EXPECT_EQ(Self(kept)->ContainerFrameRateGet(kept), 0.0);
    (void)rate;
  }
  EXPECT_EQ(StandInsAlive(), before);
}

TEST(Breaks, ChangedWhileRecalculatedAndClosed) {
  auto parent = CRecordingParent::Make(25);
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kPlain, 0, 0, 600), parent->anchor, 1);
  CComQIPtr<IKBreaks> breaks(item);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60 && !stop; ++i) {
        CComPtr<IKItem> b;
        breaks->BreaksAdd(i + t, CStandIn::Make(kPlain, 0, 0, 1), nullptr, nullptr, &b);
        if (i % 3 == 0) breaks->BreaksTimeSet(0, i * 2.0);
        if (i % 5 == 0) breaks->BreaksRemove(b);
        if (i % 7 == 0) breaks->BreaksRemoveByIndex(0, 2);
        double pt = 0;
        item->ItemPlayTimeGet(&pt);
        double pos = 0;
        item->FilePosGet(&pos);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      Self(item)->BreaksClose(0);
      XMLNodePtr save(u"save", nullptr, nullptr);
      ItemXmlWrite(item, save.Get(), nullptr, nullptr);
    }
  });
  for (auto& th : threads) th.join();
  INT n = 0;
  double total = 0;
  breaks->BreaksGetCount(&n, &total);
  EXPECT_NEAR(total, n * 1.0, 1e-9);
}

// --- XML ------------------------------------------------------------------------------

TEST(ItemXml, CommandForms) {
  struct Case {
    const OLECHAR* command;
    const OLECHAR* param;
    bool longForm;
  };
  const Case cases[] = {{u"play", u"speed 2", false}, {u"play", u"speed=2 loop=true", true}, {u"stop", nullptr, false}};
  for (const Case& c : cases) {
    CComPtr<IKItem> item = MakeItem(nullptr);
    // Only what the command set: no defaults of an attached item.
    CComQIPtr<IKProps>(item)->PropsRemove(CComBSTR(u"_all_props_"));
    CComQIPtr<IKProps>(item)->PropsRemove(CComBSTR(u"_all_nodes_"));
    ASSERT_EQ(item->ItemCommandSet(CComBSTR(c.command), c.param ? CComBSTR(c.param) : CComBSTR(), nullptr), S_OK);
    XMLNodePtr save(u"save", nullptr, nullptr);
    XMLNodePtr entry;
    ASSERT_EQ(ItemXmlWrite(item, save.Get(), nullptr, &entry), S_OK);
    EXPECT_EQ(entry->NodeNameCopy(), u"command");
    std::u16string text;
    entry->NodeTextGet(0, &text);
    EXPECT_EQ(text, c.command);
    if (c.longForm) {
      EXPECT_EQ(Attr(entry.Get(), u"speed"), u"2");
      EXPECT_EQ(Attr(entry.Get(), u"param"), u"<none>");
    } else {
      EXPECT_EQ(Attr(entry.Get(), u"param"), c.param ? c.param : u"<none>");
    }
    CComPtr<IKItem> back = MakeItem(nullptr);
    ASSERT_EQ(ItemXmlRead(back, entry.Get(), nullptr, 0), S_OK);
    CComBSTR command, param;
    CComPtr<IUnknown> target;
    back->ItemCommandGet(&command, &param, &target);
    EXPECT_EQ(std::u16string(command), c.command);
    if (c.longForm) {
      CComBSTR v;
      CComQIPtr<IKProps>(back)->PropsGet(CComBSTR(u"loop"), &v);
      EXPECT_EQ(std::u16string(v), u"true");
    } else {
      EXPECT_EQ(std::u16string(param.m_str ? param.m_str : u""), c.param ? c.param : u"<k-props/>");
    }
  }
  // An empty command is refused both ways.
  CComPtr<IKItem> empty = MakeItem(nullptr);
  XMLNodePtr save(u"save", nullptr, nullptr);
  EXPECT_EQ(ItemXmlWrite(empty, save.Get(), nullptr, nullptr), E_UNEXPECTED);
  XMLNodePtr bare(u"command", nullptr, nullptr);
  EXPECT_EQ(ItemXmlRead(empty, bare.Get(), nullptr, 0), E_UNEXPECTED);
}

TEST(ItemXml, BreaksRoundTripWithSharedSources) {
  CComPtr<IUnknown> main = CStandIn::Make(kLive, 0, 0, 100);
  CComPtr<IKItem> item = MakeItem(main);
  CComPtr<IUnknown> shared = CStandIn::Make(kLive, 0, 0, 5);
  CComQIPtr<IKProps>(shared)->PropsSet(CComBSTR(u"path"), CComBSTR(u"/media/ad.mp4"));
  AddBreak(item, 10, shared);
  AddBreak(item, -10, shared);
  CComQIPtr<IKBreaks>(item)->BreaksCommandAdd(50, CComBSTR(u"logo"), CComBSTR(u"on"), nullptr, nullptr);
  K_DATETIME at{0, 0, 0, 18, 30, 0, 250};
  CComPtr<IKItem> clock = AddBreak(item, 0, CStandIn::Make(kLive, 0, 0, 5));
  clock->ItemStartTimeSet(&at, eKST_Specified);
  Self(item)->BreaksRemove(clock);  // re-added below as a break by clock time through XML
  XMLNodePtr save(u"save", nullptr, nullptr);
  XMLNodePtr entry;
  ASSERT_EQ(ItemXmlWrite(item, save.Get(), nullptr, &entry), S_OK);
  EXPECT_EQ(entry->NodeNameCopy(), u"live");
  XMLNodePtr breaks = entry->NodeChildByName(u"breaks", -1, 0);
  ASSERT_TRUE(breaks);
  ASSERT_EQ(breaks->NodeElementChildCount(), 3);
  XMLNodePtr b0 = breaks->NodeElementChildAt(0), b2 = breaks->NodeElementChildAt(2), bc = breaks->NodeElementChildAt(1);
  EXPECT_EQ(Attr(b0.Get(), u"ref_id"), Attr(b2.Get(), u"ref_id"));
  EXPECT_EQ(XMLParse::NodeAttributeDoubleGet(b0.Get(), u"break_pos", 0), 10.0);
  EXPECT_EQ(XMLParse::NodeAttributeDoubleGet(b2.Get(), u"break_pos", 0), -10.0);
  EXPECT_EQ(bc->NodeNameCopy(), u"command");
  // A break by clock time, as a saved file would have it.
  XMLNodePtr timed = breaks->NodeChildCreateNamed(u"live", -1, nullptr, -1);
  XMLParse::NodeAttributeStringSet(timed.Get(), u"break_time", u"18:30:00.250");
  XMLParse::NodeAttributeStringSet(timed.Get(), u"path", u"/media/clock.mp4");
  // Read back into a new item: three live inner objects made, two shared.
  CComPtr<IKItem> back = MakeItem(CStandIn::Make(kLive, 0, 0, 100));
  const int alive = StandInsAlive();
  ASSERT_EQ(ItemXmlRead(back, entry.Get(), nullptr, 0), S_OK);
  EXPECT_EQ(StandInsAlive(), alive + 2);  // one shared, one for the clock break
  CComQIPtr<IKBreaks> bb(back);
  INT n = 0;
  bb->BreaksGetCount(&n, nullptr);
  ASSERT_EQ(n, 4);
  CComPtr<IKItem> first, last;
  bb->BreaksGetByIndex(0, nullptr, nullptr, &first);
  // The clock-time break sits at the start (position 0) with its time.
  eKStartType type{};
  K_DATETIME when{};
  first->ItemTimesGet(&when, nullptr, &type);
  EXPECT_EQ(type, eKST_Specified);
  EXPECT_EQ(when.nMilliseconds, 250);
  CComPtr<IKItem> s1, s2;
  bb->BreaksGetByIndex(1, nullptr, nullptr, &s1);
  bb->BreaksGetByIndex(3, nullptr, nullptr, &s2);
  EXPECT_TRUE(ItemSameInner(s1, s2));
  // Written again: the same entry.
  XMLNodePtr again(u"save", nullptr, nullptr), entry2;
  ASSERT_EQ(ItemXmlWrite(back, again.Get(), nullptr, &entry2), S_OK);
  XMLNodePtr breaks2 = entry2->NodeChildByName(u"breaks", -1, 0);
  EXPECT_EQ(Attr(breaks2->NodeElementChildAt(0).Get(), u"break_time"), u"18:30:00.250");
}

TEST(ItemXml, ShortFormKeepsSourcesApart) {
  CComPtr<IUnknown> one = CStandIn::Make(kLive), two = CStandIn::Make(kLive);
  for (auto& [obj, path] : {std::pair{one, u"/a.mp4"}, std::pair{two, u"/b.mp4"}}) {
    CComQIPtr<IKProps> p(obj);
    p->PropsSet(CComBSTR(u"path"), CComBSTR(path));
    p->PropsSet(CComBSTR(u"volume"), CComBSTR(u"3"));
    p->PropsSet(CComBSTR(u"device::video"), CComBSTR(u"card 1"));
    p->PropsSet(CComBSTR(u"device::secret"), CComBSTR(u"x"));
  }
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kLive, 0, 0, 60));
  AddBreak(item, 1, one);
  AddBreak(item, 2, two);
  XMLNodePtr params(u"param", nullptr, nullptr);
  XMLParse::NodeAttributeBoolSet(params.Get(), u"short_xml", true);
  XMLNodePtr save(u"save", nullptr, nullptr), entry;
  ASSERT_EQ(ItemXmlWrite(item, save.Get(), params.Get(), &entry), S_OK);
  XMLNodePtr b0 = entry->NodeChildByName(u"breaks", -1, 0)->NodeElementChildAt(0);
  EXPECT_EQ(Attr(b0.Get(), u"path"), u"/a.mp4");
  EXPECT_EQ(Attr(b0.Get(), u"volume"), u"<none>");
  EXPECT_EQ(Attr(b0.Get(), u"ref_id"), u"<none>");
  EXPECT_EQ(Attr(b0.Get(), u"device::video"), u"card 1");
  EXPECT_EQ(Attr(b0.Get(), u"device::secret"), u"<none>");
  EXPECT_FALSE(entry->NodeChildByName(u"kitem_props", -1, 0));
  // Without "ref_id" every entry gets its own source (they once all shared
  // the first entry's).
  CComPtr<IKItem> back = MakeItem(CStandIn::Make(kLive));
  ASSERT_EQ(ItemXmlRead(back, entry.Get(), nullptr, 0), S_OK);
  CComPtr<IKItem> a, b;
  CComQIPtr<IKBreaks>(back)->BreaksGetByIndex(0, nullptr, nullptr, &a);
  CComQIPtr<IKBreaks>(back)->BreaksGetByIndex(1, nullptr, nullptr, &b);
  EXPECT_FALSE(ItemSameInner(a, b));
  CComBSTR pa, pb;
  CComPtr<IUnknown> ia, ib;
  a->ItemInnerGet(&ia);
  b->ItemInnerGet(&ib);
  CComQIPtr<IKProps>(ia)->PropsGet(CComBSTR(u"path"), &pa);
  CComQIPtr<IKProps>(ib)->PropsGet(CComBSTR(u"path"), &pb);
  EXPECT_EQ(std::u16string(pa), u"/a.mp4");
  EXPECT_EQ(std::u16string(pb), u"/b.mp4");
}

TEST(ItemXml, StartTimes) {
  struct Case {
    const OLECHAR* text;
    eKStartType type;
    const OLECHAR* written;
  };
  const Case cases[] = {
      {u"AUTO", eKST_Auto, u"auto"},
      {u"2024/03/05 18:30:00.250", eKST_Specified, u"2024/03/05 18:30:00.250"},
      {u"18:30:00", eKST_Specified, u"18:30:00"},
      {u"12:00:00.5", eKST_Specified, u"12:00:00.005"},  // ".5" is 5 ms
      {u"2024/03/05", eKST_Specified, u"2024/03/05 00:00:00"},  // a date alone: its midnight
      {u"2024/13/45 99:99:99", eKST_Off, u"<none>"},  // no calendar holds it
      {nullptr, eKST_Off, u"<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.written));
    CComPtr<IUnknown> inner = CStandIn::Make(kLive);
    XMLNodePtr entry(u"live", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(entry.Get(), u"path", u"/x.mp4");
    if (c.text) XMLParse::NodeAttributeStringSet(entry.Get(), u"start_time", c.text);
    CComPtr<IKItem> item = MakeItem(inner);
    ASSERT_EQ(ItemXmlRead(item, entry.Get(), nullptr, 0), S_OK);
    EXPECT_EQ(Self(item)->StartTypeGet(), c.type);
    XMLNodePtr save(u"save", nullptr, nullptr), out;
    ASSERT_EQ(ItemXmlWrite(item, save.Get(), nullptr, &out), S_OK);
    EXPECT_EQ(Attr(out.Get(), u"start_time"), c.written);
  }
}

TEST(ItemXml, BadEntriesAreSkipped) {
  XMLNodePtr entry(u"live", nullptr, nullptr);
  XMLNodePtr breaks = entry->NodeChildCreateNamed(u"breaks", -1, nullptr, -1);
  auto add = [&](const OLECHAR* name, const OLECHAR* attr, const OLECHAR* value) {
    XMLNodePtr e = breaks->NodeChildCreateNamed(name, -1, nullptr, -1);
    if (attr) XMLParse::NodeAttributeStringSet(e.Get(), attr, value);
    return e;
  };
  add(u"script", u"break_pos", u"1");          // no such kind
  add(u"live", u"break_pos", u"nan");          // an undefined place
  add(u"live", u"break_pos", u"inf");
  add(u"live", u"break_time", u"garbage:x");   // reads as midnight: kept
  add(u"live", nullptr, nullptr);              // no place
  add(u"command", u"break_pos", u"2");         // no command word
  add(u"live", u"break_pos", u"3");            // good
  CComPtr<IKItem> item = MakeItem(CStandIn::Make(kLive, 0, 0, 60));
  ASSERT_EQ(ItemXmlRead(item, entry.Get(), nullptr, 0), S_OK);
  INT n = 0;
  CComQIPtr<IKBreaks>(item)->BreaksGetCount(&n, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ItemXmlRead(item, nullptr, nullptr, 0), E_INVALIDARG);
}

TEST(ItemXml, RelativeAndExportedPaths) {
  namespace fs = std::filesystem;
  const fs::path root = caldre::test::MakeTempDir("itemxml");
  fs::create_directories(root / "lists" / "clips");
  fs::create_directories(root / "media");
  fs::create_directories(root / "other");
  auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  write(root / "lists" / "clips" / "a.mp4", "clip a");
  write(root / "media" / "a.mp4", "media a");
  write(root / "other" / "a.mp4", "clip a");  // the same bytes as clips/a.mp4
  write(root / "media" / "show.xml", "not the document");
  auto u16 = [](const fs::path& p) {
    const std::string s = p.string();
    return std::u16string(s.begin(), s.end());
  };
  const std::u16string doc = u16(root / "lists" / "show.xml");

  struct Case {
    fs::path media;
    bool exported;
    std::u16string expected;
  };
  const Case relative[] = {
      {root / "lists" / "clips" / "a.mp4", false, u"clips/a.mp4"},
      {root / "media" / "a.mp4", false, u"../media/a.mp4"},
  };
  for (const Case& c : relative) {
    CComPtr<IUnknown> inner = CStandIn::Make(kLive);
    CComQIPtr<IKProps>(inner)->PropsSet(CComBSTR(u"path"), CComBSTR(u16(c.media).c_str()));
    CComPtr<IKItem> item = MakeItem(inner);
    XMLNodePtr params(u"param", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(params.Get(), u"path", doc.c_str());
    XMLParse::NodeAttributeBoolSet(params.Get(), u"relative_path", true);
    XMLNodePtr save(u"save", nullptr, nullptr), entry;
    ASSERT_EQ(ItemXmlWrite(item, save.Get(), params.Get(), &entry), S_OK);
    EXPECT_EQ(Attr(entry.Get(), u"path"), c.expected);
  }
  {
    CComPtr<IUnknown> inner = CStandIn::Make(kLive);
    CComQIPtr<IKProps>(inner)->PropsSet(CComBSTR(u"path"), CComBSTR(u"http://host/a.mp4"));
    CComPtr<IKItem> item = MakeItem(inner);
    XMLNodePtr params(u"param", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(params.Get(), u"path", doc.c_str());
    XMLParse::NodeAttributeBoolSet(params.Get(), u"relative_path", true);
    XMLParse::NodeAttributeBoolSet(params.Get(), u"export_playlist", true);
    XMLNodePtr save(u"save", nullptr, nullptr), entry;
    ItemXmlWrite(item, save.Get(), params.Get(), &entry);
    EXPECT_EQ(Attr(entry.Get(), u"path"), u"http://host/a.mp4");
  }
  // Export: three media files named a.mp4 and one named like the document.
  // Each keeps its own copy; the same bytes share one; nothing is overwritten.
  const std::u16string exportDoc = u16(root / "export" / "show.xml");
  fs::create_directories(root / "export");
  write(root / "export" / "show.xml", "the document");
  const std::pair<fs::path, std::u16string> exports[] = {
      {root / "lists" / "clips" / "a.mp4", u"a.mp4"},
      {root / "media" / "a.mp4", u"a (2).mp4"},
      {root / "other" / "a.mp4", u"a.mp4"},
      {root / "media" / "show.xml", u"show (2).xml"},
  };
  for (const auto& [media, name] : exports) {
    CComPtr<IUnknown> inner = CStandIn::Make(kLive);
    CComQIPtr<IKProps>(inner)->PropsSet(CComBSTR(u"path"), CComBSTR(u16(media).c_str()));
    CComPtr<IKItem> item = MakeItem(inner);
    XMLNodePtr params(u"param", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(params.Get(), u"path", exportDoc.c_str());
    XMLParse::NodeAttributeBoolSet(params.Get(), u"export_playlist", true);
    XMLNodePtr save(u"save", nullptr, nullptr), entry;
    ASSERT_EQ(ItemXmlWrite(item, save.Get(), params.Get(), &entry), S_OK);
    EXPECT_EQ(Attr(entry.Get(), u"path"), u16(root / "export") + u"/" + name);
  }
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(root / "export" / "show.xml"), "the document");
  EXPECT_EQ(read(root / "export" / "a.mp4"), "clip a");
  EXPECT_EQ(read(root / "export" / "a (2).mp4"), "media a");
  EXPECT_EQ(read(root / "export" / "show (2).xml"), "not the document");
  // A link planted at the name is neither followed nor replaced.
  fs::create_directories(root / "export2");
  fs::create_symlink(root / "media" / "a.mp4", root / "export2" / "a.mp4");
  CComBSTR target;
  ASSERT_EQ(XMLParse::SafeFileCopyInto(u16(root / "lists" / "clips" / "a.mp4").c_str(),
                                       u16(root / "export2" / "doc.xml").c_str(), target),
            S_OK);
  EXPECT_EQ(std::u16string(target), u16(root / "export2" / "a (2).mp4"));
  EXPECT_EQ(read(root / "media" / "a.mp4"), "media a");
}

TEST(ItemXml, PersistOfTheItem) {
  CComPtr<IUnknown> inner = CStandIn::Make(kLive, 0, 0, 30);
  CComQIPtr<IKProps>(inner)->PropsSet(CComBSTR(u"path"), CComBSTR(u"/x.mp4"));
  CComPtr<IKItem> item = MakeItem(inner);
  AddBreak(item, 4, CStandIn::Make(kLive, 0, 0, 2));
  CComQIPtr<IKPersist> persist(item);
  CComBSTR xml;
  ASSERT_EQ(persist->PersistSaveToString(nullptr, &xml, nullptr), S_OK);
  CComPtr<IKItem> back = MakeItem(CStandIn::Make(kLive));
  ASSERT_EQ(CComQIPtr<IKPersist>(back)->PersistLoad(nullptr, xml, nullptr), S_OK);
  INT n = 0;
  CComQIPtr<IKBreaks>(back)->BreaksGetCount(&n, nullptr);
  EXPECT_EQ(n, 1);
  double t = 0;
  back->ItemPlayTimeGet(&t);
  EXPECT_DOUBLE_EQ(t, 20.0);  // the stand-ins keep no length: 10 s each
}

TEST(LastScene, SavedByTheRule) {
  namespace fs = std::filesystem;
  const fs::path dir = caldre::test::MakeTempDir("lastscene");
  std::ofstream(dir / "elsewhere.xml") << "keep";
  fs::create_symlink(dir / "elsewhere.xml", dir / "link.xml");
  CComPtr<IUnknown> composer = CStandIn::Make(kPlain);
  CComQIPtr<IKProps> props(composer);
  auto set = [&](const OLECHAR* n, const std::string& v) {
    props->PropsSet(CComBSTR(n), CComBSTR(std::u16string(v.begin(), v.end()).c_str()));
  };
  set(u"last_scene.save", "2");
  set(u"last_scene.path", (dir / "scene.xml").string());
  ASSERT_EQ(LastSceneSave(composer), S_OK);
  std::ifstream in(dir / "scene.xml");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("last_scene.save"), std::string::npos);
  // A link, a missing folder, saving switched off: nothing written.
  set(u"last_scene.path", (dir / "link.xml").string());
  EXPECT_EQ(LastSceneSave(composer), E_ACCESSDENIED);
  std::ifstream keep(dir / "elsewhere.xml");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keep)), {}), "keep");
  set(u"last_scene.path", (dir / "none" / "scene.xml").string());
  EXPECT_EQ(LastSceneSave(composer), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  set(u"last_scene.save", "0");
  EXPECT_EQ(LastSceneSave(composer), S_FALSE);
}
