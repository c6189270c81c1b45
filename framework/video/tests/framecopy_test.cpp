// Frame copy with pixel-format conversion: colour bars through every
// format and back, the layouts of the special formats, field-order shifts,
// bad input, and every pair at odd sizes into buffers that end at a guard
// page.
#include "video/framecopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "pictures.h"

namespace {

using videotest::Bytes;
using videotest::Name;
using videotest::GuardedBuffer;
using videotest::Props;

// EBU 75 % bars: RGB and the published 8-bit YCbCr of both matrices.
struct Bar {
  const char* name;
  int r, g, b;
  int y601, cb601, cr601;
  int y709, cb709, cr709;
};
const Bar kBars[] = {
    {"white", 191, 191, 191, 180, 128, 128, 180, 128, 128}, {"yellow", 191, 191, 0, 162, 44, 142, 168, 44, 136},
    {"cyan", 0, 191, 191, 131, 156, 44, 145, 147, 44},       {"green", 0, 191, 0, 112, 72, 58, 133, 63, 52},
    {"magenta", 191, 0, 191, 84, 184, 198, 63, 193, 204},    {"red", 191, 0, 0, 65, 100, 212, 51, 109, 212},
    {"blue", 0, 0, 191, 35, 212, 114, 28, 212, 120},         {"black", 0, 0, 0, 16, 128, 128, 16, 128, 128},
};

std::vector<uint8_t> BarsBgra(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Bar& b = kBars[x * 8 / w];
      uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = static_cast<uint8_t>(b.b), q[1] = static_cast<uint8_t>(b.g), q[2] = static_cast<uint8_t>(b.r), q[3] = 255;
    }
  }
  return p;
}

const UINT32 kAccepted[] = {eKXCC_UYVY, eKXCC_HDYC, eKXCC_YUY2, eKXCC_YVYU, eKXCC_v210, eKXCC_NV12,  eKXCC_I420,
                            eKXCC_YV12, eKXCC_Y422, eKXCC_Y444, eKXCC_r210, eKXCC_RGB24, eKXCC_RGB32, eKXCC_ARGB32};

TEST(CopyFrameCC, BarsThroughEveryFormatAndBack) {
  // SD (BT.601 unless HDYC) and HD (BT.709) pictures, top-down BGRA.
  for (const auto& size : {std::pair{720, 8}, std::pair{1280, 8}}) {
    const int w = size.first, h = size.second;
    const auto bars = BarsBgra(w, h);
    K_VID_PROPS rgb = Props(eKXCC_ARGB32, w, -h);
    for (UINT32 fcc : kAccepted) {
      K_VID_PROPS mid = Props(fcc, w, FccIsRGB(fcc, false) ? -h : h);
      std::vector<uint8_t> buf(static_cast<size_t>(Bytes(mid)));
      ASSERT_EQ(video::CopyFrameCC(bars.data(), buf.data(), &rgb, &mid, 1), S_OK) << Name(fcc);
      if (fcc == eKXCC_UYVY || fcc == eKXCC_HDYC) {
        // The samples themselves: the published values, Cb before Cr.
        const bool bt709 = fcc == eKXCC_HDYC || w > 1024;
        for (int i = 0; i < 8; ++i) {
          const Bar& b = kBars[i];
          const uint8_t* pair = buf.data() + 2 * ((w * i / 8 + w / 16) & ~1);
          EXPECT_NEAR(pair[1], bt709 ? b.y709 : b.y601, 1) << b.name << " " << Name(fcc) << " " << w;
          EXPECT_NEAR(pair[0], bt709 ? b.cb709 : b.cb601, 1) << b.name << " " << Name(fcc) << " " << w;
          EXPECT_NEAR(pair[2], bt709 ? b.cr709 : b.cr601, 1) << b.name << " " << Name(fcc) << " " << w;
        }
      }
      std::vector<uint8_t> back(bars.size(), 0);
      ASSERT_EQ(video::CopyFrameCC(buf.data(), back.data(), &mid, &rgb, 1), S_OK) << Name(fcc);
      for (int i = 0; i < 8; ++i) {
        const int x = w * i / 8 + w / 16;
        const videotest::Rgb got = videotest::PixelBgra(back.data(), 4 * w, x, h / 2);
        EXPECT_NEAR(got.r, kBars[i].r, 2) << kBars[i].name << " via " << Name(fcc) << " " << w;
        EXPECT_NEAR(got.g, kBars[i].g, 2) << kBars[i].name << " via " << Name(fcc) << " " << w;
        EXPECT_NEAR(got.b, kBars[i].b, 2) << kBars[i].name << " via " << Name(fcc) << " " << w;
      }
    }
  }
}

