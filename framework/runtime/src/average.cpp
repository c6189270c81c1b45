// Averages, the rate timer's parts and the time corrector.
#include "runtime/average.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/frameaccess.h"
#include "runtime/synchro.h"
#include "typelib/frames.h"

using caldre::runtime::detail::RoundHalfAway;

// ---------------------------------------------------------------------------
// KAverageCalc
// ---------------------------------------------------------------------------

KAverageCalc::KAverageCalc(int window) {
  InitializeSRWLock(&lock_);
  WindowSet(window);
}

KAverageCalc::~KAverageCalc() { delete[] samples_; }

void KAverageCalc::WindowSet(int window) {
  if (window < 2) window = 1;
  SRWGuard guard(lock_, true);
  if (window == window_) return;
  delete[] samples_;
  samples_ = nullptr;
  window_ = -1;
  lastIndex_ = -1;
  if (window & 0x40000000) throw std::bad_alloc();
  samples_ = new double[2 * static_cast<size_t>(window)];
  window_ = window;
}

int KAverageCalc::WindowGet() const {
  SRWGuard guard(lock_, false);
  return window_;
}

int KAverageCalc::AverageWindowPush(double value) {
  SRWGuard guard(lock_, true);
  if (!samples_ || window_ < 1) return -1;
  int index = lastIndex_ + 1;
  if (index >= 2 * window_) {
    std::memmove(samples_, samples_ + window_, sizeof(double) * window_);
    index = window_;
  }
  samples_[index] = value;
  lastIndex_ = index;
  return std::min(lastIndex_, window_) + 1;
}

void KAverageCalc::AverageWindowClear() {
  SRWGuard guard(lock_, true);
  lastIndex_ = -1;
}

int KAverageCalc::AverageWindowStats(const double* extra, int skip, int limit, double* avgOut, double* jitterOut,
                                     double* minOut, double* maxOut) const {
  SRWGuard guard(lock_, false);
  if (!samples_ || window_ < 1 || lastIndex_ < 0) return -1;
  int start = std::max(lastIndex_ - window_, 0);
  const int available = std::min(window_, lastIndex_) + 1;
  const int s = skip < 0 ? 0 : (skip < available - 1 ? skip : available - 1);
  start += s;
  int n = available - s;
  if (limit >= 1) n = std::min(n, limit);

  const double* v = samples_ + start;
  double mean = v[0], jitter = 0, lo = v[0], hi = v[0];
  if (n > 1) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += v[i];
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
    mean = sum / n;
    double squares = 0;
    for (int i = 0; i < n; ++i) squares += (v[i] - mean) * (v[i] - mean);
    jitter = std::sqrt(squares / n);
  }
  if (extra) {
    mean = static_cast<double>(n - 1) * mean / n + *extra / n;
    lo = std::min(lo, *extra);
    hi = std::max(hi, *extra);
  }
  if (avgOut) *avgOut = mean;
  if (jitterOut) *jitterOut = jitter;
  if (minOut) *minOut = lo;
  if (maxOut) *maxOut = hi;
  return n;
}

double KAverageCalc::AverageGet() const {
  double mean = 0;
  return AverageWindowStatsGet(&mean) < 0 ? 0.0 : mean;
}

int KAverageCalc::AverageWindowEnds(double* first, double* last) const {
  SRWGuard guard(lock_, false);
  if (!samples_ || window_ < 1 || lastIndex_ < 0) return 0;
  const int start = std::max(lastIndex_ - window_, 0);
  if (first) *first = samples_[start];
  if (last) *last = samples_[lastIndex_];
  return lastIndex_ - start + 1;
}

double KAverageCalc::AverageRate(bool byAverage) const {
  if (byAverage) {
    double mean = 0;
    if (AverageWindowStatsGet(&mean) < 0 || mean == 0) return 0.0;
    return 1e7 / mean;
  }
  double first = 0, last = 0;
  const int k = AverageWindowEnds(&first, &last);
  if (k < 2 || last == first) return 0.0;
  return 1e7 * (k - 1) / (last - first);
}

// ---------------------------------------------------------------------------
// KAverageTime
// ---------------------------------------------------------------------------

LONGLONG KAverageTime::LapAdd(int divisor) {
  const LONGLONG lap = clock_.Elapsed(true);
  AverageWindowPush(static_cast<double>(lap) / (divisor == 0 ? 1 : divisor));
  return lap;
}

