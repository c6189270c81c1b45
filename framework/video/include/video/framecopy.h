// Frame copy with pixel-format conversion: one picture into another of the
// same size in another pixel format, optionally on several threads; the
// packed conversions between RGB, 4:2:2 and v210 it uses; and the plain
// block copies.
//
// Colours follow the engine's rule everywhere (ColourMatrixFor): the YUV
// side's matrix decides a YUV <-> RGB step, HDYC and pictures above standard
// definition BT.709, others BT.601. Chroma stays Cb then Cr.
#pragma once

#include <cstdint>

#include <windows.h>

#include <typelib/types.h>

#include "video/picture.h"

namespace video {

// Copies `src` into `dst` (same size: the common width and height of the
// two formats are converted) with pixel-format conversion. Bottom-up RGB
// pictures (positive height) are addressed from their last line. With
// `threads` of 2 or more, pairs of different layouts and matching field
// orders are converted as `threads` jobs of interleaved lines on the thread
// pool (one on the calling thread); the call returns when every job is done
// and answers the first failure.
//   E_INVALIDARG: null pointers or formats, sizes outside 1..16384, row
//   bytes below a format's minimum, unknown pixel formats.
//   0x80040201: a pair no road converts.
// Every pixel format of the pixel-format table but the 16-bit RGB ones and
// IYU2 converts to every other; RGB8 is a grey or mask plane (from ARGB32 its
// alpha, from RGB the mean of B, G, R, from YUV the luma in full range).
HRESULT CopyFrameCC(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps,
                    INT32 threads);
// The planar road of CopyFrameCC (either side NV12, I420, YV12, Y422 or
// Y444); always on the calling thread.
HRESULT CopyFramePlanar(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps);
// The RGB8 destination road: a one-channel mask of the source (resized
// linearly when the destination is of another size).
HRESULT CopyFrameToMask(const void* src, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, void* dst);

// One packed picture into another of the same size: RGB32/ARGB32, RGB24,
// r210, UYVY, HDYC, YUY2, YVYU, v210 and RGB8 (grey) in any pair. `m` is the
// matrix of the YUV side. Steps may be negative. Status 0, or
// kStsNotSupported for a format outside the set, kStsNoMem when a row
// buffer cannot be had.
int PackedConvert(const uint8_t* src, int32_t srcStep, UINT32 srcFcc, uint8_t* dst, int32_t dstStep, UINT32 dstFcc,
                  ImageSize size, ColourMatrix m);

// Row-by-row copies; nothing is copied when a step's magnitude is below the
// byte width.
void PlaneCopy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t byteWidth, int32_t rows);
int CopyPixels8(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int CopyPixels16(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int CopyPixels24(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int CopyPixels32(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int CopyRowsV210(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);

// The BT.709 conversions between BGRA and HDYC (round to nearest, white
// Y 235 on every column) and the v210 packers, as image routines.
int BGRToCbYCr422_709CSC_8u_C4C2R(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int CbYCr422ToBGR_709CSC_8u_C2C4R(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int UyvyToV210(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int Yuy2ToV210(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);
int V210ToUyvy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ImageSize size);

}  // namespace video
