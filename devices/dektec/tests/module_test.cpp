// The DekTec plug-in as the system loads it: its two classes activated
// through a manifest and driven through their interfaces in the live-input
// and renderer roles, over rigs of simulated cards installed as the
// process's rig; what arrives is judged by the card core's checkers, and
// card state (claims, counters, what a connector sent) is read from the rig.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardframes.h"
#include "cardobjects.h"
#include "signals.h"
#include "simcard/audio.h"
#include "simcard/process.h"
#include "testsupport.h"

extern char** environ;

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);
constexpr HRESULT kPortInUse = static_cast<HRESULT>(0x80070964L);
constexpr HRESULT kBadIndex = static_cast<HRESULT>(0x80070585L);

using caldre::test::ComEnterOnce;

using caldre::test::RigInstall;

using DtModule = caldre::test::CardModuleTest;

constexpr auto Text = caldre::test::BstrText;
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Prop(IUnknown* object, const OLECHAR* name) {
  CComQIPtr<IKXProps> props(object);
  CComBSTR v;
  if (props) props->PropsGet(CComBSTR(name), &v);
  return Text(v);
}

int StatGet(IUnknown* object, const OLECHAR* name) {
  const std::u16string v = Prop(object, name);
  return v.empty() ? 0 : std::stoi(Narrow(v));
}

std::vector<std::u16string> Names(IKXDevice* device) {
  std::vector<std::u16string> out;
  INT count = 0;
  device->DeviceGetCount(0, &count);
  for (int i = 0; i < count; ++i) {
    CComBSTR name;
    device->DeviceGetByIndex(0, i, &name, nullptr);
    out.push_back(Text(name));
  }
  return out;
}

// The frame of a source's frame n in a pixel format, with `channels`
// channels of 32-bit ramps (none: no audio).
K_AV_PROPS FormatOf(const simcard::Source& s, uint32_t fcc) {
  K_AV_PROPS f{};
  f.vidProps.eVideoFormat = static_cast<eKVideoFormat>(s.raster->format);
  f.vidProps.fccType = static_cast<eKXCC>(fcc);
  VidPropsComplete(&f.vidProps, true);
  return f;
}

CComPtr<IKXFrame> FrameOf(const simcard::Rig& rig, const simcard::Source& s, int64_t n, uint32_t fcc, int channels) {
  CComPtr<IKXFrame> f = caldre::test::CardFrameOf(rig, s, n, FormatOf(s, fcc), 0);
  if (!f || channels <= 0) return f;
  const simcard::Raster& r = *s.raster;
  const int samples = simcard::AudioSamplesInFrame(n, r.rateNum, r.rateDen);
  std::vector<uint8_t> audio(static_cast<size_t>(samples) * channels * 4);
  simcard::RampWrite(audio.data(), channels, 32, simcard::AudioSamplesBefore(n, r.rateNum, r.rateDen), samples);
  const K_AUD_PROPS a{channels, 48000, 32, 0};
  f->KXAudioSet(&a, static_cast<INT>(audio.size()), audio.data());
  return f;
}

// The renderer role: frames of a source pushed into an output object on a
// thread of their own.
struct Player {
  CComPtr<IKXReceiver> out;
  std::thread thread;
  std::atomic<bool> stop{false};
  caldre::test::Counter played;
  std::atomic<HRESULT> last{S_OK};

  HRESULT Create() { return out.CoCreateInstance(CLSID_KXRenderDT); }
  void Play(const simcard::Rig& rig, const simcard::Source& s, uint32_t fcc, int channels, int count, int64_t first = 0) {
    thread = std::thread([this, &rig, &s, fcc, channels, count, first] {
      for (int64_t n = first; !stop.load() && (count < 0 || n < first + count); ++n) {
        CComPtr<IKXFrame> f = FrameOf(rig, s, n, fcc, channels);
        const HRESULT hr = f ? out->ReceiverFramePut(f, -1, nullptr) : E_OUTOFMEMORY;
        last = hr;
        if (FAILED(hr)) break;
        played.Add();
      }
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // A put waiting for the card wakes with the close; a put that opened the
  // device again meanwhile is closed after the thread ended.
  void Close() {
    stop = true;
    if (out) CComQIPtr<IKXDevice>(out)->DeviceClose();
    Join();
    if (out) CComQIPtr<IKXDevice>(out)->DeviceClose();
  }
  ~Player() { Close(); }
};

// What a connector sent, judged per source (by its picture format) and kept
// per frame.
struct Wire {
  struct Sent {
    int64_t frame;  // by the band
    int format;
    bool signal;
  };
  std::mutex lock;
  std::map<int, std::unique_ptr<simcard::StreamChecker>> checkers;  // by format
  std::vector<Sent> sent;
  caldre::test::Counter frames;

  Wire(simcard::Rig& rig, const char* connector, std::vector<const simcard::Source*> sources,
       simcard::CheckerOptions options = {}) {
    for (const simcard::Source* s : sources) checkers[s->raster->format] = std::make_unique<simcard::StreamChecker>(*s, options);
    rig.FindConnector(connector)->Monitor([this](const simcard::WireFrame& w) {
      std::lock_guard<std::mutex> g(lock);
      const simcard::BandCode band =
          w.signal ? simcard::BandRead(w.layout, w.video[0].data(), simcard::kBandTop) : simcard::BandCode{};
      sent.push_back(Sent{band.valid ? static_cast<int64_t>(band.frame) : -1, w.raster ? w.raster->format : 0, w.signal});
      if (!w.signal) return;
      auto it = checkers.find(w.raster->format);
      if (it != checkers.end()) it->second->Frame(simcard::ViewOf(w));
      frames.Add();
    });
  }
  simcard::Verdict Of(int format) {
    std::lock_guard<std::mutex> g(lock);
    return checkers.at(format)->verdict();
  }
  // Frames with a signal but no band before the last one with a band. A
  // close stops the port as it runs: the row it was sending after the last
  // frame may go out black, which is no fault (the checkers count it).
  int BlackBeforeLast() {
    std::lock_guard<std::mutex> g(lock);
    size_t last = 0;
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i].frame >= 0) last = i;
    int black = 0;
    for (size_t i = 0; i < last; ++i) black += sent[i].signal && sent[i].frame < 0;
    return black;
  }
  // What went out, for a failure's message.
  std::string Text() {
    std::lock_guard<std::mutex> g(lock);
    std::string text = "on the wire (band frame, -1 none; ~ no signal):";
    for (const Sent& s : sent) text += s.signal ? " " + std::to_string(s.frame) : std::string(" ~");
    return text;
  }
};

// The live-input role: a capture object and one reader on its own thread;
// every frame is recorded, and from the `fromBreak`-th frame marked as a
// break on (the first frame after the start's restart: 2) shown to a
// checker. With `sinceLastBreak` the checker starts again at every break
// (a capture that opens before its signal comes restarts before its first
// frame: the stream is judged from its last break).
struct LiveInput {
  struct Record {
    int format;
    uint32_t fcc;
    int flags;
    LONGLONG start, end;
    int channels, bits, samples;
    int64_t audioFaults;  // within the frame: samples out of order or on another channel
  };
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  std::thread reader;
  std::atomic<bool> stop{false};
  caldre::test::Counter checked;
  LONGLONG id = 0;
  std::mutex lock;
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<Record> records;
  int breaks = 0;

