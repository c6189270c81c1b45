// The Mixer and CharGen commands over TCP against the real program and its
// modules, one host per group: each row a request and the reply expected
// (exact, or a pattern where the value is the machine's), the state rows
// after a change reading back what it did. Layers come from clips made here
// with the ffmpeg command: SMPTE HD bars with a -6 dBFS sine on both
// channels, and testsrc2; the mixed output's levels are read back once the
// mix runs.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_test_util.h"
#include "picturefiles.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

using test::HostProcess;
using test::LineClient;

// A request and its reply: exact, or after "~" a pattern the whole reply
// matches; after "~~" a pattern asked again until it matches (the mix
// running), within the deadline.
struct Row {
  std::string request, reply;
};

class TcpHost {
 public:
  explicit TcpHost(const char* program = CALDRE_HOST_EXE) {
    dir_ = caldre::test::MakeTempDir("mixtcp");
    started_ = process_.Start(program, {"-port=" + std::to_string(port_), "-silent"}, dir_,
                              dir_ + "/stderr.txt");
  }
  ~TcpHost() {
    client_.Send("engine EngineClose\r\n");
    EXPECT_EQ(process_.Wait(), 0);
    const std::string errors = test::ReadFile(dir_ + "/stderr.txt");
    for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_EQ(errors.find(mark), std::string::npos) << errors;
  }
  ::testing::AssertionResult Ready() {
    if (!started_) return ::testing::AssertionFailure() << "the host did not start";
    if (!client_.Connect(port_)) return ::testing::AssertionFailure() << "no connection";
    client_.ReadReply();
    const auto until = test::Clock::now() + test::kDeadline;
    while (test::Clock::now() < until)
      if (client_.Ask("engine EngineStartingGet") == "600 0") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "start-up did not end";
  }
  void Run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string request = "engine " + row.request;
      std::string reply = client_.Ask(request);
      if (row.reply.rfind("~~", 0) == 0) {
        const std::regex pattern(row.reply.substr(2));
        const auto until = test::Clock::now() + test::kDeadline;
        while (!std::regex_match(reply, pattern) && test::Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          reply = client_.Ask(request);
        }
        EXPECT_TRUE(std::regex_match(reply, pattern)) << request << " answered " << reply;
      } else if (row.reply.rfind("~", 0) == 0) {
        EXPECT_TRUE(std::regex_match(reply, std::regex(row.reply.substr(1)))) << request << " answered " << reply;
      } else {
        EXPECT_EQ(reply, row.reply) << request;
      }
    }
  }
  const std::string& Dir() const { return dir_; }
  std::string Ask(const std::string& request) { return client_.Ask("engine " + request); }

 private:
  int port_ = caldre::test::FreeLoopbackPort();
  std::string dir_;
  HostProcess process_;
  LineClient client_;
  bool started_ = false;
};

// The clips of the layers, made once per run in the folder given.
struct Clips {
  std::string bars, source;
  explicit Clips(const std::string& dir) : bars(dir + "/bars.mov"), source(dir + "/testsrc2.mov") {
    const std::string ff = "ffmpeg -v error -nostdin -y ";
    ok = std::system((ff + "-f lavfi -i smptehdbars=s=320x180:r=25 -f lavfi -i "
                           "\"aevalsrc=0.5*sin(2*PI*1000*t):s=48000:c=stereo\" -t 4 -c:v mpeg2video -q:v 2 "
                           "-c:a pcm_s16le \"" + bars + "\"")
                              .c_str()) == 0 &&
         std::system((ff + "-f lavfi -i testsrc2=s=320x180:r=25 -t 4 -c:v mpeg2video -q:v 2 \"" + source + "\"")
                         .c_str()) == 0;
  }
  bool ok = false;
};

// A host ready for requests and the clips of the layers in its folder.
class MixerTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg command";
    host_ = std::make_unique<TcpHost>();
    ASSERT_TRUE(host_->Ready());
    clips_ = std::make_unique<Clips>(host_->Dir());
    ASSERT_TRUE(clips_->ok);
  }
  std::unique_ptr<TcpHost> host_;
  std::unique_ptr<Clips> clips_;
};

