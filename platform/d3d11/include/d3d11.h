// The Direct3D 11 subset of the software device (docs/d3d11.md): the device
// and its immediate context, 2D textures with mips and private data,
// buffers, views, samplers, blend states, shaders and input layouts, event
// queries, the video device with its processor, and ID3D10Multithread. The
// records keep their Windows layouts; the interfaces hold the methods the
// engine calls.
#pragma once

#include <objbase.h>

#include <d3dcommon.h>
#include <dxgi.h>

#define D3D11_SDK_VERSION 7
#define D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS _HRESULT_TYPEDEF_(0x887C0001L)
#define D3D11_CREATE_DEVICE_SINGLETHREADED 0x1
#define D3D11_CREATE_DEVICE_DEBUG 0x2
#define D3D11_CREATE_DEVICE_BGRA_SUPPORT 0x20
#define D3D11_CREATE_DEVICE_VIDEO_SUPPORT 0x800
#define D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION 16384
#define D3D11_DEFAULT_SAMPLE_MASK 0xffffffff
#define D3D11_FLOAT32_MAX 3.402823466e+38f
#define D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT 8
#define D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT 14
#define D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT 128
#define D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT 16
#define D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT 32
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffff

typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;
#define D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED D3D_PRIMITIVE_TOPOLOGY_UNDEFINED
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP

typedef enum D3D11_USAGE {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3
} D3D11_USAGE;

typedef enum D3D11_BIND_FLAG {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_STREAM_OUTPUT = 0x10,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_DEPTH_STENCIL = 0x40,
  D3D11_BIND_UNORDERED_ACCESS = 0x80,
  D3D11_BIND_DECODER = 0x200,
  D3D11_BIND_VIDEO_ENCODER = 0x400
} D3D11_BIND_FLAG;

typedef enum D3D11_CPU_ACCESS_FLAG { D3D11_CPU_ACCESS_WRITE = 0x10000, D3D11_CPU_ACCESS_READ = 0x20000 } D3D11_CPU_ACCESS_FLAG;

typedef enum D3D11_RESOURCE_MISC_FLAG {
  D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800
} D3D11_RESOURCE_MISC_FLAG;

typedef enum D3D11_MAP {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5
} D3D11_MAP;
#define D3D11_MAP_FLAG_DO_NOT_WAIT 0x100000L

typedef enum D3D11_RESOURCE_DIMENSION {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4
} D3D11_RESOURCE_DIMENSION;

typedef enum D3D11_QUERY {
  D3D11_QUERY_EVENT = 0,
  D3D11_QUERY_OCCLUSION = 1,
  D3D11_QUERY_TIMESTAMP = 2,
  D3D11_QUERY_TIMESTAMP_DISJOINT = 3
} D3D11_QUERY;
#define D3D11_ASYNC_GETDATA_DONOTFLUSH 0x1

typedef enum D3D11_FILTER {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
  D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  D3D11_FILTER_ANISOTROPIC = 0x55
} D3D11_FILTER;

typedef enum D3D11_TEXTURE_ADDRESS_MODE {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
  D3D11_TEXTURE_ADDRESS_MIRROR_ONCE = 5
} D3D11_TEXTURE_ADDRESS_MODE;

typedef enum D3D11_COMPARISON_FUNC {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_LESS = 2,
  D3D11_COMPARISON_EQUAL = 3,
  D3D11_COMPARISON_LESS_EQUAL = 4,
  D3D11_COMPARISON_GREATER = 5,
  D3D11_COMPARISON_NOT_EQUAL = 6,
  D3D11_COMPARISON_GREATER_EQUAL = 7,
  D3D11_COMPARISON_ALWAYS = 8
} D3D11_COMPARISON_FUNC;

