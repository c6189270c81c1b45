// The preview: its picture (crop texts, fitting, the conversion of colour
// bars into the window's pixels), its windows under a private Xvfb with two
// RandR monitors (the child window read back with xcb_get_image: bars,
// letterbox bands, crop, following the client's window, full screen over a
// monitor, bad handles, a parent that goes), headless, and its sound on the
// scripted audio fake (the list, a counter ramp played sample-exact, the
// attenuation) and on a private PulseAudio's null sink, recorded from its
// monitor. Frames come as they do from a sender: through IKReceiver_I
// under a channel the sender opened ("_preview_").
#include <gtest/gtest.h>

#include <optional>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <caldreaudio.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/internal.h>

#include "audio_testutil.h"
#include "picture.h"
#include "signals.h"
#include "preview.h"
#include "pulsetest.h"
#include "testmedia.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace {

using caldre::capture::test::TestClient;
using caldre::capture::test::WindowSpec;
using preview::CPreview;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// 75 % colour bars (BT.709, limited range) as Y, Cb, Cr, and their RGB.
struct Bar {
  BYTE y, cb, cr;
  BYTE r, g, b;
};
constexpr Bar kBars[8] = {{180, 128, 128, 191, 191, 191}, {168, 44, 136, 191, 191, 0}, {145, 147, 44, 0, 191, 191},
                          {133, 63, 52, 0, 191, 0},        {63, 193, 204, 191, 0, 191}, {51, 109, 212, 191, 0, 0},
                          {28, 212, 120, 0, 0, 191},       {16, 128, 128, 0, 0, 0}};

K_VID_PROPS Hd() {
  K_VID_PROPS v{};
  v.eVideoFormat = eKVF_HD1080_25p;
  v.fccType = eKXCC_UYVY;
  v.nWidth = 1920;
  v.nHeight = 1080;
  v.nRowBytes = 3840;
  v.dblRate = 25.0;
  v.nAspectX = 16;
  v.nAspectY = 9;
  return v;
}

// Eight vertical bars across a UYVY picture.
void BarsFill(BYTE* p, int width, int height, int rowBytes) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; x += 2) {
      const Bar& b = kBars[x * 8 / width];
      BYTE* q = p + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 2;
      q[0] = b.cb;
      q[1] = b.y;
      q[2] = b.cr;
      q[3] = b.y;
    }
}

// The ramp's value at sample k: 1 .. 29999 and round again, never 0 (a
// silent frame is an underrun's).
int Ramp(int k) { return 1 + k % 29999; }

// A 1080p frame of bars with `samples` stereo 16-bit samples of the ramp
// from `first` (both channels the same).
CComPtr<IKFrame_I> BarsFrame(int first = 0, int samples = 1920, bool live = false) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return {};
  K_AV_PROPS p{};
  p.vidProps = Hd();
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<int16_t> audio(static_cast<size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) audio[2 * i] = audio[2 * i + 1] = static_cast<int16_t>(Ramp(first + i));
  CComPtr<IKXFrame> f;
  if (FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, samples, reinterpret_cast<BYTE*>(audio.data()), &f,
                                           nullptr)) ||
      !f)
    return {};
  INT cb = 0;
  BYTE* bytes = nullptr;
  f->KXVideoGetBytes(&cb, &bytes);
  K_AV_PROPS got{};
  f->KXAVPropsGet(&got, nullptr);
  if (bytes) BarsFill(bytes, 1920, 1080, got.vidProps.nRowBytes);
  K_TIME t{};
  t.rtStartTime = first * 10000000LL / 48000;
  t.rtEndTime = t.rtStartTime + 400000;
  if (live) t.eFFlags = eKFF_Live;
  f->KXTimeSet(&t);
  return CComQIPtr<IKFrame_I>(f);
}

bool Near(const BYTE* bgra, const Bar& bar, int tolerance) {
  return std::abs(bgra[2] - bar.r) <= tolerance && std::abs(bgra[1] - bar.g) <= tolerance &&
         std::abs(bgra[0] - bar.b) <= tolerance;
}

