// Picture layout, clearing, copying and the pixel reader and writer.
#include "picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <runtime/pixelformats.h>
#include <video/colormatrix.h>
#include <video/framecopy.h>
#include <video/picture.h>

#include "mempool.h"

namespace kxrt {

namespace {


inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// 8.8 to 8 and 10 bits, rounded and clamped.
inline uint8_t To8(uint32_t v) { return static_cast<uint8_t>(std::min<uint32_t>((v + 128) >> 8, 255)); }
inline uint32_t To10(uint32_t v) { return std::min<uint32_t>((v + 32) >> 6, 1023); }
inline uint16_t From8(uint32_t v) { return static_cast<uint16_t>(v << 8); }
inline uint16_t From10(uint32_t v) { return static_cast<uint16_t>((v & 0x3FF) << 6); }
inline uint16_t Avg2(uint16_t a, uint16_t b) { return static_cast<uint16_t>((uint32_t{a} + b + 1) >> 1); }
inline uint16_t Avg4(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return static_cast<uint16_t>((uint32_t{a} + b + c + d + 2) >> 2);
}

constexpr uint16_t kOpaque = 0xFF00;

// Minimum bytes of the first plane's row (the pixel-format table's).
int64_t MinRowBytes(uint32_t fcc, int64_t w) { return PixelRowBytesMin(fcc, w); }

}  // namespace

bool PixelFormatKnown(uint32_t fcc) { return MinRowBytes(fcc, 2) > 0; }
bool PixelFormatConvertible(uint32_t fcc) { return PixelFormatKnown(fcc) && fcc != eKXCC_RGB8; }

int PixelGroupWidth(uint32_t fcc) {
  switch (fcc) {
    case eKXCC_v210:
      return 6;
    case eKXCC_UYVY:
    case eKXCC_HDYC:
    case eKXCC_YUY2:
    case eKXCC_YVYU:
    case eKXCC_NV12:
    case eKXCC_I420:
    case eKXCC_YV12:
    case eKXCC_Y422:
    case kPlanar422x10:
      return 2;
    default:
      return 1;
  }
}

int PixelGroupHeight(uint32_t fcc) {
  return (fcc == eKXCC_NV12 || fcc == eKXCC_I420 || fcc == eKXCC_YV12) ? 2 : 1;
}

bool PixelFormatIsRGB(uint32_t fcc) {
  switch (fcc) {
    case eKXCC_r210:
    case eKXCC_ARGB32:
    case eKXCC_RGB32:
    case eKXCC_RGB24:
    case eKXCC_RGB565:
    case eKXCC_RGB555:
    case eKXCC_RGB8:
      return true;
    default:
      return false;
  }
}

HRESULT LayoutMake(const K_VID_PROPS& vp, PictureLayout* out) {
  const uint32_t fcc = vp.fccType;
  const int64_t w = vp.nWidth;
  const int64_t h = std::llabs(static_cast<int64_t>(vp.nHeight));
  if (w < 1 || w > kMaxDimension || h < 1 || h > kMaxDimension) return E_INVALIDARG;
  const int64_t minRb = MinRowBytes(fcc, w);
  if (minRb <= 0) return E_INVALIDARG;
  const int64_t given = std::llabs(static_cast<int64_t>(vp.nRowBytes));
  if (given != 0 && given < minRb) return E_INVALIDARG;
  const int64_t rb = given ? given : minRb;
  if (rb > 16 * int64_t{kMaxDimension}) return E_INVALIDARG;
  // The planes every layer agrees on: the pixel-format table's.
  PixelPlane planes[3];
  const int64_t total = PixelPlanesGet(fcc, static_cast<int32_t>(w), static_cast<int32_t>(h), rb, planes);
  const PixelFormatFacts* facts = PixelFormatFactsGet(fcc);
  if (total <= 0 || !facts) return E_INVALIDARG;
  PictureLayout l;
  l.fcc = fcc;
  l.width = static_cast<int32_t>(w);
  l.height = static_cast<int32_t>(h);
  l.bottomUp = PixelFormatIsRGB(fcc) && fcc != eKXCC_RGB8 && vp.nHeight > 0 && vp.nRowBytes >= 0;
  l.planes = facts->planes;
  for (int i = 0; i < l.planes; ++i) {
    l.plane[i] = {planes[i].offset, static_cast<int32_t>(planes[i].rowBytes), planes[i].width, planes[i].rows};
  }
  if (total > static_cast<int64_t>(MemPool::kMaxBlock) - 1) return E_INVALIDARG;
  l.total = total;
  *out = l;
  return S_OK;
}

Matrix MatrixOf(uint32_t fcc, int32_t width, int32_t height) {
  return video::ColourMatrixFor(fcc, width, height) == video::ColourMatrix::BT709 ? Matrix::BT709 : Matrix::BT601;
}

// ---------------------------------------------------------------------------
// Clearing and copying
// ---------------------------------------------------------------------------

static void FillPattern32(uint8_t* row, int64_t bytes, uint32_t pattern) {
  int64_t i = 0;
  for (; i + 4 <= bytes; i += 4) Store32(row + i, pattern);
  for (; i < bytes; ++i) row[i] = static_cast<uint8_t>(pattern >> (8 * (i & 3)));
}

void PictureFillBlack(const PictureView& v) {
  const PictureLayout& l = v.lay;
  const uint32_t fcc = l.fcc;
  auto fillPlane = [&](int p, uint8_t value) {
    const PlaneInfo& pl = l.plane[p];
    for (int y = 0; y < pl.rows; ++y) std::memset(v.base + pl.offset + int64_t{y} * pl.rowBytes, value, pl.rowBytes);
  };
  switch (fcc) {
    case eKXCC_UYVY:
    case eKXCC_HDYC:
    case eKXCC_YUY2:
    case eKXCC_YVYU:
    case eKXCC_IYU2: {
      uint32_t pattern = 0x10801080u;  // bytes 80 10 80 10: U Y V Y
      if (fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU) pattern = 0x80108010u;
      if (fcc == eKXCC_IYU2) {
        for (int y = 0; y < l.height; ++y) {
          uint8_t* r = v.base + int64_t{y} * l.plane[0].rowBytes;
          for (int x = 0; x < l.width; ++x) {
            r[3 * x] = 0x80;
            r[3 * x + 1] = 0x10;
            r[3 * x + 2] = 0x80;
          }
        }
        return;
      }
      for (int y = 0; y < l.height; ++y) FillPattern32(v.base + int64_t{y} * l.plane[0].rowBytes, l.plane[0].rowBytes, pattern);
      return;
    }
    case eKXCC_v210: {
      const uint32_t w0 = 512u | (64u << 10) | (512u << 20);
      const uint32_t w1 = 64u | (512u << 10) | (64u << 20);
      for (int y = 0; y < l.height; ++y) {
        uint8_t* r = v.base + int64_t{y} * l.plane[0].rowBytes;
        for (int64_t i = 0; i + 8 <= l.plane[0].rowBytes; i += 8) {
          Store32(r + i, w0);
          Store32(r + i + 4, w1);
        }
      }
      return;
    }
    case eKXCC_NV12:
    case eKXCC_I420:
    case eKXCC_YV12:
    case eKXCC_Y422:
    case eKXCC_Y444:
      fillPlane(0, 0x10);
      for (int p = 1; p < l.planes; ++p) fillPlane(p, 0x80);
      return;
    default:
      fillPlane(0, 0);
      return;
  }
}

void PictureCopy(const PictureView& dst, const PictureView& src) {
  const bool sameRows = dst.lay.bottomUp == src.lay.bottomUp;
  for (int p = 0; p < dst.lay.planes && p < src.lay.planes; ++p) {
    const PlaneInfo& d = dst.lay.plane[p];
    const PlaneInfo& s = src.lay.plane[p];
    const int rows = std::min(d.rows, s.rows);
    if (sameRows && d.rowBytes == s.rowBytes && d.rows == s.rows) {
      std::memcpy(dst.base + d.offset, src.base + s.offset, static_cast<size_t>(int64_t{d.rowBytes} * rows));
      continue;
    }
    const size_t bytes = static_cast<size_t>(std::min(d.rowBytes, s.rowBytes));
    for (int y = 0; y < rows; ++y) std::memcpy(dst.Row(p, y), src.Row(p, y), bytes);
  }
}

// ---------------------------------------------------------------------------
// Reading pixels
// ---------------------------------------------------------------------------

// Byte positions of the first luma sample and of the two chroma samples in
// one four-byte pair of a packed 4:2:2 picture.
struct Packed422Bytes {
  int y0, u, v;
};
static Packed422Bytes Packed422Order(uint32_t fcc) {
  if (fcc == eKXCC_UYVY || fcc == eKXCC_HDYC) return {1, 0, 2};
  if (fcc == eKXCC_YUY2) return {0, 1, 3};
  return {0, 3, 1};  // YVYU
}

void DecodeRow(const PictureView& v, int y, int x0, int n, Px16* out) {
  const uint32_t fcc = v.lay.fcc;
  const uint8_t* r = v.Row(0, y);
  const int x1 = x0 + n;
  switch (fcc) {
    case eKXCC_UYVY:
    case eKXCC_HDYC:
    case eKXCC_YUY2:
    case eKXCC_YVYU: {
      const auto [iy0, iu, iv] = Packed422Order(fcc);
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = r + (x >> 1) * 4;
        *out++ = {From8(p[iy0 + 2 * (x & 1)]), From8(p[iu]), From8(p[iv]), kOpaque};
      }
      return;
    }
    case eKXCC_v210: {
      for (int x = x0; x < x1; ++x) {
        const uint8_t* g = r + (x / 6) * 16;
        const uint32_t w0 = Load32(g), w1 = Load32(g + 4), w2 = Load32(g + 8), w3 = Load32(g + 12);
        uint32_t Y, U, V;
        switch (x % 6) {
          case 0: Y = w0 >> 10, U = w0, V = w0 >> 20; break;
          case 1: Y = w1, U = w0, V = w0 >> 20; break;
          case 2: Y = w1 >> 20, U = w1 >> 10, V = w2; break;
          case 3: Y = w2 >> 10, U = w1 >> 10, V = w2; break;
          case 4: Y = w3, U = w2 >> 20, V = w3 >> 10; break;
          default: Y = w3 >> 20, U = w2 >> 20, V = w3 >> 10; break;
        }
        *out++ = {From10(Y), From10(U), From10(V), kOpaque};
      }
      return;
    }
    case eKXCC_r210:
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = r + 4 * x;
        const uint32_t w = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        *out++ = {From10(w >> 20), From10(w >> 10), From10(w), kOpaque};
      }
      return;
    case eKXCC_ARGB32:
    case eKXCC_RGB32: {
      const bool alpha = fcc == eKXCC_ARGB32;
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = r + 4 * x;
        *out++ = {From8(p[2]), From8(p[1]), From8(p[0]), alpha ? From8(p[3]) : kOpaque};
      }
      return;
    }
    case eKXCC_RGB24:
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = r + 3 * x;
        *out++ = {From8(p[2]), From8(p[1]), From8(p[0]), kOpaque};
      }
      return;
    case eKXCC_RGB565:
    case eKXCC_RGB555:
      for (int x = x0; x < x1; ++x) {
        const uint32_t w = Load16(r + 2 * x);
        uint32_t R, G, B = w & 31;
        if (fcc == eKXCC_RGB565) {
          R = (w >> 11) & 31, G = (w >> 5) & 63;
          G = (G << 2) | (G >> 4);
        } else {
          R = (w >> 10) & 31, G = (w >> 5) & 31;
          G = (G << 3) | (G >> 2);
        }
        *out++ = {From8((R << 3) | (R >> 2)), From8(G), From8((B << 3) | (B >> 2)), kOpaque};
      }
      return;
    case eKXCC_IYU2:
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = r + 3 * x;
        *out++ = {From8(p[1]), From8(p[0]), From8(p[2]), kOpaque};
      }
      return;
    case eKXCC_NV12: {
      const uint8_t* uv = v.Row(1, y / 2);
      for (int x = x0; x < x1; ++x) *out++ = {From8(r[x]), From8(uv[(x >> 1) * 2]), From8(uv[(x >> 1) * 2 + 1]), kOpaque};
      return;
    }
    case eKXCC_I420:
    case eKXCC_YV12:
    case eKXCC_Y422:
    case eKXCC_Y444: {
      const int cy = (fcc == eKXCC_Y422 || fcc == eKXCC_Y444) ? y : y / 2;
      const int shift = fcc == eKXCC_Y444 ? 0 : 1;
      const uint8_t* u = v.Row(fcc == eKXCC_YV12 ? 2 : 1, cy);
      const uint8_t* w = v.Row(fcc == eKXCC_YV12 ? 1 : 2, cy);
      for (int x = x0; x < x1; ++x) *out++ = {From8(r[x]), From8(u[x >> shift]), From8(w[x >> shift]), kOpaque};
      return;
    }
    case kPlanar422x10: {
      const uint8_t* u = v.Row(1, y);
      const uint8_t* w = v.Row(2, y);
      for (int x = x0; x < x1; ++x)
        *out++ = {From10(Load16(r + 2 * x)), From10(Load16(u + 2 * (x >> 1))), From10(Load16(w + 2 * (x >> 1))),
                  kOpaque};
      return;
    }
    default:
      for (int x = x0; x < x1; ++x) *out++ = {0, 0, 0, kOpaque};
      return;
  }
}

