// The runtime module's frames beside their anchors, measured in one run:
// - a pooled 1080p UYVY frame made and released / malloc and free of the
//   same bytes;
// - a full clone of that frame / memcpy of its picture;
// - a 1920x1080 BGRA page blended onto UYVY video / libyuv's ARGBBlend onto
//   a BGRA picture followed by its conversion to UYVY;
// - the frame conversion of a 1080p frame (KXConvert's road: a new frame in
//   another pixel format) UYVY -> BGRA and BGRA -> UYVY / libyuv's
//   UYVYToARGB and ARGBToUYVY of the same pictures (target: at most 1.2x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <libyuv.h>

#include "convert.h"
#include "frame.h"
#include "pictures.h"

using namespace kxrt;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr size_t kUyvyBytes = size_t{kW} * kH * 2;

K_AV_PROPS Uyvy1080() {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = kW;
  p.vidProps.nHeight = kH;
  p.vidProps.dblRate = 25;
  return p;
}

void BM_PooledFrameCreateRelease(benchmark::State& state) {
  const K_AV_PROPS p = Uyvy1080();
  for (auto _ : state) {
    FrameRef f;
    Frame::CreateFromMem(&p, nullptr, 0, nullptr, true, &f);
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_PooledFrameCreateRelease);

void BM_Anchor_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(kUyvyBytes);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_Anchor_MallocFree);

void BM_FullClone1080p(benchmark::State& state) {
  const K_AV_PROPS p = Uyvy1080();
  FrameRef f;
  Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f);
  for (auto _ : state) {
    FrameRef c;
    f->Clone(eKFC_Full, eKXCC_Default, &c);
    benchmark::DoNotOptimize(c.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUyvyBytes);
}
BENCHMARK(BM_FullClone1080p);

void BM_Anchor_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> src(kUyvyBytes, 0x80), dst(kUyvyBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kUyvyBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUyvyBytes);
}
BENCHMARK(BM_Anchor_Memcpy1080p);

std::vector<uint8_t> Page() {
  std::vector<uint8_t> page(size_t{kW} * kH * 4);
  for (size_t i = 0; i < page.size(); i += 4) {
    page[i] = static_cast<uint8_t>(i / 4);
    page[i + 1] = static_cast<uint8_t>(i / 7);
    page[i + 2] = static_cast<uint8_t>(i / 11);
    page[i + 3] = static_cast<uint8_t>((i / 4) % 256);  // every alpha
  }
  return page;
}

void BM_OverlayBgraOnUyvy1080p(benchmark::State& state) {
  const K_AV_PROPS p = Uyvy1080();
  FrameRef f;
  Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f);
  std::vector<uint8_t> page = Page();
  const PictureView pv = caldre::bench::BgraView(page, kW, kH);
  for (auto _ : state) {
    f->Overlay(&pv, nullptr, 0, 0, kW, kH, 0.8, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_OverlayBgraOnUyvy1080p);

void BM_Anchor_LibyuvBlendThenToUyvy1080p(benchmark::State& state) {
  std::vector<uint8_t> page = Page(), canvas(size_t{kW} * kH * 4, 0x40), blended(canvas.size()), uyvy(kUyvyBytes);
  for (auto _ : state) {
    libyuv::ARGBBlend(page.data(), kW * 4, canvas.data(), kW * 4, blended.data(), kW * 4, kW, kH);
    libyuv::ARGBToUYVY(blended.data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Anchor_LibyuvBlendThenToUyvy1080p);

K_AV_PROPS Bgra1080() {
  K_AV_PROPS p = Uyvy1080();
  p.vidProps.fccType = eKXCC_ARGB32;
  p.vidProps.nHeight = -kH;
  return p;
}

void FrameConvert(benchmark::State& state, const K_AV_PROPS& from, const K_AV_PROPS& to) {
  FrameRef f;
  Frame::CreateFromMem(&from, nullptr, 0, nullptr, false, &f);
  for (auto _ : state) {
    FrameRef c;
    ConvertFrame(f.get(), to, &c);
    benchmark::DoNotOptimize(c.get());
  }
}
void BM_FrameConvertUyvyToBgra1080p(benchmark::State& state) { FrameConvert(state, Uyvy1080(), Bgra1080()); }
BENCHMARK(BM_FrameConvertUyvyToBgra1080p)->Unit(benchmark::kMillisecond);
void BM_FrameConvertBgraToUyvy1080p(benchmark::State& state) { FrameConvert(state, Bgra1080(), Uyvy1080()); }
BENCHMARK(BM_FrameConvertBgraToUyvy1080p)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvUYVYToARGB1080p(benchmark::State& state) {
  std::vector<uint8_t> uyvy(kUyvyBytes, 0x80), argb(size_t{kW} * kH * 4);
  for (auto _ : state) {
    libyuv::UYVYToARGB(uyvy.data(), kW * 2, argb.data(), kW * 4, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYToARGB1080p)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBToUYVY1080p(benchmark::State& state) {
  std::vector<uint8_t> uyvy(kUyvyBytes), argb = Page();
  for (auto _ : state) {
    libyuv::ARGBToUYVY(argb.data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvARGBToUYVY1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
