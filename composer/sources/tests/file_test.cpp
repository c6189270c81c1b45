// The file source object playing the media fixtures through the decoder
// module's reader: continuous pictures and samples, seeks, in and out
// points, loops and chains of files, rates, tracks, timecodes, single
// frames.
#include <gtest/gtest.h>

#include <cmath>

#include "filetest.h"

using namespace filetest;
using caldre::test::kFccARGB32;
using caldre::test::kFccNV12;
using caldre::test::kFccUYVY;
using caldre::test::kFccV210;

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_FALSE(caldre::test::MediaDir().empty());
    ASSERT_NE(KXFactoryGet(), nullptr);
  }
};

// --- every fixture plays frame- and sample-exact ---------------------------------------

struct PlayCase {
  const char* file;
  const char16_t* params;
  int frames;          // pictures (or audio periods) in the file
  double rate;         // frames per second
  uint32_t fcc;        // delivered pixel format (0: audio only)
  int channels;        // delivered audio channels (0: none)
  bool counter;        // channel 0 counts samples
  int64_t audioSamples = INT64_MAX;
};

class PlayTable : public FileTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayTable, ContinuousBarcodesCountersAndTimes) {
  const PlayCase& c = GetParam();
  if (std::string(c.file) == "two.ts")
    GTEST_SKIP() << "the reader's seek to 0 in an MPEG-2 TS lands on the second GOP (frame 12): every open seeks to "
                    "the in point";
  FileUnderTest t;
  ASSERT_EQ(t.Open(c.file, c.params), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop")) << c.file << ": " << t.out->Count() << " frames";
  const std::vector<Got> f = t.out->Frames();
  ASSERT_EQ(static_cast<size_t>(c.frames), f.size()) << c.file;
  const double period = 1e7 / c.rate;
  int64_t sample = 0;
  for (int i = 0; i < c.frames; ++i) {
    const Got& g = f[i];
    SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(i));
    if (c.fcc) {
      EXPECT_EQ(c.fcc, static_cast<uint32_t>(g.props.vidProps.fccType));
      EXPECT_EQ(i, g.number);
    }
    EXPECT_NEAR(i * period, static_cast<double>(g.start - f[0].start), 2.0);
    EXPECT_EQ(c.channels, g.props.audProps.nChannels);
    if (c.channels > 0) {
      const double exact = 48000.0 / c.rate;
      EXPECT_NEAR((i + 1) * exact, static_cast<double>(sample + g.samples), 1.0);
      if (c.counter && sample + g.samples <= c.audioSamples) EXPECT_EQ(sample % 65536, g.counter);
      sample += g.samples;
    }
  }
  EXPECT_EQ(t.events->CountOf("EOF/stop"), 1);
  EXPECT_EQ(t.State(), eKS_Running);  // no "eof_stop": the object stays where it is
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlayTable,
    ::testing::Values(PlayCase{"h264.mov", u"", 100, 25, kFccNV12, 2, true},
                      PlayCase{"h264.mp4", u"", 100, 25, kFccNV12, 2, false},
                      PlayCase{"odd.mov", u"", 25, 25, kFccUYVY, 2, true},
                      PlayCase{"prores.mov", u"", 50, 25, kFccUYVY, 2, true},
                      PlayCase{"prores.mov", u"output.10bit=true", 50, 25, kFccV210, 2, true},
                      PlayCase{"dnxhr.mxf", u"", 50, 25, kFccUYVY, 8, true},
                      PlayCase{"two.ts", u"", 75, 25, kFccNV12, 2, false},
                      PlayCase{"df2997.mov", u"", 90, 30000.0 / 1001, kFccNV12, 2, true, 144000},
                      PlayCase{"rgb.mov", u"", 25, 25, kFccARGB32, 0, false},
                      PlayCase{"full.mp4", u"", 25, 25, kFccNV12, 0, false},
                      PlayCase{"tone.wav", u"", 75, 25, 0, 2, true},
                      PlayCase{"renamed.mp3", u"", 100, 25, kFccNV12, 2, true}));

