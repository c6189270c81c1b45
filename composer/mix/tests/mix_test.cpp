// The composer's mix cycle through the module, as a client sees it: a
// composer created by class identifier (llvmpipe, 320 x 180, no
// multisampling) draws the test picture and its frames are read through
// IKSource. The cycle's time line and clock arithmetic on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/composer.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/transport.h>

#include <runtime/runtimeobj.h>
#include <thread>
#include <chrono>

#include "colourref.h"
#include "mixclient.h"
#include "testmedia.h"
#include "mix/cycle.h"
#include "mix/drawloop.h"
#include "proptree/nodepath.h"
#include "proptree/services.h"
#include "proptree/xmltext.h"
#include "render/gl3ds.h"
#include "scenes/element.h"

namespace {

using namespace mixtest;

// --- the time line and the clock --------------------------------------------------

TEST(MixTimeLine, TimesPerFrameRoundHalfAwayAndBreakOnlyAfterAChange) {
  struct Case {
    const char* name;
    eKInterlace scan;
    double rate;
    double picturePeriod;
    std::vector<LONGLONG> starts;  // of frames 0..n-1; stop = next start
  };
  const Case cases[] = {
      {"25p", eKI_Progressive, 25, 400000, {0, 400000, 800000, 1200000}},
      {"25i", eKI_Field1First, 25, 200000, {0, 400000, 800000, 1200000}},
      // 333,666.67 accumulated in double: 333,667 then 667,333 then 1,001,000.
      {"29.97p", eKI_Progressive, 30000.0 / 1001, 10010000.0 / 30, {0, 333667, 667333, 1001000}},
      // Without a rate: the frame period 333,666.6666, the picture period a
      // field of it, never halved for the frame.
      {"no rate", eKI_Field2First, 0, mix::kDefaultPicturePeriod, {0, 333667, 667333, 1001000}},
      {"absurd rate", eKI_Progressive, -1e300, mix::kDefaultPicturePeriod, {0, 333667, 667333, 1001000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const K_VID_PROPS f = Format(eKXCC_UYVY, 320, 180, c.scan, c.rate);
    EXPECT_NEAR(mix::PicturePeriodGet(f), c.picturePeriod, 0.01);
    mix::CycleTimeLine line;
    for (size_t k = 0; k + 1 < c.starts.size(); ++k) {
      const K_TIME t = line.Next(f);
      EXPECT_EQ(t.rtStartTime, c.starts[k]);
      EXPECT_EQ(t.rtEndTime, c.starts[k + 1]);
      EXPECT_EQ(t.eFFlags, k == 0 ? eKFF_Break : 0) << k;
    }
    // A change of format restarts the line at 0 with one break.
    K_VID_PROPS other = f;
    other.fccType = eKXCC_RGB32;
    EXPECT_EQ(line.Next(other).eFFlags, eKFF_Break);
    const K_TIME after = line.Next(other);
    EXPECT_EQ(after.eFFlags, 0);
    EXPECT_EQ(after.rtStartTime, c.starts[1]);
  }
}

TEST(MixTimeLine, FieldsSceneClockStepsAndStereoNames) {
  int32_t a = 0, b = 0;
  EXPECT_FALSE(mix::FieldsGet(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), &a, &b));
  EXPECT_EQ(a, -1);
  EXPECT_TRUE(mix::FieldsGet(Format(eKXCC_UYVY, 320, 180, eKI_Field2First, 25), &a, &b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(mix::FieldsGet(Format(eKXCC_UYVY, 320, 180, eKI_Field1First, 25), &a, &b));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  EXPECT_DOUBLE_EQ(mix::SceneTimeSeconds(25, 0, 400000), 1.0);
  EXPECT_DOUBLE_EQ(mix::SceneTimeSeconds(0, -1, 400000), 0.0);

  const struct {
    double value;
    int32_t steps;
  } steps[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1e9, 2}, {-4, 0}, {NAN, 7}};
  for (const auto& s : steps) EXPECT_EQ(mix::DownloadStepsClamp(s.value, 7), s.steps) << s.value;

  const struct {
    int32_t format;
    std::u16string name;
  } names[] = {{0, u""}, {0x200 | 17, u"3D-HSbS"}, {0x400, u"3D-HTnB"}, {0x1200, u"3D-SbS"},
               {0x1400, u"3D-TnB"}, {0x1000, u""}, {0x600, u""}};
  for (const auto& n : names) EXPECT_EQ(std::u16string(mix::Stereo3DModeName(n.format)), n.name) << n.format;

  mix::DrawRateMeter meter;
  EXPECT_EQ(meter.RateGet(0), 0);
  for (int i = 0; i < 1200; ++i) meter.Push(i * 400000LL);
  EXPECT_EQ(meter.Count(), 1000u);
  int64_t interval = 0;
  EXPECT_DOUBLE_EQ(meter.RateGet(10, &interval), 25.0);
  EXPECT_EQ(interval, 400000);
  meter.Push(1199 * 400000LL);  // no time passed since the last draw
  EXPECT_EQ(meter.RateGet(1), -1);
}

// --- the cycle through the module ---------------------------------------------------

// The test picture's quad at a pixel centre (x, line from the top) of a w x h
// picture: GL splits it into (-1,-1) (-1,1) (1,1) and (-1,-1) (1,1) (1,-1).
Vec4 QuadAt(int x, int line, int w, int h) {
  const double px = (x + 0.5) / w * 2 - 1, py = 1 - (line + 0.5) / h * 2;
  const Vec4 red{1, 0, 0, 1}, green{0, 1, 0, 1}, yellow{1, 1, 0, 1}, blue{0, 0, 1, 1};
  // Barycentric weights in the triangle of the point.
  if (py >= px) {  // (-1,-1) red, (-1,1) green, (1,1) yellow
    const double wy = (px + 1) / 2, wg = (py - px) / 2, wr = 1 - wy - wg;
    return red * wr + green * wg + yellow * wy;
  }
  const double wb = (px - py) / 2, wy = (py + 1) / 2, wr = 1 - wb - wy;  // (1,-1) blue, (1,1) yellow
  return red * wr + yellow * wy + blue * wb;
}

// Whether a pixel centre is well clear of the triangle at any angle.
bool OutsideTriangle(int x, int line, int w, int h) {
  const double px = (x + 0.5) / w * 2 - 1, py = 1 - (line + 0.5) / h * 2;
  return py > 0.55 || py < -0.55 || std::abs(px) > 0.55;
}

// chroma of a 4:2:2 pair against the pair's mean).
void ExpectQuad(const Picture& p) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  int worst = 0;
  for (int line = 0; line < h; line += 7) {
    for (int x = 0; x < w; x += 3) {
      if (!OutsideTriangle(x, line, w, h)) continue;
      std::array<int, 3> want = Reference(p, QuadAt(x, line, w, h));
      if (p.format.fccType == eKXCC_UYVY) {
        const int x0 = x & ~1;
        const std::array<int, 3> a = Reference(p, QuadAt(x0, line, w, h)), b = Reference(p, QuadAt(x0 + 1, line, w, h));
        want[1] = (a[1] + b[1] + 1) / 2;
        want[2] = (a[2] + b[2] + 1) / 2;
      }
      const std::array<int, 3> got = Sample(p, x, line);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[c]));
    }
  }
  EXPECT_LE(worst, 2);
}

