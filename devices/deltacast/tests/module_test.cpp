// The DELTACAST plug-in as the system loads it: its two classes activated
// through a manifest and driven through their interfaces in the live-input
// and renderer roles, over rigs of simulated cards installed as the
// process's rig. What arrives is judged by the card core's checkers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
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
#include "signals.h"
#include "simcard/process.h"

namespace {

using caldre::test::ComEnterOnce;

using caldre::test::RigInstall;

using DcModule = caldre::test::CardModuleTest;

constexpr auto Text = caldre::test::BstrText;

constexpr auto Prop = caldre::test::PropText;

// The live-input role (the shared reader) keeping the text item of line 9
// of each frame.
struct LiveInput : caldre::test::CardLiveInput {
  std::vector<std::u16string> anc9;

  LiveInput() {
    keep = [this](IKXFrame* f, const caldre::test::CardFrameView&, const K_TIME&) {
      CComBSTR line;
      if (CComQIPtr<IKXSideData> side = f) side->KXStrGet(CComBSTR(u"ANC.Line.9"), &line);
      anc9.push_back(Text(line));
    };
  }
  ~LiveInput() { Stop(); }
  HRESULT Create() { return CardLiveInput::Create(CLSID_KXCaptureDC); }
};

TEST_F(DcModule, NoBoardsNoObjects) {
  simcard::ProcessRigSet(nullptr);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureDC), static_cast<HRESULT>(0x80040275L));
  CComPtr<IKXReceiver> render;
  EXPECT_EQ(render.CoCreateInstance(CLSID_KXRendererDC), static_cast<HRESULT>(0x80040275L));
}

// Names as the enumerations form them, duplicates dropped; the keying and
// genlock choices of a keyer board.
TEST_F(DcModule, ChannelsAreListedByName) {
  auto rig = RigInstall(R"({"cards": [
    {"vendor": "deltacast", "model": "A", "serial": "A", "properties": {"0x01000004": 7, "0x0100000B": 1},
     "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "rx1", "kind": "sdi-in"}, {"name": "rx2", "kind": "sdi-in"},
                    {"name": "rx3", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}, {"name": "tx1", "kind": "sdi-out"},
                    {"name": "tx2", "kind": "sdi-out"}, {"name": "tx3", "kind": "sdi-out"}]},
    {"vendor": "deltacast", "model": "B", "serial": "B", "properties": {"0x01000004": 7, "0x0100000B": 1},
     "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "rx1", "kind": "sdi-in"}, {"name": "rx2", "kind": "sdi-in"},
                    {"name": "rx3", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}, {"name": "tx1", "kind": "sdi-out"},
                    {"name": "tx2", "kind": "sdi-out"}, {"name": "tx3", "kind": "sdi-out"}]},
    {"vendor": "deltacast", "model": "C", "serial": "C", "properties": {"0x01000004": 9, "0x0100001C": 1},
     "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "rx1", "kind": "sdi-in"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  INT count = 0;
  live.device->DeviceGetCount(0, &count);
  EXPECT_EQ(count, 6) << "board B's names are board A's";
  const std::u16string expected[] = {u"DELTA-3G-e-key-44 RX0 3G-SDI", u"DELTA-3G-e-key-44 RX1 3G-SDI",
                                     u"DELTA-3G-e-key-44 RX2 3G-SDI", u"DELTA-3G-e-key-44 RX3 3G-SDI",
                                     u"UNKNOWN board-20 RX0 3G-SDI",  u"UNKNOWN board-20 RX1 SD-SDI"};
  for (int i = 0; i < count && i < 6; ++i) {
    CComBSTR name;
    live.device->DeviceGetByIndex(0, i, &name, nullptr);
    EXPECT_EQ(Text(name), expected[i]);
  }
  CComPtr<IKXDevice> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  render->DeviceGetCount(0, &count);
  EXPECT_EQ(count, 4);
  CComBSTR name;
  render->DeviceGetByIndex(0, 3, &name, nullptr);
  EXPECT_EQ(Text(name), u"DELTA-3G-e-key-44 TX3 3G-SDI");
  CComQIPtr<IKXProps> props(render);
  EXPECT_EQ(Prop(props, u"stream-type"), u"12");
  INT options = 0;
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"keying"), &options), S_OK);
  EXPECT_EQ(options, 6);
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"genlock"), &options), S_OK);
  EXPECT_EQ(options, 6) << "local, RX0..RX3, BB";
  EXPECT_EQ(Prop(props, u"tc-type"), u"VITC");
  EXPECT_EQ(Prop(props, u"cc_line_sdi"), u"8");
}

