// Frame geometry by properties and the rate converter's picture conversion,
// on frames of the runtime module (found through the manifest beside the
// test program).
#include "video/framegeometry.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <vector>

#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/internal.h>
#include <cstring>

namespace {

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

K_VID_PROPS Video(UINT32 fcc, int w, int h, eKInterlace il = eKI_Progressive) {
  K_VID_PROPS v{};
  v.fccType = static_cast<eKXCC>(fcc);
  v.nWidth = w;
  v.nHeight = h;
  v.dblRate = 25;
  v.eInterlace = il;
  v.nRowBytes = VideoRowBytes(fcc, w);
  return v;
}

// The luma pattern of the test pictures.
uint8_t Pattern(int x, int y) { return static_cast<uint8_t>(16 + (x * 3 + y * 5) % 200); }

// A UYVY (or YUY2) frame whose luma is Pattern and chroma 128.
CComPtr<IKFrame_I> Frame(const K_VID_PROPS& v) {
  ComEnter();
  K_AV_PROPS props{};
  props.vidProps = v;
  CComPtr<IKXFrame> f;
  IKXFactory* runtime = KXFactoryGet();
  EXPECT_NE(runtime, nullptr);
  if (!runtime) return {};
  EXPECT_EQ(runtime->KXFrameCreateFromMem(&props, nullptr, 0, nullptr, &f, nullptr), S_OK);
  CComQIPtr<IKFrame_I> fi(f);
  if (!fi) return {};
  BYTE* p = nullptr;
  INT cb = 0;
  fi->FrameVideoGetBytes(&cb, &p);
  const int lumaAt = v.fccType == eKXCC_UYVY ? 1 : 0;
  if (v.fccType == eKXCC_UYVY || v.fccType == eKXCC_YUY2) {
    for (int y = 0; y < std::abs(v.nHeight); ++y)
      for (int x = 0; x < v.nWidth; ++x) {
        p[v.nRowBytes * y + 2 * x + lumaAt] = Pattern(x, y);
        p[v.nRowBytes * y + 2 * x + 1 - lumaAt] = 128;
      }
  } else {
    std::memset(p, 0x40, static_cast<size_t>(cb));
  }
  K_TIME t{};
  t.rtStartTime = 400000;
  t.rtEndTime = 800000;
  fi->FrameTimeSet(&t);
  return fi;
}

int Luma(IUnknown* frame, int x, int y) {
  CComQIPtr<IKFrame> f(frame);
  K_AV_PROPS av{};
  f->FrameAVPropsGet(&av);
  BYTE* p = nullptr;
  INT cb = 0;
  f->FrameVideoGetBytes(&cb, &p);
  const int64_t rb = av.vidProps.nRowBytes > 0 ? av.vidProps.nRowBytes : VidPropsRowBytesGet(&av.vidProps);
  return p[rb * y + 2 * x + (av.vidProps.fccType == eKXCC_UYVY ? 1 : 0)];
}

K_VID_PROPS Format(IUnknown* frame) {
  CComQIPtr<IKFrame> f(frame);
  K_AV_PROPS av{};
  f->FrameAVPropsGet(&av);
  return av.vidProps;
}

struct Node {
  XMLParse::XMLNodePtr node;
  Node(std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
    EXPECT_EQ(XMLParse::XMLNodeCreate(&node), S_OK);
    for (const auto& [name, value] : values) XMLParse::NodeAttributeStringSet(node.Get(), name, value);
  }
  XMLParse::CoXMLNode* get() const { return node.Get(); }
};

TEST(FrameGeometryApply, CropMirrorAndTurnInThatOrder) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  ASSERT_TRUE(src);
  // The properties in another order than the steps.
  const Node props{{u"rotate", u"right"}, {u"mirror", u"horz"}, {u"crop", u"0 0 32 0"}};
  CComPtr<IKFrame> out;
  uint32_t refused = 1234;
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, props.get(), video::eGS_All, &refused), S_OK);
  EXPECT_EQ(refused, 0u);
  const K_VID_PROPS f = Format(out);
  EXPECT_EQ(f.nWidth, 32);
  EXPECT_EQ(f.nHeight, 32);
  // Cut to x < 32, mirrored (31 - x), turned right: out(x, y) = src(31 - y, 31 - x).
  for (int y = 0; y < 32; y += 3)
    for (int x = 2; x < 32; x += 5) ASSERT_EQ(Luma(out, x, y), Pattern(31 - y, 31 - x)) << x << "," << y;
}

