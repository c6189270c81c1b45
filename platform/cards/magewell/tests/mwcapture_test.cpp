// The Magewell capture library over small rigs: channels from connectors
// and the card's bag, captures into caller memory judged by the core's
// checker, the 192-sample audio blocks, input switches and signal changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardrig.h"
#include "magewell/mwcapture.h"
#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

class MwCapture : public ::testing::Test {
 protected:
  void SetUp() override { MWCaptureInitInstance(); }
  void TearDown() override {
    MWCaptureExitInstance();
    simcard::ProcessRigSet(nullptr);
  }
};

std::vector<DWORD> Codes(HCHANNEL h, bool video) {
  DWORD codes[64] = {};
  DWORD count = 64;
  EXPECT_EQ(video ? MWGetVideoInputSourceArray(h, codes, &count) : MWGetAudioInputSourceArray(h, codes, &count),
            MW_SUCCEEDED);
  return std::vector<DWORD>(codes, codes + count);
}

// A channel opened on one capture: its notify, capture-done event and the
// caller memory every capture lands in.
struct Capture {
  HCHANNEL h = nullptr;
  HANDLE notifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HNOTIFY notify = 0;
  std::vector<uint8_t> memory;

  Capture(int board, int channel, DWORD bits, bool audio) {
    h = MWOpenChannel(board, channel);
    EXPECT_NE(h, nullptr);
    notify = MWRegisterNotify(h, notifyEvent, bits);
    EXPECT_NE(notify, 0u);
    EXPECT_EQ(MWStartVideoCapture(h, done), MW_SUCCEEDED);
    if (audio) {
      EXPECT_EQ(MWStartAudioCapture(h), MW_SUCCEEDED);
    }
  }
  ~Capture() {
    MWStopAudioCapture(h);
    MWStopVideoCapture(h);
    MWUnregisterNotify(h, notify);
    MWCloseChannel(h);
    CloseHandle(notifyEvent);
    CloseHandle(done);
  }
  // Waits for the next buffered frame and captures it; the view of the
  // memory (rows top-down) or an empty layout when nothing came.
  // As a client does, each pass asks for the signal before it waits, and
  // audio blocks told of are put away (into `pcm`, 8 channels in the
  // card's order, when given) as they come.
  simcard::FrameView Next(DWORD fourcc, bool bottomUp, MWCAP_VIDEO_FRAME_INFO* info = nullptr,
                          std::vector<int32_t>* pcm = nullptr) {
    simcard::FrameView v;
    for (int tries = 0; tries < 200; ++tries) {
      MWCAP_VIDEO_SIGNAL_STATUS before{};
      MWGetVideoSignalStatus(h, &before);
      if (WaitForSingleObject(notifyEvent, 5000) != WAIT_OBJECT_0) return v;
      ULONGLONG bits = 0;
      MWGetNotifyStatus(h, notify, &bits);
      if (bits & kMwNotifyAudioFrameBuffered) {
        MWCAP_AUDIO_CAPTURE_FRAME block{};
        while (MWCaptureAudioFrame(h, &block) == MW_SUCCEEDED) {
          EXPECT_EQ(block.cFrameCount, 192u);
          for (int k = 0; k < 192 && pcm; ++k)
            for (int pair = 0; pair < 4; ++pair) {
              pcm->push_back(static_cast<int32_t>(block.adwSamples[k * 8 + pair]));
              pcm->push_back(static_cast<int32_t>(block.adwSamples[k * 8 + pair + 4]));
            }
        }
      }
      if (!(bits & kMwNotifyVideoFrameBuffered)) continue;
      MWCAP_VIDEO_SIGNAL_STATUS status{};
      MWGetVideoSignalStatus(h, &status);
      if (status.state != MWCAP_VIDEO_SIGNAL_LOCKED) continue;
      MWCAP_VIDEO_BUFFER_INFO buffers{};
      MWGetVideoBufferInfo(h, &buffers);
      MWCAP_VIDEO_FRAME_INFO frame{};
      MWGetVideoFrameInfo(h, buffers.iNewestBufferedFullFrame, &frame);
      if (info) *info = frame;
      const int pitch = fourcc == kMwFourccBGRA ? frame.cx * 4 : frame.cx * 2;
      memory.assign(static_cast<size_t>(pitch) * frame.cy, 0);
      ResetEvent(done);
      if (MWCaptureVideoFrameToVirtualAddress(h, buffers.iNewestBufferedFullFrame, memory.data(),
                                              static_cast<DWORD>(memory.size()), static_cast<DWORD>(pitch), bottomUp, 0,
                                              fourcc, frame.cx, frame.cy) != MW_SUCCEEDED)
        continue;
      if (WaitForSingleObject(done, 5000) != WAIT_OBJECT_0) return v;
      if (bottomUp) {
        std::vector<uint8_t> flipped(memory.size());
        for (int r = 0; r < frame.cy; ++r)
          std::memcpy(flipped.data() + static_cast<size_t>(r) * pitch,
                      memory.data() + static_cast<size_t>(frame.cy - 1 - r) * pitch, static_cast<size_t>(pitch));
        memory.swap(flipped);
      }
      v.video[0] = memory.data();
      v.layout.packing = fourcc == kMwFourccBGRA ? simcard::Packing::BGRA : simcard::Packing::UYVY;
      v.layout.width = frame.cx;
      v.layout.height = frame.cy;
      v.layout.rowBytes = pitch;
      v.layout.bt601 = frame.cy <= 576;
      return v;
    }
    return v;
  }
};

