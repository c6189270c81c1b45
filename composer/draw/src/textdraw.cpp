// Text, roll and crawl drawing.
#include "draw/textdraw.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <render/glbuffer.h>
#include <render/gltexture.h>
#include <runtime/colors.h>
#include <scenes/animation.h>
#include <scenes/element.h>
#include <win32/text.h>

#include "draw/placement.h"

namespace draw {

using text::TextItem;
using XMLParse::CoXMLNode;

const OLECHAR* const kScaleModeNames[] = {u"fit-ar",           u"exact-fit", u"no-scale",   u"shrink-to-fit",
                                          u"shrink-to-fit-ar", u"cover-ar",  u"text-scale", nullptr};

void IndentParse(const OLECHAR* textValue, float out[4]) {
  std::fill(out, out + 4, 0.0f);
  if (!textValue || !*textValue) return;
  std::vector<float> v;
  FloatListParse(textValue, v);
  for (float& f : v) {
    if (!std::isfinite(f)) f = 0;
  }
  switch (v.size()) {
    case 0: return;
    case 1: std::fill(out, out + 4, v[0]); return;
    case 2: out[0] = out[2] = v[0], out[1] = out[3] = v[1]; return;
    case 3: out[0] = out[2] = v[0], out[1] = v[1], out[3] = v[2]; return;
    default: std::copy(v.begin(), v.begin() + 4, out); return;
  }
}

namespace {

constexpr int32_t kRun = text::kTextGlued | text::kTextWord;
constexpr int32_t kBreak = text::kTextLineEnd | text::kTextWrapBreak;

bool HasColor(const TextItem& item) {
  return item.color[0] != 0 || item.color[1] != 0 || item.color[2] != 0 || item.color[3] != 0;
}

bool IsOne(const float v[3]) { return v[0] == 1 && v[1] == 1 && v[2] == 1; }
bool IsZero(const float v[3]) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

// The current colour with an alpha; blending on when it is not opaque.
bool ColorApply(float r, float g, float b, double a) {
  glColor4d(r, g, b, a);
  if (a != 1) {
    glEnable(GL_BLEND);
    GlBlendAlphaSet();
  } else {
    glDisable(GL_BLEND);
  }
  return a != 0;
}

void ItemColorApply(const TextItem& item, double alpha) {
  ColorApply(item.color[0], item.color[1], item.color[2], item.color[3] * alpha);
}

// A flat quad from (x0, y0) to (x1, y1) at z, facing +z.
void QuadDraw(double x0, double y0, double x1, double y1, double z) {
  glBegin(GL_QUADS);
  glNormal3d(0, 0, 1);
  glVertex3d(x0, y0, z);
  glVertex3d(x1, y0, z);
  glVertex3d(x1, y1, z);
  glVertex3d(x0, y1, z);
  glEnd();
}

// A rectangle in a colour text with the element's alpha; the current
// colour and blending are kept.
void ColorRectDraw(const std::u16string& colorText, double alpha, double x0, double y0, double x1, double y1,
                   double z) {
  const uint32_t c = ColorFromString(colorText.c_str(), 0);
  GLfloat saved[4];
  glGetFloatv(GL_CURRENT_COLOR, saved);
  const GLboolean blend = glIsEnabled(GL_BLEND);
  auto byte = [c](int i) { return static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f; };
  if (ColorApply(byte(0), byte(1), byte(2), byte(3) * alpha)) QuadDraw(x0, y0, x1, y1, z);
  glColor4fv(saved);
  if (blend) glEnable(GL_BLEND);
  else glDisable(GL_BLEND);
}

// Centre of a box of size (w, h) whose anchor point is (x, y).
void AnchorToCentre(int anchor, double w, double h, double* x, double* y) {
  const Vec3 c = AnchorShift(Vec3{static_cast<float>(*x), static_cast<float>(*y), 0},
                             Vec3{static_cast<float>(w), static_cast<float>(h), 0}, anchor & 15, 0);
  *x = c.x;
  *y = c.y;
}

// The element's background box (its "bg_color" in the shape of "bg_shape";
// drawn as a flat rectangle) 0.0005 behind the text plane.
void BackgroundDraw(CoXMLNode* element, double alpha, double w, double h, const float* position, int anchor) {
  const std::u16string color = XMLParse::NodeAttributeStringGet(element, u"bg_color", u"");
  if (color.empty() || !(w > 0) || !(h > 0)) return;
  double x = position ? position[0] : 0, y = position ? position[1] : 0;
  const double z = (position ? position[2] : 0) - 0.0005;
  AnchorToCentre(anchor, w, h, &x, &y);
  ColorRectDraw(color, alpha, x - w / 2, y - h / 2, x + w / 2, y + h / 2, z);
}

// The top-left corner of a box of size (w, h) whose anchor point is the
// position.
void TopLeftOf(int anchor, double w, double h, const float* position, double* x, double* y) {
  *x = position ? position[0] : 0;
  *y = position ? position[1] : 0;
  AnchorToCentre(anchor, w, h, x, y);
  *x -= w / 2;
  *y += h / 2;
}

int ScaleModeGet(CoXMLNode* element) {
  const std::u16string t = XMLParse::NodeAttributeStringGet(element, u"scale", u"");
  const int i = t.empty() ? -1 : NameListLookup(kScaleModeNames, t.c_str());
  return i >= 0 ? i : text::kScaleShrinkToFitAr;
}

double SpeedAt(CoXMLNode* element, double time) {
  double s = 1;
  if (auto* e = dynamic_cast<KScenes::CoElement*>(element)) s = KScenes::ElementDoubleAt(e, u"speed", 1, time);
  else s = XMLParse::NodeAttributeDoubleGet(element, u"speed", 1);
  return std::isfinite(s) ? s : 0;
}

double StartPos(CoXMLNode* element) {
  const double v = XMLParse::NodeAttributeDoubleGet(element, u"start-pos", 0);
  return std::isfinite(v) ? v : 0;
}

// The first line end's ascent in layout units (the extent's top without one).
double FirstAscent(GLTextLayout& layout) {
  for (const auto& item : layout.Block().items) {
    if (text::ItemIs(*item, text::kTextLineEnd)) return static_cast<double>(item->box.ascent) * item->size[1];
  }
  return layout.Extent().gmfptGlyphOrigin.y;
}

// Wraps a scroll position into a length as a roll or crawl does: a
// position between -length and 0 is still entering and stays.
double PositionWrap(double p, double length) {
  const double n = std::trunc(p / length);
  if (n > 0) p -= length * n;
  else if (n < 0) p -= length * (n - 1);
  return p;
}

// The shared start: the lock tried, the layout built when it has no items
// or a watched source changed, the GL state saved.
class DrawScope {
 public:
  DrawScope(GLTextLayout& layout, CoXMLNode* element, bool light0) : hold_(layout.Lock(), std::try_to_lock) {
    if (!hold_.owns_lock()) return;
    if (layout.Block().items.empty() || layout.SourcesChanged()) layout.BuildLocked(element, true);
    glPushMatrix();
    glPushAttrib(GL_LIST_BIT | GL_COLOR_BUFFER_BIT | GL_ENABLE_BIT | GL_POLYGON_BIT | GL_CURRENT_BIT |
                 GL_TRANSFORM_BIT);
    glEnable(GL_LIGHTING);
    if (light0) {
      glEnable(GL_LIGHT0);
      glEnable(GL_COLOR_MATERIAL);
    }
    glDisable(GL_CULL_FACE);
    pushed_ = true;
  }
  ~DrawScope() {
    if (!pushed_) return;
    glPopAttrib();
    glPopMatrix();
  }
  bool Busy() const { return !hold_.owns_lock(); }

