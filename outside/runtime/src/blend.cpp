// Blending: a generic path over the 16-bit pixel form for every pair of
// formats, and direct 8-bit paths for the common case of a BGRA page laid
// over packed 4:2:2 or BGRA video.
#include "blend.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <vector>

#include <immintrin.h>

#include <ipp/cpu.h>
#include <video/colormatrix.h>

namespace kxrt {

namespace {

int AlignDown(int v, int a) { return v / a * a; }
int AlignUp(int v, int a) { return (v + a - 1) / a * a; }

// Source rows for the generic path: fills `n` pixels of source row `r`
// (0-based inside the span) in the destination's colour form, with alpha
// already multiplied by the mask.
using SourceRow = std::function<void(int r, Px16* out)>;

// With `premul` the source colours are premultiplied by their alpha:
// out = s x g + d x (1 - a x g); else out = d + (s - d) x a x g.
bool BlendGeneric(const PictureView& dst, int dx, int dy, int w, int h, double alpha, const SourceRow& source,
                  bool premul = false) {
  if (!PixelFormatConvertible(dst.lay.fcc)) return false;
  const int gw = PixelGroupWidth(dst.lay.fcc), gh = PixelGroupHeight(dst.lay.fcc);
  const int ax0 = AlignDown(dx, gw);
  const int ax1 = std::min(AlignUp(dx + w, gw), AlignUp(dst.lay.width, gw));
  const int an = ax1 - ax0;
  const int ay0 = AlignDown(dy, gh);
  const int ay1 = dy + h;
  const int64_t g = std::llround(std::clamp(alpha, 0.0, 1.0) * 65536.0);
  std::vector<Px16> t0(an), t1(an), s(w);
  const int off = dx - ax0;
  auto blendRow = [&](int y, Px16* t) {
    if (y < dy || y >= ay1) return;
    source(y - dy, s.data());
    Px16* p = t + off;
    if (premul) {
      auto over = [&](int64_t sc, int64_t dc, int64_t inv, int64_t limit) {
        return static_cast<uint16_t>(std::clamp<int64_t>((sc * g + dc * inv + 32768) >> 16, 0, limit));
      };
      for (int i = 0; i < w; ++i) {
        const int64_t inv = 65536 - (int64_t{s[i].a} * g) / 0xFF00;
        p[i].c0 = over(s[i].c0, p[i].c0, inv, 0xFFFF);
        p[i].c1 = over(s[i].c1, p[i].c1, inv, 0xFFFF);
        p[i].c2 = over(s[i].c2, p[i].c2, inv, 0xFFFF);
        p[i].a = over(s[i].a, p[i].a, inv, 0xFF00);
      }
      return;
    }
    for (int i = 0; i < w; ++i) {
      const int64_t a = (int64_t{s[i].a} * g) / 0xFF00;  // 0 .. 65536
      if (a == 0) continue;
      p[i].c0 = static_cast<uint16_t>(p[i].c0 + (((int64_t{s[i].c0} - p[i].c0) * a + 32768) >> 16));
      p[i].c1 = static_cast<uint16_t>(p[i].c1 + (((int64_t{s[i].c1} - p[i].c1) * a + 32768) >> 16));
      p[i].c2 = static_cast<uint16_t>(p[i].c2 + (((int64_t{s[i].c2} - p[i].c2) * a + 32768) >> 16));
      p[i].a = static_cast<uint16_t>(p[i].a + (((0xFF00 - int64_t{p[i].a}) * a + 32768) >> 16));
    }
  };
  for (int y = ay0; y < ay1; y += gh) {
    const bool two = gh == 2 && y + 1 < dst.lay.height;
    DecodeRow(dst, y, ax0, an, t0.data());
    blendRow(y, t0.data());
    if (two) {
      DecodeRow(dst, y + 1, ax0, an, t1.data());
      blendRow(y + 1, t1.data());
    }
    EncodeRows(dst, y, ax0, an, t0.data(), two ? t1.data() : nullptr);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Direct 8-bit paths
// ---------------------------------------------------------------------------

struct Yuv8Coefs {
  int32_t yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
constexpr int32_t C14(double v) { return static_cast<int32_t>(v * 16384.0 + (v < 0 ? -0.5 : 0.5)); }
// 14-bit forms of the engine's matrices (video/colormatrix.h).
constexpr Yuv8Coefs Make8(const video::MatrixCoefs& m) {
  return Yuv8Coefs{C14(m.yr()), C14(m.yg()), C14(m.yb()), C14(m.ur()), C14(m.ug()),
                   C14(m.ub()), C14(m.vr()), C14(m.vg()), C14(m.vb())};
}
constexpr Yuv8Coefs k709_8 = Make8(video::kBT709);
constexpr Yuv8Coefs k601_8 = Make8(video::kBT601);

inline int32_t Lerp8(int32_t d, int32_t o, int32_t a256) { return d + (((o - d) * a256 + 128) >> 8); }
// A premultiplied sample over d: o x g + d x (1 - a), g and a in 0..256.
inline int32_t Over8(int32_t d, int32_t o, int32_t g256, int32_t a256) {
  return std::clamp((o * g256 + d * (256 - a256) + 128) >> 8, 0, 255);
}
// The offset of a premultiplied YUV sample: offset x alpha / 255.
inline int32_t OffsetTimes(int32_t offset, int32_t alpha8) { return (alpha8 * offset * 257 + 32768) >> 16; }

// One row: `pairs` pixel pairs of BGRA over packed 4:2:2 whose bytes of one
// pair are at the given positions (the scalar reference). Straight alpha:
// out = d + (s - d) x a x g. Premultiplied (kPremul): the page's YUV carries
// its offsets times its alpha, and out = s x g + d x (1 - a x g). The
// pair's chroma is the mean of its two pixels' blends.
template <int IY0, int IU, int IV, bool kPremul>
void RowOver422Scalar(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs, int32_t gK, int32_t g256,
                      const Yuv8Coefs& k) {
  const auto blend = [g256](int32_t dd, int32_t o, int32_t a) {
    if constexpr (kPremul) return Over8(dd, o, g256, a);
    else return Lerp8(dd, o, a);
  };
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* p = s + 8 * i;
    uint8_t* q = d + 4 * i;
    const int32_t b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
    const int32_t a0 = (p[3] * gK + 32768) >> 16;
    const int32_t a1 = (p[7] * gK + 32768) >> 16;
    const int32_t oy0 = kPremul ? OffsetTimes(16, p[3]) : 16, oy1 = kPremul ? OffsetTimes(16, p[7]) : 16;
    const int32_t oc0 = kPremul ? OffsetTimes(128, p[3]) : 128, oc1 = kPremul ? OffsetTimes(128, p[7]) : 128;
    const int32_t y0 = oy0 + ((k.yr * r0 + k.yg * g0 + k.yb * b0 + 8192) >> 14);
    const int32_t y1 = oy1 + ((k.yr * r1 + k.yg * g1 + k.yb * b1 + 8192) >> 14);
    const int32_t u0 = oc0 + ((k.ur * r0 + k.ug * g0 + k.ub * b0 + 8192) >> 14);
    const int32_t u1 = oc1 + ((k.ur * r1 + k.ug * g1 + k.ub * b1 + 8192) >> 14);
    const int32_t v0 = oc0 + ((k.vr * r0 + k.vg * g0 + k.vb * b0 + 8192) >> 14);
    const int32_t v1 = oc1 + ((k.vr * r1 + k.vg * g1 + k.vb * b1 + 8192) >> 14);
    const int32_t du = q[IU], dv = q[IV];
    q[IY0] = static_cast<uint8_t>(blend(q[IY0], y0, a0));
    q[IY0 + 2] = static_cast<uint8_t>(blend(q[IY0 + 2], y1, a1));
    q[IU] = static_cast<uint8_t>((blend(du, u0, a0) + blend(du, u1, a1) + 1) >> 1);
    q[IV] = static_cast<uint8_t>((blend(dv, v0, a0) + blend(dv, v1, a1) + 1) >> 1);
  }
}

__attribute__((target("avx2"))) inline __m256i Dot14(__m256i cr, __m256i cg, __m256i cb, __m256i r, __m256i g,
                                                     __m256i b, __m256i round) {
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cr, r), _mm256_mullo_epi32(cg, g)),
                                       _mm256_add_epi32(_mm256_mullo_epi32(cb, b), round));
  return _mm256_srai_epi32(sum, 14);
}

// Two 16-bit values in each 32-bit lane: lo | hi << 16, for multiply-adds
// (each product pair in one instruction; every operand here fits 16 bits).
__attribute__((target("avx2"))) inline __m256i Pair16(__m256i lo, __m256i hi) {
  return _mm256_or_si256(_mm256_and_si256(lo, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(hi, 16));
}
inline int32_t Pair16(int32_t lo, int32_t hi) {
  return static_cast<int32_t>(uint32_t{static_cast<uint16_t>(lo)} | uint32_t{static_cast<uint16_t>(hi)} << 16);
}

__attribute__((target("avx2"))) inline __m256i Lerp8x8(__m256i d, __m256i o, __m256i a, __m256i round) {
  return _mm256_add_epi32(d, _mm256_srai_epi32(_mm256_madd_epi16(Pair16(_mm256_sub_epi32(o, d), round),
                                                                 Pair16(a, _mm256_set1_epi32(1))),
                                               8));
}

// Clamped to 0..kMax (255 for 8-bit samples, 1023 for 10-bit ones).
template <int kMax = 255>
__attribute__((target("avx2"))) inline __m256i Over8x8(__m256i d, __m256i o, __m256i g, __m256i a, __m256i round) {
  const __m256i sum = _mm256_madd_epi16(Pair16(o, d), Pair16(g, _mm256_sub_epi32(_mm256_set1_epi32(256), a)));
  return _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, round), 8), _mm256_set1_epi32(kMax)),
                          _mm256_setzero_si256());
}

