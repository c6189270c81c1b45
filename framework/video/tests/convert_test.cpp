// The frame conversion entry by a table of cases (formats, sizes, scans,
// quality -> pixels), NTSC lines, 3D eyes, fields, the quality choice, and
// enlargements beside swscale.
#include "video/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pictures.h"
#include "video/framecopy.h"
#include "video/resize.h"

namespace {

using videotest::At;
using videotest::Bytes;
using videotest::Props;
using videotest::Solid;

TEST(ConvertEntry, InterpolationFromQuality) {
  bool flag = false;
  EXPECT_EQ(video::InterpolationFromQuality(16, &flag), 6);
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_EQ(video::InterpolationFromQuality(18, &flag), 8);
  EXPECT_TRUE(flag);
  const int in[] = {0, 1, 2, 3, 5, 8, 9}, out[] = {1, 1, 2, 2, 6, 8, 16};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(video::InterpolationFromQuality(in[i]), out[i]) << in[i];
}

TEST(ConvertEntry, FlatPicturesStayFlatOnEveryRoad) {
  struct Case {
    UINT32 from, to;
    int sw, sh, dw, dh;
    eKInterlace scan;
    int quality;
  };
  const Case cases[] = {
      {eKXCC_UYVY, eKXCC_UYVY, 1920, 1080, 1280, 720, eKI_Progressive, 2},
      {eKXCC_UYVY, eKXCC_ARGB32, 1920, 1080, 1280, 720, eKI_Progressive, 6},
      {eKXCC_ARGB32, eKXCC_v210, 1280, 720, 1920, 1080, eKI_Progressive, 16},
      {eKXCC_NV12, eKXCC_HDYC, 1920, 1080, 720, 576, eKI_Field1First, 18},
      {eKXCC_v210, eKXCC_NV12, 1920, 1080, 1280, 720, eKI_Progressive, 8},
      {eKXCC_r210, eKXCC_RGB24, 64, 48, 30, 20, eKI_Progressive, 6},
      {eKXCC_YVYU, eKXCC_YUY2, 720, 576, 1024, 576, eKI_Field1First, 6},  // YUV to YUV keeps its samples: both SD
      {eKXCC_RGB24, eKXCC_I420, 100, 60, 64, 36, eKI_Progressive, 1},
      {eKXCC_UYVY, eKXCC_UYVY, 1920, 1080, 1920, 1080, eKI_Field1First, 6},  // the fast road
  };
  for (const Case& c : cases) {
    K_VID_PROPS s = Props(c.from, c.sw, FccIsRGB(c.from, false) ? -c.sh : c.sh, c.scan);
    K_VID_PROPS d = Props(c.to, c.dw, FccIsRGB(c.to, false) ? -c.dh : c.dh, c.scan);
    s.nAspectX = d.nAspectX = 16;
    s.nAspectY = d.nAspectY = 9;
    s.eScaleType = eKST_IgnoreAR;
    const auto src = Solid(s, 40, 170, 120);
    std::vector<uint8_t> dst(static_cast<size_t>(Bytes(d)), 0);
    video::ConvertContext ctx;
    ASSERT_EQ(video::ConvertVideoBuffer(&ctx, src.data(), dst.data(), nullptr, nullptr, &s, &d, c.quality, -1), S_OK)
        << std::hex << c.from << "->" << c.to << std::dec << " " << c.sw << "x" << c.sh << " q" << c.quality;
    const videotest::Rgb want = At(Solid(d, 40, 170, 120), d, 0, 0);
    for (int y : {0, c.dh / 2, c.dh - 1}) {
      for (int x : {0, c.dw / 3, c.dw - 1}) {
        const videotest::Rgb got = At(dst, d, x, y);
        EXPECT_NEAR(got.r, want.r, 2) << std::hex << c.from << "->" << c.to << std::dec << " at " << x << "," << y;
        EXPECT_NEAR(got.g, want.g, 2) << std::hex << c.from << "->" << c.to << std::dec << " at " << x << "," << y;
        EXPECT_NEAR(got.b, want.b, 2) << std::hex << c.from << "->" << c.to << std::dec << " at " << x << "," << y;
      }
    }
  }
}

TEST(ConvertEntry, InterlacedReductionKeepsTheFieldsApart) {
  // 1080i with a white first field and a black second field into 576i.
  K_VID_PROPS s = Props(eKXCC_UYVY, 1920, 1080, eKI_Field1First), d = Props(eKXCC_UYVY, 720, 576, eKI_Field1First);
  s.eScaleType = d.eScaleType = eKST_IgnoreAR;
  std::vector<uint8_t> src(static_cast<size_t>(Bytes(s)));
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920 * 2; x += 4) {
      uint8_t* p = &src[static_cast<size_t>(y) * 3840 + x];
      p[0] = p[2] = 128;
      p[1] = p[3] = y % 2 ? 16 : 235;
    }
  }
  std::vector<uint8_t> dst(static_cast<size_t>(Bytes(d)));
  video::ConvertContext ctx;
  for (int quality : {6, 18}) {
    ASSERT_EQ(video::ConvertVideoBuffer(&ctx, src.data(), dst.data(), nullptr, nullptr, &s, &d, quality, -1), S_OK);
    for (int y = 0; y < 576; y += 37) EXPECT_NEAR(dst[static_cast<size_t>(y) * 1440 + 1], y % 2 ? 16 : 235, 1) << y << " q" << quality;
  }
  // A progressive destination gets the first field in time, full height.
  K_VID_PROPS p = Props(eKXCC_UYVY, 720, 576, eKI_Progressive);
  p.eScaleType = eKST_IgnoreAR;
  ASSERT_EQ(video::ConvertVideoBuffer(&ctx, src.data(), dst.data(), nullptr, nullptr, &s, &p, 6, -1), S_OK);
  for (int y = 0; y < 576; y += 23) EXPECT_NEAR(dst[static_cast<size_t>(y) * 1440 + 1], 235, 1) << y;
}

