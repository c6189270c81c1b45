// The scene drawer by its pixels on llvmpipe (blocks at anchors, sibling
// order and depth steps, highlight dimming, the default camera against the
// flat pass, pictures and streams, masks, text, grids, removal and clones,
// tickers), the ticker content on a stepped clock and the queued views.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "draw/camera.h"
#include "draw/passes.h"
#include "draw/scenedraw.h"
#include "draw/textlayout.h"
#include "draw/ticker.h"
#include "drawfixture.h"
#include "glfixture.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "render/glfilter.h"
#include "scenes/animation.h"
#include "scenes/element.h"
#include "scenes/invoke.h"
#include "testsupport.h"

namespace {

using namespace caldre::render::test;
using KScenes::CoElement;
using KScenes::ElementPtr;

using caldre::draw::test::Scene;

// A picture of one colour.
void Fill(GLFBuffer& picture, int w, int h, float r, float g, float b, float a = 1) {
  ASSERT_GE(picture.Init(1, w, h, GL_NEAREST, GL_RGBA8, nullptr), 0);
  picture.BindBuffer(true, false);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
  picture.BindBuffer(false, false);
}

// A 64 x 64 picture whose left half is red and right half green.
void FillHalves(GLFBuffer& picture) {
  Fill(picture, 64, 64, 0, 1, 0);
  picture.BindBuffer(true, false);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 32, 64);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  picture.BindBuffer(false, false);
}

// The drawer over a W x H output, drawn through the view passes.
class SceneDraw : public GLTest {
 protected:
  void Output(int w, int h) {
    width = w, height = h;
    ASSERT_GE(output.Init(1, w, h, GL_NEAREST, GL_RGBA8, nullptr), 0);
    context.SetAspect(static_cast<double>(w) / h);
  }
  void SetUp() override {
    GLTest::SetUp();
    Output(320, 180);
    dc.context = &context;
    dc.shapes = &shapes;
    dc.fonts = &fonts;
    dc.images = &store;
    dc.filters = &filters;
    dc.textureTargets.mask = &maskTarget;
    dc.textureTargets.picture = &pictureTarget;
    dc.eventFire = [this](const OLECHAR* name, const OLECHAR* parameter) {
      events.push_back(std::u16string(name) + u":" + parameter);
    };
  }
  void TearDown() override {
    shapes.Clear();
    fonts.Release();
    filters.Release();
    store.ReleaseAll();
    GLTest::TearDown();
  }
  // One cycle of the passes at scene time t; the picture read back.
  void Draw(Scene& s, double t, bool background = true, bool scene3D = true, bool foreground = true) {
    draw::ViewPassState state;
    state.context = &context;
    state.output = &output;
    state.scene = s.root.Get();
    state.time = t;
    state.settings.drawBackground = background;
    state.settings.draw3D = scene3D;
    state.settings.drawForeground = foreground;
    state.layerDraw = drawer.Bind();
    if (!background) {
      output.BindBuffer(true, false);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      output.BindBuffer(false, false);
    }
    ASSERT_EQ(draw::ViewPassesDraw(state, 0, 0), S_OK);
    picture = ReadBGRA(output);
  }
  // The pixel at scene point (x, y): x across +-aspect, y across +-1.
  Pixel At(double x, double y) const {
    const double aspect = static_cast<double>(width) / height;
    const int column = std::clamp(static_cast<int>((x + aspect) / (2 * aspect) * width), 0, width - 1);
    const int row = std::clamp(static_cast<int>((y + 1) / 2 * height), 0, height - 1);
    return PixelAt(picture, width, column, row);
  }

  int width = 0, height = 0;
  GLFBuffer output, maskTarget, pictureTarget;
  draw::ShapeCache shapes;
  GLFontCache fonts{&context};
  GLImageStore store;
  GLFilterBuffers filters;
  draw::SceneDrawContext dc;
  draw::SceneDrawer drawer{dc};
  std::vector<uint8_t> picture;
  std::vector<std::u16string> events;
};

constexpr Pixel kBlack{0, 0, 0, 0}, kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255},
    kWhite{255, 255, 255, 255};

