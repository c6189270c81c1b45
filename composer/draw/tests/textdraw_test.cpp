// The text layout from element markup (item kinds, glued words, tabs, case,
// sizes, sources, Unicode runs without the missing glyph), the text, roll
// and crawl drawing by their pixels on llvmpipe, the camera, element
// placement and the geometry cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "draw/camera.h"
#include "draw/elementtex.h"
#include "draw/grids.h"
#include "draw/passes.h"
#include "draw/placement.h"
#include "draw/shapes.h"
#include "draw/textdraw.h"
#include "draw/textlayout.h"
#include "drawfixture.h"
#include "glfixture.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "runtime/mediahelpers.h"
#include "scenes/animation.h"
#include "scenes/element.h"
#include "testsupport.h"

#include <GL/glu.h>

namespace {

using namespace caldre::render::test;
using KScenes::CoElement;
using KScenes::ElementPtr;
using text::TextItem;

using caldre::draw::test::Scene;

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The layout's items as "kind:text" tokens.
std::string Kinds(draw::GLTextLayout& layout) {
  std::string out;
  for (const auto& item : layout.Block().items) {
    if (!out.empty()) out += ' ';
    switch (item->kind) {
      case text::kTextGlued: out += "glued:" + Narrow(item->text); break;
      case text::kTextWord: out += "word:" + Narrow(item->text); break;
      case text::kTextLineEnd: out += "end"; break;
      case text::kTextWrapBreak: out += "wrap"; break;
      case text::kTextGap: out += "gap"; break;
      case text::kTextTab: out += "tab"; break;
      case text::kTextBlock: out += "block"; break;
      case text::kTextPause: out += "pause"; break;
      default: out += "picture" + std::to_string(item->kind - text::kTextPicture); break;
    }
  }
  return out;
}

class Layout : public GLTest {
 protected:
  void TearDown() override {
    fonts.Release();
    GLTest::TearDown();
  }
  GLFontCache fonts{&context};
};

TEST_F(Layout, ItemsFromMarkup) {
  struct Case {
    const char16_t* xml;
    const char* items;
  };
  const Case cases[] = {
      // No children: only the first line-start gap, no closing line end.
      {u"<text id='t'/>", "gap"},
      {u"<text id='t'>one two</text>", "gap glued:one two end"},
      // Word wrap: a leading space stays with the following word.
      // A word and a bold span without a space stay glued; with
      // a space they are a word, a gap and a word.
      {u"<text id='t' word_wrap='true'>ab<b>cd</b></text>", "gap glued:ab glued:cd end"},
      {u"<text id='t' word_wrap='true'>ab <b>cd</b></text>", "gap word:ab  gap word:cd end"},
      {u"<text id='t' word_wrap='true'>one two  three</text>", "gap word:one  gap word:two  gap word: three end"},
      // Justified lines split at spaces without word wrap.
      {u"<text id='t' align='justify'>a b</text>", "gap glued:a  gap glued:b end"},
      {u"<text id='t'>a<br/>b</text>", "gap glued:a end gap glued:b end"},
      {u"<text id='t'>a<pause time='2'/><tab/>b</text>", "gap glued:a pause tab glued:b end"},
      // Unknown tags are skipped with their subtree.
      {u"<text id='t'>a<zzz>hidden</zzz>b</text>", "gap glued:a glued:b end"},
      // Case: the nearer tag wins.
      {u"<text id='t'><lo>Ab<up>cD</up></lo></text>", "gap glued:ab glued:CD end"},
      {u"<text id='t'><up>x<lo>Y</lo></up></text>", "gap glued:X glued:y end"},
      // A block span pushes its box after its items.
      {u"<text id='t'>a<font block-color='red'>b</font></text>", "gap glued:a glued:b block end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.xml));
    Scene s(std::u16string(u"<m_scene>") + c.xml + u"</m_scene>");
    draw::GLTextLayout layout(&fonts, nullptr);
    ASSERT_EQ(layout.Build(s.At(u"t"), true), S_OK);
    EXPECT_EQ(Kinds(layout), c.items);
  }
  draw::GLTextLayout layout(&fonts, nullptr);
  EXPECT_EQ(layout.Build(nullptr, true), 1);
  Scene empty(u"<m_scene><text id='t'/></m_scene>");
  ASSERT_EQ(layout.Build(empty.At(u"t"), true), S_OK);
  EXPECT_EQ(layout.Extent().gmfBlackBoxX, 0);
  EXPECT_EQ(layout.Extent().gmfBlackBoxY, 0);
}

TEST_F(Layout, TabsSizesColoursAndPauses) {
  GLFont* font = fonts.Get(GLFontKey{}, true);
  ASSERT_NE(font, nullptr);
  const float xAdvance = font->GlyphBoxAccumulate(std::u16string_view(u"X")).gmfCellIncX;
  Scene s(
      u"<m_scene><text id='t'><tab/>x<tab/><font size='2' color='red'>b<pause time='2.5'/></font>c</text></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  ASSERT_EQ(layout.Build(s.At(u"t"), true), S_OK);
  ASSERT_EQ(Kinds(layout), "gap tab glued:x tab glued:b pause glued:c end");
  auto& items = layout.Block().items;
  // A tab at the line start advances a full stop: 8 advances of 'X'.
  EXPECT_NEAR(items[1]->box.dx, 8 * xAdvance, 1e-4);
  // The second tab goes on to the next stop.
  EXPECT_NEAR(items[3]->box.dx, 8 * xAdvance - items[2]->box.width, 1e-4);
  // The size-2 span: the item before it scales by 2, its last item by 1/2;
  // the span's colour starts on the item before it and white comes back.
  EXPECT_FLOAT_EQ(items[3]->scaleAfter[0], 2);
  EXPECT_FLOAT_EQ(items[3]->scaleAfter[1], 2);
  EXPECT_FLOAT_EQ(items[3]->color[0], 1);
  EXPECT_FLOAT_EQ(items[3]->color[1], 0);
  EXPECT_FLOAT_EQ(items[5]->scaleAfter[0], 0.5f);
  EXPECT_FLOAT_EQ(items[5]->color[1], 1);
  EXPECT_FLOAT_EQ(items[4]->size[1], 2);
  EXPECT_FLOAT_EQ(items[5]->size[2], 2.5f);
  // An empty sized span changes no scale.
  Scene e(u"<m_scene><text id='t'>a<font size='2'/></text></m_scene>");
  ASSERT_EQ(layout.Build(e.At(u"t"), true), S_OK);
  EXPECT_FLOAT_EQ(layout.Block().items[1]->scaleAfter[0], 1);
}

// The element's own background is its box's: its items do not inherit it,
// and the element keeps it (nothing is taken off it for the build).
TEST_F(Layout, BackgroundsOfTheElementAndItsSpans) {
  Scene s(
      u"<m_scene><text id='t' bg_color='red' bg_shape='rrect'>a<font bg_color='blue'>b<tab/></font></text>"
      u"</m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  ASSERT_EQ(draw::TextDraw(layout, s.At(u"t"), draw::TextDrawArgs{}, nullptr), S_OK);
  ASSERT_EQ(Kinds(layout), "gap glued:a glued:b tab end");
  auto& items = layout.Block().items;
  EXPECT_EQ(items[1]->bgColor, u"");
  EXPECT_EQ(items[1]->bgShape, u"");
  EXPECT_EQ(items[2]->bgColor, u"blue");
  EXPECT_EQ(items[3]->bgColor, u"blue");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(s.At(u"t"), u"bg_color", u""), u"red");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(s.At(u"t"), u"bg_shape", u""), u"rrect");
}

TEST_F(Layout, UnicodeRunsHaveTheirGlyphs) {
  Scene s(u"<m_scene><text id='t' face='DejaVu Sans'>Grüße, Ελλάδα, Кириллица</text></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  ASSERT_EQ(layout.Build(s.At(u"t"), true), S_OK);
  ASSERT_EQ(layout.Block().items.size(), 3u);
  const TextItem* run = layout.Block().items[1].get();
  EXPECT_EQ(run->text, u"Grüße, Ελλάδα, Кириллица");
  const GLGlyphRun* shaped = layout.RunOf(run);
  ASSERT_NE(shaped, nullptr);
  ASSERT_EQ(shaped->shaped.glyphs.size(), run->text.size());
  for (const auto& g : shaped->shaped.glyphs) EXPECT_NE(g.glyph, 0u) << "cluster " << g.cluster;
  EXPECT_GT(run->box.width, 10.0f);
}

TEST_F(Layout, SourcesAndTheirChanges) {
  const std::string dir = caldre::test::MakeTempDir("textsrc");
  const std::string file = dir + "/lines.txt";
  const std::string self = dir + "/self.txt";
  std::ofstream(file) << "one\ttwo\nthree\n";
  // A source that includes itself is refused on its own path.
  std::ofstream(self) << "x<font src='" << self << "'/>";
  Scene s(u"<m_scene><text id='a' src='" + Wide(file) + u"'/><text id='b' src='" + Wide(self) +
          u"'/><text id='c' src='" + Wide(dir) + u"/missing.txt'>kept</text></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  ASSERT_EQ(layout.Build(s.At(u"a"), true), S_OK);
  EXPECT_EQ(Kinds(layout), "gap glued:one tab glued:two end gap glued:three end");
  EXPECT_FALSE(layout.SourcesChanged());
  struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(file.c_str(), times), 0);
  EXPECT_TRUE(layout.SourcesChanged());
  ASSERT_EQ(layout.Build(s.At(u"b"), true), S_OK);
  EXPECT_EQ(Kinds(layout), "gap glued:x end");
  // A source that cannot be read leaves the span's own children.
  ASSERT_EQ(layout.Build(s.At(u"c"), true), S_OK);
  EXPECT_EQ(Kinds(layout), "gap glued:kept end");
  // A FIFO is no source (it would block the draw thread).
  const std::string fifo = dir + "/pipe.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Scene f(u"<m_scene><text id='t' src='" + Wide(fifo) + u"'>own</text></m_scene>");
  ASSERT_EQ(layout.Build(f.At(u"t"), true), S_OK);
  EXPECT_EQ(Kinds(layout), "gap glued:own end");
}

// Run with fontconfig seeing no font file (composer_textdraw_none_test).
TEST_F(Layout, NoFontAtAll) {
  if (!std::getenv("CALDRE_TEST_NO_FONTS")) GTEST_SKIP() << "only with fontconfig seeing no fonts";
  Scene s(u"<m_scene><text id='t'>abc</text></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  EXPECT_EQ(layout.Build(s.At(u"t"), true), E_UNEXPECTED);
  EXPECT_TRUE(layout.Block().items.empty());
  const float box[3] = {2, 1, 0};
  draw::TextDrawArgs args;
  EXPECT_EQ(draw::TextDraw(layout, s.At(u"t"), args, nullptr), E_FAIL);
  EXPECT_EQ(draw::RollDraw(layout, s.At(u"t"), args, box), E_FAIL);
}

TEST(TextDrawTables, AnchorsIndentsAndModes) {
  int n = 0;
  while (draw::kAnchorNames[n]) ++n;
  EXPECT_EQ(n, 49);
  struct Case {
    const char16_t* text;
    int code;
  };
  for (const Case& c :
       {Case{u"center", 0}, Case{u"TOP-LEFT", 5}, Case{u"bottom-justify", 11}, Case{u"front-top-right", 22},
        Case{u"back-bottom-left", 41}, Case{u"auto", 48}, Case{u"Front", 16}, Case{u"back", 32},
        Case{u"!!! unused", 12}, Case{u"front-!!! unused", 28}, Case{u"17", -1}, Case{u"", -1}, Case{u"left ", -1}}) {
    EXPECT_EQ(draw::AnchorCodeParse(c.text, -1), c.code) << Narrow(c.text);
  }
  struct Indent {
    const char16_t* text;
    float l, t, r, b;
  };
  for (const Indent& c :
       {Indent{u"", 0, 0, 0, 0}, Indent{u"0.5", 0.5f, 0.5f, 0.5f, 0.5f}, Indent{u"1,2", 1, 2, 1, 2},
        Indent{u"1,2,3", 1, 2, 1, 3}, Indent{u"1,2,3,4", 1, 2, 3, 4}, Indent{u"1,2,3,4,5", 1, 2, 3, 4}}) {
    float v[4];
    draw::IndentParse(c.text, v);
    EXPECT_EQ(v[0], c.l) << Narrow(c.text);
    EXPECT_EQ(v[1], c.t) << Narrow(c.text);
    EXPECT_EQ(v[2], c.r) << Narrow(c.text);
    EXPECT_EQ(v[3], c.b) << Narrow(c.text);
  }
  EXPECT_EQ(std::u16string(draw::kScaleModeNames[6]), u"text-scale");
}

// --- pixels ------------------------------------------------------------------

// The rows and columns that hold ink (red above 128) in a picture.
struct Ink {
  int left = 10000, right = -1, bottom = 10000, top = -1, count = 0;
  std::vector<int> columns;  // ink pixels per column
};
Ink InkOf(const std::vector<uint8_t>& bgra, int width, int height) {
  Ink ink;
  ink.columns.assign(width, 0);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      if (PixelAt(bgra, width, x, row)[2] <= 128) continue;
      ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
      ink.bottom = std::min(ink.bottom, row), ink.top = std::max(ink.top, row);
      ++ink.count;
      ++ink.columns[x];
    }
  }
  return ink;
}

// The left side bearing of a glyph (the run's box starts at the pen).
double LeftBearing(GLFont* font, const char16_t* text) {
  GLGlyphRun run;
  if (FAILED(font->Shape(text, &run)) || run.shaped.glyphs.empty()) return 0;
  const GLFont::Glyph* g = font->GlyphGet(run.shaped.glyphs[0].face, run.shaped.glyphs[0].glyph);
  return g ? g->metrics.gmfptGlyphOrigin.x : 0;
}

class Pixels : public Layout {
 protected:
  void SetUp() override {
    Layout::SetUp();
    ASSERT_EQ(target.Init(1, 320, 180, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  }
  // Scene units: 90 pixels each, the origin in the middle.
  void Begin() { caldre::draw::test::SceneUnitsBegin(target, 320, 180); }
  Ink End() {
    target.BindBuffer(false, false);
    return InkOf(ReadBGRA(target), 320, 180);
  }
  static double Column(double x) { return (x + 16.0 / 9) * 90; }
  static double Row(double y) { return (y + 1) * 90; }

  GLFBuffer target;
};

TEST_F(Pixels, StillTextInItsBox) {
  GLFont* font = fonts.Get(GLFontKey{}, true);
  ASSERT_NE(font, nullptr);
  const GLYPHMETRICSFLOAT h = font->GlyphBoxAccumulate(std::u16string_view(u"H"));
  const double ascent = FontAscentRatio(*font), lsb = LeftBearing(font, u"H");
  struct Case {
    const char16_t* attributes;
    double inkLeft;  // scene x of the glyph's ink
  };
  // fit-ar in a 2 x 1 box: one em is one scene unit (the line is 1 high).
  const Case cases[] = {
      {u"align='center' anchor='center'", -h.gmfCellIncX / 2 + lsb},
      {u"align='left' anchor='center'", -1 + lsb},
      {u"align='right' anchor='center'", 1 - h.gmfCellIncX + lsb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.attributes));
    Scene s(std::u16string(u"<m_scene><text id='t' scale='fit-ar' ") + c.attributes + u">H</text></m_scene>");
    draw::GLTextLayout layout(&fonts, nullptr);
    float box[3] = {2, 1, 0};
    Begin();
    ASSERT_EQ(draw::TextDraw(layout, s.At(u"t"), draw::TextDrawArgs{}, box), S_OK);
    const Ink ink = End();
    EXPECT_NEAR(layout.scale[0], 1.0, 1e-6);
    EXPECT_NEAR(ink.left, Column(c.inkLeft), 1.5);
    // The top of the box less the line's ascent is the base line.
    const double baseline = 0.5 - ascent;
    EXPECT_NEAR(ink.bottom, Row(baseline), 1.5);
    EXPECT_NEAR(ink.top + 1, Row(baseline + h.gmfptGlyphOrigin.y), 1.5);
  }
  // A zero box: the natural size (an em is a twelfth of the frame height)
  // and the drawn size written back.
  Scene s(u"<m_scene><text id='t' pos='center'>H</text></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  float box[3] = {0, 0, 0};
  Begin();
  ASSERT_EQ(draw::TextDraw(layout, s.At(u"t"), draw::TextDrawArgs{}, box), S_OK);
  const Ink ink = End();
  EXPECT_NEAR(layout.scale[1], 2.0 / 24, 1e-9);
  EXPECT_NEAR(box[0], h.gmfCellIncX * 2.0 / 24, 1e-5);
  EXPECT_NEAR(box[1], 2.0 / 24, 1e-5);
  EXPECT_NEAR(ink.top - ink.bottom + 1, h.gmfBlackBoxY * 90 * 2 / 24, 1.5);
}

TEST_F(Pixels, RollMovesUpByLinesPerSecond) {
  GLFont* font = fonts.Get(GLFontKey{}, true);
  ASSERT_NE(font, nullptr);
  const double ascent = FontAscentRatio(*font);
  const double cap = font->GlyphBoxAccumulate(std::u16string_view(u"H")).gmfptGlyphOrigin.y;
  // Natural scale: a layout unit is 1/12 scene unit, the 1-high box shows
  // 12 lines; 12 lines a second at 0.1 s a frame move 1.2 lines a frame.
  // 20 lines: longer than the box, so the text is still entering.
  std::u16string lines;
  for (int i = 0; i < 20; ++i) lines += u"H<br/>";
  Scene s(u"<m_scene><roll id='r' scale='no-scale' speed='12'>" + lines + u"</roll></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  const float box[3] = {2, 1, 0};
  draw::TextDrawArgs args;
  args.frameStep = 0.1;
  for (int frame = 1; frame <= 14; ++frame) {
    Begin();
    ASSERT_EQ(draw::RollDraw(layout, s.At(u"r"), args, box), S_OK);
    const Ink ink = End();
    SCOPED_TRACE(frame);
    // With start-pos 0 the first line enters at the bottom edge.
    const double p = 1.2 * frame - 12;
    const double firstTop = 0.5 + (p - ascent + cap) / 12;
    if (firstTop < 0.5 && firstTop > -0.45) {
      EXPECT_NEAR(ink.top + 1, Row(firstTop), 1.5);
    } else if (firstTop >= 0.5) {
      // Lines above the window are cut at its top edge.
      EXPECT_LE(ink.top + 1, Row(0.5) + 0.5);
      EXPECT_GE(ink.top + 1, Row(0.5) - 9);
    }
    EXPECT_GE(ink.bottom, static_cast<int>(Row(-0.5)) - 1);
  }
  // The busy answer while another thread builds.
  {
    std::unique_lock<std::timed_mutex> building(layout.Lock());
    EXPECT_EQ(draw::RollDraw(layout, s.At(u"r"), args, box), draw::kLayoutBusy);
  }
  EXPECT_EQ(draw::RollDraw(layout, s.At(u"r"), args, nullptr), E_POINTER);
  // A roll of no height draws nothing.
  const float flat[3] = {2, 0, 0};
  EXPECT_EQ(draw::RollDraw(layout, s.At(u"r"), args, flat), E_FAIL);
}

TEST_F(Pixels, CrawlRepeatsShortText) {
  GLFont* font = fonts.Get(GLFontKey{}, true);
  ASSERT_NE(font, nullptr);
  const GLYPHMETRICSFLOAT h = font->GlyphBoxAccumulate(std::u16string_view(u"H"));
  // A 2 x 0.5 box: the line (1 high) is scaled by 0.5, so the box is 4
  // layout units wide; 4 units a second at 0.25 s a frame.
  Scene s(u"<m_scene><crawl id='c' speed='1'>H</crawl></m_scene>");
  draw::GLTextLayout layout(&fonts, nullptr);
  const float box[3] = {2, 0.5f, 0};
  draw::TextDrawArgs args;
  args.frameStep = 0.25;
  for (int frame = 1; frame <= 3; ++frame) {
    Begin();
    // The 3D pass's one light; the crawl draws lit.
    glEnable(GL_LIGHT0);
    glEnable(GL_COLOR_MATERIAL);
    ASSERT_EQ(draw::CrawlDraw(layout, s.At(u"c"), args, box), S_OK);
    const Ink ink = End();
    SCOPED_TRACE(frame);
    const double K = h.gmfCellIncX;
    double p = frame * 1.0 - 4;
    if (p < -K) p -= K * (std::trunc(p / K) - 1);
    // The first copy's pen, then one copy every K layout units.
    double firstFull = -1 - p * 0.5 + LeftBearing(font, u"H") * 0.5;
    while (firstFull < -1) firstFull += K * 0.5;
    // Copies start every K layout units; a copy cut by the left edge
    // starts its ink at the edge.
    std::vector<int> starts;
    for (int x = 1; x < 320; ++x) {
      if (ink.columns[x] > 0 && ink.columns[x - 1] == 0) starts.push_back(x);
    }
    ASSERT_GE(starts.size(), 2u);
    const int firstWhole = starts[0] > Column(-1) + 1 ? starts[0] : starts[1];
    EXPECT_NEAR(firstWhole, Column(firstFull), 1.5);
    EXPECT_NEAR(static_cast<double>(starts.size()), 2 / (K * 0.5), 1.0);
    for (size_t i = 2; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], K * 0.5 * 90, 1.5);
    EXPECT_GE(ink.left, static_cast<int>(Column(-1)) - 1);
    EXPECT_LE(ink.right, static_cast<int>(Column(1)) + 1);
  }
}

// --- the camera -----------------------------------------------------------------

// Reference: the same look-at by GLU with the picture's up vector.
void ReferenceMatrix(const draw::CameraValues& c, double V, double a, double m[16]) {
  const double d = M_PI / 180, v = c.vert * d, h = c.horz * d;
  const double T[3] = {c.cx * 2 * a, c.cy * 2, -c.cz - V};
  const double e = c.distance + std::fabs(T[2]);
  const double u[3] = {std::cos(v) * std::sin(h), std::sin(v), std::cos(v) * std::cos(h)};
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glRotated(c.rotate, 0, 0, 1);
  if (c.zoom > 0) glScaled(c.zoom, c.zoom, 1);
  gluLookAt(T[0] + e * u[0], T[1] + e * u[1], T[2] + e * u[2], T[0] - c.focus * u[0], T[1] - c.focus * u[1],
            T[2] - c.focus * u[2], 0, std::cos(v), 0);
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  glPopMatrix();
}

TEST_F(Pixels, CameraAgainstLookAt) {
  const double V = draw::ViewDistance(45), a = 16.0 / 9;
  EXPECT_NEAR(V, 1 / std::tan(M_PI / 8), 1e-12);
  EXPECT_NEAR(draw::ViewDistance(0), 1 / std::tan(0.005 * M_PI / 180), 1e-6);
  struct Case {
    draw::CameraValues c;
    bool reference;  // GLU's look-at is defined for it
  };
  auto make = [](double vert, double horz, double rotate, double zoom, double cx, double distance) {
    draw::CameraValues c;
    c.vert = vert, c.horz = horz, c.rotate = rotate, c.zoom = zoom, c.cx = cx, c.distance = distance;
    return c;
  };
  const Case cases[] = {{make(0, 0, 0, 1, 0, 0), true},       {make(30, 0, 0, 1, 0, 0), true},
                        {make(30, 60, 90, 2, 0.25, 1), true}, {make(150, 200, 0, -1, 0, 0), true},
                        {make(90, 0, 0, 1, 0, 0), false},     {make(270, 45, 0, 1, 0, 2), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.vert);
    double m[16];
    draw::CameraMatrix(c.c, V, a, m);
    if (c.reference) {
      double r[16];
      ReferenceMatrix(c.c, V, a, r);
      for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], r[i], 1e-6) << i;  // GL keeps floats
    }
    // The look-at point lies on the view axis at the eye distance, also
    // where the picture's up vector is zero.
    const double T[3] = {c.c.cx * 2 * a, c.c.cy * 2, -c.c.cz - V};
    const double eye = c.c.distance + std::fabs(T[2]);
    double p[3];
    for (int row = 0; row < 3; ++row) p[row] = m[row] * T[0] + m[4 + row] * T[1] + m[8 + row] * T[2] + m[12 + row];
    EXPECT_NEAR(p[0], 0, 1e-9);
    EXPECT_NEAR(p[1], 0, 1e-9);
    EXPECT_NEAR(p[2], -eye, 1e-9);
    for (double x : m) EXPECT_TRUE(std::isfinite(x));
  }
  // The default camera shows the layer plane where the flat pass does.
  auto quad = [] {
    glBegin(GL_QUADS);
    glVertex3d(-1, -0.5, 0);
    glVertex3d(0.5, -0.5, 0);
    glVertex3d(0.5, 0.75, 0);
    glVertex3d(-1, 0.75, 0);
    glEnd();
  };
  Begin();
  glColor3f(1, 1, 1);
  quad();
  const Ink flat = End();
  Scene s(u"<m_scene><scene_3d id='scene_3d'><camera id='camera'/></scene_3d></m_scene>");
  Begin();
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(45, a, 0.1, 100);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  draw::CameraApply(0, s.At(u"scene_3d::camera"), V, a);
  glTranslated(0, 0, -V);
  glColor3f(1, 1, 1);
  quad();
  const Ink deep = End();
  EXPECT_NEAR(deep.left, flat.left, 1);
  EXPECT_NEAR(deep.right, flat.right, 1);
  EXPECT_NEAR(deep.bottom, flat.bottom, 1);
  EXPECT_NEAR(deep.top, flat.top, 1);
  EXPECT_NEAR(deep.count, flat.count, 320);
}

}  // namespace

namespace {

// --- placement -------------------------------------------------------------------

// The model-view translation (where the element's centre ended).
Vec3 Centre() {
  GLdouble m[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, m);
  return Vec3{static_cast<float>(m[12]), static_cast<float>(m[13]), static_cast<float>(m[14])};
}

TEST_F(GLTest, ElementLayoutBoxesAndAnchors) {
  const float a = 16.0f / 9;
  struct Case {
    const char16_t* xml;
    Vec3 parent, defaults;
    Vec3 box, centre;
    int anchor;
  };
  const Case cases[] = {
      // No size attributes in a layer: the type's default box.
      {u"<group id='e'/>", {2 * a, 2, 2}, {1, 1, 1}, {2 * a, 2, 2}, {0, 0, 0}, 0},
      {u"<video id='e'/>", {2 * a, 2, 2}, {-1.77f, -1, 0}, {3.54f, 2, 0}, {0, 0, 0}, 0},
      // "w" alone on a video: the height follows as w / 1.77.
      {u"<video id='e' w='0.5'/>", {2 * a, 2, 2}, {-1.77f, -1, 0}, {a, a / 1.77f, 0}, {0, 0, 0}, 0},
      // Edges measured inwards: the top-left corner 0.1 of the parent in.
      {u"<group id='e' pos='top-left' x='0.1' y='0.1' w='0.2' h='0.2' d='0'/>",
       {2, 2, 2},
       {1, 1, 1},
       {0.4f, 0.4f, 0},
       {-0.6f, 0.6f, 0},
       5},
      {u"<group id='e' pos='bottom-right' x='0.25' w='0.5' h='0.5' d='0'/>",
       {2, 2, 2},
       {1, 1, 1},
       {1, 1, 0},
       {0, -0.5f, 0},
       10},
      // Front: the centre half the depth further towards the viewer; back:
      // the full depth.
      {u"<group id='e' pos='front' z='0.1' d='0.5'/>", {2, 2, 2}, {1, 1, 1}, {2, 2, 1}, {0, 0, -0.3f}, 16},
      {u"<group id='e' pos='back' d='0.5'/>", {2, 2, 2}, {1, 1, 1}, {2, 2, 1}, {0, 0, 2}, 32},
      // An unknown name is the centre; a flow name without a flow state too.
      {u"<group id='e' pos='middle' x='0.25'/>", {2, 2, 2}, {1, 1, 1}, {2, 2, 2}, {0.5f, 0, 0}, 0},
      {u"<group id='e' pos='next-row' x='0.25'/>", {2, 2, 2}, {1, 1, 1}, {2, 2, 2}, {0.5f, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.xml));
    Scene s(std::u16string(u"<m_scene>") + c.xml + u"</m_scene>");
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Vec3 box;
    EXPECT_EQ(draw::ElementLayout(0, s.At(u"e"), &box, &c.parent, &c.defaults, nullptr), c.anchor);
    EXPECT_NEAR(box.x, c.box.x, 1e-5);
    EXPECT_NEAR(box.y, c.box.y, 1e-5);
    EXPECT_NEAR(box.z, c.box.z, 1e-5);
    const Vec3 at = Centre();
    EXPECT_NEAR(at.x, c.centre.x, 1e-5);
    EXPECT_NEAR(at.y, c.centre.y, 1e-5);
    EXPECT_NEAR(at.z, c.centre.z, 1e-5);
  }
}

TEST_F(GLTest, FlowLayoutIgnoresRunningChanges) {
  Scene s(
      u"<m_scene><group id='a' pos='next-h' w='0.2' h='0.2' d='0'/>"
      u"<group id='b' pos='next-h' w='0.2' h='0.2' d='0'/><group id='c' pos='next-h' w='0.2' h='0.2' d='0'/>"
      u"</m_scene>");
  const Vec3 parent{2, 2, 2};
  auto place = [&](double t) {
    draw::FlowState flow;
    std::vector<float> xs;
    for (const char16_t* id : {u"a", u"b", u"c"}) {
      glLoadIdentity();
      Vec3 box;
      EXPECT_EQ(draw::ElementLayout(t, s.At(id), &box, &parent, nullptr, &flow), 0);
      xs.push_back(Centre().x);
    }
    return xs;
  };
  glMatrixMode(GL_MODELVIEW);
  // Side by side from the parent's centre rightwards.
  std::vector<float> xs = place(0);
  EXPECT_NEAR(xs[0], 0.2, 1e-5);
  EXPECT_NEAR(xs[1], 0.6, 1e-5);
  EXPECT_NEAR(xs[2], 1.0, 1e-5);
  // Half way through a change of the first one's "x": it moves, the
  // others stand where its final place puts them.
  ASSERT_EQ(KScenes::ElementChange(s.At(u"a"), u"x", u"0.5", 10, 0), S_OK);
  xs = place(5);
  EXPECT_GT(xs[0], 0.2);
  EXPECT_LT(xs[0], 1.2);
  EXPECT_NEAR(xs[1], 1.6, 1e-5);
  EXPECT_NEAR(xs[2], 2.0, 1e-5);
}

TEST_F(GLTest, LimitsInstallClipPlanes) {
  struct Case {
    const char16_t* limits;
    int planes;
  };
  for (const Case& c : {Case{u"true", 4}, Case{u" On ", 4}, Case{u"2", 4}, Case{u"left and top", 2}, Case{u"BOTTOM", 1},
                        Case{u"no", 0}, Case{u"lt", 0}, Case{u"", 0}, Case{u"sideways", 0}}) {
    SCOPED_TRACE(Narrow(c.limits));
    Scene s(std::u16string(u"<m_scene><group id='e' limits='") + c.limits + u"'/></m_scene>");
    glPushAttrib(GL_ENABLE_BIT);
    EXPECT_EQ(draw::ElementLimitsApply(s.At(u"e"), Vec3{1, 0.5f, 0}, 2), c.planes);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(glIsEnabled(GL_CLIP_PLANE0 + i) == GL_TRUE, i >= 2 && i < 2 + c.planes) << i;
    glPopAttrib();
  }
  // "top" keeps y >= -h/2: the plane named so bounds the lower edge.
  Scene s(u"<m_scene><group id='e' limits='top'/></m_scene>");
  glLoadIdentity();
  draw::ElementLimitsApply(s.At(u"e"), Vec3{1, 0.5f, 0}, 2);
  GLdouble eq[4];
  glGetClipPlane(GL_CLIP_PLANE2, eq);
  EXPECT_DOUBLE_EQ(eq[1], 1);
  EXPECT_DOUBLE_EQ(eq[3], 0.25);
  glDisable(GL_CLIP_PLANE2);
}

TEST(Placement, AnchorShiftAndCrops) {
  const Vec3 box{2, 4, 6};
  struct Shift {
    int from, to;
    Vec3 want;
  };
  for (const Shift& c : {Shift{5, 5, {1, 1, 1}}, Shift{0, 21, {0, 3, 4}}, Shift{0, 42, {2, -1, -2}},
                         Shift{21, 0, {2, -1, -2}}, Shift{1, 2, {3, 1, 1}}, Shift{8, 4, {1, 5, 1}}}) {
    const Vec3 v = draw::AnchorShift(Vec3{1, 1, 1}, box, c.from, c.to);
    EXPECT_FLOAT_EQ(v.x, c.want.x) << c.from << "->" << c.to;
    EXPECT_FLOAT_EQ(v.y, c.want.y) << c.from << "->" << c.to;
    EXPECT_FLOAT_EQ(v.z, c.want.z) << c.from << "->" << c.to;
  }
  struct Crop {
    FloatRect crop;
    int anchor;
    FloatRect want;
  };
  const FloatRect unit{0, 0, 1, 1};
  for (const Crop& c : {
           // "center" with "sw" 0.5: the middle half of the width.
           Crop{{0, 0, 0.5f, 1}, 0, {0.25f, 0, 0.75f, 1}},
           // "sx" moves right of the centred place, "sy" upwards.
           Crop{{0.1f, 0.1f, 0.6f, 0.6f}, 0, {0.35f, 0.15f, 0.85f, 0.65f}},
           Crop{{0.1f, 0.2f, 0.6f, 0.7f}, 5, {0.1f, 0.2f, 0.6f, 0.7f}},
           Crop{{0.1f, 0.2f, 0.6f, 0.7f}, 10, {0.4f, 0.3f, 0.9f, 0.8f}},
       }) {
    const FloatRect r = draw::CropRectPlace(c.crop, unit, c.anchor);
    EXPECT_NEAR(r.left, c.want.left, 1e-6) << c.anchor;
    EXPECT_NEAR(r.top, c.want.top, 1e-6) << c.anchor;
    EXPECT_NEAR(r.right, c.want.right, 1e-6) << c.anchor;
    EXPECT_NEAR(r.bottom, c.want.bottom, 1e-6) << c.anchor;
  }
  // A texture rectangle that is not the unit square moves and scales it.
  const FloatRect r = draw::CropRectPlace(FloatRect{0, 0, 0.5f, 0.5f}, FloatRect{1, 1, 3, 5}, 5);
  EXPECT_FLOAT_EQ(r.left, 1);
  EXPECT_FLOAT_EQ(r.right, 2);
  EXPECT_FLOAT_EQ(r.bottom, 3);
}

}  // namespace

namespace {

// --- the geometry cache ----------------------------------------------------------

TEST_F(Pixels, ShapeCacheKeysAndMeshes) {
  draw::ShapeCache cache;
  struct Case {
    std::function<GLuint()> get;
    const char16_t* key;
  };
  const Case cases[] = {
      {[&] { return draw::PlaneListGet(cache, 1, 0, 0); }, u"plane-s1x1_f"},
      {[&] { return draw::PlaneListGet(cache, -1, 3, 0); }, u"plane-s3x3_r"},
      {[&] { return draw::BoxListGet(cache, true, 0, 1, 1, 0); }, u"box-s1x1x1-sf"},
      {[&] { return draw::BoxListGet(cache, false, 3, 2, 0, 5); }, u"box-s2x2x0-s0"},
      {[&] { return draw::BoxListGet(cache, true, 5, 4, 2, 0); }, u"box-s4x2x2-s5"},
      {[&] { return draw::CornerListGet(cache, 1, true, 50, 0); }, u"corner-1-s16-3D-w50"},
      {[&] { return draw::CornerListGet(cache, 3, false, -5, 4); }, u"corner-3-s4-2D-w-5"},
      {[&] { return draw::SideArcListGet(cache, 2, false, 120, 8); }, u"nside-2-a90-s8"},
      {[&] { return draw::SideArcListGet(cache, 0, true, 0, -1); }, u"nside-0-a1-s16-3d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.key));
    const GLuint list = c.get();
    ASSERT_NE(list, 0u);
    EXPECT_EQ(cache.Find(c.key), list);
    // Drawn again: replayed, nothing compiled.
    const size_t size = cache.Size();
    EXPECT_EQ(c.get(), list);
    EXPECT_EQ(cache.Size(), size);
  }
  // Storing under a key that has lists deletes the old ones.
  const GLuint old = cache.Find(u"plane-s1x1_f");
  const GLuint fresh = glGenLists(1);
  cache.Store(u"plane-s1x1_f", fresh, 1);
  EXPECT_FALSE(glIsList(old));
  EXPECT_EQ(cache.Find(u"plane-s1x1_f"), fresh);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(glIsList(fresh));

  // A corner of ring width 0 and one of 100 are filled quarter discs; 50
  // leaves the inner half of the radius empty. 90 pixels of radius.
  struct Corner {
    int ring;
    double fraction;  // of the quarter disc
  };
  for (const Corner& c : {Corner{0, 1}, Corner{100, 1}, Corner{50, 0.75}}) {
    SCOPED_TRACE(c.ring);
    Begin();
    glColor3f(1, 1, 1);
    draw::CornerListGet(cache, 2, false, c.ring, 64);  // corner 2: x and y from 0 to 1
    const Ink ink = End();
    EXPECT_NEAR(ink.count, M_PI / 4 * 90 * 90 * c.fraction, 90);
    EXPECT_NEAR(ink.left, Column(0), 1);
    EXPECT_NEAR(ink.bottom, Row(0), 1);
  }
  // A plain shape at its top-left anchor covers its box.
  Begin();
  glColor3f(1, 1, 1);
  const Vec3 at{-1, 0.5f, 0};
  draw::ShapeDraw(u"", nullptr, cache, &at, Vec3{1, 0.5f, 0}, 5);
  Ink ink = End();
  EXPECT_NEAR(ink.left, Column(-1), 1);
  EXPECT_NEAR(ink.right + 1, Column(0), 1);
  EXPECT_NEAR(ink.top + 1, Row(0.5), 1);
  EXPECT_NEAR(ink.bottom, Row(0), 1);
  // With depth: the unit box's front face shows the same rectangle.
  Begin();
  glColor3f(1, 1, 1);
  draw::ShapeDraw(nullptr, nullptr, cache, &at, Vec3{1, 0.5f, 0.2f}, 5);
  ink = End();
  EXPECT_NEAR(ink.left, Column(-1), 1);
  EXPECT_NEAR(ink.right + 1, Column(0), 1);
  cache.Clear();
}

}  // namespace

namespace {

// --- element textures and transitions ------------------------------------------

// A 64 x 64 picture of one colour.
void Fill(GLFBuffer& picture, float r, float g, float b) {
  ASSERT_EQ(picture.Init(1, 64, 64, GL_NEAREST, GL_RGBA8, nullptr) >= 0, true);
  picture.BindBuffer(true, false);
  glClearColor(r, g, b, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  picture.BindBuffer(false, false);
}

Pixel At(GLFBuffer& picture, int x, int row) { return PixelAt(ReadBGRA(picture), 64, x, row); }

TEST(ElementTextures, StyleNumbers) {
  struct Repeat {
    const char16_t* word;
    int k;
  };
  for (const Repeat& c : {Repeat{u"slide-rep3", 7}, Repeat{u"slide-rep", 3}, Repeat{u"slide-rep1", 3},
                          Repeat{u"slide-rep-v12", 25}, Repeat{u"slide-rep0", 3}}) {
    EXPECT_EQ(draw::SlideRepeatCount(c.word), c.k) << Narrow(c.word);
  }
  EXPECT_EQ(draw::PixelateBlockSize(0.5), 129);
  EXPECT_EQ(draw::PixelateBlockSize(0.1), 27);
  EXPECT_EQ(draw::PixelateBlockSize(0.9), 27);
  EXPECT_DOUBLE_EQ(draw::BlurStrength(0.5), 200);
  EXPECT_DOUBLE_EQ(draw::BlurStrength(0), 1);
  EXPECT_DOUBLE_EQ(draw::BlurStrength(1), 1);
}

TEST_F(GLTest, TransitionStylesByTheirPixels) {
  GLFBuffer red, blue, target;
  Fill(red, 1, 0, 0);
  Fill(blue, 0, 0, 1);
  EXPECT_EQ(draw::GLTransitionDraw(&target, &red, &blue, nullptr, 0), &red);
  EXPECT_EQ(draw::GLTransitionDraw(&target, &red, &blue, nullptr, 1), &blue);
  EXPECT_EQ(draw::GLTransitionDraw(&target, nullptr, nullptr, nullptr, 0.5), nullptr);
  // The cross-fade: red at 0.75 under blue at 0.25.
  ASSERT_EQ(draw::GLTransitionDraw(&target, &red, &blue, nullptr, 0.25), &target);
  EXPECT_TRUE(PixelNear(At(target, 32, 32), Pixel{64, 0, 143, 207}, 2));
  // One picture alone fades against white.
  ASSERT_EQ(draw::GLTransitionDraw(&target, &red, nullptr, nullptr, 0.25), &target);
  EXPECT_TRUE(PixelNear(At(target, 32, 32), Pixel{64, 64, 255, 207}, 2));
  struct Slide {
    const char16_t* word;
    double p;
    int edge;  // the first column (or row) of the new picture
    bool vertical;
  };
  for (const Slide& c : {Slide{u"slide-h", 0.25, 48, false}, Slide{u"slide-v", 0.25, 48, true},
                         Slide{u"slide-rep3", 0.1, 19, false}, Slide{u"Slide-Rep3-V", 0.1, 19, true}}) {
    SCOPED_TRACE(Narrow(c.word));
    XMLParse::XMLNodePtr node(u"img", nullptr, nullptr);
    node->AttributeSet(u"transition", -1, c.word, true);
    ASSERT_EQ(draw::GLTransitionDraw(&target, &red, &blue, node.Get(), c.p), &target);
    const std::vector<uint8_t> bgra = ReadBGRA(target);
    for (int i = 0; i < 64; i += 3) {
      const Pixel p = c.vertical ? PixelAt(bgra, 64, 32, i) : PixelAt(bgra, 64, i, 32);
      const bool isNew = i >= c.edge + 1 ? true : i < c.edge - 1 ? false : (p[0] > 128);
      EXPECT_EQ(p[0] > 128, isNew) << i;   // blue
      EXPECT_EQ(p[2] > 128, !isNew) << i;  // red
    }
  }
  // The picture's aspect moves from one to the other.
  GLFBuffer wide;
  Fill(wide, 0, 1, 0);
  wide.SetAspect(2);
  red.SetAspect(1);
  draw::GLTransitionDraw(&target, &red, &wide, nullptr, 0.25);
  EXPECT_DOUBLE_EQ(target.GetAspect(), 1.25);
}

TEST_F(GLTest, ElementTexturesFromTheStore) {
  GLFBuffer red, blue, camera, stub, maskTarget, pictureTarget;
  Fill(red, 1, 0, 0);
  Fill(blue, 0, 0, 1);
  Fill(camera, 0, 1, 0);
  Fill(stub, 1, 1, 1);
  GLImageStore store;
  StoreTextureRegister(store, 0, u"a", -1, &red);
  StoreTextureRegister(store, 0, u"b", -1, &blue);
  StoreTextureRegister(store, 0, u"video_stub", -1, &stub);
  draw::ElementTextureTargets targets{&maskTarget, &pictureTarget, false, {}};
  Scene s(u"<m_scene><img id='i' src='a'/><video id='v'/><video id='w' stream_idx='3'/></m_scene>");
  KScenes::CoElement* img = s.At(u"i");
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 10, img, 0, nullptr), &red);
  // "src" from a to b over one second: the cross-fade at a quarter.
  ASSERT_EQ(KScenes::ElementChange(img, u"src", u"b", 1, 0), S_OK);
  draw::ElementTextureGet(targets, store, 10, img, 0, nullptr);  // the change starts
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 10.25, img, 0, nullptr), &pictureTarget);
  EXPECT_TRUE(targets.animating);
  // The change's own (eased) progress.
  std::u16string from;
  double p = -1;
  KScenes::ElementStringAt(img, u"src", 10.25, &from, &p);
  ASSERT_GT(p, 0);
  ASSERT_LT(p, 1);
  const auto code = [](double v) { return static_cast<uint8_t>(std::lround(v * 255)); };
  EXPECT_TRUE(
      PixelNear(At(pictureTarget, 32, 32), Pixel{code(p), 0, code((1 - p) * (1 - p)), code(p + (1 - p) * (1 - p))}, 3));
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 11.5, img, 0, nullptr), &blue);
  // A video without index or id: stream 0's texture, else the stub.
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 0, s.At(u"v"), 0, nullptr), &stub);
  StoreTextureRegister(store, 0, u"Camera", 0, &camera);
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 0, s.At(u"v"), 0, nullptr), &camera);
  EXPECT_EQ(draw::ElementTextureGet(targets, store, 0, s.At(u"w"), 0, nullptr), &stub);
  store.ReleaseAll();
}

}  // namespace

