// The pixel-format table and the plane layout every picture follows.
#include "runtime/pixelformats.h"

#include <typelib/types.h>

namespace {
constexpr PixelMatrix kNone = PixelMatrix::None;
constexpr PixelMatrix kSize = PixelMatrix::BySize;
constexpr PixelMatrix k709 = PixelMatrix::BT709;
}  // namespace

// fcc, bits, divisors (h, v), offsets, steps, planar, yuv |
// planes, group w, group h, group bytes, row align, rgb, alpha, depth, matrix
const PixelFormatFacts PixelFormatTable[kPixelFormatFactsCount] = {
    {eKXCC_YUY2, 16, 2, 1, {0, 1, 3}, {2, 4, 4}, 0, 1, 1, 2, 1, 4, 4, 0, 0, 8, kSize},
    {eKXCC_UYVY, 16, 2, 1, {1, 0, 2}, {2, 4, 4}, 0, 1, 1, 2, 1, 4, 4, 0, 0, 8, kSize},
    {eKXCC_YV12, 12, 2, 2, {0, 0, 0}, {1, 1, 1}, 1, 1, 3, 2, 2, 2, 1, 0, 0, 8, kSize},
    {eKXCC_YVYU, 16, 2, 1, {0, 3, 1}, {2, 4, 4}, 0, 1, 1, 2, 1, 4, 4, 0, 0, 8, kSize},
    {eKXCC_I420, 12, 2, 2, {0, 0, 0}, {1, 1, 1}, 1, 1, 3, 2, 2, 2, 1, 0, 0, 8, kSize},
    {eKXCC_IYU2, 24, 1, 1, {2, 1, 0}, {3, 3, 3}, 0, 1, 1, 1, 1, 3, 4, 0, 0, 8, kSize},
    {eKXCC_RGB32, 32, 1, 1, {2, 1, 0}, {4, 4, 4}, 0, 0, 1, 1, 1, 4, 4, 1, 0, 8, kNone},
    {eKXCC_ARGB32, 32, 1, 1, {2, 1, 0}, {4, 4, 4}, 0, 0, 1, 1, 1, 4, 4, 1, 1, 8, kNone},
    {eKXCC_RGB24, 24, 1, 1, {2, 1, 0}, {3, 3, 3}, 0, 0, 1, 1, 1, 3, 4, 1, 0, 8, kNone},
    {eKXCC_RGB565, 16, 1, 1, {1, 0, 0}, {2, 2, 2}, 0, 0, 1, 1, 1, 2, 4, 1, 0, 8, kNone},
    {eKXCC_RGB555, 16, 1, 1, {1, 0, 0}, {2, 2, 2}, 0, 0, 1, 1, 1, 2, 4, 1, 0, 8, kNone},
    {eKXCC_HDYC, 16, 2, 1, {1, 0, 2}, {2, 4, 4}, 0, 1, 1, 2, 1, 4, 4, 0, 0, 8, k709},
    {eKXCC_v210, 20, 2, 1, {1, 0, 2}, {2, 4, 4}, 0, 1, 1, 6, 1, 16, 128, 0, 0, 10, kSize},
    {eKXCC_r210, 32, 1, 1, {0, 1, 2}, {4, 4, 4}, 0, 0, 1, 1, 1, 4, 4, 1, 0, 10, kNone},
    {eKXCC_NV12, 12, 2, 2, {0, 0, 0}, {1, 1, 1}, 1, 1, 2, 2, 2, 2, 1, 0, 0, 8, kSize},
    // Beyond the known-format table.
    {eKXCC_Y422, 16, 2, 1, {0, 0, 0}, {1, 1, 1}, 1, 1, 3, 2, 1, 2, 1, 0, 0, 8, kSize},
    {eKXCC_Y444, 24, 1, 1, {0, 0, 0}, {1, 1, 1}, 1, 1, 3, 1, 1, 1, 1, 0, 0, 8, kSize},
    {eKXCC_RGB8, 8, 1, 1, {0, 0, 0}, {1, 1, 1}, 0, 0, 1, 1, 1, 1, 8, 1, 0, 8, kNone},
};

const PixelFormatFacts* PixelFormatFactsGet(UINT32 fcc) {
  for (const PixelFormatFacts& f : PixelFormatTable) {
    if (f.fcc == fcc) return &f;
  }
  return nullptr;
}

INT32 FourccTableIndex(UINT32 fcc) {
  for (INT32 i = 0; i < kKnownPixelFormatCount; ++i) {
    if (PixelFormatTable[i].fcc == fcc) return i;
  }
  return -1;
}

int64_t PixelRowBytesMin(UINT32 fcc, int64_t width) {
  const PixelFormatFacts* f = PixelFormatFactsGet(fcc);
  if (!f || width < 1) return 0;
  if (f->planar) return width;  // the luma plane: one byte a pixel
  const int64_t groups = (width + f->groupWidth - 1) / f->groupWidth;
  const int64_t bytes = groups * f->groupBytes;
  return (bytes + f->rowAlign - 1) / f->rowAlign * f->rowAlign;
}

int64_t PixelPlanesGet(UINT32 fcc, int32_t width, int32_t height, int64_t rowBytes, PixelPlane* planes) {
  const PixelFormatFacts* f = PixelFormatFactsGet(fcc);
  if (!f || width < 1) return 0;
  const int64_t minimum = PixelRowBytesMin(fcc, width);
  if (rowBytes < 0) rowBytes = -rowBytes;
  if (rowBytes == 0) rowBytes = minimum;
  if (rowBytes < minimum) return 0;
  const int64_t h = height < 0 ? -static_cast<int64_t>(height) : height;
  PixelPlane p[3];
  p[0] = {0, rowBytes, width, static_cast<int32_t>(h)};
  int64_t total = rowBytes * h;
  if (f->planes > 1) {
    const int32_t rows = static_cast<int32_t>(f->groupHeight == 2 ? (h + 1) / 2 : h);
    int64_t chromaRow = rowBytes;
    int32_t chromaWidth = width;
    if (f->planes == 2) {
      chromaWidth = 2 * ((width + 1) / 2);  // Cb, Cr pairs: an odd width still needs whole pairs
      chromaRow = (rowBytes + 1) & ~int64_t{1};
    } else if (f->groupWidth == 2) {
      chromaRow = (rowBytes + 1) / 2;
      chromaWidth = (width + 1) / 2;
    }
    for (int i = 1; i < f->planes; ++i) {
      p[i] = {total, chromaRow, chromaWidth, rows};
      total += chromaRow * rows;
    }
  }
  if (planes) {
    for (int i = 0; i < 3; ++i) planes[i] = p[i];
  }
  return total;
}
