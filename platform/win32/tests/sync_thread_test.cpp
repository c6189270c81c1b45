// Threads: suspended start, exit codes, ids, priorities, names, the
// never-kill rule, the thread pool and the thread record's queue slot.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"
#include "threadobj.h"

using namespace synctest;

namespace {

std::string Comm(DWORD tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

std::atomic<bool> g_ran{false};

DWORD WINAPI SetFlagAndReturn42(LPVOID) {
  g_ran = true;
  return 42;
}

TEST(Threads, SuspendedStartRunsOnlyAfterTheLastResume) {
  g_ran = false;
  DWORD tid = 0;
  Handle h(CreateThread(nullptr, 0, &SetFlagAndReturn42, nullptr, CREATE_SUSPENDED, &tid));
  ASSERT_NE(h.h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(h), tid);
  EXPECT_EQ(SuspendThread(h), 1u);  // previous counts
  EXPECT_EQ(ResumeThread(h), 2u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_FALSE(g_ran.load()) << "still held at its start";
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(g_ran.load());
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(h), 0u);
  SetLastError(0);
  EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1)) << "a running or ended thread cannot be suspended";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

struct Gate {
  HANDLE go;
  std::atomic<bool>* cleaned;
};

struct Cleanup {
  std::atomic<bool>* flag;
  ~Cleanup() { *flag = true; }
};

DWORD WINAPI WaitThenReturn(LPVOID p) {
  WaitForSingleObject(static_cast<Gate*>(p)->go, INFINITE);
  return 7;
}

unsigned __stdcall CrtWaitThenReturn(void* p) {
  WaitForSingleObject(static_cast<Gate*>(p)->go, INFINITE);
  return 8;
}

DWORD WINAPI WaitThenExitThread(LPVOID p) {
  Gate* gate = static_cast<Gate*>(p);
  Cleanup cleanup{gate->cleaned};
  WaitForSingleObject(gate->go, INFINITE);
  ExitThread(9);
}

struct ExitCase {
  const char* name;
  int how;  // 0 CreateThread return, 1 _beginthreadex return, 2 ExitThread
  DWORD code;
};

class ThreadExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ThreadExit, HandleSignalsAndCodeIsKept) {
  const ExitCase& c = GetParam();
  std::atomic<bool> cleaned{false};
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Gate gate{go, &cleaned};
  HANDLE h = nullptr;
  unsigned crtTid = 0;
  switch (c.how) {
    case 0: h = CreateThread(nullptr, 0, &WaitThenReturn, &gate, 0, nullptr); break;
    case 1: h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CrtWaitThenReturn, &gate, 0, &crtTid)); break;
    case 2: h = CreateThread(nullptr, 64 * 1024, &WaitThenExitThread, &gate, 0, nullptr); break;
  }
  ASSERT_NE(h, nullptr);
  Handle owner(h);
  if (c.how == 1) {
    EXPECT_EQ(GetThreadId(h), crtTid);
  }
  AwaitWaiters(go, 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, c.code);
  if (c.how == 2) {
    EXPECT_TRUE(cleaned.load()) << "ExitThread unwinds the stack";
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadExit,
                         ::testing::Values(ExitCase{"return", 0, 7}, ExitCase{"crt_return", 1, 8},
                                           ExitCase{"exit_thread", 2, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Threads, IdsAndPseudoHandle) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  DWORD inner = 0;
  HANDLE real = nullptr;
  std::thread t([&] {
    inner = GetCurrentThreadId();
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  });
  t.join();
  Handle h(real);
  EXPECT_NE(inner, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(h), inner);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0) << "a thread that is not ours ends too";
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(caldre::win32::FindThreadById(inner), nullptr) << "an ended thread is not found by id";
  EXPECT_NE(caldre::win32::FindThreadById(GetCurrentThreadId()), nullptr);
}

