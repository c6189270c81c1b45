// The timed audio buffer.
#include "audio/audiobuffer.h"

#include <cstdlib>

#include <atlbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <ipp/signal.h>

#include "samples.h"
#include "runtime/clock.h"
#include "runtime/frametime.h"
#include "typelib/frames.h"

namespace {

constexpr HRESULT kSwitchedOff = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

bool Rep16(const K_AUD_PROPS& f) { return f.nBitsPerSample == 16; }

void FormatStore(KAudioBuffer2* b, const K_AUD_PROPS& p) {
  b->format = p;
  b->sampleBytes.store(AudPropsCheck(&p, true) ? AudioBufferSampleBytes(&p) : 0, std::memory_order_release);
}

int64_t Held(KAudioBuffer2* b) {
  const int bytes = b->sampleBytes.load(std::memory_order_acquire);
  return bytes ? b->channels.ChannelBytes() / bytes : 0;
}

// Resamples the channels of `from` (rate a) behind byte `offset` of `to`
// (rate c) with the buffer's resamplers of its representation.
HRESULT Resample(KAudioBuffer2* b, int a, KChannelsBuffer* from, int c, KChannelsBuffer* to, int64_t offset) {
  if (Rep16(b->format)) return ChannelsBufferResample<int16_t>(a, from, c, to, offset, b->resamplers16);
  return ChannelsBufferResample<float>(a, from, c, to, offset, b->resamplers32);
}

}  // namespace

void TimeAccumReset(KAudioCalc* calc) {
  if (!calc) return;
  calc->carry = 0.0;
  calc->lastEnd = INT64_MIN;
}

KAudioBuffer2::~KAudioBuffer2() = default;

void AudioBufferTimeReset(KAudioBufferTime* buffer) {
  if (!buffer) return;
  AudioBufferReset(buffer, false);
  buffer->extra = 2147483648.0;
}

HRESULT AudioBufferCreate(KAudioBuffer2** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) KAudioBuffer2;
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

HRESULT AudioBufferFormatInit(KAudioBuffer2* b, const K_AUD_PROPS* props, int64_t samples) {
  if (!b || !props || samples < 0) return E_POINTER;
  if (!AudPropsCheck(props, true)) return E_INVALIDARG;
  const int64_t bytes = samples * AudioBufferSampleBytes(props);
  if (bytes > KChannelsBuffer::kMaxChannelBytes) return E_INVALIDARG;
  FormatStore(b, *props);
  if (b->channels.GetChannelsCount() == props->nChannels && b->channels.ChannelBytes() >= bytes) return S_OK;
  return b->channels.Alloc(bytes, props->nChannels, true);
}

int64_t AudioBufferFormatChange(KAudioBuffer2* b, const K_AUD_PROPS* props) {
  if (!b || !props) return -1;
  // Fields that are set must be usable; nothing changes otherwise.
  if (!AudioPropsIsDisabled(props) &&
      (props->nChannels > 32 || (props->nSamplesPerSec != 0 && props->nSamplesPerSec <= 800) ||
       (props->nBitsPerSample != 0 && (!AudioBitsSupported(props->nBitsPerSample) || props->nBitsPerSample == -64)))) {
    return E_INVALIDARG;
  }
  if (AudioPropsIsDisabled(props)) {
    AudioBufferReset(b, false);
    FormatStore(b, *props);
    return 0;
  }
  if (Held(b) == 0 || !AudioBufferIsReady(b)) return AudioBufferFormatInit(b, props, 0);
  K_AUD_PROPS f = b->format;
  // Sample size: 16-bit integers and floats are the two representations.
  if (props->nBitsPerSample != 0) {
    K_AUD_PROPS next = f;
    next.nBitsPerSample = props->nBitsPerSample;
    if (AudioBufferSampleBytes(&next) != AudioBufferSampleBytes(&f)) {
      const int channels = props->nChannels > 0 ? props->nChannels : f.nChannels;
      if (Rep16(f)) ChannelsBuffer16To32f(&b->channels, &b->work, channels);
      else ChannelsBuffer32fTo16(&b->channels, &b->work, channels);
      ChannelsBufferSwap(&b->channels, &b->work);
      f.nChannels = channels;
    }
    f.nBitsPerSample = props->nBitsPerSample;
    FormatStore(b, f);
  }
  // Rate.
  if (props->nSamplesPerSec > 0 && props->nSamplesPerSec != f.nSamplesPerSec) {
    b->work.Alloc(0, b->channels.GetChannelsCount(), false);
    const HRESULT hr = Resample(b, f.nSamplesPerSec, &b->channels, props->nSamplesPerSec, &b->work, 0);
    if (FAILED(hr)) return hr;
    ChannelsBufferSwap(&b->channels, &b->work);
    f.nSamplesPerSec = props->nSamplesPerSec;
    FormatStore(b, f);
  }
  // Channel count: new channels are silent, extra ones dropped.
  if (props->nChannels > 0 && props->nChannels != f.nChannels) {
    const HRESULT hr = SetChannelsCount(&b->channels, props->nChannels);
    if (FAILED(hr)) return hr;
    f.nChannels = props->nChannels;
  }
  f.nTrackSplitBits = props->nTrackSplitBits;
  FormatStore(b, f);
  return Held(b);
}

