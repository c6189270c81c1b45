// "src" paths of a scene tree made absolute on loading and relative on
// saving, by attribute position and with case; the separate scene files'
// names.
#include "mix/scenepersist.h"

#include <gtest/gtest.h>

#include <string>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>

namespace {

std::u16string Saved(XMLParse::CoXMLNode* node) {
  std::u16string text;
  XMLParse::NodeSaveText(node, &text);
  return text;
}

XMLParse::XMLNodePtr Tree(const char16_t* xml) {
  XMLParse::XMLNodePtr node;
  EXPECT_EQ(XMLParse::XMLNodeCreate(&node), S_OK);
  EXPECT_EQ(XMLParse::NodeParseText(node.Get(), xml), S_OK);
  return node;
}

TEST(ScenePersist, SrcPathsRewrittenAgainstTheDocument) {
  struct Case {
    const char* what;
    const char16_t* xml;
    bool absolute;
    const char16_t* src;  // "src" of the element at "img" (or "group::group::img") afterwards
  };
  const Case cases[] = {
      {"relative made absolute", u"<m_scene><img id='e' src='pictures/a.png'/></m_scene>", true,
       u"/media/show/pictures/a.png"},
      {"absolute stays absolute", u"<m_scene><img id='e' src='/other/a.png'/></m_scene>", true, u"/other/a.png"},
      {"below the document made relative", u"<m_scene><img id='e' src='/media/show/pictures/a.png'/></m_scene>",
       false, u"pictures/a.png"},
      {"beside the document's folder", u"<m_scene><img id='e' src='/media/other/a.png'/></m_scene>", false,
       u"../other/a.png"},
      {"deep child", u"<m_scene><group id='g'><group id='h'><img id='e' src='x.png'/></group></group></m_scene>",
       true, u"/media/show/x.png"},
      {"empty stays empty", u"<m_scene><img id='e' src=''/></m_scene>", true, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLParse::XMLNodePtr tree = Tree(c.xml);
    composer::NodeSrcPathsRewrite(tree.Get(), u"/media/show/set.xml", c.absolute);
    XMLParse::XMLNodePtr e = XMLParse::NodeByPathFind(tree.Get(), u"img");
    if (!e) e = XMLParse::NodeByPathFind(tree.Get(), u"group::group::img");
    ASSERT_TRUE(e);
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(e.Get(), u"src", u"?"), c.src);
  }
}

TEST(ScenePersist, OnlyTheNameSrcWithCaseIsRewritten) {
  XMLParse::XMLNodePtr tree = Tree(u"<img SRC='a.png' source='b.png' text='c.png'><img src='d.png'/></img>");
  composer::NodeSrcPathsRewrite(tree.Get(), u"/media/show/set.xml", true);
  std::u16string name, value;
  std::u16string all;
  for (int i = 0; tree->AttributeNameByIndex(i, &name) && tree->AttributeValueByIndex(i, &value); ++i)
    all += name + u"=" + value + u";";
  EXPECT_EQ(all, u"SRC=a.png;source=b.png;text=c.png;");
  XMLParse::XMLNodePtr inner = XMLParse::NodeByPathFind(tree.Get(), u"img");
  ASSERT_TRUE(inner);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(inner.Get(), u"src"), u"/media/show/d.png");
  // No base, nothing to do; a text node is passed over.
  XMLParse::XMLNodePtr other = Tree(u"<m_scene><img src='a.png'/>text</m_scene>");
  const std::u16string before = Saved(other.Get());
  composer::NodeSrcPathsRewrite(other.Get(), u"", true);
  composer::NodeSrcPathsRewrite(other.Get(), nullptr, false);
  composer::NodeSrcPathsRewrite(nullptr, u"/media/show/set.xml", true);
  EXPECT_EQ(Saved(other.Get()), before);
}

TEST(ScenePersist, SceneFileNamesFromReducedIds) {
  struct Case {
    const char16_t* id;
    const char16_t* file;
  };
  const Case cases[] = {
      {u"main", u"/media/show/set/set_main.xml"},
      {u"../../etc/passwd", u"/media/show/set/set_etcpasswd.xml"},
      {u"a b\u0001c-d_e", u"/media/show/set/set_abc-d_e.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(composer::SceneFilePath(u"/media/show/set.xml", c.id), c.file);
}

}  // namespace
