// Row kernels: scalar references and their SSE2 / AVX2 twins (same bytes).
#include "video/rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <runtime/mediahelpers.h>

namespace video {

namespace {

inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

constexpr int32_t kYRound = (16 << 15) + (1 << 14);
constexpr int32_t kCRound = (128 << 16) + (1 << 15);

// ---------------------------------------------------------------------------
// Packed 4:2:2 -> BGRA
// ---------------------------------------------------------------------------

// Each term rounded by itself: T13(a, k) = (a k + 4096) >> 13, which is the
// vector rows' mulhrs(4a, k) exactly (4a and k fit 16 bits).
inline int32_t T13(int32_t a, int32_t k) { return (a * k + 4096) >> 13; }

template <int IY, int IU, int IV>
void C422ToBgra(uint8_t* d, const uint8_t* s, int width, const YuvToRgbQ13& k, int64_t = 0) {
  for (int x = 0; x < width; x += 2) {
    const uint8_t* p = s + (x >> 1) * 4;
    const int32_t u = p[IU] - 128, v = p[IV] - 128;
    const int32_t rv = T13(v, k.rv), g = T13(u, k.gu) + T13(v, k.gv), bu = T13(u, k.bu);
    for (int i = 0; i < 2 && x + i < width; ++i) {
      const int32_t y = T13(p[IY + 2 * i] - 16, k.ky);
      d[0] = Clamp8(y + bu);
      d[1] = Clamp8(y + g);
      d[2] = Clamp8(y + rv);
      d[3] = 255;
      d += 4;
    }
  }
}

// The rounding multiply of SSE2: (a b + 0x4000) >> 15 from the low and high
// halves of the product.
__attribute__((target("sse2"))) inline __m128i MulHrs(__m128i a, __m128i b) {
  const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
  const __m128i t = _mm_add_epi16(_mm_srli_epi16(lo, 15),
                                  _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(lo, _mm_set1_epi16(0x7FFF)),
                                                               _mm_set1_epi16(0x4000)),
                                                 15));
  return _mm_add_epi16(_mm_slli_epi16(hi, 1), t);
}

// Splits 16 bytes of packed 4:2:2 into eight 16-bit luma samples and four
// 16-bit (Cb, Cr) pairs.
template <int IY, int IU, int IV>
__attribute__((target("sse2"))) inline void Split422(__m128i s, __m128i* y, __m128i* c) {
  const __m128i lo = _mm_set1_epi16(0x00FF);
  if (IY == 1) {
    *y = _mm_srli_epi16(s, 8);
    *c = _mm_and_si128(s, lo);
  } else {
    *y = _mm_and_si128(s, lo);
    *c = _mm_srli_epi16(s, 8);
  }
  if (IU > IV) {  // Cr before Cb in memory
    *c = _mm_shufflehi_epi16(_mm_shufflelo_epi16(*c, 0xB1), 0xB1);
  }
}

inline int32_t Pair16(int16_t first, int16_t second) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16) | static_cast<uint16_t>(first));
}

// Eight pixels a step in 16-bit lanes: the chroma terms once per pair (Cb x
// bu beside Cr x rv, Cb x gu beside Cr x gv), spread over the pair's two
// pixels.
template <int IY, int IU, int IV>
__attribute__((target("sse2"))) void Sse2422ToBgra(uint8_t* d, const uint8_t* s, int width, const YuvToRgbQ13& k,
                                                   int64_t = 0) {
  const __m128i c16 = _mm_set1_epi16(16), c128 = _mm_set1_epi16(128), alpha = _mm_set1_epi16(255);
  const __m128i ky = _mm_set1_epi16(k.ky), kbr = _mm_set1_epi32(Pair16(k.bu, k.rv)), kg = _mm_set1_epi32(Pair16(k.gu, k.gv));
  const __m128i lo32 = _mm_set1_epi32(0xFFFF), hi32 = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i y, c;
    Split422<IY, IU, IV>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * x)), &y, &c);
    const __m128i yk = MulHrs(_mm_slli_epi16(_mm_sub_epi16(y, c16), 2), ky);
    const __m128i c4 = _mm_slli_epi16(_mm_sub_epi16(c, c128), 2);
    const __m128i br = MulHrs(c4, kbr);
    const __m128i gg = MulHrs(c4, kg);
    const __m128i g = _mm_add_epi16(gg, _mm_shufflehi_epi16(_mm_shufflelo_epi16(gg, 0xB1), 0xB1));
    const __m128i b = _mm_or_si128(_mm_and_si128(br, lo32), _mm_slli_epi32(br, 16));
    const __m128i r = _mm_or_si128(_mm_srli_epi32(br, 16), _mm_and_si128(br, hi32));
    const __m128i bR = _mm_packus_epi16(_mm_adds_epi16(yk, b), _mm_adds_epi16(yk, r));
    const __m128i gA = _mm_packus_epi16(_mm_adds_epi16(yk, g), alpha);
    const __m128i bg = _mm_unpacklo_epi8(bR, gA), ra = _mm_unpackhi_epi8(bR, gA);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16), _mm_unpackhi_epi16(bg, ra));
  }
  C422ToBgra<IY, IU, IV>(d + 4 * x, s + 2 * x, width - x, k);
}

__attribute__((target("avx2"))) inline __m256i Avx2Pair(int16_t a, int16_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) |
                                                static_cast<uint16_t>(a)));
}
__attribute__((target("avx2"))) inline __m256i Avx2Broadcast(const int8_t* v) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
}

// Constants of the AVX2 4:2:2 -> BGRA row.
struct Avx2ToBgraK {
  __m256i c64, c512, takeLo4, takeHi4, ky, kbr, kg, swap, dupLo, dupHi, alpha;
};

