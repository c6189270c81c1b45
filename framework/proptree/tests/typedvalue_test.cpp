// Typed attribute values: the readings of each kind, the value setters, the
// 64-bit and colour setters on nodes and at paths, and the small operations
// other parts reach attributes and holders with.
#include <gtest/gtest.h>

#include <atlbase.h>

#include <cstring>
#include <string>

#include "proptree/nodepath.h"
#include "proptree/services.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Text(XMLAttribute& a) {
  const OLECHAR* t = a.AttributeTextGet();
  return t ? t : u"(null)";
}

std::string Xml(CoXMLNode* n) {
  std::u16string t;
  NodeWriteXml(n, t, -1);
  return N(t);
}

XMLAttribute WithText(const char16_t* text) {
  XMLAttribute a;
  a.AttributeTextSet(text);
  return a;
}

TEST(TypedValues, IntegerReadingsWithMultipliers) {
  struct Case {
    const char16_t* text;
    int32_t i32;  // kind 2
    int64_t i64;  // kind 4
  } cases[] = {
      {u"12K", 12000, 12000},
      {u"12k", 12, 12},  // lower case is no multiplier
      {u"0x10M", 16000000, 16000000},
      {u"010", 8, 8},
      {u"3000000000", -1294967296, 3000000000},
      {u"3G", -1294967296, 3000000000},  // the product wraps to 32 bits
      {u"TRUE", 1, 1},
      {u"yes", 0, 0},
      {u" true", 0, 0},  // the "true" rule takes the whole text as it stands
      {u"5T", 5, 5000000000000},
      {u"-2M", -2000000, -2000000},
      {u"K", 0, 0},
  };
  for (const Case& c : cases) {
    XMLAttribute a = WithText(c.text);
    EXPECT_EQ(a.AttributeIntValue(), c.i32) << N(c.text);
    EXPECT_EQ(a.Kind(), eXVK_Int32);
    EXPECT_EQ(a.AttributeInt64Value(), c.i64) << N(c.text);
    EXPECT_EQ(a.Kind(), eXVK_Int64);
    EXPECT_EQ(Text(a), c.text);  // parsing keeps the text
  }
  XMLAttribute u = WithText(u"18446744073709551615");
  EXPECT_EQ(u.AttributeUInt64Value(), UINT64_MAX);
  EXPECT_EQ(u.AttributeUIntValue(), UINT32_MAX);
}

TEST(TypedValues, DoublesDimensionsAndGuids) {
  struct Real {
    const char16_t* text;
    double value;
  } reals[] = {{u"50%", 0.5}, {u"true", 1.0}, {u"0", 0.0}, {u"2.5e1", 25.0}, {u"x", 0.0}};
  for (const Real& c : reals) EXPECT_EQ(WithText(c.text).AttributeDoubleValue(), c.value) << N(c.text);

  struct Size {
    const char16_t* text;
    double value;
    int unit;
  } sizes[] = {{u"50%", 50.0, 1}, {u"12px", 12.0, 2}, {u"12PX", 12.0, 0}, {u"3pt", 3.0, 3}, {u"7", 7.0, 0}};
  for (const Size& c : sizes) {
    const SizeValue v = WithText(c.text).AttributeSizeValue();
    EXPECT_EQ(v.dblValue, c.value) << N(c.text);
    EXPECT_EQ(v.eUnit, c.unit) << N(c.text);
  }

  const GUID want = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  struct Guid {
    const char16_t* text;
    bool isWant;  // else GUID_NULL
  } guids[] = {
      {u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
      {u"6b29fc40ca471067b31d00dd010662da", true},
      {u"6b29fc40ca471067b31d00dd010662d", false},    // 31 digits
      {u"6-b29fc40ca471067b31d00dd010662da", false},  // a pair split: its first digit is skipped
      {u"6b29fc40ca471067b31d00dd010662daf", true},   // 33 digits: the first 32
  };
  for (const Guid& c : guids) {
    const GUID g = WithText(c.text).AttributeGuidValue();
    EXPECT_EQ(std::memcmp(&g, c.isWant ? &want : &GUID_NULL, sizeof g), 0) << N(c.text);
  }
}

TEST(TypedValues, EmptyTextGivesZeroForEveryKindAndTheKindIsKept) {
  for (int32_t kind = eXVK_Bool; kind <= eXVK_DateTime; ++kind) {
    XMLAttribute a = WithText(u"");
    a.AttributeIntSet(0x5A5A5A5A);  // a value left from before
    a.AttributeTextSet(u"");
    const XMLValue& v = a.Typed(kind);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(v.bytes, zero, 16), 0) << kind;
    EXPECT_EQ(a.Kind(), kind);
  }
}

