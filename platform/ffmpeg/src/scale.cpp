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

}  // namespace caldre::ffmpeg
