// KCaptureQZ2: the inputs of Tellwick devices, and their capture threads.
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <devices/devicetext.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

namespace qz {

namespace {

constexpr OLECHAR kDroppedCounter[] = u"stat::frames_dropped";

bool Is(const OLECHAR* a, const OLECHAR* b) { return a && std::u16string_view(a) == b; }

// A buffer record read as the card leaves it.
struct Seen {
  int64_t stamp;
  uint32_t bytes;
};
Seen SeenOf(const QzBufferRecord& r) {
  return Seen{__atomic_load_n(&r.stamp, __ATOMIC_ACQUIRE), __atomic_load_n(&r.bytes, __ATOMIC_ACQUIRE)};
}
// Whether a buffer still holds what it held when it was first read.
bool Still(const QzBufferRecord& r, const Seen& seen) {
  const Seen now = SeenOf(r);
  return now.bytes != 0 && now.stamp == seen.stamp && now.bytes == seen.bytes;
}

// The ms of a thread wait.
constexpr DWORD kSingleWaitMs = 300;
constexpr DWORD kPairWaitMs = 1000;

// The field copy: field i of the library's interlaced memory into the
// frame's rows i, i + 2, ... (525 lines: the memory's first line is above
// the picture, so each field starts one line later and row 0 is a copy of
// row 1). Every line is checked against both memories (64-bit).
bool FieldCopy(const QzChannelMemory& m, int field, const K_VID_PROPS& props, uint8_t* frame, int64_t frameBytes) {
  const int64_t width = props.nWidth;
  const int64_t height = std::abs(props.nHeight);
  const int64_t rowBytes = props.nRowBytes > 0 ? props.nRowBytes : width * 2;
  const int64_t copy = width * 2;
  const bool ntsc = props.eVideoFormat == eKVF_NTSC;
  const int64_t step = m.step;
  int64_t dst = (field + (ntsc ? 1 : 0)) * rowBytes;
  int64_t src = field * step + (ntsc ? 2 * step : 0);
  // Every frame row is written: with the 525-line shift, field 1's last
  // line lands on the frame's last row.
  for (int64_t row = field + (ntsc ? 1 : 0); row < height; row += 2) {
    if (dst + copy > frameBytes || src + copy > static_cast<int64_t>(m.size)) return false;
    std::memcpy(frame + dst, m.buffer + src, static_cast<size_t>(copy));
    dst += 2 * rowBytes;
    src += 2 * step;
  }
  if (ntsc && field == 1 && height > 1 && 2 * rowBytes <= frameBytes) std::memcpy(frame, frame + rowBytes, static_cast<size_t>(copy));
  return true;
}

}  // namespace

// --- channels ------------------------------------------------------------------

CQzInputVideo::CQzInputVideo(std::shared_ptr<CQZDevice> device, const QzVideoChannelSettings& s, const char* name)
    : CQzInput(std::move(device), name), settings(s) {
  handle_ = qzInitVideoChannelForRead(device_->Index(), &settings);
  if (!handle_) InitFailed();
  MemoryGet();
}

CQzInputAudio::CQzInputAudio(std::shared_ptr<CQZDevice> device, const QzAudioChannelSettings& s)
    : CQzInput(std::move(device), ""), settings(s) {
  handle_ = qzInitAudioChannelForRead(device_->Index(), &settings);
  if (!handle_) InitFailed();
  MemoryGet();
}

int64_t VideoBufferSizeGet(const K_VID_PROPS* props, bool recompute) { return VidPropsImageSizeGet(props, recompute); }

void QzInputModes(const QzInputInfo& info, std::vector<std::u16string>* values, std::vector<std::u16string>* texts) {
  const bool sdiAudio = info.embeddedAudio || info.digitalAudio;
  auto add = [&](const char16_t* v, const char16_t* t) {
    values->push_back(v);
    texts->push_back(t);
  };
  if (sdiAudio) info.digitalVideo ? add(u"dv_da", u"SDI Video & SDI Audio") : add(u"av_da", u"Video & SDI Audio");
  if (sdiAudio && info.analogueAudio)
    info.digitalVideo ? add(u"dv_aa", u"SDI Video & Analogue Audio") : add(u"av_aa", u"Video & Analogue Audio");
  if (info.digitalVideo) add(u"av_aa", u"Composite Video & Analogue Audio");
}

// --- the device ------------------------------------------------------------------

KCaptureQZ2::KCaptureQZ2(int device, int input) : device_(device), input_(input) {
  log_ = DebugLog::Acquire();
  KAudioBuffer2* b = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&b))) audioBuffer_.Attach(b);
}

