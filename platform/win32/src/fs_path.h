// Internal: Windows paths on the Linux file system, shared by the file and
// shell-folder functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "win32/base.h"

namespace caldre::win32::fspath {

// A Windows path as the OS takes it: UTF-16 to UTF-8 (nametext.h), '\' to
// '/'. A "\\?\" prefix is dropped. Returns ERROR_SUCCESS, or
// ERROR_PATH_NOT_FOUND for a null or empty path.
DWORD ToPosix(LPCWSTR path, std::string* out);

// The path of an existing file or folder whose name differs from `path`
// only in case, component by component; `path` itself when it exists or when
// nothing matches (the unmatched rest is kept as given). Among several names
// that match, the exact one wins, else the first in byte order.
std::string ResolveCase(const std::string& path);

// The folder part ("." for a bare name, "/" for the root) and the last
// component of a path (trailing separators ignored).
std::string Parent(const std::string& path);
std::string Leaf(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);

// Win32 error for a failed call on `path`: ENOENT becomes
// ERROR_FILE_NOT_FOUND when the folder exists and ERROR_PATH_NOT_FOUND when
// it does not; other values map as Win32ErrorFromErrno does.
DWORD ErrorFor(int err, const std::string& path);

// Creates a folder and its missing parents (mode 0777 less the umask, or
// `mode`). Components that exist under another case are used as they are.
// Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS when the folder existed, or the
// failure.
DWORD MakeDirs(const std::string& path, mode_t mode = 0777);

// Attributes Windows would show for an entry (see docs/files.md).
DWORD Attributes(const struct stat& st, const std::string& name);
bool IsReadOnly(const struct stat& st);

// FILETIME value (100-ns units since 1601) of a POSIX time.
uint64_t FileTimeOf(const struct timespec& ts);
inline FILETIME ToFileTime(uint64_t t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// UTF-8 path -> UTF-16 text.
std::u16string ToWide(const std::string& s);

// Copies `text` and a terminator into buf when it fits (nBuffer counts
// characters with the terminator): returns the length without terminator;
// otherwise returns the size needed with the terminator and leaves buf alone.
DWORD PutString(const std::u16string& text, DWORD nBuffer, LPWSTR buf);

}  // namespace caldre::win32::fspath
