// The audio mix of one output frame: every stream's buffered audio added
// into the frame's buffer with the stream's gain, and taken out of the
// stream's buffer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include <audio/audiobuffer.h>

namespace mix {

struct AudioMixInput {
  KAudioBuffer2* buffer = nullptr;
  CRITICAL_SECTION* lock = nullptr;  // the buffer's lock, held while it is read and drained
  double gain = 0;
};

// The output's audio format with 2 channels, 16 bits and 48 kHz where it
// has 0.
K_AUD_PROPS AudioMixFormatComplete(K_AUD_PROPS format);

// `out` becomes `samples` of silence in `format`, then every input is mixed
// in with its gain (up to `samples`) and the mixed samples are dropped from
// it; a gain of 0 consumes the audio silently. The samples `out` holds; 0
// for a format the buffer refuses.
int64_t AudioMixStreams(KAudioBuffer2* out, const K_AUD_PROPS& format, int64_t samples,
                        const std::vector<AudioMixInput>& inputs);

}  // namespace mix
