// The DXGI subset of the software device: formats, the one adapter with its
// fixed LUID, the device's adapter, resources with their shared handles.
#pragma once

#include <objbase.h>

#include <dxgiformat.h>

#define DXGI_ERROR_NOT_FOUND _HRESULT_TYPEDEF_(0x887A0002L)
#define DXGI_ERROR_MORE_DATA _HRESULT_TYPEDEF_(0x887A0003L)
#define DXGI_ERROR_UNSUPPORTED _HRESULT_TYPEDEF_(0x887A0004L)
#define DXGI_ERROR_DEVICE_REMOVED _HRESULT_TYPEDEF_(0x887A0005L)
#define DXGI_ERROR_INVALID_CALL _HRESULT_TYPEDEF_(0x887A0001L)
#define DXGI_ERROR_WAS_STILL_DRAWING _HRESULT_TYPEDEF_(0x887A000AL)

#ifndef CALDRE_LUID_DEFINED
#define CALDRE_LUID_DEFINED
typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;
#endif

typedef struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
} DXGI_RATIONAL;

typedef struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
} DXGI_SAMPLE_DESC;

typedef struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

#define DXGI_USAGE_SHADER_INPUT 0x00000010UL
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x00000020UL
typedef UINT DXGI_USAGE;

struct IDXGIObject : public IUnknown {
  STDMETHOD(SetPrivateData)(REFGUID Name, UINT DataSize, const void* pData) = 0;
  STDMETHOD(SetPrivateDataInterface)(REFGUID Name, const IUnknown* pUnknown) = 0;
  STDMETHOD(GetPrivateData)(REFGUID Name, UINT* pDataSize, void* pData) = 0;
  STDMETHOD(GetParent)(REFIID riid, void** ppParent) = 0;

 protected:
  ~IDXGIObject() = default;
};

struct IDXGIDeviceSubObject : public IDXGIObject {
  STDMETHOD(GetDevice)(REFIID riid, void** ppDevice) = 0;

 protected:
  ~IDXGIDeviceSubObject() = default;
};

struct IDXGIResource : public IDXGIDeviceSubObject {
  // The handle another device opens the resource with (OpenSharedResource);
  // null for a resource made without D3D11_RESOURCE_MISC_SHARED.
  STDMETHOD(GetSharedHandle)(HANDLE* pSharedHandle) = 0;
  STDMETHOD(GetUsage)(DXGI_USAGE* pUsage) = 0;
  STDMETHOD(SetEvictionPriority)(UINT EvictionPriority) = 0;
  STDMETHOD(GetEvictionPriority)(UINT* pEvictionPriority) = 0;

 protected:
  ~IDXGIResource() = default;
};

struct IDXGIAdapter : public IDXGIObject {
  STDMETHOD(EnumOutputs)(UINT Output, IUnknown** ppOutput) = 0;
  STDMETHOD(GetDesc)(DXGI_ADAPTER_DESC* pDesc) = 0;
  STDMETHOD(CheckInterfaceSupport)(REFGUID InterfaceName, LARGE_INTEGER* pUMDVersion) = 0;

 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIDevice : public IDXGIObject {
  STDMETHOD(GetAdapter)(IDXGIAdapter** pAdapter) = 0;
  STDMETHOD(SetGPUThreadPriority)(INT Priority) = 0;
  STDMETHOD(GetGPUThreadPriority)(INT* pPriority) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIFactory : public IDXGIObject {
  STDMETHOD(EnumAdapters)(UINT Adapter, IDXGIAdapter** ppAdapter) = 0;

 protected:
  ~IDXGIFactory() = default;
};

CALDRE_DEFINE_UUID(IDXGIObject, 0x2B1BC72F, 0x2431, 0x4572, 0x88, 0xB4, 0x1E, 0x13, 0xE3, 0x5C, 0xC5, 0xEF);
CALDRE_DEFINE_UUID(IDXGIDeviceSubObject, 0x84C307AF, 0x39DD, 0x4309, 0xB3, 0x7B, 0xD8, 0x6D, 0xF3, 0x23, 0x33, 0x46);
CALDRE_DEFINE_UUID(IDXGIResource, 0xD81AF71F, 0xD612, 0x4AD2, 0xA8, 0xC7, 0x82, 0xB4, 0xD6, 0xBF, 0xCD, 0x0B);
CALDRE_DEFINE_UUID(IDXGIAdapter, 0x33B849EC, 0x41C0, 0x47DD, 0x9C, 0x43, 0x65, 0x57, 0x52, 0x6D, 0x42, 0x9C);
CALDRE_DEFINE_UUID(IDXGIDevice, 0x1D22FC41, 0xB063, 0x447F, 0xA2, 0x8B, 0x8F, 0xEA, 0xF7, 0x74, 0xFB, 0x7D);
CALDRE_DEFINE_UUID(IDXGIFactory, 0x9F538AE0, 0xDCB8, 0x42EA, 0xAD, 0x8F, 0xF9, 0xB8, 0xF8, 0xEA, 0x70, 0xE0);

// The factory lists the one adapter of the software device.
STDAPI CreateDXGIFactory(REFIID riid, void** ppFactory);
