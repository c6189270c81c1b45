// The per-frame track buffer.
#include "audio/trackbuffer.h"

#include <algorithm>
#include <cstring>

#include <ipp/signal.h>

#include "audio/audioformat.h"
#include "samples.h"

namespace {

int RepBytes(const K_AUD_PROPS& f) { return f.nBitsPerSample == 16 ? 2 : 4; }
bool IsFloatRep(int bits) { return bits == 20 || bits == 24 || bits == -32; }

K_AUDIO_TRACK_LOUDNESS& Scratch() {
  thread_local K_AUDIO_TRACK_LOUDNESS record;
  return record;
}

}  // namespace

void SamplesAdd16(const void* src, void* dst, int count) {
  if (count > 0) ipps::AddSat16s_I(static_cast<const int16_t*>(src), static_cast<int16_t*>(dst), static_cast<size_t>(count));
}
void SamplesAddFloat(const void* src, void* dst, int count) {
  if (count > 0) ipps::Add32f_I(static_cast<const float*>(src), static_cast<float*>(dst), static_cast<size_t>(count));
}
void SamplesAdd32(const void* src, void* dst, int count) {
  if (count > 0) ipps::AddSat32s_I(static_cast<const int32_t*>(src), static_cast<int32_t*>(dst), static_cast<size_t>(count));
}

SamplesAddFn AudioBufferAddRoutine(int bits) {
  if (bits == 16) return SamplesAdd16;
  if (IsFloatRep(bits)) return SamplesAddFloat;
  if (bits == 32) return SamplesAdd32;
  return nullptr;
}

bool KAudioBuffer::HasAudio() const { return AudPropsCheck(&format, true) && samples > 0; }

void KAudioBuffer::Clear() {
  format = K_AUD_PROPS{};
  std::fill(std::begin(channels), std::end(channels), nullptr);
  samples = 0;
}

void AudioBufferFree(KAudioBuffer* buffer) {
  if (!buffer) return;
  buffer->Clear();
  buffer->storage.Free();
  buffer->gather.Free();
}

HRESULT AudioBufferChannelsPut(KAudioBuffer* b, const K_AUD_PROPS* props, const void* data, int64_t bytes, int count,
                               const std::vector<int>* list) {
  if (!b || !data || !AudPropsCheck(props, true) || bytes <= 0 || count <= 0 || count > KAudioBuffer::kMaxChannels) {
    return E_INVALIDARG;
  }
  b->Clear();
  const int fc = props->nChannels;
  const int64_t n = bytes / fc / AudioStreamSampleBytes(props);
  const int rep = RepBytes(*props);
  const int64_t channelBytes = n * rep;
  if (channelBytes > INT32_MAX) return E_INVALIDARG;
  HRESULT hr = b->storage.Alloc(static_cast<uint64_t>(channelBytes) * count);
  if (FAILED(hr)) return hr;
  bool identity = count == fc;
  if (list) {
    for (int i = 0; i < count && identity; ++i) identity = i < static_cast<int>(list->size()) && (*list)[i] == i;
  }
  const auto* in = static_cast<const BYTE*>(data);
  const size_t frames = static_cast<size_t>(n);
  if (identity) {
    // Every channel in order: one split of the whole block.
    void* planes[32];
    for (int c = 0; c < fc; ++c) planes[c] = b->storage.Data() + c * channelBytes;
    switch (props->nBitsPerSample) {
      case 16:
        ipps::Deinterleave16(reinterpret_cast<const int16_t*>(in), fc, frames,
                             reinterpret_cast<int16_t* const*>(planes));
        break;
      case 20:
      case 24: ipps::SplitScaled24sTo32f(in, fc, frames, reinterpret_cast<float* const*>(planes)); break;
      default: ipps::Deinterleave32(in, fc, frames, planes); break;
    }
  } else {
    // The listed channels only, each picked out of the block (a track reads
    // its own channels, not the whole frame).
    for (int i = 0; i < count; ++i) {
      const int from = list && i < static_cast<int>(list->size()) ? (*list)[i] : i;
      BYTE* to = b->storage.Data() + i * channelBytes;
      if (from < 0 || from >= fc) {
        std::memset(to, 0, static_cast<size_t>(channelBytes));
        continue;
      }
      switch (props->nBitsPerSample) {
        case 16:
          ipps::PickChannel16(reinterpret_cast<const int16_t*>(in), fc, from, frames, reinterpret_cast<int16_t*>(to));
          break;
        case 20:
        case 24: ipps::PickChannelScaled24sTo32f(in, fc, from, frames, reinterpret_cast<float*>(to)); break;
        default: ipps::PickChannel32(in, fc, from, frames, to); break;
      }
    }
  }
  for (int i = 0; i < count; ++i) b->channels[i] = b->storage.Data() + i * channelBytes;
  b->samples = static_cast<uint32_t>(n);
  b->format = *props;
  b->format.nChannels = count;
  return S_OK;
}

