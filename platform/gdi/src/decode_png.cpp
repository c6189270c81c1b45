// PNG pictures through libpng: every colour type and depth expanded to
// 8-bit B, G, R, A (16-bit samples scaled with rounding, palettes and
// transparency chunks to alpha, grey to equal colours), interlaced or not.
// Gamma and colour profiles are not applied.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "gdi/imagedecode.h"

namespace caldre::gdi {
namespace {

using Gdiplus::Status;

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "read past the end");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// Errors end the read without a message; warnings are dropped.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Quiet(png_structp, png_const_charp) {}

// One read of the header and, when asked, the rows. Nothing with a
// destructor lives across libpng's long jumps.
class PngRead {
 public:
  PngRead(const uint8_t* data, size_t size) : reader_{data, size, 0} {}
  ~PngRead() { png_destroy_read_struct(&png_, &info_, nullptr); }

  // Reads the header: Ok, or UnknownImageFormat, ValueOverflow (too many pixels), OutOfMemory.
  Status Header(uint32_t* width, uint32_t* height, bool* alpha) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    if (!png_) return Gdiplus::OutOfMemory;
    info_ = png_create_info_struct(png_);
    if (!info_) return Gdiplus::OutOfMemory;
    if (setjmp(png_jmpbuf(png_))) return Gdiplus::UnknownImageFormat;
    png_set_read_fn(png_, &reader_, ReadFromMemory);
    png_read_info(png_, info_);
    *width = png_get_image_width(png_, info_);
    *height = png_get_image_height(png_, info_);
    const int type = png_get_color_type(png_, info_);
    *alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png_, info_, PNG_INFO_tRNS);
    if (static_cast<uint64_t>(*width) * *height > kMaxPixels) return Gdiplus::ValueOverflow;
    return Gdiplus::Ok;
  }

  // After Header: the rows as B, G, R, A.
  Status Rows(uint8_t* out, ptrdiff_t stride, uint32_t height) {
    if (setjmp(png_jmpbuf(png_))) return Gdiplus::GenericError;
    const int type = png_get_color_type(png_, info_);
    png_set_expand(png_);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png_);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
    png_set_bgr(png_);
    png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);  // no effect where alpha is present
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != static_cast<size_t>(png_get_image_width(png_, info_)) * 4)
      png_error(png_, "unexpected row layout");
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < height; ++y) png_read_row(png_, out + static_cast<ptrdiff_t>(y) * stride, nullptr);
    return Gdiplus::Ok;
  }

 private:
  MemoryReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Status Open() {
    PngRead read(data_, size_);
    return read.Header(&width_, &height_, &alpha_);
  }

  ImageKind Kind() const override { return ImageKind::kPng; }
  uint32_t FrameCount() const override { return 1; }
  uint32_t Width(uint32_t) const override { return width_; }
  uint32_t Height(uint32_t) const override { return height_; }
  bool HasAlpha(uint32_t) const override { return alpha_; }

  Status Decode(uint32_t frame, uint8_t* out, ptrdiff_t stride) override {
    if (frame != 0 || !out) return Gdiplus::InvalidParameter;
    PngRead read(data_, size_);
    uint32_t w = 0, h = 0;
    bool alpha = false;
    const Status header = read.Header(&w, &h, &alpha);
    if (header != Gdiplus::Ok) return header;
    return read.Rows(out, stride, h);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t width_ = 0, height_ = 0;
  bool alpha_ = false;
};

}  // namespace

Status PngDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  return DecoderOpen<PngDecoder>(data, size, out);
}

}  // namespace caldre::gdi