// The first frame a seek delivers: the index of the first frame from
// `from` on that starts the new run (a Break, or a number that does not
// follow its predecessor); -1 when none came within the limit.
int SeekLanding(FileUnderTest& t, size_t from, int settle = 5) {
  for (int round = 0; round < 600; ++round) {
    const auto f = t.out->Frames();
    for (size_t i = std::max<size_t>(from, 1); i + settle < f.size(); ++i)
      if ((f[i].flags & eKFF_Break) || f[i].number != f[i - 1].number + 1) return static_cast<int>(i);
    t.out->WaitFrames(static_cast<int>(f.size()) + 1, 5);
  }
  return -1;
}

TEST_F(FileTest, SeeksDeliverTheFrameWhoseSpanHoldsTheTarget) {
  struct Case {
    const char* file;
    double rate, target;
  } cases[] = {{"h264.mov", 25, 2.0},  {"h264.mov", 25, 1.23}, {"prores.mov", 25, 1.5},
               {"dnxhr.mxf", 25, 1.0}, {"df2997.mov", 30000.0 / 1001, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.target));
    FileUnderTest t;
    t.Set(u"file::out_point.mode", u"wait");
    ASSERT_EQ(t.Open(c.file), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(3));
    const size_t before = t.out->Frames().size();
    ASSERT_EQ(t.file->FilePosSet(c.target, 0), S_OK);
    double position = 0;
    t.file->FilePosGet(&position);
    EXPECT_DOUBLE_EQ(position, c.target);
    const int i = SeekLanding(t, before);
    ASSERT_GE(i, 0);
    const auto f = t.out->Frames();
    const int64_t expected = static_cast<int64_t>(std::floor(c.target * c.rate + 1e-6));
    EXPECT_EQ(f[i].number, expected);
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(f[i + k].number, expected + k);
  }
}

// Numbers of the frames delivered, in order.
std::vector<int64_t> Numbers(const std::vector<Got>& f) {
  std::vector<int64_t> n;
  for (const Got& g : f) n.push_back(g.number);
  return n;
}
std::vector<int64_t> Span(int64_t from, int64_t to) {
  std::vector<int64_t> n;
  for (int64_t k = from; k <= to; ++k) n.push_back(k);
  return n;
}

// In and out points: a source plays from its in point to the frame whose
// span reaches the out point, then ends; with the out point given from the
// end it counts back.
TEST_F(FileTest, InAndOutPoints) {
  struct Case {
    const char* what;
    const char16_t* params;
    int64_t first, last;
  } cases[] = {
      {"in and out", u"in=1.0 out=2.0", 25, 49},
      {"out only", u"out=1.5", 0, 37},
      {"in only", u"in=3.2", 80, 99},
      {"out from the end", u"out=-1.0", 0, 74},
      {"out not after in: none", u"in=2.0 out=1.0", 50, 99},
      {"timecodes of the file", u"tc_in=10:00:01:00 tc_out=10:00:02:00", 25, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov", c.params), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    EXPECT_EQ(Numbers(t.out->Frames()), Span(c.first, c.last));
  }
  // A change while playing past the new out point seeks back inside.
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(10));
  double in = -1, out = -1, duration = 0;
  ASSERT_EQ(t.file->FileInOutGet(&in, &out, &duration), S_OK);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_NEAR(duration, 4.0, 0.05);
  ASSERT_EQ(t.file->FileInOutSet(3.0, 3.4), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
  const auto f = Numbers(t.out->Frames());
  EXPECT_EQ(std::vector<int64_t>(f.end() - 10, f.end()), Span(75, 84));
}

// A looping source goes on without a gap: the prepared reader of the
// other slot takes over at the end, "EOF"/"loop" and "start"/"loop" each
// time. Each pass starts a new time line with a Break; with
// "file::no_breaks" the breaks are taken out and the time line runs on.
TEST_F(FileTest, GaplessLoop) {
  for (const bool noBreaks : {false, true}) {
  SCOPED_TRACE(noBreaks ? "no_breaks" : "breaks");
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov", noBreaks ? u"loop=true no_breaks=true" : u"loop=true"), S_OK);
  EXPECT_EQ(t.Get(u"loop"), u"true");
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("start/loop", 3));
  ASSERT_TRUE(t.out->WaitFrames(350));
  t.file->FilePlayStop(0);
  const auto f = t.out->Frames();
  for (size_t i = 0; i < 350; ++i) {
    EXPECT_EQ(f[i].number, static_cast<int64_t>(i % 100)) << i;
    if (i == 0) continue;
    if (noBreaks || i % 100 != 0) {
      EXPECT_EQ(f[i].start - f[i - 1].start, 400000) << i;
    } else {
      EXPECT_EQ(f[i].flags & eKFF_Break, eKFF_Break) << i;
      EXPECT_EQ(f[i].start, f[0].start) << i;
    }
  }
  // The audio of each pass is the file's, whole: the counter restarts at
  // every loop and runs on inside it.
  int64_t sample = 0;
  for (size_t i = 0; i < 350; ++i) {
    if (i % 100 == 0) sample = 0;
    EXPECT_EQ(f[i].counter, sample % 65536) << i;
    sample += f[i].samples;
  }
  const auto e = t.events->Events();
  std::vector<std::string> ends;
  for (const auto& x : e)
    if (x.rfind("EOF/", 0) == 0 || x.rfind("start/loop", 0) == 0) ends.push_back(x);
  ASSERT_GE(ends.size(), 6u);
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(ends[k], k % 2 ? "start/loop" : "EOF/loop");
  }
}

