// The composer's streams through the module, as a client uses them: the
// composer created by class identifier from the test manifest, the
// transport tests' media object registered as KLive, the item tests'
// stand-in as KPlaylist and as objects handed in. The list operations as
// tables, the stream kinds, attaching and the "connect" / "disconnect"
// events raised outside the locks (a synchronous callback that calls the
// composer), replacement in place, the container operations, teardown, and
// clients changing streams while a reader walks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>
#include <unistd.h>

#include "classfactory.h"
#include <typelib/classes.h>
#include <typelib/composer.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

#include "testmedia.h"
#include "eventlog.h"
#include "itemtest.h"

namespace {

using itemtest::CStandIn;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(2);
constexpr HRESULT kBadIndex = HRESULT_FROM_WIN32(1413);
constexpr HRESULT kEmpty = HRESULT_FROM_WIN32(4306);
constexpr HRESULT kNoEntries = HRESULT_FROM_WIN32(1006);
constexpr OLECHAR kKey[] = u"Software\\Korvane\\Ondaxis\\KComposer";

std::atomic<int> g_lives{0}, g_playlists{0};
std::atomic<bool> g_emptyPlaylists{false};

// A playlist that stays empty whatever is added.
class ATL_NO_VTABLE CEmptyList : public CStandIn {
 public:
  STDMETHOD(PlaylistAdd)(IUnknown*, BSTR, BSTR, INT*, IKItem**) override { return S_OK; }
};

caldre::test::FunctionClassFactory g_liveFactory(+[](REFIID riid, void** ppv) -> HRESULT {
  ++g_lives;
  return CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, riid, ppv);
});
caldre::test::FunctionClassFactory g_playlistFactory(+[](REFIID riid, void** ppv) -> HRESULT {
  ++g_playlists;
  if (g_emptyPlaylists) {
    CComObject<CEmptyList>* o = nullptr;
    CComObject<CEmptyList>::CreateInstance(&o);
    o->kind = itemtest::kPlaylist;
    CComPtr<IUnknown> u(o->GetUnknown());
    return u->QueryInterface(riid, ppv);
  }
  CComPtr<IUnknown> u = CStandIn::Make(itemtest::kPlaylist);
  return u->QueryInterface(riid, ppv);
});
DWORD g_liveCookie = 0;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KLive, &g_liveFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &g_liveCookie);
    CoRegisterClassObject(CLSID_KPlaylist, &g_playlistFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};
::testing::Environment* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::u16string U(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }
std::string N(const BSTR s) {
  std::string out;
  for (UINT i = 0; s && i < SysStringLen(s); ++i) out += static_cast<char>(s[i]);
  return out;
}

using composertest::CEventLog;

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKStreams),
                               reinterpret_cast<void**>(&streams)),
              S_OK);
    props = CComQIPtr<IKProps>(streams);
    object = CComQIPtr<IKObject>(streams);
    Set(u"auto_start", u"false");
    Set(u"last_scene.save", u"0");
    // Streams read the root's "on_event.sync", the composer's own playback
    // events the object node's.
    Set(u"on_event.sync", u"true");
    Set(u"object::on_event.sync", u"true");
    CComObject<CEventLog>* log = nullptr;
    CComObject<CEventLog>::CreateInstance(&log);
    events = log;
    object->ObjectCallbackSet(events, 0);
  }
  void TearDown() override {
    if (object) {
      object->ObjectCallbackSet(nullptr, 0);
      object->ObjectClose();
    }
    object.Release();
    props.Release();
    streams.Release();
    events.Release();
  }

  void Set(const OLECHAR* name, const OLECHAR* value) { props->PropsSet(CComBSTR(name), CComBSTR(value)); }

  // Adds an object handed in (a stand-in) under `id` (null: automatic).
  CComPtr<IKItem> AddExternal(const OLECHAR* id, const OLECHAR* param = nullptr, HRESULT expect = S_OK) {
    CComPtr<IUnknown> inner = CStandIn::Make(itemtest::kPlain);
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(id ? CComBSTR(id) : CComBSTR(), inner, nullptr,
                                  param ? CComBSTR(param) : CComBSTR(), &item, 0),
              expect);
    return item;
  }
  CComPtr<IKItem> AddLive(const OLECHAR* id, const OLECHAR* path) {
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(CComBSTR(id), nullptr, CComBSTR(path), CComBSTR(u"live"), &item, 0), S_OK);
    return item;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    INT n = 0;
    streams->StreamsGetCount(&n);
    for (int i = 0; i < n; ++i) {
      CComBSTR id;
      if (streams->StreamsGetByIndex(i, &id, nullptr) == S_OK) ids.push_back(N(id));
    }
    return ids;
  }
  static CComPtr<IUnknown> Inner(IKItem* item) {
    CComPtr<IUnknown> inner;
    if (item) item->ItemInnerGet(&inner);
    return inner;
  }
  static std::string Prop(IUnknown* o, const OLECHAR* name) {
    CComQIPtr<IKProps> p(o);
    CComBSTR v;
    if (!p || p->PropsGet(CComBSTR(name), &v) != S_OK) return "<none>";
    return N(v);
  }
  static int StateOf(IKItem* item, double* seconds = nullptr) {
    CComQIPtr<IKFile> file(item);
    eKState s = eKS_Error;
    double t = -1;
    EXPECT_EQ(file->FileStateGet(&s, &t), S_OK);
    if (seconds) *seconds = t;
    return s;
  }
  // The media object's packer: running, and whether the composer receives.
  static bool PackerRuns(IUnknown* inner, bool* toComposer = nullptr) {
    CComQIPtr<IKPacker_I> packer(inner);
    eKState s = eKS_Error;
    CComPtr<IUnknown> receiver;
    packer->PackerStateGet(&s, &receiver);
    if (toComposer) *toComposer = receiver != nullptr;
    return s == eKS_Running;
  }
  void Start() { ASSERT_EQ(object->ObjectStart(nullptr), S_OK); }

  CComPtr<IKStreams> streams;
  CComPtr<IKProps> props;
  CComPtr<IKObject> object;
  CComPtr<CComObject<CEventLog>> events;
};

