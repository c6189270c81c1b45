// Still pictures into frames: the direct readers first, GDI+ for the rest.
#include "video/imageload.h"

#include <gdiplus.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "ipp/image.h"
#include "runtime/paths.h"
#include "runtime/runtimeobj.h"
#include "runtime/stringlist.h"
#include "video/dib.h"
#include "video/tga.h"

namespace video {

namespace {

// A memory bitmap of a depth other than 24 or 32 bits.
constexpr HRESULT kBitmapDepthRefused = static_cast<HRESULT>(0x80040248);
// The start step after a frame of no duration (100-ns units).
constexpr uint64_t kNoDurationStep = 400000;

bool ExtensionIs(const OLECHAR* path, std::initializer_list<const char16_t*> extensions) {
  const OLECHAR* ext = path ? PathExtensionFind(path) : nullptr;
  if (!ext) return false;
  for (const char16_t* e : extensions)
    if (TextEqualsNoCase(ext, e)) return true;
  return false;
}

// The first file matching a path; false when none matches.
bool FirstMatch(const OLECHAR* path, WIN32_FIND_DATAW* found) {
  if (!path) return false;
  HANDLE search = FindFirstFileW(path, found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// The HRESULT of a GDI+ object that could not be made.
HRESULT FromCreateStatus(GpStatus status) {
  switch (status) {
    case Gdiplus::Win32Error: {
      const DWORD error = GetLastError();
      return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    case Gdiplus::ValueOverflow:  // above 2^28 pixels
    case Gdiplus::GenericError:   // broken data found while counting frames
      return E_FAIL;
    case Gdiplus::OutOfMemory: return E_OUTOFMEMORY;
    default: return E_INVALIDARG;
  }
}

// Disposes of a GDI+ object when it goes.
class GpHolder {
 public:
  GpBitmap* bitmap = nullptr;
  GpHolder() = default;
  ~GpHolder() {
    if (bitmap) GdipDisposeImage(bitmap);
  }
  GpHolder(const GpHolder&) = delete;
  GpHolder& operator=(const GpHolder&) = delete;
};

// The frames of a GDI+ object, appended to the list; the list is left as
// it was on failure.
HRESULT FramesFromGdiplus(const OLECHAR* path, HBITMAP source, bool straight, ImageFrameList& frames, bool firstOnly) {
  GpHolder gp;
  const GpStatus created =
      source ? GdipCreateBitmapFromHBITMAP(source, nullptr, &gp.bitmap) : GdipCreateBitmapFromFile(path, &gp.bitmap);
  if (created != Gdiplus::Ok || !gp.bitmap) return FromCreateStatus(created);
  UINT dimensions = 0, count = 0;
  GUID dimension{};
  GdipImageGetFrameDimensionsCount(gp.bitmap, &dimensions);
  if (dimensions != 0) {
    if (GdipImageGetFrameDimensionsList(gp.bitmap, &dimension, 1) != Gdiplus::Ok ||
        GdipImageGetFrameCount(gp.bitmap, &dimension, &count) != Gdiplus::Ok)
      dimensions = count = 0;
  }
  std::vector<LONG> delays;
  UINT propertySize = 0;
  if (GdipGetPropertyItemSize(gp.bitmap, PropertyTagFrameDelay, &propertySize) == Gdiplus::Ok && propertySize) {
    std::vector<uint64_t> storage((propertySize + 7) / 8);
    auto* item = reinterpret_cast<Gdiplus::PropertyItem*>(storage.data());
    if (GdipGetPropertyItem(gp.bitmap, PropertyTagFrameDelay, propertySize, item) == Gdiplus::Ok && item->value) {
      const auto* values = static_cast<const LONG*>(item->value);
      delays.assign(values, values + item->length / sizeof(LONG));
    }
  }
  // The mend of capital extensions: ".PNG" has alpha as ".png" has.
  const bool alpha = !source && ExtensionIs(path, {u".png", u".tga", u".tif", u".tiff"});
  const int32_t before = frames.Count();
  uint64_t start = 0;
  HRESULT failure = S_OK;
  for (UINT i = 0; i < std::max<UINT>(count, 1); ++i) {
    if (dimensions != 0 && GdipImageSelectActiveFrame(gp.bitmap, &dimension, i) != Gdiplus::Ok) continue;
    UINT w = 0, h = 0;
    GdipGetImageWidth(gp.bitmap, &w);
    GdipGetImageHeight(gp.bitmap, &h);
    if (w == 0 || h == 0) continue;
    // The frame's block is locked as the caller's buffer with the last row
    // first, so that the decoder writes it bottom-up at once.
    const uint64_t stride = uint64_t{w} * 4;
    ImageFrame frame;
    if (FAILED(frame.pixels.Alloc(stride * h))) {
      failure = E_OUTOFMEMORY;
      break;
    }
    Gdiplus::BitmapData data{};
    data.Scan0 = frame.pixels.Data() + (uint64_t{h} - 1) * stride;
    data.Stride = -static_cast<INT>(stride);
    const GpRect whole{0, 0, static_cast<INT>(w), static_cast<INT>(h)};
    const GpStatus locked =
        GdipBitmapLockBits(gp.bitmap, &whole, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                           straight ? Gdiplus::PixelFormat32bppARGB : Gdiplus::PixelFormat32bppPARGB, &data);
    if (locked == Gdiplus::OutOfMemory) {
      failure = E_OUTOFMEMORY;
      break;
    }
    if (locked != Gdiplus::Ok) continue;  // this frame is skipped
    GdipBitmapUnlockBits(gp.bitmap, &data);
    frame.layout = PixelLayout{static_cast<INT32>(alpha ? eKXCC_ARGB32 : eKXCC_RGB32), static_cast<INT32>(w),
                               static_cast<INT32>(h), static_cast<INT32>(w)};
    frame.duration = i < delays.size() ? static_cast<uint64_t>(std::max<LONG>(delays[i], 0)) * 100000 : 0;
    frame.start = start;
    start += frame.duration ? frame.duration : kNoDurationStep;
    if (!frames.Append(std::move(frame))) {
      failure = E_OUTOFMEMORY;
      break;
    }
    if (firstOnly) break;
  }
  if (FAILED(failure)) {
    frames.Truncate(before);
    return failure;
  }
  return frames.Count() > before ? S_OK : E_FAIL;
}

}  // namespace

ImageFrame& ImageFrame::operator=(ImageFrame&& other) noexcept {
  if (this == &other) return *this;
  uint32_t size = 0;
  BYTE* data = other.pixels.Detach(&size);
  pixels.Attach({size, data});
  layout = other.layout;
  duration = other.duration;
  start = other.start;
  text = std::move(other.text);
  return *this;
}

bool ImageFrameList::Append(ImageFrame&& frame) {
  try {
    frames_.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ImageFrameList::Truncate(int32_t count) {
  if (count >= 0 && count < Count()) frames_.resize(static_cast<size_t>(count));
}

HRESULT LoadImageFrames(const OLECHAR* path, HBITMAP bitmap, bool straightAlpha, ImageFrameList& frames,
                        bool firstOnly) {
  if (!bitmap) {
    if (!path) return E_INVALIDARG;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  GdiplusStartOnce();
  // The direct readers.
  BITMAPINFOHEADER header{};
  BYTE* pixels = nullptr;
  HRESULT direct = E_FAIL;
  if (bitmap) {
    direct = DibFromBitmap(bitmap, &header, &pixels);
    if (SUCCEEDED(direct) && header.biBitCount != 24 && header.biBitCount != 32) {
      CoTaskMemFree(pixels);
      return kBitmapDepthRefused;
    }
  } else if (ExtensionIs(path, {u".tga"})) {
    direct = LoadTgaAsDib(path, eKXCC_ARGB32, &header, &pixels, nullptr, false);
    if (SUCCEEDED(direct) && !straightAlpha) {
      const uint64_t rows = static_cast<uint64_t>(header.biHeight < 0 ? -int64_t{header.biHeight} : header.biHeight);
      ipp::AlphaPremultiply(pixels, static_cast<uint64_t>(header.biWidth) * rows);
    }
  } else if (ExtensionIs(path, {u".bmp"})) {
    direct = ReadBmpFile(path, &header, &pixels);
    if (SUCCEEDED(direct) && header.biBitCount != 32) {
      CoTaskMemFree(pixels);
      pixels = nullptr;
      direct = E_FAIL;  // GDI+ reads it
    }
  }
  if (SUCCEEDED(direct) && pixels) {
    ImageFrame frame;
    frame.pixels.Attach({header.biSizeImage, pixels});
    frame.layout = PixelLayout{static_cast<INT32>(header.biBitCount == 24 ? eKXCC_RGB24 : eKXCC_ARGB32), header.biWidth,
                               header.biHeight, header.biWidth};
    return frames.Append(std::move(frame)) ? S_OK : E_OUTOFMEMORY;
  }
  return FramesFromGdiplus(path, bitmap, straightAlpha, frames, firstOnly);
}

HRESULT LoadImageFirstFrame(const OLECHAR* path, HBITMAP bitmap, bool straightAlpha, CBLOBHolder<CCoTaskAlloc>& block,
                            PixelLayout* layout) {
  if (!bitmap) {
    if (!path) return E_INVALIDARG;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  GdiplusStartOnce();
  ImageFrameList frames;
  const HRESULT hr = LoadImageFrames(path, bitmap, straightAlpha, frames, true);
  if (FAILED(hr)) return hr;
  ImageFrame& first = frames.At(0);
  uint32_t size = 0;
  BYTE* data = first.pixels.Detach(&size);
  block.Attach({size, data});
  if (layout) *layout = first.layout;
  return S_OK;
}

int64_t FileLastWriteTime(const OLECHAR* path) {
  WIN32_FIND_DATAW found{};
  if (!FirstMatch(path, &found)) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32 |
                              found.ftLastWriteTime.dwLowDateTime);
}

int64_t FileSizeGet(const OLECHAR* path) {
  WIN32_FIND_DATAW found{};
  if (!FirstMatch(path, &found)) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow);
}

K_VID_PROPS VidPropsFromLayout(const PixelLayout* layout) {
  K_VID_PROPS props{};
  if (!layout) return props;
  props.fccType = static_cast<eKXCC>(layout->fcc);
  props.nWidth = layout->width;
  props.nHeight = layout->height;
  props.nRowBytes =
      VideoRowBytes(static_cast<UINT32>(layout->fcc), layout->rowPixels ? layout->rowPixels : layout->width);
  VidPropsComplete(&props, false);
  return props;
}

}  // namespace video
