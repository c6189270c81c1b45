// The image transforms of stream transitions over the transform library,
// the parameter texts, the picture blend and the transition description.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>

#include "transitions/dxtransitions.h"
#include "transitions/miximage.h"
#include "transitions/transition.h"

namespace {

K_VID_PROPS Format(eKXCC fcc, int w, int h) {
  K_VID_PROPS p{};
  p.fccType = fcc;
  p.nWidth = w;
  p.nHeight = h;
  p.nRowBytes = VideoRowBytes(fcc, w);
  p.dblRate = 25;
  p.eInterlace = eKI_Progressive;
  return p;
}

// A solid picture: ARGB32/RGB32 as opaque grey `v`, UYVY as luma `v` with
// neutral chroma.
std::vector<uint8_t> Solid(const K_VID_PROPS& f, uint8_t v) {
  std::vector<uint8_t> b(size_t(f.nRowBytes) * size_t(std::abs(f.nHeight)), v);
  if (f.fccType == eKXCC_UYVY)
    for (size_t i = 0; i < b.size(); i += 2) b[i] = 128;
  if (f.fccType == eKXCC_ARGB32 || f.fccType == eKXCC_RGB32)
    for (size_t i = 3; i < b.size(); i += 4) b[i] = 255;
  return b;
}

// Luma of UYVY pixel (x, y).
int Luma(const std::vector<uint8_t>& b, const K_VID_PROPS& f, int x, int y) {
  return b[size_t(y) * size_t(f.nRowBytes) + size_t(x) * 2 + 1];
}

std::u16string Attr(XMLParse::CoXMLNode* n, const OLECHAR* name) {
  bool found = false;
  std::u16string v = XMLParse::NodeAttributeStringGet(n, name, nullptr, &found);
  return found ? v : u"<none>";
}

// ---------------------------------------------------------------------------
// Parameter texts
// ---------------------------------------------------------------------------

TEST(TransitionParams, ValuesAreTypedByTheirText) {
  struct Case {
    const char16_t* text;
    VARTYPE type;
    double value;
  } cases[] = {
      {u"0x10", VT_I4, 16}, {u"16", VT_I4, 16},    {u"0X1f", VT_I4, 31}, {u"1.5", VT_R8, 1.5},
      {u".5", VT_R8, 0.5},  {u"-1", VT_BSTR, 0},   {u"1e3", VT_BSTR, 0}, {u"0x", VT_BSTR, 0},
      {u"", VT_BSTR, 0},    {u"0x1g", VT_BSTR, 0}, {u".", VT_BSTR, 0},   {u"in", VT_BSTR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    CComVariant v = TransitionParamValue(c.text);
    ASSERT_EQ(v.vt, c.type);
    if (c.type == VT_I4) {
      EXPECT_EQ(v.lVal, int(c.value));
    } else if (c.type == VT_R8) {
      EXPECT_DOUBLE_EQ(v.dblVal, c.value);
    } else {
      EXPECT_EQ(std::u16string(v.bstrVal), std::u16string(c.text));
    }
  }
}

TEST(TransitionParams, TypeTextsGiveNameAndParameters) {
  TransitionParams a = TransitionParamParse(u"barn(motion=in orientation='horizontal')");
  EXPECT_EQ(a.name, u"barn");
  EXPECT_EQ(Attr(a.params.Get(), u"motion"), u"in");
  EXPECT_EQ(Attr(a.params.Get(), u"orientation"), u"horizontal");
  // No "=" after the parenthesis: the text is the parameter "value".
  TransitionParams b = TransitionParamParse(u"radialwipe(clock");
  EXPECT_EQ(b.name, u"radialwipe");
  EXPECT_EQ(Attr(b.params.Get(), u"value"), u"clock");
  // A list names the transform by dxname, else clsid; all are parameters.
  TransitionParams c = TransitionParamParse(u"dxname=slide bands=2");
  EXPECT_EQ(c.name, u"slide");
  EXPECT_EQ(Attr(c.params.Get(), u"dxname"), u"slide");
  EXPECT_EQ(Attr(c.params.Get(), u"bands"), u"2");
  TransitionParams d = TransitionParamParse(u"dxname='' clsid=strips");
  EXPECT_EQ(d.name, u"strips");
  TransitionParams e = TransitionParamParse(u"inset");
  EXPECT_EQ(e.name, u"inset");
  INT count = -1;
  e.params->AttributesGetCount(&count);
  EXPECT_EQ(count, 0);

  struct Force {
    const char16_t* name;
    int value;
  } forces[] = {{u"barn", 2}, {u"ZigZag", 2}, {u"pixelate", 1}, {u"strips", 1}, {u"fade", 0}, {u"x.y", 0}};
  for (const Force& f : forces) EXPECT_EQ(TransitionForceUpdateDefault(f.name), f.value);
}

TEST(TransitionProps, DescriptionFromParamAndTime) {
  struct Case {
    const char16_t* param;
    double time;
    bool made;
    const char16_t* type;
    const char16_t* timeText;
    const char16_t* audioTime;
  } cases[] = {
      {u"", 0, false, nullptr, nullptr, nullptr},
      {u"transition=fade", 0, false, nullptr, nullptr, nullptr},  // a time of 0 is a cut whatever the text says
      {u"transition=fade", 2, true, u"fade", u"2", u"<none>"},
      {u"", 2, true, u"<none>", u"2", u"<none>"},
      {u"transition=\"type=barn audio_time=1 time=9\"", 2, true, u"barn", u"2", u"1"},
      {u"transition='barn(motion=in)'", 1.5, true, u"barn(motion=in)", u"1.5", u"<none>"},
      {u"transition='type=fade time=5'", 0, false, nullptr, nullptr, nullptr},
      {u"transition='type=fade time=5'", -1, true, u"fade", u"<none>", u"<none>"},
      {u"other=1", -1, true, u"<none>", u"<none>", u"<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.param, c.param + std::char_traits<char16_t>::length(c.param)));
    XMLParse::XMLNodePtr d = TransitionPropsBuild(c.param, c.time);
    ASSERT_EQ(bool(d), c.made);
    if (!c.made) continue;
    EXPECT_EQ(Attr(d.Get(), u"type"), c.type);
    std::u16string t = Attr(d.Get(), u"time");
    if (std::u16string(c.timeText) == u"<none>") EXPECT_EQ(t, u"<none>");
    else EXPECT_DOUBLE_EQ(XMLParse::NodeAttributeDoubleGet(d.Get(), u"time", 0), c.time);
    EXPECT_EQ(Attr(d.Get(), u"audio_time"), c.audioTime);
  }
}

// ---------------------------------------------------------------------------
// The transforms
// ---------------------------------------------------------------------------

struct Transforms : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
  K_VID_PROPS f = Format(eKXCC_UYVY, 64, 36);
  std::vector<uint8_t> a = Solid(f, 16), b = Solid(f, 235);
  // The incoming picture is drawn over, as the video mix does.
  std::vector<uint8_t> Make(CDXTransitions2& dx, double p, const OLECHAR* type, HRESULT expected = S_OK) {
    std::vector<uint8_t> out = b;
    EXPECT_EQ(dx.MakeTransition(a.data(), &f, out.data(), &f, out.data(), &f, p, type), expected);
    return out;
  }
  int CountB(const std::vector<uint8_t>& pic) {
    int n = 0;
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 64; ++x) n += Luma(pic, f, x, y) > 200;
    return n;
  }
};

TEST_F(Transforms, ExactEndsAndTheWipesFormulaBetween) {
  CDXTransitions2 dx;
  for (const char16_t* type : {u"barn", u"inset", u"spiral", u"fade", u"pixelate", u"strips"}) {
    SCOPED_TRACE(std::string(type, type + std::char_traits<char16_t>::length(type)));
    EXPECT_EQ(Make(dx, 0.0, type), a);
    EXPECT_EQ(Make(dx, 1.0, type), b);
    // Outside 0 ... 1 the progress is limited.
    EXPECT_EQ(Make(dx, -0.5, type), a);
    EXPECT_EQ(Make(dx, 7.0, type), b);
  }
  // barn, vertical out: B within p/2 of the middle: 32 of 64 columns.
  std::vector<uint8_t> half = Make(dx, 0.5, u"barn");
  EXPECT_EQ(CountB(half), 32 * 36);
  EXPECT_EQ(Luma(half, f, 32, 10), 235);
  EXPECT_EQ(Luma(half, f, 0, 10), 16);
  // Parameters reach the transform: "in" shows A in the middle.
  std::vector<uint8_t> in = Make(dx, 0.5, u"barn(motion=in)");
  EXPECT_EQ(Luma(in, f, 32, 10), 16);
  EXPECT_EQ(Luma(in, f, 0, 10), 235);
  // inset at 0.25: B in [0, p) x [0, p).
  EXPECT_EQ(CountB(Make(dx, 0.25, u"inset")), 16 * 9);
  // The program identifier and the list form name the same transform.
  EXPECT_EQ(Make(dx, 0.5, u"DXImageTransform.Microsoft.Barn"), half);
  EXPECT_EQ(Make(dx, 0.5, u"dxname=barn motion=in"), in);
}

TEST_F(Transforms, ForceUpdateRunsChangeNothing) {
  CDXTransitions2 dx;
  std::vector<uint8_t> once = Make(dx, 0.5, u"barn");
  EXPECT_EQ(dx.ForceUpdateGet(), 2);
  EXPECT_EQ(dx.ExecutionsGet(), 3);  // always the two extra runs
  EXPECT_EQ(Make(dx, 0.5, u"barn"), once);
  EXPECT_EQ(dx.ExecutionsGet(), 6);

  CDXTransitions2 px;
  std::vector<uint8_t> first = Make(px, 0.25, u"pixelate");
  EXPECT_EQ(px.ForceUpdateGet(), 1);
  EXPECT_EQ(px.ExecutionsGet(), 1);
  Make(px, 0.5, u"pixelate");
  EXPECT_EQ(px.ExecutionsGet(), 2);  // a new progress: no extra runs
  Make(px, 0.25, u"pixelate");
  EXPECT_EQ(Make(px, 0.25, u"pixelate"), first);  // repeated: extra runs, same picture
  EXPECT_EQ(px.ExecutionsGet(), 3 + 3);
  // A parameter overrides the table (and the case of the type counts: a
  // new transform).
  CDXTransitions2 forced;
  Make(forced, 0.5, u"fade(force_update=2)");
  EXPECT_EQ(forced.ForceUpdateGet(), 2);
  EXPECT_EQ(forced.ExecutionsGet(), 3);
}

TEST_F(Transforms, OnlyTheLibrarysOwnTransformsAreMade) {
  CDXTransitions2 dx;
  for (const char16_t* type : {u"wheel", u"Some.Other.ProgId", u"{0002DF01-0000-0000-C000-000000000046}",
                               u"dxname=calc.exe", u"../barn", u"barn\u0001", u""}) {
    SCOPED_TRACE(std::string(type, type + std::char_traits<char16_t>::length(type)));
    std::vector<uint8_t> out = b;
    HRESULT hr = dx.MakeTransition(a.data(), &f, out.data(), &f, out.data(), &f, 0.5, type);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(dx.HasTransform());
    EXPECT_EQ(out, b);  // the incoming picture stays as it was
  }
  EXPECT_EQ(dx.InitTransition(u"wheel"), E_INVALIDARG);
  // Missing formats.
  EXPECT_EQ(dx.InitDX(nullptr, &f, &f), E_POINTER);
}

TEST_F(Transforms, SurfacesFollowFormatsAndFields) {
  CDXTransitions2 dx;
  K_VID_PROPS tall = Format(eKXCC_ARGB32, 8, -576);
  ASSERT_EQ(dx.InitDX(&tall, &tall, &tall), S_OK);
  ULONG w = 0, h = 0;
  dx.InputGet(0)->GetSize(&w, &h);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 576u);
  ASSERT_EQ(dx.InitTransition(u"barn"), S_OK);
  EXPECT_TRUE(dx.HasTransform());
  // A changed format makes that surface again and drops the transform.
  K_VID_PROPS other = Format(eKXCC_ARGB32, 10, -576);
  ASSERT_EQ(dx.InitDX(&other, &tall, &tall), S_OK);
  EXPECT_FALSE(dx.HasTransform());
  EXPECT_EQ(dx.CopyToDXSurface(&tall, nullptr, 0, -1), E_POINTER);
  EXPECT_EQ(CDXTransitions2::CopyFromDXSurface(nullptr, a.data(), &f, -1), E_UNEXPECTED);

