// The CPU picture blend of the transition video mix.
#include "transitions/miximage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <runtime/mediaformat.h>

namespace {

constexpr HRESULT kFormatsDiffer = static_cast<HRESULT>(0x8004022A);
constexpr HRESULT kFormatInvalid = static_cast<HRESULT>(0x80040200);

UINT32 Family(UINT32 fcc) {
  if (fcc == eKXCC_RGB32) return eKXCC_ARGB32;
  if (fcc == eKXCC_HDYC) return eKXCC_UYVY;
  return fcc;
}

bool Refused(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_I420: case eKXCC_NV12: case eKXCC_YV12: case eKXCC_Y422: case eKXCC_Y444:
    case eKXCC_r210: case eKXCC_v210:
      return true;
    default:
      return false;
  }
}

// The first byte of display row `r` of a picture and its rows' distance.
struct Rows {
  uint8_t* base;
  int64_t step;
  Rows(void* data, const K_VID_PROPS* f) {
    int64_t row = std::abs(f->nRowBytes ? f->nRowBytes : VideoRowBytes(f->fccType, f->nWidth));
    int64_t h = std::abs(f->nHeight);
    base = static_cast<uint8_t*>(data);
    step = row;
    if (VidPropsIsBottomUp(f)) {
      base += (h - 1) * row;
      step = -row;
    }
  }
  uint8_t* At(int64_t r) const { return base + r * step; }
};

inline uint8_t Scale(uint8_t b, int w) { return uint8_t(std::min(255, (b * w + 64) >> 7)); }

}  // namespace

HRESULT MixImage(void* target, K_VID_PROPS* targetFormat, void* picture, const K_VID_PROPS* pictureFormat,
                 double opacity, CBLOBHolder<CHeapAlloc>* scratch) {
  if (!target || !targetFormat || !picture || !pictureFormat) return E_POINTER;
  if (pictureFormat->fccType == eKXCC_ARGB32 && targetFormat->fccType == eKXCC_RGB32)
    targetFormat->fccType = eKXCC_ARGB32;
  if (Refused(targetFormat->fccType) || Family(targetFormat->fccType) != Family(pictureFormat->fccType))
    return kFormatsDiffer;
  if (!VidPropsCheck(targetFormat, true) || !VidPropsCheck(pictureFormat, true)) return kFormatInvalid;

  const int64_t width = std::min(targetFormat->nWidth, pictureFormat->nWidth);
  const int64_t height = std::min(std::abs(targetFormat->nHeight), std::abs(pictureFormat->nHeight));
  double scaled = std::round(std::clamp(opacity, 0.0, 1.0) * 128.0);
  const int f = int(std::clamp(scaled, 0.0, 128.0));
  const int g = 128 - f;

  int64_t rowBytes = 0;
  const UINT32 fcc = pictureFormat->fccType;
  switch (fcc) {
    case eKXCC_RGB24: rowBytes = width * 3; break;
    case eKXCC_RGB32: case eKXCC_ARGB32: rowBytes = width * 4; break;
    case eKXCC_YUY2: case eKXCC_UYVY: case eKXCC_YVYU: case eKXCC_HDYC: rowBytes = (width / 2) * 4; break;
    default: return S_OK;
  }
  Rows dst(target, targetFormat), src(picture, pictureFormat);

  // The picture scaled by f, row by row (into the scratch block or in place).
  uint8_t* work = nullptr;
  if (scratch && (f != 128 || fcc == eKXCC_ARGB32)) {
    if (FAILED(scratch->Resize(uint64_t(rowBytes)))) return E_OUTOFMEMORY;
    work = scratch->DataAt(0);
  }
  for (int64_t r = 0; r < height; ++r) {
    uint8_t* t = dst.At(r);
    uint8_t* p = src.At(r);
    if (fcc != eKXCC_ARGB32) {
      if (g == 0) {
        std::memcpy(t, p, size_t(rowBytes));
        continue;
      }
      uint8_t* s = work ? work : p;
      for (int64_t i = 0; i < rowBytes; ++i) s[i] = Scale(p[i], f);
      for (int64_t i = 0; i < rowBytes; ++i) t[i] = uint8_t(std::min(255, Scale(t[i], g) + s[i]));
      continue;
    }
    const uint8_t* s = p;
    if (g != 0) {
      uint8_t* into = work ? work : p;
      for (int64_t i = 0; i < rowBytes; ++i) into[i] = Scale(p[i], f);
      s = into;
    }
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* sp = s + x * 4;
      uint8_t* tp = t + x * 4;
      const int keep = 255 - sp[3];
      for (int c = 0; c < 4; ++c) tp[c] = uint8_t(std::min(255, sp[c] + (tp[c] * keep + 127) / 255));
    }
  }
  return S_OK;
}