  // Frames wait for the reader (a put waits up to ten seconds for room):
  // a slow reader loses nothing.
  HRESULT Create(const CLSID& clsid = CLSID_KXCaptureDT) {
    const HRESULT hr = device.CoCreateInstance(clsid);
    source = device;
    if (CComQIPtr<IKXProps> props = device) {
      props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
      props->PropsSet(CComBSTR(u"pull_mode.wait_till_get"), CComBSTR(u"10000"));
    }
    return hr;
  }
  // `audio16`: the audio judged at 16 bits (it went through a 16-bit hop);
  // `timecode`: the frames carry the source's timecode.
  void Read(const simcard::Source& s, simcard::CheckerOptions options, int fromBreak = 2, bool audio16 = false,
            bool timecode = false, bool sinceLastBreak = false) {
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
    reader = std::thread([this, &s, options, fromBreak, audio16, timecode, sinceLastBreak] {
      std::vector<uint8_t> audio;
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
        caldre::test::CardFrameView v = caldre::test::CardViewOf(f);
        K_AV_PROPS p{};
        INT samples = 0;
        f->KXAVPropsGet(&p, &samples);
        K_TIME t{};
        f->KXTimeGet(&t);
        if (!timecode) v.view.tc = nullptr;
        if (audio16 && v.view.audio && v.view.audioBits == 32) {
          const size_t n = static_cast<size_t>(v.view.audioSamples) * v.view.audioChannels;
          audio.resize(n * 2);
          for (size_t i = 0; i < n; ++i) {
            int32_t x;
            std::memcpy(&x, v.view.audio + i * 4, 4);
            const int16_t y = static_cast<int16_t>(x >> 16);
            std::memcpy(audio.data() + i * 2, &y, 2);
          }
          v.view.audio = audio.data();
          v.view.audioBits = 16;
        }
        int64_t audioFaults = 0;
        if (v.view.audio && v.view.audioChannels > 0) {
          const simcard::RampReport r = simcard::RampRead(v.view.audio, v.view.audioChannels, v.view.audioBits,
                                                          v.view.audioSamples, -1);
          audioFaults = r.breaks + r.wrongChannel;
        }
        std::lock_guard<std::mutex> g(lock);
        if (t.eFFlags & eKFF_Break) {
          ++breaks;
          if (sinceLastBreak && breaks > fromBreak) {
            checker = std::make_unique<simcard::StreamChecker>(s, options);
            checked.Reset();
          }
        }
        records.push_back(Record{p.vidProps.eVideoFormat, p.vidProps.fccType, t.eFFlags, t.rtStartTime, t.rtEndTime,
                                 p.audProps.nChannels, p.audProps.nBitsPerSample, samples, audioFaults});
        if (breaks >= fromBreak && v.ok) {
          checker->Frame(v.view);
          checked.Add();
        }
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  void Close() {
    Stop();
    if (device) device->DeviceClose();
  }
  ~LiveInput() { Close(); }
};

std::string CardJson(const char* model, const char* serial, const std::string& connectors,
                     const std::string& properties = "{}") {
  return std::string(R"({"vendor": "dektec", "model": ")") + model + R"(", "serial": ")" + serial +
         R"(", "properties": )" + properties + R"(, "connectors": [)" + connectors + "]}";
}

std::string Ports(const std::vector<std::pair<const char*, const char*>>& ports) {
  std::string s;
  for (auto& [name, kind] : ports)
    s += std::string(s.empty() ? "" : ", ") + R"({"name": ")" + name + R"(", "kind": ")" + kind + R"("})";
  return s;
}

bool LockHeld(int64_t serial, int index) {
  const std::string text = "_DTLock_DT " + std::to_string(serial) + "-Ch" + std::to_string(index);
  const std::u16string name(text.begin(), text.end());
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

// --- creation and lists -------------------------------------------------------------------

TEST_F(DtModule, ObjectsNeedPortsOfTheirKind) {
  struct Case {
    const char* name;
    std::string cards;
    HRESULT capture, render;
  } cases[] = {
      {"no rig", "", kNoDevice, kNoDevice},
      {"inputs only", CardJson("DTA-2154", "1", Ports({{"a", "sdi-in"}})), S_OK, kNoDevice},
      {"outputs only", CardJson("DTA-2154", "1", Ports({{"a", "sdi-out"}})), kNoDevice, S_OK},
      {"no second-generation matrix", CardJson("DTA-2154", "1", Ports({{"a", "sdi-in"}, {"b", "sdi-out"}}), R"({"matrix2": 0})"),
       kNoDevice, kNoDevice},
      {"another vendor's card", R"({"vendor": "deltacast", "model": "D", "serial": "1", "connectors": [{"name": "rx0", "kind": "sdi-in"}]})",
       kNoDevice, kNoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cards.empty())
      simcard::ProcessRigSet(nullptr);
    else RigInstall(R"({"clock": "free", "cards": [)" + c.cards + "]}");
    CComPtr<IKXDevice> capture;
    EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureDT), c.capture);
    CComPtr<IKXReceiver> render;
    EXPECT_EQ(render.CoCreateInstance(CLSID_KXRenderDT), c.render);
  }
}

// Names as the scan forms them: "(n) " for the n-th other card of a model,
// the categories' prefixes, the sub-type letter; ports without the matrix
// interface or on a card whose serial is not a number are left out, and
// only the first 30 functions count.
TEST_F(DtModule, PortsAreListedByName) {
  std::string many;
  for (int i = 0; i < 30; ++i) many += std::string(i ? ", " : "") + R"({"name": "p)" + std::to_string(i) + R"(", "kind": "sdi-in"})";
  RigInstall(
      R"({"clock": "free", "cards": [)" +
      CardJson("DTA-2154", "1000", Ports({{"a", "sdi-in"}, {"b", "sdi-in"}, {"c", "sdi-out"}, {"d", "sdi-out"}})) +
      ", " + CardJson("DTA-2154", "NOT-A-NUMBER", Ports({{"a", "sdi-in"}})) + ", " +
      CardJson("DTA-2154", "2000", Ports({{"ref", "reference"}, {"a", "sdi-in"}, {"b", "sdi-out"}})) + ", " +
      CardJson("DTU-315", "3", Ports({{"a", "sdi-in"}})) + ", " +
      CardJson("DTE-2174B", "4", Ports({{"a", "sdi-in"}}), R"({"matrix2": 0})") + ", " +
      CardJson("XX-7", "5", Ports({{"a", "sdi-in"}})) + ", " + CardJson("DTA-2199", "6", many) + "]}");
  CComPtr<IKXDevice> capture;
  ASSERT_EQ(capture.CoCreateInstance(CLSID_KXCaptureDT), S_OK);
  const std::vector<std::u16string> inputs = Names(capture);
  // 2 + 1 + 1 + 0 + 1 inputs of the first 9 functions, then 21 of the 30
  // inputs of DTA-2199.
  ASSERT_EQ(inputs.size(), 26u);
  const std::u16string expected[] = {u"DekTec DTA-2154 Ch 0", u"DekTec DTA-2154 Ch 1", u"DekTec DTA-2154(1) Ch 1",
                                     u"DekTec DTU-315 Ch 0", u"DekTec \?\?\?-7 Ch 0", u"DekTec DTA-2199 Ch 0"};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(inputs[i], expected[i]) << i;
  EXPECT_EQ(inputs.back(), u"DekTec DTA-2199 Ch 20");
  CComPtr<IKXDevice> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  const std::vector<std::u16string> outputs = Names(render);
  const std::vector<std::u16string> expectedOut = {u"DekTec DTA-2154 Ch 2", u"DekTec DTA-2154 Ch 3", u"DekTec DTA-2154(1) Ch 2"};
  EXPECT_EQ(outputs, expectedOut);
  EXPECT_EQ(Prop(render, u"input.buffers"), u"3");
  EXPECT_FALSE(CComQIPtr<IKXFormat>(render)) << "the output class has no format part";
  // The line selector of the capture's first port (index 0: "A"); of port
  // "Ch 1" after selecting it ("B").
  CComQIPtr<IKXProps> props(capture);
  auto lineText = [&] {
    CComBSTR value, help;
    props->PropsOptionGetByIndex(CComBSTR(u"line-in"), 0, &value, &help);
    return Narrow(Text(value)) + "/" + Narrow(Text(help));
  };
  EXPECT_EQ(lineText(), "sdi/SDI Input A");
  ASSERT_EQ(capture->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_EQ(lineText(), "sdi/SDI Input B");
  CComBSTR info;
  props->PropsInfoGet(CComBSTR(u"line-in"), eKIT_Help, &info);
  EXPECT_EQ(Text(info), u"Input line selector (demo)");
}

// Indexes outside the lists, null frames and formats: their own results,
// nothing changed.
TEST_F(DtModule, BadInputIsRefused) {
  RigInstall(R"({"clock": "free", "cards": [)" + CardJson("DTA-2154", "7", Ports({{"a", "sdi-in"}, {"b", "sdi-out"}})) +
             "]}");
  CComPtr<IKXDevice> capture;
  ASSERT_EQ(capture.CoCreateInstance(CLSID_KXCaptureDT), S_OK);
  EXPECT_EQ(capture->DeviceGetByIndex(0, 1, nullptr, nullptr), kBadIndex);
  EXPECT_EQ(capture->DeviceSet(0, -1, nullptr), kBadIndex);
  CComPtr<IKXReceiver> render;
  ASSERT_EQ(render.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  CComQIPtr<IKXDevice> out(render);
  EXPECT_EQ(out->DeviceSet(0, 1, nullptr), kBadIndex);
  EXPECT_EQ(out->DeviceSet(0, -1, nullptr), kBadIndex);
  EXPECT_EQ(render->ReceiverFramePut(nullptr, -1, nullptr), E_POINTER);
  INT index = -1;
  EXPECT_EQ(out->DeviceGet(0, &index, nullptr), S_OK);
  EXPECT_EQ(index, 0);
  // Audio formats the capture takes: 2 to 16 even channels of 16, 24 or 32
  // bits at 48 kHz only.
  CComQIPtr<IKXFormat> format(capture);
  const K_AUD_PROPS refused[] = {{18, 48000, 32, 0}, {3, 48000, 32, 0}, {2, 44100, 32, 0}, {2, 48000, 20, 0}};
  for (const K_AUD_PROPS& a : refused) EXPECT_NE(format->FormatAudioSet(eKFT_Input, &a), S_OK) << a.nChannels;
}

// --- capture ---------------------------------------------------------------------------------

// From generators of every kind: after the start's restart every frame
// once, in order, intact, its audio continuous with the frame's own channel
// count (a pair, or the start's four), its start n periods in; breaks on the
// first frame and on the first after the restart, nowhere else.
TEST_F(DtModule, CaptureDeliversEveryFrameAfterTheStartsRestart) {
  struct Case {
    const char* format;
    int channels;
    const char* properties;
    int expected;  // format delivered
    int expectedChannels;
  } cases[] = {
      {"HD1080_50i", 16, "{}", eKVF_HD1080_50i, 4}, {"HD1080_50p", 2, "{}", eKVF_HD1080_50p, 2},
      {"HD720_5994p", 4, "{}", eKVF_HD720_5994p, 4}, {"PAL", 2, "{}", eKVF_PAL, 2},
      {"NTSC", 16, "{}", eKVF_NTSC, 4},              {"HD1080_25p", 2, R"({"psf": 1})", eKVF_HD1080_25p, 2},
      {"HD1080_50p", 4, R"({"level_b": 1})", eKVF_HD1080_50p, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.channels) + " " + c.properties);
    auto rig = RigInstall(std::string(R"({"clock": "free", "sources": [{"name": "cam", "id": 5, "format": ")") +
                          c.format + R"(", "audio_channels": )" + std::to_string(c.channels) + R"(}], "cards": [)" +
                          CardJson("DTA-2154", "100", R"({"name": "in", "kind": "sdi-in", "source": "cam"})",
                                   std::string(c.properties).substr(0, std::strlen(c.properties) - 1) +
                                       (std::strlen(c.properties) > 2 ? ", " : "") + R"("strict_poison": 1})") +
                          "]}");
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
    ASSERT_TRUE(live.checked.WaitFor(40, caldre::test::kFrameWaitSeconds)) << live.checked.Get();
    live.Close();
    std::lock_guard<std::mutex> g(live.lock);
    const simcard::Verdict& v = live.checker->verdict();
    EXPECT_GE(v.received, 40) << v.Text();
    EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
    EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
    const simcard::Raster& r = *rig->FindSource("cam")->raster;
    const double period = FramePeriodFromRate(static_cast<double>(r.rateNum) / r.rateDen, 0);
    int breaks = 0;
    for (size_t i = 0; i < live.records.size(); ++i) {
      const LiveInput::Record& rec = live.records[i];
      EXPECT_EQ(rec.format, c.expected) << i;
      EXPECT_EQ(rec.fcc, static_cast<uint32_t>(eKXCC_UYVY)) << i;
      EXPECT_EQ(rec.start, std::llround(static_cast<double>(i) * period)) << i;
      EXPECT_EQ(rec.end, std::llround(static_cast<double>(i + 1) * period)) << i;
      EXPECT_EQ(rec.channels, c.expectedChannels) << i;
      EXPECT_EQ(rec.bits, 32) << i;
      EXPECT_EQ(rec.audioFaults, 0) << i << ": each frame's audio is laid out for its own channels";
      if (rec.flags & eKFF_Break) ++breaks;
      else EXPECT_EQ(rec.flags & eKFF_Live, eKFF_Live) << i;
    }
    EXPECT_EQ(breaks, 2) << "the first frame and the first after the start's restart";
    EXPECT_EQ(live.records[0].flags & eKFF_Break, eKFF_Break);
    const simcard::Counters k = rig->FindConnector("100/in")->counters();
    EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0);
  }
}