// --- names and lookups -----------------------------------------------------------------

TEST_F(StreamsTest, AutomaticNamesSkipTakenOnesAndIdentifiersIgnoreCase) {
  AddExternal(nullptr);
  AddExternal(u"STREAM-001");
  AddExternal(u"");
  CComPtr<IKItem> first;
  ASSERT_EQ(streams->StreamsGetByIndex(0, nullptr, &first), S_OK);
  // The same identifier in other case replaces the content in place.
  CComPtr<IKItem> replaced = AddExternal(u"Stream-000");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"stream-000", "STREAM-001", "stream-002"}));
  CComPtr<IKItem> now;
  INT index = -7;
  ASSERT_EQ(streams->StreamsGet(CComBSTR(u"STREAM-000"), &index, &now), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(now.IsEqualObject(replaced));
  EXPECT_FALSE(now.IsEqualObject(first));
  // The item carries the identifier it was added with; it finds its entry.
  EXPECT_EQ(Prop(now, u"stream_id"), "Stream-000");
  // An identifier with a NUL inside is refused and adds nothing.
  CComBSTR withNul(3, u"a\0b");
  CComPtr<IUnknown> inner = CStandIn::Make(itemtest::kPlain);
  EXPECT_EQ(streams->StreamsAdd(withNul, inner, nullptr, nullptr, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(Ids().size(), 3u);
}

TEST_F(StreamsTest, LookupsByIndexAndIdentifier) {
  for (const OLECHAR* id : {u"a", u"b", u"c"}) AddExternal(id);
  struct Case {
    int index;
    HRESULT result;
    const char* id;
  } cases[] = {{0, S_OK, "a"},        {2, S_OK, "c"},        {-1, S_OK, "c"},   {-3, S_OK, "a"},
               {3, kBadIndex, ""},    {-4, kBadIndex, ""},   {INT32_MIN, kBadIndex, ""}};
  for (const Case& c : cases) {
    CComBSTR id;
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsGetByIndex(c.index, &id, &item), c.result) << c.index;
    EXPECT_EQ(N(id), c.id) << c.index;
    EXPECT_EQ(item != nullptr, c.result == S_OK) << c.index;
  }
  INT index = 5;
  CComPtr<IKItem> item;
  EXPECT_EQ(streams->StreamsGet(CComBSTR(u"zz"), &index, &item), kNotFound);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(streams->StreamsGet(nullptr, &index, nullptr), kNotFound);
  EXPECT_EQ(streams->StreamsGet(CComBSTR(u"B"), &index, nullptr), S_OK);
  EXPECT_EQ(index, 1);
  // The background: none is set through IKStreams.
  BSTR before = SysAllocString(u"x");
  BSTR path = before;
  EXPECT_EQ(streams->StreamsBackgroundSet(nullptr, CComBSTR(u"red"), nullptr, &item, 0), S_FALSE);
  EXPECT_EQ(streams->StreamsBackgroundGet(&path, &item), S_FALSE);
  EXPECT_EQ(path, nullptr);
  SysFreeString(before);
  EXPECT_EQ(item, nullptr);
  INT count = 0;
  EXPECT_EQ(streams->StreamsGetCount(&count), S_OK);
  EXPECT_EQ(count, 3);
}

TEST_F(StreamsTest, RemoveByIndexRanges) {
  struct Case {
    int streams, index, extra;
    HRESULT result;
    const char* left;
  } cases[] = {
      {5, 2, -1, S_OK, "s0 s3 s4"}, {5, 3, 10, S_OK, "s0 s1 s2"},   {5, 0, -5, S_OK, "s1 s2 s3 s4"},
      {5, -1, 0, S_OK, "s0 s1 s2 s3"}, {5, -4, -1, S_OK, "s2 s3 s4"}, {5, 5, 0, kBadIndex, "s0 s1 s2 s3 s4"},
      {5, -5, 1, kBadIndex, "s0 s1 s2 s3 s4"}, {5, 1, -3, S_OK, "s2 s3 s4"}, {1, -1, 0, kBadIndex, "s0"},  {1, 0, 0, S_OK, ""},
      {0, 0, 0, kEmpty, ""},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    for (int i = 0; i < c.streams; ++i) {
      const std::u16string id = u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      AddExternal(id.c_str());
    }
    EXPECT_EQ(streams->StreamsRemoveByIndex(c.index, c.extra, 0), c.result) << c.index << "," << c.extra;
    std::string left;
    for (const std::string& id : Ids()) left += (left.empty() ? "" : " ") + id;
    EXPECT_EQ(left, c.left) << c.streams << ": " << c.index << "," << c.extra;
  }
}

TEST_F(StreamsTest, RemoveAndReorder) {
  CComPtr<IKItem> stranger;
  EXPECT_EQ(streams->StreamsRemove(nullptr, 0), kEmpty);
  CComPtr<IKItem> a = AddExternal(u"a"), b = AddExternal(u"b"), c = AddExternal(u"c");
  struct Case {
    IKItem* item;
    int shift;
    HRESULT result;
    const char* order;
  } cases[] = {{b, 0, S_FALSE, "a b c"}, {b, 100, S_OK, "a c b"},   {b, -100, S_OK, "b a c"},
               {a, 1, S_OK, "b c a"},    {a, -1, S_OK, "b a c"},     {nullptr, 1, E_INVALIDARG, "b a c"}};
  for (const Case& k : cases) {
    EXPECT_EQ(streams->StreamsReorder(k.item, k.shift, 0), k.result) << k.shift;
    std::string order;
    for (const std::string& id : Ids()) order += (order.empty() ? "" : " ") + id;
    EXPECT_EQ(order, k.order) << k.shift;
  }
  // An item of no stream of this composer.
  CComPtr<IKStreams> other;
  ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKStreams),
                             reinterpret_cast<void**>(&other)),
            S_OK);
  CComPtr<IUnknown> inner = CStandIn::Make(itemtest::kPlain);
  ASSERT_EQ(other->StreamsAdd(CComBSTR(u"a"), inner, nullptr, nullptr, &stranger, 0), S_OK);
  EXPECT_EQ(streams->StreamsRemove(stranger, 0), kNotFound);
  EXPECT_EQ(streams->StreamsReorder(stranger, 1, 0), E_INVALIDARG);
  EXPECT_EQ(streams->StreamsRemove(c, 0), S_OK);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(streams->StreamsRemove(c, 0), kNotFound);
}

