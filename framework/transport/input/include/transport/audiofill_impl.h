// The audio part of the A/V packer: the template's members, included where it
// is instantiated (the packer's source; the tests' recording host).
#pragma once

#include "transport/audiofill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <audio/audioformat.h>
#include <audio/meters.h>
#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/valuetext.h>
#include <typelib/internal.h>

namespace audiofill_detail {

// The statistics Reset removes.
inline constexpr const OLECHAR* kAudioStats[] = {
    u"stat::packer.audio_min",          u"stat::packer.audio_max",        u"stat::packer.audio_clock_diff",
    u"stat::packer.audio_input",        u"stat::packer.audio_rate",       u"stat::packer.audio_jitter",
    u"stat::packer.audio_msec",         u"stat::packer.audio_not_enough", u"stat::packer.audio_overflow",
    u"stat::packer.audio_flush",        u"stat::packer.audio_overflow_msec", u"stat::packer.audio_flush_msec"};

inline bool SameFormat(const K_AUD_PROPS& a, const K_AUD_PROPS& b) {
  return a.nChannels == b.nChannels && a.nBitsPerSample == b.nBitsPerSample && a.nSamplesPerSec == b.nSamplesPerSec;
}

// The buffer's frame write for exactly m samples, padded with silence (its
// request -1 means "from the frame's time", so one sample is asked as such).
inline int64_t ExactRequest(int64_t m) { return m >= 2 ? -m : m; }

// Waits for one of two events for up to `period` (100-ns units, rounded up
// to whole ms); *waited the time it took. Each caller waits on its own: the
// producers' waits for room and the output thread's for audio run at the
// same time, and a wait clock shared by them would re-arm one timer for both.
inline DWORD WaitEvents(HANDLE first, HANDLE second, int64_t period, int64_t* waited) {
  const HANDLE handles[2] = {first, second};
  const auto start = std::chrono::steady_clock::now();
  const int64_t ms = period <= 0 ? 0 : std::min<int64_t>((period + 9999) / 10000, INFINITE - 1);
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(ms));
  if (waited)
    *waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 100;
  return r;
}

inline std::u16string StatPath(const OLECHAR* name) {
  std::u16string path = u"stat::";
  path += name;
  return path;
}

}  // namespace audiofill_detail


