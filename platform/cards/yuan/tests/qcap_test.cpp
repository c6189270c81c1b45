// The Yuan capture library over small rigs: the enumeration and devices by
// type, the run with its format reports and previews judged by the core's
// checker, loss of signal, buffers valid during the call only, and the file
// player over a rig "file" source and over real media files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardrig.h"
#include "mediacheck.h"
#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"
#include "yuan/qcap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

class Qcap : public ::testing::Test {
 protected:
  void TearDown() override { simcard::ProcessRigSet(nullptr); }
};

// What a client of one device saw, kept from its callbacks.
struct Client {
  std::mutex lock;
  std::condition_variable cv;
  struct Format {
    ULONG width, height;
    BOOL interlaced;
    double rate;
    ULONG channels;
  };
  std::vector<Format> formats;
  std::vector<std::string> events;  // "format", "no_signal", "removed"
  std::unique_ptr<simcard::StreamChecker> checker;
  simcard::Layout layout;
  int pictures = 0;
  std::vector<uint8_t> sound;
  std::vector<ULONG> blockSizes;
  const BYTE* kept = nullptr;  // a preview buffer kept beyond its call
  bool keep = false;

  static QRETURN OnFormat(PVOID, ULONG, ULONG, ULONG w, ULONG h, BOOL i, double r, ULONG ch, ULONG, ULONG, PVOID user) {
    Client* c = static_cast<Client*>(user);
    std::lock_guard g(c->lock);
    c->formats.push_back(Format{w, h, i, r, ch});
    c->events.push_back("format");
    c->cv.notify_all();
    return 0;
  }
  static QRETURN OnNoSignal(PVOID, ULONG, ULONG, PVOID user) { return Event(user, "no_signal"); }
  static QRETURN OnRemoved(PVOID, ULONG, ULONG, PVOID user) { return Event(user, "removed"); }
  static QRETURN Event(PVOID user, const char* what) {
    Client* c = static_cast<Client*>(user);
    std::lock_guard g(c->lock);
    c->events.push_back(what);
    c->cv.notify_all();
    return 0;
  }
  static QRETURN OnVideo(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
    Client* c = static_cast<Client*>(user);
    std::lock_guard g(c->lock);
    if (c->checker && bytes >= c->layout.Bytes()) {
      simcard::FrameView v;
      v.video[0] = buffer;
      v.layout = c->layout;
      c->checker->Frame(v);
    }
    if (c->keep) c->kept = buffer;
    ++c->pictures;
    c->cv.notify_all();
    return 0;
  }
  static QRETURN OnAudio(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
    Client* c = static_cast<Client*>(user);
    std::lock_guard g(c->lock);
    c->sound.insert(c->sound.end(), buffer, buffer + bytes);
    c->blockSizes.push_back(bytes);
    return 0;
  }
  void Register(PVOID device) {
    QCAP_REGISTER_FORMAT_CHANGED_CALLBACK(device, &OnFormat, this);
    QCAP_REGISTER_NO_SIGNAL_DETECTED_CALLBACK(device, &OnNoSignal, this);
    QCAP_REGISTER_SIGNAL_REMOVED_CALLBACK(device, &OnRemoved, this);
    QCAP_REGISTER_VIDEO_PREVIEW_CALLBACK(device, &OnVideo, this);
    QCAP_REGISTER_AUDIO_PREVIEW_CALLBACK(device, &OnAudio, this);
  }
  bool WaitPictures(int n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return pictures >= n; });
  }
  bool WaitEvents(size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
};

PVOID Create(const char* name, UINT number = 0) {
  PVOID h = nullptr;
  EXPECT_EQ(QCAP_CREATE(const_cast<CHAR*>(name), number, nullptr, &h, FALSE, FALSE), QCAP_RS_SUCCESSFUL);
  return h;
}

// Destroys a device or file handle at the end of a scope (also when an
// assertion leaves early: its callbacks point at the scope's client).
struct Destroy {
  PVOID h;
  bool file;
  ~Destroy() {
    if (h) file ? QCAP_DESTROY_FILE(h) : QCAP_DESTROY(h);
  }
};

std::string Bag(simcard::Card* card, const char* key) {
  std::string text;
  card->PropertyGetText(key, &text);
  return text;
}

