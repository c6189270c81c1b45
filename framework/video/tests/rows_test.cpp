// Row kernels: every vector level gives the scalar row's bytes, and the
// scalar rows give the figures the colour rules fix.
#include "video/rows.h"

#include <gtest/gtest.h>

#include "pictures.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using ipp::Simd;

using videotest::Noise;

const video::Order422 kOrders[] = {video::kOrderUYVY, video::kOrderYUY2, video::kOrderYVYU};

// Runs `row` at every level for widths 1..130 at misaligned starts and
// compares with the scalar row; the bytes after the row stay untouched.
template <typename Run>
void EveryLevelMatchesScalar(const char* what, size_t srcBytesPerPx, size_t dstBytesPerPxTimes2, Run run) {
  for (int width = 1; width <= 130; ++width) {
    const size_t srcBytes = (width + 6) * srcBytesPerPx + 64, dstBytes = (width + 6) * dstBytesPerPxTimes2 / 2 + 64;
    const auto src = Noise(srcBytes + 3, width);
    std::vector<uint8_t> want(dstBytes + 3, 0xCD);
    run(Simd::C, want.data() + 3, src.data() + 1, width);
    for (Simd level : ipp::SimdLevelsAvailable()) {
      std::vector<uint8_t> got(dstBytes + 3, 0xCD);
      run(level, got.data() + 3, src.data() + 1, width);
      ASSERT_EQ(got, want) << what << " width " << width << " level " << ipp::SimdName(level);
    }
  }
}

TEST(Rows, EveryLevelGivesTheScalarBytes) {
  for (const auto& o : kOrders) {
    for (const auto m : {video::ColourMatrix::BT601, video::ColourMatrix::BT709}) {
      EveryLevelMatchesScalar("422->BGRA", 2, 8, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
        video::Row422ToBgraGet(o, l)(d, s, w, video::YuvToRgbOf(m), 0);
      });
      EveryLevelMatchesScalar("BGRA->422", 4, 4, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
        video::RowBgraTo422Get(o, l)(d, s, w, video::RgbToYuvOf(m));
      });
    }
    EveryLevelMatchesScalar("v210->422", 3, 4, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
      video::RowV210To422Get(o, l)(d, s, w);
    });
    EveryLevelMatchesScalar("422->v210", 2, 6, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
      video::Row422ToV210Get(o, l)(d, s, w);
    });
    for (const auto& t : kOrders) {
      EveryLevelMatchesScalar("swizzle", 2, 4, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
        video::Row422SwizzleGet(o, t, l)(d, s, w);
      });
    }
  }
  // UYVY row pairs -> planes: luma of both rows, chroma apart or interleaved
  // (NV12), one row alone (4:2:2 planes, or the last row of an odd height).
  for (int mode = 0; mode < 3; ++mode) {
    EveryLevelMatchesScalar("UYVY->planar", 5, 8, [&](Simd l, uint8_t* d, const uint8_t* s, int w) {
      const int stride = w + 5;
      uint8_t* y0 = d;
      uint8_t* y1 = mode == 2 ? nullptr : d + stride;
      uint8_t* u = d + 2 * stride;
      uint8_t* v = mode == 1 ? nullptr : u + stride / 2 + 3;
      video::RowUyvyToPlanarGet(l)(y0, y1, u, v, s, mode == 2 ? s : s + 2 * w + 5, w);
    });
  }
  // Row mixes of 1 to 7 rows.
  for (int n = 1; n <= 7; ++n) {
    const auto rows = Noise(7 * 160, n);
    const int32_t index[7] = {0, 1, 2, 3, 4, 5, 6};
    const auto wv = Noise(7, 99 + n);
    EveryLevelMatchesScalar("mix", 1, 2, [&](Simd l, uint8_t* d, const uint8_t*, int w) {
      video::PlaneMixNAt(l, n, d, rows.data() + 1, index, static_cast<uint32_t>(w), wv.data(), 160);
    });
  }
}

