// The arithmetic between an output format and the page's view: view size and
// crop insets, the frame rate asked of the page, scrolling, mouse positions
// and the copy of a painted view into a frame. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace caldre::browser {

// Crop margins as read from the "crop" text: a value above 0 is pixels, any
// other value m is the fraction -m of the view (so "10%" reads as -0.1).
struct Margins {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct Insets {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct ViewLimits {
  int width = 0;        // "width": above 0 fixes the view width
  int height = 0;       // "height"
  int widthMin = 16;    // "width.min"
  int widthMax = 1920;  // "width.max"
  int heightMin = 16;   // "height.min"
};

struct ViewGeometry {
  int width = 0, height = 0;  // the view the page paints
  Insets insets;              // cut from each edge of a paint
};

// The view for an output of outW x outH (outH may be negative: top-down):
// the picture is kept within the limits at the output's aspect, the view made
// larger by the crop so that the cut leaves the picture, its width even.
ViewGeometry ViewSizeCompute(int outWidth, int outHeight, const Margins& crop, const ViewLimits& limits);

// The frame rate asked of the page for an output rate: "force_framerate" when
// 1 or more, else the output rate to the nearest integer, doubled for fields;
// anything below 1 or above 200 gives 30.
int FrameRateCompute(double forceRate, double outputRate, bool fields);

// Scrolling per frame request: adds the speeds, takes out whole pixels
// (toward zero) and keeps the fractions.
struct ScrollAccumulator {
  double h = 0, v = 0;
  // Whole pixels to scroll now, horizontal and vertical.
  void Add(double speedH, double speedV, int* outH, int* outV);
};

// Nearest integer, halves away from zero.
int RoundHalfAway(double v);

// A mouse position of the overlay: absolute view pixels, or a fraction of the
// visible part of a view of w x h with the insets cut.
void MousePosition(bool absolute, double x, double y, int viewWidth, int viewHeight, const Insets& insets,
                   int* outX, int* outY);

// Whether a paint of w x h keeps more than 16 pixels each way after the cut
// (negative insets never fit).
bool PaintFits(int width, int height, const Insets& insets);

// Copies the visible part of a paint (BGRA rows of `srcStride` bytes) into a
// frame buffer of `dstStride` bytes per row: all rows, or in field mode the
// rows of one field (`field` 0: rows 0, 2, 4 ...; 1: rows 1, 3, 5 ...). The
// frame holds (w - left - right) x (h - top - bottom) pixels. False (nothing
// copied) when the paint does not fit (`PaintFits`).
bool PaintCopy(const uint8_t* src, int width, int height, size_t srcStride, const Insets& insets, uint8_t* dst,
               size_t dstStride, int field = -1);

}  // namespace caldre::browser
