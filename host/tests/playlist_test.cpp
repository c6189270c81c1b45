// The Playlist commands in process over loopback, against stand-ins of the
// playlist and its file source registered inside the test
// (playlist_fixtures.h). Each table gives a request, the calls the host makes
// in order (waits included, as "wait <ms>") and the reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

#include "engine_server.h"
#include "family_helpers.h"
#include "object_fixtures.h"
#include "playlist_fixtures.h"
#include "server_fixture.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

using test::Item;
using test::Join;
using test::Repeat;
using test::List;

// A factory whose "gpu_pipeline" the test sets.
class GpuFactory : public FrameworkFactory {
 public:
  explicit GpuFactory(std::string value) : value_(std::move(value)) {}
  HRESULT PropsSet(const std::string&, const std::string&) override { return S_OK; }
  HRESULT PropsGet(const std::string& key, std::string* value) override {
    if (key != "gpu_pipeline") return S_FALSE;
    *value = value_;
    return S_OK;
  }

 private:
  std::string value_;
};

struct Case {
  const char* label;
  std::function<void(List&)> setup;
  std::string request;
  std::vector<std::string> calls;
  std::string reply;
};

class PlaylistTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    others_ = std::make_unique<test::FixtureWorld>(std::set<std::string>{"KPlaylist", "KFile"});
    classes_ = std::make_unique<test::PlaylistClasses>(world_);
    onWait_ = [this](int ms) { world_.Note("wait " + std::to_string(ms)); };
    configure_ = [this](ServerConfig& c) {
      c.binding.createFactory = [this] { return std::make_unique<GpuFactory>(gpuPipeline_); };
    };
    dir_ = caldre::test::MakeTempDir("plc");
    Start();
    // Two playlists: P0 is the one driven, P1 one to nest.
    ASSERT_EQ(Ask("PlaylistCreate Ident=Main"), "600 0");
    ASSERT_EQ(Ask("PlaylistCreate"), "600 1");
    world_.TakeLog();
  }
  void TearDown() override {
    StopServer();
    classes_.reset();
    others_.reset();
    ServerTest::TearDown();
  }

  List& P(size_t i) { return *classes_->Playlist(i); }
  void Reset(List& p) {
    p.items.clear();
    p.states = {eKS_Stopped};
    p.in = p.out = p.duration = p.position = 0;
    p.rate = 1;
    p.current = p.next = -1;
    p.fileTime = p.listTime = 0;
    p.currentSeq.clear();
    p.addFailures = 0;
    p.addedState = eKS_Stopped;
    p.frame.Release();
    p.onGetByIndex = nullptr;
    p.video.clear();
    p.audio.clear();
    p.tracks = 0;
    p.props.clear();
    world_.answers.clear();
  }
  std::string Expand(std::string text) {
    for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR")) text.replace(at, 4, dir_);
    return text;
  }
  void Run(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      Reset(P(0));
      if (k.setup) k.setup(P(0));
      world_.TakeLog();
      EXPECT_EQ(Ask(Expand(k.request)), Expand(k.reply)) << k.label;
      std::vector<std::string> calls;
      for (const std::string& c : k.calls) calls.push_back(Expand(c));
      EXPECT_EQ(world_.TakeLog(), calls) << k.label;
    }
  }

  test::PlaylistWorld world_;
  std::unique_ptr<test::FixtureWorld> others_;
  std::unique_ptr<test::PlaylistClasses> classes_;
  std::string gpuPipeline_ = "true";
  std::string dir_;
};

auto Items(std::initializer_list<const char*> names) {
  std::vector<std::string> list(names.begin(), names.end());
  return [list](List& p) {
    for (const std::string& n : list) p.Add(n);
  };
}

