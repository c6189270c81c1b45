// The Magewell plug-in as the system loads it: KXCaptureMW activated
// through a manifest and driven in the live-input role over rigs of
// simulated Magewell cards installed as the process's rig. What arrives is
// judged by the card core's checkers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/mediaformat.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/objects.h>

#include "cardlive.h"
#include "cardrig.h"
#include "simcard/audio.h"
#include "simcard/process.h"

namespace {

using caldre::test::CardLiveInput;

constexpr OLECHAR kKey[] = u"Software\\Korvane\\Tessaro\\KXLive\\Magewell";

void RegistryDefault(const OLECHAR* name, const OLECHAR* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  const std::u16string v(value);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
  RegCloseKey(k);
}

class MwModule : public ::testing::Test {
 protected:
  void SetUp() override { caldre::test::ComEnterOnce(); }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    simcard::ProcessRigSet(nullptr);
  }
};

// One Magewell card "M" whose HDMI input carries source "cam".
std::string OneInput(const std::string& format, const std::string& bag = "", const std::string& extra = "",
                     const std::string& depth = "full") {
  return R"({"clock": "free", "depth": ")" + depth + R"(", "sources": [{"name": "cam", "id": 9, "format": ")" + format +
         R"(", "audio_channels": 8}], "cards": [{"vendor": "magewell", "model": "Pro Capture HDMI", "serial": "M",
         "properties": {"strict_poison": 1)" +
         bag + R"(}, "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}])" + extra + "}";
}

// The live input's start: the first channel selected, then opened.
HRESULT Start(CardLiveInput& live) {
  const HRESULT hr = live.device->DeviceSet(0, 0, nullptr);
  if (FAILED(hr)) return hr;
  return live.device->DeviceOpen(nullptr, nullptr);
}

TEST_F(MwModule, NoCardNoObject) {
  simcard::ProcessRigSet(nullptr);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureMW), static_cast<HRESULT>(0x80040275L));
  caldre::test::RigInstall(R"({"cards": [{"vendor": "magewell", "model": "M", "serial": "M", "properties": {"product_id": 0},
                         "connectors": [{"name": "h", "kind": "hdmi-in"}]}]})");
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureMW), static_cast<HRESULT>(0x80040275L))
      << "a channel without a product identifier is no device";
}

// The names: by board and channel index; a second channel of the same
// indexes after all others with " (2)", a third dropped; no product id, no
// entry. The class answers its own interface and brackets the library.
TEST_F(MwModule, ChannelsAreListedByBoardAndChannel) {
  auto rig = caldre::test::RigInstall(R"({"cards": [
    {"vendor": "magewell", "model": "Quad", "serial": "A", "properties": {"board": 1},
     "connectors": [{"name": "h0", "kind": "hdmi-in"}, {"name": "h1", "kind": "hdmi-in"}]},
    {"vendor": "magewell", "model": "Quad", "serial": "B", "properties": {"board": 1},
     "connectors": [{"name": "h0", "kind": "hdmi-in"}]},
    {"vendor": "magewell", "model": "Quad", "serial": "C", "properties": {"board": 1},
     "connectors": [{"name": "h0", "kind": "hdmi-in"}]},
    {"vendor": "magewell", "model": "Eco", "serial": "D", "properties": {"board": 0},
     "connectors": [{"name": "s", "kind": "sdi-in"}]},
    {"vendor": "magewell", "model": "Dead", "serial": "E", "properties": {"board": 2, "product_id": 0},
     "connectors": [{"name": "s", "kind": "sdi-in"}]}]})");
  CComPtr<IKXDevice> capture;
  ASSERT_EQ(capture.CoCreateInstance(CLSID_KXCaptureMW), S_OK);
  const std::u16string expected[] = {u"Magewell Eco 00-00", u"Magewell Quad 01-00", u"Magewell Quad 01-01",
                                     u"Magewell Quad 01-00 (2)"};
  INT count = 0;
  capture->DeviceGetCount(0, &count);
  ASSERT_EQ(count, 4);
  for (int i = 0; i < count; ++i) {
    CComBSTR name;
    capture->DeviceGetByIndex(0, i, &name, nullptr);
    EXPECT_EQ(caldre::test::BstrText(name), expected[i]);
  }
  CComPtr<IUnknown> own;
  EXPECT_EQ(capture->QueryInterface(__uuidof(IKXCaptureMW), reinterpret_cast<void**>(&own)), S_OK);
  INT index = 5;
  capture->DeviceGet(0, &index, nullptr);
  EXPECT_EQ(index, -1) << "nothing selected unless asked to";
  auto instances = [&] {
    int64_t n = -1;
    rig->FindCard("A")->PropertyGet("instances", &n);
    return n;
  };
  EXPECT_EQ(instances(), 1);
  {
    CComPtr<IKXDevice> second;
    ASSERT_EQ(second.CoCreateInstance(CLSID_KXCaptureMW), S_OK);
    EXPECT_EQ(instances(), 2);
  }
  EXPECT_EQ(instances(), 1);
  own.Release();
  capture.Release();
  EXPECT_EQ(instances(), 0);
}

