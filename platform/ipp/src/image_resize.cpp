// Separable resize and affine warps of 8-bit pictures.
#include "ipp/image.h"

#include <immintrin.h>

#include "ipp/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  a->start.assign(static_cast<size_t>(to), 0);
  std::vector<double> w(static_cast<size_t>(a->taps));
  for (int32_t o = 0; o < to; ++o) {
    int32_t* idx = &a->index[static_cast<size_t>(o) * a->taps];
    int16_t* wq = &a->weight[static_cast<size_t>(o) * a->taps];
    const double c = (o + 0.5) * scale - 0.5;
    if (code == 1) {
      const int64_t i = static_cast<int64_t>(std::floor((o + 0.5) * scale));
      idx[0] = clampIndex(i);
      a->start[static_cast<size_t>(o)] = static_cast<int32_t>(i);
      wq[0] = 16384;
      continue;
    }
    if (code == 8) {
      // Area: source pixel i covers [i, i + 1); the output covers
      // [o s, (o + 1) s).
      const double lo = o * scale, hi = (o + 1) * scale;
      const int64_t first = static_cast<int64_t>(std::floor(lo));
      a->start[static_cast<size_t>(o)] = static_cast<int32_t>(first);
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
    a->start[static_cast<size_t>(o)] = static_cast<int32_t>(first);
    for (int k = 0; k < a->taps; ++k) {
      const int64_t i = first + k;
      const double d = c - static_cast<double>(i);
      idx[k] = clampIndex(i);
      w[k] = code == 2 ? std::max(0.0, 1 - std::fabs(d)) : code == 6 ? Cubic(d) : Lanczos3(d);
    }
    Quantise(w.data(), a->taps, wq);
  }
  if (a->taps <= 8) {
    a->weight8.assign(static_cast<size_t>(to) * 8, 0);
    for (int32_t o = 0; o < to; ++o) {
      for (int k = 0; k < a->taps; ++k) a->weight8[static_cast<size_t>(o) * 8 + k] = a->weight[static_cast<size_t>(o) * a->taps + k];
    }
  }
  return kStsOk;
}

// TAPS 0: the spec's own count (area reductions); others unroll.
template <int C, int TAPS>
void HorizontalRowT(const ResizeAxis& ax, const uint8_t* s, int16_t* out, int32_t dw) {
  const int taps = TAPS ? TAPS : ax.taps;
  const int32_t* idx = ax.index.data();
  const int16_t* w = ax.weight.data();
  for (int32_t x = 0; x < dw; ++x, idx += taps, w += taps) {
    int32_t acc[C] = {};
    for (int k = 0; k < taps; ++k) {
      const uint8_t* p = s + static_cast<int64_t>(idx[k]) * C;
      for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
    }
    for (int c = 0; c < C; ++c) out[x * C + c] = static_cast<int16_t>((acc[c] + 128) >> 8);
  }
}

template <int C>
void HorizontalRow(const ResizeAxis& ax, const uint8_t* s, int16_t* out, int32_t dw) {
  switch (ax.taps) {
    case 1: return HorizontalRowT<C, 1>(ax, s, out, dw);
    case 2: return HorizontalRowT<C, 2>(ax, s, out, dw);
    case 3: return HorizontalRowT<C, 3>(ax, s, out, dw);
    case 4: return HorizontalRowT<C, 4>(ax, s, out, dw);
    case 6: return HorizontalRowT<C, 6>(ax, s, out, dw);
    default: return HorizontalRowT<C, 0>(ax, s, out, dw);
  }
}

// The vector rows read a copy of the source row with replicated edges:
// kPad pixels on each side, so that every run of 8 taps lies inside it.
constexpr int kPad = 16;

// One channel: four outputs at a time, 8 taps each from 8 bytes.
__attribute__((target("sse2"))) void HorizontalC1Sse2(const ResizeAxis& ax, const uint8_t* padded, int16_t* out,
                                                      int32_t dw) {
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(128);
  const int32_t* start = ax.start.data();
  const int16_t* w8 = ax.weight8.data();
  int32_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    __m128i sum[4];
    for (int j = 0; j < 4; ++j) {
      const __m128i v = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(padded + start[x + j] + kPad)), zero);
      sum[j] = _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w8 + 8 * (x + j))));
    }
    const __m128i a = _mm_add_epi32(_mm_unpacklo_epi32(sum[0], sum[1]), _mm_unpackhi_epi32(sum[0], sum[1]));
    const __m128i b = _mm_add_epi32(_mm_unpacklo_epi32(sum[2], sum[3]), _mm_unpackhi_epi32(sum[2], sum[3]));
    const __m128i t = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b)), round);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(_mm_srai_epi32(t, 8), zero));
  }
  for (; x < dw; ++x) {
    int32_t acc = 128;
    for (int k = 0; k < 8; ++k) acc += w8[8 * x + k] * padded[start[x] + kPad + k];
    out[x] = static_cast<int16_t>(acc >> 8);
  }
}

