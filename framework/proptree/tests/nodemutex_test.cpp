// The node lock: exclusion under contention, re-entry, try_lock from other
// threads, and use through the standard guards.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "proptree/nodemutex.h"

using XMLParse::NodeMutex;

namespace {

// Runs fn on another thread and returns its result.
template <class Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(NodeMutex, ReentryHoldsUntilTheLastUnlock) {
  NodeMutex m;
  m.lock();
  EXPECT_TRUE(m.try_lock());
  m.lock();
  EXPECT_FALSE(OnOtherThread([&] { return m.try_lock(); }));
  m.unlock();
  m.unlock();
  // Still held once.
  EXPECT_FALSE(OnOtherThread([&] { return m.try_lock(); }));
  m.unlock();
  // Free: another thread takes it (twice, re-entering), gives it back.
  EXPECT_TRUE(OnOtherThread([&] {
    if (!m.try_lock()) return false;
    const bool again = m.try_lock();
    m.unlock();
    m.unlock();
    return again;
  }));
  // And this thread takes it again after the other thread's hold.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(NodeMutex, HeldByAnotherThreadIsNotReentered) {
  // A thread that held the lock and gave it back must not pass as its owner
  // while another thread holds it.
  NodeMutex m;
  m.lock();
  m.unlock();
  std::barrier step(2);
  std::thread other([&] {
    m.lock();
    step.arrive_and_wait();  // held
    step.arrive_and_wait();  // checked
    m.unlock();
  });
  step.arrive_and_wait();
  EXPECT_FALSE(m.try_lock());
  step.arrive_and_wait();
  other.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(NodeMutex, ExcludesUnderContention) {
  struct Case {
    int threads;
    int rounds;
    int depth;    // re-entries inside each hold
    int work;     // steps of work inside each hold (long holds make waiters park)
    bool tryFirst;  // try_lock first, lock when it fails
  };
  const Case cases[] = {
      {2, 20000, 1, 0, false},
      {8, 4000, 1, 0, false},
      {8, 2000, 3, 0, true},
      {6, 200, 2, 20000, false},  // holds far beyond the spin: waiters park and are woken
      {16, 300, 1, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, depth " << c.depth << ", work " << c.work);
    NodeMutex m;
    long counter = 0;  // guarded by m only: the thread sanitizer sees any overlap
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<long> tried{0};
    std::barrier start(c.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int r = 0; r < c.rounds; ++r) {
          if (!c.tryFirst || !m.try_lock()) m.lock();
          else tried.fetch_add(1, std::memory_order_relaxed);
          for (int d = 1; d < c.depth; ++d) m.lock();
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlap = true;
          const long seen = counter;
          volatile long sink = 0;
          for (int w = 0; w < c.work; ++w) sink = sink + w;
          counter = seen + 1;
          inside.fetch_sub(1, std::memory_order_relaxed);
          for (int d = 1; d < c.depth; ++d) m.unlock();
          m.unlock();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

TEST(NodeMutex, StandardGuardsTakeTwoLocksInEitherOrder) {
  // std::scoped_lock avoids deadlock through try_lock: two threads taking
  // the same pair in opposite orders both finish, and each hold excludes.
  NodeMutex a, b;
  long counter = 0;
  constexpr int kRounds = 5000;
  std::barrier start(2);
  auto run = [&](NodeMutex& first, NodeMutex& second) {
    start.arrive_and_wait();
    for (int r = 0; r < kRounds; ++r) {
      std::scoped_lock both(first, second);
      std::lock_guard<NodeMutex> again(first);  // re-entered under the pair
      ++counter;
    }
  };
  std::thread t1([&] { run(a, b); });
  std::thread t2([&] { run(b, a); });
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 2L * kRounds);

  std::unique_lock<NodeMutex> held(a, std::try_to_lock);
  EXPECT_TRUE(held.owns_lock());
  held.unlock();
  EXPECT_TRUE(OnOtherThread([&] { return std::unique_lock<NodeMutex>(a, std::try_to_lock).owns_lock(); }));
}

TEST(NodeMutex, ThreadTokensAreDistinctAndNotZero) {
  constexpr int kThreads = 8;
  std::vector<uintptr_t> tokens(kThreads + 1);
  tokens[kThreads] = NodeMutex::ThreadToken();
  std::barrier alive(kThreads);  // all alive at once: ids are not reused
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      tokens[t] = NodeMutex::ThreadToken();
      EXPECT_EQ(tokens[t], NodeMutex::ThreadToken());
      alive.arrive_and_wait();
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_NE(tokens[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(tokens[i], tokens[j]);
  }
}

}  // namespace
