// Helpers the command families share beside the parameter getters: waiting
// for a file that someone still writes, and calendar times for the framework.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <windows.h>

#include <typelib/types.h>

namespace caldre::host {

// True as soon as the existing file at `path` can be opened for reading while
// nobody holds it open for writing; every failed try is followed by a pause of
// 200 ms; false after the 20th failure (about 4 s). A missing file counts as a
// failed try.
bool IsFileUnlocked(const std::string& path);
// The same with the number of tries and the pause after a failed try given.
bool IsFileUnlocked(const std::string& path, int tries, const std::function<void()>& pause);

// One try: the file opens for reading and is not open for writing anywhere.
// Where the file system cannot tell (no lease for this file), a file that
// opens for reading counts as unlocked.
bool FileOpensUnshared(const std::string& path);

// The year, month, day, hour, minute and second of `time`, read as it stands
// (no zone conversion); milliseconds 0.
K_DATETIME DateTimeToKDateTime(std::chrono::system_clock::time_point time);

}  // namespace caldre::host
