// Pictures of the video benchmarks: a fixed pseudo-random fill and the
// record of a picture of the minimum row bytes.
#pragma once

#include <cstdint>
#include <vector>

#include <runtime/mediaformat.h>

namespace caldre::bench {

inline std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return v;
}

inline K_VID_PROPS Props(UINT32 fcc, int w, int h, eKInterlace il = eKI_Progressive) {
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(fcc);
  p.nWidth = w;
  p.nHeight = h;
  p.nRowBytes = static_cast<INT32>(PixelRowBytesMin(fcc, w));
  p.eInterlace = il;
  p.dblRate = 25;
  return p;
}

}  // namespace caldre::bench
