// Sample conversions and the splits and joins between interleaved streams
// and channel blocks.
//
// Every conversion is one element function (scalar row) with a twin on
// eight 32-bit lanes (AVX2 row). The layouts are shared: one channel is a
// contiguous run, two channels are separated with shuffles, and multiples
// of eight channels go through 8 x 8 transposes, so that loads and stores
// stay contiguous (24-bit streams need only the 4 x 4 transposes within the
// vector halves: their loads and stores take half vectors anyway); other
// channel counts take the scalar row.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "ipp/signal.h"
#include "signal_rows.h"

namespace ipps {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Element conversions. Each has the scalar form (Do) and the lane form (V)
// on 32-bit lanes; Src/Dst name the stored sample types.
// ---------------------------------------------------------------------------

struct S16 {
  using T = int16_t;
  static constexpr int kBytes = 2;
};
struct S24 {
  using T = uint8_t;
  static constexpr int kBytes = 3;
};
struct S32 {
  using T = int32_t;
  static constexpr int kBytes = 4;
};
struct F32 {
  using T = float;
  static constexpr int kBytes = 4;
};

// Reading one stored sample as a 32-bit lane value and writing one back
// (scalar): 16-bit and 24-bit samples are sign-extended integers.
template <class F>
inline uint32_t LoadOne(const uint8_t* p) {
  if constexpr (F::kBytes == 2) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<uint32_t>(int32_t{v});
  } else if constexpr (F::kBytes == 3) {
    return static_cast<uint32_t>(Read24(p));
  } else {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}
template <class F>
inline void StoreOne(uint8_t* p, uint32_t v) {
  if constexpr (F::kBytes == 2) {
    const int16_t s = static_cast<int16_t>(static_cast<int32_t>(v));
    std::memcpy(p, &s, 2);
  } else if constexpr (F::kBytes == 3) {
    Write24(p, static_cast<int32_t>(v));
  } else {
    std::memcpy(p, &v, 4);
  }
}

inline float AsF(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
inline uint32_t AsU(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}
inline uint32_t AsU(int32_t i) { return static_cast<uint32_t>(i); }
inline int32_t AsI(uint32_t v) { return static_cast<int32_t>(v); }

// The conversions: lane value in, lane value out.
struct Copy {
  static uint32_t Do(uint32_t v) { return v; }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) { return v; }
};
template <int kShift>  // integer / 2^kShift as float
struct IntToFloat {
  static uint32_t Do(uint32_t v) {
    return AsU(static_cast<float>(AsI(v)) * (1.0f / static_cast<float>(int64_t{1} << kShift)));
  }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    const __m256 s = _mm256_set1_ps(1.0f / static_cast<float>(int64_t{1} << kShift));
    return _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(v), s));
  }
};
struct FloatTo16 {
  static uint32_t Do(uint32_t v) { return AsU(int32_t{SatRound16(AsF(v) * 32768.0f)}); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    __m256 f = _mm256_mul_ps(_mm256_castsi256_ps(v), _mm256_set1_ps(32768.0f));
    f = _mm256_min_ps(_mm256_max_ps(NoNan(f), _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
    return _mm256_cvtps_epi32(f);
  }
};
// Only the low three bytes of a lane are stored. The clamp's operands are
// ordered so that NaN passes through (max and min answer their second
// operand when one is NaN), and a NaN lane converts to 0x80000000, whose
// low three bytes are the 0 of the scalar row: no mask needed.
struct FloatTo24 {
  static uint32_t Do(uint32_t v) { return AsU(SatRound24(AsF(v) * 8388608.0f)); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    __m256 f = _mm256_mul_ps(_mm256_castsi256_ps(v), _mm256_set1_ps(8388608.0f));
    f = _mm256_min_ps(_mm256_set1_ps(8388607.0f), _mm256_max_ps(_mm256_set1_ps(-8388608.0f), f));
    return _mm256_cvtps_epi32(f);
  }
};
struct FloatTo32 {
  static uint32_t Do(uint32_t v) { return AsU(SatRound32(AsF(v) * 2147483648.0f)); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    const __m256 top = _mm256_set1_ps(2147483648.0f);
    __m256 f = _mm256_max_ps(NoNan(_mm256_mul_ps(_mm256_castsi256_ps(v), top)), _mm256_set1_ps(-2147483648.0f));
    const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(f, top, _CMP_GE_OQ));
    return _mm256_blendv_epi8(_mm256_cvtps_epi32(f), _mm256_set1_epi32(INT32_MAX), over);
  }
};
struct Int24To16 {  // (v + 128) >> 8, saturated
  static uint32_t Do(uint32_t v) { return AsU(int32_t{Sat16((int64_t{AsI(v)} + 128) >> 8)}); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(128)), 8);
    return _mm256_min_epi32(_mm256_max_epi32(r, _mm256_set1_epi32(-32768)), _mm256_set1_epi32(32767));
  }
};
struct Int32To16 {  // (v + 2^15) >> 16 without overflow, saturated
  static uint32_t Do(uint32_t v) { return AsU(int32_t{Sat16((int64_t{AsI(v)} + 32768) >> 16)}); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) {
    const __m256i r = _mm256_add_epi32(_mm256_srai_epi32(v, 16),
                                       _mm256_and_si256(_mm256_srli_epi32(v, 15), _mm256_set1_epi32(1)));
    return _mm256_min_epi32(r, _mm256_set1_epi32(32767));
  }
};
template <int kShift>  // 16-bit value shifted left
struct IntShiftUp {
  static uint32_t Do(uint32_t v) { return AsU(AsI(v) * (1 << kShift)); }
  __attribute__((target("avx2"))) static __m256i V(__m256i v) { return _mm256_slli_epi32(v, kShift); }
};