TEST(SceneDrawTables, KindsSizesAndColours) {
  struct Kind {
    const char16_t* type;
    int kind;
    Vec3 size;
  };
  const Kind kinds[] = {
      {u"group", draw::kKindGroup, {1, 1, 1}},
      {u"BLOCK", draw::kKindBlock, {1, 1, 0.1f}},
      {u"img", draw::kKindImage, {-1.33f, -1, 0}},
      {u"video", draw::kKindVideo, {-1.77f, -1, 0}},
      {u"text", draw::kKindText, {0, 0, 0}},
      {u"roll", draw::kKindRoll, {1, 1, 0}},
      {u"matrix", draw::kKindMatrix, {-1, -1, 0}},
      {u"cube", draw::kKindCube, {-1, -1, -1}},
      {u"ticker_item.img", draw::kKindTickerItem, {1, 1, 1}},
      {u"object", draw::kKindObject, {-1, -1, -1}},
      {u"camera", -1, {1, 1, 1}},
      {u"blocks", -1, {1, 1, 1}},
  };
  for (const Kind& k : kinds) {
    Scene s(std::u16string(u"<m_scene><") + k.type + u" id='e'/></m_scene>");
    std::u16string sub;
    EXPECT_EQ(draw::ElementKindOf(s.At(u"e"), &sub), k.kind);
    if (k.kind < 0) continue;
    const Vec3 size = draw::ElementKindDefaultSize(k.kind);
    EXPECT_EQ(size.x, k.size.x);
    EXPECT_EQ(size.y, k.size.y);
    EXPECT_EQ(size.z, k.size.z);
    if (k.kind == draw::kKindTickerItem) {
      EXPECT_EQ(sub, u"img");
    }
  }
  // Colour blends byte by byte, halves up; a side without the attribute is
  // the default.
  Scene s(u"<m_scene><a id='a' c='0x00000000'/><b id='b' c='0xFF0A01FF'/><n id='n'/></m_scene>");
  // Texts read as 0xAARRGGBB; the values keep red in the low byte.
  EXPECT_EQ(draw::ColorLerp(u"c", s.At(u"a"), s.At(u"b"), 0.5, 0), 0x80800105u);
  EXPECT_EQ(draw::ColorLerp(u"c", nullptr, s.At(u"b"), 0.5, 7), 0xFFFF010Au);
  EXPECT_EQ(draw::ColorLerp(u"c", nullptr, nullptr, 0.5, 7), 7u);
  EXPECT_EQ(draw::ColorLerp(u"c", s.At(u"n"), s.At(u"b"), 0.5, 0x10101010), 0x8888090Du);
  EXPECT_EQ(draw::ChildIndexGet(s.root.Get(), u"b"), 1);
  EXPECT_EQ(draw::ChildIndexGet(s.root.Get(), u"zz"), 0);
  EXPECT_EQ(draw::ChildIndexGet(s.root.Get(), nullptr), 3);
}

TEST_F(SceneDraw, BlocksAtAnchorsInOrderAndDimmed) {
  // Two sizes: the usual 320 x 180 and an odd one.
  for (int w : {320, 321}) {
    const int h = w == 320 ? 180 : 181;
    SCOPED_TRACE(w);
    Output(w, h);
    const double aspect = static_cast<double>(w) / h;
    Scene s(
        u"<m_scene><background id='background'>"
        u"<block id='tl' pos='top-left' w='0.25' h='0.25' color='red'/>"
        u"<block id='c1' w='0.2' h='0.2' color='red'/><block id='c2' w='0.1' h='0.1' color='blue'/>"
        u"<block id='f1' pos='next-h' w='0.1' h='0.1' x='0' y='0' color='0xFF00FF00'/>"
        u"<block id='f2' pos='next-h' w='0.1' h='0.1' color='blue'/>"
        u"</background><foreground id='foreground'><block id='hi' pos='bottom-right' w='0.1' h='0.2'/>"
        u"<block id='dim' pos='bottom-left' w='0.1' h='0.2'/></foreground></m_scene>");
    Draw(s, 0);
    // The top-left quarter: from the left edge, down from the top.
    EXPECT_TRUE(PixelNear(At(-aspect + 0.1, 0.9), kRed, 1));
    EXPECT_TRUE(PixelNear(At(-aspect + 0.25 * 2 * aspect + 0.05, 0.9), kBlack, 1));
    EXPECT_TRUE(PixelNear(At(-aspect + 0.1, 0.4), kBlack, 1));
    // The later sibling in front of the earlier one.
    EXPECT_TRUE(PixelNear(At(0, 0), kBlue, 1));
    EXPECT_TRUE(PixelNear(At(0, 0.15), kRed, 1));
    // Flow: side by side after the previous sibling's right edge (c2's).
    const double step = 0.1 * 2 * aspect;
    EXPECT_TRUE(PixelNear(At(step / 2 + step / 2, 0.05), kGreen, 1));
    EXPECT_TRUE(PixelNear(At(step / 2 + step + step / 2, 0.05), kBlue, 1));
    EXPECT_TRUE(PixelNear(At(aspect - 0.05, -0.9), kWhite, 1));

    // A highlighted element: its subtree whole, the background at half,
    // the other layers at a tenth.
    XMLParse::NodeAttributeStringSet(s.root.Get(), u"highlight_item", u"foreground::hi");
    Draw(s, 0);
    EXPECT_TRUE(PixelNear(At(aspect - 0.05, -0.9), kWhite, 1));
    const Pixel dim = At(-aspect + 0.05, -0.9);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(dim[c], 26, 2) << "dimmed foreground";
    const Pixel half = At(-aspect + 0.1, 0.9);
    EXPECT_NEAR(half[2], 128, 2);
    EXPECT_EQ(half[1], 0);
    EXPECT_EQ(drawer.Highlight(), s.At(u"foreground::hi"));
  }
}

TEST_F(SceneDraw, DefaultCameraShowsTheFlatPicture) {
  const char16_t* const blocks =
      u"<block pos='top-left' x='0.1' y='0.1' w='0.3' h='0.4' d='0' color='red'/>"
      u"<block pos='bottom-right' w='0.2' h='0.2' d='0' color='blue'/><group x='-0.2' y='0.1'>"
      u"<block w='0.1' h='0.1' d='0' color='0xFF00FF00'/></group>";
  Scene flat(std::u16string(u"<m_scene><background id='background'>") + blocks + u"</background></m_scene>");
  Draw(flat, 0, true, false, false);
  const std::vector<uint8_t> expected = picture;
  Scene deep(std::u16string(u"<m_scene><scene_3d id='scene_3d'>") + blocks + u"</scene_3d></m_scene>");
  Draw(deep, 0, false, true, false);
  int differing = 0, inked = 0;
  for (size_t i = 0; i < picture.size(); i += 4) {
    inked += expected[i + 3] != 0;
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(picture[i + c]) - int(expected[i + c])) > 1) {
        ++differing;
        break;
      }
  }
  EXPECT_GT(inked, 1000);
  // Edges may fall one pixel either way.
  EXPECT_LT(differing, 2 * (width + height)) << "of " << inked << " inked pixels";
  // The camera was made.
  EXPECT_TRUE(XMLParse::NodeByPathGet(deep.root.Get(), u"scene_3d::camera", nullptr, false));
}

