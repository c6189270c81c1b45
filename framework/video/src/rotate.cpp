// Quarter turns of pictures in memory (Rotate90). YUV pictures turn as
// planes: packed 4:2:2 is split into Y, Cb, Cr planes and joined again,
// NV12's chroma split into two planes and merged again; each plane (each
// field of it for interlaced pictures) is resized to the turned size of its
// place in the destination when that differs, then transposed. The planes
// run as jobs beside each other.
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <runtime/mediaformat.h>
#include <runtime/pixelformats.h>

#include "video/fill.h"
#include "video/geometry.h"
#include "video/jobs.h"
#include "video/rects.h"
#include "video/resize.h"

namespace video {

namespace {

enum class Kind { None, Rgb3, Rgb4, I420, Nv12, Packed422 };

Kind KindOf(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_RGB24: return Kind::Rgb3;
    case eKXCC_RGB32:
    case eKXCC_ARGB32: return Kind::Rgb4;
    case eKXCC_I420: return Kind::I420;
    case eKXCC_NV12: return Kind::Nv12;
    case eKXCC_YUY2:
    case eKXCC_YVYU:
    case eKXCC_UYVY:
    case eKXCC_HDYC: return Kind::Packed422;
    default: return Kind::None;
  }
}

bool SameLayout(UINT32 a, UINT32 b) {
  auto norm = [](UINT32 f) { return f == eKXCC_HDYC ? static_cast<UINT32>(eKXCC_UYVY) : f; };
  return norm(a) == norm(b) || (KindOf(a) == Kind::Rgb4 && KindOf(b) == Kind::Rgb4);
}

// One plane of a picture, top row first in memory.
struct Plane {
  uint8_t* base = nullptr;
  int64_t step = 0;
  int32_t width = 0, rows = 0;
  int dx = 1, dy = 1;  // divisors of the picture's coordinates
  int channels = 1;
  bool chroma = false;
};

// Turns a block of `w` x `h` units of `ch` bytes: right (clockwise) or left.
void TurnBlock(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t w, int32_t h, int ch, bool left) {
  if (w <= 0 || h <= 0) return;
  if (ch == 1) {
    if (left) libyuv::RotatePlane270(s, static_cast<int>(ss), d, static_cast<int>(ds), w, h);
    else libyuv::RotatePlane90(s, static_cast<int>(ss), d, static_cast<int>(ds), w, h);
    return;
  }
  if (ch == 4) {
    libyuv::ARGBRotate(s, static_cast<int>(ss), d, static_cast<int>(ds), w, h,
                       left ? libyuv::kRotate270 : libyuv::kRotate90);
    return;
  }
  // Three bytes a unit: tiles of 32 x 32 keep both sides in the caches.
  for (int32_t ty = 0; ty < h; ty += 32)
    for (int32_t tx = 0; tx < w; tx += 32)
      for (int32_t y = ty; y < std::min(h, ty + 32); ++y)
        for (int32_t x = tx; x < std::min(w, tx + 32); ++x) {
          // Right: (x, y) -> (h - 1 - y, x); left: (x, y) -> (y, w - 1 - x).
          const int32_t dxp = left ? y : h - 1 - y, dyp = left ? w - 1 - x : x;
          std::memcpy(d + ds * dyp + ch * dxp, s + ss * y + ch * x, ch);
        }
}

struct Region {
  int32_t x, y, w, h;
};

// Resizes (when the sizes differ) and turns one plane region.
HRESULT PlaneTurn(const Plane& src, Region sr, const Plane& dst, Region dr, bool left, int field) {
  const uint8_t* s = src.base;
  int64_t ss = src.step;
  uint8_t* d = dst.base;
  int64_t ds = dst.step;
  int32_t srcRows = src.rows, dstRowsY = dr.y, dstH = dr.h;
  if (field >= 0) {
    s += ss * field, ss *= 2, srcRows = (src.rows - field + 1) / 2;
    sr.y = sr.y / 2, sr.h = sr.h / 2;
    d += ds * field, ds *= 2;
    dstRowsY = dr.y / 2, dstH = dr.h / 2;
    // The fields of the turned picture sit one pixel apart.
    const bool displaced = !dst.chroma && (left ? field == 1 : field == 0);
    if (displaced && dr.w > 1) dr.x += 1, dr.w -= 1;
  }
  if (sr.w <= 0 || sr.h <= 0 || dr.w <= 0 || dstH <= 0) return S_OK;
  sr.h = std::min(sr.h, srcRows - sr.y);
  uint8_t* out = d + ds * dstRowsY + static_cast<int64_t>(dst.channels) * dr.x;
  // The turned block must be dstH wide and dr.w tall before the turn.
  if (sr.w == dstH && sr.h == dr.w) {
    TurnBlock(s + ss * sr.y + static_cast<int64_t>(src.channels) * sr.x, ss, out, ds, sr.w, sr.h, src.channels, left);
    return S_OK;
  }
  const int64_t scratchStep = static_cast<int64_t>(dstH) * src.channels;
  thread_local std::vector<uint8_t> scratch;
  scratch.resize(std::max(scratch.size(), static_cast<size_t>(scratchStep * dr.w)));
  const int st = ResizeRegion(s, ipp::ImgSize{src.width, srcRows}, static_cast<int32_t>(ss),
                              ImgRect{sr.x, sr.y, sr.w, sr.h}, scratch.data(), static_cast<int32_t>(scratchStep),
                              ipp::ImgSize{dstH, dr.w}, 2, src.channels, nullptr);
  if (st != 0) return S_OK;  // the region keeps what was there
  TurnBlock(scratch.data(), scratchStep, out, ds, dstH, dr.w, src.channels, left);
  return S_OK;
}

void FillPlane(uint8_t* p, int64_t step, int32_t width, int32_t rows, uint8_t v) {
  for (int32_t r = 0; r < rows; ++r) std::memset(p + step * r, v, static_cast<size_t>(width));
}

}  // namespace