// ---------------------------------------------------------------------------
// Eight consecutive samples of a stored type as 32-bit lanes, and back.
// ---------------------------------------------------------------------------

template <class F>
__attribute__((target("avx2"))) inline __m256i Load8(const uint8_t* p) {
  if constexpr (F::kBytes == 2) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (F::kBytes == 3) {
    // Bytes 0..15 hold samples 0..3 (and more); bytes 8..23 hold 4..7 at 4..15.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i mlo = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i mhi = _mm_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    const __m256i v = _mm256_set_m128i(_mm_shuffle_epi8(hi, mhi), _mm_shuffle_epi8(lo, mlo));
    return _mm256_srai_epi32(v, 8);
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
}
template <class F>
__attribute__((target("avx2"))) inline void Store8(uint8_t* p, __m256i v) {
  if constexpr (F::kBytes == 2) {
    // Lanes already in the 16-bit range: packs keeps them.
    const __m256i packed = _mm256_packs_epi32(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  } else if constexpr (F::kBytes == 3) {
    // Each half packs to 12 bytes, the two joined into 24 contiguous bytes,
    // written as 16 and 8.
    const __m256i m = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                       10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, m), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

// The 4 x 4 transposes of 32-bit lanes within each 128-bit half: half h of
// result i holds element i of half h of every input.
__attribute__((target("avx2"))) inline void Transpose4x4Halves(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256 a0 = _mm256_castsi256_ps(r0), a1 = _mm256_castsi256_ps(r1), a2 = _mm256_castsi256_ps(r2),
               a3 = _mm256_castsi256_ps(r3);
  const __m256 b0 = _mm256_unpacklo_ps(a0, a1), b1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 b2 = _mm256_unpacklo_ps(a2, a3), b3 = _mm256_unpackhi_ps(a2, a3);
  r0 = _mm256_castps_si256(_mm256_shuffle_ps(b0, b2, 0x44));
  r1 = _mm256_castps_si256(_mm256_shuffle_ps(b0, b2, 0xEE));
  r2 = _mm256_castps_si256(_mm256_shuffle_ps(b1, b3, 0x44));
  r3 = _mm256_castps_si256(_mm256_shuffle_ps(b1, b3, 0xEE));
}

// An 8 x 8 transpose of 32-bit lanes held in registers (named, so that the
// compiler keeps them out of memory): the halves' 4 x 4 transposes, then the
// halves exchanged.
__attribute__((target("avx2"))) inline void Transpose8(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3, __m256i& r4,
                                                      __m256i& r5, __m256i& r6, __m256i& r7) {
  Transpose4x4Halves(r0, r1, r2, r3);
  Transpose4x4Halves(r4, r5, r6, r7);
  const __m256i c0 = r0, c1 = r1, c2 = r2, c3 = r3;
  r0 = _mm256_permute2x128_si256(c0, r4, 0x20);
  r1 = _mm256_permute2x128_si256(c1, r5, 0x20);
  r2 = _mm256_permute2x128_si256(c2, r6, 0x20);
  r3 = _mm256_permute2x128_si256(c3, r7, 0x20);
  r4 = _mm256_permute2x128_si256(c0, r4, 0x31);
  r5 = _mm256_permute2x128_si256(c1, r5, 0x31);
  r6 = _mm256_permute2x128_si256(c2, r6, 0x31);
  r7 = _mm256_permute2x128_si256(c3, r7, 0x31);
}

// Eight rows converted and stored at byte `at` of eight channel blocks.
template <class Out, class Conv>
__attribute__((target("avx2"), always_inline)) inline void StoreRows(uint8_t* const* dst, size_t at, __m256i r0,
                                                                     __m256i r1, __m256i r2, __m256i r3, __m256i r4,
                                                                     __m256i r5, __m256i r6, __m256i r7) {
  Store8<Out>(dst[0] + at, Conv::V(r0));
  Store8<Out>(dst[1] + at, Conv::V(r1));
  Store8<Out>(dst[2] + at, Conv::V(r2));
  Store8<Out>(dst[3] + at, Conv::V(r3));
  Store8<Out>(dst[4] + at, Conv::V(r4));
  Store8<Out>(dst[5] + at, Conv::V(r5));
  Store8<Out>(dst[6] + at, Conv::V(r6));
  Store8<Out>(dst[7] + at, Conv::V(r7));
}

// ---------------------------------------------------------------------------
// Split: stream of type In -> channel blocks of type Out, element Conv.
// ---------------------------------------------------------------------------

template <class In, class Out, class Conv>
void SplitScalar(const uint8_t* src, int channels, size_t from, size_t to, uint8_t* const* dst) {
  const size_t stride = static_cast<size_t>(channels) * In::kBytes;
  for (int c = 0; c < channels; ++c) {
    const uint8_t* s = src + from * stride + static_cast<size_t>(c) * In::kBytes;
    uint8_t* d = dst[c] + from * Out::kBytes;
    for (size_t i = from; i < to; ++i, s += stride, d += Out::kBytes) StoreOne<Out>(d, Conv::Do(LoadOne<In>(s)));
  }
}

// Four samples of frame f in half 0 and of frame f + 4 in half 1 (rows
// `stride` bytes apart), 16 bytes read at each. kHigh: each sample in the
// high three bytes of its lane (the value times 256), else sign-extended.
template <bool kHigh>
__attribute__((target("avx2"), always_inline)) inline __m256i Load4x2Wide24(const uint8_t* s, size_t stride) {
  const __m256i widen = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                         -1, 6, 7, 8, -1, 9, 10, 11);
  const __m256i v =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 4 * stride), reinterpret_cast<const __m128i*>(s));
  if constexpr (kHigh) return _mm256_shuffle_epi8(v, widen);
  return _mm256_srai_epi32(_mm256_shuffle_epi8(v, widen), 8);
}

