// Every Writer, Live, Renderer and Preview command over TCP against the real
// CaldreVideoEngine program and the real writer, live input, renderer and
// preview modules, with the device framework's test module (four loopback
// lines over the simulated card core) and the window capture plug-in. One
// host per group; each group is a table of rows in order: the request line,
// its answer, and a request that reads the state back with its answer.
// Written files are read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "pulseserver.h"
#include "request.h"
#include "rig_host.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace caldre::host {
namespace {

namespace fs = std::filesystem;
using test::NumberOf;
using test::Output;

// ffprobe's values of one section ("stream=codec_name,width" of stream
// "v:0", or "format=format_name,duration"), one per line, "" when the file
// does not open.
std::string Probe(const std::string& file, const std::string& stream, const std::string& entries) {
  const std::string select = stream.empty() ? "" : "-select_streams " + stream + " ";
  std::string out =
      Output("ffprobe -v error " + select + "-show_entries " + entries + " -of default=nw=1 '" + file + "' 2>/dev/null");
  // Only the first stream's (MPEG-TS lists its streams again under their
  // program).
  size_t lines = 1 + static_cast<size_t>(std::count(entries.begin(), entries.end(), ','));
  size_t at = 0;
  while (lines-- > 0 && at != std::string::npos) at = out.find('\n', at == 0 ? 0 : at + 1);
  if (at != std::string::npos) out.resize(at);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// How a row's answer is compared: the whole reply, or its beginning.
enum class Match { kExact, kPrefix };

// One step of a group: the request (without "engine "), its answer, and
// optionally a request whose answer shows the state the step left.
struct Row {
  std::string request;
  std::string answer;
  Match match = Match::kExact;
  std::string check = {};
  std::string checkAnswer = {};
};

// The copy of the program beside its manifest of this test, on the rig.
class FamilyHost : public test::RigHostTest {
 protected:
  void StartHost(const std::vector<std::string>& extraEnv = {}) {
    RigHostTest::StartHost(CALDRE_HOST_FAMILIES_EXE, extraEnv);
  }

  void Run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.request);
      const std::string reply = Ask(row.request);
      if (row.match == Match::kExact) {
        EXPECT_EQ(reply, row.answer);
      } else {
        EXPECT_EQ(reply.substr(0, row.answer.size()), row.answer) << reply;
      }
      if (!row.check.empty()) {
        EXPECT_EQ(Ask(row.check), row.checkAnswer) << "after it: " << row.check;
      }
    }
  }
};

std::string Encoded(const std::string& text) { return UrlEncode(text); }

// --- Writer ------------------------------------------------------------------

