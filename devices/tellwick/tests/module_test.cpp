// The Tellwick plug-in as the system loads it: its two classes activated
// through a manifest and driven through their interfaces in the live-input
// and renderer roles, over rigs of simulated cards installed as the
// process's rig. What arrives is judged by the card core's checkers; the
// card's records and counters show what the plug-in asked of the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <devices/devicetext.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <tellwick/qzcore.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardframes.h"
#include "cardlive.h"
#include "cardobjects.h"
#include "signals.h"
#include "simcard/audio.h"
#include "simcard/process.h"
#include "testsupport.h"

namespace {

using caldre::test::ComEnterOnce;

using caldre::test::RigInstall;

using QzModule = caldre::test::CardModuleTest;

constexpr auto Text = caldre::test::BstrText;

constexpr auto Prop = caldre::test::PropText;

std::vector<std::u16string> Options(IKXProps* props, const OLECHAR* name) {
  std::vector<std::u16string> out;
  INT count = 0;
  if (props->PropsOptionGetCount(CComBSTR(name), &count) != S_OK) return out;
  for (INT i = 0; i < count; ++i) {
    CComBSTR value;
    props->PropsOptionGetByIndex(CComBSTR(name), i, &value, nullptr);
    out.push_back(Text(value));
  }
  return out;
}

// One card "QZ" (serial Q1) with `inputs` inputs fed by the source "cam"
// and `outputs` outputs; more JSON for the card's bag, faults, cables.
std::string Card(const char* clock, const char* format, int inputs, int outputs, const std::string& bag = "{}",
                 const std::string& faults = "[]", const std::string& cables = "[]") {
  std::string connectors;
  for (int i = 0; i < inputs; ++i)
    connectors += std::string(connectors.empty() ? "" : ",") + R"({"name": "in)" + std::to_string(i) +
                  R"(", "kind": "sdi-in", "source": "cam"})";
  for (int o = 0; o < outputs; ++o)
    connectors += std::string(connectors.empty() ? "" : ",") + R"({"name": "out)" + std::to_string(o) +
                  R"(", "kind": "sdi-out"})";
  return std::string(R"({"clock": ")") + clock + R"(", "sources": [{"name": "cam", "id": 5, "format": ")" + format +
         R"(", "audio_channels": 2}], "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "Q1", "properties": )" +
         bag + R"(, "connectors": [)" + connectors + R"(]}], "faults": )" + faults + R"(, "cables": )" + cables + "}";
}

// The live-input role (the shared reader) keeping each frame's time,
// hardware stamp, sample count and channels 0 and 1 of its sound. The
// checker leaves out the card's timecode (the capture counts its own) and
// the first frame's audio (the capture starts its video channel before its
// audio channel: the first frame may hold the audio of its second field
// alone).
struct LiveInput : caldre::test::CardLiveInput {
  std::vector<K_TIME> times;
  std::vector<int64_t> hwtm;
  std::vector<uint8_t> sound;  // channel 0 and 1 of every frame, in order
  std::vector<int> samples;
  int64_t blackFirst = 0;  // frames without a band before the first with one

  LiveInput() {
    trim = [this](caldre::test::CardFrameView& v) {
      v.view.tc = nullptr;
      if (formats.empty()) v.view.audio = nullptr;
    };
    keep = [this](IKXFrame* f, const caldre::test::CardFrameView& v, const K_TIME& t) {
      K_AV_PROPS p{};
      INT n = 0;
      f->KXAVPropsGet(&p, &n);
      INT size = 0;
      LONGLONG hw = -1;
      CComQIPtr<IKXSideData>(f)->KXDataGet(CComBSTR(u"hwtm"), &size, &hw);
      if (checker && checker->verdict().received == 0) blackFirst = checker->verdict().noBand;
      times.push_back(t);
      hwtm.push_back(hw);
      samples.push_back(n);
      sound.insert(sound.end(), v.audio.begin(), v.audio.end());
    };
  }
  ~LiveInput() { Stop(); }
  HRESULT Create(REFCLSID clsid = CLSID_KXCaptureQZ2) { return CardLiveInput::Create(clsid); }
};

// Channel 0 of interleaved 16-bit stereo as a one-channel ramp.
simcard::RampReport SoundRead(const std::vector<uint8_t>& sound, size_t skip = 0) {
  std::vector<int16_t> left;
  for (size_t i = skip * 4; i + 3 < sound.size(); i += 4) {
    int16_t v;
    std::memcpy(&v, sound.data() + i, 2);
    left.push_back(v);
  }
  return simcard::RampRead(left.data(), 1, 16, static_cast<int>(left.size()), -1);
}

K_AV_PROPS FormatOf(eKVideoFormat f, UINT32 fcc) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = f;
  VidPropsComplete(&p.vidProps, true);
  p.vidProps.fccType = static_cast<eKXCC>(fcc);
  p.vidProps.nRowBytes = 0;
  return p;
}

// --- devices, names and properties ----------------------------------------------------------

TEST_F(QzModule, NoDevicesNoObjects) {
  simcard::ProcessRigSet(nullptr);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureQZ2), static_cast<HRESULT>(0x80040275L));
  CComPtr<IKXReceiver> render;
  EXPECT_EQ(render.CoCreateInstance(CLSID_KXRenderQZ2), static_cast<HRESULT>(0x80040275L));
  // A card without inputs or outputs has no entries either.
  RigInstall(R"({"cards": [{"vendor": "tellwick", "model": "QZ", "serial": "Q1", "connectors": []}]})");
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureQZ2), static_cast<HRESULT>(0x80040275L));
}

