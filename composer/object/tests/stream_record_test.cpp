// The composer's stream record (start, pause, stop, close, the pause
// position) and the event line that delivers "connect" / "disconnect" in
// the order the operations reserved them, after the locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "composer/stream.h"
#include "composer/streamlist.h"

namespace {

using composer::KComposerStream;
using composer::StreamEventLine;

struct Step {
  const char* op;  // "start", "pause", "stop", "close", "flush"
  double seconds;
  int state;
  double position;
  bool stopEvent;
};

TEST(StreamRecord, StateTable) {
  // Each row acts on the record left by the row before.
  const Step steps[] = {
      {"new", 0, composer::kStreamStopped, 0, false},
      {"pause", 1.5, composer::kStreamStopped, 0, false},  // paused but not started: stopped
      {"start", 0, composer::kStreamPaused, 1.5, false},
      {"pause", -1, composer::kStreamRunning, 0, false},
      {"pause", 0.00000005, composer::kStreamPaused, 0.0000001, false},  // half a unit rounds away
      {"pause", 2.25, composer::kStreamPaused, 2.25, false},           // already held: moved
      {"flush", 0, composer::kStreamPaused, 2.25, false},              // a flush keeps the state
      {"stop", 0, composer::kStreamStopped, 0, true},
      {"start", 0, composer::kStreamPaused, 2.25, false},
      {"close", 0, composer::kStreamPaused, 2.25, true},  // close stops nothing but the events
      {"pause", -1, composer::kStreamRunning, 0, true},
  };
  CComPtr<KComposerStream> r = KComposerStream::Create();
  ASSERT_TRUE(r);
  for (const Step& s : steps) {
    const std::string op = s.op;
    if (op == "start") r->StreamStart();
    else if (op == "pause") r->StreamPauseSet(s.seconds);
    else if (op == "stop") r->StreamStop();
    else if (op == "close") r->StreamClose(true);
    else if (op == "flush") r->StreamClose(false);
    int state = 0;
    double position = -1;
    r->StreamStateGet(&state, &position);
    EXPECT_EQ(state, s.state) << op << " " << s.seconds;
    EXPECT_DOUBLE_EQ(position, s.position) << op << " " << s.seconds;
    EXPECT_EQ(WaitForSingleObject(r->StopEvent(), 0) == WAIT_OBJECT_0, s.stopEvent) << op;
    EXPECT_EQ(WaitForSingleObject(r->PicturePausedEvent(), 0) == WAIT_OBJECT_0, r->StreamIsPaused()) << op;
  }
  r->StreamStateGet(nullptr, nullptr);  // both out-parameters optional
}

TEST(StreamRecord, CloseKeepsPlayStateFromTwoOnAndFrameGetWaitsForAFrame) {
  struct Case {
    int before, after;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {5, 5}, {-3, 0}};
  for (const Case& c : cases) {
    CComPtr<KComposerStream> r = KComposerStream::Create();
    r->playState = c.before;
    r->StreamClose(true);
    EXPECT_EQ(r->playState.load(), c.after) << c.before;
  }
  CComPtr<KComposerStream> r = KComposerStream::Create();
  CComPtr<IKFrame> frame;
  EXPECT_EQ(r->StreamFrameGet(&frame, u"pixel_format=UYVY"), HRESULT_FROM_WIN32(ERROR_EMPTY));
  EXPECT_EQ(r->StreamFrameGet(nullptr, nullptr), E_POINTER);
}

TEST(StreamRecord, PauseWhileHeldReleasesWaitersOnce) {
  CComPtr<KComposerStream> r = KComposerStream::Create();
  r->StreamStart();
  r->StreamPauseSet(1);
  std::atomic<int> passed{0};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    if (WaitForSingleObject(r->RunningEvent(), INFINITE) == WAIT_OBJECT_0) ++passed;
  });
  // The waiter is released by a pause that moves the held position, or by
  // the resume below; either way exactly once, and the stream stays held
  // after the pulse.
  while (!waiting) std::this_thread::yield();
  r->StreamPauseSet(2);
  EXPECT_TRUE(r->StreamIsPaused());
  r->StreamPauseSet(-1);
  waiter.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(StreamEventLine, DeliversInReservedOrderAfterTheHoldingSlotIsFilled) {
  StreamEventLine line;
  std::vector<std::string> got;
  auto deliver = [&](const StreamEventLine::Event& e) {
    got.push_back(std::string(e.name[0] == u'c' ? "connect:" : "disconnect:") +
                  std::string(e.channel.begin(), e.channel.end()));
  };
  const uint64_t a = line.Reserve(), b = line.Reserve(), c = line.Reserve();
  line.Fill(c, u"disconnect", u"c", nullptr);
  line.Fill(b, u"connect", u"b", nullptr);
  line.Drain(deliver);  // a is not filled: nothing goes
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(line.PendingGet(), 3u);
  line.Cancel(a);  // a cancelled event holds back nothing and is not delivered
  line.Drain(deliver);
  EXPECT_EQ(got, (std::vector<std::string>{"connect:b", "disconnect:c"}));
  EXPECT_EQ(line.PendingGet(), 0u);
  line.Fill(12345, u"connect", u"unknown", nullptr);  // an unknown ticket is ignored
  line.Drain(deliver);
  EXPECT_EQ(got.size(), 2u);
}

TEST(StreamEventLine, ADeliveryThatRaisesMoreEventsDeliversThemAfterItself) {
  StreamEventLine line;
  std::vector<std::u16string> got;
  std::function<void(const StreamEventLine::Event&)> deliver = [&](const StreamEventLine::Event& e) {
    got.push_back(e.channel);
    if (e.channel == u"outer") {
      const uint64_t t = line.Reserve();
      line.Fill(t, u"connect", u"inner", nullptr);
      line.Drain(deliver);  // inside a delivery: returns at once
      got.push_back(u"outer done");
    }
  };
  const uint64_t t = line.Reserve();
  line.Fill(t, u"connect", u"outer", nullptr);
  line.Drain(deliver);
  EXPECT_EQ(got, (std::vector<std::u16string>{u"outer", u"outer done", u"inner"}));
}

TEST(StreamEventLine, ManyThreadsLoseNothingAndKeepTicketOrder) {
  StreamEventLine line;
  std::atomic<uint64_t> last{0};
  std::atomic<int> delivered{0}, outOfOrder{0};
  auto deliver = [&](const StreamEventLine::Event& e) {
    const uint64_t n = std::stoull(std::string(e.channel.begin(), e.channel.end()));
    if (n <= last.load()) ++outOfOrder;
    last = n;
    ++delivered;
  };
  CAutoCritSec order;  // stands for the lock that orders the changes
  std::vector<std::thread> threads;
  constexpr int kThreads = 6, kEach = 300;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t ticket;
        {
          CritSecGuard g(order.Section());
          ticket = line.Reserve();
        }
        const std::string text = std::to_string(ticket);
        line.Fill(ticket, u"connect", std::u16string(text.begin(), text.end()), nullptr);
        line.Drain(deliver);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  line.Drain(deliver);
  EXPECT_EQ(delivered.load(), kThreads * kEach);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(line.PendingGet(), 0u);
}

}  // namespace
