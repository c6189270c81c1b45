// Resize and rotate of 8-bit images of one, three or four channels, the
// layer every CPU resize of the conversion code goes through. Results are
// image-library statuses (0 success, negative failures; -14 for an
// interpolation code the operation does not support).
//
// Interpolation codes: 1 nearest, 2 linear, 6 cubic (B 0, C 0.5),
// 8 super-sampling (area average; reductions only), 16 Lanczos (3 lobes).
// What backs each: reductions and codes 1, 2, 8 run the fixed-tap kernels
// of platform/ipp (no filter widening for reductions); enlargements with 6
// or 16 in both directions run libswscale, whose fixed 4- and 6-tap
// filters are these; its context lives in the cache. Pictures of three or
// four channels go to swscale as planes (planar GBR, GBRA), split and
// joined here: swscale scales packed BGRA through a colour conversion of
// its own, four times slower and not exact.
#pragma once

#include <cstdint>
#include <vector>

#include <ipp/image.h>

struct SwsContext;

namespace video {

struct ImgRect {
  int32_t x, y, width, height;
};

// The state a resize of one geometry keeps between calls (one per plane
// and path; one thread at a time). The key is the clipped region size, the
// destination size, the code and the channel count; a change rebuilds it.
class ResizeCache {
 public:
  ResizeCache() = default;
  ~ResizeCache();
  ResizeCache(const ResizeCache&) = delete;
  ResizeCache& operator=(const ResizeCache&) = delete;
  void Reset();
  // How many times the cache built a specification (tests).
  int Builds() const { return builds_; }

 private:
  friend int ResizeRegion(const uint8_t*, ipp::ImgSize, int32_t, ImgRect, uint8_t*, int32_t, ipp::ImgSize, int32_t,
                          int32_t, ResizeCache*);
  int32_t regionWidth_ = 0, regionHeight_ = 0, dstWidth_ = 0, dstHeight_ = 0, code_ = 0, channels_ = 0;
  ipp::ResizeSpec spec_;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> planes_;  // the swscale road's source and destination planes
  int builds_ = 0;
};

// Resizes `region` of the source (clipped to the source, origin included)
// into the whole destination size. `cache` may be null.
int ResizeRegion(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                 int32_t dstStep, ipp::ImgSize dstSize, int32_t code, int32_t channels, ResizeCache* cache);

inline int ResizeRegionC1(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                          int32_t dstStep, ipp::ImgSize dstSize, double, double, int32_t code, ResizeCache* cache) {
  return ResizeRegion(src, srcSize, srcStep, region, dst, dstStep, dstSize, code, 1, cache);
}
inline int ResizeRegionC3(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                          int32_t dstStep, ipp::ImgSize dstSize, double, double, int32_t code, ResizeCache* cache) {
  return ResizeRegion(src, srcSize, srcStep, region, dst, dstStep, dstSize, code, 3, cache);
}
inline int ResizeRegionC4(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                          int32_t dstStep, ipp::ImgSize dstSize, double, double, int32_t code, ResizeCache* cache) {
  return ResizeRegion(src, srcSize, srcStep, region, dst, dstStep, dstSize, code, 4, cache);
}
// The name other subsystems call the one-plane resize by.
inline int PlaneResize(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                       int32_t dstStep, ipp::ImgSize dstSize, double fx, double fy, int32_t code, ResizeCache* cache) {
  return ResizeRegionC1(src, srcSize, srcStep, region, dst, dstStep, dstSize, fx, fy, code, cache);
}

// Turns `region` of the source by `angle` degrees (then shifts by x, y)
// into the destination region's size at the destination pointer; samples
// from outside the source are 0. Codes 1, 2, 6.
int RotateRegion(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect srcRegion, uint8_t* dst,
                 int32_t dstStep, ImgRect dstRegion, double angle, double xShift, double yShift, int32_t code,
                 int32_t channels);
inline int RotateRegionC1(const uint8_t* s, ipp::ImgSize ss, int32_t sst, ImgRect sr, uint8_t* d, int32_t dst,
                          ImgRect dr, double a, double x, double y, int32_t code) {
  return RotateRegion(s, ss, sst, sr, d, dst, dr, a, x, y, code, 1);
}
inline int RotateRegionC3(const uint8_t* s, ipp::ImgSize ss, int32_t sst, ImgRect sr, uint8_t* d, int32_t dst,
                          ImgRect dr, double a, double x, double y, int32_t code) {
  return RotateRegion(s, ss, sst, sr, d, dst, dr, a, x, y, code, 3);
}
inline int RotateRegionC4(const uint8_t* s, ipp::ImgSize ss, int32_t sst, ImgRect sr, uint8_t* d, int32_t dst,
                          ImgRect dr, double a, double x, double y, int32_t code) {
  return RotateRegion(s, ss, sst, sr, d, dst, dr, a, x, y, code, 4);
}
inline int PlaneRotate(const uint8_t* s, ipp::ImgSize ss, int32_t sst, ImgRect sr, uint8_t* d, int32_t dst, ImgRect dr,
                       double a, double x, double y, int32_t code) {
  return RotateRegionC1(s, ss, sst, sr, d, dst, dr, a, x, y, code);
}

}  // namespace video
