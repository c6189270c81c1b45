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

// The shift of a fixed-point product, with its rounding term, made once.
struct Shift {
  __m128i count;
  __m256i round;
  bool any;
};
__attribute__((target("avx2"))) inline Shift ShiftMake(int shift) {
  return {_mm_cvtsi32_si128(shift), _mm256_set1_epi32(shift > 0 ? 1 << (shift - 1) : 0), shift > 0};
}
// Eight 16-bit samples times eight 32-bit factors (each in the 16-bit
// range), shifted with rounding, as eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i MulShift8(__m128i x, __m256i f, const Shift& s) {
  const __m256i p = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(x), f);
  if (!s.any) return p;
  return _mm256_sra_epi32(_mm256_add_epi32(p, s.round), s.count);
}
// Sixteen 32-bit lanes (a: samples 0..7, b: 8..15) saturated to 16 bits in order.
__attribute__((target("avx2"))) inline __m256i Pack16(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The ramp's positions k0 .. k0+7 as floats.
__attribute__((target("avx2"))) inline __m256 Positions(size_t k0) {
  return _mm256_add_ps(_mm256_set1_ps(static_cast<float>(k0)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
}
// Eight float factors offset + slope * k.
__attribute__((target("avx2"))) inline __m256 SlopeFactors32f(__m256 offset, __m256 slope, __m256 k) {
  return _mm256_add_ps(offset, _mm256_mul_ps(slope, k));
}
// Whether a ramp over n samples stays within 0 .. 32767 (the float ramp is
// monotonic in k, so its ends decide): its factors then need neither the
// clamp nor the sign handling, with the same results.
bool RampInRange16(float offset, float slope, size_t n) {
  const float a = RampAt(offset, slope, 0), b = RampAt(offset, slope, n ? n - 1 : 0);
  return a >= 0.0f && b >= 0.0f && a <= 32767.0f && b <= 32767.0f;  // false for NaN
}
__attribute__((target("avx2"))) inline __m256i SlopeFactors16Positive(__m256 offset, __m256 slope, __m256 k) {
  const __m256 v = _mm256_add_ps(offset, _mm256_mul_ps(slope, k));
  return _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f))));
}
// Eight factors sat16(round half away(offset + slope * k)) as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i SlopeFactors16(__m256 offset, __m256 slope, __m256 k) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 v = NoNan(SlopeFactors32f(offset, slope, k));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  const __m256 a = _mm256_floor_ps(_mm256_add_ps(_mm256_andnot_ps(sign, v), _mm256_set1_ps(0.5f)));
  return _mm256_cvttps_epi32(_mm256_or_ps(a, _mm256_and_ps(sign, v)));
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
  const Shift sh = ShiftMake(shift);
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i a = MulShift8(_mm256_castsi256_si128(x), vf, sh);
    const __m256i b = MulShift8(_mm256_extracti128_si256(x, 1), vf, sh);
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

void VectorSlope16sC(int16_t* d, size_t from, size_t n, float o, float s) {
  for (size_t i = from; i < n; ++i) d[i] = SlopeFactor16(o, s, i);
}
__attribute__((target("avx2"))) void VectorSlope16sAvx2(int16_t* d, size_t n, float o, float s) {
  size_t i = 0;
  const __m256 vo = _mm256_set1_ps(o), vs = _mm256_set1_ps(s);
  for (; i + 8 <= n; i += 8) {
    const __m256i f = SlopeFactors16(vo, vs, Positions(i));
    const __m256i p = _mm256_packs_epi32(f, f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
  }
  VectorSlope16sC(d, i, n, o, s);
}
void VectorSlope32fC(float* d, size_t from, size_t n, float o, float s) {
  for (size_t i = from; i < n; ++i) d[i] = SlopeFactor32f(o, s, i);
}
__attribute__((target("avx2"))) void VectorSlope32fAvx2(float* d, size_t n, float o, float s) {
  size_t i = 0;
  const __m256 vo = _mm256_set1_ps(o), vs = _mm256_set1_ps(s);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, SlopeFactors32f(vo, vs, Positions(i)));
  VectorSlope32fC(d, i, n, o, s);
}

