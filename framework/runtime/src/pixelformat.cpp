// Pixel-format geometry: bits, row bytes, picture sizes, row and field order.
#include <cstdlib>

#include "runtime/mediaformat.h"
#include "runtime/pixelformats.h"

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

namespace {

// Bytes of a planar picture whose luma rows take `rowBytes`, by the plane
// layout of the pixel-format table (stored row bytes are not checked against
// the width here: the record is what the caller describes).
int64_t PlanarBytes(UINT32 fcc, int64_t rowBytes, int64_t height) {
  const PixelFormatFacts* f = PixelFormatFactsGet(fcc);
  if (!f || f->planes < 2) return 0;
  const int64_t rows = f->groupHeight == 2 ? (height + 1) / 2 : height;
  const int64_t chromaRow = f->planes == 2 ? (rowBytes + 1) & ~int64_t{1}
                            : (f->groupWidth == 2 ? (rowBytes + 1) / 2 : rowBytes);
  return rowBytes * height + (f->planes - 1) * chromaRow * rows;
}

}  // namespace

int64_t VideoImageSize(const PixelLayout* layout) {
  if (!layout) return 0;
  const int64_t w = layout->rowPixels != 0 ? layout->rowPixels : layout->width;
  const int64_t h = std::llabs(static_cast<int64_t>(layout->height));
  if (w <= 0) return 0;
  const UINT32 fcc = static_cast<UINT32>(layout->fcc);
  if (fcc == eKXCC_v210) return (w + 47) / 48 * 128 * h;
  // Planar pictures: the luma plane of w bytes a row and the chroma planes
  // the table gives them (NV12, I420 and YV12 1.5 bytes a pixel, Y422 2,
  // Y444 3).
  if (FourccIsPlanar(fcc)) return PlanarBytes(fcc, w, h);
  const int64_t bits = FourccBitsPerPixel(fcc);
  return (((w * bits) >> 3) + 3) / 4 * 4 * h;
}

int64_t VidPropsImageSizeGet(const K_VID_PROPS* props, bool computeRowBytes) {
  if (!props) return 0;
  K_VID_PROPS copy = *props;
  if (copy.nRowBytes == 0 || copy.nHeight == 0) VidPropsComplete(&copy, false);
  int64_t rowBytes = std::llabs(static_cast<int64_t>(copy.nRowBytes));
  if (computeRowBytes || rowBytes == 0) {
    // The table knows formats the frame paths do not accept (IYU2, RGB565,
    // RGB555) and whose row bytes VideoRowBytes leaves 0.
    const int64_t table = PixelRowBytesMin(copy.fccType, copy.nWidth);
    rowBytes = table > 0 ? table : VidPropsRowBytesGet(&copy);
  }
  const int64_t height = std::llabs(static_cast<int64_t>(copy.nHeight));
  if (FourccIsPlanar(copy.fccType)) return PlanarBytes(copy.fccType, rowBytes, height);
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

// ---------------------------------------------------------------------------
// Sizes by a row of the pixel-format table
// ---------------------------------------------------------------------------

namespace {
constexpr int64_t kFrameSideMax = 16384;
}  // namespace

uint32_t PixelFormatRowBytes(const PixelFormatFacts& row, uint32_t width) {
  if (width > kFrameSideMax) return 0;
  const uint64_t w = width;
  if (row.planar && row.yuv) return width;
  if (row.fcc == eKXCC_v210) return static_cast<uint32_t>((w + 47) / 48 * 128);
  if (row.fcc == eKXCC_r210) return static_cast<uint32_t>((w + 63) / 64 * 256);
  return static_cast<uint32_t>(((w * row.bitsPerPixel / 8) + 3) & ~uint64_t{3});
}

uint32_t PixelFormatImageSize(const PixelFormatFacts& row, uint32_t width, int32_t height) {
  const int64_t h = height < 0 ? -int64_t{height} : height;
  if (width > kFrameSideMax || h > kFrameSideMax) return 0;
  uint64_t size = uint64_t{PixelFormatRowBytes(row, width)} * static_cast<uint64_t>(h);
  if (row.planar && row.yuv && row.chromaDivX && row.chromaDivY)
    size += 2 * uint64_t{width / row.chromaDivX} * static_cast<uint64_t>(h / row.chromaDivY);
  return static_cast<uint32_t>(size);
}

INT32 PixelFormatIndexCheck(UINT32 fcc, int32_t width, int32_t height, int32_t stride) {
  if (width <= 0 || height == 0 || (stride != 0 && stride < width)) return -1;
  if (width > kFrameSideMax || height > kFrameSideMax || height < -kFrameSideMax || stride > kFrameSideMax) return -1;
  const INT32 index = FourccTableIndex(fcc);
  if (index < 0) return -1;
  const PixelFormatFacts& row = PixelFormatTable[index];
  if (width % row.chromaDivX != 0 || (stride != 0 && stride % row.chromaDivX != 0)) return -1;
  if (height % row.chromaDivY != 0) return -1;
  return index;
}

HRESULT FourccImageSizeGet(UINT32 fcc, int32_t width, int32_t height, uint32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  const INT32 index = FourccTableIndex(fcc);
  if (index < 0) return E_INVALIDARG;
  if (width < 0 || width > kFrameSideMax || height > kFrameSideMax || height < -kFrameSideMax) return E_INVALIDARG;
  *out = PixelFormatImageSize(PixelFormatTable[index], static_cast<uint32_t>(width), height);
  return S_OK;
}