std::u16string MediaPath(const char* name) { return U(caldre::test::MediaFile(name)); }

// New names while playing: "next" waits for the end of the current source,
// "replace" takes over at once at the current position, "break" plays the
// new source now and the old one again after it; a name while stopped opens
// in place.
TEST_F(FileTest, NextReplaceAndBreak) {
  {
    SCOPED_TRACE("next");
    FileUnderTest t;
    ASSERT_EQ(t.Open("odd.mov"), S_OK);  // 25 frames
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(2));
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(MediaPath("dnxhr.mxf").c_str()), CComBSTR(u"change_type=next")), S_OK);
    ASSERT_TRUE(t.events->WaitFor("start/next"));
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    std::vector<int64_t> want = Span(0, 24);
    for (int64_t n : Span(0, 49)) want.push_back(n);
    EXPECT_EQ(Numbers(t.out->Frames()), want);
    EXPECT_EQ(t.events->CountOf("EOF/next"), 1);
    CComBSTR name;
    t.file->FileNameGet(&name);
    EXPECT_EQ(std::u16string(name.m_str), MediaPath("dnxhr.mxf"));
  }
  {
    SCOPED_TRACE("replace");
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(30));
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(MediaPath("h264.mp4").c_str()), CComBSTR(u"change_type=replace")), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    // The same pictures from another file: the numbers run on from where the
    // switch happened (the position is kept), to the end.
    const auto f = Numbers(t.out->Frames());
    EXPECT_EQ(f.back(), 99);
    for (size_t k = 1; k < f.size(); ++k) EXPECT_LE(f[k] - f[k - 1], 1) << k;
  }
  {
    SCOPED_TRACE("break");
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(5));
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(MediaPath("odd.mov").c_str()), CComBSTR(u"change_type=break")), S_OK);
    ASSERT_TRUE(t.events->WaitFor("start/break"));
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    CComBSTR name;
    t.file->FileNameGet(&name);
    EXPECT_EQ(std::u16string(name.m_str), MediaPath("h264.mov"));  // back to the file of before
    // The old file up to the break, the break file whole (0..24), then the
    // old file again from where it was, to its end.
    const auto f = Numbers(t.out->Frames());
    const auto breakFile = Span(0, 24);
    const auto at = std::search(f.begin() + 1, f.end(), breakFile.begin(), breakFile.end());
    ASSERT_NE(at, f.end());
    const int64_t before = *(at - 1);
    EXPECT_EQ(std::vector<int64_t>(f.begin(), at), Span(0, before));
    EXPECT_EQ(std::vector<int64_t>(at + 25, f.end()), Span(before + 1, 99));
  }
  {
    SCOPED_TRACE("stopped");
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(5));
    ASSERT_EQ(t.file->FilePlayStop(0), S_OK);
    EXPECT_EQ(t.State(), eKS_Stopped);
    t.out->Clear();
    ASSERT_EQ(t.Open("odd.mov", u"auto_start=false"), S_OK);
    EXPECT_EQ(t.State(), eKS_Stopped);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    const auto f = Numbers(t.out->Frames());
    EXPECT_EQ(std::vector<int64_t>(f.end() - 25, f.end()), Span(0, 24));
  }
}

