// Memory bitmaps: sections, device-dependent bitmaps, their reads through
// GetDIBits in both row orders and depths, and a GDI+ object made from one.
#include <gtest/gtest.h>

#include <gdiplus.h>

#include <cstring>
#include <vector>

namespace {

BITMAPINFO Header(LONG w, LONG h, WORD bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// A section of 3 x 2 at 24 bits whose pixel (x, y) of the picture (y 0 the
// top) is (10 x + y, 20 + y, 30 + x).
HBITMAP Section24(bool topDown) {
  BITMAPINFO info = Header(3, topDown ? -2 : 2, 24);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  EXPECT_NE(bitmap, nullptr);
  if (!bitmap) return nullptr;
  for (int y = 0; y < 2; ++y) {
    uint8_t* row = static_cast<uint8_t*>(bits) + (topDown ? y : 1 - y) * 12;  // 9 bytes padded to 12
    for (int x = 0; x < 3; ++x) row[3 * x] = 10 * x + y, row[3 * x + 1] = 20 + y, row[3 * x + 2] = 30 + x;
  }
  return bitmap;
}

TEST(MemoryBitmaps, SectionsReadBackInEveryOrderAndDepth) {
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down section" : "bottom-up section");
    HBITMAP bitmap = Section24(topDown);
    ASSERT_NE(bitmap, nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    EXPECT_EQ(GetDIBits(GetDC(nullptr), bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(info.bmiHeader.biWidth, 3);
    EXPECT_EQ(info.bmiHeader.biHeight, topDown ? -2 : 2);
    EXPECT_EQ(info.bmiHeader.biBitCount, 24);
    EXPECT_EQ(info.bmiHeader.biSizeImage, 24u);
    for (LONG wantHeight : {2, -2}) {
      for (WORD bits : {24, 32}) {
        BITMAPINFO ask = Header(3, wantHeight, bits);
        std::vector<uint8_t> out(static_cast<size_t>(bits == 24 ? 12 : 12) * 2, 0xEE);
        ASSERT_EQ(GetDIBits(nullptr, bitmap, 0, 2, out.data(), &ask, DIB_RGB_COLORS), 2);
        const int bytes = bits / 8;
        for (int y = 0; y < 2; ++y) {
          const uint8_t* row = out.data() + (wantHeight < 0 ? y : 1 - y) * 12;
          for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(row[bytes * x], 10 * x + y);
            EXPECT_EQ(row[bytes * x + 2], 30 + x);
            if (bits == 32) {
              EXPECT_EQ(row[bytes * x + 3], 0);
            }
          }
        }
      }
    }
    // One scan line from the bottom of a bottom-up request: the picture's last row.
    BITMAPINFO one = Header(3, 2, 32);
    uint8_t line[12] = {};
    EXPECT_EQ(GetDIBits(nullptr, bitmap, 0, 1, line, &one, DIB_RGB_COLORS), 1);
    EXPECT_EQ(line[0], 1);
    BITMAP record{};
    EXPECT_EQ(GetObjectW(bitmap, sizeof record, &record), static_cast<int>(sizeof record));
    EXPECT_EQ(record.bmWidth, 3);
    EXPECT_EQ(record.bmHeight, 2);
    EXPECT_EQ(record.bmWidthBytes, 12);
    EXPECT_EQ(record.bmBitsPixel, 24);
    EXPECT_NE(record.bmBits, nullptr);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_EQ(GetDIBits(nullptr, bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS), 0);
  }
}

TEST(MemoryBitmaps, RefusedShapes) {
  struct Case {
    LONG w, h;
    WORD bits;
  } cases[] = {{0, 4, 32}, {4, 0, 32}, {4, 4, 8}, {4, 4, 16}, {1 << 15, 1 << 14, 32}, {-3, 4, 24}};
  for (const Case& c : cases) {
    BITMAPINFO info = Header(c.w, c.h, c.bits);
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  BITMAPINFO rle = Header(4, 4, 8);
  rle.bmiHeader.biCompression = BI_RLE8;
  EXPECT_EQ(CreateDIBSection(nullptr, &rle, DIB_RGB_COLORS, nullptr, nullptr, 0), nullptr);
}

TEST(MemoryBitmaps, DeviceBitmapsAndGdiplusObjects) {
  // Rows padded to 2 bytes, top row first: 3 x 2 at 24 bits is 10 bytes a row.
  const uint8_t rows[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0};
  HBITMAP bitmap = CreateBitmap(3, 2, 1, 24, rows);
  ASSERT_NE(bitmap, nullptr);
  GpBitmap* object = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromHBITMAP(bitmap, nullptr, &object), Gdiplus::Ok);
  EXPECT_TRUE(DeleteObject(bitmap));  // the object has its own copy
  UINT w = 0, h = 0;
  EXPECT_EQ(GdipGetImageWidth(object, &w), Gdiplus::Ok);
  EXPECT_EQ(GdipGetImageHeight(object, &h), Gdiplus::Ok);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  Gdiplus::BitmapData data{};
  ASSERT_EQ(GdipBitmapLockBits(object, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::Ok);
  const auto* p = static_cast<const uint8_t*>(data.Scan0);
  const uint8_t top[12] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
  EXPECT_EQ(std::memcmp(p, top, 12), 0);
  EXPECT_EQ(p[data.Stride], 11);
  EXPECT_EQ(GdipBitmapUnlockBits(object, &data), Gdiplus::Ok);
  EXPECT_EQ(GdipDisposeImage(object), Gdiplus::Ok);
  EXPECT_EQ(GdipCreateBitmapFromHBITMAP(bitmap, nullptr, &object), Gdiplus::InvalidParameter);  // deleted
}

}  // namespace
