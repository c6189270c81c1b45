// Saturating adds, multiplications by constants and ramps, and the one-pass
// gain mixes.
#include <immintrin.h>

#include "ipp/signal.h"
#include "signal_rows.h"

namespace ipps {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Adds
// ---------------------------------------------------------------------------

void AddSat16sC(const int16_t* s, int16_t* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(int32_t{d[i]} + s[i]);
}
void AddSat16sSse2(const int16_t* s, int16_t* d, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto* p = reinterpret_cast<__m128i*>(d + i);
    _mm_storeu_si128(p, _mm_adds_epi16(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  }
  AddSat16sC(s, d, i, n);
}
__attribute__((target("avx2"))) void AddSat16sAvx2(const int16_t* s, int16_t* d, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    auto* p = reinterpret_cast<__m256i*>(d + i);
    _mm256_storeu_si256(p, _mm256_adds_epi16(_mm256_loadu_si256(p),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
  }
  AddSat16sC(s, d, i, n);
}

void AddSat32sC(const int32_t* s, int32_t* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) d[i] = Sat32(int64_t{d[i]} + s[i]);
}
// Overflow when both operands have one sign and the sum the other: the
// result is then the saturation value of the operands' sign.
__attribute__((target("avx2"))) void AddSat32sAvx2(const int32_t* s, int32_t* d, size_t n) {
  size_t i = 0;
  const __m256i maxv = _mm256_set1_epi32(INT32_MAX);
  for (; i + 8 <= n; i += 8) {
    auto* p = reinterpret_cast<__m256i*>(d + i);
    const __m256i a = _mm256_loadu_si256(p);
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i sum = _mm256_add_epi32(a, b);
    const __m256i over = _mm256_andnot_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, sum));
    const __m256i sat = _mm256_add_epi32(maxv, _mm256_srli_epi32(a, 31));  // INT32_MAX, or INT32_MIN for a < 0
    _mm256_storeu_si256(p, _mm256_blendv_epi8(sum, sat, _mm256_srai_epi32(over, 31)));
  }
  AddSat32sC(s, d, i, n);
}

void Add32fC(const float* s, float* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) d[i] = d[i] + s[i];
}
void Add32fSse2(const float* s, float* d, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(d + i, _mm_add_ps(_mm_loadu_ps(d + i), _mm_loadu_ps(s + i)));
  Add32fC(s, d, i, n);
}
__attribute__((target("avx2"))) void Add32fAvx2(const float* s, float* d, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_add_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i)));
  Add32fC(s, d, i, n);
}

// ---------------------------------------------------------------------------
// Vector helpers on 16-bit samples with 32-bit products
// ---------------------------------------------------------------------------

// Eight 16-bit samples times eight 32-bit factors (each in the 16-bit
// range), shifted with rounding, as eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i MulShift8(__m128i x, __m256i f, int shift) {
  const __m256i p = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(x), f);
  if (shift == 0) return p;
  const __m256i r = _mm256_set1_epi32(1 << (shift - 1));
  return _mm256_sra_epi32(_mm256_add_epi32(p, r), _mm_cvtsi32_si128(shift));
}
// Sixteen 32-bit lanes (a: samples 0..7, b: 8..15) saturated to 16 bits in order.
__attribute__((target("avx2"))) inline __m256i Pack16(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// Eight factors sat16(round half away(offset + slope * k)) for k = k0 .. k0+7.
__attribute__((target("avx2"))) inline __m256i SlopeFactors16(double offset, double slope, size_t k0) {
  const __m256d kd = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(k0)), _mm256_setr_pd(0, 1, 2, 3));
  const __m256d vo = _mm256_set1_pd(offset), vs = _mm256_set1_pd(slope);
  const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0), half = _mm256_set1_pd(0.5);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m128i out[2];
  for (int h = 0; h < 2; ++h) {
    const __m256d k = _mm256_add_pd(kd, _mm256_set1_pd(4.0 * h));
    __m256d v = _mm256_add_pd(vo, _mm256_mul_pd(vs, k));
    v = _mm256_min_pd(_mm256_max_pd(NoNan(v), lo), hi);
    const __m256d a = _mm256_floor_pd(_mm256_add_pd(_mm256_andnot_pd(sign, v), half));
    out[h] = _mm256_cvttpd_epi32(_mm256_or_pd(a, _mm256_and_pd(sign, v)));
  }
  return _mm256_set_m128i(out[1], out[0]);
}
// Eight float factors (float)(offset + slope * k).
__attribute__((target("avx2"))) inline __m256 SlopeFactors32f(double offset, double slope, size_t k0) {
  const __m256d kd = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(k0)), _mm256_setr_pd(0, 1, 2, 3));
  const __m256d vo = _mm256_set1_pd(offset), vs = _mm256_set1_pd(slope);
  const __m128 a = _mm256_cvtpd_ps(_mm256_add_pd(vo, _mm256_mul_pd(vs, kd)));
  const __m128 b = _mm256_cvtpd_ps(_mm256_add_pd(vo, _mm256_mul_pd(vs, _mm256_add_pd(kd, _mm256_set1_pd(4.0)))));
  return _mm256_set_m128(b, a);
}

