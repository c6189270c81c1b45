// WGL over EGL: pixel formats on windows, contexts current without a
// surface on one thread at a time, sharing, release at thread end.
#include <wingdi.h>

#include <GL/glew.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "gl/glplatform.h"

namespace {

HWND MakeWindow() {
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"CaldreWglTestWindow";
    return RegisterClassW(&wc);
  }();
  EXPECT_NE(atom, 0);
  return CreateWindowExW(0, u"CaldreWglTestWindow", u"t", 0, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
}

PIXELFORMATDESCRIPTOR Descriptor(BYTE depth = 16, BYTE stencil = 0) {
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_GENERIC_ACCELERATED;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = depth;
  pfd.cStencilBits = stencil;
  pfd.iLayerType = PFD_MAIN_PLANE;
  return pfd;
}

// A window with its pixel format set, as the preview window's creation does.
struct GLWindow {
  HWND hwnd = MakeWindow();
  HDC dc = GetDC(hwnd);
  GLWindow() {
    PIXELFORMATDESCRIPTOR pfd = Descriptor();
    const int format = ChoosePixelFormat(dc, &pfd);
    EXPECT_GT(format, 0) << caldre::gl::DisplayFailureText();
    EXPECT_TRUE(SetPixelFormat(dc, format, &pfd));
  }
  ~GLWindow() { DestroyWindow(hwnd); }
};

TEST(Wgl, PixelFormatsOfWindows) {
  HWND hwnd = MakeWindow();
  HDC dc = GetDC(hwnd);
  PIXELFORMATDESCRIPTOR pfd = Descriptor(24, 8);
  const int format = ChoosePixelFormat(dc, &pfd);
  ASSERT_GT(format, 0) << caldre::gl::DisplayFailureText();
  // A context needs the window's pixel format first.
  SetLastError(0);
  EXPECT_EQ(wglCreateContext(dc), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));

  struct Refused {
    const char* what;
    PIXELFORMATDESCRIPTOR pfd;
    DWORD error;
  } refused[] = {
      {"colour index", [] { auto p = Descriptor(); p.iPixelType = PFD_TYPE_COLORINDEX; return p; }(), ERROR_INVALID_PARAMETER},
      {"no OpenGL", [] { auto p = Descriptor(); p.dwFlags &= ~PFD_SUPPORT_OPENGL; return p; }(), ERROR_INVALID_PARAMETER},
      {"more depth than any format", Descriptor(200), ERROR_INVALID_PIXEL_FORMAT},
  };
  for (const Refused& r : refused) {
    SetLastError(0);
    EXPECT_EQ(ChoosePixelFormat(dc, &r.pfd), 0) << r.what;
    EXPECT_EQ(GetLastError(), r.error) << r.what;
  }
  SetLastError(0);
  EXPECT_EQ(ChoosePixelFormat(dc, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  SetLastError(0);
  EXPECT_FALSE(SetPixelFormat(dc, 100000, &pfd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));
  EXPECT_TRUE(SetPixelFormat(dc, format, &pfd));
  const int other = format == 1 ? 2 : 1;
  SetLastError(0);
  EXPECT_FALSE(SetPixelFormat(dc, other, &pfd));  // once per window
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));

