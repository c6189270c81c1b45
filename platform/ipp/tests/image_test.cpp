// Resize and warp primitives.
#include "ipp/image.h"
#include "ipp/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

TEST(Resize, FlatPicturesStayFlatForEveryFilter) {
  struct Geometry {
    ipp::ImgSize from, to;
  };
  const Geometry geometries[] = {{{192, 108}, {128, 72}}, {{64, 36}, {200, 99}}, {{7, 5}, {3, 2}}, {{3, 3}, {11, 17}}};
  for (int code : {1, 2, 6, 8, 16}) {
    for (const Geometry& g : geometries) {
      for (int channels : {1, 3, 4}) {
        ipp::ResizeSpec spec;
        const int st = ipp::ResizeSpecInit(&spec, g.from, g.to, code);
        if (code == 8 && (g.to.width > g.from.width || g.to.height > g.from.height)) {
          EXPECT_EQ(st, ipp::kStsResizeNoOperationErr);
          continue;
        }
        ASSERT_EQ(st, ipp::kStsOk);
        for (int value : {0, 1, 128, 254, 255}) {
          std::vector<uint8_t> src(static_cast<size_t>(g.from.width) * g.from.height * channels, static_cast<uint8_t>(value));
          std::vector<uint8_t> dst(static_cast<size_t>(g.to.width) * g.to.height * channels, 7);
          ASSERT_EQ(ipp::ResizeSpecRun(spec, src.data(), g.from.width * channels, dst.data(), g.to.width * channels, channels), 0);
          for (uint8_t v : dst) ASSERT_EQ(v, value) << "code " << code << " channels " << channels;
        }
      }
    }
  }
}

TEST(Resize, AreaHalvingIsTheRoundedMeanAndTapsShowInAnImpulse) {
  ipp::ResizeSpec spec;
  ASSERT_EQ(ipp::ResizeSpecInit(&spec, {4, 2}, {2, 1}, 8), 0);
  const uint8_t src[8] = {0, 1, 10, 20, 2, 0, 30, 40};
  uint8_t dst[2];
  ASSERT_EQ(ipp::ResizeSpecRun(spec, src, 4, dst, 2, 1), 0);
  EXPECT_EQ(dst[0], 1);   // (0 + 1 + 2 + 0) / 4 = 0.75
  EXPECT_EQ(dst[1], 25);  // 100 / 4
  // An impulse through a 2x enlargement of a row shows the filter's taps:
  // linear gives 1/4 and 3/4 of it beside the peak, cubic dips below zero.
  std::vector<uint8_t> row(16, 0);
  row[8] = 200;
  std::vector<uint8_t> out(32);
  ASSERT_EQ(ipp::ResizeSpecInit(&spec, {16, 1}, {32, 1}, 2), 0);
  ipp::ResizeSpecRun(spec, row.data(), 16, out.data(), 32, 1);
  EXPECT_EQ(out[15], 50);
  EXPECT_EQ(out[16], 150);
  EXPECT_EQ(out[17], 150);
  EXPECT_EQ(out[18], 50);
  EXPECT_EQ(out[14], 0);
  ASSERT_EQ(ipp::ResizeSpecInit(&spec, {16, 1}, {32, 1}, 6), 0);
  ipp::ResizeSpecRun(spec, row.data(), 16, out.data(), 32, 1);
  EXPECT_EQ(out[16], 173);  // 200 x 0.8672
  EXPECT_EQ(out[14], 0);    // clamped from -0.0703 x 200
  EXPECT_EQ(ipp::ResizeSpecInit(&spec, {16, 1}, {32, 1}, 4), ipp::kStsInterpolationErr);
}

TEST(Warp, ZeroTurnCopiesAndOutsideIsZero) {
  std::vector<uint8_t> src(8 * 8);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> dst(8 * 8, 9);
  const double identity[2][3] = {{1, 0, 0}, {0, 1, 0}};
  for (int code : {1, 2, 6}) {
    ASSERT_EQ(ipp::WarpAffine(src.data(), {8, 8}, 8, dst.data(), {8, 8}, 8, identity, 1, code), 0);
    EXPECT_EQ(dst, src) << code;
  }
  const double shifted[2][3] = {{1, 0, 4}, {0, 1, 0}};
  ipp::WarpAffine(src.data(), {8, 8}, 8, dst.data(), {8, 8}, 8, shifted, 1, 1);
  EXPECT_EQ(dst[0], 0);          // left of the source
  EXPECT_EQ(dst[4], src[0]);
  EXPECT_EQ(ipp::WarpAffine(src.data(), {8, 8}, 8, dst.data(), {8, 8}, 8, identity, 1, 16), ipp::kStsInterpolationErr);
}

}  // namespace

