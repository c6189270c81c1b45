// Audio cadence and ramps of the simulated cards.
#include "simcard/audio.h"

#include <cstring>

namespace simcard {

int64_t AudioSamplesBefore(int64_t frame, int rateNum, int rateDen, int sampleRate) {
  // floor(n * sr * den / num + 2/5) = floor((5 * n * sr * den + 2 * num) / (5 * num))
  __int128 num = static_cast<__int128>(5) * frame * sampleRate * rateDen + 2 * static_cast<__int128>(rateNum);
  return static_cast<int64_t>(num / (static_cast<__int128>(5) * rateNum));
}

int AudioSamplesInFrame(int64_t frame, int rateNum, int rateDen, int sampleRate) {
  return static_cast<int>(AudioSamplesBefore(frame + 1, rateNum, rateDen, sampleRate) -
                          AudioSamplesBefore(frame, rateNum, rateDen, sampleRate));
}

int32_t RampValue24(int channel, int64_t index) {
  uint32_t v = (static_cast<uint32_t>(channel) & 0xF) << 20 | (static_cast<uint32_t>(index) & 0xFFF) << 8 |
               (static_cast<uint32_t>(index >> 12) & 0xFF);
  return static_cast<int32_t>(v << 8) >> 8;
}

void RampWrite(void* dst, int channels, int bits, int64_t first, int samples) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint8_t* const end = out + static_cast<size_t>(samples) * static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
  for (int s = 0; s < samples; ++s) {
    for (int c = 0; c < channels; ++c) {
      int32_t v = RampValue24(c, first + s);
      if (bits == 16) {
        int16_t x = static_cast<int16_t>(v >> 8);
        std::memcpy(out, &x, 2);
        out += 2;
      } else if (bits == 24) {
        // One little-endian word store; its fourth byte is the next
        // sample's first, written over next (the last sample: 3 bytes).
        const uint32_t x = static_cast<uint32_t>(v);
        if (end - out >= 4)
          std::memcpy(out, &x, 4);
        else
          std::memcpy(out, &x, 3);
        out += 3;
      } else {
        int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
        std::memcpy(out, &x, 4);
        out += 4;
      }
    }
  }
}

RampReport RampRead(const void* src, int channels, int bits, int samples, int64_t expectedFirst) {
  RampReport r;
  r.samples = samples;
  if (channels <= 0 || samples <= 0) return r;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  const int64_t modulus = bits == 16 ? 4096 : (1 << 20);
  bool allZero = true;
  int64_t prev = expectedFirst >= 0 ? (expectedFirst - 1) & (modulus - 1) : -1;
  for (int s = 0; s < samples; ++s) {
    int64_t counter0 = -1;
    for (int c = 0; c < channels; ++c) {
      uint32_t v24 = 0;
      if (bits == 16) {
        int16_t x;
        std::memcpy(&x, in, 2);
        in += 2;
        v24 = static_cast<uint32_t>(static_cast<uint16_t>(x)) << 8;
      } else if (bits == 24) {
        v24 = in[0] | in[1] << 8 | in[2] << 16;
        in += 3;
      } else {
        int32_t x;
        std::memcpy(&x, in, 4);
        in += 4;
        v24 = static_cast<uint32_t>(x) >> 8;
      }
      if (v24 != 0) allZero = false;
      int ch = static_cast<int>((v24 >> 20) & 0xF);
      int64_t counter = bits == 16 ? ((v24 >> 8) & 0xFFF) : (((v24 >> 8) & 0xFFF) | (static_cast<int64_t>(v24 & 0xFF) << 12));
      if (ch != (c & 0xF)) ++r.wrongChannel;
      if (c == 0) counter0 = counter;
    }
    if (s == 0) r.firstIndex = counter0;
    if (prev >= 0 && counter0 != ((prev + 1) & (modulus - 1))) ++r.breaks;
    prev = counter0;
  }
  r.silent = allZero;
  if (allZero) {
    r.breaks = 0;
    r.wrongChannel = 0;
    r.firstIndex = -1;
  }
  return r;
}

}  // namespace simcard
