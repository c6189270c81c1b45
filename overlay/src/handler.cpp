#include "handler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <browser/bridge.h>
#include <object/usage.h>
#include <proptree/timecode.h>
#include <runtime/frameaccess.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <video/geometry.h>

#include "cefobject.h"
#include "pagescript.h"
#include "placement.h"

namespace overlay {

namespace br = caldre::browser;

namespace {

std::string Narrow(std::u16string_view s) { return caldre::Utf16ToUtf8(s); }
std::u16string Wide(std::string_view s) { return caldre::Utf8ToUtf16(s); }

constexpr double kDefaultPeriod = 333666.666666;  // 29.97 frames per second
constexpr uint32_t kFlagLive = 0x100, kFlagBreak = 0x1;

}  // namespace

void OwnerLink::Detach() {
  std::unique_lock<std::mutex> g(m_);
  owner_ = nullptr;
  // A cut from inside a call on this thread cannot wait for that call.
  cv_.wait(g, [&] {
    if (busy_ == 0) return true;
    return std::find(users_.begin(), users_.end(), std::this_thread::get_id()) != users_.end();
  });
}

KCefHandler::KCefHandler(XMLNodePtr props, std::shared_ptr<OwnerLink> owner, std::string moduleFolder)
    : props_(std::move(props)), owner_(std::move(owner)), moduleFolder_(std::move(moduleFolder)) {
  dummyUri_ = FileUri(moduleFolder_ + "cef_dummy.htm");
  transparency_ = TransparencyModeGet();
}

KCefHandler::~KCefHandler() {
  std::lock_guard<std::mutex> g(audioLock_);
  if (audio_) audio_->Release();
  audio_ = nullptr;
}

bool KCefHandler::Start(std::string* error) {
  CoXMLNode* root = props_.Get();
  br::PageOptions o;
  o.width = viewWidth_;
  o.height = viewHeight_;
  o.frameRate = 30;
  o.transparent = transparency_ != 0;
  o.muteAudio = XMLParse::NodeAttributeBoolGet(root, u"cef.mute_audio", false);
  o.webGL = XMLParse::NodeAttributeBoolGet(root, u"webGL.enabled", true);
  o.mediaStream = XMLParse::NodeAttributeBoolGet(root, u"media_stream.enabled", true);
  // Web security stays on unless a client turns it off.
  o.webSecurity = XMLParse::NodeAttributeBoolGet(root, u"cef.web_security", true);
  o.jsDialogs = XMLParse::NodeAttributeBoolGet(root, u"js_dialogs.enabled", false);
  o.hideScrollbars = !XMLParse::NodeAttributeBoolGet(root, u"scrollbars.enabled", false);
  o.dataFolder = Narrow(XMLParse::NodeAttributeStringGet(root, u"cef.cache_path", u""));
  // The log follows the file and its severity: 0 (or none) writes nothing.
  const std::string log = Narrow(XMLParse::NodeAttributeStringGet(root, u"cef.log_file", u""));
  if (!log.empty() && XMLParse::NodeAttributeIntGet(root, u"cef.log_severity", 0) > 0) o.logFile = log;
  // Only WebKit settings by name; never a command line or an environment.
  for (auto& item : br::ConfigStringParse(Narrow(XMLParse::NodeAttributeStringGet(root, u"cef.config_string", u""))))
    o.settings.push_back(item);
  o.extensionFolder = moduleFolder_ + "overlayhost";
  defaultCss_ = Narrow(XMLParse::NodeAttributeStringGet(root, u"cef.default_css", u""));
  if (!o.muteAudio) {
    KAudioBuffer2* buffer = nullptr;
    if (SUCCEEDED(AudioBufferCreate(&buffer)) && buffer) {
      const K_AUD_PROPS format{2, 48000, 16, 0};
      AudioBufferFormatChange(buffer, &format);
      std::lock_guard<std::mutex> g(audioLock_);
      audio_ = buffer;
    }
  }
  auto page = br::Page::Create(o, shared_from_this(), std::chrono::milliseconds(5000), error);
  if (!page) return false;
  std::lock_guard<std::mutex> g(pageLock_);
  page_ = std::move(page);
  return true;
}

void KCefHandler::Close() {
  std::shared_ptr<br::Page> page;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    page.swap(page_);
  }
  // When the browser thread does not answer in time the page ends as soon
  // as it does, and keeps this handler alive until then.
  if (page) page->Close(std::chrono::milliseconds(5000));
  owner_->Detach();
  std::lock_guard<std::mutex> g(frameLock_);
  publishedCv_.notify_all();
}