// The triangle's width (pixels) on a line: the pixels far from the quad.
int TriangleWidth(const Picture& p, int line) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  int count = 0;
  for (int x = 0; x < w; ++x) {
    const std::array<int, 3> want = Reference(p, QuadAt(x, line, w, h)), got = Sample(p, x, line);
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(got[c] - want[c]));
    if (d > 24) ++count;
  }
  return count;
}

// The width of the triangle on a line at the angle: its edges at that
// height, narrowed by the cosine.
double WidthAt(int line, int w, int h, double degrees) {
  const double py = 1 - (line + 0.5) / h * 2;
  return 2 * 0.5 * (0.5 - py) * w / 2 * std::abs(std::cos(degrees * M_PI / 180));
}

// Whether one start angle explains every measured width, each drawn at
// its own number of 3-degree steps after the first.
bool AnglesFit(const std::vector<std::pair<int, int>>& widthAndSteps, int line, int w, int h) {
  for (double a0 = 0; a0 < 360; a0 += 0.25) {
    bool ok = true;
    for (const auto& [width, steps] : widthAndSteps)
      ok = ok && std::abs(width - WidthAt(line, w, h, a0 + 3.0 * steps)) <= 3.0;
    if (ok) return true;
  }
  return false;
}

TEST_F(MixCycleTest, EachDownloadStepDeliversThePictureOfItsCycleWithThatTime) {
  for (int steps : {0, 1, 2}) {
    SCOPED_TRACE(steps);
    const K_VID_PROPS format = Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25);
    Start(format, steps);
    const std::vector<Picture> frames = Read(8);
    ASSERT_EQ(frames.size(), 8u);
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(k);
      const int cycle = k - steps;  // the cycle whose picture frame k carries
      const Picture& p = frames[k];
      EXPECT_EQ(p.format.fccType, eKXCC_UYVY);
      // Before the first picture is read back a frame has no time of its
      // own (the sender marks each such repeat of time 0 as a break); then
      // every frame the time of its picture, the break only on the first.
      EXPECT_EQ(p.time.rtStartTime, cycle < 0 ? 0 : cycle * 400000LL);
      if (cycle >= 0) EXPECT_EQ(p.time.rtEndTime, (cycle + 1) * 400000LL);
      EXPECT_EQ(p.time.eFFlags & eKFF_Break, cycle <= 0 ? eKFF_Break : 0);
      if (cycle >= 0) ExpectQuad(p);
    }
    Close();
  }
}

// Whether every pixel of a frame is black in its format: Cb Y Cr Y =
// 0x80 0x10 0x80 0x10 in UYVY, zero red, green and blue in RGB32.
bool AllBlack(const Picture& p) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  if (p.bytes.size() < static_cast<size_t>(p.format.nRowBytes) * h) return false;
  for (int line = 0; line < h; ++line)
    for (int x = 0; x < w; ++x) {
      const std::array<int, 3> v = Sample(p, x, line);
      const std::array<int, 3> black = p.format.fccType == eKXCC_UYVY ? std::array<int, 3>{16, 128, 128}
                                                                      : std::array<int, 3>{0, 0, 0};
      if (v != black) return false;
    }
  return true;
}

TEST_F(MixCycleTest, FramesBeforeTheFirstReadBackAreBlackInTheirFormatNeverZeros) {
  struct Case {
    eKXCC fcc;
    int32_t height;  // 182: a 4k+2 height (odd chroma rows of 4:2:0 pictures)
  };
  for (const Case c : {Case{eKXCC_UYVY, 180}, Case{eKXCC_RGB32, 180}, Case{eKXCC_UYVY, 182}}) {
    for (int steps : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "fcc " << std::hex << c.fcc << std::dec << " height " << c.height
                                      << " steps " << steps);
      const K_VID_PROPS format = Format(c.fcc, 320, c.height, eKI_Progressive, 25);
      Start(format, steps);
      const std::vector<Picture> frames = Read(steps + 3);
      ASSERT_EQ(frames.size(), static_cast<size_t>(steps + 3));
      for (int k = 0; k < static_cast<int>(frames.size()); ++k) {
        SCOPED_TRACE(k);
        const Picture& p = frames[k];
        ASSERT_EQ(p.format.fccType, c.fcc);
        ASSERT_EQ(std::abs(p.format.nHeight), c.height);
        // With a download step the first frame leaves before any picture
        // is read back: black, with a zero time; then the test picture
        // (two steps deliver the first cycle's picture twice).
        if (steps > 0 && k == 0) {
          EXPECT_TRUE(AllBlack(p));
          EXPECT_EQ(p.time.rtStartTime, 0);
          EXPECT_EQ(p.time.rtEndTime, 0);
        } else {
          ExpectQuad(p);
        }
      }
      Close();
    }
  }
}