void AudioBufferFormatGet(KAudioBuffer2* b, K_AUD_PROPS* out) {
  if (b && out) *out = b->format;
}

bool AudioBufferIsReady(KAudioBuffer2* b) {
  return b && AudPropsCheck(&b->format, true) && b->channels.GetChannelsCount() >= 1;
}

// ---------------------------------------------------------------------------
// Putting
// ---------------------------------------------------------------------------

HRESULT AudioBufferPut(KAudioBuffer2* b, const K_AUD_PROPS* props, const void* data, int64_t bytes, bool restart,
                       bool downmix, bool snapshot) {
  if (!b || !AudPropsCheck(props, true) || bytes < 0) return E_INVALIDARG;
  if (AudioPropsIsDisabled(&b->format)) return kSwitchedOff;
  if (!AudioBufferIsReady(b) || (restart && Held(b) == 0)) {
    const HRESULT hr = AudioBufferFormatInit(b, props, 0);
    if (FAILED(hr)) return hr;
  }
  const K_AUD_PROPS& f = b->format;
  const int64_t n = AudioBytesToSamples(props, bytes);
  const int bs = AudioBufferSampleBytes(&f);
  const int64_t g = b->channels.ChannelBytes();
  // The size the put reaches (resampled: the resamplers' room), refused
  // above the limit before anything changes.
  const int64_t reach = props->nSamplesPerSec == f.nSamplesPerSec
                            ? n
                            : static_cast<int64_t>(static_cast<double>(n) * f.nSamplesPerSec / props->nSamplesPerSec) + 513;
  if (g + reach * bs > KChannelsBuffer::kMaxChannelBytes || n * int64_t{AudioBufferSampleBytes(props)} > KChannelsBuffer::kMaxChannelBytes) {
    return E_INVALIDARG;
  }
  const auto* in = static_cast<const BYTE*>(data);
  if (props->nSamplesPerSec == f.nSamplesPerSec && props->nChannels == f.nChannels) {
    const HRESULT hr = b->channels.Realloc(g + n * bs, f.nChannels, !data);
    if (FAILED(hr)) return hr;
    if (data && n > 0) StreamToChannels(*props, in, static_cast<size_t>(n), ChannelsBufferPtrTable(&b->channels, g), Rep16(f));
  } else {
    HRESULT hr = b->work.Alloc(n * bs, props->nChannels, !data);
    if (FAILED(hr)) return hr;
    if (data && n > 0) StreamToChannels(*props, in, static_cast<size_t>(n), ChannelsBufferPtrTable(&b->work, 0), Rep16(f));
    // The mix-down keeps the work channels (the resampling takes the first
    // ones), so that a steady stream allocates nothing.
    if (downmix && props->nChannels > f.nChannels) ChannelsBufferMixDown(&b->work, f.nChannels, !Rep16(f), false);
    hr = Resample(b, props->nSamplesPerSec, &b->work, f.nSamplesPerSec, &b->channels, g);
    if (FAILED(hr)) return hr;
    if (b->channels.GetChannelsCount() < f.nChannels) SetChannelsCount(&b->channels, f.nChannels);
  }
  if (snapshot) AudioBufferLevelsSnapshot(b);
  return S_OK;
}

