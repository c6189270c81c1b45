// The GDI subset this system runs on. Engine code includes <wingdi.h> after
// <windows.h>, as it would on Windows.
//
// There is no display. A device context stands for a window (or, for a
// null window, the screen) and carries what is set on that window: its
// pixel format. Drawing through device contexts, fonts and bitmaps are not
// here yet (they come with the text layout); the OpenGL functions that work
// on device contexts (pixel formats, WGL) come from platform/gl, whose
// header is included below when that library is linked.
#pragma once

#include <windows.h>

// The window's device context: the same value for every call on one window
// (every window behaves as if its class had CS_OWNDC), so what is set on it
// (the pixel format) stays with the window. A null window gives the screen's
// context. Null with ERROR_INVALID_WINDOW_HANDLE for a window that does not
// exist. Any thread may ask for and use a window's context.
HDC GetDC(HWND hWnd);
// 1 when the context belongs to the window (nothing is freed: the context
// lives as long as its window), else 0.
int ReleaseDC(HWND hWnd, HDC hDC);
// The window of a context; null for the screen's context and for a value
// that is no device context (ERROR_INVALID_HANDLE).
HWND WindowFromDC(HDC hDC);

#if __has_include("gl/wgl.h")
#include "gl/wgl.h"
#endif
