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
