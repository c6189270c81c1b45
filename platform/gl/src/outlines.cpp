// Outline fonts as display lists: glyph outlines from GDI (GGO_NATIVE at
// one logical unit per design unit), curves flattened to the deviation, the
// inside tessellated by GLU with the nonzero winding rule, extruded along
// -z with walls.
#include <wingdi.h>

#include <GL/glew.h>
#include <GL/glu.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "gdi/fonts.h"
#include "gl/outlines.h"

namespace caldre::gl {
namespace {

using Point = std::array<double, 3>;
using Polyline = std::vector<Point>;

const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};

double FixedValue(const FIXED& f) {
  int32_t raw;
  std::memcpy(&raw, &f, sizeof raw);
  return raw / 65536.0;
}

// Segments for a curve whose second differences are `bend`, so that no
// chord strays more than `deviation` from it.
int Segments(double bend, double deviation) {
  const double n = std::ceil(std::sqrt(bend / deviation));
  return n < 1 ? 1 : n > 256 ? 256 : static_cast<int>(n);
}

// GGO_NATIVE records into closed polylines (design units, z 0).
void Flatten(const std::vector<uint8_t>& bytes, double deviation, std::vector<Polyline>* contours) {
  contours->clear();
  size_t at = 0;
  while (at + sizeof(TTPOLYGONHEADER) <= bytes.size()) {
    TTPOLYGONHEADER header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.cb < sizeof header || at + header.cb > bytes.size()) break;
    Polyline line;
    Point cur{FixedValue(header.pfxStart.x), FixedValue(header.pfxStart.y), 0};
    const Point start = cur;
    line.push_back(cur);
    size_t p = at + sizeof header;
    const size_t end = at + header.cb;
    while (p + 4 <= end) {
      WORD type, count;
      std::memcpy(&type, bytes.data() + p, 2);
      std::memcpy(&count, bytes.data() + p + 2, 2);
      p += 4;
      if (p + count * sizeof(POINTFX) > end) break;
      std::vector<Point> pts(count);
      for (WORD i = 0; i < count; ++i) {
        POINTFX fx;
        std::memcpy(&fx, bytes.data() + p + i * sizeof(POINTFX), sizeof fx);
        pts[i] = {FixedValue(fx.x), FixedValue(fx.y), 0};
      }
      p += count * sizeof(POINTFX);
      if (type == TT_PRIM_LINE) {
        for (const Point& q : pts) line.push_back(cur = q);
      } else if (type == TT_PRIM_QSPLINE) {
        for (size_t k = 0; k + 1 < pts.size(); ++k) {
          const Point c = pts[k];
          const Point e = k + 2 == pts.size()
                              ? pts[k + 1]
                              : Point{(pts[k][0] + pts[k + 1][0]) / 2, (pts[k][1] + pts[k + 1][1]) / 2, 0};
          const double bx = cur[0] - 2 * c[0] + e[0], by = cur[1] - 2 * c[1] + e[1];
          const int n = Segments(std::hypot(bx, by) / 4, deviation);
          for (int s = 1; s <= n; ++s) {
            const double t = static_cast<double>(s) / n, u = 1 - t;
            line.push_back({u * u * cur[0] + 2 * u * t * c[0] + t * t * e[0],
                            u * u * cur[1] + 2 * u * t * c[1] + t * t * e[1], 0});
          }
          cur = e;
        }
      } else if (type == TT_PRIM_CSPLINE) {
        for (size_t k = 0; k + 2 < pts.size(); k += 3) {
          const Point &c1 = pts[k], &c2 = pts[k + 1], &e = pts[k + 2];
          const double m = std::max(std::hypot(cur[0] - 2 * c1[0] + c2[0], cur[1] - 2 * c1[1] + c2[1]),
                                    std::hypot(c1[0] - 2 * c2[0] + e[0], c1[1] - 2 * c2[1] + e[1]));
          const int n = Segments(m * 0.75, deviation);
          for (int s = 1; s <= n; ++s) {
            const double t = static_cast<double>(s) / n, u = 1 - t;
            const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            line.push_back(
                {a * cur[0] + b * c1[0] + c * c2[0] + d * e[0], a * cur[1] + b * c1[1] + c * c2[1] + d * e[1], 0});
          }
          cur = e;
        }
      }
    }
    // Closed: a last point on the start is dropped, as are repeated points.
    Polyline clean;
    for (const Point& q : line) {
      if (clean.empty() || q[0] != clean.back()[0] || q[1] != clean.back()[1]) clean.push_back(q);
    }
    while (clean.size() > 1 && clean.back()[0] == start[0] && clean.back()[1] == start[1]) clean.pop_back();
    if (clean.size() >= 3) contours->push_back(std::move(clean));
    at += header.cb;
  }
}

