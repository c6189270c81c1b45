// The enumerator, endpoints, endpoint collections and property stores, the
// enumerator's class object (registered when the library loads) and the
// choice of backend.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include "backend.h"
#include "objects.h"

namespace caldre::audio::detail {

// --- backends ----------------------------------------------------------------

namespace {
std::mutex& FakeLock() {
  static std::mutex* m = new std::mutex;  // lives as long as the process
  return *m;
}
std::shared_ptr<Backend>& FakeSlot() {
  static auto* slot = new std::shared_ptr<Backend>;
  return *slot;
}
}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
  {
    std::lock_guard<std::mutex> guard(FakeLock());
    if (FakeSlot()) return FakeSlot();
  }
  return PulseBackendGet();
}

void FakeBackendInstall(std::shared_ptr<Backend> fake) {
  std::lock_guard<std::mutex> guard(FakeLock());
  FakeSlot() = std::move(fake);
}

HRESULT Backend::FormatSupport(const WAVEFORMATEX* asked, const EndpointInfo&, FormatSpec* spec,
                               FormatSpec* closest) {
  return FormatRead(asked, spec, closest);
}

FormatSpec MixFormatOf(const EndpointInfo& endpoint) {
  FormatSpec f;
  f.type = SampleType::Float;
  f.validBits = 32;
  f.rate = endpoint.rate;
  f.channels = endpoint.channels;
  DWORD mask = 0;
  if (endpoint.positions.size() == endpoint.channels && !endpoint.positions.empty()) {
    DWORD last = 0;
    for (int p : endpoint.positions) {
      DWORD bit = SpeakerOfPosition(p);
      if (bit <= last) {  // unnamed, repeated or out of the speakers' order
        mask = 0;
        break;
      }
      mask |= bit;
      last = bit;
    }
  } else if (endpoint.channels == 1) {
    mask = SPEAKER_FRONT_CENTER;
  } else {
    mask = MaskLeadingBits(0xFFFFFFFFu, endpoint.channels);
  }
  f.mask = mask;
  return f;
}

std::u16string EndpointId(EDataFlow flow, const std::string& name) {
  return std::u16string(flow == eRender ? u"{0.0.0.00000000}." : u"{0.0.1.00000000}.") + Utf8ToUtf16(name);
}

bool EndpointIdParse(const char16_t* id, EDataFlow* flow, std::string* name) {
  if (!id) return false;
  std::u16string_view text(id);
  constexpr std::u16string_view render = u"{0.0.0.00000000}.", capture = u"{0.0.1.00000000}.";
  if (text.substr(0, render.size()) == render) {
    *flow = eRender;
  } else if (text.substr(0, capture.size()) == capture) {
    *flow = eCapture;
  } else {
    return false;
  }
  *name = Utf16ToUtf8(text.substr(render.size()));
  return !name->empty();
}

namespace {

LPWSTR TaskText(const std::u16string& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}

// --- property store ---------------------------------------------------------

// A read-only snapshot of an endpoint's properties.
class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit PropertyStore(std::u16string friendlyName) : friendlyName_(std::move(friendlyName)) {}

  STDMETHODIMP GetCount(DWORD* cProps) override {
    if (!cProps) return E_POINTER;
    *cProps = 1;
    return S_OK;
  }
  STDMETHODIMP GetAt(DWORD iProp, PROPERTYKEY* pkey) override {
    if (!pkey) return E_POINTER;
    if (iProp != 0) return E_INVALIDARG;
    *pkey = PKEY_Device_FriendlyName;
    return S_OK;
  }
  STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) return S_OK;  // VT_EMPTY
    pv->pwszVal = TaskText(friendlyName_);
    if (!pv->pwszVal) return E_OUTOFMEMORY;
    pv->vt = VT_LPWSTR;
    return S_OK;
  }
  STDMETHODIMP SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
  STDMETHODIMP Commit() override { return STG_E_ACCESSDENIED; }

 private:
  std::u16string friendlyName_;
};

// --- endpoint ---------------------------------------------------------------

class Device final : public ComObject<IMMDevice> {
 public:
  Device(std::shared_ptr<Backend> backend, EndpointInfo info) : backend_(std::move(backend)), info_(std::move(info)) {}

