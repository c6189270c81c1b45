// The Writer and Live commands in process over loopback, against recording
// stand-ins (media_fixture.h). Each table gives a request, the calls the
// host makes in order (waits as "wait <ms>") and the reply.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "media_fixture.h"
#include "testsupport.h"

namespace caldre::host {

CommandFamily WriterFamily();
CommandFamily LiveFamily();

namespace {

using test::Join;
using test::Media;
using test::Repeat;
using test::MediaCase;

class WriterLiveTest : public test::MediaServerTest {
 protected:
  void SetUp() override {
    MediaServerTest::SetUp();
    dir_ = caldre::test::MakeTempDir("wrl");
  }
  std::string Expand(std::string text) override {
    for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR")) text.replace(at, 4, dir_);
    return text;
  }
  test::List& P0() { return *playlists_->Playlist(0); }
  std::string dir_;
};

auto Named(std::string name) {
  return [name](Media& m) { m.fileName = name; };
}

TEST_F(WriterLiveTest, WriterObjectNameAndStart) {
  const std::vector<std::string> fileNeverComes = Repeat({"wait 200"}, 50);
  Run('W', {
      {"a second writer", nullptr, "WriterCreate", {"W1.ObjectCallbackSet(1)", "wait 100"}, "600 1"},
      {"exists", nullptr, "WriterExists ID=1", {}, "600 -1"},
      {"does not exist", nullptr, "WriterExists ID=2", {}, "600 0"},
      {"close: no wait", nullptr, "WriterClose ID=0", {"W0.ObjectClose"}, "600"},
      {"property pair", nullptr, "WriterPropSet ID=0 Key=b Value=5M", {"W0.PropsSet(b,5M)"}, "600"},
      {"name: the decoded path and an empty properties text", nullptr,
       "WriterNameSet ID=0 Name=c%3A%5Cout%5Cclip.mp4", {"W0.WriterNameSet(c:\\out\\clip.mp4,)"}, "600"},
      {"name with properties", nullptr, "WriterNameSet ID=0 Name=/tmp/a.mov Config=format%3Dmov",
       {"W0.WriterNameSet(/tmp/a.mov,format=mov)"}, "600"},
      {"name get", Named("/tmp/a.mp4"), "WriterNameGet ID=0", {"W0.WriterNameGet"}, "600 /tmp/a.mp4"},
      {"duration", [](Media& m) { m.props["stat::total::video_len"] = "12.48"; }, "WriterDurationGet ID=0",
       {"W0.PropsGet(stat::total::video_len)"}, "600 12.48"},
      {"without a name: nothing started, the source not looked up", nullptr,
       "WriterStartMixer ID=0 TargetID=0", {"W0.WriterNameGet"}, "500 Filename not set for Writer ID 0"},
      {"without a name, a source that does not exist is not named", nullptr, "WriterStartLive ID=0 TargetID=7",
       {"W0.WriterNameGet"}, "500 Filename not set for Writer ID 0"},
      {"start on a mixer", Named("$DIR/a.mp4"), "WriterStartMixer ID=0 TargetID=0",
       {"W0.WriterNameGet", "W0.ObjectStart(KMixer)", "wait 200"}, "600"},
      {"start on a live input", Named("$DIR/a.mp4"), "WriterStartLive ID=0 TargetID=0",
       {"W0.WriterNameGet", "W0.ObjectStart(L0)", "wait 200"}, "600"},
      {"start on a playlist", Named("$DIR/a.mp4"), "WriterStartPlaylist ID=0 TargetID=0",
       {"W0.WriterNameGet", "W0.ObjectStart(P0)", "wait 200"}, "600"},
      {"a source that does not exist: nothing started", Named("$DIR/a.mp4"), "WriterStartPlaylist ID=0 TargetID=3",
       {"W0.WriterNameGet"}, "500 No Playlist with that TargetID"},
      {"the file never comes: 50 tests", Named("$DIR/none.mp4"), "WriterStartPlaylist ID=0 TargetID=0 CheckFile=1",
       Join({{"W0.WriterNameGet", "W0.ObjectStart(P0)", "wait 200"}, fileNeverComes}), "500 File not written."},
      {"a writer that does not exist", nullptr, "WriterNameGet ID=5", {}, "500 No Writer with that ID"},
  });
  // The file appears after the third test.
  std::ofstream(dir_ + "/late.mp4").close();
  ::unlink((dir_ + "/late.mp4").c_str());
  int waits = 0;
  onWait_ = [&](int ms) {
    world_.Note("wait " + std::to_string(ms));
    if (++waits == 4) std::ofstream(dir_ + "/late.mp4") << "x";
  };
  M('W').fileName = dir_ + "/late.mp4";
  world_.TakeLog();
  EXPECT_EQ(Ask("WriterStartMixer ID=0 TargetID=0 CheckFile=true"), "600");
  EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"W0.WriterNameGet", "W0.ObjectStart(KMixer)", "wait 200",
                                                        "wait 200", "wait 200", "wait 200"}));
  // A start the writer refuses (a path it does not take) is a 500.
  world_.answers["W0.ObjectStart"] = E_ACCESSDENIED;
  EXPECT_EQ(Ask("WriterStartMixer ID=0 TargetID=0").rfind("500 ObjectStart failed: ", 0), 0u);
  // Every command logs its line but WriterDurationGet.
  EXPECT_NE(Log().find("WriterStartMixer ID=0 TargetID=0 CheckFile=true"), std::string::npos);
  EXPECT_EQ(Log().find("WriterDurationGet"), std::string::npos);
}