HRESULT AudioBufferPutPlanar(KAudioBuffer2* b, const K_AUD_PROPS* props, const void* const* planes,
                             int64_t bytesPerChannel, bool restart, bool downmix) {
  if (!b || !AudPropsCheck(props, true) || bytesPerChannel < 0) return E_INVALIDARG;
  if (AudioPropsIsDisabled(&b->format)) return kSwitchedOff;
  if (!AudioBufferIsReady(b) || (restart && Held(b) == 0)) {
    const HRESULT hr = AudioBufferFormatInit(b, props, 0);
    if (FAILED(hr)) return hr;
  }
  const K_AUD_PROPS& f = b->format;
  if (AudioBufferSampleBytes(props) != AudioBufferSampleBytes(&f)) return E_NOTIMPL;
  const int bs = AudioBufferSampleBytes(&f);
  const int64_t bytes = bytesPerChannel / bs * bs;
  if (b->channels.ChannelBytes() + bytes > KChannelsBuffer::kMaxChannelBytes) return E_INVALIDARG;
  if (props->nSamplesPerSec == f.nSamplesPerSec && props->nChannels == f.nChannels) {
    return b->channels.AppendAudio(props->nChannels, planes, bytes, true);
  }
  HRESULT hr = b->work.Alloc(0, props->nChannels, false);
  if (SUCCEEDED(hr)) hr = b->work.AppendAudio(props->nChannels, planes, bytes, true);
  if (FAILED(hr)) return hr;
  if (downmix && props->nChannels > f.nChannels) ChannelsBufferMixDown(&b->work, f.nChannels, !Rep16(f), false);
  return Resample(b, props->nSamplesPerSec, &b->work, f.nSamplesPerSec, &b->channels, b->channels.ChannelBytes());
}

// ---------------------------------------------------------------------------
// Reading and discarding
// ---------------------------------------------------------------------------

int64_t AudioBufferGetConverted(KAudioBuffer2* b, const K_AUD_PROPS* wanted, void* destination, int64_t samples,
                                int first, int take, int64_t stride) {
  if (!b || !AudPropsCheck(&b->format, true)) return 0;
  const K_AUD_PROPS e = AudPropsMerge(wanted, &b->format);
  if (!AudPropsCheck(&e, true)) return 0;
  if (take <= 0) take = e.nChannels;
  if (e.nSamplesPerSec != b->format.nSamplesPerSec) return -1;
  const int64_t held = Held(b);
  const int64_t requested = samples < 0 ? held : samples;
  const int64_t d = std::min(requested, held);
  if (!destination) return d;
  const bool rep16 = Rep16(b->format);
  BYTE** planes;
  if (e.nChannels < take) {
    ChannelsBufferCopyRange(&b->channels, &b->readWork, take, first, 0, AudioBufferChannelBytes(b, d));
    ChannelsBufferMixDown(&b->readWork, e.nChannels, !rep16, false);
    planes = ChannelsBufferPtrTable(&b->readWork, 0, 0, e.nChannels);
  } else {
    planes = ChannelsBufferPtrTable(&b->channels, 0, first, e.nChannels);
  }
  const int ss = AudioStreamSampleBytes(&e);
  auto* out = static_cast<BYTE*>(destination);
  if (stride > 0) {
    const int64_t block = std::max(requested * ss, stride);
    if (d < requested) std::memset(out, 0, static_cast<size_t>(block * e.nChannels));
    const int64_t planeBlock = std::max(d * ss, stride);
    for (int c = 0; c < e.nChannels; ++c) {
      ChannelsToStream(e, planes + c, 1, static_cast<size_t>(d), out + c * planeBlock, rep16);
    }
  } else {
    ChannelsToStream(e, planes, e.nChannels, static_cast<size_t>(d), out, rep16);
    const int64_t frame = int64_t{ss} * e.nChannels;
    if (d < requested) std::memset(out + d * frame, 0, static_cast<size_t>((requested - d) * frame));
  }
  return d;
}

int64_t AudioBufferReadInto(KAudioBuffer2* b, const K_AUD_PROPS* wanted, void** out, int64_t samples, int first,
                            int channels, int64_t stride) {
  if (out) *out = nullptr;
  if (!b || AudioPropsIsDisabled(&b->format)) return 0;
  int64_t bytes = AudioBufferBytesFor(b, wanted, samples < 0 ? 0 : samples);
  if (stride > 0) {
    const K_AUD_PROPS e = AudPropsMerge(wanted, &b->format);
    bytes = std::max(bytes, stride * e.nChannels);
  }
  if (FAILED(b->output.Alloc(static_cast<uint64_t>(std::max<int64_t>(bytes, 0))))) return 0;
  const int64_t d = AudioBufferGetConverted(b, wanted, b->output.Data(), samples, first, channels, stride);
  if (out && d >= 0) *out = b->output.Data();
  return d;
}

