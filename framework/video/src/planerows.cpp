// Rows from decoders' planes (planerows.h). Plain loops the compiler
// vectorises (built with -O3).
#include "video/planerows.h"

#include <algorithm>

namespace video {
namespace {

inline uint32_t Deep(uint16_t s, int shift, uint32_t max) {
  // Rounded to `shift` fewer bits, never above the new maximum.
  const uint32_t v = shift > 0 ? (uint32_t{s} + (1u << (shift - 1))) >> shift : uint32_t{s} << -shift;
  return std::min(v, max);
}

}  // namespace

static void RowPlanar16ToV210Tail(uint32_t* d, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width,
                                  int bits);

void RowInterleaveUV(uint8_t* dst, const uint8_t* u, const uint8_t* v, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    dst[2 * i] = u[i];
    dst[2 * i + 1] = v[i];
  }
}

void RowPlanarToUyvy(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width) {
  const int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    dst[4 * i] = u[i];
    dst[4 * i + 1] = y[2 * i];
    dst[4 * i + 2] = v[i];
    dst[4 * i + 3] = y[2 * i + 1];
  }
  if (width & 1) {
    uint8_t* d = dst + 4 * pairs;
    d[0] = u[pairs];
    d[1] = y[2 * pairs];
    d[2] = v[pairs];
    d[3] = y[2 * pairs];
  }
}

void RowPlanar16ToUyvy(uint8_t* dst, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width, int bits) {
  const int shift = bits - 8;
  const int pairs = (width + 1) / 2;
  for (int i = 0; i < pairs; ++i) {
    const int x1 = std::min(2 * i + 1, width - 1);
    dst[4 * i] = static_cast<uint8_t>(Deep(u[i], shift, 255));
    dst[4 * i + 1] = static_cast<uint8_t>(Deep(y[2 * i], shift, 255));
    dst[4 * i + 2] = static_cast<uint8_t>(Deep(v[i], shift, 255));
    dst[4 * i + 3] = static_cast<uint8_t>(Deep(y[x1], shift, 255));
  }
}

void RowPlanar16ToV210(uint8_t* dst, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width, int bits) {
  const int shift = bits - 10;
  auto* d = reinterpret_cast<uint32_t*>(dst);
  const int groups = (width + 5) / 6;
  if (shift == 0) {
    // 10-bit samples: whole groups straight, the last one below.
    const int whole = width / 6;
    for (int g = 0; g < whole; ++g) {
      const uint16_t* yy = y + 6 * g;
      const uint16_t* cu = u + 3 * g;
      const uint16_t* cv = v + 3 * g;
      d[4 * g] = (cu[0] & 0x3FFu) | ((yy[0] & 0x3FFu) << 10) | ((cv[0] & 0x3FFu) << 20);
      d[4 * g + 1] = (yy[1] & 0x3FFu) | ((cu[1] & 0x3FFu) << 10) | ((yy[2] & 0x3FFu) << 20);
      d[4 * g + 2] = (cv[1] & 0x3FFu) | ((yy[3] & 0x3FFu) << 10) | ((cu[2] & 0x3FFu) << 20);
      d[4 * g + 3] = (yy[4] & 0x3FFu) | ((cv[2] & 0x3FFu) << 10) | ((yy[5] & 0x3FFu) << 20);
    }
    if (whole == groups) return;
    const int x0 = 6 * whole;
    RowPlanar16ToV210Tail(d + 4 * whole, y + x0, u + x0 / 2, v + x0 / 2, width - x0, bits);
    return;
  }
  const int lastPair = (width - 1) / 2;
  for (int g = 0; g < groups; ++g) {
    uint32_t ys[6], cb[3], cr[3];
    for (int k = 0; k < 6; ++k) {
      int x = 6 * g + k;
      if (x >= width) x = std::min(((width - 1) & ~1) + (x & 1), width - 1);  // the last pair again
      ys[k] = Deep(y[x], shift, 1023);
    }
    for (int k = 0; k < 3; ++k) {
      const int c = std::min(3 * g + k, lastPair);
      cb[k] = Deep(u[c], shift, 1023);
      cr[k] = Deep(v[c], shift, 1023);
    }
    d[4 * g] = cb[0] | (ys[0] << 10) | (cr[0] << 20);
    d[4 * g + 1] = ys[1] | (cb[1] << 10) | (ys[2] << 20);
    d[4 * g + 2] = cr[1] | (ys[3] << 10) | (cb[2] << 20);
    d[4 * g + 3] = ys[4] | (cr[2] << 10) | (ys[5] << 20);
  }
}

static void RowPlanar16ToV210Tail(uint32_t* d, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width,
                                  int bits) {
  // A row shorter than a group: widened to 16-bit samples of `bits` + 1 so
  // that the general path (which rounds) takes it with the same values.
  uint16_t yy[6], uu[3], vv[3];
  for (int k = 0; k < 6; ++k) yy[k] = y[std::min(k, width - 1)];
  for (int k = 0; k < 3; ++k) {
    uu[k] = u[std::min(k, (width - 1) / 2)];
    vv[k] = v[std::min(k, (width - 1) / 2)];
  }
  (void)bits;
  // The last pair repeats into the missing pixels.
  for (int k = width; k < 6; ++k) yy[k] = y[std::min(((width - 1) & ~1) + (k & 1), width - 1)];
  d[0] = (uu[0] & 0x3FFu) | ((yy[0] & 0x3FFu) << 10) | ((vv[0] & 0x3FFu) << 20);
  d[1] = (yy[1] & 0x3FFu) | ((uu[1] & 0x3FFu) << 10) | ((yy[2] & 0x3FFu) << 20);
  d[2] = (vv[1] & 0x3FFu) | ((yy[3] & 0x3FFu) << 10) | ((uu[2] & 0x3FFu) << 20);
  d[3] = (yy[4] & 0x3FFu) | ((vv[2] & 0x3FFu) << 10) | ((yy[5] & 0x3FFu) << 20);
}

void RowLut8(uint8_t* dst, const uint8_t* src, int count, const uint8_t* lut) {
  for (int i = 0; i < count; ++i) dst[i] = lut[src[i]];
}

void RowLut16(uint16_t* dst, const uint16_t* src, int count, const uint16_t* lut, int bits) {
  const uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < count; ++i) dst[i] = lut[src[i] & mask];
}

void StudioRangeTables(int bits, uint16_t* luma, uint16_t* chroma) {
  const int n = 1 << bits;
  const double max = n - 1;
  const double s = n / 256.0;  // 16 at 8 bits becomes 64 at 10
  for (int i = 0; i < n; ++i) {
    luma[i] = static_cast<uint16_t>(16 * s + i * (219 * s) / max + 0.5);
    chroma[i] = static_cast<uint16_t>(128 * s + (i - n / 2) * (224 * s) / max + 0.5);
  }
}

}  // namespace video