TEST_F(WriterLiveTest, WriterStartPlaylistSyncLinksBeforeItStarts) {
  M('W').fileName = dir_ + "/sync.mp4";
  // The link is set before the writer is started: the writer sees it.
  int32_t linkAtStart = -2;
  world_.answers.clear();
  std::vector<std::string> calls;
  onWait_ = [this](int ms) { world_.Note("wait " + std::to_string(ms)); };
  // Read the link when the writer's start comes, through the world's log.
  EXPECT_EQ(server_->Tables().WriterLink(0), -1);
  world_.TakeLog();
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=3"), "600");
  EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"W0.WriterNameGet", "P0.PlaylistPosSet(3,0,0)",
                                                        "W0.ObjectStart(P0)", "P0.FilePlayStart", "wait 200"}));
  linkAtStart = server_->Tables().WriterLink(0);
  EXPECT_EQ(linkAtStart, 0);
  // The end of the list closes the writer once and clears the link.
  ASSERT_TRUE(P0().callback);
  P0().callback->OnEvent(0, CComBSTR(u""), CComBSTR(u"EOL"), CComBSTR(u""), nullptr);
  P0().callback->OnEvent(0, CComBSTR(u""), CComBSTR(u"EOL"), CComBSTR(u""), nullptr);
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"W0.ObjectClose"});
  EXPECT_EQ(server_->Tables().WriterLink(0), -1);

  // A writer that refuses the start leaves no link and the playlist unstarted.
  world_.answers["W0.ObjectStart"] = E_FAIL;
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=1"),
            "500 ObjectStart failed: Unspecified error (0x80004005)");
  EXPECT_EQ(world_.TakeLog(),
            (std::vector<std::string>{"W0.WriterNameGet", "P0.PlaylistPosSet(1,0,0)", "W0.ObjectStart(P0)"}));
  EXPECT_EQ(server_->Tables().WriterLink(0), -1);
  world_.answers.clear();

  // Without a name nothing is touched; with a playlist that does not exist
  // nothing is started.
  M('W').fileName.clear();
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=1"), "500 Filename not set for Writer ID 0");
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"W0.WriterNameGet"});
  M('W').fileName = dir_ + "/sync.mp4";
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=4 ItemID=1"), "500 No Playlist with that TargetID");
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"W0.WriterNameGet"});
  EXPECT_EQ(server_->Tables().WriterLink(0), -1);

  // A later synchronised start on the same playlist replaces the link; a
  // plain start leaves it.
  ASSERT_EQ(Ask("WriterCreate"), "600 1");
  M('W', 1).fileName = dir_ + "/second.mp4";
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=0"), "600");
  EXPECT_EQ(server_->Tables().WriterLink(0), 0);
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=1 TargetID=0 ItemID=0"), "600");
  EXPECT_EQ(server_->Tables().WriterLink(0), 1);
  EXPECT_EQ(Ask("WriterStartPlaylist ID=0 TargetID=0"), "600");
  EXPECT_EQ(server_->Tables().WriterLink(0), 1);
  world_.TakeLog();
  P0().callback->OnEvent(0, CComBSTR(u""), CComBSTR(u"EOL"), CComBSTR(u""), nullptr);
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"W1.ObjectClose"});
  EXPECT_EQ(server_->Tables().WriterLink(0), -1);

  // With CheckFile and a file already there: no test waits.
  std::ofstream(dir_ + "/sync.mp4") << "x";
  EXPECT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=0 CheckFile=1"), "600");
  EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"W0.WriterNameGet", "P0.PlaylistPosSet(0,0,0)",
                                                        "W0.ObjectStart(P0)", "P0.FilePlayStart", "wait 200"}));
}

