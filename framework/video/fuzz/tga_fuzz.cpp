// Fuzz target of the TGA reader: any bytes are read as a TGA file and, when
// they read, converted into each bitmap layout with and without an alpha
// plane. A file is either refused with an HRESULT or converted within the
// rows it was given (the address sanitizer watches every byte).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/tga.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  video::TgaImage image;
  if (FAILED(image.Read(data, size))) return 0;
  const int64_t w = image.Width(), h = image.Height();
  for (uint32_t layout :
       {static_cast<uint32_t>(eKXCC_RGB24), static_cast<uint32_t>(eKXCC_RGB32), static_cast<uint32_t>(eKXCC_ARGB32)}) {
    const int64_t bytes = layout == eKXCC_RGB24 ? 3 : 4;
    std::vector<uint8_t> rows(static_cast<size_t>(((bytes * w + 3) & ~int64_t{3}) * h));
    std::vector<uint8_t> alpha(static_cast<size_t>(((w + 3) & ~int64_t{3}) * h));
    image.Convert(layout, rows.data(), nullptr);
    image.Convert(layout, rows.data(), alpha.data());
  }
  return 0;
}
