// BMP pictures: 1, 4, 8, 16, 24 and 32 bits a pixel, palettes, RLE8 and
// RLE4, bit fields (with an alpha mask from the V3/V4/V5 headers or
// BI_ALPHABITFIELDS), bottom-up and top-down rows, the OS/2 core header.
//
// Every size is computed in 64 bits and checked against the bytes before
// anything is read. A palette index beyond the palette, a depth or
// compression that is none of the above, an RLE stream that ends before its
// end mark and pixel data shorter than the rows refuse the picture. Pixels
// that an RLE stream skips stay transparent (0, 0, 0, 0).
#include <algorithm>
#include <cstring>

#include "gdi/imagedecode.h"

namespace caldre::gdi {
namespace {

using Gdiplus::Status;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// One colour mask: the value's bits under it scaled to 8 bits.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  explicit Mask(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!(m & 1)) m >>= 1, ++shift;
    while (m & 1) m >>= 1, ++bits;  // a mask with holes counts its lowest run
  }
  uint8_t Get(uint32_t v, uint8_t none) const {
    if (!bits) return none;
    const uint32_t x = (v >> shift) & ((bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1));
    if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
    // Widen by repeating the bits (5 bits: 31 gives 255).
    uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | x;
    return static_cast<uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
  }
};

class BmpDecoder final : public ImageDecoder {
 public:
  BmpDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Status Open() {
    if (size_ < 14 + 12 || data_[0] != 'B' || data_[1] != 'M') return Gdiplus::UnknownImageFormat;
    const uint64_t offBits = Get32(data_ + 10);
    const uint64_t headerSize = Get32(data_ + 14);
    const uint8_t* h = data_ + 14;
    int64_t width = 0, height = 0;
    uint32_t planes = 0, masks[4] = {};
    uint64_t paletteEntryBytes = 4;
    uint32_t used = 0;
    if (headerSize == 12) {  // OS/2 core header: 16-bit sizes, 3-byte palette entries
      width = Get16(h + 4);
      height = static_cast<int16_t>(Get16(h + 6));
      planes = Get16(h + 8);
      bits_ = Get16(h + 10);
      paletteEntryBytes = 3;
    } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 64 || headerSize == 108 ||
               headerSize == 124) {
      if (size_ < 14 + headerSize) return Gdiplus::UnknownImageFormat;
      width = static_cast<int32_t>(Get32(h + 4));
      height = static_cast<int32_t>(Get32(h + 8));
      planes = Get16(h + 12);
      bits_ = Get16(h + 14);
      compression_ = Get32(h + 16);
      used = Get32(h + 32);
      if (headerSize >= 52) {
        for (int i = 0; i < 3; ++i) masks[i] = Get32(h + 40 + 4 * i);
      }
      if (headerSize >= 56) masks[3] = Get32(h + 52);
      // OS/2 2.x headers number Huffman 3 and RLE24 4: neither is read here.
      if (headerSize == 64 && (compression_ == 3 || compression_ == 4)) return Gdiplus::UnknownImageFormat;
    } else {
      return Gdiplus::UnknownImageFormat;
    }
    uint64_t after = 14 + headerSize;  // the masks of a plain header and the palette follow it
    if (planes != 1 || width <= 0 || height == 0) return Gdiplus::UnknownImageFormat;
    const bool topDown = height < 0;
    width_ = static_cast<uint64_t>(width);
    height_ = static_cast<uint64_t>(height < 0 ? -height : height);
    topDown_ = topDown;
    // Depths and compressions.
    switch (compression_) {
      case BI_RGB:
        if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 16 && bits_ != 24 && bits_ != 32)
          return Gdiplus::UnknownImageFormat;
        if (bits_ == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
        if (bits_ == 24 || bits_ == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0;
        break;
      case BI_RLE8:
      case BI_RLE4:
        if (bits_ != (compression_ == BI_RLE8 ? 8 : 4) || topDown) return Gdiplus::UnknownImageFormat;
        break;
      case BI_BITFIELDS:
      case BI_ALPHABITFIELDS: {
        if (bits_ != 16 && bits_ != 32) return Gdiplus::UnknownImageFormat;
        if (headerSize == 40) {
          const int count = compression_ == BI_BITFIELDS ? 3 : 4;
          if (size_ < after + 4u * count) return Gdiplus::UnknownImageFormat;
          for (int i = 0; i < count; ++i) masks[i] = Get32(data_ + after + 4 * i);
          after += 4u * count;
        }
        break;
      }
      default: return Gdiplus::UnknownImageFormat;  // JPEG and PNG inside a bitmap, OS/2 Huffman and RLE24
    }
    if (width_ * height_ > kMaxPixels) return Gdiplus::ValueOverflow;
    for (int i = 0; i < 4; ++i) masks_[i] = Mask(masks[i]);
    // The palette of the depths that index one.
    if (bits_ <= 8) {
      const uint64_t most = uint64_t{1} << bits_;
      const uint64_t entries = used == 0 ? most : used;
      if (entries > most) return Gdiplus::UnknownImageFormat;
      if (after + entries * paletteEntryBytes > size_) return Gdiplus::UnknownImageFormat;
      palette_.resize(entries);
      for (uint64_t i = 0; i < entries; ++i) {
        const uint8_t* e = data_ + after + i * paletteEntryBytes;
        palette_[i] = {e[0], e[1], e[2], 255};
      }
    }
    // The pixel data.
    if (offBits < 14 + headerSize || offBits >= size_) return Gdiplus::UnknownImageFormat;
    offBits_ = offBits;
    rowBytes_ = (width_ * bits_ + 31) / 32 * 4;
    if (compression_ != BI_RLE8 && compression_ != BI_RLE4 && rowBytes_ * height_ > size_ - offBits_)
      return Gdiplus::UnknownImageFormat;  // rows beyond the end of the bytes
    return Gdiplus::Ok;
  }

