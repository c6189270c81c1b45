// Scene sets read straight into their scene roots and written straight from
// them: the same scenes and the same text as the tree path (parse into
// plain nodes, copy into the roots, copy into the saved tree, write it), and
// byte for byte the text the tree path wrote before the direct one existed
// (golden/). A load that fails leaves the set as it was.
#include "mix/scenepersist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <proptree/persist.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <win32/text.h>

#include "scenefixtures.h"
#include "testsupport.h"

namespace {

using KScenes::SceneList;

constexpr char16_t kLoadPath[] = u"/media/show/set.xml";
constexpr char16_t kSavePath[] = u"/media/other/set.xml";

// The tree path.
std::u16string TreeRoundTrip(const std::u16string& text, bool paths) {
  XMLParse::XMLNodePtr doc;
  XMLParse::XMLNodeCreate(&doc);
  EXPECT_EQ(XMLParse::NodeParseText(doc.Get(), text.c_str()), S_OK);
  SceneList scenes;
  EXPECT_EQ(composer::ScenesLoad(scenes, doc.Get(), paths ? kLoadPath : nullptr, nullptr), S_OK);
  XMLParse::XMLNodePtr out;
  XMLParse::XMLNodeCreate(&out);
  EXPECT_EQ(composer::ScenesSave(scenes, out.Get(), paths ? kSavePath : nullptr, nullptr), S_OK);
  std::u16string written;
  XMLParse::NodeSaveText(out.Get(), &written);
  return written;
}

std::u16string DirectSave(SceneList& scenes, bool paths) {
  std::u16string written;
  EXPECT_EQ(composer::ScenesSaveText(scenes, &written, paths ? kSavePath : nullptr, nullptr), S_OK);
  return written;
}

std::u16string DirectRoundTrip(const std::u16string& text, bool paths) {
  SceneList scenes;
  EXPECT_EQ(composer::ScenesLoadText(scenes, text.c_str(), paths ? kLoadPath : nullptr, nullptr), S_OK);
  return DirectSave(scenes, paths);
}

std::u16string Golden(const std::string& stem) {
  std::ifstream in(std::string(CALDRE_SCENE_GOLDEN_DIR) + "/" + stem + ".xml", std::ios::binary);
  EXPECT_TRUE(in) << stem;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return caldre::Utf8ToUtf16(bytes.str());
}

TEST(SceneSetText, RoundTripsAsTheTreePathAndTheGoldenText) {
  for (const auto& f : scenefixtures::Fixtures()) {
    for (bool paths : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (paths ? " with paths" : ""));
      const std::u16string direct = DirectRoundTrip(f.text, paths);
      EXPECT_EQ(direct, TreeRoundTrip(f.text, paths));
      EXPECT_EQ(direct, Golden(std::string(f.name) + (paths ? "_paths" : "")));
      // What was written reads back to itself.
      EXPECT_EQ(DirectRoundTrip(direct, false), direct);
    }
  }
}

// Names beside the ID attribute that fold to it, at the start of a tag and
// after runs longer than the reader's 8-unit scans, in ASCII and beyond.
TEST(SceneSetText, NamesFoldingToTheIdAsTheTreePath) {
  const char16_t* const texts[] = {
      u"<m_scenes><m_scene name='a'><b ID='x' id='y'/><c id='y' ID='x'/><d Id='1' iD='2' id='3'/></m_scene></m_scenes>",
      u"<m_scenes><m_scene name='a'><b aaaaaaaaaaaaaaaaaaaa='1' id='y' bbbbbbbbbbbbbbbb='2' ID='x'/></m_scene></m_scenes>",
      u"<m_scenes><m_scene name='a' aaaaaaaaaaaaaaaaaaaa='1' ID='x' id='y'/></m_scenes>",
      u"<m_scenes><m_scene name='a'><b \u0130d='x' id='y'/><c id='y' i\u0189='x'/><e \u00e9t\u00e9='1' id='z'/></m_scene></m_scenes>",
  };
  for (const char16_t* t : texts) {
    SCOPED_TRACE(testing::PrintToString(caldre::Utf16ToUtf8(t)));
    EXPECT_EQ(DirectRoundTrip(t, false), TreeRoundTrip(t, false));
  }
}

