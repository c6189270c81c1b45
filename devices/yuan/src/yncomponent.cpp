// The Yuan plug-in's classes.
#include "yncomponent.h"

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>

#include "ynformats.h"

namespace yuan {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);
constexpr HRESULT kBadIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);  // 0x80070585
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);               // 0x800700AA
constexpr HRESULT kNoneCurrent = HRESULT_FROM_WIN32(4306L);              // 0x800710D2
constexpr HRESULT kFormatRefused = static_cast<HRESULT>(0x80040248L);
constexpr DWORD kCloseWaitMs = 3000;
constexpr DWORD kPutWaitMs = 1000;
constexpr char16_t kName[] = u"CCoKXRenderYN";

// Attribute pairs of a client's text into a node (text that holds none,
// such as "filename::..." alone, leaves the node as it is).
void AttributesApply(XMLParse::CoXMLNode* node, const OLECHAR* text) {
  if (node && text && *text) XMLParse::NodeAttributesParse(node, text, nullptr, false, eKUT_Update, false);
}

void DefaultsSet(XMLParse::CoXMLNode* root) {
  XMLParse::NodeAttributeBoolSet(root, u"horizontal.mirror", false);
  XMLParse::NodeAttributeBoolSet(root, u"vertical.mirror", false);
  for (const char16_t* name : {u"brightness", u"contrast", u"hue", u"saturation", u"sharpness"})
    XMLParse::NodeAttributeIntSet(root, name, 128);
  XMLParse::NodeAttributeIntSet(root, u"volume", 100);
}

}  // namespace

// --- the capture class ---------------------------------------------------------------

CoKXCaptureYN::CoKXCaptureYN() {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  XMLParse::NodeAttributeStringSet(root, u"product.name", u"SC550N1 AIO");
  XMLParse::NodeAttributeStringSet(root, u"chip.name", u"MZ0380 PCI");
  XMLParse::NodeAttributeIntSet(root, u"video.input", 2);
  XMLParse::NodeAttributeIntSet(root, u"audio.input", 0);
  DefaultsSet(root);
}

HRESULT CoKXCaptureYN::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\Yuan");
  KXEventsOpen();
  std::vector<CComPtr<KCaptureYN>> devices;
  if (KCaptureYN::EnumDevicesXML(PropsNodeGet(), &devices) < 1) return kNoDevice;
  for (auto& d : devices) DeviceListAdd(d);
  return CaptureSelectFirst();
}

void CoKXCaptureYN::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CoKXCaptureYN::KXStateCurrent() {
  CComPtr<KCaptureYN> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning ? eKS_Running
         : state == kDeviceStopped ? eKS_Stopped
         : state == kDeviceError   ? eKS_Error
                                   : eKS_Closed;
}

// --- the render class ----------------------------------------------------------------

CCoKXRenderYN::CCoKXRenderYN() {
  ScDebug(u"CCoKXRenderYN");
  InitializeSRWLock(&m_currentLock);
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  DefaultsSet(root);
  XMLParse::NodeAttributeBoolSet(root, u"aspect.ratio.enable", true);
}

HRESULT CCoKXRenderYN::FinalConstruct() {
  ScDebug(u"CCoKXRenderYN FinalConstruct");
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\Yuan");
  m_pQueue = std::make_unique<CDeqActive<CCoKXRenderYN, CComPtr<IKXFrame>>>(this);
  std::vector<CComPtr<KRenderYN>> devices;
  const int count = KRenderYN::EnumDevicesXML(PropsNodeGet(), &devices);
  ScDebug(u"CCoKXRenderYN EnumDevicesXML iCountDevices : %d", count);
  for (auto& d : devices) {
    CComBSTR name;
    d->Render_NameGet(&name.m_str);
    m_names.push_back(name);
    m_devices.push_back(d);
  }
  if (m_devices.empty()) return kNoDevice;
  SRWGuard s(m_currentLock, true);
  m_apCurrentDevice = m_devices[0];
  return S_OK;
}

