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
// The blends cycle through eight pages and eight pictures, ours and the
// anchors on the same bytes, so no iteration works on what the one before
// left in the cache.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <mutex>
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
// Pictures each side cycles through: every iteration blends a page it did
// not blend just before onto a picture it did not write just before, and
// ours and the anchors work on the same bytes (the frames' own memory).
constexpr int kSets = 8;

// A page with every alpha, its colours premultiplied; `seed` shifts the
// pattern so that each page of a set differs.
std::vector<uint8_t> Page(int seed = 0) {
  std::vector<uint8_t> page(size_t{kW} * kH * 4);
  for (size_t i = 0; i < page.size(); i += 4) {
    const size_t k = i / 4 + static_cast<size_t>(seed) * 977;
    const uint32_t a = k % 256;
    page[i] = static_cast<uint8_t>(k % 256 * a / 255);
    page[i + 1] = static_cast<uint8_t>((k * 4 / 7) % 256 * a / 255);
    page[i + 2] = static_cast<uint8_t>((k * 4 / 11) % 256 * a / 255);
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

// kSets pages and kSets destination pictures of a pixel format (video of
// varied bytes), made once per program.
struct Pictures {
  std::vector<std::vector<uint8_t>> pages;
  std::vector<PictureView> pageViews;
  std::vector<FrameRef> frames;
  std::vector<PictureView> views;
};

Pictures& PicturesOf(eKXCC fcc) {
  static std::mutex lock;
  static std::map<uint32_t, Pictures> made;
  std::lock_guard<std::mutex> g(lock);
  Pictures& p = made[static_cast<uint32_t>(fcc)];
  if (!p.frames.empty()) return p;
  for (int i = 0; i < kSets; ++i) {
    p.pages.push_back(Page(i));
    p.frames.push_back(FrameOf(fcc));
    PictureView v;
    p.frames.back()->PictureGet(&v);
    BYTE* bytes = nullptr;
    INT cb = 0;
    p.frames.back()->VideoGetBytes(&cb, &bytes);
    for (INT k = 0; k < cb; ++k) bytes[k] = static_cast<BYTE>((k * 13 + i * 101 + (k >> 11)) & 0xFF);
    p.views.push_back(v);
  }
  for (auto& page : p.pages) p.pageViews.push_back(caldre::bench::BgraView(page, kW, kH));
  return p;
}

void PremulOnto(benchmark::State& state, eKXCC fcc) {
  Pictures& p = PicturesOf(fcc);
  int i = 0;
  for (auto _ : state) {
    p.frames[i]->Overlay(&p.pageViews[i], nullptr, 0, 0, kW, kH, 0.8, 0, true);
    benchmark::ClobberMemory();
    i = (i + 1) % kSets;
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}

void BM_PremulPageOnBgra1080p(benchmark::State& state) { PremulOnto(state, eKXCC_ARGB32); }
BENCHMARK(BM_PremulPageOnBgra1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBBlend1080p(benchmark::State& state) {
  Pictures& p = PicturesOf(eKXCC_ARGB32);
  int i = 0;
  for (auto _ : state) {
    uint8_t* canvas = p.views[i].Row(0, 0);
    const int stride = p.views[i].lay.plane[0].rowBytes;
    libyuv::ARGBBlend(p.pages[i].data(), kW * 4, canvas, stride, canvas, stride, kW, kH);
    benchmark::ClobberMemory();
    i = (i + 1) % kSets;
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvARGBBlend1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnUyvy1080p(benchmark::State& state) { PremulOnto(state, eKXCC_UYVY); }
BENCHMARK(BM_PremulPageOnUyvy1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUyvyChain1080p(benchmark::State& state) {
  Pictures& p = PicturesOf(eKXCC_UYVY);
  std::vector<uint8_t> argb(size_t{kW} * kH * 4);
  int i = 0;
  for (auto _ : state) {
    uint8_t* uyvy = p.views[i].Row(0, 0);
    const int stride = p.views[i].lay.plane[0].rowBytes;
    libyuv::UYVYToARGB(uyvy, stride, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBBlend(p.pages[i].data(), kW * 4, argb.data(), kW * 4, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBToUYVY(argb.data(), kW * 4, uyvy, stride, kW, kH);
    benchmark::ClobberMemory();
    i = (i + 1) % kSets;
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvUyvyChain1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnNv12_1080p(benchmark::State& state) { PremulOnto(state, eKXCC_NV12); }
BENCHMARK(BM_PremulPageOnNv12_1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvNv12Chain1080p(benchmark::State& state) {
  Pictures& p = PicturesOf(eKXCC_NV12);
  std::vector<uint8_t> argb(size_t{kW} * kH * 4);
  int i = 0;
  for (auto _ : state) {
    const PictureView& v = p.views[i];
    uint8_t* y = v.Row(0, 0);
    uint8_t* uv = v.Row(1, 0);
    const int ys = v.lay.plane[0].rowBytes, uvs = v.lay.plane[1].rowBytes;
    libyuv::NV12ToARGB(y, ys, uv, uvs, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBBlend(p.pages[i].data(), kW * 4, argb.data(), kW * 4, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBToNV12(argb.data(), kW * 4, y, ys, uv, uvs, kW, kH);
    benchmark::ClobberMemory();
    i = (i + 1) % kSets;
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvNv12Chain1080p)->Unit(benchmark::kMillisecond);

void BM_PremulPageOnV210_1080p(benchmark::State& state) { PremulOnto(state, eKXCC_v210); }
BENCHMARK(BM_PremulPageOnV210_1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_MemcpyV210_1080p(benchmark::State& state) {
  Pictures& p = PicturesOf(eKXCC_v210);
  const size_t bytes = size_t{(kW + 47) / 48 * 128} * kH;
  std::vector<uint8_t> to(bytes);
  int i = 0;
  for (auto _ : state) {
    std::memcpy(to.data(), p.views[i].Row(0, 0), bytes);
    benchmark::ClobberMemory();
    i = (i + 1) % kSets;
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
