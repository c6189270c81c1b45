// The video-info format block of a DirectShow media type (FORMAT_VideoInfo):
// the source and target rectangles, rates and the bitmap header of the
// picture. Byte layouts are the platform's, pinned by static_asserts, because
// format blocks travel between filters as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>
// The bitmap header of the picture (BITMAPINFOHEADER, BI_RGB ...).
#include <wingdi.h>

// 100-ns units.
typedef LONGLONG REFERENCE_TIME;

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
