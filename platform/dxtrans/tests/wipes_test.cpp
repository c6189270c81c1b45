// The wipes by their pixels: solid pictures A and B of 64 x 36 at p = 0,
// 0.25, 0.5 and 1 against the formulas of each wipe; exact ends, B never
// shrinking as p grows, parameters clamped and unknown words defaulting;
// and the transforms over DirectDraw surfaces as the composer drives them.
#include <ddraw.h>
#include <dxtrans.h>
#include <oleauto.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <atlbase.h>
#include <gtest/gtest.h>

#include "dxtrans/wipes.h"

using namespace dxtrans;

namespace {

constexpr int W = 64, H = 36;
constexpr uint32_t kA = 0x80402010u;  // premultiplied BGRA, half transparent
constexpr uint32_t kB = 0xFF10E0F0u;

struct Frame {
  std::vector<uint32_t> px = std::vector<uint32_t>(W * H);
  explicit Frame(uint32_t v = 0) { std::fill(px.begin(), px.end(), v); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(px.data()); }
  uint32_t at(int x, int y) const { return px[size_t(y) * W + x]; }
};

Frame Draw(Wipe w, const WipeParams& params, double p) {
  Frame a(kA), b(kB), out(0x12345678);
  WipeDraw(w, params, a.bytes(), W * 4, b.bytes(), W * 4, out.bytes(), W * 4, W, H, p);
  return out;
}

int CountB(const Frame& f) {
  int n = 0;
  for (uint32_t v : f.px) n += v == kB;
  return n;
}

// The formulas of the wipes that take each pixel from A or B.
using Rule = std::function<bool(double x, double y, double p)>;

struct Case {
  const char* what;
  Wipe wipe;
  const char16_t* params;  // "name=value ..." or empty
  Rule showsB;             // null: count checked elsewhere
};

const double kPi = 3.14159265358979323846;

const Case kCases[] = {
    {"barn out", Wipe::Barn, u"", [](double x, double, double p) { return std::fabs(x - 0.5) < p / 2; }},
    {"barn in horizontal", Wipe::Barn, u"motion=in orientation=horizontal",
     [](double, double y, double p) { return !(std::fabs(y - 0.5) < (1 - p) / 2); }},
    {"blinds", Wipe::Blinds, u"",
     [](double, double y, double p) { return y * 10 - std::floor(y * 10) < p; }},
    {"blinds right 4", Wipe::Blinds, u"bands=4 direction=right",
     [](double x, double, double p) { return x * 4 - std::floor(x * 4) < p; }},
    {"inset", Wipe::Inset, u"", [](double x, double y, double p) { return x < p && y < p; }},
    {"radialwipe clock", Wipe::RadialWipe, u"",
     [](double x, double y, double p) {
       double a = std::atan2((x - 0.5) * W, -(y - 0.5) * H) * 180 / kPi;
       if (a < 0) a += 360;
       return a < 360 * p;
     }},
    {"radialwipe wedge", Wipe::RadialWipe, u"wipeStyle=wedge",
     [](double x, double y, double p) {
       return std::fabs(std::atan2((x - 0.5) * W, -(y - 0.5) * H) * 180 / kPi) < 180 * p;
     }},
    {"radialwipe radial", Wipe::RadialWipe, u"wipeStyle=RADIAL",
     [](double x, double y, double p) { return std::atan2(y * H, x * W) * 180 / kPi < 90 * p; }},
    {"strips", Wipe::Strips, u"", [](double x, double y, double p) { return (x + y) / 2 < p; }},
    {"strips leftup", Wipe::Strips, u"motion=leftup",
     [](double x, double y, double p) { return ((1 - x) + (1 - y)) / 2 < p; }},
    {"zigzag", Wipe::ZigZag, u"gridSizeX=4 gridSizeY=3",
     [](double x, double y, double p) {
       const int cx = int(x * 4), cy = int(y * 3);
       const int k = cy * 4 + (cy % 2 ? 3 - cx : cx);
       return p >= (k + 1) / 12.0;
     }},
    {"spiral", Wipe::Spiral, u"gridSizeX=3 gridSizeY=3",
     [](double x, double y, double p) {
       // A clockwise spiral inwards over 3 x 3: 0 1 2 / 7 8 3 / 6 5 4.
       static const int order[9] = {0, 1, 2, 7, 8, 3, 6, 5, 4};
       const int k = order[int(y * 3) * 3 + int(x * 3)];
       return p >= (k + 1) / 9.0;
     }},
    {"slide", Wipe::Slide, u"", nullptr},
    {"stretch", Wipe::Stretch, u"", nullptr},
    {"randombars", Wipe::RandomBars, u"", nullptr},
};

TEST(Wipes, EveryWipeIsExactlyAAtZeroAndBAtOne) {
  for (int i = 0; i < kWipeCount; ++i) {
    const Wipe w = static_cast<Wipe>(i);
    const WipeParams params = WipeDefaults(w);
    EXPECT_EQ(Draw(w, params, 0.0).px, Frame(kA).px) << std::string(WipeName(w), WipeName(w) + 3);
    EXPECT_EQ(Draw(w, params, 1.0).px, Frame(kB).px);
    // Outside 0 ... 1 the ends hold.
    EXPECT_EQ(Draw(w, params, -3.0).px, Frame(kA).px);
    EXPECT_EQ(Draw(w, params, 7.0).px, Frame(kB).px);
  }
}

TEST(Wipes, PixelsFollowTheFormulas) {
  for (const Case& c : kCases) {
    WipeParams params = WipeDefaults(c.wipe);
    WipeParamsParse(c.wipe, &params, c.params);
    int previous = -1;
    for (double p : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
      const Frame f = Draw(c.wipe, params, p);
      const int count = CountB(f);
      EXPECT_GE(count, previous) << c.what << " shrank at " << p;  // monotone in p
      previous = count;
      for (uint32_t v : f.px) ASSERT_TRUE(v == kA || v == kB) << c.what;
      if (!c.showsB || p == 0.0 || p == 1.0) continue;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const double cx = (x + 0.5) / W, cy = (y + 0.5) / H;
          // A centre exactly on an edge (45 degrees at p = 0.25) may go either way.
          if (c.showsB(cx, cy, p - 1e-9) != c.showsB(cx, cy, p + 1e-9)) continue;
          ASSERT_EQ(f.at(x, y) == kB, c.showsB(cx, cy, p)) << c.what << " p " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(Wipes, MovingWipesAndBarsByTheirCounts) {
  // slide: B enters s = round(pW) columns; stretch (spin): a centred band of s columns.
  for (double p : {0.25, 0.5}) {
    const int s = int(std::lround(p * W));
    EXPECT_EQ(CountB(Draw(Wipe::Slide, WipeDefaults(Wipe::Slide), p)), s * H);
    const Frame spin = Draw(Wipe::Stretch, WipeDefaults(Wipe::Stretch), p);
    EXPECT_EQ(CountB(spin), s * H);
    EXPECT_EQ(spin.at((W - s) / 2, 0), kB);
    EXPECT_EQ(spin.at((W - s) / 2 - 1, 0), kA);
    // randombars: exactly floor(pN) rows.
    const Frame bars = Draw(Wipe::RandomBars, WipeDefaults(Wipe::RandomBars), p);
    EXPECT_EQ(CountB(bars), int(std::floor(p * H)) * W);
  }
  // The same progress gives the same bars (a seeded order).
  EXPECT_EQ(Draw(Wipe::RandomBars, WipeDefaults(Wipe::RandomBars), 0.3).px,
            Draw(Wipe::RandomBars, WipeDefaults(Wipe::RandomBars), 0.3).px);
}

TEST(Wipes, FadesAndGradientsWeighBByTheirFormulas) {
  auto channel = [](uint32_t v, int c) { return int(v >> (8 * c) & 255); };
  auto mix = [&](double w, int c) {
    const int f = int(std::lround(w * 256));
    return (channel(kA, c) * (256 - f) + channel(kB, c) * f + 128) >> 8;
  };
  struct FadeCase {
    double overlap, p, w;
  };
  const FadeCase fades[] = {{1.0, 0.25, 0.25}, {0.5, 0.25, 0.0}, {0.5, 0.5, 0.5}, {0.0, 0.49, 0.0}, {0.0, 0.5, 1.0}};
  for (const FadeCase& f : fades) {
    WipeParams params = WipeDefaults(Wipe::Fade);
    ASSERT_TRUE(WipeParamSetNumber(Wipe::Fade, &params, u"overlap", f.overlap));
    const uint32_t got = Draw(Wipe::Fade, params, f.p).at(7, 9);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(channel(got, c), mix(f.w, c)) << f.overlap << " " << f.p;
  }
  // gradientwipe across: clamp((p(1 + g) - x) / g, 0, 1) per column.
  WipeParams g = WipeDefaults(Wipe::GradientWipe);
  for (double p : {0.25, 0.5}) {
    const Frame f = Draw(Wipe::GradientWipe, g, p);
    for (int x = 0; x < W; ++x) {
      const double w = std::clamp((p * 1.25 - (x + 0.5) / W) / 0.25, 0.0, 1.0);
      ASSERT_EQ(channel(f.at(x, 3), 1), mix(w, 1)) << x;
    }
  }
  // pixelate below 0.5: A in squares of 1 + round(2p(m - 1)); solid A stays A.
  EXPECT_EQ(Draw(Wipe::Pixelate, WipeDefaults(Wipe::Pixelate), 0.25).px, Frame(kA).px);
  EXPECT_EQ(Draw(Wipe::Pixelate, WipeDefaults(Wipe::Pixelate), 0.75).px, Frame(kB).px);
}

TEST(Wipes, PixelateAveragesSquares) {
  Frame a, b(kB), out;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) a.px[size_t(y) * W + x] = (x + y) % 2 ? 0xFF000000u : 0xFF0000FFu;
  WipeParams params = WipeDefaults(Wipe::Pixelate);
  WipeParamSetNumber(Wipe::Pixelate, &params, u"maxSquare", 3);
  // p = 0.25: squares of 1 + round(0.5 x 2) = 2; each holds two of each colour.
  WipeDraw(Wipe::Pixelate, params, a.bytes(), W * 4, b.bytes(), W * 4, out.bytes(), W * 4, W, H, 0.25);
  EXPECT_EQ(out.at(0, 0), 0xFF000080u);
  EXPECT_EQ(out.at(63, 35), 0xFF000080u);
}

TEST(Wipes, ParametersAreClampedAndUnknownWordsDefault) {
  struct ParamCase {
    Wipe wipe;
    const char16_t* name;
    const char16_t* text;
    bool known;
    std::function<bool(const WipeParams&)> check;
  };
  const ParamCase cases[] = {
      {Wipe::Blinds, u"bands", u"0", true, [](const WipeParams& p) { return p.bands == 1; }},
      {Wipe::Blinds, u"Bands", u"1000", true, [](const WipeParams& p) { return p.bands == 100; }},
      {Wipe::Blinds, u"bands", u"many", true, [](const WipeParams& p) { return p.bands == 10; }},
      {Wipe::Blinds, u"direction", u"sideways", true, [](const WipeParams& p) { return p.direction == 0; }},
      {Wipe::Blinds, u"direction", u"LEFT", true, [](const WipeParams& p) { return p.direction == 2; }},
      {Wipe::Fade, u"overlap", u"-2", true, [](const WipeParams& p) { return p.overlap == 0.0; }},
      {Wipe::Fade, u"overlap", u"5", true, [](const WipeParams& p) { return p.overlap == 1.0; }},
      {Wipe::GradientWipe, u"gradientSize", u"1.5", true, [](const WipeParams& p) { return p.gradientSize == 1.0; }},
      {Wipe::Pixelate, u"maxSquare", u"1", true, [](const WipeParams& p) { return p.maxSquare == 2; }},
      {Wipe::Pixelate, u"maxSquare", u"900", true, [](const WipeParams& p) { return p.maxSquare == 50; }},
      {Wipe::Spiral, u"gridSizeX", u"0", true, [](const WipeParams& p) { return p.gridX == 1; }},
      {Wipe::Barn, u"motion", u"sideways", true, [](const WipeParams& p) { return !p.motionIn; }},
      {Wipe::Barn, u"colour", u"red", false, [](const WipeParams&) { return true; }},
      {Wipe::Inset, u"bands", u"3", false, [](const WipeParams&) { return true; }},
  };
  for (const ParamCase& c : cases) {
    WipeParams p = WipeDefaults(c.wipe);
    EXPECT_EQ(WipeParamSet(c.wipe, &p, c.name, c.text), c.known);
    EXPECT_TRUE(c.check(p)) << std::string(c.name, c.name + 4);
  }
  // A list skips what it does not know.
  WipeParams p = WipeDefaults(Wipe::Blinds);
  WipeParamsParse(Wipe::Blinds, &p, u"colour=red, bands=\"4\" direction=up");
  EXPECT_EQ(p.bands, 4);
  EXPECT_EQ(p.direction, 1);
  Wipe w;
  EXPECT_TRUE(WipeFromName(u"GradientWipe", &w));
  EXPECT_EQ(w, Wipe::GradientWipe);
  EXPECT_FALSE(WipeFromName(u"wheel", &w));
}

// ---------------------------------------------------------------------------
// The transforms over DirectDraw surfaces, driven as the composer drives them
// ---------------------------------------------------------------------------
struct Surfaces {
  CComPtr<IDirectDraw> dd;
  CComPtr<IDXTransformFactory> factory;
  CComPtr<IDXSurfaceFactory> surfaces;
  CComPtr<IDXSurface> in[2], out;

  void Make() {
    ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), S_OK);
    ASSERT_EQ(dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), S_OK);
    ASSERT_EQ(DXTransformFactoryCreate(__uuidof(IDXTransformFactory), reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(factory->QueryService(__uuidof(IDXSurfaceFactory), __uuidof(IDXSurfaceFactory),
                                    reinterpret_cast<void**>(&surfaces)),
              S_OK);
    for (CComPtr<IDXSurface>* s : {std::addressof(in[0]), std::addressof(in[1]), std::addressof(out)}) {
      DDSURFACEDESC d{};
      d.dwSize = 120;
      d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
      d.dwHeight = H, d.dwWidth = W;
      d.ddpfPixelFormat = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_ALPHAPIXELS | DDPF_ALPHAPREMULT, 0, 32,
                                        0xFF0000, 0xFF00, 0xFF, 0xFF000000};
      d.ddsCaps.dwCaps = DDSCAPS_SYSTEMMEMORY;
      CComPtr<IDirectDrawSurface> dds;
      ASSERT_EQ(dd->CreateSurface(&d, &dds, nullptr), S_OK);
      ASSERT_EQ(surfaces->CreateFromDDSurface(dds, &DDPF_ARGB32, 0, nullptr, __uuidof(IDXSurface),
                                              reinterpret_cast<void**>(&s->p)),
                S_OK);
    }
    Fill(in[0], kA);
    Fill(in[1], kB);
  }
  static void Fill(IDXSurface* s, uint32_t v) {
    CComPtr<IDirectDrawSurface> dds;
    s->GetDirectDrawSurface(__uuidof(IDirectDrawSurface), reinterpret_cast<void**>(&dds));
    DDSURFACEDESC d{};
    ASSERT_EQ(dds->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), S_OK);
    for (DWORD y = 0; y < d.dwHeight; ++y)
      for (DWORD x = 0; x < d.dwWidth; ++x)
        std::memcpy(static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * 4, &v, 4);
    dds->Unlock(nullptr);
  }
  static Frame Read(IDXSurface* s) {
    CComPtr<IDirectDrawSurface> dds;
    s->GetDirectDrawSurface(__uuidof(IDirectDrawSurface), reinterpret_cast<void**>(&dds));
    DDSURFACEDESC d{};
    Frame f;
    if (FAILED(dds->Lock(nullptr, &d, DDLOCK_WAIT, nullptr))) return f;
    for (DWORD y = 0; y < d.dwHeight; ++y)
      std::memcpy(f.px.data() + y * W, static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch, W * 4);
    dds->Unlock(nullptr);
    return f;
  }
};

