// KCaptureDC: the receive channels of DELTACAST boards.
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <devices/anc.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

#include "dcformats.h"

namespace dc {

namespace {

constexpr HRESULT kWrongChannel = static_cast<HRESULT>(0x80040201L);
constexpr HRESULT kNoSignal = HRESULT_FROM_WIN32(1630L);  // 0x8007065E
constexpr OLECHAR kLockError[] = u"DemoTest::RunThread - VHD_LockSlotHandle ERROR";
constexpr OLECHAR kBufferError[] = u"DemoTest::RunThread - VHD_GetSlotBuffer ERROR";

bool Interlaced(const K_VID_PROPS& v) {
  if (v.eInterlace == eKI_Progressive) return false;
  if (v.eInterlace == eKI_Field1First || v.eInterlace == eKI_Field2First) return true;
  if (v.eInterlace != eKI_Default) return false;
  const eKInterlace table = VideoFormatInterlaceGet(v.eVideoFormat);
  return table == eKI_Field1First || table == eKI_Field2First;
}

// The current video part completed from a standard.
void VideoFromStandard(K_AV_PROPS* props, ULONG standard, int divisor, int linkKind, bool* segmented) {
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(FormatFromVideoStandard(standard, divisor, linkKind, segmented));
  VidPropsComplete(&v, true);
  if (v.eVideoFormat == eKVF_NTSC) v.eInterlace = eKI_Field2First;
  if (standard == 37) v.nHeight = 480;
  props->vidProps = v;
}

}  // namespace

KCaptureDC::KCaptureDC(ULONG boardType, const std::u16string& name, ULONG boardIndex, int channelIndex)
    : boardType_(boardType), boardIndex_(boardIndex), channel_(channelIndex) {
  LineNameSet(name.c_str());
}

KCaptureDC::~KCaptureDC() { Capture_Close(); }

KCaptureDC::Kind KCaptureDC::BoardKind() const {
  if (BoardIsIp(boardType_)) return Kind::Ip;
  // Board type 4 (DVI) runs the HDMI loop from its start on, as its line
  // is declared.
  if (BoardIsDv(boardType_)) return Kind::Dv;
  return Kind::Sdi;
}

bool KCaptureDC::BoardIsDvKind() const { return BoardKind() == Kind::Dv; }

bool KCaptureDC::Capture_IsFormatSupported(const K_AUD_PROPS* audio) { return audio && audio->nSamplesPerSec == 48000; }

bool KCaptureDC::Capture_IsFormatSupported(const K_VID_PROPS* video) {
  if (!video) return false;
  if (BoardKind() == Kind::Dv) {
    const int f = video->eVideoFormat & 0xFF;
    if (video->nWidth == 7680 && std::abs(video->nHeight) == 4320) return false;
    if (f >= 74 && f <= 93) return false;
    const double rate = video->dblRate > 0 ? video->dblRate : VideoFormatRateGet(video->eVideoFormat);
    if (rate > 60.0) return false;
    // 1000/1001 rates (23.98, 29.97, 59.94).
    if (std::fabs(rate * 1.001 - std::round(rate * 1.001)) < 0.01 && std::fabs(rate - std::round(rate)) > 0.01) return false;
    return true;
  }
  return video->eVideoFormat == 0 && (video->nWidth == 0 || video->nHeight == 0 || video->fccType == 0);
}

HRESULT KCaptureDC::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (name && std::u16string_view(name) == u"_audio_enabled_")
    audioEnabled_.store(value && std::u16string_view(value) == u"true", std::memory_order_release);
  return S_OK;
}

HRESULT KCaptureDC::Capture_PropsGet(const OLECHAR*, BSTR* value) {
  if (value) *value = nullptr;
  return S_FALSE;
}