// GLU's tessellation into triangles (the edge-flag callback keeps it from
// making fans and strips).
struct Tessellation {
  std::vector<Point> triangles;
  std::deque<Point> extra;  // vertices GLU made at crossings
  bool failed = false;
};

void CALLBACK OnBegin(GLenum, void*) {}
void CALLBACK OnEdgeFlag(GLboolean, void*) {}
void CALLBACK OnVertex(void* vertex, void* data) {
  static_cast<Tessellation*>(data)->triangles.push_back(*static_cast<const Point*>(vertex));
}
void CALLBACK OnEnd(void*) {}
void CALLBACK OnCombine(GLdouble coords[3], void* [4], GLfloat[4], void** out, void* data) {
  auto* t = static_cast<Tessellation*>(data);
  t->extra.push_back({coords[0], coords[1], coords[2]});
  *out = &t->extra.back();
}
void CALLBACK OnError(GLenum, void* data) { static_cast<Tessellation*>(data)->failed = true; }

// One tessellator per thread, reused.
struct Tessellator {
  GLUtesselator* tess = gluNewTess();
  Tessellator() {
    if (!tess) return;
    using Callback = void(CALLBACK*)();
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<Callback>(&OnBegin));
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<Callback>(&OnEdgeFlag));
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<Callback>(&OnVertex));
    gluTessCallback(tess, GLU_TESS_END_DATA, reinterpret_cast<Callback>(&OnEnd));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<Callback>(&OnCombine));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, reinterpret_cast<Callback>(&OnError));
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    gluTessNormal(tess, 0, 0, 1);
  }
  ~Tessellator() {
    if (tess) gluDeleteTess(tess);
  }
};

bool Tessellate(std::vector<Polyline>& contours, Tessellation* out) {
  thread_local Tessellator tessellator;
  if (!tessellator.tess) return false;
  out->triangles.clear();
  out->extra.clear();
  out->failed = false;
  gluTessBeginPolygon(tessellator.tess, out);
  for (Polyline& line : contours) {
    gluTessBeginContour(tessellator.tess);
    for (Point& p : line) gluTessVertex(tessellator.tess, p.data(), &p);
    gluTessEndContour(tessellator.tess);
  }
  gluTessEndPolygon(tessellator.tess);
  return !out->failed;
}

