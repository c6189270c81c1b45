// The geometry cache and its unit meshes.
#include "draw/shapes.h"

#include <algorithm>
#include <cmath>

#include <proptree/valueparse.h>
#include <render/glbuffer.h>
#include <render/gltexture.h>
#include <render/shapeoptions.h>
#include <win32/text.h>

#include "draw/placement.h"

namespace draw {

GLuint ShapeCache::Find(const std::u16string& key, int* count) const {
  for (const Entry& e : entries_) {
    if (e.key == key) {
      if (count) *count = e.count;
      return e.list;
    }
  }
  if (count) *count = 0;
  return 0;
}

void ShapeCache::Store(const std::u16string& key, GLuint list, int count) {
  for (Entry& e : entries_) {
    if (e.key != key) continue;
    if (e.list && e.list != list) glDeleteLists(e.list, e.count);
    e.list = list;
    e.count = count;
    return;
  }
  entries_.push_back(Entry{key, list, count});
}

void ShapeCache::Clear() {
  for (const Entry& e : entries_) {
    if (e.list) glDeleteLists(e.list, e.count);
  }
  entries_.clear();
}

namespace {

constexpr double kDegrees = M_PI / 180;

std::u16string Key(const char16_t* format, ...) {
  OLECHAR buffer[128];
  va_list args;
  va_start(args, format);
  const int n = vswprintf(buffer, 128, format, args);
  va_end(args);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n)) : std::u16string();
}

// Replays the key's list, or compiles `build` into a new list (drawn while
// it is built) stored under the key.
template <class Build>
GLuint Cached(ShapeCache& cache, const std::u16string& key, Build&& build) {
  if (GLuint list = cache.Find(key)) {
    glCallList(list);
    return list;
  }
  const GLuint list = glGenLists(1);
  if (!list) return 0;
  glNewList(list, GL_COMPILE_AND_EXECUTE);
  build();
  glEndList();
  cache.Store(key, list, 1);
  return list;
}

// A list that is only compiled (for the meshes that replay other meshes:
// a list cannot be compiled inside another).
template <class Build>
GLuint CompiledOnly(ShapeCache& cache, const std::u16string& key, Build&& build) {
  if (GLuint list = cache.Find(key)) return list;
  const GLuint list = glGenLists(1);
  if (!list) return 0;
  glNewList(list, GL_COMPILE);
  build();
  glEndList();
  cache.Store(key, list, 1);
  return list;
}

void PlaneGeometry(int sign, int m, int q) {
  glBegin(GL_QUADS);
  glNormal3d(0, 0, sign);
  auto vertex = [](double x, double y) {
    glTexCoord2d((x + 1) / 2, (y + 1) / 2);
    glVertex3d(x, y, 0);
  };
  for (int j = 0; j < q; ++j) {
    const double y0 = 1 - 2.0 * j / q, y1 = 1 - 2.0 * (j + 1) / q;
    for (int i = 0; i < m; ++i) {
      const double x0 = 1 - 2.0 * i / m, x1 = 1 - 2.0 * (i + 1) / m;
      vertex(x1, y0);
      vertex(x1, y1);
      vertex(x0, y1);
      vertex(x0, y0);
    }
  }
  glEnd();
}

}  // namespace

GLuint PlaneListGet(ShapeCache& cache, int sign, int columns, int rows) {
  const int m = columns < 2 ? 1 : columns;
  const int q = rows <= 0 ? m : rows;
  const std::u16string key = Key(u"plane-s%dx%d_%ls", m, q, sign > 0 ? u"f" : u"r");
  return Cached(cache, key, [&] { PlaneGeometry(sign > 0 ? 1 : -1, m, q); });
}

