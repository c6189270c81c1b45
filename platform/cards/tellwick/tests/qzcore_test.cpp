// The Tellwick device library over small rigs: devices and their records,
// read channels whose buffers a client reads by their events, write
// channels whose memory goes on the wire, the buffers' time and poison,
// the errors, removal and misuse. What arrives is judged by the card
// core's checkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardrig.h"
#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"
#include "tellwick/qzcore.h"

#ifndef ERROR_DEV_NOT_EXIST
#define ERROR_DEV_NOT_EXIST 55L
#endif

namespace {

using caldre::test::RigInstall;

class Qz : public ::testing::Test {
 protected:
  void TearDown() override {
    while (qzClose()) {
    }
    simcard::ProcessRigSet(nullptr);
  }
};

// One card, one input fed by a source of `format`, one output.
std::string OneCard(const char* clock, const char* format, const std::string& properties = "{}",
                    const std::string& faults = "[]", const std::string& reference = "{\"genlock\": true}") {
  return std::string(R"({"clock": ")") + clock + R"(", "sources": [{"name": "cam", "id": 3, "format": ")" + format +
         R"("}], "cards": [{"vendor": "tellwick", "model": "QZ-2", "serial": "Q1", "properties": )" + properties +
         R"(, "reference": )" + reference +
         R"(, "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "out0", "kind": "sdi-out"}]}],
      "faults": )" + faults + "}";
}

QzVideoChannelSettings VideoRead(int input, uint32_t standard) {
  QzVideoChannelSettings s{};
  EXPECT_EQ(qzGetVideoInputChannelSettings(0, &s), 1);
  s.input = static_cast<uint32_t>(input);
  s.standard = standard;
  return s;
}

QzAudioChannelSettings AudioRead(int input) {
  QzAudioChannelSettings s{};
  s.input = static_cast<uint32_t>(input);
  s.sampleRate = 48000;
  s.bytesPerSecond = 192000;
  s.blockAlign = 4;
  s.bitsPerSample = 16;
  s.channels = 2;
  return s;
}

QzVideoOutputSettings VideoWrite(int output, uint32_t standard, uint32_t pixelFormat = kQzPixelYuv422) {
  QzVideoOutputSettings s{};
  s.output = static_cast<uint32_t>(output);
  s.syncType = 2;
  s.pixelFormat = pixelFormat;
  s.standard = standard;
  s.value72 = 92;
  s.value80 = 0x800080;
  return s;
}

QzAudioOutputSettings AudioWrite(int output) {
  QzAudioOutputSettings s{};
  s.output = static_cast<uint32_t>(output);
  s.sampleRate = 48000;
  s.bitsPerSample = 16;
  s.stereoPairs = 1;
  return s;
}

int64_t StampOf(const QzBufferRecord& r) { return __atomic_load_n(&r.stamp, __ATOMIC_ACQUIRE); }
uint32_t BytesOf(const QzBufferRecord& r) { return __atomic_load_n(&r.bytes, __ATOMIC_ACQUIRE); }

// A client of an input's two read channels that waits on the video events,
// copies each buffer within its time (checking the record before and after
// the copy) and shows every whole frame to a checker.
struct Reader {
  const simcard::Raster* raster;
  QZCHANNEL video = 0, audio = 0;
  QzChannelMemory vm{}, am{};
  std::vector<uint8_t> picture, sound;
  std::vector<int64_t> stamps;
  int fieldsHeld = 0;
  int64_t firstFieldStamp = -1;

  Reader(int input, const simcard::Raster* r, uint32_t standard) : raster(r) {
    const QzVideoChannelSettings vs = VideoRead(input, standard);
    const QzAudioChannelSettings as = AudioRead(input);
    video = qzInitVideoChannelForRead(0, &vs);
    audio = qzInitAudioChannelForRead(0, &as);
    EXPECT_NE(video, 0u);
    EXPECT_NE(audio, 0u);
    EXPECT_EQ(qzGetMemory(video, &vm), 1);
    EXPECT_EQ(qzGetMemory(audio, &am), 1);
    picture.resize(static_cast<size_t>(r->width) * 2 * static_cast<size_t>(r->height));
  }
  ~Reader() {
    qzReleaseChannel(video);
    qzReleaseChannel(audio);
  }
  // Audio first: every video event then has its audio.
  bool Start() { return qzStart(audio) == 1 && qzStart(video) == 1; }
  int Above() const { return raster->sd && raster->fieldOrder == 2 ? 1 : 0; }

