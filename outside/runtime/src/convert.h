// Frame conversion: a new frame in another pixel format, size, row order or
// field order, and audio in another channel count, sample format or sample
// rate. Pictures are resampled bilinearly, audio by the audio core's
// resamplers (audiorate.h); time and side data are taken over.
#pragma once

#include <memory>
#include <string_view>

#include "audiorate.h"
#include "frame.h"

namespace kxrt {

// Fields of the target left 0 keep the source's. A sample rate other than
// the audio's resamples it: through `stream` (the frames of one stream one
// after another), or the frame alone when it is null. E_INVALIDARG for
// formats that cannot be read or written pixel by pixel, sizes out of
// range and audio that cannot be resampled (a rate of 800 or less, more
// bytes than 32 bits count).
HRESULT ConvertFrame(Frame* src, const K_AV_PROPS& target, FrameRef* out, AudioRateStream* stream = nullptr);

// The streams of KXConvert's converter identifiers, one set per process.
AudioRateStreams& ConvertStreams();

}  // namespace kxrt
