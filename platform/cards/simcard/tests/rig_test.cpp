// Rigs as a card client sees them: each case is the smallest rig that shows
// the behaviour, and asserts card state and what arrived (never call order).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <typelib/types.h>

#include "simcard/checker.h"
#include "simcard/rig.h"
#include "rigtest.h"
#include "testsupport.h"

extern char** environ;

namespace simcard {
namespace {

std::string OneInputRig(const std::string& clock, const std::string& format, const std::string& faults = "[]",
                        const std::string& reference = R"({"genlock": true})", const std::string& depth = "full") {
  return R"({"clock": ")" + clock + R"(", "depth": ")" + depth + R"(",
    "sources": [{"name": "cam", "id": 5, "format": ")" + format + R"(", "timecode": "10:00:00:00"}],
    "cards": [{"vendor": "deltacast", "model": "DELTA-3G", "serial": "S1", "reference": )" + reference + R"(,
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}],
    "faults": )" + faults + "}";
}


// Reads `frames` buffers through Lock/Unlock and checks each.
Verdict Capture(Rig& rig, Connector& in, int frames, const CheckerOptions& opts = {}) {
  StreamChecker check(*rig.FindSource("cam"), opts);
  for (int i = 0; i < frames; ++i) {
    Slot* s = nullptr;
    Result r = in.Lock(1000, &s);
    if (r == Result::Timeout) continue;
    if (r != Result::Ok) break;
    check.Frame(ViewOf(*s, in.links()));
    in.Unlock(s);
  }
  return check.verdict();
}

