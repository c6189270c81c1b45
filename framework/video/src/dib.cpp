// Bitmap headers, ".bmp" files and resources, memory bitmaps.
#include "video/dib.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>

#include "runtime/holders.h"
#include "runtime/mediaformat.h"
#include "runtime/pixelformats.h"

namespace video {

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
constexpr WORD kBm = 0x4D42;  // "BM"

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

HRESULT LastError() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Reads exactly n bytes: S_OK, E_FAIL for a short read, the file error.
HRESULT ReadExact(HANDLE file, void* out, DWORD n) {
  DWORD got = 0;
  if (!ReadFile(file, out, n, &got, nullptr)) return LastError();
  return got == n ? S_OK : E_FAIL;
}

}  // namespace

bool BitmapInfoHeaderValidate(BITMAPINFOHEADER* h) {
  if (!h || h->biSize < sizeof(BITMAPINFOHEADER) || h->biPlanes != 1 || h->biClrUsed != 0 || h->biClrImportant != 0)
    return false;
  if (h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return false;
  const int64_t rows = h->biHeight < 0 ? -int64_t{h->biHeight} : h->biHeight;
  if (static_cast<uint64_t>(h->biWidth) * static_cast<uint64_t>(rows) > kMaxPixels) return false;
  uint32_t fcc = h->biCompression;
  if (fcc == BI_RGB || fcc == BI_BITFIELDS) {
    switch (h->biBitCount) {
      case 32: fcc = eKXCC_RGB32; break;
      case 24: fcc = eKXCC_RGB24; break;
      case 16: fcc = eKXCC_RGB565; break;
      default: return false;
    }
  }
  if (FourccTableIndex(fcc) < 0) return false;
  if (PixelFormatIndexCheck(fcc, h->biWidth, static_cast<int32_t>(rows), 0) < 0) return false;
  const PixelLayout layout{static_cast<INT32>(fcc), h->biWidth, h->biHeight, 0};
  const int64_t size = VideoImageSize(&layout);
  if (size <= 0 || size > UINT32_MAX) return false;
  if (h->biSizeImage != static_cast<DWORD>(size)) h->biSizeImage = static_cast<DWORD>(size);
  return true;
}

HRESULT BmpHeadersCheck(const uint8_t* bytes, uint64_t size, uint64_t total, BITMAPFILEHEADER* fileHeader,
                        BITMAPINFOHEADER* header) {
  if (!bytes || !fileHeader || !header || size < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)) return E_FAIL;
  BITMAPFILEHEADER fh;
  BITMAPINFOHEADER ih;
  std::memcpy(&fh, bytes, sizeof fh);
  std::memcpy(&ih, bytes + sizeof fh, sizeof ih);
  if (fh.bfType != kBm || fh.bfOffBits <= 53 || fh.bfOffBits >= fh.bfSize) return E_FAIL;
  if (!BitmapInfoHeaderValidate(&ih)) return E_FAIL;
  const uint64_t end = uint64_t{fh.bfOffBits} + ih.biSizeImage;
  if (end > fh.bfSize || end > total) return E_FAIL;
  if (ih.biCompression == BI_BITFIELDS) {
    const uint64_t at = sizeof fh + sizeof ih;  // after the header's first 40 bytes, in every header size
    if (size < at + 12 || fh.bfOffBits < at + 12) return E_FAIL;
    const uint32_t r = Get32(bytes + at), g = Get32(bytes + at + 4), b = Get32(bytes + at + 8);
    const bool standard = ih.biBitCount == 32 ? r == 0xFF0000 && g == 0xFF00 && b == 0xFF
                                              : ih.biBitCount == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F;
    if (!standard) return E_FAIL;
  }
  *fileHeader = fh;
  *header = ih;
  return S_OK;
}

HRESULT ReadBmpFile(const OLECHAR* path, BITMAPINFOHEADER* header, BYTE** pixels) {
  if (!path || !header) return E_INVALIDARG;
  if (!pixels) return E_POINTER;
  *header = BITMAPINFOHEADER{};
  *pixels = nullptr;
  SetLastError(0);
  CHandleHolder file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.HandleIsValid()) return LastError();
  LARGE_INTEGER total{};
  if (!GetFileSizeEx(file.HandleGet(), &total)) return LastError();
  // The headers and the masks that may follow them.
  uint8_t head[sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + 12] = {};
  const DWORD want = static_cast<DWORD>(std::min<int64_t>(sizeof head, total.QuadPart));
  HRESULT hr = ReadExact(file.HandleGet(), head, want);
  if (FAILED(hr)) return hr;
  BITMAPFILEHEADER fh;
  BITMAPINFOHEADER ih;
  if (FAILED(BmpHeadersCheck(head, want, static_cast<uint64_t>(total.QuadPart), &fh, &ih))) return E_FAIL;
  LARGE_INTEGER to{}, at{};
  to.QuadPart = fh.bfOffBits;
  if (!SetFilePointerEx(file.HandleGet(), to, &at, FILE_BEGIN)) return LastError();
  if (at.QuadPart != to.QuadPart) return E_FAIL;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(ih.biSizeImage));
  if (!block) return E_OUTOFMEMORY;
  hr = ReadExact(file.HandleGet(), block, ih.biSizeImage);
  if (SUCCEEDED(hr)) hr = file.HandleClose();
  if (FAILED(hr)) {
    CoTaskMemFree(block);
    return hr;
  }
  *header = ih;
  *pixels = block;
  return S_OK;
}