// One device "Card" with two inputs and two outputs: the capture names
// count from 0, the output names from 1; the objects publish their
// choices, the device type and the outputs' card settings.
TEST_F(QzModule, DevicesAreListedByName) {
  RigInstall(R"({"cards": [{"vendor": "tellwick", "model": "Card", "serial": "C1",
     "properties": {"in0.28": 1, "out1.6": 1, "out1.28": 1},
     "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "in1", "kind": "sdi-in"},
                    {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  INT count = 0;
  live.device->DeviceGetCount(0, &count);
  ASSERT_EQ(count, 2);
  const std::u16string inputs[] = {u"Card-0-0", u"Card-0-1"};
  for (int i = 0; i < 2; ++i) {
    CComBSTR name;
    INT busy = 0;
    live.device->DeviceGetByIndex(0, i, &name, &busy);
    EXPECT_EQ(Text(name), inputs[i]);
    EXPECT_EQ(busy, i == 0 ? -1 : 0) << "the first input is current";
  }
  EXPECT_EQ(Options(live.props, u"line-in"), (std::vector<std::u16string>{u"dv_da", u"dv_aa", u"av_aa"}));
  EXPECT_EQ(Prop(live.props, u"object::device_id"), u"4");

  CComPtr<IKXDevice> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderQZ2), S_OK);
  out->DeviceGetCount(1, &count);
  EXPECT_EQ(count, 2) << "every kind counts the outputs";
  CComBSTR name;
  INT index = -2;
  ASSERT_EQ(out->DeviceGet(0, &index, &name), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Text(name), u"Card-1-1");
  name.Empty();
  out->DeviceGetByIndex(0, 1, &name, nullptr);
  EXPECT_EQ(Text(name), u"Card-1-2");
  CComQIPtr<IKXProps> props(out);
  EXPECT_EQ(Prop(props, u"VeskarHD_AutoARGB"), u"true");
  EXPECT_EQ(Prop(props, u"input.buffers"), u"1");
  EXPECT_EQ(Prop(props, u"Card-1-1::DeviceName"), u"Card");
  EXPECT_EQ(Prop(props, u"Card-1-2::DeviceIndex"), u"0");
  EXPECT_EQ(Options(props, u"output.video.sync-type"), (std::vector<std::u16string>{u"1", u"2"}));
  EXPECT_EQ(Prop(props, u"output.video.sync-type"), u"1");
  EXPECT_EQ(Prop(props, u"output.audio.stereo-pair1"), u"1");
  EXPECT_EQ(Options(props, u"line-out"), (std::vector<std::u16string>{u"dv_da"}));
  // Output 2 has analogue sync and video: its choices list "av_aa" twice.
  EXPECT_EQ(out->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_EQ(out->DeviceSet(0, 1, nullptr), S_FALSE) << "already current: not opened again";
  EXPECT_EQ(Options(props, u"line-out"), (std::vector<std::u16string>{u"av_da", u"av_aa", u"av_aa"}));
  EXPECT_EQ(Options(props, u"output.video.sync-type"), (std::vector<std::u16string>{u"0", u"1", u"2"}));
  EXPECT_EQ(Prop(props, u"output.video.sync-type"), u"0");
  EXPECT_EQ(out->DeviceSet(0, 2, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
}

// A device that does not open leaves its inputs unselectable: the object
// is made with the next device's input current.
TEST_F(QzModule, TheFirstInputThatOpensIsCurrent) {
  RigInstall(R"({"sources": [{"name": "cam", "id": 1, "format": "PAL"}], "cards": [
    {"vendor": "tellwick", "model": "A", "serial": "A", "properties": {"open_error": 5},
     "connectors": [{"name": "in0", "kind": "sdi-in"}]},
    {"vendor": "tellwick", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in"}]}]})");
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureQZ2), S_OK);
  INT index = -1;
  CComBSTR name;
  ASSERT_EQ(device->DeviceGet(0, &index, &name), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(Text(name), u"B-1-0");
  EXPECT_EQ(device->DeviceSet(0, 0, nullptr), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << "the library's error";
}

// --- capture ------------------------------------------------------------------------------

struct CaptureCase {
  const char* format;
  eKVideoFormat engine;
  bool analogue;  // "dv_aa": an audio thread and a video thread
};

class QzCapture : public QzModule, public ::testing::WithParamInterface<CaptureCase> {};

// Every standard in both audio modes: every frame once, in order, its
// fields of one frame, the format the Part gives, times and timecode
// counted from the start, hardware stamps rising, the audio unbroken.
TEST_P(QzCapture, EveryFrameArrivesWhole) {
  const CaptureCase& c = GetParam();
  auto rig = RigInstall(Card("free", c.format, 1, 0, c.analogue ? R"({"in0.28": 1})" : "{}"));
  const simcard::Raster* raster = simcard::RasterFind(std::string_view(c.format));
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  if (c.analogue) {
    ASSERT_EQ(live.props->PropsSet(CComBSTR(u"line-in"), CComBSTR(u"dv_aa")), S_OK);
  }
  simcard::CheckerOptions options;
  options.line21 = raster->sd && raster->fieldOrder == 2;  // 525 lines: row 0 is a copy of row 1
  options.checkAudio = !c.analogue;                        // analogue: cut by the frames' times
  // The reader's first wait starts the capture: it sees frame 0 (a
  // DeviceOpen before it would give frames no reader takes, one after it
  // a second start).
  live.Read(*rig->FindSource("cam"), options);
  constexpr int kFrames = 40;
  ASSERT_TRUE(live.taken.WaitFor(kFrames, 60)) << live.taken.Get();
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, kFrames) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  // Analogue audio: an audio thread and a video thread that start apart; a
  // block may pass them by at the start, so the ramp is judged from frame 5.
  size_t skip = 0;
  for (size_t k = 0; c.analogue && k < 5 && k < live.samples.size(); ++k) skip += static_cast<size_t>(live.samples[k]);
  const simcard::RampReport sound = SoundRead(live.sound, skip);
  EXPECT_EQ(sound.wrongChannel, 0);
  if (!c.analogue) {
    EXPECT_EQ(sound.breaks, 0) << "the audio of consecutive frames is one ramp";
  } else {
    // The video thread takes what the audio thread has put: a frame whose
    // block came after it is short and leaves the buffer a block behind for
    // good, and a buffer more than 3 (interlaced: 6) blocks behind is
    // emptied. So every frame's audio is one piece of the ramp, and the
    // ramp breaks between frames only once frames came short.
    size_t at = 0;
    int64_t inside = 0, shortFrames = 0;
    const int perFrame = static_cast<int>(48000 / raster->Rate());
    for (size_t k = 0; k < live.samples.size(); ++k) {
      const size_t n = static_cast<size_t>(std::max(live.samples[k], 0));
      if (at >= skip) {
        inside += SoundRead(std::vector<uint8_t>(live.sound.begin() + static_cast<ptrdiff_t>(at * 4),
                                                 live.sound.begin() + static_cast<ptrdiff_t>((at + n) * 4)))
                      .breaks;
        if (static_cast<int>(n) < perFrame) ++shortFrames;
      }
      at += n;
    }
    EXPECT_EQ(inside, 0) << "each frame's audio is one piece of the ramp";
    EXPECT_LE(sound.breaks, shortFrames) << "the ramp breaks only where the buffer fell behind";
  }
  // (Analogue: a buffer that fell behind is emptied, its blocks lost.)
  EXPECT_GT(sound.samples, 48000 * kFrames / raster->Rate() * (c.analogue ? 2 : 3) / 4) << "the frames carry their sound";
  EXPECT_EQ(Prop(live.props, u"stat::frames_dropped"), u"") << "nothing was dropped";

  const bool interlaced = raster->Interlaced();
  // The standard's field rate as the standards table writes it (59.94).
  const double rate = std::round((interlaced ? 2 * raster->Rate() : raster->Rate()) * 100) / 100;
  const K_VID_PROPS& f = live.formats[0].vidProps;
  EXPECT_EQ(f.eVideoFormat, c.engine);
  EXPECT_EQ(f.nWidth, raster->width);
  EXPECT_EQ(f.nRowBytes, 2 * raster->width);
  EXPECT_EQ(f.fccType, raster->sd ? eKXCC_UYVY : eKXCC_HDYC);
  EXPECT_NEAR(f.dblRate, rate, 0.01);
  EXPECT_EQ(f.eInterlace, !interlaced ? eKI_Progressive : c.engine == eKVF_NTSC ? eKI_Field2First : eKI_Field1First);
  EXPECT_EQ(live.formats[0].bLocked, 1);
  const int step = interlaced ? 2 : 1;
  const bool drop = std::llround(rate) == 30 || std::llround(rate) == 60;
  for (size_t k = 0; k < live.times.size(); ++k) {
    SCOPED_TRACE(k);
    const K_TIME& t = live.times[k];
    const int64_t n = static_cast<int64_t>(k) * step;
    EXPECT_EQ(t.rtStartTime, static_cast<LONGLONG>(static_cast<double>(n) * 1e7 / rate + 0.5));
    EXPECT_EQ(t.rtEndTime, static_cast<LONGLONG>(static_cast<double>(n + step) * 1e7 / rate + 0.5));
    const K_TIMECODE want = FramesToTimecode(n, rate, drop);
    EXPECT_EQ(std::make_tuple(t.tcFrame.nHours, t.tcFrame.nMinutes, t.tcFrame.nSeconds, t.tcFrame.nFrames,
                              static_cast<uint32_t>(t.tcFrame.eTCFlags)),
              std::make_tuple(want.nHours, want.nMinutes, want.nSeconds, want.nFrames, static_cast<uint32_t>(want.eTCFlags)));
    EXPECT_EQ(t.eFFlags & (eKFF_Live | eKFF_Break), k == 0 ? eKFF_Live | eKFF_Break : eKFF_Live);
    if (k > 0 && !c.analogue) {
      EXPECT_GT(live.hwtm[k], live.hwtm[k - 1]) << "hwtm rises";
    }
  }
  if (!c.analogue) {
    EXPECT_EQ(live.hwtm[0], 0) << "the single thread stamps \"hwtm\" from the first buffer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Standards, QzCapture,
    ::testing::Values(CaptureCase{"HD1080_50i", eKVF_HD1080_50i, false}, CaptureCase{"HD1080_5994i", eKVF_HD1080_5994i, false},
                      CaptureCase{"HD720_5994p", eKVF_HD720_5994p, false}, CaptureCase{"HD1080_50p", eKVF_HD1080_50p, false},
                      CaptureCase{"PAL", eKVF_PAL, false}, CaptureCase{"NTSC", eKVF_NTSC, false},
                      CaptureCase{"HD1080_50i", eKVF_HD1080_50i, true}, CaptureCase{"HD720_5994p", eKVF_HD720_5994p, true},
                      CaptureCase{"NTSC", eKVF_NTSC, true}),
    [](const ::testing::TestParamInfo<CaptureCase>& i) {
      return std::string(i.param.format) + (i.param.analogue ? "_analogue" : "_embedded");
    });

// --- playout --------------------------------------------------------------------------------

// The renderer role: a thread pushes the frames of a source's essence
// (with two-channel ramps) into a playout object as fast as it takes them.
// The thread sanitizer slows every thread several times over: an output,
// which keeps real time, then loses frames to its queue's bound, plays the
// halves it came late for as silence and sends a picture its playout
// thread is still writing, as a real card behind too slow a machine would.
// Under it the paths through outputs are judged on order, poison and the
// sound's channels (and the sanitizer's own reports), not on what only
// speed keeps. The address sanitizer's build (Debug, every access checked)
// is slow enough for the same on this machine: a DELTACAST-to-Tellwick
// round trip lost frames there with nothing else running.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepsRealTime = false;
#else
constexpr bool kKeepsRealTime = true;
#endif

struct Player {
  CComPtr<IKXReceiver> out;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pushed{0};
  HRESULT Create() { return out.CoCreateInstance(CLSID_KXRenderQZ2); }
  void Play(const simcard::Rig& rig, const simcard::Source& s, K_AV_PROPS format, LONGLONG wait = -1) {
    thread = std::thread([this, &rig, &s, format, wait] {
      for (int64_t n = 0; !stop.load(); ++n) {
        CComPtr<IKXFrame> f = caldre::test::CardFrameOf(rig, s, n, format, 2);
        if (!f || FAILED(out->ReceiverFramePut(f, wait, nullptr))) break;
        pushed = n + 1;
      }
    });
  }
  void Stop() {
    stop = true;
    if (out) CComQIPtr<IKXDevice>(out)->DeviceClose();
    if (thread.joinable()) thread.join();
  }
  ~Player() { Stop(); }
};

// What an output sends, judged by a checker, with channel 0 of its sound
// (frames sent again left out).
struct Wire {
  std::mutex lock;
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<uint8_t> sound;
  std::vector<uint8_t> last;
  int64_t frames = 0;
  void Watch(simcard::Rig& rig, const char* connector, const simcard::Source& s, const simcard::CheckerOptions& options) {
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    rig.FindConnector(connector)->Monitor([this](const simcard::WireFrame& w) {
      if (!w.signal) return;
      std::lock_guard<std::mutex> g(lock);
      ++frames;
      checker->Frame(simcard::ViewOf(w));
      const bool silent = std::all_of(w.audio.begin(), w.audio.end(), [](uint8_t x) { return x == 0; });
      if (!silent && w.audio == last) return;
      last = w.audio;
      sound.insert(sound.end(), w.audio.begin(), w.audio.end());
    });
  }
};

// Silence, one unbroken ramp, and silence again once the frames ended.
void ExpectSilenceThenRamp(const std::vector<uint8_t>& sound, const char* what) {
  auto silent = [&](size_t i) { return (sound[i] | sound[i + 1] | sound[i + 2] | sound[i + 3]) == 0; };
  size_t first = 0, end = sound.size() / 4 * 4;
  while (first < end && silent(first)) first += 4;
  while (end > first && silent(end - 4)) end -= 4;
  ASSERT_LT(first, end) << what << ": no sound";
  // A half the playout thread came too late for plays silence (a slow
  // machine, a sanitizer); what it then writes must carry on the ramp:
  // sound may come late, never lost or out of order. Silent sample frames
  // are left out before the ramp is read.
  std::vector<uint8_t> ramp;
  ramp.reserve(end - first);
  for (size_t i = first; i < end; i += 4)
    if (!silent(i)) ramp.insert(ramp.end(), sound.begin() + static_cast<std::ptrdiff_t>(i), sound.begin() + static_cast<std::ptrdiff_t>(i + 4));
  const simcard::RampReport r = SoundRead(ramp);
  EXPECT_EQ((kKeepsRealTime ? r.breaks : 0) + r.wrongChannel, 0) << what;
  EXPECT_GT(r.samples, 24000) << what;
}

struct LoopCase {
  const char* format;
  eKVideoFormat engine;
  UINT32 fcc;
};

class QzLoop : public QzModule, public ::testing::WithParamInterface<LoopCase> {};

// TW out -> TW in: the queued frames leave the output in order, whole, with
// their sound unbroken across the audio halves (silence before the first
// frame's); the capture on the cable's far end gets them the same way.
TEST_P(QzLoop, WhatIsPlayedIsCaptured) {
  const LoopCase& c = GetParam();
  auto rig =
      RigInstall(std::string(R"({"clock": "free", "sources": [{"name": "gen", "id": 3, "format": ")") + c.format +
                 R"(", "audio_channels": 2}], "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "Q1",
      "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]}],
      "cables": [{"from": "Q1/out0", "to": "Q1/in0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  simcard::CheckerOptions options;
  options.checkAudio = false;  // the card plays its audio halves a little after the pictures
  const simcard::Raster* raster = simcard::RasterFind(std::string_view(c.format));
  options.line21 = raster->sd && raster->fieldOrder == 2;
  Wire wire;
  wire.Watch(*rig, "Q1/out0", gen, options);
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, gen, FormatOf(c.engine, c.fcc));
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(gen, options);
  constexpr int kFrames = 60;
  const bool arrived = live.taken.WaitFor(kFrames, 60);
  live.Stop();
  live.device->DeviceClose();
  player.Stop();
  ASSERT_TRUE(arrived) << live.taken.Get() << "\n" << rig->InspectText();
  {
    std::lock_guard<std::mutex> g(wire.lock);
    const simcard::Verdict& v = wire.checker->verdict();
    EXPECT_GE(v.received, kFrames) << v.Text();
    EXPECT_EQ((kKeepsRealTime ? v.lost + v.corrupted : 0) + v.reordered + v.poisoned, 0) << v.Text();
    ExpectSilenceThenRamp(wire.sound, "on the wire");
  }
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  // Play returns before its first frame is out: the capture may begin with
  // the started output's black, and only there.
  EXPECT_GE(v.received + live.blackFirst, kFrames) << v.Text();
  EXPECT_EQ(v.noBand, live.blackFirst) << v.Text() << "black after the first played frame";
  EXPECT_EQ((kKeepsRealTime ? v.lost + v.corrupted : 0) + v.reordered + v.poisoned, 0) << v.Text();
  ExpectSilenceThenRamp(live.sound, "captured");
  if (kKeepsRealTime) {
    EXPECT_EQ(Prop(CComQIPtr<IKXProps>(player.out), u"stat::render.dropped"), u"") << "nothing dropped at the card's queue";
  }
  const simcard::Counters k = rig->FindConnector("Q1/out0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop, 0);
  EXPECT_EQ(QzSimMisuseGet().leakedChannels + QzSimMisuseGet().unknownHandles, 0);
}

INSTANTIATE_TEST_SUITE_P(Standards, QzLoop,
                         ::testing::Values(LoopCase{"PAL", eKVF_PAL, eKXCC_UYVY},
                                           LoopCase{"HD1080_50i", eKVF_HD1080_50i, eKXCC_HDYC},
                                           LoopCase{"HD720_5994p", eKVF_HD720_5994p, eKXCC_HDYC}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.format); });

// Across vendors: a Tellwick output cabled to a DELTACAST input, a
// DELTACAST output cabled back to a Tellwick input.
TEST_F(QzModule, ToAndFromAnotherVendorsCard) {
  auto rig = RigInstall(
      R"({"clock": "free", "sources": [{"name": "gen", "id": 6, "format": "HD1080_50i", "audio_channels": 2}],
    "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "T", "connectors": [
                 {"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]},
              {"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [
                 {"name": "rx0", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}]}],
    "cables": [{"from": "T/out0", "to": "D/rx0"}, {"from": "D/tx0", "to": "T/in0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  const K_AV_PROPS format = FormatOf(eKVF_HD1080_50i, eKXCC_HDYC);
  simcard::CheckerOptions options;
  options.checkAudio = false;
  {
    SCOPED_TRACE("Tellwick out, DELTACAST in");
    Player player;
    ASSERT_EQ(player.Create(), S_OK);
    player.Play(*rig, gen, format);
    LiveInput live;
    ASSERT_EQ(live.Create(CLSID_KXCaptureDC), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(gen, options);
    const bool arrived = live.taken.WaitFor(40, caldre::test::kFrameWaitSeconds);
    live.Stop();
    live.device->DeviceClose();
    player.Stop();
    ASSERT_TRUE(arrived) << live.taken.Get();
    std::lock_guard<std::mutex> g(live.lock);
    const simcard::Verdict& v = live.checker->verdict();
    EXPECT_EQ((kKeepsRealTime ? v.lost + v.corrupted : 0) + v.reordered + v.poisoned, 0) << v.Text();
    ExpectSilenceThenRamp(live.sound, "DELTACAST in");
  }
  {
    SCOPED_TRACE("DELTACAST out, Tellwick in");
    CComPtr<IKXReceiver> dcOut;
    ASSERT_EQ(dcOut.CoCreateInstance(CLSID_KXRendererDC), S_OK);
    std::atomic<bool> stop{false};
    ASSERT_EQ(dcOut->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 2), -1, nullptr), S_OK);
    std::thread dcPlayer([&] {
      for (int64_t n = 1; !stop.load(); ++n)
        if (caldre::test::CardFramePutPaced(dcOut, caldre::test::CardFrameOf(*rig, gen, n, format, 2), stop) != S_OK)
          break;
    });
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(gen, options);
    const bool arrived = live.taken.WaitFor(40, caldre::test::kFrameWaitSeconds);
    live.Stop();
    live.device->DeviceClose();
    stop = true;
    CComQIPtr<IKXDevice>(dcOut)->DeviceClose();
    dcPlayer.join();
    ASSERT_TRUE(arrived) << live.taken.Get();
    std::lock_guard<std::mutex> g(live.lock);
    const simcard::Verdict& v = live.checker->verdict();
    EXPECT_EQ((kKeepsRealTime ? v.lost + v.repeated + v.corrupted : 0) + v.reordered + v.poisoned, 0) << v.Text();
    if (kKeepsRealTime) {
      EXPECT_EQ(SoundRead(live.sound).breaks, 0);
    }
  }
}

// Card settings as properties: a change while playing restarts the
// output, and the record its new channel got carries it; a value that is
// no choice changes nothing.
TEST_F(QzModule, PropertyChangesRestartWithTheNewSettings) {
  auto rig =
      RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 6, "format": "PAL", "audio_channels": 2}],
    "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "T", "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  CComQIPtr<IKXProps> props(player.out);
  player.Play(*rig, *rig->FindSource("gen"), FormatOf(eKVF_PAL, eKXCC_UYVY));
  while (player.pushed.load() < 5) Sleep(1);
  QzVideoOutputSettings video{};
  QzAudioOutputSettings audio{};
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimVideoWrite, 0, &video, sizeof video));
  EXPECT_EQ(video.bypass, 0u);
  EXPECT_EQ(video.standard, kQzStandard576i);
  EXPECT_EQ(video.syncType, 1u);
  struct Case {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {{u"output.video.by-pass", u"1"}, {u"output.audio.stereo-pair2", u"1"}, {u"output.video.sync-type", u"2"},
               {u"output.video.overlay-program", u"2"}, {u"output.audio.stereo-pair3", u"TRUE"}};
  for (const Case& c : cases) {
    const HRESULT hr = props->PropsSet(CComBSTR(c.name), CComBSTR(c.value));
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
  }
  const int64_t before = player.pushed.load();
  while (player.pushed.load() < before + 5) Sleep(1);  // it plays on
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimVideoWrite, 0, &video, sizeof video));
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimAudioWrite, 0, &audio, sizeof audio));
  EXPECT_EQ(video.bypass, 1u);
  EXPECT_EQ(video.syncType, 2u);
  EXPECT_EQ(video.overlayProgram, 0u) << "\"2\" is no choice";
  uint32_t pairs = 0;
  std::memcpy(&pairs, reinterpret_cast<const uint8_t*>(&audio) + offsetof(QzAudioOutputSettings, stereoPairs), 4);
  EXPECT_EQ(pairs, 3u) << "pair 2 on; \"TRUE\" is a display name, no value";
  player.Stop();
}

