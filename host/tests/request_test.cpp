// The request parser, parameter getters and reply texts as pure functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cmdline.h"
#include "line_server.h"
#include "logger.h"
#include "request.h"

namespace caldre::host {
namespace {

EngineRequest Req(const std::string& params) { return EngineRequest(params, ConnectionInfo{}); }

TEST(RequestTokens, BlanksSplitAndEmptyPiecesDrop) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"EngineVersionGet", {"EngineVersionGet"}},
      {"  PlaylistPlay   ID=1  X=2 ", {"PlaylistPlay", "ID=1", "X=2"}},
      {"A\tB C", {"A\tB", "C"}},  // only blanks separate
      {"A B  C", {"A", "B", "C"}},  // a run of blanks inside only
      {"A B ", {"A", "B"}},         // a blank at the end only
      {" A B", {"A", "B"}},         // a blank at the start only
  };
  for (const Case& c : cases) {
    EngineRequest r = Req(c.text);
    EXPECT_EQ(r.Params(), c.tokens) << c.text;
    EXPECT_EQ(r.SubCommand(), c.tokens.empty() ? "" : c.tokens[0]) << c.text;
  }
  EXPECT_EQ(Req("  A  B=%41 ").GetRequestLine(), "A B=%41");
  EXPECT_EQ(Req("A B  C=1").GetRequestLine(), "A B C=1");
  EXPECT_EQ(Req("A B=1 ").GetRequestLine(), "A B=1");
  EXPECT_EQ(Req("A B=1").GetRequestLine(), "A B=1");
}

// The split reads the line sixteen characters at a time: a blank or "=" at
// every place around a block's end, and a line ending there, give the same
// pieces, names and values as anywhere else; a NUL byte is a character.
TEST(RequestTokens, BlanksAndSignsAtEveryPlaceOfABlock) {
  for (size_t n = 0; n < 40; ++n) {
    const std::string pad(n, 'x');
    EngineRequest a = Req("Cmd " + pad + "=" + pad + "=tail ID=7");
    ASSERT_EQ(a.Params().size(), 3u) << n;
    EXPECT_EQ(a.Params()[1], pad + "=" + pad + "=tail") << n;
    EXPECT_EQ(a.GetParamString(pad), pad) << n;
    EXPECT_EQ(a.GetParamInteger("ID"), 7) << n;
    // Two blanks in a row, or one last, after n characters: joined first.
    EngineRequest b = Req("Cmd" + pad + "  ID=7" + (n % 2 ? " " : ""));
    EXPECT_EQ(b.GetRequestLine(), "Cmd" + pad + " ID=7") << n;
    EXPECT_EQ(b.GetParamInteger("ID"), 7) << n;
    EngineRequest c = Req("Cmd" + pad + " ");
    EXPECT_EQ(c.GetRequestLine(), "Cmd" + pad) << n;
    EXPECT_EQ(c.Params(), std::vector<std::string>{"Cmd" + pad}) << n;
    EngineRequest d = Req(pad + std::string("A\0=1 ID=7", 9));
    EXPECT_EQ(d.Params(), (std::vector<std::string>{pad + std::string("A\0=1", 4), "ID=7"})) << n;
    EXPECT_EQ(d.GetParamInteger("ID"), 7) << n;
  }
}

