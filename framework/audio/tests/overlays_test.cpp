// The level bars and the waveform on 1920 x 1080 frames of the runtime
// module, read back pixel by pixel: bar rows, columns, colour and the
// 2-pixel minimum; labels drawn once and reused, drawn again for another
// channel count; waveform points at full scale; v210 in memory untouched;
// settings that reach outside the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <runtime/frameaccess.h>

#include "audio/overlays.h"
#include "object/pluginsimpl.h"
#include "runtimeframes.h"
#include "typelib/internal.h"


namespace {

using audiotest::MakeFrame;
using XMLParse::XMLNodePtr;

constexpr int W = 1920, H = 1080;

K_VID_PROPS Video(eKXCC fcc) {
  K_VID_PROPS v{};
  v.fccType = fcc;
  v.nWidth = W;
  v.nHeight = H;
  v.dblRate = 25;
  return v;
}

// Channel c a sine at levels[c] dB (RMS of a sine: its peak in dBFS).
CComPtr<IKXFrame> LevelFrame(eKXCC fcc, const std::vector<double>& levels, int bits = 16) {
  const K_VID_PROPS v = Video(fcc);
  return MakeFrame(
      static_cast<int>(levels.size()), 1920, bits, 48000, 0,
      [&](int c, int i) {
        return 32767 * std::pow(10.0, levels[static_cast<size_t>(c)] / 20) *
               std::sin(2 * std::numbers::pi * 1000.0 * i / 48000);
      },
      &v);
}

// The bytes of the pixel (pair for 4:2:2) holding column x of row y, rows
// as the picture shows them.
std::vector<BYTE> Pixel(IKXFrame* f, int x, int y) {
  KX_VID_PTR planes{};
  f->KXVideoGetBytesEx(&planes);
  K_AV_PROPS p{};
  f->KXAVPropsGet(&p, nullptr);
  // The plane's address is its first row shown; negative row bytes: stored
  // bottom-up.
  const BYTE* top = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(planes.lpVideoPlanes[0]));
  const int stride = planes.cbVideoRowBytes[0];
  const BYTE* row = top + static_cast<ptrdiff_t>(y) * stride;
  const BYTE* at = p.vidProps.fccType == eKXCC_ARGB32 ? row + x * 4 : row + (x & ~1) * 2;
  return {at, at + 4};
}

std::vector<BYTE> Picture(IKXFrame* f) {
  INT size = 0;
  BYTE* data = nullptr;
  f->KXVideoGetBytes(&size, &data);
  return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
}

// The colour as the runtime fills it into a picture of the format.
std::vector<BYTE> Filled(eKXCC fcc, uint32_t color) {
  CComPtr<IKXFrame> f = LevelFrame(fcc, {-10});
  char text[32];
  std::snprintf(text, sizeof text, "color=0x%08X", color);
  f->KXOverlayRect(nullptr, nullptr, nullptr, eKXOF_NoScale, 1.0,
                   CComBSTR(std::u16string(text, text + std::strlen(text)).c_str()), nullptr);
  return Pixel(f, 100, 100);
}

