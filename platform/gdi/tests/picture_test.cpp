// The picture decoders behind the GDI+ objects, against ffmpeg's decode of
// the same files (PNG, JPEG, BMP, TIFF in their colour types and depths,
// odd sizes), GIFs and a two-page TIFF written here with giflib and libtiff,
// BMP bytes written by hand (RLE, bit fields, palettes), and pictures whose
// headers lie or whose data ends early; then the flat calls over them.
#include <gtest/gtest.h>

#include <gdiplus.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gdi/imagedecode.h"
#include "picturefiles.h"
#include "testsupport.h"

namespace {

using caldre::gdi::ImageDecoder;
using caldre::gdi::ImageDecoderOpen;
using caldre::test::FileBytes;
using caldre::test::FileWrite;
using Bytes = std::vector<uint8_t>;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Opens and decodes frame `frame` of the bytes; the status of whichever step
// failed.
Gdiplus::Status DecodeBytes(const Bytes& file, Bytes* bgra, uint32_t* w = nullptr, uint32_t* h = nullptr,
                            uint32_t frame = 0) {
  std::unique_ptr<ImageDecoder> decoder;
  const Gdiplus::Status open = ImageDecoderOpen(file.data(), file.size(), &decoder);
  if (open != Gdiplus::Ok) return open;
  const uint32_t width = decoder->Width(frame), height = decoder->Height(frame);
  if (w) *w = width;
  if (h) *h = height;
  bgra->assign(static_cast<size_t>(width) * height * 4, 0xCD);
  return decoder->Decode(frame, bgra->data(), static_cast<size_t>(width) * 4);
}

::testing::AssertionResult Near(const Bytes& got, const Bytes& want, int tolerance) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(static_cast<int>(got[i]) - want[i]) > tolerance)
      return ::testing::AssertionFailure() << "byte " << i << " (pixel " << i / 4 << ", channel " << i % 4
                                           << "): " << int(got[i]) << " against " << int(want[i]);
  }
  return ::testing::AssertionSuccess();
}

// Files made by ffmpeg in one format each, at odd sizes, decoded by us and by
// ffmpeg to B, G, R, A.
TEST(Pictures, AgreeWithFfmpeg) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh)";
  const std::string dir = caldre::test::MakeTempDir("pic");
  struct Case {
    const char* name;
    const char* source;  // "alpha" or "smooth"
    const char* args;
    int tolerance;
    // How ours differs by design: 32-bit BI_RGB bitmaps are opaque (their
    // fourth byte is no alpha); 4-bit fields widen by repeating their bits
    // (15 is 255) where ffmpeg shifts (15 is 240).
    enum { kSame, kOpaque, kWidened4 } differs = kSame;
  } cases[] = {
      {"rgba.png", "alpha", "-pix_fmt rgba", 0},
      {"rgb24.png", "alpha", "-pix_fmt rgb24", 0},
      {"gray.png", "alpha", "-pix_fmt gray", 0},
      {"pal8.png", "alpha", "-pix_fmt pal8", 0},  // palette with alpha (tRNS)
      {"ya8.png", "alpha", "-pix_fmt ya8", 0},
      {"monob.png", "alpha", "-pix_fmt monob", 0},
      {"rgba64.png", "alpha", "-pix_fmt rgba64be", 1},  // 16 bits to 8: rounding differs by one
      {"gray16.png", "alpha", "-pix_fmt gray16be", 1},
      {"yuv444.jpg", "smooth", "-pix_fmt yuvj444p -q:v 2", 2},
      {"gray.jpg", "smooth", "-pix_fmt gray -q:v 2", 2},
      {"bgr24.bmp", "alpha", "-pix_fmt bgr24", 0},
      {"bgra.bmp", "alpha", "-pix_fmt bgra", 0, Case::kOpaque},
      {"pal8.bmp", "alpha", "-pix_fmt pal8", 0},
      {"rgb4.bmp", "alpha", "-pix_fmt rgb4_byte", 0},
      {"monob.bmp", "alpha", "-pix_fmt monob", 0},
      {"rgb555.bmp", "alpha", "-pix_fmt rgb555le", 0},
      {"rgb565.bmp", "alpha", "-pix_fmt rgb565le", 0},  // bit fields
      {"rgb444.bmp", "alpha", "-pix_fmt rgb444le", 0, Case::kWidened4},
      {"rgba-lzw.tif", "alpha", "-pix_fmt rgba -compression_algo lzw", 0},
      {"rgb24-deflate.tif", "alpha", "-pix_fmt rgb24 -compression_algo deflate", 0},
      {"gray-raw.tif", "alpha", "-pix_fmt gray -compression_algo raw", 0},
      {"pal8.tif", "alpha", "-pix_fmt pal8", 0},  // through libtiff's RGBA reader
      {"monob.tif", "alpha", "-pix_fmt monob", 0},
  };
  for (int w : {37, 64}) {
    const int h = w == 37 ? 23 : 18;  // odd and 4k + 2 heights
    for (const Case& c : cases) {
      const std::string file = dir + "/" + std::to_string(w) + c.name;
      SCOPED_TRACE(file);
      const std::string source =
          std::string(c.source) == "alpha" ? caldre::test::AlphaSource(w, h) : caldre::test::SmoothSource(w, h);
      if (!caldre::test::Ffmpeg(source, c.args, file)) continue;
      Bytes want = caldre::test::FfmpegBgra(file);
      for (size_t i = 0; i < want.size(); ++i) {
        if (c.differs == Case::kOpaque && i % 4 == 3) want[i] = 255;
        if (c.differs == Case::kWidened4 && i % 4 != 3) want[i] = static_cast<uint8_t>((want[i] >> 4) * 17);
      }
      Bytes got;
      uint32_t gw = 0, gh = 0;
      ASSERT_EQ(DecodeBytes(FileBytes(file), &got, &gw, &gh), Gdiplus::Ok);
      EXPECT_EQ(gw, static_cast<uint32_t>(w));
      EXPECT_EQ(gh, static_cast<uint32_t>(h));
      EXPECT_TRUE(Near(got, want, c.tolerance));
    }
  }
}