TEST(TypedValues, TimerReadsTheSecondsSinceItsStampAndStaysATimer) {
  XMLAttribute a;
  a.AttributeTimerSet(-25000000);  // started 2.5 s ago
  EXPECT_FALSE(a.TextCurrent());
  const int32_t whole = a.AttributeIntValue();
  EXPECT_GE(whole, 2);
  EXPECT_EQ(a.Kind(), eXVK_Timer);
  const double first = a.AttributeDoubleValue();
  EXPECT_GE(first, 2.5);
  EXPECT_GE(first, static_cast<double>(whole));
  EXPECT_EQ(a.Kind(), eXVK_Timer);
  const double later = a.AttributeDoubleValue();  // every read recomputes
  EXPECT_GE(later, first);
  EXPECT_FALSE(a.TextCurrent());
  EXPECT_GE(DoubleFromText(a.AttributeTextGet()), first);
}

TEST(TypedValues, ValueSettersAndTheTwoConversionSteps) {
  XMLAttribute a = WithText(u"7");
  const int64_t nine = 9;
  XMLValueInt64Set(a, &nine);
  EXPECT_EQ(a.Kind(), eXVK_Int64);
  EXPECT_FALSE(a.TextCurrent());
  // Parsing alone reads the text as it stands (still the old "7") ...
  TypedValueParse(a, eXVK_Int32);
  EXPECT_EQ(a.Kind(), eXVK_Int32);
  EXPECT_EQ(a.AttributeIntValue(), 7);
  // ... the update formats a stale text first.
  XMLValueInt64Set(a, &nine);
  TypedValueUpdate(a, eXVK_Int32);
  EXPECT_EQ(a.AttributeIntValue(), 9);
  EXPECT_EQ(Text(a), u"9");

  XMLValueInt64Set(a, &nine);
  AttributeTypedToText(a);
  EXPECT_TRUE(a.TextCurrent());
  EXPECT_EQ(a.Kind(), eXVK_Int64);

  const uint32_t answer = 42;
  XMLValueUInt32Set(a, &answer);
  EXPECT_EQ(a.Kind(), eXVK_UInt32);
  EXPECT_EQ(Text(a), u"0x0000002A");
  XMLValueTextSetA(a, "abc");
  EXPECT_EQ(a.Kind(), eXVK_Text);
  EXPECT_TRUE(a.TextCurrent());
  EXPECT_EQ(Text(a), u"abc");
  XMLValueTextSetA(a, nullptr);
  EXPECT_EQ(a.AttributeTextGet(), nullptr);

  XMLAttribute source;
  source.AttributeDoubleSet(1.25);
  XMLAttribute target = WithText(u"old");
  EXPECT_EQ(&XMLValueCopy(target, source), &target);
  EXPECT_EQ(target.Kind(), eXVK_Double);
  EXPECT_FALSE(target.TextCurrent());
  EXPECT_EQ(target.AttributeDoubleValue(), 1.25);
  EXPECT_EQ(Text(target), u"1.25");
  EXPECT_FALSE(source.TextCurrent());  // the source is not formatted by the copy

  XMLAttribute color;
  color.AttributeColorSet(0x800000FF);
  EXPECT_EQ(color.Kind(), eXVK_Color);
  EXPECT_EQ(Text(color), u"Red(128)");
  EXPECT_EQ(color.AttributeColorValue(), 0x800000FFu);
}

