// Code-page conversion: UTF-8, UTF-7 and Windows-1252 both ways, with the
// error flags, size queries, the -1 length and buffer limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

std::u16string Decode(UINT cp, DWORD flags, const std::string& bytes, DWORD* error) {
  SetLastError(0);
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  *error = n == 0 ? GetLastError() : 0;
  if (n == 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  int m = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  EXPECT_EQ(m, n) << "the size query and the conversion disagree";
  return out;
}

std::string Encode(UINT cp, DWORD flags, const std::u16string& text, DWORD* error, BOOL* usedDefault = nullptr,
                   const char* defaultChar = nullptr) {
  SetLastError(0);
  int n = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar,
                              usedDefault);
  *error = n == 0 ? GetLastError() : 0;
  if (n == 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  int m = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), out.data(), n, defaultChar,
                              usedDefault);
  EXPECT_EQ(m, n);
  return out;
}

constexpr char16_t R = 0xFFFD;

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::u16string lenient;  // without MB_ERR_INVALID_CHARS
  bool valid;              // with the flag: success (same text) or ERROR_NO_UNICODE_TRANSLATION
};

TEST(TextConvert, Utf8ToUtf16Table) {
  const std::vector<Utf8Case> cases = {
      {"ascii", "Hello, world", u"Hello, world", true},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", true},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC", true},
      {"astral pair", "\xF0\x9F\x8E\xAC", std::u16string{0xD83C, 0xDFAC}, true},
      {"highest scalar", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}, true},
      {"U+FFFF itself", "\xEF\xBF\xBF", std::u16string{0xFFFF}, true},
      {"overlong NUL", "\xC0\x80", std::u16string{R, R}, false},
      {"overlong three", "\xE0\x80\xAF", std::u16string{R, R, R}, false},
      {"overlong four", "\xF0\x80\x80\xAF", std::u16string{R, R, R, R}, false},
      {"encoded surrogate", "\xED\xA0\x80", std::u16string{R, R, R}, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::u16string{R, R, R, R}, false},
      {"F5 lead", "\xF5\x80", std::u16string{R, R}, false},
      {"lone continuation", "a\x80z", std::u16string{u'a', R, u'z'}, false},
      {"cut sequence before ASCII", "\xE2\x82" "A", std::u16string{R, u'A'}, false},
      {"cut sequence at the end", "ok\xF0\x9F\x8E", std::u16string{u'o', u'k', R}, false},
      {"FF byte", "\xFF", std::u16string{R}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD err;
    EXPECT_EQ(Decode(CP_UTF8, 0, c.bytes, &err), c.lenient);
    EXPECT_EQ(err, 0u);
    std::u16string strict = Decode(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, &err);
    if (c.valid) {
      EXPECT_EQ(strict, c.lenient);
      EXPECT_EQ(err, 0u);
    } else {
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
}

TEST(TextConvert, Utf16ToUtf8Table) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string lenient;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", u"abc", "abc", true},
      {"latin-1 and euro", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", true},
      {"astral pair", std::u16string{0xD83C, 0xDFAC}, "\xF0\x9F\x8E\xAC", true},
      {"lone high surrogate", std::u16string{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b", false},
      {"lone low surrogate", std::u16string{0xDC00}, "\xEF\xBF\xBD", false},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"high surrogate at the end", std::u16string{u'x', 0xDBFF}, "x\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD err;
    EXPECT_EQ(Encode(CP_UTF8, 0, c.text, &err), c.lenient);
    EXPECT_EQ(err, 0u);
    std::string strict = Encode(CP_UTF8, WC_ERR_INVALID_CHARS, c.text, &err);
    if (c.valid) EXPECT_EQ(strict, c.lenient);
    else EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(TextConvert, Windows1252HighHalfIsExact) {
  // 0x80-0x9F, including the five unassigned bytes that map to C1 controls.
  const char16_t expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_THREAD_ACP), 1252u}) {
    SCOPED_TRACE(cp);
    DWORD err;
    std::u16string wide = Decode(cp, MB_ERR_INVALID_CHARS, all, &err);
    ASSERT_EQ(wide.size(), 255u);
    for (int b = 1; b < 256; ++b) {
      char16_t want = (b >= 0x80 && b <= 0x9F) ? expected[b - 0x80] : static_cast<char16_t>(b);
      EXPECT_EQ(wide[static_cast<size_t>(b - 1)], want) << "byte " << b;
    }
    BOOL used = TRUE;
    EXPECT_EQ(Encode(cp, 0, wide, &err, &used), all) << "every byte maps back to itself";
    EXPECT_FALSE(used);
  }
}

TEST(TextConvert, Windows1252DefaultCharacter) {
  DWORD err;
  BOOL used = FALSE;
  // U+0100 and U+4E2D are not in the code page; the surrogate pair is one
  // character and gets one default character.
  std::u16string text = std::u16string(u"a\u0100b\u4E2D") + std::u16string{0xD83C, 0xDFAC} + u"\u20AC";
  EXPECT_EQ(Encode(CP_ACP, WC_NO_BEST_FIT_CHARS, text, &err, &used), "a?b??\x80");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(Encode(1252, 0, text, &err, &used, "#"), "a#b##\x80");
  EXPECT_TRUE(used);
}

TEST(TextConvert, LengthsSizeQueriesAndBuffers) {
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  char16_t w[8];
  std::fill(std::begin(w), std::end(w), u'#');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, w, 8), 3);
  EXPECT_EQ(std::u16string(w), u"h\u00E9");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);

  // Too small: 0 and ERROR_INSUFFICIENT_BUFFER, never a write past the end.
  std::fill(std::begin(w), std::end(w), u'#');
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, w, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(w[4], u'#');
  char n[4] = {'#', '#', '#', '#'};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, n, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n[2], '#');
  // An astral pair does not fit in one unit.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x8E\xAC", 4, w, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Long ASCII runs around a non-ASCII character, with an exact and a short
  // buffer (the 16-byte fast path must respect the output size).
  for (size_t pad : {0u, 13u, 15u, 16u, 17u, 29u, 40u}) {
    SCOPED_TRACE(pad);
    std::string bytes = std::string(pad, 'x') + "\xC3\xA9" + std::string(pad + 3, 'y');
    std::u16string want = std::u16string(pad, u'x') + u"\u00E9" + std::u16string(pad + 3, u'y');
    std::vector<char16_t> out(want.size() + 1, u'#');
    int len = static_cast<int>(bytes.size());
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), len, out.data(), static_cast<int>(want.size())),
              static_cast<int>(want.size()));
    EXPECT_EQ(std::u16string(out.data(), want.size()), want);
    EXPECT_EQ(out[want.size()], u'#');
    std::fill(out.begin(), out.end(), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), len, out.data(), static_cast<int>(want.size()) - 1), 0);
    EXPECT_EQ(out[want.size() - 1], u'#');
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, want.data(), static_cast<int>(want.size()), back.data(),
                                  static_cast<int>(back.size()), nullptr, nullptr),
              len);
    EXPECT_EQ(back, bytes);
  }
}