// An interlaced PNG (Adam7) with alpha, written here.
TEST(Pictures, InterlacedPng) {
  const int w = 13, h = 11;
  Bytes rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string path = caldre::test::MakeTempDir("png") + "/adam7.png";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows;
  for (int y = 0; y < h; ++y) rows.push_back(rgba.data() + static_cast<size_t>(y) * w * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  Bytes got;
  ASSERT_EQ(DecodeBytes(FileBytes(path), &got), Gdiplus::Ok);
  for (size_t p = 0; p < got.size(); p += 4) {
    ASSERT_EQ(got[p], rgba[p + 2]) << p;  // B from R, G, B, A
    ASSERT_EQ(got[p + 1], rgba[p + 1]);
    ASSERT_EQ(got[p + 2], rgba[p]);
    ASSERT_EQ(got[p + 3], rgba[p + 3]);
  }
}

// A 4 x 3 screen over red, green, blue, white: frame 0 fills it red (delay
// 10, kept), frame 1 puts a 2 x 2 square of green with one transparent
// pixel at (1, 1) (delay 0, cleared to the background afterwards), frame 2 a
// blue pixel at (0, 0) (delay 20, restored afterwards). `interlaced` writes
// frame 0 in the four passes.
std::string WriteGif(const std::string& path) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  EXPECT_NE(gif, nullptr);
  if (!gif) return path;
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 4, 3, 2, 0, map);
  struct Frame {
    int left, top, w, h, delay, disposal, transparent;
    std::vector<GifPixelType> indexes;
  } frames[] = {
      {0, 0, 4, 3, 10, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, std::vector<GifPixelType>(12, 0)},
      {1, 1, 2, 2, 0, DISPOSE_BACKGROUND, 3, {1, 3, 1, 1}},
      {0, 0, 1, 1, 20, DISPOSE_PREVIOUS, NO_TRANSPARENT_COLOR, {2}},
  };
  for (Frame& f : frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, false, nullptr);
    for (int y = 0; y < f.h; ++y) EGifPutLine(gif, f.indexes.data() + y * f.w, f.w);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return path;
}

using Px = std::array<uint8_t, 4>;
Px At(const Bytes& bgra, int w, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * w + x) * 4;
  return {bgra[i], bgra[i + 1], bgra[i + 2], bgra[i + 3]};
}

