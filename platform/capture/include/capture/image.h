// A picture of the capture layer: 32-bit pixels in memory order B, G, R, A,
// rows top-down, each `stride` bytes (four times the width). Captured window
// pictures are opaque (alpha 255); overlay and cursor pictures carry
// premultiplied alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace caldre::capture {

struct Image {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  std::vector<uint8_t> pixels;

  // Sizes the picture (its content is then undefined); the storage is kept
  // when it is large enough.
  void Reset(int w, int h) {
    width = w < 0 ? 0 : w;
    height = h < 0 ? 0 : h;
    stride = static_cast<size_t>(width) * 4;
    const size_t bytes = stride * static_cast<size_t>(height);
    if (pixels.size() < bytes) pixels.resize(bytes);
  }
  bool Empty() const { return width <= 0 || height <= 0; }
  uint8_t* Row(int y) { return pixels.data() + stride * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const { return pixels.data() + stride * static_cast<size_t>(y); }
  // The pixel as 0xAARRGGBB.
  uint32_t At(int x, int y) const {
    uint32_t v;
    std::memcpy(&v, Row(y) + static_cast<size_t>(x) * 4, 4);
    return v;
  }
  void Set(int x, int y, uint32_t argb) { std::memcpy(Row(y) + static_cast<size_t>(x) * 4, &argb, 4); }
  void Fill(uint32_t argb) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Set(x, y, argb);
  }
};

}  // namespace caldre::capture
