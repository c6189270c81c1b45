// The character generator through its module (activated through a manifest
// beside the test program, the runtime module beside it): its interfaces by
// slot, one property tree behind both property faces, items and their
// identifiers, records and geometry, text drawn onto frames exactly as the
// runtime's own KXPrint draws it, on a copy of the frame given, and frames
// passing unchanged once it is closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <win32/text.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>

#include "chargen.h"
#include "picturefiles.h"
#include "testsupport.h"

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

struct CharGen {
  CComPtr<IKVCharGen> cg;
  CComPtr<IKVCharGenSchedule> schedule;
  CComPtr<IKVProperties> properties;
  CComPtr<IKProps> props;
  CComPtr<IKObject> object;
  CComPtr<IKPlugin> plugin;
  CharGen() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(CoCreateInstance(CLSID_CoKVCharGen, nullptr, CLSCTX_ALL, __uuidof(IKVCharGen),
                               reinterpret_cast<void**>(&cg)),
              S_OK);
    if (!cg) return;
    cg.QueryInterface(&schedule);
    cg.QueryInterface(&properties);
    cg.QueryInterface(&props);
    cg.QueryInterface(&object);
    cg.QueryInterface(&plugin);
  }
  // Adds a text item; returns the identifier it was given.
  std::u16string AddText(const char16_t* id, const char16_t* text, LONG height, LONG color, double x, double y) {
    CComBSTR t(text), face(u"DejaVu Sans");
    CG_TEXT_PROPS p{};
    p.bsTextString = t;
    p.bsFontFace = face;
    p.nFontHeight = height;
    p.nTextColor = color;
    CComBSTR ident(id);
    EXPECT_EQ(cg->CGTextItemAdd(&p, x, y, 0, 0, &ident.m_str), S_OK);
    return Text(ident);
  }
};

CComPtr<IKXFrame> Frame(eKXCC fcc, int w, int h, BYTE fill) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = h;
  p.vidProps.dblRate = 25;
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr);
  if (f) {
    INT cb = 0;
    BYTE* v = nullptr;
    f->KXVideoGetBytes(&cb, &v);
    std::memset(v, fill, static_cast<size_t>(cb));
  }
  return f;
}

std::vector<BYTE> Bytes(IKXFrame* f) {
  INT cb = 0;
  BYTE* v = nullptr;
  f->KXVideoGetBytes(&cb, &v);
  return std::vector<BYTE>(v, v + cb);
}

// Opaque text is drawn by KXPrint once into a transparent picture and
// blended from it on every frame: the same pixels as KXPrint drawing on the
// frame itself, each byte within this much (the rounding of straightened
// colours); see-through text is KXPrint's own drawing on the frame.
constexpr int kTextTolerance = 2;

// The largest difference of two byte strings of one size (256: sizes differ).
int MaxDiff(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

// The size an item's record gives.
void ExpectSize(CharGen& g, BSTR id, LONG w, LONG h) {
  CG_ITEM_INFO info{};
  CComBSTR text;
  ASSERT_EQ(g.cg->CGItemInfoGet(id, &text, &info), S_OK);
  EXPECT_EQ(info.nWidth, w);
  EXPECT_EQ(info.nHeight, h);
}

CComPtr<IKXFrame> Processed(CharGen& g, IKXFrame* in, HRESULT* result = nullptr) {
  CComPtr<IKFrame> input;
  in->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&input));
  CComPtr<IKFrame> out;
  const HRESULT hr = g.plugin->OnMediaReceive(0, nullptr, input, &out);
  if (result) *result = hr;
  CComPtr<IKXFrame> back;
  if (out) out->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&back));
  return back;
}

TEST(CharGenModule, InterfacesBySlotAndOnePropertyTree) {
  CharGen g;
  ASSERT_TRUE(g.cg && g.schedule && g.properties && g.props && g.object && g.plugin);
  CComPtr<IKXProcess> process;
  EXPECT_EQ(g.cg.QueryInterface(&process), S_OK) << "plug-in chains pass frames to processors only";
  EXPECT_EQ(g.cg->CGReserved03(), E_NOTIMPL);
  EXPECT_EQ(g.cg->CGReserved84(), E_NOTIMPL);
  EXPECT_EQ(g.schedule->ScheduleReserved18(), E_NOTIMPL);
  CComBSTR pid;
  EXPECT_EQ(g.properties->PropertyGet(CComBSTR(u"process-id"), &pid), S_OK);
  const std::string digits = std::to_string(::getpid());
  EXPECT_EQ(Text(pid), std::u16string(digits.begin(), digits.end()));
  EXPECT_EQ(g.properties->PropertySet(CComBSTR(u"a"), CComBSTR(u"b c")), S_OK);
  CComBSTR value;
  EXPECT_EQ(g.props->PropsGet(CComBSTR(u"a"), &value), S_OK);
  EXPECT_EQ(Text(value), u"b c");
}

