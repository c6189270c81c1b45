// The garbage-collected named-object cache.
#include "runtime/objcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_made{0}, g_gone{0};

struct Processor : AutoObjBaseGC<Processor, IUnknown> {
  Processor() { ++g_made; }
  ~Processor() override { ++g_gone; }
};

// A cache whose own sweep never removes anything (its minimum is out of
// reach), so that the tests sweep by hand with the limits they choose.
struct Cache : CNamedPtrMap_GC<Processor> {
  Cache() : CNamedPtrMap_GC<Processor>(1 << 20, 1 << 20, 30000000) {}
};

constexpr LONGLONG kNeverIdle = 1LL << 50;

std::u16string Name(int i) { return u"p" + std::u16string(1, static_cast<char16_t>(u'A' + i)); }

void Fill(Cache& cache, int n) {
  for (int i = 0; i < n; ++i) {
    CAutoObj<Processor> h;
    cache.NamedObjectGet(h, Name(i).c_str(), true, false);
    ASSERT_FALSE(h.AutoObjIsNull());
  }
}

TEST(NamedObjectCache, GetCreateAndNames) {
  Cache cache;
  CAutoObj<Processor> a, b, none;
  cache.NamedObjectGet(none, u"absent", false, false);
  EXPECT_TRUE(none.AutoObjIsNull());
  EXPECT_EQ(cache.CountGet(), 0);

  cache.NamedObjectGet(a, u"Video", true, false);
  cache.NamedObjectGet(b, u"VIDEO", true, false);  // names ignore letter case
  EXPECT_EQ(a.AutoObjPtr(), b.AutoObjPtr());
  EXPECT_EQ(a->RefCountGet(), 3);  // the map's and the two holders'

  cache.NamedObjectGet(none, u"", true, false);  // empty name without force
  EXPECT_TRUE(none.AutoObjIsNull());
  cache.NamedObjectGet(none, nullptr, true, true);  // forced: the empty name
  EXPECT_FALSE(none.AutoObjIsNull());
  EXPECT_EQ(cache.CountGet(), 2);

  cache.NamedObjectGetOrCreate(b, u"video", false, false, 5000000);
  EXPECT_EQ(b->KeepTimeGet(), 5000000);

  // Named after the calling thread; the same thread gets the same object.
  CAutoObj<Processor> t1, t2;
  ProcessorForThreadGet(cache, t1, nullptr, true, 0);
  ProcessorForThreadGet(cache, t2, u"", true, 0);
  EXPECT_EQ(t1.AutoObjPtr(), t2.AutoObjPtr());
  OLECHAR expected[16];
  swprintf(expected, 16, u"0x%08X", GetCurrentThreadId());
  CAutoObj<Processor> byName;
  cache.NamedObjectGet(byName, expected, false, false);
  EXPECT_EQ(byName.AutoObjPtr(), t1.AutoObjPtr());
  std::thread([&] {
    CAutoObj<Processor> other;
    ProcessorForThreadGet(cache, other, nullptr, true, 0);
    EXPECT_NE(other.AutoObjPtr(), t1.AutoObjPtr());
  }).join();
}

TEST(NamedObjectCache, ConcurrentRequestsShareOneObject) {
  Cache cache;
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<Processor*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      CAutoObj<Processor> h;
      cache.NamedObjectGet(h, u"shared", true, false);
      got[t] = h.AutoObjPtr();
    });
  }
  for (auto& th : threads) th.join();
  for (Processor* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(cache.CountGet(), 1);
}

TEST(NamedObjectCache, SweepRules) {
  struct Case {
    const char* name;
    int entries;
    int held;  // index of an entry a caller keeps, -1 for none
    int minCount, maxCount;
    LONGLONG idle;
    int left;
    int firstLeft;  // the oldest entry that must remain
  };
  const Case cases[] = {
      {"size rule drops the least recently used", 17, -1, 3, 16, kNeverIdle, 16, 1},
      {"idle rule down to the minimum", 6, -1, 3, 16, 0, 3, 3},
      {"at or below the minimum nothing goes", 3, -1, 3, 16, 0, 3, 0},
      {"a held entry is not idle", 6, 0, 0, 16, 0, 1, 0},
      {"a held entry goes last by size", 17, 0, 3, 16, kNeverIdle, 16, 0},
  };
  for (const Case& c : cases) {
    Cache cache;
    Fill(cache, c.entries);
    CAutoObj<Processor> keep;
    if (c.held >= 0) cache.NamedObjectGet(keep, Name(c.held).c_str(), false, false);
    cache.CacheSweep(c.minCount, c.maxCount, c.idle);
    EXPECT_EQ(cache.CountGet(), c.left) << c.name;
    CAutoObj<Processor> probe;
    cache.NamedObjectGet(probe, Name(c.firstLeft).c_str(), false, false);
    EXPECT_FALSE(probe.AutoObjIsNull()) << c.name;
    if (c.firstLeft > 0) {
      cache.NamedObjectGet(probe, Name(c.firstLeft - 1).c_str(), false, false);
      if (c.held != c.firstLeft - 1) {
        EXPECT_TRUE(probe.AutoObjIsNull()) << c.name;
      }
    }
  }
}