// Faults at the input: 25 frames of signal loss lose exactly those frames
// and the next carries a break; a format change restarts the row once, the
// frames go on in the new format, nothing torn; old-format buffers that
// arrive after the change are counted, not read.
TEST_F(DtModule, CaptureThroughSignalLossAndAFormatChange) {
  auto rig = RigInstall(
      R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "HD1080_50i"}],
    "cards": [)" +
      CardJson("DTA-2154", "100", R"({"name": "in", "kind": "sdi-in", "source": "cam"})", R"({"strict_poison": 1})") +
      R"(],
    "faults": [{"kind": "signal_loss", "connector": "100/in", "at": 30, "frames": 25},
               {"kind": "format_change", "connector": "100/in", "at": 100, "format": "HD1080_50p"}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  // Frames of the new format until 40 of them arrived.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> g(live.lock);
      if (std::count_if(live.records.begin(), live.records.end(),
                        [](const LiveInput::Record& r) { return r.format == eKVF_HD1080_50p; }) >= 40)
        break;
    }
    live.checked.WaitFor(live.checked.Get() + 1, 1);
  }
  live.Close();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  ASSERT_FALSE(v.lostRanges.empty()) << v.Text();
  EXPECT_EQ(v.lostRanges[0], std::make_pair(int64_t{30}, int64_t{54})) << v.Text();
  EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  // Breaks: the first frame, after the start's restart, after the loss,
  // after the format's restart.
  std::vector<size_t> breaks;
  for (size_t i = 0; i < live.records.size(); ++i)
    if (live.records[i].flags & eKFF_Break) breaks.push_back(i);
  ASSERT_EQ(breaks.size(), 4u);
  size_t changed = 0;
  while (changed < live.records.size() && live.records[changed].format == eKVF_HD1080_50i) ++changed;
  EXPECT_EQ(changed, breaks[3]) << "the new format starts with a break";
  for (size_t i = changed; i < live.records.size(); ++i) EXPECT_EQ(live.records[i].format, eKVF_HD1080_50p) << i;
  EXPECT_LE(StatGet(live.device, u"stat::capture.skipped"), 2);
  const simcard::Counters k = rig->FindConnector("100/in")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0);
}