typedef enum D3D11_BLEND {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_SRC_COLOR = 3,
  D3D11_BLEND_INV_SRC_COLOR = 4,
  D3D11_BLEND_SRC_ALPHA = 5,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
  D3D11_BLEND_DEST_ALPHA = 7,
  D3D11_BLEND_INV_DEST_ALPHA = 8,
  D3D11_BLEND_DEST_COLOR = 9,
  D3D11_BLEND_INV_DEST_COLOR = 10,
  D3D11_BLEND_SRC_ALPHA_SAT = 11,
  D3D11_BLEND_BLEND_FACTOR = 14,
  D3D11_BLEND_INV_BLEND_FACTOR = 15
} D3D11_BLEND;

typedef enum D3D11_BLEND_OP {
  D3D11_BLEND_OP_ADD = 1,
  D3D11_BLEND_OP_SUBTRACT = 2,
  D3D11_BLEND_OP_REV_SUBTRACT = 3,
  D3D11_BLEND_OP_MIN = 4,
  D3D11_BLEND_OP_MAX = 5
} D3D11_BLEND_OP;

typedef enum D3D11_COLOR_WRITE_ENABLE {
  D3D11_COLOR_WRITE_ENABLE_RED = 1,
  D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
  D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
  D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
  D3D11_COLOR_WRITE_ENABLE_ALL = 15
} D3D11_COLOR_WRITE_ENABLE;

typedef enum D3D11_SRV_DIMENSION {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_BUFFER = 1,
  D3D11_SRV_DIMENSION_TEXTURE1D = 2,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
} D3D11_SRV_DIMENSION;

typedef enum D3D11_RTV_DIMENSION {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_BUFFER = 1,
  D3D11_RTV_DIMENSION_TEXTURE1D = 2,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
} D3D11_RTV_DIMENSION;

typedef enum D3D11_INPUT_CLASSIFICATION {
  D3D11_INPUT_PER_VERTEX_DATA = 0,
  D3D11_INPUT_PER_INSTANCE_DATA = 1
} D3D11_INPUT_CLASSIFICATION;

typedef enum D3D11_DEVICE_CONTEXT_TYPE {
  D3D11_DEVICE_CONTEXT_IMMEDIATE = 0,
  D3D11_DEVICE_CONTEXT_DEFERRED = 1
} D3D11_DEVICE_CONTEXT_TYPE;

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
} D3D11_BUFFER_DESC;

typedef struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

typedef struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

typedef struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
} D3D11_BOX;

typedef struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
} D3D11_VIEWPORT;

typedef RECT D3D11_RECT;

typedef struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
} D3D11_QUERY_DESC;

typedef struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
} D3D11_SAMPLER_DESC;

typedef struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  UINT8 RenderTargetWriteMask;
} D3D11_RENDER_TARGET_BLEND_DESC;

typedef struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
} D3D11_BLEND_DESC;

typedef struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
} D3D11_TEX2D_SRV;

typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    UINT Reserved[4];
  };
} D3D11_SHADER_RESOURCE_VIEW_DESC;

typedef struct D3D11_TEX2D_RTV {
  UINT MipSlice;
} D3D11_TEX2D_RTV;

typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_RTV Texture2D;
    UINT Reserved[3];
  };
} D3D11_RENDER_TARGET_VIEW_DESC;

typedef struct D3D11_INPUT_ELEMENT_DESC {
  LPCSTR SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  D3D11_INPUT_CLASSIFICATION InputSlotClass;
  UINT InstanceDataStepRate;
} D3D11_INPUT_ELEMENT_DESC;

struct ID3D11Device;
struct ID3D11ClassLinkage;

struct ID3D11DeviceChild : public IUnknown {
  // Not referenced-counted on Windows either way round: the device comes
  // back with one reference.
  virtual void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) = 0;
  STDMETHOD(GetPrivateData)(REFGUID guid, UINT* pDataSize, void* pData) = 0;
  STDMETHOD(SetPrivateData)(REFGUID guid, UINT DataSize, const void* pData) = 0;
  STDMETHOD(SetPrivateDataInterface)(REFGUID guid, const IUnknown* pData) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

struct ID3D11Resource : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) = 0;
  virtual void STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) = 0;
  virtual UINT STDMETHODCALLTYPE GetEvictionPriority() = 0;

 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Buffer : public ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* pDesc) = 0;

 protected:
  ~ID3D11Buffer() = default;
};