__attribute__((target("avx2"))) inline Avx2ToBgraK Avx2ToBgraMake(const YuvToRgbQ13& k) {
  Avx2ToBgraK c;
  c.c64 = _mm256_set1_epi16(64);
  c.c512 = _mm256_set1_epi16(512);
  c.takeLo4 = _mm256_set1_epi16(4);       // multiply-add: 4 x the low byte of each 16-bit lane
  c.takeHi4 = _mm256_set1_epi16(4 << 8);  // 4 x the high byte
  c.ky = _mm256_set1_epi16(k.ky);
  c.kbr = _mm256_set1_epi32(Pair16(k.bu, k.rv));
  c.kg = _mm256_set1_epi32(Pair16(k.gu, k.gv));
  c.swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                            14, 15, 12, 13);
  c.dupLo = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12,
                             13, 12, 13);
  c.dupHi = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10,
                             11, 14, 15, 14, 15);
  c.alpha = _mm256_set1_epi16(255);
  return c;
}

// 16 pixels. The source's 64-bit quarters are reordered (0, 2, 1, 3) so
// that the 128-bit lanes hold pixels 0-3 and 8-11, then 4-7 and 12-15, and
// the in-lane interleave at the end gives pixels 0-7 and 8-15 in order.
// A multiply-add by 4 picks 4 Y or 4 C out of each 16-bit lane; Y - 16 and
// C - 128 times 4 then meet their coefficients in the rounding multiply.
template <int IY, int IU, int IV>
__attribute__((target("avx2"), always_inline)) inline void Avx2422ToBgra16(uint8_t* d, const uint8_t* s,
                                                                           const Avx2ToBgraK& c) {
  const __m256i src = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), 0xD8);
  __m256i c4 = _mm256_sub_epi16(_mm256_maddubs_epi16(src, IY == 1 ? c.takeLo4 : c.takeHi4), c.c512);
  if (IU > IV) c4 = _mm256_shuffle_epi8(c4, c.swap);  // Cr before Cb in memory
  const __m256i yk = _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(src, IY == 1 ? c.takeHi4 : c.takeLo4), c.c64), c.ky);
  const __m256i br = _mm256_mulhrs_epi16(c4, c.kbr);  // (Cb bu, Cr rv) per pair
  const __m256i gg = _mm256_mulhrs_epi16(c4, c.kg);   // (Cb gu, Cr gv) per pair
  const __m256i g = _mm256_add_epi16(gg, _mm256_shuffle_epi8(gg, c.swap));
  const __m256i b = _mm256_shuffle_epi8(br, c.dupLo), r = _mm256_shuffle_epi8(br, c.dupHi);
  const __m256i bR = _mm256_packus_epi16(_mm256_adds_epi16(yk, b), _mm256_adds_epi16(yk, r));
  const __m256i gA = _mm256_packus_epi16(_mm256_adds_epi16(yk, g), c.alpha);
  const __m256i bg = _mm256_unpacklo_epi8(bR, gA), ra = _mm256_unpackhi_epi8(bR, gA);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_unpacklo_epi16(bg, ra));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_unpackhi_epi16(bg, ra));
}

template <int IY, int IU, int IV>
__attribute__((target("avx2"))) void Avx2422ToBgra(uint8_t* d, const uint8_t* s, int width, const YuvToRgbQ13& k,
                                                   int64_t ahead) {
  const Avx2ToBgraK c = Avx2ToBgraMake(k);
  int x = 0;
  for (; x + 32 <= width; x += 32) {  // two independent steps, one line of the source each
    _mm_prefetch(reinterpret_cast<const char*>(s + 2 * x + ahead), _MM_HINT_T0);
    Avx2422ToBgra16<IY, IU, IV>(d + 4 * x, s + 2 * x, c);
    Avx2422ToBgra16<IY, IU, IV>(d + 4 * x + 64, s + 2 * x + 32, c);
  }
  for (; x + 16 <= width; x += 16) Avx2422ToBgra16<IY, IU, IV>(d + 4 * x, s + 2 * x, c);
  C422ToBgra<IY, IU, IV>(d + 4 * x, s + 2 * x, width - x, k);
}

// ---------------------------------------------------------------------------
// BGRA -> packed 4:2:2
// ---------------------------------------------------------------------------

template <int IY, int IU, int IV>
void CBgraTo422(uint8_t* d, const uint8_t* s, int width, const RgbToYuvQ15& k) {
  for (int x = 0; x < width; x += 2) {
    const uint8_t* p0 = s + 4 * x;
    const uint8_t* p1 = x + 1 < width ? p0 + 4 : p0;
    uint8_t* q = d + (x >> 1) * 4;
    q[IY] = Clamp8((k.yb * p0[0] + k.yg * p0[1] + k.yr * p0[2] + kYRound) >> 15);
    q[IY + 2] = Clamp8((k.yb * p1[0] + k.yg * p1[1] + k.yr * p1[2] + kYRound) >> 15);
    const int32_t b = p0[0] + p1[0], g = p0[1] + p1[1], r = p0[2] + p1[2];
    q[IU] = Clamp8((k.ub * b + k.ug * g + k.ur * r + kCRound) >> 16);
    q[IV] = Clamp8((k.vb * b + k.vg * g + k.vr * r + kCRound) >> 16);
  }
}

