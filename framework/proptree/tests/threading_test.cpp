// Concurrent use of one tree.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "proptree/nodepath.h"
#include "proptree/schema.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

TEST(Threading, ThreadsCreatingOnePathMakeOneChild) {
  for (int round = 0; round < 50; ++round) {
    XMLNodePtr root(u"r", nullptr, nullptr);
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        NodeAttributeIntSet(root.Get(), (u"a::b[x]::c::" + name).c_str(), t);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(root->NodeChildCountGet(), 1);
    XMLNodePtr a = NodeByPathGet(root.Get(), u"a");
    ASSERT_EQ(a->NodeChildCountGet(), 1);
    XMLNodePtr c = NodeByPathGet(root.Get(), u"a::b[x]::c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->AttributeCount(), kThreads);
  }
}

TEST(Threading, CopiesWithinOneTreeInBothDirections) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  XMLNodePtr a = NodeChildCreate(root.Get(), u"a");
  XMLNodePtr b = NodeChildCreate(root.Get(), u"b");
  NodeAttributeIntSet(a.Get(), u"x::y", 1);
  NodeAttributeIntSet(b.Get(), u"x::z", 2);
  std::atomic<bool> stop{false};
  std::barrier start(4);
  // The copies skip "a" and "b" so that the tree keeps its size.
  static const OLECHAR* const kSkip[] = {u"a", u"b", nullptr};
  auto copier = [&](CoXMLNode* from, CoXMLNode* to) {
    start.arrive_and_wait();
    for (int i = 0; i < 300; ++i) {
      from->NodeCopyTo(to, false, eKUT_Update, kSkip);
      from->NodeAttributesCopy(to, eKUT_Update, nullptr, nullptr, nullptr);
    }
  };
  std::thread t1(copier, a.Get(), b.Get());
  std::thread t2(copier, b.Get(), a.Get());
  std::thread t3(copier, root.Get(), a.Get());
  std::thread writer([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 300 && !stop; ++i) {
      std::u16string t;
      NodeSaveText(root.Get(), &t);
      NodeAttributeIntSet(root.Get(), u"b::n", i);
    }
  });
  t1.join();
  t2.join();
  t3.join();
  stop = true;
  writer.join();
  std::u16string t;
  EXPECT_EQ(NodeSaveText(root.Get(), &t), S_OK);
}

TEST(Threading, ReadersAndWritersOfAttributesAndChildren) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  std::barrier start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 500; ++i) {
        NodeAttributeIntSet(root.Get(), u"list::item[0]::n", i);
        NodeAttributeDoubleSet(root.Get(), u"d", i * 0.5);
        XMLNodePtr c = NodeChildCreate(root.Get(), u"tmp");
        if (i % 2 == t) root->NodeChildDetach(c.Get());
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 500; ++i) {
        (void)NodeAttributeStringGet(root.Get(), u"d");
        (void)NodeAttributeIntGet(root.Get(), u"list::item::n", 0);
        std::u16string t;
        NodeSaveText(root.Get(), &t);
        XMLNodePtr tmp = NodeByPathGet(root.Get(), u"tmp");
        if (tmp) (void)tmp->NodeParentGet();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(root->NodeChildCountGet(u"list"), 1);
}

// The writer reads siblings ahead of the one it writes (under their own
// locks); other threads change those siblings, their attributes and their
// children meanwhile.
TEST(Threading, SavesWhileTheSiblingsAheadChange) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  XMLNodePtr list = NodeChildCreate(root.Get(), u"list");
  std::vector<XMLNodePtr> items;
  for (int i = 0; i < 64; ++i) {
    items.push_back(list->NodeChildCreateNamed(u"item", -1, nullptr, -1));
    items.back()->AttributeSet(u"n", -1, i, true);
  }
  std::barrier start(4);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 300; ++round) {
        XMLNodePtr& item = items[static_cast<size_t>((round * 7 + t) % 64)];
        item->AttributeSet(u"value", -1, round * 0.25, true);
        item->AttributeSet((u"extra" + std::u16string(1, static_cast<char16_t>(u'a' + round % 20))).c_str(), -1,
                           u"x&y", true);
        XMLNodePtr c = NodeChildCreate(item.Get(), u"title", u"T<");
        if (round % 3 == t) item->NodeChildDetach(c.Get());
        if (round % 16 == 0) {
          list->NodeChildDetach(item.Get());
          list->NodeChildInsert(item, -1);
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop) {
        std::u16string text;
        EXPECT_EQ(NodeSaveText(root.Get(), &text), S_OK);
        XMLNodePtr back(u"x", nullptr, nullptr);
        EXPECT_EQ(NodeParseText(back.Get(), text.c_str()), S_OK);
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(list->NodeChildCountGet(u"item"), 64);
}

// Schema entries made on request and "item[x]" paths of scene trees (whose
// children take the selector as their name): threads asking at once make one.
TEST(Threading, ThreadsMakeOneSchemaEntryAndOneSelectedElement) {
  for (int round = 0; round < 30; ++round) {
    XMLNodePtr root(u"r", nullptr, nullptr);
    XMLNodePtr scene(u"scene", nullptr, u"id");
    constexpr int kThreads = 6;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::vector<CoXMLNode*> entries(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        entries[static_cast<size_t>(t)] = AttributeSchemaFind(root.Get(), u"video::mode", true).Get();
        NodeAttributeIntSet(scene.Get(), u"layer[top]::item[x]::n", t);
      });
    }
    for (auto& th : threads) th.join();
    for (CoXMLNode* e : entries) EXPECT_EQ(e, entries[0]);
    EXPECT_EQ(NodeByPathGet(root.Get(), u"video::attributes_info")->NodeChildCountGet(), 1);
    ASSERT_EQ(scene->NodeChildCountGet(), 1);
    EXPECT_EQ(NodeByPathGet(scene.Get(), u"top")->NodeChildCountGet(), 1);
  }
}

