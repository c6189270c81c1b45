// The HTML overlay's page blend beside its anchors, measured in one run:
// - a 1920x1080 premultiplied BGRA page onto BGRA / libyuv's ARGBBlend of
//   the same pictures (target: at least 0.8x its throughput);
// - the same page onto UYVY / libyuv's UYVYToARGB + ARGBBlend + ARGBToUYVY
//   (target: at most 1.0x that chain's time);
// - onto NV12 / libyuv's NV12ToARGB + ARGBBlend + ARGBToNV12 (at most 1.0x);
// - onto v210 / memcpy of the v210 frame (at most 3x);
// - the overlay's ProcessFrame per 1080p UYVY frame with a page source
//   (copy, blend, border) / the blend alone through the frame's
//   KXOverlayRect (at most 1.2x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <libyuv.h>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/transport.h>

#include "classfactory.h"
#include "pagesource.h"
#include "pictures.h"
#include "frame.h"
#include "overlay.h"

using namespace kxrt;

namespace {

constexpr int kW = 1920, kH = 1080;

// A page with every alpha, its colours premultiplied.
std::vector<uint8_t> Page() {
  std::vector<uint8_t> page(size_t{kW} * kH * 4);
  for (size_t i = 0; i < page.size(); i += 4) {
    const uint32_t a = (i / 4) % 256;
    page[i] = static_cast<uint8_t>((i / 4) % 256 * a / 255);
    page[i + 1] = static_cast<uint8_t>((i / 7) % 256 * a / 255);
    page[i + 2] = static_cast<uint8_t>((i / 11) % 256 * a / 255);
    page[i + 3] = static_cast<uint8_t>(a);
  }
  return page;
}


FrameRef FrameOf(eKXCC fcc) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = kW;
  p.vidProps.nHeight = fcc == eKXCC_ARGB32 ? -kH : kH;
  p.vidProps.dblRate = 25;
  FrameRef f;
  Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f);
  return f;
}