template <bool kPremul, int kMax = 255>
__attribute__((target("avx2"))) inline __m256i BlendX8(__m256i d, __m256i o, __m256i a, __m256i g, __m256i round) {
  if constexpr (kPremul) return Over8x8<kMax>(d, o, g, a, round);
  else return Lerp8x8(d, o, a, round);
}

// The matrix for PageYuvX8: each row's (b, g) and (r, rounding) factors as
// 16-bit pairs, results of kBits bits (8 or 10).
struct YuvX8Coefs {
  __m256i ybg, yr, ubg, ur, vbg, vr;
};
template <int kBits>
__attribute__((target("avx2"))) inline YuvX8Coefs MakeYuvX8Coefs(const Yuv8Coefs& k) {
  constexpr int32_t round = 1 << (21 - kBits);  // half of 1 << (22 - kBits)
  return YuvX8Coefs{_mm256_set1_epi32(Pair16(k.yb, k.yg)), _mm256_set1_epi32(Pair16(k.yr, round)),
                    _mm256_set1_epi32(Pair16(k.ub, k.ug)), _mm256_set1_epi32(Pair16(k.ur, round)),
                    _mm256_set1_epi32(Pair16(k.vb, k.vg)), _mm256_set1_epi32(Pair16(k.vr, round))};
}

// (b x cb + g x cg + r x cr + rounding) >> kShift from the 16-bit pairs.
template <int kShift>
__attribute__((target("avx2"))) inline __m256i DotPairs(__m256i bg, __m256i r1, __m256i cbg, __m256i cr) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg, cbg), _mm256_madd_epi16(r1, cr)), kShift);
}

struct PageX8 {
  __m256i y, u, v, a;
};

