// The calling thread's last-error value.
#pragma once

#include "win32/base.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

namespace caldre::win32 {
// Maps a POSIX errno value to the Win32 error code Windows reports for the
// same condition (ERROR_GEN_FAILURE when there is no closer match).
DWORD Win32ErrorFromErrno(int err);
// Sets the last error from errno and returns the Win32 code.
DWORD SetLastErrorFromErrno(int err);
}  // namespace caldre::win32
