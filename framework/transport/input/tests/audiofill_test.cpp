// The packer's audio part on a recording host: audio-only frames before a
// period, exact sample counts per frame with silence when audio is late,
// the first frame's alignment, the trim at the maximum, a format change
// converting what is held, planar puts, skips, the producer's waits and
// refused blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <proptree/nodepath.h>
#include <runtime/runtimeobj.h>
#include <transport/audiofill_impl.h>

namespace {

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

struct Delivered {
  K_TIME time;
  K_AUD_PROPS format;
  std::vector<BYTE> audio;
  int64_t position;
};

// The packer side: a period switch, a settable clock, the delivered frames.
class FillHost : public KAudioFill<FillHost> {
 public:
  bool HasPeriod() { return period.load(); }
  int64_t ClockNow() const { return clock.load(); }
  void OutputDeliver(IKXFrame* frame, int64_t position, const OLECHAR*) {
    Delivered d{};
    frame->KXTimeGet(&d.time);
    K_AV_PROPS props{};
    INT samples = 0;
    frame->KXAVPropsGet(&props, &samples);
    d.format = props.audProps;
    INT cb = 0;
    BYTE* p = nullptr;
    if (SUCCEEDED(frame->KXAudioGetBytes(&cb, &p)) && p) d.audio.assign(p, p + cb);
    d.position = position;
    out.push_back(std::move(d));
  }
  XMLParse::CoXMLNode* StatNode() const { return node.Get(); }

  std::atomic<bool> period{false};
  std::atomic<int64_t> clock{0};
  std::vector<Delivered> out;
  XMLParse::XMLNodePtr node{u"props", nullptr, nullptr};
};

constexpr K_AUD_PROPS kStereo16{2, 48000, 16, 0};

// Stereo 16-bit: channel 0 a running counter from `first`, channel 1 its negation.
std::vector<int16_t> Ramp(int64_t first, int64_t samples) {
  std::vector<int16_t> pcm;
  for (int64_t i = 0; i < samples; ++i) {
    pcm.push_back(static_cast<int16_t>(first + i));
    pcm.push_back(static_cast<int16_t>(-(first + i)));
  }
  return pcm;
}

HRESULT Put(FillHost& host, const std::vector<int16_t>& pcm, int64_t wait = 0, int64_t time = INT64_MIN) {
  return host.PutAudioInterleaved(wait, kStereo16, reinterpret_cast<const BYTE*>(pcm.data()),
                                  static_cast<int32_t>(pcm.size() * 2), time);
}

// A small video frame spanning [start, end).
CComPtr<IKXFrame> VideoFrame(int64_t start, int64_t end, double rate, int flags = 0) {
  K_AV_PROPS props{};
  props.vidProps.fccType = eKXCC_UYVY;
  props.vidProps.nWidth = 8;
  props.vidProps.nHeight = 2;
  props.vidProps.dblRate = rate;
  std::vector<BYTE> pic(32, 16);
  CComPtr<IKXFrame> frame;
  KXFactoryGet()->KXFrameCreateFromMem(&props, pic.data(), 0, nullptr, &frame, CComBSTR(u""));
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = end;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  frame->KXTimeSet(&t);
  return frame;
}

// Channel 0 of a frame's stereo 16-bit audio.
std::vector<int16_t> Channel0(IKXFrame* frame) {
  INT cb = 0;
  BYTE* p = nullptr;
  std::vector<int16_t> c;
  if (FAILED(frame->KXAudioGetBytes(&cb, &p)) || !p) return c;
  for (INT i = 0; i + 4 <= cb; i += 4) c.push_back(*reinterpret_cast<int16_t*>(p + i));
  return c;
}

int64_t Stat(FillHost& host, const OLECHAR* name) { return XMLParse::NodeAttributeInt64Get(host.node.Get(), name, 0); }

class AudioFill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static ComApartment com; }
};

