// Interleaved audio: format conversion, channel maps, gain and meters.
#include "audio.h"

#include <audio/meters.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kxrt {

namespace {

inline double ReadSample(const uint8_t* p, int bits) {
  switch (bits) {
    case 16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case 20:
    case 24: {
      int32_t v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
      return v / 8388608.0;
    }
    case 32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case -32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default:
      return 0.0;
  }
}

inline void WriteSample(uint8_t* p, int bits, double v) {
  switch (bits) {
    case 16: {
      const int16_t s = static_cast<int16_t>(std::clamp(std::lrint(v * 32768.0), -32768L, 32767L));
      std::memcpy(p, &s, 2);
      return;
    }
    case 20:
    case 24: {
      const int32_t s = static_cast<int32_t>(std::clamp(std::lrint(v * 8388608.0), -8388608L, 8388607L));
      p[0] = static_cast<uint8_t>(s), p[1] = static_cast<uint8_t>(s >> 8), p[2] = static_cast<uint8_t>(s >> 16);
      return;
    }
    case 32: {
      const int32_t s = static_cast<int32_t>(std::clamp(std::llrint(v * 2147483648.0), -2147483648LL, 2147483647LL));
      std::memcpy(p, &s, 4);
      return;
    }
    case -32: {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
      return;
    }
    default:
      return;
  }
}

}  // namespace

double AudioSampleRead(const uint8_t* p, int bits) { return ReadSample(p, bits); }
void AudioSampleWrite(uint8_t* p, int bits, double v) { WriteSample(p, bits, v); }

int AudioBytesPerSample(int bits) {
  switch (bits) {
    case 16: return 2;
    case 20:
    case 24: return 3;
    case 32:
    case -32: return 4;
    default: return 0;
  }
}

bool AudioFormatUsable(const K_AUD_PROPS& p) {
  return p.nChannels >= 1 && p.nChannels <= kMaxAudioChannels && p.nSamplesPerSec > 800 &&
         AudioBytesPerSample(p.nBitsPerSample) > 0;
}

void AudioConvert(const uint8_t* src, const K_AUD_PROPS& from, int64_t samples, uint8_t* dst, const K_AUD_PROPS& to,
                  const int* map) {
  const int bi = AudioBytesPerSample(from.nBitsPerSample), bo = AudioBytesPerSample(to.nBitsPerSample);
  const int64_t ai = int64_t{from.nChannels} * bi, ao = int64_t{to.nChannels} * bo;
  const bool same = from.nBitsPerSample == to.nBitsPerSample;
  for (int c = 0; c < to.nChannels; ++c) {
    const int m = map ? map[c] : c;
    const bool silent = m < 0 || m >= from.nChannels;
    const uint8_t* s = src + int64_t{std::max(m, 0)} * bi;
    uint8_t* d = dst + int64_t{c} * bo;
    for (int64_t i = 0; i < samples; ++i, s += ai, d += ao) {
      if (silent)
        std::memset(d, 0, bo);
      else if (same)
        std::memcpy(d, s, bo);
      else
        WriteSample(d, to.nBitsPerSample, ReadSample(s, from.nBitsPerSample));
    }
  }
}

void AudioGainRamp(uint8_t* data, const K_AUD_PROPS& p, int64_t samples, const std::vector<int>* channels, double g0,
                   double g1) {
  if (samples <= 0 || (g0 == 1.0 && g1 == 1.0)) return;
  const int b = AudioBytesPerSample(p.nBitsPerSample);
  const int64_t align = int64_t{p.nChannels} * b;
  const double step = (g1 - g0) / static_cast<double>(samples);
  for (int c = 0; c < p.nChannels; ++c) {
    if (channels && std::find(channels->begin(), channels->end(), c) == channels->end()) continue;
    uint8_t* d = data + int64_t{c} * b;
    for (int64_t i = 0; i < samples; ++i, d += align)
      WriteSample(d, p.nBitsPerSample, ReadSample(d, p.nBitsPerSample) * (g0 + step * static_cast<double>(i)));
  }
}

void AudioMeasure(const uint8_t* data, const K_AUD_PROPS& p, int64_t samples, K_AUDIO_LOUDNESS* out) {
  AudioLevelsMeasure(data, p, samples, out);
}

bool IntListParse(const char16_t* text, size_t length, size_t maxCount, std::vector<int>* out) {
  out->clear();
  if (!text) return false;
  size_t i = 0;
  while (i < length) {
    bool neg = false;
    if (text[i] == u'-' && i + 1 < length && text[i + 1] >= u'0' && text[i + 1] <= u'9') {
      neg = true;
      ++i;
    }
    if (text[i] >= u'0' && text[i] <= u'9') {
      int64_t v = 0;
      while (i < length && text[i] >= u'0' && text[i] <= u'9') {
        v = std::min<int64_t>(v * 10 + (text[i] - u'0'), 1000000);
        ++i;
      }
      if (out->size() >= maxCount) return false;
      out->push_back(static_cast<int>(neg ? -v : v));
      continue;
    }
    ++i;
  }
  return !out->empty();
}

}  // namespace kxrt