template <class T>
KAudioFill<T>::KAudioFill() {
  m_enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_room = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

template <class T>
KAudioFill<T>::~KAudioFill() {
  m_buffer.Release();
  for (HANDLE h : {m_enough, m_room, m_abort})
    if (h) CloseHandle(h);
}

template <class T>
HRESULT KAudioFill<T>::FrameFromMemCreate(const K_AV_PROPS& format, const BYTE* video, int64_t samples,
                                          const BYTE* audio, CComPtr<IKXFrame>& frame, const OLECHAR* properties) {
  IKXFactory* factory = KXFactoryGet();
  if (!factory) return E_UNEXPECTED;
  if (samples < 0 || samples > INT32_MAX) return E_INVALIDARG;
  K_AV_PROPS props = format;
  CComPtr<IKXFrame> made;
  const HRESULT hr = factory->KXFrameCreateFromMem(&props, const_cast<BYTE*>(video), static_cast<INT>(samples),
                                                   const_cast<BYTE*>(audio), &made,
                                                   CComBSTR(properties ? properties : u""));
  if (FAILED(hr)) return hr;
  if (!made) return E_UNEXPECTED;
  frame = made;
  return S_OK;
}

// ---- statistics ------------------------------------------------------------------

template <class T>
void KAudioFill<T>::StatAdd(const OLECHAR* name, int64_t n) {
  const std::u16string path = audiofill_detail::StatPath(name);
  const int64_t sum = XMLParse::NodeAttributeInt64Get(Packer()->StatNode(), path.c_str(), 0) + n;
  XMLParse::NodeAttributeInt64Set(Packer()->StatNode(), path.c_str(), &sum);
}

template <class T>
void KAudioFill<T>::StatAddDouble(const OLECHAR* name, double value) {
  const std::u16string path = audiofill_detail::StatPath(name);
  const double sum = XMLParse::NodeAttributeDoubleGet(Packer()->StatNode(), path.c_str(), 0) + value;
  XMLParse::NodeAttributeDoubleSet(Packer()->StatNode(), path.c_str(), sum);
}

template <class T>
void KAudioFill<T>::StatDouble(const OLECHAR* name, double value) {
  XMLParse::NodeAttributeDoubleSet(Packer()->StatNode(), audiofill_detail::StatPath(name).c_str(), value);
}

template <class T>
void KAudioFill<T>::StatText(const OLECHAR* name, const KAverageCalc& window, bool withFps) {
  OLECHAR text[160];
  XMLParse::NodeAttributeStringSet(Packer()->StatNode(), audiofill_detail::StatPath(name).c_str(),
                                   KAverageTime::StatsTextOf(window, text, withFps));
}

// ---- levels ----------------------------------------------------------------------

template <class T>
int64_t KAudioFill<T>::BufferedLocked() {
  if (!m_buffer || AudioBufferSamplesGet(m_buffer) <= 0) return 0;
  return AudioBufferDuration(m_buffer, 0);
}

// Under the exclusive lock: the events follow the level.
template <class T>
void KAudioFill<T>::LevelEventsLocked() {
  const int64_t buffered = BufferedLocked();
  if (buffered <= 0) ResetEvent(m_enough);
  if (m_maximum >= buffered) SetEvent(m_room);
}

template <class T>
int64_t KAudioFill<T>::FlushLocked(int64_t samples) {
  if (!m_buffer) return -1;
  const int64_t k = std::min(AudioBufferSamplesGet(m_buffer), samples);
  if (k > 0) {
    StatAdd(u"packer.audio_flush", 1);
    StatAddDouble(u"packer.audio_flush_msec", AudioBufferDuration(m_buffer, k) / 10000.0);
    AudioBufferDiscard(m_buffer, k);
  }
  LevelEventsLocked();
  m_rateMeter.Reset();
  m_clockDiff.AverageWindowClear();
  return k;
}

template <class T>
void KAudioFill<T>::BufferLimitsSet(int64_t minimum, int64_t maximum) {
  int64_t top;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_minimum = std::max<int64_t>(minimum, 0);
    m_maximum = minimum < maximum ? maximum : 0;
    top = m_maximum;
    const int64_t buffered = BufferedLocked();
    if (m_minimum < buffered) SetEvent(m_enough);
    if (m_maximum < 1 || buffered < m_maximum) SetEvent(m_room);
  }
  StatDouble(u"packer.audio_min", minimum / 10000.0);
  StatDouble(u"packer.audio_max", top / 10000.0);
}

template <class T>
int64_t KAudioFill<T>::BufferedTime() {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (!m_buffer || WaitForSingleObject(m_enough, 0) != WAIT_OBJECT_0) return 0;
  return BufferedLocked();
}

template <class T>
bool KAudioFill<T>::HasBuffer() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  return m_buffer != nullptr;
}

template <class T>
int64_t KAudioFill<T>::StartTimeGet() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  return m_startTime;
}

template <class T>
void KAudioFill<T>::InputEnded() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_ended = true;
  if (m_buffer && AudioBufferSamplesGet(m_buffer) > 0) SetEvent(m_enough);
}

template <class T>
void KAudioFill<T>::FirstFrameAlignSet(bool align) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_alignFirst = align;
}

template <class T>
void KAudioFill<T>::Clear() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_ended = false;
  if (m_buffer) {
    AudioBufferReset(m_buffer, false);
    LevelEventsLocked();
  }
  m_samplePos = 0;
  m_startTime = kTimeUnset;
}