// Splits 24-bit streams of multiples of 8 channels without the exchange of
// halves: half 0 of a row holds frames 0-3, half 1 frames 4-7, so that the
// transposes within the halves leave each row as one channel's eight frames.
// The last group's loads read 4 bytes into the next frame: the rows stop a
// frame before the end. Scaling to float takes the samples times 256 (the
// same float, exactly: 24 significant bits) and saves the shifts.
template <class Out, class Conv>
__attribute__((target("avx2"))) size_t Split24Avx2(const uint8_t* src, int channels, size_t frames,
                                                   uint8_t* const* dst) {
  const size_t stride = static_cast<size_t>(channels) * 3;
  constexpr bool kHigh = std::is_same_v<Conv, IntToFloat<23>>;
  using C = std::conditional_t<kHigh, IntToFloat<31>, Conv>;
  size_t done = 0;
  for (; done + 9 <= frames; done += 8) {
    for (int g = 0; g < channels; g += 8) {
      const uint8_t* s = src + done * stride + static_cast<size_t>(g) * 3;
      __m256i r0 = Load4x2Wide24<kHigh>(s, stride), r1 = Load4x2Wide24<kHigh>(s + stride, stride),
              r2 = Load4x2Wide24<kHigh>(s + 2 * stride, stride), r3 = Load4x2Wide24<kHigh>(s + 3 * stride, stride);
      __m256i r4 = Load4x2Wide24<kHigh>(s + 12, stride), r5 = Load4x2Wide24<kHigh>(s + stride + 12, stride),
              r6 = Load4x2Wide24<kHigh>(s + 2 * stride + 12, stride), r7 = Load4x2Wide24<kHigh>(s + 3 * stride + 12, stride);
      Transpose4x4Halves(r0, r1, r2, r3);
      Transpose4x4Halves(r4, r5, r6, r7);
      const size_t at = done * Out::kBytes;
      StoreRows<Out, C>(dst + g, at, r0, r1, r2, r3, r4, r5, r6, r7);
    }
  }
  return done;
}