// The card's removal: no more frames, the objects close without a hang,
// later opens fail clearly.
TEST_F(DtModule, RemovalFailsClearlyAndCloses) {
  auto rig =
      RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "PAL"}],
    "cards": [)" +
                 CardJson("DTA-2154", "100",
                          Ports({{"out", "sdi-out"}}) + R"(, {"name": "in", "kind": "sdi-in", "source": "cam"})") +
                 R"(], "faults": [{"kind": "removal", "card": "100", "at_ms": 2000}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{});
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, *rig->FindSource("cam"), eKXCC_UYVY, 2, -1);
  while (rig->FindCard("100")->Present()) Sleep(5);
  live.Stop();
  const auto closing = std::chrono::steady_clock::now();
  live.device->DeviceClose();
  player.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> g(live.lock);
    EXPECT_LE(live.records.size(), 51u) << "2 s of PAL";
  }
  EXPECT_EQ(live.device->DeviceOpen(nullptr, nullptr), static_cast<HRESULT>(0x800710D2L)) << "the card is gone";
  CComPtr<IKXFrame> f = FrameOf(*rig, *rig->FindSource("cam"), 0, eKXCC_UYVY, 2);
  CComQIPtr<IKXProps>(player.out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  EXPECT_EQ(player.out->ReceiverFramePut(f, -1, nullptr), E_FAIL);
  EXPECT_FALSE(LockHeld(100, 0)) << "a failed open gives the port back";
}

// A card whose clock runs fast beside its generator repeats exactly the
// predicted frames and loses none: 1 % fast (10,000 ppm, the most a rig
// takes) over 36 s of 720p50 at marks depth, 18 repeats (one every 101
// frames of the card), the count of +100 ppm over an hour.
TEST_F(DtModule, ADriftingCardRepeatsThePredictedFrames) {
  auto rig = RigInstall(
      R"({"clock": "free", "depth": "marks", "sources": [{"name": "cam", "id": 4, "format": "HD720_50p", "audio_channels": 2}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100", "reference": {"genlock": false, "drift_ppm": 10000},
               "connectors": [{"name": "in", "kind": "sdi-in", "source": "cam"}]}]})");
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  simcard::CheckerOptions options;
  options.depth = simcard::Depth::Marks;
  options.checkAudio = false;  // a repeated frame's samples are the card's next ones
  live.Read(*rig->FindSource("cam"), options);
  // 36 s of the generator's frames (0 to 1,799) take 1,818 frames of the
  // card; the next repeat comes 101 frames later.
  constexpr int kFrames = 50 * 36;
  ASSERT_TRUE(live.checked.WaitFor(kFrames + 30, 300)) << live.checked.Get();
  live.Close();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.repeated, 18) << v.Text();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
}

// --- playout -----------------------------------------------------------------------------------

