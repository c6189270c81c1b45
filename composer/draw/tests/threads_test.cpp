// The text drawing on its draw thread while client threads change the
// element's attributes and its source file, and a build runs against the
// drawing's try-lock (run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "draw/passes.h"
#include "draw/scenedraw.h"
#include "draw/textdraw.h"
#include "glfixture.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "scenes/animation.h"
#include "scenes/element.h"
#include "testsupport.h"

namespace {

using namespace caldre::render::test;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(GLTest, DrawingWhileClientsChangeAndBuild) {
  const std::string dir = caldre::test::MakeTempDir("drawthreads");
  const std::string file = dir + "/source.txt";
  std::ofstream(file) << "abc\tabc\nabc";  // a tab: the tab stop's glyph is made too
  KScenes::ElementPtr root;
  KScenes::ElementCreate(&root, u"m_scene", nullptr, u"id");
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(), (u"<m_scene><text id='t' word_wrap='true'>abc <b>cab</b>"
                                                 u"<font id='f' src='" +
                                                 Wide(file) + u"'/></text></m_scene>")
                                                    .c_str()),
            S_OK);
  KScenes::ElementPtr text(XMLParse::NodeByPathGet(root.Get(), u"t", nullptr, false));
  ASSERT_TRUE(text);
  GLFontCache fonts(&context);
  draw::GLTextLayout layout(&fonts, nullptr);
  GLFBuffer target;
  ASSERT_EQ(target.Init(1, 320, 180, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  // Every glyph and font the threads will need, made on this thread first.
  for (const char16_t* face : {u"", u"DejaVu Sans"}) {
    text->AttributeSet(u"face", -1, face, true);
    ASSERT_EQ(layout.Build(text.Get(), true), S_OK);
  }
  text->AttributeRemove(u"face");

  std::atomic<bool> stop{false};
  std::atomic<int> builds{0};
  std::thread client([&] {
    const char16_t* aligns[] = {u"left", u"center", u"justify", u"right"};
    for (int i = 0; !stop.load(); ++i) {
      text->AttributeSet(u"align", -1, aligns[i % 4], true);
      text->AttributeSet(u"size", -1, 0.5 + (i % 3) * 0.25, true);
      text->AttributeSet(u"bg_color", -1, (i % 2) ? u"red" : u"", true);
      if (i % 16 == 0) std::ofstream(file) << (i % 32 ? "cab\tabc" : "abc\nabc cab");
      std::this_thread::yield();
    }
  });
  // A build on another thread (the fonts and glyphs exist, so it makes
  // nothing in GL) meets the drawing's try-lock.
  // One build after every fourth frame drawn (builds back to back would
  // leave the try-lock busy for ever).
  std::atomic<int> frames{0};
  std::thread builder([&] {
    for (int seen = 0; !stop.load();) {
      if (frames.load() / 4 == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = frames.load() / 4;
      if (SUCCEEDED(layout.Build(text.Get(), false))) builds.fetch_add(1);
    }
  });
  int drawn = 0, busy = 0, failed = 0;
  HRESULT lastFailure = S_OK;
  for (int attempt = 0; drawn < 200 && attempt < 1000000; ++attempt) {
    target.BindBuffer(true, false);
    glViewport(0, 0, 320, 180);
    glClear(GL_COLOR_BUFFER_BIT);
    float box[3] = {2, 1, 0};
    const HRESULT hr = draw::TextDraw(layout, text.Get(), draw::TextDrawArgs{}, box);
    if (hr == draw::kLayoutBusy) ++busy;
    else if (hr == S_OK) ++drawn, frames.fetch_add(1);
    else ++failed, lastFailure = hr;
    target.BindBuffer(false, false);
  }
  stop.store(true);
  client.join();
  builder.join();
  EXPECT_EQ(drawn, 200) << busy << " busy, " << failed << " failed, last 0x" << std::hex << lastFailure;
  EXPECT_GT(builds.load(), 0);
  EXPECT_EQ(failed, 0);
  RecordProperty("busy", busy);
  fonts.Release();
}

// The scene drawer walks a layer while clients set attributes with and
// without times, add and remove elements and change the ticker's source.
TEST_F(GLTest, SceneDrawingWhileClientsEditTheScene) {
  KScenes::ElementPtr root;
  KScenes::ElementCreate(&root, u"m_scene", nullptr, u"id");
  ASSERT_EQ(XMLParse::NodeParseText(
                root.Get(),
                u"<m_scene><background id='background'><block id='b' w='0.2' h='0.2'/>"
                u"<group id='g'><block id='inner' pos='next-h' w='0.1' h='0.1'/></group>"
                u"<matrix id='m' w='0.5' h='0.2'><cell><block/></cell></matrix>"
                u"<ticker id='k' display_time='0.01' in_time='0.005' out_time='0.005'"
                u" src=\"&lt;l&gt;&lt;block/&gt;&lt;block/&gt;&lt;/l&gt;\"><ticker_item/></ticker>"
                u"</background></m_scene>"),
            S_OK);
  KScenes::ElementPtr block(XMLParse::NodeByPathGet(root.Get(), u"background::b", nullptr, false));
  KScenes::ElementPtr group(XMLParse::NodeByPathGet(root.Get(), u"background::g", nullptr, false));
  KScenes::ElementPtr ticker(XMLParse::NodeByPathGet(root.Get(), u"background::k", nullptr, false));
  ASSERT_TRUE(block && group && ticker);
  GLFBuffer output;
  ASSERT_EQ(output.Init(1, 320, 180, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  draw::ShapeCache shapes;
  draw::SceneDrawContext dc;
  dc.context = &context;
  dc.shapes = &shapes;
  draw::SceneDrawer drawer(dc);
  context.SetAspect(16.0 / 9);

  std::atomic<bool> stop{false};
  std::atomic<double> now{0};
  std::thread client([&] {
    const char16_t* colors[] = {u"red", u"blue", u"white"};
    for (int i = 0; !stop.load(); ++i) {
      KScenes::ElementChange(block.Get(), u"x", i % 2 ? u"0.1" : u"-0.1", (i % 3) * 0.01, 0);
      block->AttributeSet(u"color", -1, colors[i % 3], true);
      XMLParse::XMLNodePtr added = group->NodeChildCreateNamed(u"block", -1, nullptr, -1);
      if (added) added->AttributeSet(u"pos", -1, u"next-h", true);
      if (group->NodeChildCountGet() > 8) group->NodeChildRemoveAt(0);
      if (i % 8 == 0)
        ticker->AttributeSet(u"src", -1, i % 16 ? u"<l><block/></l>" : u"<l><block/><block/><block/></l>", true);
      std::this_thread::yield();
    }
  });
  int frames = 0;
  for (; frames < 200; ++frames) {
    draw::ViewPassState state;
    state.context = &context;
    state.output = &output;
    state.scene = root.Get();
    state.time = frames * 0.004;
    state.settings.draw3D = false;
    state.layerDraw = drawer.Bind();
    ASSERT_EQ(draw::ViewPassesDraw(state, frames, 0), S_OK);
  }
  stop.store(true);
  client.join();
  EXPECT_EQ(frames, 200);
  shapes.Clear();
}

}  // namespace
