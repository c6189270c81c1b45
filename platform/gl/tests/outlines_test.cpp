// Outline fonts as display lists on llvmpipe: metrics in em, coverage of a
// 100-pixel glyph against FreeType's rasterisation of the same outline,
// faces, walls and normals of extruded glyphs, the advance at the end of
// each list, the code-page form and the glyph-index form.
#include <wingdi.h>

#include <GL/glew.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fontfiles.h"
#include FT_OUTLINE_H
#include "gl/glplatform.h"
#include "gl/outlines.h"

namespace {

using caldre::test::FontFileOf;
using caldre::test::FreeTypeFace;

HWND MakeWindow() {
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"CaldreOutlineTestWindow";
    return RegisterClassW(&wc);
  }();
  EXPECT_NE(atom, 0);
  return CreateWindowExW(0, u"CaldreOutlineTestWindow", u"t", 0, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
}

// A current context with a framebuffer of w x h (colour and depth) bound,
// and a font selected into the window's context.
class Outlines : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd = MakeWindow();
    dc = GetDC(hwnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    const int format = ChoosePixelFormat(dc, &pfd);
    ASSERT_GT(format, 0) << caldre::gl::DisplayFailureText();
    ASSERT_TRUE(SetPixelFormat(dc, format, &pfd));
    rc = wglCreateContext(dc);
    ASSERT_TRUE(rc && wglMakeCurrent(dc, rc));
    ASSERT_EQ(caldre::gl::EntryPointsLoad(), 0u);
    font = CreateFontW(1000, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS,
                       ANTIALIASED_QUALITY, 0, u"DejaVu Sans");
    ASSERT_NE(font, nullptr);
    SelectObject(dc, font);
  }
  void TearDown() override {
    if (fbo) {
      glDeleteFramebuffers(1, &fbo);
      glDeleteRenderbuffers(2, rb);
    }
    wglMakeCurrent(nullptr, nullptr);
    if (rc) wglDeleteContext(rc);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
    DestroyWindow(hwnd);
  }

  void Target(int w, int h) {
    width = w, height = h;
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(2, rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // Red channel, GL row 0 (the bottom) first.
  std::vector<uint8_t> ReadRed() {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4), red(static_cast<size_t>(width) * height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (size_t i = 0; i < red.size(); ++i) red[i] = rgba[i * 4];
    return red;
  }

  HWND hwnd = nullptr;
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  HFONT font = nullptr;
  GLuint fbo = 0, rb[2] = {};
  int width = 0, height = 0;
};

TEST_F(Outlines, MetricsInEmAndTheAdvanceAtTheEnd) {
  const std::string file = FontFileOf("DejaVu Sans");
  FreeTypeFace ft(file);
  const double em = ft.Get()->units_per_EM;
  const GLuint base = glGenLists(96);
  std::vector<GLYPHMETRICSFLOAT> gmf(96);
  ASSERT_TRUE(wglUseFontOutlinesW(dc, 32, 96, base, 0.0f, 0.0f, WGL_FONT_POLYGONS, gmf.data()));
  for (char32_t c : {U' ', U'A', U'g', U'W', U'~'}) {
    SCOPED_TRACE(static_cast<char>(c));
    FT_Load_Char(ft.Get(), c, FT_LOAD_NO_SCALE);
    const GLYPHMETRICSFLOAT& m = gmf[c - 32];
    EXPECT_FLOAT_EQ(m.gmfCellIncX, static_cast<float>(ft.Get()->glyph->advance.x / em));
    EXPECT_EQ(m.gmfCellIncY, 0.0f);
    if (c != U' ') {
      FT_BBox box;
      FT_Outline_Get_CBox(&ft.Get()->glyph->outline, &box);
      EXPECT_NEAR(m.gmfptGlyphOrigin.x, box.xMin / em, 1.0 / em);
      EXPECT_NEAR(m.gmfptGlyphOrigin.y, box.yMax / em, 1.0 / em);
    }
    // The list leaves the pen after the glyph.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glCallList(base + (c - 32));
    GLdouble mv[16];
    glGetDoublev(GL_MODELVIEW_MATRIX, mv);
    EXPECT_NEAR(mv[12], m.gmfCellIncX, 1e-6);
    EXPECT_NEAR(mv[13], 0.0, 1e-9);
  }
  glDeleteLists(base, 96);
}

// A 100-pixel glyph drawn from its list covers what FreeType's rasteriser
// covers (16 samples a pixel against FreeType's exact coverage).
TEST_F(Outlines, CoverageOfA100PixelGlyph) {
  const std::string file = FontFileOf("DejaVu Sans");
  FreeTypeFace ft(file);
  constexpr int kEm = 100, kSub = 4, kSize = 160;
  Target(kSize * kSub, kSize * kSub);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, kSize, 0, kSize, -1, 1);  // one unit a pixel of the 100-pixel em
  const GLuint list = glGenLists(1);
  for (char16_t ch : {u'g', u'&', u'Q', u'\u00E9', u'\u00DF', u'\u0416', u'@'}) {
    SCOPED_TRACE(static_cast<int>(ch));
    ASSERT_TRUE(wglUseFontOutlinesW(dc, ch, 1, list, 0.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
    glClear(GL_COLOR_BUFFER_BIT);
    const int ox = 30, oy = 40;  // the origin, on a pixel corner
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslated(ox, oy, 0);
    glScaled(kEm, kEm, 1);
    glColor3f(1, 1, 1);
    glCallList(list);
    const std::vector<uint8_t> red = ReadRed();
    const auto ref = ft.Render(FT_Get_Char_Index(ft.Get(), ch), kEm);
    double both = 0, either = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        double ours = 0;
        for (int sy = 0; sy < kSub; ++sy)
          for (int sx = 0; sx < kSub; ++sx) ours += red[(static_cast<size_t>(y) * kSub + sy) * width + x * kSub + sx];
        ours /= 255.0 * kSub * kSub;
        // FreeType's row r has its top edge at ref.top - r above the origin.
        const int col = x - ox - ref.left, row = ref.top - 1 - (y - oy);
        const double theirs = col < 0 || row < 0 || col >= ref.width || row >= ref.rows
                                  ? 0.0
                                  : ref.values[static_cast<size_t>(row) * ref.width + col] / 255.0;
        both += std::min(ours, theirs);
        either += std::max(ours, theirs);
      }
    }
    ASSERT_GT(either, 500);
    EXPECT_GE(both / either, 0.97);
  }
  glDeleteLists(list, 1);
}

// Extruded glyphs seen from the front, the back and the sides, with back
// faces culled and one light towards the viewer: each face that turns to
// the viewer is drawn and lit (its winding and its normal point outwards).
TEST_F(Outlines, ExtrudedFacesAndWalls) {
  constexpr int kSize = 64;
  Target(kSize, kSize);
  const GLuint flat = glGenLists(2), deep = flat + 1;
  ASSERT_TRUE(wglUseFontOutlinesW(dc, u'H', 1, flat, 0.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
  ASSERT_TRUE(wglUseFontOutlinesW(dc, u'H', 1, deep, 0.0f, 1.0f, WGL_FONT_POLYGONS, nullptr));
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-1, 1, -1, 1, -4, 4);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  const GLfloat toViewer[] = {0, 0, 1, 0}, white[] = {1, 1, 1, 1}, none[] = {0, 0, 0, 1};
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT, GL_AMBIENT_AND_DIFFUSE);
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, none);
  glLightfv(GL_LIGHT0, GL_AMBIENT, none);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
  glLightfv(GL_LIGHT0, GL_SPECULAR, none);
  glColor3f(1, 1, 1);
  struct View {
    const char* what;
    double angle;
    GLuint list;
    bool seen;
  } views[] = {{"front", 0, deep, true},
               {"back", 180, deep, true},
               {"left wall", 90, deep, true},
               {"right wall", -90, deep, true},
               {"flat from the side", 90, flat, false},
               {"flat from the back", 180, flat, false}};
  for (const View& v : views) {
    SCOPED_TRACE(v.what);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glLightfv(GL_LIGHT0, GL_POSITION, toViewer);
    glRotated(v.angle, 0, 1, 0);
    // The 'H' centred: its stems span about 0.1 .. 0.65 em, its height 0.73.
    glTranslated(-0.37, -0.36, 0.5);
    glCallList(v.list);
    const std::vector<uint8_t> red = ReadRed();
    int lit = 0;
    for (uint8_t r : red) lit += r > 200;
    if (v.seen) {
      EXPECT_GT(lit, 100);
    } else {
      EXPECT_EQ(lit, 0);
    }
  }
  glDeleteLists(flat, 2);
}

