// Text on pictures: markup, layout and glyphs through FreeType, fonts found
// by fontconfig.
#include "textprint.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <runtime/colors.h>

#include "comutil.h"

namespace kxrt {

namespace {

constexpr size_t kMaxTextLength = 8192;
constexpr int kMaxPixelSize = 1024;
constexpr uint32_t kDefaultColor = 0xFFFFFFFFu;  // opaque white
constexpr char16_t kDefaultFace[] = u"DejaVu Sans";

struct Run {
  std::u32string text;
  uint32_t color;
  std::u16string face;
  bool lineBreak = false;
};

struct Style {
  uint32_t color;
  std::u16string face;
};

uint32_t ColorOf(const std::u16string& text, uint32_t fallback) { return ColorFromString(text.c_str(), fallback); }

// Splits marked-up text into runs. False for malformed markup: a tag other
// than <text ...> and </text>, an unclosed tag or quoted value, a closing
// tag without an opening one, or an element left open.
bool ParseMarkup(std::u16string_view text, const Style& base, std::vector<Run>* runs) {
  std::vector<Style> stack{base};
  Run cur{U"", base.color, base.face};
  auto flush = [&] {
    if (!cur.text.empty()) runs->push_back(cur);
    cur.text.clear();
    cur.color = stack.back().color;
    cur.face = stack.back().face;
  };
  for (size_t i = 0; i < text.size();) {
    const char16_t c = text[i];
    if (c == u'<') {
      // The tag ends at the first '>' outside a quoted value; a quote left
      // open makes the markup malformed.
      size_t end = i + 1;
      for (char16_t quote = 0; end < text.size(); ++end) {
        const char16_t t = text[end];
        if (quote) {
          if (t == quote) quote = 0;
        } else if (t == u'\'' || t == u'"') {
          quote = t;
        } else if (t == u'>') {
          break;
        }
      }
      if (end >= text.size()) return false;
      std::u16string_view tag = text.substr(i + 1, end - i - 1);
      i = end + 1;
      if (tag == u"/text") {
        if (stack.size() < 2) return false;
        flush();
        stack.pop_back();
        cur.color = stack.back().color;
        cur.face = stack.back().face;
        continue;
      }
      const bool selfClosing = !tag.empty() && tag.back() == u'/';
      if (selfClosing) tag.remove_suffix(1);
      if (tag.size() < 4 || tag.substr(0, 4) != u"text" || (tag.size() > 4 && tag[4] != u' ' && tag[4] != u'\t'))
        return false;
      const std::u16string_view attrs = tag.substr(4);
      Style s = stack.back();
      if (auto v = AttrGet(attrs, u"color")) s.color = ColorOf(*v, s.color);
      if (auto v = AttrGet(attrs, u"face"); v && !v->empty()) s.face = *v;
      flush();
      if (!selfClosing) stack.push_back(s);
      cur.color = stack.back().color;
      cur.face = stack.back().face;
      continue;
    }
    if (c == u'>') return false;
    if (c == u'\n') {
      flush();
      runs->push_back(Run{U"", 0, u"", true});
      ++i;
      continue;
    }
    if (c == u'\r') {
      ++i;
      continue;
    }
    if (c == u'&') {
      static const struct {
        std::u16string_view name;
        char32_t ch;
      } kEntities[] = {{u"&lt;", U'<'}, {u"&gt;", U'>'}, {u"&amp;", U'&'}, {u"&quot;", U'"'}, {u"&apos;", U'\''}};
      bool done = false;
      for (const auto& e : kEntities) {
        if (text.substr(i, e.name.size()) == e.name) {
          cur.text.push_back(e.ch);
          i += e.name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    uint32_t cp = c;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    cur.text.push_back(cp);
    ++i;
  }
  if (stack.size() != 1) return false;
  flush();
  return true;
}

// Fonts: one FreeType library, faces by family name, all under one lock.
class Fonts {
 public:
  static Fonts& Get() {
    static Fonts* f = new Fonts;
    return *f;
  }
  std::mutex lock;
  // Faces are kept per font file, so any number of face names (they come
  // from callers' markup) opens each installed file once; the names
  // remembered are bounded.
  FT_Face Face(const std::u16string& family) {
    auto it = byName_.find(family);
    if (it != byName_.end()) return it->second;
    FT_Face face = nullptr;
    const std::string path = Match(caldre::Utf16ToUtf8(family));
    if (!path.empty() && lib_) {
      auto f = byFile_.find(path);
      if (f != byFile_.end()) {
        face = f->second;
      } else if (FT_New_Face(lib_, path.c_str(), 0, &face) == 0) {
        byFile_[path] = face;
      } else {
        face = nullptr;
      }
    }
    if (!face && family != kDefaultFace) face = Face(kDefaultFace);
    if (byName_.size() < kMaxNames) byName_[family] = face;
    return face;
  }

 private:
  Fonts() {
    if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
    FcInit();
  }
  static std::string Match(const std::string& family) {
    std::string result;
    // The name is a family name only, never fontconfig pattern syntax.
    FcPattern* pat = FcPatternCreate();
    if (!pat) return result;
    if (family.size() > 256 || !FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()))) {
      FcPatternDestroy(pat);
      return result;
    }
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult r;
    FcPattern* match = FcFontMatch(nullptr, pat, &r);
    if (match) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
        result = reinterpret_cast<const char*>(file);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return result;
  }
  static constexpr size_t kMaxNames = 256;
  FT_Library lib_ = nullptr;
  std::map<std::u16string, FT_Face> byName_;
  std::map<std::string, FT_Face> byFile_;
};

struct Line {
  std::vector<const Run*> runs;
  int width = 0;
};

// Coverage blended into a BGRA surface with the over operator.
void PutGlyph(std::vector<uint8_t>& surf, int sw, int sh, const FT_Bitmap& bm, int left, int top, uint32_t color) {
  const int ca = static_cast<int>(color >> 24);
  const uint8_t cr = color & 0xFF, cg = (color >> 8) & 0xFF, cb = (color >> 16) & 0xFF;
  for (unsigned r = 0; r < bm.rows; ++r) {
    const int y = top + static_cast<int>(r);
    if (y < 0 || y >= sh) continue;
    const uint8_t* src = bm.buffer + static_cast<int64_t>(r) * bm.pitch;
    for (unsigned c = 0; c < bm.width; ++c) {
      const int x = left + static_cast<int>(c);
      if (x < 0 || x >= sw) continue;
      const int a = src[c] * ca / 255;
      if (a == 0) continue;
      uint8_t* p = surf.data() + (static_cast<int64_t>(y) * sw + x) * 4;
      p[0] = static_cast<uint8_t>(p[0] + (cb - p[0]) * a / 255);
      p[1] = static_cast<uint8_t>(p[1] + (cg - p[1]) * a / 255);
      p[2] = static_cast<uint8_t>(p[2] + (cr - p[2]) * a / 255);
      p[3] = static_cast<uint8_t>(p[3] + (255 - p[3]) * a / 255);
    }
  }
}

}  // namespace

HRESULT PrintOnFrame(Frame* frame, std::u16string_view text, double size, const KX_RECT* rect, eKXTextFlags flags,
                     std::u16string_view extra) {
  if (!std::isfinite(size) || size == 0) return E_INVALIDARG;
  if (text.size() > kMaxTextLength) return E_INVALIDARG;
  PictureView dst;
  HRESULT hr = frame->PictureGet(&dst);
  if (FAILED(hr)) return E_UNEXPECTED;
  const int W = dst.lay.width, H = dst.lay.height;
  Style base{kDefaultColor, kDefaultFace};
  if (auto v = AttrGet(extra, u"color")) base.color = ColorOf(*v, base.color);
  if (auto v = AttrGet(extra, u"face"); v && !v->empty()) base.face = *v;
  uint32_t bg = 0;
  if (auto v = AttrGet(extra, u"bg-color")) bg = ColorOf(*v, 0);
  std::vector<Run> runs;
  if (!ParseMarkup(text, base, &runs)) return E_INVALIDARG;
  const int px = static_cast<int>(std::clamp(std::lround(size > 0 ? size * H / 25.0 : -size), 4L,
                                             static_cast<long>(kMaxPixelSize)));
  int padding = std::max(1, px / 5);
  if (auto v = AttrGet(extra, u"padding"); v && !v->empty()) {
    const double d = wcstod(v->c_str(), nullptr);
    padding = std::isfinite(d) ? std::clamp(static_cast<int>(d), 0, kMaxPixelSize) : padding;
  }

  Fonts& fonts = Fonts::Get();
  std::lock_guard<std::mutex> lock(fonts.lock);
  FT_Face baseFace = fonts.Face(base.face);
  if (!baseFace) return E_FAIL;
  // Measure.
  std::vector<Line> lines(1);
  for (const Run& r : runs) {
    if (r.lineBreak) {
      lines.emplace_back();
      continue;
    }
    FT_Face face = fonts.Face(r.face);
    if (!face) continue;
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px));
    for (char32_t ch : r.text) {
      if (FT_Load_Char(face, ch, FT_LOAD_DEFAULT) == 0) lines.back().width += static_cast<int>(face->glyph->advance.x >> 6);
    }
    lines.back().runs.push_back(&r);
  }
  FT_Set_Pixel_Sizes(baseFace, 0, static_cast<FT_UInt>(px));
  const int ascender = static_cast<int>(baseFace->size->metrics.ascender >> 6);
  const int lineHeight = std::max(px, static_cast<int>(baseFace->size->metrics.height >> 6));
  int textW = 0;
  for (const Line& l : lines) textW = std::max(textW, l.width);
  const int textH = lineHeight * static_cast<int>(lines.size());

