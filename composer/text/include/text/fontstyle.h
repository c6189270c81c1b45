// The font style of a text node: the face and the style flags the font
// cache keys fonts by.
#pragma once

#include <cstdint>
#include <string>

namespace XMLParse {
class CoXMLNode;
}

namespace text {

enum FontStyleFlags : uint32_t {
  kFontBold = 1,
  kFontItalic = 2,
  kFontUnderline = 4,
  kFontStrikeOut = 8,
  kFontExtruded = 0x100,  // "depth" above 0
};

struct FontStyle {
  uint32_t flags = 0;
  std::u16string face;  // lower-cased
};

// The node's "face" (lower-cased) and its flags: italic for "italic" or
// the node or an enclosing element of type "i", underline for "underline"
// or "u", strike-out for "strikeout" or "s", bold for "bold" or "b"
// (types compared without regard to case, "b.x" being a "b"), extruded for
// "depth" above 0. No node: flags 0 and no face. Returns the style.
FontStyle& FontStyleParse(XMLParse::CoXMLNode* node, FontStyle& style);

}  // namespace text
