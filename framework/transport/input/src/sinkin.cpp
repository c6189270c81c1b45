// The sink input's pins and the road of a sample into a frame.
#include "transport/sinkin.h"
#include "transport/avpacker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <evcode.h>
#include <mmreg.h>
#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/ringbuffer.h>
#include <runtime/runtimeobj.h>
#include <transport/common.h>
#include <transport/ksink.h>
#include <typelib/classes.h>
#include <typelib/internal.h>
#include <audio/audioformat.h>

using XMLParse::XMLNodePtr;

namespace {

constexpr REFERENCE_TIME kUnset = static_cast<REFERENCE_TIME>(0x8000000000000000ULL);

// The filter's settings, read once per sample.
struct SinkSettings {
  bool live = false;
  bool correctTime = true;
  bool correctFps = false;
  bool ignoreTime = false;
  bool audioCorrectTime = true;
  bool audioDisabled = false;
  int32_t maxDurationMs = 0;
  double audioDelay = 0;
  bool TimeCorrection() const { return live && !correctFps && correctTime; }
};

// A setting of the filter's root by its plain name (no "::" path): the
// attribute is looked up on the root itself, without parsing a path, since
// the sample path reads these for every sample.
template <class T, class Reader>
T RootSetting(XMLParse::CoXMLNode* root, std::u16string_view name, T fallback, Reader read) {
  T v = fallback;
  if (root) root->AttributeWith(name.data(), static_cast<int>(name.size()), [&](XMLParse::XMLAttribute& a) { v = read(a); });
  return v;
}
bool RootBool(XMLParse::CoXMLNode* root, std::u16string_view name, bool fallback) {
  return RootSetting(root, name, fallback, [](XMLParse::XMLAttribute& a) { return a.AttributeBoolValue(); });
}

// The settings a sample of this kind of pin reads (the video-only ones and
// those of the live time correction only where they count).
SinkSettings SettingsRead(CCoKSink* sink, bool video) {
  XMLNodePtr root = sink->PropsRootGet();
  auto* r = root.Get();
  SinkSettings s;
  s.live = RootBool(r, u"live_input", false);
  s.correctTime = RootBool(r, u"video.correct-time", true);
  s.correctFps = RootBool(r, u"video.correct-fps", false);
  s.audioDisabled = RootBool(r, u"audio.disabled", false);
  if (video) {
    s.ignoreTime = RootBool(r, u"video.ignore-time", false);
    if (s.TimeCorrection())
      s.maxDurationMs = RootSetting(r, u"audio.max-duration", 0,
                                    [](XMLParse::XMLAttribute& a) { return a.AttributeIntValue(); });
  } else {
    s.audioCorrectTime = RootBool(r, u"audio.correct-time", true);
    s.audioDelay = RootSetting(r, u"audio.delay", 0.0, [](XMLParse::XMLAttribute& a) { return a.AttributeDoubleValue(); });
  }
  return s;
}

// A counter of the filter's statistics node ("stat::<name>"), added to.
void StatAdd(CCoKSink* sink, const OLECHAR* name, int64_t n) {
  XMLNodePtr root = sink->PropsRootGet();
  std::u16string path = u"stat::";
  path += name;
  const int64_t v = XMLParse::NodeAttributeInt64Get(root.Get(), path.c_str(), 0);
  const int64_t sum = v + n;
  XMLParse::NodeAttributeInt64Set(root.Get(), path.c_str(), &sum);
}

class CCoKSinkIn : public CKSinkPin {
 public:
  CCoKSinkIn(CCoKSink* sink, const WCHAR* name, int stream, bool video)
      : CKSinkPin(sink, name, stream), m_video(video) {
    m_flushEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~CCoKSinkIn() override {
    if (m_flushEvent) CloseHandle(m_flushEvent);
  }

  bool IsVideo() const { return m_video; }
  KXPacker2& Packer() { return m_packer; }
  AudioClockTracker& Tracker() { return m_tracker; }
  WAVEFORMATEX WaveFormat() {
    std::lock_guard<std::mutex> g(m_objLock);
    return m_wave;
  }
  // Out of Stopped (under the filter's state lock): the clock points start
  // afresh, and the delay line with the next sample. The receive lock is not
  // taken here: a sample holds it while it takes the state lock.
  void StreamStart() {
    m_tracker.Reset();
    m_restart.store(true, std::memory_order_release);
  }

  // ---- type and connection ----
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) override { return TypeAccepted(type) ? S_OK : S_FALSE; }

