// Streaming resamplers of one channel and their use over channel buffers.
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kBufferHistory = 32;

int EffectiveHistory(int history) {
  return std::max(history, AudioChannelResampler<float>::kMinHistory);
}

// Makes room for `needed` samples, keeping the valid ones; grows to
// needed + 32 so that a steady block size settles at once.
void Grow(std::vector<float>& buffer, int64_t needed) {
  if (static_cast<int64_t>(buffer.size()) < needed) buffer.resize(static_cast<size_t>(needed + 32));
}

template <class T>
void Append(AudioChannelResampler<T>* r, const T* input, int64_t n) {
  float* at = r->buffer.data() + r->lastRead;
  if (input) {
    for (int64_t i = 0; i < n; ++i) at[i] = static_cast<float>(input[i]);
  } else {
    std::fill(at, at + n, 0.0f);
  }
}

template <class T>
size_t Run(AudioChannelResampler<T>* r, int64_t available, T* output, int64_t room) {
  if (room <= 0) return 0;
  if constexpr (sizeof(T) == 2) {
    return ipps::Resample32fTo16s(*r->filter, r->buffer.data(), available, &r->position, &r->phase, output,
                                  static_cast<size_t>(room));
  } else {
    return ipps::Resample32f(*r->filter, r->buffer.data(), available, &r->position, &r->phase, output,
                             static_cast<size_t>(room));
  }
}

// The filtering step shared by both families: with input append and run,
// keeping the tail; without input drain. *made receives the count.
template <class T>
void ProcessCore(AudioChannelResampler<T>* r, const T* input, int64_t n, T* output, int64_t room, int64_t* made) {
  *made = 0;
  if (!r->filter) {
    if (!input || !output) return;
    const int64_t count = std::min(n, room);
    if (count > 0) std::memmove(output, input, static_cast<size_t>(count) * sizeof(T));
    *made = std::max<int64_t>(count, 0);
    return;
  }
  if (input) {
    if (n > 0) {
      Grow(r->buffer, r->lastRead + n + r->history + 16);
      Append(r, input, n);
      r->lastRead += n;
    }
    *made = static_cast<int64_t>(Run(r, r->lastRead, output, room));
    r->produced += *made;
    // Keep `history` samples before the read position, drop the rest.
    const int64_t drop = r->position - r->history;
    if (drop > 0) {
      std::memmove(r->buffer.data(), r->buffer.data() + drop, static_cast<size_t>(r->lastRead - drop) * sizeof(float));
      r->lastRead -= drop;
      r->position -= drop;
    }
  } else {
    Grow(r->buffer, r->lastRead + r->history);
    Append<T>(r, nullptr, r->history);
    *made = static_cast<int64_t>(Run(r, r->lastRead + r->history, output, room));
    r->produced += *made;
  }
}

}  // namespace

template <class T>
int AudioChannelResampler<T>::Init(int in, int out, int historyLength) {
  filter.reset();
  if (in <= 0 || out <= 0) return -1;
  history = EffectiveHistory(historyLength);
  if (in == out) return 0;
  filter = ipps::PolyphaseFilter::Get(in, out);
  return filter ? 0 : -1;
}

template <class T>
void AudioChannelResampler<T>::Reset() {
  filter.reset();
  std::vector<float>().swap(buffer);
  position = 0;
  phase = 0;
  lastRead = 0;
  produced = 0;
  inRate = 0;
  outRate = 0;
}

template <class T>
double AudioChannelResampler<T>::TimeGet() const {
  const double l = filter ? static_cast<double>(filter->OutStep()) : 1.0;
  return static_cast<double>(position) + static_cast<double>(phase) / l;
}

template <class T>
void IppBufferFree(AudioChannelResampler<T>* r) {
  if (r) r->filter.reset();
}

template <class T>
void ResamplerReset(AudioChannelResampler<T>* r) {
  if (!r) return;
  Grow(r->buffer, r->history);
  std::fill(r->buffer.begin(), r->buffer.begin() + r->history, 0.0f);
  r->position = r->history;
  r->phase = 0;
  r->lastRead = r->history;
  r->produced = 0;
}

template <class T>
void ResamplerRelease(AudioChannelResampler<T>* r) {
  if (!r) return;
  const int32_t history = r->history;
  r->Reset();
  r->history = history;
}

template <class T>
HRESULT ResamplerSetup(AudioChannelResampler<T>* r, int inRate, int outRate, int history) {
  if (!r) return E_POINTER;
  history = EffectiveHistory(history);
  if (inRate == r->inRate && outRate == r->outRate && history == r->history && !r->buffer.empty()) return S_FALSE;
  ResamplerRelease(r);
  if (inRate <= 0 || outRate <= 0) return E_FAIL;
  if (inRate != outRate && r->Init(inRate, outRate, history) != 0) {
    ResamplerRelease(r);
    return E_FAIL;
  }
  r->history = history;
  r->inRate = inRate;
  r->outRate = outRate;
  ResamplerReset(r);
  return S_OK;
}

