// The single-frequency transform: the Goertzel recurrence run on sixteen
// interleaved lanes, so that the vector row can run lanes side by side and
// still give the scalar row's bits.
//
// Lane j sees y_j[m] = x[16 m + j] (zeros past the block) and runs
// s = y + c s1 - s2 with c = 2 cos(16 w), w = 2 pi f. After M = ceil(n / 16)
// steps, sum_m y_j[m] e^(-i 16 w m) = e^(-i 16 w (M - 1)) (s1 - e^(-i 16 w) s2),
// and the bin is the sum over j of e^(-i w j) times that. The recurrence is
// the only part with a vector row; both rows do the same operations per lane
// in the same order (no fused multiply-add), and the combination is shared.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "ipp/signal.h"
#include "signal_rows.h"

namespace ipps {

using namespace detail;

namespace {

constexpr int kLanes = 16;

// The lanes' states after the last group: s1[j] (last) and s2[j] (one before).
void LanesC(const int16_t* x, size_t n, double c, double s1[kLanes], double s2[kLanes]) {
  for (int j = 0; j < kLanes; ++j) s1[j] = s2[j] = 0.0;
  for (size_t base = 0; base < n; base += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const size_t k = base + static_cast<size_t>(j);
      const double v = k < n ? static_cast<double>(x[k]) : 0.0;
      const double s = v + (c * s1[j] - s2[j]);
      s2[j] = s1[j];
      s1[j] = s;
    }
  }
}

// One step of the sixteen lanes: a[] holds s1, b[] s2, four lanes each.
__attribute__((target("avx2"))) inline void StepAvx2(__m128i lo8, __m128i hi8, __m256d c, __m256d a[4], __m256d b[4]) {
  const __m256i w0 = _mm256_cvtepi16_epi32(lo8);
  const __m256i w1 = _mm256_cvtepi16_epi32(hi8);
  const __m256d v[4] = {
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(w0)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(w0, 1)),
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(w1)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(w1, 1))};
  for (int q = 0; q < 4; ++q) {
    const __m256d s = _mm256_add_pd(v[q], _mm256_sub_pd(_mm256_mul_pd(c, a[q]), b[q]));
    b[q] = a[q];
    a[q] = s;
  }
}

__attribute__((target("avx2"))) void LanesAvx2(const int16_t* x, size_t n, double c, double s1[kLanes],
                                               double s2[kLanes]) {
  const __m256d cv = _mm256_set1_pd(c);
  __m256d a[4], b[4];
  for (int q = 0; q < 4; ++q) a[q] = b[q] = _mm256_setzero_pd();
  size_t base = 0;
  for (; base + kLanes <= n; base += kLanes) {
    StepAvx2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + base)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + base + 8)), cv, a, b);
  }
  if (base < n) {
    alignas(16) int16_t last[kLanes] = {};
    std::memcpy(last, x + base, (n - base) * sizeof(int16_t));
    StepAvx2(_mm_load_si128(reinterpret_cast<const __m128i*>(last)),
             _mm_load_si128(reinterpret_cast<const __m128i*>(last + 8)), cv, a, b);
  }
  for (int q = 0; q < 4; ++q) {
    _mm256_storeu_pd(s1 + 4 * q, a[q]);
    _mm256_storeu_pd(s2 + 4 * q, b[q]);
  }
}

// e^(-2 pi i f k) with the phase reduced to one turn first, so that long
// blocks lose no precision in the angle.
void Twiddle(double f, double k, double* c, double* s) {
  const double turns = f * k;
  const double a = 2.0 * std::numbers::pi * (turns - std::floor(turns));
  *c = std::cos(a);
  *s = -std::sin(a);
}

}  // namespace

bool Goertz16s(const int16_t* src, size_t n, float relFreq, double* re, double* im) {
  if (re) *re = 0.0;
  if (im) *im = 0.0;
  if (!src || !re || !im || n < 1 || !(relFreq >= 0.0f && relFreq < 1.0f)) return false;
  const double f = relFreq;
  double ct, st;  // e^(-i 16 w)
  Twiddle(f, kLanes, &ct, &st);
  const double c = 2.0 * ct;
  double s1[kLanes], s2[kLanes];
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) LanesAvx2(src, n, c, s1, s2);
  else LanesC(src, n, c, s1, s2);
  const double steps = static_cast<double>((n + kLanes - 1) / kLanes);
  double sumRe = 0.0, sumIm = 0.0;
  for (int j = 0; j < kLanes; ++j) {
    // s1 - e^(-i 16 w) s2, then turned by e^(-i w (16 (M - 1) + j)).
    const double gRe = s1[j] - ct * s2[j];
    const double gIm = -st * s2[j];
    double tc, ts;
    Twiddle(f, kLanes * (steps - 1.0) + j, &tc, &ts);
    sumRe += gRe * tc - gIm * ts;
    sumIm += gRe * ts + gIm * tc;
  }
  *re = sumRe;
  *im = sumIm;
  return true;
}

bool Goertz16s_Sfs(const int16_t* src, size_t n, Complex16s* out, float relFreq, int scaleFactor) {
  if (out) *out = Complex16s{0, 0};
  double re = 0.0, im = 0.0;
  if (!out || !Goertz16s(src, n, relFreq, &re, &im)) return false;
  auto part = [scaleFactor](double v) {
    const double scaled = std::ldexp(v, -scaleFactor);
    return static_cast<int16_t>(std::nearbyint(ClampD(scaled, -32768.0, 32767.0)));
  };
  out->re = part(re);
  out->im = part(im);
  return true;
}

}  // namespace ipps