// --- kinds ---------------------------------------------------------------------------------

TEST_F(StreamsTest, KindsByParameterAndPath) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("composer_streams_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return U((dir / name).string().c_str());
  };
  const std::u16string kpl = write("list.kpl", "");
  const std::u16string head = write("list.txt", std::string(100, ' ') + "<FILE a PATH='x'/>");
  const std::u16string late = write("late.txt", std::string(10240, ' ') + "<file a path='x'/>");
  struct Case {
    const char* name;
    std::u16string path;
    const OLECHAR* param;
    int lives, playlists;  // made by this add
    HRESULT result;
  } cases[] = {
      {"bare live", u"cam 1", u"live", 1, 0, S_OK},
      {"live=false counts", u"cam 2", u"live=false playlist", 1, 0, S_OK},
      {"playlist word", u"clip.mp4", u"playlist", 0, 1, S_OK},
      {"list text", u"<list><file path='a.mp4'/></list>", nullptr, 0, 1, S_OK},
      {".kpl file", kpl, nullptr, 0, 1, S_OK},
      {"head of 8-bit file", head, nullptr, 0, 1, S_OK},
      // No decoder module in this manifest: a file that is no picture fails
      // to open, as a file source (no playlist is made).
      {"list text too late: a file", late, nullptr, 0, 0, REGDB_E_CLASSNOTREG},
      {"colour: a file", u"red", nullptr, 0, 0, S_OK},
  };
  for (const Case& c : cases) {
    const int lives = g_lives, playlists = g_playlists;
    CComPtr<IKItem> item;
    const HRESULT hr = streams->StreamsAdd(nullptr, nullptr, CComBSTR(c.path.c_str()),
                                           c.param ? CComBSTR(c.param) : CComBSTR(), &item, 0);
    EXPECT_EQ(hr, c.result) << c.name;
    EXPECT_EQ(g_lives - lives, c.lives) << c.name;
    EXPECT_EQ(g_playlists - playlists, c.playlists) << c.name;
    if (hr != S_OK) continue;
    CComPtr<IUnknown> inner = Inner(item);
    if (c.lives) {
      CComQIPtr<IKObject> live(inner);
      CComBSTR name;
      live->ObjectNameGet(&name);
      EXPECT_EQ(std::u16string(name.m_str), c.path) << c.name;
    } else if (c.playlists) {
      INT count = 0;
      CComQIPtr<IKPlaylist>(inner)->PlaylistGetCount(&count, nullptr);
      EXPECT_EQ(count, 1) << c.name;
      EXPECT_EQ(Prop(inner, u"object::external_access"), "false") << c.name;
    } else {
      EXPECT_TRUE(CComQIPtr<IKFile>(inner)) << c.name;
      EXPECT_EQ(Prop(inner, u"object::external_access"), "false") << c.name;
      EXPECT_EQ(Prop(inner, u"loop"), "true") << c.name;
    }
    // Every stream item has the stream defaults.
    for (const OLECHAR* n : {u"video", u"audio"}) EXPECT_EQ(Prop(item, n), "true") << c.name;
    for (const OLECHAR* n : {u"drop_frames", u"master"}) EXPECT_EQ(Prop(item, n), "false") << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(StreamsTest, SourcesTheComposerMadeAreClosedWhenTheirStreamsGo) {
  // A file source keeps reading until it is closed: removal, replacement
  // and the composer's end close what the composer made.
  auto add = [&](const OLECHAR* id) {
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(CComBSTR(id), nullptr, CComBSTR(u"red"), nullptr, &item, 0), S_OK);
    return Inner(item);
  };
  auto state = [](IUnknown* inner) {
    eKState s = eKS_Error;
    CComQIPtr<IKObject>(inner)->ObjectStateGet(&s);
    return s;
  };
  CComPtr<IUnknown> removed = add(u"a"), replaced = add(u"b"), kept = add(u"c");
  EXPECT_GT(state(removed), eKS_Closed);
  CComPtr<IKItem> a;
  ASSERT_EQ(streams->StreamsGet(CComBSTR(u"a"), nullptr, &a), S_OK);
  EXPECT_EQ(streams->StreamsRemove(a, 0), S_OK);
  EXPECT_EQ(state(removed), eKS_Closed);
  add(u"b");
  EXPECT_EQ(state(replaced), eKS_Closed);
  EXPECT_GT(state(kept), eKS_Closed);
  TearDown();
  EXPECT_EQ(state(kept), eKS_Closed);
}