// Eight BGRA pixels (32-bit lanes) as YUV samples of kBits bits, as the
// scalar rows compute them: the matrix (14-bit factors) rounded, plus the
// offsets (16 and 128 in 8 bits), times the pixel's alpha for kPremul
// ((alpha x offset x 257 + 32768) >> 16, each offset a power of two); and
// the alphas times the opacity gK (0..256).
template <int kBits, bool kPremul>
__attribute__((target("avx2"))) inline PageX8 PageYuvX8(__m256i px, const YuvX8Coefs& c, __m256i gk) {
  constexpr int kShift = 22 - kBits, kLy = kBits - 4, kLc = kBits - 1;  // offsets 1 << kLy, 1 << kLc
  const __m256i bgOf = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                                        -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i rOf = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1, -1, 6,
                                       -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
  const __m256i hiOne = _mm256_set1_epi32(1 << 16);
  const __m256i bg = _mm256_shuffle_epi8(px, bgOf);
  const __m256i r1 = _mm256_or_si256(_mm256_shuffle_epi8(px, rOf), hiOne);  // (r, 1)
  const __m256i sa = _mm256_srli_epi32(px, 24);
  PageX8 o;
  o.a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, gk), _mm256_set1_epi32(32768)), 16);
  __m256i oy = _mm256_set1_epi32(1 << kLy), oc = _mm256_set1_epi32(1 << kLc);
  if constexpr (kPremul) {
    const __m256i sa1 = _mm256_or_si256(sa, hiOne);  // (alpha, 1)
    oy = _mm256_srli_epi32(_mm256_madd_epi16(sa1, _mm256_set1_epi32(Pair16(257, 1 << (15 - kLy)))), 16 - kLy);
    oc = _mm256_srli_epi32(_mm256_madd_epi16(sa1, _mm256_set1_epi32(Pair16(257, 1 << (15 - kLc)))), 16 - kLc);
  }
  o.y = _mm256_add_epi32(oy, DotPairs<kShift>(bg, r1, c.ybg, c.yr));
  o.u = _mm256_add_epi32(oc, DotPairs<kShift>(bg, r1, c.ubg, c.ur));
  o.v = _mm256_add_epi32(oc, DotPairs<kShift>(bg, r1, c.vbg, c.vr));
  return o;
}

// The same arithmetic, eight pixels at a time in 32-bit lanes; the pairs
// that are left go through the scalar reference.
template <int IY0, int IU, int IV, bool kPremul>
__attribute__((target("avx2"))) void RowOver422Avx2(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs,
                                                    int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  const __m256i m255 = _mm256_set1_epi32(255), r128 = _mm256_set1_epi32(128);
  const __m256i one = _mm256_set1_epi32(1), gk = _mm256_set1_epi32(gK), gw = _mm256_set1_epi32(g256);
  const YuvX8Coefs c = MakeYuvX8Coefs<8>(k);
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i yShift = _mm256_setr_epi32(8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16,
                                           8 * IY0, 8 * IY0 + 16);
  const __m256i idxY = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i idxS = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const PageX8 pg = PageYuvX8<8, kPremul>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i)), c, gk);
    const __m256i Y = pg.y, U = pg.u, V = pg.v, a = pg.a;
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i))), dup);
    const __m256i dY = _mm256_and_si256(_mm256_srlv_epi32(w, yShift), m255);
    const __m256i dU = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IU), m255);
    const __m256i dV = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IV), m255);
    const __m256i nY = BlendX8<kPremul>(dY, Y, a, gw, r128);
    const __m256i S = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_hadd_epi32(BlendX8<kPremul>(dU, U, a, gw, r128), BlendX8<kPremul>(dV, V, a, gw, r128)),
                         one),
        1);
    const __m256i P = _mm256_permutevar8x32_epi32(nY, idxY);  // even lumas, then odd
    const __m256i Q = _mm256_permutevar8x32_epi32(S, idxS);   // U of the pairs, then V
    const __m128i word = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi32(_mm256_castsi256_si128(Q), 8 * IU),
                     _mm_slli_epi32(_mm256_castsi256_si128(P), 8 * IY0)),
        _mm_or_si128(_mm_slli_epi32(_mm256_extracti128_si256(Q, 1), 8 * IV),
                     _mm_slli_epi32(_mm256_extracti128_si256(P, 1), 8 * IY0 + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), word);
  }
  RowOver422Scalar<IY0, IU, IV, kPremul>(d + 4 * i, s + 8 * i, pairs - i, gK, g256, k);
}

template <int IY0, int IU, int IV, bool kPremul>
void RowOver422(uint8_t* d, const uint8_t* s, int pairs, int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2)
    RowOver422Avx2<IY0, IU, IV, kPremul>(d, s, pairs, gK, g256, k);
  else
    RowOver422Scalar<IY0, IU, IV, kPremul>(d, s, pairs, gK, g256, k);
}

void RowBgraOverBgra(uint8_t* __restrict d, const uint8_t* __restrict s, int n, int32_t gK, bool keepAlpha) {
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = s + 4 * i;
    uint8_t* q = d + 4 * i;
    const int32_t a = (p[3] * gK + 32768) >> 16;
    q[0] = static_cast<uint8_t>(Lerp8(q[0], p[0], a));
    q[1] = static_cast<uint8_t>(Lerp8(q[1], p[1], a));
    q[2] = static_cast<uint8_t>(Lerp8(q[2], p[2], a));
    q[3] = keepAlpha ? 0xFF : static_cast<uint8_t>(Lerp8(q[3], 255, a));
  }
}

// Premultiplied BGRA over BGRA: out = s x g + d x (1 - a x g) per byte, in
// 16-bit fixed point with g16 = g x 65536 (at most 65535): a x g as
// A = (a x 257 x g16) >> 16 (1/65536 units), each product the high half of a
// byte in the high byte times a 16-bit factor, the sum rounded (and held at
// 255). This is the scalar reference; the vector row gives the same bytes.
inline uint8_t PremulOver16(uint32_t d, uint32_t s, uint32_t g16, uint32_t inv16) {
  const uint32_t sum = std::min(65535u, ((s << 8) * g16 >> 16) + ((d << 8) * inv16 >> 16));
  return static_cast<uint8_t>(std::min(65535u, sum + 128) >> 8);
}

void RowPremulOverBgraScalar(uint8_t* __restrict d, const uint8_t* __restrict s, int n, uint32_t g16, bool keepAlpha) {
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = s + 4 * i;
    uint8_t* q = d + 4 * i;
    const uint32_t inv16 = 65535u - (p[3] * 257u * g16 >> 16);
    q[0] = PremulOver16(q[0], p[0], g16, inv16);
    q[1] = PremulOver16(q[1], p[1], g16, inv16);
    q[2] = PremulOver16(q[2], p[2], g16, inv16);
    q[3] = keepAlpha ? 0xFF : PremulOver16(q[3], p[3], g16, inv16);
  }
}

