// The mix cycle's upload as a client sees it through the module: a
// stream's frames timed against the output's rate before the upload, the
// frame-rate line over the picture; and the upload's time budget from the
// starts of the last cycles, on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "mix/cycle.h"
#include "mixclient.h"

namespace {

using namespace mixtest;

// --- the budget ------------------------------------------------------------------

// Each case: the starts (100-ns units) pushed in order with the period and
// the rate control, and the budget of the last one.
TEST(MixUploadBudget, CountsFromTheStartsOfTheLastCycles) {
  struct Case {
    const char* name;
    std::vector<int64_t> starts;
    double period;
    bool rateControl;
    int64_t budget;
  };
  auto even = [](int n, int64_t step) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(1000000 + i * step);
    return v;
  };
  const Case cases[] = {
      {"the first cycle: one period", {5000}, 400000, false, 400000},
      {"on time: one period", even(10, 400000), 400000, false, 400000},
      {"a cycle started early gets the time it saved", {0, 400000, 600000}, 400000, false, 600000},
      // Cycles 1.5 periods apart: 10 x 400,000 - 9 x 600,000.
      {"behind: the time is made up", even(10, 600000), 400000, false, -1400000},
      // 150 starts on time after a late one: the late one is gone after 100.
      {"at most 100 starts", [] {
         std::vector<int64_t> v{0};
         for (int i = 1; i <= 150; ++i) v.push_back(2000000 + i * 400000LL);
         return v;
       }(),
       400000, false, 400000},
      {"rate control: divided by 1.1", {0}, 400000, true, 363636},
      {"rate control rounds half away from zero", {0}, 11, true, 10},
      // The field period of 29.97 without a rate, rounded: 166,778.
      {"a period rounded to a whole unit", {0, 166778}, 166777.7777, false, 166778},
  };
  for (const Case& c : cases) {
    mix::UploadBudget b;
    int64_t got = 0;
    for (int64_t s : c.starts) got = b.Start(s, c.period, c.rateControl);
    EXPECT_EQ(got, c.budget) << c.name;
    EXPECT_LE(b.Count(), 100u) << c.name;
  }
  // A new period starts the history again.
  mix::UploadBudget b;
  for (int64_t s : even(10, 600000)) b.Start(s, 400000, false);
  EXPECT_EQ(b.Start(7000000, 200000, false), 200000);
  EXPECT_EQ(b.Count(), 1u);
}

TEST(MixUploadBudget, StreamsAreTimedAgainstEachPictureOfTheOutput) {
  struct Case {
    eKInterlace scan;
    double rate, want;
  };
  const Case cases[] = {
      {eKI_Progressive, 25, 25}, {eKI_Field1First, 25, 50}, {eKI_Field2First, 29.97, 59.94},
      {eKI_Progressive, 0, 1e7 / 333666.6666},  // no rate: 29.97
      {eKI_Progressive, std::nan(""), 1e7 / 333666.6666},
  };
  for (const Case& c : cases) {
    const K_VID_PROPS f = mix::UploadRateFormatGet(Format(eKXCC_UYVY, 320, 180, c.scan, c.rate));
    EXPECT_NEAR(f.dblRate, c.want, 1e-3) << c.rate << " " << c.scan;
    EXPECT_EQ(f.eInterlace, eKI_Progressive);
    EXPECT_EQ(f.nWidth, 320);
  }
}

// --- through the module --------------------------------------------------------

// Frame n of a file-like stream at the rate: numbered, timed (n - 1) x its
// period.
CComPtr<IKFrame_I> TimedFrame(int n, double rate, eKFrameFlags flags = static_cast<eKFrameFlags>(0)) {
  CComPtr<IKFrame_I> f = NumberedFrame(n, flags, rate);
  if (!f) return f;
  K_TIME t{};
  f->FrameTimeGet(&t);
  const double period = 1e7 / rate;
  t.rtStartTime = std::llround((n - 1) * period);
  t.rtEndTime = std::llround(n * period);
  f->FrameTimeSet(&t);
  return f;
}

