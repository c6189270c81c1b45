// System audio capture and the inserter against a real PulseAudio daemon
// that the program starts itself (tests/support): the lists as the server
// has them, tones played into null sinks arriving sample-exact in frames
// paced by a master inserter (loopback and microphone, in several frame
// formats), the stream's time figures, a reader stalled past its buffer, a
// sink unloaded mid-capture, a stopped and a killed server, and a socket
// that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <caldreaudio.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "audio/extaudio.h"
#include "capture_testutil.h"
#include "pulsetest.h"
#include "testsupport.h"

namespace {

using caldre::test::PulseServer;
using capturetest::AudioFrame;
using capturetest::AudioFrameOf;
using capturetest::FrameRef;
using capturetest::ToneValue;
using capturetest::VideoFrame;
using XMLParse::NodeAttributeStringGet;
using XMLParse::XMLNodePtr;

constexpr HRESULT kNoData = HRESULT_FROM_WIN32(4306);

// Null sinks "ci_out" and "ci_out2" share a description; two microphones
// (remaps of their feed sinks' monitors) share one too.
const char* kScript = CALDRE_PULSE_TEST_ENDPOINTS
    "load-module module-null-sink sink_name=ci_mic2_feed rate=48000 channels=2 norewinds=1 "
    "sink_properties=device.description=Mic2Feed\n"
    "load-module module-remap-source master=ci_mic2_feed.monitor source_name=ci_mic2 "
    "source_properties=device.description=Microphone\n";

// The suite's daemon.
PulseServer* Suite() { return caldre::test::PulseSuiteTest::SuiteServer(); }

// The tests' tone (16-bit stereo, 48 kHz) played into a sink.
class Tone {
 public:
  Tone(const std::string& sink, int frames) : player_(*Suite(), sink, Samples(frames)) {}
  int Result() { return player_.Result(); }

 private:
  static std::vector<int16_t> Samples(int frames) {
    std::vector<int16_t> block;
    for (int i = 0; i < frames; ++i) {
      block.push_back(static_cast<int16_t>(ToneValue(i)));
      block.push_back(static_cast<int16_t>(-ToneValue(i)));
    }
    return block;
  }
  caldre::test::PulsePlayer player_;
};

struct InserterRef {
  KAudioInserter* p = nullptr;
  InserterRef() { EXPECT_EQ(KAudioInserter::CreateInstance(&p), S_OK); }
  ~InserterRef() { p->Release(); }
  KAudioInserter* operator->() { return p; }
};

class PulseCaptureTest : public caldre::test::PulseSuiteTest {
 protected:
  static void SetUpTestSuite() { SuiteServerStart(kScript); }
  void SetUp() override {
    PulseSuiteTest::SetUp();
    node = capturetest::ObjectNode();
  }