  // Waits for one buffer and takes it: 1 a whole frame was shown, 0 a part
  // or nothing, -1 no event in time.
  int Take(simcard::StreamChecker& check, DWORD timeoutMs = 5000) {
    HANDLE events[2] = {vm.event0, vm.event1};
    const DWORD w = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) return -1;
    const int i = static_cast<int>(w - WAIT_OBJECT_0);
    const QzBufferRecord& rec = vm.records[i];
    const int64_t stamp = StampOf(rec);
    if (BytesOf(rec) == 0) return 0;
    const size_t row = static_cast<size_t>(raster->width) * 2;
    const uint32_t audioBytes = BytesOf(am.records[i]);
    std::vector<uint8_t> block(am.buffer + static_cast<size_t>(i) * am.step, am.buffer + static_cast<size_t>(i) * am.step + audioBytes);
    if (raster->Interlaced()) {
      if (i == 0) fieldsHeld = 0, sound.clear(), firstFieldStamp = stamp;
      for (size_t m = static_cast<size_t>(i); m < vm.size / row; m += 2) {
        const int r = static_cast<int>(m) - Above();
        if (r >= 0 && r < raster->height) std::memcpy(picture.data() + static_cast<size_t>(r) * row, vm.buffer + m * row, row);
      }
    } else {
      std::memcpy(picture.data(), vm.buffer + static_cast<size_t>(i) * vm.step, picture.size());
      sound.clear();
    }
    if (StampOf(rec) != stamp || BytesOf(rec) == 0) return 0;
    sound.insert(sound.end(), block.begin(), block.end());
    stamps.push_back(stamp);
    if (raster->Interlaced() && (i == 0 || fieldsHeld != 1)) {
      fieldsHeld = i == 0 ? 1 : 0;
      return 0;
    }
    simcard::FrameView v;
    v.video[0] = picture.data();
    v.layout.packing = simcard::Packing::UYVY;
    v.layout.width = raster->width;
    v.layout.height = raster->height;
    v.layout.bt601 = raster->sd;
    v.audio = sound.data();
    v.audioChannels = 2;
    v.audioBits = 16;
    v.audioSamples = static_cast<int>(sound.size() / 4);
    check.Frame(v);
    fieldsHeld = 0;
    return 1;
  }
};