std::shared_ptr<br::Page> KCefHandler::PageGet() {
  std::lock_guard<std::mutex> g(pageLock_);
  return page_;
}

std::string KCefHandler::Uri() {
  auto page = PageGet();
  return page ? page->Uri() : std::string();
}

int KCefHandler::TransparencyModeGet() {
  bool found = false;
  const std::u16string v = XMLParse::NodeAttributeStringGet(props_.Get(), u"transparency", u"", &found);
  if (!found || v.empty()) return 0;
  if (_wcsicmp(v.c_str(), u"auto") == 0) return -1;
  return XMLParse::NodeAttributeBoolGet(props_.Get(), u"transparency", false) ? 1 : 0;
}

void KCefHandler::TransparencyPropChanged(const OLECHAR* name) {
  if (!name || _wcsicmp(name, u"transparency") != 0) return;
  transparency_ = TransparencyModeGet();
  if (auto page = PageGet()) page->SetTransparent(transparency_ != 0);
}

void KCefHandler::EventRaise(const std::string& channel, const std::string& event, const std::string& parameter) {
  const std::u16string c = Wide(channel), e = Wide(event), p = Wide(parameter);
  owner_->Use([&](CCoCEFObject* owner) { owner->EventRaise(c, e, p); });
}

// --- scripts and navigation -------------------------------------------------------------

HRESULT KCefHandler::ScriptRun(const std::string& script) {
  auto page = PageGet();
  if (!page) return E_UNEXPECTED;
  if (script.empty()) return S_OK;
  std::lock_guard<std::mutex> g(queueLock_);
  if (pendingLoad_.empty()) page->RunScript(script);
  else queue_.push_back(script);
  return S_OK;
}

HRESULT KCefHandler::PageFunctionCall(const std::string& name, const std::string& text, bool prefixed) {
  const std::string script = br::JsCall(prefixed ? "cef_plugin." + name : name, {text});
  if (script.empty()) return S_FALSE;
  return ScriptRun(script);
}

HRESULT KCefHandler::PageEventCall(const std::string& channel, const std::string& event, const std::string& parameter,
                                   const std::string& objectName) {
  std::string callback;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    callback = eventCallback_;
  }
  if (callback.empty()) return S_FALSE;
  const std::string script = br::JsCall(callback, {channel, event, parameter, objectName});
  if (script.empty()) return S_FALSE;
  return ScriptRun(script);
}

HRESULT KCefHandler::PageNavigate(const std::string& text, NavigateKind kind) {
  auto page = PageGet();
  if (!page) return E_INVALIDARG;
  std::string address;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    queue_.clear();
    address = kind == NavigateKind::File ? FileUri(text) : kind == NavigateKind::Html ? dummyUri_ : text;
    if (kind == NavigateKind::Address)
      for (char& c : address)
        if (c == '\\') c = '/';
    pendingLoad_ = address;
    if (!defaultCss_.empty()) {
      const Location where = LocationClassify(defaultCss_);
      queue_.push_back(
          StyleSheetScript(StyleSheetAddress(defaultCss_, where.file ? SheetKind::File : SheetKind::Address)));
    }
    frameCallback_.clear();
    eventCallback_.clear();
  }
  {
    std::lock_guard<std::mutex> g(frameLock_);
    paintCount_ = 0;
  }
  startedLoad_ = true;
  // HTML text is loaded as the document itself, under the dummy page's address.
  if (kind == NavigateKind::Html) page->LoadHtml(text, dummyUri_);
  else page->LoadUri(address);
  ImageSet(nullptr);
  return S_OK;
}

// --- the image for the page --------------------------------------------------------------

HRESULT KCefHandler::ImageSet(IUnknown* frame) {
  std::lock_guard<std::mutex> g(imageLock_);
  if (!frame) {
    image_.Release();
    return S_OK;
  }
  if (image_) return HRESULT_FROM_WIN32(ERROR_BUSY);
  const K_AV_PROPS p = KXFrameAVPropsGet(frame);
  const uint32_t w = static_cast<uint32_t>(std::abs(p.vidProps.nWidth));
  const uint32_t h = static_cast<uint32_t>(std::abs(p.vidProps.nHeight));
  if (w == 0 || h == 0 || w > br::kImageSideMax || h > br::kImageSideMax) return E_INVALIDARG;
  CComPtr<IKXFrame> clone;
  IKXFactory* factory = KXFactoryGet();
  if (!factory) return E_UNEXPECTED;
  const HRESULT hr = factory->KXFrameClone(frame, &clone, eKFC_VideoRef_ForceCPU, eKXCC_ARGB32);
  if (FAILED(hr)) return hr;
  if (!clone) return E_FAIL;
  image_ = clone;
  return S_OK;
}

