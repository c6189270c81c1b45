// The per-frame timecode policy of a file source.
#include <atlbase.h>

#include <cmath>
#include <cstdlib>

#include <typelib/frames.h>

#include "proptree/nodepath.h"
#include "proptree/timecode.h"
#include "ptutil.h"
#include "runtime/frameaccess.h"

using namespace XMLParse;
using caldre::proptree::detail::RoundHalfAway;

namespace {

double RateOf(int64_t period) { return period > 0 ? 10000000.0 / static_cast<double>(period) : 25.0; }

bool TakeRestart(CoXMLNode* node) { return NodeAttributeRemove(node, u"timecode.restart"); }

void HoursWrap(K_TIMECODE& tc) { tc.nHours = ((tc.nHours % 24) + 24) % 24; }

K_TIMECODE FromFrames(int64_t n, int64_t period, bool df, uint32_t extraFlags) {
  K_TIMECODE tc = TimecodeFromFrames(n, RateOf(period), df);
  tc.nExtraCounter = static_cast<INT32>(n);
  tc.eTCFlags = static_cast<eKTimecodeFlags>(static_cast<uint32_t>(tc.eTCFlags) | extraFlags);
  return tc;
}

}  // namespace

int TimecodeFillerCompute(TimecodeState& state, K_TIME& time, int64_t period, bool live, CoXMLNode* node,
                          const SYSTEMTIME* now, bool* write) {
  if (write) *write = false;
  if (!node) return -1;
  if (period <= 0) period = 400000;
  int mode = NodeAttributeIntGet(node, u"timecode.time_sync", 0);
  K_TIMECODE& tc = time.tcFrame;
  const bool noTimecode = static_cast<uint32_t>(tc.eTCFlags) == 0x80000000u;
  bool computed = false;
  if (mode >= 3) {
    const K_TIMECODE clock = TimecodeFromTime(now, period, 1);
    const int32_t clockN = clock.nExtraCounter;
    bool resync = true;
    if (state.tcNext >= 0 && std::abs(static_cast<int64_t>(state.tcNext) - clockN) <= 3) resync = TakeRestart(node);
    if (resync) state.tcNext = state.tcBase < 0 ? std::max(clockN, state.tcNext - 1) : clockN;
    tc = FromFrames(state.tcNext, period, true, kTimecodeFromClock);
    ++state.tcNext;
    state.tcBase = -1;
    computed = true;
  } else if (mode == 1 || mode == 2 || noTimecode) {
    const bool df = NodeAttributeBoolGet(node, u"timecode.drop_frame", true);
    bool restart = state.tcBase < 0 || state.tcNext < 0;
    if (!restart) restart = TakeRestart(node);
    const int64_t start = RoundHalfAway(static_cast<double>(time.rtStartTime) / static_cast<double>(period));
    if (restart) {
      if (live || mode >= 1) {
        const int32_t clockN = TimecodeFromTime(now, period, df ? 1 : 0).nExtraCounter;
        state.tcBase = state.tcNext = mode == 1 ? clockN : static_cast<int32_t>(clockN - start);
      } else {
        state.tcBase = state.tcNext = 0;
      }
    }
    int64_t v = mode == 1 ? state.tcNext : state.tcBase + start;
    if (std::abs(v - state.tcNext) < 2) v = state.tcNext;
    tc = FromFrames(v, period, df, kTimecodeFromTime);
    state.tcNext = static_cast<int32_t>(v + 1);
    computed = true;
  } else {
    state.Reset();
  }
  if (computed) HoursWrap(tc);

  std::u16string offset = NodeAttributeStringGet(node, u"timecode.offset");
  if (!offset.empty()) {
    size_t i = 0;
    const bool negative = offset[i] == u'-';
    if (negative) ++i;
    const bool noWrap = i < offset.size() && offset[i] == u'+';
    if (noWrap) ++i;
    const std::u16string text = offset.substr(i);
    const int d = (static_cast<uint32_t>(tc.eTCFlags) & 0x1) ? 1 : 0;
    const int64_t current = TimecodeToFramesAtPeriod(&tc, period, d);
    const K_TIMECODE off = TimecodeFromStringAtPeriod(text.c_str(), period, d);
    const int64_t delta = TimecodeToFrames(&off, 0, -1);
    int64_t result = current + delta;
    if (negative) {
      const K_TIMECODE dayTc = TimecodeFromStringAtPeriod(u"24:00:00:00", period, d);
      result = current + (TimecodeToFrames(&dayTc, 0, -1) - delta);
    }
    const uint32_t keep = static_cast<uint32_t>(tc.eTCFlags) & (kTimecodeFromTime | kTimecodeFromClock);
    tc = FromFrames(result, period, d != 0, keep);
    if (!noWrap) HoursWrap(tc);
    mode |= 4;
  }
  // A frame that came without a timecode gets the computed one in every mode.
  if (write) *write = mode > 0 || (computed && noTimecode);
  return mode;
}

int FrameTimecodeApply(TimecodeState& state, IUnknown* frame, CoXMLNode* node) {
  if (!frame || !node) return -1;
  CComPtr<IKXFrame> x;
  if (FAILED(frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&x))) || !x) return -1;
  K_TIME time = KXFrameTimeGet(x);
  const K_AV_PROPS props = KXFrameAVPropsGet(x);
  const double rate = props.vidProps.dblRate > 0 ? props.vidProps.dblRate : 25.0;
  const int64_t period = static_cast<int64_t>(10000000.0 / rate);
  const uint32_t liveBits = static_cast<uint32_t>(eKFF_Live);
  const bool live = (static_cast<uint32_t>(time.eFFlags) & liveBits) == liveBits;
  bool write = false;
  const int mode = TimecodeFillerCompute(state, time, period, live, node, nullptr, &write);
  if (write) x->KXTimeSet(&time);
  return mode;
}
