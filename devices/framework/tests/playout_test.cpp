// The playout object over output lines written against the contract: the
// queue ("input.buffers"), live frames never waiting, refusals counted,
// re-offers and aborts, close and restart, device switching and the audio
// rule of the format part.
#include "testlines.h"

namespace dtest {
namespace {

using Scripts = std::vector<std::unique_ptr<RenderScript>>;

TEST(Playout, WithoutAQueueFramesPlayOnTheCallersThread) {
  Scripts s;
  auto o = CTestRender::Make(s, 2);
  s[0]->putResult = S_FALSE;
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(1), 0, nullptr), S_FALSE) << "the device's answer";
  EXPECT_EQ(o->ReceiverFramePut(nullptr, 0, nullptr), E_POINTER);
  ASSERT_EQ(s[0]->Played(), std::vector<int>{1});
  EXPECT_EQ(s[0]->Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(s[0]->starts.load(), 1);
}

TEST(Playout, QueuedFramesArriveInOrderAndReOffersAreCounted) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  PropSet(o, u"input.buffers", u"4");
  s[0]->outOfSync = 3;
  for (int n = 0; n < 20; ++n) EXPECT_EQ(o->ReceiverFramePut(MakeFrame(n), 0, CComBSTR(u"a=1")), S_OK);
  ASSERT_TRUE(s[0]->playedCount.WaitFor(20));
  std::vector<int> want(20);
  for (int n = 0; n < 20; ++n) want[n] = n;
  EXPECT_EQ(s[0]->Played(), want);
  EXPECT_NE(s[0]->Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(PropGet(o, u"stat::render.retries"), u"3");
}

TEST(Playout, LiveFramesNeverWaitAndRefusalsAreCounted) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  PropSet(o, u"input.buffers", u"1");
  s[0]->hold = true;
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(1), 0, nullptr), S_OK);
  ASSERT_TRUE(s[0]->entered.WaitFor(1));  // frame 1 plays (held); the queue is empty
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(2), 0, nullptr), S_OK);  // queued
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(3, eKFF_Live), 0, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(PropGet(o, u"stat::buffer_overlow"), u"1");
  // Raising the limit makes room for the next put.
  PropSet(o, u"input.buffers", u"3");
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(4, eKFF_Live), 0, nullptr), S_OK);
  s[0]->hold = false;
  s[0]->gate.Open();
  ASSERT_TRUE(s[0]->playedCount.WaitFor(3));
  EXPECT_EQ(s[0]->Played(), (std::vector<int>{1, 2, 4}));
}

// A device slower than a second: a further non-live frame waits its second
// for room, then is refused and counted.
TEST(Playout, ANonLiveFrameWaitsAtMostASecond) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  PropSet(o, u"input.buffers", u"1");
  s[0]->hold = true;
  o->ReceiverFramePut(MakeFrame(1), 0, nullptr);
  ASSERT_TRUE(s[0]->entered.WaitFor(1));
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(2), 0, nullptr), S_OK);
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(3), 0, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(PropGet(o, u"stat::buffer_overlow"), u"1");
  s[0]->hold = false;
  s[0]->gate.Open();
  ASSERT_TRUE(s[0]->playedCount.WaitFor(2));
  EXPECT_EQ(s[0]->Played(), (std::vector<int>{1, 2}));
}

// The statistics of the delivered frames go to the node "stat", or to the
// node "object::statistics.extended" names; an empty name writes none.
TEST(Playout, StatisticsFollowTheNamedNode) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  o->ReceiverFramePut(MakeFrame(1), 0, nullptr);
  EXPECT_EQ(PropGet(o, u"stat::live"), u"false");
  EXPECT_FALSE(PropGet(o, u"stat::reset_counter").empty());
  PropSet(o, u"object::statistics.extended", u"");
  PropSet(o, u"stat::reset_counter", u"gone");
  o->ReceiverFramePut(MakeFrame(2), 0, nullptr);
  EXPECT_EQ(PropGet(o, u"stat::reset_counter"), u"gone");
}

TEST(Playout, AbortEmptiesTheQueueAndCloseDropsWhatWaits) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  PropSet(o, u"input.buffers", u"8");
  s[0]->hold = true;
  o->ReceiverFramePut(MakeFrame(1), 0, nullptr);
  ASSERT_TRUE(s[0]->entered.WaitFor(1));
  for (int n = 2; n <= 5; ++n) o->ReceiverFramePut(MakeFrame(n), 0, nullptr);
  s[0]->abortAt = 1;
  s[0]->hold = false;
  s[0]->gate.Open();
  for (int i = 0; i < 5000 && o->RenderQueueSize() > 0; ++i) Sleep(1);  // the queue has no signal of its own
  EXPECT_EQ(o->RenderQueueSize(), 0);
  EXPECT_TRUE(s[0]->Played().empty()) << "E_ABORT dropped everything queued";
  // Close while frames wait: they go; the next put restarts delivery and the device.
  s[0]->abortAt = -1;
  EXPECT_EQ(o->DeviceClose(), S_OK);
  EXPECT_EQ(s[0]->closes.load(), 1);
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(9), 0, nullptr), S_OK);
  ASSERT_TRUE(s[0]->playedCount.WaitFor(1));
  EXPECT_EQ(s[0]->Played(), std::vector<int>{9});
  EXPECT_EQ(s[0]->starts.load(), 2);
}

