// Timecode text and frame numbers.
#include "proptree/timecode.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace {

constexpr uint32_t kInvalid = 0x80000000u;

uint32_t Flags(const K_TIMECODE& tc) { return static_cast<uint32_t>(tc.eTCFlags); }

int Round(double x) { return static_cast<int>(RoundHalfAway(x)); }

double RateOfPeriod(int64_t period) { return period > 0 ? 10000000.0 / static_cast<double>(period) : 0.0; }

}  // namespace

int TimecodeRateFromFlags(uint32_t flags) {
  if (flags & 0x40) return 30;
  if (flags & 0x20) return 25;
  if (flags & 0x10) return 24;
  return 0;
}

OLECHAR* TimecodeToString(const K_TIMECODE& tc, OLECHAR* buffer, int mode) {
  if (!buffer) return nullptr;
  const uint32_t f = Flags(tc);
  const char* sep = (f & 0x1) ? ";" : ":";
  char text[64];
  const bool suffix = mode == 1 || (mode == -1 && (f & 0xF00) != 0);
  if (suffix) {
    int field = static_cast<int>((f & 0xE00) >> 8) - 1;
    if (field < 0) field = 0;
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%s%02d.%d", tc.nHours, tc.nMinutes, tc.nSeconds, sep, tc.nFrames, field);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%s%02d", tc.nHours, tc.nMinutes, tc.nSeconds, sep, tc.nFrames);
  }
  CopyTo(buffer, kTimecodeTextSize, Utf16(text));
  return buffer;
}

int32_t TimecodeToFrames(const K_TIMECODE* tc, double rate, int dropFrame) {
  if (!tc || (Flags(*tc) & kInvalid)) return -1;
  const uint32_t f = Flags(*tc);
  int b = Round(rate);
  if (b > 45) b /= 2;
  if (b <= 0) b = (f & 0xFF0) ? TimecodeRateFromFlags(f) : 30;
  if (b <= 0) b = 30;
  bool df;
  if (dropFrame >= 0) {
    // Above 45 frames per second the pair rate is tested against half the rate.
    const double x = rate > 45 ? rate / 2 : rate;
    df = dropFrame > 0 && b % 30 == 0 && !(b - x < 0.005);
  } else {
    df = b % 30 == 0 && (f & 0x1);
  }
  int64_t n = static_cast<int64_t>(b) * (static_cast<int64_t>(tc->nHours) * 3600 + tc->nMinutes * 60 + tc->nSeconds) +
              tc->nFrames;
  if (df) {
    const int64_t m = static_cast<int64_t>(tc->nHours) * 60 + tc->nMinutes;
    n -= 2 * (m - m / 10);
  }
  if ((f & 0x300) || rate > 45) n = (f & 0x200) ? 2 * n + 1 : 2 * n;
  return static_cast<int32_t>(n);
}

int32_t TimecodeToFramesAtPeriod(const K_TIMECODE* tc, int64_t period, int dropFrame) {
  return TimecodeToFrames(tc, RateOfPeriod(period), dropFrame);
}

K_TIMECODE TimecodeFromFrames(int64_t n, double rate, bool dropFrame) {
  K_TIMECODE tc{};
  int g = Round(rate);
  uint32_t flags = 0;
  bool pair = false;
  if (g > 45) {
    g /= 2;
    pair = true;
  }
  if (g <= 0) g = 30;
  if (pair) {
    flags |= 0x100 | ((n & 1) ? 0x200 : 0);
    n /= 2;
  }
  flags |= g == 24 ? 0x10 : g == 25 ? 0x20 : g == 30 ? 0x40 : 0;
  const bool df = dropFrame && g % 30 == 0;
  if (df) {
    flags |= 0x1;
    // Two frame numbers are skipped at the start of every minute but every
    // tenth: add them back before splitting.
    const int64_t perTen = static_cast<int64_t>(g) * 600 - 18;
    const int64_t perMinute = static_cast<int64_t>(g) * 60 - 2;
    const int64_t tens = n / perTen;
    int64_t rest = n % perTen;
    if (rest < 0) rest += perTen;
    int64_t add = 18 * tens;
    if (rest >= 2) add += 2 * ((rest - 2) / perMinute);
    n += add;
  }
  const int64_t perHour = static_cast<int64_t>(g) * 3600;
  tc.nFrames = static_cast<INT32>(n % g);
  tc.nSeconds = static_cast<INT32>((n / g) % 60);
  tc.nMinutes = static_cast<INT32>((n / (static_cast<int64_t>(g) * 60)) % 60);
  tc.nHours = static_cast<INT32>(n / perHour);
  tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return tc;
}

