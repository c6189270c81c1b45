// Rectangles and views, fills, the dynamic scaler, planar working images,
// the image converter and the small helpers.
#include <tuple>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>
#include <utility>

#include "pictures.h"
#include "video/dynscaler.h"
#include "video/fill.h"
#include "video/helpers.h"
#include "video/imgconvert.h"
#include "video/planar.h"
#include "video/rects.h"
#include "video/workstate.h"

namespace {

using videotest::Bytes;
using videotest::Props;

K_VID_PROPS Aspect(K_VID_PROPS p, SHORT x, SHORT y) {
  p.nAspectX = x, p.nAspectY = y;
  return p;
}

TEST(Rects, ScaleRectsCompute) {
  struct Case {
    const char* what;
    K_VID_PROPS src, dst;
    RECT wantSrc, wantDst;
    bool scaled;
  };
  const K_VID_PROPS sd = Aspect(Props(eKXCC_UYVY, 720, 576), 4, 3), hd = Aspect(Props(eKXCC_UYVY, 1920, 1080), 16, 9);
  const K_VID_PROPS hd720 = Aspect(Props(eKXCC_UYVY, 1280, 720), 16, 9);
  const Case cases[] = {
      {"SD 4:3 into HD 16:9: crop lines 72..504 of the source", sd, hd, {0, 72, 720, 504}, {0, 0, 1920, 1080}, true},
      {"HD into SD: letter-box lines 72..504", hd, sd, {0, 0, 1920, 1080}, {0, 72, 720, 504}, true},
      {"equal pictures: no scaling", hd, hd, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, false},
      {"1080 into 720: a plain resize", hd, hd720, {0, 0, 1920, 1080}, {0, 0, 1280, 720}, true},
  };
  for (const Case& c : cases) {
    RECT s{}, d{};
    EXPECT_EQ(video::ScaleRectsCompute(&c.src, &c.dst, &s, &d), c.scaled) << c.what;
    EXPECT_TRUE(s.left == c.wantSrc.left && s.top == c.wantSrc.top && s.right == c.wantSrc.right &&
                s.bottom == c.wantSrc.bottom)
        << c.what << ": " << s.left << "," << s.top << "," << s.right << "," << s.bottom;
    EXPECT_TRUE(d.left == c.wantDst.left && d.top == c.wantDst.top && d.right == c.wantDst.right && d.bottom == c.wantDst.bottom)
        << c.what << ": " << d.left << "," << d.top << "," << d.right << "," << d.bottom;
  }
  // A mirrored request comes back as a mirrored destination.
  RECT s{100, 0, 0, 50}, d{};
  const K_VID_PROPS small = Props(eKXCC_ARGB32, 100, 50);
  video::ScaleRectsCompute(&small, &small, &s, &d);
  EXPECT_GT(d.left, d.right);
}

TEST(Rects, ViewsAndPointers) {
  std::vector<BYTE> pic(3840 * 100);
  BYTE* p = pic.data();
  const K_VID_PROPS uyvy = Props(eKXCC_UYVY, 1920, 100);
  const RECT r{3, 1, 101, 51};
  K_VID_PROPS v = video::VidPropsSubRect(&uyvy, &r, &p, -1, nullptr);
  EXPECT_EQ(v.nWidth, 96);
  EXPECT_EQ(p, pic.data() + 3840 + 4 * 2);
  EXPECT_EQ(v.nHeight, 50);
  const K_VID_PROPS il = Props(eKXCC_UYVY, 1920, 100, eKI_Field1First);
  p = pic.data();
  v = video::VidPropsSubRect(&il, &r, &p, -1, nullptr);
  EXPECT_EQ(v.nHeight, 48);  // lines 2 .. 50
  // Bottom-up RGB32: the top line's address and negative row bytes.
  std::vector<BYTE> rgb(7680 * 1080);
  BYTE* q = rgb.data();
  K_VID_PROPS b = Props(eKXCC_RGB32, 1920, 1080);
  EXPECT_EQ(video::ImagePointerPrepare(&q, &b, nullptr), S_OK);
  EXPECT_EQ(q, rgb.data() + 7680 * 1079);
  EXPECT_EQ(b.nRowBytes, -7680);
  EXPECT_EQ(video::ImagePointerPrepare(nullptr, &b, nullptr), E_POINTER);
  double f = 0;
  RECT out{};
  video::RotatedRectFit(RECT{0, 0, 100, 100}, 45, &out, &f);
  EXPECT_NEAR(f, 1.41, 0.02);
}

auto Tuple(const RECT& r) { return std::tuple(r.left, r.top, r.right, r.bottom); }

TEST(Rects, FlipsTurnsAndGrowthForRotatedAndMirroredCopies) {
  // A flip swaps edges; combined with the rectangle's own flip it cancels.
  EXPECT_EQ(Tuple(video::RectFlip(RECT{0, 0, 100, 50}, 1, false)), std::tuple(100, 0, 0, 50));
  EXPECT_EQ(Tuple(video::RectFlip(RECT{100, 0, 0, 50}, 1, true)), std::tuple(100, 0, 0, 50));
  EXPECT_EQ(Tuple(video::RectFlip(RECT{0, 0, 100, 50}, 3, false)), std::tuple(100, 50, 0, 0));
  EXPECT_EQ(Tuple(video::RectFlip(RECT{0, 50, 100, 0}, 2, true)), std::tuple(0, 50, 100, 0));
  // A quarter turn of 1920 x 1080 about its centre: -420.0 truncates to -419.
  EXPECT_EQ(Tuple(video::RectRotateCentred(RECT{0, 0, 1920, 1080}, 90)), std::tuple(420, -419, 1500, 1500));
  // The centre always lies inside the bounds.
  const RECT tiny = video::RectRotateBounds(RECT{10, 10, 12, 12}, 30, 0, 0);
  EXPECT_LE(tiny.left, 0);
  EXPECT_LE(tiny.top, 0);
  EXPECT_EQ(Tuple(video::RectGrow(RECT{0, 0, 100, 100}, 1.5)), std::tuple(-25, -25, 125, 125));
  EXPECT_EQ(Tuple(video::RectGrow(RECT{0, 0, 100, 100}, 0.5)), std::tuple(25, 25, 75, 75));
  EXPECT_EQ(Tuple(video::RectGrow(RECT{3, 4, 9, 17}, 1.0)), std::tuple(3, 4, 9, 17));
}

TEST(Fill, ColourPatternsFillsAndBlends) {
  INT32 yuv[3];
  EXPECT_EQ(video::FillColorConvert(eKXCC_UYVY, 0xFFFFFFFFu, yuv, 0) >> 8 & 0xFF, 235u);
  EXPECT_EQ(video::FillColorConvert(eKXCC_UYVY, 0xFFFFFFFFu, yuv, 1) >> 8 & 0xFF, 235u);
  EXPECT_EQ(video::FillColorConvert(eKXCC_RGB24, 0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
  // Pure red in YVYU: Cr in byte 1, Cb in byte 3.
  const UINT32 red = video::FillColorConvert(eKXCC_YVYU, 0xFF0000FFu, yuv, -1);
  EXPECT_EQ(red >> 8 & 0xFF, static_cast<UINT32>(yuv[2]));
  EXPECT_EQ(red >> 24 & 0xFF, static_cast<UINT32>(yuv[1]));
  // Opaque black on YUY2: Y 16, Cb 128, Cr 128.
  K_VID_PROPS p = Props(eKXCC_YUY2, 8, 2);
  std::vector<uint8_t> pic(static_cast<size_t>(Bytes(p)), 99);
  EXPECT_EQ(video::FrameFillColor(&p, pic.data(), 0xFF000000u, 1.0), S_OK);
  for (size_t i = 0; i < pic.size(); i += 4) EXPECT_EQ(pic[i] | pic[i + 1] << 8 | pic[i + 2] << 16 | pic[i + 3] << 24, 0x80108010);
  // Half opacity on RGB32: half of each byte plus half of the colour's.
  K_VID_PROPS r = Props(eKXCC_RGB32, 4, -1);
  std::vector<uint8_t> rgb(16, 200);
  EXPECT_EQ(video::FrameFillColor(&r, rgb.data(), 0x00000064u, 0.5), S_OK);  // red 100
  EXPECT_EQ(rgb[2], 150);
  EXPECT_EQ(rgb[0], 100);
  EXPECT_EQ(video::FrameFillColor(&r, rgb.data(), 0, 0.005), S_FALSE);
  EXPECT_EQ(video::FrameFillColor(&r, nullptr, 0, 1), E_INVALIDARG);
  // Formats a fill once skipped are drawn: NV12, v210, r210, YV12.
  for (UINT32 fcc : {eKXCC_NV12, eKXCC_v210, eKXCC_r210, eKXCC_YV12}) {
    K_VID_PROPS q = Props(fcc, 12, 2);
    std::vector<uint8_t> b(static_cast<size_t>(Bytes(q)), 0);
    EXPECT_EQ(video::FrameFillColor(&q, b.data(), 0xFFFFFFFFu, 1.0), S_OK);
    EXPECT_NE(std::count(b.begin(), b.end(), 0), static_cast<long>(b.size())) << std::hex << fcc;
  }
  // Blank rows of UYVY with colour 0 (black).
  std::vector<uint8_t> rows(16, 0);
  video::FrameColorSet(eKXCC_UYVY, rows.data(), 16, 0);
  EXPECT_EQ(rows[0], 128);
  EXPECT_EQ(rows[1], 16);
}

TEST(DynScaler, TapsAndFields) {
  video::DynScaler s;
  // Equal rows, progressive, width > 0: one tap, a copy.
  std::vector<uint8_t> src(8 * 10), dst(8 * 10, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(video::Scale_Dyn(&s, src.data(), dst.data(), 10, 10, 8, 8, 8, 1.0, 3), S_OK);
  EXPECT_EQ(dst, src);
  // The same geometry again keeps the tables.
  EXPECT_EQ(video::Init_Dyn(&s, 10, 10, 3, 7, 0.75), S_FALSE);
  // 1080 -> 540 in mode 0: a white first field and a black second field
  // stay apart.
  std::vector<uint8_t> fields(16 * 1080), half(16 * 540);
  for (int y = 0; y < 1080; ++y) std::memset(&fields[16 * y], y % 2 ? 16 : 235, 16);
  EXPECT_EQ(video::Scale_Dyn(&s, fields.data(), half.data(), 1080, 540, 16, 16, 16, 1.0, 0), S_OK);
  for (int y = 0; y < 540; ++y) EXPECT_EQ(half[16 * y], y % 2 ? 16 : 235) << y;
  // Progressive: the last source row is read (a reduction of an impulse at
  // the bottom reaches the last output row).
  std::vector<uint8_t> tall(4 * 8, 0), shortOut(4 * 4, 0);
  std::memset(&tall[4 * 7], 255, 4);
  video::Scale_Dyn(&s, tall.data(), shortOut.data(), 8, 4, 4, 4, 4, 1.0, 3);
  EXPECT_GT(shortOut[4 * 3], 0);
  // Width < 0: nearest (one tap).
  std::vector<uint8_t> n(4 * 4);
  video::Scale_Dyn(&s, tall.data(), n.data(), 8, 4, 4, 4, 4, -1.0, 3);
  for (uint8_t v : n) EXPECT_TRUE(v == 0 || v == 255);
  EXPECT_EQ(video::Init_Dyn(&s, 0, 4, 3, 2, 1), E_INVALIDARG);
}

// The building step of the weight tables: the weight at its cell, the row's
// sum beside it (a cell set again adds again); cells outside the table are
// not written. Init_Dyn's sums are those of its rows' weights.
TEST(DynScaler, WeightTableSetAddsToTheRowSum) {
  video::DynTapTable t;
  video::DynTapTableAlloc(&t, 2, 3);
  video::WeightTableSet(&t, 0, 0, 0.5);
  video::WeightTableSet(&t, 0, 2, 0.25);
  video::WeightTableSet(&t, 1, 1, 1.0);
  video::WeightTableSet(&t, 1, 1, 0.75);
  for (auto [row, column] : {std::pair{-1, 0}, {2, 0}, {0, -1}, {0, 3}}) video::WeightTableSet(&t, row, column, 9.0);
  EXPECT_EQ(t.weights, (std::vector<double>{0.5, 0, 0.25, 0, 0.75, 0}));
  EXPECT_EQ(t.rowSum, (std::vector<double>{0.75, 1.75}));
  video::DynScaler s;
  ASSERT_EQ(video::Init_Dyn(&s, 1080, 720, 0, 4, 1.5), S_OK);
  for (const video::DynTapTable& table : s.table)
    for (int32_t r = 0; r < table.rows; ++r) {
      double sum = 0;
      for (int32_t k = 0; k < table.taps; ++k) sum += table.weights[static_cast<size_t>(r) * table.taps + k];
      EXPECT_DOUBLE_EQ(table.rowSum[static_cast<size_t>(r)], sum) << r;
    }
}

TEST(Planar, WorkingImagesKeepColours) {
  // I420 in place: Y, Cb, Cr pointers into the frame.
  K_VID_PROPS i420 = Props(eKXCC_I420, 8, 4);
  std::vector<uint8_t> pic(static_cast<size_t>(Bytes(i420)));
  for (size_t i = 0; i < 32; ++i) pic[i] = 100;
  for (size_t i = 32; i < 40; ++i) pic[i] = 60;   // Cb
  for (size_t i = 40; i < 48; ++i) pic[i] = 200;  // Cr
  video::PlanarImage img;
  ASSERT_EQ(video::InitPlanar(&img, pic.data(), &i420, nullptr), S_OK);
  EXPECT_EQ(img.plane[0], pic.data());
  EXPECT_EQ(img.plane[1][0], 60);
  EXPECT_EQ(img.plane[2][0], 200);
  for (UINT32 fcc : {eKXCC_I420, eKXCC_YV12, eKXCC_YUY2, eKXCC_UYVY, eKXCC_NV12}) {
    K_VID_PROPS d = Props(fcc, 8, 4);
    std::vector<uint8_t> out(static_cast<size_t>(Bytes(d)), 0);
    ASSERT_EQ(video::FromPlanarFrame(img, out.data(), &d, nullptr), S_OK);
    // Back through InitPlanar: the same samples.
    std::vector<uint8_t> buffer(8 * 4 * 2);
    video::PlanarImage back;
    ASSERT_EQ(video::InitPlanar(&back, out.data(), &d, buffer.data()), S_OK) << std::hex << fcc;
    EXPECT_EQ(back.plane[0][0], 100) << std::hex << fcc;
    EXPECT_EQ(back.plane[1][0], 60) << std::hex << fcc;
    EXPECT_EQ(back.plane[2][0], 200) << std::hex << fcc;
  }
  // A bottom-up RGB24 picture comes out upright.
  K_VID_PROPS rgb = Props(eKXCC_RGB24, 2, 2);
  std::vector<uint8_t> bu(static_cast<size_t>(Bytes(rgb)), 0);
  std::memset(bu.data() + rgb.nRowBytes, 255, 6);  // the second row in memory is the top line
  std::vector<uint8_t> buffer(16);
  ASSERT_EQ(video::InitPlanar(&img, bu.data(), &rgb, buffer.data()), S_OK);
  EXPECT_EQ(img.plane[0][0], 235);
  EXPECT_EQ(img.plane[0][2], 16);
}

TEST(Planar, CopyResizeRegionsAndFields) {
  K_VID_PROPS s = Props(eKXCC_UYVY, 16, 8), d = Props(eKXCC_UYVY, 16, 8);
  std::vector<uint8_t> sb(16 * 8 * 2), db(16 * 8 * 2);
  video::PlanarImage a, b;
  video::InitPlanar(&a, nullptr, &s, sb.data());
  video::InitPlanar(&b, nullptr, &d, db.data());
  std::fill(a.plane[0], a.plane[0] + 128, 200);
  std::fill(a.plane[1], a.plane[1] + 64, 90);
  std::fill(a.plane[2], a.plane[2] + 64, 160);
  const RECT box{4, 2, 12, 6};
  ASSERT_TRUE(video::PlanarImageRegionSet(&b, &box));
  EXPECT_TRUE(video::PlanarImageHasSubRegion(b));
  ASSERT_EQ(video::ImageCopyResize(a, b, 6, 2, nullptr, nullptr), S_OK);
  EXPECT_EQ(b.plane[0][0], 16);                // fill outside the region
  EXPECT_EQ(b.plane[1][0], 128);
  EXPECT_EQ(b.plane[0][16 * 3 + 6], 200);      // flat inside
  EXPECT_EQ(b.plane[1][8 * 3 + 3], 90);
  EXPECT_FALSE(video::PlanarImageRegionSet(&b, nullptr) == false);
  video::PlanarImage empty;
  EXPECT_FALSE(video::PlanarImageRegionSet(&empty, &box));
  const video::PlanarImage field = video::PlanarImageFieldView(a, 1);
  EXPECT_EQ(field.size[0].height, 4);
  EXPECT_EQ(field.step[0], 32);
  K_VID_PROPS odd = Props(eKXCC_UYVY, 16, 7);
  std::vector<uint8_t> ob(16 * 7 * 2);
  video::PlanarImage o;
  video::InitPlanar(&o, nullptr, &odd, ob.data());
  EXPECT_EQ(video::PlanarImageFieldView(o, 0).size[0].height, 3);
  // Wrong kinds.
  EXPECT_EQ(video::Copy_Resize_Planar(a, empty, 2, 2, nullptr), E_INVALIDARG);
  EXPECT_EQ(video::PackedCopyResize(a, b, 2, nullptr), E_INVALIDARG);
}

TEST(ImgConvert, ColorConvertRules) {
  video::ImgConvertContext ctx;
  // UYVY -> HDYC is a copy.
  std::vector<uint8_t> u(8 * 2 * 2), h(8 * 2 * 2);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 9);
  PixelLayout lu{static_cast<INT32>(eKXCC_UYVY), 8, 2, 0}, lh{static_cast<INT32>(eKXCC_HDYC), 8, 2, 0};
  EXPECT_EQ(video::ColorConvert(&ctx, u.data(), h.data(), &lu, &lh, nullptr, nullptr), S_OK);
  EXPECT_EQ(h, u);
  // RGB32 -> ARGB32: alpha 255; ARGB32 -> RGB32 keeps alpha.
  std::vector<uint8_t> x(16, 7), y(16, 0);
  PixelLayout l32{static_cast<INT32>(eKXCC_RGB32), 2, -2, 0}, la{static_cast<INT32>(eKXCC_ARGB32), 2, -2, 0};
  EXPECT_EQ(video::ColorConvert(&ctx, x.data(), y.data(), &l32, &la, nullptr, nullptr), S_OK);
  EXPECT_EQ(y[3], 255);
  EXPECT_EQ(video::ColorConvert(&ctx, x.data(), y.data(), &la, &l32, nullptr, nullptr), S_OK);
  EXPECT_EQ(y[3], 7);
  // An RGB32 picture into the same format with the other row direction is
  // mirrored.
  std::vector<uint8_t> up(16, 0), down(16, 0);
  std::memset(up.data(), 50, 8);  // first row in memory
  PixelLayout bottomUp{static_cast<INT32>(eKXCC_RGB32), 2, 2, 0};
  EXPECT_EQ(video::ColorConvert(&ctx, up.data(), down.data(), &bottomUp, &l32, nullptr, nullptr), S_OK);
  EXPECT_EQ(down[8], 50);
  EXPECT_EQ(down[0], 0);
  // A 7-pixel YUY2 picture is refused; an odd rectangle start moves on.
  PixelLayout seven{static_cast<INT32>(eKXCC_YUY2), 7, 2, 0};
  EXPECT_EQ(video::ColorConvert(&ctx, u.data(), h.data(), &seven, &lu, nullptr, nullptr), E_FAIL);
  RECT outS{}, outD{};
  const RECT odd{1, 0, 7, 2};
  EXPECT_EQ(video::ConvertRectsFit(&lu, &lu, &outS, &outD, false, &odd, nullptr), 0);
  EXPECT_EQ(outS.left, 2);
  // A negative origin clips both rectangles alike.
  const RECT neg{-2, 0, 6, 2};
  EXPECT_EQ(video::ConvertRectsFit(&lu, &lu, &outS, &outD, false, &neg, nullptr), 0);
  EXPECT_EQ(outS.left, 0);
  EXPECT_EQ(outD.left, 2);
  const RECT inverted{4, 0, 2, 2};
  EXPECT_EQ(video::ConvertRectsFit(&lu, &lu, &outS, &outD, false, &inverted, nullptr), E_INVALIDARG);
  EXPECT_EQ(video::ColorConvert(&ctx, nullptr, h.data(), &lu, &lh, nullptr, nullptr), E_INVALIDARG);
}

TEST(ImgConvert, ScalingRoads) {
  video::ImgConvertContext ctx;
  // 1920 x 1080 UYVY -> 1920 x 540: the vertical scaler keeps flat flat.
  std::vector<uint8_t> src(1920 * 2 * 1080), dst(1920 * 2 * 540);
  for (size_t i = 0; i < src.size(); i += 4) src[i] = 90, src[i + 1] = 180, src[i + 2] = 160, src[i + 3] = 180;
  PixelLayout a{static_cast<INT32>(eKXCC_UYVY), 1920, 1080, 0}, b{static_cast<INT32>(eKXCC_UYVY), 1920, 540, 0};
  EXPECT_EQ(video::Img_Convert(&ctx, src.data(), dst.data(), &a, &b, false, nullptr, nullptr, 6, 0, 0), S_OK);
  for (size_t i = 0; i < dst.size(); i += 4) ASSERT_TRUE(dst[i] == 90 && dst[i + 1] == 180 && dst[i + 2] == 160) << i;
  // -> 1280 x 720 YUY2: the result in YUY2 byte order.
  std::vector<uint8_t> y2(1280 * 2 * 720);
  PixelLayout c{static_cast<INT32>(eKXCC_YUY2), 1280, 720, 0};
  EXPECT_EQ(video::Img_Convert(&ctx, src.data(), y2.data(), &a, &c, false, nullptr, nullptr, 6, 0, 0), S_OK);
  EXPECT_EQ(y2[0], 180);
  EXPECT_EQ(y2[1], 90);
  EXPECT_EQ(y2[3], 160);
  // Sharpening: kernel figures and the border copied from the unfiltered
  // picture.
  video::ImageResizer r;
  std::vector<uint8_t> p(32 * 8), q(32 * 8, 0);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i % 32) * 8);
  PixelLayout g{static_cast<INT32>(eKXCC_RGB8), 32, 8, 0};
  video::ResizeOptions o;
  o.interpolation = 2;
  o.sharpness = 80;  // treated as 50
  EXPECT_EQ(video::SEH_Resize_n_Sharp(&r, p.data(), q.data(), &g, &g, false, &o), S_OK);
  EXPECT_EQ(q[0], p[0]);        // border column
  EXPECT_EQ(q[31], p[31]);
  EXPECT_EQ(q[5], p[5]);        // a linear ramp stays a ramp under a sharpening kernel
  // Super-sampling refuses an enlargement; YUV formats are refused.
  PixelLayout wide{static_cast<INT32>(eKXCC_RGB8), 64, 8, 0};
  std::vector<uint8_t> w(64 * 8);
  o.interpolation = 8;
  o.sharpness = 0;
  EXPECT_LT(video::SEH_Resize_n_Sharp(&r, p.data(), w.data(), &g, &wide, true, &o), 0);
  PixelLayout yuv{static_cast<INT32>(eKXCC_UYVY), 32, 8, 0};
  EXPECT_EQ(video::SEH_Resize_n_Sharp(&r, p.data(), q.data(), &yuv, &yuv, false, &o), E_INVALIDARG);
}

// Sharpening on the planar routes: the luma plane of a scaled YUV picture
// is sharpened (or softened), its one-pixel border and flat areas keep
// their values, the chroma planes are those of the unsharpened picture;
// packed 4:2:2 of equal widths takes the vertical scaler, which does not
// sharpen.
TEST(ImgConvert, SharpeningOnThePlanarRoutes) {
  struct Case {
    const char* what;
    UINT32 fcc;
    int32_t sw, sh, dw, dh;
    bool sharpened;
  };
  const Case cases[] = {
      {"I420 scaled (4:2:0 planes)", eKXCC_I420, 64, 32, 48, 24, true},
      {"UYVY to another width (4:2:2 planes)", eKXCC_UYVY, 64, 32, 48, 32, true},
      {"UYVY of the same width (vertical scaler)", eKXCC_UYVY, 64, 32, 64, 16, false},
  };
  for (const Case& c : cases) {
    const bool planar = c.fcc == eKXCC_I420;
    // A luma step in x (60 | 180), grey chroma with a slope.
    auto luma = [&](int x) { return static_cast<uint8_t>(x < c.sw / 2 ? 60 : 180); };
    const size_t srcBytes = planar ? size_t(c.sw) * c.sh * 3 / 2 : size_t(c.sw) * 2 * c.sh;
    const size_t dstBytes = planar ? size_t(c.dw) * c.dh * 3 / 2 : size_t(c.dw) * 2 * c.dh;
    std::vector<uint8_t> src(srcBytes);
    for (int y = 0; y < c.sh; ++y) {
      for (int x = 0; x < c.sw; ++x) {
        if (planar) {
          src[size_t(y) * c.sw + x] = luma(x);
        } else {
          uint8_t* px = &src[(size_t(y) * c.sw + x) * 2];
          px[1] = luma(x);
          px[0] = static_cast<uint8_t>(100 + x + y);  // Cb or Cr by column parity
        }
      }
    }
    if (planar) {
      for (size_t i = size_t(c.sw) * c.sh; i < srcBytes; ++i) src[i] = static_cast<uint8_t>(100 + i % 37);
    }
    const PixelLayout S{static_cast<INT32>(c.fcc), c.sw, c.sh, 0}, D{static_cast<INT32>(c.fcc), c.dw, c.dh, 0};
    std::vector<uint8_t> plain(dstBytes), sharp(dstBytes), soft(dstBytes);
    video::ImgConvertContext ctx;
    ASSERT_EQ(video::Img_Convert(&ctx, src.data(), plain.data(), &S, &D, false, nullptr, nullptr, 2, 0, 0), S_OK) << c.what;
    ASSERT_EQ(video::Img_Convert(&ctx, src.data(), sharp.data(), &S, &D, false, nullptr, nullptr, 2, 20, 0), S_OK) << c.what;
    ASSERT_EQ(video::Img_Convert(&ctx, src.data(), soft.data(), &S, &D, false, nullptr, nullptr, 2, -20, 0), S_OK) << c.what;
    auto Y = [&](const std::vector<uint8_t>& b, int x, int y) {
      return planar ? b[size_t(y) * c.dw + x] : b[(size_t(y) * c.dw + x) * 2 + 1];
    };
    int below = 0, above = 0, narrower = 0;
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        const int p = Y(plain, x, y), h = Y(sharp, x, y), f = Y(soft, x, y);
        if (!c.sharpened || x == 0 || x == c.dw - 1 || std::abs(x - c.dw / 2) > 3) {
          ASSERT_EQ(h, p) << c.what << " at " << x << "," << y;  // border, flat areas, or no sharpening
          ASSERT_EQ(f, p) << c.what << " at " << x << "," << y;
          continue;
        }
        below += h < p && p < 120;  // the dark side of the edge gets darker ...
        above += h > p && p > 120;  // ... the bright side brighter
        narrower += (p < 120 && f > p) || (p > 120 && f < p);  // softening pulls them together
      }
    }
    if (c.sharpened) {
      EXPECT_GT(below, 0) << c.what;
      EXPECT_GT(above, 0) << c.what;
      EXPECT_GT(narrower, 0) << c.what;
    }
    // Chroma is not sharpened.
    for (size_t i = 0; i < dstBytes; ++i) {
      const bool isLuma = planar ? i < size_t(c.dw) * c.dh : (i & 1) == 1;
      if (!isLuma) {
        ASSERT_EQ(sharp[i], plain[i]) << c.what << " chroma byte " << i;
      }
    }
  }
}

