#include "device.h"

#include <render/dx11texture.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <audio/wasapi.h>
#include <devices/devicetext.h>
#include <proptree/nodepath.h>
#include <proptree/schema.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/valuetext.h>
#include <video/framecopy.h>

namespace caldre::capwin {

namespace {

bool NameIs(const OLECHAR* a, const OLECHAR* b) { return a && b && _wcsicmp(a, b) == 0; }

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

LONGLONG RoundHalfAway(double v) { return static_cast<LONGLONG>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

}  // namespace

KCaptureWindows::KCaptureWindows(std::unique_ptr<capture::WindowCapture> capture) : capture_(std::move(capture)) {
  LineNameSet(kDeviceName);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  InitializeSRWLock(&audioLock_);
  KAudioInserter* inserter = nullptr;
  if (SUCCEEDED(KAudioInserter::CreateInstance(&inserter))) audio_.Attach(inserter);
  OverlayPicturesLoad(&pictures_);
}

KCaptureWindows::~KCaptureWindows() {
  Capture_Stop();
  LineStateSet(kDeviceClosed);
  {
    SRWGuard s(audioLock_, true);
    audio_.Release();
  }
  capture_.reset();
  if (stopEvent_) CloseHandle(stopEvent_);
}

bool KCaptureWindows::Capture_IsFormatSupported(const K_VID_PROPS* video) {
  return !video || (static_cast<INT32>(video->eVideoFormat) & 0x600) == 0;
}

HRESULT KCaptureWindows::Capture_PropsGet(const OLECHAR* name, BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  XMLParse::XMLNodePtr node = Node();
  bool found = false;
  const std::u16string text = XMLParse::NodeAttributeStringGet(node.Get(), name, nullptr, &found);
  if (!found) return S_FALSE;
  *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT KCaptureWindows::Capture_Open(XMLParse::XMLNodePtr props) {
  CritSecGuard g(LineLock());
  if (!props) return E_FAIL;
  props_ = props;
  if (LineStateGet() > kDeviceClosed) return S_FALSE;
  LineStateSet(kDeviceStopped);
  return S_OK;
}

void KCaptureWindows::DeadlinesFromProps() {
  XMLParse::XMLNodePtr node = Node();
  const DWORD now = clock_.load()();
  mouseDeadline_ =
      DeadlineFromText(XMLParse::NodeAttributeStringGet(node.Get(), u"capture.show_mouse", u"show"), now);
  highlightDeadline_ =
      DeadlineFromText(XMLParse::NodeAttributeStringGet(node.Get(), u"capture.highlight_mouse", u"show"), now);
}

HRESULT KCaptureWindows::Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) {
  if (!owner || !callback) return E_INVALIDARG;
  // The pump takes the device lock for the format and the callback: it is
  // stopped (joined) without holding that lock.
  bool running;
  {
    CritSecGuard g(LineLock());
    if (LineStateGet() < kDeviceStopped) {
      const HRESULT hr = Capture_Open(props_);
      if (FAILED(hr)) return hr;
    }
    running = LineStateGet() > 2;
  }
  if (running) Capture_Stop();
  {
    SRWGuard s(audioLock_, false);
    if (audio_) audio_->Stop();
  }
  CritSecGuard g(LineLock());
  XMLParse::XMLNodePtr node = Node();
  if (node) XMLParse::NodeByPathGet(node.Get(), u"stat", nullptr, true);  // the statistics node exists

  // The audio part of the format, and the requested video.
  K_AV_PROPS current{};
  current.audProps.nChannels = 0;
  current.audProps.nSamplesPerSec = XMLParse::NodeAttributeIntGet(node.Get(), u"capture.audio_sample_rate", 48000);
  current.audProps.nBitsPerSample = XMLParse::NodeAttributeIntGet(node.Get(), u"capture.audio_bit_depth", 16);
  audioFormat_ = current.audProps;
  requested_ = wanted ? wanted->vidProps : K_VID_PROPS{};
  if (RequestedFormatUsable(requested_)) VidPropsComplete(&requested_, true);
  LineAVPropsSet(current);
  DeadlinesFromProps();
  view_ = CaptureViewRects{};

  CaptureCallbackSet(owner, callback);
  LineStateSet(kDeviceRunning);
  ResetEvent(stopEvent_);
  if (SUCCEEDED(thread_.ThreadStart(this, &KCaptureWindows::ThreadProc))) thread_.ThreadSignal(nullptr, -1);
  return S_OK;
}

HRESULT KCaptureWindows::Capture_Stop() {
  bool open;
  {
    CritSecGuard g(LineLock());
    open = LineStateGet() > kDeviceClosed;
  }
  if (open) {
    SetEvent(stopEvent_);
    thread_.ThreadStop(INFINITE, false, true);
    capture_->Stop();
    CritSecGuard g(LineLock());
    LineStateSet(kDeviceStopped);
    LineAVPropsSet(K_AV_PROPS{});
  }
  SRWGuard s(audioLock_, false);
  if (audio_) audio_->Stop();
  return S_OK;
}

HRESULT KCaptureWindows::Capture_Close() {
  Capture_Stop();
  CritSecGuard g(LineLock());
  LineStateSet(kDeviceClosed);
  return S_OK;
}

std::u16string KCaptureWindows::AudioDeviceResolve(std::u16string name) {
  if (name != u"default" || !audioEnabled_.load()) return name;
  // The first option after "none": the default output's loopback.
  std::vector<std::u16string> names;
  if (SUCCEEDED(KAudioWASAPI::DeviceNamesGet(eWS_Loopback, names)) && !names.empty()) return names[0];
  return name;
}

void KCaptureWindows::AudioRestart(const std::u16string& name) {
  CComPtr<KAudioInserter> inserter;
  {
    SRWGuard s(audioLock_, false);
    inserter = audio_;
  }
  if (!inserter) return;
  inserter->Stop();
  if (name.empty() || _wcsicmp(name.c_str(), u"none") == 0 || !audioEnabled_.load()) return;
  XMLParse::XMLNodePtr node = Node();
  inserter->InserterStart(name.c_str(), &audioFormat_, node.Get());
}

HRESULT KCaptureWindows::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (!name) return S_OK;
  if (NameIs(name, u"capture.memory_format")) {
    K_AV_PROPS wanted{};
    void* owner;
    CaptureFrameCallback callback;
    {
      CritSecGuard g(LineLock());
      if (LineStateGet() <= 2) return S_OK;
      wanted.vidProps = requested_;
      owner = owner_;
      callback = callback_;
    }
    return Capture_Start(&wanted, owner, callback);
  } else if (NameIs(name, u"capture.audio_device") || NameIs(name, u"_audio_enabled_")) {
    std::u16string device;
    if (NameIs(name, u"_audio_enabled_")) {
      audioEnabled_ = NameIs(value, u"true");
      device = XMLParse::NodeAttributeStringGet(Node().Get(), u"capture.audio_device", u"default");
    } else {
      device = value ? value : u"";
    }
    if (LineStateGet() > 2) AudioRestart(AudioDeviceResolve(device));
  } else if (NameIs(name, u"capture.show_mouse")) {
    mouseDeadline_ = DeadlineFromText(value ? value : u"", clock_.load()());
  } else if (NameIs(name, u"capture.highlight_mouse")) {
    highlightDeadline_ = DeadlineFromText(value ? value : u"", clock_.load()());
  } else if (NameIs(name, u"capture.follow_window_by_handle")) {
    capture_->ClearCaptureEnded();
  } else if (NameIs(name, u"no_signal.enabled")) {
    noSignal_ = BoolTextParse(value);
  }
  return S_OK;
}

// --- the pump ----------------------------------------------------------------------

unsigned __stdcall KCaptureWindows::ThreadProc(void* self) {
  auto* device = static_cast<KCaptureWindows*>(self);
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  device->AudioRestart(device->AudioDeviceResolve(
      XMLParse::NodeAttributeStringGet(device->Node().Get(), u"capture.audio_device", u"default")));
  device->Pump();
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

void KCaptureWindows::Signal() { thread_.ThreadSignal(nullptr, -1); }

bool KCaptureWindows::PumpSleep(DWORD ms) {
  Signal();
  return WaitForSingleObject(stopEvent_, ms) == WAIT_OBJECT_0 || !thread_.ThreadRunning();
}

void KCaptureWindows::Pump() {
  CComPtr<KRateTimer> timer(new KRateTimer());
  XMLParse::XMLNodePtr node = Node();
  int64_t counter = XMLParse::NodeAttributeInt64Get(node.Get(), u"frame_idx", 0);
  counter = counter != 0 ? counter + 1 : 0;
  XMLParse::NodeAttributeBoolSet(node.Get(), u"frame_break", true);
  int failures = 0;
  CComPtr<IKXFrame> last;
  clickCounter_ = 0;
  lastX_ = lastY_ = 0;
  seen_ = 0;
  bool ended = true;

  while (thread_.ThreadRunning()) {
    if (last) {
      // `last` stays as it was made. A frame handed over again is a new
      // frame sharing its picture, with the next number and time and sound
      // of its own: readers keep the frames they hold unchanged. Text is
      // drawn on a copy of the picture, so it never stays in `last`.
      const bool texts = XMLParse::NodeAttributeBoolGet(node.Get(), u"timecode.print", false) ||
                         XMLParse::NodeAttributeBoolGet(node.Get(), u"capture.show_keypresses", false);
      CComPtr<IKXFrame> frame = last;
      if (handed_ || texts) {
        CComPtr<IKXFrame> copy;
        if (SUCCEEDED(last->KXClone(&copy, texts ? eKFC_Video : eKFC_VideoRef, static_cast<eKXCC>(0))) && copy) {
          copy->KXAudioSet(nullptr, 0, nullptr);
          if (handed_) FrameStamp(view_.outputRate, node.Get(), copy, counter);
          frame = copy;
        }
      }
      const HRESULT hr = FinishKVFrame(frame, timer, &counter);
      if (FAILED(hr)) {
        ended = false;
        break;
      }
      handed_ = true;
    }
    if (WaitForSingleObject(thread_.ThreadWakeEvent(), INFINITE) != WAIT_OBJECT_0 || !thread_.ThreadRunning()) break;
    if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) break;

    node = Node();
    const int64_t window =
        WindowHandleParse(XMLParse::NodeAttributeStringGet(node.Get(), u"capture.follow_window_by_handle", u"none"));
    if (window == 0 || capture_->CaptureEnded()) {
      if (last && noSignal_.load()) last.Release();
      if (PumpSleep(10)) break;
      continue;
    }
    if (static_cast<uint32_t>(window) != capture_->CurrentWindow()) {
      capture_->Stop();
      capture_->ClearCaptureEnded();
      seen_ = 0;
      if (FAILED(capture_->Start(static_cast<uint32_t>(window)))) {
        if (PumpSleep(100)) break;
        continue;
      }
    }
    if (failures > 16) {
      composer_ = capture::Composer();
      failures = 0;
    }
    const Turn turn = PumpTurn(static_cast<uint32_t>(window), last != nullptr);
    if (turn == Turn::Failed) {
      ++failures;
      if (PumpSleep(100)) break;
      continue;
    }
    failures = 0;
    if (turn == Turn::Same) {
      Signal();
      continue;
    }
    CComPtr<IKXFrame> made;
    if (SUCCEEDED(MakeFrame(output_, &made)) && made) {
      last = made;
      handed_ = false;
      FrameStamp(view_.outputRate, node.Get(), last, counter);
      ++framesMade_;
    } else {
      failures = 1;
    }
    Signal();
  }
  if (ended) {
    SRWGuard s(audioLock_, false);
    if (audio_) audio_->Stop();
  }
}

KCaptureWindows::Turn KCaptureWindows::PumpTurn(uint32_t window, bool haveLast) {
  int width = 0, height = 0;
  if (!capture_->PictureSize(&width, &height)) {
    capture_->WaitPicture(0, 100);
    if (!capture_->PictureSize(&width, &height)) return Turn::Failed;
  }
  XMLParse::XMLNodePtr node = Node();
  view_.source = RECT{0, 0, width, height};
  K_AV_PROPS current{};
  LineAVPropsCopy(&current);
  ViewRectsUpdate(node.Get(), requested_, &view_, &current.vidProps);
  current.audProps = audioFormat_;
  LineAVPropsSet(current);

  PointerUpdate();

  // Everything the output depends on besides the picture: when none of it
  // changed and no newer picture came, the last frame serves again (an idle
  // turn reads, crops, draws and packs nothing).
  const DWORD clock = clock_.load()();
  const RECT win = capture_->WindowRectangle();
  const TurnKey key{view_.current,
                    win,
                    current.vidProps.nWidth,
                    current.vidProps.nHeight,
                    static_cast<uint32_t>(current.vidProps.fccType),
                    current.vidProps.dblRate,
                    lastX_,
                    lastY_,
                    clickCounter_,
                    clock < highlightDeadline_.load(),
                    clock < mouseDeadline_.load(),
                    capture_->CursorSerial(),
                    XMLParse::NodeAttributeColorGet(node.Get(), u"capture.background_color", 0xAA000000u),
                    XMLParse::NodeAttributeStringGet(node.Get(), u"capture.sampler_type", u"linear"),
                    XMLParse::NodeAttributeColorGet(node.Get(), u"capture.highlight_mouse_color", 0x8800FFFFu),
                    XMLParse::NodeAttributeBoolGet(node.Get(), u"capture.show_clicks", true)};
  RECT source{};
  bool taken = false;
  if (haveLast && key == lastKey_) {
    taken = capture_->TakeView(view_.current, true, &area_, &source, &seen_);
    if (!taken) {
      ++idleTurns_;
      return Turn::Same;
    }
  }
  lastKey_ = key;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  view_.captureTime = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
  if (!taken && !capture_->TakeView(view_.current, false, &area_, &source, &seen_)) return Turn::Failed;
  if (source.right != view_.source.right || source.bottom != view_.source.bottom) view_.source = source;
  OverlaysDraw(window);

  const int outW = current.vidProps.nWidth, outH = std::abs(current.vidProps.nHeight);
  if (capture::ComposeIsCopy(view_.current, view_.source, outW, outH)) {
    output_ = area_;
    return Turn::Made;
  }
  const capture::Sampler sampler = capture::SamplerFromName(Narrow(key.sampler));
  return SUCCEEDED(composer_.Compose(area_, view_.current, view_.source, key.background, sampler, outW, outH, &output_))
             ? Turn::Made
             : Turn::Failed;
}

void KCaptureWindows::PointerUpdate() {
  const capture::PointerState p = capture_->PointerTake();
  if (clickCounter_ > 0) --clickCounter_;
  if (clickCounter_ < 0) ++clickCounter_;
  bool active;
  if (p.leftDown || p.leftPressed) {
    clickCounter_ = -8;
    active = true;
  } else if (p.rightDown || p.rightPressed) {
    clickCounter_ = 8;
    active = true;
  } else {
    active = clickCounter_ != 0 || p.x != lastX_ || p.y != lastY_;
  }
  lastX_ = p.x;
  lastY_ = p.y;
  if (!active) return;
  // Re-arm the "hide_inactive" deadlines (neither always nor never).
  XMLParse::XMLNodePtr node = Node();
  const DWORD now = clock_.load()();
  const uint32_t h = highlightDeadline_.load();
  if (h != 0 && h != 0xFFFFFFFFu)
    highlightDeadline_ =
        DeadlineFromText(XMLParse::NodeAttributeStringGet(node.Get(), u"capture.highlight_mouse", u"show"), now);
  const uint32_t m = mouseDeadline_.load();
  if (m != 0 && m != 0xFFFFFFFFu)
    mouseDeadline_ = DeadlineFromText(XMLParse::NodeAttributeStringGet(node.Get(), u"capture.show_mouse", u"show"), now);
}

void KCaptureWindows::OverlaysDraw(uint32_t /*window*/) {
  XMLParse::XMLNodePtr node = Node();
  const RECT win = capture_->WindowRectangle();
  const int px = lastX_ - win.left, py = lastY_ - win.top;
  const DWORD now = clock_.load()();
  const capture::Sampler sampler = capture::Sampler::Linear;
  if (pictures_.loaded && now < highlightDeadline_.load()) {
    const uint32_t colour = XMLParse::NodeAttributeColorGet(node.Get(), u"capture.highlight_mouse_color", 0x8800FFFFu);
    capture::DrawOverlay(&area_, view_.current, pictures_.highlight, RECT{px - 35, py - 35, px + 35, py + 35}, colour,
                         sampler);
  }
  if (pictures_.loaded && clickCounter_ != 0 &&
      XMLParse::NodeAttributeBoolGet(node.Get(), u"capture.show_clicks", true)) {
    const int r = ClickRadius(clickCounter_);
    capture::DrawOverlay(&area_, view_.current, clickCounter_ > 0 ? pictures_.rightClick : pictures_.leftClick,
                         RECT{px - r, py - r, px + r, py + r}, 0, sampler);
  }
  if (now < mouseDeadline_.load()) {
    if (capture_->CursorImageGet(haveCursor_ ? cursor_.serial : 0, &cursor_)) haveCursor_ = true;
    if (haveCursor_ && !cursor_.image.Empty()) {
      const int x = px - cursor_.hotX, y = py - cursor_.hotY;
      capture::DrawOverlay(&area_, view_.current, cursor_.image,
                           RECT{x, y, x + cursor_.image.width, y + cursor_.image.height}, 0,
                           capture::Sampler::Point);
    }
  }
}

HRESULT KCaptureWindows::MakeFrame(const capture::Image& picture, IKXFrame** out) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_NOINTERFACE;
  K_AV_PROPS format{};
  LineAVPropsCopy(&format);
  K_AV_PROPS video = format;
  video.audProps = K_AUD_PROPS{};
  const int width = video.vidProps.nWidth, height = std::abs(video.vidProps.nHeight);
  if (picture.width != width || picture.height != height) return E_UNEXPECTED;
  CComPtr<IKXFrame> frame;
  HRESULT hr;
  if (RuntimePropBoolGet(u"gpu_pipeline", false)) {
    // The GPU road: the picture goes into a pooled texture of the shared
    // device and the frame is over that texture (no read-back later).
    return MakeGpuFrame(runtime, video, picture, out);
  }
  if (video.vidProps.fccType == eKXCC_HDYC) {
    hr = runtime->KXFrameCreateFromMem(&video, nullptr, 0, nullptr, &frame, nullptr);
    if (FAILED(hr) || !frame) return FAILED(hr) ? hr : E_FAIL;
    INT bytes = 0;
    BYTE* dst = nullptr;
    if (FAILED(frame->KXVideoGetBytes(&bytes, &dst)) || !dst) return E_FAIL;
    const int32_t rowBytes = VideoRowBytes(eKXCC_HDYC, width);
    if (static_cast<int64_t>(rowBytes) * height > bytes) return E_FAIL;
    video::BGRToCbYCr422_709CSC_8u_C4C2R(picture.pixels.data(), static_cast<int32_t>(picture.stride), dst, rowBytes,
                                         video::ImageSize{width, height});
  } else {
    video.vidProps.nRowBytes = static_cast<INT32>(picture.stride);
    hr = runtime->KXFrameCreateFromMem(&video, picture.pixels.data(), 0, nullptr, &frame, nullptr);
    if (FAILED(hr) || !frame) return FAILED(hr) ? hr : E_FAIL;
  }
  *out = frame.Detach();
  return S_OK;
}

