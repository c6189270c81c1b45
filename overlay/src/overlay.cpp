#include "overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include <object/reader.h>
#include <object/usage.h>
#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <proptree/xmltext.h>
#include <runtime/frameaccess.h>
#include <runtime/pairlist.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <typelib/nodes.h>

#include "border.h"
#include "pagescript.h"

namespace overlay {

namespace {

constexpr DWORD kErrorEmpty = 4306;  // ERROR_EMPTY: no browser object to pass the call to

// Names whose PropsSet moves the page on the frame (placement mark).
const OLECHAR* const kPlacementNames[] = {u"dst.border_width", u"dst.border_color", u"dst.x", u"dst.y",
                                          u"dst.w", u"dst.h", u"crop", u"dst.alpha", nullptr};

// The property table: every name the overlay sets at construction, with its
// type and default (registry values and PropsSet replace them).
enum DefaultType { kText, kBool, kInt, kDouble };
struct PropertyDefault {
  const OLECHAR* name;
  DefaultType type;
  const OLECHAR* text;
  double number;
};
const PropertyDefault kPropertyDefaults[] = {
    {u"dst.x", kText, u"0.0%", 0},
    {u"dst.y", kText, u"0.0%", 0},
    {u"dst.w", kText, u"0.0%", 0},
    {u"dst.h", kText, u"0.0%", 0},
    {u"dst.alpha", kText, u"100%", 0},
    {u"dst.border_width", kText, u"0", 0},
    {u"dst.border_color", kText, u"white", 0},
    {u"crop", kText, u"", 0},
    {u"webGL.enabled", kBool, nullptr, 1},
    {u"adobe_flash.enabled", kBool, nullptr, 1},
    {u"media_stream.enabled", kBool, nullptr, 1},
    {u"cef.default_css", kText, u"", 0},
    {u"cef.mute_audio", kBool, nullptr, 1},
    {u"cef.web_security", kBool, nullptr, 1},  // web security on by default
    {u"external_process", kText, u"true", 0},
    {u"object_name", kText, u"HTMLOverlay", 0},
    {u"register_object", kText, u"true", 0},
    {u"scrollbars.enabled", kBool, nullptr, 1},
    {u"js_dialogs.enabled", kBool, nullptr, 0},
    {u"transparency", kText, u"auto", 0},
    {u"interlacing", kBool, nullptr, 0},
    {u"width.min", kInt, nullptr, 320},
    {u"width.max", kInt, nullptr, 1920},
    {u"scroll.speed_v", kDouble, nullptr, 0.0},
    {u"scroll.speed_h", kDouble, nullptr, 0.0},
    {u"zoom", kText, u"100%", 0},
    {u"cef.log_file", kText, u"", 0},
    {u"cef.log_severity", kInt, nullptr, 0},
    {u"cef.cache_path", kText, u"", 0},
    {u"cef.config_string", kText, u"", 0},
};

bool InList(const OLECHAR* name, const OLECHAR* const* list) {
  if (!name) return false;
  for (; *list; ++list)
    if (_wcsicmp(name, *list) == 0) return true;
  return false;
}

std::u16string Widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

constexpr LONGLONG kFramePullWait = 10;  // 100-ns units: one attempt, no waiting

// Whether the frame's picture is marked as premultiplied.
bool PictureIsPremultiplied(IKXFrame* frame) {
  INT cb = 0;
  LONGLONG value = 0;
  return frame->KXDataGet(CComBSTR(kFrameDataAlphaPremultiplied), &cb, &value) == S_OK && value != 0;
}

// A page picture that leaves as a frame of its own carries straight alpha
// (`premultiplied`: the page's mark).
void FramePictureStraighten(IKXFrame* frame, bool premultiplied) {
  if (!premultiplied) return;
  const K_AV_PROPS props = KXFrameAVPropsGet(frame);
  INT bytes = 0;
  BYTE* video = nullptr;
  frame->KXVideoGetBytes(&bytes, &video);
  const K_VID_PROPS& v = props.vidProps;
  if (v.fccType == eKXCC_ARGB32 && video && v.nWidth > 0) {
    const int32_t rowBytes = v.nRowBytes != 0 ? std::abs(v.nRowBytes) : v.nWidth * 4;
    const int32_t rows = std::abs(v.nHeight);
    if (int64_t{rowBytes} * rows <= bytes) BgraUnpremultiply(video, v.nWidth, rows, rowBytes);
  }
  frame->KXDataSet(CComBSTR(kFrameDataAlphaPremultiplied), 0, 0);
}

// The input's audio, time and named items onto the frame that replaces it.
void FrameAudioAndItemsCopy(IKXFrame* from, IKXFrame* to) {
  const K_AV_PROPS props = KXFrameAVPropsGet(from);
  INT audioBytes = 0;
  BYTE* audio = nullptr;
  from->KXAudioGetBytes(&audioBytes, &audio);
  if (audio && audioBytes > 0) to->KXAudioSet(&props.audProps, audioBytes, audio);
  K_TIME time{};
  if (SUCCEEDED(from->KXTimeGet(&time))) to->KXTimeSet(&time);
  for (INT i = 0;; ++i) {
    CComBSTR name;
    INT cb = 0;
    LONGLONG value = 0;
    if (from->KXDataGetByIndex(i, &name, &cb, &value) != S_OK) break;
    to->KXDataSet(name, cb, value);
  }
  for (INT i = 0;; ++i) {
    CComBSTR name, value;
    if (from->KXStrGetByIndex(i, &name, &value) != S_OK) break;
    to->KXStrSet(name, value);
  }
  for (INT i = 0;; ++i) {
    CComBSTR name;
    CComPtr<IUnknown> object;
    if (from->KXObjGetByIndex(i, &name, &object, FALSE) != S_OK) break;
    to->KXObjSet(name, object);
  }
}

// The border into the frame's picture (a GPU frame locked for it).
HRESULT FrameBorderDraw(IKXFrame* frame, const RECT& rect, INT width, uint32_t colour) {
  K_AV_PROPS props = KXFrameAVPropsGet(frame);
  INT bytes = 0;
  BYTE* video = nullptr;
  frame->KXVideoGetBytes(&bytes, &video);
  CComQIPtr<IKXFrameGPU> gpu;
  bool locked = false;
  if (!video) {
    gpu = frame;
    KX_VID_PTR pointers{};
    if (gpu && SUCCEEDED(gpu->KXVideoLock(eKXLT_Read_Write, eKXCC_Default, &props.vidProps, &pointers, nullptr))) {
      locked = true;
      video = VideoPlanePointerGet(&pointers, 0);
    }
  }
  const HRESULT hr = BorderDraw(&props.vidProps, video, &rect, ((colour >> 24) & 0xFF) / 255.0, width, colour);
  if (locked) gpu->KXVideoUnlock();
  return hr;
}

}  // namespace

void PropsCopyToObject(CoXMLNode* node, IUnknown* target) {
  if (!node || !target) return;
  CComQIPtr<IKXProps> props(target);
  CComQIPtr<IKAttributes> attributes;
  if (!props) attributes = target;
  if (!props && !attributes) return;
  for (int i = 0;; ++i) {
    std::u16string n, v;
    if (!node->AttributeNameByIndex(i, &n)) break;
    node->AttributeValueByIndex(i, &v);
    CComBSTR name(n.c_str()), value(v.c_str());
    if (props) props->PropsSet(name, value);
    else attributes->AttributesStringSet(name, value);
  }
}

void BgraUnpremultiply(BYTE* bytes, int32_t width, int32_t height, int32_t rowBytes) {
  for (int32_t y = 0; y < height; ++y) {
    BYTE* p = bytes + int64_t{rowBytes} * y;
    for (int32_t x = 0; x < width; ++x, p += 4) {
      const uint32_t a = p[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<BYTE>(std::min<uint32_t>(255, (p[c] * 255u + a / 2) / a));
    }
  }
}

// --- registration ----------------------------------------------------------------------

namespace {
std::u16string GuidText(const GUID& id) {
  OLECHAR text[CHARS_IN_GUID];
  StringFromGUID2(id, text, CHARS_IN_GUID);
  return text;
}
}  // namespace

HRESULT OverlayAppRegistryUpdate(BOOL bRegister) {
  const std::u16string app = GuidText(APPID_KXOverlayHTML);
  RegScriptKey root{u"AppID", caldre::com::kRegKeyNoRemove, std::nullopt, {}, {}};
  root.keys.push_back({app, caldre::com::kRegKeyNormal, u"KXOverlayHTML", {}, {}});
  root.keys.push_back({u"KXOverlayHTML.DLL", caldre::com::kRegKeyNormal, std::nullopt, {{u"AppID", REG_SZ, app, 0}}, {}});
  return AtlUpdateRegistryFromKeys({root}, bRegister);
}

// --- construction ----------------------------------------------------------------

CCoKXOverlayHTML::CCoKXOverlayHTML() {
  m_holder.objectIid = __uuidof(IKXBrowser);
  CoXMLNode* root = PropsRootGet().Get();
  for (const PropertyDefault& d : kPropertyDefaults) {
    switch (d.type) {
      case kText: XMLParse::NodeAttributeStringSet(root, d.name, d.text); break;
      case kBool: XMLParse::NodeAttributeBoolSet(root, d.name, d.number != 0); break;
      case kInt: XMLParse::NodeAttributeIntSet(root, d.name, static_cast<int32_t>(d.number)); break;
      case kDouble: XMLParse::NodeAttributeDoubleSet(root, d.name, d.number); break;
    }
  }
  char name[32];
  std::snprintf(name, sizeof name, "_htmovl_%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  for (size_t i = 0; name[i] && i + 1 < std::size(m_audioBufferName); ++i) m_audioBufferName[i] = name[i];
}

CCoKXOverlayHTML::~CCoKXOverlayHTML() = default;

HRESULT CCoKXOverlayHTML::FinalConstruct() {
  CComPtr<IUnknown> marshaler;
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
  if (FAILED(hr)) return hr;
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  RegisteredDefaultsLoad(kOverlayRegistryKey);
  KXEventsOpen();
  return S_OK;
}

void CCoKXOverlayHTML::FinalRelease() {
  RunningObjectRegister(false);
  {
    CritSecGuard g(m_objectLock.Section());
    HolderClose();
  }
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler.Release();
}

HRESULT WINAPI CCoKXOverlayHTML::MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
  auto* self = static_cast<CCoKXOverlayHTML*>(pv);
  *ppv = nullptr;
  CritSecGuard g(self->m_marshalerLock.Section());
  if (!self->m_marshaler) return E_NOINTERFACE;
  return self->m_marshaler->QueryInterface(riid, ppv);
}

// --- IKXObject --------------------------------------------------------------------

HRESULT CCoKXOverlayHTML::KXStateInfoGet(BSTR* info) {
  CComBSTR value;
  PropsGet(CComBSTR(u"current_url"), &value);
  *info = value.Detach();
  return S_OK;
}

STDMETHODIMP CCoKXOverlayHTML::KXClose() {
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler.Release();
  }
  return BrowserClose();
}

// --- properties --------------------------------------------------------------------

HRESULT CCoKXOverlayHTML::PropsClassTargetGet(CComBSTR&, PropsOp, REFIID iid, void** out) {
  *out = nullptr;
  CComPtr<IUnknown> browser = BrowserPeek();
  if (!browser) return S_FALSE;
  return browser->QueryInterface(iid, out);
}

STDMETHODIMP CCoKXOverlayHTML::PropsSet(BSTR _bsPropName, BSTR _bsPropValue) {
  CoXMLNode* root = PropsRootGet().Get();
  if (!_bsPropName || !*_bsPropName) {
    if (_bsPropValue && *_bsPropValue) {
      XMLParse::NodeAttributesParse(root, _bsPropValue, nullptr, false, eKUT_Update, false);
      BrowserClose();
      m_placementChanged.store(true);
      m_optionsChanged.store(true);
      return S_OK;
    }
  } else if (InList(_bsPropName, kPlacementNames)) {
    m_placementChanged.store(true);
  } else if (IsBrowserOption(_bsPropName)) {
    BrowserClose();
    m_optionsChanged.store(true);
  }
  if (_bsPropName && *_bsPropName)
    XMLParse::NodeAttributeStringSet(root, _bsPropName, _bsPropValue ? _bsPropValue : u"");
  return IKPropsImpl::PropsSet(_bsPropName, _bsPropValue);
}

// --- the browser object ---------------------------------------------------------------

CComPtr<IUnknown> CCoKXOverlayHTML::BrowserPeek() {
  CritSecGuard g(m_holder.lock.Section());
  return m_holder.object;
}

bool CCoKXOverlayHTML::BrowserObjectHeld() { return BrowserPeek() != nullptr; }

void CCoKXOverlayHTML::HolderClose() { ExternalObjectClose(m_holder, 1000, true); }

HRESULT CCoKXOverlayHTML::BrowserObjectGetAs(bool create, REFIID iid, void** out) {
  *out = nullptr;
  CritSecGuard g(m_objectLock.Section());
  if (!BrowserPeek() && create) {
    // In the object server, made from this module, or in this process. With
    // no server installed (this system has none) the server road creates
    // the object here as well.
    const bool external = XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"external_process", true);
    m_holder.modulePath[0] = 0;
    if (external) ModuleFileNameGet(m_holder.modulePath, std::size(m_holder.modulePath));
    if (FAILED(ExternalObjectCreate(m_holder, CLSID_CoCEFObject, 5000, external))) return E_FAIL;
    CComPtr<IUnknown> created = BrowserPeek();
    if (!created) return E_FAIL;
    PropsCopyToObject(PropsRootGet().Get(), created);
    CComQIPtr<IKCallback> callback(created);
    if (callback) callback->OnEvent(0, nullptr, CComBSTR(u"_set_plugin_interface_"), nullptr, Identity());
    if (m_lastLoaded.Length() > 0) {
      CComQIPtr<IKXBrowser> browser(created);
      if (browser) browser->BrowserPageLoad(m_lastLoaded);
    }
  }
  CComPtr<IUnknown> browser = BrowserPeek();
  if (!browser) return E_UNEXPECTED;
  return browser->QueryInterface(iid, out);
}