// A 1080i50 source with captions, timecode and packets: every frame arrives
// once, woven with its fields in place, with its audio, timecode, captions
// and the packets of its lines; the first carries a break.
TEST_F(DcModule, CaptureDeliversTheSignal) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 5, "format": "HD1080_50i",
      "timecode": "10:00:00:00", "captions": [{"at": 2, "text": "HELLO"}],
      "anc": [{"line": 9, "did": 65, "sdid": 5, "bytes": 8}]}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D",
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;  // the capture delivers channels 0 and 1 of the 16
  live.Read(*rig->FindSource("cam"), options);
  ASSERT_TRUE(live.taken.WaitFor(60, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, 60) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong + v.timecodeBreaks, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  EXPECT_NE(v.Text().find("HELLO"), std::string::npos) << v.Text();
  ASSERT_FALSE(live.formats.empty());
  EXPECT_EQ(live.formats[0].vidProps.eVideoFormat, eKVF_HD1080_50i);
  EXPECT_EQ(live.formats[0].audProps.nChannels, 2);
  EXPECT_EQ(live.flags[0] & eKFF_Break, eKFF_Break);
  EXPECT_EQ(live.flags[1] & eKFF_Break, 0);
  EXPECT_NE(live.anc9[0].find(u"<packet DID='65' SDID='5'>0001020304050607</packet>"), std::u16string::npos) << std::string(live.anc9[0].begin(), live.anc9[0].end());
  const simcard::Counters k = rig->FindConnector("D/rx0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop, 0);
}

// The renderer role: frames of a source's essence pushed into the
// playout object leave tx0 as the source sent them; rx0 reads them back.
TEST_F(DcModule, PlayoutSendsEveryFrame) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "HD1080_50i",
      "timecode": "01:00:00:00", "captions": [{"at": 1, "text": "PLAYED"}]}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"slot_timeout_ms": 10000},
      "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}]}],
    "cables": [{"from": "D/tx0", "to": "D/rx0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  simcard::CheckerOptions options;
  simcard::StreamChecker wire(gen, options);
  std::mutex wireLock;
  rig->FindConnector("D/tx0")->Monitor([&](const simcard::WireFrame& w) {
    std::lock_guard<std::mutex> g(wireLock);
    if (w.signal) wire.Frame(simcard::ViewOf(w));
  });
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  CComQIPtr<IKXProps> props(out);
  props->PropsSet(CComBSTR(u"tc-type"), CComBSTR(u"LTC"));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50i;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  constexpr int kFrames = 40;
  for (int n = 0; n < kFrames; ++n) {
    CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, format, 16);
    ASSERT_TRUE(f);
    ASSERT_EQ(out->ReceiverFramePut(f, -1, nullptr), S_OK) << n;
  }
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  const simcard::Counters k = rig->FindConnector("D/tx0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop, 0);
  std::lock_guard<std::mutex> g(wireLock);  // never held while the rig's lock is asked for
  const simcard::Verdict& v = wire.verdict();
  EXPECT_GE(v.received, kFrames - 4) << v.Text();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong, 0) << v.Text();
  EXPECT_NE(v.Text().find("PLAYED"), std::string::npos) << v.Text();
}

