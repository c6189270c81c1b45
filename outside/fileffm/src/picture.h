// Decoded pictures into the pixel formats the engine carries: 8-bit 4:2:0
// as NV12, other 8-bit YUV as UYVY, deeper YUV as v210 (or UYVY), RGB,
// alpha, palettes and grey as BGRA (ARGB32, bottom-up rows); full-range
// (JPEG) YUV brought to studio range on the way.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

#include <ffmpeg/scale.h>
#include <typelib/types.h>

namespace fileffm {

// The engine pixel format a decoder format is delivered in.
eKXCC PictureFormatFor(AVPixelFormat format, bool tenBit);

// Writes `in` into a picture of `fcc` (NV12, UYVY, v210 or ARGB32) of the
// input's size at `rowBytes` per row. `studio`: full-range input made
// studio range. `interlaced`: 4:2:0 chroma is taken per field. The scaler
// serves formats the rows do not read. E_INVALIDARG for a size that does
// not fit `bytes`; kNoConversion (0x80040201) for a pair not served.
class PictureWriter {
 public:
  HRESULT Write(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst, int32_t rowBytes,
                int64_t bytes);

 private:
  HRESULT Planar8(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst, int32_t rowBytes);
  HRESULT Planar16(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst, int32_t rowBytes);
  void Tables(int bits);
  caldre::ffmpeg::Scaler scaler_;
  AVFrame* scratch_ = nullptr;
  int tableBits_ = 0;
  std::vector<uint16_t> lumaLut_, chromaLut_;
  std::vector<uint8_t> luma8_, chroma8_;
  std::vector<uint8_t> row8_[3];
  std::vector<uint16_t> row16_[3];

 public:
  PictureWriter() = default;
  ~PictureWriter();
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;
};

}  // namespace fileffm
