// TGA pictures into bitmaps.
#include "video/tga.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "video/dib.h"

namespace video {

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
constexpr uint64_t kHeaderBytes = 18;

HRESULT LastError() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

bool LayoutKnown(uint32_t layout) { return layout == eKXCC_RGB24 || layout == eKXCC_RGB32 || layout == eKXCC_ARGB32; }

// Output bytes a pixel of a layout.
int OutBytes(uint32_t layout) { return layout == eKXCC_RGB24 ? 3 : 4; }

uint64_t RowBytes(uint32_t layout, int32_t width) {
  return (uint64_t{static_cast<uint32_t>(OutBytes(layout))} * width + 3) & ~uint64_t{3};
}
uint64_t AlphaRowBytes(int32_t width) { return (static_cast<uint64_t>(width) + 3) & ~uint64_t{3}; }

// Run-length packets expanded in pixel order: a packet may cross rows.
class RleCursor {
 public:
  RleCursor(const uint8_t* packets, int pixelBytes) : p_(packets), pb_(static_cast<uint32_t>(pixelBytes)) {}
  // The next n pixels into out (the packets were walked when read).
  void Expand(uint8_t* out, uint32_t n) {
    while (n) {
      if (!left_) {
        const uint8_t header = *p_++;
        left_ = (header & 0x7Fu) + 1;
        repeat_ = (header & 0x80) != 0;
        value_ = p_;
        p_ += repeat_ ? pb_ : left_ * pb_;
      }
      const uint32_t k = std::min(n, left_);
      if (!repeat_) {
        std::memcpy(out, value_, static_cast<size_t>(k) * pb_);
        value_ += static_cast<size_t>(k) * pb_;
      } else if (pb_ == 4) {
        uint32_t v;
        std::memcpy(&v, value_, 4);
        for (uint32_t i = 0; i < k; ++i) std::memcpy(out + 4 * i, &v, 4);
      } else {
        for (uint32_t i = 0; i < k; ++i) std::memcpy(out + static_cast<size_t>(i) * pb_, value_, pb_);
      }
      out += static_cast<size_t>(k) * pb_;
      n -= k;
      left_ -= k;
    }
  }

 private:
  const uint8_t* p_;
  uint32_t pb_;
  uint32_t left_ = 0;
  bool repeat_ = false;
  const uint8_t* value_ = nullptr;
};

// One pixel value of an effective depth into B, G, R (and alpha).
inline void PutPixel(const uint8_t* v, int32_t depth, uint8_t* d, int outBytes, uint8_t* alpha) {
  if (depth == 15 || depth == 16) {
    const uint32_t x = v[0] | v[1] << 8;
    d[0] = static_cast<uint8_t>((x & 0x1F) << 3);
    d[1] = static_cast<uint8_t>(((x >> 5) & 0x1F) << 3);
    d[2] = static_cast<uint8_t>(((x >> 10) & 0x1F) << 3);
    const uint8_t a = x & 0x8000 ? 255 : 0;
    if (outBytes == 4) d[3] = a;
    if (alpha) *alpha = a;
    return;
  }
  d[0] = v[0], d[1] = v[1], d[2] = v[2];
  if (depth == 24) {
    if (outBytes == 4) d[3] = 255;
  } else {  // 32
    if (outBytes == 4) d[3] = v[3];
    if (alpha) *alpha = v[3];
  }
}

}  // namespace

void TgaImage::Clear() {
  std::vector<uint8_t>().swap(bytes_);
  data_ = map_ = 0;
  width_ = height_ = kind_ = pixelBytes_ = pixelDepth_ = 0;
  mapEntryBits_ = mapEntryBytes_ = mapLength_ = 0;
  descriptor_ = imageType_ = 0;
}

HRESULT TgaImage::Load(const OLECHAR* path) {
  Clear();
  if (!path) return E_INVALIDARG;
  SetLastError(0);
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  HRESULT hr = S_OK;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    hr = LastError();
  } else if (size.QuadPart < static_cast<LONGLONG>(kHeaderBytes) || size.QuadPart > (LONGLONG{1} << 32)) {
    hr = E_FAIL;  // no header, or more bytes than any picture of 2^28 pixels takes
  } else {
    try {
      bytes_.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    for (size_t done = 0; SUCCEEDED(hr) && done < bytes_.size();) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes_.size() - done, size_t{1} << 30));
      if (!ReadFile(file, bytes_.data() + done, want, &got, nullptr)) hr = LastError();
      else if (got == 0) hr = E_FAIL;  // the file became shorter
      done += got;
    }
  }
  CloseHandle(file);
  if (SUCCEEDED(hr)) hr = Parse();
  if (FAILED(hr)) Clear();
  return hr;
}