 private:
  std::unique_lock<std::timed_mutex> hold_;
  bool pushed_ = false;
};

}  // namespace

void TextItemDraw(GLTextLayout& layout, const TextItem& item, double alpha) {
  const GLFont* font = layout.FontOf(item);
  if (!item.bgColor.empty() && item.box.width > 0) {
    const double z = font && (font->Flags() & eGLF_Extruded) ? -0.5 : 0;
    ColorRectDraw(item.bgColor, alpha, item.box.left, item.box.ascent - item.box.height, item.box.left + item.box.width,
                  item.box.ascent, z);
    glTranslated(0, 0, 0.0005);
  }
  if (item.kind >= text::kTextPicture) {
    if (GLTextureBase* t = layout.PictureGet(item)) {
      const double rect[4] = {item.box.left, item.box.ascent, item.box.left + item.box.width,
                              item.box.ascent - item.box.height};
      t->Draw(false, nullptr, alpha, nullptr, rect);
      glTranslated(item.box.height * t->GetAspect(), 0, 0);
    }
  } else if (text::ItemIs(item, kRun) && font && layout.RunOf(&item)) {
    const bool offset = !IsZero(item.offsets);
    if (offset) glTranslated(item.offsets[0], item.offsets[1], item.offsets[2]);
    GlyphListDraw(layout.FontOf(item), *layout.RunOf(&item), -1, 1.0);
    if (offset) glTranslated(-item.offsets[0], -item.offsets[1], -item.offsets[2]);
  } else {
    glTranslated(item.box.dx, item.box.dy, 0);
  }
  if (HasColor(item)) ItemColorApply(item, alpha);
  if (!IsOne(item.scaleAfter)) glScaled(item.scaleAfter[0], item.scaleAfter[1], item.scaleAfter[2]);
  if (!IsZero(item.moveAfter)) glTranslated(item.moveAfter[0], item.moveAfter[1], item.moveAfter[2]);
}

HRESULT TextDraw(GLTextLayout& layout, CoXMLNode* element, const TextDrawArgs& args, float* box) {
  if (!element) return E_POINTER;
  DrawScope scope(layout, element, true);
  if (scope.Busy()) return kLayoutBusy;
  auto& items = layout.Block().items;
  if (items.empty()) return E_FAIL;

  int anchor = AnchorAttributeGet(element, u"anchor", kAnchorAuto, false);
  const int mode = ScaleModeGet(element);
  float indent[4];
  IndentParse(XMLParse::NodeAttributeStringGet(element, u"indent", u"").c_str(), indent);
  float fit[3] = {box ? box[0] : 0, box ? box[1] : 0, box ? box[2] : 0};
  if (fit[0] > 0) fit[0] -= indent[0] + indent[2];
  if (fit[1] > 0) fit[1] -= indent[1] + indent[3];

  if (fit[0] == 0 && fit[1] == 0 && fit[2] == 0) {
    layout.Wrap(nullptr);
    layout.Align();
    layout.scale[0] = layout.scale[1] = layout.scale[2] = text::kNaturalScale;
  } else if (layout.PicturesRefresh() || !std::equal(fit, fit + 3, layout.lastFit)) {
    double s[2] = {1, 1};
    layout.FitScale(fit, s, mode);
    layout.Align();
    layout.scale[0] = s[0];
    layout.scale[1] = s[1];
    layout.scale[2] = 1;
    std::copy(fit, fit + 3, layout.lastFit);
  }
  const double sx = layout.scale[0], sy = layout.scale[1];
  const double dw = layout.Extent().gmfBlackBoxX * sx + indent[0] + indent[2];
  const double dh = layout.Extent().gmfBlackBoxY * sy + indent[1] + indent[3];
  if (anchor == kAnchorAuto) {
    const int pos = AnchorCodeParse(XMLParse::NodeAttributeStringGet(element, u"pos", u"center").c_str(), 0);
    anchor = 0;
    if (fit[0] == 0) anchor |= pos & 3;
    if (fit[1] == 0) anchor |= pos & 12;
  }
  const double bw = fit[0] != 0 ? fit[0] + indent[0] + indent[2] : dw;
  const double bh = fit[1] != 0 ? fit[1] + indent[1] + indent[3] : dh;
  BackgroundDraw(element, args.alpha, bw, bh, args.position, anchor);

  double x = 0, y = 0;
  TopLeftOf(anchor, dw, dh, args.position, &x, &y);
  glTranslated(x + indent[0], y - indent[1], args.position ? args.position[2] : 0);
  const int align = AnchorAttributeGet(element, u"align", args.alignDefault, false);
  const double fx = bw - dw, fy = bh - dh;
  if ((align & 3) == 1) glTranslated(-fx / 2, 0, 0);
  else if ((align & 3) == 2) glTranslated(fx / 2, 0, 0);
  if (((align >> 2) & 3) == 1) glTranslated(0, fy / 2, 0);
  else if (((align >> 2) & 3) == 2) glTranslated(0, -fy / 2, 0);
  if (box && (box[0] == 0 || box[1] == 0)) {
    box[0] = static_cast<float>(bw);
    box[1] = static_cast<float>(bh);
  }
  glScaled(sx, sy, std::min(sx, sy));
  glTranslated(0, -FirstAscent(layout), 0);
  ColorApply(1, 1, 1, args.alpha);
  for (const auto& item : items) TextItemDraw(layout, *item, args.alpha);
  return S_OK;
}

HRESULT RollDraw(GLTextLayout& layout, CoXMLNode* element, const TextDrawArgs& args, const float* box) {
  if (!box || !element) return E_POINTER;
  DrawScope scope(layout, element, true);
  if (scope.Busy()) return kLayoutBusy;
  auto& items = layout.Block().items;
  if (items.empty()) return E_FAIL;

  const int anchor = AnchorAttributeGet(element, u"anchor", 0, false);
  const int mode = ScaleModeGet(element);
  BackgroundDraw(element, args.alpha, box[0], box[1], args.position, anchor);
  float indent[4];
  IndentParse(XMLParse::NodeAttributeStringGet(element, u"indent", u"").c_str(), indent);
  const double w = box[0] - indent[0] - indent[2], h = box[1] - indent[1] - indent[3];
  float fit[3] = {static_cast<float>(w), 0, box[2]};
  if (layout.PicturesRefresh() || !std::equal(fit, fit + 3, layout.lastFit)) {
    double s[2] = {1, 1};
    layout.FitScale(fit, s, mode);
    layout.Align();
    layout.scale[0] = s[0];
    layout.scale[1] = s[1];
    layout.scale[2] = 1;
    std::copy(fit, fit + 3, layout.lastFit);
  }
  const double sx = layout.scale[0], sy = layout.scale[1];
  const double V = sy > 0 ? h / sy : 0;
  const double H = layout.Extent().gmfBlackBoxY;
  // Nothing to scroll through, or no window to see it in.
  if (!(V > 0) || !(H > 0) || !std::isfinite(V)) return E_FAIL;

  double x = 0, y0 = 0;
  TopLeftOf(anchor, box[0], box[1], args.position, &x, &y0);
  glTranslated(x + indent[0], y0 - indent[1], args.position ? args.position[2] : 0);
  glScaled(sx, sy, std::min(sx, sy));
  const GLdouble top[4] = {0, -1, 0, 0}, bottom[4] = {0, 1, 0, V};
  glClipPlane(GL_CLIP_PLANE0, top);
  glClipPlane(GL_CLIP_PLANE1, bottom);
  glEnable(GL_CLIP_PLANE0);
  glEnable(GL_CLIP_PLANE1);
  ColorApply(1, 1, 1, args.alpha);

  double lastSize = 1;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (text::ItemIs(**it, text::kTextLineEnd)) {
      lastSize = (*it)->size[1];
      break;
    }
  }
  const double P = SpeedAt(element, args.time) * args.frameStep * lastSize;
  if (layout.pauseRemaining > 0) layout.pauseRemaining -= args.frameStep;
  else layout.scroll += P;
  const double p = PositionWrap(layout.scroll - V * (1 - StartPos(element)), H);

