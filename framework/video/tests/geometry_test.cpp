// Picture geometry: crop texts, the geometry words, the in-place mirror of
// every format, quarter turns, field weave and field views.
#include "video/geometry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pictures.h"
#include "video/framecopy.h"

namespace {

using videotest::Bytes;
using videotest::Name;
using videotest::Noise;
using videotest::Props;
using videotest::ToBgra;


// --- crop texts and words ------------------------------------------------------------

TEST(Geometry, CropRectFromText) {
  struct Case {
    const char16_t* text;
    int32_t w, h;
    bool crop;
    RECT rect;
  };
  const Case cases[] = {
      {u"10", 1920, 1080, true, {10, 10, 1910, 1070}},
      {u"10%", 1920, 1080, true, {192, 108, 1728, 972}},
      {u"8", 720, -576, true, {8, 8, 712, 568}},  // bottom-up: the height's magnitude
      {u"0 0 0 0", 1920, 1080, false, {}},
      {u"0", 1920, 1080, false, {}},
      {u"5, 10", 100, 50, true, {5, 10, 95, 40}},
      {u"1;2;3", 100, 50, true, {1, 2, 99, 47}},
      {u"1 2 3 4 5", 100, 50, true, {1, 2, 97, 46}},
      {u" \t1px,\r\n2pt ", 100, 50, true, {1, 2, 99, 48}},
      {u"2.5", 100, 50, true, {3, 3, 97, 47}},
      {u"-2.5", 100, 50, true, {-3, -3, 103, 53}},
      {u"", 100, 50, false, {}},
      {u"abc", 100, 50, false, {}},
      {u"10q", 100, 50, false, {}},
      {u"1e400", 100, 50, false, {}},
  };
  for (const Case& c : cases) {
    RECT r{};
    const std::u16string text(c.text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    ASSERT_EQ(video::CropRectFromText(text, c.w, c.h, &r), c.crop);
    if (c.crop) {
      EXPECT_EQ(r.left, c.rect.left);
      EXPECT_EQ(r.top, c.rect.top);
      EXPECT_EQ(r.right, c.rect.right);
      EXPECT_EQ(r.bottom, c.rect.bottom);
    }
  }
  // Without references a percentage is taken of -100.
  double m[4];
  ASSERT_EQ(video::MarginsParse(u"10%", m), S_OK);
  EXPECT_DOUBLE_EQ(m[0], -10.0);
}

TEST(Geometry, Words) {
  EXPECT_EQ(video::RotationFromText(u"Left"), 1);
  EXPECT_EQ(video::RotationFromText(u"RIGHT"), 0);
  EXPECT_EQ(video::RotationFromText(u"up"), -1);
  EXPECT_EQ(video::RotationFromText(u"180"), -1);
  EXPECT_EQ(video::MirrorModeFromText(u""), 0);
  EXPECT_EQ(video::MirrorModeFromText(u"Horz"), 1);
  EXPECT_EQ(video::MirrorModeFromText(u"vert"), 2);
  EXPECT_EQ(video::MirrorModeFromText(u"both"), 3);
  EXPECT_EQ(video::MirrorModeFromText(u"horizontal"), -1);
}

// --- the in-place mirror --------------------------------------------------------------

std::vector<uint8_t> MirrorBgra(const std::vector<uint8_t>& bgra, int w, int h, int mode) {
  std::vector<uint8_t> out(bgra.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = mode != 2 ? w - 1 - x : x, sy = mode != 1 ? h - 1 - y : y;
      std::memcpy(&out[(static_cast<size_t>(y) * w + x) * 4], &bgra[(static_cast<size_t>(sy) * w + sx) * 4], 4);
    }
  return out;
}

TEST(FrameInPlaceMirror, EveryFormatMirrorsItsPicture) {
  // What the frame copy reads from the mirrored bytes is the mirrored
  // picture of what it reads from the original, in every mode.
  const UINT32 formats[] = {eKXCC_UYVY, eKXCC_HDYC, eKXCC_YUY2, eKXCC_YVYU,  eKXCC_v210,  eKXCC_NV12,  eKXCC_I420,
                            eKXCC_YV12, eKXCC_Y422, eKXCC_Y444, eKXCC_r210, eKXCC_RGB24, eKXCC_RGB32, eKXCC_ARGB32};
  for (UINT32 fcc : formats) {
    for (int32_t height : {12, -12}) {
      if (height < 0 && !FccIsRGB(fcc, false)) continue;
      for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(Name(fcc) + " height " + std::to_string(height) + " mode " + std::to_string(mode));
        const int w = 48;  // whole v210 groups, wide enough for the vector rows
        const K_VID_PROPS p = Props(fcc, w, height);
        std::vector<uint8_t> pic = Noise(static_cast<size_t>(Bytes(p)), fcc ^ mode);
        const std::vector<uint8_t> want = MirrorBgra(ToBgra(pic, p), w, 12, mode);
        ASSERT_EQ(video::FrameInPlaceMirror(pic.data(), &p, mode), S_OK);
        EXPECT_EQ(ToBgra(pic, p), want);
      }
    }
  }
}

TEST(FrameInPlaceMirror, TwiceIsTheOriginalAtOddSizes) {
  const UINT32 formats[] = {eKXCC_UYVY, eKXCC_YUY2, eKXCC_YVYU, eKXCC_v210,  eKXCC_NV12, eKXCC_I420, eKXCC_RGB8,
                            eKXCC_Y444, eKXCC_r210, eKXCC_RGB24, eKXCC_ARGB32};
  for (UINT32 fcc : formats)
    for (int w : {1, 7, 33, 67})
      for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(Name(fcc) + " width " + std::to_string(w) + " mode " + std::to_string(mode));
        const K_VID_PROPS p = Props(fcc, w, 5);
        const std::vector<uint8_t> orig = Noise(static_cast<size_t>(Bytes(p)), w);
        std::vector<uint8_t> pic = orig;
        ASSERT_EQ(video::FrameInPlaceMirror(pic.data(), &p, mode), S_OK);
        ASSERT_EQ(video::FrameInPlaceMirror(pic.data(), &p, mode), S_OK);
        // Padding past the width may hold anything; compare through the copy.
        if (fcc == eKXCC_RGB8) {
          EXPECT_EQ(pic, orig);
        } else {
          EXPECT_EQ(ToBgra(pic, p), ToBgra(orig, p));
        }
      }
}

