// The frame conversion entry.
#include "video/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ipp/cpu.h>
#include <runtime/mediaformat.h>

#include "imagecore.h"
#include "video/fill.h"
#include "video/framecopy.h"
#include "video/picture.h"
#include "video/rects.h"

namespace video {

namespace {

bool Is3D(INT32 format) { return (format & 0x600) != 0; }

HRESULT Check(const K_VID_PROPS& p) {
  const int32_t h = std::abs(p.nHeight);
  if (p.nWidth < 1 || p.nWidth > kMaxPictureSide || h < 1 || h > kMaxPictureSide) return E_INVALIDARG;
  const int64_t minimum = PixelRowBytesMin(p.fccType, p.nWidth);
  if (minimum == 0) return E_INVALIDARG;
  if (p.nRowBytes != 0 && std::llabs(static_cast<int64_t>(p.nRowBytes)) < minimum) return E_INVALIDARG;
  return S_OK;
}

// Moves the rows of an image by one line: down (+1, the first row repeated)
// or up (-1, the last row repeated).
void ShiftRows(const Image& img, int dir) {
  if (img.height < 2 || dir == 0) return;
  const int planes = ImageIsPlanar(img.fcc) ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    if (!img.plane[p]) continue;
    const int32_t rows = p == 0 ? img.height : ImageChromaRows(img);
    int64_t bytes = std::abs(img.step[p]);
    if (p == 0 && !ImageIsPlanar(img.fcc)) bytes = PixelRowBytesMin(img.fcc == kPlane420 ? eKXCC_I420 : img.fcc, img.width);
    if (ImageIsPlanar(img.fcc)) bytes = p == 0 ? img.width : (ImageChromaDivX(img.fcc) == 1 || img.fcc == eKXCC_NV12 ? 2 * ((img.width + 1) / 2) : (img.width + 1) / 2);
    auto row = [&](int32_t r) { return img.plane[p] + int64_t{img.step[p]} * r; };
    if (dir > 0) {
      for (int32_t r = rows - 1; r > 0; --r) std::memmove(row(r), row(r - 1), static_cast<size_t>(bytes));
    } else {
      for (int32_t r = 0; r + 1 < rows; ++r) std::memmove(row(r), row(r + 1), static_cast<size_t>(bytes));
    }
  }
}

bool Covers(const RECT& r, const K_VID_PROPS& p) {
  return std::min(r.left, r.right) <= 0 && std::min(r.top, r.bottom) <= 0 && std::max(r.left, r.right) >= p.nWidth &&
         std::max(r.top, r.bottom) >= std::abs(p.nHeight);
}

RECT Normal(RECT r) {
  RectNormalize(&r, true);
  return r;
}

Image RegionOf(const Image& i, const RECT& r) { return ImageRegion(i, r.left, r.top, r.right - r.left, r.bottom - r.top); }

// The fast road of both roads: a format copy of equal rectangles into the
// whole-frame buffer (black around a smaller one). True when it answered
// (`hr` then holds the result); a failure falls back to scaling.
bool FastRoad(const void* src, void* whole, const K_VID_PROPS* sp, const K_VID_PROPS* dp, const RECT& sr, const RECT& dr,
              int32_t fs, int32_t fd, int threads, HRESULT* hr) {
  if (!whole || sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top) return false;
  if (fs != 0 && fd == 0) return false;
  BYTE* s = static_cast<BYTE*>(const_cast<void*>(src));
  BYTE* d = static_cast<BYTE*>(whole);
  const K_VID_PROPS sv = VidPropsSubRect(sp, &sr, &s, -1, nullptr);
  const K_VID_PROPS dv = VidPropsSubRect(dp, &dr, &d, -1, nullptr);
  if (!Covers(dr, *dp)) FrameFillColor(dp, whole, 0xFF000000u, 1.0);
  *hr = CopyFrameCC(s, d, &sv, &dv, threads);
  return *hr >= 0;
}

}  // namespace

int32_t InterpolationFromQuality(int32_t q, bool* flag, bool) {
  if (q >= 10) {
    if (flag) *flag = true;
    q -= 10;
  }
  if (q < 1) return 1;
  if (q == 3) return 2;
  if (q >= 4 && q <= 7) return 6;
  if (q >= 9) return 16;
  return q;
}