TEST_F(AudioFill, BlocksLeaveAsAudioOnlyFramesBeforeAPeriod) {
  FillHost host;
  ASSERT_EQ(Put(host, Ramp(0, 480)), S_OK);
  ASSERT_EQ(Put(host, Ramp(480, 960)), S_OK);
  ASSERT_EQ(host.out.size(), 2u);
  EXPECT_TRUE(host.out[0].time.eFFlags & eKFF_Break);
  EXPECT_EQ(host.out[0].time.rtStartTime, 0);
  EXPECT_EQ(host.out[0].time.rtEndTime, 100000);
  EXPECT_FALSE(host.out[1].time.eFFlags & eKFF_Break);
  EXPECT_EQ(host.out[1].time.rtStartTime, 100000);  // where the first ended
  EXPECT_EQ(host.out[1].time.rtEndTime, 300000);
  EXPECT_EQ(host.out[1].position, 480);
  EXPECT_EQ(host.out[1].format.nChannels, 2);
  ASSERT_EQ(host.out[1].audio.size(), 960u * 4);
  EXPECT_EQ(*reinterpret_cast<const int16_t*>(&host.out[1].audio[0]), 480);
  bool found = false;
  XMLParse::NodeAttributeStringGet(host.node.Get(), u"stat::packer.audio", nullptr, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(host.BufferedTime(), 0);  // nothing stays buffered
}

// Each frame gets exactly its slot's samples; the counts of successive
// frames add up to the exact duration; a frame without enough audio gets
// silence of its full length and the buffered audio stays.
TEST_F(AudioFill, FramesTakeExactlyTheirSamplesOrSilence) {
  struct Case {
    double rate;
    size_t lo, hi;
  } cases[] = {{30000.0 / 1001, 1601, 1602}, {25.0, 1920, 1920}, {50.0, 960, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    FillHost host;
    host.period = true;
    host.BufferLimitsSet(0, 0);
    const double period = 1e7 / c.rate;
    const int frames = 30;
    const int64_t total = std::llround(frames * period * 48000 / 1e7) + 10;
    ASSERT_EQ(Put(host, Ramp(0, total)), S_OK);
    EXPECT_TRUE(host.out.empty());  // buffered, not delivered
    int64_t next = 0;
    size_t sum = 0;
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      auto frame = VideoFrame(std::llround(i * period), std::llround((i + 1) * period), c.rate,
                              i == 0 ? eKFF_Break : 0);
      ASSERT_TRUE(host.FillFrame(false, frame, true));
      const auto c0 = Channel0(frame);
      ASSERT_GE(c0.size(), c.lo);
      ASSERT_LE(c0.size(), c.hi);
      EXPECT_EQ(c0.front(), static_cast<int16_t>(next));
      next += static_cast<int64_t>(c0.size());
      sum += c0.size();
    }
    EXPECT_NEAR(static_cast<double>(sum), frames * period * 48000 / 1e7, 1.0);
    // Late audio: silence of the slot's count, the 10 samples left stay.
    auto late = VideoFrame(std::llround(frames * period), std::llround((frames + 1) * period), c.rate);
    EXPECT_FALSE(host.FillFrame(false, late, true));
    const auto silent = Channel0(late);
    EXPECT_GE(silent.size(), c.lo);
    for (int16_t s : silent) ASSERT_EQ(s, 0);
    EXPECT_EQ(Stat(host, u"stat::packer.audio_not_enough"), 1);
    // What stayed leaves first once audio comes again.
    ASSERT_EQ(Put(host, Ramp(total, 2000)), S_OK);
    auto again = VideoFrame(std::llround((frames + 1) * period), std::llround((frames + 2) * period), c.rate);
    EXPECT_TRUE(host.FillFrame(false, again, true));
    EXPECT_EQ(Channel0(again).front(), static_cast<int16_t>(next));
  }
}

TEST_F(AudioFill, FrameWithoutSpanTakesOnePeriodOfItsRate) {
  struct Case {
    double rate;
    size_t samples;
  } cases[] = {{50.0, 960}, {0.0, 1920}};  // no rate: 25 fps
  for (const Case& c : cases) {
    FillHost host;
    host.period = true;
    ASSERT_EQ(Put(host, Ramp(0, 4800)), S_OK);
    auto frame = VideoFrame(400000, 400000, c.rate);
    EXPECT_TRUE(host.FillFrame(false, frame, true));
    EXPECT_EQ(Channel0(frame).size(), c.samples) << c.rate;
  }
}

// The first frame of a run leaves exactly the minimum in the buffer.
TEST_F(AudioFill, FirstFrameLeavesTheMinimum) {
  FillHost host;
  host.period = true;
  host.BufferLimitsSet(200000, 1300000);  // 20 ms, 130 ms
  ASSERT_EQ(Put(host, Ramp(0, 4800)), S_OK);  // 100 ms
  auto frame = VideoFrame(0, 400000, 25.0, eKFF_Break);
  ASSERT_TRUE(host.FillFrame(true, frame, true));
  const auto c0 = Channel0(frame);
  ASSERT_EQ(c0.size(), 1920u);
  EXPECT_EQ(c0.front(), 4800 - 960 - 1920);  // the oldest audio went first
  EXPECT_EQ(host.BufferedTime(), 200000);
  EXPECT_EQ(Stat(host, u"stat::packer.audio_flush"), 1);
}

// A file's packer keeps what its decoder gave before the first slot: the
// first frame takes the oldest samples and nothing is flushed.
TEST_F(AudioFill, FirstFrameOfAFileKeepsTheAudioAhead) {
  FillHost host;
  host.period = true;
  host.BufferLimitsSet(200000, 1300000);
  host.FirstFrameAlignSet(false);
  ASSERT_EQ(Put(host, Ramp(0, 4800)), S_OK);
  auto frame = VideoFrame(0, 400000, 25.0, eKFF_Break);
  ASSERT_TRUE(host.FillFrame(true, frame, true));
  EXPECT_EQ(Channel0(frame).front(), 0);
  EXPECT_EQ(host.BufferedTime(), 1000000 - 400000);
  EXPECT_EQ(Stat(host, u"stat::packer.audio_flush"), 0);
}

// Less than a frame left: it waits for more (silence, the samples kept)
// until the input ends; then the next frame takes them, padded with silence
// to its count, and the frames after it get silence. A new block clears the
// end: less than a frame waits again.
TEST_F(AudioFill, AfterTheInputsEndTheLastSamplesLeavePadded) {
  FillHost host;
  host.period = true;
  host.BufferLimitsSet(0, 0);
  ASSERT_EQ(Put(host, Ramp(100, 500)), S_OK);
  struct Step {
    bool end;      // InputEnded before the frame
    bool filled;   // FillFrame's answer
    int16_t first; // the frame's channel 0
  } steps[] = {{false, false, 0}, {true, true, 100}, {false, false, 0}};
  int64_t start = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(start);
    if (st.end) host.InputEnded();
    auto frame = VideoFrame(start, start + 200000, 50.0, start == 0 ? eKFF_Break : 0);
    start += 200000;
    EXPECT_EQ(host.FillFrame(false, frame, true), st.filled);
    const auto c0 = Channel0(frame);
    ASSERT_EQ(c0.size(), 960u);
    EXPECT_EQ(c0[0], st.first);
    if (st.filled) {
      EXPECT_EQ(c0[499], 599);
      for (size_t k = 500; k < c0.size(); ++k) ASSERT_EQ(c0[k], 0) << k;
    }
  }
  EXPECT_EQ(Stat(host, u"stat::packer.audio_not_enough"), 2);
  ASSERT_EQ(Put(host, Ramp(1000, 100)), S_OK);
  auto more = VideoFrame(start, start + 200000, 50.0);
  EXPECT_FALSE(host.FillFrame(false, more, true));
  EXPECT_EQ(Channel0(more)[0], 0);
}

