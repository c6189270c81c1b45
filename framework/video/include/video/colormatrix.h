// The colour matrices of the engine: one home for the YUV <-> RGB
// coefficients that every CPU kernel, every GL program and their CPU
// references use. Everything here is constexpr so that a shader generator
// or a test can take the very numbers the kernels take.
//
// The rule (ColourMatrixFor): a YUV picture uses BT.709 when its pixel
// format is HDYC or when it is wider than 1024 pixels or taller than 576
// lines, else BT.601. RGB is full range (0..255), YUV studio range (Y 16..235,
// Cb and Cr 16..240, 10-bit: 64..940 and 64..960).
#pragma once

#include <cstdint>

namespace video {

enum class ColourMatrix : uint8_t { BT601 = 0, BT709 = 1 };

namespace detail {
constexpr double Round(double v) { return v < 0 ? -static_cast<double>(static_cast<int64_t>(-v + 0.5)) : static_cast<double>(static_cast<int64_t>(v + 0.5)); }
constexpr int16_t Q(double v, int bits) { return static_cast<int16_t>(Round(v * static_cast<double>(int64_t{1} << bits))); }
}  // namespace detail

// Luma weights Kr and Kb of a matrix (Kg = 1 - Kr - Kb) and the real-valued
// coefficients derived from them. R, G, B in 0..1 map to Y' = 16/255 ..
// 235/255 and Cb, Cr = 16/255 .. 240/255 (scaled by 255 below for 8-bit).
struct MatrixCoefs {
  double kr, kb;
  constexpr double kg() const { return 1.0 - kr - kb; }
  // RGB (0..255) -> YUV (8-bit codes): Y = 16 + yr R + yg G + yb B, etc.
  constexpr double yr() const { return kr * 219.0 / 255.0; }
  constexpr double yg() const { return kg() * 219.0 / 255.0; }
  constexpr double yb() const { return kb * 219.0 / 255.0; }
  constexpr double ur() const { return -kr / (2.0 * (1.0 - kb)) * 224.0 / 255.0; }
  constexpr double ug() const { return -kg() / (2.0 * (1.0 - kb)) * 224.0 / 255.0; }
  constexpr double ub() const { return 0.5 * 224.0 / 255.0; }
  constexpr double vr() const { return 0.5 * 224.0 / 255.0; }
  constexpr double vg() const { return -kg() / (2.0 * (1.0 - kr)) * 224.0 / 255.0; }
  constexpr double vb() const { return -kb / (2.0 * (1.0 - kr)) * 224.0 / 255.0; }
  // YUV (8-bit codes) -> RGB (0..255): R = ky (Y - 16) + rv (Cr - 128), etc.
  constexpr double ky() const { return 255.0 / 219.0; }
  constexpr double rv() const { return 2.0 * (1.0 - kr) * 255.0 / 224.0; }
  constexpr double gu() const { return -2.0 * (1.0 - kb) * kb / kg() * 255.0 / 224.0; }
  constexpr double gv() const { return -2.0 * (1.0 - kr) * kr / kg() * 255.0 / 224.0; }
  constexpr double bu() const { return 2.0 * (1.0 - kb) * 255.0 / 224.0; }
};

inline constexpr MatrixCoefs kBT601{0.299, 0.114};
inline constexpr MatrixCoefs kBT709{0.2126, 0.0722};

constexpr const MatrixCoefs& CoefsOf(ColourMatrix m) { return m == ColourMatrix::BT709 ? kBT709 : kBT601; }

// Fixed-point forms the row kernels use (and their scalar references).
//
// RGB -> YUV in Q15: Y = (yr R + yg G + yb B + (16 << 15) + (1 << 14)) >> 15,
// a chroma sample of a pixel pair from the pair's sums:
// Cb = (ur (R0 + R1) + ug (G0 + G1) + ub (B0 + B1) + (128 << 16) + (1 << 15)) >> 16,
// clamped to 0..255 (round to nearest). The luma weights sum to exactly
// 219/255 in Q15 and the chroma weights to 0, so white is Y 235 and grey
// keeps Cb = Cr = 128.
struct RgbToYuvQ15 {
  int16_t yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
// YUV -> RGB in Q13: R = (ky (Y - 16) + rv (Cr - 128) + 4096) >> 13,
// G = (ky (Y - 16) + gu (Cb - 128) + gv (Cr - 128) + 4096) >> 13,
// B = (ky (Y - 16) + bu (Cb - 128) + 4096) >> 13, clamped to 0..255.
struct YuvToRgbQ13 {
  int16_t ky, rv, gu, gv, bu;
};

constexpr RgbToYuvQ15 ToQ15(const MatrixCoefs& c) {
  const int16_t total = detail::Q(219.0 / 255.0, 15);
  const int16_t yr = detail::Q(c.yr(), 15), yb = detail::Q(c.yb(), 15);
  const int16_t ur = detail::Q(c.ur(), 15), ub = detail::Q(c.ub(), 15);
  const int16_t vb = detail::Q(c.vb(), 15), vr = detail::Q(c.vr(), 15);
  return RgbToYuvQ15{yr,
                     static_cast<int16_t>(total - yr - yb),
                     yb,
                     ur,
                     static_cast<int16_t>(-ur - ub),
                     ub,
                     vr,
                     static_cast<int16_t>(-vr - vb),
                     vb};
}
constexpr YuvToRgbQ13 ToQ13(const MatrixCoefs& c) {
  return YuvToRgbQ13{detail::Q(c.ky(), 13), detail::Q(c.rv(), 13), detail::Q(c.gu(), 13), detail::Q(c.gv(), 13),
                     detail::Q(c.bu(), 13)};
}

inline constexpr RgbToYuvQ15 kRgbToYuv601 = ToQ15(kBT601);
inline constexpr RgbToYuvQ15 kRgbToYuv709 = ToQ15(kBT709);
inline constexpr YuvToRgbQ13 kYuvToRgb601 = ToQ13(kBT601);
inline constexpr YuvToRgbQ13 kYuvToRgb709 = ToQ13(kBT709);

constexpr const RgbToYuvQ15& RgbToYuvOf(ColourMatrix m) { return m == ColourMatrix::BT709 ? kRgbToYuv709 : kRgbToYuv601; }
constexpr const YuvToRgbQ13& YuvToRgbOf(ColourMatrix m) { return m == ColourMatrix::BT709 ? kYuvToRgb709 : kYuvToRgb601; }

// The engine's rule for the matrix of a YUV picture: HDYC is BT.709 by its
// name; any other YUV format is BT.709 above standard definition (wider
// than 1024 or taller than 576 lines) and BT.601 otherwise. `hdyc` says the
// pixel format is HDYC; heights may carry the sign of a row direction.
constexpr ColourMatrix ColourMatrixForSize(bool hdyc, int32_t width, int32_t height) {
  const int32_t h = height < 0 ? -height : height;
  return (hdyc || width > 1024 || h > 576) ? ColourMatrix::BT709 : ColourMatrix::BT601;
}

}  // namespace video