// --- IKCallback ----------------------------------------------------------------------

STDMETHODIMP CCoKXOverlayHTML::OnEvent(LONGLONG _llCallbackUserData, BSTR _bsChannelID, BSTR _bsEventName,
                                       BSTR _bsEventParam, IUnknown* pEventObject) {
  const bool create = _bsEventName && std::u16string_view(_bsEventName) == u"_on_host_changed_";
  CComPtr<IKCallback> browser;
  if (FAILED(BrowserObjectGet(create, &browser)) || !browser) return S_FALSE;
  if (pEventObject && UnknownPtrIsEqualObject(pEventObject, browser))
    return ObjectEventFire(_bsChannelID, _bsEventName, _bsEventParam, Identity(), false);
  return browser->OnEvent(_llCallbackUserData, _bsChannelID, _bsEventName, _bsEventParam, pEventObject);
}

STDMETHODIMP CCoKXOverlayHTML::OnFrame(LONGLONG _llCallbackUserData, BSTR _bsChannelID, IUnknown* pMFrame) {
  CComPtr<IKCallback> browser;
  if (FAILED(BrowserObjectGet(false, &browser)) || !browser) return S_FALSE;
  return browser->OnFrame(_llCallbackUserData, _bsChannelID, pMFrame);
}

// --- IKXBrowser ----------------------------------------------------------------------