KCaptureQZ2::~KCaptureQZ2() {
  {
    CritSecGuard g(LineLock());
    Capture_Close();
  }
  if (log_) log_->Release();
  {
    std::lock_guard<std::mutex> g(recorderLock_);
    recorder_.reset();
  }
  ChannelsDrop();
  if (opened_ && core_) core_->Release(opened_);
}

int KCaptureQZ2::Capture_IsBusy() {
  if (!AnalogueAudio()) return single_.ThreadStateGet();
  return audioThread_.ThreadStateGet() != 0 || videoThread_.ThreadStateGet() != 0 ? 1 : 0;
}

bool KCaptureQZ2::Capture_IsFormatSupported(const K_AUD_PROPS* audio) { return QzAudioFormatTaken(audio); }

bool KCaptureQZ2::Capture_IsFormatSupported(const K_VID_PROPS* video) {
  if (!video) return false;
  QzInputInfo info{};
  if (!qzGetInputInformation(device_, static_cast<uint16_t>(input_), &info)) return false;
  return QzFormatInGroups(info, video->eVideoFormat);
}

HRESULT KCaptureQZ2::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (Is(name, u"Record.Audio")) {
    std::shared_ptr<CWaveRecorder> made;
    if (Is(value, u"true")) {
      {
        std::lock_guard<std::mutex> g(recorderLock_);
        recorder_.reset();  // the old file is closed with its header first
      }
      try {
        made = std::make_shared<CWaveRecorder>(device_, input_);
      } catch (const std::exception&) {
        made.reset();  // no file: no recorder
      }
    }
    std::shared_ptr<CWaveRecorder> old;
    {
      std::lock_guard<std::mutex> g(recorderLock_);
      old.swap(recorder_);
      recorder_ = std::move(made);
    }
  } else if (Is(name, u"_audio_enabled_")) {
    audioEnabled_.store(Is(value, u"true"), std::memory_order_release);
  } else if (Is(name, u"line-in")) {
    LineInApply(value);
  }
  return S_OK;
}

void KCaptureQZ2::LineInApply(const OLECHAR* value) {
  const bool analogueAudio = Is(value, u"dv_aa") || Is(value, u"av_aa");
  const bool analogueVideo = Is(value, u"av_aa");
  CritSecGuard g(LineLock());
  if (LineStateGet() == kDeviceRunning || LineStateGet() == kDeviceError) {
    K_AV_PROPS props{};
    LineAVPropsCopy(&props);
    void* owner = owner_;
    CaptureFrameCallback callback = callback_;
    Capture_Stop();
    analogueAudio_.store(analogueAudio, std::memory_order_release);
    analogueVideo_.store(analogueVideo, std::memory_order_release);
    Capture_Start(&props, owner, callback);
    return;
  }
  analogueAudio_.store(analogueAudio, std::memory_order_release);
  analogueVideo_.store(analogueVideo, std::memory_order_release);
}