class MixUploadTest : public MixIntakeTest {
 protected:
  // The output in the format shows stream `id` full-frame (a media object
  // the test feeds); file-like streams are waited for without limit.
  CComPtr<IKReceiver_I> StartFed(const K_VID_PROPS& format, const OLECHAR* id) {
    Start(format, 0);
    Set(u"object::debug.def_items", u"0");
    Set(u"file.wait_limit", u"false");
    BackgroundAdd(u"video", u"stream_idx=0 h=1");
    return AddMedia(id);
  }
};

// A file-like stream faster than the output is timed against the output's
// pictures: at 50 frames per second into 25p every second frame shows
// (1, 3, 5, ...), none twice; at the output's own rate every frame shows.
TEST_F(MixUploadTest, AFasterFileStreamShowsTheFramesOfTheOutputsPictures) {
  struct Case {
    double rate;
    int step;
  };
  for (const Case& c : {Case{50, 2}, Case{25, 1}}) {
    SCOPED_TRACE(c.rate);
    CComPtr<IKReceiver_I> media = StartFed(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), u"numbers");
    ASSERT_TRUE(media);
    constexpr int kFrames = 24;  // numbers up to 24 stay apart by 8 codes
    std::thread sender([&] {
      for (int n = 1; n <= kFrames; ++n) media->MediaReceive(nullptr, nullptr, TimedFrame(n, c.rate));
    });
    std::vector<int> seen;
    const int last = kFrames - (kFrames - 1) % c.step;
    for (int k = 0; k < 200 && (seen.empty() || seen.back() < last); ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      const int n = NumberOf(one[0]);
      if (n > 0 && (seen.empty() || seen.back() != n)) seen.push_back(n);
    }
    // The stream's last frame may be held in its slot: the close frees it.
    Close();
    sender.join();
    std::vector<int> want;
    for (int n = 1; n <= kFrames; n += c.step) want.push_back(n);
    EXPECT_EQ(seen, want);
  }
}

// The number a line of the picture shows (its centre columns), -1 for none.
int LineNumber(const Picture& p, int line) {
  int sum = 0;
  for (int x = 140; x < 180; ++x) sum += Sample(p, x, line)[0];
  const int y = sum / 40, n = (y - 16 + 4) / 8;
  return n > 0 && std::abs(16 + 8 * n - y) <= 2 ? n : -1;
}

// A slower stream's frame stays up for every picture it fills: 10 frames
// per second into 25p show 2, 3, 2, 3, ... times each; a 25p stream into
// 25i fills both fields of a frame with the same picture, one frame after
// the other.
TEST_F(MixUploadTest, ASlowerStreamsFrameStaysUpForEachPictureItFills) {
  {
    SCOPED_TRACE("10p into 25p");
    CComPtr<IKReceiver_I> media = StartFed(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), u"slow");
    ASSERT_TRUE(media);
    std::thread sender([&] {
      for (int n = 1; n <= 7; ++n) media->MediaReceive(nullptr, nullptr, TimedFrame(n, 10));
    });
    std::vector<int> counts;
    int current = -1;
    for (int k = 0; k < 80 && counts.size() < 6; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      const int n = NumberOf(one[0]);
      if (n <= 0) continue;
      if (n != current) counts.push_back(0), current = n;
      ++counts.back();
    }
    Close();
    sender.join();
    // Numbers 1 to 5 (the sixth may be cut short by the end). Each two
    // frames fill five pictures, 2 then 3 or 3 then 2: which one comes
    // first is the phase at which the stream's first frame met the output
    // (2, 3, 2, 3, 2 when it was there for the first picture; a sender
    // started late on a loaded machine shifts it), and the first frame's
    // count may be cut short by that late start.
    ASSERT_GE(counts.size(), 6u);
    const std::vector<int> shown(counts.begin(), counts.begin() + 5);
    EXPECT_GE(shown[0], 1) << ::testing::PrintToString(shown);
    EXPECT_LE(shown[0], 3) << ::testing::PrintToString(shown);
    for (size_t i = 1; i < shown.size(); ++i) {
      EXPECT_TRUE(shown[i] == 2 || shown[i] == 3) << ::testing::PrintToString(shown);
      if (i > 1) EXPECT_EQ(shown[i - 1] + shown[i], 5) << ::testing::PrintToString(shown);
    }
  }
  {
    SCOPED_TRACE("25p into 25i");
    CComPtr<IKReceiver_I> media = StartFed(Format(eKXCC_UYVY, 320, 180, eKI_Field1First, 25), u"frames");
    ASSERT_TRUE(media);
    std::thread sender([&] {
      for (int n = 1; n <= 12; ++n) media->MediaReceive(nullptr, nullptr, TimedFrame(n, 25));
    });
    // The fields in the order they were drawn (the first field's lines,
    // then the second's): the stream's first frame may land on either, so
    // its pictures pair up over fields, not necessarily within a frame.
    std::vector<int> fields;
    for (int k = 0; k < 60 && (fields.empty() || fields.back() < 9); ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      for (int line : {90, 91}) {
        const int n = LineNumber(one[0], line);
        if (n > 0) fields.push_back(n);
      }
    }
    Close();
    sender.join();
    // Runs of each number: two fields each (the first and the last run may
    // be cut), the numbers one after the other.
    std::vector<std::pair<int, int>> runs;
    for (int n : fields) {
      if (runs.empty() || runs.back().first != n) runs.push_back({n, 0});
      ++runs.back().second;
    }
    ASSERT_GE(runs.size(), 8u);
    for (size_t i = 1; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i].first, runs[i - 1].first + 1) << i;
      EXPECT_EQ(runs[i].second, 2) << "number " << runs[i].first;
    }
  }
}