// The glyph's geometry in the list being compiled (em units).
void Emit(const std::vector<Polyline>& contours, const Tessellation& inside, double em, double extrusion, int format) {
  const double k = 1.0 / em;
  const double back = -extrusion;
  if (format == WGL_FONT_LINES) {
    for (const Polyline& line : contours) {
      for (double z : {0.0, back}) {
        glBegin(GL_LINE_LOOP);
        for (const Point& p : line) glVertex3d(p[0] * k, p[1] * k, z);
        glEnd();
        if (extrusion <= 0) break;
      }
    }
    return;
  }
  glBegin(GL_TRIANGLES);
  glNormal3f(0, 0, 1);
  for (const Point& p : inside.triangles) glVertex3d(p[0] * k, p[1] * k, 0);
  glEnd();
  if (extrusion <= 0) return;
  glBegin(GL_TRIANGLES);
  glNormal3f(0, 0, -1);
  for (size_t i = inside.triangles.size(); i >= 3; i -= 3) {  // reversed: facing -z
    for (size_t j = 1; j <= 3; ++j) glVertex3d(inside.triangles[i - j][0] * k, inside.triangles[i - j][1] * k, back);
  }
  glEnd();
  // Walls: which side is outside follows the outline's overall direction
  // (TrueType's outer contours run clockwise, PostScript's the other way).
  double area = 0;
  for (const Polyline& line : contours) {
    for (size_t i = 0; i < line.size(); ++i) {
      const Point &a = line[i], &b = line[(i + 1) % line.size()];
      area += a[0] * b[1] - b[0] * a[1];
    }
  }
  const bool clockwise = area < 0;
  glBegin(GL_QUADS);
  for (const Polyline& line : contours) {
    for (size_t i = 0; i < line.size(); ++i) {
      const Point &a = line[i], &b = line[(i + 1) % line.size()];
      double nx = -(b[1] - a[1]), ny = b[0] - a[0];
      const double length = std::hypot(nx, ny);
      if (length == 0) continue;
      if (!clockwise) nx = -nx, ny = -ny;
      glNormal3d(nx / length, ny / length, 0);
      if (clockwise) {
        glVertex3d(a[0] * k, a[1] * k, 0);
        glVertex3d(b[0] * k, b[1] * k, 0);
        glVertex3d(b[0] * k, b[1] * k, back);
        glVertex3d(a[0] * k, a[1] * k, back);
      } else {
        glVertex3d(a[0] * k, a[1] * k, 0);
        glVertex3d(a[0] * k, a[1] * k, back);
        glVertex3d(b[0] * k, b[1] * k, back);
        glVertex3d(b[0] * k, b[1] * k, 0);
      }
    }
  }
  glEnd();
}

// The device context to read outlines from: hdc itself when its font is
// already at one logical unit per design unit, else a memory context with
// that font.
class DesignUnitsDC {
 public:
  explicit DesignUnitsDC(HDC hdc) {
    em_ = gdi::FontEmSquare(hdc);
    if (em_ == 0) return;
    HGDIOBJ current = GetCurrentObject(hdc, OBJ_FONT);
    LOGFONTW lf{};
    if (!current || GetObjectW(current, sizeof lf, &lf) != sizeof lf) {
      em_ = 0;
      return;
    }
    if (lf.lfHeight == -static_cast<LONG>(em_) && lf.lfWidth == 0) {
      dc_ = hdc;
      return;
    }
    font_ = gdi::FontHeightCreate(current, -static_cast<LONG>(em_));
    own_ = CreateCompatibleDC(hdc);
    if (!font_ || !own_) {
      em_ = 0;
      return;
    }
    SelectObject(own_, font_);
    dc_ = own_;
  }
  ~DesignUnitsDC() {
    if (own_) DeleteDC(own_);
    if (font_) DeleteObject(font_);
  }
  DesignUnitsDC(const DesignUnitsDC&) = delete;
  DesignUnitsDC& operator=(const DesignUnitsDC&) = delete;

  HDC Get() const { return dc_; }
  double Em() const { return em_; }

