// Frame upload: every accepted format, progressive and interlaced, in both
// orientations, against a CPU reference of the upload programs; the motion
// test; the output ring; the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "colourref.h"
#include "glfixture.h"
#include "render/glupload.h"

namespace {

using namespace caldre::render::test;

struct Frame {
  K_VID_PROPS props{};
  std::vector<uint8_t> bytes;
  int rowBytes = 0;
};

bool IsYuv(uint32_t fcc) { return fcc == eKXCC_UYVY || fcc == eKXCC_YUY2 || fcc == eKXCC_HDYC; }

// Bars and ramps: 4:2:2 frames carry a luma ramp across and down the picture
// and eight chroma bars; RGB frames a blue ramp across, a green ramp down,
// red bars and (ARGB32) an alpha ramp.
Frame MakeFrame(uint32_t fcc, int w, int h, eKInterlace scan, int extraRowBytes = 0, int seed = 0) {
  Frame f;
  f.props.fccType = static_cast<eKXCC>(fcc);
  f.props.nWidth = w;
  f.props.nHeight = h;
  f.props.eInterlace = scan;
  f.rowBytes = VideoRowBytes(fcc, w) + extraRowBytes;
  f.props.nRowBytes = f.rowBytes;
  const int rows = h < 0 ? -h : h;
  f.bytes.assign(static_cast<size_t>(f.rowBytes) * rows, 0x5A);
  static const uint8_t cb[8] = {128, 16, 166, 54, 202, 90, 240, 128};
  static const uint8_t cr[8] = {128, 146, 16, 34, 222, 240, 110, 128};
  for (int m = 0; m < rows; ++m) {
    uint8_t* row = &f.bytes[static_cast<size_t>(m) * f.rowBytes];
    for (int x = 0; x < w; ++x) {
      const int bar = x * 8 / w;
      if (IsYuv(fcc)) {
        const uint8_t y = static_cast<uint8_t>(std::clamp(16 + (x * 200) / w + (m * 7 + seed) % 19, 0, 255));
        uint8_t* pair = row + (x / 2) * 4;
        if (fcc == eKXCC_YUY2) {
          pair[(x & 1) ? 2 : 0] = y;
          pair[1] = cb[bar];
          pair[3] = cr[bar];
        } else {
          pair[(x & 1) ? 3 : 1] = y;
          pair[0] = cb[bar];
          pair[2] = cr[bar];
        }
      } else {
        const int bpp = fcc == eKXCC_RGB24 ? 3 : 4;
        uint8_t* px = row + x * bpp;
        px[0] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1));
        px[1] = static_cast<uint8_t>((m * 255 / std::max(rows - 1, 1) + seed) & 0xFF);
        px[2] = static_cast<uint8_t>(bar * 36);
        if (bpp == 4) px[3] = fcc == eKXCC_ARGB32 ? static_cast<uint8_t>(255 - x * 200 / std::max(w - 1, 1)) : 255;
      }
    }
  }
  if (fcc == eKXCC_ARGB32) {
    // Premultiplied-looking content stays within its alpha.
    for (size_t i = 0; i + 3 < f.bytes.size(); i += 4) {
      for (int c = 0; c < 3; ++c) f.bytes[i + c] = std::min(f.bytes[i + c], f.bytes[i + 3]);
    }
  }
  return f;
}

// The texel of texture row m (memory row), texel column x, as the program
// reads it: bytes 0 to 3 are B, G, R, A.
Vec4 Texel(const Frame& f, int m, int x) {
  const uint32_t fcc = f.props.fccType;
  const int rows = std::abs(f.props.nHeight);
  m = std::clamp(m, 0, rows - 1);
  const uint8_t* p = &f.bytes[static_cast<size_t>(m) * f.rowBytes + static_cast<size_t>(x) * (fcc == eKXCC_RGB24 ? 3 : 4)];
  const double a = fcc == eKXCC_RGB24 ? 1.0 : p[3] / 255.0;
  return {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, a};  // r g b a
}

struct PassSpec {
  int field = -1;               // -1 progressive, else the picture's field (0 even lines)
  const Frame* previous = nullptr;  // the motion test's previous frame
  double sensitivity = 1.0;
  bool premultiplied = false;
};