// Channels: one per video input unless the bag groups them; the product id,
// name, board and channel at their offsets; the input codes of each kind
// with "none" first among the audio inputs.
TEST_F(MwCapture, ChannelsComeFromTheCardsConnectors) {
  caldre::test::RigInstall(R"({"cards": [
    {"vendor": "magewell", "model": "Pro Capture Dual HDMI", "serial": "A", "properties": {"product_id": 7, "channel.line": 1},
     "connectors": [{"name": "h0", "kind": "hdmi-in"}, {"name": "h1", "kind": "hdmi-in"}, {"name": "line", "kind": "analog-audio-in"}]},
    {"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [{"name": "rx0", "kind": "sdi-in"}]},
    {"vendor": "magewell", "model": "Pro Capture AIO", "serial": "B", "properties": {"channel.s": 0, "board": 9},
     "connectors": [{"name": "h", "kind": "hdmi-in"}, {"name": "s", "kind": "sdi-in"}]}]})");
  ASSERT_EQ(MWRefreshDevice(), MW_SUCCEEDED);
  ASSERT_EQ(MWGetChannelCount(), 3);
  struct Want {
    int board, channel, product;
    const char* name;
  } want[] = {{0, 0, 7, "Pro Capture Dual HDMI"}, {0, 1, 7, "Pro Capture Dual HDMI"}, {9, 0, 1, "Pro Capture AIO"}};
  for (int i = 0; i < 3; ++i) {
    MWCAP_CHANNEL_INFO info{};
    ASSERT_EQ(MWGetChannelInfoByIndex(i, &info), MW_SUCCEEDED);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(raw[222], want[i].board);
    EXPECT_EQ(raw[223], want[i].channel);
    EXPECT_EQ(raw[2] | raw[3] << 8, want[i].product);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 78), want[i].name);
  }
  MWCAP_CHANNEL_INFO none{};
  EXPECT_EQ(MWGetChannelInfoByIndex(3, &none), MW_INVALID_PARAMS);
  HCHANNEL h = MWOpenChannel(0, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Codes(h, true), (std::vector<DWORD>{0x100}));
  EXPECT_EQ(Codes(h, false), (std::vector<DWORD>{0, 0x100, 0x400}));
  DWORD source = 0;
  MWGetAudioInputSource(h, &source);
  EXPECT_EQ(source, 0x100u) << "the first real input is active";
  MWCloseChannel(h);
  h = MWOpenChannel(9, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Codes(h, true), (std::vector<DWORD>{0x100, 0x400}));
  EXPECT_EQ(Codes(h, false), (std::vector<DWORD>{0, 0x100, 0x200}));
  MWCloseChannel(h);
  EXPECT_EQ(MWOpenChannel(5, 5), nullptr);
  EXPECT_EQ(MWGetVideoInputSource(h, &source), MW_FAILED) << "a closed handle";
}

