// Textures, framebuffers and pixel-buffer transfers, checked by reading
// pixels back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "glfixture.h"
#include "proptree/nodepath.h"
#include "proptree/xmlnode.h"
#include "render/glbuffer.h"
#include "render/glpbo.h"
#include "render/gltexture.h"

namespace {

using caldre::render::test::GLTest;
using caldre::render::test::Pixel;
using caldre::render::test::PixelAt;
using caldre::render::test::PixelNear;
using caldre::render::test::ReadBGRA;

// A picture of w x h BGRA pixels whose colour tells its position: B = x,
// G = memory row, R = 200, A = 255.
std::vector<uint8_t> PositionPicture(int w, int h, int bytesPerPixel, int rowBytes) {
  std::vector<uint8_t> p(static_cast<size_t>(rowBytes) * h, 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * bytesPerPixel];
      px[0] = static_cast<uint8_t>(x * 10);
      px[1] = static_cast<uint8_t>(y * 10);
      px[2] = 200;
      if (bytesPerPixel == 4) px[3] = 255;
    }
  }
  return p;
}

XMLParse::XMLNodePtr Options(std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
  XMLParse::XMLNodePtr node(u"options", nullptr, nullptr);
  for (const auto& [name, value] : values) XMLParse::NodeAttributeStringSet(node.Get(), name, value);
  return node;
}

// Draws `texture` over the whole of `target` (opaque) and reads it back.
std::vector<uint8_t> DrawInto(GLFBuffer& target, GLTexArray& texture, bool flip) {
  target.BindBuffer(true, true);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  texture.Draw(flip, nullptr, -1, nullptr, nullptr);
  target.BindBuffer(false, false);
  return ReadBGRA(target);
}

