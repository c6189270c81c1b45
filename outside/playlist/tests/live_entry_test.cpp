// Live inputs as playlist entries: the playlist, the composer module's
// source factory, the live input and the device framework's test module
// (what output line n plays arrives on capture line n) made by class
// identifier from a manifest beside the program. A live entry plays for its
// play time on the list's time line, the list goes on after it, and the
// input is shared: its other readers keep their frames, and the list leaves
// it as it found it (running, or closed again).
#include <cstring>
#include <vector>

#include "playlisttest.h"
#include "../../live/tests/livetest.h"

namespace {

using livetest::Live;
using livetest::Player;
using pltest::PlaylistUnderTest;

constexpr int kSecondLine = 100000;  // the second line's numbers start here

// The number each output frame's picture carries (the test lines' frames
// hold it in their first bytes), and whether its time follows the one before.
struct OutFrame {
  int number = -1;
  LONGLONG start = 0, end = 0;
};

std::vector<OutFrame> OutputOf(PlaylistUnderTest& pl) {
  std::vector<OutFrame> out;
  for (const CComPtr<IKFrame_I>& f : pl.out->Kept()) {
    OutFrame o;
    K_TIME t{};
    K_AV_PROPS p{};
    INT cbAudio = 0, cbVideo = 0;
    BYTE *audio = nullptr, *video = nullptr;
    f->FrameAllGet(&t, &p, &cbAudio, &audio, &cbVideo, &video);
    if (video && cbVideo >= 4) std::memcpy(&o.number, video, sizeof o.number);
    o.start = t.rtStartTime;
    o.end = t.rtEndTime;
    out.push_back(o);
  }
  return out;
}

CComPtr<IKItem> AddLive(PlaylistUnderTest& pl, Live& input, double seconds) {
  CComPtr<IKItem> item;
  INT index = -1;
  EXPECT_EQ(pl.list->PlaylistAdd(input.device, nullptr, nullptr, &index, &item), S_OK);
  if (!item) return item;
  eKItemType type = eKPIT_File;
  EXPECT_EQ(item->ItemTypeGet(&type), S_OK);
  EXPECT_EQ(type, eKPIT_Live);
  if (seconds > 0) {
    EXPECT_EQ(item->FileInOutSet(0, seconds), S_OK);
  }
  double played = 0;
  item->ItemPlayTimeGet(&played);
  EXPECT_NEAR(played, seconds > 0 ? seconds : 3600.0, 1e-6) << "a live entry plays for its set time";
  return item;
}

int SenderChannels(Live& input) {
  CComQIPtr<IKSender_I> sender(input.device);
  INT n = -1;
  if (sender) sender->SenderChannelGetCount(&n);
  return n;
}

// Consecutive frames of one entry: the input's next picture. The players
// play their lines at the line's rate (unpaced, the loopback's free clock
// runs far faster than any line, and the live input's reader of its line
// rightly drops what it has no room for); the sanitizers' builds do not
// keep even that rate everywhere: there a picture the capture could not
// hand over in time is lost before the list sees it, so only the order is
// judged.
void ExpectNextFrame(int before, int after, size_t i) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(after, before) << "frame " << i;
#else
  EXPECT_EQ(after, before + 1) << "frame " << i;
#endif
}

class LiveEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    pltest::ComEnter();
    lines = livetest::TestLines();
    ASSERT_GE(lines.size(), 2u) << "the test module's capture lines";
  }
  std::vector<std::u16string> lines;
};