  HRESULT CompleteConnect(IPin*) override {
    TypeDerive(&m_mt);
    if (!m_video) m_sink->AudioPinConnected();
    return S_OK;
  }
  void BreakConnect() override {
    CKSinkPin::BreakConnect();
    std::lock_guard<std::mutex> g(m_objLock);
    m_desc = {};
    m_wave = {};
    m_avgTime = 0;
    m_segment = 1;
  }
  void PinDetach() override {
    CKSinkPin::PinDetach();
    std::lock_guard<std::mutex> g(m_objLock);
    m_segStart = m_segStop = 0;
    m_segRate = 1.0;
  }

  HRESULT PinFormatFrame(IKFrame_I** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    K_AV_PROPS props{};
    {
      CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
      if (!IsConnected()) return VFW_E_NOT_CONNECTED;
      const HRESULT hr = m_video ? VidPropsFromMediaType(&m_mt, &props.vidProps, 0, nullptr)
                                 : AudPropsFromMediaType(&m_mt, &props.audProps);
      if (FAILED(hr)) return hr;
    }
    if (!m_video) props.vidProps.eVideoFormat = eKVF_Disabled;
    IKXFactory* factory = KXFactoryGet();
    if (!factory) return E_UNEXPECTED;
    // An empty frame that carries only the format.
    CComPtr<IKXFrame> made;
    HRESULT hr = factory->KXFrameCreatePlain(0, &made);
    if (FAILED(hr)) return hr;
    if (!made) return E_UNEXPECTED;
    hr = made->KXAVPropsSet(&props, CComBSTR(u"override"));
    if (FAILED(hr)) return hr;
    return made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(frame));
  }

