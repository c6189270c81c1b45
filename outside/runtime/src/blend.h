// Blending pictures into pictures and filling rectangles.
#pragma once

#include <cstdint>

#include "picture.h"

namespace kxrt {

// Blends the w x h pixels of `src` starting at (sx, sy) into `dst` at
// (dx, dy), every pixel at its own alpha times `alpha` (0..1; colour formats
// without alpha count as opaque). The span must lie inside both pictures.
// `mask`, when given, is a picture of src's size whose alpha (or, without
// alpha, first component) multiplies the source alpha. The blend is "over":
// a destination with alpha keeps a + d(1 - a). False when a format cannot be
// read or written pixel by pixel.
//
// `premultiplied`: a BGRA source whose colours are premultiplied by their
// alpha (the page engine's pictures): out = s x alpha + d x (1 - a x alpha),
// the source converted to the destination's YUV in premultiplied form (its
// offsets times a). Never divided back. Ignored for sources without alpha.
bool BlendPicture(const PictureView& dst, int dx, int dy, const PictureView& src, int sx, int sy, int w, int h,
                  double alpha, const PictureView* mask, bool premultiplied = false);

// Fills the w x h pixels at (x, y) with a colour 0xAABBGGRR (red in the
// lowest byte), blended at its alpha times `alpha`.
bool FillRect(const PictureView& dst, int x, int y, int w, int h, uint32_t color, double alpha);

// Clips a span of w x h pixels placed at (x, y) to a picture of W x H;
// adjusts the source offset (sx, sy) alike. False when nothing is left.
bool ClipSpan(int W, int H, int* x, int* y, int* w, int* h, int* sx, int* sy);

}  // namespace kxrt