// The expected output picture (BGRA, GL row 0 first) of one pass.
std::vector<uint8_t> Expected(const Frame& f, const PassSpec& pass) {
  const uint32_t fcc = f.props.fccType;
  const int w = f.props.nWidth;
  const int rows = std::abs(f.props.nHeight);
  const bool flip = !IsYuv(fcc) && f.props.nHeight > 0;
  std::vector<uint8_t> out(static_cast<size_t>(w) * rows * 4);
  for (int r = 0; r < rows; ++r) {
    const int m = flip ? r : rows - 1 - r;
    const int line = flip ? rows - 1 - m : m;
    for (int c = 0; c < w; ++c) {
      const int x = IsYuv(fcc) ? c / 2 : c;
      Vec4 t = Texel(f, m, x);
      if (pass.field >= 0 && (line & 1) != pass.field) {
        const Vec4 up = Texel(f, m - 1, x), down = Texel(f, m + 1, x);
        bool still = false;
        if (pass.previous && pass.sensitivity > 0 && fcc != eKXCC_ARGB32) {
          const Vec4 d = t - Texel(*pass.previous, m, x);
          const double limit = 0.002 * pass.sensitivity;
          still = Dot(d, d) <= limit && Dot(up - t, down - t) <= limit;
        }
        if (!still) t = (up + down) * 0.5;
      }
      Vec4 rgb = t;
      if (IsYuv(fcc)) {
        const bool second = c & 1;
        Vec4 yuv = fcc == eKXCC_YUY2 ? Vec4{second ? t.x : t.z, t.y, t.w, 1} : Vec4{second ? t.w : t.y, t.z, t.x, 1};
        rgb = YuvToRgb(MatrixOf(fcc, w, rows), yuv);
      } else if (fcc == eKXCC_ARGB32 && pass.premultiplied && rgb.w > 0) {
        rgb = {rgb.x / rgb.w, rgb.y / rgb.w, rgb.z / rgb.w, rgb.w};
      }
      uint8_t* o = &out[(static_cast<size_t>(r) * w + c) * 4];
      o[0] = Code(rgb.z);
      o[1] = Code(rgb.y);
      o[2] = Code(rgb.x);
      o[3] = Code(rgb.w);
    }
  }
  return out;
}

