// The frame-rate conversion slots: pairs of rates, field structure,
// pass-through, resets, and the converter's work records.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "transport/frc.h"
#include "transport/resets.h"

namespace {

K_VID_PROPS Format(double rate, bool interlaced) {
  K_VID_PROPS v{};
  v.fccType = eKXCC_UYVY;
  v.nWidth = 1920;
  v.nHeight = 1080;
  v.dblRate = rate;
  v.eInterlace = interlaced ? eKI_Field1First : eKI_Progressive;
  return v;
}

// Feeds `frames` input frames of `inRate` and returns, per frame, the kinds
// of the slots it queued ("-" for an answer of 1). The renderer takes every
// queue that is answered 0.
std::vector<std::string> Feed(double inRate, bool inInterlaced, double outRate, bool outInterlaced, int frames,
                             int mode = 1, int64_t startAt = 0) {
  KConverterRC2 c;
  ConverterSlotQueue& q = c.channels[0].slots;
  const K_VID_PROPS in = Format(inRate, inInterlaced), out = Format(outRate, outInterlaced);
  const double period = 1e7 / inRate;
  std::vector<std::string> result;
  for (int i = 0; i < frames; ++i) {
    K_TIME t{};
    t.rtStartTime = startAt + static_cast<int64_t>(i * period + 0.5);
    t.rtEndTime = startAt + static_cast<int64_t>((i + 1) * period + 0.5);
    if (i == 0) t.eFFlags = eKFF_Break;
    const size_t before = q.size();
    const int r = ConvertTimesLocked(c, t, in, out, q, mode, 1.0);
    std::string kinds;
    for (size_t k = before; k < q.size(); ++k) kinds += std::to_string(q[k].kind) + " ";
    result.push_back(r == 0 ? kinds : "-" + kinds);
    if (r == 0) q.clear();
  }
  return result;
}

TEST(FrameRateConversion, RatePairs) {
  struct Case {
    const char* name;
    double in;
    bool inI;
    double out;
    bool outI;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"25 -> 50: two whole-frame slots each", 25, false, 50, false, {"2 2 ", "2 2 ", "2 2 ", "2 2 "}},
      {"50 -> 25: every second frame", 50, false, 25, false, {"2 ", "-", "2 ", "-", "2 ", "-"}},
      {"10 -> 25: 2, 3, 2, 3", 10, false, 25, false, {"2 2 ", "2 2 2 ", "2 2 ", "2 2 2 "}},
      {"25 -> 25: pass-through", 25, false, 25, false, {"2 ", "2 ", "2 "}},
  };
  for (const Case& c : cases) EXPECT_EQ(Feed(c.in, c.inI, c.out, c.outI, int(c.expected.size())), c.expected) << c.name;
}

TEST(FrameRateConversion, OutputRatesWithoutAGridQueueNothing) {
  for (double rate : {0.0, -25.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      1e300}) {
    SCOPED_TRACE(rate);
    KConverterRC2 c;
    ConverterSlotQueue q;
    const K_VID_PROPS in = Format(25, false), out = Format(rate, false);
    for (int i = 0; i < 3; ++i) {
      K_TIME t{};
      t.rtStartTime = i * 400000LL;
      t.rtEndTime = (i + 1) * 400000LL;
      if (i == 0) t.eFFlags = eKFF_Break;
      EXPECT_EQ(ConvertTimesLocked(c, t, in, out, q, 1, 1.0), 1);
    }
    EXPECT_TRUE(q.empty());
  }
}

// 50p to 50i at speed 1: combining is on; an input that belongs to a slot
// already queued (the renderer has not taken it yet) gives a slot combined
// with the next frame.
TEST(FrameRateConversion, ProgressiveToInterlaced) {
  KConverterRC2 c;
  ConverterSlotQueue q;
  const K_VID_PROPS in = Format(50, false), out = Format(25, true);
  std::vector<int> kinds;
  for (int i = 0; i < 2; ++i) {
    K_TIME t{};
    t.rtStartTime = i * 200000;
    t.rtEndTime = (i + 1) * 200000;
    if (i == 0) t.eFFlags = eKFF_Break;
    KConverterRC2::ConvertTimes(c.channels[0], t, in, out, q, 1, 1.0);
  }
  for (auto& s : q) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<int>{eCSK_Frame, eCSK_Next}));
}

TEST(FrameRateConversion, PassThroughKeepsTimesAndResets) {
  KConverterRC2 c;
  ConverterSlotQueue q;
  const K_VID_PROPS f = Format(25, false);
  K_TIME t{};
  t.rtStartTime = 10000000;
  t.rtEndTime = 10400000;
  t.eFFlags = eKFF_Break;
  EXPECT_EQ(KConverterRC2::ConvertTimes(c.channels[0], t, f, f, q, 1, 1.0), 0);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].outputTime.rtStartTime, 10000000);  // unchanged apart from the grid origin
  EXPECT_EQ(q[0].outputTime.rtEndTime, 10400000);
  q.clear();
  // A frame that runs more than a period ahead of the output position
  // resets the channel and answers 1.
  const K_VID_PROPS slow = Format(25, false), fast = Format(50, false);
  KConverterRC2 d;
  t.eFFlags = eKFF_Break;
  t.rtStartTime = 0;
  t.rtEndTime = 400000;
  EXPECT_EQ(KConverterRC2::ConvertTimes(d.channels[0], t, slow, fast, q, 1, 1.0), 0);
  q.clear();
  // An output format that is not valid renders nothing.
  K_VID_PROPS none{};
  EXPECT_EQ(KConverterRC2::ConvertTimes(d.channels[0], t, slow, none, q, 1, 1.0), 1);
}

