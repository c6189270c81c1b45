// Truevision TGA pictures read into device-independent bitmaps: colour-mapped
// and true-colour images, uncompressed or run-length encoded, turned into
// bottom-up rows of 24 or 32 bits padded to 4 bytes and, on request, an
// 8-bit alpha plane; and a TGA-to-BMP conversion.
//
// The file is read whole and checked when it is read (every run-length
// packet walked); the pixels are expanded straight into the caller's rows
// when it converts, so a picture is written once. Sizes are 64-bit and
// checked against the bytes: a header, ID, colour map or pixel data beyond
// the end of the file, a run-length packet past the last pixel, more than
// 2^28 pixels, an index beyond the colour map, and depths outside 15, 16, 24
// and 32 (colour-map entries and true-colour pixels; 8 or 16-bit indexes)
// refuse the file with E_FAIL. Greyscale images read but do not convert
// (E_FAIL). Pixel blocks handed out are task memory.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>
#include <wingdi.h>

#include <typelib/types.h>

namespace video {

class TgaImage {
 public:
  TgaImage() = default;
  ~TgaImage() { Clear(); }
  TgaImage(const TgaImage&) = delete;
  TgaImage& operator=(const TgaImage&) = delete;

  // Reads the file (shared for reading). Cleared first and again on
  // failure: HRESULT_FROM_WIN32 of the file error, E_FAIL for format errors,
  // E_OUTOFMEMORY.
  HRESULT Load(const OLECHAR* path);
  // The same over a file's bytes.
  HRESULT Read(const uint8_t* data, uint64_t size);
  // Writes the picture into `destination` (biSizeImage bytes of the layout:
  // eKXCC_RGB24, eKXCC_RGB32 or eKXCC_ARGB32, rows bottom-up) and, when
  // given, the alpha plane ((width + 3) & ~3 bytes a row, same order).
  // E_INVALIDARG for another layout or no destination; E_FAIL without a
  // picture, for greyscale, for an index beyond the colour map.
  HRESULT Convert(uint32_t layout, BYTE* destination, BYTE* alphaPlane) const;
  void Clear();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t PixelBytes() const { return pixelBytes_; }
  // 1 colour-mapped, 2 true-colour, 3 greyscale; 0 before a read.
  int32_t Kind() const { return kind_; }
  bool RunLength() const { return (imageType_ & 8) != 0; }
  // The colour-map entry of an index (entry bytes long), null beyond the map.
  const uint8_t* ColorMapEntry(uint32_t index) const;
  // Descriptor bits 0-3: the file declares attribute (alpha) bits.
  bool HasAttributeBits() const { return (descriptor_ & 0x0F) != 0; }
  // Descriptor bit 5: rows stored from the top.
  bool TopLeft() const { return (descriptor_ & 0x20) != 0; }
  // The colour-map entry size for colour-mapped images, else the pixel depth.
  int32_t EffectiveDepth() const { return kind_ == 1 ? mapEntryBits_ : pixelDepth_; }

 private:
  HRESULT Parse();

  std::vector<uint8_t> bytes_;  // the file
  uint64_t data_ = 0;           // where the pixel data or the first packet starts
  int32_t width_ = 0, height_ = 0, kind_ = 0, pixelBytes_ = 0, pixelDepth_ = 0;
  int32_t mapEntryBits_ = 0, mapEntryBytes_ = 0, mapLength_ = 0;
  uint8_t descriptor_ = 0, imageType_ = 0;
  uint64_t map_ = 0;  // where the colour map starts
};

// The picture of a TGA file as a bitmap: the header (biSize 40, positive
// height, 24 bits for eKXCC_RGB24 and 32 otherwise, BI_RGB, biSizeImage),
// the pixels and, when `alpha` is given and the file declares attribute bits
// or `forceAlpha` is set, an alpha plane (else *alpha is null; a 24-bit
// picture's plane is 255 throughout). E_INVALIDARG for no path, another
// layout or no header; E_POINTER for no pixel output; the reader's errors.
HRESULT LoadTgaAsDib(const OLECHAR* path, uint32_t layout, BITMAPINFOHEADER* header, BYTE** pixels, BYTE** alpha,
                     bool forceAlpha);

// Writes a TGA file as a 32-bit BMP and, with `alphaPath`, its alpha as a
// second 32-bit BMP of grey pixels. E_INVALIDARG for no BMP path; the errors
// of LoadTgaAsDib and WriteBmpFile.
HRESULT ConvertTgaToBmp(const OLECHAR* tgaPath, const OLECHAR* bmpPath, const OLECHAR* alphaPath);

}  // namespace video