struct ID3D11Texture2D : public ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

struct ID3D11View : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) = 0;

 protected:
  ~ID3D11View() = default;
};

struct ID3D11ShaderResourceView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11ShaderResourceView() = default;
};

struct ID3D11RenderTargetView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11RenderTargetView() = default;
};

struct ID3D11SamplerState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* pDesc) = 0;

 protected:
  ~ID3D11SamplerState() = default;
};

struct ID3D11BlendState : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC* pDesc) = 0;

 protected:
  ~ID3D11BlendState() = default;
};

struct ID3D11PixelShader : public ID3D11DeviceChild {
 protected:
  ~ID3D11PixelShader() = default;
};

struct ID3D11VertexShader : public ID3D11DeviceChild {
 protected:
  ~ID3D11VertexShader() = default;
};

struct ID3D11InputLayout : public ID3D11DeviceChild {
 protected:
  ~ID3D11InputLayout() = default;
};

struct ID3D11Asynchronous : public ID3D11DeviceChild {
  virtual UINT STDMETHODCALLTYPE GetDataSize() = 0;

 protected:
  ~ID3D11Asynchronous() = default;
};

struct ID3D11Query : public ID3D11Asynchronous {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* pDesc) = 0;

 protected:
  ~ID3D11Query() = default;
};