// The same, eight pixels at a time, every byte where it lies: the even bytes
// (blue, red) moved into the high byte of their 16-bit lane, the odd ones
// (green, alpha) masked there, so that one unsigned high multiply each gives
// its product and the two results meet again by a shift and a mask. The
// pixel's alpha times 257 fills its lanes by one byte shuffle.
__attribute__((target("avx2"))) void RowPremulOverBgraAvx2(uint8_t* __restrict d, const uint8_t* __restrict s, int n,
                                                           uint32_t g16, bool keepAlpha) {
  const __m256i g = _mm256_set1_epi16(static_cast<int16_t>(g16));
  const __m256i high = _mm256_set1_epi16(static_cast<int16_t>(0xFF00)), ones = _mm256_set1_epi16(-1);
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i alphaOf = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7, 7, 7,
                                           7, 11, 11, 11, 11, 15, 15, 15, 15);
  const __m256i opaque = _mm256_set1_epi32(keepAlpha ? static_cast<int>(0xFF000000u) : 0);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 4 * i));
    const __m256i inv = _mm256_xor_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(sv, alphaOf), g), ones);
    const __m256i even = _mm256_adds_epu16(_mm256_mulhi_epu16(_mm256_slli_epi16(sv, 8), g),
                                           _mm256_mulhi_epu16(_mm256_slli_epi16(dv, 8), inv));
    const __m256i odd = _mm256_adds_epu16(_mm256_mulhi_epu16(_mm256_and_si256(sv, high), g),
                                          _mm256_mulhi_epu16(_mm256_and_si256(dv, high), inv));
    const __m256i out = _mm256_or_si256(_mm256_srli_epi16(_mm256_adds_epu16(even, half), 8),
                                        _mm256_and_si256(_mm256_adds_epu16(odd, half), high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), _mm256_or_si256(out, opaque));
  }
  RowPremulOverBgraScalar(d + 4 * i, s + 4 * i, n - i, g16, keepAlpha);
}

void RowPremulOverBgra(uint8_t* d, const uint8_t* s, int n, uint32_t g16, bool keepAlpha) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2) RowPremulOverBgraAvx2(d, s, n, g16, keepAlpha);
  else RowPremulOverBgraScalar(d, s, n, g16, keepAlpha);
}

// Premultiplied BGRA over 4:2:0 (NV12, I420, YV12), two rows at a time:
// each row is laid out as UYVY with the pair's shared chroma, blended by the
// 4:2:2 row, and the two rows' chroma averaged (each chroma sample is the
// mean of the blends of its four pixels). `u` and `v` are the chroma
// samples' addresses of the row pair, `step` the bytes from one sample to
// the next (2 for NV12). `t0` and `t1` hold 4 x pairs bytes each.
template <int step>
void RowsPremulOver420Scalar(uint8_t* __restrict y0, uint8_t* __restrict y1, uint8_t* __restrict u,
                             uint8_t* __restrict v, const uint8_t* s0, const uint8_t* s1, int pairs, int32_t gK,
                             int32_t g256, const Yuv8Coefs& k, uint8_t* __restrict t0, uint8_t* __restrict t1) {
  for (int i = 0; i < pairs; ++i) {
    t0[4 * i] = t1[4 * i] = u[step * i];
    t0[4 * i + 2] = t1[4 * i + 2] = v[step * i];
    t0[4 * i + 1] = y0[2 * i], t0[4 * i + 3] = y0[2 * i + 1];
    t1[4 * i + 1] = y1[2 * i], t1[4 * i + 3] = y1[2 * i + 1];
  }
  RowOver422<1, 0, 2, true>(t0, s0, pairs, gK, g256, k);
  RowOver422<1, 0, 2, true>(t1, s1, pairs, gK, g256, k);
  for (int i = 0; i < pairs; ++i) {
    y0[2 * i] = t0[4 * i + 1], y0[2 * i + 1] = t0[4 * i + 3];
    y1[2 * i] = t1[4 * i + 1], y1[2 * i + 1] = t1[4 * i + 3];
    u[step * i] = static_cast<uint8_t>((t0[4 * i] + t1[4 * i] + 1) >> 1);
    v[step * i] = static_cast<uint8_t>((t0[4 * i + 2] + t1[4 * i + 2] + 1) >> 1);
  }
}