HRESULT KCaptureQZ2::Capture_PropsGet(const OLECHAR* name, BSTR* value) {
  if (!value) return E_POINTER;
  const OLECHAR* text = u"";
  if (Is(name, u"Record.Audio")) {
    std::lock_guard<std::mutex> g(recorderLock_);
    text = recorder_ ? u"true" : u"false";
  } else if (Is(name, u"Logging")) {
    text = log_ && log_->On() ? u"true" : u"false";
  }
  *value = SysAllocString(text);
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT KCaptureQZ2::Capture_Open(XMLParse::XMLNodePtr props) {
  CritSecGuard g(LineLock());
  if (!props) return E_FAIL;
  if (!factory_) {
    factory_ = KXFactoryGet();
    if (!factory_) return CO_E_CLASS_CREATE_FAILED;
  }
  if (LineStateGet() != kDeviceClosed) Capture_Close();
  QzDeviceInfo info{};
  qzGetDeviceInformation(device_, &info);
  XMLParse::NodeAttributeIntSet(props.Get(), u"object::device_id", info.type);
  std::vector<std::u16string> values, texts;
  QzInputInfo input{};
  if (qzGetInputInformation(device_, static_cast<uint16_t>(input_), &input)) QzInputModes(input, &values, &texts);
  XMLParse::PropsInfoDefine(props.Get(), u"line-in", values, &texts, true);
  bool found = false;
  const std::u16string current = XMLParse::NodeAttributeStringGet(props.Get(), u"line-in", nullptr, &found);
  props_ = props;
  if (found) {
    Capture_OnPropsSet(u"line-in", current.c_str());
  } else if (!values.empty()) {
    Capture_OnPropsSet(u"line-in", values[0].c_str());
  } else {
    analogueAudio_.store(false, std::memory_order_release);
    analogueVideo_.store(false, std::memory_order_release);
  }
  if (!core_) return E_OUTOFMEMORY;
  try {
    opened_ = core_->Open(device_);
  } catch (const std::logic_error&) {
    return QzErrorResult(GetLastError());
  }
  LineStateSet(kDeviceStopped);
  return S_OK;
}

K_VID_PROPS KCaptureQZ2::FormatChoose(const K_AV_PROPS* wanted) {
  K_VID_PROPS v = wanted ? wanted->vidProps : K_VID_PROPS{};
  if (v.eVideoFormat != 0) return v;
  // The probe: a channel made for the standard at the input, asked for its
  // status and let go again.
  QzVideoChannelSettings s{};
  if (qzGetVideoInputChannelSettings(device_, &s)) {
    s.input = static_cast<uint32_t>(input_);
    const QZCHANNEL probe = qzInitVideoChannelForRead(device_, &s);
    QzChannelStatus status{};
    const bool read = probe && qzGetChannelStatus(probe, &status);
    qzReleaseChannel(probe);
    if (read) {
      const QzVideoStandard& row = QzStandardByMask(status.standard);
      if (row.eVideoFormat != 0) {
        K_VID_PROPS found{};
        found.eVideoFormat = static_cast<eKVideoFormat>(row.eVideoFormat);
        return found;
      }
    }
  }
  K_VID_PROPS fallback{};
  BSTR name = LineNameCopy();
  const std::u16string text = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  SysFreeString(name);
  if (text.find(u"VRX7") != std::u16string::npos || text.find(u"VR9") != std::u16string::npos) {
    fallback.eVideoFormat = eKVF_PAL;
  } else {
    fallback.eVideoFormat = eKVF_HD1080_5994i;
    fallback.fccType = eKXCC_HDYC;
  }
  VidPropsComplete(&fallback, true);
  return fallback;
}

void KCaptureQZ2::ChannelsDrop() {
  video_.reset();
  audio_.reset();
}

HRESULT KCaptureQZ2::Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) {
  if (!owner || !callback) return E_INVALIDARG;
  CritSecGuard g(LineLock());
  if (LineStateGet() <= kDeviceClosed) {
    const HRESULT hr = Capture_Open(props_);
    if (FAILED(hr)) return hr;
  } else if (LineStateGet() == kDeviceRunning || LineStateGet() == kDeviceError) {
    Capture_Stop();
  }
  const K_VID_PROPS chosen = FormatChoose(wanted);
  const QzVideoStandard& row = QzStandardByFormat(chosen.eVideoFormat);
  if (row.mask == 0) {
    DebugLine("Failed to start channel %i at device %i - unsupported format 0x%X required.\n", device_, input_,
              static_cast<unsigned>(chosen.eVideoFormat));
    return E_INVALIDARG;
  }
  const bool analogueVideo = AnalogueVideo();
  try {
    QzVideoChannelSettings vs{};
    vs.input = static_cast<uint32_t>(input_);
    vs.syncSource = analogueVideo ? 0 : static_cast<uint32_t>(row.sync);
    for (int32_t* rect : {vs.sourceRect, vs.targetRect}) rect[2] = 1920, rect[3] = 1080;
    vs.standard = row.mask;
    vs.value48 = 1;
    vs.aspectX = 16;
    vs.aspectY = 9;
    vs.analogueVideo = analogueVideo ? 1 : 0;
    vs.value84 = 92;
    vs.value92 = 0x800080;
    char name[96];
    std::snprintf(name, sizeof name, "%02i\\vid%02i(%s,0x%X)", device_, input_, QzSyncText(row.sync), row.mask);
    std::unique_ptr<CQzInputVideo> video = std::make_unique<CQzInputVideo>(opened_, vs, name);
    video_ = std::move(video);
    QzAudioChannelSettings as{};
    as.input = static_cast<uint32_t>(input_);
    as.analogue = AnalogueAudio() ? 1 : 0;
    as.sampleRate = 48000;
    as.bytesPerSecond = 192000;
    as.blockAlign = 4;
    as.bitsPerSample = 16;
    as.value20 = 1;
    as.channels = 2;
    std::unique_ptr<CQzInputAudio> audio = std::make_unique<CQzInputAudio>(opened_, as);
    audio_ = std::move(audio);
    K_AV_PROPS props{};
    K_VID_PROPS& v = props.vidProps;
    v.eVideoFormat = static_cast<eKVideoFormat>(row.eVideoFormat);
    v.eInterlace = row.interlaced ? eKI_Field1First : eKI_Progressive;
    if (row.eVideoFormat == eKVF_NTSC) v.eInterlace = eKI_Field2First;
    if (row.eVideoFormat == eKVF_PAL) v.eInterlace = eKI_Field1First;
    v.dblRate = row.rate;
    v.eScaleType = static_cast<decltype(v.eScaleType)>(1);
    v.fccType = row.height > 625 ? eKXCC_HDYC : eKXCC_UYVY;
    v.nAspectX = row.aspectX;
    v.nAspectY = row.aspectY;
    v.nWidth = row.width;
    v.nHeight = row.height;
    v.nRowBytes = 2 * row.width;
    props.audProps = K_AUD_PROPS{2, 48000, 16, 0};
    props.bLocked = XMLParse::NodeAttributeBoolGet(props_.Get(), u"tellwick.locked_video", true) ? 1 : 0;
    std::memset(&props.ancData, 0, 4);
    LineAVPropsSet(props);
    video_->Start();
    audio_->Start();
  } catch (const QzError& e) {
    ChannelsDrop();
    return QzErrorResult(e.code);
  }
  CaptureCallbackSet(owner, callback);
  runOwner_ = owner;
  runCallback_ = callback;
  runProps_ = props_;
  LineAVPropsCopy(&runFormat_);
  restartPending_.store(false, std::memory_order_release);
  LineStateSet(kDeviceRunning);
  if (AnalogueAudio()) {
    audioThread_.ThreadStart(this, &ThreadProc<&KCaptureQZ2::AudioThread>);
    videoThread_.ThreadStart(this, &ThreadProc<&KCaptureQZ2::VideoThread>);
  } else {
    single_.ThreadStart(this, &ThreadProc<&KCaptureQZ2::RunThread>);
    single_.ThreadSignal(nullptr, -1);
  }
  return S_OK;
}