HRESULT ImageFromResource(HMODULE module, UINT id, const OLECHAR* type, BITMAPINFOHEADER* header, BYTE** pixels) {
  if (!header) return E_INVALIDARG;
  if (!pixels) return E_POINTER;
  *header = BITMAPINFOHEADER{};
  *pixels = nullptr;
  SetLastError(0);
  if (!module) module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!found) return LastError();
  const DWORD size = SizeofResource(module, found);
  if (size == 0) return LastError();
  if (size <= 53) return E_FAIL;
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return LastError();
  const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
  if (!bytes) return E_FAIL;
  BITMAPFILEHEADER fh;
  BITMAPINFOHEADER ih;
  if (FAILED(BmpHeadersCheck(bytes, size, size, &fh, &ih))) return E_FAIL;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(ih.biSizeImage));
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, bytes + fh.bfOffBits, ih.biSizeImage);
  *header = ih;
  *pixels = block;
  return S_OK;
}

HRESULT DibFromBitmap(HBITMAP bitmap, BITMAPINFOHEADER* header, BYTE** pixels) {
  if (!bitmap) return E_INVALIDARG;
  if (!header && !pixels) return E_POINTER;
  if (pixels) *pixels = nullptr;
  HDC screen = GetDC(nullptr);
  // The header with room for three colour masks.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD masks[3];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  HRESULT hr = S_OK;
  if (!GetDIBits(screen, bitmap, 0, 0, nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS)) {
    hr = E_FAIL;
  } else {
    if (info.header.biBitCount == 24 || info.header.biBitCount == 32) info.header.biCompression = BI_RGB;
    if (header) *header = info.header;
    if (pixels) {
      BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(info.header.biSizeImage));
      const UINT rows =
          static_cast<UINT>(info.header.biHeight < 0 ? -int64_t{info.header.biHeight} : info.header.biHeight);
      if (!block) {
        hr = E_OUTOFMEMORY;
      } else if (GetDIBits(screen, bitmap, 0, rows, block, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) !=
                 static_cast<int>(rows)) {
        CoTaskMemFree(block);
        hr = E_FAIL;
      } else {
        *pixels = block;
      }
    }
  }
  ReleaseDC(nullptr, screen);
  return hr;
}

HRESULT WriteBmpFile(const OLECHAR* path, const BITMAPINFOHEADER* header, const BYTE* pixels) {
  if (!path || !header || header->biSizeImage == 0 || !pixels) return E_INVALIDARG;
  // A bit-field header is followed by its masks: the standard ones of its
  // depth (B, G, R bytes for 32 bits, 5-6-5 for 16), as the reader takes it.
  const bool masks = header->biCompression == BI_BITFIELDS;
  if (masks && header->biBitCount != 32 && header->biBitCount != 16) return E_INVALIDARG;
  const uint32_t offset = masks ? 66 : 54;
  const uint64_t total = offset + uint64_t{header->biSizeImage};
  if (total > UINT32_MAX) return E_INVALIDARG;
  uint8_t head[66];
  const BITMAPFILEHEADER fh{kBm, static_cast<DWORD>(total), 0, 0, offset};
  std::memcpy(head, &fh, sizeof fh);
  std::memcpy(head + sizeof fh, header, sizeof(BITMAPINFOHEADER));
  if (masks) {
    const uint32_t standard[2][3] = {{0xFF0000, 0xFF00, 0xFF}, {0xF800, 0x07E0, 0x001F}};
    std::memcpy(head + 54, standard[header->biBitCount == 32 ? 0 : 1], 12);
  }
  SetLastError(0);
  CHandleHolder file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.HandleIsValid()) return LastError();
  DWORD put = 0;
  if (!WriteFile(file.HandleGet(), head, offset, &put, nullptr)) return LastError();
  if (put != offset) return E_FAIL;
  if (!WriteFile(file.HandleGet(), pixels, header->biSizeImage, &put, nullptr)) return LastError();
  return put == header->biSizeImage ? S_OK : E_FAIL;
}

}  // namespace video