TEST(Rows, ColourFiguresAndRounding) {
  struct Case {
    const char* what;
    uint8_t b, g, r;
    uint8_t y, cb, cr;
  };
  // Full-range RGB to studio YUV, both matrices: white is 235, black 16,
  // grey keeps its chroma at 128.
  const Case cases[] = {{"white", 255, 255, 255, 235, 128, 128},
                        {"black", 0, 0, 0, 16, 128, 128},
                        {"grey", 128, 128, 128, 126, 128, 128}};
  for (Simd level : ipp::SimdLevelsAvailable()) {
    for (const auto m : {video::ColourMatrix::BT601, video::ColourMatrix::BT709}) {
      for (const Case& c : cases) {
        std::vector<uint8_t> bgra(4 * 40), uyvy(2 * 40), back(4 * 40);
        for (int i = 0; i < 40; ++i) bgra[4 * i] = c.b, bgra[4 * i + 1] = c.g, bgra[4 * i + 2] = c.r, bgra[4 * i + 3] = 9;
        video::RowBgraTo422Get(video::kOrderUYVY, level)(uyvy.data(), bgra.data(), 40, video::RgbToYuvOf(m));
        for (int i = 0; i < 20; ++i) {
          // Every pair: the vector part and the scalar tail alike.
          EXPECT_EQ(uyvy[4 * i], c.cb) << c.what;
          EXPECT_EQ(uyvy[4 * i + 1], c.y) << c.what;
          EXPECT_EQ(uyvy[4 * i + 2], c.cr) << c.what;
          EXPECT_EQ(uyvy[4 * i + 3], c.y) << c.what;
        }
        video::Row422ToBgraGet(video::kOrderUYVY, level)(back.data(), uyvy.data(), 40, video::YuvToRgbOf(m), 0);
        for (int i = 0; i < 40; ++i) {
          EXPECT_EQ(back[4 * i], c.b) << c.what;
          EXPECT_EQ(back[4 * i + 1], c.g) << c.what;
          EXPECT_EQ(back[4 * i + 2], c.r) << c.what;
          EXPECT_EQ(back[4 * i + 3], 255) << c.what;
        }
      }
    }
  }
  // Y 255 clamps to white; a pair's chroma comes from its own two pixels.
  const uint8_t hot[4] = {128, 255, 128, 255};
  uint8_t out[8];
  video::Row422ToBgraGet(video::kOrderUYVY, Simd::C)(out, hot, 2, video::kYuvToRgb709, 0);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[6], 255);
}

TEST(Rows, V210WordsAndRoundTrips) {
  // Black UYVY (80 10 80 10) packs to words whose fields are 0x200, 0x040.
  std::vector<uint8_t> black(12);
  for (int i = 0; i < 12; i += 2) black[i] = 0x80, black[i + 1] = 0x10;
  uint8_t group[16];
  video::Row422ToV210Get(video::kOrderUYVY, Simd::C)(group, black.data(), 6);
  uint32_t w0;
  std::memcpy(&w0, group, 4);
  EXPECT_EQ(w0, 0x20010200u);
  // Fields of 1023 unpack to 0xFF; a field of 3 to 0 (top 8 bits).
  const uint32_t words[4] = {0x3FFFFFFFu, 3u | (3u << 10) | (3u << 20), 0, 0};
  uint8_t samples[12];
  video::RowV210To422Get(video::kOrderUYVY, Simd::C)(samples, reinterpret_cast<const uint8_t*>(words), 6);
  EXPECT_EQ(samples[0], 0xFF);
  EXPECT_EQ(samples[1], 0xFF);
  EXPECT_EQ(samples[2], 0xFF);
  EXPECT_EQ(samples[3], 0);
  // Round trips at widths that end inside and at group edges; a partial
  // group reads nothing past its row.
  for (int width : {1, 2, 6, 8, 720, 1280, 1922}) {
    for (Simd level : ipp::SimdLevelsAvailable()) {
      const int pairs = (width + 1) / 2;
      const auto src = Noise(4 * pairs, width);
      std::vector<uint8_t> v210((width + 47) / 48 * 128), back(4 * pairs);
      video::Row422ToV210Get(video::kOrderYUY2, level)(v210.data(), src.data(), width);
      video::RowV210To422Get(video::kOrderYUY2, level)(back.data(), v210.data(), width);
      EXPECT_EQ(back, src) << width << " " << ipp::SimdName(level);
    }
  }
}

