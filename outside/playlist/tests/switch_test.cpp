// The switch between entries, fed by hand: the playlist class linked in
// (its runs reached directly), its output recorded with the pacing off.
// A run opened ahead takes its first frames into its hold and lets its
// source go on, so that the frames after the switch are ready; the switch
// sends them in order on the list's time line, one period apart.
#include <future>

#include "playlist.h"
#include "playlisttest.h"

#include <runtime/runtimeobj.h>

using namespace pltest;

namespace {

constexpr int64_t kPeriod = 400000;

// A UYVY frame of the source's time line: frame n at n periods.
CComPtr<IKFrame_I> SourceFrame(int n, int flags = 0, int width = 64, int height = 36) {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = width;
  p.vidProps.nHeight = height;
  p.vidProps.nRowBytes = width * 2;
  p.vidProps.dblRate = 25.0;
  p.vidProps.nAspectX = 16;
  p.vidProps.nAspectY = 9;
  p.audProps.nChannels = -1;
  CComPtr<IKXFrame> made;
  CComPtr<IKFrame_I> frame;
  if (FAILED(RuntimeFrameCreate(width * 2 * height, &made)) || !made ||
      FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
    return nullptr;
  frame->FrameAVPropsSet(&p);
  K_TIME t{};
  t.rtStartTime = (100 + n) * kPeriod;  // a source's own times: the list restamps them
  t.rtEndTime = t.rtStartTime + kPeriod;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  frame->FrameTimeSet(&t);
  return frame;
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    CComObject<playlist::CKPlaylist>::CreateInstance(&made);
    ASSERT_TRUE(made);
    hold = made->GetUnknown();
    list = std::make_unique<PlaylistUnderTest>(hold);
  }
  // A frame handed to the run as its source's delivery thread hands it.
  std::future<HRESULT> Feed(const playlist::RunPtr& run, int n, int flags = 0, int width = 64, int height = 36) {
    return std::async(std::launch::async, [this, run, n, flags, width, height] {
      CComPtr<IKFrame_I> f = SourceFrame(n, flags, width, height);
      return made->RunFrame(run, CComBSTR(u"entry"), f);
    });
  }
  static bool Returned(std::future<HRESULT>& f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  static size_t HeldCount(playlist::Run& run) {
    std::lock_guard<std::mutex> g(run.lock);
    return run.heldFrames.size();
  }

  CComObject<playlist::CKPlaylist>* made = nullptr;
  CComPtr<IUnknown> hold;
  std::unique_ptr<PlaylistUnderTest> list;
};

// The hold takes its frames without stopping the source (as many as it
// keeps, fewer of large pictures), the next one waits in its delivery; at
// the switch all go out in order, restamped one period apart from the
// list's time line, and later frames follow on.
TEST_F(SwitchTest, HeldFramesGoOutInOrderAtTheSwitch) {
  struct Case {
    int width, height;
  };
  int64_t sent = 0;
  for (const Case c : {Case{64, 36}, Case{3840, 2160}}) {
    SCOPED_TRACE(c.width);
    const int64_t bytes = int64_t{2} * c.width * c.height;
    const size_t held = std::min<size_t>(playlist::Run::kHeldAhead,
                                         static_cast<size_t>((playlist::Run::kHeldBytes + bytes - 1) / bytes));
    auto run = std::make_shared<playlist::Run>();
    ASSERT_EQ(run->phase, playlist::Run::kHeld);
    for (int n = 0; n < static_cast<int>(held); ++n) {
      std::future<HRESULT> f = Feed(run, n, 0, c.width, c.height);
      ASSERT_TRUE(Returned(f)) << "frame " << n << " held its source";
      EXPECT_EQ(f.get(), S_OK);
    }
    EXPECT_EQ(HeldCount(*run), held);
    std::future<HRESULT> waiting = Feed(run, static_cast<int>(held), 0, c.width, c.height);
    EXPECT_EQ(list->out->Frames().size(), static_cast<size_t>(sent)) << "nothing goes out before the switch";
    EXPECT_FALSE(playlist::CKPlaylist::RunPromote(*run)) << "its source has not ended";
    run->changed.notify_all();
    ASSERT_TRUE(Returned(waiting));
    EXPECT_EQ(waiting.get(), S_OK);
    std::future<HRESULT> after = Feed(run, static_cast<int>(held) + 1, 0, c.width, c.height);
    ASSERT_TRUE(Returned(after));
    ASSERT_TRUE(list->out->WaitFrames(static_cast<int>(sent + held + 2), 20));  // the output sends on its own thread
    const std::vector<Got> out = list->out->Frames();
    ASSERT_EQ(out.size(), static_cast<size_t>(sent) + held + 2);
    for (size_t k = 0; k < out.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(out[k].start, static_cast<int64_t>(k) * kPeriod);
      EXPECT_EQ(out[k].end, out[k].start + kPeriod);
    }
    EXPECT_EQ(HeldCount(*run), 0u);
    sent = static_cast<int64_t>(out.size());
  }
}

// A source's last frame is not taken into the hold: it waits in its
// delivery, so the source's end comes after the switch on that thread.
// A source that ended while its frames were held anyway (one without a
// last mark) does not wait for the switch: the switch sends them.
TEST_F(SwitchTest, TheSourcesEndAndTheHold) {
  {
    auto run = std::make_shared<playlist::Run>();
    std::future<HRESULT> first = Feed(run, 0);
    ASSERT_TRUE(Returned(first));
    std::future<HRESULT> last = Feed(run, 1, eKFF_Last);
    // Taken into the hold it would return at once; it waits for the switch.
    EXPECT_EQ(last.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the last frame was taken into the hold";
    EXPECT_EQ(HeldCount(*run), 1u);
    playlist::CKPlaylist::RunPromote(*run);
    run->changed.notify_all();
    ASSERT_TRUE(Returned(last));
    ASSERT_TRUE(list->out->WaitFrames(2, 20));
    EXPECT_EQ(list->out->Frames().size(), 2u);
  }
  {
    auto run = std::make_shared<playlist::Run>();
    std::future<HRESULT> only = Feed(run, 0);
    ASSERT_TRUE(Returned(only));
    auto end = std::async(std::launch::async, [&] { made->RunSourceEnd(run); });
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the end waited for the switch";
    EXPECT_TRUE(run->sourceEnded);
    EXPECT_EQ(list->out->Frames().size(), 2u);
    ASSERT_TRUE(playlist::CKPlaylist::RunPromote(*run));
    made->RunHeldDrain(run);
    ASSERT_TRUE(list->out->WaitFrames(3, 20));
    const std::vector<Got> out = list->out->Frames();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].start, out[1].end);  // on from the list's time line
    EXPECT_EQ(HeldCount(*run), 0u);
  }
}

// A source that is slow now and then (every fifth picture takes 30 ms to
// come, as a decoder's larger pictures do) decodes ahead of the list's
// pacing: its delivery returns once the frame is queued, so the output has
// frames in hand when the slow picture begins, while the queue bounds how
// far ahead it gets (its delivery waits while the queue is full). Every
// frame goes out, in order, one period apart on the list's time line.
TEST_F(SwitchTest, ASlowSourceDecodesAheadOfThePacing) {
  CComQIPtr<IKSender_I> sender(hold);
  ASSERT_EQ(sender->SenderChannelRemove(CComBSTR(u"out")), S_OK);
  CComPtr<CComObject<CRecorder>> paced = CRecorder::Make();
  // The list's sender paces; the channel leaves the pacing to it.
  ASSERT_EQ(sender->SenderChannelAdd(paced->GetUnknown(), CComBSTR(u"paced"), CComBSTR(u"rate_control=false"), nullptr),
            S_OK);
  ASSERT_EQ(list->Set(u"rate_control", u"1"), S_OK);
  auto run = std::make_shared<playlist::Run>();
  playlist::CKPlaylist::RunPromote(*run);
  constexpr int kFrames = 30;
  const int limit = static_cast<int>(playlist::CKPlaylist::kQueuedFrames) + 1;  // queued, and one being sent
  std::vector<int> inHandAtSlow, ahead;
  std::vector<size_t> queued;
  auto source = std::async(std::launch::async, [&] {
    for (int n = 0; n < kFrames; ++n) {
      if (n % 5 == 4) {
        inHandAtSlow.push_back(n - paced->Count());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the slow picture
      }
      CComPtr<IKFrame_I> f = SourceFrame(n);
      if (made->RunFrame(run, CComBSTR(u"entry"), f) != S_OK) return false;
      ahead.push_back(n + 1 - paced->Count());
      queued.push_back(made->OutputQueued());
    }
    return true;
  });
  ASSERT_EQ(source.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(source.get());
  ASSERT_TRUE(paced->WaitFrames(kFrames, 30));
  for (size_t k = 0; k < inHandAtSlow.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(inHandAtSlow[k], 1) << "the output waited for the slow picture";
  }
  for (size_t k = 0; k < ahead.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_LE(ahead[k], limit) << "the source ran ahead of the pacing beyond the queue";
    EXPECT_LE(queued[k], playlist::CKPlaylist::kQueuedFrames);
  }
  const std::vector<Got> out = paced->Frames();
  ASSERT_EQ(out.size(), static_cast<size_t>(kFrames));
  for (size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k].start, static_cast<int64_t>(k) * kPeriod);
    EXPECT_EQ(out[k].end, out[k].start + kPeriod);
  }
}

