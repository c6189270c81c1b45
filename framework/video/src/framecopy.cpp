// Frame copy with pixel-format conversion.
#include "video/framecopy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <runtime/blob.h>
#include <runtime/mediaformat.h>

#include "imagecore.h"
#include "video/jobs.h"
#include "video/rects.h"
#include "video/rows.h"

namespace video {

HRESULT ConvertFrame8(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, INT32 code);

namespace {

enum class Kind { None, Bgra, Bgrx, Bgr, R210, Yuv422, V210, Gray };

struct Side {
  Kind kind = Kind::None;
  Order422 order = kOrderUYVY;
};

Side SideOf(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_ARGB32: return {Kind::Bgra};
    case eKXCC_RGB32: return {Kind::Bgrx};
    case eKXCC_RGB24: return {Kind::Bgr};
    case eKXCC_r210: return {Kind::R210};
    case eKXCC_UYVY:
    case eKXCC_HDYC: return {Kind::Yuv422, kOrderUYVY};
    case eKXCC_YUY2: return {Kind::Yuv422, kOrderYUY2};
    case eKXCC_YVYU: return {Kind::Yuv422, kOrderYVYU};
    case eKXCC_v210: return {Kind::V210};
    case eKXCC_RGB8: return {Kind::Gray};
    default: return {};
  }
}

bool IsYuv(Kind k) { return k == Kind::Yuv422 || k == Kind::V210; }
bool Is32(Kind k) { return k == Kind::Bgra || k == Kind::Bgrx; }

int64_t RowBytesOf(Kind k, int32_t width) {
  switch (k) {
    case Kind::Bgra:
    case Kind::Bgrx:
    case Kind::R210: return int64_t{4} * width;
    case Kind::Bgr: return int64_t{3} * width;
    case Kind::Yuv422: return int64_t{4} * ((width + 1) / 2);
    case Kind::V210: return int64_t{16} * ((width + 5) / 6);
    case Kind::Gray: return width;
    default: return 0;
  }
}

bool SameOrder(Order422 a, Order422 b) { return a.y0 == b.y0 && a.u == b.u && a.v == b.v; }

uint8_t LumaFull(uint8_t y) {
  const int32_t v = ((static_cast<int32_t>(y) - 16) * 255 * 2 + 219) / (219 * 2);
  return static_cast<uint8_t>(y <= 16 ? 0 : (v > 255 ? 255 : v));
}

// The row kernels of one pair, chosen once per picture.
struct RowFns {
  RowCopyFn swizzle = nullptr;      // 4:2:2 -> 4:2:2 of another order
  RowCopyFn fromV210 = nullptr;     // v210 -> the 4:2:2 destination (or UYVY)
  RowCopyFn toV210 = nullptr;       // the 4:2:2 source (or UYVY) -> v210
  Row422ToBgraFn toBgra = nullptr;  // the source's 4:2:2 order (or UYVY) -> BGRA
  RowBgraTo422Fn fromBgra = nullptr;  // BGRA -> the destination's 4:2:2 order (or UYVY)
};

RowFns RowFnsOf(const Side& ss, const Side& ds, ipp::Simd level) {
  RowFns f;
  const Order422 so = ss.kind == Kind::Yuv422 ? ss.order : kOrderUYVY;
  const Order422 dor = ds.kind == Kind::Yuv422 ? ds.order : kOrderUYVY;
  if (ss.kind == Kind::Yuv422 && ds.kind == Kind::Yuv422) f.swizzle = Row422SwizzleGet(so, dor, level);
  f.fromV210 = RowV210To422Get(ds.kind == Kind::Yuv422 ? dor : kOrderUYVY, level);
  f.toV210 = Row422ToV210Get(ss.kind == Kind::Yuv422 ? so : kOrderUYVY, level);
  f.toBgra = Row422ToBgraGet(so, level);
  f.fromBgra = RowBgraTo422Get(dor, level);
  return f;
}

// One row of any packed pair. `bgra` and `yuv` are scratch rows of at least
// 4 x width bytes (+ one group); `ahead` leads from the source row to the
// one after next (0: none), which the 4:2:2 -> BGRA rows fetch as they go.
void ConvertRow(uint8_t* d, const Side& ds, const uint8_t* s, const Side& ss, int w, const RowFns& fn,
                const YuvToRgbQ13& toRgb, const RgbToYuvQ15& toYuv, uint8_t* bgra, uint8_t* yuv, int64_t ahead) {
  // Same layout: a copy.
  if (ss.kind == ds.kind && (ss.kind != Kind::Yuv422 || SameOrder(ss.order, ds.order))) {
    std::memcpy(d, s, static_cast<size_t>(RowBytesOf(ss.kind, w)));
    return;
  }
  if (ss.kind == Kind::Bgrx && ds.kind == Kind::Bgra) return RowBgraSetAlpha(d, s, w);
  if (ss.kind == Kind::Bgra && ds.kind == Kind::Bgrx) {
    std::memcpy(d, s, static_cast<size_t>(4) * w);
    return;
  }
  // YUV to YUV.
  if (ss.kind == Kind::Yuv422 && ds.kind == Kind::Yuv422) return fn.swizzle(d, s, w);
  if (ss.kind == Kind::V210 && ds.kind == Kind::Yuv422) return fn.fromV210(d, s, w);
  if (ss.kind == Kind::Yuv422 && ds.kind == Kind::V210) return fn.toV210(d, s, w);
  // Grey masks: alpha of BGRA, mean of RGB, full-range luma of YUV.
  if (ds.kind == Kind::Gray) {
    const uint8_t* p = s;
    if (ss.kind == Kind::V210) {
      fn.fromV210(yuv, s, w);  // the destination is not 4:2:2: UYVY
      p = yuv;
    }
    if (IsYuv(ss.kind)) {
      const Order422 o = ss.kind == Kind::V210 ? kOrderUYVY : ss.order;
      for (int x = 0; x < w; ++x) d[x] = LumaFull(p[(x >> 1) * 4 + o.y0 + 2 * (x & 1)]);
      return;
    }
    if (ss.kind == Kind::Bgra) {
      for (int x = 0; x < w; ++x) d[x] = s[4 * x + 3];
      return;
    }
    if (ss.kind == Kind::Bgr) {
      for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((s[3 * x] + s[3 * x + 1] + s[3 * x + 2] + 1) / 3);
      return;
    }
    if (ss.kind == Kind::R210) {
      RowR210ToBgra(bgra, s, w);
      p = bgra;
    }
    for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((p[4 * x] + p[4 * x + 1] + p[4 * x + 2] + 1) / 3);
    return;
  }
  // Everything else meets in BGRA rows: the source's BGRA row ...
  const uint8_t* row = nullptr;
  uint8_t* target = Is32(ds.kind) ? d : bgra;
  switch (ss.kind) {
    case Kind::Bgra:
    case Kind::Bgrx: row = s; break;
    case Kind::Bgr: RowBgrToBgra(target, s, w), row = target; break;
    case Kind::R210: RowR210ToBgra(target, s, w), row = target; break;
    case Kind::Gray: RowGrayToBgra(target, s, w), row = target; break;
    case Kind::Yuv422: fn.toBgra(target, s, w, toRgb, ahead), row = target; break;
    case Kind::V210:
      fn.fromV210(yuv, s, w);  // UYVY (the destination is not 4:2:2 here)
      fn.toBgra(target, yuv, w, toRgb, 0);
      row = target;
      break;
    default: return;
  }
  // ... into the destination.
  switch (ds.kind) {
    case Kind::Bgra:
      if (row != d) RowBgraSetAlpha(d, row, w);
      return;
    case Kind::Bgrx:
      if (row != d) std::memcpy(d, row, static_cast<size_t>(4) * w);
      return;
    case Kind::Bgr: return RowBgraToBgr(d, row, w);
    case Kind::R210: return RowBgraToR210(d, row, w);
    case Kind::Yuv422: return fn.fromBgra(d, row, w, toYuv);
    case Kind::V210:
      fn.fromBgra(yuv, row, w, toYuv);  // UYVY (the source is not 4:2:2 here)
      return fn.toV210(d, yuv, w);
    default: return;
  }
}

struct Picture {
  uint8_t* base = nullptr;  // top line
  int64_t step = 0;         // bytes from a line to the one below (negative: bottom-up)
  K_VID_PROPS props{};
};

// Completes the record and checks it: E_INVALIDARG for sizes outside
// 1..16384, unknown formats and row bytes below the minimum.
HRESULT Prepare(const void* pointer, const K_VID_PROPS* in, Picture* out, SIZE* common) {
  K_VID_PROPS p = *in;
  const int32_t h = p.nHeight < 0 ? -p.nHeight : p.nHeight;
  if (p.nWidth < 1 || p.nWidth > kMaxPictureSide || h < 1 || h > kMaxPictureSide) return E_INVALIDARG;
  const int64_t minimum = PixelRowBytesMin(p.fccType, p.nWidth);
  if (minimum == 0) return E_INVALIDARG;
  const int64_t given = std::llabs(static_cast<int64_t>(p.nRowBytes));
  if (given != 0 && given < minimum) return E_INVALIDARG;
  if (given == 0) p.nRowBytes = p.nRowBytes < 0 ? -static_cast<INT32>(minimum) : static_cast<INT32>(minimum);
  BYTE* ptr = static_cast<BYTE*>(const_cast<void*>(pointer));
  const INT32 sign = p.nRowBytes < 0 ? -1 : 1;
  // A negative row step marks top-down rows already.
  if (FccIsRGB(p.fccType, false) && p.nHeight > 0 && sign > 0) {
    ptr += static_cast<int64_t>(p.nRowBytes) * (h - 1);
    p.nRowBytes = -p.nRowBytes;
  } else if (sign < 0) {
    p.nRowBytes = -p.nRowBytes;  // top-down by the sign alone
  }
  out->base = ptr;
  out->step = p.nRowBytes;
  out->props = p;
  if (common) {
    if (common->cx <= 0 || common->cx > p.nWidth) common->cx = p.nWidth;
    common->cy = common->cy <= 0 ? h : std::min<LONG>(common->cy, h);
  }
  return S_OK;
}

bool SameLayout(UINT32 a, UINT32 b) {
  auto norm = [](UINT32 f) -> UINT32 {
    if (f == eKXCC_HDYC) return eKXCC_UYVY;
    if (f == eKXCC_RGB32) return eKXCC_ARGB32;
    return f;
  };
  return norm(a) == norm(b);
}

// The matrix of a pair: the YUV side's by the engine's rule.
ColourMatrix PairMatrix(const K_VID_PROPS* sp, const K_VID_PROPS* dp) {
  const K_VID_PROPS* yuv = IsYuv(SideOf(sp->fccType).kind) || FourccIsPlanar(sp->fccType) ? sp : dp;
  return ColourMatrixFor(yuv->fccType, yuv->nWidth, yuv->nHeight);
}

HRESULT CopySingle(const void* src, void* dst, const K_VID_PROPS* sp, const K_VID_PROPS* dp, ColourMatrix m) {
  Picture s, d;
  SIZE common{0, 0};
  HRESULT hr = Prepare(src, sp, &s, &common);
  if (FAILED(hr)) return hr;
  hr = Prepare(dst, dp, &d, &common);
  if (FAILED(hr)) return hr;
  const Side ss = SideOf(s.props.fccType), ds = SideOf(d.props.fccType);
  if (ss.kind == Kind::None || ds.kind == Kind::None) return kNoConversion;
  const int32_t fs = VidPropsFieldOrderGet(sp), fd = VidPropsFieldOrderGet(dp);
  const int32_t dir = (FccIsRGB(dp->fccType, false) && dp->nHeight >= 1) ? -1 : 1;
  const int32_t shift = (fs != 0 && fd != 0) ? dir * (fd - fs) : 0;
  const int32_t w = common.cx, h = common.cy;
  const int32_t rows = shift != 0 ? h - 1 : h;
  const uint8_t* from = s.base + (shift < 0 ? s.step : 0);
  uint8_t* to = d.base + (shift > 0 ? d.step : 0);
  if (rows > 0) {
    const int st = PackedConvert(from, static_cast<int32_t>(s.step), s.props.fccType, to, static_cast<int32_t>(d.step),
                                 d.props.fccType, ImageSize{w, rows}, m);
    if (st == kStsNotSupported) return kNoConversion;
    if (st != kStsNoErr) return st == kStsNoMem ? E_OUTOFMEMORY : E_FAIL;
  }
  const size_t bytes = static_cast<size_t>(RowBytesOf(ds.kind, w));
  if (shift > 0 && h > 1) std::memcpy(d.base, d.base + d.step, bytes);
  if (shift < 0 && h > 1) std::memcpy(d.base + d.step * (h - 1), d.base + d.step * (h - 2), bytes);
  return S_OK;
}

// The record of band i of n: the lines both pictures show (the common
// height) split into n runs of consecutive lines, the first h mod n one line
// longer; band i covers the same displayed lines on both sides.
//
// Bands, not every n-th line: with interleaved lines each job's rows sit
// between rows other cores are writing, and the prefetchers running past
// a row's end pull those lines away from their writers; measured on six
// jobs of a 1080p UYVY -> YUY2 copy, a job took 35-46 us interleaved and
// 18-22 us as a band (one job's share of the one-thread copy is 18 us).
constexpr int kBandsPerThread = 4;

struct CopyJob {
  K_VID_PROPS s, d;
  const uint8_t* src;
  uint8_t* dst;
};

CopyJob CopyJobMake(const CopyJob& full, int i, int n) {
  CopyJob j = full;
  const int32_t common = std::min(std::abs(full.s.nHeight), std::abs(full.d.nHeight));
  const int32_t each = common / n, extra = common % n;
  const int32_t first = i * each + std::min(i, extra);  // first displayed line of the band
  const int32_t lines = each + (i < extra ? 1 : 0);
  auto side = [&](K_VID_PROPS* p, const uint8_t* base) -> const uint8_t* {
    const int32_t h = std::abs(p->nHeight);
    // A negative stored step marks top-down rows whatever the height says.
    const bool bottomUp = FccIsRGB(p->fccType, false) && p->nHeight > 0 && p->nRowBytes >= 0;
    const int64_t rb =
        p->nRowBytes != 0 ? std::llabs(static_cast<int64_t>(p->nRowBytes)) : PixelRowBytesMin(p->fccType, p->nWidth);
    const int64_t start = bottomUp ? h - first - lines : first;  // memory line of the band's first row
    p->nHeight = p->nHeight < 0 ? -lines : lines;
    p->nRowBytes = static_cast<INT32>(rb) * (p->nRowBytes < 0 ? -1 : 1);
    p->eInterlace = eKI_Progressive;
    p->eVideoFormat = eKVF_Custom;
    return base + rb * start;
  };
  j.src = side(&j.s, full.src);
  j.dst = const_cast<uint8_t*>(side(&j.d, full.dst));
  return j;
}

// ---------------------------------------------------------------------------
// Planar road
// ---------------------------------------------------------------------------

struct Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;  // Cb (NV12: the Cb Cr plane)
  uint8_t* v = nullptr;  // Cr
  int32_t ys = 0, us = 0, vs = 0;
  int32_t crows = 0;  // rows of the chroma planes
};