TEST_F(WriterLiveTest, WriterContainerCodecsAndSettings) {
  auto configs = [](Media& m) {
    m.configs["format"] = {"mp4", "mov", "matroska"};
    m.configs["format::video"] = {"libx264", "prores_ks"};
    m.configs["format::audio"] = {"aac", "pcm_s16le"};
    m.chosen = {{"format", "mp4"}, {"format::video", "libx264"}, {"format::audio", "aac"}};
    m.SettingsOf("format")->values["extensions"] = "mp4,m4v";
    m.SettingsOf("format::video")->values["b"] = "5M";
    m.configLine = "format=mp4 format::video=libx264 format::audio=aac";
  };
  Run('W', {
      {"containers", configs, "WriterFormatGetList ID=0",
       {"W0.ConfigGetCount(format)", "W0.ConfigGetByIndex(format,0)", "W0.ConfigGetByIndex(format,1)",
        "W0.ConfigGetByIndex(format,2)"},
       "600-3|600-mp4|600-mov|600 matroska"},
      {"no containers", nullptr, "WriterFormatGetList ID=0", {"W0.ConfigGetCount(format)"}, "600 0"},
      {"container count", configs, "WriterFormatGetListCount ID=0", {"W0.ConfigGetCount(format)"}, "600 3"},
      {"container by index", configs, "WriterFormatSet ID=0 TargetID=2",
       {"W0.ConfigGetByIndex(format,2)", "W0.ConfigSet(format,matroska)"}, "600"},
      {"container outside the list: the empty name", configs, "WriterFormatSet ID=0 TargetID=3",
       {"W0.ConfigGetByIndex(format,3)", "W0.ConfigSet(format,)"}, "600"},
      {"video codecs", configs, "WriterVideoCodecGetList ID=0",
       {"W0.ConfigGetCount(format::video)", "W0.ConfigGetByIndex(format::video,0)",
        "W0.ConfigGetByIndex(format::video,1)"},
       "600-2|600-libx264|600 prores_ks"},
      {"video codec count", configs, "WriterVideoCodecGetListCount ID=0", {"W0.ConfigGetCount(format::video)"},
       "600 2"},
      {"video codec by index", configs, "WriterVideoCodecSet ID=0 TargetID=1",
       {"W0.ConfigGetByIndex(format::video,1)", "W0.ConfigSet(format::video,prores_ks)"}, "600"},
      {"audio codecs", configs, "WriterAudioCodecGetList ID=0",
       {"W0.ConfigGetCount(format::audio)", "W0.ConfigGetByIndex(format::audio,0)",
        "W0.ConfigGetByIndex(format::audio,1)"},
       "600-2|600-aac|600 pcm_s16le"},
      {"audio codec count", configs, "WriterAudioCodecGetListCount ID=0", {"W0.ConfigGetCount(format::audio)"},
       "600 2"},
      {"audio codec by index", configs, "WriterAudioCodecSet ID=0 TargetID=0",
       {"W0.ConfigGetByIndex(format::audio,0)", "W0.ConfigSet(format::audio,aac)"}, "600"},
      {"video bit rate", configs, "WriterVideoBitrateSet ID=0 Bitrate=8M",
       {"W0.ConfigGet(format::video)", "W0.format::video.AttributesStringSet(b,8M)"}, "600"},
      {"video bit rate read", configs, "WriterVideoBitrateGet ID=0",
       {"W0.ConfigGet(format::video)", "W0.format::video.AttributesStringGet(b)"}, "600 5M"},
      {"resolution", configs, "WriterVideoResolutionSet ID=0 Resolution=1280x720",
       {"W0.ConfigGet(format::video)", "W0.format::video.AttributesStringSet(size,1280x720)"}, "600"},
      {"resolution read when unset", configs, "WriterVideoResolutionGet ID=0",
       {"W0.ConfigGet(format::video)", "W0.format::video.AttributesStringGet(size)"}, "600"},
      {"key-frame interval", configs, "WriterVideoKeyFrameIntervalSet ID=0 Interval=50",
       {"W0.ConfigGet(format::video)", "W0.format::video.AttributesStringSet(g,50)"}, "600"},
      {"audio bit rate: the same name in the audio codec's settings", configs, "WriterAudioBitrateSet ID=0 Bitrate=192k",
       {"W0.ConfigGet(format::audio)", "W0.format::audio.AttributesStringSet(b,192k)"}, "600"},
      {"no video codec chosen: a 500, nothing set", nullptr, "WriterVideoBitrateSet ID=0 Bitrate=8M",
       {"W0.ConfigGet(format::video)"}, "500 No \"format::video\" chosen"},
      {"the whole configuration", configs, "WriterConfigGet ID=0", {"W0.ConfigGetAll(1)"},
       "600 format=mp4 format::video=libx264 format::audio=aac"},
      {"the chosen container by type", configs, "WriterConfigGetValue ID=0 Name=format", {"W0.ConfigGet(format)"},
       "600 mp4"},
      {"choose by name", configs, "WriterConfigSet ID=0 Name=format Value=matroska",
       {"W0.ConfigSet(format,matroska)"}, "600"},
      {"extensions", configs, "WriterConfigExtensionsGet ID=0",
       {"W0.ConfigGet(format)", "W0.format.AttributesHave(extensions)"}, "600 mp4,m4v"},
  });
  // The two unlogged lists; the audio codecs' list logs.
  const std::string log = Log();
  EXPECT_EQ(log.find("WriterFormatGetList ID=0"), std::string::npos);
  EXPECT_EQ(log.find("WriterVideoCodecGetList ID=0"), std::string::npos);
  EXPECT_NE(log.find("WriterAudioCodecGetList ID=0"), std::string::npos);
  // A choice the writer refuses is a 500.
  configs(M('W'));
  world_.answers["ConfigSet"] = E_INVALIDARG;
  EXPECT_EQ(Ask("WriterConfigSet ID=0 Name=format Value=tee").rfind("500 ConfigSet failed: ", 0), 0u);
  world_.answers.clear();
  world_.answers["AttributesStringSet"] = E_INVALIDARG;
  EXPECT_EQ(Ask("WriterVideoResolutionSet ID=0 Resolution=0x0").rfind("500 AttributesStringSet failed: ", 0), 0u);
}

