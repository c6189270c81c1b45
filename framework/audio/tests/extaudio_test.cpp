// The external-audio part of a media object, with a small owner, over the
// scripted endpoints: which keys start inserters and which are skipped,
// changes and removals, the option list, the per-frame step (master or not,
// the target channels) filling frames sample-exact while packets arrive,
// and start, stop and insertion on several threads at once.
#include "audio/extaudio.h"

#include <gtest/gtest.h>

#include <caldreaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "capture_testutil.h"
#include "proptree/schema.h"

namespace {

using caldre::audio::FakeAudio;
using capturetest::AudioFrame;
using capturetest::AudioFrameOf;
using capturetest::FrameRef;
using capturetest::ToneValue;
using capturetest::VideoFrame;
using XMLParse::NodeAttributeStringGet;
using XMLParse::NodeAttributeStringSet;
using XMLParse::XMLNodePtr;

constexpr LONGLONG kFrame = 400000;
constexpr int kS = 1920;

// The smallest owner: the part is all it has.
class Owner : public KExtAudioImpl<Owner> {};

// Feeds an endpoint with the tone in packets of `frames` until stopped,
// pacing itself like a device (the scripted endpoints drop packets beyond a
// stream's buffer).
class Feeder {
 public:
  Feeder(FakeAudio& fake, std::vector<std::string> endpoints, int frames, int everyMs)
      : thread_([&fake, endpoints, frames, everyMs, this] {
          for (int64_t k = 0; !stop_; k += frames) {
            const std::vector<float> p = capturetest::TonePacket(k, frames);
            for (const auto& e : endpoints) fake.Feed(e, p.data(), static_cast<UINT32>(frames));
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ExtAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capturetest::EndpointsAdd(fake);
    node = capturetest::ObjectNode();
  }
  void Set(const char16_t* name, const char16_t* value) { NodeAttributeStringSet(node.Get(), name, value); }
  // Started streams of an endpoint, once the capture threads have started
  // them.
  int Started(const char* endpoint, int expected) {
    for (int i = 0; i < 2000 && fake.StreamCount(endpoint, true) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fake.StreamCount(endpoint, true);
  }

  capturetest::ComScope com;
  FakeAudio fake;
  XMLNodePtr node;
};

TEST_F(ExtAudioTest, OneInserterPerNamedDevice) {
  Owner owner;
  EXPECT_FALSE(owner.ExtAudioActive());
  EXPECT_EQ(owner.ExtAudioSync(nullptr, u"external_audio", nullptr), -1);
  Set(u"external_audio", u"Microphone");
  Set(u"external_audio.1", u"PC Sounds (Loopback)");
  Set(u"external_audio.2", u"C:\\audio\\in.wav");  // a path starts nothing
  Set(u"external_audio.3", u"http://host/in");     // nor a URL
  Set(u"external_audio.4", u"");                   // nor an empty value
  Set(u"external_audio.5", u"1");                  // the second entry of the list: Line In
  Set(u"external_audio.31", u"Nope");              // an unknown device fails and is left out
  Set(u"external_audio.32", u"Line In");           // beyond the 32 keys
  EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 3);
  EXPECT_TRUE(owner.ExtAudioActive());
  EXPECT_EQ(Started("mic", 1), 1);
  EXPECT_EQ(Started("line", 1), 1);
  EXPECT_EQ(Started("spk", 1), 1);
  EXPECT_EQ(NodeAttributeStringGet(node.Get(), u"stat::wasapi.device_not_found"), u"Nope");

  // Unchanged keys keep their inserters; a changed name replaces its one; an
  // emptied key drops its one.
  EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 3);
  EXPECT_EQ(fake.StreamCount("mic"), 1) << "nothing reopened";
  Set(u"external_audio.5", u"Microphone");
  EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 3);
  EXPECT_EQ(Started("line", 0), 0);
  EXPECT_EQ(Started("mic", 2), 2);
  Set(u"external_audio", u"");
  EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 2);
  EXPECT_EQ(Started("mic", 1), 1);

  owner.ExtAudioClear();
  EXPECT_FALSE(owner.ExtAudioActive());
  EXPECT_EQ(fake.StreamCount("mic"), 0);
  EXPECT_EQ(fake.StreamCount("spk"), 0);
  EXPECT_EQ(owner.ExtAudioProcessFrame(nullptr), 1) << "nothing to do";
}

TEST_F(ExtAudioTest, TheOptionsAreTheCaptureDevicesAndTheDefaultLoopback) {
  Owner owner;
  EXPECT_EQ(owner.ExtAudioOptionsFill(node.Get(), eWS_Capture_n_LoopbackDefault, u"external_audio"), 3);
  XMLNodePtr entry = XMLParse::AttributeSchemaFind(node.Get(), u"external_audio");
  ASSERT_TRUE(entry);
  EXPECT_EQ(NodeAttributeStringGet(entry.Get(), u"values"), u"Microphone|Line In|PC Sounds (Loopback)");
}