  const double a1 = FirstAscent(layout);
  double y = 0;
  bool atStart = true, started = false;
  const TextItem* colour = nullptr;
  int repeats = 0;
  for (size_t i = 0;;) {
    if (i == items.size()) {
      if (started) {
        glTranslated(0, -a1, 0);
        y += a1;
      }
      if (y == 0 || ++repeats > kRepeatsPerFrameMax) break;
      i = 0;
      atStart = true;
      continue;
    }
    if (!started) {
      size_t e = i;
      while (e < items.size() && !text::ItemIs(*items[e], kBreak)) ++e;
      const double t = atStart ? a1 : 0;
      if (p > y + t) {
        const double endDy = e < items.size() ? items[e]->box.dy * items[e]->size[1] : 0;
        y += t - endDy;
        for (size_t k = i; k <= e && k < items.size(); ++k) {
          if (HasColor(*items[k])) colour = items[k].get();
        }
        i = e + 1;
        atStart = false;
        continue;
      }
      if (colour) ItemColorApply(*colour, args.alpha);
      glTranslated(0, -(t + y - p), 0);
      if (!IsOne(items[i]->size)) glScaled(items[i]->size[0], items[i]->size[1], items[i]->size[2]);
      started = true;
      y += t;
    }
    const TextItem& item = *items[i];
    if (item.kind == text::kTextPause) {
      const double point = y - item.size[1];
      if (point >= p && point < p + P) layout.pauseRemaining = item.size[2];
    }
    TextItemDraw(layout, item, args.alpha);
    if (text::ItemIs(item, kBreak)) {
      if (V < y - p) break;
      y -= item.box.dy * item.size[1];
    }
    atStart = false;
    ++i;
  }
  return S_OK;
}

