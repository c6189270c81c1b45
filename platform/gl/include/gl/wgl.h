// The WGL subset: pixel formats of windows and OpenGL rendering contexts,
// over EGL on Mesa. Included by <wingdi.h> when platform/gl is linked.
//
// Nothing is presented: contexts are current without a surface and draw
// into framebuffer objects. All contexts of the process live on one EGL
// display (Mesa's surfaceless platform, llvmpipe on machines without a
// GPU), so any two can share their objects. Contexts are desktop OpenGL in
// the compatibility profile: 4.5 is asked for, any version the driver gives
// is accepted here, and what the renderer needs of it (2.1 with framebuffer
// objects) is checked by the renderer when it loads the entry points.
//
// A context that is still current on a thread when the thread ends is
// released then (it stays alive until wglDeleteContext).
#pragma once

#include <windows.h>

// An entry point of unknown type (returns nothing here, like FARPROC; cast
// it to the function's type before calling).
typedef void(WINAPI* PROC)();

typedef struct tagPIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
} PIXELFORMATDESCRIPTOR, *PPIXELFORMATDESCRIPTOR, *LPPIXELFORMATDESCRIPTOR;
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40);

#define PFD_TYPE_RGBA 0
#define PFD_TYPE_COLORINDEX 1
#define PFD_MAIN_PLANE 0
#define PFD_DOUBLEBUFFER 0x00000001
#define PFD_STEREO 0x00000002
#define PFD_DRAW_TO_WINDOW 0x00000004
#define PFD_DRAW_TO_BITMAP 0x00000008
#define PFD_SUPPORT_GDI 0x00000010
#define PFD_SUPPORT_OPENGL 0x00000020
#define PFD_GENERIC_FORMAT 0x00000040
#define PFD_NEED_PALETTE 0x00000080
#define PFD_GENERIC_ACCELERATED 0x00001000

// The best pixel format of the display for the descriptor: an RGBA format
// with OpenGL, at least the depth and stencil bits asked for, alpha when
// the descriptor asks for 32 colour bits or for alpha bits. Pixel formats
// are numbered from 1 (the display's EGL configurations in its order). 0
// with ERROR_INVALID_HANDLE (no device context), ERROR_INVALID_PARAMETER
// (no descriptor, colour-index type, no OpenGL support asked for),
// ERROR_DEVICE_NOT_AVAILABLE (no EGL display), ERROR_INVALID_PIXEL_FORMAT
// (no format matches).
int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd);
// Sets the pixel format of the context's window; once per window (the same
// number again succeeds). ERROR_INVALID_HANDLE, ERROR_INVALID_PIXEL_FORMAT
// (a number the display does not have, or another format than the one set).
BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd);

// A new context for the pixel format of the device context's window. Null
// with ERROR_INVALID_HANDLE (no device context), ERROR_INVALID_PIXEL_FORMAT
// (no pixel format set), ERROR_DEVICE_NOT_AVAILABLE (no EGL display),
// ERROR_NOT_SUPPORTED (the driver refused a desktop OpenGL context).
HGLRC wglCreateContext(HDC hdc);
// Deletes a context; one current on the calling thread is released first.
// ERROR_INVALID_HANDLE, ERROR_BUSY when it is current on another thread.
BOOL wglDeleteContext(HGLRC hglrc);
// Makes the context current on the calling thread (releasing the thread's
// previous one); a null context releases the thread's current context (the
// device context is then ignored). ERROR_INVALID_HANDLE (no such context or
// device context), ERROR_INVALID_PIXEL_FORMAT (the window's pixel format is
// not the context's), ERROR_BUSY (current on another thread). As on Windows,
// a failure leaves the calling thread without a current context.
BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc);
HGLRC wglGetCurrentContext();
HDC wglGetCurrentDC();
// Lets hglrc2 share the textures, buffers, programs and display lists of
// hglrc1. As on Windows this must happen before hglrc2 holds objects of its
// own (EGL shares only from a context's creation, so hglrc2 is made anew in
// hglrc1's group; objects it held would be lost). ERROR_INVALID_HANDLE,
// ERROR_BUSY when hglrc2 is current on another thread.
BOOL wglShareLists(HGLRC hglrc1, HGLRC hglrc2);
// An OpenGL entry point by name (core and extension functions alike), and
// the WGL extension functions "wglSwapIntervalEXT" and
// "wglGetSwapIntervalEXT". Null for an unknown name.
PROC wglGetProcAddress(LPCSTR name);

// The swap interval of the current context. Nothing is presented, so it is
// only kept (and answered by wglGetSwapIntervalEXT). FALSE without a current
// context (ERROR_INVALID_HANDLE) or for a negative interval
// (ERROR_INVALID_DATA).
typedef BOOL(WINAPI* PFNWGLSWAPINTERVALEXTPROC)(int interval);
typedef int(WINAPI* PFNWGLGETSWAPINTERVALEXTPROC)();

// --- Outline fonts ------------------------------------------------------------

typedef struct _POINTFLOAT {
  FLOAT x;
  FLOAT y;
} POINTFLOAT, *PPOINTFLOAT;

// A glyph's metrics in em units (1.0 is the em): black box, its left and
// top edges (y up), the pen move.
typedef struct _GLYPHMETRICSFLOAT {
  FLOAT gmfBlackBoxX;
  FLOAT gmfBlackBoxY;
  POINTFLOAT gmfptGlyphOrigin;
  FLOAT gmfCellIncX;
  FLOAT gmfCellIncY;
} GLYPHMETRICSFLOAT, *PGLYPHMETRICSFLOAT, *LPGLYPHMETRICSFLOAT;
static_assert(sizeof(GLYPHMETRICSFLOAT) == 24);

#define WGL_FONT_LINES 0
#define WGL_FONT_POLYGONS 1

// Display lists listBase .. listBase + count - 1 of the outlines of the
// characters first .. first + count - 1 in the font selected into hdc,
// compiled in the calling thread's current context. Coordinates are em
// units (the glyph's outline at one design unit's precision divided by the
// em), the base line at y = 0. Curves are flattened to within `deviation`
// em (0: one design unit). WGL_FONT_POLYGONS: the glyph's inside (nonzero
// winding, tessellated by GLU) facing +z at z = 0 with normal (0, 0, 1);
// with an extrusion above 0 also its back at z = -extrusion facing -z and
// walls along the outline with outward normals. WGL_FONT_LINES: each
// contour as a line loop (at both depths when extruded). Every list ends by
// translating the pen by the glyph's advance. `lpgmf` (or null) receives
// count records. The A form takes the codes as bytes of the system code
// page (Windows-1252). FALSE without a current context
// (ERROR_INVALID_HANDLE), for no device context, a negative deviation or
// extrusion or another format (ERROR_INVALID_PARAMETER); lists compiled
// before a failure stay.
BOOL wglUseFontOutlinesW(HDC hdc, DWORD first, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                         int format, LPGLYPHMETRICSFLOAT lpgmf);
BOOL wglUseFontOutlinesA(HDC hdc, DWORD first, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                         int format, LPGLYPHMETRICSFLOAT lpgmf);
