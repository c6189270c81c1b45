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

void ShapeDraw(const OLECHAR* /*shape*/, GLTextureBase* texture, ShapeCache& cache, const Vec3* position,
               const Vec3& box, int anchor) {
  const Vec3 at = AnchorShift(position ? *position : Vec3{}, box, anchor, 0);
  if (texture) texture->Bind(true, GL_TEXTURE0);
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