template <class T>
HRESULT ResamplerProcess(AudioChannelResampler<T>* r, int inRate, const T* input, int64_t n, int outRate, T* output,
                         int64_t* count, int history) {
  if (!r || !count) return E_POINTER;
  const int64_t room = output ? *count : 0;
  *count = 0;
  if (FAILED(ResamplerSetup(r, inRate, outRate, history))) return E_FAIL;
  ProcessCore(r, input, n, output, room, count);
  return S_OK;
}

template <class T>
int ChannelResamplerInit(AudioChannelResampler<T>* r, int inRate, int outRate, int history, int64_t extraLength) {
  if (!r) return -1;
  history = EffectiveHistory(history);
  if (inRate == static_cast<int>(r->inRate) && outRate == static_cast<int>(r->outRate) && history == r->history &&
      !r->buffer.empty()) {
    return 1;
  }
  ResamplerRelease(r);
  r->history = history;
  if (inRate != outRate) {
    const int status = r->Init(inRate, outRate, history);
    if (status != 0) {
      ResamplerRelease(r);
      return status;
    }
  }
  (void)extraLength;  // the buffer grows to the blocks that arrive
  r->inRate = inRate;
  r->outRate = outRate;
  ResamplerReset(r);
  return 0;
}

template <class T>
HRESULT ChannelResamplerProcess(AudioChannelResampler<T>* r, const T* input, int64_t count, T* output, int64_t room,
                                int64_t* produced) {
  if (produced) *produced = 0;
  if (!r || r->buffer.empty()) return E_UNEXPECTED;
  if (!input || !output) return E_POINTER;
  int64_t made = 0;
  ProcessCore(r, input, count, output, room, &made);
  if (produced) *produced = made;
  return S_OK;
}

template <class T>
HRESULT ChannelsBufferResample(int srcRate, KChannelsBuffer* src, int dstRate, KChannelsBuffer* dst,
                               int64_t dstByteOffset, ResamplerArray<T>& resamplers) {
  if (!src || !dst || src == dst || srcRate <= 0 || dstRate <= 0 || dstByteOffset < 0) return E_INVALIDARG;
  CritSecGuard srcGuard(src->Section());
  CritSecGuard dstGuard(dst->Section());
  const int srcChannels = src->GetChannelsCount();
  if (dst->GetChannelsCount() == 0) SetChannelsCount(dst, srcChannels);
  const int channels = std::min(srcChannels, dst->GetChannelsCount());
  while (static_cast<int>(resamplers.size()) > channels) resamplers.pop_back();
  while (static_cast<int>(resamplers.size()) < channels) resamplers.push_back(std::make_unique<AudioChannelResampler<T>>());
  const int64_t n = src->ChannelBytes() / static_cast<int64_t>(sizeof(T));
  const int64_t room = static_cast<int64_t>(std::llround(static_cast<double>(n) * dstRate / srcRate + 512.0));
  HRESULT hr = dst->Realloc(dstByteOffset + room * static_cast<int64_t>(sizeof(T)), -1, true);
  if (FAILED(hr)) return hr;
  int64_t produced = 0;
  for (int c = 0; c < channels; ++c) {
    const T* in = reinterpret_cast<const T*>(ChannelsBufferDataPtr(src, c, 0));
    T* out = reinterpret_cast<T*>(ChannelsBufferDataPtr(dst, c, dstByteOffset));
    int64_t made = room;
    hr = ResamplerProcess(resamplers[c].get(), srcRate, in, n, dstRate, out, &made, kBufferHistory);
    if (FAILED(hr)) return hr;
    produced = std::max(produced, made);
  }
  return dst->Realloc(dstByteOffset + produced * static_cast<int64_t>(sizeof(T)), -1, true);
}

#define CALDRE_RESAMPLER_INSTANCES(T)                                                                          \
  template class AudioChannelResampler<T>;                                                                     \
  template void IppBufferFree<T>(AudioChannelResampler<T>*);                                                   \
  template void ResamplerReset<T>(AudioChannelResampler<T>*);                                                  \
  template void ResamplerRelease<T>(AudioChannelResampler<T>*);                                                \
  template HRESULT ResamplerSetup<T>(AudioChannelResampler<T>*, int, int, int);                                \
  template HRESULT ResamplerProcess<T>(AudioChannelResampler<T>*, int, const T*, int64_t, int, T*, int64_t*, int); \
  template int ChannelResamplerInit<T>(AudioChannelResampler<T>*, int, int, int, int64_t);                     \
  template HRESULT ChannelResamplerProcess<T>(AudioChannelResampler<T>*, const T*, int64_t, T*, int64_t, int64_t*); \
  template HRESULT ChannelsBufferResample<T>(int, KChannelsBuffer*, int, KChannelsBuffer*, int64_t, ResamplerArray<T>&);
CALDRE_RESAMPLER_INSTANCES(int16_t)
CALDRE_RESAMPLER_INSTANCES(float)