template <int IY, int IU, int IV>
__attribute__((target("sse2"))) void Sse2BgraTo422(uint8_t* d, const uint8_t* s, int width, const RgbToYuvQ15& k) {
  const __m128i m = _mm_set1_epi32(0x00FF00FF), lo16 = _mm_set1_epi32(0xFFFF);
  auto pair = [](int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) |
                                               static_cast<uint16_t>(a)));
  };
  const __m128i yBR = pair(k.yb, k.yr), yG = pair(k.yg, 0), uBR = pair(k.ub, k.ur), uG = pair(k.ug, 0);
  const __m128i vBR = pair(k.vb, k.vr), vG = pair(k.vg, 0);
  const __m128i yRound = _mm_set1_epi32(kYRound), cRound = _mm_set1_epi32(kCRound);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i ys[2], cs[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16 * h));
      const __m128i br = _mm_and_si128(p, m), ga = _mm_and_si128(_mm_srli_epi32(p, 8), m);
      ys[h] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(br, yBR), _mm_madd_epi16(ga, yG)), yRound), 15);
      const __m128i brs = _mm_add_epi16(br, _mm_srli_epi64(br, 32)), gas = _mm_add_epi16(ga, _mm_srli_epi64(ga, 32));
      const __m128i u = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(brs, uBR), _mm_madd_epi16(gas, uG)), cRound), 16);
      const __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(brs, vBR), _mm_madd_epi16(gas, vG)), cRound), 16);
      const __m128i first = IU < IV ? u : v, second = IU < IV ? v : u;
      cs[h] = _mm_shuffle_epi32(_mm_or_si128(_mm_and_si128(first, lo16), _mm_slli_epi32(second, 16)), 0x08);
    }
    const __m128i y8 = _mm_packus_epi16(_mm_packs_epi32(ys[0], ys[1]), _mm_setzero_si128());
    const __m128i c8 = _mm_packus_epi16(_mm_unpacklo_epi64(cs[0], cs[1]), _mm_setzero_si128());
    const __m128i o = IY == 1 ? _mm_unpacklo_epi8(c8, y8) : _mm_unpacklo_epi8(y8, c8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), o);
  }
  CBgraTo422<IY, IU, IV>(d + 2 * x, s + 4 * x, width - x, k);
}

// Constants of the AVX2 BGRA -> 4:2:2 row. The rounding terms ride in the
// multiply-adds: each pixel's G is paired with 256, whose coefficient is
// the luma rounding / 256 (2112) or half the chroma rounding / 256 (16448:
// a pair of pixels carries it twice).
struct Avx2FromBgraK {
  __m256i mBR, selG, g256, yBR, yG, uBR, uG, vBR, vG, order;
};

template <int IY, int IU, int IV>
__attribute__((target("avx2"))) inline Avx2FromBgraK Avx2FromBgraMake(const RgbToYuvQ15& k) {
  static_assert(kYRound == 2112 * 256 && kCRound == 16448 * 512, "rounding terms as multiples of 256");
  Avx2FromBgraK c;
  c.mBR = _mm256_set1_epi32(0x00FF00FF);
  c.selG = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1, -1, 5, -1, -1, -1, 9, -1,
                            -1, -1, 13, -1, -1, -1);
  c.g256 = _mm256_set1_epi32(256 << 16);
  c.yBR = Avx2Pair(k.yb, k.yr);
  c.yG = Avx2Pair(k.yg, 2112);
  c.uBR = Avx2Pair(k.ub, k.ur);
  c.uG = Avx2Pair(k.ug, 16448);
  c.vBR = Avx2Pair(k.vb, k.vr);
  c.vG = Avx2Pair(k.vg, 16448);
  // After the packs each 128-bit lane holds, as bytes: Cb01 Cb23 Cr01 Cr23
  // of its first four pixels, those of its second four, then Y of the first
  // four and of the second four; put them in the pairs' byte order.
  int8_t idx[16];
  for (int half = 0; half < 2; ++half) {
    for (int pair = 0; pair < 2; ++pair) {
      int8_t* q = idx + 8 * half + 4 * pair;
      q[IU] = static_cast<int8_t>(4 * half + pair);
      q[IV] = static_cast<int8_t>(4 * half + 2 + pair);
      q[IY] = static_cast<int8_t>(8 + 4 * half + 2 * pair);
      q[IY + 2] = static_cast<int8_t>(8 + 4 * half + 2 * pair + 1);
    }
  }
  c.order = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
  return c;
}

// Y of 8 pixels (32-bit lanes), and Cb and Cr of their 4 pairs (per
// 128-bit lane: Cb Cb Cr Cr), from 32 bytes of BGRA.
__attribute__((target("avx2"), always_inline)) inline void Avx2FromBgra8(const uint8_t* s, const Avx2FromBgraK& c,
                                                                          __m256i* y, __m256i* uv) {
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i br = _mm256_and_si256(p, c.mBR);                               // (B, R) per pixel
  const __m256i g = _mm256_or_si256(_mm256_shuffle_epi8(p, c.selG), c.g256);  // (G, 256)
  *y = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, c.yBR), _mm256_madd_epi16(g, c.yG)), 15);
  const __m256i u = _mm256_add_epi32(_mm256_madd_epi16(br, c.uBR), _mm256_madd_epi16(g, c.uG));
  const __m256i v = _mm256_add_epi32(_mm256_madd_epi16(br, c.vBR), _mm256_madd_epi16(g, c.vG));
  *uv = _mm256_srai_epi32(_mm256_hadd_epi32(u, v), 16);  // pair sums
}

// 16 pixels: the lanes of the two halves interleave through the packs
// (pixels 0-3 and 8-11, then 4-7 and 12-15), one shuffle per lane orders
// the bytes of each pair, one quarter permute the pairs.
template <int IY, int IU, int IV>
__attribute__((target("avx2"), always_inline)) inline void Avx2BgraTo422_16(uint8_t* d, const uint8_t* s,
                                                                           const Avx2FromBgraK& c) {
  __m256i y0, uv0, y1, uv1;
  Avx2FromBgra8(s, c, &y0, &uv0);
  Avx2FromBgra8(s + 32, c, &y1, &uv1);
  const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(uv0, uv1), _mm256_packs_epi32(y0, y1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, c.order), 0xD8));
}

