// Font styles of text nodes in markup.
#include "text/fontstyle.h"

#include <gtest/gtest.h>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>

namespace {

using XMLParse::XMLNodePtr;

TEST(FontStyle, FromAttributesAndEnclosingTypes) {
  XMLNodePtr root(u"x", nullptr, nullptr);
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(),
                                    u"<text face='DejaVu Sans'><B><i><run/><run depth='2.5'/></i></B>"
                                    u"<run underline='true' strikeout='1'/><s.x><run/></s.x><run/></text>"),
            S_OK);
  struct Case {
    const char16_t* path;
    uint32_t flags;
  } const cases[] = {
      {u"B::i::run", 3},             // nested in "b" and "i" (any case)
      {u"B::i::run[1]", 0x103},      // with depth
      {u"run", 4 | 8},               // attributes
      {u"s.x::run", 8},              // "s.x" is an "s"
      {u"run[1]", 0},
  };
  for (const Case& c : cases) {
    XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), c.path);
    ASSERT_TRUE(node) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    text::FontStyle style;
    style.face = u"old";
    EXPECT_EQ(text::FontStyleParse(node.Get(), style).flags, c.flags);
    EXPECT_TRUE(style.face.empty());  // the face is the node's own
  }
  text::FontStyle style;
  EXPECT_EQ(text::FontStyleParse(root.Get(), style).face, u"dejavu sans");
  style.flags = 7;
  EXPECT_EQ(text::FontStyleParse(nullptr, style).flags, 0u);
}

}  // namespace
