// Stream transitions as a client sees them on the composer's output: a
// stream of one grey replaced by a stream of another with a manual
// transition ("trans_pos" on the new item), both feeding live frames on
// threads of their own, and the output frames read through IKSource. The
// wipes by the place and count of the incoming pixels, the fade through a
// still picture by its levels, and the runtime's GPU road.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <video/dib.h>
#include <win32/text.h>

#include "mixclient.h"
#include "testsupport.h"

namespace {

using namespace mixtest;

constexpr int kW = 320, kH = 180;
// The greys of the two sides: Y codes of UYVY, or the bytes of RGB32.
constexpr int kFrom = 40, kTo = 200;

// The grey of an output pixel: its luma code (UYVY) or red (RGB).
int GreyAt(const Picture& p, int x, int line) { return Sample(p, x, line)[0]; }

// A live RGB32 frame of the size, every byte of its colour the grey,
// opaque, bottom-up (a positive height), numbered for its time.
CComPtr<IKFrame_I> RgbGreyFrame(int w, int h, int grey, int n) {
  K_AV_PROPS av{};
  av.vidProps = Format(eKXCC_RGB32, w, h, eKI_Progressive, 25);
  av.vidProps.nRowBytes = w * 4;
  av.audProps.nChannels = -1;
  CComPtr<IKXFrame> made;
  CComPtr<IKFrame_I> frame;
  if (FAILED(RuntimeFrameCreate(w * 4 * h, &made)) || !made ||
      FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
    return nullptr;
  frame->FrameAVPropsSet(&av);
  INT size = 0;
  BYTE* bytes = nullptr;
  frame->FrameVideoGetBytes(&size, &bytes);
  for (INT i = 0; i + 3 < size; i += 4) {
    bytes[i] = bytes[i + 1] = bytes[i + 2] = static_cast<BYTE>(grey);
    bytes[i + 3] = 255;
  }
  K_TIME t{};
  t.rtStartTime = n * 400000LL;
  t.rtEndTime = (n + 1) * 400000LL;
  t.eFFlags = static_cast<eKFrameFlags>(eKFF_Live | (n == 1 ? eKFF_Break : 0));
  frame->FrameTimeSet(&t);
  return frame;
}

class MixTransitionTest : public MixIntakeTest {
 protected:
  void TearDown() override {
    StopFeeds();
    MixIntakeTest::TearDown();
  }

  // The output (25p; UYVY 320 x 180 fed with UYVY frames of that size, or
  // RGB32 fed with RGB32 frames of its size) shows stream "s" full-frame;
  // its content, fed with the outgoing grey, is replaced by content fed
  // with the incoming grey under `param`, manual (its position
  // "trans_pos").
  void Begin(const std::u16string& param, eKXCC fcc = eKXCC_UYVY, int w = kW, int h = kH) {
    rgb = fcc != eKXCC_UYVY;
    width = w;
    height = h;
    Start(Format(fcc, w, h, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    BackgroundAdd(u"video", u"stream_idx=0 h=1");
    for (IUnknown** m : {&fromMedia.p, &toMedia.p})
      ASSERT_EQ(CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, IID_IUnknown,
                                 reinterpret_cast<void**>(m)),
                S_OK);
    streams = props;
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"s"), fromMedia, nullptr, nullptr, &item, 0), S_OK);
    Feed(fromMedia, kFrom);
    const std::array<int, 3> from = rgb ? std::array<int, 3>{kFrom, kFrom, kFrom} : std::array<int, 3>{kFrom, 128, 128};
    ASSERT_TRUE(ReadUntil(this, from, 100)) << "the outgoing grey never showed";
    item.Release();
    ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"s"), toMedia, nullptr, CComBSTR(param.c_str()), &item, -1.0), S_OK);
    Feed(toMedia, kTo);
  }
  // Live frames of the grey every 5 ms until the end of the case.
  void Feed(IUnknown* media, int grey) {
    CComQIPtr<IKReceiver_I> receiver(media);
    ASSERT_TRUE(receiver);
    feeds.emplace_back([this, receiver, grey] {
      for (int n = 1; !stop.load(); ++n) {
        receiver->MediaReceive(nullptr, nullptr,
                               rgb ? RgbGreyFrame(width, height, grey, n) : GreyFrame(grey, n, eKFF_Live));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void StopFeeds() {
    stop.store(true);
    if (streams && item) streams->StreamsRemove(item, 0);
    for (std::thread& t : feeds) t.join();
    feeds.clear();
  }
  // The case's composer closed, for the next to begin.
  void Finish() {
    StopFeeds();
    Close();
    fromMedia.Release();
    toMedia.Release();
    streams.Release();
    item.Release();
    stop.store(false);
  }
  void PositionSet(double p) {
    ASSERT_EQ(CComQIPtr<IKProps>(item)->PropsSet(CComBSTR(u"trans_pos"), CComBSTR(caldre::Utf8ToUtf16(std::to_string(p)).c_str())), S_OK);
  }
  // Frames are read until one passes the check (the position reaches the
  // output a few frames later); the last verdict otherwise.
  ::testing::AssertionResult Until(const std::function<::testing::AssertionResult(const Picture&)>& check) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
    for (int k = 0; k < 40; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      last = check(one[0]);
      if (last) break;
    }
    return last;
  }

  CComPtr<IUnknown> fromMedia, toMedia;
  CComQIPtr<IKStreams> streams;
  CComPtr<IKItem> item;
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeds;
  bool rgb = false;
  int width = kW, height = kH;
};

// Whether the pixel centre (x, y from 0 to 1, from the top left) shows the
// incoming picture at the position.
using Region = std::function<bool(double x, double y, double p)>;

// Every pixel of the output against the region: off its edges each pixel
// is the outgoing or the incoming grey as the region says (within 3 codes);
// on an edge (a neighbour on the other side) it may be either; and the
// incoming pixels number the region's within the edge pixels.
::testing::AssertionResult WipeMatches(const Picture& p, const Region& region, double pos) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  if (w < 1 || h < 1 || p.bytes.empty()) return ::testing::AssertionFailure() << "no picture";
  auto inB = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1), y = std::clamp(y, 0, h - 1);
    return region((x + 0.5) / w, (y + 0.5) / h, pos);
  };
  int wrong = 0, counted = 0, wanted = 0, edges = 0, wx = -1, wy = -1, wv = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool b = inB(x, y);
      const bool edge = inB(x - 1, y) != b || inB(x + 1, y) != b || inB(x, y - 1) != b || inB(x, y + 1) != b;
      const int v = GreyAt(p, x, y);
      const bool isB = std::abs(v - kTo) <= 3, isA = std::abs(v - kFrom) <= 3;
      wanted += b;
      counted += isB;
      edges += edge;
      if (edge ? !(isA || isB) : (b ? !isB : !isA)) {
        if (wrong++ == 0) wx = x, wy = y, wv = v;
      }
    }
  }
  if (wrong)
    return ::testing::AssertionFailure() << wrong << " pixels wrong, first (" << wx << ", " << wy << ") = " << wv;
  if (std::abs(counted - wanted) > edges)
    return ::testing::AssertionFailure() << counted << " incoming pixels, " << wanted << " by the formula";
  return ::testing::AssertionSuccess();
}

