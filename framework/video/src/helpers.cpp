// Small helpers.
#include "video/helpers.h"

#include "runtime/mediahelpers.h"

#include <cstring>

namespace video {

bool VideoFormatIsDefined(INT32 format) {
  if (format >= 0 && format <= 93) return true;
  const INT32 f = VideoFormat3DFlags(format);
  if (f == 0) return false;
  const INT32 b = format & 0xFF;
  if (b >= 6 && b <= 13) return true;
  if (b >= 14 && b <= 16) return f != 0x400;
  if (b >= 17 && b <= 19) return (f & 0x1000) == 0;
  return false;
}

int32_t AudioBytesUnpadded(int32_t bitsPerSample, int32_t bytes) {
  const int32_t padded = AudioBytesPerSample(bitsPerSample, true);
  if (padded == 0) return bytes;
  return bytes / padded * AudioBytesPerSample(bitsPerSample, false);
}

}  // namespace video
