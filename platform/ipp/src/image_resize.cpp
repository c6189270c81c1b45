// Separable resize and affine warps of 8-bit pictures.
#include "ipp/image.h"

#include <immintrin.h>

#include "ipp/cpu.h"

#include <algorithm>
#include <climits>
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
  if (a->taps == 2) {
    a->pairWeight.resize(static_cast<size_t>(to));
    for (int32_t o = 0; o < to; ++o) {
      const uint16_t w0 = static_cast<uint16_t>(a->weight[static_cast<size_t>(o) * 2]);
      const uint16_t w1 = static_cast<uint16_t>(a->weight[static_cast<size_t>(o) * 2 + 1]);
      a->pairWeight[static_cast<size_t>(o)] = static_cast<int32_t>(w0 | (static_cast<uint32_t>(w1) << 16));
    }
    const int32_t groups = to / 8;
    a->gatherBase.assign(static_cast<size_t>(groups), INT32_MIN);
    a->gather.assign(static_cast<size_t>(groups) * 8, 0);
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t* st = &a->start[static_cast<size_t>(g) * 8];
      const int32_t base = st[0] - (st[0] & 1);  // even, rounding toward minus infinity
      bool fits = true;
      for (int j = 0; j < 8; ++j) fits = fits && st[j] >= base && st[j] - base <= 15;
      if (!fits) continue;
      a->gatherBase[static_cast<size_t>(g)] = base;
      for (int j = 0; j < 8; ++j) {
        const int32_t off = st[j] - base;
        a->gather[static_cast<size_t>(g) * 8 + j] =
            static_cast<int32_t>(static_cast<uint32_t>(off >> 1) | ((static_cast<uint32_t>(off) & 1u) << 31));
      }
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

// ---------------------------------------------------------------------------
// 2:1 area in both directions: (a + b + c + d + 2) >> 2 per sample, which is
// what the general kernels give for weights 1/2, 1/2 (see the header).
// ---------------------------------------------------------------------------

template <int C>
void Box2RowC(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t from, int32_t dw) {
  for (int32_t x = from; x < dw; ++x) {
    for (int c = 0; c < C; ++c) {
      const int32_t i = 2 * x * C + c;
      d[x * C + c] = static_cast<uint8_t>((a[i] + a[i + C] + b[i] + b[i + C] + 2) >> 2);
    }
  }
}

// The rows' vector loops fetch the source rows `ahead` bytes on (those of
// the output row after next; 0 for none) as they go, one line of each row
// for each line they read: the hardware prefetcher does not run ahead of
// every new row, and a burst of a whole row's fetches before the row
// stalls on the fill buffers (it cost as much as the row itself).

// One channel: a multiply-add by ones sums each pair of neighbours.
__attribute__((target("avx2"))) int32_t Box2RowC1Avx2(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t dw,
                                                      int64_t ahead) {
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  int32_t x = 0;
  for (; x + 32 <= dw; x += 32) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 2 * x + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 2 * x + ahead), _MM_HINT_T0);
    const __m256i* pa = reinterpret_cast<const __m256i*>(a + 2 * x);
    const __m256i* pb = reinterpret_cast<const __m256i*>(b + 2 * x);
    const __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(pa), ones),
                                        _mm256_maddubs_epi16(_mm256_loadu_si256(pb), ones));
    const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(pa + 1), ones),
                                        _mm256_maddubs_epi16(_mm256_loadu_si256(pb + 1), ones));
    const __m256i r = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(s0, two), 2),
                                          _mm256_srli_epi16(_mm256_add_epi16(s1, two), 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_permute4x64_epi64(r, 0xD8));
  }
  return x;
}