// The mixer object, its properties, formats (the one search rule: entries
// 0 .. n-1, 1-based answer; reads outside the list refused), the preview's
// settings, output gain and background, clearing and closing.
TEST_F(MixerTcp, ObjectFormatsPreviewAndClose) {
  TcpHost& h = *host_;
  const Clips& clips = *clips_;
  h.Run({
      {"MixerCreate", "600 0"},
      {"MixerExists ID=0", "600 -1"},
      {"MixerExists ID=1", "600 0"},
      {"MixerPropGet ID=0 Key=last_scene.load", "600 0"},
      {"MixerPropSet ID=0 Key=custom.note Value=a+b", "600"},
      {"MixerPropGet ID=0 Key=custom.note", "600 a b"},
      {"MixerVideoFormatGetListCount ID=0", "~600 [1-9][0-9]*"},
      {"MixerVideoFormatGet ID=0 VideoWidth=1920 VideoHeight=1080 VideoFrameRate=25 VideoInterlace=3", "600 12"},
      {"MixerVideoFormatGet ID=0 VideoWidth=7", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=11", "600"},
      {"MixerVideoFormatWidthGet ID=0 TargetID=11", "600 1920"},
      {"MixerVideoFormatHeightGet ID=0 TargetID=11", "600 1080"},
      {"MixerVideoFormatFrameRateGet ID=0 TargetID=11", "600 25"},
      {"MixerVideoFormatInterlaceGet ID=0 TargetID=11", "600 3"},
      {"MixerVideoFormatAspectRatioGet ID=0 TargetID=11", "600 1.77777777777778"},
      {"MixerVideoFormatAspectRatioXGet ID=0 TargetID=11", "600 16"},
      {"MixerVideoFormatAspectRatioYGet ID=0 TargetID=11", "600 9"},
      {"MixerVideoFormatPropsGet ID=0 TargetID=11",
       "600  VideoWidth=1920 VideoHeight=1080 VideoFrameRate=25 VideoAspectX=16 VideoAspectY=9 VideoInterlace=3 "
       "VideoScaleType=0"},
      {"MixerVideoFormatWidthGet ID=0 TargetID=500",
       "500 No format with that TargetID on Request: MixerVideoFormatWidthGet ID=0 TargetID=500"},
      {"MixerVideoFormatGetList ID=0", "~600-[0-9]+\\|600-<Auto/Not Specified>\\|.*HD1080-25p HDYC 1920x1080@25.00p.*"},
      {"MixerAudioFormatGetListCount ID=0", "~600 [1-9][0-9]*"},
      {"MixerAudioFormatGet ID=0 AudioChannels=2 AudioSamplesPerSec=48000 AudioBitsPerSample=16", "~600 [1-9][0-9]*"},
      {"MixerAudioFormatGet ID=0 AudioChannels=2", "600 0"},
      {"MixerAudioFormatSet ID=0 TargetID=1", "600"},
      {"MixerPreviewAudioDeviceGetListCount ID=0", "~600 [0-9]+"},
      {"MixerPreviewCropSet ID=0 Left=0.1 Top=0.2 Right=0.3 Bottom=0.4", "600"},
      {"MixerPropGet ID=0 Key=preview.crop", "600 0.1%,0.2%,0.3%,0.4%"},
      {"MixerPreviewEnable ID=0 Enable=0", "600"},
      {"MixerPreviewCursor ID=0 Show=0", "600"},
      {"MixerPreviewWindowSet ID=0 Handle=0", "600"},
      {"MixerAudioOutputSet ID=0 Gain=-3", "600"},
      {"MixerBackgroundSet ID=0 Item=" + clips.source, "600"},
      {"MixerSaveFrame ID=0 Item=" + h.Dir() + "/x/../out.png",
       "500 File not written. on Request: MixerSaveFrame ID=0 Item=" + h.Dir() + "/x/../out.png"},
      {"MixerSceneClear ID=0", "600"},
      {"MixerClose ID=0", "600"},
      {"MixerClose ID=0", "600"},
      {"MixerExists ID=0", "600 -1"},
  });
}

// Layers from files: added (a missing file makes none), placed, sized,
// cropped, faded, framed, shown and hidden with the state read back, their
// streams named, replaced, played and stopped; the mix of the -6 dBFS sine
// read back as the output's levels once it runs; deleted (twice: the second
// finds nothing), the scene cleared and the mixer closed.
TEST_F(MixerTcp, LayersFromFilesAndTheMixedLevels) {
  TcpHost& h = *host_;
  const Clips& clips = *clips_;
  const std::string level = "-6\\.0[0-9]*", near = "-6\\.[0-9]+";
  h.Run({
      {"MixerCreate", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=11", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=tone Item=" + clips.bars + " WithAudio=1 Gain=0", "600 -1"},
      {"MixerLayerAddFile ID=0 TargetIdent=bars Item=" + clips.source, "600 -1"},
      {"MixerLayerAddFile ID=0 TargetIdent=none Item=" + h.Dir() + "/missing.mov", "600 0"},
      {"MixerLayerExists ID=0 TargetIdent=none", "600 0"},
      {"MixerLayerExists ID=0 TargetIdent=bars", "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=bars Left=0.25 Top=0.5", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=bars Width=0.5 Height=0.25", "600"},
      {"MixerLayerGetSize ID=0 TargetIdent=bars", "600 Width=0.5 Height=0.25"},
      {"MixerLayerSetCrop ID=0 TargetIdent=bars Left=0.1 Top=0.1 Width=0.8 Height=0.8", "600"},
      {"MixerLayerSetAlpha ID=0 TargetIdent=bars Alpha=0.5", "600"},
      {"MixerLayerSetBorder ID=0 TargetIdent=bars Border=2 BorderColor=red", "600"},
      {"MixerLayerPropSet ID=0 TargetIdent=bars Key=audio_gain Value=-6", "600"},
      {"MixerLayerPropGet ID=0 TargetIdent=bars Key=audio_gain", "600 -6"},
      {"MixerLayerShow ID=0 TargetIdent=bars Fade=0", "600"},
      {"MixerLayerVisible ID=0 TargetIdent=bars", "600 -1"},
      {"MixerLayerHide ID=0 TargetIdent=bars Fade=0", "600"},
      {"MixerLayerVisible ID=0 TargetIdent=bars", "600 0"},
      {"MixerStreamGet ID=0 TargetIdent=bars", "600 " + clips.source},
      {"MixerLayerPlayFile ID=0 TargetIdent=tone", "600"},
      {"MixerLayerShow ID=0 TargetIdent=tone", "600"},
      {"MixerPlay ID=0", "600"},
      {"MixerAudioOutputGet IDs=0", "~~600  In0-0=" + level + " Out0-0=" + near + " Peak0-0=" + near + " In0-1=" + level +
                                        " Out0-1=" + near + " Peak0-1=" + near},
      {"MixerSaveFrame ID=0 Item=" + h.Dir() + "/mixed.png", "600"},
      {"MixerLayerStopFile ID=0 TargetIdent=tone", "600"},
      {"MixerLayerReplaceFile ID=0 TargetIdent=bars Item=" + clips.bars, "600"},
      {"MixerStreamGet ID=0 TargetIdent=bars", "600 " + clips.bars},
      {"MixerStop ID=0", "600"},
      {"MixerLayerDelete ID=0 TargetIdent=bars", "600"},
      {"MixerLayerExists ID=0 TargetIdent=bars", "600 0"},
      {"MixerLayerDelete ID=0 TargetIdent=bars", "600"},
      {"MixerLayerSetAlpha ID=0 TargetIdent=bars Alpha=0.5",
       "500 No layer with that TargetIdent on Request: MixerLayerSetAlpha ID=0 TargetIdent=bars Alpha=0.5"},
      {"MixerLayerShow ID=0 TargetIdent=bars", "600"},
      {"MixerLayerVisible ID=0 TargetIdent=bars", "600 0"},
      {"MixerLayerGetSize ID=0 TargetIdent=bars", "600"},
      {"MixerSceneClear ID=0", "600"},
      {"MixerLayerExists ID=0 TargetIdent=tone", "600 0"},
      {"MixerClose ID=0", "600"},
  });
  EXPECT_FALSE(caldre::test::FileBytes(h.Dir() + "/mixed.png").empty()) << "the mixed picture saved";
}

// The mix's newest picture saved by MixerSaveFrame and decoded by the
// ffmpeg command (1280 x 720 BGRA), asked again until `ready` holds for
// it or the deadline passes; empty when it never had the output's size.
std::vector<uint8_t> SavedMix(TcpHost& h, const std::string& out,
                              const std::function<bool(const std::vector<uint8_t>&)>& ready) {
  std::vector<uint8_t> bgra;
  const auto until = test::Clock::now() + test::kDeadline;
  while (test::Clock::now() < until) {
    // Before the mixer's first frame the save answers 600 and writes
    // nothing: ask again.
    EXPECT_EQ(h.Ask("MixerSaveFrame ID=0 Item=" + out), "600");
    if (!std::filesystem::exists(out)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    bgra = caldre::test::FfmpegBgra(out);
    if (bgra.size() == size_t{1280} * 720 * 4 && ready(bgra)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (bgra.size() != size_t{1280} * 720 * 4) bgra.clear();
  return bgra;
}

// R, G, B of a pixel of a saved 1280 x 720 mix.
std::array<int, 3> MixPixel(const std::vector<uint8_t>& bgra, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * 1280 + x) * 4;
  return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

bool NearRgb(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

// Still layers from pictures made by the ffmpeg command, read off the mixed
// output (saved by MixerSaveFrame, decoded by the ffmpeg command): a white
// layer placed at a quarter across and half down, half as wide and a
// quarter as high, on the 1280 x 720 output: its edges within 2 pixels; a
// second at half alpha over the black output (127.5 within 2); a third
// coloured red by the border colour (the composer's "color"), red within 2
// of 255 and the others within 2 of 0. The settings are given before the
// layers are shown.
TEST_F(MixerTcp, StillLayersReadOffTheMixedPicture) {
  TcpHost& h = *host_;
  const std::string white = h.Dir() + "/white.png", out = h.Dir() + "/mixed.png";
  ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i color=white:s=320x180", "", white));
  h.Run({
      {"MixerCreate", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=6", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=placed Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=placed Left=0.25 Top=0.5", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=placed Width=0.5 Height=0.25", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=half Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=half Left=0 Top=0", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=half Width=0.125 Height=0.125", "600"},
      {"MixerLayerSetAlpha ID=0 TargetIdent=half Alpha=0.5", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=red Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=red Left=0.75 Top=0", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=red Width=0.125 Height=0.125", "600"},
      {"MixerLayerSetBorder ID=0 TargetIdent=red Border=4 BorderColor=red", "600"},
      {"MixerLayerShow ID=0 TargetIdent=placed Fade=0", "600"},
      {"MixerLayerShow ID=0 TargetIdent=half Fade=0", "600"},
      {"MixerLayerShow ID=0 TargetIdent=red Fade=0", "600"},
      {"MixerPlay ID=0", "600"},
  });
  // The mix's newest picture, once all three layers are in it.
  constexpr int kW = 1280, kH = 720;
  const std::vector<uint8_t> bgra = SavedMix(h, out, [](const std::vector<uint8_t>& b) {
    return MixPixel(b, 640, 450)[0] > 128 && MixPixel(b, 60, 30)[0] > 64 && MixPixel(b, 1040, 30)[0] > 128;
  });
  ASSERT_EQ(bgra.size(), size_t{kW} * kH * 4);
  const auto at = [&](int x, int y) { return MixPixel(bgra, x, y); };
  // The placed layer's edges along its middle row and column.
  const auto lit = [&](int x, int y) { return at(x, y)[1] > 128; };
  int left = -1, right = -1, top = -1, bottom = -1;
  for (int x = 0; x < kW; ++x)
    if (lit(x, 450)) {
      if (left < 0) left = x;
      right = x;
    }
  for (int y = 0; y < kH; ++y)
    if (lit(640, y)) {
      if (top < 0) top = y;
      bottom = y;
    }
  EXPECT_NEAR(left, 320, 2);
  EXPECT_NEAR(right, 959, 2);
  EXPECT_NEAR(top, 360, 2);
  EXPECT_NEAR(bottom, 539, 2);
  for (int c : at(60, 30)) EXPECT_NEAR(c, 127.5, 2) << "half alpha over black";
  const std::array<int, 3> red = at(1040, 30);
  EXPECT_NEAR(red[0], 255, 2);
  EXPECT_NEAR(red[1], 0, 2);
  EXPECT_NEAR(red[2], 0, 2);
  for (int c : at(640, 200)) EXPECT_NEAR(c, 0, 2) << "no layer there";
  EXPECT_EQ(h.Ask("MixerClose ID=0"), "600");
}

// Video file layers show their pictures in the mix: clips of one colour
// (MPEG-2 and H.264, decoded to 4:2:0), each in its quarter of the
// 1280 x 720 output, read off the saved mixed frame at their centres
// (within 6 of the clip's colour: two codecs and two colour conversions
// on the way), and black between them.
TEST_F(MixerTcp, VideoFileLayersShowTheirPictures) {
  TcpHost& h = *host_;
  struct Clip {
    const char* ident;
    const char* file;
    const char* codec;
    const char* left;
    int x;  // the centre of its quarter
  };
  const Clip clips[] = {
      {"mpeg2", "mpeg2.mov", "-c:v mpeg2video -q:v 2", "0", 320},
      {"h264", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p -crf 10", "0.5", 960},
  };
  const std::array<int, 3> colour{0x40, 0x90, 0xC8};
  std::vector<Row> rows{{"MixerCreate", "600 0"}, {"MixerVideoFormatSet ID=0 TargetID=6", "600"}};
  for (const Clip& c : clips) {
    const std::string path = h.Dir() + "/" + c.file;
    const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i color=c=0x4090C8:s=320x180:r=25 -t 10 " +
                            std::string(c.codec) + " \"" + path + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string id = std::string(" TargetIdent=") + c.ident;
    rows.push_back({"MixerLayerAddFile ID=0" + id + " Item=" + path, "600 -1"});
    rows.push_back({"MixerLayerSetPosition ID=0" + id + " Left=" + c.left + " Top=0", "600"});
    rows.push_back({"MixerLayerSetSize ID=0" + id + " Width=0.5 Height=0.5", "600"});
    rows.push_back({"MixerLayerPlayFile ID=0" + id, "600"});
    rows.push_back({"MixerLayerShow ID=0" + id + " Fade=0", "600"});
  }
  rows.push_back({"MixerPlay ID=0", "600"});
  h.Run(rows);
  const std::vector<uint8_t> bgra = SavedMix(h, h.Dir() + "/video.png", [&](const std::vector<uint8_t>& b) {
    for (const Clip& c : clips)
      if (!NearRgb(MixPixel(b, c.x, 180), colour, 6)) return false;
    return true;
  });
  ASSERT_FALSE(bgra.empty());
  for (const Clip& c : clips) {
    const std::array<int, 3> got = MixPixel(bgra, c.x, 180);
    EXPECT_TRUE(NearRgb(got, colour, 6)) << c.ident << ": " << got[0] << ", " << got[1] << ", " << got[2];
  }
  EXPECT_TRUE(NearRgb(MixPixel(bgra, 640, 540), {0, 0, 0}, 2)) << "no layer there";
  // Half alpha on the playing MPEG-2 layer: half its colour over black.
  EXPECT_EQ(h.Ask("MixerLayerSetAlpha ID=0 TargetIdent=mpeg2 Alpha=0.5"), "600");
  const std::array<int, 3> half{colour[0] / 2, colour[1] / 2, colour[2] / 2};
  const std::vector<uint8_t> faded = SavedMix(h, h.Dir() + "/faded.png", [&](const std::vector<uint8_t>& b) {
    return NearRgb(MixPixel(b, 320, 180), half, 6);
  });
  ASSERT_FALSE(faded.empty());
  const std::array<int, 3> got = MixPixel(faded, 320, 180);
  EXPECT_TRUE(NearRgb(got, half, 6)) << got[0] << ", " << got[1] << ", " << got[2];
  EXPECT_EQ(h.Ask("MixerClose ID=0"), "600");
}

// Changes given while a layer is shown reach the mix: a white layer shown
// whole, then set to half alpha (127.5 within 2 over the black output);
// another shown, then coloured red by its border colour (red within 2 of
// 255, the others within 2 of 0); a third shown, then moved.
TEST_F(MixerTcp, ChangesToShownLayersReachTheMix) {
  TcpHost& h = *host_;
  const std::string white = h.Dir() + "/white.png";
  ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i color=white:s=320x180", "", white));
  h.Run({
      {"MixerCreate", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=6", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=half Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=half Left=0 Top=0", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=half Width=0.125 Height=0.125", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=red Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=red Left=0.75 Top=0", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=red Width=0.125 Height=0.125", "600"},
      {"MixerLayerAddFile ID=0 TargetIdent=moved Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=moved Left=0 Top=0.5", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=moved Width=0.125 Height=0.125", "600"},
      {"MixerLayerShow ID=0 TargetIdent=half Fade=0.2", "600"},
      {"MixerLayerShow ID=0 TargetIdent=red Fade=0", "600"},
      {"MixerLayerShow ID=0 TargetIdent=moved Fade=0", "600"},
      {"MixerPlay ID=0", "600"},
  });
  // First all three as shown: whole white in their places.
  const std::array<int, 3> white3{255, 255, 255};
  std::vector<uint8_t> bgra = SavedMix(h, h.Dir() + "/before.png", [&](const std::vector<uint8_t>& b) {
    return NearRgb(MixPixel(b, 60, 30), white3, 2) && NearRgb(MixPixel(b, 1040, 30), white3, 2) &&
           NearRgb(MixPixel(b, 60, 400), white3, 2);
  });
  ASSERT_FALSE(bgra.empty());
  ASSERT_TRUE(NearRgb(MixPixel(bgra, 60, 30), white3, 2));
  h.Run({
      {"MixerLayerSetAlpha ID=0 TargetIdent=half Alpha=0.5", "600"},
      {"MixerLayerSetBorder ID=0 TargetIdent=red Border=4 BorderColor=red", "600"},
      {"MixerLayerSetPosition ID=0 TargetIdent=moved Left=0.5 Top=0.5", "600"},
  });
  const std::array<int, 3> grey{128, 128, 128}, red{255, 0, 0}, black{0, 0, 0};
  bgra = SavedMix(h, h.Dir() + "/after.png", [&](const std::vector<uint8_t>& b) {
    return NearRgb(MixPixel(b, 60, 30), grey, 2) && NearRgb(MixPixel(b, 1040, 30), red, 2) &&
           NearRgb(MixPixel(b, 700, 400), white3, 2);
  });
  ASSERT_FALSE(bgra.empty());
  for (int c : MixPixel(bgra, 60, 30)) EXPECT_NEAR(c, 127.5, 2) << "half alpha over black";
  EXPECT_TRUE(NearRgb(MixPixel(bgra, 1040, 30), red, 2)) << "coloured red";
  EXPECT_TRUE(NearRgb(MixPixel(bgra, 700, 400), white3, 2)) << "moved here";
  EXPECT_TRUE(NearRgb(MixPixel(bgra, 60, 400), black, 2)) << "moved away";
  EXPECT_EQ(h.Ask("MixerClose ID=0"), "600");
}

// A character generator attached to a mixer draws onto its output: a
// picture item scaled to 64 x 32 pixels placed with its top left at
// (1000, 500) of the 1280 x 720 output, and a text item at (100, 100), both read off the saved mixed
// frame (the picture's edges within 2 pixels; the text's ink, black on a
// white layer, starting right of and below its point).
TEST_F(MixerTcp, ACharacterGeneratorOnTheMixersOutput) {
  TcpHost& h = *host_;
  const std::string white = h.Dir() + "/white.png", out = h.Dir() + "/graphics.png";
  ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i color=white:s=20x10", "", white));
  h.Run({
      {"MixerCreate", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=6", "600"},
      // A white layer over the top left: the text (black, as the host adds
      // it) shows on it.
      {"MixerLayerAddFile ID=0 TargetIdent=paper Item=" + white, "600 -1"},
      {"MixerLayerSetPosition ID=0 TargetIdent=paper Left=0 Top=0", "600"},
      {"MixerLayerSetSize ID=0 TargetIdent=paper Width=0.5 Height=0.5", "600"},
      {"MixerLayerShow ID=0 TargetIdent=paper Fade=0", "600"},
      {"MixerPlay ID=0", "600"},
      {"CharGenCreate", "600 0"},
      {"CharGenStartMixer ID=0 TargetID=0", "600"},
      {"CharGenItemAdd ID=0 TargetIdent=logo Item=" + white, "600"},
      {"CharGenItemSetAnchor ID=0 TargetIdent=logo AnchorItem=1 AnchorScreen=1", "600"},
      {"CharGenItemSetSizePosition ID=0 TargetIdent=logo PosX=1000 PosY=500 SizeX=64 SizeY=32", "600"},
      {"CharGenItemGetSize ID=0 TargetIdent=logo", "600 Width=64 Height=32"},
      {"CharGenItemShow ID=0 TargetIdent=logo Fade=0", "600"},
      {"CharGenItemAddText ID=0 TargetIdent=title TextString=Caldre FontFace=DejaVu+Sans FontHeight=60", "600"},
      {"CharGenItemSetAnchor ID=0 TargetIdent=title AnchorItem=1 AnchorScreen=1", "600"},
      {"CharGenItemSetPosition ID=0 TargetIdent=title PosX=100 PosY=100", "600"},
      {"CharGenItemShow ID=0 TargetIdent=title Fade=0", "600"},
  });
  constexpr int kW = 1280, kH = 720;
  const auto green = [](const std::vector<uint8_t>& b, int x, int y) { return MixPixel(b, x, y)[1] > 128; };
  // Dark pixels of the text's box on the white layer: (right of and below
  // its point, above or left of it).
  const auto ink = [&](const std::vector<uint8_t>& b) {
    std::pair<int, int> n{0, 0};
    for (int y = 60; y < 260; ++y)
      for (int x = 60; x < 500; ++x)
        if (!green(b, x, y)) ++(x >= 100 && y >= 100 ? n.first : n.second);
    return n;
  };
  // The text is the last item shown: a frame saved before it was drawn has
  // the picture and the layer but no ink.
  const std::vector<uint8_t> bgra = SavedMix(h, out, [&](const std::vector<uint8_t>& b) {
    return green(b, 1032, 516) && green(b, 70, 70) && ink(b).first > 200;
  });
  ASSERT_EQ(bgra.size(), size_t{kW} * kH * 4);
  const auto lit = [&](int x, int y) { return green(bgra, x, y); };
  int left = -1, right = -1, top = -1, bottom = -1;
  for (int x = 900; x < 1200; ++x)
    if (lit(x, 516)) {
      if (left < 0) left = x;
      right = x;
    }
  for (int y = 400; y < 700; ++y)
    if (lit(1032, y)) {
      if (top < 0) top = y;
      bottom = y;
    }
  EXPECT_NEAR(left, 1000, 2);
  EXPECT_NEAR(right, 1063, 2);
  EXPECT_NEAR(top, 500, 2);
  EXPECT_NEAR(bottom, 531, 2);
  // The text's ink: within the box right of and below its point, none above
  // or left of it.
  const auto [inside, outside] = ink(bgra);
  EXPECT_GT(inside, 200);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(h.Ask("CharGenClose ID=0"), "600");
  EXPECT_EQ(h.Ask("MixerClose ID=0"), "600");
}

// Layers from a playlist by object and by link (none for a playlist
// that is not playing), and from another mixer; unknown objects refused
// by name.
TEST_F(MixerTcp, LayersFromPlaylistsAndMixers) {
  TcpHost& h = *host_;
  const Clips& clips = *clips_;
  h.Run({
      {"PlaylistCreate Ident=Main", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + clips.source, "600 0"},
      {"MixerCreate", "600 0"},
      {"MixerCreate", "600 1"},
      {"MixerVideoFormatSet ID=0 TargetID=11", "600"},
      {"MixerLayerAddPlaylist ID=0 TargetIdent=list TargetID=0", "600 -1"},
      {"MixerLayerAddPlaylist ID=0 TargetIdent=list2 TargetID=7",
       "500 No Playlist with that TargetID on Request: MixerLayerAddPlaylist ID=0 TargetIdent=list2 TargetID=7"},
      // By link: the reader is made only for a sender of that name that
      // is listed; a playlist that is not playing lists none: no item,
      // "0", nothing left behind (no wait for readiness either way).
      {"MixerLayerAddPlaylistByLink ID=0 TargetIdent=link TargetLink=Main", "600 0"},
      {"MixerLayerExists ID=0 TargetIdent=link", "600 0"},
      {"MixerLayerAddPlaylistByLink ID=0 TargetIdent=link TargetLink=nobody", "600 0"},
      {"MixerLayerAddMixer ID=0 TargetIdent=sub TargetID=1", "600 -1"},
      {"MixerLayerAddMixer ID=0 TargetIdent=sub2 TargetID=9",
       "500 No Mixer with that TargetID on Request: MixerLayerAddMixer ID=0 TargetIdent=sub2 TargetID=9"},
      {"MixerLayerReplacePlaylist ID=0 TargetIdent=list TargetID=0", "600"},
      {"MixerLayerExists ID=0 TargetIdent=list", "600 -1"},
      {"MixerLayerExists ID=0 TargetIdent=sub", "600 -1"},
      {"MixerSceneClear ID=0", "600"},
      {"MixerLayerExists ID=0 TargetIdent=list", "600 0"},
      {"MixerClose ID=1", "600"},
      {"MixerClose ID=0", "600"},
  });
}

// A playlist opened to other processes while it plays (the host started it
// at its creation) is found by its name: the layer by link is added.
TEST_F(MixerTcp, APlaylistOpenedWhilePlayingIsALayerByLink) {
  TcpHost& h = *host_;
  const Clips& clips = *clips_;
  h.Run({
      {"PlaylistCreate Ident=Linked", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + clips.source, "600 0"},
      {"PlaylistPropSet ID=0 Key=loop Value=true", "600"},
      {"PlaylistPlay ID=0", "600"},
      {"PlaylistPropSet ID=0 Key=object::external_access Value=true", "600"},
      {"MixerCreate", "600 0"},
      {"MixerLayerAddPlaylistByLink ID=0 TargetIdent=link TargetLink=Linked", "600 -1"},
      {"MixerLayerExists ID=0 TargetIdent=link", "600 -1"},
      {"PlaylistPropSet ID=0 Key=object::external_access Value=false", "600"},
      {"MixerLayerAddPlaylistByLink ID=0 TargetIdent=link2 TargetLink=Linked", "600 0"},
      {"MixerClose ID=0", "600"},
      {"PlaylistClose ID=0", "600"},
  });
}

// Live layers from the live input on the device test module's first
// loopback line (the program beside its own manifest): added while the
// input runs ("-1", the stream running), as master or not, shown and
// visible; an unknown input refused by name; the scene cleared.
TEST(MixerLiveTcp, LiveLayersFromARunningLiveInput) {
  TcpHost h(CALDRE_HOST_LIVE_EXE);
  ASSERT_TRUE(h.Ready());
  h.Run({
      {"LiveCreate", "600 0"},
      {"LiveVideoDeviceSet ID=0 TargetID=0", "600"},
      {"LiveStart ID=0", "600"},
      {"LiveStateGet IDs=0", "600  State0=3"},
      {"MixerCreate", "600 0"},
      {"MixerVideoFormatSet ID=0 TargetID=11", "600"},
      {"MixerLayerAddLive ID=0 TargetIdent=cam TargetID=0 IsMaster=0", "600 -1"},
      {"MixerLayerExists ID=0 TargetIdent=cam", "600 -1"},
      {"MixerLayerAddLive ID=0 TargetIdent=main TargetID=0 IsMaster=1", "600 -1"},
      {"MixerLayerPropGet ID=0 TargetIdent=main Key=master", "600 true"},
      {"MixerLayerAddLive ID=0 TargetIdent=none TargetID=5",
       "500 No Live with that TargetID on Request: MixerLayerAddLive ID=0 TargetIdent=none TargetID=5"},
      {"MixerLayerShow ID=0 TargetIdent=cam Fade=0", "600"},
      {"MixerLayerVisible ID=0 TargetIdent=cam", "600 -1"},
      {"MixerPlay ID=0", "600"},
      {"MixerSceneClear ID=0", "600"},
      {"MixerLayerExists ID=0 TargetIdent=cam", "600 0"},
      {"MixerClose ID=0", "600"},
      {"LiveClose ID=0", "600"},
  });
}

// Every CharGen command on the real character generator: its object and
// properties ("process-id" this host's), the attach commands, the items of
// each kind with their records read back (anchors through the grid, sizes,
// visibility, lists), calls (refused by items that are no pages: a 500),
// timelines, deleting, closing (an add after it refused). Results are
// checked: a picture that does not load is a 500.
TEST(CharGenTcp, EveryCommandOnTheRealCharacterGenerator) {
  TcpHost h;
  ASSERT_TRUE(h.Ready());
  {
    std::ofstream(h.Dir() + "/call.txt") << "f(x)";
    std::ofstream(h.Dir() + "/page.html") << "<html><body></body></html>";
  }
  h.Run({
      {"PlaylistCreate Ident=Main", "600 0"},
      {"MixerCreate", "600 0"},
      {"CharGenCreate", "600 0"},
      {"CharGenExists ID=0", "600 -1"},
      {"CharGenExists ID=1", "600 0"},
      {"CharGenPropSet ID=0 Key=k Value=v", "600"},
      {"CharGenPropGet ID=0 Key=k", "600 v"},
      {"CharGenPropGet ID=0 Key=process-id", "~600 [1-9][0-9]*"},
      {"CharGenStartPlaylist ID=0 TargetID=0", "600"},
      {"CharGenStartMixer ID=0 TargetID=0", "600"},
      {"CharGenStartLive ID=0 TargetID=0", "500 No Live with that TargetID on Request: CharGenStartLive ID=0 TargetID=0"},
      {"CharGenStartRenderer ID=0 TargetID=0",
       "500 No Renderer with that TargetID on Request: CharGenStartRenderer ID=0 TargetID=0"},
      {"CharGenStartPreview ID=0 TargetID=0",
       "500 No Preview with that TargetID on Request: CharGenStartPreview ID=0 TargetID=0"},
      {"CharGenStartWriter ID=0 TargetID=0",
       "500 No Writer with that TargetID on Request: CharGenStartWriter ID=0 TargetID=0"},
      {"CharGenItemAdd ID=0 TargetIdent=page Item=" + h.Dir() + "/page.html", "600"},
      {"CharGenItemAdd ID=0 TargetIdent=pic Item=" + h.Dir() + "/none.png",
       "500 CGItemAdd failed: The system cannot find the file specified (0x80070002) on Request: CharGenItemAdd ID=0 "
       "TargetIdent=pic Item=" + h.Dir() + "/none.png"},
      {"CharGenItemAddText ID=0 TargetIdent=a+b TextString=Hi FontFace=DejaVu+Sans FontHeight=40 OutlineWidth=1",
       "600"},
      {"CharGenItemAddTicker ID=0 TargetIdent=c/d TickerType=crawl TickerSpeed=3 Background=true "
       "BackgroundColor1=Navy BackgroundColor2=Blue FontFace=DejaVu+Sans FontColor=White",
       "600"},
      {"CharGenItemAddTickerContent ID=0 TargetIdent=c/d TextString=a\\r\\nb", "600"},
      {"CharGenItemGetListCount ID=0", "600 3"},
      {"CharGenItemGetList ID=0", "600-3|600-Item=page|600-Item=a+b|600 Item=c%2Fd"},
      {"CharGenItemExists ID=0 TargetIdent=a+b", "600 -1"},
      {"CharGenItemExists ID=0 TargetIdent=A+b", "600 0"},
      {"CharGenItemUpdateText ID=0 TargetIdent=a+b TextString=Ho", "600"},
      {"CharGenItemShow ID=0 TargetIdent=a+b Fade=0", "600"},
      {"CharGenItemVisible ID=0 TargetIdent=a+b", "600 -1"},
      {"CharGenItemHide ID=0 TargetIdent=a+b Fade=0", "600"},
      {"CharGenItemVisible ID=0 TargetIdent=a+b", "600 0"},
      {"CharGenItemSetPosition ID=0 TargetIdent=a+b PosX=10 PosY=20", "600"},
      {"CharGenItemSetSize ID=0 TargetIdent=a+b SizeX=300 SizeY=60", "600"},
      {"CharGenItemGetSize ID=0 TargetIdent=a+b", "600 Width=300 Height=60"},
      {"CharGenItemSetSizePosition ID=0 TargetIdent=a+b PosX=1 PosY=2 SizeX=30 SizeY=40", "600"},
      {"CharGenItemGetSize ID=0 TargetIdent=a+b", "600 Width=30 Height=40"},
      {"CharGenItemSetAnchor ID=0 TargetIdent=a+b AnchorItem=1 AnchorScreen=9", "600"},
      {"CharGenItemGetAnchor ID=0 TargetIdent=a+b", "600 AnchorItem=5 AnchorScreen=10"},
      {"CharGenItemSetAnchor ID=0 TargetIdent=a+b AnchorItem=12 AnchorScreen=0", "600"},
      {"CharGenItemGetAnchor ID=0 TargetIdent=a+b", "600 AnchorItem=12 AnchorScreen=0"},
      {"CharGenItemSetAlpha ID=0 TargetIdent=a+b Alpha=128", "600"},
      {"CharGenItemSetBackground ID=0 TargetIdent=a+b Background=1", "600"},
      {"CharGenItemSetMovement ID=0 TargetIdent=a+b XSpeed=1.5 YSpeed=0", "600"},
      {"CharGenItemSetRate ID=0 TargetIdent=a+b UseOriginal=1 Rate=2", "600"},
      {"CharGenItemZOrderSet ID=0 TargetIdent=a+b ZOrder=3", "600"},
      {"CharGenItemPropSet ID=0 TargetIdent=a+b Key=a Value=b", "600"},
      {"CharGenItemPropGet ID=0 TargetIdent=a+b Key=a", "600 b"},
      {"CharGenItemFlashCall ID=0 TargetIdent=a+b Call=", "600"},
      {"CharGenItemFlashCall ID=0 TargetIdent=a+b Call=f()",
       "500 CGItemFlashCall failed: Not implemented (0x80004001) on Request: CharGenItemFlashCall ID=0 "
       "TargetIdent=a+b Call=f()"},
      // The page's browser object is made by the page load's work item: until
      // it exists a call answers "empty" (ERROR_EMPTY); asked again.
      {"CharGenItemFlashCallFile ID=0 TargetIdent=page Call=%60 Item=" + h.Dir() + "/call.txt", "~~600"},
      {"CharGenItemFlashCallFile ID=0 TargetIdent=page Call=%60 Item=" + h.Dir() + "/none.txt",
       "~500 .*on Request: CharGenItemFlashCallFile.*"},
      {"CharGenItemScheduleAdd ID=0 TargetIdent=a+b Timeline=main ScheduledTime=0 IntroTime=0.2 ShowTime=1 "
       "ExitTime=0.2 Show=1",
       "600"},
      {"CharGenItemScheduleStart ID=0 Timeline=main", "600"},
      {"CharGenItemScheduleClear ID=0 Timeline=main", "600"},
      {"CharGenItemDelete ID=0 TargetIdent=c/d", "600"},
      {"CharGenItemGetListCount ID=0", "600 2"},
      {"CharGenItemDeleteAll ID=0", "600"},
      {"CharGenItemGetListCount ID=0", "600 0"},
      {"CharGenClose ID=0", "600"},
      {"CharGenItemAddText ID=0 TargetIdent=late TextString=x",
       "500 CGTextItemAdd failed: Catastrophic failure (0x8000FFFF) on Request: CharGenItemAddText ID=0 "
       "TargetIdent=late TextString=x"},
      {"CharGenItemGetListCount ID=0", "600 0"},
      {"MixerClose ID=0", "600"},
  });
}

}  // namespace
}  // namespace caldre::host
