// The Yuan capture class as the system loads it: KXCaptureYN activated
// through a manifest beside the program and driven in the live-input role
// over rigs of simulated Yuan cards installed as the process's rig; what
// arrives is judged by the card core's checkers and the cards' state.
//
// The plug-in enumerates the cards once per process (the vendor's
// enumeration is process-wide): the program's first object sees the rig of
// the environment below, two SC0710 cards then an MZ0380, and every test's
// rig keeps its Yuan cards of those types in that order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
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
#include <typelib/transport.h>

#include "cardlive.h"
#include "cardrig.h"
#include "simcard/audio.h"
#include "simcard/process.h"

namespace {

using caldre::test::CardLiveInput;

// Two SC0710 cards ("A" with HDMI and SDI, "B") and an MZ0380 ("C").
std::string Cards(const std::string& sourceA, const std::string& bagA = "", const std::string& extra = "",
                  const std::string& referenceA = "") {
  const std::string kindA = "hdmi-in";
  return R"("cards": [
    {"vendor": "yuan", "model": "SC0710", "serial": "A", )" + referenceA + R"("properties": {"strict_poison": 1)" + bagA + R"(},
     "connectors": [{"name": "h", "kind": ")" + kindA + R"(")" + (sourceA.empty() ? "" : R"(, "source": ")" + sourceA + "\"") +
         R"(}, {"name": "s", "kind": "sdi-in"}]},
    {"vendor": "yuan", "model": "SC0710", "serial": "B", "connectors": [{"name": "h", "kind": "hdmi-in"}]},
    {"vendor": "yuan", "model": "MZ0380", "serial": "C", "connectors": [{"name": "h", "kind": "hdmi-in"}]})" +
         extra + "]";
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    caldre::test::ComEnterOnce();
    caldre::test::RigInstall("{" + Cards("") + "}");
    CComPtr<IKXDevice> first;
    EXPECT_EQ(first.CoCreateInstance(CLSID_KXCaptureYN), S_OK);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class YnCapture : public ::testing::Test {
 protected:
  void SetUp() override { caldre::test::ComEnterOnce(); }
  void TearDown() override { simcard::ProcessRigSet(nullptr); }
};

// Card state has no event to wait for: it is looked at until it holds
// (or a generous limit passes).
template <class F>
bool Eventually(F&& holds, int milliseconds = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return holds();
}

int64_t Bag(simcard::Card* card, const char* key, int64_t fallback = -1) {
  int64_t v = fallback;
  card->PropertyGet(key, &v);
  return v;
}

std::string BagText(simcard::Card* card, const char* key) {
  std::string t;
  card->PropertyGetText(key, &t);
  return t;
}

// The client's selection: the video format (its table row) and 2 x 16-bit
// sound at 48 kHz, then a start.
HRESULT Start(CardLiveInput& live, int format) {
  CComQIPtr<IKXFormat> f(live.device);
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(format);
  VidPropsComplete(&v, true);
  HRESULT hr = f->FormatVideoSet(eKFT_Input, &v);
  if (FAILED(hr)) return hr;
  const K_AUD_PROPS a{2, 48000, 16, 0};
  f->FormatAudioSet(eKFT_Input, &a);
  return live.device->DeviceOpen(nullptr, nullptr);
}

// The pictures the reader shows the checker (marks depth; the sound judged
// by each test itself).
simcard::CheckerOptions MarksOnly() {
  simcard::CheckerOptions options;
  options.depth = simcard::Depth::Marks;
  options.checkAudio = false;
  return options;
}

TEST_F(YnCapture, OneEntryPerTypeOpeningDeviceZero) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "HD720_50p"}], )" + Cards("cam") + "}");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  INT count = 0;
  live.device->DeviceGetCount(0, &count);
  ASSERT_EQ(count, 2) << "two SC0710 cards, one entry";
  CComBSTR name;
  live.device->DeviceGetByIndex(0, 0, &name, nullptr);
  EXPECT_EQ(caldre::test::BstrText(name), u"SC710N1");
  name.Empty();
  live.device->DeviceGetByIndex(0, 1, &name, nullptr);
  EXPECT_EQ(caldre::test::BstrText(name), u"SC550N1");
  name.Empty();
  EXPECT_EQ(live.device->DeviceGetByIndex(0, 2, &name, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  INT index = -1;
  live.device->DeviceGet(0, &index, nullptr);
  EXPECT_EQ(index, 0) << "the first device that opens";
  // Opening is the vendor device number 0 of "SC0710 PCI": card A, not B.
  EXPECT_EQ(caldre::test::PropText(live.props, u"line-in"), u"HDMI");
  INT options = 0;
  live.props->PropsOptionGetCount(CComBSTR(u"line-in"), &options);
  EXPECT_EQ(options, 2) << "HDMI and SDI";
  EXPECT_EQ(caldre::test::PropText(live.props, u"product.name"), u"SC550N1 AIO");
  EXPECT_EQ(caldre::test::PropText(live.props, u"volume"), u"100");
  ASSERT_EQ(Start(live, eKVF_HD720_50p), S_OK);
  EXPECT_EQ(Bag(rig->FindCard("A"), "volume"), 100);
  EXPECT_EQ(Bag(rig->FindCard("B"), "volume"), -1);
  EXPECT_EQ(Bag(rig->FindCard("A"), "256"), 3840) << "a frame of sound at 50 frames a second";
  live.device->DeviceClose();
}

// The selection against the input: frames only when size and rate match
// (in the table's decimals), stamped with the table's format; the input
// list offers the matching rows, 4K only on "SC710N1".
TEST_F(YnCapture, FramesFlowOnlyForAMatchingSelection) {
  struct Case {
    const char* input;
    int select;
    bool frames;
    int stamped;
    eKInterlace scan;
  } cases[] = {{"HD1080_5994p", eKVF_HD1080_5994p, true, eKVF_HD1080_5994p, eKI_Progressive},
               {"HD1080_50i", eKVF_HD1080_50i, true, eKVF_HD1080_50i, eKI_Field1First},
               {"HD720_5994p", eKVF_HD720_5994p, true, eKVF_HD720_5994p, eKI_Progressive},
               {"HD1080_50p", eKVF_HD1080_25p, false, 0, eKI_Progressive},
               {"HD1080_5994i", eKVF_HD1080_2997p, true, eKVF_HD1080_5994i, eKI_Field1First}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto rig = caldre::test::RigInstall(std::string(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 3, "format": ")") +
                       c.input + R"(", "audio_channels": 2}], )" + Cards("cam") + "}");
    CardLiveInput live;
    ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
    ASSERT_EQ(Start(live, c.select), S_OK);
    live.Read(rig->FindSource("cam"), MarksOnly());
    simcard::Connector* in = rig->FindConnector("A/h");
    if (c.frames) {
      ASSERT_TRUE(live.taken.WaitFor(12, 60));
    } else {
      EXPECT_TRUE(Eventually([&] { return in->counters().delivered >= 20; }));
    }
    live.Stop();
    live.device->DeviceClose();
    std::lock_guard<std::mutex> g(live.lock);
    if (!c.frames) {
      EXPECT_EQ(live.frames.size(), 0u);
      continue;
    }
    const simcard::Verdict& v = live.checker->verdict();
    EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
    const K_VID_PROPS& f = live.frames[0].format.vidProps;
    EXPECT_EQ(f.eVideoFormat, c.stamped);
    EXPECT_EQ(f.eInterlace, c.scan);
    EXPECT_EQ(f.fccType, eKXCC_YUY2);
    const double period = static_cast<double>(live.frames[1].time.rtStartTime - live.frames[0].time.rtStartTime);
    EXPECT_NEAR(period, 1e7 / VideoFormatRateGet(c.stamped), 1.0);
    EXPECT_EQ(live.frames[0].time.eFFlags & (eKFF_Live | eKFF_Break), eKFF_Live | eKFF_Break);
    EXPECT_EQ(live.frames[1].time.eFFlags & (eKFF_Live | eKFF_Break), eKFF_Live);
  }
}