TEST_F(Qcap, DevicesByType) {
  auto rig = caldre::test::RigInstall(R"({"cards": [
    {"vendor": "yuan", "model": "SC0710", "serial": "A", "connectors": [{"name": "h", "kind": "hdmi-in"}]},
    {"vendor": "yuan", "model": "MZ0380", "serial": "B", "connectors": [{"name": "s", "kind": "sdi-in"}]},
    {"vendor": "magewell", "model": "M", "serial": "M", "connectors": [{"name": "h", "kind": "hdmi-in"}]},
    {"vendor": "yuan", "model": "Other", "serial": "C", "properties": {"type": 1808}, "connectors": [{"name": "s", "kind": "sdi-in"}]},
    {"vendor": "yuan", "model": "Other", "serial": "D", "connectors": [{"name": "h", "kind": "hdmi-in"}]}]})");
  PVOID table = nullptr;
  ULONG count = 0, n1 = 9;
  PVOID p1 = &count;
  ASSERT_EQ(QCAP_DEVICE_ENUMERATION(&table, &count, &p1, &n1, nullptr, nullptr, nullptr, nullptr, TRUE), QCAP_RS_SUCCESSFUL);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(n1, 0u);
  const uint8_t* raw = static_cast<const uint8_t*>(table);
  const USHORT types[] = {0x710, 0x380, 0x710, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(raw[8 * i + 4] | raw[8 * i + 5] << 8, types[i]) << i;
  // Device number n of a name is the n-th card of its type.
  PVOID second = Create("SC0710 PCI", 1);
  ULONG value = 0;
  ASSERT_EQ(QCAP_SET_DEVICE_CUSTOM_PROPERTY(second, 244, 1), QCAP_RS_SUCCESSFUL);
  int64_t stored = 0;
  EXPECT_TRUE(rig->FindCard("C")->PropertyGet("244", &stored));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(QCAP_GET_DEVICE_CUSTOM_PROPERTY(second, 256, &value), QCAP_RS_SUCCESSFUL);
  EXPECT_EQ(value, 4096u) << "the block size until set";
  EXPECT_EQ(QCAP_GET_VIDEO_INPUT_CONFIG(second, &value), QCAP_RS_SUCCESSFUL);
  EXPECT_EQ(value, 0x40u);
  EXPECT_EQ(QCAP_GET_VIDEO_INPUT(second, &value), QCAP_RS_SUCCESSFUL);
  EXPECT_EQ(value, 6u);
  PVOID h = nullptr;
  EXPECT_EQ(QCAP_CREATE(const_cast<CHAR*>("SC0710 PCI"), 1, nullptr, &h, FALSE, FALSE), QCAP_RS_ERROR_OUT_OF_RESOURCE)
      << "a device in use";
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(QCAP_CREATE(const_cast<CHAR*>("SC0710 PCI"), 2, nullptr, &h, FALSE, FALSE), QCAP_RS_ERROR_INVALID_DEVICE);
  EXPECT_EQ(QCAP_CREATE(const_cast<CHAR*>("sc0710 pci"), 0, nullptr, &h, FALSE, FALSE), QCAP_RS_ERROR_INVALID_DEVICE);
  EXPECT_EQ(QCAP_DESTROY(second), QCAP_RS_SUCCESSFUL);
  EXPECT_EQ(QCAP_SET_AUDIO_VOLUME(second, 5), QCAP_RS_ERROR_INVALID_DEVICE) << "a destroyed handle";
  PVOID mz = Create("MZ0380 PCI");
  EXPECT_EQ(QCAP_SET_AUDIO_VOLUME(mz, 101), QCAP_RS_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QCAP_SET_VIDEO_HUE(mz, 200), QCAP_RS_SUCCESSFUL);
  EXPECT_TRUE(rig->FindCard("B")->PropertyGet("hue", &stored));
  EXPECT_EQ(stored, 200);
  QCAP_DESTROY(mz);
}