// Frames pushed into the output object leave the port as their source sent
// them, in every pixel format the port plays; the port opens at the first
// frame's format, so the first frame plays.
TEST_F(DtModule, PlayoutSendsEveryFrame) {
  struct Case {
    uint32_t fcc;
    const char* format;
  } cases[] = {{eKXCC_HDYC, "HD1080_50i"}, {eKXCC_UYVY, "NTSC"}, {eKXCC_v210, "HD1080_50p"}, {eKXCC_HDYC, "HD720_50p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto rig = RigInstall(std::string(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": ")") +
                          c.format + R"("}], "cards": [)" +
                          CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}}), R"({"strict_poison": 1})") + "]}");
    const simcard::Source& gen = *rig->FindSource("gen");
    Wire wire(*rig, "100/out", {&gen});
    Player player;
    ASSERT_EQ(player.Create(), S_OK);
    constexpr int kFrames = 30;
    player.Play(*rig, gen, c.fcc, 16, kFrames);
    player.Join();
    ASSERT_EQ(player.last.load(), S_OK);
    ASSERT_TRUE(wire.frames.WaitFor(kFrames - 3));
    player.Close();
    const simcard::Verdict v = wire.Of(gen.raster->format);
    EXPECT_GE(v.received, kFrames - 3) << v.Text();
    // The close stops the port as it runs: the row it was sending, after the
    // last frame that went out, may go out black. A black frame before
    // that is a fault.
    EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + wire.BlackBeforeLast(), 0)
        << v.Text() << wire.Text();
    EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
    // (No lock of the test's while the rig is asked: its monitors run under
    // the rig's lock.)
    const simcard::Counters k = rig->FindConnector("100/out")->counters();
    EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0);
    std::lock_guard<std::mutex> g(wire.lock);
    ASSERT_FALSE(wire.sent.empty());
    size_t first = 0;
    while (first < wire.sent.size() && !wire.sent[first].signal) ++first;
    ASSERT_LT(first, wire.sent.size());
    EXPECT_EQ(wire.sent[first].frame, 0) << "the port opens at the first frame's format: it plays";
  }
}

// Audio of 1, 2, 8 and 16 channels: each channel the frame has goes out
// continuous on its channel, every other channel silent; of 18 channels the
// port's 16 go out.
TEST_F(DtModule, PlayoutCarriesTheFramesChannels) {
  for (int given : {1, 2, 8, 16, 18}) {
    const int channels = std::min(given, 16);
    SCOPED_TRACE(given);
    auto rig =
        RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "HD1080_50p"}], "cards": [)" +
                   CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}})) + "]}");
    const simcard::Source& gen = *rig->FindSource("gen");
    std::mutex lock;
    int64_t breaks = 0, wrong = 0, loud = 0, frames = 0, next = -1;
    caldre::test::Counter sent;
    rig->FindConnector("100/out")->Monitor([&](const simcard::WireFrame& w) {
      if (!w.signal) return;
      std::lock_guard<std::mutex> g(lock);
      ++frames;
      std::vector<uint8_t> played(static_cast<size_t>(w.audioSamples) * channels * 4);
      const auto* in = reinterpret_cast<const int32_t*>(w.audio.data());
      for (int i = 0; i < w.audioSamples; ++i)
        for (int c = 0; c < 16; ++c) {
          if (c < channels) std::memcpy(played.data() + (static_cast<size_t>(i) * channels + c) * 4, &in[i * 16 + c], 4);
          else if (in[i * 16 + c] != 0) ++loud;
        }
      const simcard::RampReport r = simcard::RampRead(played.data(), channels, 32, w.audioSamples, next);
      breaks += r.breaks;
      wrong += r.wrongChannel;
      next = r.firstIndex + w.audioSamples;
      sent.Add();
    });
    Player player;
    ASSERT_EQ(player.Create(), S_OK);
    player.Play(*rig, gen, eKXCC_UYVY, given, 20);
    player.Join();
    ASSERT_TRUE(sent.WaitFor(17));
    player.Close();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_GE(frames, 17);
    EXPECT_EQ(breaks, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(loud, 0);
  }
}

// A pixel format the port does not take is converted and marked a break; a
// frame of no standard (4K) is counted, never played.
TEST_F(DtModule, PlayoutConvertsOtherPixelFormatsAndCountsFramesWithoutAStandard) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "HD1080_50i"},
                                                      {"name": "uhd", "id": 8, "format": "4K_UHD_50p"}], "cards": [)" +
                        CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}})) + "]}");
  const simcard::Source& gen = *rig->FindSource("gen");
  Wire wire(*rig, "100/out", {&gen});
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  std::vector<CComPtr<IKXFrame>> frames;
  for (int n = 0; n < 12; ++n) frames.push_back(FrameOf(*rig, gen, n, eKXCC_YUY2, 2));
  for (auto& f : frames) ASSERT_EQ(out->ReceiverFramePut(f, -1, nullptr), S_OK);
  std::vector<CComPtr<IKXFrame>> uhd;
  for (int n = 0; n < 3; ++n) uhd.push_back(FrameOf(*rig, *rig->FindSource("uhd"), n, eKXCC_UYVY, 2));
  ASSERT_TRUE(wire.frames.WaitFor(10));
  for (auto& f : uhd) ASSERT_EQ(out->ReceiverFramePut(f, -1, nullptr), S_OK);
  for (int i = 0; i < 100 && StatGet(out, u"stat::render.no_standard") < 2; ++i) Sleep(10);
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  const simcard::Verdict v = wire.Of(gen.raster->format);
  EXPECT_GE(v.received, 10) << v.Text();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned + wire.BlackBeforeLast(), 0) << v.Text() << wire.Text();
  int marked = 0;
  for (auto& f : frames) {
    K_TIME t{};
    f->KXTimeGet(&t);
    if (t.eFFlags & eKFF_Break) ++marked;
  }
  EXPECT_GE(marked, 10) << "each converted frame is a break";
  EXPECT_GE(StatGet(out, u"stat::render.no_standard"), 2);
  std::lock_guard<std::mutex> g(wire.lock);
  for (const Wire::Sent& s : wire.sent) EXPECT_NE(s.format, rig->FindSource("uhd")->raster->format);
}