// Four channels by byte averages: v = pavg(top, bottom) per pixel, then
// the pavg of each pixel pair's v. That rounds up twice; the exact
// (a + b + c + d + 2) >> 2 is one less exactly where a column's two samples
// differ in parity (either pixel) and the two v differ in parity.
__attribute__((target("avx2"))) int32_t Box2RowC4Avx2(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t dw,
                                                      int64_t ahead) {
  const __m256i one = _mm256_set1_epi8(1);
  int32_t x = 0;
  for (; x + 8 <= dw; x += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 8 * x + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * x + ahead), _MM_HINT_T0);
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x + 32));
    const __m256 v0 = _mm256_castsi256_ps(_mm256_avg_epu8(t0, b0)), v1 = _mm256_castsi256_ps(_mm256_avg_epu8(t1, b1));
    const __m256 p0 = _mm256_castsi256_ps(_mm256_xor_si256(t0, b0)), p1 = _mm256_castsi256_ps(_mm256_xor_si256(t1, b1));
    // Per 128-bit lane: the left and the right pixel of each pair.
    const __m256i vl = _mm256_castps_si256(_mm256_shuffle_ps(v0, v1, 0x88));
    const __m256i vr = _mm256_castps_si256(_mm256_shuffle_ps(v0, v1, 0xDD));
    const __m256i pl = _mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0x88));
    const __m256i pr = _mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0xDD));
    const __m256i fix = _mm256_and_si256(_mm256_and_si256(_mm256_or_si256(pl, pr), _mm256_xor_si256(vl, vr)), one);
    const __m256i r = _mm256_sub_epi8(_mm256_avg_epu8(vl, vr), fix);  // outputs 0 1 4 5 | 2 3 6 7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), _mm256_permute4x64_epi64(r, 0xD8));
  }
  return x;
}

bool IsBox2(const ResizeSpec& spec) {
  return spec.code == 8 && spec.src.width == 2 * spec.dst.width && spec.src.height == 2 * spec.dst.height;
}

void Box2Run(const ResizeSpec& spec, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t C) {
  const bool avx2 = SimdLevel() == Simd::AVX2;
  const int32_t dw = spec.dst.width, rowBytes = 2 * dw * C;
  for (int32_t y = 0; y < spec.dst.height; ++y) {
    const uint8_t* a = src + static_cast<int64_t>(srcStep) * (2 * y);
    const uint8_t* b = a + srcStep;
    // The source rows of the output row after next, fetched as the row goes
    // (long rows only).
    const int64_t ahead = y + 2 < spec.dst.height && rowBytes >= 8192 ? static_cast<int64_t>(srcStep) * 4 : 0;
    uint8_t* d = dst + static_cast<int64_t>(dstStep) * y;
    int32_t done = 0;
    if (C == 1) {
      if (avx2) done = Box2RowC1Avx2(d, a, b, dw, ahead);
      Box2RowC<1>(d, a, b, done, dw);
    } else if (C == 3) {
      Box2RowC<3>(d, a, b, 0, dw);
    } else {
      if (avx2) done = Box2RowC4Avx2(d, a, b, dw, ahead);
      Box2RowC<4>(d, a, b, done, dw);
    }
  }
}

// ---------------------------------------------------------------------------
// Linear (two taps each way), vertical pass first. The vertical pass mixes
// two source rows into 16-bit samples with 6 fraction bits,
// v = (a wa + b wb + 128) >> 8, computed as a * 64 + ((b - a) wb + 128) >> 8
// (wa + wb = 1 << 14), which the rounding multiply gives exactly:
// mulhrs((b - a) << 7, wb). The horizontal pass reads a copy of that row
// with replicated edges and rounds (v0 w0 + v1 w1 + (1 << 19)) >> 20.
// ---------------------------------------------------------------------------

void LinearVerticalC(int16_t* v, const uint8_t* a, const uint8_t* b, int32_t wb, int32_t from, int32_t n) {
  for (int32_t i = from; i < n; ++i) v[i] = static_cast<int16_t>(a[i] * 64 + (((b[i] - a[i]) * wb + 128) >> 8));
}

__attribute__((target("avx2"), always_inline)) inline void LinearVertical16(int16_t* v, const uint8_t* a, const uint8_t* b,
                                                                            __m256i w) {
  const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m256i t = _mm256_mulhrs_epi16(_mm256_slli_epi16(_mm256_sub_epi16(vb, va), 7), w);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm256_add_epi16(_mm256_slli_epi16(va, 6), t));
}

// `pa` and `pb` are fetched as the row goes, one line of each for each
// line of `a` and `b` read (the rows of the output row after next, as the
// 2:1 area rows do).
__attribute__((target("avx2"))) int32_t LinearVerticalAvx2(int16_t* v, const uint8_t* a, const uint8_t* b, int32_t wb,
                                                          int32_t n, const uint8_t* pa, const uint8_t* pb) {
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(wb));
  int32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(pa + i), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(pb + i), _MM_HINT_T0);
    LinearVertical16(v + i, a + i, b + i, w);
    LinearVertical16(v + i + 16, a + i + 16, b + i + 16, w);
    LinearVertical16(v + i + 32, a + i + 32, b + i + 32, w);
    LinearVertical16(v + i + 48, a + i + 48, b + i + 48, w);
  }
  for (; i + 16 <= n; i += 16) LinearVertical16(v + i, a + i, b + i, w);
  return i;
}