HRESULT KCaptureDC::Capture_Open(XMLParse::XMLNodePtr props) {
  if (!props) return E_FAIL;
  if (!KXFactoryGet()) return CO_E_CLASS_CREATE_FAILED;
  CritSecGuard g(LineLock());
  if (LineStateGet() > kDeviceClosed) return S_FALSE;
  if (board_) VHD_CloseBoardHandle(board_), board_ = nullptr;
  const ULONG r = VHD_OpenBoardHandle(boardIndex_, &board_, nullptr, 0);
  if (r != kVhdOk) return ResultToHr(r);
  props_ = props;
  std::vector<std::u16string> values, texts;
  std::vector<int> dual;
  if (BoardKind() == Kind::Dv) {
    values = {u"single"};
    texts = {boardType_ == 13 ? u"DisplayPort Input" : u"HDMI Input"};
    dual = {0};
  } else {
    values = {u"single", u"dual"};
    texts = {u"Single-Link SDI HD Input", u"Dual-Link 3D SDI HD Input"};
    dual = {0, 2};
  }
  std::vector<XMLParse::XMLNodePtr> options = XMLParse::PropsInfoDefine(props.Get(), u"line-in", values, &texts, true);
  for (size_t i = 0; i < options.size() && i < dual.size(); ++i)
    if (options[i]) XMLParse::NodeAttributeIntSet(options[i].Get(), u"dual-link", dual[i]);
  XMLParse::NodeAttributeStringSet(props.Get(), u"line-in", u"single");
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KCaptureDC::Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) {
  const HRESULT prepared = CaptureStartPrepare(owner, callback);
  if (prepared != S_OK) return prepared;
  K_AV_PROPS request = wanted ? *wanted : K_AV_PROPS{};
  VidPropsComplete(&request.vidProps, true);
  requestedFormat_ = request.vidProps.eVideoFormat;
  request.bLocked = 1;
  XMLParse::XMLNodePtr props = CapturePropsGet();
  XMLParse::XMLNodePtr option = props ? XMLParse::AttributeValuesFromSelect(props.Get(), u"line-in", nullptr)
                                      : XMLParse::XMLNodePtr();
  if (!option) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  linkKind_ = XMLParse::NodeAttributeIntGet(option.Get(), u"dual-link", 0);
  HRESULT opened = E_FAIL;
  {
    CritSecGuard g(LineLock());
    av_props_ = request;
    firstFrame_ = true;
    audioErrors_ = 0;
    switch (BoardKind()) {
      case Kind::Ip: opened = IpReceiveSetup(); break;
      case Kind::Dv: opened = E_PENDING; break;  // the loop opens the stream
      case Kind::Sdi: {
        ULONG type = 0;
        VHD_GetBoardProperty(board_, RxChannelTypeProperty(channel_), &type);
        if (!(type == 1 || type == 2 || type == 3 || type == 8)) {
          LineStateSet(kDeviceStopped);
          return kWrongChannel;
        }
        if (linkKind_ != 0) {
          VHD_SetBoardProperty(board_, 0x01000010, 0);
          VHD_SetBoardProperty(board_, 0x0100000F, 0);
        } else if (boardIndex_ <= 1 && RxRelayProperty(channel_)) {
          VHD_SetBoardProperty(board_, RxRelayProperty(channel_), 0);
        }
        opened = SdiStreamOpen(&request, linkKind_);
        break;
      }
    }
    streamReady_.store(opened == S_OK, std::memory_order_release);
    LineStateSet(kDeviceRunning);
    run_.store(true, std::memory_order_release);
  }
  thread_ = std::thread([this] { Run(); });
  return S_OK;
}

HRESULT KCaptureDC::Capture_Stop() {
  if (LineStateGet() < kDeviceStopped) return S_FALSE;
  streamReady_.store(false, std::memory_order_release);
  run_.store(false, std::memory_order_release);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  CritSecGuard g(LineLock());
  if (LineStateGet() != kDeviceClosed) LineStateSet(kDeviceStopped);
  StreamClose();
  if (board_) VHD_CloseBoardHandle(board_), board_ = nullptr;
  AudioExtractReset(audio_);
  timecodeSource_ = 0;
  standard_ = 49;
  return S_OK;
}

HRESULT KCaptureDC::Capture_Close() {
  Capture_Stop();
  CritSecGuard g(LineLock());
  // An opened device that never started holds its board too.
  if (board_) VHD_CloseBoardHandle(board_), board_ = nullptr;
  streamReady_.store(false, std::memory_order_release);
  LineStateSet(kDeviceClosed);
  CaptureCallbackSet(nullptr, nullptr);
  return S_OK;
}

void KCaptureDC::StreamClose() {
  if (!stream_) return;
  VHD_StopStream(stream_);
  VHD_CloseStreamHandle(stream_);
  stream_ = nullptr;
}

bool KCaptureDC::BoardReopen() {
  StreamClose();
  if (board_) VHD_CloseBoardHandle(board_), board_ = nullptr;
  return VHD_OpenBoardHandle(boardIndex_, &board_, nullptr, 0) == kVhdOk;
}

void KCaptureDC::Count(const OLECHAR* name) {
  if (XMLParse::XMLNodePtr props = CapturePropsGet()) XMLParse::PropsCounterAdd(props.Get(), name, 1);
}

void KCaptureDC::PeriodWait() {
  const double rate = av_props_.vidProps.dblRate;
  Sleep(rate > 1 ? static_cast<DWORD>(std::lround(1000.0 / rate)) : 40);
}

// --- stream opens ------------------------------------------------------------------------