// The frames' format changes mid-stream: the row restarts once, and the
// frame that started the restart plays after it: nothing is lost.
TEST_F(DtModule, PlayoutFollowsAFormatChangeWithoutLosingAFrame) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "a", "id": 1, "format": "HD1080_50i"},
                                                      {"name": "b", "id": 2, "format": "HD1080_50p"}], "cards": [)" +
                        CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}}), R"({"strict_poison": 1})") + "]}");
  const simcard::Source& a = *rig->FindSource("a");
  const simcard::Source& b = *rig->FindSource("b");
  Wire wire(*rig, "100/out", {&a, &b});
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  player.Play(*rig, a, eKXCC_HDYC, 2, 20);
  player.Join();
  player.Play(*rig, b, eKXCC_HDYC, 2, 20);
  player.Join();
  ASSERT_TRUE(wire.frames.WaitFor(39)) << wire.frames.Get();
  player.Close();
  const simcard::Verdict va = wire.Of(a.raster->format), vb = wire.Of(b.raster->format);
  EXPECT_EQ(va.received, 20) << va.Text();
  EXPECT_GE(vb.received, 19) << vb.Text();
  EXPECT_EQ(va.lost + vb.lost + va.repeated + vb.repeated + va.corrupted + vb.corrupted + wire.BlackBeforeLast(), 0)
      << va.Text() << vb.Text() << wire.Text();
  int64_t io = 0;
  rig->FindCard("100")->PropertyGet("port1.io_std", &io);
  EXPECT_EQ(io, 0x32) << "the port was set to 1080p50";
  std::lock_guard<std::mutex> g(wire.lock);
  int changes = 0, last = 0;
  for (const Wire::Sent& s : wire.sent) {
    if (!s.signal) continue;
    if (last && s.format != last) ++changes;
    last = s.format;
  }
  EXPECT_EQ(changes, 1);
}

// DeviceClose ends the queue before the device, empties the slot and wakes
// a put that waits for it without letting it fill the slot: after the next
// open no frame from before the close plays. Stepped: the test says when
// the card takes a frame, so a put is waiting when the close comes.
TEST_F(DtModule, NoFrameFromBeforeACloseIsPlayedAfterIt) {
  auto rig = RigInstall(
      R"({"clock": "stepped", "sources": [{"name": "a", "id": 1, "format": "PAL"}, {"name": "b", "id": 2, "format": "PAL"}],
    "cards": [)" +
      CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}})) + "]}");
  const simcard::Source& a = *rig->FindSource("a");
  const simcard::Source& b = *rig->FindSource("b");
  const simcard::Raster& pal = *a.raster;
  std::mutex lock;
  std::vector<int> sources;  // the source of every frame sent, by its band; 0 marks the close
  rig->FindConnector("100/out")->Monitor([&](const simcard::WireFrame& w) {
    if (!w.signal) return;
    const simcard::BandCode code = simcard::BandRead(w.layout, w.video[0].data(), simcard::kBandTop);
    std::lock_guard<std::mutex> g(lock);
    sources.push_back(code.valid ? code.source : -1);
  });
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  std::vector<CComPtr<IKXFrame>> framesA, framesB;
  for (int n = 0; n < 4; ++n) {
    framesA.push_back(FrameOf(*rig, a, n, eKXCC_UYVY, 2));
    framesB.push_back(FrameOf(*rig, b, n, eKXCC_UYVY, 2));
  }
  caldre::test::Counter played;
  std::atomic<bool> inPut{false}, stop{false};
  auto player = [&](std::vector<CComPtr<IKXFrame>>& frames) {
    return std::thread([&] {
      for (size_t n = 0; !stop.load(); ++n) {
        inPut = true;
        const HRESULT hr = out->ReceiverFramePut(frames[n % frames.size()], -1, nullptr);
        inPut = false;
        if (FAILED(hr)) break;
        played.Add();
      }
    });
  };
  // The first put opens the port and fills the slot; a boundary then takes
  // the frame and lets the waiting put through (a boundary that came before
  // the card's thread was back waiting takes nothing: the next one does).
  auto playSteps = [&](int from, int steps) {
    ASSERT_TRUE(played.WaitFor(from + 1));
    for (int i = 1; i <= steps; ++i) {
      while (played.Get() < from + i + 1) {
        rig->clock().StepFrames(pal, 1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (played.Get() < from + i + 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      }
    }
  };
  std::thread playerA = player(framesA);
  playSteps(0, 5);
  // A put waits for the slot (no boundary comes): the close wakes it, and the
  // player ends there. The put is given time to reach its wait.
  while (!inPut.load()) std::this_thread::yield();
  Sleep(200);
  stop = true;
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  playerA.join();
  {
    std::lock_guard<std::mutex> g(lock);
    sources.push_back(0);
  }
  stop = false;
  const int before = played.Get();
  std::thread playerB = player(framesB);
  playSteps(before, 6);
  stop = true;
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  playerB.join();
  CComQIPtr<IKXDevice>(out)->DeviceClose();
  std::lock_guard<std::mutex> g(lock);
  const auto close = std::find(sources.begin(), sources.end(), 0);
  ASSERT_NE(close, sources.end());
  EXPECT_GE(std::count(close, sources.end(), 2), 4);
  EXPECT_EQ(std::count(close, sources.end(), 1), 0) << "a frame of before the close played after it";
}

// --- loopbacks through other cards ------------------------------------------------------------

// The test card's output into a DekTec input.
TEST_F(DtModule, FromAnotherVendorsOutput) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 6, "format": "HD1080_50i"}],
    "cards": [)" + CardJson("DTA-2154", "100", Ports({{"in", "sdi-in"}}), R"({"strict_poison": 1})") +
                        R"(,
              {"vendor": "test", "model": "LOOP", "serial": "LOOP", "connectors": [{"name": "out0", "kind": "sdi-out"}]}],
    "cables": [{"from": "LOOP/out0", "to": "100/in"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  CComPtr<IKXReceiver> loopOut;
  ASSERT_EQ(loopOut.CoCreateInstance(CLSID_KXRenderTest), S_OK);
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int64_t n = 0; !stop.load(); ++n) {
      CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, gen, n, FormatOf(gen, eKXCC_UYVY), 16);
      if (!f || FAILED(loopOut->ReceiverFramePut(f, -1, nullptr))) break;
    }
  });
  // The capture opens on the running signal (its port takes up its standard).
  while (!rig->FindConnector("LOOP/out0")->Running()) Sleep(1);
  LiveInput live;
  ASSERT_EQ(live.Create(), S_OK);
  ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
  live.Read(gen, simcard::CheckerOptions{}, 1, true, false, true);
  const bool arrived = live.checked.WaitFor(40, caldre::test::kFrameWaitSeconds);
  stop = true;
  live.Close();
  CComQIPtr<IKXDevice>(loopOut)->DeviceClose();
  player.join();
  ASSERT_TRUE(arrived) << live.checked.Get();
  std::lock_guard<std::mutex> g(live.lock);
  const simcard::Verdict& v = live.checker->verdict();
  EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  const simcard::Counters k = rig->FindConnector("100/in")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0);
}

