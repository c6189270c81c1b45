// Solid colour fills and blends.
#include "video/fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <runtime/mediaformat.h>

#include "imagecore.h"
#include "video/framecopy.h"
#include "video/picture.h"

namespace video {

namespace {

int32_t RoundAway(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// One row of `width` pixels of the colour in `fcc` (at least one group).
std::vector<uint8_t> ColourRow(UINT32 fcc, UINT32 colour, int32_t width, ColourMatrix m) {
  const int32_t w = std::max(width, 6);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * 4);
  const UINT32 px = ColorBytesSwap(colour);
  for (int32_t x = 0; x < w; ++x) std::memcpy(&bgra[4 * static_cast<size_t>(x)], &px, 4);
  std::vector<uint8_t> row(static_cast<size_t>(PixelRowBytesMin(fcc, w)) + 16, 0);
  PackedConvert(bgra.data(), 0, eKXCC_ARGB32, row.data(), 0, fcc, ImageSize{w, 1}, m);
  return row;
}

}  // namespace

UINT32 FillColorConvert(UINT32 fcc, UINT32 colour, INT32* yuvOut, INT32 matrix) {
  const bool bt709 = matrix > 0 || (fcc == eKXCC_HDYC && matrix != 0);
  const MatrixCoefs& k = bt709 ? kBT709 : kBT601;
  const double r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  const int32_t y = std::clamp(RoundAway(16 + k.yr() * r + k.yg() * g + k.yb() * b), 16, 235);
  const int32_t u = std::clamp(RoundAway(128 + k.ur() * r + k.ug() * g + k.ub() * b), 16, 240);
  const int32_t v = std::clamp(RoundAway(128 + k.vr() * r + k.vg() * g + k.vb() * b), 16, 240);
  if (yuvOut) yuvOut[0] = y, yuvOut[1] = u, yuvOut[2] = v;
  auto bytes = [](int32_t b0, int32_t b1, int32_t b2, int32_t b3) {
    return static_cast<UINT32>(b0) | static_cast<UINT32>(b1) << 8 | static_cast<UINT32>(b2) << 16 | static_cast<UINT32>(b3) << 24;
  };
  switch (fcc) {
    case eKXCC_I420: return bytes(y, u, v, 0);
    case eKXCC_YUY2: return bytes(y, u, y, v);
    case eKXCC_UYVY:
    case eKXCC_HDYC: return bytes(u, y, v, y);
    case eKXCC_YVYU: return bytes(y, v, y, u);
    default: return 0xFFFFFFFFu;
  }
}

HRESULT FrameFillColor(const K_VID_PROPS* props, void* buffer, UINT32 colour, double opacity) {
  if (!props || !buffer) return E_INVALIDARG;
  const int32_t c = static_cast<int32_t>(128 * opacity);
  if (c <= 0) return S_FALSE;
  Image img;
  if (!ImageFromPicture(buffer, *props, &img)) return E_INVALIDARG;
  const ColourMatrix m = ColourMatrixFor(props->fccType, props->nWidth, props->nHeight);
  // The colour as a picture of one row in the destination's format, then
  // every row of the destination set or blended from it.
  const UINT32 layout = img.fcc;
  K_VID_PROPS rp = *props;
  rp.nHeight = FccIsRGB(layout, false) ? -2 : 2;
  rp.nRowBytes = 0;
  rp.eInterlace = eKI_Progressive;
  rp.nWidth = std::max(props->nWidth, 2);
  const int64_t rowBytes = PixelPlanesGet(layout, rp.nWidth, 2, 0, nullptr);
  std::vector<uint8_t> solid(static_cast<size_t>(rowBytes), 0);
  Image si;
  if (!ImageFromPicture(solid.data(), rp, &si)) return E_INVALIDARG;
  {
    std::vector<uint8_t> bgra(static_cast<size_t>(rp.nWidth) * 8);
    const UINT32 px = ColorBytesSwap(colour);
    for (size_t i = 0; i < bgra.size(); i += 4) std::memcpy(&bgra[i], &px, 4);
    Image bi;
    bi.fcc = eKXCC_ARGB32, bi.width = rp.nWidth, bi.height = 2, bi.plane[0] = bgra.data(), bi.step[0] = rp.nWidth * 4;
    const HRESULT hr = ConvertImage(bi, si, m);
    if (FAILED(hr)) return hr;
  }
  const bool planar = ImageIsPlanar(img.fcc);
  const int planes = planar ? 3 : 1;
  const bool tenBit = img.fcc == eKXCC_v210 || img.fcc == eKXCC_r210;
  for (int p = 0; p < planes; ++p) {
    if (!img.plane[p]) continue;
    int32_t rows = img.height, bytes = 0;
    if (!planar) {
      bytes = static_cast<int32_t>(PixelRowBytesMin(img.fcc, img.width));
      if (img.fcc == eKXCC_v210) bytes = (img.width + 5) / 6 * 16;
    } else if (p == 0) {
      bytes = img.width;
    } else {
      const UINT32 f = img.fcc;
      bytes = f == eKXCC_NV12 ? 2 * ((img.width + 1) / 2) : (f == eKXCC_Y444 ? img.width : (img.width + 1) / 2);
      rows = ImageChromaRows(img);
    }
    const uint8_t* pattern = si.plane[p];
    for (int32_t r = 0; r < rows; ++r) {
      uint8_t* d = img.plane[p] + int64_t{img.step[p]} * r;
      if (c >= 128) {
        std::memcpy(d, pattern, static_cast<size_t>(bytes));
      } else if (!tenBit) {
        for (int32_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>((d[i] * (128 - c) + pattern[i] * c + 64) >> 7);
      } else {
        // 10-bit samples blend as samples, three to a word.
        for (int32_t i = 0; i + 4 <= bytes; i += 4) {
          uint32_t w, q;
          std::memcpy(&w, d + i, 4);
          std::memcpy(&q, pattern + i, 4);
          uint32_t out = w & 0xC0000003u;
          const int shift0 = img.fcc == eKXCC_r210 ? 2 : 0;
          for (int f = 0; f < 3; ++f) {
            const int sh = shift0 + 10 * f;
            const uint32_t a = (w >> sh) & 0x3FF, b = (q >> sh) & 0x3FF;
            out |= ((a * (128 - c) + b * c + 64) >> 7) << sh;
          }
          std::memcpy(d + i, &out, 4);
        }
      }
    }
  }
  return S_OK;
}

HRESULT FrameColorSet(UINT32 fcc, void* buffer, int64_t bytes, UINT32 colour, int32_t width, int32_t height) {
  if (!buffer) return E_INVALIDARG;
  if (bytes <= 0) return S_OK;
  const int64_t minRow = PixelRowBytesMin(fcc, 6);
  if (minRow <= 0 || FourccIsPlanar(fcc)) return S_FALSE;
  const ColourMatrix m = width > 0 ? ColourMatrixFor(fcc, width, height) : ColourMatrixFor(fcc, 0, 0);
  const auto row = ColourRow(fcc, colour, 48, m);
  // The pattern repeats every group (pair, pixel, v210 group).
  const PixelFormatFacts* f = PixelFormatFactsGet(fcc);
  const int64_t unit = f ? f->groupBytes : 4;
  auto* d = static_cast<uint8_t*>(buffer);
  const int64_t whole = bytes / unit * unit;
  for (int64_t i = 0; i < whole; i += unit) std::memcpy(d + i, row.data(), static_cast<size_t>(unit));
  return S_OK;
}

}  // namespace video