TEST_F(MixCycleTest, AfterAFormatChangeNoFrameCarriesThePictureOfTheOldFormat) {
  for (int steps : {1, 2}) {
    SCOPED_TRACE(steps);
    Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), steps);
    ASSERT_EQ(Read(steps + 2).size(), static_cast<size_t>(steps + 2));
    CComQIPtr<IKFormat> f(props);
    const K_VID_PROPS rgb = Format(eKXCC_RGB32, 320, 182, eKI_Progressive, 25);
    ASSERT_EQ(f->FormatVideoSet(eKFT_Convert, &rgb), S_OK);
    // Frames already sent in the old format come first; from the first in
    // the new one every frame is black or the test picture in its format.
    int inNew = 0;
    for (int k = 0; k < 20 && inNew < steps + 3; ++k) {
      const std::vector<Picture> one = ReadOne();
      ASSERT_EQ(one.size(), 1u);
      const Picture& p = one[0];
      if (p.format.fccType != eKXCC_RGB32) {
        ASSERT_EQ(inNew, 0) << "an old-format frame after a new one";
        continue;
      }
      SCOPED_TRACE(inNew);
      ASSERT_EQ(std::abs(p.format.nHeight), 182);
      if (!AllBlack(p)) ExpectQuad(p);
      else EXPECT_LT(inNew, steps) << "black after the first read-back of the new format";
      ++inNew;
    }
    EXPECT_EQ(inNew, steps + 3);
    Close();
  }
}

TEST_F(MixCycleTest, WithoutARateFramesAreTimedAt2997) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 0), 1);
  const std::vector<Picture> frames = Read(5);
  ASSERT_EQ(frames.size(), 5u);
  // 333,666.6666 accumulated: 0, 333,667, 667,333, 1,001,000.
  const LONGLONG starts[] = {0, 0, 333667, 667333, 1001000};
  for (int k = 1; k < 5; ++k) {
    EXPECT_EQ(frames[k].time.rtStartTime, starts[k]) << k;
    if (k + 1 < 5) EXPECT_EQ(frames[k].time.rtEndTime, starts[k + 1]) << k;
  }
}

TEST_F(MixCycleTest, TestPictureInRgbAndTheTriangleTurnsThreeDegreesPerDraw) {
  const K_VID_PROPS format = Format(eKXCC_RGB32, 320, 180, eKI_Progressive, 25);
  Start(format, 0);
  const std::vector<Picture> frames = Read(12);
  ASSERT_EQ(frames.size(), 12u);
  std::vector<std::pair<int, int>> widths;
  const int line = 126;
  for (int k = 0; k < 12; ++k) {
    ExpectQuad(frames[k]);
    widths.push_back({TriangleWidth(frames[k], line), k});
  }
  EXPECT_TRUE(AnglesFit(widths, line, 320, 180));
  // Turning twice as fast (or not at all) does not fit.
  std::vector<std::pair<int, int>> doubled;
  for (auto [wd, k] : widths) doubled.push_back({wd, 2 * k});
  EXPECT_FALSE(AnglesFit(doubled, line, 320, 180));
}

TEST_F(MixCycleTest, InterlacedFramesAreTwoDrawsEachIntoItsOwnField) {
  const K_VID_PROPS format = Format(eKXCC_UYVY, 320, 180, eKI_Field1First, 25);
  Start(format, 1);
  const std::vector<Picture> frames = Read(8);
  ASSERT_EQ(frames.size(), 8u);
  std::vector<std::pair<int, int>> widths;  // even line: first draw; odd line: second
  const int even = 126;
  for (int k = 1; k < 8; ++k) {
    EXPECT_EQ(frames[k].time.rtStartTime, (k - 1) * 400000LL);
    ExpectQuad(frames[k]);
    widths.push_back({TriangleWidth(frames[k], even), 2 * (k - 1)});
  }
  EXPECT_TRUE(AnglesFit(widths, even, 320, 180));
  std::vector<std::pair<int, int>> odd;
  for (int k = 1; k < 8; ++k) odd.push_back({TriangleWidth(frames[k], even + 1), 2 * (k - 1) + 1});
  // The odd lines are drawn one step after the even ones, at one start.
  bool fit = false;
  for (double a0 = 0; a0 < 360 && !fit; a0 += 0.25) {
    bool ok = true;
    for (const auto& [wd, s] : widths) ok = ok && std::abs(wd - WidthAt(even, 320, 180, a0 + 3.0 * s)) <= 3.0;
    for (const auto& [wd, s] : odd) ok = ok && std::abs(wd - WidthAt(even + 1, 320, 180, a0 + 3.0 * s)) <= 3.0;
    fit = ok;
  }
  EXPECT_TRUE(fit);
}

TEST_F(MixCycleTest, StreamPicturesReachTheOutputInListOrderAndLeaveWithTheirStream) {
  const K_VID_PROPS format = Format(eKXCC_RGB32, 320, 180, eKI_Progressive, 25);
  Start(format, 1);
  Set(u"object::debug.def_items", u"0");
  // Each stream in a full-frame element, the later one in front.
  BackgroundAdd(u"video", u"stream_idx=0 h=1");
  BackgroundAdd(u"video", u"stream_idx=1 h=1");
  CComQIPtr<IKStreams> streams(props);
  ASSERT_TRUE(streams);
  CComPtr<IKItem> red, blue;
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"r"), nullptr, CComBSTR(u"red"), nullptr, &red, 0), S_OK);
  const std::array<int, 3> redRgb{255, 0, 0}, blueRgb{0, 0, 255}, black{0, 0, 0};
  EXPECT_TRUE(ReadUntil(this, redRgb, 250));
  // A second stream is drawn over the first.
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"b"), nullptr, CComBSTR(u"blue"), nullptr, &blue, 0), S_OK);
  EXPECT_TRUE(ReadUntil(this, blueRgb, 250));
  // Removed, its picture goes with it (its element shows no stream now).
  ASSERT_EQ(streams->StreamsRemove(blue, 0), S_OK);
  EXPECT_TRUE(ReadUntil(this, redRgb, 250));
  ASSERT_EQ(streams->StreamsRemove(red, 0), S_OK);
  EXPECT_TRUE(ReadUntil(this, black, 250));
}

