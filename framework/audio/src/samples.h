// Interleaved stream samples to channel blocks in the buffers'
// representation (16-bit integers, or floats of full scale 1.0) and back,
// by the signal library's splits and joins.
#pragma once

#include <cstddef>

#include <windows.h>

#include "typelib/types.h"

// `format` describes the stream (its channel count is the stream's);
// planes[c] receives channel c. rep16: the blocks hold 16-bit integers.
void StreamToChannels(const K_AUD_PROPS& format, const BYTE* stream, size_t frames, BYTE* const* planes, bool rep16);
// The reverse for `channels` blocks into a stream of `format`'s sample type.
void ChannelsToStream(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t frames, BYTE* stream,
                      bool rep16);