TEST(CopyFrameCC, SpecialLayouts) {
  // RGB24 into ARGB32: alpha 255 everywhere.
  std::vector<uint8_t> rgb24(4 * 3 * 2, 7), argb(4 * 4 * 2, 0);
  K_VID_PROPS p24 = Props(eKXCC_RGB24, 4, -2), p32 = Props(eKXCC_ARGB32, 4, -2);
  ASSERT_EQ(video::CopyFrameCC(rgb24.data(), argb.data(), &p24, &p32, 1), S_OK);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(argb[4 * i + 3], 255);
  // r210: 64 is black, 940 white, values below 64 black.
  const uint32_t words[4] = {64u << 2 | 64u << 12 | 64u << 22, 940u << 2 | 940u << 12 | 940u << 22, 10u << 2, 502u << 22};
  K_VID_PROPS pr = Props(eKXCC_r210, 4, -1), pa = Props(eKXCC_ARGB32, 4, -1);
  uint8_t out[16];
  ASSERT_EQ(video::CopyFrameCC(words, out, &pr, &pa, 1), S_OK);
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24, 0xFF000000u);
  EXPECT_EQ(out[4] | out[5] << 8 | out[6] << 16 | out[7] << 24, 0xFFFFFFFFu);
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[14], 128);  // (502 - 64) x 255 / 876 = 127.5
  // YVYU to YUY2: Cb and Cr keep their meaning.
  const uint8_t yvyu[4] = {50, 200, 60, 100};  // Y0 V Y1 U
  uint8_t yuy2[4];
  K_VID_PROPS pv = Props(eKXCC_YVYU, 2, 1), py = Props(eKXCC_YUY2, 2, 1);
  ASSERT_EQ(video::CopyFrameCC(yvyu, yuy2, &pv, &py, 6), S_OK);
  EXPECT_EQ(yuy2[0], 50);
  EXPECT_EQ(yuy2[1], 100);
  EXPECT_EQ(yuy2[2], 60);
  EXPECT_EQ(yuy2[3], 200);
  // Planar pairs the frame copy once left alone now convert (Y444 to NV12).
  K_VID_PROPS p444 = Props(eKXCC_Y444, 4, 2), pnv = Props(eKXCC_NV12, 4, 2);
  std::vector<uint8_t> y444(4 * 2 * 3, 0);
  for (int i = 0; i < 8; ++i) y444[i] = 100, y444[8 + i] = 90, y444[16 + i] = 170;
  std::vector<uint8_t> nv12(4 * 2 + 4, 0);
  ASSERT_EQ(video::CopyFrameCC(y444.data(), nv12.data(), &p444, &pnv, 1), S_OK);
  EXPECT_EQ(nv12[0], 100);
  EXPECT_EQ(nv12[8], 90);   // Cb first
  EXPECT_EQ(nv12[9], 170);  // then Cr
}