HRESULT KCaptureQZ2::Capture_Stop() {
  CritSecGuard g(LineLock());
  if (LineStateGet() == kDeviceRunning || LineStateGet() == kDeviceError) {
    audioThread_.ThreadStop(INFINITE, false, true);
    videoThread_.ThreadStop(INFINITE, false, true);
    single_.ThreadStop(INFINITE, false, true);
    LineStateSet(kDeviceStopped);
  }
  ChannelsDrop();
  LineAVPropsSet(K_AV_PROPS{});
  return S_OK;
}

HRESULT KCaptureQZ2::Capture_Close() {
  CritSecGuard g(LineLock());
  if (LineStateGet() == kDeviceRunning || LineStateGet() == kDeviceError) Capture_Stop();
  if (LineStateGet() == kDeviceStopped && core_) core_->Release(opened_);
  LineStateSet(kDeviceClosed);
  return S_OK;
}

// --- the threads --------------------------------------------------------------------

template <void (KCaptureQZ2::*Run)()>
unsigned __stdcall KCaptureQZ2::ThreadProc(void* self) {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  timeBeginPeriod(1);
  (static_cast<KCaptureQZ2*>(self)->*Run)();
  timeEndPeriod(1);
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

void KCaptureQZ2::ThreadPriorityFollow(int* applied) {
  const int wanted = runProps_ ? XMLParse::NodeAttributeIntGet(runProps_.Get(), u"thread.priority", THREAD_PRIORITY_NORMAL)
                               : THREAD_PRIORITY_NORMAL;
  if (wanted == *applied) return;
  *applied = wanted;
  SetThreadPriority(GetCurrentThread(), wanted);
}

void KCaptureQZ2::Dropped() {
  if (runProps_) XMLParse::PropsCounterAdd(runProps_.Get(), kDroppedCounter, int64_t{1});
}

void KCaptureQZ2::RecorderPush(const uint8_t* bytes, size_t count) {
  std::shared_ptr<CWaveRecorder> recorder;
  {
    std::lock_guard<std::mutex> g(recorderLock_);
    recorder = recorder_;
  }
  if (recorder) recorder->Push(bytes, count);
}

void KCaptureQZ2::FormatFollow(const QzVideoStandard& row) {
  QzChannelStatus status{};
  if (!video_ || !qzGetChannelStatus(video_->Handle(), &status)) return;
  const QzVideoStandard& now = QzStandardByMask(status.standard);
  if (now.eVideoFormat == 0 || now.mask == row.mask) return;
  if (restartPending_.exchange(true, std::memory_order_acq_rel)) return;
  // The restart stops this thread: it runs on the pool, holding the device.
  AddRef();
  const int format = now.eVideoFormat;
  struct Job {
    KCaptureQZ2* self;
    int format;
  };
  auto* job = new Job{this, format};
  auto run = [](LPVOID p) -> DWORD {
    std::unique_ptr<Job> j(static_cast<Job*>(p));
    KCaptureQZ2* self = j->self;
    {
      CritSecGuard g(self->LineLock());
      if (self->restartPending_.load(std::memory_order_acquire) && self->LineStateGet() == kDeviceRunning) {
        K_AV_PROPS props{};
        self->LineAVPropsCopy(&props);
        props.vidProps = K_VID_PROPS{};
        props.vidProps.eVideoFormat = static_cast<eKVideoFormat>(j->format);
        void* owner = self->owner_;
        CaptureFrameCallback callback = self->callback_;
        self->Capture_Stop();
        self->forceFormat_.store(true, std::memory_order_release);
        self->Capture_Start(&props, owner, callback);
      }
      self->restartPending_.store(false, std::memory_order_release);
    }
    self->Release();
    return 0;
  };
  if (!QueueUserWorkItem(run, job, WT_EXECUTELONGFUNCTION)) {
    delete job;
    restartPending_.store(false, std::memory_order_release);
    Release();
  }
}

HRESULT KCaptureQZ2::QzFrameDeliver(IKXFrame* frame, const QzVideoStandard& row, int64_t* counter) {
  const int64_t n = *counter;
  const int s = row.interlaced ? 2 : 1;
  const double rate = row.rate;
  const double r = runFormat_.vidProps.dblRate;
  const int64_t c = std::llround(r);
  K_TIME t{};
  t.rtStartTime = static_cast<LONGLONG>(static_cast<double>(n) * 1e7 / rate + 0.5);
  t.rtEndTime = static_cast<LONGLONG>(static_cast<double>(n + s) * 1e7 / rate + 0.5);
  t.tcFrame = FramesToTimecode(n, r, c == 30 || (c > 45 && c / 2 == 30));
  t.tcFrame.nExtraCounter = static_cast<INT32>(n & 0xFFFFFFFF);
  t.eFFlags = static_cast<eKFrameFlags>(eKFF_Live | (n == 0 ? eKFF_Break : 0));
  frame->KXTimeSet(&t);
  *counter = n + s;
  K_AV_PROPS props{};
  frame->KXAVPropsGet(&props, nullptr);
  props.bLocked = 1;
  if (CComQIPtr<IKFrame> kf = frame) kf->FrameAVPropsSet(&props);
  const OLECHAR* word = forceFormat_.exchange(false, std::memory_order_acq_rel) ? kCaptureForceFormatWord : nullptr;
  const HRESULT hr = runCallback_ ? runCallback_(runOwner_, frame, 0, word) : S_FALSE;
  if (FAILED(hr)) {
    LineStateSet(kDeviceError);
    return hr;
  }
  return S_OK;
}

void KCaptureQZ2::RunThread() {
  if (log_) log_->Print("%s(%p)> device #%02i\\%02i\n", "KCaptureQZ2::RunThread", static_cast<void*>(this), device_, input_);
  const K_AV_PROPS props = runFormat_;
  const QzVideoStandard& row = QzStandardByFormat(props.vidProps.eVideoFormat);
  const bool interlaced = row.interlaced != 0;
  const QzChannelMemory vm = video_->Memory();
  const QzChannelMemory am = audio_->Memory();
  const int64_t fieldNs = row.rate > 0 ? std::llround(1e9 / row.rate) : 0;
  int priority = THREAD_PRIORITY_NORMAL + 1000;
  int64_t n = 0;
  int last = -1;
  int64_t firstStamp = 0, lastStamp = INT64_MIN;
  int64_t startStamp = INT64_MAX;  // of the first frame that went out
  bool haveFirst = false;
  CComPtr<IKXFrame> pending;
  int64_t pendingStamp = 0;
  // A frame given up on is counted once; before the first frame went out
  // nothing is a drop (the capture starts with the first whole frame it
  // gets, whatever the card had before).
  auto drop = [&] {
    if (n > 0) Dropped();
  };
  auto dropPending = [&] {
    if (!pending) return false;
    pending.Release();
    drop();
    return true;
  };
  std::vector<uint8_t> scratch;
  scratch.reserve(128 * 1024);
  while (single_.ThreadRunning()) {
    ThreadPriorityFollow(&priority);
    QzChannelStatus status{};
    qzGetChannelStatus(audio_->Handle(), &status);
    const QzChannelMemory& paced = status.audioPacing ? am : vm;
    HANDLE waits[3] = {single_.ThreadWakeEvent(), paced.event0, paced.event1};
    const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kSingleWaitMs);
    if (w == WAIT_TIMEOUT) {
      FormatFollow(row);
      continue;
    }
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) continue;
    const int i = static_cast<int>(w - WAIT_OBJECT_0 - 1);
    const Seen video = SeenOf(vm.records[i]);
    const Seen audio = SeenOf(am.records[i]);
    // The same buffer signalled twice in a row, holding what was taken:
    // one frame (its record tells, not the event's order).
    if (i == last && video.bytes != 0 && video.stamp == lastStamp) continue;
    last = i;
    // A buffer the card refills already, or older than the last one taken:
    // this pass came too late for its frame.
    if (video.bytes == 0 || video.stamp <= lastStamp || (audio.bytes != 0 && audio.stamp != video.stamp)) {
      // A buffer the card filled before the first frame that went out is
      // of before the run's start (its event waited while the thread
      // started): no frame of the run, nothing dropped.
      if (video.bytes != 0 && video.stamp < startStamp) continue;
      if (i == 0 || !dropPending()) drop();
      if (i == 0) dropPending();
      continue;
    }
    const uint8_t* block = am.buffer + static_cast<size_t>(i) * am.step;
    const uint32_t blockBytes = std::min<uint32_t>(audio.bytes, am.step);
    if (!haveFirst) firstStamp = video.stamp, haveFirst = true;
    if (!interlaced) {
      CComPtr<IKXFrame> frame;
      const int64_t need = VideoBufferSizeGet(&props.vidProps, false);
      if (need <= 0 || need > static_cast<int64_t>(vm.step)) continue;
      factory_->KXFrameCreateFromMem(&props, vm.buffer + static_cast<size_t>(i) * vm.step, static_cast<INT>(blockBytes / 4),
                                     blockBytes ? block : nullptr, &frame, nullptr);
      if (!frame) continue;
      if (!Still(vm.records[i], video) || (blockBytes && !Still(am.records[i], audio))) {
        drop();  // refilled while it was copied
        continue;
      }
      lastStamp = video.stamp;
      startStamp = std::min(startStamp, video.stamp);
      INT cb = 0;
      BYTE* bytes = nullptr;
      if (blockBytes && SUCCEEDED(frame->KXAudioGetBytes(&cb, &bytes)) && bytes) RecorderPush(bytes, static_cast<size_t>(cb));
      StoreValueSet(frame, u"hwtm", video.stamp - firstStamp);
      QzFrameDeliver(frame, row, &n);
      continue;
    }
    // Interlaced: both fields into one frame, the audio of both after each other.
    if (i == 0) {
      dropPending();  // a first field whose second never came
      if (FAILED(factory_->KXFrameCreatePlain(static_cast<INT>(VideoBufferSizeGet(&props.vidProps, false)), &pending)) ||
          !pending)
        continue;
      pending->KXAVPropsSet(&props, nullptr);
      scratch.clear();
    } else if (!pending || video.stamp - pendingStamp < fieldNs * 3 / 4 || video.stamp - pendingStamp > fieldNs * 5 / 4) {
      if (!dropPending()) drop();  // a second field that does not follow its first by one field
      continue;
    }
    INT cb = 0;
    BYTE* bytes = nullptr;
    pending->KXVideoGetBytes(&cb, &bytes);
    if (!bytes || !FieldCopy(vm, i, props.vidProps, bytes, cb)) {
      dropPending();
      continue;
    }
    scratch.insert(scratch.end(), block, block + blockBytes);
    if (!Still(vm.records[i], video) || (blockBytes && !Still(am.records[i], audio))) {
      dropPending();
      continue;
    }
    // The library's block marked as read, still within its time.
    std::memset(const_cast<uint8_t*>(block), 0xA0, blockBytes);
    lastStamp = video.stamp;
    if (i == 0) {
      pendingStamp = video.stamp;
      continue;
    }
    if (audioEnabled_.load(std::memory_order_acquire))
      pending->KXAudioSet(&props.audProps, static_cast<INT>(scratch.size()), scratch.data());
    else
      pending->KXAudioSet(nullptr, 0, nullptr);
    RecorderPush(scratch.data(), scratch.size());
    startStamp = std::min(startStamp, pendingStamp);
    StoreValueSet(pending, u"hwtm", pendingStamp - firstStamp);
    LARGE_INTEGER qpc{};
    QueryPerformanceCounter(&qpc);
    StoreValueSet(pending, u"crtm", qpc.QuadPart);
    CComPtr<IKXFrame> frame;
    frame.Attach(pending.Detach());
    QzFrameDeliver(frame, row, &n);
  }
}

