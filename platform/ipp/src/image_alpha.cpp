// Premultiplication of four-byte pixels by their alpha, and its reverse.
#include "ipp/image.h"

#include <algorithm>

namespace ipp {

void AlphaPremultiply(uint8_t* p, size_t n) {
  // round(c a / 255) as (t + (t >> 8)) >> 8 with t = c a + 128: exact for
  // every pair of bytes; the loop is written for the vectoriser.
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t t = p[c] * a + 128;
      p[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
    }
  }
}

void AlphaUnpremultiply(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    if (a == 255) continue;
    if (a == 0) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (p[c] * 255u + a / 2) / a));
  }
}

}  // namespace ipp