template <class In, class Out, class Conv>
__attribute__((target("avx2"))) void SplitAvx2(const uint8_t* src, int channels, size_t frames, uint8_t* const* dst) {
  size_t done = 0;
  if (channels == 1) {
    for (; done + 8 <= frames; done += 8) Store8<Out>(dst[0] + done * Out::kBytes, Conv::V(Load8<In>(src + done * In::kBytes)));
  } else if (channels == 2) {
    for (; done + 8 <= frames; done += 8) {
      const uint8_t* s = src + done * 2 * In::kBytes;
      const __m256 a = _mm256_castsi256_ps(Load8<In>(s));
      const __m256 b = _mm256_castsi256_ps(Load8<In>(s + 8 * In::kBytes));
      const __m256i l = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
      const __m256i r = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8);
      Store8<Out>(dst[0] + done * Out::kBytes, Conv::V(l));
      Store8<Out>(dst[1] + done * Out::kBytes, Conv::V(r));
    }
  } else if (channels % 8 == 0) {
    if constexpr (In::kBytes == 3) done = Split24Avx2<Out, Conv>(src, channels, frames, dst);
    const size_t stride = static_cast<size_t>(channels) * In::kBytes;
    for (; done + 8 <= frames; done += 8) {
      for (int g = 0; g < channels; g += 8) {
        const uint8_t* s = src + done * stride + static_cast<size_t>(g) * In::kBytes;
        __m256i r0 = Load8<In>(s), r1 = Load8<In>(s + stride), r2 = Load8<In>(s + 2 * stride),
                r3 = Load8<In>(s + 3 * stride), r4 = Load8<In>(s + 4 * stride), r5 = Load8<In>(s + 5 * stride),
                r6 = Load8<In>(s + 6 * stride), r7 = Load8<In>(s + 7 * stride);
        Transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
        const size_t at = done * Out::kBytes;
        StoreRows<Out, Conv>(dst + g, at, r0, r1, r2, r3, r4, r5, r6, r7);
      }
    }
  }
  SplitScalar<In, Out, Conv>(src, channels, done, frames, dst);
}

template <class In, class Out, class Conv>
void Split(const void* src, int channels, size_t frames, void* const* dst) {
  if (channels <= 0 || frames == 0) return;
  const auto* s = static_cast<const uint8_t*>(src);
  auto* const* d = reinterpret_cast<uint8_t* const*>(dst);
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) {
    SplitAvx2<In, Out, Conv>(s, channels, frames, d);
  } else {
    SplitScalar<In, Out, Conv>(s, channels, 0, frames, d);
  }
}

// ---------------------------------------------------------------------------
// Join: channel blocks of type In -> stream of type Out, element Conv.
// ---------------------------------------------------------------------------

template <class In, class Out, class Conv>
void JoinScalar(const uint8_t* const* src, int channels, size_t from, size_t to, uint8_t* dst) {
  const size_t stride = static_cast<size_t>(channels) * Out::kBytes;
  for (int c = 0; c < channels; ++c) {
    const uint8_t* s = src[c] + from * In::kBytes;
    uint8_t* d = dst + from * stride + static_cast<size_t>(c) * Out::kBytes;
    for (size_t i = from; i < to; ++i, s += In::kBytes, d += stride) StoreOne<Out>(d, Conv::Do(LoadOne<In>(s)));
  }
}