// Planes of a planar picture by the pixel-format table (YV12: Cr first in
// memory).
bool PlanesOf(const void* base, const K_VID_PROPS& p, Planes* out) {
  PixelPlane pl[3];
  const int64_t rb = std::max<int64_t>(std::llabs(static_cast<int64_t>(p.nRowBytes)), p.nWidth);
  if (PixelPlanesGet(p.fccType, p.nWidth, p.nHeight, rb, pl) == 0) return false;
  auto* b = static_cast<uint8_t*>(const_cast<void*>(base));
  out->y = b + pl[0].offset;
  out->ys = static_cast<int32_t>(pl[0].rowBytes);
  out->u = b + pl[1].offset;
  out->us = static_cast<int32_t>(pl[1].rowBytes);
  out->v = p.fccType == eKXCC_NV12 ? nullptr : b + pl[2].offset;
  out->vs = static_cast<int32_t>(pl[2].rowBytes);
  out->crows = pl[1].rows;
  if (p.fccType == eKXCC_YV12) {
    std::swap(out->u, out->v);
    std::swap(out->us, out->vs);
  }
  return true;
}

// Packed UYVY <-> planar. Planar -> UYVY: libyuv repacks the columns in
// whole blocks of 64 pixels (its rows read whole vectors); our rows do the
// rest of each row with the same arithmetic, so no read passes the end of a
// row. UYVY -> planar: our row pairs (video/rows.h).
constexpr int32_t kBlock = 64;

