// Value text: flags, scaled numbers, colours, pixel formats, dates, lists,
// text bytes and the typed attribute readings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <oleauto.h>

#include "proptree/valueparse.h"

namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(ValueText, FlagsAndScaledNumbers) {
  struct Case {
    const char16_t* text;
    int boolFromString;  // default 42
    bool boolText;
  } cases[] = {
      {u" \r\nTRUE\n ", 1, true}, {u"00", 42, false}, {u"7", 7, true},     {u"-1", -1, false},
      {u"0.5", 42, true},         {u"off", 0, false}, {u"maybe", 42, true}, {u"", 42, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoolFromString(c.text, 42), c.boolFromString) << N(c.text);
  }
  EXPECT_EQ(BoolFromString(nullptr, 3), 3);
  EXPECT_TRUE(BoolTextParse(u"0.5"));
  EXPECT_FALSE(BoolTextParse(u"-1"));

  struct Scaled {
    const char16_t* text;
    int64_t value;
  } scaled[] = {{u"2.5m", 2500000}, {u"10 K", 10}, {u"1.5K", 1500}, {u"16M", 16000000}, {u"2T", 2000000000000},
                {u"-1.5", -2},      {u"x", 0}};
  for (const Scaled& c : scaled) EXPECT_EQ(ScaledNumberFromString(c.text), c.value) << N(c.text);
  EXPECT_EQ(ScaledNumberFromString(nullptr), 0);

  int a = -1, b = -1;
  EXPECT_EQ(IntPairParse(u"16:9", &a, &b), (int64_t{9} << 32) | 16);
  EXPECT_EQ(a, 16);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(IntPairParse(u"1920x1080"), (int64_t{1080} << 32) | 1920);
  EXPECT_EQ(IntPairParse(u"none"), 0);
}

TEST(ValueText, ColoursReadAndWriteBack) {
  struct Case {
    const char16_t* text;
    uint32_t def;
    uint32_t color;
  } cases[] = {
      {u"#F80", 0x12345678, 0xFF0088FF},      {u"#ff0000", 0x12345678, 0xFF0000FF},
      {u"ff0000", 0x12345678, 0x12345678},    {u"Red(128)", 0, 0x800000FF},
      {u"(64)", 0xFF112233, 0x40112233},      {u"Transparent(200)", 0x12345678, 0},
      {u"#80FF0000", 0, 0x800000FF},          {u"kv", 0, 0xFF8A5406},
      {u"KORVANE", 0, 0xFF8A5406},            {u" Red", 0x12345678, 0x12345678},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorFromString(c.text, c.def), c.color) << N(c.text);

  struct Out {
    uint32_t color;
    const char16_t* text;
  } outs[] = {{0xFF0000FF, u"Red"}, {0x800000FF, u"Red(128)"}, {0xFF123456, u"#563412"}, {0x7F123456, u"#563412(127)"},
              {0x00000000, u"Black(0)"}};
  for (const Out& o : outs) {
    OLECHAR buf[kColorTextSize];
    const std::u16string t = ColorToText(o.color, buf);
    EXPECT_EQ(t, o.text);
    EXPECT_EQ(ColorFromString(t.c_str(), 0x5A5A5A5A), o.color) << N(t);
  }

  std::vector<uint32_t> list;
  EXPECT_EQ(ColorListParse(u"Red,Blue;junk", list), u',');
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], 0xFF0000FFu);
  EXPECT_EQ(list[1], 0xFFFF0000u);
  EXPECT_EQ(list[2], 0xFFFFFFFFu);
}

