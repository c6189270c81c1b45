#include "ipp/cpu.h"

#include <gtest/gtest.h>

namespace {

TEST(SimdLevel, LevelsStartWithTheScalarRowAndIncludeTheOneInUse) {
  const auto levels = ipp::SimdLevelsAvailable();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), ipp::Simd::C);
  bool found = false;
  for (auto l : levels) found = found || l == ipp::SimdLevel();
  EXPECT_TRUE(found) << ipp::SimdName(ipp::SimdLevel());
}

TEST(SimdLevel, ScopedLevelIsCappedByTheProcessorAndRestored) {
  const ipp::Simd before = ipp::SimdLevel();
  {
    ipp::ScopedSimdLevel scalar(ipp::Simd::C);
    EXPECT_EQ(ipp::SimdLevel(), ipp::Simd::C);
    ipp::ScopedSimdLevel top(ipp::Simd::AVX2);
    EXPECT_EQ(ipp::SimdLevel(), ipp::SimdLevelsAvailable().back());
  }
  EXPECT_EQ(ipp::SimdLevel(), before);
}

}  // namespace