TEST_F(AudioFill, TrimAtTheMaximumThenAppend) {
  FillHost host;
  host.period = true;
  host.BufferLimitsSet(200000, 600000);  // 20 ms, 60 ms
  host.clock = 1000000;
  ASSERT_EQ(Put(host, Ramp(0, 2880)), S_OK);  // 60 ms: at the maximum
  const int64_t start = host.StartTimeGet();
  EXPECT_EQ(start, 1000000 - 600000);
  ASSERT_EQ(Put(host, Ramp(2880, 480)), S_OK);  // cut to 20 ms first, then 10 ms more
  EXPECT_EQ(host.BufferedTime(), 300000);
  EXPECT_EQ(Stat(host, u"stat::packer.audio_overflow"), 1);
  EXPECT_DOUBLE_EQ(XMLParse::NodeAttributeDoubleGet(host.node.Get(), u"stat::packer.audio_overflow_msec", 0), 40.0);
  auto frame = VideoFrame(0, 200000, 50.0, eKFF_Break);
  host.FillFrame(false, frame, true);
  EXPECT_EQ(Channel0(frame).front(), 2880 - 960);  // the newest 20 ms of the first block stayed
}

// A block in another format converts what the buffer holds to it first.
TEST_F(AudioFill, FormatChangeConvertsWhatIsHeld) {
  FillHost host;
  host.period = true;
  ASSERT_EQ(Put(host, Ramp(100, 960)), S_OK);
  // 24-bit stereo: two samples of 0x123456 and its negation.
  const K_AUD_PROPS s24{2, 48000, 24, 0};
  std::vector<BYTE> block;
  for (int i = 0; i < 960; ++i)
    for (int32_t v : {0x123456, -0x123456})
      for (int b = 0; b < 3; ++b) block.push_back(static_cast<BYTE>((v >> (8 * b)) & 0xFF));
  ASSERT_EQ(host.PutAudioInterleaved(0, s24, block.data(), static_cast<int32_t>(block.size()), INT64_MIN), S_OK);
  auto frame = VideoFrame(0, 400000, 25.0, eKFF_Break);
  ASSERT_TRUE(host.FillFrame(false, frame, true));
  K_AV_PROPS props{};
  INT samples = 0;
  frame->KXAVPropsGet(&props, &samples);
  EXPECT_EQ(props.audProps.nBitsPerSample, 24);
  INT cb = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(frame->KXAudioGetBytes(&cb, &p), S_OK);
  ASSERT_EQ(cb, 1920 * 6);
  auto at = [&](int sample, int channel) {
    const BYTE* q = p + (sample * 2 + channel) * 3;
    return static_cast<int32_t>(static_cast<uint32_t>(q[0] | (q[1] << 8) | (q[2] << 16)) << 8) >> 8;
  };
  EXPECT_EQ(at(0, 0), 100 << 8);  // the 16-bit audio, now 24-bit
  EXPECT_EQ(at(959, 1), -(1059 << 8));
  EXPECT_EQ(at(960, 0), 0x123456);
  EXPECT_EQ(at(1919, 1), -0x123456);
}