// Wipes on the output at positions 0, 0.25, 0.5 and 1: exactly the
// outgoing picture at 0 and the incoming one at 1, and between them the
// incoming pixels where the wipe's formula puts them.
TEST_F(MixTransitionTest, WipesPlaceTheIncomingPixelsByTheirFormulas) {
  struct Case {
    const char16_t* param;
    Region region;
  };
  const Case cases[] = {
      {u"transition=barn", [](double x, double, double p) { return std::fabs(x - 0.5) < p / 2; }},
      {u"transition='barn(motion=in orientation=horizontal)'",
       [](double, double y, double p) { return !(std::fabs(y - 0.5) < (1 - p) / 2); }},
      {u"transition=blinds",
       [](double, double y, double p) { return y * 10 - std::floor(y * 10) < p; }},
      {u"transition=inset", [](double x, double y, double p) { return x < p && y < p; }},
      {u"transition=strips", [](double x, double y, double p) { return (x + y) / 2 < p; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.param));
    Begin(c.param);
    for (double pos : {0.0, 0.25, 0.5, 1.0}) {
      SCOPED_TRACE(pos);
      PositionSet(pos);
      EXPECT_TRUE(Until([&](const Picture& p) {
        if (p.format.fccType != eKXCC_UYVY || p.format.nWidth != kW || std::abs(p.format.nHeight) != kH)
          return ::testing::AssertionFailure() << "not the output format";
        return WipeMatches(p, c.region, pos);
      }));
    }
    Finish();
  }
}

