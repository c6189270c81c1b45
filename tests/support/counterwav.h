// A WAV file's bytes for page-audio tests: 16-bit stereo at 48 kHz whose left
// channel counts the sample frames (i) and whose right channel is the count
// negated (-i), so that a receiver can tell every sample's place, a lost or
// repeated one, and swapped channels.
#pragma once

#include <cstdint>
#include <string>

namespace caldre::test {

inline std::string CounterWavBytes(int frames) {
  std::string d;
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) d += char(v >> (8 * k));
  };
  auto u16 = [&](uint16_t v) {
    d += char(v & 0xFF);
    d += char(v >> 8);
  };
  d += "RIFF";
  u32(36 + frames * 4);
  d += "WAVE";
  d += "fmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  d += "data";
  u32(frames * 4);
  for (int i = 0; i < frames; ++i) {
    u16(uint16_t(int16_t(i)));
    u16(uint16_t(int16_t(-i)));
  }
  return d;
}

}  // namespace caldre::test