  int x = 0, y = 0, w = 0, h = 0;
  if (rect) RectToPixels(*rect, W, H, &x, &y, &w, &h);
  const int boxW = std::min(w > 0 ? w : textW + 2 * padding, W);
  const int boxH = std::min(h > 0 ? h : textH + 2 * padding, H);
  if (boxW <= 0 || boxH <= 0) return S_FALSE;
  int bx = x, by = y;
  if (flags == eKXTF_TopCenter || flags == eKXTF_BottomCenter) bx = w > 0 ? x + (w - boxW) / 2 : x + (W - boxW) / 2;
  if (flags == eKXTF_BottomCenter) by = h > 0 ? y + h - boxH : H - y - boxH;

  // Draw into a transparent (or background-coloured) surface.
  std::vector<uint8_t> surf(static_cast<size_t>(boxW) * boxH * 4, 0);
  if (bg >> 24) {
    for (size_t i = 0; i < surf.size(); i += 4) {
      surf[i] = (bg >> 16) & 0xFF, surf[i + 1] = (bg >> 8) & 0xFF, surf[i + 2] = bg & 0xFF, surf[i + 3] = bg >> 24;
    }
  }
  for (size_t li = 0; li < lines.size(); ++li) {
    int penX = padding;
    if (flags == eKXTF_TopCenter || flags == eKXTF_BottomCenter) penX = (boxW - lines[li].width) / 2;
    const int baseline = padding + static_cast<int>(li) * lineHeight + ascender;
    for (const Run* r : lines[li].runs) {
      FT_Face face = fonts.Face(r->face);
      if (!face) continue;
      FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px));
      for (char32_t ch : r->text) {
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        if (g->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
          PutGlyph(surf, boxW, boxH, g->bitmap, penX + g->bitmap_left, baseline - g->bitmap_top, r->color);
        penX += static_cast<int>(g->advance.x >> 6);
      }
    }
  }
  PictureView sv;
  sv.lay.fcc = eKXCC_ARGB32;
  sv.lay.width = boxW;
  sv.lay.height = boxH;
  sv.lay.planes = 1;
  sv.lay.plane[0] = {0, boxW * 4, boxW, boxH};
  sv.lay.total = static_cast<int64_t>(boxW) * boxH * 4;
  sv.base = surf.data();
  hr = frame->Overlay(&sv, nullptr, bx, by, boxW, boxH, 1.0, 0);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace kxrt