struct ID3D11DeviceContext : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE PSSetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* pPixelShader, IUnknown* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* pVertexShader, IUnknown* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE Draw(UINT VertexCount, UINT StartVertexLocation) = 0;
  STDMETHOD(Map)(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags,
                 D3D11_MAPPED_SUBRESOURCE* pMappedResource) = 0;
  virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource* pResource, UINT Subresource) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* pInputLayout) = 0;
  virtual void STDMETHODCALLTYPE IASetVertexBuffers(UINT StartSlot, UINT NumBuffers,
                                                    ID3D11Buffer* const* ppVertexBuffers, const UINT* pStrides,
                                                    const UINT* pOffsets) = 0;
  virtual void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) = 0;
  virtual void STDMETHODCALLTYPE Begin(ID3D11Asynchronous* pAsync) = 0;
  virtual void STDMETHODCALLTYPE End(ID3D11Asynchronous* pAsync) = 0;
  // S_OK with the data when the query is done, S_FALSE while it is not.
  STDMETHOD(GetData)(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize, UINT GetDataFlags) = 0;
  virtual void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView* const* ppRenderTargetViews,
                                                    IUnknown* pDepthStencilView) = 0;
  virtual void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* pBlendState, const FLOAT BlendFactor[4],
                                                 UINT SampleMask) = 0;
  virtual void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT* pViewports) = 0;
  virtual void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX,
                                                       UINT DstY, UINT DstZ, ID3D11Resource* pSrcResource,
                                                       UINT SrcSubresource, const D3D11_BOX* pSrcBox) = 0;
  virtual void STDMETHODCALLTYPE CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) = 0;
  virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                   const D3D11_BOX* pDstBox, const void* pSrcData, UINT SrcRowPitch,
                                                   UINT SrcDepthPitch) = 0;
  virtual void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView* pRenderTargetView,
                                                       const FLOAT ColorRGBA[4]) = 0;
  virtual void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView* pShaderResourceView) = 0;
  virtual void STDMETHODCALLTYPE PSGetShaderResources(UINT StartSlot, UINT NumViews,
                                                      ID3D11ShaderResourceView** ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE VSGetShader(ID3D11VertexShader** ppVertexShader, IUnknown** ppClassInstances,
                                             UINT* pNumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE IAGetInputLayout(ID3D11InputLayout** ppInputLayout) = 0;
  virtual void STDMETHODCALLTYPE OMGetRenderTargets(UINT NumViews, ID3D11RenderTargetView** ppRenderTargetViews,
                                                    IUnknown** ppDepthStencilView) = 0;
  virtual void STDMETHODCALLTYPE OMGetBlendState(ID3D11BlendState** ppBlendState, FLOAT BlendFactor[4],
                                                 UINT* pSampleMask) = 0;
  virtual void STDMETHODCALLTYPE RSGetViewports(UINT* pNumViewports, D3D11_VIEWPORT* pViewports) = 0;
  virtual void STDMETHODCALLTYPE ClearState() = 0;
  virtual void STDMETHODCALLTYPE Flush() = 0;
  virtual D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11Device : public IUnknown {
  STDMETHOD(CreateBuffer)(const D3D11_BUFFER_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                          ID3D11Buffer** ppBuffer) = 0;
  STDMETHOD(CreateTexture2D)(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                             ID3D11Texture2D** ppTexture2D) = 0;
  STDMETHOD(CreateShaderResourceView)(ID3D11Resource* pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                      ID3D11ShaderResourceView** ppSRView) = 0;
  STDMETHOD(CreateRenderTargetView)(ID3D11Resource* pResource, const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                    ID3D11RenderTargetView** ppRTView) = 0;
  STDMETHOD(CreateInputLayout)(const D3D11_INPUT_ELEMENT_DESC* pInputElementDescs, UINT NumElements,
                               const void* pShaderBytecodeWithInputSignature, SIZE_T BytecodeLength,
                               ID3D11InputLayout** ppInputLayout) = 0;
  STDMETHOD(CreateVertexShader)(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage* pClassLinkage,
                                ID3D11VertexShader** ppVertexShader) = 0;
  STDMETHOD(CreatePixelShader)(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage* pClassLinkage,
                               ID3D11PixelShader** ppPixelShader) = 0;
  STDMETHOD(CreateBlendState)(const D3D11_BLEND_DESC* pBlendStateDesc, ID3D11BlendState** ppBlendState) = 0;
  STDMETHOD(CreateSamplerState)(const D3D11_SAMPLER_DESC* pSamplerDesc, ID3D11SamplerState** ppSamplerState) = 0;
  STDMETHOD(CreateQuery)(const D3D11_QUERY_DESC* pQueryDesc, ID3D11Query** ppQuery) = 0;
  STDMETHOD(OpenSharedResource)(HANDLE hResource, REFIID ReturnedInterface, void** ppResource) = 0;
  STDMETHOD(CheckFormatSupport)(DXGI_FORMAT Format, UINT* pFormatSupport) = 0;
  STDMETHOD(GetPrivateData)(REFGUID guid, UINT* pDataSize, void* pData) = 0;
  STDMETHOD(SetPrivateData)(REFGUID guid, UINT DataSize, const void* pData) = 0;
  STDMETHOD(SetPrivateDataInterface)(REFGUID guid, const IUnknown* pData) = 0;
  virtual D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() = 0;
  virtual UINT STDMETHODCALLTYPE GetCreationFlags() = 0;
  STDMETHOD(GetDeviceRemovedReason)() = 0;
  virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;

 protected:
  ~ID3D11Device() = default;
};

#define D3D11_FORMAT_SUPPORT_TEXTURE2D 0x20
#define D3D11_FORMAT_SUPPORT_MIP 0x1000
#define D3D11_FORMAT_SUPPORT_RENDER_TARGET 0x4000
#define D3D11_FORMAT_SUPPORT_SHADER_SAMPLE 0x100
#define D3D11_FORMAT_SUPPORT_CPU_LOCKABLE 0x20000
#define D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT 0x4000000
#define D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT 0x8000000

// Multithread protection of a device: Enter and Leave bracket calls made
// from several threads.
struct ID3D10Multithread : public IUnknown {
  virtual void STDMETHODCALLTYPE Enter() = 0;
  virtual void STDMETHODCALLTYPE Leave() = 0;
  virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) = 0;
  virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;

 protected:
  ~ID3D10Multithread() = default;
};

// ---------------------------------------------------------------------------
// The video processor.
// ---------------------------------------------------------------------------
typedef enum D3D11_VIDEO_FRAME_FORMAT {
  D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST = 1,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_BOTTOM_FIELD_FIRST = 2
} D3D11_VIDEO_FRAME_FORMAT;

typedef enum D3D11_VIDEO_USAGE {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2
} D3D11_VIDEO_USAGE;

typedef struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  UINT InputWidth;
  UINT InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  UINT OutputWidth;
  UINT OutputHeight;
  D3D11_VIDEO_USAGE Usage;
} D3D11_VIDEO_PROCESSOR_CONTENT_DESC;

