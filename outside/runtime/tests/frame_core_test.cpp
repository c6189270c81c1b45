// The frame class on its own: creation, format changes, clone kinds, cuts,
// blending, audio, side data and blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "audio.h"
#include "blend.h"
#include "frame.h"
#include "mempool.h"

#include <ipp/cpu.h>
#include <video/colormatrix.h>

using namespace kxrt;

namespace {

K_AV_PROPS Props(eKXCC fcc, int w, int h, int channels = 0, int bits = 16) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = h;
  p.vidProps.dblRate = 25;
  p.vidProps.eInterlace = eKI_Progressive;
  if (channels) {
    p.audProps.nChannels = channels;
    p.audProps.nSamplesPerSec = 48000;
    p.audProps.nBitsPerSample = bits;
  }
  return p;
}

FrameRef Make(eKXCC fcc, int w, int h, int channels = 0, int samples = 0, int bits = 16) {
  FrameRef f;
  K_AV_PROPS p = Props(fcc, w, h, channels, bits);
  EXPECT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, samples, nullptr, false, &f));
  return f;
}

// Fills a picture so that every byte depends on its position.
void Scribble(Frame* f, uint8_t seed) {
  BYTE* p = nullptr;
  INT cb = 0;
  f->VideoGetBytes(&cb, &p);
  for (INT i = 0; i < cb; ++i) p[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
}

std::vector<uint8_t> Bytes(Frame* f) {
  BYTE* p = nullptr;
  INT cb = 0;
  f->VideoGetBytes(&cb, &p);
  return std::vector<uint8_t>(p, p + cb);
}

Px16 PixelAt(Frame* f, int x, int y) {
  PictureView v;
  EXPECT_EQ(S_OK, f->PictureGet(&v));
  const int g = PixelGroupWidth(v.lay.fcc);
  const int x0 = x / g * g;
  std::vector<Px16> row(g);
  DecodeRow(v, y, x0, std::min(g, v.lay.width - x0), row.data());
  return row[x - x0];
}

int To8(uint16_t v) { return (v + 128) >> 8; }

// Fills a frame's picture with bytes from `rnd`; returns them.
template <class Rnd>
std::vector<uint8_t> FillRandom(Frame* f, Rnd& rnd) {
  BYTE* p = nullptr;
  INT cb = 0;
  f->VideoGetBytes(&cb, &p);
  for (INT i = 0; i < cb; ++i) p[i] = static_cast<BYTE>(rnd());
  return std::vector<uint8_t>(p, p + cb);
}

// A top-down BGRA page of w x h random pixels with every alpha; with
// `premultiplied` each colour is at most its alpha, except (`wrongShare` >
// 0) about wrongShare in 256 pixels whose colours are any byte.
template <class Rnd>
FrameRef RandomPage(int w, int h, Rnd& rnd, bool premultiplied, int wrongShare = 0) {
  FrameRef page = Make(eKXCC_ARGB32, w, -h);
  BYTE* s = nullptr;
  INT cb = 0;
  page->VideoGetBytes(&cb, &s);
  for (INT i = 0; i < cb; i += 4) {
    const int a = static_cast<int>(rnd());
    const bool any = !premultiplied || (wrongShare > 0 && static_cast<int>(rnd()) < wrongShare);
    for (int k = 0; k < 3; ++k) s[i + k] = static_cast<BYTE>(any ? rnd() : rnd() % (a + 1));
    s[i + 3] = static_cast<BYTE>(a);
  }
  return page;
}

// A plain counted object to keep in side data.
class NamedObject : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != __uuidof(IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 private:
  virtual ~NamedObject() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and bad input
// ---------------------------------------------------------------------------

TEST(FrameCreate, LayoutsOfThePixelFormats) {
  struct Case {
    eKXCC fcc;
    int w, h;
    INT bytes;
  } cases[] = {
      {eKXCC_UYVY, 1920, 1080, 1920 * 2 * 1080},
      {eKXCC_YUY2, 720, 576, 720 * 2 * 576},
      {eKXCC_ARGB32, 1280, -720, 1280 * 4 * 720},
      {eKXCC_v210, 1920, 1080, 5120 * 1080},
      {eKXCC_NV12, 1920, 1080, 1920 * 1080 * 3 / 2},
      {eKXCC_I420, 640, 480, 640 * 480 * 3 / 2},
      {eKXCC_YV12, 320, 240, 320 * 240 * 3 / 2},
      {eKXCC_RGB24, 101, -3, 304 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fcc);
    FrameRef f = Make(c.fcc, c.w, c.h);
    ASSERT_TRUE(f);
    INT cb = 0;
    BYTE* p = nullptr;
    f->VideoGetBytes(&cb, &p);
    EXPECT_EQ(c.bytes, cb);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
  }
}

TEST(FrameCreate, RefusesBadFormats) {
  struct Case {
    const char* what;
    K_AV_PROPS p;
    int samples;
  } cases[] = {
      {"too wide", Props(eKXCC_UYVY, 16386, 16), 0},
      {"too tall", Props(eKXCC_UYVY, 16, -16385), 0},
      {"negative width", Props(eKXCC_UYVY, -2, 16), 0},
      {"unknown pixel format", Props(static_cast<eKXCC>(0x31313131), 64, 64), 0},
      {"33 channels", Props(eKXCC_UYVY, 64, 64, 33), 100},
      {"unknown sample format", Props(eKXCC_UYVY, 64, 64, 2, 12), 100},
      {"negative samples", Props(eKXCC_UYVY, 64, 64, 2), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRef f;
    EXPECT_EQ(E_INVALIDARG, Frame::CreateFromMem(&c.p, nullptr, c.samples, nullptr, false, &f));
    EXPECT_FALSE(f);
  }
  // Row bytes below the width's minimum would let writes run past rows.
  K_AV_PROPS p = Props(eKXCC_UYVY, 64, 64);
  p.vidProps.nRowBytes = 100;
  FrameRef f;
  EXPECT_EQ(E_INVALIDARG, Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f));
  EXPECT_EQ(E_INVALIDARG, Frame::CreatePlain(-1, &f));
}

TEST(FrameCreate, LimitsAreInclusiveAndSizesCountIn64Bits) {
  // 16384 either way and 32 channels are the largest accepted; byte counts
  // whose 32-bit product would wrap are refused before anything is made.
  struct Case {
    const char* what;
    K_AV_PROPS p;
    int samples;
    HRESULT hr;
  } cases[] = {
      {"16384 wide", Props(eKXCC_UYVY, 16384, 2), 0, S_OK},
      {"16384 tall", Props(eKXCC_UYVY, 2, -16384), 0, S_OK},
      {"32 channels", Props(eKXCC_UYVY, 16, 2, 32, 32), 10, S_OK},
      {"16385 wide", Props(eKXCC_ARGB32, 16385, 1), 0, E_INVALIDARG},
      {"4 GiB of rows", Props(eKXCC_UYVY, 16384, 16384), 0, E_INVALIDARG},
      {"2 GiB of samples", Props(eKXCC_UYVY, 16, 2, 32, 32), 1 << 24, E_INVALIDARG},
  };
  cases[4].p.vidProps.nRowBytes = 16 * 16384;  // 2^18 bytes x 2^14 rows: 0 in 32 bits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRef f;
    EXPECT_EQ(c.hr, Frame::CreateFromMem(&c.p, nullptr, c.samples, nullptr, false, &f));
    EXPECT_EQ(c.hr == S_OK, static_cast<bool>(f));
    if (!f) continue;
    K_AV_PROPS got{};
    INT samples = 0;
    f->AVPropsGet(&got, &samples);
    EXPECT_EQ(c.p.vidProps.nWidth, got.vidProps.nWidth);
    EXPECT_EQ(c.samples, samples);
  }
}

TEST(FrameCreate, ClearedToBlackUnlessNoFill) {
  FrameRef f = Make(eKXCC_UYVY, 8, 2);
  const std::vector<uint8_t> b = Bytes(f.get());
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(i % 2 ? 0x10 : 0x80, b[i]);
  FrameRef v = Make(eKXCC_v210, 6, 1);
  Px16 px = PixelAt(v.get(), 5, 0);
  EXPECT_EQ(16, To8(px.c0));
  EXPECT_EQ(128, To8(px.c1));
  // A frame from the caller's memory copies it.
  std::vector<uint8_t> mem(8 * 2 * 2);
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i);
  K_AV_PROPS p = Props(eKXCC_UYVY, 8, 2);
  FrameRef m;
  ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, mem.data(), 0, nullptr, false, &m));
  EXPECT_EQ(mem, Bytes(m.get()));
}

TEST(FrameCreate, StandardFormatFillsTheSize) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = eKVF_HD1080_50i;
  FrameRef f;
  ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, 0, nullptr, true, &f));
  K_AV_PROPS got{};
  f->AVPropsGet(&got, nullptr);
  EXPECT_EQ(1920, got.vidProps.nWidth);
  EXPECT_EQ(1080, got.vidProps.nHeight);
  EXPECT_EQ(eKXCC_HDYC, got.vidProps.fccType);
  EXPECT_EQ(3840, got.vidProps.nRowBytes);
}

// ---------------------------------------------------------------------------
// Clone kinds
// ---------------------------------------------------------------------------

