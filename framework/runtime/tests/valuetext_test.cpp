// Format and value text.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/mediaformat.h"
#include "runtime/valuetext.h"

namespace {

std::string N(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

TEST(ValueText, TimeText) {
  struct Case {
    int64_t t;
    const char* text;
  };
  const Case cases[] = {
      {12345678, "1.234'5678"},
      {10000000, "1.000"},
      {0, "0.000"},
      {1, "0.000'0001"},
      {-5000000, "-0.500"},
      {-15000000, "-1.500"},
      {-1, "-0.000'0001"},
      {-12345678, "-1.234'5678"},
      {2000000000000000000, "200000000000.000"},
      {2000000000000000001, "200000000000.000'0001"},
      {-2000000000000000000, "-200000000000.000"},
      {10000000000000000, "1000000000.000"},  // 10^9 s: the billions in front
      {std::numeric_limits<int64_t>::max(), "*"},
      {std::numeric_limits<int64_t>::min(), "-"},
  };
  for (const Case& c : cases) {
    OLECHAR buf[kTimeTextSize];
    EXPECT_EQ(N(TimeText(c.t, buf)), c.text) << c.t;
  }
  EXPECT_EQ(TimeText(1, nullptr, 10), nullptr);
  OLECHAR small[4];
  EXPECT_EQ(N(TimeText(12345678, small)), "1.2");  // cut, terminated
}

TEST(ValueText, DoubleText) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1.5, -1, "1.5"},     {2, 4, "2.0"},        {2.25, 2, "2.25"},  {2.5, 2, "2.50"},
      {2, 0, "2"},          {100, 3, "100.0"},    {0.125, 3, "0.125"}, {-1.25, -1, "-1.25"},
      {1e6, -1, "1000000.0"}, {0.5, 1, "0.5"},    {10, 1, "10.0"},    {0, -1, "0.0"},
  };
  for (const Case& c : cases) {
    OLECHAR buf[64];
    EXPECT_EQ(N(DoubleText(c.v, buf, c.decimals)), c.text) << c.v << " " << c.decimals;
  }
  // A huge value cannot run past the buffer.
  OLECHAR buf[16];
  buf[15] = u'#';
  EXPECT_EQ(N(DoubleText(1e300, buf, -1)).size(), 15u);
}

TEST(ValueText, NumbersAndCodes) {
  OLECHAR buf[kNumberTextSize];
  EXPECT_EQ(N(HexText(0xAB, buf)), "0x000000AB");
  EXPECT_EQ(N(Hex64Text(0x1234ABCDull, buf)), "0x000000001234ABCD");
  EXPECT_EQ(N(Int64Text(-9000000000ll, buf)), "-9000000000");
  EXPECT_EQ(N(IntToString(-42, buf)), "-42");
  EXPECT_EQ(N(IntPairText(16, 9, buf, u':')), "16:9");
  EXPECT_EQ(N(IntPairText(-2147483647 - 1, -1, buf, u'x')), "-2147483648x-1");  // the widest pair fits

  struct Grouped {
    int64_t v;
    const char* text;
  };
  const Grouped grouped[] = {
      {1234567, "1 234 567"},
      {0, "0"},
      {-1000, "-1 000"},
      {999, "999"},
      {1000000000000000000, "1 000 000 000 000 000 000"},
      {std::numeric_limits<int64_t>::max(), "9 223 372 036 854 775 807"},
      {std::numeric_limits<int64_t>::min(), "MINLONGLONG"},
  };
  for (const Grouped& g : grouped) EXPECT_EQ(N(Int64ToGroupedText(g.v, buf)), g.text) << g.v;

  struct Fourcc {
    uint32_t code;
    const char* text;
  };
  const Fourcc fourccs[] = {
      {0x59565955, "UYVY"},     {0x30313276, "v210"},  {0, "BI_RGB"},
      {3, "BI_BITFIELDS"},      {0xE436EB7E, "RGB32"}, {0x773C9AC0, "ARGB32"},
      {0x12345678, "0x12345678"}, {0x00565955, "0x565955"},
  };
  for (const Fourcc& f : fourccs) {
    OLECHAR text[kFourccTextSize];
    EXPECT_EQ(N(FourccText(f.code, text)), f.text);
  }
  OLECHAR chars[8];
  EXPECT_EQ(N(FourccChars(0x32595559, chars)), "YUY2");
  EXPECT_EQ(N(FourccChars(0x7F595559, chars)), "");
  EXPECT_EQ(FourccText(0, nullptr, 0), nullptr);

  EXPECT_EQ(N(StreamTypeName(1)), "video");
  EXPECT_EQ(N(StreamTypeName(4)), "sub");
  EXPECT_EQ(N(StreamTypeName(3)), "");
}