  // Inserts until `done` or AudioInsert answers `until` (within 10 s);
  // the last result.
  static HRESULT InsertUntil(KAudioInserter* inserter, HRESULT until) {
    HRESULT hr = S_OK;
    for (int i = 0; i < 1000 && hr != until; ++i) {
      FrameRef f(VideoFrame(0));
      hr = inserter->AudioInsert(f, true, nullptr, 0);
      if (hr != until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hr;
  }

  capturetest::ComScope com;
  XMLNodePtr node;
};

TEST_F(PulseCaptureTest, ListsAsTheServerHasThem) {
  struct Case {
    int mode;
    std::vector<std::u16string> names;
  } cases[] = {
      {eWS_Render, {u"Default Audio Device", u"Speakers", u"Speakers (2)", u"MicFeed", u"Mic2Feed"}},
      {eWS_Capture, {u"Microphone", u"Microphone (2)"}},
      {eWS_Capture_n_Loopback,
       {u"Microphone", u"Microphone (2)", u"PC Sounds (Loopback)", u"Speakers (Loopback)",
        u"Speakers (2) (Loopback)", u"MicFeed (Loopback)", u"Mic2Feed (Loopback)"}},
      {eWS_Capture_n_LoopbackDefault, {u"Microphone", u"Microphone (2)", u"PC Sounds (Loopback)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> names;
    EXPECT_EQ(AudioCaptureDevicesList(c.mode, names), S_OK);
    EXPECT_EQ(names, c.names) << c.mode;
  }
  // The statistics of an open stream.
  InserterRef inserter;
  ASSERT_EQ(inserter->InserterOpen(u"default", nullptr, node.Get()), S_OK);
  auto stat = [&](const char16_t* name) {
    return NodeAttributeStringGet(node.Get(), (std::u16string(u"stat::") + name).c_str(), u"<none>");
  };
  EXPECT_EQ(stat(u"wasapi.device"), u"Microphone");
  EXPECT_EQ(stat(u"wasapi.format"), u"48000 Hz, 2 Ch, 32-bit (float)");
  EXPECT_EQ(stat(u"wasapi.mix_format"), u"48000 Hz, 2 Ch, 32-bit (float)");
  EXPECT_EQ(stat(u"wasapi.min_period_msec"), u"3");
  EXPECT_EQ(stat(u"wasapi.def_period_msec"), u"10");
  EXPECT_EQ(stat(u"wasapi.buffer_msec"), u"40");
  EXPECT_NE(stat(u"wasapi.latency_msec"), u"<none>");
  EXPECT_EQ(inserter->InserterOpen(u"Nope", nullptr, node.Get()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(stat(u"wasapi.device_not_found"), u"Nope");
  EXPECT_EQ(inserter->InserterOpen(u"-1", nullptr, node.Get()), E_UNEXPECTED);
}

// Frames of a quarter of a second, each waiting for the capture's audio: the
// tone played into a sink comes out of the frames sample for sample, each
// frame continuing where the last ended. The inserter keeps its queue short
// on purpose (a frame taken with more than three frames queued trims it to
// one and a half; never more than a second stays queued; a master waits at
// most 300 ms): that is its latency bound for a late frame clock, and here
// the frame clock is this thread. Frames this long and a wait of seconds let
// the thread (and the daemon) be held up for half a second under sanitizers
// on a loaded machine without touching those bounds, so whatever goes
// missing is lost by the capture. (The player and the daemon are processes
// of their own without real-time priority: on a machine loaded to three
// times its cores the daemon itself was seen to drop the head of a tone
// twice in a row, so a case gets three attempts; a fault of ours repeats.)
TEST_F(PulseCaptureTest, TonesArriveSampleExactInFramesPacedByTheCapture) {
  enum Kind { kVideoOnly, kStereo16, kStereo24 };
  struct Case {
    const char16_t* device;
    const char* playInto;
    Kind kind;
  } cases[] = {
      {u"PC Sounds (Loopback)", "ci_out", kStereo16},
      {u"Speakers (2) (Loopback)", "ci_out2", kVideoOnly},
      {u"Microphone", "ci_mic_feed", kStereo24},
      {u"Microphone (2)", "ci_mic2_feed", kStereo16},
  };
  constexpr int kRate = 4;
  constexpr int kPerFrame = 48000 / kRate;
  constexpr LONGLONG kWait = 30000000;  // 3 s
  constexpr int kToneFrames = 24000;
  // A stream buffer of half a second: a capture thread held up longer than
  // the default four periods (sanitizers on a loaded machine) loses audio,
  // which the device's position then skips (a counted discontinuity).
  XMLParse::NodeAttributeIntSet(node.Get(), u"ext_audio.wasapi_buffer_msec", 500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playInto);
    auto make = [&](int i) {
      const LONGLONG start = i * 10000000LL / kRate;
      if (c.kind == kVideoOnly) return VideoFrame(start, kRate);
      AudioFrame* f = AudioFrameOf(kPerFrame, {0, 0}, start);
      f->props.vidProps.dblRate = kRate;
      if (c.kind == kStereo24) {
        f->props.audProps.nBitsPerSample = 24;
        f->audio.assign(static_cast<size_t>(kPerFrame) * 2 * 3, 0);
      }
      return f;
    };
    const int channel = c.kind == kVideoOnly ? 0 : 2;  // where the captured left channel lands
    // One attempt: "" when the tone came sample-exact, else what differed.
    auto attempt = [&]() -> std::string {
      InserterRef inserter;
      if (inserter->InserterStart(c.device, nullptr, node.Get()) != S_OK) return "the inserter did not start";
      {
        FrameRef prime(make(0));
        if (inserter->AudioInsert(prime, true, nullptr, kWait) != S_OK) return "the first insertion failed";
      }
      std::vector<int> left, right;
      std::unique_ptr<Tone> tone;
      long start = -1;
      for (int i = 1; i < 60 && (start < 0 || static_cast<long>(left.size()) < start + kToneFrames); ++i) {
        FrameRef f(make(i));
        const HRESULT hr = inserter->AudioInsert(f, true, nullptr, kWait);
        if (hr != S_OK || f->samples != kPerFrame) return "frame " + std::to_string(i) + " was not filled";
        const std::vector<int> l = f->Channel16(channel), r = f->Channel16(channel + 1);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
        // The stream's time figures are published with every packet (the
        // endpoint layer's own tests hold its time stamps to the samples).
        if (std::abs(XMLParse::NodeAttributeDoubleGet(node.Get(), u"stat::wasapi.ac_ap_sync", 1e9)) >= 100.0) {
          return "no time figures";
        }
        if (i == 2) tone = std::make_unique<Tone>(c.playInto, kToneFrames);
        if (start < 0) {
          auto it = std::find_if(left.begin(), left.end(), [](int v) { return v != 0; });
          if (it != left.end()) start = it - left.begin();
        }
      }
      if (start < 0 || static_cast<long>(left.size()) < start + kToneFrames) return "the tone did not arrive";
      if (tone->Result() != 0) return "the player failed";
      for (int k = 0; k < kToneFrames; ++k) {
        if (left[start + k] != ToneValue(k) || right[start + k] != -ToneValue(k)) {
          return "sample " + std::to_string(k) + " is " + std::to_string(left[start + k]) + ", " +
                 std::to_string(right[start + k]) + " instead of " + std::to_string(ToneValue(k)) + ", " +
                 std::to_string(-ToneValue(k));
        }
      }
      return "";
    };
    const std::string first = attempt();
    std::string last = first;
    for (int again = 0; again < 2 && !last.empty(); ++again) last = attempt();
    EXPECT_EQ(last, "") << "first attempt: " << first;
    EXPECT_NE(NodeAttributeStringGet(node.Get(), u"stat::wasapi.real_period").find(u"fps"), std::u16string::npos);
  }
}

// A reader that stalls longer than its stream's buffer loses audio and is
// told so by the next packet.
TEST_F(PulseCaptureTest, AReaderStalledPastItsBufferCountsADiscontinuity) {
  struct Stalling : public KCaptureWASAPI<Stalling> {
    std::atomic<int> packets{0};
    ~Stalling() override { CaptureClose(false); }
    static int Callback(void* user, const K_AUD_PROPS*, const BYTE*, UINT32) {
      auto* self = static_cast<Stalling*>(user);
      // The stall itself is what is tested: one packet holds the thread.
      if (++self->packets == 5) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 1;
    }
  } stream;
  ASSERT_EQ(stream.CaptureStart(u"Speakers (2) (Loopback)", nullptr, node.Get(), &Stalling::Callback, &stream),
            S_OK);
  std::u16string count;
  for (int i = 0; i < 500 && count.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = NodeAttributeStringGet(node.Get(), u"stat::wasapi.discontinuity");
  }
  EXPECT_EQ(count, u"1");
  EXPECT_GT(stream.packets, 5);
}

TEST_F(PulseCaptureTest, ASinkUnloadedMidCaptureIsNoData) {
  std::string index;
  ASSERT_EQ(Suite()->Pactl("load-module module-null-sink sink_name=ci_gone rate=48000 channels=2 norewinds=1 "
                            "sink_properties=device.description=Gone",
                            &index),
            0);
  for (const char16_t* device : {u"Gone (Loopback)"}) {
    InserterRef inserter;
    ASSERT_EQ(inserter->InserterStart(device, nullptr, node.Get()), S_OK);
    FrameRef prime(VideoFrame(0));
    ASSERT_EQ(inserter->AudioInsert(prime, true, nullptr, -1), S_OK);
    ASSERT_EQ(InsertUntil(inserter.p, S_OK), S_OK) << "audio flows";
    ASSERT_EQ(Suite()->Pactl("unload-module " + index), 0);
    EXPECT_EQ(InsertUntil(inserter.p, kNoData), kNoData);
  }
}

// Servers that fail: each test has a daemon of its own.
class PulseServerFailureTest : public PulseCaptureTest {};

TEST_F(PulseServerFailureTest, AStoppedOrKilledServerIsNoDataAndNeverHoldsUpTheClose) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    auto own = std::make_unique<PulseServer>(kScript);
    ASSERT_TRUE(own->Started()) << own->Error();
    own->UseInEnvironment();
    caldre::audio::ServerDisconnect();
    caldre::audio::ServerTimeoutSet(300);
    InserterRef inserter;
    ASSERT_EQ(inserter->InserterStart(u"Microphone", nullptr, node.Get()), S_OK);
    FrameRef prime(VideoFrame(0));
    ASSERT_EQ(inserter->AudioInsert(prime, true, nullptr, -1), S_OK);
    ASSERT_EQ(InsertUntil(inserter.p, S_OK), S_OK) << "audio flows";
    if (kill) {
      own->Kill();
    } else {
      own->Stop();
    }
    EXPECT_EQ(InsertUntil(inserter.p, kNoData), kNoData);
    const auto t0 = std::chrono::steady_clock::now();
    inserter->InserterClose(false);
    const double closeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(closeMs, 300) << "the close does not wait for the server";
    if (!kill) own->Continue();
  }
}

TEST_F(PulseServerFailureTest, ASocketThatNeverAnswersStartsNothing) {
  caldre::test::SilentSocket silent;
  ASSERT_TRUE(silent.Listening());
  ::setenv("PULSE_SERVER", silent.Address().c_str(), 1);
  caldre::audio::ServerDisconnect();
  caldre::audio::ServerTimeoutSet(200);
  {
    InserterRef inserter;
    EXPECT_EQ(inserter->InserterStart(u"Microphone", nullptr, node.Get()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(inserter->InserterStart(u"default", nullptr, node.Get()), E_UNEXPECTED);
    std::vector<std::u16string> names;
    EXPECT_EQ(AudioCaptureDevicesList(eWS_Capture, names), AUDCLNT_E_SERVICE_NOT_RUNNING);
    class Owner : public KExtAudioImpl<Owner> {} owner;
    XMLParse::NodeAttributeStringSet(node.Get(), u"external_audio", u"Microphone");
    EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 0);
  }
  caldre::audio::ServerDisconnect();
}

}  // namespace
