// The object tables, the shared steps and the event sinks, in process over
// loopback: the create commands of this build and a test family that runs
// the other steps, against stand-in classes registered inside the test.
// Waits are recorded and return at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine_server.h"
#include "event_sinks.h"
#include "host_test_util.h"
#include "logger.h"
#include "object_fixtures.h"
#include "object_steps.h"
#include "server_fixture.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

using test::FixtureWorld;
using test::LineClient;

ObjectKind KindParam(const EngineRequest& req, const char* name) {
  const std::string text = req.GetParamString(name);
  for (int k = 0; k < kObjectKindCount; ++k)
    if (text == KindInfo(static_cast<ObjectKind>(k)).name) return static_cast<ObjectKind>(k);
  throw EngineError("no kind " + text);
}

// The steps that later families call, reachable by the kind's name.
const CommandEntry kStepFamily[] = {
    {"TestClose", [](CommandContext& c) { CloseAndWaitStep(c, KindParam(c.request, "Kind")); }},
    {"TestStart",
     [](CommandContext& c) { StartAndWaitStep(c, KindParam(c.request, "Kind"), KindParam(c.request, "Source")); }},
    {"TestExists", [](CommandContext& c) { ExistsStep(c, KindParam(c.request, "Kind")); }},
    {"TestPropSet", [](CommandContext& c) { PropSetStep(c, KindParam(c.request, "Kind")); }},
    {"TestPropGet", [](CommandContext& c) { PropGetStep(c, KindParam(c.request, "Kind")); }},
    {"TestAttach",
     [](CommandContext& c) { PluginAttachStep(c, KindParam(c.request, "Kind"), KindParam(c.request, "Target")); }},
};

class ObjectsTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    world_ = std::make_unique<FixtureWorld>();
  }
  void TearDown() override {
    StopServer();
    world_.reset();
    ServerTest::TearDown();
  }

  void Start(int32_t capacity = std::numeric_limits<int32_t>::max()) {
    ServerTest::Start({{"Test", kStepFamily, std::size(kStepFamily)}}, capacity);
  }
  CComPtr<test::Fixture> Made(const std::string& name, size_t index) {
    auto made = world_->Made(name);
    return index < made.size() ? made[index] : nullptr;
  }

  std::unique_ptr<FixtureWorld> world_;
};

TEST_F(ObjectsTest, EachKindIsCreatedWithItsExtrasInOrder) {
  Start();
  struct Case {
    const char* request;
    const char* reply;
    std::vector<std::string> calls;  // in the order the host made them
  } cases[] = {
      {"PlaylistCreate", "600 0",
       {"KPlaylist.create", "KPlaylist.ObjectNameSet(engine-playlist-0)", "KFile.create",
        "KPlaylist.ObjectCallbackSet(0)"}},
      {"RendererCreate", "600 0", {"KRenderer.create"}},
      {"PlaylistCreate Ident=Main%20Out", "600 1",
       {"KPlaylist.create", "KPlaylist.ObjectNameSet(Main Out)", "KFile.create", "KPlaylist.ObjectCallbackSet(1)"}},
      {"CharGenCreate", "600 0", {"CoKVCharGen.create"}},
      {"OverlayHTMLCreate", "600 0", {"KXOverlayHTML.create"}},
      {"PreviewCreate", "600 0", {"KPreview.create"}},
      {"LiveCreate", "600 0", {"KLive.create"}},
      {"MixerCreate", "600 0", {"KMixer.create", "KMixer.ObjectStart(null)", "KMixer.ObjectCallbackSet(0)"}},
      {"WriterCreate", "600 0", {"KWriter.create", "KWriter.ObjectCallbackSet(0)"}},
      {"WriterCreate", "600 1", {"KWriter.create", "KWriter.ObjectCallbackSet(1)"}},
      {"RendererCreate", "600 1", {"KRenderer.create"}},
  };
  for (const Case& k : cases) {
    world_->ClearLog();
    EXPECT_EQ(Ask(k.request), k.reply) << k.request;
    EXPECT_EQ(world_->Log(), k.calls) << k.request;
    EXPECT_EQ(TakeWaits(), std::vector<int>{100}) << k.request;
    EXPECT_NE(Log().find(": " + std::string(k.request) + "\r\n"), std::string::npos) << k.request;
  }
  // The sink's cookie is the ID; every sink is the host's own.
  for (const char* name : {"KPlaylist", "KMixer", "KWriter"}) {
    auto made = world_->Made(name);
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->Cookie(), static_cast<LONGLONG>(i)) << name;
  }
  EXPECT_EQ(Made("KPlaylist", 1)->Name(), "Main Out");
  TClientListType rec = Record();
  EXPECT_EQ(rec.PlaylistIDs, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(rec.RendererIDs, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(rec.WriterIDs, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(rec.MixerIDs, (std::vector<int32_t>{0}));
  // Tables of one kind grow together; the links start at -1.
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kPlaylist), 2);
  EXPECT_EQ(server_->Tables().WriterLink(1), -1);
  EXPECT_NE(server_->Tables().GetPlaylistFile<IUnknown>(1), nullptr);
}

