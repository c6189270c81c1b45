// The video conversion code beside its anchors, single thread at 1080p
// unless a name says otherwise; each figure is printed beside its anchor's:
//   V210Unpack, V210Pack, Swizzle UYVY->YUY2   / Anchor_Memcpy of the bytes
//   UyvyToBgra709, BgraToUyvy709               / Anchor_LibyuvUYVYToARGB, ARGBToUYVY (BT.601, same work)
//   UyvyToNV12, UyvyToI420 (frame copy)        / Anchor_LibyuvUYVYToNV12, UYVYToI420
//   CopyFrameCC6 UYVY->YUY2, UYVY->v210        / Anchor_Memcpy (one thread)
//   Box 2160->1080, Bilinear 1080->720 (BGRA)  / Anchor_LibyuvARGBScale
//   Cubic, Lanczos 1080->720 and 720->1080     / Anchor_Swscale (context made once)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <libyuv.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "anchors.h"
#include "videopictures.h"
#include "video/convert.h"
#include "video/framecopy.h"
#include "video/jobs.h"
#include "video/resize.h"
#include "video/rows.h"

namespace {

constexpr int kW = 1920, kH = 1080;

using caldre::bench::Noise;
using caldre::bench::Props;

void Bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// --- v210 and swizzles beside memcpy --------------------------------------

void BM_V210Unpack(benchmark::State& state) {
  const auto v210 = Noise(size_t{5120} * kH);
  std::vector<uint8_t> uyvy(size_t{kW} * 2 * kH);
  const auto row = video::RowV210To422Get(video::kOrderUYVY, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(uyvy.data() + size_t{kW} * 2 * y, v210.data() + size_t{5120} * y, kW);
    benchmark::ClobberMemory();
  }
  Bytes(state, v210.size());
}
BENCHMARK(BM_V210Unpack)->Unit(benchmark::kMillisecond);

void BM_V210Pack(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> v210(size_t{5120} * kH);
  const auto row = video::Row422ToV210Get(video::kOrderUYVY, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(v210.data() + size_t{5120} * y, uyvy.data() + size_t{kW} * 2 * y, kW);
    benchmark::ClobberMemory();
  }
  Bytes(state, v210.size());
}
BENCHMARK(BM_V210Pack)->Unit(benchmark::kMillisecond);

void BM_SwizzleUyvyToYuy2(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> yuy2(uyvy.size());
  const auto row = video::Row422SwizzleGet(video::kOrderUYVY, video::kOrderYUY2, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(yuy2.data() + size_t{kW} * 2 * y, uyvy.data() + size_t{kW} * 2 * y, kW);
    benchmark::ClobberMemory();
  }
  Bytes(state, uyvy.size());
}
BENCHMARK(BM_SwizzleUyvyToYuy2)->Unit(benchmark::kMillisecond);

void BM_Anchor_Memcpy(benchmark::State& state) {
  const auto src = Noise(size_t{5120} * kH);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  Bytes(state, src.size());
}
BENCHMARK(BM_Anchor_Memcpy)->Unit(benchmark::kMillisecond);

// --- colour conversion beside libyuv --------------------------------------

void BM_UyvyToBgra709(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> bgra(size_t{kW} * 4 * kH);
  const K_VID_PROPS s = Props(eKXCC_HDYC, kW, kH), d = Props(eKXCC_ARGB32, kW, -kH);
  for (auto _ : state) {
    video::CopyFrameCC(uyvy.data(), bgra.data(), &s, &d, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UyvyToBgra709)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvUYVYToARGB(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> bgra(size_t{kW} * 4 * kH);
  for (auto _ : state) {
    libyuv::UYVYToARGB(uyvy.data(), kW * 2, bgra.data(), kW * 4, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYToARGB)->Unit(benchmark::kMillisecond);

void BM_BgraToUyvy709(benchmark::State& state) {
  const auto bgra = Noise(size_t{kW} * 4 * kH);
  std::vector<uint8_t> uyvy(size_t{kW} * 2 * kH);
  const K_VID_PROPS s = Props(eKXCC_ARGB32, kW, -kH), d = Props(eKXCC_HDYC, kW, kH);
  for (auto _ : state) {
    video::CopyFrameCC(bgra.data(), uyvy.data(), &s, &d, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BgraToUyvy709)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvARGBToUYVY(benchmark::State& state) {
  const auto bgra = Noise(size_t{kW} * 4 * kH);
  std::vector<uint8_t> uyvy(size_t{kW} * 2 * kH);
  for (auto _ : state) {
    libyuv::ARGBToUYVY(bgra.data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvARGBToUYVY)->Unit(benchmark::kMillisecond);

void PlanarCopy(benchmark::State& state, UINT32 to) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> out(size_t{kW} * kH * 2);
  const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(to, kW, kH);
  for (auto _ : state) {
    video::CopyFrameCC(uyvy.data(), out.data(), &s, &d, 1);
    benchmark::ClobberMemory();
  }
}
void BM_UyvyToNV12(benchmark::State& state) { PlanarCopy(state, eKXCC_NV12); }
BENCHMARK(BM_UyvyToNV12)->Unit(benchmark::kMillisecond);
void BM_UyvyToI420(benchmark::State& state) { PlanarCopy(state, eKXCC_I420); }
BENCHMARK(BM_UyvyToI420)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvUYVYToNV12(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> out(size_t{kW} * kH * 2);
  for (auto _ : state) {
    libyuv::UYVYToNV12(uyvy.data(), kW * 2, out.data(), kW, out.data() + size_t{kW} * kH, kW, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYToNV12)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvUYVYToI420(benchmark::State& state) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> out(size_t{kW} * kH * 2);
  uint8_t* u = out.data() + size_t{kW} * kH;
  for (auto _ : state) {
    libyuv::UYVYToI420(uyvy.data(), kW * 2, out.data(), kW, u, kW / 2, u + size_t{kW / 2} * (kH / 2), kW / 2, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYToI420)->Unit(benchmark::kMillisecond);

// --- six-job frame copies beside a one-thread memcpy ------------------------

// Wall-clock time of the calls (the jobs run on the pool); the counters
// p50_us and p90_us give the median and 90th percentile of one call, which
// a loaded machine's preemptions of a helper in the middle of its band
// (the call waits for it) move less than the mean.
void CopySix(benchmark::State& state, UINT32 to) {
  const auto uyvy = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> out(size_t{5120} * kH);
  const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(to, kW, kH);
  std::vector<int64_t> calls;
  calls.reserve(1 << 16);
  for (auto _ : state) {
    const int64_t start = caldre::bench::MonotonicNowNs();
    video::CopyFrameCC(uyvy.data(), out.data(), &s, &d, 6);
    if (calls.size() < calls.capacity()) calls.push_back(caldre::bench::MonotonicNowNs() - start);
    benchmark::ClobberMemory();
  }
  Bytes(state, uyvy.size());
  if (!calls.empty()) {
    std::sort(calls.begin(), calls.end());
    state.counters["p50_us"] = static_cast<double>(calls[calls.size() / 2]) / 1000.0;
    state.counters["p90_us"] = static_cast<double>(calls[calls.size() * 9 / 10]) / 1000.0;
  }
}
void BM_CopyFrameCC6_UyvyToYuy2(benchmark::State& state) { CopySix(state, eKXCC_YUY2); }
BENCHMARK(BM_CopyFrameCC6_UyvyToYuy2)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_CopyFrameCC6_UyvyToV210(benchmark::State& state) { CopySix(state, eKXCC_v210); }
BENCHMARK(BM_CopyFrameCC6_UyvyToV210)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_Memcpy1080pUyvy(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  Bytes(state, src.size());
}
BENCHMARK(BM_Anchor_Memcpy1080pUyvy)->Unit(benchmark::kMillisecond);

// --- scaling beside libyuv and swscale ---------------------------------------

void Resize(benchmark::State& state, int sw, int sh, int dw, int dh, int code) {
  const auto src = Noise(static_cast<size_t>(sw) * 4 * sh);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * 4 * dh);
  video::ResizeCache cache;
  for (auto _ : state) {
    video::ResizeRegionC4(src.data(), {sw, sh}, sw * 4, {0, 0, sw, sh}, dst.data(), dw * 4, {dw, dh}, 0, 0, code, &cache);
    benchmark::ClobberMemory();
  }
}
void BM_Box2160To1080(benchmark::State& state) { Resize(state, 3840, 2160, 1920, 1080, 8); }
BENCHMARK(BM_Box2160To1080)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBScaleBox2160To1080(benchmark::State& state) {
  const auto src = Noise(size_t{3840} * 4 * 2160);
  std::vector<uint8_t> dst(size_t{1920} * 4 * 1080);
  for (auto _ : state) {
    libyuv::ARGBScale(src.data(), 3840 * 4, 3840, 2160, dst.data(), 1920 * 4, 1920, 1080, libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvARGBScaleBox2160To1080)->Unit(benchmark::kMillisecond);
void BM_Bilinear1080To720(benchmark::State& state) { Resize(state, 1920, 1080, 1280, 720, 2); }
BENCHMARK(BM_Bilinear1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBScaleBilinear1080To720(benchmark::State& state) {
  const auto src = Noise(size_t{1920} * 4 * 1080);
  std::vector<uint8_t> dst(size_t{1280} * 4 * 720);
  for (auto _ : state) {
    libyuv::ARGBScale(src.data(), 1920 * 4, 1920, 1080, dst.data(), 1280 * 4, 1280, 720, libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvARGBScaleBilinear1080To720)->Unit(benchmark::kMillisecond);

// UYVY 1080 -> 720 through the conversion entry (quality 2: linear), on
// one thread (the entry splits luma and chroma over two above SD).
void BM_EntryUyvyBilinear1080To720(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> dst(size_t{1280} * 2 * 720);
  const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(eKXCC_UYVY, 1280, 720);
  video::ConvertContext context;
  video::ScopedJobsOnCaller oneThread;
  for (auto _ : state) {
    video::ConvertVideoBuffer(&context, src.data(), dst.data(), nullptr, nullptr, &s, &d, 2, -1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EntryUyvyBilinear1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUYVYToI422ScaleToUYVY1080To720(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> planes(size_t{kW} * kH * 2), scaled(size_t{1280} * 720 * 2), dst(size_t{1280} * 2 * 720);
  uint8_t *y = planes.data(), *u = y + size_t{kW} * kH, *v = u + size_t{kW / 2} * kH;
  uint8_t *sy = scaled.data(), *su = sy + size_t{1280} * 720, *sv = su + size_t{640} * 720;
  for (auto _ : state) {
    libyuv::UYVYToI422(src.data(), kW * 2, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    libyuv::I422Scale(y, kW, u, kW / 2, v, kW / 2, kW, kH, sy, 1280, su, 640, sv, 640, 1280, 720,
                      libyuv::kFilterBilinear);
    libyuv::I422ToUYVY(sy, 1280, su, 640, sv, 640, dst.data(), 1280 * 2, 1280, 720);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYToI422ScaleToUYVY1080To720)->Unit(benchmark::kMillisecond);

void BM_Cubic1080To720(benchmark::State& state) { Resize(state, 1920, 1080, 1280, 720, 6); }
BENCHMARK(BM_Cubic1080To720)->Unit(benchmark::kMillisecond);
void BM_Lanczos1080To720(benchmark::State& state) { Resize(state, 1920, 1080, 1280, 720, 16); }
BENCHMARK(BM_Lanczos1080To720)->Unit(benchmark::kMillisecond);
void BM_Cubic720To1080(benchmark::State& state) { Resize(state, 1280, 720, 1920, 1080, 6); }
BENCHMARK(BM_Cubic720To1080)->Unit(benchmark::kMillisecond);
void BM_Lanczos720To1080(benchmark::State& state) { Resize(state, 1280, 720, 1920, 1080, 16); }
BENCHMARK(BM_Lanczos720To1080)->Unit(benchmark::kMillisecond);

void Swscale(benchmark::State& state, int sw, int sh, int dw, int dh, int flags, double p0, double p1) {
  const auto src = Noise(static_cast<size_t>(sw) * 4 * sh);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * 4 * dh);
  double params[2] = {p0, p1};
  SwsContext* c = sws_getContext(sw, sh, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_BGRA, flags | SWS_ACCURATE_RND, nullptr,
                                 nullptr, params);
  const uint8_t* const s[4] = {src.data()};
  const int ss[4] = {sw * 4};
  uint8_t* const d[4] = {dst.data()};
  const int ds[4] = {dw * 4};
  for (auto _ : state) {
    sws_scale(c, s, ss, 0, sh, d, ds);
    benchmark::ClobberMemory();
  }
  sws_freeContext(c);
}
void BM_Anchor_SwscaleCubic1080To720(benchmark::State& state) { Swscale(state, 1920, 1080, 1280, 720, SWS_BICUBIC, 0, 0.5); }
BENCHMARK(BM_Anchor_SwscaleCubic1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_SwscaleLanczos1080To720(benchmark::State& state) { Swscale(state, 1920, 1080, 1280, 720, SWS_LANCZOS, 3, 0); }
BENCHMARK(BM_Anchor_SwscaleLanczos1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_SwscaleCubic720To1080(benchmark::State& state) { Swscale(state, 1280, 720, 1920, 1080, SWS_BICUBIC, 0, 0.5); }
BENCHMARK(BM_Anchor_SwscaleCubic720To1080)->Unit(benchmark::kMillisecond);
void BM_Anchor_SwscaleLanczos720To1080(benchmark::State& state) { Swscale(state, 1280, 720, 1920, 1080, SWS_LANCZOS, 3, 0); }
BENCHMARK(BM_Anchor_SwscaleLanczos720To1080)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
