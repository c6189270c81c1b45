// Services other subsystems take from the runtime: objects published in the
// running-object table, holders looked up by name, the audio channel join,
// the rate meter's stamps, the module lock and the remembering
// critical-section guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include "runtime/autoobj.h"
#include "runtime/mediahelpers.h"
#include "runtime/module.h"
#include "runtime/namedholder.h"
#include "runtime/objtable.h"
#include "runtime/ratemeter.h"
#include "runtime/synchro.h"

namespace {

class Thing : public AutoObjBase<Thing, IUnknown> {};

struct Apartment {
  Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~Apartment() { CoUninitialize(); }
};

TEST(ObjectTable, PublishFindAndRevoke) {
  Apartment apartment;
  CAutoObj<Thing> thing(new Thing);
  DWORD cookie = 0;
  ASSERT_EQ(ObjectTableAdd(u"runtime test sender", thing.AutoObjPtr(), &cookie, ROTFLAGS_REGISTRATIONKEEPSALIVE), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(thing->RefCountGet(), 2);  // kept alive by the table

  IUnknown* found = nullptr;
  ASSERT_EQ(ObjectTableLookup(u"runtime test sender", &found), S_OK);
  EXPECT_EQ(found, static_cast<IUnknown*>(thing.AutoObjPtr()));
  found->Release();

  // The same name again: the table's answer is passed on.
  DWORD second = 0;
  EXPECT_EQ(ObjectTableAdd(u"runtime test sender", thing.AutoObjPtr(), &second, 0), MK_S_MONIKERALREADYREGISTERED);

  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  EXPECT_EQ(table->Revoke(second), S_OK);
  EXPECT_EQ(table->Revoke(cookie), S_OK);
  EXPECT_EQ(thing->RefCountGet(), 1);

  found = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(ObjectTableLookup(u"runtime test sender", &found), MK_E_UNAVAILABLE);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(ObjectTableLookup(u"x", nullptr), E_POINTER);
  EXPECT_EQ(ObjectTableAdd(u"x", nullptr, &cookie, 0), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
}

// Both map forms: the copy holds its own reference; an absent (or null)
// name empties the holder.
TEST(NamedHolderLookup, CopiesWithItsOwnReference) {
  auto* object = new Thing;
  NameMap<CAutoObj<Thing>> named(true);
  ASSERT_TRUE(named.NamedMapAdd(u"Processor", CAutoObj<Thing>(object)));
  std::map<std::u16string, CAutoObj<Thing>> ordered;
  ordered[u"Processor"] = CAutoObj<Thing>(object);
  EXPECT_EQ(object->RefCountGet(), 2);

  struct Case {
    const OLECHAR* name;
    bool found;
  };
  for (const Case& c : {Case{u"Processor", true}, Case{u"processor", true}, Case{u"other", false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "null");
    CAutoObj<Thing> held(new Thing);  // replaced or emptied
    NamedHolderLookup(named, c.name, held);
    EXPECT_EQ(held.AutoObjPtr() == object, c.found);
    EXPECT_EQ(held.AutoObjIsNull(), !c.found);
    if (c.found) {
      EXPECT_EQ(object->RefCountGet(), 3);
    }
  }
  // The ordered map compares names as they are.
  for (const Case& c : {Case{u"Processor", true}, Case{u"processor", false}, Case{nullptr, false}}) {
    CAutoObj<Thing> held;
    NamedHolderLookup(ordered, c.name, held);
    EXPECT_EQ(held.AutoObjPtr() == object, c.found);
  }
  EXPECT_EQ(object->RefCountGet(), 2);
}

TEST(AudioChannelsJoin, BySampleSize) {
  // 16 and 32 bits: copied, channel by channel.
  {
    const int16_t left[] = {1, 2, 3}, right[] = {-1, -2, -3};
    const void* planes[] = {left, right};
    int16_t out[7];
    out[6] = 99;
    ASSERT_TRUE(AudioChannelsJoin(16, 2, planes, 3, reinterpret_cast<BYTE*>(out)));
    EXPECT_EQ(std::vector<int16_t>(out, out + 7), (std::vector<int16_t>{1, -1, 2, -2, 3, -3, 99}));
  }
  for (const int bits : {32, -32}) {
    const int32_t a[] = {0x11111111, 0x22222222}, b[] = {0x33333333, 0x44444444}, c[] = {5, 6};
    const void* planes[] = {a, b, c};
    int32_t out[6];
    ASSERT_TRUE(AudioChannelsJoin(bits, 3, planes, 2, reinterpret_cast<BYTE*>(out)));
    EXPECT_EQ(std::vector<int32_t>(out, out + 6),
              (std::vector<int32_t>{0x11111111, 0x33333333, 5, 0x22222222, 0x44444444, 6}));
  }
  // 24 (and 20) bits: float planes packed into 3-byte samples, scaled by
  // 2^23 and clipped.
  struct Case {
    float in;
    int32_t out;     // of `in` (left channel)
    int32_t mirror;  // of -in (right channel)
  };
  const Case cases[] = {{0.0f, 0, 0},
                        {0.5f, 0x400000, -0x400000},
                        {-1.0f, -0x800000, 0x7FFFFF},
                        {1.0f, 0x7FFFFF, -0x800000},
                        {-2.0f, -0x800000, 0x7FFFFF},
                        {1.0f / 8388608.0f, 1, -1},
                        {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  for (const int bits : {24, 20}) {
    std::vector<float> left, right;
    for (const Case& c : cases) {
      left.push_back(c.in);
      right.push_back(-c.in);
    }
    const void* planes[] = {left.data(), right.data()};
    const size_t n = left.size();
    std::vector<BYTE> out(6 * n + 1, 0xAB);
    ASSERT_TRUE(AudioChannelsJoin(bits, 2, planes, n, out.data()));
    auto sample = [&](size_t i) {
      const int32_t v = out[3 * i] | out[3 * i + 1] << 8 | out[3 * i + 2] << 16;
      return v & 0x800000 ? v - 0x1000000 : v;
    };
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sample(2 * i), cases[i].out);
      EXPECT_EQ(sample(2 * i + 1), cases[i].mirror);
    }
    EXPECT_EQ(out[6 * n], 0xAB);  // two channels of n samples: 6n bytes
  }
  // Other sizes write nothing.
  const BYTE one[] = {1, 2};
  const void* planes[] = {one};
  BYTE out[2] = {7, 7};
  EXPECT_FALSE(AudioChannelsJoin(8, 1, planes, 2, out));
  EXPECT_FALSE(AudioChannelsJoin(48, 1, planes, 2, out));
  EXPECT_EQ(out[0], 7);
}

TEST(DrawRateMeter, KeepsAtMostTheLimitAndAThousand) {
  struct Case {
    int limit;
    int pushes;
    int held;
    // Then pushes at a lowered limit: each drops one stamp, not every excess one.
    int lowered = 0;
    int morePushes = 0;
    int heldAfter = 0;
  };
  for (const Case& c : {Case{5000, 1001, 1000}, Case{-3, 4, 0}, Case{2, 5, 2}, Case{1000, 3, 3},
                        Case{5, 5, 5, 2, 3, 5}}) {
    SCOPED_TRACE(c.limit);
    DrawRateMeter meter;
    int last = -1;
    for (int i = 0; i < c.pushes; ++i) last = meter.Push(c.limit);
    EXPECT_EQ(last, c.held);
    for (int i = 0; i < c.morePushes; ++i) EXPECT_EQ(meter.Push(c.lowered), c.heldAfter);
    const int held = c.morePushes > 0 ? c.heldAfter : c.held;
    EXPECT_EQ(meter.CountGet(), held);
    EXPECT_EQ(meter.StampsGet().size(), static_cast<size_t>(held));
    meter.Clear();
    EXPECT_EQ(meter.CountGet(), 0);
  }
}

struct TestModule : ATL::CAtlModule {};

TEST(ModuleLock, HoldsTheModulesLockCount) {
  {
    ModuleLock nothing;  // no module object: nothing to hold
  }
  TestModule module;
  EXPECT_EQ(module.GetLockCount(), 0);
  {
    ModuleLock a;
    ModuleLock b;
    EXPECT_EQ(module.GetLockCount(), 2);
  }
  EXPECT_EQ(module.GetLockCount(), 0);
}

// Whether another thread can enter the section now.
bool FreeForOthers(CRITICAL_SECTION& section) {
  bool free = false;
  std::thread([&] {
    free = TryEnterCriticalSection(&section) != FALSE;
    if (free) LeaveCriticalSection(&section);
  }).join();
  return free;
}

TEST(CritSecRef, RemembersLeavesOnceAndAtScopeEnd) {
  CRITICAL_SECTION a, b;
  InitializeCriticalSection(&a);
  InitializeCriticalSection(&b);
  {
    CritSecRef guard;
    CritSecLockRef(guard, &a);
    EXPECT_FALSE(FreeForOthers(a));
    CritSecLockRef(guard, &b);  // moves on: the first section is left
    EXPECT_TRUE(FreeForOthers(a));
    EXPECT_FALSE(FreeForOthers(b));
    CritSecUnlockRef(guard);
    CritSecUnlockRef(guard);  // once only
    EXPECT_TRUE(FreeForOthers(b));
    CritSecLockRef(guard, nullptr);
    CritSecLockRef(guard, &a);
  }
  EXPECT_TRUE(FreeForOthers(a));  // left at the end of the scope
  DeleteCriticalSection(&b);
  DeleteCriticalSection(&a);
}

}  // namespace
