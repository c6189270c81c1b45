// The Mixer and CharGen commands in process over loopback, against recording
// stand-ins of the mixer and the character generator (mixer_fixtures.h);
// the playlist, live input, renderer, preview and writer they name are the
// object stand-ins (object_fixtures.h). Each table gives a request, the
// calls the host makes in order (waits as "wait <ms>") and the reply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <fstream>

#include "mixer_fixtures.h"
#include "object_fixtures.h"
#include "server_fixture.h"
#include "testsupport.h"

namespace caldre::host {

CommandFamily MixerFamily();
CommandFamily CharGenFamily();

namespace {

using test::CharGenObject;
using test::Join;
using test::MixerObject;
using test::Repeat;

struct Case {
  const char* label;
  std::function<void()> setup;
  std::string request;
  std::vector<std::string> calls;
  std::string reply;
};

class MixerCharGenTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    dir_ = caldre::test::MakeTempDir("mxcg");
    others_ = std::make_unique<test::FixtureWorld>(std::set<std::string>{"KMixer", "CoKVCharGen"});
    classes_ = std::make_unique<test::MixerCharGenClasses>(world_, [this](IUnknown* o) { return NameOf(o); });
    onWait_ = [this](int ms) { world_.Note("wait " + std::to_string(ms)); };
    StartWithObjects();
  }
  void TearDown() override {
    StopServer();
    classes_.reset();
    others_.reset();
    ServerTest::TearDown();
  }
  // Playlist 0, live input 0, mixers 0 and 1, character generator 0,
  // renderer 0, preview 0, writer 0.
  void StartWithObjects() {
    Start();
    for (const char* create : {"PlaylistCreate", "LiveCreate", "MixerCreate", "MixerCreate", "CharGenCreate",
                               "RendererCreate", "PreviewCreate", "WriterCreate"})
      ASSERT_EQ(Ask(create).substr(0, 3), "600") << create;
    world_.TakeLog();
  }

  std::string NameOf(IUnknown* object) {
    std::string label = classes_->LabelOf(object);
    return label.empty() ? others_->NameOf(object) : label;
  }
  MixerObject& M(size_t i = 0) { return *classes_->Mixer(i); }
  CharGenObject& G(size_t i = 0) { return *classes_->CharGen(i); }

  void ResetAll() {
    for (size_t i = 0; MixerObject* m = classes_->Mixer(i); ++i) {
      m->ResetMixer();
      m->props.clear();
      m->frame.Release();
      m->video.clear();
      m->audio.clear();
      m->tracks = 0;
    }
    for (size_t i = 0; CharGenObject* g = classes_->CharGen(i); ++i) g->Reset();
    world_.answers.clear();
  }
  void Run(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      ResetAll();
      if (k.setup) k.setup();
      world_.TakeLog();
      EXPECT_EQ(Ask(Expand(k.request)), Expand(k.reply)) << k.label;
      std::vector<std::string> calls;
      for (const std::string& c : k.calls) calls.push_back(Expand(c));
      EXPECT_EQ(world_.TakeLog(), calls) << k.label;
    }
  }
  std::string Expand(std::string text) {
    for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR")) text.replace(at, 4, dir_);
    return text;
  }
  // Every command of `family` once; its request line is in the log unless
  // its name is in `unlogged`.
  void EachCommandLogsAsDesigned(const CommandFamily& family, const std::string& unlogged) {
    for (size_t i = 0; i < family.count; ++i) {
      const std::string name = family.commands[i].name;
      if (name.find("Create") != std::string::npos) continue;
      const std::string request = name + " ID=0 IDs=0 TargetIdent=zz Mark=" + std::to_string(i);
      Ask(request);
      EXPECT_EQ(Log().find(": " + request + "\r\n") != std::string::npos, name != unlogged) << name;
    }
  }
  static K_VID_PROPS Video(int w, int h, double rate, int ax = 16, int ay = 9) {
    K_VID_PROPS p{};
    p.fccType = eKXCC_UYVY;
    p.nWidth = w;
    p.nHeight = h;
    p.dblRate = rate;
    p.nAspectX = static_cast<SHORT>(ax);
    p.nAspectY = static_cast<SHORT>(ay);
    return p;
  }
  static K_AUD_PROPS Audio(int channels, int rate, int bits) {
    K_AUD_PROPS p{};
    p.nChannels = channels;
    p.nSamplesPerSec = rate;
    p.nBitsPerSample = bits;
    return p;
  }
  std::function<void()> Layers(std::vector<std::string> ids) {
    return [this, ids] {
      for (const std::string& id : ids) M().AddLayer(id);
    };
  }

  test::PlaylistWorld world_;
  std::unique_ptr<test::FixtureWorld> others_;
  std::unique_ptr<test::MixerCharGenClasses> classes_;
  std::string dir_;
};

const std::string kNoLevels = " In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120";

// ---------------------------------------------------------------- the mixer as a whole