GLuint BoxListGet(ShapeCache& cache, bool withSides, uint32_t mask, int columns, int rows, int third) {
  const int m = columns < 2 ? 1 : columns;
  const int q = rows <= 0 ? m : rows;
  const int e = third <= 0 ? std::min(m, q) : third;
  if (mask == 0) mask = 15;
  const std::u16string key =
      Key(u"box-s%dx%dx%d-s%x", m, q, withSides ? e : 0, withSides ? static_cast<unsigned>(mask) : 0u);
  if (GLuint list = cache.Find(key)) {
    glCallList(list);
    return list;
  }
  // The faces are the unit planes, compiled before the box's own list.
  auto planeList = [&](int sign) {
    const std::u16string planeKey = Key(u"plane-s%dx%d_%ls", m, q, sign > 0 ? u"f" : u"r");
    return CompiledOnly(cache, planeKey, [&] { PlaneGeometry(sign, m, q); });
  };
  const GLuint front = planeList(1), back = planeList(-1);
  const GLuint list = CompiledOnly(cache, key, [&] {
    glPushMatrix();
    if (withSides) {
      glTranslated(0, 0, -1);
      glCallList(back);
      glTranslated(0, 0, 1);
      glRotated(90, 0, 1, 0);
      glTranslated(0, 0, 1);
      if (mask & 4) glCallList(front);
      glTranslated(0, 0, -2);
      if (mask & 1) glCallList(back);
      glTranslated(0, 0, 1);
      glRotated(90, 1, 0, 0);
      glTranslated(0, 0, 1);
      if (mask & 2) glCallList(front);
      glTranslated(0, 0, -2);
      if (mask & 8) glCallList(back);
      glTranslated(0, 0, 1);
      glRotated(-90, 0, 1, 0);
      glTranslated(0, 0, 1);
    }
    glCallList(front);
    glPopMatrix();
  });
  if (list) glCallList(list);
  return list;
}

GLuint CornerListGet(ShapeCache& cache, int corner, bool is3D, int ringWidth, int segments) {
  const int n = segments <= 0 ? 16 : segments;
  const std::u16string key = Key(u"corner-%d-s%d-%ls-w%d", corner, n, is3D ? u"3D" : u"2D", ringWidth);
  return Cached(cache, key, [&] {
    double r = 1 - std::max(ringWidth, 0) / 100.0;
    r = std::clamp(r, 0.0, 1.0);
    if (r == 0) r = 1;
    const bool disc = r == 1 || ringWidth < 0;
    const double start = (2 - corner) * 90.0 * kDegrees, span = 90.0 * kDegrees;
    auto face = [&](double z, double normal) {
      if (disc) {
        glBegin(GL_TRIANGLE_FAN);
        glNormal3d(0, 0, normal);
        glTexCoord2d(0, 0);
        glVertex3d(0, 0, z);
        for (int k = 0; k <= n; ++k) {
          const double t = start + span * (normal > 0 ? k : n - k) / n;
          glTexCoord2d(std::cos(t), std::sin(t));
          glVertex3d(std::cos(t), std::sin(t), z);
        }
        glEnd();
      } else {
        glBegin(GL_TRIANGLE_STRIP);
        glNormal3d(0, 0, normal);
        for (int k = 0; k <= n; ++k) {
          const double t = start + span * (normal > 0 ? k : n - k) / n;
          glVertex3d(r * std::cos(t), r * std::sin(t), z);
          glVertex3d(std::cos(t), std::sin(t), z);
        }
        glEnd();
      }
    };
    auto wall = [&](double radius, double outward) {
      glBegin(GL_QUAD_STRIP);
      for (int k = 0; k <= n; ++k) {
        const double t = start + span * k / n;
        glNormal3d(outward * std::cos(t), outward * std::sin(t), 0);
        glVertex3d(radius * std::cos(t), radius * std::sin(t), outward > 0 ? 1 : -1);
        glVertex3d(radius * std::cos(t), radius * std::sin(t), outward > 0 ? -1 : 1);
      }
      glEnd();
    };
    face(is3D ? 1 : 0, 1);
    if (is3D) {
      face(-1, -1);
      if (!disc) wall(r, -1);
      wall(1, 1);
    }
  });
}