TEST_F(SceneDraw, PicturesStreamsAndMasks) {
  GLFBuffer red, green, black, halves;
  Fill(red, 64, 64, 1, 0, 0);
  Fill(green, 33, 17, 0, 1, 0);  // odd sizes: the aspect 33 / 17 sets the width
  Fill(black, 8, 8, 0, 0, 0);
  StoreTextureRegister(store, 0, u"a", -1, &red);
  StoreTextureRegister(store, 0, u"darkness", -1, &black);
  GLTexArray* published = &green;
  dc.textureTargets.streams = [&](const OLECHAR* id, int32_t index) -> GLTexArray* {
    return (!id && index == 2) || (id && std::u16string(id) == u"cam") ? published : nullptr;
  };
  Scene s(
      u"<m_scene><background id='background'>"
      u"<img id='i' src='a' pos='left' h='0.5'/>"
      u"<video id='v' stream_idx='2' pos='right' h='0.5'/>"
      u"<video id='m' stream_id='cam' pos='top' h='0.25' mask='darkness'/>"
      u"<video id='none' stream_idx='7' pos='bottom' h='0.25'/>"
      u"</background></m_scene>");
  Draw(s, 0);
  const double aspect = 16.0 / 9;
  // A square picture half the frame high (one unit) at the left edge.
  EXPECT_TRUE(PixelNear(At(-aspect + 0.95, 0), kRed, 1));
  EXPECT_TRUE(PixelNear(At(-aspect + 1.05, 0), kBlack, 1));
  // The stream's picture, its own aspect wide, at the right edge.
  const double half = 33.0 / 17;
  EXPECT_TRUE(PixelNear(At(aspect - half + 0.05, 0), kGreen, 1));
  EXPECT_TRUE(PixelNear(At(aspect - half - 0.05, 0), kBlack, 1));
  // A black mask takes all of the stream's alpha; no stream and no stub:
  // nothing.
  EXPECT_TRUE(PixelNear(At(0, 0.9), kBlack, 1));
  EXPECT_TRUE(PixelNear(At(0, -0.9), kBlack, 1));
  // Without its mask the same element shows the stream.
  XMLParse::NodeAttributeRemove(s.At(u"background::m"), u"mask");
  Draw(s, 0);
  EXPECT_TRUE(PixelNear(At(0, 0.9), kGreen, 1));
  // "alpha" fades the picture (blending forced by the attribute).
  XMLParse::NodeAttributeDoubleSet(s.At(u"background::i"), u"alpha", 0.5);
  Draw(s, 0);
  EXPECT_NEAR(At(-aspect + 0.45, 0)[2], 128, 2);
  EXPECT_EQ(At(-aspect + 0.45, 0)[1], 0);

  // A frame: the whole box in "color" behind, the picture shrunk by twice
  // the border; a crop of the right half of a two-colour picture.
  FillHalves(halves);
  StoreTextureRegister(store, 0, u"halves", -1, &halves);
  Scene f(
      u"<m_scene><background id='background'>"
      u"<img src='a' pos='left' h='0.5' border='0.1' frame='true' color='blue'/>"
      u"<img src='halves' pos='right' h='0.5' sw='0.5' spos='right'/>"
      u"</background></m_scene>");
  Draw(f, 0);
  EXPECT_TRUE(PixelNear(At(-aspect + 0.05, 0), kBlue, 1)) << "the frame";
  EXPECT_TRUE(PixelNear(At(-aspect + 0.5, 0.45), kBlue, 1));
  EXPECT_TRUE(PixelNear(At(-aspect + 0.5, 0), kRed, 1)) << "the picture inside";
  // The crop's right half is all green, across the whole element.
  EXPECT_TRUE(PixelNear(At(aspect - 0.9, 0), kGreen, 1));
  EXPECT_TRUE(PixelNear(At(aspect - 0.1, 0), kGreen, 1));
}