TEST(ValueText, PixelFormats) {
  auto fcc = [](const char* s) { uint32_t v; std::memcpy(&v, s, 4); return v; };
  struct Case {
    const char16_t* name;
    uint32_t code;
  } cases[] = {{u"yuy2", fcc("YUY2")}, {u"Abcd", fcc("Abcd")}, {u"RGB565", 0},        {u"argb32", 0x773C9AC0},
               {u"BI_RLE4", 2},        {u"v210", fcc("v210")}, {u"toolong!", 0},      {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(FourccFromName(c.name), c.code);
  EXPECT_FALSE(FourccEqual(fcc("HDYC"), fcc("UYVY"), false));
  EXPECT_TRUE(FourccEqual(fcc("HDYC"), fcc("UYVY"), true));
  EXPECT_TRUE(FourccEqual(0xE436EB7E, 0x773C9AC0, false));
  EXPECT_EQ(FourccToDxgiFormat(fcc("NV12")), 103u);
  EXPECT_EQ(FourccToDxgiFormat(fcc("r210")), 24u);
  EXPECT_EQ(FourccToDxgiFormat(fcc("ABCD")), 87u);
}

TEST(ValueText, DatesListsAndStrings) {
  K_DATETIME d = DateTimeFromString(u"2021/3/4 5:06:07.8");
  EXPECT_EQ(d.nYear, 2021);
  EXPECT_EQ(d.nMonth, 3);
  EXPECT_EQ(d.nDay, 4);
  EXPECT_EQ(d.nHour, 5);
  EXPECT_EQ(d.nMinute, 6);
  EXPECT_EQ(d.nSecond, 7);
  EXPECT_EQ(d.nMilliseconds, 8);
  d = DateTimeFromString(u"5:06");
  EXPECT_EQ(d.nHour, 5);
  EXPECT_EQ(d.nMinute, 6);
  EXPECT_EQ(d.nSecond, 0);
  // A date without a time part is that day's midnight (it once read as
  // nothing at all: today's midnight).
  for (const OLECHAR* text : {u"2021-03-04", u"2021/3/4"}) {
    d = DateTimeFromString(text);
    EXPECT_EQ(d.nYear, 2021);
    EXPECT_EQ(d.nMonth, 3);
    EXPECT_EQ(d.nDay, 4);
    EXPECT_EQ(DateTimeToTime(d), 0);
  }
  // ".5" is 5 ms, as stored files rely on.
  EXPECT_EQ(DateTimeFromString(u"12:00:00.5").nMilliseconds, 5);
  EXPECT_EQ(DateTimeToTime(DateTimeFromString(u"1:00:00.500")), 36005000000);

  std::vector<int> v;
  std::vector<std::u16string> labels;
  EXPECT_EQ(IntListParse(u"", v, nullptr, false), E_INVALIDARG);
  ASSERT_EQ(IntListParse(u"1 left, 2 right, 2 centre", v, &labels, false), S_OK);
  EXPECT_EQ(v, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(labels, (std::vector<std::u16string>{u"left,", u"right,", u"centre"}));
  v.clear();
  IntListParse(u"3,3,4", v, nullptr, true);
  EXPECT_EQ(v, (std::vector<int>{3, 4}));
  v.clear();
  IntListParse(u"0x10;8", v, nullptr, false);
  EXPECT_EQ(v, (std::vector<int>{16, 8}));
  v.clear();
  IntListParse(u"a - b -3", v, nullptr, false);  // a lone "-" is a separator
  EXPECT_EQ(v, (std::vector<int>{-3}));
  v.clear();
  IntListParse(u"4294967296, -99999999999, 0x1FFFFFFFF", v, nullptr, false);  // never wraps
  EXPECT_EQ(v, (std::vector<int>{INT32_MAX, INT32_MIN, INT32_MAX}));
  EXPECT_EQ(GroupSizesToSplitMask(u"2,2,4"), 0x8Au);
  // The last index of each group; sizes below 1 count for nothing and
  // groups past the 32nd channel are not marked.
  struct Split {
    const char16_t* sizes;
    uint32_t mask;
  } splits[] = {
      {u"1,1", 0x3u},        {u"32", 0x80000000u},     {u"31,1", 0xC0000000u}, {u"20,20", 1u << 19},
      {u"0,-1,2", 0x2u},     {u"1,2147483647", 0x1u},  {u"", 0u},             {u"4,2147483647,2147483647", 0x8u},
  };
  for (const Split& c : splits) EXPECT_EQ(GroupSizesToSplitMask(c.sizes), c.mask) << N(c.sizes);

  std::vector<double> dl;
  EXPECT_EQ(DoubleListParse(u"1.5, -2, 0.25", dl), S_OK);
  EXPECT_EQ(dl, (std::vector<double>{1.5, -2, 0.25}));
  std::u16string text;
  EXPECT_EQ(DoubleListText({1.5, 0.123, 2.0}, &text), S_OK);
  EXPECT_EQ(text, u"1.5, 0.123, 2.0");

  OLECHAR buf[32] = u"a b c";
  StringReplaceAll(buf, u" ", u"__", -1);  // growth without capacity
  EXPECT_EQ(std::u16string(buf), u"a b c");
  StringReplaceAll(buf, u" ", u"__", 32);
  EXPECT_EQ(std::u16string(buf), u"a__b__c");
  OLECHAR small[8] = u"a b c";
  StringReplaceAll(small, u" ", u"___", 8);  // would not fit
  EXPECT_EQ(std::u16string(small), u"a b c");

  std::vector<std::u16string> pieces;
  EXPECT_EQ(StringSplit(u"aXbxc", u"x", pieces, true), 3);
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  const OLECHAR* names[] = {u"one", u"Two", nullptr};
  EXPECT_EQ(NameListLookup(names, u"two"), 1);
  EXPECT_EQ(NameListLookup(names, u"three"), -1);
  EXPECT_EQ(TextToLineMarkup(u"a\tb\r\nc"), u"a<tab/>b<br/>c");
}

TEST(ValueText, TextBytesOfUnknownEncoding) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::u16string text;
  } cases[] = {
      {{0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, u"AB"},
      {{0x41, 0x00, 0x42, 0x00}, u"AB"},
      {{0xEF, 0xBB, 0xBF, 0x61, 0xC3, 0xA9}, u"\uFEFFa\u00E9"},
      {{0x61, 0xE9, 0x62}, u"a\u00E9b"},  // not UTF-8: Windows-1252
      {{'<', '?', 'x', 'm', 'l', ' ', 'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g', '=', '"', 'u', 't', 'f', '-', '8', '"',
        '?', '>', 0xC3, 0xA9},
       u"<?xml encoding=\"utf-8\"?>\u00E9"},
      {{'+', '/', 'v', '8', '-', 'h', 'i'}, u"\uFEFFhi"},  // UTF-7 by its signature
      {{'<', '?', 'x', 'm', 'l', ' ', 'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g', '=', '\'', 'u', 't', 'f', '-', '7', '\'',
        '?', '>', '+', 'A', 'O', 'k', '-'},
       u"<?xml encoding='utf-7'?>\u00E9"},
      {{'a', 0, 'b'}, u"a"},  // a zero byte: UTF-16 by its zero, then cut at the first zero unit
  };
  for (const Case& c : cases) EXPECT_EQ(TextBytesToString(c.bytes.data(), c.bytes.size()), c.text);
}

TEST(ValueText, TypedReadingsAndTexts) {
  struct Case {
    const char16_t* text;
    int32_t kind;
    const char16_t* back;  // the text of the parsed value
  } cases[] = {
      {u"4K", eXVK_Int32, u"4000"},
      {u"0x10", eXVK_Int32, u"16"},
      {u"010", eXVK_Int32, u"8"},
      {u"TRUE", eXVK_Int32, u"1"},
      {u"5G", eXVK_Int64, u"5000000000"},
      {u"2T", eXVK_Int64, u"2000000000000"},
      {u"4k", eXVK_Int64, u"4"},  // lower case is no multiplier
      {u"50%", eXVK_Double, u"0.5"},
      {u"true", eXVK_Double, u"1.0"},
      {u"12.6px", eXVK_Size, u"13px"},
      {u"10pt", eXVK_Size, u"10pt"},
      {u"12.5%", eXVK_Size, u"12.500%"},
      {u"3", eXVK_Size, u"3.00"},
      {u"17", eXVK_UInt32, u"0x00000011"},
      {u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", eXVK_Guid, u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
      {u"6b29fc40ca471067b31d00dd010662da", eXVK_Guid, u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
      {u"6b29fc40", eXVK_Guid, u"{00000000-0000-0000-0000-000000000000}"},
      {u"#F80", eXVK_Color, u"#FF8800"},
      {u"yuy2", eXVK_Fourcc, u"YUY2"},
      {u"2020-01-02 03:04", eXVK_DateTime, u"2020-01-02 03:04:00"},
      {u"1h30m", eXVK_DateTime, u"01:30:00"},
      {u"12:30", eXVK_DateTime, u"12:30:00"},
      {u"12:30:15", eXVK_DateTime, u"12:30:15"},
      {u"12:30.5", eXVK_DateTime, u"00:12:30.500"},
      {u"4/5/2021 10:00:00", eXVK_DateTime, u"2021-05-04 10:00:00"},
  };
  for (const Case& c : cases) {
    XMLValue v;
    std::memset(&v, 0xAB, sizeof v);
    XMLValueParse(c.text, c.kind, v);
    EXPECT_EQ(N(XMLValueText(c.kind, v)), N(c.back)) << N(c.text) << " kind " << c.kind;
  }
  XMLValue v;
  std::memset(&v, 0xAB, sizeof v);
  XMLValueParse(u"", eXVK_Int64, v);
  EXPECT_EQ(v.i64, 0);
  EXPECT_EQ(v.u64, 0u);
  EXPECT_EQ(HexDigitValue(u'g'), 0xFF);
  EXPECT_EQ(HexDigitValue(u'\u0141'), 0xFF);
}

TEST(ValueText, ListsTextsAndBuffers) {
  std::vector<float> f;
  EXPECT_EQ(FloatListParse(u"0.299, 0.587;-0.114", f), S_OK);
  EXPECT_EQ(f, (std::vector<float>{0.299f, 0.587f, -0.114f}));
  f.clear();
  EXPECT_EQ(FloatListParse(u"none here", f), S_FALSE);
  EXPECT_EQ(FloatListParse(nullptr, f), E_INVALIDARG);
  EXPECT_EQ(FloatListParse(u"- .", f), S_OK);  // a lone "-" or "." reads as 0
  EXPECT_EQ(f, (std::vector<float>{0.0f, 0.0f}));

  std::u16string text = u"keep";
  const int values[] = {3, -1, 0x10};
  EXPECT_EQ(IntListText(values, 3, &text, u"; "), S_OK);
  EXPECT_EQ(text, u"3; -1; 16");
  text = u"keep";
  EXPECT_EQ(IntListText(values, 0, &text, u", "), S_FALSE);
  EXPECT_EQ(IntListText(nullptr, 2, &text, u", "), S_FALSE);
  EXPECT_EQ(text, u"keep");
  EXPECT_EQ(IntListText(values, 3, nullptr, u", "), E_POINTER);
  EXPECT_EQ(DoubleListText({}, &text), E_INVALIDARG);
  EXPECT_EQ(DoubleListText({1.0}, nullptr), E_POINTER);

  OLECHAR buf[8];
  EXPECT_EQ(std::u16string(StringConcat3(u"ab", u"cd", u"efgh", buf, 8)), u"abcdefg");
  EXPECT_EQ(std::u16string(StringConcat3(nullptr, u"", u"x", buf, 0)), u"x");
  EXPECT_EQ(StringConcat3(u"a", u"b", u"c", nullptr, 8), nullptr);

  int a = -1, b = -1;
  IntPairParse(u"x16:9", &a, &b);  // no number at the start: the first is 0
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 16);
  IntPairParse(u"0x10,010", &a, &b);
  EXPECT_EQ(a, 16);
  EXPECT_EQ(b, 8);
  IntPairParse(u"1920", &a, &b);
  EXPECT_EQ(a, 1920);
  EXPECT_EQ(b, 0);

  std::vector<std::u16string> pieces;
  EXPECT_EQ(StringSplit(nullptr, u",", pieces, false), -1);
  EXPECT_EQ(StringSplit(u"a,", u",", pieces, false), 2);
  EXPECT_EQ(pieces.back(), u"");
  EXPECT_EQ(StringSplit(u"aXb", u"x", pieces, false), 1);  // case counts when asked to
  OLECHAR removed[] = u"a--b--c";
  EXPECT_EQ(std::u16string(StringReplaceAll(removed, u"--", nullptr, -1)), u"abc");

  const OLECHAR swapped[] = {0x4100, 0x4200, 0};
  OLECHAR out[3] = {};
  Utf16ByteSwap(out, swapped, -1);
  EXPECT_EQ(std::u16string(out), u"AB");

  struct Alpha {
    const char16_t* text;
    uint32_t color;
  } alphas[] = {{u"Red(1)", 0x010000FF}, {u"Red(0)", 0x000000FF}, {u"Red(300)", 0xFF0000FF}, {u"Default", 0xFF123456},
                {u"Default(16)", 0x10123456}, {u"0x00FF00", 0xFF00FF00}, {u"5", 0xFF550000}};  // one digit: the short form, widened
  for (const Alpha& c : alphas) EXPECT_EQ(ColorFromString(c.text, 0xFF123456), c.color) << N(c.text);

  const uint8_t bytes[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
  BSTR t = TextBytesToBstr(bytes, sizeof bytes);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::u16string(t, SysStringLen(t)), u"hi");
  SysFreeString(t);
  t = TextBytesToBstr(nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(SysStringLen(t), 0u);
  SysFreeString(t);
}

}  // namespace
