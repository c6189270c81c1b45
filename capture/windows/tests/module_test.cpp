// The window capture plug-in loaded as the system loads it (by class
// identifier through a manifest), against a private Xvfb whose windows the
// tests' X client lays out: creation, properties and their schema, the
// window options, and real frames pulled through the capture object.
#include <stdlib.h>

#include <cmath>
#include <string>

#include <atlbase.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/objects.h>

#include "capwintest.h"
#include "pulseserver.h"
#include "x11client.h"
#include "xvfbserver.h"


namespace {

using capwintest::Hex;
using capwintest::PixelRGB32;
using caldre::capture::test::kQuadrant;
using caldre::capture::test::TestClient;
using caldre::capture::test::WindowSpec;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

std::u16string Get(IKXProps* p, const OLECHAR* name) {
  CComBSTR v;
  p->PropsGet(CComBSTR(name), &v);
  return Text(v);
}
HRESULT Set(IKXProps* p, const OLECHAR* name, const std::u16string& value) {
  return p->PropsSet(CComBSTR(name), CComBSTR(value.c_str()));
}

// A capture of W1 at the given size, format and aspect, without the
// pointer overlays and sound.
void Configure(IKXProps* props, const char16_t* size, const char16_t* memory, const char16_t* aspect) {
  Set(props, u"capture.frame_size", size);
  Set(props, u"capture.memory_format", memory);
  Set(props, u"capture.aspect_ratio", aspect);
  Set(props, u"capture.show_mouse", u"hide");
  Set(props, u"capture.highlight_mouse", u"hide");
  Set(props, u"capture.audio_device", u"none");
}

int64_t StartOf(IKXFrame* f) {
  K_TIME t{};
  f->KXTimeGet(&t);
  return t.rtStartTime;
}

// One Xvfb for the program, W1 (400 x 300, four quadrants) on it.
class CapwinModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ComEnter();
    server_ = new caldre::test::XvfbServer(1280, 720);
    if (!server_->Started()) return;
    setenv("DISPLAY", server_->Display().c_str(), 1);
    client_ = new TestClient(server_->Display());
    WindowSpec w1;
    w1.x = 100;
    w1.y = 50;
    w1.title = "W1";
    w1.quadrants = true;
    w1_ = client_->Create(w1);
    client_->Sync();
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Started()) << (server_ ? server_->Error() : "");
    setenv("DISPLAY", server_->Display().c_str(), 1);
  }

  CComPtr<IKXProps> Create() {
    CComPtr<IKXProps> props;
    EXPECT_EQ(CoCreateInstance(CLSID_KXCaptureWindows, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXProps),
                               reinterpret_cast<void**>(&props)),
              S_OK);
    return props;
  }
  // The next frame (waits up to 5 s).
  static CComPtr<IKXFrame> Pull(IKXProps* props, LONGLONG* reader) {
    CComPtr<IKXSource_I> source;
    EXPECT_EQ(props->QueryInterface(__uuidof(IKXSource_I), reinterpret_cast<void**>(&source)), S_OK);
    CComPtr<IKXFrame> f;
    if (source) EXPECT_EQ(source->SourceFrameGetByFlags(reader, &f, 50000000, nullptr), S_OK);
    return f;
  }
  static void Remove(IKXProps* props, LONGLONG reader) {
    CComPtr<IKXSource_I> source;
    props->QueryInterface(__uuidof(IKXSource_I), reinterpret_cast<void**>(&source));
    if (source) source->SourceFrameGetByFlags(&reader, nullptr, 0, CComBSTR(u"remove_reader"));
  }

  // A pull of W1 as RGB32 1:1 with the given pointer overlays.
  CComPtr<IKXProps> PointerCapture(const char16_t* mouse, const char16_t* highlight) {
    CComPtr<IKXProps> props = Create();
    if (!props) return props;
    Configure(props, u"400x300", u"ARGB", u"stretch");
    Set(props, u"capture.show_mouse", mouse);
    Set(props, u"capture.highlight_mouse", highlight);
    Set(props, u"capture.follow_window_by_handle", Hex(w1_));
    return props;
  }

  static caldre::test::XvfbServer* server_;
  static TestClient* client_;
  static xcb_window_t w1_;
};
caldre::test::XvfbServer* CapwinModule::server_ = nullptr;
TestClient* CapwinModule::client_ = nullptr;
xcb_window_t CapwinModule::w1_ = 0;