int64_t AudioBufferDiscard(KAudioBuffer2* b, int64_t samples, int64_t* left, bool forget) {
  if (left) *left = 0;
  if (!b || AudioPropsIsDisabled(&b->format)) return 0;
  const int64_t held = Held(b);
  int64_t result;
  if (samples < 0) {
    result = held;
    b->channels.Realloc(0, -1, false);
  } else {
    const int bs = b->sampleBytes.load(std::memory_order_acquire);
    const int64_t bytes = samples > KChannelsBuffer::kMaxChannelBytes ? KChannelsBuffer::kMaxChannelBytes : samples * bs;
    b->channels.Move(bytes);
    result = held > 0 ? samples : 0;
  }
  {
    CritSecGuard guard(b->marksLock.Section());
    const int64_t keep = AudioTimeToSamples(&b->format, -100000000);
    const int64_t shift = std::min<int64_t>(result, int64_t{1} << 50);
    for (auto it = b->marks.begin(); it != b->marks.end();) {
      it->position -= shift;
      const bool drop = it->levels && !forget ? it->position < keep : it->position < 0;
      it = drop ? b->marks.erase(it) : it + 1;
    }
  }
  if (left) *left = Held(b);
  return result;
}

// ---------------------------------------------------------------------------
// Sizes and times
// ---------------------------------------------------------------------------

int64_t AudioBufferSamplesGet(KAudioBuffer2* b) { return b ? Held(b) : 0; }

int64_t AudioBufferChannelBytes(KAudioBuffer2* b, int64_t samples) {
  return b ? samples * b->sampleBytes.load(std::memory_order_acquire) : 0;
}

int64_t AudioBufferBytesGet(KAudioBuffer2* b) {
  return b ? int64_t{b->channels.ChannelBytes()} * b->channels.GetChannelsCount() : 0;
}

int64_t AudioBufferBytesHeld(KAudioBuffer2* b) {
  if (!b) return 0;
  const int64_t perChannel = b->channels.ChannelBytes();
  const int stored = b->sampleBytes.load(std::memory_order_acquire);
  const int64_t width = (std::abs(b->format.nBitsPerSample) + 7) / 8;
  return (stored > 0 ? perChannel / stored * width : perChannel) * b->channels.GetChannelsCount();
}

int64_t AudioBufferBytesFor(KAudioBuffer2* b, const K_AUD_PROPS* wanted, int64_t samples) {
  if (!b || AudioPropsIsDisabled(&b->format)) return 0;
  const K_AUD_PROPS e = AudPropsMerge(wanted, &b->format);
  if (e.nSamplesPerSec != b->format.nSamplesPerSec) return 0;
  return AudioSamplesToBytes(&e, samples <= 0 ? Held(b) : samples);
}

double AudioBufferDurationGet(KAudioBuffer2* b, int64_t samples) {
  if (!AudioBufferIsReady(b)) return 0;
  return AudioSamplesToTimeF(&b->format, samples <= 0 ? Held(b) : samples);
}

int64_t AudioBufferDuration(KAudioBuffer2* b, int64_t samples) {
  if (!AudioBufferIsReady(b)) return 0;
  return AudioSamplesToTime(&b->format, samples <= 0 ? Held(b) : samples);
}

int64_t AudioSamplesToTime(KAudioBuffer2* b, int64_t samples) {
  return AudioBufferIsReady(b) ? AudioSamplesToTime(&b->format, samples) : 0;
}
int64_t AudioTimeToSamples(KAudioBuffer2* b, int64_t time) {
  return AudioBufferIsReady(b) ? AudioTimeToSamples(&b->format, time) : 0;
}
int64_t AudioTimeToBytes(KAudioBuffer2* b, int64_t time) {
  return AudioBufferIsReady(b) ? AudioTimeToBytes(&b->format, time) : 0;
}

// ---------------------------------------------------------------------------
// Channels and state
// ---------------------------------------------------------------------------

BYTE* AudioBufferChannelData(KAudioBuffer2* b, int channel, int64_t sampleOffset) {
  return b ? ChannelsBufferDataPtr(&b->channels, channel, AudioBufferChannelBytes(b, sampleOffset)) : nullptr;
}

BYTE** AudioBufferPtrTable(KAudioBuffer2* b, int64_t sampleOffset, int first, int count) {
  return b ? ChannelsBufferPtrTable(&b->channels, AudioBufferChannelBytes(b, sampleOffset), first, count) : nullptr;
}

BYTE** AudioBufferPtrsByList(KAudioBuffer2* b, const OLECHAR* text, int* count, int64_t sampleOffset) {
  return b ? ChannelsBufferPtrsByList(&b->channels, text, count, AudioBufferChannelBytes(b, sampleOffset)) : nullptr;
}

