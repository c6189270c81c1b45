// Frame count <-> timecode arithmetic of the card core.
#include "simcard/timecode.h"

#include <cmath>
#include <cstdio>

namespace simcard {

namespace {

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

}  // namespace

Timecode TimecodeFromFrames(int64_t count, double rate, bool dropFrame) {
  Timecode tc{};
  if (count < 0) {
    tc.flags = kTimecodeInvalid;
    return tc;
  }
  tc.count = static_cast<int32_t>(count);
  int64_t c = RoundHalfAway(rate);
  bool drop = dropFrame && (c == 30 || c == 60) && static_cast<double>(c) - rate >= 0.005;
  int32_t flags = 0;
  if (c > 45) {
    flags |= (count & 1) ? kTimecodeFramePair | kTimecodeSecondOfPair : kTimecodeFramePair;
    c /= 2;
    count /= 2;
  }
  int64_t d = c;
  if (c > 45) {
    d = c / 2;
    flags |= kTimecodeFramePair;
  }
  if (d == 24) flags |= kTimecodeRate24;
  if (d == 25) flags |= kTimecodeRate25;
  if (d == 30) {
    flags |= kTimecodeRate30;
    if (drop) flags |= kTimecodeDropFrame;
  }
  int64_t f = c == 0 ? 30 : c;
  int64_t seconds = 0, frames = 0;
  if (!drop) {
    seconds = count / f;
    frames = count % f;
  } else {
    const int64_t block = 600 * f - 18;  // frames in ten minutes
    const int64_t minute = 60 * f;       // the first minute of a block keeps all numbers
    int64_t b = count / block, r = count % block;
    if (r < minute) {
      seconds = 600 * b + r / f;
      frames = r % f;
    } else {
      int64_t rest = r - minute;
      int64_t k = rest % (minute - 2), j = rest / (minute - 2);
      seconds = 60 * (10 * b + j + 1);
      if (k < f - 2) {
        frames = k + 2;
      } else {
        seconds += 1 + (k - f + 2) / f;
        frames = (k - f + 2) % f;
      }
    }
  }
  tc.hours = static_cast<int32_t>(seconds / 3600);
  tc.minutes = static_cast<int32_t>(seconds % 3600 / 60);
  tc.seconds = static_cast<int32_t>(seconds % 60);
  tc.frames = static_cast<int32_t>(frames);
  tc.flags = flags;
  return tc;
}

int64_t TimecodeToFrames(const Timecode& tc, double rate) {
  if (tc.flags & kTimecodeInvalid) return -1;
  int64_t c = RoundHalfAway(rate);
  bool pairs = c > 45;
  if (pairs) c /= 2;
  int64_t f = c <= 0 ? 30 : c;
  bool drop = (tc.flags & kTimecodeDropFrame) && f == 30;
  int64_t totalSeconds = tc.hours * 3600LL + tc.minutes * 60LL + tc.seconds;
  int64_t n = f * totalSeconds + tc.frames;
  if (drop) {
    int64_t minutes = totalSeconds / 60;
    n -= 2 * (minutes - minutes / 10);
  }
  if (pairs) n = 2 * n + ((tc.flags & kTimecodeSecondOfPair) ? 1 : 0);
  return n;
}

uint64_t TimecodeToSt12Word(const Timecode& tc) {
  auto u = [](int v) { return static_cast<uint64_t>(v % 10); };
  auto t = [](int v) { return static_cast<uint64_t>(v / 10); };
  uint64_t w = 0;
  w |= u(tc.frames) | (t(tc.frames) & 0x3) << 8;
  if (tc.flags & kTimecodeDropFrame) w |= 1ull << 10;
  w |= u(tc.seconds) << 16 | (t(tc.seconds) & 0x7) << 24;
  w |= u(tc.minutes) << 32 | (t(tc.minutes) & 0x7) << 40;
  w |= u(tc.hours) << 48 | (t(tc.hours) & 0x3) << 56;
  return w;
}

Timecode TimecodeFromSt12Word(uint64_t w) {
  Timecode tc{};
  tc.frames = static_cast<int32_t>((w & 0xF) + ((w >> 8) & 0x3) * 10);
  tc.seconds = static_cast<int32_t>(((w >> 16) & 0xF) + ((w >> 24) & 0x7) * 10);
  tc.minutes = static_cast<int32_t>(((w >> 32) & 0xF) + ((w >> 40) & 0x7) * 10);
  tc.hours = static_cast<int32_t>(((w >> 48) & 0xF) + ((w >> 56) & 0x3) * 10);
  if (w & (1ull << 10)) tc.flags = kTimecodeDropFrame;
  return tc;
}

void TimecodeText(const Timecode& tc, char* buffer, int capacity) {
  if (capacity <= 0) return;
  if (tc.flags & kTimecodeInvalid) {
    std::snprintf(buffer, static_cast<size_t>(capacity), "invalid");
    return;
  }
  std::snprintf(buffer, static_cast<size_t>(capacity), "%02d:%02d:%02d%c%02d", tc.hours, tc.minutes, tc.seconds,
                (tc.flags & kTimecodeDropFrame) ? ';' : ':', tc.frames);
}

bool TimecodeSameAddress(const Timecode& a, const Timecode& b) {
  return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames &&
         ((a.flags ^ b.flags) & kTimecodeDropFrame) == 0;
}

}  // namespace simcard
