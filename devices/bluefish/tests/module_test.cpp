// The Bluefish444 plug-in as the system loads it: its two classes activated
// through a manifest and driven through their interfaces in the live-input
// and renderer roles, over rigs of simulated cards installed as the
// process's rig. What arrives is judged by the card core's checkers.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardframes.h"
#include "cardlive.h"
#include "cardobjects.h"
#include "cardrig.h"
#include "signals.h"
#include "simcard/process.h"
#include "testsupport.h"

extern char** environ;

namespace {

using caldre::test::RigInstall;
using BfModule = caldre::test::CardModuleTest;

constexpr auto Text = caldre::test::BstrText;
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Prop(IUnknown* object, const OLECHAR* name) {
  CComQIPtr<IKXProps> props(object);
  return props ? caldre::test::PropText(props, name) : std::u16string();
}
void PropSet(IUnknown* object, const OLECHAR* name, const OLECHAR* value) {
  CComQIPtr<IKXProps>(object)->PropsSet(CComBSTR(name), CComBSTR(value));
}

K_AV_PROPS Format(eKVideoFormat format, UINT32 fcc) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = format;
  VidPropsComplete(&p.vidProps, true);
  p.vidProps.fccType = static_cast<eKXCC>(fcc);
  return p;
}

// The live-input role (the shared reader) keeping each frame's timecode,
// the text item of `line` and whether it carried a caption pair.
struct LiveInput : caldre::test::CardLiveInput {
  std::vector<K_TIMECODE> timecodes;
  std::vector<std::u16string> lines;  // the text item of `line`
  int line = 12;
  int withC608 = 0;

  LiveInput() {
    keep = [this](IKXFrame* f, const caldre::test::CardFrameView& v, const K_TIME& t) {
      CComBSTR text;
      f->KXStrGet(CComBSTR(caldre::FormatW(u"ANC.Line.%d", line).c_str()), &text);
      timecodes.push_back(t.tcFrame);
      lines.push_back(Text(text));
      withC608 += v.view.cc ? 1 : 0;
    };
  }
  ~LiveInput() { Stop(); }
  HRESULT Create(REFCLSID clsid = CLSID_KXCaptureBF) { return CardLiveInput::Create(clsid); }
};

// Whether an input's channel runs within 20 s (a capture object starts it
// on its own thread once it finds a signal; the core tells no one).
bool ReaderRuns(simcard::Rig& rig, const char* connector) {
  simcard::Connector* c = rig.FindConnector(connector);
  for (int i = 0; i < 20000 && !c->Running(); ++i) Sleep(1);
  return c->Running();
}

// The renderer role: a playout object and a player thread that pushes the
// essence of a rig source, frame after frame.
struct Player {
  CComPtr<IKXReceiver> out;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> played{0};

  HRESULT Create(REFCLSID clsid = CLSID_KXRenderBF) { return out.CoCreateInstance(clsid); }
  void Play(const simcard::Rig& rig, const simcard::Source& s, K_AV_PROPS format, int channels, int64_t first = 0) {
    const simcard::Depth depth = const_cast<simcard::Rig&>(rig).depth();
    thread = std::thread([this, &rig, &s, format, channels, first, depth] {
      for (int64_t n = first; !stop.load(); ++n) {
        CComPtr<IKXFrame> f = caldre::test::CardFrameOf(rig, s, n, format, channels, depth);
        if (!f || out->ReceiverFramePut(f, -1, nullptr) != S_OK) break;
        ++played;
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

// What leaves an output connector, judged as it goes (the monitor runs
// under the rig's lock: never ask the rig while holding `lock`).
struct Wire {
  std::mutex lock;
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<int64_t> numbers;  // each frame's number from its band (-1: none)
  std::vector<std::vector<simcard::AncPacket>> anc;
  std::vector<std::vector<uint8_t>> pictures;
  bool keepPictures = false;
  std::atomic<int64_t> boundaries{0};
  caldre::test::Counter sent;  // frames with a signal
  Wire(simcard::Rig& rig, const char* connector, const simcard::Source& s, simcard::CheckerOptions options = {}) {
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    rig.FindConnector(connector)->Monitor([this](const simcard::WireFrame& w) {
      ++boundaries;
      std::lock_guard<std::mutex> g(lock);
      if (!w.signal) return;
      checker->Frame(simcard::ViewOf(w));
      const simcard::BandCode band = simcard::BandRead(w.layout, w.video[0].data(), simcard::kBandTop);
      numbers.push_back(band.valid ? band.frame : -1);
      anc.push_back(w.anc);
      if (keepPictures) pictures.push_back(w.video[0]);
      sent.Add();
    });
  }
  // The packets a frame number went out with (its first time on the wire).
  std::vector<simcard::AncPacket> PacketsOf(int64_t n) {
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = 0; i < numbers.size(); ++i)
      if (numbers[i] == n) return anc[i];
    return {};
  }
};

bool Clean(const simcard::Counters& k) {
  return k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop + k.writesAfterReturn ==
         0;
}

TEST_F(BfModule, NoCardsNoObjects) {
  simcard::ProcessRigSet(nullptr);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), static_cast<HRESULT>(0x80040275L));
  CComPtr<IKXReceiver> render;
  EXPECT_EQ(render.CoCreateInstance(CLSID_KXRenderBF), static_cast<HRESULT>(0x80040275L));
  RigInstall(
      R"({"cards": [{"vendor": "bluefish", "model": "OUT ONLY", "serial": "O", "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), static_cast<HRESULT>(0x80040275L)) << "no input channel";
}

// Names as the enumerations form them, with the counts, the busy values,
// the genlock choices and the keying choices of the device made current.
TEST_F(BfModule, ChannelsAreListedByName) {
  auto rig = RigInstall(R"({"cards": [
    {"vendor": "bluefish", "model": "Epoch Neutron", "serial": "N1", "properties": {"card_type": 35, "95": 21},
     "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}]},
    {"vendor": "bluefish", "model": "Epoch Neutron", "serial": "N2", "properties": {"card_type": 35, "serial_readable": 0},
     "connectors": [{"name": "in0", "kind": "sdi-in"}]},
    {"vendor": "bluefish", "model": "Kronos", "serial": "K1", "properties": {"card_type": 40, "113": 160},
     "connectors": [{"name": "in0", "kind": "sdi-in"}]}]})");
  CComPtr<IKXDevice> capture;
  ASSERT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), S_OK);
  INT count = 0;
  capture->DeviceGetCount(0, &count);
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) {
    CComBSTR name;
    INT busy = 9;
    ASSERT_EQ(capture->DeviceGetByIndex(0, i, &name, &busy), S_OK);
    names.push_back(Text(name));
  }
  ASSERT_EQ(count, 12);
  EXPECT_EQ(names[0], u"BlueFish Epoch Neutron");
  EXPECT_EQ(names[1], u"BlueFish Epoch Neutron (2)") << "the second card of the same type";
  EXPECT_EQ(names[2], u"BlueFish Kronos Ch 1");
  EXPECT_EQ(names[10], u"BlueFish Kronos Ch Unknown");
  EXPECT_EQ(names[11], u"BlueFish Kronos Ch Unknown (2)");
  EXPECT_EQ(Prop(capture, u"SDI_INPUT_STREAM_COUNT"), u"10");
  EXPECT_EQ(Prop(capture, u"timecode_type"), u"auto");
  EXPECT_EQ(Prop(capture, u"audio_input_source"), u"2");
  EXPECT_EQ(capture->DeviceGetByIndex(0, 12, nullptr, nullptr), static_cast<HRESULT>(0x80070585L));

  CComPtr<IKXDevice> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRenderBF), S_OK);
  render->DeviceGetCount(0, &count);
  ASSERT_EQ(count, 2);
  CComBSTR name;
  INT busy = 9;
  ASSERT_EQ(render->DeviceGetByIndex(0, 1, &name, &busy), S_OK);
  EXPECT_EQ(Text(name), u"BlueFish Epoch Neutron Ch 2");
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(render->DeviceGetByIndex(0, 2, nullptr, &busy), static_cast<HRESULT>(0x80070585L));
  CComQIPtr<IKXProps> props(render);
  INT options = 0;
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"genlock_source"), &options), S_OK);
  EXPECT_EQ(options, 9);
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"keying"), &options), S_OK);
  EXPECT_EQ(options, 5) << "family 21, channel 0: internal and external too";
  ASSERT_EQ(render->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"keying"), &options), S_OK);
  EXPECT_EQ(options, 3) << "family 21 has the keyer on channel 0 only";
  EXPECT_EQ(Prop(render, u"renderer_mode"), u"1");
  EXPECT_EQ(Prop(render, u"SDI_OUTPUT_STREAM_COUNT"), u"2");
  EXPECT_FALSE(CComQIPtr<IKXFormat>(render)) << "the output object answers IKXProps, IKXDevice and IKXReceiver only";
}

