// KRenderQZ2: the outputs of Tellwick devices and their playout thread.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <devices/capture.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <win32/text.h>

namespace qz {

namespace {

bool Is(const OLECHAR* a, const OLECHAR* b) { return a && std::u16string_view(a) == b; }

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

// The UTF-8 text of a UTF-16 one.
std::string Utf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    const uint32_t c = *p;
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
    else out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
        out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

constexpr DWORD kThreadWaitMs = 500;
constexpr DWORD kConsumedWaitMs = 100;

}  // namespace

// --- channels --------------------------------------------------------------------

CQzOutput::~CQzOutput() {
  MemoryZero();
  Close();
}

void CQzOutput::MemoryZero() {
  if (handle_ && memory_.buffer && memory_.size) std::memset(memory_.buffer, 0, memory_.size);
}

void CQzOutput::Start() {
  CQzChannel::Start();
  MemoryZero();
}

CQzOutputVideo::CQzOutputVideo(std::shared_ptr<CQZDevice> device, tellwick::QzVideoOutputProps& props)
    : CQzOutput(std::move(device), "") {
  tellwick::PropInterface* sync = props.Find(u"output.video.sync-type");
  const std::string text = Utf8(sync ? sync->DisplayNameGet() : nullptr);
  char name[257];
  std::snprintf(name, sizeof name, "%02i\\vid%02i(%s,0x%X)", device_->Index(), static_cast<int>(props.settings.output),
                text.c_str(), props.settings.standard);
  name_ = name;
  handle_ = qzInitVideoChannelForWrite(device_->Index(), &props.settings);
  if (!handle_) InitFailed();
  MemoryGet();
}

CQzOutputAudio::CQzOutputAudio(std::shared_ptr<CQZDevice> device, tellwick::QzAudioOutputProps& props)
    : CQzOutput(std::move(device), "") {
  char name[257];
  std::snprintf(name, sizeof name, "%02i\\aid%02i", device_->Index(), static_cast<int>(props.settings.output));
  name_ = name;
  handle_ = qzInitAudioChannelForWrite(device_->Index(), &props.settings);
  if (!handle_) InitFailed();
  MemoryGet();
}

// --- the queue ----------------------------------------------------------------------

void OutputFrameQueue::Trim() {
  while (cursor_[0] > 0 && cursor_[1] > 0 && !frames_.empty()) {
    frames_.pop_front();
    --cursor_[0];
    --cursor_[1];
  }
}

HRESULT OutputFrameQueue::Push(IKXFrame* frame) {
  std::lock_guard<std::mutex> g(lock_);
  Trim();
  if (frames_.size() >= kLimit) return S_FALSE;
  try {
    frames_.emplace_back(frame);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CComPtr<IKXFrame> OutputFrameQueue::Next(int side) {
  std::lock_guard<std::mutex> g(lock_);
  if (static_cast<int>(frames_.size()) <= cursor_[side]) return {};
  return frames_[static_cast<size_t>(cursor_[side]++)];
}

size_t OutputFrameQueue::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return frames_.size();
}

void OutputFrameQueue::Clear() {
  std::deque<CComPtr<IKXFrame>> gone;
  std::lock_guard<std::mutex> g(lock_);
  gone.swap(frames_);
  cursor_[0] = cursor_[1] = 0;
}

// --- the device ------------------------------------------------------------------

HRESULT KRenderQZ2::Create(int device, int output, XMLParse::XMLNodePtr root, KRenderQZ2** out) {
  CoreRef core;
  if (!core) return E_OUTOFMEMORY;
  if (device < 0 || device >= core->DeviceCount()) return kDeviceBadIndex;
  QzDeviceInfo info{};
  qzGetDeviceInformation(device, &info);
  if (output < 0 || output >= info.outputs) return kDeviceBadIndex;
  info.name[sizeof info.name - 1] = 0;
  const std::u16string name = Widen(info.name) + caldre::FormatW(u"-%i-%i", device + 1, output + 1);
  if (root) {
    // A name from the card addresses no other node.
    std::u16string node = name;
    for (char16_t& c : node)
      if (c == u':' || c == u'[' || c == u']') c = u'_';
    XMLParse::NodeAttributeStringSetA(root.Get(), (node + u"::DeviceName").c_str(), info.name);
    XMLParse::NodeAttributeStringSet(root.Get(), (node + u"::DeviceIndex").c_str(), caldre::FormatW(u"%d", device).c_str());
  }
  CComPtr<KRenderQZ2> r(new KRenderQZ2(device, output));
  r->LineNameSet(name.c_str());
  r->root_ = root;
  QzOutputInfo outputInfo{};
  qzGetOutputInformation(device, static_cast<uint16_t>(output), &outputInfo);
  if (!tellwick::OutputPropsMake(info.type, outputInfo, &r->videoProps_, &r->audioProps_)) return E_NOTIMPL;
  if (!out) return E_POINTER;
  *out = r.Detach();
  return S_OK;
}

KRenderQZ2::KRenderQZ2(int device, int output) : device_(device), output_(output) {
  LineStateSet(kDeviceStopped);
  consumed_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

KRenderQZ2::~KRenderQZ2() {
  thread_.ThreadStop(INFINITE, false, true);
  queue_.Clear();
  video_.reset();
  audio_.reset();
  if (opened_ && core_) core_->Release(opened_);
  if (consumed_) CloseHandle(consumed_);
}

int KRenderQZ2::Render_IsBusy() { return thread_.ThreadStateGet(); }

bool KRenderQZ2::Render_IsFormatSupported(const K_AUD_PROPS* audio) { return QzAudioFormatTaken(audio); }

bool KRenderQZ2::Render_IsFormatSupported(const K_VID_PROPS* video) {
  if (!video) return false;
  QzOutputInfo info{};
  if (!qzGetOutputInformation(device_, static_cast<uint16_t>(output_), &info)) return false;
  return QzFormatInGroups(info, video->eVideoFormat);
}

HRESULT KRenderQZ2::Render_PropsGet(const OLECHAR*, BSTR*) { return 0; }

HRESULT KRenderQZ2::StateGet(LONG* state) {
  if (state) *state = LineStateGet();
  return 0;
}

HRESULT KRenderQZ2::Render_Open(XMLParse::XMLNodePtr root) {
  CritSecGuard g(LineLock());
  if (!root) return E_FAIL;
  if (LineStateGet() != kDeviceClosed) Render_Close();
  QzOutputInfo info{};
  qzGetOutputInformation(device_, static_cast<uint16_t>(output_), &info);
  for (tellwick::PropList* list : {static_cast<tellwick::PropList*>(videoProps_.get()),
                                   static_cast<tellwick::PropList*>(audioProps_.get())}) {
    list->Reset();
    for (const std::u16string& name : list->NamesGet()) {
      tellwick::PropDescription d;
      list->Find(name.c_str())->InfoGet(d);
      XMLParse::PropsInfoDefine(root.Get(), name.c_str(), d.values, &d.names, true);
      const char16_t* value = list->ValueGet(name.c_str());
      XMLParse::NodeAttributeStringSet(root.Get(), name.c_str(), value ? value : u"");
    }
  }
  std::vector<std::u16string> values, texts;
  auto add = [&](const char16_t* v, const char16_t* t) {
    values.push_back(v);
    texts.push_back(t);
  };
  if (info.sdi || info.digitalAudio) {
    info.analogue ? add(u"av_da", u"Video & SDI Audio") : add(u"dv_da", u"SDI Video & SDI Audio");
    if (info.analogueAudio)
      info.analogue ? add(u"av_aa", u"Video & Analogue Audio") : add(u"dv_aa", u"SDI Video & Analogue Audio");
  }
  if (info.analogue) add(u"av_aa", u"Composite Video & Analogue Audio");
  XMLParse::PropsInfoDefine(root.Get(), u"line-out", values, &texts, true);
  const std::u16string lineOut = XMLParse::AttributeStringGetByPath(root.Get(), u"line-out", values.empty() ? u"" : values[0].c_str());
  Render_OnPropsSet(u"line-out", lineOut.c_str());
  root_ = root;
  if (!core_) return E_OUTOFMEMORY;
  try {
    opened_ = core_->Open(device_);
  } catch (const std::logic_error&) {
    return QzErrorResult(GetLastError());
  }
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KRenderQZ2::Render_Start(const K_AV_PROPS* props) {
  if (!props) return E_INVALIDARG;
  // Starts and restarts hold the line's lock: a stop or close on another
  // thread waits for them (the playout thread never takes it).
  CritSecGuard g(LineLock());
  if (LineStateGet() < kDeviceStopped) {
    const HRESULT hr = Render_Open(root_);
    if (FAILED(hr)) return hr;
  }
  if (LineStateGet() == kDeviceRunning) Render_Stop();
  K_AV_PROPS format = *props;
  if (format.vidProps.eVideoFormat == 0) {
    format.vidProps.eVideoFormat = eKVF_PAL;
    VidPropsComplete(&format.vidProps, true);
  }
  const QzVideoStandard& row = QzStandardByFormat(format.vidProps.eVideoFormat);
  if (row.mask == 0) {
    DebugLine("Failed to start channel %i at device %i - unsupported format 0x%X required.\n", output_, device_,
              static_cast<unsigned>(format.vidProps.eVideoFormat));
    return E_INVALIDARG;
  }
  if (!Render_IsFormatSupported(&format.vidProps)) return E_NOTIMPL;
  videoProps_->settings.output = static_cast<uint32_t>(output_);
  videoProps_->settings.standard = row.mask;
  audioProps_->settings.output = static_cast<uint32_t>(output_);
  try {
    std::unique_ptr<CQzOutputVideo> video = std::make_unique<CQzOutputVideo>(opened_, *videoProps_);
    video_ = std::move(video);
    std::unique_ptr<CQzOutputAudio> audio = std::make_unique<CQzOutputAudio>(opened_, *audioProps_);
    audio_ = std::move(audio);
    LineAVPropsSet(format);
    video_->Start();
    audio_->Start();
  } catch (const QzError& e) {
    video_.reset();
    audio_.reset();
    LineAVPropsSet(K_AV_PROPS{});
    return QzErrorResult(e.code);
  }
  thread_.ThreadStart(this, &ThreadProc);
  thread_.ThreadSignal(nullptr, -1);
  LineStateSet(kDeviceRunning);
  return S_OK;
}

HRESULT KRenderQZ2::Render_Stop() {
  CritSecGuard g(LineLock());
  if (LineStateGet() > kDeviceStopped) {
    thread_.ThreadStop(INFINITE, false, true);
    video_.reset();
    audio_.reset();
    LineStateSet(kDeviceStopped);
    LineAVPropsSet(K_AV_PROPS{});
  }
  return S_OK;
}

HRESULT KRenderQZ2::Render_Close() {
  CritSecGuard g(LineLock());
  if (LineStateGet() == kDeviceRunning) Render_Stop();
  if (LineStateGet() == kDeviceStopped && opened_ && core_) core_->Release(opened_);
  LineStateSet(kDeviceClosed);
  return S_OK;
}

HRESULT KRenderQZ2::Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (!name || !value) return S_FALSE;
  CritSecGuard g(LineLock());
  auto restart = [&](auto&& change) {
    if (LineStateGet() != kDeviceRunning) {
      change();
      return;
    }
    K_AV_PROPS format{};
    LineAVPropsCopy(&format);
    Render_Stop();
    change();
    Render_Start(&format);
  };
  if (videoProps_ && audioProps_) {
    // A value the card takes: the list holds it already; a playing output
    // starts again so that its channels get it.
    if (videoProps_->ValueSet(name, value) || audioProps_->ValueSet(name, value)) {
      restart([] {});
      return S_OK;
    }
  }
  if (Is(name, u"line-out")) {
    restart([&] {
      analogueAudio_.store(Is(value, u"dv_aa") || Is(value, u"av_aa"), std::memory_order_release);
      analogueVideo_.store(Is(value, u"av_aa"), std::memory_order_release);
    });
  }
  return S_OK;
}

void KRenderQZ2::Count(const OLECHAR* name) {
  if (root_) XMLParse::PropsCounterAdd(root_.Get(), name, int64_t{1});
}

HRESULT KRenderQZ2::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr) {
  if (!frame) return E_INVALIDARG;
  const bool autoArgb = root_ && XMLParse::NodeAttributeBoolGet(root_.Get(), u"VeskarHD_AutoARGB", false);
  K_AV_PROPS requested{};
  frame->KXAVPropsGet(&requested, nullptr);
  const K_AV_PROPS given = requested;
  requested.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  BSTR line = LineNameCopy();
  const std::u16string name = line ? std::u16string(line, SysStringLen(line)) : std::u16string();
  SysFreeString(line);
  std::u16string lower = name;
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  if (autoArgb && lower.find(u"veskar") != std::u16string::npos && requested.vidProps.fccType != eKXCC_ARGB32) {
    requested.vidProps.fccType = eKXCC_ARGB32;
    requested.vidProps.nHeight = -std::abs(requested.vidProps.nHeight);
    requested.vidProps.nRowBytes = 0;
  }
  CComPtr<IKXFrame> use(frame);
  // A frame already in the wanted format passes as it is; any other is
  // converted by the frame itself (a failed conversion plays it as it is).
  const bool sameAudio = given.audProps.nChannels == 2 && given.audProps.nSamplesPerSec == 48000 &&
                         given.audProps.nBitsPerSample == 16;
  if (!sameAudio || given.vidProps.fccType != requested.vidProps.fccType ||
      given.vidProps.nHeight != requested.vidProps.nHeight) {
    CComBSTR converter(caldre::FormatW(u"_VeskarHD_%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this))).c_str());
    CComPtr<IKXFrame> converted;
    if (SUCCEEDED(frame->KXConvert(&requested, &converted, nullptr, nullptr, converter)) && converted) use = converted;
  }
  {
    CritSecGuard g(LineLock());
    K_AV_PROPS current{};
    LineAVPropsCopy(&current);
    if (LineStateGet() <= kDeviceStopped || !VideoPropsEqual(&current.vidProps, &requested.vidProps, 0, 0)) {
      const HRESULT hr = Render_Start(&requested);
      if (FAILED(hr)) return hr;
    }
  }
  WaitForSingleObject(consumed_, kConsumedWaitMs);
  const HRESULT pushed = queue_.Push(use);
  if (pushed == S_OK) ResetEvent(consumed_);
  if (pushed == S_FALSE) {
    Count(u"stat::render.dropped");  // ten held: the frame is dropped, the put still succeeds
    return S_OK;
  }
  return pushed;
}

// --- the playout thread ---------------------------------------------------------------

unsigned __stdcall KRenderQZ2::ThreadProc(void* self) {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  static_cast<KRenderQZ2*>(self)->RunThread();
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

void KRenderQZ2::AudioHalfFill(const QzChannelMemory& m, int half) {
  const uint64_t start = static_cast<uint64_t>(half) * m.step;
  if (start + m.step > m.size) return;
  uint8_t* out = m.buffer + start;
  const size_t room = m.step;
  std::memset(out, 0, room);
  size_t filled = 0;
  // What the last frame had beyond the previous half comes first.
  const size_t carried = std::min(carry_.size(), room);
  if (carried) {
    std::memcpy(out, carry_.data(), carried);
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(carried));
  }
  filled = carried;
  while (filled < room) {
    CComPtr<IKXFrame> frame = queue_.Next(1);
    if (!frame) break;
    INT cb = 0;
    BYTE* bytes = nullptr;
    if (FAILED(frame->KXAudioGetBytes(&cb, &bytes)) || !bytes || cb <= 0) continue;
    const size_t n = std::min(static_cast<size_t>(cb), room - filled);
    std::memcpy(out + filled, bytes, n);
    filled += n;
    if (n < static_cast<size_t>(cb)) carry_.assign(bytes + n, bytes + cb);
  }
}

HRESULT KRenderQZ2::RunThread() {
  QzChannelMemory vm{}, am{};
  if (video_) vm = video_->Memory();
  if (audio_) am = audio_->Memory();
  // The stop's wake, then video event A (two), video event B, audio halves.
  HANDLE handles[6];
  int kinds[6];
  int count = 0;
  handles[count] = thread_.ThreadWakeEvent(), kinds[count++] = -1;
  for (int k = 0; k < 3; ++k) {
    HANDLE h = k == 0 ? vm.event0 : k == 1 ? vm.event1 : vm.eventB;
    if (video_ && h) handles[count] = h, kinds[count++] = k;
  }
  for (int k = 0; k < 2; ++k) {
    HANDLE h = k == 0 ? am.event0 : am.event1;
    if (audio_ && h) handles[count] = h, kinds[count++] = 3 + k;
  }
  if (count == 1) return E_NOTIMPL;
  if (audio_ && am.buffer && am.size) std::memset(am.buffer, 0, am.size);
  carry_.clear();
  while (thread_.ThreadRunning()) {
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, kThreadWaitMs);
    if (w >= WAIT_OBJECT_0 + static_cast<DWORD>(count)) continue;
    const int kind = kinds[w - WAIT_OBJECT_0];
    if (kind < 0) continue;
    if (kind >= 3) {
      AudioHalfFill(am, kind - 3);
      continue;
    }
    CComPtr<IKXFrame> frame = queue_.Next(0);
    if (!frame) continue;
    SetEvent(consumed_);
    INT cb = 0;
    BYTE* bytes = nullptr;
    if (FAILED(frame->KXVideoGetBytes(&cb, &bytes)) || !bytes || cb <= 0) continue;
    uint64_t offset = 0, room = vm.size;
    if (kind == 2) {
      QzChannelStatus status{};
      if (!qzGetChannelStatus(video_->Handle(), &status)) continue;
      offset = static_cast<uint64_t>(status.slot) * vm.slotStride;
      // A slot the card names outside its memory is not written.
      if (offset >= vm.size) continue;
      room = std::min<uint64_t>(vm.slotStride, vm.size - offset);
    }
    // Never past the memory (or the slot), whatever the frame holds.
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(cb), room);
    std::memcpy(vm.buffer + offset, bytes, static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace qz
