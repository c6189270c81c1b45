// Drawing of text, roll and crawl elements from their layout
// (draw/textlayout.h) on the GL draw thread, inside the caller's
// projection and model-view transform (scene units: the frame spans 2
// units from bottom to top). A still text is fitted into its box by a scale
// mode; a roll moves its lines upwards through its box; a crawl moves all
// its text as one line from right to left. Roll and crawl keep their scroll
// position in the layout between frames.
#pragma once

#include <cstdint>

#include "draw/textlayout.h"

namespace draw {

// The busy answer of a layout being built on another thread.
constexpr HRESULT kLayoutBusy = HRESULT_FROM_WIN32(170);
// A roll or crawl repeats its text at most this many times in one frame.
constexpr int kRepeatsPerFrameMax = 1024;

// The scale-mode names of "scale", index = code.
extern const OLECHAR* const kScaleModeNames[];

// The one to four numbers of "indent": left, top, right, bottom (one: all
// sides; two: left and right, top and bottom; three: left and right, top,
// bottom). Absent or unreadable: all 0.
void IndentParse(const OLECHAR* text, float out[4]);

// What the element drawing hands the text drawing: the element's alpha,
// the pass (handed on to the image store; 0 for the view drawn with a
// positive parallax shift, which does not advance motion) and the times.
struct TextDrawArgs {
  double alpha = 1;
  double time = 0;       // seconds
  double frameStep = 0;  // the output period in seconds; 0 for a view that must not advance motion
  int pass = 0;
  const float* position = nullptr;  // the element's position offset (x, y, z), none: origin
  int alignDefault = 5;             // "top-left"
};

// Draws one layout item at the current pen and leaves the pen after it.
void TextItemDraw(GLTextLayout& layout, const text::TextItem& item, double alpha);

// A still text fitted into `box` (width, height, depth; all zero or null:
// the natural size, and the drawn size is written back into a given box
// whose width or height is 0). S_OK; E_FAIL for an empty layout;
// kLayoutBusy while the layout is being built elsewhere.
HRESULT TextDraw(GLTextLayout& layout, XMLParse::CoXMLNode* element, const TextDrawArgs& args, float* box);
// A roll or crawl in `box` (required: E_POINTER without). A roll of zero
// visible height or text height, or a crawl of zero length or height,
// draws nothing (E_FAIL).
HRESULT RollDraw(GLTextLayout& layout, XMLParse::CoXMLNode* element, const TextDrawArgs& args, const float* box);
HRESULT CrawlDraw(GLTextLayout& layout, XMLParse::CoXMLNode* element, const TextDrawArgs& args, const float* box);

// One string in the node's font (the frame-rate overlay): measured into
// `extents` when given and, unless `measureOnly`, drawn at the pen with a
// background quad when the node has an inherited "bg_color". E_UNEXPECTED
// without a font.
HRESULT StringDraw(GLFontCache& fonts, XMLParse::CoXMLNode* node, std::u16string_view text, int32_t length,
                   GLYPHMETRICSFLOAT* extents, bool measureOnly, double* backgroundDepth = nullptr);

}  // namespace draw
