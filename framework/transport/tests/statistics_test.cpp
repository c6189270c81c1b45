// The statistics block on frames of the runtime module: counters of flags
// and continuity, resets, timecode breaks, hardware time, and the
// frame-rate figures with their late and early counts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <proptree/nodepath.h>

#include "transport/statistics.h"
#include "transport/statreporter.h"
#include "transporttest.h"

using namespace ttest;
using XMLParse::XMLNodePtr;

namespace {

constexpr LONGLONG K = 400000;

class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
  }
  CComPtr<IKFrame_I> Frame(LONGLONG start, LONGLONG end, int flags, double rate = 25.0, int hours = -1) {
    K_AV_PROPS p{};
    p.vidProps = Video(64, 8, rate);
    p.audProps = Audio(2);
    auto f = MakeFrame(p, start, end, flags, 0, 1920);
    if (hours >= 0) {
      K_TIME t{};
      f->FrameTimeGet(&t);
      t.tcFrame.nHours = hours;
      f->FrameTimeSet(&t);
    }
    return f;
  }
  int64_t Int(const char16_t* name) { return XMLParse::NodeAttributeInt64Get(node.Get(), name, -1); }
  double Dbl(const char16_t* name) { return XMLParse::NodeAttributeDoubleGet(node.Get(), name, -999); }
  std::u16string Text(const char16_t* name) { return XMLParse::NodeAttributeStringGet(node.Get(), name, u"(none)"); }

  XMLNodePtr root{u"k-props", nullptr, nullptr};
  XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), u"stat", nullptr, true);
  ObjectStatistics stats;
};

TEST_F(Statistics, FlagsAndContinuity) {
  EXPECT_EQ(stats.Update(Frame(0, K, eKFF_Break), node), S_OK);
  EXPECT_EQ(Int(u"breaks"), 1);
  EXPECT_EQ(Int(u"time_breaks"), 0);  // a break never counts as a time break
  EXPECT_EQ(stats.Update(Frame(K, 2 * K, 0), node), S_OK);  // continues the break frame's end
  EXPECT_EQ(Int(u"time_breaks"), 0);
  stats.Update(Frame(3 * K, 4 * K, 0), node);  // a gap
  EXPECT_EQ(Int(u"time_breaks"), 1);
  stats.Update(Frame(4 * K, 5 * K, eKFF_Dup), node);  // 0x11: a duplicate, not a break
  EXPECT_EQ(Int(u"dups"), 1);
  EXPECT_EQ(Int(u"breaks"), 1);
  stats.Update(Frame(5 * K, 6 * K, eKFF_Break | eKFF_AddedFrame), node);  // a break only
  EXPECT_EQ(Int(u"breaks"), 2);
  EXPECT_EQ(Int(u"added"), 0);
  stats.Update(Frame(6 * K, 7 * K, eKFF_SkippedFrame), node);
  EXPECT_EQ(Int(u"skipped"), 1);
  EXPECT_EQ(Text(u"video").find(u"64(128)x8(UYVY)"), 0u);
  EXPECT_EQ(Text(u"audio"), u"2,48000,16i:0");
  EXPECT_EQ(Text(u"live"), u"false");
  EXPECT_EQ(Int(u"reset_counter"), 1);  // the first frame's format reset the counts
  EXPECT_EQ(Int(u"audio_samples"), 1920 * 6);
  EXPECT_EQ(Int(u"video_frames"), 6);
  EXPECT_EQ(Text(u"local"), u"true");
  // Without "hwtm" the hardware sync is the start alone; no hardware breaks.
  EXPECT_DOUBLE_EQ(Dbl(u"vh_sync"), 6 * K / 10000.0);
  EXPECT_EQ(Int(u"hw_breaks"), -1);
  EXPECT_EQ(stats.Update(nullptr, node), E_NOINTERFACE);
  EXPECT_EQ(stats.Update(Frame(0, K, 0), XMLNodePtr()), E_INVALIDARG);
}

TEST_F(Statistics, ResetsAndTimecode) {
  // The first frame after a reset meets an all-zero previous timecode.
  stats.Update(Frame(0, K, eKFF_Break, 25.0, 10), node);
  EXPECT_EQ(Int(u"tc_breaks"), 1);
  EXPECT_EQ(Text(u"tc_break"), u"00:00:00:00 -> 10:00:00:00");
  stats.Update(Frame(K, 2 * K, 0, 25.0, 10), node);  // the same timecode: no break
  EXPECT_EQ(Int(u"tc_breaks"), 1);
  // A rate 0.005 away keeps the counts; 0.01 away resets them.
  EXPECT_EQ(Int(u"reset_counter"), 1);  // the first frame's format reset the counts
  stats.Update(Frame(2 * K, 3 * K, 0, 25.005, 10), node);
  EXPECT_EQ(Int(u"reset_counter"), 1);
  stats.Update(Frame(3 * K, 4 * K, 0, 25.015, 10), node);
  EXPECT_EQ(Int(u"reset_counter"), 2);
  EXPECT_EQ(Int(u"video_frames"), 1);
  EXPECT_EQ(Int(u"tc_breaks"), 1);  // compared with the zeroed previous timecode again
  // A "reset" written into the node clears the counters on the next frame.
  stats.Update(Frame(4 * K, 5 * K, eKFF_Break, 25.015), node);
  EXPECT_EQ(Int(u"breaks"), 1);
  XMLParse::NodeAttributeStringSet(node.Get(), u"reset", u"true");
  stats.Update(Frame(5 * K, 6 * K, 0, 25.015), node);
  EXPECT_EQ(Int(u"reset_counter"), 3);
  EXPECT_FALSE(XMLParse::NodeAttributeHave(node.Get(), u"reset"));
  EXPECT_EQ(Int(u"breaks"), 0);
  EXPECT_EQ(Int(u"video_frames"), 1);
}

