// Device-context records for the layers beside GDI (platform/gl keeps the
// pixel format of a window here). Not for engine code.
#pragma once

#include <windows.h>

namespace caldre::gdi {

// True when hdc is a device context whose window still exists (the screen's
// context always is). Sets ERROR_INVALID_HANDLE otherwise.
bool DcIsValid(HDC hdc);

// The pixel format number set on the context's window, 0 when none; -1 (with
// ERROR_INVALID_HANDLE) when hdc is no valid device context.
int DcPixelFormatGet(HDC hdc);

// Sets the pixel format number of the context's window. As on Windows a
// window's pixel format is set once: setting the same number again succeeds,
// another number fails with ERROR_INVALID_PIXEL_FORMAT. ERROR_INVALID_HANDLE
// for a value that is no valid device context, ERROR_INVALID_PARAMETER for a
// number below 1.
bool DcPixelFormatSet(HDC hdc, int format);

}  // namespace caldre::gdi