// Registry defaults are loaded after construction: "ndi.initialize_on_create"
// selects (and opens) the first channel at creation, publishing its inputs;
// "line-in.auto-select" from the registry wins over the constructor's false.
TEST_F(MwModule, RegistryDefaultsSelectAtCreation) {
  caldre::test::RigInstall(R"({"cards": [{"vendor": "magewell", "model": "AIO", "serial": "M", "properties": {"channel.s": 0},
     "connectors": [{"name": "h", "kind": "hdmi-in"}, {"name": "s", "kind": "sdi-in"}, {"name": "line", "kind": "analog-audio-in"}]}]})");
  RegistryDefault(u"ndi.initialize_on_create", u"true");
  RegistryDefault(u"line-in.auto-select", u"true");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
  INT index = -1;
  live.device->DeviceGet(0, &index, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(caldre::test::PropText(live.props, u"line-in"), u"HDMI");
  EXPECT_EQ(caldre::test::PropText(live.props, u"audio-in"), u"HDMI");
  EXPECT_EQ(caldre::test::PropText(live.props, u"line-in.auto-select"), u"true");
  INT options = 0;
  EXPECT_EQ(live.props->PropsOptionGetCount(CComBSTR(u"line-in"), &options), S_OK);
  EXPECT_EQ(options, 2);
  EXPECT_EQ(live.props->PropsOptionGetCount(CComBSTR(u"audio-in"), &options), S_OK);
  EXPECT_EQ(options, 4) << "None, HDMI, SDI, Line-In";
}