// Columns x0 .. w - 1 of rows r0 .. rows - 1; a row below the last chroma
// row takes that one.
void PlanarToUyvyColumns(const Planes& q, UINT32 fcc, uint8_t* d, int32_t ds, int32_t x0, int32_t w, int32_t r0,
                         int32_t rows) {
  const bool is420 = fcc != eKXCC_Y422 && fcc != eKXCC_Y444;
  for (int32_t r = r0; r < rows; ++r) {
    const uint8_t* yl = q.y + int64_t{q.ys} * r;
    const int32_t cr = std::min(is420 ? r / 2 : r, q.crows - 1);
    uint8_t* o = d + int64_t{ds} * r;
    for (int32_t x = x0; x < w; x += 2) {
      const int32_t x1 = x + 1 < w ? x + 1 : x;
      uint8_t u, v;
      switch (fcc) {
        case eKXCC_NV12:
          u = q.u[int64_t{q.us} * cr + x];
          v = q.u[int64_t{q.us} * cr + x + 1];
          break;
        case eKXCC_Y444: {
          const uint8_t* ul = q.u + int64_t{q.us} * cr;
          const uint8_t* vl = q.v + int64_t{q.vs} * cr;
          u = static_cast<uint8_t>((ul[x] + ul[x1] + 1) >> 1);
          v = static_cast<uint8_t>((vl[x] + vl[x1] + 1) >> 1);
          break;
        }
        default:
          u = q.u[int64_t{q.us} * cr + (x >> 1)];
          v = q.v[int64_t{q.vs} * cr + (x >> 1)];
          break;
      }
      uint8_t* p = o + (x >> 1) * 4;
      p[0] = u, p[1] = yl[x], p[2] = v, p[3] = yl[x1];
    }
  }
}