HRESULT KCaptureDC::SdiStreamOpen(const K_AV_PROPS* format, int linkKind) {
  for (int waited = 0;; waited += 10) {
    ULONG status = 0;
    VHD_GetBoardProperty(board_, RxStatusProperty(channel_), &status);
    if (!(status & kVhdRxStatusUnlocked)) break;
    if (waited >= 60) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    Sleep(10);
  }
  // A failure from here on closes the stream (the board stays open for the
  // loop's next try) and returns the library's code.
  auto fail = [&](ULONG code) {
    StreamClose();
    return ResultToHr(code);
  };
  ULONG divisor = 0, boardDivisor = 0;
  ULONG r = VHD_GetBoardProperty(board_, RxDivisorProperty(channel_), &divisor);
  if (r != kVhdOk) return fail(r);
  VHD_GetBoardProperty(board_, kVhdBoardClockDivisor, &boardDivisor);
  if (divisor != boardDivisor) VHD_SetBoardProperty(board_, kVhdBoardClockDivisor, divisor);
  int type = RxStreamType(channel_);
  if (linkKind != 0) type = DualLinkStreamType(type);
  StreamClose();
  const bool audioOff = av_props_.audProps.nChannels < 0;
  r = VHD_OpenStreamHandle(board_, static_cast<ULONG>(type), audioOff ? kVhdModeSdiNoAudio : kVhdModeSdi, nullptr, &stream_,
                           nullptr);
  if (r != kVhdOk) return fail(r);
  ULONG standard = standard_;
  if (format && format->vidProps.eVideoFormat != 0) {
    standard = VideoStandardFromFormat(format->vidProps.eVideoFormat, &divisor);
    VHD_SetBoardProperty(board_, kVhdBoardClockDivisor, divisor);
  } else if (format) {
    r = VHD_GetStreamProperty(stream_, kVhdStreamStandard, &standard);
    if (r != kVhdOk) return fail(r);
  }
  VideoFromStandard(&av_props_, standard, static_cast<int>(divisor), linkKind, &segmented_);
  divisor_ = divisor;
  ULONG link = 0, rxCount = 0;
  VHD_GetStreamProperty(stream_, kVhdStreamInterface, &link);
  VHD_GetBoardProperty(board_, kVhdBoardRxCount, &rxCount);
  const K_VID_PROPS& want = format ? format->vidProps : av_props_.vidProps;
  if (FormatIs4K(want) && rxCount >= 4 && (type == 0 || type == 20)) {
    static const ULONG k5[][2] = {{0, 27}, {1, 28}, {8, 26}, {17, 31}, {18, 32}, {19, 33}};
    static const ULONG k6[][2] = {{9, 30}, {10, 29}, {23, 36}, {24, 35}, {25, 34}};
    for (const auto& m : k5)
      if (m[0] == standard) standard = m[1], link = 5;
    for (const auto& m : k6)
      if (m[0] == standard) standard = m[1], link = 6;
  }
  VHD_SetStreamProperty(stream_, kVhdStreamInterface, link);
  VHD_SetStreamProperty(stream_, kVhdStreamStandard, standard);
  standard_ = standard;
  if (audioOff) {
    AudioExtractReset(audio_);
  } else {
    const ULONG samples = VHD_GetNbSamples(standard, divisor, 0, 0);
    if (samples) AudioExtractSetup(audio_, static_cast<int>(samples), 1, 1);
    av_props_.audProps.nBitsPerSample = 16;
    av_props_.audProps.nSamplesPerSec = 48000;
    if (av_props_.audProps.nChannels <= 0) av_props_.audProps.nChannels = 2;
  }
  r = VHD_StartStream(stream_);
  if (r != kVhdOk) return fail(r);
  return S_OK;
}

HRESULT KCaptureDC::DvSignalDetect(K_VID_PROPS* video, ULONG* standard, int timeoutMs) {
  if (!stream_) return E_NOINTERFACE;
  const ULONG expected = boardType_ == 13 ? 4 : 2;
  ULONG mode = 0, height = 0;
  ULONG r = kVhdFailed;
  const int tries = std::max(1, timeoutMs / 100);
  for (int i = 0; i < tries && Running(); ++i) {
    r = VHD_GetStreamProperty(stream_, kVhdStreamDvMode, &mode);
    if (r == kVhdOk && mode == expected && VHD_GetStreamProperty(stream_, kVhdStreamDvHeight, &height) == kVhdOk && height > 1)
      break;
    Sleep(100);
  }
  if (r != kVhdOk || mode != expected) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  ULONG width = 0, interlaced = 0, refresh = 0, extra = 0;
  VHD_GetStreamProperty(stream_, kVhdStreamDvWidth, &width);
  VHD_GetStreamProperty(stream_, kVhdStreamDvHeight, &height);
  VHD_GetStreamProperty(stream_, kVhdStreamDvInterlaced, &interlaced);
  VHD_GetStreamProperty(stream_, kVhdStreamDvRefresh, &refresh);
  VHD_GetStreamProperty(stream_, 0x10000015, &extra);
  VHD_GetStreamProperty(stream_, 0x10000005, &extra);
  K_VID_PROPS v{};
  v.nWidth = static_cast<INT32>(width);
  v.nHeight = static_cast<INT32>(height);
  v.eInterlace = interlaced ? eKI_Field1First : eKI_Progressive;
  v.dblRate = refresh;
  VidPropsComplete(&v, false);
  if (v.eVideoFormat == 0 && width == 1920 && (height == 540 || interlaced)) {
    if (refresh >= 59 && refresh <= 61) v.dblRate = 30.0;
    if (refresh >= 49 && refresh <= 51) v.dblRate = 25.0;
    v.eInterlace = eKI_Field1First;
    v.nHeight = static_cast<INT32>(height * 2);
    v.eVideoFormat = eKVF_Custom;
    VidPropsComplete(&v, false);
  }
  ULONG divisor = 0;
  const ULONG s = VideoStandardFromFormat(v.eVideoFormat, &divisor);
  if (s == kStandardNone) return HRESULT_FROM_WIN32(ERROR_BAD_LENGTH);
  *standard = s;
  *video = v;
  return S_OK;
}