// A DekTec output into the test card's input and into another DekTec
// card's input at once: both read what was played.
TEST_F(DtModule, IntoAnotherVendorsInputAndAnotherDekTecCard) {
  auto rig = RigInstall(
      R"({"clock": "free", "sources": [{"name": "gen", "id": 7, "format": "HD1080_50i", "timecode": "03:00:00:00"}],
    "cards": [)" +
      CardJson("DTA-2154", "100", Ports({{"out", "sdi-out"}, {"out2", "sdi-out"}}), R"({"strict_poison": 1})") + ", " +
      CardJson("DTA-2154", "200", Ports({{"in", "sdi-in"}}), R"({"strict_poison": 1})") + R"(,
              {"vendor": "test", "model": "LOOP", "serial": "LOOP", "connectors": [{"name": "in0", "kind": "sdi-in"}]}],
    "cables": [{"from": "100/out", "to": "LOOP/in0"}, {"from": "100/out2", "to": "200/in"}]})");
  const simcard::Source& gen = *rig->FindSource("gen");
  // Two output objects, one on each port of card 100.
  Player first, second;
  ASSERT_EQ(first.Create(), S_OK);
  ASSERT_EQ(second.Create(), S_OK);
  ASSERT_EQ(CComQIPtr<IKXDevice>(second.out)->DeviceSet(0, 1, nullptr), S_OK);
  first.Play(*rig, gen, eKXCC_HDYC, 16, -1);
  second.Play(*rig, gen, eKXCC_UYVY, 16, -1);
  // The captures open on the running signals.
  while (!rig->FindConnector("100/out")->Running() || !rig->FindConnector("100/out2")->Running()) Sleep(1);
  LiveInput loop, dektec;
  ASSERT_EQ(loop.Create(CLSID_KXCaptureTest), S_OK);
  ASSERT_EQ(loop.device->DeviceOpen(nullptr, nullptr), S_OK);
  loop.Read(gen, simcard::CheckerOptions{}, 0, false, false);
  ASSERT_EQ(dektec.Create(), S_OK);
  ASSERT_EQ(dektec.device->DeviceOpen(nullptr, nullptr), S_OK);
  dektec.Read(gen, simcard::CheckerOptions{}, 1, false, false, true);
  const bool arrived = loop.checked.WaitFor(40, caldre::test::kFrameWaitSeconds) && dektec.checked.WaitFor(40, caldre::test::kFrameWaitSeconds);
  loop.Close();
  dektec.Close();
  first.Close();
  second.Close();
  ASSERT_TRUE(arrived) << loop.checked.Get() << " " << dektec.checked.Get();
  // A reader slower than a second a frame (the sanitizers on a loaded
  // machine) holds its output back beyond a put's wait: the put replaces
  // the slot's frame, as the port does, and counts it. Nothing else is lost.
  struct Path {
    LiveInput* live;
    IKXReceiver* out;
  } paths[] = {{&loop, first.out}, {&dektec, second.out}};
  for (const Path& p : paths) {
    const int replaced = StatGet(p.out, u"stat::render.replaced");
    std::lock_guard<std::mutex> g(p.live->lock);
    const simcard::Verdict& v = p.live->checker->verdict();
    EXPECT_LE(v.lost, replaced) << v.Text();
    EXPECT_EQ(v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
    EXPECT_EQ(v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
    if (v.lost == 0) {
      EXPECT_EQ(v.audioBreaks, 0) << v.Text();
    }
  }
  for (const char* c : {"100/out", "100/out2", "200/in"}) {
    const simcard::Counters k = rig->FindConnector(c)->counters();
    EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0) << c;
  }
}

// --- claims ------------------------------------------------------------------------------------

TEST_F(DtModule, AnOutputPortIsClaimedAgainstEveryOtherUser) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "PAL"}], "cards": [)" +
                        CardJson("DTA-2154", "1000", Ports({{"a", "sdi-out"}, {"b", "sdi-out"}})) + ", " +
                        CardJson("DTA-2154", "2000", Ports({{"a", "sdi-out"}})) + "]}");
  const simcard::Source& gen = *rig->FindSource("gen");
  auto object = [&](int index) {
    CComPtr<IKXReceiver> out;
    EXPECT_EQ(out.CoCreateInstance(CLSID_KXRenderDT), S_OK);
    CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
    EXPECT_EQ(CComQIPtr<IKXDevice>(out)->DeviceSet(0, index, nullptr), S_OK);
    return out;
  };
  CComPtr<IKXFrame> frame = FrameOf(*rig, gen, 0, eKXCC_UYVY, 2);
  CComPtr<IKXReceiver> a = object(0), b = object(0), other = object(1), card2 = object(2);
  EXPECT_FALSE(LockHeld(1000, 0));
  ASSERT_EQ(a->ReceiverFramePut(frame, -1, nullptr), S_OK);
  EXPECT_TRUE(LockHeld(1000, 0));
  // The second object of the port: refused, counted, nothing queued for it.
  EXPECT_EQ(b->ReceiverFramePut(frame, -1, nullptr), kPortInUse);
  EXPECT_EQ(b->ReceiverFramePut(frame, -1, nullptr), kPortInUse);
  EXPECT_EQ(StatGet(b, u"stat::render.open_failed"), 2);
  // Another index, another serial: free.
  EXPECT_EQ(other->ReceiverFramePut(frame, -1, nullptr), S_OK);
  EXPECT_EQ(card2->ReceiverFramePut(frame, -1, nullptr), S_OK);
  // DeviceOpen of a playing device: the next frame reopens it and keeps the claim.
  EXPECT_EQ(CComQIPtr<IKXDevice>(a)->DeviceOpen(nullptr, nullptr), S_OK);
  EXPECT_EQ(a->ReceiverFramePut(frame, -1, nullptr), S_OK);
  // Selecting another port closes the first and gives it back.
  EXPECT_EQ(CComQIPtr<IKXDevice>(a)->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_FALSE(LockHeld(1000, 0));
  EXPECT_EQ(b->ReceiverFramePut(frame, -1, nullptr), S_OK) << "the port is free again";
  CComQIPtr<IKXDevice>(b)->DeviceClose();
  EXPECT_FALSE(LockHeld(1000, 0));
  for (auto* o : {a.p, other.p, card2.p}) CComQIPtr<IKXDevice>(o)->DeviceClose();
  EXPECT_FALSE(LockHeld(1000, 1));
  EXPECT_FALSE(LockHeld(2000, 0));
}

