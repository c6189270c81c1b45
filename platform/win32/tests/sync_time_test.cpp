// Clocks and FILETIME/SYSTEMTIME conversions (TZ=UTC from the test main).
#include <sys/prctl.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

uint64_t U64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME Ft(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

int64_t ClockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct DateCase {
  uint64_t fileTime;
  SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
};

// Known instants, with their days of the week.
const DateCase kDates[] = {
    {0ULL, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {125963012967890000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},
    {137919572470000000ULL, {2038, 1, 2, 19, 3, 14, 7, 0}},
    {157520160000010000ULL, {2100, 3, 1, 1, 0, 0, 0, 1}},
    {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},
    {9223149887999990000ULL, {30827, 12, 5, 31, 23, 59, 59, 999}},
};

TEST(FileTimes, KnownDatesBothWays) {
  for (const DateCase& c : kDates) {
    SYSTEMTIME st{};
    FILETIME ft = Ft(c.fileTime);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.fileTime;
    EXPECT_EQ(st.wYear, c.st.wYear) << c.fileTime;
    EXPECT_EQ(st.wMonth, c.st.wMonth) << c.fileTime;
    EXPECT_EQ(st.wDay, c.st.wDay) << c.fileTime;
    EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek) << c.fileTime;
    EXPECT_EQ(st.wHour, c.st.wHour) << c.fileTime;
    EXPECT_EQ(st.wMinute, c.st.wMinute) << c.fileTime;
    EXPECT_EQ(st.wSecond, c.st.wSecond) << c.fileTime;
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds) << c.fileTime;
    FILETIME back{};
    SYSTEMTIME in = c.st;
    in.wDayOfWeek = 6;  // ignored on input
    ASSERT_TRUE(SystemTimeToFileTime(&in, &back)) << c.fileTime;
    EXPECT_EQ(U64(back), c.fileTime);
  }
  // Below a millisecond is cut, not rounded.
  SYSTEMTIME st{};
  FILETIME ft = Ft(116444736000000000ULL + 9999);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(FileTimes, InvalidValuesAreRefused) {
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0},  {30828, 1, 0, 1, 0, 0, 0, 0},   {2021, 13, 0, 1, 0, 0, 0, 0},
      {2021, 0, 0, 1, 0, 0, 0, 0},    {2021, 2, 0, 29, 0, 0, 0, 0},   {1900, 2, 0, 29, 0, 0, 0, 0},
      {2021, 4, 0, 31, 0, 0, 0, 0},   {2021, 4, 0, 0, 0, 0, 0, 0},    {2021, 4, 0, 1, 24, 0, 0, 0},
      {2021, 4, 0, 1, 0, 60, 0, 0},   {2021, 4, 0, 1, 0, 0, 60, 0},   {2021, 4, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  FILETIME tooLarge = Ft(0x8000000000000000ULL);
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // 2000 was a leap year, 1900 was not (above), 2024 is.
  const SYSTEMTIME leap = {2024, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(FileTimes, Compare) {
  const struct {
    uint64_t a, b;
    LONG result;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {0x100000000ULL, 0xFFFFFFFFULL, 1}, {0, 0x7FFFFFFFFFFFFFFFULL, -1}};
  for (const auto& c : cases) {
    FILETIME a = Ft(c.a), b = Ft(c.b);
    EXPECT_EQ(CompareFileTime(&a, &b), c.result) << c.a << " " << c.b;
  }
}

// Local conversions use the zone's offset now, whatever the date given.
TEST(FileTimes, LocalConversionsFollowTheZone) {
  struct Zone {
    const char* tz;
    int64_t offsetSeconds;
  };
  const Zone zones[] = {{"UTC", 0}, {"EST5", -5 * 3600}, {"<+0530>-5:30", 5 * 3600 + 1800}};
  const uint64_t instant = 125963012967890000ULL;
  for (const Zone& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    FILETIME utc = Ft(instant), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(static_cast<int64_t>(U64(local) - instant), z.offsetSeconds * 10000000) << z.tz;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(U64(back), instant) << z.tz;

    SYSTEMTIME st{}, stLocal{};
    GetSystemTime(&st);
    GetLocalTime(&stLocal);
    FILETIME a{}, b{};
    SystemTimeToFileTime(&st, &a);
    SystemTimeToFileTime(&stLocal, &b);
    int64_t diff = static_cast<int64_t>(U64(b) - U64(a)) - z.offsetSeconds * 10000000;
    EXPECT_LT(diff < 0 ? -diff : diff, 600000000) << z.tz << ": local time is the zone's time";
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

// The counter is CLOCK_MONOTONIC in 100-ns units; the tick counts and the
// system time read the same clocks as the system does.
TEST(Clocks, ReadTheSystemClocks) {
  LARGE_INTEGER freq, qpc;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  EXPECT_EQ(freq.QuadPart, 10000000);
  for (int i = 0; i < 100; ++i) {
    int64_t before = ClockNs(CLOCK_MONOTONIC) / 100;
    ASSERT_TRUE(QueryPerformanceCounter(&qpc));
    int64_t after = ClockNs(CLOCK_MONOTONIC) / 100;
    ASSERT_GE(qpc.QuadPart, before);
    ASSERT_LE(qpc.QuadPart, after);

    uint64_t msBefore = static_cast<uint64_t>(ClockNs(CLOCK_MONOTONIC) / 1000000);
    ULONGLONG tick = GetTickCount64();
    DWORD tick32 = GetTickCount();
    DWORD mm = timeGetTime();
    uint64_t msAfter = static_cast<uint64_t>(ClockNs(CLOCK_MONOTONIC) / 1000000);
    ASSERT_GE(tick, msBefore);
    ASSERT_LE(tick, msAfter);
    ASSERT_LE(static_cast<DWORD>(tick32 - static_cast<DWORD>(msBefore)), static_cast<DWORD>(msAfter - msBefore));
    ASSERT_LE(static_cast<DWORD>(mm - static_cast<DWORD>(msBefore)), static_cast<DWORD>(msAfter - msBefore));

    int64_t wallBefore = ClockNs(CLOCK_REALTIME) / 100 + 116444736000000000LL;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    int64_t wallAfter = ClockNs(CLOCK_REALTIME) / 100 + 116444736000000000LL;
    ASSERT_GE(static_cast<int64_t>(U64(ft)), wallBefore);
    ASSERT_LE(static_cast<int64_t>(U64(ft)), wallAfter);
  }
}

// A period request lowers the timer slack of waiting threads; the last end
// restores the default. Requests are counted.
TEST(Clocks, TimerPeriodRequests) {
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
  EXPECT_EQ(timeEndPeriod(3), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "no matching begin";
  const long defaultSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000);
  long otherSlack = 0;
  std::thread other([&] {
    Sleep(1);  // a timed wait applies the request on this thread
    otherSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  });
  other.join();
  EXPECT_EQ(otherSlack, 1000);
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000) << "one request is still active";
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), defaultSlack);
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

}  // namespace
