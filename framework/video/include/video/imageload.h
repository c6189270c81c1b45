// Still pictures as 32-bit pixel blocks: image files with all their frames
// (animated GIFs with their frame times, TIFF pages), TGA files through the
// TGA reader, 32-bit BMP files read directly, memory bitmaps; for the GL
// image store, the 3DS textures and the still-image file source.
//
// Everything else is decoded through the platform's GDI+ calls
// (<gdiplus.h>). Pixel blocks are task memory, owned by the frame that holds
// them (or by the caller they are moved to).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>
#include <wingdi.h>

#include "runtime/blob.h"
#include "runtime/mediaformat.h"

namespace video {

// One decoded picture.
struct ImageFrame {
  CBLOBHolder<CCoTaskAlloc> pixels;  // the frame owns its block
  // eKXCC_ARGB32, eKXCC_RGB32 or eKXCC_RGB24; the width; the height,
  // positive for bottom-up rows, negative for top-down; rowPixels = width.
  PixelLayout layout{};
  uint64_t duration = 0;  // display time, 100-ns units; 0 when the picture gives none
  uint64_t start = 0;     // start within the animation, 100-ns units
  std::u16string text;    // not set by the loaders

  ImageFrame() = default;
  ImageFrame(ImageFrame&& other) noexcept { *this = std::move(other); }
  ImageFrame& operator=(ImageFrame&& other) noexcept;
  ImageFrame(const ImageFrame&) = delete;
  ImageFrame& operator=(const ImageFrame&) = delete;
};

class ImageFrameList {
 public:
  int32_t Count() const { return static_cast<int32_t>(frames_.size()); }
  ImageFrame& At(int32_t i) { return frames_[static_cast<size_t>(i)]; }
  const ImageFrame& At(int32_t i) const { return frames_[static_cast<size_t>(i)]; }
  // False (the frame not taken) when the list cannot grow.
  bool Append(ImageFrame&& frame);
  // Keeps the first `count` frames.
  void Truncate(int32_t count);
  void Clear() { frames_.clear(); }
  void Swap(ImageFrameList& other) noexcept { frames_.swap(other.frames_); }

 private:
  std::vector<ImageFrame> frames_;
};

// Appends one frame per decoded frame of a file (or of `bitmap` when given).
// `straightAlpha` keeps colour and alpha apart; false premultiplies the
// colours. `firstOnly` stops after the first frame. S_OK when at least one
// frame was appended.
//
// Without a bitmap a path that does not exist gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Tried first: a bitmap of 24 or
// 32 bits (other depths 0x80040248); a ".tga" name (any case) through the
// TGA reader; a ".bmp" name (any case) read directly when it is a 32-bit
// bitmap. Those give one frame of their own row order, format RGB24 for 24
// bits and ARGB32 otherwise. Everything else, and a TGA or BMP the direct
// reader refuses, goes through GDI+: every frame, rows bottom-up, format
// ARGB32 for ".png", ".tga", ".tif" and ".tiff" in any letter case (RGB32
// otherwise), duration = the frame's delay x 100000, each start after the
// previous one's duration (or 40 ms when it is 0). GDI+ refusing the file:
// E_INVALIDARG (not a picture it reads), E_FAIL (a picture above 2^28 pixels
// or with broken data), E_OUTOFMEMORY, or the file error; a frame GDI+
// cannot lock is skipped, and no frame at all is E_FAIL. Nothing is appended
// on failure.
HRESULT LoadImageFrames(const OLECHAR* path, HBITMAP bitmap, bool straightAlpha, ImageFrameList& frames,
                        bool firstOnly);

// The first frame only: its block moved into `block`, its layout copied.
HRESULT LoadImageFirstFrame(const OLECHAR* path, HBITMAP bitmap, bool straightAlpha, CBLOBHolder<CCoTaskAlloc>& block,
                            PixelLayout* layout);

// The last-write time (FILETIME units) of the first file matching the path
// (wildcards allowed); -1 when none matches.
int64_t FileLastWriteTime(const OLECHAR* path);
// The size in bytes of the first file matching the path; -1 when none
// matches.
int64_t FileSizeGet(const OLECHAR* path);

// A video format of the layout's pixel format, width and signed height, its
// row bytes from rowPixels (the width when 0), completed; all zero for no
// layout.
K_VID_PROPS VidPropsFromLayout(const PixelLayout* layout);

}  // namespace video