TEST(FrameClone, KindsKeepOrShareWhatTheyName) {
  FrameRef src = Make(eKXCC_UYVY, 64, 16, 2, 480);
  Scribble(src.get(), 3);
  src->DataSet(u"C608", 4, reinterpret_cast<int64_t>("abcd"));
  src->StrSet(u"label", u"x", 1);
  K_TIME t{};
  t.rtStartTime = 400000;
  t.rtEndTime = 800000;
  t.tcFrame.nFrames = 7;
  src->TimeSet(&t);
  IUnknown* object = new NamedObject;
  src->ObjSet(u"mask", object);
  object->Release();
  struct Case {
    eKFrameClone type;
    bool videoCopied, videoShared, audio, data;
    bool objects;
  } cases[] = {
      // A clone of the format alone keeps every named item.
      {eKFC_Props, false, false, false, true, true},
      {eKFC_Full, true, false, true, true, true},
      {eKFC_Reference, false, true, true, true, true},
      {eKFC_VideoRef_Audio, false, true, true, false, false},
      {eKFC_VideoRef_ForceCPU, false, true, false, false, false},
      {eKFC_Full_ForceCPU, true, false, true, true, true},
      {static_cast<eKFrameClone>(770), false, true, false, true, true},
      {static_cast<eKFrameClone>(785), true, false, true, true, true},
      {static_cast<eKFrameClone>(274), false, true, true, true, false},
      {eKFC_Audio, false, false, true, false, false},
  };
  BYTE* srcVideo = nullptr;
  src->VideoGetBytes(nullptr, &srcVideo);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    FrameRef cl;
    ASSERT_EQ(S_OK, src->Clone(c.type, eKXCC_Default, &cl));
    K_TIME ct{};
    cl->TimeGet(&ct);
    EXPECT_EQ(7, ct.tcFrame.nFrames);
    EXPECT_EQ(800000, ct.rtEndTime);
    BYTE* v = nullptr;
    INT cb = 0;
    cl->VideoGetBytes(&cb, &v);
    EXPECT_EQ(c.videoShared, v == srcVideo);
    EXPECT_EQ(c.videoShared, cl->VideoId() == src->VideoId());
    if (c.videoCopied || c.videoShared) {
      EXPECT_EQ(Bytes(src.get()), Bytes(cl.get()));
    } else {
      EXPECT_EQ(nullptr, v);
    }
    if (c.videoCopied) {
      v[0] ^= 0xFF;  // the copy is independent
      EXPECT_NE(Bytes(src.get())[0], v[0]);
    }
    INT samples = 0;
    cl->AVPropsGet(nullptr, &samples);
    EXPECT_EQ(c.audio ? 480 : 0, samples);
    int32_t dcb = 0;
    int64_t dv = 0;
    EXPECT_EQ(c.data, cl->DataGet(u"C608", &dcb, &dv));
    if (c.data) {
      EXPECT_EQ(4, dcb);
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(dv), "abcd", 4));
    }
    EXPECT_EQ(c.data, cl->StrGet(u"label", nullptr));
    IUnknown* o = nullptr;
    EXPECT_EQ(c.objects, cl->ObjGet(u"mask", &o));
    if (o) o->Release();
  }
}

TEST(FrameClone, InAnotherPixelFormat) {
  FrameRef src = Make(eKXCC_UYVY, 64, 8);
  ASSERT_EQ(S_OK, src->Overlay(nullptr, nullptr, 0, 0, 64, 8, 1.0, 0xFF0000FFu));  // red
  FrameRef argb;
  ASSERT_EQ(S_OK, src->Clone(eKFC_VideoRef_ForceCPU, eKXCC_ARGB32, &argb));
  K_AV_PROPS p{};
  argb->AVPropsGet(&p, nullptr);
  EXPECT_EQ(eKXCC_ARGB32, p.vidProps.fccType);
  EXPECT_EQ(-8, p.vidProps.nHeight);  // top-down
  EXPECT_EQ(256, p.vidProps.nRowBytes);
  Px16 px = PixelAt(argb.get(), 10, 3);
  EXPECT_NEAR(255, To8(px.c0), 3);
  EXPECT_NEAR(0, To8(px.c1), 3);
  EXPECT_NEAR(0, To8(px.c2), 3);
  // Bottom-up on request.
  FrameRef up;
  ASSERT_EQ(S_OK, src->Clone(static_cast<eKFrameClone>(eKFC_Full | eKFC_BottomTop_ARGB), eKXCC_ARGB32, &up));
  up->AVPropsGet(&p, nullptr);
  EXPECT_EQ(8, p.vidProps.nHeight);
  KX_VID_PTR vp{};
  ASSERT_EQ(S_OK, up->VideoGetBytesEx(&vp));
  EXPECT_EQ(-256, vp.cbVideoRowBytes[0]);
  BYTE* base = nullptr;
  up->VideoGetBytes(nullptr, &base);
  EXPECT_EQ(reinterpret_cast<LONGLONG>(base) + 7 * 256, vp.lpVideoPlanes[0]);
  // A format that cannot be converted.
  FrameRef bad;
  EXPECT_EQ(E_INVALIDARG, src->Clone(eKFC_Full, static_cast<eKXCC>(0x31313131), &bad));
}

// ---------------------------------------------------------------------------
// Cut
// ---------------------------------------------------------------------------

TEST(FrameCut, RectangleKeepsTheSpan) {
  struct Case {
    eKXCC fcc;
    RECT r;
    int w, h;  // result size
  } cases[] = {
      {eKXCC_UYVY, {10, 4, 30, 12}, 20, 8},
      {eKXCC_ARGB32, {3, 1, 10, 5}, 7, 4},
      {eKXCC_v210, {12, 2, 30, 6}, 18, 4},
      {eKXCC_NV12, {8, 2, 24, 10}, 16, 8},
      {eKXCC_I420, {0, 0, 48, 16}, 48, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fcc);
    FrameRef src = Make(c.fcc, 48, 16);
    PictureView v;
    ASSERT_EQ(S_OK, src->PictureGet(&v));
    // A picture whose every pixel tells its position.
    std::vector<Px16> row(48);
    for (int y = 0; y < 16; y += 2) {
      std::vector<Px16> r1(48);
      for (int x = 0; x < 48; ++x) {
        row[x] = {static_cast<uint16_t>((16 + x * 4) << 8), static_cast<uint16_t>((16 + y * 8) << 8),
                  static_cast<uint16_t>(128 << 8), 0xFF00};
        r1[x] = {static_cast<uint16_t>((16 + x * 4) << 8), static_cast<uint16_t>((16 + y * 8) << 8),
                 static_cast<uint16_t>(128 << 8), 0xFF00};
        r1[x].c0 = static_cast<uint16_t>((20 + x * 4) << 8);
      }
      EncodeRows(v, y, 0, 48, row.data(), r1.data());
    }
    FrameRef cut;
    ASSERT_EQ(S_OK, src->Cut(0, &c.r, &cut));
    K_AV_PROPS p{};
    cut->AVPropsGet(&p, nullptr);
    EXPECT_EQ(c.w, p.vidProps.nWidth);
    EXPECT_EQ(c.h, std::abs(p.vidProps.nHeight));
    const int left = std::max<int>(0, c.r.left), top = std::max<int>(0, c.r.top);
    for (int y : {0, c.h - 1}) {
      for (int x : {0, c.w - 1}) {
        const Px16 a = PixelAt(cut.get(), x, y);
        const Px16 b = PixelAt(src.get(), left + x, top + y);
        EXPECT_EQ(To8(b.c0), To8(a.c0)) << x << "," << y;
      }
    }
  }
}

TEST(FrameCut, OutsideThePictureIsBorder) {
  // A crop with negative margins asks for more than the picture: the part
  // outside is the frame's "border_color", black without one.
  struct Case {
    eKXCC fcc;
    RECT r;
    uint32_t border;  // 0: none set
    int w, h;
  } cases[] = {
      {eKXCC_UYVY, {-8, -4, 56, 20}, 0xFF00FF00u, 64, 24},  // green all round
      {eKXCC_ARGB32, {-3, 0, 48, 16}, 0, 51, 16},            // black on the left
      {eKXCC_v210, {-6, -2, 54, 18}, 0xFFFF0000u, 60, 20},
      {eKXCC_I420, {-2, -2, 50, 18}, 0xFF0000FFu, 52, 20},
      {eKXCC_UYVY, {100, 100, 120, 110}, 0xFF00FF00u, 20, 10},  // nothing of the picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fcc);
    FrameRef src = Make(c.fcc, 48, 16);
    ASSERT_EQ(S_OK, src->Overlay(nullptr, nullptr, 0, 0, 48, 16, 1.0, 0xFFFFFFFFu));  // white
    if (c.border) src->DataSet(u"border_color", 0, c.border);
    FrameRef cut;
    ASSERT_EQ(S_OK, src->Cut(-1, &c.r, &cut));
    K_AV_PROPS p{};
    cut->AVPropsGet(&p, nullptr);
    EXPECT_EQ(c.w, p.vidProps.nWidth);
    EXPECT_EQ(c.h, std::abs(p.vidProps.nHeight));
    // The top left corner lies outside the picture.
    Px16 corner = PixelAt(cut.get(), 0, 0);
    if (!PixelFormatIsRGB(c.fcc)) PxToRGB(&corner, 1, Matrix::BT601);
    const int r = c.border & 0xFF, g = (c.border >> 8) & 0xFF, b = (c.border >> 16) & 0xFF;
    EXPECT_NEAR(r, To8(corner.c0), 4);
    EXPECT_NEAR(g, To8(corner.c1), 4);
    EXPECT_NEAR(b, To8(corner.c2), 4);
    // Inside, the picture.
    const int ix = 24 - c.r.left, iy = 8 - c.r.top;
    if (ix >= 0 && ix < c.w && iy >= 0 && iy < c.h) {
      Px16 in = PixelAt(cut.get(), ix, iy);
      if (!PixelFormatIsRGB(c.fcc)) PxToRGB(&in, 1, Matrix::BT601);
      EXPECT_NEAR(255, To8(in.c1), 4);
    }
  }
  // Sizes beyond the limit and empty rectangles are refused.
  FrameRef src = Make(eKXCC_UYVY, 48, 16), cut;
  for (RECT r : {RECT{-20000, 0, 48, 16}, RECT{0, 0, 48, 17000}, RECT{10, 10, 10, 12}, RECT{-2147483647, 0, 2147483647, 4}}) {
    EXPECT_EQ(E_INVALIDARG, src->Cut(-1, &r, &cut));
  }
}

