// Timer-queue timers of the default queue, held to Windows' rules: due time
// and period, one-shot timers, callbacks on pool threads, and the three
// ways of deleting a timer (wait for running callbacks, return at once,
// set an event when they end).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "futex.h"
#include "sync_testutil.h"

using namespace synctest;
using caldre::win32::MonotonicNs;

namespace {

// What a timer's callbacks saw.
struct Calls {
  std::mutex lock;
  std::vector<int64_t> at;  // monotonic ns of each call
  std::vector<BOOLEAN> fired;
  std::thread::id thread;
  HANDLE each = nullptr;       // auto-reset: set at every call
  HANDLE entered = nullptr;    // manual: set when a call starts
  HANDLE release = nullptr;    // manual: a call waits for it (when given)
  std::atomic<bool> finished{false};
  int Count() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(at.size());
  }
};

VOID CALLBACK Record(PVOID p, BOOLEAN fired) {
  auto* c = static_cast<Calls*>(p);
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->at.push_back(MonotonicNs());
    c->fired.push_back(fired);
    c->thread = std::this_thread::get_id();
  }
  if (c->entered) SetEvent(c->entered);
  if (c->release) {
    WaitForSingleObject(c->release, INFINITE);
    c->finished = true;
  }
  if (c->each) SetEvent(c->each);
}

struct Fixture {
  Calls calls;
  Handle each{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  Handle entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Fixture() {
    calls.each = each;
    calls.entered = entered;
  }
};

TEST(TimerQueue, DueNowOnceRunsOnceOnAPoolThread) {
  Fixture f;
  HANDLE timer = nullptr;
  const int64_t start = MonotonicNs();
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, &Record, &f.calls, 0, 0, WT_EXECUTEDEFAULT));
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(WaitForSingleObject(f.each, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  EXPECT_EQ(f.calls.Count(), 1);
  EXPECT_EQ(f.calls.fired[0], TRUE) << "a timer's callback is told the timer fired";
  EXPECT_NE(f.calls.thread, std::this_thread::get_id());
  EXPECT_GE(f.calls.at[0], start);
}

// A periodic timer keeps its steps from the first expiry (never earlier
// than due + k x period); WT_EXECUTEONLYONCE makes any period a single run.
TEST(TimerQueue, PeriodicTimerStepsWithoutDriftAndOnlyOnceRunsOnce) {
  Fixture f;
  HANDLE timer = nullptr;
  const int64_t start = MonotonicNs();
  constexpr DWORD kDue = 20, kPeriod = 15;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, &Record, &f.calls, kDue, kPeriod, WT_EXECUTELONGFUNCTION));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(WaitForSingleObject(f.each, 10000), WAIT_OBJECT_0) << i;
  ASSERT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  const int calls = f.calls.Count();
  ASSERT_GE(calls, 6);
  for (int k = 0; k < calls; ++k)
    EXPECT_GE(f.calls.at[static_cast<size_t>(k)], start + (kDue + k * kPeriod) * int64_t{1000000} - 1000000) << k;

  Fixture once;
  HANDLE single = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&single, nullptr, &Record, &once.calls, 0, 1, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(once.each, 10000), WAIT_OBJECT_0);
  // A later timer's first call orders after where a second run would have been.
  Fixture later;
  HANDLE marker = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&marker, nullptr, &Record, &later.calls, 30, 0, 0));
  ASSERT_EQ(WaitForSingleObject(later.each, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(once.calls.Count(), 1);
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, single, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, marker, INVALID_HANDLE_VALUE));
  // After a waiting delete no call of the deleted periodic timer comes.
  EXPECT_EQ(f.calls.Count(), calls);
}

// INVALID_HANDLE_VALUE: the delete returns only after the running callback
// has ended.
TEST(TimerQueue, DeleteWaitsForTheRunningCallback) {
  Fixture f;
  f.calls.release = f.release;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, &Record, &f.calls, 0, 5, 0));
  ASSERT_EQ(WaitForSingleObject(f.entered, 10000), WAIT_OBJECT_0);
  std::atomic<bool> deleted{false};
  bool finishedAtReturn = false;
  std::thread deleter([&] {
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
    finishedAtReturn = f.calls.finished.load();
    deleted = true;
  });
  EXPECT_FALSE(deleted.load());
  SetEvent(f.release);
  deleter.join();
  EXPECT_TRUE(finishedAtReturn);
}

// Null: the delete returns at once with ERROR_IO_PENDING while a callback
// runs (the timer is gone all the same); an event is set once it ended.
TEST(TimerQueue, DeleteWithoutWaitingReportsPendingCallbacks) {
  struct Case {
    const char* name;
    bool withEvent;
  } cases[] = {{"null", false}, {"event", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.calls.release = f.release;
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, &Record, &f.calls, 0, 0, 0));
    ASSERT_EQ(WaitForSingleObject(f.entered, 10000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, c.withEvent ? done.h : nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(f.calls.finished.load());
    EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(f.release);
    ASSERT_EQ(WaitForSingleObject(f.each, 10000), WAIT_OBJECT_0);
    if (c.withEvent) {
      EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    }
    SetLastError(0);
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, nullptr)) << "the timer is gone";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // An idle timer deleted with an event: TRUE and the event set at once.
  Fixture idle;
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, &Record, &idle.calls, 600000, 0, 0));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, done));
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_EQ(idle.calls.Count(), 0);
}

struct SelfDelete {
  HANDLE timer = nullptr;
  HANDLE ready = nullptr;  // manual: the handle is stored
  HANDLE done = nullptr;
  BOOL result = TRUE;
  DWORD error = 0;
  std::atomic<int> calls{0};
};

VOID CALLBACK DeleteSelf(PVOID p, BOOLEAN) {
  auto* s = static_cast<SelfDelete*>(p);
  WaitForSingleObject(s->ready, INFINITE);
  if (s->calls.fetch_add(1) > 0) return;
  SetLastError(0);
  s->result = DeleteTimerQueueTimer(nullptr, s->timer, INVALID_HANDLE_VALUE);
  s->error = GetLastError();
  SetEvent(s->done);
}

// A waiting delete from the timer's own callback cannot wait for itself:
// it answers ERROR_IO_PENDING instead of deadlocking, and the timer is gone.
TEST(TimerQueue, WaitingDeleteFromItsOwnCallbackDoesNotDeadlock) {
  SelfDelete s;
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.ready = ready;
  s.done = done;
  ASSERT_TRUE(CreateTimerQueueTimer(&s.timer, nullptr, &DeleteSelf, &s, 0, 0, 0));
  SetEvent(ready);
  ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.error, static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, s.timer, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(TimerQueue, BadArgumentsAreRefused) {
  Fixture f;
  HANDLE timer = nullptr;
  struct Case {
    const char* name;
    PHANDLE out;
    HANDLE queue;
    WAITORTIMERCALLBACK callback;
  } cases[] = {
      {"no out", nullptr, nullptr, &Record},
      {"no callback", &timer, nullptr, nullptr},
      {"another queue", &timer, reinterpret_cast<HANDLE>(0x40), &Record},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CreateTimerQueueTimer(c.out, c.queue, c.callback, &f.calls, 0, 0, 0)) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
  }
  SetLastError(0);
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, reinterpret_cast<HANDLE>(0x1234), INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(f.calls.Count(), 0);
}

}  // namespace
