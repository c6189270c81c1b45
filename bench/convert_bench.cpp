// The geometry and the active converter beside their anchors, 1080p:
//   Rotate90 UYVY, BGRA (exact quarter turns)    / libyuv UYVYToI422 + I422Rotate + I422ToUYVY; ARGBRotate
//   In-place mirror UYVY, BGRA                    / libyuv ARGBMirror on the same bytes
//   1080i -> 576i UYVY through the rate converter / libyuv per field on one thread:
//     (automatic quality, field threads)            UYVYToI422, box I422Scale, I422ToUYVY
//   Worker ticks, mode 2, at 25 and 59.94 fps     / clock_nanosleep's lateness at the same period
// Frames come from the runtime module, found through a manifest beside the
// program.
#include <benchmark/benchmark.h>

#include <objbase.h>

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "anchors.h"
#include "videopictures.h"
#include "transport/activeconverter.h"
#include "video/framegeometry.h"
#include "video/geometry.h"

namespace {

constexpr int kW = 1920, kH = 1080;

using caldre::bench::Noise;
using caldre::bench::Props;

// --- quarter turns ------------------------------------------------------------------

// An exact quarter turn of a 1080p picture (top-down for RGB).
void BM_Rotate90(benchmark::State& state, UINT32 fcc) {
  const int sign = FccIsRGB(fcc, false) ? -1 : 1;
  const K_VID_PROPS s = Props(fcc, kW, sign * kH), d = Props(fcc, kH, sign * kW);
  const auto src = Noise(static_cast<size_t>(s.nRowBytes) * kH);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    video::Rotate90(src.data(), dst.data(), &s, &d, false, false);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_Rotate90, UYVY, static_cast<UINT32>(eKXCC_UYVY))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Rotate90, BGRA, static_cast<UINT32>(eKXCC_ARGB32))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_LibyuvUYVYRotate(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> y(size_t{kW} * kH), u(size_t{kW / 2} * kH), v(size_t{kW / 2} * kH);
  std::vector<uint8_t> ry(y.size()), ru(u.size()), rv(v.size()), dst(src.size());
  for (auto _ : state) {
    libyuv::UYVYToI422(src.data(), kW * 2, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
    libyuv::I422Rotate(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, ry.data(), kH, ru.data(), kH / 2, rv.data(),
                       kH / 2, kW, kH, libyuv::kRotate90);
    libyuv::I422ToUYVY(ry.data(), kH, ru.data(), kH / 2, rv.data(), kH / 2, dst.data(), kH * 2, kH, kW);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvUYVYRotate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_LibyuvARGBRotate(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 4 * kH);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    libyuv::ARGBRotate(src.data(), kW * 4, dst.data(), kH * 4, kW, kH, libyuv::kRotate90);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvARGBRotate)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- in-place mirrors ----------------------------------------------------------------

void BM_Mirror(benchmark::State& state, UINT32 fcc) {
  const K_VID_PROPS p = Props(fcc, kW, fcc == eKXCC_ARGB32 ? -kH : kH);
  auto pic = Noise(static_cast<size_t>(p.nRowBytes) * kH);
  for (auto _ : state) {
    video::FrameInPlaceMirror(pic.data(), &p, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pic.size()));
}
BENCHMARK_CAPTURE(BM_Mirror, UYVY, static_cast<UINT32>(eKXCC_UYVY))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Mirror, BGRA, static_cast<UINT32>(eKXCC_ARGB32))->Unit(benchmark::kMicrosecond);

// The same bytes as BGRA pixels (a UYVY row is half as many 4-byte units).
void BM_Anchor_LibyuvARGBMirror(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const auto src = Noise(size_t{4} * width * kH);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    libyuv::ARGBMirror(src.data(), width * 4, dst.data(), width * 4, width, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Anchor_LibyuvARGBMirror)->Arg(kW / 2)->Arg(kW)->Unit(benchmark::kMicrosecond);

// --- 1080i -> 576i through the rate converter ---------------------------------------------

CComPtr<IKFrame_I> RuntimeFrame(const K_VID_PROPS& v) {
  static const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)com;
  K_AV_PROPS props{};
  props.vidProps = v;
  CComPtr<IKFrame_I> f;
  if (FAILED(video::FrameFromProps(props, f)) || !f) return {};
  BYTE* p = nullptr;
  INT cb = 0;
  f->FrameVideoGetBytes(&cb, &p);
  const auto n = Noise(static_cast<size_t>(cb));
  std::memcpy(p, n.data(), n.size());
  return f;
}

void BM_RateConverter_1080iTo576i(benchmark::State& state) {
  video::RatePictureConverter rc;
  CComPtr<IKFrame_I> src = RuntimeFrame(Props(eKXCC_UYVY, kW, kH, eKI_Field1First));
  if (!src) {
    state.SkipWithError("no runtime module (manifest)");
    return;
  }
  const K_VID_PROPS target = Props(eKXCC_UYVY, 720, 576, eKI_Field1First);
  for (auto _ : state) {
    CComPtr<IKFrame_I> out;
    rc.Convert(src, nullptr, &target, video::eREK_Frame, &out, nullptr);
    benchmark::DoNotOptimize(out.p);
  }
  state.counters["quality"] = rc.Quality();
}
BENCHMARK(BM_RateConverter_1080iTo576i)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_LibyuvFields1080iTo576i(benchmark::State& state) {
  const auto src = Noise(size_t{kW} * 2 * kH);
  std::vector<uint8_t> y(size_t{kW} * kH / 2), u(size_t{kW / 2} * kH / 2), v(u.size());
  std::vector<uint8_t> sy(size_t{720} * 288), su(size_t{360} * 288), sv(su.size()), dst(size_t{1440} * 576);
  for (auto _ : state) {
    for (int f = 0; f < 2; ++f) {
      const uint8_t* field = src.data() + size_t{kW} * 2 * f;
      libyuv::UYVYToI422(field, kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH / 2);
      libyuv::I422Scale(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH / 2, sy.data(), 720, su.data(), 360,
                        sv.data(), 360, 720, 288, libyuv::kFilterBox);
      libyuv::I422ToUYVY(sy.data(), 720, su.data(), 360, sv.data(), 360, dst.data() + size_t{1440} * f, 2880, 720, 288);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_LibyuvFields1080iTo576i)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the worker's ticks in mode 2 ------------------------------------------------------------

class TickObject {
 public:
  explicit TickObject(double rate) : rate_(rate), converter(this) {
    XMLParse::XMLNodeCreate(&root);
    XMLParse::NodeAttributeIntSet(root.Get(), u"active_frc", 2);
    XMLParse::NodeAttributeStringSet(root.Get(), u"active_frc.force", u"true");
  }
  ~TickObject() { converter.ConverterStop(); }
  XMLParse::XMLNodePtr PropsNodeGet() { return root; }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) {
    *out = *in;
    out->vidProps.dblRate = rate_;
    return 0;
  }
  HRESULT ConverterFramePass(BSTR, IUnknown*, IKFrame_I*) {
    std::lock_guard<std::mutex> g(lock);
    arrivals.push_back(caldre::bench::MonotonicNowNs());
    return S_OK;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return arrivals.size();
  }
  double rate_;
  XMLParse::XMLNodePtr root;
  std::mutex lock;
  std::vector<int64_t> arrivals;
  CActiveAVConverter<TickObject> converter;
};

void BM_WorkerTicks(benchmark::State& state) {
  const double rate = state.range(0) == 25 ? 25.0 : 60000.0 / 1001;
  const int periods = 150;
  std::vector<int64_t> late;
  double meanError = 0;
  for (auto _ : state) {
    TickObject o(rate);
    K_AV_PROPS p{};
    p.vidProps = Props(eKXCC_UYVY, 64, 8);
    p.vidProps.dblRate = rate;
    CComPtr<IKFrame_I> f = RuntimeFrame(p.vidProps);
    if (!f) {
      state.SkipWithError("no runtime module (manifest)");
      return;
    }
    K_TIME t{};
    t.rtStartTime = 0;
    t.rtEndTime = static_cast<int64_t>(1e7 / rate + 0.5);
    t.eFFlags = static_cast<eKFrameFlags>(eKFF_Break | eKFF_Live);
    f->FrameTimeSet(&t);
    o.converter.MediaReceive(nullptr, nullptr, f);
    while (o.Count() < static_cast<size_t>(periods) + 10) Sleep(5);
    o.converter.ConverterStop();
    // Skip the start-up; the grid's phase is that of the earliest arrival
    // (no arrival counts as early), so each lateness is measured against
    // the grid the worker kept at its best.
    std::vector<int64_t> a(o.arrivals.begin() + 10, o.arrivals.end());
    const double periodNs = 1e9 / rate;
    std::vector<int64_t> offset(a.size());
    for (size_t i = 0; i < a.size(); ++i) offset[i] = a[i] - static_cast<int64_t>(static_cast<double>(i) * periodNs);
    const int64_t phase = *std::min_element(offset.begin(), offset.end());
    for (int64_t x : offset) late.push_back(x - phase);
    const double mean = static_cast<double>(a.back() - a.front()) / static_cast<double>(a.size() - 1);
    meanError = (mean - periodNs) / periodNs * 100.0;
  }
  caldre::bench::ReportLateness(state, late);
  state.counters["mean_interval_error_pct"] = meanError;
}
BENCHMARK(BM_WorkerTicks)->Arg(25)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_ClockNanosleepLateness(benchmark::State& state) {
  const double rate = state.range(0) == 25 ? 25.0 : 60000.0 / 1001;
  std::vector<int64_t> late =
      caldre::bench::ClockNanosleepLateness(state, static_cast<int64_t>(1e9 / rate + 0.5), 150);
  caldre::bench::ReportLateness(state, late);
}
BENCHMARK(BM_Anchor_ClockNanosleepLateness)->Arg(25)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