TEST_F(MwCapture, NothingWithoutAnInstance) {
  caldre::test::RigInstall(R"({"cards": [{"vendor": "magewell", "model": "M", "serial": "M", "connectors": [{"name": "h", "kind": "hdmi-in"}]}]})");
  MWCaptureExitInstance();
  EXPECT_EQ(MWCaptureInstanceCount(), 0);
  EXPECT_EQ(MWGetChannelCount(), 0);
  EXPECT_EQ(MWOpenChannel(0, 0), nullptr);
  MWCaptureInitInstance();
  MWCaptureInitInstance();
  EXPECT_EQ(MWCaptureInstanceCount(), 2);
  EXPECT_EQ(MWGetChannelCount(), 1);
  MWCaptureExitInstance();
}

// Every frame of a free-running source, captured into caller memory after
// each notify, arrives once, in order and intact, in both pixel formats;
// the frame times step by the period.
TEST_F(MwCapture, CapturesEveryFrameIntoCallerMemory) {
  struct Case {
    const char* format;
    DWORD fourcc;
    bool bottomUp;
    const char* colour;
  } cases[] = {{"HD720_50p", kMwFourccUYVY, false, ""},
               {"PAL", kMwFourccUYVY, false, ""},
               {"HD1080_50i", kMwFourccBGRA, true, R"(, "color_format": 1)"},
               {"HD720_50p", kMwFourccBGRA, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.fourcc == kMwFourccBGRA ? " BGRA" : " UYVY"));
    auto rig = caldre::test::RigInstall(std::string(R"({"clock": "free", "sources": [{"name": "cam", "id": 3, "format": ")") + c.format +
                       R"("}], "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "properties": {"strict_poison": 1)" +
                       c.colour + R"(}, "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
    MWRefreshDevice();
    simcard::CheckerOptions options;
    options.tolerance = c.fourcc == kMwFourccBGRA ? 2 : 0;
    simcard::StreamChecker checker(*rig->FindSource("cam"), options);
    Capture cap(0, 0, kMwNotifyVideoFrameBuffered, false);
    LONGLONG previous = -1, period = 0;
    for (int i = 0; i < 12; ++i) {
      MWCAP_VIDEO_FRAME_INFO info{};
      simcard::FrameView v = cap.Next(c.fourcc, c.bottomUp, &info);
      ASSERT_NE(v.video[0], nullptr) << "frame " << i;
      checker.Frame(v);
      if (previous >= 0) {
        if (period == 0) period = info.allFieldStartTimes[0] - previous;
        EXPECT_EQ(info.allFieldStartTimes[0] - previous, period);
      }
      previous = info.allFieldStartTimes[0];
    }
    const simcard::Verdict& verdict = checker.verdict();
    EXPECT_EQ(verdict.received, 12) << verdict.Text();
    EXPECT_EQ(verdict.lost + verdict.repeated + verdict.reordered + verdict.corrupted + verdict.poisoned, 0) << verdict.Text();
    EXPECT_EQ(period, rig->FindSource("cam")->raster->FrameNs(1) / 100);
  }
}

