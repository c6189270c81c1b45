// The conversion road of 8-bit one-channel pictures (masks).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <runtime/mediaformat.h>

#include "video/picture.h"
#include "video/rects.h"
#include "video/resize.h"

namespace video {

HRESULT ConvertFrame8(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, INT32 code) {
  if (!src || !dst || !srcProps || !dstProps) return E_POINTER;
  if (srcProps->fccType != eKXCC_RGB8 || dstProps->fccType != eKXCC_RGB8) return kWrongFormat;
  const int32_t sw = srcProps->nWidth, sh = std::abs(srcProps->nHeight);
  const int32_t dw = dstProps->nWidth, dh = std::abs(dstProps->nHeight);
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1 || sw > kMaxPictureSide || sh > kMaxPictureSide || dw > kMaxPictureSide ||
      dh > kMaxPictureSide) {
    return E_INVALIDARG;
  }
  const int32_t ss = srcProps->nRowBytes ? std::abs(srcProps->nRowBytes) : VideoRowBytes(eKXCC_RGB8, sw);
  const int32_t ds = dstProps->nRowBytes ? std::abs(dstProps->nRowBytes) : VideoRowBytes(eKXCC_RGB8, dw);
  if (ss < sw || ds < dw) return E_INVALIDARG;
  RECT sr{}, dr{};
  ScaleRectsCompute(srcProps, dstProps, &sr, &dr);
  RectNormalize(&dr, true);
  RectNormalize(&sr, true);
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (dr.left > 0 || dr.top > 0 || dr.right < dw || dr.bottom < dh) {
    for (int32_t y = 0; y < dh; ++y) std::memset(d + static_cast<int64_t>(ds) * y, 0, static_cast<size_t>(dw));
  }
  const int32_t rw = dr.right - dr.left, rh = dr.bottom - dr.top;
  if (rw <= 0 || rh <= 0) return S_OK;
  int st = 0;
  if (VidPropsFieldOrderGet(srcProps) != 0 && sh >= 2 && rh >= 2) {
    // Each field by itself: doubled steps, halved heights.
    for (int f = 0; f < 2 && st == 0; ++f) {
      st = ResizeRegionC1(s + static_cast<int64_t>(ss) * f, ipp::ImgSize{sw, (sh - f + 1) / 2}, ss * 2,
                          ImgRect{sr.left, sr.top / 2, sr.right - sr.left, (sr.bottom - sr.top) / 2},
                          d + static_cast<int64_t>(ds) * (dr.top + f) + dr.left, ds * 2, ipp::ImgSize{rw, rh / 2},
                          0, 0, code, nullptr);
    }
  } else {
    st = ResizeRegionC1(s, ipp::ImgSize{sw, sh}, ss, ImgRect{sr.left, sr.top, sr.right - sr.left, sr.bottom - sr.top},
                        d + static_cast<int64_t>(ds) * dr.top + dr.left, ds, ipp::ImgSize{rw, rh}, 0, 0, code, nullptr);
  }
  return st == 0 ? S_OK : E_FAIL;
}

}  // namespace video