// A "shape" present with no text is the plain quad: the whole box
// textured, no frame behind and no shrinking by the border, both faces
// drawn, and with "back_side" the picture again facing the other way.
// Odd output size.
TEST_F(SceneDraw, PlainQuadOfAShapeWithoutText) {
  Output(321, 181);
  GLFBuffer red, halves;
  Fill(red, 64, 64, 1, 0, 0);
  FillHalves(halves);
  StoreTextureRegister(store, 0, u"a", -1, &red);
  StoreTextureRegister(store, 0, u"halves", -1, &halves);
  const double aspect = 321.0 / 181;
  Scene f(
      u"<m_scene><background id='background'>"
      u"<img src='a' pos='left' h='0.5' border='0.1' frame='true' color='blue' shape=''/>"
      u"<img src='a' pos='right' h='0.5' border='0.1' frame='true' color='blue'/>"
      u"</background></m_scene>");
  Draw(f, 0);
  EXPECT_TRUE(PixelNear(At(-aspect + 0.05, 0), kRed, 1)) << "no frame: the picture to the edge";
  EXPECT_TRUE(PixelNear(At(-aspect + 0.5, 0.45), kRed, 1));
  EXPECT_TRUE(PixelNear(At(aspect - 0.05, 0), kBlue, 1)) << "an absent shape keeps its frame";

  struct Case {
    const char16_t* attributes;
    Pixel left, right;  // a quarter of the box in from each side
  };
  const Case cases[] = {
      {u"", kRed, kGreen},
      {u"rh='180'", kGreen, kRed},                   // seen from behind: mirrored, not culled
      {u"rh='180' back_side='true'", kRed, kGreen},  // the back side faces the viewer
  };
  for (const Case& c : cases) {
    Scene s(u"<m_scene><background id='background'><img src='halves' h='0.5' shape='' " + std::u16string(c.attributes) +
            u"/></background></m_scene>");
    Draw(s, 0);
    const std::string name(c.attributes, c.attributes + std::char_traits<char16_t>::length(c.attributes));
    EXPECT_TRUE(PixelNear(At(-0.25, 0), c.left, 1)) << name;
    EXPECT_TRUE(PixelNear(At(0.25, 0), c.right, 1)) << name;
    EXPECT_TRUE(PixelNear(At(0.75, 0), kBlack, 1)) << name;
  }
}

TEST_F(SceneDraw, RemovalCloneAndEvents) {
  Scene s(
      u"<m_scene><background id='background'>"
      u"<block id='going' w='0.2' h='0.2' color='red' _remove_='true'/>"
      u"<block id='next' pos='left' w='0.1' h='0.1' color='blue'/>"
      u"<block id='hidden' pos='right' w='0.1' h='0.1' show='false' color='red'/>"
      u"</background></m_scene>");
  // A clone of the hidden element draws in its place.
  ElementPtr clone = KScenes::ObjectElementGet(s.At(u"background::hidden"), u"clone", true);
  ASSERT_TRUE(clone);
  ASSERT_EQ(XMLParse::NodeParseText(clone.Get(), u"<block pos='right' w='0.1' h='0.1' color='0xFF00FF00'/>"), S_OK);
  ASSERT_EQ(KScenes::ElementChange(s.At(u"background::going"), u"x", u"0.1", 1, 0), S_OK);
  Draw(s, 0);
  EXPECT_TRUE(PixelNear(At(0, 0), kRed, 1));
  const double aspect = 16.0 / 9;
  EXPECT_TRUE(PixelNear(At(aspect - 0.05, 0), kGreen, 1)) << "the hidden element's clone";
  // The change ended: "trans-done" with its path, removed, and the next
  // sibling still drawn in the same frame.
  Draw(s, 2);
  EXPECT_EQ(events, std::vector<std::u16string>{u"trans-done:background::going"});
  EXPECT_FALSE(XMLParse::NodeByPathGet(s.root.Get(), u"background::going", nullptr, false));
  EXPECT_TRUE(PixelNear(At(0, 0), kBlack, 1));
  EXPECT_TRUE(PixelNear(At(-aspect + 0.05, 0), kBlue, 1));
  // A clone that ends its hide asks to be removed and goes from its element.
  XMLParse::NodeAttributeBoolSet(clone.Get(), u"_remove_", true);
  ASSERT_EQ(KScenes::ElementChange(clone.Get(), u"show", u"false", 0.5, 0), S_OK);
  Draw(s, 2.1);
  EXPECT_TRUE(PixelNear(At(aspect - 0.05, 0), kGreen, 1)) << "still fading out";
  EXPECT_TRUE(KScenes::ObjectElementGet(s.At(u"background::hidden"), u"clone", false));
  Draw(s, 3);
  EXPECT_FALSE(KScenes::ObjectElementGet(s.At(u"background::hidden"), u"clone", false));
  EXPECT_TRUE(PixelNear(At(aspect - 0.05, 0), kBlack, 1));
  draw::FlowState flow;
  EXPECT_EQ(drawer.ElementDraw(0, nullptr, 1, Vec3{1, 1, 1}, &flow, {}, false), E_INVALIDARG);
}

TEST_F(SceneDraw, TextGridsAndFaces) {
  Scene s(
      u"<m_scene><background id='background'>"
      u"<text id='t' pos='top-left' w='0.25' h='0.2' scale='fit-ar'>HHH</text>"
      u"<matrix id='m' pos='bottom' w='0.5' h='0.2' d='0' items='2' rows='1'>"
      u"<cell.0><block color='red'/></cell.0><cell.1><block color='blue'/></cell.1></matrix>"
      u"<roll id='r' alpha='0' pos='right' w='0.2' h='0.5'>a<br/>b<br/>c</roll>"
      u"</background></m_scene>");
  Draw(s, 0);
  const double aspect = 16.0 / 9;
  // Ink of the text near the top-left corner.
  int ink = 0;
  for (double x = -aspect; x < -aspect + 1; x += 0.02)
    for (double y = 0.6; y < 1; y += 0.02) ink += At(x, y)[2] > 128;
  EXPECT_GT(ink, 10);
  // Two cells side by side, each filled by its block.
  const double cell = 0.5 * 2 * aspect / 2;
  EXPECT_TRUE(PixelNear(At(-cell / 2, -0.9), kRed, 1));
  EXPECT_TRUE(PixelNear(At(cell / 2, -0.9), kBlue, 1));
  // A transparent roll draws nothing and keeps its place.
  std::shared_ptr<draw::GLTextLayout> roll =
      s.At(u"background::r")->ObjectsMapValueGet<std::shared_ptr<draw::GLTextLayout>>(u"text");
  EXPECT_FALSE(roll && roll->scroll != 0);
}

