// The overlay pictures of the window capture (module resources 107 to 109,
// CUSTOM: Windows bitmap files of 100 x 100 pixels at 32 bits): the
// highlight disc (a mask: only its red channel is read, tinted with
// "capture.highlight_mouse_color"), and the left- and right-click rings
// (premultiplied, drawn as they are).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include <capture/image.h>

namespace caldre::capwin {

inline constexpr int kResHighlight = 107;
inline constexpr int kResLeftClick = 108;
inline constexpr int kResRightClick = 109;

// Reads a Windows bitmap file of 32 bits per pixel into *out (rows as
// stored: a bottom-up file comes out upside down). The file header "BM",
// a pixel offset above 53 and below the file size, an info header of 40
// bytes, 32 bits per pixel, and |width| x |height| x 4 bytes of pixels
// inside the file past the offset; E_FAIL for anything else.
HRESULT BitmapRead(const uint8_t* data, size_t size, capture::Image* out);

// The three pictures, loaded from the resources of the module that holds
// this code.
struct OverlayPictures {
  capture::Image highlight;
  capture::Image leftClick;
  capture::Image rightClick;
  bool loaded = false;
};
HRESULT OverlayPicturesLoad(OverlayPictures* out);

// The click ring's half size for click counter c (8 down to 1 turns after
// the press): (12 |c| + 5) / 2.
inline int ClickRadius(int c) { return (12 * (c < 0 ? -c : c) + 5) / 2; }

}  // namespace caldre::capwin
