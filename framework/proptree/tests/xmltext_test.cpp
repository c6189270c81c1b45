// The XML text: the written form, reading (also of malformed text), and the
// round trip of generated trees.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include <atlbase.h>
#include <combaseapi.h>

#include "proptree/nodepath.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

std::string N(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    if (c < 0x80) o += static_cast<char>(c);
    else o += "\\u" + std::to_string(c);
  }
  return o;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Save(CoXMLNode* n, int level = 0) {
  std::u16string t;
  EXPECT_EQ(NodeSaveText(n, &t, level), S_OK);
  return t;
}

XMLNodePtr Parse(const std::u16string& text, HRESULT expect = S_OK) {
  XMLNodePtr n(u"x", nullptr, nullptr);
  EXPECT_EQ(NodeParseText(n.Get(), text.c_str()), expect) << N(text);
  return n;
}

TEST(XmlWrite, GoldenLayout) {
  XMLNodePtr config(u"config", nullptr, nullptr);
  config->AttributeSet(u"a", -1, int32_t{1}, true);
  config->AttributeSet(u"b", -1, u"x", true);
  NodeAttributeIntSet(config.Get(), u"item::n", 2);
  NodeChildCreate(config.Get(), u"name", u"A<B");
  NodeChildCreate(config.Get(), u"group::x");
  EXPECT_EQ(Save(config.Get()),
            u"<config a='1' b='x'>\r\n"
            u"\t<item n='2'/>\r\n"
            u"\t<name>A&lt;B</name>\r\n"
            u"\t<group>\r\n"
            u"\t\t<x/>\r\n"
            u"\t</group>\r\n"
            u"</config>");
  std::u16string line;
  NodeWriteXml(config.Get(), line, -1);
  EXPECT_EQ(line, u"<config a='1' b='x'><item n='2'/><name>A&lt;B</name><group><x/></group></config>");

  std::u16string attrs;
  EXPECT_EQ(NodeAttributesSave(config.Get(), &attrs), S_OK);
  EXPECT_EQ(attrs, u" a='1' b='x'");
  XMLNodePtr empty(u"e", nullptr, nullptr);
  EXPECT_EQ(NodeAttributesSave(empty.Get(), &attrs), S_OK);
  EXPECT_EQ(attrs, u"");
  EXPECT_EQ(Save(empty.Get()), u"<e/>");

  // Text children: one line when there are no elements; each on its own
  // line beside elements.
  XMLNodePtr mixed = Parse(u"<m>one<a/>two</m>");
  EXPECT_EQ(Save(mixed.Get()), u"<m>\r\n\tone\r\n\t<a/>\r\n\ttwo\r\n</m>");
  XMLNodePtr textOnly(u"t", nullptr, nullptr);
  textOnly->NodeTextAppend(u"a<b & c>d");
  EXPECT_EQ(Save(textOnly.Get()), u"<t>a&lt;b &amp; c&gt;d</t>");
}

TEST(XmlWrite, DeepTreesIndentAtMost64Tabs) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  std::u16string path = u"c";
  for (int i = 0; i < 70; ++i) path += u"::c";
  NodeChildCreate(root.Get(), path.c_str());
  const std::u16string t = Save(root.Get());
  size_t maxRun = 0, run = 0;
  for (char16_t c : t) {
    run = c == u'\t' ? run + 1 : 0;
    maxRun = std::max(maxRun, run);
  }
  EXPECT_EQ(maxRun, 64u);
  XMLNodePtr back = Parse(t);
  EXPECT_TRUE(NodeByPathGet(back.Get(), path.c_str()));
}

TEST(XmlWrite, AttributeValuesReadBackUnchanged) {
  struct Case {
    const char16_t* value;
    const char16_t* written;
  } cases[] = {
      {u"plain", u"'plain'"},
      {u"it's", u"\"it's\""},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"both ' and \"", u"'both &apos; and \"'"},
      {u"a<b", u"'a&lt;b'"},
      {u"x & y", u"'x &amp; y'"},
      {u"&amp;", u"'&amp;amp;'"},
      {u"a>b", u"'a>b'"},
      {u"<'&\">", u"'&lt;&apos;&amp;\">'"},
      {u"", u"''"},
      {u"tab\tand\nline", u"'tab\tand\nline'"},
  };
  for (const Case& c : cases) {
    XMLNodePtr n(u"n", nullptr, nullptr);
    n->AttributeSet(u"v", -1, c.value, true);
    const std::u16string t = Save(n.Get());
    EXPECT_EQ(t, u"<n v=" + std::u16string(c.written) + u"/>");
    XMLNodePtr back = Parse(t);
    EXPECT_EQ(NodeAttributeStringGet(back.Get(), u"v"), c.value) << N(c.value);
    // The attribute-list form reads back the same way.
    std::u16string list;
    NodeAttributesSave(n.Get(), &list);
    XMLNodePtr fromList = XMLNodePtrFromText(list.c_str(), 1);
    EXPECT_EQ(NodeAttributeStringGet(fromList.Get(), u"v"), c.value) << N(c.value);
  }
}

