// Helpers other subsystems use: counters, prefix removal, schema entries
// made by code, child access, byte-order turns.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "proptree/services.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

std::string Xml(CoXMLNode* n) {
  std::u16string t;
  NodeWriteXml(n, t, -1);
  return std::string(t.begin(), t.end());
}

TEST(Services, Counters) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  struct Case {
    const char16_t* path;
    int64_t delta;
    bool create;
    int64_t modulo;
    int64_t result;
  } cases[] = {{u"stat::frames", 1, true, 0, 1},  {u"stat::frames", 5, true, 0, 6}, {u"stat::frames", 5, true, 4, 3},
               {u"stat::missing", 1, false, 0, -1}, {u"none::x", 1, false, 0, -1}};
  for (const Case& c : cases) EXPECT_EQ(PropsCounterAdd(n.Get(), c.path, c.delta, c.create, c.modulo), c.result);
  EXPECT_FALSE(NodeAttributeHave(n.Get(), u"stat::missing"));

  // Concurrent increments lose nothing.
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) PropsCounterAdd(n.Get(), u"stat::dropped", 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(NodeAttributeInt64Get(n.Get(), u"stat::dropped", 0), 4000);
}

// The counters under the names of the statistics code.
TEST(Services, StatisticsCounters) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  EXPECT_EQ(StatInt64Add(n.Get(), u"stat::a", 1), 1);  // absent: created with the addend
  NodeAttributeInt32Set(n.Get(), u"stat::m", 24);
  EXPECT_EQ(StatInt64Add(n.Get(), u"stat::m", 1, true, 25), 0);  // 24 + 1 modulo 25
  bool found = true;
  EXPECT_EQ(StatInt64Get(n.Get(), u"stat::none", 7, &found), 7);
  EXPECT_FALSE(found);
  EXPECT_EQ(StatDoubleAdd(n.Get(), u"stat::d", 1.5), 1.5);
  EXPECT_EQ(StatDoubleAdd(n.Get(), u"stat::d", 0.25), 1.75);
  EXPECT_EQ(StatDoubleAdd(n.Get(), u"stat::e", 1.0, false), -1);
  EXPECT_FALSE(NodeAttributeHave(n.Get(), u"stat::e"));
}

TEST(Services, NodesAndAttributes) {
  XMLNodePtr n = XMLNodePtrFromText(u"<n packer.a='1' Packer.b='2' other='3'><stat packer.x='1' y='2'/>t<c/></n>", 3);
  EXPECT_EQ(NodeAttributesRemoveByPrefix(n.Get(), u"", u"packer."), 2);
  EXPECT_EQ(NodeAttributesRemoveByPrefix(n.Get(), u"stat", u"packer."), 1);
  EXPECT_EQ(Xml(n.Get()), "<n other='3'><stat y='2'/>t<c/></n>");
  EXPECT_EQ(NodeChildGetByIndex(n.Get(), 0)->NodeNameCopy(), u"stat");
  EXPECT_EQ(NodeChildGetByIndex(n.Get(), -1)->NodeNameCopy(), u"c");
  EXPECT_EQ(NodeChildGetByIndex(n.Get(), 99)->NodeNameCopy(), u"c");
  EXPECT_TRUE(NodeIsText(NodeChildGetByIndex(n.Get(), 1).Get()));
  EXPECT_EQ(NodeAttributeValueByIndexGet(n.Get(), 0), u"t");
  EXPECT_TRUE(NodeRemoveByPath(n.Get(), u"stat::y"));
  EXPECT_TRUE(NodeRemoveByPath(n.Get(), u"stat"));
  EXPECT_FALSE(NodeRemoveByPath(n.Get(), u"stat"));
  XMLAttributePtr cell = AttributeCellGet(n.Get(), u"other");
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->AttributeIntValue(), 3);
  EXPECT_FALSE(AttributeCellGet(n.Get(), u"none"));
  EXPECT_TRUE(XmlIsSpace(u'\uFEFF'));
  EXPECT_FALSE(XmlIsSpace(u'a'));
}