TEST(FrameCut, FieldIsAViewOfEveryOtherRow) {
  FrameRef src = Make(eKXCC_UYVY, 1920, 1080);
  Scribble(src.get(), 1);
  BYTE* base = nullptr;
  src->VideoGetBytes(nullptr, &base);
  for (int field : {1, 2}) {
    SCOPED_TRACE(field);
    FrameRef f;
    ASSERT_EQ(S_OK, src->Cut(field, nullptr, &f));
    K_AV_PROPS p{};
    f->AVPropsGet(&p, nullptr);
    EXPECT_EQ(540, p.vidProps.nHeight);
    EXPECT_EQ(7680, p.vidProps.nRowBytes);
    KX_FRAME_INFO info{};
    f->AllGet(&info);
    int32_t cb = -1;
    int64_t vptr = 0;
    ASSERT_TRUE(f->DataGet(u"__vptr_", &cb, &vptr));
    EXPECT_EQ(reinterpret_cast<int64_t>(base), vptr);
    EXPECT_EQ((field - 1) * 3840, info.lpVideo - vptr);
    // Row 5 of the field is row 2 * 5 + field - 1 of the frame.
    PictureView fv, sv;
    ASSERT_EQ(S_OK, f->PictureGet(&fv));
    ASSERT_EQ(S_OK, src->PictureGet(&sv));
    EXPECT_EQ(0, std::memcmp(fv.Row(0, 5), sv.Row(0, 10 + field - 1), 3840));
  }
  // The view keeps the buffer alive after the frame is gone.
  FrameRef f;
  ASSERT_EQ(S_OK, src->Cut(2, nullptr, &f));
  const std::vector<uint8_t> before = Bytes(f.get());
  src = FrameRef();
  EXPECT_EQ(before, Bytes(f.get()));
  EXPECT_EQ(E_INVALIDARG, f->Cut(3, nullptr, &src));
}

// ---------------------------------------------------------------------------
// Blending
// ---------------------------------------------------------------------------

TEST(FrameOverlay, BlendsAtTheRightAlpha) {
  // A uniform overlay of one colour and alpha over a uniform picture: every
  // covered pixel is target + (overlay - target) * a * alpha.
  struct Case {
    eKXCC target;
    uint8_t pixelAlpha;
    double alpha;
  } cases[] = {
      {eKXCC_UYVY, 255, 1.0}, {eKXCC_UYVY, 128, 1.0},  {eKXCC_UYVY, 255, 0.25},  {eKXCC_UYVY, 64, 0.5},
      {eKXCC_ARGB32, 255, 1.0}, {eKXCC_ARGB32, 128, 0.5}, {eKXCC_RGB32, 200, 0.75}, {eKXCC_v210, 255, 1.0},
      {eKXCC_v210, 100, 0.8},  {eKXCC_NV12, 128, 1.0},   {eKXCC_I420, 255, 0.5},   {eKXCC_YUY2, 77, 1.0},
  };
  const uint8_t ob = 40, og = 200, orr = 90;  // overlay colour
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " a=" << int(c.pixelAlpha) << " g=" << c.alpha);
    FrameRef dst = Make(c.target, 48, 12);
    // Target colour: fill with a known grey.
    ASSERT_EQ(S_OK, dst->Overlay(nullptr, nullptr, 0, 0, 48, 12, 1.0, 0xFF606060u));
    FrameRef ov = Make(eKXCC_ARGB32, 12, 6);
    BYTE* p = nullptr;
    ov->VideoGetBytes(nullptr, &p);
    for (int i = 0; i < 12 * 6; ++i) {
      p[4 * i] = ob, p[4 * i + 1] = og, p[4 * i + 2] = orr, p[4 * i + 3] = c.pixelAlpha;
    }
    PictureView ovv;
    ASSERT_EQ(S_OK, ov->PictureGet(&ovv));
    const Px16 before = PixelAt(dst.get(), 20, 6);
    const Px16 outside = PixelAt(dst.get(), 2, 2);
    ASSERT_EQ(S_OK, dst->Overlay(&ovv, nullptr, 18, 4, 0, 0, c.alpha, 0));
    const Px16 after = PixelAt(dst.get(), 20, 6);
    // The overlay colour in the target's own form.
    Px16 o{static_cast<uint16_t>(orr << 8), static_cast<uint16_t>(og << 8), static_cast<uint16_t>(ob << 8), 0xFF00};
    PictureView dv;
    dst->PictureGet(&dv);
    if (!PixelFormatIsRGB(c.target)) PxToYUV(&o, 1, MatrixOf(c.target, 48, 12));
    const double a = c.pixelAlpha / 255.0 * c.alpha;
    const double tol = c.target == eKXCC_v210 ? 1.5 : 1.5;
    EXPECT_NEAR(To8(before.c0) + (To8(o.c0) - To8(before.c0)) * a, To8(after.c0), tol);
    EXPECT_NEAR(To8(before.c1) + (To8(o.c1) - To8(before.c1)) * a, To8(after.c1), tol);
    EXPECT_NEAR(To8(before.c2) + (To8(o.c2) - To8(before.c2)) * a, To8(after.c2), tol);
    // Pixels outside the rectangle are untouched.
    const Px16 out2 = PixelAt(dst.get(), 2, 2);
    EXPECT_EQ(outside.c0, out2.c0);
    EXPECT_EQ(outside.c1, out2.c1);
    const Px16 edge = PixelAt(dst.get(), 17, 6);
    EXPECT_EQ(To8(before.c0), To8(edge.c0));
  }
}

TEST(FrameOverlay, ClipsAtThePictureEdges) {
  FrameRef dst = Make(eKXCC_UYVY, 32, 8);
  FrameRef ov = Make(eKXCC_ARGB32, 16, 16);
  ASSERT_EQ(S_OK, ov->Overlay(nullptr, nullptr, 0, 0, 16, 16, 1.0, 0xFFFFFFFFu));
  PictureView ovv;
  ov->PictureGet(&ovv);
  EXPECT_EQ(S_OK, dst->Overlay(&ovv, nullptr, 24, -10, 0, 0, 1.0, 0));
  EXPECT_GT(To8(PixelAt(dst.get(), 31, 5).c0), 230);
  EXPECT_EQ(16, To8(PixelAt(dst.get(), 23, 5).c0));
  EXPECT_EQ(16, To8(PixelAt(dst.get(), 31, 6).c0));
  EXPECT_EQ(S_FALSE, dst->Overlay(&ovv, nullptr, 40, 0, 0, 0, 1.0, 0));
  EXPECT_EQ(S_FALSE, dst->Overlay(&ovv, nullptr, -16, 0, 0, 0, 1.0, 0));
  EXPECT_EQ(E_INVALIDARG, dst->Overlay(&ovv, nullptr, 0, 0, 0, 0, NAN, 0));
}

// ---------------------------------------------------------------------------
// Format changes
// ---------------------------------------------------------------------------