template <int IY, int IU, int IV>
__attribute__((target("avx2"))) void Avx2BgraTo422(uint8_t* d, const uint8_t* s, int width, const RgbToYuvQ15& k) {
  const Avx2FromBgraK c = Avx2FromBgraMake<IY, IU, IV>(k);
  int x = 0;
  for (; x + 32 <= width; x += 32) {  // two independent steps
    Avx2BgraTo422_16<IY, IU, IV>(d + 2 * x, s + 4 * x, c);
    Avx2BgraTo422_16<IY, IU, IV>(d + 2 * x + 32, s + 4 * x + 64, c);
  }
  for (; x + 16 <= width; x += 16) Avx2BgraTo422_16<IY, IU, IV>(d + 2 * x, s + 4 * x, c);
  CBgraTo422<IY, IU, IV>(d + 2 * x, s + 4 * x, width - x, k);
}

// ---------------------------------------------------------------------------
// Reordering packed 4:2:2
// ---------------------------------------------------------------------------

void CSwizzle(uint8_t* d, const uint8_t* s, int width, Order422 f, Order422 t) {
  const int pairs = (width + 1) / 2;
  for (int i = 0; i < pairs; ++i, s += 4, d += 4) {
    const uint8_t y0 = s[f.y0], y1 = s[f.y0 + 2], u = s[f.u], v = s[f.v];
    d[t.y0] = y0;
    d[t.y0 + 2] = y1;
    d[t.u] = u;
    d[t.v] = v;
  }
}

template <int FY, int FU, int FV, int TY, int TU, int TV>
void CSwizzleT(uint8_t* d, const uint8_t* s, int width) {
  CSwizzle(d, s, width, Order422{FY, FU, FV}, Order422{TY, TU, TV});
}

template <int FY, int FU, int FV, int TY, int TU, int TV>
__attribute__((target("avx2"))) void Avx2Swizzle(uint8_t* d, const uint8_t* s, int width) {
  int8_t idx[16];
  for (int g = 0; g < 4; ++g) {
    idx[4 * g + TY] = static_cast<int8_t>(4 * g + FY);
    idx[4 * g + TY + 2] = static_cast<int8_t>(4 * g + FY + 2);
    idx[4 * g + TU] = static_cast<int8_t>(4 * g + FU);
    idx[4 * g + TV] = static_cast<int8_t>(4 * g + FV);
  }
  const __m128i i128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx));
  const __m256i shuf = _mm256_broadcastsi128_si256(i128);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x), _mm256_shuffle_epi8(v, shuf));
  }
  CSwizzle(d + 2 * x, s + 2 * x, width - x, Order422{FY, FU, FV}, Order422{TY, TU, TV});
}

// ---------------------------------------------------------------------------
// v210
// ---------------------------------------------------------------------------

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The 12 8-bit samples of one v210 group in Cb Y Cr Y order.
inline void V210Unpack(const uint8_t* g, uint8_t seq[12]) {
  for (int w = 0; w < 4; ++w) {
    const uint32_t v = Load32(g + 4 * w);
    seq[3 * w] = static_cast<uint8_t>(v >> 2);
    seq[3 * w + 1] = static_cast<uint8_t>(v >> 12);
    seq[3 * w + 2] = static_cast<uint8_t>(v >> 22);
  }
}
// The runtime's group packer (12 samples in Cb Y Cr Y order -> 4 words).
inline void V210Pack(uint8_t* g, const uint8_t seq[12]) {
  uint32_t words[4];
  const BYTE* from = seq;
  uint32_t* to = words;
  V210PackUyvyGroup(from, to);
  std::memcpy(g, words, sizeof words);
}

template <int TY, int TU, int TV>
void CV210To422(uint8_t* d, const uint8_t* s, int width) {
  const int pairs = (width + 1) / 2;
  for (int p0 = 0; p0 < pairs; p0 += 3, s += 16) {
    uint8_t seq[12];
    V210Unpack(s, seq);
    for (int p = 0; p < 3 && p0 + p < pairs; ++p) {
      uint8_t* q = d + 4 * (p0 + p);
      q[TU] = seq[4 * p];
      q[TY] = seq[4 * p + 1];
      q[TV] = seq[4 * p + 2];
      q[TY + 2] = seq[4 * p + 3];
    }
  }
}

template <int FY, int FU, int FV>
void C422ToV210(uint8_t* d, const uint8_t* s, int width) {
  const int pairs = (width + 1) / 2;
  for (int p0 = 0; p0 < pairs; p0 += 3, d += 16) {
    uint8_t seq[12];
    for (int p = 0; p < 3; ++p) {
      const uint8_t* q = s + 4 * std::min(p0 + p, pairs - 1);  // missing pairs repeat the last one
      seq[4 * p] = q[FU];
      seq[4 * p + 1] = q[FY];
      seq[4 * p + 2] = q[FV];
      seq[4 * p + 3] = q[FY + 2];
    }
    V210Pack(d, seq);
  }
}

// Two v210 groups (32 bytes at `from`) -> 24 bytes of 4:2:2 at q, in the
// order `shuf` gives; the two 16-byte stores write 4 bytes more.
__attribute__((target("avx2"), always_inline)) inline void V210UnpackTwo(const uint8_t* from, uint8_t* q, __m256i m0,
                                                                         __m256i m1, __m256i m2, __m256i shuf) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i t = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 2), m0), _mm256_and_si256(_mm256_srli_epi32(w, 4), m1)),
      _mm256_and_si256(_mm256_srli_epi32(w, 6), m2));
  const __m256i o = _mm256_shuffle_epi8(t, shuf);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(o));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 12), _mm256_extracti128_si256(o, 1));
}

// 24 bytes of 4:2:2 (a 32-byte load at `from`) -> two v210 groups at q.
__attribute__((target("avx2"), always_inline)) inline void V210PackTwo(const uint8_t* from, uint8_t* q, __m256i lanes,
                                                                       __m256i sab, __m256i sc, __m256i k) {
  const __m256i v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), lanes);
  const __m256i ab = _mm256_madd_epi16(_mm256_shuffle_epi8(v, sab), k);
  const __m256i c = _mm256_slli_epi32(_mm256_shuffle_epi8(v, sc), 6);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_or_si256(ab, c));
}