TEST_F(Qz, NoRigMeansNoDevices) {
  simcard::ProcessRigSet(nullptr);
  EXPECT_EQ(qzInitEx(0x20001), 0);
  QzDeviceInfo info{};
  SetLastError(0);
  EXPECT_EQ(qzGetDeviceInformation(0, &info), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(qzOpenDevice(0), 0);
}

// Devices are the tellwick cards in rig order; type, inputs, outputs and
// every information byte come from the bag or the connector kinds.
TEST_F(Qz, DevicesAndTheirInformation) {
  RigInstall(R"({"cards": [
    {"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [{"name": "rx0", "kind": "sdi-in"}]},
    {"vendor": "tellwick", "model": "VRX7 Quad", "serial": "T1",
     "properties": {"device_type": 3333, "in1.28": 1, "in1.6": 0, "out0.6": 1, "out1.11": 0, "out1.30": 1},
     "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "hd", "kind": "hdmi-in"},
                    {"name": "out0", "kind": "sdi-out"}, {"name": "ref", "kind": "reference"},
                    {"name": "out1", "kind": "sdi-out"}]},
    {"vendor": "tellwick", "model": "QZ", "serial": "T2", "connectors": []}]})");
  ASSERT_EQ(qzInitEx(0x20001), 2);
  QzDeviceInfo info{};
  ASSERT_EQ(qzGetDeviceInformation(0, &info), 1);
  EXPECT_EQ(info.type, 3333);
  EXPECT_STREQ(info.name, "VRX7 Quad");
  EXPECT_EQ(info.inputs, 2);
  EXPECT_EQ(info.outputs, 2);
  ASSERT_EQ(qzGetDeviceInformation(1, &info), 1);
  EXPECT_EQ(info.type, kQzDeviceType4);
  EXPECT_EQ(info.inputs + info.outputs, 0);

  struct InputCase {
    int input, embedded, digital, sd, p720, i1080, p1080, analogue, digitalAudio;
  } inputs[] = {{0, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 1, 0, 1, 1, 1, 1, 1, 0}};
  for (const InputCase& c : inputs) {
    QzInputInfo in{};
    ASSERT_EQ(qzGetInputInformation(0, static_cast<uint16_t>(c.input), &in), 1);
    EXPECT_EQ(in.embeddedAudio, c.embedded) << c.input;
    EXPECT_EQ(in.digitalVideo, c.digital) << c.input;
    EXPECT_EQ(in.sd + in.hd720p + in.hd1080i + in.hd1080p, c.sd + c.p720 + c.i1080 + c.p1080) << c.input;
    EXPECT_EQ(in.analogueAudio, c.analogue) << c.input;
    EXPECT_EQ(in.digitalAudio, c.digitalAudio) << c.input;
  }
  struct OutputCase {
    int output, sdi, analogue, p720, digitalAudio;
  } outputs[] = {{0, 1, 1, 1, 0}, {1, 1, 0, 0, 1}};
  for (const OutputCase& c : outputs) {
    QzOutputInfo out{};
    ASSERT_EQ(qzGetOutputInformation(0, static_cast<uint16_t>(c.output), &out), 1);
    EXPECT_EQ(out.sdi, c.sdi) << c.output;
    EXPECT_EQ(out.analogue, c.analogue) << c.output;
    EXPECT_EQ(out.hd720p, c.p720) << c.output;
    EXPECT_EQ(out.digitalAudio, c.digitalAudio) << c.output;
    EXPECT_EQ(out.sd, 1) << c.output;
  }
  QzInputInfo none{};
  SetLastError(0);
  EXPECT_EQ(qzGetInputInformation(0, 2, &none), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Every refusal with its error, nothing half made.
TEST_F(Qz, RefusalsCarryTheirErrors) {
  RigInstall(OneCard("free", "PAL"));
  QzVideoChannelSettings video{};
  video.standard = kQzStandard576i;
  SetLastError(0);
  EXPECT_EQ(qzInitVideoChannelForRead(0, &video), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY)) << "not initialised";
  ASSERT_EQ(qzInitEx(0x20001), 1);
  EXPECT_EQ(qzInitVideoChannelForRead(0, &video), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY)) << "device not opened";
  ASSERT_EQ(qzOpenDevice(0), 1);

  struct Case {
    const char* name;
    QZCHANNEL (*call)();
    DWORD error;
  } cases[] = {
      {"input outside the device", [] { QzVideoChannelSettings s = VideoRead(1, kQzStandard576i); return qzInitVideoChannelForRead(0, &s); }, ERROR_INVALID_PARAMETER},
      {"unknown standard", [] { QzVideoChannelSettings s = VideoRead(0, 0x4); return qzInitVideoChannelForRead(0, &s); }, ERROR_INVALID_PARAMETER},
      {"device outside", [] { QzVideoChannelSettings s = VideoRead(0, kQzStandard576i); return qzInitVideoChannelForRead(1, &s); }, ERROR_INVALID_PARAMETER},
      {"44.1 kHz audio", [] { QzAudioChannelSettings s = AudioRead(0); s.sampleRate = 44100; return qzInitAudioChannelForRead(0, &s); }, ERROR_INVALID_PARAMETER},
      {"no stereo pair", [] { QzAudioOutputSettings s = AudioWrite(0); s.stereoPairs = 0; return qzInitAudioChannelForWrite(0, &s); }, ERROR_INVALID_PARAMETER},
      {"pixel format 3", [] { QzVideoOutputSettings s = VideoWrite(0, kQzStandard576i, 3); return qzInitVideoChannelForWrite(0, &s); }, ERROR_INVALID_PARAMETER},
      {"null settings", [] { return qzInitVideoChannelForWrite(0, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }

  // A second reader of an input, of either kind, is busy; the first one
  // released, the input is free again.
  const QzVideoChannelSettings vs = VideoRead(0, kQzStandard576i);
  const QZCHANNEL first = qzInitVideoChannelForRead(0, &vs);
  ASSERT_NE(first, 0u);
  SetLastError(0);
  EXPECT_EQ(qzInitVideoChannelForRead(0, &vs), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(qzReleaseChannel(first), 1);
  const QZCHANNEL again = qzInitVideoChannelForRead(0, &vs);
  EXPECT_NE(again, 0u);

  // Released handles and handles never given are refused and counted;
  // handle 0 is accepted by release alone and counts nothing.
  EXPECT_EQ(qzReleaseChannel(0), 0);
  EXPECT_EQ(QzSimMisuseGet().unknownHandles, 0);
  QzChannelStatus status{};
  SetLastError(0);
  EXPECT_EQ(qzGetChannelStatus(first, &status), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(qzReleaseChannel(first), 0);
  EXPECT_EQ(qzStart(0x1234), 0);
  EXPECT_EQ(QzSimMisuseGet().unknownHandles, 3);
  EXPECT_EQ(qzReleaseChannel(again), 1);
  EXPECT_EQ(qzCloseDevice(0), 1);
  EXPECT_EQ(QzSimMisuseGet().leakedChannels, 0);

  // A channel left open when its device closes is released and counted.
  ASSERT_EQ(qzOpenDevice(0), 1);
  ASSERT_NE(qzInitVideoChannelForRead(0, &vs), 0u);
  EXPECT_EQ(qzCloseDevice(0), 1);
  EXPECT_EQ(QzSimMisuseGet().leakedChannels, 1);
}

// Every standard of the table read by a client that takes each buffer in
// its time: every frame once, in order, fields of one frame, its audio
// whole; the stamps rise by a frame (progressive) or by a field.
TEST_F(Qz, ReadChannelsDeliverEveryFrameOfEveryStandard) {
  struct Case {
    const char* format;
    uint32_t standard;
  } cases[] = {
      {"HD1080_50i", kQzStandard1080i50}, {"HD1080_5994i", kQzStandard1080i5994}, {"HD720_5994p", kQzStandard720p5994},
      {"HD1080_50p", kQzStandard1080p50}, {"PAL", kQzStandard576i},             {"NTSC", kQzStandard480i},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto rig = RigInstall(OneCard("free", c.format));
    ASSERT_EQ(qzInitEx(0x20001), 1);
    ASSERT_EQ(qzOpenDevice(0), 1);
    const simcard::Raster* raster = simcard::RasterFind(std::string_view(c.format));
    {
      Reader reader(0, raster, c.standard);
      QzChannelStatus status{};
      ASSERT_EQ(qzGetChannelStatus(reader.video, &status), 1);
      EXPECT_EQ(status.standard, c.standard);
      ASSERT_TRUE(reader.Start());
      simcard::StreamChecker check(*rig->FindSource("cam"), {});
      int frames = 0;
      for (int guard = 0; frames < 12 && guard < 100; ++guard) {
        const int r = reader.Take(check);
        ASSERT_GE(r, 0);
        frames += r;
      }
      const simcard::Verdict& v = check.verdict();
      EXPECT_EQ(v.received, 12) << v.Text();
      EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
      EXPECT_EQ(v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
      const int64_t step = raster->FrameNs(1) / (raster->Interlaced() ? 2 : 1);
      for (size_t i = 1; i < reader.stamps.size(); ++i) EXPECT_NEAR(reader.stamps[i] - reader.stamps[i - 1], step, 1) << i;
    }
    QzSimCounters k{};
    ASSERT_TRUE(QzSimCountersGet(0, kQzSimVideoRead, 0, &k));
    EXPECT_GE(k.events, 12 * (raster->Interlaced() ? 2 : 1));
    EXPECT_EQ(k.poisoned, 0) << "under the free clock a buffer is refilled when its client has moved on";
    EXPECT_EQ(qzCloseDevice(0), 1);
    ASSERT_EQ(qzClose(), 1);
    const simcard::Counters core = rig->FindConnector("Q1/in0")->counters();
    EXPECT_EQ(core.doubleReturn + core.unknownBuffer + core.useAfterClose + core.leakedAtClose + core.leakedAtStop, 0);
    EXPECT_EQ(QzSimMisuseGet().leakedChannels + QzSimMisuseGet().unknownHandles, 0);
  }
}

// A buffer's time ends at the next event: its record then reads 0 bytes
// and its bytes the poison; a client that writes into it is counted at the
// refill. Stepped clock: the test makes the card's time.
TEST_F(Qz, BuffersArePoisonedWhenTheirTimeEnds) {
  struct Case {
    const char* format;
    uint32_t standard;
  } cases[] = {{"HD720_50p", kQzStandard720p50}, {"HD1080_50i", kQzStandard1080i50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto rig = RigInstall(OneCard("stepped", c.format));
    const simcard::Raster* raster = simcard::RasterFind(std::string_view(c.format));
    ASSERT_EQ(qzInitEx(0x20001), 1);
    ASSERT_EQ(qzOpenDevice(0), 1);
    {
      Reader reader(0, raster, c.standard);
      ASSERT_TRUE(reader.Start());
      const int64_t field = raster->FrameNs(1) / (raster->Interlaced() ? 2 : 1);
      auto event = [&](int i) { return WaitForSingleObject(i ? reader.vm.event1 : reader.vm.event0, 5000) == WAIT_OBJECT_0; };
      rig->clock().Step(1);  // the first boundary (and field) of the card
      ASSERT_TRUE(event(0));
      EXPECT_GT(BytesOf(reader.vm.records[0]), 0u);
      const uint8_t* b0 = reader.vm.buffer;  // interlaced: line 0, a line of buffer 0
      EXPECT_FALSE(simcard::LooksPoisoned(b0, 64));
      rig->clock().Step(field - 1);
      ASSERT_TRUE(event(1));
      EXPECT_EQ(BytesOf(reader.vm.records[0]), 0u) << "buffer 0's time ended with buffer 1's event";
      EXPECT_TRUE(simcard::LooksPoisoned(b0, 64));
      EXPECT_TRUE(simcard::LooksPoisoned(reader.am.buffer, 64));
      // A late write into buffer 0 shows at its refill.
      std::memset(const_cast<uint8_t*>(b0), 0xA0, 16);
      rig->clock().Step(field);
      ASSERT_TRUE(event(0));
      EXPECT_FALSE(simcard::LooksPoisoned(b0, 64));
      QzSimCounters k{};
      ASSERT_TRUE(QzSimCountersGet(0, kQzSimVideoRead, 0, &k));
      EXPECT_EQ(k.writesAfterReturn, 1);
      EXPECT_EQ(k.poisoned, 4) << "two video and two audio buffers";
    }
    qzCloseDevice(0);
    qzClose();
  }
}

// The status tells the standard at the input (0 without signal) and the
// audio pacing of the bag; a channel of the old standard gets no event
// after a format change.
TEST_F(Qz, StatusTellsTheStandardAtTheInput) {
  auto rig = RigInstall(OneCard("free", "HD1080_5994i", R"({"in0.audio_pacing": 1})",
                                R"([{"kind": "signal_loss", "connector": "Q1/in0", "at": 6, "frames": 0}])"));
  ASSERT_EQ(qzInitEx(0x20001), 1);
  ASSERT_EQ(qzOpenDevice(0), 1);
  {
    Reader reader(0, simcard::RasterFind(std::string_view("HD1080_5994i")), kQzStandard1080i5994);
    QzChannelStatus status{};
    ASSERT_EQ(qzGetChannelStatus(reader.audio, &status), 1);
    EXPECT_EQ(status.standard, kQzStandard1080i5994);
    EXPECT_EQ(status.audioPacing, 1);
    ASSERT_TRUE(reader.Start());
    simcard::StreamChecker check(*rig->FindSource("cam"), {});
    // Frames 0 to 5, then no event: no signal. (The first frame's first
    // field may come before the video channel runs.)
    int frames = 0;
    for (int r; (r = reader.Take(check, 1000)) >= 0;) frames += r;
    EXPECT_GE(frames, 5) << check.verdict().Text();
    EXPECT_LE(frames, 6) << check.verdict().Text();
    EXPECT_EQ(check.verdict().lost + check.verdict().corrupted, 0) << check.verdict().Text();
    ASSERT_EQ(qzGetChannelStatus(reader.video, &status), 1);
    EXPECT_EQ(status.standard, 0u);
  }
  qzCloseDevice(0);
  qzClose();

  rig = RigInstall(OneCard("free", "HD1080_50i", "{}",
                           R"([{"kind": "format_change", "connector": "Q1/in0", "at": 4, "format": "HD720_50p"}])"));
  ASSERT_EQ(qzInitEx(0x20001), 1);
  ASSERT_EQ(qzOpenDevice(0), 1);
  {
    Reader reader(0, simcard::RasterFind(std::string_view("HD1080_50i")), kQzStandard1080i50);
    ASSERT_TRUE(reader.Start());
    simcard::StreamChecker check(*rig->FindSource("cam"), {});
    while (reader.Take(check, 300) >= 0) {
    }
    QzChannelStatus status{};
    ASSERT_EQ(qzGetChannelStatus(reader.video, &status), 1);
    EXPECT_EQ(status.standard, kQzStandard720p50);
    // Frames 0 to 3 carry the old standard (the first may come before the
    // video channel runs); nothing after them.
    EXPECT_GE(check.verdict().received, 3) << check.verdict().Text();
    EXPECT_LE(check.verdict().received, 4) << check.verdict().Text();
  }
  qzCloseDevice(0);
  qzClose();
}

// A write channel: the memory the client wrote after event A goes out at
// the next boundary but one, event A is always the first handle, audio halves play at
// 48 kHz (silence where nothing was written, an event per half played).
// A card running 1,000 ppm fast sends the last frame again once every
// 1,000 frames. Stepped clock: the client writes between the steps.
TEST_F(Qz, WriteChannelsPlayTheMemoryAndDriftRepeats) {
  auto rig = RigInstall(OneCard("stepped", "HD720_50p", "{}", "[]", R"({"genlock": false, "drift_ppm": 1000})"));
  const simcard::Raster* raster = simcard::RasterFind(std::string_view("HD720_50p"));
  const simcard::Source& cam = *rig->FindSource("cam");
  simcard::CheckerOptions options;
  options.depth = simcard::Depth::Marks;
  options.checkAudio = false;
  simcard::StreamChecker wire(cam, options);
  std::vector<int16_t> played;  // channel 0 of every frame on the wire, repeats left out
  std::vector<uint8_t> lastAudio;
  rig->FindConnector("Q1/out0")->Monitor([&](const simcard::WireFrame& w) {
    if (!w.signal) return;
    wire.Frame(simcard::ViewOf(w));
    // A frame sent again carries its sound again.
    const bool silent = std::all_of(w.audio.begin(), w.audio.end(), [](uint8_t x) { return x == 0; });
    if (!silent && w.audio == lastAudio) return;
    lastAudio = w.audio;
    for (int i = 0; i < w.audioSamples; ++i) {
      int16_t v;
      std::memcpy(&v, w.audio.data() + static_cast<size_t>(i) * 4, 2);
      played.push_back(v);
    }
  });
  ASSERT_EQ(qzInitEx(0x20001), 1);
  ASSERT_EQ(qzOpenDevice(0), 1);
  const QzVideoOutputSettings vs = VideoWrite(0, kQzStandard720p50);
  const QzAudioOutputSettings as = AudioWrite(0);
  const QZCHANNEL video = qzInitVideoChannelForWrite(0, &vs);
  const QZCHANNEL audio = qzInitAudioChannelForWrite(0, &as);
  ASSERT_NE(video, 0u);
  ASSERT_NE(audio, 0u);
  QzChannelMemory vm{}, am{};
  ASSERT_EQ(qzGetMemory(video, &vm), 1);
  ASSERT_EQ(qzGetMemory(audio, &am), 1);
  EXPECT_EQ(vm.size, 1280u * 2 * 720);
  EXPECT_EQ(am.step, 2000u * 4);
  EXPECT_EQ(vm.records, nullptr);
  ASSERT_EQ(qzStart(video), 1);
  ASSERT_EQ(qzStart(audio), 1);

  simcard::Layout layout;
  layout.width = 1280;
  layout.height = 720;
  simcard::PictureGenerator gen(layout, cam.id, 0);
  HANDLE a[2] = {vm.event0, vm.event1};
  HANDLE halves[2] = {am.event0, am.event1};
  ASSERT_EQ(WaitForMultipleObjects(2, a, FALSE, 5000), WAIT_OBJECT_0) << "the take at the start sets A (buffer 0)";
  rig->clock().Step(1);  // the card's boundary 0
  int64_t written = 0;   // audio samples written
  bool firstHandle = true;
  auto writeHalf = [&](int h) {
    // Each half the card has played is written again; the first two play
    // before anything was written.
    simcard::RampWrite(am.buffer + static_cast<size_t>(h) * am.step, 2, 16, written, 2000);
    written += 2000;
  };
  constexpr int kFrames = 3000;
  for (int n = 0; n < kFrames; ++n) {
    const DWORD w = WaitForMultipleObjects(2, a, FALSE, 5000);
    ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1) << n << " " << rig->InspectText() << " now " << rig->clock().NowNs();
    firstHandle = firstHandle && w == WAIT_OBJECT_0;
    gen.Write(vm.buffer, n, simcard::Depth::Marks);
    for (DWORD h = WaitForMultipleObjects(2, halves, FALSE, 0); h == WAIT_OBJECT_0 || h == WAIT_OBJECT_0 + 1;
         h = WaitForMultipleObjects(2, halves, FALSE, 0))
      writeHalf(static_cast<int>(h - WAIT_OBJECT_0));
    rig->clock().StepFrames(*raster, 1);
  }
  EXPECT_TRUE(firstHandle);
  qzReleaseChannel(video);
  qzReleaseChannel(audio);
  const simcard::Verdict& v = wire.verdict();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned, 0) << v.Text();
  EXPECT_GE(v.received, kFrames - 2);
  EXPECT_NEAR(static_cast<double>(v.repeated), kFrames / 1000.0, 1.0) << v.Text();
  // Silence first (the two halves nobody wrote, and the take at the start
  // when it came before the audio channel started), then the ramps
  // unbroken; channel 0 alone reads as a one-channel ramp.
  // (The ramp's first sample, counter 0 of channel 0, is 0 too.)
  const size_t lead = static_cast<size_t>(std::find_if(played.begin(), played.end(), [](int16_t x) { return x != 0; }) -
                                          played.begin()) -
                      1;
  EXPECT_TRUE(lead == 4000 || lead == 4000 + 960) << lead;
  ASSERT_LT(lead, played.size());
  const simcard::RampReport rr =
      simcard::RampRead(played.data() + lead, 1, 16, static_cast<int>(played.size() - lead), 0);
  EXPECT_EQ(rr.breaks + rr.wrongChannel, 0);
  EXPECT_GE(rr.samples, 48000 * (kFrames / 50) - 8000);
  QzSimCounters k{};
  ASSERT_TRUE(QzSimCountersGet(0, kQzSimVideoWrite, 0, &k));
  EXPECT_EQ(k.silentHalves, 2);
  EXPECT_GT(k.halvesPlayed, 2);
  qzCloseDevice(0);
  qzClose();
}

// With frame slots the card takes the slot the status named and sets
// event B; slots lie a stride apart.
TEST_F(Qz, SlotsOfAWriteChannelGoOutInTurn) {
  auto rig = RigInstall(OneCard("stepped", "PAL", R"({"out0.video_slots": 3})"));
  const simcard::Raster* raster = simcard::RasterFind(std::string_view("PAL"));
  const simcard::Source& cam = *rig->FindSource("cam");
  simcard::StreamChecker wire(cam, {});
  rig->FindConnector("Q1/out0")->Monitor([&](const simcard::WireFrame& w) {
    if (w.signal) wire.Frame(simcard::ViewOf(w));
  });
  ASSERT_EQ(qzInitEx(0x20001), 1);
  ASSERT_EQ(qzOpenDevice(0), 1);
  const QzVideoOutputSettings vs = VideoWrite(0, kQzStandard576i);
  const QZCHANNEL video = qzInitVideoChannelForWrite(0, &vs);
  QzChannelMemory vm{};
  ASSERT_EQ(qzGetMemory(video, &vm), 1);
  EXPECT_EQ(vm.slotStride % 4096, 0u);
  EXPECT_GE(vm.slotStride, 720u * 2 * 576);
  EXPECT_EQ(vm.size, 3 * vm.slotStride);
  ASSERT_EQ(qzStart(video), 1);
  simcard::Layout layout;
  layout.width = 720;
  layout.height = 576;
  layout.bt601 = true;
  simcard::PictureGenerator gen(layout, cam.id, 0);
  std::vector<uint32_t> slots;
  ASSERT_EQ(WaitForSingleObject(vm.eventB, 5000), WAIT_OBJECT_0) << "the take at the start";
  rig->clock().Step(1);  // the card's boundary 0
  for (int n = 0; n < 8; ++n) {
    ASSERT_EQ(WaitForSingleObject(vm.eventB, 5000), WAIT_OBJECT_0) << n;
    QzChannelStatus status{};
    ASSERT_EQ(qzGetChannelStatus(video, &status), 1);
    slots.push_back(status.slot);
    ASSERT_LT(status.slot, 3u);
    gen.Write(vm.buffer + status.slot * vm.slotStride, n, simcard::Depth::Full);
    rig->clock().StepFrames(*raster, 1);
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 0, 1, 2, 0, 1, 2, 0}));
  qzReleaseChannel(video);
  EXPECT_GE(wire.verdict().received, 7);
  EXPECT_EQ(wire.verdict().lost + wire.verdict().repeated + wire.verdict().corrupted, 0) << wire.verdict().Text();
  QzVideoOutputSettings kept{};
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimVideoWrite, 0, &kept, sizeof kept));
  EXPECT_EQ(kept.standard, kQzStandard576i);
  EXPECT_EQ(kept.value80, 0x800080u);
  qzCloseDevice(0);
  qzClose();
}

