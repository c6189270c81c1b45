// The GDI subset this system runs on. Engine code includes <wingdi.h> after
// <windows.h>, as it would on Windows.
//
// There is no display. A device context stands for a window (or, for a
// null window, the screen) and carries what is set on that window: its
// pixel format and its selected font. Bitmaps are memory bitmaps
// (device-independent sections of 24 or 32 bits a pixel), read back with
// GetDIBits. Fonts are the installed font files found by fontconfig and read
// with FreeType (docs/text.md, "Fonts and outline glyphs"); drawing through
// device contexts is not here. The OpenGL functions that work on device
// contexts (pixel formats, WGL, outline fonts) come from platform/gl, whose
// header is included below when that library is linked.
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
// A bitmap's BITMAP record (c >= sizeof(BITMAP)) or a font's LOGFONTW
// (c >= sizeof(LOGFONTW)); the bytes written (with no buffer: the bytes
// needed), 0 for another value (ERROR_INVALID_HANDLE) or a short buffer.
int GetObjectW(HANDLE h, int c, LPVOID pv);
// Frees a bitmap or a font; FALSE for a value that is none. A font still
// selected into a device context stays usable there until another one is
// selected (its handle is gone at once). Stock objects are never freed
// (TRUE).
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
// The window of a context; null for the screen's and memory contexts and
// for a value that is no device context (ERROR_INVALID_HANDLE).
HWND WindowFromDC(HDC hDC);
// A memory device context (hdc is not used: there is one kind of device).
// It holds a selected font like a window's; free it with DeleteDC.
HDC CreateCompatibleDC(HDC hdc);
// Frees a memory device context; FALSE (ERROR_INVALID_HANDLE) for a window's
// or the screen's context and for a value that is none.
BOOL DeleteDC(HDC hdc);

// --- Fonts ------------------------------------------------------------------
//
// A logical font (CreateFontW) is realised at once: its face name is looked
// up by fontconfig as a family name only (never as pattern text) with the
// weight and italic asked for, and an unknown or empty name gets
// fontconfig's best match, as Windows substitutes a face. Metrics follow
// Windows' rules for TrueType fonts: a positive height is the cell height
// (usWinAscent + usWinDescent of the OS/2 table scaled to it), a negative
// one the em height. Fonts are process-wide; any thread may use them.

#define LF_FACESIZE 32

typedef struct tagLOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;
static_assert(sizeof(LOGFONTW) == 92);

typedef struct tagTEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
} TEXTMETRICW, *PTEXTMETRICW, *LPTEXTMETRICW;
static_assert(sizeof(TEXTMETRICW) == 60);

// 16.16 fixed-point value: the fraction in the low word.
typedef struct _FIXED {
  WORD fract;
  short value;
} FIXED;

typedef struct _MAT2 {
  FIXED eM11;
  FIXED eM12;
  FIXED eM21;
  FIXED eM22;
} MAT2, *LPMAT2;

typedef struct tagPOINTFX {
  FIXED x;
  FIXED y;
} POINTFX, *LPPOINTFX;

typedef struct tagTTPOLYCURVE {
  WORD wType;  // TT_PRIM_LINE, TT_PRIM_QSPLINE, TT_PRIM_CSPLINE
  WORD cpfx;
  POINTFX apfx[1];
} TTPOLYCURVE, *LPTTPOLYCURVE;

typedef struct tagTTPOLYGONHEADER {
  DWORD cb;      // bytes of the contour: this header and its curves
  DWORD dwType;  // TT_POLYGON_TYPE
  POINTFX pfxStart;
} TTPOLYGONHEADER, *LPTTPOLYGONHEADER;

typedef struct _GLYPHMETRICS {
  UINT gmBlackBoxX;
  UINT gmBlackBoxY;
  POINT gmptGlyphOrigin;  // left and top edges of the black box, y up
  short gmCellIncX;
  short gmCellIncY;
} GLYPHMETRICS, *LPGLYPHMETRICS;
static_assert(sizeof(GLYPHMETRICS) == 20);

#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_EXTRALIGHT 200
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_REGULAR 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_EXTRABOLD 800
#define FW_HEAVY 900

