// Where the page goes in a frame: relative numbers ("50%", "100", "12px"),
// the pixel rectangle computed from "dst.x", "dst.y", "dst.w", "dst.h" and a
// frame size, and mouse positions mapped from the frame into that rectangle.
#pragma once

#include <atomic>

#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/synchro.h>
#include <typelib/types.h>

namespace overlay {

using XMLParse::CoXMLNode;

// A number with an optional unit right after it: 1 "%", 2 "px", 3 "pt",
// else 0. Leading blanks are skipped; an unreadable or empty text is 0.
struct RelativeNumber {
  double value = 0;
  int unit = 0;
};
RelativeNumber RelativeNumberParse(const OLECHAR* text);
// A percentage against a reference other than 0 is value x reference / 100;
// every other case is the value.
double RelativeNumberResolve(const RelativeNumber& n, double reference);

// The attribute at a "::" path below the node as a relative number resolved
// against `reference`; the default (found false) when it is absent.
double NodeAttributeRelativeGet(CoXMLNode* node, const OLECHAR* path, double reference, double defaultValue,
                                bool* found = nullptr);

// Rounds each edge half away from zero; values beyond the 32-bit range are
// clamped first.
RECT RectFromDoubles(double left, double top, double right, double bottom);

// The placement of one overlay: its pixel rectangle and the frame size it
// was computed for, written and read together under the placement lock.
class Placement {
 public:
  // Recomputes the rectangle when the mark is set (consuming it) or the
  // frame's width or |height| differs from the last one; true when it did.
  bool Update(const K_VID_PROPS& video, CoXMLNode* props, std::atomic<bool>& changedMark);
  RECT RectGet(SIZE* reference = nullptr);
  // Maps a position relative to the frame into one relative to the
  // rectangle; true when it lies inside (0..1 both ways). An absolute
  // event, or any event while there is no rectangle, is copied unchanged
  // and answers true.
  bool PointMap(const KX_MOUSE_EVENT& in, KX_MOUSE_EVENT* out);

 private:
  CAutoCritSec lock_;
  RECT rect_{};
  SIZE reference_{};
};

}  // namespace overlay
