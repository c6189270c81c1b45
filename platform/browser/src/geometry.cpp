#include "browser/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace caldre::browser {

int RoundHalfAway(double v) {
  return static_cast<int>(std::round(v));  // std::round rounds halves away from zero
}

namespace {

// View extent along one axis for a picture of `picture` pixels and margins a, b.
int ViewExtent(int picture, double a, double b) {
  double c = std::floor(picture + std::max(a, 0.0) + std::max(b, 0.0));
  double f = -(std::min(a, 0.0) + std::min(b, 0.0));
  if (f < 1) return static_cast<int>(std::floor(c / (1 - f) + 0.999));
  return static_cast<int>(c);
}

int InsetOf(double margin, int extent) {
  if (margin > 0) return static_cast<int>(margin);
  return RoundHalfAway(-margin * extent);
}

}  // namespace

ViewGeometry ViewSizeCompute(int fw, int fh, const Margins& m, const ViewLimits& lim) {
  // Picture size within the limits.
  int w = fw;
  if (lim.widthMin > w) w = lim.widthMin;
  if (lim.widthMax < w) w = lim.widthMax;
  if (w <= 0) w = std::min(fw, 1920);
  int h = std::abs(fh);
  if (lim.heightMin > h) h = lim.heightMin;

  // Keep the output's aspect: a raised width raises the height, a lowered one lowers it.
  if (fw > 0 && fh > 0) {
    double a = static_cast<double>(fw) / fh;
    if (w >= fw) {
      if (h * a > w)
        w = RoundHalfAway(h * a);
      else if (w / a > h)
        h = RoundHalfAway(w / a);
    } else {
      if (w > h * a)
        w = RoundHalfAway(h * a);
      else if (h > w / a)
        h = RoundHalfAway(w / a);
    }
  }

  ViewGeometry g;
  g.width = lim.width > 0 ? lim.width : ViewExtent(w, m.left, m.right);
  g.height = lim.height > 0 ? lim.height : ViewExtent(h, m.top, m.bottom);
  g.width = (g.width + 1) & ~1;

  g.insets.left = InsetOf(m.left, g.width);
  g.insets.right = InsetOf(m.right, g.width);
  g.insets.top = InsetOf(m.top, g.height);
  g.insets.bottom = InsetOf(m.bottom, g.height);
  if (lim.width == 0) g.insets.right = g.width - w - g.insets.left;
  if (lim.height == 0) g.insets.bottom = g.height - h - g.insets.top;
  return g;
}

int FrameRateCompute(double forceRate, double outputRate, bool fields) {
  double r = std::trunc(forceRate);
  if (!(r >= 1)) {
    r = std::round(outputRate);
    if (fields) r *= 2;
  }
  if (!(r >= 1) || r > 200) return 30;
  return static_cast<int>(r);
}

void ScrollAccumulator::Add(double speedH, double speedV, int* outH, int* outV) {
  h += speedH;
  v += speedV;
  double wh = std::trunc(h), wv = std::trunc(v);
  h -= wh;
  v -= wv;
  *outH = static_cast<int>(wh);
  *outV = static_cast<int>(wv);
}

void MousePosition(bool absolute, double x, double y, int vw, int vh, const Insets& in, int* outX, int* outY) {
  if (absolute) {
    *outX = RoundHalfAway(x);
    *outY = RoundHalfAway(y);
    return;
  }
  *outX = in.left + RoundHalfAway((vw - in.left - in.right) * x);
  *outY = in.top + RoundHalfAway((vh - in.top - in.bottom) * y);
}

bool PaintFits(int w, int h, const Insets& in) {
  if (in.left < 0 || in.top < 0 || in.right < 0 || in.bottom < 0) return false;
  // 64-bit sums: insets come from outside text and may be huge.
  int64_t cropW = int64_t(in.left) + in.right, cropH = int64_t(in.top) + in.bottom;
  return h > cropH + 16 && h > in.top && w > cropW + 16 && w > in.left;
}

bool PaintCopy(const uint8_t* src, int width, int height, size_t srcStride, const Insets& in, uint8_t* dst,
               size_t dstStride, int field) {
  if (!PaintFits(width, height, in) || srcStride < size_t(width) * 4) return false;
  const int w = width - in.left - in.right;
  const int h = height - in.top - in.bottom;
  const size_t rowBytes = size_t(w) * 4;
  if (dstStride < rowBytes) return false;
  const uint8_t* s = src + size_t(in.top) * srcStride + size_t(in.left) * 4;
  int first = 0, step = 1;
  if (field == 0 || field == 1) {
    first = field;
    step = 2;
  }
  // Whole rows back to back on both sides: one copy (large copies take the
  // library's streaming path).
  if (step == 1 && srcStride == rowBytes && dstStride == rowBytes) {
    std::memcpy(dst, s, rowBytes * size_t(h));
    return true;
  }
  for (int y = first; y < h; y += step) std::memcpy(dst + size_t(y) * dstStride, s + size_t(y) * srcStride, rowBytes);
  return true;
}

}  // namespace caldre::browser
