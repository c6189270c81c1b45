#include "component.h"

#include <cstdio>

#include <audio/wasapi.h>
#include <proptree/nodepath.h>
#include <proptree/regconfig.h>
#include <proptree/schema.h>
#include <proptree/services.h>

namespace caldre::capwin {

namespace {

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

constexpr OLECHAR kFollow[] = u"capture.follow_window_by_handle";
constexpr OLECHAR kMouseHelp[] =
    u"Show mouse cursor on screen capture frame. Values: show, hide, hide_inactive(<timeout>). Mouse will be hidden "
    u"if it is inactive after <timeout> milliseconds elapsed.";
constexpr OLECHAR kHighlightHelp[] =
    u"Show mouse highlight on screen capture frame. Values: show, hide, hide_inactive(<timeout>). Mouse will be "
    u"hidden if it is inactive after <timeout> milliseconds elapsed.";
constexpr OLECHAR kFpsHelp[] =
    u"FPS value (for high values frames can be duplicated on low performance machines). Valid FPS are in range "
    u"[2.0;60.0], otherwise default 30.0 FPS is used.";
constexpr OLECHAR kFrameSizeHelp[] =
    u"Size of captured frame. Valid values: 1. \"<width>x<height>\": valid range is from 200\u00f5150 to 7680x4800. "
    u"Default is 1920x1080. 2. \"screen\": frame size will be set to screen size. 3. \"area\": to captured area size.";

void OptionsDefine(XMLParse::CoXMLNode* node, const OLECHAR* name, const std::vector<std::u16string>& values,
                   const std::vector<std::u16string>& texts, bool fixed, const OLECHAR* help) {
  XMLParse::PropsInfoDefine(node, name, values, &texts, fixed);
  XMLParse::XMLNodePtr entry = XMLParse::AttributeSchemaFind(node, name, false);
  if (entry) entry->NodeTextSet(help);
}

}  // namespace

std::u16string WindowOptionValue(uint32_t window) {
  char text[32];
  std::snprintf(text, sizeof text, "%#x", window);
  return Widen(text);
}

std::u16string WindowOptionText(const capture::CapturableWindow& w) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " PID = %#x HWND = %#x]", w.process, w.window);
  std::u16string text = w.title + u" [" + w.executable + Widen(numbers);
  if (text.size() > 511) text.resize(511);
  return text;
}

void CapturePropsDefaults(XMLParse::CoXMLNode* node) {
  using namespace XMLParse;
  NodeAttributeStringSet(node, kFollow, u"none");
  // X11 pictures never carry the cursor: the device always draws its own.
  NodeAttributeStringSet(node, u"capture.show_mouse", u"show");
  NodeAttributeBoolSet(node, u"capture.show_clicks", true);
  NodeAttributeStringSet(node, u"capture.highlight_mouse", u"show");
  NodeAttributeColorSet(node, u"capture.highlight_mouse_color", 0x8800FFFFu);
  NodeAttributeDoubleSet(node, u"capture.focus_change_speed", 0.2);
  NodeAttributeStringSet(node, u"capture.memory_format", u"HDYC");
  NodeAttributeDoubleSet(node, u"capture.fps_limit", 30.0);
  NodeAttributeStringSet(node, u"capture.frame_size", u"1920x1080");
  NodeAttributeBoolSet(node, u"capture.show_keypresses", false);
  NodeAttributeDoubleSet(node, u"capture.keypress_text_size", 1.0);
  NodeAttributeColorSet(node, u"capture.background_color", 0xAA000000u);
  NodeAttributeStringSet(node, u"capture.aspect_ratio", u"frame");
  NodeAttributeStringSet(node, u"capture.sampler_type", u"linear");
  NodeAttributeStringSet(node, u"capture.audio_device", u"default");
  NodeAttributeBoolSet(node, u"timecode.print", false);
  NodeAttributeIntSet(node, u"capture.no_frame_max_count", 100);
  NodeAttributeIntSet(node, u"capture.audio_sample_rate", 48000);
  NodeAttributeIntSet(node, u"capture.audio_bit_depth", 16);
}