// --- the picture ---------------------------------------------------------------------

TEST(PreviewPicture, CropTextsParseAndClamp) {
  struct Case {
    const char16_t* text;
    bool ok;
    double l, t, r, b;
  };
  const Case cases[] = {
      {u"", true, 0, 0, 0, 0},
      {u"5.5%,%,%,%", true, 5.5, 0, 0, 0},  // the host's form with three values absent
      {u"10, 20 ,30%, 40", true, 10, 20, 30, 40},
      {u"150,0,0,0", true, 99, 0, 0, 0},    // over 100 % is cut back to leave 1 %
      {u"70,0,70,0", true, 49.5, 0, 49.5, 0},
      {u"-5,0,0,0", true, 0, 0, 0, 0},
      {u"abc", false, 0, 0, 0, 0},
      {u"nan,0,0,0", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(preview::CropParse(c.text, v), c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (!c.ok) continue;
    EXPECT_NEAR(v[0], c.l, 1e-9);
    EXPECT_NEAR(v[1], c.t, 1e-9);
    EXPECT_NEAR(v[2], c.r, 1e-9);
    EXPECT_NEAR(v[3], c.b, 1e-9);
  }
}

TEST(PreviewPicture, BarsConvertAndScaleWithinTwoLevelsAtOddSizes) {
  const K_VID_PROPS hd = Hd();
  std::vector<BYTE> source(static_cast<size_t>(hd.nRowBytes) * 1080);
  BarsFill(source.data(), 1920, 1080, hd.nRowBytes);
  preview::PictureDrawer drawer;
  struct Size {
    int w, h;
  };
  for (Size s : {Size{960, 540}, Size{961, 541}, Size{333, 188}, Size{1920, 1080}}) {
    std::vector<BYTE> bgra(static_cast<size_t>(s.w) * 4 * s.h, 0xEE);
    ASSERT_EQ(drawer.Draw(source.data(), hd, preview::PictureOptions{}, bgra.data(), s.w, s.h, s.w * 4), S_OK);
    for (int i = 0; i < 8; ++i) {
      const int x = (2 * i + 1) * s.w / 16;
      const BYTE* p = bgra.data() + static_cast<size_t>(s.h / 2) * s.w * 4 + static_cast<size_t>(x) * 4;
      EXPECT_TRUE(Near(p, kBars[i], 2)) << s.w << "x" << s.h << " bar " << i << ": " << int(p[2]) << "," << int(p[1])
                                        << "," << int(p[0]);
    }
  }
  // A square picture letterboxes 16:9: black bands above and below.
  std::vector<BYTE> square(400 * 4 * 400, 0xEE);
  ASSERT_EQ(drawer.Draw(source.data(), hd, preview::PictureOptions{}, square.data(), 400, 400, 1600), S_OK);
  const Bar black{0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Near(square.data() + 10 * 1600 + 25 * 4, black, 0)) << "band above";
  EXPECT_TRUE(Near(square.data() + 390 * 1600 + 25 * 4, black, 0)) << "band below";
  EXPECT_TRUE(Near(square.data() + 200 * 1600 + 25 * 4, kBars[0], 2)) << "the picture between";
  // Nothing left after a crop, and sizes outside the picture's range, are refused.
  preview::PictureOptions all;
  all.crop[0] = 100;
  all.crop[2] = 100;
  EXPECT_EQ(drawer.Draw(source.data(), hd, all, square.data(), 400, 400, 1600), E_INVALIDARG);
  EXPECT_EQ(drawer.Draw(source.data(), hd, preview::PictureOptions{}, square.data(), 0, 400, 1600), E_INVALIDARG);
}

// --- the object ------------------------------------------------------------------------

// A preview made in the test (its windows and sound reachable), and a
// sender that feeds it under "_preview_" as a composer does.
struct Fixture {
  CComObject<CPreview>* object = nullptr;
  CComPtr<IKPreview> preview;
  CComQIPtr<IKProps> props;
  CComQIPtr<IKReceiver_I> input;
  CComPtr<IKObject> sender;

  Fixture() {
    ComEnter();
    EXPECT_EQ(CComObject<CPreview>::CreateInstance(&object), S_OK);
    preview = object;
    props = preview;
    input = preview;
    EXPECT_EQ(sender.CoCreateInstance(CLSID_TransportTestMedia), S_OK);
    EXPECT_EQ(CComQIPtr<IKObject>(preview)->ObjectStart(nullptr), S_OK);
  }
  ~Fixture() {
    if (preview) CComQIPtr<IKObject>(preview)->ObjectClose();
  }
  HRESULT Put(IKFrame_I* frame) { return input->MediaReceive(CComBSTR(u"_preview_"), sender, frame); }
  // Puts a frame and waits until it was drawn.
  bool Show(IKFrame_I* frame) {
    if (FAILED(Put(frame))) return false;
    return object->Window().WaitIdle(10000);
  }
  CPreview& Object() { return *object; }
};

class PreviewWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new caldre::test::XvfbServer(1920, 1080);
    if (server_->Started()) setenv("DISPLAY", server_->Display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("DISPLAY");
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Started()) << server_->Error();
    client_ = std::make_unique<TestClient>(server_->Display());
    ASSERT_TRUE(client_->Ok());
    client_->SetMonitors({RECT{0, 0, 960, 1080}, RECT{960, 0, 1920, 1080}});
  }

  xcb_window_t Parent(int width, int height) {
    WindowSpec spec;
    spec.width = width;
    spec.height = height;
    spec.colour = 0x123456;
    const xcb_window_t w = client_->Create(spec);
    client_->Sync();
    return w;
  }
  std::vector<xcb_window_t> Children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(client_->get(), xcb_query_tree(client_->get(), w), nullptr);
    if (!r) return out;
    const xcb_window_t* c = xcb_query_tree_children(r);
    out.assign(c, c + xcb_query_tree_children_length(r));
    free(r);
    return out;
  }
  // The window's pixels as BGRX rows.
  std::vector<BYTE> Pixels(xcb_window_t w, int width, int height) {
    std::vector<BYTE> out;
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        client_->get(),
        xcb_get_image(client_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (!r) return out;
    const BYTE* d = xcb_get_image_data(r);
    out.assign(d, d + xcb_get_image_data_length(r));
    free(r);
    return out;
  }
  // The pixels of the cursor shown now that are not transparent (XFixes).
  int CursorOpaquePixels() {
    xcb_connection_t* c = client_->get();
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    client_->Sync();
    xcb_xfixes_get_cursor_image_reply_t* r =
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!r) return -1;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
    int opaque = 0;
    for (int i = 0; i < xcb_xfixes_get_cursor_image_cursor_image_length(r); ++i) opaque += (px[i] >> 24) != 0;
    free(r);
    return opaque;
  }
  static const BYTE* At(const std::vector<BYTE>& p, int width, int x, int y) {
    return p.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  void ExpectBars(const std::vector<BYTE>& p, int width, int y, int x0, int x1, const char* what) {
    ASSERT_FALSE(p.empty()) << what;
    for (int i = 0; i < 8; ++i) {
      const int x = x0 + (2 * i + 1) * (x1 - x0) / 16;
      EXPECT_TRUE(Near(At(p, width, x, y), kBars[i], 2)) << what << " bar " << i;
    }
  }

  static caldre::test::XvfbServer* server_;
  std::unique_ptr<TestClient> client_;
};
caldre::test::XvfbServer* PreviewWindowTest::server_ = nullptr;

