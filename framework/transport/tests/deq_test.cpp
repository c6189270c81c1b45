// The frame queue: policies at the bound, the worker's order and retries,
// flushes with and without stop, and the statistics it reports.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <proptree/nodepath.h>

#include "transport/deq.h"
#include "transporttest.h"

using namespace ttest;

namespace {

struct Owner {
  std::mutex lock;
  std::vector<int> seen;
  Gate gate;
  bool blocking = false;
  int busy = 0;  // answers VFW_E_ENUM_OUT_OF_SYNC this many times
  Counter processed;
  std::vector<int> rejected;
  DWORD retryMs = 1;  // the wait before a busy item is offered again
  Counter retrying;

  HRESULT DeqProcess(int& item, int) {
    if (blocking) gate.Wait();
    {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(item);
      if (busy > 0) {
        --busy;
        return VFW_E_ENUM_OUT_OF_SYNC;
      }
    }
    processed.Add();
    return S_OK;
  }
  void DeqRejected(int& item) { rejected.push_back(item); }
  DWORD DeqRetryWaitMs(int&) {
    retrying.Add();
    return retryMs;
  }
};

XMLParse::XMLNodePtr Node() { return XMLParse::XMLNodePtr(u"stat", nullptr, nullptr); }

TEST(Deq, RejectPolicyWaitsThenRefuses) {
  Owner owner;
  owner.blocking = true;
  CDeqActive<Owner, int> deq(&owner);
  auto stat = Node();
  deq.StatNodeSet(stat);
  deq.SetLimits(0, 2, 0);
  EXPECT_EQ(deq.Put(1, 200), 1);
  while (deq.Size() != 0) Sleep(1);  // the worker holds item 1 (it blocks)
  EXPECT_EQ(deq.Put(2, 200), 1);
  EXPECT_EQ(deq.Put(3, 200), 2);
  const int third = deq.Put(4, 200);  // full: waits about 200 ms, then refused
  EXPECT_EQ(third, -1);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(stat.Get(), u"buffer.overflow", 0), 1);
  EXPECT_EQ(owner.rejected.size(), 1u);
  owner.gate.Open();
  deq.DeqBufferFlush(true, INFINITE);
}

TEST(Deq, DropPolicyAndOrder) {
  Owner owner;
  owner.blocking = true;
  CDeqActive<Owner, int> deq(&owner);
  deq.SetLimits(0, 2, 1);
  deq.Put(1, 0);
  while (deq.Size() != 0) Sleep(1);  // the worker holds item 1 (it blocks)
  EXPECT_EQ(deq.Put(2, 0), 1);
  EXPECT_EQ(deq.Put(3, 0), 2);
  EXPECT_EQ(deq.Put(4, 0), 2);  // the oldest (2) was dropped
  owner.gate.Open();
  ASSERT_TRUE(owner.processed.WaitFor(3));
  std::lock_guard<std::mutex> g(owner.lock);
  EXPECT_EQ(owner.seen, (std::vector<int>{1, 3, 4}));
}

TEST(Deq, UnboundedRetriesAndFlushes) {
  Owner owner;
  owner.busy = 2;
  CDeqActive<Owner, int> deq(&owner);
  auto stat = Node();
  deq.StatNodeSet(stat);
  for (int i = 1; i <= 5; ++i) EXPECT_GT(deq.Put(i, 0), 0);  // maximum 0: never waits, never overflows
  ASSERT_TRUE(owner.processed.WaitFor(5));
  {
    std::lock_guard<std::mutex> g(owner.lock);
    EXPECT_EQ(owner.seen, (std::vector<int>{1, 1, 1, 2, 3, 4, 5}));  // the busy item asked again first
  }
  owner.blocking = true;
  deq.Put(10, 0);
  deq.Put(11, 0);
  deq.Put(12, 0);
  EXPECT_TRUE(deq.DeqBufferFlush(false, 0));
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(stat.Get(), u"buffer.current", -5), 0);
  EXPECT_FALSE(deq.DeqBufferFlush(false, 0));
  owner.gate.Open();
  EXPECT_GT(deq.Put(13, 0), 0);  // the worker still runs
  deq.DeqBufferFlush(true, INFINITE);
  EXPECT_EQ(deq.Put(14, 0), 1);  // a put after a stopping flush starts the worker again
  deq.DeqBufferFlush(true, INFINITE);
}

// A busy answer keeps the item for another offer, unless a flush or a stop
// came while the owner had it: then it goes with the rest of the queue, and
// the frame after a restart is the first one offered.
TEST(Deq, FlushOrStopDropsTheItemWaitingForAnotherOffer) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "flush");
    Owner owner;
    owner.busy = 1;
    owner.retryMs = 60000;  // only a put or the stop ends the wait
    CDeqActive<Owner, int> deq(&owner);
    auto stat = Node();
    deq.StatNodeSet(stat);
    ASSERT_EQ(deq.Put(1, 0), 1);
    ASSERT_TRUE(owner.retrying.WaitFor(1));  // item 1 was answered busy and waits
    deq.DeqBufferFlush(stop, INFINITE);
    if (stop) {
      EXPECT_EQ(deq.Size(), 0);  // nothing left behind by the stopped worker
      EXPECT_EQ(XMLParse::NodeAttributeIntGet(stat.Get(), u"buffer.current", -5), 0);
    }
    EXPECT_GT(deq.Put(2, 0), 0);  // wakes (or starts again) the worker
    ASSERT_TRUE(owner.processed.WaitFor(1));
    {
      std::lock_guard<std::mutex> g(owner.lock);
      EXPECT_EQ(owner.seen, (std::vector<int>{1, 2}));
    }
    EXPECT_EQ(deq.Size(), 0);
    deq.DeqBufferFlush(true, INFINITE);
  }
}

}  // namespace
