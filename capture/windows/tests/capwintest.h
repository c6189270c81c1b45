// Helpers of the window capture tests: a window's option value and the
// pixels of delivered RGB32 frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <typelib/frames.h>

namespace capwintest {

// The option value of a window: "%#x" of its XID.
inline std::u16string Hex(uint32_t window) {
  char text[32];
  std::snprintf(text, sizeof text, "%#x", window);
  return std::u16string(text, text + std::strlen(text));
}

// The pixel (x, y) of a top-down RGB32 frame as 0xAARRGGBB.
inline uint32_t PixelRGB32(IKXFrame* f, int x, int y) {
  K_AV_PROPS p{};
  f->KXAVPropsGet(&p, nullptr);
  INT bytes = 0;
  BYTE* data = nullptr;
  f->KXVideoGetBytes(&bytes, &data);
  const BYTE* px = data + static_cast<size_t>(y) * p.vidProps.nRowBytes + static_cast<size_t>(x) * 4;
  return static_cast<uint32_t>(px[3]) << 24 | px[2] << 16 | px[1] << 8 | px[0];
}

}  // namespace capwintest
