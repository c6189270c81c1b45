// Still pictures and audio of frames in files: pictures read through the
// platform's GDI+ calls (PNG, JPEG, GIF, TIFF, BMP; the first frame) and
// written (PNG, JPEG, BMP), WAV audio (written).
#pragma once

#include <string_view>

#include <windows.h>

#include "frame.h"

namespace kxrt {

// A frame holding the picture of an image file as top-down ARGB32 (opaque
// unless the file has alpha). E_INVALIDARG for a file that is not a
// picture this reads, whose data is broken, above 256 MiB or whose size is
// beyond the frame limits, HRESULT_FROM_WIN32 of the file error when it
// cannot be read.
HRESULT PictureLoad(std::u16string_view path, FrameRef* out);

// Writes the frame's picture; the format follows the extension (.png,
// .jpg/.jpeg, .bmp). E_INVALIDARG for another extension, E_UNEXPECTED
// without a readable picture.
HRESULT PictureSave(Frame* frame, std::u16string_view path);

// Writes the frame's audio as a WAV file (PCM, or IEEE float for -32 bits).
HRESULT AudioSaveWav(Frame* frame, std::u16string_view path);

}  // namespace kxrt