// A child used on one thread while another lets go of the last reference to
// its parent: the child's way up (its parent, a rename that re-keys it in the
// parent, lookups that walk the ancestors) never touches a parent that is
// being destroyed.
// The nodes of one read share key blocks (every "x" and "item" of the
// document) and attribute blocks (neighbouring elements of different
// groups): threads that each change and drop one group's nodes let go of
// shared blocks at the same time, while the others still read theirs.
TEST(Threading, NodesOfOneReadChangeAndGoOnSeveralThreads) {
  constexpr int kGroups = 6;
  std::u16string text = u"<doc>";
  for (int g = 0; g < kGroups; ++g) {
    text += u"<group>";
    for (int i = 0; i < 12; ++i) text += u"<item x='1' y='2' name='long shared value'/>";
    text += u"</group>";
  }
  text += u"</doc>";
  for (int round = 0; round < 20; ++round) {
    XMLNodePtr doc(u"d", nullptr, nullptr);
    ASSERT_EQ(NodeParseText(doc.Get(), text.c_str()), S_OK);
    std::vector<XMLNodePtr> groups = doc->NodeChildrenGet();
    ASSERT_EQ(groups.size(), static_cast<size_t>(kGroups));
    doc.Clear();
    std::barrier start(kGroups);
    std::vector<std::thread> threads;
    for (int g = 0; g < kGroups; ++g) {
      threads.emplace_back([&, g] {
        XMLNodePtr group = std::move(groups[g]);
        start.arrive_and_wait();
        std::vector<XMLNodePtr> items = group->NodeChildrenGet();
        for (size_t i = 0; i < items.size(); ++i) {
          CoXMLNode* item = items[i].Get();
          EXPECT_EQ(NodeAttributeStringGet(item, u"name", u""), u"long shared value");
          item->AttributeRemove(u"x");
          NodeAttributeIntSet(item, u"y", static_cast<int32_t>(i));
          if (i % 3 == 0) item->NodeNameSet(u"renamed");
          if (i % 2 == 0) group->NodeChildRemoveAt(0);
        }
        items.clear();
        group.Clear();
      });
    }
    for (auto& th : threads) th.join();
  }
}

TEST(Threading, ChildrenOutliveTheirParentOnAnotherThread) {
  for (int round = 0; round < 400; ++round) {
    XMLNodePtr root(u"r", nullptr, nullptr);
    root->ObjectsMapNodeSet(u"attributes_info", XMLNodePtr(u"schema", nullptr, nullptr));
    XMLNodePtr child = NodeChildCreate(root.Get(), u"a::b");
    std::barrier start(2);
    std::thread user([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        XMLNodePtr p = child->NodeParentGet();
        if (p) {
          EXPECT_EQ(p->NodeNameCopy(), u"a");
        }
        child->NodeNameSet(i % 2 ? u"b" : u"c");
        (void)child->ObjectsMapNodeFind(u"attributes_info");
        (void)child->NodeAncestorFind(u"r");
      }
    });
    std::thread owner([&] {
      start.arrive_and_wait();
      root.Clear();  // the last reference to the tree above the child
    });
    owner.join();
    user.join();
    EXPECT_FALSE(child->NodeParentGet() && child->NodeParentGet()->NodeParentGet());
  }
}

// Element and text children entered and taken out on two threads while a
// reader skips nodes by the counts it reads without the child lock: the
// counts end equal to the children.
TEST(Threading, ChildCountsKeptWhileChildrenComeAndGo) {
  XMLNodePtr root(u"r", nullptr, nullptr);
  std::barrier start(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 400; ++i) {
        XMLNodePtr c = root->NodeChildCreateNamed(u"e", -1, nullptr, -1);
        root->NodeTextAppend(u"t");
        if (i % 3 == t) root->NodeChildRemoveAt(0);
        if (i % 2 == t) root->NodeChildDetach(c.Get());
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 400; ++i) {
      if (root->ElementChildCountHint() == 0) continue;
      std::lock_guard<NodeMutex> g(root->ChildLock());
      int elements = 0;
      for (int k = 0; k < root->ChildCountLocked(); ++k) elements += root->ChildAtLocked(k)->IsText() ? 0 : 1;
      EXPECT_EQ(root->ElementChildCountHint(), elements);  // stable under the child lock
    }
  });
  for (auto& th : threads) th.join();
  int elements = 0;
  const std::vector<XMLNodePtr> children = root->NodeChildrenGet();
  for (const XMLNodePtr& c : children) elements += c->IsText() ? 0 : 1;
  EXPECT_EQ(root->ChildCountHint(), static_cast<int>(children.size()));
  EXPECT_EQ(root->ElementChildCountHint(), elements);
}

}  // namespace
