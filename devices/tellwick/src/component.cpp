// The Tellwick plug-in's classes and device enumerations.
#include "component.h"

#include <deque>
#include <memory>
#include <string>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <transport/proxy.h>
#include <win32/text.h>

namespace qz {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);
constexpr DWORD kCloseWaitMs = 3000;
constexpr LONGLONG kLiveSplitWait = 100000;  // 10 ms in 100-ns units

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

eKState StateOf(LONG state) {
  return state == kDeviceRunning ? eKS_Running
         : state == kDeviceStopped ? eKS_Stopped
         : state == kDeviceError   ? eKS_Error
                                   : eKS_Closed;
}

bool VideoUnset(const K_VID_PROPS& v) {
  return v.eVideoFormat == eKVF_Disabled || (v.eVideoFormat == 0 && (v.nWidth == 0 || v.nHeight == 0 || v.fccType == 0));
}

bool AudioValid(const K_AUD_PROPS& a) {
  const int bits = a.nBitsPerSample;
  return a.nChannels >= 1 && a.nChannels <= 32 && a.nSamplesPerSec > 800 &&
         (bits == 16 || bits == 20 || bits == 24 || bits == 32 || bits == -32);
}

}  // namespace

// --- enumerations ---------------------------------------------------------------------

HRESULT QzCaptureCreate(int device, int input, XMLParse::XMLNodePtr props, KCaptureQZ2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CoreRef core;
  if (!core) return E_OUTOFMEMORY;
  if (device < 0 || device >= core->DeviceCount()) return kDeviceBadIndex;
  QzDeviceInfo info{};
  qzGetDeviceInformation(device, &info);
  if (input < 0 || input >= info.inputs) return kDeviceBadIndex;
  info.name[sizeof info.name - 1] = 0;
  CComPtr<KCaptureQZ2> c(new KCaptureQZ2(device, input));
  c->LineNameSet((Widen(info.name) + caldre::FormatW(u"-%i-%i", device, input)).c_str());
  c->CapturePropsSet(props);
  *out = c.Detach();
  return S_OK;
}

int QzCaptureEnumerate(CoKXCaptureQZ2* object) {
  if (!object) return E_POINTER;
  CoreRef core;
  if (!core) return 0;
  for (int d = 0; d < core->DeviceCount(); ++d) {
    QzDeviceInfo info{};
    qzGetDeviceInformation(d, &info);
    for (int i = 0; i < info.inputs; ++i) {
      CComPtr<KCaptureQZ2> c;
      if (FAILED(QzCaptureCreate(d, i, object->PropsNodeGet(), &c.p))) continue;
      object->DeviceListAdd(c);  // a name listed already is dropped
    }
  }
  return object->DeviceListCount();
}

int QzRenderEnumerate(CoKXRenderQZ2* object) {
  if (!object) return E_POINTER;
  CoreRef core;
  if (!core) return 0;
  for (int d = 0; d < core->DeviceCount(); ++d) {
    QzDeviceInfo info{};
    qzGetDeviceInformation(d, &info);
    for (int o = 0; o < info.outputs; ++o) {
      CComPtr<KRenderQZ2> r;
      if (FAILED(KRenderQZ2::Create(d, o, object->PropsNodeGet(), &r.p))) continue;
      CComBSTR name;
      r->Render_NameGet(&name.m_str);
      bool listed = false;
      CComBSTR other;
      for (int k = 0; object->RenderDeviceAt(k, nullptr, std::addressof(other)); ++k) listed = listed || other == name;
      if (!listed) object->DeviceListAdd(r);
    }
  }
  object->RenderCurrentSet(nullptr);  // nothing is current until a DeviceSet opens it
  return object->RenderDeviceCount();
}

// --- the capture class -------------------------------------------------------------------

HRESULT CoKXCaptureQZ2::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\Tellwick");
  KXEventsOpen();
  const int listed = QzCaptureEnumerate(this);
  if (listed <= 0) return kNoDevice;
  return CaptureSelectFirst();
}

void CoKXCaptureQZ2::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CoKXCaptureQZ2::KXStateCurrent() {
  CComPtr<KCaptureQZ2> line = DeviceSelectedGet();
  return StateOf(line ? line->Capture_StateGet() : kDeviceClosed);
}

// --- the output class ---------------------------------------------------------------------

CoKXRenderQZ2::CoKXRenderQZ2() {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  XMLParse::NodeAttributeIntSet(root, u"input.buffers", 1);
  XMLParse::PropsTypeDefine(root, u"VeskarHD_AutoARGB", u"bool", nullptr);
  XMLParse::NodeAttributeBoolSet(root, u"VeskarHD_AutoARGB", true);
}

