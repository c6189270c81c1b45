// The rig of a card test: loaded from JSON text and installed as the
// process's rig (the vendor facades find their cards in it). Header only;
// a test that uses it links the simulated card core.
#pragma once

#include <memory>
#include <string>

#include "simcard/process.h"
#include "simcard/rig.h"

namespace caldre::test {

// Null (and the reason in `error`) when the text does not load; the
// process's rig is then none.
inline std::shared_ptr<simcard::Rig> CardRigInstall(const std::string& json, std::string* error) {
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

}  // namespace caldre::test