TEST_F(SceneDraw, ModelStoreFollowsItsElements) {
  // Models of files that are not there: made, shared by path, their load
  // started once, dropped when no element holds them.
  Scene s(
      u"<m_scene><scene_3d id='scene_3d'><object id='a' src='/nonexistent/Model.3DS'/>"
      u"<object id='b' src='/nonexistent/model.3ds'/><object id='none'/></scene_3d></m_scene>");
  Draw(s, 0, false, true, false);
  ASSERT_TRUE(drawer.Models());
  ASSERT_EQ(drawer.Models()->size(), 1u);
  const draw::ModelEntry& entry = drawer.Models()->begin()->second;
  EXPECT_EQ(drawer.Models()->begin()->first, u"/nonexistent/model.3ds");
  EXPECT_TRUE(entry.loadStarted);
  using Held = CAutoObj<OGL3DSObject>;
  EXPECT_EQ(s.At(u"scene_3d::a")->ObjectsMapValueGet<Held>(u"object_3ds").AutoObjPtr(), entry.model.AutoObjPtr());
  EXPECT_EQ(s.At(u"scene_3d::b")->ObjectsMapValueGet<Held>(u"object_3ds").AutoObjPtr(), entry.model.AutoObjPtr());
  EXPECT_TRUE(s.At(u"scene_3d::none")->ObjectsMapValueGet<Held>(u"object_3ds").AutoObjIsNull());
  entry.model.AutoObjPtr()->LoadWait();
  // Both elements go: the next layer draw lets the model go.
  s.held = ElementPtr();
  for (const char16_t* id : {u"scene_3d::a", u"scene_3d::b"}) {
    ElementPtr e(XMLParse::NodeByPathGet(s.root.Get(), id, nullptr, false));
    ASSERT_TRUE(e);
    e->ObjectsMapRemove(nullptr);
    XMLParse::NodeChildRemoveByPath(s.root.Get(), id);
  }
  Draw(s, 0.04, false, true, false);
  EXPECT_TRUE(drawer.Models()->empty());
  // A store refuses a second model under a path it has.
  draw::ModelStore store;
  CAutoObj<OGL3DSObject> one(new OGL3DSObject()), two(new OGL3DSObject());
  EXPECT_TRUE(draw::ModelStoreAdd(store, u"x", one.AutoObjPtr()));
  EXPECT_FALSE(draw::ModelStoreAdd(store, u"x", two.AutoObjPtr()));
  EXPECT_FALSE(draw::ModelStoreAdd(store, u"y", nullptr));
}

// --- composite shapes --------------------------------------------------------------