TEST_F(GLTest, TextureInitAndItsRefusals) {
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  struct Case {
    const char* what;
    int count, w, h;
    HRESULT hr;
  } cases[] = {
      {"no textures", 0, 4, 4, E_INVALIDARG},
      {"no width", 1, 0, 4, E_INVALIDARG},
      {"negative height", 1, 4, -4, E_INVALIDARG},
      {"beyond the driver's largest", 1, maxSize + 1, 4, E_INVALIDARG},
      {"two of 6 x 3", 2, 6, 3, S_OK},
  };
  for (const Case& c : cases) {
    GLTexture texture;
    EXPECT_EQ(texture.Init(c.count, c.w, c.h, GL_LINEAR, GL_RGBA8, nullptr), c.hr) << c.what;
    EXPECT_EQ(texture.IsValid(), c.hr == S_OK) << c.what;
  }
  GLTexture texture;
  ASSERT_EQ(texture.Init(2, 6, 3, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
  EXPECT_EQ(texture.Init(1, 6, 3, GL_LINEAR, GL_RGBA8, nullptr), E_UNEXPECTED);  // release first
  EXPECT_EQ(texture.GetWrap(), static_cast<GLenum>(GL_CLAMP_TO_EDGE));
  EXPECT_DOUBLE_EQ(texture.GetAspect(), 2.0);
  texture.SetAspect(1.25);
  EXPECT_DOUBLE_EQ(texture.GetAspect(), 1.25);
  EXPECT_FALSE(texture.BindIndex(2, true, 0));  // out of range: nothing bound
  EXPECT_FALSE(texture.BindIndex(-1, true, 0));
  EXPECT_EQ(texture.Select(5), S_OK);
  EXPECT_EQ(texture.GetCurrent(), 0);
  EXPECT_EQ(texture.Select(1), S_OK);
  EXPECT_EQ(texture.GetTexture(), texture.GetTextureAt(1));
  EXPECT_EQ(texture.IndexSelect(-1), 0);  // out of range: unchanged, still 0
  EXPECT_EQ(texture.IndexSelect(2), 0);
  EXPECT_EQ(texture.GetCurrent(), 1);
  EXPECT_EQ(texture.IndexSelect(0), 0);
  EXPECT_EQ(texture.GetCurrent(), 0);
  texture.ReleaseGL();
  EXPECT_EQ(texture.GetTexture(), 0u);
  EXPECT_FALSE(texture.IsValid());
  EXPECT_EQ(texture.GetFormat(), static_cast<GLenum>(GL_RGBA8));  // kept after the release
  EXPECT_DOUBLE_EQ(texture.GetAspect(), 1.25);
  EXPECT_EQ(texture.Init(1, 2, 2, GL_LINEAR, GL_RGBA8, nullptr), S_OK);  // usable again
}

TEST_F(GLTest, FilterAndWrapChanges) {
  GLTexture texture;
  EXPECT_EQ(texture.SetFilter(GL_NEAREST), E_UNEXPECTED);
  EXPECT_EQ(texture.SetWrap(GL_REPEAT, nullptr), E_UNEXPECTED);
  ASSERT_EQ(texture.Init(1, 8, 4, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
  EXPECT_FALSE(texture.IsMipmapped());
  EXPECT_EQ(texture.SetFilter(GL_LINEAR), S_FALSE);
  ASSERT_EQ(texture.SetFilter(GL_LINEAR_MIPMAP_LINEAR), S_OK);
  EXPECT_TRUE(texture.IsMipmapped());
  glBindTexture(GL_TEXTURE_2D, texture.GetTexture());
  GLint level1 = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &level1);
  EXPECT_EQ(level1, 4);  // the mipmaps were made
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(texture.SetFilter(GL_LINEAR_MIPMAP_LINEAR), S_FALSE);

  ASSERT_EQ(texture.SetWrap(GL_CLAMP_TO_BORDER, nullptr), S_OK);
  GLfloat border[4] = {1, 1, 1, 1};
  glBindTexture(GL_TEXTURE_2D, texture.GetTexture());
  glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  glBindTexture(GL_TEXTURE_2D, 0);
  for (float v : border) EXPECT_EQ(v, 0.0f);  // transparent black
  EXPECT_EQ(texture.SetWrap(GL_CLAMP_TO_BORDER, nullptr), S_FALSE);
}

// Opaque, blended and alpha-0 draws, and the display list of the quad.
TEST_F(GLTest, DrawBlendingAndTheQuadList) {
  GLFBuffer source, target;
  ASSERT_EQ(source.Init(1, 4, 4, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  ASSERT_EQ(target.Init(1, 4, 4, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  source.BindBuffer(true, false);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  source.BindBuffer(false, false);

  struct Case {
    const char* what;
    double alpha;
    Pixel want;  // over a target cleared to (0, 0, 0, 0)
    bool blendAfter;
  } cases[] = {
      {"opaque", -1, {255, 255, 255, 255}, false},
      {"half", 0.5, {128, 128, 128, 128}, false},
      {"alpha 0 leaves blending on", 0, {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    target.BindBuffer(true, true);
    source.Draw(false, nullptr, c.alpha, nullptr, nullptr);
    EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, c.blendAfter) << c.what;
    target.BindBuffer(false, false);
    EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(target), 4, 1, 1), c.want, 1)) << c.what;
    glDisable(GL_BLEND);
  }
  const GLuint list = source.GetDrawList();
  source.Draw(false, nullptr, -1, nullptr, nullptr);
  EXPECT_EQ(source.GetDrawList(), list);  // the same rectangles replay the list
  const double half[4] = {-1, 1, 0, -1};
  source.Draw(false, nullptr, -1, nullptr, half);
  EXPECT_NE(source.GetDrawList(), list);
  EXPECT_TRUE(glIsList(source.GetDrawList()));
  const double red[3] = {1, 0, 0};
  target.BindBuffer(true, true);
  source.Draw(false, nullptr, -1, red, half);  // left half, tinted
  target.BindBuffer(false, false);
  const auto bgra = ReadBGRA(target);
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 4, 0, 2), {0, 0, 255, 255}, 0));
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 4, 3, 2), {0, 0, 0, 0}, 0));
}