// Audio blocks: 192 frames of 8 channels, the four left samples first;
// the card's 8 channels come back in order and continuous at 32 bits
// (24-bit samples left-justified) and at 16 bits (the upper half).
TEST_F(MwCapture, AudioBlocksHoldTheLeftSamplesFirst) {
  for (int bits : {32, 16}) {
    SCOPED_TRACE(bits);
    caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "HD720_50p", "audio_channels": 8}],
      "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "properties": {"audio_bits": )" +
            std::to_string(bits) + R"(}, "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
    MWRefreshDevice();
    Capture cap(0, 0, kMwNotifyVideoFrameBuffered | kMwNotifyAudioFrameBuffered, true);
    MWCAP_AUDIO_SIGNAL_STATUS status{};
    ASSERT_EQ(MWGetAudioSignalStatus(cap.h, &status), MW_SUCCEEDED);
    EXPECT_EQ(status.cBitsPerSample, bits);
    EXPECT_EQ(status.dwSampleRate, 48000u);
    std::vector<int32_t> pcm;  // 8 channels in card order, as 32-bit containers
    for (int frame = 0; frame < 10; ++frame) ASSERT_NE(cap.Next(kMwFourccUYVY, false, nullptr, &pcm).video[0], nullptr);
    const int samples = static_cast<int>(pcm.size() / 8);
    ASSERT_GE(samples, 192 * 40);
    std::vector<int16_t> upper;
    for (int32_t v : pcm) {
      ASSERT_EQ(v & (bits == 16 ? 0xFFFF : 0xFF), 0);
      upper.push_back(static_cast<int16_t>(v >> 16));
    }
    simcard::RampReport r = bits == 16 ? simcard::RampRead(upper.data(), 8, 16, samples, -1)
                                       : simcard::RampRead(pcm.data(), 8, 32, samples, -1);
    EXPECT_EQ(r.breaks + r.wrongChannel, 0);
  }
}

// The selected input is card state (the bag): a switch moves the capture
// to the other connector; signal loss unlocks the status; a new standard
// at the input is captured at its own size.
TEST_F(MwCapture, InputsAndSignalFollowTheCard) {
  auto rig = caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "a", "id": 1, "format": "HD720_50p"},
                                                      {"name": "b", "id": 2, "format": "PAL"}],
    "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "properties": {"channel.s": 0},
     "connectors": [{"name": "h", "kind": "hdmi-in", "source": "a"}, {"name": "s", "kind": "sdi-in", "source": "b"}]}],
    "faults": [{"kind": "format_change", "connector": "M/h", "at": 30, "format": "HD1080_50i"}]})");
  MWRefreshDevice();
  Capture cap(0, 0, kMwNotifyVideoFrameBuffered, false);
  simcard::StreamChecker a(*rig->FindSource("a"), {}), b(*rig->FindSource("b"), {});
  for (int i = 0; i < 5; ++i) a.Frame(cap.Next(kMwFourccUYVY, false));
  ASSERT_EQ(MWSetVideoInputSource(cap.h, 0x400), MW_SUCCEEDED);
  int64_t code = 0;
  ASSERT_TRUE(rig->FindCard("M")->PropertyGet("video_input.0", &code));
  EXPECT_EQ(code, 0x400);
  int fromB = 0;
  for (int i = 0; i < 20 && fromB < 5; ++i) {
    simcard::FrameView v = cap.Next(kMwFourccUYVY, false);
    if (v.layout.height == 576) b.Frame(v), ++fromB;
  }
  EXPECT_EQ(fromB, 5);
  EXPECT_EQ(b.verdict().corrupted + b.verdict().poisoned + b.verdict().noBand, 0) << b.verdict().Text();
  EXPECT_GE(b.verdict().received, 5);
  // Back to HDMI: the standard changes at its 30th frame.
  MWSetVideoInputSource(cap.h, 0x100);
  bool sawNew = false;
  for (int i = 0; i < 80 && !sawNew; ++i) {
    simcard::FrameView v = cap.Next(kMwFourccUYVY, false);
    sawNew = v.layout.width == 1920 && v.layout.height == 1080;
  }
  EXPECT_TRUE(sawNew);
  MWCAP_VIDEO_SIGNAL_STATUS status{};
  MWGetVideoSignalStatus(cap.h, &status);
  EXPECT_EQ(status.cx, 1920);
  EXPECT_TRUE(status.bInterlaced);
  EXPECT_EQ(status.dwFrameDuration, 400000u);
  EXPECT_EQ(status.colorFormat, MWCAP_VIDEO_COLOR_FORMAT_YUV709);
}

