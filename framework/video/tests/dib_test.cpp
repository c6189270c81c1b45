// Bitmap headers, ".bmp" files read and written, memory bitmaps.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cstring>
#include <string>
#include <vector>

#include "picturefiles.h"
#include "runtime/mediaformat.h"
#include "testsupport.h"
#include "video/dib.h"

namespace {

using Bytes = std::vector<uint8_t>;
using caldre::test::FileWrite;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

BITMAPINFOHEADER Header(LONG w, LONG h, WORD bits, DWORD compression = BI_RGB) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = w;
  header.biHeight = h;
  header.biPlanes = 1;
  header.biBitCount = bits;
  header.biCompression = compression;
  return header;
}

TEST(Dib, HeaderValidation) {
  struct Case {
    const char* what;
    BITMAPINFOHEADER header;
    bool valid;
    DWORD size;  // biSizeImage after a valid check
  } cases[] = {
      {"RGB32", Header(3, 2, 32), true, 24},
      {"RGB24 pads its rows", Header(3, -2, 24), true, 24},
      {"RGB565", Header(3, 2, 16, BI_BITFIELDS), true, 16},
      {"UYVY by its FOURCC", Header(4, 2, 16, eKXCC_UYVY), true, 16},
      {"UYVY of an odd width", Header(3, 2, 16, eKXCC_UYVY), false, 0},
      {"I420", Header(4, 4, 12, 0x30323449), true, 24},
      {"I420 of an odd height", Header(4, 3, 12, 0x30323449), false, 0},
      {"8 bits", Header(3, 2, 8), false, 0},
      {"an unknown FOURCC", Header(3, 2, 32, 0x31323334), false, 0},
      {"width 0", Header(0, 2, 32), false, 0},
      {"negative width", Header(-3, 2, 32), false, 0},
      {"height 0", Header(3, 0, 32), false, 0},
      {"the smallest height", Header(3, INT32_MIN, 32), false, 0},
      {"beyond the frame limits", Header(20000, 2, 32), false, 0},
  };
  for (Case& c : cases) {
    BITMAPINFOHEADER h = c.header;
    h.biSizeImage = 7;
    EXPECT_EQ(video::BitmapInfoHeaderValidate(&h), c.valid) << c.what;
    EXPECT_EQ(h.biSizeImage, c.valid ? c.size : 7u) << c.what;
  }
  BITMAPINFOHEADER h = Header(3, 2, 32);
  h.biClrUsed = 1;
  EXPECT_FALSE(video::BitmapInfoHeaderValidate(&h));
  h = Header(3, 2, 32);
  h.biPlanes = 2;
  EXPECT_FALSE(video::BitmapInfoHeaderValidate(&h));
  h = Header(3, 2, 32);
  h.biSize = 39;
  EXPECT_FALSE(video::BitmapInfoHeaderValidate(&h));
  EXPECT_FALSE(video::BitmapInfoHeaderValidate(nullptr));
}

