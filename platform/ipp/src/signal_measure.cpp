// Dot products, maxima and the short FIR filters of the level meters.
#include <immintrin.h>

#include <cmath>
#include <numbers>

#include "ipp/signal.h"
#include "signal_rows.h"

namespace ipps {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Dot products
// ---------------------------------------------------------------------------

int64_t Dot16C(const int16_t* a, const int16_t* b, size_t from, size_t n) {
  int64_t sum = 0;
  for (size_t i = from; i < n; ++i) sum += int64_t{a[i]} * b[i];
  return sum;
}
// madd adds two products in 32 bits; the only sum that does not fit is
// 2 x (-32768)^2 = 2^31, which comes out as INT32_MIN (a true -2^31 cannot
// occur) and is corrected when widening.
__attribute__((target("avx2"))) int64_t Dot16Avx2(const int16_t* a, const int16_t* b, size_t n) {
  size_t i = 0;
  __m256i acc = _mm256_setzero_si256();
  const __m256i minv = _mm256_set1_epi32(INT32_MIN);
  for (; i + 16 <= n; i += 16) {
    const __m256i p = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    const __m256i fix = _mm256_and_si256(_mm256_cmpeq_epi32(p, minv), _mm256_set1_epi32(1));
    const __m256i lo = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(p)),
                                        _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(fix)), 32));
    const __m256i hi = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(p, 1)),
                                        _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(fix, 1)), 32));
    acc = _mm256_add_epi64(acc, _mm256_add_epi64(lo, hi));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + Dot16C(a, b, i, n);
}

// The eight-lane order of DotProd32f64f.
double ReduceLanes8(double l[8]) {
  const double t0 = l[0] + l[4], t1 = l[1] + l[5], t2 = l[2] + l[6], t3 = l[3] + l[7];
  return (t0 + t2) + (t1 + t3);
}
void Dot32fTail(const float* a, const float* b, size_t from, size_t n, double l[8]) {
  for (size_t i = from; i < n; ++i) l[i % 8] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
}
double Dot32fC(const float* a, const float* b, size_t n) {
  double l[8] = {};
  Dot32fTail(a, b, 0, n, l);
  return ReduceLanes8(l);
}
double Dot32fSse2(const float* a, const float* b, size_t n) {
  __m128d r0 = _mm_setzero_pd(), r1 = r0, r2 = r0, r3 = r0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 x0 = _mm_loadu_ps(a + i), x1 = _mm_loadu_ps(a + i + 4);
    const __m128 y0 = _mm_loadu_ps(b + i), y1 = _mm_loadu_ps(b + i + 4);
    r0 = _mm_add_pd(r0, _mm_mul_pd(_mm_cvtps_pd(x0), _mm_cvtps_pd(y0)));
    r1 = _mm_add_pd(r1, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x0, x0)), _mm_cvtps_pd(_mm_movehl_ps(y0, y0))));
    r2 = _mm_add_pd(r2, _mm_mul_pd(_mm_cvtps_pd(x1), _mm_cvtps_pd(y1)));
    r3 = _mm_add_pd(r3, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x1, x1)), _mm_cvtps_pd(_mm_movehl_ps(y1, y1))));
  }
  double l[8];
  _mm_storeu_pd(l, r0);
  _mm_storeu_pd(l + 2, r1);
  _mm_storeu_pd(l + 4, r2);
  _mm_storeu_pd(l + 6, r3);
  Dot32fTail(a, b, i, n, l);
  return ReduceLanes8(l);
}
__attribute__((target("avx2"))) double Dot32fAvx2(const float* a, const float* b, size_t n) {
  __m256d lo = _mm256_setzero_pd(), hi = lo;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                                         _mm256_cvtps_pd(_mm256_castps256_ps128(y))));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)),
                                         _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1))));
  }
  double l[8];
  _mm256_storeu_pd(l, lo);
  _mm256_storeu_pd(l + 4, hi);
  Dot32fTail(a, b, i, n, l);
  return ReduceLanes8(l);
}

// ---------------------------------------------------------------------------
// Maxima
// ---------------------------------------------------------------------------

int16_t MaxAbs16C(const int16_t* x, size_t from, size_t n, int32_t m) {
  for (size_t i = from; i < n; ++i) {
    const int32_t v = x[i] < 0 ? -int32_t{x[i]} : x[i];
    if (v > m) m = v;
  }
  return static_cast<int16_t>(m > 32767 ? 32767 : m);
}
__attribute__((target("avx2"))) int16_t MaxAbs16Avx2(const int16_t* x, size_t n) {
  size_t i = 0;
  __m256i m = _mm256_setzero_si256();
  for (; i + 16 <= n; i += 16) {
    // abs of -32768 is 0x8000, which the unsigned maximum keeps as 32768.
    m = _mm256_max_epu16(m, _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))));
  }
  alignas(32) uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
  int32_t best = 0;
  for (uint16_t v : lanes) best = v > best ? v : best;
  return MaxAbs16C(x, i, n, best);
}