// Joins into 24-bit streams of 8 or 16 channels without the exchange of
// halves: the rows of a group of 8 channels are transposed within their
// halves (half 0 frames 0-3, half 1 frames 4-7), and each half packed to the
// 12 bytes of four samples is written where it belongs with a 16-byte store.
// The 4 bytes past each piece are overwritten by the next piece of the
// stream, so the pieces go out in stream order, every group of a frame
// before the next frame, and the rows stop a frame before the end.
//
// q[k] (k < 4): frame k's channels 0-3 in half 0, frame k + 4's in half 1;
// q[4 + k]: the same for channels 4-7.
template <class In, class Conv>
__attribute__((target("avx2"), always_inline)) inline void Pack24Group(const uint8_t* const* src, size_t at,
                                                                       __m256i* q) {
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                        10, 12, 13, 14, -1, -1, -1, -1);
  __m256i r0 = Conv::V(Load8<In>(src[0] + at)), r1 = Conv::V(Load8<In>(src[1] + at)),
          r2 = Conv::V(Load8<In>(src[2] + at)), r3 = Conv::V(Load8<In>(src[3] + at)),
          r4 = Conv::V(Load8<In>(src[4] + at)), r5 = Conv::V(Load8<In>(src[5] + at)),
          r6 = Conv::V(Load8<In>(src[6] + at)), r7 = Conv::V(Load8<In>(src[7] + at));
  Transpose4x4Halves(r0, r1, r2, r3);
  Transpose4x4Halves(r4, r5, r6, r7);
  q[0] = _mm256_shuffle_epi8(r0, pack), q[1] = _mm256_shuffle_epi8(r1, pack);
  q[2] = _mm256_shuffle_epi8(r2, pack), q[3] = _mm256_shuffle_epi8(r3, pack);
  q[4] = _mm256_shuffle_epi8(r4, pack), q[5] = _mm256_shuffle_epi8(r5, pack);
  q[6] = _mm256_shuffle_epi8(r6, pack), q[7] = _mm256_shuffle_epi8(r7, pack);
}

template <int kHalf>
__attribute__((target("avx2"), always_inline)) inline void StoreHalf(uint8_t* p, __m256i v) {
  if constexpr (kHalf == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(v, 1));
  }
}

template <class In, class Conv, int kGroups>
__attribute__((target("avx2"))) size_t Join24Avx2(const uint8_t* const* src, size_t frames, uint8_t* dst) {
  const size_t stride = size_t{24} * kGroups;
  size_t done = 0;
  for (; done + 8 < frames; done += 8) {
    const size_t at = done * In::kBytes;
    __m256i q0[8], q1[8];
    Pack24Group<In, Conv>(src, at, q0);
    if constexpr (kGroups == 2) Pack24Group<In, Conv>(src + 8, at, q1);
    uint8_t* d = dst + done * stride;
    // Frames 0-3 in half 0 come before frames 4-7 in half 1.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      StoreHalf<0>(d + k * stride, q0[k]);
      StoreHalf<0>(d + k * stride + 12, q0[4 + k]);
      if constexpr (kGroups == 2) {
        StoreHalf<0>(d + k * stride + 24, q1[k]);
        StoreHalf<0>(d + k * stride + 36, q1[4 + k]);
      }
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      uint8_t* e = d + (k + 4) * stride;
      StoreHalf<1>(e, q0[k]);
      StoreHalf<1>(e + 12, q0[4 + k]);
      if constexpr (kGroups == 2) {
        StoreHalf<1>(e + 24, q1[k]);
        StoreHalf<1>(e + 36, q1[4 + k]);
      }
    }
  }
  return done;
}