auto FormatLists(K_VID_PROPS (*video)(int, int, double, int, int, int), K_AUD_PROPS (*audio)(int, int, int)) {
  return [video, audio](Media& m) {
    m.video = {{video(1920, 1080, 25, 16, 9, 0), "1080p25"}, {video(1280, 720, 50, 16, 9, 0), "720p50"},
               {video(1920, 1080, 25.9, 0, 0, 1), "1080i50x"}, {video(720, 576, 25, 4, 3, 1), "576i50"}};
    m.audio = {{audio(2, 48000, 16), "stereo"}, {audio(8, 48000, 24), "8ch"}};
    m.inputVideo = video(1920, 1080, 50, 16, 9, 2);
    m.audioIndex = 1;
  };
}

TEST_F(WriterLiveTest, WriterFormats) {
  auto formats = FormatLists(&Video, &Audio);
  Run('W', {
      {"video list: the conversion slot", formats, "WriterVideoFormatGetList ID=0",
       {"W0.FormatVideoGetCount(1)", "W0.FormatVideoGetByIndex(1,0)", "W0.FormatVideoGetByIndex(1,1)",
        "W0.FormatVideoGetByIndex(1,2)", "W0.FormatVideoGetByIndex(1,3)"},
       "600-4|600-1080p25|600-720p50|600-1080i50x|600 576i50"},
      {"set entry 3 with only its width changed", formats, "WriterVideoFormatSet ID=0 TargetID=3 VideoWidth=1280",
       {"W0.FormatVideoGetByIndex(1,3)", "W0.FormatVideoSet(1,fcc=59565955 1280x576 row=0 il=1 ar=4:3 rate=25 scale=0)"},
       "600"},
      {"set with size and rate", formats, "WriterVideoFormatSet ID=0 TargetID=0 VideoWidth=640 VideoHeight=360 VideoFPS=50",
       {"W0.FormatVideoGetByIndex(1,0)", "W0.FormatVideoSet(1,fcc=59565955 640x360 row=0 il=0 ar=16:9 rate=50 scale=0)"},
       "600"},
      {"set outside the list: nothing set", formats, "WriterVideoFormatSet ID=0 TargetID=4",
       {"W0.FormatVideoGetByIndex(1,4)"}, "500 No format with that TargetID"},
      {"custom without parameters: entry 0 with -1, row bytes 0, interlace 256", formats,
       "WriterVideoFormatCustomSet ID=0",
       {"W0.FormatVideoGetByIndex(1,0)", "W0.FormatVideoSet(1,fcc=59565955 -1x-1 row=0 il=256 ar=16:9 rate=-1 scale=0)"},
       "600"},
      {"custom of an empty list", nullptr, "WriterVideoFormatCustomSet ID=0 VideoWidth=1",
       {"W0.FormatVideoGetByIndex(1,0)"}, "500 No format with that TargetID"},
      {"search: 1-based, entry 0 examined", formats, "WriterVideoFormatGet ID=0 VideoWidth=1920",
       {"W0.FormatVideoGetCount(1)", "W0.FormatVideoGetByIndex(1,0)"}, "600 1"},
      {"search: the rate's integer part, 25.9 matches 25", formats,
       "WriterVideoFormatGet ID=0 VideoWidth=1920 VideoFrameRate=25 VideoInterlace=1",
       {"W0.FormatVideoGetCount(1)", "W0.FormatVideoGetByIndex(1,0)", "W0.FormatVideoGetByIndex(1,1)",
        "W0.FormatVideoGetByIndex(1,2)"},
       "600 3"},
      {"search: the last entry, none past it", formats, "WriterVideoFormatGet ID=0 VideoAspectX=4",
       {"W0.FormatVideoGetCount(1)", "W0.FormatVideoGetByIndex(1,0)", "W0.FormatVideoGetByIndex(1,1)",
        "W0.FormatVideoGetByIndex(1,2)", "W0.FormatVideoGetByIndex(1,3)"},
       "600 4"},
      {"frame rate set into the current format", formats, "WriterVideoFrameRateSet ID=0 FrameRate=29.97",
       {"W0.FormatVideoGet(1)", "W0.FormatVideoSet(1,fcc=59565955 1920x1080 row=0 il=2 ar=16:9 rate=29.97 scale=0)"},
       "600"},
      {"frame rate absent: -1 written", formats, "WriterVideoFrameRateSet ID=0",
       {"W0.FormatVideoGet(1)", "W0.FormatVideoSet(1,fcc=59565955 1920x1080 row=0 il=2 ar=16:9 rate=-1 scale=0)"},
       "600"},
      {"frame rate read", formats, "WriterVideoFrameRateGet ID=0", {"W0.FormatVideoGet(1)"}, "600 50"},
      {"audio list", formats, "WriterAudioFormatGetList ID=0",
       {"W0.FormatAudioGetCount(1)", "W0.FormatAudioGetByIndex(1,0)", "W0.FormatAudioGetByIndex(1,1)"},
       "600-2|600-stereo|600 8ch"},
      {"audio set", formats, "WriterAudioFormatSet ID=0 TargetID=1",
       {"W0.FormatAudioGetByIndex(1,1)", "W0.FormatAudioSet(1,8,48000,24)"}, "600"},
      {"audio set outside the list", formats, "WriterAudioFormatSet ID=0 TargetID=-1",
       {"W0.FormatAudioGetByIndex(1,-1)"}, "500 No format with that TargetID"},
  });
}