TEST_F(GLTest, FramebufferInitKeepsAndReplaces) {
  GLFBuffer buffer;
  EXPECT_EQ(buffer.BindBuffer(true, false), E_UNEXPECTED);
  EXPECT_FALSE(buffer.CheckStatus());
  ASSERT_EQ(buffer.Init(1, 16, 8, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
  const GLuint fbo = buffer.GetFramebuffer();
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
  EXPECT_EQ(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_EXT));
  GLint stencilType = 0;
  glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT,
                                           GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_EXT, &stencilType);
  EXPECT_EQ(stencilType, GL_RENDERBUFFER_EXT);  // "stencil" defaults to true
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  // Same size and format, new filter: kept, only the filter changes.
  EXPECT_EQ(buffer.Init(1, 16, 8, GL_NEAREST, GL_RGBA8, nullptr), S_FALSE);
  EXPECT_EQ(buffer.GetFramebuffer(), fbo);
  EXPECT_EQ(buffer.GetFilter(), static_cast<GLenum>(GL_NEAREST));
  // A new size makes everything anew, here without stencil.
  auto options = Options({{u"stencil", u"false"}});
  ASSERT_EQ(buffer.Init(1, 8, 8, GL_NEAREST, GL_RGBA8, options.Get()), S_OK);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, buffer.GetFramebuffer());
  glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT,
                                           GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_EXT, &stencilType);
  EXPECT_EQ(stencilType, GL_NONE);
  EXPECT_TRUE(buffer.CheckStatus());
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);

  // A clearing bind clears to transparent black; a mipmapped buffer makes
  // its mipmaps when unbound with the flag.
  GLFBuffer mipmapped;
  ASSERT_EQ(mipmapped.Init(1, 8, 8, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA8, nullptr), S_OK);
  mipmapped.BindBuffer(true, false);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  mipmapped.BindBuffer(false, true);
  uint8_t level2[2 * 2 * 4] = {};
  glBindTexture(GL_TEXTURE_2D, mipmapped.GetTexture());
  glGetTexImage(GL_TEXTURE_2D, 2, GL_BGRA, GL_UNSIGNED_BYTE, level2);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(level2[0], 255);  // blue
  mipmapped.BindBuffer(true, true);
  mipmapped.BindBuffer(false, false);
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(mipmapped), 8, 3, 3), {0, 0, 0, 0}, 0));
}

// Samples are "opengl.FSAA" (8 by default) limited to what the driver
// offers (4 on llvmpipe); the picture reaches the texture only when the
// unbind resolves it.
TEST_F(GLTest, MultisampledFramebuffers) {
  GLint maxSamples = 0;
  glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
  struct Case {
    const char16_t* fsaa;  // null: no options
    int want;
  } cases[] = {
      {nullptr, std::min(8, maxSamples)},
      {u"16", maxSamples},
      {u"2", std::min(2, maxSamples)},
      {u"-3", 0},
  };
  for (const Case& c : cases) {
    GLFBufferFSAA buffer;
    auto options = c.fsaa ? Options({{u"opengl.FSAA", c.fsaa}}) : XMLParse::XMLNodePtr();
    ASSERT_EQ(buffer.Init(1, 16, 16, GL_NEAREST, GL_RGBA8, options.Get()), S_OK);
    EXPECT_EQ(buffer.GetSamples(), c.want);
    EXPECT_EQ(buffer.Init(1, 16, 16, GL_LINEAR, GL_RGB8, options.Get()), S_FALSE);  // same size: kept
  }
  GLFBufferFSAA buffer;
  EXPECT_EQ(buffer.BindBuffer(true, false), E_UNEXPECTED);
  ASSERT_EQ(buffer.Init(1, 16, 16, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  ASSERT_EQ(buffer.BindBuffer(true, true), S_OK);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_EQ(buffer.BindBuffer(false, true), S_OK);  // resolved
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(buffer), 16, 5, 5), {0, 0, 255, 255}, 0));
  buffer.BindBuffer(true, false);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  buffer.BindBuffer(false, false);  // not resolved: the texture keeps red
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(buffer), 16, 5, 5), {0, 0, 255, 255}, 0));
  buffer.BindBuffer(true, false);
  buffer.BindBuffer(false, true);  // the green picture was kept in the samples
  EXPECT_TRUE(PixelNear(PixelAt(ReadBGRA(buffer), 16, 5, 5), {0, 255, 0, 255}, 0));
}

