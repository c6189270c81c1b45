// Measuring, wrapping, aligning and scaling text blocks built by hand: runs
// of known widths, gaps and line ends of size 1 unless a case says
// otherwise.
#include "text/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using text::TextBlock;
using text::TextItem;

constexpr float kOne[3] = {1, 1, 1};

// A block from a compact description: "r50" glued run of width 50, "w50"
// word, "g" gap, "|" hard line end, "p40" picture of stream index 4 and
// width 40; every item 10 high, alignment `align`.
TextBlock Block(const std::vector<std::string>& parts, int align = 1, const float size[3] = kOne) {
  TextBlock b;
  for (const std::string& p : parts) {
    int32_t kind = text::kTextGlued;
    float width = 0;
    switch (p[0]) {
      case 'r': kind = text::kTextGlued; break;
      case 'w': kind = text::kTextWord; break;
      case 'g': kind = text::kTextGap; break;
      case '|': kind = text::kTextLineEnd; break;
      case 'p': kind = text::kTextPicture + 4; break;
    }
    if (p.size() > 1) width = std::stof(p.substr(1));
    auto item = text::TextRunMake(kind, size);
    item->box.width = width;
    item->box.height = 10;
    item->box.ascent = 0.8f;
    item->align = align;
    b.items.push_back(std::move(item));
  }
  return b;
}

std::string Kinds(const TextBlock& b) {
  std::string s;
  for (const auto& i : b.items) {
    if (i->kind >= text::kTextPicture) s += 'p';
    else if (i->kind == text::kTextGap) s += 'g';
    else if (i->kind == text::kTextLineEnd) s += '|';
    else if (i->kind == text::kTextWrapBreak) s += '/';
    else s += i->kind == text::kTextWord ? 'w' : 'r';
  }
  return s;
}

TEST(TextLayout, RunInit) {
  const float size[3] = {2, 3, 4};
  TextItem item;
  item.text = u"x";
  item.color[0] = 1;
  text::TextRunInit(&item, text::kTextTab, size);
  EXPECT_EQ(item.kind, text::kTextTab);
  EXPECT_EQ(item.align, 5);
  EXPECT_TRUE(item.text.empty());
  EXPECT_EQ(item.color[0], 0);
  EXPECT_EQ(item.size[2], 4);
  EXPECT_EQ(item.scaleAfter[0], 1);

  // An item used before (as a layout built again reuses its items) comes
  // out as a fresh one in every field.
  const std::u16string longText(40, u'w');
  item = TextItem{};
  item.kind = text::kTextWord;
  item.text = item.bgColor = item.bgShape = item.source = longText;
  item.box = {1, 2, 3, 4, 5, 6};
  item.align = 3;
  item.gaps = 7;
  for (int i = 0; i < 3; ++i) item.scaleAfter[i] = item.size[i] = item.moveAfter[i] = item.offsets[i] = 9;
  for (float& c : item.color) c = 0.5f;
  item.font = &item;
  item.shaped = 12;
  text::TextRunInit(&item, text::kTextGap, size);
  const auto fresh = text::TextRunMake(text::kTextGap, size);
  EXPECT_EQ(item.kind, fresh->kind);
  EXPECT_TRUE(item.text.empty() && item.bgColor.empty() && item.bgShape.empty() && item.source.empty());
  EXPECT_GE(item.text.capacity(), longText.size());  // the buffer is kept
  EXPECT_EQ(std::memcmp(&item.box, &fresh->box, sizeof item.box), 0);
  EXPECT_EQ(item.align, fresh->align);
  EXPECT_EQ(item.gaps, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(item.scaleAfter[i], 1);
    EXPECT_EQ(item.size[i], size[i]);
    EXPECT_EQ(item.moveAfter[i], 0);
    EXPECT_EQ(item.offsets[i], 0);
  }
  for (float c : item.color) EXPECT_EQ(c, 0);
  EXPECT_EQ(item.font, nullptr);
  EXPECT_EQ(item.shaped, 0u);
}