template <int TY, int TU, int TV>
__attribute__((target("avx2"))) void Avx2V210To422(uint8_t* d, const uint8_t* s, int width) {
  // Per 16-byte group: each word's three 10-bit fields -> their top 8 bits
  // in bytes 0..2 of the word, then one shuffle puts the 12 samples in the
  // target order.
  int8_t idx[16];
  for (int o = 0; o < 16; ++o) idx[o] = -1;
  for (int p = 0; p < 3; ++p) {
    const int pos[4] = {TU, TY, TV, TY + 2};  // target byte of seq 4p + j
    for (int j = 0; j < 4; ++j) {
      const int sq = 4 * p + j;
      idx[4 * p + pos[j]] = static_cast<int8_t>(4 * (sq / 3) + sq % 3);
    }
  }
  const __m256i shuf = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
  const __m256i m0 = _mm256_set1_epi32(0xFF), m1 = _mm256_set1_epi32(0xFF00), m2 = _mm256_set1_epi32(0xFF0000);
  const int groups = width / 6;
  int g = 0;
  // Eight groups a step (four independent chains); each 16-byte store
  // writes 4 bytes into the next group's place, which exists.
  for (; g + 9 <= groups; g += 8) {
    V210UnpackTwo(s + 16 * g, d + 12 * g, m0, m1, m2, shuf);
    V210UnpackTwo(s + 16 * g + 32, d + 12 * g + 24, m0, m1, m2, shuf);
    V210UnpackTwo(s + 16 * g + 64, d + 12 * g + 48, m0, m1, m2, shuf);
    V210UnpackTwo(s + 16 * g + 96, d + 12 * g + 72, m0, m1, m2, shuf);
  }
  for (; g + 3 <= groups; g += 2) V210UnpackTwo(s + 16 * g, d + 12 * g, m0, m1, m2, shuf);
  CV210To422<TY, TU, TV>(d + 12 * g, s + 16 * g, width - 6 * g);
}

template <int FY, int FU, int FV>
__attribute__((target("avx2"))) void Avx2422ToV210(uint8_t* d, const uint8_t* s, int width) {
  // Two groups a step, one per 128-bit lane: a dword permute puts the 12
  // source bytes of group 0 in lane 0 and those of group 1 in lane 1; per
  // output word w = a << 2 | b << 12 | c << 22 (samples 3w, 3w + 1, 3w + 2
  // in Cb Y Cr Y order), one shuffle places a and b as 16-bit pairs that a
  // multiply-add by (4, 4096) turns into a << 2 | b << 12, another places c
  // in the word's third byte, shifted by 6 more.
  auto in = [](int sq) {  // input byte of sample `sq` within a group
    const int p = sq / 4, j = sq % 4;
    const int pos[4] = {FU, FY, FV, FY + 2};
    return 4 * p + pos[j];
  };
  int8_t iab[16], ic[16];
  for (int w = 0; w < 4; ++w) {
    iab[4 * w] = static_cast<int8_t>(in(3 * w));
    iab[4 * w + 1] = -1;
    iab[4 * w + 2] = static_cast<int8_t>(in(3 * w + 1));
    iab[4 * w + 3] = -1;
    ic[4 * w] = -1;
    ic[4 * w + 1] = -1;
    ic[4 * w + 2] = static_cast<int8_t>(in(3 * w + 2));
    ic[4 * w + 3] = -1;
  }
  const __m256i sab = Avx2Broadcast(iab), sc = Avx2Broadcast(ic);
  const __m256i k = _mm256_set1_epi32(4 | (4096 << 16));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
  const int groups = width / 6;
  int g = 0;
  // A 32-byte load at group g reads into group g + 2. Eight groups a step
  // (four independent chains), then two.
  for (; g + 9 <= groups; g += 8) {
    V210PackTwo(s + 12 * g, d + 16 * g, lanes, sab, sc, k);
    V210PackTwo(s + 12 * g + 24, d + 16 * g + 32, lanes, sab, sc, k);
    V210PackTwo(s + 12 * g + 48, d + 16 * g + 64, lanes, sab, sc, k);
    V210PackTwo(s + 12 * g + 72, d + 16 * g + 96, lanes, sab, sc, k);
  }
  for (; g + 3 <= groups; g += 2) V210PackTwo(s + 12 * g, d + 16 * g, lanes, sab, sc, k);
  C422ToV210<FY, FU, FV>(d + 16 * g, s + 12 * g, width - 6 * g);
}

// ---------------------------------------------------------------------------
// UYVY -> planar
// ---------------------------------------------------------------------------

void CUyvyToPlanar(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* a, const uint8_t* b, int width) {
  for (int x = 0; x < width; x += 2) {
    const uint8_t* pa = a + (x >> 1) * 4;
    const uint8_t* pb = b + (x >> 1) * 4;
    y0[x] = pa[1];
    if (x + 1 < width) y0[x + 1] = pa[3];
    if (y1) {
      y1[x] = pb[1];
      if (x + 1 < width) y1[x + 1] = pb[3];
    }
    const uint8_t cb = static_cast<uint8_t>((pa[0] + pb[0] + 1) >> 1), cr = static_cast<uint8_t>((pa[2] + pb[2] + 1) >> 1);
    if (v) {
      u[x >> 1] = cb;
      v[x >> 1] = cr;
    } else {
      u[x & ~1] = cb;
      u[(x & ~1) + 1] = cr;
    }
  }
}

