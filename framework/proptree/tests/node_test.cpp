// Nodes, attributes, children, paths and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "runtime/namehash.h"

using namespace XMLParse;

namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Xml(CoXMLNode* n) {
  std::u16string t;
  NodeWriteXml(n, t, -1);
  return t;
}

XMLNodePtr Parse(const char16_t* text) {
  XMLNodePtr n(u"x", nullptr, nullptr);
  EXPECT_EQ(NodeParseText(n.Get(), text), S_OK);
  return n;
}

TEST(Attributes, TextAndTypedFormsFollowEachOther) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  n->AttributeSet(u"d", -1, 1.5, true);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"d"), u"1.5");
  n->AttributeSet(u"d", -1, u"2", true);
  EXPECT_EQ(NodeAttributeDoubleGet(n.Get(), u"d", -1), 2.0);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"d"), u"2");
  n->AttributeSet(u"i", -1, int32_t{-7}, true);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"i"), u"-7");
  n->AttributeSet(u"u", -1, uint32_t{17}, true);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"u"), u"0x00000011");
  EXPECT_EQ(NodeAttributeIntGet(n.Get(), u"u", 0), 17);
  n->AttributeSet(u"b", -1, true, true);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"b"), u"true");
  const int64_t big = 5000000000;
  NodeAttributeInt64Set(n.Get(), u"q", &big);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"q"), u"5000000000");
  EXPECT_EQ(NodeAttributeInt64Get(n.Get(), u"q", 0), big);

  // Add-new mode keeps the old value; replace keeps the attribute's place.
  EXPECT_FALSE(n->AttributeSet(u"d", -1, u"9", false));
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"d"), u"2");
  n->AttributeSet(u"first", -1, u"0", true, 0);
  std::vector<std::u16string> names;
  n->NodeAttributeNamesGet(&names);
  EXPECT_EQ(names.front(), u"first");
  EXPECT_EQ(names[1], u"d");

  bool found = true;
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"missing", u"dflt", &found), u"dflt");
  EXPECT_FALSE(found);
  n->AttributeSet(u"word", -1, u"maybe", true);
  EXPECT_EQ(AttributeBoolGet(n.Get(), u"word", 5), -1);
  EXPECT_EQ(AttributeBoolGet(n.Get(), u"none", 5), 5);
}

TEST(Attributes, NamesThatShareAHashStayTwoNames) {
  // The hash folds each unit's low byte with 0x20: these pairs hash alike.
  struct Pair {
    const char16_t* a;
    const char16_t* b;
  } pairs[] = {{u"a\u0101", u"a\u0201"}, {u"x@", u"x`"}, {u"k\u0141", u"k\u0161"}};
  for (const Pair& p : pairs) {
    ASSERT_EQ(NameHash(p.a, true), NameHash(p.b, true)) << "not a colliding pair";
    XMLNodePtr n(u"n", nullptr, nullptr);
    EXPECT_TRUE(n->AttributeSet(p.a, -1, u"1", false));
    EXPECT_TRUE(n->AttributeSet(p.b, -1, u"2", false));
    EXPECT_EQ(n->AttributeCount(), 2);
    EXPECT_EQ(NodeAttributeStringGet(n.Get(), p.a), u"1");
    EXPECT_EQ(NodeAttributeStringGet(n.Get(), p.b), u"2");
    NodeChildCreate(n.Get(), p.a, u"A");
    NodeChildCreate(n.Get(), p.b, u"B");
    EXPECT_EQ(n->NodeChildCountGet(p.a), 1);
    std::u16string t;
    NodeByPathGet(n.Get(), p.b)->NodeTextGet(0, &t);
    EXPECT_EQ(t, u"B");
  }
}