// The writer's life, its container and codec choices, settings and formats,
// and the starts' refusals: the name test before the source, the unsafe
// paths refused at the start with nothing written.
TEST_F(FamilyHost, WriterCommands) {
  StartHost();
  const std::string file = dir + "/w.mkv";
  fs::create_directory(dir + "/sub");
  fs::create_symlink(dir + "/target.mkv", dir + "/link.mkv");
  const std::string fixture = Encoded(caldre::test::MediaFile("h264.mov"));
  Run({
      {"WriterCreate", "600 0", Match::kExact, "WriterExists ID=0", "600 -1"},
      {"WriterCreate", "600 1", Match::kExact, "WriterExists ID=2", "600 0"},
      // Containers, and the codecs the chosen container takes.
      {"WriterFormatGetList ID=0", "600-7|600-mp4|600-mov|600-mxf|600-matroska|600-mpegts|600-avi|600 wav"},
      {"WriterFormatGetListCount ID=0", "600 7"},
      {"WriterVideoCodecGetList ID=0", "600-5|600-libx264|600-libx265|600-mpeg2video|600-mjpeg|600 libvpx-vp9"},
      {"WriterVideoCodecGetListCount ID=0", "600 5"},
      {"WriterAudioCodecGetList ID=0", "600-5|600-aac|600-libmp3lame|600-libopus|600-flac|600 ac3"},
      {"WriterAudioCodecGetListCount ID=0", "600 5"},
      {"WriterConfigGet ID=0", "600 format='mp4' format::video='libx264' format::audio='aac' format::extensions='mp4'"},
      {"WriterConfigExtensionsGet ID=0", "600 mp4"},
      {"WriterFormatSet ID=0 TargetID=3", "600", Match::kExact, "WriterConfigGetValue ID=0 Name=format",
       "600 matroska"},
      {"WriterConfigExtensionsGet ID=0", "600 mkv"},
      {"WriterVideoCodecGetListCount ID=0", "600 7"},
      // An index outside the list passes the empty name: refused, nothing changed.
      {"WriterFormatSet ID=0 TargetID=7", "500 ConfigSet failed: ", Match::kPrefix,
       "WriterConfigGetValue ID=0 Name=format", "600 matroska"},
      {"WriterFormatSet ID=0 TargetID=-1", "500 ConfigSet failed: ", Match::kPrefix},
      {"WriterVideoCodecSet ID=0 TargetID=4", "600", Match::kExact,
       "WriterConfigGetValue ID=0 Name=format%3A%3Avideo", "600 ffv1"},
      {"WriterAudioCodecSet ID=0 TargetID=1", "600", Match::kExact,
       "WriterConfigGetValue ID=0 Name=format%3A%3Aaudio", "600 pcm_s16le"},
      {"WriterAudioCodecSet ID=0 TargetID=99", "500 ConfigSet failed: ", Match::kPrefix,
       "WriterConfigGetValue ID=0 Name=format%3A%3Aaudio", "600 pcm_s16le"},
      // Settings of the chosen entries; values that do not parse refused.
      {"WriterVideoBitrateSet ID=0 Bitrate=5M", "600", Match::kExact, "WriterVideoBitrateGet ID=0", "600 5M"},
      {"WriterVideoBitrateSet ID=0 Bitrate=fast", "500 AttributesStringSet failed: ", Match::kPrefix,
       "WriterVideoBitrateGet ID=0", "600 5M"},
      {"WriterVideoResolutionSet ID=0 Resolution=640x360", "600", Match::kExact, "WriterVideoResolutionGet ID=0",
       "600 640x360"},
      {"WriterVideoResolutionSet ID=0 Resolution=0x720", "500 AttributesStringSet failed: ", Match::kPrefix},
      {"WriterVideoResolutionSet ID=0 Resolution=16385x720", "500 AttributesStringSet failed: ", Match::kPrefix},
      {"WriterVideoResolutionSet ID=0 Resolution=1280x", "500 AttributesStringSet failed: ", Match::kPrefix,
       "WriterVideoResolutionGet ID=0", "600 640x360"},
      {"WriterVideoKeyFrameIntervalSet ID=0 Interval=12", "600"},
      {"WriterAudioBitrateSet ID=0 Bitrate=192k", "600"},
      {"WriterConfigGet ID=0",
       "600 format='matroska' format::video='ffv1' format::audio='pcm_s16le' format::extensions='mkv' "
       "format::video::b='5M' format::video::g='12' format::video::size='640x360' format::audio::b='192k'"},
      // Choices by name: a container without video leaves no video entry.
      {"WriterConfigSet ID=0 Name=format Value=wav", "600", Match::kExact,
       "WriterConfigGetValue ID=0 Name=format%3A%3Avideo", "600"},
      {"WriterVideoBitrateGet ID=0", "500 No \"format::video\" chosen", Match::kPrefix},
      {"WriterVideoResolutionSet ID=0 Resolution=640x360", "500 No \"format::video\" chosen", Match::kPrefix},
      // Containers that write other files or open protocols are not listed.
      {"WriterConfigSet ID=0 Name=format Value=segment", "500 ConfigSet failed: ", Match::kPrefix,
       "WriterConfigGetValue ID=0 Name=format", "600 wav"},
      {"WriterConfigSet ID=0 Name=format Value=image2", "500 ConfigSet failed: ", Match::kPrefix},
      {"WriterConfigSet ID=0 Name=format Value=tee", "500 ConfigSet failed: ", Match::kPrefix},
      {"WriterConfigSet ID=0 Name=format%3A%3Avideo Value=ffv1", "500 ConfigSet failed: ", Match::kPrefix},
      {"WriterConfigSet ID=0 Name=format Value=mp4", "600"},
      {"WriterConfigSet ID=0 Name=format%3A%3Avideo Value=libx264", "600"},
      // Encoder options only from the short list.
      {"WriterPropSet ID=0 Key=format%3A%3Avideo%3A%3Apreset Value=veryfast", "600", Match::kExact,
       "WriterPropGet ID=0 Key=format%3A%3Avideo%3A%3Apreset", "600 veryfast"},
      {"WriterPropSet ID=0 Key=format%3A%3Avideo%3A%3Apreset Value=warp", "500 PropsSet failed: ", Match::kPrefix},
      {"WriterPropSet ID=0 Key=format%3A%3Avideo%3A%3Ax264-params Value=a", "500 PropsSet failed: ", Match::kPrefix},
      {"WriterPropSet ID=0 Key=format%3A%3Avideo%3A%3Apasslogfile Value=%2Ftmp%2Fx", "500 PropsSet failed: ",
       Match::kPrefix},
      {"WriterPropGet ID=0 Key=stat::total::video_len", "600 0.000"},
      {"WriterDurationGet ID=0", "600 0.000"},
      // Formats in the conversion slot: the one search rule (1-based, 0 for none).
      {"WriterVideoFormatGetList ID=0", "600-95|600-<Auto/Not Specified>|600-NTSC UYVY 720x486@29.97iB 4:3|",
       Match::kPrefix},
      {"WriterVideoFormatGet ID=0", "600 1"},
      {"WriterVideoFormatGet ID=0 VideoWidth=720 VideoHeight=576", "600 5"},
      {"WriterVideoFormatGet ID=0 VideoWidth=1920 VideoFrameRate=25.9", "600 12"},
      {"WriterVideoFormatGet ID=0 VideoWidth=1921", "600 0"},
      {"WriterVideoFormatGet ID=0 VideoWidth=8192 VideoFrameRate=60", "600 94"},
      {"WriterVideoFormatSet ID=0 TargetID=11 VideoWidth=1280", "600", Match::kExact, "WriterVideoFrameRateGet ID=0",
       "600 25"},
      {"WriterVideoFrameRateSet ID=0 FrameRate=50", "600", Match::kExact, "WriterVideoFrameRateGet ID=0", "600 50"},
      // The rate -1 of an absent parameter: refused by the writer, nothing set.
      {"WriterVideoFrameRateSet ID=0", "500 FormatVideoSet failed: ", Match::kPrefix, "WriterVideoFrameRateGet ID=0",
       "600 50"},
      {"WriterVideoFormatCustomSet ID=0 VideoWidth=320 VideoHeight=180 VideoFPS=25", "600", Match::kExact,
       "WriterVideoFrameRateGet ID=0", "600 25"},
      {"WriterVideoFormatCustomSet ID=0", "500 FormatVideoSet failed: ", Match::kPrefix},
      {"WriterVideoFormatSet ID=0 TargetID=999", "500 No format with that TargetID", Match::kPrefix,
       "WriterVideoFrameRateGet ID=0", "600 25"},
      {"WriterVideoFormatSet ID=0 TargetID=-1", "500 No format with that TargetID", Match::kPrefix},
      {"WriterAudioFormatGetList ID=0", "600-191|600-<Auto/Not Specified>|600-48000 Hz, 2 Ch, 16-bit|",
       Match::kPrefix},
      {"WriterAudioFormatSet ID=0 TargetID=1", "600"},
      {"WriterAudioFormatSet ID=0 TargetID=191", "500 No format with that TargetID", Match::kPrefix},
      // The name first: without one no source is looked up.
      {"WriterNameGet ID=1", "600"},
      {"WriterStartMixer ID=1 TargetID=5", "500 Filename not set for Writer ID 1", Match::kPrefix},
      {"WriterStartLive ID=1 TargetID=5", "500 Filename not set for Writer ID 1", Match::kPrefix},
      {"WriterStartPlaylist ID=1 TargetID=5", "500 Filename not set for Writer ID 1", Match::kPrefix},
      {"WriterStartPlaylistSync ID=1 TargetID=5 ItemID=0", "500 Filename not set for Writer ID 1", Match::kPrefix},
      {"WriterNameSet ID=1 Name=" + Encoded(file), "600", Match::kExact, "WriterNameGet ID=1", "600 " + file},
      {"WriterStartPlaylist ID=1 TargetID=5", "500 No Playlist with that TargetID", Match::kPrefix},
      // A properties text naming what is not listed: refused.
      {"WriterNameSet ID=1 Name=" + Encoded(file) + " Config=format%3Dbogus", "500 WriterNameSet failed: ",
       Match::kPrefix, "WriterConfigGetValue ID=1 Name=format", "600 mp4"},
      {"PlaylistCreate Ident=W", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + fixture, "600 0"},
  });
  // Paths the start refuses: relative, with "..", in a missing folder, a
  // symbolic link, a folder. Nothing is created.
  const std::string refused[] = {"w.mkv", dir + "/sub/../w2.mkv", dir + "/missing/w.mkv", dir + "/link.mkv",
                                 dir + "/sub"};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    ASSERT_EQ(Ask("WriterNameSet ID=1 Name=" + Encoded(path)), "600");
    EXPECT_EQ(Ask("WriterStartPlaylist ID=1 TargetID=0").rfind("500 ObjectStart failed: ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(dir + "/target.mkv"));
  EXPECT_FALSE(fs::exists(dir + "/w2.mkv"));
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  // The file wait: the file is there when the writer has started.
  ASSERT_EQ(Ask("WriterNameSet ID=1 Name=" + Encoded(file) +
                " Config=" + Encoded("format=matroska format::video=ffv1 format::audio=pcm_s16le")),
            "600");
  EXPECT_EQ(Ask("WriterStartPlaylist ID=1 TargetID=0 CheckFile=1"), "600");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(Ask("PlaylistPlay ID=0"), "600");
  EXPECT_TRUE(WaitNumber("WriterDurationGet ID=1", 0.5));
  // A close mid-stream leaves a file that plays.
  EXPECT_EQ(Ask("WriterClose ID=1"), "600");
  EXPECT_EQ(Ask("WriterExists ID=1"), "600 -1") << "tables never shrink";
  EXPECT_EQ(Probe(file, "v:0", "stream=codec_name"), "codec_name=ffv1");
  EXPECT_EQ(Probe(file, "a:0", "stream=codec_name"), "codec_name=pcm_s16le");
}

// The codec table: each row written by its own writer in step with its own
// playlist of a second of the fixture (320 x 180, 25 per second, stereo
// 48 kHz), closed by the list's end, then probed.
TEST_F(FamilyHost, WriterCodecTableWithFfprobe) {
  StartHost();
  struct Case {
    const char* container;
    const char* video;  // "" for none
    const char* audio;
    const char* file;
    const char* formatName;  // ffprobe's
    const char* videoName;   // the decoders' names ffprobe gives
    const char* audioName;
    const char* size;        // "" for the source's
  };
  const Case cases[] = {
      {"mp4", "libx264", "aac", "a.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac", ""},
      {"mov", "prores_ks", "pcm_s24le", "b.mov", "mov,mp4,m4a,3gp,3g2,mj2", "prores", "pcm_s24le", ""},
      {"mov", "v210", "pcm_s16le", "c.mov", "mov,mp4,m4a,3gp,3g2,mj2", "v210", "pcm_s16le", ""},
      {"matroska", "ffv1", "flac", "d.mkv", "matroska,webm", "ffv1", "flac", ""},
      {"matroska", "libvpx-vp9", "libopus", "e.mkv", "matroska,webm", "vp9", "opus", ""},
      {"mpegts", "mpeg2video", "ac3", "f.ts", "mpegts", "mpeg2video", "ac3", "640x360"},
      {"avi", "mjpeg", "pcm_s16le", "g.avi", "avi", "mjpeg", "pcm_s16le", ""},
      {"mxf", "mpeg2video", "pcm_s24le", "h.mxf", "mxf", "mpeg2video", "pcm_s24le", "720x576"},
      {"wav", "", "pcm_s24le", "i.wav", "wav", "", "pcm_s24le", ""},
  };
  const std::string fixture = Encoded(caldre::test::MediaFile("h264.mov"));
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string n = std::to_string(id++);
    ASSERT_EQ(Ask("PlaylistCreate Ident=P" + n), "600 " + n);
    ASSERT_EQ(Ask("PlaylistItemAddFile ID=" + n + " Item=" + fixture + " Params=" + Encoded("in=0 out=1")), "600 0");
    ASSERT_EQ(Ask("WriterCreate"), "600 " + n);
    std::string config = std::string("format=") + c.container + " format::audio=" + c.audio;
    if (*c.video) config += std::string(" format::video=") + c.video;
    if (*c.size) config += std::string(" format::video::size=") + c.size;
    ASSERT_EQ(Ask("WriterNameSet ID=" + n + " Name=" + Encoded(dir + "/" + c.file) + " Config=" + Encoded(config)),
              "600");
    ASSERT_EQ(Ask("WriterStartPlaylistSync ID=" + n + " TargetID=" + n + " ItemID=0"), "600");
  }
  for (int i = 0; i < id; ++i) {
    SCOPED_TRACE(cases[i].file);
    const std::string n = std::to_string(i);
    auto until = test::Clock::now() + std::chrono::seconds(60);
    while (test::Clock::now() < until && Ask("PlaylistStateGet IDs=" + n) != "600  State" + n + "=1")
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The list's end closed the writer; a close again waits for its trailer.
    EXPECT_EQ(Ask("WriterClose ID=" + n), "600");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    EXPECT_EQ(Probe(path, "", "format=format_name"), std::string("format_name=") + c.formatName);
    EXPECT_EQ(Probe(path, "a:0", "stream=codec_name,sample_rate,channels"),
              std::string("codec_name=") + c.audioName + "\nsample_rate=48000\nchannels=2");
    if (*c.video) {
      std::string size = *c.size ? c.size : "320x180";
      size.replace(size.find('x'), 1, "\nheight=");
      EXPECT_EQ(Probe(path, "v:0", "stream=codec_name,width,height"),
                std::string("codec_name=") + c.videoName + "\nwidth=" + size);
      EXPECT_EQ(Probe(path, "v:0", "stream=avg_frame_rate"), "avg_frame_rate=25/1");
      // Every picture of the second, decoded.
      const std::string count =
          Probe(path, "v:0", "stream=nb_read_frames -count_frames");
      EXPECT_EQ(count, "nb_read_frames=25");
    } else {
      EXPECT_EQ(Probe(path, "v", "stream=codec_name"), "");
    }
    const std::string duration = Probe(path, "", "format=duration");
    EXPECT_NEAR(std::atof(duration.c_str() + std::min<size_t>(duration.size(), 9)), 1.0, 0.05) << duration;
  }
}

// --- Live ----------------------------------------------------------------------

TEST_F(FamilyHost, LiveCommands) {
  StartHost();
  const std::string none120 = "600  In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120";
  Run({
      {"LiveCreate", "600 0", Match::kExact, "LiveExists ID=0", "600 -1"},
      {"LiveCreate", "600 1", Match::kExact, "LiveExists ID=2", "600 0"},
      {"LiveStateGet IDs=0-1", "600  State0=0 State1=0"},
      // Every ID is checked before any input is asked.
      {"LiveStateGet IDs=0-5", "500 No Live with that ID", Match::kPrefix},
      {"LiveStateGet", "500 \"IDs\" part \"\" is not an ID", Match::kPrefix},
      {"LiveStateGet IDs=0-", "500 \"IDs\" part \"\" is not an ID", Match::kPrefix},
      {"LiveAudioOutputGet IDs=0", none120},
      {"LiveAudioOutputGet IDs=x", "500 \"IDs\" part \"x\" is not an ID", Match::kPrefix},
      {"LiveVideoDeviceGetList ID=0", "600-4|600-Loop In 0|600-Loop In 1|600-Loop In 2|600 Loop In 3"},
      {"LiveVideoDeviceGetListCount ID=0", "600 4"},
      // No line: the start is refused and the input shows the error state.
      {"LiveStart ID=0", "500 ObjectStart failed: The device is not ready for use (0x800710DF)", Match::kPrefix,
       "LiveStateGet IDs=0", "600  State0=4294967295"},
      {"LiveClose ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=0"},
      {"LiveVideoFormatGetListCount ID=0", "600 0"},
      {"LiveVideoFormatGet ID=0", "600 0"},
      {"LiveVideoFormatSet ID=0 TargetID=0", "500 No format with that TargetID", Match::kPrefix},
      // An index outside the list passes the empty name: nothing chosen.
      {"LiveVideoDeviceSet ID=0 TargetID=9", "600", Match::kExact, "LiveVideoFormatGetListCount ID=0", "600 0"},
      {"LiveVideoDeviceSet ID=0 TargetID=0", "600"},
      {"LiveVideoDeviceGetLineList ID=0", "600 0"},
      {"LiveVideoDeviceGetLineListCount ID=0", "600 0"},
      {"LiveVideoDeviceSetLine ID=0 TargetID=0", "600"},
      {"LiveAudioDeviceGetList ID=0", "600-1|600 <None>"},
      {"LiveAudioDeviceGetListCount ID=0", "600 1"},
      {"LiveAudioDeviceSet ID=0 TargetID=0 NoAudio=1", "600"},
      {"LiveAudioDeviceSet ID=0 TargetID=7", "600"},
      {"LiveAudioDeviceSet ID=0", "600"},
      {"LiveAudioDeviceGetLineList ID=0", "600 0"},
      {"LiveAudioDeviceGetLineListCount ID=0", "600 0"},
      {"LiveAudioDeviceSetLine ID=0 TargetID=0", "600"},
      // The input slot: the line's own lists; the one search rule.
      {"LiveVideoFormatGetListCount ID=0", "600 95"},
      {"LiveVideoFormatGetList ID=0", "600-95|600-<Auto/Not Specified>|600-NTSC UYVY 720x486@29.97iB 4:3|",
       Match::kPrefix},
      {"LiveVideoFormatGet ID=0", "600 1"},
      {"LiveVideoFormatGet ID=0 VideoWidth=720 VideoHeight=576", "600 5"},
      {"LiveVideoFormatGet ID=0 VideoWidth=1920 VideoFrameRate=29.97", "600 13"},
      {"LiveVideoFormatGet ID=0 VideoHeight=577", "600 0"},
      // The last real entry (n - 2; n - 1 is "<None>") is found: the 1-based n - 1.
      {"LiveVideoFormatGet ID=0 VideoWidth=8192 VideoFrameRate=60", "600 94"},
      {"LiveVideoFormatWidthGet ID=0 TargetID=93", "600 8192"},
      {"LiveVideoFormatWidthGet ID=0 TargetID=4", "600 720"},
      {"LiveVideoFormatHeightGet ID=0 TargetID=4", "600 576"},
      {"LiveVideoFormatFrameRateGet ID=0 TargetID=4", "600 25"},
      {"LiveVideoFormatAspectRatioGet ID=0 TargetID=4", "600 1.33333333333333"},
      {"LiveVideoFormatAspectRatioGet ID=0 TargetID=11", "600 1.77777777777778"},
      {"LiveVideoFormatAspectRatioXGet ID=0 TargetID=11", "600 16"},
      {"LiveVideoFormatAspectRatioYGet ID=0 TargetID=11", "600 9"},
      {"LiveVideoFormatInterlaceGet ID=0 TargetID=4", "600 1", Match::kPrefix},
      {"LiveVideoFormatPropsGet ID=0 TargetID=4",
       "600  VideoWidth=720 VideoHeight=576 VideoFrameRate=25 VideoAspectX=4 VideoAspectY=3 VideoInterlace=",
       Match::kPrefix},
      {"LiveVideoFormatWidthGet ID=0 TargetID=95", "500 No format with that TargetID", Match::kPrefix},
      {"LiveVideoFormatSet ID=0 TargetID=4", "600", Match::kExact, "LiveVideoFormatPropsGet ID=0",
       "600  VideoWidth=720 VideoHeight=576 VideoFrameRate=25 VideoAspectX=4 VideoAspectY=3 VideoInterlace=1 "
       "VideoScaleType=0"},
      {"LiveVideoFormatPropsGet ID=0 TargetID=0",
       "600  VideoWidth=720 VideoHeight=576 VideoFrameRate=25 VideoAspectX=4 VideoAspectY=3 VideoInterlace=1 "
       "VideoScaleType=0"},
      {"LiveAudioFormatGetListCount ID=0", "600 191"},
      {"LiveAudioFormatGetList ID=0", "600-191|600-<Auto/Not Specified>|600-48000 Hz, 2 Ch, 16-bit|", Match::kPrefix},
      {"LiveAudioFormatSet ID=0 TargetID=1", "600", Match::kExact, "LiveAudioFormatGet ID=0", "600 1"},
      {"LiveAudioFormatChannelsGet ID=0 TargetID=1", "600 2"},
      {"LiveAudioFormatSamplesPerSecGet ID=0 TargetID=1", "600 48000"},
      {"LiveAudioFormatBitsPerSampleGet ID=0 TargetID=1", "600 16"},
      {"LiveAudioFormatChannelsGet ID=0 TargetID=-1", "500 No format with that TargetID", Match::kPrefix},
      // Crop, properties, preview and gains.
      {"LiveCropSet ID=0 Left=10 Right=10", "600", Match::kExact, "LivePropGet ID=0 Key=object::crop", "600 10,,10,"},
      {"LiveCropSet ID=0", "600", Match::kExact, "LivePropGet ID=0 Key=object::crop", "600 ,,,"},
      {"LivePropSet ID=0 Key=x Value=y", "600", Match::kExact, "LivePropGet ID=0 Key=x", "600 y"},
      {"LivePreviewWindowSet ID=0 Window=0", "600"},
      {"LivePreviewEnable ID=0", "600"},
      {"LivePreviewCursor ID=0", "600"},
      {"LiveAudioOutputSet ID=0 Out0=-6", "600"},
      // Running on the line, then closed.
      {"LiveStart ID=0", "600", Match::kExact, "LiveStateGet IDs=0-1", "600  State0=3 State1=0"},
      {"LiveClose ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=0"},
      // A negative or absent index chooses no line: the start is refused.
      {"LiveVideoDeviceSet ID=1", "600", Match::kExact, "LiveVideoFormatGetListCount ID=1", "600 0"},
      {"LiveStart ID=1", "500 ObjectStart failed: The device is not ready for use (0x800710DF)", Match::kPrefix},
  });
}

// --- Log lines ------------------------------------------------------------------

// Which requests the real program writes to its log: all but the polls and
// the two unlogged lists (each line made unique by a tag the commands do
// not read).
TEST_F(FamilyHost, RequestLinesInTheLog) {
  StartHost();
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  ASSERT_EQ(Ask("LiveCreate"), "600 0");
  ASSERT_EQ(Ask("RendererCreate"), "600 0");
  ASSERT_EQ(Ask("PreviewCreate"), "600 0");
  const struct {
    const char* request;
    bool logged;
  } cases[] = {
      {"WriterDurationGet ID=0", false},
      {"WriterFormatGetList ID=0", false},
      {"WriterVideoCodecGetList ID=0", false},
      {"WriterAudioCodecGetList ID=0", true},
      {"WriterFormatGetListCount ID=0", true},
      {"WriterNameGet ID=0", true},
      {"WriterVideoFormatGetList ID=0", true},
      {"LiveStateGet IDs=0", false},
      {"LiveAudioOutputGet IDs=0", false},
      {"LiveVideoDeviceGetList ID=0", true},
      {"LiveVideoFormatGet ID=0", true},
      {"LiveAudioOutputSet ID=0 Out0=-6", true},
      {"RendererDeviceGetList ID=0", true},
      {"RendererIsStarted ID=0", true},
      {"PreviewAudioDeviceGetList ID=0", true},
      {"PreviewEnable ID=0", true},
  };
  int tag = 0;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    lines.push_back(std::string(c.request) + " Tag=" + std::to_string(tag++));
    EXPECT_EQ(Ask(lines.back()).substr(0, 3), "600") << lines.back();
  }
  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(dir + "/Brisvane/Quellstage/engine/logs"))
    if (entry.is_regular_file()) log += test::ReadFile(entry.path().string());
  ASSERT_FALSE(log.empty());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(log.find(": " + lines[i] + "\r\n") != std::string::npos, cases[i].logged) << lines[i];
}

