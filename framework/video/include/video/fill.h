// Solid colour fills and blends of frame memory. Colours are 0xAABBGGRR
// (red in the low byte); YUV patterns follow the engine's colour rule (the
// picture's pixel format and size) unless a matrix is asked for.
#pragma once

#include <cstdint>

#include <windows.h>

#include <typelib/types.h>

namespace video {

// The 32-bit byte pattern of `colour` in a YUV format (memory order): I420
// Y Cb Cr 0; YUY2 Y Cb Y Cr; UYVY and HDYC Cb Y Cr Y; YVYU Y Cr Y Cb; any
// other format 0xFFFFFFFF. `matrix` > 0 BT.709, 0 BT.601, < 0 the format's
// default (HDYC BT.709, others BT.601). Rounded to nearest, Y clamped to
// 16..235, Cb and Cr to 16..240. `yuvOut` (optional) gets Y, Cb, Cr.
UINT32 FillColorConvert(UINT32 fcc, UINT32 colour, INT32* yuvOut, INT32 matrix);
// Bytes 0 and 2 exchanged: the BGRA memory order of an RGB colour.
inline UINT32 ColorBytesSwap(UINT32 c) { return (c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF); }

// Fills a whole picture with `colour` at `opacity` (weight c = int(128 x
// opacity): 128 and more opaque, else every sample becomes
// (sample x (128 - c) + colour sample x c + 64) >> 7). Every pixel format of
// the frame copy. E_INVALIDARG for no buffer or record, S_FALSE when the
// weight is 0 or less (nothing drawn).
HRESULT FrameFillColor(const K_VID_PROPS* props, void* buffer, UINT32 colour, double opacity);
// Fills `bytes` bytes of packed rows with `colour` (whole pixels or pairs):
// UYVY, HDYC, YUY2, YVYU, v210, ARGB32, RGB32, RGB24, r210, RGB8 (grey).
// The YUV matrix of a picture `width` x `height` (0 x 0: the format's
// default). E_INVALIDARG for no buffer; other formats write nothing (S_FALSE).
HRESULT FrameColorSet(UINT32 fcc, void* buffer, int64_t bytes, UINT32 colour, int32_t width = 0, int32_t height = 0);

}  // namespace video