HRESULT KCaptureWindows::MakeGpuFrame(IKXFactory* runtime, const K_AV_PROPS& format, const capture::Image& picture,
                                      IKXFrame** out) {
  using namespace render::dx11;
  CComPtr<ID3D11DeviceContext> context;
  CComPtr<ID3D11Device> device;
  device.p = D3D11SharedDeviceGet(&context);
  if (!device || !context) return E_UNEXPECTED;
  const D3D11_TEXTURE2D_DESC desc{UINT(picture.width), UINT(picture.height), 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                  D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0,
                                  D3D11_RESOURCE_MISC_SHARED};
  CComPtr<IDX11Texture> texture;
  HRESULT hr = DX11TextureAlloc(device, &texture, &desc);
  if (FAILED(hr)) return hr;
  CComPtr<ID3D11Texture2D> raw;
  texture->DXTextureGet(&raw);
  {
    CComQIPtr<ID3D10Multithread> mt(context);
    if (mt) mt->Enter();
    context->UpdateSubresource(raw, 0, nullptr, picture.pixels.data(), UINT(picture.stride), 0);
    if (mt) mt->Leave();
  }
  DX11TextureMarkExecution(raw, -1);
  // The frame takes the texture's picture (top-down BGRA) with the rest of
  // the current format.
  K_AV_PROPS props = format;
  props.vidProps.fccType = eKXCC_ARGB32;
  props.vidProps.nHeight = -picture.height;
  props.vidProps.nRowBytes = 0;
  CComPtr<IKXFrame> frame;
  hr = runtime->KXFrameCreateFromTexture(&props, texture, 0, nullptr, &frame, nullptr);
  if (FAILED(hr) || !frame) return FAILED(hr) ? hr : E_FAIL;
  if (CComQIPtr<IKXFrameGPU> gpu{frame}) gpu->KXVideoWaitExecution(CComBSTR(u"remote=true"));
  *out = frame.Detach();
  return S_OK;
}

