// The crop to the view over raw rows, shared by CropToView (compose.h) and
// the capture thread's TakeView (session.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "capture/image.h"

namespace caldre::capture::detail {

// Rows of 32-bit pixels; `opaque` sets alpha to 255 in the same pass.
void CopyPixelRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int width, int height,
                   bool opaque);

// The picture (`width` x `height` at `sourceRect`'s top left, in window
// pixels) cropped to `current` into *area (resized to current's size); the
// overlap only. False when current and the source rectangle do not overlap.
bool Crop(const uint8_t* pixels, size_t stride, int width, int height, const RECT& sourceRect, const RECT& current,
          Image* area, bool opaque);

}  // namespace caldre::capture::detail
