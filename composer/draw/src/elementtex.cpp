// Element textures and their transitions.
#include "draw/elementtex.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <object/services.h>
#include <proptree/nodepath.h>
#include <render/ease.h>
#include <runtime/paths.h>
#include <scenes/animation.h>
#include <win32/text.h>

namespace draw {

int SlideRepeatCount(const OLECHAR* word) {
  int n = 0;
  if (word) {
    const OLECHAR* p = word;
    while (*p && !(*p >= u'0' && *p <= u'9')) ++p;
    for (; *p >= u'0' && *p <= u'9' && n < 100000; ++p) n = n * 10 + (*p - u'0');
  }
  return 2 * (n >= 2 ? n : 1) + 1;
}

int PixelateBlockSize(double p) {
  const double v = p < 0.5 ? 256 * p : 256 * (1 - p);
  return 1 + static_cast<int>(std::round(v));
}

double BlurStrength(double p) { return 1 / std::max(std::pow(std::fabs(2 * p - 1), 5), 0.005); }

namespace {

bool Present(GLTexArray* t) { return t && t->GetTexture() != 0; }

bool WordIs(const std::u16string& word, const OLECHAR* name) { return _wcsicmp(word.c_str(), name) == 0; }

// The blend of both pictures by opacity: `from` opaque when both are there.
void BlendDraw(GLTexArray* from, GLTexArray* to, double p) {
  if (Present(from)) from->Draw(false, nullptr, Present(to) ? -1.0 : EaseCurve(1 - p, 3), nullptr, nullptr);
  if (Present(to)) to->Draw(false, nullptr, EaseCurve(p, 3), nullptr, nullptr);
}

}  // namespace

GLTexArray* GLTransitionDraw(GLFBuffer* target, GLTexArray* from, GLTexArray* to, XMLParse::CoXMLNode* node, double p) {
  if (!Present(from)) from = nullptr;
  if (!Present(to)) to = nullptr;
  if (!from && !to) return nullptr;
  if (p <= 0 && from) return from;
  if (p >= 1 && to) return to;
  if (!target || FAILED(target->InitLike(to ? *to : *from))) return nullptr;
  const double af = from ? from->GetAspect() : to->GetAspect(), at = to ? to->GetAspect() : from->GetAspect();
  target->SetAspect(af * (1 - p) + at * p);

  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);

  const std::u16string word = node ? XMLParse::NodeAttributeStringGet(node, u"transition", u"") : u"";
  if (WordIs(word, u"blur") || WordIs(word, u"pixelate")) {
    // The blended pictures; the blur and pixelate filters of the renderer
    // (BlurStrength, PixelateBlockSize) are applied by their passes.
    if (WordIs(word, u"blur")) target->SetFilter(GL_LINEAR_MIPMAP_LINEAR);
    target->BindBuffer(true, true);
    BlendDraw(from, to, p);
    target->BindBuffer(false, true);
  } else if (WordIs(word, u"slide-h") || WordIs(word, u"slide-v")) {
    const bool vertical = WordIs(word, u"slide-v");
    target->BindBuffer(true, true);
    glPushMatrix();
    glTranslated(vertical ? 0 : -2 * p, vertical ? -2 * p : 0, 0);
    if (from) from->Draw(false, nullptr, -1, nullptr, nullptr);
    glTranslated(vertical ? 0 : 2, vertical ? 2 : 0, 0);
    if (to) to->Draw(false, nullptr, -1, nullptr, nullptr);
    glPopMatrix();
    target->BindBuffer(false, true);
  } else if (word.size() >= 9 && _wcsnicmp(word.c_str(), u"slide-rep", 9) == 0) {
    const int k = SlideRepeatCount(word.c_str());
    const double g = k * p, t = -2 * g;
    const long l = static_cast<long>(t / 2);
    const double m = t - 2.0 * l - 2.0 * (l % 2);
    std::u16string lower = word;
    CharLowerW(lower.data());
    const bool vertical = lower.find(u"-v") != std::u16string::npos;
    target->BindBuffer(true, true);
    glPushMatrix();
    glTranslated(vertical ? 0 : m, vertical ? m : 0, 0);
    if (from) from->Draw(false, nullptr, -1, nullptr, nullptr);
    const double next = m < 0 ? 2 : -2;
    glTranslated(vertical ? 0 : next, vertical ? next : 0, 0);
    if (to) to->Draw(false, nullptr, -1, nullptr, nullptr);
    glPopMatrix();
    target->BindBuffer(false, true);
  } else {
    target->BindBuffer(true, true);
    if (node || (from && to)) {
      if (from) from->Draw(false, nullptr, 1 - p, nullptr, nullptr);
      if (to) to->Draw(false, nullptr, p, nullptr, nullptr);
    } else {
      // One picture fading against white.
      const double alpha = from ? p : 1 - p;
      glClearColor(1, 1, 1, static_cast<GLclampf>(alpha));
      glClearDepth(1.0);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      if (from) from->Draw(false, nullptr, 1 - p, nullptr, nullptr);
      else to->Draw(false, nullptr, p, nullptr, nullptr);
    }
    target->BindBuffer(false, true);
  }