TEST(FrameProps, OverrideRelabelsAndPlainSetKeepsAPictureThatFits) {
  FrameRef f = Make(eKXCC_UYVY, 64, 8);
  Scribble(f.get(), 9);
  const std::vector<uint8_t> before = Bytes(f.get());
  K_AV_PROPS p{};
  f->AVPropsGet(&p, nullptr);
  p.vidProps.fccType = eKXCC_YUY2;
  p.ancData.audOutput.lufs.fI = -23.0f;
  ASSERT_EQ(S_OK, f->AVPropsSet(&p, u"override"));
  EXPECT_EQ(before, Bytes(f.get()));  // relabelled, not converted
  K_AV_PROPS got{};
  f->AVPropsGet(&got, nullptr);
  EXPECT_EQ(eKXCC_YUY2, got.vidProps.fccType);
  EXPECT_EQ(-23.0f, got.ancData.audOutput.lufs.fI);

  // Without "override" the record is taken too, and the picture stays as it
  // is whenever its buffer holds the new layout: a new label, a field
  // order, or twice the width in rows wide enough for it (a side-by-side
  // join writes the second picture into the right half first). A buffer
  // too small for the new layout gives a new black picture.
  struct Case {
    const char* what;
    eKXCC fcc;
    int width, height, rowBytes;
    bool kept;
  } cases[] = {
      {"new label", eKXCC_HDYC, 64, 8, 0, true},
      {"double width in the same rows", eKXCC_UYVY, 128, 8, 512, true},
      {"fewer rows", eKXCC_UYVY, 64, 4, 0, true},
      {"more rows than the buffer holds", eKXCC_UYVY, 64, 40, 0, false},
      {"rows wider than the buffer holds", eKXCC_ARGB32, 256, -8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K_AV_PROPS q = Props(eKXCC_UYVY, 64, 8);
    q.vidProps.nRowBytes = 512;  // room for twice the width
    FrameRef g;
    ASSERT_EQ(S_OK, Frame::CreateFromMem(&q, nullptr, 0, nullptr, true, &g));
    Scribble(g.get(), 5);
    const std::vector<uint8_t> old = Bytes(g.get());
    BYTE* mem = g->VideoPointer();
    K_AV_PROPS n = Props(c.fcc, c.width, c.height);
    n.vidProps.nRowBytes = c.rowBytes;
    ASSERT_EQ(S_OK, g->AVPropsSet(&n, u""));
    g->AVPropsGet(&got, nullptr);
    EXPECT_EQ(c.width, got.vidProps.nWidth);
    EXPECT_NE(0, got.vidProps.nRowBytes);
    EXPECT_EQ(c.kept, mem == g->VideoPointer());
    if (c.kept) {
      EXPECT_EQ(old, Bytes(g.get()));
    } else {
      EXPECT_EQ(PixelFormatIsRGB(c.fcc) ? 0 : 16, To8(PixelAt(g.get(), 1, 1).c0));  // black
    }
  }

  // A plain buffer takes a format that fits it, without being cleared.
  FrameRef plain;
  ASSERT_EQ(S_OK, Frame::CreatePlain(64 * 8 * 2, &plain));
  BYTE* mem = plain->VideoPointer();
  K_AV_PROPS q = Props(eKXCC_UYVY, 64, 8);
  ASSERT_EQ(S_OK, plain->AVPropsSet(&q, {}));
  EXPECT_EQ(mem, plain->VideoPointer());
  // A frame without a buffer gets a black picture of the format.
  FrameRef empty;
  ASSERT_EQ(S_OK, Frame::CreatePlain(0, &empty));
  ASSERT_EQ(S_OK, empty->AVPropsSet(&q, {}));
  INT cb = 0;
  empty->VideoGetBytes(&cb, nullptr);
  EXPECT_EQ(64 * 8 * 2, cb);
  // Sizes beyond the limit are refused, also as compressed labels.
  for (int w : {20000, -5, 0}) {
    q = Props(eKXCC_UYVY, w, 16);
    EXPECT_EQ(E_INVALIDARG, plain->AVPropsSet(&q, {}));
  }
  q = Props(static_cast<eKXCC>(0x47504A4D), 64, -2147483647 - 1);  // "MJPG", height INT_MIN
  EXPECT_EQ(E_INVALIDARG, plain->AVPropsSet(&q, {}));
  q = Props(eKXCC_UYVY, 64, 8);
  q.audProps.nChannels = 33;
  EXPECT_EQ(E_INVALIDARG, plain->AVPropsSet(&q, {}));
  // An override with a format the buffer cannot hold does not let pixel
  // work run past the buffer.
  q = Props(eKXCC_UYVY, 4096, 4096);
  ASSERT_EQ(S_OK, plain->AVPropsSet(&q, u"override"));
  EXPECT_EQ(E_UNEXPECTED, plain->Overlay(nullptr, nullptr, 0, 0, 16, 16, 1.0, 0xFFFFFFFF));
  FrameRef cut;
  EXPECT_EQ(E_UNEXPECTED, plain->Cut(1, nullptr, &cut));
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------

namespace {
// Interleaved 16-bit audio: channel c holds the constant 1000 * (c + 1).
std::vector<int16_t> Ramp16(int channels, int samples) {
  std::vector<int16_t> a(channels * samples);
  for (int i = 0; i < samples; ++i)
    for (int c = 0; c < channels; ++c) a[i * channels + c] = static_cast<int16_t>(1000 * (c + 1));
  return a;
}
int16_t Sample(Frame* f, int channels, int i, int c) {
  BYTE* p = nullptr;
  f->AudioGetBytes(nullptr, &p);
  int16_t v;
  std::memcpy(&v, p + 2 * (i * channels + c), 2);
  return v;
}
}  // namespace

TEST(FrameAudio, GainOnListedChannels) {
  struct Case {
    const char16_t* channels;
    double start, end;
    int16_t first[4];  // sample 0 of each channel after the gain
    int16_t last[4];   // sample 99
  } cases[] = {
      {nullptr, -6.0206, -6.0206, {500, 1000, 1500, 2000}, {500, 1000, 1500, 2000}},
      {u"1", 6.0206, 6.0206, {1000, 4000, 3000, 4000}, {1000, 4000, 3000, 4000}},
      {u"0, 3", 0.0, -200.0, {1000, 2000, 3000, 4000}, {10, 2000, 3000, 40}},
      {u"2", 40.0, 40.0, {1000, 2000, 32767, 4000}, {1000, 2000, 32767, 4000}},
      {u"recalc_vu_meters", 20.0, 20.0, {1000, 2000, 3000, 4000}, {1000, 2000, 3000, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels ? std::string(c.channels, c.channels + std::char_traits<char16_t>::length(c.channels)) : "all");
    K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 4);
    const std::vector<int16_t> a = Ramp16(4, 100);
    FrameRef f;
    ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, 100, reinterpret_cast<const BYTE*>(a.data()), false, &f));
    const size_t len = c.channels ? std::char_traits<char16_t>::length(c.channels) : 0;
    ASSERT_EQ(S_OK, f->AudioGain(c.channels, len, c.start, c.end));
    for (int ch = 0; ch < 4; ++ch) {
      EXPECT_NEAR(c.first[ch], Sample(f.get(), 4, 0, ch), 1) << ch;
      EXPECT_NEAR(c.last[ch], Sample(f.get(), 4, 99, ch), 1) << ch;
    }
  }
}

TEST(FrameAudio, MetersFollowTheSamples) {
  K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 2);
  std::vector<int16_t> a(2 * 4800);
  for (int i = 0; i < 4800; ++i) {
    a[2 * i] = static_cast<int16_t>(std::lround(32767 * std::sin(2 * M_PI * 1000 * i / 48000.0)));
    a[2 * i + 1] = 0;
  }
  FrameRef f;
  ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, 4800, reinterpret_cast<const BYTE*>(a.data()), false, &f));
  K_AV_PROPS got{};
  f->AVPropsGet(&got, nullptr);
  EXPECT_EQ(2, got.ancData.audOutput.nValidChannels);
  EXPECT_NEAR(0.0, got.ancData.audOutput.arrRMS[0], 0.05);
  EXPECT_NEAR(0.0, got.ancData.audOriginal.arrRMS[0], 0.05);
  EXPECT_EQ(-100.0f, got.ancData.audOutput.arrRMS[1]);
  ASSERT_EQ(S_OK, f->AudioGain(u"0", 1, -20.0, -20.0));
  f->AVPropsGet(&got, nullptr);
  EXPECT_NEAR(-20.0, got.ancData.audOutput.arrRMS[0], 0.05);
  EXPECT_NEAR(0.0, got.ancData.audOriginal.arrRMS[0], 0.05);  // the original levels stay
}

// Frame levels come from the framework's meters: one formula for 16-bit
// and float audio, peaks as 20 log10 of the low-passed maximum, silence -100.
TEST(FrameAudio, LevelsAreTheMetersLevels) {
  const double filter = 20 * std::log10(std::sin(5 * M_PI / 48) / (5 * std::sin(M_PI / 48)));  // 5-tap at 1 kHz
  for (int bits : {16, -32}) {
    K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 2, bits);
    std::vector<BYTE> a(4800 * 2 * (bits == 16 ? 2 : 4), 0);
    for (int i = 0; i < 4800; ++i) {
      const double v = 0.5 * std::sin(2 * M_PI * 1000 * i / 48000.0);
      if (bits == 16) {
        const int16_t s = static_cast<int16_t>(std::lround(32767 * v));
        std::memcpy(a.data() + 4 * i, &s, 2);
      } else {
        const float s = static_cast<float>(v);
        std::memcpy(a.data() + 8 * i, &s, 4);
      }
    }
    FrameRef f;
    ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, 4800, a.data(), false, &f));
    ASSERT_EQ(S_OK, f->AudioGain(u"recalc_vu_meters", 16, 0.0, 0.0));
    K_AV_PROPS got{};
    f->AVPropsGet(&got, nullptr);
    for (const K_AUDIO_LOUDNESS* levels : {&got.ancData.audOutput, &got.ancData.audOriginal}) {
      EXPECT_NEAR(levels->arrRMS[0], -6.02, 0.01) << bits;
      EXPECT_NEAR(levels->arrVUMeter[0], -6.02 + filter, 0.01) << bits;
      EXPECT_NEAR(levels->arrVUPeaks[0], -6.02 + filter, 0.01) << bits;
      EXPECT_EQ(levels->arrVUPeaks[1], -100.0f) << bits;
      EXPECT_EQ(levels->arrVUMeter[1], -100.0f) << bits;
    }
  }
}

