// The still-image reader: its packer start and stop, its IKFile, the image
// source's thread and the test tone.
#include "kfileimg.h"
#include "readertree.h"

#include <cmath>

#include <proptree/mediaprops.h>
#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

namespace {

constexpr HRESULT kWrongState = static_cast<HRESULT>(0x80040227L);  // VFW_E_WRONG_STATE
constexpr HRESULT kNotRunning = static_cast<HRESULT>(0x80040226L);  // VFW_E_NOT_RUNNING
constexpr HRESULT kSeek = HRESULT_FROM_WIN32(25);                  // ERROR_SEEK
constexpr DWORD kToneFourcc = 0x54474D49;                           // 'IMGT'
const OLECHAR kChannel[] = u"image";

inline void BreakSet(K_TIME& t) { t.eFFlags = (t.eFFlags & ~0x31) | eKFF_Break; }

int64_t PeriodOf(double rate) { return rate > 0 ? std::llround(1e7 / rate) : 333667; }

// The timecode of a frame start: frame number (start + 2 ms) / duration at
// the snapped standard duration.
K_TIMECODE FrameTimecodeFromTime(int64_t start, double rate) {
  K_TIMECODE tc{};
  if (start < 0) {
    tc.eTCFlags = eKTCF_Invalid;
    return tc;
  }
  double d = static_cast<double>(rate > 0 ? std::llround(1e7 / rate) : 333667);
  if (d >= 417000 && d <= 417200) d = 417083.3333;
  else if (d >= 333660 && d <= 333670) d = 333666.6667;
  else if (d >= 166830 && d <= 166840) d = 166833.3333;
  const int64_t frame = static_cast<int64_t>((static_cast<double>(start) + 20000) / d);
  return FramesToTimecode(frame, 1e7 / d, true);
}

int32_t ScaleFromText(const std::u16string& text) {
  static constexpr const OLECHAR* kNames[] = {u"default", u"ignore-ar", u"letter-box", u"crop", u"no-scale", u"none"};
  for (int32_t i = 0; i < 6; ++i)
    if (_wcsicmp(text.c_str(), kNames[i]) == 0) return i;
  return 0;
}

}  // namespace

// --- the tone -------------------------------------------------------------------------

HRESULT ToneFill(BYTE* buffer, INT bytes, const WAVEFORMATEX* format, double frequency, int64_t* counter,
                 double level) {
  if (!buffer || bytes <= 0 || !format || !counter) return E_POINTER;
  if (format->wFormatTag != WAVE_FORMAT_PCM || format->wBitsPerSample != 16 || format->nChannels == 0 ||
      format->nBlockAlign != format->nChannels * 2 || bytes % format->nBlockAlign != 0 ||
      format->nSamplesPerSec == 0 || !(frequency < format->nSamplesPerSec / 2.0) || !(level >= -1 && level <= 1))
    return E_INVALIDARG;
  const int64_t rate = format->nSamplesPerSec;
  int64_t n = *counter % rate;
  if (n < 0) n += rate;
  auto* out = reinterpret_cast<int16_t*>(buffer);
  const int frames = bytes / format->nBlockAlign;
  for (int k = 0; k < frames; ++k) {
    const double v = level * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / static_cast<double>(rate));
    int32_t s = static_cast<int32_t>(std::llround(v * 2147483647.0) >> 16);
    if (s == -32768) s = -32767;
    for (int c = 0; c < format->nChannels; ++c) *out++ = static_cast<int16_t>(s);
    n = (n + 1) % rate;
  }
  *counter = n;
  return S_OK;
}

// --- the image source ------------------------------------------------------------------

CImageSrc::CImageSrc(CCoKFileImg_I* owner) : owner_(owner) { wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CImageSrc::~CImageSrc() {
  ImageSourceStop();
  if (wake_) CloseHandle(wake_);
}

HRESULT CImageSrc::ImageSourceOpen(const OLECHAR* name, const K_AV_PROPS& requested, double start, double duration,
                                   int32_t scale) {
  CritSecGuard g(lock_.Section());
  duration_ = duration;
  time_ = K_TIME{};
  BreakSet(time_);
  time_.rtStartTime = start >= 0 ? std::llround(start * 1e7) : rate_ < 0 ? std::llround(duration * 1e7) : 0;
  image_.Release();
  imageProps_.vidProps = K_VID_PROPS{};
  CComPtr<IKFrame_I> frame;
  K_VID_PROPS props{};
  const HRESULT hr = ImageLoad(name, requested, scale, &frame, &props);
  if (FAILED(hr)) return hr;
  image_ = frame;
  imageProps_.vidProps = props;
  imageProps_.audProps = AudPropsCheck(&requested.audProps, true) ? requested.audProps : K_AUD_PROPS{};
  fileName_ = name;
  scale_ = scale;
  requested_ = requested;
  return S_OK;
}

HRESULT CImageSrc::ImageSourceStart(IKReceiver_I* receiver, const OLECHAR* name, const K_AV_PROPS& requested,
                                    double start, double duration, int32_t scale) {
  HRESULT hr = ImageSourceOpen(name, requested, start, duration, scale);
  if (FAILED(hr)) return hr;
  CritSecGuard g(lock_.Section());
  if (!receiver) return E_NOINTERFACE;
  receiver_.AutoObjAssign(receiver);
  if (run_.load()) return S_FALSE;
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  run_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    run_ = false;
    return E_OUTOFMEMORY;
  }
  SetEvent(wake_);
  return S_OK;
}