TEST_F(YnCapture, FourKRowsOnlyOnTheSC710) {
  caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "format": "4K_UHD_30p"}], "cards": [
    {"vendor": "yuan", "model": "SC0710", "serial": "A", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]},
    {"vendor": "yuan", "model": "SC0710", "serial": "B", "connectors": [{"name": "h", "kind": "hdmi-in"}]},
    {"vendor": "yuan", "model": "MZ0380", "serial": "C", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
  for (int entry : {0, 1}) {
    SCOPED_TRACE(entry);
    CardLiveInput live;
    ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
    ASSERT_EQ(live.device->DeviceSet(0, entry, nullptr), entry == 0 ? S_FALSE : S_OK);
    ASSERT_EQ(Start(live, eKVF_4K_UHD_30p), S_OK);
    CComQIPtr<IKXFormat> f(live.device);
    INT count = -1;
    ASSERT_EQ(f->FormatVideoGetCount(eKFT_Input, &count), S_OK);
    EXPECT_EQ(count, entry == 0 ? 1 : 0);
    live.device->DeviceClose();
  }
}

// Sound at 29.97: continuous across frames, 8008 samples in every five.
TEST_F(YnCapture, SoundContinuousAt2997) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 2, "format": "HD1080_2997p", "audio_channels": 2}], )" +
                     Cards("cam") + "}");
  CardLiveInput live;
  live.keepAudio = true;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  ASSERT_EQ(Start(live, eKVF_HD1080_2997p), S_OK);
  live.Read(rig->FindSource("cam"), MarksOnly());
  ASSERT_TRUE(live.taken.WaitFor(60, 60));
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned, 0) << v.Text();
  std::vector<uint8_t> sound;
  for (const auto& f : live.frames) sound.insert(sound.end(), f.audio.begin(), f.audio.end());
  for (size_t i = 0; i + 5 <= live.frames.size(); ++i) {
    int window = 0;
    for (size_t k = i; k < i + 5; ++k) window += live.frames[k].samples;
    ASSERT_EQ(window, 8008) << i;
  }
  const simcard::RampReport r = simcard::RampRead(sound.data(), 2, 16, static_cast<int>(sound.size() / 4), -1);
  EXPECT_EQ(r.breaks + r.wrongChannel, 0);
  EXPECT_FALSE(r.silent);
}

