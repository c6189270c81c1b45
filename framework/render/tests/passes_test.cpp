// The blur and pixelate passes of the filter buffers on llvmpipe, against
// CPU references of their drawing.
#include "render/glfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "glfixture.h"

namespace {

using caldre::render::test::GLTest;
using caldre::render::test::Pixel;
using caldre::render::test::PixelAt;
using caldre::render::test::PixelNear;
using caldre::render::test::ReadBGRA;

class FilterPasses : public GLTest {
 protected:
  // A source buffer filled with BGRA rows (GL row 0 first).
  void Fill(GLFBuffer& buffer, int w, int h, const std::vector<uint8_t>& bgra, GLenum filter = GL_NEAREST) {
    ASSERT_EQ(buffer.Init(1, w, h, filter, GL_RGBA8, nullptr), S_OK);
    glBindTexture(GL_TEXTURE_2D, buffer.GetTexture());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  GLFilterBuffers filters;
};

// One 3 x 3 Gaussian pass (4 centre, 2 edges, 1 corners, / 16) with the
// edges clamped, rounded to 8 bits as the framebuffer stores it.
std::vector<double> Gauss(const std::vector<double>& in, int w, int h) {
  std::vector<double> out(in.size());
  auto at = [&](int x, int y) {
    return in[static_cast<size_t>(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))];
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 4 * at(x, y);
      s += 2 * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1));
      s += at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1);
      out[static_cast<size_t>(y * w + x)] = std::round(s / 16.0);
    }
  return out;
}

TEST_F(FilterPasses, GaussianBlurMatchesTheCpuReference) {
  // 17 x 9 (odd sizes), one bright pixel and a bright column, grey alpha.
  const int w = 17, h = 9;
  std::vector<double> level(static_cast<size_t>(w * h), 0);
  level[static_cast<size_t>(4 * w + 8)] = 255;
  for (int y = 0; y < h; ++y) level[static_cast<size_t>(y * w + 15)] = 160;
  std::vector<uint8_t> bgra;
  for (double v : level) bgra.insert(bgra.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v), 0, 255});
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "into work buffer 1");
    GLFBuffer source;
    Fill(source, w, h, bgra);
    GLFBuffer* out = filters.Blur(source, inPlace, 2, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, inPlace ? &source : &filters.WorkBuffer(1));
    EXPECT_EQ(filters.BlurProgramName(), "gauss");
    EXPECT_EQ(filters.WorkBuffer(0).GetWidth(), w);  // scale 1
    // Two passes, each two draws with the program.
    std::vector<double> ref = level;
    for (int i = 0; i < 4; ++i) ref = Gauss(ref, w, h);
    const std::vector<uint8_t> px = ReadBGRA(*out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto v = static_cast<uint8_t>(ref[static_cast<size_t>(y * w + x)]);
        ASSERT_TRUE(PixelNear(PixelAt(px, w, x, y), (Pixel{v, v, 0, 255}), 2)) << x << ", " << y;
      }
  }
}

TEST_F(FilterPasses, GaussianProgramFollowsTheChannelCount) {
  GLFBuffer single, rgba;
  ASSERT_TRUE(SUCCEEDED(single.Init(1, 8, 8, GL_LINEAR, GL_LUMINANCE8, nullptr)));
  ASSERT_EQ(rgba.Init(1, 8, 8, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
  filters.Blur(single, false, 1, 0);
  EXPECT_EQ(filters.BlurProgramName(), "gauss8");
  filters.Blur(rgba, true, 1, -1);
  EXPECT_EQ(filters.BlurProgramName(), "gauss");
  EXPECT_TRUE(filters.BlurProgram().IsBuilt());
}

TEST_F(FilterPasses, ScaleBlurWorksOnAReducedBuffer) {
  struct Case {
    int w, h;
    double scale;
    int workW, workH;
  } cases[] = {{1920, 1080, 200, 9, 5}, {16, 8, 2, 8, 4}, {16, 8, 1e9, 1, 1}, {16, 8, 0.5, 32, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    GLFBuffer source;
    ASSERT_EQ(source.Init(1, c.w, c.h, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
    ASSERT_NE(filters.Blur(source, true, 1, c.scale), nullptr);
    EXPECT_EQ(filters.WorkBuffer(0).GetWidth(), c.workW);
    EXPECT_EQ(filters.WorkBuffer(0).GetHeight(), c.workH);
  }
  // Scaling by 2 and back averages each 2 x 2 block of a fine checkerboard
  // into an even grey.
  const int w = 16, h = 8;
  std::vector<uint8_t> bgra;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      bgra.insert(bgra.end(), {v, v, v, 255});
    }
  GLFBuffer source;
  Fill(source, w, h, bgra, GL_LINEAR);
  GLFBuffer* out = filters.Blur(source, false, 1, 2);
  ASSERT_NE(out, nullptr);
  const std::vector<uint8_t> px = ReadBGRA(*out);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x)
      ASSERT_TRUE(PixelNear(PixelAt(px, w, x, y), (Pixel{128, 128, 128, 255}), 2)) << x << ", " << y;
}

TEST_F(FilterPasses, PixelateMakesBlocksOfOneSourceColour) {
  // Every pixel its own colour.
  const int w = 18, h = 10;
  std::vector<uint8_t> bgra;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgra.insert(bgra.end(), {static_cast<uint8_t>(x * 12), static_cast<uint8_t>(y * 20), 7, 255});
  // Factor 1: an unchanged copy, with work buffer 0 of the source's size.
  {
    GLFBuffer source;
    Fill(source, w, h, bgra);
    GLFBuffer* out = filters.Pixelate(source, false, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(filters.WorkBuffer(0).GetWidth(), w);
    EXPECT_EQ(filters.WorkBuffer(0).GetHeight(), h);
    EXPECT_EQ(ReadBGRA(*out), bgra);
  }
  // Factor 3 in place: 6 x 3 blocks; the columns 0..17 fall into blocks of
  // 3 pixels, the rows 0..9 into 3 rows of 10/3 pixels; each block takes
  // one colour of the source block it covers.
  GLFBuffer source;
  Fill(source, w, h, bgra);
  ASSERT_EQ(filters.Pixelate(source, true, 3), &source);
  EXPECT_EQ(filters.WorkBuffer(0).GetWidth(), 6);
  EXPECT_EQ(filters.WorkBuffer(0).GetHeight(), 3);
  const std::vector<uint8_t> px = ReadBGRA(source);
  // The block of a pixel: the work texel its centre falls into.
  auto block = [&](int x, int y) { return std::pair<int, int>{(2 * x + 1) * 6 / (2 * w), (2 * y + 1) * 3 / (2 * h)}; };
  std::map<std::pair<int, int>, Pixel> colour;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto b = block(x, y);
      const Pixel p = PixelAt(px, w, x, y);
      auto [it, fresh] = colour.emplace(b, p);
      ASSERT_EQ(p, it->second) << x << ", " << y;  // one colour per block
      if (fresh) {
        EXPECT_EQ(block(p[0] / 12, p[1] / 20), b) << x << ", " << y;  // a pixel of the block
      }
    }
  EXPECT_EQ(colour.size(), 18u);
}

}  // namespace
