// What every card test begins with: a rig from its JSON text made the
// process's rig (the one every card library's facade looks at). Header
// only; a test that uses it links the simulated card core.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "simcard/process.h"
#include "simcard/rig.h"

namespace caldre::test {

// The rig of `json` as the process's rig; null (and a failed expectation
// with the loader's message) when the text does not load.
inline std::shared_ptr<simcard::Rig> RigInstall(const std::string& json) {
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  EXPECT_TRUE(rig) << error;
  simcard::ProcessRigSet(rig);
  return rig;
}

}  // namespace caldre::test