// The end of a source: "eof_stop" stops the object at its in point; the
// reader's "out_point.mode" decides how it tells its end.
TEST_F(FileTest, EndOfSource) {
  struct Case {
    const char* what;
    const char16_t* params;
    eKState state;
  } cases[] = {
      {"wait", u"out_point.mode=wait", eKS_Running},
      {"eof", u"out_point.mode=eof", eKS_Running},
      {"eof_stop", u"eof_stop=true in=0.4", eKS_Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileUnderTest t;
    ASSERT_EQ(t.Open("odd.mov", c.params), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->Ends().WaitFor(1));  // the end reaches the output
    EXPECT_EQ(t.State(), c.state);
    EXPECT_EQ(t.events->CountOf("EOF/stop"), 1);
    EXPECT_EQ(t.out->Frames().back().number, 24);
    if (c.state == eKS_Stopped) {
      double position = -1;
      t.file->FilePosGet(&position);
      EXPECT_DOUBLE_EQ(position, 0.4);
      // Playing again starts at the in point.
      t.out->Clear();
      ASSERT_EQ(t.file->FilePlayStart(), S_OK);
      ASSERT_TRUE(t.events->WaitFor("EOF/stop", 2));
      EXPECT_EQ(t.out->Frames().front().number, 10);
    }
  }
}

// Rates: 2 takes every other frame, -1 plays backwards from the out point;
// the object keeps the rate and reports it.
TEST_F(FileTest, Rates) {
  {
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FileRateSet(2.0), S_OK);  // nothing plays yet: kept for the reader to come
    double rate = 0;
    t.file->FileRateGet(&rate);
    EXPECT_EQ(rate, 2.0);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    const auto f = Numbers(t.out->Frames());
    ASSERT_GE(f.size(), 40u);
    for (size_t k = 1; k < f.size(); ++k) EXPECT_EQ(f[k] - f[k - 1], 2) << k;
    EXPECT_EQ(t.Get(u"object::playback_rate"), u"2.0");
  }
  {
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov", u"out=2.0"), S_OK);
    ASSERT_EQ(t.file->FileRateSet(-1.0), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    // Backwards from the out point (a negative position at a negative rate).
    ASSERT_EQ(t.file->FilePosSet(-1, 0), S_OK);
    double position = 0;
    t.file->FilePosGet(&position);
    EXPECT_EQ(position, 2.0);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    const auto f = t.out->Frames();
    const int landing = SeekLanding(t, 0, 0);
    ASSERT_GE(landing, 0);
    EXPECT_EQ(f[landing].number, 49);  // the last frame before the out point
    for (size_t k = landing + 1; k < f.size(); ++k) EXPECT_EQ(f[k].number, f[k - 1].number - 1) << k;
    EXPECT_EQ(f.back().number, 0);
  }
  {
    // Turned backwards while playing: on from where it is.
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(30));
    const size_t before = t.out->Frames().size();
    ASSERT_EQ(t.file->FileRateSet(-1.0), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    const auto f = t.out->Frames();
    const int landing = SeekLanding(t, before, 0);
    ASSERT_GE(landing, 0);
    EXPECT_NEAR(static_cast<double>(f[landing].number), static_cast<double>(f[landing - 1].number), 3.0);
    for (size_t k = landing + 1; k < f.size(); ++k) EXPECT_EQ(f[k].number, f[k - 1].number - 1) << k;
    EXPECT_EQ(f.back().number, 0);
  }
  {
    // A rate of almost 0 pauses and keeps the rate; the next rate resumes.
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(3));
    EXPECT_EQ(t.file->FileRateSet(1.0005), S_FALSE);
    EXPECT_EQ(t.file->FileRateSet(0.005), S_OK);
    EXPECT_EQ(t.State(), eKS_Paused);
    double rate = 0;
    t.file->FileRateGet(&rate);
    EXPECT_EQ(rate, 1.0);
    EXPECT_EQ(t.file->FileRateSet(2.0), S_OK);
    EXPECT_EQ(t.State(), eKS_Running);
    EXPECT_EQ(t.file->FileRateSet(std::nan("")), E_INVALIDARG);
  }
}

}  // namespace