typedef struct D3D11_VIDEO_PROCESSOR_CAPS {
  UINT DeviceCaps;
  UINT FeatureCaps;
  UINT FilterCaps;
  UINT InputFormatCaps;
  UINT AutoStreamCaps;
  UINT StereoCaps;
  UINT RateConversionCapsCount;
  UINT MaxInputStreams;
  UINT MaxStreamStates;
} D3D11_VIDEO_PROCESSOR_CAPS;

typedef struct D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS {
  UINT PastFrames;
  UINT FutureFrames;
  UINT ProcessorCaps;
  UINT ITelecineCaps;
  UINT CustomRateCount;
} D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS;

typedef struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  UINT Usage : 1;          // 0 playback, 1 video processing
  UINT RGB_Range : 1;      // 0 full range 0-255, 1 studio 16-235
  UINT YCbCr_Matrix : 1;   // 0 BT.601, 1 BT.709
  UINT YCbCr_xvYCC : 1;    // 0 conventional YCbCr
  UINT Nominal_Range : 2;  // 0 undefined, 1 16-235, 2 0-255
  UINT Reserved : 26;
} D3D11_VIDEO_PROCESSOR_COLOR_SPACE;

typedef enum D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE {
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_UNDEFINED = 0,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235 = 1,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255 = 2
} D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE;

typedef enum D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT {
  D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT = 0x1,
  D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT = 0x2
} D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT;

typedef enum D3D11_VIDEO_PROCESSOR_FILTER {
  D3D11_VIDEO_PROCESSOR_FILTER_BRIGHTNESS = 0,
  D3D11_VIDEO_PROCESSOR_FILTER_CONTRAST = 1,
  D3D11_VIDEO_PROCESSOR_FILTER_HUE = 2,
  D3D11_VIDEO_PROCESSOR_FILTER_SATURATION = 3,
  D3D11_VIDEO_PROCESSOR_FILTER_NOISE_REDUCTION = 4,
  D3D11_VIDEO_PROCESSOR_FILTER_EDGE_ENHANCEMENT = 5,
  D3D11_VIDEO_PROCESSOR_FILTER_ANAMORPHIC_SCALING = 6,
  D3D11_VIDEO_PROCESSOR_FILTER_STEREO_ADJUSTMENT = 7
} D3D11_VIDEO_PROCESSOR_FILTER;

typedef enum D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE {
  D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE_OPAQUE = 0,
  D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE_BACKGROUND = 1,
  D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE_DESTINATION = 2,
  D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE_SOURCE_STREAM = 3
} D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE;

typedef struct D3D11_VIDEO_COLOR_YCbCrA {
  float Y;
  float Cb;
  float Cr;
  float A;
} D3D11_VIDEO_COLOR_YCbCrA;

typedef struct D3D11_VIDEO_COLOR_RGBA {
  float R;
  float G;
  float B;
  float A;
} D3D11_VIDEO_COLOR_RGBA;

typedef struct D3D11_VIDEO_COLOR {
  union {
    D3D11_VIDEO_COLOR_YCbCrA YCbCr;
    D3D11_VIDEO_COLOR_RGBA RGBA;
  };
} D3D11_VIDEO_COLOR;

typedef enum D3D11_VPIV_DIMENSION { D3D11_VPIV_DIMENSION_UNKNOWN = 0, D3D11_VPIV_DIMENSION_TEXTURE2D = 1 } D3D11_VPIV_DIMENSION;
typedef enum D3D11_VPOV_DIMENSION {
  D3D11_VPOV_DIMENSION_UNKNOWN = 0,
  D3D11_VPOV_DIMENSION_TEXTURE2D = 1,
  D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2
} D3D11_VPOV_DIMENSION;