// Faults at the input: 25 frames of signal loss lose exactly that range
// and the run goes on; a format change restarts the stream in the new
// format with nothing torn; the card's removal makes the calls fail and the
// object closes without a hang (RemovalEndsTheCapture).
TEST_F(DcModule, CaptureThroughFaults) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "HD1080_50i"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D",
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}],
    "faults": [{"kind": "signal_loss", "connector": "D/rx0", "at": 30, "frames": 25},
               {"kind": "format_change", "connector": "D/rx0", "at": 120, "format": "HD1080_50p"}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(140, caldre::test::kFrameWaitSeconds)) << live.taken.Get() << "\n" << rig->InspectText();
  live.Stop();
  const auto closing = std::chrono::steady_clock::now();
  live.device->DeviceClose();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  ASSERT_EQ(v.lostRanges.size(), 1u) << v.Text();
  EXPECT_EQ(v.lostRanges[0], std::make_pair(int64_t{30}, int64_t{54})) << v.Text();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  size_t changed = 0;
  while (changed < live.formats.size() && live.formats[changed].vidProps.eVideoFormat == eKVF_HD1080_50i) ++changed;
  ASSERT_LT(changed, live.formats.size());
  for (size_t i = changed; i < live.formats.size(); ++i) EXPECT_EQ(live.formats[i].vidProps.eVideoFormat, eKVF_HD1080_50p) << i;
  EXPECT_EQ(live.flags[changed] & eKFF_Break, 0) << "the loop goes on: no new start";
}

TEST_F(DcModule, RemovalEndsTheCapture) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "PAL"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D",
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}],
    "faults": [{"kind": "removal", "card": "D", "at_ms": 800}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(10, 30));
  while (rig->FindCard("D")->Present()) Sleep(5);
  live.Stop();
  const int taken = live.taken.Get();
  EXPECT_LE(taken, 21) << "800 ms of PAL";
  live.device->DeviceClose();
  live.device.Release();
  live.source.Release();
  live.props.Release();
}

// Cross-vendor: DELTACAST tx0 is cabled to the test card's input, whose
// capture object hands every frame to the test card's output, cabled back
// into DELTACAST rx0: what the DELTACAST renderer plays comes back whole.
TEST_F(DcModule, ThroughAnotherVendorsCardAndBack) {
  auto rig = RigInstall(
      R"({"clock": "free", "depth": "marks", "sources": [{"name": "gen", "id": 6, "format": "HD1080_50i", "timecode": "02:00:00:00"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"slot_timeout_ms": 10000}, "connectors": [
                 {"name": "rx0", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}]},
              {"vendor": "test", "model": "LOOP", "serial": "LOOP", "connectors": [
                 {"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]}],
    "cables": [{"from": "D/tx0", "to": "LOOP/in0"}, {"from": "LOOP/out0", "to": "D/rx0"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  CComPtr<IKXReceiver> dcOut;
  ASSERT_EQ(dcOut.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  CComQIPtr<IKXProps>(dcOut)->PropsSet(CComBSTR(u"tc-type"), CComBSTR(u"LTC"));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50i;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_HDYC;
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int64_t n = 0; !stop.load(); ++n) {
      CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, format, 16, simcard::Depth::Marks);
      if (!f || caldre::test::CardFramePutPaced(dcOut, f, stop) != S_OK) break;
    }
  });
  // The test card's two objects relay what arrives.
  CComPtr<IKXDevice> loopIn;
  ASSERT_EQ(loopIn.CoCreateInstance(CLSID_KXCaptureTest), S_OK);
  CComPtr<IKXReceiver> loopOut;
  ASSERT_EQ(loopOut.CoCreateInstance(CLSID_KXRenderTest), S_OK);
  CComQIPtr<IKXProps>(loopOut)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));  // played on the relay's thread
  ASSERT_EQ(loopIn->DeviceOpen(nullptr, nullptr), S_OK);
  CComQIPtr<IKXSource_I> loopSource(loopIn);
  LONGLONG relayId = 0;
  ASSERT_EQ(loopSource->SourceFrameGetByFlags(&relayId, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
  std::thread relay([&] {
    while (!stop.load()) {
      CComPtr<IKXFrame> f;
      if (loopSource->SourceFrameGetByFlags(&relayId, &f, 2000000, nullptr) == S_OK && f) loopOut->ReceiverFramePut(f, -1, nullptr);
    }
    loopSource->SourceFrameGetByFlags(&relayId, nullptr, 0, CComBSTR(u"remove_reader"));
  });
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions marks;
  marks.depth = simcard::Depth::Marks;
  live.Read(gen, marks);
  const bool arrived = live.taken.WaitFor(50, 120);
  stop = true;
  live.Stop();
  live.device->DeviceClose();
  CComQIPtr<IKXDevice>(loopOut)->DeviceClose();
  relay.join();
  CComQIPtr<IKXDevice>(dcOut)->DeviceClose();
  player.join();
  loopIn->DeviceClose();
  ASSERT_TRUE(arrived) << live.taken.Get();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, 50) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong + v.timecodeBreaks, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel, 0) << v.Text();
}