// The levels of audio set at creation are measured when first needed; every
// way of reading them sees, bit for bit, what a measure at creation gave: the
// audio as it was set, before any write through a handed-out pointer, and
// the original levels kept across a gain.
TEST(FrameAudio, LevelsMeasuredOnFirstNeedEqualThoseAtCreation) {
  struct Format {
    int channels, bits;
    int samples;
  } formats[] = {{2, 16, 4801}, {8, 24, 960}, {2, -32, 1001}, {6, 32, 7}, {1, 16, 1}};
  enum Path { kProps, kAll, kClone, kWritten, kGain, kReleased, kOverride };
  const char* names[] = {"props", "all", "clone", "written", "gain", "released", "override"};
  for (const Format& fm : formats) {
    K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, fm.channels, fm.bits);
    const int64_t bytes = fm.samples * AudioBlockAlign(p.audProps);
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    uint32_t x = 12345u + static_cast<uint32_t>(fm.channels);
    for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    if (fm.bits == -32)
      for (int64_t i = 0; i + 4 <= bytes; i += 4) {
        const float v = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.7);
        std::memcpy(data.data() + i, &v, 4);
      }
    // What a measure at creation leaves in the two records.
    K_AUDIO_LOUDNESS output{}, original{};
    AudioMeasure(data.data(), p.audProps, fm.samples, &output);
    std::copy(std::begin(output.arrVUMeter), std::end(output.arrVUMeter), std::begin(original.arrVUMeter));
    std::copy(std::begin(output.arrVUPeaks), std::end(output.arrVUPeaks), std::begin(original.arrVUPeaks));
    std::copy(std::begin(output.arrRMS), std::end(output.arrRMS), std::begin(original.arrRMS));
    original.nValidChannels = output.nValidChannels;
    for (int path = kProps; path <= kOverride; ++path) {
      SCOPED_TRACE(testing::Message() << fm.channels << "x" << fm.bits << " " << names[path]);
      FrameRef f;
      ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, fm.samples, data.data(), false, &f));
      K_AV_PROPS got{};
      K_AUDIO_LOUDNESS wantOutput = output;
      K_AUDIO_LOUDNESS wantOriginal = original;
      switch (path) {
        case kProps:
          f->AVPropsGet(&got, nullptr);
          break;
        case kAll: {
          KX_FRAME_INFO info{};
          ASSERT_EQ(S_OK, f->AllGet(&info));
          got = info.avProps;
          break;
        }
        case kClone: {
          FrameRef c;
          ASSERT_EQ(S_OK, f->Clone(eKFC_Full, eKXCC_Default, &c));
          f = FrameRef();  // the clone outlives its source
          c->AVPropsGet(&got, nullptr);
          break;
        }
        case kWritten: {
          INT cb = 0;
          BYTE* a = nullptr;
          ASSERT_EQ(S_OK, f->AudioGetBytes(&cb, &a));
          ASSERT_EQ(cb, bytes);
          std::memset(a, 0, static_cast<size_t>(cb));  // silence written in place
          f->AVPropsGet(&got, nullptr);
          break;
        }
        case kGain: {
          ASSERT_EQ(S_OK, f->AudioGain(u"0", 1, -20.0, -20.0));
          INT cb = 0;
          BYTE* a = nullptr;
          f->AudioGetBytes(&cb, &a);
          wantOutput = K_AUDIO_LOUDNESS{};
          AudioMeasure(a, p.audProps, fm.samples, &wantOutput);
          f->AVPropsGet(&got, nullptr);
          break;
        }
        case kReleased:
          ASSERT_EQ(S_OK, f->ReleaseBuffers());
          f->AVPropsGet(&got, nullptr);
          break;
        case kOverride: {
          K_AV_PROPS blank = p;  // levels all zero, set without reading first
          ASSERT_EQ(S_OK, f->AVPropsSet(&blank, u"override"));
          f->AVPropsGet(&got, nullptr);
          wantOutput = wantOriginal = K_AUDIO_LOUDNESS{};
          break;
        }
      }
      EXPECT_EQ(0, std::memcmp(&got.ancData.audOutput, &wantOutput, sizeof wantOutput));
      EXPECT_EQ(0, std::memcmp(&got.ancData.audOriginal, &wantOriginal, sizeof wantOriginal));
    }
  }
}

TEST(FrameAudio, RemapAndChannelWrites) {
  K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 3);
  const std::vector<int16_t> a = Ramp16(3, 10);
  FrameRef f;
  ASSERT_EQ(S_OK, Frame::CreateFromMem(&p, nullptr, 10, reinterpret_cast<const BYTE*>(a.data()), false, &f));
  ASSERT_EQ(S_OK, f->AVPropsSet(nullptr, u"2, 0, 0, -1, 7"));
  K_AV_PROPS got{};
  INT samples = 0;
  f->AVPropsGet(&got, &samples);
  EXPECT_EQ(5, got.audProps.nChannels);
  EXPECT_EQ(10, samples);
  const int16_t want[5] = {3000, 1000, 1000, 0, 0};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(want[c], Sample(f.get(), 5, 9, c)) << c;
  EXPECT_EQ(E_INVALIDARG, f->AVPropsSet(nullptr, u"no numbers"));

  // Channel-wise: write channel 6 (created) and commit.
  INT cb = 0;
  BYTE* ch = nullptr;
  EXPECT_EQ(S_FALSE, f->AudioChannelGetBytes(6, false, &cb, &ch));
  EXPECT_EQ(0, cb);
  ASSERT_EQ(S_OK, f->AudioChannelGetBytes(6, true, &cb, &ch));
  ASSERT_EQ(20, cb);
  for (int i = 0; i < 10; ++i) reinterpret_cast<int16_t*>(ch)[i] = static_cast<int16_t>(-7 * i);
  EXPECT_EQ(E_INVALIDARG, f->AudioChannelGetBytes(32, true, &cb, &ch));
  ASSERT_EQ(S_OK, f->AudioChannelsUpdate());
  f->AVPropsGet(&got, nullptr);
  EXPECT_EQ(7, got.audProps.nChannels);
  EXPECT_EQ(-63, Sample(f.get(), 7, 9, 6));
  EXPECT_EQ(3000, Sample(f.get(), 7, 9, 0));
  EXPECT_EQ(0, Sample(f.get(), 7, 9, 5));

  // A new sample format converts the samples.
  f->AVPropsGet(&got, nullptr);
  got.audProps.nBitsPerSample = -32;
  ASSERT_EQ(S_OK, f->AVPropsSet(&got, {}));
  BYTE* fl = nullptr;
  f->AudioGetBytes(&cb, &fl);
  EXPECT_EQ(7 * 4 * 10, cb);
  EXPECT_FLOAT_EQ(3000 / 32768.0f, reinterpret_cast<float*>(fl)[9 * 7]);
  got.audProps.nChannels = 40;
  EXPECT_EQ(E_INVALIDARG, f->AVPropsSet(&got, {}));
}

TEST(FrameAudio, SetAllocAndRemove) {
  FrameRef f = Make(eKXCC_UYVY, 16, 2);
  K_AUD_PROPS a{2, 48000, 24, 0};
  ASSERT_EQ(S_OK, f->AudioAlloc(&a, 1920));
  INT cb = 0;
  BYTE* p = nullptr;
  f->AudioGetBytes(&cb, &p);
  EXPECT_EQ(1920 * 2 * 3, cb);
  for (INT i = 0; i < cb; ++i) ASSERT_EQ(0, p[i]);  // silence
  ASSERT_EQ(S_OK, f->AudioSet(nullptr, 0, nullptr));
  f->AudioGetBytes(&cb, &p);
  EXPECT_EQ(0, cb);
  K_AUD_PROPS bad{33, 48000, 16, 0};
  EXPECT_EQ(E_INVALIDARG, f->AudioAlloc(&bad, 10));
  EXPECT_EQ(E_INVALIDARG, f->AudioSet(&a, -4, nullptr));
}

TEST(FrameAudio, BytesTakeTheFormatSetAfterThem) {
  // Interleaved 16-bit stereo: 100 samples, left 1000, right -1000.
  std::vector<int16_t> stereo(200);
  for (int i = 0; i < 100; ++i) stereo[2 * i] = 1000, stereo[2 * i + 1] = -1000;
  const auto* bytes = reinterpret_cast<const BYTE*>(stereo.data());
  struct Case {
    const char* what;
    int channelsBefore;  // the frame's audio format when the bytes come
    bool override;
  } cases[] = {
      {"plain frame without a format", 0, false},
      {"frame of another channel count", 8, false},
      {"same format", 2, false},
      {"override", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRef f;
    ASSERT_EQ(S_OK, Frame::CreatePlain(0, &f));
    if (c.channelsBefore) {
      K_AV_PROPS before = Props(eKXCC_UYVY, 16, 2, c.channelsBefore);
      ASSERT_EQ(S_OK, f->AVPropsSet(&before, u"override"));
    }
    ASSERT_EQ(S_OK, f->AudioBytesSet(400, bytes));
    K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 2);
    ASSERT_EQ(S_OK, f->AVPropsSet(&p, c.override ? u"override" : u""));
    INT samples = 0;
    f->AVPropsGet(&p, &samples);
    EXPECT_EQ(100, samples);
    EXPECT_EQ(1000, Sample(f.get(), 2, 99, 0));
    EXPECT_EQ(-1000, Sample(f.get(), 2, 99, 1));
    // Measured as read; an override keeps the record's meters as given.
    EXPECT_EQ(c.override ? 0 : 2, p.ancData.audOutput.nValidChannels);
  }
  // Samples of a known format are converted by a new channel count (new
  // channels silent), not relabelled.
  FrameRef f = Make(eKXCC_UYVY, 16, 2, 2, 100);
  ASSERT_EQ(S_OK, f->AudioSet(nullptr, 400, bytes));
  f->AudioGain(u"0", 1, 0, 0);  // any change of the samples makes them known
  K_AV_PROPS p{};
  f->AVPropsGet(&p, nullptr);
  p.audProps.nChannels = 4;
  ASSERT_EQ(S_OK, f->AVPropsSet(&p, u""));
  INT samples = 0;
  f->AVPropsGet(nullptr, &samples);
  EXPECT_EQ(100, samples);
  EXPECT_EQ(-1000, Sample(f.get(), 4, 50, 1));
  EXPECT_EQ(0, Sample(f.get(), 4, 50, 3));
  // An override to more channels than the bytes hold counts fewer samples
  // and never reads past them.
  p.audProps.nChannels = 32;
  p.audProps.nBitsPerSample = 32;
  ASSERT_EQ(S_OK, f->AVPropsSet(&p, u"override"));
  INT cb = 0;
  f->AVPropsGet(nullptr, &samples);
  f->AudioGetBytes(&cb, nullptr);
  EXPECT_EQ(6, samples);  // 800 bytes / (32 x 4)
  EXPECT_EQ(6 * 128, cb);
  std::vector<uint8_t> copy;
  K_AUD_PROPS ap{};
  int64_t n = 0;
  f->AudioCopy(&ap, &copy, &n);
  EXPECT_EQ(6u * 128, copy.size());
}

