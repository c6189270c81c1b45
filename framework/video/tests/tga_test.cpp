// TGA pictures into bitmaps: files made by ffmpeg (raw and run-length, 32,
// 24 and 16 bits, colour-mapped) against ffmpeg's own decode, the header
// rules and the conversion rules on files written byte by byte, and the
// conversion to BMP files.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cstring>
#include <string>
#include <vector>

#include "picturefiles.h"
#include "testsupport.h"
#include "video/dib.h"
#include "video/tga.h"

namespace {

using Bytes = std::vector<uint8_t>;
using caldre::test::FileBytes;
using caldre::test::FileWrite;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A TGA file: the 18-byte header, the colour map and the data.
Bytes Tga(uint8_t type, uint16_t w, uint16_t h, uint8_t depth, uint8_t descriptor, const Bytes& data,
          uint8_t mapType = 0, uint16_t mapLength = 0, uint8_t mapBits = 0, const Bytes& map = {},
          uint8_t idLength = 0) {
  Bytes b = {idLength,
             mapType,
             type,
             0,
             0,
             static_cast<uint8_t>(mapLength & 0xFF),
             static_cast<uint8_t>(mapLength >> 8),
             mapBits,
             0,
             0,
             0,
             0,
             static_cast<uint8_t>(w & 0xFF),
             static_cast<uint8_t>(w >> 8),
             static_cast<uint8_t>(h & 0xFF),
             static_cast<uint8_t>(h >> 8),
             depth,
             descriptor};
  b.insert(b.end(), idLength, 'i');
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Converts bytes of a TGA file; the status of whichever step failed.
HRESULT ConvertBytes(const Bytes& file, uint32_t layout, Bytes* out, Bytes* alpha = nullptr) {
  video::TgaImage image;
  HRESULT hr = image.Read(file.data(), file.size());
  if (FAILED(hr)) return hr;
  const int bytes = layout == eKXCC_RGB24 ? 3 : 4;
  out->assign(static_cast<size_t>((bytes * image.Width() + 3) & ~3) * image.Height(), 0xCD);
  if (alpha) alpha->assign(static_cast<size_t>((image.Width() + 3) & ~3) * image.Height(), 0xCD);
  return image.Convert(layout, out->data(), alpha ? alpha->data() : nullptr);
}

// Bottom-up rows of `rowBytes` as top-down B, G, R, A (3-byte pixels get 255).
Bytes TopDownBgra(const Bytes& rows, int w, int h, int pixelBytes) {
  const size_t rowBytes = static_cast<size_t>((pixelBytes * w + 3) & ~3);
  Bytes out;
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rows.data() + y * rowBytes + x * pixelBytes;
      out.insert(out.end(), {p[0], p[1], p[2], pixelBytes == 4 ? p[3] : uint8_t(255)});
    }
  }
  return out;
}

TEST(Tga, AgreesWithFfmpeg) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh)";
  const std::string dir = caldre::test::MakeTempDir("tga");
  struct Case {
    const char* pixfmt;
    bool colourOnly;  // 16 bits: ours shifts the 5-bit components (31 is 248), ffmpeg widens them
  } cases[] = {{"bgra", false}, {"bgr24", false}, {"pal8", false}, {"rgb555le", true}};
  for (int w : {37, 64}) {
    const int h = w == 37 ? 23 : 18;
    for (const Case& c : cases) {
      for (int rle : {0, 1}) {
        const std::string file = dir + "/" + std::to_string(w) + c.pixfmt + (rle ? "-rle" : "") + ".tga";
        SCOPED_TRACE(file);
        ASSERT_TRUE(caldre::test::Ffmpeg(
            caldre::test::AlphaSource(w, h),
            std::string("-c:v targa -pix_fmt ") + c.pixfmt + " -rle " + std::to_string(rle), file));
        const Bytes want = caldre::test::FfmpegBgra(file);
        BITMAPINFOHEADER header{};
        BYTE* pixels = nullptr;
        ASSERT_EQ(video::LoadTgaAsDib(Wide(file).c_str(), eKXCC_ARGB32, &header, &pixels, nullptr, false), S_OK);
        EXPECT_EQ(header.biWidth, w);
        EXPECT_EQ(header.biHeight, h);
        EXPECT_EQ(header.biSizeImage, static_cast<DWORD>(w * h * 4));
        const Bytes got = TopDownBgra(Bytes(pixels, pixels + header.biSizeImage), w, h, 4);
        CoTaskMemFree(pixels);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          if (c.colourOnly && i % 4 == 3) continue;
          const int expected = c.colourOnly ? want[i] & 0xF8 : want[i];
          ASSERT_EQ(got[i], expected) << "byte " << i;
        }
      }
    }
  }
}