typedef struct D3D11_TEX2D_VPIV {
  UINT MipSlice;
  UINT ArraySlice;
} D3D11_TEX2D_VPIV;

typedef struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  UINT FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPIV Texture2D;
  };
} D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC;

typedef struct D3D11_TEX2D_VPOV {
  UINT MipSlice;
} D3D11_TEX2D_VPOV;

typedef struct D3D11_TEX2D_ARRAY_VPOV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_VPOV;

typedef struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPOV Texture2D;
    D3D11_TEX2D_ARRAY_VPOV Texture2DArray;
  };
} D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC;

struct ID3D11VideoProcessorEnumerator : public ID3D11DeviceChild {
  STDMETHOD(GetVideoProcessorContentDesc)(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pContentDesc) = 0;
  STDMETHOD(CheckVideoProcessorFormat)(DXGI_FORMAT Format, UINT* pFlags) = 0;
  STDMETHOD(GetVideoProcessorCaps)(D3D11_VIDEO_PROCESSOR_CAPS* pCaps) = 0;
  STDMETHOD(GetVideoProcessorRateConversionCaps)(UINT TypeIndex,
                                                 D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* pCaps) = 0;

 protected:
  ~ID3D11VideoProcessorEnumerator() = default;
};

struct ID3D11VideoProcessor : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc) = 0;
  virtual void STDMETHODCALLTYPE GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* pCaps) = 0;

 protected:
  ~ID3D11VideoProcessor() = default;
};

struct ID3D11VideoProcessorInputView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11VideoProcessorInputView() = default;
};

struct ID3D11VideoProcessorOutputView : public ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11VideoProcessorOutputView() = default;
};

typedef struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  UINT OutputIndex;
  UINT InputFrameOrField;
  UINT PastFrames;
  UINT FutureFrames;
  ID3D11VideoProcessorInputView** ppPastSurfaces;
  ID3D11VideoProcessorInputView* pInputSurface;
  ID3D11VideoProcessorInputView** ppFutureSurfaces;
  ID3D11VideoProcessorInputView** ppPastSurfacesRight;
  ID3D11VideoProcessorInputView* pInputSurfaceRight;
  ID3D11VideoProcessorInputView** ppFutureSurfacesRight;
} D3D11_VIDEO_PROCESSOR_STREAM;

struct ID3D11VideoDevice : public IUnknown {
  STDMETHOD(CreateVideoProcessor)(ID3D11VideoProcessorEnumerator* pEnum, UINT RateConversionIndex,
                                  ID3D11VideoProcessor** ppVideoProcessor) = 0;
  STDMETHOD(CreateVideoProcessorInputView)(ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
                                           const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc,
                                           ID3D11VideoProcessorInputView** ppVPIView) = 0;
  STDMETHOD(CreateVideoProcessorOutputView)(ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
                                            const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc,
                                            ID3D11VideoProcessorOutputView** ppVPOView) = 0;
  STDMETHOD(CreateVideoProcessorEnumerator)(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc,
                                            ID3D11VideoProcessorEnumerator** ppEnum) = 0;

 protected:
  ~ID3D11VideoDevice() = default;
};