HRESULT KCaptureDC::DvStreamOpen(const K_AV_PROPS& format, int timeoutMs) {
  StreamClose();
  ULONG r = VHD_OpenStreamHandle(board_, static_cast<ULONG>(RxStreamType(channel_)), kVhdModeDv, nullptr, &stream_, nullptr);
  if (r != kVhdOk && r != kVhdOpenedWithoutSignal) return ResultToHr(r);
  VHD_SetStreamProperty(stream_, kVhdStreamDvMode, boardType_ == 13 ? 4 : 2);
  VHD_SetStreamProperty(stream_, 0x0100000A, 0);
  VHD_SetStreamProperty(stream_, 0x01000002, 1);
  K_AV_PROPS current = format;
  if (current.vidProps.eVideoFormat == 0) {
    ULONG standard = 0;
    if (FAILED(DvSignalDetect(&current.vidProps, &standard, timeoutMs))) return kNoSignal;
  }
  VidPropsComplete(&current.vidProps, true);
  ULONG divisor = 0;
  const ULONG standard = VideoStandardFromFormat(current.vidProps.eVideoFormat, &divisor);
  if (standard == kStandardNone) return kNoSignal;
  const K_VID_PROPS& v = current.vidProps;
  const eKInterlace table = v.eInterlace == eKI_Default ? VideoFormatInterlaceGet(v.eVideoFormat) : v.eInterlace;
  VHD_SetStreamProperty(stream_, kVhdStreamDvWidth, static_cast<ULONG>(v.nWidth));
  VHD_SetStreamProperty(stream_, kVhdStreamDvHeight, static_cast<ULONG>(std::abs(v.nHeight)));
  VHD_SetStreamProperty(stream_, kVhdStreamDvInterlaced, table == eKI_Field1First || table == eKI_Field2First ? 1 : 0);
  VHD_SetStreamProperty(stream_, kVhdStreamDvRefresh, static_cast<ULONG>(v.dblRate));
  standard_ = standard;
  divisor_ = divisor;
  if (boardType_ == 8) {
    ULONG value = 0;
    VHD_GetStreamProperty(stream_, 0x10000005, &value);
    VHD_SetStreamProperty(stream_, 0x10000005, value);
    VHD_SetStreamProperty(stream_, 0x10000015, FormatIsSD(v) ? 2 : FormatIs4K(v) ? 14 : 3);
  }
  if (current.audProps.nChannels >= 0) current.audProps = K_AUD_PROPS{8, 48000, 16, 0};
  av_props_ = current;
  r = VHD_StartStream(stream_);
  return ResultToHr(r);
}

HRESULT KCaptureDC::IpReceiveSetup() {
  IpPortSetup(board_, ip_);
  VHD_SetBoardProperty(board_, kVhdBoardUdpPort, static_cast<ULONG>(ip_.udpPort));
  VHD_JoinMulticastGroup(board_, 0, Ipv4FromText(ip_.ipAddressMulticast));
  StreamClose();
  ULONG r = VHD_OpenStreamHandle(board_, 0, kVhdModeIp, nullptr, &stream_, nullptr);
  if (r != kVhdOk) return ResultToHr(r);
  VHD_SetStreamProperty(stream_, 0x01000002, 1);
  VHD_SetStreamProperty(stream_, kVhdStreamIpStandard, standard_);
  VHD_SetStreamProperty(stream_, kVhdStreamIpStandard + 1, 0);
  VHD_SetStreamProperty(stream_, kVhdStreamIpStandard + 2, 0);
  ULONG detected = 0;
  if (VHD_ST2110_20_AutoDetect(stream_, kVhdStreamIpStandard, &detected) == kVhdOk && detected != standard_) {
    VHD_SetStreamProperty(stream_, kVhdStreamIpStandard, detected);
    standard_ = detected;
  }
  for (ULONG p : {kVhdStreamIpStandard + 1, kVhdStreamIpStandard + 2}) {
    ULONG value = 0;
    if (VHD_ST2110_20_AutoDetect(stream_, p, &value) == kVhdOk && value) VHD_SetStreamProperty(stream_, p, value);
  }
  r = VHD_StartStream(stream_);
  if (r != kVhdOk) {
    StreamClose();
    return ResultToHr(r);
  }
  // The frames' format follows the standard the stream took over (at the
  // start as after a restart).
  VideoFromStandard(&av_props_, standard_, -1, 0, &segmented_);
  if (av_props_.audProps.nChannels >= 0) av_props_.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  return S_OK;
}

