// The frame-rate conversion slots.
#include "transport/frc.h"

#include <cmath>
#include <cstdlib>

#include <runtime/clock.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>

namespace {

constexpr int64_t kTolerance = 10000;  // 1 ms

int64_t Round(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

int FieldsOf(const K_VID_PROPS& f) { return f.eInterlace != eKI_Default && f.eInterlace != eKI_Progressive ? 2 : 1; }

K_TIME Span(const K_TIME& like, int64_t start, int64_t end) {
  K_TIME t = like;
  t.rtStartTime = start;
  t.rtEndTime = end;
  return t;
}

K_TIME Snap(const K_TIME& t, double period, int64_t phase) {
  const double k = std::trunc(static_cast<double>(t.rtStartTime - phase) / period + 0.333);
  return Span(t, Round(k * period) + phase, Round((k + 1) * period) + phase);
}

K_TIME Shift(const K_TIME& t) {
  const int64_t d = t.rtEndTime - t.rtStartTime;
  return Span(t, t.rtStartTime + d, t.rtEndTime + d);
}

}  // namespace

PlaneBuffers::~PlaneBuffers() {
  for (void*& p : planes) {
    std::free(p);
    p = nullptr;
  }
  count[0] = count[1] = 0;
}

void ConverterChannelReset(ConverterChannel& c) {
  c.origin = c.gridOrigin = c.lastEnd = INT64_MIN;
  c.position = 0;
  c.outputRate = 0;
  c.speed = 1.0;
  c.resynchronise = false;
  c.engaged = false;
  c.phase = 0;
  c.slots.clear();
}

KConverterRC2::KConverterRC2() {
  for (auto& c : channels) ConverterChannelReset(c);
}

K_TIME KConverterRC2::NormalizeTime(ConverterChannel& c, const K_TIME& in, const K_VID_PROPS& inFormat,
                                    const K_VID_PROPS& outFormat, double speed) {
  const int64_t inPeriod = FrameTimeFromRate(inFormat.dblRate, 166666);
  int64_t s = in.rtStartTime, e = in.rtEndTime;
  if (s >= e) e = s + inPeriod;
  K_TIME out = in;
  if ((in.eFFlags & eKFF_Break) || c.origin == INT64_MIN || c.gridOrigin == INT64_MIN || c.lastEnd == INT64_MIN) {
    const int64_t q = FrameTimeFromRate(outFormat.dblRate, 0);
    if (q > 0) {
      const int64_t sign = s < 0 ? -1 : 1;
      const int64_t k = (s + kTolerance * sign) / q;  // toward zero
      c.gridOrigin = k * q;
    } else {
      c.gridOrigin = s;
    }
    c.origin = s;
    c.position = 0;
    e -= s;
    s = 0;
    if (!(in.eFFlags & eKFF_Break)) out.eFFlags = static_cast<eKFrameFlags>((out.eFFlags & ~0x30) | eKFF_Break);
  } else {
    s = c.lastEnd;
    e -= c.origin;
  }
  if (s + 20000 >= e) e = s + inPeriod;
  c.lastEnd = e;
  if (speed != 0 && speed != 1.0) {
    s = Round(static_cast<double>(s) / std::fabs(speed));
    e = Round(static_cast<double>(e) / std::fabs(speed));
  }
  out.rtStartTime = s;
  out.rtEndTime = e;
  return out;
}

bool KConverterRC2::FillSlots(ConverterChannel& c, const K_TIME& t, int inFields, double& position, double period,
                              int outFields, ConverterSlotQueue& queue, bool combine) {
  if (static_cast<double>(t.rtStartTime) > position + period) {
    ConverterChannelReset(c);
    queue.clear();
    return false;
  }
  K_TIME cur = t;
  cur.eFFlags = static_cast<eKFrameFlags>(t.eFFlags & ~eKFF_Break);
  if ((t.eFFlags & 0x21) == 0x21) cur.eFFlags = static_cast<eKFrameFlags>(cur.eFFlags | 0x21);
  auto current = [&] {
    cur.rtStartTime = Round(position);
    cur.rtEndTime = Round(position + period);
  };
  current();
  const int64_t h = cur.rtEndTime;
  const K_TIME n = Shift(t);
  const K_TIME a = Snap(t, period, c.phase), b = Snap(n, period, c.phase);
  const int64_t l = cur.rtStartTime, m = a.rtStartTime;
  const bool interlacedOut = outFields > 1, progressiveIn = inFields < 2;
  auto push = [&](int kind, const K_TIME& output) {
    ConverterSlot slot;
    slot.kind = kind;
    slot.inputTime = t;
    const int64_t mid = t.rtStartTime + (t.rtEndTime - t.rtStartTime) / 2;
    if (kind == eCSK_Field1) slot.inputTime.rtEndTime = mid;
    if (kind == eCSK_Field2) slot.inputTime.rtStartTime = mid;
    slot.outputTime = output;
    queue.push_back(std::move(slot));
  };
  auto pushCurrent = [&](int kind) {
    push(kind, cur);
    position += period;
    current();
  };
  auto multiSlot = [&](int64_t d) {
    const int64_t count = Round(static_cast<double>(d) / period) + 1;
    for (int64_t i = 0; i < count; ++i) {
      int kind;
      if (progressiveIn) kind = interlacedOut && combine && i == count - 1 ? eCSK_Next : eCSK_Frame;
      else kind = i < count / 2 ? eCSK_Field1 : eCSK_Field2;
      pushCurrent(kind);
    }
  };
  if (std::llabs(m - l) < kTolerance) {
    if (!queue.empty()) push(eCSK_Next, Span(t, Round(position - period), Round(position)));
    const int64_t d = b.rtStartTime - h;
    if (std::llabs(d) <= kTolerance) {
      pushCurrent(eCSK_Frame);
    } else if (b.rtStartTime + kTolerance < h) {
      int kind = eCSK_Frame;
      if (interlacedOut && !queue.empty() && combine) kind = progressiveIn ? eCSK_Next : eCSK_NextField;
      pushCurrent(kind);
    } else {
      multiSlot(d);
    }
  } else if (m + kTolerance < l) {
    if (!queue.empty() && queue.front().outputTime.rtStartTime < Snap(t, period / 2, c.phase).rtStartTime + kTolerance)
      push(progressiveIn ? eCSK_Next : eCSK_NextField, a);
    const int64_t d = b.rtStartTime - h;
    const int sameKind = progressiveIn || interlacedOut ? eCSK_Frame : eCSK_Field1;
    if (std::llabs(d) <= kTolerance) {
      pushCurrent(sameKind);
    } else if (h + kTolerance < b.rtStartTime) {
      multiSlot(d);
    } else if (!queue.empty() && TimeSpanOverlap(t, -1, cur, -1) > kTolerance) {
      pushCurrent(sameKind);
    }
  }
  if ((t.eFFlags & 0x31) == eKFF_Break && !queue.empty()) {
    K_TIME& o = queue.front().outputTime;
    o.eFFlags = static_cast<eKFrameFlags>((o.eFFlags & ~0x30) | eKFF_Break);
  }
  return static_cast<double>(Shift(t).rtStartTime + kTolerance) <= position + period && !queue.empty() &&
         queue.back().rendered == 0;
}

int KConverterRC2::ConvertTimes(ConverterChannel& c, const K_TIME& in, const K_VID_PROPS& inFormat,
                                const K_VID_PROPS& outFormat, ConverterSlotQueue& queue, int mode, double speed) {
  const bool lastPause = (in.eFFlags & eKFF_Last) && (in.eFFlags & 0x21) == 0x21;
  if ((c.outputRate != 0 && c.outputRate != outFormat.dblRate) || speed != c.speed ||
      ((in.eFFlags & eKFF_Break) && !lastPause)) {
    c.held.clear();
    ConverterChannelReset(c);
    queue.clear();
    c.outputRate = outFormat.dblRate;
    c.speed = speed;
    c.engaged = false;
  }
  const int64_t inDuration = in.rtEndTime - in.rtStartTime;
  const int64_t inPeriod = FrameTimeFromRate(inFormat.dblRate, 0);
  const int inFields = FieldsOf(inFormat), outFields = FieldsOf(outFormat);
  int result = 1;
  // An output rate gives a grid when its period is at least one time unit
  // and fits the time line (not for 0, negative, NaN or absurd rates).
  const double period = 1e7 / outFormat.dblRate;
  if (VidPropsCheck(&outFormat, true) && outFormat.dblRate > 0 && period >= 1.0 && period < 1152921504606846976.0) {
    if (!c.engaged && std::fabs(outFormat.dblRate - inFormat.dblRate) <= 0.001 &&
        std::llabs(inPeriod - inDuration) <= kTolerance && std::fabs(speed) == 1.0 && !(in.eFFlags & eKFF_Live)) {
      K_TIME t = NormalizeTime(c, in, inFormat, outFormat, speed);
      t.rtStartTime += c.gridOrigin;
      t.rtEndTime += c.gridOrigin;
      c.position = static_cast<double>(t.rtEndTime);
      c.resynchronise = true;
      ConverterSlot slot;
      slot.kind = eCSK_Frame;
      slot.inputTime = t;
      slot.outputTime = t;
      queue.push_back(std::move(slot));
      result = 0;
    } else {
      const K_TIME t = NormalizeTime(c, in, inFormat, outFormat, speed);
      if (c.resynchronise) {
        c.position = static_cast<double>(t.rtStartTime);
        const int64_t p = Round(period);
        c.phase = p ? t.rtStartTime % p : 0;
      }
      for (auto& s : queue) {
        s.outputTime.rtStartTime -= c.gridOrigin;
        s.outputTime.rtEndTime -= c.gridOrigin;
      }
      const bool combine = mode > 1 || (mode == 1 && inFields < 2 && inFormat.dblRate > 40 && outFields > 1 &&
                                        std::fabs(speed) == 1.0);
      double position = c.position;
      const bool render = FillSlots(c, t, inFields, position, period, outFields, queue, combine);
      if (c.origin != INT64_MIN || render) c.position = position;  // a reset inside keeps its own position
      for (auto& s : queue) {
        s.offset = s.inputTime.rtStartTime - s.outputTime.rtStartTime;
        if (c.gridOrigin != INT64_MIN) {
          s.outputTime.rtStartTime += c.gridOrigin;
          s.outputTime.rtEndTime += c.gridOrigin;
        }
      }
      c.resynchronise = false;
      c.engaged = true;
      result = render ? 0 : 1;
    }
    if (outFields < 2 && queue.size() > 1) {
      for (size_t i = 0; i + 1 < queue.size(); ++i)
        queue[i].outputTime.eFFlags = static_cast<eKFrameFlags>(queue[i].outputTime.eFFlags & ~eKFF_Last);
    }
  }
  return result;
}

int ConvertTimesLocked(KConverterRC2& converter, const K_TIME& in, const K_VID_PROPS& inFormat,
                       const K_VID_PROPS& outFormat, ConverterSlotQueue& queue, int mode, double speed) {
  CritSecGuard g(converter.lock.Section());
  return KConverterRC2::ConvertTimes(converter.channels[0], in, inFormat, outFormat, queue, mode, speed);
}

HRESULT FrameFlipMirror(KConverterRC2* converter, IUnknown* frame, IUnknown* second, const K_VID_PROPS* target,
                        int32_t mode, IKFrame_I** out, XMLParse::CoXMLNode* props) {
  if (out) *out = nullptr;
  if (!converter || !frame || !out) return E_POINTER;
  return converter->pictures.Convert(frame, second, target, mode, out, props, nullptr);
}
