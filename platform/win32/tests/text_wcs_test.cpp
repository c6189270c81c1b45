// The wcs*-style helpers: case-insensitive comparison beyond ASCII, number
// parsing with bases, end pointers and saturation, bounded copies.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(TextWcs, CaseInsensitiveCompare) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const std::vector<Case> cases = {
      {u"HDYC", u"hdyc", 0},
      {u"Korvane.Runtime.DLL", u"korvane.runtime.dll", 0},
      {u"\u00C0\u00C9\u00CE\u00D5\u00DC\u00DE", u"\u00E0\u00E9\u00EE\u00F5\u00FC\u00FE", 0},  // Latin-1
      {u"\u0178", u"\u00FF", 0},                                    // Y diaeresis across blocks
      {u"\u0100\u017D", u"\u0101\u017E", 0},                         // Latin Extended-A
      {u"\u0391\u0392\u03A3", u"\u03B1\u03B2\u03C3", 0},             // Greek
      {u"\u041C\u041E\u0421\u041A\u0412\u0410", u"\u043C\u043E\u0441\u043A\u0432\u0430", 0},  // Cyrillic
      {u"\uFF21", u"\uFF41", 0},                                     // full-width A
      {u"\u00D7", u"\u00F7", -1},                                    // signs without case stay apart
      {u"\u00DF", u"ss", 1},                                         // no one-to-one mapping
      {u"abc", u"ABD", -1},
      {u"abcd", u"ABC", 1},
      {u"", u"", 0},
      {u"a_", u"A[", 1},  // compared as lower case: '_' (0x5F) > '[' (0x5B)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.a) + " vs " + caldre::Utf16ToUtf8(c.b));
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.sign);
    EXPECT_EQ(Sign(_wcsicmp(c.b, c.a)), -c.sign);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.sign);
  }
  EXPECT_EQ(_wcsnicmp(u"DeVice::width", u"device::", 8), 0);
  EXPECT_NE(_wcsnicmp(u"DeVice::width", u"device:x", 8), 0);
  EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiW(nullptr, u""), -1);
}

TEST(TextWcs, CaseMappingAndLstrcmp) {
  char16_t text[] = u"Stra\u00DFe \u00C9t\u00E9 \u0414\u043E\u043C \u01C5 i";
  EXPECT_EQ(std::u16string(_wcsupr(text)), u"STRA\u00DFE \u00C9T\u00C9 \u0414\u041E\u041C \u01C4 I");
  EXPECT_EQ(std::u16string(CharLowerW(text)), u"stra\u00DFe \u00E9t\u00E9 \u0434\u043E\u043C \u01C6 i");
  // One character in the low word.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t{0xE9}))), 0xC9u);
  // Surrogate pairs pass unchanged.
  char16_t pair[] = {0xD801, 0xDC28, 0};
  EXPECT_EQ(CharUpperW(pair)[0], 0xD801);
  EXPECT_EQ(pair[1], 0xDC28);

  // lstrcmpW: letters ignore case first; a difference in case only puts
  // lower case first.
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int result;
  };
  for (const auto& c : std::vector<Case>{{u"a", u"B", -1}, {u"B", u"a", 1}, {u"a", u"A", -1}, {u"Ab", u"aa", 1},
                                         {u"same", u"same", 0}, {nullptr, u"x", -1},
                                         {u"K", u"\u212A", -1}, {u"\u212A", u"K", 1}, {u"k", u"\u212A", -1}}) {
    EXPECT_EQ(lstrcmpW(c.a, c.b), c.result);
    if (c.a && c.b) {
      EXPECT_EQ(lstrcmpW(c.b, c.a), -c.result);  // one order both ways
    }
  }
}

TEST(TextWcs, IntegerParsing) {
  struct Case {
    const char16_t* text;
    int base;
    int64_t value;   // as wcstoll
    size_t endAt;    // characters used
    bool range;      // ERANGE expected from wcstoll
  };
  const std::vector<Case> cases = {
      {u"42", 10, 42, 2, false},
      {u"  \t-17xyz", 10, -17, 6, false},
      {u"+8", 0, 8, 2, false},
      {u"0x1F", 0, 31, 4, false},
      {u"0X1f", 16, 31, 4, false},
      {u"1F", 16, 31, 2, false},
      {u"017", 0, 15, 3, false},
      {u"019", 0, 1, 2, false},  // octal stops at 9
      {u"0x", 0, 0, 1, false},   // "0" is the number, 'x' is left
      {u"0xg", 16, 0, 1, false},
      {u"z", 36, 35, 1, false},
      {u"1010", 2, 10, 4, false},
      {u"abc", 10, 0, 0, false},  // no number: end is the start
      {u"-", 10, 0, 0, false},
      {u"", 0, 0, 0, false},
      {u"9223372036854775807", 10, INT64_MAX, 19, false},
      {u"9223372036854775808", 10, INT64_MAX, 19, true},
      {u"-9223372036854775808", 10, INT64_MIN, 20, false},
      {u"-99999999999999999999999", 10, INT64_MIN, 24, true},
      {u"0x7fffffffffffffffff", 0, INT64_MAX, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.text));
    char16_t* end = nullptr;
    errno = 0;
    EXPECT_EQ(wcstoll(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.endAt);
    EXPECT_EQ(errno == ERANGE, c.range);
  }
}