TEST_F(ObjectsTest, AFailureAtAnyStepCleansUpAndConsumesItsId) {
  Start();
  struct Case {
    const char* request;
    const char* failingClass;
    const char* failingStep;  // "create" or a method
    HRESULT answer;
    const char* reply;
    std::vector<const char*> closed;  // what the host made and closed again
  } cases[] = {
      {"PlaylistCreate", "KPlaylist", "create", E_OUTOFMEMORY,
       "500 Not enough memory resources are available to complete this operation, ClassID: "
       "{6FD16426-8132-4790-B1A5-9EA104556923}",
       {}},
      {"PlaylistCreate", "KPlaylist", "ObjectNameSet", E_ACCESSDENIED,
       "500 ObjectNameSet failed: Access is denied (0x80070005)", {"KPlaylist"}},
      {"PlaylistCreate", "KFile", "create", REGDB_E_CLASSNOTREG,
       "500 Class not registered, ClassID: {73687BA1-D84B-400C-8F90-9FE4EDCB7FBC}", {"KPlaylist"}},
      {"PlaylistCreate", "KPlaylist", "ObjectCallbackSet", E_FAIL,
       "500 ObjectCallbackSet failed: Unspecified error (0x80004005)", {"KPlaylist", "KFile"}},
      {"MixerCreate", "KMixer", "ObjectStart", E_FAIL, "500 ObjectStart failed: Unspecified error (0x80004005)",
       {"KMixer"}},
      {"MixerCreate", "KMixer", "ObjectCallbackSet", E_INVALIDARG,
       "500 ObjectCallbackSet failed: The parameter is incorrect (0x80070057)", {"KMixer"}},
      {"WriterCreate", "KWriter", "ObjectCallbackSet", E_FAIL,
       "500 ObjectCallbackSet failed: Unspecified error (0x80004005)", {"KWriter"}},
      {"RendererCreate", "KRenderer", "create", E_NOINTERFACE,
       "500 No such interface supported, ClassID: {46BC1FC3-0E49-48DF-AC2F-244E2738E338}", {}},
  };
  for (const Case& k : cases) {
    const std::string kindName = std::string(k.request).substr(0, std::string(k.request).size() - 6);
    const ObjectKind kind = kindName == "Playlist" ? ObjectKind::kPlaylist
                            : kindName == "Mixer"  ? ObjectKind::kMixer
                            : kindName == "Writer" ? ObjectKind::kWriter
                                                   : ObjectKind::kRenderer;
    const int32_t id = server_->Tables().Count(kind);
    test::FixtureClass& c = world_->Class(k.failingClass);
    std::map<std::string, size_t> before;
    for (const char* name : k.closed) before[name] = world_->Made(name).size();
    if (std::string(k.failingStep) == "create") c.createResult = k.answer;
    else c.answers[k.failingStep] = k.answer;

    EXPECT_EQ(Ask(k.request), k.reply) << k.request << " " << k.failingStep;
    EXPECT_TRUE(TakeWaits().empty());
    c.createResult = S_OK;
    c.answers.clear();

    // What was made is closed and let go: only the test's own reference is left.
    for (const char* name : k.closed) {
      auto made = world_->Made(name);
      ASSERT_EQ(made.size(), before[name] + 1) << name;
      EXPECT_EQ(made.back()->Count("ObjectClose"), 1) << name;
      EXPECT_EQ(made.back()->References(), 2) << name;  // the list's and ours
    }
    // The ID stays used, its entry empty; the next creation gets the next ID.
    EXPECT_EQ(Ask("TestPropGet Kind=" + kindName + " ID=" + std::to_string(id) + " Key=a"),
              "500 " + kindName + " " + std::to_string(id) + " has no object (its creation failed)");
    EXPECT_EQ(Ask(k.request), "600 " + std::to_string(id + 1)) << k.request;
    TakeWaits();
    if (kind == ObjectKind::kPlaylist) {
      EXPECT_EQ(server_->Tables().WriterLink(id), -1);
    }
  }
  // Failed creations are recorded for nobody.
  TClientListType rec = Record();
  EXPECT_EQ(rec.PlaylistIDs, (std::vector<int32_t>{1, 3, 5, 7}));
  EXPECT_EQ(rec.MixerIDs, (std::vector<int32_t>{1, 3}));
}

