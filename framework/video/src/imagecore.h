// The core the conversion roads share: a picture, or a region of one, as
// top-down planes, and the unscaled and scaled conversions between any two
// such images. Internal to framework/video.
#pragma once

#include <cstdint>

#include <windows.h>

#include "video/colormatrix.h"
#include "video/resize.h"

namespace video {

// The planar working forms of the conversion code.
inline constexpr UINT32 kPlane420 = 0xF0003000u;  // 8-bit YUV 4:2:0 planes Y, Cb, Cr
inline constexpr UINT32 kPlane422 = 0xF0005000u;  // 8-bit YUV 4:2:2 planes Y, Cb, Cr

struct Image {
  UINT32 fcc = 0;
  int32_t width = 0, height = 0;
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // Y, Cb, Cr (NV12: Y, CbCr); packed: plane 0
  int32_t step[3] = {0, 0, 0};                      // bytes from a row to the one below (may be negative)
  // Rows of the chroma planes of a planar image; 0: those of a whole
  // picture of this height. A field of 4:2:0 chroma can hold fewer than
  // its luma rows need (see ImageField).
  int32_t chromaRows = 0;
};

bool ImageIsPlanar(UINT32 fcc);  // NV12, I420, YV12, Y422, Y444, kPlane420, kPlane422
bool ImageIs420(UINT32 fcc);
// Chroma subsampling of a planar form (1 or 2).
int ImageChromaDivX(UINT32 fcc);
int ImageChromaDivY(UINT32 fcc);

// A picture in memory (first byte, K_VID_PROPS) as a top-down image: a
// bottom-up RGB picture is addressed from its last line. False for formats
// without a layout or row bytes below the minimum.
bool ImageFromPicture(const void* base, const K_VID_PROPS& props, Image* out);
// The rectangle (x, y, w, h) of an image (offsets by the plane geometry; x
// and y even for subsampled chroma).
Image ImageRegion(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h);
// The rows of the chroma planes of a planar image (0 for packed ones).
int32_t ImageChromaRows(const Image& image);
// Field f (0 or 1) of an image: every other row from row f, in every
// plane. Each plane is halved by itself: a field takes the rows of its own
// lines in each plane, so 4:2:0 chroma of a picture whose height is
// 4k + 2 (an odd number of chroma rows) gives the first field one row more
// than the second, and the second field's last luma row has no chroma row
// of its own (readers take the row above, writers leave it out).
Image ImageField(const Image& image, int f);

// Unscaled conversion of the common size. `m` is the matrix of the YUV side;
// `srcFields` / `dstFields` keep 4:2:0 chroma of the two fields apart.
HRESULT ConvertImage(const Image& src, const Image& dst, ColourMatrix m, bool srcFields = false, bool dstFields = false);

// Scaled conversion: `src` into the whole of `dst`, luma (or RGB) with
// `code`, chroma with `chromaCode`; `caches` (three, optional) keep the
// resize state per plane. With `fieldsApart` each field is scaled by itself.
// A non-zero `sharpness` sharpens (or softens) the resized luma plane of a
// YUV conversion with SharpenImage (3x3 when `threeRows`, else 3x1).
HRESULT ScaleImage(const Image& src, const Image& dst, int32_t code, int32_t chromaCode, ColourMatrix m,
                   bool fieldsApart = false, ResizeCache* caches = nullptr, int sharpness = 0, bool threeRows = false);

// The frame resize's sharpening (sharpness 1..50) or softening (-50..-1)
// filter over a picture of `bpp` bytes a pixel, in place: kernel rows
// (-1 -1 -1) (-1 60-s -1) (-1 -1 -1) over 52 - s, or (1 2 1) (2 52+s 2)
// (1 2 1) over 64 + s, field by field for an interlaced picture; with
// !threeRows only the middle row (over 58 - s or 56 + s) on every row. The
// one-pixel border keeps its unfiltered pixels; sums truncate toward zero.
void SharpenImage(uint8_t* pixels, int32_t step, int32_t width, int32_t height, int bpp, int sharpness, bool threeRows,
                  bool interlaced);

}  // namespace video
