// The printf-style formatter: conversions, flags, widths, text widths in
// wide and narrow formats, and the truncation rule of each function.
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using caldre::FormatA;
using caldre::FormatW;

struct WideRow {
  const char16_t* format;
  std::u16string got;
  std::u16string want;
};

TEST(TextFormat, WideConversions) {
  const char16_t* wideNull = nullptr;
  const char* narrowNull = nullptr;
  const std::vector<WideRow> rows = {
      // integers, flags, widths, precisions
      {u"%d|%i", FormatW(u"%d|%i", 42, -7), u"42|-7"},
      {u"%5d|%-5d|", FormatW(u"%5d|%-5d|", 42, 42), u"   42|42   |"},
      {u"%05d", FormatW(u"%05d", -42), u"-0042"},
      {u"%+d % d", FormatW(u"%+d % d", 5, 5), u"+5  5"},
      {u"%.3d %.0d.", FormatW(u"%.3d %.0d.", 7, 0), u"007 ."},
      {u"%08.3d", FormatW(u"%08.3d", 7), u"     007"},
      {u"%u", FormatW(u"%u", 4294967295u), u"4294967295"},
      {u"%x %X %#x %#X %#x", FormatW(u"%x %X %#x %#X %#x", 255, 255, 255, 255, 0), u"ff FF 0xff 0XFF 0"},
      {u"%o %#o %#o", FormatW(u"%o %#o %#o", 8, 8, 0), u"10 010 0"},
      {u"0x%08X", FormatW(u"0x%08X", 0xBEEFu), u"0x0000BEEF"},
      {u"%*d|%-*d|%*d|", FormatW(u"%*d|%-*d|%*d|", 6, 42, 4, 7, -4, 7), u"    42|7   |7   |"},
      {u"%.*d", FormatW(u"%.*d", 3, 5), u"005"},
      // sizes: 64-bit, pointer-sized, 32-bit long, short, char
      {u"%I64d", FormatW(u"%I64d", INT64_MIN), u"-9223372036854775808"},
      {u"%I64u", FormatW(u"%I64u", UINT64_MAX), u"18446744073709551615"},
      {u"%I64X", FormatW(u"%I64X", 0x8000000000000000ull), u"8000000000000000"},
      {u"%016I64X %I64x", FormatW(u"%016I64X %I64x", 0x1234ull, 0xABCDEFull), u"0000000000001234 abcdef"},
      {u"%lld %llu", FormatW(u"%lld %llu", -5ll, 5ull), u"-5 5"},
      {u"%Id %Iu", FormatW(u"%Id %Iu", static_cast<intptr_t>(-1), SIZE_MAX), u"-1 18446744073709551615"},
      {u"%zu", FormatW(u"%zu", static_cast<size_t>(1) << 40), u"1099511627776"},
      {u"%ld %lu", FormatW(u"%ld %lu", static_cast<LONG>(-5), static_cast<ULONG>(4000000000u)), u"-5 4000000000"},
      {u"%I32d", FormatW(u"%I32d", -3), u"-3"},
      {u"%hd %hu %hhu", FormatW(u"%hd %hu %hhu", 70000, 70000, 300), u"4464 4464 44"},
      // text: in a wide format %s is wide and %S narrow
      {u"%s|%ws|%ls", FormatW(u"%s|%ws|%ls", u"w\u00E9", u"x", u"y"), u"w\u00E9|x|y"},
      {u"%S|%hs", FormatW(u"%S|%hs", "K\xC3\xB6ln", "\xE2\x82\xAC"), u"K\u00F6ln|\u20AC"},
      {u"%hs invalid", FormatW(u"%hs", "a\xFF" "b"), u"a\uFFFDb"},
      {u"%6s|%-6s|", FormatW(u"%6s|%-6s|", u"ab", u"ab"), u"    ab|ab    |"},
      {u"%.3s %.*s", FormatW(u"%.3s %.*s", u"abcdef", 2, u"xyz"), u"abc xy"},
      {u"%05s", FormatW(u"%05s", u"ab"), u"000ab"},
      {u"%4S", FormatW(u"%4S", "\xC3\xA9"), u"   \u00E9"},
      {u"%.1hs astral", FormatW(u"[%.1hs]", "\xF0\x9F\x8E\xAC"), u"[]"},
      {u"%s %hs null", FormatW(u"%s %hs", wideNull, narrowNull), u"(null) (null)"},
      {u"%c%C%wc%hc%lc", FormatW(u"%c%C%wc%hc%lc", u'Z', 'q', u'\u20AC', 'x', u'y'), u"Zq\u20ACxy"},
      {u"%3c|%-3c|", FormatW(u"%3c|%-3c|", u'x', u'x'), u"  x|x  |"},
      {u"%%", FormatW(u"100%% %d%%", 5), u"100% 5%"},
      // floating point
      {u"%f %.2f", FormatW(u"%f %.2f", 3.14159, 1.5), u"3.141590 1.50"},
      {u"%10.3f|%-8.1f|", FormatW(u"%10.3f|%-8.1f|", -1.5, 2.5), u"    -1.500|2.5     |"},
      {u"%08.2f %+.1f", FormatW(u"%08.2f %+.1f", 3.14159, 2.0), u"00003.14 +2.0"},
      {u"%e %E", FormatW(u"%e %E", 12345.678, 0.5), u"1.234568e+04 5.000000E-01"},
      {u"%g %g %G", FormatW(u"%g %g %G", 0.0001, 1e20, 1e-10), u"0.0001 1e+20 1E-10"},
      {u"%.3f rate", FormatW(u"@%.3f", 30000.0 / 1001.0), u"@29.970"},
      {u"%Lf", FormatW(u"%.1Lf", static_cast<long double>(2.5)), u"2.5"},
      {u"%*.*f", FormatW(u"%*.*f", 7, 2, 1.0), u"   1.00"},
      {u"%+08.2f", FormatW(u"%+08.2f|%-+7.1f|", -3.14159, 2.5), u"-0003.14|+2.5   |"},
      {u"%08f inf", FormatW(u"%08f|%-6f|%06f", -HUGE_VAL, HUGE_VAL, NAN), u"    -inf|inf   |   nan"},
      {u"%010a", FormatW(u"%010a", 1.0), u"0x00001p+0"},
      // pointers: 16 upper-case hexadecimal digits
      {u"%p", FormatW(u"%p %p", reinterpret_cast<void*>(0xABC123), nullptr), u"0000000000ABC123 0000000000000000"},
      // a realistic line
      {u"video line", FormatW(u"%d(%d)x%d(%s)@%.3f%ws%ws", 1920, 3840, 1080, u"HDYC", 25.0, u"T", u" (16:9)"),
       u"1920(3840)x1080(HDYC)@25.000T (16:9)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got, r.want) << "format " << caldre::Utf16ToUtf8(r.format);
  }
}

TEST(TextFormat, NarrowConversions) {
  struct Row {
    const char* format;
    std::string got;
    std::string want;
  };
  const std::vector<Row> rows = {
      // in a narrow format %s is narrow and %S wide; wide text becomes UTF-8
      {"%s|%hs", FormatA("%s|%hs", "abc", "d"), "abc|d"},
      {"%S|%ws|%ls", FormatA("%S|%ws|%ls", u"\u20AC", u"\u00E9", u"x"), "\xE2\x82\xAC|\xC3\xA9|x"},
      {"%S astral", FormatA("%S", std::u16string{0xD83C, 0xDFAC}.c_str()), "\xF0\x9F\x8E\xAC"},
      {"%S lone surrogate", FormatA("%S", std::u16string{u'a', 0xDC00}.c_str()), "a\xEF\xBF\xBD"},
      {"%.4S never cuts a sequence", FormatA("[%.4S]", u"ab\u20AC"), "[ab]"},
      {"%5S pads by bytes", FormatA("[%5S]", u"\u00E9"), "[   \xC3\xA9]"},
      {"%c%C%wc%hc", FormatA("%c%C%wc%hc", 'a', u'\u20AC', u'\u00E9', 'z'), "a\xE2\x82\xAC\xC3\xA9z"},
      {"%I64d %I64X", FormatA("%I64d %I64X", INT64_MAX, 0x8000000000000000ull), "9223372036854775807 8000000000000000"},
      {"%04X(%d) %hs", FormatA("%04X(%d) %hs", 0x1F, 31, "Fn"), "001F(31) Fn"},
      {"%.03f", FormatA("%.03f", 0.1234), "0.123"},
      {"%-10s|", FormatA("%-10s|", "left"), "left      |"},
      {"%p", FormatA("%p", reinterpret_cast<void*>(1)), "0000000000000001"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << "format " << r.format;
}

TEST(TextFormat, MalformedFormatsAreRefused) {
  int n = 0;
  for (const char16_t* f : {u"%n", u"%y", u"abc%", u"%5", u"%I6d", u"%99999999999d"}) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(f));
    EXPECT_EQ(_scwprintf(f, &n), -1);
    char16_t buf[16] = u"keep";
    EXPECT_EQ(swprintf_s(buf, 16, f, &n), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(StringCchPrintfW(buf, 16, f, &n), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(FormatW(f, &n), u"");
  }
  EXPECT_EQ(n, 0) << "%n must never store";
  EXPECT_EQ(_scprintf("%n", &n), -1);
}

// One call on a buffer of 12 characters filled with '#'.
struct Truncation {
  const char* name;
  std::function<long long(char16_t*)> call;
  long long result;
  std::u16string text;  // what the buffer starts with
  bool terminated;      // a terminator follows text (else the next cell is '#')
};

TEST(TextFormat, TruncationRulesWide) {
  const char16_t* f = u"%s";
  const char16_t* six = u"abcdef";
  const std::vector<Truncation> rows = {
      {"swprintf fits", [&](char16_t* b) { return swprintf(b, 7, f, six); }, 6, u"abcdef", true},
      {"swprintf one short", [&](char16_t* b) { return swprintf(b, 6, f, six); }, -1, u"abcde", true},
      {"swprintf small", [&](char16_t* b) { return swprintf(b, 4, f, six); }, -1, u"abc", true},
      {"_snwprintf room left", [&](char16_t* b) { return _snwprintf(b, 8, f, six); }, 6, u"abcdef", true},
      {"_snwprintf exact", [&](char16_t* b) { return _snwprintf(b, 6, f, six); }, 6, u"abcdef", false},
      {"_snwprintf short", [&](char16_t* b) { return _snwprintf(b, 4, f, six); }, -1, u"abcd", false},
      {"swprintf_s fits", [&](char16_t* b) { return swprintf_s(b, 7, f, six); }, 6, u"abcdef", true},
      {"swprintf_s short", [&](char16_t* b) { return swprintf_s(b, 6, f, six); }, -1, u"", true},
      {"_snwprintf_s truncate fits",
       [&](char16_t* b) { return _snwprintf_s(b, 10, _TRUNCATE, f, six); }, 6, u"abcdef", true},
      {"_snwprintf_s truncate cuts", [&](char16_t* b) { return _snwprintf_s(b, 4, _TRUNCATE, f, six); }, -1,
       u"abc", true},
      {"_snwprintf_s count below size", [&](char16_t* b) { return _snwprintf_s(b, 10, 3, f, six); }, -1, u"abc",
       true},
      {"_snwprintf_s count beyond size", [&](char16_t* b) { return _snwprintf_s(b, 5, 8, f, six); }, -1, u"",
       true},
      {"_snwprintf_s exact", [&](char16_t* b) { return _snwprintf_s(b, 7, 7, f, six); }, 6, u"abcdef", true},
      {"StringCchPrintfW fits", [&](char16_t* b) { return StringCchPrintfW(b, 7, f, six); }, S_OK, u"abcdef",
       true},
      {"StringCchPrintfW cuts", [&](char16_t* b) { return StringCchPrintfW(b, 4, f, six); },
       STRSAFE_E_INSUFFICIENT_BUFFER, u"abc", true},
      {"StringCchPrintfW zero size", [&](char16_t* b) { return StringCchPrintfW(b, 0, f, six); },
       STRSAFE_E_INVALID_PARAMETER, u"", false},
      {"StringCbPrintfW bytes", [&](char16_t* b) { return StringCbPrintfW(b, 8, f, six); },
       STRSAFE_E_INSUFFICIENT_BUFFER, u"abc", true},
      {"wsprintfW", [&](char16_t* b) { return wsprintfW(b, f, six); }, 6, u"abcdef", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    char16_t buf[12];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(r.call(buf), r.result);
    EXPECT_EQ(std::u16string(buf, r.text.size()), r.text);
    EXPECT_EQ(buf[r.text.size()], r.terminated ? u'\0' : u'#');
  }
  EXPECT_EQ(_scwprintf(f, six), 6);
}

TEST(TextFormat, TruncationRulesNarrowAndLimits) {
  char buf[8];
  std::fill(std::begin(buf), std::end(buf), '#');
  EXPECT_EQ(_snprintf(buf, 3, "%s", "abc"), 3);
  EXPECT_EQ(std::string(buf, 4), "abc#");
  std::fill(std::begin(buf), std::end(buf), '#');
  EXPECT_EQ(_snprintf(buf, 2, "%d", 12345), -1);
  EXPECT_EQ(std::string(buf, 3), "12#");
  EXPECT_EQ(sprintf_s(buf, 4, "%s", "abcd"), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(_snprintf_s(buf, 8, _TRUNCATE, "%s", "abcdefghij"), -1);
  EXPECT_EQ(std::string(buf), "abcdefg");
  EXPECT_EQ(StringCchPrintfA(buf, 5, "%d", 123456), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buf), "1234");
  EXPECT_EQ(_scprintf("%I64u", UINT64_MAX), 20);

  // wsprintf takes the buffer to hold 1024 characters.
  std::u16string longText(3000, u'z');
  std::vector<char16_t> big(2048, u'#');
  EXPECT_EQ(wsprintfW(big.data(), u"%s", longText.c_str()), 1023);
  EXPECT_EQ(big[1023], u'\0');
  EXPECT_EQ(big[1024], u'#');

  // Widths far beyond any buffer are counted, never written past it.
  char16_t w[4];
  EXPECT_EQ(_snwprintf(w, 4, u"%100000d", 1), -1);
  EXPECT_EQ(_scwprintf(u"%100000d|%100000.1f", 1, 1.0), 200001);
  EXPECT_EQ(FormatW(u"%300.1f", 1.0).size(), 300u);
  EXPECT_EQ(_scwprintf(u"%2000000000.3f", 1.0), 2000000000) << "counted, not built";
  EXPECT_EQ(_scwprintf(u"%.5000f", 1.0), -1) << "precision beyond the limit is refused";
  EXPECT_EQ(FormatW(u"%.4096f", 1.0).size(), 4098u);
}

}  // namespace
