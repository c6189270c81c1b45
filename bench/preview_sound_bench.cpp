// The preview's sound path beside its anchor, in one run, against a private
// PulseAudio daemon's null sink (which plays in real time):
//   PreviewSound_Blocks  10 ms blocks of 16-bit stereo at 48 kHz played
//                        through the preview's sound (float conversion,
//                        channel choice, attenuation, the endpoint layer's
//                        render client and its PulseAudio stream)
//   Anchor_PulseSimple   libpulse's simple API writing the same blocks to
//                        the same sink with the same 200 ms buffer
// Both are paced by the sink, so their wall time is the audio's; the figure
// is the process's CPU time per block ("cpu_us_per_block"). Fresh samples
// each block (a running counter).
//
// Warm-up: a null sink without streams renders silence up to its longest
// latency (2 s) ahead and can rewind only as far as the new stream's
// latency, so a stream made on an idle sink is first taken from after up to
// about 2 s. Both paths play kWarmUpBlocks (3 s) before timing, so neither's
// figures carry that start; the preview's blocks that found no room then
// are not counted.
#include <pulse/simple.h>

#include <objbase.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <caldreaudio.h>

#include "anchors.h"
#include "pulseserver.h"
#include "scratch.h"
#include "sound.h"

namespace caldre::bench {
namespace {

constexpr int kRate = 48000, kBlock = 480, kBlocksPerIteration = 100;  // one second of sound per iteration
constexpr int kWarmUpBlocks = 300;

// The next block of the counter.
const std::vector<int16_t>& Block(uint32_t* counter) {
  static thread_local std::vector<int16_t> block(static_cast<size_t>(kBlock) * 2);
  for (int i = 0; i < kBlock; ++i) {
    const auto v = static_cast<int16_t>((*counter)++ % 30000);
    block[static_cast<size_t>(i) * 2] = v;
    block[static_cast<size_t>(i) * 2 + 1] = static_cast<int16_t>(-v);
  }
  return block;
}

void CpuPerBlock(benchmark::State& state, int64_t cpuNs, int64_t blocks) {
  state.counters["cpu_us_per_block"] = blocks ? static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(blocks) : 0;
}

void BM_PreviewSound_Blocks(benchmark::State& state) {
  preview::PreviewSound sound;
  sound.BufferSet(200);
  const K_AUD_PROPS format{2, kRate, 16, 0};
  uint32_t counter = 0;
  // The stream opens with the first block; the sink takes it before timing.
  for (int i = 0; i < kWarmUpBlocks; ++i)
    sound.Play(reinterpret_cast<const BYTE*>(Block(&counter).data()), kBlock, format, false);
  const uint64_t overflowsBefore = sound.Overflows();
  int64_t cpu = 0, blocks = 0, missed = 0;
  for (auto _ : state) {
    const int64_t before = ProcessCpuNs();
    for (int i = 0; i < kBlocksPerIteration; ++i)
      if (sound.Play(reinterpret_cast<const BYTE*>(Block(&counter).data()), kBlock, format, false) != S_OK) ++missed;
    cpu += ProcessCpuNs() - before;
    blocks += kBlocksPerIteration;
  }
  if (!sound.Played()) state.SkipWithError("nothing was played");
  CpuPerBlock(state, cpu, blocks);
  // Blocks that found no room within their wait (dropped, counted).
  state.counters["not_played"] = static_cast<double>(missed);
  state.counters["overflows"] = static_cast<double>(sound.Overflows() - overflowsBefore);
}
BENCHMARK(BM_PreviewSound_Blocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

void BM_Anchor_PulseSimple(benchmark::State& state) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(200000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "bench_out", "anchor", &spec, nullptr, &attr,
                               &error);
  if (!s) {
    state.SkipWithError("pa_simple_new failed");
    return;
  }
  uint32_t counter = 0;
  for (int i = 0; i < kWarmUpBlocks; ++i) pa_simple_write(s, Block(&counter).data(), kBlock * 4, &error);
  int64_t cpu = 0, blocks = 0;
  for (auto _ : state) {
    const int64_t before = ProcessCpuNs();
    for (int i = 0; i < kBlocksPerIteration; ++i)
      if (pa_simple_write(s, Block(&counter).data(), kBlock * 4, &error) < 0) state.SkipWithError("write failed");
    cpu += ProcessCpuNs() - before;
    blocks += kBlocksPerIteration;
  }
  CpuPerBlock(state, cpu, blocks);
  pa_simple_free(s);
}
BENCHMARK(BM_Anchor_PulseSimple)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

}  // namespace
}  // namespace caldre::bench

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;  // the daemon's folders go there
  if (!scratch.Ok()) return 2;
  caldre::test::PulseServer server(
      "load-module module-null-sink sink_name=bench_out rate=48000 channels=2 "
      "sink_properties=device.description=Speakers\n"
      "set-default-sink bench_out\n");
  if (!server.Started()) {
    std::fprintf(stderr, "preview_sound_bench: %s\n", server.Error().c_str());
    return 2;
  }
  server.UseInEnvironment();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  caldre::bench::RunBenchmarks(&argc, argv);
  caldre::audio::ServerDisconnect();
  return 0;
}