TEST(TextWcs, IntegerWidthsFollowWindows) {
  // long is 32 bits: wcstol and wcstoul saturate there.
  errno = 0;
  EXPECT_EQ(wcstol(u"2147483647", nullptr, 10), 2147483647);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(wcstol(u"2147483648", nullptr, 10), 2147483647);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(wcstol(u"-2147483649", nullptr, 10), INT32_MIN);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 4294967295u);
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 4294967295u);  // negated in unsigned arithmetic
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(wcstoull(u"18446744073709551615", nullptr, 0), UINT64_MAX);
  EXPECT_EQ(wcstoull(u"-1", nullptr, 0), UINT64_MAX);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(wcstoull(u"18446744073709551616", nullptr, 10), UINT64_MAX);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wcstoi64(u"0x10", nullptr, 16), 16);
  EXPECT_EQ(_wtoi(u" 123abc"), 123);
  EXPECT_EQ(_wtoi(u"99999999999"), INT_MAX);
  EXPECT_EQ(_wtoi(u"-99999999999"), INT_MIN);
  EXPECT_EQ(_wtol(u"-5"), -5);
  EXPECT_EQ(_wtoi64(u"-9223372036854775807"), -INT64_MAX);
}

TEST(TextWcs, FloatParsing) {
  struct Case {
    const char16_t* text;
    double value;
    size_t endAt;
  };
  const std::vector<Case> cases = {
      {u"3.5", 3.5, 3},       {u"  -0.25e2px", -25.0, 9}, {u"50%", 50.0, 2},   {u"1e", 1.0, 1},
      {u".5", 0.5, 2},        {u"0x1p4", 16.0, 5},        {u"abc", 0.0, 0},     {u"12\u00E9", 12.0, 2},
      {u"INF", HUGE_VAL, 3},  {u"-infinity", -HUGE_VAL, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.text));
    char16_t* end = nullptr;
    EXPECT_EQ(wcstod(c.text, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.endAt);
  }
  char16_t* end = nullptr;
  EXPECT_TRUE(std::isnan(wcstod(u"nan", &end)));
  errno = 0;
  EXPECT_EQ(wcstod(u"1e999", nullptr), HUGE_VAL);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wtof(u"2.5"), 2.5);
}

TEST(TextWcs, IntegerToText) {
  char16_t buf[72];
  EXPECT_EQ(std::u16string(_itow(-123, buf, 10)), u"-123");
  EXPECT_EQ(std::u16string(_itow(-1, buf, 16)), u"ffffffff");
  EXPECT_EQ(std::u16string(_itow(0, buf, 2)), u"0");
  EXPECT_EQ(std::u16string(_i64tow(INT64_MIN, buf, 10)), u"-9223372036854775808");
  EXPECT_EQ(std::u16string(_ui64tow(UINT64_MAX, buf, 36)), u"3w5e11264sgsf");
  EXPECT_EQ(std::u16string(_i64tow(-1, buf, 2)), std::u16string(64, u'1'));
  EXPECT_EQ(std::u16string(_ultow(255, buf, 8)), u"377");
}

TEST(TextWcs, CopiesSearchesAndBounds) {
  char16_t buf[8];
  EXPECT_EQ(wcscpy_s(buf, 8, u"1234567"), 0);
  EXPECT_EQ(std::u16string(buf), u"1234567");
  EXPECT_EQ(wcscpy_s(buf, 8, u"12345678"), ERANGE);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcscpy_s(buf, 8, nullptr), EINVAL);
  EXPECT_EQ(wcscpy_s(buf, 4, u"ab"), 0);
  EXPECT_EQ(wcscat_s(buf, 4, u"c"), 0);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(wcscat_s(buf, 4, u"d"), ERANGE);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcsncpy_s(buf, 4, u"abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(wcsncpy_s(buf, 8, u"abcdef", 2), 0);
  EXPECT_EQ(std::u16string(buf), u"ab");
  EXPECT_EQ(wcsncpy_s(buf, 3, u"abcdef", 4), ERANGE);

  char16_t pad[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
  wcsncpy(pad, u"ab", 4);
  EXPECT_EQ(std::u16string(pad, 6), (std::u16string{u'a', u'b', 0, 0, u'#', u'#'}));
  wcsncpy(pad, u"abcdef", 3);
  EXPECT_EQ(pad[3], 0) << "no terminator is added when the source is longer";

  char16_t dst[8];
  EXPECT_EQ(std::u16string(lstrcpynW(dst, u"abcdef", 4)), u"abc");
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abc"), 3);

  const char16_t* path = u"C:\\libs\\Korvane.Runtime.dll";
  EXPECT_EQ(wcsrchr(path, u'\\') - path, 7);
  EXPECT_EQ(wcschr(path, u'.') - path, 15);
  EXPECT_EQ(wcschr(path, u'\0') - path, 27);
  EXPECT_EQ(wcschr(path, u'?'), nullptr);
  EXPECT_EQ(wcsstr(path, u"Runtime") - path, 16);
  EXPECT_EQ(wcsstr(path, u"runtime"), nullptr);
  EXPECT_EQ(wcsstr(path, u""), path);
  EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(wcscmp(u"a", u"\u00E9"), 0);  // unsigned code units

  char16_t* dup = _wcsdup(u"copy");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(std::u16string(dup), u"copy");
  std::free(dup);
  EXPECT_EQ(_wcsdup(nullptr), nullptr);
}

}  // namespace
