// Stream samples to channel blocks and back.
#include "samples.h"

#include <algorithm>

#include "audio/audiobuffer.h"

#include <cstdint>

#include <ipp/signal.h>

void StreamToChannels(const K_AUD_PROPS& format, const BYTE* stream, size_t frames, BYTE* const* planes, bool rep16) {
  const int c = format.nChannels;
  if (c <= 0 || !stream || !planes || frames == 0) return;
  auto* const* p16 = reinterpret_cast<int16_t* const*>(planes);
  auto* const* pf = reinterpret_cast<float* const*>(planes);
  switch (format.nBitsPerSample) {
    case 16:
      if (rep16) ipps::Deinterleave16(reinterpret_cast<const int16_t*>(stream), c, frames, p16);
      else ipps::SplitScaled16sTo32f(reinterpret_cast<const int16_t*>(stream), c, frames, pf);
      break;
    case 20:
    case 24:
      if (rep16) ipps::Split24sTo16s(stream, c, frames, p16);
      else ipps::SplitScaled24sTo32f(stream, c, frames, pf);
      break;
    case 32:
      if (rep16) ipps::Split32sTo16s(reinterpret_cast<const int32_t*>(stream), c, frames, p16);
      else ipps::SplitScaled32sTo32f(reinterpret_cast<const int32_t*>(stream), c, frames, pf);
      break;
    case -32:
      if (rep16) ipps::SplitScaled32fTo16s(reinterpret_cast<const float*>(stream), c, frames, p16);
      else ipps::Deinterleave32(stream, c, frames, reinterpret_cast<void* const*>(planes));
      break;
    default:
      break;
  }
}

void ChannelsToStream(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t frames, BYTE* stream,
                      bool rep16) {
  if (channels <= 0 || !stream || !planes || frames == 0) return;
  auto* const* p16 = reinterpret_cast<const int16_t* const*>(planes);
  auto* const* pf = reinterpret_cast<const float* const*>(planes);
  switch (format.nBitsPerSample) {
    case 16:
      if (rep16) ipps::Interleave16(p16, channels, frames, reinterpret_cast<int16_t*>(stream));
      else ipps::JoinScaled32fTo16s(pf, channels, frames, reinterpret_cast<int16_t*>(stream));
      break;
    case 20:
    case 24:
      if (rep16) ipps::Join16sTo24s(p16, channels, frames, stream);
      else ipps::JoinScaled32fTo24s(pf, channels, frames, stream);
      break;
    case 32:
      if (rep16) ipps::Join16sTo32s(p16, channels, frames, reinterpret_cast<int32_t*>(stream));
      else ipps::JoinScaled32fTo32s(pf, channels, frames, reinterpret_cast<int32_t*>(stream));
      break;
    case -32:
      if (rep16) ipps::JoinScaled16sTo32f(p16, channels, frames, reinterpret_cast<float*>(stream));
      else ipps::Interleave32(reinterpret_cast<const void* const*>(planes), channels, frames, stream);
      break;
    default:
      break;
  }
}

void InterleavedToPlanar(const K_AUD_PROPS& format, const BYTE* stream, size_t samples, BYTE* const* planes, bool rep16) {
  StreamToChannels(format, stream, samples, planes, rep16);
}

void PlanarToInterleaved(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t samples,
                         BYTE* stream, bool rep16) {
  ChannelsToStream(format, planes, channels, samples, stream, rep16);
}

void PlanarToPlanar(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t samples, BYTE* output,
                    int64_t minimumStride, bool rep16) {
  if (!planes || !output || channels <= 0) return;
  K_AUD_PROPS one = format;
  one.nChannels = 1;
  const int64_t bytes = static_cast<int64_t>(samples) * AudioStreamSampleBytes(&one);
  const int64_t stride = std::max(bytes, minimumStride);
  for (int c = 0; c < channels; ++c) ChannelsToStream(one, planes + c, 1, samples, output + c * stride, rep16);
}
