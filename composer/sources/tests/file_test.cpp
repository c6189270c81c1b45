// The file source object playing the media fixtures through the decoder
// module's reader: continuous pictures and samples, seeks, in and out
// points, loops and chains of files, rates, tracks, timecodes, single
// frames.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "filetest.h"
#include "testsupport.h"

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <typelib/nodes.h>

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
  FileUnderTest t;
  ASSERT_EQ(t.Open(c.file, c.params), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop")) << c.file << ": " << t.out->Count() << " frames";
  t.out->WaitFrames(c.frames);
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
      EXPECT_EQ(i, g.bottom);  // the whole picture came through
    }
    EXPECT_NEAR(i * period, static_cast<double>(g.start - f[0].start), 2.0);
    EXPECT_EQ(c.channels, g.props.audProps.nChannels);
    if (c.channels > 0) {
      const double exact = 48000.0 / c.rate;
      EXPECT_NEAR((i + 1) * exact, static_cast<double>(sample + g.samples), 1.0);
      if (c.counter && sample + g.samples <= c.audioSamples) {
        EXPECT_EQ(sample % 65536, g.counter);
      }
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
    ASSERT_TRUE(t.out->WaitNumber(c.last));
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
  ASSERT_TRUE(t.out->WaitNumber(84));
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
    ASSERT_TRUE(t.out->WaitFrames(75));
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
    ASSERT_TRUE(t.out->WaitNumber(99));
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
    ASSERT_TRUE(t.out->WaitNumber(99));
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
    // A frame the old reader was delivering when the break came in is
    // refused (it is no longer the source) and dropped by the reader.
    ASSERT_NE(at + 25, f.end());
    const int64_t resumed = *(at + 25);
    // (A slow machine can reach the old file's end before the break comes:
    // it then resumes on its last frame.)
    EXPECT_TRUE(resumed == before + 1 || resumed == before + 2 || (before == 99 && resumed == 99)) << resumed << " after " << before << ": " << ::testing::PrintToString(f);
    EXPECT_EQ(std::vector<int64_t>(at + 25, f.end()), Span(resumed, 99));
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
    ASSERT_TRUE(t.out->WaitNumber(24));
    const auto f = Numbers(t.out->Frames());
    EXPECT_EQ(std::vector<int64_t>(f.end() - 25, f.end()), Span(0, 24));
  }
}

// Read as the composer reads its sources: "internal_receiver" 1 and the
// packer started with the receiver. Every frame reaches that receiver, in
// order, and the end of the source comes to it as its end.
TEST_F(FileTest, InternalReceiver) {
  FileUnderTest t;
  auto inner = CRecorder::Make();
  ASSERT_EQ(t.Set(u"internal_receiver", u"1"), S_OK);
  ASSERT_EQ(t.Open("h264.mov"), S_OK);
  CComQIPtr<IKPacker_I> packer(t.file);
  ASSERT_EQ(packer->PackerStart(inner->GetUnknown()), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
  ASSERT_TRUE(inner->WaitNumber(99));
  EXPECT_EQ(Numbers(inner->Frames()), Span(0, 99));
  EXPECT_TRUE(inner->Ends().WaitFor(1));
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
    ASSERT_TRUE(t.out->WaitNumber(24));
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
      ASSERT_TRUE(t.out->WaitNumber(24));
      EXPECT_EQ(t.out->Frames().front().number, 10);
    }
  }
}

// Rates: 2 takes every other frame, -1 plays backwards from the out point;
// the object keeps the rate and reports it. The reader seeks every picture
// of reverse play (a decode from the key frame before it each time): under
// the thread sanitizer on a loaded machine 50 of them take longer than the
// usual wait.
constexpr int kReverseWait = 180;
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
    ASSERT_TRUE(t.out->WaitNumber(98));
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
    ASSERT_TRUE(t.events->WaitFor("EOF/stop", 1, kReverseWait));
    ASSERT_TRUE(t.out->WaitNumber(0));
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
    ASSERT_TRUE(t.events->WaitFor("EOF/stop", 1, kReverseWait));
    ASSERT_TRUE(t.out->WaitNumber(0));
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

std::string Tc(const K_TIMECODE& tc) {
  char text[40];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", tc.nHours, tc.nMinutes, tc.nSeconds,
                (static_cast<uint32_t>(tc.eTCFlags) & 1) ? ';' : ':', tc.nFrames);
  return text;
}
K_TIMECODE TcOf(int h, int m, int s, int f, uint32_t flags) {
  return K_TIMECODE{h, m, s, f, static_cast<eKTimecodeFlags>(flags), 0};
}

