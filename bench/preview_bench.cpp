// The preview's picture and its showing beside their anchors, in one run:
//   Preview_Picture    1080p UYVY drawn into a 960 x 540 BGRA picture (the
//                      conversion and scaling of the window's draw)
//   Anchor_Swscale     libswscale's scaled conversion of the same frame to
//                      the same picture (bilinear, as the picture's quality)
//   Preview_Show       a 1080p UYVY frame put to a 960 x 540 window and
//                      drawn: the picture, the shared-memory put and its
//                      round trip
//   Preview_ShowBgra   a 960 x 540 BGRA frame shown the same way: its copy
//                      into the segment (a memcpy) and the put, so the put
//                      is this less one memcpy
//   Anchor_Memcpy      memcpy of the picture's bytes
// Fresh pictures each iteration (rings of eight); Xvfb of 1920 x 1080.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <objbase.h>

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <runtime/runtimeobj.h>

#include "picture.h"
#include "scratch.h"
#include "videopictures.h"
#include "window.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace caldre::bench {
namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 960, kDstH = 540;

K_VID_PROPS Hd() {
  K_VID_PROPS v = Props(eKXCC_UYVY, kSrcW, kSrcH);
  v.eVideoFormat = eKVF_HD1080_25p;
  v.nAspectX = 16;
  v.nAspectY = 9;
  return v;
}

void BM_Preview_Picture(benchmark::State& state) {
  const K_VID_PROPS src = Hd();
  PictureRing ring(static_cast<size_t>(src.nRowBytes) * kSrcH, static_cast<size_t>(kDstW) * 4 * kDstH);
  preview::PictureDrawer drawer;
  for (auto _ : state) {
    if (FAILED(drawer.Draw(ring.Src(), src, preview::PictureOptions{}, ring.Dst(), kDstW, kDstH, kDstW * 4)))
      state.SkipWithError("draw failed");
    ring.Next();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Preview_Picture)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Anchor_Swscale(benchmark::State& state) {
  PictureRing ring(static_cast<size_t>(kSrcW) * 2 * kSrcH, static_cast<size_t>(kDstW) * 4 * kDstH);
  SwsContext* c = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_UYVY422, kDstW, kDstH, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  const int ss[4] = {kSrcW * 2};
  const int ds[4] = {kDstW * 4};
  for (auto _ : state) {
    const uint8_t* const s[4] = {ring.Src()};
    uint8_t* const d[4] = {ring.Dst()};
    sws_scale(c, s, ss, 0, kSrcH, d, ds);
    ring.Next();
    benchmark::ClobberMemory();
  }
  sws_freeContext(c);
}
BENCHMARK(BM_Anchor_Swscale)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Frames of `video`, shown in turn in a window of the picture's size.
void Show(benchmark::State& state, const K_VID_PROPS& video) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  caldre::test::XvfbServer server(1920, 1080);
  if (!server.Started()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  setenv("DISPLAY", server.Display().c_str(), 1);
  capture::test::TestClient client(server.Display());
  capture::test::WindowSpec spec;
  spec.width = kDstW;
  spec.height = kDstH;
  const xcb_window_t parent = client.Create(spec);
  client.Sync();
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) {
    state.SkipWithError("no runtime module");
    return;
  }
  // Eight frames of different pictures, shown in turn.
  std::vector<CComPtr<IKFrame_I>> frames;
  for (int i = 0; i < 8; ++i) {
    K_AV_PROPS p{};
    p.vidProps = video;
    CComPtr<IKXFrame> f;
    runtime->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr);
    INT cb = 0;
    BYTE* bytes = nullptr;
    if (f) f->KXVideoGetBytes(&cb, &bytes);
    if (bytes) {
      const std::vector<uint8_t> noise = Noise(static_cast<size_t>(cb), 777u + static_cast<uint32_t>(i));
      std::memcpy(bytes, noise.data(), noise.size());
    }
    frames.emplace_back(CComQIPtr<IKFrame_I>(f));
  }
  {
    preview::PreviewWindow window;
    window.ParentSet(parent);
    window.FramePut(frames[0]);
    window.WaitIdle(10000);
    size_t at = 0;
    for (auto _ : state) {
      window.FramePut(frames[at]);
      window.WaitIdle(10000);
      at = (at + 1) % frames.size();
    }
    state.counters["drawn"] = static_cast<double>(window.FramesDrawn());
  }
  frames.clear();
  unsetenv("DISPLAY");
}
void BM_Preview_Show(benchmark::State& state) { Show(state, Hd()); }
BENCHMARK(BM_Preview_Show)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_Preview_ShowBgra(benchmark::State& state) {
  K_VID_PROPS v = Props(eKXCC_RGB32, kDstW, -kDstH);
  v.nAspectX = 16;
  v.nAspectY = 9;
  Show(state, v);
}
BENCHMARK(BM_Preview_ShowBgra)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Anchor_Memcpy(benchmark::State& state) {
  PictureRing ring(static_cast<size_t>(kDstW) * 4 * kDstH, static_cast<size_t>(kDstW) * 4 * kDstH);
  for (auto _ : state) {
    std::memcpy(ring.Dst(), ring.Src(), ring.SrcBytes());
    ring.Next();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_Memcpy)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace caldre::bench

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;  // Xvfb's log goes there
  if (!scratch.Ok()) return 2;
  caldre::bench::RunBenchmarks(&argc, argv);
  return 0;
}