// --- the loops ----------------------------------------------------------------------------

void KCaptureDC::Run() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  switch (BoardKind()) {
    case Kind::Dv: ReceiveLoopDv(); break;
    case Kind::Ip: ReceiveLoopIp(); break;
    case Kind::Sdi: ReceiveLoopSdi(); break;
  }
  CoUninitialize();
}

void KCaptureDC::ReceiveLoopSdi() {
  while (Running()) {
    // The start's link kind, unless "dual-link" is set on the object.
    int linkKind = linkKind_;
    bool found = false;
    if (XMLParse::XMLNodePtr props = CapturePropsGet()) {
      const int set = XMLParse::NodeAttributeIntGet(props.Get(), u"dual-link", 0, &found);
      if (found) linkKind = set;
    }
    if (!streamReady_.load(std::memory_order_acquire)) {
      CritSecGuard g(LineLock());
      streamReady_.store(SdiStreamOpen(&av_props_, linkKind) == S_OK, std::memory_order_release);
    }
    if (!stream_) {
      streamReady_.store(false, std::memory_order_release);
      PeriodWait();
      continue;
    }
    // No signal: the slot wait below (card time) is the pause until the
    // card's next boundary.
    ULONG s = 49;
    const bool signal = VHD_GetStreamProperty(stream_, kVhdStreamStandard, &s) == kVhdOk && s != 49;
    if (signal && (s != standard_ || audioErrors_ > 10)) {
      CritSecGuard g(LineLock());
      AudioExtractReset(audio_);
      if (!BoardReopen()) return;
      const bool audioOff = av_props_.audProps.nChannels < 0;
      ULONG r = VHD_OpenStreamHandle(board_, static_cast<ULONG>(RxStreamType(channel_)), audioOff ? kVhdModeSdiNoAudio : kVhdModeSdi,
                                     nullptr, &stream_, nullptr);
      if (r != kVhdOk) return;
      VHD_SetStreamProperty(stream_, kVhdStreamStandard, s);
      standard_ = s;
      ULONG d = 0;
      int divisor = VHD_GetBoardProperty(board_, RxDivisorProperty(channel_), &d) == kVhdOk ? static_cast<int>(d) : 0;
      segmented_ = false;
      VideoFromStandard(&av_props_, s, divisor, linkKind, &segmented_);
      divisor_ = divisor < 0 ? 0 : static_cast<ULONG>(divisor);
      ULONG link = 0;
      VHD_GetStreamProperty(stream_, kVhdStreamInterface, &link);
      const K_VID_PROPS& v = av_props_.vidProps;
      if (VideoFormatSizeClassGet(v.eVideoFormat) == 1 && v.nWidth > 1280 && v.dblRate >= 50.0 && v.dblRate <= 60.0) link = 9;
      VHD_SetStreamProperty(stream_, kVhdStreamInterface, link);
      ULONG samples = VHD_GetNbSamples(s, divisor_, 0, 0);
      for (int i = 0; i < 5 && samples == 0; ++i) Sleep(2), samples = VHD_GetNbSamples(s, divisor_, 0, 0);
      if (samples && !audioOff) AudioExtractSetup(audio_, static_cast<int>(samples), 1, 1);
      if (!audioOff) av_props_.audProps = K_AUD_PROPS{2, 48000, 16, 0};
      if (VHD_StartStream(stream_) != kVhdOk) standard_ = static_cast<ULONG>(-1);
      streamReady_.store(true, std::memory_order_release);
      audioErrors_ = 0;
    }
    HANDLE slot = nullptr;
    const ULONG r = VHD_LockSlotHandle(stream_, &slot);
    if (r == kVhdTimeout) continue;
    if (r != kVhdOk) {
      CaptureDeliver(nullptr, static_cast<INT32>(r), kLockError);
      PeriodWait();
      continue;
    }
    int bytes = 0;
    const uint8_t* data = nullptr;
    K_AUD_PROPS format = av_props_.audProps;
    SlotAudioRead(slot, divisor_, &bytes, &data, &format);
    const bool second = linkKind >= 1;
    const bool rebuild = Interlaced(av_props_.vidProps) || second || segmented_;
    if (!Deliver(slot, rebuild, second, data, bytes, format, false, true)) return;
  }
}