// A run: the format before the run returns (decimal rates, interlaced at
// the frame rate), a YUY2 preview of every frame in order and intact, the
// sound in blocks of custom property 256's size, continuous.
TEST_F(Qcap, RunPreviewsEveryFrameAndItsSound) {
  struct Case {
    const char* format;
    ULONG width, height;
    BOOL interlaced;
    double rate;
    ULONG block;
  } cases[] = {{"HD1080_5994i", 1920, 1080, TRUE, 29.97, 6400}, {"HD720_5994p", 1280, 720, FALSE, 59.94, 3200},
               {"HD1080_2398p", 1920, 1080, FALSE, 23.98, 0}, {"HD1080_50i", 1920, 1080, TRUE, 25.0, 7680}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto rig = caldre::test::RigInstall(std::string(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 4, "format": ")") +
                       c.format + R"(", "audio_channels": 2}], "cards": [{"vendor": "yuan", "model": "SC0710", "serial": "Y",
                       "properties": {"strict_poison": 1}, "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
    Client client;
    PVOID h = Create("SC0710 PCI");
    Destroy destroy{h, false};
    client.Register(h);
    client.layout.packing = simcard::Packing::YUY2;
    client.layout.width = static_cast<int>(c.width);
    client.layout.height = static_cast<int>(c.height);
    simcard::CheckerOptions options;
    options.depth = simcard::Depth::Marks;
    client.checker = std::make_unique<simcard::StreamChecker>(*rig->FindSource("cam"), options);
    if (c.block) QCAP_SET_DEVICE_CUSTOM_PROPERTY(h, 256, c.block);
    ASSERT_EQ(QCAP_RUN_EX(h, 0), QCAP_RS_SUCCESSFUL);
    {
      std::lock_guard g(client.lock);
      ASSERT_GE(client.formats.size(), 1u) << "reported before the run returned";
      EXPECT_EQ(client.formats[0].width, c.width);
      EXPECT_EQ(client.formats[0].height, c.height);
      EXPECT_EQ(client.formats[0].interlaced, c.interlaced);
      EXPECT_EQ(client.formats[0].rate, c.rate);
    }
    ULONG width = 0, height = 0, cs = 0;
    BOOL interlaced = FALSE;
    double rate = 0;
    QCAP_GET_VIDEO_CURRENT_INPUT_FORMAT(h, &cs, &width, &height, &interlaced, &rate);
    EXPECT_EQ(cs, QCAP_COLORSPACE_TYPE_YUY2);
    EXPECT_EQ(rate, c.rate);
    ASSERT_TRUE(client.WaitPictures(30));
    ASSERT_EQ(QCAP_STOP(h), QCAP_RS_SUCCESSFUL);
    std::lock_guard g(client.lock);
    const simcard::Verdict& v = client.checker->verdict();
    EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
    const ULONG block = c.block ? c.block : 4096;
    for (ULONG b : client.blockSizes) EXPECT_EQ(b, block);
    const int samples = static_cast<int>(client.sound.size() / 4);
    simcard::RampReport r = simcard::RampRead(client.sound.data(), 2, 16, samples, -1);
    EXPECT_EQ(r.breaks + r.wrongChannel, 0);
    EXPECT_GE(samples, 25 * 800);
  }
}

// Without a signal at the run: "no signal". A loss: "signal removed" and
// a change to zeros; the signal back: its format. A text slot is card state.
TEST_F(Qcap, SignalAbsentLostAndBack) {
  auto rig = caldre::test::RigInstall(R"({"clock": "stepped", "sources": [{"name": "cam", "id": 4, "format": "PAL", "audio_channels": 2}],
    "cards": [{"vendor": "yuan", "model": "MZ0380", "serial": "Y", "connectors": [{"name": "s", "kind": "sdi-in", "source": "cam"}]}],
    "faults": [{"kind": "signal_loss", "connector": "Y/s", "at": 0, "frames": 5},
               {"kind": "signal_loss", "connector": "Y/s", "at": 12, "frames": 5}]})");
  const simcard::Raster& pal = *rig->FindSource("cam")->raster;
  Client client;
  PVOID h = Create("MZ0380 PCI");
  Destroy destroy{h, false};
  client.Register(h);
  ASSERT_EQ(QCAP_RUN_EX(h, 0), QCAP_RS_SUCCESSFUL);
  ASSERT_TRUE(client.WaitEvents(1));
  EXPECT_EQ(client.events[0], "no_signal");
  rig->clock().StepFrames(pal, 6);
  ASSERT_TRUE(client.WaitEvents(2));
  EXPECT_EQ(client.events[1], "format");
  for (int i = 0; i < 8; ++i) rig->clock().StepFrames(pal, 1);
  ASSERT_TRUE(client.WaitEvents(4));
  EXPECT_EQ(client.events[2], "removed");
  EXPECT_EQ(client.events[3], "format");
  EXPECT_EQ(client.formats.back().width, 0u);
  EXPECT_EQ(client.formats.back().rate, 0.0);
  rig->clock().StepFrames(pal, 6);
  ASSERT_TRUE(client.WaitEvents(5));
  EXPECT_EQ(client.formats.back().width, 720u);
  ASSERT_EQ(QCAP_SET_OSD_TEXT(h, 0, 800, 500, 0, 0, "NO SIGNAL", "Arial", 1, 48, 0xFF000000, 0xFFFFFFFF, 0xFF, 0, 0, 0, 0.0),
            QCAP_RS_SUCCESSFUL);
  EXPECT_EQ(Bag(rig->FindCard("Y"), "osd.0"), "NO SIGNAL");
  QCAP_SET_OSD_TEXT(h, 0, 800, 500, 0, 0, nullptr, "Arial", 1, 48, 0, 0, 0xFF, 0, 0, 0, 0.0);
  EXPECT_EQ(Bag(rig->FindCard("Y"), "osd.0"), "");
}