TEST(FrameInPlaceMirror, PairsKeepTheirChromaOrder) {
  struct Case {
    UINT32 fcc;
    uint8_t in[8], out[8];
  };
  // Two pairs; mode 1.
  const Case cases[] = {
      {eKXCC_UYVY, {10, 20, 30, 40, 11, 21, 31, 41}, {11, 41, 31, 21, 10, 40, 30, 20}},
      {eKXCC_YUY2, {20, 10, 40, 30, 21, 11, 41, 31}, {41, 11, 21, 31, 40, 10, 20, 30}},
      {eKXCC_YVYU, {20, 30, 40, 10, 21, 31, 41, 11}, {41, 31, 21, 11, 40, 30, 20, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.fcc));
    const K_VID_PROPS p = Props(c.fcc, 4, 1);
    std::vector<uint8_t> pic(c.in, c.in + 8);
    ASSERT_EQ(video::FrameInPlaceMirror(pic.data(), &p, 1), S_OK);
    EXPECT_EQ(pic, std::vector<uint8_t>(c.out, c.out + 8));
  }
}

TEST(FrameInPlaceMirror, UpsideDownInterlacedKeepsTheFieldOrder) {
  K_VID_PROPS p = Props(eKXCC_UYVY, 2, 4, eKI_Field1First);
  std::vector<uint8_t> pic;
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 4; ++i) pic.push_back(static_cast<uint8_t>(r));
  ASSERT_EQ(video::FrameInPlaceMirror(pic.data(), &p, 2), S_OK);
  // Rows 3 2 1 0 moved up one: 2 1 0, the last row kept.
  const uint8_t rows[] = {2, 1, 0, 0};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(pic[4 * r], rows[r]) << r;
}

TEST(FrameInPlaceMirror, BadInput) {
  K_VID_PROPS p = Props(eKXCC_UYVY, 4, 2);
  uint8_t b[16] = {};
  EXPECT_EQ(video::FrameInPlaceMirror(nullptr, &p, 1), E_INVALIDARG);
  EXPECT_EQ(video::FrameInPlaceMirror(b, nullptr, 1), E_INVALIDARG);
  K_VID_PROPS bad = p;
  bad.nWidth = 0;
  EXPECT_EQ(video::FrameInPlaceMirror(b, &bad, 1), E_INVALIDARG);
  bad = p;
  bad.fccType = static_cast<eKXCC>(0x12345678);
  EXPECT_EQ(video::FrameInPlaceMirror(b, &bad, 1), E_INVALIDARG);
  bad = p;
  bad.nRowBytes = 2;  // below the format's minimum
  EXPECT_EQ(video::FrameInPlaceMirror(b, &bad, 1), E_INVALIDARG);
}

