// PulseEvent against waiters that look at their objects themselves: a
// thread waiting for all of several objects, and a thread waiting for any
// of objects of which one is shared with other processes.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"

using namespace synctest;

namespace {

// A thread waiting for any of a named event (its state lives in shared
// memory, so its waiters test it themselves) and an unnamed one is among
// the threads a pulse of the unnamed one releases: the pulse hands it the
// event inside PulseEvent, as it does for any other waiter.
TEST(PulseRace, WaitAnyWithASharedObjectIsReleasedByAPulse) {
  struct Case {
    const char* name;
    BOOL manual;
    const char16_t* objectName;
  };
  const Case cases[] = {{"manual", TRUE, u"pulse-any-manual"}, {"auto", FALSE, u"pulse-any-auto"}};
  for (const Case& c : cases) {
    Handle named(CreateEventW(nullptr, FALSE, FALSE, c.objectName));
    Handle pulsed(CreateEventW(nullptr, c.manual, FALSE, nullptr));
    ASSERT_NE(named.h, nullptr);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      const HANDLE both[] = {named, pulsed};
      result = static_cast<int>(WaitForMultipleObjects(2, both, FALSE, INFINITE));
    });
    AwaitWaiters(pulsed, 1);
    ASSERT_TRUE(PulseEvent(pulsed));
    // Released inside the pulse: off the list when PulseEvent returns.
    const size_t left = Waiters(pulsed);
    EXPECT_EQ(left, 0u) << c.name;
    if (left != 0) SetEvent(named);  // let it go to end the test
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(left == 0 ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) << c.name;
    EXPECT_FALSE(IsSignalled(pulsed)) << c.name;
  }
}

// A pulse that completes a wait-all call must wake its thread whatever
// that thread is doing at that moment, including the instant after it last
// looked at its objects and before it goes to sleep. Four threads wait for
// all of two events round after round, one keeps setting the one that is
// already set (so the waiters keep looking again), one keeps pulsing the
// other. At the end the pulsed event is set for good: every waiter that is
// still registered then returns; one that a pulse released but never woke
// stays asleep, which the watchdog reports.
TEST(PulseRace, WaitAllReleasedByAPulseAlwaysWakes) {
  constexpr int kWaiters = 4;
  constexpr int64_t kRunMs = 1500;
  Handle ready(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle pulsed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle exited[kWaiters];
  for (auto& e : exited) e.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      const HANDLE both[] = {ready, pulsed};
      while (!stop.load()) {
        if (WaitForMultipleObjects(2, both, TRUE, INFINITE) != WAIT_OBJECT_0) ++wrong;
        ++rounds;
      }
      SetEvent(exited[i]);
    });
  }
  std::thread nudger([&] {
    while (!stop.load(std::memory_order_relaxed)) SetEvent(ready);
  });
  const ULONGLONG until = GetTickCount64() + kRunMs;
  while (GetTickCount64() < until) PulseEvent(pulsed);
  stop = true;
  nudger.join();
  ASSERT_TRUE(SetEvent(pulsed));
  HANDLE all[kWaiters];
  for (int i = 0; i < kWaiters; ++i) all[i] = exited[i];
  const DWORD r = WaitForMultipleObjects(kWaiters, all, TRUE, 10000);
  if (r != WAIT_OBJECT_0) {
    for (int i = 0; i < kWaiters; ++i) {
      if (WaitForSingleObject(exited[i], 0) == WAIT_OBJECT_0) {
        waiters[i].join();
      } else {
        waiters[i].detach();  // asleep for good; the process ends with the test run
        ADD_FAILURE() << "waiter " << i << " was released by a pulse but never woke";
      }
    }
    for (auto& e : exited) e.h = nullptr;  // the detached threads may still name them
    return;
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(rounds.load(), 0);
}

}  // namespace