TEST_F(StreamsTest, FailedCreationsAddNothing) {
  AddExternal(u"keep");
  g_emptyPlaylists = true;
  EXPECT_EQ(streams->StreamsAdd(CComBSTR(u"p"), nullptr, CComBSTR(u"a.mp4"), CComBSTR(u"playlist"), nullptr, 0),
            kNoEntries);
  g_emptyPlaylists = false;
  // No live-input class: the creation's failure.
  ASSERT_EQ(CoRevokeClassObject(g_liveCookie), S_OK);
  const HRESULT hr = streams->StreamsAdd(CComBSTR(u"keep"), nullptr, CComBSTR(u"cam"), CComBSTR(u"live"), nullptr, 0);
  CoRegisterClassObject(CLSID_KLive, &g_liveFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &g_liveCookie);
  EXPECT_TRUE(FAILED(hr));
  // A file that cannot be opened.
  EXPECT_TRUE(FAILED(streams->StreamsAdd(CComBSTR(u"keep"), nullptr, CComBSTR(u"/nonexistent/x.mp4"), nullptr,
                                         nullptr, 0)));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"keep"}));
}

// --- attaching and the events -----------------------------------------------------------------

TEST_F(StreamsTest, AttachedWhileRunningDetachedOnRemoval) {
  CComPtr<IKItem> early = AddLive(u"early", u"cam A");
  EXPECT_EQ(StateOf(early), eKS_Stopped);  // a closed composer attaches nothing
  bool toComposer = true;
  PackerRuns(Inner(early), &toComposer);
  EXPECT_FALSE(toComposer);
  events->Take();
  Start();
  CComPtr<IKItem> live = AddLive(u"live", u"cam B");
  EXPECT_EQ(StateOf(live), eKS_Running);
  EXPECT_TRUE(PackerRuns(Inner(live), &toComposer));
  EXPECT_TRUE(toComposer);
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"connect:cam B"}));
  CComPtr<IUnknown> inner = Inner(live);
  EXPECT_EQ(streams->StreamsRemove(live, 0), S_OK);
  EXPECT_FALSE(PackerRuns(inner, &toComposer));
  EXPECT_FALSE(toComposer);
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"disconnect:cam B"}));
}

TEST_F(StreamsTest, ExternalObjectsAreNotStoppedOnRemoval) {
  Start();
  struct Case {
    const OLECHAR* param;
    bool runsAfter;
  } cases[] = {{u"external_object=true", true}, {u"external_object=false", false}, {nullptr, false}};
  for (const Case& c : cases) {
    CComPtr<IUnknown> media;
    ASSERT_EQ(CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&media)),
              S_OK);
    CComPtr<IKItem> item;
    ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"x"), media, nullptr, c.param ? CComBSTR(c.param) : CComBSTR(), &item, 0),
              S_OK);
    EXPECT_EQ(Prop(item, u"external_object"), c.runsAfter ? "true" : "false");
    EXPECT_TRUE(PackerRuns(media));  // handed-in objects are started too
    EXPECT_EQ(streams->StreamsRemove(item, 0), S_OK);
    EXPECT_EQ(PackerRuns(media), c.runsAfter) << (c.param ? N(CComBSTR(c.param)) : "none");
  }
}

TEST_F(StreamsTest, EventsComeAfterTheLocksInOrderEvenWhenTheCallbackCallsBack) {
  Start();
  // Inside "connect" of "a" the callback adds "b" and removes it, and asks
  // for the count: with the events raised under the stream locks this
  // deadlocked; here it runs, and the nested events follow in order.
  std::atomic<int> seenCount{-1};
  events->hook = [&](const std::string& name, const std::string& channel) {
    if (name != "connect" || channel != "cam a") return;
    INT n = -1;
    streams->StreamsGetCount(&n);
    seenCount = n;
    CComPtr<IKItem> b;
    streams->StreamsAdd(CComBSTR(u"b"), nullptr, CComBSTR(u"cam b"), CComBSTR(u"live"), &b, 0);
    streams->StreamsRemove(b, 0);
  };
  CComPtr<IKItem> a = AddLive(u"a", u"cam a");
  events->hook = nullptr;
  EXPECT_EQ(seenCount, 1);
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"connect:cam a", "connect:cam b", "disconnect:cam b"}));
  // A replacement: the new content connects, then the old one disconnects.
  AddLive(u"A", u"cam c");
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"connect:cam c", "disconnect:cam a"}));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a"}));
}

// --- replacement ---------------------------------------------------------------------------

TEST_F(StreamsTest, ReplacementKeepsPlaceAndPause) {
  Start();
  AddLive(u"first", u"cam 1");
  CComPtr<IKItem> old = AddLive(u"s", u"cam 2");
  AddLive(u"last", u"cam 3");
  // Held at 2.5 s through the item (the container's pause).
  ASSERT_TRUE(SUCCEEDED(CComQIPtr<IKFile>(old)->FilePlayPause(2.5)));
  double seconds = 0;
  EXPECT_EQ(StateOf(old, &seconds), eKS_Paused);
  EXPECT_DOUBLE_EQ(seconds, 2.5);
  CComPtr<IUnknown> oldInner = Inner(old);
  CComPtr<IKItem> now = AddLive(u"S", u"cam 4");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"first", "s", "last"}));
  // The new content is held paused at 0; the old one is detached and closed.
  EXPECT_EQ(StateOf(now, &seconds), eKS_Paused);
  EXPECT_DOUBLE_EQ(seconds, 0);
  bool toComposer = true;
  EXPECT_FALSE(PackerRuns(oldInner, &toComposer));
  EXPECT_FALSE(toComposer);
  EXPECT_TRUE(PackerRuns(Inner(now), &toComposer));
  EXPECT_TRUE(toComposer);
}

TEST_F(StreamsTest, ReplacementWhileClosedAttachesNothing) {
  CComPtr<IKItem> old = AddLive(u"s", u"cam 1");
  CComPtr<IUnknown> oldInner = Inner(old);
  EXPECT_TRUE(PackerRuns(oldInner));  // started by the add
  CComPtr<IKItem> now = AddLive(u"s", u"cam 2");
  EXPECT_FALSE(PackerRuns(oldInner));
  EXPECT_EQ(StateOf(now), eKS_Stopped);
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"disconnect:cam 1"}));
}