TEST_F(ObjectsTest, EightClientsCreatingAtOnceGetDistinctIds) {
  Start();
  const int kClients = 8;
  std::vector<int> playlistOf(kClients, -1), mixerOf(kClients, -1);
  EachClientAtOnce(kClients, [&](LineClient& c, int i) {
    std::string p = c.Ask("engine PlaylistCreate Ident=client" + std::to_string(i));
    std::string m = c.Ask("engine MixerCreate");
    if (p.rfind("600 ", 0) == 0) playlistOf[i] = std::stoi(p.substr(4));
    if (m.rfind("600 ", 0) == 0) mixerOf[i] = std::stoi(m.substr(4));
  });
  std::vector<int> playlists = playlistOf, mixers = mixerOf;
  std::sort(playlists.begin(), playlists.end());
  std::sort(mixers.begin(), mixers.end());
  EXPECT_EQ(playlists, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(mixers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Each playlist carries the name its client gave and its own ID as cookie.
  auto made = world_->Made("KPlaylist");
  ASSERT_EQ(made.size(), 8u);
  for (int i = 0; i < kClients; ++i) {
    int found = 0;
    for (auto& p : made)
      if (p->Cookie() == playlistOf[i]) {
        EXPECT_EQ(p->Name(), "client" + std::to_string(i));
        ++found;
      }
    EXPECT_EQ(found, 1) << i;
  }
  EXPECT_EQ(TakeWaits().size(), 16u);
  std::lock_guard g(server_->ClientsLock());
  EXPECT_EQ(server_->Clients().Records().size(), 8u);  // the fixture's client sent no engine request
}

TEST_F(ObjectsTest, CloseAndStartWaitForTheirState) {
  Start();
  ASSERT_EQ(Ask("PlaylistCreate"), "600 0");
  TakeWaits();
  auto then = [](std::vector<eKState> v, eKState last) {
    v.push_back(last);
    return v;
  };
  auto times = [](int n, int ms) { return std::vector<int>(static_cast<size_t>(n), ms); };
  std::vector<int> nineteenThenClosed = times(19, 200);
  nineteenThenClosed.push_back(500);
  struct Case {
    const char* request;  // with ID=<n> appended
    std::vector<eKState> states;
    const char* reply;
    std::vector<int> waits;
    int stateTests;
  } cases[] = {
      {"TestClose Kind=Renderer", {eKS_Closed}, "600", {500}, 1},
      {"TestClose Kind=Renderer", then(std::vector<eKState>(19, eKS_Stopped), eKS_Closed), "600", nineteenThenClosed, 20},
      {"TestClose Kind=Renderer", {eKS_Stopped}, "600 -1", times(20, 200), 20},
      {"TestClose Kind=Renderer", {eKS_Error}, "600 -1", times(20, 200), 20},  // only "closed" ends a close
      {"TestStart Kind=Renderer Source=Playlist TargetID=0", {eKS_Running}, "600", {}, 1},
      {"TestStart Kind=Renderer Source=Playlist TargetID=0", then(std::vector<eKState>(19, eKS_Closed), eKS_Paused),
       "600", times(19, 200), 20},
      {"TestStart Kind=Renderer Source=Playlist TargetID=0", {eKS_Closed}, "600 -1", times(20, 200), 20},
      {"TestStart Kind=Renderer Source=Playlist TargetID=0", {eKS_Error}, "600 -1", {}, 1},  // at once
  };
  int id = 0;
  for (const Case& k : cases) {
    world_->Class("KRenderer").states = k.states;
    ASSERT_EQ(Ask("RendererCreate"), "600 " + std::to_string(id));
    TakeWaits();
    std::string request = std::string(k.request) + " ID=" + std::to_string(id);
    EXPECT_EQ(Ask(request), k.reply) << request;
    EXPECT_EQ(TakeWaits(), k.waits) << request;
    auto renderer = Made("KRenderer", static_cast<size_t>(id));
    EXPECT_EQ(renderer->Count("ObjectStateGet"), k.stateTests) << request;
    const bool close = std::string(k.request).rfind("TestClose", 0) == 0;
    EXPECT_EQ(renderer->Calls().front(), close ? "ObjectClose" : "ObjectStart(KPlaylist)") << request;
    ++id;
  }
  // A failing close or state test answers 500, not a success.
  world_->Class("KRenderer").answers["ObjectClose"] = E_ACCESSDENIED;
  EXPECT_EQ(Ask("TestClose Kind=Renderer ID=0"), "500 ObjectClose failed: Access is denied (0x80070005)");
  world_->Class("KRenderer").answers = {{"ObjectStateGet", E_UNEXPECTED}};
  EXPECT_EQ(Ask("TestStart Kind=Renderer ID=0 Source=Playlist TargetID=0"),
            "500 ObjectStateGet failed: Catastrophic failure (0x8000FFFF)");
  // The overlay has no IKObject: the object steps cannot close it.
  ASSERT_EQ(Ask("OverlayHTMLCreate"), "600 0");
  EXPECT_EQ(Ask("TestClose Kind=OverlayHTML ID=0"), "500 Interface not supported");
}

TEST_F(ObjectsTest, ExistsRule) {
  Start();
  struct Case {
    int creates;  // renderers made before the row
    const char* request;
    const char* reply;
  } cases[] = {
      {0, "TestExists Kind=Renderer ID=-1", "600 0"},
      {0, "TestExists Kind=Renderer ID=0", "600 0"},
      {0, "TestExists Kind=Renderer", "600 0"},  // no ID: -1
      {2, "TestExists Kind=Renderer ID=-1", "600 0"},
      {2, "TestExists Kind=Renderer ID=0", "600 -1"},
      {2, "TestExists Kind=Renderer ID=1", "600 -1"},   // count - 1
      {2, "TestExists Kind=Renderer ID=2", "600 0"},    // count
      {2, "TestExists Kind=Renderer ID=$FFFFFFFF", "600 0"},
      {2, "TestExists Kind=Playlist ID=0", "600 0"},   // each kind counts on its own
  };
  int made = 0;
  for (const Case& k : cases) {
    while (made < k.creates) ASSERT_EQ(Ask("RendererCreate"), "600 " + std::to_string(made++));
    EXPECT_EQ(Ask(k.request), k.reply) << k.creates << ": " << k.request;
  }
  // A closed object still exists; a failed creation's ID does too.
  world_->Class("KRenderer").states = {eKS_Closed};
  EXPECT_EQ(Ask("TestClose Kind=Renderer ID=0"), "600");
  EXPECT_EQ(Ask("TestExists Kind=Renderer ID=0"), "600 -1");
  world_->Class("KRenderer").createResult = E_FAIL;
  EXPECT_EQ(Ask("RendererCreate").substr(0, 3), "500");
  EXPECT_EQ(Ask("TestExists Kind=Renderer ID=2"), "600 -1");
}

TEST_F(ObjectsTest, AttachingAPluginToAPlaylistsChain) {
  Start();
  ASSERT_EQ(Ask("PlaylistCreate"), "600 0");
  ASSERT_EQ(Ask("OverlayHTMLCreate"), "600 0");
  ASSERT_EQ(Ask("MixerCreate"), "600 0");
  TakeWaits();
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=0 Target=Playlist TargetID=0"), "600");
  EXPECT_EQ(TakeWaits(), std::vector<int>{200});
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=0 Target=Playlist TargetID=0"), "600");  // twice: added twice
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=0 Target=Mixer TargetID=0"), "600");
  auto chain = Made("KPlaylist", 0)->Plugins();
  ASSERT_EQ(chain.size(), 2u);
  CComPtr<IUnknown> overlay;
  Made("KXOverlayHTML", 0)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&overlay));
  for (auto& [plugin, data] : chain) {
    EXPECT_TRUE(plugin.IsEqualObject(overlay));
    EXPECT_EQ(data, 0);
  }
  EXPECT_EQ(Made("KMixer", 0)->Plugins().size(), 1u);
  // A chain that refuses answers 500; a target outside its table is not read.
  world_->Class("KPlaylist").answers["PluginsAdd"] = E_INVALIDARG;
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=0 Target=Playlist TargetID=0"),
            "500 PluginsAdd failed: The parameter is incorrect (0x80070057)");
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=0 Target=Playlist TargetID=1"), "500 No Playlist with that TargetID");
  EXPECT_EQ(Ask("TestAttach Kind=OverlayHTML ID=1 Target=Playlist TargetID=0"), "500 No OverlayHTML with that ID");
  TakeWaits();
}