void AudioBufferReset(KAudioBuffer2* b, bool full) {
  if (!b) return;
  ChannelsBufferReset(&b->channels);
  TimeAccumReset(&b->calc);
  if (full) {
    b->resamplers16.clear();
    b->resamplers32.clear();
    SetChannelsCount(&b->channels, 0);
    FormatStore(b, K_AUD_PROPS{});
  }
  CritSecGuard guard(b->marksLock.Section());
  b->marks.clear();
}

void AudioBufferRelease(KAudioBuffer2* b, bool full) {
  if (!b) return;
  AudioBufferReset(b, full);
  ChannelsBufferFree(&b->channels);
  ChannelsBufferFree(&b->work);
  ChannelsBufferFree(&b->readWork);
  b->output.Free();
  if (b->format.nChannels > 0) SetChannelsCount(&b->channels, b->format.nChannels);
}

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------

int64_t AudioBufferMarkSet(KAudioBuffer2* b, bool clear) {
  if (!b) return 0;
  CritSecGuard guard(b->marksLock.Section());
  if (clear) {
    for (auto it = b->marks.begin(); it != b->marks.end();) {
      it->mark = false;
      it = it->levels ? it + 1 : b->marks.erase(it);
    }
  }
  const int64_t position = Held(b);
  if (!b->marks.empty() && b->marks.back().position == position) b->marks.back().mark = true;
  else b->marks.push_back({position, true, nullptr});
  return position;
}

int64_t AudioBufferFirstMark(KAudioBuffer2* b) {
  if (!b) return -1;
  CritSecGuard guard(b->marksLock.Section());
  for (const auto& m : b->marks) {
    if (m.mark && m.position >= 0) return m.position;
  }
  return -1;
}

int64_t AudioBufferLevelsSnapshot(KAudioBuffer2* b) {
  if (!b) return 0;
  CritSecGuard guard(b->marksLock.Section());
  const int64_t held = Held(b);
  int64_t start = 0;
  for (auto it = b->marks.rbegin(); it != b->marks.rend(); ++it) {
    if (it->mark) {
      start = std::max<int64_t>(it->position, 0);
      break;
    }
  }
  start = std::min(start, held);
  auto levels = std::make_shared<RMS_DATA>();
  const int channels = std::min(b->channels.GetChannelsCount(), 32);
  const int64_t count = std::min<int64_t>(held - start, INT32_MAX);
  IPPMeterBase& meter = Rep16(b->format) ? static_cast<IPPMeterBase&>(b->meter16) : static_cast<IPPMeterBase&>(b->meter32);
  for (int c = 0; c < 32; ++c) levels->rms[c] = levels->vu[c] = kLevelSilenceDb;
  for (int c = 0; c < channels; ++c) {
    float rms, vu;
    meter.Measure(AudioBufferChannelData(b, c, start), static_cast<int>(count), b->format.nSamplesPerSec, &rms, &vu,
                  nullptr);
    levels->rms[c] = LevelClampDb(rms);
    levels->vu[c] = LevelClampDb(vu);
  }
  levels->channels = channels;
  levels->duration = AudioSamplesToTime(&b->format, count);
  if (!b->marks.empty() && b->marks.back().position == held) b->marks.back().levels = levels;
  else b->marks.push_back({held, false, levels});
  return held;
}