// A 1080i50 source with captions, timecode and a packet on line 12: every
// frame once with its audio, timecode, captions and the packet; the first
// carries a break; the statistics say what was captured.
TEST_F(BfModule, CaptureDeliversTheSignal) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 5, "format": "HD1080_50i",
      "timecode": "10:00:00:00", "captions": [{"at": 2, "text": "HELLO"}],
      "anc": [{"line": 12, "did": 65, "sdid": 5, "bytes": 8}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(60, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
  live.Stop();
  EXPECT_EQ(Prop(live.device, u"stat::timecode_type"), u"RP188_LTC");
  EXPECT_NE(Prop(live.device, u"stat::frames_captured"), u"");
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, 60) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong + v.timecodeBreaks, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  EXPECT_NE(v.Text().find("HELLO"), std::string::npos) << v.Text();
  EXPECT_GT(live.withC608, 0) << "frames with caption bytes carry their pairs";
  EXPECT_EQ(live.formats[0].vidProps.eVideoFormat, eKVF_HD1080_50i);
  EXPECT_EQ(live.formats[0].vidProps.fccType, eKXCC_HDYC);
  EXPECT_EQ(live.formats[0].audProps.nChannels, 4) << "the default of a request without audio";
  EXPECT_EQ(live.flags[0] & (eKFF_Break | eKFF_Live), eKFF_Break | eKFF_Live);
  EXPECT_EQ(live.flags[1] & eKFF_Break, 0);
  EXPECT_NE(live.lines[1].find(u"<packet DID='65' SDID='5'>"), std::u16string::npos) << Narrow(live.lines[1]);
  EXPECT_TRUE(Clean(rig->FindConnector("B/in0")->counters()));
}

// Sixteen embedded channels asked for through the format part; a packet-less
// 2160p50 input on channel 0 in the same run of the card.
TEST_F(BfModule, CaptureSixteenChannels) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 6, "format": "HD1080_50p"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  CComQIPtr<IKXFormat> format(live.device);
  const K_AUD_PROPS sixteen{16, 48000, 16, 0};
  ASSERT_EQ(format->FormatAudioSet(eKFT_Input, &sixteen), S_OK) << "a listed audio format is taken";
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(30, caldre::test::kFrameWaitSeconds));
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.lost + v.repeated + v.corrupted + v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  EXPECT_EQ(live.formats.back().audProps.nChannels, 16);
  EXPECT_EQ(live.formats.back().audProps.nBitsPerSample, 16);
}