// 32 pixels a step: the luma is the high byte of each 16-bit lane, the
// chroma the low byte (mean of the two rows by the rounding byte average);
// packing two vectors interleaves their 128-bit lanes, which one quarter
// permute puts back in order.
__attribute__((target("avx2"))) void Avx2UyvyToPlanar(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* a,
                                                     const uint8_t* b, int width) {
  const __m256i lo = _mm256_set1_epi16(0x00FF);
  // Within each 128-bit lane: Cb of the 8 pairs, then Cr.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14,
                                         1, 3, 5, 7, 9, 11, 13, 15);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * x));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * x + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(a1, 8)), 0xD8));
    if (y1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                          _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(b0, 8), _mm256_srli_epi16(b1, 8)), 0xD8));
    }
    const __m256i c0 = _mm256_and_si256(_mm256_avg_epu8(a0, b0), lo), c1 = _mm256_and_si256(_mm256_avg_epu8(a1, b1), lo);
    const __m256i c = _mm256_permute4x64_epi64(_mm256_packus_epi16(c0, c1), 0xD8);  // Cb Cr of 16 pairs
    if (!v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), c);
    } else {
      // Cb of lane 0, Cb of lane 1 | Cr of lane 0, Cr of lane 1.
      const __m256i t = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(c, split), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(t));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(t, 1));
    }
  }
  CUyvyToPlanar(y0 + x, y1 ? y1 + x : nullptr, v ? u + x / 2 : u + x, v ? v + x / 2 : nullptr, a + 2 * x, b + 2 * x,
                width - x);
}

// ---------------------------------------------------------------------------
// Row mixes
// ---------------------------------------------------------------------------

inline uint8_t Mix(uint16_t acc) {
  const uint16_t t = static_cast<uint16_t>(acc + 128);
  return static_cast<uint8_t>(static_cast<uint16_t>(t + (t >> 8)) >> 8);
}

void CMixN(int n, uint8_t* dst, const uint8_t* const* rows, uint32_t from, uint32_t count, const uint8_t* w) {
  for (uint32_t i = from; i < count; ++i) {
    uint16_t acc = 0;
    for (int r = 0; r < n; ++r) acc = static_cast<uint16_t>(acc + w[r] * rows[r][i]);
    dst[i] = Mix(acc);
  }
}

__attribute__((target("sse2"))) uint32_t Sse2MixN(int n, uint8_t* dst, const uint8_t* const* rows, uint32_t count,
                                                  const uint8_t* w) {
  const __m128i zero = _mm_setzero_si128(), r128 = _mm_set1_epi16(128);
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i lo = zero, hi = zero;
    for (int r = 0; r < n; ++r) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
      const __m128i wr = _mm_set1_epi16(w[r]);
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wr));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wr));
    }
    lo = _mm_add_epi16(lo, r128);
    hi = _mm_add_epi16(hi, r128);
    lo = _mm_srli_epi16(_mm_add_epi16(lo, _mm_srli_epi16(lo, 8)), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, _mm_srli_epi16(hi, 8)), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
  }
  return i;
}

__attribute__((target("avx2"))) uint32_t Avx2MixN(int n, uint8_t* dst, const uint8_t* const* rows, uint32_t count,
                                                  const uint8_t* w) {
  const __m256i r128 = _mm256_set1_epi16(128);
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i acc = _mm256_setzero_si256();
    for (int r = 0; r < n; ++r) {
      const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i)));
      acc = _mm256_add_epi16(acc, _mm256_mullo_epi16(v, _mm256_set1_epi16(w[r])));
    }
    acc = _mm256_add_epi16(acc, r128);
    acc = _mm256_srli_epi16(_mm256_add_epi16(acc, _mm256_srli_epi16(acc, 8)), 8);
    const __m256i packed = _mm256_packus_epi16(acc, acc);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  }
  return i;
}

void MixRows(ipp::Simd level, int n, uint8_t* dst, const uint8_t* const* rows, uint32_t count, const uint8_t* w) {
  if (n <= 1) {
    std::memcpy(dst, rows[0], count);
    return;
  }
  uint32_t done = 0;
  if (level == ipp::Simd::AVX2) done = Avx2MixN(n, dst, rows, count, w);
  else if (level == ipp::Simd::SSE2) done = Sse2MixN(n, dst, rows, count, w);
  CMixN(n, dst, rows, done, count, w);
}

// ---------------------------------------------------------------------------
// Choice of rows
// ---------------------------------------------------------------------------

enum OrderId { kUYVY = 0, kYUY2 = 1, kYVYU = 2, kOther = 3 };
OrderId IdOf(Order422 o) {
  if (o.y0 == 1 && o.u == 0 && o.v == 2) return kUYVY;
  if (o.y0 == 0 && o.u == 1 && o.v == 3) return kYUY2;
  if (o.y0 == 0 && o.u == 3 && o.v == 1) return kYVYU;
  return kOther;
}

#define CALDRE_ORDER_ARGS_UYVY 1, 0, 2
#define CALDRE_ORDER_ARGS_YUY2 0, 1, 3
#define CALDRE_ORDER_ARGS_YVYU 0, 3, 1

template <template <int, int, int> class Pick, typename Fn>
Fn ByOrder(Order422 o, ipp::Simd level) {
  switch (IdOf(o)) {
    case kUYVY: return Pick<CALDRE_ORDER_ARGS_UYVY>::Get(level);
    case kYUY2: return Pick<CALDRE_ORDER_ARGS_YUY2>::Get(level);
    case kYVYU: return Pick<CALDRE_ORDER_ARGS_YVYU>::Get(level);
    default: return nullptr;
  }
}

