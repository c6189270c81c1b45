// The mix cycle's timing and bookkeeping.
#include "mix/cycle.h"

#include <cmath>
#include <cstring>

#include <runtime/frametime.h>
#include <runtime/mediaformat.h>

namespace mix {

namespace {

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

// A period the time line can use: finite, positive and below a day.
bool PeriodUsable(double p) { return std::isfinite(p) && p > 0 && p < 864e9; }

}  // namespace

double PicturePeriodGet(const K_VID_PROPS& format) {
  const double p = VideoPropsFramePeriod(&format, true, kDefaultPicturePeriod);
  return PeriodUsable(p) ? p : kDefaultPicturePeriod;
}

double FramePeriodGet(const K_VID_PROPS& format) {
  const double p = VideoPropsFramePeriod(&format, false, kDefaultFramePeriod);
  return PeriodUsable(p) ? p : kDefaultFramePeriod;
}

bool FieldsGet(const K_VID_PROPS& format, int32_t* first, int32_t* second) {
  const INT32 order = VidPropsFieldOrderGet(&format);
  int32_t a = -1, b = -1;
  if (order < 0) {
    a = 1;
    b = 0;
  } else if (order > 0) {
    a = 0;
    b = 1;
  }
  if (first) *first = a;
  if (second) *second = b;
  return order != 0;
}

K_TIME CycleTimeLine::Next(const K_VID_PROPS& format, bool* restarted) {
  const bool changed = std::memcmp(&format, &last_, sizeof format) != 0 || !(framePeriod_ > 0);
  if (changed) {
    last_ = format;
    framePeriod_ = FramePeriodGet(format);
    accumulator_ = 0;
  }
  K_TIME t{};
  t.rtStartTime = RoundHalfAway(accumulator_);
  accumulator_ += framePeriod_;
  t.rtEndTime = RoundHalfAway(accumulator_);
  t.eFFlags = changed ? eKFF_Break : static_cast<eKFrameFlags>(0);
  if (restarted) *restarted = changed;
  return t;
}

double SceneTimeSeconds(int32_t counter, int32_t offset, double picturePeriod) {
  const double t = (static_cast<double>(counter) + offset) * picturePeriod / 10000000.0;
  return t > 0 ? t : 0;
}

void DrawRateMeter::Push(int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  times_.push_back(now);
  while (times_.size() > 1000) times_.pop_front();
}

void DrawRateMeter::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  times_.clear();
}

size_t DrawRateMeter::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return times_.size();
}

double DrawRateMeter::RateGet(int32_t n, int64_t* intervalOut) {
  std::lock_guard<std::mutex> g(lock_);
  if (times_.size() < 2) return 0;
  size_t count = times_.size();
  if (n > 0 && static_cast<size_t>(n) + 1 < count) count = static_cast<size_t>(n) + 1;
  const double interval = static_cast<double>(times_.back() - times_[times_.size() - count]) / (count - 1);
  if (intervalOut) *intervalOut = RoundHalfAway(interval);
  return interval > 0 ? 10000000.0 / interval : -1;
}

const OLECHAR* Stereo3DModeName(int32_t videoFormat) {
  switch (videoFormat & 0x1600) {
    case 0x200: return u"3D-HSbS";
    case 0x400: return u"3D-HTnB";
    case 0x1200: return u"3D-SbS";
    case 0x1400: return u"3D-TnB";
    default: return u"";
  }
}

int32_t DownloadStepsClamp(double value, int32_t fallback) {
  if (std::isnan(value)) return fallback;
  if (value < 0) return 0;
  if (value > 2) return 2;
  return static_cast<int32_t>(value);
}

int64_t UploadBudget::Start(int64_t now, double picturePeriod, bool rateControl) {
  const int64_t period = RoundHalfAway(picturePeriod);
  if (period != period_) {
    period_ = period;
    starts_.clear();
  }
  starts_.push_back(now);
  while (starts_.size() > 100) starts_.pop_front();
  const double budget = static_cast<double>(starts_.size()) * static_cast<double>(period_) -
                        static_cast<double>(now - starts_.front());
  return RoundHalfAway(rateControl ? budget / 1.1 : budget);
}

void UploadBudget::Clear() {
  starts_.clear();
  period_ = 0;
}

K_VID_PROPS UploadRateFormatGet(const K_VID_PROPS& output) {
  K_VID_PROPS f = output;
  f.dblRate = 1e7 / FramePeriodGet(output) * (FieldsGet(output, nullptr, nullptr) ? 2 : 1);
  f.eInterlace = eKI_Progressive;
  return f;
}

}  // namespace mix