// A stop empties the output queue: of the frames a run left queued behind
// one being sent, none goes out after it, and a delivery that waited for
// room returns without sending.
TEST_F(SwitchTest, AStopDropsWhatIsQueued) {
  auto run = std::make_shared<playlist::Run>();
  playlist::CKPlaylist::RunPromote(*run);
  list->out->Block();  // the first frame stays in the receiver, the next ones in the queue
  const int queued = static_cast<int>(playlist::CKPlaylist::kQueuedFrames);
  std::future<HRESULT> first = Feed(run, 0);
  ASSERT_TRUE(Returned(first));
  ASSERT_TRUE(list->out->WaitFrames(1, 20));
  for (int n = 1; n <= queued; ++n) {
    std::future<HRESULT> f = Feed(run, n);
    ASSERT_TRUE(Returned(f)) << "frame " << n << " waited with room in the queue";
    EXPECT_EQ(f.get(), S_OK);
  }
  EXPECT_EQ(made->OutputQueued(), playlist::CKPlaylist::kQueuedFrames);
  std::future<HRESULT> waiting = Feed(run, queued + 1);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a full queue took one more frame";
  {
    std::lock_guard<std::mutex> g(run->lock);
    run->phase = playlist::Run::kCancelled;  // as the stop's end of the run does
  }
  auto stop = std::async(std::launch::async, [&] { return made->FilePlayStop(0); });
  ASSERT_TRUE(Returned(waiting));
  EXPECT_EQ(waiting.get(), S_FALSE);
  // The stop waits for the frame being sent (held in the receiver here).
  list->out->Unblock();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(made->OutputQueued(), 0u);
  EXPECT_EQ(list->out->Frames().size(), 1u) << "a frame queued before the stop went out after it";
}

