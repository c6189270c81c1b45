// The text drawing on its draw thread while client threads change the
// element's attributes and its source file, and a build runs against the
// drawing's try-lock (run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "draw/textdraw.h"
#include "glfixture.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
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

}  // namespace