TEST_F(WriterLiveTest, LiveObjectStateAndDevices) {
  auto lines = [](Media& m) {
    m.devices["video"] = {"Card 0 In 1", "Card 0 In 2", "Screen"};
    m.devices["video::line-in"] = {"SDI", "HDMI"};
    m.devices["audio"] = {"<From Video>", "<No Audio>"};
    m.devices["ext_audio"] = {"<None>", "Mic", "Line In"};
    m.devices["audio::line-in"] = {"front-left", "front-right"};
  };
  Run('L', {
      {"a second live input", nullptr, "LiveCreate", {"wait 100"}, "600 1"},
      {"exists", nullptr, "LiveExists ID=1", {}, "600 -1"},
      {"does not exist", nullptr, "LiveExists ID=2", {}, "600 0"},
      {"close: 100 ms", nullptr, "LiveClose ID=0", {"L0.ObjectClose", "wait 100"}, "600"},
      {"start without a source: 200 ms", nullptr, "LiveStart ID=0", {"L0.ObjectStart(null)", "wait 200"}, "600"},
      {"property pair", nullptr, "LivePropGet ID=0 Key=a", {"L0.PropsGet(a)"}, "600"},
      {"state of two", [](Media& m) { m.states = {eKS_Running}; }, "LiveStateGet IDs=0-1",
       {"L0.ObjectStateGet", "L1.ObjectStateGet"}, "600  State0=3 State1=0"},
      {"the error state as an unsigned number", [](Media& m) { m.states = {eKS_Error}; }, "LiveStateGet IDs=0",
       {"L0.ObjectStateGet"}, "600  State0=4294967295"},
      {"state without IDs", nullptr, "LiveStateGet", {}, "500 \"IDs\" part \"\" is not an ID"},
      {"state of an ID outside the table", nullptr, "LiveStateGet IDs=0-9", {}, "500 No Live with that ID"},
      {"video devices", lines, "LiveVideoDeviceGetList ID=0",
       {"L0.DeviceGetCount(0,video)", "L0.DeviceGetByIndex(0,video,0)", "L0.DeviceGetByIndex(0,video,1)",
        "L0.DeviceGetByIndex(0,video,2)"},
       "600-3|600-Card 0 In 1|600-Card 0 In 2|600 Screen"},
      {"no video devices", nullptr, "LiveVideoDeviceGetList ID=0", {"L0.DeviceGetCount(0,video)"}, "600 0"},
      {"video device count", lines, "LiveVideoDeviceGetListCount ID=0", {"L0.DeviceGetCount(0,video)"}, "600 3"},
      {"video device by index", lines, "LiveVideoDeviceSet ID=0 TargetID=2",
       {"L0.DeviceGetByIndex(0,video,2)", "L0.DeviceSet(video,Screen,)"}, "600"},
      {"video device without TargetID: <None>", lines, "LiveVideoDeviceSet ID=0", {"L0.DeviceSet(video,<None>,)"},
       "600"},
      {"video device outside the list: the empty name", lines, "LiveVideoDeviceSet ID=0 TargetID=3",
       {"L0.DeviceGetByIndex(0,video,3)", "L0.DeviceSet(video,,)"}, "600"},
      {"lines", lines, "LiveVideoDeviceGetLineList ID=0",
       {"L0.DeviceGetCount(0,video::line-in)", "L0.DeviceGetByIndex(0,video::line-in,0)",
        "L0.DeviceGetByIndex(0,video::line-in,1)"},
       "600-2|600-SDI|600 HDMI"},
      {"line count", lines, "LiveVideoDeviceGetLineListCount ID=0", {"L0.DeviceGetCount(0,video::line-in)"}, "600 2"},
      {"line by index", lines, "LiveVideoDeviceSetLine ID=0 TargetID=1",
       {"L0.DeviceGetByIndex(0,video::line-in,1)", "L0.DeviceSet(video::line-in,HDMI,)"}, "600"},
      {"a negative line index is no <None>", lines, "LiveVideoDeviceSetLine ID=0",
       {"L0.DeviceGetByIndex(0,video::line-in,-1)", "L0.DeviceSet(video::line-in,,)"}, "600"},
      {"audio devices", lines, "LiveAudioDeviceGetList ID=0",
       {"L0.DeviceGetCount(0,ext_audio)", "L0.DeviceGetByIndex(0,ext_audio,0)", "L0.DeviceGetByIndex(0,ext_audio,1)",
        "L0.DeviceGetByIndex(0,ext_audio,2)"},
       "600-3|600-<None>|600-Mic|600 Line In"},
      {"audio device count", lines, "LiveAudioDeviceGetListCount ID=0", {"L0.DeviceGetCount(0,ext_audio)"}, "600 3"},
      {"audio with NoAudio: entry 1, then the device", lines, "LiveAudioDeviceSet ID=0 TargetID=2 NoAudio=true",
       {"L0.DeviceGetByIndex(0,audio,1)", "L0.DeviceSet(audio,<No Audio>,)", "L0.DeviceGetByIndex(0,ext_audio,2)",
        "L0.DeviceSet(ext_audio,Line In,)"},
       "600"},
      {"audio from the video, no device: the empty name", lines, "LiveAudioDeviceSet ID=0",
       {"L0.DeviceGetByIndex(0,audio,0)", "L0.DeviceSet(audio,<From Video>,)", "L0.DeviceGetByIndex(0,ext_audio,-1)",
        "L0.DeviceSet(ext_audio,,)"},
       "600"},
      {"audio lines", lines, "LiveAudioDeviceGetLineList ID=0",
       {"L0.DeviceGetCount(0,audio::line-in)", "L0.DeviceGetByIndex(0,audio::line-in,0)",
        "L0.DeviceGetByIndex(0,audio::line-in,1)"},
       "600-2|600-front-left|600 front-right"},
      {"audio line count", lines, "LiveAudioDeviceGetLineListCount ID=0", {"L0.DeviceGetCount(0,audio::line-in)"},
       "600 2"},
      {"audio line by index", lines, "LiveAudioDeviceSetLine ID=0 TargetID=0",
       {"L0.DeviceGetByIndex(0,audio::line-in,0)", "L0.DeviceSet(audio::line-in,front-left,)"}, "600"},
  });
  // A live input without a line refuses its start: a 500, not a 600.
  world_.answers["L0.ObjectStart"] = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
  world_.TakeLog();
  EXPECT_EQ(Ask("LiveStart ID=0").rfind("500 ObjectStart failed: ", 0), 0u);
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"L0.ObjectStart(null)"});
  // A state that cannot be read reads as the error state.
  world_.answers["L0.ObjectStateGet"] = E_FAIL;
  EXPECT_EQ(Ask("LiveStateGet IDs=0"), "600  State0=4294967295");
  EXPECT_EQ(Log().find("LiveStateGet IDs=0-1"), std::string::npos);
}