GLuint SideArcListGet(ShapeCache& cache, int side, bool is3D, int angle, int segments) {
  const int n = segments <= 0 ? 16 : segments;
  const int a = angle <= 0 ? 1 : std::min(angle, 90);
  const std::u16string key = Key(u"nside-%d-a%d-s%d%ls", side, a, n, is3D ? u"-3d" : u"");
  return Cached(cache, key, [&] {
    const double R = 0.5 / std::sin(a * kDegrees / 2);
    const double start = ((1 - side) * 90.0 + (180.0 - a) / 2) * kDegrees;
    const double s = (side == 0 || side == 2) ? -1 : 1;
    const double ox = s * R * std::cos(start), oy = -s * R * std::sin(start);
    auto point = [&](int k, double* x, double* y) {
      const double t = start + a * kDegrees * k / n;
      *x = ox + R * std::cos(t);
      *y = oy + R * std::sin(t);
    };
    auto fan = [&](double z, double normal) {
      glBegin(GL_TRIANGLE_FAN);
      glNormal3d(0, 0, normal);
      glTexCoord2d(0, 0);
      glVertex3d(0, 0, z);
      for (int k = 0; k <= n; ++k) {
        double x, y;
        point(normal > 0 ? k : n - k, &x, &y);
        glTexCoord2d(x, y);
        glVertex3d(x, y, z);
      }
      glEnd();
    };
    if (!is3D) {
      fan(0, 1);
      return;
    }
    fan(1, 1);
    fan(-1, -1);
    glBegin(GL_QUAD_STRIP);
    for (int k = 0; k <= n; ++k) {
      double x, y;
      point(k, &x, &y);
      glNormal3d(x - ox, y - oy, 0);
      glVertex3d(x, y, 1);
      glVertex3d(x, y, -1);
    }
    glEnd();
  });
}

namespace {

// The rectangle a composite shape's texture spans, and the texture matrix
// of one piece whose local coordinates (its texture coordinates) map to
// the shape by global = origin + scale x local.
struct TextureSpan {
  double left, bottom, width, height;
  void Piece(double ox, double oy, double kx, double ky) const {
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glTranslated((ox - left) / width, (oy - bottom) / height, 0);
    glScaled(kx / width, ky / height, 1);
    glMatrixMode(GL_MODELVIEW);
  }
};

// A unit face (the plane, or the box with the given box-face mask for a
// depth) over [x0, x1] x [y0, y1] at z, its texture rectangle the part of
// the span under it.
void FacePiece(ShapeCache& cache, const TextureSpan& span, double x0, double y0, double x1, double y1, double z,
               double depth, uint32_t boxMask) {
  if (!(x1 > x0) || !(y1 > y0)) return;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2, hy = (y1 - y0) / 2;
  // The plane's texture coordinates run 0..1 over local -1..1.
  span.Piece(x0, y0, 2 * hx, 2 * hy);
  glPushMatrix();
  glTranslated(cx, cy, z);
  if (depth > 0.001) {
    glScaled(hx, hy, depth / 2);
    BoxListGet(cache, true, boxMask, 1, 1, 0);
  } else {
    glScaled(hx, hy, 1);
    PlaneListGet(cache, 1, 1, 1);
  }
  glPopMatrix();
}

// Side bits of shape texts (1 left, 2 top, 4 right, 8 bottom) as the unit
// box's face mask (1 left, 2 bottom, 4 right, 8 top).
uint32_t BoxFaces(uint32_t sides) {
  return (sides & 1) | ((sides & 2) ? 8u : 0u) | (sides & 4) | ((sides & 8) ? 2u : 0u);
}

struct CompositeFrame {
  CompositeFrame() {
    glPushAttrib(GL_POLYGON_BIT);
    glFrontFace(GL_CCW);
    glDisable(GL_CULL_FACE);
    glPushMatrix();
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glMatrixMode(GL_MODELVIEW);
  }
  ~CompositeFrame() {
    glMatrixMode(GL_TEXTURE);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
  }
  CompositeFrame(const CompositeFrame&) = delete;
  CompositeFrame& operator=(const CompositeFrame&) = delete;
};

int RoundNearest(double v) { return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9))); }

}  // namespace