// One rig per standard: the renderer plays a source's essence on tx0, the
// cable carries it to rx0, the capture object delivers it. Fields (NTSC
// with field 2 first in a 487-line buffer), 29.97 audio cadence (1601/1602
// samples), 4K.
struct RoundTrip {
  const char* format;
  eKVideoFormat engine;
  UINT32 fcc;
  int frames;
  const char* depth = "full";  // 4K at marks depth: the band and every 32nd row
};

class DcRoundTrip : public DcModule, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(DcRoundTrip, WhatIsPlayedIsCaptured) {
  const RoundTrip& c = GetParam();
  auto rig = RigInstall(std::string(R"({"clock": "free", "depth": ")") + c.depth +
                        R"(", "sources": [{"name": "gen", "id": 3, "format": ")" + c.format +
                        R"(", "timecode": "01:00:00:00"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"slot_timeout_ms": 10000},
      "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "tx0", "kind": "sdi-out"}]}],
    "cables": [{"from": "D/tx0", "to": "D/rx0"}]})");
  // The renderer waits for a slot as long as the slowest reader needs
  // (under the sanitizers the checking reader is slow): no frame is
  // dropped for want of a slot.
  const simcard::Source& gen = *rig->FindSource("gen");
  std::vector<int> sizes;
  std::mutex sizeLock;
  rig->FindConnector("D/tx0")->Monitor([&](const simcard::WireFrame& w) {
    std::lock_guard<std::mutex> g(sizeLock);
    if (w.signal) sizes.push_back(static_cast<int>(w.video[0].size()));
  });
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"tc-type"), CComBSTR(u"LTC"));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = c.engine;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = static_cast<eKXCC>(c.fcc);
  std::atomic<bool> stop{false};
  // The first frame opens the channel before the input starts.
  const simcard::Depth depth = rig->depth();
  ASSERT_EQ(out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 2, depth), -1, nullptr), S_OK);
  std::thread player([&] {
    for (int64_t n = 1; !stop.load(); ++n) {
      CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, format, 2, depth);
      if (!f || out->ReceiverFramePut(f, -1, nullptr) != S_OK) break;
    }
  });
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.depth = depth;
  options.tolerance = c.fcc == eKXCC_ARGB32 ? 2 : 0;  // through RGB and back
  live.Read(gen, options);
  const bool arrived = live.taken.WaitFor(c.frames, 120);
  stop = true;
  live.Stop();
  live.device->DeviceClose();
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  player.join();
  ASSERT_TRUE(arrived) << live.taken.Get();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, c.frames) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  for (const K_AV_PROPS& p : live.formats) ASSERT_EQ(p.vidProps.eVideoFormat, c.engine);
  if (c.engine == eKVF_NTSC) {
    EXPECT_EQ(live.formats[0].vidProps.eInterlace, eKI_Field2First);
    std::lock_guard<std::mutex> s(sizeLock);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], 1440 * 487);
  }
}

INSTANTIATE_TEST_SUITE_P(Standards, DcRoundTrip,
                         ::testing::Values(RoundTrip{"HD1080_50i", eKVF_HD1080_50i, eKXCC_HDYC, 30},
                                           RoundTrip{"HD1080_50p", eKVF_HD1080_50p, eKXCC_YUY2, 30},
                                           RoundTrip{"NTSC", eKVF_NTSC, eKXCC_UYVY, 30},
                                           RoundTrip{"HD1080_2997p", eKVF_HD1080_2997p, eKXCC_ARGB32, 30},
                                           RoundTrip{"4K_UHD_50p", eKVF_4K_UHD_50p, eKXCC_UYVY, 10, "marks"}),
                         [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.format); });