// Faults at a capture's input: 25 frames of signal loss are lost, the
// rest arrives; a new standard at the input restarts the capture in it.
TEST_F(QzModule, CaptureThroughFaults) {
  auto rig = RigInstall(Card("free", "HD1080_50i", 1, 0, "{}",
                             R"([{"kind": "signal_loss", "connector": "Q1/in0", "at": 20, "frames": 25},
                              {"kind": "format_change", "connector": "Q1/in0", "at": 80, "format": "HD720_50p"}])"));
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(90, caldre::test::kFrameWaitSeconds)) << live.taken.Get() << "\n" << rig->InspectText();
  live.Stop();
  const auto closing = std::chrono::steady_clock::now();
  live.device->DeviceClose();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  ASSERT_FALSE(v.lostRanges.empty()) << v.Text();
  EXPECT_EQ(v.lostRanges[0], std::make_pair(int64_t{20}, int64_t{44})) << v.Text();
  EXPECT_EQ(v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  size_t changed = 0;
  while (changed < live.formats.size() && live.formats[changed].vidProps.eVideoFormat == eKVF_HD1080_50i) ++changed;
  ASSERT_LT(changed, live.formats.size());
  for (size_t i = changed; i < live.formats.size(); ++i) ASSERT_EQ(live.formats[i].vidProps.eVideoFormat, eKVF_HD720_50p) << i;
  EXPECT_NE(live.times[changed].eFFlags & eKFF_Break, 0) << "the capture started again";
  EXPECT_EQ(live.times[changed].rtStartTime, 0);
}