#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SYMBOL_CHARSET 2
#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define OUT_TT_ONLY_PRECIS 7
#define OUT_OUTLINE_PRECIS 8
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_ROMAN 0x10
#define FF_SWISS 0x20
#define FF_MODERN 0x30
#define FF_SCRIPT 0x40
#define FF_DECORATIVE 0x50

// tmPitchAndFamily: TMPF_FIXED_PITCH is set for a font that is NOT fixed pitch.
#define TMPF_FIXED_PITCH 0x01
#define TMPF_VECTOR 0x02
#define TMPF_TRUETYPE 0x04
#define TMPF_DEVICE 0x08

#define GGO_METRICS 0
#define GGO_BITMAP 1
#define GGO_NATIVE 2
#define GGO_BEZIER 3
#define GGO_GRAY2_BITMAP 4
#define GGO_GRAY4_BITMAP 5
#define GGO_GRAY8_BITMAP 6
#define GGO_GLYPH_INDEX 0x0080
#define GGO_UNHINTED 0x0100
#define TT_POLYGON_TYPE 24
#define TT_PRIM_LINE 1
#define TT_PRIM_QSPLINE 2
#define TT_PRIM_CSPLINE 3
#define GDI_ERROR 0xFFFFFFFFL
#define HGDI_ERROR ((HGDIOBJ)(LONG_PTR)-1)

#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

// A logical font of the given height (see above; 0: a cell of 16), width
// (0: the face's proportions, else the average character width), weight
// (FW_*; 0 is FW_NORMAL), italic, underline, strike-out and face name (up
// to 31 characters are used; null or empty: the default face). Escapement,
// orientation, character set, precisions, quality and pitch are accepted
// and do not change the realised font. Null when there is no font at all
// (no installed face, ERROR_FILE_NOT_FOUND) or for a height or width beyond
// 1,000,000 (ERROR_INVALID_PARAMETER).
HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                  DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName);
HFONT CreateFontIndirectW(const LOGFONTW* lplf);
// Selects a font into a device context; returns the font selected before
// (a context starts with the stock SYSTEM_FONT). Null for a value that is no
// font (ERROR_INVALID_HANDLE) or no device context; only fonts can be
// selected.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// The font selected into the context (OBJ_FONT only); null otherwise.
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
// SYSTEM_FONT, DEFAULT_GUI_FONT and ANSI_VAR_FONT: the one stock font (the
// default face, a cell of 16); null for other numbers.
HGDIOBJ GetStockObject(int i);
// The text metrics of the context's font; FALSE for no context or no buffer.
BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm);
// The family name of the face the context's font was realised with, cut to
// c - 1 characters and terminated; the characters written with the
// terminator. With no buffer: the length needed with the terminator. 0 for
// no context.
int GetTextFaceW(HDC hdc, int c, LPWSTR lpName);
// A glyph of the context's font: uChar is a character (any code point;
// its font's default glyph when the face lacks it) or, with GGO_GLYPH_INDEX,
// a glyph index of the face. Formats: GGO_METRICS (metrics only, returns
// 0), GGO_NATIVE (TTPOLYGONHEADER
// contours of TT_PRIM_LINE, TT_PRIM_QSPLINE and, for cubic faces,
// TT_PRIM_CSPLINE curves, 16.16 points in device units with y up) and
// GGO_GRAY8_BITMAP (coverage 0..64 over the black box, top row first, rows
// of 4-byte multiples). Outlines are never hinted (GGO_UNHINTED is implied).
// The matrix (required) transforms the outline and the advance. Without a
// buffer (or cjBuffer 0) returns the bytes needed; a glyph with no outline
// needs 0 (its black box is 1 x 1 at the origin). GDI_ERROR for no context,
// no matrix, a glyph index beyond the face, another format, or a buffer
// too small.
DWORD GetGlyphOutlineW(HDC hdc, UINT uChar, UINT fuFormat, LPGLYPHMETRICS lpgm, DWORD cjBuffer, LPVOID pvBuffer,
                       const MAT2* lpmat2);

#if __has_include("gl/wgl.h")
#include "gl/wgl.h"
#endif
