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

// Draws a plain shape: a flat quad of the box's width and height (always
// with a texture, bound for the drawing) or, for a box with depth, the
// unit box; at `position` taken at the box's anchor (none: the origin).
// The shape kinds of the shape text ("rrect", "ogen", "hgen", "trect",
// "box") are drawn as this plain shape.
void ShapeDraw(const OLECHAR* shape, GLTextureBase* texture, ShapeCache& cache, const Vec3* position, const Vec3& box,
               int anchor);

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
