// The output format and view rules of the window capture, on a property
// tree of their own.
#include <gtest/gtest.h>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>

#include "overlays.h"
#include "viewrects.h"

using namespace caldre::capwin;

namespace {

XMLParse::XMLNodePtr Props(std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
  XMLParse::XMLNodePtr node(u"k-props", nullptr, nullptr);
  for (const auto& [name, value] : values) XMLParse::NodeAttributeStringSet(node.Get(), name, value);
  return node;
}

RECT R(LONG l, LONG t, LONG r, LONG b) { return RECT{l, t, r, b}; }

void ExpectRect(const RECT& got, const RECT& want) {
  EXPECT_EQ(got.left, want.left);
  EXPECT_EQ(got.top, want.top);
  EXPECT_EQ(got.right, want.right);
  EXPECT_EQ(got.bottom, want.bottom);
}

}  // namespace

TEST(CapwinOutputFormat, SizesPixelFormatsAndRates) {
  struct Case {
    const char16_t* size;
    const char16_t* memory;
    const char16_t* fps;
    int width, height;  // height as stored (HDYC positive, RGB32 negative)
    UINT32 fcc;
    double rate;
  };
  const Case cases[] = {
      {u"1920x1080", u"HDYC", u"30.0", 1920, 1080, eKXCC_HDYC, 30.0},
      {u"7680x4800", u"hdyc", u"60.0", 7680, 4800, eKXCC_HDYC, 60.0},
      {u"7681x1000", u"HDYC", u"60.5", 1920, 1080, eKXCC_HDYC, 30.0},
      {u"1280x149", u"ARGB", u"1.9", 1920, -1080, eKXCC_RGB32, 30.0},
      {u"200x150", u"ARGB", u"2.0", 200, -150, eKXCC_RGB32, 2.0},
      {u"1281x720", u"HDYC", u"25", 1280, 720, eKXCC_HDYC, 25.0},  // made even for 4:2:2
      {u"wide", u"HDYC", u"fast", 1920, 1080, eKXCC_HDYC, 30.0},
      {u"screen", u"HDYC", u"30", 640, 480, eKXCC_HDYC, 30.0},
      {u"AREA", u"ARGB", u"30", 300, -200, eKXCC_RGB32, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size, c.size + std::char_traits<char16_t>::length(c.size)));
    auto node = Props({{u"capture.frame_size", c.size}, {u"capture.memory_format", c.memory},
                       {u"capture.fps_limit", c.fps}});
    const K_VID_PROPS v = OutputFormatFromProps(node.Get(), R(0, 0, 300, 200), R(0, 0, 640, 480));
    EXPECT_EQ(v.nWidth, c.width);
    EXPECT_EQ(v.nHeight, c.height);
    EXPECT_EQ(static_cast<UINT32>(v.fccType), c.fcc);
    EXPECT_DOUBLE_EQ(v.dblRate, c.rate);
    EXPECT_EQ(v.eVideoFormat, eKVF_Custom);
    EXPECT_EQ(v.eInterlace, eKI_Progressive);
    EXPECT_GT(v.nRowBytes, 0);
    EXPECT_GT(v.nAspectX, 0);
    EXPECT_GT(v.nAspectY, 0);
  }
}

TEST(CapwinOutputFormat, DefaultsWithoutProperties) {
  auto node = Props({});
  const K_VID_PROPS v = OutputFormatFromProps(node.Get(), R(0, 0, 10, 10), R(0, 0, 10, 10));
  EXPECT_EQ(v.nWidth, 1920);
  EXPECT_EQ(v.nHeight, 1080);
  EXPECT_EQ(v.fccType, eKXCC_HDYC);
  EXPECT_DOUBLE_EQ(v.dblRate, 30.0);
  EXPECT_EQ(v.nAspectX, 16);
  EXPECT_EQ(v.nAspectY, 9);
}