// Eight 32-bit lanes (each 0..255) as eight bytes, in lane order.
__attribute__((target("avx2"))) inline __m128i Bytes8x8(__m256i x) {
  const __m256i w = _mm256_packus_epi16(_mm256_packus_epi32(x, x), _mm256_setzero_si256());
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// The same as RowsPremulOver420Scalar, four pairs of both rows at a time in
// 32-bit lanes; the pairs left go through it. The blend is linear in the
// page, so each chroma sample is blended once with its block's mean page
// colour and alpha (the mean of the four pixels' blends).
template <int step>
__attribute__((target("avx2"))) void RowsPremulOver420Avx2(uint8_t* __restrict y0, uint8_t* __restrict y1,
                                                           uint8_t* __restrict u, uint8_t* __restrict v,
                                                           const uint8_t* s0, const uint8_t* s1, int pairs, int32_t gK,
                                                           int32_t g256, const Yuv8Coefs& k, uint8_t* t0, uint8_t* t1) {
  const __m256i gk = _mm256_set1_epi32(gK), gw = _mm256_set1_epi32(g256), r128 = _mm256_set1_epi32(128);
  const __m256i m255 = _mm256_set1_epi32(255), r8192 = _mm256_set1_epi32(8192), r32k = _mm256_set1_epi32(32768);
  const __m256i r128k = _mm256_set1_epi32(1 << 17);
  const __m256i yr = _mm256_set1_epi32(k.yr), yg = _mm256_set1_epi32(k.yg), yb = _mm256_set1_epi32(k.yb);
  const __m256i k16 = _mm256_set1_epi32(16 * 257), k128 = _mm256_set1_epi32(128 * 257);
  const __m256i pairOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // U in lanes 0-3, V in lanes 4-7.
  const __m256i cr = _mm256_setr_epi32(k.ur, k.ur, k.ur, k.ur, k.vr, k.vr, k.vr, k.vr);
  const __m256i cg = _mm256_setr_epi32(k.ug, k.ug, k.ug, k.ug, k.vg, k.vg, k.vg, k.vg);
  const __m256i cb = _mm256_setr_epi32(k.ub, k.ub, k.ub, k.ub, k.vb, k.vb, k.vb, k.vb);
  const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m256i px0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 8 * i));
    const __m256i px1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 8 * i));
    __m256i sum[4];  // B, G, R, A of both rows, per column
    uint8_t* luma[2] = {y0 + 2 * i, y1 + 2 * i};
    const __m256i px[2] = {px0, px1};
    for (int row = 0; row < 2; ++row) {
      const __m256i b = _mm256_and_si256(px[row], m255);
      const __m256i g = _mm256_and_si256(_mm256_srli_epi32(px[row], 8), m255);
      const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px[row], 16), m255);
      const __m256i sa = _mm256_srli_epi32(px[row], 24);
      const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, gk), r32k), 16);
      const __m256i oy = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, k16), r32k), 16);
      const __m256i Y = _mm256_add_epi32(oy, Dot14(yr, yg, yb, r, g, b, r8192));
      const __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma[row])));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(luma[row]), Bytes8x8(Over8x8(d, Y, gw, a, r128)));
      if (row == 0) {
        sum[0] = b, sum[1] = g, sum[2] = r, sum[3] = sa;
      } else {
        sum[0] = _mm256_add_epi32(sum[0], b), sum[1] = _mm256_add_epi32(sum[1], g);
        sum[2] = _mm256_add_epi32(sum[2], r), sum[3] = _mm256_add_epi32(sum[3], sa);
      }
    }
    // Block sums: [R0 R1 R2 R3 G0 G1 G2 G3] and [B0 .. B3 A0 .. A3].
    const __m256i rg = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(sum[2], sum[1]), pairOrder);
    const __m256i ba = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(sum[0], sum[3]), pairOrder);
    const __m256i R = _mm256_permutevar8x32_epi32(rg, _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
    const __m256i G = _mm256_permutevar8x32_epi32(rg, _mm256_setr_epi32(4, 5, 6, 7, 4, 5, 6, 7));
    const __m256i B = _mm256_permutevar8x32_epi32(ba, _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
    const __m256i SA = _mm256_permutevar8x32_epi32(ba, _mm256_setr_epi32(4, 5, 6, 7, 4, 5, 6, 7));
    // The mean of four: one more factor of 4 in the shifts.
    const __m256i oc = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(SA, k128), r128k), 18);
    const __m256i A = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(SA, gk), r128k), 18);
    const __m256i C = _mm256_add_epi32(
        oc, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cr, R), _mm256_mullo_epi32(cg, G)),
                                               _mm256_add_epi32(_mm256_mullo_epi32(cb, B), r32k)),
                              16));
    __m256i dc;  // the chroma under the blocks: U0..U3 V0..V3
    if constexpr (step == 2) {
      dc = _mm256_permutevar8x32_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + 2 * i))), deinterleave);
    } else {
      uint32_t uw, vw;
      std::memcpy(&uw, u + i, 4);
      std::memcpy(&vw, v + i, 4);
      dc = _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(uw)),
                                                   _mm_cvtsi32_si128(static_cast<int>(vw))));
    }
    const __m128i bytes = Bytes8x8(Over8x8(dc, C, gw, A, r128));  // U0..U3 V0..V3
    if constexpr (step == 2) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + 2 * i), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4)));
    } else {
      const uint32_t uw = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
      const uint32_t vw = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
      std::memcpy(u + i, &uw, 4);
      std::memcpy(v + i, &vw, 4);
    }
  }
  RowsPremulOver420Scalar<step>(y0 + 2 * i, y1 + 2 * i, u + step * i, v + step * i, s0 + 8 * i, s1 + 8 * i, pairs - i,
                                gK, g256, k, t0, t1);
}

template <int step>
void RowsPremulOver420(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                       int pairs, int32_t gK, int32_t g256, const Yuv8Coefs& k, uint8_t* t0, uint8_t* t1) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2)
    RowsPremulOver420Avx2<step>(y0, y1, u, v, s0, s1, pairs, gK, g256, k, t0, t1);
  else
    RowsPremulOver420Scalar<step>(y0, y1, u, v, s0, s1, pairs, gK, g256, k, t0, t1);
}

// BGRA over v210 (16 bytes a 6-pixel group: Cb0 Y0 Cr0, Y1 Cb2 Y2, Cr2 Y3
// Cb4, Y4 Cr4 Y5 in 10-bit samples, the samples of a row in Cb Y Cr Y
// order): the page converted to 10-bit YUV (in premultiplied form for
// premultiplied pages), each luma blended on its own, each chroma sample the
// mean of its pair's two blends. Each word's top two bits are kept.

// One 10-bit sample blend: premultiplied (s x g + d x (1 - a), clamped) or
// straight (d + (s - d) x a).
template <bool kPremul>
inline int32_t Blend10(int32_t d, int32_t o, int32_t g256, int32_t a) {
  if constexpr (kPremul) return std::clamp((o * g256 + d * (256 - a) + 128) >> 8, 0, 1023);
  else return Lerp8(d, o, a);
}

// One pixel pair: q holds its samples Cb Y0 Cr Y1, p its two BGRA pixels.
template <bool kPremul>
inline void PairOverV210(uint16_t* q, const uint8_t* p, int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  int32_t cb = 0, cr = 0;
  const int32_t dcb = q[0], dcr = q[2];
  for (int h = 0; h < 2; ++h, p += 4) {
    const int32_t b = p[0], g = p[1], r = p[2];
    const int32_t a = (p[3] * gK + 32768) >> 16;
    const int32_t oy = kPremul ? OffsetTimes(64, p[3]) : 64, oc = kPremul ? OffsetTimes(512, p[3]) : 512;
    const int32_t Y = oy + ((k.yr * r + k.yg * g + k.yb * b + 2048) >> 12);
    q[1 + 2 * h] = static_cast<uint16_t>(Blend10<kPremul>(q[1 + 2 * h], Y, g256, a));
    cb += Blend10<kPremul>(dcb, oc + ((k.ur * r + k.ug * g + k.ub * b + 2048) >> 12), g256, a);
    cr += Blend10<kPremul>(dcr, oc + ((k.vr * r + k.vg * g + k.vb * b + 2048) >> 12), g256, a);
  }
  q[0] = static_cast<uint16_t>((cb + 1) >> 1);
  q[2] = static_cast<uint16_t>((cr + 1) >> 1);
}

