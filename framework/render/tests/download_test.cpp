// Frame download: every output format, whole frames and single fields,
// every row against a CPU reference; 4:2:2 up and down again; the read-back
// latency of the download steps; the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "colourref.h"
#include "glfixture.h"
#include "render/gldownload.h"
#include "render/glupload.h"

namespace {

using namespace caldre::render::test;

// An upright picture (GL row 0 = the bottom line) with a colour for every
// pixel; `seed` tells pictures apart. Kept with its values for references.
struct Picture {
  int w = 0, h = 0;
  std::vector<Vec4> rgba;  // line 0 (top) first
  GLImage texture;

  Vec4 At(int line, int x) const { return rgba[static_cast<size_t>(std::clamp(line, 0, h - 1)) * w + x]; }
};

void Fill(Picture& p, int w, int h, int seed) {
  p.w = w;
  p.h = h;
  p.rgba.resize(static_cast<size_t>(w) * h);
  std::vector<uint8_t> memory(static_cast<size_t>(w) * h * 4);
  for (int line = 0; line < h; ++line) {
    for (int x = 0; x < w; ++x) {
      const uint8_t r = static_cast<uint8_t>((x * 255 / std::max(w - 1, 1) + seed) & 0xFF);
      const uint8_t g = static_cast<uint8_t>((line * 255 / std::max(h - 1, 1) + 3 * seed) & 0xFF);
      const uint8_t b = static_cast<uint8_t>(((x / 3) * 40 + line * 9 + seed * 7) & 0xFF);
      const uint8_t a = static_cast<uint8_t>(255 - ((x + line + seed) & 0x3F));
      p.rgba[static_cast<size_t>(line) * w + x] = {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
      uint8_t* px = &memory[(static_cast<size_t>(h - 1 - line) * w + x) * 4];  // bottom-up memory
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = a;
    }
  }
  const PixelLayout layout{static_cast<INT32>(eKXCC_ARGB32), w, h, 0};
  ASSERT_EQ(p.texture.Init(&layout, memory.data(), GL_NEAREST, nullptr), S_OK);
}

bool IsYuv(uint32_t fcc) {
  return fcc == eKXCC_UYVY || fcc == eKXCC_HDYC || fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU;
}

Vec4 Fetch(const Picture& p, int line, int x, bool smooth) {
  Vec4 c = p.At(line, x);
  if (smooth) c = c * (1 - 0.375) + (p.At(line - 1, x) + p.At(line + 1, x)) * 0.1875;
  return c;
}

// Writes the expected bytes of one memory row from picture p.
void ExpectedRow(const Picture& p, const K_VID_PROPS& out, int row, bool smooth, uint8_t* bytes) {
  const uint32_t fcc = out.fccType;
  const int h = std::abs(out.nHeight);
  const bool flip = !IsYuv(fcc) && out.nHeight > 0;
  const int line = flip ? h - 1 - row : row;
  if (!IsYuv(fcc)) {
    const int bpp = fcc == eKXCC_RGB24 ? 3 : 4;
    for (int x = 0; x < out.nWidth; ++x) {
      const Vec4 c = Fetch(p, line, x, smooth);
      bytes[x * bpp + 0] = Code(c.z);
      bytes[x * bpp + 1] = Code(c.y);
      bytes[x * bpp + 2] = Code(c.x);
      if (bpp == 4) bytes[x * bpp + 3] = Code(c.w);
    }
    return;
  }
  const auto& m = MatrixOf(fcc, out.nWidth, h);
  for (int pair = 0; pair < out.nWidth / 2; ++pair) {
    const Vec4 a = Fetch(p, line, 2 * pair, smooth), b = Fetch(p, line, 2 * pair + 1, smooth);
    const uint8_t y1 = Code(RgbToYuv(m, a).x), y2 = Code(RgbToYuv(m, b).x);
    const Vec4 c = RgbToYuv(m, (a + b) * 0.5);
    const uint8_t u = Code(c.y), v = Code(c.z);
    uint8_t* q = bytes + pair * 4;
    if (fcc == eKXCC_YUY2) {
      q[0] = y1, q[1] = u, q[2] = y2, q[3] = v;
    } else if (fcc == eKXCC_YVYU) {
      q[0] = y1, q[1] = v, q[2] = y2, q[3] = u;
    } else {
      q[0] = u, q[1] = y1, q[2] = v, q[3] = y2;
    }
  }
}

K_VID_PROPS OutputFormat(uint32_t fcc, int w, int h) {
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(fcc);
  p.nWidth = w;
  p.nHeight = h;
  p.nRowBytes = VideoRowBytes(fcc, w);
  return p;
}

class DownloadTest : public GLTest {};

// A whole frame of picture A, then (for a field) the field of picture B:
// every row of the frame is checked.
TEST_F(DownloadTest, EveryFormatAndFieldEveryRow) {
  struct Case {
    const char* what;
    uint32_t fcc;
    int w, h;
  } cases[] = {
      {"UYVY (BT.601)", eKXCC_UYVY, 32, 12},      {"HDYC (BT.709)", eKXCC_HDYC, 32, 12},
      {"UYVY wider than 1024 (BT.709)", eKXCC_UYVY, 1030, 3},
      {"YUY2", eKXCC_YUY2, 24, 11},               {"YVYU", eKXCC_YVYU, 24, 10},
      {"RGB32 top-down", eKXCC_RGB32, 20, -12},   {"RGB32 bottom-up", eKXCC_RGB32, 20, 12},
      {"RGB32 bottom-up odd height", eKXCC_RGB32, 20, 13},
      {"RGB24 bottom-up", eKXCC_RGB24, 19, 9},    {"ARGB32 top-down", eKXCC_ARGB32, 20, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int rows = std::abs(c.h);
    Picture a, b;
    Fill(a, c.w, rows, 0);
    Fill(b, c.w, rows, 77);
    const K_VID_PROPS out = OutputFormat(c.fcc, c.w, c.h);
    GLImageDownload download;
    for (int field = -1; field <= 1; ++field) {
      ASSERT_EQ(download.CopyFromGLMemory(&a.texture, nullptr, &out, -1, 0, nullptr), S_OK);
      if (field >= 0) {
        ASSERT_EQ(download.CopyFromGLMemory(&b.texture, nullptr, &out, field, 0, nullptr), S_OK);
      }
      std::vector<uint8_t> frame(static_cast<size_t>(out.nRowBytes) * rows);
      ASSERT_EQ(download.Read(frame.data(), static_cast<int64_t>(frame.size())), S_OK);
      std::vector<uint8_t> want(static_cast<size_t>(out.nRowBytes));
      const bool flip = !IsYuv(c.fcc) && c.h > 0;
      for (int row = 0; row < rows; ++row) {
        const int line = flip ? rows - 1 - row : row;
        const bool fromB = field >= 0 && (line & 1) == field;
        std::fill(want.begin(), want.end(), 0);
        ExpectedRow(fromB ? b : a, out, row, fromB, want.data());
        const uint8_t* got = &frame[static_cast<size_t>(row) * out.nRowBytes];
        const int used = IsYuv(c.fcc) ? c.w * 2 : c.w * (c.fcc == eKXCC_RGB24 ? 3 : 4);
        for (int i = 0; i < used; ++i) {
          ASSERT_NEAR(got[i], want[i], 1) << "field " << field << " row " << row << " byte " << i;
        }
      }
    }
  }
}

// UYVY bars (from RGB inside the gamut) up and down again within 2.
TEST_F(DownloadTest, UyvyUpAndDownAgain) {
  const int w = 64, h = 8;
  const auto& m = MatrixOf(eKXCC_UYVY, w, h);
  std::vector<uint8_t> frame(static_cast<size_t>(w) * 2 * h);
  for (int line = 0; line < h; ++line) {
    for (int pair = 0; pair < w / 2; ++pair) {
      const int bar = pair * 8 / (w / 2);
      const Vec4 rgb{(bar & 4) ? 0.75 : 0.0, (bar & 2) ? 0.75 : 0.0, (bar & 1) ? 0.75 : 0.0, 1};
      const Vec4 yuv = RgbToYuv(m, rgb);
      uint8_t* q = &frame[static_cast<size_t>(line) * w * 2 + pair * 4];
      q[0] = Code(yuv.y);
      q[1] = Code(yuv.x + line / 255.0);
      q[2] = Code(yuv.z);
      q[3] = Code(yuv.x);
    }
  }
  K_VID_PROPS props = OutputFormat(eKXCC_UYVY, w, h);
  props.eInterlace = eKI_Progressive;
  GLImageUpload upload;
  ASSERT_EQ(upload.PutImage(props, frame.data(), static_cast<int64_t>(frame.size()), GL_NEAREST, 1.0), S_OK);
  GLImageDownload download;
  ASSERT_EQ(download.CopyFromGLMemory(upload.GetOutput(0, 1), nullptr, &props, -1, 0, nullptr), S_OK);
  std::vector<uint8_t> back(frame.size());
  ASSERT_EQ(download.Read(back.data(), static_cast<int64_t>(back.size())), S_OK);
  for (size_t i = 0; i < frame.size(); ++i) ASSERT_NEAR(back[i], frame[i], 2) << i;
}

TEST_F(DownloadTest, WhiteIsStudioWhite) {
  GLFBuffer white;
  ASSERT_EQ(white.Init(1, 8, 2, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  white.BindBuffer(true, false);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  white.BindBuffer(false, false);
  const K_VID_PROPS out = OutputFormat(eKXCC_UYVY, 8, 2);
  GLImageDownload download;
  ASSERT_EQ(download.CopyFromGLMemory(&white, nullptr, &out, -1, 0, nullptr), S_OK);
  EXPECT_EQ(download.Target().GetWidth(), 4);  // a texel per pixel pair
  uint8_t bytes[32];
  ASSERT_EQ(download.Read(bytes, sizeof bytes), S_OK);
  for (int i = 0; i < 32; i += 2) {
    EXPECT_EQ(bytes[i], 128) << i;      // Cb, Cr
    EXPECT_EQ(bytes[i + 1], 235) << i;  // Y
  }
}

// The read-back latency of "opengl.download_steps": 0 delivers the cycle's
// own picture, 1 the one before, 2 the one before that; each with the
// format remembered with it.
TEST_F(DownloadTest, DownloadStepsLatency) {
  const K_VID_PROPS out = OutputFormat(eKXCC_RGB32, 4, 2);
  GLFBuffer scene;
  ASSERT_EQ(scene.Init(1, 4, 2, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  for (int steps = 0; steps <= 3; ++steps) {
    SCOPED_TRACE(steps);
    GLImageDownload download;
    const int late = std::min(steps, 2);
    for (int cycle = 0; cycle < 5; ++cycle) {
      uint8_t frame[32];
      std::memset(frame, 0xCC, sizeof frame);
      K_VID_PROPS got{};
      HRESULT before = download.ReadBackBeforeDraw(steps, frame, sizeof frame, &got);
      // The cycle's picture: a grey level of its number, its format tagged.
      scene.BindBuffer(true, false);
      glClearColor(cycle / 10.0f, cycle / 10.0f, cycle / 10.0f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      scene.BindBuffer(false, false);
      K_VID_PROPS tagged = out;
      tagged.dblRate = cycle;
      ASSERT_EQ(download.CopyFromGLMemory(&scene, nullptr, &out, -1, 0, &tagged), S_OK);
      const HRESULT after = download.ReadBackAfterDraw(steps, frame, sizeof frame, &got);
      const HRESULT delivered = steps == 0 ? after : before;
      if (cycle < late) {
        EXPECT_EQ(delivered, S_FALSE) << "cycle " << cycle;
        EXPECT_EQ(frame[0], 0xCC);
        continue;
      }
      ASSERT_EQ(delivered, S_OK) << "cycle " << cycle;
      EXPECT_NEAR(frame[0], (cycle - late) * 255 / 10, 1) << "cycle " << cycle;
      EXPECT_EQ(got.dblRate, cycle - late);
    }
    EXPECT_EQ(download.Reads(), steps >= 2 ? 4 : 5);
  }
}

TEST_F(DownloadTest, TargetAndProgramLife) {
  Picture p;
  Fill(p, 16, 6, 1);
  GLImageDownload download;
  EXPECT_EQ(download.Read(nullptr, 0), E_UNEXPECTED);  // nothing rendered yet
  uint8_t buffer[16 * 6 * 4];
  EXPECT_EQ(download.CopyBuffered(buffer, sizeof buffer, nullptr), S_FALSE);
  const K_VID_PROPS rgb = OutputFormat(eKXCC_RGB32, 16, 6);
  ASSERT_EQ(download.CopyFromGLMemory(&p.texture, nullptr, &rgb, 0, 0, &rgb), S_OK);
  EXPECT_TRUE(download.Program().IsBuilt());  // a field needs the program
  const GLuint fbo = download.Target().GetFramebuffer();
  ASSERT_EQ(download.CopyFromGLMemory(&p.texture, nullptr, &rgb, -1, 0, nullptr), S_OK);
  EXPECT_FALSE(download.Program().IsBuilt());  // a whole RGB frame is copied as it is
  EXPECT_EQ(download.Target().GetFramebuffer(), fbo);  // same size: kept with its mask
  EXPECT_EQ(download.LastProps().nWidth, 0);  // nothing remembered this time
  EXPECT_EQ(download.Read(buffer, sizeof buffer - 1), E_INVALIDARG);  // too small: nothing copied
  ASSERT_EQ(download.Read(buffer, sizeof buffer), S_OK);
  EXPECT_EQ(download.Reads(), 1);
  download.Close();
  EXPECT_EQ(download.Reads(), 0);
  EXPECT_EQ(download.Target().GetFramebuffer(), 0u);
  EXPECT_EQ(download.PixelBuffer().id, 0u);
}

TEST_F(DownloadTest, Refusals) {
  Picture p;
  Fill(p, 8, 4, 0);
  struct Case {
    const char* what;
    K_VID_PROPS props;
    HRESULT hr;
  };
  auto with = [](uint32_t fcc, int w, int h, int rowBytes, HRESULT hr, const char* what) {
    K_VID_PROPS props = OutputFormat(fcc, w, h);
    if (rowBytes >= 0) props.nRowBytes = rowBytes;
    return Case{what, props, hr};
  };
  const Case cases[] = {
      with(eKXCC_NV12, 8, 4, -1, E_NOTIMPL, "NV12"),
      with(eKXCC_v210, 48, 4, -1, E_NOTIMPL, "v210"),
      with(eKXCC_UYVY, 7, 4, -1, E_INVALIDARG, "odd 4:2:2 width"),
      with(eKXCC_RGB32, 0, 4, -1, E_INVALIDARG, "no width"),
      with(eKXCC_RGB32, 8, 0, -1, E_INVALIDARG, "no height"),
      with(eKXCC_RGB32, 8, 20000, -1, E_INVALIDARG, "too tall"),
      with(eKXCC_RGB32, 8, 4, 28, E_INVALIDARG, "rows below the minimum"),
      with(eKXCC_RGB24, 8, 4, 26, E_INVALIDARG, "rows not a multiple of 4"),
  };
  GLImageDownload download;
  for (const Case& c : cases) EXPECT_EQ(download.CopyFromGLMemory(&p.texture, nullptr, &c.props, -1, 0, nullptr), c.hr) << c.what;
  const K_VID_PROPS good = OutputFormat(eKXCC_RGB32, 8, 4);
  EXPECT_EQ(download.CopyFromGLMemory(nullptr, nullptr, &good, -1, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(download.CopyFromGLMemory(&p.texture, nullptr, nullptr, -1, 0, nullptr), E_INVALIDARG);
}

}  // namespace
