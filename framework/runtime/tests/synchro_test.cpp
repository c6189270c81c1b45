// The reader/writer lock family and its guards.
#include "runtime/synchro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Waits (yielding) until `done` holds. Used where the condition is a state
// another thread reaches by itself: a writer queued at the lock.
template <class F>
void AwaitState(F done) {
  while (!done()) std::this_thread::yield();
}

TEST(AtomicAdd, ConditionalForms) {
  struct Case {
    const char* name;
    bool atLeast;
    LONG start, bound, delta;
    LONG result, after;
  };
  const Case cases[] = {
      {"inc when not below 0, at 0", true, 0, 0, 1, 0, 1},
      {"inc when not below 0, at 5", true, 5, 0, 1, 5, 6},
      {"inc when not below 0, at -1", true, -1, 0, 1, -1, -1},
      {"dec when above 0, at 1", true, 1, 1, -1, 1, 0},
      {"dec when above 0, at 0", true, 0, 1, -1, 0, 0},
      {"dec when not above 0, at 0", false, 0, 0, -1, 0, -1},
      {"dec when not above 0, at -3", false, -3, 0, -1, -3, -4},
      {"dec when not above 0, at 2", false, 2, 0, -1, 2, 2},
      {"inc when below 0, at -1", false, -1, -1, 1, -1, 0},
      {"inc when below 0, at 0", false, 0, -1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    LONG word = c.start;
    LONG r = c.atLeast ? AtomicAddIfAtLeast(&word, c.bound, c.delta) : AtomicAddIfAtMost(&word, c.bound, c.delta);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(word, c.after) << c.name;
  }
}

TEST(SynchroRW, StateWordThroughReadersAndNestedWriter) {
  CRWSynchroLiteRW lock;
  std::latch bothIn(2), release(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      EXPECT_TRUE(lock.LockRead(true));
      bothIn.count_down();
      release.wait();
      lock.UnlockRead();
    });
  }
  bothIn.wait();
  EXPECT_EQ(lock.StateGet(), 2);
  release.count_down();
  for (auto& t : readers) t.join();
  EXPECT_EQ(lock.StateGet(), 0);

  // The writer nests; the second unlock frees the lock.
  EXPECT_TRUE(lock.LockWrite(true));
  EXPECT_TRUE(lock.LockWrite(true));
  EXPECT_EQ(lock.StateGet(), -2);
  lock.UnlockWrite();
  EXPECT_EQ(lock.StateGet(), -1);
  EXPECT_EQ(lock.OwnerThreadGet(), GetCurrentThreadId());
  std::thread([&] { EXPECT_FALSE(lock.LockRead(false)); }).join();
  lock.UnlockWrite();
  EXPECT_EQ(lock.StateGet(), 0);
  EXPECT_EQ(lock.OwnerThreadGet(), 0u);
}

TEST(SynchroRW, WriterReadingCountsNothingUntilItLeaves) {
  CRWSynchroLiteRW lock;
  ASSERT_TRUE(lock.LockWrite(true));
  EXPECT_TRUE(lock.LockRead(true));
  EXPECT_EQ(lock.StateGet(), -1);
  lock.UnlockRead();
  EXPECT_EQ(lock.StateGet(), -1);

  // A read still held when the writer leaves is handed down.
  EXPECT_TRUE(lock.LockRead(true));
  lock.UnlockWrite();
  EXPECT_EQ(lock.StateGet(), 1);
  std::thread([&] { EXPECT_FALSE(lock.LockWrite(false)); }).join();
  lock.UnlockRead();
  EXPECT_EQ(lock.StateGet(), 0);
}

TEST(SynchroRW, TryFormsFailWithoutChange) {
  CRWSynchroLiteRW lock;
  std::latch in(1), out(1);
  std::thread reader([&] {
    lock.LockRead(true);
    in.count_down();
    out.wait();
    lock.UnlockRead();
  });
  in.wait();
  const void* tag = "untouched";
  EXPECT_FALSE(lock.LockWrite(false, "try", &tag));
  EXPECT_EQ(lock.StateGet(), 1);
  EXPECT_EQ(tag, nullptr);  // no writer has waited yet
  out.count_down();
  reader.join();
  EXPECT_EQ(lock.StateGet(), 0);
}

TEST(SynchroRW, WriterTagStaysAfterUnlock) {
  CRWSynchroLiteRW lock;
  static const char kTag[] = "Audio_Process";
  lock.LockWrite(true, kTag);
  lock.UnlockWrite();
  const void* seen = nullptr;
  lock.LockRead(true, &seen);
  EXPECT_EQ(seen, kTag);
  lock.UnlockRead();

  // The critical-section form stores no tag and leaves the out value alone.
  CRWSynchroLiteCS cs;
  cs.LockWrite(true, kTag);
  cs.UnlockWrite();
  const void* kept = &seen;
  EXPECT_TRUE(cs.LockRead(true, &kept));
  EXPECT_EQ(kept, &seen);
  cs.UnlockRead();
}

TEST(SynchroCS, ReaderAndWriterAreOneRecursiveSection) {
  CRWSynchroLiteCS lock;
  EXPECT_TRUE(lock.LockRead(true));
  EXPECT_TRUE(lock.LockWrite(false));  // re-entry on the owner
  EXPECT_EQ(lock.OwnerThreadGet(), GetCurrentThreadId());
  std::thread([&] {
    EXPECT_FALSE(lock.LockRead(false));
    EXPECT_FALSE(lock.LockWrite(false));
  }).join();
  lock.UnlockWrite();
  lock.UnlockRead();
  std::thread([&] {
    EXPECT_TRUE(lock.LockRead(false));
    lock.UnlockRead();
  }).join();
}

