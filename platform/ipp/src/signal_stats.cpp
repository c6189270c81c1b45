// Statistics of a series of doubles: mean with standard deviation, minimum
// and maximum. The rows add in the same order at every level, so their
// results agree bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "ipp/cpu.h"
#include "ipp/signal.h"

namespace ipps {

namespace {

// Four lanes: lane j adds the terms k = j (mod 4) in increasing k; then
// (lane0 + lane2) + (lane1 + lane3).
template <class Term>
double SumC(const double* x, size_t n, Term term) {
  double lane[4] = {0, 0, 0, 0};
  for (size_t k = 0; k < n; ++k) lane[k & 3] += term(x[k]);
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

__attribute__((target("avx2"))) double Reduce(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  const __m128d t = _mm_add_pd(lo, hi);  // lane0 + lane2, lane1 + lane3
  return _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
}

// The tail of a lane sum in scalar code, continuing the same lanes.
__attribute__((target("avx2"))) __m256d TailAdd(__m256d acc, const double* x, size_t k, size_t n, double mean,
                                                  bool squares) {
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  for (; k < n; ++k) {
    const double d = squares ? (x[k] - mean) * (x[k] - mean) : x[k];
    lane[k & 3] += d;
  }
  return _mm256_load_pd(lane);
}

__attribute__((target("avx2"))) void MeanStdDevAvx2(const double* x, size_t n, double* mean, double* stdDev) {
  __m256d acc = _mm256_setzero_pd();
  size_t k = 0;
  for (; k + 4 <= n; k += 4) acc = _mm256_add_pd(acc, _mm256_loadu_pd(x + k));
  acc = TailAdd(acc, x, k, n, 0.0, false);
  const double m = Reduce(acc) / static_cast<double>(n);
  const __m256d mv = _mm256_set1_pd(m);
  acc = _mm256_setzero_pd();
  for (k = 0; k + 4 <= n; k += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(x + k), mv);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
  }
  acc = TailAdd(acc, x, k, n, m, true);
  if (mean) *mean = m;
  if (stdDev) *stdDev = n > 1 ? std::sqrt(Reduce(acc) / static_cast<double>(n - 1)) : 0.0;
}

__attribute__((target("avx2"))) void MinMaxAvx2(const double* x, size_t n, double* lo, double* hi) {
  __m256d vlo = _mm256_set1_pd(x[0]), vhi = vlo;
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d v = _mm256_loadu_pd(x + k);
    vlo = _mm256_min_pd(vlo, v);
    vhi = _mm256_max_pd(vhi, v);
  }
  alignas(32) double l[4], h[4];
  _mm256_store_pd(l, vlo);
  _mm256_store_pd(h, vhi);
  double a = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
  double b = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
  for (; k < n; ++k) {
    a = std::min(a, x[k]);
    b = std::max(b, x[k]);
  }
  if (lo) *lo = a;
  if (hi) *hi = b;
}

}  // namespace

void MeanStdDev64f(const double* x, size_t n, double* mean, double* stdDev) {
  if (!x || n == 0) {
    if (mean) *mean = 0;
    if (stdDev) *stdDev = 0;
    return;
  }
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return MeanStdDevAvx2(x, n, mean, stdDev);
  const double m = SumC(x, n, [](double v) { return v; }) / static_cast<double>(n);
  const double squares = SumC(x, n, [m](double v) { return (v - m) * (v - m); });
  if (mean) *mean = m;
  if (stdDev) *stdDev = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
}

void MinMax64f(const double* x, size_t n, double* lo, double* hi) {
  if (!x || n == 0) {
    if (lo) *lo = 0;
    if (hi) *hi = 0;
    return;
  }
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) return MinMaxAvx2(x, n, lo, hi);
  double a = x[0], b = x[0];
  for (size_t k = 1; k < n; ++k) {
    a = std::min(a, x[k]);
    b = std::max(b, x[k]);
  }
  if (lo) *lo = a;
  if (hi) *hi = b;
}

}  // namespace ipps