::testing::AssertionResult SamePicture(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w,
                                       int tolerance) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    const int d = int(got[i]) - int(want[i]);
    if (d > tolerance || d < -tolerance) {
      const size_t px = i / 4;
      return ::testing::AssertionFailure() << "pixel (" << px % w << ", row " << px / w << ") byte " << i % 4
                                           << ": " << int(got[i]) << " expected " << int(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

class UploadTest : public GLTest {};

// A frame format of the tables below.
struct FormatCase {
  const char* what;
  uint32_t fcc;
  int w, h;
  eKInterlace scan;
  bool premultiplied;
  int extraRowBytes = 0;
};

TEST_F(UploadTest, EveryFormatAndScanMatchesTheReference) {
  const FormatCase cases[] = {
      {"UYVY progressive (BT.601)", eKXCC_UYVY, 64, 24, eKI_Progressive, false, 0},
      {"UYVY wider than 1024 (BT.709)", eKXCC_UYVY, 1030, 4, eKI_Progressive, false, 0},
      {"YUY2 progressive, long rows", eKXCC_YUY2, 48, 16, eKI_Progressive, false, 16},
      {"HDYC progressive (BT.709)", eKXCC_HDYC, 64, 24, eKI_Progressive, false, 0},
      {"UYVY field 1 first", eKXCC_UYVY, 64, 24, eKI_Field1First, false, 0},
      {"YUY2 field 2 first", eKXCC_YUY2, 32, 20, eKI_Field2First, false, 0},
      {"RGB32 bottom-up", eKXCC_RGB32, 40, 18, eKI_Progressive, false, 0},
      {"RGB32 top-down", eKXCC_RGB32, 40, -18, eKI_Progressive, false, 0},
      {"RGB24 bottom-up, odd width", eKXCC_RGB24, 37, 11, eKI_Progressive, false, 0},
      {"RGB24 top-down, long rows", eKXCC_RGB24, 37, -11, eKI_Progressive, false, 8},
      {"RGB32 bottom-up field 1 first", eKXCC_RGB32, 40, 18, eKI_Field1First, false, 0},
      {"RGB32 bottom-up odd height field 2 first", eKXCC_RGB32, 40, 17, eKI_Field2First, false, 0},
      {"RGB24 top-down field 1 first", eKXCC_RGB24, 30, -16, eKI_Field1First, false, 0},
      {"ARGB32 straight", eKXCC_ARGB32, 40, 18, eKI_Progressive, false, 0},
      {"ARGB32 premultiplied", eKXCC_ARGB32, 40, -18, eKI_Progressive, true, 0},
      {"ARGB32 premultiplied field 1 first", eKXCC_ARGB32, 40, 18, eKI_Field1First, true, 0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    GLImageUpload upload;
    const Frame frame = MakeFrame(c.fcc, c.w, c.h, c.scan, c.extraRowBytes);
    ASSERT_EQ(upload.PutImage(frame.props, frame.bytes.data(), static_cast<int64_t>(frame.bytes.size()), GL_LINEAR,
                              1.0, c.premultiplied),
              S_OK);
    const bool interlaced = c.scan != eKI_Progressive;
    ASSERT_EQ(upload.OutputCount(), interlaced ? 3 : 2);
    ASSERT_EQ(upload.NextOutput(), interlaced ? 2 : 1);
    EXPECT_EQ(upload.Sources().GetWidth(), IsYuv(c.fcc) ? c.w / 2 : c.w);  // 4:2:2 as half-width texels
    const int rows = std::abs(c.h);
    for (int pass = 0; pass < (interlaced ? 2 : 1); ++pass) {
      PassSpec spec;
      spec.premultiplied = c.premultiplied;
      if (interlaced) spec.field = c.scan == eKI_Field1First ? pass : 1 - pass;  // the first frame: no previous
      const auto got = ReadBGRA(upload.OutputAt(pass));
      EXPECT_TRUE(SamePicture(got, Expected(frame, spec), c.w, 1)) << "pass " << pass;
      EXPECT_EQ(upload.OutputAt(pass).GetHeight(), rows);
    }
    if (!interlaced) continue;
    // A second frame, partly changed, against the first: the motion test.
    const Frame next = MakeFrame(c.fcc, c.w, c.h, c.scan, c.extraRowBytes, 5);
    ASSERT_EQ(upload.PutImage(next.props, next.bytes.data(), static_cast<int64_t>(next.bytes.size()), GL_LINEAR, 1.0,
                              c.premultiplied),
              S_OK);
    for (int pass = 0; pass < 2; ++pass) {
      PassSpec spec{c.scan == eKI_Field1First ? pass : 1 - pass, &frame, 1.0, c.premultiplied};
      const auto got = ReadBGRA(upload.OutputAt((2 + pass) % 3));
      EXPECT_TRUE(SamePicture(got, Expected(next, spec), c.w, 1)) << "second frame, pass " << pass;
    }
  }
}

// A still area keeps its own lines, a moving one takes the mean of the
// lines around; the first frame has nothing to compare with and is
// interpolated everywhere.
TEST_F(UploadTest, MotionAdaptiveFields) {
  const int w = 16, h = 8;
  auto grey = [&](int shiftRight) {
    Frame f = MakeFrame(eKXCC_RGB32, w, -h, eKI_Field1First);
    for (int m = 0; m < h; ++m) {
      for (int x = 0; x < w; ++x) {
        uint8_t* px = &f.bytes[static_cast<size_t>(m) * f.rowBytes + x * 4];
        const int v = 4 * m * m + (x >= w / 2 ? shiftRight : 0);  // curved down the picture
        px[0] = px[1] = px[2] = static_cast<uint8_t>(v);
        px[3] = 255;
      }
    }
    return f;
  };
  const Frame a = grey(0), b = grey(40);
  GLImageUpload upload;
  ASSERT_EQ(upload.PutImage(a.props, a.bytes.data(), static_cast<int64_t>(a.bytes.size()), GL_LINEAR, 1.0), S_OK);
  // First frame, field 1 (even lines) shown: line 1 interpolated.
  auto first = ReadBGRA(upload.OutputAt(0));
  EXPECT_EQ(PixelAt(first, w, 2, h - 1 - 1)[0], (4 * 0 + 4 * 4) / 2);
  ASSERT_EQ(upload.PutImage(b.props, b.bytes.data(), static_cast<int64_t>(b.bytes.size()), GL_LINEAR, 1.0), S_OK);
  const auto evenShown = ReadBGRA(upload.OutputAt(2));
  const auto oddShown = ReadBGRA(upload.OutputAt(0));
  for (int line = 0; line < h; ++line) {
    const int row = h - 1 - line;
    const auto& picture = (line & 1) ? evenShown : oddShown;  // the field this line is not in
    const int still = 4 * line * line;
    const int up = 4 * std::max(line - 1, 0) * std::max(line - 1, 0);
    const int down = 4 * std::min(line + 1, h - 1) * std::min(line + 1, h - 1);
    EXPECT_NEAR(PixelAt(picture, w, 2, row)[0], still, 1) << "still area, line " << line;
    const int moving = (up + down) / 2 + 40;  // at the edges the missing neighbour is the line itself
    EXPECT_NEAR(PixelAt(picture, w, w - 2, row)[0], moving, 1) << "moving area, line " << line;
  }
  for (int pass = 0; pass < 2; ++pass) {
    PassSpec spec{pass, &a, 1.0, false};
    EXPECT_TRUE(SamePicture(pass == 0 ? evenShown : oddShown, Expected(b, spec), w, 1)) << pass;
  }
  // Sensitivity 0 switches the test off: both areas interpolated.
  ASSERT_EQ(upload.PutImage(a.props, a.bytes.data(), static_cast<int64_t>(a.bytes.size()), GL_LINEAR, 0.0), S_OK);
  PassSpec off{0, nullptr, 0.0, false};
  EXPECT_TRUE(SamePicture(ReadBGRA(upload.OutputAt(4 % 3)), Expected(a, off), w, 1));
}

TEST_F(UploadTest, OutputRingAndGetOutput) {
  const Frame progressive = MakeFrame(eKXCC_RGB32, 8, 4, eKI_Progressive);
  GLImageUpload upload;
  EXPECT_EQ(upload.GetOutput(0, -1), nullptr);
  EXPECT_EQ(upload.GetOutput(0, 0), nullptr);
  EXPECT_EQ(upload.PutImage(progressive.props, nullptr, 0, GL_LINEAR, 1.0), E_UNEXPECTED);  // nothing set up
  const auto size = static_cast<int64_t>(progressive.bytes.size());
  ASSERT_EQ(upload.PutImage(progressive.props, progressive.bytes.data(), size, GL_LINEAR, 1.0), S_OK);
  EXPECT_EQ(upload.InitUpload(progressive.props, GL_LINEAR, 1.0, nullptr), S_FALSE);  // the same format is kept
  EXPECT_EQ(upload.GetOutput(0, -1), nullptr);       // n = 1 < c = 2
  EXPECT_EQ(upload.GetOutput(0, 0), &upload.OutputAt(0));  // the latest of two
  EXPECT_EQ(upload.GetOutput(7, 1), &upload.OutputAt(0));  // channels are ignored
  ASSERT_EQ(upload.PutImage(progressive.props, progressive.bytes.data(), size, GL_LINEAR, 1.0), S_OK);
  EXPECT_EQ(upload.NextOutput(), 2);
  EXPECT_EQ(upload.GetOutput(0, 0), &upload.OutputAt(1));
  EXPECT_EQ(upload.GetOutput(0, -1), &upload.OutputAt(0));
  EXPECT_EQ(upload.Uploads(), 2);
  // Without data the last frame is drawn again, from the texture it went to.
  ASSERT_EQ(upload.PutImage(progressive.props, nullptr, 0, GL_LINEAR, 1.0), S_OK);
  EXPECT_EQ(upload.Uploads(), 2);
  EXPECT_TRUE(SamePicture(ReadBGRA(upload.OutputAt(0)), Expected(progressive, {}), 8, 1));

  // Interlaced: three outputs, two per frame.
  const Frame interlaced = MakeFrame(eKXCC_RGB32, 8, 4, eKI_Field1First);
  ASSERT_EQ(upload.PutImage(interlaced.props, interlaced.bytes.data(), size, GL_LINEAR, 1.0), S_OK);
  EXPECT_EQ(upload.OutputCount(), 3);
  EXPECT_EQ(upload.NextOutput(), 3 + 2);  // the counter runs on across the new set-up
  EXPECT_EQ(upload.GetOutput(0, 1), &upload.OutputAt((5 + 2) % 3));  // the latest
  EXPECT_EQ(upload.GetOutput(0, 0), &upload.OutputAt((5 + 1) % 3));  // the one before it
  EXPECT_EQ(upload.GetOutput(0, -1), &upload.OutputAt(5 % 3));

  upload.Close();
  EXPECT_EQ(upload.OutputCount(), -1);
  EXPECT_EQ(upload.GetOutput(0, 1), nullptr);
  EXPECT_FALSE(upload.Sources().IsValid());
  EXPECT_EQ(upload.PixelBuffer().id, 0u);
}

TEST_F(UploadTest, AspectOrientationAndAlpha) {
  // A frame without aspect: width / height.
  Frame pal = MakeFrame(eKXCC_RGB32, 720, -576, eKI_Progressive);
  GLImageUpload upload;
  ASSERT_EQ(upload.PutImage(pal.props, pal.bytes.data(), static_cast<int64_t>(pal.bytes.size()), GL_LINEAR, 1.0), S_OK);
  EXPECT_DOUBLE_EQ(upload.OutputAt(0).GetAspect(), 1.25);
  pal.props.nAspectX = 16;
  pal.props.nAspectY = 9;
  ASSERT_EQ(upload.PutImage(pal.props, pal.bytes.data(), static_cast<int64_t>(pal.bytes.size()), GL_LINEAR, 1.0), S_OK);
  EXPECT_DOUBLE_EQ(upload.OutputAt(1).GetAspect(), 16.0 / 9.0);

  // A frame whose height only changes sign is drawn the right way up.
  Frame up = MakeFrame(eKXCC_RGB32, 6, 4, eKI_Progressive);
  Frame down = up;
  down.props.nHeight = -4;
  GLImageUpload turn;
  const auto n = static_cast<int64_t>(up.bytes.size());
  ASSERT_EQ(turn.PutImage(up.props, up.bytes.data(), n, GL_LINEAR, 1.0), S_OK);
  EXPECT_TRUE(SamePicture(ReadBGRA(turn.OutputAt(0)), Expected(up, {}), 6, 1));
  ASSERT_EQ(turn.PutImage(down.props, down.bytes.data(), n, GL_LINEAR, 1.0), S_OK);
  EXPECT_TRUE(SamePicture(ReadBGRA(turn.OutputAt(1)), Expected(down, {}), 6, 1));

  // Premultiplied alpha 0.5 with colour 0.25 gives 0.5; alpha 0 keeps its
  // colour; straight frames keep theirs.
  Frame argb = MakeFrame(eKXCC_ARGB32, 2, 1, eKI_Progressive);
  const uint8_t pixels[8] = {64, 64, 64, 128, 30, 40, 50, 0};
  std::memcpy(argb.bytes.data(), pixels, sizeof pixels);
  GLImageUpload marked, straight;
  ASSERT_EQ(marked.PutImage(argb.props, argb.bytes.data(), 8, GL_LINEAR, 1.0, true), S_OK);
  ASSERT_EQ(straight.PutImage(argb.props, argb.bytes.data(), 8, GL_LINEAR, 1.0, false), S_OK);
  const auto m = ReadBGRA(marked.OutputAt(0));
  EXPECT_TRUE(PixelNear(PixelAt(m, 2, 0, 0), {128, 128, 128, 128}, 1));
  EXPECT_TRUE(PixelNear(PixelAt(m, 2, 1, 0), {30, 40, 50, 0}, 0));
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(straight.OutputAt(0)), 2, 0, 0), {64, 64, 64, 128}, 0));
  EXPECT_FALSE(straight.Program().IsBuilt());  // straight progressive ARGB32: plain texturing
  // The mark belongs to the set-up: a change makes it anew.
  EXPECT_EQ(marked.InitUpload(argb.props, GL_LINEAR, 1.0, nullptr, false), S_OK);
  EXPECT_FALSE(marked.Program().IsBuilt());
}

