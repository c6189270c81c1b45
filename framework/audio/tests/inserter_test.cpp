// The audio inserter driven by synthetic packets (OnAudioData called by the
// test) on a stream opened over the scripted endpoints: the first insertion,
// the delay and the queue's bounds, break frames, channel layouts, waits by
// result and lower bound, closed and silent captures, bad input, and a
// warmed OnAudioData that allocates nothing.
#include "audio/inserter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <caldreaudio.h>
#include <chrono>
#include <thread>

#include "alloccount.h"
#include "capture_testutil.h"
#include "proptree/nodepath.h"

namespace {

using caldre::audio::FakeAudio;
using capturetest::AudioFrame;
using capturetest::AudioFrameOf;
using capturetest::FrameRef;
using capturetest::ToneValue;
using capturetest::VideoFrame;
using XMLParse::XMLNodePtr;

constexpr HRESULT kNoData = HRESULT_FROM_WIN32(4306);
constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
constexpr LONGLONG kFrame = 400000;  // 25 frames per second
constexpr int kS = 1920;             // samples of one frame at 48 kHz

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class InserterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capturetest::EndpointsAdd(fake, 44100);
    node = capturetest::ObjectNode();
    Open(u"Microphone");
  }
  void TearDown() override { Drop(); }

  // A fresh inserter with its stream open (no thread: the test feeds it).
  void Open(const OLECHAR* device) {
    Drop();
    ASSERT_EQ(KAudioInserter::CreateInstance(&inserter), S_OK);
    ASSERT_EQ(inserter->InserterOpen(device, nullptr, node.Get()), S_OK);
    format = inserter->CaptureFormatGet();
  }
  void Drop() {
    if (inserter) inserter->Release();
    inserter = nullptr;
  }

  // Tone samples [first, first + frames) as one packet of the stream.
  void Feed(int64_t first, int frames) {
    const std::vector<float> p = capturetest::TonePacket(first, frames);
    EXPECT_EQ(inserter->OnAudioData(&format, reinterpret_cast<const BYTE*>(p.data()),
                                    static_cast<UINT32>(p.size() * sizeof(float))),
              1);
  }
  void Delay(int ms) { XMLParse::NodeAttributeIntSet(node.Get(), u"external_audio.delay", ms); }
  int64_t Held() {
    AudioBufferLockGuard lock(&inserter->BufferGet());
    return AudioBufferSamplesGet(&inserter->BufferGet());
  }
  // The first insertion only gives the queue its format.
  void Prime(AudioFrame* like) {
    FrameRef f(like);
    ASSERT_EQ(inserter->AudioInsert(f, true, nullptr, -1), S_OK);
  }
  void PrimeStereo16() { Prime(AudioFrameOf(kS, {0, 0})); }

  capturetest::ComScope com;
  FakeAudio fake;
  XMLNodePtr node;
  KAudioInserter* inserter = nullptr;
  K_AUD_PROPS format{};
};

// Captured samples in a frame channel: sample i is tone sample first + i
// (sign -1 for the second captured channel).
void ExpectTone(AudioFrame* f, int channel, int64_t first, int sign = 1) {
  for (int i = 0; i < f->samples; ++i) {
    ASSERT_EQ(f->Sample16(channel, i), sign * ToneValue(first + i)) << "channel " << channel << " sample " << i;
  }
}
void ExpectSilence(AudioFrame* f, int channel) {
  for (int i = 0; i < f->samples; ++i) ASSERT_EQ(f->Sample16(channel, i), 0) << "channel " << channel << " sample " << i;
}

