// Outline fonts: glyph lists by glyph index made on first use, shaped text
// measured and drawn, the font cache of the text drawing.
#include "render/glfont.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gdi/fonts.h"
#include "gl/outlines.h"
#include "proptree/xmlnode.h"
#include "render/glcontext.h"

namespace {

// The UTF-16 index after the first `count` characters (a pair is one).
uint32_t CharactersEnd(std::u16string_view text, uint32_t count) {
  uint32_t i = 0;
  for (uint32_t c = 0; c < count && i < text.size(); ++c) {
    const char16_t u = text[i];
    i += (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ? 2 : 1;
  }
  return i;
}

uint32_t CharacterCount(std::u16string_view text) {
  uint32_t n = 0;
  for (size_t i = 0; i < text.size(); ++i, ++n) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
  }
  return n;
}

std::u16string_view CutAtNul(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// Windows-1252 bytes up to their terminator as UTF-16.
std::u16string FromCodePage(const char* text) {
  std::u16string out;
  if (!text || !*text) return out;
  const int bytes = static_cast<int>(std::strlen(text));
  out.resize(static_cast<size_t>(bytes));
  const int n = MultiByteToWideChar(1252, 0, text, bytes, out.data(), bytes);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

GLFont::~GLFont() { Release(); }

HRESULT GLFont::Create(GLContextBase* context, const OLECHAR* face, uint32_t flags) {
  return Create(context ? context->GetDeviceContext() : nullptr, face, flags);
}

HRESULT GLFont::Create(HDC hdc, const OLECHAR* face, uint32_t flags) {
  Release();
  HFONT font = CreateFontW(1000, 0, 0, 0, (flags & eGLF_Bold) ? FW_BOLD : FW_NORMAL, (flags & eGLF_Italic) ? 1 : 0, 0,
                           0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, face ? face : u"");
  if (!font) return E_FAIL;
  dc_ = CreateCompatibleDC(hdc);
  HDC target = hdc ? hdc : dc_;
  HGDIOBJ previous = SelectObject(target, font);
  GetTextMetricsW(target, &metrics_);
  em_ = caldre::gdi::FontEmSquare(target);
  if (previous) SelectObject(target, previous);
  emFont_ = em_ > 0 ? caldre::gdi::FontHeightCreate(font, -static_cast<LONG>(em_)) : nullptr;
  DeleteObject(font);
  if (!dc_ || !emFont_) {
    Release();
    return E_FAIL;
  }
  faceFonts_.assign(1, emFont_);
  shaping_ = caldre::gdi::ShapingFont(emFont_);
  face_ = face ? face : u"";
  flags_ = flags;
  // The default glyph proves that outlines can be made in this context.
  if (!GlyphGet(0, 0)) Release();
  return S_OK;
}

void GLFont::Release() {
  if (!glyphs_.empty() && wglGetCurrentContext()) {
    for (const auto& [key, glyph] : glyphs_) {
      if (glyph.list) glDeleteLists(glyph.list, 1);
    }
  }
  glyphs_.clear();
  ownGlyphs_.clear();
  if (dc_) DeleteDC(dc_);
  dc_ = nullptr;
  for (HFONT f : faceFonts_) {
    if (f) DeleteObject(f);
  }
  faceFonts_.clear();
  emFont_ = nullptr;
  shaping_ = caldre::gdi::ShapingFont();
  em_ = 0;
  face_.clear();
  flags_ = 0;
  metrics_ = TEXTMETRICW{};
}

HFONT GLFont::FaceFont(uint32_t face) {
  if (face < faceFonts_.size() && faceFonts_[face]) return faceFonts_[face];
  if (face > 4096) return nullptr;
  HFONT fallback = caldre::gdi::FontFaceCreate(emFont_, face);
  if (!fallback) return nullptr;
  // At its own em, so that its outlines are read without a font per call.
  SelectObject(dc_, fallback);
  const LONG em = static_cast<LONG>(caldre::gdi::FontEmSquare(dc_));
  HFONT own = caldre::gdi::FontHeightCreate(fallback, -em);
  SelectObject(dc_, emFont_);
  DeleteObject(fallback);
  if (!own) return nullptr;
  if (faceFonts_.size() <= face) faceFonts_.resize(face + 1, nullptr);
  faceFonts_[face] = own;
  return own;
}

const GLFont::Glyph* GLFont::GlyphGet(uint32_t face, uint32_t glyph) {
  if (face == 0 && glyph < ownGlyphs_.size() && ownGlyphs_[glyph]) {
    const Glyph* known = ownGlyphs_[glyph];
    return known->list ? known : nullptr;
  }
  const uint64_t key = (uint64_t{face} << 32) | glyph;
  auto found = glyphs_.find(key);
  if (found != glyphs_.end()) return found->second.list ? &found->second : nullptr;
  if (!IsValid() || !wglGetCurrentContext()) return nullptr;
  Glyph made;
  HFONT font = FaceFont(face);
  if (font) {
    SelectObject(dc_, font);
    made.list = glGenLists(1);
    const UINT index = glyph;
    if (made.list &&
        !caldre::gl::UseFontOutlineGlyphs(dc_, &index, 1, made.list, 0.0f, (flags_ & eGLF_Extruded) ? 1.0f : 0.0f,
                                          WGL_FONT_POLYGONS, &made.metrics)) {
      glDeleteLists(made.list, 1);
      made = Glyph{};
    }
  }
  Glyph& stored = glyphs_.emplace(key, made).first->second;  // a glyph that cannot be made is remembered too
  if (face == 0 && glyph <= 0xFFFF) {
    if (ownGlyphs_.size() <= glyph) ownGlyphs_.resize(glyph + 1, nullptr);
    ownGlyphs_[glyph] = &stored;
  }
  return stored.list ? &stored : nullptr;
}

HRESULT GLFont::Shape(std::u16string_view text, GLGlyphRun* run) const {
  if (!run) return E_POINTER;
  if (!IsValid()) return E_UNEXPECTED;
  text = CutAtNul(text);
  run->text.assign(text);
  run->characters = CharacterCount(text);
  const HRESULT hr = caldre::gdi::TextShape(shaping_, run->text, &run->shaped);
  if (FAILED(hr)) return hr;
  const double k = 1.0 / em_;  // design units of the font's em into em units
  for (caldre::gdi::ShapedGlyph& g : run->shaped.glyphs) {
    g.advanceX *= k, g.advanceY *= k, g.offsetX *= k, g.offsetY *= k;
  }
  return S_OK;
}

GLYPHMETRICSFLOAT GLFont::GlyphBoxAccumulate(const GLGlyphRun& run, int32_t limit) {
  GLYPHMETRICSFLOAT box{};
  const uint32_t end =
      limit < 0 ? static_cast<uint32_t>(run.text.size()) : CharactersEnd(run.text, static_cast<uint32_t>(limit) + 1);
  for (const caldre::gdi::ShapedGlyph& g : run.shaped.glyphs) {
    if (g.cluster >= end) continue;
    GLYPHMETRICSFLOAT record{};
    if (const Glyph* glyph = GlyphGet(g.face, g.glyph)) record = glyph->metrics;
    record.gmfptGlyphOrigin.x += static_cast<float>(g.offsetX);
    record.gmfptGlyphOrigin.y += static_cast<float>(g.offsetY);
    record.gmfCellIncX = static_cast<float>(g.advanceX);
    record.gmfCellIncY = static_cast<float>(g.advanceY);
    GlyphBoxMerge(box, record, true, true);
  }
  return box;
}

GLYPHMETRICSFLOAT GLFont::GlyphBoxAccumulate(std::u16string_view text, int32_t limit) {
  GLGlyphRun run;
  if (FAILED(Shape(text, &run))) return GLYPHMETRICSFLOAT{};
  return GlyphBoxAccumulate(run, limit);
}

GLYPHMETRICSFLOAT GLFont::GlyphBoxAccumulate(const char* text, int32_t limit) {
  return GlyphBoxAccumulate(FromCodePage(text), limit);
}

void GLFont::StringDraw(std::u16string_view text, int32_t length) {
  GLGlyphRun run;
  if (FAILED(Shape(text, &run))) return;
  GlyphListDraw(this, run, length, 1.0);
}

void GLFont::StringDraw(const char* text, int32_t length) { StringDraw(FromCodePage(text), length); }

void GlyphListDraw(GLFont* font, const GLGlyphRun& run, int32_t length, double fraction) {
  if (!font || !font->IsValid()) return;
  uint32_t n = run.characters;
  if (length >= 0 && static_cast<uint32_t>(length) < n) n = static_cast<uint32_t>(length);
  const double wanted = std::floor(n * std::clamp(fraction, 0.0, 1.0));
  const uint32_t end = CharactersEnd(run.text, static_cast<uint32_t>(wanted));
  for (const caldre::gdi::ShapedItem& item : run.shaped.items) {
    if (item.start >= end) break;  // items follow the text
    for (uint32_t i = item.firstGlyph; i < item.firstGlyph + item.glyphCount; ++i) {
      const caldre::gdi::ShapedGlyph& g = run.shaped.glyphs[i];
      if (g.cluster >= end) {
        if (!item.rightToLeft) return;            // the rest of the text lies beyond
        glTranslated(g.advanceX, g.advanceY, 0);  // right to left: keep the drawn glyphs in place
        continue;
      }
      const GLFont::Glyph* glyph = font->GlyphGet(g.face, g.glyph);
      if (!glyph) {
        glTranslated(g.advanceX, g.advanceY, 0);
        continue;
      }
      if (g.offsetX != 0 || g.offsetY != 0) glTranslated(g.offsetX, g.offsetY, 0);
      glCallList(glyph->list);
      const double dx = g.advanceX - glyph->metrics.gmfCellIncX - g.offsetX;
      const double dy = g.advanceY - glyph->metrics.gmfCellIncY - g.offsetY;
      if (dx != 0 || dy != 0) glTranslated(dx, dy, 0);
    }
  }
}

float FontAscentRatio(const GLFont& font, int) {
  const float height = static_cast<float>(font.TextMetrics().tmHeight);
  return height != 0 ? static_cast<float>(font.TextMetrics().tmAscent) / height : 0.0f;
}

// --- the font cache ----------------------------------------------------------

using XMLParse::CoXMLNode;
using XMLParse::XMLAttribute;
using XMLParse::XMLNodePtr;

namespace {

// The node's attribute, else its parent's, and so on up: fn(attribute) on
// the first found; false when none has it.
template <class Fn>
bool InheritedWith(CoXMLNode* node, const OLECHAR* name, Fn&& fn) {
  XMLNodePtr holder(node);
  while (holder) {
    if (holder->AttributeWith(name, -1, fn)) return true;
    holder = holder->NodeParentGet();
  }
  return false;
}

bool NamedOnPath(CoXMLNode* node, const OLECHAR* name) {
  XMLNodePtr holder(node);
  while (holder) {
    if (!holder->IsText() && holder->NodeNameCopy() == name) return true;
    holder = holder->NodeParentGet();
  }
  return false;
}

bool InheritedTrue(CoXMLNode* node, const OLECHAR* name) {
  bool value = false;
  InheritedWith(node, name, [&](XMLAttribute& a) { value = a.AttributeBoolValue(); });
  return value;
}

}  // namespace

std::u16string GLFontKey::Text() const {
  char16_t flagsText[16];
  swprintf(flagsText, 16, u"0x%X", flags);
  return face + u"|" + flagsText;
}

GLFontKey GLFontCache::KeyGet(CoXMLNode* node) {
  GLFontKey key;
  if (!node) return key;
  InheritedWith(node, u"face", [&](XMLAttribute& a) { key.face = a.AttributeTextCopy(); });
  if (!key.face.empty()) CharLowerW(key.face.data());
  struct Style {
    const OLECHAR* attribute;
    const OLECHAR* tag;
    uint32_t flag;
  };
  static constexpr Style kStyles[] = {{u"bold", u"b", eGLF_Bold},
                                      {u"italic", u"i", eGLF_Italic},
                                      {u"underline", u"u", eGLF_Underline},
                                      {u"strikeout", u"s", eGLF_StrikeOut}};
  for (const Style& s : kStyles) {
    if (InheritedTrue(node, s.attribute) || NamedOnPath(node, s.tag)) key.flags |= s.flag;
  }
  double depth = 0;
  InheritedWith(node, u"depth", [&](XMLAttribute& a) { depth = a.AttributeDoubleValue(); });
  if (depth > 0) key.flags |= eGLF_Extruded;
  return key;
}

GLFont* GLFontCache::Get(CoXMLNode* node, bool create) { return Get(KeyGet(node), create); }

GLFont* GLFontCache::Get(const GLFontKey& key, bool create) {
  auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second.get();
  if (!create) return nullptr;
  auto font = std::make_unique<GLFont>();
  const uint32_t made = key.flags & (eGLF_Bold | eGLF_Italic | eGLF_Extruded);
  if (FAILED(font->Create(context_, key.face.c_str(), made)) || !font->IsValid()) return nullptr;
  return fonts_.emplace(key, std::move(font)).first->second.get();
}

void GLFontCache::Release() {
  for (auto& [key, font] : fonts_) font->Release();
  fonts_.clear();
}

// --- transforms ----------------------------------------------------------------

void AlignTranslate(float x, float y, float z, uint32_t bits, float zOffset) {
  double d = zOffset;
  switch ((bits >> 4) & 3) {
    case 1: d += z / 2.0; break;
    case 2: d += z; break;
    default: break;
  }
  glTranslated(0, 0, d);
  switch (bits & 3) {
    case 1: glTranslated(x / 2.0, 0, 0); break;
    case 2: glTranslated(-x / 2.0, 0, 0); break;
    default: break;
  }
  switch ((bits >> 2) & 3) {
    case 1: glTranslated(0, -y / 2.0, 0); break;
    case 2: glTranslated(0, y / 2.0, 0); break;
    default: break;
  }
}

void RotateYXZ(float x, float y, float z) {
  if (y != 0) glRotated(y, 0, 1, 0);
  if (x != 0) glRotated(x, 1, 0, 0);
  if (z != 0) glRotated(z, 0, 0, 1);
}