TEST_F(MixIntakeTest, AFileLikeStreamFasterThanTheOutputLosesAndRepeatsNothing) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
  Set(u"object::debug.def_items", u"0");
  Set(u"file.wait_limit", u"false");
  BackgroundAdd(u"video", u"stream_idx=0 h=1");
  CComPtr<IKReceiver_I> media = AddMedia(u"numbers");
  ASSERT_TRUE(media);
  constexpr int kFrames = 24;
  std::thread sender([&] {
    for (int n = 1; n <= kFrames; ++n)
      media->MediaReceive(nullptr, nullptr, NumberedFrame(n, static_cast<eKFrameFlags>(0)));
  });
  // Each output frame shows the next number: none lost, none shown twice
  // (the last stays, the stream has nothing newer).
  std::vector<int> seen;
  for (int k = 0; k < 200 && (seen.empty() || seen.back() != kFrames); ++k) {
    const std::vector<Picture> one = ReadOne();
    if (one.empty()) break;
    const int n = NumberOf(one[0]);
    if (n > 0) seen.push_back(n);
  }
  sender.join();
  std::vector<int> want;
  for (int n = 1; n <= kFrames; ++n) want.push_back(n);
  EXPECT_EQ(seen, want);
}

TEST_F(MixIntakeTest, TheOutputTimecodeIsTheTimecodeSourceStreams) {
  for (int sourceIndex : {0, 1}) {
    SCOPED_TRACE(sourceIndex);
    Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::timecode.source_idx", std::u16string(1, static_cast<char16_t>(u'0' + sourceIndex)));
    CComPtr<IKReceiver_I> first = AddMedia(u"first"), second = AddMedia(u"second");
    ASSERT_TRUE(first && second);
    // Each stream's frames carry its own hour: 1 and 2.
    auto send = [&](IKReceiver_I* media, int hour) {
      for (int n = 1; n <= 8; ++n) {
        CComPtr<IKFrame_I> f = NumberedFrame(n, static_cast<eKFrameFlags>(0));
        K_TIME t{};
        f->FrameTimeGet(&t);
        t.tcFrame.nHours = hour;
        t.tcFrame.nFrames = n;
        f->FrameTimeSet(&t);
        media->MediaReceive(nullptr, nullptr, f);
      }
    };
    std::thread a(send, first.p, 1), b(send, second.p, 2);
    int hours = 0;
    for (int k = 0; k < 40 && hours == 0; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      hours = one[0].time.tcFrame.nHours;
    }
    a.join();
    b.join();
    EXPECT_EQ(hours, sourceIndex + 1);
    Close();
  }
}

TEST_F(MixIntakeTest, AFrameShorterThanItsFormatLeavesThePreviousPicture) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
  Set(u"object::debug.def_items", u"0");
  BackgroundAdd(u"video", u"stream_idx=0 h=1");
  CComPtr<IKReceiver_I> media = AddMedia(u"short");
  ASSERT_TRUE(media);
  std::thread sender([&] {
    media->MediaReceive(nullptr, nullptr, NumberedFrame(1, static_cast<eKFrameFlags>(0)));
    media->MediaReceive(nullptr, nullptr, NumberedFrame(3, static_cast<eKFrameFlags>(0)));
    // The format's picture needs 115,200 bytes; this one brings 100.
    CComPtr<IKFrame_I> torn = NumberedFrame(5, static_cast<eKFrameFlags>(0));
    CComPtr<IKXFrame> small;
    RuntimeFrameCreate(100, &small);
    CComQIPtr<IKFrame_I> shortFrame(small);
    if (shortFrame) {
      K_AV_PROPS av{};
      torn->FrameAVPropsGet(&av);
      K_TIME t{};
      torn->FrameTimeGet(&t);
      shortFrame->FrameAVPropsSet(&av);
      shortFrame->FrameTimeSet(&t);
      media->MediaReceive(nullptr, nullptr, shortFrame);
    }
  });
  std::vector<int> seen;
  for (int k = 0; k < 40; ++k) {
    const std::vector<Picture> one = ReadOne();
    if (one.empty()) break;
    const int n = NumberOf(one[0]);
    if (n > 0 && (seen.empty() || seen.back() != n)) seen.push_back(n);
  }
  sender.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

TEST_F(MixIntakeTest, CaptionsOfTheTimecodeSourceGoOutOnePerFrameInOrder) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
  Set(u"object::timecode.source_idx", u"1");
  CComPtr<IKReceiver_I> other = AddMedia(u"other"), captioned = AddMedia(u"captioned");
  ASSERT_TRUE(other && captioned);
  constexpr int kFrames = 12;
  // The other stream's captions (60 and up) never go out.
  auto send = [&](IKReceiver_I* media, int offset) {
    for (int n = 1; n <= kFrames; ++n) {
      CComPtr<IKFrame_I> f = NumberedFrame(n, static_cast<eKFrameFlags>(0), 25, 0, true);
      const uint32_t word = 0x80008080u | static_cast<uint32_t>(n + offset) | (0x20u << 8);
      f->FrameDataSet(0x38303643u, 4, reinterpret_cast<const BYTE*>(&word));
      media->MediaReceive(nullptr, nullptr, f);
    }
  };
  std::thread a(send, other.p, 60), b(send, captioned.p, 0);
  std::vector<int> seen;
  for (int k = 0; k < 60 && (seen.empty() || seen.back() != kFrames); ++k) {
    const std::vector<Picture> one = ReadOne();
    if (one.empty()) break;
    if (one[0].caption > 0) seen.push_back(one[0].caption);
  }
  a.join();
  b.join();
  std::vector<int> want;
  for (int n = 1; n <= kFrames; ++n) want.push_back(n);
  EXPECT_EQ(seen, want);
}

