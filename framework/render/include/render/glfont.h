// Outline fonts of the scene drawing: one GLFont per face and style, its
// glyphs as display lists (em units, from wglUseFontOutlines' glyph-index
// form) built on first use by (face, glyph index), text shaped by
// gdi/shaping.h (UTF-16, fallback faces, kerning, ligatures), measured with
// the glyph-box rule and drawn glyph by glyph at the shaped positions. The
// font cache of the text drawing (one per text layout) keys fonts by the
// face and style an element node asks for.
//
// Everything here runs on the GL draw thread whose context is current; a
// GLFont must be released (or destroyed) there.
#pragma once

#include <windows.h>
#include <wingdi.h>

#include <GL/glew.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gdi/shaping.h"

class GLContextBase;
namespace XMLParse {
class CoXMLNode;
}

// Style flags of a font (the font cache's key): bold and italic choose the
// face, extruded makes glyphs 1.0 deep; underline and strike-out only
// separate cache entries.
enum eGLFontFlags : uint32_t {
  eGLF_Bold = 0x1,
  eGLF_Italic = 0x2,
  eGLF_Underline = 0x4,
  eGLF_StrikeOut = 0x8,
  eGLF_Extruded = 0x100,
};

// Merges a glyph's box into an accumulated box (both GLYPHMETRICSFLOAT:
// width, height, left, top (y up), and the pen as the cell increments):
// the glyph is placed at the pen; left and top take the smaller and larger,
// right and bottom likewise, width and height follow; the pen moves by the
// glyph's increments when asked. Candidates and comparisons in double,
// stored values single. Returns a copy of the box. Inline: measuring
// merges every shaped glyph.
inline GLYPHMETRICSFLOAT GlyphBoxMerge(GLYPHMETRICSFLOAT& box, const GLYPHMETRICSFLOAT& glyph, bool addX, bool addY) {
  const float px = box.gmfCellIncX + glyph.gmfptGlyphOrigin.x;
  const float py = box.gmfCellIncY + glyph.gmfptGlyphOrigin.y;
  const double left = box.gmfptGlyphOrigin.x, top = box.gmfptGlyphOrigin.y;
  const double right =
      std::max(static_cast<double>(left) + box.gmfBlackBoxX, static_cast<double>(px) + glyph.gmfBlackBoxX);
  const double bottom =
      std::min(static_cast<double>(top) - box.gmfBlackBoxY, static_cast<double>(py) - glyph.gmfBlackBoxY);
  box.gmfptGlyphOrigin.x = static_cast<float>(std::min(left, static_cast<double>(px)));
  box.gmfptGlyphOrigin.y = static_cast<float>(std::max(top, static_cast<double>(py)));
  box.gmfBlackBoxX = static_cast<float>(right - box.gmfptGlyphOrigin.x);
  box.gmfBlackBoxY = static_cast<float>(box.gmfptGlyphOrigin.y - bottom);
  if (addX) box.gmfCellIncX += glyph.gmfCellIncX;
  if (addY) box.gmfCellIncY += glyph.gmfCellIncY;
  return box;
}

// Text shaped in a font, kept with its text for drawing it frame after
// frame.
struct GLGlyphRun {
  std::u16string text;
  caldre::gdi::ShapedText shaped;
  uint32_t characters = 0;  // code points of the text (a surrogate pair is one)
};

// One outline font.
class GLFont {
 public:
  GLFont() = default;
  ~GLFont();
  GLFont(const GLFont&) = delete;
  GLFont& operator=(const GLFont&) = delete;

  // Releases what the font had, then makes a GDI font of height 1000 for
  // the face (null or empty: the default face) with weight 700 for
  // eGLF_Bold (else 400) and italic for eGLF_Italic, selects it into the
  // context's device context for its text metrics, and makes the first
  // glyph's list (the face's default glyph) to prove that outlines can be
  // made (glyphs are 1.0 deep with eGLF_Extruded). E_FAIL when no GDI font
  // can be made (no fonts at all); when the outlines cannot be made (no
  // current GL context) the font is released and S_OK returned all the
  // same. Other glyphs are made when first drawn or measured.
  HRESULT Create(GLContextBase* context, const OLECHAR* face, uint32_t flags);
  HRESULT Create(HDC hdc, const OLECHAR* face, uint32_t flags);
  // Deletes every glyph list and clears face, flags and text metrics.
  void Release();

  bool IsValid() const { return emFont_ != nullptr; }
  const TEXTMETRICW& TextMetrics() const { return metrics_; }
  const std::u16string& Face() const { return face_; }
  uint32_t Flags() const { return flags_; }
  // Glyph lists made so far.
  size_t GlyphCount() const { return glyphs_.size(); }

  struct Glyph {
    GLuint list = 0;              // draws the glyph at the pen, then moves the pen by `metrics`' increments
    GLYPHMETRICSFLOAT metrics{};  // em units
  };
  // The glyph of a face (0 the font's own, n its n-th fallback) by glyph
  // index, made on first use; null when it cannot be made.
  const Glyph* GlyphGet(uint32_t face, uint32_t glyph);

  // Shapes the text (cut at its first U+0000) into `run`. E_UNEXPECTED for
  // a font that is not valid.
  HRESULT Shape(std::u16string_view text, GLGlyphRun* run) const;