// Our row pairs for 4:2:0 and 4:2:2 planes (the chroma of a 4:2:0 row the
// rounded mean of its two lines'); Y444 takes each pair's chroma for both
// of its pixels.
void UyvyToPlanarRun(const uint8_t* s, int32_t ss, UINT32 fcc, const Planes& q, int32_t w, int32_t rows) {
  const RowUyvyToPlanarFn row = RowUyvyToPlanarGet(ipp::SimdLevel());
  if (fcc == eKXCC_Y444) {
    std::vector<uint8_t> half(static_cast<size_t>(w + 1) / 2 * 2);
    uint8_t* cb = half.data();
    uint8_t* cr = cb + (w + 1) / 2;
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* a = s + int64_t{ss} * r;
      row(q.y + int64_t{q.ys} * r, nullptr, cb, cr, a, a, w);
      uint8_t* u = q.u + int64_t{q.us} * r;
      uint8_t* v = q.v + int64_t{q.vs} * r;
      for (int32_t x = 0; x < w; ++x) u[x] = cb[x >> 1], v[x] = cr[x >> 1];
    }
    return;
  }
  const bool is420 = fcc != eKXCC_Y422, nv12 = fcc == eKXCC_NV12;
  for (int32_t r = 0; r < rows; r += is420 ? 2 : 1) {
    const uint8_t* a = s + int64_t{ss} * r;
    const bool pair = is420 && r + 1 < rows;
    uint8_t* y0 = q.y + int64_t{q.ys} * r;
    const int32_t cr = is420 ? r / 2 : r;
    if (cr >= q.crows) {
      // A luma row without a chroma row of its own (the last line of the
      // second field of a 4:2:0 picture of 4k + 2 lines).
      for (int32_t x = 0; x < w; ++x) y0[x] = a[2 * x + 1];
      if (pair) {
        for (int32_t x = 0; x < w; ++x) y0[q.ys + x] = a[ss + 2 * x + 1];
      }
      continue;
    }
    row(y0, pair ? y0 + q.ys : nullptr, q.u + int64_t{q.us} * cr, nv12 ? nullptr : q.v + int64_t{q.vs} * cr, a,
        pair ? a + ss : a, w);
  }
}

bool Is420(UINT32 fcc) { return fcc == eKXCC_NV12 || fcc == eKXCC_I420 || fcc == eKXCC_YV12; }

void PlanarToUyvyRun(const Planes& q, UINT32 fcc, uint8_t* d, int32_t ds, int32_t w, int32_t rows) {
  // libyuv reads the chroma row of every row it is given: it gets the rows
  // that have one.
  const int32_t covered = std::min(rows, Is420(fcc) ? 2 * q.crows : q.crows);
  const int32_t wb = w / kBlock * kBlock;
  if (wb > 0) {
    switch (fcc) {
      case eKXCC_I420:
      case eKXCC_YV12: libyuv::I420ToUYVY(q.y, q.ys, q.u, q.us, q.v, q.vs, d, ds, wb, covered); break;
      case eKXCC_Y422: libyuv::I422ToUYVY(q.y, q.ys, q.u, q.us, q.v, q.vs, d, ds, wb, covered); break;
      default: PlanarToUyvyColumns(q, fcc, d, ds, 0, wb, 0, covered); break;
    }
    if (covered < rows) PlanarToUyvyColumns(q, fcc, d, ds, 0, wb, covered, rows);
  }
  if (wb < w) PlanarToUyvyColumns(q, fcc, d, ds, wb, w, 0, rows);
}