// The 12 samples of the group at g, and back (keeping the top two bits).
inline void V210GroupUnpack(const uint8_t* g, uint16_t smp[12]) {
  uint32_t w[4];
  std::memcpy(w, g, 16);
  for (int j = 0; j < 4; ++j) {
    smp[3 * j] = static_cast<uint16_t>(w[j] & 0x3FF);
    smp[3 * j + 1] = static_cast<uint16_t>((w[j] >> 10) & 0x3FF);
    smp[3 * j + 2] = static_cast<uint16_t>((w[j] >> 20) & 0x3FF);
  }
}
inline void V210GroupPack(uint8_t* g, const uint16_t smp[12]) {
  uint32_t w[4];
  std::memcpy(w, g, 16);
  for (int j = 0; j < 4; ++j)
    w[j] = (w[j] & 0xC0000000u) | uint32_t{smp[3 * j]} | uint32_t{smp[3 * j + 1]} << 10 |
           uint32_t{smp[3 * j + 2]} << 20;
  std::memcpy(g, w, 16);
}

// The scalar reference: whole groups, one at a time.
template <bool kPremul>
void RowOverV210Scalar(uint8_t* __restrict d, const uint8_t* __restrict s, int groups, int32_t gK, int32_t g256,
                       const Yuv8Coefs& k) {
  for (int i = 0; i < groups; ++i) {
    uint16_t smp[12];
    V210GroupUnpack(d + 16 * i, smp);
    for (int pair = 0; pair < 3; ++pair) PairOverV210<kPremul>(smp + 4 * pair, s + 4 * (6 * i + 2 * pair), gK, g256, k);
    V210GroupPack(d + 16 * i, smp);
  }
}

// Two groups (32 bytes at g) -> their 24 samples at t. Sample k of a group
// lies in the byte pair starting at 4 x (k / 3) + k % 3, 2 x (k % 3) bits
// up: one shuffle gathers the pairs, a multiply moves each sample to the
// top of its 16-bit lane and a shift brings it down, without its
// neighbours' bits.
__attribute__((target("avx2"), always_inline)) inline void V210UnpackTwo10(const uint8_t* g, uint16_t* t, __m256i lo,
                                                                           __m256i hi, __m256i mlo, __m256i mhi) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g));
  const __m256i a = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(w, lo), mlo), 6);  // samples 0..7
  const __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(w, hi), mhi), 6);  // samples 8..11
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t), _mm256_castsi256_si128(a));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(t + 8), _mm256_castsi256_si128(b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 12), _mm256_extracti128_si256(a, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(t + 20), _mm256_extracti128_si256(b, 1));
}

// The 12 samples at t (16 are read) -> the group at g, keeping the words'
// top two bits: samples 0..5 in the low lane, 6..11 in the high one, each
// word's first two samples joined by a multiply-add by (1, 1024), the third
// shifted up by 20.
__attribute__((target("avx2"), always_inline)) inline void V210PackOne10(const uint16_t* t, uint8_t* g, __m256i lanes,
                                                                         __m256i iab, __m256i ic, __m256i k) {
  const __m256i v =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), lanes);
  const __m256i ab = _mm256_madd_epi16(_mm256_shuffle_epi8(v, iab), k);
  const __m256i c = _mm256_slli_epi32(_mm256_shuffle_epi8(v, ic), 20);
  const __m128i words = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_or_si256(ab, c), 0x08));
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(g),
                   _mm_or_si128(words, _mm_and_si128(old, _mm_set1_epi32(static_cast<int>(0xC0000000u)))));
}

// The same arithmetic as the scalar row: a run of groups unpacked to 16-bit
// samples in a scratch row, four pairs blended at a time in 32-bit lanes
// (the pairs left through the scalar pair), packed back.
template <bool kPremul>
__attribute__((target("avx2"))) void RowOverV210Avx2(uint8_t* __restrict d, const uint8_t* __restrict s, int groups,
                                                     int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  constexpr int kRun = 256;
  alignas(32) uint16_t t[12 * kRun + 16];
  const __m256i lo = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 9, 10, 0, 1, 1, 2, 2, 3, 4, 5, 5, 6,
                                      6, 7, 8, 9, 9, 10);
  const __m256i hi = _mm256_setr_epi8(10, 11, 12, 13, 13, 14, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, 13,
                                      13, 14, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i mlo = _mm256_setr_epi16(64, 16, 4, 64, 16, 4, 64, 16, 64, 16, 4, 64, 16, 4, 64, 16);
  const __m256i mhi = _mm256_setr_epi16(4, 64, 16, 4, 0, 0, 0, 0, 4, 64, 16, 4, 0, 0, 0, 0);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
  const __m256i iab = _mm256_setr_epi8(0, 1, 2, 3, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 6, 7, 8, 9,
                                       -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i ic = _mm256_setr_epi8(4, 5, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, -1, -1, 10,
                                      11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i joinK = _mm256_set1_epi32(1 | 1024 << 16);
  const __m256i mLow = _mm256_set1_epi32(0xFFFF), r128 = _mm256_set1_epi32(128), one = _mm256_set1_epi32(1);
  const __m256i gk = _mm256_set1_epi32(gK), gw = _mm256_set1_epi32(g256);
  const YuvX8Coefs c = MakeYuvX8Coefs<10>(k);
  const __m256i dupU = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6), dupV = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7);
  const __m256i uvOrder = _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7);
  for (int g0 = 0; g0 < groups; g0 += kRun) {
    const int n = std::min(kRun, groups - g0);
    uint8_t* dg = d + 16 * g0;
    const uint8_t* sg = s + 24 * g0;
    int g = 0;
    for (; g + 2 <= n; g += 2) V210UnpackTwo10(dg + 16 * g, t + 12 * g, lo, hi, mlo, mhi);
    if (g < n) V210GroupUnpack(dg + 16 * g, t + 12 * g);
    const int pairs = 3 * n;
    int i = 0;
    for (; i + 4 <= pairs; i += 4) {
      uint16_t* q = t + 4 * i;
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));  // U Y V Y of four pairs
      const __m256i dY = _mm256_srli_epi32(x, 16);
      const __m256i uv = _mm256_and_si256(x, mLow);
      const __m256i dU = _mm256_permutevar8x32_epi32(uv, dupU), dV = _mm256_permutevar8x32_epi32(uv, dupV);
      const PageX8 pg = PageYuvX8<10, kPremul>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sg + 8 * i)), c, gk);
      const __m256i Y = pg.y, U = pg.u, V = pg.v, a = pg.a;
      const __m256i nY = BlendX8<kPremul, 1023>(dY, Y, a, gw, r128);
      // [U0 U1 V0 V1 | U2 U3 V2 V3], the pairs' sums, halved and put in U V order.
      const __m256i S = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_hadd_epi32(BlendX8<kPremul, 1023>(dU, U, a, gw, r128),
                                             BlendX8<kPremul, 1023>(dV, V, a, gw, r128)),
                           one),
          1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                          _mm256_or_si256(_mm256_permutevar8x32_epi32(S, uvOrder), _mm256_slli_epi32(nY, 16)));
    }
    for (; i < pairs; ++i) PairOverV210<kPremul>(t + 4 * i, sg + 8 * i, gK, g256, k);
    for (g = 0; g < n; ++g) V210PackOne10(t + 12 * g, dg + 16 * g, lanes, iab, ic, joinK);
  }
}