TEST_F(MwCapture, MisuseIsRefusedAndChangesNothing) {
  caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "PAL"}],
    "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
  MWRefreshDevice();
  HCHANNEL h = MWOpenChannel(0, 0);
  ASSERT_NE(h, nullptr);
  uint8_t memory[64];
  EXPECT_EQ(MWCaptureVideoFrameToVirtualAddress(h, 0, memory, sizeof memory, 1440, FALSE, 0, kMwFourccUYVY, 720, 576),
            MW_INVALID_PARAMS)
      << "memory too small";
  EXPECT_EQ(MWCaptureVideoFrameToVirtualAddress(h, 0, memory, sizeof memory, 16, FALSE, 0, 0x32595559, 8, 4),
            MW_INVALID_PARAMS)
      << "a FOURCC the card does not write";
  EXPECT_EQ(MWCaptureVideoFrameToVirtualAddress(h, 0, memory, sizeof memory, 16, FALSE, 0, kMwFourccUYVY, 8, 4), MW_FAILED)
      << "no capture running";
  MWCAP_VIDEO_FRAME_INFO info{};
  EXPECT_EQ(MWGetVideoFrameInfo(h, 200, &info), MW_INVALID_PARAMS);
  EXPECT_EQ(MWGetNotifyStatus(h, 12345, nullptr), MW_INVALID_PARAMS);
  ULONGLONG bits = 0;
  EXPECT_EQ(MWGetNotifyStatus(h, 12345, &bits), MW_FAILED);
  EXPECT_EQ(MWStopVideoCapture(h), MW_SUCCEEDED) << "a stop without a start";
  MWCloseChannel(h);
  EXPECT_EQ(MWStartVideoCapture(h, nullptr), MW_FAILED);
  MWCloseChannel(h);
}

}  // namespace

// A notification registered after the capture started (as the plug-in
// registers) hears at once of the audio blocks and the frame already
// waiting for the client: a free clock, which waits for its client to take
// them, would otherwise wait for a client that was never told.
TEST_F(MwCapture, ALateNotificationHearsOfWhatWaits) {
  caldre::test::RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 3, "format": "PAL", "audio_channels": 8}],
    "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}]})");
  HCHANNEL h = MWOpenChannel(0, 0);
  ASSERT_NE(h, nullptr);
  HANDLE early = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE late = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HNOTIFY audio = MWRegisterNotify(h, early, kMwNotifyAudioFrameBuffered);
  // Audio first, so that the first frame carries blocks.
  ASSERT_EQ(MWStartAudioCapture(h), MW_SUCCEEDED);
  ASSERT_EQ(MWStartVideoCapture(h, done), MW_SUCCEEDED);
  ASSERT_EQ(WaitForSingleObject(early, 5000), WAIT_OBJECT_0) << "the first frame's blocks";
  const DWORD both = kMwNotifyVideoFrameBuffered | kMwNotifyAudioFrameBuffered;
  HNOTIFY n = MWRegisterNotify(h, late, both);
  EXPECT_EQ(WaitForSingleObject(late, 0), WAIT_OBJECT_0) << "blocks wait";
  ULONGLONG bits = 0;
  MWGetNotifyStatus(h, n, &bits);
  EXPECT_EQ(bits, kMwNotifyAudioFrameBuffered);
  MWCAP_AUDIO_CAPTURE_FRAME block{};
  while (MWCaptureAudioFrame(h, &block) == MW_SUCCEEDED) {
  }
  ASSERT_EQ(WaitForSingleObject(late, 5000), WAIT_OBJECT_0) << "the frame, once its blocks are put away";
  MWGetNotifyStatus(h, n, &bits);
  EXPECT_TRUE(bits & kMwNotifyVideoFrameBuffered);
  MWUnregisterNotify(h, n);
  n = MWRegisterNotify(h, late, both);
  EXPECT_EQ(WaitForSingleObject(late, 0), WAIT_OBJECT_0) << "the frame told of and not yet captured";
  MWGetNotifyStatus(h, n, &bits);
  EXPECT_EQ(bits, kMwNotifyVideoFrameBuffered);
  MWUnregisterNotify(h, n);
  MWUnregisterNotify(h, audio);
  MWStopAudioCapture(h);
  MWStopVideoCapture(h);
  MWCloseChannel(h);
  CloseHandle(early);
  CloseHandle(late);
  CloseHandle(done);
}