TEST(Helpers, FormatsRecordsAndBytes) {
  struct Case {
    INT32 format;
    bool defined;
  };
  const Case cases[] = {{0, true},     {93, true},   {94, false},  {95, false}, {523, true},
                        {1038, false}, {1041, true}, {4624, true}, {4625, false}, {5136, true}, {-1, false}};
  for (const Case& c : cases) EXPECT_EQ(video::VideoFormatIsDefined(c.format), c.defined) << c.format;
  const uint16_t abcd[4] = {'A', 'B', 'C', 'D'};
  uint16_t two[2];
  video::ResampleRecords(abcd, 4, two, 2, 2);
  EXPECT_EQ(two[0], 'A');
  EXPECT_EQ(two[1], 'C');
  uint16_t four[4] = {'A', 'B', 9, 9};
  video::ResampleRecords(four, 2, four, 4, 2);
  EXPECT_EQ(four[0], 'A');
  EXPECT_EQ(four[1], 0);
  EXPECT_EQ(four[2], 'B');
  EXPECT_EQ(four[3], 0);
  uint16_t six[6] = {'A', 'B', 'C'};
  video::ResampleRecords(six, 3, six, 6, 2);
  EXPECT_EQ(six[2], 'B');
  EXPECT_EQ(six[4], 'C');
  EXPECT_EQ(six[5], 0);
  EXPECT_EQ(video::AudioBytesUnpadded(16, 4096), 4096);
  EXPECT_EQ(video::AudioBytesUnpadded(24, 4098), 3072);
}

}  // namespace