template <class T>
void KAudioFill<T>::Reset() {
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_buffer.Release();
    m_rateMeter.Reset();
    m_clockDiff.AverageWindowClear();
    m_samplePos = 0;
    m_startTime = kTimeUnset;
    m_ended = false;
    TimeAccumReset(&m_frameCalc);
    ResetEvent(m_enough);
    SetEvent(m_room);
    SetEvent(m_abort);  // waiting callers end with E_ABORT
  }
  for (const OLECHAR* name : audiofill_detail::kAudioStats) XMLParse::NodeAttributeRemove(Packer()->StatNode(), name);
}

// ---- intake ----------------------------------------------------------------------

template <class T>
HRESULT KAudioFill<T>::PutAudioInterleaved(int64_t wait, const K_AUD_PROPS& format, const BYTE* data, int32_t bytes,
                                           int64_t time) {
  const BYTE* planes[1] = {data};
  return PutAudio(wait, format, planes, bytes, true, time);
}

template <class T>
HRESULT KAudioFill<T>::PutAudio(int64_t wait, const K_AUD_PROPS& format, const BYTE* const* data, int32_t bytes,
                                bool interleaved, int64_t time) {
  if (!data || !data[0] || bytes < 0 || !AudPropsCheck(&format, true)) return E_INVALIDARG;
  if (!interleaved)
    for (int c = 0; c < format.nChannels; ++c)
      if (!data[c]) return E_INVALIDARG;
  const int frameBytes = static_cast<int>(AudioSamplesToBytes(&format, 1));
  if (frameBytes <= 0) return E_INVALIDARG;
  const int64_t samples = interleaved ? bytes / frameBytes
                                      : static_cast<int64_t>(bytes) * 8 / std::abs(format.nBitsPerSample);
  const int64_t t = time != kTimeUnset ? time : Packer()->ClockNow();

  // The input's measures.
  m_inputStats.LapAdd();
  LONGLONG counted = 0, at = 0;
  m_rateMeter.Update(samples, &counted, &at);
  if (counted != kTimeNone)
    m_clockDiff.AverageWindowPush(static_cast<double>(AudioSamplesToTime(&format, counted) - at) / 10000.0);
  StatText(u"packer.audio_clock_diff", m_clockDiff, false);
  StatText(u"packer.audio_input", m_inputStats, true);
  StatText(u"packer.audio_rate", m_rateMeter, false);

  // Room, outside the lock.
  bool hasBuffer;
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    hasBuffer = m_buffer != nullptr;
  }
  if (wait != 0 && hasBuffer) {
    const DWORD r = audiofill_detail::WaitEvents(m_abort, m_room, std::llabs(wait), nullptr);
    if (r == WAIT_OBJECT_0) return E_ABORT;
    if (r != WAIT_OBJECT_0 + 1 && wait < 0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  // The packer's queue lock comes before ours: its period is read first.
  const bool hasPeriod = Packer()->HasPeriod();

  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_ended = false;
  if (!m_buffer) {
    KAudioBuffer2* made = nullptr;
    if (SUCCEEDED(AudioBufferCreate(&made)) && made) m_buffer.Attach(made);
    ResetEvent(m_abort);
    m_startTime = kTimeUnset;
    if (!m_buffer) return S_OK;  // not reported (the fill gives silence)
  }
  // The jitter of this block against the buffer's time line; the line is
  // anchored again to this block's end either way.
  const int64_t d = AudioSamplesToTime(&format, samples);
  const int64_t b = BufferedLocked();
  if (m_startTime != kTimeUnset) {
    const int64_t j = t - d - m_startTime - b;
    if (std::llabs(j) <= 5000000) m_jitter.AverageWindowPush(j / 10000.0);
    else m_jitter.AverageWindowClear();
  } else {
    m_jitter.AverageWindowClear();
  }
  m_startTime = t - d - b;
  StatText(u"packer.audio_jitter", m_jitter, false);

  // At the maximum the buffer is cut back to the minimum first.
  if (m_maximum >= 1 && b >= m_maximum) {
    const int64_t e = b - m_minimum;
    AudioBufferDiscard(m_buffer, AudioTimeToSamples(m_buffer, e));
    m_startTime += e;
    StatAdd(u"packer.audio_overflow", 1);
    StatAddDouble(u"packer.audio_overflow_msec", e / 10000.0);
  }
  StatDouble(u"packer.audio_msec", BufferedLocked() / 10000.0);

  // A block in another format converts what the buffer holds to it.
  K_AUD_PROPS held{};
  AudioBufferFormatGet(m_buffer, &held);
  if (!audiofill_detail::SameFormat(held, format)) {
    K_AUD_PROPS wanted = format;
    wanted.nTrackSplitBits = 0;
    AudioBufferFormatChange(m_buffer, &wanted);
  }
  if (interleaved)
    AudioBufferPut(m_buffer, &format, data[0], static_cast<int64_t>(samples) * frameBytes, false, false, true);
  else
    AudioBufferPutPlanar(m_buffer, &format, reinterpret_cast<const void* const*>(data), bytes);

  const int64_t buffered = BufferedLocked();
  if (buffered >= m_minimum) SetEvent(m_enough);
  if (buffered >= m_maximum) ResetEvent(m_room);
  if (!hasPeriod) AudioOnlyDeliverLocked();
  return S_OK;
}

// Under the exclusive lock (the frame is delivered with it held, so
// audio-only frames leave in order): all buffered audio as one frame.
template <class T>
void KAudioFill<T>::AudioOnlyDeliverLocked() {
  const int64_t count = AudioBufferSamplesGet(m_buffer);
  if (count <= 0) return;
  K_AV_PROPS props{};
  AudioBufferFormatGet(m_buffer, &props.audProps);
  props.vidProps.eVideoFormat = eKVF_Disabled;
  void* samples = nullptr;
  if (AudioBufferReadToBlock(m_buffer, &props.audProps, count, &samples) != count || !samples) return;
  CComPtr<IKXFrame> frame;
  if (FAILED(FrameFromMemCreate(props, nullptr, count, static_cast<const BYTE*>(samples), frame, nullptr))) return;
  AudioBufferDiscard(m_buffer, count);
  LevelEventsLocked();
  m_startTime = kTimeUnset;
  K_TIME t{};
  t.rtStartTime = AudioSamplesToTime(&props.audProps, m_samplePos);
  t.rtEndTime = AudioSamplesToTime(&props.audProps, m_samplePos + count);
  t.tcFrame.eTCFlags = eKTCF_Invalid;
  int flags = 0;
  if (m_samplePos == 0) flags = (flags & ~0x31) | eKFF_Break;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  frame->KXTimeSet(&t);
  FrameLevelsRecalc(frame);
  OLECHAR text[160];
  XMLParse::NodeAttributeStringSet(Packer()->StatNode(), u"stat::packer.audio",
                                   AudioFormatDisplayName(&props.audProps, text, 160));
  Packer()->OutputDeliver(frame, m_samplePos, nullptr);
  m_samplePos += count;
}

// ---- output ----------------------------------------------------------------------

template <class T>
int64_t KAudioFill<T>::FrameSamples(IKXFrame* frame, K_AUD_PROPS* output) {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (!m_buffer) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  K_AV_PROPS props{};
  INT frameSamples = 0;
  frame->KXAVPropsGet(&props, &frameSamples);
  K_AUD_PROPS held{};
  AudioBufferFormatGet(m_buffer, &held);
  const K_AUD_PROPS empty{};
  *output = AudPropsCheck(&props.audProps, true) ? props.audProps : AudPropsMerge(&empty, &held);
  if (!AudPropsCheck(output, true)) return -1;
  K_TIME t{};
  frame->KXTimeGet(&t);
  int64_t count = 0;
  if (t.rtStartTime == t.rtEndTime)
    AudioCalcRateSamples(&m_frameCalc, output, props.vidProps.dblRate > 0 ? props.vidProps.dblRate : 25.0, &count);
  else
    AudioCalcFrameSamples(&m_frameCalc, output, &t, &count, 100000);
  return count;
}

// Before the first output frame the buffer keeps the minimum plus one frame.
template <class T>
int64_t KAudioFill<T>::FirstFrameAlign(int64_t duration) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (!m_buffer) return -1;
  const int64_t x = BufferedLocked() - m_minimum - duration;
  if (x <= 0) return 0;
  return FlushLocked(AudioTimeToSamples(m_buffer, x));
}