void CImageSrc::Flush(IKReceiver_I* receiver) {
  if (!receiver) return;
  CComBSTR channel(kChannel);
  receiver->MediaFlush(channel, nullptr, TRUE);
  receiver->MediaFlush(channel, nullptr, FALSE);
}

void CImageSrc::ImageSourceStop() {
  run_ = false;
  CComPtr<IKReceiver_I> receiver;
  receiver.Attach(receiver_.AutoObjAddRefGet());
  receiver_.AutoObjRelease();
  CComBSTR channel(kChannel);
  if (receiver) receiver->MediaFlush(channel, nullptr, TRUE);
  if (wake_) SetEvent(wake_);
  if (thread_.joinable()) thread_.join();
  {
    CritSecGuard g(lock_.Section());
    image_.Release();
  }
  if (receiver) receiver->MediaFlush(channel, nullptr, FALSE);
}

void CImageSrc::ImageSourcePosSet(double seconds) {
  CComPtr<IKReceiver_I> receiver;
  receiver.Attach(receiver_.AutoObjAddRefGet());
  Flush(receiver);
  {
    CritSecGuard g(lock_.Section());
    BreakSet(time_);
    if (seconds >= 0) time_.rtStartTime = std::llround(seconds * 1e7);
  }
  SetEvent(wake_);
}

void CImageSrc::ImageSourceRateSet(double rate) {
  {
    CritSecGuard g(lock_.Section());
    rate_ = rate;
    BreakSet(time_);
  }
  SetEvent(wake_);
}

void CImageSrc::ImageSourceWake() { SetEvent(wake_); }

void CImageSrc::FormatUpdate(const K_AV_PROPS* format) {
  if (!format) return;
  CComBSTR name;
  K_AV_PROPS merged = *format, opened;
  double duration;
  int32_t scale;
  {
    CritSecGuard g(lock_.Section());
    if (fileName_.Length() == 0) return;  // nothing opened yet
    name = fileName_;
    opened = requested_;
    duration = duration_;
    scale = scale_;
    VideoPropsMerge(&merged.vidProps, &format->vidProps, &imageProps_.vidProps);
    merged.audProps = AudPropsMerge(&format->audProps, &imageProps_.audProps);
  }
  if (AVPropsCompare(&opened, &merged, 0) == 1 && opened.vidProps.eScaleType == merged.vidProps.eScaleType) return;
  ImageSourceOpen(name, merged, -1.0, duration, scale);  // what it leaves is the source's
}

K_AV_PROPS CImageSrc::ImagePropsGet() {
  CritSecGuard g(lock_.Section());
  return imageProps_;
}

double CImageSrc::DurationGet() {
  CritSecGuard g(lock_.Section());
  return duration_;
}

HRESULT CImageSrc::ImageSourceFrameAt(double seconds, IKFrame** frame) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  if (!std::isfinite(seconds)) return E_INVALIDARG;
  CritSecGuard g(lock_.Section());
  const int64_t period = PeriodOf(imageProps_.vidProps.dblRate);
  if (!image_) return E_UNEXPECTED;
  CComPtr<IKFrame> clone;
  if (FAILED(FrameCloneViaFactory(image_, &clone, eKFC_VideoRef, eKXCC_ARGB32)) || !clone) return E_OUTOFMEMORY;
  K_TIME t{};
  t.rtStartTime = std::llround(seconds * 1e7);
  t.rtEndTime = t.rtStartTime + period;
  t.eFFlags = eKFF_Break;
  t.tcFrame = FrameTimecodeFromTime(t.rtStartTime, imageProps_.vidProps.dblRate);
  clone->FrameTimeSet(&t);
  *frame = clone.Detach();
  return S_OK;
}