TEST(Tga, HeaderRulesRefuseTheFile) {
  const Bytes pixel = {1, 2, 3, 4};
  const Bytes map = {10, 20, 30};
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"type 0", Tga(0, 1, 1, 32, 0, pixel)},
      {"type 4", Tga(4, 1, 1, 32, 0, pixel)},
      {"type 8", Tga(8, 1, 1, 32, 0, pixel)},
      {"type 12", Tga(12, 1, 1, 32, 0, pixel)},
      {"true colour with a colour map", Tga(2, 1, 1, 32, 0, pixel, 1, 1, 24, map)},
      {"colour-mapped without a map", Tga(1, 1, 1, 8, 0, {0})},
      {"width 0", Tga(2, 0, 1, 32, 0, pixel)},
      {"height 0", Tga(2, 1, 0, 32, 0, pixel)},
      {"depth 0", Tga(2, 1, 1, 0, 0, pixel)},
      {"depth 33", Tga(2, 1, 1, 33, 0, pixel)},
      {"depth 8 true colour", Tga(2, 1, 1, 8, 0, pixel)},
      {"map entries of 0 bits", Tga(1, 1, 1, 8, 0, {0}, 1, 1, 0, {})},
      {"map of no entries", Tga(1, 1, 1, 8, 0, {0}, 1, 0, 24, {})},
      {"map entries of 40 bits", Tga(1, 1, 1, 8, 0, {0}, 1, 1, 40, {1, 2, 3, 4, 5})},
      {"map entries of 8 bits", Tga(1, 1, 1, 8, 0, {0}, 1, 1, 8, {7})},
      {"24-bit indexes", Tga(1, 1, 1, 24, 0, {0, 0, 0}, 1, 1, 24, map)},
      {"map beyond the file", Tga(1, 1, 1, 8, 0, {}, 1, 300, 24, map)},
      {"ID beyond the file", Tga(2, 1, 1, 32, 0, {})},
      {"pixels beyond the file", Tga(2, 2, 2, 32, 0, pixel)},
      {"2^28 pixels and more", Tga(2, 65535, 65535, 32, 0, pixel)},
      {"a run past the last pixel", Tga(10, 2, 1, 32, 0, {0x82, 1, 2, 3, 4})},
      {"a raw packet past the data", Tga(10, 2, 1, 32, 0, {0x01, 1, 2, 3, 4})},
      {"packets that stop early", Tga(10, 3, 1, 32, 0, {0x81, 1, 2, 3, 4})},
      {"less than a header", Bytes{0, 0, 2, 0}},
  };
  cases[17].file[0] = 200;  // an ID longer than the file
  for (const Case& c : cases) {
    video::TgaImage image;
    EXPECT_EQ(image.Read(c.file.data(), c.file.size()), E_FAIL) << c.what;
    EXPECT_EQ(image.Width(), 0) << c.what << ": cleared";
  }
}