// Field f of planes: every other row of each plane from row f.
Planes FieldOf(const Planes& p, int f) {
  Planes q = p;
  q.y += int64_t{p.ys} * f, q.ys *= 2;
  q.u += int64_t{p.us} * f, q.us *= 2;
  if (q.v) q.v += int64_t{p.vs} * f, q.vs *= 2;
  q.crows = (p.crows - f + 1) / 2;
  return q;
}

// Interlaced 4:2:0: each field's chroma from its own lines (two passes with
// doubled steps over a height rounded down to a multiple of 4; the chroma
// lines of the two fields interleave; the lines below are repeats).
void UyvyToPlanar(const uint8_t* s, int32_t ss, UINT32 fcc, const Planes& p, int32_t w, int32_t h, bool fields) {
  if (!(fields && Is420(fcc) && h >= 4)) return UyvyToPlanarRun(s, ss, fcc, p, w, h);
  const int32_t hh = h / 4 * 4;
  for (int f = 0; f < 2; ++f) UyvyToPlanarRun(s + int64_t{ss} * f, ss * 2, fcc, FieldOf(p, f), w, hh / 2);
  for (int32_t r = hh; r < h; ++r) std::memcpy(p.y + int64_t{p.ys} * r, p.y + int64_t{p.ys} * (hh - 2 + (r & 1)), w);
  // The chroma rows below repeat the row of their field above.
  const int32_t cw = fcc == eKXCC_NV12 ? 2 * ((w + 1) / 2) : (w + 1) / 2;
  for (int32_t r = hh / 2; r < std::min((h + 1) / 2, p.crows); ++r) {
    std::memcpy(p.u + int64_t{p.us} * r, p.u + int64_t{p.us} * (r - 2), static_cast<size_t>(cw));
    if (p.v) std::memcpy(p.v + int64_t{p.vs} * r, p.v + int64_t{p.vs} * (r - 2), static_cast<size_t>(cw));
  }
}

void PlanarToUyvy(const Planes& p, UINT32 fcc, uint8_t* d, int32_t ds, int32_t w, int32_t h, bool fields) {
  if (!(fields && Is420(fcc) && h >= 4)) return PlanarToUyvyRun(p, fcc, d, ds, w, h);
  const int32_t hh = h / 4 * 4;
  for (int f = 0; f < 2; ++f) PlanarToUyvyRun(FieldOf(p, f), fcc, d + int64_t{ds} * f, ds * 2, w, hh / 2);
  for (int32_t r = hh; r < h; ++r) {
    std::memcpy(d + int64_t{ds} * r, d + int64_t{ds} * (hh - 2 + (r & 1)), static_cast<size_t>(4) * ((w + 1) / 2));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Block copies and image routines
// ---------------------------------------------------------------------------

void PlaneCopy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t byteWidth, int32_t rows) {
  if (!src || !dst || byteWidth <= 0 || std::abs(srcStep) < byteWidth || std::abs(dstStep) < byteWidth) return;
  for (int32_t r = 0; r < rows; ++r) MemCopyAligned(dst + int64_t{dstStep} * r, src + int64_t{srcStep} * r, static_cast<size_t>(byteWidth));
}
int CopyPixels8(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) { return PlaneCopy(s, ss, d, ds, z.width, z.height), 0; }
int CopyPixels16(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) { return PlaneCopy(s, ss, d, ds, 2 * z.width, z.height), 0; }
int CopyPixels24(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) { return PlaneCopy(s, ss, d, ds, 3 * z.width, z.height), 0; }
int CopyPixels32(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) { return PlaneCopy(s, ss, d, ds, 4 * z.width, z.height), 0; }
int CopyRowsV210(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  const size_t bytes = static_cast<size_t>((z.width + 47) / 48 * 128);
  for (int32_t r = 0; r < z.height; ++r) std::memcpy(d + int64_t{ds} * r, s + int64_t{ss} * r, bytes);
  return 0;
}

int PackedConvert(const uint8_t* src, int32_t srcStep, UINT32 srcFcc, uint8_t* dst, int32_t dstStep, UINT32 dstFcc,
                  ImageSize size, ColourMatrix m) {
  const Side ss = SideOf(srcFcc), ds = SideOf(dstFcc);
  if (ss.kind == Kind::None || ds.kind == Kind::None) return kStsNotSupported;
  if (!src || !dst) return kStsNullPtr;
  if (size.width <= 0 || size.height <= 0) return kStsSizeErr;
  const ipp::Simd level = ipp::SimdLevel();
  // Scratch rows only for the pairs that meet in a BGRA or 4:2:2 row (not
  // for copies and 4:2:2 / v210 repacking); written before they are read.
  const bool direct = (ss.kind == ds.kind && (ss.kind != Kind::Yuv422 || SameOrder(ss.order, ds.order))) ||
                      (ss.kind == Kind::Yuv422 && (ds.kind == Kind::Yuv422 || ds.kind == Kind::V210)) ||
                      (ss.kind == Kind::V210 && ds.kind == Kind::Yuv422);
  std::unique_ptr<uint8_t[]> scratch;
  if (!direct) {
    scratch.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size.width + 8) * 8 + 64]);
    if (!scratch) return kStsNoMem;
  }
  uint8_t* bgra = scratch.get();
  uint8_t* yuv = direct ? nullptr : scratch.get() + static_cast<size_t>(size.width + 8) * 4 + 32;
  const YuvToRgbQ13& toRgb = YuvToRgbOf(m);
  const RgbToYuvQ15& toYuv = RgbToYuvOf(m);
  const RowFns fn = RowFnsOf(ss, ds, level);
  for (int32_t r = 0; r < size.height; ++r) {
    const int64_t ahead = r + 2 < size.height ? int64_t{srcStep} * 2 : 0;
    ConvertRow(dst + int64_t{dstStep} * r, ds, src + int64_t{srcStep} * r, ss, size.width, fn, toRgb, toYuv, bgra, yuv,
               ahead);
  }
  return kStsNoErr;
}