TEST_F(MixerCharGenTest, MixerObjectPlaybackLevelsPreview) {
  CComObject<test::FakeListFrame>* frame = nullptr;
  CComPtr<IKFrame> keep = test::FakeListFrame::Make(&world_, &frame);
  K_AUDIO_LOUDNESS& out = frame->props.ancData.audOutput;
  out.nValidChannels = 1;
  out.arrRMS[0] = -20;
  out.arrVUMeter[0] = -18.5f;
  out.arrVUPeaks[0] = -3;
  const auto devices = [this](std::string list) { return [this, list] { M().props["audio_renderer.list"] = list; }; };
  Run({
      {"close: stopped, the active scene and every stream removed, closed", Layers({"a", "b"}), "MixerClose ID=0",
       {"M0.FilePlayStop(0)", "M0.ScenesActiveGet", "M0.ScenesRemove(main)", "M0.StreamsGetCount",
        "M0.StreamsRemoveByIndex(0,1,0)", "M0.ObjectClose"},
       "600"},
      {"close an empty mixer: nothing to remove is no failure", [this] { M().scene.Release(); }, "MixerClose ID=0",
       {"M0.FilePlayStop(0)", "M0.ScenesActiveGet", "M0.StreamsGetCount", "M0.ObjectClose"}, "600"},
      {"the composer keeps its one active scene (ERROR_EMPTY): the close goes on",
       [this] { world_.answers["ScenesRemove"] = HRESULT_FROM_WIN32(ERROR_EMPTY); }, "MixerClose ID=0",
       {"M0.FilePlayStop(0)", "M0.ScenesActiveGet", "M0.ScenesRemove(main)", "M0.StreamsGetCount", "M0.ObjectClose"},
       "600"},
      {"another refused scene removal is a 500", [this] { world_.answers["ScenesRemove"] = E_ACCESSDENIED; },
       "MixerClose ID=0", {"M0.FilePlayStop(0)", "M0.ScenesActiveGet", "M0.ScenesRemove(main)"},
       "500 ScenesRemove failed: Access is denied (0x80070005)"},
      {"a refused close is a 500", [this] { world_.answers["M1.ObjectClose"] = E_FAIL; }, "MixerClose ID=1",
       {"M1.FilePlayStop(0)", "M1.ScenesActiveGet", "M1.ScenesRemove(main)", "M1.StreamsGetCount", "M1.ObjectClose"},
       "500 ObjectClose failed: Unspecified error (0x80004005)"},
      {"exists", nullptr, "MixerExists ID=1", {}, "600 -1"},
      {"does not exist", nullptr, "MixerExists ID=2", {}, "600 0"},
      {"property pair", nullptr, "MixerPropSet ID=0 Key=a Value=b", {"M0.PropsSet(a,b)"}, "600"},
      {"property read", [this] { M().props["k"] = "v w"; }, "MixerPropGet ID=0 Key=k", {"M0.PropsGet(k)"}, "600 v w"},
      {"play waits 200 ms", nullptr, "MixerPlay ID=0", {"M0.FilePlayStart", "wait 200"}, "600"},
      {"a refused play is a 500", [this] { world_.answers["M0.FilePlayStart"] = E_FAIL; }, "MixerPlay ID=0",
       {"M0.FilePlayStart"}, "500 FilePlayStart failed: Unspecified error (0x80004005)"},
      {"stop", nullptr, "MixerStop ID=0", {"M0.FilePlayStop(0)"}, "600"},
      {"output gains of the first track", [this] { M().tracks = 2; }, "MixerAudioOutputSet ID=0 Out0=-6 Out1=2.5",
       {"M0.AudioTracksGetCount", "M0.AudioTrackGetByIndex(0)", "Track.TrackGainSet(0,-6,0)",
        "Track.TrackGainSet(1,2.5,0)"},
       "600"},
      {"no tracks: nothing set", nullptr, "MixerAudioOutputSet ID=0 Out0=-6", {"M0.AudioTracksGetCount"}, "600"},
      {"levels without a frame", nullptr, "MixerAudioOutputGet IDs=0", {"M0.ObjectFrameGet()"}, "600 " + kNoLevels},
      {"levels of two mixers, one channel valid", [&] { M().frame = keep; }, "MixerAudioOutputGet IDs=0-1",
       {"M0.ObjectFrameGet()", "Frame.FrameAVPropsGet", "M1.ObjectFrameGet()"},
       "600  In0-0=-20 Out0-0=-18.5 Peak0-0=-3 In0-1=-120 Out0-1=-120 Peak0-1=-120 In1-0=-120 Out1-0=-120 "
       "Peak1-0=-120 In1-1=-120 Out1-1=-120 Peak1-1=-120"},
      {"levels without IDs: refused", nullptr, "MixerAudioOutputGet", {}, "500 \"IDs\" part \"\" is not an ID"},
      {"levels of a mixer that does not exist: refused before any is asked", nullptr,
       "MixerAudioOutputGet IDs=0-7", {}, "500 No Mixer with that ID"},
      {"preview window, widened with its sign", nullptr, "MixerPreviewWindowSet ID=0 Window=-2",
       {"M0.PreviewWindowSet(,-2)"}, "600"},
      {"preview switches", nullptr, "MixerPreviewEnable ID=0 Audio=1 Video=0", {"M0.PreviewEnable(,1,0)"}, "600"},
      {"preview cursor", nullptr, "MixerPreviewCursor ID=0 Active=true", {"M0.PreviewSetCursor(,32512)"}, "600"},
      {"no cursor", nullptr, "MixerPreviewCursor ID=0 Active=false", {"M0.PreviewSetCursor(,0)"}, "600"},
      {"preview crop, a decimal comma read as a point", nullptr,
       "MixerPreviewCropSet ID=0 Left=10,5 Top=0 Right=0 Bottom=0", {"M0.PropsSet(preview.crop,10.5%,0%,0%,0%)"},
       "600"},
      {"audio devices", devices(" Speakers , HDMI 1,Line\t"), "MixerPreviewAudioDeviceGetList ID=0",
       {"M0.PropsGet(audio_renderer.list)"}, "600-3|600-Speakers|600-HDMI 1|600 Line"},
      {"no devices is one empty name", devices(""), "MixerPreviewAudioDeviceGetList ID=0",
       {"M0.PropsGet(audio_renderer.list)"}, "600-1|600 "},
      {"device count", devices("a,b"), "MixerPreviewAudioDeviceGetListCount ID=0",
       {"M0.PropsGet(audio_renderer.list)"}, "600 2"},
      {"device choice", nullptr, "MixerPreviewAudioDeviceSet ID=0 TargetIdent=HDMI+1",
       {"M0.PropsSet(audio_renderer,HDMI 1)"}, "600"},
      {"device read", [this] { M().props["audio_renderer"] = "HDMI 1"; }, "MixerPreviewAudioDeviceGet ID=0",
       {"M0.PropsGet(audio_renderer)"}, "600 HDMI 1"},
      {"save without a frame: nothing saved", nullptr, "MixerSaveFrame ID=0 Item=$DIR/a.png",
       {"M0.ObjectFrameGet()"}, "600"},
      {"save a frame", [&] { M().frame = keep; }, "MixerSaveFrame ID=0 Item=$DIR/b.png",
       {"M0.ObjectFrameGet()", "Frame.FrameVideoSaveToFile"}, "600"},
      {"a refused save path: nothing asked", [&] { M().frame = keep; }, "MixerSaveFrame ID=0 Item=$DIR/../b.exe",
       {}, "500 File not written."},
      {"a mixer that does not exist", nullptr, "MixerPlay ID=9", {}, "500 No Mixer with that ID"},
  });
  struct stat st{};
  EXPECT_EQ(::stat((dir_ + "/b.png").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/a.png").c_str(), &st), 0);
}

TEST_F(MixerCharGenTest, MixerCreateStartsWithSinkAndLogsAsDesigned) {
  world_.TakeLog();
  EXPECT_EQ(Ask("MixerCreate"), "600 2");
  EXPECT_EQ(world_.TakeLog(), (std::vector<std::string>{"M2.ObjectStart(null)", "M2.ObjectCallbackSet(2)", "wait 100"}));
  EXPECT_TRUE(M(2).callback);
  EXPECT_EQ(Ask("MixerExists ID=2"), "600 -1");
  EXPECT_EQ(Ask("MixerExists ID=3"), "600 0");
  EachCommandLogsAsDesigned(MixerFamily(), "MixerAudioOutputGet");
}

// ---------------------------------------------------------------- formats

TEST_F(MixerCharGenTest, MixerFormats) {
  const auto formats = [this] {
    M().video = {{Video(1920, 1080, 25), "1080i 25"}, {Video(1280, 720, 59.94), "720p 59.94"},
                 {Video(1280, 720, 59.0, 0, 0), "720p 59"}};
    M().audio = {{Audio(2, 48000, 16), "48 kHz"}, {Audio(8, 48000, 32), "48 kHz 8ch"}};
  };
  const std::string count = "M0.FormatVideoGetCount(1)";
  const auto at = [](int i) { return "M0.FormatVideoGetByIndex(1," + std::to_string(i) + ")"; };
  const auto audioAt = [](int i) { return "M0.FormatAudioGetByIndex(1," + std::to_string(i) + ")"; };
  Run({
      {"video list", formats, "MixerVideoFormatGetList ID=0", {count, at(0), at(1), at(2)},
       "600-3|600-1080i 25|600-720p 59.94|600 720p 59"},
      {"video count", formats, "MixerVideoFormatGetListCount ID=0", {count}, "600 3"},
      {"search: the integer part of the rate, 1-based", formats,
       "MixerVideoFormatGet ID=0 VideoWidth=1280 VideoFrameRate=59.94", {count, at(0), at(1)}, "600 2"},
      {"search: position 0 is examined", formats, "MixerVideoFormatGet ID=0 VideoWidth=1920", {count, at(0)},
       "600 1"},
      {"search: the last position is examined too", formats, "MixerVideoFormatGet ID=0 VideoAspectX=0",
       {count, at(0), at(1), at(2)}, "600 3"},
      {"search: no rate 60", formats, "MixerVideoFormatGet ID=0 VideoFrameRate=60", {count, at(0), at(1), at(2)},
       "600 0"},
      {"set: colour space and no scaling", formats,
       "MixerVideoFormatSet ID=0 TargetID=1 SetKeepAspect=1 KeepAspect=0 ColorSpace=NV12",
       {at(1), "M0.FormatVideoSet(1,fcc=3231564E 1280x720 row=0 il=0 ar=16:9 rate=59.94 scale=4)"}, "600"},
      {"set: a name in another case keeps the pixel format, no SetKeepAspect keeps the scaling", formats,
       "MixerVideoFormatSet ID=0 TargetID=2 ColorSpace=rgb32",
       {at(2), "M0.FormatVideoSet(1,fcc=59565955 1280x720 row=0 il=0 ar=0:0 rate=59 scale=0)"}, "600"},
      {"set: v210 is not a mixer colour space", formats, "MixerVideoFormatSet ID=0 TargetID=0 ColorSpace=v210",
       {at(0), "M0.FormatVideoSet(1,fcc=59565955 1920x1080 row=0 il=0 ar=16:9 rate=25 scale=0)"}, "600"},
      {"set outside the list: nothing set", formats, "MixerVideoFormatSet ID=0 TargetID=3", {at(3)},
       "500 No format with that TargetID"},
      {"width", formats, "MixerVideoFormatWidthGet ID=0 TargetID=1", {at(1)}, "600 1280"},
      {"height", formats, "MixerVideoFormatHeightGet ID=0 TargetID=0", {at(0)}, "600 1080"},
      {"rate", formats, "MixerVideoFormatFrameRateGet ID=0 TargetID=1", {at(1)}, "600 59.94"},
      {"aspect ratio", formats, "MixerVideoFormatAspectRatioGet ID=0 TargetID=0", {at(0)}, "600 1.77777777777778"},
      {"aspect 0:0 reads 16/9", formats, "MixerVideoFormatAspectRatioGet ID=0 TargetID=2", {at(2)},
       "600 1.77777777777778"},
      {"aspect X", formats, "MixerVideoFormatAspectRatioXGet ID=0 TargetID=1", {at(1)}, "600 16"},
      {"aspect Y", formats, "MixerVideoFormatAspectRatioYGet ID=0 TargetID=1", {at(1)}, "600 9"},
      {"interlace", formats, "MixerVideoFormatInterlaceGet ID=0 TargetID=1", {at(1)}, "600 0"},
      {"properties", formats, "MixerVideoFormatPropsGet ID=0 TargetID=1", {at(1)},
       "600  VideoWidth=1280 VideoHeight=720 VideoFrameRate=59.94 VideoAspectX=16 VideoAspectY=9 VideoInterlace=0 "
       "VideoScaleType=0"},
      {"a read outside the list", formats, "MixerVideoFormatWidthGet ID=0 TargetID=-1", {at(-1)},
       "500 No format with that TargetID"},
      {"audio list", formats, "MixerAudioFormatGetList ID=0", {"M0.FormatAudioGetCount(1)", audioAt(0), audioAt(1)},
       "600-2|600-48 kHz|600 48 kHz 8ch"},
      {"audio count", formats, "MixerAudioFormatGetListCount ID=0", {"M0.FormatAudioGetCount(1)"}, "600 2"},
      {"audio set", formats, "MixerAudioFormatSet ID=0 TargetID=1", {audioAt(1), "M0.FormatAudioSet(1,8,48000,32)"},
       "600"},
      {"audio search", formats,
       "MixerAudioFormatGet ID=0 AudioSamplesPerSec=48000 AudioChannels=8 AudioBitsPerSample=32",
       {"M0.FormatAudioGetCount(1)", audioAt(0), audioAt(1)}, "600 2"},
      {"audio search: an absent value matches nothing", formats,
       "MixerAudioFormatGet ID=0 AudioSamplesPerSec=48000 AudioBitsPerSample=16",
       {"M0.FormatAudioGetCount(1)", audioAt(0), audioAt(1)}, "600 0"},
  });
}

// ---------------------------------------------------------------- layers

TEST_F(MixerCharGenTest, MixerLayerAdds) {
  const std::string element = "Scene.ElementsAdd(a,video,stream_id=a pos=top-left audio_gain=0 show=0,0)";
  const std::vector<std::string> made = {"M0.ElementsGetByIndex(0)", element};
  const auto states = [this](std::deque<eKState> s) { return [this, s] { M().addedStates = s; }; };
  Run({
      {"a file with audio: stopped, looped, track 0 with its gain, the element", [this] { M().addedTracks = 1; },
       "MixerLayerAddFile ID=0 TargetIdent=a Item=%2Fm%2Fa.mp4 LoopVideo=true WithAudio=true Gain=3",
       Join({{"M0.StreamsAdd(a,null,/m/a.mp4,,0)", "S:a.FileStateGet", "S:a.FilePlayStop(0)",
              "S:a.PropsSet(loop,true)", "S:a.PropsSet(file::audio_track,0)", "S:a.AudioTracksGetCount",
              "S:a.AudioTrackGetByIndex(0)", "Track.TrackGainSet(-1,3,0)"},
             made}),
       "600 -1"},
      {"a file without audio", nullptr, "MixerLayerAddFile ID=0 TargetIdent=a Item=a.mp4",
       Join({{"M0.StreamsAdd(a,null,a.mp4,,0)", "S:a.FileStateGet", "S:a.FilePlayStop(0)",
              "S:a.PropsSet(loop,false)", "S:a.PropsSet(file::audio_track,-1)"},
             made}),
       "600 -1"},
      {"ready at the third test", states({eKS_Closed, eKS_Error, eKS_Running}),
       "MixerLayerAddFile ID=0 TargetIdent=a Item=a.mp4",
       Join({{"M0.StreamsAdd(a,null,a.mp4,,0)", "S:a.FileStateGet", "wait 200", "S:a.FileStateGet", "wait 200",
              "S:a.FileStateGet", "S:a.FilePlayStop(0)", "S:a.PropsSet(loop,false)",
              "S:a.PropsSet(file::audio_track,-1)"},
             made}),
       "600 -1"},
      {"never ready: 50 tests, the stream stays", states({eKS_Closed}),
       "MixerLayerAddFile ID=0 TargetIdent=a Item=a.mp4",
       Join({{"M0.StreamsAdd(a,null,a.mp4,,0)"}, Repeat({"S:a.FileStateGet", "wait 200"}, 50)}), "600 0"},
      {"no stream comes back: at once", [this] { M().addGivesNothing = true; },
       "MixerLayerAddFile ID=0 TargetIdent=a Item=a.mp4", {"M0.StreamsAdd(a,null,a.mp4,,0)"}, "600 0"},
      {"a refused add", [this] { world_.answers["StreamsAdd"] = E_FAIL; },
       "MixerLayerAddFile ID=0 TargetIdent=a Item=a.mp4", {"M0.StreamsAdd(a,null,a.mp4,,0)"}, "600 0"},
      {"a live input: running only, master, 200 ms", states({eKS_Stopped, eKS_Running}),
       "MixerLayerAddLive ID=0 TargetID=0 TargetIdent=a IsMaster=true",
       Join({{"M0.StreamsAdd(a,KLive,livesrc0,,0)", "S:a.FileStateGet", "wait 200", "S:a.FileStateGet",
              "S:a.PropsSet(master,true)"},
             made, {"wait 200"}}),
       "600 -1"},
      {"a live input that never runs", states({eKS_Stopped}), "MixerLayerAddLive ID=0 TargetID=0 TargetIdent=a",
       Join({{"M0.StreamsAdd(a,KLive,livesrc0,,0)"}, Repeat({"S:a.FileStateGet", "wait 200"}, 50)}), "600 0"},
      {"a playlist", nullptr, "MixerLayerAddPlaylist ID=0 TargetID=0 TargetIdent=a",
       Join({{"M0.StreamsAdd(a,KPlaylist,,,0)", "S:a.FileStateGet"}, made, {"wait 200"}}), "600 -1"},
      {"a playlist by link: no readiness wait", states({eKS_Closed}),
       "MixerLayerAddPlaylistByLink ID=0 TargetLink=x TargetIdent=a",
       Join({{"M0.StreamsAdd(a,null,od://x,,0)"}, made, {"wait 200"}}), "600 -1"},
      {"another mixer", nullptr, "MixerLayerAddMixer ID=0 TargetID=1 TargetIdent=a",
       Join({{"M0.StreamsAdd(a,M1,,,0)", "S:a.FileStateGet"}, made, {"wait 200"}}), "600 -1"},
      {"a playlist that does not exist: nothing added", nullptr,
       "MixerLayerAddPlaylist ID=0 TargetID=4 TargetIdent=a", {}, "500 No Playlist with that TargetID"},
      {"a mixer without a scene: the stream stays, a clear 500", [this] { M().scene.Release(); },
       "MixerLayerAddMixer ID=0 TargetID=1 TargetIdent=a",
       {"M0.StreamsAdd(a,M1,,,0)", "S:a.FileStateGet", "M0.ElementsGetByIndex(0)"}, "500 Mixer 0 has no scene"},
      {"an identifier with a NUL: nothing touched", nullptr, "MixerLayerAddFile ID=0 TargetIdent=a%00b Item=a.mp4",
       {}, "500 Parameter \"TargetIdent\" holds a NUL character"},
      {"replace a file: no element", nullptr,
       "MixerLayerReplaceFile ID=0 TargetIdent=a Item=b.mp4 Params=in%3D2 TimeForChange=1.5",
       {"M0.StreamsAdd(a,null,b.mp4,in=2,1.5)"}, "600"},
      {"replace by a playlist", nullptr,
       "MixerLayerReplacePlaylist ID=0 TargetID=0 TargetIdent=a Params=p TimeForChange=0",
       {"M0.StreamsAdd(a,KPlaylist,,p,0)"}, "600"},
      {"background", nullptr, "MixerBackgroundSet ID=0 Background=bg.png Params=x",
       {"M0.StreamsBackgroundSet(null,bg.png,x,0)"}, "600"},
  });
}

// Identifiers and values that hold what separates attributes stay one value;
// commas become points in the element text only.
TEST_F(MixerCharGenTest, MixerElementTexts) {
  const auto added = [](const std::string& id, const std::string& text) {
    return Join({{"M0.StreamsAdd(" + id + ",null,f,,0)", "S:" + id + ".FileStateGet", "S:" + id + ".FilePlayStop(0)",
                  "S:" + id + ".PropsSet(loop,false)", "S:" + id + ".PropsSet(file::audio_track,-1)",
                  "M0.ElementsGetByIndex(0)",
                  "Scene.ElementsAdd(" + id + ",video,stream_id=" + text + " pos=top-left audio_gain=0 show=0,0)"}});
  };
  Run({
      {"a comma", nullptr, "MixerLayerAddFile ID=0 TargetIdent=a%2Cb Item=f", added("a,b", "a.b"), "600 -1"},
      {"a blank", nullptr, "MixerLayerAddFile ID=0 TargetIdent=a+b Item=f", added("a b", "'a b'"), "600 -1"},
      {"an equals sign", nullptr, "MixerLayerAddFile ID=0 TargetIdent=x%3D1 Item=f", added("x=1", "'x=1'"),
       "600 -1"},
      {"a single quote", nullptr, "MixerLayerAddFile ID=0 TargetIdent=o'k Item=f", added("o'k", "\"o'k\""),
       "600 -1"},
      {"both quotes and markup", nullptr, "MixerLayerAddFile ID=0 TargetIdent=%22a'%26%3C Item=f",
       added("\"a'&<", "'\"a&apos;&amp;&lt;'"), "600 -1"},
      {"a tab", nullptr, "MixerLayerAddFile ID=0 TargetIdent=a%09b Item=f", added("a\tb", "'a\tb'"), "600 -1"},
  });
  const std::vector<std::string> lookUp = {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetByID(a)"};
  Run({
      {"position", Layers({"a"}), "MixerLayerSetPosition ID=0 TargetIdent=a Left=10 Top=20",
       Join({lookUp, {"a.ElementMultipleSet(x=10 y=20,0)"}}), "600"},
      {"fractions", Layers({"a"}), "MixerLayerSetPosition ID=0 TargetIdent=a Left=0.5 Top=-0.125",
       Join({lookUp, {"a.ElementMultipleSet(x=0.5 y=-0.125,0)"}}), "600"},
      {"not a finite number reads -1", Layers({"a"}), "MixerLayerSetPosition ID=0 TargetIdent=a Left=nan Top=1e999",
       Join({lookUp, {"a.ElementMultipleSet(x=-1 y=-1,0)"}}), "600"},
      {"size", Layers({"a"}), "MixerLayerSetSize ID=0 TargetIdent=a Width=0.5 Height=0.25",
       Join({lookUp, {"a.ElementMultipleSet(w=0.5 h=0.25,0)"}}), "600"},
      {"crop", Layers({"a"}), "MixerLayerSetCrop ID=0 TargetIdent=a Left=0.1 Top=0.2 Width=0.3 Height=0.4",
       Join({lookUp, {"a.ElementMultipleSet(spos=top-left sx=0.1 sy=0.2 sw=0.3 sh=0.4,0)"}}), "600"},
      {"alpha", Layers({"a"}), "MixerLayerSetAlpha ID=0 TargetIdent=a Alpha=0.75",
       Join({lookUp, {"a.ElementMultipleSet(alpha=0.75,0)"}}), "600"},
      {"border: the comma rule over the colour", Layers({"a"}),
       "MixerLayerSetBorder ID=0 TargetIdent=a Border=2 BorderColor=1%2C2%2C3",
       Join({lookUp, {"a.ElementMultipleSet(borders=2 borders_color=1.2.3,0)"}}), "600"},
      {"border: a colour cannot add attributes", Layers({"a"}),
       "MixerLayerSetBorder ID=0 TargetIdent=a Border=2 BorderColor=red+show%3D1",
       Join({lookUp, {"a.ElementMultipleSet(borders=2 borders_color='red show=1',0)"}}), "600"},
      {"no such layer: a 500, nothing set", Layers({"a"}), "MixerLayerSetSize ID=0 TargetIdent=b Width=1 Height=1",
       {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetByID(b)"}, "500 No layer with that TargetIdent"},
      {"a mixer without a scene", [this] { M().scene.Release(); },
       "MixerLayerSetAlpha ID=0 TargetIdent=a Alpha=1", {"M0.ElementsGetByIndex(0)"},
       "500 No layer with that TargetIdent"},
  });
}

TEST_F(MixerCharGenTest, MixerLayerQueriesAndRemoval) {
  const std::vector<std::string> lookUp = {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetByID(a)"};
  const std::vector<std::string> missing = {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetByID(zz)"};
  const auto sized = [this] {
    M().AddLayer("a");
    M().Layer("a")->attributes["w"] = "0.25";
    M().Layer("a")->attributes["h"] = "0.5";
  };
  const auto shown = [this] {
    M().AddLayer("a");
    M().Layer("a")->attributes["show"] = "1";
  };
  Run({
      {"exists", Layers({"a"}), "MixerLayerExists ID=0 TargetIdent=a", lookUp, "600 -1"},
      {"exists: case counts", Layers({"a"}), "MixerLayerExists ID=0 TargetIdent=A",
       {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetByID(A)"}, "600 0"},
      {"hidden after its add", Layers({"a"}), "MixerLayerVisible ID=0 TargetIdent=a",
       Join({lookUp, {"a.AttributesIntGet(show)"}}), "600 0"},
      {"visible", shown, "MixerLayerVisible ID=0 TargetIdent=a", Join({lookUp, {"a.AttributesIntGet(show)"}}),
       "600 -1"},
      {"no such layer is not visible", nullptr, "MixerLayerVisible ID=0 TargetIdent=zz", missing, "600 0"},
      {"show with a fade", Layers({"a"}), "MixerLayerShow ID=0 TargetIdent=a Fade=1.5",
       Join({lookUp, {"a.ElementStringSet(show,true,1.5)"}}), "600"},
      {"hide", Layers({"a"}), "MixerLayerHide ID=0 TargetIdent=a Fade=0",
       Join({lookUp, {"a.ElementStringSet(show,false,0)"}}), "600"},
      {"hide no such layer: nothing", nullptr, "MixerLayerHide ID=0 TargetIdent=zz", missing, "600"},
      {"size", sized, "MixerLayerGetSize ID=0 TargetIdent=a",
       Join({lookUp, {"a.AttributesDoubleGet(w)", "a.AttributesDoubleGet(h)"}}), "600 Width=0.25 Height=0.5"},
      {"size of no such layer: no text", nullptr, "MixerLayerGetSize ID=0 TargetIdent=zz", missing, "600"},
      {"play a file layer from 0", Layers({"a"}), "MixerLayerPlayFile ID=0 TargetIdent=a",
       {"M0.StreamsGet(a)", "S:a.FilePosSet(0,0)", "S:a.FilePlayStart"}, "600"},
      {"play no such stream: nothing", nullptr, "MixerLayerPlayFile ID=0 TargetIdent=zz", {"M0.StreamsGet(zz)"},
       "600"},
      {"stop", Layers({"a"}), "MixerLayerStopFile ID=0 TargetIdent=a", {"M0.StreamsGet(a)", "S:a.FilePlayStop(0)"},
       "600"},
      {"stream name", Layers({"a"}), "MixerStreamGet ID=0 TargetIdent=a", {"M0.StreamsGet(a)", "S:a.FileNameGet"},
       "600 /a"},
      {"stream name of none: a 500", nullptr, "MixerStreamGet ID=0 TargetIdent=zz", {"M0.StreamsGet(zz)"},
       "500 No layer with that TargetIdent"},
      {"layer property", Layers({"a"}), "MixerLayerPropSet ID=0 TargetIdent=a Key=loop Value=true",
       {"M0.StreamsGet(a)", "S:a.PropsSet(loop,true)"}, "600"},
      {"layer property read", Layers({"a"}), "MixerLayerPropGet ID=0 TargetIdent=a Key=loop",
       {"M0.StreamsGet(a)", "S:a.PropsGet(loop)"}, "600"},
      {"layer property of none", nullptr, "MixerLayerPropGet ID=0 TargetIdent=zz Key=loop", {"M0.StreamsGet(zz)"},
       "500 No layer with that TargetIdent"},
      {"delete: element detached, stream removed", Layers({"a", "b"}), "MixerLayerDelete ID=0 TargetIdent=a",
       Join({lookUp, {"a.ElementDetach(0)", "M0.StreamsGet(a)", "M0.StreamsRemove(S:a,0)"}}), "600"},
      {"delete none: nothing detached or removed", Layers({"a"}), "MixerLayerDelete ID=0 TargetIdent=zz",
       Join({missing, {"M0.StreamsGet(zz)"}}), "600"},
      {"clear: the first child detached each time, every stream removed", Layers({"a", "b"}),
       "MixerSceneClear ID=0",
       {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetCount", "Scene.ElementsGetByIndex(0)", "a.ElementDetach(0)",
        "Scene.ElementsGetByIndex(0)", "b.ElementDetach(0)", "M0.StreamsGetCount", "M0.StreamsRemoveByIndex(0,1,0)"},
       "600"},
      {"clear an empty mixer: nothing to remove is no failure", nullptr, "MixerSceneClear ID=0",
       {"M0.ElementsGetByIndex(0)", "Scene.ElementsGetCount", "M0.StreamsGetCount"}, "600"},
  });
  // What the commands left: a deleted layer is gone from scene and streams.
  ResetAll();
  M().AddLayer("a");
  M().AddLayer("b");
  EXPECT_EQ(Ask("MixerLayerDelete ID=0 TargetIdent=a"), "600");
  EXPECT_EQ(M().Layer("a"), nullptr);
  EXPECT_EQ(M().StreamOf("a"), nullptr);
  EXPECT_NE(M().Layer("b"), nullptr);
  EXPECT_EQ(Ask("MixerSceneClear ID=0"), "600");
  EXPECT_TRUE(M().scene->children.empty());
  EXPECT_TRUE(M().streams.empty());
}

// ---------------------------------------------------------------- character generator

TEST_F(MixerCharGenTest, CharGenObjectAttachAndTimelines) {
  Run({
      {"close: it stays in its chains", nullptr, "CharGenClose ID=0", {"G0.ObjectClose"}, "600"},
      {"exists", nullptr, "CharGenExists ID=0", {}, "600 -1"},
      {"does not exist", nullptr, "CharGenExists ID=1", {}, "600 0"},
      {"set through its own properties", nullptr, "CharGenPropSet ID=0 Key=a Value=b", {"G0.PropertySet(a,b)"},
       "600"},
      {"read through IKProps", [this] { G().props["process-id"] = "42"; }, "CharGenPropGet ID=0 Key=process-id",
       {"G0.PropsGet(process-id)"}, "600 42"},
      {"attach to a mixer", nullptr, "CharGenStartMixer ID=0 TargetID=0", {"M0.PluginsAdd(G0,0)", "wait 200"},
       "600"},
      {"attach to a mixer that does not exist", nullptr, "CharGenStartMixer ID=0 TargetID=5", {},
       "500 No Mixer with that TargetID"},
      {"a schedule entry byte by byte: absent intro -1, show flag", nullptr,
       "CharGenItemScheduleAdd ID=0 TargetIdent=logo TimelineIdent=t1 Params=p ScheduledTime=1.5 ShowTime=10 "
       "ExitTime=0.5 ShowHide=true",
       {"G0.ScheduleItemAdd(t1,logo,p,000000000000f83f000000000000f0bf0000000000002440000000000000e03f0100000000000000)"},
       "600"},
      {"without ShowHide: 0", nullptr, "CharGenItemScheduleAdd ID=0 TargetIdent=logo TimelineIdent=t1",
       {"G0.ScheduleItemAdd(t1,logo,,000000000000f0bf000000000000f0bf000000000000f0bf000000000000f0bf0000000000000000)"},
       "600"},
      {"start", nullptr, "CharGenItemScheduleStart ID=0 TimelineIdent=t1", {"G0.ScheduleStart(t1,0,0,0)"}, "600"},
      {"clear three entries: entry 0 three times", [this] { G().scheduleCount = 3; },
       "CharGenItemScheduleClear ID=0 TimelineIdent=t1",
       Join({{"G0.ScheduleCountGet(t1)"}, Repeat({"G0.ScheduleItemRemove(t1,0)"}, 3)}), "600"},
  });
  // The other targets' chains get the character generator with user data 0.
  for (const auto& [command, cls] : std::vector<std::pair<std::string, std::string>>{
           {"CharGenStartPlaylist", "KPlaylist"}, {"CharGenStartLive", "KLive"}, {"CharGenStartRenderer", "KRenderer"},
           {"CharGenStartPreview", "KPreview"}, {"CharGenStartWriter", "KWriter"}}) {
    EXPECT_EQ(Ask(command + " ID=0 TargetID=0"), "600") << command;
    auto plugins = others_->Made(cls).at(0)->Plugins();
    ASSERT_EQ(plugins.size(), 1u) << command;
    EXPECT_EQ(NameOf(plugins[0].first), "G0") << command;
    EXPECT_EQ(plugins[0].second, 0) << command;
  }
  EXPECT_EQ(TakeWaits().back(), 200);
  EXPECT_EQ(Ask("CharGenCreate"), "600 1");
  EXPECT_EQ(Ask("CharGenExists ID=1"), "600 -1");
  EachCommandLogsAsDesigned(CharGenFamily(), "CharGenItemVisible");
}

TEST_F(MixerCharGenTest, CharGenItems) {
  const auto items = [this](std::vector<std::string> list) { return [this, list] { G().items = list; }; };
  const auto anchors = [this](LONG item, LONG screen) {
    return [this, item, screen] {
      G().anchorItem = item;
      G().anchorScreen = screen;
    };
  };
  const auto info = [this] {
    G().info.nReserved0[0] = 7;
    G().info.nWidth = 320;
    G().info.nHeight = 240;
    G().info.bShown = 1;
    G().info.nReserved60[2] = -1;
  };
  // The record as given back: every byte as it came, byte 72 set to 1.
  const std::string written = "07000000" "00000000" "40010000" "f0000000" + std::string(80, '0') + "01000000" +
                              std::string(16, '0') + "ffffffff" "01000000";
  Run({
      {"a picture", nullptr, "CharGenItemAdd ID=0 TargetIdent=logo Item=%2Fp%2Flogo.png",
       {"G0.CGItemAdd(/p/logo.png,0,0,0,0,logo)"}, "600"},
      {"a text: the record's fields", nullptr,
       "CharGenItemAddText ID=0 TargetIdent=t TextString=Hello FontFace=Arial TextType=2 FontHeight=48 "
       "OutlineWidth=3",
       {"G0.CGTextItemAdd(Hello,Arial,"
        "02000000" "30000000" "00000000" "00000000" "00000000" "00000000" "0000000000000840" "00000000" "00000000"
        ",0,0,0,0,t)"},
       "600"},
      {"update a text: the rest of the record kept", nullptr, "CharGenItemUpdateText ID=0 TargetIdent=t TextString=New",
       {"G0.CGTextPropsGet(t)", "G0.CGTextPropsSet(t,New,Arial,40,0,0)"}, "600"},
      {"list, URL-encoded", items({"a b", "c/d"}), "CharGenItemGetList ID=0",
       {"G0.CGItemsCountGet", "G0.CGItemIdentGet(0)", "G0.CGItemIdentGet(1)"}, "600-2|600-Item=a+b|600 Item=c%2Fd"},
      {"an empty list", nullptr, "CharGenItemGetList ID=0", {"G0.CGItemsCountGet"}, "600 0"},
      {"count", items({"a", "b"}), "CharGenItemGetListCount ID=0", {"G0.CGItemsCountGet"}, "600 2"},
      {"delete", items({"a"}), "CharGenItemDelete ID=0 TargetIdent=a", {"G0.CGItemDelete(a,0)"}, "600"},
      {"delete all: the first one each time", items({"a", "b", "c"}), "CharGenItemDeleteAll ID=0",
       {"G0.CGItemsCountGet", "G0.CGItemIdentGet(0)", "G0.CGItemDelete(a,0)", "G0.CGItemIdentGet(0)",
        "G0.CGItemDelete(b,0)", "G0.CGItemIdentGet(0)", "G0.CGItemDelete(c,0)"},
       "600"},
      {"exists, exactly", items({"x", "logo"}), "CharGenItemExists ID=0 TargetIdent=logo",
       {"G0.CGItemsCountGet", "G0.CGItemIdentGet(0)", "G0.CGItemIdentGet(1)"}, "600 -1"},
      {"exists: case counts", items({"logo"}), "CharGenItemExists ID=0 TargetIdent=Logo",
       {"G0.CGItemsCountGet", "G0.CGItemIdentGet(0)"}, "600 0"},
      {"exists: a longer name is another", items({"logo"}), "CharGenItemExists ID=0 TargetIdent=logo2",
       {"G0.CGItemsCountGet", "G0.CGItemIdentGet(0)"}, "600 0"},
      {"show", nullptr, "CharGenItemShow ID=0 TargetIdent=logo Fade=500", {"G0.CGItemShow(logo,1,500)"}, "600"},
      {"hide", nullptr, "CharGenItemHide ID=0 TargetIdent=logo", {"G0.CGItemShow(logo,0,-1)"}, "600"},
      {"visible", info, "CharGenItemVisible ID=0 TargetIdent=logo", {"G0.CGItemInfoGet(logo)"}, "600 -1"},
      {"not visible", nullptr, "CharGenItemVisible ID=0 TargetIdent=logo", {"G0.CGItemInfoGet(logo)"}, "600 0"},
      {"position", nullptr, "CharGenItemSetPosition ID=0 TargetIdent=logo PosX=10 PosY=-20",
       {"G0.CGItemPositionSet(logo,10,-20,0,0)"}, "600"},
      {"rate", nullptr, "CharGenItemSetRate ID=0 TargetIdent=logo UseOriginal=true Rate=2.5",
       {"G0.CGItemRateSet(logo,1,2.5)"}, "600"},
      {"anchors mapped", nullptr, "CharGenItemSetAnchor ID=0 TargetIdent=logo AnchorItem=1 AnchorScreen=9",
       {"G0.CGItemAnchorSet(logo,5,10)"}, "600"},
      {"anchors outside the grid unchanged", nullptr,
       "CharGenItemSetAnchor ID=0 TargetIdent=logo AnchorItem=0 AnchorScreen=12", {"G0.CGItemAnchorSet(logo,0,12)"},
       "600"},
      {"anchors read as stored", anchors(5, 10), "CharGenItemGetAnchor ID=0 TargetIdent=logo",
       {"G0.CGItemAnchorGet(logo)"}, "600 AnchorItem=5 AnchorScreen=10"},
      {"anchors read unsigned", anchors(-1, 2), "CharGenItemGetAnchor ID=0 TargetIdent=logo",
       {"G0.CGItemAnchorGet(logo)"}, "600 AnchorItem=4294967295 AnchorScreen=2"},
      {"size", info, "CharGenItemGetSize ID=0 TargetIdent=logo", {"G0.CGItemInfoGet(logo)"}, "600 Width=320 Height=240"},
      {"size update: the record written back with its flag", info,
       "CharGenItemSetSize ID=0 TargetIdent=logo SizeX=640 SizeY=360",
       {"G0.CGItemSizeSet(logo,640,360,0,0)", "G0.CGItemInfoGet(logo)", "G0.CGItemInfoSet(logo," + written + ",0)"},
       "600"},
      {"size and position", info,
       "CharGenItemSetSizePosition ID=0 TargetIdent=logo PosX=1 PosY=2 SizeX=640 SizeY=360",
       {"G0.CGItemPositionSet(logo,1,2,0,0)", "G0.CGItemSizeSet(logo,640,360,0,0)", "G0.CGItemInfoGet(logo)",
        "G0.CGItemInfoSet(logo," + written + ",0)"},
       "600"},
      {"alpha", nullptr, "CharGenItemSetAlpha ID=0 TargetIdent=logo Alpha=128", {"G0.CGItemAlphaSet(logo,128,0)"},
       "600"},
      {"background", nullptr, "CharGenItemSetBackground ID=0 TargetIdent=logo Background=1",
       {"G0.CGItemBackgroundSet(logo,1,0)"}, "600"},
      {"movement", nullptr, "CharGenItemSetMovement ID=0 TargetIdent=logo XSpeed=1.5 YSpeed=-2",
       {"G0.CGItemMovementSet(logo,1.5,-2)"}, "600"},
      {"z-order", nullptr, "CharGenItemZOrderSet ID=0 TargetIdent=logo ZOrder=3", {"G0.CGItemZOrderSet(logo,3)"},
       "600"},
      {"item property", nullptr, "CharGenItemPropSet ID=0 TargetIdent=logo Key=k Value=v",
       {"G0.CGItemPropSet(logo,k,v,0,0)"}, "600"},
      {"item property read", nullptr, "CharGenItemPropGet ID=0 TargetIdent=logo Key=k",
       {"G0.CGItemPropGet(logo,k)"}, "600 v-k"},
      {"a call", nullptr, "CharGenItemFlashCall ID=0 TargetIdent=page Call=f(1)", {"G0.CGItemFlashCall(page,f(1))"},
       "600"},
      {"an empty call calls nothing", nullptr, "CharGenItemFlashCall ID=0 TargetIdent=page", {}, "600"},
      {"a refused show is a 500", [this] { world_.answers["CGItemShow"] = E_INVALIDARG; },
       "CharGenItemShow ID=0 TargetIdent=zz", {"G0.CGItemShow(zz,1,-1)"},
       "500 CGItemShow failed: The parameter is incorrect (0x80070057)"},
      {"a character generator that does not exist", nullptr, "CharGenItemShow ID=3 TargetIdent=a", {},
       "500 No CharGen with that ID"},
  });
  // The whole grid, row by row from the top left.
  const int grid[] = {5, 4, 6, 1, 0, 2, 9, 8, 10};
  for (int given = 1; given <= 9; ++given) {
    world_.TakeLog();
    Ask("CharGenItemSetAnchor ID=0 TargetIdent=a AnchorItem=" + std::to_string(given) + " AnchorScreen=-3");
    EXPECT_EQ(world_.TakeLog(),
              std::vector<std::string>{"G0.CGItemAnchorSet(a," + std::to_string(grid[given - 1]) + ",-3)"});
  }
}

TEST_F(MixerCharGenTest, CharGenTickers) {
  Run({
      {"description with background", nullptr,
       "CharGenItemAddTicker ID=0 TargetIdent=t TickerType=a TickerSpeed=3 Background=true BackgroundColor1=x "
       "BackgroundColor2=y FontFace=f FontColor=c",
       {"G0.CGTickerAdd(<cg-item><ticker type='a' speed='-3.0'/><graphics color='y-x-y'/><default-text face='f' "
        "color='c'/></cg-item>,0,0,0,0,0,0,t)"},
       "600"},
      {"without background and speed", nullptr, "CharGenItemAddTicker ID=0 TargetIdent=t TickerType=a FontFace=f",
       {"G0.CGTickerAdd(<cg-item><ticker type='a' speed='-.0'/><default-text face='f' color=''/></cg-item>,0,0,0,0,0,"
        "0,t)"},
       "600"},
      {"client texts stay values", nullptr,
       "CharGenItemAddTicker ID=0 TargetIdent=t TickerType=a'%2F%3E%3Cx+y%3D%22 TickerSpeed=1%26",
       {"G0.CGTickerAdd(<cg-item><ticker type='a&apos;/&gt;&lt;x y=&quot;' speed='-1&amp;.0'/><default-text face='' "
        "color=''/></cg-item>,0,0,0,0,0,0,t)"},
       "600"},
      {"content: the four characters \\r\\n become a line break", nullptr,
       "CharGenItemAddTickerContent ID=0 TargetIdent=t TextString=a%5Cr%5Cnb%5Cr%5Cn",
       {"G0.CGTickerContentAdd(t,a<CR><LF>b<CR><LF>,remove-all)"}, "600"},
      {"content: a real line break passes, a lone \\n stays", nullptr,
       "CharGenItemAddTickerContent ID=0 TargetIdent=t TextString=a%0Ab%5Cn",
       {"G0.CGTickerContentAdd(t,a<LF>b\\n,remove-all)"}, "600"},
  });
}

// The ticker calls run with every floating-point exception masked and give
// the connection thread the server's own mask back afterwards, also when
// the call fails.
TEST_F(MixerCharGenTest, CharGenTickerMasksAndRestoresExceptions) {
  StopServer();
  const uint32_t testThread = _mm_getcsr();
  _mm_setcsr((testThread | kFpExceptionMaskBits) & ~0x0100u);  // denormal operands unmasked
  StartWithObjects();
  _mm_setcsr(testThread);
  ASSERT_EQ(server_->ExceptionMask(), kFpExceptionMaskBits & ~0x0100u);
  CharGenObject& g = G(1);  // the new server's first character generator
  EXPECT_EQ(Ask("CharGenItemAddTicker ID=0 TargetIdent=t TickerType=a"), "600");
  EXPECT_EQ(g.mxcsrInCall & kFpExceptionMaskBits, kFpExceptionMaskBits);
  EXPECT_EQ(Ask("CharGenItemShow ID=0 TargetIdent=t"), "600");
  EXPECT_EQ(g.mxcsrInCall & kFpExceptionMaskBits, server_->ExceptionMask());
  world_.answers["CGTickerAdd"] = E_FAIL;
  EXPECT_EQ(Ask("CharGenItemAddTicker ID=0 TargetIdent=t TickerType=a").substr(0, 3), "500");
  EXPECT_EQ(Ask("CharGenItemAddTickerContent ID=0 TargetIdent=t TextString=x"), "600");
  EXPECT_EQ(g.mxcsrInCall & kFpExceptionMaskBits, kFpExceptionMaskBits);
  EXPECT_EQ(Ask("CharGenItemShow ID=0 TargetIdent=t"), "600");
  EXPECT_EQ(g.mxcsrInCall & kFpExceptionMaskBits, server_->ExceptionMask());
}

TEST_F(MixerCharGenTest, CharGenFlashCallFile) {
  const auto file = [this](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  };
  file("utf8.js", "\xEF\xBB\xBFx\xC3\xA9");
  file("le.js", std::string("\xFF\xFEx\0\xE9\0", 6));
  file("be.js", std::string("\xFE\xFF\0x\0\xE9", 6));
  file("plain.js", "a'b");
  file("empty.js", "");
  file("big.js", std::string(2 << 20, 'x'));
  file("limit.js", std::string(1 << 20, 'y'));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const std::string call = "CharGenItemFlashCallFile ID=0 TargetIdent=p Call=f(%2560)+g(%2560) Item=$DIR/";
  Run({
      {"a UTF-8 mark", nullptr, call + "utf8.js", {"G0.CGItemFlashCall(p,f(x\xC3\xA9) g(x\xC3\xA9))"}, "600"},
      {"UTF-16 little-endian", nullptr, call + "le.js", {"G0.CGItemFlashCall(p,f(x\xC3\xA9) g(x\xC3\xA9))"}, "600"},
      {"UTF-16 big-endian", nullptr, call + "be.js", {"G0.CGItemFlashCall(p,f(x\xC3\xA9) g(x\xC3\xA9))"}, "600"},
      {"no mark: UTF-8", nullptr, call + "plain.js", {"G0.CGItemFlashCall(p,f(a'b) g(a'b))"}, "600"},
      {"an empty file calls nothing", nullptr, call + "empty.js", {}, "600"},
      {"a FIFO is refused without waiting", nullptr, call + "fifo", {}, "500 Not a regular file: \"$DIR/fifo\""},
      {"2 MiB is refused", nullptr, call + "big.js", {}, "500 The file is larger than 1 MiB"},
      {"a folder is refused", nullptr, "CharGenItemFlashCallFile ID=0 TargetIdent=p Call=f Item=$DIR", {},
       "500 Not a regular file: \"$DIR\""},
      {"a missing file", nullptr, call + "none.js", {}, "500 Cannot read the file \"$DIR/none.js\""},
      {"no Call: nothing read or called", nullptr, "CharGenItemFlashCallFile ID=0 TargetIdent=p Item=$DIR/none.js",
       {}, "600"},
      {"no Item", nullptr, "CharGenItemFlashCallFile ID=0 TargetIdent=p Call=f", {}, "600"},
  });
  // 1 MiB exactly is taken.
  world_.TakeLog();
  EXPECT_EQ(Ask("CharGenItemFlashCallFile ID=0 TargetIdent=p Call=%2560 Item=" + dir_ + "/limit.js"), "600");
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"G0.CGItemFlashCall(p," + std::string(1 << 20, 'y') + ")"});
}

}  // namespace
}  // namespace caldre::host
