// Elements under load from several threads (run under the thread
// sanitizer): clients set, animate, add, reparent and detach elements while
// a reader evaluates and steps changes like the draw thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <proptree/nodepath.h>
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
      std::vector<std::pair<std::u16string, ElementPtr>> all;
      const OLECHAR* types[] = {u"group", u"text", nullptr};
      ElementsCollectByType(root.Get(), types, all);
      for (auto& [path, e] : all) {
        ElementDoubleAt(e.Get(), u"x", 0, t, -2);
        ElementShowAt(e.Get());
        ElementChangeStep(e.Get(), t);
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

}  // namespace