float MaxAbs32C(const float* x, size_t from, size_t n, float m) {
  for (size_t i = from; i < n; ++i) {
    const float v = std::fabs(x[i]);
    m = (v > m) ? v : m;
  }
  return m;
}
__attribute__((target("avx2"))) float MaxAbs32Avx2(const float* x, size_t n) {
  size_t i = 0;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 m = _mm256_setzero_ps();
  // maxps(v, m) answers m when v is NaN, as the scalar row's comparison.
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), absMask), m);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float best = 0.0f;
  for (float v : lanes) best = (v > best) ? v : best;
  return MaxAbs32C(x, i, n, best);
}

// ---------------------------------------------------------------------------
// FIR without a delay line
// ---------------------------------------------------------------------------

template <class T>
inline float FirAt(const T* x, size_t i, const float* h, int count) {
  float acc = h[0] * static_cast<float>(x[i]);
  for (int k = 1; k < count; ++k) {
    const float v = static_cast<size_t>(k) <= i ? static_cast<float>(x[i - k]) : 0.0f;
    acc = acc + h[k] * v;
  }
  return acc;
}
void Fir32fC(const float* x, float* y, size_t from, size_t n, const float* h, int count) {
  for (size_t i = from; i < n; ++i) y[i] = FirAt(x, i, h, count);
}
void Fir16sC(const int16_t* x, int16_t* y, size_t from, size_t n, const float* h, int count) {
  for (size_t i = from; i < n; ++i) y[i] = SatRound16(FirAt(x, i, h, count));
}

// Eight outputs at once from i on (i >= count - 1: no sample before the
// block is needed).
__attribute__((target("avx2"))) void Fir32fAvx2(const float* x, float* y, size_t n, const float* h, int count) {
  const size_t head = static_cast<size_t>(count - 1) < n ? static_cast<size_t>(count - 1) : n;
  Fir32fC(x, y, 0, head, h, count);
  size_t i = head;
  for (; i + 8 <= n; i += 8) {
    __m256 acc = _mm256_mul_ps(_mm256_set1_ps(h[0]), _mm256_loadu_ps(x + i));
    for (int k = 1; k < count; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(h[k]), _mm256_loadu_ps(x + i - k)));
    _mm256_storeu_ps(y + i, acc);
  }
  Fir32fC(x, y, i, n, h, count);
}
__attribute__((target("avx2"))) inline __m256 Load16As32f(const int16_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
__attribute__((target("avx2"))) void Fir16sAvx2(const int16_t* x, int16_t* y, size_t n, const float* h, int count) {
  const size_t head = static_cast<size_t>(count - 1) < n ? static_cast<size_t>(count - 1) : n;
  Fir16sC(x, y, 0, head, h, count);
  size_t i = head;
  const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    __m256 acc = _mm256_mul_ps(_mm256_set1_ps(h[0]), Load16As32f(x + i));
    for (int k = 1; k < count; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(h[k]), Load16As32f(x + i - k)));
    const __m256i v = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(NoNan(acc), lo), hi));
    const __m256i p = _mm256_packs_epi32(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
  }
  Fir16sC(x, y, i, n, h, count);
}

// ---------------------------------------------------------------------------
// The meter's fused pass
// ---------------------------------------------------------------------------