void CapturePropsSchema(XMLParse::CoXMLNode* node, const std::vector<std::u16string>& audioDevices) {
  using XMLParse::PropsTypeDefine;
  OptionsDefine(node, kFollow, {u"none"}, {u"None"}, false, u"Capture window by handle");
  PropsTypeDefine(node, u"capture.show_mouse", u"string", kMouseHelp);
  PropsTypeDefine(node, u"capture.show_clicks", u"bool", u"Show mouse clicks on screen capture frame");
  PropsTypeDefine(node, u"capture.highlight_mouse", u"string", kHighlightHelp);
  PropsTypeDefine(node, u"capture.highlight_mouse_color", u"color", u"Color of mouse highlight");
  PropsTypeDefine(node, u"capture.focus_change_speed", u"float",
                  u"Speed of focus changing in fraction per frame (from 0.1 to 1.0)");
  OptionsDefine(node, u"capture.memory_format", {u"HDYC", u"ARGB"},
                {u"Faster capturing but slightly less quality", u"Slower capturing but slightly better quality"}, true,
                u"Pixel memory format for hardware mode");
  PropsTypeDefine(node, u"capture.fps_limit", u"float", kFpsHelp);
  PropsTypeDefine(node, u"capture.frame_size", u"string", kFrameSizeHelp);
  PropsTypeDefine(node, u"capture.show_keypresses", u"bool", u"Show key presses");
  PropsTypeDefine(node, u"capture.keypress_text_size", u"float", u"Size of keypress info text (from 0.5 to 2.0)");
  // The stored background colour is kept (it is not put back to the
  // default here).
  PropsTypeDefine(node, u"capture.background_color", u"color", u"Background color");
  OptionsDefine(node, u"capture.aspect_ratio", {u"stretch", u"keep", u"frame"},
                {u"Stretch to frame", u"Use screen aspect ratio", u"Use frame aspect ratio"}, true,
                u"Aspect ratio mode");
  OptionsDefine(node, u"capture.sampler_type", {u"point", u"linear", u"anisotropic"},
                {u"Point sampler used. Recommended for precise capturing of full screen when frame size is equal to "
                 u"screen resolution",
                 u"Linear mode for good scaling", u""},
                true, u"Type of sampler for hardware rendering.");
  std::vector<std::u16string> devices{u"none"};
  devices.insert(devices.end(), audioDevices.begin(), audioDevices.end());
  OptionsDefine(node, u"capture.audio_device", devices, devices, true, u"Audio device for capturing sound");
  PropsTypeDefine(node, u"timecode.print", u"bool", u"Enable timecode overlay");
}

void WindowOptionsDefine(XMLParse::CoXMLNode* node, const std::vector<capture::CapturableWindow>& windows) {
  std::vector<std::u16string> values{u"none"}, texts{u"None"};
  for (const capture::CapturableWindow& w : windows) {
    values.push_back(WindowOptionValue(w.window));
    texts.push_back(WindowOptionText(w));
  }
  OptionsDefine(node, kFollow, values, texts, false, u"Input line selector (demo)");
}

// --- the component ---------------------------------------------------------------

CoKXCaptureWindows::CoKXCaptureWindows() {
  XMLParse::XMLNodePtr root = PropsNodeGet();
  CapturePropsDefaults(root.Get());
}

HRESULT CoKXCaptureWindows::FinalConstruct() {
  // The display must offer Composite, DAMAGE and XFixes (E_NOINTERFACE
  // otherwise); a display that does not answer fails creation in bounded
  // time with the connection's error.
  std::unique_ptr<capture::WindowCapture> capture;
  HRESULT hr = capture::WindowCapture::Create(nullptr, kDisplayTimeoutMs, &capture);
  if (FAILED(hr)) return hr;

  CComPtr<IUnknown> marshaler;
  hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
  if (FAILED(hr)) return hr;
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  XMLParse::XMLNodePtr root = PropsNodeGet();
  XMLParse::LoadFromRegistry(root.Get(), HKEY_CURRENT_USER, kSettingsKey, true, false);
  std::vector<std::u16string> audio;
  KAudioWASAPI::DeviceNamesGet(eWS_Loopback, audio);
  CapturePropsSchema(root.Get(), audio);

  CComPtr<KCaptureWindows> device(new KCaptureWindows(std::move(capture)));
  device->CapturePropsSet(root);
  DeviceListAdd(device);
  if (DeviceListCount() < 1) return static_cast<HRESULT>(0x80040275L);
  CaptureSelectFirst();
  KXEventsOpen();
  return S_OK;
}

void CoKXCaptureWindows::FinalRelease() {
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler.Release();
  }
  KXEventsClose();
  CaptureObjectDestroy();
}

HRESULT WINAPI CoKXCaptureWindows::MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
  auto* self = static_cast<CoKXCaptureWindows*>(pv);
  *ppv = nullptr;
  CritSecGuard g(self->m_marshalerLock.Section());
  if (!self->m_marshaler) return E_NOINTERFACE;
  return self->m_marshaler->QueryInterface(riid, ppv);
}

HRESULT CoKXCaptureWindows::WindowOptionsRebuild() {
  std::vector<capture::CapturableWindow> windows;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    if (!m_listConnection || m_listConnection->Broken()) {
      m_listConnection.reset();
      const HRESULT hr = capture::Connection::Open(nullptr, kDisplayTimeoutMs, &m_listConnection);
      if (FAILED(hr)) return E_FAIL;
    }
    if (FAILED(capture::EnumerateWindows(*m_listConnection, &windows))) return E_FAIL;
  }
  XMLParse::XMLNodePtr root = PropsNodeGet();
  WindowOptionsDefine(root.Get(), windows);
  return S_OK;
}

STDMETHODIMP CoKXCaptureWindows::PropsGet(BSTR _bsPropName, BSTR* _pbsPropValue) {
  if (_bsPropName && _wcsicmp(_bsPropName, kFollow) == 0) {
    const HRESULT hr = WindowOptionsRebuild();
    if (FAILED(hr)) return hr;
  }
  return KXDeviceBase_Capture<CoKXCaptureWindows, KCaptureWindows>::PropsGet(_bsPropName, _pbsPropValue);
}

}  // namespace caldre::capwin
