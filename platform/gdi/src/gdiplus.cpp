// GDI+ bitmap objects over the picture decoders: the file's bytes are kept
// with the object, the active frame is decoded into straight B, G, R, A at
// its first lock and kept until another frame is selected.
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gdi/imagedecode.h"
#include "ipp/image.h"

using namespace Gdiplus;

// {7462DC86-6180-4C7E-8E3F-EE7333A7A483}, {6AEDBD6D-3FB5-418A-83A6-7F45229DC872}
const GUID FrameDimensionPage = {0x7462dc86, 0x6180, 0x4c7e, {0x8e, 0x3f, 0xee, 0x73, 0x33, 0xa7, 0xa4, 0x83}};
const GUID FrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};

namespace {

// The bitmap object behind a GpBitmap.
class BitmapObject final : public GpBitmap {
 public:
  // The file's bytes and their decoder, or (from a memory bitmap) one
  // picture held as it is.
  std::vector<uint8_t> bytes;
  std::unique_ptr<caldre::gdi::ImageDecoder> decoder;
  uint32_t frames = 1;
  uint32_t active = 0;
  uint32_t width = 0, height = 0;  // the active frame's
  bool decoded = false;
  std::vector<uint8_t> pixels;  // the active frame, straight, rows top-down
  bool locked = false;
  std::vector<uint8_t> lockCopy;
  std::atomic<bool> busy{false};

  void Activate(uint32_t frame) {
    if (decoder) {
      width = decoder->Width(frame);
      height = decoder->Height(frame);
    }
    if (frame != active) decoded = false;
    active = frame;
  }
  Status Decode() {
    if (decoded) return Ok;
    try {
      pixels.resize(static_cast<size_t>(width) * height * 4);
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    const Status status = decoder->Decode(active, pixels.data(), static_cast<ptrdiff_t>(width) * 4);
    if (status != Ok) {
      std::vector<uint8_t>().swap(pixels);
      return status;
    }
    decoded = true;
    return Ok;
  }
};

// One call at a time on an object: a second thread gets ObjectBusy.
class BusyGuard {
 public:
  explicit BusyGuard(GpImage* image) : bitmap_(dynamic_cast<BitmapObject*>(image)) {
    if (bitmap_ && bitmap_->busy.exchange(true, std::memory_order_acquire)) busyElsewhere_ = true;
  }
  ~BusyGuard() {
    if (bitmap_ && !busyElsewhere_) bitmap_->busy.store(false, std::memory_order_release);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  // InvalidParameter for no bitmap, ObjectBusy, else Ok.
  Status Check() const { return !bitmap_ ? InvalidParameter : busyElsewhere_ ? ObjectBusy : Ok; }
  BitmapObject* operator->() const { return bitmap_; }
  BitmapObject* Get() const { return bitmap_; }

 private:
  BitmapObject* bitmap_;
  bool busyElsewhere_ = false;
};

const GUID& DimensionOf(const BitmapObject* b) {
  return b->decoder && b->decoder->Kind() == caldre::gdi::ImageKind::kGif ? FrameDimensionTime : FrameDimensionPage;
}

bool SameGuid(const GUID* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof(GUID)) == 0; }

Status FromBytes(std::vector<uint8_t> bytes, GpBitmap** out) {
  auto bitmap = std::make_unique<BitmapObject>();
  bitmap->bytes = std::move(bytes);
  const Status status = caldre::gdi::ImageDecoderOpen(bitmap->bytes.data(), bitmap->bytes.size(), &bitmap->decoder);
  if (status != Ok) return status;
  bitmap->frames = bitmap->decoder->FrameCount();
  bitmap->Activate(0);
  *out = bitmap.release();
  return Ok;
}

// The whole file; Win32Error with the last error set when it cannot be read.
Status ReadFileBytes(const WCHAR* name, std::vector<uint8_t>* out) {
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32Error;
  LARGE_INTEGER size{};
  Status status = Ok;
  if (!GetFileSizeEx(h, &size)) {
    status = Win32Error;
  } else if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > (uint64_t{1} << 32)) {
    status = OutOfMemory;
  } else {
    try {
      out->resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
      status = OutOfMemory;
    }
    size_t done = 0;
    while (status == Ok && done < out->size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - done, 1u << 30));
      if (!ReadFile(h, out->data() + done, want, &got, nullptr)) status = Win32Error;
      else if (got == 0) out->resize(done);  // the file became shorter
      done += got;
    }
  }
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (status == Win32Error) SetLastError(error);
  return status;
}

}  // namespace

namespace Gdiplus {

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  *token = 1;
  if (output) *output = GdiplusStartupOutput{nullptr, nullptr};
  return Ok;
}

void GdiplusShutdown(ULONG_PTR) {}

}  // namespace Gdiplus