template <class F>
HRESULT CCoKXOverlayHTML::Deliver(bool createAlways, HRESULT noObject, F&& call) {
  HRESULT hr = noObject;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    CComPtr<IKXBrowser> browser;
    if (FAILED(BrowserObjectGet(createAlways || attempt > 1, &browser)) || !browser) return noObject;
    hr = call(browser.p);
    if (!IsConnectionLoss(hr)) return hr;
    CritSecGuard g(m_objectLock.Section());
    HolderClose();
  }
  return hr;
}

STDMETHODIMP CCoKXOverlayHTML::BrowserPageLoad(BSTR _bsURL) {
  {
    CritSecGuard g(m_objectLock.Section());
    m_requested = _bsURL;
  }
  GetControllingUnknown()->AddRef();  // the work item keeps the overlay alive
  if (!QueueUserWorkItem(&CCoKXOverlayHTML::PageLoadWork, this, WT_EXECUTEDEFAULT)) GetControllingUnknown()->Release();
  return S_OK;
}

DWORD WINAPI CCoKXOverlayHTML::PageLoadWork(LPVOID context) {
  auto* self = static_cast<CCoKXOverlayHTML*>(context);
  self->PageLoadRun();
  self->GetControllingUnknown()->Release();
  return 0;
}

void CCoKXOverlayHTML::PageLoadRun() {
  CritSecGuard g(m_objectLock.Section());
  const CComBSTR address = m_requested;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    CComPtr<IKXBrowser> browser;
    if (FAILED(BrowserObjectGet(true, &browser)) || !browser) return;
    const HRESULT hr = browser->BrowserPageLoad(address);
    if (IsConnectionLoss(hr)) {
      HolderClose();
      UsageEventPost(u"html_crashed", address, u"Feature", nullptr, nullptr, false);
      continue;
    }
    if (FAILED(hr)) {
      UsageEventPost(u"html_failed", address, u"Feature", nullptr, nullptr, false);
      return;
    }
    UsageEventPost(u"html_loaded", address, u"Feature", nullptr, nullptr, false);
    m_lastLoaded = address;
    return;
  }
}