  // ---- allocator ----
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
    if (!allocator) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    if (!ComObjectsEqual(allocator, m_allocator)) {
      if (m_allocator) m_allocator->Decommit();
      m_allocator = allocator;
    }
    m_readOnly = readOnly;
    ALLOCATOR_PROPERTIES props{}, actual{};
    HRESULT hr = allocator->GetProperties(&props);
    if (FAILED(hr)) return hr;
    if (m_mt.majortype == MEDIATYPE_Audio) {
      XMLNodePtr root = m_sink->PropsRootGet();
      int64_t d = XMLParse::NodeAttributeIntGet(root.Get(), u"audio.max-duration", 0);
      if (d <= 0) {
        d = 20;
        CComQIPtr<IMediaSeeking> seeking(m_peer);
        if (seeking && seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME) == S_OK) d = 0;  // a seekable file
      }
      const WAVEFORMATEX wave = m_wave;
      const int64_t n = TimeToSampleCount(d * 10000, &wave, true) * wave.nBlockAlign;
      if (n > 0 && ((props.cbBuffer > n && props.cbBuffer > 10240) || props.cBuffers < 4)) {
        props.cbBuffer = static_cast<LONG>(std::min<int64_t>(n, props.cbBuffer > 0 ? props.cbBuffer : n));
        props.cBuffers = std::max<LONG>(props.cBuffers, d > 50 ? 8 : 32);
        hr = allocator->SetProperties(&props, &actual);
        if (FAILED(hr)) return hr;
      }
    } else {
      hr = allocator->SetProperties(&props, &actual);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // ---- stream notices ----
  STDMETHODIMP BeginFlush() override {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    m_flushing.store(true, std::memory_order_release);
    SetEvent(m_flushEvent);
    CComPtr<IKReceiver_I> receiver;
    CComPtr<IUnknown> sender;
    m_sink->BindingGet(receiver, sender);
    if (receiver) receiver->MediaFlush(CComBSTR(m_name), sender, TRUE);
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    CComPtr<IKReceiver_I> receiver;
    CComPtr<IUnknown> sender;
    m_sink->BindingGet(receiver, sender);
    if (receiver) receiver->MediaFlush(CComBSTR(m_name), sender, FALSE);
    ResetEvent(m_flushEvent);
    m_flushing.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> g(m_objLock);
    m_segStart = m_segStop = 0;
    m_segRate = 1.0;
    return S_OK;
  }
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    std::lock_guard<std::mutex> g(m_objLock);
    m_segStart = start;
    m_segStop = stop;
    m_segRate = rate;
    m_segment = 1;
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override {
    if (Flushing()) return E_UNEXPECTED;
    // The packer's frames take the audio left, rather than wait for more.
    if (!m_video)
      if (CCoKSinkIn* video = VideoPinGet(); video && video->IsConnected()) video->Packer().InputEnded();
    CComPtr<IKReceiver_I> receiver;
    CComPtr<IUnknown> sender;
    m_sink->BindingGet(receiver, sender);
    if (receiver && receiver->MediaEnd(CComBSTR(m_name), sender, 0) == S_OK)
      m_sink->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_sink)));
    return S_OK;
  }

  // ---- samples ----
  STDMETHODIMP Receive(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    CComPtr<IMediaSample> hold(sample);
    {
      CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
      if (!IsConnected()) return VFW_E_NOT_CONNECTED;
      if (Flushing()) return S_FALSE;
      if (m_sink->StateGet() == State_Stopped) return VFW_E_WRONG_STATE;
      AM_MEDIA_TYPE* type = nullptr;
      if (sample->GetMediaType(&type) == S_OK && type) {
        HRESULT hr = VFW_E_INVALIDMEDIATYPE;
        if (TypeAccepted(type)) {
          hr = MediaTypeAssign(&m_mt, type);
          if (SUCCEEDED(hr)) TypeDerive(&m_mt);
        }
        MediaTypeDelete(type);
        if (FAILED(hr)) return hr;
      }
    }
    std::lock_guard<std::mutex> receiving(m_receiveLock);
    if (m_restart.exchange(false, std::memory_order_acq_rel)) RingBufferClear(&m_delay);
    return SampleProcess(sample);
  }
  HRESULT OnReceive(IMediaSample* sample) override { return Receive(sample); }

 private:
  bool TypeAccepted(const AM_MEDIA_TYPE* type);
  void TypeDerive(const AM_MEDIA_TYPE* type);
  HRESULT SampleProcess(IMediaSample* sample);
  HRESULT AudioFrame(const SinkSettings& s, SampleInfo& info, REFERENCE_TIME& start, REFERENCE_TIME& stop,
                     int segment, REFERENCE_TIME now, CComPtr<IKXFrame>& frame, K_AV_PROPS& format);
  HRESULT VideoFrame(const SinkSettings& s, SampleInfo& info, REFERENCE_TIME& start, REFERENCE_TIME& stop,
                     int segment, REFERENCE_TIME now, CComPtr<IKXFrame>& frame, bool& decoded);
  HRESULT MjpegDecode(const K_VID_PROPS& v, SampleInfo& info, REFERENCE_TIME start, REFERENCE_TIME stop,
                      CComPtr<IKXFrame>& frame);
  CCoKSinkIn* VideoPinGet() { return static_cast<CCoKSinkIn*>(m_sink->VideoPin()); }
  CCoKSinkIn* FirstAudioPin() {
    for (CKSinkPin* pin : m_sink->AudioPins())
      if (pin->IsConnected()) return static_cast<CCoKSinkIn*>(pin);
    return nullptr;
  }

  const bool m_video;
  HANDLE m_flushEvent = nullptr;
  std::mutex m_objLock;      // segment state, derived values
  std::mutex m_receiveLock;  // one sample at a time; taken before the state lock, never inside it
  std::atomic<bool> m_restart{false};  // the stream started again: the delay line empties
  int m_segment = 1;         // 0 none, 1 new segment, 2 resumed after a pause
  SinkVideoDescription m_desc;
  WAVEFORMATEX m_wave{};
  REFERENCE_TIME m_avgTime = 0;
  CRingBuffer m_delay;
  std::vector<BYTE> m_delayed;
  // Audio: this pin's sample count and end. Video: the last end and the
  // clock tracker, fed by the first connected audio pin.
  int64_t m_samples = 0;
  REFERENCE_TIME m_lastEnd = 0;
  AudioClockTracker m_tracker{100};
  // The filter's A/V packer (the video pin's; "video.correct-fps").
  KXPacker2 m_packer;
  // The MJPEG decoder, made on the first MJPEG sample and kept.
  CComPtr<IKXDecoder_I> m_decoder;
  bool m_decoderTried = false;
};