TEST(Shapes, ShapeTextsToBuilders) {
  struct Case {
    const char16_t* text;
    bool textured;
    double border;
    bool flat;
    draw::ShapePlan::Kind kind;
    uint32_t mask;
    int fill;
    double corner;
    bool outside;
    int segments;
  };
  using P = draw::ShapePlan;
  const Case cases[] = {
      // A border without numbers: radius 10, ring 50 percent, corners 0.1.
      {u"rrect", false, 0.05, false, P::kRounded, 0, 50, 0.1, false, 16},
      {u"RRECT-b20-r30-o", false, 0.05, false, P::kRounded, 0, 25, 0.3, true, 16},
      {u"rrect-b20", false, 0.05, true, P::kRounded, 0, 0, 0.1, false, 16},
      {u"rrect-tl-r40", false, 0, false, P::kRounded, 3, -1, 0.4, false, 16},
      {u"ogen", false, 0, false, P::kRounded, 0, -1, 0.125, false, 1},
      {u"ogen-r0", false, 0, false, P::kRounded, 0, -1, 5000, false, 1},
      {u"hgen-b30", false, 0, false, P::kRounded, 0, 30, 100, false, 1},
      {u"trect-v10", false, 0, false, P::kBulged, 10, 0, -1, false, 16},
      {u"trect-r40", false, 0, false, P::kBulged, 0, 0, -1, false, 16},
      {u"box", false, 0.1, false, P::kBorder, 15, 0, -1, true, 16},
      {u"box-lr-b5-i", false, 0, false, P::kBorder, 5, 0, -1, false, 16},
      {u"box", true, 0.1, false, P::kPlain, 0, 0, -1, false, 16},
      {u"circle", false, 0, false, P::kPlain, 0, 0, -1, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    const P p = draw::ShapePlanGet(c.text, c.textured, Vec3{1, 1, 0}, c.border, c.flat, -1);
    EXPECT_EQ(p.kind, c.kind);
    if (p.kind == P::kPlain) continue;
    EXPECT_EQ(p.mask, c.mask);
    if (p.kind == P::kRounded) {
      EXPECT_EQ(p.fill, c.fill);
      EXPECT_NEAR(p.corner, c.corner, 1e-9);
      EXPECT_EQ(p.outside, c.outside);
      EXPECT_EQ(p.segments, c.segments);
    }
    if (p.kind == P::kBorder) {
      EXPECT_EQ(p.outside, c.outside);
    }
  }
  EXPECT_EQ(draw::ShapePlanGet(u"trect-r40-v12", false, Vec3{}, 0, false, -1).sideAngle, 40);
  EXPECT_EQ(draw::ShapePlanGet(u"trect-r40-v12", false, Vec3{}, 0, false, -1).endAngle, 12);
  EXPECT_NEAR(draw::ShapePlanGet(u"box-b5", false, Vec3{}, 0, false, -1).border, 0.05, 1e-9);
  // A caller's corner size wins.
  EXPECT_NEAR(draw::ShapePlanGet(u"rrect-r40", false, Vec3{}, 0, false, 0.02).corner, 0.02, 1e-9);
  EXPECT_NEAR(draw::RoundedCornerSize(Vec3{1, 0.5f, 0}, 1), 0.25, 1e-9);
  EXPECT_NEAR(draw::RoundedCornerSize(Vec3{1, 0.5f, 0}, -1), 0.125, 1e-9);
}

// White shapes on black in scene units (90 pixels a unit).
class ShapePixels : public SceneDraw {
 protected:
  void Begin() {
    caldre::draw::test::SceneUnitsBegin(output, width, height);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glColor3f(1, 1, 1);
  }
  int End() {
    output.BindBuffer(false, false);
    picture = ReadBGRA(output);
    int n = 0;
    for (size_t i = 0; i < picture.size(); i += 4) n += picture[i + 2] > 128;
    return n;
  }
  bool Lit(double x, double y) const { return At(x, y)[2] > 128; }
};

TEST_F(ShapePixels, CompositeShapesByTheirPixels) {
  const Vec3 box{1, 0.5f, 0};
  const double unit = 90 * 90;  // pixels of one square unit
  // A radius above half the height: a pill.
  Begin();
  draw::ShapeDraw(u"rrect-r100", nullptr, shapes, nullptr, box, 0);
  EXPECT_NEAR(End(), (0.5 * 0.5 + M_PI * 0.25 * 0.25) * unit, 0.02 * unit);
  EXPECT_TRUE(Lit(0, 0));
  EXPECT_TRUE(Lit(-0.45, 0));
  EXPECT_FALSE(Lit(-0.49, 0.24)) << "the pill's corner";
  // Corners of 0.125 (radius -1), only the upper-left one rounded.
  Begin();
  draw::RoundedBoxDraw(shapes, 2, Vec3{}, box, 0, -1, false, 16);
  EXPECT_NEAR(End(), (0.5 - (1 - M_PI / 4) * 0.125 * 0.125) * unit, 0.01 * unit);
  EXPECT_FALSE(Lit(-0.49, 0.24));
  EXPECT_TRUE(Lit(0.49, 0.24));
  EXPECT_TRUE(Lit(-0.49, -0.24));
  // A ring: the centre stays empty.
  Begin();
  draw::RoundedBoxDraw(shapes, 0, Vec3{}, box, 40, 0.25, false, 16);
  End();
  EXPECT_FALSE(Lit(0, 0));
  EXPECT_TRUE(Lit(0, 0.22));
  EXPECT_TRUE(Lit(-0.48, 0));
  // Cut corners: four triangles of 0.125 x 0.125 off.
  Begin();
  draw::ShapeDraw(u"ogen", nullptr, shapes, nullptr, box, 0);
  EXPECT_NEAR(End(), (0.5 - 2 * 0.125 * 0.125) * unit, 0.01 * unit);
  // Bulged left and right sides (30 degrees): wider than the box by the rise.
  Begin();
  draw::ShapeDraw(u"trect", nullptr, shapes, nullptr, box, 0);
  const int bulged = End();
  const double rise = (1 - std::cos(M_PI / 12)) * 0.5 / std::sin(M_PI / 12) * 0.5;
  EXPECT_TRUE(Lit(-0.5 - rise / 2, 0));
  EXPECT_FALSE(Lit(-0.5 - rise - 0.02, 0));
  EXPECT_FALSE(Lit(0, 0.26)) << "top and bottom stay straight";
  EXPECT_GT(bulged, 0.5 * unit);
  // Border bands in the current colour around a centre in the fill colour,
  // outside the extent unless "-i" takes them in.
  Begin();
  const float blue[4] = {0, 0, 1, 1};
  draw::ShapeDraw(u"box", nullptr, shapes, nullptr, box, 0, blue, 0.1);
  End();
  EXPECT_TRUE(PixelNear(At(-0.55, 0), kWhite, 1));
  EXPECT_TRUE(PixelNear(At(0, 0.3), kWhite, 1));
  EXPECT_TRUE(PixelNear(At(-0.45, 0), kBlue, 1));
  EXPECT_TRUE(PixelNear(At(0, 0), kBlue, 1));
  EXPECT_TRUE(PixelNear(At(0.65, 0), kBlack, 1));
  Begin();
  draw::ShapeDraw(u"box-i", nullptr, shapes, nullptr, box, 0, blue, 0.1);
  End();
  EXPECT_TRUE(PixelNear(At(-0.45, 0), kWhite, 1));
  EXPECT_TRUE(PixelNear(At(0, 0.2), kWhite, 1));
  EXPECT_TRUE(PixelNear(At(0, 0), kBlue, 1));
  EXPECT_TRUE(PixelNear(At(0.55, 0), kBlack, 1)) << "bands inside the extent";
  // The texture spans the whole rounded shape: its left half red, right
  // half green.
  GLFBuffer halves;
  FillHalves(halves);
  Begin();
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  draw::ShapeDraw(u"rrect-r20", &halves, shapes, nullptr, box, 0);
  End();
  EXPECT_TRUE(PixelNear(At(-0.48, 0), kRed, 1)) << "the left band";
  EXPECT_TRUE(PixelNear(At(-0.1, 0), kRed, 1));
  EXPECT_TRUE(PixelNear(At(0.1, 0), kGreen, 1));
  EXPECT_TRUE(PixelNear(At(0.4, 0.15), kGreen, 1)) << "a corner";
}

// --- ticker content on a stepped clock ------------------------------------------

// The entries shown by the plain items at each period of `mode`.
std::vector<std::string> Periods(const char16_t* mode, int periods) {
  std::u16string xml = u"<m_scene><ticker id='k' display_time='3' in_time='0' out_time='0' item_update='";
  xml += mode;
  xml += u"' src=\"<list>";
  for (int i = 0; i < 10; ++i) xml += u"&lt;e n='" + std::u16string(1, u'0' + i) + u"'/&gt;";
  xml += u"</list>\"><ticker_item id='a'/><ticker_item id='b'/><ticker_item id='c'/></ticker></m_scene>";
  Scene s(xml);
  CoElement* ticker = s.At(u"k");
  std::vector<CoElement*> items;
  std::vector<ElementPtr> held;
  for (const char16_t* id : {u"k::a", u"k::b", u"k::c"}) {
    held.emplace_back(XMLParse::NodeByPathGet(s.root.Get(), id, nullptr, false));
    items.push_back(held.back().Get());
  }
  std::vector<std::string> out;
  for (int p = 0; p < periods; ++p) {
    std::string shown;
    // Two frames a period: only the first loads.
    for (double dt : {0.0, 1.0}) {
      draw::TickerContentPtr content = draw::TickerContentPrepare(ticker, 3.0 * p + dt, true);
      EXPECT_TRUE(content);
      if (!content) return out;
      shown.clear();
      for (CoElement* item : items) {
        ElementPtr e = draw::DynamicItemUpdate(item, 3.0 * p + dt, nullptr, *content);
        const int n = e ? XMLParse::NodeAttributeIntGet(e.Get(), u"n", -1) : -1;
        shown += n < 0 ? '-' : static_cast<char>('0' + n);
      }
    }
    out.push_back(shown);
  }
  return out;
}

TEST(Ticker, ItemUpdateModesOnASteppedClock) {
  struct Case {
    const char16_t* mode;
    std::vector<std::string> periods;
  };
  const Case cases[] = {
      {u"all", {"012", "345", "678", "901"}},
      {u"shift", {"012", "123", "234", "345"}},
      // One item a period, each taking the next entry.
      {u"one", {"0--", "01-", "012", "312"}},
      // Counting down: item 0 is followed by the last.
      {u"one_rev", {"0--", "0-1", "021", "321"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode, c.mode + std::char_traits<char16_t>::length(c.mode)));
    EXPECT_EQ(Periods(c.mode, 4), c.periods);
  }
}

TEST(Ticker, ContentIndexPartsAndSources) {
  Scene s(
      u"<m_scene><matrix id='m' src=\"&lt;list&gt;&lt;e n='0'&gt;&lt;img n='0i'/&gt;&lt;/e&gt;&lt;e "
      u"n='1'/&gt;&lt;/list&gt;\"/>"
      u"<matrix id='bad' src='/nonexistent/folder/list.xml'/><matrix id='none'/></m_scene>");
  draw::TickerContentPtr content = draw::TickerContentPrepare(s.At(u"m"), 0, false);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Count(), 2);
  EXPECT_TRUE(XMLParse::NodeAttributeBoolGet(content->node.Get(), u"_static_", false));
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(content->node.Get(), u"_next_index_", 0), -1);
  // The same content object on the next frame.
  EXPECT_EQ(draw::TickerContentPrepare(s.At(u"m"), 1, false), content);
  // A source that does not parse, or none: no content.
  EXPECT_FALSE(draw::TickerContentPrepare(s.At(u"bad"), 0, false));
  EXPECT_FALSE(s.At(u"bad")->ObjectsMapValueGet<draw::TickerContentPtr>(u"ticker_content"));
  EXPECT_FALSE(draw::TickerContentPrepare(s.At(u"none"), 0, false));

  bool wrapped = false;
  EXPECT_TRUE(draw::ContentIndexSet(*content, -1, false, &wrapped));
  EXPECT_EQ(content->index, 1);
  EXPECT_FALSE(draw::ContentIndexSet(*content, -1, false, &wrapped));
  EXPECT_TRUE(draw::ContentIndexSet(*content, 5, true, &wrapped));
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(content->index, 0);
  // Parts: the entry's child, else the entry when its type matches; a part
  // taken twice moves on to the next entry.
  ElementPtr part = draw::ContentItemGet(*content, u"img", true, true);
  ASSERT_TRUE(part);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(part.Get(), u"n", u""), u"0i");
  part = draw::ContentItemGet(*content, u"img", true, true);
  ASSERT_TRUE(part);
  EXPECT_EQ(content->index, 1);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(part.Get(), u"n", u""), u"1");
  EXPECT_FALSE(draw::ContentItemGet(*content, u"video", false, true));
  ElementPtr entry = draw::ContentItemGet(*content, nullptr, true, true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(content->index, 0);
  draw::TickerContent empty;
  EXPECT_FALSE(draw::ContentIndexSet(empty, 0, true));
  EXPECT_FALSE(draw::ContentItemGet(empty, nullptr, true, true));
}