STDMETHODIMP CCoKXOverlayHTML::BrowserHtmlDisplay(BSTR _bsHtml) {
  return Deliver(true, E_UNEXPECTED, [&](IKXBrowser* b) { return b->BrowserHtmlDisplay(_bsHtml); });
}
STDMETHODIMP CCoKXOverlayHTML::BrowserCSSSet(BSTR _bsCSS) {
  return Deliver(false, HRESULT_FROM_WIN32(kErrorEmpty), [&](IKXBrowser* b) { return b->BrowserCSSSet(_bsCSS); });
}
STDMETHODIMP CCoKXOverlayHTML::BrowserJavascriptExecute(BSTR _bsScript) {
  return Deliver(false, HRESULT_FROM_WIN32(kErrorEmpty),
                 [&](IKXBrowser* b) { return b->BrowserJavascriptExecute(_bsScript); });
}
STDMETHODIMP CCoKXOverlayHTML::BrowserCommand(eKXBrowserCommand _eCommand, BSTR _bsParams) {
  return Deliver(false, HRESULT_FROM_WIN32(kErrorEmpty),
                 [&](IKXBrowser* b) { return b->BrowserCommand(_eCommand, _bsParams); });
}
STDMETHODIMP CCoKXOverlayHTML::BrowserKeyEvent(const KX_KEY_EVENT* _pKeyEvent) {
  if (!_pKeyEvent) return E_INVALIDARG;
  return Deliver(false, S_FALSE, [&](IKXBrowser* b) { return b->BrowserKeyEvent(_pKeyEvent); });
}