TEST(ConvertEntry, NtscLinesAnd3DEyes) {
  // 486 -> 480 lines: the top 6 source lines are left out.
  K_VID_PROPS s = Props(eKXCC_UYVY, 720, 486, eKI_Field2First), d = Props(eKXCC_UYVY, 720, 480, eKI_Field2First);
  s.eVideoFormat = d.eVideoFormat = eKVF_NTSC;
  std::vector<uint8_t> src(static_cast<size_t>(Bytes(s)));
  for (int y = 0; y < 486; ++y) std::memset(&src[static_cast<size_t>(y) * 1440], y, 1440);
  std::vector<uint8_t> dst(static_cast<size_t>(Bytes(d)));
  ASSERT_EQ(video::ConvertVideoBuffer(nullptr, src.data(), dst.data(), nullptr, nullptr, &s, &d, 6, -1), S_OK);
  EXPECT_EQ(dst[0], 6);
  EXPECT_EQ(dst[1440 * 479], 485 & 0xFF);
  // 480 -> 486: the top 6 destination lines are black.
  std::vector<uint8_t> big(static_cast<size_t>(Bytes(s)), 0xEE);
  ASSERT_EQ(video::ConvertVideoBuffer(nullptr, dst.data(), big.data(), nullptr, nullptr, &d, &s, 6, -1), S_OK);
  EXPECT_EQ(big[0], 128);
  EXPECT_EQ(big[1], 16);
  EXPECT_EQ(big[1440 * 6], 6);
  // Full side-by-side 3D 720p: both eyes written, the right one half a row in.
  K_VID_PROPS flat = Props(eKXCC_UYVY, 1280, 720);
  K_VID_PROPS sbs = Props(eKXCC_UYVY, 2560, 720);
  sbs.eVideoFormat = static_cast<eKVideoFormat>(0x1000 | 0x200 | eKVF_HD720_50p);
  const auto left = Solid(flat, 0, 0, 200);
  std::vector<uint8_t> out(static_cast<size_t>(Bytes(sbs)), 0);
  ASSERT_EQ(video::ConvertVideoBuffer(nullptr, left.data(), out.data(), nullptr, nullptr, &flat, &sbs, 6, -1), S_OK);
  EXPECT_EQ(std::memcmp(out.data(), left.data(), 2560), 0);
  EXPECT_EQ(std::memcmp(out.data() + 2560, left.data(), 2560), 0);
}

TEST(ConvertEntry, BadInput) {
  K_VID_PROPS s = Props(eKXCC_UYVY, 64, 32), d = Props(eKXCC_UYVY, 32, 16);
  std::vector<uint8_t> src(static_cast<size_t>(Bytes(s)), 1), dst(static_cast<size_t>(Bytes(d)), 9);
  const auto untouched = dst;
  EXPECT_EQ(video::ConvertVideoBuffer(nullptr, nullptr, dst.data(), nullptr, nullptr, &s, &d, 6, -1), E_POINTER);
  EXPECT_EQ(video::ConvertVideoBuffer(nullptr, src.data(), nullptr, nullptr, nullptr, &s, &d, 6, -1), E_POINTER);
  K_VID_PROPS huge = Props(eKXCC_UYVY, 20000, 32);
  EXPECT_EQ(video::ConvertVideoBuffer(nullptr, src.data(), dst.data(), nullptr, nullptr, &huge, &d, 6, -1), E_INVALIDARG);
  K_VID_PROPS thin = d;
  thin.nRowBytes = 10;
  EXPECT_EQ(video::ConvertVideoBuffer(nullptr, src.data(), dst.data(), nullptr, nullptr, &s, &thin, 6, -1), E_INVALIDARG);
  EXPECT_EQ(dst, untouched);
  K_VID_PROPS m = Props(eKXCC_UYVY, 8, 8);
  EXPECT_EQ(video::ConvertFrame8(src.data(), dst.data(), &m, &m, 2), static_cast<HRESULT>(0x80040248));
}

