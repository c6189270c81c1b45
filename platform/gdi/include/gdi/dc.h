// Device-context records for the layers beside GDI (platform/gl keeps the
// pixel format of a window here). Not for engine code.
#pragma once

#include <windows.h>

#include <memory>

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

// The font selected into the context: its handle and the font object that
// the context keeps alive (both null while the stock font is selected).
// False (ERROR_INVALID_HANDLE) for no valid device context.
bool DcFontGet(HDC hdc, HGDIOBJ* handle, std::shared_ptr<const void>* font);
// Selects a font (handle and object) into the context; *previous receives
// the handle selected before (null: the stock font). False
// (ERROR_INVALID_HANDLE) for no valid device context.
bool DcFontSelect(HDC hdc, HGDIOBJ handle, std::shared_ptr<const void> font, HGDIOBJ* previous);

}  // namespace caldre::gdi