TEST(CharGenModule, ItemsKeepTheirIdentifiersRecordsAndGeometry) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  EXPECT_EQ(g.AddText(u"", u"one", 20, 0, 0, 0), u"item_1");
  EXPECT_EQ(g.AddText(u"Logo", u"two", 20, 0, 0, 0), u"Logo");
  EXPECT_EQ(g.AddText(u"", u"three", 20, 0, 0, 0), u"item_2");
  CComBSTR dup(u"Logo");
  CG_TEXT_PROPS p{};
  EXPECT_EQ(g.cg->CGTextItemAdd(&p, 0, 0, 0, 0, &dup.m_str), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  CComBSTR nan(u"n");
  EXPECT_EQ(g.cg->CGTextItemAdd(&p, std::nan(""), 0, 0, 0, &nan.m_str), E_INVALIDARG) << "no item half-made";
  LONG count = 0;
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 3);
  const std::u16string order[] = {u"item_1", u"Logo", u"item_2"};
  for (LONG i = 0; i < 3; ++i) {
    CComBSTR id;
    EXPECT_EQ(g.cg->CGItemIdentGet(i, &id), S_OK);
    EXPECT_EQ(Text(id), order[i]);
  }
  LONG index = -1;
  EXPECT_EQ(g.cg->CGItemFind(CComBSTR(u"logo"), &index), S_FALSE) << "exact comparison";
  EXPECT_EQ(g.cg->CGItemFind(CComBSTR(u"Logo"), &index), S_OK);
  EXPECT_EQ(index, 1);
  // Size through the record: only with the flag at byte 72.
  CComBSTR logo(u"Logo");
  EXPECT_EQ(g.cg->CGItemSizeSet(logo, 320, 240, 0, 0), S_OK);
  CG_ITEM_INFO info{};
  const auto read = [&] {
    CComBSTR text;
    return g.cg->CGItemInfoGet(logo, &text, &info);
  };
  EXPECT_EQ(read(), S_OK);
  EXPECT_EQ(info.nWidth, 320);
  EXPECT_EQ(info.nHeight, 240);
  EXPECT_EQ(info.bShown, 0);
  info.nWidth = 100;
  EXPECT_EQ(g.cg->CGItemInfoSet(logo, &info, 0), S_OK);
  EXPECT_EQ(read(), S_OK);
  EXPECT_EQ(info.nWidth, 320) << "no flag, no new size";
  info.nWidth = 100;
  info.bSizeChanged = 1;
  EXPECT_EQ(g.cg->CGItemInfoSet(logo, &info, 0), S_OK);
  EXPECT_EQ(read(), S_OK);
  EXPECT_EQ(info.nWidth, 100);
  EXPECT_EQ(g.cg->CGItemShow(logo, 1, 0), S_OK);
  EXPECT_EQ(read(), S_OK);
  EXPECT_EQ(info.bShown, 1);
  // Anchors stored and reported as given.
  EXPECT_EQ(g.cg->CGItemAnchorSet(logo, 10, 5), S_OK);
  LONG item = 0, screen = 0;
  EXPECT_EQ(g.cg->CGItemAnchorGet(logo, &item, &screen), S_OK);
  EXPECT_EQ(item, 10);
  EXPECT_EQ(screen, 5);
  // Bad values change nothing; unknown items are refused.
  EXPECT_EQ(g.cg->CGItemPositionSet(logo, 1e300, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemSizeSet(logo, -1, 10, 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemShow(logo, 1, -5), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemShow(CComBSTR(u"none"), 1, 0), E_INVALIDARG);
  CComBSTR result;
  EXPECT_EQ(g.cg->CGItemFlashCall(logo, CComBSTR(u"f()"), &result), E_NOTIMPL) << "calls reach page items only";
  // Text records come back with texts the caller owns.
  CG_TEXT_PROPS back{};
  EXPECT_EQ(g.cg->CGTextPropsGet(logo, &back), S_OK);
  EXPECT_EQ(Text(back.bsTextString), u"two");
  EXPECT_EQ(back.nFontHeight, 20);
  SysFreeString(back.bsTextString);
  SysFreeString(back.bsFontFace);
  // A ticker's content: "remove-all" replaces, other modes append; the
  // record's text is the content.
  CComBSTR ticker(u"news");
  EXPECT_EQ(g.cg->CGTickerAdd(CComBSTR(u"<cg-item><ticker type='a' speed='-3.0'/></cg-item>"), 0, 0, 0, 0, 0, 0,
                              &ticker.m_str),
            S_OK);
  EXPECT_EQ(g.cg->CGTickerContentAdd(ticker, CComBSTR(u"one"), CComBSTR(u"remove-all")), S_OK);
  EXPECT_EQ(g.cg->CGTickerContentAdd(ticker, CComBSTR(u" two"), CComBSTR(u"add")), S_OK);
  CComBSTR content;
  EXPECT_EQ(g.cg->CGItemInfoGet(ticker, &content, &info), S_OK);
  EXPECT_EQ(Text(content), u"one two");
  EXPECT_EQ(g.cg->CGTickerContentAdd(ticker, CComBSTR(u"three"), CComBSTR(u"remove-all")), S_OK);
  content.Empty();
  EXPECT_EQ(g.cg->CGItemInfoGet(ticker, &content, &info), S_OK);
  EXPECT_EQ(Text(content), u"three");
  EXPECT_EQ(g.cg->CGTickerContentAdd(logo, CComBSTR(u"x"), CComBSTR(u"add")), E_NOTIMPL) << "tickers only";
  // Timelines keep their entries.
  CG_SCHEDULE_TIMES times{1, 0.5, 3, 0.5, 1};
  EXPECT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"t"), logo, nullptr, &times), S_OK);
  EXPECT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"t"), CComBSTR(u"none"), nullptr, &times), E_INVALIDARG);
  EXPECT_EQ(g.schedule->ScheduleCountGet(CComBSTR(u"t"), &count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(g.schedule->ScheduleItemRemove(CComBSTR(u"t"), 0), S_OK);
  EXPECT_EQ(g.schedule->ScheduleItemRemove(CComBSTR(u"t"), 0), E_INVALIDARG);
}

TEST(CharGenPlacement, AnchorPointFromTheScreensAnchorPoint) {
  struct Case {
    LONG item, screen;
    double left, top;
  } cases[] = {
      {5, 5, 10, 20},                          // top-left item at top-left screen, offsets inwards
      {10, 10, 1920 - 10 - 100, 1080 - 20 - 50},  // bottom-right at bottom-right
      {0, 0, 960 + 10 - 50, 540 + 20 - 25},    // centred
      {6, 4, 960 + 10 - 100, 20},              // top-right item at top centre
  };
  for (const Case& k : cases) {
    const kvcg::ItemBox b = kvcg::PlaceItem(10, 20, 100, 50, k.item, k.screen, 1920, 1080);
    EXPECT_EQ(b.left, k.left) << k.item << "/" << k.screen;
    EXPECT_EQ(b.top, k.top) << k.item << "/" << k.screen;
  }
}

// Text lands exactly where and as KXPrint draws it, on a copy; the frame
// given is never touched; hidden items and a closed generator pass frames.
TEST(CharGenModule, TextIsDrawnAsThePrintOfTheRuntimeOnACopy) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  for (const eKXCC fcc : {eKXCC_UYVY, eKXCC_ARGB32}) {
    CComPtr<IKXFrame> in = Frame(fcc, 160, 90, 0x40);  // a 4k+2 height
    ASSERT_TRUE(in);
    const std::vector<BYTE> before = Bytes(in);
    const std::u16string made = g.AddText(u"", u"Caldre", 24, static_cast<LONG>(0xFF2080F0), 12, 30);
    CComBSTR id(made.c_str());
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Processed(g, in, &hr).p, in.p) << "nothing shown: the frame passes";
    EXPECT_EQ(g.cg->CGItemAnchorSet(id, 5, 5), S_OK);
    EXPECT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
    CComPtr<IKXFrame> out = Processed(g, in, &hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(out);
    EXPECT_NE(out.p, in.p);
    EXPECT_EQ(Bytes(in), before) << "the frame given stays as it was";
    // The runtime's own drawing of the same text at the same place.
    CComPtr<IKXFrame> expected;
    ASSERT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
    KX_RECT at{12, 30, 0, 0, eKXRT_Absolute};
    ASSERT_EQ(expected->KXPrint(CComBSTR(u"Caldre"), -24, &at, eKXTF_TopLeft,
                                CComBSTR(u"color=0xFF2080F0 face='DejaVu Sans'")),
              S_OK);
    EXPECT_LE(MaxDiff(Bytes(out), Bytes(expected)), kTextTolerance) << fcc;
    EXPECT_NE(Bytes(out), before);
    // Drawn once, kept: a new text, and an odd column (the other cut of a
    // pixel pair), are drawn anew.
    CG_TEXT_PROPS props{};
    ASSERT_EQ(g.cg->CGTextPropsGet(id, &props), S_OK);
    SysFreeString(props.bsTextString);
    props.bsTextString = SysAllocString(u"Other");
    ASSERT_EQ(g.cg->CGTextPropsSet(id, &props, 0, 0), S_OK);
    SysFreeString(props.bsTextString);
    SysFreeString(props.bsFontFace);
    for (const double x : {12.0, 13.0, 13.0, 14.0}) {
      SCOPED_TRACE(x);
      ASSERT_EQ(g.cg->CGItemPositionSet(id, x, 31, 0, 0), S_OK);
      CComPtr<IKXFrame> moved = Processed(g, in), again;
      ASSERT_TRUE(moved);
      ASSERT_EQ(in->KXClone(&again, eKFC_Full, eKXCC_Default), S_OK);
      KX_RECT to{x, 31, 0, 0, eKXRT_Absolute};
      ASSERT_EQ(again->KXPrint(CComBSTR(u"Other"), -24, &to, eKXTF_TopLeft,
                               CComBSTR(u"color=0xFF2080F0 face='DejaVu Sans'")),
                S_OK);
      EXPECT_LE(MaxDiff(Bytes(moved), Bytes(again)), kTextTolerance) << fcc;
    }
    EXPECT_EQ(g.cg->CGItemDelete(id, 0), S_OK);
  }
  // Closed: frames pass and nothing is held.
  g.AddText(u"x", u"x", 20, 0, 0, 0);
  EXPECT_EQ(g.cg->CGItemShow(CComBSTR(u"x"), 1, 0), S_OK);
  EXPECT_EQ(g.object->ObjectClose(), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 64, 34, 0x10);
  HRESULT hr = E_FAIL;
  CComPtr<IKXFrame> out = Processed(g, in, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(out.p, in.p);
  LONG count = -1;
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 0);
}