  STDMETHODIMP Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) override {
    if (!ppInterface) return E_POINTER;
    *ppInterface = nullptr;
    if (!IsEqualIID(iid, __uuidof(IAudioClient))) return E_NOINTERFACE;
    if (pActivationParams && pActivationParams->vt != VT_EMPTY) return E_INVALIDARG;
    (void)dwClsCtx;  // every context is served in process
    HRESULT hr = backend_->Scripted(Call(FakeStep::Activate));
    if (FAILED(hr)) return hr;
    // The endpoint as it is now (format, monitor); gone: invalidated.
    EndpointInfo now;
    hr = backend_->Endpoint(info_.flow, info_.name, &now);
    if (hr == E_NOTFOUND) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (FAILED(hr)) return hr;
    return AudioClientCreate(backend_, now, reinterpret_cast<IAudioClient**>(ppInterface));
  }

  STDMETHODIMP OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) override {
    if (!ppProperties) return E_POINTER;
    *ppProperties = nullptr;
    if (stgmAccess != STGM_READ) return E_ACCESSDENIED;  // the store is read-only
    HRESULT hr = backend_->Scripted(Call(FakeStep::OpenPropertyStore));
    if (FAILED(hr)) return hr;
    *ppProperties = new (std::nothrow) PropertyStore(info_.description);
    return *ppProperties ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetId(LPWSTR* ppstrId) override {
    if (!ppstrId) return E_POINTER;
    *ppstrId = TaskText(EndpointId(info_.flow, info_.name));
    return *ppstrId ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetState(DWORD* pdwState) override {
    if (!pdwState) return E_POINTER;
    EndpointInfo now;
    HRESULT hr = backend_->Endpoint(info_.flow, info_.name, &now);
    if (hr == E_NOTFOUND) {
      *pdwState = DEVICE_STATE_NOTPRESENT;
      return S_OK;
    }
    if (FAILED(hr)) return hr;
    *pdwState = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

  HRESULT Ports(std::vector<EndpointPort>* ports, std::string* active) {
    EndpointInfo now;
    HRESULT hr = backend_->Endpoint(info_.flow, info_.name, &now);
    if (hr == E_NOTFOUND) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (FAILED(hr)) return hr;
    if (ports) *ports = std::move(now.ports);
    if (active) *active = std::move(now.activePort);
    return S_OK;
  }
  HRESULT PortSet(const std::string& port) {
    HRESULT hr = backend_->PortSet(info_.flow, info_.name, port);
    return hr == E_NOTFOUND ? AUDCLNT_E_DEVICE_INVALIDATED : hr;
  }

 private:
  StepCall Call(FakeStep step) const {
    StepCall c{step};
    c.endpoint = &info_.name;
    return c;
  }

  std::shared_ptr<Backend> backend_;
  EndpointInfo info_;
};

class DeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit DeviceCollection(std::vector<IMMDevice*> devices) : devices_(std::move(devices)) {}

  STDMETHODIMP GetCount(UINT* pcDevices) override {
    if (!pcDevices) return E_POINTER;
    *pcDevices = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  STDMETHODIMP Item(UINT nDevice, IMMDevice** ppDevice) override {
    if (!ppDevice) return E_POINTER;
    *ppDevice = nullptr;
    if (nDevice >= devices_.size()) return E_INVALIDARG;
    *ppDevice = devices_[nDevice];
    (*ppDevice)->AddRef();
    return S_OK;
  }

 private:
  ~DeviceCollection() override {
    for (auto* d : devices_) d->Release();
  }
  std::vector<IMMDevice*> devices_;
};

// --- enumerator -------------------------------------------------------------

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  STDMETHODIMP EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) override {
    if (!ppDevices) return E_POINTER;
    *ppDevices = nullptr;
    if (dataFlow < eRender || dataFlow > eAll || dwStateMask == 0 || (dwStateMask & ~DEVICE_STATEMASK_ALL))
      return E_INVALIDARG;
    auto backend = CurrentBackend();
    HRESULT hr = backend->Scripted(StepCall{FakeStep::EnumAudioEndpoints});
    if (FAILED(hr)) return hr;
    std::vector<IMMDevice*> devices;
    // Only active endpoints exist on the server.
    if (dwStateMask & DEVICE_STATE_ACTIVE) {
      for (EDataFlow flow : {eRender, eCapture}) {
        if (dataFlow != eAll && dataFlow != flow) continue;
        std::vector<EndpointInfo> list;
        std::string defaultName;
        hr = backend->Endpoints(flow, &list, &defaultName);
        if (FAILED(hr)) {
          for (auto* d : devices) d->Release();
          return hr;
        }
        for (auto& e : list) {
          auto* d = new (std::nothrow) Device(backend, std::move(e));
          if (!d) {
            for (auto* x : devices) x->Release();
            return E_OUTOFMEMORY;
          }
          devices.push_back(d);
        }
      }
    }
    *ppDevices = new (std::nothrow) DeviceCollection(std::move(devices));
    return *ppDevices ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole || role > eCommunications)
      return E_INVALIDARG;
    auto backend = CurrentBackend();
    HRESULT hr = backend->Scripted(StepCall{FakeStep::GetDefaultAudioEndpoint});
    if (FAILED(hr)) return hr;
    std::vector<EndpointInfo> list;
    std::string defaultName;
    hr = backend->Endpoints(dataFlow, &list, &defaultName);
    if (FAILED(hr)) return hr;
    // A default that is no endpoint of the flow (a monitor as default
    // source) is none.
    auto it = std::find_if(list.begin(), list.end(), [&](const EndpointInfo& e) { return e.name == defaultName; });
    if (defaultName.empty() || it == list.end()) return E_NOTFOUND;
    *ppEndpoint = new (std::nothrow) Device(backend, std::move(*it));
    return *ppEndpoint ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override {
    if (!ppDevice || !pwstrId) return E_POINTER;
    *ppDevice = nullptr;
    EDataFlow flow;
    std::string name;
    if (!EndpointIdParse(pwstrId, &flow, &name)) return E_NOTFOUND;
    auto backend = CurrentBackend();
    StepCall call{FakeStep::GetDevice};
    call.endpoint = &name;
    HRESULT hr = backend->Scripted(call);
    if (FAILED(hr)) return hr;
    EndpointInfo info;
    hr = backend->Endpoint(flow, name, &info);
    if (FAILED(hr)) return hr;
    *ppDevice = new (std::nothrow) Device(backend, std::move(info));
    return *ppDevice ? S_OK : E_OUTOFMEMORY;
  }
};