TEST_F(PreviewWindowTest, AChildFillsTheClientsWindowShowsTheBarsAndFollowsItsSize) {
  Fixture f;
  const xcb_window_t parent = Parent(960, 540);
  ASSERT_EQ(f.preview->PreviewWindowSet(nullptr, parent), S_OK);
  CComPtr<IKFrame_I> bars = BarsFrame();
  ASSERT_TRUE(f.Show(bars));
  std::vector<xcb_window_t> children = Children(parent);
  ASSERT_EQ(children.size(), 1u);
  const xcb_window_t child = children[0];
  ExpectBars(Pixels(child, 960, 540), 960, 270, 0, 960, "960x540");
  // The client's window grows square: the child follows, the picture is letterboxed.
  client_->MoveResize(parent, 0, 0, 400, 400);
  client_->Sync();
  for (int i = 0; i < 200; ++i) {  // the ConfigureNotify reaches the preview's thread
    xcb_get_geometry_reply_t* g =
        xcb_get_geometry_reply(client_->get(), xcb_get_geometry(client_->get(), child), nullptr);
    const bool followed = g && g->width == 400 && g->height == 400;
    free(g);
    if (followed) break;
    Sleep(10);
  }
  ASSERT_TRUE(f.Show(bars));
  std::vector<BYTE> square = Pixels(child, 400, 400);
  ASSERT_EQ(square.size(), 400u * 400 * 4);
  const Bar black{0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Near(At(square, 400, 25, 10), black, 0)) << "band above";
  EXPECT_TRUE(Near(At(square, 400, 25, 390), black, 0)) << "band below";
  ExpectBars(square, 400, 200, 0, 400, "letterboxed");
  // Cut the left half away and stretch: the right four bars fill the window.
  ASSERT_EQ(f.props->PropsSet(CComBSTR(u"maintain_ar"), CComBSTR(u"false")), S_OK);
  ASSERT_EQ(f.props->PropsSet(CComBSTR(u"preview.crop"), CComBSTR(u"50%,0%,0%,0%")), S_OK);
  ASSERT_TRUE(f.Show(bars));
  square = Pixels(child, 400, 400);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Near(At(square, 400, 50 + 100 * i, 200), kBars[4 + i], 2)) << i;
  EXPECT_EQ(f.props->PropsSet(CComBSTR(u"preview.crop"), CComBSTR(u"left")), E_INVALIDARG);
  CComBSTR crop;
  f.props->PropsGet(CComBSTR(u"preview.crop"), &crop);
  EXPECT_EQ(Text(crop), u"50%,0%,0%,0%") << "a refused crop keeps the previous one";
  // 0 and -1 remove the child.
  ASSERT_EQ(f.preview->PreviewWindowSet(nullptr, -1), S_OK);
  ASSERT_TRUE(f.Object().Window().WaitIdle(10000));
  EXPECT_TRUE(Children(parent).empty());
  client_->Destroy(parent);
}