HRESULT CrawlDraw(GLTextLayout& layout, CoXMLNode* element, const TextDrawArgs& args, const float* box) {
  if (!box || !element) return E_POINTER;
  DrawScope scope(layout, element, false);
  if (scope.Busy()) return kLayoutBusy;
  auto& items = layout.Block().items;
  if (items.empty()) return E_FAIL;

  double K = 0, h = 0;
  for (const auto& item : items) {
    if (text::ItemIs(*item, kBreak)) {
      h = std::max(h, static_cast<double>(item->box.height) * item->size[0]);
    } else {
      K += static_cast<double>(item->box.dx) * item->size[0];
      h = std::max(h, static_cast<double>(item->box.height) * item->size[1]);
    }
  }
  const int anchor = AnchorAttributeGet(element, u"anchor", 0, false);
  BackgroundDraw(element, args.alpha, box[0], box[1], args.position, anchor);
  float indent[4];
  IndentParse(XMLParse::NodeAttributeStringGet(element, u"indent", u"").c_str(), indent);
  const double bw = box[0] - indent[0] - indent[2], bh = box[1] - indent[1] - indent[3];
  // A crawl of no length or height has nothing to move.
  if (!(K > 0) || !(h > 0) || !(bh > 0) || !(bw > 0)) return E_FAIL;
  const double s = bh / h;
  layout.scale[0] = layout.scale[1] = layout.scale[2] = s;
  std::copy(box, box + 3, layout.lastFit);

  double x0 = 0, y0 = 0;
  TopLeftOf(anchor, box[0], box[1], args.position, &x0, &y0);
  glTranslated(x0 + indent[0], y0 - indent[1], args.position ? args.position[2] : 0);
  glScaled(s, s, s);
  glTranslated(0, -FirstAscent(layout), 0);
  const double W = bw / s;
  const GLdouble left[4] = {1, 0, 0, 0}, right[4] = {-1, 0, 0, W};
  glClipPlane(GL_CLIP_PLANE0, left);
  glClipPlane(GL_CLIP_PLANE1, right);
  glEnable(GL_CLIP_PLANE0);
  glEnable(GL_CLIP_PLANE1);
  ColorApply(1, 1, 1, args.alpha);

  const double P = 4 * SpeedAt(element, args.time) * args.frameStep;
  if (layout.pauseRemaining > 0) layout.pauseRemaining -= args.frameStep;
  else layout.scroll += P;
  const double p = PositionWrap(layout.scroll - W * (1 - StartPos(element)), K);

  double x = 0;
  bool started = false;
  const TextItem* colour = nullptr;
  int repeats = 0;
  for (size_t i = 0;; ++i) {
    if (i == items.size()) {
      if (x == 0 || ++repeats > kRepeatsPerFrameMax) break;
      i = static_cast<size_t>(-1);
      continue;
    }
    const TextItem& item = *items[i];
    if (text::ItemIs(item, kBreak)) {
      if (HasColor(item)) {
        if (started) ItemColorApply(item, args.alpha);
        else colour = &item;
      }
      continue;
    }
    const double w = static_cast<double>(item.box.dx) * item.size[0];
    if (p <= x + w) {
      if (!started) {
        if (colour) ItemColorApply(*colour, args.alpha);
        glTranslated(-(p - x), 0, 0);
        if (!IsOne(item.size)) glScaled(item.size[0], item.size[1], item.size[2]);
        started = true;
      } else if (W < x - p) {
        break;
      }
      if (item.kind == text::kTextPause) {
        if (x >= p && x < p + P) layout.pauseRemaining = item.size[2];
      } else {
        TextItemDraw(layout, item, args.alpha);
      }
    } else if (HasColor(item)) {
      colour = &item;
    }
    x += w;
  }
  return S_OK;
}