// Programs and tracks: the program chosen plays; a selection beyond what
// the file has is clamped to the last one before the file is opened again
// with it, where it was.
TEST_F(FileTest, ProgramsAndTracks) {
  {
    FileUnderTest t;
    ASSERT_EQ(t.Open("two.ts", u"ts_program=1"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(5074));
    const auto f = Numbers(t.out->Frames());
    ASSERT_GE(f.size(), 20u);
    // Program B's pictures from its first, one after the other.
    for (size_t k = 0; k < f.size(); ++k) EXPECT_EQ(f[k], 5000 + static_cast<int64_t>(k)) << k;
    EXPECT_EQ(t.Get(u"file::info::ts_programs"), u"2");
    EXPECT_EQ(t.Get(u"file::ts_program"), u"1");  // the reader's own answer
  }
  struct Case {
    const char16_t* name;
    const char16_t* value;
    const char16_t* stored;
  } cases[] = {{u"file::audio_track", u"5", u"0"},
               {u"file::video_track", u"3", u"0"},
               {u"file::subtitle_track", u"2", u"-1"},
               {u"file::audio_track", u"0", u"0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.name) + "=" + N(c.value));
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov", u"loop=true"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(30));
    EXPECT_EQ(t.Get(u"file::info::audio_tracks"), u"1");
    ASSERT_EQ(t.Set(c.name, c.value), S_OK);
    EXPECT_EQ(t.Get(c.name), c.stored);
    // Opened again with the selection it has: the pictures go on.
    const int before = t.out->Count();
    ASSERT_TRUE(t.out->WaitFrames(before + 30));
    EXPECT_EQ(t.State(), eKS_Running);
    EXPECT_GE(t.out->Frames().back().number, 0);
  }
}

// The file's timecode: frames carry it from the source; the start
// timecode reads back through "file::start_timecode"; positions convert to
// and from timecodes at the input rate; a start timecode given by the user
// stamps every frame.
TEST_F(FileTest, FileTimecode) {
  {
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(30));
    const auto f = t.out->Frames();
    EXPECT_EQ(Tc(f[0].tc), "10:00:00:00");
    EXPECT_EQ(Tc(f[25].tc), "10:00:01:00");
    EXPECT_EQ(t.Get(u"file::start_timecode"), u"10:00:00:00");  // from "file::info::start_timecode"
    ASSERT_EQ(t.file->FilePosSet(1.0, 0), S_OK);
    K_TIMECODE at{};
    ASSERT_EQ(t.file->FilePosGetTC(&at), S_OK);
    EXPECT_EQ(Tc(at), "10:00:01:00");
    EXPECT_EQ(t.file->FilePosGetTC(nullptr), E_POINTER);
    const size_t before = t.out->Frames().size();
    const K_TIMECODE target = TcOf(10, 0, 2, 0, 0x20);
    ASSERT_EQ(t.file->FilePosSetTC(&target), S_OK);
    const int i = SeekLanding(t, before);
    ASSERT_GE(i, 0);
    EXPECT_EQ(t.out->Frames()[i].number, 50);
    // In and out given as timecodes, and read back as timecodes.
    const K_TIMECODE in = TcOf(10, 0, 1, 0, 0x20), none = TcOf(0, 0, 0, 0, 0x80000000u);
    ASSERT_EQ(t.file->FileInOutSetTC(&in, &none), S_OK);
    double inSeconds = 0, outSeconds = 0;
    t.file->FileInOutGet(&inSeconds, &outSeconds, nullptr);
    EXPECT_DOUBLE_EQ(inSeconds, 1.0);
    EXPECT_DOUBLE_EQ(outSeconds, 0.0);
    K_TIMECODE tcIn{}, tcOut{};
    INT given = -1;
    ASSERT_EQ(t.file->FileInOutGetTC(&tcIn, &tcOut, &given), S_OK);
    EXPECT_EQ(given, 0);
    EXPECT_EQ(Tc(tcIn), "10:00:01:00");
    EXPECT_EQ(Tc(tcOut), "10:00:04:00");  // no out point: the duration
  }
  {
    // Drop frame at 29.97.
    FileUnderTest t;
    ASSERT_EQ(t.Open("df2997.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(5));
    const auto f = t.out->Frames();
    EXPECT_EQ(Tc(f[0].tc), "00:59:59;28");
    EXPECT_EQ(Tc(f[2].tc), "01:00:00;00");  // minute 60 is a tenth minute: frames 0 and 1 stay
    EXPECT_EQ(Tc(f[4].tc), "01:00:00;02");
  }
  {
    // The user's start timecode stamps the frames.
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mp4", u"start_timecode=01:00:00:00"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(30));
    const auto f = t.out->Frames();
    EXPECT_EQ(Tc(f[0].tc), "01:00:00:00");
    EXPECT_EQ(Tc(f[26].tc), "01:00:01:01");
    EXPECT_TRUE(static_cast<uint32_t>(f[26].tc.eTCFlags) & 0x2000);
  }
}

// The saved file's paths: the media path relative to the saved file when
// they share folders, absolute again when the file is loaded; colour names
// and colour bars are never taken for paths.
TEST_F(FileTest, SavedFileKeepsPathsRelative) {
  namespace fs = std::filesystem;
  const fs::path root = caldre::test::MakeTempDir("kfile-persist");
  fs::create_directories(root / "media");
  fs::create_directories(root / "lists");
  fs::copy_file(caldre::test::MediaFile("h264.mov"), root / "media" / "clip.mov");
  auto u16 = [](const fs::path& p) { return U(p.string()); };
  struct Case {
    std::u16string name;
    const char16_t* params;
    std::u16string saved;
    int64_t first;  // the first frame played from the loaded file, -1: a colour (no barcode)
  } cases[] = {
      {u16(root / "media" / "clip.mov"), u"in=2.0", u"../media/clip.mov", 50},
      {u"red", u"", u"red", -1},
      {u"colorbars", u"", u"colorbars", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.saved.c_str()));
    FileUnderTest t;
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(c.name.c_str()), CComBSTR(c.params)), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(1));
    t.file->FilePlayStop(0);
    const std::u16string doc = u16(root / "lists" / "show.xml");
    ASSERT_EQ(CComQIPtr<IKPersist>(t.file)->PersistSaveToFile(nullptr, CComBSTR(doc.c_str()), nullptr), S_OK);
    auto pathOf = [](const std::u16string& xml) {
      XMLParse::XMLNodePtr node(u"doc", nullptr, nullptr);
      EXPECT_EQ(XMLParse::NodeParseText(node.Get(), xml.c_str()), S_OK);
      return XMLParse::NodeAttributeStringGet(node.Get(), u"path", u"<none>");
    };
    CComBSTR xml;
    ASSERT_EQ(CComQIPtr<IKPersist>(t.file)->PersistSaveToString(nullptr, &xml, nullptr), S_OK);
    EXPECT_EQ(pathOf(xml.m_str), c.name);  // the string form has no file to be relative to
    FileUnderTest back;
    ASSERT_EQ(CComQIPtr<IKPersist>(back.file)->PersistLoad(nullptr, CComBSTR(doc.c_str()), nullptr), S_OK);
    CComBSTR name;
    back.file->FileNameGet(&name);
    EXPECT_EQ(std::u16string(name), c.name);
    ASSERT_EQ(back.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(back.out->WaitFrames(1));
    if (c.first >= 0) EXPECT_EQ(back.out->Frames()[0].number, c.first);
    // The file itself (UTF-8 without "unicode=true") holds the relative path.
    std::ifstream in(root / "lists" / "show.xml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(pathOf(U(bytes)), c.saved);
  }
}

// The saved description keeps in and out as they were given: timecodes
// ("tc_start", "tc_in", "tc_out", leading the root's attributes) after
// FileInOutSetTC, seconds ("in", "out") after FileInOutSet, and never both;
// a new object loaded from it plays the same range.
TEST_F(FileTest, SavedDescriptionKeepsInAndOutAsGiven) {
  auto save = [](FileUnderTest& t) {
    CComBSTR xml;
    EXPECT_EQ(CComQIPtr<IKPersist>(t.file)->PersistSaveToString(nullptr, &xml, nullptr), S_OK);
    XMLParse::XMLNodePtr root(u"doc", nullptr, nullptr);
    EXPECT_EQ(XMLParse::NodeParseText(root.Get(), xml), S_OK);
    return std::pair{xml, root};
  };
  auto names = [](XMLParse::CoXMLNode* node, int n) {
    std::vector<std::string> out;
    std::u16string name;
    for (int i = 0; i < n && node->AttributeNameByIndex(i, &name); ++i) out.push_back(N(name.c_str()));
    return out;
  };
  auto text = [](XMLParse::CoXMLNode* node, const OLECHAR* name) {
    return N(XMLParse::NodeAttributeStringGet(node, name, u"<none>").c_str());
  };
  auto replay = [](const CComBSTR& xml, double in, double out, int64_t first, int64_t last) {
    FileUnderTest back;
    ASSERT_EQ(CComQIPtr<IKPersist>(back.file)->PersistLoad(nullptr, xml, nullptr), S_OK);
    ASSERT_EQ(back.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(back.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(back.out->WaitNumber(last));
    double i = -1, o = -1;
    back.file->FileInOutGet(&i, &o, nullptr);
    EXPECT_NEAR(i, in, 1e-9);
    EXPECT_NEAR(o, out, 1e-9);
    EXPECT_EQ(Numbers(back.out->Frames()), Span(first, last));
  };
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov", u"tc_in=10:00:00:10"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(1));
  t.file->FilePlayStop(0);
  {
    SCOPED_TRACE("timecodes");
    const K_TIMECODE in = TcOf(10, 0, 1, 0, 0x20), out = TcOf(10, 0, 2, 0, 0x20);
    ASSERT_EQ(t.file->FileInOutSetTC(&in, &out), S_OK);
    auto [xml, root] = save(t);
    XMLParse::XMLNodePtr desc = XMLParse::NodeByPathGet(root.Get(), u"m_config", nullptr, false);
    XMLParse::CoXMLNode* node = desc ? desc.Get() : root.Get();
    // New attributes lead; "tc_in", given at the open, is replaced where it was.
    EXPECT_EQ(names(node, 2), (std::vector<std::string>{"tc_start", "tc_out"}));
    EXPECT_EQ(text(node, u"tc_start"), "10:00:00:00");
    EXPECT_EQ(text(node, u"tc_in"), "10:00:01:00");
    EXPECT_EQ(text(node, u"tc_out"), "10:00:02:00");
    EXPECT_EQ(text(node, u"in"), "<none>");
    EXPECT_EQ(text(node, u"out"), "<none>");
    replay(xml, 1.0, 2.0, 25, 49);
    // Without an out point only the in timecode and the start are written.
    const K_TIMECODE zero = TcOf(10, 0, 0, 0, 0x20);
    ASSERT_EQ(t.file->FileInOutSetTC(&in, &zero), S_OK);
    auto [xml2, root2] = save(t);
    desc = XMLParse::NodeByPathGet(root2.Get(), u"m_config", nullptr, false);
    node = desc ? desc.Get() : root2.Get();
    EXPECT_EQ(text(node, u"tc_out"), "<none>");
    EXPECT_EQ(names(node, 1), (std::vector<std::string>{"tc_start"}));
    EXPECT_EQ(text(node, u"tc_in"), "10:00:01:00");
  }
  {
    SCOPED_TRACE("seconds after timecodes");
    // The source was opened with "tc_in"; the seconds set since are what
    // is saved, and no timecode is left to replace them at the next open.
    ASSERT_EQ(t.file->FileInOutSet(2.0, 3.0), S_OK);
    auto [xml, root] = save(t);
    XMLParse::XMLNodePtr desc = XMLParse::NodeByPathGet(root.Get(), u"m_config", nullptr, false);
    XMLParse::CoXMLNode* node = desc ? desc.Get() : root.Get();
    EXPECT_EQ(names(node, 2), (std::vector<std::string>{"in", "out"}));
    for (const OLECHAR* n : {u"tc_in", u"tc_out", u"tc_start"}) EXPECT_EQ(text(node, n), "<none>") << N(n);
    replay(xml, 2.0, 3.0, 50, 74);
  }
}


// Single frames at a position, without touching playback; the fetch
// reader's failure stays until a new name.
TEST_F(FileTest, SingleFrames) {
  auto barcode = [](IKFrame* frame) -> int64_t {
    CComQIPtr<IKFrame_I> f(frame);
    if (!f) return -1;
    K_AV_PROPS p{};
    BYTE* video = nullptr;
    f->FrameAllGet(nullptr, &p, nullptr, nullptr, nullptr, &video);
    return caldre::test::MediaBarcode(video, p.vidProps.fccType, p.vidProps.nWidth, std::abs(p.vidProps.nHeight),
                                      p.vidProps.nRowBytes);
  };
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov"), S_OK);
  CComPtr<IKFrame> frame;
  ASSERT_EQ(t.file->FileFrameGet(2.0, 0, &frame), S_OK);  // before any play
  EXPECT_EQ(barcode(frame), 50);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(10));
  frame.Release();
  ASSERT_EQ(t.file->FileFrameGet(3.5, 0, &frame), S_OK);
  EXPECT_EQ(barcode(frame), 87);
  frame.Release();
  const K_TIMECODE at = TcOf(10, 0, 1, 5, 0x20);
  ASSERT_EQ(t.file->FileFrameGetByTC(&at, &frame), S_OK);
  EXPECT_EQ(barcode(frame), 30);
  EXPECT_EQ(t.file->FileFrameGet(1.0, 0, nullptr), E_POINTER);
  CComPtr<IKFrame> refused;
  EXPECT_EQ(t.file->FileFrameGet(std::nan(""), 0, &refused), E_INVALIDARG);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));  // playback went on meanwhile
  ASSERT_TRUE(t.out->WaitNumber(99));
  EXPECT_EQ(Numbers(t.out->Frames()), Span(0, 99));
  // A source that cannot be read keeps failing without a new attempt until
  // a new name is set.
  FileUnderTest missing;
  ASSERT_EQ(missing.file->FileNameSet(CComBSTR(u"/nonexistent/clip.mov"), CComBSTR(u"")), S_OK);
  CComPtr<IKFrame> none;
  const HRESULT failed = missing.file->FileFrameGet(0, 0, &none);
  EXPECT_EQ(failed, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.file->FileFrameGet(0, 0, &none), failed);
  ASSERT_EQ(missing.Open("odd.mov"), S_OK);
  EXPECT_EQ(missing.file->FileFrameGet(0.2, 0, &none), S_OK);
  EXPECT_EQ(barcode(none), 5);
}

// --- the object ---------------------------------------------------------------------

constexpr OLECHAR kKey[] = u"Software\\Korvane\\Ondaxis\\KFile";

std::u16string RegText(const OLECHAR* name, DWORD* typeOut = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
  BYTE data[512] = {};
  DWORD type = 0, size = sizeof data;
  const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return u"<none>";
  if (typeOut) *typeOut = type;
  if (type == REG_DWORD) {
    DWORD v;
    std::memcpy(&v, data, 4);
    return U(std::to_string(v));
  }
  return reinterpret_cast<const OLECHAR*>(data);
}
void RegSet(const OLECHAR* name, const OLECHAR* text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * 2));
  RegCloseKey(key);
}