TEST_F(MixIntakeTest, ALiveStreamIsNeverHeldBackItsLateFramesAreDropped) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
  Set(u"object::debug.def_items", u"0");
  BackgroundAdd(u"video", u"stream_idx=0 h=1");
  CComPtr<IKReceiver_I> media = AddMedia(u"camera");
  ASSERT_TRUE(media);
  // 30 live frames at 100 per second: the output (25 per second) takes
  // some, the others are dropped, and the sender keeps its own pace.
  const auto start = std::chrono::steady_clock::now();
  double took = 0;
  std::thread sender([&] {
    for (int n = 1; n <= 30; ++n) {
      media->MediaReceive(nullptr, nullptr, NumberedFrame(n, eKFF_Live, 100));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
    }
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  std::vector<int> seen;
  for (int k = 0; k < 20 && (seen.empty() || seen.back() < 30); ++k) {
    const std::vector<Picture> one = ReadOne();
    if (one.empty()) break;
    const int n = NumberOf(one[0]);
    if (n > 0 && (seen.empty() || seen.back() < n)) seen.push_back(n);
  }
  sender.join();
  // 0.3 s of frames; held to the output's pace it would take 1.2 s (judged
  // where the build keeps real time).
  if (kRealTime) EXPECT_LT(took, 0.9);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LT(seen.size(), 30u);
  // Gaps: frames went by without being shown.
  EXPECT_GT(seen.back() - seen.front() + 1, static_cast<int>(seen.size()));
}

TEST_F(MixIntakeTest, StreamsAreMixedWithTheGainsOfTheVideoElementsShowingThem) {
  struct Case {
    const char* name;
    std::vector<const OLECHAR*> elements;  // video elements' attributes
    double gain;
  };
  const Case cases[] = {
      {"in no element", {}, 0},
      {"one element", {u"stream_idx=0"}, 1},
      {"by identifier", {u"stream_id=TONE stream_idx=3"}, 1},
      {"another stream", {u"stream_idx=1"}, 0},
      {"alpha", {u"stream_idx=0 alpha=0.5"}, 0.5},
      {"hidden", {u"stream_idx=0 show=false"}, 0},
      {"two elements", {u"stream_idx=0", u"stream_idx=0 alpha=0.25"}, 1.25},
      // A gain in dB ignores the alpha, and counts while hidden.
      {"audio_gain", {u"stream_idx=0 alpha=0.1 show=false audio_gain=-6"}, 0.501187},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    CComQIPtr<IKElements> elements(props);
    ASSERT_TRUE(elements);
    // The numbers show through an "img" without "src": it draws stream 0
    // but is no "video" element, so it adds no gain.
    BackgroundAdd(u"img", u"stream_idx=0 h=1");
    for (const OLECHAR* e : c.elements) {
      CComPtr<IKElement> made;
      ASSERT_EQ(elements->ElementsAdd(nullptr, CComBSTR(u"video"), CComBSTR(e), &made, 0), S_OK);
    }
    CComPtr<IKReceiver_I> media = AddMedia(u"tone");
    ASSERT_TRUE(media);
    std::thread sender([&] {
      for (int n = 1; n <= 12; ++n)
        media->MediaReceive(nullptr, nullptr, NumberedFrame(n, static_cast<eKFrameFlags>(0), 25, 1000));
    });
    // Once the stream's audio flows, every output frame has 1,920 samples
    // at the level times the gain (or silence, where a slow sender had
    // nothing buffered for a cycle).
    std::vector<int> levels;
    for (int k = 0; k < 60 && levels.size() < 6; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      if (NumberOf(one[0]) < 4) continue;
      ASSERT_EQ(one[0].sound.size(), 1920u * 4);
      levels.push_back(reinterpret_cast<const int16_t*>(one[0].sound.data())[1]);
    }
    sender.join();
    ASSERT_EQ(levels.size(), 6u);
    int heard = 0;
    for (int level : levels) {
      if (level != 0) ++heard;
      if (level != 0 || c.gain == 0) EXPECT_NEAR(level, 1000 * c.gain, 2);
    }
    if (c.gain > 0) EXPECT_GE(heard, kRealTime ? 4 : 1);
    Close();
  }
}

TEST_F(MixCycleTest, AudioOf2997FramesComesIn1601And1602Samples) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 30000.0 / 1001), 1);
  const std::vector<Picture> frames = Read(11);
  ASSERT_EQ(frames.size(), 11u);
  int total = 0;
  for (int k = 1; k < 11; ++k) {
    const int samples = static_cast<int>(frames[k].sound.size() / 4);
    EXPECT_TRUE(samples == 1601 || samples == 1602) << samples;
    total += samples;
  }
  EXPECT_EQ(total, 16016);  // ten frames: 10 x 1601.6
}