inline uint8_t LinearFinish(int32_t sum) { return static_cast<uint8_t>(std::clamp((sum + (1 << 19)) >> 20, 0, 255)); }

// `v` is the padded row: source pixel i at v + (kPad + i) C.
template <int C>
void LinearHorizontalC(uint8_t* d, const int16_t* v, const ResizeAxis& ax, int32_t from, int32_t dw) {
  for (int32_t x = from; x < dw; ++x) {
    const int16_t* p = v + static_cast<int64_t>(ax.start[static_cast<size_t>(x)] + kPad) * C;
    const int32_t w0 = ax.weight[static_cast<size_t>(x) * 2], w1 = ax.weight[static_cast<size_t>(x) * 2 + 1];
    for (int c = 0; c < C; ++c) d[x * C + c] = LinearFinish(p[c] * w0 + p[C + c] * w1);
  }
}

// Outputs x and x + 1 of four channels: 4 x 32-bit results each, one per
// 128-bit lane; `weights4` holds the weight pairs of four outputs, `spread`
// picks the two of x and x + 1.
__attribute__((target("avx2"), always_inline)) inline __m256i LinearTwoC4(const int16_t* v, const int32_t* start,
                                                                        int32_t x, __m128i weights4, __m256i spread,
                                                                        __m256i pairs, __m256i round) {
  const __m256i px = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + (start[x] + kPad) * 4))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + (start[x + 1] + kPad) * 4)), 1);
  const __m256i w = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(weights4), spread);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(px, pairs), w), round), 20);
}

// Four channels, two outputs per vector (one per 128-bit lane): the two
// source pixels' channels paired up by a byte shuffle, one multiply-add.
__attribute__((target("avx2"))) int32_t LinearHorizontalC4Avx2(uint8_t* d, const int16_t* v, const ResizeAxis& ax,
                                                              int32_t dw) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11, 4,
                                         5, 12, 13, 6, 7, 14, 15);
  const __m256i round = _mm256_set1_epi32(1 << 19);
  const __m256i spread01 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), spread23 = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const int32_t* start = ax.start.data();
  const int32_t* pw = ax.pairWeight.data();
  int32_t x = 0;
  for (; x + 8 <= dw; x += 8) {
    // The weight pairs of outputs x .. x + 3, then x + 4 .. x + 7.
    const __m128i w03 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pw + x));
    const __m128i w47 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pw + x + 4));
    // 32-bit lanes of the packed bytes: outputs 0 2 4 6 | 1 3 5 7.
    const __m256i p = _mm256_packus_epi16(
        _mm256_packs_epi32(LinearTwoC4(v, start, x, w03, spread01, pairs, round),
                           LinearTwoC4(v, start, x + 2, w03, spread23, pairs, round)),
        _mm256_packs_epi32(LinearTwoC4(v, start, x + 4, w47, spread01, pairs, round),
                           LinearTwoC4(v, start, x + 6, w47, spread23, pairs, round)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), _mm256_permutevar8x32_epi32(p, order));
  }
  return x;
}

// Outputs 8 g .. 8 g + 7 of one channel as 32-bit results.
__attribute__((target("avx2"), always_inline)) inline __m256i LinearEightC1(const int16_t* v, const int32_t* base,
                                                                          const int32_t* gather, const int32_t* pw,
                                                                          int32_t g, __m256i round) {
  const int16_t* p = v + base[g] + kPad;
  const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gather + 8 * g));
  const __m256i even = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), idx);
  const __m256i odd = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), idx);
  const __m256i pair =
      _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(even), _mm256_castsi256_ps(odd), _mm256_castsi256_ps(idx)));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pw + 8 * g));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair, w), round), 20);
}

// One channel, eight outputs per vector: their sample pairs lie among 16
// samples from an even position (checked when the tables were built); a
// dword permute of those 16 samples and of the 16 one further picks each
// pair, bit 31 of the index chooses between the two.
__attribute__((target("avx2"))) int32_t LinearHorizontalC1Avx2(uint8_t* d, const int16_t* v, const ResizeAxis& ax,
                                                              int32_t dw) {
  const __m256i round = _mm256_set1_epi32(1 << 19);
  const int32_t* base = ax.gatherBase.data();
  const int32_t* gather = ax.gather.data();
  const int32_t* pw = ax.pairWeight.data();
  const int32_t groups = dw / 8;
  int32_t g = 0;
  for (; g + 2 <= groups && base[g] != INT32_MIN && base[g + 1] != INT32_MIN; g += 2) {
    // 16-bit lanes: outputs 0-3, 8-11 | 4-7, 12-15; bytes likewise.
    const __m256i p16 =
        _mm256_packs_epi32(LinearEightC1(v, base, gather, pw, g, round), LinearEightC1(v, base, gather, pw, g + 1, round));
    const __m256i p8 = _mm256_packus_epi16(p16, p16);
    const __m256i o = _mm256_permutevar8x32_epi32(p8, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8 * g), _mm256_castsi256_si128(o));
  }
  return 8 * g;
}