TEST(ValueText, SystemTimeText) {
  OLECHAR buf[kSystemTimeTextSize];
  SYSTEMTIME t{2024, 5, 5, 17, 10, 20, 30, 250};
  EXPECT_EQ(N(SystemTimeText(t, buf, false)), "2024-05-17 10:20:30.250");
  EXPECT_EQ(N(SystemTimeText(t, buf, true)), "10:20:30.250");
  t.wMilliseconds = 0;
  EXPECT_EQ(N(SystemTimeText(t, buf, false)), "2024-05-17 10:20:30");
  t.wYear = 0;
  EXPECT_EQ(N(SystemTimeText(t, buf, false)), "10:20:30");
}

TEST(ValueText, SystemTimeFromString) {
  struct Case {
    const char16_t* text;
    bool timeOnly;
    WORD y, mo, d, h, mi, s, ms;
  };
  const Case cases[] = {
      {u"2024-05-17 10:20:30.250", false, 2024, 5, 17, 10, 20, 30, 250},
      {u"2024-05-17 10:20:30.250", true, 0, 0, 0, 10, 20, 30, 250},
      {u"17/05/2024 10:20", false, 2024, 5, 17, 10, 20, 0, 0},
      {u"17.05.2024 10:20:05", false, 2024, 5, 17, 10, 20, 5, 0},
      {u"12:30", false, 0, 0, 0, 12, 30, 0, 0},        // hours and minutes
      {u"12:30:15", false, 0, 0, 0, 12, 30, 15, 0},
      {u"12:30.5", false, 0, 0, 0, 0, 12, 30, 500},   // a fraction: minutes and seconds
      {u"1:02:03.0004", false, 0, 0, 0, 1, 2, 3, 0},
      {u"0:00:01.9996", false, 0, 0, 0, 0, 0, 2, 0},  // rounds up into the next second
      {u"25:00:00", false, 0, 0, 0, 1, 0, 0, 0},      // hours modulo 24
      {u"1h", false, 0, 0, 0, 1, 0, 0, 0},
      {u"1h30m", false, 0, 0, 0, 1, 30, 0, 0},
      {u"30m", false, 0, 0, 0, 0, 30, 0, 0},          // unit letters are taken as written
      {u"30s", false, 0, 0, 0, 0, 0, 30, 0},
      {u"2h5s", false, 0, 0, 0, 2, 0, 5, 0},
      {u"garbage 10:20", false, 0, 0, 0, 10, 20, 0, 0},
      {u"", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SYSTEMTIME t;
    t.wDayOfWeek = 7;
    ASSERT_EQ(SystemTimeFromString(c.text, &t, c.timeOnly), S_OK) << N(c.text);
    EXPECT_EQ(t.wYear, c.y) << N(c.text);
    EXPECT_EQ(t.wMonth, c.mo) << N(c.text);
    EXPECT_EQ(t.wDay, c.d) << N(c.text);
    EXPECT_EQ(t.wHour, c.h) << N(c.text);
    EXPECT_EQ(t.wMinute, c.mi) << N(c.text);
    EXPECT_EQ(t.wSecond, c.s) << N(c.text);
    EXPECT_EQ(t.wMilliseconds, c.ms) << N(c.text);
    EXPECT_EQ(t.wDayOfWeek, 7) << "the day of the week is left as it was";
  }
  SYSTEMTIME t;
  EXPECT_EQ(SystemTimeFromString(nullptr, &t, false), E_POINTER);
  EXPECT_EQ(DateTimeFromString(u"1:00", nullptr, false), E_POINTER);
  // Absurd digit runs give a time, not a fault.
  const std::u16string huge(400, u'9');
  EXPECT_EQ(SystemTimeFromString((huge + u"." + huge).c_str(), &t, false), S_OK);
}

TEST(ValueText, BoolTextParse) {
  struct Case {
    const char16_t* text;
    bool value;
  };
  const Case cases[] = {
      {u" Yes\r\n", true}, {u"TRUE", true},   {u"on", true},    {u"1", true},    {u"2", true},
      {u"0.5", true},      {u"\t1e3 ", true}, {u"no", false},   {u"Off", false}, {u"FALSE", false},
      {u"0", false},       {u"-1", false},    {u"", false},     {u"   ", false}, {u"maybe", false},
      {u"00", false},      {u"01", true},     {u"yes!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BoolTextParse(c.text), c.value) << N(c.text);
  EXPECT_FALSE(BoolTextParse(nullptr));
}

TEST(ValueText, SizeValues) {
  OLECHAR buf[32];
  EXPECT_EQ(N(SizeValueText({12.5, 3}, buf)), "13pt");
  EXPECT_EQ(N(SizeValueText({-2.5, 2}, buf)), "-3px");
  EXPECT_EQ(N(SizeValueText({50, 1}, buf)), "50.000%");
  EXPECT_EQ(N(SizeValueText({1.005, 0}, buf)), "1.00");
  EXPECT_EQ(N(SizeValueText({1e300, 2}, buf)), "2147483647px");
  EXPECT_DOUBLE_EQ(SizeValueResolve({50, 1}, 1920), 960);
  EXPECT_DOUBLE_EQ(SizeValueResolve({50, 1}, 0), 50);
  EXPECT_DOUBLE_EQ(SizeValueResolve({50, 2}, 1920), 50);
}

TEST(ValueText, NumericHelpers) {
  struct Case {
    int64_t a, b, gcd;
  };
  const Case cases[] = {
      {0, 0, 1},
      {12, 18, 6},
      {18, 12, 6},
      {-12, 0, -12},
      {0, 7, 7},
      {30000, 1001, 1},
      {std::numeric_limits<int64_t>::min(), -1, -1},  // no division trap
      {-1, std::numeric_limits<int64_t>::min(), -1},
      {std::numeric_limits<int64_t>::min(), 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(Gcd64(c.a, c.b), c.gcd) << c.a << " " << c.b;
  EXPECT_EQ(RoundHalfUp(2.5), 3);
  EXPECT_EQ(RoundHalfUp(-2.5), -2);
  EXPECT_EQ(TruncTowardZero(2.7), 2);
  EXPECT_EQ(TruncTowardZero(-2.7), -2);
}


// --- display names of formats -------------------------------------------------

TEST(FormatDisplayNames, Video) {
  OLECHAR buffer[128];
  struct Case {
    const char* name;
    K_VID_PROPS props;
    const char* text;
  };
  K_VID_PROPS listedPal{};
  listedPal.eVideoFormat = eKVF_PAL;
  VidPropsComplete(&listedPal, false);  // as the format list stores it
  K_VID_PROPS hd50i{};
  hd50i.eVideoFormat = static_cast<eKVideoFormat>(14);
  K_VID_PROPS listedHd = hd50i;
  VidPropsComplete(&listedHd, false);
  K_VID_PROPS disabled{};
  disabled.eVideoFormat = eKVF_Disabled;
  K_VID_PROPS custom{};
  custom.fccType = eKXCC_UYVY;
  custom.nWidth = 1000;
  custom.nHeight = 500;
  custom.dblRate = 30;
  custom.eInterlace = static_cast<eKInterlace>(512);  // a deinterlace flag: "ER"
  const Case cases[] = {
      {"nothing set", K_VID_PROPS{}, "<Auto/Not Specified>"},
      {"disabled", disabled, "<None>"},
      {"listed PAL", listedPal, "PAL UYVY 720x576@25.00iT 4:3"},
      {"only the format id", hd50i, "HD1080-50i HDYC 1920x1080@25.00A 16:9"},
      {"listed HD", listedHd, "HD1080-50i HDYC 1920x1080@25.00iT 16:9"},
      {"custom", custom, "UYVY 1000x500@30.00ER"},
  };
  for (const Case& c : cases) EXPECT_EQ(N(VideoFormatDisplayName(&c.props, buffer)), c.text) << c.name;
  EXPECT_EQ(VideoFormatDisplayName(nullptr, buffer), nullptr);
}

TEST(FormatDisplayNames, Audio) {
  OLECHAR buffer[128];
  const K_AUD_PROPS flt{2, 48000, -32, 0}, pcm{2, 44100, 16, 0}, off{-1, 48000, 16, 0}, none{};
  EXPECT_EQ(N(AudioFormatDisplayName(&flt, buffer)), "48000 Hz, 2 Ch, 32-bit (float)");
  EXPECT_EQ(N(AudioFormatDisplayName(&pcm, buffer)), "44100 Hz, 2 Ch, 16-bit");
  EXPECT_EQ(N(AudioFormatDisplayName(&off, buffer)), "<None>");
  EXPECT_EQ(N(AudioFormatDisplayName(&none, buffer)), "<Auto/Not Specified>");
  EXPECT_EQ(N(AudioFormatDisplayName(nullptr, buffer)), "<Auto/Not Specified>");
}

TEST(FormatDisplayNames, DateTimeFormat) {
  OLECHAR buffer[64];
  SYSTEMTIME t{};
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 7;
  EXPECT_EQ(N(DateTimeFormat(t, buffer, 64)), "09:05:07");
  t.wMilliseconds = 42;
  EXPECT_EQ(N(DateTimeFormat(t, buffer, 64)), "09:05:07.042");
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = 18;
  EXPECT_EQ(N(DateTimeFormat(t, buffer, 64)), "2026/12/18 09:05:07.042");
  t.wMilliseconds = 0;
  EXPECT_EQ(N(DateTimeFormat(t, buffer, 64)), "2026/12/18 09:05:07");
  t.wYear = 1601;  // an empty date
  EXPECT_EQ(N(DateTimeFormat(t, buffer, 64)), "09:05:07");
}

TEST(FormatDisplayNames, DateRecordFormat) {
  struct Case {
    K_DATETIME record;
    const char* text;
  } cases[] = {
      {{2024, 3, 5, 7, 8, 9, 0}, "2024/03/05 07:08:09"},
      {{2024, 3, 5, 7, 8, 9, 45}, "2024/03/05 07:08:09.045"},
      {{0, 0, 0, 13, 5, 0, 0}, "13:05:00"},
      {{0, 0, 0, 13, 5, 0, -20}, "13:05:00"},        // negative milliseconds count as none
      {{2024, 3, -1, 13, 5, 0, 7}, "13:05:00.007"},  // no day: no date
      {{0, 0, 0, 12, 0, 0, 5}, "12:00:00.005"},
  };
  OLECHAR buffer[kDateTimeTextSize];
  for (const Case& c : cases) EXPECT_EQ(N(DateTimeFormat(c.record, buffer, kDateTimeTextSize)), c.text);

  // Fields of any value fit the named capacity; a smaller buffer is cut and
  // terminated, and nothing is written past it.
  const int32_t big = std::numeric_limits<int32_t>::min();
  const K_DATETIME wild{big, big, 1, big, big, big, std::numeric_limits<int32_t>::max()};
  const std::string whole = N(DateTimeFormat(wild, buffer, kDateTimeTextSize));
  EXPECT_LT(whole.size(), kDateTimeTextSize);
  EXPECT_EQ(whole.substr(whole.size() - 11), ".2147483647");
  OLECHAR small[12];
  std::fill(std::begin(small), std::end(small), u'#');
  EXPECT_EQ(N(DateTimeFormat(K_DATETIME{2024, 3, 5, 7, 8, 9, 45}, small, 8)), "2024/03");
  EXPECT_EQ(small[8], u'#');
  EXPECT_EQ(DateTimeFormat(wild, nullptr, 10), nullptr);
}

TEST(FormatDisplayNames, DateRecordFromFileTime) {
  constexpr int64_t kDay = 864000000000LL;
  constexpr int64_t kMs = 10000;
  struct Case {
    int64_t fileTime;
    K_DATETIME record;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0}},                                             // 1 January 1601: no date
      {(13 * 3600 + 5 * 60) * 1000 * kMs + 5 * kMs, {0, 0, 0, 13, 5, 0, 5}},  // a time of day
      {kDay * 72683 - kMs, {0, 0, 0, 23, 59, 59, 999}},                       // the last instant before 1800 ...
      {kDay * 72683, {1800, 1, 1, 0, 0, 0, 0}},                               // ... and 1800 itself
      {133540704000000000LL + (7 * 3600 + 8 * 60 + 9) * 1000 * kMs + 45 * kMs, {2024, 3, 5, 7, 8, 9, 45}},
      {-1, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const K_DATETIME r = DateTimeFromFileTime(c.fileTime);
    SCOPED_TRACE(c.fileTime);
    const int32_t got[7] = {r.nYear, r.nMonth, r.nDay, r.nHour, r.nMinute, r.nSecond, r.nMilliseconds};
    const int32_t want[7] = {c.record.nYear,   c.record.nMonth,  c.record.nDay,         c.record.nHour,
                             c.record.nMinute, c.record.nSecond, c.record.nMilliseconds};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
  }
  // The fields are the count's own: the same under any time zone, also a
  // half-hour zone in its daylight-saving half (Adelaide in January).
  const int64_t summer = 133540704000000000LL - 60 * kDay + 123 * kMs;
  const K_DATETIME a = DateTimeFromFileTime(summer);
  setenv("TZ", "Australia/Adelaide", 1);
  tzset();
  const K_DATETIME b = DateTimeFromFileTime(summer);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(a.nMonth, 1);
  EXPECT_EQ(a.nMilliseconds, 123);
}

}  // namespace