// --- quarter turns --------------------------------------------------------------------

// Luma of pixel (x, y) of a packed 4:2:2 or planar picture (top-down).
int Luma(const std::vector<uint8_t>& pic, const K_VID_PROPS& p, int x, int y) {
  const int64_t rb = p.nRowBytes;
  switch (p.fccType) {
    case eKXCC_UYVY: return pic[rb * y + 2 * x + 1];
    case eKXCC_YUY2:
    case eKXCC_YVYU: return pic[rb * y + 2 * x];
    default: return pic[rb * y + x];  // first plane of I420 and NV12
  }
}

TEST(Rotate90, ExactTurnsOfYuvPictures) {
  for (UINT32 fcc : {eKXCC_UYVY, eKXCC_YUY2, eKXCC_YVYU, eKXCC_I420, eKXCC_NV12}) {
    for (bool left : {false, true}) {
      SCOPED_TRACE(Name(fcc) + (left ? " left" : " right"));
      const int w = 64, h = 32;
      const K_VID_PROPS sp = Props(fcc, w, h), dp = Props(fcc, h, w);
      const std::vector<uint8_t> src = Noise(static_cast<size_t>(Bytes(sp)), 7);
      std::vector<uint8_t> dst(static_cast<size_t>(Bytes(dp)), 0x5A);
      ASSERT_EQ(video::Rotate90(src.data(), dst.data(), &sp, &dp, left, false), S_OK);
      for (int y = 0; y < w; ++y)
        for (int x = 0; x < h; ++x) {
          const int sx = left ? w - 1 - y : y, sy = left ? x : h - 1 - x;
          const bool blank = x < 2 || (left && y < 2);
          ASSERT_EQ(Luma(dst, dp, x, y), blank ? 0 : Luma(src, sp, sx, sy)) << x << "," << y;
        }
      // The first chroma column is neutral.
      if (fcc == eKXCC_UYVY) {
        for (int y = 0; y < w; ++y) EXPECT_EQ(dst[dp.nRowBytes * y], 128) << y;
      }
    }
  }
}

TEST(Rotate90, ExactTurnsOfRgbPicturesEitherOrientation) {
  for (UINT32 fcc : {eKXCC_ARGB32, eKXCC_RGB24}) {
    const int bpp = fcc == eKXCC_RGB24 ? 3 : 4;
    for (int sSign : {1, -1})
      for (int dSign : {1, -1})
        for (bool left : {false, true}) {
          SCOPED_TRACE(Name(fcc) + " " + std::to_string(sSign) + std::to_string(dSign) + (left ? " left" : " right"));
          const int w = 40, h = 24;
          const K_VID_PROPS sp = Props(fcc, w, sSign * h), dp = Props(fcc, h, dSign * w);
          const std::vector<uint8_t> src = Noise(static_cast<size_t>(Bytes(sp)), 3);
          std::vector<uint8_t> dst(static_cast<size_t>(Bytes(dp)));
          ASSERT_EQ(video::Rotate90(src.data(), dst.data(), &sp, &dp, left, false), S_OK);
          // Displayed pixel (x, y): bottom-up pictures hold row y at h - 1 - y.
          auto at = [&](const std::vector<uint8_t>& pic, const K_VID_PROPS& p, int x, int y) {
            const int rows = std::abs(p.nHeight);
            const int mr = p.nHeight > 0 ? rows - 1 - y : y;
            return std::vector<uint8_t>(pic.begin() + p.nRowBytes * mr + bpp * x,
                                        pic.begin() + p.nRowBytes * mr + bpp * x + bpp);
          };
          for (int y = 0; y < w; ++y)
            for (int x = 0; x < h; ++x) {
              const int sx = left ? w - 1 - y : y, sy = left ? x : h - 1 - x;
              ASSERT_EQ(at(dst, dp, x, y), at(src, sp, sx, sy)) << x << "," << y;
            }
        }
  }
}