void Levels16C(const int16_t* x, size_t n, const float* h, int64_t* sx, int64_t* sy, int16_t* my) {
  int64_t a = 0, b = 0;
  int32_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    a += int64_t{x[i]} * x[i];
    const int16_t y = SatRound16(FirAt(x, i, h, 5));
    b += int64_t{y} * y;
    const int32_t v = y < 0 ? -int32_t{y} : y;
    m = v > m ? v : m;
  }
  *sx = a, *sy = b, *my = static_cast<int16_t>(m > 32767 ? 32767 : m);
}
__attribute__((target("avx2"))) void Levels16Avx2(const int16_t* x, size_t n, const float* h, int64_t* sx, int64_t* sy,
                                                  int16_t* my) {
  if (n < 16) return Levels16C(x, n, h, sx, sy, my);
  // The first eight outputs reach before the block: scalar.
  int64_t a = 0, b = 0;
  int32_t m = 0;
  for (size_t i = 0; i < 8; ++i) {
    a += int64_t{x[i]} * x[i];
    const int16_t y = SatRound16(FirAt(x, i, h, 5));
    b += int64_t{y} * y;
    const int32_t v = y < 0 ? -int32_t{y} : y;
    m = v > m ? v : m;
  }
  const __m256 h0 = _mm256_set1_ps(h[0]), h1 = _mm256_set1_ps(h[1]), h2 = _mm256_set1_ps(h[2]),
               h3 = _mm256_set1_ps(h[3]), h4 = _mm256_set1_ps(h[4]);
  const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
  __m256i accX = _mm256_setzero_si256(), accY = _mm256_setzero_si256(), maxY = _mm256_setzero_si256();
  size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    const __m256i xi = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    __m256 acc = _mm256_mul_ps(h0, _mm256_cvtepi32_ps(xi));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(h1, Load16As32f(x + i - 1)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(h2, Load16As32f(x + i - 2)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(h3, Load16As32f(x + i - 3)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(h4, Load16As32f(x + i - 4)));
    const __m256i y = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(NoNan(acc), lo), hi));
    // Squares fit 31 bits each; pairs are summed in 64 bits.
    const __m256i x2 = _mm256_mullo_epi32(xi, xi), y2 = _mm256_mullo_epi32(y, y);
    accX = _mm256_add_epi64(accX, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(x2)),
                                                   _mm256_cvtepu32_epi64(_mm256_extracti128_si256(x2, 1))));
    accY = _mm256_add_epi64(accY, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(y2)),
                                                   _mm256_cvtepu32_epi64(_mm256_extracti128_si256(y2, 1))));
    maxY = _mm256_max_epi32(maxY, _mm256_abs_epi32(y));
  }
  alignas(32) int64_t la[4], lb[4];
  alignas(32) int32_t lm[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(la), accX);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lb), accY);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lm), maxY);
  a += la[0] + la[1] + la[2] + la[3];
  b += lb[0] + lb[1] + lb[2] + lb[3];
  for (int32_t v : lm) m = v > m ? v : m;
  for (; i < n; ++i) {
    a += int64_t{x[i]} * x[i];
    const int16_t y = SatRound16(FirAt(x, i, h, 5));
    b += int64_t{y} * y;
    const int32_t v = y < 0 ? -int32_t{y} : y;
    m = v > m ? v : m;
  }
  *sx = a, *sy = b, *my = static_cast<int16_t>(m > 32767 ? 32767 : m);
}

// Float: the sums in DotProd32f64f's eight lanes (sample k in lane k mod 8).
// Samples [from, to) into the lanes. Never inlined into the fused-multiply-add
// row, where the filter's products could be fused.
__attribute__((noinline)) void Levels32Lanes(const float* x, size_t from, size_t to, const float* h, double* la,
                                             double* lb, float* m) {
  float top = *m;
  for (size_t i = from; i < to; ++i) {
    la[i % 8] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    const float y = FirAt(x, i, h, 5);
    lb[i % 8] += static_cast<double>(y) * static_cast<double>(y);
    const float v = std::fabs(y);
    top = (v > top) ? v : top;
  }
  *m = top;
}
void Levels32C(const float* x, size_t n, const float* h, double* sx, double* sy, float* my) {
  double la[8] = {}, lb[8] = {};
  float m = 0.0f;
  Levels32Lanes(x, 0, n, h, la, lb, &m);
  *sx = ReduceLanes8(la), *sy = ReduceLanes8(lb), *my = m;
}
// A product kept as it is: the compiler may not fuse it into the next add.
__attribute__((target("avx2"))) inline __m256 Unfused(__m256 v) {
  __asm__("" : "+x"(v));
  return v;
}
// The squares of floats are exact in double, so a fused multiply-add of
// them rounds once as the separate product and sum did: the same bits as
// the scalar row, with fewer operations (the filter itself stays unfused).
__attribute__((target("avx2,fma"))) void Levels32Avx2(const float* x, size_t n, const float* h, double* sx,
                                                      double* sy, float* my) {
  if (n < 16) return Levels32C(x, n, h, sx, sy, my);
  double la[8] = {}, lb[8] = {};
  float m = 0.0f;
  Levels32Lanes(x, 0, 8, h, la, lb, &m);
  const __m256 h0 = _mm256_set1_ps(h[0]), h1 = _mm256_set1_ps(h[1]), h2 = _mm256_set1_ps(h[2]),
               h3 = _mm256_set1_ps(h[3]), h4 = _mm256_set1_ps(h[4]);
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256d xa = _mm256_loadu_pd(la), xb = _mm256_loadu_pd(la + 4), ya = _mm256_loadu_pd(lb), yb = _mm256_loadu_pd(lb + 4);
  __m256 maxY = _mm256_set1_ps(m);
  size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    const __m256 xi = _mm256_loadu_ps(x + i);
    __m256 y = Unfused(_mm256_mul_ps(h0, xi));
    y = _mm256_add_ps(y, Unfused(_mm256_mul_ps(h1, _mm256_loadu_ps(x + i - 1))));
    y = _mm256_add_ps(y, Unfused(_mm256_mul_ps(h2, _mm256_loadu_ps(x + i - 2))));
    y = _mm256_add_ps(y, Unfused(_mm256_mul_ps(h3, _mm256_loadu_ps(x + i - 3))));
    y = _mm256_add_ps(y, Unfused(_mm256_mul_ps(h4, _mm256_loadu_ps(x + i - 4))));
    const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), x1 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
    const __m256d y0 = _mm256_cvtps_pd(_mm256_castps256_ps128(y)), y1 = _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1));
    xa = _mm256_fmadd_pd(x0, x0, xa);
    xb = _mm256_fmadd_pd(x1, x1, xb);
    ya = _mm256_fmadd_pd(y0, y0, ya);
    yb = _mm256_fmadd_pd(y1, y1, yb);
    maxY = _mm256_max_ps(_mm256_and_ps(y, absMask), maxY);
  }
  _mm256_storeu_pd(la, xa);
  _mm256_storeu_pd(la + 4, xb);
  _mm256_storeu_pd(lb, ya);
  _mm256_storeu_pd(lb + 4, yb);
  alignas(32) float lm[8];
  _mm256_store_ps(lm, maxY);
  for (float v : lm) m = (v > m) ? v : m;
  Levels32Lanes(x, i, n, h, la, lb, &m);
  *sx = ReduceLanes8(la), *sy = ReduceLanes8(lb), *my = m;
}

}  // namespace