TEST_F(InserterTest, TheFirstInsertionGivesTheQueueItsFormatAndNothingElse) {
  EXPECT_EQ(format.nChannels, 2);
  EXPECT_EQ(format.nSamplesPerSec, 48000);
  EXPECT_EQ(format.nBitsPerSample, -32);
  Feed(0, 4800);
  EXPECT_EQ(Held(), 0) << "packets before the first insertion are dropped";

  // A frame without audio props and samples with a 40 ms span, served by a
  // 48 kHz capture: the capture's format, 1,920 silent samples.
  FrameRef first(VideoFrame(0));
  ASSERT_EQ(inserter->AudioInsert(first, true, nullptr, -1), S_OK);
  EXPECT_EQ(first->samples, kS);
  EXPECT_EQ(first->props.audProps.nChannels, 2);
  EXPECT_EQ(first->props.audProps.nBitsPerSample, -32);
  EXPECT_EQ(first->props.audProps.nTrackSplitBits, 1 << 1);
  ExpectSilence(first.f, 0);

  Feed(0, 4800);
  EXPECT_EQ(Held(), 4800);
  FrameRef second(VideoFrame(kFrame));
  ASSERT_EQ(inserter->AudioInsert(second, true, nullptr, -1), S_OK);
  ExpectTone(second.f, 0, 0);
  ExpectTone(second.f, 1, 0, -1);
  EXPECT_EQ(Held(), 4800 - kS);
  // The next frame continues where this one ended.
  FrameRef third(VideoFrame(2 * kFrame));
  ASSERT_EQ(inserter->AudioInsert(third, true, nullptr, -1), S_OK);
  ExpectTone(third.f, 0, kS);
}