void KCaptureDC::ReceiveLoopIp() {
  while (Running()) {
    if (!streamReady_.load(std::memory_order_acquire)) {
      CritSecGuard g(LineLock());
      streamReady_.store(IpReceiveSetup() == S_OK, std::memory_order_release);
    }
    if (!stream_) {
      streamReady_.store(false, std::memory_order_release);
      PeriodWait();
      continue;
    }
    ULONG s = 49;
    const bool signal = VHD_ST2110_20_AutoDetect(stream_, kVhdStreamIpStandard, &s) == kVhdOk && s != 49;
    if (signal && (s != standard_ || audioErrors_ > 10)) {
      CritSecGuard g(LineLock());
      AudioExtractReset(audio_);
      if (!BoardReopen()) return;
      standard_ = s;
      streamReady_.store(IpReceiveSetup() == S_OK, std::memory_order_release);
      bool segmented = false;
      VideoFromStandard(&av_props_, standard_, -1, 0, &segmented);
      if (av_props_.audProps.nChannels >= 0) av_props_.audProps = K_AUD_PROPS{2, 48000, 16, 0};
      audioErrors_ = 0;
      continue;
    }
    HANDLE slot = nullptr;
    const ULONG r = VHD_LockSlotHandle(stream_, &slot);
    if (r == kVhdTimeout) continue;
    if (r != kVhdOk) {
      CaptureDeliver(nullptr, static_cast<INT32>(r), kLockError);
      PeriodWait();
      continue;
    }
    int bytes = 0;
    const uint8_t* data = nullptr;
    K_AUD_PROPS format = av_props_.audProps;
    SlotAudioRead(slot, 0, &bytes, &data, &format);
    if (!Deliver(slot, false, false, data, bytes, format, false, true)) return;
  }
}

void KCaptureDC::ReceiveLoopDv() {
  if (!dvAudio_) {
    KAudioBuffer2* b = nullptr;
    if (SUCCEEDED(AudioBufferCreate(&b))) dvAudio_.Attach(b);
  }
  if (dvAudio_) AudioBufferReset(dvAudio_, false);
  int timeouts = 0;
  const ULONG expected = boardType_ == 13 ? 4 : 2;
  while (Running()) {
    if (!streamReady_.load(std::memory_order_acquire)) {
      HRESULT hr;
      {
        CritSecGuard g(LineLock());
        hr = DvStreamOpen(av_props_, 10000);
      }
      if (hr == S_OK) {
        streamReady_.store(true, std::memory_order_release);
        for (int i = 0; i < 100 && Running(); ++i) {
          ULONG mode = 0, height = 0;
          if (VHD_GetStreamProperty(stream_, kVhdStreamDvMode, &mode) == kVhdOk && mode == expected &&
              VHD_GetStreamProperty(stream_, kVhdStreamDvHeight, &height) == kVhdOk && height > 1)
            break;
          Sleep(100);
        }
      }
    }
    if (!stream_ || !streamReady_.load(std::memory_order_acquire)) {
      if (!stream_) streamReady_.store(false, std::memory_order_release);
      Sleep(10);
      continue;
    }
    HANDLE slot = nullptr;
    const ULONG r = VHD_LockSlotHandle(stream_, &slot);
    if (r == kVhdTimeout) {
      if (++timeouts > 20) {
        CritSecGuard g(LineLock());
        AudioExtractReset(audio_);
        if (BoardReopen()) streamReady_.store(false, std::memory_order_release);
        if (requestedFormat_ == 0) av_props_.vidProps = K_VID_PROPS{};
        timeouts = 0;
      }
      continue;
    }
    if (r != kVhdOk) {
      CaptureDeliver(nullptr, static_cast<INT32>(r), kLockError);
      PeriodWait();
      continue;
    }
    const K_AUD_PROPS format = av_props_.audProps;
    if (format.nChannels > 0 && dvAudio_) {
      ULONG present = 0, kind = 0, flags = 0;
      VHD_GetSlotDvAudioInfo(slot, &present, &kind, &flags);
      if (present && (kind & 7) && !(flags & 2)) {
        const ULONG mask = (1u << std::min(format.nChannels, 8)) - 1;
        ULONG size = 0;
        if (VHD_SlotExtractDvPCMAudio(slot, 0, mask, nullptr, &size) == kVhdOk && size > 0) {
          std::vector<BYTE> pcm(size);
          if (VHD_SlotExtractDvPCMAudio(slot, 0, mask, pcm.data(), &size) == kVhdOk)
            AudioBufferPut(dvAudio_, &format, pcm.data(), size);
        }
      }
    }
    if (!Deliver(slot, Interlaced(av_props_.vidProps), false, nullptr, 0, format, true, false)) return;
    timeouts = 0;
  }
}

