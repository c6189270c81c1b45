// KCaptureMW: a Magewell capture channel.
#include "mwline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <proptree/nodepath.h>
#include <proptree/schema.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "mwtables.h"

namespace mw {

namespace {

constexpr DWORD kPassMs = 20;  // each thread looks at its stop request this often
constexpr int kMaxInputs = 64;
constexpr OLECHAR kSelectorText[] = u"Input line selector (demo)";

bool NameIs(const OLECHAR* name, const OLECHAR* what) { return name && _wcsicmp(name, what) == 0; }

// One choice property from a list of input codes: an option per code (the
// name as value and text) carrying the code as "mw_input"; the property's
// value is the name of `current` when the list holds it.
void ChoiceDeclare(XMLParse::CoXMLNode* props, const OLECHAR* property, const DWORD* codes, DWORD count, DWORD current,
                   const char16_t* (*name)(DWORD)) {
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < count; ++i) names.emplace_back(name(codes[i]));
  std::vector<XMLParse::XMLNodePtr> options = XMLParse::PropsInfoDefine(props, property, names, &names, true);
  if (XMLParse::XMLNodePtr schema = XMLParse::AttributeSchemaFind(props, property, false)) schema->NodeTextSet(kSelectorText);
  for (size_t i = 0; i < options.size() && i < count; ++i)
    if (options[i]) XMLParse::NodeAttributeIntSet(options[i].Get(), u"mw_input", static_cast<int32_t>(codes[i]));
  for (DWORD i = 0; i < count; ++i)
    if (codes[i] == current) {
      XMLParse::NodeAttributeStringSet(props, property, names[i].c_str());
      break;
    }
}

// The input code of a choice property's current option; false without one.
bool ChoiceCode(XMLParse::CoXMLNode* props, const OLECHAR* property, DWORD* code) {
  XMLParse::XMLNodePtr option = props ? XMLParse::AttributeValuesFromSelect(props, property, nullptr) : XMLParse::XMLNodePtr();
  if (!option) return false;
  *code = static_cast<DWORD>(XMLParse::NodeAttributeIntGet(option.Get(), u"mw_input", 0));
  return true;
}

}  // namespace

int MagewellVideoSignalQuery(HCHANNEL channel, MagewellSignal* out) {
  *out = MagewellSignal{};
  if (MWGetVideoSignalStatus(channel, &out->status) != MW_SUCCEEDED) return 0;
  if (out->status.state != MWCAP_VIDEO_SIGNAL_LOCKED) return out->status.state;
  if (MWGetVideoBufferInfo(channel, &out->buffer) != MW_SUCCEEDED) return 0;
  if (MWGetVideoFrameInfo(channel, out->buffer.iNewestBufferedFullFrame, &out->frame) != MW_SUCCEEDED) return 0;
  if (MWGetInputSpecificStatus(channel, &out->input) != MW_SUCCEEDED) return 0;
  return out->status.state;
}

KCaptureMW::KCaptureMW() {
  KAudioBuffer2* buffer = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&buffer))) audioBuffer_.Attach(buffer);
}

KCaptureMW::~KCaptureMW() { Capture_Close(); }

bool KCaptureMW::Capture_IsFormatSupported(const K_AUD_PROPS*) { return true; }

bool KCaptureMW::Capture_IsFormatSupported(const K_VID_PROPS* v) {
  if (!v || v->eVideoFormat == eKVF_Disabled) return true;
  const bool set = v->eVideoFormat > 0 || (v->nWidth > 0 && v->nHeight != 0 && v->fccType != 0);
  return !(set && (static_cast<int>(v->eVideoFormat) & 0x600));
}

HRESULT KCaptureMW::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR*) {
  if (NameIs(name, u"line-in") || NameIs(name, u"audio") || NameIs(name, u"audio-in")) {
    XMLParse::XMLNodePtr props = CapturePropsGet();
    InputsApply(props.Get(), LineStateGet() == kDeviceRunning);
  }
  return S_OK;
}

