// Text shaping over HarfBuzz: UTF-16 text in a font becomes glyphs of that
// font's faces at their positions, as the drawing of outline text and the
// runtime module's text on pictures need them.
//
// Text is split into items by script and by font coverage: each character
// is drawn with the font's own face when the face has it, else with the
// first of fontconfig's fallback faces for the font's request that has it
// (a combining mark or a joiner stays with the character before it when
// that face has it too); a character no face has stays with the own face
// (its default glyph). Each item is shaped with its script's direction and
// HarfBuzz's default features (kerning, standard ligatures). Right-to-left
// items come out in visual order (their glyphs left to right), but items
// are not reordered: text is laid out in logical item order.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace caldre::gdi {

struct ShapedGlyph {
  uint32_t glyph = 0;    // glyph index in its face
  uint32_t face = 0;     // 0: the font's own face, n: its n-th fallback (FontFaceCreate)
  uint32_t cluster = 0;  // UTF-16 index of the first unit of the character(s) it draws
  // In the font's logical units (those of its TEXTMETRICW), y up: the pen
  // move after the glyph and the glyph's offset from the pen.
  double advanceX = 0, advanceY = 0;
  double offsetX = 0, offsetY = 0;
};

struct ShapedItem {
  uint32_t start = 0, length = 0;  // UTF-16 units of the text
  uint32_t script = 0;             // ISO 15924 tag as HarfBuzz writes it ('Latn' = 0x4C61746E)
  bool rightToLeft = false;
  uint32_t face = 0;
  uint32_t firstGlyph = 0, glyphCount = 0;  // in ShapedText::glyphs
};

struct ShapedText {
  std::vector<ShapedGlyph> glyphs;  // item by item
  std::vector<ShapedItem> items;
  void Clear() {
    glyphs.clear();
    items.clear();
  }
};

struct Font;

// A font found once for the shaping of many texts: it holds the font (its
// faces and fallbacks) while it lives, so that a layout shaping word after
// word does not look the font up by its handle each time. Empty for a
// value that is no font.
class ShapingFont {
 public:
  ShapingFont() = default;
  explicit ShapingFont(HFONT font);
  bool IsValid() const { return font_ != nullptr; }

 private:
  friend HRESULT TextShape(const ShapingFont& font, std::u16string_view text, ShapedText* out);
  std::shared_ptr<const Font> font_;
};

// Shapes the text (unpaired surrogates are drawn as U+FFFD). The vectors of
// `out` are reused. E_INVALIDARG without `out`, E_HANDLE for a value that is
// no font; S_OK otherwise (empty text: nothing).
HRESULT TextShape(HFONT font, std::u16string_view text, ShapedText* out);
HRESULT TextShape(const ShapingFont& font, std::u16string_view text, ShapedText* out);

// True when the font's own face has the code point.
bool FontHasChar(HFONT font, char32_t cp);

}  // namespace caldre::gdi
