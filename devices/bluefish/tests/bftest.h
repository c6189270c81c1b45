// What the Bluefish444 plug-in's tests share: COM entered once per process
// and the test's rig installed as the process's (a rig that does not load
// fails the test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <objbase.h>

#include "cardrig.h"

namespace bf::test {

inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline std::shared_ptr<simcard::Rig> Install(const std::string& json) {
  std::string error;
  std::shared_ptr<simcard::Rig> rig = caldre::test::CardRigInstall(json, &error);
  EXPECT_TRUE(rig) << error;
  return rig;
}

}  // namespace bf::test