namespace {

TEST(Views, ApplyStartsChangesOfTheirTargets) {
  Scene s(
      u"<m_scene><scene_3d id='scene_3d'><camera id='camera'/></scene_3d><group id='g' x='0'>"
      u"<group id='inner' y='0'/></group>"
      u"<view id='v'><camera vert='30' horz='45'/><group target_id='g' x='0.5'/><group target_id='nowhere' x='1'/>"
      u"</view><group id='notview'/></m_scene>");
  KScenes::CoElement* scene = s.root.Get();
  EXPECT_EQ(draw::ViewApply(s.At(u"notview"), scene, nullptr, 1), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  EXPECT_TRUE(draw::ElementIsView(s.At(u"v")));
  ASSERT_EQ(draw::ViewApply(s.At(u"v"), scene, u"g::inner::y='0.25' nowhere::x='3'", 2), S_OK);
  KScenes::CoElement* camera = s.At(u"scene_3d::camera");
  KScenes::CoElement* g = s.At(u"g");
  KScenes::CoElement* inner = s.At(u"g::inner");
  // The changes start at their first reading and end after 2 s.
  for (double t : {0.0, 1.0}) {
    const double vert = KScenes::ElementDoubleAt(camera, u"vert", 0, t);
    EXPECT_GE(vert, 0);
    EXPECT_LE(vert, 30);
  }
  EXPECT_NEAR(KScenes::ElementDoubleAt(camera, u"vert", 0, 3), 30, 1e-9);
  EXPECT_NEAR(KScenes::ElementDoubleAt(camera, u"horz", 0, 3), 45, 1e-9);
  KScenes::ElementDoubleAt(g, u"x", 0, 0);
  EXPECT_NEAR(KScenes::ElementDoubleAt(g, u"x", 0, 3), 0.5, 1e-9);
  KScenes::ElementDoubleAt(inner, u"y", 0, 0);
  EXPECT_NEAR(KScenes::ElementDoubleAt(inner, u"y", 0, 3), 0.25, 1e-9);
  // The view's children keep their target paths.
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(s.At(u"v"), u"group::target_id", u""), u"g");
}

}  // namespace

