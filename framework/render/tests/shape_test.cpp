// Shape option text and colour averaging.
#include <gtest/gtest.h>

#include "render/shapeoptions.h"

namespace {

TEST(ShapeOptions, SwitchesSidesAndValues) {
  struct Case {
    const char16_t* text;
    uint32_t sides;
    int32_t border, radius, v, outer;
  } cases[] = {
      {u"-lt -r20 -o", 3, -1, 20, -1, 1},
      {u"-O", 0, -1, -1, -1, 1},
      {u"-I", 0, -1, -1, -1, 0},
      {u"-0123", 15, -1, -1, -1, -1},
      {u"", 0, -1, -1, -1, -1},
      {u"-r", 4, -1, -1, -1, -1},                      // the right side, not a radius
      {u"-r12", 0, -1, 12, -1, -1},                     // a radius
      {u"-b", 8, -1, -1, -1, -1},                       // the bottom side
      {u"-b3 -v7 -h9", 0, 3, 9, 7, -1},                 // border, v, radius by "h"
      {u"-LTRB", 15, -1, -1, -1, -1},                   // letters in any case
      {u"rrect -x9z -t", 2, -1, -1, -1, -1},            // unknown side characters are ignored
      {u"-r99999999999", 0, -1, 2147483647, -1, -1},    // beyond 32 bits: saturated
      {u"-b-99999999999", 0, -2147483647 - 1, -1, -1, -1},
      {u"-r.5", 0, -1, 0, -1, -1},
      {u"-", 0, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    int32_t border = 0, radius = 0, v = 0, outer = 0;
    EXPECT_EQ(ShapeOptionsParse(c.text, &border, &radius, &v, &outer), c.sides);
    EXPECT_EQ(border, c.border);
    EXPECT_EQ(radius, c.radius);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(outer, c.outer);
  }
  EXPECT_EQ(ShapeOptionsParse(u"-lt -r5", nullptr, nullptr, nullptr, nullptr), 3u);  // outs are optional
  EXPECT_EQ(ShapeOptionsParse(nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(ColorAverage, RoundedMeansOfTheBytes) {
  EXPECT_EQ(ColorAverage(0x000000FF, 0x00000000), 0x00000080u);  // 127.5 rounds up
  EXPECT_EQ(ColorAverage(0x10203040, 0x10203040), 0x10203040u);
  EXPECT_EQ(ColorAverage(0xFF00FF01, 0x00FF0002), 0x80808002u);
  EXPECT_EQ(ColorAverage(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu);
  Vec3 v;
  Float3Set(v, 2.5f);
  EXPECT_TRUE(v.x == 2.5f && v.y == 2.5f && v.z == 2.5f);
}

}  // namespace