TEST_F(PreviewWindowTest, FullScreenCoversTheChosenMonitorAndReturnsToTheParent) {
  Fixture f;
  const xcb_window_t parent = Parent(320, 180);
  ASSERT_EQ(f.preview->PreviewWindowSet(nullptr, parent), S_OK);
  EXPECT_EQ(f.preview->PreviewFullScreen(nullptr, 1, 5), E_INVALIDARG) << "monitor out of range";
  ASSERT_EQ(f.preview->PreviewFullScreen(nullptr, 1, 1), S_OK);
  INT on = 0, monitor = -1;
  EXPECT_EQ(f.preview->PreviewIsFullScreen(nullptr, &on, &monitor), S_OK);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(monitor, 1);
  CComPtr<IKFrame_I> bars = BarsFrame();
  ASSERT_TRUE(f.Show(bars));
  const xcb_window_t full = f.Object().Window().FullScreenWindowGet();
  ASSERT_NE(full, 0u);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(client_->get(), xcb_get_geometry(client_->get(), full), nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 960);
  EXPECT_EQ(g->y, 0);
  EXPECT_EQ(g->width, 960);
  EXPECT_EQ(g->height, 1080);
  free(g);
  // The root's pixels over monitor 1: bars letterboxed in 960 x 1080.
  std::vector<BYTE> screen = Pixels(client_->root(), 1920, 1080);
  ExpectBars(screen, 1920, 540, 960, 1920, "monitor 1");
  const Bar black{0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Near(At(screen, 1920, 1400, 100), black, 0)) << "band above on monitor 1";
  // The cursor over the preview: no cursor (nothing visible), then the arrow.
  client_->MoveTo(1400, 540);
  EXPECT_EQ(f.preview->PreviewSetCursor(nullptr, eKCT_NOCURSOR), S_OK);
  ASSERT_TRUE(f.Object().Window().WaitIdle(10000));
  EXPECT_EQ(CursorOpaquePixels(), 0);
  EXPECT_EQ(f.preview->PreviewSetCursor(nullptr, eKCT_ARROW), S_OK);
  ASSERT_TRUE(f.Object().Window().WaitIdle(10000));
  EXPECT_GT(CursorOpaquePixels(), 10);
  // Off: the full-screen window goes, the child shows the frames again.
  ASSERT_EQ(f.preview->PreviewFullScreen(nullptr, 0, 1), S_OK);
  ASSERT_TRUE(f.Show(bars));
  EXPECT_EQ(f.Object().Window().FullScreenWindowGet(), 0u);
  ASSERT_EQ(Children(parent).size(), 1u);
  ExpectBars(Pixels(Children(parent)[0], 320, 180), 320, 90, 0, 320, "back in the parent");
  client_->Destroy(parent);
}