// The per-frame step: a master waits for audio (300 ms when none comes), a
// non-master a quarter of the frame period; negative ".master" means master
// unless the frame's format is locked.
TEST_F(ExtAudioTest, TheMasterKeyDecidesTheWait) {
  struct Case {
    const char16_t* master;  // null: not set
    INT32 locked;
    const char16_t* channels;
    bool isMaster;
    std::vector<std::u16string> remaps;
  } cases[] = {
      {nullptr, 0, nullptr, true, {u"0, 1, -1, -1"}},
      {nullptr, 1, nullptr, false, {u"0, 1, -1, -1"}},
      {u"-1", 1, u"0,1", false, {u"-1, -1, 0, 1"}},
      {u"1", 1, nullptr, true, {u"0, 1, -1, -1"}},
      {u"0", 0, u"0,1", false, {u"-1, -1, 0, 1"}},
  };
  // Packets of one frame keep the stream from counting as silent while
  // never making up a frame's worth.
  Feeder feeder(fake, {"mic"}, 1, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.master ? "master set" : "master unset") << ", locked " << c.locked);
    Owner owner;
    XMLParse::NodeAttributeRemove(node.Get(), u"external_audio.master");
    XMLParse::NodeAttributeRemove(node.Get(), u"external_audio.insert_to_channels");
    if (c.master) Set(u"external_audio.master", c.master);
    if (c.channels) Set(u"external_audio.insert_to_channels", c.channels);
    Set(u"external_audio", u"Microphone");
    ASSERT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 1);
    FrameRef first(AudioFrameOf(kS, {100, 200}));
    first->props.bLocked = c.locked;
    EXPECT_EQ(owner.ExtAudioProcessFrame(first), 0);
    FrameRef f(AudioFrameOf(kS, {100, 200}, kFrame));
    f->props.bLocked = c.locked;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(owner.ExtAudioProcessFrame(f), 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (c.isMaster) {
      EXPECT_GE(ms, 300);
    } else {
      EXPECT_GE(ms, 10);
      EXPECT_LT(ms, 300);
    }
    EXPECT_EQ(f->remaps, c.remaps);
    EXPECT_EQ(f->Channels(), 4);
  }
}

// Frames paced by a master: each takes the next frame's worth of the
// device's stream, sample-exact and without gaps. (A frame for which no
// audio came within the master's 300 ms, as when a loaded machine holds up
// the feeding thread, passes silent and takes nothing; the next one goes
// on where the last filled frame ended.)
TEST_F(ExtAudioTest, AMasterFillsFramesWithTheStreamInOrder) {
  Owner owner;
  XMLParse::NodeAttributeIntSet(node.Get(), u"ext_audio.wasapi_buffer_msec", 500);
  Set(u"external_audio", u"Microphone");
  ASSERT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 1);
  ASSERT_EQ(Started("mic", 1), 1);
  FrameRef prime(VideoFrame(0));
  ASSERT_EQ(owner.ExtAudioProcessFrame(prime), 0);
  Feeder feeder(fake, {"mic"}, 480, 10);
  int64_t next = -1;
  int filled = 0;
  for (int i = 1; i <= 12; ++i) {
    FrameRef f(VideoFrame(i * kFrame));
    ASSERT_EQ(owner.ExtAudioProcessFrame(f), 0);
    ASSERT_EQ(f->samples, kS);
    const std::vector<int> left = f->Channel16(0);
    if (std::all_of(left.begin(), left.end(), [](int v) { return v == 0; })) continue;
    ++filled;
    if (next < 0) next = left[0] - 1;
    for (int s = 0; s < kS; ++s, ++next) {
      ASSERT_EQ(left[s], ToneValue(next)) << "frame " << i << " sample " << s;
      ASSERT_EQ(f->Sample16(1, s), -ToneValue(next)) << "frame " << i << " sample " << s;
    }
  }
  EXPECT_GE(filled, 6);
}

// Frames flow while devices start and stop on other threads.
TEST_F(ExtAudioTest, StartStopAndInsertOnSeveralThreads) {
  Owner owner;
  Feeder feeder(fake, {"mic", "line", "spk"}, 480, 10);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread output([&] {
    capturetest::ComScope com;
    for (int i = 0; !done; ++i) {
      FrameRef f(AudioFrameOf(kS, {100, 200}, i * kFrame));
      owner.ExtAudioProcessFrame(f);
      ++frames;
    }
  });
  Set(u"external_audio.master", u"0");
  Set(u"external_audio.1.master", u"0");
  const char16_t* devices[] = {u"Microphone", u"Line In", u"PC Sounds (Loopback)"};
  for (int round = 0; round < 9; ++round) {
    Set(u"external_audio", devices[round % 3]);
    Set(u"external_audio.1", devices[(round + 1) % 3]);
    EXPECT_EQ(owner.ExtAudioSync(node.Get(), u"external_audio", nullptr), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (round % 3 == 2) owner.ExtAudioClear();
  }
  done = true;
  output.join();
  EXPECT_GT(frames, 0);
  owner.ExtAudioClear();
  EXPECT_EQ(fake.StreamCount("mic") + fake.StreamCount("line") + fake.StreamCount("spk"), 0);
}

}  // namespace
