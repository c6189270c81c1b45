// Every conversion road against buffers that end at a guard page: the
// frame copy of equal sizes, the planar scaling road with whole frames and
// with field buffers, the image converter; 4:2:0 pictures of 4k + 2 lines
// and r210 rows at widths off the 64-pixel grid.
#include "video/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pictures.h"

namespace {

using videotest::At;
using videotest::Bytes;
using videotest::GuardedBuffer;
using videotest::Props;
using videotest::Solid;
using videotest::ToBgra;

// Every road (the frame copy of equal sizes, the planar scaling road with
// whole frames and with field buffers, the image converter) writes into
// and reads from buffers that end at a guard page, at odd widths and at
// heights 480, 486, 576, 1080 and 1082, interlaced and progressive: 4:2:0
// pictures of 4k + 2 lines have an odd number of chroma rows, which the two
// fields share unevenly. A flat picture stays flat down to its last row (no
// row is left as it was).
TEST(ConversionRoads, EveryRoadStaysInsideItsBuffers) {
  struct Size {
    int sw, sh, dw, dh;
  };
  const Size sizes[] = {{721, 486, 719, 480}, {721, 576, 719, 486}, {721, 486, 721, 486}, {723, 1080, 721, 1082},
                        {13, 2, 11, 6}, {13, 6, 11, 2}};  // the fields of two lines: one chroma row
  struct Pair {
    UINT32 from, to;
  };
  const Pair pairs[] = {{eKXCC_UYVY, eKXCC_I420}, {eKXCC_I420, eKXCC_UYVY}, {eKXCC_NV12, eKXCC_UYVY},
                        {eKXCC_UYVY, eKXCC_NV12}, {eKXCC_NV12, eKXCC_YV12}, {eKXCC_YV12, eKXCC_ARGB32},
                        {eKXCC_r210, eKXCC_NV12}, {eKXCC_v210, eKXCC_r210}};
  struct Scan {
    eKInterlace s, d;
  };
  const Scan scans[] = {{eKI_Field1First, eKI_Field1First}, {eKI_Field2First, eKI_Progressive},
                        {eKI_Progressive, eKI_Progressive}};
  enum Road { kPlanar, kPlanarFields, kImageConverter, kImageEntry };
  video::ConvertContext ctx;
  for (const Size& z : sizes) {
    for (const Pair& pr : pairs) {
      const K_VID_PROPS flat = Props(pr.from, z.sw, FccIsRGB(pr.from, false) ? -z.sh : z.sh);
      const auto solid = Solid(flat, 40, 170, 120);
      GuardedBuffer src(solid.size());
      std::memcpy(src.data(), solid.data(), solid.size());
      const K_VID_PROPS read = Props(pr.to, z.dw, FccIsRGB(pr.to, false) ? -z.dh : z.dh);
      const videotest::Rgb want = At(Solid(read, 40, 170, 120), read, 0, 0);
      for (const Scan& sc : scans) {
        K_VID_PROPS s = flat, d = read;
        s.eInterlace = sc.s, d.eInterlace = sc.d;
        s.eScaleType = eKST_IgnoreAR;
        for (Road road : {kPlanar, kPlanarFields, kImageConverter, kImageEntry}) {
          // The image converter takes planar pictures only through ConvertFrameImage.
          if (road == kImageEntry && !FourccIsPlanar(pr.from) && !FourccIsPlanar(pr.to)) continue;
          SCOPED_TRACE(videotest::Name(pr.from) + " " + std::to_string(z.sw) + "x" + std::to_string(z.sh) + " -> " +
                       videotest::Name(pr.to) + " " + std::to_string(z.dw) + "x" + std::to_string(z.dh) + " scans " +
                       std::to_string(sc.s) + std::to_string(sc.d) + " road " + std::to_string(road));
          const size_t bytes = static_cast<size_t>(Bytes(d));
          GuardedBuffer whole(road == kPlanarFields ? 0 : bytes);
          GuardedBuffer first(road == kPlanarFields ? bytes : 0), second(road == kPlanarFields ? bytes : 0);
          HRESULT hr = E_FAIL;
          switch (road) {
            case kPlanar: hr = video::ConvertVideoBuffer(&ctx, src.data(), whole.data(), nullptr, nullptr, &s, &d, 2, -1); break;
            case kPlanarFields:
              hr = video::ConvertVideoBuffer(&ctx, src.data(), nullptr, first.data(), second.data(), &s, &d, 2, -1);
              break;
            case kImageConverter:
              hr = video::ConvertVideoBuffer(&ctx, src.data(), whole.data(), nullptr, nullptr, &s, &d, 18, -1);
              break;
            case kImageEntry: hr = video::ConvertFrameImage(&ctx, src.data(), whole.data(), &s, &d, 16); break;
          }
          ASSERT_EQ(hr, S_OK);
          // With a YUV side, rectangles take even columns.
          const int last = FccIsRGB(pr.from, false) && FccIsRGB(pr.to, false) ? z.dw - 1 : (z.dw & ~1) - 1;
          // Field buffers hold their field scaled to the whole frame.
          for (const GuardedBuffer* b : road == kPlanarFields ? std::vector{&first, &second} : std::vector{&whole}) {
            const std::vector<uint8_t> out = ToBgra(b->data(), read);
            for (int y : {0, 1, z.dh / 2, z.dh - 2, z.dh - 1}) {
              for (int x : {0, z.dw / 2, last}) {
                const videotest::Rgb got = videotest::PixelBgra(out.data(), 4 * z.dw, x, y);
                EXPECT_NEAR(got.r, want.r, 3) << x << "," << y;
                EXPECT_NEAR(got.g, want.g, 3) << x << "," << y;
                EXPECT_NEAR(got.b, want.b, 3) << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

// r210 rows are four bytes a pixel on every road (the pixel-format table's
// rule), also at widths that are no multiple of 64: 576i <-> 480i at the
// automatic quality (the image converter) and through the planar road.
TEST(ConversionRoads, R210RowsOnEveryRoad) {
  struct Case {
    UINT32 from, to;
    int sw, sh, dw, dh;
  };
  const Case cases[] = {{eKXCC_r210, eKXCC_UYVY, 720, 576, 720, 480}, {eKXCC_UYVY, eKXCC_r210, 720, 480, 720, 576},
                        {eKXCC_r210, eKXCC_UYVY, 1440, 1080, 720, 480}, {eKXCC_UYVY, eKXCC_r210, 720, 576, 1440, 1080},
                        {eKXCC_r210, eKXCC_r210, 1440, 1080, 720, 576}};
  video::ConvertContext ctx;
  for (const Case& c : cases) {
    K_VID_PROPS s = Props(c.from, c.sw, c.sh, eKI_Field1First), d = Props(c.to, c.dw, c.dh, eKI_Field2First);
    s.eScaleType = eKST_IgnoreAR;
    ASSERT_EQ(s.nRowBytes, 4 * c.sw * (c.from == eKXCC_r210) + 2 * c.sw * (c.from != eKXCC_r210));
    K_VID_PROPS flat = s;
    flat.eInterlace = eKI_Progressive;
    const auto solid = Solid(flat, 200, 30, 90);
    GuardedBuffer src(solid.size());
    std::memcpy(src.data(), solid.data(), solid.size());
    K_VID_PROPS read = d;
    read.eInterlace = eKI_Progressive;
    const videotest::Rgb want = At(Solid(read, 200, 30, 90), read, 0, 0);
    // The automatic quality of a whole picture and of a field, and linear.
    for (int q : {video::ScalingQualityChoose(0, &s, &d, 2), video::ScalingQualityChoose(0, &s, &d, -1), 2}) {
      SCOPED_TRACE(videotest::Name(c.from) + " " + std::to_string(c.sw) + " -> " + videotest::Name(c.to) + " " +
                   std::to_string(c.dw) + " quality " + std::to_string(q));
      GuardedBuffer dst(static_cast<size_t>(Bytes(d)));
      ASSERT_EQ(video::ConvertVideoBuffer(&ctx, src.data(), dst.data(), nullptr, nullptr, &s, &d, q, -1), S_OK);
      const std::vector<uint8_t> out = ToBgra(dst.data(), read);
      for (int y : {0, c.dh / 2, c.dh - 1}) {
        for (int x : {0, c.dw - 1}) {
          const videotest::Rgb got = videotest::PixelBgra(out.data(), 4 * c.dw, x, y);
          EXPECT_NEAR(got.r, want.r, 3) << x << "," << y;
          EXPECT_NEAR(got.g, want.g, 3) << x << "," << y;
          EXPECT_NEAR(got.b, want.b, 3) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