TEST(CopyFrameCC, FieldOrderShiftsTheRowsByOne) {
  // Source field 1 first into field 2 first (both top-down): the picture
  // moves up one line and the last line repeats.
  const int w = 4, h = 4;
  std::vector<uint8_t> src(static_cast<size_t>(2 * w * h)), dst(src.size(), 0);
  for (int y = 0; y < h; ++y) std::memset(&src[static_cast<size_t>(2 * w * y)], 10 * (y + 1), 2 * w);
  K_VID_PROPS s = Props(eKXCC_UYVY, w, h, eKI_Field1First), d = Props(eKXCC_YUY2, w, h, eKI_Field2First);
  ASSERT_EQ(video::CopyFrameCC(src.data(), dst.data(), &s, &d, 1), S_OK);
  EXPECT_EQ(dst[0], 20);
  EXPECT_EQ(dst[2 * w * 2], 40);
  EXPECT_EQ(dst[2 * w * 3], 40);
}

TEST(CopyFrameCC, BadInputLeavesTheDestination) {
  std::vector<uint8_t> src(64 * 64 * 4, 1), dst(64 * 64 * 4, 9);
  const std::vector<uint8_t> untouched = dst;
  struct Case {
    const char* what;
    K_VID_PROPS s, d;
    HRESULT hr;
  };
  K_VID_PROPS shortRows = Props(eKXCC_UYVY, 64, 8);
  shortRows.nRowBytes = 100;
  const Case cases[] = {
      {"zero width", Props(eKXCC_UYVY, 0, 8), Props(eKXCC_ARGB32, 0, 8), E_INVALIDARG},
      {"too tall", Props(eKXCC_UYVY, 8, 16385), Props(eKXCC_ARGB32, 8, 16385), E_INVALIDARG},
      {"row bytes below the minimum", shortRows, Props(eKXCC_ARGB32, 64, 8), E_INVALIDARG},
      {"unknown format", Props(eKXCC_MJPG, 8, 8), Props(eKXCC_UYVY, 8, 8), E_INVALIDARG},
      {"16-bit RGB has no road", Props(eKXCC_RGB565, 8, 8), Props(eKXCC_UYVY, 8, 8), static_cast<HRESULT>(0x80040201)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video::CopyFrameCC(src.data(), dst.data(), &c.s, &c.d, 6), c.hr) << c.what;
    EXPECT_EQ(dst, untouched) << c.what;
  }
  K_VID_PROPS p = Props(eKXCC_UYVY, 8, 8);
  EXPECT_EQ(video::CopyFrameCC(nullptr, dst.data(), &p, &p, 1), E_INVALIDARG);
  EXPECT_EQ(video::CopyFrameCC(src.data(), dst.data(), nullptr, &p, 1), E_INVALIDARG);
}

TEST(CopyFrameCC, EveryPairAtOddSizesStaysInsideItsBuffers) {
  const UINT32 all[] = {eKXCC_UYVY, eKXCC_HDYC, eKXCC_YUY2, eKXCC_YVYU, eKXCC_v210, eKXCC_NV12,   eKXCC_I420, eKXCC_YV12,
                        eKXCC_Y422, eKXCC_Y444, eKXCC_r210, eKXCC_RGB24, eKXCC_RGB32, eKXCC_ARGB32, eKXCC_RGB8};
  std::mt19937 gen(7);
  for (const auto& size : {std::pair{1, 1}, std::pair{7, 3}, std::pair{13, 5}, std::pair{1921, 3}}) {
    for (UINT32 from : all) {
      for (UINT32 to : all) {
        // RGB bottom-up on one side, top-down on the other.
        K_VID_PROPS s = Props(from, size.first, size.second), d = Props(to, size.first, -size.second);
        GuardedBuffer sb(static_cast<size_t>(Bytes(s))), db(static_cast<size_t>(Bytes(d)));
        for (size_t i = 0; i < sb.size(); ++i) sb.data()[i] = static_cast<uint8_t>(gen());
        const HRESULT hr = video::CopyFrameCC(sb.data(), db.data(), &s, &d, 6);
        EXPECT_EQ(hr, S_OK) << Name(from) << " -> " << Name(to) << " " << size.first << "x" << size.second;
      }
    }
  }
}

}  // namespace