template <bool kPremul>
void RowOverV210(uint8_t* d, const uint8_t* s, int groups, int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2)
    RowOverV210Avx2<kPremul>(d, s, groups, gK, g256, k);
  else
    RowOverV210Scalar<kPremul>(d, s, groups, gK, g256, k);
}

bool Is420(uint32_t fcc) { return fcc == eKXCC_NV12 || fcc == eKXCC_I420 || fcc == eKXCC_YV12; }

bool Is422Packed(uint32_t fcc) {
  return fcc == eKXCC_UYVY || fcc == eKXCC_HDYC || fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU;
}

}  // namespace

bool ClipSpan(int W, int H, int* x, int* y, int* w, int* h, int* sx, int* sy) {
  if (*x < 0) {
    *w += *x;
    *sx -= *x;
    *x = 0;
  }
  if (*y < 0) {
    *h += *y;
    *sy -= *y;
    *y = 0;
  }
  if (*x + *w > W) *w = W - *x;
  if (*y + *h > H) *h = H - *y;
  return *w > 0 && *h > 0;
}

bool BlendPicture(const PictureView& dst, int dx, int dy, const PictureView& src, int sx, int sy, int w, int h,
                  double alpha, const PictureView* mask, bool premultiplied) {
  if (w <= 0 || h <= 0) return true;
  if (!PixelFormatConvertible(src.lay.fcc) || !PixelFormatConvertible(dst.lay.fcc)) return false;
  const uint32_t sf = src.lay.fcc, df = dst.lay.fcc;
  const bool srcBgra = sf == eKXCC_ARGB32 || sf == eKXCC_RGB32;
  const int32_t gK = static_cast<int32_t>(std::llround(std::clamp(alpha, 0.0, 1.0) * 65536.0 * 256.0 / 255.0));
  // Only a picture with alpha can be premultiplied.
  const bool premul = premultiplied && sf == eKXCC_ARGB32;
  const int32_t g256 = static_cast<int32_t>(std::llround(std::clamp(alpha, 0.0, 1.0) * 256.0));
  if (premul && !mask && Is422Packed(df) && (dx % 2) == 0 && (w % 2) == 0) {
    const Yuv8Coefs& k = MatrixOf(df, dst.lay.width, dst.lay.height) == Matrix::BT709 ? k709_8 : k601_8;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dst.Row(0, dy + y) + dx * 2;
      const uint8_t* s = src.Row(0, sy + y) + sx * 4;
      switch (df) {
        case eKXCC_YUY2: RowOver422<0, 1, 3, true>(d, s, w / 2, gK, g256, k); break;
        case eKXCC_YVYU: RowOver422<0, 3, 1, true>(d, s, w / 2, gK, g256, k); break;
        default: RowOver422<1, 0, 2, true>(d, s, w / 2, gK, g256, k); break;
      }
    }
    return true;
  }
  // v210: the span's whole groups through the v210 rows, the page padded
  // with transparent pixels (which leave a sample as it is) where the span
  // starts or ends inside a group; a last group cut by the picture's right
  // edge goes through the generic path.
  const int vx0 = AlignDown(dx, 6);
  const int vx1 = AlignUp(dx + w, 6) <= dst.lay.width ? AlignUp(dx + w, 6) : AlignDown(dx + w, 6);
  if (!mask && sf == eKXCC_ARGB32 && df == eKXCC_v210 && vx1 > vx0) {
    const Yuv8Coefs& k = MatrixOf(df, dst.lay.width, dst.lay.height) == Matrix::BT709 ? k709_8 : k601_8;
    const int lead = dx - vx0, n = std::min(dx + w, vx1) - dx;  // page pixels in the groups
    const bool padded = lead != 0 || n != vx1 - vx0;
    std::vector<uint8_t> row(padded ? size_t(vx1 - vx0) * 4 : 0);
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dst.Row(0, dy + y) + vx0 / 6 * 16;
      const uint8_t* s = src.Row(0, sy + y) + sx * 4;
      if (padded) {
        std::memcpy(row.data() + 4 * lead, s, 4 * size_t(n));
        s = row.data();
      }
      if (premul)
        RowOverV210<true>(d, s, (vx1 - vx0) / 6, gK, g256, k);
      else
        RowOverV210<false>(d, s, (vx1 - vx0) / 6, gK, 0, k);
    }
    if (dx + w > vx1)
      return BlendPicture(dst, vx1, dy, src, sx + vx1 - dx, sy, dx + w - vx1, h, alpha, nullptr, premultiplied);
    return true;
  }
  if (premul && !mask && Is420(df) && (dx % 2) == 0 && (w % 2) == 0 && (dy % 2) == 0 && (h % 2) == 0) {
    const Yuv8Coefs& k = MatrixOf(df, dst.lay.width, dst.lay.height) == Matrix::BT709 ? k709_8 : k601_8;
    std::vector<uint8_t> rows(size_t(w) * 4);
    for (int y = 0; y < h; y += 2) {
      const int cy = (dy + y) / 2;
      uint8_t* u = df == eKXCC_NV12 ? dst.Row(1, cy) + dx : dst.Row(df == eKXCC_I420 ? 1 : 2, cy) + dx / 2;
      uint8_t* v = df == eKXCC_NV12 ? u + 1 : dst.Row(df == eKXCC_I420 ? 2 : 1, cy) + dx / 2;
      uint8_t* y0 = dst.Row(0, dy + y) + dx;
      uint8_t* y1 = dst.Row(0, dy + y + 1) + dx;
      const uint8_t* s0 = src.Row(0, sy + y) + sx * 4;
      const uint8_t* s1 = src.Row(0, sy + y + 1) + sx * 4;
      uint8_t* t0 = rows.data();
      uint8_t* t1 = rows.data() + size_t(w) * 2;
      if (df == eKXCC_NV12)
        RowsPremulOver420<2>(y0, y1, u, v, s0, s1, w / 2, gK, g256, k, t0, t1);
      else
        RowsPremulOver420<1>(y0, y1, u, v, s0, s1, w / 2, gK, g256, k, t0, t1);
    }
    return true;
  }
  if (premul && !mask && (df == eKXCC_ARGB32 || df == eKXCC_RGB32)) {
    const uint32_t g16 = static_cast<uint32_t>(std::min(65535LL, std::llround(std::clamp(alpha, 0.0, 1.0) * 65536.0)));
    for (int y = 0; y < h; ++y)
      RowPremulOverBgra(dst.Row(0, dy + y) + dx * 4, src.Row(0, sy + y) + sx * 4, w, g16, df == eKXCC_RGB32);
    return true;
  }
  if (!premul && !mask && srcBgra && sf == eKXCC_ARGB32 && Is422Packed(df) && (dx % 2) == 0 && (w % 2) == 0) {
    const Yuv8Coefs& k = MatrixOf(df, dst.lay.width, dst.lay.height) == Matrix::BT709 ? k709_8 : k601_8;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dst.Row(0, dy + y) + dx * 2;
      const uint8_t* s = src.Row(0, sy + y) + sx * 4;
      switch (df) {
        case eKXCC_YUY2: RowOver422<0, 1, 3, false>(d, s, w / 2, gK, 0, k); break;
        case eKXCC_YVYU: RowOver422<0, 3, 1, false>(d, s, w / 2, gK, 0, k); break;
        default: RowOver422<1, 0, 2, false>(d, s, w / 2, gK, 0, k); break;
      }
    }
    return true;
  }
  if (!premul && !mask && sf == eKXCC_ARGB32 && (df == eKXCC_ARGB32 || df == eKXCC_RGB32)) {
    for (int y = 0; y < h; ++y)
      RowBgraOverBgra(dst.Row(0, dy + y) + dx * 4, src.Row(0, sy + y) + sx * 4, w, gK, df == eKXCC_RGB32);
    return true;
  }
  // Generic path. The source is read in groups of its own format.
  const bool dstRGB = PixelFormatIsRGB(df), srcRGB = PixelFormatIsRGB(sf);
  const Matrix m = dstRGB ? MatrixOf(sf, src.lay.width, src.lay.height) : MatrixOf(df, dst.lay.width, dst.lay.height);
  const int sgw = PixelGroupWidth(sf);
  const int sx0 = AlignDown(sx, sgw);
  const int sx1 = std::min(AlignUp(sx + w, sgw), AlignUp(src.lay.width, sgw));
  std::vector<Px16> tmp(sx1 - sx0), mtmp;
  const bool maskOk = mask && mask->lay.width >= src.lay.width && mask->lay.height >= src.lay.height &&
                      PixelFormatConvertible(mask->lay.fcc);
  const int mgw = maskOk ? PixelGroupWidth(mask->lay.fcc) : 1;
  const int mx0 = AlignDown(sx, mgw);
  const int mx1 = maskOk ? std::min(AlignUp(sx + w, mgw), AlignUp(mask->lay.width, mgw)) : 0;
  if (maskOk) mtmp.resize(mx1 - mx0);
  const bool maskAlpha = maskOk && mask->lay.fcc == eKXCC_ARGB32;
  return BlendGeneric(dst, dx, dy, w, h, alpha, [&](int r, Px16* out) {
    DecodeRow(src, sy + r, sx0, sx1 - sx0, tmp.data());
    const Px16* p = tmp.data() + (sx - sx0);
    std::copy(p, p + w, out);
    if (srcRGB != dstRGB) {
      if (dstRGB) {
        PxToRGB(out, w, m);
      } else {
        PxToYUV(out, w, m);
        // Premultiplied YUV carries its offsets times the alpha.
        if (premul)
          for (int i = 0; i < w; ++i) {
            const int64_t off = 0xFF00 - int64_t{out[i].a};
            out[i].c0 = static_cast<uint16_t>(std::max<int64_t>(0, out[i].c0 - ((16 << 8) * off + 0x7F80) / 0xFF00));
            out[i].c1 = static_cast<uint16_t>(std::max<int64_t>(0, out[i].c1 - ((128 << 8) * off + 0x7F80) / 0xFF00));
            out[i].c2 = static_cast<uint16_t>(std::max<int64_t>(0, out[i].c2 - ((128 << 8) * off + 0x7F80) / 0xFF00));
          }
      }
    }
    if (maskOk) {
      DecodeRow(*mask, sy + r, mx0, mx1 - mx0, mtmp.data());
      const Px16* q = mtmp.data() + (sx - mx0);
      for (int i = 0; i < w; ++i) {
        const uint64_t f = std::min<uint32_t>(maskAlpha ? q[i].a : q[i].c0, 0xFF00);
        out[i].a = static_cast<uint16_t>((uint64_t{out[i].a} * f) / 0xFF00);
        if (premul) {  // premultiplied colours follow their alpha
          out[i].c0 = static_cast<uint16_t>((uint64_t{out[i].c0} * f) / 0xFF00);
          out[i].c1 = static_cast<uint16_t>((uint64_t{out[i].c1} * f) / 0xFF00);
          out[i].c2 = static_cast<uint16_t>((uint64_t{out[i].c2} * f) / 0xFF00);
        }
      }
    }
  }, premul);
}

bool FillRect(const PictureView& dst, int x, int y, int w, int h, uint32_t color, double alpha) {
  if (w <= 0 || h <= 0) return true;
  Px16 c{static_cast<uint16_t>((color & 0xFF) << 8), static_cast<uint16_t>(((color >> 8) & 0xFF) << 8),
         static_cast<uint16_t>(((color >> 16) & 0xFF) << 8), static_cast<uint16_t>(((color >> 24) & 0xFF) << 8)};
  if (!PixelFormatIsRGB(dst.lay.fcc)) PxToYUV(&c, 1, MatrixOf(dst.lay.fcc, dst.lay.width, dst.lay.height));
  return BlendGeneric(dst, x, y, w, h, alpha, [&](int, Px16* out) { std::fill(out, out + w, c); });
}

}  // namespace kxrt
