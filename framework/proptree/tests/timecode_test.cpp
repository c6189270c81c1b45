// Timecode text and frame numbers.
#include <gtest/gtest.h>

#include <string>

#include "proptree/timecode.h"

namespace {

K_TIMECODE Tc(int h, int m, int s, int f, uint32_t flags, int extra = 0) {
  return K_TIMECODE{h, m, s, f, static_cast<eKTimecodeFlags>(flags), extra};
}

std::string Text(const K_TIMECODE& tc, int mode) {
  OLECHAR buf[kTimecodeTextSize];
  const std::u16string t = TimecodeToString(tc, buf, mode);
  return std::string(t.begin(), t.end());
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
