// The frame copy's jobs: six jobs of interleaved lines give the bytes of one
// job at every height around a division by six, bottom-up sides included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pictures.h"
#include "video/framecopy.h"

namespace {

using videotest::Bytes;
using videotest::Props;

TEST(CopyFrameJobs, SixJobsEqualOneJob) {
  std::mt19937 gen(11);
  const std::pair<UINT32, UINT32> pairs[] = {{eKXCC_UYVY, eKXCC_YUY2},   {eKXCC_UYVY, eKXCC_v210},
                                             {eKXCC_v210, eKXCC_ARGB32}, {eKXCC_RGB24, eKXCC_HDYC}};
  for (int h : {1079, 1080, 1081}) {
    for (const auto& [from, to] : pairs) {
      // Bottom-up RGB on the RGB side (positive height).
      K_VID_PROPS s = Props(from, 96, h), d = Props(to, 96, h);
      std::vector<uint8_t> src(static_cast<size_t>(Bytes(s)));
      for (auto& b : src) b = static_cast<uint8_t>(gen());
      std::vector<uint8_t> one(static_cast<size_t>(Bytes(d)), 0), six(one.size(), 0);
      ASSERT_EQ(video::CopyFrameCC(src.data(), one.data(), &s, &d, 1), S_OK);
      ASSERT_EQ(video::CopyFrameCC(src.data(), six.data(), &s, &d, 6), S_OK);
      EXPECT_EQ(one, six) << h;
    }
  }
}

}  // namespace