// A request's pieces point into its own text, whose buffer a request takes
// from the last one on its thread: requests alive together, one made after a
// larger or a very long one, each read only their own pieces.
TEST(RequestTokens, EachRequestKeepsItsOwnPieces) {
  const std::string longValue(70000, 'v');
  {
    EngineRequest big = Req("Big Key=" + std::string(300, 'k') + " ID=9");
    EXPECT_EQ(big.GetParamInteger("ID"), 9);
  }
  EngineRequest first = Req("First ID=1 Key=one");
  {
    EngineRequest second = Req("  Second  ID=2   Key=two ");
    {
      EngineRequest huge = Req("Huge Key=" + longValue);
      EXPECT_EQ(huge.GetParamString("Key"), longValue);
    }
    EngineRequest third = Req("Third ID=3");
    EXPECT_EQ(second.SubCommand(), "Second");
    EXPECT_EQ(second.GetParamString("Key"), "two");
    EXPECT_EQ(second.GetRequestLine(), "Second ID=2 Key=two");
    EXPECT_EQ(third.GetParamInteger("ID"), 3);
    EXPECT_EQ(third.GetParamString("Key"), "");
  }
  EngineRequest fourth = Req("Fourth Key=four");
  EXPECT_EQ(first.SubCommand(), "First");
  EXPECT_EQ(first.GetParamInteger("ID"), 1);
  EXPECT_EQ(first.GetParamString("Key"), "one");
  EXPECT_EQ(first.QuotedTokens(), "First ID=1 Key=one");
  EXPECT_EQ(fourth.GetParamString("Key"), "four");
  EXPECT_EQ(fourth.GetParamInteger("ID"), -1);
}

TEST(RequestParams, NamesValuesAndDecoding) {
  struct Case {
    const char* request;
    const char* name;
    const char* value;
  } cases[] = {
      {"Cmd Key=a%3Db+c", "Key", "a=b c"},       // escape and blank decoded
      {"Cmd Key=a=b", "Key", "a"},               // between the first and second "="
      {"Cmd Key=1 Key=2", "Key", "2"},           // last match wins
      {"Cmd key=1", "Key", ""},                  // names are case-sensitive
      {"Cmd Key", "Key", ""},                    // no "=": empty value
      {"Cmd Key=", "Key", ""},
      {"Cmd KeyX=1", "Key", ""},
      {"Key=first Cmd", "Key", "first"},         // piece 0 is searched too
      {"Cmd T=100%%", "T", "100%"},              // "%%" is one percent sign
      {"Cmd T=%C3%A9t%C3%A9", "T", "\xC3\xA9t\xC3\xA9"},  // escapes form UTF-8 bytes
      {"Cmd T=\xC3\xA9", "T", "\xC3\xA9"},       // other characters stand for themselves
      {"Cmd T=%FF", "T", "\xEF\xBF\xBD"},        // invalid UTF-8 becomes U+FFFD
      {"Cmd Bad=%zz Key=1", "Key", "1"},         // other pieces are not decoded
      {"Cmd Key==b", "Key", ""},                 // nothing between the first two "="
      {"Cmd =v Key=1", "", "v"},                 // an empty name is a name
      {"Cmd Key=1 Key", "Key", ""},              // a later bare piece still counts
      {"Cmd T=%7F", "T", "\x7F"},                 // the last ASCII byte stays
      {"Cmd T=%C3", "T", "\xEF\xBF\xBD"},         // a cut sequence becomes U+FFFD
      {"Cmd T=a%C3%A9%80", "T", "a\xC3\xA9\xEF\xBF\xBD"},  // a stray continuation byte too
  };
  for (const Case& c : cases) EXPECT_EQ(Req(c.request).GetParamString(c.name), c.value) << c.request;
}

TEST(RequestParams, DecodingErrorsCarryTheirTexts) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"abc%", "Error decoding URL style (%XX) encoded string at position 3"},
      {"a%4", "Error decoding URL style (%XX) encoded string at position 1"},
      {"ab%zz", "Invalid URL encoded character (%zz) at position 2"},
      {"%4g", "Invalid URL encoded character (%4g) at position 0"},
  };
  for (const Case& c : cases) {
    try {
      UrlDecode(c.value);
      ADD_FAILURE() << c.value << " decoded without error";
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.value;
    }
  }
  EXPECT_THROW(Req("Cmd V=%q1").GetParamInteger("V"), EngineError);
}