// A reset removes the running values, starts the counters again at 0, says
// "live" is false and keeps the last texts and figures.
TEST_F(Statistics, ResetKeepsWhatItDoesNotClear) {
  enum After { kRemoved, kZero, kFalse, kKept };
  struct Case {
    const char16_t* name;
    After after;
  };
  const Case cases[] = {
      {u"video", kRemoved},        {u"audio", kRemoved},         {u"reset", kRemoved},
      {u"video.missed", kRemoved}, {u"vt_sync", kRemoved},       {u"av_sync", kRemoved},
      {u"audio_time", kRemoved},   {u"audio_samples", kRemoved}, {u"video_time", kRemoved},
      {u"video_frames", kRemoved}, {u"v_colors", kRemoved},      {u"v_hdr", kRemoved},
      {u"live", kFalse},           {u"breaks", kZero},           {u"dups", kZero},
      {u"pauses", kZero},          {u"skipped", kZero},          {u"added", kZero},
      {u"tc_breaks", kZero},       {u"audio_breaks", kZero},     {u"time_breaks", kZero},
      {u"time_over_200", kZero},   {u"time_over_166", kZero},    {u"time_over_133", kZero},
      {u"time_less_50", kZero},    {u"buffer.overflow", kZero},  {u"tc_break", kKept},
      {u"hw_breaks", kKept},       {u"fps_avg", kKept},          {u"jitter", kKept},
      {u"fps_desired", kKept},     {u"max_time", kKept},         {u"buffer.current", kKept},
  };
  for (const Case& c : cases) XMLParse::NodeAttributeStringSet(node.Get(), c.name, u"7");
  stats.Reset(node);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    const std::u16string want = c.after == kRemoved ? u"(none)" : c.after == kZero ? u"0" : c.after == kFalse ? u"false" : u"7";
    EXPECT_EQ(Text(c.name), want);
  }
  EXPECT_EQ(Int(u"reset_counter"), 1);
  // "buffer.overflow" is zeroed only where the queue reports it.
  XMLParse::NodeAttributeRemove(node.Get(), u"buffer.overflow");
  stats.Reset(node);
  EXPECT_EQ(Text(u"buffer.overflow"), u"(none)");
  EXPECT_EQ(Int(u"reset_counter"), 2);
}

// The caption counters of the frames' ancillary items, and "timecode" as
// the playout objects describe it.
TEST_F(Statistics, CaptionCountersAndTimecodeText) {
  EXPECT_EQ(CaptionCountersUpdate(nullptr, node.Get(), u"cc"), -1);
  auto first = Frame(0, K, 0);
  EXPECT_EQ(CaptionCountersUpdate(first, node.Get(), u""), -1);
  EXPECT_EQ(CaptionCountersUpdate(first, node.Get(), u"cc"), 0);
  EXPECT_EQ(Text(u"cc"), u"-");
  CComQIPtr<IKXSideData> side(first);
  const uint8_t pair[3] = {0x80, 0x80, 0x80};
  side->KXDataSet(CComBSTR(u"C608"), 3, reinterpret_cast<LONGLONG>(pair));
  side->KXDataSet(CComBSTR(u"SCTE-35"), 0, 1);
  EXPECT_EQ(CaptionCountersUpdate(first, node.Get(), u"cc"), 2);
  EXPECT_EQ(Text(u"cc"), u"C608:1 C708:0 ATSC:0 SCTE-104:0 SCTE-35:1");
  EXPECT_EQ(CaptionCountersUpdate(Frame(K, 2 * K, 0), node.Get(), u"cc"), 0);
  EXPECT_EQ(Text(u"cc"), u"C608:1 C708:0 ATSC:0 SCTE-104:0 SCTE-35:1") << "left as it was";
  stats.Update(first, node);
  EXPECT_EQ(Text(u"cc_counters"), u"C608:1 C708:0 ATSC:0 SCTE-104:0 SCTE-35:1");
  EXPECT_EQ(Text(u"timecode"), u"00:00:00:00");
  stats.TimecodeDescribedSet(true);
  stats.Update(Frame(K, 2 * K, 0, 25.0, 10), node);
  EXPECT_EQ(Text(u"timecode").rfind(u"10:00:00:00 (", 0), 0u) << std::string(Text(u"timecode").begin(), Text(u"timecode").end());
}

