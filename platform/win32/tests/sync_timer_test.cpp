// Waitable timers: signal kinds, due times, periods without drift and
// completion routines as APCs.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"
#include "timerobj.h"

using namespace synctest;
using caldre::win32::TimerObject;
using caldre::win32::TimerStateForHandle;

namespace {

LARGE_INTEGER Due(LONGLONG v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

LONGLONG NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

struct KindCase {
  const char* name;
  DWORD flags;
  bool staysSignalled;
};

class TimerKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(TimerKinds, FireAndResetRules) {
  const KindCase& c = GetParam();
  Handle t(CreateWaitableTimerExW(nullptr, nullptr, c.flags, TIMER_ALL_ACCESS));
  ASSERT_NE(t.h, nullptr);
  EXPECT_FALSE(IsSignalled(t)) << "a new timer is not signalled";
  LARGE_INTEGER due = Due(-10000);  // 1 ms from now
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(IsSignalled(t), c.staysSignalled);

  // Cancelling leaves the signal state alone; setting resets it.
  ASSERT_TRUE(CancelWaitableTimer(t));
  EXPECT_EQ(IsSignalled(t), c.staysSignalled);
  due = Due(-36000000000LL);  // one hour
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_FALSE(IsSignalled(t));
  TimerObject::State state;
  ASSERT_TRUE(TimerStateForHandle(t, &state));
  EXPECT_TRUE(state.active);
  ASSERT_TRUE(CancelWaitableTimer(t));
  ASSERT_TRUE(TimerStateForHandle(t, &state));
  EXPECT_FALSE(state.active);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerKinds,
                         ::testing::Values(KindCase{"manual", CREATE_WAITABLE_TIMER_MANUAL_RESET, true},
                                           KindCase{"synchronization", 0, false},
                                           KindCase{"high_resolution",
                                                    CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A due time already past signals the timer before SetWaitableTimer returns.
TEST(Timers, PastDueTimesFireAtOnce) {
  const LONGLONG past[] = {0, NowFileTime() - 10000000, -1};
  for (LONGLONG v : past) {
    Handle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    LARGE_INTEGER due = Due(v);
    if (v == -1) {
      // 100 ns: may or may not be past; wait for it.
      ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
      EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
      continue;
    }
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_TRUE(IsSignalled(t)) << v;
  }
}

TEST(Timers, AbsoluteDueTimeInTheFutureFires) {
  Handle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = Due(NowFileTime() + 20000);  // 2 ms ahead, UTC
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
}

TEST(Timers, ParameterErrors) {
  Handle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = Due(-10000);
  SetLastError(0);
  EXPECT_FALSE(SetWaitableTimer(t, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(SetWaitableTimer(t, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, 0x80, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Resume is not available: the timer is set and the caller is told.
  SetLastError(0);
  EXPECT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
}

// The schedule follows the due times: after every wait the next due time
// lies exactly on the grid first due + n x period, where n counts every
// expiration (signalled or skipped), and every successful wait consumed one
// signalled expiration. Nothing here depends on how late the wake-ups were.
TEST(Timers, PeriodicTimerKeepsItsPeriodWithoutDrift) {
  constexpr int kWaits = 1000;
  constexpr int64_t kPeriodNs = 1000000;
  Handle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = Due(-10000);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 1, nullptr, nullptr, FALSE));
  TimerObject::State first;
  ASSERT_TRUE(TimerStateForHandle(t, &first));
  // The first expiration may already have happened; recover the first due.
  const int64_t firstDue = first.dueNs - static_cast<int64_t>(first.fired + first.skipped) * kPeriodNs;
  EXPECT_EQ(first.periodNs, kPeriodNs);
  for (int i = 0; i < kWaits; ++i) {
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    TimerObject::State s;
    ASSERT_TRUE(TimerStateForHandle(t, &s));
    const uint64_t count = s.fired + s.skipped;
    ASSERT_EQ(s.dueNs - firstDue, static_cast<int64_t>(count) * kPeriodNs) << "wait " << i;
    ASSERT_GE(s.fired, static_cast<uint64_t>(i + 1)) << "more successful waits than expirations";
  }
  TimerObject::State last;
  ASSERT_TRUE(TimerStateForHandle(t, &last));
  EXPECT_GE(last.fired, static_cast<uint64_t>(kWaits));
  CancelWaitableTimer(t);
}

std::atomic<int> g_routineRuns{0};
std::atomic<DWORD> g_routineThread{0};
std::atomic<LONGLONG> g_routineTime{0};
void* g_routineArg = nullptr;

void CALLBACK Completion(LPVOID arg, DWORD low, DWORD high) {
  ++g_routineRuns;
  g_routineThread = GetCurrentThreadId();
  g_routineArg = arg;
  g_routineTime = static_cast<LONGLONG>((static_cast<uint64_t>(high) << 32) | low);
}

void ResetRoutine() {
  g_routineRuns = 0;
  g_routineThread = 0;
  g_routineArg = nullptr;
  g_routineTime = 0;
}

// The completion routine is an APC of the setting thread: it runs in that
// thread's alertable waits only, with the argument and the UTC time.
TEST(TimerCompletion, RunsOnlyInAlertableWaitsOfTheSettingThread) {
  ResetRoutine();
  int cookie = 0;
  Handle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
  LARGE_INTEGER due = Due(0);
  const LONGLONG before = NowFileTime();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, &Completion, &cookie, FALSE));
  const LONGLONG after = NowFileTime();
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_EQ(g_routineRuns.load(), 0) << "not alertable";
  std::thread other([&] { EXPECT_EQ(SleepEx(0, TRUE), 0u) << "another thread's alertable wait"; });
  other.join();
  EXPECT_EQ(g_routineRuns.load(), 0);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_routineRuns.load(), 1);
  EXPECT_EQ(g_routineThread.load(), GetCurrentThreadId());
  EXPECT_EQ(g_routineArg, &cookie);
  EXPECT_GE(g_routineTime.load(), before);
  EXPECT_LE(g_routineTime.load(), after);
  EXPECT_EQ(SleepEx(0, TRUE), 0u) << "ran once";
}

struct DropCase {
  const char* name;
  int action;  // 0 set again, 1 cancel, 2 close the last handle
};

class TimerCompletionDropped : public ::testing::TestWithParam<DropCase> {};

// A completion routine still pending is dropped when the timer is set
// again, cancelled or destroyed.
TEST_P(TimerCompletionDropped, PendingRoutineIsRemoved) {
  ResetRoutine();
  HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = Due(0);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, &Completion, nullptr, FALSE));
  switch (GetParam().action) {
    case 0: {
      LARGE_INTEGER far = Due(-36000000000LL);
      SetWaitableTimer(t, &far, 0, nullptr, nullptr, FALSE);
      break;
    }
    case 1:
      CancelWaitableTimer(t);
      break;
    case 2:
      CloseHandle(t);
      t = nullptr;
      break;
  }
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_EQ(g_routineRuns.load(), 0);
  if (t) CloseHandle(t);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerCompletionDropped,
                         ::testing::Values(DropCase{"set_again", 0}, DropCase{"cancel", 1}, DropCase{"close", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pattern of a paced wait: an alertable wait for events that ends when
// the timer's (empty) routine runs.
TEST(TimerCompletion, EndsAnAlertableWaitForOtherObjects) {
  ResetRoutine();
  Handle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  Handle never1(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle never2(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE events[] = {never1, never2};
  LARGE_INTEGER due = Due(-20000);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, &Completion, nullptr, FALSE));
  EXPECT_EQ(WaitForMultipleObjectsEx(2, events, FALSE, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_routineRuns.load(), 1);
}

// A closed periodic timer stops; the service goes on serving others.
TEST(Timers, ClosingAnArmedPeriodicTimer) {
  HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = Due(-10000);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 1, nullptr, nullptr, FALSE));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  Handle next(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  ASSERT_TRUE(SetWaitableTimer(next, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_OBJECT_0);
}

// The timer as the last handle of a wait-any (a clock wait with wake-up
// events): the events win when signalled.
TEST(Timers, WaitAnyWithEventsAndTimer) {
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
  HANDLE both[] = {wake, t};
  LARGE_INTEGER due = Due(-30000);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  SetEvent(wake);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
}

}  // namespace