// The escaping rules as documented, one character at a time: the oracle for
// the writer's copy-while-scanning path and its escaping path.
std::u16string QuotedByRule(std::u16string_view v) {
  v = v.substr(0, v.find(u'\0'));
  const bool single = v.find(u'\'') != std::u16string_view::npos;
  const bool dbl = v.find(u'"') != std::u16string_view::npos;
  const char16_t q = single && !dbl ? u'"' : u'\'';
  std::u16string o(1, q);
  for (char16_t c : v) {
    if (c == u'&') o += u"&amp;";
    else if (c == u'<') o += u"&lt;";
    else if (c == u'\'' && q == u'\'') o += u"&apos;";
    else o += c;
  }
  return o + q;
}

std::u16string TextByRule(std::u16string_view t) {
  std::u16string o;
  for (char16_t c : t) {
    if (c == u'&') o += u"&amp;";
    else if (c == u'<') o += u"&lt;";
    else if (c == u'>') o += u"&gt;";
    else o += c;
  }
  return o;
}

// Values of every length around the writer's 8-character blocks, with each
// character that matters at each position.
std::vector<std::u16string> ValueTable() {
  const std::u16string base = u"abc/def:12 -\u00e9\u65e5\U0001F600xyz.mxf_0123456789ABCDEFGHIJ";
  std::vector<std::u16string> values;
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 33u}) {
    const std::u16string plain = base.substr(0, len);
    values.push_back(plain);
    for (char16_t special : {u'&', u'<', u'>', u'\'', u'"', u'\0', u'\t'}) {
      for (size_t at = 0; at <= len; ++at) {
        std::u16string v = plain;
        v.insert(at, 1, special);
        values.push_back(v);
      }
    }
    // Both kinds of quote, apart and together.
    if (len >= 2) {
      std::u16string v = plain;
      v[0] = u'\'';
      v[len - 1] = u'"';
      values.push_back(v);
    }
  }
  return values;
}

TEST(XmlWrite, FastAndEscapingPathsAgreeWithTheRule) {
  for (const std::u16string& v : ValueTable()) {
    SCOPED_TRACE(N(v));
    // One value, appended to text already there.
    std::u16string out = u"head=";
    AttributeValueQuotedWrite(out, v.c_str());
    EXPECT_EQ(out, u"head=" + QuotedByRule(v));
    // Through a node, whose value may hold U+0000 (written up to there).
    XMLNodePtr n(u"n", nullptr, nullptr);
    n->AttributeFindOrCreate(u"v", -1, true)->AttributeTextSet(v.data(), v.size());
    std::u16string list;
    ASSERT_EQ(NodeAttributesSave(n.Get(), &list, u"p."), S_OK);
    EXPECT_EQ(list, u" p.v=" + QuotedByRule(v));
    // Element text (terminated text: without U+0000).
    if (v.find(u'\0') == std::u16string::npos) {
      XMLNodePtr t(u"t", nullptr, nullptr);
      t->NodeTextAppend(v.c_str());
      EXPECT_EQ(Save(t.Get()), v.empty() ? u"<t/>" : u"<t>" + TextByRule(v) + u"</t>");
    }
  }
}