// ---------------------------------------------------------------------------
// Multiplications
// ---------------------------------------------------------------------------

void MulC16sC(int16_t f, int16_t* d, size_t from, size_t n, int shift) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(ShiftRound(int32_t{d[i]} * f, shift));
}
__attribute__((target("avx2"))) void MulC16sAvx2(int16_t f, int16_t* d, size_t n, int shift) {
  size_t i = 0;
  const __m256i vf = _mm256_set1_epi32(f);
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i a = MulShift8(_mm256_castsi256_si128(x), vf, shift);
    const __m256i b = MulShift8(_mm256_extracti128_si256(x, 1), vf, shift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), Pack16(a, b));
  }
  MulC16sC(f, d, i, n, shift);
}

void MulC32fC(float f, float* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) d[i] = d[i] * f;
}
__attribute__((target("avx2"))) void MulC32fAvx2(float f, float* d, size_t n) {
  size_t i = 0;
  const __m256 vf = _mm256_set1_ps(f);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), vf));
  MulC32fC(f, d, i, n);
}

// Wide gains: x * gain in double, rounded to nearest even, saturated.
void MulCWide16sC(const int16_t* s, double g, int16_t* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) {
    const double v = ClampD(static_cast<double>(s[i]) * g, -32768.0, 32767.0);
    d[i] = static_cast<int16_t>(std::nearbyint(v));
  }
}
__attribute__((target("avx2"))) void MulCWide16sAvx2(const int16_t* s, double g, int16_t* d, size_t n) {
  size_t i = 0;
  const __m256d vg = _mm256_set1_pd(g), lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    __m256d a = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), vg);
    __m256d b = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), vg);
    a = _mm256_min_pd(_mm256_max_pd(NoNan(a), lo), hi);
    b = _mm256_min_pd(_mm256_max_pd(NoNan(b), lo), hi);
    const __m128i r = _mm_packs_epi32(_mm256_cvtpd_epi32(a), _mm256_cvtpd_epi32(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), r);
  }
  MulCWide16sC(s, g, d, i, n);
}
void MulCWide32sC(const int32_t* s, double g, int32_t* d, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) {
    const double v = ClampD(static_cast<double>(s[i]) * g, -2147483648.0, 2147483647.0);
    d[i] = static_cast<int32_t>(std::nearbyint(v));
  }
}
__attribute__((target("avx2"))) void MulCWide32sAvx2(const int32_t* s, double g, int32_t* d, size_t n) {
  size_t i = 0;
  const __m256d vg = _mm256_set1_pd(g), lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0);
  for (; i + 4 <= n; i += 4) {
    __m256d a = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))), vg);
    a = _mm256_min_pd(_mm256_max_pd(NoNan(a), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtpd_epi32(a));
  }
  MulCWide32sC(s, g, d, i, n);
}

void VectorSlope16sC(int16_t* d, size_t from, size_t n, double o, double s) {
  for (size_t i = from; i < n; ++i) d[i] = SlopeFactor16(o, s, i);
}
__attribute__((target("avx2"))) void VectorSlope16sAvx2(int16_t* d, size_t n, double o, double s) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i f = SlopeFactors16(o, s, i);
    const __m256i p = _mm256_packs_epi32(f, f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
  }
  VectorSlope16sC(d, i, n, o, s);
}
void VectorSlope32fC(float* d, size_t from, size_t n, double o, double s) {
  for (size_t i = from; i < n; ++i) d[i] = SlopeFactor32f(o, s, i);
}
__attribute__((target("avx2"))) void VectorSlope32fAvx2(float* d, size_t n, double o, double s) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, SlopeFactors32f(o, s, i));
  VectorSlope32fC(d, i, n, o, s);
}

