// Small helpers.
#include "video/helpers.h"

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

void ResampleRecords(const void* src, int32_t srcCount, void* dst, int32_t dstCount, int32_t recordBytes) {
  if (!src || !dst || srcCount <= 0 || dstCount <= 0 || recordBytes <= 0) return;
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  const size_t rb = static_cast<size_t>(recordBytes);
  if (dstCount < srcCount) {
    for (int32_t i = 0; i < dstCount; ++i) {
      const int64_t from = int64_t{i} * srcCount / dstCount;
      std::memmove(d + rb * i, s + rb * from, rb);
    }
    return;
  }
  // From the last record down, so that an in-place stretch never overwrites
  // a record it still needs.
  uint8_t* end = d + rb * dstCount;
  for (int32_t n = srcCount - 1; n >= 0; --n) {
    const int64_t p = int64_t{n} * dstCount / srcCount;
    uint8_t* at = d + rb * p;
    std::memmove(at, s + rb * n, rb);
    if (at + rb < end) std::memset(at + rb, 0, static_cast<size_t>(end - (at + rb)));
    end = at;
  }
}

int32_t AudioBytesUnpadded(int32_t bitsPerSample, int32_t bytes) {
  const int32_t bits = bitsPerSample < 0 ? -bitsPerSample : bitsPerSample;
  const int32_t padded = (bits > 16 && bits <= 24) ? 4 : (bits + 7) / 8;
  if (padded == 0) return bytes;
  return bytes / padded * ((bits + 7) / 8);
}

}  // namespace video
