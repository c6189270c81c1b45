// Resize and rotate wrappers: our fixed-tap kernels, libswscale for cubic
// and Lanczos enlargements.
#include "video/resize.h"

#include <algorithm>
#include <cmath>

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace video {

namespace {

// B G R (A) pixels <-> planes G, B, R (, A) `planeBytes` apart (swscale's
// planar GBR order).
template <int C>
void SplitRow(const uint8_t* row, uint8_t* g, size_t planeBytes, int32_t width) {
  uint8_t* b = g + planeBytes;
  uint8_t* r = b + planeBytes;
  uint8_t* a = r + planeBytes;
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* p = row + x * C;
    b[x] = p[0], g[x] = p[1], r[x] = p[2];
    if (C == 4) a[x] = p[3];
  }
}

template <int C>
void JoinRow(const uint8_t* g, size_t planeBytes, uint8_t* row, int32_t width) {
  const uint8_t* b = g + planeBytes;
  const uint8_t* r = b + planeBytes;
  const uint8_t* a = r + planeBytes;
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + x * C;
    p[0] = b[x], p[1] = g[x], p[2] = r[x];
    if (C == 4) p[3] = a[x];
  }
}

}  // namespace

ResizeCache::~ResizeCache() { Reset(); }

void ResizeCache::Reset() {
  if (sws_) sws_freeContext(sws_);
  sws_ = nullptr;
  planes_.clear();
  spec_ = ipp::ResizeSpec{};
  regionWidth_ = regionHeight_ = dstWidth_ = dstHeight_ = code_ = channels_ = 0;
}

