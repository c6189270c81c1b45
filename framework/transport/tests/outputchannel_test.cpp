// The output channel: delivery on its own thread, the done event and the
// result, one frame in flight, receivers kept marshalled or direct, and
// freeing a channel while its receiver works.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/common.h"
#include "transport/outputchannel.h"
#include "transporttest.h"

using namespace ttest;

namespace {

CComPtr<IKFrame_I> Frame(int number) {
  K_AV_PROPS p{};
  p.vidProps = Video();
  return MakeFrame(p, 0, 400000, 0, number);
}

class OutputChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_EQ(OutputChannelCreate(&channel), S_OK);
    channel->channelId = u"ch-1";
  }
  void TearDown() override {
    if (channel) channel->Release();
  }
  COutputChannel* channel = nullptr;
};

TEST_F(OutputChannel, DeliversOnItsThreadAndWaits) {
  auto r = CRecorder::Make();
  ASSERT_EQ(channel->ReceiverSet(r), S_OK);
  EXPECT_EQ(channel->Wait(0), E_FAIL);  // nothing sent yet
  HANDLE done = nullptr;
  auto sender = CRecorder::Make();
  ASSERT_EQ(channel->SendAsync(sender, Frame(1), &done), S_OK);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(channel->Wait(INFINITE), S_OK);
  auto got = r->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].number, 1);
  EXPECT_EQ(got[0].channel, u"ch-1");
  EXPECT_TRUE(ComObjectsEqual(got[0].sender, sender));
  // The receiver's answer is the channel's result.
  r->busyAnswers = 1;
  ASSERT_EQ(channel->SendAsync(sender, Frame(2)), S_OK);
  EXPECT_EQ(channel->Wait(INFINITE), VFW_E_ENUM_OUT_OF_SYNC);
}

TEST_F(OutputChannel, OneFrameInFlight) {
  auto r = CRecorder::Make();
  r->block = true;
  ASSERT_EQ(channel->ReceiverSetDirect(r), S_OK);
  EXPECT_TRUE(channel->Direct());
  ASSERT_EQ(channel->SendAsync(nullptr, Frame(1)), S_OK);
  ASSERT_TRUE(r->entered.WaitFor(1));
  EXPECT_EQ(channel->Wait(0), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(channel->SendAsync(nullptr, Frame(2)), E_UNEXPECTED);
  r->gate.Open();
  EXPECT_EQ(channel->Wait(INFINITE), S_OK);
  EXPECT_EQ(r->Calls(Received::kFrame).size(), 1u);
}

// A sender whose last release by the channel's delivery thread (once
// armed) waits at a gate: the thread then stands between the receiver's
// answer and whatever follows it in the delivery.
class CHeldSender : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = IsEqualGUID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG r = --refs_;
    if (std::this_thread::get_id() != owner_ && armed_.exchange(false)) {
      held.Add();
      gate.Wait();
    }
    return r;  // the test owns the object: never freed here
  }
  void Arm() { armed_.store(true); }
  Counter held;
  Gate gate;

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> armed_{false};
  std::thread::id owner_ = std::this_thread::get_id();
};

// A frame is in flight until its done event is set: while the delivery
// thread still ends the delivery of frame 1 after its receiver answered,
// the next send is refused and a wait does not end; frame 2 handed over
// after it is done only once it is delivered itself. (The thread used to
// free the slot before it set the done event: a send between the two had
// its done set by frame 1's end, and its waiter read "done" before frame 2
// was delivered.)
TEST_F(OutputChannel, AFrameIsInFlightUntilItsDoneIsSet) {
  auto r = CRecorder::Make();
  ASSERT_EQ(channel->ReceiverSetDirect(r), S_OK);
  CHeldSender sender;
  // Whatever fails, nothing stays held and the channel goes before the
  // sender it was given.
  auto finish = [&] {
    sender.gate.Open();
    r->gate.Open();
    if (channel) channel->Release();
    channel = nullptr;
  };
  struct Finally {
    decltype(finish)& f;
    ~Finally() { f(); }
  } finally{finish};
  sender.Arm();
  ASSERT_EQ(channel->SendAsync(&sender, Frame(1)), S_OK);
  ASSERT_TRUE(sender.held.WaitFor(1));  // frame 1 was received; its delivery has not ended
  EXPECT_EQ(channel->Wait(0), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(channel->SendAsync(&sender, Frame(2)), E_UNEXPECTED);
  sender.gate.Open();
  EXPECT_EQ(channel->Wait(INFINITE), S_OK);
  r->block = true;  // frame 2 waits in the receiver
  ASSERT_EQ(channel->SendAsync(&sender, Frame(2)), S_OK);
  ASSERT_TRUE(r->entered.WaitFor(2));
  EXPECT_EQ(channel->Wait(0), HRESULT_FROM_WIN32(ERROR_TIMEOUT)) << "done before frame 2 was delivered";
  r->gate.Open();
  EXPECT_EQ(channel->Wait(INFINITE), S_OK);
  const auto got = r->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].number, 2);
}

TEST_F(OutputChannel, WithoutReceiver) {
  EXPECT_EQ(channel->SendAsync(nullptr, Frame(1)), E_NOINTERFACE);
  channel->ReceiverSetDirect(nullptr);
  EXPECT_EQ(channel->SendAsync(nullptr, Frame(1)), E_NOINTERFACE);
  EXPECT_FALSE(channel->PreviewReady());
  auto r = CRecorder::Make();
  channel->ReceiverSet(r);
  channel->ReceiverSet(nullptr);
  EXPECT_EQ(channel->SendAsync(nullptr, Frame(1)), E_NOINTERFACE);
  EXPECT_FALSE(channel->PreviewReady());  // a receiver that is no preview
}

// Freeing a channel while its receiver is inside MediaReceive waits until
// it returns.
TEST_F(OutputChannel, FreedWhileDelivering) {
  auto r = CRecorder::Make();
  r->block = true;
  channel->ReceiverSet(r);
  ASSERT_EQ(channel->SendAsync(nullptr, Frame(1)), S_OK);
  ASSERT_TRUE(r->entered.WaitFor(1));
  std::thread opener([&] {
    Sleep(20);
    r->gate.Open();
  });
  channel->Release();  // returns only after the delivery
  channel = nullptr;
  EXPECT_EQ(r->Calls(Received::kFrame).size(), 1u);
  opener.join();
}

}  // namespace