// The sweep itself is no use of an object: after a sweep that removed
// nothing, every object still shows its own last use, so the idle rule can
// fire on a later sweep.
TEST(NamedObjectCache, SweepDoesNotTouchLastUse) {
  Cache cache;
  Fill(cache, 5);
  std::vector<LONGLONG> before;
  for (int i = 0; i < 5; ++i) {
    CAutoObj<Processor> h;
    cache.NamedObjectGet(h, Name(i).c_str(), false, false);
    Processor* p = h.AutoObjPtr();
    h.AutoObjRelease();
    before.push_back(p->LastUseGet());
  }
  EXPECT_EQ(cache.CacheSweep(5, 16, 0), 0);  // at the minimum: nothing
  EXPECT_EQ(cache.CacheSweep(0, 16, kNeverIdle), 0);  // nothing idle yet
  std::vector<Cache::Entry> entries;
  cache.CacheCollect(entries, -1);
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i].expiry, before[i]) << i;
  EXPECT_EQ(cache.CacheSweep(0, 16, 0), 5);
}

TEST(NamedObjectCache, DestructionReleasesEverything) {
  g_made = g_gone = 0;
  CAutoObj<Processor> kept;
  {
    Cache cache;
    Fill(cache, 4);
    cache.NamedObjectGet(kept, Name(2).c_str(), false, false);
    std::vector<Cache::Entry> entries;
    cache.CacheCollect(entries, 1);  // only the objects nobody else holds
    EXPECT_EQ(entries.size(), 3u);
  }
  EXPECT_EQ(g_made, 4);
  EXPECT_EQ(g_gone, 3);  // the one a caller holds lives on
  kept.AutoObjRelease();
  EXPECT_EQ(g_gone, 4);
}

}  // namespace

namespace {

// An object whose destruction (run by the sweep that drops it) waits until
// the test lets it go.
HANDLE g_inDestructor = nullptr;
HANDLE g_letGo = nullptr;
std::atomic<int> g_slowGone{0};
struct SlowProcessor : AutoObjBaseGC<SlowProcessor, IUnknown> {
  ~SlowProcessor() override {
    SetEvent(g_inDestructor);
    WaitForSingleObject(g_letGo, INFINITE);
    ++g_slowGone;
  }
};

// The cache's own sweep, with limits that drop every entry at once.
TEST(NamedObjectCache, DestructionWaitsForARunningSweep) {
  g_inDestructor = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* cache = new CNamedPtrMap_GC<SlowProcessor>(0, 0, 1LL << 50);
  {
    CAutoObj<SlowProcessor> h;
    cache->NamedObjectGet(h, u"slow", true, false);
    ASSERT_FALSE(h.AutoObjIsNull());
  }
  cache->SweepThread().ThreadSignal(nullptr, -1);  // sweep now
  ASSERT_EQ(WaitForSingleObject(g_inDestructor, INFINITE), WAIT_OBJECT_0);

  HANDLE destroyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread destroyer([&] {
    delete cache;
    SetEvent(destroyed);
  });
  // The sweep is still inside: the destruction must not end before it.
  EXPECT_EQ(WaitForSingleObject(destroyed, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(g_letGo);
  destroyer.join();
  EXPECT_EQ(g_slowGone, 1);
  CloseHandle(destroyed);
  CloseHandle(g_letGo);
  CloseHandle(g_inDestructor);
}

// The drawing cache's sweep: entries held only by the map go, entries held
// elsewhere too stay, and the walk goes on past each erased entry.
TEST(ObjectMapSweep, ErasesWhatOnlyTheMapHolds) {
  struct Case {
    const char* held;  // per entry: 'x' held elsewhere too, '.' only by the map
    const char* left;  // the entries that stay
  } cases[] = {
      {"xxx", "abc"}, {"...", ""}, {".x.", "b"}, {"x..x", "ad"}, {"", ""},
  };
  for (const Case& k : cases) {
    const int before = g_gone;
    std::map<std::string, CAutoObj<Processor>> map;
    std::vector<CAutoObj<Processor>> elsewhere;
    for (int i = 0; k.held[i]; ++i) {
      CAutoObj<Processor> h(new Processor);
      map[std::string(1, static_cast<char>('a' + i))] = h;
      if (k.held[i] == 'x') elsewhere.push_back(h);
    }
    ObjectMapSweep(map);
    std::string left;
    for (const auto& [name, holder] : map) left += name;
    EXPECT_EQ(left, k.left) << k.held;
    EXPECT_EQ(g_gone - before, static_cast<int>(std::string(k.held).size() - std::string(k.left).size())) << k.held;
  }
  // An empty holder holds nothing and goes too.
  std::map<int, CAutoObj<Processor>> withEmpty;
  withEmpty[1];
  ObjectMapSweep(withEmpty);
  EXPECT_TRUE(withEmpty.empty());
}

}  // namespace