// The timecode of the chosen slot: a DELTACAST output embeds VITC; "auto"
// finds it in the RP188 VITC slot, "rp188 ltc" (any case) takes the empty
// LTC slot.
TEST_F(BfModule, TimecodeFromTheChosenSlot) {
  for (const char16_t* type : {u"auto", u"rp188 ltc"}) {
    auto rig = RigInstall(
        R"({"clock": "free", "sources": [{"name": "gen", "id": 3, "format": "HD1080_50i", "timecode": "01:02:03:00"}],
      "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"slot_timeout_ms": 10000},
                 "connectors": [{"name": "tx0", "kind": "sdi-out"}]},
                {"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in"}]}],
      "cables": [{"from": "D/tx0", "to": "B/in0"}]})");
    const simcard::Source& gen = *rig->FindSource("gen");
    Player player;
    ASSERT_EQ(player.Create(CLSID_KXRendererDC), S_OK);
    PropSet(player.out, u"tc-type", u"VITC");
    const K_AV_PROPS format = Format(eKVF_HD1080_50i, eKXCC_UYVY);
    ASSERT_EQ(player.out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 2), -1, nullptr), S_OK);
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    PropSet(live.device, u"timecode_type", type);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(gen, simcard::CheckerOptions{});
    // Played on once the input runs: the first second's timecodes arrive.
    ASSERT_TRUE(ReaderRuns(*rig, "B/in0"));
    player.Play(*rig, gen, format, 2, 1);
    ASSERT_TRUE(live.taken.WaitFor(10, caldre::test::kFrameWaitSeconds));
    live.Stop();
    live.device->DeviceClose();
    player.Stop();
    const bool automatic = std::u16string(type) == u"auto";
    EXPECT_EQ(Prop(live.device, u"stat::timecode_type"), automatic ? u"RP188_VITC" : u"RP188_LTC");
    std::lock_guard<std::mutex> g(live.lock);
    const K_TIMECODE tc = live.timecodes.back();
    if (automatic) {
      EXPECT_EQ(live.checker->verdict().timecodeWrong, 0) << live.checker->verdict().Text();
      // The checker judged every frame's timecode against its picture; the
      // last one read lies at or after the generator's start and is a time
      // of day. How far after depends on how long the free-running card
      // played before ten frames were taken: under load its capture thread
      // can fall behind by minutes of signal, so no upper bound is set here.
      const int hms = tc.nHours * 10000 + tc.nMinutes * 100 + tc.nSeconds;
      EXPECT_GE(hms, 10203);
      EXPECT_LT(tc.nHours, 24);
      EXPECT_LT(tc.nMinutes, 60);
      EXPECT_LT(tc.nSeconds, 60);
    } else {
      EXPECT_EQ(tc.nHours + tc.nMinutes + tc.nSeconds + tc.nFrames, 0) << "the named slot, also when empty";
    }
  }
}

// NTSC with a line-21 waveform: the captions arrive (the 486-line picture
// carries them in its first rows).
TEST_F(BfModule, NtscWithLineTwentyOne) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 7, "format": "NTSC", "line21": true,
      "captions": [{"at": 10, "text": "LINE"}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.line21 = true;
  live.Read(*rig->FindSource("cam"), options);
  ASSERT_TRUE(live.taken.WaitFor(40, caldre::test::kFrameWaitSeconds));
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.lost + v.repeated + v.corrupted + v.audioCountWrong, 0) << v.Text();
  EXPECT_NE(v.Text().find("LINE"), std::string::npos) << v.Text() << " with C608: " << live.withC608;
  EXPECT_EQ(live.formats[0].vidProps.eVideoFormat, eKVF_NTSC);
  EXPECT_EQ(live.formats[0].vidProps.nHeight, 486);
}

// The renderer role, both playout loops: frames of a source's essence leave
// the output in order, a repeat only where the card counted one, with their
// 16 channels in the card's cadence, timecode and captions.
class BfPlayout : public BfModule, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(BfPlayout, SendsEveryFrameInOrder) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "HD1080_5994i",
      "timecode": "01:00:00:00", "captions": [{"at": 1, "text": "PLAYED"}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "out0", "kind": "sdi-out"}, {"name": "in0", "kind": "sdi-in"}]}],
    "cables": [{"from": "B/out0", "to": "B/in0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  Wire wire(*rig, "B/out0", gen);
  // A reader on the cable paces the free-running output.
  CComPtr<IKXDevice> pace;
  ASSERT_EQ(pace.CoCreateInstance(CLSID_KXCaptureBF), S_OK);
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  PropSet(player.out, u"renderer_mode", GetParam());
  const K_AV_PROPS format = Format(eKVF_HD1080_5994i, eKXCC_UYVY);
  ASSERT_EQ(player.out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 16), -1, nullptr), S_OK);
  ASSERT_EQ(pace->DeviceOpen(nullptr, nullptr), S_OK);
  player.Play(*rig, gen, format, 16, 1);
  // Judged once 55 frames of the player are on the wire (repeats aside;
  // what is still queued at the close is not sent), at whatever pace the
  // build runs.
  bool enough = false;
  for (int n = 1; !enough && wire.sent.WaitFor(n, 120); ++n) {
    std::lock_guard<std::mutex> g(wire.lock);
    enough = wire.checker->verdict().received - wire.checker->verdict().repeated >= 55;
  }
  player.Stop();
  ASSERT_TRUE(enough);
  EXPECT_NE(Prop(player.out, u"stat::audio_samples"), u"");
  pace->DeviceClose();
  const simcard::Counters k = rig->FindConnector("B/out0")->counters();
  EXPECT_TRUE(Clean(k));
  std::lock_guard<std::mutex> g(wire.lock);
  const simcard::Verdict& v = wire.checker->verdict();
  EXPECT_GE(v.received, 55) << v.Text();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.repeated, k.repeated) << "a picture again only where the card counted a repeat\n" << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong + v.ancChecksumErrors, 0) << v.Text();
  EXPECT_NE(v.Text().find("PLAYED"), std::string::npos) << v.Text();
}

INSTANTIATE_TEST_SUITE_P(Loops, BfPlayout, ::testing::Values(u"0", u"1"),
                         [](const ::testing::TestParamInfo<const char16_t*>& i) {
                           return std::u16string(i.param) == u"0" ? std::string("Fifo") : std::string("FrameStore");
                         });