namespace {
// An object that notes the order in which its references go.
struct NotedObject : IUnknown {
  int id;
  std::vector<int>* released;
  ULONG refs = 1;
  NotedObject(int i, std::vector<int>* r) : id(i), released(r) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (--refs == 1) released->push_back(id);  // the list's reference went
    return refs;
  }
};
}  // namespace

TEST(Helpers, ImageTagList) {
  EXPECT_EQ(video::FrameImageTagGet(nullptr), 0);
  std::vector<int> released;
  NotedObject a(0, &released), b(1, &released), c(2, &released);
  {
    video::ImageTagList list;
    for (NotedObject* o : {&a, &b, &c}) list.Add(o, o->id);
    EXPECT_FALSE(list.Release(3, nullptr));
    EXPECT_TRUE(list.Release(1, nullptr));
    EXPECT_EQ(released, std::vector<int>{1});
    EXPECT_EQ(list.Count(), 2);
    EXPECT_TRUE(list.Release(-1, nullptr));  // the rest, in index order
    EXPECT_EQ(released, (std::vector<int>{1, 0, 2}));
    EXPECT_FALSE(list.Release(-1, nullptr));  // empty now
    list.Add(&a, 0);
  }  // the list's end releases what it holds
  EXPECT_EQ(released, (std::vector<int>{1, 0, 2, 0}));
}

