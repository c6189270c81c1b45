// Helpers the command families share beside the parameter getters: waiting
// for a file that someone still writes, and calendar times for the framework.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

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

// The script of OverlayHTMLCallFile: every "%60" in `call` is replaced by
// `item` and every backslash doubled, as designed (the Call
// loadPage('%60') with the Item C:\pages\a.html gives
// loadPage('C:\\pages\\a.html')). The item is a client's text put inside the
// script's string literal, so beyond the doubled backslashes its quotes
// (' " `), "$" (a template literal's substitution), CR, LF, U+2028 and U+2029
// are escaped too: O'Brien.html stays text, never script. Texts are UTF-8.
std::string CallFileScript(std::string_view call, std::string_view item);

// The year, month, day, hour, minute and second of `time`, read as it stands
// (no zone conversion); milliseconds 0.
K_DATETIME DateTimeToKDateTime(std::chrono::system_clock::time_point time);

}  // namespace caldre::host
