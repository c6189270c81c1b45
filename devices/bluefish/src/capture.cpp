// KCaptureBF: the input channels of Bluefish444 cards.
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/schema.h>
#include <proptree/services.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

#include "bfanc.h"
#include "bftables.h"

namespace bf {

namespace {

constexpr HRESULT kChannelInUse = HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);  // 0x80070964
constexpr size_t kDecodedAudioBytes = 0xFA400;

// A page-aligned block of the thread (the framework's block holder over
// virtual memory).
struct PageBlock {
  void* p = nullptr;
  size_t bytes = 0;
  void Resize(size_t n) {
    if (n == bytes) return;
    Free();
    if (n) p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    bytes = p ? n : 0;
  }
  void Free() {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
    p = nullptr, bytes = 0;
  }
  uint8_t* b() const { return static_cast<uint8_t*>(p); }
  ~PageBlock() { Free(); }
};

// Memory of the card library (bfAlloc).
struct CardBlock {
  void* p = nullptr;
  size_t bytes = 0;
  void Resize(size_t n) {
    if (n == bytes && p) return;
    Free();
    if (n) p = bfAlloc(n);
    bytes = p ? n : 0;
  }
  void Free() {
    if (p) bfFree(bytes, p);
    p = nullptr, bytes = 0;
  }
  uint8_t* b() const { return static_cast<uint8_t*>(p); }
  ~CardBlock() { Free(); }
};

int CardIndexNumber(int cardIndex) { return cardIndex + 1; }

// The video part of a frame format from a card video mode.
void VideoFromMode(K_AV_PROPS* format, uint32_t mode, uint32_t memoryFormat) {
  const int engine = BFVideoModeToFormat(mode);
  if (engine == 0) {
    if (format->vidProps.eVideoFormat != eKVF_Disabled) format->vidProps = K_VID_PROPS{};
    return;
  }
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(engine);
  v.fccType = static_cast<eKXCC>(BFMemoryFormatFourcc(memoryFormat, engine));
  VidPropsComplete(&v, true);
  format->vidProps = v;
}

}  // namespace

KCaptureBF::KCaptureBF(const std::u16string& name, int cardIndex, int channel, int cardType, XMLParse::XMLNodePtr props,
                       const std::u16string& lockId)
    : cardIndex_(cardIndex), channel_(channel), cardType_(cardType), lockId_(lockId) {
  LineNameSet(name.c_str());
  CapturePropsSet(props);
  handle_ = bfcFactory();
}

KCaptureBF::~KCaptureBF() {
  Capture_Close();
  if (handle_) bfcDestroy(handle_);
  handle_ = nullptr;
  thread_.ThreadStop(INFINITE, false, true);
  locker_.Release();
}

int KCaptureBF::Capture_IsBusy() { return BFLockTest(lockId_, channel_) ? 1 : 0; }

// The formats of the device's own list, or the channel count in use, at 16
// bits and 48 kHz (a listed format is a format the device takes).
bool KCaptureBF::Capture_IsFormatSupported(const K_AUD_PROPS* audio) {
  if (!audio || audio->nBitsPerSample != 16 || audio->nSamplesPerSec != 48000) return false;
  const int n = audio->nChannels;
  if (n >= 2 && n <= 16 && n % 2 == 0) return true;
  CritSecGuard g(LineLock());
  return n == av_props_.audProps.nChannels;
}

bool KCaptureBF::Capture_IsFormatSupported(const K_VID_PROPS* video) {
  if (!video) return true;
  if (video->eVideoFormat == eKVF_Disabled) return true;
  if (video->eVideoFormat <= 0) return video->nWidth <= 0 || video->nHeight == 0 || video->fccType == 0;
  return BFFormatSupported(video->eVideoFormat);
}

bool KCaptureBF::Capture_EnumFormats(AudioFormatList& list) {
  list.clear();
  for (int n = 2; n <= 16; n += 2) list.push_back(K_AUD_PROPS{n, 48000, 16, 0});
  return true;
}

HRESULT KCaptureBF::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (!name) return S_OK;
  if (_wcsicmp(name, u"line-in") == 0) {
    CritSecGuard g(LineLock());
    if (LineStateGet() <= 2) return S_OK;
    const K_AV_PROPS current = av_props_;
    void* owner = owner_;
    CaptureFrameCallback callback = callback_;
    Capture_Stop();
    return Capture_Start(&current, owner, callback);
  }
  if (_wcsicmp(name, u"_audio_enabled_") == 0) audioEnabled_.store(value && _wcsicmp(value, u"true") == 0);
  return S_OK;
}

