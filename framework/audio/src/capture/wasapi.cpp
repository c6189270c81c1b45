// Endpoint lists and names, and the capture stream's open and close.
#include "audio/wasapi.h"

#include <algorithm>
#include <cstring>

#include <functiondiscoverykeys_devpkey.h>

#include "audio/audioformat.h"
#include "proptree/nodepath.h"
#include "runtime/valuetext.h"

using XMLParse::CoXMLNode;
using XMLParse::NodeAttributeBoolGet;
using XMLParse::NodeAttributeInt64Set;
using XMLParse::NodeAttributeIntGet;
using XMLParse::NodeAttributeIntSet;
using XMLParse::NodeAttributeRemove;
using XMLParse::NodeAttributeStringSet;
using XMLParse::XMLNodePtr;

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

const OLECHAR* WSTypeName(int mode) {
  switch (mode) {
    case eWS_Render: return u"eWS_Render";
    case eWS_Capture: return u"eWS_Capture";
    case eWS_Loopback: return u"eWS_Loopback";
    case eWS_Capture_n_Loopback: return u"eWS_Capture_n_Loopback";
    case eWS_LoopbackDefault: return u"eWS_LoopbackDefault";
    case eWS_Capture_n_LoopbackDefault: return u"eWS_Capture_n_LoopbackDefault";
    default: return u"eWS_UNKONWN";
  }
}

const OLECHAR* NameIndexed(const OLECHAR* base, int index, OLECHAR* buffer, size_t capacity, OLECHAR c,
                           const OLECHAR* suffix) {
  if (!base) base = u"";
  const bool hasSuffix = suffix && *suffix;
  if ((index <= 0 && !hasSuffix) || index < 0) return base;
  if (!buffer || capacity == 0) return base;
  OLECHAR close = c;
  switch (c) {
    case u'(': close = u')'; break;
    case u'[': close = u']'; break;
    case u'{': close = u'}'; break;
    case u'<': close = u'>'; break;
    default: break;
  }
  if (hasSuffix || (c != u'(' && close != c)) {
    swprintf(buffer, capacity, u"%ls%lc%d%lc%ls", base, static_cast<wint_t>(c), index, static_cast<wint_t>(close),
             hasSuffix ? suffix : u"");
  } else if (c != u'(') {
    swprintf(buffer, capacity, u"%ls%lc%d", base, static_cast<wint_t>(c), index);
  } else {
    swprintf(buffer, capacity, u"%ls (%d)", base, index);
  }
  return buffer;
}

bool IsNumberText(const OLECHAR* text) {
  if (!text || !*text) return false;
  for (const OLECHAR* p = text; *p; ++p) {
    if (!((*p >= u'0' && *p <= u'9') || *p == u'.' || *p == u'-')) return false;
  }
  return true;
}

namespace {

// The text's leading decimal integer: an optional sign, then digits ("1.5"
// gives 1); saturates instead of wrapping.
int64_t LeadingInteger(const OLECHAR* text) {
  const OLECHAR* p = text;
  bool negative = false;
  if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
  int64_t v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) v = std::min<int64_t>(v * 10 + (*p - u'0'), int64_t{1} << 40);
  return negative ? -v : v;
}

HRESULT EnumeratorCreate(CComPtr<IMMDeviceEnumerator>& e) {
  return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(&e));
}

std::u16string FriendlyNameRead(IMMDevice* device) {
  std::u16string name;
  CComPtr<IPropertyStore> store;
  if (!device || FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return name;
  PROPVARIANT v;
  PropVariantInit(&v);
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v))) {
    if (v.vt == VT_LPWSTR && v.pwszVal) name = v.pwszVal;
    else if (v.vt == VT_BSTR && v.bstrVal) name = v.bstrVal;
  }
  PropVariantClear(&v);
  return name;
}