void MeterLevels16s(const int16_t* x, size_t n, const float* taps5, int64_t* sumSquares, int64_t* sumSquaresFiltered,
                    int16_t* maxFiltered) {
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return Levels16Avx2(x, n, taps5, sumSquares, sumSquaresFiltered, maxFiltered);
  Levels16C(x, n, taps5, sumSquares, sumSquaresFiltered, maxFiltered);
}

void MeterLevels32f(const float* x, size_t n, const float* taps5, double* sumSquares, double* sumSquaresFiltered,
                    float* maxFiltered) {
  static const bool fma = __builtin_cpu_supports("fma");
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2 && fma)
    return Levels32Avx2(x, n, taps5, sumSquares, sumSquaresFiltered, maxFiltered);
  Levels32C(x, n, taps5, sumSquares, sumSquaresFiltered, maxFiltered);
}

int64_t DotProd16s64s(const int16_t* a, const int16_t* b, size_t n) {
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return Dot16Avx2(a, b, n);
  return Dot16C(a, b, 0, n);
}

double DotProd32f64f(const float* a, const float* b, size_t n) {
  switch (::ipp::SimdLevel()) {
    case ::ipp::Simd::AVX2: return Dot32fAvx2(a, b, n);
    case ::ipp::Simd::SSE2: return Dot32fSse2(a, b, n);
    default: return Dot32fC(a, b, n);
  }
}

int16_t MaxAbs16s(const int16_t* x, size_t n) {
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return MaxAbs16Avx2(x, n);
  return MaxAbs16C(x, 0, n, 0);
}

float MaxAbs32f(const float* x, size_t n) {
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return MaxAbs32Avx2(x, n);
  return MaxAbs32C(x, 0, n, 0.0f);
}

void FirLowpassRectDesign(double cutoff, int count, double* taps) {
  if (count <= 0 || !taps) return;
  const double centre = (count - 1) / 2.0;
  double sum = 0;
  for (int k = 0; k < count; ++k) {
    const double t = 2.0 * cutoff * (k - centre);
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    taps[k] = 2.0 * cutoff * sinc;
    sum += taps[k];
  }
  for (int k = 0; k < count; ++k) taps[k] = sum != 0.0 ? taps[k] / sum : 1.0 / count;
}

void FirNoHistory32f(const float* src, float* dst, size_t n, const float* taps, int count) {
  if (count < 1 || count > 16 || n == 0) return;
  IPPS_DISPATCH2(Fir32fC(src, dst, 0, n, taps, count), Fir32fAvx2(src, dst, n, taps, count));
}

void FirNoHistory16s(const int16_t* src, int16_t* dst, size_t n, const float* taps, int count) {
  if (count < 1 || count > 16 || n == 0) return;
  IPPS_DISPATCH2(Fir16sC(src, dst, 0, n, taps, count), Fir16sAvx2(src, dst, n, taps, count));
}

}  // namespace ipps