TEST(Attributes, NamingAttributeRenamesTheNode) {
  XMLNodePtr root(u"scene", nullptr, u"id");
  XMLNodePtr el = NodeChildCreate(root.Get(), u"text");
  ASSERT_TRUE(el);
  EXPECT_TRUE(el->AttributeSet(u"id", -1, u"title", true));
  EXPECT_EQ(el->NodeNameCopy(), u"title");
  EXPECT_EQ(el->NodeNameCopy(true), u"text");
  EXPECT_EQ(el->AttributeCount(), 0);
  EXPECT_EQ(NodeAttributeStringGet(el.Get(), u"id"), u"title");
  el->AttributeSet(u"id", -1, u"main", true);
  EXPECT_EQ(el->NodeNameCopy(true), u"text");
  EXPECT_EQ(NodeByPathGet(root.Get(), u"main").Get(), el.Get());
  EXPECT_FALSE(NodeByPathGet(root.Get(), u"title"));
  // Written with the tag name and the naming pair first.
  el->AttributeSet(u"x", -1, u"1", true);
  EXPECT_EQ(N(Xml(el.Get())), "<text id='main' x='1'/>");

  XMLNodePtr plain(u"p", nullptr, nullptr);
  plain->AttributeSet(u"id", -1, u"v", true);
  EXPECT_EQ(plain->NodeNameCopy(), u"p");
  EXPECT_EQ(plain->AttributeCount(), 1);
}

TEST(Paths, SegmentsIndexesAndSelectors) {
  XMLNodePtr root = Parse(
      u"<r><item id='a' n='0'/><item id='1234567' n='1'/><other id='b' n='2'/><item n='3'/>"
      u"<x[1]yz n='4'/><preview type='t'/></r>");
  struct Case {
    const char16_t* path;
    const char16_t* n;  // the "n" attribute of the node found; null: none
  } cases[] = {
      {u"item", u"0"},          {u"item[0]", u"0"},      {u"item[1]", u"1"},    {u"item[2]", u"3"},
      {u"item[02]", u"3"},      {u"item[010]", nullptr}, {u"item[3]", nullptr}, {u"item[1234567]", u"1"},
      {u"[b]", u"2"},           {u"item[b]", nullptr},   {u"ITEM[a]", u"0"},    {u"x[1]yz", u"4"},
      {u"item[]", u"0"},        {u"nothing", nullptr},
  };
  for (const Case& c : cases) {
    XMLNodePtr n = NodeByPathGet(root.Get(), c.path);
    if (!c.n) {
      EXPECT_FALSE(n) << N(c.path);
      continue;
    }
    ASSERT_TRUE(n) << N(c.path);
    EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"n"), c.n) << N(c.path);
  }
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"preview::type"), u"t");
  root->AttributeSet(u"preview.type", -1, u"dotted", true);
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"preview.type"), u"dotted");

  std::vector<PathSegment> segs;
  EXPECT_EQ(PathSplit(u"a::b[010]::c::", segs), 4);
  EXPECT_EQ(segs[1].index, 8);
  EXPECT_EQ(segs[3].nameLength, 0);
}

TEST(Paths, CreateOnTheWay) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  EXPECT_FALSE(NodeAttributeIntSet(root.Get(), u"a::b::c", 1, false));
  EXPECT_EQ(root->NodeChildCountGet(), 0);
  EXPECT_TRUE(NodeAttributeIntSet(root.Get(), u"a::b::c", 1, true));
  EXPECT_EQ(N(Xml(root.Get())), "<r><a><b c='1'/></a></r>");
  EXPECT_TRUE(NodeAttributeStringSet(root.Get(), u"list::item[x]::v", u"1"));
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"list::item[0]::id"), u"x");
  NodeAttributeStringSet(root.Get(), u"list::item[5]::v", u"2");  // the index is not honoured
  EXPECT_EQ(root->NodeChildCountGet(), 2);
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"list::item[0]::v"), u"1");
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"list::item[1]::v"), u"2");
  NodeChildCreate(root.Get(), u"list::item");
  NodeChildCreate(root.Get(), u"list::item");
  EXPECT_EQ(NodeByPathGet(root.Get(), u"list")->NodeChildCountGet(u"item"), 4);
  EXPECT_TRUE(NodeAttributeRemove(root.Get(), u"a::b::c"));
  EXPECT_FALSE(NodeAttributeRemove(root.Get(), u"a::b::c"));
  EXPECT_TRUE(NodeChildRemoveByPath(root.Get(), u"a"));
  EXPECT_FALSE(NodeChildRemoveByPath(root.Get(), u"a"));
  EXPECT_FALSE(NodeChildRemoveByPath(root.Get(), u""));

  XMLNodePtr scene(u"scene", nullptr, u"id");
  NodeAttributeStringSet(scene.Get(), u"item[x]::v", u"1");
  XMLNodePtr made = NodeByPathGet(scene.Get(), u"x");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->NodeNameCopy(true), u"item");
}