// --- Renderer and preview ----------------------------------------------------------

TEST_F(FamilyHost, RendererAndPreviewCommands) {
  StartHost();
  const std::string fixture = Encoded(caldre::test::MediaFile("h264.mov"));
  Run({
      {"RendererCreate", "600 0", Match::kExact, "RendererExists ID=0", "600 -1"},
      {"RendererExists ID=1", "600 0"},
      {"RendererDeviceGetList ID=0", "600-4|600-Loop Out 0|600-Loop Out 1|600-Loop Out 2|600 Loop Out 3"},
      {"RendererDeviceGetListCount ID=0", "600 4"},
      {"RendererDeviceGetLineList ID=0", "600 0"},
      {"RendererDeviceGetKeyingList ID=0", "600 0"},
      {"RendererVideoFormatGetListCount ID=0", "600 0"},
      {"RendererVideoFormatGet ID=0", "600 0"},
      {"PlaylistCreate Ident=R", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + fixture + " Params=" + Encoded("in=0 out=1"), "600 0"},
      // No line: the start is refused (500) and the renderer shows the error state.
      {"RendererStartPlaylist ID=0 TargetID=0", "500 ObjectStart failed: The device is not ready for use", Match::kPrefix,
       "RendererIsStarted ID=0",
       "600 -1"},
      {"RendererDeviceSet ID=0 TargetID=4", "600", Match::kExact, "RendererVideoFormatGetListCount ID=0", "600 0"},
      {"RendererDeviceSet ID=0 TargetID=0", "600"},
      {"RendererDeviceGetLineList ID=0", "600 0"},
      {"RendererDeviceSetLine ID=0 TargetID=0", "600"},
      {"RendererDeviceSetLineName ID=0 TargetName=nope", "500 DeviceSet failed: Element not found (0x80070490)",
       Match::kPrefix},
      {"RendererDeviceGetKeyingList ID=0", "600-3|600-disable|600-internal|600 external"},
      {"RendererDeviceSetKeying ID=0 TargetID=2", "600", Match::kExact, "RendererPropGet ID=0 Key=device::keying",
       "600 external"},
      // Outside the list: the empty name chooses nothing.
      {"RendererDeviceSetKeying ID=0 TargetID=7", "600", Match::kExact, "RendererPropGet ID=0 Key=device::keying",
       "600 external"},
      // One list in both slots: the index of a search names the entry set.
      {"RendererVideoFormatGetListCount ID=0", "600 95"},
      {"RendererVideoFormatGetList ID=0", "600-95|600-<Auto/Not Specified>|600-NTSC UYVY 720x486@29.97iB 4:3|",
       Match::kPrefix},
      {"RendererVideoFormatGet ID=0", "600 1"},
      {"RendererVideoFormatGet ID=0 VideoWidth=720 VideoHeight=576", "600 5"},
      {"RendererVideoFormatGet ID=0 VideoFrameRate=29.97 VideoWidth=1920", "600 13"},
      {"RendererVideoFormatGet ID=0 VideoWidth=1921", "600 0"},
      {"RendererVideoFormatGet ID=0 VideoWidth=8192 VideoFrameRate=60", "600 94"},
      {"RendererVideoFormatWidthGet ID=0 TargetID=4", "600 720"},
      {"RendererVideoFormatHeightGet ID=0 TargetID=4", "600 576"},
      {"RendererVideoFormatWidthGet ID=0 TargetID=95", "500 No format with that TargetID", Match::kPrefix},
      {"RendererVideoFormatPropsGet ID=0 TargetID=4",
       "600  VideoWidth=720 VideoHeight=576 VideoFrameRate=25 VideoAspectX=4 VideoAspectY=3 VideoInterlace=",
       Match::kPrefix},
      // The automatic entry is taken (the source's format); colour spaces exact.
      {"RendererVideoFormatSet ID=0 TargetID=0", "600"},
      {"RendererVideoFormatSet ID=0 TargetID=4 ColorSpace=rgb32", "600"},
      {"RendererVideoFormatSet ID=0 TargetID=4 ColorSpace=r210", "600"},
      {"RendererVideoFormatSet ID=0 TargetID=4 ColorSpace=YUY2", "600"},
      {"RendererVideoFormatSet ID=0 TargetID=95", "500 No format with that TargetID", Match::kPrefix},
      {"RendererVideoFormatSet ID=0 TargetID=4", "600"},
      {"RendererAudioFormatGetList ID=0", "600-8|600-<Auto/Not Specified>|600-48000 Hz, 2 Ch, 16-bit|",
       Match::kPrefix},
      {"RendererAudioFormatGetListCount ID=0", "600 8"},
      {"RendererAudioFormatSet ID=0 TargetID=1", "600"},
      {"RendererAudioFormatSet ID=0 TargetID=8", "500 No format with that TargetID", Match::kPrefix},
      {"RendererCropSet ID=0 Left=10 Right=10%25", "600", Match::kExact, "RendererPropGet ID=0 Key=crop",
       "600 10,,10%,"},
      {"RendererCropSet ID=0", "600", Match::kExact, "RendererPropGet ID=0 Key=crop", "600 ,,,"},
      {"RendererPropSet ID=0 Key=a Value=b", "600", Match::kExact, "RendererPropGet ID=0 Key=a", "600 b"},
      // Preview: headless (no display), every call kept.
      {"PreviewCreate", "600 0", Match::kExact, "PreviewExists ID=0", "600 -1"},
      {"PreviewExists ID=1", "600 0"},
      {"PreviewWindowSet ID=0 Window=12345", "600"},
      {"PreviewWindowSet ID=0", "600"},
      {"PreviewWindowSet ID=0 Window=0", "600"},
      {"PreviewEnable ID=0", "600"},
      {"PreviewEnable ID=0 Audio=0 Video=0", "600"},
      {"PreviewEnable ID=0 Audio=-1 Video=1", "600"},
      {"PreviewFullscreen ID=0 TargetID=0 Active=1", "600"},
      {"PreviewFullscreen ID=0", "600"},
      {"PreviewCursor ID=0 Active=1", "600"},
      {"PreviewCursor ID=0", "600"},
      {"PreviewCropSet ID=0 Left=5,5", "600", Match::kExact, "PreviewPropGet ID=0 Key=preview.crop",
       "600 5.5%,%,%,%"},
      {"PreviewCropSet ID=0 Left=10 Top=10 Right=10 Bottom=10", "600", Match::kExact,
       "PreviewPropGet ID=0 Key=preview.crop", "600 10%,10%,10%,10%"},
      {"PreviewCropSet ID=0 Left=abc", "500 PropsSet failed: ", Match::kPrefix, "PreviewPropGet ID=0 Key=preview.crop",
       "600 10%,10%,10%,10%"},
      // No audio server here: the list is one empty name.
      {"PreviewAudioDeviceGetList ID=0", "600-1|600 "},
      {"PreviewAudioDeviceGetListCount ID=0", "600 1"},
      {"PreviewAudioDeviceSet ID=0 TargetIdent=nope", "500 PropsSet failed: Element not found", Match::kPrefix,
       "PreviewAudioDeviceGet ID=0", "600"},
      {"PreviewAudioDeviceSet ID=0 TargetIdent=", "600"},
      {"PreviewPropGet ID=0 Key=audio.buffer_size_msec", "600 200"},
      {"PreviewStartPlaylist ID=0 TargetID=1", "500 No Playlist with that TargetID", Match::kPrefix},
      {"PreviewStartMixer ID=0 TargetID=0", "500 No Mixer with that TargetID", Match::kPrefix},
      {"PreviewStartLive ID=0 TargetID=0", "500 No Live with that TargetID", Match::kPrefix},
      // A preview on the playlist, and the renderer on the preview: the
      // preview passes the frames on unchanged.
      {"PreviewStartPlaylist ID=0 TargetID=0", "600"},
      {"RendererStartPreview ID=0 TargetID=0", "600", Match::kExact, "RendererIsStarted ID=0", "600 -1"},
      {"PlaylistPlay ID=0", "600"},
  });
  EXPECT_TRUE(WaitNumber("RendererPropGet ID=0 Key=stat::render.frames", 20, std::chrono::seconds(30)));
  EXPECT_GT(NumberOf(Ask("PreviewPropGet ID=0 Key=stat::preview.frames")), 10);
  Run({
      {"RendererClose ID=0", "600", Match::kExact, "RendererIsStarted ID=0", "600 0"},
      {"RendererExists ID=0", "600 -1"},
      {"PreviewClose ID=0", "600", Match::kExact, "PreviewExists ID=0", "600 -1"},
  });
}