TEST(LevelOverlay, BarsByPixels) {
  for (eKXCC fcc : {eKXCC_UYVY, eKXCC_HDYC, eKXCC_ARGB32}) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(fcc)));
    // Eight channels: -36 .. -8 dB, then one far below the start and one
    // above the end.
    const std::vector<double> levels = {-36, -32, -28, -24, -20, -16, -80, 3};
    CComPtr<IKXFrame> f = LevelFrame(fcc, levels, -32);  // float: +3 dB without clipping
    const std::vector<BYTE> before = Picture(f);
    XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
    XMLParse::NodeChildCreate(node.Get(), u"stat");
    CComPtr<IUnknown> result;
    EXPECT_EQ(OverlayAudioRMS(f, &result, node.Get()), 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(Picture(f), before);  // drawn on a clone
    CComQIPtr<IKXFrame> out(result);
    const std::vector<BYTE> bar = Filled(fcc, 0xFF00A000u), black = Pixel(f, 0, 0);
    if (fcc == eKXCC_ARGB32) {
      EXPECT_EQ(bar, (std::vector<BYTE>{0x00, 0xA0, 0x00, 0xFF}));
    }
    // t = min(0.03 x 1080, 0.95 x 1080 / 8 / 2) = 32.4; bar i from row 54 + 64.8 i.
    for (int i = 0; i < 8; ++i) {
      const int top = static_cast<int>(std::floor(54 + 64.8 * i + 0.5));
      const double fraction = std::max(0.0, levels[static_cast<size_t>(i)] + 40) / 40;
      const int right = std::min(W, 116 + static_cast<int>(std::floor(std::max(fraction * W * 0.9, 2.0) + 0.5)));
      SCOPED_TRACE("bar " + std::to_string(i));
      // The last whole pixel (pair) inside the bar and the first outside it.
      const bool rgb = fcc == eKXCC_ARGB32;
      const int inner = rgb ? right - 1 : (right - 2) & ~1, outer = rgb ? right : (right + 1) & ~1;
      EXPECT_EQ(Pixel(out, 116, top), bar);
      EXPECT_EQ(Pixel(out, inner, top + 31), bar);
      EXPECT_EQ(Pixel(out, 116, top - 1), black);
      EXPECT_EQ(Pixel(out, 116, top + 32), black);
      EXPECT_EQ(Pixel(out, 114, top + 5), black);
      if (outer < W) {
        EXPECT_EQ(Pixel(out, outer, top + 5), black);
      }
    }
    // The level far below the start: 2 pixels; above the end: to the edge.
    EXPECT_EQ(Pixel(out, 117, 443), bar);
    EXPECT_EQ(Pixel(out, 118 + (fcc == eKXCC_ARGB32 ? 0 : 2), 443), black);
    EXPECT_EQ(Pixel(out, W - 1, 508), bar);
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(node.Get(), u"stat::overlay_rms.perf", u"").rfind(u"Avg:", 0), 0u);
  }
}