// The card removed while capturing and playing: no frame after it, every
// close returns, nothing is left open.
TEST_F(QzModule, RemovalEndsCaptureAndPlayout) {
  const int removalMs = caldre::test::RemovalAtMs(3000);
  auto rig =
      RigInstall(R"({"clock": "realtime", "sources": [{"name": "cam", "id": 4, "format": "PAL", "audio_channels": 2}],
    "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "Q1", "connectors": [
      {"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "out0", "kind": "sdi-out"}]}],
    "faults": [{"kind": "removal", "card": "Q1", "at_ms": )" +
                 std::to_string(removalMs) + "}]}");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, *rig->FindSource("cam"), FormatOf(eKVF_PAL, eKXCC_UYVY), 0);
  ASSERT_TRUE(live.taken.WaitFor(5, 30));
  while (rig->FindCard("Q1")->Present()) Sleep(5);
  const int taken = live.taken.Get();
  EXPECT_LE(taken, removalMs / 40 + 1) << "the PAL frames up to the removal";
  const auto closing = std::chrono::steady_clock::now();
  live.Stop();
  live.device->DeviceClose();
  player.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  live.device.Release();
  live.source.Release();
  live.props.Release();
  player.out.Release();
  EXPECT_EQ(QzSimMisuseGet().leakedChannels + QzSimMisuseGet().unknownHandles, 0);
}

// Strict poisoning under the stepped clock: a callback held up for three
// frame periods (the reader takes nothing) finds the buffers refilled and
// poisoned; the capture drops what it came too late for and delivers no
// poisoned or torn frame.
TEST_F(QzModule, AHeldCallbackDropsFramesAndReadsNoPoison) {
#if defined(__SANITIZE_THREAD__)
  // Strict poisoning takes a refilled buffer's pages away; the test steps the
  // card a fixed time after the copy began, which the thread sanitizer's
  // slowdown on a loaded machine outlasts (a copy then meets unmapped pages).
  // The case runs in the default and address-sanitizer builds.
  GTEST_SKIP() << "timed against the copy; not under the thread sanitizer";
#endif
  auto rig = RigInstall(Card("stepped", "HD720_50p", 1, 0, R"({"strict_poison": 1})"));
  const simcard::Raster& raster = *simcard::RasterFind(std::string_view("HD720_50p"));
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureQZ2), S_OK);
  CComQIPtr<IKXProps> props(device);
  props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
  props->PropsSet(CComBSTR(u"pull_mode.wait_till_get"), CComBSTR(u"60000"));
  CComQIPtr<IKXSource_I> source(device);
  ASSERT_EQ(device->DeviceOpen(nullptr, nullptr), S_OK);
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=1")), S_OK);
  simcard::StreamChecker checker(*rig->FindSource("cam"), simcard::CheckerOptions{});
  auto take = [&](LONGLONG wait = 50000000) {
    CComPtr<IKXFrame> f;
    if (source->SourceFrameGetByFlags(&id, &f, wait, nullptr) != S_OK || !f) return false;
    caldre::test::CardFrameView v = caldre::test::CardViewOf(f);
    v.view.tc = nullptr;
    checker.Frame(v.view);
    return true;
  };
  auto events = [] {
    QzSimCounters k{};
    QzSimCountersGet(0, kQzSimVideoRead, 0, &k);
    return k.events;
  };
  auto stepAndAwait = [&](int frames) {
    const int64_t target = events() + frames;
    rig->clock().StepFrames(raster, frames);
    while (events() < target) Sleep(1);
  };
  rig->clock().Step(1);  // boundary 0
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(take()) << k;
    stepAndAwait(1);
  }
  // The reader stops: one frame waits in its queue, the next put holds the
  // capture thread while the card moves on three frames. Nothing tells the
  // test when the capture has copied that next frame and waits in its put;
  // it is given a second (a step during the copy would take the buffer's
  // pages away under strict poisoning).
  stepAndAwait(1);
  Sleep(1000);
  stepAndAwait(3);
  // The reader takes again: what the capture still delivers, then a frame
  // a step (how many wait depends on where the capture thread was). The
  // card steps only once a take waited 2 s for nothing: a step while the
  // capture still copies a buffer would take its pages away under strict
  // poisoning (a real card's refill tears the copy, which the capture
  // tells by the record; the protection would make it a crash).
  for (int got = 0, steps = 0; got < 6;) {
    if (take(20000000)) {
      ++got;
    } else {
      ASSERT_LT(++steps, 20);
      stepAndAwait(1);
    }
  }
  source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
  device->DeviceClose();
  const simcard::Verdict& v = checker.verdict();
  EXPECT_EQ(v.poisoned + v.corrupted + v.noBand + v.reordered + v.repeated, 0) << v.Text();
  EXPECT_GT(v.lost, 0) << v.Text();
  EXPECT_NE(Prop(props, u"stat::frames_dropped"), u"") << "the drops are counted";
  const simcard::Counters k = rig->FindConnector("Q1/in0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop, 0);
}

