// The audio tracks' frame run and the compressor beside plain loops of the
// same arithmetic, measured in one run.
//
// AudioProcess: one 1080p50 frame's audio (16 float channels x 960 samples)
//   of a frame of the runtime module through 8 stereo tracks, gain ramps
//   running on every channel and one track added into another
//   vs Anchor_TrackLoop: a plain float loop doing the same arithmetic
//   (deinterleave, ramp, the meters before and after the gain - sum of
//   squares, the 5-tap low-pass with its sum of squares and peak -, interleave).
//   Target: within 2x.
// Compressor: 16 x 960 float samples through the compressor
//   vs Anchor_CompressorLoop: a plain loop of its per-sample arithmetic
//   (running mean of squares, square root, power above the threshold,
//   multiply, clip). Target: within 1.2x; the counter "period_%" is the
//   share of the 20 ms frame period.
//
// The runtime module is found through the manifest beside the program.
#include <time.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <benchmark/benchmark.h>

#include "audio/effects.h"
#include "audio/tracks.h"
#include "proptree/nodepath.h"
#include "proptree/services.h"
#include "runtime/runtimeobj.h"

namespace {

constexpr int kChannels = 16;
constexpr int kSamples = 960;

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
  return v;
}

class ATL_NO_VTABLE BenchOwner : public CComObjectRootEx<CComMultiThreadModel>, public IKAudioImpl<BenchOwner> {
 public:
  BEGIN_COM_MAP(BenchOwner)
  COM_INTERFACE_ENTRY(IKAudio)
  END_COM_MAP()
  XMLParse::XMLNodePtr root = XMLParse::XMLNodePtrCreate(u"object");
  bool AudioOutputFormatGet(K_AUD_PROPS* p) {
    *p = K_AUD_PROPS{kChannels, 48000, -32, 0};
    return true;
  }
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return XMLParse::NodeByPathFind(root.Get(), u"audio", true); }
};

