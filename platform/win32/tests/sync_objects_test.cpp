// Events, mutexes, semaphores and the wait functions.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"

using namespace synctest;

namespace {

// ---------------------------------------------------------------- events

struct ReleaseCase {
  const char* name;
  BOOL manual;
  int waiters;
  size_t waitersLeftAfterOneSet;
  bool signalledAfterSet;
};

class EventRelease : public ::testing::TestWithParam<ReleaseCase> {};

// One SetEvent hands an auto-reset event to exactly one registered waiter
// (and leaves it reset); a manual-reset event releases all and stays set.
TEST_P(EventRelease, OneSetReleasesTheRightWaiters) {
  const ReleaseCase& c = GetParam();
  Handle e(CreateEventW(nullptr, c.manual, FALSE, nullptr));
  Handle released(CreateSemaphoreW(nullptr, 0, 100, nullptr));
  std::vector<std::thread> threads;
  for (int i = 0; i < c.waiters; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      ReleaseSemaphore(released, 1, nullptr);
    });
  }
  AwaitWaiters(e, c.waiters);
  ASSERT_TRUE(SetEvent(e));
  // The hand-over happens inside SetEvent: no waiting needed to see it.
  EXPECT_EQ(Waiters(e), c.waitersLeftAfterOneSet);
  EXPECT_EQ(IsSignalled(e), c.signalledAfterSet);
  const int releasedNow = c.waiters - static_cast<int>(c.waitersLeftAfterOneSet);
  for (int i = 0; i < releasedNow; ++i) EXPECT_EQ(WaitForSingleObject(released, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(released, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (size_t i = 0; i < c.waitersLeftAfterOneSet; ++i) SetEvent(e);
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Events, EventRelease,
                         ::testing::Values(ReleaseCase{"auto", FALSE, 4, 3, false},
                                           ReleaseCase{"manual", TRUE, 4, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PulseCase {
  const char* name;
  BOOL manual;
  BOOL initiallySet;
  int waiters;
  size_t waitersLeft;
};

class EventPulse : public ::testing::TestWithParam<PulseCase> {};

// PulseEvent releases the threads waiting at that moment (one for
// auto-reset) and always leaves the event reset.
TEST_P(EventPulse, ReleasesCurrentWaitersAndLeavesReset) {
  const PulseCase& c = GetParam();
  Handle e(CreateEventW(nullptr, c.manual, c.initiallySet, nullptr));
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < c.waiters; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      ++woke;
    });
  }
  AwaitWaiters(e, c.waiters);
  ASSERT_TRUE(PulseEvent(e));
  EXPECT_EQ(Waiters(e), c.waitersLeft);
  EXPECT_FALSE(IsSignalled(e));
  AwaitTrue([&] { return woke.load() == c.waiters - static_cast<int>(c.waitersLeft); });
  // A thread that starts waiting after the pulse is not released by it.
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (size_t i = 0; i < c.waitersLeft; ++i) SetEvent(e);
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Events, EventPulse,
                         ::testing::Values(PulseCase{"auto_three_waiters", FALSE, FALSE, 3, 2},
                                           PulseCase{"manual_three_waiters", TRUE, FALSE, 3, 0},
                                           PulseCase{"set_without_waiters", TRUE, TRUE, 0, 0},
                                           PulseCase{"auto_set_without_waiters", FALSE, TRUE, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pulse and a thread waiting for all of several objects: the thread is
// released when every other object is signalled at the moment of the
// pulse, and then takes them all; otherwise the pulse passes it by. A
// thread waiting for the event alone, registered behind it, gets the pulse
// when the wait-all thread cannot (auto-reset) or as well (manual).
enum class Other { AutoEventSet, AutoEventReset, FreeMutex, OwnedMutex };

struct PulseAllCase {
  const char* name;
  BOOL manual;
  Other other;
  bool singleWaiterBehind;
  bool waitAllReleased;
  bool singleReleased;
};

class EventPulseWaitAll : public ::testing::TestWithParam<PulseAllCase> {};

TEST_P(EventPulseWaitAll, ReleasesWaitAllWhenTheOthersAreSignalled) {
  const PulseAllCase& c = GetParam();
  Handle e(CreateEventW(nullptr, c.manual, FALSE, nullptr));
  const bool isMutex = c.other == Other::FreeMutex || c.other == Other::OwnedMutex;
  Handle other(isMutex ? CreateMutexW(nullptr, c.other == Other::OwnedMutex, nullptr)
                       : CreateEventW(nullptr, FALSE, c.other == Other::AutoEventSet, nullptr));
  std::atomic<int> waitAllResult{-1};
  std::atomic<int> singleResult{-1};
  std::atomic<bool> ownsMutex{false};
  std::thread waitAll([&] {
    const HANDLE both[] = {other, e};
    DWORD r = WaitForMultipleObjects(2, both, TRUE, INFINITE);
    if (isMutex && r == WAIT_OBJECT_0) ownsMutex = ReleaseMutex(other) != FALSE;
    waitAllResult = static_cast<int>(r);
  });
  AwaitWaiters(e, 1);
  std::thread single;
  if (c.singleWaiterBehind) {
    single = std::thread([&] { singleResult = static_cast<int>(WaitForSingleObject(e, INFINITE)); });
    AwaitWaiters(e, 2);
  }
  ASSERT_TRUE(PulseEvent(e));
  // The release happens inside PulseEvent: a released wait-all waiter is off
  // every object's list when it returns.
  const size_t left = (c.waitAllReleased ? 0 : 1) + (c.singleWaiterBehind && !c.singleReleased ? 1 : 0);
  EXPECT_EQ(Waiters(e), left);
  EXPECT_FALSE(IsSignalled(e)) << "a pulse leaves the event reset";
  const bool waitAllGone = Waiters(other) == 0;
  EXPECT_EQ(waitAllGone, c.waitAllReleased);
  if (waitAllGone) {
    AwaitTrue([&] { return waitAllResult.load() >= 0; });
    EXPECT_EQ(waitAllResult.load(), static_cast<int>(WAIT_OBJECT_0));
    if (isMutex) {
      EXPECT_TRUE(ownsMutex.load()) << "the waiter was given the mutex";
    } else {
      EXPECT_FALSE(IsSignalled(other)) << "the waiter took the auto-reset event";
    }
  } else {
    EXPECT_EQ(waitAllResult.load(), -1);
  }
  if (c.singleReleased && Waiters(e) == left) {
    AwaitTrue([&] { return singleResult.load() >= 0; });
    EXPECT_EQ(singleResult.load(), static_cast<int>(WAIT_OBJECT_0));
  }
  // Let the rest go.
  if (!waitAllGone) {
    if (c.other == Other::OwnedMutex) {
      ASSERT_TRUE(ReleaseMutex(other));
    } else if (!isMutex) {
      SetEvent(other);
    }
  }
  while (waitAllResult.load() < 0 || (c.singleWaiterBehind && singleResult.load() < 0)) {
    SetEvent(e);
    std::this_thread::yield();
  }
  waitAll.join();
  if (single.joinable()) single.join();
  EXPECT_EQ(waitAllResult.load(), static_cast<int>(WAIT_OBJECT_0));
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventPulseWaitAll,
    ::testing::Values(PulseAllCase{"manual_other_set", TRUE, Other::AutoEventSet, false, true, false},
                      PulseAllCase{"manual_other_reset", TRUE, Other::AutoEventReset, false, false, false},
                      PulseAllCase{"manual_free_mutex", TRUE, Other::FreeMutex, false, true, false},
                      PulseAllCase{"manual_mutex_owned_elsewhere", TRUE, Other::OwnedMutex, false, false, false},
                      PulseAllCase{"manual_other_set_single_behind", TRUE, Other::AutoEventSet, true, true, true},
                      PulseAllCase{"manual_other_reset_single_behind", TRUE, Other::AutoEventReset, true, false, true},
                      PulseAllCase{"auto_other_set_single_behind", FALSE, Other::AutoEventSet, true, true, false},
                      PulseAllCase{"auto_other_reset_single_behind", FALSE, Other::AutoEventReset, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Events, ExFlagsAndResetOfAutoEventBySuccessfulWait) {
  Handle manual(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, 0));
  EXPECT_TRUE(IsSignalled(manual));
  EXPECT_TRUE(IsSignalled(manual));
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_FALSE(IsSignalled(manual));
  Handle autoEvent(CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, 0));
  EXPECT_TRUE(IsSignalled(autoEvent));
  EXPECT_FALSE(IsSignalled(autoEvent));
  SetLastError(0);
  EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x100, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Events, NamedEventsShareOneObject) {
  SetLastError(12345);
  Handle first(CreateEventW(nullptr, TRUE, FALSE, u"caldre-test-named"));
  ASSERT_NE(first.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Handle second(CreateEventW(nullptr, FALSE, TRUE, u"caldre-test-named"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(IsSignalled(second)) << "the existing object keeps its own state";
  Handle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\caldre-test-named"));
  ASSERT_NE(opened.h, nullptr);
  SetEvent(opened);
  EXPECT_TRUE(IsSignalled(first));
  EXPECT_TRUE(IsSignalled(second)) << "manual reset, as created first";

  struct Bad {
    LPCWSTR name;
    DWORD error;
  };
  const Bad bad[] = {{u"caldre-test-missing", ERROR_FILE_NOT_FOUND},
                     {u"caldre-test-NAMED", ERROR_FILE_NOT_FOUND},  // names are case-sensitive
                     {u"Global\\caldre-test-named", ERROR_FILE_NOT_FOUND},
                     {u"caldre\\test", ERROR_PATH_NOT_FOUND}};
  for (const Bad& b : bad) {
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, b.name), nullptr);
    EXPECT_EQ(GetLastError(), b.error);
  }

  // A name belongs to one kind of object.
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"caldre-test-named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // The name is free again once every handle is closed.
  CloseHandle(first.h);
  CloseHandle(second.h);
  CloseHandle(opened.h);
  first.h = second.h = opened.h = nullptr;
  Handle again(CreateEventW(nullptr, FALSE, FALSE, u"caldre-test-named"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(IsSignalled(again));
}

// ---------------------------------------------------------------- mutexes

TEST(Mutexes, RecursionAndOwnership) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // depth 2
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // depth 3

  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  });
  other.join();

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m)) << i;
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  std::thread taker([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  taker.join();
}

TEST(Mutexes, ReleaseHandsOverToOneWaiter) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  Handle proceed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
      int now = ++inside;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      WaitForSingleObject(proceed, INFINITE);
      --inside;
      EXPECT_TRUE(ReleaseMutex(m));
    });
  }
  AwaitWaiters(m, 3);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(Waiters(m), 2u);
  SetEvent(proceed);
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
}

struct AbandonCase {
  const char* name;
  bool waiterBlockedFirst;  // the waiter is registered before the owner ends
  bool inWaitAny;           // the mutex is index 1 of a wait-any
};

class MutexAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(MutexAbandon, OwnerEndingGivesWaitAbandonedOnce) {
  const AbandonCase& c = GetParam();
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle other(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread owner([&] {
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);  // depth 2, never released
    SetEvent(owned);
    WaitForSingleObject(finish, INFINITE);
  });
  WaitForSingleObject(owned, INFINITE);

  DWORD result = 0;
  std::thread waiter([&] {
    HANDLE both[] = {other, m};
    result = c.inWaitAny ? WaitForMultipleObjects(2, both, FALSE, INFINITE) : WaitForSingleObject(m, INFINITE);
    // The abandoned mutex now belongs to this thread, once.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
  });
  if (c.waiterBlockedFirst) AwaitWaiters(m, 1);
  SetEvent(finish);
  owner.join();
  waiter.join();
  EXPECT_EQ(result, WAIT_ABANDONED_0 + (c.inWaitAny ? 1u : 0u));
  // The abandonment is reported to one acquirer only.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

INSTANTIATE_TEST_SUITE_P(Mutexes, MutexAbandon,
                         ::testing::Values(AbandonCase{"blocked_single", true, false},
                                           AbandonCase{"later_single", false, false},
                                           AbandonCase{"blocked_wait_any", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- semaphores

TEST(Semaphores, CreationLimits) {
  struct Case {
    LONG initial, maximum;
    bool ok;
  };
  const Case cases[] = {{0, 1, true}, {5, 5, true}, {0, 0, false}, {-1, 3, false}, {4, 3, false}, {0, -2, false}};
  for (const Case& c : cases) {
    SetLastError(0);
    HANDLE h = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
    EXPECT_EQ(h != nullptr, c.ok) << c.initial << "/" << c.maximum;
    if (h) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }
}

TEST(Semaphores, ReleaseCountsAndLimits) {
  Handle s(CreateSemaphoreW(nullptr, 1, 3, nullptr));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  // Passing the maximum fails and changes nothing.
  SetLastError(0);
  previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(previous, -1);
  for (LONG bad : {0, -1}) {
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, bad, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
}

TEST(Semaphores, ReleaseOfNWakesNWaiters) {
  Handle s(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&] { EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0); });
  AwaitWaiters(s, 5);
  EXPECT_TRUE(ReleaseSemaphore(s, 3, nullptr));
  EXPECT_EQ(Waiters(s), 2u);
  EXPECT_TRUE(ReleaseSemaphore(s, 2, nullptr));
  for (auto& t : threads) t.join();
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// ---------------------------------------------------------------- waits

struct AnyCase {
  const char* name;
  std::vector<int> signalled;
  DWORD expected;
};

class WaitAny : public ::testing::TestWithParam<AnyCase> {};

// With several objects signalled, the lowest index wins, and only that one
// is taken.
TEST_P(WaitAny, LowestSignalledIndexWins) {
  const AnyCase& c = GetParam();
  std::vector<Handle> events(6);
  std::vector<HANDLE> raw;
  for (auto& e : events) {
    e.h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    raw.push_back(e.h);
  }
  for (int i : c.signalled) SetEvent(raw[i]);
  EXPECT_EQ(WaitForMultipleObjects(6, raw.data(), FALSE, 0), c.expected);
  for (int i : c.signalled) {
    EXPECT_EQ(IsSignalled(raw[i]), WAIT_OBJECT_0 + static_cast<DWORD>(i) != c.expected) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitAny,
                         ::testing::Values(AnyCase{"none", {}, WAIT_TIMEOUT}, AnyCase{"last", {5}, WAIT_OBJECT_0 + 5},
                                           AnyCase{"three", {4, 1, 3}, WAIT_OBJECT_0 + 1},
                                           AnyCase{"first_and_last", {5, 0}, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Waits, BlockedWaitAnyGetsTheObjectSignalled) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  HANDLE both[] = {a, b};
  DWORD result = 0;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
  AwaitWaiters(a, 1);
  AwaitWaiters(b, 1);
  ReleaseSemaphore(b, 1, nullptr);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Waiters(a), 0u) << "the other registration is removed";
  EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "taken once";
}

// Wait-all takes nothing until it can take everything: while the
// semaphore is empty the mutex stays free for others.
TEST(Waits, WaitAllNeverHoldsPartOfItsObjects) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle s(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    HANDLE both[] = {m, s};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    acquired = true;
    WaitForSingleObject(done, INFINITE);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  AwaitWaiters(m, 1);
  AwaitWaiters(s, 1);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "the waiter took the mutex alone";
    ASSERT_TRUE(ReleaseMutex(m));
  }
  EXPECT_FALSE(acquired.load());
  ReleaseSemaphore(s, 1, nullptr);
  AwaitTrue([&] { return acquired.load(); });
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "now both are held";
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(done);
  waiter.join();
}

TEST(Waits, WaitAllPollLeavesSignalledObjectsAlone) {
  Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(IsSignalled(a)) << "not consumed by the failed wait-all";
  SetEvent(a);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_FALSE(IsSignalled(b));
}

// Under contention, every unit of S1 and S2 is accounted for: wait-all
// takes one of each or none, and competes fairly with single waits.
TEST(Waits, WaitAllIsAtomicUnderContention) {
  constexpr int kRounds = 3000;
  Handle s1(CreateSemaphoreW(nullptr, 0, kRounds, nullptr));
  Handle s2(CreateSemaphoreW(nullptr, 0, kRounds, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> all{0}, single{0};
  std::thread allWaiter([&] {
    HANDLE both[] = {s1, s2};
    while (!stop) {
      DWORD r = WaitForMultipleObjects(2, both, TRUE, 1);
      if (r == WAIT_OBJECT_0) {
        ++all;
      } else {
        ASSERT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
      }
    }
  });
  std::thread singleWaiter([&] {
    while (!stop) {
      DWORD r = WaitForSingleObject(s1, 1);
      if (r == WAIT_OBJECT_0) ++single;
    }
  });
  std::thread producer1([&] {
    for (int i = 0; i < kRounds; ++i) ReleaseSemaphore(s1, 1, nullptr);
  });
  std::thread producer2([&] {
    for (int i = 0; i < kRounds; ++i) ReleaseSemaphore(s2, 1, nullptr);
  });
  producer1.join();
  producer2.join();
  stop = true;
  allWaiter.join();
  singleWaiter.join();
  int left1 = 0, left2 = 0;
  while (WaitForSingleObject(s1, 0) == WAIT_OBJECT_0) ++left1;
  while (WaitForSingleObject(s2, 0) == WAIT_OBJECT_0) ++left2;
  EXPECT_EQ(all + single + left1, kRounds);
  EXPECT_EQ(all + left2, kRounds);
}

// Grants race with time-outs: a unit handed to a waiter that is giving up
// must still be counted by that waiter, and no unit is taken twice.
TEST(Waits, WaitAnyGrantsRacingTimeoutsLoseNothing) {
  constexpr int kRounds = 4000;
  Handle a(CreateSemaphoreW(nullptr, 0, kRounds, nullptr));
  Handle b(CreateSemaphoreW(nullptr, 0, kRounds, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> gotA{0}, gotB{0};
  auto objectA = caldre::win32::LookupHandle(a);
  auto objectB = caldre::win32::LookupHandle(b);
  caldre::win32::Waitable* both[] = {objectA->AsWaitable(), objectB->AsWaitable()};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      for (int64_t wait = 1000; !stop; wait = wait % 20000 + 1000) {
        // Deadlines of microseconds: most waits register and then time out
        // just as a release arrives.
        DWORD r = caldre::win32::WaitForWaitables(both, 2, false, caldre::win32::MonotonicNs() + wait, false);
        if (r == WAIT_OBJECT_0) {
          ++gotA;
        } else if (r == WAIT_OBJECT_0 + 1) {
          ++gotB;
        } else {
          ASSERT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
        }
      }
    });
  }
  std::thread producerA([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(ReleaseSemaphore(a, 1, nullptr));
  });
  std::thread producerB([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(ReleaseSemaphore(b, 1, nullptr));
  });
  producerA.join();
  producerB.join();
  stop = true;
  for (auto& c : consumers) c.join();
  int leftA = 0, leftB = 0;
  while (WaitForSingleObject(a, 0) == WAIT_OBJECT_0) ++leftA;
  while (WaitForSingleObject(b, 0) == WAIT_OBJECT_0) ++leftB;
  EXPECT_EQ(gotA + leftA, kRounds);
  EXPECT_EQ(gotB + leftB, kRounds);
  EXPECT_EQ(Waiters(a), 0u);
  EXPECT_EQ(Waiters(b), 0u);
}

TEST(Waits, ParameterErrors) {
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  Handle dupOwner(dup);
  std::vector<HANDLE> many(65, e.h);
  std::vector<Handle> distinct(64);
  std::vector<HANDLE> sixtyFour;
  for (auto& d : distinct) {
    d.h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    sixtyFour.push_back(d.h);
  }
  HANDLE sameTwice[] = {e, e};
  HANDLE sameObject[] = {e, dup};
  HANDLE withBad[] = {e, reinterpret_cast<HANDLE>(uintptr_t{0x7777770})};

  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD result;
    DWORD error;
  };
  const Case cases[] = {
      {"zero handles", 0, sixtyFour.data(), FALSE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"65 handles", 65, many.data(), FALSE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"64 handles any", 64, sixtyFour.data(), FALSE, WAIT_OBJECT_0, 0},
      {"64 handles all", 64, sixtyFour.data(), TRUE, WAIT_OBJECT_0, 0},
      {"same handle twice, all", 2, sameTwice, TRUE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"same object twice, all", 2, sameObject, TRUE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"same handle twice, any", 2, sameTwice, FALSE, WAIT_OBJECT_0, 0},
      {"invalid handle among valid", 2, withBad, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
      {"null array", 2, nullptr, FALSE, WAIT_FAILED, ERROR_NOACCESS},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), c.result) << c.name;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
}

// Every call on a bad handle fails cleanly with ERROR_INVALID_HANDLE.
TEST(Waits, InvalidHandlesAreReportedNotFollowed) {
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct BadHandle {
    const char* name;
    HANDLE h;
  };
  const BadHandle handles[] = {{"null", nullptr},
                               {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
                               {"closed", closed},
                               {"garbage", reinterpret_cast<HANDLE>(uintptr_t{0xDEAD0000})}};
  struct Call {
    const char* name;
    bool (*fails)(HANDLE);
  };
  const Call calls[] = {
      {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
      {"WaitForSingleObjectEx", [](HANDLE h) { return WaitForSingleObjectEx(h, INFINITE, TRUE) == WAIT_FAILED; }},
      {"WaitForMultipleObjects", [](HANDLE h) { return WaitForMultipleObjects(1, &h, TRUE, INFINITE) == WAIT_FAILED; }},
      {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
      {"ResetEvent", [](HANDLE h) { return !ResetEvent(h); }},
      {"PulseEvent", [](HANDLE h) { return !PulseEvent(h); }},
      {"ReleaseMutex", [](HANDLE h) { return !ReleaseMutex(h); }},
      {"ReleaseSemaphore", [](HANDLE h) { return !ReleaseSemaphore(h, 1, nullptr); }},
      {"CancelWaitableTimer", [](HANDLE h) { return !CancelWaitableTimer(h); }},
      {"SetWaitableTimer",
       [](HANDLE h) {
         LARGE_INTEGER due;
         due.QuadPart = -1;
         return !SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE);
       }},
      {"SignalObjectAndWait", [](HANDLE h) { return SignalObjectAndWait(h, h, 0, FALSE) == WAIT_FAILED; }},
  };
  for (const Call& call : calls) {
    for (const BadHandle& bad : handles) {
      SetLastError(0);
      EXPECT_TRUE(call.fails(bad.h)) << call.name << " " << bad.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << call.name << " " << bad.name;
    }
  }
  // A handle of the wrong kind.
  const std::pair<const char*, bool> wrongKind[] = {
      {"SetEvent(mutex)", !SetEvent(mutex)},
      {"ReleaseMutex(event)", !ReleaseMutex(event)},
      {"ReleaseSemaphore(event)", !ReleaseSemaphore(event, 1, nullptr)},
      {"CancelWaitableTimer(event)", !CancelWaitableTimer(event)},
  };
  for (const auto& [name, failed] : wrongKind) EXPECT_TRUE(failed) << name;
  // A handle of another kind is an invalid handle for the call.
  struct WrongKind {
    const char* name;
    BOOL (*call)(HANDLE);
    HANDLE h;
  };
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  const WrongKind kinds[] = {
      {"SetEvent(mutex)", [](HANDLE h) { return SetEvent(h); }, mutex},
      {"ResetEvent(semaphore)", [](HANDLE h) { return ResetEvent(h); }, semaphore},
      {"PulseEvent(mutex)", [](HANDLE h) { return PulseEvent(h); }, mutex},
      {"ReleaseMutex(event)", [](HANDLE h) { return ReleaseMutex(h); }, event},
      {"ReleaseSemaphore(mutex)", [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr); }, mutex},
      {"CancelWaitableTimer(semaphore)", [](HANDLE h) { return CancelWaitableTimer(h); }, semaphore},
  };
  for (const WrongKind& k : kinds) {
    SetLastError(0);
    EXPECT_FALSE(k.call(k.h)) << k.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << k.name;
  }
  // The objects behind them are untouched.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Waits, SignalObjectAndWaitHandsOver) {
  Handle request(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle reply(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread server([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(WaitForSingleObject(request, INFINITE), WAIT_OBJECT_0);
      SetEvent(reply);
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(SignalObjectAndWait(request, reply, INFINITE, FALSE), WAIT_OBJECT_0);
  server.join();

  // Releasing a mutex that is not ours fails before any wait.
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  SetLastError(0);
  EXPECT_EQ(SignalObjectAndWait(m, reply, INFINITE, FALSE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Waits, TimeoutsExpire) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {e, e};
  EXPECT_EQ(WaitForSingleObject(e, 5), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(Waiters(e), 0u);
}

// ---------------------------------------------------------------- APCs

std::atomic<DWORD> g_apcThread{0};
std::atomic<int> g_apcRuns{0};

void CALLBACK CountingApc(ULONG_PTR data) {
  g_apcThread = GetCurrentThreadId();
  g_apcRuns += static_cast<int>(data);
}

// An APC runs only inside an alertable wait of its thread, and ends that
// wait with WAIT_IO_COMPLETION.
TEST(Apcs, RunOnlyInAlertableWaits) {
  g_apcRuns = 0;
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle queued(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD tid = 0;
  HANDLE self = nullptr;
  std::thread t([&] {
    tid = GetCurrentThreadId();
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    SetEvent(queued);
    // Not alertable: the APC queued meanwhile does not run.
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_apcRuns.load(), 0);
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, FALSE), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(g_apcRuns.load(), 0);
    // Alertable and already pending: runs at once, even with the event set.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcRuns.load(), 1);
    EXPECT_EQ(g_apcThread.load(), GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_OBJECT_0);
    // Queued while blocked in an alertable wait.
    SetEvent(queued);
    EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcRuns.load(), 3);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
  });
  WaitForSingleObject(queued, INFINITE);
  Handle thread(self);
  AwaitWaiters(e, 1);
  ASSERT_NE(QueueUserAPC(&CountingApc, thread, 1), 0u);
  SetEvent(e);
  WaitForSingleObject(queued, INFINITE);
  AwaitWaiters(e, 1);
  ASSERT_NE(QueueUserAPC(&CountingApc, thread, 2), 0u);
  t.join();
  EXPECT_EQ(g_apcThread.load(), tid);
  // The thread has ended: nothing can be queued to it any more.
  SetLastError(0);
  EXPECT_EQ(QueueUserAPC(&CountingApc, thread, 1), 0u);
}

TEST(Apcs, SleepExIsAlertable) {
  g_apcRuns = 0;
  ASSERT_NE(QueueUserAPC(&CountingApc, GetCurrentThread(), 5), 0u);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_apcRuns.load(), 5);
  ASSERT_NE(QueueUserAPC(&CountingApc, GetCurrentThread(), 1), 0u);
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE two[] = {e, e};
  EXPECT_EQ(WaitForMultipleObjectsEx(2, two, FALSE, INFINITE, FALSE), WAIT_OBJECT_0) << "not alertable";
  EXPECT_EQ(WaitForMultipleObjectsEx(1, two, TRUE, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_apcRuns.load(), 6);
}

// ---------------------------------------------------------------- external wake sources

// A kind whose state lives in a word that "someone else" changes with raw
// stores and FUTEX_WAKE (as another process would through shared memory).
class SharedWordEvent : public caldre::win32::Waitable {
 public:
  explicit SharedWordEvent(uint32_t* word) : Waitable(caldre::win32::ObjectKind::Other), word_(word) {}
  bool IsSignalledFor(DWORD) const override { return __atomic_load_n(word_, __ATOMIC_ACQUIRE) != 0; }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    uint32_t one = 1;
    return __atomic_compare_exchange_n(word_, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  bool CollectWakeSources(caldre::win32::WakeSources& sources) override {
    sources.AddFutex(word_, __atomic_load_n(word_, __ATOMIC_ACQUIRE), true);
    return true;
  }

 private:
  uint32_t* word_;
};

// A kind signalled while a descriptor is readable (as a pidfd would be).
class ReadableFdObject : public caldre::win32::Waitable {
 public:
  explicit ReadableFdObject(int fd) : Waitable(caldre::win32::ObjectKind::Other), fd_(fd) {}
  bool IsSignalledFor(DWORD) const override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    return IsSignalledFor(0);
  }
  bool CollectWakeSources(caldre::win32::WakeSources& sources) override { return sources.AddFd(fd_); }

 private:
  int fd_;
};

TEST(ExternalWakeSources, SharedFutexWordWakesTheWaiter) {
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* word = static_cast<uint32_t*>(mem);
  auto external = std::make_shared<SharedWordEvent>(word);
  HANDLE h = caldre::win32::InsertHandle(external);
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {e, h};
  DWORD result = 0;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
  AwaitWaiters(h, 1);
  __atomic_store_n(word, 1, __ATOMIC_RELEASE);
  syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(*word, 0u) << "consumed by the waiter";
  // Lowest index still wins when both are signalled.
  __atomic_store_n(word, 1, __ATOMIC_RELEASE);
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  CloseHandle(h);
  munmap(mem, 4096);
}

TEST(ExternalWakeSources, ReadableDescriptorWakesTheWaiter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HANDLE h = caldre::win32::InsertHandle(std::make_shared<ReadableFdObject>(fds[0]));
  DWORD result = 0;
  std::thread waiter([&] { result = WaitForSingleObject(h, INFINITE); });
  AwaitWaiters(h, 1);
  char byte = 1;
  ASSERT_EQ(write(fds[1], &byte, 1), 1);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(h);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