double RoundedCornerSize(const Vec3& size, double radius) {
  const double g = std::min(size.x / 2.0, size.y / 2.0);
  return std::max(0.0, std::min(g, radius < 0 ? 0.125 : radius));
}

void RoundedBoxDraw(ShapeCache& cache, uint32_t corners, const Vec3& c, const Vec3& S, int fill, double radius,
                    bool outside, int segments) {
  if (!(S.x > 0) || !(S.y > 0)) return;
  CompositeFrame frame;
  if (corners == 0) corners = 15;
  const double w = S.x, h = S.y, d = S.z > 0.001 ? S.z : 0;
  const bool is3D = d > 0;
  const double g = RoundedCornerSize(S, radius);
  const double grow = outside ? g : 0;
  // The corners' centres; outside they stand on the extent's corners.
  const double left = c.x - w / 2 - grow + g, right = c.x + w / 2 + grow - g;
  const double bottom = c.y - h / 2 - grow + g, top = c.y + h / 2 + grow - g;
  const TextureSpan span{c.x - w / 2 - grow, c.y - h / 2 - grow, w + 2 * grow, h + 2 * grow};
  const double z = c.z;
  // Lower-left (1), upper-left (2), upper-right (4), lower-right (8).
  const double cx[4] = {left, left, right, right}, cy[4] = {bottom, top, top, bottom};
  const int piece[4] = {0, 1, 2, 3};
  const uint32_t bit[4] = {1, 2, 4, 8};
  const double t = fill <= 0 || fill > 100 ? 1.0 : std::clamp(fill / 100.0, 0.0, 1.0);
  const bool ring = t < 1;
  if (g > 0) {
    for (int k = 0; k < 4; ++k) {
      if (!(corners & bit[k])) continue;
      span.Piece(cx[k], cy[k], g, g);
      glPushMatrix();
      glTranslated(cx[k], cy[k], z);
      glScaled(g, g, is3D ? d / 2 : 1);
      CornerListGet(cache, piece[k], is3D, ring ? fill : 0, segments);
      glPopMatrix();
    }
  }
  // The square of a corner that is not rounded.
  const double x0 = left - g, x1 = right + g, y0 = bottom - g, y1 = top + g;
  for (int k = 0; k < 4; ++k) {
    if ((corners & bit[k]) || g <= 0) continue;
    const double sx = k < 2 ? x0 : right, sy = (k == 0 || k == 3) ? y0 : top;
    if (!ring) FacePiece(cache, span, sx, sy, sx + g, sy + g, z, d, 15);
  }
  const double band = g * t;
  // Left and right bands between the corners.
  FacePiece(cache, span, x0, bottom, x0 + band, top, z, d, 15);
  FacePiece(cache, span, x1 - band, bottom, x1, top, z, d, 15);
  if (!ring) {
    FacePiece(cache, span, left, y0, right, y1, z, d, 15);
  } else {
    FacePiece(cache, span, left, y0, right, y0 + band, z, d, 15);
    FacePiece(cache, span, left, y1 - band, right, y1, z, d, 15);
  }
}