HRESULT KCefHandler::PageImageOffer(const std::string& name, IUnknown* frame) {
  if (!PageGet()) return E_UNEXPECTED;
  const HRESULT hr = ImageSet(frame);
  if (frame && FAILED(hr)) return S_FALSE;
  return PageFunctionCall("request_image", name, true);
}

// --- input ----------------------------------------------------------------------------

namespace {
br::MouseButton ButtonOf(eKXMouseButtons b) {
  switch (b) {
    case eKXMB_Left: return br::MouseButton::Left;
    case eKXMB_Right: return br::MouseButton::Right;
    case eKXMB_Middle: return br::MouseButton::Middle;
    default: return br::MouseButton::None;
  }
}
}  // namespace

void KCefHandler::Position(const KX_MOUSE_EVENT& e, int* x, int* y) {
  br::Insets insets;
  {
    std::lock_guard<std::mutex> g(frameLock_);
    insets = insets_;
  }
  br::MousePosition(e.bAbsolutePos != 0, e.dblPosX, e.dblPosY, viewWidth_, viewHeight_, insets, x, y);
}

HRESULT KCefHandler::MouseClick(const KX_MOUSE_EVENT& e, eKXMouseButtons button, bool up, int clicks) {
  auto page = PageGet();
  if (!page) return S_FALSE;
  int x = 0, y = 0;
  Position(e, &x, &y);
  page->MouseClick(x, y, ButtonOf(button), up, clicks, static_cast<uint32_t>(e.eFlags));
  return S_OK;
}

HRESULT KCefHandler::MouseMove(const KX_MOUSE_EVENT& e, bool leave) {
  auto page = PageGet();
  if (!page) return S_FALSE;
  int x = 0, y = 0;
  Position(e, &x, &y);
  page->MouseMove(x, y, leave, static_cast<uint32_t>(e.eFlags));
  return S_OK;
}

HRESULT KCefHandler::MouseWheel(const KX_MOUSE_EVENT& e, int dx, int dy) {
  auto page = PageGet();
  if (!page) return S_FALSE;
  int x = 0, y = 0;
  Position(e, &x, &y);
  page->MouseWheel(x, y, dx, dy, static_cast<uint32_t>(e.eFlags));
  return S_OK;
}

HRESULT KCefHandler::Key(const KX_KEY_EVENT& e) {
  auto page = PageGet();
  if (!page) return S_OK;
  br::KeyEvent k;
  k.type = static_cast<br::KeyEventType>(e.eType);
  k.flags = static_cast<uint32_t>(e.eFlags);
  k.windowsKeyCode = e.windows_key_code;
  k.nativeKeyCode = e.native_key_code;
  k.isSystemKey = e.is_system_key != 0;
  k.character = static_cast<char16_t>(e.character);
  k.unmodifiedCharacter = static_cast<char16_t>(e.unmodified_character);
  page->Key(k);
  return S_OK;
}

HRESULT KCefHandler::Command(eKXBrowserCommand command) {
  ImageSet(nullptr);
  auto page = PageGet();
  if (!page) return S_FALSE;
  switch (command) {
    case eKXBC_Reload: page->Reload(); break;
    case eKXBC_GoForward: return page->GoForward() ? S_OK : S_FALSE;
    case eKXBC_GoBack: return page->GoBack() ? S_OK : S_FALSE;
    case eKXBC_StopLoad: page->StopLoad(); break;
    default: break;
  }
  return S_OK;
}

// --- paints --------------------------------------------------------------------------

