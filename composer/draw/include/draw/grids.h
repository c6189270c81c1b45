// Cell grids and face rings: a "matrix" lays its cells out in rows, columns
// and layers, a "cloud" in rows and columns at random depths, a "cube"
// shows six faces and a "polygon" or "star" a ring of faces around its
// vertical axis. Cells and faces are child elements found by generated
// names with fallbacks to shorter names and to a template child. The
// element drawing of the scene hands in what draws a cell's children.
// Draw thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <runtime/mediahelpers.h>
#include <scenes/element.h>

namespace draw {

// At most this many cells an element (a grid in the millions would stall
// the draw thread); a ring has at most 360 faces.
constexpr int64_t kGridCellsMax = 65536;
constexpr int kRingFacesMax = 360;

struct GridSize {
  int rows = 1, cols = 1, layers = 1;
  bool limited = false;  // cut to kGridCellsMax
};
// The matrix's and the cloud's sizes from "items" (default: `contentItems`
// when not negative, else 9 or 16), "rows", "cols", "layers".
GridSize MatrixSize(KScenes::CoElement* element, int contentItems);
GridSize CloudSize(KScenes::CoElement* element, int contentItems);

struct RingShape {
  int faces = 4;
  bool reversed = false;
  int step = 90;        // whole degrees
  double distance = 0;  // of each face from the centre
};
// The faces of a cube (type "cube"), "polygon" or "star" of width w.
RingShape RingShapeGet(KScenes::CoElement* element, const std::u16string& type, double width);

// Draws the children of a placed cell: (cell, its box).
using CellChildrenDraw = std::function<void(KScenes::CoElement* cell, const Vec3& box)>;

// The arranging element's child for a cell: the name, then the name cut at
// its last "." again and again, then the template (created when missing).
KScenes::ElementPtr CellFind(KScenes::CoElement* parent, const std::u16string& name, const OLECHAR* templateName);
// Not text, no attributes, no children.
bool ElementIsEmpty(KScenes::CoElement* element);

// One cell: found, placed in its box after the rotations and translation,
// its limits applied and its children drawn. False when nothing was drawn.
bool CellDraw(double t, KScenes::CoElement* parent, const Vec3& cellBox, const std::u16string& name,
              const OLECHAR* templateName, double alpha, const Vec3& translation, const Vec3& rotateBefore,
              const Vec3& rotateAfter, const CellChildrenDraw& children, KScenes::CoElement* highlight = nullptr);

// The arrangement of a "matrix", "cloud", "cube", "polygon" or "star"
// element in its placed box B; the number of cells drawn (-1 for another
// type).
int GridDraw(double t, KScenes::CoElement* element, const Vec3& box, double alpha, int contentItems,
             const CellChildrenDraw& children, KScenes::CoElement* highlight = nullptr);

}  // namespace draw
