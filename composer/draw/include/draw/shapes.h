// The geometry cache of the draw thread and its unit meshes: every mesh (a
// unit plane, a unit box, a rounded corner, a curved side) is compiled once
// into a display list under a text key holding every parameter of its
// geometry, and replayed by that key afterwards. Draw thread only.
#pragma once

#include <GL/glew.h>

#include <string>
#include <vector>

#include <runtime/mediahelpers.h>

class GLTextureBase;

namespace draw {

class ShapeCache {
 public:
  ShapeCache() = default;
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;
  ~ShapeCache() = default;  // the lists go with the context or Clear

  // The first list of the key, 0 when it is not stored; `count` receives
  // the number of lists.
  GLuint Find(const std::u16string& key, int* count = nullptr) const;
  // Stores a range under the key; a key that has one deletes its old lists
  // first.
  void Store(const std::u16string& key, GLuint list, int count);
  // Deletes every entry's lists and empties the table (draw thread, context
  // current).
  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::u16string key;
    GLuint list;
    int count;
  };
  std::vector<Entry> entries_;
};

// The unit meshes. Each replays its cached list, or compiles it (drawing
// it while it is built) and stores it; the list name is returned.
// The plane from -1 to +1 in x and y at z = 0, normal (0, 0, sign), in
// columns x rows quads ("plane-s%dx%d_%ws", "f" or "r").
GLuint PlaneListGet(ShapeCache& cache, int normalSign, int columns, int rows);
// The cube from -1 to +1 (with sides: back, right 4, left 1, bottom 2, top
// 8, front; mask 0 is all) or the front face alone at z = 0
// ("box-s%dx%dx%d-s%x").
GLuint BoxListGet(ShapeCache& cache, bool withSides, uint32_t sideMask, int columns, int rows, int third);
// A quarter of a disc (or a ring of `ringWidth` percent) of radius 1 for
// corner 0 to 3, flat or 3D ("corner-%d-s%d-%s-w%d").
GLuint CornerListGet(ShapeCache& cache, int corner, bool is3D, int ringWidth, int segments);
// A circular segment of chord 1 on side 0 to 3 with arc angle `angle`
// degrees (1 to 90), flat or 3D ("nside-%d-a%d-s%d%ws").
GLuint SideArcListGet(ShapeCache& cache, int side, bool is3D, int angle, int segments);

// Draws one shape of a shape text at `position` taken at the box's anchor
// (none: the origin), moved to the box centre: "rrect" (rounded corners:
// sides, "-b" ring width percent, "-r" radius percent, "-o" outward),
// "ogen" (cut corners), "hgen" (corners cut by half the smaller side),
// "trect" (bulged sides: side and top/bottom arc angles), "box" without a
// texture (border bands of `border`, else "-b"/100, around a centre in
// `fill`); anything else, and "box" with a texture, the plain shape (a flat
// quad with a texture or without depth, else the unit box). The texture is
// bound for the drawing and spans the whole shape. `flat` takes the ring
// off rounded shapes; `cornerSize` at or above 0 replaces the shape text's.
void ShapeDraw(const OLECHAR* shape, GLTextureBase* texture, ShapeCache& cache, const Vec3* position, const Vec3& box,
               int anchor, const float* fill = nullptr, double border = 0, bool flat = false,
               double cornerSize = -1);

// What a shape text draws (the builder and its numbers).
struct ShapePlan {
  enum Kind { kPlain, kRounded, kBulged, kBorder } kind = kPlain;
  uint32_t mask = 0;
  int fill = 0;          // rounded: ring width in percent (0: filled)
  double corner = -1;    // rounded: corner size cap
  bool outside = false;  // rounded: corners outward; border: bands outside the extent
  int segments = 16;
  int sideAngle = -1, endAngle = -1;  // bulged
  double border = 0;                  // border band width
};
ShapePlan ShapePlanGet(const OLECHAR* shape, bool textured, const Vec3& box, double border, bool flat,
                       double cornerSize);

// The composite shapes, each centred at `c` with the extent `S` (a depth
// above 0.001 extrudes the pieces): rounded corners (mask 1 lower-left,
// 2 upper-left, 4 upper-right, 8 lower-right; 0 all), `fill` the ring
// width in percent (0 or above 100: filled), corners of
// RoundedCornerSize(S, radius); bulged sides (1 left, 2 top, 4 right,
// 8 bottom; 0 left and right; angles 0 or less: 30 and 20 degrees); border
// bands (1 left, 2 top, 4 right, 8 bottom) of width f in the current
// colour with the centre in `fill` (or plain without bands); not outside,
// `S` shrinks to the inner size.
double RoundedCornerSize(const Vec3& size, double radius);
void RoundedBoxDraw(ShapeCache& cache, uint32_t corners, const Vec3& c, const Vec3& S, int fill, double radius,
                    bool outside, int segments);
void BulgedBoxDraw(ShapeCache& cache, uint32_t sides, const Vec3& c, const Vec3& S, int angleSides, int angleEnds,
                   int segments);
void BorderBoxDraw(ShapeCache& cache, uint32_t bands, const Vec3& c, Vec3* S, double f, const float* fill,
                   bool outside);

// One quad list over x and y from -1 to 1 in columns x rows cells (columns
// below 2: 1; rows of 0 or less: the columns), normal (0, 0, normalZ),
// texture coordinates ((x + 1) / 2, (y + 1) / 2).
void GridQuadDraw(int columns, int rows, float normalZ);
// A quad through four corners coloured by a colour text of up to four
// colours and a direction ("-": (c0, c0, c1, c1), "/": (c0, m, c1, m),
// "\\": (m, c0, m, c1), "|": (c1, c0, c0, c1), none: c0 to c3; m the
// mean of c0 and c1); nothing without a colour. Blending on when any alpha
// is not opaque.
void GradientQuadDraw(const Vec3 corners[4], const OLECHAR* colors);
// The colour with its alpha times `opacity` as the current colour;
// blending on when that alpha is not 1 or when forced. False when the
// alpha is 0.
bool ColorApply(const float rgba[4], double opacity, bool forceBlend);

}  // namespace draw