// Captions after a break: the frame flagged as a break erases the memory
// that is not shown (0x94 0x2E), the next one the shown memory (0x94 0x2C),
// each in place of its own pair; the frame after sends its own. Packets of
// a frame's "ANC.Line.<n>" items go out on their lines, a type-1 packet of
// 300 bytes in two (DBN 1 and 2).
TEST_F(BfModule, CaptionsAfterABreakAndPacketsFromXml) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 4, "format": "HD1080_50p",
      "captions": [{"at": 0, "text": "A"}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  Wire wire(*rig, "B/out0", gen);
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  PropSet(player.out, u"input.buffers", u"0");
  PropSet(player.out, u"output.anc_packets", u"true");
  const K_AV_PROPS format = Format(eKVF_HD1080_50p, eKXCC_UYVY);
  std::string big;
  for (int i = 0; i < 300; ++i) big += "AB";
  for (int n = 0; n < 8; ++n) {
    CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, format, 2);
    ASSERT_TRUE(f);
    if (n == 3) {
      K_TIME t{};
      f->KXTimeGet(&t);
      t.eFFlags = static_cast<eKFrameFlags>(t.eFFlags | eKFF_Break);
      f->KXTimeSet(&t);
    }
    if (n == 2) f->KXStrSet(CComBSTR(u"ANC.Line.9"), CComBSTR(u"<packet DID='65' SDID='5'>01 02 ff</packet>"));
    if (n == 4) {
      const std::string xml =
          "<ANC.Line.11><packet DID='128' DBN='0'>" + big + "</packet><packet DID='0'>00</packet></ANC.Line.11>";
      f->KXStrSet(CComBSTR(u"ANC.Line.11"), CComBSTR(std::u16string(xml.begin(), xml.end()).c_str()));
    }
    if (n == 5) f->KXStrSet(CComBSTR(u"ANC.Line.9"), CComBSTR(u"<<packet DID='65' SDID='5'>01"));  // not XML: skipped
    ASSERT_EQ(player.out->ReceiverFramePut(f, -1, nullptr), S_OK) << n;
  }
  ASSERT_TRUE(wire.sent.WaitFor(8)) << "the last store goes out at the boundary after it";
  player.Stop();
  auto pair608 = [&](int64_t n) {
    for (const simcard::AncPacket& p : wire.PacketsOf(n))
      if (p.did == 0x61 && p.sdid == 0x02 && p.data.size() == 3) return std::make_pair(p.data[1], p.data[2]);
    return std::make_pair(uint8_t{0}, uint8_t{0});
  };
  uint8_t own[4];
  for (int64_t n : {2, 3, 4, 5}) {
    const simcard::Essence e = rig->SourceEssence(gen, n);
    std::memcpy(own, e.cc, 4);
    const auto got = pair608(n);
    if (n == 3) EXPECT_EQ(got, std::make_pair(uint8_t{0x94}, uint8_t{0x2E})) << "the break";
    else if (n == 4) EXPECT_EQ(got, std::make_pair(uint8_t{0x94}, uint8_t{0x2C})) << "the frame after it";
    else EXPECT_EQ(got, std::make_pair(own[0], own[1])) << n;
  }
  int cdps = 0;
  for (const simcard::AncPacket& p : wire.PacketsOf(3))
    if (p.did == 0x61 && p.sdid == 0x01) {
      uint8_t pairs[4];
      ASSERT_TRUE(simcard::CdpPairs(p.data.data(), p.data.size(), pairs));
      EXPECT_EQ(pairs[1], 0x2E) << "the erase travels in the CDP too";
      EXPECT_EQ(p.line, 10) << "line index 2 of a progressive HD VANC";
      ++cdps;
    }
  EXPECT_EQ(cdps, 1);
  std::vector<simcard::AncPacket> line9;
  for (const simcard::AncPacket& p : wire.PacketsOf(2))
    if (p.did == 65) line9.push_back(p);
  ASSERT_EQ(line9.size(), 1u);
  EXPECT_EQ(line9[0].line, 9);
  EXPECT_EQ(line9[0].data, (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_TRUE(line9[0].checksumOk);
  std::vector<simcard::AncPacket> type1;
  for (const simcard::AncPacket& p : wire.PacketsOf(4))
    if (p.did == 0x80) type1.push_back(p);
  ASSERT_EQ(type1.size(), 2u);
  EXPECT_EQ(type1[0].sdid, 1);
  EXPECT_EQ(type1[0].data.size(), 255u);
  EXPECT_EQ(type1[1].sdid, 2);
  EXPECT_EQ(type1[1].data.size(), 45u);
  EXPECT_EQ(type1[1].line, 11);
  for (const simcard::AncPacket& p : wire.PacketsOf(5)) EXPECT_NE(p.did, 65) << "a line text that is not XML";
}

// Fill and key pictures of the frame-store loop from bottom-up ARGB32 frames:
// the card gets the top row first, the key as grey of each pixel's opacity,
// the fill with its colours unpremultiplied.
class BfKeying : public BfModule, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(BfKeying, PicturesOfAFillAndKeyPair) {
  const bool key = std::u16string(GetParam()) == u"key";
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  Wire wire(*rig, "B/out0", gen);
  wire.keepPictures = true;
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  PropSet(player.out, u"input.buffers", u"0");
  PropSet(player.out, u"keying", GetParam());
  K_AV_PROPS format = Format(eKVF_PAL, eKXCC_ARGB32);
  format.vidProps.nHeight = 576;  // bottom-up rows
  format.vidProps.nRowBytes = 720 * 4;
  format.audProps.nChannels = -1;
  CComPtr<IKXFrame> f;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &f, nullptr), S_OK);
  INT cb = 0;
  BYTE* bytes = nullptr;
  ASSERT_EQ(f->KXVideoGetBytes(&cb, &bytes), S_OK);
  // Picture row r (memory row 575 - r): opacity 0x80 in the top half, 0xFF below; colour 0x40.
  for (int r = 0; r < 576; ++r)
    for (int x = 0; x < 720; ++x) {
      uint8_t* p = bytes + static_cast<size_t>(575 - r) * 2880 + static_cast<size_t>(x) * 4;
      p[0] = p[1] = p[2] = 0x40;
      p[3] = r < 288 ? 0x80 : 0xFF;
    }
  ASSERT_EQ(player.out->ReceiverFramePut(f, -1, nullptr), S_OK);
  ASSERT_TRUE(wire.sent.WaitFor(1));
  player.Stop();
  std::lock_guard<std::mutex> g(wire.lock);
  ASSERT_FALSE(wire.pictures.empty());
  const std::vector<uint8_t>& wirePicture = wire.pictures.front();
  ASSERT_GE(wirePicture.size(), 2880u * 576);
  auto pixel = [&](int row) {
    uint32_t v;
    std::memcpy(&v, wirePicture.data() + static_cast<size_t>(row) * 2880 + 100 * 4, 4);
    return v;
  };
  if (key) {
    EXPECT_EQ(pixel(0), 0xFF808080u);
    EXPECT_EQ(pixel(575), 0xFFFFFFFFu);
  } else {
    EXPECT_EQ(pixel(0), 0x807F7F7Fu);
    EXPECT_EQ(pixel(575), 0xFF404040u);
  }
  uint32_t original;
  std::memcpy(&original, bytes + 575 * 2880, 4);
  EXPECT_EQ(original, 0x80404040u) << "the frame's own picture is not changed";
}