TEST(Pictures, GifFramesComposeWithDisposalAndTransparency) {
  const Bytes file = FileBytes(WriteGif(caldre::test::MakeTempDir("gif") + "/anim.gif"));
  std::unique_ptr<ImageDecoder> decoder;
  ASSERT_EQ(ImageDecoderOpen(file.data(), file.size(), &decoder), Gdiplus::Ok);
  ASSERT_EQ(decoder->FrameCount(), 3u);
  EXPECT_EQ(decoder->Delays(), (std::vector<uint32_t>{10, 0, 20}));
  const Px red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255}, clear{0, 0, 0, 0};
  auto frame = [&](uint32_t i) {
    Bytes out(4 * 3 * 4);
    EXPECT_EQ(decoder->Decode(i, out.data(), 16), Gdiplus::Ok);
    return out;
  };
  // Frame order 0, 1, 2, then back to 0 and straight to 2.
  for (uint32_t i : {0u, 1u, 2u, 0u, 2u}) {
    SCOPED_TRACE(i);
    const Bytes f = frame(i);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        const bool square = x >= 1 && x <= 2 && y >= 1;
        Px want = red;
        if (i == 1 && square && !(x == 2 && y == 1)) want = green;  // (2, 1) was transparent: red shows
        if (i == 2 && square) want = clear;                         // frame 1 cleared to the background
        if (i == 2 && x == 0 && y == 0) want = blue;
        EXPECT_EQ(At(f, 4, x, y), want) << x << "," << y;
      }
    }
  }
}

TEST(Pictures, InterlacedGifLinesComeInPictureOrder) {
  const std::string path = caldre::test::MakeTempDir("gif") + "/interlaced.gif";
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  const GifColorType colours[4] = {{0, 0, 0}, {80, 80, 80}, {160, 160, 160}, {240, 240, 240}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, 1, 11, 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, 1, 11, true, nullptr);
  for (int y : {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9}) {  // the four passes
    GifPixelType index = static_cast<GifPixelType>(y % 4);
    EGifPutLine(gif, &index, 1);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  Bytes got;
  ASSERT_EQ(DecodeBytes(FileBytes(path), &got), Gdiplus::Ok);
  for (int y = 0; y < 11; ++y) EXPECT_EQ(got[y * 4], (y % 4) * 80) << y;
}

TEST(Pictures, TiffPagesAreFrames) {
  const std::string path = caldre::test::MakeTempDir("tif") + "/pages.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  auto page = [&](uint32_t w, uint32_t h, uint16_t samples, uint16_t photometric, uint8_t seed) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (samples == 2 || samples == 4) {
      const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    Bytes row(static_cast<size_t>(w) * samples);
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(seed + 9 * y + 5 * i);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFWriteDirectory(tif);
  };
  page(3, 2, 3, PHOTOMETRIC_RGB, 10);
  page(5, 4, 2, PHOTOMETRIC_MINISBLACK, 50);
  TIFFClose(tif);
  const Bytes file = FileBytes(path);
  std::unique_ptr<ImageDecoder> decoder;
  ASSERT_EQ(ImageDecoderOpen(file.data(), file.size(), &decoder), Gdiplus::Ok);
  ASSERT_EQ(decoder->FrameCount(), 2u);
  EXPECT_EQ(decoder->Width(0), 3u);
  EXPECT_EQ(decoder->Height(1), 4u);
  EXPECT_FALSE(decoder->HasAlpha(0));
  EXPECT_TRUE(decoder->HasAlpha(1));
  EXPECT_TRUE(decoder->Delays().empty());
  Bytes p0(3 * 2 * 4), p1(5 * 4 * 4);
  ASSERT_EQ(decoder->Decode(1, p1.data(), 20), Gdiplus::Ok);
  ASSERT_EQ(decoder->Decode(0, p0.data(), 12), Gdiplus::Ok);
  // Page 0 pixel (1, 1): R, G, B samples 3..5 of row 1.
  EXPECT_EQ(At(p0, 3, 1, 1), (Px{uint8_t(10 + 9 + 25), uint8_t(10 + 9 + 20), uint8_t(10 + 9 + 15), 255}));
  // Page 1 pixel (2, 3): grey sample 4, alpha sample 5 of row 3, straight.
  const uint8_t grey = static_cast<uint8_t>(50 + 27 + 20), alpha = static_cast<uint8_t>(50 + 27 + 25);
  EXPECT_EQ(At(p1, 5, 2, 3), (Px{grey, grey, grey, alpha}));
}

