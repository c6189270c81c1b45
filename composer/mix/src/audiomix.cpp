// The audio mix of one output frame.
#include "mix/audiomix.h"

#include <cstdlib>

#include <audio/mix.h>
#include <runtime/synchro.h>

namespace mix {

K_AUD_PROPS AudioMixFormatComplete(K_AUD_PROPS format) {
  if (format.nChannels == 0) format.nChannels = 2;
  if (format.nBitsPerSample == 0) format.nBitsPerSample = 16;
  if (format.nSamplesPerSec == 0) format.nSamplesPerSec = 48000;
  return format;
}

int64_t AudioMixStreams(KAudioBuffer2* out, const K_AUD_PROPS& format, int64_t samples,
                        const std::vector<AudioMixInput>& inputs) {
  if (!out || samples <= 0) return 0;
  AudioBufferReset(out, true);
  if (FAILED(AudioBufferFormatInit(out, &format, 0))) return 0;
  AudioBufferPut(out, &format, nullptr, samples * format.nChannels * (std::abs(format.nBitsPerSample) / 8));
  for (const AudioMixInput& in : inputs) {
    if (!in.buffer || !in.lock) continue;
    CritSecGuard g(*in.lock);
    if (AudioBufferSamplesGet(in.buffer) <= 0) continue;
    AudioBufferMix(out, in.buffer, samples, in.gain, 1.0, 0, 0);
    AudioBufferDiscard(in.buffer, samples);
  }
  return AudioBufferSamplesGet(out);
}

}  // namespace mix