TEST_F(PreviewWindowTest, HandlesNotOnTheDisplayAreRefusedAndAVanishingParentIsSurvived) {
  Fixture f;
  struct Case {
    LONGLONG handle;
    HRESULT expected;
  };
  const Case cases[] = {
      {0x1FFFFF00, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)},  // no such window
      {0x7FFFFFFFFFLL, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)},
      {-2, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)},
      {0, S_OK},
      {-1, S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(f.preview->PreviewWindowSet(nullptr, c.handle), c.expected) << c.handle;
  EXPECT_EQ(f.preview->PreviewWindowSet(CComBSTR(u"other"), 0), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The 32-bit form widens with its sign: -1 removes.
  EXPECT_EQ(f.preview->PreviewWindowSetVB6(nullptr, -1), S_OK);
  const xcb_window_t parent = Parent(200, 100);
  ASSERT_EQ(f.preview->PreviewWindowSetVB6(nullptr, static_cast<LONG>(parent)), S_OK);
  ASSERT_TRUE(f.Show(BarsFrame()));
  // The client's window goes while frames come: nothing is drawn into it, nothing fails.
  caldre::test::Counter put;
  std::thread pusher([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(SUCCEEDED(f.Put(BarsFrame())));
      put.Add();
    }
    CoUninitialize();
  });
  ASSERT_TRUE(put.WaitFor(5));
  client_->Destroy(parent);
  client_->Sync();
  pusher.join();
  EXPECT_TRUE(f.Object().Window().WaitIdle(10000));
  EXPECT_EQ(f.Object().Window().FramesTaken(), 41u);
  EXPECT_EQ(f.Object().Window().ChildGet(), 0u);
}

// Windows made and destroyed on one thread while frames are drawn on another.
TEST_F(PreviewWindowTest, WindowsComeAndGoWhileFramesAreDrawn) {
  Fixture f;
  const xcb_window_t a = Parent(160, 90), b = Parent(320, 240);
  std::atomic<bool> stop{false};
  caldre::test::Counter put;
  std::thread pusher([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop.load()) {
      f.Put(BarsFrame());
      put.Add();
    }
    CoUninitialize();
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(f.preview->PreviewWindowSet(nullptr, round % 2 ? a : b), S_OK);
    if (round % 5 == 0) f.preview->PreviewFullScreen(nullptr, round % 10 == 0, 0);
    f.preview->PreviewEnable(nullptr, 1, round % 3 ? 1 : 0);
    f.props->PropsSet(CComBSTR(u"preview.crop"), CComBSTR(round % 2 ? u"10,10,10,10" : u""));
    ASSERT_TRUE(put.WaitFor(3 * (round + 1)));  // frames come during every change
  }
  ASSERT_EQ(f.preview->PreviewWindowSet(nullptr, 0), S_OK);
  stop = true;
  pusher.join();
  EXPECT_TRUE(f.Object().Window().WaitIdle(10000));
  EXPECT_GT(f.Object().Window().FramesDrawn(), 0u);
  client_->Destroy(a);
  client_->Destroy(b);
}