OLECHAR* KAverageTime::StatsTextOf(const KAverageCalc& window, OLECHAR* buffer, size_t capacity, bool withFps) {
  if (!buffer || capacity == 0) return buffer;
  double mean = 0, jitter = 0, lo = 0, hi = 0;
  if (window.AverageWindowStatsGet(&mean, &jitter, &lo, &hi) < 0) mean = jitter = lo = hi = 0;
  if (withFps) {
    const double fps = mean > 0 ? 10000000.0 / mean : 0.0;
    swprintf(buffer, capacity, u"Avg:%.03f (%.3f fps) Min:%.03f Max:%.03f Jitter:%.03f (msec)", mean / 10000, fps,
             lo / 10000, hi / 10000, jitter / 10000);
  } else {
    swprintf(buffer, capacity, u"Avg:%.03f Min:%.03f Max:%.03f Jitter:%.03f", mean, lo, hi, jitter);
  }
  return buffer;
}

double KAverageTime::RateGet() const {
  double mean = 0;
  if (AverageWindowStatsGet(&mean) < 0 || mean <= 0) return 0;
  return 10000000.0 / mean;
}

// ---------------------------------------------------------------------------
// Time corrector
// ---------------------------------------------------------------------------

void TimeCorrectorInit(KTimeCorrector& corrector) {
  corrector.offset = kTimeNone;
  corrector.next = 0.0;
}

void TimeStampInit(KTimeCorrector& corrector, LONGLONG next) {
  corrector.offset = kTimeNone;
  corrector.next = static_cast<double>(next);
}

namespace {

// The frame period of the props (10,000,000 / rate snapped to a standard
// period, exact when no standard period matches: a rounded one would drift
// by up to half a unit a frame), 25 frames per second without a positive rate.
double FramePeriodOf(const K_VID_PROPS* props) { return VideoPropsFramePeriod(props, false, 400000.0); }

constexpr int kBreak = eKFF_Break;
constexpr int kLast = eKFF_Last;
constexpr int kPause = eKFF_Pause;
constexpr int kAdded = eKFF_AddedFrame;
constexpr int kSkipped = eKFF_SkippedFrame;

}  // namespace

LONGLONG TimeCorrectorCompute(KTimeCorrector& corrector, const K_VID_PROPS* videoProps, const K_TIME* timeIn,
                              LONGLONG* endOut, LONGLONG maxDrift, int* reasonOut) {
  const double d = FramePeriodOf(videoProps);
  const int flags = timeIn ? static_cast<int>(timeIn->eFFlags) : 0;
  if (!timeIn || (timeIn->rtStartTime == 0 && timeIn->rtEndTime == 0 && flags == 0)) {
    const LONGLONG start = RoundHalfAway(corrector.next);
    corrector.next += d;
    const LONGLONG end = RoundHalfAway(corrector.next);
    if (endOut) *endOut = end;
    return start;
  }
  const LONGLONG in = timeIn->rtStartTime;
  bool jump = false;
  if (!(flags & kBreak) && corrector.offset != kTimeNone && maxDrift > 0) {
    jump = std::fabs(static_cast<double>(in + corrector.offset) - corrector.next) > static_cast<double>(maxDrift);
  }
  if (jump || corrector.offset == kTimeNone || (flags & kBreak) || (flags & kLast)) {
    const int reason = corrector.offset == kTimeNone ? eTCR_First
                       : (flags & kBreak)             ? eTCR_Break
                       : (flags & kLast)              ? eTCR_Last
                                                      : eTCR_Jump;
    if (reasonOut) *reasonOut = reason;
    corrector.offset = static_cast<LONGLONG>(std::trunc(corrector.next - static_cast<double>(in)));
  }
  const LONGLONG start = in + corrector.offset;
  LONGLONG end;
  if (timeIn->rtEndTime > in + 1000 && timeIn->rtEndTime < in + 100000000) end = timeIn->rtEndTime + corrector.offset;
  else end = start + RoundHalfAway(d);
  corrector.next = static_cast<double>(end);
  if (endOut) *endOut = end;
  return start;
}

K_TIME* TimeCorrectorApply(KTimeCorrector& corrector, K_TIME* timeOut, const K_VID_PROPS* videoProps,
                           const K_TIME& timeIn, LONGLONG maxDrift, int* reasonOut) {
  K_TIME result = timeIn;
  const int in = static_cast<int>(timeIn.eFFlags);
  int flags = in;
  if (corrector.offset == kTimeNone) flags = (flags & ~0x31) | kBreak;
  else flags &= ~kBreak;

  int reason = eTCR_None;
  LONGLONG end = 0;
  result.rtStartTime = TimeCorrectorCompute(corrector, videoProps, &timeIn, &end, maxDrift, &reason);
  result.rtEndTime = end;

  if ((in & kPause) == kPause) flags |= kPause;
  if (in & kLast) flags |= kLast;
  if (reason == eTCR_First) flags = (flags & ~0x31) | kBreak;
  else if (in & kAdded) flags |= kAdded;
  else if ((in & kSkipped) || reason == eTCR_Break || reason == eTCR_Jump) flags |= kSkipped;

  result.eFFlags = static_cast<eKFrameFlags>(flags);
  if (reasonOut) *reasonOut = reason;
  if (timeOut) *timeOut = result;
  return timeOut;
}