bool CCoKSinkIn::TypeAccepted(const AM_MEDIA_TYPE* type) {
  if (!type) return false;
  XMLNodePtr root = m_sink->PropsRootGet();
  if (m_video) {
    if (FAILED(VideoTypeValidate(type))) return false;
    const uint32_t want = XMLParse::NodeAttributeFourccGet(root.Get(), u"input-fcc", 0);
    if (want && (want | 0x20202020u) != (type->subtype.Data1 | 0x20202020u)) return false;
    SinkVideoDescription d;
    if (VideoTypeDescribe(type, &d) >= 0 && FourccIsAccepted(d.fcc) && !FourccIsPlanar(d.fcc)) return true;
    return XMLParse::NodeAttributeBoolGet(root.Get(), u"accept.mjpg", false) && type->subtype == MEDIASUBTYPE_MJPG;
  }
  if (FAILED(AudioTypeCheck(type, WAVE_FORMAT_PCM)) && FAILED(AudioTypeCheck(type, WAVE_FORMAT_EXTENSIBLE)))
    return false;
  if (WaveFormatIsFloat(reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat), type->cbFormat)) return false;
  WAVEFORMATEX wf;
  SinkWaveFormatRead(type, &wf);
  for (CKSinkPin* pin : m_sink->AudioPins()) {
    if (pin == this || !pin->IsConnected()) continue;
    const WAVEFORMATEX other = static_cast<CCoKSinkIn*>(pin)->WaveFormat();
    if (other.nSamplesPerSec != wf.nSamplesPerSec || other.wBitsPerSample != wf.wBitsPerSample) return false;
  }
  return true;
}

void CCoKSinkIn::TypeDerive(const AM_MEDIA_TYPE* type) {
  std::lock_guard<std::mutex> g(m_objLock);
  m_desc = {};
  m_wave = {};
  m_avgTime = 0;
  if (type->majortype == MEDIATYPE_Video) {
    if (VideoTypeDescribe(type, &m_desc) < 0) {
      K_VID_PROPS v{};
      if (SUCCEEDED(VidPropsFromMediaType(type, &v, 0, nullptr))) m_desc = {v.fccType, v.nWidth, v.nHeight, v.nWidth};
    }
    m_avgTime = VideoAvgTimePerFrame(type);
  } else if (type->majortype == MEDIATYPE_Audio) {
    SinkWaveFormatRead(type, &m_wave);
  }
}

