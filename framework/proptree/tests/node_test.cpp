// Nodes, attributes, children, paths and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atlbase.h>

#include "proptree/nodepath.h"
#include "proptree/services.h"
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
  // A value without text keeps the name: the node is still found by its id.
  EXPECT_TRUE(el->AttributeSet(u"id", -1, static_cast<const OLECHAR*>(nullptr), true));
  EXPECT_TRUE(el->AttributeBstrSet(u"id", -1, nullptr, true));
  EXPECT_EQ(el->NodeNameCopy(), u"main");
  EXPECT_EQ(NodeByPathGet(root.Get(), u"main").Get(), el.Get());
  EXPECT_EQ(el->AttributeCount(), 0);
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
      u"<x[1]yz n='4'/><preview type='t'/><g><item id='c' n='5'/><h><item n='6'/></h></g></r>");
  struct Case {
    const char16_t* path;
    const char16_t* n;  // the "n" attribute of the node found; null: none
  } cases[] = {
      {u"item", u"0"},         {u"item[0]", u"0"},      {u"item[1]", u"1"},    {u"item[2]", u"3"},
      {u"item[02]", u"3"},     {u"item[010]", nullptr}, {u"item[3]", nullptr}, {u"item[1234567]", u"1"},
      {u"[b]", u"2"},          {u"item[b]", nullptr},   {u"ITEM[a]", u"0"},    {u"x[1]yz", u"4"},
      {u"item[]", u"0"},       {u"nothing", nullptr},   {u"g::item", u"5"},    {u"g::[c]", u"5"},
      {u"g::h::item", u"6"},   {u"g::", nullptr},       {u"::item", nullptr},  {u"g::item::", nullptr},
      {u"g::h::item::x", nullptr}, {u"h::item", nullptr},
  };
  for (const Case& c : cases) {
    XMLNodePtr n = NodeByPathGet(root.Get(), c.path);
    // The walk without references finds the same node, or none.
    CoXMLNode* visited = nullptr;
    const bool walked = NodeByPathDo(root.Get(), c.path, [&](CoXMLNode* found) { visited = found; });
    EXPECT_EQ(walked, visited != nullptr) << N(c.path);
    EXPECT_EQ(visited, n.Get()) << N(c.path);
    if (!c.n) {
      EXPECT_FALSE(n) << N(c.path);
      continue;
    }
    ASSERT_TRUE(n) << N(c.path);
    EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"n"), c.n) << N(c.path);
  }
  // A null or empty path: the node itself.
  for (const OLECHAR* self : {static_cast<const OLECHAR*>(nullptr), u""}) {
    CoXMLNode* visited = nullptr;
    EXPECT_TRUE(NodeByPathDo(root.Get(), self, [&](CoXMLNode* found) { visited = found; }));
    EXPECT_EQ(visited, root.Get());
  }
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"preview::type"), u"t");
  root->AttributeSet(u"preview.type", -1, u"dotted", true);
  EXPECT_EQ(NodeAttributeStringGet(root.Get(), u"preview.type"), u"dotted");

  std::vector<PathSegment> segs;
  EXPECT_EQ(PathSplit(u"a::b[010]::c::", segs), 4);
  EXPECT_EQ(segs[1].index, 8);
  EXPECT_EQ(segs[3].nameLength, 0);
  // Segment ends among every kind of character around ':' and '['.
  struct Split {
    const char16_t* path;
    std::vector<int> lengths;  // name length of each segment
    int index;                 // of the last segment
  } splits[] = {
      {u"video.skipped", {13}, 0},
      {u"Video_Skipped~", {14}, 0},
      {u"a:b::c", {3, 1}, 0},  // one colon is part of a name
      {u"a;Z@::\u00e9\u4e2d[3]", {4, 2}, 3},
      {u"x:::y", {1, 2}, 0},  // "::" then ":y"
      {u"q[2]", {1}, 2},
      {u"\u0080\uffff::]", {2, 1}, 0},
  };
  for (const Split& sp : splits) {
    std::vector<PathSegment> got;
    ASSERT_EQ(PathSplit(sp.path, got), static_cast<int>(sp.lengths.size())) << N(sp.path);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].nameLength, sp.lengths[i]) << N(sp.path) << " " << i;
    EXPECT_EQ(got.back().index, sp.index) << N(sp.path);
  }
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
    EXPECT_TRUE(n->NodeNameSet(u"renamed-without-parent"));  // reaches no former parent
  }
}