int BGRToCbYCr422_709CSC_8u_C4C2R(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  return PackedConvert(s, ss, eKXCC_ARGB32, d, ds, eKXCC_HDYC, z, ColourMatrix::BT709);
}
int CbYCr422ToBGR_709CSC_8u_C2C4R(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  return PackedConvert(s, ss, eKXCC_HDYC, d, ds, eKXCC_ARGB32, z, ColourMatrix::BT709);
}
int UyvyToV210(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  return PackedConvert(s, ss, eKXCC_UYVY, d, ds, eKXCC_v210, z, ColourMatrix::BT601);
}
int Yuy2ToV210(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  return PackedConvert(s, ss, eKXCC_YUY2, d, ds, eKXCC_v210, z, ColourMatrix::BT601);
}
int V210ToUyvy(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ImageSize z) {
  return PackedConvert(s, ss, eKXCC_v210, d, ds, eKXCC_UYVY, z, ColourMatrix::BT601);
}

// ---------------------------------------------------------------------------
// Frame copies
// ---------------------------------------------------------------------------

HRESULT CopyFrameCC(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps,
                    INT32 threads) {
  if (!src || !dst || !srcProps || !dstProps) return E_INVALIDARG;
  ipp::IppInitOnce();
  if (FourccIsPlanar(srcProps->fccType) || FourccIsPlanar(dstProps->fccType)) {
    return CopyFramePlanar(src, dst, srcProps, dstProps);
  }
  if (dstProps->fccType == eKXCC_RGB8 && srcProps->fccType != eKXCC_RGB8) {
    return CopyFrameToMask(src, srcProps, dstProps, dst);
  }
  const int32_t fs = VidPropsFieldOrderGet(srcProps), fd = VidPropsFieldOrderGet(dstProps);
  if (threads <= 1 || SameLayout(srcProps->fccType, dstProps->fccType) || fs * fd < 0) {
    return CopySingle(src, dst, srcProps, dstProps, PairMatrix(srcProps, dstProps));
  }
  // Check both pictures before anything runs.
  Picture check;
  HRESULT hr = Prepare(src, srcProps, &check, nullptr);
  if (SUCCEEDED(hr)) hr = Prepare(dst, dstProps, &check, nullptr);
  if (FAILED(hr)) return hr;
  const int32_t hs = std::abs(srcProps->nHeight), hd = std::abs(dstProps->nHeight);
  const int n = std::min<int>(threads, std::min(hs, hd));
  const ColourMatrix m = PairMatrix(srcProps, dstProps);
  if (n <= 1) return CopySingle(src, dst, srcProps, dstProps, m);
  // n threads share kBandsPerThread x n bands: threads the pool starts late
  // still find work, and none waits long for another's last band.
  const int bands = std::min(n * kBandsPerThread, std::min(hs, hd));
  const CopyJob full{*srcProps, *dstProps, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst)};
  return RunJobs(
      bands,
      [&](int i) {
        const CopyJob j = CopyJobMake(full, i, bands);
        return CopySingle(j.src, j.dst, &j.s, &j.d, m);
      },
      n);
}

HRESULT CopyFramePlanar(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps) {
  if (!src || !dst || !srcProps || !dstProps) return E_INVALIDARG;
  if (!FourccIsPlanar(srcProps->fccType) && !FourccIsPlanar(dstProps->fccType)) return E_INVALIDARG;
  Picture s, d;
  HRESULT hr = Prepare(src, srcProps, &s, nullptr);
  if (SUCCEEDED(hr)) hr = Prepare(dst, dstProps, &d, nullptr);
  if (FAILED(hr)) return hr;
  // Plane copies for equal layouts, libyuv's repacking between 4:2:2 and
  // 4:2:0, 4:2:2 rows where the matrix is involved (ConvertImage).
  Image si, di;
  if (!ImageFromPicture(src, *srcProps, &si) || !ImageFromPicture(dst, *dstProps, &di)) return E_INVALIDARG;
  hr = ConvertImage(si, di, PairMatrix(srcProps, dstProps), VidPropsFieldOrderGet(srcProps) != 0,
                    VidPropsFieldOrderGet(dstProps) != 0);
  return hr == S_FALSE ? S_OK : hr;
}