void KCefHandler::OnPaint(const br::Paint& paint) {
  CoXMLNode* root = props_.Get();
  br::Insets insets;
  K_AV_PROPS output{};
  {
    std::lock_guard<std::mutex> g(frameLock_);
    insets = insets_;
    output = outputProps_;
  }
  const bool fields = VidPropsFieldOrderGet(&output.vidProps) != 0 &&
                      XMLParse::NodeAttributeBoolGet(root, u"interlacing", false);
  if (!br::PaintFits(paint.width, paint.height, insets)) {
    dropped_.fetch_add(1);
    return;
  }
  // With the GPU pipeline only textures make frames.
  if (RuntimePropBoolGet(u"gpu_pipeline", false)) {
    OnTexturePaint(paint, insets, fields, output);
    return;
  }
  const int mode = transparency_.load();
  K_AV_PROPS format{};
  K_VID_PROPS& v = format.vidProps;
  v.fccType = mode != 0 ? eKXCC_ARGB32 : eKXCC_RGB32;
  v.nWidth = paint.width - insets.left - insets.right;
  v.nHeight = -(paint.height - insets.top - insets.bottom);
  v.nRowBytes = ((v.nWidth + 1) & ~1) * 4;
  v.eInterlace = fields ? output.vidProps.eInterlace : eKI_Progressive;
  v.dblRate = rate_.load() / (fields ? 2.0 : 1.0);
  VidPropsComplete(&v, true);

  // In field mode a frame of the same format holding its first field takes
  // this paint as its second.
  bool second = false;
  if (fields && working_) {
    const K_AV_PROPS w = KXFrameAVPropsGet(working_);
    second = VidPropsCheck(&w.vidProps, true) && VideoPropsEqual(&w.vidProps, &v, 2, 0);
  }
  if (!second) working_.Release();
  if (!working_) {
    IKXFactory* factory = KXFactoryGet();
    if (!factory || FAILED(factory->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &working_,
                                                         CComBSTR(u"no_fill=true"))) ||
        !working_) {
      dropped_.fetch_add(1);
      return;
    }
  }
  INT bytes = 0;
  BYTE* target = nullptr;
  working_->KXVideoGetBytes(&bytes, &target);
  const K_AV_PROPS made = KXFrameAVPropsGet(working_);
  const int64_t rowBytes = made.vidProps.nRowBytes ? std::abs(made.vidProps.nRowBytes) : v.nRowBytes;
  if (!target || int64_t{bytes} < rowBytes * std::abs(v.nHeight)) {
    working_.Release();
    dropped_.fetch_add(1);
    return;
  }
  int field = -1;
  if (fields) {
    field = second ? 1 : 0;
    if (VidPropsFieldOrderGet(&made.vidProps) < 0) field = 1 - field;
  }
  br::PaintCopy(paint.pixels, paint.width, paint.height, static_cast<size_t>(paint.stride), insets, target,
                static_cast<size_t>(rowBytes), field);
  if (fields && !second) {
    std::lock_guard<std::mutex> g(frameLock_);
    ++firstFields_;
    publishedCv_.notify_all();
    return;  // the frame waits for its second field
  }
  CComPtr<IKXFrame> frame;
  frame.Attach(working_.Detach());
  // A paint of another size than the view (a resize not painted yet) is cut
  // to the view around its centre.
  const int vw = viewWidth_, vh = viewHeight_;
  if ((paint.width != vw || paint.height != vh) && vw > 0 && vh > 0 && paint.width > vw && paint.height > vh) {
    RECT r{(paint.width - vw) / 2, (paint.height - vh) / 2, 0, 0};
    r.right = r.left + vw - insets.left - insets.right;
    r.bottom = r.top + vh - insets.top - insets.bottom;
    CComPtr<IKXFrame> cut;
    if (r.right > r.left && r.bottom > r.top && SUCCEEDED(frame->KXCut(0, &r, &cut)) && cut) frame = cut;
  }
  if (mode != 0) frame->KXDataSet(CComBSTR(kFrameDataAlphaPremultiplied), 0, 1);
  Publish(frame);
}