// ---------------------------------------------------------------------------
// Side data and blocks
// ---------------------------------------------------------------------------

TEST(FrameSideData, RoundTrip) {
  FrameRef f = Make(eKXCC_UYVY, 16, 2);
  const char bytes[] = "ancillary";
  struct Case {
    const char16_t* name;
    int32_t cb;
    int64_t value;
  } cases[] = {
      {u"C608", 9, reinterpret_cast<int64_t>(bytes)},
      {u"__crtm_", 0, 0x0123456789ABCDEFLL},
      {u"v_hdr", 0, -5},
  };
  for (const Case& c : cases) ASSERT_EQ(S_OK, f->DataSet(c.name, c.cb, c.value));
  for (size_t i = 0; i < 3; ++i) {
    std::u16string name;
    int32_t cb = -2;
    int64_t v = 0;
    ASSERT_TRUE(f->DataGetByIndex(i, &name, &cb, &v));
    EXPECT_EQ(cases[i].name, name);
    EXPECT_EQ(cases[i].cb, cb);
    if (cb > 0) {
      EXPECT_NE(cases[i].value, v);  // the frame keeps its own copy
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(v), bytes, 9));
    } else {
      EXPECT_EQ(cases[i].value, v);
    }
  }
  EXPECT_FALSE(f->DataGetByIndex(3, nullptr, nullptr, nullptr));
  EXPECT_EQ(S_OK, f->DataSet(u"v_hdr", -1, 0));
  EXPECT_EQ(S_FALSE, f->DataSet(u"v_hdr", -1, 0));
  EXPECT_FALSE(f->DataGet(u"v_hdr", nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, f->DataSet(u"big", kMaxDataItem + 1, 0));
  EXPECT_EQ(E_INVALIDARG, f->DataSet(u"neg", -2, 0));

  // Strings.
  ASSERT_EQ(S_OK, f->StrSet(u"s", u"value", 5));
  std::u16string v;
  ASSERT_TRUE(f->StrGet(u"s", &v));
  EXPECT_EQ(u"value", v);
  ASSERT_EQ(S_OK, f->StrSet(u"s", nullptr, 0));
  EXPECT_FALSE(f->StrGet(u"s", &v));

  // Data blocks saved and loaded into another frame.
  f->StrSet(u"k", u"v", 1);
  std::vector<uint8_t> block;
  ASSERT_EQ(S_OK, f->Save(eKFC_Data, &block));
  FrameRef g = Make(eKXCC_UYVY, 16, 2);
  ASSERT_EQ(S_OK, g->Load(eKFC_Data, block.data(), block.size()));
  int32_t cb = 0;
  int64_t val = 0;
  ASSERT_TRUE(g->DataGet(u"C608", &cb, &val));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(val), bytes, 9));
  ASSERT_TRUE(g->StrGet(u"k", &v));
  EXPECT_EQ(u"v", v);
}

TEST(FrameSideData, LoadRefusesBlocksThatClaimTooMuch) {
  FrameRef f = Make(eKXCC_UYVY, 16, 2, 2, 100);
  f->DataSet(u"C608", 9, reinterpret_cast<int64_t>("ancillary"));
  std::vector<uint8_t> block;
  ASSERT_EQ(S_OK, f->Save(eKFC_Full, &block));
  FrameRef g;
  ASSERT_EQ(S_OK, Frame::CreatePlain(0, &g));
  ASSERT_EQ(S_OK, g->Load(eKFC_Full, block.data(), block.size()));
  EXPECT_EQ(Bytes(f.get()), Bytes(g.get()));
  // Every cut of the block and a grown length inside it are refused, and
  // leave the frame as it was.
  FrameRef h = Make(eKXCC_UYVY, 16, 2);
  const std::vector<uint8_t> keep = Bytes(h.get());
  for (size_t n : {size_t{0}, size_t{11}, size_t{20}, block.size() / 2, block.size() - 1})
    EXPECT_EQ(E_INVALIDARG, h->Load(eKFC_Full, block.data(), n)) << n;
  std::vector<uint8_t> grown = block;
  uint32_t len;
  std::memcpy(&len, grown.data() + 16, 4);  // the first section's length
  len += 1000;
  std::memcpy(grown.data() + 16, &len, 4);
  EXPECT_EQ(E_INVALIDARG, h->Load(eKFC_Full, grown.data(), grown.size()));
  EXPECT_EQ(keep, Bytes(h.get()));

  // Sections whose content disagrees with the format record: more audio
  // channels than a frame carries, a picture shorter than its layout, audio
  // bytes that are not the sample count, a data item longer than the limit.
  auto section = [&](std::vector<uint8_t>& b, uint32_t tag) -> uint8_t* {
    for (size_t at = 12; at + 8 <= b.size();) {
      uint32_t t, n;
      std::memcpy(&t, b.data() + at, 4);
      std::memcpy(&n, b.data() + at + 4, 4);
      if (t == tag) return b.data() + at + 8;
      at += 8 + n;
    }
    return nullptr;
  };
  constexpr uint32_t kProp = 0x504F5250, kSide = 0x45444953;
  struct Mutation {
    const char* what;
    void (*apply)(uint8_t* prop, uint8_t* side);
  } mutations[] = {
      {"33 audio channels", [](uint8_t* prop, uint8_t*) {
         const INT32 channels = 33;
         std::memcpy(prop + offsetof(K_AV_PROPS, audProps) + offsetof(K_AUD_PROPS, nChannels), &channels, 4);
       }},
      {"taller picture", [](uint8_t* prop, uint8_t*) {
         const INT32 height = 3;
         std::memcpy(prop + offsetof(K_AV_PROPS, vidProps) + offsetof(K_VID_PROPS, nHeight), &height, 4);
       }},
      {"more samples", [](uint8_t* prop, uint8_t*) {
         int64_t samples;
         std::memcpy(&samples, prop + sizeof(K_AV_PROPS) + sizeof(K_TIME), 8);
         samples += 1;
         std::memcpy(prop + sizeof(K_AV_PROPS) + sizeof(K_TIME), &samples, 8);
       }},
      {"data item over the limit", [](uint8_t*, uint8_t* side) {
         // DATA tag, count, then the first name (length and characters)
         uint32_t nameLen;
         std::memcpy(&nameLen, side + 8, 4);
         const uint32_t huge = (64u << 20) + 1;
         std::memcpy(side + 12 + 2 * nameLen, &huge, 4);
       }},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> bad = block;
    uint8_t* prop = section(bad, kProp);
    uint8_t* side = section(bad, kSide);
    ASSERT_TRUE(prop && side);
    m.apply(prop, side);
    EXPECT_EQ(E_INVALIDARG, h->Load(eKFC_Full, bad.data(), bad.size()));
    EXPECT_EQ(keep, Bytes(h.get()));
  }
  EXPECT_EQ(E_INVALIDARG, h->DataSet(u"C708", (64 << 20) + 1, 0));
  EXPECT_EQ(E_INVALIDARG, h->DataSet(u"C708", -2, 0));
}

TEST(FramePool, ReusesBlocksWithoutClearing) {
  MemPool& pool = MemPool::Instance();
  pool.Trim();
  const auto before = pool.StatsGet();
  uint8_t* first;
  {
    BlockRef b = pool.Alloc(1920 * 1080 * 2);
    ASSERT_TRUE(b);
    first = b.data();
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first) % 4096);
    std::memset(b.data(), 0xAB, b.size());
  }
  BlockRef again = pool.Alloc(1920 * 1080 * 2 - 100);  // same size class
  EXPECT_EQ(first, again.data());
  EXPECT_EQ(0xAB, again.data()[1000]);
  EXPECT_EQ(before.reused + 1, pool.StatsGet().reused);
  EXPECT_FALSE(pool.Alloc(MemPool::kMaxBlock + 1));
  int index = -1;
  EXPECT_EQ(64u, MemPool::ClassSize(1, &index));
  EXPECT_EQ(5120u, MemPool::ClassSize(4097, &index));
  EXPECT_EQ(size_t{1} << 31, MemPool::ClassSize(MemPool::kMaxBlock, &index));
}

