// The process's rig: the one set of simulated cards every module of a
// process sees (the vendor facades scan it for their cards), so that an
// output of one module's card can be cabled to an input of another's.
//
// On first use it is loaded from the JSON file that CALDRE_SIMCARD_RIG names
// (docs/simcard.md); without the variable, or when the file does not load
// (the reason goes to the debugger output once), there is no rig and every
// facade finds no card. Tests install their own with ProcessRigSet.
#pragma once

#include <memory>

#include "simcard/rig.h"

namespace simcard {

// The rig of the process (null: no cards). The holder keeps it alive while
// a facade uses it, even when another is installed meanwhile.
std::shared_ptr<Rig> ProcessRig();
// Installs `rig` as the process's rig (null: none; the environment is not
// read again).
void ProcessRigSet(std::shared_ptr<Rig> rig);

}  // namespace simcard