INSTANTIATE_TEST_SUITE_P(Modes, BfKeying, ::testing::Values(u"key", u"fill"),
                         [](const ::testing::TestParamInfo<const char16_t*>& i) {
                           return std::string(i.param[0] == u'k' ? "Key" : "Fill");
                         });

// One rig per standard: the renderer plays a source on out0, the cable
// carries it to in0, the capture object delivers it in the pixel format it
// asks for.
struct RoundTrip {
  const char* format;
  eKVideoFormat engine;
  UINT32 playFcc;
  UINT32 captureFcc;
  int channels;
  int frames;
  const char* depth;
  const char16_t* renderer;
};

class BfRoundTrip : public BfModule, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(BfRoundTrip, WhatIsPlayedIsCaptured) {
  const RoundTrip& c = GetParam();
  auto rig =
      RigInstall(std::string(R"({"clock": "free", "depth": ")") + c.depth +
              R"(", "sources": [{"name": "gen", "id": 3, "format": ")" + c.format + R"(", "timecode": "01:00:00:00"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [
      {"name": "in0", "kind": "sdi-in"}, {"name": "in1", "kind": "sdi-in"}, {"name": "in2", "kind": "sdi-in"}, {"name": "in3", "kind": "sdi-in"},
      {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}, {"name": "out2", "kind": "sdi-out"}, {"name": "out3", "kind": "sdi-out"}]}],
    "cables": [{"from": "B/out0", "to": "B/in0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  PropSet(player.out, u"renderer_mode", c.renderer);
  const K_AV_PROPS format = Format(c.engine, c.playFcc);
  const simcard::Depth depth = rig->depth();
  ASSERT_EQ(
      player.out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, c.channels, depth), -1, nullptr),
      S_OK);
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  CComQIPtr<IKXFormat> input(live.device);
  K_VID_PROPS wanted = Format(c.engine, c.captureFcc).vidProps;
  ASSERT_EQ(input->FormatVideoSet(eKFT_Input, &wanted), S_OK);
  const K_AUD_PROPS audio{c.channels, 48000, 16, 0};
  input->FormatAudioSet(eKFT_Input, &audio);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.depth = depth;
  // Through RGB, or from 8 bits to 10: code values may differ by rounding.
  options.tolerance = c.captureFcc != c.playFcc || c.playFcc == eKXCC_ARGB32 ? 2 : 0;
  live.Read(gen, options);
  // Played on once the input runs (the output would run free before).
  ASSERT_TRUE(ReaderRuns(*rig, "B/in0"));
  player.Play(*rig, gen, format, c.channels, 1);
  const bool arrived = live.taken.WaitFor(c.frames, 120);
  live.Stop();
  live.device->DeviceClose();
  player.Stop();
  ASSERT_TRUE(arrived) << live.taken.Get();
  EXPECT_TRUE(Clean(rig->FindConnector("B/out0")->counters()));
  EXPECT_TRUE(Clean(rig->FindConnector("B/in0")->counters()));
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, c.frames) << v.Text();
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the playout thread several times over: a
  // frame it came too late for is lost as it would be behind too slow a
  // machine; order, poison and pictures are still judged.
  const int lost = 0;
#else
  const int lost = v.lost;
#endif
  EXPECT_EQ(lost + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  // The frame store shows each frame once; the FIFO card sends its last
  // frame again when the player is late (each repeat counted by the card).
  if (std::u16string(c.renderer) == u"1") EXPECT_EQ(v.repeated, 0) << v.Text();
  else EXPECT_LE(v.repeated, rig->FindConnector("B/out0")->counters().repeated) << v.Text();
  EXPECT_EQ(v.timecodeWrong, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  for (const K_AV_PROPS& p : live.formats) {
    ASSERT_EQ(p.vidProps.eVideoFormat, c.engine);
    ASSERT_EQ(p.vidProps.fccType, static_cast<eKXCC>(c.captureFcc));
    ASSERT_EQ(p.audProps.nChannels, c.channels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Standards, BfRoundTrip,
    ::testing::Values(RoundTrip{"HD1080_50i", eKVF_HD1080_50i, eKXCC_HDYC, eKXCC_HDYC, 16, 30, "full", u"1"},
                      RoundTrip{"HD1080_50p", eKVF_HD1080_50p, eKXCC_UYVY, eKXCC_v210, 2, 30, "full", u"0"},
                      RoundTrip{"PAL", eKVF_PAL, eKXCC_UYVY, eKXCC_UYVY, 8, 30, "full", u"1"},
                      RoundTrip{"NTSC", eKVF_NTSC, eKXCC_UYVY, eKXCC_UYVY, 2, 30, "full", u"0"},
                      RoundTrip{"HD1080_2997p", eKVF_HD1080_2997p, eKXCC_ARGB32, eKXCC_ARGB32, 4, 20, "full", u"1"},
                      RoundTrip{"4K_UHD_50p", eKVF_4K_UHD_50p, eKXCC_UYVY, eKXCC_HDYC, 2, 10, "marks", u"1"}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.format); });

// Across vendors: a Bluefish444 output into a DELTACAST input, and a
// DELTACAST output into a Bluefish444 input.
TEST_F(BfModule, ToAndFromAnotherVendorsCard) {
  for (const bool bluefishPlays : {true, false}) {
    auto rig = RigInstall(
        R"({"clock": "free", "sources": [{"name": "gen", "id": 5, "format": "HD1080_50i", "timecode": "02:00:00:00",
        "captions": [{"at": 20, "text": "ACROSS"}]}],
      "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]},
                {"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"slot_timeout_ms": 10000},
                 "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}]}],
      "cables": [{"from": "B/out0", "to": "D/rx0"}, {"from": "D/tx0", "to": "B/in0"}]})");
    const simcard::Source& gen = *rig->FindSource("gen");
    // Both inputs start once the output sends its first frame (a DELTACAST
    // input starts its channel when it finds a signal; in free time an
    // input whose cable carries nothing yet runs through no-signal frames
    // as fast as it is asked). The player goes on once the input runs: a
    // Bluefish444 output waits for its next frame without sending, so the
    // input sees the captions of frame 20 whatever pace the free clock takes.
    LiveInput live;
    Player player;
    const K_AV_PROPS format = Format(eKVF_HD1080_50i, eKXCC_HDYC);
    ASSERT_EQ(player.Create(bluefishPlays ? CLSID_KXRenderBF : CLSID_KXRendererDC), S_OK);
    if (!bluefishPlays) PropSet(player.out, u"tc-type", u"LTC");
    ASSERT_EQ(player.out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 16), -1, nullptr), S_OK);
    ASSERT_EQ(live.Create(bluefishPlays ? CLSID_KXCaptureDC : CLSID_KXCaptureBF), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(gen, simcard::CheckerOptions{});
    ASSERT_TRUE(ReaderRuns(*rig, bluefishPlays ? "D/rx0" : "B/in0"));
    player.Play(*rig, gen, format, 16, 1);
    const bool arrived = live.taken.WaitFor(60, 120);
    live.Stop();
    live.device->DeviceClose();
    player.Stop();
    ASSERT_TRUE(arrived) << bluefishPlays << " " << live.taken.Get();
    std::lock_guard<std::mutex> g(live.lock);
    const simcard::Verdict& v = live.checker->verdict();
#if defined(__SANITIZE_THREAD__)
    // As in the round trips above: a frame the slowed playout thread came
    // too late for is lost as behind too slow a machine; order, repeats,
    // poison and pictures are still judged.
    const int lost = 0;
#else
    const int lost = v.lost;
#endif
    EXPECT_EQ(lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << bluefishPlays << "\n"
                                                                                        << v.Text();
    EXPECT_EQ(v.timecodeWrong + v.audioBreaks + v.audioWrongChannel, 0) << bluefishPlays << "\n" << v.Text();
    // (A DELTACAST output sends CEA-608 on lines 5 and 7, which a
    // Bluefish444 VANC of 1080i does not reach: the frames' "C608" alone.
    // A lost frame, allowed only under the thread sanitizer, takes its
    // caption bytes with it.)
    if (bluefishPlays && v.lost == 0) {
      EXPECT_NE(v.Text().find("ACROSS"), std::string::npos) << v.Text();
    }
  }
}

// Faults at the input: 25 frames of signal loss lose exactly that range and
// the capture goes on; a change from 1080i50 to 720p50 makes the next frame
// 720p50 without a new start.
TEST_F(BfModule, CaptureThroughFaults) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "HD1080_50i"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}],
    "faults": [{"kind": "signal_loss", "connector": "B/in0", "at": 30, "frames": 25},
               {"kind": "format_change", "connector": "B/in0", "at": 120, "format": "HD720_50p"}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(140, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  ASSERT_EQ(v.lostRanges.size(), 1u) << v.Text();
  EXPECT_EQ(v.lostRanges[0], std::make_pair(int64_t{30}, int64_t{54})) << v.Text();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  size_t changed = 0;
  while (changed < live.formats.size() && live.formats[changed].vidProps.eVideoFormat == eKVF_HD1080_50i) ++changed;
  ASSERT_LT(changed, live.formats.size());
  for (size_t i = changed; i < live.formats.size(); ++i) {
    EXPECT_EQ(live.formats[i].vidProps.eVideoFormat, eKVF_HD720_50p) << i;
    EXPECT_EQ(live.formats[i].vidProps.nWidth, 1280) << i;
  }
  EXPECT_EQ(live.flags[changed] & eKFF_Break, 0) << "the thread goes on: no new start";
}

// Without a signal at the start the capture still runs and takes up the
// signal when it comes; the card's removal makes the calls fail, and both
// objects close without a hang.
TEST_F(BfModule, LateSignalAndRemoval) {
  // Real time: the output and the input share one clock up to the removal.
  auto rig = RigInstall(R"({"clock": "realtime", "sources": [{"name": "cam", "id": 4, "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"},
               {"name": "out0", "kind": "sdi-out"}]}],
    "faults": [{"kind": "signal_loss", "connector": "B/in0", "at": 0, "frames": 20},
               {"kind": "removal", "card": "B", "at_ms": )" +
                        std::to_string(caldre::test::RemovalAtMs(2000)) + "}]}");
  const simcard::Source& cam = *rig->FindSource("cam");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK) << "no signal: the capture runs and waits";
  live.Read(cam, simcard::CheckerOptions{});
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, cam, Format(eKVF_PAL, eKXCC_UYVY), 2);
  ASSERT_TRUE(live.taken.WaitFor(10, 30));
  while (rig->FindCard("B")->Present()) Sleep(5);
  const auto closing = std::chrono::steady_clock::now();
  live.Stop();
  live.device->DeviceClose();
  player.Stop();
  live.device.Release();
  live.source.Release();
  player.out.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  std::lock_guard<std::mutex> g(live.lock);
  EXPECT_GE(live.flags.size(), 10u);
  EXPECT_EQ(live.flags[0] & eKFF_Break, eKFF_Break) << "the first frame of a run that began without a signal";
  EXPECT_EQ(live.checker->verdict().corrupted + live.checker->verdict().poisoned, 0);
}