template <int Y, int U, int V>
struct Pick422ToBgra {
  static Row422ToBgraFn Get(ipp::Simd l) {
    return l == ipp::Simd::AVX2 ? Avx2422ToBgra<Y, U, V> : l == ipp::Simd::SSE2 ? Sse2422ToBgra<Y, U, V> : C422ToBgra<Y, U, V>;
  }
};
template <int Y, int U, int V>
struct PickBgraTo422 {
  static RowBgraTo422Fn Get(ipp::Simd l) {
    return l == ipp::Simd::AVX2 ? Avx2BgraTo422<Y, U, V> : l == ipp::Simd::SSE2 ? Sse2BgraTo422<Y, U, V> : CBgraTo422<Y, U, V>;
  }
};
template <int Y, int U, int V>
struct PickV210To {
  static RowCopyFn Get(ipp::Simd l) { return l == ipp::Simd::AVX2 ? Avx2V210To422<Y, U, V> : CV210To422<Y, U, V>; }
};
template <int Y, int U, int V>
struct PickToV210 {
  static RowCopyFn Get(ipp::Simd l) { return l == ipp::Simd::AVX2 ? Avx2422ToV210<Y, U, V> : C422ToV210<Y, U, V>; }
};

template <int FY, int FU, int FV>
struct SwizzleFrom {
  template <int TY, int TU, int TV>
  struct To {
    static RowCopyFn Get(ipp::Simd l) {
      return l == ipp::Simd::AVX2 ? Avx2Swizzle<FY, FU, FV, TY, TU, TV> : CSwizzleT<FY, FU, FV, TY, TU, TV>;
    }
  };
};

}  // namespace

Row422ToBgraFn Row422ToBgraGet(Order422 order, ipp::Simd level) { return ByOrder<Pick422ToBgra, Row422ToBgraFn>(order, level); }
RowBgraTo422Fn RowBgraTo422Get(Order422 order, ipp::Simd level) { return ByOrder<PickBgraTo422, RowBgraTo422Fn>(order, level); }
RowCopyFn RowV210To422Get(Order422 to, ipp::Simd level) { return ByOrder<PickV210To, RowCopyFn>(to, level); }
RowCopyFn Row422ToV210Get(Order422 from, ipp::Simd level) { return ByOrder<PickToV210, RowCopyFn>(from, level); }

RowUyvyToPlanarFn RowUyvyToPlanarGet(ipp::Simd level) {
  return level == ipp::Simd::AVX2 ? Avx2UyvyToPlanar : CUyvyToPlanar;
}

RowCopyFn Row422SwizzleGet(Order422 from, Order422 to, ipp::Simd level) {
  switch (IdOf(from)) {
    case kUYVY: return ByOrder<SwizzleFrom<CALDRE_ORDER_ARGS_UYVY>::template To, RowCopyFn>(to, level);
    case kYUY2: return ByOrder<SwizzleFrom<CALDRE_ORDER_ARGS_YUY2>::template To, RowCopyFn>(to, level);
    case kYVYU: return ByOrder<SwizzleFrom<CALDRE_ORDER_ARGS_YVYU>::template To, RowCopyFn>(to, level);
    default: return nullptr;
  }
}

void RowBgrToBgra(uint8_t* dst, const uint8_t* src, int width) {
  for (int x = 0; x < width; ++x, dst += 4, src += 3) {
    dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
  }
}
void RowBgraToBgr(uint8_t* dst, const uint8_t* src, int width) {
  for (int x = 0; x < width; ++x, dst += 3, src += 4) dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
}
void RowBgraSetAlpha(uint8_t* dst, const uint8_t* src, int width) {
  for (int x = 0; x < width; ++x) Store32(dst + 4 * x, Load32(src + 4 * x) | 0xFF000000u);
}
void RowGrayToBgra(uint8_t* dst, const uint8_t* src, int width) {
  for (int x = 0; x < width; ++x) Store32(dst + 4 * x, src[x] * 0x01010101u);
}

void RowR210ToBgra(uint8_t* dst, const uint8_t* src, int width) {
  // (v - 64) x 255 / 876 rounded half up, clamped to 0..255.
  auto c = [](uint32_t v) -> uint8_t {
    if (v <= 64) return 0;
    const uint32_t t = ((v - 64) * 255 * 2 + 876) / (876 * 2);
    return static_cast<uint8_t>(t > 255 ? 255 : t);
  };
  for (int x = 0; x < width; ++x) {
    const uint32_t w = Load32(src + 4 * x);
    dst[4 * x] = c((w >> 2) & 0x3FF);
    dst[4 * x + 1] = c((w >> 12) & 0x3FF);
    dst[4 * x + 2] = c((w >> 22) & 0x3FF);
    dst[4 * x + 3] = 255;
  }
}
void RowBgraToR210(uint8_t* dst, const uint8_t* src, int width) {
  // c x 876 / 255 + 64 rounded half up (64..940).
  auto c = [](uint32_t v) { return (v * 876 * 2 + 255) / (255 * 2) + 64; };
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src + 4 * x;
    Store32(dst + 4 * x, c(p[0]) << 2 | c(p[1]) << 12 | c(p[2]) << 22);
  }
}

void PlaneMixNAt(ipp::Simd level, int n, uint8_t* dst, const uint8_t* base, const int32_t* rowIndex, uint32_t count,
                 const uint8_t* weights, int32_t pitch) {
  constexpr int kMax = 64;
  const uint8_t* rows[kMax];
  if (n < 1) n = 1;
  if (n > kMax) n = kMax;
  for (int i = 0; i < n; ++i) {
    rows[i] = base + (pitch != 0 ? static_cast<ptrdiff_t>(rowIndex[i]) * pitch : static_cast<ptrdiff_t>(rowIndex[i]));
  }
  MixRows(level, n, dst, rows, count, weights);
}

void PlaneMixN(int n, uint8_t* dst, const uint8_t* base, const int32_t* rowIndex, uint32_t count, const uint8_t* weights,
               int32_t pitch) {
  PlaneMixNAt(ipp::SimdLevel(), n, dst, base, rowIndex, count, weights, pitch);
}

void PlaneMix2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, uint32_t count, uint8_t w1, uint8_t w2) {
  const uint8_t* rows[2] = {src1, src2};
  const uint8_t w[2] = {w1, w2};
  MixRows(ipp::SimdLevel(), 2, dst, rows, count, w);
}