// A card whose clock runs 1,000 ppm fast or slow (the slip of 100 ppm over
// an hour in six thousand frames): it takes a generator's frames at its own
// rate, so it shows one frame twice (fast) or skips one (slow) every
// thousand frames. The frames follow the card: each of its pictures once,
// in order, adding no loss or repeat of their own (720p50 at marks depth;
// fewer frames under the sanitizers).
TEST_F(YnCapture, ACardClockOffTheHostsLosesNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const int frames = 1100;
#else
  const int frames = 6000;
#endif
  for (const char* ppm : {"1000", "-1000"}) {
    SCOPED_TRACE(ppm);
    const bool fast = ppm[0] != '-';
    auto rig = caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 5, "format": "HD720_50p"}], )" +
                       Cards("cam", "", "", std::string(R"("reference": {"genlock": false, "drift_ppm": )") + ppm + "}, ") + "}");
    CardLiveInput live;
    ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
    ASSERT_EQ(Start(live, eKVF_HD720_50p), S_OK);
    live.Read(rig->FindSource("cam"), MarksOnly());
    ASSERT_TRUE(live.taken.WaitFor(frames, 600)) << live.taken.Get();
    live.Stop();
    live.device->DeviceClose();
    std::lock_guard<std::mutex> g(live.lock);
    const simcard::Verdict& v = live.checker->verdict();
    EXPECT_EQ(v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
    const int64_t slips = fast ? v.repeated : v.lost;
    EXPECT_EQ(fast ? v.lost : v.repeated, 0) << v.Text();
    EXPECT_NEAR(static_cast<double>(slips), frames / 1000.0, 1.0) << v.Text();
    for (const auto& [first, last] : v.lostRanges) EXPECT_EQ(first, last) << "one frame at a time: " << v.Text();
  }
}

