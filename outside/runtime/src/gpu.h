// GPU frames of the runtime module: the process's shared Direct3D 11
// device ("d3d11device"), the texture pool ("allocator.gpu") whose textures
// carry it as "_fqurhaz_gDu8_", and frames whose picture is a texture's
// own memory (docs/runtime-module.md, "GPU frames").
#pragma once

#include <d3d11.h>

#include <typelib/internal.h>
#include <typelib/types.h>

#include "frame.h"

namespace kxrt {

// The shared device and the pool, made once per process (referenced).
ID3D11Device* GpuDeviceGet();
IDX11TextureAllocator* GpuAllocatorGet();

// The texture format a frame of `fcc` is kept in: its own DXGI format, or
// a CPU format packed into RGBA texels (UYVY and HDYC: two pixels a texel)
// with `texelPixels` pixels per texel. DXGI_FORMAT_UNKNOWN for formats that
// stay in system memory.
DXGI_FORMAT GpuFormatFor(uint32_t fcc, UINT* texelPixels, bool* packed);

// A frame over a texture (an IDX11Texture or an ID3D11Texture2D of the
// software device): its format is the texture's, completed by `props`.
HRESULT GpuFrameFromTexture(const K_AV_PROPS* props, IUnknown* texture, FrameRef* out);
// An interlaced frame of two field textures: the fields are woven into one
// pooled texture (the frame's own memory), the first field on the even
// lines for eInterlace 1, on the odd ones for 2. Fields of half the
// format's height are interleaved; fields of its full height (two painted
// views) each give the lines of their own field.
HRESULT GpuFrameFromFields(const K_AV_PROPS* props, IUnknown* first, IUnknown* second, FrameRef* out);
// Moves a frame's picture into a pooled texture (its memory then is the
// texture's). E_INVALIDARG for a pixel format no texture holds.
HRESULT GpuFrameUpload(Frame* frame);
// The texture object (IDX11Texture) of a GPU frame's field: 0 (or -1) the
// frame's texture; HRESULT_FROM_WIN32(ERROR_EMPTY) for a frame in system
// memory or a field it has no texture of.
HRESULT GpuFrameTexture(Frame* frame, int field, IUnknown** out);

}  // namespace kxrt