TEST(Ticker, PartsClonesAndSourceFileReloads) {
  const std::string dir = caldre::test::MakeTempDir("ticker");
  const std::string file = dir + "/list.xml";
  std::ofstream(file) << "<l><e n='1'><img n='5'/></e><e n='2'/></l>";
  Scene s(u"<m_scene><ticker id='k' display_time='1' in_time='0.5' out_time='0.5' src='" +
          std::u16string(file.begin(), file.end()) +
          u"'><ticker_item.img id='p'/><ticker_item id='a' x='0.25'/></ticker></m_scene>");
  CoElement* ticker = s.At(u"k");
  ElementPtr part(XMLParse::NodeByPathGet(ticker, u"p", nullptr, false));
  ElementPtr plain(XMLParse::NodeByPathGet(ticker, u"a", nullptr, false));
  ASSERT_TRUE(part && plain);
  auto frame = [&](double t, ElementPtr* shownPart, ElementPtr* shownPlain) {
    draw::TickerContentPtr content = draw::TickerContentPrepare(ticker, t, true);
    ASSERT_TRUE(content);
    *shownPart = draw::DynamicItemUpdate(part.Get(), t, u"img", *content);
    *shownPlain = draw::DynamicItemUpdate(plain.Get(), t, nullptr, *content);
  };
  ElementPtr p, a;
  frame(0, &p, &a);
  // The part of the entry the plain item shows, named "text" (no "src");
  // the item's own attributes go onto what it shows; both fade in.
  ASSERT_TRUE(p && a);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(p.Get(), u"n", 0), 5);
  EXPECT_EQ(p->TypeGet(), u"text");
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(a.Get(), u"n", 0), 1);
  EXPECT_EQ(XMLParse::NodeAttributeDoubleGet(a.Get(), u"x", 0), 0.25);
  EXPECT_TRUE(KScenes::ObjectElementGet(a.Get(), u"node_from", false)) << "fading in";
  // The next period: the old entries fade out as clones marked for removal.
  frame(1.0, &p, &a);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(a.Get(), u"n", 0), 2);
  ElementPtr clone = KScenes::ObjectElementGet(a.Get(), u"clone", false);
  ASSERT_TRUE(clone);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(clone.Get(), u"n", 0), 1);
  EXPECT_TRUE(XMLParse::NodeAttributeBoolGet(clone.Get(), u"_remove_", false));
  // The second entry has no "img": the part shows nothing, its clone stays.
  EXPECT_EQ(p->AttributeCount(), 0);
  EXPECT_TRUE(KScenes::ObjectElementGet(p.Get(), u"clone", false));
  // A changed file is read again at the next frame.
  std::ofstream(file) << "<l><e n='7'/><e n='8'/><e n='9'/></l>";
  struct timeval times[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimes(file.c_str(), times), 0);
  draw::TickerContentPtr content = draw::TickerContentPrepare(ticker, 1.5, true);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Count(), 3);
}