TEST(LevelOverlay, LabelsDrawnOnceAndAgainForAnotherChannelCount) {
  XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
  XMLParse::NodeAttributeStringSet(node.Get(), u"overlay_rms.ch", u"true");
  XMLParse::NodeAttributeStringSet(node.Get(), u"overlay_rms.color", u"white");
  auto run = [&](int channels) {
    CComPtr<IKXFrame> f = LevelFrame(eKXCC_UYVY, std::vector<double>(static_cast<size_t>(channels), -20));
    CComPtr<IUnknown> result;
    OverlayAudioRMS(f, &result, node.Get());
    return CComQIPtr<IKXFrame>(result);
  };
  auto cached = [&] { return node->ObjectsMapValueGet<CComPtr<IKXFrame>>(u"overlay_ch_names.cache"); };
  CComPtr<IKXFrame> first = run(2);
  CComPtr<IKXFrame> label = cached();
  ASSERT_TRUE(label);
  K_AV_PROPS lp{};
  label->KXAVPropsGet(&lp, nullptr);
  EXPECT_EQ(lp.vidProps.fccType, eKXCC_ARGB32);
  EXPECT_EQ(lp.vidProps.nWidth, 126);  // round(1920 / 20 + 30)
  EXPECT_EQ(std::abs(lp.vidProps.nHeight), H);
  // Text was drawn left of the bars in the first bar's rows.
  bool text = false;
  for (int x = 0; x < 116 && !text; ++x)
    for (int y = 54; y < 86 && !text; y += 2) text = Pixel(first, x, y)[1] > 100;
  EXPECT_TRUE(text);
  // The same channel count reuses the picture without drawing it again: a
  // mark put into it shows in the next frame.
  KX_RECT dot{0, 0, 2, 2, eKXRT_Absolute};
  label->KXOverlayRect(nullptr, nullptr, &dot, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFFFFFFFF"), nullptr);
  CComPtr<IKXFrame> second = run(2);
  EXPECT_EQ(cached().p, label.p);
  EXPECT_GT(Pixel(second, 0, 1)[1], 200);
  EXPECT_GT(Pixel(second, 0, 1)[3], 200);
  // Six channels: a new picture, drawn for six.
  CComPtr<IKXFrame> third = run(6);
  EXPECT_NE(cached().p, label.p);
  EXPECT_LT(Pixel(third, 0, 1)[1], 50);
  EXPECT_EQ(StoreValueGet(cached(), u"channels.num", nullptr, -1), 6);
}

TEST(LevelOverlay, WaveformPointsAtFullScale) {
  for (eKXCC fcc : {eKXCC_UYVY, eKXCC_HDYC, eKXCC_YUY2}) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(fcc)));
    const K_VID_PROPS v = Video(fcc);
    // Channel 0 alternates full positive and full negative scale.
    CComPtr<IKXFrame> f = MakeFrame(
        2, 960, 16, 48000, 0, [](int c, int i) { return c       ? 0.0
                                                        : i % 2 ? 32767.0
                                                                : -32768.0; }, &v);
    f->KXOverlayRect(nullptr, nullptr, nullptr, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFF808080"), nullptr);
    const std::vector<BYTE> grey = Pixel(f, 0, 0);
    XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
    EXPECT_EQ(OverlayAudioWaveform(f, nullptr, node.Get()), 0);  // in place
    // Box: columns 1248 to 1824, rows 108 to 324 (216 rows). Sample i at
    // column i x 576 / 960; the odd (positive) ones on the bottom row.
    const int yIndex = fcc == eKXCC_YUY2 ? 0 : 1;
    for (int i : {0, 1, 2, 501, 959}) {
      const int column = 1248 + i * 576 / 960;
      const int row = i % 2 ? 108 + 215 : 108;
      const std::vector<BYTE> px = Pixel(f, column, row);
      EXPECT_EQ(px[(column & 1) * 2 + yIndex], 255) << "sample " << i;
      EXPECT_EQ(px[(column & 1) * 2 + 1 - yIndex], 128) << "sample " << i;
    }
    // Inside the box and off the points: darkened; outside it: as it was.
    const std::vector<BYTE> inside = Pixel(f, 1300, 200);
    EXPECT_LT(inside[yIndex], grey[yIndex]);
    EXPECT_EQ(Pixel(f, 1246, 200), grey);
    EXPECT_EQ(Pixel(f, 1300, 107), grey);
    EXPECT_EQ(Pixel(f, 1824, 200), grey);
  }
}

TEST(LevelOverlay, WhatIsNotDrawn) {
  // v210 in memory: neither overlay writes into it.
  CComPtr<IKXFrame> v210 = LevelFrame(eKXCC_v210, {-10, -10});
  const std::vector<BYTE> before = Picture(v210);
  XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
  CComPtr<IUnknown> result;
  EXPECT_EQ(OverlayAudioRMS(v210, &result, node.Get()), 0);
  EXPECT_FALSE(result);
  EXPECT_EQ(OverlayAudioWaveform(v210, nullptr, node.Get()), 0);
  EXPECT_EQ(Picture(v210), before);
  // Float audio: no waveform.
  CComPtr<IKXFrame> floats = LevelFrame(eKXCC_UYVY, {0, 0}, -32);
  const std::vector<BYTE> plain = Picture(floats);
  EXPECT_EQ(OverlayAudioWaveform(floats, nullptr, node.Get()), 0);
  EXPECT_EQ(Picture(floats), plain);
  // db_end not above db_start: nothing, not even a clone.
  XMLNodePtr inverted = XMLParse::XMLNodePtrCreate(u"object");
  XMLParse::NodeAttributeStringSet(inverted.Get(), u"overlay_rms.db_end", u"-50");
  result.Release();
  EXPECT_EQ(OverlayAudioRMS(floats, &result, inverted.Get()), 0);
  EXPECT_FALSE(result);
}

