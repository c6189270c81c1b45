// Interleaving planar audio by sample size, with the float to 24-bit join.
#include <ipp/signal.h>

#include "runtime/mediahelpers.h"

bool AudioChannelsJoin(int bitsPerSample, int channels, const void* const* planes, size_t samples, BYTE* out) {
  const int width = AudioBytesPerSample(bitsPerSample);
  if (channels <= 0 || !planes || !out) return false;
  if (width == 2 || width == 4) {
    return AudioInterleave(width, channels, reinterpret_cast<const BYTE* const*>(planes), samples, out);
  }
  if (width != 3) return false;
  ipps::JoinScaled32fTo24s(reinterpret_cast<const float* const*>(planes), channels, samples, out);
  return true;
}