void AudioProcess(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) {
    state.SkipWithError("no runtime module (manifest beside the program?)");
    return;
  }
  const std::vector<float> audio = Noise(static_cast<size_t>(kChannels) * kSamples, 1);
  K_AV_PROPS props{};
  props.audProps = {kChannels, 48000, -32, 0b1010101010101010};
  CComPtr<IKXFrame> frame;
  runtime->KXFrameCreateFromMem(&props, nullptr, kSamples, reinterpret_cast<const BYTE*>(audio.data()), &frame,
                                nullptr);
  CComObject<BenchOwner>* owner = nullptr;
  CComObject<BenchOwner>::CreateInstance(&owner);
  CComPtr<IKAudio> keep(owner);
  owner->Audio_Process(frame, nullptr, nullptr, nullptr);
  // Ramps that run through the whole measurement, and track 7 added into 0.
  for (int n = 0; n < 8; ++n) {
    CComPtr<IKAudioTrack> t;
    keep->AudioTrackGetByIndex(n, nullptr, &t);
    t->TrackGainSet(-1, -20.0, 3600.0);
    if (n == 7) t->TrackModeSet(eKAT_Enabled_AddTo, 0, -6.0);
  }
  for (auto _ : state) {
    // The frame's audio is rewritten by each run: it keeps its layout.
    benchmark::DoNotOptimize(owner->Audio_Process(frame, nullptr, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
BENCHMARK(AudioProcess);

// The meters' arithmetic on one channel: sum of squares, the 5-tap
// low-pass (no history), its sum of squares and its largest magnitude.
inline void MeterLoop(const float* x, int n, double* s, double* sf, float* peak) {
  const float h = 0.2f;
  double a = 0, b = 0;
  float m = 0;
  float x1 = 0, x2 = 0, x3 = 0, x4 = 0;  // silence before the block
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    a += static_cast<double>(v) * v;
    const float y = h * v + h * x1 + h * x2 + h * x3 + h * x4;
    x4 = x3, x3 = x2, x2 = x1, x1 = v;
    b += static_cast<double>(y) * y;
    m = std::max(m, std::fabs(y));
  }
  *s = a, *sf = b, *peak = m;
}

void Anchor_TrackLoop(benchmark::State& state) {
  const std::vector<float> in = Noise(static_cast<size_t>(kChannels) * kSamples, 1);
  std::vector<float> out(in.size()), planes(in.size());
  double s = 0, sf = 0;
  float peak = 0;
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) {
      float* p = planes.data() + c * kSamples;
      for (int i = 0; i < kSamples; ++i) p[i] = in[static_cast<size_t>(i) * kChannels + c];
      MeterLoop(p, kSamples, &s, &sf, &peak);
      const float g = 0.9f, step = -1e-6f;
      for (int i = 0; i < kSamples; ++i) p[i] *= g + step * static_cast<float>(i);
      MeterLoop(p, kSamples, &s, &sf, &peak);
    }
    for (int c = 0; c < 2; ++c) {  // the added track
      for (int i = 0; i < kSamples; ++i)
        planes[static_cast<size_t>(c) * kSamples + i] += 0.5f * planes[static_cast<size_t>(14 + c) * kSamples + i];
    }
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < kSamples; ++i)
        out[static_cast<size_t>(i) * kChannels + c] = planes[static_cast<size_t>(c) * kSamples + i];
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(peak);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
BENCHMARK(Anchor_TrackLoop);

// The thread's CPU time in seconds.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
// The share of the 20 ms frame period that one iteration took (CPU time of
// the loop from `start`).
void PeriodShare(benchmark::State& state, double start) {
  state.counters["period_%"] =
      benchmark::Counter((CpuSeconds() - start) / static_cast<double>(state.iterations()) / 0.020 * 100.0);
}

// A loud block (above the threshold every sample) through the compressor.
void Compressor(benchmark::State& state) {
  XMLParse::XMLNodePtr settings = XMLParse::XMLNodePtrCreate(u"compressor");
  XMLParse::NodeAttributeStringSet(settings.Get(), u"threshold_db", u"-30");
  XMLParse::NodeAttributeStringSet(settings.Get(), u"ratio", u"4");
  std::vector<float> x(static_cast<size_t>(kChannels) * kSamples);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000));
  const K_AUD_PROPS format{1, 48000, -32, 0};
  KAudioProcessor::CCompressor c;
  c.AddRef();
  const double start = CpuSeconds();
  std::vector<float> work(x.size());
  for (auto _ : state) {
    std::memcpy(work.data(), x.data(), x.size() * sizeof(float));  // the same loud block every time
    for (int ch = 0; ch < kChannels; ++ch) c.Process(nullptr, &format, work.data() + ch * kSamples, kSamples, settings);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
  PeriodShare(state, start);
}
BENCHMARK(Compressor);

void Anchor_CompressorLoop(benchmark::State& state) {
  std::vector<float> x(static_cast<size_t>(kChannels) * kSamples);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000));
  const int n = 96;
  std::vector<double> ring(n, 0.0);
  double sum = 0, g = 1;
  int pos = 0;
  const double thr = std::pow(10.0, -30.0 / 20), exponent = 1 - 1.0 / 4, attack = 0.001, decay = 0.0001, makeup = 1.0;
  const double start = CpuSeconds();
  std::vector<float> work(x.size());
  for (auto _ : state) {
    std::memcpy(work.data(), x.data(), x.size() * sizeof(float));
    for (size_t i = 0; i < work.size(); ++i) {
      const double v = work[i];
      sum += v * v - ring[static_cast<size_t>(pos)];
      ring[static_cast<size_t>(pos)] = v * v;
      if (++pos == n) pos = 0;
      const double level = std::sqrt(sum * (2.0 / n));
      if (level > thr) g += attack * (std::pow(thr / level, exponent) - g);
      else g += decay * (1 - g);
      work[i] = static_cast<float>(std::clamp(v * makeup * g, -1.0, 1.0));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
  PeriodShare(state, start);
}
BENCHMARK(Anchor_CompressorLoop);

}  // namespace

BENCHMARK_MAIN();
