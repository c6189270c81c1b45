// Snapping frame durations to standard rates.
#include "runtime/frametime.h"

namespace {

struct SnapWindow {
  int64_t low;
  int64_t high;  // inclusive
  int64_t stored;
  double exact;
};

const SnapWindow kWindows[] = {
    {166600, 166700, 166667, 10000000.0 / 60},           // 60 fps
    {166800, 166900, 166833, 10000000.0 * 1001 / 60000},  // 59.94 fps
    {199950, 200050, 200000, 200000.0},                  // 50 fps
    {333300, 333400, 333333, 10000000.0 / 30},           // 30 fps
    {333600, 333700, 333667, 10000000.0 * 1001 / 30000},  // 29.97 fps
    {399950, 400050, 400000, 400000.0},                  // 25 fps
    {416600, 416700, 416667, 10000000.0 / 24},           // 24 fps
    {417000, 417200, 417083, 10000000.0 * 1001 / 24000},  // 23.976 fps
};

}  // namespace

double FrameTimeSnap(int64_t& duration, bool* matched) {
  for (const SnapWindow& w : kWindows) {
    if (duration >= w.low && duration <= w.high) {
      duration = w.stored;
      if (matched) *matched = true;
      return w.exact;
    }
  }
  if (matched) *matched = false;
  return static_cast<double>(duration);
}

#include <cmath>

#include <atlbase.h>

#include "runtime/frameaccess.h"
#include "runtime/mediaformat.h"

int64_t FrameTimeFromRate(double rate, int64_t defaultPeriod) {
  int64_t t = defaultPeriod;
  if (rate != 0 && std::isfinite(rate)) {
    const double p = 10000000.0 / std::fabs(rate) + 0.5;
    if (p < 1152921504606846976.0) t = static_cast<int64_t>(p);  // 2^60
  }
  FrameTimeSnap(t);
  return t;
}

double FramePeriodFromRate(double rate, double defaultPeriod) {
  const double p = rate > 0 ? 10000000.0 / rate : defaultPeriod;
  int64_t r = static_cast<int64_t>(p < 0 ? -std::floor(-p + 0.5) : std::floor(p + 0.5));
  bool matched = false;
  const double exact = FrameTimeSnap(r, &matched);
  return matched ? exact : p;
}

double FrameRateFromPeriod(int64_t period, bool snap, double defaultRate) {
  double c = static_cast<double>(period);
  if (snap) c = FrameTimeSnap(period);
  return c == 0 ? defaultRate : 10000000.0 / std::fabs(c);
}

double VideoPropsFramePeriod(const K_VID_PROPS* props, bool perField, double defaultPeriod) {
  if (!props) return defaultPeriod;
  double p = FramePeriodFromRate(props->dblRate, 0);
  if (perField && VidPropsFieldOrderGet(props) != 0) p /= 2;
  return p > 0 ? p : defaultPeriod;
}

double ObjectFramePeriodGet(IUnknown* frame, double* rateOut, double defaultRate) {
  CComQIPtr<IKXFrame> kx(frame);
  if (!kx) {
    if (rateOut) *rateOut = defaultRate;
    return FramePeriodFromRate(defaultRate, 0);
  }
  K_TIME t{};
  kx->KXTimeGet(&t);
  INT samples = 0;
  const K_AV_PROPS av = KXFrameAVPropsGet(frame, &samples);
  double d = static_cast<double>(t.rtEndTime - t.rtStartTime);
  if (!(d > 0) && av.audProps.nSamplesPerSec > 0) d = static_cast<double>(samples) * 10000000.0 / av.audProps.nSamplesPerSec;
  double p = FramePeriodFromRate(av.vidProps.dblRate, d);
  if (!(p > 0)) p = 10000000.0 / (defaultRate > 0 ? defaultRate : 25.0);
  if (rateOut) *rateOut = 10000000.0 / p;
  return p;
}

UINT32 TimecodeFlagsFromRate(INT32 fps, bool dropFrame, UINT32* flagsInOut) {
  UINT32 bits = 0;
  if (fps > 45) {
    bits |= 256;
    fps /= 2;
  }
  if (fps == 24) bits |= 16;
  else if (fps == 25) bits |= 32;
  else if (fps == 30) bits |= 64;
  if (dropFrame && fps == 30) bits |= 1;
  if (flagsInOut) *flagsInOut |= bits;
  return bits;
}

double GainToDb(double ratio) { return 20.0 * std::log10(ratio); }

double FramePeriodExactNtsc(double& period) {
  if (period > 417000 && period < 417200) period = 10000000.0 * 1001 / 24000;
  else if (period > 333660 && period < 333670) period = 10000000.0 * 1001 / 30000;
  else if (period > 166830 && period < 166840) period = 10000000.0 * 1001 / 60000;
  return period;
}
