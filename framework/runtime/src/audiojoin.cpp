// Interleaving planar audio by sample size, with the float to 24-bit join.
#include <ipp/signal.h>

#include "runtime/mediahelpers.h"

bool AudioChannelsJoin(int bitsPerSample, int channels, const void* const* planes, size_t samples, BYTE* out) {
  const int width = AudioBytesPerSample(bitsPerSample);
  if (channels <= 0 || !planes || !out) return false;
  // Whole 16-bit and 32-bit words: the signal library's interleaving rows.
  if (width == 2) {
    ipps::Interleave16(reinterpret_cast<const int16_t* const*>(planes), channels, samples,
                       reinterpret_cast<int16_t*>(out));
    return true;
  }
  if (width == 4) {
    ipps::Interleave32(planes, channels, samples, out);
    return true;
  }
  if (width != 3) return false;
  ipps::JoinScaled32fTo24s(reinterpret_cast<const float* const*>(planes), channels, samples, out);
  return true;
}