// A property bag of texts and numbers.
class Bag : public IPropertyBag {
 public:
  std::vector<std::pair<std::u16string, CComVariant>> values;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IPropertyBag))) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    for (auto& [n, value] : values) {
      if (n == name) return VariantCopy(v, &value);
    }
    return E_INVALIDARG;
  }
  STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
};

TEST(Transforms, SurfacesAndTheWipesAsTheComposerDrivesThem) {
  Surfaces s;
  s.Make();
  CLSID clsid;
  ASSERT_EQ(DXTransformClsid(u"DXImageTransform.Microsoft.Barn", &clsid), S_OK);
  CLSID same;
  ASSERT_EQ(DXTransformClsid(u"barn", &same), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, same));
  // Only the library's transforms: no text reaches activation.
  EXPECT_EQ(DXTransformClsid(u"Shell.Application", &same), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(DXTransformClsid(u"{00000000-0000-0000-0000-000000000000}", &same), REGDB_E_CLASSNOTREG);

  Bag bag;
  bag.values.push_back({u"motion", CComVariant(u"in")});
  bag.values.push_back({u"orientation", CComVariant(u"horizontal")});
  CComPtr<IDXTransform> t;
  ASSERT_EQ(s.factory->CreateTransform(nullptr, 0, nullptr, 0, &bag, nullptr, clsid, __uuidof(IDXTransform),
                                       reinterpret_cast<void**>(&t)),
            S_OK);
  IUnknown* inputs[2] = {s.in[0], s.in[1]};
  IUnknown* outputs[1] = {s.out};
  ASSERT_EQ(t->Setup(inputs, 2, outputs, 1, 0), S_OK);
  DWORD misc = 0;
  t->GetMiscFlags(&misc);
  t->SetMiscFlags(misc & ~DWORD(DXTMF_BLEND_WITH_OUTPUT));
  CComQIPtr<IDXEffect> effect(t);
  ASSERT_TRUE(effect);
  ASSERT_EQ(effect->put_Progress(0.25f), S_OK);
  ASSERT_EQ(t->Execute(nullptr, nullptr, nullptr), S_OK);
  WipeParams params = WipeDefaults(Wipe::Barn);
  WipeParamsParse(Wipe::Barn, &params, u"motion=in orientation=horizontal");
  const Frame once = Surfaces::Read(s.out);
  EXPECT_EQ(once.px, Draw(Wipe::Barn, params, 0.25).px);
  // Force update's extra runs (1, then 0, then p) change nothing.
  for (float extra : {1.0f, 0.0f, 0.25f}) {
    effect->put_Progress(extra);
    t->Execute(nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(Surfaces::Read(s.out).px, once.px);
  // Progress is clamped.
  effect->put_Progress(4.0f);
  float p = 0;
  effect->get_Progress(&p);
  EXPECT_EQ(p, 1.0f);

  // Automation: listed parameters only; values typed as 12.161 types them.
  CComQIPtr<IDispatch> dispatch(t);
  DISPID id = 0;
  LPOLESTR unknown[1] = {const_cast<LPOLESTR>(u"Shell")};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0x800, &id), DISP_E_UNKNOWNNAME);
  LPOLESTR motion[1] = {const_cast<LPOLESTR>(u"MOTION")};
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, motion, 1, 0x800, &id), S_OK);
  CComVariant out(u"out");
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS args{&out, &put, 1, 1};
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0x800, DISPATCH_PROPERTYPUT, &args, nullptr, nullptr, nullptr), S_OK);
  effect->put_Progress(0.25f);
  t->Execute(nullptr, nullptr, nullptr);
  WipeParamSet(Wipe::Barn, &params, u"motion", u"out");
  EXPECT_EQ(Surfaces::Read(s.out).px, Draw(Wipe::Barn, params, 0.25).px);

  // An unknown class is no transform.
  CComPtr<IDXTransform> none;
  EXPECT_EQ(s.factory->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, IID_IUnknown, __uuidof(IDXTransform),
                                       reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
  // Mismatched sizes are refused.
  DDSURFACEDESC d{};
  d.dwSize = 120, d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH, d.dwHeight = 2, d.dwWidth = 2;
  d.ddsCaps.dwCaps = DDSCAPS_SYSTEMMEMORY;
  CComPtr<IDirectDrawSurface> small;
  ASSERT_EQ(s.dd->CreateSurface(&d, &small, nullptr), S_OK);
  CComPtr<IDXSurface> smallDX;
  s.surfaces->CreateFromDDSurface(small, nullptr, 0, nullptr, __uuidof(IDXSurface), reinterpret_cast<void**>(&smallDX));
  IUnknown* badOut[1] = {smallDX};
  EXPECT_EQ(t->Setup(inputs, 2, badOut, 1, 0), E_INVALIDARG);
  // A description of another size is refused.
  d.dwSize = 108;
  CComPtr<IDirectDrawSurface> wrong;
  EXPECT_EQ(s.dd->CreateSurface(&d, &wrong, nullptr), DDERR_INVALIDPARAMS);
}

}  // namespace