// Loss of signal shows "NO SIGNAL" in text slot 0 (card state) until the
// signal is back; frames keep coming meanwhile. A stepped clock moves the
// card into and out of the loss.
TEST_F(YnCapture, SignalLossShowsNoSignal) {
  auto rig = caldre::test::RigInstall(R"({"clock": "stepped", "sources": [{"name": "cam", "id": 5, "format": "HD720_50p", "audio_channels": 2}], )" +
                     Cards("cam", "", "") + R"(, "faults": [{"kind": "signal_loss", "connector": "A/h", "at": 30, "frames": 40}]})");
  const simcard::Raster& raster = *rig->FindSource("cam")->raster;
  simcard::Card* a = rig->FindCard("A");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  ASSERT_EQ(Start(live, eKVF_HD720_50p), S_OK);
  live.Read(nullptr);
  // A frame at a time until the first frames came (the card keeps four).
  for (int i = 0; i < 25 && live.taken.Get() < 5; ++i) {
    const int before = live.taken.Get();
    rig->clock().StepFrames(raster, 1);
    live.taken.WaitFor(before + 1, 2);
  }
  ASSERT_GE(live.taken.Get(), 5);
  EXPECT_EQ(BagText(a, "osd.0"), "");
  for (int i = 0; i < 40 && BagText(a, "osd.0").empty(); ++i) {
    rig->clock().StepFrames(raster, 1);
    Eventually([&] { return !BagText(a, "osd.0").empty(); }, 100);
  }
  EXPECT_TRUE(Eventually([&] { return BagText(a, "osd.0") == "NO SIGNAL"; }));
  const int during = live.taken.Get();
  EXPECT_TRUE(live.taken.WaitFor(during + 5, 30)) << "frames of the base frame meanwhile";
  for (int i = 0; i < 50; ++i) rig->clock().StepFrames(raster, 1);
  EXPECT_TRUE(Eventually([&] { return BagText(a, "osd.0").empty(); })) << "cleared when the signal is back";
  live.Stop();
  live.device->DeviceClose();
}

// A format change away and back: meanwhile frames of the base frame (no
// picture), then the input's pictures again, in order.
TEST_F(YnCapture, AFormatChangeAwayAndBack) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 5, "format": "HD720_50p", "audio_channels": 2}], )" +
                     Cards("cam", "", "") + R"(, "faults": [{"kind": "format_change", "connector": "A/h", "at": 20, "format": "HD1080_50i"},
                                                            {"kind": "format_change", "connector": "A/h", "at": 60, "format": "HD720_50p"}]})");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  ASSERT_EQ(Start(live, eKVF_HD720_50p), S_OK);
  live.Read(rig->FindSource("cam"), MarksOnly());
  simcard::Connector* in = rig->FindConnector("A/h");
  // Pictures again after the change back.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(live.lock);
    return live.checker->verdict().received >= 40;
  }));
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, 40) << v.Text() << rig->InspectText();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned, 0) << v.Text();
  EXPECT_GT(in->counters().formatMismatch, 0);
}