template <class In, class Out, class Conv>
__attribute__((target("avx2"))) void JoinAvx2(const uint8_t* const* src, int channels, size_t frames, uint8_t* dst) {
  size_t done = 0;
  if (channels == 1) {
    for (; done + 8 <= frames; done += 8) Store8<Out>(dst + done * Out::kBytes, Conv::V(Load8<In>(src[0] + done * In::kBytes)));
  } else if (channels == 2) {
    for (; done + 8 <= frames; done += 8) {
      const __m256 l = _mm256_castsi256_ps(Conv::V(Load8<In>(src[0] + done * In::kBytes)));
      const __m256 r = _mm256_castsi256_ps(Conv::V(Load8<In>(src[1] + done * In::kBytes)));
      const __m256 lo = _mm256_unpacklo_ps(l, r);  // L0 R0 L1 R1 | L4 R4 L5 R5
      const __m256 hi = _mm256_unpackhi_ps(l, r);  // L2 R2 L3 R3 | L6 R6 L7 R7
      uint8_t* d = dst + done * 2 * Out::kBytes;
      Store8<Out>(d, _mm256_castps_si256(_mm256_permute2f128_ps(lo, hi, 0x20)));
      Store8<Out>(d + 8 * Out::kBytes, _mm256_castps_si256(_mm256_permute2f128_ps(lo, hi, 0x31)));
    }
  } else if (channels % 8 == 0) {
    if constexpr (Out::kBytes == 3) {
      if (channels == 8) done = Join24Avx2<In, Conv, 1>(src, frames, dst);
      if (channels == 16) done = Join24Avx2<In, Conv, 2>(src, frames, dst);
    }
    const size_t stride = static_cast<size_t>(channels) * Out::kBytes;
    for (; done + 8 <= frames; done += 8) {
      for (int g = 0; g < channels; g += 8) {
        const size_t at = done * In::kBytes;
        __m256i r0 = Conv::V(Load8<In>(src[g] + at)), r1 = Conv::V(Load8<In>(src[g + 1] + at)),
                r2 = Conv::V(Load8<In>(src[g + 2] + at)), r3 = Conv::V(Load8<In>(src[g + 3] + at)),
                r4 = Conv::V(Load8<In>(src[g + 4] + at)), r5 = Conv::V(Load8<In>(src[g + 5] + at)),
                r6 = Conv::V(Load8<In>(src[g + 6] + at)), r7 = Conv::V(Load8<In>(src[g + 7] + at));
        Transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
        uint8_t* d = dst + done * stride + static_cast<size_t>(g) * Out::kBytes;
        Store8<Out>(d, r0);
        Store8<Out>(d + stride, r1);
        Store8<Out>(d + 2 * stride, r2);
        Store8<Out>(d + 3 * stride, r3);
        Store8<Out>(d + 4 * stride, r4);
        Store8<Out>(d + 5 * stride, r5);
        Store8<Out>(d + 6 * stride, r6);
        Store8<Out>(d + 7 * stride, r7);
      }
    }
  }
  JoinScalar<In, Out, Conv>(src, channels, done, frames, dst);
}

template <class In, class Out, class Conv>
void Join(const void* const* src, int channels, size_t frames, void* dst) {
  if (channels <= 0 || frames == 0) return;
  auto* const* s = reinterpret_cast<const uint8_t* const*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  if (::ipp::SimdLevel() == ::ipp::Simd::AVX2) {
    JoinAvx2<In, Out, Conv>(s, channels, frames, d);
  } else {
    JoinScalar<In, Out, Conv>(s, channels, 0, frames, d);
  }
}

// ---------------------------------------------------------------------------
// Contiguous conversions: a split of one channel, with SSE2 rows for the
// two float <-> 16-bit directions.
// ---------------------------------------------------------------------------

void Convert16sTo32fSse2(const int16_t* src, float* dst, size_t n, size_t& done) {
  const __m128 s = _mm_set1_ps(1.0f / 32768.0f);
  for (; done + 8 <= n; done += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    _mm_storeu_ps(dst + done, _mm_mul_ps(_mm_cvtepi32_ps(lo), s));
    _mm_storeu_ps(dst + done + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), s));
  }
}

