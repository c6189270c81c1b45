// Text drawn into pictures with the GDI layer's fonts (platform/gdi).
#pragma once

#include <string_view>

#include <windows.h>

#include <typelib/types.h>

#include "frame.h"

namespace kxrt {

// Draws text into the frame's picture. The text may carry markup:
// <text color=... face=... size=...>...</text> (nested), line breaks as
// "\n" characters, and the entities &lt; &gt; &amp; &quot; &apos;.
// size > 0: multiples of 1/25 of the picture height; size < 0: |size|
// pixels. The rectangle gives the position (width and height 0: from the
// text); flags place it (top left, top centre, bottom centre measured from
// the bottom). Extra parameters: color, bg-color, face, padding (pixels).
// E_INVALIDARG for malformed markup, E_UNEXPECTED without a picture.
HRESULT PrintOnFrame(Frame* frame, std::u16string_view text, double size, const KX_RECT* rect, eKXTextFlags flags,
                     std::u16string_view extra);

}  // namespace kxrt
