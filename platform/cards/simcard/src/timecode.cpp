// Frame count <-> timecode arithmetic of the card core.
#include "simcard/timecode.h"

#include <cmath>
#include <cstdio>

namespace simcard {

namespace {

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

}  // namespace

K_TIMECODE TimecodeFromFrames(int64_t count, double rate, bool dropFrame) {
  K_TIMECODE tc{};
  if (count < 0) {
    tc.eTCFlags = eKTCF_Invalid;
    return tc;
  }
  tc.nExtraCounter = static_cast<INT32>(count);
  int64_t c = RoundHalfAway(rate);
  bool drop = dropFrame && (c == 30 || c == 60) && static_cast<double>(c) - rate >= 0.005;
  INT32 flags = 0;
  if (c > 45) {
    flags |= (count & 1) ? 0x300 : 0x100;
    c /= 2;
    count /= 2;
  }
  int64_t d = c;
  if (c > 45) {
    d = c / 2;
    flags |= 0x100;
  }
  if (d == 24) flags |= eKTCF_Rate_24;
  if (d == 25) flags |= eKTCF_Rate_25;
  if (d == 30) {
    flags |= eKTCF_Rate_30;
    if (drop) flags |= eKTCF_DropFrame;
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
  tc.nHours = static_cast<INT32>(seconds / 3600);
  tc.nMinutes = static_cast<INT32>(seconds % 3600 / 60);
  tc.nSeconds = static_cast<INT32>(seconds % 60);
  tc.nFrames = static_cast<INT32>(frames);
  tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return tc;
}

int64_t TimecodeToFrames(const K_TIMECODE& tc, double rate) {
  if (tc.eTCFlags & eKTCF_Invalid) return -1;
  int64_t c = RoundHalfAway(rate);
  bool pairs = c > 45;
  if (pairs) c /= 2;
  int64_t f = c <= 0 ? 30 : c;
  bool drop = (tc.eTCFlags & eKTCF_DropFrame) && f == 30;
  int64_t totalSeconds = tc.nHours * 3600LL + tc.nMinutes * 60LL + tc.nSeconds;
  int64_t n = f * totalSeconds + tc.nFrames;
  if (drop) {
    int64_t minutes = totalSeconds / 60;
    n -= 2 * (minutes - minutes / 10);
  }
  if (pairs) n = 2 * n + (((tc.eTCFlags & 0x300) == 0x300) ? 1 : 0);
  return n;
}

uint64_t TimecodeToSt12Word(const K_TIMECODE& tc) {
  auto u = [](int v) { return static_cast<uint64_t>(v % 10); };
  auto t = [](int v) { return static_cast<uint64_t>(v / 10); };
  uint64_t w = 0;
  w |= u(tc.nFrames) | (t(tc.nFrames) & 0x3) << 8;
  if (tc.eTCFlags & eKTCF_DropFrame) w |= 1ull << 10;
  w |= u(tc.nSeconds) << 16 | (t(tc.nSeconds) & 0x7) << 24;
  w |= u(tc.nMinutes) << 32 | (t(tc.nMinutes) & 0x7) << 40;
  w |= u(tc.nHours) << 48 | (t(tc.nHours) & 0x3) << 56;
  return w;
}

K_TIMECODE TimecodeFromSt12Word(uint64_t w) {
  K_TIMECODE tc{};
  tc.nFrames = static_cast<INT32>((w & 0xF) + ((w >> 8) & 0x3) * 10);
  tc.nSeconds = static_cast<INT32>(((w >> 16) & 0xF) + ((w >> 24) & 0x7) * 10);
  tc.nMinutes = static_cast<INT32>(((w >> 32) & 0xF) + ((w >> 40) & 0x7) * 10);
  tc.nHours = static_cast<INT32>(((w >> 48) & 0xF) + ((w >> 56) & 0x3) * 10);
  if (w & (1ull << 10)) tc.eTCFlags = eKTCF_DropFrame;
  return tc;
}

void TimecodeText(const K_TIMECODE& tc, char* buffer, int capacity) {
  if (capacity <= 0) return;
  if (tc.eTCFlags & eKTCF_Invalid) {
    std::snprintf(buffer, static_cast<size_t>(capacity), "invalid");
    return;
  }
  std::snprintf(buffer, static_cast<size_t>(capacity), "%02d:%02d:%02d%c%02d", tc.nHours, tc.nMinutes, tc.nSeconds,
                (tc.eTCFlags & eKTCF_DropFrame) ? ';' : ':', tc.nFrames);
}

bool TimecodeSameAddress(const K_TIMECODE& a, const K_TIMECODE& b) {
  return a.nHours == b.nHours && a.nMinutes == b.nMinutes && a.nSeconds == b.nSeconds && a.nFrames == b.nFrames &&
         ((a.eTCFlags ^ b.eTCFlags) & eKTCF_DropFrame) == 0;
}

}  // namespace simcard