// --- BMP bytes by hand ----------------------------------------------------

void Put16(Bytes& b, uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// A bitmap file: 14-byte file header, a header of `headerSize` bytes
// (40, or 124 with masks), `extra` (masks or palette), then `data`.
Bytes Bmp(int32_t w, int32_t h, uint16_t bits, uint32_t compression, const Bytes& extra, const Bytes& data,
          uint32_t used = 0, uint32_t headerSize = 40, const uint32_t* masks = nullptr) {
  Bytes b{'B', 'M'};
  const uint32_t off = 14 + headerSize + static_cast<uint32_t>(extra.size());
  Put32(b, off + static_cast<uint32_t>(data.size()));
  Put32(b, 0);
  Put32(b, off);
  Put32(b, headerSize);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, bits);
  Put32(b, compression);
  Put32(b, static_cast<uint32_t>(data.size()));
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, used);
  Put32(b, 0);
  for (uint32_t i = 40; i < headerSize; i += 4) Put32(b, masks && i < 56 ? masks[(i - 40) / 4] : 0);
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Palette entries B, G, R, 0 of index i: (i, 10 i, 100 + i).
Bytes Palette(int n) {
  Bytes p;
  for (int i = 0; i < n; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(10 * i), uint8_t(100 + i), 0});
  return p;
}
Px Entry(int i) { return {uint8_t(i), uint8_t(10 * i), uint8_t(100 + i), 255}; }