TEST_F(PlaylistTest, LifeLoadingAndTransport) {
  const std::string existing = dir_ + "/clip.mp4";
  std::ofstream(existing) << "x";
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.mp4").c_str(), 0600), 0);
  const std::vector<std::string> noFile = Repeat({"wait 200"}, 20);
  // A file someone still writes, held open for writing while the table runs.
  std::ofstream(dir_ + "/locked.mp4") << "x";
  const int writer = ::open((dir_ + "/locked.mp4").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  const std::string longItem(16000, 'x');
  Run({
      {"a file being written: 20 tries, nothing added", nullptr, "PlaylistItemAddFile ID=0 Item=$DIR/locked.mp4",
       noFile, "600 -1"},
      {"an item of 16,000 characters passes whole", nullptr,
       "PlaylistItemAddFile ID=0 NoWaitFileUnlock=1 Item=" + longItem,
       {"P0.PlaylistAdd(null," + longItem + ",,-1)", longItem + ".FileStateGet", longItem + ".FilePlayStop(0)"},
       "600 0"},
      {"close removes every item", Items({"a", "b"}), "PlaylistClose ID=0",
       {"P0.FilePlayStop(0)", "P0.PlaylistGetCount", "P0.PlaylistRemoveByIndex(0,1)", "P0.ObjectClose"}, "600"},
      {"close of an empty list removes nothing", nullptr, "PlaylistClose ID=0",
       {"P0.FilePlayStop(0)", "P0.PlaylistGetCount", "P0.ObjectClose"}, "600"},
      {"background", nullptr, "PlaylistBackgroundSet ID=0 Background=bg.png Params=a%3D1",
       {"P0.PlaylistBackgroundSet(null,bg.png,a=1)"}, "600"},
      {"add without waiting", nullptr, "PlaylistItemAddFile ID=0 Item=a.mp4 NoWaitFileUnlock=true",
       {"P0.PlaylistAdd(null,a.mp4,,-1)", "a.mp4.FileStateGet", "a.mp4.FilePlayStop(0)"}, "600 0"},
      {"add at a position", Items({"x", "y"}), "PlaylistItemAddFile ID=0 Item=a.mp4 Position=1 NoWaitFileUnlock=-1",
       {"P0.PlaylistAdd(null,a.mp4,,1)", "a.mp4.FileStateGet", "a.mp4.FilePlayStop(0)"}, "600 1"},
      {"an existing free file is added at once", nullptr, "PlaylistItemAddFile ID=0 Item=$DIR/clip.mp4 Params=p",
       {"P0.PlaylistAdd(null,$DIR/clip.mp4,p,-1)", "$DIR/clip.mp4.FileStateGet", "$DIR/clip.mp4.FilePlayStop(0)"},
       "600 0"},
      {"a missing file: 20 tries, nothing added", nullptr, "PlaylistItemAddFile ID=0 Item=$DIR/none.mp4", noFile,
       "600 -1"},
      {"a FIFO fails each try at once", nullptr, "PlaylistItemAddFile ID=0 Item=$DIR/pipe.mp4", noFile, "600 -1"},
      {"a network address is no file", nullptr, "PlaylistItemAddFile ID=0 Item=http://example.org/a.mp4", noFile,
       "600 -1"},
      {"two failed adds, the index passed on",
       [](List& p) { p.addFailures = 2; }, "PlaylistItemAddFile ID=0 Item=a.mp4 Position=3 NoWaitFileUnlock=1",
       {"P0.PlaylistAdd(null,a.mp4,,3)", "wait 200", "P0.PlaylistAdd(null,a.mp4,,3)", "wait 200",
        "P0.PlaylistAdd(null,a.mp4,,3)", "a.mp4.FileStateGet", "a.mp4.FilePlayStop(0)"},
       "600 0"},
      {"five failed adds", [](List& p) { p.addFailures = 5; }, "PlaylistItemAddFile ID=0 Item=a.mp4 NoWaitFileUnlock=1",
       Repeat({"P0.PlaylistAdd(null,a.mp4,,-1)", "wait 200"}, 5), "600 -1"},
      {"an item in error stays but answers -1", [](List& p) { p.addedState = eKS_Error; },
       "PlaylistItemAddFile ID=0 Item=a.mp4 NoWaitFileUnlock=1",
       {"P0.PlaylistAdd(null,a.mp4,,-1)", "a.mp4.FileStateGet"}, "600 -1"},
      {"nested playlist", nullptr, "PlaylistItemAddPlaylist ID=0 TargetID=1 Position=4 Params=x",
       {"P0.PlaylistAdd(object,,x,4)", "inner.FileStateGet", "inner.FilePlayStop(0)"}, "600 0"},
      {"nested playlist that failed: one try", [](List& p) { p.addFailures = 1; },
       "PlaylistItemAddPlaylist ID=0 TargetID=1", {"P0.PlaylistAdd(object,,,-1)"}, "600 -1"},
      {"nested playlist not in the table", nullptr, "PlaylistItemAddPlaylist ID=0 TargetID=2", {},
       "500 No Playlist with that TargetID"},
      {"live not in the table", nullptr, "PlaylistItemAddLive ID=0 TargetID=0", {}, "500 No Live with that TargetID"},
      {"change a file", Items({"a"}), "PlaylistItemChangeFile ID=0 Position=0 Item=b.mp4 Params=p NoWaitFileUnlock=1",
       {"P0.PlaylistGetByIndex(0)", "a.FileNameSet(b.mp4,p)", "a.FilePlayStop(0)"}, "600 0"},
      {"change a file with no item there", Items({"a"}), "PlaylistItemChangeFile ID=0 Position=4 NoWaitFileUnlock=1",
       {"P0.PlaylistGetByIndex(4)"}, "600 -1"},
      {"change a file the item refuses",
       [](List& p) { p.Add("a")->nameSetResult = E_FAIL; }, "PlaylistItemChangeFile ID=0 Position=0 Item=b NoWaitFileUnlock=1",
       {"P0.PlaylistGetByIndex(0)", "a.FileNameSet(b,)"}, "600 -1"},
      {"change to a missing file", Items({"a"}), "PlaylistItemChangeFile ID=0 Position=0 Item=$DIR/none.mp4", noFile,
       "600 -1"},
      {"play a stopped list from 0", nullptr, "PlaylistPlay ID=0",
       {"P0.FileStateGet", "P0.FilePlayStop(0)", "P0.FilePlayStop(0)", "P0.FilePosSet(0,0)", "P0.FilePlayStart"},
       "600"},
      {"play a paused list where it stands", [](List& p) { p.states = {eKS_Paused}; }, "PlaylistPlay ID=0",
       {"P0.FileStateGet", "P0.FilePlayStart"}, "600"},
      {"a failing start is a 500", [this](List&) { world_.answers["FilePlayStart"] = E_FAIL; },
       "PlaylistPlay ID=0",
       {"P0.FileStateGet", "P0.FilePlayStop(0)", "P0.FilePlayStop(0)", "P0.FilePosSet(0,0)", "P0.FilePlayStart"},
       "500 FilePlayStart failed: Unspecified error (0x80004005)"},
      {"pause a running list", [](List& p) { p.states = {eKS_Running}; }, "PlaylistPause ID=0",
       {"P0.FileStateGet", "P0.FilePlayPause(0)"}, "600"},
      {"pause a paused list", [](List& p) { p.states = {eKS_Paused}; }, "PlaylistPause ID=0", {"P0.FileStateGet"},
       "600"},
      {"stop", nullptr, "PlaylistStop ID=0", {"P0.FilePlayStop(0)", "P0.FilePlayStop(0)"}, "600"},
      {"position of a stopped list", [](List& p) { p.position = 3.5; }, "PlaylistPositionGet ID=0",
       {"P0.FileStateGet"}, "600 0"},
      {"position of a running list", [](List& p) { p.states = {eKS_Running}; p.position = 3.5; },
       "PlaylistPositionGet ID=0", {"P0.FileStateGet", "P0.FilePosGet"}, "600 3.5"},
      {"position set", nullptr, "PlaylistPositionSet ID=0 Position=2.5", {"P0.FilePosSet(2.5,0)"}, "600"},
      {"position set without Position", nullptr, "PlaylistPositionSet ID=0", {}, "600"},
      {"position set negative", nullptr, "PlaylistPositionSet ID=0 Position=-2", {}, "600"},
      {"position set not finite", nullptr, "PlaylistPositionSet ID=0 Position=1e999", {}, "600"},
      {"duration without out point", [](List& p) { p.in = 1; p.duration = 10; }, "PlaylistDurationGet ID=0",
       {"P0.FileInOutGet"}, "600 9"},
      {"duration with out point", [](List& p) { p.in = 1; p.out = 5; p.duration = 10; }, "PlaylistDurationGet ID=0",
       {"P0.FileInOutGet"}, "600 4"},
      {"rate set", nullptr, "PlaylistPlayRateSet ID=0 PlayRate=2", {"P0.FileRateSet(2)"}, "600"},
      {"rate set without PlayRate", nullptr, "PlaylistPlayRateSet ID=0", {"P0.FileRateSet(-1)"}, "600"},
      {"rate get", [](List& p) { p.rate = 0.5; }, "PlaylistPlayRateGet ID=0", {"P0.FileRateGet"}, "600 0.5"},
      {"exists", nullptr, "PlaylistExists ID=1", {}, "600 -1"},
      {"exists outside the table", nullptr, "PlaylistExists ID=2", {}, "600 0"},
      {"exists without ID", nullptr, "PlaylistExists", {}, "600 0"},
  });
  ::close(writer);
}

TEST_F(PlaylistTest, LiveItemsAndTheWriterLinkAndBadIds) {
  ASSERT_EQ(Ask("LiveCreate"), "600 0");
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  world_.TakeLog();
  EXPECT_EQ(Ask("PlaylistItemAddLive ID=0 TargetID=0 Params=q"), "600 0");
  EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"P0.PlaylistAdd(object,,q,-1)", "inner.FileStateGet",
                                                         "inner.FilePlayStop(0)"}));
  // Stop, close and a fade-out of a playing list cut the writer link; a
  // fade-out of a stopped list leaves it.
  for (const char* request : {"PlaylistStop ID=0", "PlaylistClose ID=0", "PlaylistFadeStop ID=0"}) {
    server_->Tables().SetWriterLink(0, 0);
    P(0).states = {eKS_Running};
    EXPECT_EQ(Ask(request), "600") << request;
    EXPECT_EQ(server_->Tables().WriterLink(0), -1) << request;
  }
  server_->Tables().SetWriterLink(0, 0);
  P(0).states = {eKS_Stopped};
  EXPECT_EQ(Ask("PlaylistFadeStop ID=0"), "600");
  EXPECT_EQ(server_->Tables().WriterLink(0), 0);

  // IDs outside the table, written every way, touch nothing.
  world_.TakeLog();
  for (const char* id : {"2", "-1", "2147483647", "$FFFFFFFF", "x", ""})
    for (const char* command : {"PlaylistPlay", "PlaylistItemGetList", "PlaylistVideoFormatGetList",
                                "PlaylistAudioPreviewGet", "PlaylistItemDurationGetExternal"})
      EXPECT_EQ(Ask(std::string(command) + " ID=" + id), "500 No Playlist with that ID") << command << " " << id;
  EXPECT_TRUE(world_.TakeLog().empty());
}

TEST_F(PlaylistTest, EachCommandLogsAsDesigned) {
  struct Row {
    const char* request;
    bool logs;
  } rows[] = {
      {"PlaylistPlay ID=0", true},          {"PlaylistPause ID=0", false},
      {"PlaylistStop ID=0", true},          {"PlaylistPositionGet ID=0", false},
      {"PlaylistPositionSet ID=0", false},  {"PlaylistDurationGet ID=0", false},
      {"PlaylistPlayRateSet ID=0", true},   {"PlaylistPlayRateGet ID=0", false},
      {"PlaylistStateGet IDs=0", false},    {"PlaylistAudioOutputGet IDs=0", false},
      {"PlaylistItemGetList ID=0", true},   {"PlaylistItemGetListCount ID=0", true},
      {"PlaylistItemCue ID=0 TargetID=0", false}, {"PlaylistItemPlayGet ID=0", false},
      {"PlaylistItemPlayNextGet ID=0", false},    {"PlaylistItemPositionGet ID=0 TargetID=0", false},
      {"PlaylistItemDurationGet ID=0 TargetID=0", false}, {"PlaylistItemAudioChannelsGet ID=0 TargetID=0", true},
      {"PlaylistItemGainGet ID=0 TargetID=0", false},     {"PlaylistItemGainSet ID=0 TargetID=0", true},
      {"PlaylistItemFrameRateGet ID=0 TargetID=0", false}, {"PlaylistItemClipPropsGet ID=0 TargetID=0", true},
      {"PlaylistVideoFormatGetListCount ID=0", true},     {"PlaylistAudioPreviewGet ID=0", false},
      {"PlaylistAudioPreviewSet ID=0", true},             {"PlaylistPreviewCropSet ID=0", true},
  };
  P(0).Add("a");
  for (const Row& r : rows) {
    const std::string marker = std::string(r.request) + " Mark=" + std::to_string(&r - rows);
    Ask(marker);
    EXPECT_EQ(Log().find(": " + marker + "\r\n") != std::string::npos, r.logs) << r.request;
  }
}

