// Critical sections, SRW locks, condition variables and interlocked
// operations.
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"

using namespace synctest;

namespace {

DWORD Owner(const CRITICAL_SECTION& cs) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&cs.OwningThread, __ATOMIC_RELAXED)));
}

TEST(CriticalSections, RecursionAndOwnerFields) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 1024));
  EXPECT_EQ(Owner(cs), 0u);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_EQ(Owner(cs), GetCurrentThreadId());
  EXPECT_EQ(cs.RecursionCount, 3);

  std::thread other([&] {
    EXPECT_FALSE(TryEnterCriticalSection(&cs));
    EXPECT_NE(Owner(cs), GetCurrentThreadId());
  });
  other.join();

  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(Owner(cs), GetCurrentThreadId()) << "still held once";
  LeaveCriticalSection(&cs);
  EXPECT_EQ(Owner(cs), 0u);
  EXPECT_EQ(cs.RecursionCount, 0);

  std::thread taker([&] {
    ASSERT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(Owner(cs), GetCurrentThreadId());
    LeaveCriticalSection(&cs);
  });
  taker.join();
  DeleteCriticalSection(&cs);
}

// Zero-filled memory is an unlocked section (static sections in engine
// code are often used that way before their initialiser runs).
TEST(CriticalSections, MutualExclusionUnderContention) {
  for (DWORD spin : {0u, 4000u}) {
    CRITICAL_SECTION cs{};
    if (spin) InitializeCriticalSectionAndSpinCount(&cs, spin);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          EnterCriticalSection(&cs);
          EnterCriticalSection(&cs);
          ++counter;
          LeaveCriticalSection(&cs);
          LeaveCriticalSection(&cs);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000) << spin;
  }
}

TEST(SrwLocks, ExclusiveAndSharedTryRules) {
  SRWLOCK lock = SRWLOCK_INIT;
  struct Step {
    const char* name;
    bool holdExclusive;
    bool holdShared;
    bool tryShared;
    bool tryExclusive;
  };
  const Step steps[] = {{"free", false, false, true, true},
                        {"shared held", false, true, true, false},
                        {"exclusive held", true, false, false, false}};
  for (const Step& s : steps) {
    if (s.holdExclusive) AcquireSRWLockExclusive(&lock);
    if (s.holdShared) AcquireSRWLockShared(&lock);
    bool gotShared = false, gotExclusive = false;
    std::thread other([&] {
      gotShared = TryAcquireSRWLockShared(&lock);
      if (gotShared) ReleaseSRWLockShared(&lock);
      gotExclusive = TryAcquireSRWLockExclusive(&lock);
      if (gotExclusive) ReleaseSRWLockExclusive(&lock);
    });
    other.join();
    EXPECT_EQ(gotShared, s.tryShared) << s.name;
    EXPECT_EQ(gotExclusive, s.tryExclusive) << s.name;
    if (s.holdExclusive) ReleaseSRWLockExclusive(&lock);
    if (s.holdShared) ReleaseSRWLockShared(&lock);
  }
  EXPECT_EQ(lock.Ptr, nullptr) << "back to the initial state";
}