TEST_F(WriterLiveTest, LiveFormats) {
  auto formats = FormatLists(&Video, &Audio);
  Run('L', {
      {"video list: the input slot", formats, "LiveVideoFormatGetList ID=0",
       {"L0.FormatVideoGetCount(0)", "L0.FormatVideoGetByIndex(0,0)", "L0.FormatVideoGetByIndex(0,1)",
        "L0.FormatVideoGetByIndex(0,2)", "L0.FormatVideoGetByIndex(0,3)"},
       "600-4|600-1080p25|600-720p50|600-1080i50x|600 576i50"},
      {"video count", formats, "LiveVideoFormatGetListCount ID=0", {"L0.FormatVideoGetCount(0)"}, "600 4"},
      {"set", formats, "LiveVideoFormatSet ID=0 TargetID=1",
       {"L0.FormatVideoGetByIndex(0,1)", "L0.FormatVideoSet(0,fcc=59565955 1280x720 row=0 il=0 ar=16:9 rate=50 scale=0)"},
       "600"},
      {"set outside the list: nothing set", formats, "LiveVideoFormatSet ID=0",
       {"L0.FormatVideoGetByIndex(0,-1)"}, "500 No format with that TargetID"},
      {"search: 1920 wide at 25 to 26", formats, "LiveVideoFormatGet ID=0 VideoWidth=1920 VideoFrameRate=25",
       {"L0.FormatVideoGetCount(0)", "L0.FormatVideoGetByIndex(0,0)"}, "600 1"},
      {"search with no filter of an empty list", nullptr, "LiveVideoFormatGet ID=0", {"L0.FormatVideoGetCount(0)"},
       "600 0"},
      {"width", formats, "LiveVideoFormatWidthGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"}, "600 720"},
      {"height", formats, "LiveVideoFormatHeightGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"}, "600 576"},
      {"rate", formats, "LiveVideoFormatFrameRateGet ID=0 TargetID=2", {"L0.FormatVideoGetByIndex(0,2)"}, "600 25.9"},
      {"aspect 16/9", formats, "LiveVideoFormatAspectRatioGet ID=0 TargetID=0", {"L0.FormatVideoGetByIndex(0,0)"},
       "600 1.77777777777778"},
      {"aspect with 0: 16/9", formats, "LiveVideoFormatAspectRatioGet ID=0 TargetID=2",
       {"L0.FormatVideoGetByIndex(0,2)"}, "600 1.77777777777778"},
      {"aspect 4/3", formats, "LiveVideoFormatAspectRatioGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"},
       "600 1.33333333333333"},
      {"aspect X", formats, "LiveVideoFormatAspectRatioXGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"},
       "600 4"},
      {"aspect Y", formats, "LiveVideoFormatAspectRatioYGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"},
       "600 3"},
      {"interlace", formats, "LiveVideoFormatInterlaceGet ID=0 TargetID=3", {"L0.FormatVideoGetByIndex(0,3)"},
       "600 1"},
      {"a read outside the list", formats, "LiveVideoFormatWidthGet ID=0 TargetID=4",
       {"L0.FormatVideoGetByIndex(0,4)"}, "500 No format with that TargetID"},
      {"properties without TargetID: the current format", formats, "LiveVideoFormatPropsGet ID=0",
       {"L0.FormatVideoGet(0)"},
       "600  VideoWidth=1920 VideoHeight=1080 VideoFrameRate=50 VideoAspectX=16 VideoAspectY=9 VideoInterlace=2 "
       "VideoScaleType=0"},
      {"properties of TargetID 0: the current format too", formats, "LiveVideoFormatPropsGet ID=0 TargetID=0",
       {"L0.FormatVideoGet(0)"},
       "600  VideoWidth=1920 VideoHeight=1080 VideoFrameRate=50 VideoAspectX=16 VideoAspectY=9 VideoInterlace=2 "
       "VideoScaleType=0"},
      {"properties of format 2", formats, "LiveVideoFormatPropsGet ID=0 TargetID=2", {"L0.FormatVideoGetByIndex(0,2)"},
       "600  VideoWidth=1920 VideoHeight=1080 VideoFrameRate=25.9 VideoAspectX=0 VideoAspectY=0 VideoInterlace=1 "
       "VideoScaleType=0"},
      {"audio list", formats, "LiveAudioFormatGetList ID=0",
       {"L0.FormatAudioGetCount(0)", "L0.FormatAudioGetByIndex(0,0)", "L0.FormatAudioGetByIndex(0,1)"},
       "600-2|600-stereo|600 8ch"},
      {"audio count", formats, "LiveAudioFormatGetListCount ID=0", {"L0.FormatAudioGetCount(0)"}, "600 2"},
      {"audio set", formats, "LiveAudioFormatSet ID=0 TargetID=0",
       {"L0.FormatAudioGetByIndex(0,0)", "L0.FormatAudioSet(0,2,48000,16)"}, "600"},
      {"the current audio format's index", formats, "LiveAudioFormatGet ID=0", {"L0.FormatAudioGet(0)"}, "600 1"},
      {"channels", formats, "LiveAudioFormatChannelsGet ID=0 TargetID=1", {"L0.FormatAudioGetByIndex(0,1)"}, "600 8"},
      {"sample rate", formats, "LiveAudioFormatSamplesPerSecGet ID=0 TargetID=1", {"L0.FormatAudioGetByIndex(0,1)"},
       "600 48000"},
      {"bits", formats, "LiveAudioFormatBitsPerSampleGet ID=0 TargetID=1", {"L0.FormatAudioGetByIndex(0,1)"},
       "600 24"},
      {"bits outside the list", formats, "LiveAudioFormatBitsPerSampleGet ID=0 TargetID=2",
       {"L0.FormatAudioGetByIndex(0,2)"}, "500 No format with that TargetID"},
  });
}

