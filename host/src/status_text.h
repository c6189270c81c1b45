// The text of the status window, as a pure function of what it shows.
#pragma once

#include <cstdint>
#include <string>

#include "engine_server.h"

namespace caldre::host {

// Number with "," between groups of three digits.
std::string FormatThousands(int64_t value);

// The memo's lines, each ended by LF. `memoryBytes` is the working set.
std::string BuildStatusText(const ServerSnapshot& server, uint64_t memoryBytes);

// The process's current working-set size in bytes (0 when not reported).
uint64_t GetProcessMemory();

}  // namespace caldre::host
