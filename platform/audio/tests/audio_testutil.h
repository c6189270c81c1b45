// Helpers of the audio endpoint tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <atlbase.h>
#include <audioclient.h>
#include <caldreaudio.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

namespace audiotest {

// A format descriptor: PCM (bits > 0), float (bits < 0), extensible when a
// mask is given.
inline WAVEFORMATEXTENSIBLE Wave(int bits, DWORD rate, WORD channels, bool extensible = true, DWORD mask = 0,
                                 WORD validBits = 0) {
  WAVEFORMATEXTENSIBLE x{};
  WORD container = static_cast<WORD>(bits < 0 ? -bits : bits);
  x.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : bits < 0 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  x.Format.nChannels = channels;
  x.Format.nSamplesPerSec = rate;
  x.Format.wBitsPerSample = container;
  x.Format.nBlockAlign = static_cast<WORD>(container / 8 * channels);
  x.Format.nAvgBytesPerSec = rate * x.Format.nBlockAlign;
  x.Format.cbSize = extensible ? 22 : 0;
  x.Samples.wValidBitsPerSample = validBits ? validBits : container;
  x.dwChannelMask = mask;
  x.SubFormat = bits < 0 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

inline std::u16string FriendlyName(IMMDevice* device) {
  CComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store))) return u"<no store>";
  PROPVARIANT v;
  PropVariantInit(&v);
  std::u16string name = u"<none>";
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR) name = v.pwszVal;
  PropVariantClear(&v);
  return name;
}

inline std::u16string Id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return u"";
  std::u16string s = id;
  CoTaskMemFree(id);
  return s;
}

// Friendly names of the endpoints of a flow, in order.
inline std::vector<std::u16string> Names(IMMDeviceEnumerator* e, EDataFlow flow) {
  std::vector<std::u16string> names;
  CComPtr<IMMDeviceCollection> c;
  if (FAILED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &c))) return {u"<failed>"};
  UINT n = 0;
  c->GetCount(&n);
  for (UINT i = 0; i < n; ++i) {
    CComPtr<IMMDevice> d;
    c->Item(i, &d);
    names.push_back(FriendlyName(d));
  }
  return names;
}

// The endpoint whose ID ends with the server name.
inline CComPtr<IMMDevice> DeviceNamed(IMMDeviceEnumerator* e, EDataFlow flow, const std::string& name) {
  CComPtr<IMMDevice> d;
  std::u16string id = std::u16string(flow == eRender ? u"{0.0.0.00000000}." : u"{0.0.1.00000000}.") +
                      std::u16string(name.begin(), name.end());
  e->GetDevice(id.c_str(), &d);
  return d;
}

inline CComPtr<IMMDeviceEnumerator> Enumerator() {
  CComPtr<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                             reinterpret_cast<void**>(&e)),
            S_OK);
  return e;
}

// Joins the apartment for the test's thread.
class ComScope {
 public:
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

struct Packet {
  UINT32 frames;
  DWORD flags;
  UINT64 position;
  UINT64 qpc;
  LONGLONG readAt;  // QueryPerformanceCounter just before GetBuffer
};

// An event-driven capture stream of one endpoint, in one format, collecting
// samples as 16-bit values.
class Capture {
 public:
  Capture(EDataFlow flow, const std::string& name, const WAVEFORMATEXTENSIBLE* format = nullptr,
          REFERENCE_TIME buffer = 0) {
    auto e = Enumerator();
    device = DeviceNamed(e, flow, name);
    if (!device) return;
    device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    WAVEFORMATEX* mix = nullptr;
    client->GetMixFormat(&mix);
    format_ = format ? *format : *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
    CoTaskMemFree(mix);
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (flow == eRender ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
    init = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer, 0, &format_.Format, nullptr);
    if (FAILED(init)) return;
    client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
    client->SetEventHandle(event);
  }
  ~Capture() {
    capture.Release();
    client.Release();
    CloseHandle(event);
  }

  // Takes every waiting packet. Returns the last failure, or S_OK.
  HRESULT Drain() {
    for (;;) {
      BYTE* data;
      UINT32 n;
      DWORD flags;
      UINT64 pos, qpc;
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      HRESULT hr = capture->GetBuffer(&data, &n, &flags, &pos, &qpc);
      if (hr != S_OK) return hr == AUDCLNT_S_BUFFER_EMPTY ? S_OK : hr;
      packets.push_back({n, flags, pos, qpc, now.QuadPart});
      for (UINT32 i = 0; i < n * format_.Format.nChannels; ++i) samples.push_back(Sample(data, i));
      capture->ReleaseBuffer(n);
    }
  }

  // Collects until `frames` frames after the first non-zero sample are in,
  // or nothing comes for 5 s.
  HRESULT CollectTone(size_t frames) {
    while (ToneStart() < 0 || samples.size() < (ToneStart() + frames) * format_.Format.nChannels) {
      if (WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) return E_ABORT;
      HRESULT hr = Drain();
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  long ToneStart() const {
    for (size_t i = 0; i < samples.size(); ++i)
      if (samples[i] != 0) return static_cast<long>(i / format_.Format.nChannels);
    return -1;
  }

  int16_t Sample(const BYTE* data, UINT32 i) const {
    const auto& f = format_;
    bool isFloat = f.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                   (f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                    IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    switch (f.Format.wBitsPerSample) {
      case 16:
        return reinterpret_cast<const int16_t*>(data)[i];
      case 24: {
        const BYTE* p = data + 3 * i;
        return static_cast<int16_t>(p[1] | (p[2] << 8));
      }
      default: {
        if (isFloat) return static_cast<int16_t>(std::lrintf(reinterpret_cast<const float*>(data)[i] * 32768.0f));
        return static_cast<int16_t>(reinterpret_cast<const int32_t*>(data)[i] >> 16);
      }
    }
  }

  CComPtr<IMMDevice> device;
  CComPtr<IAudioClient> client;
  CComPtr<IAudioCaptureClient> capture;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HRESULT init = E_FAIL;
  std::vector<int16_t> samples;
  std::vector<Packet> packets;

 private:
  WAVEFORMATEXTENSIBLE format_{};
};

}  // namespace audiotest