// The card removed: the calls answer ERROR_DEV_NOT_EXIST, no event comes,
// releasing still works and nothing is counted as misuse.
TEST_F(Qz, RemovalEndsTheChannels) {
  auto rig = RigInstall(OneCard("realtime", "HD720_50p", "{}", R"([{"kind": "removal", "card": "Q1", "at_ms": 100}])"));
  ASSERT_EQ(qzInitEx(0x20001), 1);
  ASSERT_EQ(qzOpenDevice(0), 1);
  {
    Reader reader(0, simcard::RasterFind(std::string_view("HD720_50p")), kQzStandard720p50);
    ASSERT_TRUE(reader.Start());
    simcard::StreamChecker check(*rig->FindSource("cam"), {});
    while (reader.Take(check, 500) >= 0) {
    }
    QzChannelStatus status{};
    SetLastError(0);
    EXPECT_EQ(qzGetChannelStatus(reader.video, &status), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
    EXPECT_EQ(qzStop(reader.video), 1);
    EXPECT_EQ(qzStart(reader.video), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  }
  EXPECT_EQ(qzOpenDevice(0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  EXPECT_EQ(qzCloseDevice(0), 1);
  EXPECT_EQ(qzClose(), 1);
  EXPECT_EQ(QzSimMisuseGet().leakedChannels + QzSimMisuseGet().unknownHandles, 0);
}

}  // namespace