HRESULT CCoKSinkIn::SampleProcess(IMediaSample* sample) {
  if (!m_sink->VideoPin() && m_video) return E_UNEXPECTED;
  const SinkSettings s = SettingsRead(m_sink, m_video);
  // The clock and the stream start change with the filter's state, under
  // its state lock.
  CComPtr<IReferenceClock> clock;
  REFERENCE_TIME streamStart = 0, now = 0;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    clock = m_sink->m_clock;
    streamStart = m_sink->m_start;
  }
  if (clock && SUCCEEDED(clock->GetTime(&now))) now -= streamStart;
  else now = 0;
  WAVEFORMATEX wave;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    wave = m_wave;
  }
  // Times repaired: a missing or reversed stop.
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  if (stop <= start) {
    const LONG actual = std::max<LONG>(0, sample->GetActualDataLength());
    stop = m_video ? start + 1
                   : start + (wave.nBlockAlign ? WaveFormatSamplesToTime(actual / wave.nBlockAlign, &wave, false) : 0);
    sample->SetTime(&start, &stop);
  }
  if (!m_video && sample->GetActualDataLength() == 0) return S_FALSE;
  SampleInfo info;
  if (FAILED(SampleInfoRead(&info, sample, kSampleAll)) || !(info.valid & kSampleBuffer)) {
    StatAdd(m_sink, u"sink.bad_samples", 1);
    return S_OK;  // a sample that does not hold what it claims: dropped, the stream goes on
  }
  if (Flushing()) return S_FALSE;
  CComPtr<IKReceiver_I> receiver;
  CComPtr<IUnknown> sender;
  m_sink->BindingGet(receiver, sender);
  if (stop < -400000) return S_OK;
  int segment;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    segment = m_segment;
    m_segment = 0;
    start += m_segStart;
    stop += m_segStart;
  }
  if (start < 0 && stop < 0) return S_OK;
  start = std::max<REFERENCE_TIME>(start, 0);
  stop = std::max(stop, start + 1);

  CComPtr<IKXFrame> frame;
  K_AV_PROPS format{};
  bool decoded = false;
  HRESULT hr = m_video ? VideoFrame(s, info, start, stop, segment, now, frame, decoded)
                       : AudioFrame(s, info, start, stop, segment, now, frame, format);
  if (FAILED(hr) || hr == S_FALSE) return hr;
  const bool packed = s.correctFps && (m_video || (VideoPinGet() && VideoPinGet()->IsConnected()));
  if (!frame && !packed) return S_OK;
  K_TIME time{};
  time.rtStartTime = start;
  time.rtEndTime = stop;
  time.tcFrame.eTCFlags = eKTCF_Invalid;
  time.eFFlags = static_cast<eKFrameFlags>((segment ? eKFF_Break : 0) | (s.live ? eKFF_Live : 0));
  CComQIPtr<IKFrame_I> out(frame);
  if (frame && !out) return E_UNEXPECTED;
  if (out && !decoded) out->FrameTimeSet(&time);  // a decoded picture keeps the decoder's times
  hr = S_OK;
  if (packed) {
    if (m_video && frame) m_packer.PutVideo(frame, 0.0, KXPacker2::kUnset);
  } else if (receiver) {
    const HRESULT r = receiver->MediaReceive(CComBSTR(m_name), sender, out);
    if (r == VFW_E_ENUM_OUT_OF_SYNC) hr = r;
  }
  // Paused: the sample waits here, which pauses the graph upstream.
  if (m_sink->StateGet() == State_Paused) {
    if (receiver) receiver->MediaEnd(nullptr, sender, 0);
    HANDLE events[2] = {m_sink->RunEvent(), m_flushEvent};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      std::lock_guard<std::mutex> g(m_objLock);
      m_segment = 2;
    }
  }
  return hr;
}