void MulRamp16sC(int16_t* d, size_t from, size_t n, float o, float s, int shift) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(ShiftRound(int32_t{d[i]} * SlopeFactor16(o, s, i), shift));
}
__attribute__((target("avx2"))) void MulRamp16sAvx2(int16_t* d, size_t n, float o, float s, int shift) {
  size_t i = 0;
  const __m256 vo = _mm256_set1_ps(o), vs = _mm256_set1_ps(s);
  const Shift sh = ShiftMake(shift);
  const bool positive = RampInRange16(o, s, n);
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i fa = positive ? SlopeFactors16Positive(vo, vs, Positions(i)) : SlopeFactors16(vo, vs, Positions(i));
    const __m256i fb =
        positive ? SlopeFactors16Positive(vo, vs, Positions(i + 8)) : SlopeFactors16(vo, vs, Positions(i + 8));
    const __m256i a = MulShift8(_mm256_castsi256_si128(x), fa, sh);
    const __m256i b = MulShift8(_mm256_extracti128_si256(x, 1), fb, sh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), Pack16(a, b));
  }
  MulRamp16sC(d, i, n, o, s, shift);
}
void MulRamp32fC(float* d, size_t from, size_t n, float o, float s) {
  for (size_t i = from; i < n; ++i) d[i] = d[i] * SlopeFactor32f(o, s, i);
}
__attribute__((target("avx2"))) void MulRamp32fAvx2(float* d, size_t n, float o, float s) {
  size_t i = 0;
  const __m256 vo = _mm256_set1_ps(o), vs = _mm256_set1_ps(s);
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), SlopeFactors32f(vo, vs, Positions(i))));
  MulRamp32fC(d, i, n, o, s);
}

// ---------------------------------------------------------------------------
// Mixes: dst = S(src) + D(dst)
// ---------------------------------------------------------------------------

// A side of a mix in the rows' terms: the ramp as floats, and whether it
// is constant.
struct Side {
  bool active = false;
  bool constant = false;
  float offset = 1.0f;
  float slope = 0.0f;
  bool positive = false;  // 16-bit factors within 0 .. 32767 over the block
};
Side SideOf(const GainRamp* r, size_t n) {
  if (!r) return {};
  const float o = static_cast<float>(r->offset), s = static_cast<float>(r->slope);
  return {true, r->slope == 0.0, o, s, RampInRange16(o, s, n)};
}

inline int32_t Side16(int16_t x, const Side& r, size_t k, int shift) {
  if (!r.active) return x;
  return Sat16(ShiftRound(int32_t{x} * SlopeFactor16(r.offset, r.slope, k), shift));
}
void MixGain16sC(const int16_t* s, int16_t* d, size_t from, size_t n, const Side& rs, const Side& rd, int shift) {
  for (size_t i = from; i < n; ++i) d[i] = Sat16(Side16(s[i], rs, i, shift) + Side16(d[i], rd, i, shift));
}

// The kinds of a side, fixed per loop so that the loop holds no tests.
enum SideKind { kUnity, kConstant, kPositiveRamp, kRamp };
SideKind KindOf(const Side& r) {
  if (!r.active) return kUnity;
  if (r.constant) return kConstant;
  return r.positive ? kPositiveRamp : kRamp;
}

