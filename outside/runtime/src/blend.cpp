// Blending: a generic path over the 16-bit pixel form for every pair of
// formats, and direct 8-bit paths for the common case of a BGRA page laid
// over packed 4:2:2 or BGRA video.
#include "blend.h"

#include <algorithm>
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
// pair are at the given positions (the scalar reference).
// The same with premultiplied BGRA: the page's YUV carries its offsets
// times its alpha, and out = s x g + d x (1 - a x g).
template <int IY0, int IU, int IV>
void RowPremulOver422Scalar(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs, int32_t gK, int32_t g256,
                            const Yuv8Coefs& k) {
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* p = s + 8 * i;
    uint8_t* q = d + 4 * i;
    const int32_t b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
    const int32_t a0 = (p[3] * gK + 32768) >> 16;
    const int32_t a1 = (p[7] * gK + 32768) >> 16;
    const int32_t y0 = OffsetTimes(16, p[3]) + ((k.yr * r0 + k.yg * g0 + k.yb * b0 + 8192) >> 14);
    const int32_t y1 = OffsetTimes(16, p[7]) + ((k.yr * r1 + k.yg * g1 + k.yb * b1 + 8192) >> 14);
    const int32_t u0 = OffsetTimes(128, p[3]) + ((k.ur * r0 + k.ug * g0 + k.ub * b0 + 8192) >> 14);
    const int32_t u1 = OffsetTimes(128, p[7]) + ((k.ur * r1 + k.ug * g1 + k.ub * b1 + 8192) >> 14);
    const int32_t v0 = OffsetTimes(128, p[3]) + ((k.vr * r0 + k.vg * g0 + k.vb * b0 + 8192) >> 14);
    const int32_t v1 = OffsetTimes(128, p[7]) + ((k.vr * r1 + k.vg * g1 + k.vb * b1 + 8192) >> 14);
    const int32_t du = q[IU], dv = q[IV];
    q[IY0] = static_cast<uint8_t>(Over8(q[IY0], y0, g256, a0));
    q[IY0 + 2] = static_cast<uint8_t>(Over8(q[IY0 + 2], y1, g256, a1));
    q[IU] = static_cast<uint8_t>((Over8(du, u0, g256, a0) + Over8(du, u1, g256, a1) + 1) >> 1);
    q[IV] = static_cast<uint8_t>((Over8(dv, v0, g256, a0) + Over8(dv, v1, g256, a1) + 1) >> 1);
  }
}

template <int IY0, int IU, int IV>
void RowBgraOver422Scalar(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs, int32_t gK,
                          const Yuv8Coefs& k) {
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* p = s + 8 * i;
    uint8_t* q = d + 4 * i;
    const int32_t b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
    const int32_t a0 = (p[3] * gK + 32768) >> 16;
    const int32_t a1 = (p[7] * gK + 32768) >> 16;
    const int32_t y0 = 16 + ((k.yr * r0 + k.yg * g0 + k.yb * b0 + 8192) >> 14);
    const int32_t y1 = 16 + ((k.yr * r1 + k.yg * g1 + k.yb * b1 + 8192) >> 14);
    const int32_t u0 = 128 + ((k.ur * r0 + k.ug * g0 + k.ub * b0 + 8192) >> 14);
    const int32_t u1 = 128 + ((k.ur * r1 + k.ug * g1 + k.ub * b1 + 8192) >> 14);
    const int32_t v0 = 128 + ((k.vr * r0 + k.vg * g0 + k.vb * b0 + 8192) >> 14);
    const int32_t v1 = 128 + ((k.vr * r1 + k.vg * g1 + k.vb * b1 + 8192) >> 14);
    const int32_t du = q[IU], dv = q[IV];
    q[IY0] = static_cast<uint8_t>(Lerp8(q[IY0], y0, a0));
    q[IY0 + 2] = static_cast<uint8_t>(Lerp8(q[IY0 + 2], y1, a1));
    q[IU] = static_cast<uint8_t>((Lerp8(du, u0, a0) + Lerp8(du, u1, a1) + 1) >> 1);
    q[IV] = static_cast<uint8_t>((Lerp8(dv, v0, a0) + Lerp8(dv, v1, a1) + 1) >> 1);
  }
}

__attribute__((target("avx2"))) inline __m256i Dot14(__m256i cr, __m256i cg, __m256i cb, __m256i r, __m256i g,
                                                     __m256i b, __m256i round) {
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cr, r), _mm256_mullo_epi32(cg, g)),
                                       _mm256_add_epi32(_mm256_mullo_epi32(cb, b), round));
  return _mm256_srai_epi32(sum, 14);
}

__attribute__((target("avx2"))) inline __m256i Lerp8x8(__m256i d, __m256i o, __m256i a, __m256i round) {
  return _mm256_add_epi32(d, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(o, d), a), round), 8));
}