TEST(FrameOverlay, PageOverPacked422MatchesThePixelFormula) {
  // Random video under a random page with every alpha: each byte is the
  // blend of the page pixel converted with BT.601 (SD size), chroma the mean
  // of the pair's two blends.
  struct Layout {
    eKXCC fcc;
    int y0, u, v;  // byte positions in a pixel pair
  } layouts[] = {{eKXCC_UYVY, 1, 0, 2}, {eKXCC_YUY2, 0, 1, 3}, {eKXCC_YVYU, 0, 3, 1}};
  uint32_t seed = 12345;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0xFF; };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.fcc);
    FrameRef dst = Make(l.fcc, 48, 4);
    BYTE* d = nullptr;
    INT cb = 0;
    dst->VideoGetBytes(&cb, &d);
    for (INT i = 0; i < cb; ++i) d[i] = static_cast<BYTE>(rnd());
    const std::vector<uint8_t> before(d, d + cb);
    FrameRef ov = Make(eKXCC_ARGB32, 40, -4);  // top-down
    BYTE* s = nullptr;
    ov->VideoGetBytes(&cb, &s);
    for (INT i = 0; i < cb; ++i) s[i] = static_cast<BYTE>(rnd());
    PictureView ovv;
    ov->PictureGet(&ovv);
    const double alpha = 0.7;
    ASSERT_EQ(S_OK, dst->Overlay(&ovv, nullptr, 2, 0, 0, 0, alpha, 0));
    auto lerp = [](double dd, double o, double a) { return dd + (o - dd) * a; };
    for (int y = 0; y < 4; ++y) {
      for (int pair = 0; pair < 20; ++pair) {
        const BYTE* q0 = before.data() + y * 96 + (pair + 1) * 4;
        const BYTE* q1 = d + y * 96 + (pair + 1) * 4;
        double Y[2], U[2], V[2], A[2];
        for (int k = 0; k < 2; ++k) {
          const BYTE* p = s + y * 160 + (2 * pair + k) * 4;
          const double b = p[0], g = p[1], r = p[2];
          A[k] = p[3] / 255.0 * alpha;
          Y[k] = 16 + 0.256788 * r + 0.504129 * g + 0.097906 * b;
          U[k] = 128 - 0.148223 * r - 0.290993 * g + 0.439216 * b;
          V[k] = 128 + 0.439216 * r - 0.367788 * g - 0.071427 * b;
        }
        EXPECT_NEAR(lerp(q0[l.y0], Y[0], A[0]), q1[l.y0], 1.6) << y << "," << pair;
        EXPECT_NEAR(lerp(q0[l.y0 + 2], Y[1], A[1]), q1[l.y0 + 2], 1.6) << y << "," << pair;
        EXPECT_NEAR((lerp(q0[l.u], U[0], A[0]) + lerp(q0[l.u], U[1], A[1])) / 2, q1[l.u], 1.6) << y << "," << pair;
        EXPECT_NEAR((lerp(q0[l.v], V[0], A[0]) + lerp(q0[l.v], V[1], A[1])) / 2, q1[l.v], 1.6) << y << "," << pair;
      }
      // The pixels left and right of the page keep their bytes.
      EXPECT_EQ(0, std::memcmp(before.data() + y * 96, d + y * 96, 4));
      EXPECT_EQ(0, std::memcmp(before.data() + y * 96 + 84, d + y * 96 + 84, 12));
    }
  }
}

namespace {

// Premultiplied pages: a uniform page of one colour, premultiplied by its
// alpha, over a uniform picture of every pixel format the engine carries,
// against the float formula out = s x g + d x (1 - a x g), with the page
// converted to the picture's YUV in premultiplied form (offsets times a).
TEST(FrameOverlay, PremultipliedPageMatchesTheFloatReference) {
  struct Size {
    int w, h;
  };
  struct Format {
    eKXCC fcc;
    std::vector<Size> sizes;  // SD (BT.601), and beyond 1024 wide (BT.709)
  };
  const Format formats[] = {
      {eKXCC_ARGB32, {{48, 12}}}, {eKXCC_RGB32, {{48, 12}}}, {eKXCC_UYVY, {{48, 12}, {1296, 8}}},
      {eKXCC_HDYC, {{48, 12}}},   {eKXCC_YUY2, {{48, 12}}},  {eKXCC_YVYU, {{48, 12}}},
      {eKXCC_v210, {{48, 12}, {1296, 8}}}, {eKXCC_NV12, {{48, 12}, {1296, 8}}},
      {eKXCC_I420, {{48, 12}}},   {eKXCC_YV12, {{48, 12}}},
  };
  const double red = 230, green = 60, blue = 30;  // the page's straight colour
  for (const Format& f : formats) {
    for (const Size& size : f.sizes) {
      for (const int alpha : {0, 128, 255}) {
        for (const double opacity : {0.0, 0.5, 1.0}) {
          SCOPED_TRACE(::testing::Message() << f.fcc << " " << size.w << " a=" << alpha << " g=" << opacity);
          FrameRef dst = Make(f.fcc, size.w, size.h);
          ASSERT_EQ(S_OK, dst->Overlay(nullptr, nullptr, 0, 0, size.w, size.h, 1.0, 0xFF805030u));
          FrameRef ov = Make(eKXCC_ARGB32, 12, 6);
          BYTE* p = nullptr;
          ov->VideoGetBytes(nullptr, &p);
          const auto pm = [&](double c) { return static_cast<BYTE>(std::lround(c * alpha / 255.0)); };
          for (int i = 0; i < 12 * 6; ++i)
            p[4 * i] = pm(blue), p[4 * i + 1] = pm(green), p[4 * i + 2] = pm(red), p[4 * i + 3] = BYTE(alpha);
          PictureView ovv;
          ASSERT_EQ(S_OK, ov->PictureGet(&ovv));
          // Half of the rectangle lies beyond the right edge.
          const int x = size.w - 6, probe = size.w - 2;
          const Px16 before = PixelAt(dst.get(), probe, 5);
          const Px16 left = PixelAt(dst.get(), x - 2, 5);
          ASSERT_EQ(S_OK, dst->Overlay(&ovv, nullptr, x, 2, 0, 0, opacity, 0, true));
          const Px16 after = PixelAt(dst.get(), probe, 5);
          // The page in the picture's form.
          const double a = alpha / 255.0;
          const double R = pm(red), G = pm(green), B = pm(blue);
          double s[3] = {R, G, B};
          if (!PixelFormatIsRGB(f.fcc)) {
            const video::MatrixCoefs& m =
                MatrixOf(f.fcc, size.w, size.h) == Matrix::BT709 ? video::kBT709 : video::kBT601;
            s[0] = 16 * a + m.yr() * R + m.yg() * G + m.yb() * B;
            s[1] = 128 * a + m.ur() * R + m.ug() * G + m.ub() * B;
            s[2] = 128 * a + m.vr() * R + m.vg() * G + m.vb() * B;
          }
          const double d[3] = {before.c0 / 256.0, before.c1 / 256.0, before.c2 / 256.0};
          const double got[3] = {after.c0 / 256.0, after.c1 / 256.0, after.c2 / 256.0};
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(s[c] * opacity + d[c] * (1 - a * opacity), got[c], 1.6) << c;
          const Px16 leftAfter = PixelAt(dst.get(), x - 2, 5);
          EXPECT_EQ(left.c0, leftAfter.c0) << "left of the rectangle";
        }
      }
    }
  }
}

}  // namespace

