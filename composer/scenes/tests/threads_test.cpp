// Elements under load from several threads (run under the thread
// sanitizer): clients set, animate, add, reparent and detach elements while
// a reader evaluates and steps changes like the draw thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>

#include "scenes/animation.h"
#include "scenes/element.h"

namespace {

using namespace KScenes;

TEST(ElementThreads, ClientsChangeWhileTheDrawThreadReads) {
  ElementPtr root;
  ASSERT_EQ(ElementCreate(&root, u"m_scene", nullptr, u"id"), S_OK);
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(), u"<m_scene><group id='a'/><group id='b'/></m_scene>"), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Two readers share the elements' kept readings (the draw thread and a
  // client's timed set, which reads at the last time).
  auto read = [&] {
    double t = 0;
    while (!stop.load()) {
      ElementsFound all;
      const OLECHAR* types[] = {u"group", u"text", nullptr};
      ElementsCollectByType(root.Get(), types, all);
      for (auto [path, e] : all) {
        ElementDoubleAt(e, u"x", 0, t, -2);
        ElementShowAt(e);
        ElementChangeStep(e, t);
      }
      t += 0.04;
      reads.fetch_add(1);
    }
  };
  std::thread reader(read), second(read);
  std::vector<std::thread> clients;
  for (int k = 0; k < 3; ++k) {
    clients.emplace_back([&, k] {
      CComQIPtr<IKElements> top(static_cast<IKElement*>(root.Get()));
      for (int i = 0; i < 200; ++i) {
        CComPtr<IKElement> e;
        top->ElementsAdd(nullptr, CComBSTR(u"group"), CComBSTR(u"x=0"), &e, 0);
        if (!e) continue;
        e->ElementDoubleSet(CComBSTR(u"x"), 0.1 * (i % 7), 0.2);
        e->ElementBoolSet(CComBSTR(u"show"), i % 2, 0.1);
        CComPtr<IKElement> other;
        top->ElementsGetByIndex(i % 3, &other);
        if (other && k == 0) e->ElementParentSet(other);
        // Sub-nodes a kept reading holds come and go, and change in place.
        auto* node = static_cast<CoElement*>(e.p);
        XMLParse::NodeAttributeDoubleSet(node, u"add::x", 0.01 * k);
        XMLParse::NodeAttributeDoubleSet(node, u"vary::x", 0.05);
        if (i % 3 == k) XMLParse::NodeChildRemoveByPath(node, u"add");
        if (i % 5 == k) e->ElementDetach(0);
      }
    });
  }
  for (auto& c : clients) c.join();
  while (reads.load() < 5) std::this_thread::yield();
  stop = true;
  reader.join();
  second.join();
  INT count = 0;
  CComQIPtr<IKElements>(static_cast<IKElement*>(root.Get()))->ElementsGetCount(&count);
  EXPECT_GT(count, 2);
}