// --- the container ---------------------------------------------------------------------------

TEST_F(StreamsTest, ContainerDrivesOneStream) {
  CComPtr<IKItem> item = AddLive(u"s", u"cam");
  CComQIPtr<IKFile> file(item);
  double seconds = -1;
  EXPECT_EQ(StateOf(item, &seconds), eKS_Stopped);
  EXPECT_EQ(seconds, 0);
  CComPtr<IKFrame> frame;
  // Playing a stream of a closed composer starts the composer.
  events->Take();
  EXPECT_EQ(file->FilePlayStart(), S_OK);
  eKState state = eKS_Error;
  object->ObjectStateGet(&state);
  EXPECT_EQ(state, eKS_Running);
  EXPECT_EQ(StateOf(item), eKS_Running);
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"connect:cam", "start:KComposer"}));
  // A stop detaches the stream; the composer keeps running.
  EXPECT_EQ(file->FilePlayStop(0), S_OK);
  EXPECT_EQ(StateOf(item), eKS_Stopped);
  object->ObjectStateGet(&state);
  EXPECT_EQ(state, eKS_Running);
  // An item of no stream: the container does not know it.
  CComQIPtr<IKContainer_I> container(streams);
  CComPtr<IUnknown> inner = CStandIn::Make(itemtest::kPlain);
  CComPtr<IKItem> loose;
  ASSERT_EQ(StreamItemCreate(inner, nullptr, &loose, 1), S_OK);
  eKState s;
  EXPECT_EQ(container->ContainerFileStateGet(loose, &s, nullptr), kNotFound);
  EXPECT_EQ(container->ContainerFilePlayStart(loose), kNotFound);
  EXPECT_EQ(container->ContainerFileFrameGet(loose, &frame, nullptr), kNotFound);
  EXPECT_EQ(container->ContainerItemStartTimeSet(item), static_cast<HRESULT>(0x80040203L));
  // No frame has reached the stream yet.
  EXPECT_EQ(container->ContainerFileFrameGet(item, &frame, nullptr), kEmpty);
}

// --- audio channels per track through the composer and its items ---------------------------

TEST_F(StreamsTest, ChannelsPerTrackOnTheComposerAndItsItems) {
  constexpr HRESULT kTooMany = HRESULT_FROM_WIN32(39);
  CComQIPtr<IKAudio> audio(streams);
  ASSERT_TRUE(audio);
  struct Step {
    int tracks;       // set first (-1: leave)
    int channels;     // then the channels per track
    HRESULT result;
    int perTrack;     // read back
  } steps[] = {
      {4, 8, S_OK, 8},       // 4 x the old count (below 32): accepted
      {-1, 2, kTooMany, 8},  // 4 x 8 = 32: refused, nothing changes
      {2, 2, S_OK, 2},
      {-1, 0, S_OK, 2},      // 0 keeps the value and lays the tracks out again
      {-1, 32, S_OK, 32},    // 2 x 2 before: accepted, the layout leaves out what no longer fits
  };
  for (const Step& st : steps) {
    if (st.tracks >= 0) ASSERT_EQ(audio->AudioTracksSetCount(st.tracks), S_OK);
    EXPECT_EQ(audio->AudioChannelsPerTrackSet(st.channels), st.result) << st.channels;
    INT perTrack = -1;
    EXPECT_EQ(audio->AudioChannelsPerTrackGet(&perTrack), S_OK);
    EXPECT_EQ(perTrack, st.perTrack) << st.channels;
  }
  EXPECT_EQ(audio->AudioChannelsPerTrackGet(nullptr), S_OK);
  // An item forwards to its source; a source without IKAudio refuses both.
  CComPtr<IKItem> item = AddExternal(u"plain");
  CComQIPtr<IKAudio> itemAudio(item);
  ASSERT_TRUE(itemAudio);
  INT n = 0;
  EXPECT_EQ(itemAudio->AudioChannelsPerTrackSet(2), E_NOINTERFACE);
  EXPECT_EQ(itemAudio->AudioChannelsPerTrackGet(&n), E_NOINTERFACE);
  CComPtr<IKItem> file;
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"file"), nullptr, CComBSTR(u"red"), nullptr, &file, 0), S_OK);
  EXPECT_EQ(CComQIPtr<IKAudio>(file)->AudioChannelsPerTrackSet(4), S_OK);
  EXPECT_EQ(CComQIPtr<IKAudio>(file)->AudioChannelsPerTrackGet(&n), S_OK);
  EXPECT_EQ(n, 4);
}

// --- teardown --------------------------------------------------------------------------------

TEST_F(StreamsTest, ComposerAndItemsLetEachOtherGo) {
  const int before = itemtest::StandInsAlive();
  Start();
  CComPtr<IKItem> kept = AddExternal(u"a");
  AddExternal(u"b");
  AddLive(u"c", u"cam");
  TearDown();  // closes and releases the composer; a client still holds "a"
  EXPECT_EQ(itemtest::StandInsAlive(), before + 1);
  // The item outlives its composer: its container is gone, it acts itself.
  eKState s = eKS_Error;
  EXPECT_EQ(CComQIPtr<IKFile>(kept)->FileStateGet(&s, nullptr), S_OK);
  EXPECT_EQ(s, eKS_Stopped);
  kept.Release();
  EXPECT_EQ(itemtest::StandInsAlive(), before);
}

// --- threads ----------------------------------------------------------------------------------