// A text larger than the writer writes in one piece: the whole equals its
// parts written one by one, also appended to text already there and with a
// value larger than a piece.
TEST(XmlWrite, LargeTextsEqualTheirPartsWrittenAlone) {
  XMLNodePtr root(u"playlist", nullptr, nullptr);
  root->AttributeSet(u"name", -1, u"A & B", true);
  XMLNodePtr list = NodeChildCreate(root.Get(), u"items");
  const std::vector<std::u16string> values = ValueTable();
  const std::u16string huge(50000, u'x');
  std::vector<XMLNodePtr> items;
  for (int i = 0; i < 3000; ++i) {
    XMLNodePtr item = list->NodeChildCreateNamed(u"item", -1, nullptr, -1);
    items.push_back(item);
    const std::u16string& v = values[static_cast<size_t>(i) % values.size()];
    item->AttributeSet(u"id", -1, i, true);
    item->AttributeSet(u"value", -1, v.c_str(), true);
    item->AttributeSet(u"long", -1, i == 1234 ? (huge + u"<&'").c_str() : u"/media/clips/clip.mxf", true);
    NodeChildCreate(item.Get(), u"title", (u"T<" + std::u16string(i % 40, u'y')).c_str());
  }
  for (int level : {0, -1}) {
    SCOPED_TRACE(level);
    const bool lines = level == 0;
    std::u16string expected = u"<playlist name='A &amp; B'>" + std::u16string(lines ? u"\r\n\t" : u"") + u"<items>";
    for (const XMLNodePtr& item : items) {
      if (lines) expected += u"\r\n";
      NodeWriteXml(item.Get(), expected, lines ? 2 : -1);
    }
    expected += lines ? u"\r\n\t</items>\r\n</playlist>" : u"</items></playlist>";
    ASSERT_GT(expected.size(), 300000u);

    std::u16string whole = u"head";
    ASSERT_EQ(NodeWriteXml(root.Get(), whole, level, true), S_OK);
    ASSERT_EQ(whole.size(), 4 + expected.size() + 1);
    EXPECT_TRUE(whole.compare(0, 4, u"head") == 0);
    EXPECT_TRUE(whole.compare(4, expected.size(), expected) == 0);
    EXPECT_EQ(whole.back(), u'\0');
  }
}