  ImageKind Kind() const override { return ImageKind::kBmp; }
  uint32_t FrameCount() const override { return 1; }
  uint32_t Width(uint32_t) const override { return static_cast<uint32_t>(width_); }
  uint32_t Height(uint32_t) const override { return static_cast<uint32_t>(height_); }
  bool HasAlpha(uint32_t) const override {
    return masks_[3].bits != 0 || compression_ == BI_RLE8 || compression_ == BI_RLE4;
  }

  Status Decode(uint32_t frame, uint8_t* out, ptrdiff_t stride) override {
    if (frame != 0 || !out) return Gdiplus::InvalidParameter;
    if (compression_ == BI_RLE8 || compression_ == BI_RLE4) return DecodeRle(out, stride);
    for (uint64_t y = 0; y < height_; ++y) {
      const uint8_t* s = data_ + offBits_ + y * rowBytes_;
      uint8_t* d = out + static_cast<ptrdiff_t>(topDown_ ? y : height_ - 1 - y) * stride;
      if (!DecodeRow(s, d)) return Gdiplus::GenericError;
    }
    return Gdiplus::Ok;
  }

 private:
  struct Bgra {
    uint8_t b, g, r, a;
  };

  bool PutIndex(uint8_t* d, uint32_t index) const {
    if (index >= palette_.size()) return false;
    std::memcpy(d, &palette_[index], 4);
    return true;
  }