namespace {

// Random video under a random premultiplied page (every alpha, colours at
// most their alpha): each luma (or RGB sample) is s x g + d x (1 - a x g)
// of its own pixel, each chroma sample the mean of the blends of the pixels
// that share it, with the page in the picture's YUV in premultiplied form.
// Wide enough for the vector rows.
TEST(FrameOverlay, PremultipliedPageOverRandomVideo) {
  uint32_t seed = 777;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0xFF; };
  const double opacity = 0.7;
  for (const eKXCC fcc :
       {eKXCC_ARGB32, eKXCC_RGB32, eKXCC_UYVY, eKXCC_YVYU, eKXCC_NV12, eKXCC_I420, eKXCC_YV12, eKXCC_v210}) {
    SCOPED_TRACE(fcc);
    // v210 in whole 6-pixel groups, for its direct row.
    const int W = fcc == eKXCC_v210 ? 96 : 64, H = 8;
    FrameRef dst = Make(fcc, W, H);
    BYTE* d = nullptr;
    INT cb = 0;
    dst->VideoGetBytes(&cb, &d);
    for (INT i = 0; i < cb; ++i) d[i] = static_cast<BYTE>(rnd());
    std::vector<Px16> before;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) before.push_back(PixelAt(dst.get(), x, y));
    FrameRef ov = Make(eKXCC_ARGB32, W, -H);
    BYTE* s = nullptr;
    ov->VideoGetBytes(&cb, &s);
    for (INT i = 0; i < cb; i += 4) {
      const int a = static_cast<int>(rnd());
      for (int c = 0; c < 3; ++c) s[i + c] = static_cast<BYTE>(rnd() % (a + 1));
      s[i + 3] = static_cast<BYTE>(a);
    }
    PictureView ovv;
    ov->PictureGet(&ovv);
    ASSERT_EQ(S_OK, dst->Overlay(&ovv, nullptr, 0, 0, 0, 0, opacity, 0, true));
    const bool rgb = PixelFormatIsRGB(fcc);
    const video::MatrixCoefs& m = MatrixOf(fcc, W, H) == Matrix::BT709 ? video::kBT709 : video::kBT601;
    // The page pixel (x, y) in the picture's form and its alpha.
    auto page = [&](int x, int y, double out[3]) {
      const BYTE* p = s + (y * W + x) * 4;
      const double B = p[0], G = p[1], R = p[2], a = p[3] / 255.0;
      if (rgb) {
        out[0] = R, out[1] = G, out[2] = B;
      } else {
        out[0] = 16 * a + m.yr() * R + m.yg() * G + m.yb() * B;
        out[1] = 128 * a + m.ur() * R + m.ug() * G + m.ub() * B;
        out[2] = 128 * a + m.vr() * R + m.vg() * G + m.vb() * B;
      }
      return a * opacity;
    };
    const int gw = rgb ? 1 : 2, gh = (fcc == eKXCC_NV12 || fcc == eKXCC_I420 || fcc == eKXCC_YV12) ? 2 : 1;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const Px16 b = before[y * W + x], after = PixelAt(dst.get(), x, y);
        double sp[3];
        const double A = page(x, y, sp);
        const double expected0 = sp[0] * opacity + b.c0 / 256.0 * (1 - A);
        ASSERT_NEAR(expected0, after.c0 / 256.0, 1.6) << x << "," << y;
        // The chroma (or the other RGB samples) over the pixels that share it.
        double e1 = 0, e2 = 0;
        int n = 0;
        for (int yy = y / gh * gh; yy < y / gh * gh + gh; ++yy)
          for (int xx = x / gw * gw; xx < x / gw * gw + gw; ++xx, ++n) {
            double q[3];
            const double a = page(xx, yy, q);
            e1 += q[1] * opacity + b.c1 / 256.0 * (1 - a);
            e2 += q[2] * opacity + b.c2 / 256.0 * (1 - a);
          }
        ASSERT_NEAR(e1 / n, after.c1 / 256.0, 1.6) << x << "," << y;
        ASSERT_NEAR(e2 / n, after.c2 / 256.0, 1.6) << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {

// The v210 road (straight and premultiplied pages): at every vector level
// the scalar row's bytes, and within the float tests' tolerance of the
// generic 16-bit path (taken here through an opaque mask). Random video (the
// words' top two bits too) under a random page, spans of whole and partial
// groups around the vector and scratch-run sizes, starting inside a group,
// at page columns that are not vector aligned, ending at a right edge that
// cuts a group, in SD (BT.601) and HD (BT.709) pictures.
TEST(FrameOverlay, V210RowsAtEveryLevelMatchTheScalarRow) {
  uint32_t seed = 4242;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0xFF; };
  struct Case {
    int x, w, sx, pictureWidth;
  };
  const Case cases[] = {{0, 6, 0, 16},      {6, 12, 1, 22},     {0, 18, 3, 22},     {12, 24, 5, 40},
                        {6, 30, 0, 40},     {0, 42, 7, 46},     {18, 48, 2, 70},    {6, 78, 1, 100},
                        {0, 378, 3, 400},   {6, 1536, 0, 1600}, {12, 1542, 9, 1600}, {0, 774, 1, 778},
                        {18, 1200, 5, 1300}, {0, 1920, 0, 1920}, {1, 5, 0, 16},      {4, 1, 2, 16},
                        {3, 17, 1, 40},     {5, 50, 3, 70},     {7, 93, 0, 100},    {2, 98, 4, 100},
                        {0, 1280, 0, 1280}, {9, 1271, 1, 1280}, {3, 10, 0, 13}};
  const int H = 3;
  // The 10-bit samples of a v210 picture.
  auto samples = [](const std::vector<uint8_t>& b) {
    std::vector<int> out;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, b.data() + i, 4);
      for (int k = 0; k < 3; ++k) out.push_back(static_cast<int>(w >> (10 * k) & 0x3FF));
    }
    return out;
  };
  for (const bool premul : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "premul=" << premul << " x=" << c.x << " w=" << c.w << " sx=" << c.sx
                                        << " width " << c.pictureWidth);
      const int pw = c.sx + c.w + 3;
      FrameRef ref = Make(eKXCC_v210, c.pictureWidth, H);
      const std::vector<uint8_t> video = FillRandom(ref.get(), rnd);
      FrameRef ov = RandomPage(pw, H, rnd, premul);
      BYTE* d = nullptr;
      BYTE* s = nullptr;
      INT cb = 0;
      PictureView ovv, rv;
      ov->PictureGet(&ovv);
      ref->PictureGet(&rv);
      {
        ipp::ScopedSimdLevel scalar(ipp::Simd::C);
        ASSERT_TRUE(BlendPicture(rv, c.x, 0, ovv, c.sx, 0, c.w, H, 0.7, nullptr, premul));
      }
      const std::vector<uint8_t> expected = Bytes(ref.get());
      ASSERT_NE(video, expected);
      auto blended = [&](const PictureView* mask) {
        FrameRef got = Make(eKXCC_v210, c.pictureWidth, H);
        got->VideoGetBytes(nullptr, &d);
        std::memcpy(d, video.data(), video.size());
        PictureView gv;
        got->PictureGet(&gv);
        EXPECT_TRUE(BlendPicture(gv, c.x, 0, ovv, c.sx, 0, c.w, H, 0.7, mask, premul));
        return Bytes(got.get());
      };
      for (const ipp::Simd level : ipp::SimdLevelsAvailable()) {
        SCOPED_TRACE(ipp::SimdName(level));
        ipp::ScopedSimdLevel at(level);
        EXPECT_EQ(expected, blended(nullptr));
      }
      FrameRef opaque = Make(eKXCC_ARGB32, pw, -H);
      opaque->VideoGetBytes(&cb, &s);
      std::memset(s, 0xFF, size_t(cb));
      PictureView mv;
      opaque->PictureGet(&mv);
      const std::vector<int> road = samples(expected), generic = samples(blended(&mv));
      ASSERT_EQ(road.size(), generic.size());
      for (size_t i = 0; i < road.size(); ++i) ASSERT_NEAR(generic[i], road[i], 6) << "sample " << i;
    }
  }
}

}  // namespace

namespace {

// Premultiplied pages over BGRA and RGB32: at every vector level the scalar
// row's bytes (random video, random pages, some with colours above their
// alpha, spans around the vector width starting at unaligned columns), an
// opaque page at full opacity gives the page itself, a clear one leaves the
// video, and an RGB32 picture stays opaque.
TEST(FrameOverlay, PremultipliedBgraRowsAtEveryLevelMatchTheScalarRow) {
  uint32_t seed = 99;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0xFF; };
  struct Case {
    int x, w, sx;
  };
  const Case cases[] = {{0, 1, 0}, {1, 7, 2}, {0, 8, 0}, {3, 9, 1}, {0, 15, 5}, {5, 17, 3}, {2, 33, 7}, {1, 1283, 4}};
  const int H = 2;
  for (const eKXCC fcc : {eKXCC_ARGB32, eKXCC_RGB32}) {
    for (const double opacity : {0.0, 0.35, 0.8, 1.0}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << fcc << " g=" << opacity << " x=" << c.x << " w=" << c.w);
        const int W = c.x + c.w + 2, pw = c.sx + c.w + 1;
        FrameRef video = Make(fcc, W, -H);
        const std::vector<uint8_t> before = FillRandom(video.get(), rnd);
        FrameRef page = RandomPage(pw, H, rnd, true, 16);
        BYTE* d = nullptr;
        video->VideoGetBytes(nullptr, &d);
        PictureView pv, vv;
        page->PictureGet(&pv);
        video->PictureGet(&vv);
        auto blended = [&] {
          std::memcpy(d, before.data(), before.size());
          EXPECT_TRUE(BlendPicture(vv, c.x, 0, pv, c.sx, 0, c.w, H, opacity, nullptr, true));
          return Bytes(video.get());
        };
        std::vector<uint8_t> expected;
        {
          ipp::ScopedSimdLevel scalar(ipp::Simd::C);
          expected = blended();
        }
        for (const ipp::Simd level : ipp::SimdLevelsAvailable()) {
          SCOPED_TRACE(ipp::SimdName(level));
          ipp::ScopedSimdLevel at(level);
          ASSERT_EQ(expected, blended());
        }
        for (int y = 0; y < H; ++y) {
          const size_t row = static_cast<size_t>(vv.Row(0, y) - d);
          for (int x = 0; x < W; ++x) {
            const uint8_t* q = expected.data() + row + x * 4;
            const uint8_t* v = before.data() + row + x * 4;
            const uint8_t* p = pv.Row(0, y) + (c.sx + x - c.x) * 4;
            const bool inside = x >= c.x && x < c.x + c.w;
            if (fcc == eKXCC_RGB32) {
              EXPECT_EQ(q[3], inside ? 0xFF : v[3]);
            }
            if (!inside || opacity == 0.0) {
              ASSERT_EQ(0, std::memcmp(q, v, fcc == eKXCC_RGB32 ? 3 : 4)) << x << "," << y;
            } else if (opacity == 1.0 && p[3] == 255) {
              ASSERT_EQ(0, std::memcmp(q, p, fcc == eKXCC_RGB32 ? 3 : 4)) << x << "," << y;
            } else if (p[3] == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0) {
              ASSERT_EQ(0, std::memcmp(q, v, fcc == eKXCC_RGB32 ? 3 : 4)) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

}  // namespace