// Descriptor bytes a reader may take from a system block: cbSize + 18, at
// most 40 (a large cbSize never makes us read past a WAVEFORMATEXTENSIBLE).
size_t DescriptorBytes(const WAVEFORMATEX* w) {
  return std::min<size_t>(size_t{w->cbSize} + sizeof(WAVEFORMATEX), sizeof(WAVEFORMATEXTENSIBLE));
}

WAVEFORMATEXTENSIBLE DescriptorCopy(const WAVEFORMATEX* w) {
  WAVEFORMATEXTENSIBLE x{};
  if (w) std::memcpy(&x, w, DescriptorBytes(w));
  return x;
}

K_AUD_PROPS PropsOf(const WAVEFORMATEXTENSIBLE& x) {
  return WaveFormatToAudioProps(&x.Format, sizeof(WAVEFORMATEXTENSIBLE));
}

std::u16string Describe(const K_AUD_PROPS& props) {
  OLECHAR text[96];
  return AudPropsDescribe(&props, text);
}

// Statistics of the open; `create` makes a missing "stat" node.
void StatText(CoXMLNode* node, const OLECHAR* name, const std::u16string& value, bool create = false) {
  if (node) NodeAttributeStringSet(node, name, value.c_str(), create);
}
void StatInt(CoXMLNode* node, const OLECHAR* name, int32_t value, bool create = false) {
  if (node) NodeAttributeIntSet(node, name, value, create);
}
void StatMs(CoXMLNode* node, const OLECHAR* name, int64_t hundredNs, bool create = false) {
  const int64_t ms = hundredNs / 10000;  // truncated toward zero
  if (node) NodeAttributeInt64Set(node, name, &ms, create);
}

}  // namespace

// ---------------------------------------------------------------------------
// KAudioWASAPI
// ---------------------------------------------------------------------------

HRESULT KAudioWASAPI::DefaultDeviceGet(bool capture, IMMDevice** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  CComPtr<IMMDeviceEnumerator> e;
  HRESULT hr = EnumeratorCreate(e);
  if (FAILED(hr)) return hr;
  return e->GetDefaultAudioEndpoint(capture ? eCapture : eRender, eMultimedia, device);
}

std::u16string KAudioWASAPI::DeviceNameGet(int mode, IMMDevice* device, const OLECHAR* suffix) {
  CComPtr<IMMDevice> d = device;
  if (!d) DefaultDeviceGet(mode == eWS_Capture, &d);
  std::u16string name = FriendlyNameRead(d);
  if (!name.empty() && suffix) name += suffix;
  if (mode == eWS_Loopback) name += kWSLoopbackSuffix;
  return name;
}