TEST(CapwinView, AspectModesWidenOrHeightenTheTarget) {
  struct Case {
    const char16_t* aspect;
    RECT source;
    RECT target;
  };
  const Case cases[] = {
      {u"frame", R(0, 0, 1000, 1000), R(-388, 0, 1388, 1000)},
      {u"frame", R(0, 0, 2000, 500), R(0, -312, 2000, 812)},
      {u"Frame", R(0, 0, 1920, 1080), R(0, 0, 1920, 1080)},
      {u"keep", R(0, 0, 1000, 1000), R(0, 0, 1000, 1000)},
      {u"stretch", R(0, 0, 2000, 500), R(0, 0, 2000, 500)},
  };
  for (const Case& c : cases) {
    auto node = Props({{u"capture.aspect_ratio", c.aspect}, {u"capture.frame_size", u"1920x1080"}});
    CaptureViewRects view;
    view.source = c.source;
    K_VID_PROPS format{};
    ViewRectsUpdate(node.Get(), K_VID_PROPS{}, &view, &format);
    ExpectRect(view.target, c.target);
    ExpectRect(view.area, c.source);
    ExpectRect(view.current, c.target);  // an empty current rectangle jumps
    EXPECT_DOUBLE_EQ(view.outputRate, 30.0);
  }
}

TEST(CapwinView, RequestedFormatWinsWithTheComputedPixelFormat) {
  auto node = Props({{u"capture.memory_format", u"ARGB"}});
  K_VID_PROPS requested{};
  requested.fccType = eKXCC_UYVY;
  requested.nWidth = 1280;
  requested.nHeight = 720;
  requested.dblRate = 50.0;
  CaptureViewRects view;
  view.source = R(0, 0, 1280, 720);
  K_VID_PROPS format{};
  ViewRectsUpdate(node.Get(), requested, &view, &format);
  EXPECT_EQ(format.fccType, eKXCC_RGB32);
  EXPECT_EQ(format.nWidth, 1280);
  EXPECT_EQ(format.nHeight, -720);
  EXPECT_EQ(format.nRowBytes, 1280 * 4);
  EXPECT_DOUBLE_EQ(view.outputRate, 50.0);

  requested.eVideoFormat = eKVF_Disabled;  // not usable: the properties decide
  ViewRectsUpdate(node.Get(), requested, &view, &format);
  EXPECT_EQ(format.nWidth, 1920);
  EXPECT_DOUBLE_EQ(view.outputRate, 30.0);
}

TEST(CapwinView, FocusStepsCloseTheDistanceWithoutOvershoot) {
  struct Case {
    float speed;
    RECT from, to, after;
  };
  const Case cases[] = {
      {1.0f, R(0, 0, 100, 100), R(-50, 10, 300, 90), R(-50, 10, 300, 90)},
      {0.1f, R(0, 0, 100, 100), R(-50, 10, 300, 95), R(-5, 1, 120, 99)},  // at least one pixel
      {0.05f, R(0, 0, 100, 100), R(-50, 10, 300, 95), R(-5, 1, 120, 99)},  // limited to 0.1
      {7.0f, R(0, 0, 100, 100), R(-50, 10, 300, 95), R(-50, 10, 300, 95)},  // limited to 1.0
      {0.5f, R(0, 0, 100, 100), R(0, 0, 100, 100), R(0, 0, 100, 100)},
  };
  for (const Case& c : cases) {
    RECT cur = c.from;
    FocusStep(c.speed, &cur, c.to);
    ExpectRect(cur, c.after);
  }
  // Reaches the target in a finite number of turns and never passes it.
  RECT cur = R(0, 0, 100, 100);
  const RECT to = R(-333, -7, 1001, 555);
  int turns = 0;
  while ((cur.left != to.left || cur.top != to.top || cur.right != to.right || cur.bottom != to.bottom) &&
         turns < 1000) {
    FocusStep(0.2f, &cur, to);
    EXPECT_GE(cur.left, to.left);
    EXPECT_GE(cur.top, to.top);
    EXPECT_LE(cur.right, to.right);
    EXPECT_LE(cur.bottom, to.bottom);
    ++turns;
  }
  EXPECT_LT(turns, 100);
}