TEST(Pictures, BmpRunLengthStreams) {
  const Px t{0, 0, 0, 0};
  // RLE8, 4 x 3, rows from the bottom: three of 1 and end of line; an
  // absolute run 2 1 0 (padded) and end of line; one 2, end of picture.
  const Bytes rle8 = {3, 1, 0, 0, 0, 3, 2, 1, 0, 0, 0, 0, 1, 2, 0, 1};
  Bytes got;
  uint32_t w = 0, h = 0;
  ASSERT_EQ(DecodeBytes(Bmp(4, 3, 8, BI_RLE8, Palette(3), rle8, 3), &got, &w, &h), Gdiplus::Ok);
  const Px want8[3][4] = {{Entry(2), t, t, t}, {Entry(2), Entry(1), Entry(0), t}, {Entry(1), Entry(1), Entry(1), t}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(At(got, 4, x, y), want8[y][x]) << x << "," << y;
  // A move (dx 2, dy 1) from the first row's start, then a run of two.
  const Bytes moved = {0, 2, 2, 1, 2, 1, 0, 1};
  ASSERT_EQ(DecodeBytes(Bmp(4, 3, 8, BI_RLE8, Palette(3), moved, 3), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 4, 2, 1), Entry(1));
  EXPECT_EQ(At(got, 4, 3, 1), Entry(1));
  EXPECT_EQ(At(got, 4, 1, 1), t);
  // RLE4, 5 x 1: a run alternating 1 and 2, across the pixel count.
  ASSERT_EQ(DecodeBytes(Bmp(5, 1, 4, BI_RLE4, Palette(3), {5, 0x12, 0, 1}, 3), &got), Gdiplus::Ok);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(At(got, 5, x, 0), Entry(x % 2 ? 2 : 1));
  // RLE4 absolute run of three nibbles (two bytes, already even).
  ASSERT_EQ(DecodeBytes(Bmp(3, 1, 4, BI_RLE4, Palette(3), {0, 3, 0x21, 0x00, 0, 1}, 3), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 3, 0, 0), Entry(2));
  EXPECT_EQ(At(got, 3, 1, 0), Entry(1));
  EXPECT_EQ(At(got, 3, 2, 0), Entry(0));
  // Refused: an index beyond the palette, no end mark, an absolute run past
  // the data, RLE with top-down rows.
  EXPECT_EQ(DecodeBytes(Bmp(4, 1, 8, BI_RLE8, Palette(3), {2, 7, 0, 1}, 3), &got), Gdiplus::GenericError);
  EXPECT_EQ(DecodeBytes(Bmp(4, 1, 8, BI_RLE8, Palette(3), {2, 1, 0, 0}, 3), &got), Gdiplus::GenericError);
  EXPECT_EQ(DecodeBytes(Bmp(4, 1, 8, BI_RLE8, Palette(3), {0, 9, 1, 1}, 3), &got), Gdiplus::GenericError);
  EXPECT_EQ(DecodeBytes(Bmp(4, -1, 8, BI_RLE8, Palette(3), {2, 1, 0, 1}, 3), &got), Gdiplus::UnknownImageFormat);
}

TEST(Pictures, BmpBitFieldsAndPalettes) {
  Bytes got;
  // 32 bits with an alpha mask in a V5 header: A in the low byte, then B, G, R.
  const uint32_t masks[4] = {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu};
  const Bytes argb = {0x40, 0x30, 0x20, 0x10, 0xFF, 0x00, 0x80, 0xC0};  // little-endian words 0x10203040, 0xC08000FF
  ASSERT_EQ(DecodeBytes(Bmp(2, -1, 32, BI_BITFIELDS, {}, argb, 0, 124, masks), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 2, 0, 0), (Px{0x30, 0x20, 0x10, 0x40}));
  EXPECT_EQ(At(got, 2, 1, 0), (Px{0x00, 0x80, 0xC0, 0xFF}));
  // 32-bit BI_RGB ignores its fourth byte: opaque.
  ASSERT_EQ(DecodeBytes(Bmp(1, 1, 32, BI_RGB, {}, {1, 2, 3, 0}), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 1, 0, 0), (Px{1, 2, 3, 255}));
  // 16-bit 5-6-5 masks after a plain header; 31 widens to 255.
  Bytes m565;
  Put32(m565, 0xF800), Put32(m565, 0x07E0), Put32(m565, 0x001F);
  ASSERT_EQ(DecodeBytes(Bmp(1, 1, 16, BI_BITFIELDS, m565, {0x1F, 0xF8, 0, 0}), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 1, 0, 0), (Px{255, 0, 255, 255}));
  // A palette of two entries (biClrUsed 2) at 4 bits: index 1 is fine, 5 refuses the picture.
  ASSERT_EQ(DecodeBytes(Bmp(2, 1, 4, BI_RGB, Palette(2), {0x10, 0, 0, 0}, 2), &got), Gdiplus::Ok);
  EXPECT_EQ(At(got, 2, 0, 0), Entry(1));
  EXPECT_EQ(DecodeBytes(Bmp(2, 1, 4, BI_RGB, Palette(2), {0x15, 0, 0, 0}, 2), &got), Gdiplus::GenericError);
}

TEST(Pictures, LyingAndBrokenHeadersAreRefused) {
  Bytes got;
  const Bytes row4 = {1, 2, 3, 0};
  struct Case {
    const char* what;
    Bytes file;
    Gdiplus::Status status;
  } cases[] = {
      {"rows beyond the data", Bmp(4, 4, 24, BI_RGB, {}, Bytes(20)), Gdiplus::UnknownImageFormat},
      {"more than 2^28 pixels", Bmp(1 << 15, (1 << 13) + 1, 24, BI_RGB, {}, row4), Gdiplus::ValueOverflow},
      {"a width that wraps 32 bits", Bmp(-1, 2, 24, BI_RGB, {}, row4), Gdiplus::UnknownImageFormat},
      {"the smallest height", Bmp(1, INT32_MIN, 24, BI_RGB, {}, row4), Gdiplus::ValueOverflow},
      {"depth 2", Bmp(1, 1, 2, BI_RGB, Palette(4), row4), Gdiplus::UnknownImageFormat},
      {"depth 7", Bmp(1, 1, 7, BI_RGB, {}, row4), Gdiplus::UnknownImageFormat},
      {"JPEG inside", Bmp(1, 1, 24, BI_JPEG, {}, row4), Gdiplus::UnknownImageFormat},
      {"RLE8 at 4 bits", Bmp(1, 1, 4, BI_RLE8, Palette(2), row4), Gdiplus::UnknownImageFormat},
      {"more colours used than the depth has", Bmp(1, 1, 1, BI_RGB, Palette(3), row4, 3), Gdiplus::UnknownImageFormat},
      {"palette beyond the data", Bmp(1, 1, 8, BI_RGB, {}, row4, 200), Gdiplus::UnknownImageFormat},
      {"bit fields at 24 bits", Bmp(1, 1, 24, BI_BITFIELDS, Bytes(12), row4), Gdiplus::UnknownImageFormat},
      {"only the file header", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}, Gdiplus::UnknownImageFormat},
      {"nothing known", Bytes{'X', 'Y', 'Z'}, Gdiplus::UnknownImageFormat},
      {"empty", Bytes{}, Gdiplus::UnknownImageFormat},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBytes(c.file, &got), c.status) << c.what;
  // Pixel data that starts before the header ends.
  Bytes early = Bmp(1, 1, 24, BI_RGB, {}, row4);
  early[10] = 20;
  EXPECT_EQ(DecodeBytes(early, &got), Gdiplus::UnknownImageFormat);
  // A GIF screen above 2^28 pixels.
  const Bytes hugeGif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, ';'};
  EXPECT_EQ(DecodeBytes(hugeGif, &got), Gdiplus::ValueOverflow);
  // A GIF with a screen and no frame.
  const Bytes emptyGif = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, ';'};
  EXPECT_EQ(DecodeBytes(emptyGif, &got), Gdiplus::UnknownImageFormat);
}

