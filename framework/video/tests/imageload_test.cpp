// Still pictures into frames: the direct readers and GDI+ through the same
// entry, against ffmpeg's decode of the same files; animated GIF frame times;
// the formats each road gives; refusals.
#include <gtest/gtest.h>

#include <gif_lib.h>
#include <objbase.h>

#include <cstring>
#include <string>
#include <vector>

#include "picturefiles.h"
#include "testsupport.h"
#include "video/imageload.h"

namespace {

using Bytes = std::vector<uint8_t>;
using caldre::test::FileBytes;
using caldre::test::FileWrite;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A frame's pixels as top-down B, G, R, A.
Bytes TopDown(const video::ImageFrame& f) {
  const int w = f.layout.width, h = f.layout.height < 0 ? -f.layout.height : f.layout.height;
  const size_t row = static_cast<size_t>(w) * 4;  // 32-bit frames
  Bytes out;
  for (int y = 0; y < h; ++y) {
    const int memoryRow = f.layout.height < 0 ? y : h - 1 - y;
    const uint8_t* p = f.pixels.Data() + memoryRow * row;
    out.insert(out.end(), p, p + row);
  }
  return out;
}

// ffmpeg's straight B, G, R, A premultiplied as GDI+ does.
Bytes Premultiplied(Bytes b) {
  for (size_t i = 0; i < b.size(); i += 4)
    for (int c = 0; c < 3; ++c) b[i + c] = static_cast<uint8_t>((b[i + c] * b[i + 3] + 127) / 255);
  return b;
}

TEST(ImageLoad, EveryRoadAgainstFfmpeg) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh)";
  const std::string dir = caldre::test::MakeTempDir("load");
  const int w = 37, h = 22;
  struct Case {
    const char* name;
    const char* args;
    uint32_t format;
    int tolerance;
    bool premultiplies;  // the direct BMP road hands out the bytes as stored
  } cases[] = {
      {"a.png", "-pix_fmt rgba", eKXCC_ARGB32, 0, true},
      {"b.PNG", "-pix_fmt rgba", eKXCC_ARGB32, 0, true},  // capitals keep alpha
      {"c.Tif", "-pix_fmt rgba -c:v tiff", eKXCC_ARGB32, 0, true},
      {"d.jpg", "-pix_fmt yuvj444p -q:v 2", eKXCC_RGB32, 2, true},
      {"e.bmp", "-pix_fmt bgr24", eKXCC_RGB32, 0, true},   // 24 bits: through GDI+
      {"f.bmp", "-pix_fmt bgra", eKXCC_ARGB32, 0, false},  // 32 bits: read directly, alpha as stored
      {"g.tga", "-c:v targa -pix_fmt bgra", eKXCC_ARGB32, 0, true},
      {"h.TGA", "-c:v targa -pix_fmt bgr24 -rle 0", eKXCC_ARGB32, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name;
    const std::string source = std::string(c.name).find(".jpg") != std::string::npos ? caldre::test::SmoothSource(w, h)
                                                                                     : caldre::test::AlphaSource(w, h);
    ASSERT_TRUE(caldre::test::Ffmpeg(source, c.args, file));
    const Bytes want = caldre::test::FfmpegBgra(file);
    for (bool straight : {true, false}) {
      video::ImageFrameList frames;
      ASSERT_EQ(video::LoadImageFrames(Wide(file).c_str(), nullptr, straight, frames, false), S_OK);
      ASSERT_EQ(frames.Count(), 1);
      const video::ImageFrame& f = frames.At(0);
      EXPECT_EQ(static_cast<uint32_t>(f.layout.fcc), c.format);
      EXPECT_EQ(f.layout.width, w);
      EXPECT_EQ(f.layout.height, h);  // positive: bottom-up rows
      EXPECT_EQ(f.layout.rowPixels, w);
      EXPECT_EQ(f.duration, 0u);
      EXPECT_EQ(f.start, 0u);
      EXPECT_EQ(f.pixels.SizeGet(), static_cast<uint32_t>(w * h * 4));
      const Bytes expected = straight || !c.premultiplies ? want : Premultiplied(want);
      const Bytes got = TopDown(f);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // GDI+ and the TGA reader premultiply with rounding (1 of 255).
        const int tolerance = c.tolerance + (straight ? 0 : 1);
        ASSERT_NEAR(got[i], expected[i], tolerance) << "byte " << i << (straight ? " straight" : " premultiplied");
      }
    }
  }
}

