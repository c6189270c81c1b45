// Cables between simulated cards: what one card plays arrives on another,
// whole, whatever the speed of the threads at either end; and a free-running
// wait whose other end is gone ends at its time-out instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <typelib/types.h>

#include "simcard/checker.h"
#include "simcard/rig.h"
#include "rigtest.h"

namespace simcard {
namespace {

// Two cards joined by a cable: A plays on "out" what its generator "gen"
// brings in; B captures it on "in". All three running: "gen" and "out" as
// Config of the input's raster.
struct Loopback {
  std::unique_ptr<Rig> rig;
  Connector* gen = nullptr;
  Connector* out = nullptr;
  Connector* in = nullptr;
  bool started = false;
};

Loopback StartLoopback(const std::string& format, int latencyFrames, const ChannelConfig& inConfig) {
  Loopback l;
  l.rig = Load(R"({"clock": "free",
    "sources": [{"name": "cam", "id": 9, "format": ")" + format + R"(", "audio_channels": 2}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "A", "connectors": [
                 {"name": "gen", "kind": "sdi-in", "source": "cam"}, {"name": "out", "kind": "sdi-out"}]},
              {"vendor": "bluefish", "model": "Epoch", "serial": "B", "connectors": [{"name": "in", "kind": "sdi-in"}]}],
    "cables": [{"from": "A/out", "to": "B/in", "latency_frames": )" + std::to_string(latencyFrames) + "}]}");
  if (!l.rig) return l;
  l.gen = l.rig->FindConnector("A/gen");
  l.out = l.rig->FindConnector("A/out");
  l.in = l.rig->FindConnector("B/in");
  l.started = l.gen->Start(Config(inConfig.raster)) == Result::Ok && l.out->Start(Config(inConfig.raster)) == Result::Ok &&
              l.in->Start(inConfig) == Result::Ok;
  return l;
}

// The wait of a step that must succeed: a guard against a hang, not a time
// limit. A free-running rig makes each frame in the waiting thread, and a
// sanitizer build under load takes most of a second for a 1080p one.
constexpr int kGuardMs = 60000;

// Plays the generator's next frame on `out` (channels started with Config:
// two 24-bit audio channels); the first answer that is not Ok, else Ok.
Result PlayOne(Connector& gen, Connector& out, int timeoutMs) {
  Slot *g = nullptr, *o = nullptr;
  Result r = gen.Lock(timeoutMs, &g);
  if (r != Result::Ok) return r;
  r = out.Acquire(timeoutMs, &o);
  if (r == Result::Ok) {
    std::memcpy(o->video[0], g->video[0], g->videoBytes);
    std::memcpy(o->audio, g->audio, static_cast<size_t>(g->audioSamples) * 2 * 3);
    o->audioSamples = g->audioSamples;
    o->anc = g->anc;
    o->tc = g->tc;
    out.Submit(o);
  }
  gen.Unlock(g);
  return r;
}

// Loopback: an output played frame by frame arrives on the input of a
// second card through a one-frame cable, whole, however far the player
// thread runs ahead of the reader.
TEST(SimcardCable, LoopbackCarriesWhatWasPlayed) {
  ChannelConfig v210 = Config(RasterFind(eKVF_HD1080_50p));
  v210.packing = Packing::V210;
  Loopback l = StartLoopback("HD1080_50p", 1, v210);
  ASSERT_TRUE(l.started);
  Connector &gen = *l.gen, &out = *l.out, &in = *l.in;
  std::thread player([&] {
    for (int i = 0; i < 60; ++i)
      if (PlayOne(gen, out, kGuardMs) != Result::Ok) return;
    int64_t b;
    for (int i = 0; i < 8; ++i) out.WaitBoundary(1000, &b);
  });
  CheckerOptions o;
  o.tolerance = 1;  // 8-bit UYVY played, 10-bit v210 captured: one 8-bit step
  StreamChecker check(*l.rig->FindSource("cam"), o);
  for (int i = 0; i < 50; ++i) {
    Slot* s = nullptr;
    ASSERT_EQ(in.Lock(kGuardMs, &s), Result::Ok);
    check.Frame(ViewOf(*s, 1));
    in.Unlock(s);
  }
  in.Stop();  // the player, held back by this reader, may finish
  player.join();
  Verdict v = check.verdict();
  EXPECT_GE(v.received, 49);
  EXPECT_EQ(v.lost + v.corrupted + v.poisoned + v.reordered + v.audioBreaks + v.timecodeWrong, 0) << v.Text();
}

// A player far ahead of its reader (one thread: play until the output
// waits, then read until the input waits) loses nothing: a free-running
// output waits for the slowest input its cable feeds. And neither wait
// hangs once the other side is gone, though connector time then stands
// still: each ends at its time-out, in real time as well.
TEST(SimcardCable, FreeLoopbackWaitsForTheSlowerSideAndNeverHangs) {
  Loopback l = StartLoopback("PAL", 1, Config(RasterFind(eKVF_PAL)));
  ASSERT_TRUE(l.started);
  Connector &gen = *l.gen, &out = *l.out, &in = *l.in;
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = std::chrono::milliseconds(100);
  Result played = Result::Ok;
  auto t0 = Clock::now();
  for (int i = 0; i < 100 && played == Result::Ok; ++i) {
    t0 = Clock::now();
    played = PlayOne(gen, out, 100);
  }
  EXPECT_EQ(played, Result::Timeout);  // nobody reads yet
  EXPECT_GE(Clock::now() - t0, kTimeout);
  StreamChecker check(*l.rig->FindSource("cam"), {});
  // Every frame sent is there to read; then the reader's wait ends at its
  // time-out. (A short wait for the frames themselves could end while the
  // rig still makes one, on a slow machine.)
  const int64_t sent = out.counters().sent;
  while (check.verdict().received < sent) {
    Slot* s = nullptr;
    ASSERT_EQ(in.Lock(kGuardMs, &s), Result::Ok);
    check.Frame(ViewOf(*s, 1));
    in.Unlock(s);
  }
  Result read = Result::Ok;
  for (int i = 0; i < 100 && read == Result::Ok; ++i) {
    Slot* s = nullptr;
    t0 = Clock::now();
    if ((read = in.Lock(100, &s)) != Result::Ok) break;
    check.Frame(ViewOf(*s, 1));
    in.Unlock(s);
  }
  EXPECT_EQ(read, Result::Timeout);  // nobody plays any more
  EXPECT_GE(Clock::now() - t0, kTimeout);
  Verdict v = check.verdict();
  EXPECT_GT(v.received, 0);
  EXPECT_EQ(v.received, out.counters().sent);  // every frame sent arrived
  EXPECT_EQ(v.lost + v.repeated + v.corrupted + v.poisoned + v.reordered + v.audioBreaks + v.timecodeWrong, 0) << v.Text();
}

}  // namespace
}  // namespace simcard