// Output drift and genlock loss in stepped time: a producer at the
// nominal rate feeds an output whose card clock runs 1 % fast; the output
// repeats exactly where no new store was queued, which the test predicts
// event by event, and about once every hundred frames.
struct Drift {
  const char* what;
  const char* reference;
  const char* faults;
  int frames;
  int predicted;  // about
};

class BfDrift : public BfModule, public ::testing::WithParamInterface<Drift> {};

TEST_P(BfDrift, RepeatsAsPredicted) {
  const Drift& c = GetParam();
  auto rig =
      RigInstall(std::string(R"({"clock": "stepped", "sources": [{"name": "gen", "id": 2, "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "reference": )") +
              c.reference + R"(, "connectors": [{"name": "out0", "kind": "sdi-out"}]}], "faults": )" + c.faults + "}");
  const simcard::Source& gen = *rig->FindSource("gen");
  const simcard::Raster& r = *gen.raster;
  simcard::Connector* out = rig->FindConnector("B/out0");
  Wire wire(*rig, "B/out0", gen, simcard::CheckerOptions{simcard::Depth::Marks, 0, false, false});
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  PropSet(player.out, u"input.buffers", u"0");  // every put on this thread
  auto submitted = [&] { return out->counters().submitted; };
  // Waits for the playout thread to reach `waiting` with `count` stores queued.
  bool lost = false;
  auto settle = [&](int waiting, int64_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(out->Waiting() == waiting && submitted() == count) && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    if (out->Waiting() != waiting || submitted() != count) {
      lost = true;
      ADD_FAILURE() << "waiting " << out->Waiting() << " (" << waiting << ") submitted " << submitted() << " (" << count
                    << ")";
    }
  };
  auto put = [&](int64_t n) {
    ASSERT_EQ(player.out->ReceiverFramePut(
                  caldre::test::CardFrameOf(*rig, gen, n, Format(eKVF_PAL, eKXCC_UYVY), 0, simcard::Depth::Marks), -1,
                  nullptr),
              S_OK);
  };
  put(0);
  int64_t putCount = 1, shown = 0, predicted = 0;
  bool atSync = true;  // the thread waits for an output sync (else for a frame)
  settle(1, 0);
  int64_t now = 0, seen = wire.boundaries.load();
  while (putCount < c.frames && !lost) {
    const int64_t due = r.FrameNs(putCount);
    const int64_t to = std::min(due, now + 1000000);
    const int64_t before = submitted();  // what was queued when the boundary came
    rig->clock().Step(to - now);
    now = to;
    if (wire.boundaries.load() != seen) {  // an output boundary
      seen = wire.boundaries.load();
      const int64_t queued = before - shown;
      if (queued > 0) ++shown;
      else if (shown > 0) ++predicted;
      if (putCount > before) settle(1, putCount);  // the pending frame taken and shown next
      else settle(0, putCount), atSync = false;    // the thread now waits for a frame
    }
    if (to == due) {
      put(putCount++);
      if (!atSync) settle(1, putCount), atSync = true;
    }
  }
  simcard::Verdict v;
  {
    std::lock_guard<std::mutex> g(wire.lock);
    v = wire.checker->verdict();
  }
  // The close waits for the thread, which waits in stepped time.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    CComQIPtr<IKXDevice>(player.out)->DeviceClose();
    closed = true;
  });
  while (!closed.load()) rig->clock().Step(r.FrameNs(1)), std::this_thread::yield();
  closer.join();
  ASSERT_FALSE(lost) << c.what << ": the playout thread did not come back to its wait at " << putCount;
  EXPECT_EQ(v.lost + v.reordered + v.corrupted, 0) << c.what << "\n" << v.Text();
  EXPECT_EQ(v.repeated, predicted) << c.what << "\n" << v.Text();
  EXPECT_NEAR(static_cast<double>(predicted), c.predicted, 1.0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    References, BfDrift,
    ::testing::Values(Drift{"genlocked", R"({"genlock": true})", "[]", 300, 0},
                      Drift{"1 % fast", R"({"genlock": false, "drift_ppm": 10000})", "[]", 300, 3},
                      Drift{"genlock lost for 4 s", R"({"genlock": true})",
                            R"([{"kind": "genlock_loss", "card": "B", "at_ms": 2000, "ms": 4000, "ppm": 10000}])", 300,
                            1}),
    [](const ::testing::TestParamInfo<Drift>& i) { return "Case" + std::to_string(i.index); });