K_TIMECODE TimecodeFromString(const OLECHAR* text, double rate, int dropFrame) {
  K_TIMECODE tc{};
  if (!text) {
    tc.eTCFlags = static_cast<eKTimecodeFlags>(kInvalid);
    return tc;
  }
  const size_t len = WLen(text);
  bool digitsOnly = len > 0;
  for (size_t i = 0; i < len; ++i) digitsOnly = digitsOnly && text[i] >= u'0' && text[i] <= u'9';
  int df = dropFrame;
  int count = 0;
  int64_t sum = 0;
  int64_t place = 1;
  int fieldMark = -1;
  INT32* fields[] = {&tc.nFrames, &tc.nSeconds, &tc.nMinutes, &tc.nHours};
  for (size_t k = len; k-- > 0;) {
    const OLECHAR c = text[k];
    const bool digit = c >= u'0' && c <= u'9';
    if (digit) {
      if (place <= 1000000000) sum += (c - u'0') * place;
      place *= 10;
      if (place > 100000000000LL) place = 100000000000LL;
    } else if (c == u'.') {
      fieldMark = sum > 0 ? 1 : 0;
      sum = 0;
      place = 1;
      continue;
    } else if (c == u';' && df < 0) {
      df = 1;
    }
    const bool unit = c == u'H' || c == u'h' || c == u'M' || c == u'm' || c == u'S' || c == u's' || c == u'F' || c == u'f';
    const bool store = c == u':' || c == u';' || unit || k == 0 || (digitsOnly && place >= 100);
    if (!store) continue;
    if (count >= 0 && count < 4) *fields[count] = static_cast<INT32>(sum);
    if (c == u'H' || c == u'h') count = 3;
    else if (c == u'M' || c == u'm') count = 2;
    else if (c == u'S' || c == u's') count = 1;
    else if (c == u'F' || c == u'f') count = 0;
    else {
      if (c == u':' && count == 0 && df < 0) df = 0;
      ++count;
    }
    sum = 0;
    place = 1;
  }
  uint32_t pairBits = fieldMark == 1 ? 0x300 : fieldMark == 0 ? 0x100 : 0;
  uint32_t flags = 0;
  if (rate > 0) {
    const int g = Round(rate);
    if (!((g == 30 || g == 60) && g - rate >= 0.005)) df = 0;
    const int half = g > 45 ? g / 2 : g;
    flags |= half == 24 ? 0x10 : half == 25 ? 0x20 : half == 30 ? 0x40 : 0;
    if (g > 45) flags |= 0x100;
    if (df > 0 && half == 30) flags |= 0x1;
    if (g > 45 && fieldMark >= 0) flags |= pairBits;
    // Over-range fields carry through the frame number.
    tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
    const bool dfOn = (flags & 0x1) != 0;
    const int base = half == 24 || half == 25 || half == 30 ? half : (half > 0 ? half : 30);
    int64_t n = static_cast<int64_t>(base) * (static_cast<int64_t>(tc.nHours) * 3600 + tc.nMinutes * 60 + tc.nSeconds) +
                tc.nFrames;
    if (dfOn) {
      const int64_t m = static_cast<int64_t>(tc.nHours) * 60 + tc.nMinutes;
      n -= 2 * (m - m / 10);
    }
    K_TIMECODE norm = TimecodeFromFrames(n, base, dfOn);
    norm.eTCFlags = static_cast<eKTimecodeFlags>(flags);
    tc = norm;
  } else if (fieldMark >= 0) {
    flags |= pairBits;
    tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  }
  flags = Flags(tc);
  if (df != 0) flags |= 0x1;
  else flags &= ~0x1u;
  tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return tc;
}