TEST_F(PlaylistTest, StatusQueriesOverSeveralPlaylists) {
  auto running = [](List& p) {
    p.states = {eKS_Running};
    p.rate = 1;
  };
  Reset(P(1));
  Run({
      {"the design's example", running, "PlaylistStateGet IDs=0-1 WithPlayRate=true",
       {"P0.FileStateGet", "P0.FileRateGet", "P1.FileStateGet"}, "600  State0=3 PlayRate0=1 State1=1"},
      {"a stopped list alone, whatever the flags", nullptr,
       "PlaylistStateGet IDs=0 WithPlaylistPos=1 WithFilePos=1 WithPlayRate=1", {"P0.FileStateGet"}, "600  State0=1"},
      {"every flag: the position is asked once",
       [](List& p) {
         p.states = {eKS_Paused};
         p.current = 0;
         p.next = 1;
         p.listTime = 12.5;
         auto a = p.Add("/media/x y\\z.mp4");
         a->in = 1;
         a->duration = 10;
         a->position = 2;
       },
       "PlaylistStateGet IDs=0 WithPlaylistPos=1 WithFilePos=1 WithPlayRate=1",
       {"P0.FileStateGet", "P0.PlaylistGetCount", "P0.PlaylistPosGet", "P0.PlaylistGetByIndex(0)",
        "/media/x y\\z.mp4.FilePosGet", "/media/x y\\z.mp4.FileInOutGet", "P0.FileRateGet"},
       "600  State0=2 PlaylistCount0=1 PlaylistDuration0=10 PlaylistPosition0=12.5 Current0=0 Next0=1 "
       "Filename0=%2Fmedia%2Fx+y%5Cz.mp4 Position0=2 CutIn0=1 CutOut0=0 Duration0=9 PlayRate0=1"},
      {"no current item", running, "PlaylistStateGet IDs=0 WithFilePos=1", {"P0.FileStateGet", "P0.PlaylistPosGet"},
       "600  State0=3 Filename0= Position0=0 CutIn0=0 CutOut0=0 Duration0=0"},
      {"a failing state reads as the error state", [this](List&) { world_.answers["FileStateGet"] = E_FAIL; },
       "PlaylistStateGet IDs=0-0", {"P0.FileStateGet", "P0.FileStateGet"}, "600  State0=4294967295 State0=4294967295"},
      {"an empty part", nullptr, "PlaylistStateGet IDs=0-", {}, "500 \"IDs\" part \"\" is not an ID"},
      {"no IDs", nullptr, "PlaylistStateGet", {}, "500 \"IDs\" part \"\" is not an ID"},
      {"a word", nullptr, "PlaylistStateGet IDs=0-one", {}, "500 \"IDs\" part \"one\" is not an ID"},
      {"a huge part", nullptr, "PlaylistStateGet IDs=99999999999", {}, "500 \"IDs\" part \"99999999999\" is not an ID"},
      {"an ID outside the table", nullptr, "PlaylistStateGet IDs=0-7", {"P0.FileStateGet"},
       "500 No Playlist with that ID"},
      {"no frame", nullptr, "PlaylistAudioOutputGet IDs=0", {"P0.ObjectFrameGet()"},
       "600  In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
  });

  // Levels of frames: one channel, the bounds of the RMS level, minus
  // infinity.
  struct Levels {
    const char* label;
    int channels;
    float rms0, vu0, peak0, rms1;
    const char* text;
  } levels[] = {
      {"one channel", 1, -20, -18, -3, -10, " In0-0=-20 Out0-0=-18 Peak0-0=-3 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
      {"two channels", 2, -20.5f, -18, -3, -10,
       " In0-0=-20.5 Out0-0=-18 Peak0-0=-3 In0-1=-10 Out0-1=0 Peak0-1=0"},
      {"RMS exactly -120", 2, -120, -18, -3, 100,
       " In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
      {"minus infinity", 1, -50, -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0,
       " In0-0=-50 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
      {"no valid channel", 0, -20, -18, -3, -10,
       " In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
  };
  for (const Levels& l : levels) {
    CComObject<test::FakeListFrame>* frame = nullptr;
    P(0).frame = test::FakeListFrame::Make(&world_, &frame);
    K_AUDIO_LOUDNESS& out = frame->props.ancData.audOutput;
    out.nValidChannels = l.channels;
    out.arrRMS[0] = l.rms0;
    out.arrVUMeter[0] = l.vu0;
    out.arrVUPeaks[0] = l.peak0;
    out.arrRMS[1] = l.rms1;
    EXPECT_EQ(Ask("PlaylistAudioOutputGet IDs=0"), std::string("600 ") + l.text) << l.label;
  }
  P(0).frame.Release();
}

TEST_F(PlaylistTest, ItemListAndCommandItems) {
  auto mixed = [this](List& p) {
    auto a = p.Add("/m/a b.mp4");
    a->in = 1;
    a->out = 4;
    p.Add("say hi", eKPIT_Command);
    auto nested = p.Add("nested", eKPIT_Playlist);
    nested->inner = server_->Tables().GetObject(ObjectKind::kPlaylist, 1);
    p.Add("stranger", eKPIT_Live);
  };
  Run({
      {"add a command", nullptr, "PlaylistItemAddCommand ID=0 Item=say+hi", {"P0.PlaylistCommandAdd(say hi,,null,-1)"},
       "600 0"},
      {"add a command at 1", Items({"a", "b"}), "PlaylistItemAddCommand ID=0 Item=x Position=1",
       {"P0.PlaylistCommandAdd(x,,null,1)"}, "600 1"},
      {"change a command", Items({"a"}), "PlaylistItemChangeCommand ID=0 TargetID=0 Item=go",
       {"P0.PlaylistGetByIndex(0)", "a.ItemCommandSet(go,,null)"}, "600"},
      {"change a command that is not there", Items({"a"}), "PlaylistItemChangeCommand ID=0 TargetID=1 Item=go",
       {"P0.PlaylistGetByIndex(1)"}, "500 No Playlist Item with that TargetID"},
      {"describe a file", mixed, "PlaylistItemGet ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "/m/a b.mp4.ItemTypeGet", "/m/a b.mp4.FileInOutGet"},
       "600 Type=File Item=%2Fm%2Fa+b.mp4 CutIn=1 CutOut=4 Duration=3"},
      {"describe a command", mixed, "PlaylistItemGet ID=0 TargetID=1",
       {"P0.PlaylistGetByIndex(1)", "say hi.ItemTypeGet", "say hi.ItemCommandGet"}, "600 Type=Command Item=say hi"},
      {"a nested playlist is described in lists only", mixed, "PlaylistItemGet ID=0 TargetID=2",
       {"P0.PlaylistGetByIndex(2)", "nested.ItemTypeGet"}, "600"},
      {"describe nothing", mixed, "PlaylistItemGet ID=0 TargetID=-7", {}, "500 No Playlist Item with that TargetID"},
      {"list", mixed, "PlaylistItemGetList ID=0",
       {"P0.PlaylistGetCount", "P0.PlaylistGetByIndex(0)", "/m/a b.mp4.ItemTypeGet", "/m/a b.mp4.FileInOutGet",
        "P0.PlaylistGetByIndex(1)", "say hi.ItemTypeGet", "say hi.ItemCommandGet", "P0.PlaylistGetByIndex(2)",
        "nested.ItemTypeGet", "nested.ItemInnerGet", "P0.PlaylistGetByIndex(3)", "stranger.ItemTypeGet",
        "stranger.ItemInnerGet"},
       "600-4|600-Type=File Item=%2Fm%2Fa+b.mp4 CutIn=1 CutOut=4 Duration=3|600-Type=Command Item=say hi|"
       "600-Type=Playlist Item=1|600 Type=Live"},
      {"an empty list", nullptr, "PlaylistItemGetList ID=0", {"P0.PlaylistGetCount"}, "600 0"},
      {"a command text with line breaks stays one line",
       [](List& p) { p.Add("two\r\nlines", eKPIT_Command); }, "PlaylistItemGetList ID=0",
       {"P0.PlaylistGetCount", "P0.PlaylistGetByIndex(0)", "two\r\nlines.ItemTypeGet", "two\r\nlines.ItemCommandGet"},
       "600-1|600 Type=Command Item=two\\x0D\\x0Alines"},
      {"items removed while the list is read are skipped",
       [](List& p) {
         p.Add("a", eKPIT_Command);
         p.Add("b", eKPIT_Command);
         p.Add("c", eKPIT_Command);
         p.onGetByIndex = [](test::FakePlaylist& l, INT index) {
           if (index == 0) l.items.resize(1);
         };
       },
       "PlaylistItemGetList ID=0",
       {"P0.PlaylistGetCount", "P0.PlaylistGetByIndex(0)", "a.ItemTypeGet", "a.ItemCommandGet",
        "P0.PlaylistGetByIndex(1)", "P0.PlaylistGetByIndex(2)"},
       "600-1|600 Type=Command Item=a"},
      {"count", Items({"a", "b"}), "PlaylistItemGetListCount ID=0", {"P0.PlaylistGetCount"}, "600 2"},
      {"delete", Items({"a", "b"}), "PlaylistItemDelete ID=0 TargetID=1", {"P0.PlaylistRemoveByIndex(1,0)"}, "600"},
      {"delete what is not there", Items({"a"}), "PlaylistItemDelete ID=0 TargetID=3",
       {"P0.PlaylistRemoveByIndex(3,0)"}, "500 PlaylistRemoveByIndex failed: The parameter is incorrect (0x80070057)"},
      {"delete all", Items({"a", "b"}), "PlaylistItemDeleteAll ID=0",
       {"P0.PlaylistGetCount", "P0.PlaylistRemoveByIndex(0,1)"}, "600"},
      {"delete all of nothing", nullptr, "PlaylistItemDeleteAll ID=0", {"P0.PlaylistGetCount"}, "600"},
      {"delete the commands, downwards",
       [](List& p) {
         p.Add("c1", eKPIT_Command);
         p.Add("f");
         p.Add("c2", eKPIT_Command);
       },
       "PlaylistItemDeleteAllCommands ID=0",
       {"P0.PlaylistGetCount", "P0.PlaylistGetByIndex(2)", "c2.ItemTypeGet", "P0.PlaylistRemoveByIndex(2,0)",
        "P0.PlaylistGetByIndex(1)", "f.ItemTypeGet", "P0.PlaylistGetByIndex(0)", "c1.ItemTypeGet",
        "P0.PlaylistRemoveByIndex(0,0)"},
       "600"},
      {"move answers MoveBy whatever the list did", Items({"a", "b"}), "PlaylistItemMove ID=0 TargetID=0 MoveBy=2",
       {"P0.PlaylistReorder(0,2)"}, "600 2"},
      {"move without MoveBy", Items({"a"}), "PlaylistItemMove ID=0 TargetID=0", {"P0.PlaylistReorder(0,-1)"},
       "600 -1"},
  });
  // Only the file is left of command, file, command.
  Reset(P(0));
  P(0).Add("c1", eKPIT_Command);
  P(0).Add("f");
  P(0).Add("c2", eKPIT_Command);
  EXPECT_EQ(Ask("PlaylistItemDeleteAllCommands ID=0"), "600");
  ASSERT_EQ(P(0).items.size(), 1u);
  EXPECT_EQ(P(0).items[0]->name, "f");
}

TEST_F(PlaylistTest, ItemPlaybackCueingAndFades) {
  auto tenSeconds = [](List& p) { p.Add("a")->duration = 10; };
  Run({
      {"cue on a stopped list", tenSeconds, "PlaylistItemCue ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "P0.FileStateGet", "a.PropsSet(pause_in,true)", "P0.PlaylistPosSet(0,0,0)",
        "a.FilePlayStart", "a.PropsSet(pause_in,false)"},
       "600"},
      {"cue on a running list", [](List& p) { p.Add("a"); p.states = {eKS_Running}; },
       "PlaylistItemCue ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "P0.FileStateGet", "P0.FilePlayPause(0)", "P0.PlaylistPosSet(0,0,0)"}, "600"},
      {"cue on a paused list", [](List& p) { p.Add("a"); p.states = {eKS_Paused}; }, "PlaylistItemCue ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "P0.FileStateGet", "P0.PlaylistPosSet(0,0,0)"}, "600"},
      {"a cue that fails leaves no item holding its first frame",
       [this](List& p) {
         p.Add("a");
         world_.answers["ItemFilePlayStart"] = E_FAIL;
       },
       "PlaylistItemCue ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "P0.FileStateGet", "a.PropsSet(pause_in,true)", "P0.PlaylistPosSet(0,0,0)",
        "a.FilePlayStart", "a.PropsSet(pause_in,false)"},
       "500 FilePlayStart failed: Unspecified error (0x80004005)"},
      {"cue beyond the list", tenSeconds, "PlaylistItemCue ID=0 TargetID=1", {"P0.PlaylistGetByIndex(1)"},
       "500 No Playlist Item with that TargetID"},
      {"play from 0, waits seeing their conditions",
       [](List& p) {
         p.Add("a")->duration = 10;
         p.states = {eKS_Paused, eKS_Running};
         p.currentSeq = {-1, 0};
       },
       "PlaylistItemPlay ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,0,0)", "P0.FilePlayStart",
        "P0.FileStateGet", "wait 20", "P0.FileStateGet", "P0.PlaylistPosGet", "wait 20", "P0.PlaylistPosGet"},
       "600"},
      {"play beyond the end starts 0.1 s before it",
       [](List& p) {
         p.Add("a")->duration = 10;
         p.states = {eKS_Running};
         p.current = 0;
       },
       "PlaylistItemPlay ID=0 TargetID=0 Position=99",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,9.9,0)", "P0.FilePlayStart",
        "P0.FileStateGet", "P0.PlaylistPosGet"},
       "600"},
      {"play an item shorter than 0.1 s",
       [](List& p) {
         p.Add("a")->duration = 0.04;
         p.states = {eKS_Running};
         p.current = 0;
       },
       "PlaylistItemPlay ID=0 TargetID=0 Position=1",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,-0.06,0)", "P0.FilePlayStart",
        "P0.FileStateGet", "P0.PlaylistPosGet"},
       "600"},
      {"play that never starts gives up after both waits", tenSeconds, "PlaylistItemPlay ID=0 TargetID=0",
       Join({{"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,0,0)", "P0.FilePlayStart"},
             Repeat({"P0.FileStateGet", "wait 20"}, 20), Repeat({"P0.PlaylistPosGet", "wait 20"}, 20)}),
       "600"},
      {"play beyond the list", tenSeconds, "PlaylistItemPlay ID=0 TargetID=2147483647",
       {"P0.PlaylistGetByIndex(2147483647)"}, "500 No Playlist Item with that TargetID"},
      {"play a live item at its end", tenSeconds, "PlaylistItemPlayLive ID=0 TargetID=0",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,10,0)", "P0.FilePlayStart", "wait 200",
        "a.FileInOutGet", "P0.PlaylistPosSet(0,10,0)"},
       "600"},
      {"play-pause a running list", [](List& p) { p.Add("a"); p.states = {eKS_Running}; },
       "PlaylistItemPlayPause ID=0 TargetID=0 Position=-5",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,0,0)", "P0.FileStateGet",
        "P0.FilePlayPause(0)"},
       "600"},
      {"play-pause a paused list", [](List& p) { p.Add("a"); p.states = {eKS_Paused}; },
       "PlaylistItemPlayPause ID=0 TargetID=0 Position=2",
       {"P0.PlaylistGetByIndex(0)", "a.FileInOutGet", "P0.PlaylistPosSet(0,2,0)", "P0.FileStateGet"}, "600"},
      {"current", [](List& p) { p.current = 2; p.next = 3; }, "PlaylistItemPlayGet ID=0", {"P0.PlaylistPosGet"},
       "600 2"},
      {"next", [](List& p) { p.current = 2; p.next = 3; }, "PlaylistItemPlayNextGet ID=0", {"P0.PlaylistPosGet"},
       "600 3"},
      {"fade in", tenSeconds, "PlaylistFadeStart ID=0 TargetID=0 FadeTime=1.5",
       {"P0.PlaylistGetByIndex(0)", "a.PropsSet(transition_in::type,Fade)", "a.PropsSet(transition_in::time,1.5)",
        "P0.PlaylistPosSet(0,0,0)", "P0.FilePlayStart"},
       "600"},
      {"fade in without an item there", tenSeconds, "PlaylistFadeStart ID=0 TargetID=1 FadeTime=1.5",
       {"P0.PlaylistGetByIndex(1)"}, "500 No Playlist Item with that TargetID"},
      {"fade out before any EnginePropSet",
       [](List& p) {
         p.Add("a");
         p.states = {eKS_Running};
         p.current = 0;
       },
       "PlaylistFadeStop ID=0 FadeTime=2",
       {"P0.FileStateGet", "P0.PlaylistPosGet", "P0.PlaylistGetByIndex(0)", "a.PropsSet(transition_out::type,Fade)",
        "a.PropsSet(transition_out::time,2)", "P0.FilePlayStop(0)"},
       "600"},
      {"fade out of a stopped list", tenSeconds, "PlaylistFadeStop ID=0 FadeTime=2", {"P0.FileStateGet"}, "600"},
      {"fade out while only the background plays", [](List& p) { p.states = {eKS_Running}; },
       "PlaylistFadeStop ID=0 FadeTime=2",
       {"P0.FileStateGet", "P0.PlaylistPosGet", "P0.FilePlayStop(0)"}, "600"},
  });

  // The factory's "gpu_pipeline": exactly "true" mixes.
  for (const char* value : {"true", "True"}) {
    gpuPipeline_ = value;
    StopServer();
    Start();
    ASSERT_EQ(Ask("PlaylistCreate"), "600 0");
    ASSERT_EQ(Ask("EnginePropSet Key=a Value=b"), "600");
    List& p = *classes_->Playlist(2 + (std::string(value) == "True"));
    p.Add("a");
    p.states = {eKS_Running};
    p.current = 0;
    EXPECT_EQ(Ask("PlaylistFadeStop ID=0 FadeTime=1.5"), "600");
    EXPECT_EQ(p.items[0]->props["transition_out::type"], std::string(value) == "true" ? "mix" : "Fade") << value;
    EXPECT_EQ(p.items[0]->props["transition_out::time"], "1.5");
  }
}