// Pulls frames until `ok` holds for one (at most `limit` frames); that
// frame, or null.
template <class F>
CComPtr<IKXFrame> PullUntil(IKXProps* props, LONGLONG* reader, F ok, int limit = 60) {
  CComPtr<IKXSource_I> source;
  props->QueryInterface(__uuidof(IKXSource_I), reinterpret_cast<void**>(&source));
  for (int i = 0; i < limit && source; ++i) {
    CComPtr<IKXFrame> f;
    if (source->SourceFrameGetByFlags(reader, &f, 50000000, nullptr) != S_OK || !f) return {};
    if (ok(f.p)) return f;
  }
  return {};
}



TEST(CapwinCreation, ADisplayThatNeverAnswersFailsCreationInTime) {
  ComEnter();
  caldre::test::SilentSocket silent;
  ASSERT_TRUE(silent.Listening());
  setenv("DISPLAY", silent.Address().substr(5).c_str(), 1);
  CComPtr<IKXProps> props;
  EXPECT_EQ(CoCreateInstance(CLSID_KXCaptureWindows, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXProps),
                             reinterpret_cast<void**>(&props)),
            HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(props, nullptr);
}

TEST_F(CapwinModule, InterfacesAndIdentity) {
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(props->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(props.p), unknown.p);
  CComPtr<IUnknown> other;
  EXPECT_EQ(props->QueryInterface(__uuidof(IKXDevice), reinterpret_cast<void**>(&other)), S_OK);
  other.Release();
  EXPECT_EQ(props->QueryInterface(__uuidof(IKXObject), reinterpret_cast<void**>(&other)), S_OK);
  other.Release();
  EXPECT_EQ(props->QueryInterface(__uuidof(IKCallback), reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  CComPtr<IKXDevice> device;
  props->QueryInterface(__uuidof(IKXDevice), reinterpret_cast<void**>(&device));
  CComBSTR name;
  INT busy = 0;
  ASSERT_EQ(device->DeviceGetByIndex(0, 0, &name, &busy), S_OK);
  EXPECT_EQ(Text(name), u"Korvane Windows Graphics Capture");
}

TEST_F(CapwinModule, DefaultsAndSchema) {
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  struct Case {
    const char16_t* name;
    const char16_t* value;
    const char16_t* type;  // null: no schema entry
  } cases[] = {
      {u"capture.follow_window_by_handle", u"none", u"option"},
      {u"capture.show_mouse", u"show", u"string"},
      {u"capture.show_clicks", u"true", u"bool"},
      {u"capture.highlight_mouse", u"show", u"string"},
      {u"capture.highlight_mouse_color", u"Yellow(136)", u"color"},
      {u"capture.focus_change_speed", u"0.2", u"float"},
      {u"capture.memory_format", u"HDYC", u"option_fixed"},
      {u"capture.fps_limit", u"30.0", u"float"},
      {u"capture.frame_size", u"1920x1080", u"string"},
      {u"capture.show_keypresses", u"false", u"bool"},
      {u"capture.keypress_text_size", u"1.0", u"float"},
      {u"capture.background_color", u"Black(170)", u"color"},
      {u"capture.aspect_ratio", u"frame", u"option_fixed"},
      {u"capture.sampler_type", u"linear", u"option_fixed"},
      {u"capture.audio_device", u"default", u"option_fixed"},
      {u"timecode.print", u"false", u"bool"},
      {u"capture.no_frame_max_count", u"100", nullptr},
      {u"capture.audio_sample_rate", u"48000", nullptr},
      {u"capture.audio_bit_depth", u"16", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(Get(props, c.name), c.value);
    CComBSTR type;
    props->PropsInfoGet(CComBSTR(c.name), eKIT_Type, &type);
    EXPECT_EQ(Text(type), c.type ? c.type : u"");
  }
  INT count = 0;
  EXPECT_EQ(props->PropsOptionGetCount(CComBSTR(u"capture.aspect_ratio"), &count), S_OK);
  EXPECT_EQ(count, 3);
  CComBSTR value, help;
  EXPECT_EQ(props->PropsOptionGetByIndex(CComBSTR(u"capture.sampler_type"), 2, &value, &help), S_OK);
  EXPECT_EQ(Text(value), u"anisotropic");
  EXPECT_EQ(Text(help), u"");
  value.Empty();
  EXPECT_EQ(props->PropsOptionGetByIndex(CComBSTR(u"capture.audio_device"), 0, &value, nullptr), S_OK);
  EXPECT_EQ(Text(value), u"none");
}

TEST_F(CapwinModule, WindowOptionsFollowTheScreen) {
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  CComBSTR help;
  props->PropsInfoGet(CComBSTR(u"capture.follow_window_by_handle"), eKIT_Help, &help);
  EXPECT_EQ(Text(help), u"Capture window by handle");
  EXPECT_EQ(Get(props, u"capture.follow_window_by_handle"), u"none");
  help.Empty();
  props->PropsInfoGet(CComBSTR(u"capture.follow_window_by_handle"), eKIT_Help, &help);
  EXPECT_EQ(Text(help), u"Input line selector (demo)");
  INT count = 0;
  ASSERT_EQ(props->PropsOptionGetCount(CComBSTR(u"capture.follow_window_by_handle"), &count), S_OK);
  bool found = false;
  for (INT i = 0; i < count; ++i) {
    CComBSTR value, text;
    props->PropsOptionGetByIndex(CComBSTR(u"capture.follow_window_by_handle"), i, &value, &text);
    if (i == 0) {
      EXPECT_EQ(Text(value), u"none");
      EXPECT_EQ(Text(text), u"None");
    }
    if (Text(value) == Hex(w1_)) {
      found = true;
      const std::u16string t = Text(text);
      EXPECT_EQ(t.rfind(u"W1 [", 0), 0u) << std::string(t.begin(), t.end());
      EXPECT_NE(t.find(u"HWND = " + Hex(w1_) + u"]"), std::u16string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(CapwinModule, FramesOfTheWindowInRGB32AndHDYC) {
  CComPtr<IKXProps> props = PointerCapture(u"hide", u"hide");
  ASSERT_TRUE(props);
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f = Pull(props, &reader);
  ASSERT_TRUE(f);
  K_AV_PROPS p{};
  f->KXAVPropsGet(&p, nullptr);
  EXPECT_EQ(p.vidProps.fccType, eKXCC_RGB32);
  EXPECT_EQ(p.vidProps.nWidth, 400);
  EXPECT_EQ(std::abs(p.vidProps.nHeight), 300);
  const struct {
    int x, y, quadrant;
  } points[] = {{0, 0, 0}, {199, 149, 0}, {200, 0, 1}, {399, 149, 1}, {0, 150, 2}, {399, 299, 3}};
  for (const auto& pt : points)
    EXPECT_EQ(PixelRGB32(f, pt.x, pt.y), 0xFF000000u | kQuadrant[pt.quadrant]) << pt.x << "," << pt.y;
  K_TIME t{};
  f->KXTimeGet(&t);
  EXPECT_NE(t.eFFlags & eKFF_Live, 0);
  // Frames keep coming at the rate, numbered on.
  CComPtr<IKXFrame> g = Pull(props, &reader);
  ASSERT_TRUE(g);
  K_TIME t2{};
  g->KXTimeGet(&t2);
  EXPECT_GT(t2.rtStartTime, t.rtStartTime);
  Remove(props, reader);

  // HDYC, the same window: BT.709 studio range values of the red quadrant.
  Set(props, u"capture.memory_format", u"HDYC");
  reader = 0;
  CComPtr<IKXFrame> h;
  for (int i = 0; i < 20; ++i) {
    h = Pull(props, &reader);
    if (!h) break;
    h->KXAVPropsGet(&p, nullptr);
    if (p.vidProps.fccType == eKXCC_HDYC) break;
  }
  ASSERT_TRUE(h);
  ASSERT_EQ(p.vidProps.fccType, eKXCC_HDYC);
  INT bytes = 0;
  BYTE* data = nullptr;
  h->KXVideoGetBytes(&bytes, &data);
  ASSERT_TRUE(data);
  // Cb, Y0, Cr, Y1 of red (255, 0, 0): 102, 63, 240, 63.
  EXPECT_NEAR(data[0], 102, 1);
  EXPECT_NEAR(data[1], 63, 1);
  EXPECT_NEAR(data[2], 240, 1);
  Remove(props, reader);
}

TEST_F(CapwinModule, FrameAspectPutsBandsBesideTheWindow) {
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  Configure(props, u"800x300", u"ARGB", u"frame");
  Set(props, u"capture.sampler_type", u"point");
  Set(props, u"capture.follow_window_by_handle", Hex(w1_));
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f = Pull(props, &reader);
  ASSERT_TRUE(f);
  // 400 x 300 in 800 x 300: bands of 200 on each side, black (alpha 0).
  EXPECT_EQ(PixelRGB32(f, 10, 150), 0x00000000u);
  EXPECT_EQ(PixelRGB32(f, 790, 150), 0x00000000u);
  EXPECT_EQ(PixelRGB32(f, 210, 10), 0xFF000000u | kQuadrant[0]);
  EXPECT_EQ(PixelRGB32(f, 590, 290), 0xFF000000u | kQuadrant[3]);
  Remove(props, reader);
}

TEST_F(CapwinModule, NoWindowMeansNoFrames) {
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  Set(props, u"capture.follow_window_by_handle", u"0x12345");  // names no window
  CComPtr<IKXSource_I> source;
  props->QueryInterface(__uuidof(IKXSource_I), reinterpret_cast<void**>(&source));
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f;
  EXPECT_EQ(source->SourceFrameGetByFlags(&reader, &f, 3000000, nullptr), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(f, nullptr);
  Remove(props, reader);
}

// The pointer at (200, 150) on the screen is (100, 100) in W1 and in the
// 1:1 frame.
TEST_F(CapwinModule, CursorHighlightAndClickRing) {
  client_->SetTestCursor(w1_);
  client_->MoveTo(200, 150);
  client_->Sync();
  LONGLONG reader = 0;
  {
    // The cursor (hotspot 2, 3): its left half opaque cyan, over red.
    CComPtr<IKXProps> props = PointerCapture(u"show", u"hide");
    ASSERT_TRUE(props);
    CComPtr<IKXFrame> f = PullUntil(props, &reader, [](IKXFrame* f) { return PixelRGB32(f, 100, 100) == 0xFF00FFFFu; });
    ASSERT_TRUE(f);
    EXPECT_EQ(PixelRGB32(f, 98, 97), 0xFF00FFFFu);
    EXPECT_EQ(PixelRGB32(f, 97, 97), 0xFF000000u | kQuadrant[0]);  // left of the cursor
    EXPECT_EQ(PixelRGB32(f, 150, 100), 0xFF000000u | kQuadrant[0]);
    Remove(props, reader);
  }
  {
    // The highlight: yellow (alpha 136) over red inside the disc.
    CComPtr<IKXProps> props = PointerCapture(u"hide", u"show");
    ASSERT_TRUE(props);
    reader = 0;
    CComPtr<IKXFrame> f =
        PullUntil(props, &reader, [](IKXFrame* f) { return (PixelRGB32(f, 120, 100) & 0x00FF00) != 0; });
    ASSERT_TRUE(f);
    const uint32_t px = PixelRGB32(f, 120, 100);
    EXPECT_EQ(px >> 16 & 0xFF, 0xFFu);
    EXPECT_NEAR(static_cast<int>(px >> 8 & 0xFF), 255, 2);
    EXPECT_EQ(px & 0xFF, 0u);
    EXPECT_EQ(PixelRGB32(f, 100, 140), 0xFF000000u | kQuadrant[0]);  // outside the disc
    Remove(props, reader);
  }
  {
    // A held left button: the orange ring of radius 50 around the pointer.
    CComPtr<IKXProps> props = PointerCapture(u"hide", u"hide");
    ASSERT_TRUE(props);
    client_->Button(1, true);
    client_->Sync();
    reader = 0;
    CComPtr<IKXFrame> f = PullUntil(props, &reader, [](IKXFrame* f) { return PixelRGB32(f, 144, 100) == 0xFFFF5A10u; });
    EXPECT_TRUE(f);
    if (f) EXPECT_EQ(PixelRGB32(f, 100, 100), 0xFF000000u | kQuadrant[0]);  // inside the ring
    client_->Button(1, false);
    client_->Sync();
    // Released: the ring shrinks over the next turns and goes.
    f = PullUntil(props, &reader, [](IKXFrame* f) { return PixelRGB32(f, 144, 100) == (0xFF000000u | kQuadrant[0]); });
    EXPECT_TRUE(f);
    Remove(props, reader);
  }
  client_->MoveTo(1200, 700);
  client_->Sync();
}

// Frames handed over again (no new picture) are new frames: a frame a
// reader holds keeps its time.
TEST_F(CapwinModule, RepeatedFramesLeaveHeldFramesAlone) {
  CComPtr<IKXProps> props = PointerCapture(u"hide", u"hide");
  ASSERT_TRUE(props);
  LONGLONG reader = 0;
  CComPtr<IKXFrame> held = Pull(props, &reader);
  ASSERT_TRUE(held);
  const int64_t start = StartOf(held);
  Set(props, u"capture.follow_window_by_handle", u"none");
  CComPtr<IKXFrame> later = PullUntil(props, &reader, [&](IKXFrame* f) { return StartOf(f) > start + 3 * 333667; });
  ASSERT_TRUE(later);
  EXPECT_NE(later.p, held.p);
  EXPECT_EQ(StartOf(held), start);
  EXPECT_EQ(PixelRGB32(later, 0, 0), 0xFF000000u | kQuadrant[0]);  // the last picture, shared
  Remove(props, reader);
}

TEST_F(CapwinModule, ResizeAndDestroyOfTheCapturedWindow) {
  WindowSpec spec;
  spec.x = 600;
  spec.y = 100;
  spec.width = 300;
  spec.height = 200;
  spec.title = "W3";
  spec.colour = 0x336699;
  const xcb_window_t w3 = client_->Create(spec);
  client_->Sync();
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  Configure(props, u"area", u"ARGB", u"stretch");
  Set(props, u"capture.follow_window_by_handle", Hex(w3));
  auto sized = [](int w, int h) {
    return [w, h](IKXFrame* f) {
      K_AV_PROPS p{};
      f->KXAVPropsGet(&p, nullptr);
      return p.vidProps.nWidth == w && std::abs(p.vidProps.nHeight) == h;
    };
  };
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f = PullUntil(props, &reader, sized(300, 200));
  ASSERT_TRUE(f);
  EXPECT_EQ(PixelRGB32(f, 150, 100), 0xFF336699u);
  client_->MoveResize(w3, 600, 100, 320, 240);
  client_->Sync();
  f = PullUntil(props, &reader, sized(320, 240));
  ASSERT_TRUE(f);
  EXPECT_EQ(PixelRGB32(f, 319, 239), 0xFF336699u);
  // Gone: the last frame goes on (no crash); W1 again brings its pictures.
  client_->Destroy(w3);
  client_->Sync();
  f = Pull(props, &reader);
  EXPECT_TRUE(f);
  Set(props, u"capture.follow_window_by_handle", Hex(w1_));
  f = PullUntil(props, &reader, sized(400, 300));
  ASSERT_TRUE(f);
  EXPECT_EQ(PixelRGB32(f, 0, 0), 0xFF000000u | kQuadrant[0]);
  Remove(props, reader);
}

// Pixels of a band of the frame that are not W1's quadrant colours: the
// text drawn there.
int TextPixels(IKXFrame* f, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 100; x < 300; ++x) {
      const uint32_t px = PixelRGB32(f, x, y) & 0xFFFFFF;
      if (px != kQuadrant[y < 150 ? (x < 200 ? 0 : 1) : (x < 200 ? 2 : 3)]) ++n;
    }
  return n;
}

TEST_F(CapwinModule, KeyTextOnlyWhenAskedForAndWhileTheWindowHasTheFocus) {
  CComPtr<IKXProps> props = PointerCapture(u"hide", u"hide");
  ASSERT_TRUE(props);
  client_->Focus(w1_);
  client_->Key("Control_L", true);
  client_->Key("c", true);
  client_->Sync();
  LONGLONG reader = 0;
  // Off (the default): held keys draw nothing.
  for (int i = 0; i < 5; ++i) {
    CComPtr<IKXFrame> f = Pull(props, &reader);
    ASSERT_TRUE(f);
    EXPECT_EQ(TextPixels(f, 0, 100), 0);
  }
  Set(props, u"capture.show_keypresses", u"true");
  CComPtr<IKXFrame> f = PullUntil(props, &reader, [](IKXFrame* f) { return TextPixels(f, 0, 100) > 50; });
  EXPECT_TRUE(f);
  // Another window has the focus: nothing is read or drawn.
  client_->Focus(client_->root());
  client_->Sync();
  f = PullUntil(props, &reader, [](IKXFrame* f) { return TextPixels(f, 0, 100) == 0; });
  EXPECT_TRUE(f);
  client_->Key("c", false);
  client_->Key("Control_L", false);
  client_->Sync();
  Remove(props, reader);
}

TEST_F(CapwinModule, TimecodeText) {
  CComPtr<IKXProps> props = PointerCapture(u"hide", u"hide");
  ASSERT_TRUE(props);
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f = Pull(props, &reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(TextPixels(f, 200, 300), 0);
  Set(props, u"timecode.print", u"true");
  f = PullUntil(props, &reader, [](IKXFrame* f) { return TextPixels(f, 200, 300) > 50; });
  ASSERT_TRUE(f);
  K_TIME t{};
  f->KXTimeGet(&t);
  EXPECT_EQ(t.tcFrame.eTCFlags & 0x40, 0x40);  // 30 frames per second
  Remove(props, reader);
}

// The key the settings are stored under, and one value of it.
constexpr OLECHAR kKey[] = u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceWindows";
bool RegValue(HKEY root, const OLECHAR* key, const OLECHAR* name, DWORD* type, std::u16string* text, DWORD* number) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  BYTE data[1024] = {};
  DWORD size = sizeof data;
  const bool ok = RegQueryValueExW(k, name, nullptr, type, data, &size) == ERROR_SUCCESS;
  RegCloseKey(k);
  if (ok && *type == REG_DWORD && number) std::memcpy(number, data, 4);
  if (ok && *type == REG_SZ && text) *text = reinterpret_cast<const char16_t*>(data);
  return ok;
}

TEST_F(CapwinModule, SettingsAreStoredAndAStoredBackgroundColourWins) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::u16string red = u"Red";
  RegSetValueExW(k, u"capture.background_color", 0, REG_SZ, reinterpret_cast<const BYTE*>(red.c_str()),
                 static_cast<DWORD>((red.size() + 1) * 2));
  RegCloseKey(k);
  CComPtr<IKXProps> props = Create();
  ASSERT_TRUE(props);
  EXPECT_EQ(Get(props, u"capture.background_color"), u"Red");
  DWORD type = 0, number = 0;
  std::u16string text;
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, kKey, u"capture.no_frame_max_count", &type, &text, &number));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(number, 100u);
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, kKey, u"capture.memory_format", &type, &text, &number));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text, u"HDYC");
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, kKey, u"capture.background_color", &type, &text, &number));
  EXPECT_EQ(text, u"Red");
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
}