// Fades run over the passing frames (25 per second: 40 ms each): 200 ms in
// is five frames of a fifth more alpha each, 80 ms out two frames, after
// which the item is hidden and frames pass.
TEST(CharGenModule, FadesOverTheFramesThatPass) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  g.AddText(u"f", u"Fade", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
  CComBSTR id(u"f");
  ASSERT_EQ(g.cg->CGItemAnchorSet(id, 5, 5), S_OK);
  ASSERT_EQ(g.cg->CGItemShow(id, 1, 200), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 128, 66, 0x20);
  const auto expectAlpha = [&](int alpha) {
    HRESULT hr = E_FAIL;
    CComPtr<IKXFrame> out = Processed(g, in, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(out);
    if (alpha == 0) {
      EXPECT_EQ(out.p, in.p);
      return;
    }
    CComPtr<IKXFrame> expected;
    ASSERT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
    KX_RECT at{8, 8, 0, 0, eKXRT_Absolute};
    char extra[64];
    std::snprintf(extra, sizeof extra, "color=0x%02X2080F0 face='DejaVu Sans'", alpha);
    const std::string e(extra);
    ASSERT_EQ(expected->KXPrint(CComBSTR(u"Fade"), -20, &at, eKXTF_TopLeft,
                                CComBSTR(std::u16string(e.begin(), e.end()).c_str())),
              S_OK);
    EXPECT_LE(MaxDiff(Bytes(out), Bytes(expected)), kTextTolerance) << alpha;
  };
  for (int alpha : {51, 102, 153, 204, 255, 255}) expectAlpha(alpha);
  ASSERT_EQ(g.cg->CGItemShow(id, 0, 80), S_OK);
  CG_ITEM_INFO info{};
  CComBSTR text;
  ASSERT_EQ(g.cg->CGItemInfoGet(id, &text, &info), S_OK);
  EXPECT_EQ(info.bShown, 1) << "shown until its fade out ends";
  for (int alpha : {128, 0, 0}) expectAlpha(alpha);
  text.Empty();
  ASSERT_EQ(g.cg->CGItemInfoGet(id, &text, &info), S_OK);
  EXPECT_EQ(info.bShown, 0);
}

// A picture item: loaded at its add (regular files only), its size the
// picture's, drawn at its anchor point with the item's alpha exactly as the
// runtime's own overlay draws it.
TEST(CharGenModule, PicturesAtTheirAnchorSizeAndAlpha) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  const std::string dir = caldre::test::MakeTempDir("cgpic");
  CComPtr<IKXFrame> picture = Frame(eKXCC_ARGB32, 20, 10, 0x80);
  CComPtr<IKFrame> pictureFrame;
  picture->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&pictureFrame));
  const std::string path = dir + "/logo.png";
  const CComBSTR file(std::u16string(path.begin(), path.end()).c_str());
  ASSERT_EQ(pictureFrame->FrameVideoSaveToFile(file), S_OK);
  CComBSTR id(u"logo");
  ASSERT_EQ(g.cg->CGItemAdd(file, 30, 12, 0, 0, &id.m_str), S_OK);
  ExpectSize(g, id, 20, 10);
  EXPECT_EQ(g.cg->CGItemAnchorSet(id, 10, 10), S_OK);  // bottom right at the bottom right
  EXPECT_EQ(g.cg->CGItemAlphaSet(id, 128, 0), S_OK);
  EXPECT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 160, 90, 0x40);
  HRESULT hr = E_FAIL;
  CComPtr<IKXFrame> out = Processed(g, in, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(out);
  CComPtr<IKXFrame> loaded, expected;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromFile(file, &loaded, nullptr), S_OK);
  ASSERT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
  ASSERT_EQ(expected->KXOverlay(loaded, nullptr, 160 - 30 - 20, 90 - 12 - 10, 128 / 255.0, nullptr, nullptr), S_OK);
  EXPECT_EQ(Bytes(out), Bytes(expected));
  EXPECT_NE(Bytes(out), Bytes(in));
  // Paths that are no pictures make no item.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const std::string fifo = dir + "/fifo", missing = dir + "/none.png", folder = dir;
  for (const std::string& bad : {fifo, missing, folder}) {
    CComBSTR none(u"");
    EXPECT_TRUE(FAILED(g.cg->CGItemAdd(CComBSTR(std::u16string(bad.begin(), bad.end()).c_str()), 0, 0, 0, 0,
                                       &none.m_str)))
        << bad;
  }
  LONG count = 0;
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 1);
}

