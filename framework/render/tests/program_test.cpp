// Shader programs: pieces from text and files, compile and link failures,
// uniform kinds, and the number-only formatting of shader text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "glfixture.h"
#include "render/glprogram.h"
#include "testsupport.h"

namespace {

using caldre::render::test::GLTest;
using caldre::render::test::PixelAt;
using caldre::render::test::PixelNear;
using caldre::render::test::ReadBGRA;

constexpr char kColourFunction[] = "vec4 Colour() { return vec4(%.2f, %.2f, 0.0, 1.0); }\n";
constexpr char kMain[] =
    "vec4 Colour();\n"
    "void main() { gl_FragColor = Colour(); }\n";

// Draws a full quad with the program into a 2 x 2 target; the pixel.
caldre::render::test::Pixel Render(GLProgram& program) {
  GLFBuffer target;
  EXPECT_EQ(target.Init(1, 2, 2, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  target.BindBuffer(true, true);
  EXPECT_TRUE(program.Use(true));
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
  program.Use(false);
  target.BindBuffer(false, false);
  return PixelAt(ReadBGRA(target), 2, 1, 1);
}

TEST(ShaderTextFormat, OnlyTheCallersNumbersReplacePlaceholders) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<double> numbers;
    const char* want;
  } cases[] = {
      {"picture sizes", "vec2 size = vec2(%.1f, %.1f);", {1920, 1080}, "vec2 size = vec2(1920.0, 1080.0);"},
      {"GLSL modulo stays", "int a = b % c; float w = %.1f;", {8}, "int a = b % c; float w = 8.0;"},
      {"no numbers: nothing is a directive", "x = %d; y = %f %s %n %p", {}, "x = %d; y = %f %s %n %p"},
      {"more placeholders than numbers", "%d %d %d", {1, 2}, "1 2 %d"},
      {"text directives are never read", "%s %n %.1f", {3}, "%s %n 3.0"},
      {"percent signs stay", "100%% %5.2f", {2.5}, "100%%  2.50"},
      {"integers saturate", "%d %i", {1e30, -1e30}, "9223372036854775807 -9223372036854775808"},
      {"flags and widths", "[%+06.1f][%-4d]", {3.25, 7}, "[+003.2][7   ]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShaderTextFormat(c.text, c.numbers.data(), c.numbers.size()), c.want) << c.what;
  }
}

TEST_F(GLTest, ProgramFromPiecesTextAndFile) {
  // Three pieces, linked with the last.
  GLProgram program;
  EXPECT_FALSE(program.Use(true));  // nothing built
  EXPECT_FALSE(program.IsBuilt());
  ASSERT_EQ(program.AddShader(kColourFunction, GL_FRAGMENT_SHADER, false, {0.5, 1.0}), S_OK);
  ASSERT_EQ(program.AddShader("float Unused() { return 1.0; }\n", GL_FRAGMENT_SHADER, false), S_OK);
  ASSERT_EQ(program.AddShader(kMain, GL_FRAGMENT_SHADER, true), S_OK);
  EXPECT_EQ(program.ShaderCount(), 3u);
  EXPECT_TRUE(program.IsBuilt());
  EXPECT_TRUE(PixelNear(Render(program), {0, 255, 128, 255}, 1));

  // A text that names an existing file is read from it (and formatted).
  const std::string path = caldre::test::MakeTempDir("shader") + "/colour.frag";
  std::ofstream(path) << kColourFunction;
  GLProgram fromFile;
  ASSERT_EQ(fromFile.AddShader(path.c_str(), GL_FRAGMENT_SHADER, false, {0.0, 0.0}), S_OK);
  ASSERT_EQ(fromFile.AddShader(kMain, GL_FRAGMENT_SHADER, true), S_OK);
  EXPECT_TRUE(PixelNear(Render(fromFile), {0, 0, 0, 255}, 0));
  // A missing file is text: it does not compile.
  GLProgram missing;
  EXPECT_EQ(missing.AddShader((path + ".none").c_str(), GL_FRAGMENT_SHADER, true), E_FAIL);

  program.Release();
  EXPECT_FALSE(program.IsBuilt());
  EXPECT_EQ(program.ShaderCount(), 0u);
  EXPECT_EQ(program.AddShader(nullptr, GL_FRAGMENT_SHADER, true), E_INVALIDARG);
}

TEST_F(GLTest, CompileAndLinkFailures) {
  GLProgram broken;
  EXPECT_EQ(broken.AddShader("void main() { gl_FragColor = nonsense; }", GL_FRAGMENT_SHADER, true), E_FAIL);
  EXPECT_FALSE(broken.IsBuilt());  // no program without a compiled piece
  EXPECT_EQ(broken.ShaderCount(), 1u);
  GLProgram unlinked;  // a declared function nobody defines
  EXPECT_EQ(unlinked.AddShader(kMain, GL_FRAGMENT_SHADER, true), E_FAIL);
  EXPECT_TRUE(unlinked.IsBuilt());  // "built" but unusable
  unlinked.Release();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));  // the release leaves no error behind
  broken.Release();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLTest, UniformKindsAndTheKeptValues) {
  GLProgram program;
  ASSERT_EQ(program.AddShader("uniform int n; uniform float f; uniform vec2 v2; uniform vec3 v3; uniform vec4 v4;\n"
                              "uniform mat4 m;\n"
                              "void main() { gl_FragColor = vec4(float(n) / 255.0, f, v2.y + v3.z + v4.w, m[3][0]); }",
                              GL_FRAGMENT_SHADER, true),
            S_OK);
  const int32_t three = 3;
  const float half = 0.5f;
  EXPECT_EQ(program.UniformSetInt("n", &three), S_FALSE);
  EXPECT_EQ(program.UniformSetFloat("f", &half), S_FALSE);
  EXPECT_EQ(program.UniformSetFloat("f", &half), S_FALSE);  // one entry per name, the last value
  const float gone = 9;
  program.UniformSetFloat("sx", &gone);
  EXPECT_EQ(program.UniformSetFloat("sx", nullptr), S_FALSE);  // removed
  EXPECT_EQ(program.UniformSetInt(nullptr, &three), E_INVALIDARG);
  GLUniformValue v2, v3, v4, m;
  v2.kind = 2;
  v2.values[1] = 0.1f;
  v3.kind = 3;
  v3.values[2] = 0.2f;
  v4.kind = 4;
  v4.values[3] = 0.3f;
  m.kind = 16;
  m.values[12] = 1.0f;  // column 3, row 0
  program.UniformSet("v2", &v2);
  program.UniformSet("v3", &v3);
  program.UniformSet("v4", &v4);
  program.UniformSet("m", &m);
  ASSERT_EQ(program.PendingUniforms().size(), 6u);
  EXPECT_EQ(program.PendingUniforms()[0].second.kind, -1);
  EXPECT_EQ(program.PendingUniforms()[0].second.values[0], 3.0f);
  EXPECT_TRUE(PixelNear(Render(program), {153, 128, 3, 255}, 1));
  GLint n = 0;
  glGetUniformiv(program.GetProgram(), glGetUniformLocation(program.GetProgram(), "n"), &n);
  EXPECT_EQ(n, 3);

  GLUniformValue value;
  EXPECT_EQ(GLUniformSet(value, program.GetProgram(), "n"), S_FALSE);  // kind 0 sends nothing
  value.kind = 1;
  EXPECT_EQ(GLUniformSet(value, program.GetProgram(), "nothere"), E_INVALIDARG);
  glUseProgram(program.GetProgram());
  value.kind = -1;
  value.values[0] = -2.5f;  // rounded half away from zero
  EXPECT_EQ(GLUniformSet(value, program.GetProgram(), "n"), S_OK);
  glGetUniformiv(program.GetProgram(), glGetUniformLocation(program.GetProgram(), "n"), &n);
  EXPECT_EQ(n, -3);
  glUseProgram(0);

  // The kept values survive a release and reach the rebuilt program.
  program.Release();
  EXPECT_EQ(program.PendingUniforms().size(), 6u);
  // A GL error pending from earlier calls makes switching on fail.
  ASSERT_EQ(program.AddShader("uniform float f; void main() { gl_FragColor = vec4(f); }", GL_FRAGMENT_SHADER, true),
            S_OK);
  glEnable(0x1234);  // GL_INVALID_ENUM does not count
  EXPECT_TRUE(program.Use(true));
  glUseProgram(0);
  glLineWidth(-1.0f);  // GL_INVALID_VALUE
  EXPECT_FALSE(program.Use(true));
  glUseProgram(0);
}

}  // namespace