// The write count of an attribute: every road that changes the value moves
// it (so a reader that keeps a copy sees the change), reads that only
// convert between the text and the typed form leave it.
TEST(TypedValues, WriteCountMovesWithEveryChangeOfTheValueOnly) {
  using Step = void (*)(CoXMLNode*, XMLAttribute&);
  struct Case {
    const char* what;
    Step step;
    bool moves;
    double after;  // "x" read as a double afterwards
  };
  const Case cases[] = {
      {"double set at the path", [](CoXMLNode* n, XMLAttribute&) { NodeAttributeDoubleSet(n, u"x", 2.5); }, true, 2.5},
      {"text set at the path", [](CoXMLNode* n, XMLAttribute&) { NodeAttributeStringSet(n, u"x", u"3"); }, true, 3},
      {"same text set again", [](CoXMLNode* n, XMLAttribute&) { NodeAttributeStringSet(n, u"x", u"0.5"); }, true, 0.5},
      {"integer set on the node", [](CoXMLNode* n, XMLAttribute&) { n->AttributeSet(u"x", -1, int32_t{4}, true); },
       true, 4},
      {"attribute list", [](CoXMLNode* n, XMLAttribute&) { n->AttributesMultipleSet(CComBSTR(u"x=6"), eKUT_Update); },
       true, 6},
      {"counter", [](CoXMLNode* n, XMLAttribute&) { PropsCounterAdd(n, u"x", 2, false, 0); }, true, 2},
      {"in-place update", [](CoXMLNode* n, XMLAttribute&) {
         n->AttributeUpdate(u"x", -1, false, [](XMLAttribute& a, bool) { a.AttributeDoubleSet(7); });
       }, true, 7},
      {"copied into", [](CoXMLNode*, XMLAttribute& a) {
         XMLAttribute other = WithText(u"8");
         a.AttributeCopy(other);
       }, true, 8},
      // The value was set as a double and has no text yet: parsing the text
      // as it stands (none) replaces the value.
      {"text parsed over a typed value", [](CoXMLNode*, XMLAttribute& a) { TypedValueParse(a, eXVK_Double); },
       true, 0},
      {"read as text, integer and double", [](CoXMLNode* n, XMLAttribute&) {
         NodeAttributeStringGet(n, u"x");
         NodeAttributeIntGet(n, u"x", 0);
         NodeAttributeDoubleGet(n, u"x", 0);
       }, false, 0.5},
      {"read through the attribute", [](CoXMLNode*, XMLAttribute& a) {
         a.AttributeIntValue();
         a.AttributeTextCopy();
         a.AttributeDoubleValue();
         TypedValueUpdate(a, eXVK_Int64);
       }, false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNodePtr n(u"n", nullptr, nullptr);
    NodeAttributeDoubleSet(n.Get(), u"x", 0.5);
    XMLAttributePtr a = n->AttributeFindOrCreate(u"x", -1, false);
    ASSERT_TRUE(a);
    const uint32_t before = a->AttributeWritesGet();
    c.step(n.Get(), *a);
    EXPECT_EQ(a->AttributeWritesGet() != before, c.moves);
    EXPECT_EQ(n->AttributeFindOrCreate(u"x", -1, false), a);  // set in place, no new attribute
    EXPECT_DOUBLE_EQ(NodeAttributeDoubleGet(n.Get(), u"x", -1), c.after);
  }
  // A copy is a value of its own: its count does not follow the source's.
  XMLAttribute source = WithText(u"1");
  XMLAttribute copy(source);
  const uint32_t kept = copy.AttributeWritesGet();
  source.AttributeDoubleSet(2);
  EXPECT_EQ(copy.AttributeWritesGet(), kept);
  EXPECT_DOUBLE_EQ(copy.AttributeDoubleValue(), 1);
}

TEST(TypedValues, PathSettersStoreEachValueTypeWithItsKind) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  const int64_t big = -5000000000;
  const OLECHAR embedded[] = {u'a', 0, u'b'};
  CComBSTR holder;
  holder.m_str = SysAllocStringLen(embedded, 3);
  EXPECT_TRUE(NodeAttributeStringSetA(n.Get(), u"p::a8", "narrow"));
  EXPECT_TRUE(NodeAttributeStringSet(n.Get(), u"p::w", u"wide"));
  EXPECT_TRUE(NodeAttributeBstrSet(n.Get(), u"p::bstr", u"b"));
  EXPECT_TRUE(NodeAttributeComBstrSet(n.Get(), u"p::holder", holder));
  EXPECT_TRUE(NodeAttributeBoolSet(n.Get(), u"p::flag", true));
  EXPECT_TRUE(NodeAttributeIntSet(n.Get(), u"p::i", -3));
  EXPECT_TRUE(NodeAttributeSet<uint32_t>(n.Get(), u"p::u", 16u));
  EXPECT_TRUE(NodeAttributeInt64Set(n.Get(), u"p::q", &big));
  EXPECT_TRUE(NodeAttributeSet<float>(n.Get(), u"p::f", 1.5f));
  EXPECT_TRUE(NodeAttributeDoubleSet(n.Get(), u"p::d", 0.25));
  EXPECT_TRUE(NodeAttributeColorSet(n.Get(), u"p::c", 0xFF563412));
  struct Case {
    const char16_t* path;
    int32_t kind;
    const char16_t* text;
  } cases[] = {
      {u"p::a8", eXVK_Text, u"narrow"}, {u"p::w", eXVK_Text, u"wide"},        {u"p::bstr", eXVK_Text, u"b"},
      {u"p::holder", eXVK_Text, u"a"},  {u"p::flag", eXVK_Bool, u"true"},    {u"p::i", eXVK_Int32, u"-3"},
      {u"p::u", eXVK_UInt32, u"0x00000010"}, {u"p::q", eXVK_Int64, u"-5000000000"}, {u"p::f", eXVK_Double, u"1.5"},
      {u"p::d", eXVK_Double, u"0.25"},  {u"p::c", eXVK_Color, u"#123456"},
  };
  for (const Case& c : cases) {
    XMLAttributePtr a = AttributeCellGet(n.Get(), c.path);
    ASSERT_TRUE(a) << N(c.path);
    EXPECT_EQ(a->Kind(), c.kind) << N(c.path);
    EXPECT_EQ(Text(*a), c.text) << N(c.path);
  }
  // The holder's text keeps its length, past the U+0000 inside.
  EXPECT_EQ(AttributeCellGet(n.Get(), u"p::holder")->AttributeTextView(), std::u16string_view(embedded, 3));
  // Colours replace, and create nodes only when asked.
  EXPECT_TRUE(NodeAttributeColorSet(n.Get(), u"p::c", 0x800000FF));
  EXPECT_EQ(NodeAttributeColorGet(n.Get(), u"p::c", 0), 0x800000FFu);
  EXPECT_FALSE(NodeAttributeColorSet(n.Get(), u"none::c", 0, false));
  EXPECT_FALSE(NodeAttributeColorSet(n.Get(), u"p::c", 0, true, true));
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"p::c"), u"Red(128)");
}