// A ticker's strip along the bottom of the picture (its width, a tenth of
// its height, at least 16 rows, unless sized): the content enters at the
// right edge and crawls by the description's speed each frame, so each
// frame's strip is the previous one moved left by that many pixels; the
// rows above it stay as they were; content with markup characters is drawn
// as plain text; once past, it enters again.
TEST(CharGenTicker, CrawlsByItsSpeedEachFrame) {
  struct Case {
    eKXCC fcc;
    int width, bytes;  // bytes per pixel
  };
  for (const Case& c : {Case{eKXCC_UYVY, 160, 2}, Case{eKXCC_ARGB32, 161, 4}}) {  // 4k+2 height, an odd width
    SCOPED_TRACE(c.width);
    CharGen g;
    ASSERT_TRUE(g.cg);
    CComBSTR id(u"");
    ASSERT_EQ(g.cg->CGTickerAdd(CComBSTR(u"<cg-item><ticker type='a' speed='-4.0'/><default-text face='DejaVu Sans' "
                                         u"color='0xFF2080F0'/></cg-item>"),
                                0, 0, 0, 0, 0, 0, &id.m_str),
              S_OK);
    ASSERT_EQ(g.cg->CGTickerContentAdd(id, CComBSTR(u"Caldre <news> & more"), CComBSTR(u"remove-all")), S_OK);
    ASSERT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
    // The strip's rows in memory (BGRA of a positive height is stored bottom-up).
    const int h = 90, stride = c.width * c.bytes;
    const int top = c.fcc == eKXCC_ARGB32 ? 0 : h - 16, end = top + 16;
    CComPtr<IKXFrame> in = Frame(c.fcc, c.width, h, 0x40);
    const std::vector<BYTE> before = Bytes(in);
    // The leftmost column of the strip that differs from the frame given.
    const auto firstInk = [&](const std::vector<BYTE>& b) {
      int first = c.width;
      for (int y = top; y < end; ++y)
        for (int x = 0; x < c.width; ++x)
          if (std::memcmp(&b[y * stride + x * c.bytes], &before[y * stride + x * c.bytes], c.bytes) != 0)
            first = std::min(first, x);
      return first;
    };
    std::vector<std::vector<BYTE>> frames;
    for (int n = 1; n <= 30; ++n) {
      HRESULT hr = E_FAIL;
      CComPtr<IKXFrame> out = Processed(g, in, &hr);
      ASSERT_EQ(hr, S_OK);
      ASSERT_TRUE(out);
      frames.push_back(Bytes(out));
      const std::vector<BYTE>& b = frames.back();
      const size_t from = static_cast<size_t>(top == 0 ? end : 0) * stride, to = from + (h - 16) * stride;
      ASSERT_TRUE(std::equal(b.begin() + from, b.begin() + to, before.begin() + from)) << "above the strip, frame " << n;
      EXPECT_GE(firstInk(b), c.width - 4 * n) << "entered from the right edge, frame " << n;
    }
    EXPECT_LT(firstInk(frames.back()), c.width - 60) << "the content is drawn, markup characters and all";
    for (size_t n = 1; n < frames.size(); ++n)
      for (int y = top; y < end; ++y)
        ASSERT_EQ(0, std::memcmp(&frames[n][y * stride], &frames[n - 1][y * stride + 4 * c.bytes],
                                 static_cast<size_t>(stride - 4 * c.bytes)))
            << "frame " << n + 1 << " row " << y << " is the previous one moved 4 pixels left";
    // Past the left edge it enters again at the right.
    bool passed = false, again = false;
    for (int n = 0; n < 2000 && !again; ++n) {
      const std::vector<BYTE> b = Bytes(Processed(g, in));
      const int first = firstInk(b);
      if (first == c.width) passed = true;
      else if (passed) again = first >= c.width - 4;
    }
    EXPECT_TRUE(again);
  }
}

// The description's background colours fill the strip from top to bottom
// (the second colour in the middle row); descriptions that are no ticker
// make no item.
TEST(CharGenTicker, BackgroundAndDescriptions) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  CComBSTR id(u"strip");
  ASSERT_EQ(g.cg->CGTickerAdd(CComBSTR(u"<cg-item><ticker type='a' speed='-2.0'/><graphics color='Red-Blue-Red'/>"
                                       u"<default-text face='DejaVu Sans' color='White'/></cg-item>"),
                              0, 0, 0, 0, 0, 0, &id.m_str),
            S_OK);
  ASSERT_EQ(g.cg->CGItemSizeSet(id, 0, 17, 0, 0), S_OK);
  ASSERT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_ARGB32, 101, 50, 0x40);
  const std::vector<BYTE> out = Bytes(Processed(g, in));
  ASSERT_EQ(out.size(), 101u * 50 * 4);
  const auto pixel = [&](int x, int y) {  // y from the top (stored bottom-up)
    const BYTE* p = &out[(static_cast<size_t>(49 - y) * 101 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(0, 32), (std::vector<int>{0x40, 0x40, 0x40})) << "above the strip";
  EXPECT_EQ(pixel(0, 33), (std::vector<int>{0, 0, 0xFF})) << "top row red (B, G, R)";
  EXPECT_EQ(pixel(50, 33 + 8), (std::vector<int>{0xFF, 0, 0})) << "middle row blue";
  EXPECT_EQ(pixel(100, 49), (std::vector<int>{0, 0, 0xFF})) << "bottom row red";

  for (const char16_t* bad : {u"", u"plain words", u"<other/>", u"<ticker speed='-3.0'/>"}) {
    CComBSTR none(u"");
    EXPECT_EQ(g.cg->CGTickerAdd(CComBSTR(bad), 0, 0, 0, 0, 0, 0, &none.m_str), E_INVALIDARG) << caldre::Utf16ToUtf8(bad);
  }
  // Speeds that are no number or huge stay drawable.
  for (const char16_t* odd : {u"<cg-item><ticker speed='-nan.0'/></cg-item>", u"<cg-item><ticker speed='-1e300'/></cg-item>"}) {
    CComBSTR made(u"");
    ASSERT_EQ(g.cg->CGTickerAdd(CComBSTR(odd), 0, 0, 0, 0, 0, 0, &made.m_str), S_OK);
    ASSERT_EQ(g.cg->CGTickerContentAdd(made, CComBSTR(u"x"), CComBSTR(u"remove-all")), S_OK);
    ASSERT_EQ(g.cg->CGItemShow(made, 1, 0), S_OK);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(Bytes(Processed(g, in)).size(), out.size());
    ASSERT_EQ(g.cg->CGItemDelete(made, 0), S_OK);
  }
  LONG count = 0;
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 1);
}

