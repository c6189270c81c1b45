// Timecode text and frame numbers.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <atlbase.h>
#include <typelib/frames.h>

#include "proptree/timecode.h"
#include "timecode_cases.h"

namespace {

K_TIMECODE Tc(int h, int m, int s, int f, uint32_t flags, int extra = 0) {
  return K_TIMECODE{h, m, s, f, static_cast<eKTimecodeFlags>(flags), extra};
}

std::string Text(const K_TIMECODE& tc, int mode) {
  OLECHAR buf[kTimecodeTextSize];
  const std::u16string t = TimecodeToString(tc, buf, mode);
  return std::string(t.begin(), t.end());
}

TEST(Timecode, FillerObject) {
  CComPtr<IUnknown> held;
  KTCFiller* filler = new KTCFiller;
  EXPECT_EQ(filler->tcBase, -1);
  EXPECT_EQ(filler->tcNext, -1);
  held = filler;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(filler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(filler->QueryInterface(__uuidof(IKFrame), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(filler->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(filler));
  EXPECT_EQ(filler->RefCountGet(), 2);
  static_cast<IUnknown*>(out)->Release();
}

TEST(Timecode, Text) {
  struct Case {
    K_TIMECODE tc;
    int mode;
    const char* text;
  } cases[] = {
      {Tc(1, 2, 3, 4, 0x1), 0, "01:02:03;04"},   {Tc(1, 2, 3, 4, 0x300), -1, "01:02:03:04.1"},
      {Tc(1, 2, 3, 4, 0x300), 0, "01:02:03:04"}, {Tc(1, 2, 3, 4, 0x100), 1, "01:02:03:04.0"},
      {Tc(1, 2, 3, 4, 0x20), -1, "01:02:03:04"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.tc, c.mode), c.text);
  const K_TIMECODE d = Tc(10, 0, 0, 0, 0x20 | kTimecodeFromTime, 900000);
  const std::u16string line = TimecodeDescribe(&d);
  EXPECT_EQ(std::string(line.begin(), line.end()), "10:00:00:00 (900000) 25NDF TIME ");
  EXPECT_EQ(TimecodeDescribe(nullptr), u"NULL");
  const K_TIMECODE bad = Tc(0, 0, 0, 0, 0x80000000);
  EXPECT_EQ(TimecodeDescribe(&bad), u"no");
}

TEST(Timecode, FrameNumbers) {
  struct Case {
    K_TIMECODE tc;
    double rate;
    int df;
    int32_t frames;
  } cases[] = {
      {Tc(0, 1, 0, 2, 0x41), 29.97, -1, 1800},
      {Tc(0, 10, 0, 0, 0x41), 29.97, -1, 17982},
      {Tc(0, 1, 0, 2, 0x41), 29.97, 0, 1802},
      {Tc(0, 0, 1, 0, 0), 0, -1, 30},
      {Tc(0, 0, 1, 0, 0x20), 0, -1, 25},
      {Tc(0, 0, 1, 1, 0x300), 50, -1, 53},
      {Tc(0, 1, 0, 2, 0x41), 30, 1, 1802},  // drop frame needs a 29.97-like rate
      {Tc(0, 0, 0, 0, 0x80000000), 25, -1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(TimecodeToFrames(&c.tc, c.rate, c.df), c.frames) << Text(c.tc, 0);
  EXPECT_EQ(TimecodeToFrames(nullptr, 25, -1), -1);
  EXPECT_EQ(TimecodeToFramesAtPeriod(&cases[4].tc, 400000, -1), 25);

  // Frame numbers back to timecodes at 29.97 drop frame, all over a day.
  for (int32_t n : {0, 1, 1799, 1800, 1801, 17981, 17982, 17983, 107892, 2589407}) {
    const K_TIMECODE tc = TimecodeFromFrames(n, 29.97, true);
    EXPECT_EQ(TimecodeToFrames(&tc, 29.97, -1), n) << Text(tc, 0);
    EXPECT_FALSE(tc.nMinutes % 10 != 0 && tc.nSeconds == 0 && tc.nFrames < 2) << Text(tc, 0);
  }
}

TEST(Timecode, Reading) {
  struct Case {
    const char16_t* text;
    double rate;
    int df;
    const char* result;  // mode -1
    uint32_t flags;
  } cases[] = {
      {u"10:00:00:00", 25, -1, "10:00:00:00", 0x20},
      {u"10:00:00;00", 29.97, -1, "10:00:00;00", 0x41},
      {u"10;00;00;00", 0, -1, "10:00:00;00", 0x1},
      {u"00:00:59:30", 25, -1, "00:01:00:05", 0x20},
      {u"10:00:00:00.1", 50, -1, "10:00:00:00.1", 0x320},
      {u"10080000", 25, -1, "10:08:00:00", 0x20},
      {u"1h30m", 25, -1, "01:30:00:00", 0x20},
      {u"10:00:00;00", 25, -1, "10:00:00:00", 0x20},
      {u"10000000", 0, -1, "10:00:00;00", 0x1},
  };
  for (const Case& c : cases) {
    const K_TIMECODE tc = TimecodeFromString(c.text, c.rate, c.df);
    EXPECT_EQ(Text(tc, -1), c.result) << std::string(c.text, c.text + 12);
    EXPECT_EQ(static_cast<uint32_t>(tc.eTCFlags), c.flags) << Text(tc, -1);
  }
  EXPECT_EQ(static_cast<uint32_t>(TimecodeFromString(nullptr, 25, -1).eTCFlags), 0x80000000u);
  EXPECT_EQ(TimecodeTextToTime(u"00:00:01:00", 25, -1), 10000000);
  EXPECT_EQ(TimecodeTextToTime(nullptr, 25, -1), -1);

  SYSTEMTIME st{};
  st.wHour = 12;
  st.wMilliseconds = 500;
  const K_TIMECODE t = TimecodeFromTime(&st, 400000, 0);
  EXPECT_EQ(Text(t, 0), "12:00:00:13");
  EXPECT_EQ(t.nExtraCounter, 1080013);
}

}  // namespace

// The per-frame policy, on frame times with a fixed time of day.
#include "proptree/nodepath.h"

namespace {

using namespace XMLParse;

K_TIME FrameAt(int64_t start, uint32_t flags = 0x80000000u) {
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = start + 400000;
  t.tcFrame.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return t;
}

SYSTEMTIME At(int h, int m, int s, int ms) {
  SYSTEMTIME t{};
  t.wHour = static_cast<WORD>(h);
  t.wMinute = static_cast<WORD>(m);
  t.wSecond = static_cast<WORD>(s);
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

std::string Text(const K_TIME& t) {
  OLECHAR buf[kTimecodeTextSize];
  const std::u16string s = TimecodeToString(t.tcFrame, buf, 0);
  return std::string(s.begin(), s.end());
}

TEST(TimecodePolicy, ClockModeCountsAndResyncs) {
  XMLNodePtr node = XMLNodePtrFromText(u"timecode.time_sync=3", 1);
  TimecodeState state;
  const SYSTEMTIME t0 = At(10, 0, 0, 0);
  const SYSTEMTIME t1 = At(10, 0, 0, 80);  // two frames later: still counting
  K_TIME a = FrameAt(0), b = FrameAt(400000), c = FrameAt(800000);
  bool write = false;
  EXPECT_EQ(TimecodeFillerCompute(state, a, 400000, false, node.Get(), &t0, &write), 3);
  EXPECT_TRUE(write);
  EXPECT_EQ(TimecodeFillerCompute(state, b, 400000, false, node.Get(), &t1, &write), 3);
  EXPECT_EQ(Text(a), "10:00:00:00");
  EXPECT_EQ(Text(b), "10:00:00:01");
  EXPECT_TRUE(static_cast<uint32_t>(b.tcFrame.eTCFlags) & kTimecodeFromClock);
  // "timecode.restart" is taken once and re-syncs to the clock.
  NodeAttributeStringSet(node.Get(), u"timecode.restart", u"1");
  const SYSTEMTIME t2 = At(10, 0, 0, 0);
  TimecodeFillerCompute(state, c, 400000, false, node.Get(), &t2, &write);
  EXPECT_FALSE(NodeAttributeHave(node.Get(), u"timecode.restart"));
  EXPECT_EQ(Text(c), "10:00:00:01");  // the count never steps back: the last number repeats
}

TEST(TimecodePolicy, MediaTimeModeAndOffsets) {
  XMLNodePtr node = XMLNodePtrFromText(u"timecode.time_sync=2 timecode.drop_frame=false", 1);
  TimecodeState state;
  const SYSTEMTIME t0 = At(1, 0, 0, 0);
  bool write = false;
  std::vector<std::string> texts;
  // Start times with one frame of jitter keep consecutive numbers.
  for (int64_t start : {0LL, 400000LL, 1200000LL, 1200000LL, 2000000LL}) {
    K_TIME t = FrameAt(start);
    TimecodeFillerCompute(state, t, 400000, false, node.Get(), &t0, &write);
    texts.push_back(Text(t));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"01:00:00:00", "01:00:00:01", "01:00:00:02", "01:00:00:03",
                                             "01:00:00:04"}));

  struct Offset {
    const char16_t* offset;
    int h, m;
    const char* result;
  } offsets[] = {{u"-01:00:00:00", 0, 30, "23:30:00:00"},
                 {u"01:00:00:00", 23, 30, "00:30:00:00"},
                 {u"+01:00:00:00", 23, 30, "24:30:00:00"}};
  for (const Offset& o : offsets) {
    XMLNodePtr n = XMLNodePtrFromText(u"timecode.time_sync=0", 1);
    NodeAttributeStringSet(n.Get(), u"timecode.offset", o.offset);
    TimecodeState s;
    K_TIME t = FrameAt(0, 0x20);
    t.tcFrame.nHours = o.h;
    t.tcFrame.nMinutes = o.m;
    EXPECT_EQ(TimecodeFillerCompute(s, t, 400000, false, n.Get(), &t0, &write), 4);
    EXPECT_TRUE(write);
    EXPECT_EQ(Text(t), o.result);
  }
  // Mode 0 keeps a frame's own timecode and resets the counters.
  XMLNodePtr keep(u"n", nullptr, nullptr);
  K_TIME own = FrameAt(0, 0x20);
  own.tcFrame.nHours = 5;
  EXPECT_EQ(TimecodeFillerCompute(state, own, 400000, false, keep.Get(), &t0, &write), 0);
  EXPECT_FALSE(write);
  EXPECT_EQ(Text(own), "05:00:00:00");
  EXPECT_EQ(state.tcNext, -1);
  EXPECT_EQ(TimecodeFillerCompute(state, own, 400000, false, nullptr, &t0, &write), -1);
}

// --- frame counts, times and dates -------------------------------------------

TEST(Timecode, FramesToTimecodeMeetsTheSharedCases) {
  for (const auto& c : caldre::test::kTimecodeCases) {
    SCOPED_TRACE(c.note);
    const K_TIMECODE tc = FramesToTimecode(c.count, c.rate, c.dropAsked);
    EXPECT_EQ(tc.nHours, c.hours);
    EXPECT_EQ(tc.nMinutes, c.minutes);
    EXPECT_EQ(tc.nSeconds, c.seconds);
    EXPECT_EQ(tc.nFrames, c.frames);
    EXPECT_EQ(static_cast<uint32_t>(tc.eTCFlags), c.flags);
    EXPECT_EQ(tc.nExtraCounter, c.extraCounter);
  }
  // By duration: 400000 units is 25 frames per second, none counts at 30.
  EXPECT_EQ(Text(FramesToTimecodeByDuration(26, 400000, false), 0), "00:00:01:01");
  EXPECT_EQ(Text(FramesToTimecodeByDuration(31, 0, false), 0), "00:00:01:01");
  EXPECT_EQ(Text(FramesToTimecodeByDuration(1800, 333667, true), 0), "00:01:00;02");
}

TEST(Timecode, FramesToTimecodeDropFrameRunsContinuously) {
  // Across a day at 29.97 every frame number maps to the next legal label.
  K_TIMECODE previous = FramesToTimecode(0, 29.97, true);
  for (int64_t n = 1; n < 30 * 60 * 60 * 3; ++n) {
    const K_TIMECODE tc = FramesToTimecode(n, 29.97, true);
    const int64_t a = ((previous.nHours * 60 + previous.nMinutes) * 60 + previous.nSeconds) * 30 + previous.nFrames;
    int64_t b = ((tc.nHours * 60 + tc.nMinutes) * 60 + tc.nSeconds) * 30 + tc.nFrames;
    const bool dropped = tc.nSeconds == 0 && tc.nFrames == 2 && tc.nMinutes % 10 != 0;
    ASSERT_EQ(b - a, dropped ? 3 : 1) << n;
    previous = tc;
  }
}

// Timecodes back to time: the frame count over the rounded rate, fields
// above 45, the drop-frame period of 1.001 s per 30 frames.
TEST(Timecode, TimecodeToTime) {
  struct Case {
    K_TIMECODE tc;
    double rate;
    int mode;
    int64_t time;
    const char* note;
  } cases[] = {
      {Tc(0, 0, 1, 0, 0), 25, 0, 10000000, "25 frames"},
      {Tc(0, 0, 1, 0, 0x1), 29.97, 1, 10010000, "30 drop-frame frames last 1.001 s"},
      {Tc(0, 0, 1, 0, 0x1), 29.97, 0, 10000000, "drop frame refused: 30 frames at 30"},
      {Tc(0, 0, 1, 0, 0x41), 29.97, -1, 10010000, "drop frame from the flags"},
      {Tc(0, 0, 1, 0, 0), 50, 0, 10000000, "50 fields count at 25 pairs"},
      {Tc(0, 0, 1, 0, 0x20), 0, 0, 10000000, "rate from the flags"},
      {Tc(0, 0, 1, 0, 0), 0, 0, 10000000, "no rate, no flags: 30"},
      {Tc(0, 1, 0, 2, 0x41), 29.97, -1, 600600000, "minute 1 of drop frame: 1800 frames"},
      {Tc(1, 0, 0, 0, 0x80000000u), 25, 0, -1, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(TimecodeToTime(&c.tc, c.rate, c.mode), c.time);
  }
  EXPECT_EQ(TimecodeToTime(nullptr, 25, 0), -1);
  // Timecode text goes through the same step.
  EXPECT_EQ(TimecodeTextToTime(u"00:01:00;02", 29.97, 1), 600600000);
}

TEST(Timecode, Normalize) {
  // The labels read at the new rate, the flags follow it.
  K_TIMECODE tc = Tc(0, 0, 1, 0, 0x20);
  TimecodeNormalize(&tc, 30);
  EXPECT_EQ(Text(tc, 0), "00:00:01:00");
  EXPECT_EQ(static_cast<uint32_t>(tc.eTCFlags), 0x40u);
  // Over-range frames carry into the seconds.
  K_TIMECODE over = Tc(0, 0, 0, 30, 0x20);
  TimecodeNormalize(&over, 0);
  EXPECT_EQ(Text(over, 0), "00:00:01:05");
  // Drop frame kept at 30 from the flags.
  K_TIMECODE drop = Tc(0, 1, 0, 2, 0x41);
  TimecodeNormalize(&drop, 29.97);
  EXPECT_EQ(Text(drop, 0), "00:01:00;02");
  K_TIMECODE invalid = Tc(1, 2, 3, 4, 0x80000000u);
  TimecodeNormalize(&invalid, 25);
  EXPECT_EQ(invalid.nHours, 1);
}

TEST(Timecode, DateTimeToFileTime) {
  // A time of day: the units since midnight.
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{0, 0, 0, 1, 2, 3, 4}), 37230040000LL);
  // A date: counted from 1601 as wall-clock time, without a zone shift.
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{1601, 1, 1, 0, 0, 0, 0}), 0);
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{1970, 1, 1, 0, 0, 0, 0}), 116444736000000000LL);
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{2024, 2, 29, 12, 30, 15, 500}),
            116444736000000000LL + (1709209815LL * 10000000) + 5000000);
  // Days no calendar holds.
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{2023, 2, 29, 0, 0, 0, 0}), -1);
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{2023, 13, 1, 0, 0, 0, 0}), -1);
  EXPECT_EQ(DateTimeToFileTime(K_DATETIME{2023, 1, 1, 24, 0, 0, 0}), -1);
  // A missing day is today's: the same date as asking with today's day.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int64_t withDay = DateTimeToFileTime(K_DATETIME{2020, 3, local.tm_mday > 28 ? 28 : local.tm_mday, 0, 0, 0, 0});
  if (local.tm_mday <= 28) {
    EXPECT_EQ(DateTimeToFileTime(K_DATETIME{2020, 3, 0, 0, 0, 0, 0}), withDay);
  }
}

}  // namespace