// Node texts at a path: the first text child is replaced, a node without
// one gets one, missing nodes only with `create`.
TEST(Services, NodeTextAtPath) {
  XMLNodePtr n = XMLNodePtrFromText(u"<n><a>old<x/>second</a><b/></n>", 3);
  struct Case {
    const char16_t* path;
    const char16_t* text;
    bool create;
    bool result;
  } cases[] = {
      {u"a", u"new", false, true},    // first text child replaced, the second kept
      {u"b", u"t&<", false, true},    // a text child added (written escaped)
      {u"c::d", u"deep", false, false},  // nothing made without create
      {u"c::d", u"deep", true, true},
      {nullptr, u"x", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeTextSetAt(n.Get(), c.path, c.text, c.create), c.result) << (c.path ? "path" : "null path");
  EXPECT_FALSE(NodeTextSetAt(nullptr, u"a", u"x", true));
  EXPECT_EQ(Xml(n.Get()), "<n><a>new<x/>second</a><b>t&amp;&lt;</b><c><d>deep</d></c></n>");
}

TEST(Services, SchemaEntriesMadeByCode) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  const std::vector<std::u16string> values = {u"low", u"high"};
  const std::vector<std::u16string> texts = {u"Low quality", u"High quality"};
  EXPECT_EQ(PropsInfoDefine(n.Get(), u"quality", values, &texts, true).size(), 2u);
  PropsInfoDefine(n.Get(), u"mode", values, nullptr, false);
  PropsTypeDefine(n.Get(), u"count", u"int", u"How many");
  std::u16string info;
  bool written = false;
  EXPECT_EQ(SchemaInfo(n.Get(), u"quality", 3, &info, &written), S_OK);
  EXPECT_EQ(info, u"low|high|");
  EXPECT_EQ(SchemaInfo(n.Get(), u"quality", 1, &info, &written), S_OK);
  EXPECT_EQ(info, u"option_fixed");
  EXPECT_EQ(SchemaInfo(n.Get(), u"mode", 3, &info, &written), S_OK);
  EXPECT_EQ(info, u"low|high");
  EXPECT_EQ(SchemaValueInfo(n.Get(), u"quality", u"high", nullptr, &info, &written), S_OK);
  EXPECT_EQ(info, u"High quality");
  EXPECT_EQ(SchemaInfo(n.Get(), u"count", 0, &info, &written), S_OK);
  EXPECT_EQ(info, u"How many");
  // Defining again resets the entry.
  PropsTypeDefine(n.Get(), u"quality", u"bool", nullptr);
  EXPECT_EQ(SchemaInfo(n.Get(), u"quality", 3, &info, &written), S_FALSE);
  NameSet names;
  n->AttributeSet(u"own", -1, u"1", true);
  n->AttributeSet(u"count", -1, u"2", true);
  EXPECT_TRUE(AttributeSchemaNamesCollect(n.Get(), &names));
  EXPECT_EQ(names.NamedMapGetSize(), 4);
  EXPECT_EQ(names.NamedMapValueAt(names.NameMapFind(u"count")), 1);
  EXPECT_EQ(names.NamedMapValueAt(names.NameMapFind(u"own")), 0);
}

TEST(Services, PackedByteOrders) {
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 11, 12, 13, 14, 15, 16};
  uint8_t left[16] = {}, right[16] = {}, back[16] = {};
  PackedRotateLeft(src, left, SIZE{4, 2}, 2, 8, 8);
  const uint8_t wantLeft[] = {2, 3, 4, 1, 6, 7, 8, 5, 9, 11, 12, 9, 14, 15, 16, 13};
  EXPECT_EQ(0, std::memcmp(left, wantLeft, 16));
  PackedRotateRight(left, back, SIZE{4, 2}, 2, 8, 8);
  EXPECT_EQ(0, std::memcmp(back, src, 16));
  PackedRotateRight(src, right, SIZE{4, 2}, 2, 8, 8);
  const uint8_t wantRight[] = {4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 9, 11, 16, 13, 14, 15};
  EXPECT_EQ(0, std::memcmp(right, wantRight, 16));
}

}  // namespace