HRESULT Rotate90(const BYTE* src, BYTE* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, bool left,
                 bool interlaced) {
  if (!src || !dst || !srcProps || !dstProps) return E_INVALIDARG;
  const UINT32 sf = srcProps->fccType, df = dstProps->fccType;
  const int32_t w = srcProps->nWidth, h = std::abs(srcProps->nHeight);
  const int32_t W = dstProps->nWidth, H = std::abs(dstProps->nHeight);
  PixelPlane sp[3], dp[3];
  if (w < 1 || h < 1 || W < 1 || H < 1 || w > 16384 || h > 16384 || W > 16384 || H > 16384) return E_INVALIDARG;
  if (PixelPlanesGet(sf, w, h, srcProps->nRowBytes > 0 ? srcProps->nRowBytes : 0, sp) <= 0) return E_INVALIDARG;
  if (PixelPlanesGet(df, W, H, dstProps->nRowBytes > 0 ? dstProps->nRowBytes : 0, dp) <= 0) return E_INVALIDARG;

  // Where the turned picture goes.
  K_VID_PROPS turned = *srcProps, place = *dstProps;
  turned.nWidth = h, turned.nHeight = w, turned.nRowBytes = 0;
  std::swap(turned.nAspectX, turned.nAspectY);
  if (turned.eScaleType == 0 && place.eScaleType == 0) place.eScaleType = eKST_LetterBox;
  turned.eInterlace = place.eInterlace = eKI_Progressive;
  RECT tr{}, pr{};
  ScaleRectsCompute(&turned, &place, &tr, &pr);
  // Black around the placed picture (nothing to fill when it covers all).
  const bool covered = pr.left <= 0 && pr.top <= 0 && pr.right >= W && pr.bottom >= H;
  if (!covered) FrameFillColor(dstProps, dst, 0, 1.0);

  const Kind kind = KindOf(sf);
  if (kind == Kind::None || !SameLayout(sf, df)) return E_NOTIMPL;
  const bool yuv = kind != Kind::Rgb3 && kind != Kind::Rgb4;
  const bool sFlip = VidPropsIsBottomUp(srcProps), dFlip = VidPropsIsBottomUp(dstProps);
  auto even = [&](LONG v) { return yuv ? (v & ~1L) : v; };
  // The placed rectangle, in the destination's rows as they lie in memory.
  Region drect{static_cast<int32_t>(even(pr.left)), static_cast<int32_t>(even(pr.top)), 0, 0};
  drect.w = static_cast<int32_t>(even(pr.right)) - drect.x;
  drect.h = static_cast<int32_t>(even(pr.bottom)) - drect.y;
  if (dFlip) drect.y = H - drect.y - drect.h;
  // The source rectangle of the turned picture, back in source coordinates.
  const int32_t tl = static_cast<int32_t>(even(tr.left)), tt = static_cast<int32_t>(even(tr.top));
  const int32_t trr = static_cast<int32_t>(even(tr.right)), tb = static_cast<int32_t>(even(tr.bottom));
  Region srect = left ? Region{w - tb, tl, tb - tt, trr - tl} : Region{tt, h - trr, tb - tt, trr - tl};
  if (sFlip) srect.y = h - srect.y - srect.h;
  // A bottom-up side turns the other way in memory; sides of different
  // orientation end with the placed rows flipped.
  const bool turnLeft = left != sFlip;
  if (drect.w <= 0 || drect.h <= 0 || srect.w <= 0 || srect.h <= 0) return S_OK;

  // The planes. The scratch of a thread only grows (no page faults per call).
  thread_local std::vector<uint8_t> srcScratch, dstScratch;
  Plane s[3], d[3];
  int count = 0;
  const int32_t cw = (w + 1) / 2, CW = (W + 1) / 2;
  BYTE* const dstBase = dst;
  auto planeOf = [](const BYTE* base, const PixelPlane& p, int dx, int dy, int channels, bool chroma) {
    return Plane{const_cast<uint8_t*>(base) + p.offset, p.rowBytes, p.width, p.rows, dx, dy, channels, chroma};
  };
  switch (kind) {
    case Kind::Rgb3:
    case Kind::Rgb4: {
      const int ch = kind == Kind::Rgb3 ? 3 : 4;
      s[0] = planeOf(src, sp[0], 1, 1, ch, false);
      s[0].width = w;
      d[0] = planeOf(dst, dp[0], 1, 1, ch, false);
      d[0].width = W;
      count = 1;
      break;
    }
    case Kind::I420:
      for (int i = 0; i < 3; ++i) {
        s[i] = planeOf(src, sp[i], i ? 2 : 1, i ? 2 : 1, 1, i != 0);
        d[i] = planeOf(dst, dp[i], i ? 2 : 1, i ? 2 : 1, 1, i != 0);
      }
      count = 3;
      break;
    case Kind::Nv12: {
      const int32_t ch = (h + 1) / 2, CH = (H + 1) / 2;
      srcScratch.resize(std::max(srcScratch.size(), static_cast<size_t>(2 * cw) * ch));
      dstScratch.resize(std::max(dstScratch.size(), static_cast<size_t>(2 * CW) * CH));
      if (!covered) std::memset(dstScratch.data(), 128, static_cast<size_t>(2 * CW) * CH);
      libyuv::SplitUVPlane(src + sp[1].offset, static_cast<int>(sp[1].rowBytes), srcScratch.data(), cw,
                           srcScratch.data() + static_cast<size_t>(cw) * ch, cw, cw, ch);
      s[0] = planeOf(src, sp[0], 1, 1, 1, false);
      d[0] = planeOf(dst, dp[0], 1, 1, 1, false);
      for (int i = 0; i < 2; ++i) {
        s[1 + i] = Plane{srcScratch.data() + static_cast<size_t>(i) * cw * ch, cw, cw, ch, 2, 2, 1, true};
        d[1 + i] = Plane{dstScratch.data() + static_cast<size_t>(i) * CW * CH, CW, CW, CH, 2, 2, 1, true};
      }
      count = 3;
      break;
    }
    case Kind::Packed422: {
      srcScratch.resize(std::max(srcScratch.size(), static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * h));
      dstScratch.resize(std::max(dstScratch.size(), static_cast<size_t>(W) * H + 2 * static_cast<size_t>(CW) * H));
      if (!covered) {
        std::memset(dstScratch.data(), 16, static_cast<size_t>(W) * H);
        std::memset(dstScratch.data() + static_cast<size_t>(W) * H, 128, 2 * static_cast<size_t>(CW) * H);
      }
      uint8_t* sy = srcScratch.data();
      uint8_t* su = sy + static_cast<size_t>(w) * h;
      uint8_t* sv = su + static_cast<size_t>(cw) * h;
      const bool yFirst = sf == eKXCC_YUY2 || sf == eKXCC_YVYU;
      if (sf == eKXCC_YVYU) std::swap(su, sv);
      if (yFirst) libyuv::YUY2ToI422(src + sp[0].offset, static_cast<int>(sp[0].rowBytes), sy, w, su, cw, sv, cw, w, h);
      else libyuv::UYVYToI422(src + sp[0].offset, static_cast<int>(sp[0].rowBytes), sy, w, su, cw, sv, cw, w, h);
      if (sf == eKXCC_YVYU) std::swap(su, sv);
      uint8_t* dy = dstScratch.data();
      uint8_t* du = dy + static_cast<size_t>(W) * H;
      uint8_t* dv = du + static_cast<size_t>(CW) * H;
      s[0] = Plane{sy, w, w, h, 1, 1, 1, false};
      s[1] = Plane{su, cw, cw, h, 2, 1, 1, true};
      s[2] = Plane{sv, cw, cw, h, 2, 1, 1, true};
      d[0] = Plane{dy, W, W, H, 1, 1, 1, false};
      d[1] = Plane{du, CW, CW, H, 2, 1, 1, true};
      d[2] = Plane{dv, CW, CW, H, 2, 1, 1, true};
      count = 3;
      break;
    }
    case Kind::None: return E_NOTIMPL;
  }

  // One job per plane (per field of a plane for interlaced pictures).
  const int fields = interlaced ? 2 : 1;
  RunJobs(count * fields, [&](int job) -> HRESULT {
    const int p = job / fields, field = interlaced ? job % fields : -1;
    // Chroma regions: the planes' divisors apply to the picture's
    // coordinates; the turn exchanges the axes of the source's.
    const Region sr{srect.x / s[p].dx, srect.y / s[p].dy, srect.w / s[p].dx, srect.h / s[p].dy};
    const Region dr{drect.x / d[p].dx, drect.y / d[p].dy, drect.w / d[p].dx, drect.h / d[p].dy};
    return PlaneTurn(s[p], sr, d[p], dr, turnLeft, field);
  }, count * fields);

  if (sFlip != dFlip) {
    const int64_t step = d[0].step;
    uint8_t* top = d[0].base + step * drect.y;
    for (int32_t r = 0; r < drect.h / 2; ++r)
      std::swap_ranges(top + step * r, top + step * r + step, top + step * (drect.h - 1 - r));
  }
  if (yuv) {
    for (int p = 0; p < count; ++p) {
      const uint8_t v = d[p].chroma ? 128 : 0;
      const int32_t lead = d[p].chroma ? 1 : 2;
      if (left) FillPlane(d[p].base, d[p].step, d[p].width, std::min(2, d[p].rows), v);
      for (int32_t r = 0; r < d[p].rows; ++r) std::memset(d[p].base + d[p].step * r, v, std::min(lead, d[p].width));
    }
  }
  if (kind == Kind::Nv12) {
    libyuv::MergeUVPlane(d[1].base, static_cast<int>(d[1].step), d[2].base, static_cast<int>(d[2].step),
                         dstBase + dp[1].offset, static_cast<int>(dp[1].rowBytes), CW, d[1].rows);
  } else if (kind == Kind::Packed422) {
    uint8_t* out = dstBase + dp[0].offset;
    const int os = static_cast<int>(dp[0].rowBytes);
    if (df == eKXCC_YUY2) libyuv::I422ToYUY2(d[0].base, W, d[1].base, CW, d[2].base, CW, out, os, W, H);
    else if (df == eKXCC_YVYU) libyuv::I422ToYUY2(d[0].base, W, d[2].base, CW, d[1].base, CW, out, os, W, H);
    else libyuv::I422ToUYVY(d[0].base, W, d[1].base, CW, d[2].base, CW, out, os, W, H);
  }
  return S_OK;
}

}  // namespace video