// Bad input: a clear error naming the path; nothing is made.
TEST(SimcardRigFile, BadInputNamesThePath) {
  const std::string card = R"({"vendor": "dektec", "model": "DTA-2154", "serial": "1",
      "connectors": [{"name": "in", "kind": "sdi-in"}, {"name": "out", "kind": "sdi-out"}, {"name": "out2", "kind": "sdi-out"}]})";
  struct Case { std::string json; std::string where; } cases[] = {
      {"{\"cards\": [", "$: not JSON"},                                                        // malformed
      {R"({"cards": [], "speed": 1})", "$.speed: unknown key"},                                // unknown key
      {R"({"cards": [], "sources": [{"name": "a", "format": "HD1080_49p"}]})", "$.sources[0].format: unknown format"},
      {R"({"cards": [)" + card + R"(], "cables": [{"from": "1/out", "to": "1/nothing"}]})", "$.cables[0].to: no connector"},
      {R"({"cards": [)" + card + R"(], "cables": [{"from": "1/out", "to": "1/out2"}]})", "$.cables[0].to: two outputs joined"},
      {R"({"cards": [)" + card + R"(], "cables": [{"from": "1/out", "to": "1/in", "latency_frames": -1}]})",
       "$.cables[0].latency_frames: a latency is not negative"},
      {R"({"cards": [], "sources": [{"name": "a", "format": "PAL", "captions": [{"at": 0, "text": "ÄRGER"}]}]})",
       "$.sources[0].captions: the caption script does not parse"},
      {R"({"cards": [)" + card + R"(], "faults": [{"kind": "meltdown", "card": "1"}]})", "$.faults[0].kind: unknown fault"},
      {R"({"cards": [{"vendor": "acme", "model": "x", "serial": "2", "connectors": []}]})", "$.cards[0].vendor: unknown vendor"},
      // Drift beyond 1 %: at -1e6 ppm the card's clock would stand still.
      {R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "2", "connectors": [],
                      "reference": {"genlock": false, "drift_ppm": -1000000}}]})",
       "$.cards[0].reference.drift_ppm: out of range (-10000 to 10000 ppm)"},
      {R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "2", "connectors": [],
                      "reference": {"genlock": false, "drift_ppm": 1e300}}]})",
       "$.cards[0].reference.drift_ppm: out of range"},
      {R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "2", "connectors": [],
                      "reference": {"genlock": false, "drift_ppm": 10000.5}}]})",
       "$.cards[0].reference.drift_ppm: out of range"},
      {R"({"cards": [)" + card + R"(], "faults": [{"kind": "drift", "card": "1", "ppm": -20000}]})",
       "$.faults[0].ppm: out of range"},
      {R"({"cards": [)" + card + R"(], "faults": [{"kind": "genlock_loss", "card": "1", "ppm": 9e18}]})",
       "$.faults[0].ppm: out of range"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Rig::LoadText(c.json, &error)) << c.json;
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << "got: " << error;
  }
  // The edges of the range load.
  for (const char* ppm : {"-10000", "10000", "0.001"}) {
    std::string error;
    EXPECT_TRUE(Rig::LoadText(R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "2", "connectors": [],
                                  "reference": {"genlock": false, "drift_ppm": )" + std::string(ppm) + "}}]}",
                              &error))
        << ppm << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(Rig::LoadFile(caldre::test::ScratchDir() + "/none.json", &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

// Stepped clock: every frame arrives once, in order, with its timecode and
// audio; a client that does not read loses frames to overrun, counted.
TEST(SimcardRig, SteppedCaptureArrivesWholeAndOverrunIsCounted) {
  auto rig = Load(OneInputRig("stepped", "HD1080_50i"));
  Connector& in = *rig->FindConnector("S1/rx0");
  const Raster* r = in.DetectedRaster();
  ASSERT_EQ(r, RasterFind(eKVF_HD1080_50i));
  ChannelConfig cfg = Config(r);
  cfg.twoField = true;
  ASSERT_EQ(in.Start(cfg), Result::Ok);
  StreamChecker check(*rig->FindSource("cam"), {});
  for (int i = 0; i < 10; ++i) {
    rig->clock().StepFrames(*r, 1);
    Slot* s = nullptr;
    ASSERT_EQ(in.Lock(0, &s), Result::Ok);
    check.Frame(ViewOf(*s, 1));
    in.Unlock(s);
  }
  Slot* s = nullptr;
  while (in.Lock(0, &s) == Result::Ok) in.Unlock(s);  // the frame still waiting
  Verdict v = check.verdict();
  EXPECT_EQ(v.received, 10);
  EXPECT_EQ(v.lost + v.repeated + v.corrupted + v.timecodeBreaks + v.timecodeWrong + v.audioBreaks + v.audioCountWrong, 0)
      << v.Text();
  rig->clock().StepFrames(*r, 10);  // nobody reads: 4 slots fill, 6 frames overrun
  Counters k = in.counters();
  EXPECT_EQ(k.dropped, 6);
  EXPECT_EQ(in.Lock(40, &s), Result::Ok);
  EXPECT_EQ(s->frame, 11);  // the oldest buffer the card could fill
  in.Unlock(s);
}

// The index of the boundary of `r` at rig time `t`, or -1 when `t` is none.
int64_t BoundaryAt(const Raster& r, int64_t t) {
  const auto near = static_cast<int64_t>(static_cast<__int128>(t) * r.rateNum / (1000000000LL * r.rateDen));
  for (int64_t k = std::max<int64_t>(0, near - 2); k <= near + 2; ++k)
    if (r.FrameNs(k) == t) return k;
  return -1;
}

// Stepping by frames lands on each next boundary of the raster, from any
// time: at, between and just before boundaries, and a year into the run,
// where a step costs what it costs at the start.
TEST(SimcardRig, StepFramesLandsOnEachNextBoundaryAtAnyTime) {
  constexpr int64_t kYear = 365LL * 86400 * 1000000000;
  struct Case {
    const char* what;
    int format;
    int64_t from;  // rig time before the steps
  } cases[] = {
      {"59.94i from the start", eKVF_HD1080_5994i, 0},
      {"50p on a boundary", eKVF_HD720_50p, 40000000},
      {"29.97p between boundaries", eKVF_HD1080_2997p, 123456789},
      {"25 within the slack before a boundary", eKVF_PAL, 200000000 - 300},
      {"59.94i a year in, between boundaries", eKVF_HD1080_5994i, kYear + 7},
      {"29.97p a year in, one ns after a boundary", eKVF_HD1080_2997p,
       RasterFind(eKVF_HD1080_2997p)->FrameNs(945000000) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Raster& r = *RasterFind(c.format);
    auto rig = Load(R"({"cards": [{"vendor": "dektec", "model": "x", "serial": "1", "connectors": []}]})");
    rig->clock().Step(c.from);
    ASSERT_EQ(rig->clock().NowNs(), c.from);
    int64_t last = -1;
    for (int step = 0; step < 1000; ++step) {
      rig->clock().StepFrames(r, 1);
      const int64_t now = rig->clock().NowNs();
      const int64_t k = BoundaryAt(r, now);
      ASSERT_GE(k, 0) << "step " << step << " ended between boundaries at " << now;
      if (last < 0) {
        // The first boundary past the start (a boundary within 500 ns counts as reached).
        EXPECT_GT(now, c.from + 500);
        EXPECT_LE(r.FrameNs(k - 1), c.from + 500);
      } else {
        ASSERT_EQ(k, last + 1) << "step " << step;
      }
      last = k;
    }
  }
}

// 25 frames of signal loss: 25 lost, then a timecode break; nothing else.
TEST(SimcardRig, SignalLossIsLostFramesThenABreak) {
  auto rig = Load(OneInputRig("free", "HD1080_25p",
                              R"([{"kind": "signal_loss", "connector": "S1/rx0", "at": 20, "frames": 25}])"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_HD1080_25p))), Result::Ok);
  Verdict v = Capture(*rig, in, 100);
  EXPECT_EQ(v.lost, 25);
  ASSERT_EQ(v.lostRanges.size(), 1u);
  EXPECT_EQ(v.lostRanges[0].first, 20);
  EXPECT_EQ(v.lostRanges[0].second, 44);
  EXPECT_EQ(v.timecodeBreaks, 1);
  EXPECT_EQ(v.corrupted + v.repeated + v.reordered, 0);
  EXPECT_EQ(in.counters().noSignal, 25);
}

// A format change: the card reports the new standard and fills nothing of
// it into the old ring; restarted for it, the frames go on.
TEST(SimcardRig, FormatChangeStopsTheOldRingAndTheNewOneRuns) {
  auto rig = Load(OneInputRig("free", "HD1080_25p",
                              R"([{"kind": "format_change", "connector": "S1/rx0", "at": 10, "format": "HD720_50p"}])"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_HD1080_25p))), Result::Ok);
  Verdict before = Capture(*rig, in, 10);
  EXPECT_EQ(before.received, 10);
  Slot* s = nullptr;
  EXPECT_EQ(in.Lock(200, &s), Result::Timeout);
  EXPECT_GT(in.counters().formatMismatch, 0);
  EXPECT_EQ(in.DetectedRaster(), RasterFind(eKVF_HD720_50p));
  in.Stop();
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_HD720_50p))), Result::Ok);
  ASSERT_EQ(in.Lock(100, &s), Result::Ok);
  EXPECT_EQ(s->layout.width, 1280);
  EXPECT_GT(s->frame, 10);
  in.Unlock(s);
}

