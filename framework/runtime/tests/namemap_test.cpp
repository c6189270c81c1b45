// Name hash and the name-keyed maps.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oleauto.h>

#include "runtime/namemap.h"

namespace {

std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// ---------------------------------------------------------------------------
// NameHash
// ---------------------------------------------------------------------------

TEST(NameHash, ReferenceVectors) {
  struct Case {
    const char16_t* name;
    bool fold;
    uint64_t hash;
  };
  const Case cases[] = {
      {u"", true, 0xd5ce0fc12638c9acull},
      {u"a", true, 0xbb27b42661a3b565ull},
      {u"name", true, 0x913594d1bb3fc301ull},
      {u"Name", true, 0x913594d1bb3fc301ull},
      {u"NAME", true, 0x913594d1bb3fc301ull},
      {u"Name", false, 0x4375547d0b97e9f4ull},
      {u"attributes_info", true, 0x86bf6d08028699d3ull},
      {u"attributes_info", false, 0x0d005e6f4a8c36ddull},
      {u"watch_dog.check_time", true, 0x4ef646fb03bdf796ull},
      {u"watch_dog.check_time", false, 0x1d4fd32d68232cf9ull},
      {u"object::statistics.extended", true, 0x52eb702eab3fbfa6ull},
      {u"object::statistics.extended", false, 0x52eb702eab3fbfa6ull},
      {u"\u0141x", true, 0xb32d3712059a71e3ull},
      {u"Ax", true, 0xb32d3712059a71e3ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(NameHash(c.name, c.fold)), Hex(c.hash))
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " fold " << c.fold;
  }
  EXPECT_EQ(NameHash(nullptr, true), 0u);
}

TEST(NameHash, LengthCutsTheName) {
  // A length hashes exactly the first units; -1 and a zero unit end the name.
  const std::u16string name = u"0123456789abcdefghijklmnopqrstuvwxyz";  // 36 units: mixes inside the loop
  for (int len : {0, 1, 7, 8, 9, 23, 24, 25, 35}) {
    const std::u16string head = name.substr(0, static_cast<size_t>(len));
    EXPECT_EQ(NameHash(name.c_str(), true, len), NameHash(head.c_str(), true)) << len;
  }
  EXPECT_EQ(NameHash(u"abc\0def", false, 7), NameHash(u"abc", false));
  // 24 units fill the three lanes exactly; the 25th starts a new round.
  EXPECT_NE(NameHash(name.c_str(), true, 24), NameHash(name.c_str(), true, 25));
}

// ---------------------------------------------------------------------------
// Unique maps
// ---------------------------------------------------------------------------

// A value that counts its live copies, to see that entries are released.
struct Counted {
  static inline int live = 0;
  int v = 0;
  Counted() { ++live; }
  explicit Counted(int x) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) { ++live; }
  Counted& operator=(const Counted& o) = default;
  ~Counted() { --live; }
};

TEST(NameMap, FoldDecidesWhetherCaseMakesTwoNames) {
  struct Case {
    bool fold;
    const char16_t* first;
    const char16_t* second;
    bool secondAdded;
  };
  const Case cases[] = {
      {true, u"width", u"Width", false},
      {true, u"width", u"WIDTH", false},
      {false, u"width", u"Width", true},
      {true, u"\u00e9t\u00e9", u"\u00c9T\u00c9", false},  // Latin-1 letters fold too
      {true, u"a", u"b", true},
      {true, u"", u"", false},  // the empty name is a name
  };
  for (const Case& c : cases) {
    NameMap<int> map(c.fold);
    ASSERT_TRUE(map.NamedMapAdd(c.first, 1));
    EXPECT_EQ(map.NamedMapAdd(c.second, 2), c.secondAdded);
    EXPECT_EQ(map.NamedMapGetSize(), c.secondAdded ? 2 : 1);
    EXPECT_EQ(map.NamedMapValueAt(0), 1);  // a refused add leaves the first value
    EXPECT_EQ(map.NameMapFind(c.second), c.secondAdded ? 1 : 0);
  }
}

