// Helpers of the audio endpoint tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atlbase.h>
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

}  // namespace audiotest