  // Fields: a field view (row bytes of two lines) of a top-down picture
  // starts at line 0 for field 0, line 1 for field 1; a bottom-up RGB
  // picture has the index inverted.
  CDXTransitions2 fields;
  K_VID_PROPS field = Format(eKXCC_RGB32, 4, -3);
  K_VID_PROPS frame = Format(eKXCC_RGB32, 4, -6);
  std::vector<uint8_t> pic(size_t(frame.nRowBytes) * 6);
  for (int y = 0; y < 6; ++y) std::memset(pic.data() + y * frame.nRowBytes, 40 * (y + 1), size_t(frame.nRowBytes));
  ASSERT_EQ(fields.InitDX(&field, &field, &field), S_OK);
  field.nRowBytes = frame.nRowBytes * 2;
  for (int which : {0, 1}) {
    ASSERT_EQ(fields.CopyToDXSurface(&field, pic.data(), 0, which), S_OK);
    std::vector<uint8_t> back(size_t(frame.nRowBytes) * 3);
    K_VID_PROPS plain = Format(eKXCC_RGB32, 4, -3);
    ASSERT_EQ(CDXTransitions2::CopyFromDXSurface(fields.InputGet(0), back.data(), &plain, -1), S_OK);
    EXPECT_EQ(back[0], 40 * (which + 1));
    EXPECT_EQ(back[size_t(plain.nRowBytes) * 2], 40 * (which + 5));
  }
  K_VID_PROPS upField = field;
  upField.nHeight = 3;  // bottom-up: field 0 is the other line set
  ASSERT_EQ(fields.CopyToDXSurface(&upField, pic.data(), 0, 0), S_OK);
  std::vector<uint8_t> back(size_t(frame.nRowBytes) * 3);
  K_VID_PROPS plain = Format(eKXCC_RGB32, 4, 3);
  ASSERT_EQ(CDXTransitions2::CopyFromDXSurface(fields.InputGet(0), back.data(), &plain, -1), S_OK);
  EXPECT_EQ(back[0], 80);
}

