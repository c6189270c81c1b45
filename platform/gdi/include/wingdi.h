// The GDI subset this system runs on. Engine code includes <wingdi.h> after
// <windows.h>, as it would on Windows.
//
// There is no display. A device context stands for a window (or, for a
// null window, the screen) and carries what is set on that window: its
// pixel format. Bitmaps are memory bitmaps (device-independent sections of
// 24 or 32 bits a pixel), read back with GetDIBits. Drawing through device
// contexts and fonts are not here yet (they come with the text layout); the
// OpenGL functions that work on device contexts (pixel formats, WGL) come
// from platform/gl, whose header is included below when that library is
// linked.
#pragma once

#include <cstddef>

#include <windows.h>

// --- Bitmap records, with their file and memory byte layouts ----------------

// The bitmap header of an uncompressed or compressed picture (biCompression
// holds the FOURCC, or BI_RGB 0 / BI_BITFIELDS 3 for RGB).
typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // positive: bottom-up rows (RGB)
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);

#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L
#define BI_JPEG 4L
#define BI_PNG 5L
#define BI_ALPHABITFIELDS 6L

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

// The 14 bytes in front of a bitmap in a ".bmp" file (packed: bfSize sits at
// offset 2).
#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;  // "BM", 0x4D42
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER, *PBITMAPFILEHEADER, *LPBITMAPFILEHEADER;
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(offsetof(BITMAPFILEHEADER, bfOffBits) == 10);

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

DECLARE_HANDLE(HPALETTE);

#define DIB_RGB_COLORS 0
#define DIB_PAL_COLORS 1

// --- Memory bitmaps -----------------------------------------------------------
//
// A bitmap is a picture of 24 or 32 bits a pixel in memory, rows padded to 4
// bytes, bottom-up for a positive height and top-down for a negative one.
// Handles are never reused; a deleted or unknown handle is refused with
// ERROR_INVALID_HANDLE. Any thread may use a bitmap; the caller serialises
// writes through the section pointer with reads.

// A bitmap of the header's size and depth (BI_RGB, 24 or 32 bits; others:
// null and ERROR_INVALID_PARAMETER, as is a width or height of 0 or a
// picture above 2^28 pixels), its rows zeroed; *bits receives the address
// of its pixels. The device context, the section and its offset are not
// used (no file mapping backs a bitmap).
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection, DWORD offset);
// A bottom-up bitmap of w x h at 24 or 32 bits (one plane), filled from
// `bits` (rows padded to 2 bytes, as device-dependent bitmaps are, top row
// first) or zeroed.
HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits);
// With no buffer: fills the header of `lpbmi` with the bitmap's size, depth
// (biBitCount 0 asks for it), BI_RGB and biSizeImage; returns the bitmap's
// height. With a buffer: copies `cLines` rows from `uStartScan` (counted
// from the bottom row for a bottom-up request) at the depth asked (24 or
// 32; 32-bit copies of 24-bit bitmaps get a filler of 0), rows padded to 4
// bytes, bottom-up for a positive biHeight; returns the rows copied. 0 for a
// bad handle, header or depth (ERROR_INVALID_PARAMETER).
int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT usage);
// A bitmap's BITMAP record (c >= sizeof(BITMAP)); the bytes written, 0 for
// another object.
int GetObjectW(HANDLE h, int c, LPVOID pv);
// Frees a bitmap; FALSE for a value that is none.
BOOL DeleteObject(HGDIOBJ ho);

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
