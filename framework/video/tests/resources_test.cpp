// The still pictures of the resources: colour bars and shape masks read with
// ImageFromResource from this program's own resources, their sizes and
// depths and pixels at known places; the lookup errors.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cstdlib>
#include <vector>

#include "video/dib.h"

namespace {

struct Picture {
  BITMAPINFOHEADER header{};
  std::vector<uint8_t> pixels;
  int Bytes() const { return header.biBitCount / 8; }
  // B, G, R of the picture's pixel (x, y), y 0 the top.
  std::vector<int> At(int x, int y) const {
    const int rows = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    const int memoryRow = header.biHeight < 0 ? y : rows - 1 - y;
    const size_t rowBytes = static_cast<size_t>((header.biWidth * Bytes() + 3) & ~3);
    const uint8_t* p = pixels.data() + memoryRow * rowBytes + x * Bytes();
    return {p[0], p[1], p[2]};
  }
};

Picture Load(UINT id) {
  Picture p;
  BYTE* block = nullptr;
  EXPECT_EQ(video::ImageFromResource(nullptr, id, u"CUSTOM", &p.header, &block), S_OK) << id;
  if (block) p.pixels.assign(block, block + p.header.biSizeImage);
  CoTaskMemFree(block);
  return p;
}

::testing::AssertionResult Grey(const std::vector<int>& bgr, int level, int tolerance) {
  for (int c : bgr) {
    if (std::abs(c - level) > tolerance)
      return ::testing::AssertionFailure()
             << "(" << bgr[0] << ", " << bgr[1] << ", " << bgr[2] << ") is not grey " << level;
  }
  return ::testing::AssertionSuccess();
}

TEST(StillResources, ColourBars) {
  struct Case {
    UINT id;
    int w, h, bits;
    int firstBar;  // the grey level of the first bar: white (EBU bars), 75 % (SMPTE), 40 % (SMPTE HD)
  } cases[] = {
      {107, 720, 576, 24, 255}, {108, 1280, 720, 24, 102}, {109, 720, 486, 24, 191},
      {110, 720, 576, 32, 255}, {111, 720, 576, 32, 255},  {112, 1920, 1080, 24, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Picture p = Load(c.id);
    EXPECT_EQ(p.header.biWidth, c.w);
    EXPECT_EQ(p.header.biHeight, c.h);  // bottom-up
    EXPECT_EQ(p.header.biBitCount, c.bits);
    EXPECT_EQ(p.header.biSizeImage, static_cast<DWORD>(((c.w * c.bits / 8 + 3) & ~3) * c.h));
    ASSERT_EQ(p.pixels.size(), p.header.biSizeImage);
    EXPECT_TRUE(Grey(p.At(4, 4), c.firstBar, 3));  // white (or 75 % grey) on the left
    // A colour bar in the middle: not grey.
    const std::vector<int> mid = p.At(c.w / 2 - 4, c.h / 8);
    EXPECT_FALSE(Grey(mid, mid[0], 20));
    if (c.bits == 32) {
      EXPECT_EQ(p.pixels[3], 255);  // opaque
    }
  }
}

TEST(StillResources, ShapeMasks) {
  const Picture circle = Load(113), rect = Load(114), round = Load(115);
  for (const Picture* p : {&circle, &rect, &round}) {
    EXPECT_EQ(p->header.biWidth, 256);
    EXPECT_EQ(p->header.biHeight, 256);
    EXPECT_EQ(p->header.biBitCount, 32);
  }
  EXPECT_TRUE(Grey(circle.At(128, 128), 255, 0));
  EXPECT_TRUE(Grey(circle.At(0, 0), 0, 0));
  EXPECT_TRUE(Grey(circle.At(37, 37), 128, 126));  // the edge at 45 degrees: partly covered
  EXPECT_TRUE(Grey(circle.At(128, 0), 255, 8));
  EXPECT_TRUE(Grey(rect.At(0, 0), 255, 0));
  EXPECT_TRUE(Grey(rect.At(255, 255), 255, 0));
  EXPECT_TRUE(Grey(round.At(0, 0), 0, 0));      // a cut corner
  EXPECT_TRUE(Grey(round.At(128, 0), 255, 0));  // the straight edge
  EXPECT_TRUE(Grey(round.At(128, 128), 255, 0));
  // Symmetric: the mask reads the same from every side.
  for (int i = 0; i < 256; i += 17) {
    EXPECT_EQ(circle.At(i, 40), circle.At(255 - i, 40)) << i;
    EXPECT_EQ(round.At(i, 3), round.At(3, i)) << i;
  }
}

TEST(StillResources, LookupErrors) {
  BITMAPINFOHEADER header{};
  BYTE* block = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(video::ImageFromResource(nullptr, 999, u"CUSTOM", &header, &block),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(video::ImageFromResource(nullptr, 107, u"OTHER", &header, &block),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(video::ImageFromResource(nullptr, 107, u"CUSTOM", nullptr, &block), E_INVALIDARG);
  EXPECT_EQ(video::ImageFromResource(nullptr, 107, u"CUSTOM", &header, nullptr), E_POINTER);
}

}  // namespace