// --- Starts on every kind of source -------------------------------------------------

// Every start command of the four families on a real source of its kind: a
// playlist played out on output line 0 and taken back by a live input on
// capture line 0, a mixer running; renderers on the other (uncabled)
// lines, previews headless and writers into files. Each consumer of the
// live input shows the frames it took; the mixer sends no pictures yet
// (docs/mixer.md), so its consumers are only seen started.
TEST_F(FamilyHost, StartsOnEverySourceKind) {
  StartHost();
  const std::string config = Encoded("format=matroska format::video=ffv1 format::audio=pcm_s16le");
  Run({
      {"PlaylistCreate Ident=S", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + Encoded(caldre::test::MediaFile("h264.mov")), "600 0"},
      {"RendererCreate", "600 0"},
      {"RendererDeviceSet ID=0 TargetID=0", "600"},
      {"RendererVideoFormatSet ID=0 TargetID=4", "600"},
      // The test card's lines carry 16 channels.
      {"RendererAudioFormatSet ID=0 TargetID=3", "600"},
      {"RendererStartPlaylist ID=0 TargetID=0", "600", Match::kExact, "RendererIsStarted ID=0", "600 -1"},
      {"LiveCreate", "600 0"},
      {"LiveVideoDeviceSet ID=0 TargetID=0", "600"},
      {"LiveStart ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=3"},
      {"MixerCreate", "600 0"},
      {"MixerLayerAddFile ID=0 TargetIdent=clip LoopVideo=1 WithAudio=1 Item=" +
           Encoded(caldre::test::MediaFile("h264.mov")),
       "600", Match::kPrefix},
      {"MixerPlay ID=0", "600"},
      // Renderers on a live input and on a mixer.
      {"RendererCreate", "600 1"},
      {"RendererDeviceSet ID=1 TargetID=1", "600"},
      {"RendererStartLive ID=1 TargetID=0", "600", Match::kExact, "RendererIsStarted ID=1", "600 -1"},
      {"RendererCreate", "600 2"},
      {"RendererDeviceSet ID=2 TargetID=2", "600"},
      {"RendererStartMixer ID=2 TargetID=0", "600", Match::kExact, "RendererIsStarted ID=2", "600 -1"},
      {"RendererStartLive ID=2 TargetID=7", "500 No Live with that TargetID", Match::kPrefix},
      // Previews on a live input and on a mixer.
      {"PreviewCreate", "600 0"},
      {"PreviewStartLive ID=0 TargetID=0", "600"},
      {"PreviewCreate", "600 1"},
      {"PreviewStartMixer ID=1 TargetID=0", "600"},
      // Writers on a mixer and on a live input, the file there at once.
      {"WriterCreate", "600 0"},
      {"WriterNameSet ID=0 Name=" + Encoded(dir + "/mixer.mkv") + " Config=" + config, "600"},
      {"WriterStartMixer ID=0 TargetID=0 CheckFile=1", "600"},
      {"WriterCreate", "600 1"},
      {"WriterNameSet ID=1 Name=" + Encoded(dir + "/live.mkv") + " Config=" + config, "600"},
      {"WriterStartLive ID=1 TargetID=0 CheckFile=1", "600"},
      {"PlaylistPlay ID=0", "600"},
  });
  EXPECT_TRUE(WaitNumber("RendererPropGet ID=0 Key=stat::render.frames", 25, std::chrono::seconds(30)));
  for (const char* request : {"RendererPropGet ID=1 Key=stat::render.frames",
                              "PreviewPropGet ID=0 Key=stat::preview.frames", "WriterDurationGet ID=1"})
    EXPECT_TRUE(WaitNumber(request, std::string(request).rfind("Writer", 0) == 0 ? 0.4 : 10))
        << request << ": " << Ask(request);
  EXPECT_TRUE(fs::is_regular_file(dir + "/mixer.mkv"));
  // The sound through the line: the live input's current frame has the
  // levels of both channels, at once.
  const auto asked = test::Clock::now();
  const std::string levels = Ask("LiveAudioOutputGet IDs=0");
  EXPECT_LT(test::Clock::now() - asked, std::chrono::milliseconds(500)) << "waited for a frame";
  EXPECT_EQ(levels.rfind("600  In0-0=", 0), 0u) << levels;
  EXPECT_EQ(levels.find("=-120 "), std::string::npos) << levels;
  Run({
      {"WriterClose ID=0", "600"},
      {"WriterClose ID=1", "600"},
      {"RendererClose ID=1", "600", Match::kExact, "RendererIsStarted ID=1", "600 0"},
      {"RendererClose ID=2", "600", Match::kExact, "RendererIsStarted ID=2", "600 0"},
      {"PreviewClose ID=0", "600"},
      {"PreviewClose ID=1", "600"},
      {"LiveClose ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=0"},
      {"RendererClose ID=0", "600"},
  });
  EXPECT_EQ(Probe(dir + "/live.mkv", "v:0", "stream=codec_name"), "codec_name=ffv1");
  EXPECT_EQ(Probe(dir + "/live.mkv", "a:0", "stream=codec_name,channels"), "codec_name=pcm_s16le\nchannels=16");
  EXPECT_EQ(Probe(dir + "/live.mkv", "v:0", "stream=width,height"), "width=720\nheight=576") << "the line's size";
}