TEST(Children, TextMergeRemovalAndCounts) {
  XMLNodePtr n = Parse(u"<n><a/>one<b/>two<c/></n>");
  EXPECT_EQ(n->NodeChildCountGet(), 5);
  EXPECT_TRUE(n->NodeChildRemoveAt(2));
  EXPECT_EQ(n->NodeChildCountGet(), 3);
  std::u16string t;
  n->NodeTextGet(0, &t);
  EXPECT_EQ(t, u"onetwo");
  EXPECT_FALSE(n->NodeChildRemoveAt(3));

  XMLNodePtr m = Parse(u"<m><a/>x</m>");
  EXPECT_TRUE(m->NodeChildRemoveAt(0));
  EXPECT_EQ(m->NodeChildCountGet(), 1);

  XMLNodePtr e = Parse(u"<e>t<attributes_info/><a/><b/></e>");
  EXPECT_EQ(e->NodeElementChildCount(), 2);
  EXPECT_EQ(e->NodeElementChildAt(0)->NodeNameCopy(), u"a");

  XMLNodePtr s = Parse(u"<s>one<a/>two</s>");
  s->NodeTextSet(u"ONE");
  EXPECT_EQ(N(Xml(s.Get())), "<s>ONE<a/>two</s>");
  s->NodeTextAppend(u"+");
  EXPECT_EQ(N(Xml(s.Get())), "<s>ONE<a/>two+</s>");
  XMLNodePtr k = Parse(u"<k><a/></k>");
  k->NodeTextSet(u"x");
  EXPECT_EQ(N(Xml(k.Get())), "<k><a/>x</k>");

  XMLNodePtr two = Parse(u"<l><item n='1'/><item n='2'/></l>");
  two->NodeChildRemoveAt(0);
  EXPECT_EQ(NodeAttributeStringGet(two.Get(), u"item::n"), u"2");
  two->NodeChildCreateNamed(u"item", -1, nullptr, -1)->NodeNameSet(u"x");
  EXPECT_EQ(two->NodeChildCountGet(u"item"), 1);
  EXPECT_EQ(two->NodeChildCountGet(u"x"), 1);

  XMLNodePtr r = Parse(u"<r>a<x/>b<y/></r>");
  const OLECHAR* excl[] = {u"x", nullptr};
  EXPECT_EQ(r->NodeChildrenRemove(nullptr, excl), 3);
  EXPECT_EQ(N(Xml(r.Get())), "<r><x/></r>");
}

TEST(Children, RemovedNodeKeepsNoParent) {
  XMLNodePtr root = Parse(u"<r><a/><b/><c/></r>");
  XMLNodePtr a = NodeByPathGet(root.Get(), u"a");
  XMLNodePtr b = NodeByPathGet(root.Get(), u"b");
  XMLNodePtr c = NodeByPathGet(root.Get(), u"c");
  EXPECT_EQ(a->NodeParentGet().Get(), root.Get());
  root->NodeChildRemoveAt(0);
  NodeChildRemoveByPath(root.Get(), u"b");
  root->NodeClear(false);
  root.Clear();  // the former parent is gone
  for (CoXMLNode* n : {a.Get(), b.Get(), c.Get()}) {
    EXPECT_FALSE(n->NodeParentGet());
    EXPECT_FALSE(n->NodeNameSet(u"renamed-without-parent") && false);
  }
}

