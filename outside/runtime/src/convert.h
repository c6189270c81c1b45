// Frame conversion: a new frame in another pixel format, size, row order or
// field order. Pictures are resampled bilinearly; the audio, time and side
// data are taken over.
#pragma once

#include "frame.h"

namespace kxrt {

// Fields of the target left 0 keep the source's. E_INVALIDARG for formats
// that cannot be read or written pixel by pixel and sizes out of range.
HRESULT ConvertFrame(Frame* src, const K_AV_PROPS& target, FrameRef* out);

}  // namespace kxrt