void CImageSrc::Run() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int64_t frameCounter = 0;
  int64_t toneCounter = 0;
  CComPtr<IKReceiver_I> lastReceiver;
  CComBSTR channel(kChannel);
  while (run_.load()) {
    WaitForSingleObject(wake_, INFINITE);
    if (!run_.load()) break;
    K_AV_PROPS props;
    int64_t period;
    CComPtr<IKFrame_I> clone;
    CComPtr<IKReceiver_I> receiver;
    bool ended = false;
    K_TIME frameTime{};
    double fps;
    {
      CritSecGuard g(lock_.Section());
      props = imageProps_;
      period = PeriodOf(props.vidProps.dblRate);
      fps = 1e7 / static_cast<double>(period);
      if (!image_) break;
      if (receiver_.AutoObjIsNull()) continue;
      CComPtr<IKFrame> cloned;
      if (SUCCEEDED(FrameCloneViaFactory(image_, &cloned, eKFC_VideoRef, static_cast<eKXCC>(0))) && cloned)
        cloned->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&clone));
      const int64_t end = std::llround(duration_ * 1e7);
      if (rate_ < 0 && time_.rtStartTime < 0) {
        ended = true;
        frameCounter = 0;
      } else {
        if (rate_ > 0) {
          frameTime = time_;
          time_.eFFlags = time_.eFFlags & ~eKFF_Break;
          time_.rtStartTime += period;
          if (time_.rtStartTime > end) frameTime.eFFlags = static_cast<eKFrameFlags>(0x23);
          else if (time_.rtStartTime + period > end) frameTime.eFFlags = frameTime.eFFlags | eKFF_Last;
        } else {
          BreakSet(time_);
          time_.rtStartTime += std::llround(static_cast<double>(period) * rate_);
          frameTime = time_;
        }
        frameTime.tcFrame = FrameTimecodeFromTime(frameTime.rtStartTime, props.vidProps.dblRate);
        frameTime.tcFrame.nExtraCounter = static_cast<INT32>(frameCounter++);
      }
      receiver.Attach(receiver_.AutoObjAddRefGet());
    }
    lastReceiver = receiver;
    if (ended) {
      if (receiver) receiver->MediaEnd(channel, nullptr, 0);
      continue;
    }
    if (!clone || !receiver) continue;
    // The tone: "img.tone" Hz (the value is attached to every frame).
    XMLParse::XMLNodePtr file = owner_->FileNodeGet();
    const int32_t tone = file ? XMLParse::NodeAttributeIntGet(file.Get(), u"img.tone", 0) : 0;
    clone->FrameDataSet(kToneFourcc, 4, reinterpret_cast<const BYTE*>(&tone));
    if (tone != 0 && !AudPropsCheck(&props.audProps, true)) {
      props.audProps = K_AUD_PROPS{};
      props.audProps.nChannels = 8;
      props.audProps.nSamplesPerSec = 48000;
      props.audProps.nBitsPerSample = 16;
    }
    if (AudPropsCheck(&props.audProps, true)) {
      int64_t samples = 0;
      const bool restart = (frameTime.eFFlags & eKFF_Break) != 0;
      AudioCalcRateSamples(&audioCalc_, &props.audProps, fps, &samples, restart);
      CComQIPtr<IKXFrame> kx(clone);
      if (kx && samples > 0 && SUCCEEDED(kx->KXAudioAlloc(&props.audProps, static_cast<INT>(samples))) && tone >= 1) {
        INT bytes = 0;
        BYTE* audio = nullptr;
        clone->FrameAudioGetBytes(&bytes, &audio);
        WAVEFORMATEX wf{};
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = static_cast<WORD>(props.audProps.nChannels);
        wf.nSamplesPerSec = static_cast<DWORD>(props.audProps.nSamplesPerSec);
        wf.wBitsPerSample = static_cast<WORD>((props.audProps.nBitsPerSample + 7) / 8 * 8);
        wf.nBlockAlign = static_cast<WORD>(wf.nChannels * wf.wBitsPerSample / 8);
        wf.nAvgBytesPerSec = wf.nBlockAlign * wf.nSamplesPerSec;
        const double level = file ? XMLParse::NodeAttributeDoubleGet(file.Get(), u"img.tone_level", 0.1) : 0.1;
        ToneFill(audio, bytes, &wf, tone, &toneCounter, level);
      }
    }
    frameTime.rtEndTime = frameTime.rtStartTime + period;
    clone->FrameTimeSet(&frameTime);
    clone->FrameAVPropsSet(&props);
    const HRESULT hr = receiver->MediaReceive(channel, nullptr, clone);
    if (hr == kNotRunning || hr == kSeek) continue;
    SetEvent(wake_);
    Sleep(2);
  }
  if (lastReceiver) lastReceiver->MediaEnd(channel, nullptr, 0);
  CoUninitialize();
}