// The audio status shows the signal while blocks of it wait: the blocks of
// the last frame before a loss are put away by a client that reads only
// while the status is valid.
TEST_F(MwCapture, AudioBlocksWaitingAreStillTheSignal) {
  auto rig = caldre::test::RigInstall(R"({"sources": [{"name": "cam", "id": 3, "format": "PAL", "audio_channels": 8}],
    "cards": [{"vendor": "magewell", "model": "M", "serial": "M", "connectors": [{"name": "h", "kind": "hdmi-in", "source": "cam"}]}],
    "faults": [{"kind": "signal_loss", "connector": "M/h", "at": 10, "frames": 0}]})");
  const simcard::Raster& pal = *rig->FindSource("cam")->raster;
  Capture cap(0, 0, kMwNotifyVideoFrameBuffered | kMwNotifyAudioFrameBuffered, true);
  simcard::Connector* h = rig->FindCard("M")->Connectors()[0];
  for (int i = 0; i < 5000 && !h->Running(); ++i) Sleep(1);  // the library's thread starts the input
  ASSERT_TRUE(h->Running());
  // A frame at a time up to the last one before the loss (boundary 9), its
  // blocks put away until then; the first frames may come before the
  // audio capture has joined them.
  int64_t boundary = -1;
  for (int step = 0; step < 20 && boundary < 9; ++step) {
    rig->clock().StepFrames(pal, 1);
    ULONGLONG bits = 0;
    while (!(bits & kMwNotifyVideoFrameBuffered)) {
      ASSERT_EQ(WaitForSingleObject(cap.notifyEvent, 5000), WAIT_OBJECT_0);
      ULONGLONG more = 0;
      MWGetNotifyStatus(cap.h, cap.notify, &more);
      bits |= more;
    }
    MWCAP_VIDEO_BUFFER_INFO buffers{};
    MWGetVideoBufferInfo(cap.h, &buffers);
    MWCAP_VIDEO_FRAME_INFO frame{};
    MWGetVideoFrameInfo(cap.h, buffers.iNewestBufferedFullFrame, &frame);
    boundary = frame.allFieldStartTimes[0] / 400000;
    MWCAP_AUDIO_CAPTURE_FRAME block{};
    if (boundary < 9)
      while (MWCaptureAudioFrame(cap.h, &block) == MW_SUCCEEDED) {
      }
  }
  ASSERT_EQ(boundary, 9);
  rig->clock().StepFrames(pal, 1);  // the signal is gone
  MWCAP_AUDIO_SIGNAL_STATUS status{};
  ASSERT_EQ(MWGetAudioSignalStatus(cap.h, &status), MW_SUCCEEDED);
  EXPECT_EQ(status.wChannelValid, 0x0F) << "blocks wait";
  MWCAP_AUDIO_CAPTURE_FRAME block{};
  int blocks = 0;
  while (MWCaptureAudioFrame(cap.h, &block) == MW_SUCCEEDED) ++blocks;
  EXPECT_EQ(blocks, 1920 / 192);
  MWGetAudioSignalStatus(cap.h, &status);
  EXPECT_EQ(status.wChannelValid, 0) << "nothing waits, no signal";
}