TEST_F(StreamsTest, ClientsChangeStreamsWhileAReaderWalksThem) {
  Start();
  // A synchronous callback that reads the list on every event.
  events->hook = [&](const std::string&, const std::string&) {
    INT n = 0;
    streams->StreamsGetCount(&n);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    while (!stop) {
      INT n = 0;
      streams->StreamsGetCount(&n);
      for (int i = -n; i < n + 1; ++i) {
        CComBSTR id;
        CComPtr<IKItem> item;
        if (streams->StreamsGetByIndex(i, &id, &item) != S_OK) continue;
        INT at = -1;
        streams->StreamsGet(id, &at, nullptr);
        eKState s;
        CComQIPtr<IKFile>(item)->FileStateGet(&s, nullptr);
      }
      ++walks;
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      const OLECHAR* ids[] = {u"a", u"b", u"c"};
      for (int round = 0; round < 30; ++round) {
        const OLECHAR* id = ids[(round + t) % 3];
        CComPtr<IKItem> item;
        if ((round + t) % 2) {
          streams->StreamsAdd(CComBSTR(id), nullptr, CComBSTR(u"cam"), CComBSTR(u"live"), &item, 0);
        } else {
          CComPtr<IUnknown> inner = CStandIn::Make(itemtest::kPlain);
          streams->StreamsAdd(nullptr, inner, nullptr, nullptr, &item, 0);
        }
        if (item && round % 3 == 0) streams->StreamsReorder(item, (round % 5) - 2, 0);
        if (item && round % 4 == 0) streams->StreamsRemove(item, 0);
        if (round % 7 == 0) streams->StreamsRemoveByIndex(-1, 1, 0);
      }
    });
  }
  for (std::thread& c : clients) c.join();
  stop = true;
  reader.join();
  events->hook = nullptr;
  EXPECT_GT(walks.load(), 0);
  // No attachment outlives its stream's place: a live stream left in the
  // list runs exactly when its inner object feeds the composer.
  INT n = 0;
  streams->StreamsGetCount(&n);
  for (int i = 0; i < n; ++i) {
    CComPtr<IKItem> item;
    ASSERT_EQ(streams->StreamsGetByIndex(i, nullptr, &item), S_OK);
    CComPtr<IUnknown> inner = Inner(item);
    if (!CComQIPtr<IKPacker_I>(inner)) continue;
    bool toComposer = false;
    PackerRuns(inner, &toComposer);
    EXPECT_EQ(StateOf(item) == eKS_Running, toComposer) << i;
  }
  // Identifiers stay unique without regard to case.
  std::vector<std::string> ids = Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// --- the composer's own IKFile ---------------------------------------------------------------

// Start, pause and stop of the composer as a file player: the state moves
// and the events carry the seconds; a repeated start raises nothing; the
// events go out after the play control's locks, so a synchronous callback
// that has another thread drive the composer does not deadlock (it did
// with the events raised under the object lock).
TEST_F(StreamsTest, TheComposersPlayControlMovesItsStateAndRaisesItsEventsAfterItsLocks) {
  Set(u"object::opengl.fsaa", u"0");
  CComQIPtr<IKFile> file(streams);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->FileNameSet(CComBSTR(u"desk"), nullptr), S_OK);
  CComBSTR name;
  EXPECT_EQ(file->FileNameGet(&name), S_OK);
  EXPECT_EQ(N(name), "desk");
  double duration = 0;
  EXPECT_EQ(file->FileInOutGet(nullptr, nullptr, &duration), S_FALSE);
  EXPECT_EQ(duration, 3600);
  EXPECT_EQ(file->FileInOutSet(1, 2), S_OK);
  CComPtr<IKFrame> frame;
  EXPECT_EQ(file->FileFrameGet(0, 0, &frame), E_NOTIMPL);
  auto state = [&](double* remain) {
    eKState s = eKS_Error;
    EXPECT_EQ(file->FileStateGet(&s, remain), S_OK);
    return s;
  };
  double remain = -1;
  struct Step {
    const char* name;
    double pause;  // below 0: FilePlayStart; NaN: FilePlayStop(0)
    eKState state;
    double remain;
    std::vector<std::string> events;
  };
  const double kStop = std::nan("");
  const Step steps[] = {
      // A closed composer paused at 0 starts paused and says "start".
      {"pause from closed", 0, eKS_Paused, 0, {"start()"}},
      {"start", -1, eKS_Running, 0, {"start(-1.0)"}},
      {"start again", -1, eKS_Running, 0, {}},
      {"pause 2.5", 2.5, eKS_Paused, 2.5, {"pause(2.5)"}},
      {"start after the pause", -1, eKS_Running, 0, {"start(-1.0)"}},
      {"stop", kStop, eKS_Stopped, 0, {"stop(0.0)"}},
      {"pause from stopped", 0, eKS_Paused, 0, {"start()"}},
  };
  events->TakePlay();
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (std::isnan(st.pause)) EXPECT_EQ(file->FilePlayStop(0), S_OK);
    else if (st.pause < 0) EXPECT_EQ(file->FilePlayStart(), S_OK);
    else EXPECT_EQ(file->FilePlayPause(st.pause), S_OK);
    EXPECT_EQ(state(&remain), st.state);
    EXPECT_DOUBLE_EQ(remain, st.remain);
    EXPECT_EQ(events->TakePlay(), st.events);
  }
  // Inside the synchronous "pause" another thread starts the composer and
  // is waited for.
  std::atomic<bool> nested{false};
  events->hook = [&](const std::string& n, const std::string&) {
    if (n != "pause") return;
    std::thread other([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      nested = file->FilePlayStart() == S_OK;
      CoUninitialize();
    });
    other.join();
  };
  ASSERT_EQ(file->FilePlayStart(), S_OK);
  ASSERT_EQ(file->FilePlayPause(1), S_OK);
  events->hook = nullptr;
  EXPECT_TRUE(nested.load());
  EXPECT_EQ(state(nullptr), eKS_Running);
  EXPECT_EQ(events->TakePlay(), (std::vector<std::string>{"start(-1.0)", "pause(1.0)", "start(-1.0)"}));
}

