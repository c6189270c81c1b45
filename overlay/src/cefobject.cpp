#include "cefobject.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <proptree/timecode.h>
#include <proptree/xmltext.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <typelib/composer.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "overlay.h"
#include "pagescript.h"

namespace overlay {

namespace {

std::string Narrow(const OLECHAR* s) { return s ? caldre::Utf16ToUtf8(s) : std::string(); }

// The folder of the module this code is in, with its trailing "/".
std::string ModuleFolder() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModuleFolder), &module);
  OLECHAR path[4096] = {};
  const DWORD n = GetModuleFileNameW(module, path, 4096);
  std::string folder = caldre::Utf16ToUtf8(std::u16string_view(path, n));
  const size_t slash = folder.find_last_of('/');
  if (slash == std::string::npos) return {};
  folder.resize(slash + 1);
  // Without ".." and links, as the page engine writes addresses.
  if (char* real = realpath(folder.c_str(), nullptr)) {
    folder = std::string(real) + "/";
    std::free(real);
  }
  return folder;
}

int64_t WriteTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

constexpr HRESULT kNoConverterResult = static_cast<HRESULT>(0x80040203);

}  // namespace

// --- registration and life ---------------------------------------------------------------

HRESULT CCoCEFObject::FinalConstruct() {
  CComPtr<IUnknown> marshaler;
  const HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
  if (FAILED(hr)) return hr;
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  RegisteredDefaultsLoad(kOverlayRegistryKey);
  return S_OK;
}

void CCoCEFObject::FinalRelease() {
  BrowserClose();
  {
    SRWGuard g(&m_clientLock, true);
    m_client.Release();
  }
  {
    SRWGuard g(&m_hostLock, true);
    m_host.Release();
  }
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler.Release();
}

HRESULT WINAPI CCoCEFObject::MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
  auto* self = static_cast<CCoCEFObject*>(pv);
  *ppv = nullptr;
  CritSecGuard g(self->m_marshalerLock.Section());
  if (!self->m_marshaler) return E_NOINTERFACE;
  return self->m_marshaler->QueryInterface(riid, ppv);
}

// --- the handler ---------------------------------------------------------------------------

std::shared_ptr<KCefHandler> CCoCEFObject::HandlerPeek() {
  SRWGuard g(&m_handlerLock, false);
  return m_handler;
}

std::shared_ptr<KCefHandler> CCoCEFObject::HandlerGet() {
  if (auto handler = HandlerPeek()) return handler;
  CritSecGuard g(m_objectLock.Section());
  if (auto handler = HandlerPeek()) return handler;
  auto link = std::make_shared<OwnerLink>(this);
  auto handler = std::make_shared<KCefHandler>(PropsRootGet(), link, ModuleFolder());
  std::string error;
  if (!handler->Start(&error)) {
    link->Detach();
    return nullptr;
  }
  SRWGuard w(&m_handlerLock, true);
  m_handler = handler;
  return handler;
}

void CCoCEFObject::EventRaise(const std::u16string& channel, const std::u16string& event,
                              const std::u16string& parameter) {
  CComPtr<IKCallback> client;
  {
    SRWGuard g(&m_clientLock, false);
    client = m_client;
  }
  if (!client) return;
  client->OnEvent(0, CComBSTR(channel.c_str()), CComBSTR(event.c_str()), CComBSTR(parameter.c_str()), Identity());
}

// --- IKXBrowser ------------------------------------------------------------------------------

STDMETHODIMP CCoCEFObject::BrowserPageLoad(BSTR _bsFilenameOrUrl) {
  if (!_bsFilenameOrUrl || !*_bsFilenameOrUrl) return E_INVALIDARG;
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  std::string text = Narrow(_bsFilenameOrUrl);
  // The path is tested as given: a file name with blanks is still a file.
  const Location where = LocationClassify(text);
  if (where.file && text[0] != '/') {
    if (char* full = realpath(text.c_str(), nullptr)) {
      text = full;
      std::free(full);
    }
  }
  const std::string extension = FileExtensionGet(text);
  if (extension == ".css")
    return handler->ScriptRun(StyleSheetScript(StyleSheetAddress(text, where.file ? SheetKind::File : SheetKind::Address)));
  if (extension == ".js") return handler->ScriptRun(ScriptElementScript(where.file ? FileUri(text) : text));
  if (where.file && !where.folder) {
    FileWatchArm(text);
  } else {
    FileWatchArm({});
  }
  if (where.file) {
    handler->PageNavigate(text, KCefHandler::NavigateKind::File);
  } else {
    // An address keeps what it says; blanks are written as "%20".
    std::string address;
    for (char c : text) address += c == ' ' ? std::string("%20") : std::string(1, c);
    handler->PageNavigate(address, KCefHandler::NavigateKind::Address);
  }
  return S_OK;
}