TEST(XmlRead, ElementsTextAndReferences) {
  struct Case {
    const char16_t* text;
    const char16_t* resaved;  // one-line form of the tree read
  } cases[] = {
      {u"<?xml version=\"1.0\"?><!-- c --><a x='1'/>", u"<a x='1'/>"},
      {u"<Video Mode='HD'></VIDEO>", u"<video Mode='HD'/>"},
      {u"<a>x<br>y<tab></a>", u"<a>x<br/>y<tab/></a>"},
      {u"<a>x</br>y</a>", u"<a>x<br/>y</a>"},
      {u"<a>a &amp; b</a>", u"<a>a &amp; b</a>"},
      {u"<a>&#65;&#x41;&#065;</a>", u"<a>AA5</a>"},
      {u"<a>lone & amp</a>", u"<a>lone  amp</a>"},
      {u"<a>&#x1F600;</a>", u"<a>\U0001F600</a>"},
      {u"<a>&#;x</a>", u"<a>#;x</a>"},
      {u"<a>&#0;</a>", u"<a>\uFFFD</a>"},
      {u"<a>&#65</a>", u"<a>A</a>"},
      {u"<a> \t\r\n </a>", u"<a/>"},
      {u"<a>&nbsp;</a>", u"<a> </a>"},
      {u"<a>\t  in\tside  \r\n</a>", u"<a>  in side  </a>"},
      {u"<a x='1' x='2'/>", u"<a x='2'/>"},
      {u"<a><![CDATA[<b>&amp;</b>]]></a>", u"<a>&lt;b&gt;&amp;&lt;/b&gt;</a>"},
      {u"<a b='c'", u"<a b='c'/>"},
      // Malformed text: unclosed quote, nameless tags, stray end tags,
      // unclosed elements, comments and processing instructions inside.
      {u"<a><b x='unclosed/></b>tail</a>", u"<a><b x='unclosed/>&lt;/b>tail&lt;/a>'/></a>"},
      {u"<a>keep< >drop<c/></a>", u"<a>drop<c/></a>"},
      {u"<a></zz>t</a>", u"<a>t</a>"},
      {u"<a><b><c>deep", u"<a><b><c>deep</c></b></a>"},
      {u"<a>x<!-- <b/> -->y<?pi data?>z</a>", u"<a>xyz</a>"},
      {u"</x><a/>", u"<a/>"},
      {u"<a><!-- never closed <b/></a>", u"<a/>"},
      {u"<a>\uFEFFt</a>", u"<a>t</a>"},
      {u"<a>< ?x>t< !x/>u</a>", u"<a>u</a>"},
      // Elements read before a text stay before it, texts split by a
      // comment or a section join.
      {u"<a><b/>x<!--c-->y<c/><![CDATA[z]]><d/>w</a>", u"<a><b/>xy<c/>z<d/>w</a>"},
  };
  for (const Case& c : cases) {
    XMLNodePtr n = Parse(c.text);
    std::u16string t;
    NodeWriteXml(n.Get(), t, -1);
    EXPECT_EQ(N(t), N(c.resaved)) << N(c.text);
  }
  for (const char16_t* bad : {u"", u"no tags here", u"</only>", u"< >", u"<!-- c -->"}) {
    Parse(bad, E_INVALIDARG);
  }
  XMLNodePtr n(u"x", nullptr, nullptr);
  EXPECT_EQ(NodeParseText(n.Get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(NodeParseText(n.Get(), u"text <a/> more", nullptr, true), S_OK);
  std::u16string t;
  NodeWriteXml(n.Get(), t, -1);
  EXPECT_EQ(t, u"<x>text <a/> more</x>");
}

// Children of one element are entered together when its content ends: a
// long list (past the size from which the child map keeps its index) of
// repeated and unique tags, with texts between some of them, is found by
// name and occurrence, in document order, and the attributes read (their
// names shared between the elements) belong to their own elements.
TEST(XmlRead, ManyChildrenAreFoundByNameAndOccurrence) {
  std::u16string text = u"<list>";
  std::vector<std::u16string> names;
  for (int i = 0; i < 40; ++i) {
    const std::u16string k = W(std::to_string(i));
    const std::u16string name = i % 4 == 0 ? u"g" + k : (i % 4 == 1 ? u"item" : u"entry");
    names.push_back(name);
    text += u"<" + (i % 8 == 1 ? std::u16string(u"ITEM") : name) + u" n='" + k + u"' src='pictures/p" + k + u".png'/>";
    if (i % 5 == 0) text += u"t" + k;
  }
  text += u"</list>";
  XMLNodePtr list = Parse(text);
  ASSERT_EQ(list->NodeElementChildCount(), 40);
  EXPECT_EQ(list->NodeChildCountGet(u"item"), 10);
  EXPECT_EQ(list->NodeChildCountGet(u"entry"), 20);
  std::map<std::u16string, int> seen;
  for (int i = 0; i < 40; ++i) {
    const int nth = seen[names[i]]++;
    XMLNodePtr c = list->NodeChildByName(names[i].c_str(), -1, nth);
    ASSERT_TRUE(c) << i;
    const std::u16string k = W(std::to_string(i));
    EXPECT_EQ(NodeAttributeStringGet(c.Get(), u"n", u""), k);
    EXPECT_EQ(NodeAttributeStringGet(c.Get(), u"SRC", u""), u"pictures/p" + k + u".png");
  }
  EXPECT_FALSE(list->NodeChildByName(u"item", -1, 10));
  // Written back, the same text (texts in place).
  std::u16string again;
  NodeWriteXml(list.Get(), again, -1);
  EXPECT_NE(again.find(u"<g4 n='4' src='pictures/p4.png'/>"), std::u16string::npos);
  EXPECT_NE(again.find(u"<item n='9' src='pictures/p9.png'/>"), std::u16string::npos);
  EXPECT_NE(again.find(u"<g0 n='0' src='pictures/p0.png'/>t0<item n='1'"), std::u16string::npos) << N(again);
}

// An attribute held after its tree is gone keeps its value (the attributes
// of a read share their blocks; each is held on its own), and the tree's
// other attributes and keys go with the tree.
TEST(XmlRead, AttributesHeldOutliveTheirTree) {
  XMLAttributePtr held;
  {
    XMLNodePtr n = Parse(u"<a x='first value' y='2'><b x='3' y='second value'/></a>");
    XMLNodePtr b = n->NodeChildByName(u"b", -1, 0);
    ASSERT_TRUE(b);
    held = b->AttributeFindOrCreate(u"y", -1, false);
    ASSERT_TRUE(held);
    EXPECT_TRUE(b->AttributeRemove(u"y"));
  }
  EXPECT_EQ(held->AttributeTextCopy(), u"second value");
  held->AttributeTextSet(u"changed");
  EXPECT_EQ(held->AttributeTextCopy(), u"changed");
}

TEST(XmlRead, ReferencesBeyondSixteenBits) {
  // Numeric references above U+FFFF become surrogate pairs, in text and in
  // quoted values alike; what no UTF-16 text can hold becomes U+FFFD.
  struct Case {
    const char16_t* ref;
    std::u16string value;
  } cases[] = {
      {u"&#x10000;", u"\U00010000"},  {u"&#65536;", u"\U00010000"},  {u"&#0200000;", u"\U00010000"},
      {u"&#x1F600;", u"\U0001F600"},  {u"&#x10FFFF;", u"\U0010FFFF"}, {u"&#x110000;", u"\uFFFD"},
      {u"&#xD800;", u"\uFFFD"},       {u"&#xDFFF;", u"\uFFFD"},       {u"&#99999999999999999999999;", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::u16string ref(c.ref);
    XMLNodePtr n = Parse(u"<a v='" + ref + u"'>[" + ref + u"]</a>");
    std::u16string text;
    n->NodeTextGet(0, &text);
    EXPECT_EQ(N(text), N(u"[" + c.value + u"]")) << N(ref);
    EXPECT_EQ(N(NodeAttributeStringGet(n.Get(), u"v")), N(c.value)) << N(ref);
  }
}

TEST(XmlRead, AttributeLists) {
  struct Case {
    const char16_t* list;
    bool bare;
    const char* result;
  } cases[] = {
      {u"a=1 b='two words' c=\"it's\"", false, "<node_param a='1' b='two words' c=\"it's\"/>"},
      {u"a=1 b", false, "<node_param a='1'/>"},
      {u"a=1 b", true, "<node_param a='1' b=''/>"},
      {u"a = 1  b=", false, "<node_param a='1'/>"},
      {u"a='open ended", false, "<node_param a='open ended'/>"},
      {u"v='x&amp;y' w=x&amp;y", false, "<node_param v='x&amp;y' w='x&amp;amp;y'/>"},
  };
  for (const Case& c : cases) {
    XMLNodePtr n(u"node_param", nullptr, nullptr);
    NodeAttributesParse(n.Get(), c.list, nullptr, c.bare, eKUT_Update, false);
    std::u16string t;
    NodeWriteXml(n.Get(), t, -1);
    EXPECT_EQ(N(t), c.result) << N(c.list);
  }
  XMLNodePtr p = XMLNodePtrFromText(u"a=1 b='two'", 1);
  EXPECT_EQ(p->NodeNameCopy(), u"node_param");
  EXPECT_EQ(NodeAttributeStringGet(p.Get(), u"b"), u"two");
  XMLNodePtr paths(u"r", nullptr, nullptr);
  EXPECT_TRUE(NodeAttributesParse(paths.Get(), u"x::y=1 z=2", nullptr, false, eKUT_Update, true));
  EXPECT_EQ(NodeAttributeStringGet(paths.Get(), u"x::y"), u"1");
  XMLNodePtr keep = XMLNodePtrFromText(u"a=1", 1);
  EXPECT_FALSE(NodeAttributesParse(keep.Get(), u"a=2", nullptr, false, eKUT_AddNew, false));
  EXPECT_EQ(NodeAttributeStringGet(keep.Get(), u"a"), u"1");

  XMLNodePtr scene(u"scene", nullptr, u"id");
  ASSERT_EQ(NodeParseText(scene.Get(), u"<scene><text id='t1' x='1'/></scene>"), S_OK);
  XMLNodePtr t1 = NodeByPathGet(scene.Get(), u"t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->NodeNameCopy(true), u"text");
}

// Lists whose names are paths (as elements take their attribute lists):
// plain names are set on the node itself, "::" reaches children, an index
// in brackets does not become part of the name, a single colon does, and
// a name read past a U+0000 (a list with its end given) stops there.
TEST(XmlRead, AttributeListsWithPathNames) {
  struct Case {
    std::u16string list;
    const char* result;
  } cases[] = {
      {u"x=0.25 y=0.5", "<r x='0.25' y='0.5'/>"},
      {u"x=1 x=2 y='a b'", "<r x='2' y='a b'/>"},
      {u"a[1]=2 b[k]=3", "<r a='2' b='3'/>"},
      {u"a:b=1", "<r a:b='1'/>"},
      {u"x::y=1 z=2", "<r z='2'><x y='1'/></r>"},
      {u"id=l7 x=1", "<r id='l7' x='1'/>"},
      {std::u16string(u"a\0b=1 c=2", 9), "<r a='1' c='2'/>"},
  };
  for (const Case& c : cases) {
    XMLNodePtr n(u"r", nullptr, u"id");
    const OLECHAR* end = c.list.data() + c.list.size();
    EXPECT_TRUE(NodeAttributesParse(n.Get(), c.list.data(), &end, false, eKUT_Update, true)) << N(c.list);
    std::u16string t;
    NodeWriteXml(n.Get(), t, -1);
    EXPECT_EQ(N(t), c.result) << N(c.list);
  }
}

// Generated trees: names and values drawn from awkward characters. Written
// and read back, the tree writes the same text again.
std::u16string RandomText(std::mt19937& rng, bool name) {
  static const char16_t kValueChars[] = u"ab Z09<>&'\"=/;:.-_\u00E9\u4E2D\t";
  static const char16_t kNameChars[] = u"abcdefghijklmnopqrstuvwxyz_.:-0123456789";
  std::u16string s;
  const int len = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < len; ++i) {
    if (name) s += kNameChars[rng() % (sizeof(kNameChars) / 2 - 1)];
    else s += kValueChars[rng() % (sizeof(kValueChars) / 2 - 1)];
  }
  if (name) {
    if (s[0] >= u'0' && s[0] <= u'9') s[0] = u'n';
    // "::" separates path segments.
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == u':' && s[i - 1] == u':') s[i] = u'x';
    }
  }
  return s;
}

void Grow(CoXMLNode* n, std::mt19937& rng, int depth) {
  const int attrs = static_cast<int>(rng() % 4);
  for (int i = 0; i < attrs; ++i) {
    const std::u16string name = RandomText(rng, true);
    n->AttributeSet(name.c_str(), -1, RandomText(rng, false).c_str(), true);
  }
  if (depth == 0) return;
  const int kids = static_cast<int>(rng() % 4);
  for (int i = 0; i < kids; ++i) {
    std::u16string name = RandomText(rng, true);
    for (char16_t& c : name) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
    XMLNodePtr c = n->NodeChildCreateNamed(name.c_str(), -1, nullptr, -1);
    Grow(c.Get(), rng, depth - 1);
  }
  if (rng() % 3 == 0) {
    std::u16string text = RandomText(rng, false);
    for (char16_t& c : text) c = c == u'\t' ? u'x' : c;
    if (text.find_first_not_of(u' ') != std::u16string::npos && text.front() != u' ' && text.back() != u' ') {
      n->NodeTextAppend(text.c_str());
    }
  }
}

TEST(XmlRoundTrip, GeneratedTreesWriteTheSameTextAfterReading) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    XMLNodePtr root(u"root", nullptr, nullptr);
    Grow(root.Get(), rng, 4);
    const std::u16string first = Save(root.Get());
    XMLNodePtr back = Parse(first);
    const std::u16string second = Save(back.Get());
    ASSERT_EQ(N(second), N(first)) << "seed " << seed;
    // Every attribute value is read back exactly.
    std::vector<std::u16string> names;
    root->NodeAttributeNamesGet(&names);
    for (const auto& name : names) {
      std::u16string v;
      root->AttributeValueByIndex(static_cast<int>(&name - &names[0]), &v);
      EXPECT_EQ(NodeAttributeStringGet(back.Get(), name.c_str()), v) << "seed " << seed;
    }
  }
}

