// Shared by the GL tests: a context on its hidden window made current on
// the test's thread, and pixels read back from framebuffers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "render/glcontext.h"
#include "render/gltexture.h"

namespace caldre::render::test {

// BGRA bytes of one pixel.
using Pixel = std::array<uint8_t, 4>;

class GLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(context.InitOnWindow(320, 180), S_OK);
    ASSERT_EQ(context.MakeCurrent(), S_OK);
  }
  void TearDown() override { context.ClosePreview(); }

  GLPreviewContext context;
};

// The rows of a framebuffer's texture as BGRA, bottom row (GL row 0) first.
inline std::vector<uint8_t> ReadBGRA(GLFBuffer& buffer) {
  std::vector<uint8_t> out(static_cast<size_t>(buffer.GetWidth()) * buffer.GetHeight() * 4);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, buffer.GetFramebuffer());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, buffer.GetWidth(), buffer.GetHeight(), GL_BGRA, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  return out;
}

// Pixel (x, row) of a picture read by ReadBGRA (row 0 = GL row 0, the bottom).
inline Pixel PixelAt(const std::vector<uint8_t>& bgra, int width, int x, int row) {
  const size_t i = (static_cast<size_t>(row) * width + x) * 4;
  return {bgra[i], bgra[i + 1], bgra[i + 2], bgra[i + 3]};
}

inline ::testing::AssertionResult PixelNear(const Pixel& got, const Pixel& want, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    const int d = static_cast<int>(got[c]) - want[c];
    if (d > tolerance || d < -tolerance) {
      return ::testing::AssertionFailure() << "BGRA (" << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2])
                                           << ", " << int(got[3]) << ") expected (" << int(want[0]) << ", "
                                           << int(want[1]) << ", " << int(want[2]) << ", " << int(want[3])
                                           << ") within " << tolerance;
    }
  }
  return ::testing::AssertionSuccess();
}

// While one lives, every program link on this thread's context reports
// failure, as a driver that refuses a program would: the failure paths of
// the program's users run with real shaders. GLEW's entry points are
// process-wide; the GL tests run one at a time on one thread.
class ProgramLinksFail {
 public:
  ProgramLinksFail() {
    Real() = __glewGetProgramiv;
    __glewGetProgramiv = &Failing;
  }
  ~ProgramLinksFail() { __glewGetProgramiv = Real(); }
  ProgramLinksFail(const ProgramLinksFail&) = delete;
  ProgramLinksFail& operator=(const ProgramLinksFail&) = delete;

 private:
  static void GLAPIENTRY Failing(GLuint program, GLenum name, GLint* value) {
    Real()(program, name, value);
    if (name == GL_LINK_STATUS) *value = GL_FALSE;
  }
  static PFNGLGETPROGRAMIVPROC& Real() {
    static PFNGLGETPROGRAMIVPROC real = nullptr;
    return real;
  }
};

}  // namespace caldre::render::test
