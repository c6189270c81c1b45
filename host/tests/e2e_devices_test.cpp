// The real CaldreVideoEngine program over TCP with the real playlist, live
// input, writer, preview and renderer modules and the device framework's
// test module (four loopback lines: what output line n plays arrives on
// capture line n). Written files are read back with the ffprobe and ffmpeg
// commands: the fixtures' barcodes and sample counter must come through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "rig_host.h"

namespace caldre::host {
namespace {

namespace fs = std::filesystem;
using test::NumberOf;
using test::Output;

// The names of a list reply ("600-n|600-a|600 b"; "600 0" when empty).
std::vector<std::string> ListOf(const std::string& reply) {
  std::vector<std::string> lines, names;
  size_t from = 0;
  for (;;) {
    size_t bar = reply.find('|', from);
    lines.push_back(reply.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  if (lines.size() < 2) return names;
  for (size_t i = 1; i < lines.size(); ++i) names.push_back(lines[i].size() > 4 ? lines[i].substr(4) : "");
  return names;
}

// One value of ffprobe's first video or audio stream ("v" or "a"), or of the
// format ("format").
std::string Probe(const std::string& file, const std::string& what, const std::string& entry) {
  const std::string section = entry.find('=') == std::string::npos ? "stream=" + entry : entry;
  const std::string select = what == "format" ? "-show_entries format=" + entry
                                              : "-select_streams " + what + ":0 -show_entries " + section;
  std::string out = Output("ffprobe -v error " + select + " -of default=nw=1:nk=1 '" + file + "' 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The video's duration tag once the writer closed the file (only the close
// writes the trailer, and with it the tracks' duration tags: ffprobe's
// format duration is an estimate before that); empty or zero after two
// minutes without.
std::string DurationTagOnceClosed(const std::string& file) {
  auto until = test::Clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::string tag = Probe(file, "v", "stream_tags=DURATION");
    if ((!tag.empty() && tag != "00:00:00.000000000") || test::Clock::now() > until) return tag;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The index of the first name of a list reply that starts with `prefix`
// (the list's size when none does).
size_t IndexStarting(const std::vector<std::string>& names, const std::string& prefix) {
  size_t i = 0;
  while (i < names.size() && names[i].rfind(prefix, 0) != 0) ++i;
  return i;
}

// The file's video decoded to 8-bit grey, picture after picture.
std::string GreyPictures(const std::string& file) {
  return Output("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0 -f rawvideo -pix_fmt gray -");
}

// The barcode of every picture of the grey video, read on `row`.
std::vector<int64_t> BarcodesOf(const std::string& raw, int width, int height, int row = 8) {
  std::vector<int64_t> codes;
  const size_t size = static_cast<size_t>(width) * height;
  for (size_t at = 0; at + size <= raw.size(); at += size)
    codes.push_back(caldre::test::MediaBarcode(reinterpret_cast<const uint8_t*>(raw.data() + at),
                                               caldre::test::kFccNV12, width, height, width, row));
  return codes;
}

// The barcode of every picture of the file's video.
std::vector<int64_t> Barcodes(const std::string& file, int width, int height) {
  return BarcodesOf(GreyPictures(file), width, height);
}

// The file's first audio stream as interleaved 16-bit samples.
std::string Samples(const std::string& file) {
  return Output("ffmpeg -nostdin -v error -i '" + file + "' -map 0:a:0 -f s16le -acodec pcm_s16le -");
}

// The copy of the program beside its own manifest, on the real-time rig.
class DeviceHost : public test::RigHostTest {
 protected:
  void SetUp() override {
    RigHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartHost(CALDRE_HOST_DEVICES_EXE);
  }

  // Renderer 0 on the test module's output line 0 in PAL, fed by playlist 0.
  void RendererOnLineZero() {
    ASSERT_EQ(Ask("RendererDeviceSet ID=0 TargetID=0"), "600");
    const std::vector<std::string> formats = ListOf(Ask("RendererVideoFormatGetList ID=0"));
    const size_t pal = IndexStarting(formats, "PAL UYVY 720x576");
    ASSERT_LT(pal, formats.size());
    ASSERT_EQ(Ask("RendererVideoFormatSet ID=0 TargetID=" + std::to_string(pal)), "600");
    ASSERT_EQ(Ask("RendererStartPlaylist ID=0 TargetID=0"), "600");
  }

  // The playlist ID 0 with the 4 s fixture of 320 x 180 barcodes and the
  // 16-bit stereo counter.
  void PlaylistWithFixture() {
    ASSERT_EQ(Ask("PlaylistCreate Ident=Main"), "600 0");
    ASSERT_EQ(Ask("PlaylistItemAddFile ID=0 Item=" + UrlEncode(caldre::test::MediaFile("h264.mov"))), "600 0");
  }
};

constexpr const char* kLossless = "format=matroska format::video=ffv1 format::audio=pcm_s16le";

// The writer started in step with the playlist: the file begins at the
// item's first frame, and the list's end ("EOL") closes the writer, so the
// file is whole: every frame of the item once, in order, and the counter
// continuous from sample 0.
TEST_F(DeviceHost, WriterInStepWithAPlaylistHoldsTheWholeItem) {
  PlaylistWithFixture();
  const std::string file = dir + "/sync.mkv";
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  ASSERT_EQ(Ask("WriterNameSet ID=0 Name=" + UrlEncode(file) + " Config=" + UrlEncode(kLossless)), "600");
  ASSERT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=0 CheckFile=1"), "600");
  const std::string tag = DurationTagOnceClosed(file);
  ASSERT_EQ(tag, "00:00:04.000000000") << "the list's end did not close the writer";
  const std::string duration = Probe(file, "format", "duration");
  EXPECT_NEAR(NumberOf("600 " + duration), 4.0, 0.05);
  EXPECT_EQ(Probe(file, "v", "codec_name"), "ffv1");
  EXPECT_EQ(Probe(file, "v", "width"), "320");
  EXPECT_EQ(Probe(file, "v", "height"), "180");
  EXPECT_EQ(Probe(file, "a", "codec_name"), "pcm_s16le");
  EXPECT_EQ(Probe(file, "a", "sample_rate"), "48000");
  const std::vector<int64_t> codes = Barcodes(file, 320, 180);
  ASSERT_EQ(codes.size(), 100u);
  for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(codes[i], static_cast<int64_t>(i)) << "picture " << i;
  const std::string audio = Samples(file);
  ASSERT_EQ(Probe(file, "a", "channels"), "2");
  const int samples = static_cast<int>(audio.size() / 4);
  EXPECT_NEAR(samples, 4 * 48000, 1920);
  int64_t broken = -1;
  EXPECT_EQ(caldre::test::MediaCounterStart(reinterpret_cast<const uint8_t*>(audio.data()), samples, 2, 16, &broken),
            0)
      << "the counter breaks at sample " << broken;
  EXPECT_EQ(Ask("WriterDurationGet ID=0").rfind("600 4", 0), 0u);
}

// The picture numbers and counter starts a written file must hold, in runs:
// `frames` pictures numbered from `picture` with their sound counting from
// `sample` (-1: a crossfade, checked apart).
struct Segment {
  const char* what;
  int frames;
  int64_t picture;
  int64_t sample;
};

// Three entries, a break and a crossfade through the real host, written
// losslessly by a writer in step with the list and read back picture by
// picture and sample by sample: entry 0 (the first 2 s of the 4 s fixture)
// gives way at 1 s to a break (another file, 2 s) and goes on after it from
// its key; entry 1 (2 s to 3 s) crossfades over its last 0.4 s with entry 2
// (the first second), which goes on from 0.4 s. The list's duration is the
// crossfade shorter than its entries, and the frame saved as a PNG after
// the end is the last one sent.
TEST_F(DeviceHost, EntriesBreakAndCrossfadeFrameAndSampleExact) {
  ASSERT_EQ(Ask("PlaylistCreate Ident=Main"), "600 0");
  const std::string clip = UrlEncode(caldre::test::MediaFile("h264.mov"));
  ASSERT_EQ(Ask("PlaylistItemAddFile ID=0 Item=" + clip + " Params=" + UrlEncode("in=0 out=2")), "600 0");
  ASSERT_EQ(Ask("PlaylistItemAddFile ID=0 Item=" + clip + " Params=" + UrlEncode("in=2 out=3")), "600 1");
  ASSERT_EQ(Ask("PlaylistItemAddFile ID=0 Item=" + clip + " Params=" + UrlEncode("in=0 out=1")), "600 2");
  ASSERT_EQ(Ask("PlaylistItemPropSet ID=0 TargetID=1 Key=transition_out%3A%3Atype Value=mix"), "600");
  ASSERT_EQ(Ask("PlaylistItemPropSet ID=0 TargetID=1 Key=transition_out%3A%3Atime Value=0.4"), "600");
  // Cued at the list's start, a break one second into the current entry.
  ASSERT_EQ(Ask("PlaylistPositionSet ID=0 Position=0"), "600");
  ASSERT_EQ(Ask("PlaylistBreakAddFileCurrent ID=0 Item=" + UrlEncode(caldre::test::MediaFile("mpeg4.avi"))), "600");
  EXPECT_NEAR(NumberOf(Ask("PlaylistDurationGet ID=0")), 2 + 2 + 1 + 1 - 0.4, 1e-6);

  const std::string file = dir + "/entries.mkv";
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  ASSERT_EQ(Ask("WriterNameSet ID=0 Name=" + UrlEncode(file) + " Config=" + UrlEncode(kLossless)), "600");
  ASSERT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=0 ItemID=0 CheckFile=1"), "600");
  const std::string tag = DurationTagOnceClosed(file);
  ASSERT_EQ(tag, "00:00:05.600000000") << "the list's end did not close the writer, or the length is off";
  EXPECT_EQ(Ask("PlaylistStateGet IDs=0"), "600  State0=1");

  const Segment segments[] = {
      {"entry 0 up to the break", 25, 0, 0},
      {"the break", 50, 0, 0},
      {"entry 0 from the break's key", 25, 25, 48000},
      {"entry 1 up to the crossfade", 15, 50, 96000},
      {"the crossfade", 10, 65, -1},
      {"entry 2 after the crossfade", 15, 10, 19200},
  };
  const std::vector<int64_t> codes = Barcodes(file, 320, 180);
  const std::string audio = Samples(file);
  ASSERT_EQ(Probe(file, "a", "channels"), "2");
  const auto* pcm = reinterpret_cast<const uint8_t*>(audio.data());
  ASSERT_EQ(codes.size(), 140u);
  ASSERT_EQ(audio.size(), 140u * 1920 * 4);
  size_t frame = 0;
  for (const Segment& g : segments) {
    SCOPED_TRACE(g.what);
    for (int k = 0; k < g.frames; ++k, ++frame) {
      if (g.sample < 0) {
        // The outgoing picture fades into the incoming one: each is the one
        // or the other, or (where their bands differ) neither.
        const int64_t outgoing = g.picture + k, incoming = k;
        EXPECT_TRUE(codes[frame] == outgoing || codes[frame] == incoming || codes[frame] == -1)
            << "picture " << frame << " reads " << codes[frame];
        continue;
      }
      EXPECT_EQ(codes[frame], g.picture + k) << "picture " << frame;
      int64_t broken = -1;
      EXPECT_EQ(caldre::test::MediaCounterStart(pcm + frame * 1920 * 4, 1920, 2, 16, &broken),
                (g.sample + 1920 * k) % 65536)
          << "the sound of picture " << frame << " (breaks at sample " << broken << ")";
    }
  }
  EXPECT_EQ(codes.front(), 0);
  EXPECT_EQ(codes[138], 23);

  // The newest output frame, saved after the end: the last one sent.
  const std::string png = dir + "/last.png";
  ASSERT_EQ(Ask("PlaylistSaveFrame ID=0 Item=" + UrlEncode(png)), "600");
  const std::vector<int64_t> saved = Barcodes(png, 320, 180);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], 24);
}

// A playlist played out through a renderer on output line 0 (in PAL, the
// line's format), brought back by a live input on capture line 0 and
// written to a file: every picture of the item arrives once, in order, at
// the line's size. A preview on the same playlist runs headless and counts
// the frames it takes, and the live input's preview commands reach its own
// preview object.
TEST_F(DeviceHost, PlaylistThroughARendererAndALiveInputIntoAFile) {
  PlaylistWithFixture();
  ASSERT_EQ(Ask("RendererCreate"), "600 0");
  const std::vector<std::string> outputs = ListOf(Ask("RendererDeviceGetList ID=0"));
  ASSERT_EQ(outputs.size(), 4u) << "the test module's output lines";
  EXPECT_EQ(Ask("RendererDeviceSet ID=0 TargetID=9"), "600") << "outside the list: the empty name";
  EXPECT_EQ(Ask("RendererStartPlaylist ID=0 TargetID=0").rfind("500 ", 0), 0u) << "no line chosen";
  RendererOnLineZero();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Ask("PreviewCreate"), "600 0");
  EXPECT_EQ(Ask("PreviewStartPlaylist ID=0 TargetID=0"), "600");
  EXPECT_EQ(Ask("PreviewWindowSet ID=0 Window=12345"), "600") << "headless: kept";
  EXPECT_EQ(Ask("PreviewEnable ID=0 Audio=-1 Video=-1"), "600");

  ASSERT_EQ(Ask("LiveCreate"), "600 0");
  const std::vector<std::string> inputs = ListOf(Ask("LiveVideoDeviceGetList ID=0"));
  ASSERT_EQ(inputs.size(), 4u) << "the test module's capture lines";
  ASSERT_EQ(Ask("LiveVideoDeviceSet ID=0 TargetID=0"), "600");
  EXPECT_EQ(Ask("LiveVideoDeviceGetLineListCount ID=0"), "600 0") << "the test lines have no line-in";
  EXPECT_EQ(Ask("LiveAudioDeviceGetLineListCount ID=0"), "600 0") << "no external audio chosen";
  ASSERT_EQ(Ask("LiveStart ID=0"), "600");
  EXPECT_EQ(Ask("LiveStateGet IDs=0"), "600  State0=3");
  EXPECT_EQ(Ask("LivePreviewEnable ID=0 Audio=1 Video=1"), "600");
  EXPECT_EQ(Ask("LivePreviewWindowSet ID=0 Window=0"), "600");

  const std::string file = dir + "/loop.mkv";
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  ASSERT_EQ(Ask("WriterNameSet ID=0 Name=" + UrlEncode(file) + " Config=" + UrlEncode(kLossless)), "600");
  ASSERT_EQ(Ask("WriterStartLive ID=0 TargetID=0 CheckFile=1"), "600");
  ASSERT_EQ(Ask("PlaylistPlay ID=0"), "600");
  // The item's 100 pictures at 25 per second, all put to the line, then
  // the last of them written.
  ASSERT_TRUE(WaitNumber("RendererPropGet ID=0 Key=stat::render.frames", 100, std::chrono::seconds(120)));
  // A writer that cannot keep up with a live source drops its frames at
  // the full queue and counts them (an overloaded machine does that to the
  // default build too): what it wrote and what it dropped make the item.
  auto dropped = [&] { return static_cast<int>(std::max(0.0, NumberOf(Ask("WriterPropGet ID=0 Key=stat::total::drops")))); };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(WaitNumber("WriterDurationGet ID=0", 1.0, std::chrono::seconds(60))) << Ask("WriterDurationGet ID=0");
#else
  {
    auto until = test::Clock::now() + test::kDeadline;
    while (test::Clock::now() < until && NumberOf(Ask("WriterDurationGet ID=0")) + 0.04 * dropped() < 3.999)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_GE(NumberOf(Ask("WriterDurationGet ID=0")) + 0.04 * dropped(), 3.999) << Ask("WriterDurationGet ID=0");
  }
#endif
  EXPECT_EQ(Ask("RendererIsStarted ID=0"), "600 -1");
  const int drops = dropped();
  EXPECT_EQ(Ask("WriterClose ID=0"), "600");
  EXPECT_GT(NumberOf(Ask("PreviewPropGet ID=0 Key=stat::preview.frames")), 10);
  EXPECT_EQ(Ask("LiveClose ID=0"), "600");
  EXPECT_EQ(Ask("LiveStateGet IDs=0"), "600  State0=0");
  EXPECT_EQ(Ask("RendererClose ID=0"), "600");

  EXPECT_EQ(Probe(file, "v", "codec_name"), "ffv1");
  EXPECT_EQ(Probe(file, "v", "width"), "720") << "the line's size";
  EXPECT_EQ(Probe(file, "v", "height"), "576");
  EXPECT_EQ(Probe(file, "v", "field_order"), "tt");
  const std::vector<int64_t> codes = Barcodes(file, 720, 576);
  ASSERT_FALSE(codes.empty());
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Slowed down, a renderer late for the line's boundary has it repeat a
  // picture and the writer may drop pictures of a live source (counted):
  // what was written are the item's pictures in their order.
  for (size_t i = 0; i < codes.size(); ++i) ASSERT_GE(codes[i], 0) << "picture " << i;
  for (size_t i = 1; i < codes.size(); ++i) ASSERT_GE(codes[i], codes[i - 1]) << "picture " << i;
#else
  if (drops > 0) {
    // Each picture at most once, in order, no more missing than were
    // dropped (the count also holds frames of the line before the item
    // started and after it ended, which are no picture of it).
    ASSERT_LE(codes.size(), 100u);
    ASSERT_GE(codes.size() + static_cast<size_t>(drops), 100u) << drops << " dropped";
    for (size_t i = 0; i < codes.size(); ++i) ASSERT_TRUE(codes[i] >= 0 && codes[i] <= 99) << "picture " << i;
    for (size_t i = 1; i < codes.size(); ++i) ASSERT_GT(codes[i], codes[i - 1]) << "picture " << i;
  } else {
    EXPECT_EQ(codes.front(), 0) << "the input takes up the signal from its first picture";
    EXPECT_EQ(codes.back(), 99);
    ASSERT_EQ(codes.size(), 100u);
    for (size_t i = 1; i < codes.size(); ++i) ASSERT_EQ(codes[i], codes[i - 1] + 1) << "picture " << i;
  }
#endif
}


// A live input as a playlist entry: playlist 0 plays the fixture through a
// renderer onto the test module's output line 0, live input 0 takes it from
// capture line 0, and playlist 1 holds that input for one second, then the
// fixture. A writer in step with playlist 1 records the live entry's
// pictures (a run of the fixture's barcodes, in order) and after them the
// file entry whole; the list's end closes the writer, and the live input,
// the host's own, still runs.
TEST_F(DeviceHost, LiveInputAsAPlaylistEntryThenTheNextEntry) {
  PlaylistWithFixture();
  ASSERT_EQ(Ask("RendererCreate"), "600 0");
  RendererOnLineZero();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Ask("LiveCreate"), "600 0");
  ASSERT_EQ(Ask("LiveVideoDeviceSet ID=0 TargetID=0"), "600");
  ASSERT_EQ(Ask("LiveStart ID=0"), "600");

  ASSERT_EQ(Ask("PlaylistCreate Ident=WithLive"), "600 1");
  ASSERT_EQ(Ask("PlaylistItemAddLive ID=1 TargetID=0"), "600 0");
  ASSERT_EQ(Ask("PlaylistItemDurationSet ID=1 TargetID=0 Duration=1"), "600");
  ASSERT_EQ(Ask("PlaylistItemAddFile ID=1 Item=" + UrlEncode(caldre::test::MediaFile("h264.mov"))), "600 1");
  EXPECT_EQ(NumberOf(Ask("PlaylistDurationGet ID=1")), 5.0);
  const std::vector<std::string> listFormats = ListOf(Ask("PlaylistVideoFormatGetList ID=1"));
  const size_t listPal = IndexStarting(listFormats, "PAL UYVY 720x576");
  ASSERT_LT(listPal, listFormats.size());
  ASSERT_EQ(Ask("PlaylistVideoFormatSet ID=1 TargetID=" + std::to_string(listPal)), "600");

  // The line carries the fixture once playlist 0 has put some of it out.
  ASSERT_EQ(Ask("PlaylistPlay ID=0"), "600");
  ASSERT_TRUE(WaitNumber("RendererPropGet ID=0 Key=stat::render.frames", 10, std::chrono::seconds(60)));
  const std::string file = dir + "/withlive.mkv";
  ASSERT_EQ(Ask("WriterCreate"), "600 0");
  ASSERT_EQ(Ask("WriterNameSet ID=0 Name=" + UrlEncode(file) + " Config=" + UrlEncode(kLossless)), "600");
  ASSERT_EQ(Ask("WriterStartPlaylistSync ID=0 TargetID=1 ItemID=0 CheckFile=1"), "600");
  const std::string tag = DurationTagOnceClosed(file);
  ASSERT_FALSE(tag.empty() || tag == "00:00:00.000000000") << "the list's end did not close the writer";

  EXPECT_EQ(Ask("LiveExists ID=0"), "600 -1");
  EXPECT_EQ(Ask("LiveStateGet IDs=0"), "600  State0=3") << "the list's entry closed the host's live input";
  EXPECT_EQ(Probe(file, "v", "width"), "720");
  const std::string raw = GreyPictures(file);
  const std::vector<int64_t> codes = BarcodesOf(raw, 720, 576);
  ASSERT_GT(codes.size(), 100u) << "the live entry's pictures before the file's";
  const size_t live = codes.size() - 100;
  for (size_t i = 0; i < live; ++i) ASSERT_GT(codes[i], 0) << "live picture " << i;
  // The file's pictures sit letterboxed in the list's PAL format (the
  // line's pictures were fitted by the renderer): their barcode row is the
  // first one that reads 1 on the second of them, read on all of them.
  constexpr size_t kPicture = 720 * 576;
  const std::string second = raw.substr((live + 1) * kPicture, kPicture);
  int row = 0;
  while (row < 576 && BarcodesOf(second, 720, 576, row) != std::vector<int64_t>{1}) ++row;
  ASSERT_LT(row, 576) << "no barcode on the file's second picture";
  const std::vector<int64_t> fileCodes = BarcodesOf(raw, 720, 576, row + 4);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(fileCodes[live + i], static_cast<int64_t>(i)) << "file picture " << i;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Slowed down, a renderer late for the line's boundary repeats a picture.
  for (size_t i = 1; i < live; ++i) ASSERT_GE(codes[i], codes[i - 1]) << "live picture " << i;
#else
  for (size_t i = 1; i < live; ++i) ASSERT_GT(codes[i], codes[i - 1]) << "live picture " << i;
  // At full speed the line loses nothing: one second of it, every picture.
  EXPECT_EQ(live, 25u);
  EXPECT_EQ(codes[live - 1], codes[0] + static_cast<int64_t>(live) - 1);
  EXPECT_EQ(tag, "00:00:05.000000000");
#endif
  EXPECT_EQ(Ask("LiveClose ID=0"), "600");
  EXPECT_EQ(Ask("RendererClose ID=0"), "600");
}

}  // namespace
}  // namespace caldre::host