// What a text item drawn at (x, y) with that alpha of its colour 0xFF2080F0
// looks like on the frame given (0: the frame unchanged).
std::vector<BYTE> TextDrawn(IKXFrame* in, const char16_t* text, double x, double y, int alpha) {
  CComPtr<IKXFrame> expected;
  EXPECT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
  if (!expected) return {};
  if (alpha > 0) {
    KX_RECT at{x, y, 0, 0, eKXRT_Absolute};
    char extra[64];
    std::snprintf(extra, sizeof extra, "color=0x%02X2080F0 face='DejaVu Sans'", alpha);
    const std::string e(extra);
    EXPECT_EQ(expected->KXPrint(CComBSTR(text), -20, &at, eKXTF_TopLeft,
                                CComBSTR(std::u16string(e.begin(), e.end()).c_str())),
              S_OK);
  }
  return Bytes(expected);
}

// Timelines and displays on the time line of the passing frames (25 per
// second, 40 ms each): an entry fires on the first frame its time in has
// reached, shows for its show time and ramps out; the start moves the
// clock, a cycle starts it over; a display ramps in, shows and ramps out;
// a scheduled display finds its item when its time comes; moving items go
// their speed each second.
TEST(CharGenTimelines, RunOnTheFramesThatPass) {
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 130, 66, 0x20);  // 4k+2 height
  const auto run = [&](CharGen& g, int frames) {
    std::string drawn;
    for (int n = 0; n < frames; ++n) {
      CComPtr<IKXFrame> out = Processed(g, in);
      drawn += out && Bytes(out) != Bytes(in) ? 'x' : '.';
    }
    return drawn;
  };
  struct Case {
    const char* name;
    CG_SCHEDULE_TIMES times;
    double start, cycle;
    const char* drawn;  // frame by frame
  };
  const Case cases[] = {
      {"at 80 ms for 120 ms", {0.08, 0, 0.12, 0, 1}, 0, 0, "..xxx......."},
      {"a start 40 ms back", {0.08, 0, 0.12, 0, 1}, -0.04, 0, "...xxx......"},
      {"a start 40 ms on", {0.08, 0, 0.12, 0, 0}, 0.04, 0, ".xxx........"},
      {"cycling every 200 ms", {0.08, 0, 0.08, 0, 1}, 0, 0.2, "..xx...xx...xx.."},
      {"shown until hidden", {0, 0, 0, 0, 1}, 0, 0, "xxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CharGen g;
    ASSERT_TRUE(g.cg);
    g.AddText(u"t", u"Time", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
    CComBSTR tl(u"main"), id(u"t");
    ASSERT_EQ(g.schedule->ScheduleItemAdd(tl, id, CComBSTR(u""), &c.times), S_OK);
    EXPECT_EQ(run(g, 2), "..") << "nothing before the start";
    ASSERT_EQ(g.schedule->ScheduleStart(tl, c.start, c.cycle, 0), S_OK);
    EXPECT_EQ(run(g, static_cast<int>(std::strlen(c.drawn))), c.drawn);
  }
  {
    // A hide entry ramps out; stopping the others ends a cycling timeline.
    CharGen g;
    g.AddText(u"t", u"Time", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
    CComBSTR id(u"t");
    const CG_SCHEDULE_TIMES show{0, 0, 0, 0, 1}, hide{0.08, 0, 0, 0.08, -1}, again{0.04, 0, 0.04, 0, 1};
    ASSERT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"a"), id, nullptr, &show), S_OK);
    ASSERT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"a"), id, nullptr, &hide), S_OK);
    ASSERT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"b"), id, nullptr, &again), S_OK);
    ASSERT_EQ(g.schedule->ScheduleStart(CComBSTR(u"b"), 0, 0.12, 0), S_OK);
    ASSERT_EQ(g.schedule->ScheduleStart(CComBSTR(u"a"), 0, 0, 1), S_OK);
    EXPECT_EQ(run(g, 8), "xxx.....") << "shown, from 80 ms ramping out (half, then gone); b stopped";
  }
  {
    // A display: 80 ms in, 80 ms shown, 80 ms out.
    CharGen g;
    g.AddText(u"d", u"Show", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
    CComBSTR id(u"d");
    ASSERT_EQ(g.cg->CGItemAnchorSet(id, 5, 5), S_OK);
    ASSERT_EQ(g.cg->CGItemDisplay(id, nullptr, 0.08, 0.08, 0.08), S_OK);
    for (int alpha : {128, 255, 255, 255, 128, 0, 0})
      EXPECT_LE(MaxDiff(Bytes(Processed(g, in)), TextDrawn(in, u"Show", 8, 8, alpha)), kTextTolerance) << alpha;
    ASSERT_EQ(g.cg->CGItemDisplay(id, nullptr, 0, 0, 0), S_OK);
    EXPECT_LE(MaxDiff(Bytes(Processed(g, in)), TextDrawn(in, u"Show", 8, 8, 255)), kTextTolerance)
        << "shown until hidden";
    ASSERT_EQ(g.cg->CGItemDisplay(id, nullptr, -0.0, 0, 0), S_OK);
    EXPECT_EQ(Bytes(Processed(g, in)), Bytes(in)) << "a negative ramp hides";
    // Moving: 250 pixels a second rightwards, 10 a frame.
    const CG_MOVEMENT move{250, -25};
    ASSERT_EQ(g.cg->CGItemMovementSet(id, &move), S_OK);
    ASSERT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
    for (int n = 0; n < 3; ++n)
      EXPECT_LE(MaxDiff(Bytes(Processed(g, in)), TextDrawn(in, u"Show", 8 + 10 * n, 8 - n, 255)), kTextTolerance)
          << n;
  }
  {
    // A scheduled display waits its time in and finds an item added since.
    CharGen g;
    const CG_SCHEDULE_TIMES later{0.08, 0, 0.04, 0, 1};
    ASSERT_EQ(g.schedule->ScheduleItemDisplay(CComBSTR(u"late"), 1, nullptr, &later), S_OK);
    g.AddText(u"late", u"Late", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
    EXPECT_EQ(run(g, 6), "..x...");
  }
  // Bad times and unknown timelines change nothing.
  CharGen g;
  g.AddText(u"t", u"Time", 20, static_cast<LONG>(0xFF2080F0), 8, 8);
  const CG_SCHEDULE_TIMES nan{std::nan(""), 0, 0, 0, 1}, huge{1e300, 0, 0, 0, 1};
  for (const CG_SCHEDULE_TIMES* bad : {&nan, &huge}) {
    EXPECT_EQ(g.schedule->ScheduleItemAdd(CComBSTR(u"x"), CComBSTR(u"t"), nullptr, bad), E_INVALIDARG);
    EXPECT_EQ(g.schedule->ScheduleItemDisplay(CComBSTR(u"t"), 0, nullptr, bad), E_INVALIDARG);
  }
  EXPECT_EQ(g.schedule->ScheduleStart(CComBSTR(u"none"), 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.schedule->ScheduleStart(CComBSTR(u"x"), std::nan(""), 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemDisplay(CComBSTR(u"t"), nullptr, std::nan(""), 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemDisplay(CComBSTR(u"none"), nullptr, 0, 0, 0), E_INVALIDARG);
  LONG count = -1;
  EXPECT_EQ(g.schedule->ScheduleCountGet(CComBSTR(u"x"), &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(run(g, 2), "..");
}

// Projects: items and timelines from a file of ours, added at once or not at
// all; the parameters choose items, timelines or both, "clear" replaces.
TEST(CharGenProjects, LoadItemsAndTimelines) {
  const std::string dir = caldre::test::MakeTempDir("cgproject");
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return CComBSTR(std::u16string(path.begin(), path.end()).c_str());
  };
  CComPtr<IKXFrame> picture = Frame(eKXCC_ARGB32, 12, 6, 0x80);
  CComPtr<IKFrame> pf;
  picture->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&pf));
  const std::string png = dir + "/p.png";
  ASSERT_EQ(pf->FrameVideoSaveToFile(CComBSTR(std::u16string(png.begin(), png.end()).c_str())), S_OK);
  const CComBSTR project = write(
      "show.xml", "<cg-project>"
                  "<item id='t' type='text' text='Time' face='DejaVu Sans' height='20' color='0xFF2080F0' x='8' y='8'"
                  " item-anchor='5' screen-anchor='5'/>"
                  "<item id='p' type='picture' src='" + png + "' x='4' y='4' alpha='128'/>"
                  "<item id='k' type='ticker' speed='-3' background='Red-Blue' content='news' show='true'/>"
                  "<timeline id='main'><entry item='t' in='0.04' show='0.04' show-hide='1'/></timeline>"
                  "</cg-project>");
  CharGen g;
  ASSERT_TRUE(g.cg);
  ASSERT_EQ(g.cg->CGLoad(project, 0, nullptr), S_OK);
  LONG count = 0;
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 3);
  CG_ITEM_INFO info{};
  CComBSTR text;
  ASSERT_EQ(g.cg->CGItemInfoGet(CComBSTR(u"p"), &text, &info), S_OK);
  EXPECT_EQ(info.nWidth, 12);
  EXPECT_EQ(info.nHeight, 6);
  EXPECT_EQ(g.schedule->ScheduleCountGet(CComBSTR(u"main"), &count), S_OK);
  EXPECT_EQ(count, 1);
  // The text item on its timeline: drawn on the second frame only, exactly
  // as the runtime prints it (the ticker at the bottom, away from it).
  ASSERT_EQ(g.cg->CGItemDelete(CComBSTR(u"k"), 0), S_OK);
  ASSERT_EQ(g.schedule->ScheduleStart(CComBSTR(u"main"), 0, 0, 0), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 130, 66, 0x20);
  EXPECT_EQ(Bytes(Processed(g, in)), Bytes(in));
  EXPECT_LE(MaxDiff(Bytes(Processed(g, in)), TextDrawn(in, u"Time", 8, 8, 255)), kTextTolerance);
  EXPECT_EQ(Bytes(Processed(g, in)), Bytes(in));

  // Timelines only, replacing the kept ones; items only, replacing the items.
  ASSERT_EQ(g.cg->CGLoad(project, 1, CComBSTR(u"<param load-items='false' load-compositions='false' "
                                               u"load-schedule='true'/>")),
            S_OK);
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(g.schedule->ScheduleCountGet(CComBSTR(u"main"), &count), S_OK);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(g.cg->CGLoad(project, 1, CComBSTR(u"<param load-schedule='false'/>")), S_OK);
  EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(g.cg->CGLoad(project, 0, nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) << "the items are there";

  // Hostile projects change nothing.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const std::string fifo = dir + "/fifo";
  const CComBSTR bad[] = {
      CComBSTR(std::u16string(fifo.begin(), fifo.end()).c_str()),
      write("missing-picture.xml", "<cg-project><item id='n' type='text'/><item id='q' type='picture' src='" + dir +
                                       "/none.png'/></cg-project>"),
      write("other.xml", "<scene><item id='n' type='text'/></scene>"),
      write("twice.xml", "<cg-project><item id='n' type='text'/><item id='n' type='text'/></cg-project>"),
      write("kind.xml", "<cg-project><item id='n' type='sound'/></cg-project>"),
      write("noid.xml", "<cg-project><item type='text'/></cg-project>"),
      write("huge.xml", "<cg-project><item id='n' type='text' x='1e300'/></cg-project>"),
      write("unknown.xml", "<cg-project><timeline id='x'><entry item='none'/></timeline></cg-project>"),
      write("times.xml", "<cg-project><item id='n' type='text'/><timeline id='x'><entry item='n' in='1e300'/>"
                         "</timeline></cg-project>"),
      write("big.xml", "<cg-project>" + std::string(5 << 20, ' ') + "</cg-project>"),
  };
  for (const CComBSTR& path : bad) {
    EXPECT_TRUE(FAILED(g.cg->CGLoad(path, 1, nullptr))) << caldre::Utf16ToUtf8(Text(path));
    EXPECT_EQ(g.cg->CGItemsCountGet(&count), S_OK);
    EXPECT_EQ(count, 3);
  }
  EXPECT_EQ(g.schedule->ScheduleCountGet(CComBSTR(u"main"), &count), S_OK);
  EXPECT_EQ(count, 1);
}

// Items added, shown, moved and deleted while frames pass: every frame comes
// back whole (a copy, or the frame itself), nothing is torn.
// A picture of w x h whose every pixel differs (so a scaled or misplaced
// picture shows), saved as PNG; its path.
std::string GradientPicture(const std::string& dir, const char* name, int w, int h) {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_ARGB32;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = -h;
  std::vector<BYTE> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      BYTE* q = &px[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = static_cast<BYTE>(x * 11), q[1] = static_cast<BYTE>(y * 23), q[2] = static_cast<BYTE>(200 - x * 5);
      q[3] = static_cast<BYTE>(120 + (x + y) % 136);
    }
  CComPtr<IKXFrame> f;
  EXPECT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&p, px.data(), 0, nullptr, &f, nullptr), S_OK);
  CComPtr<IKFrame> kf;
  f->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&kf));
  const std::string path = dir + "/" + name;
  EXPECT_EQ(kf->FrameVideoSaveToFile(CComBSTR(std::u16string(path.begin(), path.end()).c_str())), S_OK);
  return path;
}

