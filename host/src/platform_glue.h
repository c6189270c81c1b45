// The few platform services the host's start-up needs, in one place.
#pragma once

#include <string>

namespace caldre::host {

// The system's common application-data folder, with a trailing "/".
std::string GetSystemProgramDataDir();
// The engine's data folder: <common application data>/Brisvane/Quellstage/engine/
std::string EngineFolder();
// Full path of the running program.
std::string ProgramPath();

}  // namespace caldre::host
