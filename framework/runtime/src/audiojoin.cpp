// Interleaving planar audio by sample size, with the float to 24-bit join.
#include <cmath>
#include <cstring>

#include "runtime/mediahelpers.h"

namespace {

// A float sample in [-1, 1) as a 24-bit integer: scaled by 2^23, rounded
// to nearest and clipped.
int32_t FloatTo24(float value) {
  if (std::isnan(value)) return 0;
  const double scaled = std::nearbyint(static_cast<double>(value) * 8388608.0);
  if (scaled >= 8388607.0) return 8388607;
  if (scaled <= -8388608.0) return -8388608;
  return static_cast<int32_t>(scaled);
}

}  // namespace

bool AudioChannelsJoin(int bitsPerSample, int channels, const void* const* planes, size_t samples, BYTE* out) {
  const int width = AudioBytesPerSample(bitsPerSample);
  if (channels <= 0 || !planes || !out) return false;
  if (width == 2 || width == 4) {
    return AudioInterleave(width, channels, reinterpret_cast<const BYTE* const*>(planes), samples, out);
  }
  if (width != 3) return false;
  const size_t n = static_cast<size_t>(channels);
  for (size_t j = 0; j < n; ++j) {
    const auto* src = static_cast<const float*>(planes[j]);
    BYTE* dst = out + 3 * j;
    for (size_t i = 0; i < samples; ++i, dst += 3 * n) {
      const auto v = static_cast<uint32_t>(FloatTo24(src[i]));
      dst[0] = static_cast<BYTE>(v);
      dst[1] = static_cast<BYTE>(v >> 8);
      dst[2] = static_cast<BYTE>(v >> 16);
    }
  }
  return true;
}
