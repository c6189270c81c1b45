// The video conversion code beside its anchors, single thread at 1080p
// unless a name says otherwise; each figure is printed beside its anchor's:
//   V210Unpack, V210Pack, Swizzle UYVY->YUY2   / Anchor_Memcpy of the bytes
//   UyvyToBgra709, BgraToUyvy709               / Anchor_LibyuvUYVYToARGB, ARGBToUYVY (BT.601, same work)
//   UyvyToNV12, UyvyToI420 (frame copy)        / Anchor_LibyuvUYVYToNV12, UYVYToI420
//   CopyFrameCC6 UYVY->YUY2, UYVY->v210        / Anchor_Memcpy (one thread)
//   Box 2160->1080, Bilinear 1080->720 (BGRA)  / Anchor_LibyuvARGBScale
//   Cubic, Lanczos 1080->720 and 720->1080     / Anchor_Swscale (context made once)
// Every iteration converts fresh pictures (a ring of eight sources and
// destinations, videopictures.h), ours and the anchor alike. The Paired
// entries run ours and its anchor call by call and give the median ratio
// of the pairs (UYVY <-> BGRA, UYVY -> NV12 and I420, the 2:1 area and the
// linear resize).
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

using caldre::bench::PictureRing;
using caldre::bench::Props;

void Bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The work of a figure with a paired entry: ours and its anchor on one
// source and one destination picture.
struct Work {
  size_t srcBytes, dstBytes;
  void (*ours)(const uint8_t* src, uint8_t* dst);
  void (*anchor)(const uint8_t* src, uint8_t* dst);
};

// Every call on the next pictures of a ring.
void Run(benchmark::State& state, size_t srcBytes, size_t dstBytes, void (*work)(const uint8_t*, uint8_t*)) {
  PictureRing ring(srcBytes, dstBytes);
  for (auto _ : state) {
    work(ring.Src(), ring.Dst());
    ring.Next();
    benchmark::ClobberMemory();
  }
}

// Ours and its anchor call by call, in alternating order, each call on
// the next fresh pictures: the counters are the median call of each side
// (ours_us, anchor_us) and the median of the ratios of the two calls of
// each pair (ratio), which load that changes between runs moves much less
// than two separate entries on a shared machine.
void Paired(benchmark::State& state, const Work& w) {
  PictureRing ring(w.srcBytes, w.dstBytes);
  std::vector<double> ours, anchor, ratio;
  bool oursFirst = true;
  for (auto _ : state) {
    int64_t t[2];
    for (int k = 0; k < 2; ++k) {
      const bool isOurs = (k == 0) == oursFirst;
      const int64_t start = caldre::bench::MonotonicNowNs();
      (isOurs ? w.ours : w.anchor)(ring.Src(), ring.Dst());
      t[isOurs ? 0 : 1] = caldre::bench::MonotonicNowNs() - start;
      ring.Next();
      benchmark::ClobberMemory();
    }
    ours.push_back(static_cast<double>(t[0]) / 1000.0);
    anchor.push_back(static_cast<double>(t[1]) / 1000.0);
    ratio.push_back(static_cast<double>(t[0]) / static_cast<double>(std::max<int64_t>(1, t[1])));
    oursFirst = !oursFirst;
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_us"] = median(ours);
  state.counters["anchor_us"] = median(anchor);
  state.counters["ratio"] = median(ratio);
}

// --- v210 and swizzles beside memcpy --------------------------------------

void BM_V210Unpack(benchmark::State& state) {
  PictureRing ring(size_t{5120} * kH, size_t{kW} * 2 * kH);
  const auto row = video::RowV210To422Get(video::kOrderUYVY, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(ring.Dst() + size_t{kW} * 2 * y, ring.Src() + size_t{5120} * y, kW);
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, ring.SrcBytes());
}
BENCHMARK(BM_V210Unpack)->Unit(benchmark::kMillisecond);

void BM_V210Pack(benchmark::State& state) {
  PictureRing ring(size_t{kW} * 2 * kH, size_t{5120} * kH);
  const auto row = video::Row422ToV210Get(video::kOrderUYVY, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(ring.Dst() + size_t{5120} * y, ring.Src() + size_t{kW} * 2 * y, kW);
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, size_t{5120} * kH);
}
BENCHMARK(BM_V210Pack)->Unit(benchmark::kMillisecond);

void BM_SwizzleUyvyToYuy2(benchmark::State& state) {
  PictureRing ring(size_t{kW} * 2 * kH, size_t{kW} * 2 * kH);
  const auto row = video::Row422SwizzleGet(video::kOrderUYVY, video::kOrderYUY2, ipp::SimdLevel());
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) row(ring.Dst() + size_t{kW} * 2 * y, ring.Src() + size_t{kW} * 2 * y, kW);
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, ring.SrcBytes());
}
BENCHMARK(BM_SwizzleUyvyToYuy2)->Unit(benchmark::kMillisecond);