// A preview buffer is the card's during the call only: read afterwards it
// holds poison. A stop ends the callbacks after the one in progress.
TEST_F(Qcap, PreviewBuffersLastTheCallOnly) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "PAL"}],
    "cards": [{"vendor": "yuan", "model": "SC0710", "serial": "Y", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
  Client client;
  PVOID h = Create("SC0710 PCI");
  Destroy destroy{h, false};
  client.keep = true;
  client.Register(h);
  ASSERT_EQ(QCAP_RUN_EX(h, 0), QCAP_RS_SUCCESSFUL);
  ASSERT_TRUE(client.WaitPictures(3));
  ASSERT_EQ(QCAP_STOP(h), QCAP_RS_SUCCESSFUL);
  const int pictures = client.pictures;
  ASSERT_NE(client.kept, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(client.kept)) << "the address sanitizer guards it";
#else
  EXPECT_TRUE(simcard::LooksPoisoned(client.kept, 64));
#endif
  EXPECT_EQ(client.pictures, pictures) << "nothing after the stop";
}

// --- the file player -------------------------------------------------------------------

struct FileClient {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int64_t> numbers;  // band of each picture (UYVY after the library's conversion)
  std::vector<uint8_t> uyvy;
  std::vector<uint8_t> sound;
  ULONG width = 0, height = 0;
  bool media = false;  // a media fixture (barcode in the top rows) rather than the core's band
  static QRETURN OnVideo(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
    FileClient* c = static_cast<FileClient*>(user);
    std::lock_guard g(c->lock);
    c->uyvy.resize(static_cast<size_t>(c->width) * c->height * 2);
    EXPECT_EQ(QCAP_COLORSPACE_YV12_TO_UYVY(buffer, c->width, c->height, 0, c->uyvy.data(), c->width, c->height, 0, FALSE, FALSE),
              QCAP_RS_SUCCESSFUL);
    (void)bytes;
    int64_t n;
    if (c->media) {
      n = caldre::test::MediaBarcode(c->uyvy.data(), caldre::test::kFccUYVY, static_cast<int>(c->width),
                                     static_cast<int>(c->height), static_cast<int>(c->width * 2));
    } else {
      simcard::Layout l;
      l.packing = simcard::Packing::UYVY;
      l.width = static_cast<int>(c->width);
      l.height = static_cast<int>(c->height);
      simcard::BandCode b = simcard::BandRead(l, c->uyvy.data(), simcard::kBandTop);
      n = b.valid ? b.frame : -1;
    }
    c->numbers.push_back(n);
    c->cv.notify_all();
    return 0;
  }
  static QRETURN OnAudio(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
    FileClient* c = static_cast<FileClient*>(user);
    std::lock_guard g(c->lock);
    c->sound.insert(c->sound.end(), buffer, buffer + bytes);
    return 0;
  }
  bool Wait(size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return numbers.size() >= n; });
  }
  size_t Count() {
    std::lock_guard g(lock);
    return numbers.size();
  }
};