// --- The window capture ----------------------------------------------------------

// A window of the test on a private Xvfb, captured by a live input on the
// window capture line (its settings stored where the plug-in reads them:
// the window, the frame size, no cursor, no sound) and written losslessly:
// the file's pictures are the window's, within 2 levels.
TEST_F(FamilyHost, WindowCaptureThroughALiveInputIntoAFile) {
  caldre::test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.Started()) << server.Error();
  caldre::capture::test::TestClient x(server.Display());
  ASSERT_TRUE(x.Ok());
  caldre::capture::test::WindowSpec spec;
  spec.x = 100;
  spec.y = 80;
  spec.width = 320;
  spec.height = 240;
  spec.title = "Captured";
  spec.colour = 0x404040;
  const xcb_window_t window = x.Create(spec);
  x.Fill(window, 160, 0, 160, 240, 0xC0C0C0);
  x.Sync();
  {
    // The host's registry is this program's (tests/support gives both the
    // same folder).
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceWindows", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    char handle[32];
    std::snprintf(handle, sizeof handle, "%#x", window);
    const std::string handleText = handle;
    const std::pair<std::u16string, std::u16string> values[] = {
        {u"capture.follow_window_by_handle", std::u16string(handleText.begin(), handleText.end())},
        {u"capture.frame_size", u"320x240"},
        {u"capture.audio_device", u"none"},
        {u"capture.show_mouse", u"hide"},
        {u"capture.highlight_mouse", u"hide"},
        {u"capture.show_clicks", u"false"},
        {u"capture.fps_limit", u"25"},
    };
    for (const auto& [name, value] : values)
      ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                ERROR_SUCCESS);
    RegCloseKey(key);
  }
  StartHost({"DISPLAY=" + server.Display()});
  const std::string file = dir + "/window.mkv";
  Run({
      {"LiveCreate", "600 0"},
      {"LiveVideoDeviceGetList ID=0",
       "600-5|600-Korvane Windows Graphics Capture|600-Loop In 0|600-Loop In 1|600-Loop In 2|600 Loop In 3"},
      {"LiveVideoDeviceSet ID=0 TargetID=0", "600"},
      {"LiveStart ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=3"},
      {"WriterCreate", "600 0"},
      {"WriterNameSet ID=0 Name=" + Encoded(file) +
           " Config=" + Encoded("format=matroska format::video=ffv1 format::audio=pcm_s16le"),
       "600"},
      {"WriterStartLive ID=0 TargetID=0 CheckFile=1", "600"},
  });
  EXPECT_TRUE(WaitNumber("WriterDurationGet ID=0", 1.0, std::chrono::seconds(30))) << Ask("WriterDurationGet ID=0");
  Run({
      {"WriterClose ID=0", "600"},
      {"LiveClose ID=0", "600", Match::kExact, "LiveStateGet IDs=0", "600  State0=0"},
  });
  EXPECT_EQ(Probe(file, "v:0", "stream=codec_name,width,height"), "codec_name=ffv1\nwidth=320\nheight=240");
  const bool full = Probe(file, "v:0", "stream=color_range") == "color_range=pc";
  const std::string luma =
      Output("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0 -vf extractplanes=y -f rawvideo -pix_fmt gray -");
  const size_t size = 320 * 240;
  ASSERT_GE(luma.size(), size * 5) << "pictures written";
  auto expected = [&](int grey) { return full ? grey : static_cast<int>(16 + grey * 219 / 255.0 + 0.5); };
  // The last picture: the window's two halves, at points away from the edge.
  const auto* picture = reinterpret_cast<const uint8_t*>(luma.data() + (luma.size() / size - 1) * size);
  const struct {
    int x, y, grey;
  } points[] = {{20, 20, 0x40}, {80, 120, 0x40}, {140, 220, 0x40}, {180, 20, 0xC0}, {240, 120, 0xC0}, {300, 220, 0xC0}};
  for (const auto& p : points)
    EXPECT_NEAR(picture[p.y * 320 + p.x], expected(p.grey), 2) << "at " << p.x << "," << p.y;
}