HRESULT TgaImage::Read(const uint8_t* data, uint64_t size) {
  Clear();
  if (!data && size) return E_INVALIDARG;
  try {
    bytes_.assign(data, data + size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = Parse();
  if (FAILED(hr)) Clear();
  return hr;
}

HRESULT TgaImage::Parse() {
  const uint8_t* b = bytes_.data();
  const uint64_t size = bytes_.size();
  if (size < kHeaderBytes) return E_FAIL;
  const uint32_t idLength = b[0], mapType = b[1];
  imageType_ = b[2];
  mapLength_ = b[5] | b[6] << 8;
  mapEntryBits_ = b[7];
  width_ = b[12] | b[13] << 8;
  height_ = b[14] | b[15] << 8;
  pixelDepth_ = b[16];
  descriptor_ = b[17];
  const bool mapped = imageType_ == 1 || imageType_ == 9;
  if (imageType_ != 1 && imageType_ != 2 && imageType_ != 3 && imageType_ != 9 && imageType_ != 10 && imageType_ != 11)
    return E_FAIL;
  if ((mapType != 0) != mapped) return E_FAIL;
  if (width_ == 0 || height_ == 0 || pixelDepth_ < 1 || pixelDepth_ > 32) return E_FAIL;
  uint64_t pos = kHeaderBytes + idLength;
  if (pos > size) return E_FAIL;
  kind_ = imageType_ & 3;
  pixelBytes_ = (pixelDepth_ + 7) / 8;
  if (mapped) {
    mapEntryBytes_ = (mapEntryBits_ + 7) / 8;
    if (mapEntryBits_ == 0 || mapLength_ == 0 || mapEntryBytes_ > 4) return E_FAIL;
    // Depths the converters define: entries of 15, 16, 24 or 32 bits,
    // indexes of one or two bytes.
    if (mapEntryBits_ != 15 && mapEntryBits_ != 16 && mapEntryBits_ != 24 && mapEntryBits_ != 32) return E_FAIL;
    if (pixelBytes_ != 1 && pixelBytes_ != 2) return E_FAIL;
    const uint64_t mapBytes = static_cast<uint64_t>(mapLength_) * mapEntryBytes_;
    if (mapBytes > size - pos) return E_FAIL;
    map_ = pos;
    pos += mapBytes;
  } else if (kind_ == 2 && pixelDepth_ != 15 && pixelDepth_ != 16 && pixelDepth_ != 24 && pixelDepth_ != 32) {
    return E_FAIL;
  }
  const uint64_t pixels = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
  if (pixels > kMaxPixels) return E_FAIL;
  data_ = pos;
  if (!RunLength()) {
    if (pixels * static_cast<uint64_t>(pixelBytes_) > size - pos) return E_FAIL;
    return S_OK;
  }
  // Walk the packets: each inside the file, none past the last pixel.
  for (uint64_t remaining = pixels; remaining > 0;) {
    if (pos >= size) return E_FAIL;
    const uint8_t header = b[pos++];
    const uint64_t count = (header & 0x7Fu) + 1;
    if (count > remaining) return E_FAIL;
    const uint64_t bytes = (header & 0x80 ? 1 : count) * static_cast<uint64_t>(pixelBytes_);
    if (bytes > size - pos) return E_FAIL;
    pos += bytes;
    remaining -= count;
  }
  // A TGA 2.0 footer may follow; it changes nothing in the picture.
  return S_OK;
}

const uint8_t* TgaImage::ColorMapEntry(uint32_t index) const {
  if (kind_ != 1 || index >= static_cast<uint32_t>(mapLength_)) return nullptr;
  return bytes_.data() + map_ + static_cast<uint64_t>(index) * mapEntryBytes_;
}

HRESULT TgaImage::Convert(uint32_t layout, BYTE* destination, BYTE* alphaPlane) const {
  if (!LayoutKnown(layout) || !destination) return E_INVALIDARG;
  if (width_ == 0 || height_ == 0 || bytes_.empty()) return E_FAIL;
  if (kind_ != 1 && kind_ != 2) return E_FAIL;  // greyscale is not converted
  const int outBytes = OutBytes(layout);
  const uint64_t rowBytes = RowBytes(layout, width_), alphaRow = AlphaRowBytes(width_);
  const int32_t depth = EffectiveDepth();
  BYTE* alpha = alphaPlane;
  if (alpha && (!HasAttributeBits() || depth == 24)) {
    // No attribute bits (or a 24-bit picture, which writes none): opaque.
    std::memset(alpha, 255, alphaRow * static_cast<uint64_t>(height_));
    alpha = nullptr;
  }
  // Rows the file stores as they are in the layout's bytes expand straight
  // into the destination; others through one row of file pixels.
  const bool same = kind_ == 2 && ((depth == 32 && layout == eKXCC_ARGB32) || (depth == 24 && layout == eKXCC_RGB24));
  std::vector<uint8_t> scratch;
  if (!same && RunLength()) scratch.resize(static_cast<size_t>(width_) * pixelBytes_);
  RleCursor rle(bytes_.data() + data_, pixelBytes_);
  const uint64_t fileRow = static_cast<uint64_t>(width_) * pixelBytes_;
  for (int32_t i = 0; i < height_; ++i) {
    // The first output row is the picture's bottom row.
    const int32_t outRow = TopLeft() ? height_ - 1 - i : i;
    uint8_t* d = destination + static_cast<uint64_t>(outRow) * rowBytes;
    uint8_t* a = alpha ? alpha + static_cast<uint64_t>(outRow) * alphaRow : nullptr;
    // Row padding is zero.
    const uint64_t used = static_cast<uint64_t>(width_) * outBytes;
    if (rowBytes > used) std::memset(d + used, 0, rowBytes - used);
    if (a && alphaRow > static_cast<uint64_t>(width_)) std::memset(a + width_, 0, alphaRow - width_);
    const uint8_t* s = nullptr;
    if (RunLength()) {
      uint8_t* target = same ? d : scratch.data();
      rle.Expand(target, static_cast<uint32_t>(width_));
      s = target;
    } else {
      s = bytes_.data() + data_ + static_cast<uint64_t>(i) * fileRow;
    }
    if (same) {
      if (s != d) std::memcpy(d, s, fileRow);
      if (a) {
        for (int32_t x = 0; x < width_; ++x) a[x] = s[4 * x + 3];
      }
      continue;
    }
    if (kind_ == 2 && depth == 32 && outBytes == 4) {  // to RGB32: the fourth byte is 0
      for (int32_t x = 0; x < width_; ++x) {
        d[4 * x] = s[4 * x], d[4 * x + 1] = s[4 * x + 1], d[4 * x + 2] = s[4 * x + 2], d[4 * x + 3] = 0;
        if (a) a[x] = s[4 * x + 3];
      }
      continue;
    }
    for (int32_t x = 0; x < width_; ++x) {
      const uint8_t* v = s + static_cast<uint64_t>(x) * pixelBytes_;
      if (kind_ == 1) {
        const uint32_t index = pixelBytes_ == 1 ? v[0] : static_cast<uint32_t>(v[0] | v[1] << 8);
        v = ColorMapEntry(index);
        if (!v) return E_FAIL;  // an index beyond the colour map
      }
      uint8_t* out = d + static_cast<uint64_t>(x) * outBytes;
      PutPixel(v, depth, out, outBytes, a ? a + x : nullptr);
      if (layout == eKXCC_RGB32) out[3] = 0;
    }
  }
  return S_OK;
}

HRESULT LoadTgaAsDib(const OLECHAR* path, uint32_t layout, BITMAPINFOHEADER* header, BYTE** pixels, BYTE** alpha,
                     bool forceAlpha) {
  if (!path || !LayoutKnown(layout) || !header) return E_INVALIDARG;
  if (!pixels) return E_POINTER;
  *header = BITMAPINFOHEADER{};
  *pixels = nullptr;
  if (alpha) *alpha = nullptr;
  TgaImage image;
  HRESULT hr = image.Load(path);
  if (FAILED(hr)) return hr;
  const uint64_t size = RowBytes(layout, image.Width()) * static_cast<uint64_t>(image.Height());
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = image.Width();
  h.biHeight = image.Height();
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(layout == eKXCC_RGB24 ? 24 : 32);
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(size);  // at most 2^30 bytes
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(size));
  if (!block) return E_OUTOFMEMORY;
  BYTE* plane = nullptr;
  if (alpha && (image.HasAttributeBits() || forceAlpha)) {
    plane = static_cast<BYTE*>(CoTaskMemAlloc(AlphaRowBytes(image.Width()) * static_cast<uint64_t>(image.Height())));
    if (!plane) {
      CoTaskMemFree(block);
      return E_OUTOFMEMORY;
    }
  }
  hr = image.Convert(layout, block, plane);
  if (FAILED(hr)) {
    CoTaskMemFree(block);
    CoTaskMemFree(plane);
    return hr;
  }
  *header = h;
  *pixels = block;
  if (alpha) *alpha = plane;
  return S_OK;
}

HRESULT ConvertTgaToBmp(const OLECHAR* tgaPath, const OLECHAR* bmpPath, const OLECHAR* alphaPath) {
  if (!bmpPath) return E_INVALIDARG;
  BITMAPINFOHEADER header{};
  BYTE* pixels = nullptr;
  BYTE* alpha = nullptr;
  HRESULT hr = LoadTgaAsDib(tgaPath, eKXCC_ARGB32, &header, &pixels, &alpha, true);
  if (FAILED(hr)) return hr;
  hr = WriteBmpFile(bmpPath, &header, pixels);
  if (SUCCEEDED(hr) && alphaPath && alpha) {
    // Every pixel's four bytes become its alpha: a grey picture of the alpha.
    const uint64_t w = static_cast<uint64_t>(header.biWidth), rows = static_cast<uint64_t>(header.biHeight);
    const uint64_t alphaRow = AlphaRowBytes(header.biWidth);
    for (uint64_t y = 0; y < rows; ++y)
      for (uint64_t x = 0; x < w; ++x) std::memset(pixels + (y * w + x) * 4, alpha[y * alphaRow + x], 4);
    hr = WriteBmpFile(alphaPath, &header, pixels);
  }
  CoTaskMemFree(pixels);
  CoTaskMemFree(alpha);
  return hr;
}

}  // namespace video
