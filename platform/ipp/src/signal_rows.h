// Shared pieces of the signal rows: the scalar rounding and saturation that
// the vector rows reproduce, and the row choice.
#pragma once

#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "ipp/cpu.h"

namespace ipps::detail {

// NaN becomes 0, then max and min in the order the vector rows use
// (v > lo ? v : lo, then v < hi ? v : hi).
inline float ClampF(float v, float lo, float hi) {
  if (v != v) v = 0.0f;
  v = (v > lo) ? v : lo;
  return (v < hi) ? v : hi;
}
inline double ClampD(double v, double lo, double hi) {
  if (v != v) v = 0.0;
  v = (v > lo) ? v : lo;
  return (v < hi) ? v : hi;
}

// Round to nearest even (the default mode), as cvtps2dq does.
inline int32_t RoundF(float v) { return static_cast<int32_t>(std::nearbyint(v)); }

inline int16_t SatRound16(float v) { return static_cast<int16_t>(RoundF(ClampF(v, -32768.0f, 32767.0f))); }
inline int32_t SatRound24(float v) { return RoundF(ClampF(v, -8388608.0f, 8388607.0f)); }
inline int32_t SatRound32(float v) {
  if (v != v) v = 0.0f;
  v = (v > -2147483648.0f) ? v : -2147483648.0f;
  if (v >= 2147483648.0f) return INT32_MAX;
  return RoundF(v);
}
inline int16_t Sat16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
inline int32_t Sat32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// Half away from zero on a value already clamped: sign * floor(|v| + 0.5).
inline double RoundHalfAway(double v) {
  const double f = std::floor(std::fabs(v) + 0.5);
  return v < 0 ? -f : f;
}
// Ramp factors are computed in float: offset + slope * k with k as a
// float (exact up to 2^24), one rounding for the product and one for the
// sum; the vector rows do the same eight at a time.
inline float RampAt(float offset, float slope, size_t k) { return offset + slope * static_cast<float>(k); }
inline float RoundHalfAwayF(float v) {
  const float f = std::floor(std::fabs(v) + 0.5f);
  return v < 0 ? -f : f;
}
inline int16_t SlopeFactor16(float offset, float slope, size_t k) {
  return static_cast<int16_t>(RoundHalfAwayF(ClampF(RampAt(offset, slope, k), -32768.0f, 32767.0f)));
}
inline float SlopeFactor32f(float offset, float slope, size_t k) { return RampAt(offset, slope, k); }

// (x + 2^(s-1)) >> s for s > 0.
inline int32_t ShiftRound(int32_t x, int shift) { return shift > 0 ? (x + (1 << (shift - 1))) >> shift : x; }
inline int64_t ShiftRound64(int64_t x, int shift) {
  return shift > 0 ? (x + (int64_t{1} << (shift - 1))) >> shift : x;
}

inline int32_t Read24(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
}
inline void Write24(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

// NaN lanes to 0 (the vector rows' first step before a clamp).
__attribute__((target("avx2"))) inline __m256 NoNan(__m256 v) { return _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q)); }
__attribute__((target("avx2"))) inline __m256d NoNan(__m256d v) {
  return _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));
}
inline __m128 NoNan(__m128 v) { return _mm_and_ps(v, _mm_cmpord_ps(v, v)); }

}  // namespace ipps::detail

// Runs the row of the level in use. Each argument names a callable; a
// missing row is the next lower one.
#define IPPS_DISPATCH3(scalarCall, sse2Call, avx2Call) \
  do {                                                 \
    switch (::ipp::SimdLevel()) {                      \
      case ::ipp::Simd::AVX2: avx2Call; return;        \
      case ::ipp::Simd::SSE2: sse2Call; return;        \
      default: scalarCall; return;                     \
    }                                                  \
  } while (0)
#define IPPS_DISPATCH2(scalarCall, avx2Call)                  \
  do {                                                        \
    if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) {            \
      avx2Call;                                               \
      return;                                                 \
    }                                                         \
    scalarCall;                                               \
    return;                                                   \
  } while (0)