namespace {

// Every level against the scalar rows: reductions and enlargements, the
// 2:1 area reduction (its own rows), linear at a ratio whose sample pairs
// the vector rows gather (1.5) and at one where they cannot (2.16).
TEST(Resize, EveryLevelGivesTheScalarBytes) {
  struct Geometry {
    ipp::ImgSize from, to;
  };
  const Geometry geometries[] = {{{97, 61}, {45, 29}}, {{97, 61}, {130, 77}}, {{194, 122}, {97, 61}}, {{194, 122}, {129, 81}}};
  for (const Geometry& g : geometries) {
    std::vector<uint8_t> src(static_cast<size_t>(g.from.width) * g.from.height * 4);
    uint32_t x = 1;
    for (auto& b : src) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (int code : {1, 2, 6, 8, 16}) {
      if (code == 8 && g.to.width > g.from.width) continue;
      for (int channels : {1, 3, 4}) {
        const ipp::ImgSize to = g.to;
        ipp::ResizeSpec spec;
        ASSERT_EQ(ipp::ResizeSpecInit(&spec, g.from, to, code), 0);
        const int32_t srcStep = g.from.width * channels;
        std::vector<uint8_t> want(static_cast<size_t>(to.width) * to.height * channels);
        {
          ipp::ScopedSimdLevel scalar(ipp::Simd::C);
          ipp::ResizeSpecRun(spec, src.data(), srcStep, want.data(), to.width * channels, channels);
        }
        for (ipp::Simd level : ipp::SimdLevelsAvailable()) {
          ipp::ScopedSimdLevel at(level);
          std::vector<uint8_t> got(want.size());
          ipp::ResizeSpecRun(spec, src.data(), srcStep, got.data(), to.width * channels, channels);
          EXPECT_EQ(got, want) << code << " " << channels << " " << ipp::SimdName(level) << " " << to.width;
        }
      }
    }
  }
}

// The 2:1 area reduction is the rounded mean of each 2 x 2 block in every
// channel, (a + b + c + d + 2) >> 2 - also where two rounded means of
// pairs would round up twice (the vector rows average and then take the
// one back) - and a large four-channel picture (rows long enough to be
// prefetched, destinations at odd offsets) gives the scalar bytes.
TEST(Resize, AreaHalvingOfFourChannels) {
  ipp::ResizeSpec spec;
  ASSERT_EQ(ipp::ResizeSpecInit(&spec, {32, 2}, {16, 1}, 8), 0);
  std::vector<uint8_t> src(32 * 2 * 4, 0), dst(16 * 4, 9);
  // Block 0: a = 0, b = 1 (first row), c = d = 0: mean 0.25 -> 0, while
  // the mean of the rounded means of (0, 1) and (0, 0) would be 1.
  for (int c = 0; c < 4; ++c) src[4 + c] = 1;
  // Block 1: 255 255 / 254 254 -> 254.5 -> 255 (rounded half up).
  for (int c = 0; c < 4; ++c) src[8 + c] = src[12 + c] = 255, src[128 + 8 + c] = src[128 + 12 + c] = 254;
  ASSERT_EQ(ipp::ResizeSpecRun(spec, src.data(), 32 * 4, dst.data(), 16 * 4, 4), 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(dst[c], 0);
    EXPECT_EQ(dst[4 + c], 255);
  }
  constexpr int kFrom = 2048, kTo = 1024;
  std::vector<uint8_t> big(size_t{kFrom} * kFrom * 4);
  uint32_t x = 7;
  for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  ASSERT_EQ(ipp::ResizeSpecInit(&spec, {kFrom, kFrom}, {kTo, kTo}, 8), 0);
  std::vector<uint8_t> want(size_t{kTo} * kTo * 4 + 64), got(want.size());
  uint8_t* wantAt = want.data() + 4;
  {
    ipp::ScopedSimdLevel scalar(ipp::Simd::C);
    ipp::ResizeSpecRun(spec, big.data(), kFrom * 4, wantAt, kTo * 4, 4);
  }
  for (ipp::Simd level : ipp::SimdLevelsAvailable()) {
    ipp::ScopedSimdLevel at(level);
    for (size_t offset : {size_t{4}, size_t{36}}) {
      std::fill(got.begin(), got.end(), 0);
      ipp::ResizeSpecRun(spec, big.data(), kFrom * 4, got.data() + offset, kTo * 4, 4);
      EXPECT_EQ(0, std::memcmp(got.data() + offset, wantAt, size_t{kTo} * kTo * 4)) << ipp::SimdName(level) << " " << offset;
    }
  }
}

}  // namespace
