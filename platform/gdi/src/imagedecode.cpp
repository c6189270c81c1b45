// Which decoder reads a picture's bytes.
#include "gdi/imagedecode.h"

#include <cstring>

namespace caldre::gdi {

ImageKind ImageKindSniff(const uint8_t* data, size_t size) {
  if (!data) return ImageKind::kUnknown;
  auto starts = [&](const char* magic, size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageKind::kPng;
  if (starts("\xFF\xD8\xFF", 3)) return ImageKind::kJpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageKind::kGif;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return ImageKind::kTiff;
  if (starts("BM", 2)) return ImageKind::kBmp;
  return ImageKind::kUnknown;
}

Gdiplus::Status ImageDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  if (!out) return Gdiplus::InvalidParameter;
  out->reset();
  if (!data || size == 0) return Gdiplus::UnknownImageFormat;
  switch (ImageKindSniff(data, size)) {
    case ImageKind::kPng: return PngDecoderOpen(data, size, out);
    case ImageKind::kJpeg: return JpegDecoderOpen(data, size, out);
    case ImageKind::kGif: return GifDecoderOpen(data, size, out);
    case ImageKind::kTiff: return TiffDecoderOpen(data, size, out);
    case ImageKind::kBmp: return BmpDecoderOpen(data, size, out);
    default: return Gdiplus::UnknownImageFormat;
  }
}

}  // namespace caldre::gdi