// A name or ID holding a NUL is refused with a text that names the
// parameter: the framework would read "a%00b" as the name "a".
TEST(RequestParams, NamesAndIdsHoldingANulAreRefused) {
  struct Case {
    const char* request;
    const char* param;
    bool integer;
    const char* name;  // the name read, or null when refused
  } cases[] = {
      {"Cmd Key=a%00b", "Key", false, nullptr},
      {"Cmd Key=%00", "Key", false, nullptr},
      {"Cmd Key=dst.x%00", "Key", false, nullptr},
      {"Cmd Ident=Main%00Out", "Ident", false, nullptr},
      {"Cmd Key=ok Key=a%00b", "Key", false, nullptr},  // the last piece is the one read
      {"Cmd Key=a%00b Key=ok", "Key", false, "ok"},
      {"Cmd Key=a%2500b", "Key", false, "a%00b"},  // an escaped percent sign is text
      {"Cmd Key=", "Key", false, ""},
      {"Cmd ID=1%00", "ID", true, nullptr},
      {"Cmd ID=%001", "ID", true, nullptr},
      {"Cmd TargetID=$1F%00", "TargetID", true, nullptr},
      {"Cmd ID=1", "ID", true, "1"},
      // Values, items and scripts end at a NUL in the framework just as names do.
      {"Cmd Value=a%00b", "Value", false, nullptr},
      {"Cmd Item=page.html%00.png", "Item", false, nullptr},
  };
  for (const Case& c : cases) {
    EngineRequest r = Req(c.request);
    try {
      const std::string got = c.integer ? std::to_string(r.GetParamInteger(c.param)) : r.GetParamString(c.param);
      if (c.name) EXPECT_EQ(got, c.name) << c.request;
      else ADD_FAILURE() << c.request << " read as \"" << got << "\"";
    } catch (const EngineError& e) {
      if (c.name) ADD_FAILURE() << c.request << " refused: " << e.what();
      else EXPECT_EQ(e.what(), "Parameter \"" + std::string(c.param) + "\" holds a NUL character") << c.request;
    }
  }
}

TEST(RequestParams, TypedGetters) {
  struct IntCase {
    const char* value;
    int32_t expected;
  } ints[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+7", -1}, {"%2B7", 7}, {"$1F", 31}, {"0x1f", 31}, {"0X10", 16},
      {"-$10", -16}, {"$FFFFFFFF", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", -1}, {"", -1}, {"abc", -1}, {"1.5", -1}, {"12a", -1}, {"$", -1}, {"0x", -1},
      {"$123456789", -1}, {"%2045", -1}, {"%37", 7}, {"4%32", 42}, {"4\xC3\xA9", -1}, {"%C3%A94", -1},
  };
  for (const IntCase& c : ints)
    EXPECT_EQ(Req(std::string("Cmd ID=") + c.value).GetParamInteger("ID"), c.expected) << c.value;
  EXPECT_EQ(Req("Cmd").GetParamInteger("ID"), -1);
  EXPECT_EQ(Req("Cmd ID=1 ID=abc").GetParamInteger("ID"), -1);
  EXPECT_EQ(Req("Cmd ID=abc ID=2").GetParamInteger("ID"), 2);

  struct FloatCase {
    const char* value;
    double expected;
  } floats[] = {{"0.5", 0.5}, {"-2.25", -2.25}, {"1e3", 1000}, {"+3", -1}, {"%2B3", 3}, {"", -1}, {"x", -1}, {"1,5", -1},
                {"inf", -1}, {"nan", -1}, {"1.5x", -1}, {"0%2E25", 0.25}, {"%30.5", 0.5}, {"0.5\xC2\xA0", -1}};
  for (const FloatCase& c : floats)
    EXPECT_EQ(Req(std::string("Cmd F=") + c.value).GetParamFloat("F"), c.expected) << c.value;
  EXPECT_EQ(Req("Cmd F=1,5").GetParamDecimal("F"), "1.5");
  EXPECT_THROW(Req("Cmd F=0.5%00").GetParamFloat("F"), EngineError);
  EXPECT_THROW(Req("Cmd F=0.5%4").GetParamFloat("F"), EngineError);

  struct BoolCase {
    const char* value;
    bool expected;
  } bools[] = {{"true", true}, {"TRUE", true}, {"False", false}, {"1", true}, {"-1", true}, {"0", false},
               {"0.0", false}, {"2.5", true}, {"yes", false}, {"", false}};
  for (const BoolCase& c : bools)
    EXPECT_EQ(Req(std::string("Cmd B=") + c.value).GetParamBoolean("B"), c.expected) << c.value;
}

// Plain decimals, as clients send positions and sizes, are read without the
// library's parser; every value must be the double it gives, bit for bit,
// and the forms beside them (exponents, 16 digits, a bare point) read as it
// reads them.
TEST(RequestParams, FloatsReadAsTheLibraryReadsThem) {
  auto library = [](const std::string& text, double* v) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *v, std::chars_format::general);
    return ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(*v);
  };
  std::vector<std::string> texts = {"0", "-0", "0.0", "-0.0", "00.5", "1.", ".5", "-.5", "1e5", "1.5e-3", "-",
                                    "999999999999999", "9999999999999999", "99999999.9999999", "9999999.99999999",
                                    "0.000000000000001", "0.0000000000000001", "123456789012345", "0.1", "0.3",
                                    "-2.675", "1.005", "4.35", "0.25", "1..5", "1.5.", "--1"};
  uint64_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (int i = 0; i < 100000; ++i) {
    std::string t = next() % 4 == 0 ? "-" : "";
    const int whole = 1 + static_cast<int>(next() % 9), fraction = static_cast<int>(next() % 10);
    for (int d = 0; d < whole; ++d) t += static_cast<char>('0' + next() % 10);
    if (fraction) t += '.';
    for (int d = 0; d < fraction; ++d) t += static_cast<char>('0' + next() % 10);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    double ours = 0, theirs = 0;
    const bool read = ParseFloat(t, &ours);
    ASSERT_EQ(read, library(t, &theirs)) << t;
    if (read) ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << t << ": " << ours << " against " << theirs;
  }
}

