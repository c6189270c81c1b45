// The frame conversion entry: one picture into another of any size, pixel
// format, field order and aspect; whole frames, single fields, the two eyes
// of 3D formats and the 480- and 486-line variants of NTSC. Also the choice
// of the scaling quality and the NTSC line matching it relies on.
#pragma once

#include <cstdint>

#include <windows.h>

#include <typelib/types.h>

#include "video/imgconvert.h"
#include "video/planar.h"

namespace video {

// The scratch one conversion works in; one thread at a time; grows to the
// largest picture seen.
struct ConvertContext {
  Block block[3];
  ImgConvertContext slot[4];
  ResizeCache caches[2][3];
};

// quality -> interpolation code: 10 and more raise the flag and count from
// quality - 10; below 1 gives 1, 3 gives 2, 4..7 give 6, 9 and more 16; 1, 2
// and 8 stay.
int32_t InterpolationFromQuality(int32_t quality, bool* flag = nullptr, bool = false);

// Converts `src` into the whole-frame buffer and/or the first-field and
// second-field buffers (each with the destination's format). Eye -1 both
// (a 3D destination is written in two passes), 0 left, 1 right.
//   E_POINTER: no source, no destination buffer or a missing format.
//   E_INVALIDARG: sizes outside 1..16384, row bytes below the minimum.
//   E_OUTOFMEMORY: scratch could not grow (nothing written).
// A failing road is reported (its status), not hidden.
HRESULT ConvertVideoBuffer(ConvertContext* context, const void* src, void* whole, void* firstField, void* secondField,
                           const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, int32_t quality, int32_t eye);
inline HRESULT ConvertVideoBufferEyes(ConvertContext* c, const void* s, void* w, void* f1, void* f2,
                                      const K_VID_PROPS* sp, const K_VID_PROPS* dp, int32_t q, int32_t eye) {
  return ConvertVideoBuffer(c, s, w, f1, f2, sp, dp, q, eye);
}
// One picture into one buffer, formats as given (no completion).
HRESULT ConvertFrameImage(ConvertContext* context, const void* src, void* dst, const K_VID_PROPS* srcProps,
                          const K_VID_PROPS* dstProps, int32_t quality);
// The roads: planar scaling (2), image converter (3), 8-bit masks (8).
HRESULT ConvertFrame2(ConvertContext* context, const void* src, void* whole, void* firstField, void* secondField,
                      const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, int32_t code);
HRESULT ConvertFrame3(ConvertContext* context, const void* src, void* whole, void* firstField, void* secondField,
                      const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, int32_t code);
HRESULT ConvertFrame8(const void* src, void* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, INT32 code);

// The automatic scaling quality (6, 8, 16 or 18) unless `explicitValue` is
// above 0; entry kind 0 or 1 for one field, 2 for the whole picture.
int32_t ScalingQualityChoose(int32_t explicitValue, const K_VID_PROPS* src, const K_VID_PROPS* dst, int32_t entryKind);

// Brings an NTSC source and destination into line (486 and 480 lines): the
// heights cut to the visible height both share, skipped source top lines,
// blanked and skipped destination top lines, even widths for YUV, the last
// column of a narrowed 32-bit RGB destination cleared. Always 0.
int32_t NtscLinesMatch(const BYTE** source, BYTE** destination, K_VID_PROPS* srcProps, K_VID_PROPS* dstProps);

}  // namespace video
