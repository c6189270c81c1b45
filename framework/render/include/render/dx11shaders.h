// The Direct3D 11 passes: the blend switch, shader compiling and the
// per-device pixel-shader cache, the one-quad draw pass with its vertex
// stage, the scaling copy (crop, mirror, field interpolation, colour matrix,
// channel swap, alpha) and the quarter turn, the named colour matrices of
// "gpu.rgb_transform_matrix", the quad buffers of the composer's drawing and
// the viewport of a rectangle. docs/render.md, "Direct3D 11".
#pragma once

#include <string>

#include <d3d11.h>

#include <typelib/types.h>

namespace render::dx11 {

// Premultiplied blending (ONE, INV_SRC_ALPHA) on or off on the immediate
// context of the object's device; E_INVALIDARG without one.
HRESULT DX11BlendSet(IUnknown* object, bool enable);

// Kind 0 pixel ("PS", ps_), 1 vertex ("VS", vs_), 5 compute ("CS_Main",
// cs_); the profile's version follows the feature level.
HRESULT HLSLCompile(const std::string& source, int kind, D3D_FEATURE_LEVEL level, ID3DBlob** out);
HRESULT PixelShader_Create(ID3D11Device* device, const std::string& source, ID3D11PixelShader** out);
// The device's shader for a source, compiled once and kept in the runtime
// object's named store (or `store`'s) under the device's address and the
// text.
HRESULT PixelShaderGet(ID3D11DeviceContext* context, const std::string& source, IUnknown* store,
                       ID3D11PixelShader** out);
// The key of that store: the device pointer's full value in hexadecimal,
// then the source text.
std::u16string PixelShaderKey(ID3D11Device* device, const std::string& source);

HRESULT DX11BufferCreate(ID3D11Device* device, ID3D11Buffer** out, UINT bindFlags, UINT cpuAccess, const void* data,
                         UINT size);
HRESULT DX11ConstantBufferCreate(IUnknown* object, const void* data, UINT size, ID3D11Buffer** out);
HRESULT VSConstantsSet(ID3D11DeviceContext* context, const void* data, UINT size);
HRESULT DX11QuadBufferCreate(ID3D11Device* device, ID3D11Buffer** out);
// The VS_ROTATE vertex shader and its input layout on the context:
// S_FALSE when both were bound already.
HRESULT VSRotateSet(ID3D11DeviceContext* context);
// Viewport from the destination rectangle, the quad's coordinates over the
// source rectangle, the neutral VS_ROTATE constants.
HRESULT DX11VertexStageSet(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect);
HRESULT DX11SamplerCreate(ID3D11Device* device, D3D11_FILTER filter, ID3D11SamplerState** out, UINT anisotropy);
HRESULT PSSamplerSet(ID3D11DeviceContext* context, D3D11_FILTER filter, UINT anisotropy);
HRESULT PSResourcesSet(ID3D11DeviceContext* context, UINT count, IUnknown* const* textures);
HRESULT DX11RenderTargetSet(IUnknown* texture, const FLOAT* clear);
HRESULT DX11TextureClear(IUnknown* texture, const FLOAT colour[4]);
HRESULT PixelShaderPass(UINT count, IUnknown* const* sources, IUnknown* destination, const std::string& source,
                        const void* constants, UINT size, int filter, UINT anisotropy, IUnknown* store,
                        const FLOAT* clear);

// Shader flags of the scaling copy.
enum : UINT {
  kCopySwapRB = 1,
  kCopyUnpremultiply = 2,
  kCopyPremultiply = 4,
  kCopyFieldOther = 0x10,
  kCopyFields = 0x30,
};

// The mip levels the scaling copy cuts its source into (1: no cut): for a
// shrink by d > 1.05 at quality 2 or more, the integer part of 1.33 +
// log2 d, one more from quality 3.
int CopyScaleMipLevels(LONG srcWidth, LONG srcHeight, LONG dstWidth, LONG dstHeight, int quality);

// The source text of the scaling copy for its features.
std::string CopyScaleSource(bool flip, UINT flags, bool matrix);

HRESULT _CopyScalePS_RGB(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect,
                         const FLOAT* matrix, UINT flags, const FLOAT* clear, int quality);
HRESULT _Rotate_RGB(bool clockwise, IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect);

// The matrix of the owner's "gpu.rgb_transform_matrix" for a GPU frame, kept
// on the frame as "__rgb_transform_matrix_"; its text, or empty.
std::u16string RGBTransformMatrixBuild(IUnknown* frame, IUnknown* owner);
// The twelve values of a property value (a named matrix or numbers); false
// when it yields none.
bool RGBTransformMatrixParse(const std::u16string& value, float matrix[12]);

// The composer's quads: the vertex stage set, slot 0 bound to the standard
// quad ("vert_buf_std"), a crop quad of the request's rectangle (kind 0) or
// the cube front (kind 1, "vert_buf_cube_front"), as a triangle list.
struct QuadRequest {
  int kind;
  float left, top, right, bottom;
};
HRESULT QuadVerticesSet(ID3D11DeviceContext* context, IUnknown* store, const QuadRequest* request);

// One viewport at the rectangle; nothing for a null context or rectangle.
void ViewportSetFromRect(ID3D11DeviceContext* context, const RECT* rect);

}  // namespace render::dx11
