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
#include "cardrig.h"
#include "signals.h"
#include "simcard/process.h"
#include "testsupport.h"

extern char** environ;

namespace {

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::shared_ptr<simcard::Rig> Install(const std::string& json) {
  std::string error;
  std::shared_ptr<simcard::Rig> rig = caldre::test::CardRigInstall(json, &error);
  EXPECT_TRUE(rig) << error;
  return rig;
}

class BfModule : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
  void TearDown() override { simcard::ProcessRigSet(nullptr); }
};

std::u16string Text(const CComBSTR& b) { return b.m_str ? std::u16string(b.m_str, b.Length()) : std::u16string(); }
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Prop(IUnknown* object, const OLECHAR* name) {
  CComQIPtr<IKXProps> props(object);
  CComBSTR v;
  if (props) props->PropsGet(CComBSTR(name), &v);
  return Text(v);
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

// The live-input role: a capture object and one reader on its own thread
// that shows every frame to a checker and keeps what the test asks about.
struct LiveInput {
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  std::thread reader;
  std::atomic<bool> stop{false};
  caldre::test::Counter taken;
  LONGLONG id = 0;
  std::mutex lock;
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<K_AV_PROPS> formats;
  std::vector<int> flags;
  std::vector<K_TIMECODE> timecodes;
  std::vector<std::u16string> lines;  // the text item of `line`
  int line = 12;
  int withC608 = 0;

  HRESULT Create() {
    const HRESULT hr = device.CoCreateInstance(CLSID_KXCaptureBF);
    source = device;
    // A put waits for the reader: the verdict never depends on its speed.
    if (device) PropSet(device, u"pull_mode.put_wait", u"2");
    return hr;
  }
  void Read(const simcard::Source& s, simcard::CheckerOptions options) {
#if defined(__SANITIZE_THREAD__)
    options.depth = simcard::Depth::Marks;  // keeps pace with a live capture under the thread sanitizer
#endif
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
        caldre::test::CardFrameView v = caldre::test::CardViewOf(f);
        K_AV_PROPS p{};
        f->KXAVPropsGet(&p, nullptr);
        K_TIME t{};
        f->KXTimeGet(&t);
        CComBSTR text;
        f->KXStrGet(CComBSTR(caldre::FormatW(u"ANC.Line.%d", line).c_str()), &text);
        {
          std::lock_guard<std::mutex> g(lock);
          if (v.ok) checker->Frame(v.view);
          formats.push_back(p);
          flags.push_back(t.eFFlags);
          timecodes.push_back(t.tcFrame);
          lines.push_back(Text(text));
          withC608 += v.view.cc ? 1 : 0;
        }
        taken.Add();
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  ~LiveInput() { Stop(); }
};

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
  std::vector<std::vector<simcard::AncPacket>> anc;
  std::vector<std::vector<uint8_t>> pictures;
  bool keepPictures = false;
  Wire(simcard::Rig& rig, const char* connector, const simcard::Source& s, simcard::CheckerOptions options = {}) {
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    rig.FindConnector(connector)->Monitor([this](const simcard::WireFrame& w) {
      std::lock_guard<std::mutex> g(lock);
      if (!w.signal) return;
      checker->Frame(simcard::ViewOf(w));
      anc.push_back(w.anc);
      if (keepPictures) pictures.push_back(w.video[0]);
    });
  }
};

bool Clean(const simcard::Counters& k) {
  return k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop + k.writesAfterReturn == 0;
}

TEST_F(BfModule, NoCardsNoObjects) {
  simcard::ProcessRigSet(nullptr);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), static_cast<HRESULT>(0x80040275L));
  CComPtr<IKXReceiver> render;
  EXPECT_EQ(render.CoCreateInstance(CLSID_KXRenderBF), static_cast<HRESULT>(0x80040275L));
  Install(R"({"cards": [{"vendor": "bluefish", "model": "OUT ONLY", "serial": "O", "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureBF), static_cast<HRESULT>(0x80040275L)) << "no input channel";
}

// Names as the enumerations form them, with the counts, the busy values,
// the genlock choices and the keying choices of the device made current.
TEST_F(BfModule, ChannelsAreListedByName) {
  auto rig = Install(R"({"cards": [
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
  CComBSTR name;
  EXPECT_EQ(capture->DeviceGetByIndex(0, 12, &name, nullptr), static_cast<HRESULT>(0x80070585L));

  CComPtr<IKXDevice> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRenderBF), S_OK);
  render->DeviceGetCount(0, &count);
  ASSERT_EQ(count, 2);
  name.Empty();
  INT busy = 9;
  ASSERT_EQ(render->DeviceGetByIndex(0, 1, &name, &busy), S_OK);
  EXPECT_EQ(Text(name), u"BlueFish Epoch Neutron Ch 2");
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(render->DeviceGetByIndex(0, 2, &name, &busy), static_cast<HRESULT>(0x80070585L));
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
  auto rig = Install(R"({"clock": "free", "sources": [{"name": "cam", "id": 5, "format": "HD1080_50i",
      "timecode": "10:00:00:00", "captions": [{"at": 2, "text": "HELLO"}],
      "anc": [{"line": 12, "did": 65, "sdid": 5, "bytes": 8}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(60, 60)) << live.taken.Get();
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
  auto rig = Install(R"({"clock": "free", "sources": [{"name": "cam", "id": 6, "format": "HD1080_50p"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  CComQIPtr<IKXFormat> format(live.device);
  const K_AUD_PROPS sixteen{16, 48000, 16, 0};
  ASSERT_EQ(format->FormatAudioSet(eKFT_Input, &sixteen), S_OK) << "a listed audio format is taken";
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  ASSERT_TRUE(live.taken.WaitFor(30, 60));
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
    auto rig = Install(R"({"clock": "free", "sources": [{"name": "gen", "id": 3, "format": "HD1080_50i", "timecode": "01:02:03:00"}],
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
    player.Play(*rig, gen, format, 2, 1);
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    PropSet(live.device, u"timecode_type", type);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(gen, simcard::CheckerOptions{});
    ASSERT_TRUE(live.taken.WaitFor(10, 60));
    live.Stop();
    live.device->DeviceClose();
    player.Stop();
    const bool automatic = std::u16string(type) == u"auto";
    EXPECT_EQ(Prop(live.device, u"stat::timecode_type"), automatic ? u"RP188_VITC" : u"RP188_LTC");
    std::lock_guard<std::mutex> g(live.lock);
    const K_TIMECODE tc = live.timecodes.back();
    if (automatic) {
      EXPECT_EQ(live.checker->verdict().timecodeWrong, 0) << live.checker->verdict().Text();
      EXPECT_EQ(tc.nHours * 10000 + tc.nMinutes * 100 + tc.nSeconds, 10203);
    } else {
      EXPECT_EQ(tc.nHours + tc.nMinutes + tc.nSeconds + tc.nFrames, 0) << "the named slot, also when empty";
    }
  }
}

// NTSC with a line-21 waveform: the captions arrive (the 486-line picture
// carries them in its first rows).
TEST_F(BfModule, NtscWithLineTwentyOne) {
  auto rig = Install(R"({"clock": "free", "sources": [{"name": "cam", "id": 7, "format": "NTSC", "line21": true,
      "captions": [{"at": 10, "text": "LINE"}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B",
               "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.line21 = true;
  live.Read(*rig->FindSource("cam"), options);
  ASSERT_TRUE(live.taken.WaitFor(40, 60));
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
  auto rig = Install(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "HD1080_5994i",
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
  while (player.played.load() < 60) Sleep(1);
  player.Stop();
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

}  // namespace