  glPopAttrib();
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  return target;
}

namespace {

GLTexArray* PictureFind(GLImageStore& store, int32_t context, const std::u16string& name, KScenes::CoElement* element) {
  GLTexArray* t = name.empty() ? nullptr : store.GetImageTex(context, name.c_str(), element, true, nullptr, false);
  return t ? t : store.GetImageTex(context, u"image_stub", element, true, nullptr, false);
}

GLTexArray* StreamFind(const StreamTextureLookup& streams, GLImageStore& store, int32_t context,
                       const std::u16string& id, int32_t index) {
  GLTexArray* t = streams ? streams(id.empty() ? nullptr : id.c_str(), index) : nullptr;
  if (!t) t = store.ImageTexFind(context, id.empty() ? nullptr : id.c_str(), index);
  return t ? t : store.ImageTexFind(context, u"video_stub", -1);
}

void Resolve(std::u16string& path, KScenes::CoElement* element) {
  if (!path.empty() && !PathIsAbsolute(path.c_str()) && path.find(u'.') != std::u16string::npos)
    NodePathResolve(path, element, u"src", nullptr);
}

}  // namespace

GLTexArray* ElementTextureGet(ElementTextureTargets& targets, GLImageStore& store, double t,
                              KScenes::CoElement* element, int32_t context, GLTexArray** mask) {
  if (!element) return nullptr;
  if (mask) {
    std::u16string old;
    double progress = -1;
    const std::u16string now = KScenes::ElementStringAt(element, u"mask", t, &old, &progress);
    auto find = [&](const std::u16string& name) -> GLTexArray* {
      if (name.empty()) return nullptr;
      GLTexArray* found = store.GetImageTex(context, name.c_str(), element, true, nullptr, false);
      return found ? found : store.ImageTexFind(context, name.c_str(), -1);
    };
    GLTexArray* m = find(now);
    if (progress >= 0) {
      GLTexArray* before = find(old);
      if (!(m && before && m->GetTexture() == before->GetTexture())) {
        if (GLTexArray* blended = GLTransitionDraw(targets.mask, before, m, nullptr, progress)) {
          m = blended;
          targets.animating = true;
        }
      }
    }
    *mask = m;
  }
  std::u16string oldSrc;
  double srcProgress = -1;
  std::u16string src = KScenes::ElementStringAt(element, u"src", t, &oldSrc, &srcProgress);
  if (!src.empty()) {
    Resolve(src, element);
    GLTexArray* texture = PictureFind(store, context, src, element);
    if (srcProgress >= 0 && !oldSrc.empty()) {
      Resolve(oldSrc, element);
      GLTexArray* before = PictureFind(store, context, oldSrc, element);
      if (texture && before && texture->GetTexture() != before->GetTexture()) {
        if (GLTexArray* blended = GLTransitionDraw(targets.picture, before, texture, element, srcProgress)) {
          texture = blended;
          targets.animating = true;
        }
      }
    }
    return texture;
  }
  int oldIndex = 0;
  double indexProgress = -1;
  const int index = KScenes::ElementIntAt(element, u"stream_idx", t, &oldIndex, &indexProgress, 0);
  std::u16string oldId;
  double idProgress = -1;
  const std::u16string id = KScenes::ElementStringAt(element, u"stream_id", t, &oldId, &idProgress);
  GLTexArray* texture = StreamFind(targets.streams, store, context, id, index);
  if (indexProgress >= 0 || idProgress >= 0) {
    GLTexArray* before =
        StreamFind(targets.streams, store, context, idProgress >= 0 ? oldId : id, indexProgress >= 0 ? oldIndex : index);
    if (texture && before && texture->GetTexture() != before->GetTexture()) {
      const double p = idProgress > 0 ? idProgress : indexProgress;
      if (GLTexArray* blended = GLTransitionDraw(targets.picture, before, texture, element, p)) {
        texture = blended;
        targets.animating = true;
      }
    }
  }
  return texture;
}

}  // namespace draw
