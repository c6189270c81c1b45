// Pictures in pixel formats the engine's own rows do not read (RGB,
// palettes, grey, alpha, odd chroma layouts) brought into one they do,
// through libswscale at the same size (no scaling).
#pragma once

#include <windows.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace caldre::ffmpeg {

class Scaler {
 public:
  Scaler() = default;
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  // `out` gets a picture of `to` and the input's size (its buffers made
  // here). E_INVALIDARG for an empty input; E_FAIL when libswscale refuses.
  HRESULT Convert(const AVFrame* in, AVPixelFormat to, AVFrame* out);
  // The same into rows of the caller's (a packed format: one plane; a
  // negative stride writes bottom-up from the last row's address).
  HRESULT ConvertInto(const AVFrame* in, AVPixelFormat to, uint8_t* dst, int dstStride);

 private:
  SwsContext* ctx_ = nullptr;
};

}  // namespace caldre::ffmpeg