// Strict poisoning: buffers given back are unreadable until reused; readers
// that keep every frame for ten periods read no poison (the frames own their
// pictures), and nothing leaks or goes back twice.
TEST_F(BfModule, FramesOutliveTheirBuffers) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 2, "format": "HD1080_50p"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "properties": {"strict_poison": 1},
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureBF), S_OK);
  CComQIPtr<IKXSource_I> source(device);
  ASSERT_EQ(device->DeviceOpen(nullptr, nullptr), S_OK);
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
  simcard::StreamChecker checker(*rig->FindSource("cam"), simcard::CheckerOptions{});
  std::deque<CComPtr<IKXFrame>> held;
  for (int taken = 0; taken < 40;) {
    CComPtr<IKXFrame> f;
    if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
    ++taken;
    held.push_back(f);
    if (held.size() > 10) checker.Frame(caldre::test::CardViewOf(held.front()).view), held.pop_front();
  }
  source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
  device->DeviceClose();
  for (auto& f : held) checker.Frame(caldre::test::CardViewOf(f).view);
  const simcard::Verdict& v = checker.verdict();
  EXPECT_EQ(v.poisoned + v.corrupted + v.noBand, 0) << v.Text();
  EXPECT_GE(v.received, 40);
  EXPECT_TRUE(Clean(rig->FindConnector("B/in0")->counters()));
}