  // The box of the first characters of the text: limit below 0 measures up
  // to U+0000 or the end, limit n the first n + 1 characters (a surrogate
  // pair is one). Each glyph's box is merged at its shaped position, the
  // pen moved by the shaped advances. The 8-bit form decodes Windows-1252.
  GLYPHMETRICSFLOAT GlyphBoxAccumulate(std::u16string_view text, int32_t limit = -1);
  GLYPHMETRICSFLOAT GlyphBoxAccumulate(const char* text, int32_t limit = -1);
  GLYPHMETRICSFLOAT GlyphBoxAccumulate(const GLGlyphRun& run, int32_t limit = -1);

  // Draws the first `length` characters of the text (below 0: all) at the
  // pen and leaves the pen after them. The 8-bit form decodes
  // Windows-1252.
  void StringDraw(std::u16string_view text, int32_t length = -1);
  void StringDraw(const char* text, int32_t length = -1);

 private:
  HFONT FaceFont(uint32_t face);

  std::u16string face_;
  uint32_t flags_ = 0;
  TEXTMETRICW metrics_{};
  HDC dc_ = nullptr;                  // memory context for outlines
  HFONT emFont_ = nullptr;            // the font at one logical unit per design unit
  caldre::gdi::ShapingFont shaping_;  // emFont_, found once for its shapings
  double em_ = 0;
  std::vector<HFONT> faceFonts_;  // by face number, each at its own em; null until used
  std::unordered_map<uint64_t, Glyph> glyphs_;
  // The own face's entries of `glyphs_` by glyph index (null: not made
  // yet): measuring and drawing look a glyph up for every shaped glyph.
  std::vector<const Glyph*> ownGlyphs_;
};

// The text layout's and the GL utilities' names of the one outline font.
using GLText = GLFont;
using GLOutlineFont = GLFont;

// Draws the first floor(n x fraction) characters of the run's n (capped by
// `length` when not negative) glyph by glyph at their shaped positions,
// leaving the pen after them.
void GlyphListDraw(GLFont* font, const GLGlyphRun& run, int32_t length, double fraction);

// The font's text-metric ascent over its height (single precision); the
// second argument is not used.
float FontAscentRatio(const GLFont& font, int unused = 0);

// The font description an element node asks for.
struct GLFontKey {
  std::u16string face;  // inherited "face", lower-cased
  uint32_t flags = 0;   // eGLFontFlags
  bool operator<(const GLFontKey& o) const { return face != o.face ? face < o.face : flags < o.flags; }
  bool operator==(const GLFontKey& o) const { return face == o.face && flags == o.flags; }
  // "<face>|0x<flags>", as traces show it.
  std::u16string Text() const;
};

// The fonts of one text layout, by description; draw thread only.
class GLFontCache {
 public:
  explicit GLFontCache(GLContextBase* context) : context_(context) {}
  // The key of a node: face = inherited "face" (lower-cased); bold when the
  // inherited "bold" is true or the node or an ancestor is named "b";
  // italic "italic" / "i"; underline "underline" / "u"; strike-out
  // "strikeout" / "s"; extruded when the inherited "depth" is above 0. An
  // empty node gives no face and no flags.
  static GLFontKey KeyGet(XMLParse::CoXMLNode* node);
  // The cached font for the node's key; when absent and `create` is set, a
  // new font (bold, italic and extruded from the key; never underlined or
  // struck out) cached when it is valid. Null otherwise.
  GLFont* Get(XMLParse::CoXMLNode* node, bool create);
  GLFont* Get(const GLFontKey& key, bool create);
  size_t Size() const { return fonts_.size(); }
  // Releases and forgets every font (draw thread).
  void Release();

 private:
  GLContextBase* context_;
  std::map<GLFontKey, std::unique_ptr<GLFont>> fonts_;
};

// Changes the model-view matrix: along z by the offset plus half the depth
// (depth bits 4-5 = 1) or the depth (2); along x by +x/2 (bits 0-1 = 1) or
// -x/2 (2); along y by -y/2 (bits 2-3 = 1) or +y/2 (2).
void AlignTranslate(float x, float y, float z, uint32_t bits, float zOffset);
// Rotates the model-view matrix about y, then x, then z (degrees), each
// only when its angle is not exactly 0.
void RotateYXZ(float x, float y, float z);

// The GPU layer's small records: an offset and a scale (identity when
// made), and a value record whose one-value form sets only its first field
// and whose four-value form sets that field to 0 and keeps three floats and
// an integer.
struct GLOffsetScale {
  float offset[3] = {0, 0, 0};
  float scale[3] = {1, 1, 1};
};
struct GLValueRecord {
  int32_t first = 0;
  float values[3] = {0, 0, 0};
  int32_t count = 0;
  GLValueRecord() = default;
  explicit GLValueRecord(int32_t value) : first(value) {}
  GLValueRecord(float a, float b, float c, int32_t n) : first(0), values{a, b, c}, count(n) {}
};

using GLOutlineFontCache = GLFontCache;

// The font style of a text node (the cache's key) into `style`; returns it.
inline GLFontKey FontStyleParse(XMLParse::CoXMLNode* node, GLFontKey* style) {
  const GLFontKey key = GLFontCache::KeyGet(node);
  if (style) *style = key;
  return key;
}