// Every raster in every colour format: each frame once, in order and
// intact; the rate the snapped period's; the pixel format the colour
// format's (RGB bottom-up in BGRA); the time line continuous from 0 to G
// with a break on the first frame only, every frame live.
TEST_F(MwModule, EveryFrameOfEveryRasterInEveryColourFormat) {
  struct Raster {
    const char* name;
    double rate;
  } rasters[] = {{"HD1080_50i", 25.0}, {"HD1080_5994p", 1e7 / 166833}, {"HD720_50p", 50.0}, {"PAL", 25.0}, {"NTSC", 1e7 / 333667}};
  struct Colour {
    int format;  // 0: the card's default (601 for SD, 709 for HD)
    UINT32 fcc;  // 0: UYVY for SD, HDYC for HD
  } colours[] = {{2, eKXCC_UYVY}, {3, eKXCC_HDYC}, {1, eKXCC_ARGB32}};
  for (const Raster& r : rasters)
    for (const Colour& c : colours) {
      SCOPED_TRACE(std::string(r.name) + " colour " + std::to_string(c.format));
      const bool hd = std::string(r.name).rfind("HD", 0) == 0;
      auto rig = caldre::test::RigInstall(OneInput(r.name, R"(, "color_format": )" + std::to_string(c.format), "", hd ? "marks" : "full"));
      CardLiveInput live;
      ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
      ASSERT_EQ(Start(live), S_OK);
      simcard::CheckerOptions options;
      options.depth = hd ? simcard::Depth::Marks : simcard::Depth::Full;
      options.tolerance = c.fcc == eKXCC_ARGB32 ? 2 : 0;
      options.checkAudio = false;
      live.Read(rig->FindSource("cam"), options);
      ASSERT_TRUE(live.taken.WaitFor(12, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
      live.Stop();
      live.device->DeviceClose();
      std::lock_guard<std::mutex> g(live.lock);
      const simcard::Verdict& v = live.checker->verdict();
      EXPECT_GE(v.received, 12) << v.Text();
      EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
      const simcard::Raster& raster = *rig->FindSource("cam")->raster;
      const int64_t period = std::llround(1e9 * raster.rateDen / raster.rateNum / 100.0);
      LONGLONG end = 0;
      for (size_t i = 0; i < live.frames.size(); ++i) {
        const auto& f = live.frames[i];
        EXPECT_EQ(f.format.vidProps.fccType, c.fcc) << i;
        EXPECT_NEAR(f.format.vidProps.dblRate, r.rate, 1e-9) << i;
        EXPECT_EQ(f.format.vidProps.nHeight, c.fcc == eKXCC_ARGB32 ? -raster.height : raster.height) << i;
        EXPECT_EQ(f.format.vidProps.eInterlace,
                  raster.fieldOrder == 0 ? eKI_Progressive : raster.fieldOrder == 1 ? eKI_Field1First : eKI_Field2First);
        EXPECT_EQ(f.time.rtStartTime, end) << i;
        EXPECT_NEAR(static_cast<double>(f.time.rtEndTime - f.time.rtStartTime), static_cast<double>(period), 1.0) << i;
        EXPECT_EQ(f.time.eFFlags & (eKFF_Break | eKFF_Live), i == 0 ? eKFF_Break | eKFF_Live : eKFF_Live) << i;
        end = f.time.rtEndTime;
      }
    }
}

// Eight channels at 16 and 32 bits: the channels in order, the samples
// continuous across the frames, nothing piling up.
TEST_F(MwModule, EightChannelsInOrder) {
  for (int bits : {32, 16}) {
    SCOPED_TRACE(bits);
    auto rig = caldre::test::RigInstall(OneInput("HD720_50p", R"(, "audio_bits": )" + std::to_string(bits), "", "marks"));
    CardLiveInput live;
    live.keepAudio = true;
    ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
    ASSERT_EQ(Start(live), S_OK);
    live.Read(nullptr);
    // The audio thread may begin some frames after the video one (a
    // free-running card goes as fast as the threads do): the reader goes on
    // until 50 frames carried audio.
    auto withAudio = [&] {
      std::lock_guard<std::mutex> g(live.lock);
      int n = 0;
      for (const auto& f : live.frames) n += f.samples > 0;
      return n;
    };
    for (int want = 60; want <= 600 && withAudio() < 50; want += 60) ASSERT_TRUE(live.taken.WaitFor(want, 60));
    live.Stop();
    live.device->DeviceClose();
    std::vector<uint8_t> audio;
    int samples = 0, frames = 0;
    for (const auto& f : live.frames) {
      if (f.samples == 0) continue;
      ++frames;
      EXPECT_EQ(f.format.audProps.nChannels, 8);
      EXPECT_EQ(f.format.audProps.nBitsPerSample, bits);
      EXPECT_EQ(f.format.audProps.nSamplesPerSec, 48000);
      EXPECT_LE(f.samples, 960 * 2) << "audio is cut back beyond one and a half periods";
      audio.insert(audio.end(), f.audio.begin(), f.audio.end());
      samples += f.samples;
    }
    EXPECT_GE(frames, 50);
    const simcard::RampReport r = simcard::RampRead(audio.data(), 8, bits, samples, -1);
    EXPECT_EQ(r.breaks + r.wrongChannel, 0);
    EXPECT_FALSE(r.silent);
  }
}

// Inputs while running: "audio-in" None stops the audio and video goes on;
// back to HDMI brings it again. "line-in" SDI switches to the other
// connector; an outside switch of the card is undone unless
// "line-in.auto-select" is true.
TEST_F(MwModule, InputsSwitchWhileRunning) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "a", "id": 1, "format": "PAL", "audio_channels": 8},
                                                      {"name": "b", "id": 2, "format": "PAL", "audio_channels": 8}],
    "cards": [{"vendor": "magewell", "model": "AIO", "serial": "M", "properties": {"channel.s": 0, "strict_poison": 1},
     "connectors": [{"name": "h", "kind": "hdmi-in", "source": "a"}, {"name": "s", "kind": "sdi-in", "source": "b"}]}]})");
  simcard::Card* card = rig->FindCard("M");
  CardLiveInput live;
  std::atomic<int> source{-1};
  live.onFrame = [&](IKXFrame* f) {
    caldre::test::CardFrameView v = caldre::test::CardViewOf(f);
    if (!v.ok) return;
    simcard::BandCode band = simcard::BandRead(v.view.layout, v.view.video[0], simcard::kBandTop);
    source = band.valid ? band.source : -1;
  };
  ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
  ASSERT_EQ(Start(live), S_OK);
  live.Read(nullptr);
  auto lastSamples = [&] {
    std::lock_guard<std::mutex> g(live.lock);
    return live.frames.back().samples;
  };
  int64_t code = 0;
  auto cardInput = [&] {
    card->PropertyGet("video_input.0", &code);
    return code;
  };
  // The reader's queue holds up to 16 frames captured before a change, and
  // the plug-in has one more in hand: a change shows within kSettle frames
  // the reader takes, and after them every pass of the plug-in has read the
  // properties as they are now.
  constexpr int kSettle = 20;
  auto settle = [&] { ASSERT_TRUE(live.taken.WaitFor(live.taken.Get() + kSettle, 60)); };
  // Waits, a frame at a time, until `shown` holds; false when twice
  // kSettle frames came without it.
  auto within = [&](const std::function<bool()>& shown) {
    for (int n = 0; n < 2 * kSettle; ++n) {
      if (shown()) return true;
      if (!live.taken.WaitFor(live.taken.Get() + 1, 60)) return false;
    }
    return shown();
  };
  ASSERT_TRUE(live.taken.WaitFor(10, caldre::test::kFrameWaitSeconds));
  EXPECT_EQ(source.load(), 1);
  EXPECT_GT(lastSamples(), 0);
  ASSERT_EQ(live.Set(u"audio-in", u"None"), S_OK);
  EXPECT_TRUE(within([&] { return lastSamples() == 0; })) << "no audio, video goes on";
  ASSERT_EQ(live.Set(u"audio-in", u"HDMI"), S_OK);
  EXPECT_TRUE(within([&] { return lastSamples() > 0; }));
  ASSERT_EQ(live.Set(u"line-in", u"SDI"), S_OK);
  EXPECT_TRUE(within([&] { return source.load() == 2; }));
  card->PropertySet("video_input.0", 0x100);  // the card switched itself
  EXPECT_TRUE(within([&] { return cardInput() == 0x400; })) << "undone within a pass";
  settle();
  EXPECT_EQ(cardInput(), 0x400);
  EXPECT_EQ(source.load(), 2);
  ASSERT_EQ(live.Set(u"line-in.auto-select", u"true"), S_OK);
  settle();  // a pass that read the old value would undo the switch below
  card->PropertySet("video_input.0", 0x100);
  EXPECT_TRUE(within([&] { return source.load() == 1; }));
  settle();
  EXPECT_EQ(cardInput(), 0x100) << "the card keeps the input it took";
  EXPECT_EQ(source.load(), 1);
  live.Stop();
  live.device->DeviceClose();
}