template <class T>
HRESULT KAudioFill<T>::TakeAudio(int64_t wait, const K_AUD_PROPS& format, int64_t request, IKXFrame* frame,
                                 bool consume) {
  const int64_t m = std::llabs(request);
  int64_t remaining = wait;
  std::unique_lock<std::shared_mutex> lock(m_lock, std::defer_lock);
  for (;;) {
    if (wait >= 0) {
      int64_t waited = 0;
      const DWORD r = audiofill_detail::WaitEvents(m_abort, m_enough, remaining, &waited);
      if (r != WAIT_OBJECT_0 + 1) {
        // Silence of the full length; the buffered audio stays.
        StatAdd(u"packer.audio_not_enough", 1);
        std::shared_lock<std::shared_mutex> shared(m_lock);
        if (request < 0 && m_buffer) {
          if (m > 0) AudioBufferWriteToFrame(m_buffer, frame, audiofill_detail::ExactRequest(m), false);
          INT cb = 0;
          BYTE* audio = nullptr;
          if (AudioBufferSamplesGet(m_buffer) > 0 && SUCCEEDED(frame->KXAudioGetBytes(&cb, &audio)) && audio && cb > 0)
            std::memset(audio, 0, static_cast<size_t>(cb));
          FrameLevelsRecalc(frame);
        }
        return r == WAIT_OBJECT_0 ? E_ABORT : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      }
      remaining = std::max<int64_t>(0, remaining - waited);
    }
    lock.lock();
    if (!m_buffer) return E_ABORT;
    const int64_t held = AudioBufferSamplesGet(m_buffer);
    // After the input's end what is left goes (padded); nothing more comes.
    if (wait < 0 || held >= m || (m_ended && held > 0)) break;
    ResetEvent(m_enough);
    lock.unlock();
  }
  const int64_t k = std::min(m, AudioBufferSamplesGet(m_buffer));
  if (m > 0) AudioBufferWriteToFrame(m_buffer, frame, request < 0 ? audiofill_detail::ExactRequest(m) : m, consume);
  FrameLevelsRecalc(frame);
  if (consume) m_startTime += AudioSamplesToTime(&format, k);
  LevelEventsLocked();
  return k == m ? 0 : 1;
}

template <class T>
bool KAudioFill<T>::FillFrame(bool first, IKXFrame* frame, bool consume) {
  if (!frame) return false;
  bool align = false;
  if (first) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    TimeAccumReset(&m_frameCalc);
    align = m_alignFirst;
  }
  K_AUD_PROPS output{};
  const int64_t n = FrameSamples(frame, &output);
  if (n < 0) return false;  // no buffer, or no format
  if (align) FirstFrameAlign(AudioSamplesToTime(&output, n));
  return TakeAudio(10000, output, -n, frame, consume) >= 0;
}

template <class T>
int KAudioFill<T>::SkipFrames(int count, int64_t period) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (!m_buffer) return count;
  if (period <= 0) return 0;
  const int64_t available = BufferedLocked() / period;
  const int k = static_cast<int>(std::min<int64_t>(count, available));
  if (k > 0) FlushLocked(AudioTimeToSamples(m_buffer, k * period));
  return k;
}
