// Memory bitmaps: a table of live bitmaps by handle, each a picture of 24 or
// 32 bits a pixel with rows padded to 4 bytes, and the reads and copies of
// GetDIBits.
#include <wingdi.h>

#include "objects.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace caldre::gdi {
namespace {

constexpr uint64_t kMaxBitmapPixels = uint64_t{1} << 28;

struct Bitmap {
  int32_t width = 0;
  int32_t height = 0;  // positive: bottom-up rows; negative: top-down
  int32_t bits = 0;
  bool section = false;  // made by CreateDIBSection: its pixels were handed out
  size_t rowBytes = 0;
  std::vector<uint8_t> pixels;

  uint32_t Rows() const { return static_cast<uint32_t>(height < 0 ? -int64_t{height} : height); }
  // Memory row of the picture's row y (0 the top).
  const uint8_t* PictureRow(uint32_t y) const {
    const uint32_t memoryRow = height < 0 ? y : Rows() - 1 - y;
    return pixels.data() + memoryRow * rowBytes;
  }
};

size_t RowBytes(int64_t width, int bits) { return static_cast<size_t>((width * bits + 31) / 32 * 4); }

// Handles are never reused.
class BitmapTable {
 public:
  HBITMAP Add(std::unique_ptr<Bitmap> bitmap) {
    const auto handle = reinterpret_cast<HBITMAP>(ObjectHandleNext());
    std::lock_guard<std::mutex> guard(lock_);
    bitmaps_.emplace(handle, std::move(bitmap));
    return handle;
  }
  // The bitmap stays alive while the caller holds the shared pointer.
  std::shared_ptr<Bitmap> Get(const void* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = bitmaps_.find(static_cast<HBITMAP>(const_cast<void*>(handle)));
    return found == bitmaps_.end() ? nullptr : found->second;
  }
  bool Remove(const void* handle) {
    std::shared_ptr<Bitmap> dropped;  // freed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto found = bitmaps_.find(static_cast<HBITMAP>(const_cast<void*>(handle)));
    if (found == bitmaps_.end()) return false;
    dropped = std::move(found->second);
    bitmaps_.erase(found);
    return true;
  }

 private:
  std::mutex lock_;
  std::unordered_map<HBITMAP, std::shared_ptr<Bitmap>> bitmaps_;
};

BitmapTable& Table() {
  static BitmapTable* table = new BitmapTable;  // outlives every static user
  return *table;
}

std::unique_ptr<Bitmap> NewBitmap(int64_t width, int64_t height, int bits) {
  const int64_t rows = height < 0 ? -height : height;
  if (width <= 0 || rows <= 0 || height < INT32_MIN + 1 || height > INT32_MAX || width > INT32_MAX ||
      (bits != 24 && bits != 32) || static_cast<uint64_t>(width) * static_cast<uint64_t>(rows) > kMaxBitmapPixels) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto bitmap = std::make_unique<Bitmap>();
  bitmap->width = static_cast<int32_t>(width);
  bitmap->height = static_cast<int32_t>(height);
  bitmap->bits = bits;
  bitmap->rowBytes = RowBytes(width, bits);
  try {
    bitmap->pixels.assign(bitmap->rowBytes * static_cast<size_t>(rows), 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return bitmap;
}

}  // namespace
}  // namespace caldre::gdi

using caldre::gdi::Bitmap;
using caldre::gdi::Table;

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE, DWORD) {
  if (ppvBits) *ppvBits = nullptr;
  if (!pbmi || usage != DIB_RGB_COLORS || pbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
      pbmi->bmiHeader.biPlanes != 1 || pbmi->bmiHeader.biCompression != BI_RGB) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto bitmap = caldre::gdi::NewBitmap(pbmi->bmiHeader.biWidth, pbmi->bmiHeader.biHeight, pbmi->bmiHeader.biBitCount);
  if (!bitmap) return nullptr;
  bitmap->section = true;
  void* bits = bitmap->pixels.data();
  const HBITMAP handle = Table().Add(std::move(bitmap));
  if (ppvBits) *ppvBits = bits;
  return handle;
}

HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits) {
  if (nPlanes != 1 || nHeight < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto bitmap = caldre::gdi::NewBitmap(nWidth, -int64_t{nHeight}, static_cast<int>(nBitCount));
  if (!bitmap) return nullptr;
  if (lpBits) {  // rows padded to 2 bytes, top row first
    const size_t in = (static_cast<size_t>(nWidth) * nBitCount / 8 + 1) & ~size_t{1};
    const size_t copy = static_cast<size_t>(nWidth) * nBitCount / 8;
    for (int y = 0; y < nHeight; ++y)
      std::memcpy(bitmap->pixels.data() + y * bitmap->rowBytes, static_cast<const uint8_t*>(lpBits) + y * in, copy);
  }
  return Table().Add(std::move(bitmap));
}

int GetDIBits(HDC, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT usage) {
  const std::shared_ptr<Bitmap> bitmap = Table().Get(hbm);
  if (!bitmap || !lpbmi || usage != DIB_RGB_COLORS || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& h = lpbmi->bmiHeader;
  const uint32_t rows = bitmap->Rows();
  if (!lpvBits) {
    if (h.biBitCount == 0) {
      h.biWidth = bitmap->width;
      h.biHeight = bitmap->height;
      h.biPlanes = 1;
      h.biBitCount = static_cast<WORD>(bitmap->bits);
      h.biXPelsPerMeter = h.biYPelsPerMeter = 0;
      h.biClrUsed = h.biClrImportant = 0;
    }
    if (h.biBitCount != 24 && h.biBitCount != 32) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(caldre::gdi::RowBytes(bitmap->width, h.biBitCount) * rows);
    return static_cast<int>(rows);
  }
  const int outBits = h.biBitCount;
  if ((outBits != 24 && outBits != 32) || h.biCompression != BI_RGB || h.biWidth != bitmap->width || h.biHeight == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool bottomUp = h.biHeight > 0;
  const size_t outRow = caldre::gdi::RowBytes(bitmap->width, outBits);
  const uint32_t inBytes = static_cast<uint32_t>(bitmap->bits / 8), outBytes = static_cast<uint32_t>(outBits / 8);
  uint32_t copied = 0;
  for (uint64_t scan = start; scan < rows && scan < uint64_t{start} + cLines; ++scan, ++copied) {
    // Scan lines count from the bottom of a bottom-up request.
    const uint32_t pictureRow = bottomUp ? rows - 1 - static_cast<uint32_t>(scan) : static_cast<uint32_t>(scan);
    const uint8_t* s = bitmap->PictureRow(pictureRow);
    uint8_t* d = static_cast<uint8_t*>(lpvBits) + copied * outRow;
    const size_t used = static_cast<size_t>(bitmap->width) * outBytes;
    if (outRow > used) std::memset(d + used, 0, outRow - used);  // row padding is zero
    if (inBytes == outBytes) {
      std::memcpy(d, s, static_cast<size_t>(bitmap->width) * inBytes);
      continue;
    }
    for (int32_t x = 0; x < bitmap->width; ++x, s += inBytes, d += outBytes) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      if (outBytes == 4) d[3] = 0;
    }
  }
  return static_cast<int>(copied);
}

namespace caldre::gdi {

bool BitmapObjectGet(HGDIOBJ h, int c, void* pv, int* result) {
  const std::shared_ptr<Bitmap> bitmap = Table().Get(h);
  if (!bitmap) return false;
  *result = 0;
  if (!pv) {
    *result = sizeof(BITMAP);
    return true;
  }
  if (c < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  BITMAP out{};
  out.bmWidth = bitmap->width;
  out.bmHeight = static_cast<LONG>(bitmap->Rows());
  out.bmWidthBytes = static_cast<LONG>(bitmap->rowBytes);
  out.bmPlanes = 1;
  out.bmBitsPixel = static_cast<WORD>(bitmap->bits);
  out.bmBits = bitmap->section ? bitmap->pixels.data() : nullptr;
  std::memcpy(pv, &out, sizeof out);
  *result = sizeof(BITMAP);
  return true;
}

bool BitmapDelete(HGDIOBJ h) { return h && Table().Remove(h); }

}  // namespace caldre::gdi