HRESULT CoKXRenderQZ2::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\Tellwick");
  KXEventsOpen();
  const int listed = QzRenderEnumerate(this);
  if (listed <= 0) return kNoDevice;
  for (int i = 0; i < listed; ++i)
    if (SUCCEEDED(DeviceSet(0, i, nullptr))) break;
  return S_OK;
}

void CoKXRenderQZ2::FinalRelease() {
  KXEventsClose();
  RenderObjectDestroy();
  m_queue.DeqBufferFlush(true, INFINITE);
  m_pUnkMarshaler.Release();
}

eKState CoKXRenderQZ2::KXStateCurrent() {
  CComPtr<KRenderQZ2> line = CurrentGet();
  return StateOf(line ? line->Render_GetState() : kDeviceClosed);
}

K_AV_PROPS CoKXRenderQZ2::OutputFormatGet() {
  CritSecGuard g(m_formatLock.Section());
  return m_output;
}

STDMETHODIMP CoKXRenderQZ2::DeviceGetByIndex(INT, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) {
  CComPtr<KRenderQZ2> entry;
  CComBSTR name;
  if (!RenderDeviceAt(_nIndex, std::addressof(entry), std::addressof(name))) return kDeviceBadIndex;
  if (_pnBusy) *_pnBusy = entry == CurrentGet() ? -1 : entry->Render_IsBusy();
  if (!_pbsName) return S_OK;
  *_pbsName = SysAllocString(name ? name.m_str : u"");
  return *_pbsName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CoKXRenderQZ2::DeviceSet(INT, INT _nIndex, BSTR _bsParams) {
  CritSecGuard g(m_objectLock.Section());
  CComPtr<KRenderQZ2> entry;
  if (!RenderDeviceAt(_nIndex, std::addressof(entry), nullptr)) return kDeviceBadIndex;
  XMLParse::XMLNodePtr root = PropsNodeGet();
  HRESULT hr = DeviceAttributesApply(root.Get(), _bsParams, false);
  if (FAILED(hr)) return hr;
  CComPtr<KRenderQZ2> current = CurrentGet();
  if (entry == current) return S_FALSE;
  if (entry->Render_IsBusy()) return kDeviceBusy;
  const LONG noted = current ? current->Render_GetState() : kDeviceClosed;
  if (noted > kDeviceClosed) DeviceClose();
  hr = entry->Render_Open(root);
  if (FAILED(hr)) return hr;
  RenderCurrentSet(entry);
  if (noted >= 2) return DeviceOpen(nullptr, nullptr);
  return S_OK;
}

STDMETHODIMP CoKXRenderQZ2::DeviceGet(INT, INT* _pnIndex, BSTR* _pbsName) {
  CComPtr<KRenderQZ2> current = CurrentGet();
  if (_pnIndex) *_pnIndex = -1;
  if (_pbsName) *_pbsName = nullptr;
  if (!current) return S_OK;
  CComPtr<KRenderQZ2> entry;
  CComBSTR name;
  for (int i = 0; RenderDeviceAt(i, std::addressof(entry), std::addressof(name)); ++i) {
    if (entry != current) continue;
    if (_pnIndex) *_pnIndex = i;
    if (_pbsName && !(*_pbsName = SysAllocString(name ? name.m_str : u""))) return E_OUTOFMEMORY;
    break;
  }
  return S_OK;
}

STDMETHODIMP CoKXRenderQZ2::DeviceOpen(BSTR _bsDevice, BSTR _bsParams) {
  CritSecGuard g(m_objectLock.Section());
  XMLParse::XMLNodePtr config(u"config", nullptr, nullptr);
  if (!config) return E_OUTOFMEMORY;
  HRESULT hr = DeviceAttributesApply(config.Get(), _bsDevice, true);
  if (FAILED(hr)) return hr;
  const std::u16string video = XMLParse::NodeAttributeStringGet(config.Get(), u"video", nullptr, nullptr);
  if (video.empty()) {
    hr = DeviceAttributesApply(PropsNodeGet().Get(), _bsParams, false);
    if (FAILED(hr)) return hr;
  } else {
    CComPtr<KRenderQZ2> entry;
    CComBSTR name;
    int position = -1;
    for (int i = 0; position < 0 && RenderDeviceAt(i, std::addressof(entry), std::addressof(name)); ++i)
      if (name && video == std::u16string_view(name.m_str, name.Length())) position = i;
    if (position < 0) return E_INVALIDARG;
    hr = DeviceSet(0, position, _bsParams);
    if (FAILED(hr)) return hr;
  }
  CComPtr<KRenderQZ2> current = CurrentGet();
  if (!current) return kDeviceNoneSelected;
  const K_AV_PROPS format = OutputFormatGet();
  return SUCCEEDED(current->Render_Start(&format)) ? S_OK : kDeviceNoneSelected;
}

STDMETHODIMP CoKXRenderQZ2::DeviceClose() {
  m_queue.DeqBufferFlush(true, kCloseWaitMs);
  CritSecGuard g(m_objectLock.Section());
  CComPtr<KRenderQZ2> current = CurrentGet();
  if (!current) return S_FALSE;
  return current->Render_Close();
}

HRESULT CoKXRenderQZ2::PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
  CritSecGuard g(m_objectLock.Section());
  CComPtr<KRenderQZ2> current = CurrentGet();
  if (!current) return S_OK;
  const HRESULT hr = current->Render_OnPropsSet(name, value);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CoKXRenderQZ2::ReceiverFramePut(IKXFrame* _pFrame, LONGLONG _llMaxWait, BSTR _bsHints) {
  if (!_pFrame) return E_INVALIDARG;
  K_TIME time{};
  _pFrame->KXTimeGet(&time);
  K_AV_PROPS frameProps{};
  _pFrame->KXAVPropsGet(&frameProps, nullptr);
  K_AV_PROPS output;
  {
    // The output format takes what the device accepts of the first frames.
    CComPtr<KRenderQZ2> current = CurrentGet();
    CritSecGuard g(m_formatLock.Section());
    if (current) {
      if (VideoUnset(m_output.vidProps) && current->Render_IsFormatSupported(&frameProps.vidProps)) {
        m_output.vidProps = frameProps.vidProps;
        VidPropsComplete(&m_output.vidProps, true);
      }
      if (!AudioValid(m_output.audProps))
        m_output.audProps = current->Render_IsFormatSupported(&frameProps.audProps) ? frameProps.audProps
                                                                                  : K_AUD_PROPS{2, 48000, 16, 0};
    }
    output = m_output;
  }
  std::deque<CComPtr<IKFrame_I>> converted;
  std::vector<CComPtr<IKXFrame>> frames;
  const HRESULT hr = FormatConvert(*this, m_converter, PropsNodeGet(), _pFrame, &output, converted, false, 0, false);
  if (hr == S_OK) {
    for (auto& f : converted)
      if (CComQIPtr<IKXFrame> x = f) frames.emplace_back(x);
  } else {
    frames.emplace_back(_pFrame);  // passes as it is (or, not converted, as it came)
  }
  XMLParse::XMLNodePtr root = PropsNodeGet();
  const int buffers = root ? XMLParse::NodeAttributeIntGet(root.Get(), u"input.buffers", 0) : 0;
  m_queue.SetLimits(0, buffers, 0);
  const bool live = (static_cast<INT32>(time.eFFlags) & eKFF_Live) != 0;
  const LONGLONG wait = live ? (frames.size() == 1 ? 0 : kLiveSplitWait) : _llMaxWait;
  const DWORD waitMs = wait < 0 ? INFINITE : static_cast<DWORD>(std::min<LONGLONG>(wait / 10000, INFINITE - 1));
  for (CComPtr<IKXFrame>& f : frames) {
    if (buffers < 1) {
      const HRESULT rendered = FrameRender(f, _bsHints);
      if (FAILED(rendered)) return rendered;
      continue;
    }
    if (m_queue.Put(QueuedFrame{f, CComBSTR(_bsHints)}, waitMs) < 0) {
      if (root) XMLParse::PropsCounterAdd(root.Get(), u"stat::buffer_overlow", int64_t{1});
      return S_FALSE;
    }
  }
  return S_OK;
}

HRESULT CoKXRenderQZ2::DeqProcess(QueuedFrame& item, int) {
  FrameRender(item.frame, item.text);
  return S_OK;
}

HRESULT CoKXRenderQZ2::FrameRender(IKXFrame* frame, const OLECHAR* text) {
  CComPtr<KRenderQZ2> device;
  {
    CritSecGuard g(m_objectLock.Section());
    device = CurrentGet();
  }
  if (!device) return E_UNEXPECTED;
  frame->KXWaitAsync();
  XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
  if (props && text && *text) DeviceAttributesApply(props.Get(), text, false);
  return device->Render_FramePut(frame, props);
}

}  // namespace qz