HRESULT CopyFrameToMask(const void* src, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, void* dst) {
  if (!src || !srcProps || !dstProps || !dst) return E_POINTER;
  Picture s, d;
  SIZE common{0, 0};
  HRESULT hr = Prepare(src, srcProps, &s, &common);
  if (SUCCEEDED(hr)) hr = Prepare(dst, dstProps, &d, nullptr);
  if (FAILED(hr)) return hr;
  if (FourccIsPlanar(s.props.fccType)) return CopyFramePlanar(src, dst, srcProps, dstProps);
  const Side ss = SideOf(s.props.fccType);
  if (ss.kind == Kind::None) return kNoMaskSource;
  const int32_t sw = s.props.nWidth, sh = std::abs(s.props.nHeight);
  const int32_t dw = d.props.nWidth, dh = std::abs(d.props.nHeight);
  if (sw == dw && sh == dh) {
    const int st = PackedConvert(s.base, static_cast<int32_t>(s.step), s.props.fccType, d.base, static_cast<int32_t>(d.step),
                                 eKXCC_RGB8, ImageSize{sw, sh}, ColourMatrix::BT601);
    return st == kStsNoErr ? S_OK : E_FAIL;
  }
  // Another size: the mask at the source's size, then resized linearly.
  std::vector<uint8_t> mask(static_cast<size_t>(sw) * sh);
  if (PackedConvert(s.base, static_cast<int32_t>(s.step), s.props.fccType, mask.data(), sw, eKXCC_RGB8, ImageSize{sw, sh},
                    ColourMatrix::BT601) != kStsNoErr) {
    return E_FAIL;
  }
  K_VID_PROPS mp{};
  mp.fccType = static_cast<eKXCC>(eKXCC_RGB8);
  mp.nWidth = sw;
  mp.nHeight = -sh;
  mp.nRowBytes = sw;
  K_VID_PROPS dp = *dstProps;
  dp.nHeight = -std::abs(dp.nHeight);
  dp.nRowBytes = static_cast<INT32>(d.step);
  return ConvertFrame8(mask.data(), d.base, &mp, &dp, 2);
}

}  // namespace video

// ---------------------------------------------------------------------------
// Images: the shared core of the conversion roads
// ---------------------------------------------------------------------------