TEST(CapwinView, LaterTurnsAnimateTowardANewWindowSize) {
  auto node = Props({{u"capture.aspect_ratio", u"stretch"}, {u"capture.focus_change_speed", u"0.5"}});
  CaptureViewRects view;
  view.source = R(0, 0, 400, 300);
  K_VID_PROPS format{};
  ViewRectsUpdate(node.Get(), K_VID_PROPS{}, &view, &format);
  ExpectRect(view.current, R(0, 0, 400, 300));
  view.source = R(0, 0, 800, 600);
  ViewRectsUpdate(node.Get(), K_VID_PROPS{}, &view, &format);
  ExpectRect(view.current, R(0, 0, 600, 450));
}

TEST(CapwinText, Deadlines) {
  struct Case {
    const char16_t* text;
    uint32_t want;
  };
  const Case cases[] = {
      {u"show", 0xFFFFFFFFu},          {u"SHOW", 0xFFFFFFFFu},        {u"hide", 0},
      {u"Hide", 0},                    {u"hide_inactive(2000)", 3000}, {u"HIDE_INACTIVE(0)", 1000},
      {u"hide_inactive()", 0xFFFFFFFFu}, {u"blink", 0xFFFFFFFFu},      {u"", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(DeadlineFromText(c.text, 1000), c.want);
}

TEST(CapwinText, WindowHandles) {
  struct Case {
    const char16_t* text;
    int64_t want;
  };
  const Case cases[] = {
      {u"none", 0}, {u"0", 0}, {u"0x400001", 0x400001}, {u"0X1f", 0x1f}, {u"4194305", 4194305},
      {u"017", 15}, {u"12abc", 12}, {u"", 0}, {u"-5", -5},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowHandleParse(c.text), c.want);
}

// The bitmap reader of the overlay pictures: only 32-bit pictures whose
// pixels lie wholly inside the data.
namespace {

std::vector<uint8_t> Bitmap(int32_t width, int32_t height, uint16_t bits, size_t pixelBytes, uint32_t offset = 54) {
  std::vector<uint8_t> b(offset + pixelBytes, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, offset);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  b[26] = 1;
  b[28] = static_cast<uint8_t>(bits);
  b[29] = static_cast<uint8_t>(bits >> 8);
  for (size_t i = offset; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

}  // namespace

TEST(CapwinBitmap, ReaderChecksBitsAndSize) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    HRESULT want;
  };
  std::vector<uint8_t> noMagic = Bitmap(4, 4, 32, 64);
  noMagic[0] = 'X';
  std::vector<uint8_t> badInfo = Bitmap(4, 4, 32, 64);
  badInfo[14] = 12;
  const Case cases[] = {
      {"4 x 4 bottom-up", Bitmap(4, 4, 32, 64), S_OK},
      {"4 x 4 top-down", Bitmap(4, -4, 32, 64), S_OK},
      {"24 bits", Bitmap(4, 4, 24, 64), E_FAIL},
      {"pixels cut short", Bitmap(4, 4, 32, 63), E_FAIL},
      {"height larger than the data", Bitmap(4, 100000, 32, 64), E_FAIL},
      {"width of the most negative value", Bitmap(INT32_MIN, 4, 32, 64), E_FAIL},
      {"offset inside the headers", Bitmap(4, 4, 32, 64, 53), E_FAIL},
      {"no BM", noMagic, E_FAIL},
      {"core header", badInfo, E_FAIL},
      {"too short", std::vector<uint8_t>(20, 0), E_FAIL},
  };
  for (const Case& c : cases) {
    caldre::capture::Image image;
    EXPECT_EQ(BitmapRead(c.data.data(), c.data.size(), &image), c.want) << c.what;
  }
  caldre::capture::Image image;
  const std::vector<uint8_t> ok = Bitmap(2, -2, 32, 16);
  ASSERT_EQ(BitmapRead(ok.data(), ok.size(), &image), S_OK);
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.At(0, 0), 0x39383736u);  // bytes 54..57 as stored
  EXPECT_EQ(ClickRadius(8), 50);
  EXPECT_EQ(ClickRadius(-1), 8);
}