void BulgedBoxDraw(ShapeCache& cache, uint32_t sides, const Vec3& c, const Vec3& S, int angleSides, int angleEnds,
                   int segments) {
  if (!(S.x > 0) || !(S.y > 0)) return;
  CompositeFrame frame;
  if (angleSides <= 0) angleSides = 30;
  if (angleEnds <= 0) angleEnds = 20;
  angleSides = std::min(angleSides, 90);
  angleEnds = std::min(angleEnds, 90);
  if (sides == 0) sides = 5;
  const double w = S.x, h = S.y, d = S.z > 0.001 ? S.z : 0;
  auto rise = [](int a) {
    const double half = a * M_PI / 360, R = 0.5 / std::sin(half);
    return (1 - std::cos(half)) * R;
  };
  const double bulgeX = rise(angleSides) * h, bulgeY = rise(angleEnds) * w;
  const double l = (sides & 1) ? bulgeX : 0, r = (sides & 4) ? bulgeX : 0;
  const double b = (sides & 8) ? bulgeY : 0, t = (sides & 2) ? bulgeY : 0;
  const TextureSpan span{c.x - w / 2 - l, c.y - h / 2 - b, w + l + r, h + b + t};
  // Arcs on the sides (index 0 left, 1 top, 2 right, 3 bottom): each unit
  // chord runs clockwise round the extent from a corner (the left one up
  // from the lower-left corner, the top one right from the upper-left...).
  const uint32_t bit[4] = {1, 2, 4, 8};
  const double ax[4] = {c.x - w / 2, c.x - w / 2, c.x + w / 2, c.x + w / 2};
  const double ay[4] = {c.y - h / 2, c.y + h / 2, c.y + h / 2, c.y - h / 2};
  for (int k = 0; k < 4; ++k) {
    if (!(sides & bit[k])) continue;
    const double scale = (k % 2 == 0) ? h : w;
    span.Piece(ax[k], ay[k], scale, scale);
    glPushMatrix();
    glTranslated(ax[k], ay[k], c.z);
    glScaled(scale, scale, d > 0 ? d / 2 : 1);
    SideArcListGet(cache, k, d > 0, (k % 2 == 0) ? angleSides : angleEnds, segments);
    glPopMatrix();
  }
  FacePiece(cache, span, c.x - w / 2, c.y - h / 2, c.x + w / 2, c.y + h / 2, c.z, d, BoxFaces(sides ^ 15u));
}

void BorderBoxDraw(ShapeCache& cache, uint32_t bands, const Vec3& c, Vec3* S, double f, const float* fill,
                   bool outside) {
  if (!S) return;
  const bool hasL = bands & 1, hasT = bands & 2, hasR = bands & 4, hasB = bands & 8;
  f = std::max(0.0, std::isfinite(f) ? f : 0.0);
  f = std::min(f, (hasL && hasR) ? S->x / 2.0 : S->x);
  f = std::min(f, (hasT && hasB) ? S->y / 2.0 : S->y);
  f = std::min(f, S->y / 2.0);
  double w = S->x, h = S->y;
  const double fl = hasL ? f : 0, fr = hasR ? f : 0, ft = hasT ? f : 0, fb = hasB ? f : 0;
  if (outside) w += fl + fr, h += ft + fb;
  const double d = S->z > 0.001 ? S->z : 0;
  glPushAttrib(GL_COLOR_BUFFER_BIT | GL_ENABLE_BIT | GL_POLYGON_BIT | GL_CURRENT_BIT);
  glFrontFace(GL_CW);
  glDisable(GL_CULL_FACE);
  // The extent stays centred; the inner part moves by half the band
  // difference.
  const double x0 = c.x - w / 2, x1 = c.x + w / 2, y0 = c.y - h / 2, y1 = c.y + h / 2;
  const TextureSpan span{x0, y0, w, h};
  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  glMatrixMode(GL_MODELVIEW);
  FacePiece(cache, span, x0, y0, x0 + fl, y1, c.z, d, 15);
  FacePiece(cache, span, x1 - fr, y0, x1, y1, c.z, d, 15);
  FacePiece(cache, span, x0 + fl, y0, x1 - fr, y0 + fb, c.z, d, 15);
  FacePiece(cache, span, x0 + fl, y1 - ft, x1 - fr, y1, c.z, d, 15);
  if (fill || bands == 0) {
    if (!fill || ColorApply(fill, 1, false))
      FacePiece(cache, span, x0 + fl, y0 + fb, x1 - fr, y1 - ft, c.z, d, 15);
  }
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopAttrib();
  if (!outside) {
    S->x = static_cast<float>(std::max(0.0, S->x - fl - fr));
    S->y = static_cast<float>(std::max(0.0, S->y - ft - fb));
  }
}

