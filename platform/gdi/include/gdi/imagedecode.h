// The picture decoders behind the GDI+ bitmap objects: PNG (libpng), JPEG
// (libjpeg), GIF (giflib, frames composed), TIFF (libtiff, pages as frames)
// and BMP (our own). For the bitmap objects and the fuzz targets; engine
// code uses <gdiplus.h>.
//
// Every decoder reads bytes that the caller keeps alive for the decoder's
// life, checks every size against them in 64-bit arithmetic, refuses
// pictures above kMaxPixels pixels and writes whole frames as straight
// B, G, R, A bytes, rows top-down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <gdiplus.h>

namespace caldre::gdi {

// The most pixels a frame may have (2^28: its 32-bit pixels fit a 32-bit
// byte count).
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

enum class ImageKind { kUnknown, kBmp, kPng, kJpeg, kGif, kTiff };

// The kind by the first bytes.
ImageKind ImageKindSniff(const uint8_t* data, size_t size);

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;

  virtual ImageKind Kind() const = 0;
  // At least 1.
  virtual uint32_t FrameCount() const = 0;
  virtual uint32_t Width(uint32_t frame) const = 0;
  virtual uint32_t Height(uint32_t frame) const = 0;
  // Whether the frame's pixels carry alpha of their own (else alpha is 255).
  virtual bool HasAlpha(uint32_t frame) const = 0;
  // The delay of each frame in hundredths of a second; empty when the
  // picture is no animation.
  virtual std::vector<uint32_t> Delays() const { return {}; }
  // Writes the frame: Height(frame) rows of Width(frame) pixels, the first
  // (top) row at `bgra`, each next one `stride` bytes further (a negative
  // stride writes the rows bottom-up). Ok, or the reason it cannot (GenericError for broken data,
  // OutOfMemory, InvalidParameter for a frame that is none).
  virtual Gdiplus::Status Decode(uint32_t frame, uint8_t* bgra, ptrdiff_t stride) = 0;
};

// A decoder of the bytes' kind, with their headers read and checked (for a
// GIF all its frames, which are decoded here). UnknownImageFormat for bytes
// no decoder reads or a header a decoder refuses, ValueOverflow for a
// picture above kMaxPixels, GenericError for data found broken (a GIF index
// outside its colour table), OutOfMemory when memory is short.
Gdiplus::Status ImageDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);

// A decoder of class D over the bytes (constructed with them, then Open()ed):
// handed out only when its Open() is Ok.
template <class D>
Gdiplus::Status DecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  if (!data || !out) return Gdiplus::InvalidParameter;
  auto decoder = std::make_unique<D>(data, size);
  const Gdiplus::Status status = decoder->Open();
  if (status == Gdiplus::Ok) *out = std::move(decoder);
  return status;
}

// The decoders by kind (ImageDecoderOpen picks one).
Gdiplus::Status BmpDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);
Gdiplus::Status PngDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);
Gdiplus::Status JpegDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);
Gdiplus::Status GifDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);
Gdiplus::Status TiffDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out);

}  // namespace caldre::gdi