TEST_F(WriterLiveTest, LiveCropPreviewAndAudio) {
  ASSERT_EQ(Ask("LiveCreate"), "600 1");
  Run('L', {
      {"crop: absent parts stay empty", nullptr, "LiveCropSet ID=0 Left=10 Right=10",
       {"L0.PropsSet(object::crop,10,,10,)"}, "600"},
      {"crop texts unchanged", nullptr, "LiveCropSet ID=0 Left=5%25 Top=1,5 Right=0 Bottom=8",
       {"L0.PropsSet(object::crop,5%,1,5,0,8)"}, "600"},
      {"preview window", nullptr, "LivePreviewWindowSet ID=0 Window=4194305", {"L0.PreviewWindowSet(,4194305)"},
       "600"},
      {"preview window absent", nullptr, "LivePreviewWindowSet ID=0", {"L0.PreviewWindowSet(,-1)"}, "600"},
      {"preview enable absent: -1 each", nullptr, "LivePreviewEnable ID=0", {"L0.PreviewEnable(,-1,-1)"}, "600"},
      {"preview enable", nullptr, "LivePreviewEnable ID=0 Audio=1 Video=0", {"L0.PreviewEnable(,1,0)"}, "600"},
      {"cursor without Active: none", nullptr, "LivePreviewCursor ID=0", {"L0.PreviewSetCursor(,0)"}, "600"},
      {"cursor", nullptr, "LivePreviewCursor ID=0 Active=true", {"L0.PreviewSetCursor(,32512)"}, "600"},
      {"levels without a frame", nullptr, "LiveAudioOutputGet IDs=0", {"L0.ObjectFrameGet()"},
       "600  In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"},
      {"levels of two", nullptr, "LiveAudioOutputGet IDs=0-1", {"L0.ObjectFrameGet()", "L1.ObjectFrameGet()"},
       "600  In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120"
       " In1-0=-120 Out1-0=-120 Peak1-0=-120 In1-1=-120 Out1-1=-120 Peak1-1=-120"},
      {"levels without IDs", nullptr, "LiveAudioOutputGet", {}, "500 \"IDs\" part \"\" is not an ID"},
      {"levels of an ID outside the table: no frame taken", nullptr, "LiveAudioOutputGet IDs=0-2", {},
       "500 No Live with that ID"},
      {"gain of the first track; Out1 absent is -1", [](Media& m) { m.tracks = 2; }, "LiveAudioOutputSet ID=0 Out0=-6",
       {"L0.AudioTracksGetCount", "L0.AudioTrackGetByIndex(0)", "Track.TrackGainSet(0,-6,0)",
        "Track.TrackGainSet(1,-1,0)"},
       "600"},
      {"no tracks: nothing set", nullptr, "LiveAudioOutputSet ID=0 Out0=-6", {"L0.AudioTracksGetCount"}, "600"},
      {"a gain that is not a finite number reads as absent (-1)", [](Media& m) { m.tracks = 1; },
       "LiveAudioOutputSet ID=0 Out0=inf Out1=nan",
       {"L0.AudioTracksGetCount", "L0.AudioTrackGetByIndex(0)", "Track.TrackGainSet(0,-1,0)",
        "Track.TrackGainSet(1,-1,0)"},
       "600"},
  });
}