TEST_F(InserterTest, AnEmptyFrameAtAMasterWaitsForAudioInItsFirstCall) {
  // No video and no samples: only the span gives its length.
  FrameRef f(AudioFrame::Make());
  f->time.rtStartTime = 0;
  f->time.rtEndTime = kFrame;
  std::atomic<bool> done{false};
  std::atomic<int64_t> fed{0};
  std::thread feeder([&] {
    while (!done) {
      // The queue takes packets only once the insertion set its format.
      bool ready;
      {
        AudioBufferLockGuard lock(&inserter->BufferGet());
        ready = AudioBufferIsReady(&inserter->BufferGet());
      }
      if (ready) {
        Feed(fed, 480);
        fed += 480;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const HRESULT hr = inserter->AudioInsert(f, true, nullptr, -1);
  done = true;
  feeder.join();
  ASSERT_EQ(hr, S_OK);
  ExpectTone(f.f, 0, 0);
}

// With "external_audio.delay" at 200 ms and 25 frames per second, frames pass
// at once without audio until 200 ms are queued, and get the oldest audio
// once 200 ms and one frame are.
TEST_F(InserterTest, TheDelayHoldsBackAudio) {
  Delay(200);
  PrimeStereo16();
  Feed(0, 4800);
  FrameRef early(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(early, true, nullptr, -1), S_OK) << "fewer samples than the delay: at once";
  EXPECT_EQ(early->Channels(), 4);
  ExpectSilence(early.f, 2);
  EXPECT_EQ(Held(), 4800);

  Feed(4800, 9600 + kS - 1 - 4800);  // one sample short of the delay and a frame
  FrameRef shortOne(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(shortOne, true, nullptr, 0), kTimedOut);
  ExpectSilence(shortOne.f, 2);

  Feed(9600 + kS - 1, 1);
  FrameRef served(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(served, true, nullptr, 0), S_OK);
  ExpectTone(served.f, 2, 0);
  ExpectTone(served.f, 3, 0, -1);
  EXPECT_EQ(Held(), 9600) << "the delay stays queued";
}

TEST_F(InserterTest, LoweringTheDelayDropsTheDifferenceWithTheNextPacket) {
  Delay(500);
  PrimeStereo16();
  Feed(0, 28800);  // 600 ms
  EXPECT_EQ(Held(), 28800);
  Delay(100);
  Feed(28800, 480);
  EXPECT_EQ(Held(), 28800 + 480 - 19200) << "400 ms of the oldest audio dropped";
  FrameRef f(AudioFrameOf(kS, {100, 200}));
  ASSERT_EQ(inserter->AudioInsert(f, true, nullptr, 0), S_OK);
  ExpectTone(f.f, 2, 19200);
}

TEST_F(InserterTest, AtMostTheDelayAndOneSecondStayQueued) {
  PrimeStereo16();
  for (int64_t k = 0; k < 72000; k += 4800) Feed(k, 4800);
  EXPECT_EQ(Held(), 48000);
  Delay(250);
  Feed(72000, 4800);
  EXPECT_EQ(Held(), 52800) << "the delay's worth more";
  // A 32-bit product of the delay would wrap above 214,748 ms; it counts as
  // 10 s, so 1.1 s are not enough to serve a frame.
  Delay(214749);
  Feed(76800, 4800);
  EXPECT_EQ(Held(), 57600);
  FrameRef f(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(f, true, nullptr, -1), S_OK);
  ExpectSilence(f.f, 2);
  EXPECT_EQ(Held(), 57600);
  // A negative delay counts as none.
  // A negative delay counts as none: lowering 10 s to it drops all.
  Delay(-200);
  Feed(81600, 480);
  EXPECT_EQ(Held(), 0);
  Feed(82080, 4800);
  FrameRef g(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(g, true, nullptr, 0), S_OK);
  ExpectTone(g.f, 2, 82080);
}

TEST_F(InserterTest, ABreakTrimsTheQueueHarder) {
  struct Case {
    int held;
    int flags;
    int64_t left;       // held afterwards
    int64_t firstCopy;  // tone sample the frame starts with
  } cases[] = {
      {5000, 0, 5000 - kS, 0},                 // not above delay + 3 frames: no trim
      {6000, 0, 960, 6000 - 2880},             // above: trimmed to one and a half frames
      {5000, eKFF_Break, 960, 5000 - 2880},    // a break alone trims above 1.5 frames
      {5000, eKFF_Dup, 5000 - kS, 0},          // a duplicate is no plain break
      {5000, eKFF_Pause, 5000 - kS, 0},        // nor a pause
      {2880, eKFF_Break, 960, 0},              // not above: no trim
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, flags " << c.flags);
    Open(u"Microphone");
    PrimeStereo16();
    Feed(0, c.held);
    FrameRef f(AudioFrameOf(kS, {100, 200}));
    f->time.eFFlags = static_cast<eKFrameFlags>(c.flags);
    ASSERT_EQ(inserter->AudioInsert(f, true, nullptr, 0), S_OK);
    EXPECT_EQ(Held(), c.left);
    ExpectTone(f.f, 2, c.firstCopy);
  }
}

TEST_F(InserterTest, ChannelLayouts) {
  // Content codes: o<n> the frame's own channel n, c<n> captured channel n,
  // s silence.
  struct Case {
    const char* what;
    int own;  // channels of the frame's own audio (0: video only)
    bool insert;
    const char16_t* list;
    std::u16string remap;  // channel map handed to the frame ("": none)
    INT32 split;
    std::vector<std::string> content;
  } cases[] = {
      {"insert after the own channels", 2, true, nullptr, u"0, 1, -1, -1", (1 << 1) | (1 << 3),
       {"o0", "o1", "c0", "c1"}},
      {"insert at 0 and 1", 2, true, u"0,1", u"-1, -1, 0, 1", (1 << 1) | (1 << 3), {"c0", "c1", "o0", "o1"}},
      {"a later insertion before an earlier one moves it up", 2, true, u"3,1", u"0, -1, 1, -1, -1",
       (1 << 1) | (1 << 4), {"o0", "c1", "o1", "s", "c0"}},
      {"overwrite grows the frame", 2, false, u"2", u"", (1 << 1) | (1 << 2), {"o0", "o1", "c0"}},
      {"targets the capture lacks get silence", 2, false, u"2,3,4", u"", (1 << 1) | (1 << 4),
       {"o0", "o1", "c0", "c1", "s"}},
      {"a target of 32 or more is skipped (overwrite)", 2, false, u"40", u"", 1 << 1, {"o0", "o1"}},
      {"a target of 32 or more is skipped (insert)", 2, true, u"40", u"0, 1", 1 << 1, {"o0", "o1"}},
      {"new channels follow the first 16", 16, true, nullptr,
       u"0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, -1, -1, 14, 15", (1 << 15) | (1 << 17),
       {"o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10", "o11", "o12", "o13", "c0", "c1", "o14",
        "o15"}},
      {"a frame without audio takes the capture's", 0, true, u"1", u"", 1 << 1, {"s", "c0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(u"Microphone");
    auto make = [&] {
      if (c.own == 0) return VideoFrame(kFrame);
      std::vector<int> base;
      for (int k = 0; k < c.own; ++k) base.push_back(1000 * (k + 1));
      return AudioFrameOf(kS, base);
    };
    Prime(make());
    Feed(0, kS);
    FrameRef f(make());
    ASSERT_EQ(inserter->AudioInsert(f, c.insert, c.list, 0), S_OK);
    EXPECT_EQ(f->remaps, c.remap.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.remap});
    ASSERT_EQ(f->Channels(), static_cast<int>(c.content.size()));
    EXPECT_EQ(f->props.audProps.nTrackSplitBits, c.split);
    for (int ch = 0; ch < f->Channels(); ++ch) {
      const std::string& code = c.content[static_cast<size_t>(ch)];
      const int n = code.size() > 1 ? std::stoi(code.substr(1)) : 0;
      if (code[0] == 's') ExpectSilence(f.f, ch);
      if (code[0] == 'c') ExpectTone(f.f, ch, 0, n == 0 ? 1 : -1);
      if (code[0] == 'o') {
        for (int i = 0; i < kS; ++i) ASSERT_EQ(f->Sample16(ch, i), 1000 * (n + 1) + i) << code;
      }
    }
  }
}

TEST_F(InserterTest, WaitsEndByResultAfterTheirLowerBound) {
  struct Case {
    LONGLONG wait;
    double atLeastMs;
  } cases[] = {
      {-1, 300},     // a master waits 300 ms
      {100000, 10},  // a non-master at 25 frames per second waits a quarter frame
      {15, 0},       // the capture device's wait: the timer is due at once
      {0, 0},        // no wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    Open(u"Microphone");
    PrimeStereo16();
    Feed(0, 100);
    FrameRef f(AudioFrameOf(kS, {100, 200}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(inserter->AudioInsert(f, true, nullptr, c.wait), kTimedOut);
    EXPECT_GE(MsSince(t0), c.atLeastMs);
    EXPECT_EQ(f->Channels(), 4);
    EXPECT_EQ(f->props.audProps.nTrackSplitBits, (1 << 1) | (1 << 3)) << "layout and track end set";
    ExpectSilence(f.f, 2);
    EXPECT_EQ(Held(), 100) << "nothing taken";
  }
}

// New audio that is still not enough wakes the waiter, which goes on
// waiting, but only until its first limit: with the delay queued, a frame's
// worth is never reached by 1 ms packets every 10 ms within 300 ms.
TEST_F(InserterTest, ACallWaitsAtMostItsFirstLimitInAll) {
  Delay(500);
  PrimeStereo16();
  Feed(0, 24000);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int64_t k = 24000; !done; k += 48) {
      Feed(k, 48);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  FrameRef f(AudioFrameOf(kS, {100, 200}));
  const auto t0 = std::chrono::steady_clock::now();
  const HRESULT hr = inserter->AudioInsert(f, true, nullptr, -1);
  const double ms = MsSince(t0);
  done = true;
  feeder.join();
  EXPECT_EQ(hr, kTimedOut);
  EXPECT_GE(ms, 300);
}

TEST_F(InserterTest, AFrameLongerThanTheQueueFailsAtOnce) {
  Prime(VideoFrame(0));
  Feed(0, 4800);
  FrameRef f(VideoFrame(kFrame, 0.5));  // a frame of two seconds
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(inserter->AudioInsert(f, true, nullptr, -1), kTimedOut);
  EXPECT_LT(MsSince(t0), 250) << "no wait for audio that can never be queued";
}

TEST_F(InserterTest, ClosedAndSilentCaptures) {
  // Closed: nothing to give, the frame untouched.
  inserter->InserterClose(false);
  FrameRef closed(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(closed, true, nullptr, -1), kNoData);
  EXPECT_EQ(closed->Channels(), 2);
  EXPECT_EQ(closed->channelUpdates, 0);
  EXPECT_TRUE(closed->remaps.empty());
  EXPECT_EQ(inserter->InserterOpen(nullptr, nullptr, nullptr), S_OK) << "reopens the kept name";

  // Started on an endpoint that delivers nothing: the watchdog wakes the
  // capture thread, whose empty wake-ups tell "no data".
  ASSERT_EQ(inserter->InserterStart(u"Microphone", nullptr, node.Get()), S_OK);
  FrameRef prime(AudioFrameOf(kS, {100, 200}));
  inserter->AudioInsert(prime, true, nullptr, 0);
  for (int i = 0; i < 1000 && !inserter->NoDataGet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(inserter->NoDataGet());
  FrameRef f(AudioFrameOf(kS, {100, 200}));
  EXPECT_EQ(inserter->AudioInsert(f, true, nullptr, -1), kNoData);
  // A packet clears it.
  fake.Feed("mic", capturetest::TonePacket(0, 480).data(), 480);
  for (int i = 0; i < 1000 && inserter->NoDataGet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(inserter->NoDataGet());
  inserter->InserterClose(true);
  EXPECT_EQ(inserter->InserterOpen(nullptr, nullptr, nullptr), E_INVALIDARG) << "the name was forgotten";
}

TEST_F(InserterTest, BadInput) {
  EXPECT_EQ(inserter->AudioInsert(nullptr, true, nullptr, 0), E_POINTER);
  CComPtr<IUnknown> node2;
  node->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&node2));
  EXPECT_EQ(inserter->AudioInsert(node2, true, nullptr, 0), E_NOINTERFACE);
  PrimeStereo16();
  // No audio, no span, no rate.
  FrameRef f(AudioFrame::Make());
  EXPECT_EQ(inserter->AudioInsert(f, true, nullptr, 0), E_INVALIDARG);
  // Packets the queue cannot take are dropped.
  const K_AUD_PROPS eightBit{2, 48000, 8, 0};
  const BYTE data[64] = {};
  inserter->OnAudioData(&eightBit, data, sizeof data);
  EXPECT_EQ(Held(), 0);
  Feed(0, 3);
  std::vector<float> partial = capturetest::TonePacket(3, 2);
  inserter->OnAudioData(&format, reinterpret_cast<const BYTE*>(partial.data()), 12);  // a sample and a half
  EXPECT_EQ(Held(), 4) << "partial samples dropped";
}

TEST_F(InserterTest, AWarmedPacketCallbackAllocatesNothing) {
  struct Case {
    const char* what;
    const OLECHAR* device;
  } cases[] = {{"same rate", u"Microphone"}, {"resampled 44.1 to 48 kHz", u"Line In"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.device);
    Delay(40);
    PrimeStereo16();
    const std::vector<float> packet = capturetest::TonePacket(0, 441);
    long allocations = 0;
    for (int i = 0; i < 400; ++i) {
      const long before = caldre::test::ThreadAllocations().calls;
      inserter->OnAudioData(&format, reinterpret_cast<const BYTE*>(packet.data()),
                            static_cast<UINT32>(packet.size() * sizeof(float)));
      if (i >= 100) allocations += caldre::test::ThreadAllocations().calls - before;
      if (i % 4 == 3) {
        FrameRef f(AudioFrameOf(kS, {100, 200}));
        inserter->AudioInsert(f, true, nullptr, 0);
      }
    }
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
