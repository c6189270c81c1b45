// The wipes beside their anchors, in the same run: barn and fade of 1080p
// premultiplied BGRA beside memcpy and libyuv's ARGBInterpolate, and a
// whole CPU transition frame of 1080i UYVY (both pictures to BGRA, the
// fade, back to UYVY, as the runtime's transition does it) beside libyuv's
// conversions and interpolation doing the same. Sources rotate over three
// pictures.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "dxtrans/wipes.h"
#include "video/framecopy.h"

namespace {

constexpr int W = 1920, H = 1080;

struct Pictures {
  std::vector<uint8_t> a[3], b[3], out;
  explicit Pictures(size_t bytes) : out(bytes) {
    for (int k = 0; k < 3; ++k) {
      a[k].resize(bytes), b[k].resize(bytes);
      for (size_t i = 0; i < bytes; ++i) a[k][i] = uint8_t(i * 7 + k), b[k][i] = uint8_t(i * 13 + 5 * k);
    }
  }
};

void Wipe(benchmark::State& state, dxtrans::Wipe w, double progress = 0.5) {
  Pictures p(size_t(W) * H * 4);
  const dxtrans::WipeParams params = dxtrans::WipeDefaults(w);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    dxtrans::WipeDraw(w, params, p.a[k].data(), W * 4, p.b[k].data(), W * 4, p.out.data(), W * 4, W, H, progress);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * W * H * 4);
}

void BM_Barn1080p(benchmark::State& state) { Wipe(state, dxtrans::Wipe::Barn); }
BENCHMARK(BM_Barn1080p)->Unit(benchmark::kMicrosecond);

void BM_Anchor_Memcpy1080pBGRA(benchmark::State& state) {
  Pictures p(size_t(W) * H * 4);
  int i = 0;
  for (auto _ : state) {
    std::memcpy(p.out.data(), p.a[i++ % 3].data(), p.out.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * W * H * 4);
}
BENCHMARK(BM_Anchor_Memcpy1080pBGRA)->Unit(benchmark::kMicrosecond);

void BM_Fade1080p(benchmark::State& state) { Wipe(state, dxtrans::Wipe::Fade); }
BENCHMARK(BM_Fade1080p)->Unit(benchmark::kMicrosecond);

void Interpolate(benchmark::State& state, int fraction) {
  Pictures p(size_t(W) * H * 4);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    libyuv::ARGBInterpolate(p.a[k].data(), W * 4, p.b[k].data(), W * 4, p.out.data(), W * 4, W, H, fraction);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * W * H * 4);
}
void BM_Anchor_LibyuvARGBInterpolate1080p(benchmark::State& state) { Interpolate(state, 128); }
BENCHMARK(BM_Anchor_LibyuvARGBInterpolate1080p)->Unit(benchmark::kMicrosecond);

// A third of the way: no shortcut on either side (77 of 256).
void BM_Fade1080pAt30(benchmark::State& state) { Wipe(state, dxtrans::Wipe::Fade, 0.3); }
BENCHMARK(BM_Fade1080pAt30)->Unit(benchmark::kMicrosecond);
void BM_Anchor_LibyuvARGBInterpolate1080pAt30(benchmark::State& state) { Interpolate(state, 77); }
BENCHMARK(BM_Anchor_LibyuvARGBInterpolate1080pAt30)->Unit(benchmark::kMicrosecond);

// One transition frame of 1080i UYVY on one thread.
void BM_TransitionFrame1080iUYVY(benchmark::State& state) {
  Pictures p(size_t(W) * H * 2);
  std::vector<uint8_t> a(size_t(W) * H * 4), b(size_t(W) * H * 4);
  K_VID_PROPS uyvy{}, argb{};
  uyvy.fccType = eKXCC_UYVY, uyvy.nWidth = W, uyvy.nHeight = H, uyvy.nRowBytes = W * 2;
  uyvy.eInterlace = static_cast<eKInterlace>(1), uyvy.dblRate = 25;
  argb.fccType = eKXCC_ARGB32, argb.nWidth = W, argb.nHeight = -H, argb.nRowBytes = W * 4;
  argb.eInterlace = static_cast<eKInterlace>(1), argb.dblRate = 25;
  const dxtrans::WipeParams params = dxtrans::WipeDefaults(dxtrans::Wipe::Fade);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    video::CopyFrameCC(p.a[k].data(), a.data(), &uyvy, &argb, 1);
    video::CopyFrameCC(p.b[k].data(), b.data(), &uyvy, &argb, 1);
    dxtrans::WipeDraw(dxtrans::Wipe::Fade, params, a.data(), W * 4, b.data(), W * 4, b.data(), W * 4, W, H, 0.5);
    video::CopyFrameCC(b.data(), p.out.data(), &argb, &uyvy, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TransitionFrame1080iUYVY)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvTransitionFrame1080UYVY(benchmark::State& state) {
  Pictures p(size_t(W) * H * 2);
  std::vector<uint8_t> a(size_t(W) * H * 4), b(size_t(W) * H * 4), m(size_t(W) * H * 4);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    libyuv::UYVYToARGB(p.a[k].data(), W * 2, a.data(), W * 4, W, H);
    libyuv::UYVYToARGB(p.b[k].data(), W * 2, b.data(), W * 4, W, H);
    libyuv::ARGBInterpolate(a.data(), W * 4, b.data(), W * 4, m.data(), W * 4, W, H, 128);
    libyuv::ARGBToUYVY(m.data(), W * 4, p.out.data(), W * 2, W, H);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvTransitionFrame1080UYVY)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