std::shared_ptr<RMS_DATA> AudioBufferLevelsGet(KAudioBuffer2* b) {
  if (!b) return nullptr;
  CritSecGuard guard(b->marksLock.Section());
  for (auto it = b->marks.rbegin(); it != b->marks.rend(); ++it) {
    if (it->levels) return it->levels;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sample counts of frames
// ---------------------------------------------------------------------------

int64_t AudioCalcSamples(KAudioCalc* calc, const K_AUD_PROPS* props, double duration, int64_t* samples, bool restart) {
  if (samples) *samples = 0;
  if (!calc) return 0;
  if (restart) calc->carry = 0.0;
  if (!AudPropsCheck(props, true)) return 0;
  const int64_t rate = props->nSamplesPerSec;
  const double time = duration + calc->carry;
  const int64_t t = static_cast<int64_t>(time);
  const int64_t n = (t / 10000000) * rate + (t % 10000000) * rate / 10000000;
  calc->carry = time - static_cast<double>(n) * 10000000.0 / static_cast<double>(rate);
  if (samples) *samples = n;
  return AudioSamplesToBytes(props, n);
}

int64_t AudioCalcRateSamples(KAudioCalc* calc, const K_AUD_PROPS* props, double rate, int64_t* samples, bool restart) {
  if (samples) *samples = 0;
  if (!calc || !(rate != 0.0) || !std::isfinite(rate)) return 0;
  const double exact = 10000000.0 / std::fabs(rate);
  int64_t period = static_cast<int64_t>(exact + 0.5);
  const double snapped = FrameTimeSnap(period);
  return AudioCalcSamples(calc, props, snapped, samples, restart);
}

int64_t AudioCalcFrameSamples(KAudioCalc* calc, const K_AUD_PROPS* props, const K_TIME* time, int64_t* samples,
                              int64_t maxGap) {
  if (samples) *samples = 0;
  if (!calc || !time) return 0;
  const int64_t start = time->rtStartTime;
  if ((time->eFFlags & eKFF_Break) || (calc->lastEnd != INT64_MIN && start < calc->lastEnd) ||
      (maxGap > 0 && calc->lastEnd != INT64_MIN && start - calc->lastEnd > maxGap)) {
    calc->lastEnd = INT64_MIN;
  }
  const int64_t from = calc->lastEnd == INT64_MIN ? start : calc->lastEnd;
  int64_t end = time->rtEndTime;
  if (end - start <= 10000) end = start + 333667;
  calc->lastEnd = calc->lastEnd == INT64_MIN ? end : std::max(end, calc->lastEnd);
  return AudioCalcSamples(calc, props, static_cast<double>(std::max<int64_t>(0, end - from)), samples, false);
}

double AudioDurationAdd(KAudioCalc* calc, const K_AUD_PROPS* props, int64_t samples) {
  if (!calc) return 0;
  if (!AudPropsCheck(props, true) || props->nSamplesPerSec == 0) return calc->carry;
  calc->carry += static_cast<double>(samples * int64_t{10000000}) / static_cast<double>(props->nSamplesPerSec);
  return calc->carry;
}

int64_t AudioBufferFillFrame(KAudioBuffer2* b, IUnknown* frame, int64_t wanted, bool discard) {
  CComQIPtr<IKXFrame> f(frame);
  if (!b || !f) return E_INVALIDARG;
  K_AV_PROPS av{};
  INT frameSamples = 0;
  HRESULT hr = f->KXAVPropsGet(&av, &frameSamples);
  if (FAILED(hr)) return hr;
  const K_AUD_PROPS merged = AudPropsMerge(&av.audProps, &b->format);
  const int64_t changed = AudioBufferFormatChange(b, &merged);
  if (changed < 0) return changed;
  int64_t n = 0;
  if (wanted == 0 || wanted == -1) {
    K_TIME t{};
    f->KXTimeGet(&t);
    if (t.rtStartTime == t.rtEndTime) {
      AudioCalcRateSamples(&b->calc, &merged, av.vidProps.dblRate > 0 ? av.vidProps.dblRate : 25.0, &n, false);
    } else {
      AudioCalcFrameSamples(&b->calc, &merged, &t, &n, 100000);
    }
  } else {
    n = wanted < 0 ? -wanted : wanted;
    TimeAccumReset(&b->calc);
  }
  const int64_t deliver = wanted < -1 ? n : std::min(n, Held(b));
  const int64_t bytes = AudioSamplesToBytes(&merged, deliver);
  if (bytes > INT32_MAX) return E_INVALIDARG;
  hr = f->KXAudioSet(&merged, static_cast<INT>(bytes), nullptr);
  if (FAILED(hr)) return hr;
  INT cb = 0;
  BYTE* audio = nullptr;
  hr = f->KXAudioGetBytes(&cb, &audio);
  if (FAILED(hr)) return hr;
  if (!audio || cb < bytes) return E_UNEXPECTED;
  const int64_t got = AudioBufferGetConverted(b, &merged, audio, deliver);
  if (got < 0) return got;
  if (discard) AudioBufferDiscard(b, std::min(deliver, got));
  return deliver;
}

int64_t AudioBufferDiscardCounted(KAudioBufferTime* b, int64_t n, int64_t* remaining) {
  const int64_t gone = AudioBufferDiscard(b, n, remaining);
  if (gone > 0 && AudioBufferTotalIsSet(b)) b->extra += AudioBufferSamplesToTimeExact(b, gone);
  return gone;
}

void AudioBufferClear(KAudioBufferTime* b) {
  if (!b) return;
  AudioBufferReset(b, false);
  b->extra = 2147483648.0;
}
