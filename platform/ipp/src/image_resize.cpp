// Separable resize and affine warps of 8-bit pictures.
#include "ipp/image.h"

#include <algorithm>
#include <cmath>

namespace ipp {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Cubic(double x) {  // Catmull-Rom (B 0, C 0.5)
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1;
  if (x >= 3) return 0;
  return 3 * std::sin(kPi * x) * std::sin(kPi * x / 3) / (kPi * kPi * x * x);
}

// Quantises a row of weights to Q14 with an exact sum of 16384: the
// rounding error goes to the largest weight.
void Quantise(const double* w, int n, int16_t* out) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += w[i];
  int total = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    const double v = sum != 0 ? w[i] / sum : (i == 0 ? 1.0 : 0.0);
    out[i] = static_cast<int16_t>(std::lround(v * 16384));
    total += out[i];
    if (std::fabs(w[i]) > std::fabs(w[largest])) largest = i;
  }
  out[largest] = static_cast<int16_t>(out[largest] + 16384 - total);
}

int AxisMake(ResizeAxis* a, int32_t from, int32_t to, int32_t code) {
  const double scale = static_cast<double>(from) / to;
  auto clampIndex = [from](int64_t i) { return static_cast<int32_t>(std::clamp<int64_t>(i, 0, from - 1)); };
  switch (code) {
    case 1: a->taps = 1; break;
    case 2: a->taps = 2; break;
    case 6: a->taps = 4; break;
    case 16: a->taps = 6; break;
    case 8:
      if (to > from) return kStsResizeNoOperationErr;
      a->taps = static_cast<int32_t>(std::ceil(scale)) + 1;
      break;
    default: return kStsInterpolationErr;
  }
  a->index.assign(static_cast<size_t>(to) * a->taps, 0);
  a->weight.assign(static_cast<size_t>(to) * a->taps, 0);
  std::vector<double> w(static_cast<size_t>(a->taps));
  for (int32_t o = 0; o < to; ++o) {
    int32_t* idx = &a->index[static_cast<size_t>(o) * a->taps];
    int16_t* wq = &a->weight[static_cast<size_t>(o) * a->taps];
    const double c = (o + 0.5) * scale - 0.5;
    if (code == 1) {
      idx[0] = clampIndex(static_cast<int64_t>(std::floor((o + 0.5) * scale)));
      wq[0] = 16384;
      continue;
    }
    if (code == 8) {
      // Area: source pixel i covers [i, i + 1); the output covers
      // [o s, (o + 1) s).
      const double lo = o * scale, hi = (o + 1) * scale;
      const int64_t first = static_cast<int64_t>(std::floor(lo));
      for (int k = 0; k < a->taps; ++k) {
        const int64_t i = first + k;
        const double cover = std::max(0.0, std::min<double>(hi, i + 1) - std::max<double>(lo, i));
        idx[k] = clampIndex(i);
        w[k] = cover;
      }
      Quantise(w.data(), a->taps, wq);
      continue;
    }
    const int64_t first = static_cast<int64_t>(std::floor(c)) - (a->taps / 2 - 1);
    for (int k = 0; k < a->taps; ++k) {
      const int64_t i = first + k;
      const double d = c - static_cast<double>(i);
      idx[k] = clampIndex(i);
      w[k] = code == 2 ? std::max(0.0, 1 - std::fabs(d)) : code == 6 ? Cubic(d) : Lanczos3(d);
    }
    Quantise(w.data(), a->taps, wq);
  }
  return kStsOk;
}

template <int C>
void HorizontalRow(const ResizeAxis& ax, const uint8_t* s, int16_t* out, int32_t dw) {
  const int taps = ax.taps;
  const int32_t* idx = ax.index.data();
  const int16_t* w = ax.weight.data();
  for (int32_t x = 0; x < dw; ++x, idx += taps, w += taps) {
    int32_t acc[C] = {};
    for (int k = 0; k < taps; ++k) {
      const uint8_t* p = s + static_cast<int64_t>(idx[k]) * C;
      for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
    }
    for (int c = 0; c < C; ++c) out[x * C + c] = static_cast<int16_t>((acc[c] + 64) >> 7);
  }
}

}  // namespace

int ResizeSpecInit(ResizeSpec* spec, ImgSize src, ImgSize dst, int32_t code) {
  if (!spec) return kStsNullPtrErr;
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return kStsSizeErr;
  ResizeSpec s;
  s.src = src;
  s.dst = dst;
  s.code = code;
  int st = AxisMake(&s.x, src.width, dst.width, code);
  if (st == kStsOk) st = AxisMake(&s.y, src.height, dst.height, code);
  if (st != kStsOk) return st;
  *spec = std::move(s);
  return kStsOk;
}