int ResizeRegion(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect region, uint8_t* dst,
                 int32_t dstStep, ipp::ImgSize dstSize, int32_t code, int32_t channels, ResizeCache* cache) {
  if (!src || !dst) return ipp::kStsNullPtrErr;
  if (code != 1 && code != 2 && code != 6 && code != 8 && code != 16) return ipp::kStsInterpolationErr;
  channels = channels == 1 ? 1 : channels == 3 ? 3 : 4;
  // Clip the region to the source, its origin included.
  const int32_t x0 = std::clamp(region.x, 0, std::max(srcSize.width, 0));
  const int32_t y0 = std::clamp(region.y, 0, std::max(srcSize.height, 0));
  const int32_t x1 = std::clamp(region.x + region.width, x0, srcSize.width);
  const int32_t y1 = std::clamp(region.y + region.height, y0, srcSize.height);
  const int32_t rw = x1 - x0, rh = y1 - y0;
  if (rw <= 0 || rh <= 0 || dstSize.width <= 0 || dstSize.height <= 0) return ipp::kStsSizeErr;
  ResizeCache local;
  ResizeCache* c = cache ? cache : &local;
  const bool enlarge = dstSize.width >= rw && dstSize.height >= rh && (dstSize.width > rw || dstSize.height > rh);
  const bool useSws = enlarge && (code == 6 || code == 16);
  if (c->regionWidth_ != rw || c->regionHeight_ != rh || c->dstWidth_ != dstSize.width ||
      c->dstHeight_ != dstSize.height || c->code_ != code || c->channels_ != channels) {
    c->Reset();
    if (useSws) {
      const AVPixelFormat fmt = channels == 1 ? AV_PIX_FMT_GRAY8 : channels == 3 ? AV_PIX_FMT_GBRP : AV_PIX_FMT_GBRAP;
      double params[2] = {0.0, 0.5};
      int flags = SWS_BICUBIC;
      if (code == 16) {
        flags = SWS_LANCZOS;
        params[0] = 3;
      }
      flags |= SWS_ACCURATE_RND;
      c->sws_ = sws_getContext(rw, rh, fmt, dstSize.width, dstSize.height, fmt, flags, nullptr, nullptr, params);
      if (!c->sws_) return ipp::kStsNoMemErr;
      if (channels > 1) {
        try {
          c->planes_.resize((static_cast<size_t>(rw) * rh + static_cast<size_t>(dstSize.width) * dstSize.height) * channels);
        } catch (...) {
          c->Reset();
          return ipp::kStsNoMemErr;
        }
      }
    } else {
      const int st = ipp::ResizeSpecInit(&c->spec_, ipp::ImgSize{rw, rh}, dstSize, code);
      if (st != ipp::kStsOk) return st;
    }
    c->regionWidth_ = rw, c->regionHeight_ = rh, c->dstWidth_ = dstSize.width, c->dstHeight_ = dstSize.height;
    c->code_ = code, c->channels_ = channels;
    ++c->builds_;
  }
  const uint8_t* origin = src + static_cast<int64_t>(y0) * srcStep + static_cast<int64_t>(x0) * channels;
  // Nearest at whole ratios: libyuv, which picks the same pixels (the
  // centres). Linear and area run our kernels at every ratio: libyuv's
  // four-channel 2:1 box averages averages (one too high where the two
  // halves round up), ours is the rounded mean of the four.
  const bool wholeDown = rw % dstSize.width == 0 && rh % dstSize.height == 0;
  const bool wholeUp = dstSize.width % rw == 0 && dstSize.height % rh == 0;
  if (code == 1 && (wholeDown || wholeUp) && srcStep > 0 && dstStep > 0) {
    int r = -1;
    if (channels == 1) {
      libyuv::ScalePlane(origin, srcStep, rw, rh, dst, dstStep, dstSize.width, dstSize.height, libyuv::kFilterNone);
      r = 0;
    } else if (channels == 4) {
      r = libyuv::ARGBScale(origin, srcStep, rw, rh, dst, dstStep, dstSize.width, dstSize.height, libyuv::kFilterNone);
    } else {
      r = libyuv::RGBScale(origin, srcStep, rw, rh, dst, dstStep, dstSize.width, dstSize.height, libyuv::kFilterNone);
    }
    if (r == 0) return ipp::kStsOk;
  }
  if (c->sws_) {
    if (channels == 1) {
      const uint8_t* const srcSlice[4] = {origin, nullptr, nullptr, nullptr};
      const int srcStride[4] = {srcStep, 0, 0, 0};
      uint8_t* const dstSlice[4] = {dst, nullptr, nullptr, nullptr};
      const int dstStride[4] = {dstStep, 0, 0, 0};
      const int rows = sws_scale(c->sws_, srcSlice, srcStride, 0, rh, dstSlice, dstStride);
      return rows == dstSize.height ? ipp::kStsOk : ipp::kStsSizeErr;
    }
    // Planes G, B, R (, A) of the region, scaled, joined into the
    // destination.
    const size_t sn = static_cast<size_t>(rw) * rh, dn = static_cast<size_t>(dstSize.width) * dstSize.height;
    uint8_t* sp = c->planes_.data();
    uint8_t* dp = sp + sn * channels;
    for (int32_t y = 0; y < rh; ++y) {
      const uint8_t* row = origin + static_cast<int64_t>(y) * srcStep;
      uint8_t* p0 = sp + static_cast<size_t>(y) * rw;
      if (channels == 4) SplitRow<4>(row, p0, sn, rw);
      else SplitRow<3>(row, p0, sn, rw);
    }
    const uint8_t* srcSlice[4] = {};
    uint8_t* dstSlice[4] = {};
    int srcStride[4] = {}, dstStride[4] = {};
    for (int k = 0; k < channels; ++k) {
      srcSlice[k] = sp + sn * k, srcStride[k] = rw;
      dstSlice[k] = dp + dn * k, dstStride[k] = dstSize.width;
    }
    const int rows = sws_scale(c->sws_, srcSlice, srcStride, 0, rh, dstSlice, dstStride);
    if (rows != dstSize.height) return ipp::kStsSizeErr;
    for (int32_t y = 0; y < dstSize.height; ++y) {
      uint8_t* row = dst + static_cast<int64_t>(y) * dstStep;
      const uint8_t* p0 = dp + static_cast<size_t>(y) * dstSize.width;
      if (channels == 4) JoinRow<4>(p0, dn, row, dstSize.width);
      else JoinRow<3>(p0, dn, row, dstSize.width);
    }
    return ipp::kStsOk;
  }
  return ipp::ResizeSpecRun(c->spec_, origin, srcStep, dst, dstStep, channels);
}

int RotateRegion(const uint8_t* src, ipp::ImgSize srcSize, int32_t srcStep, ImgRect srcRegion, uint8_t* dst,
                 int32_t dstStep, ImgRect dstRegion, double angle, double xShift, double yShift, int32_t code,
                 int32_t channels) {
  if (code != 1 && code != 2 && code != 6) return ipp::kStsInterpolationErr;
  if (!src || !dst) return ipp::kStsNullPtrErr;
  const int32_t x0 = std::clamp(srcRegion.x, 0, std::max(srcSize.width, 0));
  const int32_t y0 = std::clamp(srcRegion.y, 0, std::max(srcSize.height, 0));
  const int32_t w = std::min(srcRegion.width, srcSize.width - x0), h = std::min(srcRegion.height, srcSize.height - y0);
  if (w <= 0 || h <= 0 || dstRegion.width <= 0 || dstRegion.height <= 0) return ipp::kStsSizeErr;
  const int32_t c = channels == 1 ? 1 : channels == 3 ? 3 : 4;
  const double a = angle * 3.14159265358979323846 / 180.0;
  const double m[2][3] = {{std::cos(a), std::sin(a), xShift}, {-std::sin(a), std::cos(a), yShift}};
  return ipp::WarpAffine(src + static_cast<int64_t>(y0) * srcStep + static_cast<int64_t>(x0) * c, ipp::ImgSize{w, h},
                         srcStep, dst, ipp::ImgSize{dstRegion.width, dstRegion.height}, dstStep, m, c, code);
}

}  // namespace video