GpStatus GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap) {
  if (!filename || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  std::vector<uint8_t> bytes;
  const Status read = ReadFileBytes(filename, &bytes);
  if (read != Ok) return read;
  return FromBytes(std::move(bytes), bitmap);
}

GpStatus GdipCreateBitmapFromFileICM(const WCHAR* filename, GpBitmap** bitmap) {
  return GdipCreateBitmapFromFile(filename, bitmap);
}

GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE, GpBitmap** bitmap) {
  if (!hbm || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  if (!GetDIBits(nullptr, hbm, 0, 0, nullptr, &info, DIB_RGB_COLORS)) return InvalidParameter;
  const int32_t w = info.bmiHeader.biWidth;
  const uint32_t h =
      static_cast<uint32_t>(info.bmiHeader.biHeight < 0 ? -int64_t{info.bmiHeader.biHeight} : info.bmiHeader.biHeight);
  auto b = std::make_unique<BitmapObject>();
  try {
    b->pixels.resize(static_cast<size_t>(w) * h * 4);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biHeight = -static_cast<LONG>(h);  // top-down
  if (GetDIBits(nullptr, hbm, 0, h, b->pixels.data(), &info, DIB_RGB_COLORS) != static_cast<int>(h))
    return InvalidParameter;
  for (size_t i = 3; i < b->pixels.size(); i += 4) b->pixels[i] = 255;
  b->width = static_cast<uint32_t>(w);
  b->height = h;
  b->decoded = true;
  *bitmap = b.release();
  return Ok;
}

GpStatus GdipDisposeImage(GpImage* image) {
  if (!image) return InvalidParameter;
  delete image;
  return Ok;
}

GpStatus GdipImageGetFrameDimensionsCount(GpImage* image, UINT* count) {
  BusyGuard b(image);
  if (b.Check() != Ok || !count) return count ? b.Check() : InvalidParameter;
  *count = 1;
  return Ok;
}

GpStatus GdipImageGetFrameDimensionsList(GpImage* image, GUID* dimensionIDs, UINT count) {
  BusyGuard b(image);
  if (b.Check() != Ok) return b.Check();
  if (!dimensionIDs || count != 1) return InvalidParameter;
  dimensionIDs[0] = DimensionOf(b.Get());
  return Ok;
}

GpStatus GdipImageGetFrameCount(GpImage* image, const GUID* dimensionID, UINT* count) {
  BusyGuard b(image);
  if (b.Check() != Ok) return b.Check();
  if (!count || !SameGuid(dimensionID, DimensionOf(b.Get()))) return InvalidParameter;
  *count = b->frames;
  return Ok;
}

GpStatus GdipImageSelectActiveFrame(GpImage* image, const GUID* dimensionID, UINT frameIndex) {
  BusyGuard b(image);
  if (b.Check() != Ok) return b.Check();
  if (!SameGuid(dimensionID, DimensionOf(b.Get())) || frameIndex >= b->frames) return InvalidParameter;
  if (b->locked) return WrongState;
  b->Activate(frameIndex);
  return Ok;
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
  BusyGuard b(image);
  if (b.Check() != Ok || !width) return width ? b.Check() : InvalidParameter;
  *width = b->width;
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
  BusyGuard b(image);
  if (b.Check() != Ok || !height) return height ? b.Check() : InvalidParameter;
  *height = b->height;
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  BusyGuard b(image);
  if (b.Check() != Ok || !format) return format ? b.Check() : InvalidParameter;
  if (!b->decoder) *format = PixelFormat32bppRGB;
  else if (b->decoder->Kind() == caldre::gdi::ImageKind::kGif) *format = PixelFormat8bppIndexed;
  else *format = b->decoder->HasAlpha(b->active) ? PixelFormat32bppARGB : PixelFormat24bppRGB;
  return Ok;
}

GpStatus GdipGetPropertyItemSize(GpImage* image, PROPID propId, UINT* size) {
  BusyGuard b(image);
  if (b.Check() != Ok || !size) return size ? b.Check() : InvalidParameter;
  *size = 0;
  if (propId != PropertyTagFrameDelay || !b->decoder) return PropertyNotFound;
  const std::vector<uint32_t> delays = b->decoder->Delays();
  if (delays.empty()) return PropertyNotFound;
  *size = static_cast<UINT>(sizeof(PropertyItem) + delays.size() * sizeof(LONG));
  return Ok;
}

GpStatus GdipGetPropertyItem(GpImage* image, PROPID propId, UINT propSize, PropertyItem* buffer) {
  BusyGuard b(image);
  if (b.Check() != Ok) return b.Check();
  if (!buffer) return InvalidParameter;
  if (propId != PropertyTagFrameDelay || !b->decoder) return PropertyNotFound;
  const std::vector<uint32_t> delays = b->decoder->Delays();
  if (delays.empty()) return PropertyNotFound;
  const size_t need = sizeof(PropertyItem) + delays.size() * sizeof(LONG);
  if (propSize != need) return InvalidParameter;
  auto* values = reinterpret_cast<LONG*>(buffer + 1);
  for (size_t i = 0; i < delays.size(); ++i) values[i] = static_cast<LONG>(delays[i]);
  buffer->id = PropertyTagFrameDelay;
  buffer->length = static_cast<ULONG>(delays.size() * sizeof(LONG));
  buffer->type = PropertyTagTypeLong;
  buffer->value = values;
  return Ok;
}

GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format, BitmapData* locked) {
  BusyGuard b(bitmap);
  if (b.Check() != Ok) return b.Check();
  if (!locked) return InvalidParameter;
  if (flags & ImageLockModeWrite) return NotImplemented;
  if (!(flags & ImageLockModeRead)) return InvalidParameter;
  if (format != PixelFormat32bppARGB && format != PixelFormat32bppPARGB && format != PixelFormat32bppRGB)
    return NotImplemented;
  if (b->locked) return WrongState;
  GpRect r{0, 0, static_cast<INT>(b->width), static_cast<INT>(b->height)};
  if (rect) {
    if (rect->X < 0 || rect->Y < 0 || rect->Width <= 0 || rect->Height <= 0 ||
        int64_t{rect->X} + rect->Width > b->width || int64_t{rect->Y} + rect->Height > b->height)
      return InvalidParameter;
    r = *rect;
  }
  const bool user = (flags & ImageLockModeUserInputBuf) != 0;
  const int64_t rowBytes = int64_t{r.Width} * 4;
  if (user && (!locked->Scan0 || locked->Stride == 0 ||
               (locked->Stride < 0 ? -int64_t{locked->Stride} : locked->Stride) < rowBytes))
    return InvalidParameter;
  // The rows the caller reads: its own buffer, the decoded pixels, or a
  // converted copy.
  uint8_t* out = nullptr;
  ptrdiff_t outStride = 0;
  if (user) {
    out = static_cast<uint8_t*>(locked->Scan0);
    outStride = locked->Stride;
  }
  const bool whole =
      r.X == 0 && r.Y == 0 && r.Width == static_cast<INT>(b->width) && r.Height == static_cast<INT>(b->height);
  if (user && whole && !b->decoded && b->decoder) {
    // Straight into the caller's rows: the frame is not kept.
    const Status status = b->decoder->Decode(b->active, out, outStride);
    if (status != Ok) return status;
  } else {
    const Status decoded = b->Decode();
    if (decoded != Ok) return decoded;
    const size_t stride = static_cast<size_t>(b->width) * 4;
    uint8_t* first = b->pixels.data() + static_cast<size_t>(r.Y) * stride + static_cast<size_t>(r.X) * 4;
    if (!user && format == PixelFormat32bppARGB) {  // the decoded pixels themselves
      out = first;
      outStride = static_cast<ptrdiff_t>(stride);
    } else {
      if (!user) {
        try {
          b->lockCopy.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(r.Height));
        } catch (const std::bad_alloc&) {
          return OutOfMemory;
        }
        out = b->lockCopy.data();
        outStride = static_cast<ptrdiff_t>(rowBytes);
      }
      for (INT y = 0; y < r.Height; ++y)
        std::memcpy(out + static_cast<ptrdiff_t>(y) * outStride, first + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(rowBytes));
    }
  }
  // The format asked for, in place in the rows handed out (never in the
  // decoded pixels).
  if (format != PixelFormat32bppARGB) {
    for (INT y = 0; y < r.Height; ++y) {
      uint8_t* d = out + static_cast<ptrdiff_t>(y) * outStride;
      if (format == PixelFormat32bppPARGB) {
        ipp::AlphaPremultiply(d, static_cast<size_t>(r.Width));
      } else {
        for (INT x = 0; x < r.Width; ++x) d[4 * x + 3] = 255;
      }
    }
  }
  locked->Width = static_cast<UINT>(r.Width);
  locked->Height = static_cast<UINT>(r.Height);
  locked->PixelFormat = format;
  locked->Reserved = flags;
  locked->Stride = static_cast<INT>(outStride);
  locked->Scan0 = out;
  b->locked = true;
  return Ok;
}

GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* locked) {
  BusyGuard b(bitmap);
  if (b.Check() != Ok) return b.Check();
  if (!locked) return InvalidParameter;
  if (!b->locked) return WrongState;
  b->locked = false;
  std::vector<uint8_t>().swap(b->lockCopy);
  return Ok;
}
