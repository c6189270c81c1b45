// Small shared vocabulary of the conversion code: image sizes, the colour
// matrix of a picture by the engine's rule, and the status codes of the
// image routines.
#pragma once

#include <cstdint>

#include <windows.h>

#include <runtime/pixelformats.h>

#include "video/colormatrix.h"

namespace video {

struct ImageSize {
  int32_t width;
  int32_t height;
};

// Image-library statuses (the routines' results, not HRESULTs).
inline constexpr int kStsNoErr = 0;
inline constexpr int kStsNoMem = -9;
inline constexpr int kStsNotSupported = -14;
inline constexpr int kStsSizeErr = -6;
inline constexpr int kStsNullPtr = -8;

// No routine or conversion for a pair of pixel formats.
inline constexpr HRESULT kNoConversion = static_cast<HRESULT>(0x80040201);
// A source format the mask road cannot read.
inline constexpr HRESULT kNoMaskSource = static_cast<HRESULT>(0x80040200);
// A pixel format that is not the one asked for (8-bit road).
inline constexpr HRESULT kWrongFormat = static_cast<HRESULT>(0x80040248);

// Largest width and height a conversion accepts.
inline constexpr int32_t kMaxPictureSide = 16384;

// The YUV matrix of a picture of `fcc`, `width` x `height` by the engine's
// rule: the pixel-format table's default (HDYC BT.709) or, for the other YUV
// formats, BT.709 above standard definition and BT.601 below. RGB formats
// answer BT.601 (they have none; the caller asks the YUV side).
inline ColourMatrix ColourMatrixFor(UINT32 fcc, int32_t width, int32_t height) {
  const PixelFormatFacts* f = PixelFormatFactsGet(fcc);
  if (f && f->matrix == PixelMatrix::BT709) return ColourMatrix::BT709;
  if (f && f->matrix == PixelMatrix::BT601) return ColourMatrix::BT601;
  return ColourMatrixForSize(false, width, height);
}

}  // namespace video