// The same arithmetic, eight pixels at a time in 32-bit lanes; the pairs
// that are left go through the scalar reference.
template <int IY0, int IU, int IV>
__attribute__((target("avx2"))) void RowBgraOver422Avx2(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs,
                                                        int32_t gK, const Yuv8Coefs& k) {
  const __m256i m255 = _mm256_set1_epi32(255), r8192 = _mm256_set1_epi32(8192), r128 = _mm256_set1_epi32(128);
  const __m256i r32k = _mm256_set1_epi32(32768), one = _mm256_set1_epi32(1), gk = _mm256_set1_epi32(gK);
  const __m256i c16 = _mm256_set1_epi32(16), c128 = _mm256_set1_epi32(128);
  const __m256i yr = _mm256_set1_epi32(k.yr), yg = _mm256_set1_epi32(k.yg), yb = _mm256_set1_epi32(k.yb);
  const __m256i ur = _mm256_set1_epi32(k.ur), ug = _mm256_set1_epi32(k.ug), ub = _mm256_set1_epi32(k.ub);
  const __m256i vr = _mm256_set1_epi32(k.vr), vg = _mm256_set1_epi32(k.vg), vb = _mm256_set1_epi32(k.vb);
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i yShift = _mm256_setr_epi32(8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16,
                                           8 * IY0, 8 * IY0 + 16);
  const __m256i idxY = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i idxS = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i));
    const __m256i b = _mm256_and_si256(px, m255);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(px, 8), m255);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px, 16), m255);
    const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(px, 24), gk), r32k), 16);
    const __m256i Y = _mm256_add_epi32(c16, Dot14(yr, yg, yb, r, g, b, r8192));
    const __m256i U = _mm256_add_epi32(c128, Dot14(ur, ug, ub, r, g, b, r8192));
    const __m256i V = _mm256_add_epi32(c128, Dot14(vr, vg, vb, r, g, b, r8192));
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i))), dup);
    const __m256i dY = _mm256_and_si256(_mm256_srlv_epi32(w, yShift), m255);
    const __m256i dU = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IU), m255);
    const __m256i dV = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IV), m255);
    const __m256i nY = Lerp8x8(dY, Y, a, r128);
    const __m256i S = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_hadd_epi32(Lerp8x8(dU, U, a, r128), Lerp8x8(dV, V, a, r128)), one), 1);
    const __m256i P = _mm256_permutevar8x32_epi32(nY, idxY);  // even lumas, then odd
    const __m256i Q = _mm256_permutevar8x32_epi32(S, idxS);   // U of the pairs, then V
    const __m128i word = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi32(_mm256_castsi256_si128(Q), 8 * IU),
                     _mm_slli_epi32(_mm256_castsi256_si128(P), 8 * IY0)),
        _mm_or_si128(_mm_slli_epi32(_mm256_extracti128_si256(Q, 1), 8 * IV),
                     _mm_slli_epi32(_mm256_extracti128_si256(P, 1), 8 * IY0 + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), word);
  }
  RowBgraOver422Scalar<IY0, IU, IV>(d + 4 * i, s + 8 * i, pairs - i, gK, k);
}

__attribute__((target("avx2"))) inline __m256i Over8x8(__m256i d, __m256i o, __m256i g, __m256i a, __m256i round,
                                                        __m256i c256, __m256i m255) {
  const __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(o, g), _mm256_mullo_epi32(d, _mm256_sub_epi32(c256, a)));
  return _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, round), 8), m255),
                          _mm256_setzero_si256());
}

// The premultiplied form of the row above (RowPremulOver422Scalar's
// arithmetic, eight pixels at a time).
template <int IY0, int IU, int IV>
__attribute__((target("avx2"))) void RowPremulOver422Avx2(uint8_t* __restrict d, const uint8_t* __restrict s, int pairs,
                                                          int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  const __m256i c256 = _mm256_set1_epi32(256);
  const __m256i m255 = _mm256_set1_epi32(255), r8192 = _mm256_set1_epi32(8192), r128 = _mm256_set1_epi32(128);
  const __m256i r32k = _mm256_set1_epi32(32768), one = _mm256_set1_epi32(1), gk = _mm256_set1_epi32(gK);
  const __m256i k16 = _mm256_set1_epi32(16 * 257), k128 = _mm256_set1_epi32(128 * 257), g = _mm256_set1_epi32(g256);
  const __m256i yr = _mm256_set1_epi32(k.yr), yg = _mm256_set1_epi32(k.yg), yb = _mm256_set1_epi32(k.yb);
  const __m256i ur = _mm256_set1_epi32(k.ur), ug = _mm256_set1_epi32(k.ug), ub = _mm256_set1_epi32(k.ub);
  const __m256i vr = _mm256_set1_epi32(k.vr), vg = _mm256_set1_epi32(k.vg), vb = _mm256_set1_epi32(k.vb);
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i yShift = _mm256_setr_epi32(8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16, 8 * IY0, 8 * IY0 + 16,
                                           8 * IY0, 8 * IY0 + 16);
  const __m256i idxY = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i idxS = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i));
    const __m256i b = _mm256_and_si256(px, m255);
    const __m256i gr = _mm256_and_si256(_mm256_srli_epi32(px, 8), m255);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(px, 16), m255);
    const __m256i sa = _mm256_srli_epi32(px, 24);
    const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, gk), r32k), 16);
    const __m256i o16 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, k16), r32k), 16);
    const __m256i o128 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sa, k128), r32k), 16);
    const __m256i Y = _mm256_add_epi32(o16, Dot14(yr, yg, yb, r, gr, b, r8192));
    const __m256i U = _mm256_add_epi32(o128, Dot14(ur, ug, ub, r, gr, b, r8192));
    const __m256i V = _mm256_add_epi32(o128, Dot14(vr, vg, vb, r, gr, b, r8192));
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i))), dup);
    const __m256i dY = _mm256_and_si256(_mm256_srlv_epi32(w, yShift), m255);
    const __m256i dU = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IU), m255);
    const __m256i dV = _mm256_and_si256(_mm256_srli_epi32(w, 8 * IV), m255);
    const __m256i nY = Over8x8(dY, Y, g, a, r128, c256, m255);
    const __m256i S = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_hadd_epi32(Over8x8(dU, U, g, a, r128, c256, m255), Over8x8(dV, V, g, a, r128, c256, m255)), one), 1);
    const __m256i P = _mm256_permutevar8x32_epi32(nY, idxY);  // even lumas, then odd
    const __m256i Q = _mm256_permutevar8x32_epi32(S, idxS);   // U of the pairs, then V
    const __m128i word = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi32(_mm256_castsi256_si128(Q), 8 * IU),
                     _mm_slli_epi32(_mm256_castsi256_si128(P), 8 * IY0)),
        _mm_or_si128(_mm_slli_epi32(_mm256_extracti128_si256(Q, 1), 8 * IV),
                     _mm_slli_epi32(_mm256_extracti128_si256(P, 1), 8 * IY0 + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), word);
  }
  RowPremulOver422Scalar<IY0, IU, IV>(d + 4 * i, s + 8 * i, pairs - i, gK, g256, k);
}

