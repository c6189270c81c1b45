// Element placement, flow layout, limits and crop windows.
#include "draw/placement.h"

#include <GL/glew.h>

#include <cmath>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <scenes/animation.h>
#include <win32/text.h>

#include "draw/textlayout.h"

namespace draw {

Vec3 AnchorShift(const Vec3& point, const Vec3& box, int from, int to) {
  if (from == to) return point;
  double x = point.x, y = point.y, z = point.z;
  const double w = box.x / 2.0, h = box.y / 2.0, d = box.z / 2.0;
  switch (from & 3) {
    case 1: x += w; break;
    case 2: x -= w; break;
    default: break;
  }
  switch ((from >> 2) & 3) {
    case 1: y -= h; break;
    case 2: y += h; break;
    default: break;
  }
  switch ((from >> 4) & 3) {
    case 1: z -= d; break;
    case 2: z += d; break;
    default: break;
  }
  switch (to & 3) {
    case 1: x -= w; break;
    case 2: x += w; break;
    default: break;
  }
  switch ((to >> 2) & 3) {
    case 1: y += h; break;
    case 2: y -= h; break;
    default: break;
  }
  switch ((to >> 4) & 3) {
    case 1: z += d; break;
    case 2: z -= d; break;
    default: break;
  }
  return Vec3{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

namespace {

const OLECHAR* const kFlowNames[] = {u"next-row", u"next-col", u"next-h", u"next-v", u"next-z", nullptr};
constexpr int kNearTopLeft = 21, kFarBottomRight = 42;

// The value stored in the attribute, without a running change.
double StoredDouble(KScenes::CoElement* e, const OLECHAR* name) {
  const double v = XMLParse::NodeAttributeDoubleGet(e, name, 0);
  return std::isfinite(v) ? v : 0;
}

}  // namespace

int ElementLayout(double t, KScenes::CoElement* e, Vec3* out, const Vec3* parentBox, const Vec3* defaultSize,
                  FlowState* flow) {
  const Vec3 P = parentBox ? *parentBox : Vec3{2, 2, 2};
  const Vec3 D = defaultSize ? *defaultSize : Vec3{1, 1, 1};
  auto at = [&](const OLECHAR* name, double defaultValue, double wrap) {
    const double v = KScenes::ElementDoubleAt(e, name, defaultValue, t, wrap);
    return std::isfinite(v) ? v : defaultValue;
  };
  double h = at(u"h", D.y, -1) * P.y;
  double w = at(u"w", D.x, -1) * P.x;
  double d = at(u"d", D.z, -1) * P.z;
  if (h < 0) h = w > 0 ? std::fabs(w / D.x) : std::fabs(D.y * P.y);
  if (w < 0) w = h > 0 ? std::fabs(h * D.x) : std::fabs(D.x * P.y);
  if (d < 0) d = h > 0 ? std::fabs(h * D.z) : std::fabs(D.z * P.z);
  const Vec3 B{static_cast<float>(w), static_cast<float>(h), static_cast<float>(d)};
  if (out) *out = B;

  const double rz = at(u"z", 0, -2) * P.z, rx = at(u"x", 0, -2) * P.x, ry = at(u"y", 0, -2) * P.y;
  double sx = 0, sy = 0, sz = 0;
  if (flow) {
    sx = StoredDouble(e, u"x") * P.x - rx;
    sy = StoredDouble(e, u"y") * P.y - ry;
    sz = StoredDouble(e, u"z") * P.z - rz;
  }
  const std::u16string pos = XMLParse::NodeAttributeStringGet(e, u"pos", u"");
  const int flowIndex = flow && !pos.empty() ? NameListLookup(kFlowNames, pos.c_str()) : -1;
  int anchor = 0;
  double x = 0, y = 0, z = 0;
  if (flowIndex >= 0) {
    const FlowState& L = *flow;
    switch (flowIndex) {
      case 0: x = rx - P.x / 2, y = L.y1 - ry, z = rz + L.z0; break;
      case 1: x = L.x1 + rx, y = P.y / 2 - ry, z = rz + L.z0; break;
      case 2: x = L.x1 + rx, y = L.y0 - ry, z = rz + L.z0; break;
      case 3: x = L.x0 + rx, y = L.y1 - ry, z = rz + L.z0; break;
      default: x = L.x0 + rx, y = L.y0 - ry, z = rz + L.z1; break;
    }
    const Vec3 c =
        AnchorShift(Vec3{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}, B, kNearTopLeft, 0);
    x = c.x, y = c.y, z = c.z;
  } else {
    anchor = AnchorCodeParse(pos.c_str(), 0);
    switch (anchor & 3) {
      case 1: x = rx - P.x / 2; break;
      case 2: x = P.x / 2 - rx; break;
      default: x = rx; break;
    }
    switch ((anchor >> 2) & 3) {
      case 1: y = P.y / 2 - ry; break;
      case 2: y = ry - P.y / 2; break;
      default: y = ry; break;
    }
    switch ((anchor >> 4) & 3) {
      case 1: z = rz - P.z / 2; break;
      case 2: z = P.z / 2 - rz; break;
      default: z = rz; break;
    }
  }
  const double rv = at(u"rv", 0, 360), rh = at(u"rh", 0, 360), r = at(u"r", 0, 360);
  glTranslated(x, y, z);
  if (rh != 0) glRotated(rh, 0, 1, 0);
  if (rv != 0) glRotated(rv, 1, 0, 0);
  if (r != 0) glRotated(r, 0, 0, 1);
  switch ((anchor >> 4) & 3) {
    case 1: glTranslated(0, 0, d / 2); break;
    case 2: glTranslated(0, 0, d); break;
    default: break;
  }
  switch (anchor & 3) {
    case 1: glTranslated(w / 2, 0, 0); break;
    case 2: glTranslated(-w / 2, 0, 0); break;
    default: break;
  }
  switch ((anchor >> 2) & 3) {
    case 1: glTranslated(0, -h / 2, 0); break;
    case 2: glTranslated(0, h / 2, 0); break;
    default: break;
  }
  if (flow) {
    const Vec3 ref{static_cast<float>(x + sx), static_cast<float>(y + sy), static_cast<float>(z + sz)};
    const Vec3 a = AnchorShift(ref, B, anchor, kNearTopLeft), b = AnchorShift(ref, B, anchor, kFarBottomRight);
    *flow = FlowState{a.x, a.y, a.z, b.x, b.y, b.z};
  }
  return anchor;
}

int ElementLimitsApply(KScenes::CoElement* e, const Vec3& box, int firstPlane) {
  const std::u16string limits = XMLParse::NodeAttributeStringGet(e, u"limits", u"");
  if (limits.empty()) return 0;
  bool sides[4] = {false, false, false, false};
  if (BoolFromString(limits.c_str(), 0) > 0) {
    sides[0] = sides[1] = sides[2] = sides[3] = true;
  } else if (limits.size() >= 3) {
    std::u16string lower = limits;
    CharLowerW(lower.data());
    const char16_t* words[4] = {u"left", u"right", u"top", u"bottom"};
    for (int i = 0; i < 4; ++i) sides[i] = lower.find(words[i]) != std::u16string::npos;
  }
  const double w = box.x / 2.0, h = box.y / 2.0;
  const GLdouble planes[4][4] = {{1, 0, 0, w}, {-1, 0, 0, w}, {0, 1, 0, h}, {0, -1, 0, h}};
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    if (!sides[i]) continue;
    const GLenum plane = static_cast<GLenum>(GL_CLIP_PLANE0 + firstPlane + n);
    glClipPlane(plane, planes[i]);
    glEnable(plane);
    ++n;
  }
  return n;
}

FloatRect CropRectPlace(const FloatRect& c, const FloatRect& tex, int anchor) {
  const double tw = static_cast<double>(tex.right) - tex.left, th = static_cast<double>(tex.bottom) - tex.top;
  const double rw = (static_cast<double>(c.right) - c.left) * tw, rh = (static_cast<double>(c.bottom) - c.top) * th;
  double left = c.left * tw, top = c.top * th;
  switch (anchor & 3) {
    case 0: left = left + tw / 2 - rw / 2; break;
    case 2: left = tw - left - rw; break;  // the right edge at T.width - left
    default: break;
  }
  switch ((anchor >> 2) & 3) {
    case 0: top = th / 2 - rh / 2 - top; break;
    case 2: top = th - top - rh; break;  // the bottom edge at T.height - top
    default: break;
  }
  FloatRect r;
  r.left = static_cast<float>(left + tex.left);
  r.top = static_cast<float>(top + tex.top);
  r.right = static_cast<float>(left + rw + tex.left);
  r.bottom = static_cast<float>(top + rh + tex.top);
  return r;
}

}  // namespace draw