TEST_F(Outlines, CodePageAndGlyphIndexForms) {
  const GLuint lists = glGenLists(3);
  GLYPHMETRICSFLOAT byCodePage{}, byCode{}, byIndex{};
  // 0x80 in Windows-1252 is the euro sign.
  ASSERT_TRUE(wglUseFontOutlinesA(dc, 0x80, 1, lists, 0.0f, 0.0f, WGL_FONT_POLYGONS, &byCodePage));
  ASSERT_TRUE(wglUseFontOutlinesW(dc, 0x20AC, 1, lists + 1, 0.0f, 0.0f, WGL_FONT_POLYGONS, &byCode));
  FreeTypeFace ft(FontFileOf("DejaVu Sans"));
  const UINT glyph = FT_Get_Char_Index(ft.Get(), 0x20AC);
  ASSERT_TRUE(caldre::gl::UseFontOutlineGlyphs(dc, &glyph, 1, lists + 2, 0.0f, 0.0f, WGL_FONT_LINES, &byIndex));
  for (const GLYPHMETRICSFLOAT* m : {&byCodePage, &byIndex}) {
    EXPECT_EQ(m->gmfCellIncX, byCode.gmfCellIncX);
    EXPECT_EQ(m->gmfBlackBoxX, byCode.gmfBlackBoxX);
    EXPECT_EQ(m->gmfptGlyphOrigin.y, byCode.gmfptGlyphOrigin.y);
  }
  EXPECT_GT(byCode.gmfCellIncX, 0.3f);

  // Refusals.
  const UINT beyond = 1000000;
  SetLastError(0);
  EXPECT_FALSE(caldre::gl::UseFontOutlineGlyphs(dc, &beyond, 1, lists, 0.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
  EXPECT_FALSE(wglUseFontOutlinesW(dc, u'A', 1, lists, -1.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
  EXPECT_FALSE(wglUseFontOutlinesW(dc, u'A', 1, lists, 0.0f, -1.0f, WGL_FONT_POLYGONS, nullptr));
  EXPECT_FALSE(wglUseFontOutlinesW(dc, u'A', 1, lists, 0.0f, 0.0f, 2, nullptr));
  EXPECT_FALSE(wglUseFontOutlinesA(dc, 250, 10, lists, 0.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
  EXPECT_FALSE(wglUseFontOutlinesW(reinterpret_cast<HDC>(0x1234), u'A', 1, lists, 0.0f, 0.0f, 1, nullptr));
  glDeleteLists(lists, 3);
  wglMakeCurrent(nullptr, nullptr);
  SetLastError(0);
  EXPECT_FALSE(wglUseFontOutlinesW(dc, u'A', 1, 1, 0.0f, 0.0f, WGL_FONT_POLYGONS, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_TRUE(wglMakeCurrent(dc, rc));
}

}  // namespace