int ResizeSpecRun(const ResizeSpec& spec, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                  int32_t channels) {
  if (!src || !dst) return kStsNullPtrErr;
  if (spec.dst.width <= 0 || spec.x.taps == 0) return kStsSizeErr;
  const int32_t C = channels == 1 ? 1 : channels == 3 ? 3 : 4;
  const int32_t dw = spec.dst.width, dh = spec.dst.height, n = dw * C;
  const int taps = spec.y.taps;
  // A ring of horizontally filtered source rows, one slot per tap.
  std::vector<int16_t> ring(static_cast<size_t>(taps) * n);
  std::vector<int32_t> held(static_cast<size_t>(taps), -1);
  std::vector<int32_t> acc(static_cast<size_t>(n));
  for (int32_t y = 0; y < dh; ++y) {
    const int32_t* idx = &spec.y.index[static_cast<size_t>(y) * taps];
    const int16_t* w = &spec.y.weight[static_cast<size_t>(y) * taps];
    std::fill(acc.begin(), acc.end(), 1 << 20);
    for (int k = 0; k < taps; ++k) {
      const int32_t sy = idx[k];
      const int slot = sy % taps;
      int16_t* row = &ring[static_cast<size_t>(slot) * n];
      if (held[static_cast<size_t>(slot)] != sy) {
        const uint8_t* s = src + static_cast<int64_t>(srcStep) * sy;
        if (C == 1) HorizontalRow<1>(spec.x, s, row, dw);
        else if (C == 3) HorizontalRow<3>(spec.x, s, row, dw);
        else HorizontalRow<4>(spec.x, s, row, dw);
        held[static_cast<size_t>(slot)] = sy;
      }
      const int32_t wk = w[k];
      if (wk == 0) continue;
      for (int32_t i = 0; i < n; ++i) acc[static_cast<size_t>(i)] += wk * row[i];
    }
    uint8_t* d = dst + static_cast<int64_t>(dstStep) * y;
    for (int32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(std::clamp(acc[static_cast<size_t>(i)] >> 21, 0, 255));
  }
  return kStsOk;
}

int WarpAffine(const uint8_t* src, ImgSize srcSize, int32_t srcStep, uint8_t* dst, ImgSize dstSize, int32_t dstStep,
               const double m[2][3], int32_t channels, int32_t code) {
  if (!src || !dst || !m) return kStsNullPtrErr;
  if (code != 1 && code != 2 && code != 6) return kStsInterpolationErr;
  if (srcSize.width <= 0 || srcSize.height <= 0 || dstSize.width <= 0 || dstSize.height <= 0) return kStsSizeErr;
  const int32_t C = channels == 1 ? 1 : channels == 3 ? 3 : 4;
  const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  if (std::fabs(det) < 1e-12) return kStsSizeErr;
  // Inverse transform.
  const double a = m[1][1] / det, b = -m[0][1] / det, c = -m[1][0] / det, d = m[0][0] / det;
  const double tx = -(a * m[0][2] + b * m[1][2]), ty = -(c * m[0][2] + d * m[1][2]);
  auto sample = [&](int64_t x, int64_t y, int ch) -> double {
    if (x < 0 || y < 0 || x >= srcSize.width || y >= srcSize.height) return 0.0;
    return src[y * srcStep + x * C + ch];
  };
  for (int32_t y = 0; y < dstSize.height; ++y) {
    uint8_t* row = dst + static_cast<int64_t>(dstStep) * y;
    for (int32_t x = 0; x < dstSize.width; ++x) {
      const double sx = a * x + b * y + tx, sy = c * x + d * y + ty;
      for (int ch = 0; ch < C; ++ch) {
        double v;
        if (code == 1) {
          v = sample(std::llround(sx), std::llround(sy), ch);
        } else {
          const int64_t x0 = static_cast<int64_t>(std::floor(sx)), y0 = static_cast<int64_t>(std::floor(sy));
          const double fx = sx - x0, fy = sy - y0;
          if (code == 2) {
            v = (sample(x0, y0, ch) * (1 - fx) + sample(x0 + 1, y0, ch) * fx) * (1 - fy) +
                (sample(x0, y0 + 1, ch) * (1 - fx) + sample(x0 + 1, y0 + 1, ch) * fx) * fy;
          } else {
            v = 0;
            for (int j = -1; j <= 2; ++j) {
              double r = 0;
              for (int i = -1; i <= 2; ++i) r += sample(x0 + i, y0 + j, ch) * Cubic(fx - i);
              v += r * Cubic(fy - j);
            }
          }
        }
        row[x * C + ch] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return kStsOk;
}

}  // namespace ipp
