// Contexts on their hidden windows: creation, resizing, closing and
// making again, the 2D and 3D set-ups, several contexts on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "glfixture.h"
#include "render/glcontext.h"
#include "render/gltexture.h"

namespace {

using caldre::render::test::GLTest;
using caldre::render::test::Pixel;
using caldre::render::test::PixelAt;
using caldre::render::test::ReadBGRA;

TEST(GLPreviewContextLife, InitCloseAndInitAgain) {
  GLPreviewContext context;
  EXPECT_FALSE(context.IsValid());
  EXPECT_EQ(context.MakeCurrent(), S_FALSE);  // nothing to make current
  ASSERT_EQ(context.InitOnWindow(1920, 1080), S_OK);
  const HWND window = context.WindowGet();
  const HGLRC first = context.GetRenderContext();
  ASSERT_TRUE(window && first);
  EXPECT_FALSE(IsWindowVisible(window));  // hidden: nothing is presented
  // The window's rectangle sizes the context, not the arguments.
  EXPECT_EQ(context.GetWidth(), 64);
  EXPECT_EQ(context.GetHeight(), 64);
  EXPECT_EQ(context.InitOnWindow(1920, 1080), S_FALSE);
  EXPECT_EQ(wglGetCurrentContext(), first);

  // Closing the window by a message only hides it.
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window));

  context.ClosePreview();
  EXPECT_FALSE(context.IsValid());
  EXPECT_FALSE(IsWindow(window));  // the window thread destroyed it
  EXPECT_EQ(context.WindowGet(), nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);

  ASSERT_EQ(context.InitOnWindow(64, 64), S_OK);
  EXPECT_NE(context.WindowGet(), window);
  EXPECT_TRUE(context.IsValid());
}

// The window is kept while it is one, and made again on a new thread once
// its thread has ended (here by a WM_CLOSE taken from its queue).
TEST(GLPreviewContextLife, WindowEnsuredAgainAfterItsThreadEnded) {
  GLPreviewContext context;
  ASSERT_EQ(context.PreviewWindowEnsure(), S_OK);
  const HWND first = context.WindowGet();
  ASSERT_TRUE(IsWindow(first));
  EXPECT_EQ(context.PreviewWindowEnsure(), S_OK);
  EXPECT_EQ(context.WindowGet(), first);

  ASSERT_TRUE(PostMessageW(first, WM_CLOSE, 0, 0));
  // The thread destroys its window when its loop ends: no event tells it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsWindow(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(IsWindow(first));

  ASSERT_EQ(context.PreviewWindowEnsure(), S_OK);
  EXPECT_TRUE(IsWindow(context.WindowGet()));
  EXPECT_NE(context.WindowGet(), first);
  ASSERT_EQ(context.InitOnWindow(64, 64), S_OK);  // the context is made on the new window
  context.ClosePreview();
}