// A card 1,000 ppm fast against the source over six minutes of 50p samples
// one frame twice every 1,000 frames: 18 repeats, nothing lost.
TEST(SimcardRig, DriftOfAnUnlockedCardGivesThePredictedRepeats) {
  auto rig = Load(OneInputRig("free", "HD720_50p", "[]", R"({"genlock": false, "drift_ppm": 1000})", "marks"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ChannelConfig c = Config(RasterFind(eKVF_HD720_50p), Depth::Marks);
  c.audioChannels = 0;  // pictures only: the repeats show in the frame numbers
  ASSERT_EQ(in.Start(c), Result::Ok);
  CheckerOptions o;
  o.depth = Depth::Marks;
  o.checkAudio = false;
  Verdict v = Capture(*rig, in, 50 * 360, o);
  EXPECT_EQ(v.repeated, 18);
  EXPECT_EQ(v.lost, 0);
  EXPECT_EQ(v.received, 50 * 360);
}

// Every audio shape a channel can run carries the exact cadence and ramps;
// a channel without audio carries its pictures.
TEST(SimcardRig, ChannelsOfEveryAudioShapeArriveWhole) {
  struct Case { int channels, bits; } cases[] = {
      {0, 24},   // video only
      {2, 16},
      {2, 24},   // 3-byte samples
      {16, 32},  // 16 embedded channels in 32-bit containers
  };
  for (const Case& c : cases) {
    auto rig = Load(OneInputRig("free", "NTSC"));  // 29.97: 1602 and 1601 samples
    Connector& in = *rig->FindConnector("S1/rx0");
    ChannelConfig cfg = Config(RasterFind(eKVF_NTSC));
    cfg.audioChannels = c.channels;
    cfg.audioBits = c.bits;
    ASSERT_EQ(in.Start(cfg), Result::Ok);
    Verdict v = Capture(*rig, in, 6);
    EXPECT_EQ(v.received, 6) << c.channels << "x" << c.bits;
    EXPECT_EQ(v.lost + v.corrupted + v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0)
        << c.channels << "x" << c.bits << "\n" << v.Text();
  }
}

// A client reading a buffer after it gave it back sees poison; the checker
// says so.
TEST(SimcardRig, ReadAfterReturnIsPoisoned) {
  auto rig = Load(OneInputRig("free", "PAL"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  StreamChecker check(*rig->FindSource("cam"), {});
  Slot* s = nullptr;
  ASSERT_EQ(in.Lock(100, &s), Result::Ok);
  in.Unlock(s);
  check.Frame(ViewOf(*s, 1));  // the faulty client reads after returning
  EXPECT_EQ(check.verdict().poisoned, 1);
  EXPECT_EQ(check.verdict().received, 0);
}

TEST(SimcardRigDeathTest, StrictModeStopsTheReadAfterReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rig = Rig::LoadText(OneInputRig("free", "PAL"), nullptr);
        Connector& in = *rig->FindConnector("S1/rx0");
        ChannelConfig c = Config(RasterFind(eKVF_PAL));
        c.strictPoison = true;
        in.Start(c);
        Slot* s = nullptr;
        in.Lock(100, &s);
        volatile uint8_t* p = s->video[0];
        in.Unlock(s);
        (void)p[100];
      },
      "");
}

// Misuse is counted: double returns, strangers' buffers, leaks at stop and
// close, use after close, writes after return.
TEST(SimcardRig, MisuseIsCounted) {
  auto rig = Load(OneInputRig("free", "PAL"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  Slot *a = nullptr, *b = nullptr;
  ASSERT_EQ(in.Lock(100, &a), Result::Ok);
  EXPECT_EQ(in.Unlock(a), Result::Ok);
  EXPECT_EQ(in.Unlock(a), Result::Invalid);
  Slot stranger;
  EXPECT_EQ(in.Unlock(&stranger), Result::Invalid);
  ASSERT_EQ(in.Lock(100, &b), Result::Ok);
  in.Unlock(b);
  b->video[0][500] = 1;  // a write after return
  for (int i = 0; i < 6; ++i) {  // the ring comes round to that buffer again
    Slot* s = nullptr;
    ASSERT_EQ(in.Lock(100, &s), Result::Ok);
    in.Unlock(s);
  }
  ASSERT_EQ(in.Lock(100, &a), Result::Ok);  // held over the stop
  in.Stop();
  EXPECT_EQ(in.Unlock(a), Result::Invalid);
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  ASSERT_EQ(in.Lock(100, &a), Result::Ok);  // held over the close
  in.Close();
  EXPECT_EQ(in.Lock(0, &b), Result::Invalid);
  Counters k = in.counters();
  EXPECT_EQ(k.doubleReturn, 1);
  EXPECT_EQ(k.unknownBuffer, 1);
  EXPECT_EQ(k.writesAfterReturn, 1);
  EXPECT_EQ(k.leakedAtStop, 1);
  EXPECT_EQ(k.leakedAtClose, 1);
  EXPECT_EQ(k.useAfterClose, 2);
}

// The same on an output: a buffer queued twice, and one handed out before a
// stop and given back after it (whether queued or released unused).
TEST(SimcardRig, MisuseOfOutputBuffersIsCounted) {
  auto rig = Load(R"({"clock": "free", "cards": [{"vendor": "bluefish", "model": "Epoch", "serial": "B",
                      "connectors": [{"name": "out", "kind": "sdi-out"}]}]})");
  Connector& out = *rig->FindConnector("B/out");
  ASSERT_EQ(out.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  Slot *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(out.Acquire(100, &a), Result::Ok);
  EXPECT_EQ(out.Submit(a), Result::Ok);
  EXPECT_EQ(out.Submit(a), Result::Invalid);
  ASSERT_EQ(out.Acquire(100, &b), Result::Ok);
  ASSERT_EQ(out.Acquire(100, &c), Result::Ok);
  out.Stop();
  EXPECT_EQ(out.Release(b), Result::Invalid);
  EXPECT_EQ(out.Submit(c), Result::Invalid);
  Counters k = out.counters();
  EXPECT_EQ(k.doubleReturn, 1);
  EXPECT_EQ(k.leakedAtStop, 2);
  EXPECT_EQ(k.useAfterClose, 2);
}

// A callback's buffer is valid during the call only: a client that keeps it
// for later reads poison.
TEST(SimcardRig, CallbackBuffersAreValidDuringTheCallOnly) {
  auto rig = Load(OneInputRig("free", "PAL"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  StreamChecker during(*rig->FindSource("cam"), {}), after(*rig->FindSource("cam"), {});
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  Slot* kept = nullptr;
  ASSERT_EQ(in.StartCallbacks([&](Slot* s) {
              std::lock_guard l(m);
              during.Frame(ViewOf(*s, 1));
              if (kept) after.Frame(ViewOf(*kept, 1));  // the previous call's buffer
              kept = s;
              ++calls;
              cv.notify_all();
            }),
            Result::Ok);
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return calls >= 20; });
  }
  in.StopCallbacks();
  EXPECT_EQ(during.verdict().corrupted + during.verdict().poisoned + during.verdict().lost, 0);
  EXPECT_GE(after.verdict().poisoned, 19);
}

// Win32 events, one per buffer, signalled as each is filled; in free mode a
// consumer's wait paces the card.
TEST(SimcardRig, EventsSignalFilledBuffers) {
  auto rig = Load(OneInputRig("free", "PAL"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ChannelConfig c = Config(RasterFind(eKVF_PAL));
  c.slots = 2;
  ASSERT_EQ(in.Start(c), Result::Ok);
  HANDLE events[2] = {in.SlotEvent(0), in.SlotEvent(1)};
  StreamChecker check(*rig->FindSource("cam"), {});
  for (int i = 0; i < 20; ++i) {
    DWORD w = WaitForMultipleObjects(2, events, FALSE, 5000);
    ASSERT_LT(w, WAIT_OBJECT_0 + 2);
    Slot* s = nullptr;
    ASSERT_EQ(in.Lock(0, &s), Result::Ok);
    EXPECT_EQ(s->index, static_cast<int>(w - WAIT_OBJECT_0));
    check.Frame(ViewOf(*s, 1));
    in.Unlock(s);
  }
  EXPECT_EQ(check.verdict().received, 20);
  EXPECT_EQ(check.verdict().lost, 0);
}

// Card removal: a waiter wakes with "gone", and so does every later call.
TEST(SimcardRig, RemovalWakesWaiters) {
  auto rig = Load(OneInputRig("stepped", "PAL", R"([{"kind": "removal", "card": "S1", "at_ms": 100}])"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_PAL))), Result::Ok);
  Result seen = Result::Ok;
  std::thread waiter([&] {
    Slot* s = nullptr;
    while ((seen = in.Lock(-1, &s)) == Result::Ok) in.Unlock(s);
  });
  rig->clock().Step(200000000);
  waiter.join();
  EXPECT_EQ(seen, Result::Gone);
  EXPECT_FALSE(rig->FindCard("S1")->Present());
  HANDLE h = nullptr;
  EXPECT_EQ(rig->FindCard("S1")->Claim(0, &h), Result::Gone);
}

// Same rig, same verdict.
TEST(SimcardRig, SameRigSameVerdict) {
  const std::string text = OneInputRig("free", "HD1080_5994i",
                                       R"([{"kind": "drop", "connector": "S1/rx0", "at": 7, "frames": 3},
                                           {"kind": "late", "connector": "S1/rx0", "at": 30, "frames": 1, "by": 2},
                                           {"kind": "anc_damage", "connector": "S1/rx0", "at": 40, "frames": 2}])");
  std::string first;
  for (int run = 0; run < 2; ++run) {
    auto rig = Load(text);
    Connector& in = *rig->FindConnector("S1/rx0");
    ASSERT_EQ(in.Start(Config(RasterFind(eKVF_HD1080_5994i))), Result::Ok);
    Verdict v = Capture(*rig, in, 60);
    EXPECT_EQ(v.lost, 3);       // the dropped ones
    EXPECT_EQ(v.reordered, 1);  // the late one, after two newer frames
    EXPECT_EQ(v.timecodeBreaks, 2);
    EXPECT_EQ(v.ancChecksumErrors, 2) << v.Text();
    if (run == 0) first = v.Text();
    else EXPECT_EQ(v.Text(), first);
  }
}