TEST_F(UploadTest, StudioBlackAndWhite) {
  // Y 0 with neutral chroma is clamped to black; Y 235 is white, Y 16 black,
  // exactly.
  Frame f = MakeFrame(eKXCC_UYVY, 6, 1, eKI_Progressive);
  const uint8_t pairs[12] = {128, 0, 128, 16, 128, 235, 128, 255, 16, 126, 240, 126};
  std::memcpy(f.bytes.data(), pairs, sizeof pairs);
  GLImageUpload upload;
  ASSERT_EQ(upload.PutImage(f.props, f.bytes.data(), 12, GL_LINEAR, 1.0), S_OK);
  const auto got = ReadBGRA(upload.OutputAt(0));
  EXPECT_TRUE(PixelNear(PixelAt(got, 6, 0, 0), {0, 0, 0, 255}, 0));
  EXPECT_TRUE(PixelNear(PixelAt(got, 6, 1, 0), {0, 0, 0, 255}, 0));
  EXPECT_TRUE(PixelNear(PixelAt(got, 6, 2, 0), {255, 255, 255, 255}, 0));
  EXPECT_TRUE(PixelNear(PixelAt(got, 6, 3, 0), {255, 255, 255, 255}, 0));  // above 235: clamped
  EXPECT_TRUE(SamePicture(got, Expected(f, {}), 6, 1));
}