bool CCoKXOverlayHTML::CropToolActive() {
  return XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"crop.via_rigth_button", false);
}

void CCoKXOverlayHTML::CropDrag(const KX_MOUSE_EVENT& m, bool up) {
  if (!up) {
    m_cropStart[0] = m.dblPosX;
    m_cropStart[1] = m.dblPosY;
    return;
  }
  m_cropEnd[0] = m.dblPosX;
  m_cropEnd[1] = m.dblPosY;
  const double sx = m_cropStart[0], sy = m_cropStart[1], ex = m_cropEnd[0], ey = m_cropEnd[1];
  if (!(std::fabs(ey - sy) > 0.1 && std::fabs(ex - sx) > 0.1)) return;
  CComPtr<IKXProps> browserProps;
  if (FAILED(BrowserObjectGet(false, &browserProps)) || !browserProps) return;
  const std::u16string crop = XMLParse::NodeAttributeStringGet(PropsRootGet().Get(), u"crop", u"");
  if (!crop.empty()) {
    PropsSet(CComBSTR(u"crop"), CComBSTR(u""));
    return;
  }
  // The drag spans the area between its two points, whichever way it went.
  const double left = std::min(sx, ex), right = std::max(sx, ex);
  const double top = std::min(sy, ey), bottom = std::max(sy, ey);
  char text[128];
  std::snprintf(text, sizeof text, "%.2f%%,%.2f%%,%.2f%%,%.2f%%", left * 100, top * 100, (1 - right) * 100,
                (1 - bottom) * 100);
  PropsSet(CComBSTR(u"crop"), CComBSTR(Widen(text).c_str()));
}