TEST(ImageLoad, TopDownBmpKeepsItsSign) {
  const std::string dir = caldre::test::MakeTempDir("sign");
  // A 2 x 2 top-down 32-bit bitmap, read directly.
  Bytes file(54);
  BITMAPFILEHEADER fh{0x4D42, 54 + 16, 0, 0, 54};
  BITMAPINFOHEADER ih{};
  ih.biSize = 40, ih.biWidth = 2, ih.biHeight = -2, ih.biPlanes = 1, ih.biBitCount = 32;
  std::memcpy(file.data(), &fh, 14);
  std::memcpy(file.data() + 14, &ih, 40);
  for (int i = 0; i < 16; ++i) file.push_back(static_cast<uint8_t>(i));
  FileWrite(dir + "/top.bmp", file);
  video::ImageFrameList frames;
  ASSERT_EQ(video::LoadImageFrames(Wide(dir + "/top.bmp").c_str(), nullptr, false, frames, false), S_OK);
  EXPECT_EQ(frames.At(0).layout.height, -2);
  EXPECT_EQ(frames.At(0).layout.fcc, static_cast<INT32>(eKXCC_ARGB32));
  EXPECT_EQ(std::memcmp(frames.At(0).pixels.Data(), file.data() + 54, 16), 0);  // as stored, never premultiplied
}

TEST(ImageLoad, AnimatedGifTimes) {
  const std::string path = caldre::test::MakeTempDir("gif") + "/anim.gif";
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  const GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 3, 2, 1, 0, map);
  for (int delay : {10, 0, 20}) {
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, delay, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    EGifPutImageDesc(gif, 0, 0, 3, 2, false, nullptr);
    GifPixelType row[3] = {static_cast<GifPixelType>(delay == 0), 0, 1};
    EGifPutLine(gif, row, 3);
    EGifPutLine(gif, row, 3);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  video::ImageFrameList frames;
  ASSERT_EQ(video::LoadImageFrames(Wide(path).c_str(), nullptr, true, frames, false), S_OK);
  ASSERT_EQ(frames.Count(), 3);
  const uint64_t durations[3] = {1000000, 0, 2000000}, starts[3] = {0, 1000000, 1400000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames.At(i).duration, durations[i]) << i;
    EXPECT_EQ(frames.At(i).start, starts[i]) << i;
    EXPECT_EQ(frames.At(i).layout.fcc, static_cast<INT32>(eKXCC_RGB32));  // ".gif" has no alpha format
  }
  // Frame 1's first pixel is blue; rows are bottom-up, so it is the last row's.
  const uint8_t* bottomLeftOfTop = frames.At(1).pixels.Data() + 3 * 4;
  EXPECT_EQ(bottomLeftOfTop[0], 255);
  // The first frame only, moved to the caller.
  CBLOBHolder<CCoTaskAlloc> block;
  PixelLayout layout{};
  ASSERT_EQ(video::LoadImageFirstFrame(Wide(path).c_str(), nullptr, false, block, &layout), S_OK);
  EXPECT_EQ(layout.width, 3);
  EXPECT_EQ(block.SizeGet(), 24u);
}