// A new object: its state, rate, name and defaults; the registry key that
// then lists every default flat; stored values that move and the internal
// mode's own.
TEST_F(FileTest, NewObjectsAndTheirStoredDefaults) {
  {
    FileUnderTest t;
    EXPECT_EQ(t.State(), eKS_Closed);
    double rate = 0;
    t.file->FileRateGet(&rate);
    EXPECT_EQ(rate, 1.0);
    CComBSTR name;
    t.object->ObjectNameGet(&name);
    EXPECT_EQ(std::u16string(name.m_str), u"KFile");
    EXPECT_EQ(t.Get(u"file::decode"), u"auto");
    EXPECT_EQ(t.Get(u"loop"), u"false");
    EXPECT_EQ(t.Get(u"file::preview.pull"), u"false");
    EXPECT_EQ(t.Get(u"object::playback_rate"), u"1.0");
    DWORD type = 0;
    EXPECT_EQ(RegText(u"decode", &type), u"auto");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(RegText(u"watch_dog.check_time", &type), u"100");
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(RegText(u"preview.pull"), u"false");
  }
  RegSet(u"loop", u"true");
  RegSet(u"external_access", u"2");
  RegSet(u"preview.pull", u"true");
  RegSet(u"default_name", u"Clip Player");
  {
    FileUnderTest t;
    EXPECT_EQ(t.Get(u"loop"), u"false");  // internal objects do not loop by themselves
    EXPECT_EQ(t.Get(u"object::external_access"), u"2");
    EXPECT_EQ(t.Get(u"file::preview.pull"), u"true");
    CComBSTR name;
    t.object->ObjectNameGet(&name);
    EXPECT_EQ(std::u16string(name.m_str), u"Clip Player");
    FileUnderTest clone(kFileSourceTransitionClone);
    EXPECT_EQ(clone.Get(u"loop"), u"true");
  }
  RegSet(u"loop", u"false");
  RegSet(u"external_access", u"true");
  RegSet(u"preview.pull", u"false");
  RegSet(u"default_name", u"KFile");
  {
    FileUnderTest t;
    EXPECT_EQ(t.Get(u"object::external_access"), u"false");
  }
}