// An animated GIF of w x h: one picture per palette index (0 red, 1 blue,
// 2 green), each with its delay in hundredths of a second, looping. The
// pixel data is coded with a clear code before each literal, so every code
// stays 3 bits wide.
std::vector<uint8_t> AnimatedGif(int w, int h, const std::vector<std::pair<int, int>>& pictures) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  const auto le16 = [&](int v) {
    g.push_back(static_cast<uint8_t>(v & 0xFF));
    g.push_back(static_cast<uint8_t>(v >> 8));
  };
  le16(w);
  le16(h);
  g.insert(g.end(), {0xF1, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 255});
  const char loop[] = "NETSCAPE2.0";
  g.insert(g.end(), {0x21, 0xFF, 0x0B});
  g.insert(g.end(), loop, loop + 11);
  g.insert(g.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
  for (const auto& [index, delay] : pictures) {
    g.insert(g.end(), {0x21, 0xF9, 0x04, 0x00});
    le16(delay);
    g.insert(g.end(), {0x00, 0x00, 0x2C, 0, 0, 0, 0});
    le16(w);
    le16(h);
    g.insert(g.end(), {0x00, 0x02});
    std::vector<uint8_t> data;
    uint32_t bits = 0;
    int count = 0;
    const auto code = [&](uint32_t c) {
      bits |= c << count;
      count += 3;
      while (count >= 8) {
        data.push_back(static_cast<uint8_t>(bits & 0xFF));
        bits >>= 8;
        count -= 8;
      }
    };
    for (int i = 0; i < w * h; ++i) {
      code(4);
      code(static_cast<uint32_t>(index));
    }
    code(5);
    if (count > 0) data.push_back(static_cast<uint8_t>(bits & 0xFF));
    for (size_t at = 0; at < data.size(); at += 255) {
      const size_t n = std::min<size_t>(255, data.size() - at);
      g.push_back(static_cast<uint8_t>(n));
      g.insert(g.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    g.push_back(0);
  }
  g.push_back(0x3B);
  return g;
}

// A picture sized otherwise is drawn scaled: exactly the runtime's own
// conversion of the picture to that size, blended at the anchor, for a
// size set directly, one given by the record's size flag (odd sizes, a 4k+2
// frame height), and at its own size again the picture as it is.
TEST(CharGenPictures, ScaledToTheItemsSize) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  const std::string dir = caldre::test::MakeTempDir("cgscale");
  const std::string path = GradientPicture(dir, "grad.png", 20, 10);
  const CComBSTR file(std::u16string(path.begin(), path.end()).c_str());
  CComBSTR id(u"pic");
  ASSERT_EQ(g.cg->CGItemAdd(file, 7, 5, 0, 0, &id.m_str), S_OK);
  ASSERT_EQ(g.cg->CGItemAnchorSet(id, 5, 5), S_OK);  // top left at the top left
  ASSERT_EQ(g.cg->CGItemAlphaSet(id, 200, 0), S_OK);
  ASSERT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
  CComPtr<IKXFrame> loaded;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromFile(file, &loaded, nullptr), S_OK);
  struct Case {
    int w, h;
    bool byRecord;
  };
  for (const Case& c : {Case{41, 31, false}, Case{13, 7, true}, Case{20, 10, false}, Case{60, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    if (c.byRecord) {
      CG_ITEM_INFO info{};
      CComBSTR text;
      ASSERT_EQ(g.cg->CGItemInfoGet(id, &text, &info), S_OK);
      info.nWidth = c.w;
      info.nHeight = c.h;
      info.bSizeChanged = 1;
      ASSERT_EQ(g.cg->CGItemInfoSet(id, &info, 0), S_OK);
    } else {
      ASSERT_EQ(g.cg->CGItemSizeSet(id, c.w, c.h, 0, 0), S_OK);
    }
    CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 96, 90, 0x40);
    CComPtr<IKXFrame> out = Processed(g, in);
    ASSERT_TRUE(out);
    CComPtr<IKXFrame> picture = loaded, expected;
    if (c.w != 20 || c.h != 10) {
      K_AV_PROPS target{};
      target.vidProps.fccType = eKXCC_ARGB32;
      target.vidProps.nWidth = c.w;
      target.vidProps.nHeight = -c.h;
      picture.Release();
      ASSERT_EQ(loaded->KXConvert(&target, &picture, nullptr, nullptr, nullptr), S_OK);
    }
    ASSERT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
    ASSERT_EQ(expected->KXOverlay(picture, nullptr, 7, 5, 200 / 255.0, nullptr, nullptr), S_OK);
    EXPECT_EQ(Bytes(out), Bytes(expected));
  }
  // Beyond the largest scaled size the picture keeps its own.
  EXPECT_EQ(g.cg->CGItemSizeSet(id, 9000, 20, 0, 0), S_OK);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 96, 90, 0x40), expected;
  CComPtr<IKXFrame> out = Processed(g, in);
  ASSERT_TRUE(out);
  ASSERT_EQ(in->KXClone(&expected, eKFC_Full, eKXCC_Default), S_OK);
  ASSERT_EQ(expected->KXOverlay(loaded, nullptr, 7, 5, 200 / 255.0, nullptr, nullptr), S_OK);
  EXPECT_EQ(Bytes(out), Bytes(expected));
}