TEST(Children, EveryWayOfRemovalForgetsTheParent) {
  // Whichever way a child leaves, it keeps no pointer to its former parent,
  // also once that parent is destroyed (the sanitizer run reads any stale one).
  struct Way {
    const char* what;
    bool (*remove)(CoXMLNode* root, CoXMLNode* child);
    bool keepsSubtree;
  } ways[] = {
      {"by position", [](CoXMLNode* r, CoXMLNode*) { return r->NodeChildRemoveAt(1); }, true},
      {"by path", [](CoXMLNode* r, CoXMLNode*) { return NodeChildRemoveByPath(r, u"b"); }, true},
      {"detached by the parent", [](CoXMLNode* r, CoXMLNode* c) { return r->NodeChildDetach(c); }, true},
      {"by name",
       [](CoXMLNode* r, CoXMLNode*) {
         const OLECHAR* names[] = {u"b", nullptr};
         return r->NodeChildrenRemove(names, nullptr) == 1;
       },
       true},
      {"parent cleared", [](CoXMLNode* r, CoXMLNode*) { return r->NodeClear(false), true; }, true},
      {"parent read anew", [](CoXMLNode* r, CoXMLNode*) { return NodeParseText(r, u"<r><z/></r>") == S_OK; }, true},
      {"detached itself", [](CoXMLNode*, CoXMLNode* c) { return c->NodeDetach() == S_OK; }, false},
      {"removed through the interface", [](CoXMLNode* r, CoXMLNode*) { return r->NodeRemove(CComBSTR(u"b")) == S_OK; },
       true},
      {"all removed through the interface", [](CoXMLNode* r, CoXMLNode*) { return r->NodeRemoveAll(TRUE) == S_OK; },
       true},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    XMLNodePtr root = Parse(u"<r><a/><b><deep/></b><c/></r>");
    XMLNodePtr b = NodeByPathGet(root.Get(), u"b");
    XMLNodePtr deep = NodeByPathGet(root.Get(), u"b::deep");
    ASSERT_TRUE(b && deep);
    ASSERT_TRUE(w.remove(root.Get(), b.Get()));
    EXPECT_FALSE(NodeByPathGet(root.Get(), u"b"));
    EXPECT_FALSE(b->NodeParentGet());
    root.Clear();
    EXPECT_FALSE(b->NodeParentGet());
    IKNode* parent = nullptr;
    EXPECT_EQ(b->NodeParentGet(&parent), S_FALSE);
    CComBSTR path;
    ASSERT_EQ(b->NodePathGet(&path, nullptr), S_OK);
    EXPECT_EQ(std::u16string(path.m_str ? path.m_str : u""), u"");  // a root of its own
    if (w.keepsSubtree) {
      EXPECT_EQ(deep->NodeParentGet().Get(), b.Get());
    }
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

TEST(Children, ClearInsertDetachAndRemovalByName) {
  // Clearing keeps the names, the parent and the naming attribute.
  XMLNodePtr scene(u"scene", nullptr, u"id");
  XMLNodePtr el = NodeChildCreate(scene.Get(), u"text");
  el->AttributeSet(u"id", -1, u"t1", true);
  el->AttributeSet(u"x", -1, u"1", true);
  NodeChildCreate(el.Get(), u"sub", u"body");
  el->ObjectsMapNodeSet(u"side", XMLNodePtr(u"o", nullptr, nullptr));
  el->NodeClear(false);
  EXPECT_EQ(el->AttributeCount(), 0);
  EXPECT_EQ(el->NodeChildCountGet(), 0);
  EXPECT_FALSE(el->ObjectsMapNodeGet(u"side"));
  EXPECT_EQ(el->NodeNameCopy(), u"t1");
  EXPECT_EQ(el->NodeNameCopy(true), u"text");
  EXPECT_EQ(el->NodeParentGet().Get(), scene.Get());
  EXPECT_EQ(el->NamingAttribute(), std::u16string_view(u"id"));
  el->NodeClear(true);
  EXPECT_TRUE(el->NodeNameIsNull());
  EXPECT_EQ(el->NodeNameCopy(true), u"text");

  // Insertion at a position, keyed by the child's current name.
  XMLNodePtr r = Parse(u"<r><a/><b/></r>");
  XMLNodePtr first(u"first", r.Get(), nullptr);
  XMLNodePtr last(u"last", r.Get(), nullptr);
  XMLNodePtr text;
  NodeTextCreate(&text, u"t", r.Get());
  EXPECT_TRUE(r->NodeChildInsert(first, 0));
  EXPECT_TRUE(r->NodeChildInsert(last, 99));
  EXPECT_TRUE(r->NodeChildInsert(text, 1));
  EXPECT_FALSE(r->NodeChildInsert(XMLNodePtr(), 0));
  EXPECT_EQ(N(Xml(r.Get())), "<r><first/>t<a/><b/><last/></r>");
  EXPECT_EQ(NodeByPathGet(r.Get(), u"last").Get(), last.Get());
  EXPECT_EQ(r->NodeChildCountGet(u"first"), 1);

  // Detaching: only a child of this node, and never from a text node.
  XMLNodePtr stranger(u"a", nullptr, nullptr);
  EXPECT_FALSE(r->NodeChildDetach(stranger.Get()));
  EXPECT_FALSE(r->NodeChildDetach(nullptr));
  EXPECT_FALSE(text->NodeChildDetach(first.Get()));
  EXPECT_FALSE(text->NodeChildRemoveAt(0));
  EXPECT_TRUE(r->NodeChildDetach(first.Get()));
  EXPECT_EQ(N(Xml(r.Get())), "<r>t<a/><b/><last/></r>");

  // Removal by names, with exclusions; text children stay.
  XMLNodePtr m = Parse(u"<m><a n='1'/>x<b/><a n='2'/><c/></m>");
  const OLECHAR* names[] = {u"A", u"b", u"zz", nullptr};
  const OLECHAR* keep[] = {u"b", nullptr};
  EXPECT_EQ(m->NodeChildrenRemove(names, keep), 2);
  EXPECT_EQ(N(Xml(m.Get())), "<m>x<b/><c/></m>");
  EXPECT_EQ(m->NodeChildrenRemove(nullptr, nullptr), 3);
  EXPECT_EQ(m->NodeChildCountGet(), 0);
}

TEST(Children, TextChildrenSideBySide) {
  // Two text children next to each other (made by insertion): the text of a
  // node is the first; a copy joins them.
  XMLNodePtr n(u"n", nullptr, nullptr);
  for (const char16_t* t : {u"x", u"y"}) {
    XMLNodePtr tn;
    NodeTextCreate(&tn, t, n.Get());
    n->NodeChildInsert(tn, -1);
  }
  n->NodeChildCreateNamed(u"e", -1, nullptr, -1);
  std::u16string t;
  EXPECT_TRUE(n->NodeTextGet(1, &t));
  EXPECT_EQ(t, u"y");
  EXPECT_FALSE(n->NodeTextGet(2, &t));
  EXPECT_EQ(t, u"");
  n->NodeTextSet(u"X");
  n->NodeTextGet(1, &t);
  EXPECT_EQ(t, u"y");
  XMLNodePtr copy(u"c", nullptr, nullptr);
  EXPECT_EQ(n->NodeCopyTo(copy.Get(), true, eKUT_Update, nullptr), 1);
  EXPECT_EQ(N(Xml(copy.Get())), "<n>Xy<e/></n>");
  EXPECT_EQ(copy->NodeChildCountGet(), 2);

  XMLNodePtr tn;
  NodeTextCreate(&tn, u"text", nullptr);
  EXPECT_EQ(tn->NodeCopyTo(copy.Get(), true, eKUT_Update, nullptr), -1);
  EXPECT_EQ(n->NodeCopyTo(nullptr, true, eKUT_Update, nullptr), -1);
  EXPECT_EQ(n->NodeAttributesCopy(n.Get(), eKUT_Update, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(N(Xml(copy.Get())), "<n>Xy<e/></n>");
}

TEST(Names, ListsAncestorsAndRenames) {
  XMLNodePtr root = Parse(u"<r><a><b><video.main/></b></a></r>");
  XMLNodePtr v = NodeByPathGet(root.Get(), u"a::b::video.main");
  ASSERT_TRUE(v);
  static const OLECHAR* const kTypes[] = {u"text", u"VIDEO", nullptr};
  std::u16string rest = u"unchanged";
  struct Case {
    bool withRest;
    OLECHAR separator;
    int position;
    const char16_t* rest;
  } cases[] = {{false, u'.', -1, u"unchanged"}, {true, u'.', 1, u"main"}, {true, u'-', -1, u"unchanged"}};
  for (const Case& c : cases) {
    rest = u"unchanged";
    EXPECT_EQ(v->NodeNameInList(kTypes, c.withRest ? &rest : nullptr, c.separator), c.position);
    EXPECT_EQ(rest, c.rest);
  }
  static const OLECHAR* const kExact[] = {u"x", u"Video.Main", nullptr};
  EXPECT_EQ(v->NodeNameInList(kExact), 1);
  EXPECT_EQ(v->NodeNameInList(nullptr), -1);

  EXPECT_EQ(v->NodeAncestorFind(nullptr)->NodeNameCopy(), u"b");
  EXPECT_EQ(v->NodeAncestorFind(u"")->NodeNameCopy(), u"b");
  EXPECT_EQ(v->NodeAncestorFind(u"A")->NodeNameCopy(), u"a");
  EXPECT_EQ(v->NodeAncestorFind(u"r").Get(), root.Get());
  EXPECT_FALSE(v->NodeAncestorFind(u"zz"));

  // A rename re-keys the node in its parent; the same name changes nothing.
  EXPECT_FALSE(v->NodeNameSet(u"video.main"));
  EXPECT_TRUE(v->NodeNameSet(u"audio"));
  EXPECT_EQ(NodeByPathGet(root.Get(), u"a::b::audio").Get(), v.Get());
  EXPECT_FALSE(NodeByPathGet(root.Get(), u"a::b::video.main"));
  EXPECT_FALSE(v->NodeNameSet(static_cast<const OLECHAR*>(nullptr)));
  XMLNodePtr tn;
  NodeTextCreate(&tn, u"t", nullptr);
  EXPECT_FALSE(tn->NodeNameSet(u"x"));
  EXPECT_EQ(tn->NodeNameCopy(), u"");
  EXPECT_EQ(tn->NodeNameInList(kTypes), -1);
}

TEST(Paths, MissingNodesPositionsAndSelectorsInSceneTrees) {
  XMLNodePtr root = Parse(u"<r><a><x/></a><z/></r>");
  XMLNodePtr parent;
  int segment = -1;
  EXPECT_FALSE(NodeByPathGet(root.Get(), u"a::b::c", nullptr, false, -1, &parent, &segment));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->NodeNameCopy(), u"a");
  EXPECT_EQ(segment, 1);
  // Created children go to the insert position when it lies inside.
  NodeByPathGet(root.Get(), u"first", nullptr, true, 0);
  NodeByPathGet(root.Get(), u"end", nullptr, true, 99);
  EXPECT_EQ(N(Xml(root.Get())), "<r><first/><a><x/></a><z/><end/></r>");

  // In a scene tree a child made for item[x] is renamed x by its "id"; the
  // same path finds it again, as its type with any letter case.
  XMLNodePtr scene(u"scene", nullptr, u"id");
  EXPECT_TRUE(NodeAttributeStringSet(scene.Get(), u"item[x]::v", u"1"));
  EXPECT_TRUE(NodeAttributeStringSet(scene.Get(), u"item[x]::w", u"2"));
  EXPECT_EQ(scene->NodeChildCountGet(), 1);
  EXPECT_EQ(NodeAttributeStringGet(scene.Get(), u"ITEM[x]::v"), u"1");
  EXPECT_EQ(NodeAttributeStringGet(scene.Get(), u"[x]::w"), u"2");
  EXPECT_EQ(NodeAttributeStringGet(scene.Get(), u"x::w"), u"2");
  EXPECT_FALSE(NodeByPathGet(scene.Get(), u"other[x]"));

  XMLNodePtr n = XMLNodePtrFromText(u"full=x empty=", 1);
  n->AttributeSet(u"empty", -1, u"", true);
  struct Have {
    const char16_t* path;
    bool nonEmpty;
    bool result;
  } haves[] = {{u"full", false, true},  {u"full", true, true},   {u"empty", false, true},
               {u"empty", true, false}, {u"none", false, false}, {u"x::full", false, false}};
  for (const Have& h : haves) EXPECT_EQ(NodeAttributeHave(n.Get(), h.path, h.nonEmpty), h.result) << N(h.path);
}

TEST(Attributes, RemovalListsAndFindOrCreate) {
  static const OLECHAR* const kNames[] = {u"a", u"C", u"zz", u"d", nullptr};
  static const OLECHAR* const kKeepD[] = {u"d", nullptr};
  static const OLECHAR* const kKeepB[] = {u"b", u"x", nullptr};
  struct Case {
    const OLECHAR* const* names;
    const OLECHAR* const* exclusions;
    int result;
    const char* after;
  } cases[] = {
      {kNames, kKeepD, 3, "<n b='2' d='4'/>"},  // the names tried, present or not
      {nullptr, kKeepB, 3, "<n b='2'/>"},       // the removals
      {nullptr, nullptr, 4, "<n/>"},            // the count before
  };
  for (const Case& c : cases) {
    XMLNodePtr n = Parse(u"<n a='1' b='2' c='3' d='4'/>");
    EXPECT_EQ(n->NodeAttributesRemove(c.names, c.exclusions), c.result);
    EXPECT_EQ(N(Xml(n.Get())), c.after);
  }

  XMLNodePtr n = Parse(u"<n a='1'/>");
  EXPECT_FALSE(n->AttributeFindOrCreate(u"b", -1, false));
  XMLAttributePtr first = n->AttributeFindOrCreate(u"first", -1, true, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AttributeTextGet(), nullptr);  // a new attribute has no text
  EXPECT_EQ(n->AttributeFindOrCreate(u"FIRST", -1, true).get(), first.get());
  EXPECT_EQ(n->AttributeFindOrCreate(u"abc", 1, false)->AttributeTextCopy(), u"1");  // the first unit: "a"
  first->AttributeTextSet(u"0");
  EXPECT_EQ(N(Xml(n.Get())), "<n first='0' a='1'/>");
  std::u16string name, value;
  EXPECT_TRUE(n->AttributeNameByIndex(1, &name));
  EXPECT_TRUE(n->AttributeValueByIndex(1, &value));
  EXPECT_EQ(name + u"=" + value, u"a=1");
  EXPECT_FALSE(n->AttributeNameByIndex(2, &name));
  EXPECT_FALSE(n->AttributeValueByIndex(-1, &value));
}

}  // namespace

namespace {

// Reordering and detaching of scene elements among text children.
TEST(Children, SceneReorderAndDetach) {
  struct Move {
    const char16_t* xml;
    int child, steps;
    const char* want;
    HRESULT result;
  };
  const OLECHAR* excluded[] = {u"x", nullptr};
  for (const Move& c : {Move{u"<n><e0/><e1/><e2/></n>", 0, 1, "<n><e1/><e0/><e2/></n>", S_OK},
                        Move{u"<n><e0/><e1/><e2/></n>", 2, -1, "<n><e0/><e2/><e1/></n>", S_OK},
                        Move{u"<n><e0/><e1/><e2/></n>", 1, 1, "<n><e0/><e2/><e1/></n>", S_OK},
                        Move{u"<n><e0/><e1/><e2/></n>", 1, 0, "<n><e0/><e1/><e2/></n>", S_FALSE},
                        Move{u"<n><e0/><x/><e1/></n>", 0, 1, "<n><x/><e0/><e1/></n>", S_OK}}) {
    XMLNodePtr n(u"r", nullptr, nullptr);
    ASSERT_EQ(NodeParseText(n.Get(), c.xml), S_OK);
    XMLNodePtr child = n->NodeChildAt(c.child);
    EXPECT_EQ(n->NodeChildMove(child.Get(), c.steps, excluded), c.result) << N(c.xml);
    EXPECT_EQ(N(Xml(n.Get())), c.want) << N(c.xml);
  }
  XMLNodePtr n(u"r", nullptr, nullptr);
  ASSERT_EQ(NodeParseText(n.Get(), u"<n>t0<e1/>t2<e3/>t4<e5/></n>"), S_OK);
  XMLNodePtr e3 = n->NodeChildAt(3);
  EXPECT_TRUE(NodeChildRemove(n.Get(), e3.Get()));
  EXPECT_EQ(N(Xml(n.Get())), "<n>t0<e1/>t2t4<e5/></n>");
  EXPECT_FALSE(NodeChildRemove(n.Get(), e3.Get()));
  EXPECT_FALSE(NodeChildRemove(n.Get(), nullptr));
  EXPECT_TRUE(NodeDetachByPath(n.Get(), u"e5"));
  EXPECT_FALSE(NodeDetachByPath(n.Get(), u""));
  EXPECT_EQ(N(Xml(n.Get())), "<n>t0<e1/>t2t4</n>");
}

// The two child counts a walk reads without the child lock, checked against
// the children themselves at every node of the tree after each way of
// changing them (text merged and split, elements between texts, copies
// that join texts, parses into a node that has children).
void CountsMatchChildren(CoXMLNode* node, const std::string& at) {
  const std::vector<XMLNodePtr> children = node->NodeChildrenGet();
  int elements = 0;
  for (const XMLNodePtr& c : children) elements += c->IsText() ? 0 : 1;
  EXPECT_EQ(node->ChildCountHint(), static_cast<int>(children.size())) << at;
  EXPECT_EQ(node->ElementChildCountHint(), elements) << at;
  for (const XMLNodePtr& c : children)
    if (!c->IsText()) CountsMatchChildren(c.Get(), at + "/" + N(c->NodeNameCopy()));
}

TEST(Children, CountsReadWithoutTheLockFollowEveryChange) {
  using Step = void (*)(CoXMLNode* n);
  struct Case {
    const char* what;
    Step step;
  };
  const Case cases[] = {
      {"as read", [](CoXMLNode*) {}},
      {"element appended", [](CoXMLNode* n) { n->NodeChildCreateNamed(u"d", -1, nullptr, -1); }},
      {"element inserted first", [](CoXMLNode* n) { n->NodeChildCreateNamed(u"d", -1, nullptr, 0); }},
      {"path made below a child", [](CoXMLNode* n) { NodeChildCreate(n, u"b::x::y"); }},
      {"text inserted", [](CoXMLNode* n) {
         XMLNodePtr t;
         NodeTextCreate(&t, u"in", n);
         n->NodeChildInsert(t, 2);
       }},
      {"element put between two texts", [](CoXMLNode* n) {
         XMLNodePtr t;
         NodeTextCreate(&t, u"in", n);
         n->NodeChildInsert(t, 2);
         n->NodeChildInsert(XMLNodePtr(u"m", n, nullptr), 3);
       }},
      {"text appended after an element", [](CoXMLNode* n) { n->NodeTextAppend(u"end"); }},
      {"text appended to the last text", [](CoXMLNode* n) {
         n->NodeTextAppend(u"end");
         n->NodeTextAppend(std::u16string(u"more"));
       }},
      {"text set in place", [](CoXMLNode* n) { n->NodeTextSet(u"T"); }},
      {"text set on an element without text", [](CoXMLNode* n) { NodeByPathGet(n, u"c")->NodeTextSet(u"T"); }},
      {"element between texts removed (texts merged)", [](CoXMLNode* n) { n->NodeChildRemoveAt(1); }},
      {"text removed", [](CoXMLNode* n) { n->NodeChildRemoveAt(0); }},
      {"last element removed", [](CoXMLNode* n) { n->NodeChildRemoveAt(5); }},
      {"element detached", [](CoXMLNode* n) { n->NodeChildDetach(NodeByPathGet(n, u"b").Get()); }},
      {"removed by path", [](CoXMLNode* n) { NodeChildRemoveByPath(n, u"b::b1"); }},
      {"element moved", [](CoXMLNode* n) { n->NodeChildMove(NodeByPathGet(n, u"a").Get(), 1, nullptr); }},
      {"text moved", [](CoXMLNode* n) { n->NodeChildMove(n->NodeChildAt(0).Get(), 1, nullptr); }},
      {"removed by names", [](CoXMLNode* n) {
         const OLECHAR* names[] = {u"a", u"c", nullptr};
         n->NodeChildrenRemove(names, nullptr);
       }},
      {"all removed but one", [](CoXMLNode* n) {
         const OLECHAR* keep[] = {u"b", nullptr};
         n->NodeChildrenRemove(nullptr, keep);
       }},
      {"cleared", [](CoXMLNode* n) { n->NodeClear(false); }},
      {"child cleared", [](CoXMLNode* n) { NodeByPathGet(n, u"b")->NodeClear(true); }},
      {"parsed again", [](CoXMLNode* n) { NodeParseText(n, u"<n><p/>x<q><r/></q></n>"); }},
      {"copied onto", [](CoXMLNode* n) {
         XMLNodePtr src = Parse(u"<s>u<e/>v<f>w</f></s>");
         XMLNodePtr t;
         NodeTextCreate(&t, u"w2", nullptr);
         NodeByPathGet(src.Get(), u"f")->NodeChildInsert(t, -1);  // two texts side by side, joined by the copy
         src->NodeCopyTo(n, true, eKUT_Update, nullptr);
       }},
      {"copied into its own child",
       [](CoXMLNode* n) { n->NodeCopyTo(NodeByPathGet(n, u"c").Get(), false, eKUT_Update, nullptr); }},
      {"attributes copied with children made", [](CoXMLNode* n) {
         XMLNodePtr src = Parse(u"<s><g k='1'><h/></g><a z='2'/></s>");
         const OLECHAR* all[] = {nullptr};
         src->NodeAttributesCopy(n, eKUT_Update, nullptr, nullptr, all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNodePtr n = Parse(u"<n>t0<a/>t1<b><b1/>bt<b2>x</b2></b>t2<c/></n>");
    c.step(n.Get());
    CountsMatchChildren(n.Get(), "n");
  }
}

// Values parked under a name, collected depth first with their nodes.
TEST(Children, ParkedValuesCollected) {
  XMLNodePtr n(u"r", nullptr, nullptr);
  ASSERT_EQ(NodeParseText(n.Get(), u"<n><a><a1/><a2/></a>text<b/></n>"), S_OK);
  XMLNodePtr a1 = NodeByPathGet(n.Get(), u"a::a1", nullptr, false), b = n->NodeChildAt(2);
  ASSERT_TRUE(a1 && b);
  // Values outside the tree (a value inside it would make a cycle).
  XMLNodePtr first(u"first", nullptr, nullptr), second(u"second", nullptr, nullptr);
  EXPECT_TRUE(b->ObjectsMapNodeSet(u"node_from", second));
  EXPECT_TRUE(a1->ObjectsMapNodeSet(u"node_from", first));
  EXPECT_TRUE(a1->ObjectsMapNodeSet(u"other", second));
  std::deque<std::pair<XMLNodePtr, XMLNodePtr>> found;
  EXPECT_EQ(NodeValuesCollect<XMLNodePtr>(n.Get(), u"node_from", found), 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].second.Get(), a1.Get());
  EXPECT_EQ(found[0].first.Get(), first.Get());
  EXPECT_EQ(found[1].second.Get(), b.Get());
  EXPECT_EQ(found[1].first.Get(), second.Get());
  EXPECT_EQ(NodeValuesCollect<XMLNodePtr>(nullptr, u"node_from", found), 0);
  EXPECT_EQ(found.size(), 2u);
}

}  // namespace

namespace {

// The shape count moves on for what changes which attributes, children or
// named objects a look-up finds, and stays for values set in place: kept
// look-ups trust it.
TEST(Shape, MovesOnForStructureNotForValuesInPlace) {
  using Step = void (*)(CoXMLNode* node, CoXMLNode* child);
  struct Case {
    const char* what;
    Step step;
    bool moves;
  };
  const Case cases[] = {
      {"value set in place", [](CoXMLNode* n, CoXMLNode*) { n->AttributeSet(u"a", -1, 2.5, true); }, false},
      {"text set in place", [](CoXMLNode* n, CoXMLNode*) { n->AttributeSet(u"a", -1, u"x", true); }, false},
      {"value read", [](CoXMLNode* n, CoXMLNode*) { NodeAttributeDoubleGet(n, u"a", 0); }, false},
      {"child's value set", [](CoXMLNode*, CoXMLNode* c) { c->AttributeSet(u"v", -1, 1.0, true); }, false},
      {"attribute added", [](CoXMLNode* n, CoXMLNode*) { n->AttributeSet(u"b", -1, 1.0, true); }, true},
      {"attribute added at a position", [](CoXMLNode* n, CoXMLNode*) { n->AttributeSet(u"b", -1, u"1", false, 0); },
       true},
      {"attribute found or made", [](CoXMLNode* n, CoXMLNode*) { n->AttributeFindOrCreate(u"b", -1, true); }, true},
      {"attribute removed", [](CoXMLNode* n, CoXMLNode*) { n->AttributeRemove(u"a"); }, true},
      {"attributes removed", [](CoXMLNode* n, CoXMLNode*) { n->NodeAttributesRemove(nullptr, nullptr); }, true},
      {"child added", [](CoXMLNode* n, CoXMLNode*) { n->NodeChildCreateNamed(u"d", -1, nullptr, -1); }, true},
      {"text added", [](CoXMLNode* n, CoXMLNode*) { n->NodeTextAppend(u"t"); }, true},
      {"child removed", [](CoXMLNode* n, CoXMLNode*) { n->NodeChildRemoveAt(0); }, true},
      {"child renamed", [](CoXMLNode*, CoXMLNode* c) { c->NodeNameSet(u"other"); }, true},
      {"child moved", [](CoXMLNode* n, CoXMLNode* c) { n->NodeChildMove(c, 1, nullptr); }, true},
      {"node renamed", [](CoXMLNode* n, CoXMLNode*) { n->NodeNameSet(u"m"); }, true},
      {"object set", [](CoXMLNode* n, CoXMLNode* c) { n->ObjectsMapNodeSet(u"o", XMLNodePtr(c)); }, true},
      {"node cleared", [](CoXMLNode* n, CoXMLNode*) { n->NodeClear(false); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNodePtr n = Parse(u"<n a='1'><c v='0'/><e/></n>");
    XMLNodePtr child = n->NodeChildByName(u"c", -1, 0);
    ASSERT_TRUE(child);
    const uint32_t before = n->NodeShapeGet();
    c.step(n.Get(), child.Get());
    EXPECT_EQ(n->NodeShapeGet() != before, c.moves);
  }
  // An object removed moves it on too.
  XMLNodePtr n = Parse(u"<n/>");
  n->ObjectsMapNodeSet(u"o", Parse(u"<o/>"));
  const uint32_t before = n->NodeShapeGet();
  EXPECT_TRUE(n->ObjectsMapRemove(u"o"));
  EXPECT_NE(n->NodeShapeGet(), before);
}

}  // namespace

// Type keys: types equal without regard to case have equal keys; a short
// type of letters, digits and "_-.:" is its own key, so for those equal
// keys also mean equal types (a walk then needs no look at the type); a
// key of a longer type or one with other units is never taken for one
// that is its own key; beyond ASCII there is no key.
TEST(Names, TypeKeysStandForTheTypesTheySay) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool sameKey;  // the two keys equal
    bool exact;    // a's key its own type
  };
  const Case cases[] = {
      {u"img", u"IMG", true, true},
      {u"Group", u"gROUP", true, true},
      {u"img", u"imh", false, true},
      {u"img", u"im", false, true},
      {u"a", u"aa", false, true},
      {u"", u"a", false, true},
      {u"m_s.-", u"M_S.-", true, true},
      {u"x:y", u"X:Y", true, true},
      {u"09az", u"09AZ", true, true},
      {u"img_", u"img", false, true},
      {u"groups", u"GROUPS", true, false},
      {u"group", u"groups", false, true},
      {u"im g", u"IM G", true, false},
      {u"m_scene", u"M_Scene", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a)));
    const uint32_t a = CoXMLNode::NodeTypeKeyOf(c.a), b = CoXMLNode::NodeTypeKeyOf(c.b);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a == b, c.sameKey);
    EXPECT_EQ(CoXMLNode::NodeTypeKeyExact(a), c.exact);
  }
  // A NUL inside the type is part of it (a view of four units).
  const std::u16string withNul(u"im\0g", 4);
  EXPECT_FALSE(CoXMLNode::NodeTypeKeyExact(CoXMLNode::NodeTypeKeyOf(withNul)));
  EXPECT_NE(CoXMLNode::NodeTypeKeyOf(withNul), CoXMLNode::NodeTypeKeyOf(u"img"));
  EXPECT_EQ(CoXMLNode::NodeTypeKeyOf(u"bild\u00e9"), 0u);
  // Longer types hash into keys without the exact bit, so none equals the
  // key of a short type whatever it hashes to.
  for (int i = 0; i < 5000; ++i) {
    const std::u16string longer = u"type" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                  std::u16string(2 + i / 26 % 8, static_cast<char16_t>(u'0' + i % 10));
    EXPECT_FALSE(CoXMLNode::NodeTypeKeyExact(CoXMLNode::NodeTypeKeyOf(longer)));
  }
  // A node's key follows its type.
  XMLNodePtr node;
  XMLNodeCreate(&node);
  NodeParseText(node.Get(), u"<Img id='p'/>");
  EXPECT_EQ(node->NodeTypeKeyGet(), CoXMLNode::NodeTypeKeyOf(u"img"));
  node->NodeTypeSet(u"picture");
  EXPECT_EQ(node->NodeTypeKeyGet(), CoXMLNode::NodeTypeKeyOf(u"PICTURE"));
}