// ---------------------------------------------------------------------------
// Writing pixels
// ---------------------------------------------------------------------------

static void EncodeRow(const PictureView& v, int y, int x0, int n, const Px16* in) {
  const uint32_t fcc = v.lay.fcc;
  uint8_t* r = v.Row(0, y);
  const int x1 = x0 + n;
  switch (fcc) {
    case eKXCC_UYVY:
    case eKXCC_HDYC:
    case eKXCC_YUY2:
    case eKXCC_YVYU: {
      const auto [iy0, iu, iv] = Packed422Order(fcc);
      for (int x = x0; x < x1; x += 2) {
        uint8_t* p = r + (x >> 1) * 4;
        const Px16& a = in[x - x0];
        const Px16& b = x + 1 < x1 ? in[x - x0 + 1] : a;
        p[iy0] = To8(a.c0);
        p[iy0 + 2] = To8(b.c0);
        p[iu] = To8(Avg2(a.c1, b.c1));
        p[iv] = To8(Avg2(a.c2, b.c2));
      }
      return;
    }
    case eKXCC_v210: {
      for (int x = x0; x < x1; x += 6) {
        Px16 g[6];
        for (int i = 0; i < 6; ++i) g[i] = in[std::min(x + i, x1 - 1) - x0];
        uint32_t Y[6];
        for (int i = 0; i < 6; ++i) Y[i] = To10(g[i].c0);
        const uint32_t U0 = To10(Avg2(g[0].c1, g[1].c1)), V0 = To10(Avg2(g[0].c2, g[1].c2));
        const uint32_t U1 = To10(Avg2(g[2].c1, g[3].c1)), V1 = To10(Avg2(g[2].c2, g[3].c2));
        const uint32_t U2 = To10(Avg2(g[4].c1, g[5].c1)), V2 = To10(Avg2(g[4].c2, g[5].c2));
        uint8_t* p = r + (x / 6) * 16;
        Store32(p, U0 | (Y[0] << 10) | (V0 << 20));
        Store32(p + 4, Y[1] | (U1 << 10) | (Y[2] << 20));
        Store32(p + 8, V1 | (Y[3] << 10) | (U2 << 20));
        Store32(p + 12, Y[4] | (V2 << 10) | (Y[5] << 20));
      }
      return;
    }
    case eKXCC_r210:
      for (int x = x0; x < x1; ++x) {
        const Px16& a = in[x - x0];
        const uint32_t w = (To10(a.c0) << 20) | (To10(a.c1) << 10) | To10(a.c2);
        uint8_t* p = r + 4 * x;
        p[0] = static_cast<uint8_t>(w >> 24), p[1] = static_cast<uint8_t>(w >> 16);
        p[2] = static_cast<uint8_t>(w >> 8), p[3] = static_cast<uint8_t>(w);
      }
      return;
    case eKXCC_ARGB32:
    case eKXCC_RGB32: {
      const bool alpha = fcc == eKXCC_ARGB32;
      for (int x = x0; x < x1; ++x) {
        const Px16& a = in[x - x0];
        uint8_t* p = r + 4 * x;
        p[0] = To8(a.c2), p[1] = To8(a.c1), p[2] = To8(a.c0), p[3] = alpha ? To8(a.a) : 0xFF;
      }
      return;
    }
    case eKXCC_RGB24:
      for (int x = x0; x < x1; ++x) {
        const Px16& a = in[x - x0];
        uint8_t* p = r + 3 * x;
        p[0] = To8(a.c2), p[1] = To8(a.c1), p[2] = To8(a.c0);
      }
      return;
    case eKXCC_RGB565:
    case eKXCC_RGB555:
      for (int x = x0; x < x1; ++x) {
        const Px16& a = in[x - x0];
        const uint32_t R = To8(a.c0), G = To8(a.c1), B = To8(a.c2);
        const uint32_t w = fcc == eKXCC_RGB565 ? ((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3)
                                               : ((R >> 3) << 10) | ((G >> 3) << 5) | (B >> 3);
        Store16(r + 2 * x, static_cast<uint16_t>(w));
      }
      return;
    case eKXCC_IYU2:
      for (int x = x0; x < x1; ++x) {
        const Px16& a = in[x - x0];
        uint8_t* p = r + 3 * x;
        p[0] = To8(a.c1), p[1] = To8(a.c0), p[2] = To8(a.c2);
      }
      return;
    case eKXCC_Y422:
    case eKXCC_Y444: {
      const int shift = fcc == eKXCC_Y444 ? 0 : 1;
      uint8_t* u = v.Row(1, y);
      uint8_t* w = v.Row(2, y);
      for (int x = x0; x < x1; ++x) r[x] = To8(in[x - x0].c0);
      for (int x = x0; x < x1; x += 1 << shift) {
        const Px16& a = in[x - x0];
        const Px16& b = (shift && x + 1 < x1) ? in[x - x0 + 1] : a;
        u[x >> shift] = To8(Avg2(a.c1, b.c1));
        w[x >> shift] = To8(Avg2(a.c2, b.c2));
      }
      return;
    }
    case kPlanar422x10: {
      uint8_t* u = v.Row(1, y);
      uint8_t* w = v.Row(2, y);
      for (int x = x0; x < x1; ++x) Store16(r + 2 * x, static_cast<uint16_t>(To10(in[x - x0].c0)));
      for (int x = x0; x < x1; x += 2) {
        const Px16& a = in[x - x0];
        const Px16& b = x + 1 < x1 ? in[x - x0 + 1] : a;
        Store16(u + 2 * (x >> 1), static_cast<uint16_t>(To10(Avg2(a.c1, b.c1))));
        Store16(w + 2 * (x >> 1), static_cast<uint16_t>(To10(Avg2(a.c2, b.c2))));
      }
      return;
    }
    default:
      return;
  }
}

void EncodeRows(const PictureView& v, int y, int x0, int n, const Px16* row0, const Px16* row1) {
  const uint32_t fcc = v.lay.fcc;
  if (PixelGroupHeight(fcc) == 1) {
    EncodeRow(v, y, x0, n, row0);
    if (row1) EncodeRow(v, y + 1, x0, n, row1);
    return;
  }
  // 4:2:0: luma of both rows, chroma of the pair.
  const Px16* r1 = row1 ? row1 : row0;
  uint8_t* l0 = v.Row(0, y);
  for (int i = 0; i < n; ++i) l0[x0 + i] = To8(row0[i].c0);
  if (row1) {
    uint8_t* l1 = v.Row(0, y + 1);
    for (int i = 0; i < n; ++i) l1[x0 + i] = To8(row1[i].c0);
  }
  const int cy = y / 2;
  uint8_t* c1 = v.Row(1, cy);
  uint8_t* c2 = fcc == eKXCC_NV12 ? nullptr : v.Row(2, cy);
  for (int i = 0; i < n; i += 2) {
    const int j = i + 1 < n ? i + 1 : i;
    const uint8_t U = To8(Avg4(row0[i].c1, row0[j].c1, r1[i].c1, r1[j].c1));
    const uint8_t V = To8(Avg4(row0[i].c2, row0[j].c2, r1[i].c2, r1[j].c2));
    const int cx = (x0 + i) >> 1;
    if (fcc == eKXCC_NV12) {
      c1[2 * cx] = U;
      c1[2 * cx + 1] = V;
    } else if (fcc == eKXCC_I420) {
      c1[cx] = U;
      c2[cx] = V;
    } else {  // YV12: V plane first
      c1[cx] = V;
      c2[cx] = U;
    }
  }
}

// ---------------------------------------------------------------------------
// Colour spaces (limited-range YUV, full-range RGB), 14-bit coefficients
// ---------------------------------------------------------------------------

namespace {
struct Coefs {
  int32_t yr, yg, yb, ur, ug, ub, vr, vg, vb;  // RGB to YUV
  int32_t ky, rv, gu, gv, bu;                  // YUV to RGB
};
// 14-bit forms of the engine's matrices (video/colormatrix.h).
constexpr int32_t C(double v) { return static_cast<int32_t>(v * 16384.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr Coefs Make(const video::MatrixCoefs& m) {
  return Coefs{C(m.yr()), C(m.yg()), C(m.yb()), C(m.ur()), C(m.ug()), C(m.ub()), C(m.vr()),
               C(m.vg()), C(m.vb()), C(m.ky()), C(m.rv()), C(m.gu()), C(m.gv()), C(m.bu())};
}
constexpr Coefs k709 = Make(video::kBT709);
constexpr Coefs k601 = Make(video::kBT601);
// BT.2020 (non-constant luminance), for 10-bit planar locks only.
constexpr Coefs k2020 = Make(video::MatrixCoefs{0.2627, 0.0593});
inline const Coefs& CoefsOf(Matrix m) { return m == Matrix::BT709 ? k709 : m == Matrix::BT2020 ? k2020 : k601; }
inline uint16_t Clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }
}  // namespace

void PxToYUV(Px16* px, int n, Matrix m) {
  const Coefs& k = CoefsOf(m);
  for (int i = 0; i < n; ++i) {
    const int64_t R = px[i].c0, G = px[i].c1, B = px[i].c2;
    const int64_t Y = (16 << 8) + ((k.yr * R + k.yg * G + k.yb * B + 8192) >> 14);
    const int64_t U = (128 << 8) + ((k.ur * R + k.ug * G + k.ub * B + 8192) >> 14);
    const int64_t V = (128 << 8) + ((k.vr * R + k.vg * G + k.vb * B + 8192) >> 14);
    px[i].c0 = Clamp16(Y), px[i].c1 = Clamp16(U), px[i].c2 = Clamp16(V);
  }
}

void PxToRGB(Px16* px, int n, Matrix m) {
  const Coefs& k = CoefsOf(m);
  for (int i = 0; i < n; ++i) {
    const int64_t Y = k.ky * (int64_t{px[i].c0} - (16 << 8));
    const int64_t U = int64_t{px[i].c1} - (128 << 8), V = int64_t{px[i].c2} - (128 << 8);
    px[i].c0 = Clamp16((Y + k.rv * V + 8192) >> 14);
    px[i].c1 = Clamp16((Y + k.gu * U + k.gv * V + 8192) >> 14);
    px[i].c2 = Clamp16((Y + k.bu * U + 8192) >> 14);
  }
}

namespace {
// The record the conversion code reads a view by: RGB top-down (negative
// height) unless stored bottom-up; the first plane's row bytes.
K_VID_PROPS PropsOf(const PictureLayout& l) {
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(l.fcc);
  p.nWidth = l.width;
  p.nHeight = PixelFormatIsRGB(l.fcc) && !l.bottomUp ? -l.height : l.height;
  p.nRowBytes = l.plane[0].rowBytes;
  p.eInterlace = eKI_Progressive;
  return p;
}
}  // namespace

bool PictureConvert(const PictureView& dst, const PictureView& src) {
  const int w = dst.lay.width, h = dst.lay.height;
  // The frame copy of the conversion code serves every pair it knows; the
  // 16-bit road below stays for the rest (16-bit RGB, IYU2).
  if (w == src.lay.width && h == src.lay.height && PixelFormatConvertible(dst.lay.fcc) &&
      PixelFormatConvertible(src.lay.fcc)) {
    const K_VID_PROPS sp = PropsOf(src.lay), dp = PropsOf(dst.lay);
    if (video::CopyFrameCC(src.base, dst.base, &sp, &dp, 1) == S_OK) return true;
  }
  const bool dstRGB = PixelFormatIsRGB(dst.lay.fcc);
  return PictureConvertMatrix(dst, src, dstRGB ? MatrixOf(src.lay.fcc, w, h) : MatrixOf(dst.lay.fcc, w, h));
}

bool Planar10Format(uint32_t fcc, Matrix fallback, Matrix* m) {
  constexpr uint32_t kColourBits = 0x00700000u;
  if ((fcc & ~kColourBits) != kPlanar422x10) return false;
  switch (fcc & kColourBits) {
    case 0x00100000u: *m = Matrix::BT601; return true;
    case 0x00200000u: *m = Matrix::BT709; return true;
    case 0x00400000u: *m = Matrix::BT2020; return true;
    case 0: *m = fallback; return true;
    default: return false;
  }
}

HRESULT LayoutPlanar10(int32_t width, int32_t height, PictureLayout* out) {
  if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) return E_INVALIDARG;
  PictureLayout l;
  l.fcc = kPlanar422x10;
  l.width = width;
  l.height = height;
  l.planes = 3;
  const int32_t half = (width + 1) / 2;
  const int64_t luma = int64_t{2} * width * height, chroma = int64_t{2} * half * height;
  l.plane[0] = {0, 2 * width, width, height};
  l.plane[1] = {luma, 2 * half, half, height};
  l.plane[2] = {luma + chroma, 2 * half, half, height};
  l.total = luma + 2 * chroma;
  *out = l;
  return S_OK;
}

bool PictureConvertMatrix(const PictureView& dst, const PictureView& src, Matrix m) {
  auto readable = [](uint32_t fcc) { return PixelFormatConvertible(fcc) || fcc == kPlanar422x10; };
  if (!readable(dst.lay.fcc) || !readable(src.lay.fcc)) return false;
  if (dst.lay.width != src.lay.width || dst.lay.height != src.lay.height) return false;
  const int w = dst.lay.width, h = dst.lay.height;
  const bool srcRGB = PixelFormatIsRGB(src.lay.fcc), dstRGB = PixelFormatIsRGB(dst.lay.fcc);
  std::vector<Px16> a(w), b(w);
  for (int y = 0; y < h; y += 2) {
    const bool two = y + 1 < h;
    DecodeRow(src, y, 0, w, a.data());
    if (two) DecodeRow(src, y + 1, 0, w, b.data());
    if (srcRGB != dstRGB) {
      for (Px16* row : {a.data(), two ? b.data() : nullptr}) {
        if (!row) continue;
        if (dstRGB)
          PxToRGB(row, w, m);
        else
          PxToYUV(row, w, m);
      }
    }
    EncodeRows(dst, y, 0, w, a.data(), two ? b.data() : nullptr);
  }
  return true;
}

}  // namespace kxrt
