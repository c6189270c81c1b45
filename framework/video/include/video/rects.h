// Conversion rectangles and picture views: which part of a source goes to
// which part of a destination (by scale type and pixel aspect), the view of
// a rectangle of a picture as a picture of its own, and the top-down
// addressing of bottom-up pictures.
#pragma once

#include <windows.h>

#include <typelib/types.h>

namespace video {

// Swaps reversed edges back when `swap` is set; flags: 1 right was left of
// left, 2 bottom was above top.
int RectNormalize(RECT* rect, bool swap);
// Grows a rectangle about its centre: each side moves out by
// (size x factor - size) / 2, truncated (a factor below 1 shrinks it).
RECT RectGrow(const RECT& rect, double factor);
inline RECT RectScale(const RECT& rect, double factor) { return RectGrow(rect, factor); }

// Mirrors a rectangle by flip bits (1 across, 2 down) by swapping its
// edges; with `combine` the bits are first combined (exclusive or) with
// the rectangle's own (right < left, bottom < top).
RECT RectFlip(const RECT& rect, int flips, bool combine);
// The bounds of a rectangle turned by `angle` degrees about (cx, cy): the
// centre widened by every turned corner, each coordinate + 0.5 truncated
// toward zero.
RECT RectRotateBounds(const RECT& rect, double angle, double cx, double cy);
// RectRotateBounds about ((right - left) / 2, (bottom - top) / 2) (integer
// halves): the centre of a rectangle that starts at (0, 0).
RECT RectRotateCentred(const RECT& rect, double angle);

// Display aspect x |height| / width; 1.0 for no format or no width.
double VidPropsPixelAspectGet(const K_VID_PROPS* props);

// Chooses the source and destination rectangles of a conversion (in: the
// wanted ones, empty for the whole picture; out: the chosen ones) by the
// scale type (the source's, else the destination's; 0 chooses) and the
// pixel aspects; margin texts ("l t r b" in pixels, 1 to 4 values) shrink
// their rectangles. True when the result does not map the whole source 1:1
// onto the whole destination. The destination rectangle comes back
// mirrored (right < left, bottom < top) when one of the two was.
bool ScaleRectsCompute(const K_VID_PROPS* src, const K_VID_PROPS* dst, RECT* srcRect, RECT* dstRect,
                       const wchar_t* srcMargins = nullptr, const wchar_t* dstMargins = nullptr);

// The format of the view of `rect` of a picture (clamped into it, even
// columns for YUV, even lines for interlaced pictures or a field), the
// pointer moved to the view's first byte in memory. `field`: -1 whole
// picture, 0 none, 1 or 2 that field. Planar or invalid formats come back
// unchanged (pointer unmoved, area 0).
K_VID_PROPS VidPropsSubRect(const K_VID_PROPS* props, const RECT* rect, BYTE** pointer, int field, double* area);
inline K_VID_PROPS* SubRectView(K_VID_PROPS* view, const K_VID_PROPS* props, const RECT* rect, BYTE** pointer,
                                int field, double* area = nullptr) {
  *view = VidPropsSubRect(props, rect, pointer, field, area);
  return view;
}

// Completes the format and addresses a bottom-up RGB picture from its top
// line with negative row bytes. `size` (optional, in/out) keeps the
// smallest width and height of every picture passed with it (start with
// 0 x 0). E_POINTER for missing arguments, E_UNEXPECTED when no row bytes
// follow from the format.
HRESULT ImagePointerPrepare(BYTE** pointer, K_VID_PROPS* props, SIZE* size);

// The rectangle a turn by `angle` degrees needs (grown about its centre by
// the larger ratio of the turned bounds to the rectangle) and that factor.
void RotatedRectFit(const RECT& rect, double angle, RECT* out, double* factor);

}  // namespace video