TEST(Threads, InvalidHandles) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, e.h}) {
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(bad, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ResumeThread(bad), static_cast<DWORD>(-1));
    EXPECT_EQ(GetThreadPriority(bad), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_FALSE(SetThreadPriority(bad, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(QueueUserAPC([](ULONG_PTR) {}, bad, 0), 0u);
    EXPECT_FALSE(TerminateThread(bad, 0));
    EXPECT_EQ(SetThreadDescription(bad, u"x"), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  }
}

DWORD WINAPI Idle(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

int NiceOf(DWORD tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

struct PriorityCase {
  int priority;
  int niceOffset;  // expected change of the nice value (lowering is always allowed)
};

TEST(Threads, PrioritiesAreKeptAndApplied) {
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD tid = 0;
  Handle h(CreateThread(nullptr, 0, &Idle, stop.h, 0, &tid));
  const int base = NiceOf(tid);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
  const PriorityCase lowering[] = {{THREAD_PRIORITY_BELOW_NORMAL, 5},
                                   {THREAD_PRIORITY_LOWEST, 10},
                                   {THREAD_PRIORITY_IDLE, 19},
                                   {THREAD_PRIORITY_NORMAL, 0}};
  for (const PriorityCase& c : lowering) {
    ASSERT_TRUE(SetThreadPriority(h, c.priority)) << c.priority;
    EXPECT_EQ(GetThreadPriority(h), c.priority);
    if (c.niceOffset > 0) {
      EXPECT_EQ(NiceOf(tid), std::min(base + c.niceOffset, 19)) << c.priority;
    }
  }
  // Raising may be refused by the system; the value is kept either way.
  for (int p : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
                THREAD_PRIORITY_NORMAL}) {
    ASSERT_TRUE(SetThreadPriority(h, p)) << p;
    EXPECT_EQ(GetThreadPriority(h), p);
  }
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(tid)), SCHED_OTHER) << "back to normal";
  for (int bad : {3, -3, 14, 16, 100}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, bad)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  SetEvent(stop);
  WaitForSingleObject(h, INFINITE);
}

DWORD WINAPI ReportScheduling(LPVOID p) {
  *static_cast<int*>(p) = sched_getscheduler(0);
  return static_cast<DWORD>(GetThreadPriority(GetCurrentThread()));
}

DWORD WINAPI CreateFromTimeCritical(LPVOID p) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  HANDLE child = CreateThread(nullptr, 0, &ReportScheduling, p, 0, nullptr);
  WaitForSingleObject(child, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(child, &code);
  CloseHandle(child);
  return code;
}

// A thread starts at normal priority even when its creator is time-critical.
TEST(Threads, NewThreadsStartAtNormalPriority) {
  int policy = -1;
  Handle h(CreateThread(nullptr, 0, &CreateFromTimeCritical, &policy, 0, nullptr));
  WaitForSingleObject(h, INFINITE);
  DWORD childPriority = 99;
  GetExitCodeThread(h, &childPriority);
  EXPECT_EQ(childPriority, static_cast<DWORD>(THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(Threads, DescriptionsBecomeKernelNames) {
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD tid = 0;
  Handle h(CreateThread(nullptr, 0, &Idle, stop.h, 0, &tid));
  struct Case {
    const char16_t* text;
    const char* comm;
  };
  const Case cases[] = {
      {u"ActiveConverter_Thread", "ActiveConverter"},  // cut to 15 bytes
      {u"CKFile_WD", "CKFile_WD"},
      {u"Zuf\u00fchrung-\u00dcberblick", "Zuf\xc3\xbchrung-\xc3\x9c" "be"},
      {u"abcdefghijklmn\u00dc", "abcdefghijklmn"},  // never half a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetThreadDescription(h, c.text), S_OK);
    EXPECT_EQ(Comm(tid), c.comm);
  }
  std::thread self([] {
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), u"caldre-self"), S_OK);
    EXPECT_EQ(Comm(GetCurrentThreadId()), "caldre-self");
  });
  self.join();
  EXPECT_EQ(SetThreadDescription(h, nullptr), E_INVALIDARG);
  SetEvent(stop);
  WaitForSingleObject(h, INFINITE);
}

DWORD WINAPI IgnoresStopRequests(LPVOID p) {
  // A worker that does not look at any stop flag; only its event ends it.
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 5;
}

// TerminateThread never kills: it is refused, reported, and the thread
// ends on its own later with its own exit code.
TEST(Threads, TerminateIsReportedNotExecuted) {
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD tid = 0;
  Handle h(CreateThread(nullptr, 0, &IgnoresStopRequests, release.h, 0, &tid));
  SetThreadDescription(h, u"stubborn");
  AwaitWaiters(release, 1);
  const size_t refusedBefore = caldre::win32::RefusedTerminations();
  ::testing::internal::CaptureStderr();
  SetLastError(0);
  EXPECT_FALSE(TerminateThread(h, 0xFFFFFFFF));
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(caldre::win32::RefusedTerminations(), refusedBefore + 1);
  EXPECT_NE(report.find("TerminateThread"), std::string::npos) << report;
  EXPECT_NE(report.find(std::to_string(tid)), std::string::npos) << report;
  EXPECT_NE(report.find("stubborn"), std::string::npos) << report;
  auto record = caldre::win32::FindThreadById(tid);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->TerminateRequested());

  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE)) << "still running";
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 5u) << "its own exit code, not the one asked for";
  EXPECT_TRUE(TerminateThread(h, 0)) << "nothing left to stop";
}

