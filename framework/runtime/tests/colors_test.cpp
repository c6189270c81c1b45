// Colour names and parsing.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/colors.h"

namespace {

std::string N(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

constexpr uint32_t kDefault = 0x40123456;  // alpha 0x40 over 0x123456

TEST(Colors, FromString) {
  struct Case {
    const char16_t* text;
    uint32_t color;  // 0xAABBGGRR
  };
  const Case cases[] = {
      // names, any case, with an alpha in parentheses
      {u"red", 0xFF0000FF},
      {u"Red(128)", 0x800000FF},
      {u"Red(0)", 0x000000FF},
      {u"Red(300)", 0xFF0000FF},
      {u"Red(-5)", 0x000000FF},
      {u"Red-50", 0xFF0000FF},      // cut at the punctuation mark
      {u"Red(0.5)", 0x000000FF},    // the '.' cuts first: "(0"
      {u"cyan", 0xFFFFFF00},
      {u"AQUA", 0xFFFFFF00},
      {u"kv", 0xFF8A5406},
      {u"Korvane", 0xFF8A5406},
      {u"kvl(16)", 0x10B29000},
      {u"kvlight", 0xFFB29000},
      {u"korvane-light", 0xFFB29000},  // a name with a hyphen is read whole
      {u"Korvane-Light(32)", 0x20B29000},
      // the special words
      {u"Transparent", 0x00000000},
      {u"Transparent(200)", 0x00000000},
      {u"Default", kDefault},
      {u"default(64)", 0x40123456},
      {u"Default(255)", 0xFF123456},
      {u"(64)", 0x40123456},
      // numbers written 0xRRGGBB
      {u"#FF0000", 0xFF0000FF},
      {u"#F00", 0xFF0000FF},
      {u"#F0A", 0xFFAA00FF},
      {u"#f80", 0xFF0088FF},
      {u"FF8000", 0xFF0080FF},
      {u"#FF8000(128)", 0x800080FF},
      {u"0x80FF0000", 0x800000FF},  // written in full: keeps its alpha
      {u"0x00FF00", 0xFF00FF00},
      {u"ff8000", kDefault},         // lower-case digits are read as decimal: nothing
      {u"nonsense", kDefault},
      {u"", kDefault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorFromString(c.text, kDefault), c.color)
        << N(c.text) << " gives 0x" << std::hex << ColorFromString(c.text, kDefault);
  }
  EXPECT_EQ(ColorFromString(nullptr, kDefault), kDefault);
}

TEST(Colors, NamesOfValues) {
  EXPECT_EQ(N(ColorName(0xFF0000FF)), "Red");
  EXPECT_EQ(N(ColorNameOf(0x00FFFF00)), "Aqua");  // alpha is ignored
  EXPECT_EQ(N(ColorName(ColorFromString(u"cyan", 0))), "Aqua");
  EXPECT_EQ(N(ColorName(0x8A5406)), "KV");
  EXPECT_EQ(N(ColorName(0xB29000)), "KVL");
  EXPECT_EQ(ColorName(0x123456), nullptr);
  // Every name reads back to its own value.
  for (uint32_t v : {0x000000u, 0x000080u, 0x0045FFu, 0x13458Bu, 0x8080FFu, 0xC0C0C0u, 0xFFFFFFu}) {
    ASSERT_NE(ColorName(v), nullptr);
    EXPECT_EQ(ColorFromString(ColorName(v), 0) & 0xFFFFFF, v) << N(ColorName(v));
  }
}

TEST(Colors, Conversions) {
  EXPECT_EQ(ColorExpand12Bit(0xF0A), 0xFF00AAu);
  EXPECT_EQ(ColorExpand12Bit(0x123), 0x112233u);
  EXPECT_EQ(ColorRgbSwap(0x80112233u), 0x80332211u);
  EXPECT_EQ(ColorRgbSwap(ColorRgbSwap(0x12345678u)), 0x12345678u);
}

}  // namespace
