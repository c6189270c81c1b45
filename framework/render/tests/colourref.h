// The tests' CPU references of the GL colour conversions, from the engine's
// colour-matrix table (the same numbers the programs are built with).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <typelib/types.h>

#include "video/colormatrix.h"

namespace caldre::render::test {

// Normalised (0..1) values.
struct Vec4 {
  double x = 0, y = 0, z = 0, w = 0;  // r g b a, or Y Cb Cr a
};
inline Vec4 operator+(Vec4 a, Vec4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
inline Vec4 operator-(Vec4 a, Vec4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
inline Vec4 operator*(Vec4 a, double s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline double Dot(Vec4 a, Vec4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
inline uint8_t Code(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

inline const video::MatrixCoefs& MatrixOf(uint32_t fcc, int32_t width, int32_t height) {
  return video::CoefsOf(video::ColourMatrixForSize(fcc == eKXCC_HDYC, width, height));
}

// Studio-range YUV to RGB as the upload program does it: clamp, remove the
// offsets, the rows, clamp to 0..1.
inline Vec4 YuvToRgb(const video::MatrixCoefs& m, Vec4 yuv) {
  const double y = std::clamp(yuv.x, 16.0 / 255, 235.0 / 255) - 16.0 / 255;
  const double u = std::clamp(yuv.y, 16.0 / 255, 240.0 / 255) - 128.0 / 255;
  const double v = std::clamp(yuv.z, 16.0 / 255, 240.0 / 255) - 128.0 / 255;
  return {std::clamp(m.ky() * y + m.rv() * v, 0.0, 1.0), std::clamp(m.ky() * y + m.gu() * u + m.gv() * v, 0.0, 1.0),
          std::clamp(m.ky() * y + m.bu() * u, 0.0, 1.0), 1.0};
}

// RGB to studio-range YUV as the download program does it.
inline Vec4 RgbToYuv(const video::MatrixCoefs& m, Vec4 rgb) {
  const double y = m.yr() * rgb.x + m.yg() * rgb.y + m.yb() * rgb.z + 16.0 / 255;
  const double u = m.ur() * rgb.x + m.ug() * rgb.y + m.ub() * rgb.z + 128.0 / 255;
  const double v = m.vr() * rgb.x + m.vg() * rgb.y + m.vb() * rgb.z + 128.0 / 255;
  return {std::clamp(y, 16.0 / 255, 235.0 / 255), std::clamp(u, 16.0 / 255, 240.0 / 255),
          std::clamp(v, 16.0 / 255, 240.0 / 255), rgb.w};
}

}  // namespace caldre::render::test
