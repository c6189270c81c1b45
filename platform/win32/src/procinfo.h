// Internal: facts about processes that outlive a pid - the start time that
// tells a process from a later one with the same pid, liveness, and pidfds.
#pragma once

#include <cstdint>

namespace caldre::win32 {

// The calling process's id and start time (clock ticks since boot, as in
// /proc/<pid>/stat), read once per process.
uint32_t SelfPid();
uint64_t SelfStartTime();

// The start time of a process, or 0 when it does not exist or has ended
// (a zombie counts as ended).
uint64_t ProcessStartTime(uint32_t pid);

// True while the process `pid` that started at `start` runs.
bool ProcessAlive(uint32_t pid, uint64_t start);

// A pidfd of the process (close-on-exec), or -1 with errno set.
int PidfdOpen(uint32_t pid);

// True when the pidfd's process has ended (the descriptor is readable).
bool PidfdEnded(int fd);

}  // namespace caldre::win32