TEST(Rows, MixesRoundToNearest) {
  // Weights that sum to 255 keep 255 at 255 and flat rows flat, in the
  // vector part and the remainder alike.
  for (Simd level : ipp::SimdLevelsAvailable()) {
    std::vector<uint8_t> rows(4 * 20, 255), out(20);
    const int32_t index[4] = {0, 1, 2, 3};
    const uint8_t w4[4] = {64, 64, 64, 63}, w2[2] = {128, 127};
    video::PlaneMixNAt(level, 4, out.data(), rows.data(), index, 20, w4, 20);
    for (uint8_t v : out) EXPECT_EQ(v, 255);
    video::PlaneMixNAt(level, 2, out.data(), rows.data(), index, 20, w2, 20);
    for (uint8_t v : out) EXPECT_EQ(v, 255);
    for (int flat = 0; flat < 256; flat += 17) {
      std::fill(rows.begin(), rows.end(), static_cast<uint8_t>(flat));
      video::PlaneMixNAt(level, 4, out.data(), rows.data(), index, 20, w4, 20);
      for (uint8_t v : out) EXPECT_EQ(v, flat);
    }
    // One row copies whatever its weight.
    const auto one = Noise(20, 5);
    video::PlaneMixNAt(level, 1, out.data(), one.data(), index, 20, w4, 0);
    EXPECT_EQ(out, one);
  }
}

TEST(Rows, CopyStreamAndUnpremultiply) {
  alignas(16) uint8_t dst[48];
  std::memset(dst, 0xAA, sizeof dst);
  const auto src = Noise(48, 3);
  video::RowCopyStream(dst, src.data(), 40);
  EXPECT_EQ(std::memcmp(dst, src.data(), 32), 0);
  EXPECT_EQ(dst[32], 0xAA);  // the last 8 bytes of 40 are the caller's
  struct Px {
    uint8_t b, a, wantB;
  };
  const Px px[] = {{0, 0, 0}, {200, 255, 200}, {64, 128, 127}, {1, 1, 127}};
  for (const Px& p : px) {
    uint8_t pixel[16] = {};
    for (int i = 0; i < 4; ++i) pixel[4 * i] = p.b, pixel[4 * i + 3] = p.a;
    video::UnpremultiplyKernel(pixel, 4);
    EXPECT_EQ(pixel[0], p.wantB) << int(p.b) << "/" << int(p.a);
    EXPECT_EQ(pixel[3], p.a);
  }
  // Every vector level equals the scalar row, for every colour at every
  // opacity and a count whose tail is not a whole vector.
  const uint32_t count = 65536 + 5;
  std::vector<uint8_t> in = Noise(4 * count, 9);
  for (uint32_t k = 0; k < 65536; ++k) {
    const uint8_t c = static_cast<uint8_t>(k), a = static_cast<uint8_t>(k >> 8);
    in[4 * k] = c, in[4 * k + 1] = static_cast<uint8_t>(255 - c), in[4 * k + 2] = c ^ 0x5A, in[4 * k + 3] = a;
  }
  std::vector<uint8_t> want(in.size());
  video::RowUnpremultiplyBGRAAt(Simd::C, want.data(), in.data(), count);
  for (Simd level : {Simd::SSE2, Simd::AVX2}) {
    if (ipp::SimdLevel() < level) continue;
    std::vector<uint8_t> got(in.size(), 0x55);
    video::RowUnpremultiplyBGRAAt(level, got.data(), in.data(), count);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * (count - 1)), 0) << static_cast<int>(level);
    EXPECT_EQ(got[4 * (count - 1)], 0x55) << "the pixel past the groups of four is the caller's";
  }
}

TEST(Rows, KeyFromAlpha) {
  // In place and not, every level, a tail that is not a whole vector.
  const uint32_t count = 256 + 7;
  std::vector<uint8_t> in = Noise(4 * count, 11);
  for (uint32_t a = 0; a < 256; ++a) in[4 * a + 3] = static_cast<uint8_t>(a);
  for (Simd level : {Simd::C, Simd::SSE2, Simd::AVX2}) {
    if (ipp::SimdLevel() < level) continue;
    std::vector<uint8_t> got(in.size()), inPlace = in;
    video::RowBgraKeyFromAlphaAt(level, got.data(), in.data(), count);
    video::RowBgraKeyFromAlphaAt(level, inPlace.data(), inPlace.data(), count);
    EXPECT_EQ(got, inPlace) << static_cast<int>(level);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t a = in[4 * i + 3];
      ASSERT_TRUE(got[4 * i] == a && got[4 * i + 1] == a && got[4 * i + 2] == a && got[4 * i + 3] == 255)
          << static_cast<int>(level) << " pixel " << i;
    }
  }
}

}  // namespace
