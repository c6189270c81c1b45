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
// Field f (0 or 1) of an image: every other row from row f.
Image ImageField(const Image& image, int f);

// Unscaled conversion of the common size. `m` is the matrix of the YUV side;
// `srcFields` / `dstFields` keep 4:2:0 chroma of the two fields apart.
HRESULT ConvertImage(const Image& src, const Image& dst, ColourMatrix m, bool srcFields = false, bool dstFields = false);

// Scaled conversion: `src` into the whole of `dst`, luma (or RGB) with
// `code`, chroma with `chromaCode`; `caches` (three, optional) keep the
// resize state per plane. With `fieldsApart` each field is scaled by itself.
HRESULT ScaleImage(const Image& src, const Image& dst, int32_t code, int32_t chromaCode, ColourMatrix m,
                   bool fieldsApart = false, ResizeCache* caches = nullptr);

}  // namespace video