// Only the scenes a load takes are read as scene roots: an "m_scene" inside
// another part of a configuration (a stream's description) stays a plain
// node and writes as before.
TEST(SceneSetText, OnlyTheScenesALoadTakesAreMadeRoots) {
  const char16_t text[] =
      u"<m_config><mixer_streams><item x='1' id='s'><m_scenes><m_scene name='in' a='1' id='x'><b id='c'/></m_scene>"
      u"</m_scenes></item></mixer_streams><m_scenes><m_scene name='a'/></m_scenes><m_scene name='root'/></m_config>";
  composer::SceneRootMaker maker;
  XMLParse::XMLNodePtr read, plain;
  XMLParse::XMLNodeCreate(&read);
  XMLParse::XMLNodeCreate(&plain);
  ASSERT_EQ(XMLParse::NodeParseTextWith(read.Get(), text, &maker), S_OK);
  ASSERT_EQ(XMLParse::NodeParseText(plain.Get(), text), S_OK);
  struct Case {
    const char16_t* path;
    bool root;
  };
  const Case cases[] = {
      {u"m_scenes::m_scene", true},
      {u"m_scene", true},
      {u"mixer_streams::item::m_scenes::m_scene", false},
      {u"mixer_streams::item", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.path));
    XMLParse::XMLNodePtr n = XMLParse::NodeByPathFind(read.Get(), c.path);
    ASSERT_TRUE(n);
    EXPECT_EQ(static_cast<bool>(KScenes::ElementPtr(n)), c.root);
  }
  std::u16string fromMaker, fromPlain;
  XMLParse::NodeSaveText(XMLParse::NodeByPathFind(read.Get(), u"mixer_streams").Get(), &fromMaker);
  XMLParse::NodeSaveText(XMLParse::NodeByPathFind(plain.Get(), u"mixer_streams").Get(), &fromPlain);
  EXPECT_EQ(fromMaker, fromPlain);
}

// A scene changed through the element calls after loading (texts emptied,
// split and joined, attributes added beside the ID) is written as its copy
// would be.
TEST(SceneSetText, EditedScenesWriteAsTheirCopies) {
  SceneList scenes;
  ASSERT_EQ(composer::ScenesLoadText(
                scenes, u"<m_scenes><m_scene name='a'><text id='t'>one</text><group id='g'>x<b/>y</group></m_scene></m_scenes>",
                nullptr, nullptr),
            S_OK);
  KScenes::ElementPtr root = scenes.ActiveSceneGet();
  ASSERT_TRUE(root);
  XMLParse::XMLNodePtr t = XMLParse::NodeByPathFind(root.Get(), u"t");
  XMLParse::XMLNodePtr g = XMLParse::NodeByPathFind(root.Get(), u"g");
  ASSERT_TRUE(t && g);
  // An empty text child, a second text child beside the first, an attribute
  // whose name folds to the ID attribute, a value holding U+0000.
  XMLParse::XMLNodePtr empty, second;
  ASSERT_EQ(XMLParse::NodeTextCreate(&empty, u"", t.Get()), S_OK);
  t->NodeChildInsert(empty, 0);
  ASSERT_EQ(XMLParse::NodeTextCreate(&second, u" two", g.Get()), S_OK);
  g->NodeChildInsert(second, 1);
  g->AttributeSet(u"ID", -1, u"shadow", false, -1);
  const char16_t zero[] = {u'a', 0, u'b', 0};
  g->AttributeSet(u"z", -1, std::u16string(zero, 3), true, -1);
  root->AttributeSet(u"NAME", -1, u"old", true, -1);
  XMLParse::XMLNodePtr out;
  XMLParse::XMLNodeCreate(&out);
  ASSERT_EQ(composer::ScenesSave(scenes, out.Get(), nullptr, nullptr), S_OK);
  std::u16string tree;
  XMLParse::NodeSaveText(out.Get(), &tree);
  EXPECT_EQ(DirectSave(scenes, false), tree);
  EXPECT_NE(tree.find(u"x two"), std::u16string::npos);
  // "NAME" found the root's "name", which the save gives the scene's ID.
  EXPECT_NE(tree.find(u"<m_scene name='a'>"), std::u16string::npos);
}