// The mixed audio goes through the composer's audio tracks: a track's gain
// scales it, a disabled track leaves the frames without audio.
TEST_F(MixIntakeTest, TheMixedAudioPassesTheComposersAudioTracks) {
  struct Case {
    const char* name;
    std::function<void(IKAudioTrack*)> set;
    int level;  // -1: the frames carry no audio
  };
  const Case cases[] = {
      {"a gain of -6 dB", [](IKAudioTrack* t) { EXPECT_EQ(t->TrackGainSet(-1, -6, 0), S_OK); }, 501},
      {"the track off", [](IKAudioTrack* t) { EXPECT_EQ(t->TrackModeSet(eKAT_Disabled, 0, 0), S_OK); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    BackgroundAdd(u"img", u"stream_idx=0 h=1");
    BackgroundAdd(u"video", u"stream_idx=0");
    CComPtr<IKReceiver_I> media = AddMedia(u"tone");
    ASSERT_TRUE(media);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (int n = 1; n <= 40 && sending; ++n)
        media->MediaReceive(nullptr, nullptr, NumberedFrame(n, static_cast<eKFrameFlags>(0), 25, 1000));
    });
    // The level comes through untouched first, so the tracks are built.
    bool heard = false;
    for (int k = 0; k < 60 && !heard; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      heard = one[0].sound.size() >= 4 && reinterpret_cast<const int16_t*>(one[0].sound.data())[1] == 1000;
    }
    ASSERT_TRUE(heard);
    CComQIPtr<IKAudio> audio(props);
    ASSERT_TRUE(audio);
    CComBSTR description;
    CComPtr<IKAudioTrack> track;
    ASSERT_EQ(audio->AudioTrackGetByIndex(0, &description, &track), S_OK);
    c.set(track);
    // A frame under way may still have passed the old setting.
    Read(2);
    int checked = 0, sounding = 0;
    for (const Picture& p : Read(6)) {
      ++checked;
      if (c.level < 0) {
        EXPECT_TRUE(p.sound.empty()) << p.sound.size();
        continue;
      }
      ASSERT_EQ(p.sound.size(), 1920u * 4);
      const int level = reinterpret_cast<const int16_t*>(p.sound.data())[1];
      if (level != 0) ++sounding;
      if (level != 0) EXPECT_NEAR(level, c.level, 2);
    }
    EXPECT_EQ(checked, 6);
    if (c.level > 0) EXPECT_GE(sounding, 1);
    sending = false;
    Close();
    sender.join();
  }
}

TEST_F(MixIntakeTest, StreamsComeGoAndFlushWhileCyclesRun) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 1);
  Set(u"object::debug.def_items", u"0");
  CComQIPtr<IKStreams> streams(props);
  std::atomic<bool> reading{true};
  std::atomic<int> read{0};
  std::thread reader([&] {
    while (reading.load()) {
      CComPtr<IKFrame> frame;
      if (source->SourceFrameGetEx(&this->reader, 2000000, &frame, static_cast<eFrameGetFlags>(0)) == S_OK) ++read;
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < 8; ++k) {
        const std::u16string id = u"s" + std::u16string(1, static_cast<char16_t>(u'0' + c)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + k));
        CComPtr<IKItem> item;
        CComPtr<IKReceiver_I> media = AddMedia(id.c_str(), &item);
        if (!media || !item) continue;
        // A feeder that keeps sending while the client flushes and removes.
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
          for (int n = 1; feeding.load() && n < 40; ++n)
            media->MediaReceive(nullptr, nullptr, NumberedFrame(n, static_cast<eKFrameFlags>(0), 25, 500));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 10 * c));
        media->MediaFlush(nullptr, nullptr, TRUE);
        media->MediaFlush(nullptr, nullptr, FALSE);
        if (k % 2) {
          CComQIPtr<IKFile> file(item);
          if (file) file->FilePlayPause(0);
        }
        EXPECT_EQ(streams->StreamsRemove(item, 0), S_OK);
        feeding = false;
        feeder.join();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  reading = false;
  reader.join();
  EXPECT_GT(read.load(), 0);
  INT count = -1;
  EXPECT_EQ(streams->StreamsGetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

// An attribute of an element as its description shows it ("" when absent).
std::string AttributeOf(IKElement* e, const char* name) {
  CComBSTR type, xml;
  if (FAILED(e->ElementGet(&type, &xml)) || !xml.m_str) return "";
  const std::string text = MixCycleTest::caldre_test_text(xml.m_str);
  const std::string key = std::string(" ") + name + "=";
  const size_t at = text.find(key);
  if (at == std::string::npos || at + key.size() >= text.size()) return "";
  const char quote = text[at + key.size()];
  const size_t from = at + key.size() + 1;
  return text.substr(from, text.find(quote, from) - from);
}

TEST_F(MixCycleTest, StopChangesLeavesNumbersAndColoursWhereTheyAreAndTextsAtTheirTarget) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 1);
  CComQIPtr<IKElements> elements(props);
  CComPtr<IKElement> e;
  ASSERT_EQ(elements->ElementsAdd(CComBSTR(u"v"), CComBSTR(u"video"), CComBSTR(u"x=0 color=black stream_id=a"), &e,
                                  0),
            S_OK);
  ASSERT_EQ(e->ElementMultipleSet(CComBSTR(u"x=1 color=white stream_id=b"), 100.0), S_OK);
  Read(3);
  EXPECT_EQ(AttributeOf(e, "x"), "1");  // a running change holds its target
  Set(u"stop_changes", u"true");
  Read(3);
  CComBSTR gone;
  EXPECT_NE(props->PropsGet(CComBSTR(u"stop_changes"), &gone), S_OK);  // acts once
  const std::string x = AttributeOf(e, "x");
  ASSERT_FALSE(x.empty());
  EXPECT_LT(std::stod(x), 0.5);
  // The colour is a colour, the text its target; none became 0.
  EXPECT_NE(AttributeOf(e, "color"), "0");
  EXPECT_NE(AttributeOf(e, "color"), "");
  EXPECT_EQ(AttributeOf(e, "stream_id"), "b");
  // Stopped: later frames leave the values alone.
  Read(5);
  EXPECT_EQ(AttributeOf(e, "x"), x);
}

// Run as its own test with EGL's vendor list pointing nowhere.
TEST_F(MixCycleTest, WithoutUsableGLTheStartFailsAndTheComposerStaysStopped) {
  if (!std::getenv("CALDRE_TEST_UNUSABLE_GL")) GTEST_SKIP() << "runs as composer_mix_nogl_test";
  ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKProps),
                             reinterpret_cast<void**>(&props)),
            S_OK);
  Set(u"last_scene.save", u"0");
  object = props;
  const HRESULT hr = object->ObjectStart(nullptr);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  eKState state = eKS_Running;
  EXPECT_EQ(object->ObjectStateGet(&state), S_OK);
  EXPECT_NE(state, eKS_Running);
  EXPECT_NE(state, eKS_Paused);
  // Without "auto_start" the composer starts, with no mixer.
  Set(u"auto_start", u"false");
  EXPECT_EQ(object->ObjectStart(nullptr), S_OK);
}

