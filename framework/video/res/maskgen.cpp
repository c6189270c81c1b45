// Writes the shape masks of the image store as 32-bit ".bmp" files:
//   caldre_maskgen <circle.bmp> <rect.bmp> <round_rect.bmp>
// Each is 256 x 256, white inside the shape and black outside, its edge
// anti-aliased (the area each pixel covers, sampled 8 x 8); B, G, R and the
// fourth byte all hold the coverage. "rect" covers the whole picture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kSize = 256;
constexpr int kSamples = 8;

void Put16(std::vector<uint8_t>& b, uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
void Put32(std::vector<uint8_t>& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// inside(x, y) for a point of the square [0, kSize) x [0, kSize).
bool Write(const char* path, const std::function<bool(double, double)>& inside) {
  const uint32_t bytes = kSize * kSize * 4;
  std::vector<uint8_t> f;
  f.push_back('B'), f.push_back('M');
  Put32(f, 54 + bytes), Put32(f, 0), Put32(f, 54);
  Put32(f, 40), Put32(f, kSize), Put32(f, kSize);  // bottom-up
  Put16(f, 1), Put16(f, 32), Put32(f, 0), Put32(f, bytes);
  for (int i = 0; i < 4; ++i) Put32(f, 0);
  for (int row = 0; row < kSize; ++row) {
    const int y = kSize - 1 - row;  // the first stored row is the bottom one
    for (int x = 0; x < kSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1 : 0;
      const uint8_t v = static_cast<uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
      for (int c = 0; c < 4; ++c) f.push_back(v);
    }
  }
  FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s circle.bmp rect.bmp round_rect.bmp\n", argv[0]);
    return 2;
  }
  const double c = kSize / 2.0;
  const bool circle = Write(argv[1], [c](double x, double y) { return std::hypot(x - c, y - c) <= c; });
  const bool rect = Write(argv[2], [](double, double) { return true; });
  // Corners of an eighth of the side.
  const double r = kSize / 8.0;
  const bool round = Write(argv[3], [r](double x, double y) {
    const double dx = std::max({r - x, x - (kSize - r), 0.0}), dy = std::max({r - y, y - (kSize - r), 0.0});
    return std::hypot(dx, dy) <= r;
  });
  return circle && rect && round ? 0 : 1;
}
