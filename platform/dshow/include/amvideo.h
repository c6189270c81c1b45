// The video-info format block of a DirectShow media type (FORMAT_VideoInfo):
// the source and target rectangles, rates and the bitmap header of the
// picture. Byte layouts are the platform's, pinned by static_asserts, because
// format blocks travel between filters as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

// 100-ns units.
typedef LONGLONG REFERENCE_TIME;

#ifndef CALDRE_BITMAPINFOHEADER_DEFINED
#define CALDRE_BITMAPINFOHEADER_DEFINED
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
#endif

#ifndef BI_RGB
#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L
#endif

typedef struct tagVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

static_assert(sizeof(RECT) == 16);
static_assert(offsetof(VIDEOINFOHEADER, rcTarget) == 16);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