// The colour (B, G, R) at a pixel of a BGRA frame (y from the top).
std::array<int, 3> BgrAt(IKXFrame* f, int x, int y) {
  K_AV_PROPS p{};
  INT samples = 0;
  f->KXAVPropsGet(&p, &samples);
  const std::vector<BYTE> b = Bytes(f);
  const int row = p.vidProps.nHeight > 0 ? p.vidProps.nHeight - 1 - y : y;  // bottom-up rows
  const size_t at = (static_cast<size_t>(row) * p.vidProps.nWidth + x) * 4;
  return {b[at], b[at + 1], b[at + 2]};
}

// An animated picture shows its pictures by their own delays on the time
// line of the frames drawn (25 frames a second: 40 ms each), looping; at a
// rate set instead, that many pictures a second; scaled, each picture is.
TEST(CharGenPictures, AnimatedByTheirDelaysAndRate) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  const std::string dir = caldre::test::MakeTempDir("cganim");
  const std::string path = dir + "/anim.gif";
  caldre::test::FileWrite(path, AnimatedGif(6, 4, {{0, 10}, {1, 20}, {2, 4}}));
  const CComBSTR file(std::u16string(path.begin(), path.end()).c_str());
  CComBSTR id(u"anim");
  ASSERT_EQ(g.cg->CGItemAdd(file, 2, 3, 0, 0, &id.m_str), S_OK);
  ExpectSize(g, id, 6, 4);
  ASSERT_EQ(g.cg->CGItemAnchorSet(id, 5, 5), S_OK);
  ASSERT_EQ(g.cg->CGItemShow(id, 1, 0), S_OK);
  const std::array<int, 3> red{0, 0, 255}, blue{255, 0, 0}, green{0, 255, 0};
  // Ends at 100, 300 and 340 ms: frames at 0, 40, ... 640 ms.
  const std::vector<std::array<int, 3>> byDelays = {red,  red,  red,  blue, blue, blue, blue, blue, green,
                                                    red,  red,  blue, blue, blue, blue, blue, green};
  for (size_t i = 0; i < byDelays.size(); ++i) {
    CComPtr<IKXFrame> out = Processed(g, Frame(eKXCC_ARGB32, 16, 10, 0xFF));
    ASSERT_TRUE(out);
    EXPECT_EQ(BgrAt(out, 4, 5), byDelays[i]) << "frame " << i;
    EXPECT_EQ(BgrAt(out, 12, 5), (std::array<int, 3>{255, 255, 255})) << "outside the picture, frame " << i;
  }
  // Five pictures a second, scaled to 12 x 8: each picture for 200 ms.
  ASSERT_EQ(g.cg->CGItemRateSet(id, 0, 5.0), S_OK);
  ASSERT_EQ(g.cg->CGItemSizeSet(id, 12, 8, 0, 0), S_OK);
  std::vector<std::array<int, 3>> seen;
  for (int i = 0; i < 15; ++i) {
    CComPtr<IKXFrame> out = Processed(g, Frame(eKXCC_ARGB32, 16, 12, 0xFF));
    ASSERT_TRUE(out);
    seen.push_back(BgrAt(out, 13, 10));
    EXPECT_EQ(BgrAt(out, 14, 11), (std::array<int, 3>{255, 255, 255}));
  }
  // The clock stands at 680 ms (17 frames on): pictures change at each
  // 200 ms, the fourth of them the first again.
  const std::vector<std::array<int, 3>> byRate = {red,  red,  red,   blue,  blue,  blue,  blue, blue,
                                                  green, green, green, green, green, red, red};
  EXPECT_EQ(seen, byRate);
  EXPECT_EQ(g.cg->CGItemRateSet(id, 0, 0), E_INVALIDARG);
  EXPECT_EQ(g.cg->CGItemRateSet(id, 0, std::nan("")), E_INVALIDARG);
}