TEST_F(ObjectsTest, BadIdsAreRefusedAndChangeNothing) {
  Start(/*capacity=*/2);
  ASSERT_EQ(Ask("PlaylistCreate"), "600 0");
  ASSERT_EQ(Ask("RendererCreate"), "600 0");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"TestPropGet Kind=Renderer ID=abc Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer ID=-5 Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer ID=1 Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer ID=2147483647 Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer ID=$FFFFFFFF Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer ID=99999999999 Key=a", "500 No Renderer with that ID"},
      {"TestPropGet Kind=Renderer Key=a", "500 No Renderer with that ID"},
      {"TestStart Kind=Renderer ID=0 Source=Playlist TargetID=$7FFFFFFF", "500 No Playlist with that TargetID"},
      {"TestStart Kind=Renderer ID=0 Source=Playlist TargetID=-1", "500 No Playlist with that TargetID"},
      {"TestStart Kind=Renderer ID=0 Source=Mixer TargetID=0", "500 No Mixer with that TargetID"},
      {"TestClose Kind=Writer ID=0", "500 No Writer with that ID"},
      {"PlaylistCreate Ident=%zz", "500 Invalid URL encoded character (%zz) at position 0"},
      // Names and IDs holding a NUL: the framework would read "a%00b" as "a".
      {"PlaylistCreate Ident=Main%00Out", "500 Parameter \"Ident\" holds a NUL character"},
      {"TestPropSet Kind=Renderer ID=0 Key=a%00b Value=1", "500 Parameter \"Key\" holds a NUL character"},
      {"TestPropGet Kind=Renderer ID=0 Key=%00", "500 Parameter \"Key\" holds a NUL character"},
      {"TestPropGet Kind=Renderer ID=0%00 Key=a", "500 Parameter \"ID\" holds a NUL character"},
      {"TestExists Kind=Renderer ID=0%00", "500 Parameter \"ID\" holds a NUL character"},
      {"TestStart Kind=Renderer ID=0 Source=Playlist TargetID=0%00",
       "500 Parameter \"TargetID\" holds a NUL character"},
      {"TestClose Kind=Renderer ID=%000", "500 Parameter \"ID\" holds a NUL character"},
      {"PlaylistCreate", "600 1"},
      {"PlaylistCreate", "500 Playlist table is full (2 IDs given)"},
      {"PlaylistCreate Ident=x", "500 Playlist table is full (2 IDs given)"},
  };
  for (const Case& k : cases) EXPECT_EQ(Ask(k.request), k.reply) << k.request;
  // Nothing was called on the objects named; no table changed; the
  // connection stays open.
  EXPECT_EQ(Made("KRenderer", 0)->Calls(), std::vector<std::string>{});
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kPlaylist), 2);
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kRenderer), 1);
  EXPECT_EQ(client_->Ask("test"), "600");
}