// --- class object -------------------------------------------------------------

// The enumerator's class factory: a static object, never freed.
class EnumeratorFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IClassFactory))) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    auto* e = new (std::nothrow) Enumerator;
    if (!e) return E_OUTOFMEMORY;
    HRESULT hr = e->QueryInterface(riid, ppvObject);
    e->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Registers the enumerator's class object when the library loads, before any
// code of the process can ask for it. The loading thread joins the apartment
// for the call (registration needs a member) and leaves it again.
struct Registration {
  Registration() {
    static EnumeratorFactory factory;
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(CoRegisterClassObject(__uuidof(MMDeviceEnumerator), &factory, CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
      cookie = 0;
    if (SUCCEEDED(init)) CoUninitialize();
    if (const char* t = std::getenv("CALDRE_AUDIO_TIMEOUT_MS")) {
      char* end = nullptr;
      unsigned long ms = std::strtoul(t, &end, 10);
      if (end != t && *end == 0 && ms > 0 && ms <= 600000) ServerTimeoutSet(static_cast<DWORD>(ms));
    }
  }
  DWORD cookie = 0;
};
Registration registration;

}  // namespace
}  // namespace caldre::audio::detail

namespace caldre::audio {

HRESULT EndpointPortsGet(IMMDevice* endpoint, std::vector<EndpointPort>* ports, std::string* active) {
  if (ports) ports->clear();
  if (active) active->clear();
  auto* device = dynamic_cast<detail::Device*>(endpoint);
  if (!device) return E_INVALIDARG;  // not one of this layer's endpoints
  return device->Ports(ports, active);
}

HRESULT EndpointPortSet(IMMDevice* endpoint, const std::string& port) {
  auto* device = dynamic_cast<detail::Device*>(endpoint);
  if (!device || port.empty()) return E_INVALIDARG;
  return device->PortSet(port);
}

}  // namespace caldre::audio

extern "C" {
const CLSID CLSID_MMDeviceEnumerator = __uuidof(MMDeviceEnumerator);
const IID IID_IMMDeviceEnumerator = __uuidof(IMMDeviceEnumerator);
const IID IID_IMMDevice = __uuidof(IMMDevice);
const IID IID_IMMDeviceCollection = __uuidof(IMMDeviceCollection);
const IID IID_IAudioClient = __uuidof(IAudioClient);
const IID IID_IAudioCaptureClient = __uuidof(IAudioCaptureClient);
const IID IID_IAudioRenderClient = __uuidof(IAudioRenderClient);
}