TEST(FrameGeometryApply, CropTextsAndBorderColour) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  struct Case {
    const char16_t* crop;
    int w, h, x0, y0;
  };
  const Case cases[] = {{u"4 2", 56, 28, 4, 2}, {u"10%", 52, 26, 6, 3}, {u"1.5 2.5", 60, 26, 2, 3}};
  for (const Case& c : cases) {
    const Node props{{u"crop", c.crop}};
    CComPtr<IKFrame> out;
    ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, props.get(), video::eGS_All), S_OK);
    EXPECT_EQ(Format(out).nWidth, c.w);
    EXPECT_EQ(Format(out).nHeight, c.h);
    EXPECT_EQ(Luma(out, 2, 1), Pattern(c.x0 + 2, c.y0 + 1));
  }
  // Margins outside the picture take the border colour; neither frame keeps it.
  const Node grow{{u"crop", u"-4"}, {u"border_color", u"0xFFFFFF"}};
  CComPtr<IKFrame> out;
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, grow.get(), video::eGS_All), S_OK);
  EXPECT_EQ(Format(out).nWidth, 72);
  EXPECT_GT(Luma(out, 0, 0), 200);
  INT size = 0;
  StoreValueGet(src, u"border_color", &size, 0);
  EXPECT_EQ(size, -1);
  StoreValueGet(out, u"border_color", &size, 0);
  EXPECT_EQ(size, -1);
  // Nothing to cut: the frame itself.
  const Node none{{u"crop", u"0"}, {u"mirror", u""}, {u"rotate", u"180"}};
  out.Release();
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, none.get(), video::eGS_All), S_OK);
  EXPECT_TRUE(out.IsEqualObject(src));
}

TEST(FrameGeometryApply, FlipWinsOverMirror) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 16, 8));
  struct Case {
    const char16_t *flip, *mirror;
    int sx, sy;  // where out(0, 0) comes from
  };
  const Case cases[] = {{u"vert", u"horz", 0, 7}, {u"sideways", u"horz", 15, 0}, {u"BOTH", nullptr, 15, 7}};
  for (const Case& c : cases) {
    Node props{{u"flip", c.flip}};
    if (c.mirror) XMLParse::NodeAttributeStringSet(props.get(), u"mirror", c.mirror);
    CComPtr<IKFrame> out;
    ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, props.get(), video::eGS_All), S_OK);
    EXPECT_EQ(Luma(out, 0, 0), Pattern(c.sx, c.sy));
    EXPECT_EQ(Luma(src, 0, 0), Pattern(0, 0));  // the input is not touched
  }
}

TEST(FrameGeometryApply, TurnsAndRefusals) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  const Node left{{u"rotate", u"LEFT"}};
  CComPtr<IKFrame_I> out;
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, left.get(), video::eGS_All), S_OK);
  EXPECT_EQ(Format(out).nWidth, 32);
  EXPECT_EQ(Format(out).nHeight, 64);
  // Turned left: out(x, y) = src(63 - y, x), first two rows and columns blank.
  EXPECT_EQ(Luma(out, 5, 10), Pattern(53, 5));
  EXPECT_EQ(Luma(out, 5, 1), 0);
  // A turn the picture code does not take is reported, the frame kept.
  const CComPtr<IKFrame_I> v210 = Frame(Video(eKXCC_v210, 48, 16));
  uint32_t refused = 0;
  out.Release();
  ASSERT_EQ(video::FrameGeometryApply(v210, nullptr, &out, left.get(), video::eGS_All, &refused), S_OK);
  EXPECT_EQ(refused, uint32_t{video::eGS_Rotate});
  EXPECT_TRUE(out.IsEqualObject(v210));
  // Only the steps asked for.
  out.Release();
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, left.get(), video::eGS_Crop | video::eGS_Mirror), S_OK);
  EXPECT_TRUE(out.IsEqualObject(src));
  // Bad input.
  out.Release();
  EXPECT_EQ(video::FrameGeometryApply(src, nullptr, &out, nullptr, video::eGS_All), E_INVALIDARG);
  const Node props{};
  CComPtr<IUnknown> notFrame;
  XMLParse::XMLNodePtr other;
  XMLParse::XMLNodeCreate(&other);
  other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&notFrame));
  EXPECT_EQ(video::FrameGeometryApply(notFrame, nullptr, &out, props.get(), video::eGS_All), E_NOINTERFACE);
}