TEST_F(ObjectsTest, PropertyPairPassesKeysAndValuesThrough) {
  Start();
  ASSERT_EQ(Ask("OverlayHTMLCreate"), "600 0");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"TestPropSet Kind=OverlayHTML ID=0 Key=dst.x Value=10", "600"},
      {"TestPropGet Kind=OverlayHTML ID=0 Key=dst.x", "600 10"},
      {"TestPropSet Kind=OverlayHTML ID=0 Key=dst.y Value=20%25", "600"},
      {"TestPropGet Kind=OverlayHTML ID=0 Key=dst.y", "600 20%"},
      {"TestPropSet Kind=OverlayHTML ID=0 Key=name Value=caf%C3%A9+au+lait", "600"},
      {"TestPropGet Kind=OverlayHTML ID=0 Key=name", "600 caf\xC3\xA9 au lait"},
      {"TestPropSet Kind=OverlayHTML ID=0 Key=two Value=a%0D%0Ab", "600"},
      {"TestPropGet Kind=OverlayHTML ID=0 Key=two", "600-a|600 b"},  // continuation lines
      {"TestPropSet Kind=OverlayHTML ID=0 Value=whole", "600"},       // an empty Key goes to the object
      {"TestPropGet Kind=OverlayHTML ID=0 Key=", "600 whole"},
      {"TestPropGet Kind=OverlayHTML ID=0 Key=unknown", "600"},  // S_FALSE, no value
      {"TestPropSet Kind=OverlayHTML ID=0 Key=a Value=%4", "500 Error decoding URL style (%XX) encoded string at position 0"},
  };
  for (const Case& k : cases) EXPECT_EQ(Ask(k.request), k.reply) << k.request;
  EXPECT_EQ(Made("KXOverlayHTML", 0)->Props()[""], "whole");
  world_->Class("KXOverlayHTML").answers["PropsSet"] = E_ACCESSDENIED;
  EXPECT_EQ(Ask("TestPropSet Kind=OverlayHTML ID=0 Key=a Value=b"), "500 PropsSet failed: Access is denied (0x80070005)");
  world_->Class("KXOverlayHTML").answers = {{"PropsGet", E_INVALIDARG}};
  EXPECT_EQ(Ask("TestPropGet Kind=OverlayHTML ID=0 Key=a"), "500 PropsGet failed: The parameter is incorrect (0x80070057)");
  // A value far beyond a line is sent whole.
  world_->Class("KXOverlayHTML").answers.clear();
  std::string big(300000, 'v');
  ASSERT_EQ(Ask("TestPropSet Kind=OverlayHTML ID=0 Key=big Value=" + big.substr(0, 16000)), "600");
  EXPECT_EQ(Ask("TestPropGet Kind=OverlayHTML ID=0 Key=big"), "600 " + big.substr(0, 16000));
}