void Convert32fTo16sSse2(const float* src, int16_t* dst, size_t n, size_t& done) {
  const __m128 k = _mm_set1_ps(32768.0f), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  for (; done + 8 <= n; done += 8) {
    const __m128 a = _mm_min_ps(_mm_max_ps(NoNan(_mm_mul_ps(_mm_loadu_ps(src + done), k)), lo), hi);
    const __m128 b = _mm_min_ps(_mm_max_ps(NoNan(_mm_mul_ps(_mm_loadu_ps(src + done + 4), k)), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
}

}  // namespace

void Convert16sTo32f(const int16_t* src, float* dst, size_t n) {
  if (n == 0) return;
  size_t done = 0;
  if (::ipp::SimdLevel() == ::ipp::Simd::SSE2) Convert16sTo32fSse2(src, dst, n, done);
  void* d[1] = {dst + done};
  Split<S16, F32, IntToFloat<15>>(src + done, 1, n - done, d);
}
void Convert32fTo16s(const float* src, int16_t* dst, size_t n) {
  if (n == 0) return;
  size_t done = 0;
  if (::ipp::SimdLevel() == ::ipp::Simd::SSE2) Convert32fTo16sSse2(src, dst, n, done);
  void* d[1] = {dst + done};
  Split<F32, S16, FloatTo16>(src + done, 1, n - done, d);
}
void Convert32sTo32f(const int32_t* src, float* dst, size_t n) {
  void* d[1] = {dst};
  Split<S32, F32, IntToFloat<31>>(src, 1, n, d);
}
void Convert32fTo32s(const float* src, int32_t* dst, size_t n) {
  void* d[1] = {dst};
  Split<F32, S32, FloatTo32>(src, 1, n, d);
}

void Deinterleave16(const int16_t* src, int channels, size_t frames, int16_t* const* dst) {
  Split<S16, S16, Copy>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void Interleave16(const int16_t* const* src, int channels, size_t frames, int16_t* dst) {
  Join<S16, S16, Copy>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void Deinterleave32(const void* src, int channels, size_t frames, void* const* dst) {
  Split<S32, S32, Copy>(src, channels, frames, dst);
}
void Interleave32(const void* const* src, int channels, size_t frames, void* dst) {
  Join<S32, S32, Copy>(src, channels, frames, dst);
}

// One channel: the scalar split's element loop for that channel alone (a
// strided read of one element per frame; no vector row pays for it).
template <class In, class Out, class Conv>
void Pick(const void* src, int channels, int channel, size_t frames, void* dst) {
  if (channels <= 0 || channel < 0 || channel >= channels || frames == 0 || !src || !dst) return;
  const size_t stride = static_cast<size_t>(channels) * In::kBytes;
  const uint8_t* s = static_cast<const uint8_t*>(src) + static_cast<size_t>(channel) * In::kBytes;
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < frames; ++i, s += stride, d += Out::kBytes) StoreOne<Out>(d, Conv::Do(LoadOne<In>(s)));
}

void PickChannel16(const int16_t* src, int channels, int channel, size_t frames, int16_t* dst) {
  Pick<S16, S16, Copy>(src, channels, channel, frames, dst);
}
void PickChannel32(const void* src, int channels, int channel, size_t frames, void* dst) {
  Pick<S32, S32, Copy>(src, channels, channel, frames, dst);
}
void PickChannelScaled24sTo32f(const uint8_t* src, int channels, int channel, size_t frames, float* dst) {
  Pick<S24, F32, IntToFloat<23>>(src, channels, channel, frames, dst);
}

void SplitScaled16sTo32f(const int16_t* src, int channels, size_t frames, float* const* dst) {
  Split<S16, F32, IntToFloat<15>>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void SplitScaled24sTo32f(const uint8_t* src, int channels, size_t frames, float* const* dst) {
  Split<S24, F32, IntToFloat<23>>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void SplitScaled32sTo32f(const int32_t* src, int channels, size_t frames, float* const* dst) {
  Split<S32, F32, IntToFloat<31>>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void SplitScaled32fTo16s(const float* src, int channels, size_t frames, int16_t* const* dst) {
  Split<F32, S16, FloatTo16>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void Split24sTo16s(const uint8_t* src, int channels, size_t frames, int16_t* const* dst) {
  Split<S24, S16, Int24To16>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}
void Split32sTo16s(const int32_t* src, int channels, size_t frames, int16_t* const* dst) {
  Split<S32, S16, Int32To16>(src, channels, frames, reinterpret_cast<void* const*>(dst));
}

void JoinScaled32fTo16s(const float* const* src, int channels, size_t frames, int16_t* dst) {
  Join<F32, S16, FloatTo16>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void JoinScaled32fTo24s(const float* const* src, int channels, size_t frames, uint8_t* dst) {
  Join<F32, S24, FloatTo24>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void JoinScaled32fTo32s(const float* const* src, int channels, size_t frames, int32_t* dst) {
  Join<F32, S32, FloatTo32>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void JoinScaled16sTo32f(const int16_t* const* src, int channels, size_t frames, float* dst) {
  Join<S16, F32, IntToFloat<15>>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void Join16sTo24s(const int16_t* const* src, int channels, size_t frames, uint8_t* dst) {
  Join<S16, S24, IntShiftUp<8>>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}
void Join16sTo32s(const int16_t* const* src, int channels, size_t frames, int32_t* dst) {
  Join<S16, S32, IntShiftUp<16>>(reinterpret_cast<const void* const*>(src), channels, frames, dst);
}

}  // namespace ipps
