// The audio core beside its anchors, measured in the same run:
//
// One 1080p50 frame's audio (16 channels x 960 samples):
//   Meters/<16|32f>, ProcessAll/<16|32f> (fill from the frame, gain ramps,
//   levels before and after), AudioBufferMix/<16|32f>
//                                         vs  Anchor_PlainFloatLoop
//     (the plain loop y[i] += x[i] * g over the same 15,360 samples;
//      targets: mix within 1.25x, meters within 3x)
//   GainRamp/<16|32f> (each iteration on a fresh copy of the frame)
//                                         vs  Anchor_FreshPlainGainLoop
//     (the same copy, then a plain float loop of the ramp; target 1.25x)
//   Meters/32f_fade_tail, GainRamp/32f_fade_tail: the same work on a fade's
//     tail (noise below the smallest normal float), which the float paths
//     flush to zero: beside their rows above (target: no slower)
//   BufferPutReadDiscard (16 channels, 24-bit) vs  Anchor_Memcpy of its bytes (target 4x)
// One second of 48 kHz 5.1:
//   Ebur128_5_1 (M, S, I, LRA, sample peak)   vs  Anchor_Libebur128_5_1 (target: at least its speed)
// 44.1 -> 48 kHz stereo in blocks of 1,024 samples:
//   Resample16_Interleaved (the format converter)  vs  Anchor_Soxr16_Interleaved (medium quality)
//   Resample32f_Planar (the channel resamplers)     vs  Anchor_Soxr32f_Split      (medium quality)
//   each with counters of passband ripple (20 Hz - 20 kHz, dB) and worst image level (dB) of the
//   resampler it runs (target: at least soxr's speed).
#include <ebur128.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audiobuffer.h"
#include "audio/converter.h"
#include "audio/loudness.h"
#include "audio/meters.h"
#include "audio/mix.h"
#include "audio/resampler.h"
#include "audio/trackbuffer.h"

namespace {

constexpr int kChannels = 16;
constexpr int kSamples = 960;  // one frame of 1080p50 at 48 kHz

std::vector<float> NoiseF(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
  return v;
}
std::vector<int16_t> Noise16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(std::uniform_int_distribution<int>(-16000, 16000)(rng));
  return v;
}

// ---- one frame's audio ----