void CCoKXRenderYN::FinalRelease() {
  ScDebug(u"CCoKXRenderYN FinalRelease");
  m_pUnkMarshaler.Release();
  // The queue's thread ends first (it delivers to the device), then the
  // device closes its file.
  if (m_pQueue) m_pQueue->DeqBufferFlush(true, INFINITE);
  CComPtr<KRenderYN> current;
  {
    SRWGuard s(m_currentLock, true);
    current.Attach(m_apCurrentDevice.Detach());
  }
  if (current) current->Render_Close();
  current.Release();
  CritSecGuard g(m_objectLock.Section());
  m_devices.clear();
  m_names.clear();
  m_pQueue.reset();
}

CComPtr<KRenderYN> CCoKXRenderYN::CurrentGet() {
  SRWGuard s(m_currentLock, false);
  return m_apCurrentDevice;
}

HRESULT CCoKXRenderYN::PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
  if (CComPtr<KRenderYN> current = CurrentGet()) current->Render_OnPropsSet(name, value);
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceGetCount(INT, INT* _pnCount) {
  if (!_pnCount) return E_POINTER;
  CritSecGuard g(m_objectLock.Section());
  *_pnCount = static_cast<INT>(m_devices.size());
  ScDebug(u"CCoKXRenderYN DeviceGetCount : %d ", *_pnCount);
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceGetByIndex(INT, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) {
  CritSecGuard g(m_objectLock.Section());
  if (_nIndex < 0 || _nIndex >= static_cast<INT>(m_devices.size())) return kBadIndex;
  if (_pbsName && !(*_pbsName = m_names[static_cast<size_t>(_nIndex)].Copy())) return E_OUTOFMEMORY;
  if (_pnBusy) *_pnBusy = m_devices[static_cast<size_t>(_nIndex)]->Render_IsBusy();
  ScDebug(u"CCoKXRenderYN DeviceGetByIndex _nIndex : %d, _pbsNameOrType : %08X", _nIndex,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(_pbsName)));
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceSet(INT _nType, INT _nIndex, BSTR _bsParams) {
  CritSecGuard g(m_objectLock.Section());
  ScDebug(u"CCoKXRenderYN DeviceSet _eDevType : %d, _nIndex : %d", _nType, _nIndex);
  if (_nIndex < 0 || _nIndex >= static_cast<INT>(m_devices.size())) return kBadIndex;
  CComPtr<KRenderYN> entry = m_devices[static_cast<size_t>(_nIndex)];
  const CComBSTR& name = m_names[static_cast<size_t>(_nIndex)];
  const std::u16string params = _bsParams ? std::u16string(_bsParams, SysStringLen(_bsParams)) : std::u16string();
  entry->OpenParamsSet(params.c_str());
  ScDebug(u" DeviceSet _bsParam => %ws\n", params.c_str());
  AttributesApply(PropsRootGet().Get(), params.c_str());
  if (entry == CurrentGet()) ScDebug(u"CCoKXRenderYN DeviceSet %s: DeviceSet(%ws) - SAME DEVICE\n", kName, name.m_str);
  if (entry->Render_IsBusy()) {
    ScDebug(u"CCoKXRenderYN DeviceSet WARNING !!! %s: DeviceSet(%ws) - DEVICE BUSY\n", kName, name.m_str);
    return kBusy;
  }
  DeviceClose();
  HRESULT hr = entry->Render_Open(PropsNodeGet());
  if (FAILED(hr)) {
    ScDebug(u"CCoKXRenderYN DeviceSet ###Err### %s: DeviceSet(%ws) - Render_Open() FAILED hr=%08X\n", kName,
            name.m_str, static_cast<unsigned>(hr));
    return hr;
  }
  {
    SRWGuard s(m_currentLock, true);
    m_apCurrentDevice = entry;
  }
  ScDebug(u"CCoKXRenderYN DeviceSet %s: DeviceSet(%ws) - Render_Open() = %08X\n", kName, name.m_str,
          static_cast<unsigned>(hr));
  hr = DeviceOpen(nullptr, nullptr);
  if (FAILED(hr)) {
    ScDebug(u"CCoKXRenderYN DeviceSet %s: DeviceSet(%ws) - Render_Open() = %08X\n", kName, name.m_str,
            static_cast<unsigned>(hr));
    return hr;
  }
  ScDebug(u"CCoKXRenderYN DeviceSet S_OK");
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceGet(INT, INT* _pnIndex, BSTR* _pbsName) {
  ScDebug(u"CCoKXRenderYN DeviceGet _pnIndex : %08X, _pbsName : %08X",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(_pnIndex)), static_cast<unsigned>(reinterpret_cast<uintptr_t>(_pbsName)));
  if (!_pnIndex) return E_POINTER;
  CritSecGuard g(m_objectLock.Section());
  CComPtr<KRenderYN> current = CurrentGet();
  *_pnIndex = -1;
  if (!current) return S_OK;
  for (size_t i = 0; i < m_devices.size() && *_pnIndex < 0; ++i)
    if (m_devices[i] == current) *_pnIndex = static_cast<INT>(i);
  ScDebug(u"CCoKXRenderYN DeviceGet : nIdx : %d", *_pnIndex);
  if (_pbsName && *_pnIndex >= 0) {
    if (!(*_pbsName = m_names[static_cast<size_t>(*_pnIndex)].Copy())) return E_OUTOFMEMORY;
    ScDebug(u"CCoKXRenderYN DeviceGet : CopyTo _pbsName : %08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(_pbsName)));
  }
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceShowProps(LONGLONG) {
  ScDebug(u"CCoKXRenderYN DeviceShowProps");
  return E_NOTIMPL;
}

STDMETHODIMP CCoKXRenderYN::DeviceGetInternal(BSTR, IUnknown**) {
  ScDebug(u"CCoKXRenderYN DeviceGetInternal");
  return E_NOTIMPL;
}

STDMETHODIMP CCoKXRenderYN::DeviceOpen(BSTR _bsConfig, BSTR _bsParams) {
  CritSecGuard g(m_objectLock.Section());
  ScDebug(u"CCoKXRenderYN DeviceOpen");
  XMLParse::XMLNodePtr config(u"config", nullptr, nullptr);
  if (config && _bsConfig) XMLParse::NodeAttributesParse(config.Get(), _bsConfig, nullptr, false, eKUT_Update, true);
  const std::u16string video = config ? XMLParse::NodeAttributeStringGet(config.Get(), u"video::name", nullptr, nullptr) : u"";
  ScDebug(u"CCoKXRenderYN DeviceOpen cbsVideoName : %ws, len : %d", video.c_str(), static_cast<int>(video.size()));
  if (video.empty()) {
    AttributesApply(PropsRootGet().Get(), _bsParams);
  } else {
    int index = -1;
    for (size_t i = 0; i < m_names.size() && index < 0; ++i)
      if (m_names[i] && video == std::u16string_view(m_names[i].m_str, m_names[i].Length())) index = static_cast<int>(i);
    if (index < 0) {
      ScDebug(u"%s: DeviceOpen(%ws) - DEVICE '%ws' NOT FOUND\n", kName, video.c_str(), video.c_str());
      return E_INVALIDARG;
    }
    const HRESULT hr = DeviceSet(0, index, _bsParams);
    if (FAILED(hr)) {
      ScDebug(u"%s: DeviceOpen(%ws) - DeviceSet() FAILED hr=%08X\n", kName, video.c_str(),
              static_cast<unsigned>(hr));
      return hr;
    }
  }
  CComPtr<KRenderYN> current = CurrentGet();
  if (!current) {
    ScDebug(u"###Err### %s: DeviceOpen(%ws) - m_apCurrentDevice = NULL\n", kName, video.c_str());
    return kNoneCurrent;
  }
  const HRESULT hr = current->Render_Start(nullptr, PropsNodeGet());
  if (FAILED(hr)) {
    ScDebug(u"###Err### %s: ReceiverFramePut(%ws) - m_apCurrentDevice(%ws)->Capture_Start() FAILED hr=%08X\n",
            kName, video.c_str(), u"QCAP RENDER", static_cast<unsigned>(hr));
    return hr;
  }
  ScDebug(u"%s: ReceiverFramePut(%ws) - m_apCurrentDevice(%ws)->Render_Start()=%08X\n", kName, video.c_str(),
          u"QCAP RENDER", static_cast<unsigned>(hr));
  return S_OK;
}

STDMETHODIMP CCoKXRenderYN::DeviceClose() {
  ScDebug(u"CCoKXRenderYN DeviceClose");
  // The queue is emptied and its thread ended (never killed: a delivery
  // still running is left to finish).
  if (m_pQueue) m_pQueue->DeqBufferFlush(true, kCloseWaitMs);
  CritSecGuard g(m_objectLock.Section());
  CComPtr<KRenderYN> current = CurrentGet();
  HRESULT hr = S_FALSE;
  if (current) {
    hr = current->Render_Close();
    ScDebug(u"%s: DeviceClose() - m_apCurrentDevice(%ws)->Render_Close()=%08X\n", kName, u"QCAP RENDER",
            static_cast<unsigned>(hr));
  }
  m_lastResult.store(S_OK);
  return hr;
}

// The current device is taken under its own lock, not the object lock:
// DeviceSet holds that while it closes the queue this runs on.
HRESULT CCoKXRenderYN::FrameRender(IKXFrame* frame) {
  CComPtr<KRenderYN> current = CurrentGet();
  if (!current) return E_UNEXPECTED;
  return current->Render_FramePut(frame, PropsNodeGet());
}

HRESULT CCoKXRenderYN::DeqProcess(CComPtr<IKXFrame>& frame, int) {
  const HRESULT hr = FrameRender(frame);
  m_lastResult.store(hr);
  return hr;
}

STDMETHODIMP CCoKXRenderYN::ReceiverFramePut(IKXFrame* _pFrame, LONGLONG, BSTR) {
  if (!_pFrame) return E_POINTER;
  K_TIME time{};
  K_AV_PROPS format{};
  _pFrame->KXTimeGet(&time);
  _pFrame->KXAVPropsGet(&format, nullptr);
  CComPtr<KRenderYN> current = CurrentGet();
  if (!current) return kNoneCurrent;
  if (!current->Render_IsFormatSupported(&format.vidProps)) return kFormatRefused;
  XMLParse::XMLNodePtr root = PropsNodeGet();
  if (current->Render_StateGet() != kDeviceRunning) {
    if (XMLParse::NodeAttributeBoolGet(root.Get(), u"auto_start", false)) {
      const HRESULT hr = current->Render_Start(nullptr, root);
      if (FAILED(hr)) {
        ScDebug(u"###Err###  ReceiverFramePut(%ws) x - m_apCurrentDevice(%ws)->Capture_Start() FAILED hr=%08X\n",
                u"QCAP RENDER", u"QCAP RENDER", static_cast<unsigned>(hr));
        return hr;
      }
    } else {
      ScDebug(u"ReceiverFramePut(%ws) ..- m_apCurrentDevice(%ws)->Render_Start()\n", u"QCAP RENDER", u"QCAP RENDER");
    }
  }
  const int buffers = XMLParse::NodeAttributeIntGet(root.Get(), u"input.buffers", 0);
  const int maximum = buffers < 1 ? 0 : buffers;
  m_pQueue->SetLimits(0, maximum, 0);
  const HRESULT last = m_lastResult.load();
  if (FAILED(last)) return last;
  if (maximum <= 0) return FrameRender(_pFrame);
  const bool live = (static_cast<INT32>(time.eFFlags) & eKFF_Live) != 0;
  if (m_pQueue->Put(CComPtr<IKXFrame>(_pFrame), live ? 0 : kPutWaitMs) < 0) {
    ScDebug(u"CCoKXRenderYN::MediaReceive() - BUFFER OVERLOW\n");
    XMLParse::PropsCounterAdd(root.Get(), u"stat::buffer_overlow", int64_t{1});
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace yuan