// --- the reader -----------------------------------------------------------------------------

CCoKFileImg_I::CCoKFileImg_I() : m_source(this) { m_bPassThrough = 1; }
CCoKFileImg_I::~CCoKFileImg_I() = default;

void CCoKFileImg_I::FinalRelease() { m_source.ImageSourceStop(); }

STDMETHODIMP CCoKFileImg_I::PackerStart(IUnknown* _pReceiver) {
  SynchroGuard guard(m_readerLock, true, "PackerStart");
  if (m_fileName.Length() == 0) return kWrongState;
  IKPackerImpl<CCoKFileImg_I>::PackerStart(nullptr);
  K_AV_PROPS requested;
  {
    SynchroGuard g(this->lock, false);
    requested = this->convert;
  }
  XMLParse::XMLNodePtr file = FileNodeGet();
  if (!VidPropsCheck(&requested.vidProps, true) && file)
    XMLParse::VideoPropsFromNode(file.Get(), &requested.vidProps, false);
  if (requested.vidProps.nWidth != 0 || requested.vidProps.eVideoFormat != 0) VidPropsComplete(&requested.vidProps, false);
  int32_t scale = 0;
  double duration = -1.0;
  if (file) {
    scale = ScaleFromText(XMLParse::NodeAttributeStringGet(file.Get(), u"img.scale", u"default"));
    duration = XMLParse::NodeAttributeDoubleGet(file.Get(), u"duration", -1.0);
    if (!(duration > 0) || !std::isfinite(duration))
      duration = XMLParse::NodeAttributeDoubleGet(file.Get(), u"img.default_duration", 3600.0);
  }
  if (!(duration > 0) || !std::isfinite(duration)) duration = 3600.0;
  HRESULT hr = m_source.ImageSourceStart(static_cast<IKReceiver_I*>(this), m_fileName, requested, -1.0, duration, scale);
  if (FAILED(hr)) return hr;
  K_AV_PROPS picture = m_source.ImagePropsGet();
  CComBSTR channel(u"image");
  PackerFormatCheck(channel, nullptr, &picture);
  {
    SynchroGuard g(this->lock, true);
    this->input = picture;
  }
  PackerSourceSet(FALSE, nullptr, nullptr, m_fileName);
  if (_pReceiver) PackerReceiverSet(_pReceiver, FALSE);
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::PackerStop() {
  SynchroGuard guard(m_readerLock, true, "PackerStop");
  PackerDeliverFlush(TRUE);
  IKPackerImpl<CCoKFileImg_I>::PackerStop();
  m_source.ImageSourceStop();
  return S_OK;
}

void CCoKFileImg_I::ConvertFormatChanged() {
  K_AV_PROPS convert;
  {
    SynchroGuard g(this->lock, false);
    convert = this->convert;
  }
  m_source.FormatUpdate(&convert);
}

STDMETHODIMP CCoKFileImg_I::FileNameSet(BSTR _bsFileName, BSTR) {
  SynchroGuard guard(m_readerLock, true, "FileNameSet");
  m_fileName = _bsFileName;
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  SynchroGuard guard(m_readerLock, false, "FileNameGet");
  *_pbsFileName = SysAllocString(m_fileName.m_str ? m_fileName.m_str : u"");
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE* _pdblDuration) {
  if (_pdblDuration) *_pdblDuration = m_source.DurationGet();
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FilePosSet(DOUBLE _dblPos, DOUBLE) {
  if (!std::isfinite(_dblPos)) return E_INVALIDARG;
  m_source.ImageSourcePosSet(_dblPos);
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FilePlayStart() {
  m_source.ImageSourceWake();
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FileRateSet(DOUBLE _dblRate) {
  if (!std::isfinite(_dblRate)) return E_INVALIDARG;
  m_source.ImageSourceRateSet(_dblRate);
  return S_OK;
}

STDMETHODIMP CCoKFileImg_I::FileFrameGet(DOUBLE _dblPos, DOUBLE, IKFrame** _ppFrame) {
  return m_source.ImageSourceFrameAt(_dblPos, _ppFrame);
}

HRESULT ImageReaderCreate(IUnknown* settings, IUnknown** reader) { return ReaderOnTreeCreate<CCoKFileImg_I>(settings, reader); }