// Settings that put the bars or the box outside the picture, or make a bar
// too long to compute, draw only inside it.
TEST(LevelOverlay, SettingsOutsideThePicture) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
  };
  const Case cases[] = {
      {u"overlay_rms.pos", u"5"},
      {u"overlay_rms.pos", u"-3"},
      {u"overlay_rms.height", u"-1"},
      {u"overlay_rms.height", u"1e300"},
      {u"overlay_rms.db_end", u"-39.999999999999"},
      {u"overlay_rms.pos", u"nan"},
      {u"overlay_waveform.pos", u"0.95"},
      {u"overlay_waveform.width", u"3"},
      {u"overlay_waveform.height", u"-2"},
      {u"overlay_waveform.pos", u"-1e300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
    XMLParse::NodeAttributeStringSet(node.Get(), c.name, c.value);
    XMLParse::NodeAttributeStringSet(node.Get(), u"overlay_rms.db_start", u"-40");
    const K_VID_PROPS v = Video(eKXCC_UYVY);
    CComPtr<IKXFrame> f = MakeFrame(
        2, 960, 16, 48000, 0, [](int, int i) { return i % 2 ? 30000.0 : -30000.0; }, &v);
    CComPtr<IUnknown> result;
    EXPECT_EQ(OverlayAudioRMS(f, &result, node.Get()), 0);
    EXPECT_EQ(OverlayAudioWaveform(f, nullptr, node.Get()), 0);
    EXPECT_EQ(Picture(f).size(), static_cast<size_t>(W * H * 2));
  }
}

// The overlays as the hooks of an object's plug-in chain: "overlay_rms"
// replaces the chain's frame by the drawn clone, "overlay_waveform" then
// draws into that clone in place.
class ATL_NO_VTABLE ChainOwner : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKPluginsImpl<ChainOwner, IKPlugins_I> {
 public:
  BEGIN_COM_MAP(ChainOwner)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  END_COM_MAP()
  XMLNodePtr config = XMLParse::XMLNodePtrCreate(u"object");
  XMLNodePtr PluginsConfigNodeGet() { return config; }
  HRESULT PluginsOverlayAudioRMS(IUnknown* frame, IUnknown** replacement, XMLParse::CoXMLNode* node) {
    return OverlayAudioRMS(frame, replacement, node);
  }
  HRESULT PluginsOverlayAudioWaveform(IUnknown* frame, IUnknown** replacement, XMLParse::CoXMLNode* node) {
    return OverlayAudioWaveform(frame, replacement, node);
  }
};

TEST(LevelOverlay, ThePlugInChainRunsBoth) {
  CComObject<ChainOwner>* owner = nullptr;
  ASSERT_EQ(CComObject<ChainOwner>::CreateInstance(&owner), S_OK);
  CComPtr<IKPlugins_I> keep(owner);
  XMLParse::NodeAttributeStringSet(owner->config.Get(), u"overlay_rms", u"true");
  XMLParse::NodeAttributeStringSet(owner->config.Get(), u"overlay_waveform", u"true");
  const K_VID_PROPS v = Video(eKXCC_UYVY);
  CComPtr<IKXFrame> f = MakeFrame(
      2, 960, 16, 48000, 0, [](int c, int i) { return c       ? 16000.0
                                                      : i % 2 ? 32767.0
                                                              : -32768.0; }, &v);
  const std::vector<BYTE> before = Picture(f);
  CComPtr<IKFrame_I> result;
  ASSERT_TRUE(SUCCEEDED(owner->PluginsProcess<IKFrame_I>(nullptr, f, &result)));
  CComQIPtr<IKXFrame> out(result);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out.IsEqualObject(f));
  EXPECT_EQ(Picture(f), before);                      // the caller's frame untouched
  EXPECT_NE(Pixel(out, 116, 54), Pixel(f, 116, 54));  // a bar
  EXPECT_EQ(Pixel(out, 1248, 108)[1], 255);           // a waveform point
}

}  // namespace
