// The frame path: placement and its rounding, mouse mapping, the border's
// bands in RGB, UYVY, v210 and interlaced frames, ProcessFrame's results
// with and without a page, the plug-in face, the module loaded through the
// manifest, and the frame path running while clients set properties and
// close the browser object.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/pairlist.h>

#include "border.h"
#include "overlay.h"
#include "overlaytest.h"
#include "placement.h"

using namespace ovtest;
using namespace overlay;

namespace {

K_VID_PROPS Video(eKXCC fcc, int w, int h, eKInterlace interlace = eKI_Progressive) {
  K_VID_PROPS v{};
  v.fccType = fcc;
  v.nWidth = w;
  v.nHeight = h;
  v.eInterlace = interlace;
  v.dblRate = 25;
  return v;
}

TEST(Placement, RelativeNumbersAndRounding) {
  struct Case {
    const char* text;
    double reference;
    double expected;
  } const cases[] = {{"50%", 1920, 960}, {"50", 1920, 50},   {"50px", 1920, 50}, {"50 %", 1920, 50},
                     {"50%", 0, 50},     {"abc", 100, 0},    {"", 100, 0},       {"  -2.5e1%", 200, -50},
                     {"100%", 1.0, 1.0}, {"12pt", 100, 12}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(RelativeNumberResolve(RelativeNumberParse(U(c.text).c_str()), c.reference), c.expected) << c.text;

  struct Round {
    double v;
    LONG expected;
  } const rounds[] = {{0.5, 1}, {-0.5, -1}, {2.4999, 2}, {959.5, 960}, {1e12, 0x7FFFFFFF}, {-1e12, -0x7FFFFFFF - 1}};
  for (const Round& r : rounds) EXPECT_EQ(RectFromDoubles(r.v, 0, 0, 0).left, r.expected) << r.v;
}

TEST(Placement, RectangleFromProperties) {
  struct Case {
    const char *x, *y, *w, *h;
    int width, height;
    RECT expected;
  } const cases[] = {
      {"0.0%", "0.0%", "0.0%", "0.0%", 1920, 1080, {0, 0, 1920, 1080}},
      {"10%", "10%", "50%", "50%", 1920, 1080, {192, 108, 1152, 648}},
      {"100", "0", "0", "0", 1920, 1080, {100, 0, 1920, 1080}},
      {"-100", "0", "300", "0", 1920, 1080, {-100, 0, 200, 1080}},
      {"10", "0", "-50", "0", 1920, 1080, {10, 0, -40, 1080}},
      {"0", "0", "0", "50%", 1920, -1080, {0, 0, 1920, 540}},
      {"junk", "0", "0", "0", 640, 480, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    XMLNodePtr props(u"k-props", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(props.Get(), u"dst.x", U(c.x).c_str());
    XMLParse::NodeAttributeStringSet(props.Get(), u"dst.y", U(c.y).c_str());
    XMLParse::NodeAttributeStringSet(props.Get(), u"dst.w", U(c.w).c_str());
    XMLParse::NodeAttributeStringSet(props.Get(), u"dst.h", U(c.h).c_str());
    Placement p;
    std::atomic<bool> mark{false};
    EXPECT_TRUE(p.Update(Video(eKXCC_UYVY, c.width, c.height), props.Get(), mark));
    const RECT r = p.RectGet();
    EXPECT_EQ(r.left, c.expected.left) << c.x;
    EXPECT_EQ(r.top, c.expected.top) << c.y;
    EXPECT_EQ(r.right, c.expected.right) << c.w;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.h;
  }
}

TEST(Placement, RecomputedOnlyOnAMarkOrANewSize) {
  XMLNodePtr props(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.w", u"50%");
  Placement p;
  std::atomic<bool> mark{false};
  EXPECT_TRUE(p.Update(Video(eKXCC_UYVY, 1920, 1080), props.Get(), mark));
  EXPECT_FALSE(p.Update(Video(eKXCC_UYVY, 1920, 1080), props.Get(), mark));
  EXPECT_FALSE(p.Update(Video(eKXCC_UYVY, 1920, -1080), props.Get(), mark)) << "the sign of the height counts not";
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.w", u"25%");
  EXPECT_FALSE(p.Update(Video(eKXCC_UYVY, 1920, 1080), props.Get(), mark)) << "no mark: the old rectangle";
  EXPECT_EQ(p.RectGet().right, 960);
  mark = true;
  EXPECT_TRUE(p.Update(Video(eKXCC_UYVY, 1920, 1080), props.Get(), mark));
  EXPECT_FALSE(mark.load());
  EXPECT_EQ(p.RectGet().right, 480);
  EXPECT_TRUE(p.Update(Video(eKXCC_UYVY, 1280, 720), props.Get(), mark));
  EXPECT_EQ(p.RectGet().right, 320);
}

TEST(Placement, MouseMapping) {
  XMLNodePtr props(u"k-props", nullptr, nullptr);
  Placement p;
  KX_MOUSE_EVENT in{0, eKXEventsFlags(0), 0.1, 0.5}, out{};
  EXPECT_TRUE(p.PointMap(in, &out)) << "no rectangle yet: unchanged";
  EXPECT_DOUBLE_EQ(out.dblPosX, 0.1);
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.x", u"25%");
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.y", u"25%");
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.w", u"50%");
  XMLParse::NodeAttributeStringSet(props.Get(), u"dst.h", u"50%");
  std::atomic<bool> mark{true};
  p.Update(Video(eKXCC_UYVY, 1920, 1080), props.Get(), mark);
  struct Case {
    KX_MOUSE_EVENT in;
    bool inside;
    double x, y;
  } const cases[] = {
      {{0, eKXEventsFlags(0), 0.5, 0.5}, true, 0.5, 0.5},
      {{0, eKXEventsFlags(0), 0.1, 0.5}, false, -0.3, 0.5},
      {{1, eKXEventsFlags(0), 0.1, 0.5}, true, 0.1, 0.5},
      {{0, eKXEventsFlags(0), 0.75, 0.75}, true, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.PointMap(c.in, &out), c.inside);
    EXPECT_NEAR(out.dblPosX, c.x, 1e-9);
    EXPECT_NEAR(out.dblPosY, c.y, 1e-9);
  }
}

// Which pixels of a frame differ from its fill after drawing a border: the
// bounding box of the changed pixels per row range, checked through a set
// of probe points.
TEST(Border, BandsAlignmentAndCorners) {
  struct Probe {
    int x, y;
    bool drawn;
  };
  struct Case {
    const char* what;
    eKXCC fcc;
    eKInterlace interlace;
    RECT rect;
    INT width;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"RGB progressive, width 3",
       eKXCC_RGB32,
       eKI_Progressive,
       {100, 100, 300, 200},
       3,
       {{97, 97, true}, {99, 199, true}, {96, 150, false}, {100, 97, true}, {302, 99, true}, {303, 99, false},
        {300, 202, true}, {97, 202, true}, {100, 100, false}, {299, 199, false}, {300, 203, false}}},
      {"UYVY: widths even, left and right even",
       eKXCC_UYVY,
       eKI_Progressive,
       {100, 100, 300, 200},
       3,
       {{96, 150, true}, {95, 150, false}, {303, 150, true}, {304, 150, false}, {150, 96, true}}},
      {"interlaced RGB: top and bottom even",
       eKXCC_RGB32,
       eKI_Field1First,
       {101, 51, 301, 151},
       2,
       {{150, 50, true}, {150, 51, true}, {150, 52, false}, {150, 49, false}, {150, 150, true}, {150, 149, false}}},
      {"touching the left edge",
       eKXCC_RGB32,
       eKI_Progressive,
       {0, 100, 300, 200},
       4,
       {{0, 150, false}, {0, 97, true}, {0, 201, true}}},
      {"v210: a band inside a group",
       eKXCC_v210,
       eKI_Progressive,
       {100, 100, 300, 200},
       2,
       {{98, 150, true}, {97, 150, false}, {100, 150, false}, {301, 150, true}, {302, 150, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K_VID_PROPS v = Video(c.fcc, 640, c.fcc == eKXCC_RGB32 ? -480 : 480, c.interlace);
    const INT32 rowBytes = VidPropsRowBytesGet(&v);
    std::vector<BYTE> buffer(static_cast<size_t>(rowBytes) * 480, 0);
    if (c.fcc == eKXCC_v210) {
      // Black in 10 bits: Y 64, Cb Cr 512.
      for (size_t i = 0; i + 16 <= buffer.size(); i += 16) {
        const uint32_t w[4] = {512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20,
                               512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20};
        std::memcpy(&buffer[i], w, 16);
      }
    }
    const std::vector<BYTE> before = buffer;
    EXPECT_EQ(BorderDraw(&v, buffer.data(), &c.rect, 1.0, c.width, 0xFFFFFFFF), S_OK);
    auto changed = [&](int x, int y) {
      if (c.fcc == eKXCC_RGB32) return std::memcmp(&buffer[y * rowBytes + x * 4], &before[y * rowBytes + x * 4], 4) != 0;
      if (c.fcc == eKXCC_UYVY) return buffer[y * rowBytes + x * 2 + 1] != before[y * rowBytes + x * 2 + 1];
      // v210: the luma sample of pixel x.
      const BYTE* g = &buffer[y * rowBytes + (x / 6) * 16];
      const int k = 1 + 2 * (x % 6);
      uint32_t word;
      std::memcpy(&word, g + 4 * (k / 3), 4);
      return ((word >> (10 * (k % 3))) & 0x3FF) != 64;
    };
    for (const Probe& p : c.probes) EXPECT_EQ(changed(p.x, p.y), p.drawn) << p.x << "," << p.y;
  }
}

TEST(Border, NothingToDraw) {
  K_VID_PROPS v = Video(eKXCC_RGB32, 64, -32);
  std::vector<BYTE> buffer(64 * 4 * 32, 7);
  const std::vector<BYTE> before = buffer;
  RECT whole{0, 0, 64, 32};
  EXPECT_EQ(BorderDraw(&v, buffer.data(), &whole, 1.0, 4, 0xFFFFFFFF), S_OK);
  EXPECT_EQ(buffer, before) << "the whole frame: every band outside";
  RECT inner{8, 8, 40, 20};
  EXPECT_EQ(BorderDraw(&v, buffer.data(), &inner, 0.0, 4, 0x00FFFFFF), S_OK);
  EXPECT_EQ(buffer, before) << "opacity 0";
  EXPECT_EQ(BorderDraw(&v, buffer.data(), &inner, 1.0, -3, 0xFFFFFFFF), S_OK);
  EXPECT_EQ(buffer, before) << "a negative width draws nothing";
  K_VID_PROPS nv12 = Video(eKXCC_NV12, 64, 32);
  EXPECT_EQ(BorderDraw(&nv12, buffer.data(), &inner, 1.0, 4, 0xFFFFFFFF), E_NOTIMPL);
  EXPECT_EQ(BorderDraw(&v, nullptr, &inner, 1.0, 4, 0xFFFFFFFF), E_INVALIDARG);
}

class FramePathTest : public OverlayFixture {
 protected:
  OverlayPtr Make(bool withBrowser) {
    OverlayPtr o = OverlayFixture::Make();
    XMLParse::NodeAttributeStringSet(o->PropsRootGet().Get(), u"register_object", u"false");
    if (withBrowser) {
      EXPECT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
    }
    return o;
  }
};

TEST_F(FramePathTest, WithoutAPagePassesTheFrameUnchanged) {
  auto o = Make(false);
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
  CComPtr<IKXFrame> out;
  EXPECT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(out.p, nullptr);
  EXPECT_EQ(o->ProcessFrame(nullptr, &out, nullptr, nullptr), S_FALSE);
  // Through the plug-in face the input frame itself comes back.
  CComQIPtr<IKFrame> input(frame);
  CComPtr<IKFrame> result;
  EXPECT_EQ(o->OnMediaReceive(0, nullptr, input, &result), S_OK);
  EXPECT_TRUE(UnknownPtrIsEqualObject(result, frame));
  EXPECT_EQ(Bytes(frame)[1], 0x10);

  // A browser option changed: a frame without a browser object queues its
  // creation in the background.
  XMLParse::NodeAttributeStringSet(o->PropsRootGet().Get(), u"cef.mute_audio", u"false");
  o->PropsSet(CComBSTR(u"cef.mute_audio"), CComBSTR(u"false"));
  auto& notes = CFixtureBrowser::Notes();
  const int seen = notes.Get();
  EXPECT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE);
  ASSERT_TRUE(notes.WaitFor(seen + 1));  // the new object got the overlay
  CComPtr<IKXBrowser> made;
  EXPECT_EQ(o->BrowserObjectGet(false, &made), S_OK);
}

TEST_F(FramePathTest, BlendsThePageAtTheRectangle) {
  struct Case {
    const char* what;
    bool result;
    const char* alpha;
    int expectedLuma;  // of a pixel inside the rectangle; outside stays 16
  };
  const Case cases[] = {
      {"copy, opaque", true, "100%", 0},
      {"in place", false, "100%", 0},
      {"opacity clamped to 1", true, "250%", 0},
      {"opacity 0", true, "0", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFixtureBrowser::Reset();
    auto o = Make(true);
    o->PropsSet(CComBSTR(u"dst.x"), CComBSTR(u"8"));
    o->PropsSet(CComBSTR(u"dst.w"), CComBSTR(u"16"));
    o->PropsSet(CComBSTR(u"dst.alpha"), CComBSTR(U(c.alpha).c_str()));
    CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
    BYTE* in = Bytes(frame);
    for (int i = 0; i < 64 * 16; ++i) in[2 * i] = 0x80;  // black UYVY
    CComPtr<IKXFrame> out;
    ASSERT_EQ(o->ProcessFrame(frame, c.result ? &out : nullptr, nullptr, nullptr), S_OK);
    IKXFrame* drawn = c.result ? out.p : frame.p;
    ASSERT_NE(drawn, nullptr);
    if (c.result) {
      EXPECT_EQ(Bytes(frame)[2 * 10 + 1], 0x10) << "the input is untouched";
    }
    const BYTE* p = Bytes(drawn);
    const int luma = p[2 * 10 + 1];
    if (c.expectedLuma == 16) {
      EXPECT_EQ(luma, 16);
    } else {
      EXPECT_GT(luma, 150);
    }
    EXPECT_EQ(p[2 * 2 + 1], 0x10) << "outside the rectangle";
    EXPECT_EQ(p[2 * 30 + 1], 0x10);
    EXPECT_TRUE(CFixtureBrowser::PlanGet().frames.load());
  }
}

TEST_F(FramePathTest, ThePageBlendsAsPremultiplied) {
  // Grey 200 at half alpha, premultiplied to 100, over black UYVY: read as
  // premultiplied it gives the straight blend (about 102); read as straight
  // colours it would be far darker (about 59).
  CFixtureBrowser::PlanGet().pageAlpha = 128;
  auto o = Make(true);
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
  BYTE* in = Bytes(frame);
  for (int i = 0; i < 64 * 16; ++i) in[2 * i] = 0x80;
  ASSERT_EQ(o->ProcessFrame(frame, nullptr, nullptr, nullptr), S_OK);
  const double y200 = 16 + 0.859 * 200;  // BT.601 luma of grey 200
  EXPECT_NEAR(Bytes(frame)[2 * 10 + 1], 16 + (y200 - 16) * 128 / 255, 3);
}

TEST_F(FramePathTest, PlacementsAtTheEndsOfTheRange) {
  struct Case {
    const char *x, *w, *border;
  } const cases[] = {{"1e12", "0", "3"}, {"-1e12", "3e12", "3"}, {"-3e9", "-3e9", "2147483647"}, {"5", "1e300", "4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    auto o = Make(true);
    o->PropsSet(CComBSTR(u"dst.x"), CComBSTR(U(c.x).c_str()));
    o->PropsSet(CComBSTR(u"dst.w"), CComBSTR(U(c.w).c_str()));
    o->PropsSet(CComBSTR(u"dst.border_width"), CComBSTR(U(c.border).c_str()));
    CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
    CComPtr<IKXFrame> out;
    const HRESULT hr = o->ProcessFrame(frame, &out, nullptr, nullptr);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
  }
}

TEST_F(FramePathTest, AFormatTheBlendCannotReadPassesUnchanged) {
  auto o = Make(true);
  o->PropsSet(CComBSTR(u"dst.border_width"), CComBSTR(u"2"));
  o->PropsSet(CComBSTR(u"dst.x"), CComBSTR(u"8"));
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_RGB8, 64, -16, 0x33);
  ASSERT_TRUE(frame);
  INT size = 0;
  const BYTE* in = Bytes(frame, &size);
  const std::vector<BYTE> before(in, in + size);
  CComPtr<IKXFrame> out;
  EXPECT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(out.p, nullptr) << "the chain keeps its own frame";
  EXPECT_EQ(o->ProcessFrame(frame, nullptr, nullptr, nullptr), S_FALSE) << "in place";
  IKXFrame* result = frame.p;
  INT outSize = 0;
  const BYTE* p = Bytes(result, &outSize);
  ASSERT_EQ(outSize, size);
  EXPECT_EQ(std::vector<BYTE>(p, p + outSize), before);
}

TEST_F(FramePathTest, PullHintsPreviewAndFailures) {
  auto o = Make(true);
  o->PropsSet(CComBSTR(u"dst.w"), CComBSTR(u"50%"));
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
  K_TIME t{};
  t.rtStartTime = 400000;
  t.rtEndTime = 800000;
  frame->KXTimeSet(&t);
  auto& notes = CFixtureBrowser::Notes();
  int pulls = 0;
  auto countPulls = [&] {
    int n = 0;
    for (const auto& e : CFixtureBrowser::LogCopy()) n += e == "pull:10";
    return n;
  };
  CComPtr<IKXFrame> out;
  ASSERT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_OK);
  pulls = countPulls();
  EXPECT_EQ(pulls, 1) << "one pull with a wait of 10";
  out.Release();
  ASSERT_EQ(o->ProcessFrame(frame, &out, nullptr, CComBSTR(u"preview='true'")), S_OK);
  EXPECT_EQ(countPulls(), pulls) << "a preview uses the kept page";
  out.Release();
  ASSERT_EQ(o->ProcessFrame(frame, &out, nullptr, CComBSTR(u"preview='false'")), S_OK);
  EXPECT_EQ(countPulls(), pulls + 1);
  (void)notes;

  // The pulled format is the rectangle's size in the input's pixel format,
  // and the hints carry the input's times.
  CComPtr<IKXSource> source;
  ASSERT_EQ(o->BrowserObjectGet(false, &source), S_OK);
  auto* fixture = static_cast<CFixtureBrowser*>(static_cast<IKXSource*>(source.p));
  EXPECT_EQ(fixture->lastWanted.vidProps.nWidth, 32);
  EXPECT_EQ(fixture->lastWanted.vidProps.nHeight, 16);
  EXPECT_EQ(fixture->lastWanted.vidProps.fccType, eKXCC_UYVY);
  EXPECT_NE(fixture->lastHints.find(u"tS='400000'"), std::u16string::npos) << N(fixture->lastHints.c_str());

  // A source without a page, or failing: S_FALSE, the frame unchanged.
  CFixtureBrowser::Reset();
  CFixtureBrowser::PlanGet().frames = false;
  auto empty = Make(true);
  out.Release();
  EXPECT_EQ(empty->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE);
  CFixtureBrowser::PlanGet().frames = true;
  CFixtureBrowser::PlanGet().frameAnswer = E_FAIL;
  auto failing = Make(true);
  EXPECT_EQ(failing->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE);
}

TEST_F(FramePathTest, BusyObjectLockSkipsTheBrowser) {
  caldre::test::Gate gate;
  CFixtureBrowser::PlanGet().loadGate = &gate;
  auto o = Make(true);
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
  auto& notes = CFixtureBrowser::Notes();
  const int seen = notes.Get();
  // A page load holds the object lock for its whole run.
  ASSERT_EQ(o->BrowserPageLoad(CComBSTR(u"http://slow/")), S_OK);
  ASSERT_TRUE(notes.WaitFor(seen + 1));
  CComPtr<IKXFrame> out;
  EXPECT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_FALSE) << "never waits";
  gate.Open();
  CComPtr<IKXBrowser> b;
  ASSERT_EQ(o->BrowserObjectGet(false, &b), S_OK);  // the load is over
  EXPECT_EQ(o->ProcessFrame(frame, &out, nullptr, nullptr), S_OK);
}

TEST_F(FramePathTest, AudioOnlyInputKeepsItsAudioAndTime) {
  auto o = Make(true);
  CComPtr<IKXFrame> audioOnly = FrameMake(eKXCC_UYVY, 0, 0, 0, 480);
  ASSERT_TRUE(audioOnly);
  K_TIME t{};
  t.rtStartTime = 1234;
  audioOnly->KXTimeSet(&t);
  audioOnly->KXDataSet(CComBSTR(u"item"), 0, 77);
  // The page is premultiplied at half alpha: the frame that leaves carries
  // straight alpha.
  CFixtureBrowser::Reset();
  CFixtureBrowser::PlanGet().pageAlpha = 128;
  auto half = Make(true);
  CComPtr<IKXFrame> out;
  ASSERT_EQ(half->ProcessFrame(audioOnly, &out, nullptr, nullptr), S_OK);
  ASSERT_TRUE(out);
  const K_AV_PROPS props = KXFrameAVPropsGet(out);
  EXPECT_EQ(props.vidProps.fccType, eKXCC_ARGB32) << "the page is the picture";
  EXPECT_EQ(props.audProps.nChannels, 2) << "the input's audio stays";
  INT cb = 0;
  BYTE* audio = nullptr;
  out->KXAudioGetBytes(&cb, &audio);
  EXPECT_EQ(cb, 480 * 4);
  EXPECT_EQ(KXFrameTimeGet(out).rtStartTime, 1234);
  LONGLONG item = 0;
  EXPECT_EQ(out->KXDataGet(CComBSTR(u"item"), nullptr, &item), S_OK);
  EXPECT_EQ(item, 77);
  const BYTE* px = Bytes(out);
  EXPECT_NEAR(px[0], 200, 2) << "straight colour again";
  EXPECT_EQ(px[3], 128);
  LONGLONG mark = 0;
  out->KXDataGet(CComBSTR(kFrameDataAlphaPremultiplied), nullptr, &mark);
  EXPECT_EQ(mark, 0);
  // In place there is no picture to blend into: the frame passes.
  EXPECT_EQ(half->ProcessFrame(audioOnly, nullptr, nullptr, nullptr), S_FALSE);
  (void)o;
}

TEST_F(FramePathTest, PluginFaceRejectsNonFrames) {
  auto o = Make(false);
  CComPtr<IKFrame> result;
  CComObject<CFixtureBrowser>* notAFrame = nullptr;
  CComObject<CFixtureBrowser>::CreateInstance(&notAFrame);
  CComPtr<IUnknown> holder(notAFrame->GetUnknown());
  EXPECT_EQ(o->OnMediaReceive(0, nullptr, reinterpret_cast<IKFrame*>(holder.p), &result), E_NOINTERFACE);
}

TEST_F(FramePathTest, ConcurrentWithPropsSetAndBrowserClose) {
  auto o = Make(true);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (int i = 0; i < 200; ++i) {
      o->PropsSet(CComBSTR(u"dst.x"), CComBSTR(i % 2 ? u"10%" : u"0"));
      o->PropsSet(CComBSTR(u"dst.alpha"), CComBSTR(u"50%"));
      if (i % 20 == 0) o->BrowserClose();
      if (i % 20 == 10) o->BrowserHtmlDisplay(CComBSTR(u"<p>"));
    }
    stop = true;
  });
  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x10);
  int frames = 0;
  while (!stop.load()) {
    CComPtr<IKXFrame> out;
    const HRESULT hr = o->ProcessFrame(frame, &out, nullptr, nullptr);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
    ++frames;
  }
  client.join();
  EXPECT_GT(frames, 0);
}

TEST(Module, LoadsThroughTheManifest) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComPtr<IKXBrowser> overlayObject;
  ASSERT_EQ(CoCreateInstance(CLSID_KXOverlayHTML, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXBrowser),
                             reinterpret_cast<void**>(&overlayObject)),
            S_OK);
  Dl_info info{};
  HMODULE module = GetModuleHandleW(u"Korvane.Plugin.HTML.x64.so");
  ASSERT_NE(module, nullptr);
  auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
  auto getClass =
      reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"));
  ASSERT_TRUE(canUnload && getClass);
  for (const char* name : {"DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  EXPECT_EQ(canUnload(), S_FALSE) << "an overlay is alive";
  CComPtr<IClassFactory> factory;
  EXPECT_EQ(getClass(CLSID_KXFactory, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  // Registration: the class by its program identifier, the application.
  auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_EQ(reg(), S_OK);
  CLSID byName{};
  EXPECT_EQ(CLSIDFromProgID(u"KXOverlayHTML.KXOverlayHTML", &byName), S_OK);
  EXPECT_TRUE(IsEqualGUID(byName, CLSID_KXOverlayHTML));
  auto text = [](const OLECHAR* key, const OLECHAR* name) {
    OLECHAR value[1024] = {};
    DWORD bytes = sizeof value - sizeof(OLECHAR);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return std::string("<none>");
    const LONG r = RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? N(value) : std::string("<none>");
  };
  const std::string classKey = "CLSID\\{3F6430C1-C628-4A6C-9816-6BFF75AF1F36}";
  EXPECT_EQ(text(U(classKey).c_str(), u"AppID"), "{E57203DB-F812-4849-92E9-CF878406417A}");
  EXPECT_NE(text(U(classKey + "\\InprocServer32").c_str(), nullptr).find("Korvane.Plugin.HTML.x64.so"),
            std::string::npos);
  EXPECT_EQ(text(U(classKey + "\\InprocServer32").c_str(), u"ThreadingModel"), "Free");
  EXPECT_EQ(text(u"AppID\\KXOverlayHTML.DLL", u"AppID"), "{E57203DB-F812-4849-92E9-CF878406417A}");
  EXPECT_EQ(text(u"AppID\\{E57203DB-F812-4849-92E9-CF878406417A}", nullptr), "KXOverlayHTML");
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(text(U(classKey).c_str(), u"AppID"), "<none>");
  HKEY appRoot = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &appRoot), ERROR_SUCCESS) << "AppID stays";
  if (appRoot) RegCloseKey(appRoot);

  CComQIPtr<IKXObject> object(overlayObject);
  object->KXClose();
  object.Release();
  overlayObject.Release();
  EXPECT_EQ(canUnload(), S_OK);
  (void)info;
}

}  // namespace