void KCaptureDC::SlotAudioRead(HANDLE slot, ULONG divisor, int* bytes, const uint8_t** data, K_AUD_PROPS* format) {
  if (av_props_.audProps.nChannels < 0) return;
  if (audio_.channels.empty()) {
    // Set up for this standard now; the slot's audio is not delivered.
    const ULONG samples = VHD_GetNbSamples(standard_, divisor, 0, 0);
    if (samples) AudioExtractSetup(audio_, static_cast<int>(samples), 1, 1);
    return;
  }
  for (int k = 0; k < 16; ++k) {
    VHD_AUDIOCHANNEL& c = audio_.info.groups[k / 4].channels[k % 4];
    if (c.data) c.dataSize = audio_.fullSize;
  }
  const ULONG e = VHD_SlotExtractAudio(slot, &audio_.info);
  if (e == kVhdOk) {
    AudioExtractInterleave(audio_, bytes, data, format);
    audioErrors_ = 0;
  } else if (e == kVhdBufferTooSmall) {
    ++audioErrors_;
  }
}

bool KCaptureDC::Deliver(HANDLE slot, bool rebuild, bool secondLink, const uint8_t* audio, int audioBytes,
                         const K_AUD_PROPS& audioFormat, bool dvAudio, bool anc) {
  K_TIME time{};
  SlotTimecodeRead(slot, &time);
  BYTE* buffer[2] = {};
  ULONG size[2] = {};
  ULONG r = VHD_GetSlotBuffer(slot, 0, &buffer[0], &size[0]);
  if (r == kVhdOk && secondLink) r = VHD_GetSlotBuffer(slot, 1, &buffer[1], &size[1]);
  if (r != kVhdOk) {
    // The slot goes back, the stream is marked for a reopen on the next
    // pass (counted), and the loop goes on.
    VHD_UnlockSlotHandle(slot);
    {
      CritSecGuard g(LineLock());
      StreamClose();
    }
    streamReady_.store(false, std::memory_order_release);
    Count(u"stat::capture.reopens");
    CaptureDeliver(nullptr, static_cast<INT32>(r), kBufferError);
    return true;
  }
  ULONG counter = 0;
  VHD_GetStreamProperty(stream_, kVhdStreamSlotCounter, &counter);
  IKXFactory* factory = KXFactoryGet();
  CComPtr<IKXFrame> frame;
  K_AV_PROPS format = av_props_;
  const int64_t need = VidPropsImageSizeGet(&format.vidProps, true);
  HRESULT hr = E_FAIL;
  if (factory && need > 0) {
    // The frame owns its picture: a copy of the slot, or the fields (and
    // eyes) woven into its own memory.
    if (rebuild || static_cast<uint64_t>(need) > size[0]) {
      CComBSTR hints(u"no_fill=true gpu=false");
      hr = factory->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &frame, hints);
      INT cb = 0;
      BYTE* bytes = nullptr;
      if (SUCCEEDED(hr) && SUCCEEDED(frame->KXVideoGetBytes(&cb, &bytes)) && bytes) {
        if (rebuild)
          FieldWeaveCopy(format.vidProps, buffer[0], size[0], secondLink ? buffer[1] : nullptr, size[1], bytes,
                         static_cast<uint64_t>(cb), standard_);
        else {
          std::memset(bytes, 0, static_cast<size_t>(cb));
          std::memcpy(bytes, buffer[0], std::min<uint64_t>(size[0], static_cast<uint64_t>(cb)));
        }
      }
    } else {
      hr = factory->KXFrameCreateFromMem(&format, buffer[0], 0, nullptr, &frame, nullptr);
    }
  }
  if (SUCCEEDED(hr) && frame) {
    const double rate = format.vidProps.dblRate > 0 ? format.vidProps.dblRate : 25.0;
    time.rtStartTime = std::llround(static_cast<double>(counter) * 1e7 / rate);
    time.rtEndTime = std::llround(static_cast<double>(counter + 1) * 1e7 / rate);
    if (firstFrame_) time.eFFlags = static_cast<eKFrameFlags>((static_cast<INT32>(time.eFFlags) & ~0x30) | eKFF_Break);
    frame->KXTimeSet(&time);
    frame->KXAVPropsSet(&format, nullptr);
    if (!audioEnabled_.load(std::memory_order_acquire)) {
      frame->KXAudioSet(nullptr, 0, nullptr);
    } else if (dvAudio) {
      if (dvAudio_ && AudioFormatValid(audioFormat) && AudioBufferSamplesGet(dvAudio_) > 0) {
        AudioBufferFillFrame(dvAudio_, frame, 0, true);
        if (AudioBufferDurationGet(dvAudio_, AudioBufferSamplesGet(dvAudio_)) > 500000) AudioBufferDiscard(dvAudio_, -1);
      }
    } else if (audio && audioBytes > 0 && AudioFormatValid(audioFormat)) {
      frame->KXAudioSet(&audioFormat, audioBytes, audio);
    } else {
      frame->KXAudioSet(nullptr, 0, nullptr);
    }
    if (anc) AncToFrameData(slot, frame);
  }
  // Picture, audio, timecode and packets are read: the slot goes back before
  // anyone sees the frame.
  VHD_UnlockSlotHandle(slot);
  if (!frame) return true;
  const HRESULT delivered = CaptureDeliver(frame, static_cast<INT32>(counter), nullptr);
  if (delivered < 0) {
    LineStateSet(kDeviceError);
    return false;
  }
  firstFrame_ = false;
  return true;
}

