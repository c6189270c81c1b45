// The image converter: a rectangle of one picture into a rectangle of
// another, unscaled (ColorConvert) or scaled with an interlace-aware resize
// (Img_Convert), and the frame resize with sharpening of RGB pictures and
// single planes (SEH_Resize_n_Sharp). Pictures are PixelLayouts: positive
// heights of RGB formats (not RGB8) are bottom-up.
#pragma once

#include <cstdint>
#include <mutex>

#include <windows.h>

#include <runtime/mediaformat.h>

#include "video/dynscaler.h"
#include "video/planar.h"

namespace video {

struct ResizeOptions {
  int32_t interpolation = 0;  // 1, 2, 6, 8, 16 (4, 5, 7: cubic)
  double verticalFactor = 0;  // filter width of the vertical stage
  int32_t scalerFlags = 0;    // Scale_Dyn flags
  int16_t sharpness = 0;      // -50 (softest) .. 50 (sharpest), 0 none
};

struct ImageResizer {
  DynScaler scaler;
  bool fieldJobs = false;
  ResizeCache cache;
};

struct ImgConvertContext {
  std::recursive_mutex lock;
  ImageResizer resizer[3];
  bool planeJobs = false;
};

// FourccClassify: YUV, planar and bits of a layout the converter handles
// (I420, YV12, YUY2, HDYC, YVYU, UYVY: even width and pitch; ARGB32, RGB32,
// RGB24, RGB8); false for others, negative widths or rowPixels below the
// width.
bool FourccClassify(const PixelLayout* layout, bool* yuv, bool* planar, int* bits);
bool FourccIsPacked10(UINT32 fcc);
int64_t ImageRowBytes(const PixelLayout* layout);
int64_t ImageBytes(const PixelLayout* layout);
INT32 VidPropsRowPixels(const K_VID_PROPS* props);
K_VID_PROPS* MaskPropsMake(K_VID_PROPS* out, const K_VID_PROPS* props);
// Fits the two rectangles (null: whole pictures): `scale` false cuts both to
// their common size, true keeps their ratio; negative origins and overhangs
// are clipped on both sides alike; YUV rectangles take even columns.
// 0, 1 (nothing visible) or E_INVALIDARG (missing layouts, empty or
// inverted rectangles).
HRESULT ConvertRectsFit(const PixelLayout* src, const PixelLayout* dst, RECT* srcOut, RECT* dstOut, bool scale,
                        const RECT* srcIn, const RECT* dstIn);

// Unscaled: both rectangles cut to their common size, bottom-up pictures
// turned upright, the engine's colour rule for YUV <-> RGB.
HRESULT ColorConvert(ImgConvertContext* context, const void* src, void* dst, const PixelLayout* srcLayout,
                     const PixelLayout* dstLayout, const RECT* srcRect, const RECT* dstRect);
// Scaled (quality: an interpolation code), interlaced pictures field by
// field; S_FALSE when the rectangles show nothing.
HRESULT Img_Convert(ImgConvertContext* context, const void* src, void* dst, const PixelLayout* srcLayout,
                    const PixelLayout* dstLayout, bool interlaced, const RECT* srcRect, const RECT* dstRect,
                    int32_t quality, int16_t sharpness, int32_t flags);
// One RGB picture (or a plane as RGB8) resized into another of the same
// format: vertical stage through the dynamic scaler, horizontal stage
// through the resize layer, then a 3x3 (or, after a vertical stage, 3x1)
// sharpening or softening filter whose one-pixel border is copied from the
// unfiltered picture.
HRESULT SEH_Resize_n_Sharp(ImageResizer* resizer, const void* src, void* dst, const PixelLayout* srcLayout,
                           const PixelLayout* dstLayout, bool interlaced, const ResizeOptions* options);

}  // namespace video