// The outgoing copy runs on the pool: the call returns only after it ended,
// so the caller may free the picture at once (the address sanitizer build
// sees any copy that outlives the call).
TEST_F(Transforms, TheOutgoingCopyIsAwaited) {
  CDXTransitions2 dx;
  K_VID_PROPS big = Format(eKXCC_UYVY, 720, 576);
  std::vector<uint8_t> in = Solid(big, 200);
  for (int i = 0; i < 20; ++i) {
    auto* from = new std::vector<uint8_t>(Solid(big, uint8_t(20 + i)));
    ASSERT_EQ(dx.MakeTransition(from->data(), &big, in.data(), &big, in.data(), &big, 0.0, u"fade"), S_OK);
    EXPECT_EQ(in[1], 20 + i);
    delete from;
    in = Solid(big, 200);
  }
}

// ---------------------------------------------------------------------------
// The picture blend
// ---------------------------------------------------------------------------

TEST(MixImageBlend, BytesByTheWeights) {
  K_VID_PROPS f = Format(eKXCC_RGB32, 6, 3);
  struct Case {
    double opacity;
    int expected;  // target 200, picture 100
  } cases[] = {{0.5, 150}, {1.0, 100}, {0.0, 200}, {0.25, 175}, {0.7, 129}};
  for (const Case& c : cases) {
    std::vector<uint8_t> t(size_t(f.nRowBytes) * 3, 200), p(t.size(), 100);
    CBLOBHolder<CHeapAlloc> scratch;
    K_VID_PROPS tf = f;
    ASSERT_EQ(MixImage(t.data(), &tf, p.data(), &f, c.opacity, &scratch), S_OK);
    EXPECT_EQ(t[0], c.expected);
    EXPECT_EQ(t.back(), c.expected);
    EXPECT_EQ(p[0], 100);  // with a scratch block the picture stays
  }
  // Without a scratch block the picture itself is scaled.
  std::vector<uint8_t> t(size_t(f.nRowBytes) * 3, 200), p(t.size(), 100);
  K_VID_PROPS tf = f;
  ASSERT_EQ(MixImage(t.data(), &tf, p.data(), &f, 0.5, nullptr), S_OK);
  EXPECT_EQ(p[0], 50);
}