// Strict poisoning: buffers given back are unreadable until reused; readers
// that keep every frame for ten periods read no poison (the frames own
// their pictures), and nothing leaks or goes back twice.
TEST_F(DcModule, FramesOutliveTheirSlots) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 2, "format": "HD1080_50p"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"strict_poison": 1},
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}]})");
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureDC), S_OK);
  CComQIPtr<IKXSource_I> source(device);
  ASSERT_EQ(device->DeviceOpen(nullptr, nullptr), S_OK);
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
  simcard::StreamChecker checker(*rig->FindSource("cam"), simcard::CheckerOptions{});
  std::deque<CComPtr<IKXFrame>> held;
  int taken = 0;
  while (taken < 60) {
    CComPtr<IKXFrame> f;
    if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
    ++taken;
    held.push_back(f);
    if (held.size() > 10) {
      caldre::test::CardFrameView v = caldre::test::CardViewOf(held.front());
      checker.Frame(v.view);
      held.pop_front();
    }
  }
  source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
  device->DeviceClose();
  for (auto& f : held) checker.Frame(caldre::test::CardViewOf(f).view);
  const simcard::Verdict& v = checker.verdict();
  EXPECT_EQ(v.poisoned + v.corrupted + v.noBand, 0) << v.Text();
  EXPECT_GE(v.received, 60);
  const simcard::Counters k = rig->FindConnector("D/rx0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop + k.writesAfterReturn, 0);
}

// Threads: readers come and go while the capture runs; puts go on while
// another thread changes the keying and closes the renderer.
TEST_F(DcModule, ReadersComeAndGoAndPutsMeetCloses) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 2, "format": "PAL"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "properties": {"0x01000004": 7},
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}, {"name": "rx1", "kind": "sdi-in", "source": "cam"},
                              {"name": "tx0", "kind": "sdi-out"}, {"name": "tx1", "kind": "sdi-out"}]}]})");
  CComPtr<IKXDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KXCaptureDC), S_OK);
  CComQIPtr<IKXSource_I> source(device);
  std::vector<std::thread> readers;
  std::atomic<int> frames{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        LONGLONG id = 0;
        if (source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"buffers=4")) != S_OK) continue;
        for (int i = 0; i < 5; ++i) {
          CComPtr<IKXFrame> f;
          if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) == S_OK && f) ++frames;
        }
        source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
      }
    });
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  CComQIPtr<IKXProps> props(out);
  CComQIPtr<IKXDevice> outDevice(out);
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_PAL;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int64_t n = 0; !stop.load(); ++n)
      if (CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, *rig->FindSource("cam"), n, format, 2))
        out->ReceiverFramePut(f, 0, nullptr);
  });
  for (int i = 0; i < 20; ++i) {
    props->PropsSet(CComBSTR(u"keying"), CComBSTR(i % 2 ? u"disable" : u"external"));
    if (i % 5 == 4) outDevice->DeviceClose();
    Sleep(2);
  }
  stop = true;
  player.join();
  for (auto& t : readers) t.join();
  outDevice->DeviceClose();
  device->DeviceClose();
  EXPECT_GT(frames.load(), 0);
  const simcard::Counters k = rig->FindConnector("D/tx0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose, 0);
}