STDMETHODIMP CCoKXOverlayHTML::BrowserMouseClick(const KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons,
                                                 INT _bMouseUp, INT _nClickCount) {
  if (!_pMouseProps) return E_INVALIDARG;
  KX_MOUSE_EVENT mapped;
  if (!m_placement.PointMap(*_pMouseProps, &mapped)) return S_FALSE;
  if (_eMouseButtons == eKXMB_Right && CropToolActive()) {
    CropDrag(mapped, _bMouseUp != 0);
    return S_OK;
  }
  return Deliver(false, S_FALSE,
                 [&](IKXBrowser* b) { return b->BrowserMouseClick(&mapped, _eMouseButtons, _bMouseUp, _nClickCount); });
}

STDMETHODIMP CCoKXOverlayHTML::BrowserMouseMove(const KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) {
  if (!_pMouseProps) return E_INVALIDARG;
  KX_MOUSE_EVENT mapped;
  if (!m_placement.PointMap(*_pMouseProps, &mapped)) return S_FALSE;
  if ((_pMouseProps->eFlags & eKXEF_RIGHT_MOUSE_BUTTON) && CropToolActive()) return S_FALSE;
  return Deliver(false, S_FALSE, [&](IKXBrowser* b) { return b->BrowserMouseMove(&mapped, _bMouseLeave); });
}

STDMETHODIMP CCoKXOverlayHTML::BrowserMouseWheel(const KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) {
  if (!_pMouseProps) return E_INVALIDARG;
  KX_MOUSE_EVENT mapped;
  if (!m_placement.PointMap(*_pMouseProps, &mapped)) return S_FALSE;
  return Deliver(false, S_FALSE, [&](IKXBrowser* b) { return b->BrowserMouseWheel(&mapped, _nDeltaX, _nDeltaY); });
}

STDMETHODIMP CCoKXOverlayHTML::BrowserClose() {
  RunningObjectRegister(false);
  CritSecGuard g(m_objectLock.Section());
  CComPtr<IUnknown> browser = BrowserPeek();
  if (!browser) return S_FALSE;
  CComQIPtr<IKCallback> callback(browser);
  if (callback) callback->OnEvent(0, nullptr, CComBSTR(u"_set_plugin_interface_"), nullptr, nullptr);
  CComQIPtr<IKXBrowser> control(browser);
  if (control) control->BrowserClose();
  HolderClose();
  return S_OK;
}

// --- running-object table -------------------------------------------------------------

std::u16string CCoKXOverlayHTML::RunningObjectNameMake() {
  std::u16string name = XMLParse::NodeAttributeStringGet(PropsRootGet().Get(), u"external_access.prefix", u"");
  char tail[64];
  std::snprintf(tail, sizeof tail, "Korvane_KSender [PID=0x%08X, Ptr=0x%08X]", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(Identity())));
  return name + Widen(tail);
}

