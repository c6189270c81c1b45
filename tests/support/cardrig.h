// What the card tests share: a rig of simulated cards installed as the
// process's rig from JSON text, and the fixture that removes it after each
// test. Header only: a test that uses it links the simulated card core.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "simcard/process.h"
#include "simcard/rig.h"

namespace caldre::test {

// The rig of `json` as the process's rig (a text the core refuses fails
// the test and installs none).
inline std::shared_ptr<simcard::Rig> RigInstall(const std::string& json) {
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  EXPECT_TRUE(rig) << error;
  simcard::ProcessRigSet(rig);
  return rig;
}

// No process rig after each test.
class CardRigTest : public ::testing::Test {
 protected:
  void TearDown() override { simcard::ProcessRigSet(nullptr); }
};

}  // namespace caldre::test