// The rich-text layout: inline children stay on the line of their parent.
TEST(XmlWrite, RichTextLayoutKeepsInlineChildrenOnTheLine) {
  XMLNodePtr div(u"div", nullptr, nullptr);
  auto text = [](CoXMLNode* parent, const char16_t* t) {
    XMLNodePtr tn;
    NodeTextCreate(&tn, t, parent);
    parent->NodeChildInsert(tn, -1);
  };
  text(div.Get(), u"Hello ");
  NodeChildCreate(div.Get(), u"b", u"bold");
  text(div.Get(), u" world");
  NodeChildCreate(div.Get(), u"br")->AttributeSet(u"a", -1, u"1", true);
  text(div.Get(), u"next");
  XMLNodePtr i = NodeChildCreate(div.Get(), u"i", u"it");
  i->AttributeSet(u"x", -1, u"1", true);
  NodeChildCreate(div.Get(), u"tab");
  std::u16string rich;
  ASSERT_EQ(NodeSaveText(div.Get(), &rich, 0, true), S_OK);
  EXPECT_EQ(N(rich), N(u"<div>\r\n\tHello <b>bold</b>\t world\r\n\t<br a='1'/>\tnext<i x='1'>it</i><tab/>\r\n</div>"));
  // The plain layout puts every child on a line of its own.
  EXPECT_EQ(N(Save(div.Get())), N(u"<div>\r\n\tHello \r\n\t<b>bold</b>\r\n\t world\r\n\t<br a='1'/>\r\n\tnext\r\n"
                                  u"\t<i x='1'>it</i>\r\n\t<tab/>\r\n</div>"));
  // An inline element writes its own children inline too.
  XMLNodePtr outer(u"div", nullptr, nullptr);
  text(outer.Get(), u"a");
  XMLNodePtr para = NodeChildCreate(outer.Get(), u"p", u"x");
  NodeChildCreate(para.Get(), u"b", u"y");
  ASSERT_EQ(NodeSaveText(outer.Get(), &rich, 0, true), S_OK);
  EXPECT_EQ(N(rich), N(u"<div>\r\n\ta<p>x<b>y</b></p>\r\n</div>"));
  ASSERT_EQ(NodeSaveText(outer.Get(), &rich, -1, true), S_OK);
  EXPECT_EQ(N(rich), N(u"<div>a<p>x<b>y</b></p></div>"));

  struct Kind {
    const char16_t* name;
    bool attribute;
    int kind;
  } kinds[] = {{u"br", false, 4}, {u"br", true, 1},   {u"TAB", true, 2},  {u"Span", true, 3},
               {u"font", true, 3}, {u"div", true, 0}, {u"", true, 0}};
  for (const Kind& k : kinds) {
    XMLNodePtr n(k.name, nullptr, nullptr);
    if (k.attribute) n->AttributeSet(u"a", -1, u"1", true);
    EXPECT_EQ(NodeInlineKind(n.Get()), k.kind) << N(k.name);
    EXPECT_EQ(NodeIsPlain(n.Get()), !k.attribute);
  }
  EXPECT_EQ(NodeInlineKind(para.Get()), 3);  // an element child makes it no plain node
  EXPECT_FALSE(NodeIsPlain(para.Get()));
  XMLNodePtr tn;
  NodeTextCreate(&tn, u"t", nullptr);
  EXPECT_EQ(NodeInlineKind(tn.Get()), 4);
}