HRESULT KCaptureBF::Capture_PropsGet(const OLECHAR* name, BSTR* value) {
  if (!value) return E_POINTER;
  XMLParse::XMLNodePtr props = CapturePropsGet();
  const std::u16string text =
      props && name ? XMLParse::AttributeStringGetByPath(props.Get(), name, u"") : std::u16string();
  *value = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT KCaptureBF::InputChannelInit(bool stopCapture, bool multiLink) {
  XMLParse::XMLNodePtr props = CapturePropsGet();
  const int audioSource = props ? XMLParse::AttributeIntGet(props.Get(), u"audio_input_source", 0) : 0;
  if (stopCapture) bfcVideoCaptureStop(handle_);
  bool failed = false;
  if (!multiLink) {
    failed |= bfcSetCardProperty32(handle_, 45, BFInputNumber(channel_)) != kBfcOk;
    failed |= bfcSetCardProperty32(handle_, 71, BFInputRouteWord(channel_)) != kBfcOk;
    failed |= bfcSetCardProperty32(handle_, 37, static_cast<uint32_t>(audioSource)) != kBfcOk;
  } else {
    if (channel_ != 0 && channel_ != 4) return E_FAIL;
    for (int i = channel_; i < channel_ + 4; ++i)
      failed |= bfcSetCardProperty32(handle_, 71, BFInputRouteWord(i)) != kBfcOk;
  }
  const bool sd = videoMode_ == kBfcModePal || videoMode_ == kBfcModeNtsc;
  if (sd) failed |= bfcSetCardProperty32(handle_, 137, 1) != kBfcOk;
  else bfcSetCardProperty32(handle_, 137, 0);
  failed |= bfcSetCardProperty32(handle_, 33, 1) != kBfcOk;
  failed |= bfcSetCardProperty32(handle_, 34, memoryFormat_) != kBfcOk;
  if (failed) return E_FAIL;
  return bfcSetCardProperty32(handle_, 57, 4) == kBfcOk ? S_OK : S_FALSE;
}

HRESULT KCaptureBF::Capture_Open(XMLParse::XMLNodePtr props) {
  if (!props) return E_FAIL;
  CritSecGuard g(LineLock());
  // Another process (or object) holds the channel; the lock this device
  // holds itself does not make it busy to itself.
  if (!locker_ && BFLockTest(lockId_, channel_)) {
    LineStateSet(kDeviceClosed);
    return kChannelInUse;
  }
  if (!KXFactoryGet()) return CO_E_CLASS_CREATE_FAILED;
  CapturePropsSet(props);
  std::vector<std::u16string> values = {u"sdi"};
  std::vector<std::u16string> texts = {channel_ == 0 ? u"SDI Input A" : u"SDI Input B"};
  XMLParse::PropsInfoDefine(props.Get(), u"line-in", values, &texts, true);
  if (XMLParse::XMLNodePtr entry = XMLParse::AttributeSchemaFind(props.Get(), u"line-in", false))
    entry->NodeTextSet(u"Input line selector (demo)");
  XMLParse::NodeAttributeStringSet(props.Get(), u"line-in", u"sdi");
  if (LineStateGet() > kDeviceClosed) return S_FALSE;
  if (!handle_) handle_ = bfcFactory();
  if (bfcAttach(handle_, CardIndexNumber(cardIndex_)) != kBfcOk) return E_FAIL;
  attached_ = true;
  bfcSetMultiLinkMode(handle_, nullptr);
  if (FAILED(InputChannelInit(false, false)) && FAILED(InputChannelInit(true, false))) return E_FAIL;
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KCaptureBF::Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) {
  if (!owner || !callback) return E_INVALIDARG;
  CritSecGuard g(LineLock());
  // A running thread reads the memory format: it stops before it changes.
  if (LineStateGet() == kDeviceRunning) Capture_Stop();
  memoryFormat_ = kBfcMemoryCbYCrY;
  if (wanted && wanted->vidProps.fccType)
    memoryFormat_ = BFPixelFormatToMemoryFormat(wanted->vidProps.fccType, kBfcMemoryCbYCrY);
  if (LineStateGet() <= kDeviceClosed) {
    av_props_ = wanted ? *wanted : K_AV_PROPS{};
    const HRESULT hr = Capture_Open(CapturePropsGet());
    if (FAILED(hr)) return hr;
  }
  // The card captures in the memory format of this start (an open device
  // was set up for the previous one).
  bfcSetCardProperty32(handle_, 34, memoryFormat_);
  if (!BFLockAcquire(lockId_, channel_, locker_)) return kChannelInUse;
  uint32_t fields = 0;
  bfcWaitVideoInputSync(handle_, 1, fields);
  uint32_t mode = kBfcModeInvalid;
  if (bfcQueryCardProperty32(handle_, 140, mode) != kBfcOk) mode = kBfcModeInvalid;
  const int requestedWidth = wanted ? wanted->vidProps.nWidth : 0;
  uint32_t modeWidth = 0;
  bfcGetVideoWidth(mode, modeWidth);
  if (requestedWidth > 2048 && static_cast<int>(modeWidth) < requestedWidth) {
    BfcMultiLink links{};
    uint32_t inputs[4];
    BFInputLinks(channel_, inputs);
    for (int k = 0; k < 4; ++k)
      links.links[k][0] = static_cast<uint32_t>(CardIndexNumber(cardIndex_)), links.links[k][1] = inputs[k];
    links.input = 1;
    if (bfcSetMultiLinkMode(handle_, &links) != kBfcOk) {
      bfcSetMultiLinkMode(handle_, nullptr);
    } else {
      bfcWaitVideoInputSync(handle_, 1, fields);
      if (bfcQueryCardProperty32(handle_, 140, mode) != kBfcOk) mode = kBfcModeInvalid;
      InputChannelInit(true, true);
    }
  }
  videoMode_ = mode;
  // The frames' format: the mode's (none yet without a signal: the thread
  // takes it from the first valid mode), the memory format's pixels, the
  // audio the card's HANC carries for the request.
  VideoFromMode(&av_props_, mode, memoryFormat_);
  av_props_.audProps = BFCaptureAudioFormat(wanted ? wanted->audProps : K_AUD_PROPS{});
  CaptureCallbackSet(owner, callback);
  run_ = Run{props_, av_props_, owner, callback};
  LineStateSet(kDeviceRunning);
  const HRESULT hr = thread_.ThreadStart(this, &KCaptureBF::ThreadProcedure);
  if (FAILED(hr)) {
    LineStateSet(kDeviceStopped);
    locker_.Release();
    return hr;
  }
  thread_.ThreadSignal(nullptr, -1);
  return S_OK;
}

HRESULT KCaptureBF::Capture_Stop() {
  CritSecGuard g(LineLock());
  if (LineStateGet() >= kDeviceStopped || LineStateGet() == kDeviceError) {
    thread_.ThreadStop(INFINITE, false, true);
    if (LineStateGet() != kDeviceClosed) LineStateSet(kDeviceStopped);
    av_props_ = K_AV_PROPS{};
  }
  locker_.Release();
  return S_OK;
}

HRESULT KCaptureBF::CloseLocked() {
  if (LineStateGet() == kDeviceClosed) return S_FALSE;
  Capture_Stop();
  if (attached_) bfcDetach(handle_), attached_ = false;
  if (handle_) bfcDestroy(handle_);
  handle_ = nullptr;
  LineStateSet(kDeviceClosed);
  return S_OK;
}

HRESULT KCaptureBF::Capture_Close() {
  CritSecGuard g(LineLock());
  return CloseLocked();
}

void KCaptureBF::SyncFailedWait() {
  const double rate = run_.format.vidProps.dblRate;
  WaitForSingleObject(thread_.ThreadWakeEvent(), rate > 1 ? static_cast<DWORD>(std::lround(1000.0 / rate)) : 40);
}

unsigned __stdcall KCaptureBF::ThreadProcedure(void* self) {
  static_cast<KCaptureBF*>(self)->CaptureRun();
  return 0;
}

// --- the capture thread -------------------------------------------------------------

void KCaptureBF::CaptureRun() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // What Start set up; the thread reads it without the device lock (Stop
  // waits for the thread before it changes the device).
  BfcHandle h = handle_;
  XMLParse::XMLNodePtr props = run_.props;
  K_AV_PROPS format = run_.format;
  void* owner = run_.owner;
  CaptureFrameCallback callback = run_.callback;
  BfcSync vancSync = bfcSyncInfoCreate(h), videoSync = bfcSyncInfoCreate(h);
  OVERLAPPED overlapped[2] = {};
  overlapped[0].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  overlapped[1].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  PageBlock video, vanc, hancCopy, decoded;
  CardBlock vancScratch, hanc;
  auto buffersSize = [&](uint32_t mode) {
    uint32_t bytes = 0;
    video.Resize(bfcGetVideoBytesPerFrameGolden(mode, 1, memoryFormat_, bytes) == kBfcOk ? bytes : 0);
    uint32_t rowBytes = 0, lines = 0, samples = 0, vancBytes = 0;
    if (bfcGetVancInfo(mode, 1, 3, rowBytes, lines, samples, vancBytes) != kBfcOk) vancBytes = 0;
    vanc.Resize(vancBytes);
    vancScratch.Resize(vancBytes);
  };
  uint32_t vancHeight = 0;
  bfcGetVancHeight(videoMode_, 0, vancHeight);
  buffersSize(videoMode_);
  hanc.Resize(kBfcHancBytes);
  hancCopy.Resize(kBfcHancBytes);
  decoded.Resize(kDecodedAudioBytes);

  const int channels = format.audProps.nChannels > 0 ? format.audProps.nChannels : 4;
  BfcHancDecode record{};
  record.audio = decoded.p;
  record.channelMask = BFHancChannelMask(channels);
  record.sampleType = format.audProps.nBitsPerSample == 16 ? 8 : 128;
  record.maxSamples = static_cast<uint32_t>(channels) * 2002;

  XMLParse::XMLNodePtr stat;
  if (props) {
    stat = XMLParse::NodeByPathFind(props.Get(), u"stat", true);
    if (stat) stat->NodeClear(true);
  }

  uint32_t fields = 0;
  bfcWaitVideoInputSync(h, 1, fields);
  bfcVideoCaptureStart(h);
  bfcWaitVideoInputSync(h, 1, fields);
  bfcWaitVideoInputSync(h, 1, fields);
  const uint32_t startFields = fields;
  uint32_t lastDropped = 0;
  int timecodeIndex = 0;
  bool first = true;

  while (thread_.ThreadRunning()) {
    WaitForSingleObject(thread_.ThreadWakeEvent(), INFINITE);
    if (!thread_.ThreadRunning()) break;
    BfcFrameInfo info{};
    uint32_t pending = 0;
    int r = kBfcOk;
    do {
      info = BfcFrameInfo{};
      info.bufferId = -1;
      r = bfcGetCaptureVideoFrameInfoEx(h, &overlapped[0], info, 0, &pending);
    } while (r == kBfcOk && pending > 1);
    if (r != kBfcOk || info.bufferId < 0 || info.videoMode == kBfcModeInvalid) {
      if (bfcWaitVideoInputSync(h, 1, fields) != kBfcOk) SyncFailedWait();
      Rearm();
      continue;
    }
    if (info.videoMode != videoMode_) {
      videoMode_ = info.videoMode;
      VideoFromMode(&format, videoMode_, memoryFormat_);
      buffersSize(videoMode_);
    }
    const uint32_t id = static_cast<uint32_t>(info.bufferId) & 0xFFF;
    bool audio = true;
    if (bfcDmaReadFromCardAsync(h, hanc.p, kBfcHancBytes, nullptr, 0x41000 | id, 0) < 0) {
      OutputDebugStringW(
          caldre::FormatW(u"Error reading hanc buffer! m_pBFSdk: %p BufID: %d pHanc: %p HancBlobSize: %d", h,
                          info.bufferId, hanc.p, static_cast<int>(kBfcHancBytes))
              .c_str());
      BfcMultiLink links{};
      if (bfcQueryMultiLinkMode(h, &links) != 1) {
        Rearm();
        continue;
      }
      audio = false;
    } else {
      std::memcpy(hancCopy.p, hanc.p, kBfcHancBytes);
    }
    if (bfcDmaReadFromCardAsync(h, vanc.p, vanc.bytes, vancSync, 0x31000 | id, 0) < 0 || !video.p ||
        bfcDmaReadFromCardAsync(h, video.p, video.bytes, videoSync, 0x1000 | id, 0) < 0) {
      Rearm();
      continue;
    }
    uint32_t samples = 0;
    if (audio) {
      std::memset(record.cleared, 0, sizeof record.cleared);
      record.audioSource = props && XMLParse::AttributeIntGet(props.Get(), u"audio_input_source", 0) == 0 ? 1 : 0;
      if (bfcDecodeHancFrameEx(h, cardType_, hancCopy.b(), &record) == kBfcOk) samples = record.samples;
    }
    if (bfcSyncInfoWait(h, vancSync, 50) < 1 || bfcSyncInfoWait(h, videoSync, 50) < 1) {
      Rearm();
      continue;
    }
    IKXFactory* factory = KXFactoryGet();
    CComPtr<IKXFrame> frame;
    const bool withAudio = audio && audioEnabled_.load() && format.audProps.nChannels > 0;
    const int perChannel = withAudio ? static_cast<int>(samples) / format.audProps.nChannels : 0;
    if (!factory ||
        FAILED(factory->KXFrameCreateFromMem(&format, video.b(), perChannel, withAudio ? decoded.b() : nullptr, &frame,
                                             nullptr)) ||
        !frame) {
      Rearm();
      continue;
    }
    uint32_t lineWidth = 0;
    bfcGetVideoWidth(videoMode_, lineWidth);
    BFCaptureAncillary(static_cast<int>(lineWidth), static_cast<const uint32_t*>(vanc.p), vanc.bytes, vancScratch.b(),
                       vancScratch.bytes, format.vidProps, frame);
    // Times from the field count since the start.
    const uint32_t number = (info.fieldCount - startFields) >> 1;
    const double period = FramePeriodFromRate(format.vidProps.dblRate, 333666.666666);
    K_TIME time{};
    time.rtStartTime = std::llround(number * period);
    time.rtEndTime = std::llround((number + 1.0) * period);
    // Timecode from the chosen slot.
    const XMLParse::XMLAttributePtr cell =
        props ? XMLParse::AttributeCellGet(props.Get(), u"timecode_type") : XMLParse::XMLAttributePtr();
    const int named = cell ? BFTimecodeSourceIndex(cell->AttributeTextCopy().c_str()) : -1;
    uint64_t slots[4] = {};  // the record's words lie unaligned
    if (audio) std::memcpy(slots, record.timecode, sizeof slots);
    time.tcFrame = BFTimecodeFromSlot(BFTimecodeChoose(slots, named, &timecodeIndex));
    time.tcFrame.nExtraCounter = static_cast<INT32>(info.fieldCount);
    INT32 flags = eKFF_Live;
    if (number == 0 || info.framesDropped != lastDropped || first) flags |= eKFF_Break;
    time.eFFlags = static_cast<eKFrameFlags>(flags);
    frame->KXTimeSet(&time);
    if (props && XMLParse::AttributeBoolGet(props.Get(), u"show_timecode", false)) {
      const std::u16string text = BFTimecodeText(u"Captured", time.tcFrame);
      KX_RECT rect{0.0, 0.2, 0.5, 0.2, eKXRT_Relative};
      frame->KXPrint(CComBSTR(text.c_str()), 1.0, &rect, eKXTF_TopLeft, CComBSTR(u""));
    }
    if (stat) {
      XMLParse::NodeAttributeIntSet(stat.Get(), u"frames_captured", static_cast<int32_t>(info.framesCaptured));
      XMLParse::NodeAttributeIntSet(stat.Get(), u"frames_dropped", static_cast<int32_t>(info.framesDropped));
      XMLParse::NodeAttributeStringSet(stat.Get(), u"timecode_type", BFTimecodeSourceName(timecodeIndex));
    }
    if (callback(owner, frame, static_cast<INT32>(number), nullptr) < 0) {
      LineStateSet(kDeviceError);
      break;
    }
    first = false;
    lastDropped = info.framesDropped;
    Rearm();
  }

  bfcVideoCaptureStop(h);
  CloseHandle(overlapped[0].hEvent);
  CloseHandle(overlapped[1].hEvent);
  bfcSyncInfoDelete(h, vancSync);
  bfcSyncInfoDelete(h, videoSync);
  CoUninitialize();
}

}  // namespace bf