TEST_F(PlaylistTest, ItemPropertiesTimesAndBreaks) {
  auto a = [](List& p) {
    auto i = p.Add("a");
    i->in = 2;
    i->out = 0;
    i->duration = 10;
    i->position = 4.25;
  };
  auto withProp = [](const char* key, const char* value) {
    return [key, value](List& p) { p.Add("a")->props[key] = value; };
  };
  const std::vector<std::string> look = {"P0.PlaylistGetByIndex(0)"};
  Run({
      {"position", a, "PlaylistItemPositionGet ID=0 TargetID=0", {look[0], "a.FilePosGet"}, "600 4.25"},
      {"position set", a, "PlaylistItemPositionSet ID=0 TargetID=0 Position=3", {look[0], "a.FilePosSet(3,0)"},
       "600"},
      {"position set negative", a, "PlaylistItemPositionSet ID=0 TargetID=0 Position=-3", look, "600"},
      {"position of no item", a, "PlaylistItemPositionGet ID=0 TargetID=1", {"P0.PlaylistGetByIndex(1)"},
       "500 No Playlist Item with that TargetID"},
      {"duration", a, "PlaylistItemDurationGet ID=0 TargetID=0", {look[0], "a.FileInOutGet"}, "600 8"},
      {"raw duration", a, "PlaylistItemDurationRawGet ID=0 TargetID=0", {look[0], "a.FileInOutGet"}, "600 10"},
      {"duration set", a, "PlaylistItemDurationSet ID=0 TargetID=0 Duration=12.50",
       {look[0], "a.PropsSet(file::duration,12.50)", "a.FileInOutSet(0,12.5)"}, "600"},
      {"duration set negative", a, "PlaylistItemDurationSet ID=0 TargetID=0 Duration=-1", look, "600"},
      {"duration set absent", a, "PlaylistItemDurationSet ID=0 TargetID=0", look, "600"},
      {"duration set not finite", a, "PlaylistItemDurationSet ID=0 TargetID=0 Duration=nan", look, "600"},
      {"external duration", nullptr, "PlaylistItemDurationGetExternal ID=0 Item=/m/x.mp4 Params=p",
       {"File.FileNameSet(/m/x.mp4,p)", "File.ObjectStart(null)", "File.PropsGet(file::info::duration)"},
       "600 12.48"},
      {"external duration of a file that does not open",
       [this](List&) { world_.answers["FileFileNameSet"] = E_FAIL; }, "PlaylistItemDurationGetExternal ID=0 Item=/m/x",
       {"File.FileNameSet(/m/x,)"}, "500 FileNameSet failed: Unspecified error (0x80004005)"},
      {"in and out", a, "PlaylistItemInOutSet ID=0 TargetID=0 CutIn=1 CutOut=5", {look[0], "a.FileInOutSet(1,5)"},
       "600"},
      {"in and out absent", a, "PlaylistItemInOutSet ID=0 TargetID=0", {look[0], "a.FileInOutSet(-1,-1)"}, "600"},
      {"item property set", a, "PlaylistItemPropSet ID=0 TargetID=0 Key=k Value=v", {look[0], "a.PropsSet(k,v)"},
       "600"},
      {"item property get", withProp("k", "v w"), "PlaylistItemPropGet ID=0 TargetID=0 Key=k",
       {look[0], "a.PropsGet(k)"}, "600 v w"},
      {"item property of no item", a, "PlaylistItemPropSet ID=0 TargetID=3 Key=k Value=v",
       {"P0.PlaylistGetByIndex(3)"}, "500 No Playlist Item with that TargetID"},
      {"start timecode", withProp("file::start_timecode", "10:00:00:00"), "PlaylistItemStartTimeGet ID=0 TargetID=0",
       {look[0], "a.PropsGet(file::start_timecode)"}, "600 10:00:00:00"},
      {"channels", withProp("file::info::audio.0::channels", "6"), "PlaylistItemAudioChannelsGet ID=0 TargetID=0",
       {look[0], "a.PropsGet(file::info::audio.0::channels)"}, "600 6"},
      {"channels not a number", withProp("file::info::audio.0::channels", "six"),
       "PlaylistItemAudioChannelsGet ID=0 TargetID=0", {look[0], "a.PropsGet(file::info::audio.0::channels)"},
       "600 0"},
      {"gain without tracks", a, "PlaylistItemGainGet ID=0 TargetID=0", {look[0], "a.AudioTracksGetCount"}, "600 0"},
      {"gain", [](List& p) { auto i = p.Add("a"); i->tracks = 2; i->trackGain = -6.5; },
       "PlaylistItemGainGet ID=0 TargetID=0",
       {look[0], "a.AudioTracksGetCount", "a.AudioTrackGetByIndex(0)", "Track.TrackGainGet(0)"}, "600 -6.5"},
      {"gain set", [](List& p) { p.Add("a")->tracks = 1; }, "PlaylistItemGainSet ID=0 TargetID=0 Gain=3",
       {look[0], "a.AudioTracksGetCount", "a.AudioTrackGetByIndex(0)", "Track.TrackGainSet(-1,3,0)"}, "600"},
      {"gain set without tracks", a, "PlaylistItemGainSet ID=0 TargetID=0 Gain=3", {look[0], "a.AudioTracksGetCount"},
       "600"},
      {"delete no breaks", a, "PlaylistItemDeleteFileBreaks ID=0 TargetID=0",
       {look[0], "a.BreaksGetCount", "a.BreaksRemoveByIndex(0,-1)"}, "600"},
      {"delete three breaks", [](List& p) { p.Add("a")->breaks = 3; }, "PlaylistItemDeleteFileBreaks ID=0 TargetID=0",
       {look[0], "a.BreaksGetCount", "a.BreaksRemoveByIndex(0,2)"}, "600"},
      {"command break", a, "PlaylistItemAddBreak ID=0 TargetID=0 Position=2 Item=cue+1 Params=a%0D%0Ab%1B",
       {look[0], "a.BreaksCommandAdd(2,cue 1,a\r\nb\x1B,null)"}, "600"},
      {"command break on no item", a, "PlaylistItemAddBreak ID=0 TargetID=4 Position=2 Item=x",
       {"P0.PlaylistGetByIndex(4)"}, "500 No Playlist Item with that TargetID"},
      {"file break after the current point",
       [](List& p) {
         p.Add("a");
         p.current = 0;
         p.fileTime = 4.5;
       },
       "PlaylistBreakAddFileCurrent ID=0 Item=/m/b.mp4",
       {"P0.PlaylistPosGet", "P0.PlaylistGetByIndex(0)", "a.BreaksAdd(5.5,null,/m/b.mp4,)"}, "600"},
  });
  EXPECT_NE(Log().find("PLIMM: a\\x0D\\x0Ab\\x1B\r\n"), std::string::npos);

  struct Rate {
    const char* value;
    const char* reply;
  } rates[] = {{"25/1", "600 25"}, {"30000/1001", "600 30"}, {"5/1", "600 0"}, {"", "600 0"}, {"7", "600 7"}};
  for (const Rate& r : rates) {
    Reset(P(0));
    P(0).Add("a")->props["file::info::video.0::r_frame_rate"] = r.value;
    EXPECT_EQ(Ask("PlaylistItemFrameRateGet ID=0 TargetID=0"), r.reply) << r.value;
  }
}