TEST(XmlWrite, StreamsTextNodesAndNamingPairs) {
  // Only text children: the first alone.
  XMLNodePtr n(u"n", nullptr, nullptr);
  for (const char16_t* t : {u"x", u"y"}) {
    XMLNodePtr tn;
    NodeTextCreate(&tn, t, n.Get());
    n->NodeChildInsert(tn, -1);
  }
  EXPECT_EQ(Save(n.Get()), u"<n>x</n>");

  // Through a stream: UTF-16 code units, and the U+0000 when asked.
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  EXPECT_EQ(NodeWriteXml(n.Get(), static_cast<IStream*>(nullptr), 0, false, false), E_INVALIDARG);
  XMLNodePtr tn;
  NodeTextCreate(&tn, u"text", nullptr);
  EXPECT_EQ(NodeWriteXml(tn.Get(), stream, 0, true, false), S_OK);
  ASSERT_EQ(NodeWriteXml(n.Get(), stream, 0, true, false), S_OK);
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  ASSERT_EQ(stat.cbSize.QuadPart, 2u * 9);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char16_t units[9] = {};
  stream->Read(units, sizeof units, nullptr);
  EXPECT_EQ(std::u16string(units, 9), std::u16string(u"<n>x</n>\0", 9));
  std::u16string text;
  EXPECT_EQ(NodeSaveText(tn.Get(), &text), S_OK);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(NodeSaveText(n.Get(), static_cast<std::u16string*>(nullptr)), E_POINTER);
  EXPECT_EQ(NodeAttributesSave(n.Get(), static_cast<BSTR*>(nullptr)), E_POINTER);

  // The naming pair comes first, without the prefix, and does not count as
  // an attribute.
  XMLNodePtr scene(u"scene", nullptr, u"id");
  XMLNodePtr el = NodeChildCreate(scene.Get(), u"text");
  el->AttributeSet(u"id", -1, u"t1", true);
  std::u16string pairs;
  EXPECT_EQ(NodeAttributesWrite(el.Get(), pairs, false, u"p::"), S_FALSE);
  EXPECT_EQ(pairs, u" id='t1'");
  el->AttributeSet(u"x", -1, u"1", true);
  pairs.clear();
  EXPECT_EQ(NodeAttributesWrite(el.Get(), pairs, true, u"p::"), S_OK);
  EXPECT_EQ(pairs, std::u16string(u" id='t1' p::x='1'\0", 18));
}

