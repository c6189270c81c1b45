// Outline fonts of the scene drawing on llvmpipe: creation cases, glyph
// boxes, shaped drawing and measuring, the font cache's keys, the
// alignment and rotation transforms, and two draw threads making fonts at
// once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "glfixture.h"
#include "proptree/xmltext.h"
#include "render/glfont.h"

namespace {

using namespace caldre::render::test;
using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

GLYPHMETRICSFLOAT Box(float w, float h, float x, float y, float dx, float dy) { return {w, h, {x, y}, dx, dy}; }

::testing::AssertionResult BoxEq(const GLYPHMETRICSFLOAT& a, const GLYPHMETRICSFLOAT& b) {
  const float got[] = {a.gmfBlackBoxX,       a.gmfBlackBoxY, a.gmfptGlyphOrigin.x,
                       a.gmfptGlyphOrigin.y, a.gmfCellIncX,  a.gmfCellIncY};
  const float want[] = {b.gmfBlackBoxX,       b.gmfBlackBoxY, b.gmfptGlyphOrigin.x,
                        b.gmfptGlyphOrigin.y, b.gmfCellIncX,  b.gmfCellIncY};
  for (int i = 0; i < 6; ++i) {
    if (std::fabs(got[i] - want[i]) > 1e-6f)
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " expected " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// The glyph-box rule on synthetic glyphs.
TEST(GlyphBoxes, MergeRule) {
  const GLYPHMETRICSFLOAT a = Box(0.5f, 0.75f, 0.125f, 0.75f, 0.625f, 0);
  const GLYPHMETRICSFLOAT b = Box(0.5f, 1.0f, 0.25f, 0.5f, 0.75f, 0);
  GLYPHMETRICSFLOAT box{};
  GlyphBoxMerge(box, a, true, true);
  const GLYPHMETRICSFLOAT copy = GlyphBoxMerge(box, b, true, true);
  // B's black box reaches 0.5 below the base line.
  EXPECT_TRUE(BoxEq(box, Box(1.375f, 1.25f, 0, 0.75f, 1.375f, 0)));
  EXPECT_TRUE(BoxEq(copy, box));
  // The starting box at the origin stays part of the result.
  box = {};
  GlyphBoxMerge(box, Box(0.5f, 0.5f, 0.125f, 0.5f, 0.6f, 0), true, true);
  EXPECT_TRUE(BoxEq(box, Box(0.625f, 0.5f, 0, 0.5f, 0.6f, 0)));
  box = {};
  GlyphBoxMerge(box, Box(0.5f, 0.5f, -0.25f, 0.5f, 0.6f, 0), true, true);
  EXPECT_FLOAT_EQ(box.gmfptGlyphOrigin.x, -0.25f);
  EXPECT_FLOAT_EQ(box.gmfBlackBoxX, 0.5f);
  // Without the flags the pen stays.
  box = {};
  GlyphBoxMerge(box, a, false, false);
  EXPECT_EQ(box.gmfCellIncX, 0.0f);
}

// The pen after drawing: the model-view translation.
double PenX() {
  GLdouble m[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  return m[12];
}

TEST_F(GLTest, CreateCases) {
  GLFont font;
  ASSERT_EQ(font.Create(&context, u"DejaVu Sans", 0), S_OK);
  ASSERT_TRUE(font.IsValid());
  EXPECT_EQ(font.Face(), u"DejaVu Sans");
  EXPECT_EQ(font.TextMetrics().tmHeight, 1000);
  EXPECT_EQ(font.TextMetrics().tmWeight, 400);
  EXPECT_FLOAT_EQ(FontAscentRatio(font), font.TextMetrics().tmAscent / 1000.0f);
  EXPECT_EQ(font.GlyphCount(), 1u);  // the default glyph proves the outlines

  // A second creation deletes the lists of the first.
  GLGlyphRun run;
  ASSERT_EQ(font.Shape(u"H", &run), S_OK);
  const GLFont::Glyph* h = font.GlyphGet(0, run.shaped.glyphs[0].glyph);
  ASSERT_NE(h, nullptr);
  const GLuint oldList = h->list;
  EXPECT_TRUE(glIsList(oldList));
  ASSERT_EQ(font.Create(&context, u"DejaVu Serif", eGLF_Bold | eGLF_Italic), S_OK);
  EXPECT_FALSE(glIsList(oldList));
  EXPECT_EQ(font.TextMetrics().tmWeight, 700);
  EXPECT_NE(font.TextMetrics().tmItalic, 0);
  EXPECT_EQ(font.Flags(), static_cast<uint32_t>(eGLF_Bold | eGLF_Italic));

  // Without a face name: an empty face asked for, the default face given.
  ASSERT_EQ(font.Create(&context, nullptr, 0), S_OK);
  EXPECT_TRUE(font.IsValid());
  EXPECT_EQ(font.Face(), u"");
  EXPECT_EQ(font.TextMetrics().tmHeight, 1000);

  // Outlines that cannot be made (no current context): released, S_OK.
  wglMakeCurrent(nullptr, nullptr);
  EXPECT_EQ(font.Create(&context, u"DejaVu Sans", eGLF_Bold), S_OK);
  EXPECT_FALSE(font.IsValid());
  EXPECT_EQ(font.Face(), u"");
  EXPECT_EQ(font.Flags(), 0u);
  EXPECT_EQ(font.TextMetrics().tmHeight, 0);
  EXPECT_EQ(FontAscentRatio(font), 0.0f);
  ASSERT_EQ(context.MakeCurrent(), S_OK);
  EXPECT_EQ(font.Shape(u"x", &run), E_UNEXPECTED);
}

// Run with fontconfig seeing no font file (render_font_none_test): no GDI
// font, E_FAIL, and the cache gives nothing.
TEST_F(GLTest, NoFontsAtAll) {
  if (!std::getenv("CALDRE_TEST_NO_FONTS")) GTEST_SKIP() << "only with fontconfig seeing no fonts";
  GLFont font;
  EXPECT_EQ(font.Create(&context, u"DejaVu Sans", 0), E_FAIL);
  EXPECT_FALSE(font.IsValid());
  GLFontCache cache(&context);
  EXPECT_EQ(cache.Get(GLFontKey{}, true), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(GLTest, ShapedDrawingAndMeasuring) {
  GLFont font;
  ASSERT_EQ(font.Create(&context, u"DejaVu Sans", 0), S_OK);
  GLGlyphRun av, a, v;
  ASSERT_EQ(font.Shape(u"AV", &av), S_OK);
  ASSERT_EQ(font.Shape(u"A", &a), S_OK);
  ASSERT_EQ(font.Shape(u"V", &v), S_OK);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  GlyphListDraw(&font, av, -1, 1.0);
  const double kerned = PenX();
  EXPECT_LT(kerned, a.shaped.glyphs[0].advanceX + v.shaped.glyphs[0].advanceX - 0.02);  // "AV" kerned
  EXPECT_NEAR(kerned, av.shaped.glyphs[0].advanceX + av.shaped.glyphs[1].advanceX, 1e-6);

  // Ten characters at 0.55: five drawn, the pen after the fifth.
  GLGlyphRun ten;
  ASSERT_EQ(font.Shape(u"0123456789", &ten), S_OK);
  double five = 0;
  for (int i = 0; i < 5; ++i) five += ten.shaped.glyphs[i].advanceX;
  glLoadIdentity();
  GlyphListDraw(&font, ten, -1, 0.55);
  EXPECT_NEAR(PenX(), five, 1e-6);
  glLoadIdentity();
  GlyphListDraw(&font, ten, 5, 1.0);  // the length caps it too
  EXPECT_NEAR(PenX(), five, 1e-6);

  // UTF-16 and the 8-bit form (Windows-1252) draw and measure the same.
  glLoadIdentity();
  font.StringDraw(u"Gr\u00FC\u00DFe \u20AC");
  const double wide = PenX();
  glLoadIdentity();
  font.StringDraw(
      "Gr\xFC\xDF"
      "e \x80");
  EXPECT_NEAR(PenX(), wide, 1e-9);
  const GLYPHMETRICSFLOAT w = font.GlyphBoxAccumulate(u"Gr\u00FC\u00DFe \u20AC");
  EXPECT_TRUE(BoxEq(font.GlyphBoxAccumulate("Gr\xFC\xDF"
                                            "e \x80"),
                    w));
  EXPECT_NEAR(w.gmfCellIncX, wide, 1e-5);
  EXPECT_GT(w.gmfptGlyphOrigin.y, 0.7f);  // 'G' and the umlaut reach the cap height

  // Limits count characters (a surrogate pair is one): limit n measures n + 1.
  const GLYPHMETRICSFLOAT first = font.GlyphBoxAccumulate(u"A\U0001D400B", 0);
  EXPECT_NEAR(first.gmfCellIncX, a.shaped.glyphs[0].advanceX, 1e-6);
  const GLYPHMETRICSFLOAT two = font.GlyphBoxAccumulate(u"A\U0001D400B", 1);
  const GLYPHMETRICSFLOAT all = font.GlyphBoxAccumulate(u"A\U0001D400B");
  EXPECT_GT(two.gmfCellIncX, first.gmfCellIncX);
  EXPECT_GT(all.gmfCellIncX, two.gmfCellIncX);
  EXPECT_TRUE(BoxEq(font.GlyphBoxAccumulate(u""), GLYPHMETRICSFLOAT{}));
  EXPECT_TRUE(BoxEq(font.GlyphBoxAccumulate(std::u16string_view(u"ab\0cd", 5)), font.GlyphBoxAccumulate(u"ab")));

  // Text of several scripts draws with no default glyph.
  GLGlyphRun mixed;
  ASSERT_EQ(font.Shape(u"Grüße, Ελλάδα, Кириллица", &mixed), S_OK);
  for (const auto& g : mixed.shaped.glyphs) EXPECT_NE(g.glyph, 0u);
}

// The glyphs drawn into a framebuffer: ink where the text is, an extruded
// font seen from behind shows its back (culled flat glyphs do not).
TEST_F(GLTest, GlyphPixels) {
  GLFontCache cache(&context);
  XMLNodePtr flatNode(u"text", nullptr, nullptr), deepNode(u"text", nullptr, nullptr);
  flatNode->AttributeSet(u"face", -1, u"DejaVu Sans", true);
  deepNode->AttributeSet(u"face", -1, u"DejaVu Sans", true);
  deepNode->AttributeSet(u"depth", -1, 0.5, true);
  GLFont* flat = cache.Get(flatNode.Get(), true);
  GLFont* deep = cache.Get(deepNode.Get(), true);
  ASSERT_TRUE(flat && deep && flat != deep);
  GLFBuffer target;
  ASSERT_EQ(target.Init(1, 320, 180, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  for (bool fromBehind : {false, true}) {
    for (GLFont* font : {flat, deep}) {
      SCOPED_TRACE(std::string(fromBehind ? "behind " : "front ") + (font == deep ? "deep" : "flat"));
      target.BindBuffer(true, false);
      glViewport(0, 0, 320, 180);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glOrtho(-1.7777, 1.7777, -1, 1, -5, 5);
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      glEnable(GL_CULL_FACE);
      glDisable(GL_LIGHTING);
      glColor3f(1, 1, 1);
      if (fromBehind) glRotated(180, 0, 1, 0);
      glTranslated(-1.5, -0.3, 0);
      glScaled(0.8, 0.8, 0.8);
      font->StringDraw(u"Text");
      glDisable(GL_CULL_FACE);
      target.BindBuffer(false, false);
      const std::vector<uint8_t> bgra = ReadBGRA(target);
      int ink = 0;
      for (size_t i = 0; i < bgra.size(); i += 4) ink += bgra[i + 2] > 128;
      if (fromBehind && font == flat) {
        EXPECT_EQ(ink, 0);
      } else {
        EXPECT_GT(ink, 1500);
      }
    }
  }
  cache.Release();
  EXPECT_EQ(cache.Size(), 0u);
}

XMLNodePtr Parse(const char16_t* xml) {
  XMLNodePtr n(u"x", nullptr, nullptr);
  EXPECT_EQ(XMLParse::NodeParseText(n.Get(), xml), S_OK);
  return n;
}

// The node found by following child indexes from the root.
XMLNodePtr At(const XMLNodePtr& root, std::initializer_list<int> path) {
  XMLNodePtr n = root;
  for (int i : path) n = n->NodeChildAt(i);
  return n;
}

TEST(FontCacheKeys, FromNodes) {
  struct Case {
    const char* what;
    const char16_t* xml;
    std::initializer_list<int> path;
    const char16_t* face;
    uint32_t flags;
  } cases[] = {
      {"face inherited, lower-cased",
       u"<text face='DejaVu Sans'><span size='2'>x</span></text>",
       {0},
       u"dejavu sans",
       0},
      {"a 'b' ancestor is bold", u"<text face='A'><b><span>x</span></b></text>", {0, 0}, u"a", eGLF_Bold},
      {"'bold' inherited", u"<text bold='true'><span>x</span></text>", {0}, u"", eGLF_Bold},
      {"the nearest 'bold' decides", u"<text bold='true'><span bold='false'>x</span></text>", {0}, u"", 0},
      {"italic, underline, strike-out by tags",
       u"<i><u><s>x</s></u></i>",
       {0, 0},
       u"",
       eGLF_Italic | eGLF_Underline | eGLF_StrikeOut},
      {"by attributes",
       u"<text italic='1' underline='1' strikeout='1'/>",
       {},
       u"",
       eGLF_Italic | eGLF_Underline | eGLF_StrikeOut},
      {"depth above 0 extrudes", u"<text face='F'><span depth='5'/></text>", {0}, u"f", eGLF_Extruded},
      {"depth 0 does not", u"<text depth='0'/>", {}, u"", 0},
      {"depth inherited", u"<text depth='0.5'><b/></text>", {0}, u"", eGLF_Bold | eGLF_Extruded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNodePtr root = Parse(c.xml);
    XMLNodePtr node = At(root, c.path);
    ASSERT_TRUE(node);
    const GLFontKey key = GLFontCache::KeyGet(node.Get());
    EXPECT_EQ(key.face, std::u16string(c.face));
    EXPECT_EQ(key.flags, c.flags);
  }
  EXPECT_EQ(GLFontCache::KeyGet(nullptr), GLFontKey{});
  // The style parse is the same key: a run inside "b" and "i", then with
  // "depth" 2.5.
  XMLNodePtr styled = Parse(u"<b><i><text>x</text></i></b>");
  GLFontKey style{u"stale", 0x8};
  EXPECT_EQ(FontStyleParse(At(styled, {0, 0}).Get(), &style).flags, static_cast<uint32_t>(eGLF_Bold | eGLF_Italic));
  EXPECT_EQ(style.face, u"");
  At(styled, {0, 0})->AttributeSet(u"depth", -1, 2.5, true);
  EXPECT_EQ(FontStyleParse(At(styled, {0, 0}).Get(), &style).flags, 0x103u);
  EXPECT_EQ((GLFontKey{u"dejavu sans", eGLF_Bold | eGLF_Extruded}).Text(), u"dejavu sans|0x101");
  EXPECT_EQ((GLFontKey{}).Text(), u"|0x0");
}

TEST_F(GLTest, FontCacheSharesFonts) {
  GLFontCache cache(&context);
  XMLNodePtr a = Parse(u"<text face='DejaVu Sans'><span>x</span></text>");
  XMLNodePtr b = Parse(u"<text face='dejavu SANS'/>");
  XMLNodePtr deep = Parse(u"<text face='DejaVu Sans' depth='5'/>");
  XMLNodePtr under = Parse(u"<text face='DejaVu Sans' underline='true'/>");
  EXPECT_EQ(cache.Get(a.Get(), false), nullptr);
  GLFont* fa = cache.Get(At(a, {0}).Get(), true);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(cache.Get(b.Get(), false), fa);  // the same face and flags share one font
  GLFont* fd = cache.Get(deep.Get(), true);
  ASSERT_NE(fd, nullptr);
  EXPECT_NE(fd, fa);  // "depth" makes a second, extruded font
  EXPECT_EQ(fd->Flags(), static_cast<uint32_t>(eGLF_Extruded));
  GLFont* fu = cache.Get(under.Get(), true);
  ASSERT_NE(fu, nullptr);
  EXPECT_NE(fu, fa);
  EXPECT_EQ(fu->TextMetrics().tmUnderlined, 0);  // the flag only separates the entries
  EXPECT_EQ(cache.Size(), 3u);
  // No current context: nothing can be made, nothing is cached.
  wglMakeCurrent(nullptr, nullptr);
  EXPECT_EQ(cache.Get(GLFontKey{u"dejavu serif", 0}, true), nullptr);
  ASSERT_EQ(context.MakeCurrent(), S_OK);
  EXPECT_EQ(cache.Size(), 3u);
  cache.Release();
}

std::array<double, 16> ModelView() {
  std::array<double, 16> m;
  glGetDoublev(GL_MODELVIEW_MATRIX, m.data());
  return m;
}

TEST_F(GLTest, AlignTranslateAndRotateYXZ) {
  glMatrixMode(GL_MODELVIEW);
  struct Case {
    uint32_t bits;
    float x, y, z, offset;
    double tx, ty, tz;
  } cases[] = {
      {0x15, 4, 2, 6, 1, 2, -1, 4},  // 1 in every field: +x/2, -y/2, z offset + z/2
      {0x2A, 4, 2, 6, 1, -2, 1, 7},  // 2 in every field: -x/2, +y/2, z offset + z
      {0x3F, 4, 2, 6, 1, 0, 0, 1},   // 3 leaves every axis alone
      {0x00, 4, 2, 6, -0.5f, 0, 0, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    glLoadIdentity();
    AlignTranslate(c.x, c.y, c.z, c.bits, c.offset);
    const auto m = ModelView();
    EXPECT_NEAR(m[12], c.tx, 1e-9);
    EXPECT_NEAR(m[13], c.ty, 1e-9);
    EXPECT_NEAR(m[14], c.tz, 1e-9);
  }
  // About y, then x, then z.
  glLoadIdentity();
  glRotated(20, 0, 1, 0);
  glRotated(30, 1, 0, 0);
  glRotated(40, 0, 0, 1);
  const auto want = ModelView();
  glLoadIdentity();
  RotateYXZ(30, 20, 40);
  const auto got = ModelView();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i], want[i], 1e-6);
  glLoadIdentity();
  RotateYXZ(0, 0, 0);
  EXPECT_EQ(ModelView()[0], 1.0);
  const GLOffsetScale identity;
  EXPECT_EQ(identity.scale[2], 1.0f);
  EXPECT_EQ(GLValueRecord(7).first, 7);
  EXPECT_EQ(GLValueRecord(1, 2, 3, 4).first, 0);
}

// Two draw threads, each with its own context and fonts, over the one set
// of GDI fonts.
TEST(FontThreads, TwoDrawThreads) {
  auto draw = [](int seed, int* ink) {
    GLPreviewContext context;
    if (context.InitOnWindow(64, 64) != S_OK || context.MakeCurrent() != S_OK) return;
    GLFontCache cache(&context);
    for (int i = 0; i < 6; ++i) {
      XMLNodePtr node(u"text", nullptr, nullptr);
      node->AttributeSet(u"face", -1, (seed + i) % 2 ? u"DejaVu Serif" : u"DejaVu Sans Mono", true);
      if (i % 3 == 0) node->AttributeSet(u"depth", -1, 1.0, true);
      GLFont* font = cache.Get(node.Get(), true);
      if (!font) continue;
      glLoadIdentity();
      font->StringDraw(u"Grüße \u0416\u4E00 AV fi");
      *ink += font->GlyphCount() > 5;
    }
    cache.Release();
    context.ClosePreview();
  };
  int inkA = 0, inkB = 0;
  std::thread a(draw, 0, &inkA), b(draw, 1, &inkB);
  a.join();
  b.join();
  EXPECT_EQ(inkA, 6);
  EXPECT_EQ(inkB, 6);
}

}  // namespace