template <int IY0, int IU, int IV>
void RowPremulOver422(uint8_t* d, const uint8_t* s, int pairs, int32_t gK, int32_t g256, const Yuv8Coefs& k) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2)
    RowPremulOver422Avx2<IY0, IU, IV>(d, s, pairs, gK, g256, k);
  else
    RowPremulOver422Scalar<IY0, IU, IV>(d, s, pairs, gK, g256, k);
}

template <int IY0, int IU, int IV>
void RowBgraOver422(uint8_t* d, const uint8_t* s, int pairs, int32_t gK, const Yuv8Coefs& k) {
  if (ipp::SimdLevel() == ipp::Simd::AVX2)
    RowBgraOver422Avx2<IY0, IU, IV>(d, s, pairs, gK, k);
  else
    RowBgraOver422Scalar<IY0, IU, IV>(d, s, pairs, gK, k);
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

void RowPremulOverBgra(uint8_t* __restrict d, const uint8_t* __restrict s, int n, int32_t gK, int32_t g256,
                       bool keepAlpha) {
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = s + 4 * i;
    uint8_t* q = d + 4 * i;
    const int32_t inv = 256 - ((p[3] * gK + 32768) >> 16);
    q[0] = static_cast<uint8_t>(std::min(255, (p[0] * g256 + q[0] * inv + 128) >> 8));
    q[1] = static_cast<uint8_t>(std::min(255, (p[1] * g256 + q[1] * inv + 128) >> 8));
    q[2] = static_cast<uint8_t>(std::min(255, (p[2] * g256 + q[2] * inv + 128) >> 8));
    q[3] = keepAlpha ? 0xFF : static_cast<uint8_t>(std::min(255, (p[3] * g256 + q[3] * inv + 128) >> 8));
  }
}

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
        case eKXCC_YUY2: RowPremulOver422<0, 1, 3>(d, s, w / 2, gK, g256, k); break;
        case eKXCC_YVYU: RowPremulOver422<0, 3, 1>(d, s, w / 2, gK, g256, k); break;
        default: RowPremulOver422<1, 0, 2>(d, s, w / 2, gK, g256, k); break;
      }
    }
    return true;
  }
  if (premul && !mask && (df == eKXCC_ARGB32 || df == eKXCC_RGB32)) {
    for (int y = 0; y < h; ++y)
      RowPremulOverBgra(dst.Row(0, dy + y) + dx * 4, src.Row(0, sy + y) + sx * 4, w, gK, g256, df == eKXCC_RGB32);
    return true;
  }
  if (!premul && !mask && srcBgra && sf == eKXCC_ARGB32 && Is422Packed(df) && (dx % 2) == 0 && (w % 2) == 0) {
    const Yuv8Coefs& k = MatrixOf(df, dst.lay.width, dst.lay.height) == Matrix::BT709 ? k709_8 : k601_8;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dst.Row(0, dy + y) + dx * 2;
      const uint8_t* s = src.Row(0, sy + y) + sx * 4;
      switch (df) {
        case eKXCC_YUY2: RowBgraOver422<0, 1, 3>(d, s, w / 2, gK, k); break;
        case eKXCC_YVYU: RowBgraOver422<0, 3, 1>(d, s, w / 2, gK, k); break;
        default: RowBgraOver422<1, 0, 2>(d, s, w / 2, gK, k); break;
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