void KCaptureQZ2::AudioThread() {
  const K_AV_PROPS props = runFormat_;
  const QzVideoStandard& row = QzStandardByFormat(props.vidProps.eVideoFormat);
  const QzChannelMemory am = audio_->Memory();
  int priority = THREAD_PRIORITY_NORMAL + 1000;
  int last = -1;
  int64_t lastStamp = INT64_MIN;
  std::vector<uint8_t> copy;
  {
    CritSecGuard g(audioLock_.Section());
    AudioBufferReset(audioBuffer_, false);
  }
  while (audioThread_.ThreadRunning()) {
    ThreadPriorityFollow(&priority);
    HANDLE waits[3] = {audioThread_.ThreadWakeEvent(), am.event0, am.event1};
    const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kPairWaitMs);
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) {
      Sleep(1);
      continue;
    }
    const int i = static_cast<int>(w - WAIT_OBJECT_0 - 1);
    const Seen audio = SeenOf(am.records[i]);
    if (i == last && audio.bytes != 0 && audio.stamp == lastStamp) {  // one buffer twice: one block
      Sleep(1);
      continue;
    }
    last = i;
    if (audio.bytes == 0 || audio.stamp <= lastStamp) continue;
    uint8_t* block = am.buffer + static_cast<size_t>(i) * am.step;
    const uint32_t bytes = std::min<uint32_t>(audio.bytes, am.step);
    copy.assign(block, block + bytes);
    if (!Still(am.records[i], audio)) continue;
    if (row.interlaced) std::memset(block, 0xA0, bytes);
    lastStamp = audio.stamp;
    {
      CritSecGuard g(audioLock_.Section());
      if (bytes && AudioBufferBytesGet(audioBuffer_) > static_cast<int64_t>(bytes) * (row.interlaced ? 6 : 3))
        AudioBufferReset(audioBuffer_, false);
      AudioBufferPut(audioBuffer_, &props.audProps, copy.data(), static_cast<int64_t>(bytes));
    }
    RecorderPush(copy.data(), copy.size());
  }
}

