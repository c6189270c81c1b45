// Placement of scene elements inside their parent's box: the box from "w",
// "h", "d" (fractions of the parent's size), the position from "x", "y",
// "z" at the anchor named by "pos" or flowing after the previous sibling,
// the tilts "rh", "rv", "r"; the clip planes of "limits"; the crop window
// of an image inside its texture ("spos"). Draw thread (the model-view
// matrix stands at the parent's centre and is left at the element's).
#pragma once

#include <runtime/mediahelpers.h>
#include <scenes/element.h>

namespace draw {

// The layout state a parent keeps for its children: the previous sibling's
// near-top-left corner (x0, y0, z0) and far-bottom-right corner (x1, y1,
// z1); all zero before the first child.
struct FlowState {
  float x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;
};

// Moves a point of a box of size `box` from one anchor point to another
// (identity when both are equal).
Vec3 AnchorShift(const Vec3& point, const Vec3& box, int from, int to);

// The element's box and place (see the header): writes the box, moves the
// model-view matrix to the element's centre with its tilts and updates the
// flow state. A parent box of null counts as (2, 2, 2), a default size of
// null as (1, 1, 1). Returns the anchor code (0 for flow positions).
int ElementLayout(double t, KScenes::CoElement* element, Vec3* box, const Vec3* parent, const Vec3* defaultSize,
                  FlowState* flow);

// The clip planes of the element's "limits" ("all" when it reads as true,
// else the words "left", "right", "top", "bottom" anywhere in a text of at
// least 3 characters), from clip plane `firstPlane` on, in the element's
// current model-view frame. Returns the number of planes installed.
int ElementLimitsApply(KScenes::CoElement* element, const Vec3& box, int firstPlane);

// Places a crop window (left, top, right, bottom in texture fractions)
// inside a texture rectangle by the anchor of "spos".
FloatRect CropRectPlace(const FloatRect& crop, const FloatRect& texture, int anchor);

}  // namespace draw
