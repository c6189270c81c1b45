// Scheduled entries on a replaced clock: the playlist class linked in (its
// clock is this program's), its entries made by the composer module from a
// manifest beside the program. Each read of the clock moves it on by a
// fixed step, so the wall clock passes a start time while frames play.
#include <cstdlib>
#include <ctime>

#include "playlist.h"
#include "playlisttest.h"

using namespace pltest;

namespace {

std::atomic<int64_t> g_now{0};
std::atomic<int64_t> g_step{0};
int64_t SteppingClock() { return g_now.fetch_add(g_step.load()); }

// A UTC calendar time as a file time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (static_cast<int64_t>(timegm(&t)) * 10000000) + 116444736000000000LL;
}

struct Zone {
  explicit Zone(const char* name) {
    setenv("TZ", name, 1);
    tzset();
  }
  ~Zone() {
    setenv("TZ", "UTC", 1);
    tzset();
    playlist::PlaylistClockSet(nullptr);
  }
};

CComPtr<IUnknown> MakeList() {
  CComObject<playlist::CKPlaylist>* p = nullptr;
  EXPECT_EQ(CComObject<playlist::CKPlaylist>::CreateInstance(&p), S_OK);
  return CComPtr<IUnknown>(p ? p->GetUnknown() : nullptr);
}

// The position of the first frame of the scheduled entry's run (its frame
// 0 after the first entry's frames), -1 without one.
int CutAt(const std::vector<int64_t>& n, size_t from = 1) {
  for (size_t k = from; k < n.size(); ++k)
    if (n[k] == 0 && n[k - 1] != 24) return static_cast<int>(k);
  return -1;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
};

}  // namespace