// A crop the runtime cannot cut (inverted, or margins that would grow the
// picture beyond the frame limits) leaves the frame as it was and is
// reported as a refused step on both geometry roads.
TEST(FrameGeometryApply, CropsThatCannotBeCutAreRefused) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 1920, 1080));
  ASSERT_TRUE(src);
  for (const char16_t* crop : {u"1000 600", u"-100000", u"0 0 1920 0", u"2000px 10"}) {
    SCOPED_TRACE(std::string(crop, crop + std::char_traits<char16_t>::length(crop)));
    const Node props{{u"crop", crop}, {u"border_color", u"0xFFFFFF"}};
    CComPtr<IKFrame_I> out;
    uint32_t refused = 0;
    ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, props.get(), video::eGS_All, &refused), S_OK);
    EXPECT_EQ(refused, uint32_t{video::eGS_Crop});
    EXPECT_TRUE(out.IsEqualObject(src));
    out.Release();
    refused = 0;
    ASSERT_EQ(video::RateConverterGeometryApply(src, nullptr, nullptr, &out, props.get(), &refused), S_OK);
    EXPECT_EQ(refused, uint32_t{video::eGS_Crop});
    EXPECT_TRUE(out.IsEqualObject(src));
    INT size = 0;
    StoreValueGet(src, u"border_color", &size, 0);
    EXPECT_EQ(size, -1);
  }
  // A crop that cuts is no refusal.
  const Node cut{{u"crop", u"8 4"}};
  CComPtr<IKFrame_I> out;
  uint32_t refused = 1234;
  ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &out, cut.get(), video::eGS_All, &refused), S_OK);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(Format(out).nWidth, 1904);
}

TEST(FrameRotateCopy, FormatsAndErrors) {
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  CComPtr<IKFrame> out;
  // Into a strictly valid target of its own size: letterboxed.
  const K_VID_PROPS target = Video(eKXCC_YUY2, 64, 32);
  ASSERT_EQ(video::FrameRotateCopy(false, src, &out, &target, true, 2), S_OK);
  EXPECT_EQ(Format(out).fccType, eKXCC_UYVY);  // the source's pixel format
  EXPECT_EQ(Format(out).nWidth, 64);
  K_TIME t{};
  out->FrameTimeGet(&t);
  EXPECT_EQ(t.rtStartTime, 400000);
  out.Release();
  EXPECT_EQ(video::FrameRotateCopy(false, nullptr, &out, nullptr, true, 2), E_INVALIDARG);
  // A frame without a picture format.
  K_AV_PROPS audioOnly{};
  audioOnly.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  CComPtr<IKXFrame> made;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&audioOnly, nullptr, 1920, nullptr, &made, nullptr), S_OK);
  CComQIPtr<IKFrame> bad(made);
  out.Release();
  EXPECT_EQ(video::FrameRotateCopy(false, bad, &out, nullptr, true, 2), static_cast<HRESULT>(0x80040248));
}

TEST(CreationMarkCopy, OnlyAPositiveMark) {
  const CComPtr<IKFrame_I> a = Frame(Video(eKXCC_UYVY, 16, 8)), b = Frame(Video(eKXCC_UYVY, 16, 8));
  StoreValueSet(a, u"__crtm_", 0, 0);
  StoreValueSet(b, u"__crtm_", 7, 0);
  EXPECT_EQ(video::CreationMarkCopy(a, b), E_NOINTERFACE);
  EXPECT_EQ(StoreValueGet(b, u"__crtm_", nullptr, 0), 7);
  StoreValueSet(a, u"__crtm_", 99, 0);
  EXPECT_EQ(video::CreationMarkCopy(a, b), S_OK);
  EXPECT_EQ(StoreValueGet(b, u"__crtm_", nullptr, 0), 99);
}

// --- the rate converter's pictures ------------------------------------------------------