TEST_F(PlaylistTest, StartTimesAreCalendarFieldsOfA64BitTime) {
  struct Row {
    const char* timeStart;
    const char* call;  // on the item, or the reply when it starts with "500"
  } rows[] = {
      {"86400", "a.ItemStartTimeSet(1970-01-02 00:00:00.000,2)"},
      // 20:00 on the client's wall clock on 1 May 2024.
      {"1714593600", "a.ItemStartTimeSet(2024-05-01 20:00:00.000,2)"},
      {"1", "a.ItemStartTimeSet(1970-01-01 00:00:01.000,2)"},
      // After the 32-bit end of time: still a start.
      {"2147483648", "a.ItemStartTimeSet(2038-01-19 03:14:08.000,2)"},
      {"4102444800", "a.ItemStartTimeSet(2100-01-01 00:00:00.000,2)"},
      {"253402300799", "a.ItemStartTimeSet(9999-12-31 23:59:59.000,2)"},
      {"253402300800", "500 TimeStart is after the year 9999"},
      {"99999999999999999999", "a.ItemStartTimeSet(off)"},
      {"0", "a.ItemStartTimeSet(off)"},
      {"-86400", "a.ItemStartTimeSet(off)"},
      {"", "a.ItemStartTimeSet(off)"},
      {"12.5", "a.ItemStartTimeSet(off)"},
  };
  for (const Row& r : rows) {
    Reset(P(0));
    P(0).Add("a");
    world_.TakeLog();
    const std::string reply = Ask(std::string("PlaylistItemTimeSet ID=0 TargetID=0 TimeStart=") + r.timeStart);
    const std::vector<std::string> calls = world_.TakeLog();
    if (std::string(r.call).rfind("500", 0) == 0) {
      EXPECT_EQ(reply, r.call) << r.timeStart;
      EXPECT_TRUE(calls.empty()) << r.timeStart;
    } else {
      EXPECT_EQ(reply, "600") << r.timeStart;
      EXPECT_EQ(calls, (std::vector<std::string>{"P0.PlaylistGetByIndex(0)", r.call})) << r.timeStart;
    }
  }
  Reset(P(0));
  P(0).Add("a");
  EXPECT_EQ(Ask("PlaylistItemTimeSet ID=0 TargetID=0"), "600");
}