  bool DecodeRow(const uint8_t* s, uint8_t* d) const {
    const uint64_t w = width_;
    switch (bits_) {
      case 1:
      case 4:
      case 8: {
        const int per = 8 / bits_;
        const uint32_t m = (1u << bits_) - 1;
        for (uint64_t x = 0; x < w; ++x) {
          const int shift = 8 - bits_ * static_cast<int>(x % per + 1);
          if (!PutIndex(d + 4 * x, (s[x / per] >> shift) & m)) return false;
        }
        return true;
      }
      case 24:
        for (uint64_t x = 0; x < w; ++x)
          d[4 * x] = s[3 * x], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x + 2], d[4 * x + 3] = 255;
        return true;
      default: {  // 16 and 32 bits through the masks
        const bool plain32 = bits_ == 32 && masks_[0].mask == 0xFF0000 && masks_[1].mask == 0xFF00 &&
                             masks_[2].mask == 0xFF && (masks_[3].mask == 0 || masks_[3].mask == 0xFF000000u);
        if (plain32) {
          std::memcpy(d, s, w * 4);
          if (masks_[3].mask == 0)
            for (uint64_t x = 0; x < w; ++x) d[4 * x + 3] = 255;
          return true;
        }
        for (uint64_t x = 0; x < w; ++x) {
          const uint32_t v = bits_ == 16 ? Get16(s + 2 * x) : Get32(s + 4 * x);
          d[4 * x] = masks_[2].Get(v, 0);
          d[4 * x + 1] = masks_[1].Get(v, 0);
          d[4 * x + 2] = masks_[0].Get(v, 0);
          d[4 * x + 3] = masks_[3].Get(v, 255);
        }
        return true;
      }
    }
  }

  // Runs of one index (two alternating indexes for RLE4) and absolute runs;
  // escapes 0 end of line, 1 end of picture, 2 a move by (dx, dy). Rows run
  // bottom-up. Pixels beyond the picture are dropped.
  Status DecodeRle(uint8_t* out, ptrdiff_t stride) const {
    for (uint64_t y = 0; y < height_; ++y) std::memset(out + static_cast<ptrdiff_t>(y) * stride, 0, width_ * 4);
    const bool four = compression_ == BI_RLE4;
    const uint8_t* p = data_ + offBits_;
    const uint8_t* end = data_ + size_;
    uint64_t x = 0, y = 0;  // y counts from the bottom row
    auto put = [&](uint32_t index) {
      if (x < width_ && y < height_ && !PutIndex(out + static_cast<ptrdiff_t>(height_ - 1 - y) * stride + 4 * x, index))
        return false;
      ++x;
      return true;
    };
    while (true) {
      if (end - p < 2) return Gdiplus::GenericError;  // no end mark
      const uint32_t count = p[0], value = p[1];
      p += 2;
      if (count > 0) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t index = four ? (i & 1 ? value & 0x0F : value >> 4) : value;
          if (!put(index)) return Gdiplus::GenericError;
        }
        continue;
      }
      if (value == 0) {  // end of line
        x = 0;
        ++y;
      } else if (value == 1) {  // end of picture
        return Gdiplus::Ok;
      } else if (value == 2) {  // move
        if (end - p < 2) return Gdiplus::GenericError;
        x += p[0];
        y += p[1];
        p += 2;
      } else {  // absolute run of `value` indexes, padded to 16 bits
        const uint64_t bytes = four ? (value + 1) / 2 : value;
        const uint64_t padded = (bytes + 1) & ~uint64_t{1};
        if (static_cast<uint64_t>(end - p) < padded) return Gdiplus::GenericError;
        for (uint32_t i = 0; i < value; ++i) {
          const uint32_t index = four ? (i & 1 ? p[i / 2] & 0x0F : p[i / 2] >> 4) : p[i];
          if (!put(index)) return Gdiplus::GenericError;
        }
        p += padded;
      }
      if (y > height_) return Gdiplus::GenericError;  // moved past the picture
    }
  }

  const uint8_t* data_;
  size_t size_;
  uint64_t width_ = 0, height_ = 0, rowBytes_ = 0, offBits_ = 0;
  bool topDown_ = false;
  uint32_t bits_ = 0, compression_ = 0;
  Mask masks_[4];  // red, green, blue, alpha
  std::vector<Bgra> palette_;
};

}  // namespace

Status BmpDecoderOpen(const uint8_t* data, size_t size, std::unique_ptr<ImageDecoder>* out) {
  return DecoderOpen<BmpDecoder>(data, size, out);
}

}  // namespace caldre::gdi