void KCefHandler::OnTexturePaint(const br::Paint& paint, const br::Insets& insets, bool fields,
                                 const K_AV_PROPS& output) {
  using namespace render::dx11;
  XMLParse::NodeAttributeStringSet(props_.Get(), u"stat::mode", u"GPU");
  CComPtr<ID3D11DeviceContext> context;
  CComPtr<ID3D11Device> device;
  device.p = D3D11SharedDeviceGet(&context);
  IKXFactory* factory = KXFactoryGet();
  const D3D11_TEXTURE2D_DESC desc{UINT(paint.width), UINT(paint.height), 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                  D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0,
                                  D3D11_RESOURCE_MISC_SHARED};
  CComPtr<IDX11Texture> texture;
  if (!device || !factory || FAILED(DX11TextureAlloc(device, &texture, &desc)) || !texture) {
    dropped_.fetch_add(1);
    return;
  }
  CComPtr<ID3D11Texture2D> raw;
  texture->DXTextureGet(&raw);
  {
    CComQIPtr<ID3D10Multithread> mt(context);
    if (mt) mt->Enter();
    context->UpdateSubresource(raw, 0, nullptr, paint.pixels, UINT(paint.stride), 0);
    if (mt) mt->Leave();
  }
  CComPtr<IKXFrame> frame;
  if (FAILED(factory->KXFrameCreateFromTexture(nullptr, texture, 0, nullptr, &frame, CComBSTR(u"flip=vert"))) ||
      !frame) {
    dropped_.fetch_add(1);
    return;
  }
  K_AV_PROPS format = KXFrameAVPropsGet(frame);
  K_VID_PROPS& v = format.vidProps;
  const int vw = viewWidth_, vh = viewHeight_;
  if ((insets.left || insets.top || insets.right || insets.bottom) && v.nWidth == vw && std::abs(v.nHeight) == vh) {
    RECT r{insets.left, insets.top, v.nWidth - insets.right, std::abs(v.nHeight) - insets.bottom};
    CComPtr<IKXFrame> cut;
    if (SUCCEEDED(frame->KXCut(0, &r, &cut)) && cut) {
      frame = cut;
      format = KXFrameAVPropsGet(frame);
    }
  }
  v.dblRate = rate_.load();
  v.eInterlace = fields ? output.vidProps.eInterlace : eKI_Progressive;
  frame->KXAVPropsSet(&format, nullptr);
  if (transparency_.load() != 0) frame->KXDataSet(CComBSTR(kFrameDataAlphaPremultiplied), 0, 1);
  if (fields) {
    if (!weave_) weave_ = CAutoObj<render::dx11::DXV11Processor>(new render::dx11::DXV11Processor);
    CComPtr<IKXFrame> woven;
    const HRESULT hr = weave_->FieldWeave(frame, VidPropsFieldOrderGet(&output.vidProps) >= 0, &woven);
    if (hr == S_FALSE) return;  // held as the first field
    if (hr == S_OK && woven) frame = woven;
  } else {
    weave_.AutoObjRelease();
  }
  Publish(frame);
}

void KCefHandler::Publish(CComPtr<IKXFrame> frame) {
  const double rate = rate_.load();
  const double period = FramePeriodFromRate(rate, kDefaultPeriod);
  std::lock_guard<std::mutex> g(frameLock_);
  K_TIME t{};
  t.rtStartTime = static_cast<LONGLONG>(std::llround(paintCount_ * period));
  t.rtEndTime = static_cast<LONGLONG>(std::llround((paintCount_ + 1) * period));
  t.tcFrame = TimecodeFromFrames(paintCount_, rate, true);
  t.eFFlags = static_cast<decltype(t.eFFlags)>(kFlagLive | (paintCount_ == 0 ? kFlagBreak : 0));
  frame->KXTimeSet(&t);
  ++paintCount_;
  published_ = frame;
  ++publications_;
  publishedCv_.notify_all();
}

uint64_t KCefHandler::PaintsPublished() {
  std::lock_guard<std::mutex> g(frameLock_);
  return publications_;
}

// --- the pull ------------------------------------------------------------------------

