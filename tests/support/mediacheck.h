// Reading the media fixtures back (media/make_fixtures.sh): the folder, the
// frame number of a picture's barcode in any pixel format the engine
// carries, and the sample counter of channel 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace caldre::test {

// The fixtures' folder (CALDRE_MEDIA_DIR, set by caldre_media_test).
inline std::string MediaDir() {
  const char* d = std::getenv("CALDRE_MEDIA_DIR");
  return d ? std::string(d) : std::string();
}
inline std::string MediaFile(const char* name) { return MediaDir() + "/" + name; }

// Pixel formats as FOURCC values (the engine's eKXCC numbers).
inline constexpr uint32_t kFccNV12 = 0x3231564E, kFccUYVY = 0x59565955, kFccV210 = 0x30313276, kFccARGB32 = 0x773C9AC0;

// Luma of pixel x of row y on a 0..255 scale (ARGB32: green, rows bottom-up
// for a positive height).
inline int MediaLuma(const uint8_t* pic, uint32_t fcc, int width, int height, int rowBytes, int x, int y) {
  (void)width;
  switch (fcc) {
    case kFccNV12: return pic[static_cast<int64_t>(rowBytes) * y + x];
    case kFccUYVY: return pic[static_cast<int64_t>(rowBytes) * y + 2 * x + 1];
    case kFccARGB32: return pic[static_cast<int64_t>(rowBytes) * (height - 1 - y) + 4 * x + 1];
    case kFccV210: {
      const auto* w = reinterpret_cast<const uint32_t*>(pic + static_cast<int64_t>(rowBytes) * y) + 4 * (x / 6);
      static const int word[6] = {0, 1, 1, 2, 3, 3}, shift[6] = {10, 0, 20, 10, 0, 20};
      return static_cast<int>((w[word[x % 6]] >> shift[x % 6]) & 0x3FF) >> 2;
    }
  }
  return -1;
}

// The number of the barcode in the top 16 rows (band i of 32 across the
// width white for bit i), read in row 8 (`row`: another row, the bottom
// barcode's height - 8); -1 when a band is neither dark nor light (not a
// fixture picture, or a damaged one).
inline int64_t MediaBarcode(const uint8_t* pic, uint32_t fcc, int width, int height, int rowBytes, int row = 8) {
  if (!pic || width < 32 || height < 16 || row < 0 || row >= height) return -1;
  int64_t n = 0;
  for (int i = 0; i < 32; ++i) {
    const int x = (2 * i + 1) * width / 64;
    const int v = MediaLuma(pic, fcc, width, height, rowBytes, x, row);
    if (v < 0) return -1;
    if (v > 160) n |= int64_t{1} << i;
    else if (v > 80) return -1;
  }
  return n;
}

// The counter of channel 0: sample n holds (n mod 65536) - 32768 (16-bit),
// or that value / 32768 (float). The sample number of the first sample of
// an interleaved block, or -1 when the block does not count on by one.
inline int64_t MediaCounterStart(const uint8_t* audio, int samples, int channels, int bits, int64_t* broken = nullptr) {
  if (!audio || samples <= 0 || channels <= 0) return -1;
  auto at = [&](int k) -> int {
    if (bits == 16) {
      int16_t v;
      std::memcpy(&v, audio + (static_cast<int64_t>(k) * channels) * 2, 2);
      return v + 32768;
    }
    float f;
    std::memcpy(&f, audio + (static_cast<int64_t>(k) * channels) * 4, 4);
    return static_cast<int>(std::lround(f * 32768.0)) + 32768;
  };
  const int first = at(0);
  for (int k = 1; k < samples; ++k) {
    if (at(k) != (first + k) % 65536) {
      if (broken) *broken = k;
      return -1;
    }
  }
  return first;
}

}  // namespace caldre::test