ShapePlan ShapePlanGet(const OLECHAR* shape, bool textured, const Vec3& box, double border, bool flat,
                       double cornerSize) {
  ShapePlan p;
  std::u16string text = shape ? shape : u"";
  CharLowerW(text.data());
  auto starts = [&](const char16_t* word) { return text.rfind(word, 0) == 0; };
  const OLECHAR* options = text.c_str();
  int32_t bevel = -1, radius = -1, third = -1, outer = -1;
  if (starts(u"rrect")) {
    p.kind = ShapePlan::kRounded;
    p.mask = ShapeOptionsParse(options + 5, &bevel, &radius, &third, &outer);
    if (border > 0) {
      if (radius <= 0) radius = 10;
      const double pc = border * 100;
      if (bevel > 0) {
        bevel = RoundNearest(pc * 100 / bevel);
      } else {
        radius = static_cast<int32_t>(std::max<double>(radius, pc));
        bevel = RoundNearest(pc * 100 / radius);
      }
    }
    if (flat) bevel = 0;
    p.fill = bevel;
    p.corner = cornerSize >= 0 ? cornerSize : radius / 100.0;
    p.outside = outer == 1;
    p.segments = 16;
  } else if (starts(u"ogen")) {
    p.kind = ShapePlan::kRounded;
    p.mask = ShapeOptionsParse(options + 4, &bevel, &radius, &third, &outer);
    if (radius == 0) radius = 1000000;
    else if (radius < 0) radius = 25;
    if (flat) bevel = 0;
    p.fill = bevel;
    p.corner = radius / 200.0;
    p.outside = outer == 1;
    p.segments = 1;
  } else if (starts(u"hgen")) {
    p.kind = ShapePlan::kRounded;
    p.mask = ShapeOptionsParse(options + 4, &bevel, &radius, &third, &outer);
    if (flat) bevel = 0;
    p.fill = bevel;
    p.corner = 100;
    p.segments = 1;
  } else if (starts(u"trect")) {
    p.kind = ShapePlan::kBulged;
    p.mask = ShapeOptionsParse(options + 5, &third, &radius, &bevel, &outer);
    // The two numbers: the side arc angle and the top and bottom angle.
    if (p.mask == 0 && bevel >= 0) p.mask = 10;
    p.sideAngle = radius;
    p.endAngle = bevel;
  } else if (starts(u"box") && !textured) {
    p.kind = ShapePlan::kBorder;
    p.mask = ShapeOptionsParse(options + 3, &bevel, &radius, &third, &outer);
    if (p.mask == 0) p.mask = 15;
    p.border = border > 0 ? border : std::max(0, bevel) / 100.0;
    p.outside = outer != 0;
  }
  (void)box;
  return p;
}