void PremulOnto(benchmark::State& state, eKXCC fcc) {
  FrameRef f = FrameOf(fcc);
  std::vector<uint8_t> page = Page();
  const PictureView pv = caldre::bench::BgraView(page, kW, kH);
  for (auto _ : state) {
    f->Overlay(&pv, nullptr, 0, 0, kW, kH, 0.8, 0, true);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}

void BM_PremulPageOnBgra1080p(benchmark::State& state) { PremulOnto(state, eKXCC_ARGB32); }
BENCHMARK(BM_PremulPageOnBgra1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBBlend1080p(benchmark::State& state) {
  std::vector<uint8_t> page = Page(), canvas(size_t{kW} * kH * 4, 0x40);
  for (auto _ : state) {
    libyuv::ARGBBlend(page.data(), kW * 4, canvas.data(), kW * 4, canvas.data(), kW * 4, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvARGBBlend1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnUyvy1080p(benchmark::State& state) { PremulOnto(state, eKXCC_UYVY); }
BENCHMARK(BM_PremulPageOnUyvy1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUyvyChain1080p(benchmark::State& state) {
  std::vector<uint8_t> page = Page(), argb(size_t{kW} * kH * 4), uyvy(size_t{kW} * kH * 2, 0x80);
  for (auto _ : state) {
    libyuv::UYVYToARGB(uyvy.data(), kW * 2, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBBlend(page.data(), kW * 4, argb.data(), kW * 4, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBToUYVY(argb.data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvUyvyChain1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnNv12_1080p(benchmark::State& state) { PremulOnto(state, eKXCC_NV12); }
BENCHMARK(BM_PremulPageOnNv12_1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvNv12Chain1080p(benchmark::State& state) {
  std::vector<uint8_t> page = Page(), argb(size_t{kW} * kH * 4), y(size_t{kW} * kH, 0x40), uv(size_t{kW} * kH / 2, 0x80);
  for (auto _ : state) {
    libyuv::NV12ToARGB(y.data(), kW, uv.data(), kW, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBBlend(page.data(), kW * 4, argb.data(), kW * 4, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBToNV12(argb.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvNv12Chain1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnV210_1080p(benchmark::State& state) { PremulOnto(state, eKXCC_v210); }
BENCHMARK(BM_PremulPageOnV210_1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_MemcpyV210_1080p(benchmark::State& state) {
  const size_t bytes = size_t{(kW + 47) / 48 * 128} * kH;
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_MemcpyV210_1080p)->Unit(benchmark::kMillisecond);

// --- the whole frame path -------------------------------------------------------------

CComPtr<IKXFrame> RuntimeFrame(eKXCC fcc, const uint8_t* fill = nullptr) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = kW;
  p.vidProps.nHeight = fcc == eKXCC_ARGB32 ? -kH : kH;
  p.vidProps.dblRate = 25;
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, fill, 0, nullptr, &f, nullptr);
  return f;
}

CComPtr<IKXFrame>& PageFrame() {
  static CComPtr<IKXFrame> page = [] {
    std::vector<uint8_t> bytes = Page();
    CComPtr<IKXFrame> f = RuntimeFrame(eKXCC_ARGB32, bytes.data());
    f->KXDataSet(CComBSTR(kFrameDataAlphaPremultiplied), 0, 1);
    return f;
  }();
  return page;
}

// The page source: hands out the same page frame on every pull.
class ATL_NO_VTABLE CPageSource : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKXBrowser,
                                  public caldre::test::KXSourceStubs {
 public:
  BEGIN_COM_MAP(CPageSource)
  COM_INTERFACE_ENTRY(IKXBrowser)
  COM_INTERFACE_ENTRY(IKXSource)
  END_COM_MAP()
  STDMETHODIMP BrowserPageLoad(BSTR) override { return S_OK; }
  STDMETHODIMP BrowserHtmlDisplay(BSTR) override { return S_OK; }
  STDMETHODIMP BrowserCSSSet(BSTR) override { return S_OK; }
  STDMETHODIMP BrowserJavascriptExecute(BSTR) override { return S_OK; }
  STDMETHODIMP BrowserClose() override { return S_OK; }
  STDMETHODIMP BrowserCommand(eKXBrowserCommand, BSTR) override { return S_OK; }
  STDMETHODIMP BrowserMouseClick(const KX_MOUSE_EVENT*, eKXMouseButtons, INT, INT) override { return S_OK; }
  STDMETHODIMP BrowserMouseMove(const KX_MOUSE_EVENT*, INT) override { return S_OK; }
  STDMETHODIMP BrowserMouseWheel(const KX_MOUSE_EVENT*, INT, INT) override { return S_OK; }
  STDMETHODIMP BrowserKeyEvent(const KX_KEY_EVENT*) override { return S_OK; }
  STDMETHODIMP KXSourceFrameGetConverted(const K_AV_PROPS*, LONGLONG, IKXFrame** out, BSTR) override {
    return PageFrame().CopyTo(out);
  }
};

void SourceInstall() {
  static bool done = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static caldre::test::FunctionClassFactory factory(&caldre::test::ComObjectMake<CPageSource>);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_CoCEFObject, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return true;
  }();
  (void)done;
}

void BM_ProcessFrameUyvy1080p(benchmark::State& state) {
  SourceInstall();
  CComObject<overlay::CCoKXOverlayHTML>* o = nullptr;
  CComObject<overlay::CCoKXOverlayHTML>::CreateInstance(&o);
  CComPtr<IUnknown> hold(o->GetUnknown());
  o->PropsSet(CComBSTR(u"register_object"), CComBSTR(u"false"));
  o->PropsSet(CComBSTR(u"dst.alpha"), CComBSTR(u"80%"));
  o->PropsSet(CComBSTR(u"dst.border_width"), CComBSTR(u"4"));
  o->PropsSet(CComBSTR(u"dst.x"), CComBSTR(u"4"));  // the border shows on the left
  o->BrowserHtmlDisplay(CComBSTR(u"<p>"));
  CComPtr<IKXFrame> input = RuntimeFrame(eKXCC_UYVY);
  for (auto _ : state) {
    CComPtr<IKXFrame> out;
    o->ProcessFrame(input, &out, nullptr, nullptr);
    benchmark::DoNotOptimize(out.p);
  }
  o->KXClose();
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_ProcessFrameUyvy1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_BlendAloneUyvy1080p(benchmark::State& state) {
  CComPtr<IKXFrame> frame = RuntimeFrame(eKXCC_UYVY);
  const KX_RECT rect{4, 0, kW - 4, kH, eKXRT_Absolute};
  for (auto _ : state) {
    frame->KXOverlayRect(PageFrame(), nullptr, &rect, eKXOF_NoScale, 0.8, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_BlendAloneUyvy1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