TEST(RatePictureConverter, SameGeometryIsACloneInTheTargetFormat) {
  video::RatePictureConverter rc;
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  StoreValueSet(src, u"__crtm_", 5, 0);
  const K_VID_PROPS target = Video(eKXCC_YUY2, 64, 32);
  CComPtr<IKFrame_I> out;
  ASSERT_EQ(rc.Convert(src, nullptr, &target, video::eREK_Frame, &out, nullptr), S_OK);
  EXPECT_EQ(Format(out).fccType, eKXCC_YUY2);
  EXPECT_EQ(Luma(out, 9, 7), Pattern(9, 7));
  EXPECT_EQ(StoreValueGet(out, u"__crtm_", nullptr, 0), 5);
}

TEST(RatePictureConverter, InterlacedPicturesConvertOneFieldPerThread) {
  video::RatePictureConverter rc;
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 1920, 1080, eKI_Field1First));
  const Node props{{u"scaling_quality", u"8"}};
  for (eKInterlace order : {eKI_Field1First, eKI_Field2First}) {
    const K_VID_PROPS target = Video(eKXCC_UYVY, 720, 576, order);
    CComPtr<IKFrame_I> out;
    ASSERT_EQ(rc.Convert(src, nullptr, &target, video::eREK_Frame, &out, props.get()), S_OK);
    EXPECT_EQ(Format(out).nWidth, 720);
    EXPECT_EQ(Format(out).nHeight, 576);
    // A flat-ish pattern stays in the legal range on every row.
    for (int y = 0; y < 576; y += 37) EXPECT_GE(Luma(out, 360, y), 16) << y;
  }
  EXPECT_EQ(rc.FieldThreadRuns(), 2);
  EXPECT_EQ(rc.Quality(), 8);
}

// Interlaced 4:2:0 pictures of 4k + 2 lines (486: 243 chroma rows, which
// the two fields share unevenly) convert field by field on the field
// threads without reading or writing past the pictures, and a flat picture
// stays flat down to its last chroma row.
TEST(RatePictureConverter, FieldsOf420PicturesAt4kPlus2Lines) {
  struct Case {
    UINT32 from;
    int sh;
    eKInterlace so;
    UINT32 to;
    int dh;
    eKInterlace order;
  };
  const Case cases[] = {{eKXCC_NV12, 486, eKI_Field2First, eKXCC_NV12, 576, eKI_Field1First},
                        {eKXCC_NV12, 486, eKI_Field2First, eKXCC_UYVY, 480, eKI_Field2First},
                        {eKXCC_NV12, 486, eKI_Field2First, eKXCC_NV12, 486, eKI_Field1First},
                        {eKXCC_UYVY, 576, eKI_Field1First, eKXCC_NV12, 486, eKI_Field2First},
                        {eKXCC_NV12, 1082, eKI_Field1First, eKXCC_NV12, 1080, eKI_Field1First}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sh) + " -> " + std::to_string(c.dh) + " " +
                 std::string(reinterpret_cast<const char*>(&c.to), 4));
    K_VID_PROPS sv = Video(c.from, 720, c.sh, c.so);
    sv.eScaleType = eKST_IgnoreAR;
    const CComPtr<IKFrame_I> src = Frame(sv);
    ASSERT_TRUE(src);
    BYTE* p = nullptr;
    INT cb = 0;
    src->FrameVideoGetBytes(&cb, &p);
    // Luma 100 and chroma 90, 170 in every format.
    const int64_t luma = int64_t{720} * c.sh;
    if (c.from == eKXCC_NV12) {
      std::memset(p, 100, static_cast<size_t>(luma));
      for (int64_t i = luma; i < cb; i += 2) p[i] = 90, p[i + 1] = 170;
    } else {
      for (int64_t i = 0; i + 4 <= cb; i += 4) p[i] = 90, p[i + 1] = 100, p[i + 2] = 170, p[i + 3] = 100;
    }
    for (int quality : {2, 8}) {
      video::RatePictureConverter rc;
      const Node props{{u"scaling_quality", quality == 2 ? u"2" : u"8"}};
      const K_VID_PROPS target = Video(c.to, 720, c.dh, c.order);
      CComPtr<IKFrame_I> out;
      ASSERT_EQ(rc.Convert(src, nullptr, &target, video::eREK_Frame, &out, props.get()), S_OK);
      EXPECT_EQ(rc.FieldThreadRuns(), 1);
      BYTE* q = nullptr;
      INT qcb = 0;
      out->FrameVideoGetBytes(&qcb, &q);
      ASSERT_GE(qcb, VidPropsImageSizeGet(&target, true));
      for (int y : {0, 1, c.dh / 2, c.dh - 2, c.dh - 1}) {
        for (int x : {0, 359, 719}) {
          int yv, u, v;
          if (c.to == eKXCC_NV12) {
            const BYTE* crow = q + int64_t{720} * c.dh + int64_t{720} * (y / 2);
            yv = q[int64_t{720} * y + x], u = crow[x & ~1], v = crow[(x & ~1) + 1];
          } else {
            const BYTE* pair = q + int64_t{1440} * y + (x / 2) * 4;
            yv = pair[1 + 2 * (x & 1)], u = pair[0], v = pair[2];
          }
          EXPECT_NEAR(yv, 100, 1) << x << "," << y << " q" << quality;
          EXPECT_NEAR(u, 90, 1) << x << "," << y << " q" << quality;
          EXPECT_NEAR(v, 170, 1) << x << "," << y << " q" << quality;
        }
      }
    }
  }
}