TEST_F(ObjectsTest, PlaylistEndOfListClosesItsLinkedWriterOnce) {
  Start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Ask("PlaylistCreate"), "600 " + std::to_string(i));
    ASSERT_EQ(Ask("WriterCreate"), "600 " + std::to_string(i));
  }
  ASSERT_EQ(Ask("MixerCreate"), "600 0");
  ObjectTables& tables = server_->Tables();
  tables.SetWriterLink(0, 1);
  tables.SetWriterLink(1, 0);
  auto playlist0 = Made("KPlaylist", 0), playlist1 = Made("KPlaylist", 1);
  auto writer0 = Made("KWriter", 0), writer1 = Made("KWriter", 1);
  auto fire = [](test::Fixture* object, const char* name, int count = 1) {
    object->FireFromThread(name, count);
    object->JoinThreads();
  };
  struct Case {
    test::Fixture* from;
    const char* event;
    int writer0Closes, writer1Closes;
    int link0, link1;
  } cases[] = {
      {playlist1, "eol", 0, 0, 1, 0},  // names are compared exactly
      {playlist1, "EOF", 0, 0, 1, 0},
      {playlist1, "EOL ", 0, 0, 1, 0},
      {Made("KMixer", 0), "EOL", 0, 0, 1, 0},  // the mixer's and writers' sinks ignore everything
      {writer0, "EOL", 0, 0, 1, 0},
      {playlist0, "EOL", 0, 1, -1, 0},  // playlist 0 closes writer 1
      {playlist0, "EOL", 0, 1, -1, 0},  // once
      {playlist1, "EOL", 1, 1, -1, -1},
  };
  for (const Case& k : cases) {
    fire(k.from, k.event);
    EXPECT_EQ(writer0->Count("ObjectClose"), k.writer0Closes) << k.event;
    EXPECT_EQ(writer1->Count("ObjectClose"), k.writer1Closes) << k.event;
    EXPECT_EQ(tables.WriterLink(0), k.link0) << k.event;
    EXPECT_EQ(tables.WriterLink(1), k.link1) << k.event;
  }
  // Frames change nothing either.
  tables.SetWriterLink(0, 0);
  playlist0->FireFromThread("EOL", 50, /*frames=*/true);
  playlist0->JoinThreads();
  EXPECT_EQ(writer0->Count("ObjectClose"), 1);
  EXPECT_EQ(tables.WriterLink(0), 0);
  // Many ends of list at once from two threads still close the writer once.
  playlist0->FireFromThread("EOL", 200);
  playlist0->FireFromThread("EOL", 200);
  playlist0->JoinThreads();
  EXPECT_EQ(writer0->Count("ObjectClose"), 2);
  EXPECT_EQ(tables.WriterLink(0), -1);
  // The setter refuses writers and playlists outside their tables and changes nothing.
  EXPECT_THROW(tables.SetWriterLink(0, 2), EngineError);
  EXPECT_THROW(tables.SetWriterLink(0, -2), EngineError);
  EXPECT_THROW(tables.SetWriterLink(2, 0), EngineError);
  EXPECT_EQ(tables.WriterLink(0), -1);
}

