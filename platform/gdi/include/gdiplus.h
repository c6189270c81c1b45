// The GDI+ subset this system runs on: its flat calls for decoding still
// pictures. Engine code includes <gdiplus.h> after <windows.h>, as it would
// on Windows.
//
// A bitmap object is created from a picture file (PNG, JPEG, GIF, TIFF or
// BMP, recognised by their first bytes, not by the name) or from a memory
// bitmap. Its frames are pages of a TIFF (FrameDimensionPage) or the
// composed pictures of an animated GIF (FrameDimensionTime, with the frame
// delays as property 0x5100); every other picture has one frame. The
// active frame is decoded when it is first locked and read as 32-bit
// pixels, straight (PixelFormat32bppARGB) or premultiplied
// (PixelFormat32bppPARGB): B, G, R, A bytes, rows top-down. Pictures above
// 2^28 pixels are refused. No colour management and no gamma is applied.
//
// A bitmap object is used by one thread at a time (as on Windows, where a
// second thread gets ObjectBusy); different objects are independent.
#pragma once

#include <windows.h>
#include <wingdi.h>

typedef ULONG PROPID;
// The delay of each frame of an animated picture: one LONG a frame, in
// hundredths of a second.
constexpr PROPID PropertyTagFrameDelay = 0x5100;
constexpr PROPID PropertyTagLoopCount = 0x5101;
constexpr WORD PropertyTagTypeShort = 3;
constexpr WORD PropertyTagTypeLong = 4;

namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

typedef INT PixelFormat;
// Bits 8-15 the bits a pixel; the flags mark alpha (0x40000), premultiplied
// alpha (0x80000) and the canonical formats (0x200000).
constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
constexpr PixelFormat PixelFormat32bppPARGB = 0x000E200B;

enum ImageLockMode {
  ImageLockModeRead = 1,
  ImageLockModeWrite = 2,
  ImageLockModeUserInputBuf = 4,
};

struct Rect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};

class BitmapData {
 public:
  UINT Width;
  UINT Height;
  INT Stride;
  INT PixelFormat;  // a Gdiplus::PixelFormat
  void* Scan0;
  UINT_PTR Reserved;
};

// GdipGetPropertyItem writes this record followed by the value it points to.
struct PropertyItem {
  PROPID id;
  ULONG length;  // bytes of the value
  WORD type;
  void* value;
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook;
  void* NotificationUnhook;
};

// Starting is bookkeeping only (nothing runs in the background): the token
// is not 0; GdiplusShutdown accepts it.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus

// The frame dimensions: pages of a document, instants of an animation.
extern const GUID FrameDimensionPage;
extern const GUID FrameDimensionTime;

typedef Gdiplus::Status GpStatus;
typedef Gdiplus::Rect GpRect;
// The objects are made and disposed of by the calls below only.
class GpImage {
 public:
  virtual ~GpImage() = default;

 protected:
  GpImage() = default;
};
class GpBitmap : public GpImage {
 protected:
  GpBitmap() = default;
};

// Reads the whole file and checks its picture (the first frame's size, the
// frames, the delays); the pixels are decoded when locked. Win32Error with
// the last error set when the file cannot be read, UnknownImageFormat for
// bytes no decoder here reads, ValueOverflow for a picture above 2^28
// pixels, GenericError for data found broken while the frames are counted,
// OutOfMemory when memory is short, InvalidParameter for no name or no
// output.
GpStatus GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap);
// The same; colour profiles are not applied either way.
GpStatus GdipCreateBitmapFromFileICM(const WCHAR* filename, GpBitmap** bitmap);
// A bitmap object holding a copy of a memory bitmap's pixels (opaque; the
// palette is not used).
GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE hpal, GpBitmap** bitmap);
GpStatus GdipDisposeImage(GpImage* image);

// One dimension for every picture: Page, or Time for a GIF.
GpStatus GdipImageGetFrameDimensionsCount(GpImage* image, UINT* count);
GpStatus GdipImageGetFrameDimensionsList(GpImage* image, GUID* dimensionIDs, UINT count);
GpStatus GdipImageGetFrameCount(GpImage* image, const GUID* dimensionID, UINT* count);
// InvalidParameter for another dimension or an index beyond the frames;
// WrongState while the bitmap is locked.
GpStatus GdipImageSelectActiveFrame(GpImage* image, const GUID* dimensionID, UINT frameIndex);
// The active frame's size.
GpStatus GdipGetImageWidth(GpImage* image, UINT* width);
GpStatus GdipGetImageHeight(GpImage* image, UINT* height);
// The active frame's stored format: 32bppARGB with alpha, 8bppIndexed for a
// GIF, 24bppRGB otherwise.
GpStatus GdipGetImagePixelFormat(GpImage* image, Gdiplus::PixelFormat* format);
// PropertyNotFound (size 0) for a property the picture has not.
GpStatus GdipGetPropertyItemSize(GpImage* image, PROPID propId, UINT* size);
GpStatus GdipGetPropertyItem(GpImage* image, PROPID propId, UINT propSize, Gdiplus::PropertyItem* buffer);

// Reading locks only (ImageLockModeRead), in 32bppARGB, 32bppPARGB or
// 32bppRGB (alpha 255); the rectangle (null: the whole frame) must lie in the
// frame. With ImageLockModeUserInputBuf the rows go into the caller's buffer
// (Scan0 and Stride given in `lockedBitmapData`; a negative stride fills it
// bottom-up); a whole frame not decoded before is then decoded straight
// into it. The frame is decoded here: a picture whose data is broken gives
// GenericError (UnknownImageFormat for a decoder that refuses it at this
// point), a short memory OutOfMemory. WrongState when already locked.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, Gdiplus::PixelFormat format,
                            Gdiplus::BitmapData* lockedBitmapData);
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, Gdiplus::BitmapData* lockedBitmapData);