// --- the mixer description -----------------------------------------------------------------

// COM identity.
bool SameObject(IUnknown* a, IUnknown* b) {
  CComPtr<IUnknown> x, y;
  if (a) a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x));
  if (b) b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y));
  return x == y;
}

// The mixer part of a whole configuration, through the composer's IKPersist.
class MixerXmlTest : public StreamsTest {
 protected:
  HRESULT Load(const OLECHAR* xml, const OLECHAR* param = nullptr) {
    CComQIPtr<IKPersist> persist(streams);
    return persist->PersistLoad(nullptr, CComBSTR(xml), param ? CComBSTR(param) : CComBSTR());
  }
  CComPtr<IKItem> Stream(const OLECHAR* id) {
    CComPtr<IKItem> item;
    INT index = -1;
    EXPECT_EQ(streams->StreamsGet(CComBSTR(id), &index, &item), S_OK);
    return item;
  }
  CComPtr<IUnknown> Background() {
    CComPtr<IKItem> item;
    CComBSTR path;
    if (streams->StreamsBackgroundGet(&path, &item) != S_OK) return {};
    return Inner(item);
  }
};

TEST_F(MixerXmlTest, StreamsShareInnerObjectsByRefIdAndFailuresSkipOneStreamOnly) {
  const int playlists = g_playlists, lives = g_lives, alive = itemtest::StandInsAlive();
  ASSERT_EQ(Load(u"<m_config><mixer_streams>"
                 u"<playlist ref_id='1' stream_id='a' title='one'/>"
                 u"<PlayList ref_id='1' stream_id='b'/>"  // the kind in any case; the object of "a"
                 u"<playlist stream_id='c'/>"             // no "ref_id": an object of its own
                 u"<playlist stream_id='d'/>"             // and another
                 u"<live stream_id='e'/>"                 // its object cannot load a description
                 u"<colour stream_id='f'/>"               // no such kind
                 u"<playlist ref_id='2' stream_id='A'/>"  // "a" is taken (without case): dropped
                 u"text"
                 u"</mixer_streams></m_config>"),
            S_OK);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(g_playlists - playlists, 4);
  EXPECT_EQ(g_lives - lives, 1);
  // Three objects stay: the shared one, "c"'s and "d"'s.
  EXPECT_EQ(itemtest::StandInsAlive() - alive, 3);
  CComPtr<IUnknown> a = Inner(Stream(u"a")), b = Inner(Stream(u"b")), c = Inner(Stream(u"c")),
                    d = Inner(Stream(u"d"));
  EXPECT_TRUE(SameObject(a, b));
  EXPECT_FALSE(SameObject(a, c));
  EXPECT_FALSE(SameObject(c, d));
  EXPECT_EQ(Prop(a, u"title"), "one");  // the child is the inner object's description
  EXPECT_EQ(Prop(Stream(u"b"), u"stream_id"), "b");
  for (IUnknown* o : {a.p, c.p}) EXPECT_GE(CStandIn::Of(o)->playStarts.load(), 1);
  // A stopped composer attaches nothing.
  EXPECT_EQ(StateOf(Stream(u"a")), eKS_Stopped);
}

TEST_F(MixerXmlTest, AddKeepsStreamsAndBackgroundAnOrdinaryLoadReplacesTheStreams) {
  ASSERT_EQ(Load(u"<m_config><background><playlist bg='1'/></background>"
                 u"<mixer_streams><playlist stream_id='a'/><playlist stream_id='b'/></mixer_streams></m_config>"),
            S_OK);
  CComPtr<IUnknown> background = Background(), b = Inner(Stream(u"b"));
  ASSERT_TRUE(background);
  EXPECT_EQ(Prop(background, u"bg"), "1");
  struct Step {
    const char* name;
    const OLECHAR* xml;
    const OLECHAR* param;
    std::vector<std::string> ids;
    bool sameB, sameBackground;
  } steps[] = {
      {"add",
       u"<m_config><background><playlist bg='2'/></background>"
       u"<mixer_streams><playlist stream_id='B' title='new'/><playlist stream_id='c'/></mixer_streams></m_config>",
       u"add=true", {"a", "b", "c"}, true, true},
      {"added without streams", u"<m_config/>", u"add=true", {"a", "b", "c"}, true, true},
      // Without "add" the streams go; a description without a background
      // leaves the background.
      {"replace", u"<m_config><mixer_streams><playlist stream_id='z'/></mixer_streams></m_config>", nullptr,
       {"z"}, false, true},
      {"a new background", u"<m_config><background><playlist bg='3'/></background></m_config>", nullptr, {},
       false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(Load(st.xml, st.param), S_OK);
    EXPECT_EQ(Ids(), st.ids);
    if (st.sameB) {
      EXPECT_TRUE(SameObject(Inner(Stream(u"b")), b));
    }
    EXPECT_EQ(SameObject(Background(), background), st.sameBackground);
  }
  EXPECT_EQ(Prop(Background(), u"bg"), "3");
  EXPECT_EQ(Prop(Background(), u"loop"), "true");
}

TEST_F(MixerXmlTest, SavedStreamsLoadBackInOrderWithTheirIdentifiersAndSharing) {
  CComQIPtr<IKPersist> persist(streams);
  CComBSTR empty;
  ASSERT_EQ(persist->PersistSaveToString(nullptr, &empty, nullptr), S_OK);
  EXPECT_EQ(std::u16string(empty.m_str).find(u"mixer_streams"), std::u16string::npos);  // no streams: none

  ASSERT_EQ(Load(u"<m_config><background><playlist bg='1'/></background><mixer_streams>"
                 u"<playlist ref_id='7' stream_id='x' title='t'/><playlist ref_id='7' stream_id='y'/>"
                 u"<playlist stream_id='w'/></mixer_streams></m_config>"),
            S_OK);
  CComBSTR saved;
  ASSERT_EQ(persist->PersistSaveToString(nullptr, &saved, nullptr), S_OK);
  XMLParse::XMLNodePtr root = XMLParse::XMLNodePtrFromText(saved, 3);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->NodeChildByName(u"background", -1, 0));  // the background is not written
  XMLParse::XMLNodePtr list = root->NodeChildByName(u"mixer_streams", -1, 0);
  ASSERT_TRUE(list);
  std::vector<std::string> ids, refs;
  for (XMLParse::XMLNodePtr& child : list->NodeChildrenGet()) {
    if (child->IsText()) continue;
    EXPECT_EQ(child->NodeNameCopy(), u"playlist");
    ids.push_back(N(CComBSTR(XMLParse::NodeAttributeStringGet(child.Get(), u"stream_id", u"").c_str())));
    refs.push_back(N(CComBSTR(XMLParse::NodeAttributeStringGet(child.Get(), u"ref_id", u"").c_str())));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "w"}));
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], refs[1]);
  EXPECT_NE(refs[0], refs[2]);
  EXPECT_TRUE(root->NodeChildByName(u"m_scenes", -1, 0));

  // Into a composer that had other streams: the saved ones only.
  ASSERT_EQ(Load(u"<m_config><mixer_streams><playlist stream_id='old'/></mixer_streams></m_config>"), S_OK);
  ASSERT_EQ(persist->PersistLoad(nullptr, saved, nullptr), S_OK);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"x", "y", "w"}));
  EXPECT_TRUE(SameObject(Inner(Stream(u"x")), Inner(Stream(u"y"))));
  EXPECT_FALSE(SameObject(Inner(Stream(u"x")), Inner(Stream(u"w"))));
  EXPECT_EQ(Prop(Inner(Stream(u"y")), u"title"), "t");
}