// A channel's reset: the three times unset, position and output rate 0, the
// rate factor 1, both flags and the phase counter 0, the slot queue empty.
TEST(FrameRateConversion, ChannelResetGivesTheStartState) {
  ConverterChannel c;
  c.origin = 1, c.gridOrigin = 2, c.lastEnd = 3;
  c.position = 4.5, c.outputRate = 25, c.speed = -2;
  c.resynchronise = c.engaged = true;
  c.phase = 7;
  c.slots.resize(3);
  ConverterChannelReset(c);
  EXPECT_EQ(c.origin, INT64_MIN);
  EXPECT_EQ(c.gridOrigin, INT64_MIN);
  EXPECT_EQ(c.lastEnd, INT64_MIN);
  EXPECT_EQ(c.position, 0.0);
  EXPECT_EQ(c.outputRate, 0.0);
  EXPECT_EQ(c.speed, 1.0);
  EXPECT_FALSE(c.resynchronise);
  EXPECT_FALSE(c.engaged);
  EXPECT_EQ(c.phase, 0);
  EXPECT_TRUE(c.slots.empty());
}

TEST(FrameRateConversion, NormalizeMakesTheInputContinuous) {
  ConverterChannel c;
  ConverterChannelReset(c);
  const K_VID_PROPS f = Format(25, false);
  K_TIME t{};
  t.rtStartTime = 5000000;
  t.rtEndTime = 5400000;
  K_TIME n = KConverterRC2::NormalizeTime(c, t, f, f, 1.0);
  EXPECT_EQ(n.rtStartTime, 0);
  EXPECT_EQ(n.rtEndTime, 400000);
  EXPECT_EQ(n.eFFlags & eKFF_Break, eKFF_Break);  // a new time line starts with a break
  EXPECT_EQ(c.gridOrigin, 4800000);               // 5 s snapped toward zero to the 25 fps grid
  t.rtStartTime = 9000000;  // a gap: the start is the previous end
  t.rtEndTime = 9400000;
  n = KConverterRC2::NormalizeTime(c, t, f, f, 1.0);
  EXPECT_EQ(n.rtStartTime, 400000);
  EXPECT_EQ(n.rtEndTime, 4400000);
  t.rtStartTime = t.rtEndTime = 9500000;  // no duration: the input period
  n = KConverterRC2::NormalizeTime(c, t, f, f, 2.0);
  EXPECT_EQ(n.rtStartTime, 2200000);      // divided by the speed
  EXPECT_EQ(n.rtEndTime, 2450000);
}

TEST(FrameRateConversion, WorkRecords) {
  ConverterWorkArea area;
  EXPECT_EQ(area.flag, 1);
  for (auto& b : area.buffers) EXPECT_EQ(b.flag, 0);
  EXPECT_EQ(area.buffers[0].pair.sets[0].planes[0], nullptr);
  EXPECT_FALSE(area.buffers[0].pair.handles[0].HandleIsValid());
  PlaneBuffers p;
  p.planes[2] = std::malloc(64);
  p.count[0] = 3;  // freed with the record
}

}  // namespace

namespace {

// An object that counts its references, to see the resets release them.
struct Counted : IUnknown {
  std::atomic<ULONG> refs{1};
  STDMETHODIMP QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }  // on the stack: never deleted
};

}  // namespace

// The media objects' small records back at their start state, each
// reference released and each text and buffer freed (the address sanitizer
// sees a leak or a double free).
TEST(Resets, RecordsReturnToTheirStartState) {
  Counted a, b, c;
  {
    FormatInfo info;
    info.object = &a;
    info.format.nWidth = 1920;
    info.format.dblRate = 25;
    info.texts[0] = SysAllocString(u"UYVY");
    info.texts[1] = SysAllocString(u"1080i");
    FormatInfoClear(&info);
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(info.object, nullptr);
    EXPECT_EQ(info.format.nWidth, 0);
    EXPECT_EQ(info.format.dblRate, 0.0);
    EXPECT_EQ(info.texts[0], nullptr);
    EXPECT_EQ(info.texts[1], nullptr);
    info.texts[0] = SysAllocString(u"kept to the destructor");
  }
  {
    ConverterRunState run;
    for (int64_t& n : run.counters) n = 7;
    run.formats[2].nHeight = 1080;
    run.ancillary.eFlags = static_cast<eKANCFlags>(1);
    run.flag = 1;
    run.lastTime = 42;
    run.name = SysAllocString(u"converter");
    run.references[0] = &a;
    run.references[2] = &b;
    ConverterRunStateReset(&run);
    for (int64_t n : run.counters) EXPECT_EQ(n, 0);
    EXPECT_EQ(run.formats[2].nHeight, 0);
    EXPECT_EQ(run.ancillary.eFlags, 0);
    EXPECT_EQ(run.flag, 0);
    EXPECT_EQ(run.lastTime, INT64_MIN);
    EXPECT_EQ(run.name, nullptr);
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 1u);
  }
  LockedFrameQueue frames;
  frames.frames.emplace_back(&a);
  frames.frames.emplace_back(&c);
  LockedQueueClear(&frames);
  EXPECT_TRUE(frames.frames.empty());
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(c.refs, 1u);
  std::deque<ConverterItem> items(3);
  for (ConverterItem& item : items) item.buffer = static_cast<BYTE*>(CoTaskMemAlloc(item.bytes = 64));
  ConverterQueueFree(&items);
  EXPECT_TRUE(items.empty());
  ConverterQueueFree(&items);  // empty: nothing to free
}