TEST(Tga, ConversionRules) {
  Bytes out, alpha;
  // Rows stored from the top (bit 5) and from the bottom give the same bitmap.
  const Bytes rows = {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255};  // 2 x 2, first stored row first
  Bytes flipped(rows.begin() + 8, rows.end());
  flipped.insert(flipped.end(), rows.begin(), rows.begin() + 8);
  Bytes a, b;
  ASSERT_EQ(ConvertBytes(Tga(2, 2, 2, 32, 0x28, rows), eKXCC_ARGB32, &a), S_OK);
  ASSERT_EQ(ConvertBytes(Tga(2, 2, 2, 32, 0x08, flipped), eKXCC_ARGB32, &b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], 3);  // the first bitmap row is the picture's bottom row

  // 16 bits without attribute bits: alpha 0 where bit 15 is clear; the
  // forced alpha plane is 255 throughout; 31 becomes 248 (shifted).
  const Bytes sixteen = {0xFF, 0x7F, 0xFF, 0xFF};  // 0x7FFF, 0xFFFF
  ASSERT_EQ(ConvertBytes(Tga(2, 2, 1, 16, 0, sixteen), eKXCC_ARGB32, &out, &alpha), S_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{248, 248, 248, 0, 248, 248, 248, 255}));
  EXPECT_EQ(alpha[0], 255);
  EXPECT_EQ(alpha[1], 255);
  // ... and with attribute bits the plane follows bit 15.
  ASSERT_EQ(ConvertBytes(Tga(2, 2, 1, 16, 1, sixteen), eKXCC_ARGB32, &out, &alpha), S_OK);
  EXPECT_EQ(alpha[0], 0);
  EXPECT_EQ(alpha[1], 255);
  // 24 bits to ARGB32: alpha 255; to RGB32: 0; RGB24 of 3 x 1: rows of 12
  // bytes with zero padding.
  const Bytes three = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(ConvertBytes(Tga(2, 3, 1, 24, 0, three), eKXCC_ARGB32, &out), S_OK);
  EXPECT_EQ(out[3], 255);
  ASSERT_EQ(ConvertBytes(Tga(2, 3, 1, 24, 0, three), eKXCC_RGB32, &out), S_OK);
  EXPECT_EQ(out[7], 0);
  ASSERT_EQ(ConvertBytes(Tga(2, 3, 1, 24, 0, three), eKXCC_RGB24, &out), S_OK);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));

  // Colour-mapped: 8 and 16-bit indexes into 24-bit entries; an index beyond
  // the map refuses the conversion.
  const Bytes map = {10, 20, 30, 40, 50, 60};
  ASSERT_EQ(ConvertBytes(Tga(1, 2, 1, 8, 0, {1, 0}, 1, 2, 24, map), eKXCC_ARGB32, &out), S_OK);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{40, 50, 60, 255, 10, 20, 30, 255}));
  ASSERT_EQ(ConvertBytes(Tga(1, 1, 1, 16, 0, {1, 0}, 1, 2, 24, map), eKXCC_ARGB32, &out), S_OK);
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(ConvertBytes(Tga(1, 2, 1, 8, 0, {1, 2}, 1, 2, 24, map), eKXCC_ARGB32, &out), E_FAIL);
  EXPECT_EQ(ConvertBytes(Tga(1, 1, 1, 16, 0, {0, 1}, 1, 2, 24, map), eKXCC_ARGB32, &out), E_FAIL);

  // Run length: a run and a raw packet crossing the row boundary of 3 x 2.
  const Bytes packets = {0x83, 9, 9, 9, 1, 0x01, 5, 5, 5, 2, 6, 6, 6, 3};
  ASSERT_EQ(ConvertBytes(Tga(10, 3, 2, 32, 0x08, packets), eKXCC_ARGB32, &out), S_OK);
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), (Bytes{9, 9, 9, 1, 5, 5, 5, 2, 6, 6, 6, 3}));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{9, 9, 9, 1}));

  // A TGA 2.0 footer changes nothing; a file of fewer trailing bytes neither.
  Bytes withFooter = Tga(2, 1, 1, 32, 0, {1, 2, 3, 4});
  const Bytes footer = {0,   0,   0,   0,   0,   0,   0,   0,   'T', 'R', 'U', 'E', 'V',
                        'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
  withFooter.insert(withFooter.end(), footer.begin(), footer.end());
  ASSERT_EQ(ConvertBytes(withFooter, eKXCC_ARGB32, &out), S_OK);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));

  // Greyscale reads but does not convert; layouts and destinations checked.
  EXPECT_EQ(ConvertBytes(Tga(3, 1, 1, 8, 0, {7}), eKXCC_ARGB32, &out), E_FAIL);
  video::TgaImage image;
  const Bytes one = Tga(2, 1, 1, 32, 0, {1, 2, 3, 4});
  ASSERT_EQ(image.Read(one.data(), one.size()), S_OK);
  uint8_t block[4];
  EXPECT_EQ(image.Convert(eKXCC_UYVY, block, nullptr), E_INVALIDARG);
  EXPECT_EQ(image.Convert(eKXCC_ARGB32, nullptr, nullptr), E_INVALIDARG);
  image.Clear();
  EXPECT_EQ(image.Convert(eKXCC_ARGB32, block, nullptr), E_FAIL);
}