TEST_F(PlaylistTest, ClipProperties) {
  auto clip = [](List& p) {
    auto i = p.Add("a");
    i->props = {{"file::info::format_name", "mov,mp4 x"},
                {"file::info::size", "1234"},
                {"file::info::video.0::codec_name", "h264"},
                {"file::info::audio.0::codec_name", "aac lc"}};
    i->inputVideo = {};
    i->inputVideo.nWidth = 1920;
    i->inputVideo.nHeight = 1080;
    i->inputVideo.dblRate = 29.97;
    i->inputVideo.nAspectX = 16;
    i->inputVideo.nAspectY = 9;
    i->inputVideo.eInterlace = static_cast<eKInterlace>(2);
    i->inputVideo.eScaleType = eKST_Crop;
    i->inputAudio = {2, 48000, 24, 0};
  };
  Run({{"clip", clip, "PlaylistItemClipPropsGet ID=0 TargetID=0",
        {"P0.PlaylistGetByIndex(0)", "a.PropsGet(file::info::format_name)", "a.PropsGet(file::info::size)",
         "a.PropsGet(file::info::video.0::codec_name)", "a.FormatVideoGet(0)",
         "a.PropsGet(file::info::audio.0::codec_name)", "a.FormatAudioGet(0)"},
        "600 FormatName=mov%2Cmp4+x FormatSize=1234 VideoCodec=h264 VideoWidth=1920 VideoHeight=1080 "
        "VideoFrameRate=29.97 VideoAspectX=16 VideoAspectY=9 VideoInterlace=2 VideoScaleType=3 AudioCodec=aac+lc "
        "AudioSamplesPerSec=48000 AudioChannels=2 AudioBitsPerSample=24"}});
}

TEST_F(PlaylistTest, SavedFramesGoThroughATemporaryFile) {
  auto withFrame = [this](HRESULT result, bool writes) {
    return [this, result, writes](List& p) {
      CComObject<test::FakeListFrame>* f = nullptr;
      p.Add("a")->frame = test::FakeListFrame::Make(&world_, &f);
      f->saveResult = result;
      f->writeFile = writes;
      p.frame = p.items[0]->frame;
    };
  };
  const std::vector<std::string> saved = {"P0.PlaylistGetByIndex(0)", "a.FileFrameGet(1.5,0)",
                                          "Frame.FrameVideoSaveToFile"};
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  Run({
      {"saved", withFrame(S_OK, true), "PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/f.png", saved,
       "600"},
      {"without Position nothing is saved", withFrame(S_OK, true), "PlaylistItemSaveFrame ID=0 TargetID=0 Item=$DIR/g.png",
       {"P0.PlaylistGetByIndex(0)"}, "600"},
      {"no frame", [](List& p) { p.Add("a"); }, "PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/g.png",
       {"P0.PlaylistGetByIndex(0)", "a.FileFrameGet(1.5,0)"}, "600"},
      {"a failing save answers at once", withFrame(E_FAIL, false),
       "PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/f.png", saved, "500 File not written."},
      {"a save that never appears", withFrame(S_OK, false),
       "PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/h.png", Join({saved, Repeat({"wait 200"}, 50)}),
       "500 File not written."},
      {"the list's frame", withFrame(S_OK, true), "PlaylistSaveFrame ID=0 Item=$DIR/sub/list.JPEG",
       {"P0.ObjectFrameGet()", "Frame.FrameVideoSaveToFile"}, "600"},
      {"the list without a frame", nullptr, "PlaylistSaveFrame ID=0 Item=$DIR/list.bmp", {"P0.ObjectFrameGet()"},
       "600"},
  });
  // The old file was not taken for the new one; no temporary file is left.
  EXPECT_EQ(test::ReadFile(dir_ + "/f.png"), "frame");
  EXPECT_FALSE(std::ifstream(dir_ + "/h.png").good());
  EXPECT_EQ(test::ReadFile(dir_ + "/sub/list.JPEG"), "frame");
  std::string left;
  for (const char* d : {"", "/sub"}) {
    std::string cmd = "ls -A " + dir_ + d;
    FILE* ls = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, ls)) left += buf;
    ::pclose(ls);
  }
  EXPECT_EQ(left.find(".frame-"), std::string::npos) << left;

  // Paths that may not receive a frame: refused before a frame is taken.
  for (const std::string path : {std::string("f.png"), dir_ + "/../f.png", dir_ + "/f.txt", dir_ + "/none/f.png",
                                 std::string("file:///tmp/f.png"), std::string("//server/share/f.png"), dir_ + "/.png",
                                 dir_ + "/sub"}) {
    Reset(P(0));
    withFrame(S_OK, true)(P(0));
    world_.TakeLog();
    EXPECT_EQ(Ask("PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=" + UrlEncode(path)),
              "500 File not written.")
        << path;
    EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"P0.PlaylistGetByIndex(0)"})) << path;
    EXPECT_EQ(Ask("PlaylistSaveFrame ID=0 Item=" + UrlEncode(path)), "500 File not written.") << path;
  }

  // A symbolic link at the path is replaced, its target left alone.
  std::ofstream(dir_ + "/target.txt") << "keep";
  ASSERT_EQ(::symlink((dir_ + "/target.txt").c_str(), (dir_ + "/link.png").c_str()), 0);
  Reset(P(0));
  withFrame(S_OK, true)(P(0));
  EXPECT_EQ(Ask("PlaylistSaveFrame ID=0 Item=" + UrlEncode(dir_ + "/link.png")), "600");
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::ReadFile(dir_ + "/target.txt"), "keep");
}