PVOID Open(const std::string& name, FileClient* client, QRESULT* result = nullptr) {
  PVOID file = nullptr;
  ULONG vf = 0, w = 0, h = 0, af = 0, ch = 0, bits = 0, rate = 0, vframes = 0, aframes = 0, mframes = 0;
  double fps = 0, duration = 0;
  const QRESULT r = QCAP_OPEN_FILE(name.c_str(), &file, 0, &vf, &w, &h, &fps, &af, &ch, &bits, &rate, &duration, &vframes,
                                   &aframes, &mframes, nullptr, TRUE, FALSE, TRUE);
  if (result) *result = r;
  if (r != QCAP_RS_SUCCESSFUL) return nullptr;
  client->width = w;
  client->height = h;
  QCAP_REGISTER_VIDEO_DECODER_FILE_CALLBACK(file, &FileClient::OnVideo, client);
  QCAP_REGISTER_AUDIO_DECODER_FILE_CALLBACK(file, &FileClient::OnAudio, client);
  return file;
}

// A rig file source on a stepped clock: paused, nothing; playing, a frame
// per step in order with its sound; a pause holds the position; a stop goes
// back to the start.
TEST_F(Qcap, FilePlayerPlaysARigSourceOnTheRigsClock) {
  auto rig = caldre::test::RigInstall(R"({"clock": "stepped", "sources": [{"name": "clip", "id": 7, "format": "HD720_50p", "file": "clip.mov", "frames": 40}],
                        "cards": []})");
  const simcard::Raster& r = *rig->FindSource("clip")->raster;
  FileClient client;
  PVOID file = Open("clip.mov", &client);
  ASSERT_NE(file, nullptr);
  Destroy destroy{file, true};
  EXPECT_EQ(client.width, 1280u);
  rig->clock().StepFrames(r, 3);
  ASSERT_EQ(QCAP_PLAY_FILE(file), QCAP_RS_SUCCESSFUL);
  ASSERT_TRUE(client.Wait(1));
  for (size_t i = 1; i < 10; ++i) {
    rig->clock().StepFrames(r, 1);
    ASSERT_TRUE(client.Wait(i + 1));
  }
  QCAP_PAUSE_FILE(file);
  rig->clock().StepFrames(r, 5);
  QCAP_PLAY_FILE(file);
  rig->clock().StepFrames(r, 1);
  ASSERT_TRUE(client.Wait(11));
  {
    std::lock_guard g(client.lock);
    for (size_t i = 0; i < client.numbers.size(); ++i) EXPECT_EQ(client.numbers[i], static_cast<int64_t>(i));
    simcard::RampReport a = simcard::RampRead(client.sound.data(), 2, 16, static_cast<int>(client.sound.size() / 4), 0);
    EXPECT_EQ(a.breaks + a.wrongChannel, 0);
    EXPECT_EQ(client.sound.size() / 4, static_cast<size_t>(simcard::AudioSamplesBefore(11, r.rateNum, r.rateDen)));
  }
  QCAP_STOP_FILE(file);
  QCAP_PLAY_FILE(file);
  ASSERT_TRUE(client.Wait(12));
  EXPECT_EQ(client.numbers.back(), 0) << "back at the start";
  EXPECT_EQ(QCAP_DESTROY_FILE(file), QCAP_RS_SUCCESSFUL);
  destroy.h = nullptr;
  EXPECT_EQ(QCAP_PLAY_FILE(file), QCAP_RS_ERROR_INVALID_DEVICE);
}

