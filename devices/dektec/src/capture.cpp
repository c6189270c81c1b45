// KCaptureDT: the input ports of DekTec cards.
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "dtformats.h"
#include "ports.h"

namespace dt {

using namespace Dtapi;

namespace {

constexpr double kDefaultPeriod = 333666.666666;

bool ChannelsListed(int n) { return n >= 2 && n <= 16 && n % 2 == 0; }
bool WidthListed(int bits) { return bits == 16 || bits == 24 || bits == 32; }

}  // namespace

KCaptureDT::KCaptureDT(const std::u16string& name, int64_t serial, int port, int indexOnCard)
    : serial_(serial),
      port_(port),
      indexOnCard_(indexOnCard),
      audioBlock_(new uint8_t[kAudioBlockBytes]),
      audioScratch_(new uint8_t[kAudioScratchBytes]) {
  LineNameSet(name.c_str());
}

KCaptureDT::~KCaptureDT() { Capture_Close(); }

bool KCaptureDT::Capture_IsFormatSupported(const K_AUD_PROPS* audio) {
  return audio && ChannelsListed(audio->nChannels) && WidthListed(audio->nBitsPerSample) &&
         audio->nSamplesPerSec == 48000;
}

bool KCaptureDT::Capture_IsFormatSupported(const K_VID_PROPS* video) { return video && video->eVideoFormat == 0; }

bool KCaptureDT::Capture_EnumFormats(AudioFormatList& list) {
  for (int bits : {16, 24, 32})
    for (int channels = 2; channels <= 16; channels += 2) list.push_back(K_AUD_PROPS{channels, 48000, bits, 0});
  return false;
}

HRESULT KCaptureDT::Capture_PropsGet(const OLECHAR* name, BSTR* value) {
  if (value) *value = nullptr;
  XMLParse::XMLNodePtr props = CapturePropsGet();
  if (!props || !name) return S_FALSE;
  bool found = false;
  const std::u16string text = XMLParse::NodeAttributeStringGet(props.Get(), name, nullptr, &found);
  if (!found) return S_FALSE;
  if (value && !(*value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))) return E_OUTOFMEMORY;
  return S_OK;
}

K_AV_PROPS* KCaptureDT::Capture_AVPropsGet(K_AV_PROPS* out) { return published_.CopyTo(out); }

// --- open, start, stop, close -------------------------------------------------------------

