// Fuzz target of the bitmap readers: the header checks of ".bmp" files and
// resources (with the bytes' own size and a larger claimed whole), and the
// GDI+ road's own BMP decoder over the same bytes. Pictures above 2^22
// pixels are only opened, not decoded (a small file may claim a large RLE
// picture; its decode is a plain fill).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gdi/imagedecode.h"
#include "video/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BITMAPFILEHEADER fh;
  BITMAPINFOHEADER ih;
  if (SUCCEEDED(video::BmpHeadersCheck(data, size, size, &fh, &ih))) {
    // The pixels the check allows lie inside the bytes.
    volatile uint8_t last = data[fh.bfOffBits + ih.biSizeImage - 1];
    (void)last;
  }
  video::BmpHeadersCheck(data, size, uint64_t{1} << 40, &fh, &ih);
  std::unique_ptr<caldre::gdi::ImageDecoder> decoder;
  if (caldre::gdi::BmpDecoderOpen(data, size, &decoder) != Gdiplus::Ok) return 0;
  const uint64_t w = decoder->Width(0), h = decoder->Height(0);
  if (w * h > (uint64_t{1} << 22)) return 0;
  std::vector<uint8_t> out(static_cast<size_t>(w * h * 4));
  decoder->Decode(0, out.data(), static_cast<size_t>(w * 4));
  return 0;
}