TEST_F(MixerXmlTest, StreamsLoadedIntoARunningComposerAreAttachedAtOnce) {
  Start();
  events->Take();
  ASSERT_EQ(Load(u"<m_config><mixer_streams><playlist stream_id='p'/><playlist stream_id='q'/>"
                 u"</mixer_streams></m_config>"),
            S_OK);
  for (const OLECHAR* id : {u"p", u"q"}) EXPECT_EQ(StateOf(Stream(id)), eKS_Running);
  std::vector<std::string> names;
  for (const std::string& e : events->Take()) names.push_back(e.substr(0, e.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "connect"}));
}

// --- the streams' seek ----------------------------------------------------------------------

TEST_F(StreamsTest, ASeekTakesLoopingStreamsToThePositionWithinTheirPlayDuration) {
  // Playlists of one entry: 5 s each; the composer makes streams loop.
  auto add = [&](const OLECHAR* id) {
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(CComBSTR(id), nullptr, CComBSTR(u"clip.mp4"), CComBSTR(u"playlist"), &item, 0),
              S_OK);
    return item;
  };
  CComPtr<IKItem> looped = add(u"looped"), plain = add(u"plain");
  CComQIPtr<IKProps>(Inner(plain))->PropsSet(CComBSTR(u"loop"), CComBSTR(u"false"));
  CStandIn* loopedInner = CStandIn::Of(Inner(looped));
  CStandIn* plainInner = CStandIn::Of(Inner(plain));
  CComQIPtr<IKFile> file(streams);
  double duration = 0;
  EXPECT_EQ(file->FileInOutGet(nullptr, nullptr, &duration), S_OK);
  EXPECT_DOUBLE_EQ(duration, 5);
  struct Case {
    double position, looped, plain;
  } cases[] = {
      {300, 0, 300},
      {12.5, 2.5, 12.5},
      {4.99999999996, 0, 4.99999999996},  // rounded to 100 ns: a whole turn
      {0.00000001, 0, 0.00000001},
      {5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    loopedInner->pos = plainInner->pos = -1;
    ASSERT_EQ(file->FilePosSet(c.position, 0), S_OK);
    EXPECT_DOUBLE_EQ(loopedInner->pos.load(), c.looped);
    EXPECT_DOUBLE_EQ(plainInner->pos.load(), c.plain);
    double at = -1;
    EXPECT_EQ(file->FilePosGet(&at), S_OK);
    EXPECT_DOUBLE_EQ(at, c.position);
  }
  for (double absurd : {std::nan(""), HUGE_VAL, 1e300}) EXPECT_EQ(file->FilePosSet(absurd, 0), E_INVALIDARG);
}

TEST_F(StreamsTest, TheComposersRateIsItsStreamsCommonRate) {
  CComQIPtr<IKFile> file(streams);
  double rate = -1;
  EXPECT_EQ(file->FileRateGet(&rate), S_OK);
  EXPECT_EQ(rate, 0);  // no streams
  EXPECT_EQ(file->FileRateGet(nullptr), E_POINTER);
  CComPtr<IKItem> a, b;
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"a"), nullptr, CComBSTR(u"clip.mp4"), CComBSTR(u"playlist"), &a, 0), S_OK);
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"b"), nullptr, CComBSTR(u"clip.mp4"), CComBSTR(u"playlist"), &b, 0), S_OK);
  EXPECT_EQ(file->FileRateSet(2), S_OK);
  EXPECT_EQ(file->FileRateGet(&rate), S_OK);
  EXPECT_EQ(rate, 2);
  EXPECT_EQ(CComQIPtr<IKFile>(b)->FileRateSet(0.5), S_OK);
  EXPECT_EQ(file->FileRateGet(&rate), static_cast<HRESULT>(0x00040237L));
  EXPECT_EQ(rate, 1);
}

}  // namespace