namespace {

// --- grids and face rings ---------------------------------------------------------

TEST(Grids, SizesAndRings) {
  struct Size {
    const char16_t* xml;
    bool cloud;
    int rows, cols, layers;
  };
  for (const Size& c : {Size{u"<matrix id='e' items='10'/>", false, 4, 3, 1}, Size{u"<matrix id='e'/>", false, 3, 3, 1},
                        Size{u"<matrix id='e' items='1' layers='1'/>", false, 1, 1, 1},
                        Size{u"<matrix id='e' items='9' rows='2' layers='3'/>", false, 2, 5, 3},
                        Size{u"<matrix id='e' rows='-4' cols='0'/>", false, 1, 1, 1},
                        Size{u"<cloud id='e'/>", true, 4, 5, 16}, Size{u"<cloud id='e' items='4'/>", true, 2, 3, 4}}) {
    SCOPED_TRACE(Narrow(c.xml));
    Scene s(std::u16string(u"<m_scene>") + c.xml + u"</m_scene>");
    const draw::GridSize g = c.cloud ? draw::CloudSize(s.At(u"e"), -1) : draw::MatrixSize(s.At(u"e"), -1);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.cols, c.cols);
    EXPECT_EQ(g.layers, c.layers);
    EXPECT_FALSE(g.limited);
  }
  // Grids in the millions are cut to 65,536 cells.
  Scene big(u"<m_scene><matrix id='e' items='100000000' layers='1000'/></m_scene>");
  const draw::GridSize g = draw::MatrixSize(big.At(u"e"), -1);
  EXPECT_TRUE(g.limited);
  EXPECT_LE(int64_t{g.rows} * g.cols * g.layers, draw::kGridCellsMax);
  EXPECT_GE(g.rows, 1);
  // The content's item count is the default.
  Scene content(u"<m_scene><matrix id='e'/></m_scene>");
  EXPECT_EQ(draw::MatrixSize(content.At(u"e"), 20).rows, 5);