void KCefHandler::ViewFit(const K_AV_PROPS& output) {
  CoXMLNode* root = props_.Get();
  br::Margins crop;
  const std::u16string cropText = XMLParse::NodeAttributeStringGet(root, u"crop", u"");
  // Pixels stay pixels; a percentage p is the fraction -p/100 of the view
  // (reference -1 each way), as the view computation reads its margins.
  double m[4] = {0, 0, 0, 0};
  const double fraction = -1.0;
  if (!cropText.empty() && SUCCEEDED(video::MarginsParse(cropText, m, &fraction, &fraction)))
    crop = {m[0], m[1], m[2], m[3]};
  br::ViewLimits limits;
  limits.width = XMLParse::NodeAttributeIntGet(root, u"width", 0);
  limits.height = XMLParse::NodeAttributeIntGet(root, u"height", 0);
  limits.widthMin = XMLParse::NodeAttributeIntGet(root, u"width.min", 16);
  limits.widthMax = XMLParse::NodeAttributeIntGet(root, u"width.max", 1920);
  limits.heightMin = XMLParse::NodeAttributeIntGet(root, u"height.min", 16);
  const br::ViewGeometry view = br::ViewSizeCompute(output.vidProps.nWidth, output.vidProps.nHeight, crop, limits);
  bool painted = false;
  {
    std::lock_guard<std::mutex> g(frameLock_);
    insets_ = view.insets;
    painted = publications_ > 0;
  }
  auto page = PageGet();
  if (!page) return;
  // A new size only once the page has painted (the first paint comes at the start size).
  if (painted && view.width > 0 && view.height > 0 && (view.width != viewWidth_ || view.height != viewHeight_)) {
    viewWidth_ = view.width;
    viewHeight_ = view.height;
    page->SetSize(view.width, view.height);
    char size[40];
    std::snprintf(size, sizeof size, "%d, %d", view.width, view.height);
    XMLParse::NodeAttributeStringSet(root, u"stat::size", caldre::Utf8ToUtf16(size).c_str());
  }
  const double zoom = NodeAttributeRelativeGet(root, u"zoom", 1.0, 0.0);
  if (zoom > 0 && zoom != zoom_.load()) {
    zoom_ = zoom;
    page->SetZoom(zoom);
    XMLParse::NodeAttributeDoubleSet(root, u"stat::zoom", zoom);
  }
}

bool KCefHandler::GetFrame(IKXFrame** out, const K_AV_PROPS* output, const K_TIME* time, LONGLONG maxWait) {
  *out = nullptr;
  CoXMLNode* root = props_.Get();
  // 1. A first paint (or, after a frame call with "sync_paint", a new one).
  {
    std::unique_lock<std::mutex> g(frameLock_);
    const auto ready = [&] { return publications_ > syncMark_ || !PageGet(); };
    if (maxWait > 0 && !ready()) publishedCv_.wait_for(g, std::chrono::microseconds(maxWait / 10), ready);
  }
  auto page = PageGet();
  // 2. The page fitted to the output.
  bool fieldCalls = false;
  if (output) {
    ViewFit(*output);
    if (!page) return false;
    const bool interlaced = VidPropsFieldOrderGet(&output->vidProps) != 0 &&
                            XMLParse::NodeAttributeBoolGet(root, u"interlacing", false);
    const double force = XMLParse::NodeAttributeDoubleGet(root, u"force_framerate", 0.0);
    const int rate = br::FrameRateCompute(force, output->vidProps.dblRate, interlaced);
    fieldCalls = interlaced && force < 1 && !RuntimePropBoolGet(u"gpu_pipeline", false);
    if (rate != rate_.exchange(rate)) page->SetFrameRate(rate);
    XMLParse::NodeAttributeIntSet(root, u"stat::fps.required", rate);
    XMLParse::NodeAttributeIntSet(root, u"stat::paints.dropped", static_cast<int32_t>(dropped_.load()));
  }
  // 3, 4. Output time and scrolling.
  int scrollH = 0, scrollV = 0;
  const double speedH = XMLParse::NodeAttributeDoubleGet(root, u"scroll.speed_h", 0.0);
  const double speedV = XMLParse::NodeAttributeDoubleGet(root, u"scroll.speed_v", 0.0);
  {
    std::lock_guard<std::mutex> g(frameLock_);
    if (output) outputProps_ = *output;
    if (time) outputTime_ = *time;
    if (speedH != 0 || speedV != 0) scroll_.Add(speedH, speedV, &scrollH, &scrollV);
  }
  if (scrollH != 0 || scrollV != 0) ScriptRun(ScrollScript(scrollV, scrollH));
  // 5, 6. The newest frame; with page audio a new frame that shares its
  // picture and carries one frame period of audio (the published frame is
  // never written).
  CComPtr<IKXFrame> frame;
  K_AV_PROPS props{};
  K_TIME info{};
  {
    std::lock_guard<std::mutex> g(frameLock_);
    frame = published_;
    props = outputProps_;
    info = outputTime_;
  }
  if (frame) {
    std::lock_guard<std::mutex> a(audioLock_);
    if (audio_) {
      CComPtr<IKXFrame> withAudio;
      if (SUCCEEDED(frame->KXClone(&withAudio, eKFC_Reference, eKXCC_Default)) && withAudio) {
        AudioBufferFillFrame(audio_, withAudio, 0, true);
        frame = withAudio;
      }
    }
  }
  // 7. The page's frame function.
  std::string callback;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    callback = frameCallback_;
  }
  if (!callback.empty()) {
    LONGLONG halfPeriod = 0;
    if (fieldCalls) {
      halfPeriod = FrameTimeFromRate(props.vidProps.dblRate, 400000) / 2;
      info.tcFrame.eTCFlags = static_cast<decltype(info.tcFrame.eTCFlags)>((info.tcFrame.eTCFlags & ~0x300) | 0x100);
    }
    PageFunctionCall(callback, Narrow(FrameInfoText(props.vidProps, info)), false);
    if (fieldCalls) {
      info.tcFrame.eTCFlags = static_cast<decltype(info.tcFrame.eTCFlags)>((info.tcFrame.eTCFlags & ~0x300) | 0x200);
      FieldCallQueue(Narrow(FrameInfoText(props.vidProps, info)), halfPeriod);
    }
    if (XMLParse::NodeAttributeBoolGet(root, u"sync_paint", true)) {
      std::lock_guard<std::mutex> g(frameLock_);
      syncMark_ = publications_;
    }
  }
  // 8, 9. Hand it out and let the next paint through.
  if (page) page->FrameTaken();
  if (!frame) return false;
  *out = frame.Detach();
  return true;
}