// --- the scene on the output ----------------------------------------------------

// Every pixel of the output against the quadrants' colours (top-left,
// top-right, bottom-left, bottom-right), within 2; pixels within 2 of a
// quadrant's border are left out (they may fall either way). The chroma
// of a 4:2:2 pair is the pair's mean, as the reference of the pair.
::testing::AssertionResult QuadrantsMatch(const Picture& p, const std::array<Vec4, 4>& quadrants) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  int worst = 0, wx = 0, wy = 0, compared = 0;
  for (int line = 0; line < h; ++line) {
    const double cy = line + 0.5;
    if (std::abs(cy - h / 2.0) < 2) continue;
    for (int x = 0; x < w; ++x) {
      const int x0 = p.format.fccType == eKXCC_UYVY ? x & ~1 : x;
      const int x1 = p.format.fccType == eKXCC_UYVY ? x0 + 1 : x;
      if (std::abs(x0 + 0.5 - w / 2.0) < 2 || std::abs(x1 + 0.5 - w / 2.0) < 2) continue;
      const int q = (cy > h / 2.0 ? 2 : 0) + (x + 0.5 > w / 2.0 ? 1 : 0);
      const std::array<int, 3> want = Reference(p, quadrants[q]);
      const std::array<int, 3> got = Sample(p, x, line);
      ++compared;
      for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > worst) worst = std::abs(got[c] - want[c]), wx = x, wy = line;
    }
  }
  if (compared < w * h / 2) return ::testing::AssertionFailure() << "only " << compared << " pixels compared";
  if (worst > 2) return ::testing::AssertionFailure() << "off by " << worst << " at (" << wx << ", " << wy << ")";
  return ::testing::AssertionSuccess();
}

// Placed "video" elements on the composer's output: each shows its stream
// (by position or identifier) in its box, "alpha" fades it over the
// background, a hidden one draws nothing until it is shown, and a shown
// one goes when hidden. Two sizes: the usual one and an odd width with a
// 4k + 2 height, in both a 4:2:2 and an RGB output.
TEST_F(MixIntakeTest, PlacedVideoElementsShowTheirStreamsWithAlphaAndShowHide) {
  struct Case {
    eKXCC fcc;
    int w, h;
  };
  const Case cases[] = {{eKXCC_UYVY, 320, 180}, {eKXCC_RGB32, 321, 182}};
  constexpr int kFirst = 176, kSecond = 216;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    Start(Format(c.fcc, c.w, c.h, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    CComPtr<IKElement> topLeft = BackgroundAdd(u"video", u"stream_idx=0 pos=top-left h=0.5");
    BackgroundAdd(u"video", u"stream_id=second stream_idx=0 pos=bottom-right h=0.5 alpha=0.5");
    CComPtr<IKElement> topRight = BackgroundAdd(u"video", u"stream_idx=0 pos=top-right h=0.5 show=false");
    ASSERT_TRUE(topLeft && topRight);
    CComPtr<IKReceiver_I> first = AddMedia(u"first"), second = AddMedia(u"second");
    ASSERT_TRUE(first && second);
    // Live streams: one frame each stays on as their picture.
    first->MediaReceive(nullptr, nullptr, GreyFrame(kFirst, 1, eKFF_Live));
    second->MediaReceive(nullptr, nullptr, GreyFrame(kSecond, 1, eKFF_Live));
    const Vec4 black{0, 0, 0, 1};
    auto until = [&](const std::array<Vec4, 4>& want) {
      ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
      for (int k = 0; k < 50; ++k) {
        const std::vector<Picture> one = ReadOne();
        if (one.empty()) break;
        last = QuadrantsMatch(one[0], want);
        if (last) break;
      }
      return last;
    };
    EXPECT_TRUE(until({GreyOf(kFirst), black, black, GreyOf(kSecond, 0.5)}));
    ASSERT_EQ(topRight->ElementMultipleSet(CComBSTR(u"show=true"), 0.0), S_OK);
    EXPECT_TRUE(until({GreyOf(kFirst), GreyOf(kFirst), black, GreyOf(kSecond, 0.5)}));
    ASSERT_EQ(topLeft->ElementMultipleSet(CComBSTR(u"show=false"), 0.0), S_OK);
    EXPECT_TRUE(until({black, GreyOf(kFirst), black, GreyOf(kSecond, 0.5)}));
    Close();
  }
}

// A stream replaced with a time crossfades on the composer's output: the
// outgoing content keeps sending (paced by the transition) while the
// incoming one arrives, and the frames go from the old grey to the new
// one through the levels between, never back.
TEST_F(MixIntakeTest, ATimedReplacementCrossfadesOnTheOutput) {
  Start(Format(eKXCC_UYVY, 320, 180, eKI_Progressive, 25), 0);
  Set(u"object::debug.def_items", u"0");
  BackgroundAdd(u"video", u"stream_idx=0 h=1");
  constexpr int kFrom = 40, kTo = 200;
  CComPtr<IUnknown> fromMedia, toMedia;
  for (IUnknown** m : {&fromMedia.p, &toMedia.p})
    ASSERT_EQ(CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(m)),
              S_OK);
  CComQIPtr<IKStreams> streams(props);
  CComPtr<IKItem> item;
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"s"), fromMedia, nullptr, nullptr, &item, 0), S_OK);
  CComQIPtr<IKReceiver_I> from(fromMedia), to(toMedia);
  ASSERT_TRUE(from && to);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread outgoing([&] {
    for (int n = 1; !stop.load(); ++n) {
      if (FAILED(from->MediaReceive(nullptr, nullptr, GreyFrame(kFrom, n, eKFF_Live)))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The old grey on the output first.
  EXPECT_TRUE(ReadUntil(this, {kFrom, 128, 128}, 100));
  item.Release();
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"s"), toMedia, nullptr, CComBSTR(u"transition=fade"), &item, 1.0), S_OK);
  std::thread incoming([&] {
    for (int n = 1; n <= 60 && !stop.load(); ++n) to->MediaReceive(nullptr, nullptr, GreyFrame(kTo, n, static_cast<eKFrameFlags>(0)));
  });
  std::vector<int> levels;
  for (int k = 0; k < 150 && (levels.empty() || levels.back() < kTo - 2); ++k) {
    const std::vector<Picture> one = ReadOne();
    if (one.empty()) break;
    levels.push_back(CentreMean(one[0])[0]);
  }
  stop.store(true);
  streams->StreamsRemove(item, 0);
  incoming.join();
  outgoing.join();
  ASSERT_FALSE(levels.empty());
  EXPECT_NEAR(levels.back(), kTo, 2);
  int between = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > kFrom + 4 && levels[i] < kTo - 4) ++between;
    if (i > 0) {
      EXPECT_GE(levels[i], levels[i - 1] - 2) << "frame " << i;
    }
  }
  // One second at 25 frames: most of its frames lie between the two greys.
  EXPECT_GE(between, 10);
}