HRESULT KCaptureDT::Capture_Open(XMLParse::XMLNodePtr props) {
  if (!props) return E_FAIL;
  CritSecGuard g(LineLock());
  props_ = props;
  DTLineSelectorDefine(props.Get(), indexOnCard_);
  if (LineStateGet() >= kDeviceStopped) return S_FALSE;
  // A device left attached by a failed open or restart is used as it is.
  if (!device_.IsAttached() && device_.AttachToSerial(serial_) != DTAPI_OK) return E_FAIL;
  matrix_.Stop();
  matrix_.Reset();
  mxPort_ = std::make_unique<DtMxPort>();
  mxPort_->AddPhysicalPort(&device_, port_, 0, 0);
  if (FAILED(RowSetup())) return E_FAIL;
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KCaptureDT::RowSetup() {
  if (!mxPort_ || matrix_.AttachRowToInput(0, *mxPort_) != DTAPI_OK) return E_FAIL;
  DtMxRowConfig c = DTRowConfigBase();
  c.m_AudioDeEmbedAll = true;
  c.m_AuxEnable = true;
  c.m_AuxAnc = true;
  c.m_AuxTimecode = true;
  if (matrix_.SetRowConfig(0, c) != DTAPI_OK) return E_FAIL;
  if (matrix_.AddMatrixCbFunc(&KCaptureDT::OnMatrixFrame, this) != DTAPI_OK) return E_FAIL;
  return S_OK;
}

HRESULT KCaptureDT::Capture_Start(const K_AV_PROPS*, void* owner, CaptureFrameCallback callback) {
  if (!owner || !callback) return E_INVALIDARG;
  if (LineStateGet() >= kDeviceRunning) Capture_Stop();
  CritSecGuard g(LineLock());
  if (LineStateGet() <= kDeviceClosed) {
    const HRESULT hr = Capture_Open(props_);
    if (FAILED(hr)) return hr;
  }
  // The matrix is stopped: the callback's state is ours to set.
  counter_ = 0;
  current_.audProps = K_AUD_PROPS{kStartChannels, 48000, 32, 0};
  audioLimit_ = kStartChannels;
  firstFrame_ = true;
  deliver_ = callback;
  deliverTo_ = owner;
  stat_ = props_ ? XMLParse::NodeByPathGet(props_.Get(), u"stat", nullptr, true) : XMLParse::XMLNodePtr();
  published_.Set(current_);
  // Running before the matrix starts: a restart its first callback starts
  // waits for this lock and must find the device running.
  LineStateSet(kDeviceRunning);
  if (matrix_.Start() != DTAPI_OK) {
    LineStateSet(kDeviceStopped);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KCaptureDT::Capture_Stop() {
  {
    CritSecGuard g(LineLock());
    if (LineStateGet() != kDeviceClosed) {
      matrix_.Stop();  // waits for a callback in progress
      LineStateSet(kDeviceStopped);
      current_ = K_AV_PROPS{};
      published_.Set(current_);
    }
  }
  restarts_.WaitIdle();
  return S_OK;
}

HRESULT KCaptureDT::Capture_Close() {
  Capture_Stop();
  CritSecGuard g(LineLock());
  mxPort_.reset();
  if (device_.IsAttached()) device_.Detach();
  matrix_.Reset();
  deliver_ = nullptr;
  deliverTo_ = nullptr;
  LineStateSet(kDeviceClosed);
  return S_OK;
}

// A restart after the detected standard changed: gives up when the device
// no longer runs; a row that cannot be set up leaves the device failed.
void KCaptureDT::Restart(int value, int subValue) {
  CritSecGuard g(LineLock());
  if (LineStateGet() != kDeviceRunning) return;
  matrix_.Stop();
  matrix_.Reset();
  device_.SetIoConfig(port_, DTAPI_IOCONFIG_IOSTD, value, subValue, -1, -1);
  if (FAILED(RowSetup())) {
    LineStateSet(kDeviceError);
    return;
  }
  firstFrame_ = true;
  if (matrix_.Start() != DTAPI_OK) LineStateSet(kDeviceError);
}

// --- the matrix callback ----------------------------------------------------------------------

void KCaptureDT::OnMatrixFrame(DtMxData* data, void* opaque) {
  if (opaque) static_cast<KCaptureDT*>(opaque)->MatrixFrame(data);
}

void KCaptureDT::MatrixFrame(DtMxData* data) {
  // 1. The standard at the port.
  int value = 0, subValue = 0, vidStd = 0;
  if (device_.DetectIoStd(port_, value, subValue) == DTAPI_OK && DtapiIoStd2VidStd(value, subValue, vidStd) == DTAPI_OK) {
    DtCaps caps;
    const bool matrix = device_.GetCaps(port_, caps) == DTAPI_OK && !(caps & DTAPI_CAP_MATRIX).IsEmpty();
    const int format = matrix ? FormatFromDTVideoStandard(vidStd) : 0;
    if (format != current_.vidProps.eVideoFormat) {
      K_VID_PROPS v{};
      v.eVideoFormat = static_cast<eKVideoFormat>(format);
      v.fccType = eKXCC_UYVY;
      VidPropsComplete(&v, true);
      current_.vidProps = v;
      published_.Set(current_);
      restarts_.Launch(this, [this, value, subValue] { Restart(value, subValue); });
    }
  }
  // 2. Row 0's frame.
  if (!data || data->m_NumRows < 1 || !data->m_Rows) return;
  DtMxFrame* f = data->m_Rows[0].m_CurFrame;
  if (!f || f->m_Status != DTAPI_OK) return;
  // 3. The picture of the current format, and whether the matrix frame holds it.
  K_VID_PROPS v = current_.vidProps;
  if (v.nRowBytes == 0 || v.nHeight == 0) VidPropsComplete(&v, true);
  const int64_t size = int64_t{std::abs(v.nHeight)} * v.nRowBytes;
  if (size <= 0 || size > INT32_MAX || !DTVideoFieldsHold(f->m_Video, v)) {
    StatCount(stat_, u"capture.skipped");
    return;
  }
  // 4. A frame of that size.
  IKXFactory* runtime = RuntimeObjectGet();
  if (!runtime) return;
  CComPtr<IKXFrame> frame;
  if (FAILED(runtime->KXFrameCreatePlain(static_cast<INT>(size), &frame)) || !frame) return;
  INT cb = 0;
  BYTE* picture = nullptr;
  if (FAILED(frame->KXVideoGetBytes(&cb, &picture)) || !picture || cb < size) return;
  // 5. The picture, copied during the call.
  DTVideoFieldsCopy(f->m_Video, v, picture, size);
  // 6. The audio.
  int audioBytes = 0;
  K_AUD_PROPS audio = current_.audProps;
  DTAudioExtract(f->m_Audio, audioBlock_.get(), kAudioBlockBytes, audioScratch_.get(), &audio, audioLimit_, &audioBytes);
  if (audioBytes > 0) {
    frame->KXAudioSet(&audio, audioBytes, audioBlock_.get());
    if (audio.nChannels != current_.audProps.nChannels) {
      current_.audProps = audio;
      published_.Set(current_);
    }
  }
  // 7. The format.
  K_AV_PROPS props = current_;
  props.vidProps = v;
  frame->KXAVPropsSet(&props, nullptr);
  // 8. Time, flags.
  const double period = FramePeriodFromRate(v.dblRate, kDefaultPeriod);
  K_TIME t{};
  t.rtStartTime = std::llround(static_cast<double>(counter_) * period);
  t.rtEndTime = std::llround(static_cast<double>(counter_ + 1) * period);
  ++counter_;
  int flags = eKFF_Live;
  if (firstFrame_) {
    firstFrame_ = false;
    flags = eKFF_Break;
  } else if (f->m_NumLost != 0) {
    flags = eKFF_Break;
  }
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  frame->KXTimeSet(&t);
  // 9. To the framework.
  if (deliver_ && FAILED(deliver_(deliverTo_, frame, static_cast<INT32>(counter_), nullptr))) LineStateSet(kDeviceError);
}

}  // namespace dt
