// The CPU picture steps: crop to the view, overlays with premultiplied
// blending and tinting, and the composed output with its background bands.
#include <gtest/gtest.h>

#include "capture/compose.h"

namespace caldre::capture {
namespace {

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;

// W1: 400 x 300 in four opaque quadrants.
Image Quadrants(int w = 400, int h = 300) {
  Image img;
  img.Reset(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.Set(x, y, y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite));
  return img;
}

TEST(Sampler, Names) {
  struct {
    const char* name;
    Sampler want;
  } cases[] = {{"point", Sampler::Point},   {"LINEAR", Sampler::Linear}, {"Anisotropic", Sampler::Box},
               {"", Sampler::Point},        {"cubic", Sampler::Point}};
  for (auto& c : cases) EXPECT_EQ(SamplerFromName(c.name), c.want) << c.name;
}

TEST(Crop, OverlapOnly) {
  const Image src = Quadrants();
  const RECT source{0, 0, 400, 300};
  Image area;
  // The whole window.
  ASSERT_TRUE(CropToView(src, source, source, &area));
  EXPECT_EQ(area.width, 400);
  EXPECT_EQ(area.At(399, 299), kWhite);
  // A view wider than the window (aspect "frame"): the overlap lands at the
  // window's place inside it, the rest keeps what was there.
  area.Reset(600, 300);
  area.Fill(0x11223344);
  ASSERT_TRUE(CropToView(src, source, RECT{-100, 0, 500, 300}, &area));
  EXPECT_EQ(area.At(99, 10), 0x11223344u);
  EXPECT_EQ(area.At(100, 10), kRed);
  EXPECT_EQ(area.At(499, 299), kWhite);
  EXPECT_EQ(area.At(500, 10), 0x11223344u);
  // A part of the window.
  ASSERT_TRUE(CropToView(src, source, RECT{150, 100, 250, 200}, &area));
  EXPECT_EQ(area.width, 100);
  EXPECT_EQ(area.At(0, 0), kRed);
  EXPECT_EQ(area.At(99, 99), kWhite);
  // No overlap: false, the area keeps its content at the new size.
  area.Fill(0x01020304);
  EXPECT_FALSE(CropToView(src, source, RECT{400, 0, 500, 100}, &area));
  EXPECT_EQ(area.At(0, 0), 0x01020304u);
}

TEST(Overlay, BlendsPremultiplied) {
  Image target;
  target.Reset(100, 100);
  target.Fill(kBlue);
  Image ring;
  ring.Reset(10, 10);
  ring.Fill(0x80800000);  // half-transparent red, premultiplied
  const RECT cur{0, 0, 100, 100};
  // 1:1 at (20, 30): src + dst x (1 - a).
  ASSERT_EQ(DrawOverlay(&target, cur, ring, RECT{20, 30, 30, 40}, 0, Sampler::Point), S_OK);
  EXPECT_EQ(target.At(20, 30), 0xFF80007Fu);
  EXPECT_EQ(target.At(29, 39), 0xFF80007Fu);
  EXPECT_EQ(target.At(30, 40), kBlue);
  EXPECT_EQ(target.At(19, 30), kBlue);
  // The current rectangle moves the overlay: window (60, 60) is target (10, 10).
  target.Fill(kBlue);
  ASSERT_EQ(DrawOverlay(&target, RECT{50, 50, 150, 150}, ring, RECT{60, 60, 70, 70}, 0, Sampler::Linear), S_OK);
  EXPECT_EQ(target.At(10, 10), 0xFF80007Fu);
  EXPECT_EQ(target.At(9, 9), kBlue);
  // Stretched 10 -> 40: every covered pixel, flat colour either way.
  target.Fill(kBlue);
  ASSERT_EQ(DrawOverlay(&target, cur, ring, RECT{0, 0, 40, 40}, 0, Sampler::Linear), S_OK);
  EXPECT_EQ(target.At(39, 39), 0xFF80007Fu);
  EXPECT_EQ(target.At(40, 40), kBlue);
  // Wholly outside: nothing drawn; touching the edge counts as inside.
  EXPECT_EQ(DrawOverlay(&target, cur, ring, RECT{101, 0, 111, 10}, 0, Sampler::Point), S_FALSE);
  EXPECT_EQ(DrawOverlay(&target, cur, ring, RECT{100, 0, 110, 10}, 0, Sampler::Point), S_OK);
  // Partly outside: clipped.
  target.Fill(kBlue);
  ASSERT_EQ(DrawOverlay(&target, cur, ring, RECT{-5, -5, 5, 5}, 0, Sampler::Point), S_OK);
  EXPECT_EQ(target.At(0, 0), 0xFF80007Fu);
  Image empty;
  EXPECT_EQ(DrawOverlay(&target, cur, empty, RECT{0, 0, 5, 5}, 0, Sampler::Point), E_INVALIDARG);
}

TEST(Overlay, TintsAMask) {
  // The highlight: the mask's red weighs the colour; alpha m x (1 - a).
  Image target;
  target.Reset(10, 10);
  target.Fill(0xFF000000);
  Image mask;
  mask.Reset(2, 2);
  mask.Fill(0xFFFFFFFF);  // m = 1
  mask.Set(1, 1, 0xFF000000);  // m = 0
  // Default highlight colour 0x8800FFFF: red 255, green 255, blue 0, a 0x88.
  ASSERT_EQ(DrawOverlay(&target, RECT{0, 0, 10, 10}, mask, RECT{0, 0, 2, 2}, 0x8800FFFF, Sampler::Point), S_OK);
  EXPECT_EQ(target.At(0, 0), 0xFFFFFF00u);  // yellow added over black; alpha 0.467 + 1 x 0.533
  EXPECT_EQ(target.At(1, 1), 0xFF000000u);  // m = 0: unchanged
}

TEST(Compose, StretchAndBands) {
  const Image src = Quadrants();
  Composer composer;
  Image out;
  const RECT source{0, 0, 400, 300};
  for (Sampler s : {Sampler::Point, Sampler::Linear, Sampler::Box}) {
    // Stretched to 1920 x 1080: the quadrants' centres keep their colours.
    ASSERT_EQ(composer.Compose(src, source, source, 0xAA000000, s, 1920, 1080, &out), S_OK);
    EXPECT_EQ(out.At(480, 270), kRed);
    EXPECT_EQ(out.At(1440, 270), kGreen);
    EXPECT_EQ(out.At(480, 810), kBlue);
    EXPECT_EQ(out.At(1440, 810), kWhite);
    EXPECT_EQ(out.At(0, 0), kRed);
    EXPECT_EQ(out.At(1919, 1079), kWhite);
    // Reduced to 200 x 150.
    ASSERT_EQ(composer.Compose(src, source, source, 0xAA000000, s, 200, 150, &out), S_OK);
    EXPECT_EQ(out.At(50, 37), kRed);
    EXPECT_EQ(out.At(150, 112), kWhite);
  }
  // A 1000 x 1000 window framed in 1920 x 1080: the view is (-388, 0, 1388,
  // 1000); the bands left and right show the background: the default
  // 0xAA000000 gives black with alpha 0, 0x00FF0000 (blue, weight 0) blue.
  const Image square = Quadrants(1000, 1000);
  const RECT sq{0, 0, 1000, 1000}, view{-388, 0, 1388, 1000};
  Image area;
  ASSERT_TRUE(CropToView(square, sq, view, &area));
  ASSERT_EQ(composer.Compose(area, view, sq, 0xAA000000, Sampler::Linear, 1920, 1080, &out), S_OK);
  // 388 / 1776 of 1920 = 419.46: pixels 0..418 are band, 420.. picture.
  EXPECT_EQ(out.At(0, 500), 0x00000000u);
  EXPECT_EQ(out.At(418, 500), 0x00000000u);
  EXPECT_EQ(out.At(421, 10), kRed);
  EXPECT_EQ(out.At(1498, 1070), kWhite);
  EXPECT_EQ(out.At(1501, 500), 0x00000000u);
  EXPECT_EQ(out.At(1919, 500), 0x00000000u);
  ASSERT_EQ(composer.Compose(area, view, sq, 0x00FF0000, Sampler::Point, 1920, 1080, &out), S_OK);
  EXPECT_EQ(out.At(0, 0), 0x000000FFu);
  // Only a copy: the view is the source and the output its size.
  EXPECT_TRUE(ComposeIsCopy(RECT{0, 0, 400, 300}, RECT{0, 0, 400, 300}, 400, 300));
  EXPECT_FALSE(ComposeIsCopy(RECT{0, 0, 400, 300}, RECT{0, 0, 400, 300}, 1920, 1080));
  EXPECT_FALSE(ComposeIsCopy(view, sq, 1776, 1000));
  // Sizes that cannot be composed.
  EXPECT_EQ(composer.Compose(area, view, sq, 0, Sampler::Point, 0, 1080, &out), E_INVALIDARG);
  EXPECT_EQ(composer.Compose(src, view, sq, 0, Sampler::Point, 1920, 1080, &out), E_INVALIDARG);
}

}  // namespace
}  // namespace caldre::capture