namespace {
struct FieldCall {
  std::shared_ptr<KCefHandler> handler;
  std::string text;
  LONGLONG halfPeriod;
  uint64_t firstFields;
};
}  // namespace

void KCefHandler::FieldCallQueue(std::string text, LONGLONG halfPeriod) {
  uint64_t firstFields = 0;
  {
    std::lock_guard<std::mutex> g(frameLock_);
    firstFields = firstFields_;
  }
  auto* call = new FieldCall{shared_from_this(), std::move(text), halfPeriod, firstFields};
  if (!QueueUserWorkItem(&KCefHandler::FieldCallWork, call, WT_EXECUTEDEFAULT)) delete call;
}

DWORD WINAPI KCefHandler::FieldCallWork(LPVOID context) {
  std::unique_ptr<FieldCall> call(static_cast<FieldCall*>(context));
  KCefHandler& h = *call->handler;
  // Half a frame period after the first field's call, once the first field
  // is painted (300 ms at most).
  std::this_thread::sleep_for(std::chrono::microseconds(call->halfPeriod / 10));
  {
    std::unique_lock<std::mutex> g(h.frameLock_);
    h.publishedCv_.wait_for(g, std::chrono::milliseconds(300), [&] { return h.firstFields_ > call->firstFields; });
  }
  std::string callback;
  {
    std::lock_guard<std::mutex> g(h.queueLock_);
    callback = h.frameCallback_;
  }
  if (!callback.empty()) h.PageFunctionCall(callback, call->text, false);
  if (auto page = h.PageGet()) page->FrameTaken();
  return 0;
}

// --- page events (browser thread) ---------------------------------------------------------

void KCefHandler::OnLoad(br::LoadEvent event, const std::string& uri) {
  switch (event) {
    case br::LoadEvent::Started:
      lastUri_ = uri;
      EventRaise("CEF", "on_load_start", uri);
      return;
    case br::LoadEvent::Failed:
      EventRaise("CEF", "on_load_error", uri);
      return;
    case br::LoadEvent::Finished:
      break;
  }
  lastUri_ = uri;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    pendingLoad_.clear();
    if (auto page = PageGet())
      for (const std::string& script : queue_) page->RunScript(script);
    queue_.clear();
  }
  // The next pull applies the view size and the zoom again.
  if (startedLoad_) zoom_ = 0.0;
  transparency_ = TransparencyModeGet();
  ImageSet(nullptr);
  EventRaise("CEF", "on_load_end", uri);
}

void KCefHandler::OnCrashed(bool reloading) {
  const std::u16string address = Wide(lastUri_);
  // The page engine reloads the page (at most 5 times in a row).
  (void)reloading;
  UsageEventPost(u"html_crashed", address.c_str(), u"Feature", nullptr, nullptr, false);
}

void KCefHandler::OnDialog(br::DialogKind kind, const std::string& message) {
  EventRaise("CEF", kind == br::DialogKind::BeforeUnload ? "on_before_unload_dialog" : "on_js_dialog", message);
}