HRESULT KCaptureMW::Capture_PropsGet(const OLECHAR*, BSTR* value) {
  if (value) *value = nullptr;
  return S_OK;
}

HRESULT KCaptureMW::Capture_Open(XMLParse::XMLNodePtr props) {
  CritSecGuard g(LineLock());
  if (LineStateGet() > kDeviceClosed) return S_FALSE;
  channel_ = MWOpenChannel(info_.byBoardIndex, info_.byChannelIndex);
  InputsDeclare(props.Get());
  props_ = props;
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KCaptureMW::Capture_Start(const K_AV_PROPS*, void* owner, CaptureFrameCallback callback) {
  if (!callback) return E_INVALIDARG;
  CritSecGuard g(LineLock());
  // A start while running only replaces the callback: the video thread
  // reads the pair under the line lock (CaptureDeliver).
  CaptureCallbackSet(owner, callback);
  if (LineStateGet() < kDeviceRunning) {
    if (LineStateGet() <= kDeviceClosed) {
      const HRESULT hr = Capture_Open(props_);
      if (FAILED(hr)) return hr;
    }
    InputsApply(props_.Get(), true);
    TimeReset();
    const HRESULT hr = video_.ThreadStart(this, &KCaptureMW::VideoThreadProc);
    if (FAILED(hr)) return hr;
    video_.ThreadSignal(nullptr, -1);
    LineStateSet(kDeviceRunning);
  }
  return S_OK;
}

HRESULT KCaptureMW::Capture_Stop() {
  {
    CritSecGuard g(LineLock());
    if (LineStateGet() <= kDeviceStopped) return S_FALSE;
    video_.ThreadSignal(nullptr, 0);
    LineStateSet(kDeviceStopped);
  }
  video_.ThreadStop(INFINITE, false, true);
  AudioStopAndForget();
  return S_OK;
}

HRESULT KCaptureMW::Capture_Close() {
  Capture_Stop();
  // An audio thread started by an input change is not left running on a
  // closed channel.
  AudioStopAndForget();
  CritSecGuard g(LineLock());
  if (channel_) MWCloseChannel(channel_);
  channel_ = nullptr;
  LineStateSet(kDeviceClosed);
  return S_OK;
}

void KCaptureMW::AudioStopAndForget() {
  audio_.ThreadStop(INFINITE, false, true);
  CritSecGuard a(audioLock_.Section());
  if (audioBuffer_) AudioBufferReset(audioBuffer_, true);
  audioMark_ = INT64_MIN;
  current_.audProps = K_AUD_PROPS{};
}

void KCaptureMW::InputsDeclare(XMLParse::CoXMLNode* props) {
  if (!props) return;
  DWORD codes[kMaxInputs] = {};
  DWORD count = kMaxInputs, current = 0;
  if (MWGetVideoInputSourceArray(channel_, codes, &count) != MW_SUCCEEDED) count = 0;
  MWGetVideoInputSource(channel_, &current);
  ChoiceDeclare(props, u"line-in", codes, std::min<DWORD>(count, kMaxInputs), current, &MagewellVideoInputName);
  count = kMaxInputs;
  current = 0;
  if (MWGetAudioInputSourceArray(channel_, codes, &count) != MW_SUCCEEDED) count = 0;
  MWGetAudioInputSource(channel_, &current);
  ChoiceDeclare(props, u"audio-in", codes, std::min<DWORD>(count, kMaxInputs), current, &MagewellAudioInputName);
  XMLParse::PropsTypeDefine(props, u"line-in.auto-select", u"bool", u"Auto select valid line if input not available");
  bool found = false;
  XMLParse::NodeAttributeBoolGet(props, u"line-in.auto-select", false, &found);
  if (!found) XMLParse::NodeAttributeBoolSet(props, u"line-in.auto-select", false);
}

int KCaptureMW::InputsApply(XMLParse::CoXMLNode* props, bool running) {
  if (!channel_) return 1;
  CritSecGuard g(LineLock());
  DWORD code = 0;
  if (ChoiceCode(props, u"line-in", &code)) MWSetVideoInputSource(channel_, code);
  if (ChoiceCode(props, u"audio-in", &code)) {
    MWSetAudioInputSource(channel_, code);
    if (code == 0) {
      AudioStopAndForget();
    } else if (running && audio_.ThreadStateGet() == 0) {
      if (SUCCEEDED(audio_.ThreadStart(this, &KCaptureMW::AudioThreadProc))) audio_.ThreadSignal(nullptr, -1);
    }
  }
  return 0;
}

void KCaptureMW::TimeReset() {
  CritSecGuard t(timeLock_.Section());
  offset_ = INT64_MIN;
  previous_ = K_TIME{};
}

// --- the video thread ------------------------------------------------------------------

unsigned __stdcall KCaptureMW::VideoThreadProc(void* self) {
  static_cast<KCaptureMW*>(self)->VideoRun();
  return 0;
}

void KCaptureMW::VideoRun() {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE notifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE wake = video_.ThreadWakeEvent();
  MWStartVideoCapture(channel_, done);
  TimeReset();
  const HNOTIFY notify = MWRegisterNotify(channel_, notifyEvent, static_cast<DWORD>(kMwNotifyVideoFrameBuffered));
  INT32 number = 0;
  while (video_.ThreadRunning()) {
    WaitForSingleObject(wake, kPassMs);
    if (!video_.ThreadRunning()) break;
    XMLParse::XMLNodePtr props = CapturePropsGet();
    if (!XMLParse::NodeAttributeBoolGet(props.Get(), u"line-in.auto-select", false)) {
      bool switched = false;
      {
        CritSecGuard g(LineLock());
        DWORD wanted = 0, current = 0;
        if (ChoiceCode(props.Get(), u"line-in", &wanted) && MWGetVideoInputSource(channel_, &current) == MW_SUCCEEDED &&
            wanted != current) {
          MWSetVideoInputSource(channel_, wanted);
          switched = true;
        }
      }
      if (switched) {
        CritSecGuard a(audioLock_.Section());
        if (audioBuffer_) AudioBufferReset(audioBuffer_, false);
        continue;
      }
    }
    MWCAP_VIDEO_SIGNAL_STATUS status{};
    if (MWGetVideoSignalStatus(channel_, &status) != MW_SUCCEEDED || status.state != MWCAP_VIDEO_SIGNAL_LOCKED) {
      TimeReset();
      continue;
    }
    const HANDLE events[2] = {notifyEvent, wake};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) continue;
    ULONGLONG bits = 0;
    MWGetNotifyStatus(channel_, notify, &bits);
    if (!(bits & kMwNotifyVideoFrameBuffered)) continue;
    MagewellSignal signal;
    if (MagewellVideoSignalQuery(channel_, &signal) != MWCAP_VIDEO_SIGNAL_LOCKED) continue;
    // The frame's format as the signal gives it.
    K_VID_PROPS v{};
    const int64_t period = MagewellFramePeriodSnap(signal.status.dwFrameDuration);
    v.dblRate = period > 0 ? 1e7 / static_cast<double>(period) : 25.0;
    v.fccType = static_cast<eKXCC>(MagewellFrameFourcc(signal.status.colorFormat));
    v.nWidth = signal.frame.cx;
    v.nHeight = signal.frame.cy;
    v.nAspectX = signal.frame.nAspectX;
    v.nAspectY = signal.frame.nAspectY;
    v.eInterlace = signal.frame.bInterlaced ? (signal.frame.bTopFieldFirst ? eKI_Field1First : eKI_Field2First)
                                            : eKI_Progressive;
    v.nRowBytes = VideoRowBytes(v.fccType, v.nWidth);
    const int64_t size = static_cast<int64_t>(std::abs(v.nHeight)) * v.nRowBytes;
    IKXFactory* factory = KXFactoryGet();
    CComPtr<IKXFrame> frame;
    BYTE* bytes = nullptr;
    INT cb = 0;
    if (!factory || v.nRowBytes <= 0 || size <= 0 || size > INT32_MAX ||
        FAILED(factory->KXFrameCreatePlain(static_cast<INT>(size), &frame)) || !frame ||
        FAILED(frame->KXVideoGetBytes(&cb, &bytes)) || !bytes || cb < size)
      continue;
    ResetEvent(done);
    if (MWCaptureVideoFrameToVirtualAddress(channel_, signal.buffer.iNewestBufferedFullFrame, bytes, static_cast<DWORD>(cb),
                                            static_cast<DWORD>(v.nRowBytes), FALSE, 0, MagewellCardFourcc(v.fccType),
                                            v.nWidth, v.nHeight) != MW_SUCCEEDED)
      continue;
    const HANDLE capture[2] = {done, wake};
    if (WaitForMultipleObjects(2, capture, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // The card may still be writing into the frame: it goes only once the
      // capture has finished.
      WaitForSingleObject(done, INFINITE);
      continue;
    }
    // The time line: continuous starts and ends, re-anchored (a break) when
    // the card's time jumps by about a frame or more.
    K_TIME time{};
    {
      CritSecGuard t(timeLock_.Section());
      const int64_t g = signal.status.dwFrameDuration;
      const int64_t h = signal.frame.allFieldStartTimes[0];
      const int64_t i = previous_.rtEndTime;
      int flags = 0;
      if (offset_ == INT64_MIN || std::llabs(i - (h - offset_)) + 50000 >= g) {
        offset_ = h - i;
        flags |= eKFF_Break;
      }
      time.rtStartTime = i;
      time.rtEndTime = h + g - offset_;
      time.eFFlags = static_cast<eKFrameFlags>(flags | eKFF_Live);
      previous_ = time;
    }
    {
      CritSecGuard a(audioLock_.Section());
      current_.vidProps = v;
      AudioAttach(frame, time);
      if (FccIsRGB(v.fccType, true)) current_.vidProps.nHeight = -std::abs(current_.vidProps.nHeight);
      frame->KXAVPropsSet(&current_, nullptr);
      frame->KXTimeSet(&time);
    }
    CaptureDeliver(frame, number, nullptr);
    ++number;
    SetEvent(wake);
  }
  MWUnregisterNotify(channel_, notify);
  MWStopVideoCapture(channel_);
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  CloseHandle(notifyEvent);
  CloseHandle(done);
}

void KCaptureMW::AudioAttach(IKXFrame* frame, const K_TIME& time) {
  if (!audioBuffer_ || !AudioBufferIsReady(audioBuffer_)) {
    current_.audProps = K_AUD_PROPS{};
    return;
  }
  const int64_t start = time.rtStartTime;
  if ((time.eFFlags & eKFF_Break) || (audioMark_ != INT64_MIN && (start < audioMark_ || start > audioMark_ + 100000)))
    audioMark_ = INT64_MIN;
  const int64_t from = audioMark_ == INT64_MIN ? start : audioMark_;
  int64_t end = time.rtEndTime;
  if (end <= start + 10000) end = start + 333667;
  audioMark_ = audioMark_ == INT64_MIN ? end : std::max(audioMark_, end);
  K_AUD_PROPS format{};
  AudioBufferFormatGet(audioBuffer_, &format);
  int64_t n = 0;
  if (end - from > 0) AudioCalcSamples(&calc_, &format, static_cast<double>(end - from), &n);
  n = std::min(n, AudioBufferSamplesGet(audioBuffer_));
  current_.audProps = format;
  if (!AudPropsCheck(&format, true)) return;
  const int64_t bytes = n * format.nChannels * ((std::abs(format.nBitsPerSample) + 7) / 8);
  if (bytes < 0 || bytes > INT32_MAX) return;
  if (scratch_.size() < static_cast<size_t>(bytes)) {
    try {
      scratch_.resize(static_cast<size_t>(bytes));
    } catch (...) {
      return;
    }
  }
  if (n > 0) AudioBufferGetConverted(audioBuffer_, &format, scratch_.data(), n);
  frame->KXAudioSet(&format, static_cast<INT>(bytes), scratch_.data());
  AudioBufferDiscard(audioBuffer_, n);
}

// --- the audio thread ------------------------------------------------------------------

unsigned __stdcall KCaptureMW::AudioThreadProc(void* self) {
  static_cast<KCaptureMW*>(self)->AudioRun();
  return 0;
}

void KCaptureMW::AudioRun() {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  HANDLE notifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE wake = audio_.ThreadWakeEvent();
  MWStartAudioCapture(channel_);
  const HNOTIFY notify = MWRegisterNotify(channel_, notifyEvent, static_cast<DWORD>(kMwNotifyAudioFrameBuffered));
  std::vector<uint8_t> block(static_cast<size_t>(kMwAudioSamplesPerFrame) * kMwAudioChannels * 4);
  MWCAP_AUDIO_CAPTURE_FRAME frame{};
  while (audio_.ThreadRunning()) {
    WaitForSingleObject(wake, kPassMs);
    if (!audio_.ThreadRunning()) break;
    const HANDLE events[2] = {notifyEvent, wake};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) continue;
    ULONGLONG bits = 0;
    MWGetNotifyStatus(channel_, notify, &bits);
    DWORD inputs = 0;
    MWGetAudioInputSourceArray(channel_, nullptr, &inputs);
    MWCAP_AUDIO_SIGNAL_STATUS status{};
    MWGetAudioSignalStatus(channel_, &status);
    if (!(status.wChannelValid & 1) || inputs == 0 || !(bits & kMwNotifyAudioFrameBuffered) || !status.bLPCM) continue;
    while (MWCaptureAudioFrame(channel_, &frame) == MW_SUCCEEDED) {
      CritSecGuard a(audioLock_.Section());
      const bool bits16 = status.cBitsPerSample == 16;
      blockFormat_ = K_AUD_PROPS{kMwAudioChannels, static_cast<INT32>(status.dwSampleRate), bits16 ? 16 : 32, 0};
      // The video period; audio beyond one and a half periods is cut back
      // to one.
      const double rate = std::fabs(current_.vidProps.dblRate);
      const int64_t g = rate > 0 ? MagewellFramePeriodSnap(std::llround(1e7 / rate)) : 500000;
      K_AUD_PROPS held{};
      AudioBufferFormatGet(audioBuffer_, &held);
      const int64_t t = AudioBufferIsReady(audioBuffer_) && held.nSamplesPerSec > 0
                            ? AudioBufferSamplesGet(audioBuffer_) * 10000000 / held.nSamplesPerSec
                            : 0;
      if (t > g * 3 / 2) {
        const int64_t v = std::llround(static_cast<double>(t - g) * blockFormat_.nSamplesPerSec / 1e7);
        AudioBufferDiscard(audioBuffer_, v < 0 ? -1 : v);
      }
      // Back to the channel order: the pairs (k, k + 4).
      const int out = bits16 ? 2 : 4;
      for (int k = 0; k < kMwAudioSamplesPerFrame; ++k)
        for (int p = 0; p < 4; ++p)
          for (int side = 0; side < 2; ++side) {
            const uint32_t s = frame.adwSamples[k * kMwAudioChannels + p + 4 * side];
            uint8_t* dst = block.data() + (static_cast<size_t>(k) * kMwAudioChannels + 2 * p + side) * out;
            if (bits16) {
              const uint16_t u = static_cast<uint16_t>(s >> 16);
              std::memcpy(dst, &u, 2);
            } else {
              std::memcpy(dst, &s, 4);
            }
          }
      AudioBufferPut(audioBuffer_, &blockFormat_, block.data(),
                     static_cast<int64_t>(kMwAudioSamplesPerFrame) * kMwAudioChannels * out);
      std::memset(&frame, 0, sizeof frame);
    }
    SetEvent(wake);
  }
  MWUnregisterNotify(channel_, notify);
  MWStopAudioCapture(channel_);
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  CloseHandle(notifyEvent);
}

}  // namespace mw