STDMETHODIMP CCoCEFObject::BrowserHtmlDisplay(BSTR _bsHTMLAsString) {
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  handler->PageNavigate(Narrow(_bsHTMLAsString), KCefHandler::NavigateKind::Html);
  FileWatchArm({});
  return S_OK;
}

STDMETHODIMP CCoCEFObject::BrowserCSSSet(BSTR _bsCSSAsString) {
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->ScriptRun(StyleSheetScript(StyleSheetAddress(Narrow(_bsCSSAsString), SheetKind::Text)));
}

STDMETHODIMP CCoCEFObject::BrowserJavascriptExecute(BSTR _bsJScriptAsString) {
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  handler->ScriptRun(Narrow(_bsJScriptAsString));
  return S_OK;
}

STDMETHODIMP CCoCEFObject::BrowserClose() {
  std::shared_ptr<KCefHandler> handler;
  {
    CritSecGuard g(m_objectLock.Section());
    SRWGuard w(&m_handlerLock, true);
    handler.swap(m_handler);
  }
  if (!handler) return S_FALSE;
  handler->Close();
  return S_OK;
}

STDMETHODIMP CCoCEFObject::BrowserCommand(eKXBrowserCommand _eCommand, BSTR) {
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->Command(_eCommand);
}

STDMETHODIMP CCoCEFObject::BrowserMouseClick(const KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons,
                                             INT _bMouseUp, INT _nClickCount) {
  if (!_pMouseProps) return E_INVALIDARG;
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->MouseClick(*_pMouseProps, _eMouseButtons, _bMouseUp != 0, _nClickCount);
}

STDMETHODIMP CCoCEFObject::BrowserMouseMove(const KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) {
  if (!_pMouseProps) return E_INVALIDARG;
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->MouseMove(*_pMouseProps, _bMouseLeave != 0);
}

STDMETHODIMP CCoCEFObject::BrowserMouseWheel(const KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) {
  if (!_pMouseProps) return E_INVALIDARG;
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->MouseWheel(*_pMouseProps, _nDeltaX, _nDeltaY);
}

STDMETHODIMP CCoCEFObject::BrowserKeyEvent(const KX_KEY_EVENT* _pKeyEvent) {
  if (!_pKeyEvent) return E_INVALIDARG;
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->Key(*_pKeyEvent);
}

// --- properties -------------------------------------------------------------------------------

STDMETHODIMP CCoCEFObject::PropsGet(BSTR _bsPropName, BSTR* _pbsPropValue) {
  if (_bsPropName && _pbsPropValue) {
    if (_wcsicmp(_bsPropName, u"current_url") == 0) {
      // The page's address; none before a page exists and while HTML text shows.
      std::string uri;
      if (auto handler = HandlerPeek()) {
        uri = handler->Uri();
        if (uri == handler->DummyUri()) uri.clear();
      }
      *_pbsPropValue = CComBSTR(caldre::Utf8ToUtf16(uri).c_str()).Detach();
      return S_OK;
    }
    if (_wcsicmp(_bsPropName, u"load_progress") == 0 && HandlerPeek()) {
      *_pbsPropValue = nullptr;
      return S_FALSE;
    }
  }
  return IKPropsImpl::PropsGet(_bsPropName, _pbsPropValue);
}

HRESULT CCoCEFObject::PropsClassTargetGet(CComBSTR& name, PropsOp, REFIID iid, void** out) {
  *out = nullptr;
  if (!name.m_str || _wcsnicmp(name.m_str, u"host::", 6) != 0) return S_FALSE;
  CComPtr<IUnknown> host;
  {
    SRWGuard g(&m_hostLock, false);
    host = m_host;
  }
  if (!host) return S_FALSE;
  CComPtr<IKItem> item;
  HostRoute route;
  if (CComQIPtr<IKPlaylist> playlist = host) {
    route = HostRouteParse(name.m_str, true);
    DOUBLE offset = 0;
    CComBSTR path;
    if (route.kind == HostRoute::Kind::Current || route.kind == HostRoute::Kind::Next)
      playlist->PlaylistGetByIndex(route.kind == HostRoute::Kind::Current ? -1 : -2, &offset, &path, &item);
    else if (route.kind == HostRoute::Kind::Background)
      playlist->PlaylistBackgroundGet(&path, &item);
  }
  if (route.kind == HostRoute::Kind::None) {
    if (CComQIPtr<IKStreams> streams = host) {
      route = HostRouteParse(name.m_str, false);
      CComBSTR id;
      if (route.kind == HostRoute::Kind::Stream)
        streams->StreamsGetByIndex(static_cast<INT>(route.index), &id, &item);
      else if (route.kind == HostRoute::Kind::Background)
        streams->StreamsBackgroundGet(&id, &item);
    }
  }
  if (!item) return S_FALSE;
  CComPtr<IUnknown> target;
  if (FAILED(item->QueryInterface(iid, reinterpret_cast<void**>(&target))) || !target) return S_FALSE;
  name = route.rest.c_str();
  *out = target.Detach();
  return S_OK;
}