// A live run is never held by the output queue (its input's delivery
// thread serves the input's other readers too): it queues past a file's
// room (a short stall of the receivers loses nothing), and with the queue
// full to a live run's room its frame is let go, not played, so the list's
// time line runs on without a gap from the frames that went out.
TEST_F(SwitchTest, AFullQueueNeverHoldsALiveRun) {
  auto run = std::make_shared<playlist::Run>();
  run->live = true;
  playlist::CKPlaylist::RunPromote(*run);
  list->out->Block();  // the first frame stays in the receiver, the next ones in the queue
  static_assert(playlist::CKPlaylist::kLiveQueuedFrames > playlist::CKPlaylist::kQueuedFrames);
  const int queued = static_cast<int>(playlist::CKPlaylist::kLiveQueuedFrames);
  for (int n = 0; n <= queued; ++n) {
    std::future<HRESULT> f = Feed(run, n);
    ASSERT_TRUE(Returned(f)) << "frame " << n;
    if (n == 0) {
      ASSERT_TRUE(list->out->WaitFrames(1, 20));
    }
  }
  EXPECT_EQ(made->OutputQueued(), playlist::CKPlaylist::kLiveQueuedFrames);
  std::future<HRESULT> more = Feed(run, queued + 1);
  ASSERT_EQ(more.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a full queue held the live input";
  EXPECT_EQ(made->OutputQueued(), playlist::CKPlaylist::kLiveQueuedFrames) << "the queue took a frame past its size";
  list->out->Unblock();
  ASSERT_TRUE(list->out->WaitFrames(queued + 1, 20));
  std::future<HRESULT> after = Feed(run, queued + 2);
  ASSERT_TRUE(Returned(after));
  ASSERT_TRUE(list->out->WaitFrames(queued + 2, 20));
  const std::vector<Got> out = list->out->Frames();
  ASSERT_EQ(out.size(), static_cast<size_t>(queued) + 2);
  for (size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k].start, static_cast<int64_t>(k) * kPeriod) << "the frame let go counted as played";
  }
}

}  // namespace