TEST(Pictures, TruncatedFilesAreRefused) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh)";
  const std::string dir = caldre::test::MakeTempDir("cut");
  for (const char* name : {"a.png", "a.jpg", "a.bmp", "a.tif", "a.gif"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    ASSERT_TRUE(caldre::test::Ffmpeg(caldre::test::SmoothSource(64, 48), "", file));
    Bytes bytes = FileBytes(file);
    for (size_t keep : {bytes.size() / 2, bytes.size() * 9 / 10, size_t{20}}) {
      Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      Bytes got;
      EXPECT_NE(DecodeBytes(cut, &got), Gdiplus::Ok) << keep << " of " << bytes.size() << " bytes";
    }
  }
}

// --- The flat calls ---------------------------------------------------------

TEST(Gdiplus, FramesDelaysAndLocks) {
  const std::string path = WriteGif(caldre::test::MakeTempDir("flat") + "/anim.gif");
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromFile(Wide(path).c_str(), &bitmap), Gdiplus::Ok);
  UINT dims = 0;
  ASSERT_EQ(GdipImageGetFrameDimensionsCount(bitmap, &dims), Gdiplus::Ok);
  ASSERT_EQ(dims, 1u);
  GUID dim{};
  ASSERT_EQ(GdipImageGetFrameDimensionsList(bitmap, &dim, 1), Gdiplus::Ok);
  EXPECT_EQ(std::memcmp(&dim, &FrameDimensionTime, sizeof dim), 0);
  UINT frames = 0;
  EXPECT_EQ(GdipImageGetFrameCount(bitmap, &FrameDimensionPage, &frames), Gdiplus::InvalidParameter);
  ASSERT_EQ(GdipImageGetFrameCount(bitmap, &dim, &frames), Gdiplus::Ok);
  EXPECT_EQ(frames, 3u);
  UINT size = 0;
  ASSERT_EQ(GdipGetPropertyItemSize(bitmap, PropertyTagFrameDelay, &size), Gdiplus::Ok);
  std::vector<uint8_t> item(size);
  auto* property = reinterpret_cast<Gdiplus::PropertyItem*>(item.data());
  ASSERT_EQ(GdipGetPropertyItem(bitmap, PropertyTagFrameDelay, size, property), Gdiplus::Ok);
  ASSERT_EQ(property->length, 12u);
  EXPECT_EQ(property->type, PropertyTagTypeLong);
  const auto* delays = static_cast<const LONG*>(property->value);
  EXPECT_EQ(delays[0], 10);
  EXPECT_EQ(delays[1], 0);
  EXPECT_EQ(delays[2], 20);
  EXPECT_EQ(GdipGetPropertyItemSize(bitmap, PropertyTagLoopCount, &size), Gdiplus::PropertyNotFound);

  // Frame 1 locked straight, premultiplied and opaque; a rectangle of it.
  ASSERT_EQ(GdipImageSelectActiveFrame(bitmap, &dim, 1), Gdiplus::Ok);
  Gdiplus::BitmapData data{};
  ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::Ok);
  EXPECT_EQ(data.Width, 4u);
  EXPECT_EQ(data.Stride, 16);
  EXPECT_EQ(GdipImageSelectActiveFrame(bitmap, &dim, 2), Gdiplus::WrongState);
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::WrongState);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Gdiplus::Ok);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Gdiplus::WrongState);
  ASSERT_EQ(GdipImageSelectActiveFrame(bitmap, &dim, 2), Gdiplus::Ok);
  const GpRect square{1, 1, 2, 2};
  ASSERT_EQ(GdipBitmapLockBits(bitmap, &square, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppPARGB, &data),
            Gdiplus::Ok);
  EXPECT_EQ(data.Width, 2u);
  EXPECT_EQ(data.Stride, 8);
  EXPECT_EQ(At(Bytes(static_cast<uint8_t*>(data.Scan0), static_cast<uint8_t*>(data.Scan0) + 16), 2, 1, 1),
            (Px{0, 0, 0, 0}));
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Gdiplus::Ok);
  const GpRect outside{3, 0, 2, 1};
  EXPECT_EQ(GdipBitmapLockBits(bitmap, &outside, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::InvalidParameter);
  EXPECT_EQ(GdipImageSelectActiveFrame(bitmap, &dim, 3), Gdiplus::InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(bitmap), Gdiplus::Ok);
}

