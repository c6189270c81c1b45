// Pixel-format geometry: bits, row bytes, picture sizes, row and field order.
#include <cstdlib>

#include "runtime/mediaformat.h"

UINT16 FourccBitsPerPixel(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_r210:
    case eKXCC_ARGB32:
    case eKXCC_RGB32:
      return 32;
    case eKXCC_IYU2:
    case eKXCC_Y444:
    case eKXCC_RGB24:
      return 24;
    case eKXCC_v210:
      return 20;
    case eKXCC_NV12:
    case eKXCC_Y422:
    case eKXCC_YUY2:
    case eKXCC_HDYC:
    case eKXCC_YVYU:
    case eKXCC_UYVY:
    case eKXCC_RGB565:
    case eKXCC_RGB555:
      return 16;
    case eKXCC_I420:
    case eKXCC_YV12:
      return 12;
    case eKXCC_YVU9:
      return 9;
    case eKXCC_RGB8:
      return 8;
    default:
      return 0;
  }
}

bool FourccIsPlanar(UINT32 fcc) {
  return fcc == eKXCC_I420 || fcc == eKXCC_NV12 || fcc == eKXCC_YV12 || fcc == eKXCC_Y422 || fcc == eKXCC_Y444;
}

bool FourccIsAccepted(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_r210:
    case eKXCC_v210:
    case eKXCC_NV12:
    case eKXCC_YUY2:
    case eKXCC_HDYC:
    case eKXCC_YVYU:
    case eKXCC_UYVY:
    case eKXCC_ARGB32:
    case eKXCC_RGB8:
    case eKXCC_RGB24:
    case eKXCC_RGB32:
      return true;
    default:
      return false;
  }
}

bool FccIsRGB(UINT32 fcc, bool byteRgbOnly) {
  switch (fcc) {
    case eKXCC_ARGB32:
    case eKXCC_RGB32:
    case eKXCC_RGB24:
    case eKXCC_RGB8:
      return true;
    case eKXCC_r210:
    case eKXCC_RGB565:
    case eKXCC_RGB555:
      return !byteRgbOnly;
    default:
      return false;
  }
}

INT32 VideoRowBytes(UINT32 fcc, INT32 width) {
  if (width <= 0) return 0;
  const int64_t w = width;
  int64_t bytes;
  if (fcc == eKXCC_v210) {
    bytes = (w + 47) / 48 * 128;
  } else if (FourccIsPlanar(fcc)) {
    bytes = w;
  } else if (!FourccIsAccepted(fcc)) {
    return 0;
  } else {
    const int64_t b = (w * FourccBitsPerPixel(fcc)) >> 3;
    const int64_t a = fcc == eKXCC_RGB8 ? 8 : 4;
    bytes = (b + a - 1) / a * a;
  }
  return bytes <= INT32_MAX ? static_cast<INT32>(bytes) : 0;
}

INT32 VidPropsRowBytesGet(const K_VID_PROPS* props) { return props ? VideoRowBytes(props->fccType, props->nWidth) : 0; }

int64_t VideoImageSize(const PixelLayout* layout) {
  if (!layout) return 0;
  const int64_t w = layout->rowPixels != 0 ? layout->rowPixels : layout->width;
  const int64_t h = std::llabs(static_cast<int64_t>(layout->height));
  if (w <= 0) return 0;
  const UINT32 fcc = static_cast<UINT32>(layout->fcc);
  if (fcc == eKXCC_v210) return (w + 47) / 48 * 128 * h;
  const int64_t bits = FourccBitsPerPixel(fcc);
  if (FourccIsPlanar(fcc)) return (w * h * bits) >> 3;
  return (((w * bits) >> 3) + 3) / 4 * 4 * h;
}

int64_t VidPropsImageSizeGet(const K_VID_PROPS* props, bool computeRowBytes) {
  if (!props) return 0;
  K_VID_PROPS copy = *props;
  if (copy.nRowBytes == 0 || copy.nHeight == 0) VidPropsComplete(&copy, false);
  const int64_t rowBytes = computeRowBytes ? VidPropsRowBytesGet(&copy) : std::llabs(static_cast<int64_t>(copy.nRowBytes));
  const int64_t height = std::llabs(static_cast<int64_t>(copy.nHeight));
  if (FourccIsPlanar(copy.fccType)) return rowBytes * height * 3 / 2;
  return rowBytes * height;
}

INT32 VidPropsFieldOrderGet(const K_VID_PROPS* props) {
  if (!props) return 0;
  const eKInterlace i = props->eInterlace;
  const eKInterlace s = i == eKI_Default ? VideoFormatInterlaceGet(props->eVideoFormat) : i;
  if (s == eKI_Field1First) return 1;
  if (s == eKI_Field2First) return -1;
  return 0;
}

bool VidPropsIsBottomUp(const K_VID_PROPS* props) {
  return props && FccIsRGB(props->fccType, false) && props->fccType != eKXCC_RGB8 && props->nHeight > 0 &&
         props->nRowBytes >= 0;
}