TEST(ConvertEntry, EnlargementsFollowSwscale) {
  // 32x18 BGRA and BGR noise to 48x27 with cubic and Lanczos: within 2 of
  // swscale's packed road (ours goes through planes).
  const int sw = 32, sh = 18, dw = 48, dh = 27;
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * 4);
  uint32_t x = 3;
  for (auto& b : src) b = static_cast<uint8_t>(((x = x * 1103515245 + 12345) >> 16) & 0x7F) + 64;
  for (int channels : {3, 4}) {
    for (int code : {6, 16}) {
      std::vector<uint8_t> ours(static_cast<size_t>(dw) * dh * channels), theirs(ours.size());
      ASSERT_EQ(video::ResizeRegion(src.data(), {sw, sh}, sw * channels, {0, 0, sw, sh}, ours.data(), dw * channels,
                                    {dw, dh}, code, channels, nullptr),
                0);
      double params[2] = {code == 6 ? 0.0 : 3.0, 0.5};
      const AVPixelFormat fmt = channels == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
      SwsContext* c = sws_getContext(sw, sh, fmt, dw, dh, fmt, (code == 6 ? SWS_BICUBIC : SWS_LANCZOS) | SWS_ACCURATE_RND,
                                     nullptr, nullptr, params);
      const uint8_t* const s[4] = {src.data()};
      const int ss[4] = {sw * channels};
      uint8_t* const d[4] = {theirs.data()};
      const int ds[4] = {dw * channels};
      sws_scale(c, s, ss, 0, sh, d, ds);
      sws_freeContext(c);
      for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs[i], 2) << channels << " " << code << " at " << i;
    }
  }
  // A cache builds once for one geometry.
  video::ResizeCache cache;
  std::vector<uint8_t> out(static_cast<size_t>(16) * 9);
  for (int i = 0; i < 3; ++i) video::ResizeRegionC1(src.data(), {sw, sh}, sw * 4, {0, 0, sw, sh}, out.data(), 16, {16, 9}, 0, 0, 6, &cache);
  EXPECT_EQ(cache.Builds(), 1);
  EXPECT_EQ(video::ResizeRegionC1(src.data(), {sw, sh}, sw, {0, 0, sw, sh}, out.data(), 16, {16, 9}, 0, 0, 4, nullptr), -14);
}

// Whole-ratio area reductions of BGRA are the rounded mean of each block
// (a block of 0, 1 / 0, 0 is 0, not the 1 that a mean of rounded pair means
// gives), and whole-ratio nearest picks the pixel centres.
TEST(ConvertEntry, WholeRatioReductionsOfBgra) {
  std::vector<uint8_t> src(8 * 4 * 4, 0);
  for (int c = 0; c < 4; ++c) src[4 + c] = 1;                 // (1, 0) of block 0
  for (int c = 0; c < 4; ++c) src[8 * 4 + 12 + c] = 200;      // (3, 1): block 1's lower right
  std::vector<uint8_t> out(4 * 2 * 4, 9);
  ASSERT_EQ(video::ResizeRegionC4(src.data(), {8, 4}, 8 * 4, {0, 0, 8, 4}, out.data(), 4 * 4, {4, 2}, 0, 0, 8, nullptr), 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(out[c], 0);
    EXPECT_EQ(out[4 + c], 50);
  }
  ASSERT_EQ(video::ResizeRegionC4(src.data(), {8, 4}, 8 * 4, {0, 0, 8, 4}, out.data(), 4 * 4, {4, 2}, 0, 0, 1, nullptr), 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(out[c], 0);         // pixel (1, 1)
    EXPECT_EQ(out[4 + c], 200);   // pixel (3, 1)
  }
}

