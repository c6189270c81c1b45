// Typed values in a node's object map.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "proptree/cccounters.h"
#include "proptree/nodepath.h"
#include "proptree/xmlnode.h"

using namespace XMLParse;

namespace {

class Counter : public ObjectBase {
 public:
  int value = 0;
};
using CounterPtr = CAutoObj<Counter>;

struct Tracked {
  static inline std::atomic<int> alive{0};
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};

CounterPtr NewCounter() { return CounterPtr(new Counter()); }

TEST(ObjectMap, KindsStayApart) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  CounterPtr c = NewCounter();
  EXPECT_TRUE(n->ObjectsMapValueSet(u"v", c));
  EXPECT_FALSE(n->ObjectsMapValueSet(u"v", c));  // the same object
  EXPECT_EQ(n->ObjectsMapValueGet<CounterPtr>(u"v").AutoObjPtr(), c.AutoObjPtr());
  EXPECT_FALSE(n->ObjectsMapNodeGet(u"v"));  // another kind: empty
  EXPECT_FALSE(n->ObjectsMapValueSet<CounterPtr>(nullptr, c));
  // Interface holders too compare the objects they hold, not the holders.
  CComPtr<IUnknown> unknown(new Counter());
  EXPECT_TRUE(n->ObjectsMapValueSet(u"i", unknown));
  EXPECT_FALSE(n->ObjectsMapValueSet(u"i", CComPtr<IUnknown>(unknown)));
  EXPECT_EQ(n->ObjectsMapValueGet<CComPtr<IUnknown>>(u"i").p, unknown.p);
  EXPECT_TRUE(n->ObjectsMapValueSet(u"i", CComPtr<IUnknown>(new Counter())));
  EXPECT_NE(n->ObjectsMapValueGet<CComPtr<IUnknown>>(u"i").p, unknown.p);

  // Get-or-create on a name of another kind ends with an error.
  XMLNodePtr child(u"child", nullptr, nullptr);
  n->ObjectsMapNodeSet(u"node", child);
  uint8_t created = 9;
  HRESULT hr = S_OK;
  CounterPtr none = n->ObjectsMapValueGetOrCreate<CounterPtr>(u"node", &created, NewCounter, &hr);
  EXPECT_FALSE(none);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
  // A set of that name replaces the other kind's value.
  EXPECT_TRUE(n->ObjectsMapValueSet(u"node", c));
  EXPECT_EQ(n->ObjectsMapValueGetOrCreate<CounterPtr>(u"node", &created, NewCounter, &hr).AutoObjPtr(), c.AutoObjPtr());
  EXPECT_EQ(created, 0);
  EXPECT_EQ(hr, S_OK);

  // Owned pointers: replacing deletes the old one, removing the entry too.
  EXPECT_TRUE(n->ObjectsMapPtrSet(u"p", new Tracked()));
  Tracked* second = new Tracked();
  EXPECT_TRUE(n->ObjectsMapPtrSet(u"p", second));
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_FALSE(n->ObjectsMapPtrSet(u"p", second));
  EXPECT_EQ(n->ObjectsMapPtrGet<Tracked>(u"p"), second);
  EXPECT_EQ(n->ObjectsMapPtrGet<bool>(u"p"), nullptr);
  EXPECT_TRUE(n->ObjectsMapRemove(u"p"));
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_FALSE(n->ObjectsMapRemove(u"p"));

  // A held value outlives its entry.
  n->ObjectsMapRemove(nullptr);
  EXPECT_EQ(c->value, 0);
  EXPECT_FALSE(n->ObjectsMapValueGet<CounterPtr>(u"v"));

  // Nodes found on the nearest ancestor.
  XMLNodePtr root(u"root", nullptr, nullptr);
  XMLNodePtr leaf = NodeChildCreate(root.Get(), u"a::b::c");
  root->ObjectsMapNodeSet(u"attributes_info", child);
  XMLNodePtr owner;
  EXPECT_EQ(leaf->ObjectsMapNodeFind(u"attributes_info", &owner).Get(), child.Get());
  EXPECT_EQ(owner.Get(), root.Get());
  EXPECT_FALSE(leaf->ObjectsMapNodeFind(u"other"));
}

TEST(ObjectMap, NamesThatShareAHashStayTwoEntries) {
  // These names hash alike (the hash folds the low byte of each unit).
  XMLNodePtr n(u"n", nullptr, nullptr);
  CounterPtr first = NewCounter(), second = NewCounter();
  EXPECT_TRUE(n->ObjectsMapValueSet(u"a\u0101", first));
  EXPECT_TRUE(n->ObjectsMapValueSet(u"a\u0201", second));
  EXPECT_EQ(n->ObjectsMapValueGet<CounterPtr>(u"a\u0101").AutoObjPtr(), first.AutoObjPtr());
  EXPECT_EQ(n->ObjectsMapValueGet<CounterPtr>(u"a\u0201").AutoObjPtr(), second.AutoObjPtr());
  uint8_t created = 9;
  HRESULT hr = E_FAIL;
  CounterPtr third = n->ObjectsMapValueGetOrCreate<CounterPtr>(u"a\u0301", &created, NewCounter, &hr);
  EXPECT_EQ(created, 1);
  EXPECT_NE(third.AutoObjPtr(), first.AutoObjPtr());
  EXPECT_TRUE(n->ObjectsMapRemove(u"a\u0201"));
  EXPECT_EQ(n->ObjectsMapValueGet<CounterPtr>(u"a\u0101").AutoObjPtr(), first.AutoObjPtr());
  EXPECT_FALSE(n->ObjectsMapValueGet<CounterPtr>(u"a\u0201"));
}

TEST(ObjectMap, ThreadsGetOrCreateTheSameObject) {
  for (int round = 0; round < 50; ++round) {
    XMLNodePtr n(u"n", nullptr, nullptr);
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<Counter*> got(kThreads);
    std::atomic<int> createdCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        uint8_t created = 0;
        CounterPtr c = n->ObjectsMapValueGetOrCreate<CounterPtr>(u"shared", &created, NewCounter);
        got[t] = c.AutoObjPtr();
        createdCount += created;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(createdCount, 1);
    for (Counter* c : got) EXPECT_EQ(c, got[0]);
  }
}

// The caption counters: one record per name, shared by threads asking at
// once (one of them made it); a name holding another kind gives none.
TEST(ObjectMap, CaptionCountersAreOnePerName) {
  XMLNodePtr n(u"stat", nullptr, nullptr);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<CC_COUNTERS*> got(kThreads);
  std::atomic<int> createdCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      bool created = false;
      CAutoObj<CC_COUNTERS> c = XMLParse::CcCountersGet(n.Get(), u"cc_counters", &created);
      c.AutoObjPtr()->c608.fetch_add(1);
      got[t] = c.AutoObjPtr();
      createdCount += created;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(createdCount, 1);
  for (CC_COUNTERS* c : got) EXPECT_EQ(c, got[0]);
  bool created = true;
  EXPECT_EQ(XMLParse::CcCountersGet(n.Get(), u"cc_counters", &created).AutoObjPtr()->c608.load(), kThreads);
  EXPECT_FALSE(created);
  uint8_t made = 0;
  n->ObjectsMapValueGetOrCreate<CounterPtr>(u"other", &made, NewCounter);
  EXPECT_FALSE(XMLParse::CcCountersGet(n.Get(), u"other", &created));
  EXPECT_FALSE(XMLParse::CcCountersGet(nullptr, u"x", &created));
}

}  // namespace