TEST(NameMap, NamesWithEqualHashesStayTwoNames) {
  // The folded hash only sees the low byte of each unit ORed with 0x20, so
  // these pairs hash alike; they are different names all the same.
  struct Case {
    std::u16string a;
    std::u16string b;
  };
  const Case cases[] = {
      {u"\u0040", u"\u0060"},                                        // '@' and '`'
      {u"\u005f", u"\u007f"},                                        // '_' and DEL
      {u"\u0141x", u"Ax"},                                           // U+0141 and 'A'
      {u"watch_dog", u"watch\u007fdog"},                             // inside a name
      {u"object::statistics.extended", u"object::st\u0141tistics.extended"},  // beyond one mix round
  };
  for (const Case& c : cases) {
    ASSERT_EQ(NameHash(c.a.c_str(), true), NameHash(c.b.c_str(), true)) << "bad fixture";
    NameMap<int> map(true);
    ASSERT_TRUE(map.NamedMapAdd(c.a.c_str(), 10));
    ASSERT_TRUE(map.NamedMapAdd(c.b.c_str(), 20)) << "a colliding name was taken for a present one";
    EXPECT_EQ(map.NameMapFind(c.a.c_str()), 0);
    EXPECT_EQ(map.NameMapFind(c.b.c_str()), 1);
    EXPECT_EQ(NameMapGetByName(map, c.b.c_str()), 20);
    // Removing one leaves the other findable, at its new position.
    ASSERT_TRUE(map.NamedMapRemove(c.a.c_str()));
    EXPECT_EQ(map.NameMapFind(c.a.c_str()), -1);
    EXPECT_EQ(map.NameMapFind(c.b.c_str()), 0);
  }
}

TEST(NameMap, FindWithLengthAndAbsentNames) {
  NameMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(u"device", 1));
  ASSERT_TRUE(map.NamedMapAdd(u"device::width", 2));
  EXPECT_EQ(map.NameMapFind(u"device::width", 6), 0);  // the first 6 units
  // Of the key's length: as stored, in other case, other letters.
  EXPECT_EQ(map.NameMapFind(u"DEVICE::width", 6), 0);
  EXPECT_EQ(map.NameMapFind(u"devicE", 6), 0);
  EXPECT_EQ(map.NameMapFind(u"devize::width", 6), -1);
  NameMap<int> exact(false);
  ASSERT_TRUE(exact.NamedMapAdd(u"Device", 1));
  EXPECT_EQ(exact.NameMapFind(u"Device::x", 6), 0);
  EXPECT_EQ(exact.NameMapFind(u"device::x", 6), -1);
  EXPECT_EQ(map.NameMapFindSz(u"DEVICE::WIDTH"), 1);
  EXPECT_EQ(map.NameMapFind(u"devic"), -1);
  EXPECT_EQ(map.NameMapFind(u"device::widthx"), -1);
  EXPECT_EQ(map.NameMapFind(nullptr), -1);
  EXPECT_EQ(NameMapGetByName(map, u"missing"), 0);
  EXPECT_EQ(map.NameMapCountOf(u"device"), 1);
  EXPECT_EQ(map.NameMapCountOf(u"missing"), -1);
}