HRESULT ConvertFrame2(ConvertContext* ctx, const void* src, void* whole, void* first, void* second,
                      const K_VID_PROPS* sp, const K_VID_PROPS* dp, int32_t code) {
  if (!src || !sp || !dp || (!whole && !first && !second)) return E_POINTER;
  if (whole && sp->fccType == eKXCC_RGB8 && dp->fccType == eKXCC_RGB8) return ConvertFrame8(src, whole, sp, dp, code);
  HRESULT hr = Check(*sp);
  if (SUCCEEDED(hr)) hr = Check(*dp);
  if (FAILED(hr)) return hr;
  ipp::IppInitOnce();
  const int32_t q = code == 16 ? 16 : InterpolationFromQuality(code);
  const int32_t cq = q > 1 ? 2 : q;
  const int32_t fs = VidPropsFieldOrderGet(sp), fd = VidPropsFieldOrderGet(dp);
  const int32_t dir = (FccIsRGB(dp->fccType, false) && dp->nHeight > 0) ? -1 : 1;
  RECT sr{}, dr{};
  ScaleRectsCompute(sp, dp, &sr, &dr);
  sr = Normal(sr), dr = Normal(dr);
  const bool fieldsGiven = first || second;
  // The fast road: a format copy of equal rectangles (six jobs when one
  // side is v210).
  if (!fieldsGiven && FastRoad(src, whole, sp, dp, sr, dr, fs, fd,
                               (sp->fccType == eKXCC_v210) != (dp->fccType == eKXCC_v210) ? 6 : 1, &hr)) {
    return hr;
  }
  // The scaling road.
  Image si;
  if (!ImageFromPicture(src, *sp, &si)) return E_INVALIDARG;
  const ColourMatrix m = FccIsRGB(dp->fccType, false) ? ColourMatrixFor(sp->fccType, sp->nWidth, sp->nHeight)
                                                      : ColourMatrixFor(dp->fccType, dp->nWidth, dp->nHeight);
  const Image srcRegion = RegionOf(si, sr);
  auto target = [&](void* buffer, Image* out) -> HRESULT {
    Image di;
    if (!ImageFromPicture(buffer, *dp, &di)) return E_INVALIDARG;
    if (!Covers(dr, *dp)) FrameFillColor(dp, buffer, 0xFF000000u, 1.0);
    *out = RegionOf(di, dr);
    return S_OK;
  };
  ResizeCache* caches0 = ctx ? ctx->caches[0] : nullptr;
  ResizeCache* caches1 = ctx ? ctx->caches[1] : nullptr;
  if (fs != 0 || !whole) {
    // Fields of the source: the first in time is field 1 when field 2
    // comes first.
    const int firstField = fs < 1 ? 1 : 0;
    if (whole && fd != 0) {
      Image d;
      hr = target(whole, &d);
      if (SUCCEEDED(hr)) hr = ScaleImage(srcRegion, d, q, cq, m, true, caches0);
      if (FAILED(hr)) return hr;
      if (fs != 0 && (fs - fd) * dir != 0) ShiftRows(d, (fs - fd) * dir > 0 ? 1 : -1);
    } else if (whole && !first) {
      // A progressive destination: the first field in time, whole height.
      Image d;
      hr = target(whole, &d);
      if (SUCCEEDED(hr)) hr = ScaleImage(fs != 0 ? ImageField(srcRegion, firstField) : srcRegion, d, q, cq, m, false, caches0);
      if (FAILED(hr)) return hr;
    } else if (whole) {
      Image d;
      hr = target(whole, &d);
      if (SUCCEEDED(hr)) hr = ScaleImage(srcRegion, d, q, cq, m, fs != 0 && fd != 0, caches0);
      if (FAILED(hr)) return hr;
    }
    for (int k = 0; k < 2; ++k) {
      void* buffer = k == 0 ? first : second;
      if (!buffer) continue;
      const int field = k == 0 ? firstField : 1 - firstField;
      Image d;
      hr = target(buffer, &d);
      if (SUCCEEDED(hr)) {
        hr = ScaleImage(fs != 0 ? ImageField(srcRegion, field) : srcRegion, d, q, cq, m, false, k == 0 ? caches0 : caches1);
      }
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  Image d;
  hr = target(whole, &d);
  if (SUCCEEDED(hr)) hr = ScaleImage(srcRegion, d, q, cq, m, false, caches0);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ConvertFrame3(ConvertContext* ctx, const void* src, void* whole, void* first, void* second,
                      const K_VID_PROPS* sp, const K_VID_PROPS* dp, int32_t code) {
  if (!src || !sp || !dp || (!whole && !first && !second)) return E_POINTER;
  HRESULT hr = Check(*sp);
  if (SUCCEEDED(hr)) hr = Check(*dp);
  if (FAILED(hr)) return hr;
  ipp::IppInitOnce();
  const int32_t q = code == 16 ? 16 : InterpolationFromQuality(code);
  const int32_t fs = VidPropsFieldOrderGet(sp), fd = VidPropsFieldOrderGet(dp);
  const int32_t dir = (FccIsRGB(dp->fccType, false) && dp->nHeight > 0) ? -1 : 1;
  RECT sr{}, dr{};
  ScaleRectsCompute(sp, dp, &sr, &dr);
  sr = Normal(sr), dr = Normal(dr);
  // The fast road as in the planar road (six jobs).
  if (!first && !second && FastRoad(src, whole, sp, dp, sr, dr, fs, fd, 6, &hr)) return hr;
  const PixelLayout ls{static_cast<INT32>(sp->fccType), sp->nWidth, sp->nHeight, VidPropsRowPixels(sp)};
  const PixelLayout ld{static_cast<INT32>(dp->fccType), dp->nWidth, dp->nHeight, VidPropsRowPixels(dp)};
  int32_t swap = 0;
  if (fs != 0 && fd != 0) swap = (fs - fd) * dir > 0 ? 32 : ((fs - fd) * dir < 0 ? 64 : 0);
  const bool covers = Covers(dr, *dp);
  ImgConvertContext local[4];
  ImgConvertContext* slots = ctx ? ctx->slot : local;
  void* bySlot[4] = {nullptr, nullptr, nullptr, nullptr};
  struct Job {
    void* buffer;
    int slot;
    int32_t flags;
  };
  Job jobs[3];
  int n = 0;
  if (whole) {
    if (fs == 0) jobs[n++] = {whole, 0, 0};
    else if (fd != 0) jobs[n++] = {whole, 1, swap};
    else jobs[n++] = {whole, fs > 0 ? 2 : 3, fs > 0 ? 1 : 2};
  }
  if (first) jobs[n++] = {first, fs > 0 ? 2 : 3, fs > 0 ? 1 : 2};
  if (second) jobs[n++] = {second, fs > 0 ? 3 : 2, fs > 0 ? 2 : 1};
  if (fs == 0) {
    for (int i = 0; i < n; ++i) jobs[i].slot = 0, jobs[i].flags = 0;
  }
  for (int i = 0; i < n; ++i) {
    const Job& j = jobs[i];
    if (!covers) FrameFillColor(dp, j.buffer, 0xFF000000u, 1.0);
    if (bySlot[j.slot]) {
      std::memcpy(j.buffer, bySlot[j.slot], static_cast<size_t>(VideoImageSize(&ld)));
      continue;
    }
    hr = Img_Convert(&slots[j.slot], src, j.buffer, &ls, &ld, j.slot != 0, &sr, &dr, q, 0, j.flags);
    if (FAILED(hr)) return hr;
    bySlot[j.slot] = j.buffer;
  }
  return S_OK;
}

HRESULT ConvertVideoBuffer(ConvertContext* ctx, const void* src, void* whole, void* first, void* second,
                           const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, int32_t quality, int32_t eye) {
  if (!src || (!whole && !first && !second) || !srcProps || !dstProps) return E_POINTER;
  ipp::IppInitOnce();
  // The caller's records are checked before completion fills them in.
  for (const K_VID_PROPS* p : {srcProps, dstProps}) {
    const int64_t minimum = PixelRowBytesMin(p->fccType, p->nWidth);
    if (p->nRowBytes != 0 && minimum > 0 && std::llabs(static_cast<int64_t>(p->nRowBytes)) < minimum) return E_INVALIDARG;
  }
  K_VID_PROPS S = *srcProps, D = *dstProps;
  VidPropsComplete(&S, false);
  VidPropsComplete(&D, false);
  if (eye == -1 && Is3D(D.eVideoFormat)) {
    HRESULT hr = ConvertVideoBuffer(ctx, src, whole, first, second, srcProps, dstProps, quality, 0);
    if (SUCCEEDED(hr)) hr = ConvertVideoBuffer(ctx, src, whole, first, second, srcProps, dstProps, quality, 1);
    return hr;
  }
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d[3] = {static_cast<BYTE*>(whole), static_cast<BYTE*>(first), static_cast<BYTE*>(second)};
  auto halve = [&](K_VID_PROPS* p, int eyeIndex, auto move) {
    if (!Is3D(p->eVideoFormat)) return;
    if (p->eVideoFormat & 0x200) {
      p->nWidth /= 2;
      if (eyeIndex == 1) move(std::abs(p->nRowBytes) / 2);
    } else {
      p->nHeight /= 2;
      if (eyeIndex == 1) {
        K_VID_PROPS half = *p;
        half.eVideoFormat = eKVF_Custom;
        move(VidPropsImageSizeGet(&half, false));
      }
    }
    p->eVideoFormat = eKVF_Custom;
  };
  const int e = eye < 0 ? 0 : eye;
  halve(&S, e, [&](int64_t bytes) { s += bytes; });
  halve(&D, e, [&](int64_t bytes) {
    for (BYTE*& b : d) {
      if (b) b += bytes;
    }
  });
  HRESULT hr = Check(S);
  if (SUCCEEDED(hr)) hr = Check(D);
  if (FAILED(hr)) return hr;
  // NTSC: 486 and 480 lines share their lower lines.
  if (VideoFormatNtscClass(srcProps->eVideoFormat & 0xFF) && VideoFormatNtscClass(dstProps->eVideoFormat & 0xFF)) {
    const int32_t sh = std::abs(S.nHeight), dh = std::abs(D.nHeight);
    const int32_t diff = dh - sh;
    const int64_t drb = std::abs(D.nRowBytes ? D.nRowBytes : static_cast<INT32>(PixelRowBytesMin(D.fccType, D.nWidth)));
    const int64_t srb = std::abs(S.nRowBytes ? S.nRowBytes : static_cast<INT32>(PixelRowBytesMin(S.fccType, S.nWidth)));
    const bool dstTopDown = !VidPropsIsBottomUp(&D), srcTopDown = !VidPropsIsBottomUp(&S);
    if (diff > 0 && !FourccIsPlanar(D.fccType)) {
      for (BYTE*& b : d) {
        if (!b) continue;
        BYTE* top = dstTopDown ? b : b + drb * (dh - diff);
        FrameColorSet(D.fccType, top, drb * diff, 0, D.nWidth, dh);
        if (dstTopDown) b += drb * diff;
      }
      D.nHeight = D.nHeight < 0 ? -sh : sh;
    } else if (diff < 0 && !FourccIsPlanar(S.fccType)) {
      if (srcTopDown) s += srb * -diff;
      S.nHeight = S.nHeight < 0 ? -dh : dh;
    }
  }
  S.nRowBytes = std::abs(S.nRowBytes);
  D.nRowBytes = std::abs(D.nRowBytes);
  bool flag = false;
  const int32_t q = InterpolationFromQuality(quality, &flag);
  const bool interlacedBoth = VidPropsFieldOrderGet(srcProps) != 0 && VidPropsFieldOrderGet(dstProps) != 0;
  const int32_t code = (quality % 10 == 9 || quality >= 19) ? 16 : q;
  if (!FourccIsPlanar(S.fccType) && !FourccIsPlanar(D.fccType) &&
      (flag || (std::abs(D.nHeight) < std::abs(S.nHeight) && q > 4 && interlacedBoth))) {
    return ConvertFrame3(ctx, s, d[0], d[1], d[2], &S, &D, code);
  }
  return ConvertFrame2(ctx, s, d[0], d[1], d[2], &S, &D, code);
}

HRESULT ConvertFrameImage(ConvertContext* ctx, const void* src, void* dst, const K_VID_PROPS* sp, const K_VID_PROPS* dp,
                          int32_t quality) {
  if (!sp || !dp) return E_INVALIDARG;
  bool flag = false;
  int32_t q = InterpolationFromQuality(quality, &flag);
  const bool interlacedBoth = VidPropsFieldOrderGet(sp) != 0 && VidPropsFieldOrderGet(dp) != 0;
  if (sp->fccType != eKXCC_RGB8 && dp->fccType != eKXCC_RGB8 &&
      (flag || (std::abs(dp->nHeight) < std::abs(sp->nHeight) && q > 4 && interlacedBoth))) {
    if (q < 7) q = 6;
    return ConvertFrame3(ctx, src, dst, nullptr, nullptr, sp, dp, q);
  }
  return ConvertFrame2(ctx, src, dst, nullptr, nullptr, sp, dp, q);
}

int32_t ScalingQualityChoose(int32_t explicitValue, const K_VID_PROPS* src, const K_VID_PROPS* dst, int32_t entryKind) {
  if (explicitValue > 0) return explicitValue;
  if (!src || !dst) return 6;
  const double sh = std::fabs(static_cast<double>(src->nHeight)), dh = std::fabs(static_cast<double>(dst->nHeight));
  const bool si = VidPropsFieldOrderGet(src) != 0, di = VidPropsFieldOrderGet(dst) != 0;
  if (si && di) {
    if (sh > dh * 1.8 || entryKind >= 0) return 18;
    if (dh < sh) return 16;
  }
  if (si && !di && dst->dblRate >= src->dblRate * 1.7) return 16;
  return sh > dh * 3.0 ? 8 : 6;
}

int32_t NtscLinesMatch(const BYTE** source, BYTE** destination, K_VID_PROPS* sp, K_VID_PROPS* dp) {
  if (!sp || !dp) return 0;
  K_VID_PROPS S = *sp, D = *dp;
  VidPropsComplete(&S, false);
  VidPropsComplete(&D, false);
  BYTE* sLocal = source ? const_cast<BYTE*>(*source) : nullptr;
  BYTE* dLocal = destination ? *destination : nullptr;
  if (sLocal) ImagePointerPrepare(&sLocal, &S, nullptr);
  else if (FccIsRGB(S.fccType, false) && S.nHeight > 0) S.nRowBytes = -std::abs(S.nRowBytes);
  if (dLocal) ImagePointerPrepare(&dLocal, &D, nullptr);
  else if (FccIsRGB(D.fccType, false) && D.nHeight > 0) D.nRowBytes = -std::abs(D.nRowBytes);
  auto visible = [](const K_VID_PROPS& p) {
    const int32_t standard = std::abs(StdFormatPropsMake(p.eVideoFormat).nHeight);
    if (VideoFormatNtscClass(p.eVideoFormat)) return std::min(std::abs(p.nHeight), standard);
    return standard;
  };
  const int32_t sv = visible(S), dv = visible(D);
  const bool bothNtsc = VideoFormatNtscClass(S.eVideoFormat) && VideoFormatNtscClass(D.eVideoFormat);
  const int32_t st = bothNtsc ? std::min(sv, dv) : sv;
  const int32_t dt = dv;
  if (st != 0 && st < std::abs(S.nHeight)) {
    if (S.nRowBytes > 0 && source && *source) *source += int64_t{std::abs(S.nHeight) - st} * S.nRowBytes;
    S.nHeight = S.nHeight < 0 ? -st : st;
  }
  if (dt != 0 && dt < std::abs(D.nHeight)) {
    const int32_t e = std::abs(D.nHeight) - dt;
    const int64_t r = D.nRowBytes;
    if (destination && *destination) {
      if (r <= 0) {
        FrameColorSet(D.fccType, dLocal + (e - 1) * r, -r * e, 0, D.nWidth, std::abs(D.nHeight));
      } else {
        FrameColorSet(D.fccType, *destination, e * r, 0, D.nWidth, std::abs(D.nHeight));
        *destination += e * r;
      }
    }
    D.nHeight = D.nHeight < 0 ? -dt : dt;
  }
  if (!FccIsRGB(S.fccType, false) || !FccIsRGB(D.fccType, false)) {
    S.nWidth &= ~1;
    D.nWidth &= ~1;
  }
  if (destination && *destination && D.nWidth < dp->nWidth && (D.fccType == eKXCC_ARGB32 || D.fccType == eKXCC_RGB32)) {
    const int64_t rb = std::abs(dp->nRowBytes ? dp->nRowBytes : D.nRowBytes);
    for (int32_t r = 0; r < std::abs(D.nHeight); ++r) std::memset(*destination + rb * r + int64_t{D.nWidth} * 4, 0, 4);
  }
  *sp = S;
  *dp = D;
  return 0;
}

}  // namespace video