// Pictures go up through the unpack buffer in both orientations and with
// longer rows; a drawn texture shows the first memory row at the bottom
// unless flipped.
TEST_F(GLTest, PictureUploadsThroughThePixelBuffer) {
  struct Case {
    const char* what;
    uint32_t fcc;
    int w, h, rowPixels;
  } cases[] = {
      {"RGB32 tight", eKXCC_RGB32, 5, 3, 0},
      {"RGB32 top-down", eKXCC_RGB32, 5, -3, 0},
      {"ARGB32 long rows", eKXCC_ARGB32, 5, 3, 9},
      {"RGB24 width 2 (rows of 8 bytes)", eKXCC_RGB24, 2, 3, 0},
      {"RGB24 long rows", eKXCC_RGB24, 3, 4, 7},
  };
  GLPBOUpload pbo;
  for (const Case& c : cases) {
    const int bpp = c.fcc == eKXCC_RGB24 ? 3 : 4;
    const PixelLayout layout{static_cast<INT32>(c.fcc), c.w, c.h, c.rowPixels};
    const int rows = c.h < 0 ? -c.h : c.h;
    const int rowBytes = VideoRowBytes(c.fcc, c.rowPixels ? c.rowPixels : c.w);
    const auto picture = PositionPicture(c.w, rows, bpp, rowBytes);
    GLImage image;
    ASSERT_EQ(image.Init(&layout, picture.data(), GL_NEAREST, &pbo), S_OK) << c.what;
    EXPECT_EQ(image.GetWidth(), c.w);
    EXPECT_EQ(image.GetHeight(), rows);
    GLFBuffer target;
    ASSERT_EQ(target.Init(1, c.w, rows, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
    const auto bgra = DrawInto(target, image, false);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const Pixel want{static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 10), 200, 255};
        ASSERT_TRUE(PixelNear(PixelAt(bgra, c.w, x, y), want, 0)) << c.what << " at " << x << ", " << y;
      }
    }
  }
  // The pixel buffer is made once per size.
  GLPBOUpload big;
  const PixelLayout hd{static_cast<INT32>(eKXCC_RGB32), 1920, 1080, 0};
  std::vector<uint8_t> frame(1920 * 1080 * 4, 0x40);
  ASSERT_EQ(big.Upload(frame.data(), &hd), S_OK);
  EXPECT_EQ(big.size, 8294400u);
  const GLuint id = big.id;
  EXPECT_EQ(big.Init(8294400), S_FALSE);
  ASSERT_EQ(big.Upload(frame.data(), &hd), S_OK);
  EXPECT_EQ(big.id, id);
  GlBufferDelete(big);
  EXPECT_EQ(big.id, 0u);
  EXPECT_EQ(big.size, 0u);
  GlBufferDelete(pbo);
}