bool KCaptureDC::SlotTimecodeRead(HANDLE slot, K_TIME* time) {
  ULONG stamp = 0;
  VHD_GetSlotTimestamp(slot, &stamp);
  time->tcFrame.nExtraCounter = static_cast<INT32>(stamp);
  VHD_TIMECODE tc{};
  bool found = false;
  while (timecodeSource_ < 4) {
    tc = VHD_TIMECODE{};
    tc.source = static_cast<uint32_t>(timecodeSource_);
    tc.size = 48;
    if (VHD_SlotExtractTimecode(slot, &tc) == kVhdOk) {
      found = true;
      break;
    }
    ++timecodeSource_;
  }
  if (!found) {
    if (++timecodeSource_ > 250) timecodeSource_ = 0;
    return false;
  }
  time->tcFrame.nHours = tc.hours;
  time->tcFrame.nMinutes = tc.minutes;
  time->tcFrame.nSeconds = tc.seconds;
  time->tcFrame.nFrames = tc.frames;
  const double exact = av_props_.vidProps.dblRate;
  int rate = static_cast<int>(std::lround(exact));
  uint32_t flags = 0;
  if (rate > 45) rate /= 2, flags |= 0x100;
  flags |= rate == 24 ? 0x10 : rate == 25 ? 0x20 : rate == 30 ? 0x40 : 0;
  if (exact > 40.0) flags |= tc.field ? 0x100 : 0x200;
  flags |= 0x1000;
  time->tcFrame.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return true;
}

void KCaptureDC::AncToFrameData(HANDLE slot, IKXFrame* frame) {
  CComQIPtr<IKXSideData> side(frame);
  if (!side) return;
  const ULONG ancStream = FormatIsSD(av_props_.vidProps) ? 1 : 0;
  for (int line = 0; line <= 64; ++line) {
    int count = 0;
    VHD_SlotAncGetNbPackets(slot, line, ancStream, &count);
    bool have608 = false, have708 = false;
    std::vector<uint8_t> cdp;
    std::u16string text;
    for (int i = 0; i < count; ++i) {
      VHD_ANCPACKET* p = nullptr;
      if (VHD_SlotAncGetPacket(slot, line, ancStream, i, &p) != kVhdOk || !p) continue;
      const int n = p->userData ? p->dataCount : 0;
      std::vector<uint8_t> data(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) data[static_cast<size_t>(k)] = static_cast<uint8_t>(p->userData[k]);
      if (p->did == 0x61 && p->sdid == 0x01) {
        std::vector<uint8_t> c708 = {'c', 'c', 'd', 'p'};
        c708.insert(c708.end(), data.begin(), data.end());
        side->KXDataSet(CComBSTR(u"C708"), static_cast<INT>(c708.size()), reinterpret_cast<LONGLONG>(c708.data()));
        cdp = data;
        have708 = true;
      } else if (p->did == 0x61 && p->sdid == 0x02 && n >= 3) {
        uint8_t c608[4] = {0, 0, 0, 0};
        bool store = false;
        if (data[0] & 0x80) {
          c608[0] = data[1], c608[1] = data[2];
          store = (data[1] & 0x7F) || (data[2] & 0x7F);
        } else if (data[0] == 0) {
          c608[2] = data[1], c608[3] = data[2];
          store = true;
        }
        if (store) {
          side->KXDataSet(CComBSTR(u"C608"), 4, reinterpret_cast<LONGLONG>(c608));
          have608 = true;
        }
      }
      if (n > 0) text += AncPacketXml(p->did, p->sdid, data.data(), data.size());
    }
    const std::u16string name = caldre::FormatW(u"ANC.Line.%d", line);
    CComBSTR value;
    if (!text.empty()) value.Attach(SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())));
    side->KXStrSet(CComBSTR(name.c_str()), value);
    if (have708 && !have608) {
      uint8_t pairs[4];
      if (CdpCaptionPairs(cdp.data(), cdp.size(), pairs) &&
          ((pairs[0] & 0x7F) || (pairs[1] & 0x7F) || (pairs[2] & 0x7F) || (pairs[3] & 0x7F)))
        side->KXDataSet(CComBSTR(u"C608"), 4, reinterpret_cast<LONGLONG>(pairs));
    }
  }
}

}  // namespace dc
