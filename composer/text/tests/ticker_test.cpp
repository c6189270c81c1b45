// The ticker's counters on a content node.
#include "text/ticker.h"

#include <gtest/gtest.h>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>

namespace {

using XMLParse::XMLNodePtr;

TEST(TickerCounters, ContentIntAdd) {
  XMLNodePtr node(u"ticker", nullptr, nullptr);
  EXPECT_EQ(text::ContentIntAdd(node.Get(), u"_next_index_", 1, false, 0), -1);  // absent, not created
  EXPECT_FALSE(XMLParse::NodeAttributeHave(node.Get(), u"_next_index_"));
  EXPECT_EQ(text::ContentIntAdd(node.Get(), u"_next_index_", 1, true, 0), 1);
  EXPECT_EQ(text::ContentIntAdd(node.Get(), u"_next_index_", 1, true, 0), 2);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(node.Get(), u"_next_index_", 0), 2);
}

// Counting one item at a time over three items, both ways: down from item
// 0 goes on with the last item, never to -1 (every item) or below.
TEST(TickerCounters, ShowIndexCountsRound) {
  struct Case {
    int delta;
    int expected[6];
  } const cases[] = {
      {+1, {1, 2, 0, 1, 2, 0}},
      {-1, {2, 1, 0, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    XMLNodePtr node(u"ticker", nullptr, nullptr);
    XMLParse::NodeAttributeSet(node.Get(), u"_show_index_", 0);
    for (int step = 0; step < 6; ++step)
      EXPECT_EQ(text::ContentIntAdd(node.Get(), u"_show_index_", c.delta, true, 3), c.expected[step]) << step;
  }
}

}  // namespace