TEST_F(GLTest, TransferRefusals) {
  struct Case {
    const char* what;
    PixelLayout layout;
    HRESULT hr;
  } cases[] = {
      {"packed 4:2:2 (described as half-width RGB32 by callers)", {static_cast<INT32>(eKXCC_YUY2), 4, 4, 0}, E_NOTIMPL},
      {"no width", {static_cast<INT32>(eKXCC_RGB32), 0, 4, 0}, E_INVALIDARG},
      {"no height", {static_cast<INT32>(eKXCC_RGB32), 4, 0, 0}, E_INVALIDARG},
      {"too wide", {static_cast<INT32>(eKXCC_RGB32), 16385, 4, 0}, E_INVALIDARG},
      {"too tall", {static_cast<INT32>(eKXCC_RGB32), 4, -16385, 0}, E_INVALIDARG},
      {"rows shorter than the width", {static_cast<INT32>(eKXCC_RGB32), 4, 4, 3}, E_INVALIDARG},
  };
  GLPBOUpload up;
  GLPBODownload down;
  GLTexture texture;
  ASSERT_EQ(texture.Init(4, 4, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  uint8_t bytes[64] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(up.UploadTex(&c.layout, bytes, &texture), c.hr) << c.what;
    EXPECT_EQ(down.DownloadTex(&c.layout, nullptr, bytes), c.hr) << c.what;
  }
  EXPECT_EQ(up.UploadTex(nullptr, bytes, &texture), E_INVALIDARG);
  const PixelLayout small{static_cast<INT32>(eKXCC_RGB32), 4, 4, 0};
  EXPECT_EQ(up.UploadTex(&small, bytes, nullptr), S_OK);  // staged only
  EXPECT_EQ(down.Download(64, bytes), E_UNEXPECTED);       // no buffer yet
  EXPECT_EQ(CopyToPBO(down, nullptr, &small), E_INVALIDARG);
  GLFBuffer target;
  ASSERT_EQ(target.Init(1, 4, 4, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  ASSERT_EQ(down.DownloadTex(&small, &target, nullptr), S_OK);
  EXPECT_EQ(down.Download(63, bytes), E_INVALIDARG);  // one byte short of the buffer
  EXPECT_EQ(down.Download(64, nullptr), E_INVALIDARG);
  EXPECT_EQ(down.Download(64, bytes), S_OK);
  GlBufferDelete(up);
  GlBufferDelete(down);
}

// Read-back through the pack buffer: rows come bottom (GL row 0) first, at
// the description's row length, RGB24 rows padded to 4 bytes.
TEST_F(GLTest, FramebufferReadBackThroughThePackBuffer) {
  GLFBuffer target;
  ASSERT_EQ(target.Init(1, 3, 2, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  target.BindBuffer(true, false);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 3, 1);
  glClearColor(1, 0, 0, 1);  // GL row 0 red
  glClear(GL_COLOR_BUFFER_BIT);
  glScissor(0, 1, 3, 1);
  glClearColor(0, 0, 1, 1);  // GL row 1 blue
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  target.BindBuffer(false, false);
  GLPBODownload pbo;
  struct Case {
    uint32_t fcc;
    int rowPixels;
    int rowBytes;
  } cases[] = {{eKXCC_RGB32, 0, 12}, {eKXCC_RGB32, 5, 20}, {eKXCC_RGB24, 0, 12}, {eKXCC_ARGB32, 4, 16}};
  for (const Case& c : cases) {
    const PixelLayout layout{static_cast<INT32>(c.fcc), 3, 2, c.rowPixels};
    std::vector<uint8_t> out(static_cast<size_t>(c.rowBytes) * 2, 0x77);
    ASSERT_EQ(pbo.DownloadTex(&layout, &target, out.data()), S_OK);
    const int bpp = c.fcc == eKXCC_RGB24 ? 3 : 4;
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(out[x * bpp + 2], 255) << x;             // row 0: red
      EXPECT_EQ(out[c.rowBytes + x * bpp + 0], 255) << x;  // row 1: blue
    }
  }
  GlBufferDelete(pbo);
}

TEST(GLBlend, SeparateAlphaFunction) {
  GLPreviewContext context;
  ASSERT_EQ(context.InitOnWindow(64, 64), S_OK);
  EXPECT_TRUE(GlBlendAlphaSet());
  GLint v[4];
  glGetIntegerv(GL_BLEND_SRC_RGB, &v[0]);
  glGetIntegerv(GL_BLEND_DST_RGB, &v[1]);
  glGetIntegerv(GL_BLEND_SRC_ALPHA, &v[2]);
  glGetIntegerv(GL_BLEND_DST_ALPHA, &v[3]);
  EXPECT_EQ(v[0], GL_SRC_ALPHA);
  EXPECT_EQ(v[1], GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(v[2], GL_ONE);
  EXPECT_EQ(v[3], GL_ONE_MINUS_SRC_ALPHA);
  GLBufferObject vertices;
  const float data[6] = {0, 1, 2, 3, 4, 5};
  EXPECT_FALSE(vertices.BindArray(true));
  ASSERT_EQ(vertices.CreateStatic(sizeof data, data), S_OK);
  EXPECT_TRUE(vertices.IsValid());
  EXPECT_TRUE(vertices.BindArray(true));
  EXPECT_TRUE(vertices.BindArray(false));
  vertices.DeleteCore();
  EXPECT_FALSE(vertices.IsValid());
  context.ClosePreview();
}

}  // namespace