void BM_Anchor_Memcpy(benchmark::State& state) {
  PictureRing ring(size_t{5120} * kH, size_t{5120} * kH);
  for (auto _ : state) {
    std::memcpy(ring.Dst(), ring.Src(), ring.SrcBytes());
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, ring.SrcBytes());
}
BENCHMARK(BM_Anchor_Memcpy)->Unit(benchmark::kMillisecond);

// --- colour conversion beside libyuv --------------------------------------

void OursUyvyToBgra709(const uint8_t* src, uint8_t* dst) {
  static const K_VID_PROPS s = Props(eKXCC_HDYC, kW, kH), d = Props(eKXCC_ARGB32, kW, -kH);
  video::CopyFrameCC(src, dst, &s, &d, 1);
}
void LibyuvUYVYToARGB(const uint8_t* src, uint8_t* dst) { libyuv::UYVYToARGB(src, kW * 2, dst, kW * 4, kW, kH); }
void OursBgraToUyvy709(const uint8_t* src, uint8_t* dst) {
  static const K_VID_PROPS s = Props(eKXCC_ARGB32, kW, -kH), d = Props(eKXCC_HDYC, kW, kH);
  video::CopyFrameCC(src, dst, &s, &d, 1);
}
void LibyuvARGBToUYVY(const uint8_t* src, uint8_t* dst) { libyuv::ARGBToUYVY(src, kW * 4, dst, kW * 2, kW, kH); }
const Work kUyvyToBgra{size_t{kW} * 2 * kH, size_t{kW} * 4 * kH, OursUyvyToBgra709, LibyuvUYVYToARGB};
const Work kBgraToUyvy{size_t{kW} * 4 * kH, size_t{kW} * 2 * kH, OursBgraToUyvy709, LibyuvARGBToUYVY};

void BM_UyvyToBgra709(benchmark::State& state) { Run(state, kUyvyToBgra.srcBytes, kUyvyToBgra.dstBytes, kUyvyToBgra.ours); }
BENCHMARK(BM_UyvyToBgra709)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUYVYToARGB(benchmark::State& state) {
  Run(state, kUyvyToBgra.srcBytes, kUyvyToBgra.dstBytes, kUyvyToBgra.anchor);
}
BENCHMARK(BM_Anchor_LibyuvUYVYToARGB)->Unit(benchmark::kMillisecond);
void BM_BgraToUyvy709(benchmark::State& state) { Run(state, kBgraToUyvy.srcBytes, kBgraToUyvy.dstBytes, kBgraToUyvy.ours); }
BENCHMARK(BM_BgraToUyvy709)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBToUYVY(benchmark::State& state) {
  Run(state, kBgraToUyvy.srcBytes, kBgraToUyvy.dstBytes, kBgraToUyvy.anchor);
}
BENCHMARK(BM_Anchor_LibyuvARGBToUYVY)->Unit(benchmark::kMillisecond);
void BM_Paired_UyvyToBgra709(benchmark::State& state) { Paired(state, kUyvyToBgra); }
BENCHMARK(BM_Paired_UyvyToBgra709)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Paired_BgraToUyvy709(benchmark::State& state) { Paired(state, kBgraToUyvy); }
BENCHMARK(BM_Paired_BgraToUyvy709)->Unit(benchmark::kMillisecond)->UseRealTime();

template <UINT32 kTo>
void OursUyvyToPlanar(const uint8_t* src, uint8_t* dst) {
  static const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(kTo, kW, kH);
  video::CopyFrameCC(src, dst, &s, &d, 1);
}
void LibyuvUYVYToNV12(const uint8_t* src, uint8_t* dst) {
  libyuv::UYVYToNV12(src, kW * 2, dst, kW, dst + size_t{kW} * kH, kW, kW, kH);
}
void LibyuvUYVYToI420(const uint8_t* src, uint8_t* dst) {
  uint8_t* u = dst + size_t{kW} * kH;
  libyuv::UYVYToI420(src, kW * 2, dst, kW, u, kW / 2, u + size_t{kW / 2} * (kH / 2), kW / 2, kW, kH);
}
const Work kUyvyToNV12{size_t{kW} * 2 * kH, size_t{kW} * kH * 3 / 2, OursUyvyToPlanar<eKXCC_NV12>, LibyuvUYVYToNV12};
const Work kUyvyToI420{size_t{kW} * 2 * kH, size_t{kW} * kH * 3 / 2, OursUyvyToPlanar<eKXCC_I420>, LibyuvUYVYToI420};