TEST_F(ObjectsTest, EventsWhileAndAfterTheServerGoes) {
  Start();
  const int kPairs = 4;
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(Ask("PlaylistCreate"), "600 " + std::to_string(i));
    ASSERT_EQ(Ask("WriterCreate"), "600 " + std::to_string(i));
    ASSERT_EQ(Ask("MixerCreate"), "600 " + std::to_string(i));
  }
  for (int i = 0; i < kPairs; ++i) server_->Tables().SetWriterLink(i, (i + 1) % kPairs);
  std::vector<CComPtr<test::Fixture>> firing;
  for (const char* name : {"KPlaylist", "KWriter", "KMixer"})
    for (auto& object : world_->Made(name)) {
      object->FireUntilStopped("EOL");
      firing.push_back(object);
    }
  // Links are set again and again while the ends of lists arrive.
  std::atomic<bool> relinking{true};
  std::thread relink([&relinking, tables = server_->SharedTables()] {
    for (int n = 0; relinking; ++n) {
      try {
        tables->SetWriterLink(n % kPairs, (n + 1) % kPairs);
      } catch (const EngineError&) {
        return;  // shut-down has begun
      }
    }
  });
  auto waitFired = [&](long more) {
    std::vector<long> start;
    for (auto& o : firing) start.push_back(o->fired.load());
    auto until = test::Clock::now() + test::kDeadline;
    for (size_t i = 0; i < firing.size(); ++i)
      while (firing[i]->fired.load() < start[i] + more && test::Clock::now() < until) std::this_thread::yield();
  };
  waitFired(100);
  client_.reset();
  server_.reset();  // while events arrive and links change
  relinking = false;
  relink.join();
  // Once the server has gone the sinks close nothing more. (A close taken
  // just before shut-down began runs on the firing thread itself, so it has
  // ended once that thread fired again.)
  waitFired(100);
  std::vector<int> closes;
  for (auto& writer : world_->Made("KWriter")) closes.push_back(writer->Count("ObjectClose"));
  waitFired(100);
  for (auto& o : firing) o->JoinThreads();
  std::vector<int> after;
  for (auto& writer : world_->Made("KWriter")) after.push_back(writer->Count("ObjectClose"));
  EXPECT_EQ(after, closes);
}

// Shut-down closes every object the tables hold, consumers before what they
// take frames from and plug-ins last, each kind's newest first, and lets go
// of none before all are closed: an object still running at exit would run
// module code while the modules are torn down.
TEST_F(ObjectsTest, ShutDownClosesEveryObjectBeforeAnyIsLetGo) {
  Start();
  for (const char* create : {"PlaylistCreate", "PlaylistCreate", "LiveCreate", "MixerCreate", "MixerCreate",
                             "PreviewCreate", "RendererCreate", "WriterCreate", "CharGenCreate", "OverlayHTMLCreate"})
    ASSERT_EQ(Ask(create).substr(0, 4), "600 ") << create;
  const char* const kClasses[] = {"KPlaylist", "KFile",  "KRenderer", "CoKVCharGen", "KXOverlayHTML",
                                  "KPreview",  "KLive",  "KMixer",    "KWriter"};
  // Every object by name and number ("KMixer#1": the second made), with what
  // holds it just before shut-down: a close that finds any object held less
  // means something was let go before all were closed.
  struct Held {
    std::string name;
    CComPtr<test::Fixture> object;
    LONG refs;
  };
  std::vector<Held> held;
  for (const char* name : kClasses) {
    auto made = world_->Made(name);
    for (size_t i = 0; i < made.size(); ++i)
      held.push_back({std::string(name) + "#" + std::to_string(i), made[i], 0});
  }
  for (Held& h : held) h.refs = h.object->References();
  std::vector<std::string> closes;
  std::vector<std::string> letGoEarly;
  for (const char* name : kClasses)
    world_->Class(name).onClose = [&](IUnknown* closing) {
      for (const Held& h : held) {
        if (static_cast<IKProps*>(h.object.p) == closing) closes.push_back(h.name);
        if (h.object->References() < h.refs) letGoEarly.push_back(h.name);
      }
    };
  client_.reset();
  server_.reset();
  for (const char* name : kClasses) world_->Class(name).onClose = nullptr;
  const std::vector<std::string> expected = {
      "KWriter#0", "KRenderer#0", "KPreview#0",  "KMixer#1",      "KMixer#0",        "KLive#0",
      "KPlaylist#1", "KFile#1",   "KPlaylist#0", "KFile#0",       "CoKVCharGen#0",   "KXOverlayHTML#0"};
  EXPECT_EQ(closes, expected);
  EXPECT_EQ(letGoEarly, std::vector<std::string>{});
  // Let go of afterwards all the same.
  for (const Held& h : held) EXPECT_LT(h.object->References(), h.refs) << h.name;
}