  struct Ring {
    const char16_t* xml;
    const char16_t* type;
    int faces, step;
    bool reversed;
    double distance;  // width 2
  };
  for (const Ring& c :
       {Ring{u"<polygon id='e' faces='7'/>", u"polygon", 7, 51, false,
             std::cos(M_PI * 51 / 360) / std::sin(M_PI * 51 / 360)},
        Ring{u"<polygon id='e' faces='-5'/>", u"polygon", 5, 72, true, std::cos(M_PI / 5) / std::sin(M_PI / 5)},
        Ring{u"<polygon id='e'/>", u"polygon", 3, 120, false, std::cos(M_PI / 3) / std::sin(M_PI / 3)},
        Ring{u"<polygon id='e' faces='100000'/>", u"polygon", 360, 1, false,
             std::cos(M_PI / 360) / std::sin(M_PI / 360)},
        Ring{u"<cube id='e' faces='9'/>", u"cube", 4, 90, false, 1},
        Ring{u"<star id='e' faces='6'/>", u"star", 6, 60, false, 1}}) {
    SCOPED_TRACE(Narrow(c.xml));
    Scene s(std::u16string(u"<m_scene>") + c.xml + u"</m_scene>");
    const draw::RingShape r = draw::RingShapeGet(s.At(u"e"), c.type, 2);
    EXPECT_EQ(r.faces, c.faces);
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.reversed, c.reversed);
    EXPECT_NEAR(r.distance, c.distance, 1e-9);
  }
}