struct ID3D11VideoContext : public ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* pVideoProcessor, BOOL Enable,
                                                                   const RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* pVideoProcessor,
                                                                        BOOL YCbCr,
                                                                        const D3D11_VIDEO_COLOR* pColor) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(
      ID3D11VideoProcessor* pVideoProcessor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                   BOOL* Enabled, RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor* pVideoProcessor,
                                                                        BOOL* pYCbCr, D3D11_VIDEO_COLOR* pColor) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace(
      ID3D11VideoProcessor* pVideoProcessor, D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputAlphaFillMode(
      ID3D11VideoProcessor* pVideoProcessor, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE* pAlphaFillMode,
      UINT* pStreamIndex) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputConstriction(ID3D11VideoProcessor* pVideoProcessor,
                                                                     BOOL* pEnabled, SIZE* pSize) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    D3D11_VIDEO_FRAME_FORMAT FrameFormat) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(
      ID3D11VideoProcessor* pVideoProcessor, UINT StreamIndex,
      const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                   UINT StreamIndex, BOOL Enable,
                                                                   const RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                 UINT StreamIndex, BOOL Enable, const RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* pVideoProcessor, UINT StreamIndex,
                                                              BOOL Enable, FLOAT Alpha) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamFilter(ID3D11VideoProcessor* pVideoProcessor,
                                                               UINT StreamIndex, D3D11_VIDEO_PROCESSOR_FILTER Filter,
                                                               BOOL Enable, int Level) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* pVideoProcessor,
                                                                           UINT StreamIndex, BOOL Enable) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    D3D11_VIDEO_FRAME_FORMAT* pFrameFormat) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* pVideoProcessor,
                                                                   UINT StreamIndex,
                                                                   D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                   UINT StreamIndex, BOOL* pEnabled, RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* pVideoProcessor,
                                                                 UINT StreamIndex, BOOL* pEnabled, RECT* pRect) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamAlpha(ID3D11VideoProcessor* pVideoProcessor, UINT StreamIndex,
                                                              BOOL* pEnabled, FLOAT* pAlpha) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamFilter(ID3D11VideoProcessor* pVideoProcessor,
                                                               UINT StreamIndex, D3D11_VIDEO_PROCESSOR_FILTER Filter,
                                                               BOOL* pEnabled, int* pLevel) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputStreamRate(ID3D11VideoProcessor* pVideoProcessor,
                                                                   BOOL* pRepeatFrame, DXGI_RATIONAL* pCustomRate) = 0;
  STDMETHOD(VideoProcessorBlt)(ID3D11VideoProcessor* pVideoProcessor, ID3D11VideoProcessorOutputView* pView,
                               UINT OutputFrame, UINT StreamCount, const D3D11_VIDEO_PROCESSOR_STREAM* pStreams) = 0;

 protected:
  ~ID3D11VideoContext() = default;
};