HRESULT CCoCEFObject::PropsChangedHandler(const OLECHAR* name, const OLECHAR*) {
  if (auto handler = HandlerPeek()) handler->TransparencyPropChanged(name);
  return S_OK;
}

// --- IKXSource ----------------------------------------------------------------------------------

STDMETHODIMP CCoCEFObject::KXSourceFormatGet(K_AV_PROPS* pAVProps) {
  if (!pAVProps) return E_POINTER;
  K_VID_PROPS& v = pAVProps->vidProps;
  v = K_VID_PROPS{};
  v.fccType = eKXCC_ARGB32;
  v.nWidth = 1920;
  v.nHeight = -1080;
  v.dblRate = 30.0;
  VidPropsComplete(&v, true);
  return S_OK;
}

STDMETHODIMP CCoCEFObject::KXSourceFrameGet(LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(nullptr, llMaxWait, ppFrame, bsPropsList);
}
STDMETHODIMP CCoCEFObject::KXSourceFrameGetConverted(const K_AV_PROPS* pAVProps, LONGLONG llMaxWait,
                                                     IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(pAVProps, llMaxWait, ppFrame, bsPropsList);
}
STDMETHODIMP CCoCEFObject::KXSourceFrameGetByTime(double, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(nullptr, llMaxWait, ppFrame, bsPropsList);
}
STDMETHODIMP CCoCEFObject::KXSourceFrameGetByIndex(INT, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(nullptr, llMaxWait, ppFrame, bsPropsList);
}
STDMETHODIMP CCoCEFObject::KXSourceFrameGetConvertedByTime(const K_AV_PROPS* pAVProps, double, LONGLONG llMaxWait,
                                                           IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(pAVProps, llMaxWait, ppFrame, bsPropsList);
}
STDMETHODIMP CCoCEFObject::KXSourceFrameGetConvertedByIndex(const K_AV_PROPS* pAVProps, INT, LONGLONG llMaxWait,
                                                            IKXFrame** ppFrame, BSTR bsPropsList) {
  return SourceFrameGet(pAVProps, llMaxWait, ppFrame, bsPropsList);
}