// An odd width and a 4k + 2 height in RGB32, bottom-up pictures on both
// sides and the output: the wipes keep their places (an inset from the top
// left, not the bottom left) and their counts.
TEST_F(MixTransitionTest, WipesKeepTheirPlacesOnAnOddBottomUpRgbOutput) {
  struct Case {
    const char16_t* param;
    Region region;
  };
  const Case cases[] = {
      {u"transition=inset", [](double x, double y, double p) { return x < p && y < p; }},
      {u"transition=strips", [](double x, double y, double p) { return (x + y) / 2 < p; }},
      {u"transition=barn", [](double x, double, double p) { return std::fabs(x - 0.5) < p / 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.param));
    Begin(c.param, eKXCC_RGB32, 321, 182);
    for (double pos : {0.25, 0.5, 1.0}) {
      SCOPED_TRACE(pos);
      PositionSet(pos);
      EXPECT_TRUE(Until([&](const Picture& p) {
        if (p.format.fccType != eKXCC_RGB32 || p.format.nWidth != 321 || std::abs(p.format.nHeight) != 182)
          return ::testing::AssertionFailure() << "not the output format";
        return WipeMatches(p, c.region, pos);
      }));
    }
    Finish();
  }
}

::testing::AssertionResult CentreNear(const Picture& p, double want) {
  const int got = CentreMean(p)[0];
  if (std::abs(got - want) > 3) return ::testing::AssertionFailure() << "centre " << got << ", expected " << want;
  return ::testing::AssertionSuccess();
}

// A fade through a still picture: the outgoing grey into the still's up
// to the middle, then the still's into the incoming grey; at every
// position of a manual transition, a position set past the middle first
// included.
TEST_F(MixTransitionTest, AFadeThroughAStillPassesItsLevelsOnTheOutput) {
  const std::string dir = caldre::test::MakeTempDir("mixstill");
  const std::string path = dir + "/white still.bmp";
  // 16 x 16 white, 24 bits.
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = 16;
  h.biHeight = 16;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biSizeImage = 16 * 16 * 3;
  const std::vector<BYTE> white(h.biSizeImage, 255);
  ASSERT_EQ(video::WriteBmpFile(caldre::Utf8ToUtf16(path).c_str(), &h, white.data()), S_OK);
  Begin(u"transition='fade(\"" + caldre::Utf8ToUtf16(path) + u"\")'");
  constexpr double kStill = 235;  // white in studio range
  const struct {
    double pos, want;
  } steps[] = {
      {0.75, (kStill + kTo) / 2.0}, {0.0, kFrom}, {0.25, (kFrom + kStill) / 2.0},
      {0.5, kStill},                {1.0, kTo},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pos);
    PositionSet(s.pos);
    EXPECT_TRUE(Until([&](const Picture& p) { return CentreNear(p, s.want); }));
  }
}

// With the runtime's "gpu_pipeline" on when the new item is made, the
// transition mixes on the runtime's device ("mix", its crossfade) and its
// frames reach the output through the upload like any other; the CPU road
// has no transform of that name and shows the incoming picture.
TEST_F(MixTransitionTest, TheGpuPipelinesFramesReachTheOutput) {
  CComQIPtr<IKProps> runtime(KXFactoryGet());
  ASSERT_TRUE(runtime);
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu);
    runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(gpu ? u"true" : u"false"));
    Begin(u"transition=mix");
    runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"false"));
    for (double pos : {0.25, 0.5, 1.0}) {
      SCOPED_TRACE(pos);
      PositionSet(pos);
      const double want = gpu ? kFrom + (kTo - kFrom) * pos : kTo;
      EXPECT_TRUE(Until([&](const Picture& p) { return CentreNear(p, want); }));
    }
    Finish();
  }
}

}  // namespace
