// The frame copy's jobs: six jobs (bands of lines) give the bytes of one job
// at every height around a division by six, bottom-up sides, sides of
// different heights and top-down sides marked by negative row bytes
// included; and the job runner under them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "pictures.h"
#include "video/framecopy.h"
#include "video/jobs.h"

namespace {

using videotest::Bytes;
using videotest::Props;

TEST(CopyFrameJobs, SixJobsEqualOneJob) {
  std::mt19937 gen(11);
  struct Case {
    UINT32 from, to;
    int32_t sh, dh;      // heights as stored (positive RGB: bottom-up)
    bool dstNegativeStep;  // destination rows top-down by a negative row step
  };
  std::vector<Case> cases;
  for (int h : {1079, 1080, 1081}) {
    // Bottom-up RGB on the RGB side (positive height).
    cases.push_back({eKXCC_UYVY, eKXCC_YUY2, h, h, false});
    cases.push_back({eKXCC_UYVY, eKXCC_v210, h, h, false});
    cases.push_back({eKXCC_v210, eKXCC_ARGB32, h, h, false});
    cases.push_back({eKXCC_RGB24, eKXCC_HDYC, h, h, false});
  }
  // Sides of different heights: the common lines, the same displayed lines
  // on both sides (a bottom-up side counts from its top).
  cases.push_back({eKXCC_UYVY, eKXCC_YUY2, 1081, 1079, false});
  cases.push_back({eKXCC_UYVY, eKXCC_ARGB32, 1079, 1085, false});
  cases.push_back({eKXCC_RGB24, eKXCC_UYVY, 1085, 1080, false});
  cases.push_back({eKXCC_UYVY, eKXCC_ARGB32, 1080, 1080, true});
  for (const Case& c : cases) {
    K_VID_PROPS s = Props(c.from, 96, c.sh), d = Props(c.to, 96, c.dh);
    std::vector<uint8_t> src(static_cast<size_t>(Bytes(s)));
    for (auto& b : src) b = static_cast<uint8_t>(gen());
    std::vector<uint8_t> one(static_cast<size_t>(Bytes(d)), 0), six(one.size(), 0);
    if (c.dstNegativeStep) d.nRowBytes = -d.nRowBytes;
    ASSERT_EQ(video::CopyFrameCC(src.data(), one.data(), &s, &d, 1), S_OK);
    ASSERT_EQ(video::CopyFrameCC(src.data(), six.data(), &s, &d, 6), S_OK);
    EXPECT_EQ(one, six) << c.sh << " -> " << c.dh << " " << c.from << " -> " << c.to;
  }
}

// Every job runs exactly once, whatever thread takes it, and the answer is
// the first failure in job order.
TEST(RunJobs, EachJobOnceFirstFailureInJobOrder) {
  struct Case {
    int count;
    int failA, failB;  // jobs that fail (-1 none); A answers E_FAIL, B E_OUTOFMEMORY
    HRESULT expected;
  };
  const Case cases[] = {
      {1, -1, -1, S_OK},          {2, -1, -1, S_OK},           {6, -1, -1, S_OK},
      {64, -1, -1, S_OK},         {6, 5, 3, E_OUTOFMEMORY},    {6, 0, 4, E_FAIL},
      {2, 1, -1, E_FAIL},         {64, 40, 63, E_FAIL},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.count));
    const HRESULT hr = video::RunJobs(c.count, [&](int job) -> HRESULT {
      runs[static_cast<size_t>(job)].fetch_add(1);
      if (job == c.failA) return E_FAIL;
      if (job == c.failB) return E_OUTOFMEMORY;
      return S_OK;
    });
    EXPECT_EQ(hr, c.expected) << c.count;
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << c.count << " job " << i;
  }
}

// Jobs really run beside the caller: job 0 (the caller's) waits until every
// other job has started, which only helpers on the pool can do. And a call
// returns as soon as its jobs are done, however many helpers arrive later.
TEST(RunJobs, HelpersRunBesideTheCaller) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    const HRESULT hr = video::RunJobs(4, [&](int job) -> HRESULT {
      started.fetch_add(1);
      if (job == 0) {
        for (int n = started.load(); n < 4; n = started.load()) started.wait(n);
      } else {
        started.notify_all();
      }
      return S_OK;
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(started.load(), 4);
  }
}

}  // namespace