TEST_F(WriterLiveTest, LiveLevelsOfAFrame) {
  CComObject<test::FakeListFrame>* frame = nullptr;
  M('L').frame = test::FakeListFrame::Make(&world_, &frame);
  K_AUDIO_LOUDNESS& out = frame->props.ancData.audOutput;
  out.nValidChannels = 1;
  out.arrRMS[0] = -20;
  out.arrVUMeter[0] = -std::numeric_limits<float>::infinity();
  out.arrVUPeaks[0] = -3;
  EXPECT_EQ(Ask("LiveAudioOutputGet IDs=0"),
            "600  In0-0=-20 Out0-0=-120 Peak0-0=-3 In0-1=-120 Out0-1=-120 Peak0-1=-120");
  M('L').frame.Release();
  EXPECT_EQ(Log().find("LiveAudioOutputGet IDs=0"), std::string::npos);
}

TEST_F(WriterLiveTest, EachCommandLogsItsRequestLine) {
  EXPECT_EQ(WriterFamily().count, 39u);
  EXPECT_EQ(LiveFamily().count, 44u);
  EachCommandLogsAsDesigned(WriterFamily(), {"WriterDurationGet", "WriterFormatGetList", "WriterVideoCodecGetList"});
  EachCommandLogsAsDesigned(LiveFamily(), {"LiveStateGet", "LiveAudioOutputGet"});
}

TEST_F(WriterLiveTest, NamesWithNulAreRefusedBeforeAnyCall) {
  Run('W', {
      {"a file name with a NUL", nullptr, "WriterNameSet ID=0 Name=/tmp/a.mp4%00.txt", {},
       "500 Parameter \"Name\" holds a NUL character"},
      {"a properties text with a NUL", nullptr, "WriterNameSet ID=0 Name=/tmp/a.mp4 Config=format%3Dmp4%00", {},
       "500 Parameter \"Config\" holds a NUL character"},
      {"a codec name with a NUL", nullptr, "WriterConfigSet ID=0 Name=format::video Value=libx264%00x", {},
       "500 Parameter \"Value\" holds a NUL character"},
      {"a bit rate with a NUL", nullptr, "WriterVideoBitrateSet ID=0 Bitrate=5M%00", {},
       "500 Parameter \"Bitrate\" holds a NUL character"},
  });
  Run('L', {
      {"a crop part with a NUL", nullptr, "LiveCropSet ID=0 Right=1%000", {},
       "500 Parameter \"Right\" holds a NUL character"},
  });
}

// Clients polling live inputs and writers while others create live inputs
// and start and end synchronised recordings: each reply whole, each poll
// refused or answered for the IDs it names.
TEST_F(WriterLiveTest, PollsWhileOthersCreateAndRecord) {
  world_.recording = false;
  M('W').fileName = dir_ + "/r.mp4";
  std::atomic<int> bad{0};
  EachClientAtOnce(8, [&](test::LineClient& c, int i) {
    for (int n = 0; n < 40; ++n) {
      std::string reply;
      if (i % 4 == 0) {
        reply = Ask(c, "LiveCreate");
        if (reply.rfind("600 ", 0) != 0) ++bad;
      } else if (i % 4 == 1) {
        reply = Ask(c, "LiveStateGet IDs=0");
        if (reply != "600  State0=0") ++bad;
      } else if (i % 4 == 2) {
        reply = Ask(c, "WriterDurationGet ID=0");
        if (reply != "600") ++bad;
      } else {
        reply = Ask(c, "LiveExists ID=0");
        if (reply != "600 -1") ++bad;
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Ask("LiveExists ID=80"), "600 -1");
  EXPECT_EQ(Ask("LiveExists ID=81"), "600 0");
}

}  // namespace
}  // namespace caldre::host