HRESULT CCoKSinkIn::AudioFrame(const SinkSettings& s, SampleInfo& info, REFERENCE_TIME& start, REFERENCE_TIME& stop,
                               int segment, REFERENCE_TIME now, CComPtr<IKXFrame>& frame, K_AV_PROPS& format) {
  WAVEFORMATEX wave;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    wave = m_wave;
  }
  if (!wave.nBlockAlign || !wave.nSamplesPerSec) return S_FALSE;
  const LONG length = info.actual;
  const int64_t samples = length / wave.nBlockAlign;
  if (s.audioDisabled || Flushing() || samples <= 0) return S_FALSE;
  // Each pin counts its own samples (two pins never double the time line).
  if (s.audioCorrectTime) {
    start = std::max<REFERENCE_TIME>(start, 0);
    if (segment == 1) m_samples = TimeToSampleCount(start, &wave, false);
    else start = WaveFormatSamplesToTime(m_samples, &wave, false);
    stop = start + WaveFormatSamplesToTime(samples, &wave, false);
    m_samples += samples;
    m_lastEnd = stop;
  } else {
    m_samples += samples;
    m_lastEnd = WaveFormatSamplesToTime(m_samples, &wave, false);
  }
  // Re-timed onto the packer's slots: the block goes to its audio part.
  if (s.correctFps) {
    CCoKSinkIn* video = VideoPinGet();
    if (video && video->IsConnected()) {
      K_AUD_PROPS props{};
      {
        CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
        AudPropsFromMediaType(&m_mt, &props);
      }
      video->Packer().PutAudioInterleaved(100000, props, info.buffer, info.actual, KXPacker2::kUnset);
      return S_OK;  // no frame: the packer delivers
    }
  }
  if (s.TimeCorrection() && FirstAudioPin() == this) {
    CCoKSinkIn* video = VideoPinGet();
    if (video && video->IsConnected()) video->Tracker().AddPoint(now, stop);
  }
  {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    AudPropsFromMediaType(&m_mt, &format.audProps);
  }
  format.vidProps.eVideoFormat = eKVF_Disabled;
  const BYTE* data = info.buffer;
  const LONG bytes = static_cast<LONG>(samples * wave.nBlockAlign);
  if (s.audioDelay > 0.0) {
    const int64_t d = std::llround(s.audioDelay * 1e7);
    const int64_t n = TimeToSampleCount(d, &wave, false) * wave.nBlockAlign;
    if (n > UINT32_MAX / 2) return E_INVALIDARG;
    if (!m_delay.ResizeKeep(static_cast<uint32_t>(n + bytes), true)) return E_OUTOFMEMORY;
    m_delay.WriteData(data, static_cast<uint32_t>(bytes));
    const int64_t held = RingBufferFillGet(&m_delay);
    const int64_t e = std::min<int64_t>(held - n, bytes);
    m_delayed.assign(static_cast<size_t>(bytes), 0);  // silence before the delayed audio
    if (e > 0) {
      uint32_t copied = 0;
      m_delay.Peek(m_delayed.data() + (bytes - e), static_cast<uint32_t>(e), &copied);
      m_delay.Skip(static_cast<uint32_t>(e));
    }
    data = m_delayed.data();
  }
  IKXFactory* factory = KXFactoryGet();
  if (!factory) return E_UNEXPECTED;
  CComBSTR hints(u"gpu=false");
  HRESULT hr = factory->KXFrameCreateFromMem(&format, nullptr, static_cast<INT>(samples), data, &frame, hints);
  if (FAILED(hr)) return hr;
  return frame ? S_OK : E_UNEXPECTED;
}