// Clearing makes the context current and clears only the buffers asked for,
// on a buffer of odd size.
TEST_F(GLTest, ContextClearMakesCurrentAndClearsTheMaskedBuffers) {
  GLFBuffer buffer;
  ASSERT_EQ(buffer.Init(1, 5, 3, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  buffer.BindBuffer(true, false);
  wglMakeCurrent(nullptr, nullptr);
  context.GLContextClear(0.2f, 0.4f, 0.6f, 1.0f, 1.0f, GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(wglGetCurrentContext(), context.GetRenderContext());
  auto expectAll = [&](int b, int g, int r) {
    const auto bgra = ReadBGRA(buffer);
    for (int row = 0; row < 3; ++row)
      for (int x = 0; x < 5; ++x) {
        const Pixel p = PixelAt(bgra, 5, x, row);
        EXPECT_NEAR(p[0], b, 1);
        EXPECT_NEAR(p[1], g, 1);
        EXPECT_NEAR(p[2], r, 1);
        EXPECT_EQ(p[3], 255);
      }
  };
  expectAll(153, 102, 51);
  buffer.BindBuffer(true, false);
  context.GLContextClear(1, 1, 1, 1, 1, GL_DEPTH_BUFFER_BIT);  // colour untouched
  expectAll(153, 102, 51);
  buffer.BindBuffer(true, false);
  context.GLContextClear(0, 0, 0, 1, 1, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  expectAll(0, 0, 0);
}

TEST_F(GLTest, CreateOnALiveContextOnlyResizes) {
  const HGLRC rc = context.GetRenderContext();
  EXPECT_EQ(context.CreateOnDC(context.GetDeviceContext(), 1920, 1080), S_OK);
  EXPECT_EQ(context.GetRenderContext(), rc);
  EXPECT_EQ(context.GetWidth(), 1920);
  EXPECT_EQ(context.GetHeight(), 1080);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 1920);
  EXPECT_EQ(viewport[3], 1080);
  EXPECT_EQ(context.VendorNvidia(), 0);  // llvmpipe
  EXPECT_NE(context.Extensions(), nullptr);
}

TEST_F(GLTest, TwoDimensionalAndPerspectiveSetups) {
  ASSERT_EQ(context.CreateOnDC(context.GetDeviceContext(), 1920, 1080), S_OK);
  double m[16];
  context.Setup2D(true);  // aspect 0: width / height
  glGetDoublev(GL_PROJECTION_MATRIX, m);
  EXPECT_NEAR(1.0 / m[0], 1920.0 / 1080.0, 1e-9);  // x over [-1.777..., 1.777...]
  EXPECT_NEAR(m[5], 1.0, 1e-12);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  context.Setup2D(false);
  glGetDoublev(GL_PROJECTION_MATRIX, m);
  EXPECT_NEAR(m[0], 1.0, 1e-12);
  context.SetAspect(1.25);
  EXPECT_EQ(context.GetAspect(), 1.25);

  struct Case {
    double fov, focal;
  } cases[] = {{90, 1.0}, {60, std::sqrt(3.0)}, {0, 1.0 / std::tan(0.01 / 360 * M_PI)}};
  for (const Case& c : cases) {
    context.Setup3D(c.fov, 0.1, 100);
    EXPECT_NEAR(context.GetFocal(), c.focal, 1e-9 * c.focal) << c.fov;
  }
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  GLfloat diffuse[4];
  glGetLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  EXPECT_FLOAT_EQ(diffuse[0], 0.7f);
}

TEST_F(GLTest, SwapIntervalIsAppliedAtEveryMakeCurrent) {
  auto get = reinterpret_cast<PFNWGLGETSWAPINTERVALEXTPROC>(wglGetProcAddress("wglGetSwapIntervalEXT"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(), 0);  // made current with the stored 0
  context.SetSwapInterval(true);
  EXPECT_TRUE(context.GetSwapInterval());
  EXPECT_EQ(get(), 1);
  wglMakeCurrent(nullptr, nullptr);
  ASSERT_EQ(context.MakeCurrent(), S_OK);
  EXPECT_EQ(get(), 1);
  context.SetSwapInterval(false);
  EXPECT_EQ(get(), 0);
}

// Every composer draw thread has its own context; they render at once.
TEST(GLContexts, SeveralThreadsRenderAtOnce) {
  constexpr int kThreads = 3;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready, &failures] {
      GLPreviewContext context;
      if (context.InitOnWindow(64, 64) != S_OK) {
        failures[t] = 1;
        ++ready;
        return;
      }
      GLFBuffer target;
      if (target.Init(1, 32, 16, GL_NEAREST, GL_RGBA8, nullptr) != S_OK) failures[t] = 2;
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      const float level = (t + 1) / 4.0f;
      for (int frame = 0; frame < 20 && failures[t] == 0; ++frame) {
        target.BindBuffer(true, false);
        glClearColor(level, 0, 1.0f - level, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        target.BindBuffer(false, false);
        const auto bgra = caldre::render::test::ReadBGRA(target);
        const caldre::render::test::Pixel want{static_cast<uint8_t>(std::lround((1 - level) * 255)), 0,
                                               static_cast<uint8_t>(std::lround(level * 255)), 255};
        if (!caldre::render::test::PixelNear(caldre::render::test::PixelAt(bgra, 32, 31, 15), want, 1)) failures[t] = 3;
      }
      target.ReleaseGL();
      context.ClosePreview();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The composer's preview context: made on its own window, then joined to
// the draw context's share group, it draws the draw context's textures.
TEST_F(GLTest, PreviewContextSharesTheDrawContextsTextures) {
  GLFBuffer picture;
  ASSERT_EQ(picture.Init(1, 8, 8, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  picture.BindBuffer(true, false);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  picture.BindBuffer(false, false);
  glFinish();
  const GLuint name = picture.GetTexture();

  GLPreviewContext preview;
  ASSERT_EQ(preview.InitOnWindow(64, 64), S_OK);  // current here now
  EXPECT_FALSE(glIsTexture(name));
  ASSERT_TRUE(wglShareLists(context.GetRenderContext(), preview.GetRenderContext()));
  EXPECT_TRUE(glIsTexture(name));
  GLFBuffer copy;  // the preview's own target, drawn from the shared texture
  ASSERT_EQ(copy.Init(1, 8, 8, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  copy.BindBuffer(true, true);
  preview.Setup2D(false);
  picture.Draw(false, nullptr, -1, nullptr, nullptr);
  copy.BindBuffer(false, false);
  const auto bgra = caldre::render::test::ReadBGRA(copy);
  EXPECT_TRUE(caldre::render::test::PixelNear(caldre::render::test::PixelAt(bgra, 8, 4, 4), {0, 255, 0, 255}, 0));
  copy.ReleaseGL();
  preview.ClosePreview();
  ASSERT_EQ(context.MakeCurrent(), S_OK);
  picture.ReleaseGL();
}

}  // namespace
