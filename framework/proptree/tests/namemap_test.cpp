// The name maps under the property tree's use: entries added, inserted,
// renamed and removed at any position (the first one especially) stay
// findable by name and occurrence. Checked against a plain model over
// seeded random operations.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/namemap.h"

namespace {

struct Entry {
  std::u16string name;
  int value;
};

bool Same(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

template <class Map>
void Check(const Map& map, const std::vector<Entry>& model, const std::vector<std::u16string>& names, bool multi) {
  ASSERT_EQ(map.NamedMapGetSize(), static_cast<int32_t>(model.size()));
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(map.NamedMapValueAt(static_cast<int32_t>(i)), model[i].value);
  for (const auto& n : names) {
    std::vector<int32_t> expect;
    for (size_t i = 0; i < model.size(); ++i) {
      if (Same(model[i].name, n)) expect.push_back(static_cast<int32_t>(i));
    }
    for (size_t k = 0; k <= expect.size(); ++k) {
      const int32_t want = k < expect.size() ? expect[k] : -1;
      ASSERT_EQ(map.NameMapFindNth(n.c_str(), static_cast<int32_t>(k)), want);
    }
    if (!multi) {
      ASSERT_EQ(map.NameMapFind(n.c_str()), expect.empty() ? -1 : expect[0]);
    }
  }
}

template <class Map>
void Exercise(bool multi, uint32_t seed) {
  std::mt19937 rng(seed);
  // "x@" and "x`" share a hash: they must stay two names.
  const std::vector<std::u16string> names = {u"a", u"B", u"b", u"item", u"x@", u"x`", u"long.name.here", u"c"};
  Map map;
  std::vector<Entry> model;
  int next = 0;
  for (int step = 0; step < 2000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const std::u16string& n = names[rng() % names.size()];
    if (op < 4) {
      bool present = false;
      for (const auto& e : model) present = present || Same(e.name, n);
      const bool added = map.NamedMapAdd(n.c_str(), next);
      ASSERT_EQ(added, multi || !present);
      if (added) model.push_back({n, next});
      ++next;
    } else if (op < 5 && !model.empty()) {
      const int32_t pos = static_cast<int32_t>(rng() % (model.size() + 1));
      bool present = false;
      for (const auto& e : model) present = present || Same(e.name, n);
      const bool added = map.NamedMapInsertAt(pos, n.c_str(), next);
      ASSERT_EQ(added, multi || !present);
      if (added) model.insert(model.begin() + pos, {n, next});
      ++next;
    } else if (op < 6 && !model.empty()) {
      ASSERT_TRUE(map.NamedMapRemoveAt(0));
      model.erase(model.begin());
    } else if (op < 8 && !model.empty()) {
      const int32_t pos = static_cast<int32_t>(rng() % model.size());
      ASSERT_TRUE(map.NamedMapRemoveAt(pos));
      model.erase(model.begin() + pos);
    } else if (op < 9 && !model.empty() && multi) {
      const int32_t pos = static_cast<int32_t>(rng() % model.size());
      ASSERT_TRUE(map.NamedMapSetAt(pos, n.c_str(), model[pos].value));
      model[pos].name = n;
    } else if (!model.empty()) {
      ASSERT_TRUE(map.NamedMapRemoveAt(static_cast<int32_t>(model.size() - 1)));
      model.pop_back();
    }
    Check(map, model, names, multi);
  }
}

TEST(NameMaps, RandomOperationsMatchTheModel) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Exercise<NameMultiMap<int>>(true, seed);
    Exercise<NameMap<int>>(false, seed);
  }
}

TEST(NameMaps, EmptyingFromTheFrontReusesTheRoom) {
  NameMultiMap<int> map;
  for (int i = 0; i < 1000; ++i) map.NamedMapAdd(i % 2 ? u"odd" : u"even", i);
  const int32_t capacity = map.Capacity();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(map.NamedMapRemoveAt(0));
  EXPECT_EQ(map.NameMapFindNth(u"even", 0), 0);
  EXPECT_EQ(map.NamedMapValueAt(0), 500);
  for (int i = 0; i < 500; ++i) map.NamedMapAdd(u"new", i);
  EXPECT_EQ(map.Capacity(), capacity);  // the room at the front was reused
  EXPECT_EQ(map.NameMapFindNth(u"new", 499), 999);
  EXPECT_EQ(map.NameMapFindNth(u"odd", 249), 499);
}

}  // namespace