// --- The preview in a window, on a monitor and on a speaker ------------------------

// A connection of the test's own to the private Xvfb: window trees, their
// geometry and pixels.
struct Screen {
  explicit Screen(caldre::capture::test::TestClient& client) : x(client) {}
  std::vector<xcb_window_t> Children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), nullptr);
    if (!r) return out;
    const xcb_window_t* c = xcb_query_tree_children(r);
    out.assign(c, c + xcb_query_tree_children_length(r));
    free(r);
    return out;
  }
  // x, y, width, height; all 0 for a window that is not there.
  std::vector<int> Geometry(xcb_window_t w) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), w), nullptr);
    if (!g) return {0, 0, 0, 0};
    std::vector<int> out{g->x, g->y, g->width, g->height};
    free(g);
    return out;
  }
  bool Viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), w), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return viewable;
  }
  // The grey levels of a rectangle of the window (BGRX pixels).
  std::vector<uint8_t> Grey(xcb_window_t w, int left, int top, int width, int height) {
    std::vector<uint8_t> out;
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        x.get(),
        xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<int16_t>(left), static_cast<int16_t>(top),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (!r) return out;
    const uint8_t* d = xcb_get_image_data(r);
    if (xcb_get_image_data_length(r) >= width * height * 4)
      for (int i = 0; i < width * height; ++i)
        out.push_back(static_cast<uint8_t>((29 * d[4 * i] + 150 * d[4 * i + 1] + 77 * d[4 * i + 2]) >> 8));
    free(r);
    return out;
  }
  // The barcode of a fixture picture shown in the rectangle, -1 for none.
  int64_t Barcode(xcb_window_t w, int left, int top, int width, int height) {
    const std::vector<uint8_t> grey = Grey(w, left, top, width, height);
    if (grey.empty()) return -1;
    return caldre::test::MediaBarcode(grey.data(), caldre::test::kFccNV12, width, height, width);
  }
  caldre::capture::test::TestClient& x;
};