TEST(TextConvert, ParameterAndFlagErrors) {
  char16_t w[4];
  char n[4];
  BOOL used;
  // Each call must fail (return 0); the value is the last error it left.
  auto mb = [&](UINT cp, DWORD flags, const char* s, int len, int cap) -> DWORD {
    SetLastError(0);
    return MultiByteToWideChar(cp, flags, s, len, w, cap) == 0 ? GetLastError() : 0xFFFFFFFFu;
  };
  auto wc = [&](UINT cp, DWORD flags, const char* def, LPBOOL usedDef) -> DWORD {
    SetLastError(0);
    return WideCharToMultiByte(cp, flags, u"a", 1, n, 4, def, usedDef) == 0 ? GetLastError() : 0xFFFFFFFFu;
  };
  struct Case {
    const char* name;
    DWORD error;
    DWORD expected;
  };
  const std::vector<Case> cases = {
      {"zero length", mb(CP_UTF8, 0, "a", 0, 4), ERROR_INVALID_PARAMETER},
      {"null source", mb(CP_UTF8, 0, nullptr, 1, 4), ERROR_INVALID_PARAMETER},
      {"negative output size", mb(CP_UTF8, 0, "a", 1, -1), ERROR_INVALID_PARAMETER},
      {"length below -1", mb(CP_UTF8, 0, "a", -2, 4), ERROR_INVALID_PARAMETER},
      {"unknown code page", mb(437, 0, "a", 1, 4), ERROR_INVALID_PARAMETER},
      {"UTF-8 with MB_PRECOMPOSED", mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, 4), ERROR_INVALID_FLAGS},
      {"UTF-7 with the error flag", mb(CP_UTF7, MB_ERR_INVALID_CHARS, "a", 1, 4), ERROR_INVALID_FLAGS},
      {"1252 with WC_ERR_INVALID_CHARS", wc(1252, WC_ERR_INVALID_CHARS, nullptr, nullptr), ERROR_INVALID_FLAGS},
      {"UTF-8 with a default char", wc(CP_UTF8, 0, "?", nullptr), ERROR_INVALID_PARAMETER},
      {"UTF-8 asking for used-default", wc(CP_UTF8, 0, nullptr, &used), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(TextConvert, Utf7) {
  struct Case {
    const char* encoded;
    std::u16string text;
  };
  // Decoding of hand-checked texts: "+-" is a plus sign, a run ends at a
  // non-base64 character, its '-' terminator is absorbed.
  const std::vector<Case> cases = {
      {"Hi Mom -+Jjo--!", u"Hi Mom -\u263A-!"},
      {"A+ImIDkQ.", u"A\u2262\u0391."},
      {"1 +- 1", u"1 + 1"},
      {"+ZeVnLIqe-", u"\u65E5\u672C\u8A9E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    DWORD err;
    EXPECT_EQ(Decode(CP_UTF7, 0, c.encoded, &err), c.text);
  }
  // Whatever we write reads back the same, astral pairs and '+' included.
  std::u16string mixed = std::u16string(u"a+b \u00E9\u20AC~") + std::u16string{0xD83C, 0xDFAC} + u"end";
  DWORD err;
  std::string enc = Encode(CP_UTF7, 0, mixed, &err);
  for (char c : enc) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  EXPECT_EQ(Decode(CP_UTF7, 0, enc, &err), mixed);
}

TEST(TextConvert, CxxHelpers) {
  std::string utf8 = "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x8E\xAC";
  std::u16string wide = caldre::Utf8ToUtf16(utf8);
  EXPECT_EQ(wide, std::u16string(u"K\u00F6ln \u20AC ") + std::u16string({0xD83C, 0xDFAC}));
  EXPECT_EQ(caldre::Utf16ToUtf8(wide), utf8);
  EXPECT_EQ(caldre::Utf8ToUtf16("a\xFF"), (std::u16string{u'a', R}));
  std::u16string out = u"keep";
  EXPECT_FALSE(caldre::Utf8ToUtf16Strict("a\xC0\x80", out));
  EXPECT_EQ(out, u"keep");
  EXPECT_TRUE(caldre::Utf8ToUtf16Strict(utf8, out));
  EXPECT_EQ(out, wide);
  std::string narrow = "keep";
  EXPECT_FALSE(caldre::Utf16ToUtf8Strict(std::u16string{0xD800}, narrow));
  EXPECT_EQ(narrow, "keep");
  EXPECT_EQ(caldre::Utf16ToUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD");
}

// Where a strict reader reports its error: the first byte of the first
// invalid sequence.
TEST(TextConvert, FirstInvalidUtf8Sequence) {
  const struct {
    const char* text;
    size_t offset;
  } cases[] = {
      {"", std::string_view::npos},
      {"K\xC3\xB6ln \xF0\x9F\x8E\xAC", std::string_view::npos},  // valid, astral included
      {"ab\xFF", 2},                                               // a byte that starts nothing
      {"a\xC0\x80", 1},                                            // overlong
      {"ab\xED\xA0\x80", 2},                                      // an encoded surrogate
      {"a\xF4\x90\x80\x80", 1},                                  // above U+10FFFF
      {"\xE2\x82\xAC\xE2\x82", 3},                              // cut at the end
      {"\xE2\x82x", 0},                                            // cut before an ASCII byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(caldre::Utf8FirstInvalid(c.text), c.offset);
    std::u16string out;
    EXPECT_EQ(caldre::Utf8ToUtf16Strict(c.text, out), c.offset == std::string_view::npos);
  }
}

}  // namespace
