// The CPU picture blend of the transition video mix: a picture laid over a
// target in memory with an opacity. The composer's mix cycle uses the same
// routine (docs/transitions.md).
#pragma once

#include <windows.h>

#include <runtime/blob.h>
#include <typelib/types.h>

// Lays `picture` over `target` with `opacity` (0 keeps the target, 1 the
// picture), over the smaller width and height of the two, top rows aligned
// (bottom-up RGB pictures addressed from their last line):
// - RGB24, RGB32 and the packed 4:2:2 formats: every byte target x g +
//   picture x f with f = round(128 x opacity), g = 128 - f (scaled by 128,
//   rounded, saturated); a plain copy for f = 128;
// - ARGB32: the picture scaled by f (alpha too) laid over the target as
//   premultiplied colour (picture + target x (1 - picture alpha)).
// The scaled picture goes into `scratch` when given; without it the
// picture's own bytes are scaled. A picture of ARGB32 over an RGB32 target
// turns the target's format (the caller's record) into ARGB32.
//   E_POINTER: a null picture, target or format.
//   0x8004022A: a planar or 10-bit target, or pixel formats that differ
//   (RGB32 counts as ARGB32, HDYC as UYVY).
//   0x80040200: a format that is not strictly valid.
// Other pixel formats: nothing is done, S_OK.
HRESULT MixImage(void* target, K_VID_PROPS* targetFormat, void* picture, const K_VID_PROPS* pictureFormat,
                 double opacity, CBLOBHolder<CHeapAlloc>* scratch);