HRESULT CCoKSinkIn::VideoFrame(const SinkSettings& s, SampleInfo& info, REFERENCE_TIME& start, REFERENCE_TIME& stop,
                               int segment, REFERENCE_TIME now, CComPtr<IKXFrame>& frame, bool& decoded) {
  if (s.ignoreTime) {
    start = stop = 0;
  } else if (s.TimeCorrection()) {
    const int64_t u = m_tracker.ClockToAudio(now);
    if (u < 1) {
      if (FirstAudioPin() && !s.audioDisabled) return S_FALSE;
    } else {
      int64_t n = std::min<int64_t>(m_tracker.ClockToAudio(now), u - 10000);
      n = std::max<int64_t>(n, u - static_cast<int64_t>(s.maxDurationMs) * 10000);
      if (segment) {
        start = u - (stop - start) - 150000;
        stop = u;
      } else {
        start = m_lastEnd;
        stop = std::max<int64_t>(start + 1, n);
      }
      m_lastEnd = stop;
    }
  }
  K_AV_PROPS format{};
  {
    CComCritSecLock<CComAutoCriticalSection> lock(*m_lock);
    const HRESULT hr = VidPropsFromMediaType(&m_mt, &format.vidProps, 0, nullptr);
    if (FAILED(hr)) return hr;
  }
  K_VID_PROPS& v = format.vidProps;
  if (!(v.dblRate > 0 && v.dblRate <= 1000)) {
    int64_t d = stop - start;
    if (d < 10000 || d > 100000000) d = 333667;
    v.dblRate = 1e7 / FrameTimeSnap(d);
  }
  if ((v.fccType | 0x20202020u) == 0x67706a6du) {  // 'mjpg'
    if (const HRESULT hr = MjpegDecode(v, info, start, stop, frame); FAILED(hr)) return hr;
    if (frame) {
      decoded = true;
      return S_OK;
    }
    if (m_decoder) return S_OK;  // the decoder gave no picture
    // No decoder: the compressed bytes go on as they are.
    IKXFactory* factory = KXFactoryGet();
    if (!factory) return E_UNEXPECTED;
    HRESULT hr = factory->KXFrameCreatePlain(info.actual, &frame);
    if (FAILED(hr)) return hr;
    if (!frame) return E_UNEXPECTED;
    CComQIPtr<IKFrame_I> f(frame);
    INT cb = 0;
    BYTE* p = nullptr;
    if (f && SUCCEEDED(f->FrameVideoGetBytes(&cb, &p)) && p) std::memcpy(p, info.buffer, std::min<INT>(cb, info.actual));
    return frame->KXAVPropsSet(&format, CComBSTR(u"override"));
  }
  // The picture must be there in full: a shorter sample is not delivered.
  const int64_t image = VidPropsImageSizeGet(&v, false);
  if (image <= 0 || info.actual < image || info.size < image) {
    StatAdd(m_sink, u"sink.short_video", 1);
    return S_OK;
  }
  if (s.correctFps) format.bLocked = 1;
  IKXFactory* factory = KXFactoryGet();
  if (!factory) return E_UNEXPECTED;
  CComBSTR hints(u"gpu=false");
  HRESULT hr = factory->KXFrameCreateFromMem(&format, info.buffer, 0, nullptr, &frame, hints);
  if (FAILED(hr)) return hr;
  if (!frame) return E_UNEXPECTED;
  if (v.fccType == eKXCC_RGB32) {
    CComQIPtr<IKFrame_I> f(frame);
    INT cb = 0;
    BYTE* p = nullptr;
    if (f && SUCCEEDED(f->FrameVideoGetBytes(&cb, &p)) && p) {
      const int64_t rows = std::abs(v.nHeight), pitch = v.nRowBytes;
      for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < v.nWidth; ++x) {
          const int64_t at = y * pitch + x * 4 + 3;
          if (at < cb) p[at] = 255;
        }
    }
  } else if (v.fccType == eKXCC_RGB24) {
    hr = FrameCloneIfNeeded(true, frame, eKFC_Reference, eKXCC_RGB32);
    if (FAILED(hr)) return hr;
  }
  (void)segment;
  return S_OK;
}