// HDMI: the board's loop detects the signal and delivers it with the
// HDMI PCM audio cut to each frame.
TEST_F(DcModule, HdmiCapture) {
  auto rig = RigInstall(
      R"({"clock": "free", "sources": [{"name": "cam", "id": 8, "format": "HD1080_50p", "audio_channels": 8}],
    "cards": [{"vendor": "deltacast", "model": "H", "serial": "H",
               "connectors": [{"name": "rx0", "kind": "hdmi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  CComBSTR name;
  live.device->DeviceGetByIndex(0, 0, &name, nullptr);
  EXPECT_EQ(Text(name), u"DELTA-h4k2-10 RX0 HDMI");
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.checkAudio = false;  // cut by the frames' times, not by the card's cadence
  live.Read(*rig->FindSource("cam"), options);
  ASSERT_TRUE(live.taken.WaitFor(30, caldre::test::kFrameWaitSeconds)) << live.taken.Get();
  live.Stop();
  live.device->DeviceClose();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_GE(v.received, 30) << v.Text();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(live.formats.back().vidProps.eVideoFormat, eKVF_HD1080_50p);
  EXPECT_EQ(live.formats.back().audProps.nChannels, 8);
}

// ST 2110: "dc.ip_config" from the classes' registry defaults; the
// renderer's "ip-out" feeds the capture's "ip-in"; the port set-up lands in
// the boards' bags.
TEST_F(DcModule, St2110OutAndIn) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 7, "format": "HD1080_50p"}],
    "cards": [{"vendor": "deltacast", "model": "IP", "serial": "OUT", "properties": {"slot_timeout_ms": 10000},
               "connectors": [{"name": "ipo", "kind": "ip-out"}]},
              {"vendor": "deltacast", "model": "IP", "serial": "IN", "connectors": [{"name": "ipi", "kind": "ip-in"}]}],
    "cables": [{"from": "OUT/ipo", "to": "IN/ipi"}]})");
  auto store = [](const OLECHAR* key, const char16_t* json) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    const std::u16string value(json);
    RegSetValueExW(k, u"dc.ip_config", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(k);
  };
  const char16_t kConfig[] = uR"({"rx2110Setup": {"ethPort": 1, "DHCP": false, "ipAddress": "10.1.0.2", "subnetMask": "255.255.0.0",
      "gateWay": "10.1.0.1", "ipAddressMulticast": "239.1.2.3", "udpPort": 5004},
    "tx2110Setup": {"ethPort": 0, "DHCP": false, "ipAddress": "10.1.0.3", "subnetMask": "255.255.0.0",
      "gateWay": "10.1.0.1", "ipAddressMulticast": "239.1.2.3", "udpPort": 5004}})";
  store(u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceDC", kConfig);
  store(u"Software\\Korvane\\Tessaro\\KXRenderer\\DC", kConfig);
  const simcard::Source& gen = *rig->FindSource("gen");
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRendererDC), S_OK);
  EXPECT_EQ(Prop(CComQIPtr<IKXProps>(out), u"dc.ip_config.state"), u"valid");
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50p;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  ASSERT_EQ(out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, 0, format, 2), -1, nullptr), S_OK);
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int64_t n = 1; !stop.load(); ++n)
      if (out->ReceiverFramePut(caldre::test::CardFrameOf(*rig, gen, n, format, 2), -1, nullptr) != S_OK) break;
  });
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  EXPECT_EQ(Prop(live.props, u"dc.ip_config.state"), u"valid");
  EXPECT_NE(Prop(live.props, u"dc.ip_config.string").find(u"\n \"rx2110Setup\""), std::u16string::npos);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(gen, simcard::CheckerOptions{});
  const bool arrived = live.taken.WaitFor(30, caldre::test::kFrameWaitSeconds);
  stop = true;
  live.Stop();
  live.device->DeviceClose();
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  player.join();
  RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceDC");
  RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Korvane\\Tessaro\\KXRenderer\\DC");
  ASSERT_TRUE(arrived) << live.taken.Get();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  int64_t value = 0;
  EXPECT_TRUE(rig->FindCard("IN")->PropertyGet("eth1.5", &value));
  EXPECT_EQ(value, 0x0A010002);
  EXPECT_TRUE(rig->FindCard("IN")->PropertyGet("eth0.join", &value));
  EXPECT_EQ(value, 0xEF010203);
  EXPECT_TRUE(rig->FindCard("OUT")->PropertyGet("ipo.0x05000005", &value));
  EXPECT_EQ(value, 5004);
}

}  // namespace