// Small maps compare names one by one, larger ones go through the hash
// index: both answer every lookup alike (lengths, case, zeros inside the
// given length, colliding hashes, the null and the empty name).
TEST(NameMap, LinearAndIndexedLookupsAgree) {
  const std::vector<std::u16string> names = {u"device", u"device::width", u"\u00e9t\u00e9", u"x@", u""};
  struct Query {
    std::u16string name;
    int length;
    int found;  // index into names, -1: absent
  };
  const Query queries[] = {
      {u"device::width", 6, 0},
      {u"DEVICE::WIDTH", -1, 1},
      {u"Device::Widths", 13, 1},
      {u"devic", -1, -1},
      {u"device::widthx", -1, -1},
      {std::u16string(u"dev\0ice", 7), 7, -1},  // a zero ends the name at "dev"
      {std::u16string(u"device\0x", 8), 8, 0},
      {u"\u00c9T\u00c9", -1, 2},
      {u"x`", -1, -1},  // hashes like "x@", another name
      {u"", -1, 4},
      {u"abc", 0, 4},  // no units: the empty name
  };
  for (const int fillers : {0, NameMap<int>::kLinearMax + 4}) {
    SCOPED_TRACE(fillers);
    NameMap<int> map(true);
    for (int i = 0; i < fillers; ++i) ASSERT_TRUE(map.NamedMapAdd((u"filler_" + std::u16string(1, u'a' + i)).c_str(), -1));
    for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(map.NamedMapAdd(names[i].c_str(), static_cast<int>(i)));
    EXPECT_FALSE(map.NamedMapAdd(u"DEVICE", 9));
    for (const Query& q : queries) {
      const int32_t pos = map.NameMapFindNth(q.name.c_str(), q.length, 0);
      EXPECT_EQ(pos < 0 ? -1 : map.NamedMapValueAt(pos), q.found) << std::string(q.name.begin(), q.name.end());
    }
    EXPECT_EQ(map.NameMapFind(nullptr), -1);
    ASSERT_TRUE(map.NamedMapAdd(nullptr, 7));
    EXPECT_EQ(map.NamedMapValueAt(map.NameMapFind(nullptr)), 7);
    EXPECT_EQ(map.NameMapCountOf(u"Device"), 1);
  }
}