  DestroyWindow(hwnd);
  SetLastError(0);
  EXPECT_EQ(ChoosePixelFormat(dc, &pfd), 0);  // the window's context is gone with it
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A context renders without a surface: clear a framebuffer object and read
// the pixel back. The context is desktop GL, compatibility profile, at
// least 2.1 with framebuffer objects, and GLEW's entry points are loaded.
TEST(Wgl, ContextRendersIntoAFramebuffer) {
  GLWindow w;
  HGLRC rc = wglCreateContext(w.dc);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  ASSERT_TRUE(wglMakeCurrent(w.dc, rc));
  EXPECT_EQ(wglGetCurrentContext(), rc);
  EXPECT_EQ(wglGetCurrentDC(), w.dc);
  ASSERT_EQ(caldre::gl::EntryPointsLoad(), 0u);
  EXPECT_EQ(caldre::gl::EntryPointsLoad(), 0u);  // once per process; later calls answer at once
  const std::string renderer = caldre::gl::RendererText();
  EXPECT_NE(renderer.find("OpenGL"), std::string::npos) << renderer;
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  EXPECT_GE(major * 10 + minor, 21) << renderer;
  ASSERT_TRUE(GLEW_EXT_framebuffer_object || GLEW_ARB_framebuffer_object) << renderer;

  GLuint tex = 0, fbo = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffersEXT(1, &fbo);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, tex, 0);
  ASSERT_EQ(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_EXT));
  glViewport(0, 0, 4, 4);
  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  unsigned char px[4] = {};
  glReadPixels(1, 1, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, px);
  EXPECT_EQ(px[0], 0);
  EXPECT_NEAR(px[1], 128, 1);
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[3], 255);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  glDeleteFramebuffersEXT(1, &fbo);
  glDeleteTextures(1, &tex);

  // The swap interval is kept (nothing is presented).
  auto setInterval = reinterpret_cast<PFNWGLSWAPINTERVALEXTPROC>(wglGetProcAddress("wglSwapIntervalEXT"));
  auto getInterval = reinterpret_cast<PFNWGLGETSWAPINTERVALEXTPROC>(wglGetProcAddress("wglGetSwapIntervalEXT"));
  ASSERT_TRUE(setInterval && getInterval);
  EXPECT_TRUE(setInterval(0));
  EXPECT_EQ(getInterval(), 0);
  SetLastError(0);
  EXPECT_FALSE(setInterval(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_NE(wglGetProcAddress("glGenFramebuffers"), nullptr);
  EXPECT_EQ(wglGetProcAddress("wglNoSuchFunction"), nullptr);

  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  SetLastError(0);
  EXPECT_FALSE(setInterval(1));  // no current context
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(wglDeleteContext(rc));
  SetLastError(0);
  EXPECT_FALSE(wglDeleteContext(rc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(wglMakeCurrent(w.dc, rc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A context is current on one thread at a time; one left current when its
// thread ends is released then; one current elsewhere cannot be deleted.
TEST(Wgl, OneThreadAtATimeAndReleaseAtThreadEnd) {
  GLWindow w;
  HGLRC rc = wglCreateContext(w.dc);
  ASSERT_NE(rc, nullptr);
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    EXPECT_TRUE(wglMakeCurrent(w.dc, rc));
    SetEvent(made);
    WaitForSingleObject(leave, INFINITE);
    // ends with the context current
  });
  ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(wglMakeCurrent(w.dc, rc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  SetLastError(0);
  EXPECT_FALSE(wglDeleteContext(rc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  SetEvent(leave);
  other.join();
  EXPECT_TRUE(wglMakeCurrent(w.dc, rc));
  EXPECT_TRUE(wglDeleteContext(rc));  // current here: released first
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  CloseHandle(made);
  CloseHandle(leave);
}

// A second context shares the first one's objects once wglShareLists made
// it part of the first one's group (also while it is current on the calling
// thread, as the preview does right after making its context); a context
// current on another thread cannot join.
TEST(Wgl, SharedContextsSeeEachOthersTextures) {
  GLWindow w;
  HGLRC a = wglCreateContext(w.dc);
  HGLRC b = wglCreateContext(w.dc);
  HGLRC c = wglCreateContext(w.dc);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(wglShareLists(a, b));
  ASSERT_TRUE(wglMakeCurrent(w.dc, a));
  ASSERT_EQ(caldre::gl::EntryPointsLoad(), 0u);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glFinish();
  ASSERT_TRUE(wglMakeCurrent(w.dc, b));
  EXPECT_TRUE(glIsTexture(tex));
  ASSERT_TRUE(wglMakeCurrent(w.dc, c));
  EXPECT_FALSE(glIsTexture(tex));  // not shared
  ASSERT_TRUE(wglShareLists(a, c));  // current here: joins and stays current
  EXPECT_EQ(wglGetCurrentContext(), c);
  EXPECT_TRUE(glIsTexture(tex));
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  std::thread other([&] {
    EXPECT_TRUE(wglMakeCurrent(w.dc, c));
    SetEvent(made);
    WaitForSingleObject(leave, INFINITE);
  });
  WaitForSingleObject(made, INFINITE);
  SetLastError(0);
  EXPECT_FALSE(wglShareLists(b, c));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  SetEvent(leave);
  other.join();
  CloseHandle(made);
  CloseHandle(leave);
  SetLastError(0);
  EXPECT_FALSE(wglShareLists(a, a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_TRUE(wglMakeCurrent(w.dc, a));
  glDeleteTextures(1, &tex);
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_TRUE(wglDeleteContext(a));
  EXPECT_TRUE(wglDeleteContext(b));
  EXPECT_TRUE(wglDeleteContext(c));
}

}  // namespace