void AudioBufferChannelsReorder(KAudioBuffer* b, const std::vector<int>& order) {
  if (!b || b->format.nChannels <= 0) return;
  const int count = std::min(b->format.nChannels, KAudioBuffer::kMaxChannels);
  bool identity = true;
  for (int i = 0; i < count && identity; ++i) identity = (i < static_cast<int>(order.size()) ? order[i] : i) == i;
  if (identity) return;  // every channel where it is
  const size_t channelBytes = static_cast<size_t>(b->samples) * RepBytes(b->format);
  if (FAILED(b->gather.Alloc(channelBytes * count))) return;
  for (int i = 0; i < count; ++i) {
    const int from = i < static_cast<int>(order.size()) ? order[i] : i;
    BYTE* to = b->gather.Data() + i * channelBytes;
    if (from >= 0 && from < count && b->channels[from]) std::memcpy(to, b->channels[from], channelBytes);
    else std::memset(to, 0, channelBytes);
  }
  if (FAILED(b->storage.Alloc(channelBytes * count))) return;
  std::memcpy(b->storage.Data(), b->gather.Data(), channelBytes * count);
  for (int i = 0; i < count; ++i) b->channels[i] = b->storage.Data() + i * channelBytes;
}

void KAudioBuffer::ChannelsSet(int count, bool mixDown) {
  const int s = format.nChannels;
  count = std::min(count, kMaxChannels);
  if (count <= 0 || count == s || s <= 0) return;
  const size_t channelBytes = static_cast<size_t>(samples) * RepBytes(format);
  if (count > s) {
    // Gather the channels in pointer order into a larger block.
    if (FAILED(gather.Alloc(channelBytes * count, true, 0))) return;
    for (int i = 0; i < s; ++i) {
      if (channels[i]) std::memcpy(gather.Data() + i * channelBytes, channels[i], channelBytes);
    }
    if (s == 1) std::memcpy(gather.Data() + channelBytes, gather.Data(), channelBytes);
    if (FAILED(storage.Alloc(channelBytes * count))) return;
    std::memcpy(storage.Data(), gather.Data(), channelBytes * count);
    for (int i = 0; i < count; ++i) channels[i] = storage.Data() + i * channelBytes;
    format.nChannels = count;
    return;
  }
  if (mixDown) {
    const SamplesAddFn add = AudioBufferAddRoutine(format.nBitsPerSample);
    if (!add) return;
    const int n = static_cast<int>(samples);
    DownMixTable(s, count, [&](int from, int to) { add(channels[from], channels[to], n); });
  }
  for (int i = count; i < s; ++i) channels[i] = nullptr;
  format.nChannels = count;
}

void KAudioBuffer::Process_All(double* current, double* step, double* target, K_AUDIO_TRACK_LOUDNESS* in,
                               K_AUDIO_TRACK_LOUDNESS* out, bool reset) {
  if (samples == 0) return;
  const int count = std::min(format.nChannels, kMaxChannels);
  const double n = static_cast<double>(samples);
  for (int i = 0; i < count; ++i) {
    if (reset && out) out->arrVUMeter[i] = out->arrVUPeaks[i] = out->arrRMS[i] = kLevelSilenceDb;
    K_AUDIO_TRACK_LOUDNESS* inRecord = in ? in : &Scratch();
    K_AUDIO_TRACK_LOUDNESS* outRecord = (out && !reset) ? out : &Scratch();
    if (!current || !step || !target) {
      double unity = 1.0;
      ProcessChannel(i, &unity, 0.0, inRecord, outRecord);
      continue;
    }
    const bool reaches = (step[i] >= 0 && target[i] <= current[i] + step[i] * n) ||
                         (step[i] < 0 && target[i] >= current[i] + step[i] * n);
    if (reaches) step[i] = (target[i] - current[i]) / n;
    ProcessChannel(i, &current[i], step[i], inRecord, outRecord);
    if (reaches) {
      current[i] = target[i];
      step[i] = 0.0;
    }
  }
  if (in) in->nValidChannels = count;
  if (out) out->nValidChannels = count;
}

