// The scene drawer.
#include "draw/scenedraw.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <new>

#include <proptree/nodepath.h>
#include <render/shapeoptions.h>
#include <scenes/animation.h>
#include <scenes/invoke.h>
#include <win32/text.h>

#include "draw/camera.h"
#include "draw/grids.h"
#include "draw/textdraw.h"
#include "draw/textlayout.h"

namespace draw {

using KScenes::CoElement;
using KScenes::ElementPtr;

const OLECHAR* const kElementKindNames[] = {u"group",  u"block",       u"img",         u"video",  u"text",    u"crawl",
                                            u"roll",   u"matrix",      u"cloud",       u"cube",   u"polygon", u"star",
                                            u"ticker", u"ticker_item", u"loaded_item", u"object", nullptr};

int ElementKindOf(CoElement* e, std::u16string* sub) {
  if (!e || e->IsText()) return -1;
  return e->TypeIndexIn(kElementKindNames, sub);
}

Vec3 ElementKindDefaultSize(int kind) {
  switch (kind) {
    case kKindGroup: return {1, 1, 1};
    case kKindBlock: return {1, 1, 0.1f};
    case kKindImage: return {-1.33f, -1, 0};
    case kKindVideo: return {-1.77f, -1, 0};
    case kKindText: return {0, 0, 0};
    case kKindCrawl:
    case kKindRoll: return {1, 1, 0};
    case kKindMatrix: return {-1, -1, 0};
    case kKindCloud: return {1, 1, 1};
    case kKindCube: return {-1, -1, -1};
    case kKindObject: return {-1, -1, -1};
    default: return {1, 1, 1};
  }
}

namespace {

void ColorToFloats(uint32_t c, float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
}

bool TextHas(const std::u16string& text, const OLECHAR* word) {
  std::u16string lower = text;
  CharLowerW(lower.data());
  return lower.find(word) != std::u16string::npos;
}

double Finite(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

uint32_t ColorLerp(const OLECHAR* name, XMLParse::CoXMLNode* from, XMLParse::CoXMLNode* to, double progress,
                   uint32_t defaultColor) {
  if (!from && !to) return defaultColor;
  const uint32_t b = to ? XMLParse::NodeAttributeColorGet(to, name, defaultColor) : defaultColor;
  if (!from) return b;
  const uint32_t a = XMLParse::NodeAttributeColorGet(from, name, defaultColor);
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = ((a >> (8 * i)) & 0xFF) * (1 - progress) + ((b >> (8 * i)) & 0xFF) * progress;
    const double r = std::clamp(std::floor(x + 0.5), 0.0, 255.0);
    out |= static_cast<uint32_t>(r) << (8 * i);
  }
  return out;
}

uint32_t ElementColorsApply(CoElement* e, double alpha, double t, uint32_t* line) {
  const uint32_t bg = KScenes::ElementColorAt(e, u"bg_color", 0x50000000u, t);
  const uint32_t color = KScenes::ElementColorAt(e, u"color", 0xFFFFFFFFu, t);
  float rgba[4];
  ColorToFloats(color, rgba);
  ColorApply(rgba, alpha, false);
  if (line) *line = color;
  const double a = std::clamp(std::floor(((bg >> 24) & 0xFF) * alpha + 0.5), 0.0, 255.0);
  return (bg & 0x00FFFFFFu) | (static_cast<uint32_t>(a) << 24);
}

int ChildIndexGet(XMLParse::CoXMLNode* e, const OLECHAR* name) {
  if (!e) return 0;
  std::lock_guard<XMLParse::NodeMutex> g(e->ChildLock());
  if (!name) return e->ChildCountLocked();
  const int i = e->ChildFindLocked(name, -1, 0);
  return i < 0 ? 0 : i;
}

// The scenes' queued views are applied by the drawing (also installed by
// the composer at construction; the same function every time).
SceneDrawer::SceneDrawer(SceneDrawContext& context) : c_(context) { KScenes::ViewApplierSet(&draw::ViewApply); }

LayerDraw SceneDrawer::Bind() {
  return [this](CoElement* layer, double time, int, double viewDistance) {
    return SceneLayerDraw(time, layer, viewDistance);
  };
}

void SceneDrawer::TransitionEnded(CoElement* e) {
  transitionDone_ = true;
  if (!c_.eventFire) return;
  std::u16string path;
  ElementPathGet(e, &path, scene_.Get());
  c_.eventFire(u"trans-done", path.c_str());
}

bool ModelStoreAdd(ModelStore& store, const std::u16string& path, OGL3DSObject* model) {
  if (!model) return false;
  return store.try_emplace(path, ModelEntry{CAutoObj<OGL3DSObject>(model), false}).second;
}

namespace {

constexpr OLECHAR kModelObject[] = u"object_3ds";

// The holders of a model: the store's own reference is one.
ULONG HoldersOf(OGL3DSObject* model) {
  const ULONG n = model->AddRef();
  model->Release();
  return n - 1;
}

}  // namespace

void SceneDrawer::ModelDraw(CoElement* e, double alpha, const Vec3& B) {
  glPushMatrix();
  glScaled(B.x / 2, B.y / 2, B.z / 2);
  std::u16string src = XMLParse::NodeAttributeStringGet(e, u"src", u"");
  CharLowerW(src.data());
  if (!src.empty()) {
    CAutoObj<OGL3DSObject> model = e->ObjectsMapValueGet<CAutoObj<OGL3DSObject>>(kModelObject);
    // A model of another path goes (one busy loading is left alone).
    if (OGL3DSObject* m = model.AutoObjPtr(); m && TryEnterCriticalSection(&m->ObjectLock())) {
      std::u16string path = m->FileNameGet();
      LeaveCriticalSection(&m->ObjectLock());
      CharLowerW(path.data());
      if (!path.empty() && path != src) {
        e->ObjectsMapRemove(kModelObject);
        model = nullptr;
      }
    }
    if (!models_) models_ = std::make_unique<ModelStore>();
    if (model.AutoObjIsNull()) {
      auto found = models_->find(src);
      if (found != models_->end()) {
        model = found->second.model;
        e->ObjectsMapValueSet<CAutoObj<OGL3DSObject>>(kModelObject, model);
      }
    }
    if (model.AutoObjIsNull()) {
      model = new (std::nothrow) OGL3DSObject();
      if (!model.AutoObjIsNull()) {
        e->ObjectsMapValueSet<CAutoObj<OGL3DSObject>>(kModelObject, model);
        ModelStoreAdd(*models_, src, model.AutoObjPtr());
      }
    }
    if (OGL3DSObject* m = model.AutoObjPtr()) {
      // Its load starts once (ERROR_BUSY while another runs: later).
      auto entry = models_->find(src);
      if (entry != models_->end() && entry->second.model.AutoObjPtr() == m && !entry->second.loadStarted &&
          m->LoadAsync(src, false, nullptr) != HRESULT_FROM_WIN32(ERROR_BUSY))
        entry->second.loadStarted = true;
      m->Draw(c_.images, alpha, e, c_.properties);
    }
  }
  glPopMatrix();
}

HRESULT SceneDrawer::SceneLayerDraw(double t, CoElement* layer, double viewDistance) {
  if (!layer) return E_POINTER;
  // 1. Models no element holds any more go.
  if (models_) {
    for (auto it = models_->begin(); it != models_->end();) {
      OGL3DSObject* m = it->second.model.AutoObjPtr();
      it = !m || HoldersOf(m) <= 1 ? models_->erase(it) : std::next(it);
    }
  }
  scene_ = layer->ParentElementGet();
  // 2. The next queued view once the changes of the last one ended.
  if (transitionDone_ && scene_) KScenes::ViewInvokeNext(scene_.Get());
  // 3.
  innerZ_ = c_.innerZOffset;
  transitionDone_ = false;
  // 4. The highlighted element.
  highlight_ = ElementPtr();
  if (scene_) {
    const std::u16string path = XMLParse::NodeAttributeStringGet(scene_.Get(), u"highlight_item", u"");
    if (!path.empty()) {
      ElementPtr found(XMLParse::NodeByPathGet(scene_.Get(), path.c_str(), nullptr, false));
      if (found && found.Get() != scene_.Get()) highlight_ = found;
    }
  }
  const double aspect = c_.context ? c_.context->GetAspect() : 16.0 / 9;
  // 5. The 3D layer's camera.
  bool is3D = false;
  if (layer->TypeIs(u"scene_3d")) {
    ElementPtr camera(XMLParse::NodeByPathGet(layer, u"camera", nullptr, true));
    if (camera && camera.Get() != layer) {
      if (KScenes::ElementChangeStep(camera.Get(), t) == 1) TransitionEnded(camera.Get());
      CameraApply(t, camera.Get(), viewDistance, aspect);
    }
    glTranslated(0, 0, -viewDistance);
    is3D = true;
  }
  // 6. Dimming around a highlighted element.
  const double alpha = !highlight_ ? 1.0 : layer->TypeIs(u"background") ? 0.5 : 0.1;
  const Vec3 box{static_cast<float>(2 * aspect), 2, 2};
  return ChildrenDraw(t, layer, alpha, box, {}, is3D);
}

HRESULT SceneDrawer::ChildrenDraw(double t, CoElement* e, double alpha, const Vec3& box,
                                  const TickerContentPtr& content, bool is3D) {
  if (!e) return S_OK;
  FlowState flow;
  for (int i = 0; i < e->NodeChildCountGet(); ++i) {
    XMLParse::XMLNodePtr node = e->NodeChildAt(i);
    if (!node || node->IsText()) continue;
    ElementPtr child(node);
    if (!child) continue;
    if (ElementDraw(t, child.Get(), alpha, box, &flow, content, is3D) == kElementRemove) {
      e->NodeChildDetach(child.Get());
      --i;
    }
    glTranslated(0, 0, c_.nextZOffset);
  }
  return S_OK;
}

HRESULT SceneDrawer::ElementPreDraw(double t, CoElement* x, bool is3D) {
  // 1. The element's own change ended now.
  const bool ended = KScenes::ElementChangeStep(x, t) == 1;
  if (ended) {
    ItemsTransitionState(x, t);
    TransitionEnded(x);
    if (XMLParse::NodeAttributeBoolGet(x, u"_remove_", false)) return kElementRemove;
  }
  // 2.
  if (KScenes::ElementShowAt(x)) return S_OK;
  // 3. Hidden: a nested change may still end now.
  if (!ended && ItemsTransitionState(x, t) == 1) {
    TransitionEnded(x);
    if (XMLParse::NodeAttributeBoolGet(x, u"_remove_", false)) return kElementRemove;
  }
  (void)is3D;
  return 1;
}

void SceneDrawer::ClonesDraw(double t, CoElement* e, double alpha, const Vec3& parentBox, const FlowState* flow,
                             bool is3D) {
  ElementPtr clone = KScenes::ObjectElementGet(e, u"clone", false);
  if (!clone) return;
  FlowState copy = flow ? *flow : FlowState{};
  if (ElementDraw(t, clone.Get(), alpha, parentBox, &copy, {}, is3D) == kElementRemove) e->ObjectsMapRemove(u"clone");
}

HRESULT SceneDrawer::ElementDraw(double t, CoElement* e, double alpha, const Vec3& P, FlowState* flow,
                                 const TickerContentPtr& content, bool is3D) {
  // 1, 2.
  if (!e || e->IsText()) return E_INVALIDARG;
  if (highlight_ && highlight_.Get() == e) alpha = 1.0;
  // 3. Hidden elements draw only their clone.
  const HRESULT pre = ElementPreDraw(t, e, is3D);
  if (pre != S_OK) {
    if (pre == 1) ClonesDraw(t, e, alpha, P, flow, is3D);
    return pre;
  }
  // 4.
  if (content) KScenes::ElementTickerNext(e, XMLParse::NodeAttributeBoolGet(content->node.Get(), u"_new_", false));
  // 5.
  std::u16string sub;
  const int kind = ElementKindOf(e, &sub);
  if (kind >= 0) {
    // 6.
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glPushAttrib(GL_COLOR_BUFFER_BIT | GL_ENABLE_BIT | GL_POLYGON_BIT | GL_CURRENT_BIT | GL_TRANSFORM_BIT);
    // 7. The box, the alpha and the place.
    Vec3 B = P;
    double elementAlpha = alpha, border = 0;
    int anchor = 0;
    GLTexArray* texture = nullptr;
    GLTexArray* mask = nullptr;
    if (kind != kKindTickerItem && kind != kKindLoadedItem) {
      Vec3 D = ElementKindDefaultSize(kind);
      if ((kind == kKindImage || kind == kKindVideo) && c_.images) {
        texture = ElementTextureGet(c_.textureTargets, *c_.images, t, e, c_.imageContext, &mask);
        if (texture && texture->GetTexture() == 0) texture = nullptr;
        if (mask && mask->GetTexture() == 0) mask = nullptr;
        if (texture && texture->GetAspect() > 0) D.x = static_cast<float>(-texture->GetAspect());
      }
      const bool picture = kind == kKindImage || kind == kKindVideo;
      border = Finite(KScenes::ElementDoubleAt(e, u"border", picture ? 0 : 0.03, t, -1), 0);
      elementAlpha = Finite(KScenes::ElementDoubleAt(e, u"alpha", 1, t, 1), 1) * alpha;
      anchor = ElementLayout(t, e, &B, &P, &D, flow);
    }
    // 8.
    if (!is3D) B.z = 0;
    // 9.
    switch (kind) {
      case kKindGroup:
        ElementLimitsApply(e, B, 2);
        ChildrenDraw(t, e, elementAlpha, B, content, is3D);
        break;
      case kKindBlock: {
        const uint32_t fill = ElementColorsApply(e, elementAlpha, t);
        float rgba[4];
        ColorToFloats(fill, rgba);
        const std::u16string shape = XMLParse::NodeAttributeStringGet(e, u"shape", u"");
        if (c_.shapes)
          ShapeDraw(shape.c_str(), nullptr, *c_.shapes, nullptr, B, 0, rgba[3] != 0 ? rgba : nullptr, border);
        ElementLimitsApply(e, B, 2);
        glPushMatrix();
        glTranslated(0, 0, B.z / 2 + innerZ_);
        ChildrenDraw(t, e, elementAlpha, Vec3{B.x, B.y, 1}, content, is3D);
        glPopMatrix();
        ElementPtr rear(XMLParse::NodeByPathGet(e, u"rear_side", nullptr, false));
        if (rear && rear.Get() != e && rear->NodeChildCountGet() > 0) {
          glRotated(180, 0, 1, 0);
          glTranslated(0, 0, B.z + 2 * innerZ_);
          ChildrenDraw(t, rear.Get(), elementAlpha, Vec3{B.x, B.y, 1}, content, is3D);
        }
        break;
      }
      case kKindImage:
      case kKindVideo: PictureDraw(t, e, elementAlpha, B, texture, mask, border, is3D, content); break;
      case kKindText:
      case kKindCrawl:
      case kKindRoll: TextKindDraw(t, e, kind, elementAlpha, B, anchor); break;
      case kKindMatrix:
      case kKindCloud:
      case kKindCube:
      case kKindPolygon:
      case kKindStar: {
        TickerContentPtr own = TickerContentPrepare(e, t, false);
        const TickerContentPtr& used = own ? own : content;
        auto cells = [&](CoElement* cell, const Vec3& box) {
          if (ElementPreDraw(t, cell, is3D) == S_OK) ChildrenDraw(t, cell, elementAlpha, box, used, is3D);
        };
        GridDraw(t, e, B, elementAlpha, used ? used->Count() : -1, cells, highlight_.Get());
        break;
      }
      case kKindTicker: {
        TickerContentPtr own = TickerContentPrepare(e, t, true);
        ElementLimitsApply(e, B, 2);
        ChildrenDraw(t, e, elementAlpha, B, own, is3D);
        break;
      }
      case kKindTickerItem:
      case kKindLoadedItem:
        if (content) {
          ElementPtr shown = DynamicItemUpdate(e, t, sub.empty() ? nullptr : sub.c_str(), *content);
          if (shown && (shown->AttributeCount() > 0 || shown->NodeChildCountGet() > 0) &&
              ElementKindOf(shown.Get()) != kKindTickerItem && ElementKindOf(shown.Get()) != kKindLoadedItem) {
            FlowState own = flow ? *flow : FlowState{};
            const double a = highlight_ && highlight_.Get() == e ? 1.0 : alpha;
            ElementDraw(t, shown.Get(), a, B, &own, content, is3D);
          }
        }
        break;
      case kKindObject: ModelDraw(e, elementAlpha, B); break;
      default: break;
    }
    // 10.
    glPopAttrib();
    glPopMatrix();
    glMatrixMode(GL_TEXTURE);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
  }
  // 12. The clone in the parent's frame, not advancing the siblings.
  ClonesDraw(t, e, alpha, P, flow, is3D);
  return S_OK;
}

void SceneDrawer::PictureDraw(double t, CoElement* e, double alpha, Vec3 B, GLTexArray* texture, GLTexArray* mask,
                              double border, bool is3D, const TickerContentPtr& content) {
  Vec3 textured = B;
  if (texture && c_.shapes) {
    // 2. The crop window.
    const double sx = Finite(KScenes::ElementDoubleAt(e, u"sx", 0, t, 1), 0);
    const double sy = Finite(KScenes::ElementDoubleAt(e, u"sy", 0, t, 1), 0);
    const double sw = Finite(KScenes::ElementDoubleAt(e, u"sw", 1, t, -1), 1);
    const double sh = Finite(KScenes::ElementDoubleAt(e, u"sh", 1, t, -1), 1);
    const int spos = AnchorAttributeGet(e, u"spos", 0, false);
    const FloatRect crop = CropRectPlace(FloatRect{static_cast<float>(sx), static_cast<float>(sy),
                                                   static_cast<float>(sx + sw), static_cast<float>(sy + sh)},
                                         FloatRect{0, 0, 1, 1}, spos);
    const bool clamp = crop.right - crop.left >= 1 && crop.bottom - crop.top >= 1 && sx == 0 && sy == 0;
    if (texture->Bind(true, GL_TEXTURE0)) {
      const GLint wrap = clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
      texture->Bind(false, GL_TEXTURE0);
    }
    // 3. The mask, else the crop as the texture matrix.
    GLTexArray* drawn = texture;
    if (mask && c_.filters) {
      const double contrast = Finite(KScenes::ElementDoubleAt(e, u"mask_contrast", 1, t, -1), 1);
      const double brightness = Finite(KScenes::ElementDoubleAt(e, u"mask_brightness", 1, t, -1), 1);
      GLTexArray* masked = c_.filters->ApplyMask(*texture, mask, crop, brightness, contrast);
      if (masked) drawn = masked;
      if (c_.outputRebind) c_.outputRebind();
    } else {
      glMatrixMode(GL_TEXTURE);
      glLoadIdentity();
      glTranslated(crop.left, crop.top, 0);
      glScaled(crop.right - crop.left, crop.bottom - crop.top, 1);
      glMatrixMode(GL_MODELVIEW);
    }
    // 4, 5, 6. Frame and picture. An absent "shape" is an empty shape text
    // (the shape drawer's rectangle); one present with no text reads back
    // as a null text: the plain quad.
    const std::u16string shape = XMLParse::NodeAttributeStringGet(e, u"shape", u"");
    const bool shapeNull = shape.empty() && XMLParse::NodeAttributeHave(e, u"shape");
    // The picture's corners inside a rounded frame.
    double cornerSize = -1;
    if (border > 0 && TextHas(shape.substr(0, 5), u"rrect")) {
      int32_t bevel = -1, radius = -1, v = -1, outer = -1;
      ShapeOptionsParse(shape.c_str() + 5, &bevel, &radius, &v, &outer);
      cornerSize = std::max(0.0, (radius < 1 ? 10 : radius) / 100.0 - border);
    }
    const bool forceBlend = XMLParse::NodeAttributeHave(e, u"alpha") || XMLParse::NodeAttributeHave(e, u"mask");
    auto filter = [&] {
      float rgba[4];
      ColorToFloats(KScenes::ElementColorAt(e, u"img_filter", 0xFFFFFFFFu, t), rgba);
      ColorApply(rgba, alpha, forceBlend);
    };
    const bool backSide = XMLParse::NodeAttributeBoolGet(e, u"back_side", false);
    const bool flat =
        (XMLParse::NodeAttributeBoolGet(e, u"frame", false) && !TextHas(shape, u"trect")) || !(B.z > innerZ_);
    const bool plain = flat && shapeNull;
    if (!plain && !TextHas(shape, u"-o") && !TextHas(shape, u"box")) {
      textured.x = static_cast<float>(std::max(0.0, B.x - 2 * border));
      textured.y = static_cast<float>(std::max(0.0, B.y - 2 * border));
    }
    textured.z = 0;
    if (plain) {
      // The texture on the unit plane, in lighting and polygon state of its
      // own, both faces drawn; no frame and no shrinking.
      filter();
      auto quad = [&] {
        if (!drawn->Bind(true, GL_TEXTURE0)) return;
        glPushAttrib(GL_LIGHTING_BIT | GL_POLYGON_BIT);
        glFrontFace(GL_CCW);
        glDisable(GL_CULL_FACE);
        glPushMatrix();
        glScaled(B.x / 2.0, B.y / 2.0, 1);
        PlaneListGet(*c_.shapes, 1, 1, 1);
        glPopMatrix();
        glPopAttrib();
        drawn->Bind(false, GL_TEXTURE0);
      };
      quad();
      if (backSide) {
        glPushMatrix();
        glRotated(180, 0, 1, 0);
        glTranslated(0, 0, innerZ_ / 2);
        quad();
        glPopMatrix();
      }
    } else if (flat) {
      if (border > innerZ_) {
        ElementColorsApply(e, alpha, t);
        glTranslated(0, 0, -innerZ_ / 2);
        ShapeDraw(shape.c_str(), nullptr, *c_.shapes, nullptr, Vec3{B.x, B.y, 0}, 0, nullptr, border);
        glTranslated(0, 0, innerZ_ / 2);
      }
      filter();
      ShapeDraw(shape.c_str(), drawn, *c_.shapes, nullptr, textured, 0, nullptr, border, true, cornerSize);
      if (backSide) {
        glPushMatrix();
        glRotated(180, 0, 1, 0);
        glTranslated(0, 0, innerZ_);
        ShapeDraw(shape.c_str(), drawn, *c_.shapes, nullptr, textured, 0, nullptr, border, true, cornerSize);
        glPopMatrix();
      }
    } else {
      ElementColorsApply(e, alpha, t);
      ShapeDraw(shape.c_str(), nullptr, *c_.shapes, nullptr, B, 0, nullptr, border, true);
      filter();
      const double front = B.z / 2 + innerZ_ / 2;
      if (backSide) {
        glPushMatrix();
        glRotated(180, 0, 1, 0);
        glTranslated(0, 0, front);
        ShapeDraw(shape.c_str(), drawn, *c_.shapes, nullptr, textured, 0, nullptr, border, true, cornerSize);
        glPopMatrix();
      }
      glTranslated(0, 0, front);
      ShapeDraw(shape.c_str(), drawn, *c_.shapes, nullptr, textured, 0, nullptr, border, true, cornerSize);
    }
  }
  // 7. Children on the picture.
  glTranslated(0, 0, innerZ_);
  ElementLimitsApply(e, B, 2);
  ChildrenDraw(t, e, alpha, Vec3{textured.x, textured.y, 1}, content, is3D);
}

void SceneDrawer::TextKindDraw(double t, CoElement* e, int kind, double alpha, const Vec3& B, int anchor) {
  if (alpha == 0 || !c_.fonts) return;
  GLFontCache* fonts = c_.fonts;
  GLImageStore* images = c_.images;
  std::shared_ptr<GLTextLayout> layout = e->ObjectsMapValueGetOrCreate<std::shared_ptr<GLTextLayout>>(
      u"text", nullptr, [&] { return std::make_shared<GLTextLayout>(fonts, images); });
  if (!layout) return;
  ElementLimitsApply(e, B, 2);
  glColor4d(1, 1, 1, alpha);
  TextDrawArgs args;
  args.alpha = alpha;
  args.time = t;
  args.frameStep = c_.picturePeriod;
  args.pass = 0;
  float box[3] = {B.x, B.y, B.z};
  if (kind == kKindText) {
    args.alignDefault = anchor;
    TextDraw(*layout, e, args, box);
  } else if (kind == kKindCrawl) {
    CrawlDraw(*layout, e, args, box);
  } else {
    RollDraw(*layout, e, args, box);
  }
}

}  // namespace draw