// A file-like stream that stops delivering is waited for without limit
// only while nothing bounds the wait: "file.wait_limit", or a live stream
// without a new frame while the cycle's budget lasts, keeps the output
// going; otherwise the output waits for the file's next frame.
TEST_F(MixUploadTest, AStalledFileStreamHoldsTheOutputOnlyWithoutABound) {
  struct Case {
    const char* name;
    bool waitLimit, live;
    bool keepsGoing;
  };
  const Case cases[] = {
      {"file.wait_limit", true, false, true},
      {"a live stream beside it", false, true, true},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IKReceiver_I> file = StartFed(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), u"file");
    ASSERT_TRUE(file);
    Set(u"file.wait_limit", c.waitLimit ? u"true" : u"false");
    if (c.live) {
      CComPtr<IKReceiver_I> live = AddMedia(u"live");
      ASSERT_TRUE(live);
      live->MediaReceive(nullptr, nullptr, TimedFrame(1, 25, eKFF_Live));
    }
    // One frame, then nothing: the upload finds the stream empty from the
    // next cycle on.
    ASSERT_EQ(file->MediaReceive(nullptr, nullptr, TimedFrame(1, 25)), S_OK);
    ASSERT_TRUE(ReadUntil(this, {24, 128, 128}, 50));  // number 1 on the output
    int more = 0;
    for (; more < 10; ++more) {
      CComPtr<IKFrame> frame;
      if (source->SourceFrameGetEx(&reader, 10000000, &frame, static_cast<eFrameGetFlags>(0)) != S_OK) break;
    }
    if (c.keepsGoing) {
      EXPECT_EQ(more, 10);
    } else {
      EXPECT_LE(more, 2);  // a frame or two in flight, then none for a second
      // The file's next frame lets the output go on.
      std::thread next([&] { file->MediaReceive(nullptr, nullptr, TimedFrame(2, 25)); });
      EXPECT_TRUE(ReadUntil(this, {32, 128, 128}, 50));
      next.join();
    }
    Close();
  }
}

// Whether a region of the picture has a pixel brighter than the code (the
// luma of UYVY).
int BrightPixels(const Picture& p, int x0, int y0, int x1, int y1, int above) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += Sample(p, x, y)[0] > above;
  return n;
}

// "debug.show_fps": the frame-rate line in white over its dark box in the
// top-left corner, nothing elsewhere; off (the composer's default), a black
// picture stays black.
TEST_F(MixUploadTest, TheFrameRateLineShowsInTheTopLeftCorner) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    Set(u"object::debug.show_fps", on ? u"true" : u"false");
    std::vector<Picture> frames = Read(6);
    ASSERT_EQ(frames.size(), 6u);
    const Picture& p = frames.back();
    const int text = BrightPixels(p, 0, 0, 160, 30, 128);
    if (on) EXPECT_GT(text, 20);
    else EXPECT_EQ(text, 0);
    // The lower part of the picture stays black either way.
    EXPECT_EQ(BrightPixels(p, 0, 60, 320, 180, 20), 0);
    Close();
  }
}

}  // namespace