TEST(Tga, LoadsAsBitmapAndConvertsToBmp) {
  const std::string dir = caldre::test::MakeTempDir("tgabmp");
  // 2 x 1 with attribute bits: (1, 2, 3, a 40) and (4, 5, 6, a 200).
  FileWrite(dir + "/a.tga", Tga(2, 2, 1, 32, 0x08, {1, 2, 3, 40, 4, 5, 6, 200}));
  BITMAPINFOHEADER header{};
  BYTE* pixels = nullptr;
  BYTE* alpha = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(video::LoadTgaAsDib(nullptr, eKXCC_ARGB32, &header, &pixels, nullptr, false), E_INVALIDARG);
  EXPECT_EQ(video::LoadTgaAsDib(Wide(dir + "/a.tga").c_str(), eKXCC_UYVY, &header, &pixels, nullptr, false),
            E_INVALIDARG);
  EXPECT_EQ(video::LoadTgaAsDib(Wide(dir + "/a.tga").c_str(), eKXCC_ARGB32, nullptr, &pixels, nullptr, false),
            E_INVALIDARG);
  EXPECT_EQ(video::LoadTgaAsDib(Wide(dir + "/a.tga").c_str(), eKXCC_ARGB32, &header, nullptr, nullptr, false),
            E_POINTER);
  EXPECT_EQ(video::LoadTgaAsDib(Wide(dir + "/none.tga").c_str(), eKXCC_ARGB32, &header, &pixels, &alpha, false),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(alpha, nullptr);
  ASSERT_EQ(video::LoadTgaAsDib(Wide(dir + "/a.tga").c_str(), eKXCC_RGB24, &header, &pixels, &alpha, false), S_OK);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biSizeImage, 8u);
  ASSERT_NE(alpha, nullptr);  // the file declares attribute bits
  EXPECT_EQ(alpha[0], 40);
  EXPECT_EQ(alpha[1], 200);
  CoTaskMemFree(pixels);
  CoTaskMemFree(alpha);

  ASSERT_EQ(video::ConvertTgaToBmp(Wide(dir + "/a.tga").c_str(), Wide(dir + "/a.bmp").c_str(),
                                   Wide(dir + "/alpha.bmp").c_str()),
            S_OK);
  ASSERT_EQ(video::ReadBmpFile(Wide(dir + "/a.bmp").c_str(), &header, &pixels), S_OK);
  EXPECT_EQ(Bytes(pixels, pixels + 8), (Bytes{1, 2, 3, 40, 4, 5, 6, 200}));
  CoTaskMemFree(pixels);
  ASSERT_EQ(video::ReadBmpFile(Wide(dir + "/alpha.bmp").c_str(), &header, &pixels), S_OK);
  EXPECT_EQ(Bytes(pixels, pixels + 8), (Bytes{40, 40, 40, 40, 200, 200, 200, 200}));
  CoTaskMemFree(pixels);
  EXPECT_EQ(video::ConvertTgaToBmp(Wide(dir + "/a.tga").c_str(), nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