// "Record.Audio" while capturing: the WAV file holds the audio the capture
// delivered, unbroken, with its sizes in the header.
TEST_F(QzModule, TheRecorderWritesTheCapturedAudio) {
  const std::string home = caldre::test::MakeTempDir("home");
  setenv("HOME", home.c_str(), 1);
  auto rig = RigInstall(Card("free", "HD1080_50p", 1, 0));
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(5, caldre::test::kFrameWaitSeconds));
  ASSERT_EQ(live.props->PropsSet(CComBSTR(u"Record.Audio"), CComBSTR(u"true")), S_OK);
  const int from = live.taken.Get();
  ASSERT_TRUE(live.taken.WaitFor(from + 50, 60));
  ASSERT_EQ(live.props->PropsSet(CComBSTR(u"Record.Audio"), CComBSTR(u"false")), S_OK);
  live.Stop();
  live.device->DeviceClose();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(home + "/Desktop/qzdevice")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(wav.size(), 46u + (50 - 4) * 960 * 4) << "the 50 frames taken while recording, 960 samples each";
  uint32_t data = 0, riff = 0;
  std::memcpy(&riff, &wav[4], 4);
  std::memcpy(&data, &wav[42], 4);
  EXPECT_EQ(data, wav.size() - 46);
  EXPECT_EQ(riff, data + 38);
  const std::vector<uint8_t> body(wav.begin() + 46, wav.end());
  EXPECT_EQ(SoundRead(body).breaks, 0) << "every block, in order";
}