HRESULT CCoCEFObject::SourceFrameGet(const K_AV_PROPS* format, LONGLONG maxWait, IKXFrame** out, BSTR hintText) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // 1. The hints and the output time.
  XMLNodePtr hints(u"props", nullptr, nullptr);
  if (hintText && *hintText) XMLParse::NodeAttributesParse(hints.Get(), hintText, nullptr, false, eKUT_Update, false);
  K_TIME time{};
  time.rtStartTime = _wtoi64(XMLParse::NodeAttributeStringGet(hints.Get(), u"tS", u"0").c_str());
  time.rtEndTime = _wtoi64(XMLParse::NodeAttributeStringGet(hints.Get(), u"tE", u"0").c_str());
  time.eFFlags = static_cast<eKFrameFlags>(XMLParse::NodeAttributeIntGet(hints.Get(), u"flags", 0));
  const std::u16string tc = XMLParse::NodeAttributeStringGet(hints.Get(), u"TC", u"");
  if (!tc.empty()) time.tcFrame = TimecodeFromString(tc.c_str(), format && format->vidProps.dblRate > 0 ? format->vidProps.dblRate : 30.0, -1);
  // 2. The newest frame, tried until the wait is over.
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  FileWatchCheck(*handler);
  if (maxWait < 0) maxWait = 10000000;
  const auto start = std::chrono::steady_clock::now();
  CComPtr<IKXFrame> frame;
  for (;;) {
    const LONGLONG spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() * 10;
    if (handler->GetFrame(&frame, format, &time, std::max<LONGLONG>(0, maxWait - spent))) break;
    if (std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() * 10 >= maxWait)
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // 3. As painted, or in the wanted size (the frame's own pixel format).
  if (format) {
    const K_AV_PROPS have = KXFrameAVPropsGet(frame);
    K_AV_PROPS target = *format;
    target.vidProps.fccType = have.vidProps.fccType;
    target.vidProps.nRowBytes = 0;
    target.vidProps.dblRate = 0.0;
    target.vidProps.eScaleType = eKST_IgnoreAR;
    if (!VideoPropsEqual(&have.vidProps, &target.vidProps, 1, 0) && FrameGPUTypeGet(frame) == 0) {
      // 4. Through the runtime's converter, made once per object.
      CComPtr<IKXConverter> converter;
      {
        std::lock_guard<std::mutex> g(m_converterLock);
        if (!m_converter)
          CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_ALL, __uuidof(IKXConverter),
                           reinterpret_cast<void**>(&m_converter));
        converter = m_converter;
      }
      if (converter) {
        bool haveQuality = false;
        const std::u16string quality =
            XMLParse::NodeAttributeStringGet(PropsRootGet().Get(), u"scaling_quality", u"", &haveQuality);
        if (haveQuality) XMLParse::NodeAttributeStringSet(hints.Get(), u"scaling_quality", quality.c_str());
        bool haveAsync = false;
        const std::u16string asyncId = XMLParse::NodeAttributeStringGet(hints.Get(), u"async_id", u"", &haveAsync);
        std::u16string settings;
        XMLParse::NodeAttributesSave(hints.Get(), &settings);
        if (haveAsync) settings += u" async=true";
        CComPtr<IKXFrame> result;
        INT rest = 0;
        const HRESULT hr = converter->ConverterConvert(haveAsync ? CComBSTR(asyncId.c_str()) : CComBSTR(), frame,
                                                       &target, &result, &rest, CComBSTR(settings.c_str()));
        if (FAILED(hr)) return hr;
        if (!result) return kNoConverterResult;
        frame = result;
      }
    }
  }
  *out = frame.Detach();
  return S_OK;
}

// --- the page file watch -------------------------------------------------------------------------

void CCoCEFObject::FileWatchArm(const std::string& path) {
  std::lock_guard<std::mutex> g(m_watchLock);
  m_watchState = path.empty() ? -1 : 0;
  m_watchTime = 0;
  m_watchPath = path;
}

void CCoCEFObject::FileWatchCheck(KCefHandler& handler) {
  std::string reload;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    if (m_watchState < 0 || ++m_watchState <= 30) return;
    m_watchState = 0;
    const int64_t t = WriteTime(m_watchPath);
    if (t < 0) return;  // looked at again 31 pulls later
    if (m_watchTime != 0 && t != m_watchTime) reload = m_watchPath;
    m_watchTime = t;
  }
  if (!reload.empty()) handler.PageNavigate(reload, KCefHandler::NavigateKind::File);
}

// --- IKCallback ---------------------------------------------------------------------------------------

STDMETHODIMP CCoCEFObject::OnEvent(LONGLONG, BSTR _bsChannelID, BSTR _bsEventName, BSTR _bsEventParam,
                                   IUnknown* pEventObject) {
  const std::u16string_view event = _bsEventName ? _bsEventName : u"";
  if (event == u"_on_host_changed_") {
    {
      SRWGuard g(&m_hostLock, true);
      m_host = pEventObject;
    }
    if (!pEventObject) BrowserClose();
    return S_OK;
  }
  if (event == u"_set_plugin_interface_") {
    CComQIPtr<IKCallback> client(pEventObject);
    SRWGuard g(&m_clientLock, true);
    m_client = client;
    return S_OK;
  }
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  CComBSTR objectName;
  if (CComQIPtr<IKFile> file = pEventObject) file->FileNameGet(&objectName);
  else if (CComQIPtr<IKObject> object = pEventObject) object->ObjectNameGet(&objectName);
  return handler->PageEventCall(Narrow(_bsChannelID), Narrow(_bsEventName), Narrow(_bsEventParam),
                                Narrow(objectName.m_str));
}

STDMETHODIMP CCoCEFObject::OnFrame(LONGLONG, BSTR _bsChannelID, IUnknown* pMFrame) {
  auto handler = HandlerGet();
  if (!handler) return E_NOINTERFACE;
  return handler->PageImageOffer(Narrow(_bsChannelID), pMFrame);
}

}  // namespace overlay