struct Visit {
  std::string name;
  Vec3 at;
  GLdouble m[16];
};

TEST_F(GLTest, GridsVisitTheirCells) {
  std::vector<Visit> visits;
  const draw::CellChildrenDraw record = [&](KScenes::CoElement* cell, const Vec3&) {
    Visit v;
    v.name = Narrow(cell->NodeNameCopy());
    glGetDoublev(GL_MODELVIEW_MATRIX, v.m);
    v.at = Vec3{static_cast<float>(v.m[12]), static_cast<float>(v.m[13]), static_cast<float>(v.m[14])};
    visits.push_back(v);
  };
  glMatrixMode(GL_MODELVIEW);
  auto names = [&] {
    std::string out;
    for (const Visit& v : visits) out += (out.empty() ? "" : " ") + v.name;
    return out;
  };
  // Two rows of three: the column-1 child serves both rows, the template
  // the rest.
  Scene m(u"<m_scene><matrix id='e' items='6' rows='2'><cell.1 a='1'/><cell b='1'/></matrix></m_scene>");
  glLoadIdentity();
  EXPECT_EQ(draw::GridDraw(0, m.At(u"e"), Vec3{3, 2, 0}, 1, -1, record), 6);
  EXPECT_EQ(names(), "cell cell.1 cell cell cell.1 cell");
  // Cells one unit wide, rows one high: centres from (-1, 0.5).
  EXPECT_NEAR(visits[0].at.x, -1, 1e-5);
  EXPECT_NEAR(visits[0].at.y, 0.5, 1e-5);
  EXPECT_NEAR(visits[5].at.x, 1, 1e-5);
  EXPECT_NEAR(visits[5].at.y, -0.5, 1e-5);

  // A cube: four faces around y, "top" turned -90 about x, "bottom" +90.
  visits.clear();
  Scene c(
      u"<m_scene><cube id='e'><front a='1'/><right a='1'/><back a='1'/><left a='1'/><top a='1'/>"
      u"<bottom a='1'/></cube></m_scene>");
  glLoadIdentity();
  EXPECT_EQ(draw::GridDraw(0, c.At(u"e"), Vec3{2, 2, 2}, 1, -1, record), 6);
  EXPECT_EQ(names(), "front right back left top bottom");
  EXPECT_NEAR(visits[0].at.z, 1, 1e-5);
  EXPECT_NEAR(visits[1].at.x, 1, 1e-5);
  EXPECT_NEAR(visits[4].at.y, 1, 1e-5);
  EXPECT_NEAR(visits[5].at.y, -1, 1e-5);

  // A reversed ring visits its faces from the last to the first.
  visits.clear();
  Scene p(u"<m_scene><polygon id='e' faces='-3'><face.0 a='1'/><face.1 a='1'/><face.2 a='1'/></polygon></m_scene>");
  glLoadIdentity();
  EXPECT_EQ(draw::GridDraw(0, p.At(u"e"), Vec3{2, 2, 0}, 1, -1, record), 3);
  EXPECT_EQ(names(), "face.2 face.1 face.0");

  // A template made on first use and left empty draws nothing.
  visits.clear();
  Scene empty(u"<m_scene><polygon id='e' faces='4'/></m_scene>");
  EXPECT_EQ(draw::GridDraw(0, empty.At(u"e"), Vec3{2, 2, 0}, 1, -1, record), 0);
  EXPECT_TRUE(visits.empty());
  EXPECT_TRUE(XMLParse::NodeByPathGet(empty.At(u"e"), u"face", nullptr, false));

  // A cloud's random layers stay from frame to frame.
  Scene k(u"<m_scene><cloud id='e' items='4' cell_dz='0'><cell a='1'/></cloud></m_scene>");
  std::vector<float> depths[2];
  for (int frame = 0; frame < 2; ++frame) {
    visits.clear();
    glLoadIdentity();
    EXPECT_EQ(draw::GridDraw(0, k.At(u"e"), Vec3{2, 2, 4}, 1, -1, record), 6);
    for (const Visit& v : visits) depths[frame].push_back(v.at.z);
  }
  EXPECT_EQ(depths[0], depths[1]);
  for (float z : depths[0]) {
    // Layer l of 4 in a depth of 4: from -1.5 in steps of 1.
    const double layer = z + 1.5;
    EXPECT_NEAR(layer, std::round(layer), 1e-5);
    EXPECT_GE(layer, 0);
    EXPECT_LE(layer, 3);
  }
  EXPECT_EQ(draw::GridDraw(0, m.root.Get(), Vec3{2, 2, 2}, 1, -1, record), -1);
}

}  // namespace