// A real file on the real clock: its pictures in order, each one of the
// file's, with the counter of its sound continuous; mirrors are applied.
TEST_F(Qcap, FilePlayerDecodesARealFile) {
  simcard::ProcessRigSet(nullptr);
  FileClient client;
  client.media = true;
  PVOID file = Open(caldre::test::MediaFile("h264.mov"), &client);
  ASSERT_NE(file, nullptr);
  Destroy destroy{file, true};
  EXPECT_EQ(client.width, 320u);
  QCAP_PLAY_FILE(file);
  ASSERT_TRUE(client.Wait(10));
  QCAP_SET_VIDEO_FILE_MIRROR(file, TRUE, FALSE);
  const size_t before = client.Count();
  ASSERT_TRUE(client.Wait(before + 3));
  QCAP_DESTROY_FILE(file);
  destroy.h = nullptr;
  std::lock_guard g(client.lock);
  for (size_t i = 0; i < before; ++i) EXPECT_EQ(client.numbers[i], static_cast<int64_t>(i));
  EXPECT_NE(client.numbers.back(), static_cast<int64_t>(client.numbers.size() - 1)) << "mirrored: the barcode reads reversed";
  const int16_t* s = reinterpret_cast<const int16_t*>(client.sound.data());
  const size_t samples = client.sound.size() / 4;
  ASSERT_GT(samples, 1920u * 9);
  for (size_t i = 0; i < samples; ++i) ASSERT_EQ(s[2 * i], static_cast<int16_t>(static_cast<int>(i % 65536) - 32768)) << i;
}

TEST_F(Qcap, FilesThatDoNotOpen) {
  simcard::ProcessRigSet(nullptr);
  struct Case {
    std::string name;
    QRESULT result;
  } cases[] = {{caldre::test::MediaFile("missing.mov"), QCAP_RS_ERROR_FILE_NOT_FOUND},
               {caldre::test::MediaDir(), QCAP_RS_ERROR_ACCESS_DENIED},
               {caldre::test::MediaFile("text.mp4"), QCAP_RS_ERROR_UNKNOWN_FORMAT},
               {caldre::test::MediaFile("list.ffconcat"), QCAP_RS_ERROR_ACCESS_DENIED},
               {"rtmp://127.0.0.1/live", QCAP_RS_ERROR_ACCESS_DENIED},
               {"", QCAP_RS_ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    FileClient client;
    QRESULT r = 0;
    EXPECT_EQ(Open(c.name, &client, &r), nullptr) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
  }
}

// YV12 to UYVY at odd sizes: every pixel's luma and its pair's chroma, and
// the mirrors.
TEST_F(Qcap, Yv12ToUyvy) {
  for (ULONG w : {1u, 2u, 5u, 64u}) {
    for (ULONG h : {1u, 3u, 4u}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const ULONG cw = (w + 1) / 2, ch = (h + 1) / 2;
      std::vector<BYTE> src(w * h + 2 * cw * ch);
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<BYTE>(i * 7 + 3);
      std::vector<BYTE> dst(w * h * 2 + 8, 0xAB);
      ASSERT_EQ(QCAP_COLORSPACE_YV12_TO_UYVY(src.data(), w, h, 0, dst.data(), w, h, 0, FALSE, FALSE), QCAP_RS_SUCCESSFUL);
      const BYTE* v = src.data() + w * h;
      const BYTE* u = v + cw * ch;
      for (ULONG y = 0; y < h; ++y)
        for (ULONG x = 0; x < w; ++x) {
          EXPECT_EQ(dst[(y * w + x) * 2 + 1], src[y * w + x]);
          EXPECT_EQ(dst[(y * w + x) * 2], x % 2 ? v[(y / 2) * cw + x / 2] : u[(y / 2) * cw + x / 2]);
        }
      for (size_t i = w * h * 2; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xAB) << "nothing past the picture";
      ASSERT_EQ(QCAP_COLORSPACE_YV12_TO_UYVY(src.data(), w, h, 0, dst.data(), w, h, 0, TRUE, TRUE), QCAP_RS_SUCCESSFUL);
      EXPECT_EQ(dst[1], src[(h - 1) * w + (w - 1)]) << "both mirrors: the last pixel first";
    }
  }
  BYTE b[16] = {};
  EXPECT_EQ(QCAP_COLORSPACE_YV12_TO_UYVY(b, 4, 2, 0, b, 2, 2, 0, FALSE, FALSE), QCAP_RS_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QCAP_COLORSPACE_YV12_TO_UYVY(nullptr, 4, 2, 0, b, 4, 2, 0, FALSE, FALSE), QCAP_RS_ERROR_INVALID_PARAMETER);
}

}  // namespace