// Readers see a consistent pair; writers are never starved by readers.
TEST(SrwLocks, ReadersAndWritersUnderContention) {
  SRWLOCK lock = SRWLOCK_INIT;
  long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> sharedInside{0}, maxShared{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        AcquireSRWLockShared(&lock);
        int n = ++sharedInside;
        int m = maxShared.load();
        while (n > m && !maxShared.compare_exchange_weak(m, n)) {
        }
        EXPECT_EQ(a, b);
        --sharedInside;
        ReleaseSRWLockShared(&lock);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        AcquireSRWLockExclusive(&lock);
        EXPECT_EQ(sharedInside.load(), 0);
        ++a;
        ++b;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(a, 10000);
  EXPECT_EQ(b, 10000);
}

struct CvCase {
  const char* name;
  int mode;  // 0 critical section, 1 SRW exclusive, 2 SRW shared (consumer side)
};

class ConditionVariables : public ::testing::TestWithParam<CvCase> {};

TEST_P(ConditionVariables, ProducerConsumerAndTimeout) {
  const int mode = GetParam().mode;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  SRWLOCK srw = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  std::deque<int> queue;
  auto lock = [&](bool shared) {
    if (mode == 0) {
      EnterCriticalSection(&cs);
    } else if (shared && mode == 2) {
      AcquireSRWLockShared(&srw);
    } else {
      AcquireSRWLockExclusive(&srw);
    }
  };
  auto unlock = [&](bool shared) {
    if (mode == 0) {
      LeaveCriticalSection(&cs);
    } else if (shared && mode == 2) {
      ReleaseSRWLockShared(&srw);
    } else {
      ReleaseSRWLockExclusive(&srw);
    }
  };
  auto sleep = [&](bool shared, DWORD ms) {
    if (mode == 0) return SleepConditionVariableCS(&cv, &cs, ms);
    ULONG flags = (shared && mode == 2) ? CONDITION_VARIABLE_LOCKMODE_SHARED : 0;
    return SleepConditionVariableSRW(&cv, &srw, ms, flags);
  };

  // Time-out: FALSE with ERROR_TIMEOUT, lock held again.
  lock(true);
  SetLastError(0);
  EXPECT_FALSE(sleep(true, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  bool otherShared = false, otherExclusive = false;
  std::thread probe([&] {
    if (mode == 0) {
      otherExclusive = TryEnterCriticalSection(&cs);
      if (otherExclusive) LeaveCriticalSection(&cs);
      return;
    }
    otherShared = TryAcquireSRWLockShared(&srw);
    if (otherShared) ReleaseSRWLockShared(&srw);
    otherExclusive = TryAcquireSRWLockExclusive(&srw);
    if (otherExclusive) ReleaseSRWLockExclusive(&srw);
  });
  probe.join();
  EXPECT_EQ(otherShared, mode == 2) << "re-acquired in the mode it was held";
  EXPECT_FALSE(otherExclusive);
  unlock(true);

  constexpr int kItems = 2000;
  long consumed = 0;
  std::vector<std::thread> consumers;
  std::atomic<int> taken{0};
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        // Shared mode only observes; taking needs the exclusive lock.
        lock(false);
        while (queue.empty() && taken.load() < kItems) sleep(false, INFINITE);
        if (taken.load() >= kItems) {
          unlock(false);
          WakeAllConditionVariable(&cv);
          return;
        }
        consumed += queue.front();
        queue.pop_front();
        ++taken;
        unlock(false);
      }
    });
  }
  for (int i = 1; i <= kItems; ++i) {
    lock(false);
    queue.push_back(i);
    unlock(false);
    WakeConditionVariable(&cv);
  }
  for (auto& c : consumers) c.join();
  EXPECT_EQ(consumed, static_cast<long>(kItems) * (kItems + 1) / 2);
  DeleteCriticalSection(&cs);
}

INSTANTIATE_TEST_SUITE_P(Locks, ConditionVariables,
                         ::testing::Values(CvCase{"critical_section", 0}, CvCase{"srw_exclusive", 1},
                                           CvCase{"srw_shared", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConditionVariables, SleepKeepsTheRecursionDepthOfASection) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 0));
  EXPECT_EQ(cs.RecursionCount, 2);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.OwningThread, nullptr);
}

TEST(Interlocked, ResultsAreWindowsResults) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);  // new value
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);      // old value
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);   // old value
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12) << "no match: unchanged, old value";
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);

  LONG64 w = LONG64{1} << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (LONG64{1} << 40) + 1);
  EXPECT_EQ(InterlockedExchangeAdd64(&w, -1), (LONG64{1} << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, LONG64{1} << 40), LONG64{1} << 40);
  EXPECT_EQ(InterlockedExchange64(&w, 8), 7);
  EXPECT_EQ(InterlockedOr64(&w, 1), 8);
  EXPECT_EQ(InterlockedAnd64(&w, 1), 9);
  EXPECT_EQ(InterlockedDecrement64(&w), 0);

  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, nullptr), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
  EXPECT_EQ(p, nullptr);

  LONG shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&shared);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 40000);
}

}  // namespace