// Sixteen samples of one side, scaled, as sixteen saturated 16-bit values.
template <SideKind kKind>
__attribute__((target("avx2"))) inline __m256i Side16x16(__m256i x, __m256 vo, __m256 vs, __m256i cf, __m256 k0,
                                                         __m256 k8, const Shift& sh) {
  if constexpr (kKind == kUnity) return x;
  __m256i fa = cf, fb = cf;
  if constexpr (kKind == kPositiveRamp) {
    fa = SlopeFactors16Positive(vo, vs, k0);
    fb = SlopeFactors16Positive(vo, vs, k8);
  } else if constexpr (kKind == kRamp) {
    fa = SlopeFactors16(vo, vs, k0);
    fb = SlopeFactors16(vo, vs, k8);
  }
  return Pack16(MulShift8(_mm256_castsi256_si128(x), fa, sh), MulShift8(_mm256_extracti128_si256(x, 1), fb, sh));
}
template <SideKind kS, SideKind kD>
__attribute__((target("avx2"))) size_t MixGain16sLoop(const int16_t* s, int16_t* d, size_t n, const Side rs,
                                                      const Side rd, int shift) {
  const Shift sh = ShiftMake(shift);
  const __m256 so = _mm256_set1_ps(rs.offset), ss = _mm256_set1_ps(rs.slope);
  const __m256 dso = _mm256_set1_ps(rd.offset), dss = _mm256_set1_ps(rd.slope);
  const __m256i fs = _mm256_set1_epi32(rs.active ? SlopeFactor16(rs.offset, 0.0f, 0) : 0);
  const __m256i fd = _mm256_set1_epi32(rd.active ? SlopeFactor16(rd.offset, 0.0f, 0) : 0);
  const __m256 eight = _mm256_set1_ps(8.0f), sixteen = _mm256_set1_ps(16.0f);
  __m256 k0 = Positions(0);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 k8 = _mm256_add_ps(k0, eight);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i a = Side16x16<kS>(x, so, ss, fs, k0, k8, sh);
    const __m256i b = Side16x16<kD>(y, dso, dss, fd, k0, k8, sh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_adds_epi16(a, b));
    k0 = _mm256_add_ps(k0, sixteen);  // exact: positions stay whole numbers below 2^24
  }
  return i;
}
template <SideKind kS>
size_t MixGain16sLoopBy(const int16_t* s, int16_t* d, size_t n, const Side& rs, const Side& rd, int shift) {
  switch (KindOf(rd)) {
    case kUnity: return MixGain16sLoop<kS, kUnity>(s, d, n, rs, rd, shift);
    case kConstant: return MixGain16sLoop<kS, kConstant>(s, d, n, rs, rd, shift);
    case kPositiveRamp: return MixGain16sLoop<kS, kPositiveRamp>(s, d, n, rs, rd, shift);
    default: return MixGain16sLoop<kS, kRamp>(s, d, n, rs, rd, shift);
  }
}
void MixGain16sAvx2(const int16_t* s, int16_t* d, size_t n, const Side& rs, const Side& rd, int shift) {
  size_t i;
  switch (KindOf(rs)) {
    case kUnity: i = MixGain16sLoopBy<kUnity>(s, d, n, rs, rd, shift); break;
    case kConstant: i = MixGain16sLoopBy<kConstant>(s, d, n, rs, rd, shift); break;
    case kPositiveRamp: i = MixGain16sLoopBy<kPositiveRamp>(s, d, n, rs, rd, shift); break;
    default: i = MixGain16sLoopBy<kRamp>(s, d, n, rs, rd, shift); break;
  }
  MixGain16sC(s, d, i, n, rs, rd, shift);
}