// Two capture objects on one input: the device opens once and the second
// capture finds the input busy; a playout object keeps the device open
// after the capture object has gone.
TEST_F(QzModule, ObjectsShareOneOpenedDevice) {
  auto rig = RigInstall(Card("free", "PAL", 1, 1));
  setenv("CALDRE_DEBUG_OUTPUT", "1", 1);
  ::testing::internal::CaptureStderr();
  {
    LiveInput first, second;
    ASSERT_EQ(first.Create(), S_OK);
    ASSERT_EQ(second.Create(), S_OK);
    ASSERT_EQ(first.device->DeviceOpen(nullptr, nullptr), S_OK);
    EXPECT_EQ(second.device->DeviceOpen(nullptr, nullptr), static_cast<HRESULT>(0x800710D2L)) << "the input is busy";
    first.device->DeviceClose();
  }
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  {
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.device->DeviceClose();
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("CALDRE_DEBUG_OUTPUT");
  auto count = [&](const char* line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("!!!!!!!!!!QZ Device opened!!!!!!!!!!!!!!!!!!!\n"), 2u) << out;
  EXPECT_EQ(count("!!!!!!!!!!QZ Device destroyed!!!!!!!!!!!!!!!!!!!\n"), 1u) << "the playout object holds it\n" << out;
  player.Play(*rig, *rig->FindSource("cam"), FormatOf(eKVF_PAL, eKXCC_UYVY));
  while (player.pushed.load() < 3) Sleep(1);
  player.Stop();
}

// A card naming a slot outside its memory at event B: the frame is not
// written there (nor anywhere past the memory).
TEST_F(QzModule, ASlotOutsideTheMemoryIsNotWritten) {
  auto rig = RigInstall(Card("free", "PAL", 0, 1, R"({"out0.video_slots": 2, "out0.status_slot": 7})"));
  Wire wire;
  simcard::CheckerOptions options;
  options.checkAudio = false;
  wire.Watch(*rig, "Q1/out0", *rig->FindSource("cam"), options);
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, *rig->FindSource("cam"), FormatOf(eKVF_PAL, eKXCC_UYVY));
  while (player.pushed.load() < 20) Sleep(1);
  player.Stop();
  std::lock_guard<std::mutex> g(wire.lock);
  EXPECT_GT(wire.frames, 10);
  EXPECT_EQ(wire.checker->verdict().received, 0) << "every slot stays as the card started it";
}