TEST(TypedValues, SixtyFourBitCountersOnNodesAndPaths) {
  XMLNodePtr root = XMLNodePtrFromText(u"<r><stat a='1' b='2'/></r>", 3);
  const int64_t v = 5000000000;
  struct Case {
    const char16_t* path;
    bool create, addAlways;
    int index;
    bool result;
    const char* after;  // the tree written on one line
  } cases[] = {
      {u"missing::n", false, false, -1, false, "<r><stat a='1' b='2'/></r>"},
      {u"stat::a", false, true, -1, false, "<r><stat a='1' b='2'/></r>"},
      {u"stat::a", false, false, -1, true, "<r><stat a='5000000000' b='2'/></r>"},
      {u"stat::z", false, false, 9, true, "<r><stat a='5000000000' b='2' z='5000000000'/></r>"},
      {u"stat::y", false, false, 0, true, "<r><stat y='5000000000' a='5000000000' b='2' z='5000000000'/></r>"},
      {u"new::n", true, false, -1, true,
       "<r><stat y='5000000000' a='5000000000' b='2' z='5000000000'/><new n='5000000000'/></r>"},
      // An empty or null path: the node itself, its attribute with the empty name.
      {u"", false, false, -1, true,
       "<r ='5000000000'><stat y='5000000000' a='5000000000' b='2' z='5000000000'/><new n='5000000000'/></r>"},
      {nullptr, false, true, -1, false,
       "<r ='5000000000'><stat y='5000000000' a='5000000000' b='2' z='5000000000'/><new n='5000000000'/></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? N(c.path) : "null path");
    EXPECT_EQ(NodeAttributeInt64Set(root.Get(), c.path, &v, c.create, c.addAlways, c.index), c.result);
    EXPECT_EQ(Xml(root.Get()), c.after);
  }
  EXPECT_EQ(NodeAttributeInt64Get(root.Get(), nullptr, 0), 5000000000);
  EXPECT_FALSE(NodeAttributeInt64Set(root.Get(), u"stat::a", nullptr));

  // The naming attribute renames the node: the decimal text, the first name
  // kept once.
  XMLNodePtr scene(u"scene", nullptr, u"id");
  XMLNodePtr el = NodeChildCreate(scene.Get(), u"text");
  const int64_t first = 42, second = 7;
  EXPECT_TRUE(el->AttributeInt64Set(u"id", -1, &first, true, -1));
  EXPECT_EQ(el->NodeNameCopy(), u"42");
  EXPECT_TRUE(el->AttributeInt64Set(u"id", -1, &second, true, -1));
  EXPECT_EQ(el->NodeNameCopy(), u"7");
  EXPECT_EQ(el->NodeNameCopy(true), u"text");
  EXPECT_EQ(el->AttributeCount(), 0);
  EXPECT_EQ(NodeByPathGet(scene.Get(), u"7").Get(), el.Get());

  // Removal by name.
  XMLNodePtr s = NodeByPathGet(root.Get(), u"stat");
  EXPECT_FALSE(s->AttributeRemove(u"absent"));
  EXPECT_EQ(s->AttributeCount(), 4);
  EXPECT_TRUE(s->NodeAttributeRemoveByName(u"B"));
  EXPECT_EQ(s->AttributeIndexFind(u"z"), 2);
  EXPECT_EQ(s->AttributeIndexFind(u"b"), -1);
}

TEST(Attributes, NamingAttributeMatchAndLookupByPath) {
  XMLNodePtr plain(u"p", nullptr, nullptr);
  XMLNodePtr scene(u"s", nullptr, u"id");
  struct Case {
    CoXMLNode* node;
    const char16_t* name;
    int length;
    int result;
  } cases[] = {
      {plain.Get(), u"id", -1, 0}, {plain.Get(), nullptr, -1, 0}, {scene.Get(), u"id", -1, 1},
      {scene.Get(), u"idx", 2, 1}, {scene.Get(), u"ID", -1, 0},   {scene.Get(), nullptr, -1, 2},
      {scene.Get(), u"x", -1, 0},  {nullptr, u"id", -1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeValueAttrMatch(c.node, c.name, c.length), c.result);

  XMLNodePtr root = XMLNodePtrFromText(u"<r><c v='1'><v n='0'/><v n='1'/></c></r>", 3);
  struct Find {
    const char16_t* path;
    const char16_t* value;    // null: no attribute
    const char16_t* holder;   // null: no holding node
    const char16_t* child;    // "n" of the child found; null: none
  } finds[] = {
      {u"c::v", u"1", u"c", u"0"},
      {u"c::v[1]", u"1", u"c", u"1"},
      {u"c::none", nullptr, u"c", nullptr},
      {u"x::v", nullptr, nullptr, nullptr},
  };
  for (const Find& f : finds) {
    XMLAttributePtr attribute;
    XMLNodePtr holder, child;
    XMLAttributePtr got = AttributeByPathFind(root.Get(), &attribute, f.path, &holder, &child);
    EXPECT_EQ(got, attribute);
    if (f.value) {
      ASSERT_TRUE(got) << N(f.path);
      EXPECT_EQ(Text(*got), f.value);
    } else {
      EXPECT_FALSE(got) << N(f.path);
    }
    if (f.holder) {
      ASSERT_TRUE(holder) << N(f.path);
      EXPECT_EQ(holder->NodeNameCopy(), f.holder);
    } else {
      EXPECT_FALSE(holder) << N(f.path);
    }
    if (f.child) {
      ASSERT_TRUE(child) << N(f.path);
      EXPECT_EQ(NodeAttributeStringGet(child.Get(), u"n"), f.child);
    } else {
      EXPECT_FALSE(child) << N(f.path);
    }
  }
}

TEST(Holders, QueriesValuesAndObjectMapNodes) {
  XMLNodePtr empty;
  CComPtr<IKNode> node;
  CComPtr<IKAttributes> attrs;
  EXPECT_EQ(empty.NodeQuery(&node), E_NOINTERFACE);
  EXPECT_EQ(empty.AttributesQuery(&attrs), E_NOINTERFACE);
  EXPECT_FALSE(XMLNodePtrValue(empty));
  XMLNodePtr n(u"n", nullptr, nullptr);
  ASSERT_EQ(n.NodeQuery(&node), S_OK);
  ASSERT_EQ(n.AttributesQuery(&attrs), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(node.p), static_cast<IUnknown*>(static_cast<IKNode*>(n.Get())));
  EXPECT_TRUE(XMLNodePtrValue(n));
  EXPECT_EQ(XMLNodePtrGet(n), n.Get());
  XMLNodePtr copy = n;
  XMLNodePtrRelease(copy);
  EXPECT_FALSE(copy);
  EXPECT_TRUE(n);

  CAutoObj<ObjectBase> box(new ObjectVal<XMLNodePtr>(n));
  EXPECT_EQ(ObjectValNodeGet(box.AutoObjPtr()).Get(), n.Get());
  CAutoObj<ObjectBase> other(new ObjectPtr<bool>(new bool(true)));
  EXPECT_FALSE(ObjectValNodeGet(other.AutoObjPtr()));
  EXPECT_FALSE(ObjectValNodeGet(nullptr));
}

}  // namespace