namespace {

// --- the view passes ----------------------------------------------------------------

TEST_F(GLTest, ViewPassesAroundTheLayers) {
  GLFBuffer output;
  ASSERT_EQ(output.Init(1, 320, 180, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  Scene s(u"<m_scene><scene_3d id='scene_3d'><camera id='camera'/></scene_3d></m_scene>");
  std::vector<std::string> calls;
  HRESULT backgroundResult = S_OK;
  auto quad = [](double x0, double x1, float r, float g, float b) {
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glColor3f(r, g, b);
    glBegin(GL_QUADS);
    glVertex3d(x0, -0.5, 0);
    glVertex3d(x1, -0.5, 0);
    glVertex3d(x1, 0.5, 0);
    glVertex3d(x0, 0.5, 0);
    glEnd();
  };
  draw::ViewPassState state;
  context.SetAspect(16.0 / 9);  // the output's, as the draw loop sets it
  state.context = &context;
  state.output = &output;
  state.scene = s.root.Get();
  state.time = 0;
  state.layerDraw = [&](KScenes::CoElement* layer, double t, int, double viewDistance) {
    const std::string name = Narrow(layer->NodeNameCopy());
    calls.push_back(name);
    if (name == "background") {
      quad(-1.5, -1, 1, 0, 0);
      return backgroundResult;
    }
    if (name == "scene_3d") {
      EXPECT_NEAR(viewDistance, draw::ViewDistance(45), 1e-9);
      draw::CameraApply(t, s.At(u"scene_3d::camera"), viewDistance, 320.0 / 180);
      glTranslated(0, 0, -viewDistance);
      quad(-0.5, 0, 0, 1, 0);
    } else {
      quad(1, 1.5, 0, 0, 1);
    }
    return S_OK;
  };
  ASSERT_EQ(draw::ViewPassesDraw(state, 0, 0), S_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"background", "scene_3d", "foreground"}));
  // The missing layers were made.
  EXPECT_TRUE(XMLParse::NodeByPathGet(s.root.Get(), u"background", nullptr, false));
  EXPECT_TRUE(XMLParse::NodeByPathGet(s.root.Get(), u"foreground", nullptr, false));
  EXPECT_EQ(XMLParse::NodeAttributeDoubleGet(s.At(u"scene_3d"), u"view_angle", 0), 45);
  std::vector<uint8_t> bgra = ReadBGRA(output);
  const int row = 90;
  auto column = [](double x) { return static_cast<int>((x + 16.0 / 9) * 90); };
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(-1.25), row), Pixel{0, 0, 255, 255}, 1));
  // The 3D layer's z = 0 plane where the flat passes show it.
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(-0.45), row), Pixel{0, 255, 0, 255}, 1));
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(-0.05), row), Pixel{0, 255, 0, 255}, 1));
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(0.05), row), Pixel{0, 0, 0, 0}, 1));
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(1.25), row), Pixel{255, 0, 0, 255}, 1));

  // Without the 3D pass the layer is not drawn; without the background
  // pass nothing clears the picture.
  calls.clear();
  state.settings.draw3D = false;
  state.settings.drawBackground = false;
  ASSERT_EQ(draw::ViewPassesDraw(state, 1, 0), S_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"foreground"}));
  bgra = ReadBGRA(output);
  EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, column(-0.25), row), Pixel{0, 255, 0, 255}, 1));
  // A failing layer ends the passes with its result.
  calls.clear();
  state.settings.drawBackground = true;
  backgroundResult = E_ABORT;
  EXPECT_EQ(draw::ViewPassesDraw(state, 2, 0), E_ABORT);
  EXPECT_EQ(calls, (std::vector<std::string>{"background"}));
  draw::ViewPassState none;
  EXPECT_EQ(draw::ViewPassesDraw(none, 0, 0), E_POINTER);
}

}  // namespace