TEST(Rotate90, LetterboxedIntoTheSameSize) {
  const K_VID_PROPS p = Props(eKXCC_ARGB32, 64, -32);
  std::vector<uint8_t> src(static_cast<size_t>(Bytes(p)), 200), dst(src.size(), 77);
  ASSERT_EQ(video::Rotate90(src.data(), dst.data(), &p, &p, false, false), S_OK);
  // The turned picture is 32 x 64 scaled into 64 x 32: 16 columns wide, centred.
  auto px = [&](int x, int y) { return dst[static_cast<size_t>(y) * 256 + 4 * x]; };
  EXPECT_EQ(px(0, 0), 0);
  EXPECT_EQ(px(63, 31), 0);
  EXPECT_EQ(px(23, 16), 0);
  EXPECT_EQ(px(24, 16), 200);
  EXPECT_EQ(px(39, 16), 200);
  EXPECT_EQ(px(40, 16), 0);
}

TEST(Rotate90, InterlacedTurnsFieldByField) {
  // A picture whose field 1 is bright and field 2 dark keeps its fields
  // apart: every row of the turned field 1 is bright.
  for (UINT32 fcc : {eKXCC_UYVY, eKXCC_ARGB32}) {
    SCOPED_TRACE(Name(fcc));
    const K_VID_PROPS sp = Props(fcc, 64, fcc == eKXCC_ARGB32 ? -32 : 32, eKI_Field1First);
    const K_VID_PROPS dp = Props(fcc, 32, fcc == eKXCC_ARGB32 ? -64 : 64, eKI_Field1First);
    std::vector<uint8_t> src(static_cast<size_t>(Bytes(sp)));
    for (int r = 0; r < 32; ++r) std::memset(&src[static_cast<size_t>(sp.nRowBytes) * r], r % 2 ? 60 : 180, sp.nRowBytes);
    std::vector<uint8_t> dst(static_cast<size_t>(Bytes(dp)));
    ASSERT_EQ(video::Rotate90(src.data(), dst.data(), &sp, &dp, false, true), S_OK);
    const int off = fcc == eKXCC_UYVY ? 1 : 0;
    for (int y = 2; y < 62; ++y) {
      const int want = y % 2 ? 60 : 180;
      EXPECT_NEAR(dst[static_cast<size_t>(dp.nRowBytes) * y + (fcc == eKXCC_UYVY ? 2 * 16 : 4 * 16) + off], want, 2)
          << y;
    }
  }
}

TEST(Rotate90, RefusedFormatsAndBadInput) {
  uint8_t s[4096] = {}, d[4096] = {};
  const K_VID_PROPS yv12 = Props(eKXCC_YV12, 16, 8), yv12d = Props(eKXCC_YV12, 8, 16);
  EXPECT_EQ(video::Rotate90(s, d, &yv12, &yv12d, false, false), E_NOTIMPL);
  const K_VID_PROPS rgb565 = Props(eKXCC_RGB565, 16, 8), rgb565d = Props(eKXCC_RGB565, 8, 16);
  EXPECT_EQ(video::Rotate90(s, d, &rgb565, &rgb565d, false, false), E_NOTIMPL);
  const K_VID_PROPS uyvy = Props(eKXCC_UYVY, 16, 8), bgra = Props(eKXCC_ARGB32, 8, -16);
  EXPECT_EQ(video::Rotate90(s, d, &uyvy, &bgra, false, false), E_NOTIMPL);
  EXPECT_EQ(video::Rotate90(nullptr, d, &uyvy, &uyvy, false, false), E_INVALIDARG);
  EXPECT_EQ(video::Rotate90(s, d, &uyvy, nullptr, false, false), E_INVALIDARG);
}

// --- fields ---------------------------------------------------------------------------

