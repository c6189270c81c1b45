// Image primitives on 8-bit pictures of one, three or four channels:
// separable resize with fixed-point filter tables and affine warps. Sizes
// and steps are in pixels and bytes; statuses are the library's (0 success,
// negative failures).
//
// Resize filters (the interpolation codes of the conversion code):
//   1 nearest, 2 linear (2 taps), 6 cubic (B 0, C 0.5, 4 taps),
//   8 super-sampling (area average, reductions only), 16 Lanczos (3 lobes,
//   6 taps). Source positions are pixel centres: x_src = (x + 0.5) w_src /
//   w_dst - 0.5, edges replicated. The taps are not widened for reductions
//   (no antialiasing): a cubic reduction reads 4 taps whatever the ratio.
// Weights are Q14 and sum to exactly 1 per output sample; the first pass
// keeps 6 fraction bits, the second rounds to nearest, so flat pictures
// stay flat and a 2:1 area reduction gives the rounded mean,
// (a + b + c + d + 2) >> 2. The first pass is the horizontal one, except for
// linear (2), whose vertical pass comes first (it then mixes two source
// rows at the source width, which costs less than filtering every source
// row horizontally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipp {

inline constexpr int kStsOk = 0;
inline constexpr int kStsSizeErr = -6;
inline constexpr int kStsNullPtrErr = -8;
inline constexpr int kStsNoMemErr = -9;
inline constexpr int kStsInterpolationErr = -14;  // a code the operation does not support
inline constexpr int kStsResizeNoOperationErr = -15;  // super-sampling asked to enlarge

struct ImgSize {
  int32_t width;
  int32_t height;
};

// Filter taps of one direction.
struct ResizeAxis {
  int32_t taps = 0;
  std::vector<int32_t> index;  // out x taps: source positions (edges replicated)
  std::vector<int16_t> weight; // out x taps: Q14
  // The same taps as a run of 8 from an unclamped first position (the
  // vector rows read a row padded by replicated edges); empty beyond 8 taps.
  std::vector<int32_t> start;
  std::vector<int16_t> weight8;
  // Two taps (linear): per output the weight pair as one 32-bit word
  // (first tap in the low half), and per group of 8 outputs the even
  // source position the group's pairs are gathered from (`gatherBase`;
  // INT32_MIN when they span more than 16 samples) and each output's pair
  // within the 16 samples from there (`gather`: the pair's index >> 1, and
  // bit 31 set when the pair starts at an odd position).
  std::vector<int32_t> pairWeight;
  std::vector<int32_t> gatherBase;
  std::vector<int32_t> gather;
};

// A resize from one size to another with one filter (built once, run many
// times on pictures of that geometry).
struct ResizeSpec {
  ImgSize src{0, 0};
  ImgSize dst{0, 0};
  int32_t code = 0;
  ResizeAxis x, y;
};

// Builds the tables; kStsInterpolationErr for an unknown code,
// kStsResizeNoOperationErr for super-sampling that would enlarge,
// kStsSizeErr for empty sizes.
int ResizeSpecInit(ResizeSpec* spec, ImgSize src, ImgSize dst, int32_t code);
// Runs a spec on pixels of `channels` (1, 3 or 4) bytes; the destination is
// written over its whole size.
int ResizeSpecRun(const ResizeSpec& spec, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                  int32_t channels);

// Affine warp of an 8-bit picture: destination pixel (x, y) of the
// destination region takes the source at the inverse of
// [c00 c01 c02; c10 c11 c12] applied to it; samples outside the source are
// 0. Codes 1, 2 and 6.
int WarpAffine(const uint8_t* src, ImgSize srcSize, int32_t srcStep, uint8_t* dst, ImgSize dstSize, int32_t dstStep,
               const double coeffs[2][3], int32_t channels, int32_t code);

// Premultiplies n four-byte pixels (B, G, R, A) by their alpha in place:
// each colour byte becomes round(c a / 255) exactly, alpha stays.
void AlphaPremultiply(uint8_t* bgra, size_t n);
// The reverse for the four-byte pixels of a premultiplied picture: each
// colour byte becomes min(255, round(c 255 / a)); pixels of alpha 0 become
// 0, 0, 0, 0.
void AlphaUnpremultiply(uint8_t* bgra, size_t n);

}  // namespace ipp