// A program that does not build fails the set-up and leaves nothing of it
// behind (the source textures, the other outputs, the output count and the
// failed program used to stay); the next frame sets up anew and draws.
TEST_F(UploadTest, AFailedProgramLeavesNothingBehind) {
  const FormatCase cases[] = {
      {"UYVY progressive", eKXCC_UYVY, 30, 6, eKI_Progressive, false},
      {"YUY2 field 1 first", eKXCC_YUY2, 30, 6, eKI_Field1First, false},
      {"RGB24 field 2 first, odd sizes", eKXCC_RGB24, 37, 11, eKI_Field2First, false},
      {"ARGB32 premultiplied", eKXCC_ARGB32, 17, -5, eKI_Progressive, true},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame frame = MakeFrame(c.fcc, c.w, c.h, c.scan);
    const auto bytes = static_cast<int64_t>(frame.bytes.size());
    GLImageUpload upload;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ProgramLinksFail failing;
      EXPECT_EQ(upload.PutImage(frame.props, frame.bytes.data(), bytes, GL_LINEAR, 1.0, c.premultiplied), E_UNEXPECTED)
          << "attempt " << attempt;
      EXPECT_LE(upload.OutputCount(), 0);
      EXPECT_FALSE(upload.Sources().IsValid());
      EXPECT_FALSE(upload.Program().IsBuilt());
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(upload.OutputAt(i).IsValid()) << "output " << i;
      EXPECT_EQ(upload.PutImage(frame.props, nullptr, 0, GL_LINEAR, 1.0, c.premultiplied), E_UNEXPECTED);
    }
    ASSERT_EQ(upload.PutImage(frame.props, frame.bytes.data(), bytes, GL_LINEAR, 1.0, c.premultiplied), S_OK);
    const bool interlaced = c.scan != eKI_Progressive;
    ASSERT_EQ(upload.OutputCount(), interlaced ? 3 : 2);
    PassSpec spec;
    spec.premultiplied = c.premultiplied;
    if (interlaced) spec.field = c.scan == eKI_Field1First ? 0 : 1;
    EXPECT_TRUE(SamePicture(ReadBGRA(upload.OutputAt(0)), Expected(frame, spec), c.w, 1));
  }
}

