// Pixel-format conversion through libswscale (scale.h).
#include "ffmpeg/scale.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace caldre::ffmpeg {

Scaler::~Scaler() { sws_freeContext(ctx_); }

HRESULT Scaler::Convert(const AVFrame* in, AVPixelFormat to, AVFrame* out) {
  if (!in || !out || in->width <= 0 || in->height <= 0 || in->format < 0) return E_INVALIDARG;
  ctx_ = sws_getCachedContext(ctx_, in->width, in->height, static_cast<AVPixelFormat>(in->format), in->width,
                              in->height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx_) return E_FAIL;
  av_frame_unref(out);
  out->format = to;
  out->width = in->width;
  out->height = in->height;
  if (av_frame_get_buffer(out, 0) < 0) return E_OUTOFMEMORY;
  if (sws_scale(ctx_, in->data, in->linesize, 0, in->height, out->data, out->linesize) != in->height) return E_FAIL;
  return S_OK;
}

HRESULT Scaler::ConvertInto(const AVFrame* in, AVPixelFormat to, uint8_t* dst, int dstStride) {
  if (!in || !dst || in->width <= 0 || in->height <= 0 || in->format < 0) return E_INVALIDARG;
  ctx_ = sws_getCachedContext(ctx_, in->width, in->height, static_cast<AVPixelFormat>(in->format), in->width,
                              in->height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx_) return E_FAIL;
  uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  const int strides[4] = {dstStride, 0, 0, 0};
  return sws_scale(ctx_, in->data, in->linesize, 0, in->height, planes, strides) == in->height ? S_OK : E_FAIL;
}

}  // namespace caldre::ffmpeg