struct ChainItem {
  HANDLE mine;
  HANDLE next;  // set by the following item; null for the last
  std::atomic<int>* done;
};

DWORD WINAPI ChainJob(LPVOID p) {
  auto* item = static_cast<ChainItem*>(p);
  if (item->next) WaitForSingleObject(item->next, INFINITE);
  ++*item->done;
  SetEvent(item->mine);
  return 0;
}

// Items that wait for later items: the pool grows so that all complete.
TEST(ThreadPool, ItemsWaitingForLaterItemsComplete) {
  constexpr int kItems = 24;
  std::atomic<int> done{0};
  std::vector<Handle> events(kItems);
  std::vector<ChainItem> items(kItems);
  for (int i = 0; i < kItems; ++i) events[i].h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < kItems; ++i) {
    items[i] = {events[i].h, i + 1 < kItems ? events[i + 1].h : nullptr, &done};
    ASSERT_TRUE(QueueUserWorkItem(&ChainJob, &items[i], i % 2 ? WT_EXECUTELONGFUNCTION : WT_EXECUTEDEFAULT));
  }
  EXPECT_EQ(WaitForSingleObject(events[0], INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(done.load(), kItems);
  SetLastError(0);
  EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

struct CountedItem {
  std::atomic<int> runs{0};
  std::atomic<int>* left;
};

DWORD WINAPI CountedJob(LPVOID p) {
  auto* item = static_cast<CountedItem*>(p);
  item->runs.fetch_add(1);
  if (item->left->fetch_sub(1) == 1) item->left->notify_all();
  return 0;
}

// Bursts queued from several threads at once, with pauses between them so
// that workers both catch items while awake and are woken from sleep: every
// item runs exactly once.
TEST(ThreadPool, BurstsFromSeveralThreadsRunEveryItemOnce) {
  constexpr int kThreads = 4, kBursts = 20, kBurst = 6;
  std::vector<CountedItem> items(kThreads * kBursts * kBurst);
  std::atomic<int> left{static_cast<int>(items.size())};
  for (auto& item : items) item.left = &left;
  std::vector<std::thread> queuers;
  for (int t = 0; t < kThreads; ++t) {
    queuers.emplace_back([&, t] {
      for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kBurst; ++k) {
          ASSERT_TRUE(QueueUserWorkItem(&CountedJob, &items[static_cast<size_t>((t * kBursts + b) * kBurst + k)], 0));
        }
        if (b % 5 == 4) Sleep(1);
      }
    });
  }
  for (auto& q : queuers) q.join();
  for (int n = left.load(); n != 0; n = left.load()) left.wait(n);
  for (const auto& item : items) EXPECT_EQ(item.runs.load(), 1);
}

// The slot the message layer uses to attach a queue to a thread.
TEST(ThreadRecord, MessageQueueSlotIsFoundById) {
  auto queue = std::make_shared<int>(17);
  DWORD tid = 0;
  std::weak_ptr<void> weak;
  Handle attached(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread t([&] {
    tid = GetCurrentThreadId();
    caldre::win32::CurrentThread().SetMessageQueueSlot(queue);
    SetEvent(attached);
    WaitForSingleObject(finish, INFINITE);
  });
  WaitForSingleObject(attached, INFINITE);
  auto record = caldre::win32::FindThreadById(tid);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->MessageQueueSlot(), queue);
  weak = queue;
  queue.reset();
  SetEvent(finish);
  t.join();
  EXPECT_TRUE(weak.expired()) << "released when the thread ends";
}

}  // namespace