// Look-ups by ID (a plain name and a path) and by index while other threads
// add, rename and detach children of the same elements: the elements no one
// touches are always found, under their IDs and at their place.
TEST(ElementThreads, LookUpsWhileChildrenComeAndGo) {
  ElementPtr root;
  ASSERT_EQ(ElementCreate(&root, u"m_scene", nullptr, u"id"), S_OK);
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(), u"<m_scene><background id='bg'><group id='fixed'><video id='inner'/>"
                                                u"</group></background></m_scene>"),
            S_OK);
  ElementPtr bgNode(XMLParse::NodeByPathFind(root.Get(), u"bg"));
  ASSERT_TRUE(bgNode);
  IKElements* top = static_cast<IKElements*>(root.Get());
  IKElements* bg = static_cast<IKElements*>(bgNode.Get());
  std::atomic<int> changing{3};
  std::atomic<int> reads{0}, misses{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      IKElements* parent = k == 2 ? static_cast<IKElements*>(
                                        static_cast<CoElement*>(XMLParse::NodeByPathFind(bgNode.Get(), u"fixed").Get()))
                                  : bg;
      for (int i = 0; i < 300; ++i) {
        const std::string id = "l" + std::to_string(k) + "_" + std::to_string(i);
        CComPtr<IKElement> e;
        parent->ElementsAdd(CComBSTR(std::u16string(id.begin(), id.end()).c_str()), CComBSTR(u"video"),
                            CComBSTR(u"x=0"), &e, 0);
        if (!e) continue;
        if (i % 3 == 0) e->AttributesStringSet(CComBSTR(u"id"), CComBSTR(u"renamed"));
        if (i % 2 == 0) e->ElementDetach(0);
      }
      changing.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (changing.load() > 0 || reads.load() < 50) {
        CComPtr<IKElement> fixed, inner, first, some;
        if (bg->ElementsGetByID(CComBSTR(u"fixed"), &fixed) != S_OK || !fixed) misses.fetch_add(1);
        if (top->ElementsGetByID(CComBSTR(u"bg::fixed::inner"), &inner) != S_OK || !inner) misses.fetch_add(1);
        if (bg->ElementsGetByIndex(0, &first) != S_OK || first != fixed) misses.fetch_add(1);
        bg->ElementsGetByID(CComBSTR(u"renamed"), &some);
        some.Release();
        bg->ElementsGetByIndex(5, &some);
        reads.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// A value a kept reading copies and checks without a lock ("vary"'s
// amplitude) and the value it writes ("add" advancing "x") race with a
// client that sets them through each road in turn. At t = 0 the oscillation
// is the amplitude itself, so a reading is x + A: the reader sees only
// values that were written (nothing torn), and never one older than a set
// it knows has returned.
TEST(ElementThreads, ReadingsSeeEverySetOfTheValuesTheyKeep) {
  ElementPtr root;
  ASSERT_EQ(ElementCreate(&root, u"m_scene", nullptr, u"id"), S_OK);
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(), u"<m_scene><group id='g' x='0'><vary x='1' time='5'/></group></m_scene>"),
            S_OK);
  ElementPtr g(XMLParse::NodeByPathFind(root.Get(), u"g"));
  ASSERT_TRUE(g);
  // A reading that breaks the rule: a value not written (torn), or one
  // older than the last set that returned before the reading began.
  auto bad = [](double v, double atLeast) { return v != std::floor(v) || v < atLeast; };
  constexpr int kSets = 3000;
  std::atomic<int> published{1};  // the last set that returned
  std::atomic<bool> done{false}, failed{false};
  std::thread writer([&] {
    for (int k = 2; k <= kSets && !failed; ++k) {
      const std::string digits = std::to_string(k);
      switch (k % 3) {
        case 0: XMLParse::NodeAttributeDoubleSet(g.Get(), u"vary::x", k); break;
        case 1:
          XMLParse::NodeAttributeStringSet(g.Get(), u"vary::x", std::u16string(digits.begin(), digits.end()).c_str());
          break;
        default: XMLParse::PropsCounterAdd(g.Get(), u"vary::x", 1, false, 0); break;
      }
      published.store(k, std::memory_order_release);
    }
    done = true;
  });
  for (bool last = false; !last;) {
    last = done.load();
    const int before = published.load(std::memory_order_acquire);
    const double v = ElementDoubleAt(g.Get(), u"x", 0, 0);
    if (bad(v, before) || v > kSets || (last && v != kSets)) {
      ADD_FAILURE() << "read " << v << " after the set of " << before;
      failed = true;
      break;
    }
  }
  writer.join();

  // The value a reading writes back ("add" advancing "x" by 1 or 2 at rate
  // 1) races with sets of "x" and of the amount.
  ASSERT_EQ(XMLParse::NodeParseText(g.Get(), u"<group id='g' x='0'><add x='1'/></group>"), S_OK);
  published = 0;
  done = false;
  std::thread client([&] {
    for (int k = 1; k <= 1500 && !failed; ++k) {
      XMLParse::NodeAttributeDoubleSet(g.Get(), u"x", 1e6 * k);
      XMLParse::NodeAttributeDoubleSet(g.Get(), u"add::x", 1 + k % 2);
      published.store(k, std::memory_order_release);
    }
    done = true;
  });
  while (!done && !failed) {
    const int before = published.load(std::memory_order_acquire);
    const double v = ElementDoubleAt(g.Get(), u"x", 0, 0, 0, 1);
    if (bad(v, 1e6 * before + 1)) {
      ADD_FAILURE() << "read " << v << " after the set of " << 1e6 * before;
      failed = true;
    }
  }
  client.join();
}

}  // namespace