TEST(MixImageBlend, RefusalsAndTheAlphaOver) {
  K_VID_PROPS rgb = Format(eKXCC_RGB32, 4, 2), yuv = Format(eKXCC_UYVY, 4, 2), i420 = Format(eKXCC_I420, 4, 2);
  std::vector<uint8_t> t(256, 0), p(256, 0);
  K_VID_PROPS tf = i420;
  EXPECT_EQ(MixImage(t.data(), &tf, p.data(), &i420, 0.5, nullptr), HRESULT(0x8004022A));
  tf = rgb;
  EXPECT_EQ(MixImage(t.data(), &tf, p.data(), &yuv, 0.5, nullptr), HRESULT(0x8004022A));
  K_VID_PROPS hdyc = Format(eKXCC_HDYC, 4, 2);
  tf = yuv;
  EXPECT_EQ(MixImage(t.data(), &tf, p.data(), &hdyc, 0.5, nullptr), S_OK);
  K_VID_PROPS bad = rgb;
  bad.nWidth = 0;
  tf = rgb;
  EXPECT_EQ(MixImage(t.data(), &tf, p.data(), &bad, 0.5, nullptr), HRESULT(0x80040200));
  EXPECT_EQ(MixImage(nullptr, &tf, p.data(), &rgb, 0.5, nullptr), E_POINTER);

  // ARGB32 over an RGB32 target: premultiplied over, the target becomes
  // ARGB32. A half-transparent picture (alpha 128, colour 100) at opacity 1
  // over 200: 100 + 200 x 127 / 255.
  K_VID_PROPS argb = Format(eKXCC_ARGB32, 4, -2);
  std::vector<uint8_t> over(size_t(argb.nRowBytes) * 2);
  for (size_t i = 0; i < over.size(); i += 4) over[i] = over[i + 1] = over[i + 2] = 100, over[i + 3] = 128;
  std::vector<uint8_t> target(over.size(), 200);
  K_VID_PROPS targetFormat = Format(eKXCC_RGB32, 4, -2);
  CBLOBHolder<CHeapAlloc> scratch;
  ASSERT_EQ(MixImage(target.data(), &targetFormat, over.data(), &argb, 1.0, &scratch), S_OK);
  EXPECT_EQ(targetFormat.fccType, eKXCC_ARGB32);
  EXPECT_EQ(target[0], 100 + (200 * 127 + 127) / 255);
  // Opacity 0 leaves the target.
  std::vector<uint8_t> kept(over.size(), 200);
  ASSERT_EQ(MixImage(kept.data(), &targetFormat, over.data(), &argb, 0.0, &scratch), S_OK);
  EXPECT_EQ(kept[0], 200);

  // Display rows line up across orientations: the picture's top row (a
  // bottom-up picture's last memory row) lands on the target's top row.
  K_VID_PROPS up = Format(eKXCC_RGB32, 4, 2);
  std::vector<uint8_t> pic(size_t(up.nRowBytes) * 2, 10);
  std::memset(pic.data() + up.nRowBytes, 90, size_t(up.nRowBytes));  // display row 0
  std::vector<uint8_t> down(pic.size(), 0);
  K_VID_PROPS downFormat = Format(eKXCC_RGB32, 4, -2);
  ASSERT_EQ(MixImage(down.data(), &downFormat, pic.data(), &up, 1.0, nullptr), S_OK);
  EXPECT_EQ(down[0], 90);
  EXPECT_EQ(down[size_t(up.nRowBytes)], 10);
}

}  // namespace
