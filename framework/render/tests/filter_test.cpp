// The mask pass of the filter buffers.
#include <gtest/gtest.h>

#include "colourref.h"
#include "glfixture.h"
#include "render/glfilter.h"
#include "render/glpass.h"

namespace {

using namespace caldre::render::test;

// A one-colour framebuffer of w x h.
void Solid(GLFBuffer& buffer, int w, int h, float r, float g, float b, float a) {
  ASSERT_EQ(buffer.Init(1, w, h, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  buffer.BindBuffer(true, false);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
  buffer.BindBuffer(false, false);
}

TEST_F(GLTest, MaskWithoutMaskTextureIsTheSource) {
  GLFilterBuffers filters;
  GLFBuffer source;
  Solid(source, 4, 4, 1, 0, 0, 1);
  GLTexture empty;
  EXPECT_EQ(filters.ApplyMask(source, nullptr, FloatRect{0, 0, 1, 1}, 1, 1), &source);
  EXPECT_EQ(filters.ApplyMask(source, &empty, FloatRect{0, 0, 1, 1}, 1, 1), &source);
  EXPECT_FALSE(filters.MaskProgram().IsBuilt());
  filters.BlurProgramNameSet("gauss");
  filters.Release();
  EXPECT_TRUE(filters.BlurProgramName().empty());
}

// The source's alpha scaled by the mask's luma, brightness and contrast
// applied to the mask first; the source's colour unchanged.
TEST_F(GLTest, MaskPassPixels) {
  const double kr = video::kBT601.kr, kb = video::kBT601.kb, kg = video::kBT601.kg();
  struct Case {
    const char* what;
    float mask[3];
    double brightness, contrast;
  } cases[] = {
      {"white mask", {1, 1, 1}, 1, 1},
      {"grey mask", {0.5f, 0.5f, 0.5f}, 1, 1},
      {"coloured mask: luma weights", {1, 0, 0.2f}, 1, 1},
      {"brightness 1.5 raises and clamps", {0.8f, 0.2f, 0.4f}, 1.5, 1},
      {"contrast 2 spreads around 0.5", {0.6f, 0.4f, 0.55f}, 1, 2},
      {"both", {0.3f, 0.3f, 0.3f}, 1.2, 0.5},
  };
  GLFilterBuffers filters;
  GLFBuffer source;
  Solid(source, 8, 8, 0.2f, 0.6f, 1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GLFBuffer mask;
    Solid(mask, 8, 8, c.mask[0], c.mask[1], c.mask[2], 1);
    GLTexArray* out = filters.ApplyMask(source, &mask, FloatRect{0, 0, 1, 1}, c.brightness, c.contrast);
    ASSERT_EQ(out, &filters.WorkBuffer(0));
    double m[3];
    for (int i = 0; i < 3; ++i) {
      m[i] = Code(c.mask[i]) / 255.0;  // the mask as stored
      if (c.brightness != 1 || c.contrast != 1) {
        m[i] = std::clamp(m[i] + c.brightness - 1, 0.0, 1.0);
        m[i] = 0.5 + (m[i] - 0.5) * c.contrast;
      }
    }
    const double alpha = kr * m[0] + kg * m[1] + kb * m[2];
    const auto bgra = ReadBGRA(filters.WorkBuffer(0));
    EXPECT_TRUE(PixelNear(PixelAt(bgra, 8, 3, 3), {255, 153, 51, Code(alpha)}, 1));
  }
  // The rectangle picks the part of the source laid over the mask.
  GLFBuffer halves;
  ASSERT_EQ(halves.Init(1, 8, 8, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  halves.BindBuffer(true, true);
  glEnable(GL_SCISSOR_TEST);
  glScissor(4, 0, 4, 8);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  halves.BindBuffer(false, false);
  GLFBuffer white;
  Solid(white, 8, 8, 1, 1, 1, 1);
  GLTexArray* out = filters.ApplyMask(halves, &white, FloatRect{0.5f, 0, 1, 1}, 1, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(filters.WorkBuffer(0)), 8, 0, 4), {255, 0, 0, 255}, 1));  // blue
  filters.Release();
}

// The texture pass: alpha 1 clears the target first, another alpha draws
// over what it holds; a program replaces the fixed pipeline.
TEST_F(GLTest, TexturePassClearsOnlyAtFullAlpha) {
  GLFBuffer source;
  Solid(source, 4, 4, 0, 0, 0, 0);  // transparent
  GLFBuffer unbound;
  EXPECT_EQ(TexturePassDraw(unbound, source, nullptr, false, 1.0), E_UNEXPECTED);
  struct Case {
    double alpha;
    Pixel want;  // BGRA over a blue target
  } cases[] = {{1.0, {0, 0, 0, 0}}, {0.5, {255, 0, 0, 255}}, {-1, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    GLFBuffer target;
    Solid(target, 4, 4, 0, 0, 1, 1);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    ASSERT_EQ(TexturePassDraw(target, source, nullptr, false, c.alpha), S_OK);
    const auto bgra = ReadBGRA(target);
    EXPECT_TRUE(PixelNear(PixelAt(bgra, 4, 1, 2), c.want, 1));
  }
  GLProgram green;
  ASSERT_EQ(green.AddShader("void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n", GL_FRAGMENT_SHADER, true),
            S_OK);
  GLFBuffer target;
  Solid(target, 4, 4, 0, 0, 1, 1);
  ASSERT_EQ(TexturePassDraw(target, source, &green, false, 0.5), S_OK);
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(target), 4, 3, 3), Pixel{0, 255, 0, 255}, 1));
}

}  // namespace