// A second process holds the port: refused here until it ends, even
// without closing anything.
TEST_F(DtModule, AClaimOfAnotherProcessHoldsUntilItEnds) {
  const std::string rigText = R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "PAL"}], "cards": [)" +
                              CardJson("DTA-2154", "3000", Ports({{"a", "sdi-out"}})) + "]}";
  auto rig = RigInstall(rigText);
  const std::string path = caldre::test::ScratchDir() + "/claim_rig.json";
  std::ofstream(path) << rigText;
  // The helper: its rig from the file, its answers on a pipe, held until
  // its standard input ends.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "CALDRE_SIMCARD_RIG=", 19) != 0) env.push_back(*e);
  env.push_back("CALDRE_SIMCARD_RIG=" + path);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = caldre::test::ProgramDir() + "/dt_claim_helper";
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  std::string answer;
  char c = 0;
  while (read(fromChild[0], &c, 1) == 1 && c != '\n') answer += c;
  close(fromChild[0]);
  EXPECT_EQ(answer, "put 0x00000000");
  EXPECT_TRUE(LockHeld(3000, 0));
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  CComPtr<IKXFrame> frame = FrameOf(*rig, *rig->FindSource("gen"), 0, eKXCC_UYVY, 2);
  EXPECT_EQ(out->ReceiverFramePut(frame, -1, nullptr), kPortInUse);
  // The helper ends without closing.
  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out->ReceiverFramePut(frame, -1, nullptr), S_OK);
  CComQIPtr<IKXDevice>(out)->DeviceClose();
}

// A failed open (the card is busy) gives the port back at once.
TEST_F(DtModule, AFailedOpenFreesThePort) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "PAL"}], "cards": [)" +
                        CardJson("DTA-2154", "4000", Ports({{"a", "sdi-out"}})) + "]}");
  // The port runs for someone who is not a matrix process of ours.
  simcard::ChannelConfig elsewhere;
  elsewhere.raster = rig->FindSource("gen")->raster;
  ASSERT_EQ(rig->FindConnector("4000/a")->Start(elsewhere), simcard::Result::Ok);
  CComPtr<IKXReceiver> out;
  ASSERT_EQ(out.CoCreateInstance(CLSID_KXRenderDT), S_OK);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  CComPtr<IKXFrame> frame = FrameOf(*rig, *rig->FindSource("gen"), 0, eKXCC_UYVY, 2);
  EXPECT_EQ(out->ReceiverFramePut(frame, -1, nullptr), E_FAIL);
  EXPECT_FALSE(LockHeld(4000, 0));
  EXPECT_EQ(StatGet(out, u"stat::render.open_failed"), 1);
  rig->FindConnector("4000/a")->Stop();
}

// --- threads ---------------------------------------------------------------------------------------

// Objects closed, switched and released while their rows restart: every
// start restarts the capture's row at its first frame, every format
// change the output's.
TEST_F(DtModule, CloseSwitchAndReleaseDuringRestarts) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 4, "format": "HD1080_50i"},
                                                      {"name": "a", "id": 1, "format": "PAL"},
                                                      {"name": "b", "id": 2, "format": "HD720_50p"}],
    "cards": [)" +
                        CardJson("DTA-2154", "100",
                                 Ports({{"out", "sdi-out"}}) + R"(, {"name": "in", "kind": "sdi-in", "source": "cam"},
                                                      {"name": "in2", "kind": "sdi-in", "source": "cam"})",
                                 R"({"strict_poison": 1})") +
                        "]}");
  for (int round = 0; round < 6; ++round) {
    LiveInput live;
    ASSERT_EQ(live.Create(), S_OK);
    ASSERT_EQ(live.device->DeviceOpen(nullptr, nullptr), S_OK);
    live.Read(*rig->FindSource("cam"), simcard::CheckerOptions{}, 1);
    live.checked.WaitFor(1 + round % 3, 30);
    if (round % 3 == 1) {
      EXPECT_EQ(live.device->DeviceSet(0, 1, nullptr), S_OK);
    }
    if (round % 3 == 2) live.device->DeviceClose();
    live.Stop();
    live.device.Release();
    live.source.Release();
  }
  Player player;
  ASSERT_EQ(player.Create(), S_OK);
  std::thread closer;
  std::atomic<bool> done{false};
  player.thread = std::thread([&] {
    for (int n = 0; n < 40 && !done.load(); ++n) {
      const simcard::Source& s = *rig->FindSource(n % 2 ? "a" : "b");
      CComPtr<IKXFrame> f = FrameOf(*rig, s, n, eKXCC_UYVY, 2);
      player.out->ReceiverFramePut(f, -1, nullptr);
    }
  });
  closer = std::thread([&] {
    for (int i = 0; i < 5; ++i) {
      Sleep(20);
      CComQIPtr<IKXDevice>(player.out)->DeviceClose();
      CComQIPtr<IKXDevice>(player.out)->DeviceSet(0, 0, nullptr);
    }
  });
  closer.join();
  done = true;
  player.Join();
  player.out.Release();
  for (const char* c : {"100/out", "100/in", "100/in2"}) {
    const simcard::Counters k = rig->FindConnector(c)->counters();
    EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop + k.leakedAtClose, 0) << c;
  }
  EXPECT_FALSE(LockHeld(100, 0));
}

// Objects of one port on several threads: one plays, the others are
// refused, and the port is free once it closes.
TEST_F(DtModule, ClaimsAcrossThreads) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "gen", "id": 9, "format": "PAL"}], "cards": [)" +
                        CardJson("DTA-2154", "5000", Ports({{"a", "sdi-out"}})) + "]}");
  const simcard::Source& gen = *rig->FindSource("gen");
  constexpr int kThreads = 6;
  std::vector<CComPtr<IKXReceiver>> outs(kThreads);
  for (auto& o : outs) {
    ASSERT_EQ(o.CoCreateInstance(CLSID_KXRenderDT), S_OK);
    CComQIPtr<IKXProps>(o)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  }
  std::atomic<int> playing{0}, refused{0};
  caldre::test::Gate go;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      CComPtr<IKXFrame> f = FrameOf(*rig, gen, i, eKXCC_UYVY, 2);
      go.Wait();
      const HRESULT hr = outs[static_cast<size_t>(i)]->ReceiverFramePut(f, -1, nullptr);
      (hr == S_OK ? playing : refused) += hr == S_OK || hr == kPortInUse ? 1 : 0;
    });
  go.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(playing.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_TRUE(LockHeld(5000, 0));
  for (auto& o : outs) CComQIPtr<IKXDevice>(o)->DeviceClose();
  EXPECT_FALSE(LockHeld(5000, 0));
}

}  // namespace
