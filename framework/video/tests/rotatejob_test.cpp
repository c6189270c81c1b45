// The rotate-by-90 conversion's plane jobs, run on the system thread pool
// as the conversion runs them and awaited through their done events.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <windows.h>

#include <win32/thread.h>

#include "video/rotatejob.h"

namespace {

// A plane of w x h distinct samples.
std::vector<uint8_t> Numbered(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i + 1);
  return p;
}

// The quarter turn the rotation's angle and shift give on the warp's pixel
// grid (destination h wide, w high): +90 takes source (x, y) to (y, w - x),
// so the first destination row lies outside the source (0) and source
// column 0 falls past the last row; -90 takes it to (h - y, x), the first
// destination column 0 and source row 0 past the last column.
std::vector<uint8_t> Turned(const uint8_t* s, int w, int h, int step, bool plus90) {
  std::vector<uint8_t> d(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int dx = plus90 ? y : h - y, dy = plus90 ? w - x : x;
      if (dx < h && dy < w) d[static_cast<size_t>(dy) * h + dx] = s[static_cast<size_t>(y) * step + x];
    }
  return d;
}

void RunOnPool(LPTHREAD_START_ROUTINE run, video::RotateJob* job) {
  ASSERT_TRUE(job->DoneEventCreate());
  ASSERT_TRUE(QueueUserWorkItem(run, job, 0));
  ASSERT_EQ(WaitForSingleObject(job->done, 10000), WAIT_OBJECT_0);
}

// A progressive job turns the whole plane a quarter, one way for each flag
// (the resize at equal sizes a copy into the intermediate plane); odd sizes
// on both axes.
TEST(RotateJob, TurnsThePlaneAQuarterEachWay) {
  const int w = 7, h = 5;
  const std::vector<uint8_t> src = Numbered(w, h);
  std::vector<uint8_t> results[2];
  for (bool plus90 : {true, false}) {
    SCOPED_TRACE(plus90);
    std::vector<uint8_t> mid(src.size(), 0), dst(src.size(), 0);
    video::RotateJob job;
    job.source = src.data();
    job.intermediate = mid.data();
    job.destination = dst.data();
    job.sourceSize = {w, h};
    job.intermediateSize = {w, h};
    job.sourceStep = w;
    job.resizeSourceRect = {0, 0, w, h};
    job.rotateSourceRect = {0, 0, w, h};
    job.destinationRect = {0, 0, h, w};
    job.plus90 = plus90;
    RunOnPool(&video::RotateJobRun, &job);
    EXPECT_EQ(mid, src);
    EXPECT_EQ(dst, Turned(src.data(), w, h, w, plus90));
    results[plus90] = dst;
  }
  EXPECT_NE(results[0], results[1]);
  // A job without a done event still runs.
  std::vector<uint8_t> mid(src.size()), dst(src.size(), 0);
  video::RotateJob job;
  job.source = src.data();
  job.intermediate = mid.data();
  job.destination = dst.data();
  job.sourceSize = job.intermediateSize = {w, h};
  job.sourceStep = w;
  job.resizeSourceRect = job.rotateSourceRect = {0, 0, w, h};
  job.destinationRect = {0, 0, h, w};
  job.plus90 = true;
  EXPECT_EQ(video::RotateJobRun(&job), 0u);
  EXPECT_EQ(dst, results[1]);
}

// Field jobs turn each field of an interlaced plane into the same field of
// the destination, with the resize into every second intermediate line or,
// without the resize flag, straight from the source field.
TEST(RotateJob, FieldJobsKeepTheFieldsApart) {
  const int w = 6, h = 8, fh = h / 2;  // two fields of 6 x 4
  const std::vector<uint8_t> src = Numbered(w, h);
  for (bool plus90 : {true, false}) {
    for (bool resize : {false, true}) {
      SCOPED_TRACE(testing::Message() << "plus90 " << plus90 << " resize " << resize);
      std::vector<uint8_t> mid(src.size(), 0), dst(src.size(), 0);  // destination: 4 wide x 12 high
      video::RotateJob jobs[2];
      for (int f = 0; f < 2; ++f) {
        video::RotateJob& j = jobs[f];
        j.source = src.data() + f * w;
        j.intermediate = mid.data() + f * w;
        j.destination = dst.data() + f * fh;
        j.sourceSize = {w, fh};
        j.intermediateSize = {w, fh};
        j.sourceStep = 2 * w;
        j.resizeSourceRect = j.rotateSourceRect = {0, 0, w, fh};
        j.destinationRect = {0, 0, fh, w};
        j.plus90 = plus90;
        j.resize = resize;
        ASSERT_TRUE(j.DoneEventCreate());
        ASSERT_TRUE(QueueUserWorkItem(&video::RotateFieldJobRun, &j, 0));
      }
      HANDLE done[2] = {jobs[0].done, jobs[1].done};
      ASSERT_EQ(WaitForMultipleObjects(2, done, TRUE, 10000), WAIT_OBJECT_0);
      // Without the resize the source field itself was turned.
      EXPECT_EQ(mid, resize ? src : std::vector<uint8_t>(src.size(), 0));
      for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        // The field as its own plane, and the destination field it became.
        std::vector<uint8_t> got(static_cast<size_t>(w) * fh);
        for (int y = 0; y < w; ++y)
          for (int x = 0; x < fh; ++x) got[static_cast<size_t>(y) * fh + x] = dst[static_cast<size_t>(y) * 2 * fh + f * fh + x];
        EXPECT_EQ(got, Turned(src.data() + f * w, w, fh, 2 * w, plus90));
      }
    }
  }
}

}  // namespace