TEST(NameMap, PositionsFollowInsertRemoveAndSet) {
  NameMap<int> map(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(map.NamedMapAdd((u"n" + std::u16string(1, u'0' + i)).c_str(), i));
  // n0 n1 n2 n3 -> insert x at 1 -> n0 x n1 n2 n3
  ASSERT_TRUE(map.NamedMapInsertAt(1, u"x", 9));
  EXPECT_FALSE(map.NamedMapInsertAt(1, u"N2", 9));  // present (folded)
  EXPECT_FALSE(map.NamedMapInsertAt(-1, u"y", 9));
  EXPECT_FALSE(map.NamedMapInsertAt(6, u"y", 9));
  const char16_t* order1[] = {u"n0", u"x", u"n1", u"n2", u"n3"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(map.NameMapFind(order1[i]), i) << i;
  EXPECT_EQ(map.NamedMapValueAt(1), 9);
  // remove n1 -> n0 x n2 n3
  ASSERT_TRUE(map.NamedMapRemoveAt(2));
  EXPECT_FALSE(map.NamedMapRemoveAt(4));
  EXPECT_EQ(map.NameMapFind(u"n1"), -1);
  EXPECT_EQ(map.NameMapFind(u"n3"), 3);
  EXPECT_EQ(map.NamedMapLastValue(), 3);
  // set position 0 to a new name
  ASSERT_TRUE(map.NamedMapSetAt(0, u"z", 7));
  EXPECT_EQ(map.NameMapFind(u"n0"), -1);
  EXPECT_EQ(map.NameMapFind(u"z"), 0);
  EXPECT_EQ(std::u16string(map.NamedMapKeyAt(0)), u"z");
  // insert at count appends
  ASSERT_TRUE(map.NamedMapInsertAt(map.NamedMapGetSize(), u"last", 5));
  EXPECT_EQ(map.NameMapFind(u"last"), 4);
}

TEST(NameMap, EntriesAreReleasedAndTheMapRefills) {
  Counted::live = 0;
  {
    NameMap<Counted> map(true);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(map.NamedMapAdd(std::u16string(1, u'a' + i).c_str(), Counted(i)));
    EXPECT_EQ(Counted::live, 10);
    ASSERT_TRUE(map.NamedMapRemoveAt(3));
    EXPECT_FALSE(map.NamedMapAdd(u"A", Counted(99)));  // refused: no copy kept
    EXPECT_EQ(Counted::live, 9);
    NameMapClear(map);
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(map.NamedMapGetSize(), 0);
    EXPECT_EQ(map.Capacity(), 0);
    EXPECT_EQ(map.NameMapFind(u"a"), -1);  // the index was emptied with the arrays
    ASSERT_TRUE(map.NamedMapAdd(u"a", Counted(1)));
    EXPECT_EQ(map.NameMapFind(u"a"), 0);
    NameMapDestroy(map);
    ASSERT_TRUE(map.NamedMapAdd(u"b", Counted(2)));
    EXPECT_EQ(Counted::live, 1);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(NameMap, RemovingTheOnlyEntryKeepsTheArrays) {
  NameMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(u"one", 1));
  ASSERT_TRUE(map.NamedMapRemoveAt(0));
  EXPECT_EQ(map.NamedMapGetSize(), 0);
  EXPECT_EQ(map.Capacity(), 1);
  ASSERT_TRUE(map.NamedMapAdd(u"two", 2));
  EXPECT_EQ(map.Capacity(), 1);
}

TEST(NameMap, ManyNamesStayFindable) {
  auto name = [](const char* prefix, int i) {
    std::string s = prefix + std::to_string(i);
    return std::u16string(s.begin(), s.end());
  };
  NameMap<int> map(true);
  const int n = 20000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(map.NamedMapAdd(name("item_", i).c_str(), i));
  for (int i = 0; i < n; i += 7) EXPECT_EQ(map.NameMapFind(name("ITEM_", i).c_str()), i);
  EXPECT_EQ(map.NameMapFind(name("item_", n).c_str()), -1);
  // Removing from the front shifts every later position.
  ASSERT_TRUE(map.NamedMapRemoveAt(0));
  EXPECT_EQ(map.NameMapFind(u"item_1"), 0);
  EXPECT_EQ(map.NameMapFind(name("item_", n - 1).c_str()), n - 2);
}

TEST(NameMap, GrowthStopsAtTheMaximumCapacity) {
  NamedMap<int, NameIndexKind::Unique, 4> map(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(map.NamedMapAdd(std::u16string(1, u'a' + i).c_str(), i));
  EXPECT_FALSE(map.NamedMapAdd(u"e", 4));
  EXPECT_FALSE(map.NamedMapInsertAt(0, u"e", 4));
  EXPECT_EQ(map.NamedMapGetSize(), 4);
  EXPECT_EQ(map.NameMapFind(u"d"), 3);
}

TEST(NameMap, PutAndNullNames) {
  NameMap<const char*> map(false);
  EXPECT_EQ(NameMapPut(map, u"a", "first"), 1);
  EXPECT_EQ(NameMapPut(map, u"a", "second"), 0);
  EXPECT_STREQ(NameMapGetByName(map, u"a"), "first");
  EXPECT_EQ(NameMapGetByName(map, u"b"), nullptr);
  // The null name is its own key, distinct from the empty name.
  EXPECT_EQ(NameMapPut(map, nullptr, "null"), 1);
  EXPECT_EQ(NameMapPut(map, u"", "empty"), 1);
  EXPECT_EQ(map.NamedMapKeyAt(1), nullptr);
  EXPECT_EQ(map.NameMapFind(nullptr), 1);
  EXPECT_EQ(map.NameMapFind(u""), 2);
}

// ---------------------------------------------------------------------------
// Multi maps
// ---------------------------------------------------------------------------

TEST(NameMultiMap, RepeatedNamesAreAllKept) {
  NameMultiMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(u"text", 0));
  ASSERT_TRUE(map.NamedMapAdd(u"item", 1));
  ASSERT_TRUE(map.NamedMapAdd(u"Text", 2));
  ASSERT_TRUE(map.NamedMapAdd(u"TEXT", 3));
  EXPECT_EQ(map.NameMapFind(u"text"), -1);  // find-for-add never refuses
  EXPECT_EQ(map.NameMapCountOf(u"text"), 3);
  EXPECT_EQ(map.NameMapFindNth(u"text", 0), 0);
  EXPECT_EQ(map.NameMapFindNth(u"text", 1), 2);
  EXPECT_EQ(map.NameMapFindNth(u"text", 2), 3);
  EXPECT_EQ(map.NameMapFindNth(u"text", 3), -1);
  EXPECT_EQ(map.NameMapFindNth(u"text", -1), -1);
  EXPECT_EQ(map.NameMapCountOf(u"other"), -1);
  EXPECT_EQ(NameMapGetByName(map, u"item"), 0);  // none: a multi map finds nothing for add
}

TEST(NameMultiMap, RemovingMovesTheLaterEntryIntoPlace) {
  NameMultiMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(u"a", 0));
  ASSERT_TRUE(map.NamedMapAdd(u"item", 1));
  ASSERT_TRUE(map.NamedMapAdd(u"item", 2));
  ASSERT_TRUE(map.NamedMapRemove(u"item", 0));
  EXPECT_EQ(map.NameMapCountOf(u"item"), 1);
  EXPECT_EQ(map.NameMapFindNth(u"item", 0), 1);
  EXPECT_EQ(map.NamedMapValueAt(1), 2);
  EXPECT_FALSE(map.NamedMapRemove(u"item", 1));
  // Insert at the front renumbers everything.
  ASSERT_TRUE(map.NamedMapInsertAt(0, u"item", 5));
  EXPECT_EQ(map.NameMapFindNth(u"item", 0), 0);
  EXPECT_EQ(map.NameMapFindNth(u"item", 1), 2);
}

TEST(NameMultiMap, TextChildrenUseTheNullName) {
  NameMultiMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(nullptr, 0));
  ASSERT_TRUE(map.NamedMapAdd(u"", 1));  // the empty name is not a text child
  ASSERT_TRUE(map.NamedMapAdd(nullptr, 2));
  EXPECT_EQ(map.NameMapCountOf(nullptr), 2);
  EXPECT_EQ(map.NameMapCountOf(u""), 1);
  EXPECT_EQ(map.NameMapFindNth(nullptr, 1), 2);
  // Colliding names keep separate lists here too.
  ASSERT_TRUE(map.NamedMapAdd(u"@", 3));
  ASSERT_TRUE(map.NamedMapAdd(u"`", 4));
  ASSERT_TRUE(map.NamedMapAdd(u"@", 5));
  EXPECT_EQ(map.NameMapCountOf(u"@"), 2);
  EXPECT_EQ(map.NameMapCountOf(u"`"), 1);
  EXPECT_EQ(map.NameMapFindNth(u"@", 1), 5);
}

TEST(NameMultiMap, SetAtRenamesAnEntry) {
  NameMultiMap<int> map(true);
  ASSERT_TRUE(map.NamedMapAdd(u"a", 0));
  ASSERT_TRUE(map.NamedMapAdd(u"b", 1));
  ASSERT_TRUE(map.NamedMapSetAt(1, u"a", 2));
  EXPECT_EQ(map.NameMapCountOf(u"a"), 2);
  EXPECT_EQ(map.NameMapCountOf(u"b"), -1);
  EXPECT_FALSE(map.NamedMapSetAt(2, u"a", 2));
}

// An indexed multi map against a plain list of names: names that occur once
// and names that occur several times (their index entries change form as
// entries come and go), colliding names, the null name, every kind of change
// (append, insert, removal from the front, the middle and the end, rename)
// and, after each, every name's count and every occurrence's position.
TEST(NameMultiMap, IndexedLookupsFollowEveryChange) {
  const std::vector<std::u16string> pool = {u"item", u"ITEM", u"text", u"@", u"`", u"g1", u"g2", u"g3",
                                            u"s0",   u"s1",   u"b",    u"x", u"y", u"z",  u"w",  u"h"};
  NameMultiMap<int> map(true);
  std::vector<std::u16string> model;  // the names in order; "" stands for the null name
  auto key = [](const std::u16string& n) { return n.empty() ? nullptr : n.c_str(); };
  auto same = [](const std::u16string& a, const std::u16string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return NameKeyEqual(a.c_str(), b.c_str(), -1, true);
  };
  auto check = [&](int step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(map.NamedMapGetSize(), static_cast<int32_t>(model.size()));
    std::vector<std::u16string> names = pool;
    names.push_back(u"");
    for (const std::u16string& n : names) {
      std::vector<int32_t> positions;
      for (size_t i = 0; i < model.size(); ++i)
        if (same(model[i], n)) positions.push_back(static_cast<int32_t>(i));
      EXPECT_EQ(map.NameMapCountOf(key(n)), positions.empty() ? -1 : static_cast<int32_t>(positions.size()))
          << std::string(n.begin(), n.end());
      for (size_t k = 0; k <= positions.size(); ++k)
        EXPECT_EQ(map.NameMapFindNth(key(n), static_cast<int32_t>(k)), k < positions.size() ? positions[k] : -1)
            << std::string(n.begin(), n.end()) << " #" << k;
    }
  };
  uint32_t seed = 12345;
  auto next = [&](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int step = 0; step < 600; ++step) {
    const uint32_t op = model.size() < 10 ? 0 : next(10);
    std::u16string name = next(12) == 0 ? std::u16string() : pool[next(static_cast<uint32_t>(pool.size()))];
    if (op <= 4) {
      ASSERT_TRUE(map.NamedMapAdd(key(name), step));
      model.push_back(name);
    } else if (op == 5) {
      const int32_t pos = static_cast<int32_t>(next(static_cast<uint32_t>(model.size()) + 1));
      ASSERT_TRUE(map.NamedMapInsertAt(pos, key(name), step));
      model.insert(model.begin() + pos, name);
    } else if (op == 6) {
      ASSERT_TRUE(map.NamedMapRemoveAt(0));
      model.erase(model.begin());
    } else if (op == 7) {
      ASSERT_TRUE(map.NamedMapRemoveAt(static_cast<int32_t>(model.size()) - 1));
      model.pop_back();
    } else if (op == 8) {
      const int32_t pos = static_cast<int32_t>(next(static_cast<uint32_t>(model.size())));
      ASSERT_TRUE(map.NamedMapRemoveAt(pos));
      model.erase(model.begin() + pos);
    } else {
      const int32_t pos = static_cast<int32_t>(next(static_cast<uint32_t>(model.size())));
      ASSERT_TRUE(map.NamedMapSetAt(pos, key(name), step));
      model[static_cast<size_t>(pos)] = name;
    }
    check(step);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

// Reserving room: an empty map, a map with room to spare, and one whose first
// entries were dropped (their room at the front) growing past its capacity;
// every entry stays findable by position, index or not.
TEST(NameMultiMap, ReservedRoomKeepsEveryEntry) {
  for (const int dropped : {0, 3, 12}) {
    SCOPED_TRACE(dropped);
    NameMultiMap<int> map(true);
    const int n = 20;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(map.NamedMapAdd(i % 3 ? (u"n" + std::u16string(1, u'a' + i)).c_str() : u"rep", i));
    for (int i = 0; i < dropped; ++i) ASSERT_TRUE(map.NamedMapRemoveAt(0));
    ASSERT_TRUE(map.NamedMapReserve(map.NamedMapGetSize()));  // room enough: nothing moves
    ASSERT_TRUE(map.NamedMapReserve(200));
    EXPECT_GE(map.Capacity(), 200);
    const int32_t capacity = map.Capacity();
    for (int k = map.NamedMapGetSize(); k < 200; ++k) ASSERT_TRUE(map.NamedMapAdd(u"more", k));
    EXPECT_EQ(map.Capacity(), capacity);  // no growth while filling the room
    for (int i = dropped; i < n; ++i) {
      const int32_t pos = i - dropped;
      EXPECT_EQ(map.NamedMapValueAt(pos), i);
      if (i % 3) {
        EXPECT_EQ(map.NameMapFindNth((u"N" + std::u16string(1, u'A' + i)).c_str(), 0), pos);
      }
    }
    const int firstRep = (dropped + 2) / 3 * 3;  // the first "rep" left
    EXPECT_EQ(map.NameMapFindNth(u"rep", 0), firstRep - dropped);
    EXPECT_EQ(map.NameMapFindNth(u"more", 0), n - dropped);
  }
  NamedMap<int, NameIndexKind::Unique, 4> small(true);
  EXPECT_FALSE(small.NamedMapReserve(5));  // beyond the largest capacity
  EXPECT_TRUE(small.NamedMapReserve(4));
}

// Keys of a reader's pool: one block per text (case kept: "X" and "x" are
// two keys), each a BSTR of its text, alive for as long as a map holds it
// (the pool's own references go with the pool); beyond the pool's room
// every name still gets a key of its own.
TEST(NameKeyPool, RepeatedNamesShareOneKey) {
  NameMap<int> a(true), b(true);
  NameMultiMap<int> c(true);
  {
    NameKeyPool pool;
    const std::u16string name = u"width";
    ASSERT_TRUE(a.NamedMapAdd(name.c_str(), 5, 1, &pool));
    ASSERT_TRUE(b.NamedMapAdd(u"widthx", 5, 2, &pool));  // the first five units
    ASSERT_TRUE(c.NamedMapAdd(u"Width", -1, 3, &pool));
    ASSERT_TRUE(c.NamedMapAdd(u"", -1, 4, &pool));
    ASSERT_TRUE(c.NamedMapAdd(nullptr, -1, 5, &pool));
    EXPECT_EQ(a.NamedMapKeyAt(0), b.NamedMapKeyAt(0));
    EXPECT_NE(a.NamedMapKeyAt(0), c.NamedMapKeyAt(0));
    EXPECT_NE(c.NamedMapKeyAt(1), nullptr);  // the empty name is a key, the null name none
    EXPECT_EQ(c.NamedMapKeyAt(2), nullptr);
    EXPECT_EQ(pool.NamesKept(), 3);
    // Many names: the first kMaxNames are kept, the others are copies.
    NameMap<int> many(true);
    for (int i = 0; i < NameKeyPool::kMaxNames + 40; ++i)
      ASSERT_TRUE(many.NamedMapAdd((u"name" + std::u16string(1, static_cast<char16_t>(0x4E00 + i))).c_str(), -1, int(i), &pool));
    EXPECT_EQ(pool.NamesKept(), NameKeyPool::kMaxNames);
    for (int i = 0; i < NameKeyPool::kMaxNames + 40; ++i)
      EXPECT_EQ(many.NameMapFind((u"NAME" + std::u16string(1, static_cast<char16_t>(0x4E00 + i))).c_str()), i);
  }
  // The pool is gone; the maps' keys live on and read as their texts.
  EXPECT_EQ(std::u16string(a.NamedMapKeyAt(0)), u"width");
  EXPECT_EQ(SysStringLen(b.NamedMapKeyAt(0)), 5u);
  EXPECT_EQ(std::u16string(c.NamedMapKeyAt(0)), u"Width");
  EXPECT_EQ(SysStringLen(c.NamedMapKeyAt(1)), 0u);
  ASSERT_TRUE(a.NamedMapRemoveAt(0));  // one holder lets go, the other still reads it
  EXPECT_EQ(b.NameMapFind(u"WIDTH"), 0);
  EXPECT_EQ(std::u16string(b.NamedMapKeyAt(0)), u"width");
}

// ---------------------------------------------------------------------------
// Name sets
// ---------------------------------------------------------------------------

TEST(NameSet, TakesEachNameOnceWithTheFirstByte) {
  NameMultiMap<int> children(true);
  for (const char16_t* n : {u"a", u"b", u"a"}) ASSERT_TRUE(children.NamedMapAdd(n, 0));
  ASSERT_TRUE(children.NamedMapAdd(nullptr, 0));
  ASSERT_TRUE(children.NamedMapAdd(nullptr, 0));
  NameSet set(true);
  ASSERT_TRUE(set.NamedMapAdd(u"B", 1));
  EXPECT_EQ(NameSetAddNames(set, children, 0), 2);  // "a" and the null name
  EXPECT_EQ(set.NamedMapGetSize(), 3);
  EXPECT_EQ(set.NamedMapValueAt(set.NameMapFind(u"b")), 1);
}

}  // namespace
