// Test pictures: buffers that end at a guard page, picture records, pixel
// readers of every format (the tests' own reference, written from the
// formats' definitions) and flat pictures and BGRA readings through the
// frame copy.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <runtime/mediaformat.h>

#include "video/framecopy.h"

namespace videotest {

// A block whose last byte is followed by an inaccessible page.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t bytes) : bytes_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    total_ = (bytes + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + total_ - page, page, PROT_NONE);
    data_ = base_ + (total_ - page - bytes);
    std::memset(data_, 0x5A, bytes);
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return bytes_; }

 private:
  size_t bytes_, total_;
  uint8_t* base_;
  uint8_t* data_;
};

inline K_VID_PROPS Props(UINT32 fcc, int32_t w, int32_t h, eKInterlace il = eKI_Progressive) {
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(fcc);
  p.nWidth = w;
  p.nHeight = h;
  p.eInterlace = il;
  p.dblRate = 25;
  p.nRowBytes = static_cast<INT32>(PixelRowBytesMin(fcc, w));
  return p;
}

// Bytes of a fixed pseudo-random sequence.
inline std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// A pixel format's name for messages.
inline std::string Name(UINT32 fcc) {
  if (fcc == eKXCC_RGB24) return "RGB24";
  if (fcc == eKXCC_RGB32) return "RGB32";
  if (fcc == eKXCC_ARGB32) return "ARGB32";
  if (fcc == eKXCC_RGB8) return "RGB8";
  return std::string(reinterpret_cast<const char*>(&fcc), 4);
}

inline int64_t Bytes(const K_VID_PROPS& p) { return PixelPlanesGet(p.fccType, p.nWidth, p.nHeight, p.nRowBytes, nullptr); }

struct Rgb {
  int r, g, b;
};

// BGRA pixel (x, y) of a top-down ARGB32 picture.
inline Rgb PixelBgra(const uint8_t* base, int32_t rowBytes, int x, int y) {
  const uint8_t* p = base + static_cast<int64_t>(rowBytes) * y + 4 * x;
  return Rgb{p[2], p[1], p[0]};
}

// Top-down BGRA of a picture (the frame copy's reading of every format).
inline std::vector<uint8_t> ToBgra(const uint8_t* pic, const K_VID_PROPS& p) {
  K_VID_PROPS b = Props(eKXCC_ARGB32, p.nWidth, -std::abs(p.nHeight));
  std::vector<uint8_t> out(static_cast<size_t>(Bytes(b)));
  EXPECT_EQ(video::CopyFrameCC(pic, out.data(), &p, &b, 1), S_OK);
  return out;
}
inline std::vector<uint8_t> ToBgra(const std::vector<uint8_t>& pic, const K_VID_PROPS& p) { return ToBgra(pic.data(), p); }

// A picture of `p` filled with one BGRA colour (through the frame copy).
inline std::vector<uint8_t> Solid(const K_VID_PROPS& p, uint8_t b, uint8_t g, uint8_t r) {
  const int w = p.nWidth, h = std::abs(p.nHeight);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = 255;
  K_VID_PROPS s = Props(eKXCC_ARGB32, w, -h);
  s.eInterlace = p.eInterlace;
  std::vector<uint8_t> out(static_cast<size_t>(Bytes(p)));
  EXPECT_EQ(video::CopyFrameCC(bgra.data(), out.data(), &s, &p, 1), S_OK);
  return out;
}

// The BGRA of pixel (x, y) of a picture.
inline Rgb At(const std::vector<uint8_t>& pic, const K_VID_PROPS& p, int x, int y) {
  return PixelBgra(ToBgra(pic, p).data(), 4 * p.nWidth, x, y);
}

}  // namespace videotest