inline float Side32f(float x, const Side& r, size_t k) { return r.active ? x * SlopeFactor32f(r.offset, r.slope, k) : x; }
void MixGain32fC(const float* s, float* d, size_t from, size_t n, const Side& rs, const Side& rd) {
  for (size_t i = from; i < n; ++i) d[i] = Side32f(s[i], rs, i) + Side32f(d[i], rd, i);
}
__attribute__((target("avx2"))) void MixGain32fAvx2(const float* s, float* d, size_t n, const Side& rs, const Side& rd) {
  size_t i = 0;
  const __m256 so = _mm256_set1_ps(rs.offset), ss = _mm256_set1_ps(rs.slope);
  const __m256 dso = _mm256_set1_ps(rd.offset), dss = _mm256_set1_ps(rd.slope);
  if ((!rs.active || rs.constant) && (!rd.active || rd.constant)) {
    for (; i + 8 <= n; i += 8) {
      __m256 a = _mm256_loadu_ps(s + i), b = _mm256_loadu_ps(d + i);
      if (rs.active) a = _mm256_mul_ps(a, so);
      if (rd.active) b = _mm256_mul_ps(b, dso);
      _mm256_storeu_ps(d + i, _mm256_add_ps(a, b));
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      const __m256 k = Positions(i);
      __m256 a = _mm256_loadu_ps(s + i), b = _mm256_loadu_ps(d + i);
      if (rs.active) a = _mm256_mul_ps(a, SlopeFactors32f(so, ss, k));
      if (rd.active) b = _mm256_mul_ps(b, SlopeFactors32f(dso, dss, k));
      _mm256_storeu_ps(d + i, _mm256_add_ps(a, b));
    }
  }
  MixGain32fC(s, d, i, n, rs, rd);
}
void MixGain32fSse2(const float* s, float* d, size_t n, const Side& rs, const Side& rd) {
  size_t i = 0;
  if ((!rs.active || rs.constant) && (!rd.active || rd.constant)) {
    const __m128 gs = _mm_set1_ps(rs.offset), gd = _mm_set1_ps(rd.offset);
    for (; i + 4 <= n; i += 4) {
      __m128 a = _mm_loadu_ps(s + i), b = _mm_loadu_ps(d + i);
      if (rs.active) a = _mm_mul_ps(a, gs);
      if (rd.active) b = _mm_mul_ps(b, gd);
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
  const float o = static_cast<float>(offset), s = static_cast<float>(slope);
  IPPS_DISPATCH2(VectorSlope16sC(dst, 0, n, o, s), VectorSlope16sAvx2(dst, n, o, s));
}
void VectorSlope32f(float* dst, size_t n, double offset, double slope) {
  const float o = static_cast<float>(offset), s = static_cast<float>(slope);
  IPPS_DISPATCH2(VectorSlope32fC(dst, 0, n, o, s), VectorSlope32fAvx2(dst, n, o, s));
}
void MulRamp16s_ISfs(int16_t* srcDst, size_t n, double offset, double slope, int shift) {
  shift = shift < 0 ? 0 : (shift > 16 ? 16 : shift);
  const float o = static_cast<float>(offset), s = static_cast<float>(slope);
  IPPS_DISPATCH2(MulRamp16sC(srcDst, 0, n, o, s, shift), MulRamp16sAvx2(srcDst, n, o, s, shift));
}
void MulRamp32f_I(float* srcDst, size_t n, double offset, double slope) {
  const float o = static_cast<float>(offset), s = static_cast<float>(slope);
  IPPS_DISPATCH2(MulRamp32fC(srcDst, 0, n, o, s), MulRamp32fAvx2(srcDst, n, o, s));
}
void MixGain16s(const int16_t* src, int16_t* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp,
                int shift) {
  shift = shift < 0 ? 0 : (shift > 16 ? 16 : shift);
  const Side rs = SideOf(srcRamp, n), rd = SideOf(dstRamp, n);
  IPPS_DISPATCH2(MixGain16sC(src, dst, 0, n, rs, rd, shift), MixGain16sAvx2(src, dst, n, rs, rd, shift));
}
void MixGain32f(const float* src, float* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp) {
  const Side rs = SideOf(srcRamp, n), rd = SideOf(dstRamp, n);
  IPPS_DISPATCH3(MixGain32fC(src, dst, 0, n, rs, rd), MixGain32fSse2(src, dst, n, rs, rd),
                 MixGain32fAvx2(src, dst, n, rs, rd));
}

}  // namespace ipps