HRESULT CCoKXOverlayHTML::RunningObjectRegister(bool doRegister) {
  CritSecGuard g(m_rotLock.Section());
  CComPtr<IRunningObjectTable> table;
  if (!doRegister) {
    const DWORD cookie = m_rotCookie.exchange(0);
    if (cookie != 0 && SUCCEEDED(GetRunningObjectTable(0, &table))) table->Revoke(cookie);
    return S_OK;
  }
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  if (const DWORD old = m_rotCookie.exchange(0)) table->Revoke(old);
  m_rotName = RunningObjectNameMake();
  CComPtr<IMoniker> moniker;
  hr = CreateItemMoniker(u"!", m_rotName.c_str(), &moniker);
  if (FAILED(hr)) return hr;
  // Kept alive by the table; never open to any client.
  DWORD cookie = 0;
  hr = table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, Identity(), moniker, &cookie);
  if (FAILED(hr)) return hr;
  m_rotCookie.store(cookie);
  return S_OK;
}

// --- the frame path -------------------------------------------------------------------

HRESULT CCoKXOverlayHTML::BrowserSourceTryGet(IKXSource** source) {
  if (!m_objectLock.TryLock()) return HRESULT_FROM_WIN32(ERROR_BUSY);
  HRESULT hr = HRESULT_FROM_WIN32(kErrorEmpty);
  CComPtr<IUnknown> browser = BrowserPeek();
  if (browser) {
    hr = browser->QueryInterface(__uuidof(IKXSource), reinterpret_cast<void**>(source));
  } else if (m_optionsChanged.load()) {
    GetControllingUnknown()->AddRef();  // the work item keeps the overlay alive
    if (!QueueUserWorkItem(&CCoKXOverlayHTML::CreateWork, this, WT_EXECUTEDEFAULT))
      GetControllingUnknown()->Release();
  }
  m_objectLock.Unlock();
  return hr;
}

DWORD WINAPI CCoKXOverlayHTML::CreateWork(LPVOID context) {
  auto* self = static_cast<CCoKXOverlayHTML*>(context);
  {
    CComPtr<IKXBrowser> browser;
    self->BrowserObjectGet(true, &browser);
  }
  self->GetControllingUnknown()->Release();
  return 0;
}