void KCaptureQZ2::VideoThread() {
  const K_AV_PROPS props = runFormat_;
  const QzVideoStandard& row = QzStandardByFormat(props.vidProps.eVideoFormat);
  const bool interlaced = row.interlaced != 0;
  const QzChannelMemory vm = video_->Memory();
  const int64_t fieldNs = row.rate > 0 ? std::llround(1e9 / row.rate) : 0;
  int priority = THREAD_PRIORITY_NORMAL + 1000;
  int64_t n = 0;
  int last = -1;
  int64_t lastStamp = INT64_MIN, pendingStamp = 0;
  int64_t startStamp = INT64_MAX;  // of the first frame that went out
  CComPtr<IKXFrame> pending;
  // Before the first frame went out nothing is a drop (the capture starts
  // with the first whole frame it gets, whatever the card had before).
  auto drop = [&] {
    if (n > 0) Dropped();
  };
  auto dropPending = [&] {
    if (!pending) return false;
    pending.Release();
    drop();
    return true;
  };
  auto span = [&](int64_t from, int64_t to) {
    K_TIME t{};
    t.rtStartTime = static_cast<LONGLONG>(static_cast<double>(from) * 1e7 / row.rate + 0.5);
    t.rtEndTime = static_cast<LONGLONG>(static_cast<double>(to) * 1e7 / row.rate + 0.5);
    if (from == 0) t.eFFlags = eKFF_Break;
    return t;
  };
  while (videoThread_.ThreadRunning()) {
    ThreadPriorityFollow(&priority);
    HANDLE waits[3] = {videoThread_.ThreadWakeEvent(), vm.event0, vm.event1};
    const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kPairWaitMs);
    if (w == WAIT_TIMEOUT) {
      FormatFollow(row);
      continue;
    }
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) continue;
    const int i = static_cast<int>(w - WAIT_OBJECT_0 - 1);
    const Seen video = SeenOf(vm.records[i]);
    if (i == last && video.bytes != 0 && video.stamp == lastStamp) continue;  // one buffer twice: one frame
    last = i;
    if (video.bytes == 0 || video.stamp <= lastStamp) {
      if (video.bytes != 0 && video.stamp < startStamp) continue;  // of before the start (as in RunThread)
      if (i == 0 || !dropPending()) drop();
      if (i == 0) dropPending();
      continue;
    }
    CComPtr<IKXFrame> frame;
    if (!interlaced) {
      const int64_t need = VideoBufferSizeGet(&props.vidProps, false);
      if (need <= 0 || need > static_cast<int64_t>(vm.step)) continue;
      factory_->KXFrameCreateFromMem(&props, vm.buffer + static_cast<size_t>(i) * vm.step, 0, nullptr, &frame, nullptr);
      if (!frame) continue;
      if (!Still(vm.records[i], video)) {
        drop();
        continue;
      }
      lastStamp = video.stamp;
      startStamp = std::min(startStamp, video.stamp);
      K_TIME t = span(n, n + 1);
      frame->KXTimeSet(&t);
    } else {
      if (i == 0) {
        dropPending();
        if (FAILED(factory_->KXFrameCreatePlain(static_cast<INT>(VideoBufferSizeGet(&props.vidProps, false)), &pending)) ||
            !pending)
          continue;
        pending->KXAVPropsSet(&props, nullptr);
      } else if (!pending || video.stamp - pendingStamp < fieldNs * 3 / 4 || video.stamp - pendingStamp > fieldNs * 5 / 4) {
        if (!dropPending()) drop();
        continue;
      }
      INT cb = 0;
      BYTE* bytes = nullptr;
      pending->KXVideoGetBytes(&cb, &bytes);
      if (!bytes || !FieldCopy(vm, i, props.vidProps, bytes, cb) || !Still(vm.records[i], video)) {
        dropPending();
        continue;
      }
      lastStamp = video.stamp;
      if (i == 0) {
        pendingStamp = video.stamp;
        continue;
      }
      K_TIME t = span(n, n + 2);
      pending->KXTimeSet(&t);
      startStamp = std::min(startStamp, pendingStamp);
      frame.Attach(pending.Detach());
    }
    {
      CritSecGuard g(audioLock_.Section());
      if (audioEnabled_.load(std::memory_order_acquire))
        AudioBufferFillFrame(audioBuffer_, frame, 0, true);
      else
        AudioBufferReset(audioBuffer_, false);
    }
    QzFrameDeliver(frame, row, &n);
  }
}

}  // namespace qz
