// What the software device offers beyond the Direct3D 11 subset: the pieces
// of the shader texts its compiler knows (the renderer joins them), the
// memory of a texture (a GPU frame's bytes are its texture's own), and the
// test switch that holds event queries open.
#pragma once

#include <d3d11.h>

// The pieces of the pixel and vertex shader texts, in the order they may be
// joined. The scaling copy is
//   CopyHeader [CopyConstants] CopyEntry [CopyFlip] (CopyFields | CopySample)
//   [CopyMatrix] [CopySwapRB] [CopyPremultiply] [CopyUnpremultiply] CopyReturn
// (the constants are needed by the flip, the fields and the matrix); the
// rotation is RotatePixel whole, its vertex stage RotateVertex whole.
typedef enum D3D11SW_SHADER_PIECE {
  D3D11SW_PIECE_COPY_HEADER = 0,
  D3D11SW_PIECE_COPY_CONSTANTS,
  D3D11SW_PIECE_COPY_ENTRY,
  D3D11SW_PIECE_COPY_FLIP,
  D3D11SW_PIECE_COPY_FIELDS,
  D3D11SW_PIECE_COPY_SAMPLE,
  D3D11SW_PIECE_COPY_MATRIX,
  D3D11SW_PIECE_COPY_SWAP_RB,
  D3D11SW_PIECE_COPY_PREMULTIPLY,
  D3D11SW_PIECE_COPY_UNPREMULTIPLY,
  D3D11SW_PIECE_COPY_RETURN,
  D3D11SW_PIECE_ROTATE_PIXEL,
  D3D11SW_PIECE_ROTATE_VERTEX,
  D3D11SW_PIECE_COUNT
} D3D11SW_SHADER_PIECE;

// The text of a piece (static, NUL-terminated); null for an unknown piece.
STDAPI_(LPCSTR) D3D11SwShaderPiece(D3D11SW_SHADER_PIECE piece);

// The memory of one subresource of a texture: its first byte, row pitch and
// (for the planar formats, whose second plane follows the first at
// RowPitch x Height) the bytes of all its planes in DepthPitch. Valid while
// the texture's storage lives (a shared texture's storage lives while any
// device's texture over it does). E_INVALIDARG for no texture, a texture of
// another implementation or a subresource it lacks.
STDAPI D3D11SwTextureMemory(ID3D11Texture2D* texture, UINT subresource, D3D11_MAPPED_SUBRESOURCE* memory);

// Tests: while held, the device's event queries ended with End stay
// pending (GetData answers S_FALSE); releasing completes every one of them.
STDAPI D3D11SwHoldQueries(ID3D11Device* device, BOOL hold);

// The shared handles open in the process (textures made with
// D3D11_RESOURCE_MISC_SHARED whose storage still lives).
STDAPI_(UINT) D3D11SwSharedHandleCount();