TEST_F(CapwinModule, PerUserRegistration) {
  HMODULE module = LoadLibraryW(CALDRE_CAPWIN_MODULE);
  ASSERT_TRUE(module);
  using Install = HRESULT (*)(BOOL, LPCWSTR);
  auto install = reinterpret_cast<Install>(GetProcAddress(module, "DllInstall"));
  ASSERT_TRUE(install);
  const std::u16string clsid = u"Software\\Classes\\CLSID\\{D5B29E1E-12F4-4D0A-94BC-958BCEB7F43A}";
  ASSERT_EQ(install(TRUE, u"USER"), S_OK);
  DWORD type = 0;
  std::u16string text;
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, clsid.c_str(), nullptr, &type, &text, nullptr));
  EXPECT_EQ(text, u"KXCaptureWindows Class");
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, (clsid + u"\\InprocServer32").c_str(), u"ThreadingModel", &type, &text,
                       nullptr));
  EXPECT_EQ(text, u"Neutral");
  ASSERT_TRUE(RegValue(HKEY_CURRENT_USER, (clsid + u"\\Version").c_str(), nullptr, &type, &text, nullptr));
  EXPECT_EQ(text, u"1.0");
  EXPECT_EQ(install(FALSE, u"user"), S_OK);
  EXPECT_FALSE(RegValue(HKEY_CURRENT_USER, clsid.c_str(), nullptr, &type, &text, nullptr));
  FreeLibrary(module);
}

}  // namespace
