// Fuzz target of the picture decoders behind the GDI+ calls: any bytes are
// opened by the decoder of their kind (PNG, JPEG, GIF, TIFF, BMP; the first
// byte of the input picks the kind's signature so that every decoder is
// reached) and every frame of up to 2^22 pixels is decoded, the GIF frames
// forwards and back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gdi/imagedecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses a signature to put in front (or none).
  static const char* const kSignatures[] = {"", "\x89PNG\r\n\x1a\n", "\xFF\xD8\xFF", "GIF89a", "II*\0", "MM\0*", "BM"};
  static const size_t kLengths[] = {0, 8, 3, 6, 4, 4, 2};
  const size_t pick = data[0] % 7;
  std::vector<uint8_t> bytes(kSignatures[pick], kSignatures[pick] + kLengths[pick]);
  bytes.insert(bytes.end(), data + 1, data + size);
  std::unique_ptr<caldre::gdi::ImageDecoder> decoder;
  if (caldre::gdi::ImageDecoderOpen(bytes.data(), bytes.size(), &decoder) != Gdiplus::Ok) return 0;
  const uint32_t frames = decoder->FrameCount();
  decoder->Delays();
  std::vector<uint8_t> out;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < frames && i < 8; ++i) {
      const uint32_t f = pass == 0 ? i : frames - 1 - i;
      const uint64_t w = decoder->Width(f), h = decoder->Height(f);
      if (w * h > (uint64_t{1} << 22)) continue;
      decoder->HasAlpha(f);
      out.assign(static_cast<size_t>(w * h * 4), 0);
      decoder->Decode(f, out.data(), static_cast<size_t>(w * 4));
    }
  }
  return 0;
}