namespace {

TEST_F(Pixels, GradientsAndColours) {
  const Vec3 corners[4] = {{-16.0f / 9, -1, 0}, {16.0f / 9, -1, 0}, {16.0f / 9, 1, 0}, {-16.0f / 9, 1, 0}};
  struct Case {
    const char16_t* colors;
    Pixel corner[4];  // BGRA near corners 0 to 3
  };
  const Pixel red{0, 0, 255, 255}, blue{255, 0, 0, 255}, green{0, 128, 0, 255}, mean{128, 0, 128, 255};
  for (const Case& c : {Case{u"red|blue", {blue, red, red, blue}}, Case{u"red-blue", {red, red, blue, blue}},
                        Case{u"red/blue", {red, mean, blue, mean}}, Case{u"red\\blue", {mean, red, mean, blue}},
                        Case{u"red,blue,green", {red, blue, green, red}}, Case{u"blue", {blue, blue, blue, blue}}}) {
    SCOPED_TRACE(Narrow(c.colors));
    Begin();
    draw::GradientQuadDraw(corners, c.colors);
    target.BindBuffer(false, false);
    const std::vector<uint8_t> bgra = ReadBGRA(target);
    const int at[4][2] = {{0, 0}, {319, 0}, {319, 179}, {0, 179}};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(PixelNear(PixelAt(bgra, 320, at[i][0], at[i][1]), c.corner[i], 3)) << i;
  }
  // No colour: nothing drawn.
  Begin();
  draw::GradientQuadDraw(corners, u"");
  EXPECT_EQ(End().count, 0);
  // Opaque at full opacity draws without blending; opacity 0 answers false.
  const float white[4] = {1, 1, 1, 1};
  EXPECT_TRUE(draw::ColorApply(white, 1, false));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(draw::ColorApply(white, 0.5, false));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(draw::ColorApply(white, 0, false));
  EXPECT_TRUE(draw::ColorApply(white, 1, true));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  glDisable(GL_BLEND);
}

}  // namespace