TEST_F(SceneDraw, TickerItemsAcrossPeriods) {
  Scene s(
      u"<m_scene><background id='background'><ticker id='k' display_time='2' in_time='0' out_time='0'"
      u" src=\"&lt;list&gt;&lt;block color='red'/&gt;&lt;block color='blue'/&gt;&lt;/list&gt;\">"
      u"<ticker_item pos='left' w='0.2' h='0.4'/></ticker></background></m_scene>");
  const double aspect = 16.0 / 9;
  const Pixel expected[] = {kRed, kRed, kBlue, kRed};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    Draw(s, frame * 1.5);  // periods 0, 0, 1, 2
    EXPECT_TRUE(PixelNear(At(-aspect + 0.1, 0), expected[frame], 1));
    EXPECT_TRUE(PixelNear(At(0, 0), kBlack, 1));
  }
}

// --- queued views ------------------------------------------------------------------

TEST_F(SceneDraw, QueuedViewsPlayOneAfterAnother) {
  Scene s(
      u"<m_scene><scene_3d id='scene_3d'><camera id='camera'/></scene_3d>"
      u"<view><view id='one'><camera horz='10'/></view><view id='two'><camera horz='20'/></view>"
      u"<view id='end' on_invoke='one two'><camera horz='30'/></view></view></m_scene>");
  CoElement* camera = s.At(u"scene_3d::camera");
  // The drawer hands the scenes its view application.
  ASSERT_EQ(KScenes::ElementViewInvoke(s.At(u"view::end"), nullptr, 1), S_FALSE);
  Draw(s, 0, false, true, false);
  EXPECT_NEAR(KScenes::ElementDoubleAt(camera, u"horz", 0, 0.5), 5, 1);
  // The first change is over after 1 s: that draw marks it, the next one
  // plays the second view, whose change starts at its first reading.
  Draw(s, 1.1, false, true, false);
  EXPECT_TRUE(drawer.TransitionDone());
  Draw(s, 1.2, false, true, false);
  EXPECT_NEAR(KScenes::ElementDoubleAt(camera, u"horz", 0, 2.3), 20, 1e-9);
  Draw(s, 2.3, false, true, false);
  Draw(s, 2.4, false, true, false);
  EXPECT_NEAR(KScenes::ElementDoubleAt(camera, u"horz", 0, 3.5), 30, 1e-9);
  // Each end was announced with the camera's path.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], u"trans-done:scene_3d::camera");
}

}  // namespace