// The tables on their own: texts, limits, shut-down.
TEST(ObjectTablesUnit, LookUpTextsLimitsAndShutDown) {
  ObjectTables tables(/*capacity=*/3);
  EXPECT_EQ(tables.Grow(ObjectKind::kMixer), 0);
  EXPECT_EQ(tables.Grow(ObjectKind::kMixer), 1);
  EXPECT_EQ(tables.Grow(ObjectKind::kWriter), 0);
  struct Case {
    ObjectKind kind;
    int32_t id;
    const char* param;
    const char* text;
  } cases[] = {
      {ObjectKind::kMixer, 0, "ID", "Mixer 0 is still being created"},
      {ObjectKind::kMixer, 2, "ID", "No Mixer with that ID"},
      {ObjectKind::kMixer, -1, "TargetID", "No Mixer with that TargetID"},
      {ObjectKind::kPlaylist, 0, "ID", "No Playlist with that ID"},
      {ObjectKind::kWriter, 0, "ID", "Writer 0 is still being created"},
  };
  for (const Case& k : cases) {
    try {
      tables.GetObject(k.kind, k.id, k.param);
      ADD_FAILURE() << k.text;
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  tables.MarkFailed(ObjectKind::kMixer, 1);
  EXPECT_THROW(tables.GetObject(ObjectKind::kMixer, 1), EngineError);
  EXPECT_TRUE(tables.Exists(ObjectKind::kMixer, 1));
  EXPECT_EQ(tables.Grow(ObjectKind::kMixer), 2);
  EXPECT_THROW(tables.Grow(ObjectKind::kMixer), EngineError);  // full
  EXPECT_EQ(tables.Count(ObjectKind::kMixer), 3);

  // A wait ends as soon as shut-down begins; nothing is stored afterwards.
  auto waiting = std::async(std::launch::async, [&] { return tables.WaitUnlessClosing(std::chrono::hours(1)); });
  tables.BeginClosing();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(tables.WaitUnlessClosing(std::chrono::hours(1)));
  MadeObjects made;
  EXPECT_FALSE(tables.Store(ObjectKind::kMixer, 2, made));
  EXPECT_THROW(tables.Grow(ObjectKind::kMixer), EngineError);
  EXPECT_THROW(tables.SetWriterLink(0, -1), EngineError);
  EXPECT_EQ(tables.TakeLinkedWriter(0), nullptr);
}

// A sink whose linked writer has no IKObject, or whose tables are closing,
// answers S_OK and lets nothing out.
TEST(EventSinksUnit, NothingLeavesASink) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    auto tables = std::make_shared<ObjectTables>();
    CComPtr<IKCallback> sink = MakeEventSink(ObjectKind::kPlaylist, tables);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(MakeEventSink(ObjectKind::kRenderer, tables), nullptr);
    ASSERT_EQ(tables->Grow(ObjectKind::kPlaylist), 0);
    ASSERT_EQ(tables->Grow(ObjectKind::kWriter), 0);
    // The writer entry: an object that answers nothing but IUnknown.
    MadeObjects writer;
    writer.object = MakeEventSink(ObjectKind::kMixer, tables);
    ASSERT_TRUE(tables->Store(ObjectKind::kWriter, 0, writer));
    tables->SetWriterLink(0, 0);
    CComBSTR eol(u"EOL");
    EXPECT_EQ(sink->OnEvent(0, nullptr, eol, nullptr, nullptr), S_OK);
    EXPECT_EQ(tables->WriterLink(0), -1);  // reset all the same
    for (LONGLONG cookie : {-1LL, 1LL, 1LL << 40}) EXPECT_EQ(sink->OnEvent(cookie, nullptr, eol, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink->OnEvent(0, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink->OnFrame(0, nullptr, nullptr), S_OK);
    tables->SetWriterLink(0, 0);
    tables->BeginClosing();
    EXPECT_EQ(sink->OnEvent(0, nullptr, eol, nullptr, nullptr), S_OK);
    tables->ReleaseAll();
  }
  CoUninitialize();
}

}  // namespace
}  // namespace caldre::host