TEST(SceneSetText, RootsAreTakenOverNotCopied) {
  SceneList scenes;
  ASSERT_EQ(composer::ScenesLoadText(scenes, u"<m_scenes><m_scene name='a'><img id='i'/></m_scene></m_scenes>",
                                     nullptr, nullptr),
            S_OK);
  KScenes::ElementPtr root = scenes.ActiveSceneGet();
  ASSERT_TRUE(root);
  // A root of its own: no parent left from the document it was read in.
  EXPECT_FALSE(root->NodeParentGet());
  KScenes::ElementPtr img(XMLParse::NodeByPathFind(root.Get(), u"i"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->ParentElementGet().Get(), root.Get());
  EXPECT_EQ(root->NodeNameCopy(true), u"m_scene");
}

TEST(SceneSetText, AFailedLoadLeavesTheSetAsItWas) {
  SceneList scenes;
  const std::u16string good = scenefixtures::Fixtures().front().text;
  ASSERT_EQ(composer::ScenesLoadText(scenes, good.c_str(), nullptr, nullptr), S_OK);
  const std::u16string before = DirectSave(scenes, false);
  const KScenes::ElementPtr active = scenes.ActiveSceneGet();
  composer::ComposerPersist hooks(scenes);
  const std::string empty = caldre::test::MakeTempDir("scenetext") + "/empty.xml";
  std::fclose(std::fopen(empty.c_str(), "wb"));
  const std::u16string emptyFile = caldre::Utf8ToUtf16(empty);
  struct Case {
    const char* what;
    const char16_t* text;
    bool throughPersist;
  };
  const Case cases[] = {
      {"no element", u"just text, no tag", false},
      {"only an end tag", u"</m_scenes>", false},
      {"null text", nullptr, false},
      {"comments only", u"<!-- <m_scenes> -->", true},
      {"empty file", emptyFile.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HRESULT hr = c.throughPersist ? XMLParse::PersistLoad(hooks, u"scenes", c.text, nullptr)
                                        : composer::ScenesLoadText(scenes, c.text, nullptr, nullptr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(DirectSave(scenes, false), before);
    EXPECT_EQ(scenes.ActiveSceneGet().Get(), active.Get());
  }
}

// The composer's own path (IKPersist over the hooks) reads and writes the
// same text as the tree path, the whole configuration too.
TEST(SceneSetText, PersistHooksTakeTheDirectPath) {
  for (const auto& f : scenefixtures::Fixtures()) {
    SCOPED_TRACE(f.name);
    SceneList scenes;
    composer::ComposerPersist hooks(scenes);
    ASSERT_EQ(XMLParse::PersistLoad(hooks, u"scenes", f.text.c_str(), nullptr), S_OK);
    std::u16string saved;
    ASSERT_EQ(XMLParse::PersistSaveToString(hooks, u"scenes", &saved, nullptr), S_OK);
    EXPECT_EQ(saved, TreeRoundTrip(f.text, false));
    // The whole configuration ("m_config" holding the set), read back
    // directly and through a plain tree.
    std::u16string config;
    ASSERT_EQ(XMLParse::PersistSaveToString(hooks, nullptr, &config, nullptr), S_OK);
    SceneList direct, tree;
    composer::ComposerPersist directHooks(direct), treeHooks(tree);
    ASSERT_EQ(XMLParse::PersistLoad(directHooks, nullptr, config.c_str(), nullptr), S_OK);
    XMLParse::XMLNodePtr doc;
    XMLParse::XMLNodeCreate(&doc);
    ASSERT_EQ(XMLParse::NodeParseText(doc.Get(), config.c_str()), S_OK);
    ASSERT_EQ(treeHooks.ObjectConfigLoad(nullptr, doc.Get(), nullptr, nullptr), S_OK);
    EXPECT_EQ(DirectSave(direct, false), DirectSave(tree, false));
  }
}

TEST(SceneSetText, SeparateFilesAsTheTreePath) {
  const std::string dir = caldre::test::MakeTempDir("scenetext");
  const std::u16string document = caldre::Utf8ToUtf16(dir + "/show.xml");
  XMLParse::XMLNodePtr options(u"param", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(options.Get(), u"separate_files", u"1");
  SceneList scenes;
  ASSERT_EQ(composer::ScenesLoadText(scenes, scenefixtures::Fixtures().front().text.c_str(), nullptr, nullptr), S_OK);
  std::u16string direct;
  ASSERT_EQ(composer::ScenesSaveText(scenes, &direct, document.c_str(), options.Get()), S_OK);
  XMLParse::XMLNodePtr out;
  XMLParse::XMLNodeCreate(&out);
  ASSERT_EQ(composer::ScenesSave(scenes, out.Get(), document.c_str(), options.Get()), S_OK);
  std::u16string tree;
  XMLParse::NodeSaveText(out.Get(), &tree);
  EXPECT_EQ(direct, tree);
  EXPECT_NE(direct.find(u"show/show_second.xml"), std::u16string::npos);
  // And it loads back from the files.
  SceneList back;
  ASSERT_EQ(composer::ScenesLoadText(back, direct.c_str(), nullptr, nullptr), S_OK);
  EXPECT_EQ(DirectSave(back, false), DirectSave(scenes, false));
}

}  // namespace