// A preview over TCP on a private Xvfb with two RandR monitors and a
// private PulseAudio with one null sink: the playlist's pictures in a child
// of the test's window (its X id passed as the 32-bit handle), full screen
// over monitor 1 and back, the window removed, a handle not on the display
// refused; the sound on the sink's monitor with the fixture's counter
// continuous.
TEST_F(FamilyHost, PreviewInAClientWindowOnAMonitorAndOnASpeaker) {
  caldre::test::XvfbServer server(1280, 480);
  ASSERT_TRUE(server.Started()) << server.Error();
  caldre::capture::test::TestClient x(server.Display());
  ASSERT_TRUE(x.Ok());
  x.SetMonitors({RECT{0, 0, 640, 480}, RECT{640, 0, 1280, 480}});
  caldre::capture::test::WindowSpec spec;
  spec.width = 320;
  spec.height = 180;
  spec.colour = 0x123456;
  const xcb_window_t parent = x.Create(spec);
  x.Sync();
  caldre::test::PulseServer pulse(
      "load-module module-null-sink sink_name=e2e_out rate=48000 channels=2 norewinds=1 "
      "sink_properties=device.description=Speakers\n"
      "load-module module-null-sink sink_name=e2e_desk rate=48000 channels=2 norewinds=1 "
      "sink_properties=device.description=Desk\n"
      "set-default-sink e2e_out\n");
  ASSERT_TRUE(pulse.Started()) << pulse.Error();
  {
    // The program is pointed at the daemon; this process is given back its own.
    const char* names[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE"};
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* n : names) saved.emplace_back(getenv(n) ? getenv(n) : "", getenv(n) != nullptr);
    pulse.UseInEnvironment();
    StartHost({"DISPLAY=" + server.Display()});
    for (size_t i = 0; i < saved.size(); ++i) {
      if (saved[i].second) ::setenv(names[i], saved[i].first.c_str(), 1);
      else ::unsetenv(names[i]);
    }
    ASSERT_FALSE(HasFatalFailure());
  }
  Screen screen(x);
  Run({
      {"PlaylistCreate Ident=V", "600 0"},
      {"PlaylistItemAddFile ID=0 Item=" + Encoded(caldre::test::MediaFile("h264.mov")), "600 0"},
      {"PreviewCreate", "600 0"},
      // The playlist's own preview sounds on the default sink; this one is
      // put on the other.
      {"PreviewAudioDeviceGetList ID=0", "600-2|600-Speakers|600 Desk"},
      {"PreviewAudioDeviceGetListCount ID=0", "600 2"},
      {"PreviewAudioDeviceSet ID=0 TargetIdent=Des", "500 PropsSet failed: ", Match::kPrefix},
      {"PreviewAudioDeviceSet ID=0 TargetIdent=Desk", "600", Match::kExact, "PreviewAudioDeviceGet ID=0", "600 Desk"},
      {"PreviewPropSet ID=0 Key=audio.buffer_size_msec Value=1000", "600"},
      // On the display: a handle naming no window there is refused.
      {"PreviewWindowSet ID=0 Window=12345", "500 PreviewWindowSet failed: Invalid window handle (0x80070578)",
       Match::kPrefix},
      {"PreviewWindowSet ID=0 Window=" + std::to_string(parent), "600"},
      {"PreviewEnable ID=0", "600"},
      {"PreviewStartPlaylist ID=0 TargetID=0", "600"},
  });
  std::string recorded;
  // Joined on every way out of the test (a failed assertion too).
  std::jthread recorder([&] {
    pulse.Run("timeout 4 parec -d e2e_desk.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20",
              &recorded);
  });
  EXPECT_EQ(Ask("PlaylistPlay ID=0"), "600");
  // A child of the client's window, filling it, showing the pictures.
  auto shown = [&](xcb_window_t w, int left, int top, int width, int height) {
    auto until = test::Clock::now() + std::chrono::seconds(10);
    int64_t code = -1;
    while (test::Clock::now() < until && (code = screen.Barcode(w, left, top, width, height)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return code;
  };
  // The preview makes its child window on its own thread after the start.
  std::vector<xcb_window_t> children;
  {
    auto until = test::Clock::now() + std::chrono::seconds(10);
    while ((children = screen.Children(parent)).empty() && test::Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(screen.Geometry(children[0]), (std::vector<int>{0, 0, 320, 180}));
  EXPECT_GE(shown(children[0], 0, 0, 320, 180), 0) << "a picture of the playlist in the child";
  // Full screen over monitor 1: a window covering it, the picture
  // letterboxed (640 x 360 between bands of 60 rows).
  EXPECT_EQ(Ask("PreviewFullscreen ID=0 TargetID=1 Active=1"), "600");
  xcb_window_t full = 0;
  {
    auto until = test::Clock::now() + std::chrono::seconds(10);
    while (!full && test::Clock::now() < until) {
      for (xcb_window_t w : screen.Children(x.root()))
        if (w != parent && screen.Viewable(w) && screen.Geometry(w) == std::vector<int>{640, 0, 640, 480}) full = w;
      if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
  ASSERT_NE(full, 0u) << "no window over monitor 1";
  EXPECT_GE(shown(x.root(), 640, 60, 640, 360), 0) << "the picture on monitor 1";
  const std::vector<uint8_t> band = screen.Grey(x.root(), 640, 10, 640, 40);
  ASSERT_FALSE(band.empty());
  EXPECT_LE(*std::max_element(band.begin(), band.end()), 2) << "the band above is black";
  EXPECT_EQ(Ask("PreviewCursor ID=0"), "600");
  EXPECT_EQ(Ask("PreviewFullscreen ID=0 TargetID=1"), "600");
  {
    auto until = test::Clock::now() + std::chrono::seconds(10);
    while (screen.Viewable(full) && test::Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_FALSE(screen.Viewable(full)) << "the full-screen window stays";
  children = screen.Children(parent);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_GE(shown(children[0], 0, 0, 320, 180), 0) << "back in the client's window";
  recorder.join();
  // -1 removes the window.
  EXPECT_EQ(Ask("PreviewWindowSet ID=0 Window=-1"), "600");
  {
    auto until = test::Clock::now() + std::chrono::seconds(10);
    while (!screen.Children(parent).empty() && test::Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(screen.Children(parent).empty());
  EXPECT_EQ(Ask("PreviewClose ID=0"), "600");
  // The sound on the chosen sink: after the silence before the first
  // frame, the fixture's counter, continuous for the first second.
  const size_t frames = recorded.size() / 4;
  const auto* pcm = reinterpret_cast<const int16_t*>(recorded.data());
  size_t first = 0;
  while (first < frames && pcm[2 * first] == 0) ++first;
  ASSERT_GE(frames - first, 48000u) << "a second of sound on the sink (" << frames << " sample pairs, silent up to "
                                    << first << ")";
  int64_t broken = -1;
  EXPECT_GE(caldre::test::MediaCounterStart(reinterpret_cast<const uint8_t*>(pcm + 2 * first), 48000, 2, 16, &broken),
            0)
      << "the counter breaks at sample " << broken;
}

}  // namespace
}  // namespace caldre::host