void MulRamp16sC(int16_t* d, size_t from, size_t n, double o, double s, int shift) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(ShiftRound(int32_t{d[i]} * SlopeFactor16(o, s, i), shift));
}
__attribute__((target("avx2"))) void MulRamp16sAvx2(int16_t* d, size_t n, double o, double s, int shift) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i a = MulShift8(_mm256_castsi256_si128(x), SlopeFactors16(o, s, i), shift);
    const __m256i b = MulShift8(_mm256_extracti128_si256(x, 1), SlopeFactors16(o, s, i + 8), shift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), Pack16(a, b));
  }
  MulRamp16sC(d, i, n, o, s, shift);
}
void MulRamp32fC(float* d, size_t from, size_t n, double o, double s) {
  for (size_t i = from; i < n; ++i) d[i] = d[i] * SlopeFactor32f(o, s, i);
}
__attribute__((target("avx2"))) void MulRamp32fAvx2(float* d, size_t n, double o, double s) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), SlopeFactors32f(o, s, i)));
  MulRamp32fC(d, i, n, o, s);
}

// ---------------------------------------------------------------------------
// Mixes: dst = S(src) + D(dst)
// ---------------------------------------------------------------------------

inline int32_t Side16(int16_t x, const GainRamp* r, size_t k, int shift) {
  if (!r) return x;
  return Sat16(ShiftRound(int32_t{x} * SlopeFactor16(r->offset, r->slope, k), shift));
}
void MixGain16sC(const int16_t* s, int16_t* d, size_t from, size_t n, const GainRamp* rs, const GainRamp* rd,
                 int shift) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(Side16(s[i], rs, i, shift) + Side16(d[i], rd, i, shift));
}

// Sixteen samples of one side, scaled, as sixteen saturated 16-bit values.
__attribute__((target("avx2"))) inline __m256i Side16x16(__m256i x, const GainRamp* r, bool constant, __m256i cf,
                                                         size_t k, int shift) {
  if (!r) return x;
  const __m256i fa = constant ? cf : SlopeFactors16(r->offset, r->slope, k);
  const __m256i fb = constant ? cf : SlopeFactors16(r->offset, r->slope, k + 8);
  return Pack16(MulShift8(_mm256_castsi256_si128(x), fa, shift), MulShift8(_mm256_extracti128_si256(x, 1), fb, shift));
}
__attribute__((target("avx2"))) void MixGain16sAvx2(const int16_t* s, int16_t* d, size_t n, const GainRamp* rs,
                                                    const GainRamp* rd, int shift) {
  size_t i = 0;
  const bool cs = rs && rs->slope == 0.0, cd = rd && rd->slope == 0.0;
  const __m256i fs = _mm256_set1_epi32(rs ? SlopeFactor16(rs->offset, 0.0, 0) : 0);
  const __m256i fd = _mm256_set1_epi32(rd ? SlopeFactor16(rd->offset, 0.0, 0) : 0);
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i a = Side16x16(x, rs, cs, fs, i, shift);
    const __m256i b = Side16x16(y, rd, cd, fd, i, shift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_adds_epi16(a, b));
  }
  MixGain16sC(s, d, i, n, rs, rd, shift);
}

inline float Side32f(float x, const GainRamp* r, size_t k) { return r ? x * SlopeFactor32f(r->offset, r->slope, k) : x; }
void MixGain32fC(const float* s, float* d, size_t from, size_t n, const GainRamp* rs, const GainRamp* rd) {
  for (size_t i = from; i < n; ++i) d[i] = Side32f(s[i], rs, i) + Side32f(d[i], rd, i);
}
__attribute__((target("avx2"))) void MixGain32fAvx2(const float* s, float* d, size_t n, const GainRamp* rs,
                                                    const GainRamp* rd) {
  size_t i = 0;
  if ((!rs || rs->slope == 0.0) && (!rd || rd->slope == 0.0)) {
    const __m256 gs = _mm256_set1_ps(rs ? static_cast<float>(rs->offset) : 1.0f);
    const __m256 gd = _mm256_set1_ps(rd ? static_cast<float>(rd->offset) : 1.0f);
    for (; i + 8 <= n; i += 8) {
      __m256 a = _mm256_loadu_ps(s + i), b = _mm256_loadu_ps(d + i);
      if (rs) a = _mm256_mul_ps(a, gs);
      if (rd) b = _mm256_mul_ps(b, gd);
      _mm256_storeu_ps(d + i, _mm256_add_ps(a, b));
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      __m256 a = _mm256_loadu_ps(s + i), b = _mm256_loadu_ps(d + i);
      if (rs) a = _mm256_mul_ps(a, SlopeFactors32f(rs->offset, rs->slope, i));
      if (rd) b = _mm256_mul_ps(b, SlopeFactors32f(rd->offset, rd->slope, i));
      _mm256_storeu_ps(d + i, _mm256_add_ps(a, b));
    }
  }
  MixGain32fC(s, d, i, n, rs, rd);
}
void MixGain32fSse2(const float* s, float* d, size_t n, const GainRamp* rs, const GainRamp* rd) {
  size_t i = 0;
  if ((!rs || rs->slope == 0.0) && (!rd || rd->slope == 0.0)) {
    const __m128 gs = _mm_set1_ps(rs ? static_cast<float>(rs->offset) : 1.0f);
    const __m128 gd = _mm_set1_ps(rd ? static_cast<float>(rd->offset) : 1.0f);
    for (; i + 4 <= n; i += 4) {
      __m128 a = _mm_loadu_ps(s + i), b = _mm_loadu_ps(d + i);
      if (rs) a = _mm_mul_ps(a, gs);
      if (rd) b = _mm_mul_ps(b, gd);
      _mm_storeu_ps(d + i, _mm_add_ps(a, b));
    }
  }
  MixGain32fC(s, d, i, n, rs, rd);
}

}  // namespace