TEST_F(AudioFill, PlanarBlocksAreInterleavedOnTheWayOut) {
  FillHost host;
  host.period = true;
  std::vector<int16_t> left(960), right(960);
  for (int i = 0; i < 960; ++i) {
    left[i] = static_cast<int16_t>(i);
    right[i] = static_cast<int16_t>(-i);
  }
  const BYTE* planes[2] = {reinterpret_cast<BYTE*>(left.data()), reinterpret_cast<BYTE*>(right.data())};
  ASSERT_EQ(host.PutAudio(0, kStereo16, planes, 960 * 2, false, INT64_MIN), S_OK);
  auto frame = VideoFrame(0, 200000, 50.0, eKFF_Break);
  ASSERT_TRUE(host.FillFrame(false, frame, true));
  INT cb = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(frame->KXAudioGetBytes(&cb, &p), S_OK);
  ASSERT_EQ(cb, 960 * 4);
  const auto* s = reinterpret_cast<const int16_t*>(p);
  EXPECT_EQ(s[2 * 500], 500);
  EXPECT_EQ(s[2 * 500 + 1], -500);
}

TEST_F(AudioFill, SkipsDropWholePeriodsOnly) {
  FillHost host;
  host.period = true;
  ASSERT_EQ(host.SkipFrames(3, 400000), 3);  // no buffer: the count
  ASSERT_EQ(Put(host, Ramp(0, 1000)), S_OK);  // less than one 40 ms period
  EXPECT_EQ(host.SkipFrames(1, 400000), 0);
  EXPECT_EQ(Stat(host, u"stat::packer.audio_flush"), 0);
  ASSERT_EQ(Put(host, Ramp(1000, 4760)), S_OK);  // 120 ms in all
  EXPECT_EQ(host.SkipFrames(2, 400000), 2);
  EXPECT_EQ(Stat(host, u"stat::packer.audio_flush"), 1);
  auto frame = VideoFrame(0, 400000, 25.0, eKFF_Break);
  host.FillFrame(false, frame, true);
  EXPECT_EQ(Channel0(frame).front(), 3840);
}