// The local conversion of the clock follows the zone.
TEST_F(ScheduleTest, LocalWallClock) {
  struct Case {
    const char* zone;
    int64_t utc;
    K_DATETIME local;
  } cases[] = {
      {"Europe/Berlin", Utc(2024, 3, 31, 0, 59, 59), {2024, 3, 31, 1, 59, 59, 0}},
      {"Europe/Berlin", Utc(2024, 3, 31, 1, 0, 0), {2024, 3, 31, 3, 0, 0, 0}},
      {"Europe/Berlin", Utc(2024, 10, 27, 0, 30, 0), {2024, 10, 27, 2, 30, 0, 0}},
      {"Europe/Berlin", Utc(2024, 10, 27, 1, 30, 0), {2024, 10, 27, 2, 30, 0, 0}},
      {"Asia/Kolkata", Utc(2024, 5, 1, 14, 30, 0), {2024, 5, 1, 20, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    Zone zone(c.zone);
    EXPECT_EQ(playlist::LocalWallClock(c.utc), DateTimeToFileTime(c.local));
  }
}

// Berlin, spring forward: 02:30 never shows on the clock, which jumps from
// 01:59:59 to 03:00; the entry scheduled at 02:30 cuts in at the jump.
TEST_F(ScheduleTest, BerlinSkippedHour) {
  Zone zone("Europe/Berlin");
  g_now = Utc(2024, 3, 31, 0, 59, 58);
  g_step = 1000000;  // 0.1 s a read
  playlist::PlaylistClockSet(&SteppingClock);
  PlaylistUnderTest t(MakeList());
  ASSERT_EQ(t.Add("h264.mov"), S_OK);
  CComPtr<IKItem> timed;
  ASSERT_EQ(t.Add("odd.mov", u"", &timed), S_OK);
  K_DATETIME at{0, 0, 0, 2, 30, 0, 0};
  ASSERT_EQ(timed->ItemStartTimeSet(&at, eKST_Specified), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<int64_t> n = Numbers(t.out->Frames());
  const int cut = CutAt(n);
  ASSERT_GT(cut, 5);
  EXPECT_LT(cut, 99);
  EXPECT_EQ(std::vector<int64_t>(n.begin() + cut, n.end()), Span(0, 24));
}

// Berlin, fall back: 02:30 shows twice; the entry starts once. Kolkata (no
// daylight saving): a dated start at 20:00 local starts at 14:30 UTC.
TEST_F(ScheduleTest, BerlinRepeatedHourAndKolkata) {
  {
    Zone zone("Europe/Berlin");
    g_now = Utc(2024, 10, 27, 0, 29, 0);
    g_step = 60 * 10000000LL;  // a minute a read
    playlist::PlaylistClockSet(&SteppingClock);
    PlaylistUnderTest t(MakeList());
    ASSERT_EQ(t.Set(u"loop", u"true"), S_OK);
    ASSERT_EQ(t.Add("h264.mov"), S_OK);
    CComPtr<IKItem> timed;
    ASSERT_EQ(t.Add("odd.mov", u"", &timed), S_OK);
    K_DATETIME at{0, 0, 0, 2, 30, 0, 0};
    ASSERT_EQ(timed->ItemStartTimeSet(&at, eKST_Specified), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    // The cut, the timed entry, the first entry whole twice (200 minutes:
    // past the second 02:30), then stop.
    ASSERT_TRUE(t.events->WaitFor("EOL/loop", 2));
    t.file->FilePlayStop(0);
    const std::vector<int64_t> n = Numbers(t.out->Frames());
    const int cut = CutAt(n);
    ASSERT_GE(cut, 1);
    ASSERT_GE(n.size(), static_cast<size_t>(cut) + 25 + 100 + 25);
    EXPECT_EQ(std::vector<int64_t>(n.begin() + cut, n.begin() + cut + 25), Span(0, 24));
    EXPECT_EQ(std::vector<int64_t>(n.begin() + cut + 25, n.begin() + cut + 125), Span(0, 99));
  }
  {
    Zone zone("Asia/Kolkata");
    g_now = Utc(2024, 5, 1, 14, 29, 58);
    g_step = 1000000;
    playlist::PlaylistClockSet(&SteppingClock);
    PlaylistUnderTest t(MakeList());
    ASSERT_EQ(t.Add("h264.mov"), S_OK);
    CComPtr<IKItem> timed;
    ASSERT_EQ(t.Add("odd.mov", u"", &timed), S_OK);
    K_DATETIME at{2024, 5, 1, 20, 0, 0, 0};
    ASSERT_EQ(timed->ItemStartTimeSet(&at, eKST_Specified), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
    const std::vector<int64_t> n = Numbers(t.out->Frames());
    const int cut = CutAt(n);
    ASSERT_GT(cut, 5);
    EXPECT_EQ(std::vector<int64_t>(n.begin() + cut, n.end()), Span(0, 24));
  }
}

// A break placed by clock time (a time of day) cuts into the entry playing
// when the clock reaches it: the content gives way at that frame, the break
// plays whole, and the content goes on with the frame it gave way at; every
// picture once, the time line without a gap, the entry's end after all.
TEST_F(ScheduleTest, BreakByClockTime) {
  Zone zone("UTC");
  g_now = Utc(2024, 5, 1, 11, 59, 59);
  g_step = 1000000;  // 0.1 s a read
  playlist::PlaylistClockSet(&SteppingClock);
  PlaylistUnderTest t(MakeList());
  CComPtr<IKItem> entry;
  ASSERT_EQ(t.Add("h264.mov", u"", &entry), S_OK);
  CComPtr<IKItem> brk;
  ASSERT_EQ(CComQIPtr<IKBreaks>(entry)->BreaksAdd(0, nullptr, Media("odd.mov"), nullptr, &brk), S_OK);
  K_DATETIME at{0, 0, 0, 12, 0, 1, 0};
  ASSERT_EQ(brk->ItemStartTimeSet(&at, eKST_Specified), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<Got> f = t.out->Frames();
  const std::vector<int64_t> n = Numbers(f);
  int cut = -1;
  for (size_t k = 1; k < n.size(); ++k)
    if (n[k] == 0) {
      cut = static_cast<int>(k);
      break;
    }
  ASSERT_GT(cut, 0) << "no break";
  ASSERT_LT(cut, 100);
  std::vector<int64_t> expected = Span(0, cut - 1);
  for (int64_t k : Span(0, 24)) expected.push_back(k);
  for (int64_t k : Span(cut, 99)) expected.push_back(k);
  EXPECT_EQ(n, expected);
  for (size_t k = 1; k < f.size(); ++k) EXPECT_EQ(f[k].start, f[k - 1].end) << k;
}