int KAudioWASAPI::DeviceFind(const DeviceList& list, const OLECHAR* name) {
  if (!name) return -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

HRESULT KAudioWASAPI::DeviceListBuild(int mode, DeviceList& list) {
  if (mode == eWS_Capture_n_Loopback || mode == eWS_Capture_n_LoopbackDefault) {
    const HRESULT hr = DeviceListBuild(eWS_Capture, list);
    if (FAILED(hr)) return hr;
    mode = mode == eWS_Capture_n_Loopback ? eWS_Loopback : eWS_LoopbackDefault;
  }
  CComPtr<IMMDeviceEnumerator> e;
  HRESULT hr = EnumeratorCreate(e);
  if (FAILED(hr)) return hr;
  CComPtr<IMMDeviceCollection> collection;
  hr = e->EnumAudioEndpoints(mode == eWS_Capture ? eCapture : eRender, DEVICE_STATE_ACTIVE, &collection);
  if (FAILED(hr)) return hr;
  if (mode != eWS_Capture) {
    CComPtr<IMMDevice> d;
    const OLECHAR* name = mode == eWS_Render ? kWSDefaultRenderName : kWSDefaultLoopbackName;
    // Names stay unique: an endpoint whose own name is the default entry's
    // keeps it, numbered below.
    if (SUCCEEDED(e->GetDefaultAudioEndpoint(eRender, eMultimedia, &d)) && d && DeviceFind(list, name) < 0) {
      list.push_back({name, d});
    }
  }
  if (mode != eWS_LoopbackDefault) {
    UINT count = 0;
    collection->GetCount(&count);
    const OLECHAR* suffix = mode == eWS_Loopback ? kWSLoopbackSuffix : u"";
    for (UINT i = 0; i < count; ++i) {
      CComPtr<IMMDevice> d;
      if (FAILED(collection->Item(i, &d)) || !d) continue;
      const std::u16string friendly = FriendlyNameRead(d);
      if (friendly.empty()) continue;  // a name that cannot be read is left out
      std::u16string candidate = friendly + suffix;
      OLECHAR buffer[264];
      // A repeated name is numbered from 2 on; a loopback entry keeps its
      // suffix after the number, so that it still opens as a loopback.
      for (int n = 2; DeviceFind(list, candidate.c_str()) >= 0; ++n) {
        candidate = std::u16string(NameIndexed(friendly.c_str(), n, buffer, u'(')) + suffix;
      }
      list.push_back({std::move(candidate), d});
    }
  }
  return list.empty() ? S_FALSE : S_OK;
}

HRESULT KAudioWASAPI::DeviceNamesGet(int mode, std::vector<std::u16string>& names) {
  DeviceList list;
  const HRESULT hr = DeviceListBuild(mode, list);
  if (FAILED(hr)) return hr;
  for (const Entry& entry : list) names.push_back(entry.name);
  return hr;
}

// ---------------------------------------------------------------------------
// KCaptureWASAPIBase: open and close
// ---------------------------------------------------------------------------

KCaptureWASAPIBase::KCaptureWASAPIBase() { timeBeginPeriod(1); }

KCaptureWASAPIBase::~KCaptureWASAPIBase() {
  CaptureClose(false);
  timeEndPeriod(1);
}

K_AUD_PROPS KCaptureWASAPIBase::CaptureFormatGet() {
  CritSecGuard guard(captureLock_.Section());
  return captureFormat_;
}

std::u16string KCaptureWASAPIBase::DeviceNameGetOpen() {
  CritSecGuard guard(captureLock_.Section());
  return deviceName_;
}

void KCaptureWASAPIBase::CaptureClose(bool forgetName) {
  CritSecGuard guard(captureLock_.Section());
  thread_.ThreadStop(INFINITE, false, true);
  if (audioClient_) {
    audioClient_->Stop();
    audioClient_.Release();
  }
  open_.store(false, std::memory_order_release);
  if (forgetName) deviceName_.clear();
  CaptureClosed();
}

HRESULT KCaptureWASAPIBase::CaptureOpenKeep(const OLECHAR* name, const K_AUD_PROPS* requested, CoXMLNode* node) {
  CritSecGuard guard(captureLock_.Section());
  if (!name && deviceName_.empty()) return E_INVALIDARG;
  const std::u16string wanted = name ? name : deviceName_;
  if (devices_.empty()) DeviceListBuild(eWS_Capture_n_Loopback, devices_);
  if (wanted != deviceName_ || !audioClient_) {
    CaptureClose(false);
    return CaptureOpen(wanted.c_str(), requested, node);
  }
  if (node) node_ = XMLNodePtr(node);
  return S_OK;
}

HRESULT KCaptureWASAPIBase::CaptureStart(const OLECHAR* name, const K_AUD_PROPS* requested, CoXMLNode* node,
                                         CaptureCallback callback, void* user) {
  CritSecGuard guard(captureLock_.Section());
  const HRESULT hr = CaptureOpenKeep(name, requested, node);
  if (FAILED(hr)) return hr;
  if (node) node_ = XMLNodePtr(node);
  CaptureCallbackSet(callback, user);
  if (thread_.ThreadStateGet() == 0) thread_.ThreadStart(this, &KCaptureWASAPIBase::CaptureThreadProc);
  return S_OK;
}

HRESULT KCaptureWASAPIBase::CaptureOpen(const OLECHAR* name, const K_AUD_PROPS* requested, CoXMLNode* node) {
  CritSecGuard guard(captureLock_.Section());
  loopback_ = false;

  // 1-2. The endpoint.
  CComPtr<IMMDevice> device;
  std::u16string chosen = name ? name : u"";
  bool loopback = false;
  if (chosen.empty() || chosen == u"default") {
    DefaultDeviceGet(true, &device);
  } else {
    int index = DeviceFind(devices_, name);
    if (index < 0) {
      if (!IsNumberText(name)) {
        XMLNodePtr where = node ? XMLNodePtr(node) : node_;
        StatText(where.Get(), u"stat::wasapi.device_not_found", chosen);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      }
      // A position: past the end the last entry; a negative number or an
      // empty list selects nothing.
      const int64_t n = LeadingInteger(name);
      const int64_t size = static_cast<int64_t>(devices_.size());
      if (n >= 0 && size > 0) index = static_cast<int>(std::min(n, size - 1));
    }
    if (index >= 0) {
      chosen = devices_[static_cast<size_t>(index)].name;
      device = devices_[static_cast<size_t>(index)].device;
      loopback = chosen.find(u"(Loopback)") != std::u16string::npos;
    }
  }
  if (!device) return E_UNEXPECTED;

  // 3-4.
  if (node) node_ = XMLNodePtr(node);
  const XMLNodePtr props = node_;
  CoXMLNode* tree = props.Get();
  const std::u16string friendly = DeviceNameGet(eWS_Capture, device);

  // 5. The client. A failed open leaves no client behind: a later open of
  // the same name must not take a half-made stream for an open one.
  CComPtr<IAudioClient> client;
  HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr) || !client) {
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    StatInt(tree, u"stat::wasapi.activate_failed", hr, true);
    return hr;
  }

  // 6. The mix format M and its props P.
  WAVEFORMATEX* system = nullptr;
  hr = client->GetMixFormat(&system);
  if (FAILED(hr) || !system) {
    CoTaskMemFree(system);
    return FAILED(hr) ? hr : E_POINTER;
  }
  const WAVEFORMATEXTENSIBLE mix = DescriptorCopy(system);
  CoTaskMemFree(system);
  const K_AUD_PROPS mixProps = PropsOf(mix);
  StatText(tree, u"stat::wasapi.mix_format", Describe(mixProps));

  // 7. The requested descriptor R and the candidate C.
  WAVEFORMATEXTENSIBLE wanted{};
  bool candidateIsMix = true;
  if (requested) {
    K_AUD_PROPS props = mixProps;
    if (requested->nSamplesPerSec > 0) props.nSamplesPerSec = requested->nSamplesPerSec;
    if (requested->nBitsPerSample != 0) props.nBitsPerSample = requested->nBitsPerSample;
    if (requested->nChannels > 0) props.nChannels = requested->nChannels;
    wanted = WaveFormatExtensibleFromAudioProps(&props, static_cast<DWORD>(-1));
    candidateIsMix = false;
  }

  // 8-9. Share mode; the candidate the endpoint accepts (a closest match
  // becomes R).
  const bool exclusive = tree && NodeAttributeBoolGet(tree, u"audio.exclusive_mode", false);
  const AUDCLNT_SHAREMODE share = exclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED;
  for (;;) {
    WAVEFORMATEX* closest = nullptr;
    hr = client->IsFormatSupported(share, candidateIsMix ? &mix.Format : &wanted.Format, &closest);
    if (SUCCEEDED(hr)) {
      if (hr == S_FALSE && closest) wanted = DescriptorCopy(closest);
      CoTaskMemFree(closest);
      break;
    }
    CoTaskMemFree(closest);
    if (candidateIsMix) {
      StatText(tree, u"stat::wasapi.format_not_supported", Describe(mixProps), true);
      return hr;
    }
    candidateIsMix = true;
  }

  // 10. Periods and the owner's buffer and period wishes (ms).
  REFERENCE_TIME defaultPeriod = 0, minimumPeriod = 0;
  client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
  const REFERENCE_TIME bufferWish = tree ? int64_t{NodeAttributeIntGet(tree, u"ext_audio.wasapi_buffer_msec", 0)} * 10000 : 0;
  const REFERENCE_TIME periodWish = tree ? int64_t{NodeAttributeIntGet(tree, u"ext_audio.wasapi_period_msec", 0)} * 10000 : 0;

  // 11-12. Initialisation: R, M, then 44.1 kHz 16-bit stereo, each with
  // eight (buffer, period) tries.
  const K_AUD_PROPS fallbackProps{2, 44100, 16, 0};
  const WAVEFORMATEXTENSIBLE candidates[3] = {wanted, mix,
                                              WaveFormatExtensibleFromAudioProps(&fallbackProps, static_cast<DWORD>(-1))};
  const REFERENCE_TIME tries[8][2] = {
      {bufferWish, periodWish}, {minimumPeriod, minimumPeriod}, {100000, 100000}, {defaultPeriod, defaultPeriod},
      {bufferWish, 0},          {minimumPeriod, 0},             {100000, 0},      {defaultPeriod, 0},
  };
  const DWORD flags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
  HRESULT last = E_FAIL;
  const WAVEFORMATEXTENSIBLE* used = nullptr;
  REFERENCE_TIME usedPeriod = 0;
  for (const WAVEFORMATEXTENSIBLE& candidate : candidates) {
    if (candidate.Format.nChannels == 0) continue;
    const std::u16string description = Describe(PropsOf(candidate));
    for (const auto& t : tries) {
      last = client->Initialize(share, flags, t[0], t[1], &candidate.Format, nullptr);
      StatText(tree, u"stat::wasapi.format", description);
      StatMs(tree, u"stat::wasapi.use_period_msec", t[1]);
      StatMs(tree, u"stat::wasapi.buffer_msec", t[0]);
      if (SUCCEEDED(last)) {
        used = &candidate;
        usedPeriod = t[1];
        break;
      }
    }
    if (used) break;
  }
  if (!used) {
    StatInt(tree, u"stat::wasapi.initialize_failed", last, true);
    return last;
  }

  // 13-14.
  UINT32 frames = 0;
  hr = client->GetBufferSize(&frames);
  if (FAILED(hr)) return hr;
  REFERENCE_TIME latency = 0;
  client->GetStreamLatency(&latency);
  audioClient_ = client;
  captureFormat_ = PropsOf(*used);
  deviceName_ = chosen;
  loopback_ = loopback;
  noData_.store(false, std::memory_order_release);
  open_.store(true, std::memory_order_release);

  // 15. The figures of the open stream; the failures of earlier opens go.
  if (tree) {
    StatMs(tree, u"stat::wasapi.min_period_msec", minimumPeriod, true);
    StatText(tree, u"stat::wasapi.device", loopback ? friendly + kWSLoopbackSuffix : friendly);
    StatMs(tree, u"stat::wasapi.def_period_msec", defaultPeriod);
    StatMs(tree, u"stat::wasapi.use_period_msec", usedPeriod);
    StatMs(tree, u"stat::wasapi.buffer_msec", AudioSamplesToTime(&captureFormat_, frames));
    StatMs(tree, u"stat::wasapi.latency_msec", latency);
    StatText(tree, u"stat::wasapi.format", Describe(captureFormat_));
    for (const OLECHAR* failure : {u"stat::wasapi.device_not_found", u"stat::wasapi.activate_failed",
                                   u"stat::wasapi.format_not_supported", u"stat::wasapi.initialize_failed"}) {
      NodeAttributeRemove(tree, failure);
    }
  }
  return S_OK;
}