// --- headless --------------------------------------------------------------------------

TEST(PreviewHeadless, EveryCallSucceedsAndFramesAreTakenButNotDrawn) {
  const char* display = getenv("DISPLAY");
  const std::string saved = display ? display : "";
  setenv("DISPLAY", ":987", 1);  // no server there
  {
    Fixture f;
    EXPECT_EQ(f.preview->PreviewWindowSet(nullptr, 0x400001), S_OK);
    EXPECT_EQ(f.preview->PreviewFullScreen(nullptr, 1, 3), S_OK);
    EXPECT_EQ(f.preview->PreviewSetCursor(nullptr, eKCT_NOCURSOR), S_OK);
    EXPECT_EQ(f.preview->PreviewEnable(nullptr, -1, -1), S_OK);
    INT audio = 0, video = 0;
    EXPECT_EQ(f.preview->PreviewIsEnabled(nullptr, &audio, &video), S_OK);
    EXPECT_EQ(audio, 1) << "-1 is on";
    EXPECT_EQ(video, 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SUCCEEDED(f.Put(BarsFrame())));
    EXPECT_TRUE(f.Object().Window().Headless());
    EXPECT_EQ(f.Object().Window().FramesTaken(), 3u);
    EXPECT_EQ(f.Object().Window().FramesDrawn(), 0u);
    INT on = 0, monitor = 0;
    f.preview->PreviewIsFullScreen(nullptr, &on, &monitor);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(monitor, 3) << "kept";
  }
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

// --- sound -----------------------------------------------------------------------------

// No display for the scope (the preview runs headless); the one before is
// given back.
class WithoutDisplay {
 public:
  WithoutDisplay() {
    if (const char* display = getenv("DISPLAY")) saved_ = display;
    unsetenv("DISPLAY");
  }
  ~WithoutDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PreviewSound, TheListNamesTheEndpointsAndTheRampPlaysSampleExactWithItsAttenuation) {
  WithoutDisplay headless;
  caldre::audio::FakeAudio fake;
  fake.EndpointAdd(eRender, "speakers", u"Speakers");
  fake.EndpointAdd(eRender, "line", u"Line, Out");
  fake.DefaultSet(eRender, "speakers");
  {
    Fixture f;
    CComBSTR list;
    ASSERT_EQ(f.props->PropsGet(CComBSTR(u"audio_renderer.list"), &list), S_OK);
    EXPECT_EQ(Text(list), u"Speakers,Line; Out");
    EXPECT_EQ(f.props->PropsSet(CComBSTR(u"audio_renderer"), CComBSTR(u"Headphones")),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    CComBSTR chosen;
    f.props->PropsGet(CComBSTR(u"audio_renderer"), &chosen);
    EXPECT_EQ(Text(chosen), u"") << "a name not listed is not kept";
    ASSERT_EQ(f.props->PropsSet(CComBSTR(u"audio_renderer"), CComBSTR(u"Line; Out")), S_OK);
    // Attenuations: not finite refused, above 0 dB clamped, -1 is every channel.
    EXPECT_EQ(f.preview->PreviewAudioVolumeSet(nullptr, 0, std::nan("")), E_INVALIDARG);
    EXPECT_EQ(f.preview->PreviewAudioVolumeSet(nullptr, -1, 3.0), S_OK);
    double db = -1;
    EXPECT_EQ(f.preview->PreviewAudioVolumeGet(nullptr, 1, &db), S_OK);
    EXPECT_EQ(db, 0.0);
    ASSERT_EQ(f.preview->PreviewAudioVolumeSet(nullptr, 1, -6.0), S_OK);
    EXPECT_EQ(f.preview->PreviewAudioVolumeGet(nullptr, 1, &db), S_OK);
    EXPECT_EQ(db, -6.0);
    // Live frames of 1920 samples, the device taking as much after each
    // once the stream has started (at half its buffer), the rest at the end.
    constexpr int kFrames = 12, kSamples = 1920;
    int taken = 0;
    for (int n = 0; n < kFrames; ++n) {
      ASSERT_EQ(f.Put(BarsFrame(n * kSamples, kSamples, true)), S_OK);
      if (fake.StreamCount("line", true) == 0) continue;
      fake.Play("line", kSamples);
      taken += kSamples;
    }
    EXPECT_GT(taken, 0) << "started before its buffer was full";
    fake.Play("line", kFrames * kSamples - taken);
    const std::vector<BYTE> played = fake.Played("line");
    ASSERT_EQ(played.size(), static_cast<size_t>(kFrames) * kSamples * 2 * sizeof(float));
    const float* s = reinterpret_cast<const float*>(played.data());
    const double half = std::pow(10.0, -6.0 / 20.0);
    for (int i = 1; i < kFrames * kSamples; ++i) {
      const float left = s[2 * i] * 32768.0f, right = s[2 * i + 1] * 32768.0f;
      ASSERT_NEAR(left, static_cast<float>(Ramp(i)), 0.01f) << "the counter is continuous at " << i;
      ASSERT_NEAR(right, left * half, std::max(0.01, left * 0.01)) << "-6 dB halves at " << i;
    }
    EXPECT_EQ(fake.PlayedSilentFrames("line"), 0u);
    EXPECT_EQ(fake.StreamCount("speakers"), 0) << "the chosen endpoint only";
  }
}

// The writer keeps the room the stream had and writes into it without asking
// again; where the endpoint has less than that (the server took frames
// back), the block is written once the room is asked again, not dropped.
TEST(PreviewSound, ABlockMeetingLessRoomThanKnownIsWrittenAllTheSame) {
  WithoutDisplay headless;
  caldre::audio::FakeAudio fake;
  fake.EndpointAdd(eRender, "speakers", u"Speakers");
  fake.DefaultSet(eRender, "speakers");
  {
    Fixture f;
    caldre::audio::FakeRefusal refusal;
    refusal.step = caldre::audio::FakeStep::GetBuffer;
    refusal.result = AUDCLNT_E_BUFFER_TOO_LARGE;
    refusal.times = 2;  // the first block's first write, and a later one's
    fake.Refuse(refusal);
    constexpr int kFrames = 4, kSamples = 1920;  // within the 200 ms buffer: live frames do not wait
    for (int n = 0; n < kFrames; ++n) ASSERT_EQ(f.Put(BarsFrame(n * kSamples, kSamples, true)), S_OK) << n;
    fake.Play("speakers", kFrames * kSamples);
    const std::vector<BYTE> played = fake.Played("speakers");
    ASSERT_EQ(played.size(), static_cast<size_t>(kFrames) * kSamples * 2 * sizeof(float));
    const float* s = reinterpret_cast<const float*>(played.data());
    for (int i = 1; i < kFrames * kSamples; ++i)
      ASSERT_NEAR(s[2 * i] * 32768.0f, static_cast<float>(Ramp(i)), 0.01f) << "the counter is continuous at " << i;
    EXPECT_EQ(f.Object().Sound().Dropped(), 0u);
    EXPECT_EQ(f.Object().Sound().Overflows(), 0u);
  }
}

TEST(PreviewSound, WithoutAServerTheListIsEmptyAndSoundIsDroppedAndCounted) {
  const char* pulse = getenv("PULSE_SERVER");
  const std::string saved = pulse ? pulse : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/caldre-preview-test", 1);
  caldre::audio::ServerDisconnect();
  {
    Fixture f;
    CComBSTR list;
    f.props->PropsGet(CComBSTR(u"audio_renderer.list"), &list);
    EXPECT_EQ(Text(list), u"");
    EXPECT_EQ(f.props->PropsSet(CComBSTR(u"audio_renderer"), CComBSTR(u"Speakers")),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // The frame passes on; its sound paced nothing, and the answer says so
    // (a sender then keeps its own clock).
    EXPECT_EQ(f.Put(BarsFrame(0, 1920, true)), VFW_S_AUDIO_NOT_RENDERED);
    EXPECT_EQ(f.Object().Sound().Dropped(), 1920u);
    CComBSTR dropped;
    f.props->PropsGet(CComBSTR(u"stat::preview.audio_dropped"), &dropped);
    EXPECT_EQ(Text(dropped), u"1");
    EXPECT_EQ(f.Put(BarsFrame(0, 1920)), VFW_S_AUDIO_NOT_RENDERED) << "not live either";
    EXPECT_EQ(f.Put(BarsFrame(0, 0)), S_OK) << "no sound, nothing to pace";
    // Sound switched off: not played, whatever the endpoint.
    ASSERT_EQ(f.preview->PreviewEnable(nullptr, 0, 1), S_OK);
    EXPECT_EQ(f.Put(BarsFrame(0, 1920)), VFW_S_AUDIO_NOT_RENDERED);
  }
  if (pulse) setenv("PULSE_SERVER", saved.c_str(), 1);
  else unsetenv("PULSE_SERVER");
  caldre::audio::ServerDisconnect();
}

// The sound on a private PulseAudio: what the preview plays on a null sink
// arrives on the sink's monitor, the counter continuous, -6 dB on the right.
class PreviewPulseTest : public caldre::test::PulseSuiteTest {
 protected:
  static void SetUpTestSuite() { SuiteServerStart(CALDRE_PULSE_TEST_ENDPOINTS); }
};

TEST_F(PreviewPulseTest, TheRampArrivesOnTheNullSinksMonitor) {
  WithoutDisplay headless;
  {
    Fixture f;
    CComBSTR list;
    ASSERT_EQ(f.props->PropsGet(CComBSTR(u"audio_renderer.list"), &list), S_OK);
    EXPECT_EQ(Text(list), u"Speakers,Speakers (2),MicFeed") << "repeated names numbered";
    ASSERT_EQ(f.props->PropsSet(CComBSTR(u"audio_renderer"), CComBSTR(u"Speakers (2)")), S_OK);
    ASSERT_EQ(f.preview->PreviewAudioVolumeSet(nullptr, 1, -6.0), S_OK);
    auto f16 = audiotest::Wave(16, 48000, 2, true, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
    audiotest::Capture monitor(eRender, "ci_out2", &f16, 20000000);
    ASSERT_EQ(monitor.init, S_OK);
    ASSERT_EQ(monitor.client->Start(), S_OK);
    // One second of frames that are not live: the endpoint paces them.
    constexpr int kFrames = 25, kSamples = 1920;
    for (int n = 0; n < kFrames; ++n) ASSERT_EQ(f.Put(BarsFrame(n * kSamples, kSamples)), S_OK);
    ASSERT_EQ(monitor.CollectTone(static_cast<size_t>(kFrames) * kSamples - 9600), S_OK)
        << "got " << monitor.samples.size() / 2;
    // Everything was written; the recording may begin late (a monitor's
    // record stream starts after the sink's first samples under a slow
    // build), so the ramp runs on from the first sample recorded, past the
    // silence of any underrun.
    EXPECT_EQ(f.Object().Sound().Overflows(), 0u) << "frames that are not live wait for room";
    EXPECT_EQ(f.Object().Sound().Dropped(), 0u);
    EXPECT_EQ(f.Object().Sound().Played(), static_cast<uint64_t>(kFrames) * kSamples);
    std::vector<std::pair<int, int>> heard;
    for (size_t i = 0; i + 1 < monitor.samples.size(); i += 2)
      if (monitor.samples[i] != 0 || monitor.samples[i + 1] != 0)
        heard.emplace_back(monitor.samples[i], monitor.samples[i + 1]);
    ASSERT_FALSE(heard.empty());
    const int first = heard[0].first - 1;  // the ramp's sample number
    const double half = std::pow(10.0, -6.0 / 20.0);
    for (size_t i = 0; i < heard.size(); ++i) {
      const int left = heard[i].first, right = heard[i].second;
      ASSERT_EQ(left, Ramp(first + static_cast<int>(i))) << "the counter is continuous at " << i;
      ASSERT_NEAR(right, left * half, std::max(1.0, left * 0.01)) << "-6 dB halves at " << i;
    }
  }
}

}  // namespace