void ShapeDraw(const OLECHAR* shape, GLTextureBase* texture, ShapeCache& cache, const Vec3* position, const Vec3& box,
               int anchor, const float* fill, double border, bool flat, double cornerSize) {
  const Vec3 at = AnchorShift(position ? *position : Vec3{}, box, anchor, 0);
  const ShapePlan plan = ShapePlanGet(shape, texture != nullptr, box, border, flat, cornerSize);
  if (texture) texture->Bind(true, GL_TEXTURE0);
  switch (plan.kind) {
    case ShapePlan::kRounded:
      RoundedBoxDraw(cache, plan.mask, at, box, plan.fill, plan.corner, plan.outside, plan.segments);
      break;
    case ShapePlan::kBulged:
      BulgedBoxDraw(cache, plan.mask, at, box, plan.sideAngle, plan.endAngle, 16);
      break;
    case ShapePlan::kBorder: {
      Vec3 size = box;
      BorderBoxDraw(cache, plan.mask, at, &size, plan.border, fill, plan.outside);
      break;
    }
    default:
      glPushMatrix();
      glTranslated(at.x, at.y, at.z);
      if (texture || box.z == 0) {
        glPushAttrib(GL_POLYGON_BIT);
        glFrontFace(GL_CCW);
        glDisable(GL_CULL_FACE);
        glScaled(box.x / 2.0, box.y / 2.0, 1);
        PlaneListGet(cache, 1, 1, 1);
        glPopAttrib();
      } else {
        glScaled(box.x / 2.0, box.y / 2.0, box.z / 2.0);
        BoxListGet(cache, true, 15, 1, 1, 0);
      }
      glPopMatrix();
      break;
  }
  if (texture) texture->Bind(false, GL_TEXTURE0);
}

void GridQuadDraw(int columns, int rows, float normalZ) {
  const int m = columns < 2 ? 1 : columns;
  const int q = rows <= 0 ? m : rows;
  glBegin(GL_QUADS);
  glNormal3f(0, 0, normalZ);
  auto vertex = [](double x, double y) {
    glTexCoord2d((x + 1) / 2, (y + 1) / 2);
    glVertex3d(x, y, 0);
  };
  for (int j = 0; j < q; ++j) {
    const double y0 = -1 + 2.0 * j / q, y1 = -1 + 2.0 * (j + 1) / q;
    for (int i = 0; i < m; ++i) {
      const double x0 = -1 + 2.0 * i / m, x1 = -1 + 2.0 * (i + 1) / m;
      vertex(x0, y0);
      vertex(x1, y0);
      vertex(x1, y1);
      vertex(x0, y1);
    }
  }
  glEnd();
}

void GradientQuadDraw(const Vec3 corners[4], const OLECHAR* text) {
  std::vector<uint32_t> c;
  const OLECHAR direction = text && *text ? ColorListParse(text, c) : 0;
  if (c.empty()) return;
  if (c.size() > 4) c.resize(4);
  while (c.size() < 4) c.push_back(c[0]);
  const uint32_t m = ColorAverage(c[0], c[1]);
  uint32_t v[4] = {c[0], c[1], c[2], c[3]};
  switch (direction) {
    case u'-': v[0] = v[1] = c[0], v[2] = v[3] = c[1]; break;
    case u'/': v[0] = c[0], v[1] = m, v[2] = c[1], v[3] = m; break;
    case u'\\': v[0] = m, v[1] = c[0], v[2] = m, v[3] = c[1]; break;
    case u'|': v[0] = c[1], v[1] = c[0], v[2] = c[0], v[3] = c[1]; break;
    default: break;
  }
  const bool translucent = std::any_of(v, v + 4, [](uint32_t x) { return (x >> 24) != 0xFF; });
  if (translucent) {
    glEnable(GL_BLEND);
    GlBlendAlphaSet();
  } else {
    glDisable(GL_BLEND);
  }
  glBegin(GL_QUADS);
  glNormal3d(0, 0, 1);
  for (int i = 0; i < 4; ++i) {
    glColor4ub(v[i] & 0xFF, (v[i] >> 8) & 0xFF, (v[i] >> 16) & 0xFF, v[i] >> 24);
    glVertex3f(corners[i].x, corners[i].y, corners[i].z);
  }
  glEnd();
}

bool ColorApply(const float rgba[4], double opacity, bool forceBlend) {
  const double a = rgba[3] * opacity;
  glColor4d(rgba[0], rgba[1], rgba[2], a);
  if (a != 1 || forceBlend) {
    glEnable(GL_BLEND);
    GlBlendAlphaSet();
  } else {
    glDisable(GL_BLEND);
  }
  return a != 0;
}

}  // namespace draw
