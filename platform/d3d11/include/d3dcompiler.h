// The HLSL compiler of the software device. It knows the shader texts the
// renderer assembles from the pieces of <d3d11sw.h> and maps each to a C++
// kernel; any other text fails with E_FAIL and a message blob.
#pragma once

#include <d3dcommon.h>

#define D3DCOMPILE_DEBUG (1 << 0)
#define D3DCOMPILE_SKIP_OPTIMIZATION (1 << 2)
#define D3DCOMPILE_OPTIMIZATION_LEVEL3 (1 << 15)

STDAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR pSourceName, const D3D_SHADER_MACRO* pDefines,
                  ID3DInclude* pInclude, LPCSTR pEntrypoint, LPCSTR pTarget, UINT Flags1, UINT Flags2,
                  ID3DBlob** ppCode, ID3DBlob** ppErrorMsgs);
STDAPI D3DCreateBlob(SIZE_T Size, ID3DBlob** ppBlob);