void KAudioBuffer::ProcessChannel(int i, double* gain, double step, K_AUDIO_TRACK_LOUDNESS* in,
                                  K_AUDIO_TRACK_LOUDNESS* out) {
  if (i < 0 || i >= kMaxChannels || !channels[i]) return;
  in->arrVUPeaks[i] = 0;
  out->arrVUPeaks[i] = 0;
  const int bits = format.nBitsPerSample;
  if (bits != 16 && !IsFloatRep(bits) && bits != 32) return;
  const int n = static_cast<int>(samples);
  const bool gained = *gain != 1.0 || step != 0.0;
  // The meters work on 16-bit samples or floats; 32-bit integers are
  // measured and gained in a float copy.
  void* work = channels[i];
  K_AUD_PROPS meterProps = format;
  if (bits == 32) {
    if (FAILED(gather.Alloc(static_cast<uint64_t>(n) * 4))) return;
    work = gather.Data();
    ipps::Convert32sTo32f(reinterpret_cast<const int32_t*>(channels[i]), static_cast<float*>(work), static_cast<size_t>(n));
    meterProps.nBitsPerSample = -32;
  }
  MeterSlotMeasure(meters[2 * i], &meterProps, work, n, nullptr, 0.0, &in->arrRMS[i], &in->arrVUMeter[i],
                   &in->arrVUPeaks[i]);
  if (gained) {
    MeterSlotMeasure(meters[2 * i + 1], &meterProps, work, n, gain, step, &out->arrRMS[i], &out->arrVUMeter[i],
                     &out->arrVUPeaks[i]);
    if (bits == 32) {
      ipps::Convert32fTo32s(static_cast<const float*>(work), reinterpret_cast<int32_t*>(channels[i]), static_cast<size_t>(n));
    }
  } else if (out != in) {
    out->arrRMS[i] = in->arrRMS[i];
    out->arrVUMeter[i] = in->arrVUMeter[i];
    out->arrVUPeaks[i] = in->arrVUPeaks[i];
  }
}

int KAudioBuffer::MixAdd(KAudioBuffer* dst, KAudioBuffer* src, double gain, int firstDst, int firstSrc, int count) {
  if (!dst || !src) return 0;
  if (dst == src) return E_INVALIDARG;
  const int bits = dst->format.nBitsPerSample;
  const SamplesAddFn add = AudioBufferAddRoutine(bits);
  if (!add || RepBytes(dst->format) != RepBytes(src->format) || IsFloatRep(bits) != IsFloatRep(src->format.nBitsPerSample)) {
    return 0;
  }
  const int n = static_cast<int>(std::min(dst->samples, src->samples));
  int channels = std::min(dst->format.nChannels - firstDst, src->format.nChannels - firstSrc);
  if (count >= 1) channels = std::min(channels, count);
  channels = std::min(channels, kMaxChannels);
  if (firstDst < 0 || firstSrc < 0 || n <= 0) return 0;
  for (int i = 0; i < channels; ++i) {
    const BYTE* s = src->channels[firstSrc + i];
    BYTE* d = dst->channels[firstDst + i];
    if (!s || !d) continue;
    if (gain != 1.0) {
      if (FAILED(dst->gather.Alloc(static_cast<uint64_t>(n) * 4))) return 0;
      BYTE* scaled = dst->gather.Data();
      if (bits == 16) {
        ipps::MulCWide16s(reinterpret_cast<const int16_t*>(s), gain, reinterpret_cast<int16_t*>(scaled), static_cast<size_t>(n));
      } else if (bits == 32) {
        ipps::MulCWide32s(reinterpret_cast<const int32_t*>(s), gain, reinterpret_cast<int32_t*>(scaled), static_cast<size_t>(n));
      } else {
        std::memcpy(scaled, s, static_cast<size_t>(n) * 4);
        ipps::MulC32f_I(static_cast<float>(gain), reinterpret_cast<float*>(scaled), static_cast<size_t>(n));
      }
      s = scaled;
    }
    add(s, d, n);
  }
  return n;
}