// The longest texts (sign, 15 digits, point, exponent or leading zeros)
// stay within the room callers give, and end where the text ends.
TEST(ReplyTexts, FloatsWrittenInPlaceFitTheirRoom) {
  const double values[] = {-1.2345678901234567e-300, -0.000012345678901234567, -123456789012345.67,
                           -9.87654321012345e-5,     -1.7976931348623157e308,  -4.9e-324,
                           -std::numeric_limits<double>::infinity(), std::nan("")};
  for (double v : values) {
    char buf[kFloatTextMax + 8];
    std::memset(buf, '#', sizeof buf);
    char* end = FormatFloatTo(buf, v);
    ASSERT_LE(end - buf, static_cast<std::ptrdiff_t>(kFloatTextMax)) << v;
    EXPECT_EQ(std::string(buf, end), FormatFloat(v)) << v;
    EXPECT_EQ(std::string(end, buf + sizeof buf).find_first_not_of('#'), std::string::npos) << v;
  }
}

TEST(ReplyTexts, FloatsBooleansAndEncoding) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {25, "25"}, {0.5, "0.5"}, {-0.5, "-0.5"}, {0.000001, "1E-6"}, {0.00001, "0.00001"},
      {0.0000123, "0.0000123"}, {0.00000999, "9.99E-6"}, {1.0 / 3, "0.333333333333333"}, {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"}, {1e20, "1E20"}, {0, "0"}, {29.97, "29.97"},
      {std::numeric_limits<double>::infinity(), "INF"}, {-std::numeric_limits<double>::infinity(), "-INF"},
      {-7, "-7"}, {-123456789012345.0, "-123456789012345"}, {1e15, "1E15"}, {999999999999999.9, "1E15"},
      {0.1 + 0.2, "0.3"}, {0.000015, "0.000015"}, {-1e-300, "-1E-300"}, {4.9e-324, "4.94065645841247E-324"},
      {1.7976931348623157e308, "1.79769313486232E308"}, {12.5, "12.5"}, {-0.06000000000000001, "-0.06"},
      {9.95, "9.95"}, {99999.99999999999, "100000"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;
  EXPECT_EQ(FormatBool(true), "-1");
  EXPECT_EQ(FormatBool(false), "0");
  EXPECT_EQ(UrlEncode("Az09@!$'()*-._"), "Az09@!$'()*-._");
  EXPECT_EQ(UrlEncode("a b=c/d%"), "a+b%3Dc%2Fd%25");
  EXPECT_EQ(UrlEncode("\xC3\xA9\xF0\x9F\x8E\xAC"), "%C3%A9%F0%9F%8E%AC");  // é and a surrogate-pair character
  EXPECT_EQ(UrlDecode(UrlEncode("x y=\xC3\xA9%+")), "x y=\xC3\xA9%+");
}

// The value a text of FormatFloat's (or printf's) stands for: its digits
// without leading or trailing zeros and the power of ten of the first.
std::pair<std::string, int> DecimalOf(std::string t) {
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.erase(0, 1);
  int exponent = 0;
  if (size_t e = t.find_first_of("Ee"); e != std::string::npos) {
    exponent = std::stoi(t.substr(e + 1));
    t.resize(e);
  }
  const size_t dot = t.find('.');
  const int whole = static_cast<int>(dot == std::string::npos ? t.size() : dot);
  if (dot != std::string::npos) t.erase(dot, 1);
  const size_t first = t.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0};
  std::string digits = t.substr(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {(negative ? "-" : "") + digits, exponent + whole - 1 - static_cast<int>(first)};
}

// Whatever way FormatFloat finds its digits, they are printf's 15 correctly
// rounded ones: values of every magnitude (any bit pattern), short decimals
// as clients send them, neighbours of powers of ten and values below the
// normal range.
TEST(ReplyTexts, FloatDigitsAreTheFifteenRoundedOnes) {
  std::vector<double> values;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 60000; ++i) {
    uint64_t bits = next();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (int i = 0; i < 30000; ++i)
    values.push_back(static_cast<double>(static_cast<int64_t>(next() % 2000001) - 1000000) /
                     std::pow(10.0, static_cast<double>(next() % 12)));
  for (int p = -320; p <= 308; ++p) {
    const double ten = std::pow(10.0, p);
    values.insert(values.end(), {ten, std::nextafter(ten, 0.0), std::nextafter(ten, std::numeric_limits<double>::infinity())});
  }
  for (double v : {4.9e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1e-310, 123456789012345.6, 0.1, 0.7})
    values.push_back(v);
  for (double v : values) {
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.14e", v);
    ASSERT_EQ(DecimalOf(FormatFloat(v)), DecimalOf(printed)) << printed << " as " << FormatFloat(v);
  }
}

TEST(ReplyTexts, WireForm) {
  struct Case {
    int code;
    std::vector<std::string> lines;
    const char* wire;
  } cases[] = {
      {600, {}, "600\r\n"},
      {600, {"3"}, "600 3\r\n"},
      {600, {"3", "first", "second", "third"}, "600-3\r\n600-first\r\n600-second\r\n600 third\r\n"},
      {400, {"Unknown Command", "foo"}, "400-Unknown Command\r\n400 foo\r\n"},
      {600, {""}, "600 \r\n"},
  };
  for (const Case& c : cases) {
    Reply r;
    r.code = c.code;
    r.lines = c.lines;
    EXPECT_EQ(FormatReply(r), c.wire);
  }
  Reply r;
  r.Set(600, "a\r\nb\nc");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "c"}));
  r.Add("d");
  r.Set(500, "only");  // the last setting wins
  EXPECT_EQ(FormatReply(r), "500 only\r\n");
}