TEST(TextLayout, MeasureOneLine) {
  TextBlock b = Block({"g7", "w30", "g5", "w20", "|"});
  b.items[3]->box.height = 25;
  ASSERT_EQ(text::TextBlockFit(&b, nullptr, false), S_OK);
  EXPECT_FLOAT_EQ(b.width, 50);
  EXPECT_FLOAT_EQ(b.height, 25);
  EXPECT_EQ(b.items[0]->box.width, 0);  // gaps lose their width
  EXPECT_EQ(b.items[2]->box.width, 0);
  const TextItem& end = *b.items[4];
  EXPECT_FLOAT_EQ(end.box.width, 50);
  EXPECT_FLOAT_EQ(end.box.dx, -50);
  EXPECT_EQ(end.gaps, 2);
}

// A picture with stream index 4 is a picture, not a line end: it widens the
// line and leaves the line count alone.
TEST(TextLayout, PictureIndexIsNoLineEnd) {
  TextBlock b = Block({"g", "w30", "p40", "|"});
  text::TextBlockFit(&b, nullptr, false);
  EXPECT_FLOAT_EQ(b.width, 70);
  EXPECT_FLOAT_EQ(b.height, 10);
  EXPECT_FLOAT_EQ(b.items[3]->box.width, 70);
}

TEST(TextLayout, FitWrap) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    float box[2];
    bool grow;
    const char* kinds;  // after the fit
    float size[2];      // the box written back
  } const cases[] = {
      {"fits, no grow: unchanged", {"g", "w30", "g", "w30", "|"}, {100, 50}, false, "gwgw|", {60, 10}},
      {"single words: never re-wrapped", {"g", "w30", "|", "g", "w40", "|"}, {10, 5}, true, "gw|gw|", {40, 20}},
      {"narrower than a word: wraps at the widest word",
       {"g", "w30", "g", "w40", "g", "w20", "|"}, {10, 0}, false, "gw/gw/gw|", {40, 30}},
      {"two lines of 50 in 60", {"g", "w25", "g", "w25", "g", "w25", "g", "w25", "|"}, {60, 0}, false,
       "gwgw/gwgw|", {50, 20}},
      // One glued run and one word: the fit's quadratic has no square term
      // and is solved as the linear equation it is.
      {"linear fit", {"g", "r50", "g", "w50", "|"}, {60, 100}, false, "gr/gw|", {50, 20}},
  };
  for (const Case& c : cases) {
    TextBlock b = Block(c.parts);
    float box[2] = {c.box[0], c.box[1]};
    EXPECT_EQ(text::TextBlockFit(&b, box, c.grow), S_OK);
    EXPECT_EQ(Kinds(b), c.kinds) << c.what;
    EXPECT_FLOAT_EQ(box[0], c.size[0]) << c.what;
    EXPECT_FLOAT_EQ(box[1], c.size[1]) << c.what;
    // A second fit with the same box removes the first fit's breaks and
    // makes the same ones again.
    float again[2] = {c.box[0], c.box[1]};
    text::TextBlockFit(&b, again, c.grow);
    EXPECT_EQ(Kinds(b), c.kinds) << c.what << " (again)";
  }
}

TEST(TextLayout, WrapBreakLineData) {
  TextBlock b = Block({"g", "w25", "g", "w25", "g", "w25", "|"});
  float box[2] = {60, 0};
  text::TextBlockFit(&b, box, false);
  ASSERT_EQ(Kinds(b), "gwgw/gw|");
  const TextItem& br = *b.items[4];
  EXPECT_FLOAT_EQ(br.box.width, 50);
  EXPECT_FLOAT_EQ(br.box.dx, -50);
  EXPECT_FLOAT_EQ(br.box.dy, -10);
  EXPECT_EQ(br.gaps, 2);
  EXPECT_FLOAT_EQ(b.items[7]->box.width, 25);  // the last line, measured again
}