TEST(RatePictureConverter, MirrorAfterConversionAndNoTarget) {
  video::RatePictureConverter rc;
  const CComPtr<IKFrame_I> src = Frame(Video(eKXCC_UYVY, 64, 32));
  const Node both{{u"mirror", u"both"}};
  const K_VID_PROPS target = Video(eKXCC_UYVY, 64, 32);
  CComPtr<IKFrame_I> out;
  ASSERT_EQ(rc.Convert(src, nullptr, &target, video::eREK_Frame, &out, both.get()), S_OK);
  EXPECT_EQ(Luma(out, 0, 0), Pattern(63, 31));
  // Without a target: the picture after the geometry stage, mirrored.
  const Node crop{{u"crop", u"8"}, {u"flip", u"horz"}};
  out.Release();
  ASSERT_EQ(rc.Convert(src, nullptr, nullptr, video::eREK_Frame, &out, crop.get()), S_OK);
  EXPECT_EQ(Format(out).nWidth, 48);
  EXPECT_EQ(Luma(out, 0, 0), Pattern(55, 8));
  out.Release();
  EXPECT_EQ(rc.Convert(nullptr, nullptr, nullptr, video::eREK_Frame, &out, nullptr), E_POINTER);
}

TEST(RatePictureConverter, TwoFieldPicturesAreWoven) {
  video::RatePictureConverter rc;
  const CComPtr<IKFrame_I> a = Frame(Video(eKXCC_UYVY, 16, 8)), b = Frame(Video(eKXCC_UYVY, 16, 8));
  K_AV_PROPS av{};
  b->FrameAVPropsGet(&av);
  BYTE* p = nullptr;
  INT cb = 0;
  b->FrameVideoGetBytes(&cb, &p);
  std::memset(p, 200, static_cast<size_t>(cb));
  CComPtr<IKFrame_I> out;
  ASSERT_EQ(rc.Convert(a, b, nullptr, video::eREK_Frame, &out, nullptr), S_OK);
  for (int y = 0; y < 8; ++y) EXPECT_EQ(Luma(out, 3, y), y % 2 ? 200 : Pattern(3, y)) << y;
  // Pictures of different sizes are not woven.
  const CComPtr<IKFrame_I> c = Frame(Video(eKXCC_UYVY, 32, 8));
  out.Release();
  ASSERT_EQ(rc.Convert(a, c, nullptr, video::eREK_Frame, &out, nullptr), S_OK);
  EXPECT_TRUE(out.IsEqualObject(a));
}