CALDRE_DEFINE_UUID(ID3D11DeviceChild, 0x9F2363A9, 0xC566, 0x4E5C, 0x89, 0x2F, 0xDF, 0x4D, 0xCE, 0xA0, 0x89, 0x17);
CALDRE_DEFINE_UUID(ID3D11Resource, 0x66B4F26F, 0x5A77, 0x4926, 0xAD, 0x7D, 0x0B, 0x9A, 0x2D, 0x43, 0x70, 0xF6);
CALDRE_DEFINE_UUID(ID3D11Buffer, 0x96A74B66, 0xE03B, 0x4D5C, 0x93, 0x03, 0xA4, 0xE1, 0x73, 0x19, 0x8A, 0x1F);
CALDRE_DEFINE_UUID(ID3D11Texture2D, 0x6EBDC176, 0xA410, 0x4114, 0x8F, 0x01, 0x5C, 0xFD, 0x11, 0xA4, 0x43, 0x40);
CALDRE_DEFINE_UUID(ID3D11View, 0x79E52D54, 0x7FA8, 0x4EFA, 0x80, 0x06, 0xF3, 0x21, 0xFB, 0x86, 0xAA, 0x10);
CALDRE_DEFINE_UUID(ID3D11ShaderResourceView, 0x9D779D7C, 0x8E1D, 0x49DB, 0x92, 0x86, 0xE4, 0x6D, 0xC4, 0xFD, 0x67, 0x5F);
CALDRE_DEFINE_UUID(ID3D11RenderTargetView, 0xD062F507, 0x2EEB, 0x4C4A, 0x89, 0x87, 0x5D, 0xA1, 0x3A, 0xAD, 0xE3, 0x74);
CALDRE_DEFINE_UUID(ID3D11SamplerState, 0xC73C79B4, 0x46E7, 0x48B7, 0x8A, 0x79, 0x87, 0x64, 0x5D, 0x22, 0xFC, 0xAC);
CALDRE_DEFINE_UUID(ID3D11BlendState, 0xA156F53F, 0xBA4C, 0x4843, 0x8F, 0xD8, 0x88, 0xB8, 0x8F, 0x72, 0xC6, 0x0E);
CALDRE_DEFINE_UUID(ID3D11PixelShader, 0x9002384A, 0xD38E, 0x45E7, 0xBC, 0xD7, 0xFD, 0x1C, 0x4A, 0x93, 0x7A, 0xDC);
CALDRE_DEFINE_UUID(ID3D11VertexShader, 0x81F76539, 0xA1C7, 0x44E5, 0x93, 0x11, 0xDA, 0xE1, 0x3B, 0x56, 0x7F, 0x68);
CALDRE_DEFINE_UUID(ID3D11InputLayout, 0xC3F3ED10, 0xC8D7, 0x45F9, 0xB2, 0xEC, 0xF1, 0x14, 0x93, 0x64, 0x5D, 0x49);
CALDRE_DEFINE_UUID(ID3D11Asynchronous, 0xD24A92E6, 0x4C11, 0x4DA9, 0x9F, 0xCE, 0x38, 0xD6, 0x49, 0xA5, 0x6C, 0x9E);
CALDRE_DEFINE_UUID(ID3D11Query, 0x566A9D1A, 0xDE85, 0x4D60, 0x86, 0x9D, 0xBE, 0x70, 0xB3, 0x2C, 0xD8, 0xA7);
CALDRE_DEFINE_UUID(ID3D11DeviceContext, 0xA0C76E0D, 0x26FD, 0x4DAC, 0xAB, 0xF2, 0x58, 0x0E, 0xB0, 0xF9, 0x45, 0xF5);
CALDRE_DEFINE_UUID(ID3D11Device, 0x4D516C4C, 0x61EA, 0x4BFC, 0x84, 0x10, 0xB5, 0xF8, 0x87, 0x67, 0xE4, 0x5A);
CALDRE_DEFINE_UUID(ID3D10Multithread, 0x7CF44CDB, 0x767A, 0x4ACA, 0x8F, 0xD8, 0xDA, 0x4E, 0x7A, 0x95, 0xCC, 0x26);
CALDRE_DEFINE_UUID(ID3D11VideoProcessorEnumerator, 0xE0289822, 0x206D, 0x454A, 0x85, 0x3B, 0x47, 0xD1, 0xFD, 0xC6, 0x53, 0x06);
CALDRE_DEFINE_UUID(ID3D11VideoProcessor, 0x2535E67C, 0x4C7B, 0x4116, 0x89, 0x25, 0xEF, 0x94, 0x50, 0x4F, 0x2F, 0x17);
CALDRE_DEFINE_UUID(ID3D11VideoProcessorInputView, 0x4D8CF012, 0x26B7, 0x498E, 0xB5, 0xE6, 0x0E, 0xD4, 0xD7, 0xCD, 0x22, 0xDD);
CALDRE_DEFINE_UUID(ID3D11VideoProcessorOutputView, 0xEC1469C7, 0x8180, 0x4B4E, 0x94, 0x9E, 0xE2, 0xF0, 0x7B, 0xF6, 0xCF, 0xD8);
CALDRE_DEFINE_UUID(ID3D11VideoDevice, 0xDF80AA57, 0x857B, 0x404C, 0x80, 0xC9, 0x1C, 0xA1, 0xD7, 0xAA, 0x28, 0x82);
CALDRE_DEFINE_UUID(ID3D11VideoContext, 0xCC411C74, 0x4565, 0x4C51, 0xA6, 0x33, 0x82, 0x61, 0x72, 0x3B, 0x56, 0x61);

// The software device (docs/d3d11.md): any adapter argument but null or the
// one adapter is E_INVALIDARG; the driver type is not looked at; the feature
// levels, when given, must include 11_0 or a lower level (the device is
// 11_0 whatever it is asked).
STDAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                         const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                         ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                         ID3D11DeviceContext** ppImmediateContext);
