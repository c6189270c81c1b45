// Audio clients: one stream on an endpoint (IAudioClient), its captured
// packets (IAudioCaptureClient) or its buffer to play from
// (IAudioRenderClient). Our implementation records and plays through
// PulseAudio (docs/audio-endpoints.md): a capture endpoint records, a render
// endpoint plays, or is read through its loopback
// (AUDCLNT_STREAMFLAGS_LOOPBACK).
#pragma once

#include <mmreg.h>
#include <objbase.h>

#include "audiosessiontypes.h"

// Durations and periods in 100-ns units.
typedef LONGLONG REFERENCE_TIME;

#define FACILITY_AUDCLNT 0x889
#define AUDCLNT_ERR(n) MAKE_HRESULT(SEVERITY_ERROR, FACILITY_AUDCLNT, n)
#define AUDCLNT_SUCCESS(n) MAKE_SCODE(SEVERITY_SUCCESS, FACILITY_AUDCLNT, n)

#define AUDCLNT_E_NOT_INITIALIZED AUDCLNT_ERR(0x001)
#define AUDCLNT_E_ALREADY_INITIALIZED AUDCLNT_ERR(0x002)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE AUDCLNT_ERR(0x003)
#define AUDCLNT_E_DEVICE_INVALIDATED AUDCLNT_ERR(0x004)
#define AUDCLNT_E_NOT_STOPPED AUDCLNT_ERR(0x005)
#define AUDCLNT_E_BUFFER_TOO_LARGE AUDCLNT_ERR(0x006)
#define AUDCLNT_E_OUT_OF_ORDER AUDCLNT_ERR(0x007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT AUDCLNT_ERR(0x008)
#define AUDCLNT_E_INVALID_SIZE AUDCLNT_ERR(0x009)
#define AUDCLNT_E_DEVICE_IN_USE AUDCLNT_ERR(0x00a)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING AUDCLNT_ERR(0x00b)
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED AUDCLNT_ERR(0x00e)
#define AUDCLNT_E_ENDPOINT_CREATE_FAILED AUDCLNT_ERR(0x00f)
#define AUDCLNT_E_SERVICE_NOT_RUNNING AUDCLNT_ERR(0x010)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET AUDCLNT_ERR(0x014)
#define AUDCLNT_E_BUFFER_SIZE_ERROR AUDCLNT_ERR(0x016)
#define AUDCLNT_E_INVALID_DEVICE_PERIOD AUDCLNT_ERR(0x020)
#define AUDCLNT_S_BUFFER_EMPTY AUDCLNT_SUCCESS(0x001)

// Flags of a captured packet.
enum _AUDCLNT_BUFFERFLAGS {
  AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,  // frames were lost before this packet
  AUDCLNT_BUFFERFLAGS_SILENT = 0x2,              // the packet is silence (its data are zeros)
  AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

struct IAudioClient : public IUnknown {
  // Shared mode only (exclusive: AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED).
  // hnsPeriodicity is the packet period (0: 10 ms, else at least 3 ms); the
  // buffer holds at least four periods.
  STDMETHOD(Initialize)(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                        REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
  STDMETHOD(GetBufferSize)(UINT32* pNumBufferFrames) = 0;
  STDMETHOD(GetStreamLatency)(REFERENCE_TIME* phnsLatency) = 0;
  STDMETHOD(GetCurrentPadding)(UINT32* pNumPaddingFrames) = 0;
  // *ppClosestMatch (task memory, WAVEFORMATEXTENSIBLE) with S_FALSE.
  STDMETHOD(IsFormatSupported)(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                               WAVEFORMATEX** ppClosestMatch) = 0;
  // The endpoint's format as 32-bit float, a WAVEFORMATEXTENSIBLE in task memory.
  STDMETHOD(GetMixFormat)(WAVEFORMATEX** ppDeviceFormat) = 0;
  STDMETHOD(GetDevicePeriod)(REFERENCE_TIME* phnsDefaultDevicePeriod, REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
  STDMETHOD(Start)() = 0;
  STDMETHOD(Stop)() = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(SetEventHandle)(HANDLE eventHandle) = 0;
  STDMETHOD(GetService)(REFIID riid, void** ppv) = 0;

 protected:
  ~IAudioClient() = default;
};
CALDRE_DEFINE_UUID(IAudioClient, 0x1CB9AD4C, 0xDBFA, 0x4c32, 0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2);

struct IAudioCaptureClient : public IUnknown {
  STDMETHOD(GetBuffer)(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                       UINT64* pu64QPCPosition) = 0;
  STDMETHOD(ReleaseBuffer)(UINT32 NumFramesRead) = 0;
  STDMETHOD(GetNextPacketSize)(UINT32* pNumFramesInNextPacket) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};
CALDRE_DEFINE_UUID(IAudioCaptureClient, 0xC8ADBD64, 0xE71E, 0x48a0, 0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17);

// The buffer of a render stream: GetBuffer hands out room for frames (at
// most the buffer less the padding), ReleaseBuffer queues what was written
// (AUDCLNT_BUFFERFLAGS_SILENT: silence, whatever the room holds).
struct IAudioRenderClient : public IUnknown {
  STDMETHOD(GetBuffer)(UINT32 NumFramesRequested, BYTE** ppData) = 0;
  STDMETHOD(ReleaseBuffer)(UINT32 NumFramesWritten, DWORD dwFlags) = 0;

 protected:
  ~IAudioRenderClient() = default;
};
CALDRE_DEFINE_UUID(IAudioRenderClient, 0xF294ACFC, 0x3146, 0x4483, 0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2);

extern "C" CALDRE_EXPORT const IID IID_IAudioClient;
extern "C" CALDRE_EXPORT const IID IID_IAudioRenderClient;
extern "C" CALDRE_EXPORT const IID IID_IAudioCaptureClient;
