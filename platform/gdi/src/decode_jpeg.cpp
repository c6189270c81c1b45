// JPEG pictures through libjpeg(-turbo): YCbCr, RGB and grey straight into
// B, G, R, A rows; CMYK and YCCK through CMYK (Adobe's inverted form when
// the file says so). A file whose data ends before its end marker is
// refused rather than shown with its missing part in grey.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jmorecfg.h declares its own INT32 unless told that one exists.
#define XMD_H
#include <jerror.h>
#include <jpeglib.h>

#include "gdi/imagedecode.h"

namespace caldre::gdi {
namespace {

using Gdiplus::Status;

// Scans beyond this make the decoder give up (a progressive file of
// thousands of tiny scans costs time for nothing).
constexpr int kMaxScans = 1000;
// The memory libjpeg may take for a picture's coefficients (a progressive
// picture of 2^28 pixels needs about this much).
constexpr long kMaxMemory = 1536L << 20;

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated = false;
};

void Fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Warnings are not printed; running out of data is remembered.
void Message(j_common_ptr c, int level) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  if (level < 0 && e->mgr.msg_code == JWRN_JPEG_EOF) e->truncated = true;
  if (level < 0) ++e->mgr.num_warnings;
}

struct ScanLimit {
  jpeg_progress_mgr mgr;
};

void Progress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans)
    ERREXIT(c, JERR_BAD_SCAN_SCRIPT);
}

class JpegRead {
 public:
  JpegRead(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ~JpegRead() {
    if (created_) jpeg_destroy_decompress(&c_);
  }

  Status Header(uint32_t* width, uint32_t* height) {
    c_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = Fail;
    err_.mgr.emit_message = Message;
    if (setjmp(err_.jump)) return Gdiplus::UnknownImageFormat;
    jpeg_create_decompress(&c_);
    created_ = true;
    c_.mem->max_memory_to_use = kMaxMemory;
    progress_.mgr.progress_monitor = Progress;
    c_.progress = &progress_.mgr;
    jpeg_mem_src(&c_, data_, static_cast<unsigned long>(size_));
    jpeg_read_header(&c_, TRUE);
    *width = c_.image_width;
    *height = c_.image_height;
    if (static_cast<uint64_t>(*width) * *height > kMaxPixels || *width == 0 || *height == 0)
      return *width == 0 || *height == 0 ? Gdiplus::UnknownImageFormat : Gdiplus::ValueOverflow;
    return Gdiplus::Ok;
  }

  Status Rows(uint8_t* out, ptrdiff_t stride) {
    const bool cmyk = c_.jpeg_color_space == JCS_CMYK || c_.jpeg_color_space == JCS_YCCK;
    if (setjmp(err_.jump)) return Gdiplus::GenericError;
    c_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    jpeg_start_decompress(&c_);
    const JDIMENSION w = c_.output_width;
    if (cmyk) cmykRow_.resize(static_cast<size_t>(w) * 4);
    while (c_.output_scanline < c_.output_height) {
      uint8_t* d = out + static_cast<ptrdiff_t>(c_.output_scanline) * stride;
      JSAMPROW row = cmyk ? cmykRow_.data() : d;
      if (jpeg_read_scanlines(&c_, &row, 1) != 1) return Gdiplus::GenericError;
      if (err_.truncated) return Gdiplus::GenericError;
      if (cmyk) CmykToBgra(cmykRow_.data(), d, w, c_.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&c_);
    return err_.truncated ? Gdiplus::GenericError : Gdiplus::Ok;
  }

 private:
  // Adobe's files store the inks inverted (255: none).
  static void CmykToBgra(const uint8_t* s, uint8_t* d, JDIMENSION w, bool inverted) {
    for (JDIMENSION x = 0; x < w; ++x, s += 4, d += 4) {
      const uint32_t k = inverted ? s[3] : 255u - s[3];
      for (int i = 0; i < 3; ++i) {
        const uint32_t c = inverted ? s[2 - i] : 255u - s[2 - i];
        d[i] = static_cast<uint8_t>((c * k + 127) / 255);
      }
      d[3] = 255;
    }
  }

  const uint8_t* data_;
  size_t size_;
  jpeg_decompress_struct c_{};
  JpegError err_{};
  ScanLimit progress_{};
  bool created_ = false;
  std::vector<uint8_t> cmykRow_;
};

class JpegDecoder final : public ImageDecoder {
 public:
  JpegDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Status Open() {
    JpegRead read(data_, size_);
    return read.Header(&width_, &height_);
  }

  ImageKind Kind() const override { return ImageKind::kJpeg; }
  uint32_t FrameCount() const override { return 1; }
  uint32_t Width(uint32_t) const override { return width_; }
  uint32_t Height(uint32_t) const override { return height_; }
  bool HasAlpha(uint32_t) const override { return false; }

  Status Decode(uint32_t frame, uint8_t* out, ptrdiff_t stride) override {
    if (frame != 0 || !out) return Gdiplus::InvalidParameter;
    JpegRead read(data_, size_);
    uint32_t w = 0, h = 0;
    const Status header = read.Header(&w, &h);
    if (header != Gdiplus::Ok) return header;
    return read.Rows(out, stride);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace

Status JpegDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  return DecoderOpen<JpegDecoder>(data, size, out);
}

}  // namespace caldre::gdi