// --- threads (run under the thread sanitizer) -------------------------------------------------

// The analogue-audio pair of threads started and stopped while a reader reads.
TEST_F(QzModule, ThreadsOfThePairStartAndStop) {
  auto rig = RigInstall(Card("free", "HD720_50p", 1, 0, R"({"in0.28": 1})"));
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.props->PropsSet(CComBSTR(u"line-in"), CComBSTR(u"dv_aa")), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    const int from = live.taken.Get();
    ASSERT_TRUE(live.taken.WaitFor(from + 3, 60)) << round;
    live.props->PropsSet(CComBSTR(u"line-in"), CComBSTR(round % 2 ? u"dv_aa" : u"dv_da"));
    ASSERT_EQ(live.device->DeviceClose(), S_OK);
  }
  live.Stop();
  std::lock_guard<std::mutex> g(live.lock);
  EXPECT_EQ(live.checker->verdict().corrupted + live.checker->verdict().poisoned, 0);
}

// Puts while another thread changes card settings (restarting the output)
// and closes the object.
TEST_F(QzModule, PutsMeetRestartsAndCloses) {
  auto rig = RigInstall(Card("free", "PAL", 0, 1));
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  CComQIPtr<IKXProps> props(player.out);
  CComQIPtr<IKXDevice> device(player.out);
  player.Play(*rig, *rig->FindSource("cam"), FormatOf(eKVF_PAL, eKXCC_UYVY), 0);
  for (int i = 0; i < 12; ++i) {
    props->PropsSet(CComBSTR(u"output.video.by-pass"), CComBSTR(i % 2 ? u"1" : u"0"));
    props->PropsSet(CComBSTR(u"line-out"), CComBSTR(i % 3 ? u"dv_da" : u"dv_aa"));
    if (i % 4 == 3) device->DeviceClose();
    Sleep(5);
  }
  player.Stop();
  const simcard::Counters k = rig->FindConnector("Q1/out0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose, 0);
  EXPECT_EQ(QzSimMisuseGet().unknownHandles, 0);
}

// A capture object and a playout object on one device, each driven on a
// thread of its own (opening, starting, closing).
TEST_F(QzModule, TwoObjectsOfOneDeviceOnTwoThreads) {
  auto rig = RigInstall(Card("free", "PAL", 1, 1));
  std::thread capture([&] {
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
    for (int round = 0; round < 5; ++round) {
      ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
      const int from = live.taken.Get();
      ASSERT_TRUE(live.taken.WaitFor(from + 2, 60));
      live.device->DeviceClose();
    }
    live.Stop();
  });
  std::thread playout([&] {
    for (int round = 0; round < 5; ++round) {
      Player player;
      ASSERT_EQ(player.Create(), S_OK);
      player.Play(*rig, *rig->FindSource("cam"), FormatOf(eKVF_PAL, eKXCC_UYVY));
      while (player.pushed.load() < 3) Sleep(1);
      player.Stop();
    }
  });
  capture.join();
  playout.join();
  EXPECT_EQ(QzSimMisuseGet().leakedChannels + QzSimMisuseGet().unknownHandles, 0);
}

}  // namespace
