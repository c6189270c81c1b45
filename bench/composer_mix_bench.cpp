// The composer's mix part, beside its anchor in the same run:
// - a file-like stream's picture hand-over: the stream's thread hands a frame
//   into the one-frame slot (waiting until it is free), the cycle's thread
//   waits for it and takes it, which frees the slot for the next; one
//   iteration is one frame across (a different frame of a pool each time);
// - the anchor: one value handed to another thread and one handed back,
//   each with a mutex and a condition variable (bench/anchors.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/internal.h>

#include "anchors.h"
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

}  // namespace

BENCHMARK_MAIN();