STDMETHODIMP CCoKXOverlayHTML::ProcessFrame(IKXFrame* _pFrameIn, IKXFrame** _ppFrameOut, INT*, BSTR _bsPropsList) {
  CoXMLNode* root = PropsRootGet().Get();
  // 1. Announce the overlay while it processes frames.
  if (XMLParse::NodeAttributeBoolGet(root, u"register_object", true) && RunningObjectCookie() == 0)
    RunningObjectRegister(true);
  // 2. The input, usable in this process.
  if (!_pFrameIn) return S_FALSE;
  CComPtr<IKXFrame> input(_pFrameIn);
  FrameMakeLocalInPlace(input, false);
  if (!input) input = _pFrameIn;
  // 4. The browser's frame source, never waited for.
  CComPtr<IKXSource> source;
  if (BrowserSourceTryGet(&source) != S_OK || !source) return S_FALSE;
  // 5. Browser options changed since the browser object was built.
  if (m_optionsChanged.exchange(false)) PropsCopyToObject(root, source);
  // 6. Placement and the wanted page format.
  const K_AV_PROPS props = KXFrameAVPropsGet(input);
  m_placement.Update(props.vidProps, root, m_placementChanged);
  const RECT rect = m_placement.RectGet();
  K_AV_PROPS wanted = props;
  // Edges may lie anywhere in the 32-bit range: sizes are taken in 64 bits.
  const int64_t rectWidth = int64_t{rect.right} - rect.left, rectHeight = int64_t{rect.bottom} - rect.top;
  if (rectWidth > 0 && rectHeight > 0) {
    wanted.vidProps.eVideoFormat = eKVF_Custom;
    wanted.vidProps.nWidth = static_cast<INT32>(std::min<int64_t>(rectWidth, INT32_MAX));
    const INT32 h = static_cast<INT32>(std::min<int64_t>(rectHeight, INT32_MAX));
    wanted.vidProps.nHeight = props.vidProps.nHeight < 0 ? -h : h;
  }
  // 7. Options of this call.
  bool preview = false;
  if (_bsPropsList && *_bsPropsList) {
    XMLNodePtr options(u"options", nullptr, nullptr);
    XMLParse::NodeAttributesParse(options.Get(), _bsPropsList, nullptr, false, eKUT_Update, false);
    preview = XMLParse::NodeAttributeBoolGet(options.Get(), u"preview", false);
  }
  const bool onGpu = FrameGPUTypeGet(input) != 0;
  // 8. The page's frame: the newest one, or the kept one for a preview.
  CComPtr<IKXFrame> page;
  page.Attach(m_lastFrame.AtomicPtrGet());
  if (!page || !preview) {
    const K_TIME time = KXFrameTimeGet(input);
    XMLNodePtr hints(u"hints", nullptr, nullptr);
    char number[32];
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(time.rtStartTime));
    XMLParse::NodeAttributeStringSet(hints.Get(), u"tS", Widen(number).c_str());
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(time.rtEndTime));
    XMLParse::NodeAttributeStringSet(hints.Get(), u"tE", Widen(number).c_str());
    XMLParse::NodeAttributeIntSet(hints.Get(), u"flags", static_cast<int32_t>(time.eFFlags));
    OLECHAR tc[64] = {};
    TimecodeToString(time.tcFrame, tc, -1);
    XMLParse::NodeAttributeStringSet(hints.Get(), u"TC", tc);
    XMLParse::NodeAttributeBoolSet(hints.Get(), u"GPU", onGpu);
    CComBSTR hintText;
    XMLParse::NodeAttributesSave(hints.Get(), &hintText);
    if (onGpu) wanted.vidProps.fccType = eKXCC_Default;
    page.Release();
    const HRESULT hr = source->KXSourceFrameGetConverted(&wanted, kFramePullWait, &page, hintText);
    if (FAILED(hr) || !page) return S_FALSE;
    FrameMakeLocalInPlace(page, false);
    m_lastFrame.AtomicPtrAssign(page);
  }
  // 9. An input without a picture: the page becomes the picture, the
  // input's audio, time and named items stay.
  INT videoBytes = 0;
  BYTE* video = nullptr;
  input->KXVideoGetBytes(&videoBytes, &video);
  if ((videoBytes == 0 || !video) && !onGpu) {
    if (!_ppFrameOut) return S_FALSE;
    CComPtr<IKXFrame> result;
    HRESULT hr = page->KXClone(&result, eKFC_Video, wanted.vidProps.fccType);
    if (FAILED(hr) || !result) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    FramePictureStraighten(result, PictureIsPremultiplied(page));
    FrameAudioAndItemsCopy(input, result);
    return result->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(_ppFrameOut));
  }
  // 11. The output: a copy of the input, or the input itself.
  CComPtr<IKXFrame> output;
  if (_ppFrameOut) {
    CComPtr<IKFrame> copy;
    FrameCloneViaFactory(input, &copy, eKFC_Full, eKXCC_Default);
    if (copy) copy->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&output));
  } else {
    output = input;
  }
  if (!output) return E_OUTOFMEMORY;
  // 12-15. The blend at the rectangle with the opacity (clamped to 0..1).
  const KX_RECT dest{static_cast<double>(rect.left), static_cast<double>(rect.top), static_cast<double>(rectWidth),
                     static_cast<double>(rectHeight), eKXRT_Absolute};
  const double opacity = std::clamp(NodeAttributeRelativeGet(root, u"dst.alpha", 1.0, 1.0), 0.0, 1.0);
  // A picture the blend cannot read (it answers a failure before touching
  // it) passes unchanged, without a border either.
  if (FAILED(output->KXOverlayRect(page, nullptr, &dest, eKXOF_NoScale, opacity, nullptr,
                                   CComBSTR(m_audioBufferName))))
    return S_FALSE;
  // 16. The border around the rectangle.
  const INT32 borderWidth = XMLParse::NodeAttributeIntGet(root, u"dst.border_width", 0);
  if (borderWidth > 0) {
    const uint32_t colour = XMLParse::NodeAttributeColorGet(root, u"dst.border_color", 0xFFFFFFFFu);
    FrameBorderDraw(output, rect, borderWidth, colour);
  }
  // 17. The result.
  if (_ppFrameOut) return output->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(_ppFrameOut));
  return S_OK;
}

}  // namespace overlay