// 25 frames of signal loss lose exactly those frames; the first frame
// after them starts a new time line. A new standard is captured in its own
// format.
TEST_F(MwModule, SignalLossAndFormatChange) {
  auto rig = caldre::test::RigInstall(OneInput("HD720_50p", "",
                              R"(, "faults": [{"kind": "signal_loss", "connector": "M/h", "at": 20, "frames": 25},
                                             {"kind": "format_change", "connector": "M/h", "at": 90, "format": "HD1080_50i"}])",
                              "marks"));
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
  ASSERT_EQ(Start(live), S_OK);
  simcard::CheckerOptions options;
  options.depth = simcard::Depth::Marks;
  options.checkAudio = false;
  live.Read(rig->FindSource("cam"), options);
  ASSERT_TRUE(live.taken.WaitFor(80, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  ASSERT_GE(v.lostRanges.size(), 1u) << v.Text();
  EXPECT_EQ(v.lostRanges[0], std::make_pair(int64_t{20}, int64_t{44})) << v.Text();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  ASSERT_GT(live.frames.size(), 21u);
  EXPECT_TRUE(live.frames[20].time.eFFlags & eKFF_Break) << "the first frame after the loss";
  for (size_t i = 1; i < 20; ++i) EXPECT_FALSE(live.frames[i].time.eFFlags & eKFF_Break) << i;
  size_t changed = 0;
  while (changed < live.frames.size() && live.frames[changed].format.vidProps.nWidth == 1280) ++changed;
  ASSERT_LT(changed, live.frames.size());
  for (size_t i = changed; i < live.frames.size(); ++i) {
    EXPECT_EQ(live.frames[i].format.vidProps.nHeight, 1080) << i;
    EXPECT_EQ(live.frames[i].format.vidProps.eInterlace, eKI_Field1First) << i;
  }
}

// A removed card: no more frames, no hang; the object closes.
TEST_F(MwModule, RemovalEndsTheCapture) {
  auto rig = caldre::test::RigInstall(OneInput("PAL", "", R"(, "faults": [{"kind": "removal", "card": "M", "at_ms": 400}])"));
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
  ASSERT_EQ(Start(live), S_OK);
  live.Read(nullptr);
  ASSERT_TRUE(live.taken.WaitFor(5, 30));
  while (rig->FindCard("M")->Present()) Sleep(5);
  const auto closing = std::chrono::steady_clock::now();
  live.Stop();
  EXPECT_EQ(live.device->DeviceClose(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_LE(live.taken.Get(), 11) << "400 ms of PAL";
}

// Stops and closes while captures into frames are still being written
// (a slow transfer): every close waits for the card, nothing is written
// into a released frame (the address sanitizer watches), nothing hangs;
// readers and input switches meet the stops (the thread sanitizer).
TEST_F(MwModule, StopsMeetPendingCapturesAndSwitches) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "a", "id": 1, "format": "PAL", "audio_channels": 8},
                                                      {"name": "b", "id": 2, "format": "PAL", "audio_channels": 8}],
    "cards": [{"vendor": "magewell", "model": "AIO", "serial": "M", "properties": {"channel.s": 0, "capture_delay_ms": 15},
     "connectors": [{"name": "h", "kind": "hdmi-in", "source": "a"}, {"name": "s", "kind": "sdi-in", "source": "b"}]}]})");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureMW), S_OK);
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; !done; ++i) {
      live.Set(u"line-in", i % 2 ? u"SDI" : u"HDMI");
      live.Set(u"audio-in", i % 3 ? u"HDMI" : u"None");
      Sleep(3);
    }
  });
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(Start(live), S_OK);
    if (round == 0) live.Read(nullptr);
    const int before = live.taken.Get();
    live.taken.WaitFor(before + 2, 20);
    EXPECT_EQ(live.device->DeviceClose(), S_OK);
  }
  done = true;
  switcher.join();
  live.Stop();
  EXPECT_GT(live.taken.Get(), 0);
}

}  // namespace
