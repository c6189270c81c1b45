// Audio that an overlay frame carries, mixed into the frame it is laid
// over. The samples of each named buffer that do not fit into one frame are
// kept for the next one.
#pragma once

#include <string_view>

#include "frame.h"

namespace kxrt {

// Adds src's samples (after what the buffer `id` still holds) to dst's
// audio, as far as dst's samples reach; what is left waits in the buffer
// (at most one second). Overlay audio of another sample rate is not taken;
// a frame without usable audio takes nothing. Buffers unused for ten
// seconds are dropped.
void OverlayAudioMix(Frame* dst, Frame* src, std::u16string_view id);

}  // namespace kxrt