// Captions travel twice, as a 608 packet and a CDP. A CDP that does not
// hold together (its own checksum, its length) is an ANC error, also beside
// a 608 packet that carries the caption; an intact CDP alone carries it.
TEST(SimcardRig, CaptionPacketsThatDoNotHoldTogetherAreAncErrors) {
  const std::string text = R"({"sources": [{"name": "cam", "id": 5, "format": "PAL", "timecode": "10:00:00:00",
                                            "captions": [{"at": 0, "text": "HELLO"}]}],
    "cards": [{"vendor": "deltacast", "model": "DELTA-3G", "serial": "S1",
               "connectors": [{"name": "rx0", "kind": "sdi-in", "source": "cam"}]}]})";
  enum Damage { kNone, kCdpChecksum, kCdpLength, kAncChecksum };
  struct Case {
    const char* what;
    Damage damage;
    bool keep608;       // else the 608 packet (and the slot's own pairs) are taken away
    int errorsPerFrame;
    bool captionRead;
  } cases[] = {
      {"intact", kNone, true, 0, true},
      {"intact CDP alone", kNone, false, 0, true},
      {"CDP checksum beside the 608 packet", kCdpChecksum, true, 1, true},
      {"CDP length beside the 608 packet", kCdpLength, true, 1, true},
      {"CDP checksum alone", kCdpChecksum, false, 1, false},
      {"ANC checksum of the CDP", kAncChecksum, true, 1, true},
  };
  constexpr int kFrames = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rig = Load(text);
    Connector& in = *rig->FindConnector("S1/rx0");
    const Raster& pal = *RasterFind(eKVF_PAL);
    ASSERT_EQ(in.Start(Config(&pal)), Result::Ok);
    StreamChecker check(*rig->FindSource("cam"), {});
    for (int i = 0; i < kFrames; ++i) {
      rig->clock().StepFrames(pal, 1);
      Slot* s = nullptr;
      ASSERT_EQ(in.Lock(0, &s), Result::Ok);
      std::vector<AncPacket> anc;
      for (AncPacket p : s->anc) {
        const bool is608 = p.did == 0x61 && p.sdid == 0x02, isCdp = p.did == 0x61 && p.sdid == 0x01;
        if (is608 && !c.keep608) continue;
        if (isCdp && c.damage == kCdpChecksum) p.data[10] ^= 0x01;
        if (isCdp && c.damage == kCdpLength) p.data[2] = static_cast<uint8_t>(p.data.size() + 1);
        if (isCdp && c.damage == kAncChecksum) p.checksumOk = false;
        anc.push_back(p);
      }
      FrameView view = ViewOf(*s, 1);
      view.anc = &anc;
      if (!c.keep608) view.cc = nullptr;
      check.Frame(view);
      in.Unlock(s);
    }
    const Verdict& v = check.verdict();
    EXPECT_EQ(v.received, kFrames) << v.Text();
    EXPECT_EQ(v.ancChecksumErrors, c.errorsPerFrame * kFrames) << v.Text();
    bool hello = false;
    for (const auto& [frame, shown] : v.captions) hello = hello || shown == "HELLO";
    EXPECT_EQ(hello, c.captionRead) << v.Text();
  }
}

