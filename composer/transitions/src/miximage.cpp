// The CPU picture blend of the transition video mix.
#include "transitions/miximage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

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
    case eKXCC_I420:
    case eKXCC_NV12:
    case eKXCC_YV12:
    case eKXCC_Y422:
    case eKXCC_Y444:
    case eKXCC_r210:
    case eKXCC_v210: return true;
    default: return false;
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

// t = round(t x g / 128) + round(p x f / 128), saturated, 16 bytes at a
// time (the same integer steps as the scalar rest); the bytes done.
int64_t BlendBytes(uint8_t* t, const uint8_t* p, int64_t n, int g, int f) {
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(64);
  const __m128i wg = _mm_set1_epi16(int16_t(g)), wf = _mm_set1_epi16(int16_t(f));
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto half8 = [&](__m128i a, __m128i b) {
      const __m128i x = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, wg), half), 7);
      const __m128i y = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(b, wf), half), 7);
      return _mm_add_epi16(x, y);
    };
    const __m128i lo = half8(_mm_unpacklo_epi8(tv, zero), _mm_unpacklo_epi8(pv, zero));
    const __m128i hi = half8(_mm_unpackhi_epi8(tv, zero), _mm_unpackhi_epi8(pv, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_packus_epi16(lo, hi));
  }
  return i;
}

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
    case eKXCC_RGB32:
    case eKXCC_ARGB32: rowBytes = width * 4; break;
    case eKXCC_YUY2:
    case eKXCC_UYVY:
    case eKXCC_YVYU:
    case eKXCC_HDYC: rowBytes = (width / 2) * 4; break;
    default: return S_OK;
  }
  Rows dst(target, targetFormat), src(picture, pictureFormat);

  // The picture is scaled by f on the way (into the scratch block when one
  // is given, where nothing reads it again, so the rows are fused; else in
  // place in the picture, which its owner sees).
  if (scratch && (f != 128 || fcc == eKXCC_ARGB32) && FAILED(scratch->Resize(uint64_t(rowBytes)))) return E_OUTOFMEMORY;
  const int64_t n = rowBytes;
  for (int64_t r = 0; r < height; ++r) {
    uint8_t* __restrict t = dst.At(r);
    uint8_t* __restrict p = src.At(r);
    if (fcc != eKXCC_ARGB32) {
      if (g == 0) {
        std::memcpy(t, p, size_t(n));
        continue;
      }
      if (!scratch)
        for (int64_t i = 0; i < n; ++i) p[i] = uint8_t((p[i] * f + 64) >> 7);
      const uint16_t fs = scratch ? uint16_t(f) : 128;
      int64_t i = BlendBytes(t, p, n, g, fs);
      for (; i < n; ++i) {
        const uint16_t v = uint16_t(((t[i] * g + 64) >> 7) + ((p[i] * fs + 64) >> 7));
        t[i] = uint8_t(v > 255 ? 255 : v);
      }
      continue;
    }
    if (g != 0 && !scratch)
      for (int64_t i = 0; i < n; ++i) p[i] = uint8_t((p[i] * f + 64) >> 7);
    const int fs = g != 0 && scratch ? f : 128;
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* sp = p + x * 4;
      uint8_t* tp = t + x * 4;
      const int alpha = (sp[3] * fs + 64) >> 7;
      const int keep = 255 - alpha;
      for (int c = 0; c < 4; ++c) {
        const int s = c == 3 ? alpha : (sp[c] * fs + 64) >> 7;
        tp[c] = uint8_t(std::min(255, s + (tp[c] * keep + 127) / 255));
      }
    }
  }
  return S_OK;
}
