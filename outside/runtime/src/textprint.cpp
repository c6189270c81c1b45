// Text on pictures: markup, layout and glyphs through the GDI layer's fonts
// (faces found by fontconfig, shaped with fallback faces, coverage of the
// glyph outlines; platform/gdi, the system's one home for fonts).
#include "textprint.h"

#include <wingdi.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <runtime/colors.h>

#include "comutil.h"
#include "gdi/fonts.h"
#include "gdi/shaping.h"

namespace kxrt {

namespace {

constexpr size_t kMaxTextLength = 8192;
constexpr int kMaxPixelSize = 1024;
constexpr uint32_t kDefaultColor = 0xFFFFFFFFu;  // opaque white
constexpr char16_t kDefaultFace[] = u"DejaVu Sans";

struct Run {
  std::u16string text;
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
  Run cur{u"", base.color, base.face};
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
      runs->push_back(Run{u"", 0, u"", true});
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
        char16_t ch;
      } kEntities[] = {{u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&quot;", u'"'}, {u"&apos;", u'\''}};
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
    cur.text.push_back(c);  // UTF-16 as it stands: shaping takes pairs as one character
    ++i;
  }
  if (stack.size() != 1) return false;
  flush();
  return true;
}

// The fonts of one call: a font per face name at the pixel size, and the
// fonts of their fallback faces as shaping asks for them; freed at the end.
class CallFonts {
 public:
  explicit CallFonts(int pixels) : pixels_(pixels) {}
  ~CallFonts() {
    if (dc_) DeleteDC(dc_);
    for (auto& [key, font] : fonts_) DeleteObject(font);
  }
  CallFonts(const CallFonts&) = delete;
  CallFonts& operator=(const CallFonts&) = delete;

  // The font of a face name (0) or of its n-th fallback face; null when
  // there is none (no fonts at all).
  HFONT Get(const std::u16string& face, uint32_t fallback = 0) {
    auto found = fonts_.find({face, fallback});
    if (found != fonts_.end()) return found->second;
    HFONT font = nullptr;
    if (fallback == 0) {
      font = CreateFontW(-pixels_, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                         CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
    } else if (HFONT own = Get(face, 0)) {
      font = caldre::gdi::FontFaceCreate(own, fallback);
    }
    if (font) fonts_.emplace(std::make_pair(face, fallback), font);
    return font;
  }
  HDC Dc() {
    if (!dc_) dc_ = CreateCompatibleDC(nullptr);
    return dc_;
  }

 private:
  int pixels_;
  HDC dc_ = nullptr;
  std::map<std::pair<std::u16string, uint32_t>, HFONT> fonts_;
};

struct ShapedRun {
  const Run* run = nullptr;
  caldre::gdi::ShapedText shaped;
  double width = 0;
};

struct Line {
  std::vector<ShapedRun> runs;
  double width = 0;
};

// Coverage (0..64, as GDI gives it) blended into a BGRA surface with the
// over operator.
void PutGlyph(std::vector<uint8_t>& surf, int sw, int sh, const uint8_t* coverage, int width, int rows, int pitch,
              int left, int top, uint32_t color) {
  const int ca = static_cast<int>(color >> 24);
  const uint8_t cr = color & 0xFF, cg = (color >> 8) & 0xFF, cb = (color >> 16) & 0xFF;
  for (int r = 0; r < rows; ++r) {
    const int y = top + r;
    if (y < 0 || y >= sh) continue;
    const uint8_t* src = coverage + static_cast<int64_t>(r) * pitch;
    for (int c = 0; c < width; ++c) {
      const int x = left + c;
      if (x < 0 || x >= sw) continue;
      const int a = (src[c] * 255 + 32) / 64 * ca / 255;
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

  CallFonts fonts(px);
  HFONT baseFont = fonts.Get(base.face);
  if (!baseFont) return E_FAIL;
  // Measure: each run shaped once, in its face with fallback faces.
  std::vector<Line> lines(1);
  for (const Run& r : runs) {
    if (r.lineBreak) {
      lines.emplace_back();
      continue;
    }
    HFONT font = fonts.Get(r.face);
    if (!font) continue;
    ShapedRun shaped;
    shaped.run = &r;
    if (FAILED(caldre::gdi::TextShape(font, r.text, &shaped.shaped))) continue;
    for (const caldre::gdi::ShapedGlyph& g : shaped.shaped.glyphs) shaped.width += g.advanceX;
    lines.back().width += shaped.width;
    lines.back().runs.push_back(std::move(shaped));
  }
  HDC dc = fonts.Dc();
  SelectObject(dc, baseFont);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  const int ascender = tm.tmAscent;
  const int lineHeight = std::max(px, static_cast<int>(tm.tmHeight + tm.tmExternalLeading));
  int textW = 0;
  for (const Line& l : lines) textW = std::max(textW, static_cast<int>(std::ceil(l.width)));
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
  static const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
  std::vector<uint8_t> coverage;
  for (size_t li = 0; li < lines.size(); ++li) {
    double penX = padding;
    if (flags == eKXTF_TopCenter || flags == eKXTF_BottomCenter) penX = std::floor((boxW - lines[li].width) / 2);
    const int baseline = padding + static_cast<int>(li) * lineHeight + ascender;
    for (const ShapedRun& r : lines[li].runs) {
      for (const caldre::gdi::ShapedGlyph& g : r.shaped.glyphs) {
        HFONT font = fonts.Get(r.run->face, g.face);
        GLYPHMETRICS gm{};
        DWORD size = font ? (SelectObject(dc, font), GetGlyphOutlineW(dc, g.glyph, GGO_GRAY8_BITMAP | GGO_GLYPH_INDEX,
                                                                      &gm, 0, nullptr, &kIdentity))
                          : GDI_ERROR;
        if (size != GDI_ERROR && size > 0) {
          coverage.resize(size);
          size =
              GetGlyphOutlineW(dc, g.glyph, GGO_GRAY8_BITMAP | GGO_GLYPH_INDEX, &gm, size, coverage.data(), &kIdentity);
          if (size != GDI_ERROR) {
            const int left = static_cast<int>(std::lround(penX + g.offsetX)) + gm.gmptGlyphOrigin.x;
            const int top = baseline - static_cast<int>(std::lround(g.offsetY)) - gm.gmptGlyphOrigin.y;
            PutGlyph(surf, boxW, boxH, coverage.data(), static_cast<int>(gm.gmBlackBoxX),
                     static_cast<int>(gm.gmBlackBoxY), static_cast<int>((gm.gmBlackBoxX + 3) & ~3u), left, top,
                     r.run->color);
          }
        }
        penX += g.advanceX;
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
