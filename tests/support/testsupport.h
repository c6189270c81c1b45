// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <string>

namespace caldre::test {

// The test program's private scratch folder (created by main, removed at exit).
const std::string& ScratchDir();

// A new empty folder under ScratchDir().
std::string MakeTempDir(const std::string& prefix = "t");

// A TCP port on 127.0.0.1 that was free when asked.
uint16_t FreeLoopbackPort();

// Folder of the test program itself.
std::string ProgramDir();

}  // namespace caldre::test
