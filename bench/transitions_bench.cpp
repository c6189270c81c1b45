// The composer's CPU transition frame beside its anchors, in the same run:
// a wipe of 1080i UYVY through the image transforms (both pictures into
// the ARGB surfaces, the outgoing one on the pool, the barn, the output
// back into UYVY) beside libyuv converting both to ARGB, interpolating and
// converting back; the crossfade's picture blend of 1080 UYVY beside
// libyuv's ARGBInterpolate over the same bytes. Sources rotate over three
// pictures.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "transitions/dxtransitions.h"
#include "transitions/miximage.h"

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

K_VID_PROPS Uyvy() {
  K_VID_PROPS f{};
  f.fccType = eKXCC_UYVY, f.nWidth = W, f.nHeight = H, f.nRowBytes = W * 2;
  f.eInterlace = static_cast<eKInterlace>(1), f.dblRate = 25;
  return f;
}

void BM_TransformFrame1080iUYVY(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Pictures p(size_t(W) * H * 2);
  const K_VID_PROPS f = Uyvy();
  CDXTransitions2 dx;
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    std::memcpy(p.out.data(), p.b[k].data(), p.out.size());  // the incoming clone drawn over
    dx.MakeTransition(p.a[k].data(), &f, p.out.data(), &f, p.out.data(), &f, 0.25 + 0.5 * (k & 1), u"barn");
    benchmark::ClobberMemory();
  }
  CoUninitialize();
}
BENCHMARK(BM_TransformFrame1080iUYVY)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_LibyuvTransitionFrame1080UYVY(benchmark::State& state) {
  Pictures p(size_t(W) * H * 2);
  std::vector<uint8_t> a(size_t(W) * H * 4), b(size_t(W) * H * 4), m(size_t(W) * H * 4);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    std::memcpy(p.out.data(), p.b[k].data(), p.out.size());
    libyuv::UYVYToARGB(p.a[k].data(), W * 2, a.data(), W * 4, W, H);
    libyuv::UYVYToARGB(p.out.data(), W * 2, b.data(), W * 4, W, H);
    libyuv::ARGBInterpolate(a.data(), W * 4, b.data(), W * 4, m.data(), W * 4, W, H, 128);
    libyuv::ARGBToUYVY(m.data(), W * 4, p.out.data(), W * 2, W, H);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvTransitionFrame1080UYVY)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossfadeBlend1080UYVY(benchmark::State& state) {
  Pictures p(size_t(W) * H * 2);
  K_VID_PROPS f = Uyvy();
  CBLOBHolder<CHeapAlloc> scratch;
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    std::memcpy(p.out.data(), p.b[k].data(), p.out.size());
    MixImage(p.out.data(), &f, p.a[k].data(), &f, 0.3, &scratch);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CrossfadeBlend1080UYVY)->Unit(benchmark::kMicrosecond);

void BM_Anchor_LibyuvInterpolate1080UYVYBytes(benchmark::State& state) {
  Pictures p(size_t(W) * H * 2);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % 3;
    std::memcpy(p.out.data(), p.b[k].data(), p.out.size());
    libyuv::ARGBInterpolate(p.out.data(), W * 2, p.a[k].data(), W * 2, p.out.data(), W * 2, W / 2, H, 77);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvInterpolate1080UYVYBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
