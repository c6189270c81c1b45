// Row kernels of the video conversion code. Each kernel has a scalar
// reference row and, where it pays, SSE2 and AVX2 rows that give the same
// bytes; the level comes from ipp::SimdLevel() (platform/ipp/cpu.h) and is
// read once per call of a frame-level routine, which then runs the rows.
//
// Conventions: destination first, counts in pixels unless said otherwise;
// a row reads and writes only within the counts it is given (odd widths of
// 4:2:2 rows pair the last pixel with itself; a partial v210 group is
// packed from the pixels that exist).
#pragma once

#include <cstddef>
#include <cstdint>

#include <ipp/cpu.h>

#include "video/colormatrix.h"

namespace video {

// Byte positions of the first luma sample and of Cb and Cr in one 4-byte
// pair of a packed 4:2:2 row (the second luma sample is at y0 + 2).
struct Order422 {
  uint8_t y0, u, v;
};
inline constexpr Order422 kOrderUYVY{1, 0, 2};
inline constexpr Order422 kOrderYUY2{0, 1, 3};
inline constexpr Order422 kOrderYVYU{0, 3, 1};

// Row kernels as function pointers, chosen for a level.
// `ahead` (422 -> BGRA): the vector rows fetch src + ahead as they read src
// (the source row after next in a picture; 0: none).
using Row422ToBgraFn = void (*)(uint8_t* dst, const uint8_t* src, int width, const YuvToRgbQ13& k, int64_t ahead);
using RowBgraTo422Fn = void (*)(uint8_t* dst, const uint8_t* src, int width, const RgbToYuvQ15& k);
using RowCopyFn = void (*)(uint8_t* dst, const uint8_t* src, int width);

// Packed 4:2:2 (any order) -> BGRA with alpha 255, and back (alpha ignored;
// chroma of a pair from the mean of its two pixels, rounded to nearest).
Row422ToBgraFn Row422ToBgraGet(Order422 order, ipp::Simd level);
RowBgraTo422Fn RowBgraTo422Get(Order422 order, ipp::Simd level);
// Packed 4:2:2 of one order into another (`width` pixels).
RowCopyFn Row422SwizzleGet(Order422 from, Order422 to, ipp::Simd level);
// v210 -> packed 4:2:2 (each 10-bit sample's top 8 bits) and packed 4:2:2
// -> v210 (each 8-bit sample x 4). A last partial group is packed from the
// pixels of the row; its missing pixels repeat the last pair.
RowCopyFn RowV210To422Get(Order422 to, ipp::Simd level);
RowCopyFn Row422ToV210Get(Order422 from, ipp::Simd level);

// Two rows of UYVY (`a`, `b`; `b` may be `a`) -> planar: the luma of each
// (`y1` may be null: only `a`'s), one chroma row from the rounded mean of
// the two rows' chroma, (a + b + 1) >> 1, either interleaved Cb Cr into `u`
// (NV12; `v` null) or apart into `u` and `v`. An odd width pairs the last
// pixel with itself.
using RowUyvyToPlanarFn = void (*)(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* a,
                                   const uint8_t* b, int width);
RowUyvyToPlanarFn RowUyvyToPlanarGet(ipp::Simd level);

// Scalar rows of the other packed pairs (the same arithmetic as above).
void RowBgrToBgra(uint8_t* dst, const uint8_t* src, int width);   // alpha 255
void RowBgraToBgr(uint8_t* dst, const uint8_t* src, int width);
void RowBgraSetAlpha(uint8_t* dst, const uint8_t* src, int width);  // copy, alpha 255
void RowGrayToBgra(uint8_t* dst, const uint8_t* src, int width);    // v -> v v v v
// r210 words (32-bit, machine order: blue bits 2-11, green 12-21, red 22-31,
// video range 64..940) <-> BGRA.
void RowR210ToBgra(uint8_t* dst, const uint8_t* src, int width);
void RowBgraToR210(uint8_t* dst, const uint8_t* src, int width);

// Weighted row mixes (the vertical filter of the dynamic scaler): each byte
// is round(sum(w_i s_i) / 255), computed as (t + (t >> 8)) >> 8 with
// t = sum(w_i s_i) + 128 in 16-bit arithmetic; 8-bit weights that sum to
// 255 keep flat rows flat and 255 at 255. `rowIndex` names n rows of
// `base` at `pitch` bytes (pitch 0: the indices are byte offsets).
void PlaneMix2(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, uint32_t count, uint8_t w1, uint8_t w2);
void PlaneMix3(uint8_t* dst, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3, uint32_t count,
               uint8_t w1, uint8_t w2, uint8_t w3);
void PlaneMixN(int n, uint8_t* dst, const uint8_t* base, const int32_t* rowIndex, uint32_t count, const uint8_t* weights,
               int32_t pitch);
// The same at a given level (tests).
void PlaneMixNAt(ipp::Simd level, int n, uint8_t* dst, const uint8_t* base, const int32_t* rowIndex, uint32_t count,
                 const uint8_t* weights, int32_t pitch);

// Copies count / 16 whole 16-byte blocks with non-temporal stores; the
// destination must be 16-byte aligned; the rest of the count is untouched.
// The stores are fenced before return. Returns 0.
uint32_t RowCopyStream(uint8_t* dst, const uint8_t* src, uint32_t count);
inline uint32_t SimdCopyBlocks16(void* dst, const void* src, size_t count) {
  return RowCopyStream(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), static_cast<uint32_t>(count));
}

// BGRA pixels (whole groups of four) from premultiplied to straight alpha:
// factor = round-to-even(65280 / alpha) (alpha 0: 0; narrowed to 32767),
// colour = min(65535, colour x factor) >> 8; alpha unchanged. Returns 0.
uint32_t RowUnpremultiplyBGRA(uint8_t* dst, const uint8_t* src, uint32_t count);
// The same at a given vector level (tests hold the levels to the scalar row).
uint32_t RowUnpremultiplyBGRAAt(ipp::Simd level, uint8_t* dst, const uint8_t* src, uint32_t count);
inline uint32_t UnpremultiplyKernel(uint8_t* pixels, uint32_t count) { return RowUnpremultiplyBGRA(pixels, pixels, count); }
// The key of a fill-and-key pair: each of `count` BGRA pixels becomes the
// grey of its alpha, opaque (B = G = R = alpha, A = 255). In place or not.
// Returns 0.
uint32_t RowBgraKeyFromAlpha(uint8_t* dst, const uint8_t* src, uint32_t count);
uint32_t RowBgraKeyFromAlphaAt(ipp::Simd level, uint8_t* dst, const uint8_t* src, uint32_t count);

}  // namespace video