TEST(FieldsWeave, RowsAlternateByFieldOrder) {
  const K_VID_PROPS field = Props(eKXCC_UYVY, 4, 4);
  std::vector<uint8_t> a(32, 100), b(32, 50);
  for (eKInterlace il : {eKI_Field1First, eKI_Field2First}) {
    K_VID_PROPS dest = Props(eKXCC_UYVY, 4, 4, il);
    std::vector<uint8_t> d(32, 0);
    ASSERT_EQ(video::FieldsWeave(a.data(), b.data(), &field, d.data(), &dest), S_OK);
    for (int r = 0; r < 4; ++r) {
      const bool fromA = (r % 2 == 0) == (il == eKI_Field1First);
      EXPECT_EQ(d[8 * r], fromA ? 100 : 50) << r << " order " << il;
    }
  }
  // Pixel formats convert on the way; a pair without a routine is refused.
  K_VID_PROPS yuy2 = Props(eKXCC_YUY2, 4, 4, eKI_Field1First);
  std::vector<uint8_t> d(32, 0);
  EXPECT_EQ(video::FieldsWeave(a.data(), b.data(), &field, d.data(), &yuy2), S_OK);
  EXPECT_EQ(d[1], 100);
  K_VID_PROPS rgb565 = Props(eKXCC_RGB565, 4, 4, eKI_Field1First);
  EXPECT_EQ(video::FieldsWeave(a.data(), b.data(), &field, d.data(), &rgb565), static_cast<HRESULT>(0x80040201));
}

// 4:2:0 planes weave plane by plane: chroma rows alternate between the
// fields as the lines do, also at 4k + 2 lines, where the first field has
// one chroma row more than the second (nothing is read or written past
// the pictures, which end at guard pages).
TEST(FieldsWeave, PlanesOf420PicturesAt4kPlus2Lines) {
  for (int h : {486, 480, 1082}) {
    for (UINT32 fcc : {eKXCC_NV12, eKXCC_I420, eKXCC_YV12}) {
      SCOPED_TRACE(Name(fcc) + " " + std::to_string(h));
      const K_VID_PROPS field = Props(fcc, 720, h);
      const K_VID_PROPS dest = Props(fcc, 720, h, eKI_Field1First);
      const size_t bytes = static_cast<size_t>(Bytes(field));
      videotest::GuardedBuffer a(bytes), b(bytes), d(bytes);
      std::memset(a.data(), 100, bytes);
      std::memset(b.data(), 50, bytes);
      ASSERT_EQ(video::FieldsWeave(a.data(), b.data(), &field, d.data(), &dest), S_OK);
      const int64_t luma = int64_t{720} * h;
      for (int r : {0, 1, h - 2, h - 1}) EXPECT_EQ(d.data()[720 * r + 5], r % 2 ? 50 : 100) << "luma row " << r;
      // Chroma rows: whole 720-byte rows of NV12, 360-byte rows of each plane of I420.
      const int rowBytes = fcc == eKXCC_NV12 ? 720 : 360, rows = h / 2;
      for (int plane = 0; plane < (fcc == eKXCC_NV12 ? 1 : 2); ++plane) {
        const uint8_t* c = d.data() + luma + int64_t{rowBytes} * rows * plane;
        for (int r : {0, 1, rows - 2, rows - 1}) {
          EXPECT_EQ(c[int64_t{rowBytes} * r + 3], r % 2 ? 50 : 100) << "chroma plane " << plane << " row " << r;
        }
      }
    }
  }
}

TEST(VidPropsFieldView, HalvesTheRowsAndMovesToTheField) {
  struct Case {
    int32_t height;
    eKInterlace il;
    UINT32 fcc;
    int field;
    bool moved;
  };
  const Case cases[] = {
      {1080, eKI_Field1First, eKXCC_UYVY, 0, false}, {1080, eKI_Field1First, eKXCC_UYVY, 1, true},
      {1080, eKI_Field2First, eKXCC_UYVY, 0, true},  {1080, eKI_Field2First, eKXCC_UYVY, 1, false},
      {1080, eKI_Field1First, eKXCC_RGB32, 0, true}, {-1080, eKI_Field1First, eKXCC_RGB32, 0, false},
  };
  for (const Case& c : cases) {
    K_VID_PROPS p = Props(c.fcc, 1920, c.height, c.il);
    p.eVideoFormat = static_cast<eKVideoFormat>(5);
    BYTE* base = reinterpret_cast<BYTE*>(0x10000);
    BYTE* ptr = base;
    const K_VID_PROPS v = video::VidPropsFieldView(p, c.field, &ptr);
    EXPECT_EQ(v.nHeight, c.height / 2);
    EXPECT_EQ(v.nRowBytes, 2 * p.nRowBytes);
    EXPECT_EQ(v.eInterlace, eKI_Progressive);
    EXPECT_EQ(v.eVideoFormat, 0);
    EXPECT_EQ(ptr, c.moved ? base + p.nRowBytes : base) << c.height << " " << c.il << " " << c.field;
  }
}

}  // namespace