// A second process holds input 0 and output 0 of the card: here they are
// busy, the output's open answers 0x80070964; after its stop they are free.
TEST_F(BfModule, ChannelsHeldByAnotherProcess) {
  const std::string json = R"({"clock": "realtime", "sources": [{"name": "cam", "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "SHARED1", "connectors": [
      {"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "in1", "kind": "sdi-in", "source": "cam"},
      {"name": "out0", "kind": "sdi-out"}]}]})";
  auto rig = RigInstall(json);
  const std::string path = caldre::test::ScratchDir() + "/bf_claim.json";
  std::ofstream(path) << json;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Local\\bf_claim_ready");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, u"Local\\bf_claim_stop");
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, u"Local\\bf_claim_stopped");
  const std::string exe = caldre::test::ProgramDir() + "/bf_claim_helper";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "CALDRE_SIMCARD_RIG=", 19) != 0) env.emplace_back(*e);
  env.push_back("CALDRE_SIMCARD_RIG=" + path);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the helper holds its channels";

  CComPtr<IKXDevice> capture;
  ASSERT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), S_OK);
  INT busy = 0, index = -1;
  capture->DeviceGetByIndex(0, 0, nullptr, &busy);
  EXPECT_NE(busy, 0) << "input 0 is the other process's";
  capture->DeviceGet(0, &index, nullptr);
  EXPECT_EQ(index, 1) << "the first free channel was selected";
  EXPECT_EQ(capture->DeviceSet(0, 0, nullptr), static_cast<HRESULT>(0x800700AAL));
  CComPtr<IKXReceiver> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRenderBF), S_OK);
  CComQIPtr<IKXDevice> renderDevice(render);
  renderDevice->DeviceGetByIndex(0, 0, nullptr, &busy);
  EXPECT_EQ(busy, 1);
  PropSet(render, u"input.buffers", u"0");
  CComPtr<IKXFrame> frame =
      caldre::test::CardFrameOf(*rig, *rig->FindSource("cam"), 0, Format(eKVF_PAL, eKXCC_UYVY), 2);
  EXPECT_EQ(render->ReceiverFramePut(frame, -1, nullptr), static_cast<HRESULT>(0x80070964L));

  SetEvent(stop);
  ASSERT_EQ(WaitForSingleObject(stopped, 60000), WAIT_OBJECT_0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  capture->DeviceGetByIndex(0, 0, nullptr, &busy);
  EXPECT_EQ(busy, 0) << "free after the other process stopped";
  EXPECT_EQ(capture->DeviceSet(0, 0, nullptr), S_OK);
  EXPECT_EQ(render->ReceiverFramePut(frame, -1, nullptr), S_OK);
  renderDevice->DeviceClose();
  capture->DeviceClose();
  for (HANDLE h : {ready, stop, stopped}) CloseHandle(h);
}

// Threads: puts of two formats race keying changes and closes; captures
// stop and close while their thread waits for syncs (with and without a
// signal) and transfers.
TEST_F(BfModule, PutsMeetKeyingFormatsAndCloses) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 2, "format": "HD720_50p"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "properties": {"95": 26},
               "connectors": [{"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}]}]})");
  const simcard::Source& cam = *rig->FindSource("cam");
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  CComQIPtr<IKXDevice> device(player.out);
  std::atomic<bool> stop{false};
  std::thread putter([&] {
    const K_AV_PROPS formats[2] = {Format(eKVF_HD720_50p, eKXCC_UYVY), Format(eKVF_HD720_50p, eKXCC_ARGB32)};
    for (int64_t n = 0; !stop.load(); ++n)
      if (CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, cam, n, formats[(n / 3) % 2], 2, simcard::Depth::Marks))
        player.out->ReceiverFramePut(f, 0, nullptr);
  });
  const OLECHAR* keying[] = {u"fill", u"disable", u"key", u"external"};
  for (int i = 0; i < 40; ++i) {
    PropSet(player.out, u"keying", keying[i % 4]);
    PropSet(player.out, u"renderer_mode", i % 3 ? u"1" : u"0");
    if (i % 7 == 6) device->DeviceClose();
    if (i % 11 == 10) device->DeviceSet(0, i % 2, nullptr);
    Sleep(2);
  }
  stop = true;
  putter.join();
  device->DeviceClose();
  for (const char* c : {"B/out0", "B/out1"}) {
    const simcard::Counters k = rig->FindConnector(c)->counters();
    EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose, 0) << c;
  }
  EXPECT_FALSE(CComPtr<IKXDevice>(device)->DeviceGetByIndex(0, 0, nullptr, nullptr) < 0);
}

TEST_F(BfModule, CaptureStopsDuringItsWaits) {
  auto rig = RigInstall(R"({"clock": "realtime", "sources": [{"name": "cam", "id": 2, "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "in1", "kind": "sdi-in"}]}]})");
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureBF), S_OK);
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(device->DeviceSet(0, round % 2, nullptr), round == 0 ? S_FALSE : S_OK) << round;
    ASSERT_EQ(device->DeviceOpen(nullptr, nullptr), S_OK);
    std::thread stopper([&] {
      Sleep(static_cast<DWORD>(round * 7 % 30));
      const auto t0 = std::chrono::steady_clock::now();
      device->DeviceClose();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << round;
    });
    stopper.join();
  }
  const simcard::Counters k = rig->FindConnector("B/in0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose, 0);
}

}  // namespace