TEST(CharGenModule, ItemsChangeWhileFramesPass) {
  CharGen g;
  ASSERT_TRUE(g.cg);
  CComPtr<IKXFrame> in = Frame(eKXCC_UYVY, 96, 54, 0x30);
  const std::vector<BYTE> before = Bytes(in);
  std::atomic<bool> stop{false};
  CComBSTR ticker(u"ticker");
  ASSERT_EQ(g.cg->CGTickerAdd(CComBSTR(u"<cg-item><ticker speed='-5.0'/></cg-item>"), 0, 0, 0, 0, 0, 0, &ticker.m_str),
            S_OK);
  ASSERT_EQ(g.cg->CGItemShow(ticker, 1, 0), S_OK);
  std::thread changer([&] {
    for (int i = 0; !stop && i < 400; ++i) {
      g.cg->CGTickerContentAdd(ticker, CComBSTR(i % 2 ? u"ab" : u"cd"), CComBSTR(i % 5 ? u"append" : u"remove-all"));
      const std::u16string id = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + i % 8));
      g.AddText(id.c_str(), u"x", 12, static_cast<LONG>(0xFFFFFFFF), i % 40, i % 30);
      CComBSTR b(id.c_str());
      g.cg->CGItemShow(b, 1, 0);
      g.cg->CGItemPositionSet(b, i % 50, i % 20, 0, 0);
      g.cg->CGItemZOrderSet(b, i % 3);
      const CG_SCHEDULE_TIMES times{0.04 * (i % 3), 0.04, 0.04, 0.04, 1};
      g.schedule->ScheduleItemAdd(CComBSTR(u"tl"), b, nullptr, &times);
      g.schedule->ScheduleStart(CComBSTR(u"tl"), 0, 0.2, i % 2);
      g.schedule->ScheduleItemDisplay(b, 0, nullptr, &times);
      g.cg->CGItemDelete(b, 0);
      g.schedule->ScheduleItemRemove(CComBSTR(u"tl"), 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    HRESULT hr = E_FAIL;
    CComPtr<IKXFrame> out = Processed(g, in, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out).size(), before.size());
  }
  stop = true;
  changer.join();
  EXPECT_EQ(Bytes(in), before) << "the frame given is never drawn on";
}

}  // namespace