// ---------------------------------------------------------------------------
// Rate calculator and rate timer
// ---------------------------------------------------------------------------

KRateCalculator::KRateCalculator(int points, int mode, int ownWindow)
    : KAverageCalc(ownWindow), value_(mode), inner0_(points), inner1_(points) {
  InitializeSRWLock(&lock_);
}

double KRateCalculator::Update(LONGLONG count, LONGLONG* totalOut, LONGLONG* timeOut, LONGLONG t) {
  double rate;
  {
    SRWGuard guard(lock_, true);
    if (value_ == 1) {
      if (count_ != kTimeNone && count < count_) {
        inner0_.AverageWindowClear();
        inner1_.AverageWindowClear();
        clock_.Reset(0);
      }
      count_ = count;
    } else if (count_ == kTimeNone) {
      clock_.Reset(0);
      count_ = 0;  // the first call's increment is not counted
    } else {
      count_ += count;
    }
    if (t == kTimeNone) t = clock_.TimeGet();
    inner0_.AverageWindowPush(static_cast<double>(t));
    inner1_.AverageWindowPush(static_cast<double>(count_));
    if (totalOut) *totalOut = count_;
    if (timeOut) *timeOut = t;
    rate = RateLocked();
  }
  if (rate >= 0) AverageWindowPush(rate);
  return AverageGet();
}

double KRateCalculator::RateLocked() const {
  double t0 = 0, t1 = 0, c0 = 0, c1 = 0;
  const int k = inner0_.AverageWindowEnds(&t0, &t1);
  inner1_.AverageWindowEnds(&c0, &c1);
  if (k < 2 || t1 == t0) return -1.0;
  return (c1 - c0) * 1e7 / (t1 - t0);
}

double KRateCalculator::Rate() const {
  SRWGuard guard(lock_, false);
  return RateLocked();
}

void KRateCalculator::Reset() {
  SRWGuard guard(lock_, true);
  inner0_.AverageWindowClear();
  inner1_.AverageWindowClear();
  count_ = kTimeNone;
  clock_.Reset(0);
}

KRateTimer::KRateTimer() : average_(64) {
  InitializeCriticalSection(&lock_);
  average_.WindowSet(16);
  Reset(0x80000000LL);
}

KRateTimer::~KRateTimer() { DeleteCriticalSection(&lock_); }

void KRateTimer::Reset(LONGLONG time) {
  CritSecGuard guard(lock_);
  clock_.Reset(time);
  TimeCorrectorInit(corrector_);
  if (event_.HandleIsValid()) PulseEvent(event_.HandleGet());
  startTime_ = kStartUnset;
  nextIndex_ = -1;
  counter0_ = 0;
  counter1_ = 0;
  average_.AverageWindowClear();
  lastWaitEnd_ = kTimeNone;
  slotPeriod_ = 0.0;
  slotBase_ = 0;
}

bool FrameFlagsBufferLevel(INT32 flags, double* level) {
  const INT32 v = flags & 0x7F000000;
  if (v == 0) return false;
  const int steps = (v - 0x40000000) >> 24;
  if (level) *level = steps / (v < 0x40000000 ? 63.0 : 62.0);
  return true;
}

namespace {
// A clock span as real time at the clock's rate factor.
LONGLONG RealSpan(LONGLONG span, double rate) {
  return rate > 0 ? RoundHalfAway(static_cast<double>(span) / rate) : span;
}
}  // namespace

HANDLE KRateTimer::WakeHandle(HANDLE given) {
  if (given) return given;
  if (!event_.HandleIsValid()) event_.HandleAttach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event_.HandleGet();
}

HRESULT KRateTimer::WaitFrame(IUnknown* frame, HANDLE abort, LONGLONG offset, LONGLONG maxWait) {
  IKFrame* f = nullptr;
  if (!frame || FAILED(frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&f))) || !f) return E_POINTER;
  INT samples = 0;
  const K_AV_PROPS props = KXFrameAVPropsGet(frame, &samples);
  K_TIME time{};
  f->FrameTimeGet(&time);
  f->Release();
  const int bits = props.audProps.nBitsPerSample < 0 ? -props.audProps.nBitsPerSample : props.audProps.nBitsPerSample;
  const int64_t bytes = static_cast<int64_t>(samples) * props.audProps.nChannels * (bits / 8);
  return WaitUntil(&props, &time, abort, static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)), offset, maxWait);
}