void BM_UyvyToNV12(benchmark::State& state) { Run(state, kUyvyToNV12.srcBytes, kUyvyToNV12.dstBytes, kUyvyToNV12.ours); }
BENCHMARK(BM_UyvyToNV12)->Unit(benchmark::kMillisecond);
void BM_UyvyToI420(benchmark::State& state) { Run(state, kUyvyToI420.srcBytes, kUyvyToI420.dstBytes, kUyvyToI420.ours); }
BENCHMARK(BM_UyvyToI420)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUYVYToNV12(benchmark::State& state) {
  Run(state, kUyvyToNV12.srcBytes, kUyvyToNV12.dstBytes, kUyvyToNV12.anchor);
}
BENCHMARK(BM_Anchor_LibyuvUYVYToNV12)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUYVYToI420(benchmark::State& state) {
  Run(state, kUyvyToI420.srcBytes, kUyvyToI420.dstBytes, kUyvyToI420.anchor);
}
BENCHMARK(BM_Anchor_LibyuvUYVYToI420)->Unit(benchmark::kMillisecond);
void BM_Paired_UyvyToNV12(benchmark::State& state) { Paired(state, kUyvyToNV12); }
BENCHMARK(BM_Paired_UyvyToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Paired_UyvyToI420(benchmark::State& state) { Paired(state, kUyvyToI420); }
BENCHMARK(BM_Paired_UyvyToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- six-job frame copies beside a one-thread memcpy ------------------------

// Wall-clock time of the calls (the jobs run on the pool); the counters
// p50_us and p90_us give the median and 90th percentile of one call, which
// a loaded machine's preemptions of a helper in the middle of its band
// (the call waits for it) move less than the mean.
void CopySix(benchmark::State& state, UINT32 to) {
  PictureRing ring(size_t{kW} * 2 * kH, size_t{5120} * kH);
  const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(to, kW, kH);
  std::vector<int64_t> calls;
  calls.reserve(1 << 16);
  for (auto _ : state) {
    const int64_t start = caldre::bench::MonotonicNowNs();
    video::CopyFrameCC(ring.Src(), ring.Dst(), &s, &d, 6);
    if (calls.size() < calls.capacity()) calls.push_back(caldre::bench::MonotonicNowNs() - start);
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, ring.SrcBytes());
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
  PictureRing ring(size_t{kW} * 2 * kH, size_t{kW} * 2 * kH);
  for (auto _ : state) {
    std::memcpy(ring.Dst(), ring.Src(), ring.SrcBytes());
    ring.Next();
    benchmark::ClobberMemory();
  }
  Bytes(state, ring.SrcBytes());
}
BENCHMARK(BM_Anchor_Memcpy1080pUyvy)->Unit(benchmark::kMillisecond);

// --- scaling beside libyuv and swscale ---------------------------------------

void Resize(benchmark::State& state, int sw, int sh, int dw, int dh, int code) {
  PictureRing ring(static_cast<size_t>(sw) * 4 * sh, static_cast<size_t>(dw) * 4 * dh);
  video::ResizeCache cache;
  for (auto _ : state) {
    video::ResizeRegionC4(ring.Src(), {sw, sh}, sw * 4, {0, 0, sw, sh}, ring.Dst(), dw * 4, {dw, dh}, 0, 0, code, &cache);
    ring.Next();
    benchmark::ClobberMemory();
  }
}

template <int kSw, int kSh, int kDw, int kDh, int kCode>
void OursResize(const uint8_t* src, uint8_t* dst) {
  static video::ResizeCache cache;
  video::ResizeRegionC4(src, {kSw, kSh}, kSw * 4, {0, 0, kSw, kSh}, dst, kDw * 4, {kDw, kDh}, 0, 0, kCode, &cache);
}
template <int kSw, int kSh, int kDw, int kDh, libyuv::FilterMode kFilter>
void LibyuvARGBScale(const uint8_t* src, uint8_t* dst) {
  libyuv::ARGBScale(src, kSw * 4, kSw, kSh, dst, kDw * 4, kDw, kDh, kFilter);
}
const Work kBox2160To1080{size_t{3840} * 4 * 2160, size_t{1920} * 4 * 1080, OursResize<3840, 2160, 1920, 1080, 8>,
                          LibyuvARGBScale<3840, 2160, 1920, 1080, libyuv::kFilterBox>};
const Work kBilinear1080To720{size_t{1920} * 4 * 1080, size_t{1280} * 4 * 720, OursResize<1920, 1080, 1280, 720, 2>,
                              LibyuvARGBScale<1920, 1080, 1280, 720, libyuv::kFilterBilinear>};

void BM_Box2160To1080(benchmark::State& state) { Run(state, kBox2160To1080.srcBytes, kBox2160To1080.dstBytes, kBox2160To1080.ours); }
BENCHMARK(BM_Box2160To1080)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBScaleBox2160To1080(benchmark::State& state) {
  Run(state, kBox2160To1080.srcBytes, kBox2160To1080.dstBytes, kBox2160To1080.anchor);
}
BENCHMARK(BM_Anchor_LibyuvARGBScaleBox2160To1080)->Unit(benchmark::kMillisecond);
void BM_Bilinear1080To720(benchmark::State& state) {
  Run(state, kBilinear1080To720.srcBytes, kBilinear1080To720.dstBytes, kBilinear1080To720.ours);
}
BENCHMARK(BM_Bilinear1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvARGBScaleBilinear1080To720(benchmark::State& state) {
  Run(state, kBilinear1080To720.srcBytes, kBilinear1080To720.dstBytes, kBilinear1080To720.anchor);
}
BENCHMARK(BM_Anchor_LibyuvARGBScaleBilinear1080To720)->Unit(benchmark::kMillisecond);
void BM_Paired_Box2160To1080(benchmark::State& state) { Paired(state, kBox2160To1080); }
BENCHMARK(BM_Paired_Box2160To1080)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Paired_Bilinear1080To720(benchmark::State& state) { Paired(state, kBilinear1080To720); }
BENCHMARK(BM_Paired_Bilinear1080To720)->Unit(benchmark::kMillisecond)->UseRealTime();

// UYVY 1080 -> 720 through the conversion entry (quality 2: linear), on
// one thread (the entry splits luma and chroma over two above SD).
void BM_EntryUyvyBilinear1080To720(benchmark::State& state) {
  PictureRing ring(size_t{kW} * 2 * kH, size_t{1280} * 2 * 720);
  const K_VID_PROPS s = Props(eKXCC_UYVY, kW, kH), d = Props(eKXCC_UYVY, 1280, 720);
  video::ConvertContext context;
  video::ScopedJobsOnCaller oneThread;
  for (auto _ : state) {
    video::ConvertVideoBuffer(&context, ring.Src(), ring.Dst(), nullptr, nullptr, &s, &d, 2, -1);
    ring.Next();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EntryUyvyBilinear1080To720)->Unit(benchmark::kMillisecond);
void BM_Anchor_LibyuvUYVYToI422ScaleToUYVY1080To720(benchmark::State& state) {
  PictureRing ring(size_t{kW} * 2 * kH, size_t{1280} * 2 * 720);
  std::vector<uint8_t> planes(size_t{kW} * kH * 2), scaled(size_t{1280} * 720 * 2);
  uint8_t *y = planes.data(), *u = y + size_t{kW} * kH, *v = u + size_t{kW / 2} * kH;
  uint8_t *sy = scaled.data(), *su = sy + size_t{1280} * 720, *sv = su + size_t{640} * 720;
  for (auto _ : state) {
    libyuv::UYVYToI422(ring.Src(), kW * 2, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    libyuv::I422Scale(y, kW, u, kW / 2, v, kW / 2, kW, kH, sy, 1280, su, 640, sv, 640, 1280, 720,
                      libyuv::kFilterBilinear);
    libyuv::I422ToUYVY(sy, 1280, su, 640, sv, 640, ring.Dst(), 1280 * 2, 1280, 720);
    ring.Next();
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
  PictureRing ring(static_cast<size_t>(sw) * 4 * sh, static_cast<size_t>(dw) * 4 * dh);
  double params[2] = {p0, p1};
  SwsContext* c = sws_getContext(sw, sh, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_BGRA, flags | SWS_ACCURATE_RND, nullptr,
                                 nullptr, params);
  const int ss[4] = {sw * 4};
  const int ds[4] = {dw * 4};
  for (auto _ : state) {
    const uint8_t* const s[4] = {ring.Src()};
    uint8_t* const d[4] = {ring.Dst()};
    sws_scale(c, s, ss, 0, sh, d, ds);
    ring.Next();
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