HRESULT StringDraw(GLFontCache& fonts, CoXMLNode* node, std::u16string_view textValue, int32_t length,
                   GLYPHMETRICSFLOAT* extents, bool measureOnly, double* backgroundDepth) {
  GLFont* font = fonts.Get(node, true);
  if (!font) return E_UNEXPECTED;
  std::u16string t(length > 0 && static_cast<size_t>(length) < textValue.size() ? textValue.substr(0, length)
                                                                                : textValue);
  auto distance = [node](const OLECHAR* name) {
    XMLParse::XMLNodePtr holder(node);
    for (int level = 0; holder; holder = holder->NodeParentGet()) {
      if (holder->IsText()) continue;
      if (_wcsicmp(holder->NodeNameCopy().c_str(), name) == 0) return level;
      ++level;
    }
    return -1;
  };
  const int up = node ? distance(u"up") : -1, lo = node ? distance(u"lo") : -1;
  if (up >= 0 && (lo < 0 || up < lo)) CharUpperW(t.data());
  else if (lo >= 0) CharLowerW(t.data());
  GLGlyphRun run;
  HRESULT hr = font->Shape(t, &run);
  if (FAILED(hr)) return hr;
  const GLYPHMETRICSFLOAT m = font->GlyphBoxAccumulate(run);
  if (extents) *extents = m;
  if (measureOnly) return S_OK;
  uint32_t bg = 0;
  if (node && InheritedColor(node, u"bg_color", &bg, nullptr)) {
    double depth = -0.001;
    if (backgroundDepth) depth = (*backgroundDepth -= 0.001);
    if (font->Flags() & eGLF_Extruded) depth -= 1;
    const double spacing = InheritedDouble(node, u"line_spacing", 1, nullptr);
    const double padding = InheritedDouble(node, u"bg_padding", 0, nullptr);
    const GLYPHMETRICSFLOAT x = font->GlyphBoxAccumulate(std::u16string_view(u"X"));
    const double height = std::max(static_cast<double>(m.gmfBlackBoxY), spacing);
    const double topY =
        std::max(static_cast<double>(m.gmfptGlyphOrigin.y), x.gmfptGlyphOrigin.y + (spacing - x.gmfBlackBoxY) / 2);
    const double left = m.gmfptGlyphOrigin.x - padding / 2;
    const double width = m.gmfCellIncX + padding;
    GLfloat saved[4];
    glGetFloatv(GL_CURRENT_COLOR, saved);
    auto byte = [bg](int i) { return static_cast<float>((bg >> (8 * i)) & 0xFF) / 255.0f; };
    glColor4f(byte(0), byte(1), byte(2), byte(3));
    QuadDraw(left, topY - height, left + width, topY, depth);
    glColor4fv(saved);
  }
  GlyphListDraw(font, run, -1, 1.0);
  return S_OK;
}

}  // namespace draw