HRESULT KCaptureWindows::FrameStamp(double rate, XMLParse::CoXMLNode* node, IKXFrame* frame, int64_t index) {
  if (!frame) return S_FALSE;
  const double duration = FramePeriodFromRate(rate, 333666.666666);
  K_TIME t{};
  t.rtStartTime = RoundHalfAway(static_cast<double>(index) * duration);
  t.rtEndTime = RoundHalfAway(static_cast<double>(index + 1) * duration);
  t.tcFrame = FramesToTimecode(index, rate, XMLParse::NodeAttributeBoolGet(node, u"timecode.drop_frame", true));
  int flags = eKFF_Live;
  if (index == 0) flags |= eKFF_Break;
  if (node && XMLParse::NodeAttributeHave(node, u"frame_break")) {
    flags |= eKFF_Break;
    XMLParse::NodeAttributeRemove(node, u"frame_break");
  }
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  XMLParse::NodeAttributeInt64Set(node, u"frame_idx", &index);
  return frame->KXTimeSet(&t);
}

HRESULT KCaptureWindows::UpdateFrame(IKXFrame* frame) {
  XMLParse::XMLNodePtr node = Node();
  KX_RECT rect{0, 0.05, 0, 0, eKXRT_Relative};
  if (XMLParse::NodeAttributeBoolGet(node.Get(), u"timecode.print", false)) {
    K_TIME t{};
    frame->KXTimeGet(&t);
    const K_TIMECODE& tc = t.tcFrame;
    const uint32_t flags = static_cast<uint32_t>(tc.eTCFlags);
    const char* separator = (flags & 1) ? ";" : ":";
    char text[64];
    if (flags & 0xF00) {
      int field = static_cast<int>((flags >> 8) & 14) - 1;
      if (field < 0) field = 0;
      std::snprintf(text, sizeof text, "%02d:%02d:%02d%s%02d.%d", tc.nHours, tc.nMinutes, tc.nSeconds, separator,
                    tc.nFrames, field);
    } else {
      std::snprintf(text, sizeof text, "%02d:%02d:%02d%s%02d", tc.nHours, tc.nMinutes, tc.nSeconds, separator,
                    tc.nFrames);
    }
    const std::u16string wide(text, text + std::strlen(text));
    const HRESULT hr = frame->KXPrint(CComBSTR(wide.c_str()), 2.0, &rect, eKXTF_BottomCenter,
                                      CComBSTR(u"color='yellow' face='Consolas' bg-color='black(100)'"));
    if (FAILED(hr)) return hr;
  }
  // What the user types is read only when asked for, and only while the
  // captured window (or one inside it) has the focus; it is drawn, never
  // kept or logged.
  if (XMLParse::NodeAttributeBoolGet(node.Get(), u"capture.show_keypresses", false)) {
    std::u16string keys;
    if (SUCCEEDED(capture_->KeysText(&keys)) && !keys.empty()) {
      double size = XMLParse::NodeAttributeDoubleGet(node.Get(), u"capture.keypress_text_size", 1.0);
      if (!(size >= 0.5)) size = 0.5;
      if (size > 2.0) size = 2.0;
      const HRESULT hr = frame->KXPrint(CComBSTR(keys.c_str()), size, &rect, eKXTF_TopCenter,
                                        CComBSTR(u"color='white' face='Consolas' bg-color='black(100)'"));
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT KCaptureWindows::FinishKVFrame(IKXFrame* frame, KRateTimer* timer, int64_t* counter) {
  if (view_.captureTime != 0) frame->KXDataSet(CComBSTR(u"crtm"), 0, view_.captureTime);
  {
    CComPtr<KAudioInserter> inserter;
    {
      SRWGuard s(audioLock_, false);
      inserter = audio_;
    }
    // Waits up to 15 ms for the frame's worth of sound.
    if (inserter && inserter->CaptureIsRunning()) inserter->AudioInsert(frame, true, nullptr, 150000);
  }
  HRESULT hr = UpdateFrame(frame);
  if (FAILED(hr)) {
    LineStateSet(kDeviceError);
    CaptureDeliver(nullptr, hr, kUpdateFrameError);
    return hr;
  }
  // Held until the frame is due on the timer's clock (a stop ends the wait).
  K_AV_PROPS props{};
  INT samples = 0;
  frame->KXAVPropsGet(&props, &samples);
  K_TIME time{};
  frame->KXTimeGet(&time);
  const int bits = std::abs(props.audProps.nBitsPerSample);
  const int64_t bytes = samples > 0 ? static_cast<int64_t>(samples) * props.audProps.nChannels * (bits / 8) : 0;
  timer->WaitUntil(&props, &time, stopEvent_, static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)), 0, -1);
  if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return S_FALSE;
  hr = CaptureDeliver(frame, static_cast<INT32>(*counter), nullptr);
  if (FAILED(hr)) {
    LineStateSet(kDeviceError);
    return hr;
  }
  ++*counter;
  return S_OK;
}

}  // namespace caldre::capwin