// No signal at the start: no pump; the signal that arrives later (the test
// card's output, cabled to the Yuan input, starting to play) starts it.
TEST_F(YnCapture, ALateSignalStartsTheFrames) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "gen", "id": 6, "format": "HD1080_25p"}], )" +
                     Cards("", "", R"(, {"vendor": "test", "model": "LOOP", "serial": "LOOP", "connectors": [
                       {"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]})") +
                     R"(, "cables": [{"from": "LOOP/out0", "to": "A/h"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  ASSERT_EQ(Start(live, eKVF_HD1080_25p), S_OK);
  live.Read(&gen, MarksOnly());
  EXPECT_EQ(BagText(rig->FindCard("A"), "osd.0"), "NO SIGNAL");
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderTest), S_OK);
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_25p;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int64_t n = 0; !stop.load(); ++n) {
      CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, format, 2, simcard::Depth::Marks);
      if (!f || caldre::test::CardFramePutPaced(out, f, stop) != S_OK) break;
    }
  });
  const bool arrived = live.taken.WaitFor(30, 60);
  stop = true;
  live.Stop();
  live.device->DeviceClose();
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  player.join();
  ASSERT_TRUE(arrived) << live.taken.Get();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  // A signal that starts may stutter at its first frames; after them the
  // run is unbroken.
  for (const auto& [first, last] : v.lostRanges) EXPECT_LT(last, 10) << v.Text();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(BagText(rig->FindCard("A"), "osd.0"), "") << "cleared by the signal";
}

// Properties by name and value: applied to the card (its bag) and the
// tree; values out of range are kept but not applied, the tree keeping
// what was applied last.
TEST_F(YnCapture, PropertiesReachTheCard) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "HD720_50p"}], )" + Cards("cam") + "}");
  simcard::Card* a = rig->FindCard("A");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  struct Case {
    const char16_t* name;
    const char16_t* value;
    const char* key;
    int64_t bag;             // the card's value afterwards (-1: never set)
    const char16_t* tree;    // the property afterwards
  } cases[] = {{u"line-in", u"sdi", "video_input", 6, u"SDI"},
               {u"line-in", u"hdmi", "video_input", 2, u"HDMI"},
               {u"line-in", u"DP", "video_input", 2, u"DP"},
               {u"line-in", u"nonsense", "video_input", 2, u"DP"},
               {u"volume", u"40", "volume", 40, u"40"},
               {u"volume", u"150", "volume", 40, u"40"},
               {u"volume", u"-1", "volume", 40, u"40"},
               {u"brightness", u"200", "brightness", 200, u"200"},
               {u"hue", u"256", "hue", -1, u"128"},
               {u"horizontal.mirror", u"TRUE", "245", 1, u"true"},
               {u"vertical.mirror", u"true", "244", 1, u"true"},
               {u"vertical.mirror", u"False", "244", 0, u"false"},
               {u"audio.input", u"3", "audio_input", 3, u"3"},
               {u"audio.input", u"4", "audio_input", 3, u"3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    live.Set(c.name, c.value);
    EXPECT_EQ(Bag(a, c.key), c.bag);
    EXPECT_EQ(caldre::test::PropText(live.props, c.name), c.tree);
  }
  EXPECT_EQ(caldre::test::PropText(live.props, u"video.input"), u"2") << "DP is kept in the device, not applied";
}

// Starts, stops, closes and property changes while the library calls back
// and the pump delivers (the thread sanitizer watches).
TEST_F(YnCapture, CallbacksMeetStopsAndCloses) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 5, "format": "HD720_50p", "audio_channels": 2}], )" +
                     Cards("cam") + "}");
  CardLiveInput live;
  ASSERT_EQ(live.Create(CLSID_KXCaptureYN), S_OK);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done; ++i) {
      live.Set(u"volume", i % 2 ? u"50" : u"60");
      live.Set(u"line-in", i % 3 ? u"HDMI" : u"SDI");
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(Start(live, eKVF_HD720_50p), S_OK);
    if (round == 0) live.Read(nullptr);
    const int before = live.taken.Get();
    live.taken.WaitFor(before + 3, 20);
    EXPECT_EQ(live.device->DeviceClose(), S_OK);
  }
  done = true;
  setter.join();
  live.Stop();
}

}  // namespace