// Real time: frames come at the frame rate of CLOCK_MONOTONIC.
TEST(SimcardRig, RealTimeClockDeliversAtTheFrameRate) {
  auto rig = Load(OneInputRig("realtime", "HD720_50p"));
  Connector& in = *rig->FindConnector("S1/rx0");
  ASSERT_EQ(in.Start(Config(RasterFind(eKVF_HD720_50p), Depth::Marks)), Result::Ok);
  CheckerOptions o;
  o.depth = Depth::Marks;
  Verdict v = Capture(*rig, in, 10, o);
  EXPECT_EQ(v.received, 10);
  EXPECT_GE(rig->clock().NowNs(), 9 * 20000000);
}

// A claim is seen by a second process, and refused to it.
TEST(SimcardRig, ClaimIsSeenByASecondProcess) {
  const std::string path = caldre::test::ScratchDir() + "/claim.json";
  std::ofstream(path) << OneInputRig("stepped", "PAL");
  auto rig = Load(OneInputRig("stepped", "PAL"));
  auto helper = [&](const char* arg) {
    const std::string exe = caldre::test::ProgramDir() + "/simcard_claim_helper";
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(path.c_str())};
    if (arg) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(helper(nullptr), 4);
  HANDLE h = nullptr;
  ASSERT_EQ(rig->FindCard("S1")->Claim(0, &h), Result::Ok);
  EXPECT_EQ(helper(nullptr), 3);
  EXPECT_EQ(helper("take"), 6);
  CloseHandle(h);
  EXPECT_EQ(helper("take"), 5);
}

}  // namespace
}  // namespace simcard