// A reader that asks for the writer lock gets it (it does not wait for its
// own read), and has its read back afterwards.
TEST(SynchroRW, ReaderAskingForWriterLockDoesNotDeadlock) {
  CRWSynchroLiteRW lock;
  ASSERT_TRUE(lock.LockRead(true));
  ASSERT_TRUE(lock.LockRead(true));
  EXPECT_TRUE(lock.LockWrite(true));
  EXPECT_EQ(lock.StateGet(), -1);
  lock.UnlockWrite();
  EXPECT_EQ(lock.StateGet(), 2);
  lock.UnlockRead();
  lock.UnlockRead();
  EXPECT_EQ(lock.StateGet(), 0);

  // The try form succeeds when only this thread reads.
  ASSERT_TRUE(lock.LockRead(true));
  EXPECT_TRUE(lock.LockWrite(false));
  lock.UnlockWrite();
  lock.UnlockRead();
  EXPECT_EQ(lock.StateGet(), 0);
}

// Two readers asking for the writer lock at once both get it in turn.
TEST(SynchroRW, TwoReadersUpgradingAtOnceBothProceed) {
  CRWSynchroLiteRW lock;
  std::latch bothReading(2);
  int shared = 0;
  auto body = [&] {
    lock.LockRead(true);
    bothReading.arrive_and_wait();
    lock.LockWrite(true);
    ++shared;
    lock.UnlockWrite();
    lock.UnlockRead();
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(shared, 2);
  EXPECT_EQ(lock.StateGet(), 0);
}

// A waiting writer holds new readers back (no writer starvation), while a
// thread that already reads may read again.
TEST(SynchroRW, WaitingWriterGoesBeforeNewReaders) {
  CRWSynchroLiteRW lock;
  std::atomic<int> order{0};
  int writerAt = -1, readerAt = -1;

  ASSERT_TRUE(lock.LockRead(true));
  std::thread writer([&] {
    lock.LockWrite(true);
    writerAt = order++;
    lock.UnlockWrite();
  });
  AwaitState([&] { return lock.WritersWaitingGet() == 1; });

  // The reading thread re-enters at once.
  EXPECT_TRUE(lock.LockRead(true));
  EXPECT_EQ(lock.StateGet(), 2);
  lock.UnlockRead();

  std::latch tried(1);
  std::thread reader([&] {
    EXPECT_FALSE(lock.LockRead(false));  // the waiting writer is ahead
    tried.count_down();
    lock.LockRead(true);
    readerAt = order++;
    lock.UnlockRead();
  });
  tried.wait();
  lock.UnlockRead();
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt, 0);
  EXPECT_EQ(readerAt, 1);
  EXPECT_EQ(lock.StateGet(), 0);
}

// A read released on another thread leaves the thread that took it no
// re-entry: while a writer is inside, its next read queues like any other.
TEST(SynchroRW, ReadReleasedElsewhereAdmitsNoReaderBesideAWriter) {
  CRWSynchroLiteRW lock;
  ASSERT_TRUE(lock.LockRead(true));
  std::thread([&] { lock.UnlockRead(); }).join();
  EXPECT_EQ(lock.StateGet(), 0);

  std::latch writing(1), release(1);
  std::thread writer([&] {
    lock.LockWrite(true);
    writing.count_down();
    release.wait();
    lock.UnlockWrite();
  });
  writing.wait();
  EXPECT_FALSE(lock.LockRead(false));
  EXPECT_EQ(lock.StateGet(), -1);
  release.count_down();
  writer.join();

  EXPECT_TRUE(lock.LockRead(true));
  EXPECT_EQ(lock.StateGet(), 1);
  lock.UnlockRead();
  EXPECT_EQ(lock.StateGet(), 0);
}

// Readers and writers at once: writers see no reader inside and readers no
// half-made update.
TEST(SynchroRW, MixedLoadKeepsUpdatesWhole) {
  CRWSynchroLiteRW lock;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  constexpr int kThreads = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          SynchroGuard g(lock, true, "writer");
          ++a;
          ++b;
        } else {
          SynchroGuard g(&lock, false);
          if (a != b) torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, kThreads * kRounds / 4);
  EXPECT_EQ(lock.StateGet(), 0);
}

TEST(Guards, NullAndEarlyRelease) {
  { SynchroGuard g(static_cast<CRWSynchroLiteBase*>(nullptr), true); }
  { CritSecGuard g(static_cast<CRITICAL_SECTION*>(nullptr)); }
  { SRWGuard g(static_cast<SRWLOCK*>(nullptr), true); }

  CRWSynchroLiteRW lock;
  {
    SynchroGuard g(lock, true);
    EXPECT_EQ(lock.StateGet(), -1);
    g.SynchroGuardUnlock();
    EXPECT_EQ(lock.StateGet(), 0);
  }
  EXPECT_EQ(lock.StateGet(), 0);

  SRWLOCK srw = SRWLOCK_INIT;
  {
    SRWGuard g(srw, false);
    EXPECT_TRUE(SRWAcquireShared(&srw, false));
    ReleaseSRWLockShared(&srw);
    EXPECT_FALSE(SRWAcquireExclusive(&srw, false));
  }
  EXPECT_TRUE(SRWAcquireExclusive(&srw, false));
  ReleaseSRWLockExclusive(&srw);

  CAutoCritSec section;
  {
    CritSecGuard g(section.Section());
    std::thread([&] { EXPECT_FALSE(section.TryLock()); }).join();
  }
  std::thread([&] {
    EXPECT_TRUE(section.TryLock());
    section.Unlock();
  }).join();
}

}  // namespace