void AddSat16s_I(const int16_t* src, int16_t* srcDst, size_t n) {
  IPPS_DISPATCH3(AddSat16sC(src, srcDst, 0, n), AddSat16sSse2(src, srcDst, n), AddSat16sAvx2(src, srcDst, n));
}
void AddSat32s_I(const int32_t* src, int32_t* srcDst, size_t n) {
  IPPS_DISPATCH2(AddSat32sC(src, srcDst, 0, n), AddSat32sAvx2(src, srcDst, n));
}
void Add32f_I(const float* src, float* srcDst, size_t n) {
  IPPS_DISPATCH3(Add32fC(src, srcDst, 0, n), Add32fSse2(src, srcDst, n), Add32fAvx2(src, srcDst, n));
}
void MulC16s_ISfs(int16_t factor, int16_t* srcDst, size_t n, int shift) {
  shift = shift < 0 ? 0 : (shift > 16 ? 16 : shift);
  IPPS_DISPATCH2(MulC16sC(factor, srcDst, 0, n, shift), MulC16sAvx2(factor, srcDst, n, shift));
}
void MulC32f_I(float factor, float* srcDst, size_t n) {
  IPPS_DISPATCH2(MulC32fC(factor, srcDst, 0, n), MulC32fAvx2(factor, srcDst, n));
}
void MulCWide16s(const int16_t* src, double gain, int16_t* dst, size_t n) {
  IPPS_DISPATCH2(MulCWide16sC(src, gain, dst, 0, n), MulCWide16sAvx2(src, gain, dst, n));
}
void MulCWide32s(const int32_t* src, double gain, int32_t* dst, size_t n) {
  IPPS_DISPATCH2(MulCWide32sC(src, gain, dst, 0, n), MulCWide32sAvx2(src, gain, dst, n));
}
void VectorSlope16s(int16_t* dst, size_t n, double offset, double slope) {
  IPPS_DISPATCH2(VectorSlope16sC(dst, 0, n, offset, slope), VectorSlope16sAvx2(dst, n, offset, slope));
}
void VectorSlope32f(float* dst, size_t n, double offset, double slope) {
  IPPS_DISPATCH2(VectorSlope32fC(dst, 0, n, offset, slope), VectorSlope32fAvx2(dst, n, offset, slope));
}
void MulRamp16s_ISfs(int16_t* srcDst, size_t n, double offset, double slope, int shift) {
  shift = shift < 0 ? 0 : (shift > 16 ? 16 : shift);
  IPPS_DISPATCH2(MulRamp16sC(srcDst, 0, n, offset, slope, shift), MulRamp16sAvx2(srcDst, n, offset, slope, shift));
}
void MulRamp32f_I(float* srcDst, size_t n, double offset, double slope) {
  IPPS_DISPATCH2(MulRamp32fC(srcDst, 0, n, offset, slope), MulRamp32fAvx2(srcDst, n, offset, slope));
}
void MixGain16s(const int16_t* src, int16_t* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp,
                int shift) {
  shift = shift < 0 ? 0 : (shift > 16 ? 16 : shift);
  IPPS_DISPATCH2(MixGain16sC(src, dst, 0, n, srcRamp, dstRamp, shift),
                 MixGain16sAvx2(src, dst, n, srcRamp, dstRamp, shift));
}
void MixGain32f(const float* src, float* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp) {
  IPPS_DISPATCH3(MixGain32fC(src, dst, 0, n, srcRamp, dstRamp), MixGain32fSse2(src, dst, n, srcRamp, dstRamp),
                 MixGain32fAvx2(src, dst, n, srcRamp, dstRamp));
}

}  // namespace ipps