// The frame-rate figures: intervals at 25 frames per second against the
// late and early thresholds.
TEST_F(Statistics, LateAndEarlyIntervals) {
  stats.Update(Frame(0, K, eKFF_Break), node);  // stores the 25 fps format
  stats.Reset(XMLNodePtr());
  K_TIME t{};
  int64_t arrival = 0;
  auto step = [&](int64_t interval) {
    arrival += interval;
    t.rtStartTime += K;
    stats.UpdateFrameRate(node.Get(), t, arrival, 0);
  };
  for (int i = 0; i < 4; ++i) step(K);  // statistics from the fourth update on
  EXPECT_DOUBLE_EQ(Dbl(u"fps_avg"), 25.0);
  EXPECT_DOUBLE_EQ(Dbl(u"jitter"), 0.0);
  EXPECT_DOUBLE_EQ(Dbl(u"fps_desired"), 25.0);
  struct Case {
    int64_t interval;
    int over200, over166, over133, less50;
  };
  const Case cases[] = {{800000, 1, 1, 1, 0}, {670000, 0, 1, 1, 0}, {540000, 0, 0, 1, 0},
                        {200000, 0, 0, 0, 1}, {300000, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    const int64_t a = std::max<int64_t>(Int(u"time_over_200"), 0), b = std::max<int64_t>(Int(u"time_over_166"), 0),
                  d = std::max<int64_t>(Int(u"time_over_133"), 0), e = std::max<int64_t>(Int(u"time_less_50"), 0);
    step(c.interval);
    EXPECT_EQ(std::max<int64_t>(Int(u"time_over_200"), 0) - a, c.over200) << c.interval;
    EXPECT_EQ(std::max<int64_t>(Int(u"time_over_166"), 0) - b, c.over166) << c.interval;
    EXPECT_EQ(std::max<int64_t>(Int(u"time_over_133"), 0) - d, c.over133) << c.interval;
    EXPECT_EQ(std::max<int64_t>(Int(u"time_less_50"), 0) - e, c.less50) << c.interval;
  }
  // After 256 samples the rings are compacted; the figures go on over the newest 128.
  for (int i = 0; i < 300; ++i) step(K);
  EXPECT_DOUBLE_EQ(Dbl(u"fps_avg"), 25.0);
  // Equal arrival times: a mean interval of 0.
  stats.Reset(XMLNodePtr());
  for (int i = 0; i < 5; ++i) step(0);
  EXPECT_DOUBLE_EQ(Dbl(u"fps_avg"), -1.0);
}


// The debug tone: a 1 kHz sine measured in windows of 50 ms when the
// object's debug statistics ask for it.
TEST_F(Statistics, DebugTone) {
  XMLParse::NodeAttributeStringSet(root.Get(), u"object::stat.debug", u"true");
  XMLParse::NodeAttributeStringSet(root.Get(), u"object::stat.debug_tone", u"1000");
  IKXFactory* runtime = KXFactoryGet();
  K_AV_PROPS p{};
  p.audProps = Audio(2);
  for (int f = 0; f < 10; ++f) {
    std::vector<int16_t> audio(1920 * 2);
    for (int i = 0; i < 1920; ++i)
      audio[2 * i] = audio[2 * i + 1] =
          static_cast<int16_t>(16000 * std::sin(2 * 3.141592653589793 * 1000 * (f * 1920 + i) / 48000.0));
    CComPtr<IKXFrame> frame;
    ASSERT_EQ(runtime->KXFrameCreateFromMem(&p, nullptr, 1920, reinterpret_cast<BYTE*>(audio.data()), &frame, nullptr),
              S_OK);
    K_TIME t{};
    t.rtStartTime = f * K;
    t.rtEndTime = (f + 1) * K;
    frame->KXTimeSet(&t);
    ASSERT_EQ(stats.Update(frame, node), S_OK);
  }
  EXPECT_GT(Int(u"debug_tone.count"), 0);
  EXPECT_GT(Dbl(u"debug_tone.max"), 0);
  EXPECT_GT(Dbl(u"debug_tone.min"), 0);
}

}  // namespace

TEST(StatReporter, StopEndsTheIntervalOnce) {
  struct Case {
    const char* name;
    const OLECHAR* attribute;
    bool write;
    bool written;
  } cases[] = {
      {"written", u"draw_time", true, true},
      {"not asked to write", u"draw_time", false, false},
      {"no name", u"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XMLParse::XMLNodePtr node(u"stat", nullptr, nullptr);
    KAverageTime average(8);
    {
      StatReporter reporter(&average, node, c.attribute, true);
      StatReporterStop(reporter, c.write);
      EXPECT_EQ(average.AverageWindowEnds(nullptr, nullptr), 1);  // one lap added
    }                                                             // the destructor adds nothing more
    EXPECT_EQ(average.AverageWindowEnds(nullptr, nullptr), 1);
    EXPECT_EQ(XMLParse::NodeAttributeHave(node.Get(), u"draw_time"), c.written);
    if (c.written) {
      EXPECT_NE(XMLParse::NodeAttributeStringGet(node.Get(), u"draw_time").find(u"fps"), std::u16string::npos);
    }
  }
}
