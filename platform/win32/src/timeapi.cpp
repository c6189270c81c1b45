// Clocks and calendar conversions: the performance counter on
// CLOCK_MONOTONIC in 100-ns counts, tick counts, FILETIME (100-ns units
// since 1 January 1601 UTC) and SYSTEMTIME, and the timer period requests.
#include <sys/prctl.h>

#include <ctime>
#include <map>
#include <mutex>

#include <windows.h>

#include "futex.h"
#include "timeslack.h"

namespace caldre::win32 {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 864000000000;
constexpr int64_t kEpochDiffTicks = 116444736000000000;  // 1601-01-01 to 1970-01-01
constexpr int64_t kDays1601To1970 = 134774;

uint64_t ToU64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME FromU64(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

uint64_t NowFileTime() { return static_cast<uint64_t>(RealtimeNs() / 100 + kEpochDiffTicks); }

void SystemTimeFromTm(const tm& t, WORD ms, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = ms;
}

// The local zone's offset from UTC now, in 100-ns ticks.
int64_t CurrentLocalOffsetTicks() {
  time_t now = time(nullptr);
  tm local;
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
}

// ---- timer period requests ----
struct PeriodRequests {
  std::mutex lock;
  std::map<UINT, int> counts;
  int total = 0;
};

PeriodRequests& Periods() {
  static PeriodRequests* p = new PeriodRequests;
  return *p;
}

std::atomic<uint32_t> g_slackGeneration{0};
std::atomic<bool> g_fineSlack{false};
thread_local uint32_t t_slackGeneration = 0;
thread_local bool t_fineForTimers = false;

constexpr UINT kMaxPeriod = 1000000;

}  // namespace

void ApplyTimerSlackIfChanged() {
  uint32_t generation = g_slackGeneration.load(std::memory_order_acquire);
  if (generation == t_slackGeneration) return;
  t_slackGeneration = generation;
  const bool fine = t_fineForTimers || g_fineSlack.load(std::memory_order_acquire);
  // 0 puts the thread back to its default slack.
  prctl(PR_SET_TIMERSLACK, fine ? 1000UL : 0UL, 0, 0, 0);
}

void UseFineTimerSlack() {
  if (t_fineForTimers) return;
  t_fineForTimers = true;
  t_slackGeneration = g_slackGeneration.load(std::memory_order_acquire);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
}

}  // namespace caldre::win32

using namespace caldre::win32;

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  lpFrequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicNs() / 1000000); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

DWORD timeGetTime() { return static_cast<DWORD>(GetTickCount64()); }

MMRESULT timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < 1 || uPeriod > kMaxPeriod) return TIMERR_NOCANDO;
  PeriodRequests& p = Periods();
  {
    std::lock_guard guard(p.lock);
    ++p.counts[uPeriod];
    if (p.total++ == 0) {
      g_fineSlack.store(true, std::memory_order_release);
      g_slackGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  ApplyTimerSlackIfChanged();
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  PeriodRequests& p = Periods();
  {
    std::lock_guard guard(p.lock);
    auto it = p.counts.find(uPeriod);
    if (it == p.counts.end()) return TIMERR_NOCANDO;
    if (--it->second == 0) p.counts.erase(it);
    if (--p.total == 0) {
      g_fineSlack.store(false, std::memory_order_release);
      g_slackGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  ApplyTimerSlackIfChanged();
  return TIMERR_NOERROR;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) { *lpSystemTimeAsFileTime = FromU64(NowFileTime()); }

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME ft = FromU64(NowFileTime());
  FileTimeToSystemTime(&ft, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  int64_t ns = RealtimeNs();
  time_t seconds = static_cast<time_t>(ns / 1000000000);
  tm local;
  if (!localtime_r(&seconds, &local)) {
    GetSystemTime(lpSystemTime);
    return;
  }
  SystemTimeFromTm(local, static_cast<WORD>((ns / 1000000) % 1000), lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = ToU64(*lpFileTime);
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days1601 = static_cast<int64_t>(v / kTicksPerDay);
  int64_t rest = static_cast<int64_t>(v % kTicksPerDay);
  int64_t year;
  unsigned month, day;
  CivilFromDays(days1601 - kDays1601To1970, &year, &month, &day);
  lpSystemTime->wYear = static_cast<WORD>(year);
  lpSystemTime->wMonth = static_cast<WORD>(month);
  lpSystemTime->wDay = static_cast<WORD>(day);
  lpSystemTime->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
  lpSystemTime->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  lpSystemTime->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  lpSystemTime->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  lpSystemTime->wMilliseconds = static_cast<WORD>(rest / 10000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& st = *lpSystemTime;
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days1601 = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  int64_t ticks = days1601 * kTicksPerDay +
                  ((static_cast<int64_t>(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * kTicksPerSecond +
                  static_cast<int64_t>(st.wMilliseconds) * 10000;
  *lpFileTime = FromU64(static_cast<uint64_t>(ticks));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpLocalFileTime = FromU64(ToU64(*lpFileTime) + static_cast<uint64_t>(CurrentLocalOffsetTicks()));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpFileTime = FromU64(ToU64(*lpLocalFileTime) - static_cast<uint64_t>(CurrentLocalOffsetTicks()));
  return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  uint64_t a = ToU64(*lpFileTime1);
  uint64_t b = ToU64(*lpFileTime2);
  return a < b ? -1 : (a > b ? 1 : 0);
}