TEST(Gdiplus, PremultipliedLockAndFileErrors) {
  // A 2 x 1 straight picture: (200, 100, 50, 128) and (255, 255, 255, 0).
  const uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  const Bytes bmp = Bmp(2, -1, 32, BI_BITFIELDS, {}, {200, 100, 50, 128, 255, 255, 255, 0}, 0, 124, masks);
  const std::string dir = caldre::test::MakeTempDir("flat");
  FileWrite(dir + "/alpha.bmp", bmp);
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromFile(Wide(dir + "/alpha.bmp").c_str(), &bitmap), Gdiplus::Ok);
  Gdiplus::PixelFormat format = 0;
  EXPECT_EQ(GdipGetImagePixelFormat(bitmap, &format), Gdiplus::Ok);
  EXPECT_EQ(format, Gdiplus::PixelFormat32bppARGB);
  Gdiplus::BitmapData data{};
  ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppPARGB, &data),
            Gdiplus::Ok);
  const auto* p = static_cast<const uint8_t*>(data.Scan0);
  // round(c a / 255): 200 x 128 / 255 = 100.39, 100 x 128 / 255 = 50.2, 50 x 128 / 255 = 25.1.
  const uint8_t want[8] = {100, 50, 25, 128, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p, want, 8), 0);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Gdiplus::Ok);
  ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppRGB, &data),
            Gdiplus::Ok);
  EXPECT_EQ(static_cast<const uint8_t*>(data.Scan0)[3], 255);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Gdiplus::Ok);
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeWrite, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::NotImplemented);
  EXPECT_EQ(GdipDisposeImage(bitmap), Gdiplus::Ok);

  EXPECT_EQ(GdipCreateBitmapFromFile(Wide(dir + "/missing.png").c_str(), &bitmap), Gdiplus::Win32Error);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(bitmap, nullptr);
  FileWrite(dir + "/text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  EXPECT_EQ(GdipCreateBitmapFromFile(Wide(dir + "/text.png").c_str(), &bitmap), Gdiplus::UnknownImageFormat);
  // A picture whose data is broken opens and refuses its lock.
  Bytes broken = Bmp(4, 1, 8, BI_RLE8, Palette(3), {2, 7, 0, 1}, 3);
  FileWrite(dir + "/broken.bmp", broken);
  ASSERT_EQ(GdipCreateBitmapFromFile(Wide(dir + "/broken.bmp").c_str(), &bitmap), Gdiplus::Ok);
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data),
            Gdiplus::GenericError);
  EXPECT_EQ(GdipDisposeImage(bitmap), Gdiplus::Ok);
}

}  // namespace