// Two live entries one after the other: a running input (with a reader of
// its own), then one that is not running. Each plays its 0.4 s (ten PAL
// frames, in order, none twice) on one gapless time line, the list ends
// with "EOL", and afterwards the first input still runs for its reader
// while the second is closed again; closing the list leaves the first
// running too.
TEST_F(LiveEntry, EntriesPlayTheirTimeInTurnAndLeaveTheInputsAsFound) {
  Player first(0, 0, true), second(1, kSecondLine, true);
  Live a, b;
  ASSERT_EQ(a.Set(u"video", lines[0]), S_OK);
  ASSERT_EQ(b.Set(u"video", lines[1]), S_OK);
  ASSERT_EQ(a.object->ObjectStart(nullptr), S_OK);
  ASSERT_EQ(a.State(), eKS_Running);
  a.Read();
  const int channels = SenderChannels(a);
  ASSERT_EQ(b.State(), eKS_Closed);

  PlaylistUnderTest pl;
  pl.out->Keep();
  CComPtr<IKItem> itemA = AddLive(pl, a, 0.4), itemB = AddLive(pl, b, 0.4);
  ASSERT_TRUE(itemA && itemB);
  ASSERT_EQ(pl.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(pl.events->WaitFor("EOL/stop")) << "the list did not reach its end";

  const std::vector<OutFrame> out = OutputOf(pl);
  ASSERT_EQ(out.size(), 20u) << "ten frames of each entry";
  for (size_t i = 0; i < out.size(); ++i) {
    const bool fromSecond = i >= 10;
    EXPECT_EQ(out[i].number >= kSecondLine, fromSecond) << "frame " << i << " is " << out[i].number;
    if (i % 10) {
      ExpectNextFrame(out[i - 1].number, out[i].number, i);
    }
    if (i > 0) {
      EXPECT_EQ(out[i].start, out[i - 1].end) << "the list's time line at frame " << i;
    }
  }
  EXPECT_EQ(out.front().start, 0) << "the list's time line starts at 0";

  // The first input runs on for its own reader; the second is closed again.
  const int taken = a.taken.Get();
  EXPECT_TRUE(a.taken.WaitFor(taken + 5)) << "the running input stopped with the list";
  EXPECT_EQ(a.State(), eKS_Running);
  EXPECT_EQ(SenderChannels(a), channels) << "the list's channel stays on the input";
  EXPECT_EQ(b.State(), eKS_Closed) << "started by the list, closed by it";
  EXPECT_EQ(pl.object->ObjectClose(), S_OK);
  EXPECT_EQ(a.State(), eKS_Running) << "closing the list closed a shared input";
  const int later = a.taken.Get();
  EXPECT_TRUE(a.taken.WaitFor(later + 5));
}

// While the list is paused on a live entry the input's delivery is not
// held: its other reader goes on taking frames. The list resumes where it
// stood (no gap on its time line), a removed entry and a stop leave the
// input running.
TEST_F(LiveEntry, PauseDoesNotHoldTheSharedInput) {
  Player line(0, 0, true);
  Live a;
  ASSERT_EQ(a.Set(u"video", lines[0]), S_OK);
  ASSERT_EQ(a.object->ObjectStart(nullptr), S_OK);
  a.Read();
  const int channels = SenderChannels(a);

  PlaylistUnderTest pl;
  pl.out->Keep();
  CComPtr<IKItem> item = AddLive(pl, a, 0);  // the default time: an hour
  ASSERT_TRUE(item);
  ASSERT_EQ(pl.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(pl.out->WaitFrames(5));
  ASSERT_EQ(pl.file->FilePlayPause(0), S_OK);
  EXPECT_EQ(pl.State(), eKS_Paused);
  const int paused = pl.out->Count();
  const int taken = a.taken.Get();
  EXPECT_TRUE(a.taken.WaitFor(taken + 10)) << "the paused list held the input";
  EXPECT_LE(pl.out->Count(), paused + 1) << "frames went out while paused";
  ASSERT_EQ(pl.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(pl.out->WaitFrames(paused + 5));
  const std::vector<OutFrame> out = OutputOf(pl);
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].start, out[i - 1].end) << "the list's time line at frame " << i;
    EXPECT_GT(out[i].number, out[i - 1].number) << "frame " << i;
  }
  double position = 0;
  ASSERT_EQ(pl.file->FilePosGet(&position), S_OK);
  EXPECT_LT(position, 0.04 * static_cast<double>(out.size() + 2)) << "the pause counted as played";

  EXPECT_EQ(pl.file->FilePlayStop(0), S_OK);
  EXPECT_EQ(pl.list->PlaylistRemoveByIndex(0, 0), S_OK);
  EXPECT_EQ(pl.object->ObjectClose(), S_OK);
  EXPECT_EQ(a.State(), eKS_Running);
  EXPECT_EQ(SenderChannels(a), channels);
  const int later = a.taken.Get();
  EXPECT_TRUE(a.taken.WaitFor(later + 5)) << "the input stopped with the list";
}

// A "mix" out of one live entry into the next: the incoming input is not
// held while it waits, its newest frame goes into each mixed frame, and its
// time line starts under the first mixed frame. 0.4 s + 0.4 s less the
// 0.2 s mixed: fifteen frames on one gapless time line, the first five the
// first line's own, the last five the second's, in order.
TEST_F(LiveEntry, MixIntoALiveEntry) {
  Player first(0, 0, true), second(1, kSecondLine, true);
  Live a, b;
  ASSERT_EQ(a.Set(u"video", lines[0]), S_OK);
  ASSERT_EQ(b.Set(u"video", lines[1]), S_OK);
  PlaylistUnderTest pl;
  pl.out->Keep();
  CComPtr<IKItem> itemA = AddLive(pl, a, 0.4), itemB = AddLive(pl, b, 0.4);
  ASSERT_TRUE(itemA && itemB);
  CComQIPtr<IKProps> props(itemA);
  ASSERT_EQ(props->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"mix")), S_OK);
  ASSERT_EQ(props->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.2")), S_OK);
  ASSERT_EQ(pl.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(pl.events->WaitFor("EOL/stop"));
  const std::vector<OutFrame> out = OutputOf(pl);
  ASSERT_EQ(out.size(), 15u);
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].start, out[i - 1].end) << "the list's time line at frame " << i;
  }
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_LT(out[i].number, kSecondLine) << "frame " << i;
    EXPECT_GE(out[i + 10].number, kSecondLine) << "frame " << i + 10;
    if (i > 0) {
      ExpectNextFrame(out[i - 1].number, out[i].number, i);
      EXPECT_GT(out[i + 10].number, out[i + 9].number) << "frame " << i + 10;
    }
  }
  EXPECT_EQ(a.State(), eKS_Closed);
  EXPECT_EQ(b.State(), eKS_Closed);
}

// A live input with no line cannot start: the entry fails as an entry
// that does not open (skipped, read as an error), and the list goes on to
// the next one.
TEST_F(LiveEntry, AnInputThatCannotStartIsSkipped) {
  Player line(1, kSecondLine);
  Live none, b;
  ASSERT_EQ(b.Set(u"video", lines[1]), S_OK);
  PlaylistUnderTest pl;
  pl.out->Keep();
  CComPtr<IKItem> failing = AddLive(pl, none, 0.4), playing = AddLive(pl, b, 0.4);
  ASSERT_TRUE(failing && playing);
  ASSERT_EQ(pl.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(pl.events->WaitFor("EOL/stop"));
  const std::vector<OutFrame> out = OutputOf(pl);
  ASSERT_EQ(out.size(), 10u);
  for (const OutFrame& o : out) EXPECT_GE(o.number, kSecondLine);
  EXPECT_EQ(b.State(), eKS_Closed);
}

}  // namespace