TEST_F(PlaylistTest, ConversionFormats) {
  auto video = [](int w, int h, double rate, short ax, short ay, int interlace) {
    K_VID_PROPS p{};
    p.fccType = eKXCC_UYVY;
    p.nWidth = w;
    p.nHeight = h;
    p.nRowBytes = w * 2;
    p.dblRate = rate;
    p.nAspectX = ax;
    p.nAspectY = ay;
    p.eInterlace = static_cast<eKInterlace>(interlace);
    p.eScaleType = eKST_LetterBox;
    return p;
  };
  auto formats = [video](List& p) {
    p.video = {{video(1920, 1080, 25, 16, 9, 0), "1080p25"},
               {video(1280, 720, 50, 16, 9, 0), "720p50"},
               {video(720, 576, 25, 4, 3, 2), "PAL"},
               {video(1920, 1080, 29.97, 0, 0, 0), "1080p29.97"},
               {video(1920, 1080, 29, 16, 9, 0), "1080p29"}};
    p.audio = {{{2, 48000, 16, 0}, "48k 2ch"}, {{8, 48000, 24, 0}, "48k 8ch"}};
  };
  auto reads = [](int n, const char* kind = "Video") {
    std::vector<std::string> calls = {std::string("P0.Format") + kind + "GetCount(1)"};
    for (int i = 0; i < n; ++i) calls.push_back(std::string("P0.Format") + kind + "GetByIndex(1," + std::to_string(i) + ")");
    return calls;
  };
  const std::string uyvy = "fcc=59565955";
  Run({
      {"list", formats, "PlaylistVideoFormatGetList ID=0", reads(5),
       "600-5|600-1080p25|600-720p50|600-PAL|600-1080p29.97|600 1080p29"},
      {"empty list", nullptr, "PlaylistVideoFormatGetList ID=0", reads(0), "600 0"},
      {"count", formats, "PlaylistVideoFormatGetListCount ID=0", {"P0.FormatVideoGetCount(1)"}, "600 5"},
      {"no filter finds the first", formats, "PlaylistVideoFormatGet ID=0", reads(1), "600 1"},
      {"by width", formats, "PlaylistVideoFormatGet ID=0 VideoWidth=1280", reads(2), "600 2"},
      {"the last entry is examined", formats, "PlaylistVideoFormatGet ID=0 VideoFrameRate=29.5 VideoAspectX=16",
       reads(5), "600 5"},
      {"29.97 matches 29.97 first", formats, "PlaylistVideoFormatGet ID=0 VideoFrameRate=29.97", reads(4), "600 4"},
      {"by aspect and interlace", formats, "PlaylistVideoFormatGet ID=0 VideoAspectX=4 VideoAspectY=3 VideoInterlace=2",
       reads(3), "600 3"},
      {"none", formats, "PlaylistVideoFormatGet ID=0 VideoHeight=2160", reads(5), "600 0"},
      {"none in an empty list", nullptr, "PlaylistVideoFormatGet ID=0", reads(0), "600 0"},
      {"name", formats, "PlaylistVideoFormatNameGet ID=0 TargetID=2", {"P0.FormatVideoGetByIndex(1,2)"}, "600 PAL"},
      {"width", formats, "PlaylistVideoFormatWidthGet ID=0 TargetID=1", {"P0.FormatVideoGetByIndex(1,1)"}, "600 1280"},
      {"height", formats, "PlaylistVideoFormatHeightGet ID=0 TargetID=2", {"P0.FormatVideoGetByIndex(1,2)"}, "600 576"},
      {"rate", formats, "PlaylistVideoFormatFrameRateGet ID=0 TargetID=3", {"P0.FormatVideoGetByIndex(1,3)"},
       "600 29.97"},
      {"aspect 16:9", formats, "PlaylistVideoFormatAspectRatioGet ID=0 TargetID=0", {"P0.FormatVideoGetByIndex(1,0)"},
       "600 1.77777777777778"},
      {"aspect 4:3", formats, "PlaylistVideoFormatAspectRatioGet ID=0 TargetID=2", {"P0.FormatVideoGetByIndex(1,2)"},
       "600 1.33333333333333"},
      {"aspect 0:0", formats, "PlaylistVideoFormatAspectRatioGet ID=0 TargetID=3", {"P0.FormatVideoGetByIndex(1,3)"},
       "600 1.77777777777778"},
      {"props", formats, "PlaylistVideoFormatPropsGet ID=0 TargetID=2", {"P0.FormatVideoGetByIndex(1,2)"},
       "600  VideoWidth=720 VideoHeight=576 VideoFrameRate=25 VideoAspectX=4 VideoAspectY=3 VideoInterlace=2 "
       "VideoScaleType=2"},
      {"read beyond the list", formats, "PlaylistVideoFormatWidthGet ID=0 TargetID=5",
       {"P0.FormatVideoGetByIndex(1,5)"}, "500 No format with that TargetID"},
      {"read of a negative index", formats, "PlaylistVideoFormatNameGet ID=0 TargetID=-1",
       {"P0.FormatVideoGetByIndex(1,-1)"}, "500 No format with that TargetID"},
      {"set beyond the list sets nothing", formats, "PlaylistVideoFormatSet ID=0 TargetID=5 ColorSpace=v210",
       {"P0.FormatVideoGetByIndex(1,5)"}, "500 No format with that TargetID"},
      {"set keeps the scale type", formats, "PlaylistVideoFormatSet ID=0 TargetID=1",
       {"P0.FormatVideoGetByIndex(1,1)",
        "P0.FormatVideoSet(1," + uyvy + " 1280x720 row=2560 il=0 ar=16:9 rate=50 scale=2)"},
       "600"},
      {"set without keeping the aspect", formats,
       "PlaylistVideoFormatSet ID=0 TargetID=1 SetKeepAspect=true KeepAspect=false ColorSpace=v210",
       {"P0.FormatVideoGetByIndex(1,1)", "P0.FormatVideoSet(1,fcc=30313276 1280x720 row=2560 il=0 ar=16:9 rate=50 scale=4)"},
       "600"},
      {"set keeping the aspect; a lower-case name is no name", formats,
       "PlaylistVideoFormatSet ID=0 TargetID=0 SetKeepAspect=1 KeepAspect=1 ColorSpace=rgb32",
       {"P0.FormatVideoGetByIndex(1,0)",
        "P0.FormatVideoSet(1," + uyvy + " 1920x1080 row=3840 il=0 ar=16:9 rate=25 scale=0)"},
       "600"},
      {"custom", formats,
       "PlaylistVideoFormatCustomSet ID=0 VideoWidth=1024 VideoHeight=576 VideoInterlace=1 VideoAspectX=65552 "
       "VideoAspectY=9 VideoFPS=59.94 ColorSpace=ARGB32",
       {"P0.FormatVideoGetByIndex(1,0)",
        "P0.FormatVideoSet(1,fcc=773C9AC0 1024x576 row=0 il=1 ar=16:9 rate=59.94 scale=0)"},
       "600"},
      {"custom without values passes -1", formats, "PlaylistVideoFormatCustomSet ID=0",
       {"P0.FormatVideoGetByIndex(1,0)", "P0.FormatVideoSet(1," + uyvy + " -1x-1 row=0 il=-1 ar=-1:-1 rate=-1 scale=0)"},
       "600"},
      {"audio list", formats, "PlaylistAudioFormatGetList ID=0", reads(2, "Audio"), "600-2|600-48k 2ch|600 48k 8ch"},
      {"audio count", formats, "PlaylistAudioFormatGetListCount ID=0", {"P0.FormatAudioGetCount(1)"}, "600 2"},
      {"audio search", formats, "PlaylistAudioFormatGet ID=0 AudioChannels=8 AudioSamplesPerSec=48000", reads(2, "Audio"),
       "600 2"},
      {"audio search, none", formats, "PlaylistAudioFormatGet ID=0 AudioBitsPerSample=32", reads(2, "Audio"), "600 0"},
      {"audio set", formats, "PlaylistAudioFormatSet ID=0 TargetID=1",
       {"P0.FormatAudioGetByIndex(1,1)", "P0.FormatAudioSet(1,8,48000,24)"}, "600"},
      {"audio set beyond the list", formats, "PlaylistAudioFormatSet ID=0 TargetID=2", {"P0.FormatAudioGetByIndex(1,2)"},
       "500 No format with that TargetID"},
  });
}

