// Pictures the benchmarks of the runtime module's frames share.
#pragma once

#include <cstdint>
#include <vector>

#include "picture.h"

namespace caldre::bench {

// A top-down BGRA picture of w x h pixels over the caller's bytes.
inline kxrt::PictureView BgraView(std::vector<uint8_t>& bytes, int w, int h) {
  kxrt::PictureView pv;
  pv.lay.fcc = eKXCC_ARGB32;
  pv.lay.width = w;
  pv.lay.height = h;
  pv.lay.planes = 1;
  pv.lay.plane[0] = {0, w * 4, w, h};
  pv.lay.total = static_cast<int64_t>(bytes.size());
  pv.base = bytes.data();
  return pv;
}

}  // namespace caldre::bench
