// Pictures of the video benchmarks: a fixed pseudo-random fill, a ring of
// fresh pictures and the record of a picture of the minimum row bytes.
#pragma once

#include <cstdint>
#include <vector>

#include <runtime/mediaformat.h>

namespace caldre::bench {

inline std::vector<uint8_t> Noise(size_t n, uint32_t seed = 12345) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return v;
}

// Fresh pictures for every iteration: a ring of `count` source pictures of
// different content and as many destinations, taken in turn, so that a
// call never finds the bytes of the previous calls in the core's caches (a
// 1080p picture is already twice the 2 MiB L2; eight of them with their
// destinations pass any L2 and most of a shared L3), as a frame handed
// over by another thread would not be there either. Ours and its anchor
// use rings of the same sizes.
class PictureRing {
 public:
  PictureRing(size_t srcBytes, size_t dstBytes, int count = 8) {
    for (int i = 0; i < count; ++i) {
      src_.push_back(Noise(srcBytes, 12345u + static_cast<uint32_t>(i)));
      dst_.emplace_back(dstBytes, uint8_t{0});
    }
  }
  // The next source and destination.
  const uint8_t* Src() const { return src_[at_].data(); }
  uint8_t* Dst() { return dst_[at_].data(); }
  void Next() { at_ = (at_ + 1) % src_.size(); }
  size_t SrcBytes() const { return src_[0].size(); }

 private:
  std::vector<std::vector<uint8_t>> src_, dst_;
  size_t at_ = 0;
};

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