TEST(XmlRead, NodesFromTextEndPositionsAndSections) {
  struct Case {
    const char16_t* text;
    int type;
    const char* xml;
  } cases[] = {
      {u"name", 0, "<name/>"},
      {u"a=1 b='two'", 1, "<node_param a='1' b='two'/>"},
      {u"a=1 a=2", 2, "<node_param a='2'/>"},
      {u"<e x='1'>t</e>", 3, "<e x='1'>t</e>"},
      {u"t<e x='1'/>", 4, "<node_param>t<e x='1'/></node_param>"},
  };
  for (const Case& c : cases) {
    XMLNodePtr n = XMLNodePtrFromText(c.text, c.type);
    ASSERT_TRUE(n);
    std::u16string t;
    NodeWriteXml(n.Get(), t, -1);
    EXPECT_EQ(N(t), c.xml) << c.type;
    EXPECT_FALSE(n->NodeParentGet());
  }

  // The end position: where reading stops, and after it the element's end.
  const char16_t* text = u"<a>x</a><b/>";
  XMLNodePtr n(u"n", nullptr, nullptr);
  const OLECHAR* end = nullptr;
  ASSERT_EQ(NodeParseText(n.Get(), text, &end), S_OK);
  EXPECT_EQ(end, text + 8);
  const OLECHAR* rest = end;
  end = nullptr;
  ASSERT_EQ(NodeParseText(n.Get(), rest, &end), S_OK);
  EXPECT_EQ(n->NodeNameCopy(), u"b");
  EXPECT_EQ(end, text + 12);
  const char16_t* cut = u"<a>xy<b/>zz</a>";
  end = cut + 5;  // reading stops before "<b/>"
  ASSERT_EQ(NodeParseText(n.Get(), cut, &end), S_OK);
  std::u16string t;
  NodeWriteXml(n.Get(), t, -1);
  EXPECT_EQ(N(t), "<a>xy</a>");

  // A section as the first tag: the node is named by its marker.
  XMLNodePtr s(u"s", nullptr, nullptr);
  ASSERT_EQ(NodeParseText(s.Get(), u"<![CDATA[a &amp;\tb]]>"), S_OK);
  EXPECT_EQ(s->NodeNameCopy(), u"![CDATA[");
  s->NodeTextGet(0, &t);
  EXPECT_EQ(t, u"a & b");

  struct Tag {
    const char16_t* text;
    bool found;
    int kind;
    const char16_t* name;
    const char16_t* body;
  } tags[] = {
      {u"<Item a='>' b=\"2\" />", true, eXTK_Empty, u"item", u"a='>' b=\"2\""},
      {u"< / End >", true, eXTK_End, u"end", u""},
      {u"</BR>", true, eXTK_Empty, u"br", u""},
      {u"<tab x='1'>", true, eXTK_Empty, u"tab", u""},
      {u"<x>", true, eXTK_Start, u"x", u""},
      {u"<![CDATA[<a>]]>", true, eXTK_Section, u"![CDATA[", u"<a>"},
      {u"<>", false, 0, u"", u""},
      {u"text only", false, 0, u"", u""},
  };
  for (const Tag& c : tags) {
    const OLECHAR* e = c.text + std::char_traits<char16_t>::length(c.text);
    XmlTag tag;
    EXPECT_EQ(TagScan(c.text, e, tag), c.found) << N(c.text);
    if (!c.found) continue;
    EXPECT_EQ(tag.kind, c.kind) << N(c.text);
    EXPECT_EQ(tag.name, c.name);
    EXPECT_EQ(std::u16string(tag.body ? tag.body : u"", tag.bodyLength), c.body) << N(c.text);
    EXPECT_EQ(tag.after, e);
  }
}

}  // namespace