TEST(FrameGeometry, PicturesShorterThanTheirFormatAreRefused) {
  // 16 bytes of picture under a 64 x 32 UYVY format: nothing reads past
  // them; the frame steps answer E_INVALIDARG or report the step refused.
  ComEnter();
  CComPtr<IKXFrame> plain;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreatePlain(16, &plain), S_OK);
  CComQIPtr<IKFrame_I> shortFrame(plain);
  ASSERT_TRUE(shortFrame);
  K_AV_PROPS av{};
  av.vidProps = Video(eKXCC_UYVY, 64, 32);
  // Relabelled as it is (the runtime would otherwise give it a new picture).
  ASSERT_EQ(plain->KXAVPropsSet(&av, CComBSTR(u"override")), S_OK);
  INT cb = 0;
  BYTE* bytes = nullptr;
  ASSERT_EQ(shortFrame->FrameVideoGetBytes(&cb, &bytes), S_OK);
  ASSERT_EQ(cb, 16);
  CComPtr<IKFrame> turned;
  EXPECT_EQ(video::FrameRotateCopy(false, shortFrame, &turned, nullptr, true, 2), E_INVALIDARG);
  video::RatePictureConverter rc;
  const K_VID_PROPS target = Video(eKXCC_YUY2, 32, 16);
  CComPtr<IKFrame_I> converted;
  EXPECT_EQ(rc.Convert(shortFrame, nullptr, &target, video::eREK_Frame, &converted, nullptr), E_INVALIDARG);
  struct Case {
    const char16_t *name, *value;
    uint32_t refused;
  };
  const Case cases[] = {{u"mirror", u"horz", video::eGS_Mirror}, {u"rotate", u"left", video::eGS_Rotate}};
  for (const Case& c : cases) {
    const Node props{{c.name, c.value}};
    CComPtr<IKFrame_I> out;
    uint32_t refused = 0;
    ASSERT_EQ(video::FrameGeometryApply(shortFrame, nullptr, &out, props.get(), video::eGS_All, &refused), S_OK);
    EXPECT_EQ(refused, c.refused);
    EXPECT_TRUE(out.IsEqualObject(shortFrame));
  }
}

TEST(FrameGeometry, BothRoadsGiveTheSamePixelsInEveryFormat) {
  // The delivered-frame geometry and the rate converter's geometry stage
  // (with its mirror) read "crop", "flip" and "mirror" alike.
  const UINT32 formats[] = {eKXCC_UYVY, eKXCC_HDYC, eKXCC_YUY2, eKXCC_YVYU, eKXCC_v210,  eKXCC_NV12,
                            eKXCC_I420, eKXCC_r210, eKXCC_RGB24, eKXCC_RGB32, eKXCC_ARGB32};
  const Node props{{u"crop", u"6 2 12 4"}, {u"flip", u"both"}, {u"mirror", u"horz"}};
  for (UINT32 fcc : formats) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&fcc), 4));
    const CComPtr<IKFrame_I> src = Frame(Video(fcc, 96, 16));
    ASSERT_TRUE(src);
    BYTE* p = nullptr;
    INT cb = 0;
    src->FrameVideoGetBytes(&cb, &p);
    for (INT i = 0; i < cb; ++i) p[i] = static_cast<BYTE>(i * 7 + i / 97);
    CComPtr<IKFrame_I> a, b;
    ASSERT_EQ(video::FrameGeometryApply(src, nullptr, &a, props.get(), video::eGS_All), S_OK);
    video::RatePictureConverter rc;
    ASSERT_EQ(rc.Convert(src, nullptr, nullptr, video::eREK_Frame, &b, props.get()), S_OK);
    const K_VID_PROPS fa = Format(a), fb = Format(b);
    EXPECT_EQ(fa.nWidth, fb.nWidth);
    EXPECT_EQ(fa.nHeight, fb.nHeight);
    BYTE *pa = nullptr, *pb = nullptr;
    INT ca = 0, cbb = 0;
    a->FrameVideoGetBytes(&ca, &pa);
    b->FrameVideoGetBytes(&cbb, &pb);
    const int64_t size = VidPropsImageSizeGet(&fa, true);
    ASSERT_GE(ca, size);
    ASSERT_GE(cbb, size);
    EXPECT_EQ(std::memcmp(pa, pb, static_cast<size_t>(size)), 0);
  }
}

}  // namespace