void PlaneMix3(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3, uint32_t count,
               uint8_t w1, uint8_t w2, uint8_t w3) {
  const uint8_t* rows[3] = {src1, src2, src3};
  const uint8_t w[3] = {w1, w2, w3};
  MixRows(ipp::SimdLevel(), 3, dst, rows, count, w);
}

__attribute__((target("sse2"))) static void StreamBlocks(uint8_t* dst, const uint8_t* src, uint32_t blocks) {
  for (uint32_t i = 0; i < blocks; ++i) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16 * i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)));
  }
  _mm_sfence();
}

uint32_t RowCopyStream(uint8_t* dst, const uint8_t* src, uint32_t count) {
  const uint32_t blocks = count / 16;
  if (ipp::SimdLevel() >= ipp::Simd::SSE2) StreamBlocks(dst, src, blocks);
  else std::memcpy(dst, src, size_t{blocks} * 16);
  return 0;
}

namespace {

void CUnpremultiply(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = src + 4 * i;
    uint8_t* q = dst + 4 * i;
    const uint32_t a = p[3];
    int32_t factor = 0;
    if (a != 0) {
      factor = static_cast<int32_t>(std::nearbyintf(65280.0f / static_cast<float>(a)));
      if (factor > 32767) factor = 32767;
    }
    for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(std::min<uint32_t>(65535u, p[c] * static_cast<uint32_t>(factor)) >> 8);
    q[3] = static_cast<uint8_t>(a);
  }
}

// Eight pixels at a time: the same single-precision quotient, rounded to
// even by the conversion, as the scalar row (bit for bit). The colours are
// scaled in 16-bit lanes: (colour x factor) >> 8 is the high half shifted up
// by 8 and the low half down by 8 (the product stays below 2^23, so it fits
// 15 bits), saturated to 255 by the pack; alpha is put back as it came.
__attribute__((target("avx2"))) uint32_t Avx2Unpremultiply(uint8_t* dst, const uint8_t* src, uint32_t n) {
  const __m256 numerator = _mm256_set1_ps(65280.0f);
  const __m256i zero = _mm256_setzero_si256(), cap = _mm256_set1_epi32(32767);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i low = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5,  //
                                       0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5);
  const __m256i high = _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13,  //
                                        8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    const __m256i a = _mm256_srli_epi32(v, 24);
    __m256i factor = _mm256_cvtps_epi32(_mm256_div_ps(numerator, _mm256_cvtepi32_ps(a)));
    factor = _mm256_andnot_si256(_mm256_cmpeq_epi32(a, zero), _mm256_min_epi32(factor, cap));
    // Each pixel's factor in its four 16-bit channel lanes, in the order the
    // byte unpacks give the pixels (per 128-bit lane: 0 1 | 2 3).
    const __m256i fLow = _mm256_shuffle_epi8(factor, low), fHigh = _mm256_shuffle_epi8(factor, high);
    const __m256i cLow = _mm256_unpacklo_epi8(v, zero), cHigh = _mm256_unpackhi_epi8(v, zero);
    const __m256i sLow = _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epu16(cLow, fLow), 8),
                                         _mm256_srli_epi16(_mm256_mullo_epi16(cLow, fLow), 8));
    const __m256i sHigh = _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epu16(cHigh, fHigh), 8),
                                          _mm256_srli_epi16(_mm256_mullo_epi16(cHigh, fHigh), 8));
    const __m256i scaled = _mm256_packus_epi16(sLow, sHigh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        _mm256_or_si256(_mm256_andnot_si256(alpha, scaled), _mm256_and_si256(v, alpha)));
  }
  return i;
}

void CKeyFromAlpha(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t a = src[4 * i + 3];
    Store32(dst + 4 * i, 0xFF000000u | a * 0x010101u);
  }
}

// Eight pixels at a time: alpha spread over the three colours by one byte
// shuffle, alpha made opaque.
__attribute__((target("avx2"))) uint32_t Avx2KeyFromAlpha(uint8_t* dst, const uint8_t* src, uint32_t n) {
  const __m256i spread = _mm256_setr_epi8(3, 3, 3, -1, 7, 7, 7, -1, 11, 11, 11, -1, 15, 15, 15, -1,  //
                                          3, 3, 3, -1, 7, 7, 7, -1, 11, 11, 11, -1, 15, 15, 15, -1);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        _mm256_or_si256(_mm256_shuffle_epi8(v, spread), opaque));
  }
  return i;
}

}  // namespace

uint32_t RowUnpremultiplyBGRAAt(ipp::Simd level, uint8_t* dst, const uint8_t* src, uint32_t count) {
  const uint32_t n = count / 4 * 4;
  uint32_t done = 0;
  if (level == ipp::Simd::AVX2) done = Avx2Unpremultiply(dst, src, n);
  CUnpremultiply(dst + 4 * done, src + 4 * done, n - done);
  return 0;
}

uint32_t RowUnpremultiplyBGRA(uint8_t* dst, const uint8_t* src, uint32_t count) {
  return RowUnpremultiplyBGRAAt(ipp::SimdLevel(), dst, src, count);
}

uint32_t RowBgraKeyFromAlphaAt(ipp::Simd level, uint8_t* dst, const uint8_t* src, uint32_t count) {
  uint32_t done = 0;
  if (level == ipp::Simd::AVX2) done = Avx2KeyFromAlpha(dst, src, count);
  CKeyFromAlpha(dst + 4 * done, src + 4 * done, count - done);
  return 0;
}

uint32_t RowBgraKeyFromAlpha(uint8_t* dst, const uint8_t* src, uint32_t count) {
  return RowBgraKeyFromAlphaAt(ipp::SimdLevel(), dst, src, count);
}

}  // namespace video