TEST_F(PlaylistTest, PreviewAndAudioOutput) {
  auto devices = [](const char* list) { return [list](List& p) { p.props["audio_renderer.list"] = list; }; };
  Run({
      {"output gains", [](List& p) { p.tracks = 1; }, "PlaylistAudioOutputSet ID=0 Out0=-3",
       {"P0.AudioTracksGetCount", "P0.AudioTrackGetByIndex(0)", "Track.TrackGainSet(0,-3,0)",
        "Track.TrackGainSet(1,-1,0)"},
       "600"},
      {"output gains without tracks", nullptr, "PlaylistAudioOutputSet ID=0 Out0=-3 Out1=2", {"P0.AudioTracksGetCount"},
       "600"},
      {"preview volume -12.5", [](List& p) { p.attenuation = -12.5; }, "PlaylistAudioPreviewGet ID=0",
       {"P0.PreviewAudioVolumeGet(,-1)"}, "600 -12"},
      {"preview volume -13.5", [](List& p) { p.attenuation = -13.5; }, "PlaylistAudioPreviewGet ID=0",
       {"P0.PreviewAudioVolumeGet(,-1)"}, "600 -14"},
      {"preview volume set", nullptr, "PlaylistAudioPreviewSet ID=0 Volume=-6", {"P0.PreviewAudioVolumeSet(,-1,-6)"},
       "600"},
      {"window", nullptr, "PlaylistPreviewWindowSet ID=0 Window=-2", {"P0.PreviewWindowSet(,-2)"}, "600"},
      {"window of 32 bits widened with its sign", nullptr, "PlaylistPreviewWindowSet ID=0 Window=$FFFFFFFE",
       {"P0.PreviewWindowSet(,-2)"}, "600"},
      {"enable without Audio", nullptr, "PlaylistPreviewEnable ID=0 Video=1", {"P0.PreviewEnable(,-1,1)"}, "600"},
      {"cursor on", nullptr, "PlaylistPreviewCursor ID=0 Active=true", {"P0.PreviewSetCursor(,32512)"}, "600"},
      {"cursor off", nullptr, "PlaylistPreviewCursor ID=0", {"P0.PreviewSetCursor(,0)"}, "600"},
      {"crop", nullptr, "PlaylistPreviewCropSet ID=0 Left=10,5", {"P0.PropsSet(preview.crop,10.5%,%,%,%)"}, "600"},
      {"crop of four", nullptr, "PlaylistPreviewCropSet ID=0 Left=10 Top=0 Right=10 Bottom=0",
       {"P0.PropsSet(preview.crop,10%,0%,10%,0%)"}, "600"},
      {"devices", devices(" Speakers , HDMI 1,,Line\t"), "PlaylistPreviewAudioDeviceGetList ID=0",
       {"P0.PropsGet(audio_renderer.list)"}, "600-4|600-Speakers|600-HDMI 1|600-|600 Line"},
      {"no devices is one empty name", devices(""), "PlaylistPreviewAudioDeviceGetList ID=0",
       {"P0.PropsGet(audio_renderer.list)"}, "600-1|600 "},
      {"a trailing comma", devices("a,"), "PlaylistPreviewAudioDeviceGetListCount ID=0",
       {"P0.PropsGet(audio_renderer.list)"}, "600 2"},
      {"device set", nullptr, "PlaylistPreviewAudioDeviceSet ID=0 TargetIdent=HDMI+1",
       {"P0.PropsSet(audio_renderer,HDMI 1)"}, "600"},
      {"device get", [](List& p) { p.props["audio_renderer"] = "HDMI 1"; }, "PlaylistPreviewAudioDeviceGet ID=0",
       {"P0.PropsGet(audio_renderer)"}, "600 HDMI 1"},
  });
}

// A TargetID is a 0-based index: -1 (also an absent or mistyped one, or
// $FFFFFFFF) would be the playlist's current item and -2 its next. Every item
// command refuses them before the playlist is asked for an item.
TEST_F(PlaylistTest, NegativeTargetIdsNameNoItem) {
  const char* commands[] = {
      "PlaylistItemCue", "PlaylistItemPlay", "PlaylistItemPlayLive", "PlaylistItemPlayPause",
      "PlaylistFadeStart", "PlaylistItemChangeCommand", "PlaylistItemGet", "PlaylistItemDelete",
      "PlaylistItemMove", "PlaylistItemPositionGet", "PlaylistItemPositionSet", "PlaylistItemDurationGet",
      "PlaylistItemDurationRawGet", "PlaylistItemDurationSet", "PlaylistItemInOutSet", "PlaylistItemPropSet",
      "PlaylistItemPropGet", "PlaylistItemTimeSet", "PlaylistItemStartTimeGet", "PlaylistItemFrameRateGet",
      "PlaylistItemAudioChannelsGet", "PlaylistItemClipPropsGet", "PlaylistItemGainGet", "PlaylistItemGainSet",
      "PlaylistItemDeleteFileBreaks", "PlaylistItemAddBreak", "PlaylistItemSaveFrame"};
  P(0).Add("a");
  P(0).current = 0;
  P(0).next = 0;
  for (const char* command : commands)
    for (const char* target : {" TargetID=-1", " TargetID=$FFFFFFFF", " TargetID=-2", ""}) {
      world_.TakeLog();
      EXPECT_EQ(Ask(std::string(command) + " ID=0" + target + " Position=1 Duration=1 Key=k"),
                "500 No Playlist Item with that TargetID")
          << command << target;
      EXPECT_TRUE(world_.TakeLog().empty()) << command << target;
    }
  for (const char* position : {" Position=-1", ""}) {
    EXPECT_EQ(Ask(std::string("PlaylistItemChangeFile ID=0 Item=b NoWaitFileUnlock=1") + position), "600 -1");
    EXPECT_TRUE(world_.TakeLog().empty()) << position;
  }
}

// Waits in loops end once shut-down begins: the file test gives up at the
// pause that reports it, and the file add's retries too.
TEST_F(PlaylistTest, ShutDownEndsTheWaits) {
  int waits = 0;
  onWait_ = [this, &waits](int ms) {
    world_.Note("wait " + std::to_string(ms));
    if (++waits == 3) server_->Tables().BeginClosing();
  };
  EXPECT_EQ(Ask(Expand("PlaylistItemAddFile ID=0 Item=$DIR/none.mp4")), "600 -1");
  EXPECT_EQ(world_.TakeLog(), Repeat({"wait 200"}, 3));
  EXPECT_EQ(Ask("PlaylistPlay ID=0"), "500 The engine is closing");
}

// Clients poll the status of playlists and list one while others create and
// close playlists: the tables grow under the pollers' look-ups.
TEST_F(PlaylistTest, PollsWhileOtherClientsCreateAndClose) {
  auto nested = P(0).Add("nested", eKPIT_Playlist);
  nested->inner = server_->Tables().GetObject(ObjectKind::kPlaylist, 1);
  P(0).Add("say hi", eKPIT_Command);
  P(0).states = {eKS_Running};
  P(1).states = {eKS_Paused};
  world_.recording = false;
  std::atomic<int> bad{0};
  EachClientAtOnce(6, [&](test::LineClient& c, int i) {
    for (int n = 0; n < 40; ++n) {
      std::string reply;
      if (i < 2) {
        reply = Ask(c, "PlaylistCreate");
        if (reply.rfind("600 ", 0) == 0) reply = Ask(c, "PlaylistClose ID=" + reply.substr(4));
        if (reply != "600") ++bad;
      } else if (i < 4) {
        reply = Ask(c, "PlaylistStateGet IDs=0-1 WithPlaylistPos=1 WithFilePos=1 WithPlayRate=1");
        if (reply.rfind("600  State0=3 PlaylistCount0=2 ", 0) != 0 || reply.find(" State1=2 ") == std::string::npos)
          ++bad;
      } else {
        reply = Ask(c, "PlaylistItemGetList ID=0");
        if (reply != "600-2|600-Type=Playlist Item=1|600 Type=Command Item=say hi") ++bad;
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kPlaylist), 2 + 2 * 40);
}

// The family helpers' own rules, beside the commands that use them.
TEST(FamilyHelpers, FormatSearchColourSpacesAndIds) {
  EXPECT_EQ(FindFormat(0, [](int32_t) { return true; }), 0);
  EXPECT_EQ(FindFormat(3, [](int32_t i) { return i == 0; }), 1);
  EXPECT_EQ(FindFormat(3, [](int32_t i) { return i == 2; }), 3);
  EXPECT_EQ(FindFormat(3, [](int32_t i) { return i == 3; }), 0);

  struct Space {
    const char* name;
    bool full, eleven;
  } spaces[] = {{"RGB32", true, true}, {"NV12", true, true}, {"YVYU", true, true}, {"r210", true, false},
                {"v210", true, false}, {"MJPG", true, false}, {"rgb32", false, false}, {"", false, false},
                {"RGB32 ", false, false}};
  for (const Space& s : spaces) {
    eKXCC fcc = eKXCC_Default;
    EXPECT_EQ(ApplyColorSpace(s.name, ColorSpaceSet::kFull, &fcc), s.full) << s.name;
    fcc = eKXCC_Default;
    EXPECT_EQ(ApplyColorSpace(s.name, ColorSpaceSet::kEleven, &fcc), s.eleven) << s.name;
    if (!s.eleven) EXPECT_EQ(fcc, eKXCC_Default) << s.name;
  }
  EXPECT_EQ(ParseIdList("0-2-5"), (std::vector<int32_t>{0, 2, 5}));
  EXPECT_EQ(ParseIdList("$10"), (std::vector<int32_t>{16}));
  for (const char* bad : {"", "-", "1--2", "1-", "x", "4294967296", "1 2"}) EXPECT_THROW(ParseIdList(bad), EngineError) << bad;
  EXPECT_EQ(LogSafeText(std::string("a\0b\x7F\t", 5)), "a\\x00b\\x7F\\x09");
}

}  // namespace
}  // namespace caldre::host