void Anchor_PlainFloatLoop(benchmark::State& state) {
  auto x = NoiseF(kChannels * kSamples, 1), y = NoiseF(kChannels * kSamples, 2);
  const float g = 0.5f;
  for (auto _ : state) {
    for (size_t i = 0; i < x.size(); ++i) y[i] += x[i] * g;
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
BENCHMARK(Anchor_PlainFloatLoop);

template <class T>
std::vector<T> FrameSamples(uint32_t seed) {
  if constexpr (sizeof(T) == 2) return Noise16(kChannels * kSamples, seed);
  else return NoiseF(kChannels * kSamples, seed);
}

// The tail of a long fade: noise below the smallest normal float (about
// -760 dBFS), where arithmetic on subnormals would run many times slower
// unless the path flushes them.
std::vector<float> FadeTail(uint32_t seed) {
  auto v = NoiseF(kChannels * kSamples, seed);
  for (float& x : v) x *= 1e-38f;
  return v;
}

template <class T>
void MetersOn(benchmark::State& state, const std::vector<T>& x) {
  IPPMeter<T> meter;
  float rms, vu, peak;
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) meter.Measure(x.data() + c * kSamples, kSamples, 48000, &rms, &vu, &peak);
    benchmark::DoNotOptimize(peak);
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
template <class T>
void Meters(benchmark::State& state) {
  MetersOn(state, FrameSamples<T>(3));
}
BENCHMARK(Meters<int16_t>)->Name("Meters/16");
BENCHMARK(Meters<float>)->Name("Meters/32f");
void MetersFadeTail(benchmark::State& state) { MetersOn(state, FadeTail(3)); }
BENCHMARK(MetersFadeTail)->Name("Meters/32f_fade_tail");

// Every iteration gains a fresh copy of the frame: a ramp applied to the
// same samples again and again would fade them into subnormals and then
// zeros, and the figure would measure that instead.
template <class T>
void GainRampOn(benchmark::State& state, const std::vector<T>& fresh) {
  std::vector<T> x(fresh.size());
  IPPMeter<T> meter;
  for (auto _ : state) {
    std::memcpy(x.data(), fresh.data(), fresh.size() * sizeof(T));
    for (int c = 0; c < kChannels; ++c) {
      double gain = 0.9;
      meter.ApplyGain(x.data() + c * kSamples, kSamples, &gain, -0.00001);
    }
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
template <class T>
void GainRamp(benchmark::State& state) {
  GainRampOn(state, FrameSamples<T>(4));
}
BENCHMARK(GainRamp<int16_t>)->Name("GainRamp/16");
BENCHMARK(GainRamp<float>)->Name("GainRamp/32f");
void GainRampFadeTail(benchmark::State& state) { GainRampOn(state, FadeTail(4)); }
BENCHMARK(GainRampFadeTail)->Name("GainRamp/32f_fade_tail");

// The gain rows' anchor: the same fresh copy, then a plain float loop of
// the ramp over every channel.
void Anchor_FreshPlainGainLoop(benchmark::State& state) {
  const auto fresh = NoiseF(kChannels * kSamples, 4);
  std::vector<float> x(fresh.size());
  for (auto _ : state) {
    std::memcpy(x.data(), fresh.data(), fresh.size() * sizeof(float));
    for (int c = 0; c < kChannels; ++c) {
      float* y = x.data() + c * kSamples;
      for (int i = 0; i < kSamples; ++i) y[i] *= 0.9f - 0.00001f * static_cast<float>(i);
    }
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
BENCHMARK(Anchor_FreshPlainGainLoop);

template <class T>
void ProcessAll(benchmark::State& state) {
  const int bits = sizeof(T) == 2 ? 16 : -32;
  const K_AUD_PROPS p{kChannels, 48000, bits, 0};
  std::vector<T> interleaved = FrameSamples<T>(5);
  KAudioBuffer track;
  double current[32], step[32], target[32];
  K_AUDIO_TRACK_LOUDNESS in{}, out{};
  // Per frame as a track does it: the frame's audio into the track buffer,
  // then the gain ramps with levels before and after.
  for (auto _ : state) {
    AudioBufferChannelsPut(&track, &p, interleaved.data(), static_cast<int64_t>(interleaved.size() * sizeof(T)),
                           kChannels);
    for (int c = 0; c < kChannels; ++c) current[c] = 1.0, step[c] = -0.00001, target[c] = 0.5;
    track.Process_All(current, step, target, &in, &out, false);
    benchmark::DoNotOptimize(out.arrRMS[0]);
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
}
BENCHMARK(ProcessAll<int16_t>)->Name("ProcessAll/16");
BENCHMARK(ProcessAll<float>)->Name("ProcessAll/32f");

template <class T>
void AudioBufferMixFrame(benchmark::State& state) {
  const int bits = sizeof(T) == 2 ? 16 : -32;
  const K_AUD_PROPS p{kChannels, 48000, bits, 0};
  KAudioBuffer2 *dst = nullptr, *src = nullptr;
  AudioBufferCreate(&dst);
  AudioBufferCreate(&src);
  const auto a = FrameSamples<T>(6), b = FrameSamples<T>(7);
  AudioBufferPut(dst, &p, a.data(), static_cast<int64_t>(a.size() * sizeof(T)));
  AudioBufferPut(src, &p, b.data(), static_cast<int64_t>(b.size() * sizeof(T)));
  // A crossfade: the source fades in while the mix fades out.
  for (auto _ : state) {
    benchmark::DoNotOptimize(AudioBufferMix(dst, src, 0, 0.5, 0.5, 1.0 / kSamples / 4, -1.0));
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kSamples);
  dst->Release();
  src->Release();
}
BENCHMARK(AudioBufferMixFrame<int16_t>)->Name("AudioBufferMix/16");
BENCHMARK(AudioBufferMixFrame<float>)->Name("AudioBufferMix/32f");

void BufferPutReadDiscard(benchmark::State& state) {
  const K_AUD_PROPS p{kChannels, 48000, 24, 0};
  std::vector<BYTE> frame(kChannels * kSamples * 3);
  std::mt19937 rng(8);
  for (auto& v : frame) v = static_cast<BYTE>(rng());
  KAudioBuffer2* b = nullptr;
  AudioBufferCreate(&b);
  void* out = nullptr;
  for (auto _ : state) {
    AudioBufferPut(b, &p, frame.data(), static_cast<int64_t>(frame.size()));
    AudioBufferRead(b, nullptr, &out, kSamples);
    AudioBufferDiscard(b, kSamples);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  b->Release();
}
BENCHMARK(BufferPutReadDiscard);

void Anchor_Memcpy(benchmark::State& state) {
  std::vector<BYTE> a(kChannels * kSamples * 3, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(Anchor_Memcpy);

// ---- loudness ----

std::vector<float> FiveOne() {
  std::mt19937 rng(9);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(48000 * 6);
  for (auto& x : v) x = d(rng);
  return v;
}

void Ebur128_5_1(benchmark::State& state) {
  const auto audio = FiveOne();
  KEbur128* m = nullptr;
  EbuR128Create(&m);
  for (auto _ : state) {
    m->CalculateMeters(audio.data(), 6, 48000, 48000);
    LUFS_METERS r;
    m->MetersGet(&r);
    benchmark::DoNotOptimize(r.fI);
  }
  state.SetItemsProcessed(state.iterations() * 48000);
  m->Release();
}
BENCHMARK(Ebur128_5_1)->Unit(benchmark::kMillisecond);

void Anchor_Libebur128_5_1(benchmark::State& state) {
  const auto audio = FiveOne();
  ebur128_state* st = ebur128_init(6, 48000, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                                                 EBUR128_MODE_SAMPLE_PEAK);
  for (auto _ : state) {
    ebur128_add_frames_float(st, audio.data(), 48000);
    double m, s, i, lra, peak;
    ebur128_loudness_momentary(st, &m);
    ebur128_loudness_shortterm(st, &s);
    ebur128_loudness_global(st, &i);
    ebur128_loudness_range(st, &lra);
    ebur128_sample_peak(st, 0, &peak);
    benchmark::DoNotOptimize(i + lra + peak + m + s);
  }
  state.SetItemsProcessed(state.iterations() * 48000);
  ebur128_destroy(&st);
}
BENCHMARK(Anchor_Libebur128_5_1)->Unit(benchmark::kMillisecond);

// ---- resampling ----

constexpr int kIn = 44100, kOut = 48000, kBlock = 1024;

// A resampler under test: feeds one channel of float samples (continuous)
// and gives the output.
using ChannelRun = std::function<std::vector<float>(const std::vector<float>&)>;

// Output amplitude of a tone at f, and the level (relative to the tone) of
// its image at kIn - f folded into the output band.
struct Response {
  double ripple;  // max - min gain over 20 Hz .. 20 kHz, dB
  double image;   // worst image level, dB
};
double ToneLevel(const std::vector<float>& y, double freq, double rate) {
  double s = 0, c = 0;
  const size_t from = 4096, to = y.size() - 4096;
  for (size_t k = from; k < to; ++k) {
    const double w = 2 * std::numbers::pi * freq * k / rate;
    s += y[k] * std::sin(w);
    c += y[k] * std::cos(w);
  }
  return 2 * std::hypot(s, c) / static_cast<double>(to - from);
}
Response Measure(const ChannelRun& run) {
  double lo = 1e9, hi = -1e9, image = -300;
  for (double f : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0}) {
    std::vector<float> x(kIn);
    for (int i = 0; i < kIn; ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / kIn));
    const auto y = run(x);
    const double g = 20 * std::log10(ToneLevel(y, f, kOut) / 0.5);
    lo = std::min(lo, g);
    hi = std::max(hi, g);
    const double folded = kOut - (kIn - f);
    if (folded > 0 && folded < kOut / 2.0) {
      image = std::max(image, 20 * std::log10(ToneLevel(y, folded, kOut) / 0.5 + 1e-20) - g);
    }
  }
  return {hi - lo, image};
}

std::vector<float> OursPlanar(const std::vector<float>& x) {
  IPPResampler32f r;
  std::vector<float> y;
  std::vector<float> out(kBlock * 2);
  for (size_t at = 0; at < x.size(); at += kBlock) {
    const int64_t n = std::min<int64_t>(kBlock, static_cast<int64_t>(x.size() - at));
    int64_t count = static_cast<int64_t>(out.size());
    ResamplerProcess(&r, kIn, x.data() + at, n, kOut, out.data(), &count, 32);
    y.insert(y.end(), out.begin(), out.begin() + count);
  }
  return y;
}
std::vector<float> SoxrPlanar(const std::vector<float>& x) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t s = soxr_create(kIn, kOut, 1, nullptr, &io, &q, nullptr);
  std::vector<float> y, out(kBlock * 2);
  for (size_t at = 0; at < x.size(); at += kBlock) {
    const size_t n = std::min<size_t>(kBlock, x.size() - at);
    const float* in[1] = {x.data() + at};
    float* o[1] = {out.data()};
    size_t done = 0, made = 0;
    soxr_process(s, in, n, &done, o, out.size(), &made);
    y.insert(y.end(), out.begin(), out.begin() + made);
  }
  soxr_delete(s);
  return y;
}

void Report(benchmark::State& state, const ChannelRun& run) {
  const Response r = Measure(run);
  state.counters["ripple_dB"] = r.ripple;
  state.counters["image_dB"] = r.image;
}

void Resample32f_Planar(benchmark::State& state) {
  auto l = NoiseF(kBlock, 10), r = NoiseF(kBlock, 11);
  IPPResampler32f a, b;
  std::vector<float> oa(kBlock * 2), ob(kBlock * 2);
  for (auto _ : state) {
    int64_t na = static_cast<int64_t>(oa.size()), nb = na;
    ResamplerProcess(&a, kIn, l.data(), kBlock, kOut, oa.data(), &na, 32);
    ResamplerProcess(&b, kIn, r.data(), kBlock, kOut, ob.data(), &nb, 32);
    benchmark::DoNotOptimize(oa.data());
    benchmark::DoNotOptimize(ob.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  Report(state, OursPlanar);
}
BENCHMARK(Resample32f_Planar);

void Anchor_Soxr32f_Split(benchmark::State& state) {
  auto l = NoiseF(kBlock, 10), r = NoiseF(kBlock, 11);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t s = soxr_create(kIn, kOut, 2, nullptr, &io, &q, nullptr);
  std::vector<float> oa(kBlock * 2), ob(kBlock * 2);
  for (auto _ : state) {
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {oa.data(), ob.data()};
    size_t done = 0, made = 0;
    soxr_process(s, in, kBlock, &done, out, oa.size(), &made);
    benchmark::DoNotOptimize(made);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  soxr_delete(s);
  Report(state, SoxrPlanar);
}
BENCHMARK(Anchor_Soxr32f_Split);

void Resample16_Interleaved(benchmark::State& state) {
  auto x = Noise16(kBlock * 2, 12);
  auto c = std::make_unique<AudioFormatConverter>();
  const K_AUD_PROPS pi{2, kIn, 16, 0}, po{2, kOut, 16, 0};
  const WAVEFORMATEX wi = AudioPropsToWaveFormat(&pi), wo = AudioPropsToWaveFormat(&po);
  std::vector<int16_t> out(kBlock * 6);
  for (auto _ : state) {
    int32_t bytes = static_cast<int32_t>(out.size() * 2);
    AudioConvert(c.get(), &wi, &wo, x.data(), kBlock * 4, out.data(), &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(Resample16_Interleaved);

void Anchor_Soxr16_Interleaved(benchmark::State& state) {
  auto x = Noise16(kBlock * 2, 12);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t s = soxr_create(kIn, kOut, 2, nullptr, &io, &q, nullptr);
  std::vector<int16_t> out(kBlock * 6);
  for (auto _ : state) {
    size_t done = 0, made = 0;
    soxr_process(s, x.data(), kBlock, &done, out.data(), out.size() / 2, &made);
    benchmark::DoNotOptimize(made);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  soxr_delete(s);
}
BENCHMARK(Anchor_Soxr16_Interleaved);

}  // namespace

BENCHMARK_MAIN();
