// The composer's mix part, beside its anchor in the same run:
// - a file-like stream's picture hand-over: the stream's thread hands a frame
//   into the one-frame slot (waiting until it is free), the cycle's thread
//   waits for it and takes it, which frees the slot for the next; one
//   iteration is one frame across (a different frame of a pool each time);
// - the anchor: one value handed to another thread and one handed back,
//   each with a mutex and a condition variable (bench/anchors.h);
// - the audio mix of one output frame: 4 stereo 16-bit streams of 1,920
//   samples each put into the streams' buffers (fresh samples each time)
//   and mixed with their gains into the frame's buffer, draining them;
// - the anchor: the same samples converted to float and mixed with the
//   same gains into a float frame by a plain loop.
// Both mixes leave out the gains' look-up in the scene.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <audio/audiobuffer.h>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/internal.h>

#include "anchors.h"
#include "mix/audiomix.h"
#include "mix/streampicture.h"

namespace {

std::vector<CComPtr<IKFrame_I>> Frames(int count) {
  static const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)com;
  std::vector<CComPtr<IKFrame_I>> out;
  for (int i = 0; i < count; ++i) {
    CComPtr<IKXFrame> made;
    CComPtr<IKFrame_I> frame;
    if (FAILED(RuntimeFrameCreate(640 * 180, &made)) || !made ||
        FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
      return {};
    K_AV_PROPS av{};
    av.vidProps.fccType = eKXCC_UYVY;
    av.vidProps.nWidth = 320;
    av.vidProps.nHeight = 180;
    av.vidProps.nRowBytes = 640;
    av.vidProps.eInterlace = eKI_Progressive;
    av.vidProps.dblRate = 25;
    av.audProps.nChannels = -1;
    frame->FrameAVPropsSet(&av);
    out.push_back(frame);
  }
  return out;
}

void BM_Mix_FileStreamHandOver(benchmark::State& state) {
  std::vector<CComPtr<IKFrame_I>> frames = Frames(8);
  if (frames.empty()) {
    state.SkipWithError("no runtime frames");
    return;
  }
  mix::StreamPicture picture;
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    for (size_t i = 0; !stop.load(std::memory_order_acquire); ++i)
      picture.HandOver(frames[i % frames.size()], false, 0);
  });
  for (auto _ : state) {
    CComPtr<IKFrame_I> taken;
    while (!taken) {
      WaitForSingleObject(picture.FrameReadyEvent(), INFINITE);
      taken = picture.Take();
    }
    benchmark::DoNotOptimize(taken.p);
  }
  stop.store(true, std::memory_order_release);
  picture.Stop();
  stream.join();
}
BENCHMARK(BM_Mix_FileStreamHandOver)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_CondVarRoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(BM_Mix_Anchor_CondVarRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int kSamples = 1920;
constexpr double kGains[4] = {1.0, 0.5, 0.25, 0.125};

std::vector<int16_t> Tone(int seed) {
  std::vector<int16_t> v(2 * kSamples);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>((static_cast<int>(i) * 37 + seed * 101) % 20000 - 10000);
  return v;
}

void BM_Mix_AudioMix_4Streams1920(benchmark::State& state) {
  const K_AUD_PROPS format{2, 48000, 16, 0};
  KAudioBuffer2 streams[4], out;
  CRITICAL_SECTION locks[4];
  std::vector<mix::AudioMixInput> inputs;
  for (int i = 0; i < 4; ++i) {
    InitializeCriticalSection(&locks[i]);
    AudioBufferFormatInit(&streams[i], &format, 0);
    inputs.push_back({&streams[i], &locks[i], kGains[i]});
  }
  int seed = 0;
  std::vector<int16_t> tones[8];
  for (int i = 0; i < 8; ++i) tones[i] = Tone(i);
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const std::vector<int16_t>& tone = tones[(++seed) % 8];
      AudioBufferPut(&streams[i], &format, tone.data(), static_cast<int64_t>(tone.size() * 2));
    }
    benchmark::DoNotOptimize(mix::AudioMixStreams(&out, format, kSamples, inputs));
  }
  for (CRITICAL_SECTION& l : locks) DeleteCriticalSection(&l);
}
BENCHMARK(BM_Mix_AudioMix_4Streams1920)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_FloatLoop4x1920(benchmark::State& state) {
  std::vector<float> in[4], out(2 * kSamples);
  std::vector<int16_t> tones[8];
  for (int i = 0; i < 8; ++i) tones[i] = Tone(i);
  int seed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const std::vector<int16_t>& tone = tones[(++seed) % 8];
      in[i].assign(tone.begin(), tone.end());
    }
    std::fill(out.begin(), out.end(), 0.0f);
    for (int i = 0; i < 4; ++i) {
      const float g = static_cast<float>(kGains[i]);
      const float* src = in[i].data();
      for (size_t k = 0; k < out.size(); ++k) out[k] += src[k] * g;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mix_Anchor_FloatLoop4x1920)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