HRESULT CCoKSinkIn::MjpegDecode(const K_VID_PROPS& v, SampleInfo& info, REFERENCE_TIME start, REFERENCE_TIME stop,
                                CComPtr<IKXFrame>& frame) {
  if (!m_decoderTried) {
    m_decoderTried = true;
    if (SUCCEEDED(CoCreateInstance(CLSID_KXDecoderFFM, nullptr, CLSCTX_ALL, __uuidof(IKXDecoder_I),
                                   reinterpret_cast<void**>(&m_decoder))) &&
        m_decoder) {
      if (CComQIPtr<IKProps> props(m_decoder); props)
        props->PropsSet(CComBSTR(u"yuv.convert_jpeg_range"), CComBSTR(u"false"));
    }
  }
  if (!m_decoder) return S_OK;
  CComBSTR codec(u"mjpeg");
  K_STREAM_INFO stream{};
  stream.eMediaType = eKXMT_Video;
  stream.bsCodecNameOrTag = codec;
  stream.nWidth = v.nWidth;
  stream.nHeight = std::abs(v.nHeight);
  stream.dblRate = v.dblRate;
  K_PACKET_INFO packetInfo{};
  packetInfo.eFlags = eKXPF_KeyFrame;
  packetInfo.cbPacketData = info.actual;
  packetInfo.lpPacketData = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(info.buffer));
  packetInfo.llDts = packetInfo.llPts = start;
  packetInfo.llDuration = stop - start;
  packetInfo.nIndexInSegment = 1;
  CComQIPtr<IKXBuffersAllocator> allocator(KXFactoryGet());
  if (!allocator) return E_NOINTERFACE;
  CComPtr<IUnknown> packet;
  HRESULT hr = allocator->KXBufferAllocPacket(&stream, &packetInfo, &packet);
  if (FAILED(hr)) return hr;
  hr = m_decoder->DecodePacket(packet, -1, nullptr, &frame, CComBSTR(u"attach_packets=true"));
  if (FAILED(hr) || !frame) {
    frame.Release();
    return S_OK;
  }
  K_TIME time{};
  frame->KXTimeGet(&time);
  time.tcFrame = {};
  time.tcFrame.eTCFlags = eKTCF_Invalid;
  frame->KXTimeSet(&time);
  StoreObjectSet(frame, u"video.encoded_packet", packet);
  return S_OK;
}

HRESULT PinCreate(CCoKSink* sink, const WCHAR* name, int stream, bool video, CKSinkPin** pin) {
  if (!pin) return E_POINTER;
  *pin = new (std::nothrow) CCoKSinkIn(sink, name, stream, video);
  return *pin ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// The packer's output: each paced frame to the filter's receiver on the
// video input's channel; the receiver's answer is not passed on.
HRESULT SinkFrameDeliver(void* user, IKXFrame* frame, int64_t, const OLECHAR*) {
  if (!frame || !user) return S_OK;
  auto* sink = static_cast<CCoKSink*>(user);
  CComPtr<IKReceiver_I> receiver;
  CComPtr<IUnknown> sender;
  sink->BindingGet(receiver, sender);
  CComQIPtr<IKFrame_I> out(frame);
  if (receiver && out) receiver->MediaReceive(CComBSTR(u"Video"), sender, out);
  return S_OK;
}

namespace {

HRESULT SinkInputStateChange(CCoKSink* sink, FILTER_STATE from, FILTER_STATE to, bool* packerStarted) {
  if (packerStarted) *packerStarted = false;
  auto* video = static_cast<CCoKSinkIn*>(sink->VideoPin());
  if (from == State_Stopped && to != State_Stopped) {
    if (video) video->StreamStart();
    for (CKSinkPin* pin : sink->AudioPins()) static_cast<CCoKSinkIn*>(pin)->StreamStart();
    if (video) {
      video->Packer().Reset();
      XMLNodePtr root = sink->PropsRootGet();
      if (XMLParse::NodeAttributeBoolGet(root.Get(), u"video.correct-fps", false)) {
        video->Packer().Init(&SinkFrameDeliver, sink, root);
        if (packerStarted) *packerStarted = true;
      }
    }
  } else if (to == State_Stopped && from != State_Stopped) {
    if (video) video->Packer().Reset();
  }
  return S_OK;
}

}  // namespace

void SinkInputInstall() {
  static const SinkInputParts parts = {&PinCreate, &SinkInputStateChange};
  SinkInputPartsSet(&parts);
}