// Mend: a close whose delivery thread does not end within its 3 s leaves it
// running (the design terminated it): the device it delivers to stays alive,
// its frame completes, and delivery starts again afterwards.
TEST(Playout, CloseNeverKillsTheDeliveryThread) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  PropSet(o, u"input.buffers", u"2");
  s[0]->hold = true;
  o->ReceiverFramePut(MakeFrame(1), 0, nullptr);
  ASSERT_TRUE(s[0]->entered.WaitFor(1));
  EXPECT_EQ(o->DeviceClose(), S_OK);  // returns after its 3 s; the thread still plays frame 1
  s[0]->hold = false;
  s[0]->gate.Open();
  ASSERT_TRUE(s[0]->playedCount.WaitFor(1));
  EXPECT_EQ(s[0]->Played(), std::vector<int>{1}) << "the frame in the device's hands completed";
  HRESULT hr = E_FAIL;
  for (int i = 0; i < 100 && hr != S_OK; ++i) {
    hr = o->ReceiverFramePut(MakeFrame(2), 0, nullptr);  // refused until the old thread has ended
    if (hr != S_OK) Sleep(10);
  }
  EXPECT_EQ(hr, S_OK);
  ASSERT_TRUE(s[0]->playedCount.WaitFor(2));
  EXPECT_EQ(s[0]->Played(), (std::vector<int>{1, 2}));
}

// Mend: switching the device while playing closes the queue and the old
// device first.
TEST(Playout, DeviceSetWhilePlayingClosesTheOldDevice) {
  Scripts s;
  auto o = CTestRender::Make(s, 2);
  PropSet(o, u"input.buffers", u"2");
  o->ReceiverFramePut(MakeFrame(1), 0, nullptr);
  ASSERT_TRUE(s[0]->playedCount.WaitFor(1));
  EXPECT_EQ(o->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_EQ(s[0]->closes.load(), 1);
  EXPECT_EQ(o->ReceiverFramePut(MakeFrame(2), 0, nullptr), S_OK);
  ASSERT_TRUE(s[1]->playedCount.WaitFor(1));
  EXPECT_EQ(s[1]->Played(), std::vector<int>{2});
  INT index = -1;
  CComBSTR name;
  EXPECT_EQ(o->DeviceGet(0, &index, &name), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(std::u16string(name.m_str), u"out1");
  CComBSTR none;
  EXPECT_EQ(o->DeviceGetByIndex(0, 2, &none, nullptr), kDeviceBadIndex);
  EXPECT_EQ(o->DeviceSet(0, 2, nullptr), kDeviceBadIndex);
}

TEST(Playout, AudioRuleAndFormatKinds) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  struct {
    K_AUD_PROPS a;
    HRESULT hr;
  } rows[] = {{{2, 48000, 24, 0}, S_FALSE}, {{8, 48000, 32, 0}, S_OK},  {{2, 44100, 16, 0}, S_FALSE},
              {{-1, 0, 0, 0}, S_OK},        {{0, 0, 0, 0}, S_OK},       {{4, 48000, 16, 0}, S_FALSE},
              {{16, 48000, 16, 0}, S_OK}};
  for (auto r : rows) EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &r.a), r.hr) << r.a.nChannels << " " << r.a.nBitsPerSample;
  K_AUD_PROPS a{2, 48000, 16, 0};
  EXPECT_EQ(o->FormatAudioSet(eKFT_Output, &a), E_INVALIDARG);
  EXPECT_EQ(o->FormatAudioSet(eKFT_Override, &a), E_INVALIDARG);
  K_VID_PROPS v = Props(1920, 1080).vidProps;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Output, &v), E_INVALIDARG);
  INT n = 0;
  EXPECT_EQ(o->FormatVideoGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 95);
}

TEST(Playout, PropertyChangesReachTheDevice) {
  Scripts s;
  auto o = CTestRender::Make(s, 1);
  EXPECT_EQ(PropSet(o, u"keying", u"on"), S_OK) << "the device's failure is not the set's";
  EXPECT_EQ(PropSet(o, u"keying", u"on"), S_FALSE);
  std::lock_guard<std::mutex> g(s[0]->lock);
  ASSERT_EQ(s[0]->propsSeen.size(), 1u);
}

}  // namespace
}  // namespace dtest