// The producer's wait for room: a negative wait fails on a time-out, a
// positive one goes on, a reset ends a wait with E_ABORT.
TEST_F(AudioFill, ProducerWaitsForRoom) {
  FillHost host;
  host.period = true;
  host.BufferLimitsSet(100000, 200000);
  ASSERT_EQ(Put(host, Ramp(0, 960)), S_OK);  // 20 ms: the maximum, no room
  EXPECT_EQ(Put(host, Ramp(960, 48), -100000), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(host.BufferedTime(), 200000);  // nothing appended
  EXPECT_EQ(Put(host, Ramp(960, 48), 10000), S_OK);
  std::atomic<HRESULT> waited{S_OK};
  std::thread producer([&] { waited = Put(host, Ramp(0, 48), -300000000); });  // 30 s
  // The reset comes while the producer waits (or before it looks: then it
  // finds no buffer and puts into a new one).
  std::this_thread::yield();
  host.Reset();
  producer.join();
  EXPECT_TRUE(waited == E_ABORT || waited == S_OK) << std::hex << waited;
  // A reset removes the audio statistics (once the producer is done).
  host.Reset();
  bool found = true;
  XMLParse::NodeAttributeDoubleGet(host.node.Get(), u"stat::packer.audio_msec", 0, &found);
  EXPECT_FALSE(found);
}

TEST_F(AudioFill, RefusedBlocksBufferNothing) {
  std::vector<int16_t> pcm(64 * 40, 0);
  const BYTE* data = reinterpret_cast<const BYTE*>(pcm.data());
  const K_AUD_PROPS cases[] = {{0, 48000, 16, 0}, {33, 48000, 16, 0}, {2, 0, 16, 0},
                               {2, 800, 16, 0},   {2, 48000, 8, 0},   {2, 48000, 12, 0}};
  for (const K_AUD_PROPS& f : cases) {
    FillHost host;
    EXPECT_EQ(host.PutAudioInterleaved(0, f, data, 256, INT64_MIN), E_INVALIDARG)
        << f.nChannels << " " << f.nSamplesPerSec << " " << f.nBitsPerSample;
    EXPECT_FALSE(host.HasBuffer());
  }
  FillHost host;
  EXPECT_EQ(host.PutAudioInterleaved(0, kStereo16, nullptr, 256, INT64_MIN), E_INVALIDARG);
  EXPECT_EQ(host.PutAudioInterleaved(0, kStereo16, data, -4, INT64_MIN), E_INVALIDARG);
  const BYTE* planes[2] = {data, nullptr};
  EXPECT_EQ(host.PutAudio(0, kStereo16, planes, 64, false, INT64_MIN), E_INVALIDARG);
  EXPECT_FALSE(host.HasBuffer());
  auto frame = VideoFrame(0, 400000, 25.0);
  EXPECT_FALSE(host.FillFrame(true, frame, true));  // no buffer: the frame keeps its audio
}

// A block off the buffer's time line by more than 500 ms starts the jitter
// over; the line is anchored to each block's end.
TEST_F(AudioFill, JitterAgainstTheBufferTimeLine) {
  FillHost host;
  host.period = true;
  ASSERT_EQ(Put(host, Ramp(0, 480), 0, 100000), S_OK);
  EXPECT_EQ(host.StartTimeGet(), 0);
  ASSERT_EQ(Put(host, Ramp(480, 480), 0, 230000), S_OK);  // 3 ms late
  EXPECT_EQ(host.StartTimeGet(), 30000);
  auto text = XMLParse::NodeAttributeStringGet(host.node.Get(), u"stat::packer.audio_jitter");
  EXPECT_NE(text.find(u"Avg:3.000"), std::u16string::npos) << std::string(text.begin(), text.end());
  ASSERT_EQ(Put(host, Ramp(960, 480), 0, 10000000), S_OK);  // far off: over
  text = XMLParse::NodeAttributeStringGet(host.node.Get(), u"stat::packer.audio_jitter");
  EXPECT_EQ(text.find(u"Avg:3.000"), std::u16string::npos) << std::string(text.begin(), text.end());
  EXPECT_EQ(host.StartTimeGet(), 10000000 - 300000);
}

}  // namespace