HRESULT KRateTimer::WaitUntil(const K_AV_PROPS* format, const K_TIME* time, HANDLE abort, int audioBytes,
                              LONGLONG offset, LONGLONG maxWait) {
  if (!time) return E_INVALIDARG;
  K_TIME t = *time;
  if (format && audioBytes > 0 && t.rtStartTime == t.rtEndTime) {
    const K_AUD_PROPS& a = format->audProps;
    const int bits = a.nBitsPerSample < 0 ? -a.nBitsPerSample : a.nBitsPerSample;
    const double perSecond = static_cast<double>(bits / 8) * a.nChannels * a.nSamplesPerSec;
    t.rtEndTime = t.rtStartTime + (perSecond > 0 ? RoundHalfAway(audioBytes * 10000000.0 / perSecond) : 0);
  }
  K_TIME target{};
  TimeCorrectorApply(corrector_, &target, format ? &format->vidProps : nullptr, t, 100000);
  const LONGLONG start = target.rtStartTime, end = target.rtEndTime;
  LONGLONG wait = 0;
  {
    CritSecGuard guard(lock_);
    double level = 0;
    if (FrameFlagsBufferLevel(time->eFFlags, &level)) {
      const double factor = level > 0.5 ? 1.2 : level > 0.1 ? 1 + (level - 0.1) / 2 : level < -0.5 ? 0.95 : 1.0;
      clock_.RateSet(factor);
    }
    const LONGLONG now = clock_.TimeGet();
    const LONGLONG d = start - now;
    const bool steady = lastWaitEnd_ != kTimeNone && now - lastWaitEnd_ <= 10000000 && lastWaitEnd_ - now <= 10000000;
    if (d >= -50000000 && d <= 10000000 && steady) {
      wait = d;
    } else {
      clock_.Reset(start - offset);
      wait = end - start;
      wait = std::min<LONGLONG>(wait, maxWait > 0 ? maxWait : 10000000LL);
    }
  }
  if (wait > 0 && maxWait != 0) {
    if (maxWait > 0) wait = std::min<LONGLONG>(wait, maxWait);
    HANDLE wake = WakeHandle(abort);
    waitClock_.WaitMultiple(1, &wake, RealSpan(wait, clock_.RateGet()));
  }
  lastWaitEnd_ = clock_.TimeGet();
  return S_OK;
}

HRESULT KRateTimer::WaitSlot(double period, int mode, HANDLE handle, LONGLONG* skipped, LONGLONG* slot) {
  if (!(period > 0)) return E_INVALIDARG;
  if (skipped) *skipped = -1;
  if (slot) *slot = 0;
  const LONGLONG now = clock_.TimeGet();
  auto rebase = [&](LONGLONG base) {
    nextIndex_ = 1;
    slotBase_ = base;
    slotPeriod_ = period;
    return S_FALSE;
  };
  if (slotPeriod_ != period) {
    average_.AverageWindowClear();
    clock_.Elapsed(true);
    return rebase(now);
  }
  const LONGLONG elapsed = now - slotBase_;
  const double position = static_cast<double>(elapsed) / period;
  const double due = static_cast<double>(nextIndex_) * period;
  const LONGLONG whole = static_cast<LONGLONG>(position);
  if (mode != 0 && (mode != -2 || whole < nextIndex_)) {
    LONGLONG s = std::max(whole + 1, nextIndex_);
    if (mode > 0) s = std::min(s, nextIndex_ + mode - 1);
    const LONGLONG wait = RoundHalfAway(static_cast<double>(s) * period) - elapsed;
    HANDLE wake = WakeHandle(handle);
    if (wait > 5000) waitClock_.WaitMultiple(1, &wake, RealSpan(wait, clock_.RateGet()));
    if (skipped) *skipped = s - nextIndex_;
    if (slot) *slot = s;
    nextIndex_ = s + 1;
    return S_OK;
  }
  const double deviation = (static_cast<double>(elapsed) - due) / 10000.0;
  LONGLONG base = now;
  if (period > std::fabs(deviation) * 10000.0) {
    base = static_cast<LONGLONG>(RoundHalfAway(static_cast<double>(slotBase_) + (due + static_cast<double>(elapsed)) / 2));
    average_.AverageWindowPush(deviation);
  }
  return rebase(base);
}

HRESULT KRateTimer::WaitFrame(IUnknown* frame, int mode, HANDLE handle, LONGLONG* skipped, LONGLONG* slot) {
  const double period = ObjectFramePeriodGet(frame, nullptr, 0);
  if (!(period > 0)) return E_INVALIDARG;
  return WaitSlot(period, mode, handle, skipped, slot);
}