// The image code's working records back at their start state.
TEST(WorkState, ImageBlockAndPlanarContextResets) {
  ImageBlock block;
  ASSERT_TRUE(ImageBlockAlloc(&block, 4096));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data) % 64, 0u);
  block.data += 64;  // pointing inside the owned block
  block.sizes[0] = 16, block.sizes[1] = 8, block.sizes[2] = 64, block.sizes[3] = 512;
  block.value = -3;
  ImageBlockReset(&block);
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(block.owned, nullptr);
  for (uint32_t s : block.sizes) EXPECT_EQ(s, 0u);
  EXPECT_EQ(block.value, 0);
  ImageBlockReset(&block);  // twice: nothing left to free
  EXPECT_FALSE(ImageBlockAlloc(&block, 0));

  PlanarContext context;
  std::memset(&context, 0xA5, sizeof(context));
  PlanarContextReset(&context);
  for (BYTE* p : context.planes) EXPECT_EQ(p, nullptr);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(context.parameters[i], 0) << i;
  EXPECT_EQ(context.parameters[22], 16);
  EXPECT_EQ(context.parameters[23], 128);
  EXPECT_EQ(context.parameters[24], 128);
}

// HalfJobsWait by a table of the halves' outcomes: no job, one half still
// running, either half failing, both done.
TEST(WorkState, HalfJobsWait) {
  EXPECT_EQ(HalfJobsWait(nullptr, 0, nullptr), E_POINTER);
  {
    HalfFrameJob idle;
    EXPECT_EQ(HalfJobsWait(&idle, INFINITE, nullptr), HRESULT_FROM_WIN32(ERROR_EMPTY));  // at once
  }
  struct Case {
    bool secondDone;
    HRESULT first, second, want;
  } cases[] = {{false, S_OK, S_OK, HRESULT_FROM_WIN32(ERROR_TIMEOUT)},
               {true, E_FAIL, E_OUTOFMEMORY, E_FAIL},
               {true, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY},
               {true, S_OK, S_FALSE, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HalfFrameJob job;
    CComPtr<IUnknown> frame;
    CreateStreamOnHGlobal(nullptr, TRUE, reinterpret_cast<IStream**>(&frame));  // any object
    ASSERT_TRUE(frame);
    job.input = frame;
    job.output = frame;
    std::thread first([&] {
      job.result[0] = c.first;
      SetEvent(job.done[0]);
    });
    std::thread second([&] {
      if (!c.secondDone) return;
      job.result[1] = c.second;
      SetEvent(job.done[1]);
    });
    first.join();
    second.join();
    IUnknown* out = nullptr;
    EXPECT_EQ(HalfJobsWait(&job, c.secondDone ? INFINITE : 20, &out), c.want);
    EXPECT_EQ(out, c.want == S_OK ? frame.p : nullptr);
    if (out) out->Release();
    EXPECT_EQ(job.input == nullptr, c.secondDone);  // let go once both ended
  }
}