// Fills the padding of a vertical row (kPad pixels before the source's
// first, kPad + 16 after its last) with copies of those pixels.
void ReplicateEdges(int16_t* row, int32_t sw, int32_t C) {
  int16_t* v = row + kPad * C;
  if (C == 1) {
    std::fill(row, v, v[0]);
    std::fill(v + sw, v + sw + kPad + 16, v[sw - 1]);
    return;
  }
  if (C == 4) {
    uint64_t first, last;
    std::memcpy(&first, v, 8);
    std::memcpy(&last, v + (sw - 1) * 4, 8);
    for (int32_t e = 0; e < kPad; ++e) std::memcpy(row + 4 * e, &first, 8);
    for (int32_t e = 0; e < kPad + 16; ++e) std::memcpy(v + (sw + e) * 4, &last, 8);
    return;
  }
  for (int32_t e = 0; e < kPad; ++e) std::copy(v, v + C, row + e * C);
  for (int32_t e = 0; e < kPad + 16; ++e) std::copy(v + (sw - 1) * C, v + sw * C, v + (sw + e) * C);
}

bool IsLinear(const ResizeSpec& spec) { return spec.code == 2 && spec.x.taps == 2 && spec.y.taps == 2; }

int LinearRun(const ResizeSpec& spec, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t C) {
  const int32_t sw = spec.src.width, dw = spec.dst.width, n = sw * C;
  // The vertical row with kPad replicated pixels on the left and kPad + 16
  // on the right (the one-channel gathers read 16 samples from a pair).
  std::vector<int16_t> row(static_cast<size_t>(sw + 2 * kPad + 16) * C);
  int16_t* v = row.data() + kPad * C;
  const bool avx2 = SimdLevel() == Simd::AVX2;
  for (int32_t y = 0; y < spec.dst.height; ++y) {
    const int32_t* idx = &spec.y.index[static_cast<size_t>(y) * 2];
    const uint8_t* a = src + static_cast<int64_t>(srcStep) * idx[0];
    const uint8_t* b = src + static_cast<int64_t>(srcStep) * idx[1];
    const int32_t wb = spec.y.weight[static_cast<size_t>(y) * 2 + 1];
    // The source rows of the output row after next are fetched as the
    // vertical pass goes (the hardware prefetcher does not run ahead of
    // every new row; a burst of a whole row's fetches stalls on the fill
    // buffers).
    const uint8_t *pa = a, *pb = b;
    if (y + 2 < spec.dst.height) {
      const int32_t* next = &spec.y.index[static_cast<size_t>(y + 2) * 2];
      pa = src + static_cast<int64_t>(srcStep) * next[0];
      pb = src + static_cast<int64_t>(srcStep) * next[1];
    }
    const int32_t done = avx2 ? LinearVerticalAvx2(v, a, b, wb, n, pa, pb) : 0;
    LinearVerticalC(v, a, b, wb, done, n);
    ReplicateEdges(row.data(), sw, C);
    uint8_t* d = dst + static_cast<int64_t>(dstStep) * y;
    if (C == 1) {
      LinearHorizontalC<1>(d, row.data(), spec.x, avx2 ? LinearHorizontalC1Avx2(d, row.data(), spec.x, dw) : 0, dw);
    } else if (C == 3) {
      LinearHorizontalC<3>(d, row.data(), spec.x, 0, dw);
    } else {
      LinearHorizontalC<4>(d, row.data(), spec.x, avx2 ? LinearHorizontalC4Avx2(d, row.data(), spec.x, dw) : 0, dw);
    }
  }
  return kStsOk;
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
  if (IsBox2(spec)) {
    Box2Run(spec, src, srcStep, dst, dstStep, C);
    return kStsOk;
  }
  if (IsLinear(spec)) return LinearRun(spec, src, srcStep, dst, dstStep, C);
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
