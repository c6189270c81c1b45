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

K_TIMECODE FramesToTimecode(int64_t count, double rate, bool dropFrame) {
  K_TIMECODE tc{};
  if (count < 0) {
    tc.eTCFlags = static_cast<eKTimecodeFlags>(kInvalid);
    return tc;
  }
  tc.nExtraCounter = static_cast<INT32>(count);
  int64_t r = std::llround(rate);
  const bool drop = dropFrame && (r == 30 || r == 60) && static_cast<double>(r) - rate >= 0.005;
  uint32_t flags = 0;
  int64_t n = count;
  if (r > 45) {
    flags |= (n & 1) ? 0x300 : 0x100;
    r /= 2;
    n /= 2;
  }
  const int64_t flagRate = r > 45 ? r / 2 : r;
  if (r > 45) flags |= 0x100;
  flags |= flagRate == 24 ? 0x10 : flagRate == 25 ? 0x20 : flagRate == 30 ? 0x40 : 0;
  if (drop && flagRate == 30) flags |= 0x1;
  if (drop) {
    // The drop-frame split of TimecodeFromFrames (at 30 after the pairs).
    const K_TIMECODE split = TimecodeFromFrames(n, static_cast<double>(r), true);
    tc.nHours = split.nHours;
    tc.nMinutes = split.nMinutes;
    tc.nSeconds = split.nSeconds;
    tc.nFrames = split.nFrames;
  } else {
    const int64_t perSecond = r > 0 ? r : 30;
    tc.nFrames = static_cast<INT32>(n % perSecond);
    tc.nSeconds = static_cast<INT32>((n / perSecond) % 60);
    tc.nMinutes = static_cast<INT32>((n / perSecond / 60) % 60);
    tc.nHours = static_cast<INT32>(n / perSecond / 3600);
  }
  tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return tc;
}

K_TIMECODE FramesToTimecodeByDuration(int64_t count, int64_t duration, bool dropFrame) {
  return FramesToTimecode(count, duration > 0 ? 10000000.0 / static_cast<double>(duration) : 0.0, dropFrame);
}

void TimecodeNormalize(K_TIMECODE* tc, double rate) {
  if (!tc || (Flags(*tc) & kInvalid)) return;
  const uint32_t f = Flags(*tc);
  const int32_t count = TimecodeToFrames(tc, rate, -1);
  int r = rate > 0 ? Round(rate) : 0;
  if (r <= 0) r = (f & 0xFF0) && TimecodeFlagsRate(f) ? TimecodeFlagsRate(f) : 30;
  const bool drop = r == 30 && (f & 0x1);
  double x = static_cast<double>(r);
  if (f & 0x300) x *= 2;
  if (drop) x /= 1.001;
  *tc = FramesToTimecode(count, x, drop);
}

int64_t TimecodeToTime(const K_TIMECODE* tc, double rate, int dropMode) {
  if (!tc || (Flags(*tc) & kInvalid)) return -1;
  const uint32_t f = Flags(*tc);
  const int32_t n = TimecodeToFrames(tc, rate, dropMode);
  if (n < 0) return -1;
  int r = Round(rate);
  if (r > 45) r /= 2;
  if (r <= 0) r = (f & 0xFF0) && TimecodeFlagsRate(f) ? TimecodeFlagsRate(f) : 30;
  bool drop;
  if (dropMode < 0 || r != 30) drop = r == 30 && (f & 0x1);
  else drop = dropMode > 0;
  if (rate > 45 || (f & 0x300)) r *= 2;
  const double units = drop ? static_cast<double>(n) * 10000000.0 * 1001.0 / (static_cast<double>(r) * 1000.0)
                            : static_cast<double>(n) * 10000000.0 / static_cast<double>(r);
  return RoundHalfAway(units);
}

namespace {

// Days from 1601-01-01 to the civil date (proleptic Gregorian).
int64_t DaysSince1601(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days1970 = era * 146097 + doe - 719468;
  return days1970 + 134774;  // 1601-01-01 to 1970-01-01
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

int64_t DateTimeToFileTime(const K_DATETIME& dt) {
  const int64_t dayUnits = (static_cast<int64_t>(dt.nHour) * 3600 + static_cast<int64_t>(dt.nMinute) * 60 + dt.nSecond) *
                               10000000 +
                           static_cast<int64_t>(dt.nMilliseconds) * 10000;
  if (dt.nYear == 0 && dt.nMonth == 0 && dt.nDay == 0) return dayUnits;
  int64_t year = dt.nYear, month = dt.nMonth, day = dt.nDay;
  if (year == 0 || month == 0 || day == 0) {
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (year == 0) year = local.tm_year + 1900;
    if (month == 0) month = local.tm_mon + 1;
    if (day == 0) day = local.tm_mday;
  }
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return -1;
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return -1;
  if (dt.nHour < 0 || dt.nHour > 23 || dt.nMinute < 0 || dt.nMinute > 59 || dt.nSecond < 0 || dt.nSecond > 59 ||
      dt.nMilliseconds < 0 || dt.nMilliseconds > 999)
    return -1;
  return DaysSince1601(year, month, day) * 864000000000LL + dayUnits;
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
  return TimecodeToTime(&tc, rate, dropFrame);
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