namespace video {

namespace {

// The pixel format a working form is laid out like.
UINT32 LayoutFcc(UINT32 fcc) {
  if (fcc == kPlane420) return eKXCC_I420;
  if (fcc == kPlane422) return eKXCC_Y422;
  return fcc;
}

Planes PlanesOfImage(const Image& i) {
  Planes p;
  p.y = i.plane[0], p.u = i.plane[1], p.v = i.plane[2];
  p.ys = i.step[0], p.us = i.step[1], p.vs = i.step[2];
  p.crows = ImageChromaRows(i);
  return p;
}

}  // namespace

bool ImageIsPlanar(UINT32 fcc) { return FourccIsPlanar(LayoutFcc(fcc)); }
bool ImageIs420(UINT32 fcc) { return Is420(LayoutFcc(fcc)); }
int ImageChromaDivX(UINT32 fcc) { return LayoutFcc(fcc) == eKXCC_Y444 ? 1 : 2; }
int ImageChromaDivY(UINT32 fcc) { return ImageIs420(fcc) ? 2 : 1; }

int32_t ImageChromaRows(const Image& image) {
  if (!ImageIsPlanar(image.fcc)) return 0;
  if (image.chromaRows > 0) return image.chromaRows;
  const int dy = ImageChromaDivY(image.fcc);
  return (image.height + dy - 1) / dy;
}

bool ImageFromPicture(const void* base, const K_VID_PROPS& props, Image* out) {
  Picture p;
  if (!base || FAILED(Prepare(base, &props, &p, nullptr))) return false;
  Image i;
  i.fcc = p.props.fccType;
  i.width = p.props.nWidth;
  i.height = std::abs(p.props.nHeight);
  if (FourccIsPlanar(i.fcc)) {
    Planes q;
    if (!PlanesOf(base, p.props, &q)) return false;
    i.plane[0] = q.y, i.plane[1] = q.u, i.plane[2] = q.v;
    i.step[0] = q.ys, i.step[1] = q.us, i.step[2] = q.vs;
  } else {
    i.plane[0] = p.base;
    i.step[0] = static_cast<int32_t>(p.step);
  }
  *out = i;
  return true;
}

Image ImageRegion(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h) {
  Image r = image;
  r.width = w, r.height = h;
  if (ImageIsPlanar(image.fcc)) {
    const int dx = ImageChromaDivX(image.fcc), dy = ImageChromaDivY(image.fcc);
    // The chroma rows the region's lines use, within the image's.
    r.chromaRows = std::max(0, std::min(h > 0 ? (y + h - 1) / dy - y / dy + 1 : 0, ImageChromaRows(image) - y / dy));
    r.plane[0] += int64_t{image.step[0]} * y + x;
    const UINT32 f = LayoutFcc(image.fcc);
    if (f == eKXCC_NV12) {
      r.plane[1] += int64_t{image.step[1]} * (y / dy) + (x / 2) * 2;
    } else {
      for (int p = 1; p < 3; ++p) r.plane[p] += int64_t{image.step[p]} * (y / dy) + x / dx;
    }
    return r;
  }
  int64_t dx;
  switch (SideOf(image.fcc).kind) {
    case Kind::V210: dx = x / 6 * 16; break;
    case Kind::Yuv422: dx = (x / 2) * 4; break;
    default: dx = static_cast<int64_t>(x) * (FourccBitsPerPixel(image.fcc) / 8); break;
  }
  r.plane[0] += int64_t{image.step[0]} * y + dx;
  return r;
}

Image ImageField(const Image& image, int f) {
  Image r = image;
  r.height = (image.height - f + 1) / 2;
  const bool planar = ImageIsPlanar(image.fcc);
  const int32_t rows = planar ? ImageChromaRows(image) : 0;
  // 4:2:0 chroma rows alternate between the fields as their lines do; a
  // second field without one of its own (a picture of one chroma row)
  // shares the first field's.
  int32_t chromaFirst = f;
  if (planar) {
    r.chromaRows = (rows - f + 1) / 2;
    if (r.chromaRows == 0 && rows > 0) chromaFirst = rows - 1, r.chromaRows = 1;
  }
  for (int p = 0; p < (planar ? 3 : 1); ++p) {
    if (!r.plane[p]) continue;
    r.plane[p] += int64_t{image.step[p]} * (p == 0 ? f : chromaFirst);
    r.step[p] *= 2;
  }
  return r;
}

HRESULT ConvertImage(const Image& src, const Image& dst, ColourMatrix m, bool srcFields, bool dstFields) {
  const int32_t w = std::min(src.width, dst.width), h = std::min(src.height, dst.height);
  if (w <= 0 || h <= 0) return S_FALSE;
  const UINT32 sf = LayoutFcc(src.fcc), df = LayoutFcc(dst.fcc);
  const bool sp = FourccIsPlanar(sf), dp = FourccIsPlanar(df);
  if (!sp && !dp) {
    const int st = PackedConvert(src.plane[0], src.step[0], sf, dst.plane[0], dst.step[0], df, ImageSize{w, h}, m);
    return st == kStsNoErr ? S_OK : (st == kStsNotSupported ? kNoConversion : E_FAIL);
  }
  const Planes ps = PlanesOfImage(src), pd = PlanesOfImage(dst);
  if (sp && dp) {
    const bool s420 = sf == eKXCC_I420 || sf == eKXCC_YV12, d420 = df == eKXCC_I420 || df == eKXCC_YV12;
    // The destination's chroma rows of the common height; a source row
    // that is not there (a field whose last luma row has none) repeats the
    // one above.
    const int32_t cw = (w + 1) / 2;
    const int32_t ch = std::min(Is420(df) ? (h + 1) / 2 : h, pd.crows);
    auto from = [&](int32_t r) { return std::max(0, std::min(r, ps.crows - 1)); };
    if ((s420 && d420) || sf == df) {
      PlaneCopy(ps.y, ps.ys, pd.y, pd.ys, w, h);
      const int32_t bw = sf == eKXCC_NV12 ? 2 * cw : (sf == eKXCC_Y444 ? w : cw);
      for (int32_t r = 0; r < ch; ++r) {
        MemCopyAligned(pd.u + int64_t{pd.us} * r, ps.u + int64_t{ps.us} * from(r), static_cast<size_t>(bw));
        if (ps.v && pd.v) MemCopyAligned(pd.v + int64_t{pd.vs} * r, ps.v + int64_t{ps.vs} * from(r), static_cast<size_t>(bw));
      }
      return S_OK;
    }
    if ((sf == eKXCC_NV12 && d420) || (s420 && df == eKXCC_NV12)) {
      PlaneCopy(ps.y, ps.ys, pd.y, pd.ys, w, h);
      for (int32_t r = 0; r < ch; ++r) {
        if (sf == eKXCC_NV12) {
          const uint8_t* c = ps.u + int64_t{ps.us} * from(r);
          uint8_t* u = pd.u + int64_t{pd.us} * r;
          uint8_t* v = pd.v + int64_t{pd.vs} * r;
          for (int32_t x = 0; x < cw; ++x) u[x] = c[2 * x], v[x] = c[2 * x + 1];
        } else {
          const uint8_t* u = ps.u + int64_t{ps.us} * from(r);
          const uint8_t* v = ps.v + int64_t{ps.vs} * from(r);
          uint8_t* c = pd.u + int64_t{pd.us} * r;
          for (int32_t x = 0; x < cw; ++x) c[2 * x] = u[x], c[2 * x + 1] = v[x];
        }
      }
      return S_OK;
    }
  }
  // Through packed UYVY (4:2:2) of the common size. The intermediate
  // picture is only made where a side is not UYVY already (a planar source,
  // or a packed source of another layout into planes); it is not cleared,
  // every byte of it is written before it is read.
  const int32_t ts = 4 * ((w + 1) / 2);
  const bool packedIsUyvy = sf == eKXCC_UYVY || sf == eKXCC_HDYC;
  std::unique_ptr<uint8_t[]> temp;
  if (sp || !packedIsUyvy) {
    temp.reset(new (std::nothrow) uint8_t[static_cast<size_t>(ts) * h]);
    if (!temp) return E_OUTOFMEMORY;
  }
  const uint8_t* packed = src.plane[0];
  int32_t packedStep = src.step[0];
  UINT32 packedFcc = sf;
  if (sp) {
    PlanarToUyvy(ps, sf, temp.get(), ts, w, h, srcFields);
    packed = temp.get(), packedStep = ts, packedFcc = eKXCC_UYVY;
  }
  if (dp) {
    if (packedFcc != eKXCC_UYVY && packedFcc != eKXCC_HDYC) {
      if (PackedConvert(packed, packedStep, packedFcc, temp.get(), ts, eKXCC_UYVY, ImageSize{w, h}, m) != kStsNoErr) {
        return kNoConversion;
      }
      packed = temp.get(), packedStep = ts;
    }
    UyvyToPlanar(packed, packedStep, df, pd, w, h, dstFields);
    return S_OK;
  }
  const int st = PackedConvert(packed, packedStep, packedFcc, dst.plane[0], dst.step[0], df, ImageSize{w, h}, m);
  return st == kStsNoErr ? S_OK : (st == kStsNotSupported ? kNoConversion : E_FAIL);
}

}  // namespace video