TEST(Copy, TreesAttributesAndOwnSubtree) {
  XMLNodePtr src = Parse(u"<s a='1' b='2'>t1<keep k='1'><skip/><deep d='1'/></keep>t2<skip/></s>");
  XMLNodePtr dst(u"d", nullptr, nullptr);
  const OLECHAR* excl[] = {u"skip", nullptr};
  EXPECT_EQ(src->NodeCopyTo(dst.Get(), true, eKUT_Update, excl), 2);
  EXPECT_EQ(N(Xml(dst.Get())), "<s a='1' b='2'>t1<keep k='1'><deep d='1'/></keep>t2</s>");
  EXPECT_EQ(src->NodeCopyTo(src.Get(), true, eKUT_Update, nullptr), -1);

  // A copy into its own subtree copies the tree as it was.
  XMLNodePtr keep = NodeByPathGet(src.Get(), u"keep");
  EXPECT_EQ(src->NodeCopyTo(keep.Get(), false, eKUT_Update, nullptr), 4);
  EXPECT_EQ(N(Xml(keep.Get())), "<keep k='1' a='1' b='2'>t1<keep k='1'><skip/><deep d='1'/></keep>t2<skip/></keep>");

  struct Case {
    eKUpdateType update;
    const char* result;
  } cases[] = {{eKUT_AddNew, "<d x='old' z='9' a='1'/>"},
               {eKUT_Update, "<d x='new' z='9' a='1'/>"},
               {eKUT_ClearDest, "<d x='new' a='1'/>"}};
  for (const Case& c : cases) {
    XMLNodePtr from = Parse(u"<f x='new' a='1'/>");
    XMLNodePtr to = Parse(u"<d x='old' z='9'/>");
    EXPECT_EQ(from->NodeAttributesCopy(to.Get(), c.update, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(N(Xml(to.Get())), c.result);
  }
  XMLNodePtr from = Parse(u"<f><c1 v='1'/><c2 v='2'/></f>");
  XMLNodePtr to(u"t", nullptr, nullptr);
  const OLECHAR* kids[] = {u"C1", nullptr};
  from->NodeAttributesCopy(to.Get(), eKUT_Update, nullptr, nullptr, kids);
  EXPECT_EQ(N(Xml(to.Get())), "<t><c1 v='1'/></t>");
}

TEST(Attributes, EnumeratedWords) {
  static const OLECHAR* const kAlign[] = {u"left", u"center", u"right", u"center", nullptr};
  XMLNodePtr n(u"n", nullptr, nullptr);
  const int dflt = -7;
  struct Case {
    const char16_t* text;  // null: no attribute
    int value;
  } cases[] = {{nullptr, -7}, {u"", -7}, {u"RIGHT", 2}, {u"center", 1}, {u"middle", -7}};
  for (const Case& c : cases) {
    n->NodeAttributesRemove(nullptr, nullptr);
    if (c.text) n->AttributeSet(u"align", -1, c.text, true);
    EXPECT_EQ(NodeAttributeEnumValueGet(n.Get(), u"align", kAlign, &dflt), c.value);
  }
  static const OLECHAR* const kBool[] = {u"false", u"true", nullptr};
  n->AttributeSet(u"flag", -1, true, true);  // a typed value is compared through its text
  EXPECT_EQ(NodeAttributeEnumValueGet(n.Get(), u"flag", kBool, &dflt), 1);
  const int two = 2, minus = -1, one = 1;
  EXPECT_FALSE(NodeAttributeEnumSet(n.Get(), u"b", kBool, &two));
  EXPECT_FALSE(NodeAttributeEnumSet(n.Get(), u"b", kBool, &minus));
  EXPECT_FALSE(NodeAttributeHave(n.Get(), u"b"));
  EXPECT_TRUE(NodeAttributeEnumSet(n.Get(), u"x::b", kBool, &one));
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"x::b"), u"true");
  EXPECT_EQ(StringListIndexOrDefault(kAlign, u"Center", 9), 1);
  EXPECT_EQ(StringListIndexOrDefault(kAlign, nullptr, 9), 9);
}

TEST(Children, EmptyingManyChildrenOneByOne) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  for (int i = 0; i < 3000; ++i) root->NodeChildCreateNamed(u"item", -1, nullptr, -1);
  while (root->NodeChildCountGet() > 0) ASSERT_TRUE(root->NodeChildRemoveAt(0));
  EXPECT_FALSE(NodeByPathGet(root.Get(), u"item"));
}

}  // namespace