// Frames on the GPU: the same frame object comes back; a YUV texture is
// converted to BGRA and the mirrored picture is its "_buffer_" object, a
// BGRA texture mirrored alone is mirrored in place, a turn gives a texture
// of the exchanged size.
namespace {

CComPtr<IKFrame> GpuFrame(eKXCC fcc, int w, int h) {
  ComEnter();
  K_AV_PROPS props{};
  props.vidProps = Video(fcc, w, fcc == eKXCC_ARGB32 ? -h : h);
  IKXFactory* runtime = KXFactoryGet();
  CComPtr<IKXFrame> memory, gpu;
  EXPECT_EQ(runtime->KXFrameCreateFromMem(&props, nullptr, 0, nullptr, &memory, nullptr), S_OK);
  BYTE* p = nullptr;
  INT cb = 0;
  memory->KXVideoGetBytes(&cb, &p);
  for (INT i = 0; i < cb; ++i) p[i] = static_cast<BYTE>(i % 251);
  EXPECT_EQ(runtime->KXFrameClone(memory, &gpu, eKFC_Reference_ForceGPU, eKXCC_Default), S_OK);
  EXPECT_EQ(FrameGPUTypeGet(gpu), 1);
  return CComQIPtr<IKFrame>(gpu);
}

}  // namespace

TEST(FrameGeometryApply, FramesOnTheGpuTurnAndMirrorOnTheProcessor) {
  // NV12 mirrored: a BGRA "_buffer_".
  CComPtr<IKFrame> nv12 = GpuFrame(eKXCC_NV12, 64, 36);
  const Node mirror{{u"mirror", u"horz"}};
  CComPtr<IKFrame> out;
  uint32_t refused = 0;
  ASSERT_EQ(video::FrameGeometryApply(nv12, nullptr, &out, mirror.get(), video::eGS_All, &refused), S_OK);
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(out.IsEqualObject(nv12));
  CComPtr<IUnknown> buffer;
  ASSERT_EQ(StoreObjectGet(nv12, u"_buffer_", &buffer), S_OK);
  CComQIPtr<IDX11Texture> texture(buffer);
  ASSERT_TRUE(texture);
  K_VID_PROPS tv{};
  texture->DXVidPropsGet(&tv, TRUE);
  EXPECT_EQ(int(tv.eGPUFlags), 87);  // B8G8R8A8
  EXPECT_EQ(tv.nWidth, 64);

  // BGRA mirrored alone: in its own texture, no "_buffer_".
  CComPtr<IKFrame> bgra = GpuFrame(eKXCC_ARGB32, 40, 8);
  BYTE* before = nullptr;
  INT cb = 0;
  bgra->FrameVideoGetBytes(&cb, &before);
  std::vector<BYTE> copy(before, before + 40 * 4);
  CComPtr<IKFrame> same;
  ASSERT_EQ(video::FrameGeometryApply(bgra, nullptr, &same, mirror.get(), video::eGS_All, &refused), S_OK);
  CComPtr<IUnknown> none;
  StoreObjectGet(bgra, u"_buffer_", &none);
  EXPECT_FALSE(none);
  BYTE* after = nullptr;
  bgra->FrameVideoGetBytes(&cb, &after);
  EXPECT_EQ(std::memcmp(after, copy.data() + 39 * 4, 4), 0);  // the first pixel is the last one's
  EXPECT_EQ(std::memcmp(after + 39 * 4, copy.data(), 4), 0);

  // A turn: a texture of the exchanged size; the aspect is exchanged too.
  CComPtr<IKFrame> turn = GpuFrame(eKXCC_ARGB32, 40, 8);
  K_AV_PROPS av{};
  turn->FrameAVPropsGet(&av);
  av.vidProps.nAspectX = 16, av.vidProps.nAspectY = 9;
  turn->FrameAVPropsSet(&av);
  const Node rotate{{u"rotate", u"right"}};
  CComPtr<IKFrame> turned;
  ASSERT_EQ(video::FrameGeometryApply(turn, nullptr, &turned, rotate.get(), video::eGS_All, &refused), S_OK);
  CComPtr<IUnknown> rotated;
  ASSERT_EQ(StoreObjectGet(turn, u"_buffer_", &rotated), S_OK);
  K_VID_PROPS rv{};
  CComQIPtr<IDX11Texture>(rotated)->DXVidPropsGet(&rv, TRUE);
  EXPECT_EQ(rv.nWidth, 8);
  EXPECT_EQ(std::abs(rv.nHeight), 40);
  turn->FrameAVPropsGet(&av);
  EXPECT_EQ(av.vidProps.nAspectX, 9);
}