// A value holding line breaks comes back as continuation lines: CR, LF and
// CR LF all end a line and a break at the very end is dropped, so the client
// cannot tell them apart. Texts given as UTF-16 (framework values) and as
// UTF-8 take the same road; the UTF-16 ones are converted piece by piece.
TEST(ReplyTexts, LineBreaksBecomeContinuationLines) {
  struct Case {
    const char* text;
    const char* wire;
  } cases[] = {
      {"a\rb", "600-a\r\n600 b\r\n"},
      {"a\nb", "600-a\r\n600 b\r\n"},
      {"a\r\nb", "600-a\r\n600 b\r\n"},
      {"a\n", "600 a\r\n"},           // the trailing break is lost
      {"\n", "600 \r\n"},             // one empty line
      {"a\n\nb", "600-a\r\n600-\r\n600 b\r\n"},
      {"a\n\r", "600-a\r\n600 \r\n"},  // LF then CR: two breaks
      {"", "600\r\n"},
      {"caf\xC3\xA9", "600 caf\xC3\xA9\r\n"},
  };
  for (const Case& c : cases) {
    Reply narrow;
    narrow.Set(600, c.text);
    EXPECT_EQ(FormatReply(narrow), c.wire) << c.text;
    std::u16string wide = caldre::Utf8ToUtf16(c.text);
    Reply r;
    r.SetWide(600, wide, nullptr);
    EXPECT_EQ(FormatReply(r), c.wire) << c.text;
  }
  // A long framework text with characters of every width arrives whole,
  // also across the pieces it is sent in.
  std::u16string big;
  std::string expected = "600 ";
  for (int i = 0; i < 100000; ++i) {
    big += u"a\u00E9\u20AC\U0001F3AC";
    expected += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";
  }
  expected += "\r\n";
  Reply r;
  r.SetWide(600, big, nullptr);
  std::vector<size_t> pieces;
  std::string sent;
  EXPECT_TRUE(r.Write([&](std::string_view piece) {
    pieces.push_back(piece.size());
    sent.append(piece);
    return true;
  }));
  EXPECT_EQ(sent, expected);
  EXPECT_GT(pieces.size(), 10u);
  for (size_t n : pieces) EXPECT_LE(n, 128u * 1024);
  // A receiver that stops stops the writing.
  int calls = 0;
  EXPECT_FALSE(r.Write([&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(RequestHelpers, SplitTextAndQuotedTokens) {
  EXPECT_EQ(SplitText("", "="), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitText("a==b", "="), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitText("=", "="), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(SplitText("a;;b", ";;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Req("Cmd A=\"x\" B=\tc D=e").QuotedTokens(), "Cmd \"A=\"\"x\"\"\" \"B=\tc\" D=e");
}

TEST(CommandLineSwitches, PortSilentDebugAndListen) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool noDialogs, silent, debug;
  } cases[] = {
      {{}, 15580, false, false, false},
      {{"-port=16000"}, 16000, false, false, false},
      {{"-PORT=16000"}, 16000, false, false, false},
      {{"-port"}, 15580, false, false, false},
      {{"-port=abc"}, 15580, false, false, false},
      {{"-port=$3E80"}, 16000, false, false, false},
      {{"-port", "-port=16000"}, 15580, false, false, false},  // the first match has no "="
      {{"-port=16000", "-port=17000"}, 16000, false, false, false},
      {{"-portable=1234"}, 1234, false, false, false},         // substring test
      {{"-Silent"}, 15580, true, true, false},
      {{"/silent"}, 15580, false, true, false},                // error box only
      {{"-debug", "-silent", "-port=1"}, 1, true, true, true},
  };
  for (const Case& c : cases) {
    CommandLine cmd(c.args);
    (void)0;
    std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(cmd.Port(), c.port) << label;
    EXPECT_EQ(cmd.NoDialogs(), c.noDialogs) << label;
    EXPECT_EQ(cmd.Silent(), c.silent) << label;
    EXPECT_EQ(cmd.Debug(), c.debug) << label;
  }
  const char* argv[] = {"/path/-port=99-silent", "-debug"};  // parameter 0 is never looked at
  CommandLine fromMain = CommandLine::FromMain(2, const_cast<char**>(argv));
  EXPECT_EQ(fromMain.Port(), 15580);
  EXPECT_FALSE(fromMain.Silent());
  EXPECT_TRUE(fromMain.Debug());

  EXPECT_EQ(CommandLine().ListenAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(CommandLine({"-listen=0.0.0.0,::"}).ListenAddresses(), (std::vector<std::string>{"0.0.0.0", "::"}));
  EXPECT_EQ(CommandLine({"-listen="}).ListenAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace caldre::host
