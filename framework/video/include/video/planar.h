// Planar working images: a picture described (and where needed converted)
// as three 8-bit planes Y, Cb, Cr, or a packed RGB picture as one plane;
// writing such an image back into any pixel format; and the copy with
// resize between two of them, plane by plane.
//
// Chroma planes are always Cb then Cr (4:2:0 and 4:2:2 alike), so a resize
// maps plane i to plane i.
#pragma once

#include <cstdint>

#include <windows.h>

#include <runtime/blob.h>
#include <typelib/types.h>

#include "video/resize.h"

namespace video {

inline constexpr UINT32 ePX_YUV8_420_PLANE = 0xF0003000u;
inline constexpr UINT32 ePX_YUV8_422_PLANE = 0xF0005000u;

using Block = CBLOBHolder<CHeapAlloc>;

struct PlaneSize {
  int32_t width = 0, height = 0;
};

struct PlanarImage {
  UINT32 format = 0;      // ePX_YUV8_420_PLANE / ePX_YUV8_422_PLANE, or the RGB FOURCC of a packed image
  int32_t kind = 0;       // 0 empty, 1 three planes, 3 packed 24-bit, 4 packed 32-bit
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t step[3] = {0, 0, 0};
  PlaneSize size[3];
  ImgRect region[3] = {};
  int64_t bytes = 0;
  int32_t fill[3] = {16, 128, 128};  // packed: the fill pixel's bytes in fill[0]
};

void PlanarImageReset(PlanarImage* image);

// Describes (source null) or converts a picture into a planar image: I420
// and YV12 sources are used in place; NV12 is split into `buffer`; packed
// 4:2:2 and RGB become 4:2:2 planes in `buffer` (BGR by the engine's colour
// rule; bottom-up RGB read from its last row). `buffer` must hold
// |height| x width x 2 bytes. E_FAIL for formats without a planar form.
HRESULT InitPlanar(PlanarImage* image, const void* source, const K_VID_PROPS* props, void* buffer);
// As InitPlanar, the buffer taken from `block` (|height| x width x 2 bytes)
// unless the source is I420 or YV12.
HRESULT InitPlanarAlloc(PlanarImage* image, const void* source, const K_VID_PROPS* props, Block* block);
// A packed RGB24, RGB32 or ARGB32 picture as one plane (bottom-up rows
// walked from the last row).
HRESULT InitPacked(PlanarImage* image, void* data, const K_VID_PROPS* props);
// Writes a planar image into a picture of `fcc` with row step `stride`
// (any format of the frame copy; `temp` is not needed and may be null).
HRESULT FromPlanar(const PlanarImage& image, void* destination, UINT32 fcc, int32_t stride, void* temp);
HRESULT FromPlanarFrame(const PlanarImage& image, void* destination, const K_VID_PROPS* props, void* temp);

bool PlanarImageIsPlanar(const PlanarImage& image);
bool PlanarImageIsPacked(const PlanarImage& image);
bool PlanarImageHasSubRegion(const PlanarImage& image);
// Sets the regions from a rectangle (left, top, right, bottom) of plane 0;
// none or an empty one gives the whole planes. False for an empty image.
bool PlanarImageRegionSet(PlanarImage* image, const RECT* rect);
// Field `f0` of plane 0 and `f12` of planes 1 and 2 (-1: that group whole).
PlanarImage PlanarImageFieldView(const PlanarImage& image, int f0, int f12);
inline PlanarImage PlanarImageFieldView(const PlanarImage& image, int f) { return PlanarImageFieldView(image, f, f); }
K_VID_PROPS PlanarImageFormatGet(const PlanarImage& image, uint8_t** first);
PlanarImage PlanarImageRebase(const PlanarImage& image, uint8_t* buffer, int32_t kind);

// Copies or resizes the source's regions into the destination's: both
// planar (Copy_Resize_Planar), both packed (PackedCopyResize) or mixed
// through a 4:2:2 image in `block`. Planes whose destination region is
// smaller than the plane are filled with their fill value first. Codes
// 1, 2, 6, 8 (8 becomes 6 where a plane grows), 16.
HRESULT ImageCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, int32_t chromaCode, Block* block,
                        ResizeCache* caches);
// Above 720 x 576 (either side) the chroma planes run as a pool job beside
// the luma plane; the call waits for both and answers the first failure.
HRESULT Copy_Resize_Planar(const PlanarImage& src, const PlanarImage& dst, int32_t code, int32_t chromaCode,
                           ResizeCache* caches);
HRESULT PlanarPlaneCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, int plane, ResizeCache* caches);
HRESULT PackedCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, Block* block);

}  // namespace video