TEST(ImageLoad, Refusals) {
  const std::string dir = caldre::test::MakeTempDir("refuse");
  video::ImageFrameList frames;
  EXPECT_EQ(video::LoadImageFrames(Wide(dir + "/missing.png").c_str(), nullptr, true, frames, false),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  FileWrite(dir + "/text.png", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(video::LoadImageFrames(Wide(dir + "/text.png").c_str(), nullptr, true, frames, false), E_INVALIDARG);
  // A TGA the reader refuses falls through to GDI+, which reads no TGA.
  FileWrite(dir + "/bad.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 8, 0, 1});
  EXPECT_EQ(video::LoadImageFrames(Wide(dir + "/bad.tga").c_str(), nullptr, true, frames, false), E_INVALIDARG);
  // A BMP of more than 2^28 pixels: E_FAIL.
  Bytes huge(54);
  BITMAPFILEHEADER fh{0x4D42, 58, 0, 0, 54};
  BITMAPINFOHEADER ih{};
  ih.biSize = 40, ih.biWidth = 1 << 15, ih.biHeight = (1 << 13) + 1, ih.biPlanes = 1, ih.biBitCount = 24;
  std::memcpy(huge.data(), &fh, 14);
  std::memcpy(huge.data() + 14, &ih, 40);
  huge.insert(huge.end(), 4, 0);
  FileWrite(dir + "/huge.bmp", huge);
  EXPECT_EQ(video::LoadImageFrames(Wide(dir + "/huge.bmp").c_str(), nullptr, true, frames, false), E_FAIL);
  // A BMP whose palette index lies outside the palette: E_FAIL (the frame cannot be locked).
  Bytes paletted(54);
  fh = BITMAPFILEHEADER{0x4D42, 54 + 8 + 4, 0, 0, 54 + 8};
  ih.biWidth = 1, ih.biHeight = 1, ih.biBitCount = 8, ih.biClrUsed = 2;
  std::memcpy(paletted.data(), &fh, 14);
  std::memcpy(paletted.data() + 14, &ih, 40);
  paletted.insert(paletted.end(), {1, 2, 3, 0, 4, 5, 6, 0, 9, 0, 0, 0});
  FileWrite(dir + "/index.bmp", paletted);
  EXPECT_EQ(video::LoadImageFrames(Wide(dir + "/index.bmp").c_str(), nullptr, true, frames, false), E_FAIL);
  EXPECT_EQ(frames.Count(), 0);
  CBLOBHolder<CCoTaskAlloc> block;
  PixelLayout layout{};
  EXPECT_EQ(video::LoadImageFirstFrame(Wide(dir + "/missing.png").c_str(), nullptr, true, block, &layout),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(block.Data(), nullptr);
}

TEST(ImageLoad, MemoryBitmapsAndSmallHelpers) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 2;
  info.bmiHeader.biHeight = 2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  video::ImageFrameList frames;
  ASSERT_EQ(video::LoadImageFrames(nullptr, bitmap, true, frames, false), S_OK);
  EXPECT_EQ(frames.At(0).layout.fcc, static_cast<INT32>(eKXCC_RGB24));
  EXPECT_EQ(frames.At(0).pixels.SizeGet(), 16u);
  DeleteObject(bitmap);

  const std::string dir = caldre::test::MakeTempDir("time");
  FileWrite(dir + "/a.bin", {1});
  EXPECT_GT(video::FileLastWriteTime(Wide(dir + "/a.bin").c_str()), 0);
  EXPECT_EQ(video::FileLastWriteTime(Wide(dir + "/none").c_str()), -1);
  EXPECT_EQ(video::FileSizeGet(Wide(dir + "/a.bin").c_str()), 1);
  EXPECT_EQ(video::FileSizeGet(Wide(dir + "/none").c_str()), -1);

  const PixelLayout layout{static_cast<INT32>(eKXCC_RGB24), 3, -2, 0};
  const K_VID_PROPS props = video::VidPropsFromLayout(&layout);
  EXPECT_EQ(props.fccType, eKXCC_RGB24);
  EXPECT_EQ(props.nHeight, -2);
  EXPECT_EQ(props.nRowBytes, 12);
  EXPECT_EQ(video::VidPropsFromLayout(nullptr).nWidth, 0);
}

}  // namespace