// Four channels: one output pixel from tap pairs (8 bytes each).
__attribute__((target("sse2"))) void HorizontalC4Sse2(const ResizeAxis& ax, const uint8_t* padded, int16_t* out,
                                                      int32_t dw) {
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(128);
  const int32_t* start = ax.start.data();
  const int16_t* w8 = ax.weight8.data();
  const int pairs = (ax.taps + 1) / 2;
  for (int32_t x = 0; x < dw; x += 2) {
    __m128i acc[2] = {round, round};
    for (int j = 0; j < 2 && x + j < dw; ++j) {
      const uint8_t* p = padded + (static_cast<int64_t>(start[x + j]) + kPad) * 4;
      const int16_t* w = w8 + 8 * (x + j);
      for (int k = 0; k < pairs; ++k) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * k));
        const __m128i il = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
        const __m128i wp = _mm_set1_epi32(static_cast<int32_t>(
            (static_cast<uint32_t>(static_cast<uint16_t>(w[2 * k + 1])) << 16) | static_cast<uint16_t>(w[2 * k])));
        acc[j] = _mm_add_epi32(acc[j], _mm_madd_epi16(il, wp));
      }
    }
    const __m128i r = _mm_packs_epi32(_mm_srai_epi32(acc[0], 8), _mm_srai_epi32(acc[1], 8));
    if (x + 1 < dw) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), r);
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), r);
  }
}

// acc[i] += w * row[i] for two rows at once (16-bit samples, 32-bit sums).
void VerticalPairC(int32_t* acc, const int16_t* a, const int16_t* b, int32_t wa, int32_t wb, int32_t n) {
  for (int32_t i = 0; i < n; ++i) acc[i] += wa * a[i] + wb * b[i];
}

__attribute__((target("avx2"))) void VerticalPairAvx2(int32_t* acc, const int16_t* a, const int16_t* b, int32_t wa,
                                                      int32_t wb, int32_t n) {
  const __m256i w = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(wb)) << 16) |
                                                           static_cast<uint16_t>(wa)));
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Lanes: (a0 b0 ... a3 b3 | a8 b8 ... a11 b11) and (a4 b4 ... | a12 b12 ...).
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), w);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), w);
    __m256i* out = reinterpret_cast<__m256i*>(acc + i);
    const __m256i s0 = _mm256_permute2x128_si256(lo, hi, 0x20);  // samples 0-7
    const __m256i s1 = _mm256_permute2x128_si256(lo, hi, 0x31);  // samples 8-15
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), s0));
    _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), s1));
  }
  VerticalPairC(acc + i, a + i, b + i, wa, wb, n - i);
}

__attribute__((target("avx2"))) void FinishAvx2(uint8_t* d, const int32_t* acc, int32_t n) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i)), 20);
    const __m256i b = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i + 8)), 20);
    const __m256i p16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    const __m256i p8 = _mm256_packus_epi16(p16, p16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(p8, 0x08)));
  }
  for (; i < n; ++i) d[i] = static_cast<uint8_t>(std::clamp(acc[i] >> 20, 0, 255));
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
  const bool avx2 = SimdLevel() == Simd::AVX2;
  // Vector rows for runs of up to 8 taps that stay within the padding.
  const bool vector = SimdLevel() >= Simd::SSE2 && !spec.x.weight8.empty() &&
                      spec.dst.width <= spec.src.width * 8 + 1;
  std::vector<uint8_t> padded(static_cast<size_t>(spec.src.width + 2 * kPad + 8) * C);
  for (int32_t y = 0; y < dh; ++y) {
    const int32_t* idx = &spec.y.index[static_cast<size_t>(y) * taps];
    const int16_t* w = &spec.y.weight[static_cast<size_t>(y) * taps];
    std::fill(acc.begin(), acc.end(), 1 << 19);
    for (int k = 0; k < taps; ++k) {
      const int32_t sy = idx[k];
      const int slot = sy % taps;
      int16_t* row = &ring[static_cast<size_t>(slot) * n];
      if (held[static_cast<size_t>(slot)] != sy) {
        const uint8_t* s = src + static_cast<int64_t>(srcStep) * sy;
        if (vector && (C == 1 || C == 4)) {
          // A copy of the row with replicated edges.
          uint8_t* pr = padded.data();
          const int32_t sw = spec.src.width;
          for (int e = 0; e < kPad; ++e) std::memcpy(pr + e * C, s, C);
          std::memcpy(pr + kPad * C, s, static_cast<size_t>(sw) * C);
          for (int e = 0; e < kPad; ++e) std::memcpy(pr + (kPad + sw + e) * C, s + (sw - 1) * C, C);
          if (C == 1) HorizontalC1Sse2(spec.x, pr, row, dw);
          else HorizontalC4Sse2(spec.x, pr, row, dw);
        } else if (C == 1) HorizontalRow<1>(spec.x, s, row, dw);
        else if (C == 3) HorizontalRow<3>(spec.x, s, row, dw);
        else HorizontalRow<4>(spec.x, s, row, dw);
        held[static_cast<size_t>(slot)] = sy;
      }
    }
    // Vertical: the taps two at a time.
    for (int k = 0; k < taps; k += 2) {
      const int16_t* a = &ring[static_cast<size_t>(idx[k] % taps) * n];
      const int16_t* b = k + 1 < taps ? &ring[static_cast<size_t>(idx[k + 1] % taps) * n] : a;
      const int32_t wb = k + 1 < taps ? w[k + 1] : 0;
      if (avx2) VerticalPairAvx2(acc.data(), a, b, w[k], wb, n);
      else VerticalPairC(acc.data(), a, b, w[k], wb, n);
    }
    uint8_t* d = dst + static_cast<int64_t>(dstStep) * y;
    if (avx2) {
      FinishAvx2(d, acc.data(), n);
    } else {
      for (int32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(std::clamp(acc[static_cast<size_t>(i)] >> 20, 0, 255));
    }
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
