// Rows from decoders' planes: NV12 chroma, UYVY and v210 from 8-bit and deep
// planes at widths that break code (odd, off v210's 6- and 48-pixel grids),
// checked against the packed rows of rows.h and against the samples read
// back; the studio-range tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/framecopy.h"
#include "video/planerows.h"

namespace {

// The 10-bit sample of v210 pixel x (luma) or pair p (chroma, c 0 Cb, 1 Cr).
uint32_t V210Luma(const std::vector<uint8_t>& row, int x) {
  const auto* w = reinterpret_cast<const uint32_t*>(row.data()) + 4 * (x / 6);
  static const int word[6] = {0, 1, 1, 2, 3, 3}, shift[6] = {10, 0, 20, 10, 0, 20};
  return (w[word[x % 6]] >> shift[x % 6]) & 0x3FF;
}
uint32_t V210Chroma(const std::vector<uint8_t>& row, int p, int c) {
  const auto* w = reinterpret_cast<const uint32_t*>(row.data()) + 4 * (p / 3);
  static const int word[2][3] = {{0, 1, 2}, {0, 2, 3}}, shift[2][3] = {{0, 10, 20}, {20, 0, 10}};
  return (w[word[c][p % 3]] >> shift[c][p % 3]) & 0x3FF;
}

TEST(PlaneRows, DeepPlanesIntoV210AndUyvyAtAwkwardWidths) {
  for (int width : {1, 2, 5, 6, 7, 11, 47, 48, 49, 95, 1920, 1922}) {
    SCOPED_TRACE(width);
    const int pairs = (width + 1) / 2;
    std::vector<uint16_t> y(width), u(pairs), v(pairs);
    for (int x = 0; x < width; ++x) y[x] = static_cast<uint16_t>((x * 37 + 64) % 1024);
    for (int p = 0; p < pairs; ++p) {
      u[p] = static_cast<uint16_t>((p * 53 + 100) % 1024);
      v[p] = static_cast<uint16_t>((p * 71 + 900) % 1024);
    }
    const int groups = (width + 47) / 48 * 8;  // v210 rows are whole 128-byte blocks
    std::vector<uint8_t> v210(static_cast<size_t>(groups) * 16 + 16, 0xEE);
    video::RowPlanar16ToV210(v210.data(), y.data(), u.data(), v.data(), width, 10);
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(y[x], V210Luma(v210, x)) << x;
    }
    for (int p = 0; p < pairs; ++p) {
      ASSERT_EQ(u[p], V210Chroma(v210, p, 0)) << p;
      ASSERT_EQ(v[p], V210Chroma(v210, p, 1)) << p;
    }
    // A partial last group repeats the last pair.
    if (width % 6) {
      const int last = (width - 1) & ~1;
      for (int x = width; x < (width + 5) / 6 * 6; ++x)
        EXPECT_EQ(y[std::min(last + (x & 1), width - 1)], V210Luma(v210, x));
    }
    // Nothing written past the groups of the row.
    EXPECT_EQ(0xEE, v210[static_cast<size_t>((width + 5) / 6) * 16]);
    // 12-bit samples are rounded to 10 bits.
    std::vector<uint16_t> y12(width);
    for (int x = 0; x < width; ++x) y12[x] = static_cast<uint16_t>(y[x] * 4 + 2);
    std::vector<uint16_t> u12(pairs), v12(pairs);
    for (int p = 0; p < pairs; ++p) {
      u12[p] = static_cast<uint16_t>(u[p] * 4 + 1);
      v12[p] = static_cast<uint16_t>(v[p] * 4);
    }
    video::RowPlanar16ToV210(v210.data(), y12.data(), u12.data(), v12.data(), width, 12);
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(std::min(1023, y[x] + 1), static_cast<int>(V210Luma(v210, x))) << x;
    }
    // UYVY from 10 bits: each sample's top 8 bits, rounded.
    std::vector<uint8_t> uyvy(static_cast<size_t>(pairs) * 4);
    video::RowPlanar16ToUyvy(uyvy.data(), y.data(), u.data(), v.data(), width, 10);
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(std::min(255, (y[x] + 2) >> 2), uyvy[2 * x + 1]) << x;
    }
    for (int p = 0; p < pairs; ++p) {
      ASSERT_EQ(std::min(255, (u[p] + 2) >> 2), uyvy[4 * p]) << p;
    }
  }
}

TEST(PlaneRows, EightBitPlanesIntoUyvyAndNv12Chroma) {
  for (int width : {1, 2, 3, 7, 320, 322}) {
    SCOPED_TRACE(width);
    const int pairs = (width + 1) / 2;
    std::vector<uint8_t> y(width), u(pairs), v(pairs);
    for (int x = 0; x < width; ++x) y[x] = static_cast<uint8_t>(x * 7);
    for (int p = 0; p < pairs; ++p) {
      u[p] = static_cast<uint8_t>(p * 3 + 1);
      v[p] = static_cast<uint8_t>(250 - p);
    }
    std::vector<uint8_t> uyvy(static_cast<size_t>(pairs) * 4 + 4, 0xEE);
    video::RowPlanarToUyvy(uyvy.data(), y.data(), u.data(), v.data(), width);
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(y[x], uyvy[2 * x + 1]);
    }
    if (width & 1) {  // the last pixel paired with itself
      EXPECT_EQ(y[width - 1], uyvy[2 * width + 1]);
    }
    for (int p = 0; p < pairs; ++p) {
      ASSERT_EQ(u[p], uyvy[4 * p]);
      ASSERT_EQ(v[p], uyvy[4 * p + 2]);
    }
    EXPECT_EQ(0xEE, uyvy[static_cast<size_t>(pairs) * 4]);
    std::vector<uint8_t> uv(static_cast<size_t>(pairs) * 2);
    video::RowInterleaveUV(uv.data(), u.data(), v.data(), pairs);
    for (int p = 0; p < pairs; ++p) {
      ASSERT_TRUE(uv[2 * p] == u[p] && uv[2 * p + 1] == v[p]);
    }
  }
}

TEST(PlaneRows, StudioRangeTablesMapTheEnds) {
  for (int bits : {8, 10, 12}) {
    std::vector<uint16_t> luma(size_t{1} << bits), chroma(size_t{1} << bits);
    video::StudioRangeTables(bits, luma.data(), chroma.data());
    const int s = 1 << (bits - 8);
    EXPECT_EQ(16 * s, luma[0]) << bits;
    EXPECT_EQ(235 * s, luma.back()) << bits;
    EXPECT_EQ(16 * s, chroma[0]) << bits;
    EXPECT_EQ(128 * s, chroma[size_t{1} << (bits - 1)]) << bits;
    EXPECT_NEAR(240 * s, chroma.back(), s) << bits;
  }
}

}  // namespace