 private:
  UINT em_ = 0;
  HDC dc_ = nullptr;
  HDC own_ = nullptr;
  HFONT font_ = nullptr;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Compiles list listBase + i for code i (a character or, with
// GGO_GLYPH_INDEX in `indexFlag`, a glyph index).
BOOL Build(HDC hdc, const std::vector<UINT>& codes, UINT indexFlag, DWORD listBase, FLOAT deviation, FLOAT extrusion,
           int format, LPGLYPHMETRICSFLOAT lpgmf) {
  if (!wglGetCurrentContext()) return Fail(ERROR_INVALID_HANDLE);
  if ((format != WGL_FONT_LINES && format != WGL_FONT_POLYGONS) || !(deviation >= 0) || !(extrusion >= 0))
    return Fail(ERROR_INVALID_PARAMETER);
  DesignUnitsDC design(hdc);
  if (design.Em() == 0) return Fail(ERROR_INVALID_HANDLE);
  const double em = design.Em();
  const double tolerance = deviation > 0 ? deviation * em : 1.0;
  std::vector<uint8_t> bytes;
  std::vector<Polyline> contours;
  Tessellation inside;
  for (size_t i = 0; i < codes.size(); ++i) {
    GLYPHMETRICS gm{};
    const DWORD size = GetGlyphOutlineW(design.Get(), codes[i], GGO_NATIVE | indexFlag, &gm, 0, nullptr, &kIdentity);
    if (size == GDI_ERROR) return Fail(ERROR_INVALID_PARAMETER);
    bytes.resize(size);
    if (size > 0 &&
        GetGlyphOutlineW(design.Get(), codes[i], GGO_NATIVE | indexFlag, &gm, size, bytes.data(), &kIdentity) != size)
      return Fail(ERROR_INVALID_PARAMETER);
    Flatten(bytes, tolerance, &contours);
    inside.triangles.clear();
    if (format == WGL_FONT_POLYGONS && !contours.empty() && !Tessellate(contours, &inside))
      return Fail(ERROR_INVALID_DATA);
    glNewList(static_cast<GLuint>(listBase + i), GL_COMPILE);
    Emit(contours, inside, em, extrusion, format);
    glTranslated(gm.gmCellIncX / em, gm.gmCellIncY / em, 0);
    glEndList();
    if (lpgmf) {
      GLYPHMETRICSFLOAT& m = lpgmf[i];
      m.gmfBlackBoxX = static_cast<FLOAT>(gm.gmBlackBoxX / em);
      m.gmfBlackBoxY = static_cast<FLOAT>(gm.gmBlackBoxY / em);
      m.gmfptGlyphOrigin.x = static_cast<FLOAT>(gm.gmptGlyphOrigin.x / em);
      m.gmfptGlyphOrigin.y = static_cast<FLOAT>(gm.gmptGlyphOrigin.y / em);
      m.gmfCellIncX = static_cast<FLOAT>(gm.gmCellIncX / em);
      m.gmfCellIncY = static_cast<FLOAT>(gm.gmCellIncY / em);
    }
  }
  return TRUE;
}

}  // namespace

BOOL UseFontOutlineGlyphs(HDC hdc, const UINT* glyphs, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                          int format, LPGLYPHMETRICSFLOAT lpgmf) {
  if (count > 0 && !glyphs) return Fail(ERROR_INVALID_PARAMETER);
  return Build(hdc, std::vector<UINT>(glyphs, glyphs + count), GGO_GLYPH_INDEX, listBase, deviation, extrusion, format,
               lpgmf);
}

}  // namespace caldre::gl

BOOL wglUseFontOutlinesW(HDC hdc, DWORD first, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                         int format, LPGLYPHMETRICSFLOAT lpgmf) {
  if (count > 0x110000 || first > 0x10FFFF || first + count > 0x110000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<UINT> codes(count);
  for (DWORD i = 0; i < count; ++i) codes[i] = first + i;
  return caldre::gl::Build(hdc, codes, 0, listBase, deviation, extrusion, format, lpgmf);
}

BOOL wglUseFontOutlinesA(HDC hdc, DWORD first, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                         int format, LPGLYPHMETRICSFLOAT lpgmf) {
  if (first > 255 || count > 256 - first) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<UINT> codes(count);
  for (DWORD i = 0; i < count; ++i) {
    const char byte = static_cast<char>(first + i);
    char16_t wide = 0;
    if (MultiByteToWideChar(CP_ACP, 0, &byte, 1, &wide, 1) != 1) wide = static_cast<char16_t>(first + i);
    codes[i] = wide;
  }
  return caldre::gl::Build(hdc, codes, 0, listBase, deviation, extrusion, format, lpgmf);
}
