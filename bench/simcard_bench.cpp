// Simulated card core beside its anchors (targets: generation within 3x
// memset, checking within 2x memcpy, a free-running loopback frame at marks
// depth within 10x a condition-variable round trip; a StepFrames costs the
// same a year into the run as at its start, beside a Step of one period).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "anchors.h"
#include "simcard/picture.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

simcard::Layout Uyvy1080() {
  simcard::Layout l;
  l.packing = simcard::Packing::UYVY;
  l.width = 1920;
  l.height = 1080;
  return l;
}

void BM_Generate1080pUyvy(benchmark::State& state) {
  simcard::Layout l = Uyvy1080();
  simcard::PictureGenerator gen(l, 1, 0);
  std::vector<uint8_t> buf(l.Bytes());
  int64_t n = 0;
  for (auto _ : state) {
    gen.Write(buf.data(), n++, simcard::Depth::Full);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Generate1080pUyvy);

void BM_AnchorMemset1080pUyvy(benchmark::State& state) {
  std::vector<uint8_t> buf(Uyvy1080().Bytes());
  int v = 0;
  for (auto _ : state) {
    std::memset(buf.data(), v++ & 0xFF, buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_AnchorMemset1080pUyvy);

void BM_Check1080pUyvy(benchmark::State& state) {
  simcard::Layout l = Uyvy1080();
  simcard::PictureGenerator gen(l, 1, 0);
  std::vector<uint8_t> buf(l.Bytes());
  gen.Write(buf.data(), 77, simcard::Depth::Full);
  for (auto _ : state) {
    simcard::PictureCheck pc = simcard::CheckPicture(gen, buf.data(), simcard::CheckOptions{});
    benchmark::DoNotOptimize(pc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Check1080pUyvy);

void BM_AnchorMemcpy1080pUyvy(benchmark::State& state) {
  std::vector<uint8_t> a(Uyvy1080().Bytes(), 1), b(Uyvy1080().Bytes());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_AnchorMemcpy1080pUyvy);

// One frame through a free-running loopback: played on one card, carried by
// a cable, locked on the other, marks depth.
void BM_FreeLoopback1080p50Marks(benchmark::State& state) {
  std::string error;
  auto rig = simcard::Rig::LoadText(R"({"clock": "free", "depth": "marks",
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "A", "connectors": [{"name": "out", "kind": "sdi-out"}]},
              {"vendor": "dektec", "model": "DTA-2154", "serial": "B", "connectors": [{"name": "in", "kind": "sdi-in"}]}],
    "cables": [{"from": "A/out", "to": "B/in"}]})", &error);
  const simcard::Raster* r = simcard::RasterFind("HD1080_50p");
  simcard::ChannelConfig c;
  c.raster = r;
  c.depth = simcard::Depth::Marks;
  c.audioChannels = 2;
  simcard::Connector& out = *rig->FindConnector("A/out");
  simcard::Connector& in = *rig->FindConnector("B/in");
  out.Start(c);
  in.Start(c);
  simcard::Layout l = Uyvy1080();
  simcard::PictureGenerator gen(l, 1, 0);
  int64_t n = 0;
  for (auto _ : state) {
    simcard::Slot* o = nullptr;
    out.Acquire(1000, &o);
    gen.Write(o->video[0], n++, simcard::Depth::Marks);
    out.Submit(o);
    int64_t b;
    out.WaitBoundary(1000, &b);
    simcard::Slot* s = nullptr;
    if (in.Lock(1000, &s, true) == simcard::Result::Ok) in.Unlock(s);
  }
}
BENCHMARK(BM_FreeLoopback1080p50Marks);

void BM_AnchorCondVarRoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(BM_AnchorCondVarRoundTrip);

// The stepped clock alone (a card without connectors): one StepFrames of
// 59.94i, started `state.range(0)` days into the run, beside a Step of one
// period from the same time.
std::unique_ptr<simcard::Rig> ClockOnlyRig(int64_t days) {
  std::string error;
  auto rig = simcard::Rig::LoadText(
      R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "1", "connectors": []}]})", &error);
  rig->clock().Step(days * 86400 * 1000000000LL);
  return rig;
}

void BM_StepFrames5994(benchmark::State& state) {
  auto rig = ClockOnlyRig(state.range(0));
  const simcard::Raster& r = *simcard::RasterFind("HD1080_5994i");
  for (auto _ : state) rig->clock().StepFrames(r, 1);
}
BENCHMARK(BM_StepFrames5994)->Arg(0)->Arg(365);

void BM_AnchorStepOnePeriod5994(benchmark::State& state) {
  auto rig = ClockOnlyRig(state.range(0));
  const int64_t period = simcard::RasterFind("HD1080_5994i")->FrameNs(1);
  for (auto _ : state) rig->clock().Step(period);
}
BENCHMARK(BM_AnchorStepOnePeriod5994)->Arg(0)->Arg(365);

}  // namespace

BENCHMARK_MAIN();