// Play, pause and stop: the states, the events with their parameters and
// the answers of the transitions.
TEST_F(FileTest, PlayPauseAndStop) {
  FileUnderTest t;
  // Nothing to play: the state stays closed; through ObjectStart it is an
  // error.
  EXPECT_EQ(t.file->FilePlayStart(), static_cast<HRESULT>(0x80040227L));
  EXPECT_EQ(t.State(), eKS_Closed);
  EXPECT_EQ(t.object->ObjectStart(nullptr), static_cast<HRESULT>(0x80040227L));
  EXPECT_EQ(t.State(), eKS_Error);
  // A name that cannot be opened: the failure, and the error state.
  ASSERT_EQ(t.file->FileNameSet(CComBSTR(u"/nonexistent/clip.mov"), CComBSTR(u"")), S_OK);
  EXPECT_EQ(t.file->FilePlayStart(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(t.State(), eKS_Error);
  ASSERT_EQ(t.Open("h264.mov", u"loop=true"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  EXPECT_EQ(t.State(), eKS_Running);
  ASSERT_TRUE(t.out->WaitFrames(5));
  EXPECT_EQ(t.file->FilePlayPause(2.5), S_FALSE);
  EXPECT_EQ(t.State(), eKS_Paused);
  double remaining = 0;
  eKState state = eKS_Error;
  t.file->FileStateGet(&state, &remaining);
  EXPECT_GT(remaining, 0.0);
  EXPECT_LE(remaining, 2.5);
  EXPECT_EQ(t.file->FilePlayPause(2.5), S_FALSE);  // no change, no event
  EXPECT_EQ(t.file->FilePlayStart(), S_FALSE);
  EXPECT_EQ(t.State(), eKS_Running);
  EXPECT_EQ(t.file->FilePlayStop(3), S_OK);
  EXPECT_EQ(t.State(), eKS_Stopped);
  EXPECT_EQ(t.file->FilePlayStart(), S_OK);
  EXPECT_EQ(t.State(), eKS_Running);
  const auto e = t.events->Events();
  std::vector<std::string> mine;
  for (const auto& x : e)
    if (x.rfind("pause/", 0) == 0 || x.rfind("start/", 0) == 0 || x.rfind("stop/", 0) == 0) mine.push_back(x);
  // The failed starts closed the object, which stops it ("stop" "0.0").
  EXPECT_EQ(mine, (std::vector<std::string>{"stop/0.0", "stop/0.0", "start/", "pause/2.5", "start/-1.0", "stop/3.0",
                                            "start/"}));
  EXPECT_EQ(t.file->FilePlayPause(-1), S_FALSE);  // a negative pause is a pause until the next start
  EXPECT_EQ(t.State(), eKS_Paused);
  EXPECT_EQ(t.file->FilePlayPause(std::nan("")), E_INVALIDARG);
}

// A close while the reader's thread repeats the paused picture (a pause
// until the next start): the repeat loop ends, the close joins the reader.
// The close runs on its own thread so that a close that never returns
// fails the program in bounded time instead of hanging it.
TEST_F(FileTest, CloseEndsAPauseInProgress) {
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov", u"loop=true"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(3));
  EXPECT_EQ(t.file->FilePlayPause(-1), S_FALSE);
  // Pause frames come out only from inside the repeat loop.
  ASSERT_TRUE(t.out->WaitWhere([](const Got& g) { return (g.flags & eKFF_Pause) == eKFF_Pause; }));
  std::promise<HRESULT> closed;
  std::future<HRESULT> result = closed.get_future();
  std::thread closer([&] { closed.set_value(t.object->ObjectClose()); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the close did not return while the reader repeated the paused picture";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  closer.join();
  EXPECT_EQ(result.get(), S_OK);
  EXPECT_EQ(t.State(), eKS_Closed);
}

// A receiver on a second output channel that, once armed, holds the first
// paused picture it is given until the test lets it go: the reader's thread
// then stays inside the repeat of that pause while the test drives the
// object.
class ATL_NO_VTABLE CPauseHold : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CPauseHold)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  static CComPtr<CComObject<CPauseHold>> Make() {
    CComObject<CPauseHold>* r = nullptr;
    CComObject<CPauseHold>::CreateInstance(&r);
    return CComPtr<CComObject<CPauseHold>>(r);
  }
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    K_TIME t{};
    if (frame) frame->FrameTimeGet(&t);
    if ((t.eFFlags & eKFF_Pause) == eKFF_Pause && armed_.exchange(false)) {
      held.Add();
      gate_.Wait();
    }
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  void Arm() { armed_.store(true); }
  void Let() { gate_.Open(); }
  caldre::test::Counter held;

 private:
  std::atomic<bool> armed_{false};
  caldre::test::Gate gate_;
};

// A stop and a new start while the reader's thread is still inside the
// repeat of the old run's pause, then a pause: the old repeat ends on the
// new run's flushed pause and its delivery answers "hold" to the reader
// after the new start had already released it. That answer belongs to the
// old run; the new run's first picture comes all the same and is the one
// the pause repeats.
TEST_F(FileTest, PauseAfterStopAndStartRepeatsTheNewRunsFirstPicture) {
  FileUnderTest t;
  auto hold = CPauseHold::Make();
  CComQIPtr<IKSender_I> sender(t.file);
  ASSERT_EQ(sender->SenderChannelAdd(hold->GetUnknown(), CComBSTR(u"hold"), nullptr, nullptr), S_OK);
  struct LetGo {
    CComObject<CPauseHold>* hold;
    ~LetGo() { hold->Let(); }  // a failed step leaves no thread held for the close
  } letGo{hold};
  ASSERT_EQ(t.Open("h264.mov", u"loop=true"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(3));
  hold->Arm();
  ASSERT_EQ(t.file->FilePlayPause(-1), S_FALSE);
  ASSERT_TRUE(hold->held.WaitFor(1));  // the reader's thread repeats the paused picture
  // The channels take a frame side by side: the recorder has it too, and
  // nothing after it comes while the hold lasts.
  auto isPause = [](const Got& g) { return (g.flags & eKFF_Pause) == eKFF_Pause; };
  ASSERT_TRUE(t.out->WaitWhere(isPause));
  const std::vector<Got> before = t.out->Frames();
  const int64_t paused = before.back().number;
  ASSERT_TRUE(isPause(before.back()));
  EXPECT_EQ(t.file->FilePlayStart(), S_FALSE);
  EXPECT_EQ(t.file->FilePlayStop(0), S_OK);
  EXPECT_EQ(t.file->FilePlayStart(), S_OK);
  EXPECT_EQ(t.file->FilePlayPause(-1), S_FALSE);
  t.out->Clear();
  const int base = t.out->Count();
  hold->Let();
  // The new run: its first picture (the one after the paused one) as a
  // break, then repeated as the pause.
  ASSERT_TRUE(t.out->WaitWhere(isPause, 20))
      << "the new run delivered no picture: the reader was held by the old run's answer";
  ASSERT_TRUE(t.out->WaitFrames(base + 4));
  const std::vector<Got> after = t.out->Frames();
  ASSERT_GE(after.size(), 3u);
  EXPECT_TRUE(after.front().flags & eKFF_Break);
  for (const Got& g : after) EXPECT_EQ(g.number, paused + 1) << "flags " << g.flags;
  EXPECT_EQ(t.State(), eKS_Paused);
}

// The counts of file objects on the runtime object.
TEST_F(FileTest, CountsOnTheRuntimeObject) {
  CComQIPtr<IKProps> runtime(KXFactoryGet());
  ASSERT_TRUE(runtime);
  auto count = [&](const OLECHAR* name) {
    CComBSTR v;
    runtime->PropsGet(CComBSTR(name), &v);
    return v.m_str ? static_cast<int>(::wcstol(v.m_str, nullptr, 10)) : 0;
  };
  auto a = std::make_unique<FileUnderTest>();
  const int total = count(u"kfile.total");
  {
    FileUnderTest b;
    EXPECT_EQ(count(u"kfile.total"), total + 1);
    ASSERT_EQ(b.Open("odd.mov"), S_OK);
    const int open = count(u"kfile.open");
    ASSERT_EQ(b.file->FilePlayStart(), S_OK);
    EXPECT_EQ(count(u"kfile.open"), open + 1);
    b.object->ObjectClose();
    b.object->ObjectClose();
    EXPECT_EQ(count(u"kfile.open"), open);
  }
  EXPECT_EQ(count(u"kfile.total"), total);
}

// Property changes that reach the format and the readers; descriptions
// that set labels, formats and switches.
TEST_F(FileTest, PropertiesAndDescriptions) {
  FileUnderTest t;
  CComQIPtr<IKFormat> format(t.file);
  ASSERT_EQ(t.Set(u"file::rate", u"50"), S_OK);
  K_VID_PROPS v{};
  format->FormatVideoGet(eKFT_Override, &v, nullptr, nullptr);
  EXPECT_EQ(v.dblRate, 50.0);
  for (const auto& [name, bits] : {std::pair{u"/media/left.3dss.mov", 0x200}, std::pair{u"/media/x.3DTB.mov", 0x400},
                                   std::pair{u"/media/both.3dss.3dtb.mov", 0x200}}) {
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(name), CComBSTR(u"")), S_OK);
    format->FormatVideoGet(eKFT_Override, &v, nullptr, nullptr);
    EXPECT_EQ(static_cast<int>(v.eVideoFormat) & 0x600, bits) << N(name);
  }
  ASSERT_EQ(t.file->FileNameSet(CComBSTR(u"/media/clip.mov"),
                                CComBSTR(u"loop=true eof_stop=true external_process=false in=00:00:01:00")),
            S_OK);
  EXPECT_EQ(t.Get(u"loop"), u"true");
  EXPECT_EQ(t.Get(u"eof_stop"), u"true");
  EXPECT_EQ(t.Get(u"file::loop"), u"<none>");
  EXPECT_EQ(t.Get(u"object::external_process"), u"false");
  EXPECT_EQ(t.Get(u"file::in"), u"1.0");  // a timecode turned into seconds
  const CComBSTR withNul(6, u"a.mov\0b");
  EXPECT_EQ(t.file->FileNameSet(withNul, CComBSTR(u"")), E_INVALIDARG);
  // "_fast_rewind_" is a request, never a property.
  EXPECT_EQ(t.Set(u"_fast_rewind_", u"true"), S_OK);
  EXPECT_EQ(t.Get(u"_fast_rewind_"), u"<none>");
  EXPECT_EQ(t.Set(u"_fast_rewind_", u"false"), S_OK);
  // Names of the source description reach the reader as well.
  ASSERT_EQ(t.Open("odd.mov"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_EQ(t.Set(u"file::out_point.mode", u"eof"), S_OK);
  EXPECT_EQ(t.Get(u"file::ffm::out_point.mode"), u"eof");
  EXPECT_EQ(t.Get(u"file::info::splitter_name").rfind(u"ffmpeg:", 0), 0u);
}

// Bad input: a clear answer, nothing played, nothing left hanging.
TEST_F(FileTest, BadInput) {
  struct Case {
    const char* name;  // a fixture, or a name as it stands
    bool fixture;
    const char16_t* params;
    HRESULT answer;
  } cases[] = {
      {"/nonexistent/clip.mov", false, u"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"empty.mov", true, u"", static_cast<HRESULT>(0x80040240L)},
      {"text.mp4", true, u"", static_cast<HRESULT>(0x80040240L)},
      {"list.ffconcat", true, u"", E_ACCESSDENIED},
      {"list.m3u8", true, u"", E_ACCESSDENIED},
      {"ftp://127.0.0.1/clip.mov", false, u"", E_ACCESSDENIED},
      {"wide.avi", true, u"", static_cast<HRESULT>(0x80040265L)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUnderTest t;
    const std::u16string name = c.fixture ? MediaPath(c.name) : U(c.name);
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(name.c_str()), CComBSTR(c.params)), S_OK);
    EXPECT_EQ(t.file->FilePlayStart(), c.answer);
    EXPECT_EQ(t.State(), eKS_Error);
    EXPECT_EQ(t.out->Count(), 0);
  }
  {
    // Quotes in parameters are values like any other.
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov", u"in=\"1.0\" out='2.0' title=\"a \\\"quoted\\\" name; rm -rf /\""), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(49));
    EXPECT_EQ(Numbers(t.out->Frames()), Span(25, 49));
  }
  {
    // NaN and infinite numbers change nothing.
    FileUnderTest t;
    ASSERT_EQ(t.Open("h264.mov"), S_OK);
    EXPECT_EQ(t.file->FilePosSet(std::nan(""), 0), E_INVALIDARG);
    EXPECT_EQ(t.file->FileInOutSet(0, INFINITY), E_INVALIDARG);
    EXPECT_EQ(t.file->FileRateSet(-INFINITY), E_INVALIDARG);
    double rate = 0;
    t.file->FileRateGet(&rate);
    EXPECT_EQ(rate, 1.0);
  }
  {
    // More than 32 channels: 32 are played.
    FileUnderTest t;
    ASSERT_EQ(t.Open("ch40.wav"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    EXPECT_EQ(t.out->Frames().front().props.audProps.nChannels, 32);
    EXPECT_EQ(t.Get(u"file::info::audio.0::channels"), u"40");
  }
}

// Everything at once: playback with seeks, rates, names, single frames,
// property sets and pauses from several threads, then the close; the object
// answers throughout and ends cleanly (the thread sanitizer watches).
TEST_F(FileTest, EverythingAtOnce) {
  FileUnderTest t;
  ASSERT_EQ(t.Open("h264.mov", u"loop=true"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(5));
  std::atomic<bool> stop{false};
  const std::u16string names[] = {MediaPath("h264.mov"), MediaPath("odd.mov"), MediaPath("h264.mp4")};
  auto worker = [&](int kind) {
    ComEnter();
    unsigned seed = 17u * (kind + 1);
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 40 && !stop; ++i) {
      switch (kind) {
        case 0:
          t.file->FilePosSet((next() % 350) / 100.0, 0);
          break;
        case 1: {
          static constexpr double kRates[] = {1.0, 2.0, -1.0, 0.5};
          t.file->FileRateSet(kRates[next() % 4]);
          break;
        }
        case 2:
          t.file->FileNameSet(CComBSTR(names[next() % 3].c_str()),
                              CComBSTR(next() % 2 ? u"change_type=replace" : u"loop=true"));
          break;
        case 3: {
          CComPtr<IKFrame> frame;
          t.file->FileFrameGet((next() % 300) / 100.0, 0, &frame);
          break;
        }
        case 4:
          t.Set(u"file::out_point.mode", next() % 2 ? u"wait" : u"eof");
          t.Set(u"object::crop", next() % 2 ? u"" : u"2 2 2 2");
          t.Get(u"file::info::kbps_avg");
          break;
        case 5:
          if (next() % 3) t.file->FilePlayStart();
          else t.file->FilePlayPause(0.1);
          break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int kind = 0; kind < 6; ++kind) threads.emplace_back(worker, kind);
  for (auto& th : threads) th.join();
  // Still playing: a start and frames.
  ASSERT_EQ(t.file->FileRateSet(1.0) >= 0, true);
  ASSERT_GE(t.file->FilePlayStart(), 0);
  const int before = t.out->Count();
  EXPECT_TRUE(t.out->WaitFrames(before + 10));
  std::thread closer([&] { t.object->ObjectClose(); });
  t.file->FilePosSet(1.0, 0);
  closer.join();
  EXPECT_EQ(t.State(), eKS_Closed);
}

}  // namespace