K_TIMECODE TimecodeFromStringAtPeriod(const OLECHAR* text, int64_t period, int dropFrame) {
  return TimecodeFromString(text, RateOfPeriod(period), dropFrame);
}

int64_t TimecodeTextToTime(const OLECHAR* text, double rate, int dropFrame) {
  if (!text) return -1;
  const K_TIMECODE tc = TimecodeFromString(text, rate, dropFrame);
  const int32_t n = TimecodeToFrames(&tc, rate, dropFrame);
  if (n < 0) return -1;
  const double r = rate > 0 ? rate : (TimecodeRateFromFlags(Flags(tc)) ? TimecodeRateFromFlags(Flags(tc)) : 30);
  return RoundHalfAway(static_cast<double>(n) * 10000000.0 / r);
}

K_TIMECODE TimecodeFromTime(const SYSTEMTIME* time, int64_t period, int dropFrame) {
  SYSTEMTIME now{};
  if (!time) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    now.wHour = static_cast<WORD>(local.tm_hour);
    now.wMinute = static_cast<WORD>(local.tm_min);
    now.wSecond = static_cast<WORD>(local.tm_sec);
    now.wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
    time = &now;
  }
  K_TIMECODE tc{};
  tc.nHours = time->wHour;
  tc.nMinutes = time->wMinute;
  tc.nSeconds = time->wSecond;
  tc.nFrames = period > 0 ? static_cast<INT32>(RoundHalfAway(10000.0 * time->wMilliseconds / static_cast<double>(period))) : 0;
  tc.eTCFlags = static_cast<eKTimecodeFlags>(0);
  tc.nExtraCounter = TimecodeToFramesAtPeriod(&tc, period, dropFrame);
  return tc;
}

std::u16string TimecodeDescribe(const K_TIMECODE* tc) {
  if (!tc) return u"NULL";
  const uint32_t f = Flags(*tc);
  if (f & kInvalid) return u"no";
  OLECHAR t[kTimecodeTextSize];
  std::u16string line = TimecodeToString(*tc, t, -1);
  const int nibble = static_cast<int>((f & 0xFF0) >> 8);
  if (nibble > 0) line += Utf16(".") + Utf16(std::to_string(nibble - 1));
  const int32_t frames = TimecodeToFrames(tc, 0, -1);
  line += u" (" + Utf16(std::to_string(frames)) + u") ";
  const int r = TimecodeRateFromFlags(f);
  if (r >= 1) line += Utf16(std::to_string(r));
  line += (f & 0x1) ? u"DF" : u"NDF";
  line += u' ';
  if (f & 0x1000) line += u"SRC ";
  else if (f & 0x2000) line += u"USER ";
  else if (f & kTimecodeFromTime) line += u"TIME ";
  else if (f & kTimecodeFromClock) line += u"SYNC-TIME ";
  char extra[32] = "";
  if (f & kTimecodeUserBits) {
    line += u"UserBits:";
    std::snprintf(extra, sizeof extra, "0x%08X", static_cast<uint32_t>(tc->nExtraCounter));
  } else if (tc->nExtraCounter != frames) {
    line += u"ExtCnt:";
    std::snprintf(extra, sizeof extra, "%d", tc->nExtraCounter);
  }
  line += Utf16(extra);
  if (line.size() > 127) line.resize(127);
  return line;
}
