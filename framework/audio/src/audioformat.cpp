// Audio formats and sample arithmetic.
#include "audio/audioformat.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <ipp/signal.h>

namespace {

// The two factors of sample arithmetic when the props are usable: stream
// bytes of one sample frame and the rate; false otherwise.
bool Usable(const K_AUD_PROPS* p, int64_t* frameBytes, int64_t* rate) {
  if (!AudPropsCheck(p, true)) return false;
  *frameBytes = int64_t{AudioBytesPerSample(p->nBitsPerSample)} * p->nChannels;
  *rate = p->nSamplesPerSec;
  return true;
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

}  // namespace

bool AudioPropsEqual(const K_AUD_PROPS* a, const K_AUD_PROPS* b, DWORD flags) {
  if ((flags & kAudioEqualInvalidA) && !AudPropsCheck(a, true)) return true;
  if ((flags & kAudioEqualInvalidB) && !AudPropsCheck(b, true)) return true;
  if (!a || !b) return !a && !b;
  if ((a->nChannels != 0 || b->nChannels != 0) && a->nChannels != b->nChannels) return false;
  return a->nBitsPerSample == b->nBitsPerSample && a->nSamplesPerSec == b->nSamplesPerSec;
}

int64_t AudioBytesToSamples(const K_AUD_PROPS* props, int64_t bytes) {
  int64_t frame, rate;
  if (!Usable(props, &frame, &rate) || frame <= 0) return 0;
  return bytes / frame;
}

int64_t AudioSamplesToBytes(const K_AUD_PROPS* props, int64_t samples) {
  int64_t frame, rate;
  if (!Usable(props, &frame, &rate)) return 0;
  return samples * frame;
}

int64_t AudioSamplesToTime(const K_AUD_PROPS* props, int64_t samples) {
  int64_t frame, rate;
  if (!Usable(props, &frame, &rate)) return 0;
  return RoundHalfAway(static_cast<double>(samples) * 10000000.0 / static_cast<double>(rate));
}

int64_t AudioBytesToTime(const K_AUD_PROPS* props, int64_t bytes) {
  int64_t frame, rate;
  if (!Usable(props, &frame, &rate)) return 0;
  return RoundHalfAway(static_cast<double>(bytes) * 10000000.0 / (static_cast<double>(frame) * rate));
}

double AudioSamplesToTimeF(const K_AUD_PROPS* props, int64_t samples) {
  int64_t frame, rate;
  if (!Usable(props, &frame, &rate)) return 0;
  return static_cast<double>(samples) * 10000000.0 / static_cast<double>(rate);
}

bool AudioBitsSupported(int bits) {
  return bits == 16 || bits == 20 || bits == 24 || bits == 32 || bits == -32 || bits == -64;
}

void AudioDeinterleave16(const int16_t* interleaved, int channels, size_t frames, int16_t* const* planes) {
  ipps::Deinterleave16(interleaved, channels, frames, planes);
}
void AudioInterleave16(const int16_t* const* planes, int channels, size_t frames, int16_t* interleaved) {
  ipps::Interleave16(planes, channels, frames, interleaved);
}
void AudioDeinterleave32(const void* interleaved, int channels, size_t frames, void* const* planes) {
  ipps::Deinterleave32(interleaved, channels, frames, planes);
}

void AudioSplitToPlanes(int bits, int channels, const void* interleaved, size_t samples, void* const* planes) {
  if (!interleaved || !planes || channels <= 0) return;
  switch ((std::abs(bits) + 7) / 8) {
    case 2:
      AudioSplit16(static_cast<const int16_t*>(interleaved), channels, samples, reinterpret_cast<int16_t* const*>(planes));
      break;
    case 4: AudioSplit32(interleaved, channels, samples, planes); break;
    case 3:
      ipps::SplitScaled24sTo32f(static_cast<const uint8_t*>(interleaved), channels, samples,
                                reinterpret_cast<float* const*>(planes));
      break;
    default: break;  // 8-bit audio: nothing to split
  }
}
void AudioInterleave32(const void* const* planes, int channels, size_t frames, void* interleaved) {
  ipps::Interleave32(planes, channels, frames, interleaved);
}

bool WaveFormatIsFloat(const WAVEFORMATEX* format, size_t descriptorBytes) {
  if (!format) return false;
  if (format->cbSize >= kWaveFormatExtensibleExtra && descriptorBytes >= sizeof(WAVEFORMATEXTENSIBLE)) {
    GUID sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof sub);
    return IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  return format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
}

K_AUD_PROPS WaveFormatToAudioProps(const WAVEFORMATEX* format, size_t descriptorBytes) {
  K_AUD_PROPS p{};
  if (!format) return p;
  p.nChannels = format->nChannels;
  p.nSamplesPerSec = static_cast<INT32>(format->nSamplesPerSec);
  p.nBitsPerSample = format->wBitsPerSample;
  if (WaveFormatIsFloat(format, descriptorBytes)) p.nBitsPerSample = -p.nBitsPerSample;
  return p;
}

WAVEFORMATEX AudioPropsToWaveFormat(const K_AUD_PROPS* props) {
  WAVEFORMATEX w{};
  if (!AudPropsCheck(props, true)) return w;
  const int bits = props->nBitsPerSample < 0 ? -props->nBitsPerSample : props->nBitsPerSample;
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<WORD>(props->nChannels);
  w.nSamplesPerSec = static_cast<DWORD>(props->nSamplesPerSec);
  w.wBitsPerSample = static_cast<WORD>((bits + 7) / 8 * 8);
  w.nBlockAlign = static_cast<WORD>(props->nChannels * ((bits + 7) / 8));
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  w.cbSize = 0;
  return w;
}

WAVEFORMATEXTENSIBLE WaveFormatExtensibleFromAudioProps(const K_AUD_PROPS* props, DWORD channelMask) {
  WAVEFORMATEXTENSIBLE x{};
  if (!AudPropsCheck(props, true)) return x;
  x.Format = AudioPropsToWaveFormat(props);
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.cbSize = kWaveFormatExtensibleExtra;
  x.Samples.wValidBitsPerSample =
      static_cast<WORD>(props->nBitsPerSample < 0 ? -props->nBitsPerSample : props->nBitsPerSample);
  x.dwChannelMask =
      channelMask == static_cast<DWORD>(-1) ? (1u << (props->nChannels % 32)) - 1u : channelMask;
  x.SubFormat = props->nBitsPerSample > 0 ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return x;
}

int64_t WaveFormatBytesToTime(int64_t bytes, const WAVEFORMATEX* format, bool roundUp) {
  if (!format || format->nAvgBytesPerSec == 0) return 0;
  const __int128 num = static_cast<__int128>(bytes) * 10000000 + (roundUp ? format->nAvgBytesPerSec - 1 : 0);
  return static_cast<int64_t>(num / format->nAvgBytesPerSec);
}

int64_t WaveFormatSamplesToTime(int64_t samples, const WAVEFORMATEX* format, bool roundUp) {
  if (!format || format->nSamplesPerSec == 0) return 0;
  const __int128 num = static_cast<__int128>(samples) * 10000000 + (roundUp ? format->nSamplesPerSec - 1 : 0);
  return static_cast<int64_t>(num / format->nSamplesPerSec);
}

bool WaveFormatBlockAlignValid(const WAVEFORMATEX* format) {
  return format && format->nChannels > 0 &&
         format->nBlockAlign == uint32_t{format->nChannels} * ((uint32_t{format->wBitsPerSample} + 7) / 8);
}

double DbToGain(double db) { return std::pow(10.0, db / 20.0); }

uint32_t SampleLevelToPcm(double level, uint16_t validBits, bool unsigned8) {
  if (unsigned8) {
    int32_t v = static_cast<int32_t>(std::trunc(128.0 * level + 65536.0)) - 65536;
    if (v == 128) v = 127;
    return static_cast<uint32_t>(v + 128);
  }
  const double scaled = 2147483647.0 * level;
  const double rounded = scaled < 0 ? std::ceil(scaled - 0.5) : std::floor(scaled + 0.5);
  const int32_t v = static_cast<int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
  if (validBits >= 32) return static_cast<uint32_t>(v);
  if (validBits == 0) return 0;
  const uint32_t mask = (1u << validBits) - 1u;
  uint32_t word = static_cast<uint32_t>(v >> (32 - validBits)) & mask;
  const uint32_t lowest = 1u << (validBits - 1);
  if (word == lowest) word = lowest + 1;
  return word;
}