void KCefHandler::OnPageMessage(const std::vector<br::Value>& args) {
  if (args.empty()) return;
  const std::string command = PageValueText(args[0]);
  const auto text = [&](size_t i) { return i < args.size() ? PageValueText(args[i]) : std::string(); };
  if (command == "put_event") {
    EventRaise(text(1), text(2), text(3));
  } else if (command == "subscribe") {
    const auto items = br::ParameterListParse(text(1));
    const auto event = items.find("event"), callback = items.find("callback");
    if (event == items.end() || callback == items.end()) return;
    std::lock_guard<std::mutex> g(queueLock_);
    if (event->second == "frame") frameCallback_ = callback->second;
    else if (event->second == "event") eventCallback_ = callback->second;
  } else if (command == "get_frame_info") {
    const auto items = br::ParameterListParse(text(1));
    std::u16string info;
    {
      std::lock_guard<std::mutex> g(frameLock_);
      if (!published_) return;
      const auto frame = items.find("frame");
      if (frame != items.end() && frame->second == "in") {
        info = FrameInfoText(outputProps_.vidProps, outputTime_);
      } else {
        const K_AV_PROPS p = KXFrameAVPropsGet(published_);
        info = FrameInfoText(p.vidProps, KXFrameTimeGet(published_));
      }
    }
    const auto callback = items.find("callback");
    if (callback == items.end() || callback->second.empty()) PageFunctionCall("_draw_frame_info", Narrow(info), true);
    else PageFunctionCall(callback->second, Narrow(info), false);
  }
}

void KCefHandler::OnBridgeRequest(br::BridgeRequest request) {
  const std::string& segment = request.segment();
  if (segment == "data") {
    // The body is built whole before anything is sent; the image goes to
    // this request only.
    CComPtr<IKXFrame> image;
    {
      std::lock_guard<std::mutex> g(imageLock_);
      image.Attach(image_.Detach());
    }
    if (!image) return request.Respond(400, "", {});
    const K_AV_PROPS p = KXFrameAVPropsGet(image);
    INT bytes = 0;
    BYTE* video = nullptr;
    image->KXVideoGetBytes(&bytes, &video);
    const uint32_t w = static_cast<uint32_t>(std::abs(p.vidProps.nWidth));
    const uint32_t h = static_cast<uint32_t>(std::abs(p.vidProps.nHeight));
    const size_t stride = p.vidProps.nRowBytes ? static_cast<size_t>(std::abs(p.vidProps.nRowBytes)) : size_t{w} * 4;
    std::vector<uint8_t> body;
    if (video && uint64_t(stride) * h <= uint64_t(bytes)) body = br::ImageBlockBuild(video, w, h, stride);
    if (body.empty()) return request.Respond(413, "", {});
    return request.Respond(200, "", std::move(body));
  }
  if (segment != "props") return request.Respond(404, "", {});
  const std::string* name = request.Find("name");
  if (!name || name->empty()) return request.Respond(404, "", {});
  const std::string* value = request.Find("val");
  // The name is checked as it is handed on.
  const std::u16string writable = XMLParse::NodeAttributeStringGet(props_.Get(), u"bridge.host_writable", u"");
  CComBSTR n;
  if (const int status = BridgeRequestNameTake(*name, value != nullptr, writable, n))
    return request.Respond(status, "text/html", {});
  int status = 404;
  std::vector<uint8_t> body;
  owner_->Use([&](CCoCEFObject* owner) {
    if (value) {
      CComBSTR v(Wide(*value).c_str());
      status = FAILED(owner->PropsSet(n, v)) ? 404 : 200;
      return;
    }
    CComBSTR v;
    if (owner->PropsGet(n, &v) != S_OK || !v.m_str) return;
    status = 200;
    body = {0xFF, 0xFE};
    const size_t units = v.Length();
    body.resize(2 + units * 2);
    for (size_t i = 0; i < units; ++i) {
      body[2 + i * 2] = static_cast<uint8_t>(v.m_str[i] & 0xFF);
      body[3 + i * 2] = static_cast<uint8_t>(v.m_str[i] >> 8);
    }
  });
  request.Respond(status, "text/html", std::move(body));
}

void KCefHandler::OnAudio(const br::AudioBlock& block) {
  K_AUD_PROPS format{block.channels, static_cast<INT32>(block.rate),
                     block.format == br::SampleFormat::F32 ? -32 : 16, 0};
  const int64_t bytes = int64_t{block.frames} * block.channels * (block.format == br::SampleFormat::F32 ? 4 : 2);
  std::lock_guard<std::mutex> g(audioLock_);
  if (audio_) AudioBufferPut(audio_, &format, block.data, bytes, false, true, false);
}

}  // namespace overlay