TEST_F(UploadTest, Refusals) {
  const Frame good = MakeFrame(eKXCC_UYVY, 16, 4, eKI_Progressive);
  struct Case {
    const char* what;
    K_VID_PROPS props;
    int64_t bytes;
    HRESULT hr;
  };
  auto with = [&](auto change, int64_t bytes, HRESULT hr, const char* what) {
    K_VID_PROPS p = good.props;
    change(p);
    return Case{what, p, bytes, hr};
  };
  const auto size = static_cast<int64_t>(good.bytes.size());
  const Case cases[] = {
      with([](K_VID_PROPS& p) { p.fccType = eKXCC_YVYU; }, size, E_NOTIMPL, "YVYU"),
      with([](K_VID_PROPS& p) { p.fccType = eKXCC_NV12; }, size, E_NOTIMPL, "NV12"),
      with([](K_VID_PROPS& p) { p.nWidth = 0; }, size, E_INVALIDARG, "no width"),
      with([](K_VID_PROPS& p) { p.nWidth = -16; }, size, E_INVALIDARG, "negative width"),
      with([](K_VID_PROPS& p) { p.nHeight = 0; }, size, E_INVALIDARG, "no height"),
      with([](K_VID_PROPS& p) { p.nWidth = 16386; }, size, E_INVALIDARG, "too wide"),
      with([](K_VID_PROPS& p) { p.nHeight = -16385; }, size, E_INVALIDARG, "too tall"),
      with([](K_VID_PROPS& p) { p.nRowBytes = 30; }, size, E_INVALIDARG, "rows below the minimum"),
      with([](K_VID_PROPS& p) { p.nRowBytes = 34; }, 34 * 4, E_INVALIDARG, "rows not a multiple of 4"),
      with([](K_VID_PROPS&) {}, size - 1, E_INVALIDARG, "buffer one byte short"),
      with([](K_VID_PROPS& p) { p.nWidth = 15; }, size, E_INVALIDARG, "odd 4:2:2 width"),
  };
  GLImageUpload upload;
  for (const Case& c : cases) {
    EXPECT_EQ(upload.PutImage(c.props, good.bytes.data(), c.bytes, GL_LINEAR, 1.0), c.hr) << c.what;
  }
  EXPECT_EQ(upload.OutputCount(), 0);  // nothing was set up
}

}  // namespace
