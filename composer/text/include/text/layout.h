// The laid-out form of a text element: a queue of text items (runs, gaps,
// line ends, tabs, pictures, ...) in reading order, and the passes that give
// it its final shape: measuring and word-wrap fitting to a box
// (TextBlockFit, also GLText::Wrap), line alignment through pen moves
// (TextBlockAlign, also GLText::Align) and the drawing scale for a box by a
// scale mode (FitScale). No GL here: the layout is built from fonts by the
// text object and drawn by the scene drawing; tests and the fuzzer use this
// library alone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <typelib/types.h>

namespace text {

// Item kinds, tested as bit masks; a picture is kPicture + its stream index
// and matches no other kind (see ItemIs).
enum TextKind : int32_t {
  kTextGlued = 1,      // text that may not be broken before it
  kTextWord = 2,       // text after which (at a gap) a line may break
  kTextLineEnd = 4,    // hard line end
  kTextWrapBreak = 8,  // soft line end of a fit; removed by the next fit
  kTextGap = 32,       // zero-width glue whose width alignment sets
  kTextTab = 128,
  kTextBlock = 256,    // background box, or an empty marker
  kTextPause = 512,
  kTextPicture = 1024,
};

// A glyph box in item units: black-box width and height, left (origin x),
// ascent (origin y) and the pen move dx, dy.
struct GlyphBox {
  float width = 0, height = 0, left = 0, ascent = 0, dx = 0, dy = 0;
};

struct TextItem {
  int32_t kind = 0;
  std::u16string text;  // runs: the run's text (UTF-16)
  GlyphBox box;
  int32_t align = 0;  // line ends and gaps: anchor code; low two bits 0 centre, 1 left, 2 right, 3 justify
  int32_t gaps = 0;   // line ends: gap items on the line
  float scaleAfter[3] = {1, 1, 1};
  float size[3] = {};  // pause items: [2] is the pause time in seconds
  float moveAfter[3] = {};
  float offsets[3] = {};
  float color[4] = {};  // all zero: no colour change
  std::u16string bgColor, bgShape, source;
  const void* font = nullptr;  // the run's font (not owned)
  uint32_t shaped = 0;         // runs: 1 + the index of its shaped glyphs in the layout that made it; 0 none
};

// A fresh item: texts empty (their buffers kept for reuse), every other
// field zero, scale after (1, 1, 1), the given kind and size, alignment 5
// ("top-left").
void TextRunInit(TextItem* item, int32_t kind, const float size[3]);
std::unique_ptr<TextItem> TextRunMake(int32_t kind, const float size[3]);

// Kind tests that keep pictures apart: a picture (kind >= 1024) matches only
// kTextPicture, whatever its stream index.
inline bool ItemIs(const TextItem& item, int32_t mask) {
  if (item.kind >= kTextPicture) return (mask & kTextPicture) != 0;
  return (item.kind & mask) != 0;
}

struct TextBlock {
  std::deque<std::unique_ptr<TextItem>> items;
  float width = 0, height = 0;  // the laid-out size in layout units
};

// Measures the block (removing the wrap breaks of an earlier fit) and, with
// a box (width, height; height 0 = no limit), re-wraps it at gaps so that it
// fills the box keeping its proportions; `grow` false leaves text that fits
// alone and never enlarges. The box receives the block's size. Always S_OK.
HRESULT TextBlockFit(TextBlock* block, float box[2], bool grow);
// Sets gap widths and line-end moves for left, centre, right and justified
// lines. E_FAIL for an empty block.
HRESULT TextBlockAlign(TextBlock* block);

// Scale modes, by code.
enum TextScaleMode : int {
  kScaleFitAr = 0,
  kScaleExactFit,
  kScaleNoScale,
  kScaleShrinkToFit,
  kScaleShrinkToFitAr,
  kScaleCoverAr,
  kScaleTextScale,
};
// The natural scale of text: one em of size 1 is a twelfth of the frame
// height (2 scene units over 24 lines).
constexpr double kLinesPerFrame = 24.0;
constexpr double kNaturalScale = 2.0 / kLinesPerFrame;

// Wraps and aligns the block for `box` (scene units; all zero means
// (0, 1)) and writes the x and y drawing scale by `mode` (other codes leave
// `scale` as it was). A layout of zero natural width or height takes the
// natural scale on that axis. S_OK.
HRESULT FitScale(TextBlock* block, const float box[2], double scale[2], int mode);

}  // namespace text