// Alignment over two lines: the first (100 wide) sets the block width A,
// the second is 60 wide.
TEST(TextLayout, Align) {
  struct Case {
    const char* what;
    int align;
    float startGap, breakDx;  // of the second line
  } const cases[] = {
      {"left", 1, 0, -60},
      {"right", 2, 40, -100},
      {"centre", 0, 20, -80},
  };
  for (const Case& c : cases) {
    TextBlock b = Block({"g", "w100", "|", "g", "w60", "|"}, c.align);
    text::TextBlockFit(&b, nullptr, false);
    ASSERT_EQ(text::TextBlockAlign(&b), S_OK);
    EXPECT_FLOAT_EQ(b.items[3]->box.dx, c.startGap) << c.what;
    EXPECT_FLOAT_EQ(b.items[5]->box.dx, c.breakDx) << c.what;
    EXPECT_FLOAT_EQ(b.items[0]->box.dx, 0) << c.what;  // the full line does not move
  }
  TextBlock empty;
  EXPECT_EQ(text::TextBlockAlign(&empty), E_FAIL);
}

TEST(TextLayout, Justify) {
  // A soft-wrapped line of five gaps with 40 to spare, then the paragraph's
  // last line; the block is 100 wide.
  TextBlock b = Block({"g", "w20", "g", "w10", "g", "w10", "g", "w10", "g", "w10", "|", "g", "w100", "|"}, 3);
  b.items[10]->kind = text::kTextWrapBreak;
  b.items[10]->box.width = 60;
  b.items[10]->gaps = 5;
  b.items[13]->box.width = 100;
  b.items[13]->gaps = 1;
  b.width = 100;
  ASSERT_EQ(text::TextBlockAlign(&b), S_OK);
  EXPECT_FLOAT_EQ(b.items[0]->box.dx, 0);  // the line-start gap
  for (size_t i : {2u, 4u, 6u, 8u}) EXPECT_FLOAT_EQ(b.items[i]->box.dx, 10) << i;
  EXPECT_FLOAT_EQ(b.items[10]->box.dx, -100);
  // A gap above five line heights each: the line stays left-aligned.
  b.items[10]->box.height = 1;
  for (size_t i : {2u, 4u, 6u, 8u}) b.items[i]->box.dx = 0;
  text::TextBlockAlign(&b);
  EXPECT_FLOAT_EQ(b.items[10]->box.dx, -60);
  for (size_t i : {2u, 4u, 6u, 8u}) EXPECT_FLOAT_EQ(b.items[i]->box.dx, 0) << i;
}

TEST(TextLayout, FitScaleModes) {
  const double n = text::kNaturalScale;
  // A line 24 wide and 12 high (layout units) in a box of 1 x 1 (scene
  // units, 12 x 12 layout units): sx 1/24, sy 1/12.
  struct Case {
    int mode;
    double x, y;
  } const cases[] = {
      {text::kScaleFitAr, 1.0 / 24, 1.0 / 24},  {text::kScaleExactFit, 1.0 / 24, 1.0 / 12},
      {text::kScaleNoScale, n, n},              {text::kScaleShrinkToFit, 1.0 / 24, 1.0 / 12},
      {text::kScaleShrinkToFitAr, 1.0 / 24, 1.0 / 24}, {text::kScaleCoverAr, 1.0 / 12, 1.0 / 12},
      {text::kScaleTextScale, 1.0 / 24, n},      {99, -1, -1},
  };
  for (const Case& c : cases) {
    TextBlock b = Block({"g", "r24", "|"});
    b.items[1]->box.height = 12;
    const float box[2] = {1, 1};
    double scale[2] = {-1, -1};
    EXPECT_EQ(text::FitScale(&b, box, scale, c.mode), S_OK);
    EXPECT_NEAR(scale[0], c.x, 1e-9) << c.mode;
    EXPECT_NEAR(scale[1], c.y, 1e-9) << c.mode;
  }
}

// A layout with no size has no ratio to the box: the natural scale, never
// an infinite one.
TEST(TextLayout, FitScaleOfEmptyLayout) {
  for (int mode = 0; mode <= text::kScaleTextScale; ++mode) {
    TextBlock b = Block({"g"});
    b.items[0]->box.height = 0;
    const float box[2] = {1, 1};
    double scale[2] = {};
    text::FitScale(&b, box, scale, mode);
    EXPECT_TRUE(std::isfinite(scale[0]) && std::isfinite(scale[1])) << mode;
    EXPECT_DOUBLE_EQ(scale[1], text::kNaturalScale) << mode;
  }
}

}  // namespace