TEST(ConvertEntry, QualityChoiceAndNtscMatching) {
  struct Case {
    const char* what;
    int explicitValue;
    K_VID_PROPS s, d;
    int kind;
    int want;
  };
  K_VID_PROPS i1080 = Props(eKXCC_UYVY, 1920, 1080, eKI_Field1First), i576 = Props(eKXCC_UYVY, 720, 576, eKI_Field1First);
  K_VID_PROPS i480 = Props(eKXCC_UYVY, 720, 480, eKI_Field2First), p1080 = Props(eKXCC_UYVY, 1920, 1080);
  K_VID_PROPS p2160 = Props(eKXCC_UYVY, 3840, 2160), p576 = Props(eKXCC_UYVY, 720, 576);
  i1080.dblRate = 25;
  p1080.dblRate = 50;
  const Case cases[] = {
      {"explicit", 5, i1080, i576, 2, 5},
      {"interlaced reduction, whole picture", 0, i1080, i576, 2, 18},
      {"576i to 480i, negative kind", 0, i576, i480, -1, 16},
      {"480i to 576i", 0, i480, i576, -1, 6},
      {"1080i25 to 1080p50", 0, i1080, p1080, -1, 16},
      {"2160p to 576p", 0, p2160, p576, -1, 8},
      {"1080p to 576p", 0, p1080, p576, -1, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(video::ScalingQualityChoose(c.explicitValue, &c.s, &c.d, c.kind), c.want) << c.what;
  // NTSC 486 -> 480: the source loses its 6 top lines; 496-line
  // destinations are blanked and skipped.
  K_VID_PROPS s = Props(eKXCC_UYVY, 720, 486, eKI_Field2First), d = Props(eKXCC_UYVY, 720, 480, eKI_Field2First);
  s.eVideoFormat = d.eVideoFormat = eKVF_NTSC;
  s.dblRate = d.dblRate = 30000.0 / 1001;
  std::vector<uint8_t> sb(1440 * 496), db(1440 * 496, 0xEE);
  const BYTE* sp = sb.data();
  BYTE* dp = db.data();
  EXPECT_EQ(video::NtscLinesMatch(&sp, &dp, &s, &d), 0);
  EXPECT_EQ(sp, sb.data() + 1440 * 6);
  EXPECT_EQ(s.nHeight, 480);
  K_VID_PROPS tall = Props(eKXCC_UYVY, 720, 496, eKI_Field2First);
  tall.eVideoFormat = eKVF_NTSC;
  K_VID_PROPS src = Props(eKXCC_UYVY, 720, 486, eKI_Field2First);
  src.eVideoFormat = eKVF_NTSC;
  tall.dblRate = src.dblRate = 30000.0 / 1001;
  sp = sb.data();
  dp = db.data();
  video::NtscLinesMatch(&sp, &dp, &src, &tall);
  EXPECT_EQ(tall.nHeight, 486);
  EXPECT_EQ(dp, db.data() + 1440 * 10);
  EXPECT_EQ(db[1], 16);
  // Odd width: both even; the last column of a narrowed ARGB32 cleared.
  K_VID_PROPS u = Props(eKXCC_UYVY, 721, 486, eKI_Field2First), a = Props(eKXCC_ARGB32, 721, -486, eKI_Field2First);
  u.eVideoFormat = a.eVideoFormat = eKVF_NTSC;
  u.dblRate = a.dblRate = 30000.0 / 1001;
  std::vector<uint8_t> ab(static_cast<size_t>(721 * 4) * 486, 0xFF);
  dp = ab.data();
  sp = sb.data();
  video::NtscLinesMatch(&sp, &dp, &u, &a);
  EXPECT_EQ(a.nWidth, 720);
  EXPECT_EQ(ab[720 * 4], 0);
}

}  // namespace

#include <proptree/services.h>

#include "video/quality.h"

namespace {

TEST(ConvertEntry, QualityFromTheProperties) {
  K_VID_PROPS i1080 = Props(eKXCC_UYVY, 1920, 1080, eKI_Field1First), i576 = Props(eKXCC_UYVY, 720, 576, eKI_Field1First);
  EXPECT_EQ(video::ScalingQualityGet(XMLParse::XMLNodePtr(), &i1080, &i576, 2), 18);
  XMLParse::XMLNodePtr node;
  ASSERT_EQ(XMLParse::XMLNodeCreate(&node), S_OK);
  XMLParse::NodeAttributeStringSet(node.Get(), u"scaling_quality", u"5");
  EXPECT_EQ(video::ScalingQualityGet(node, &i1080, &i576, 2), 5);
  XMLParse::NodeAttributeStringSet(node.Get(), u"scaling_quality", u"-1");
  EXPECT_EQ(video::ScalingQualityGet(node, &i1080, &i576, 2), 18);
}

}  // namespace