// Paused through the composer's IKFile, the scene clock stands still with
// "pause_changes" 1 (the default): a timed fade holds while the
// frames keep coming, and moves on after the start; with 0 it moves on
// while paused too.
TEST_F(MixCycleTest, APausedComposerHoldsItsSceneClockByPauseChanges) {
  for (const OLECHAR* pauseChanges : {u"1", u"0"}) {
    const bool holds = pauseChanges[0] == u'1';
    SCOPED_TRACE(holds);
    Start(Format(eKXCC_RGB32, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    Set(u"pause_changes", pauseChanges);
    CComPtr<IKElement> block = BackgroundAdd(u"block", u"h=1 w=1 color=white alpha=0.2");
    ASSERT_TRUE(block);
    ASSERT_EQ(block->ElementMultipleSet(CComBSTR(u"alpha=1"), 4.0), S_OK);
    CComQIPtr<IKFile> file(props);
    ASSERT_TRUE(file);
    Read(3);
    ASSERT_EQ(file->FilePlayPause(0), S_OK);
    eKState state = eKS_Error;
    file->FileStateGet(&state, nullptr);
    EXPECT_EQ(state, eKS_Paused);
    Read(2);  // a cycle under way when the pause came
    const std::vector<Picture> paused = Read(10);
    ASSERT_EQ(paused.size(), 10u);
    const int first = CentreMean(paused.front())[0], last = CentreMean(paused.back())[0];
    if (holds) {
      EXPECT_EQ(last, first);
    } else {
      EXPECT_GT(last, first);
    }
    ASSERT_EQ(file->FilePlayStart(), S_OK);
    Read(2);
    const std::vector<Picture> running = Read(10);
    ASSERT_EQ(running.size(), 10u);
    EXPECT_GT(CentreMean(running.back())[0], CentreMean(running.front())[0]);
    Close();
  }
}

// --- the draw loop on its own ---------------------------------------------------

// A host with one scene and no streams, drawing through the loop's scene
// drawer; counts the frames it is handed.
class SceneHost : public mix::MixCycleHost {
 public:
  explicit SceneHost(const std::u16string& xml) {
    KScenes::ElementCreate(&scene, u"m_scene", nullptr, u"id");
    EXPECT_EQ(XMLParse::NodeParseText(scene.Get(), xml.c_str()), S_OK);
    XMLParse::XMLNodeCreate(&settings);
    XMLParse::NodeAttributeIntSet(settings.Get(), u"opengl.fsaa", 0);
    XMLParse::XMLNodeCreate(&root);
    frameOut = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~SceneHost() { CloseHandle(frameOut); }
  void MixInputsGet(std::vector<mix::MixInput>& out) override { out.clear(); }
  K_VID_PROPS MixOutputFormatGet() override { return Format(eKXCC_RGB32, 320, 180, eKI_Progressive, 25); }
  XMLParse::XMLNodePtr MixObjectNodeGet() override { return settings; }
  XMLParse::XMLNodePtr MixRootNodeGet() override { return root; }
  bool MixPausedGet() override { return false; }
  KScenes::ElementPtr MixSceneGet() override { return scene; }
  HRESULT MixLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) override {
    return loop->SceneLayerDraw(layer, time, eye, viewDistance);
  }
  bool MixWaitLimitGet() override { return true; }
  void MixFrameOut(IKFrame_I*) override { SetEvent(frameOut); }
  void MixStatisticSet(const OLECHAR*, double) override {}

  mix::GLDrawLoop* loop = nullptr;
  KScenes::ElementPtr scene;
  XMLParse::XMLNodePtr settings, root;
  HANDLE frameOut = nullptr;
};

// The draw state's close lets the scene's 3D models go while their context
// is still there: a model the drawer hung on an element during the cycles
// is gone from it once the loop stopped; outside the cycle's passes there
// is no layer draw.
TEST(MixDrawLoop, TheCloseReleasesTheScenesModelsAndLayersDrawOnlyInsideACycle) {
  SceneHost host(u"<m_scene><background id='background'>"
                 u"<object id='model' src='/nonexistent/caldre-model.3ds'/></background></m_scene>");
  mix::GLDrawLoop loop;
  host.loop = &loop;
  EXPECT_EQ(loop.SceneLayerDraw(host.scene.Get(), 0, 0, 0), E_UNEXPECTED);
  ASSERT_EQ(loop.Start(&host), S_OK);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(WaitForSingleObject(host.frameOut, 20000), WAIT_OBJECT_0);
  KScenes::ElementPtr model(XMLParse::NodeByPathGet(host.scene.Get(), u"background::model", nullptr, false));
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->ObjectsMapValueGet<CAutoObj<OGL3DSObject>>(u"object_3ds").AutoObjIsNull());
  ASSERT_EQ(loop.Stop(), S_OK);
  EXPECT_TRUE(model->ObjectsMapValueGet<CAutoObj<OGL3DSObject>>(u"object_3ds").AutoObjIsNull());
  EXPECT_EQ(loop.SceneLayerDraw(host.scene.Get(), 0, 0, 0), E_UNEXPECTED);
}
}  // namespace
