// Audio endpoints: the enumerator (class MMDeviceEnumerator), endpoints and
// their collections. Our implementation lists the PulseAudio server's sinks
// as render endpoints and its sources other than monitors as capture
// endpoints (docs/audio-endpoints.md). Its class object is registered with
// CoRegisterClassObject when the library loads.
#pragma once

#include <objbase.h>
#include <propsys.h>

#include "audioclient.h"

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 {
  eRender = 0,
  eCapture = 1,
  eAll = 2,
  EDataFlow_enum_count = 3,
} EDataFlow;

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
  eConsole = 0,
  eMultimedia = 1,
  eCommunications = 2,
  ERole_enum_count = 3,
} ERole;

#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000f

struct IMMDevice : public IUnknown {
  // IAudioClient only; pActivationParams must be null.
  STDMETHOD(Activate)(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) = 0;
  // STGM_READ: PKEY_Device_FriendlyName (VT_LPWSTR).
  STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
  STDMETHOD(GetId)(LPWSTR* ppstrId) = 0;  // task memory
  STDMETHOD(GetState)(DWORD* pdwState) = 0;

 protected:
  ~IMMDevice() = default;
};
CALDRE_DEFINE_UUID(IMMDevice, 0xD666063F, 0x1587, 0x4E43, 0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F);

struct IMMDeviceCollection : public IUnknown {
  STDMETHOD(GetCount)(UINT* pcDevices) = 0;
  STDMETHOD(Item)(UINT nDevice, IMMDevice** ppDevice) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};
CALDRE_DEFINE_UUID(IMMDeviceCollection, 0x0BD7A1BE, 0x7A1A, 0x44DB, 0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E);

struct IMMDeviceEnumerator : public IUnknown {
  // The endpoints of the flow (eAll: render, then capture) in the server's
  // order.
  STDMETHOD(EnumAudioEndpoints)(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) = 0;
  // Every role names the same endpoint. No default: E_NOTFOUND.
  STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
  STDMETHOD(GetDevice)(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};
CALDRE_DEFINE_UUID(IMMDeviceEnumerator, 0xA95664D2, 0x9614, 0x4F35, 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6);

class MMDeviceEnumerator;
CALDRE_DEFINE_UUID(MMDeviceEnumerator, 0xBCDE0395, 0xE52F, 0x467C, 0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E);

extern "C" CALDRE_EXPORT const CLSID CLSID_MMDeviceEnumerator;
extern "C" CALDRE_EXPORT const IID IID_IMMDeviceEnumerator;
extern "C" CALDRE_EXPORT const IID IID_IMMDevice;
extern "C" CALDRE_EXPORT const IID IID_IMMDeviceCollection;
