// TIFF pictures through libtiff, each page a frame. 8-bit RGB and grey
// strips (with or without an alpha sample) are read row by row straight
// into B, G, R, A; everything else libtiff reads (palettes, other depths,
// tiles, YCbCr, CMYK, orientations) through its RGBA reader, whose
// premultiplied colours are divided back. libtiff prints nothing; its
// allocations are limited.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "gdi/imagedecode.h"
#include "ipp/image.h"

namespace caldre::gdi {
namespace {

using Gdiplus::Status;

// The largest single allocation libtiff may make (a page of 2^28 pixels at
// four bytes with room for its strips).
constexpr tmsize_t kMaxAlloc = tmsize_t{1536} << 20;
// More pages than this are not counted.
constexpr uint32_t kMaxPages = 65535;

struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
};

tmsize_t Read(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->pos);
  std::memcpy(out, f->data + f->pos, count);
  f->pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
toff_t Seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  const uint64_t to = base + offset;
  if (to < base) return static_cast<toff_t>(-1);
  f->pos = to;
  return to;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int Map(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}
void Unmap(thandle_t, void*, toff_t) {}
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Page {
  uint32_t width = 0, height = 0;
  bool alpha = false;
};

class TiffDecoder final : public ImageDecoder {
 public:
  TiffDecoder(const uint8_t* data, size_t size) : file_{data, size, 0} {}
  ~TiffDecoder() override {
    if (tif_) TIFFClose(tif_);
  }

  Status Open() {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return Gdiplus::OutOfMemory;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    tif_ = TIFFClientOpenExt("memory", "r", &file_, Read, Write, Seek, Close, Size, Map, Unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif_) return Gdiplus::UnknownImageFormat;
    do {
      Page page;
      TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &page.width);
      TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &page.height);
      if (page.width == 0 || page.height == 0) break;
      if (static_cast<uint64_t>(page.width) * page.height > kMaxPixels) return Gdiplus::ValueOverflow;
      uint16_t extra = 0;
      uint16_t* kinds = nullptr;
      if (TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 && kinds)
        page.alpha = kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
      pages_.push_back(page);
    } while (pages_.size() < kMaxPages && TIFFReadDirectory(tif_));
    return pages_.empty() ? Gdiplus::UnknownImageFormat : Gdiplus::Ok;
  }

  ImageKind Kind() const override { return ImageKind::kTiff; }
  uint32_t FrameCount() const override { return static_cast<uint32_t>(pages_.size()); }
  uint32_t Width(uint32_t frame) const override { return frame < pages_.size() ? pages_[frame].width : 0; }
  uint32_t Height(uint32_t frame) const override { return frame < pages_.size() ? pages_[frame].height : 0; }
  bool HasAlpha(uint32_t frame) const override { return frame < pages_.size() && pages_[frame].alpha; }

  Status Decode(uint32_t frame, uint8_t* out, ptrdiff_t stride) override {
    if (frame >= pages_.size() || !out) return Gdiplus::InvalidParameter;
    if (!TIFFSetDirectory(tif_, static_cast<tdir_t>(frame))) return Gdiplus::GenericError;
    const Page& page = pages_[frame];
    uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, orientation = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 0xFFFF;
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    const uint16_t colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool direct = bits == 8 && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT &&
                        !TIFFIsTiled(tif_) &&
                        (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
                        (samples == colours || samples == colours + 1);
    if (direct)
      return Rows(page, colours, samples, extra > 0 && kinds ? kinds[0] : EXTRASAMPLE_UNSPECIFIED, out, stride);
    return Rgba(page, out, stride);
  }

 private:
  Status Rows(const Page& page, uint16_t colours, uint16_t samples, uint16_t alphaKind, uint8_t* out,
              ptrdiff_t stride) {
    const tmsize_t lineBytes = TIFFScanlineSize(tif_);
    if (lineBytes < static_cast<tmsize_t>(page.width) * samples) return Gdiplus::GenericError;
    std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
    const bool hasAlpha =
        samples > colours && (alphaKind == EXTRASAMPLE_ASSOCALPHA || alphaKind == EXTRASAMPLE_UNASSALPHA);
    for (uint32_t y = 0; y < page.height; ++y) {
      if (TIFFReadScanline(tif_, line.data(), y, 0) < 0) return Gdiplus::GenericError;
      uint8_t* row = out + static_cast<ptrdiff_t>(y) * stride;
      uint8_t* d = row;
      const uint8_t* s = line.data();
      for (uint32_t x = 0; x < page.width; ++x, s += samples, d += 4) {
        if (colours == 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
        else d[0] = d[1] = d[2] = s[0];
        d[3] = hasAlpha ? s[colours] : 255;
      }
      if (hasAlpha && alphaKind == EXTRASAMPLE_ASSOCALPHA) ipp::AlphaUnpremultiply(row, page.width);
    }
    return Gdiplus::Ok;
  }

  Status Rgba(const Page& page, uint8_t* out, ptrdiff_t stride) {
    char message[1024];
    if (!TIFFRGBAImageOK(tif_, message)) return Gdiplus::UnknownImageFormat;
    std::vector<uint32_t> raster;
    uint32_t* target = reinterpret_cast<uint32_t*>(out);
    const bool tight = stride == static_cast<ptrdiff_t>(page.width) * 4 && reinterpret_cast<uintptr_t>(out) % 4 == 0;
    if (!tight) {
      raster.resize(static_cast<size_t>(page.width) * page.height);
      target = raster.data();
    }
    if (!TIFFReadRGBAImageOriented(tif_, page.width, page.height, target, ORIENTATION_TOPLEFT, 1))
      return Gdiplus::GenericError;
    // R, G, B, A bytes to B, G, R, A; the alpha of a page without it is 255.
    for (uint32_t y = 0; y < page.height; ++y) {
      uint8_t* d = out + static_cast<ptrdiff_t>(y) * stride;
      const uint8_t* s = reinterpret_cast<const uint8_t*>(target + static_cast<size_t>(y) * page.width);
      for (uint32_t x = 0; x < page.width; ++x, s += 4, d += 4) {
        const uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
        d[0] = b, d[1] = g, d[2] = r, d[3] = page.alpha ? a : 255;
      }
      if (page.alpha) ipp::AlphaUnpremultiply(out + static_cast<ptrdiff_t>(y) * stride, page.width);
    }
    return Gdiplus::Ok;
  }

  MemoryFile file_;
  TIFF* tif_ = nullptr;
  std::vector<Page> pages_;
};

}  // namespace

Status TiffDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  return DecoderOpen<TiffDecoder>(data, size, out);
}

}  // namespace caldre::gdi