// A file of a 40-byte header, `extra` bytes and the pixels; bfSize as given
// (0: the true size).
Bytes BmpFile(const BITMAPINFOHEADER& h, const Bytes& extra, const Bytes& pixels, uint32_t bfSize = 0) {
  Bytes b(14 + 40);
  const uint32_t off = static_cast<uint32_t>(54 + extra.size());
  const uint32_t size = bfSize ? bfSize : static_cast<uint32_t>(off + pixels.size());
  const BITMAPFILEHEADER fh{0x4D42, size, 0, 0, off};
  std::memcpy(b.data(), &fh, 14);
  std::memcpy(b.data() + 14, &h, 40);
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

Bytes Masks(uint32_t r, uint32_t g, uint32_t b) {
  Bytes m(12);
  std::memcpy(m.data(), &r, 4), std::memcpy(m.data() + 4, &g, 4), std::memcpy(m.data() + 8, &b, 4);
  return m;
}

TEST(Dib, BmpFilesReadAndWritten) {
  const std::string dir = caldre::test::MakeTempDir("dib");
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  struct Case {
    const char* what;
    Bytes file;
    HRESULT hr;
  } cases[] = {
      {"32 bits bottom-up", BmpFile(Header(3, 2, 32), {}, pixels), S_OK},
      {"32 bits top-down", BmpFile(Header(3, -2, 32), {}, pixels), S_OK},
      {"standard masks", BmpFile(Header(3, 2, 32, BI_BITFIELDS), Masks(0xFF0000, 0xFF00, 0xFF), pixels), S_OK},
      {"masks in another order", BmpFile(Header(3, 2, 32, BI_BITFIELDS), Masks(0xFF, 0xFF00, 0xFF0000), pixels),
       E_FAIL},
      {"file shorter than its pixels", BmpFile(Header(3, 2, 32), {}, Bytes(pixels.begin(), pixels.end() - 1), 54 + 24),
       E_FAIL},
      {"bfSize shorter than the pixels", BmpFile(Header(3, 2, 32), {}, pixels, 60), E_FAIL},
      {"8 bits", BmpFile(Header(3, 2, 8), {}, pixels), E_FAIL},
      {"not BM", Bytes{'P', 'K', 3, 4}, E_FAIL},
  };
  for (const Case& c : cases) {
    FileWrite(dir + "/f.bmp", c.file);
    BITMAPINFOHEADER h{};
    BYTE* block = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(video::ReadBmpFile(Wide(dir + "/f.bmp").c_str(), &h, &block), c.hr) << c.what;
    if (FAILED(c.hr)) {
      EXPECT_EQ(block, nullptr) << c.what;
      EXPECT_EQ(h.biSize, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(h.biSizeImage, 24u);
    EXPECT_EQ(Bytes(block, block + 24), pixels) << c.what;
    // Written back and read again: the same header and bytes.
    ASSERT_EQ(video::WriteBmpFile(Wide(dir + "/w.bmp").c_str(), &h, block), S_OK);
    BITMAPINFOHEADER again{};
    BYTE* back = nullptr;
    ASSERT_EQ(video::ReadBmpFile(Wide(dir + "/w.bmp").c_str(), &again, &back), S_OK);
    EXPECT_EQ(again.biHeight, h.biHeight);
    EXPECT_EQ(Bytes(back, back + 24), pixels);
    EXPECT_EQ(caldre::test::FileBytes(dir + "/w.bmp").size(), (h.biCompression == BI_BITFIELDS ? 66u : 54u) + 24);
    CoTaskMemFree(back);
    CoTaskMemFree(block);
  }
  BITMAPINFOHEADER h{};
  BYTE* block = nullptr;
  EXPECT_EQ(video::ReadBmpFile(Wide(dir + "/none.bmp").c_str(), &h, &block), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(video::ReadBmpFile(nullptr, &h, &block), E_INVALIDARG);
  EXPECT_EQ(video::ReadBmpFile(Wide(dir + "/f.bmp").c_str(), nullptr, &block), E_INVALIDARG);
  EXPECT_EQ(video::ReadBmpFile(Wide(dir + "/f.bmp").c_str(), &h, nullptr), E_POINTER);
  const BITMAPINFOHEADER empty = Header(3, 2, 32);
  EXPECT_EQ(video::WriteBmpFile(Wide(dir + "/x.bmp").c_str(), &empty, pixels.data()), E_INVALIDARG);  // biSizeImage 0
  EXPECT_EQ(video::WriteBmpFile(Wide(dir + "/no/such/folder.bmp").c_str(), &h, pixels.data()) != S_OK, true);
}

TEST(Dib, MemoryBitmaps) {
  BITMAPINFO info{};
  info.bmiHeader = Header(5, -3, 24);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  for (int i = 0; i < 16 * 3; ++i) static_cast<uint8_t*>(bits)[i] = static_cast<uint8_t>(i);
  BITMAPINFOHEADER h{};
  BYTE* pixels = nullptr;
  ASSERT_EQ(video::DibFromBitmap(bitmap, &h, &pixels), S_OK);
  EXPECT_EQ(h.biWidth, 5);
  EXPECT_EQ(h.biHeight, -3);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
  ASSERT_EQ(h.biSizeImage, 48u);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(std::memcmp(pixels + 16 * y, static_cast<uint8_t*>(bits) + 16 * y, 15), 0) << y;
    EXPECT_EQ(pixels[16 * y + 15], 0) << "padding";
  }
  CoTaskMemFree(pixels);
  EXPECT_EQ(video::DibFromBitmap(bitmap, &h, nullptr), S_OK);
  EXPECT_EQ(video::DibFromBitmap(bitmap, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(video::DibFromBitmap(nullptr, &h, &pixels), E_INVALIDARG);
  DeleteObject(bitmap);
  EXPECT_EQ(video::DibFromBitmap(bitmap, &h, &pixels), E_FAIL);
}

}  // namespace
