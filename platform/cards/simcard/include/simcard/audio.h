// Audio essence of the simulated cards: the exact 48 kHz cadence of each
// frame rate and self-describing ramps.
//
// Cadence: the samples that precede frame n are floor(n * 48000 * den / num
// + 2/5). At integer rates every frame holds the same count; at 29.97 the
// five-frame sequence is 1602, 1601, 1602, 1601, 1602 (8008 samples), at
// 59.94 801, 801, 800, 801, 801 (4004); no sample is ever gained or lost
// over any run.
//
// Ramps: sample i of channel c carries both numbers, so that a checker can
// tell lost, repeated and reordered samples and swapped channels from the
// samples alone. As a 24-bit value: bits 20-23 the channel (mod 16), bits
// 8-19 the low 12 bits of i, bits 0-7 bits 12-19 of i. Cut to 16 bits (the
// upper 16) it still holds the channel and i mod 4096; in a 32-bit container
// it is the 24-bit value shifted left by 8.
#pragma once

#include <cstdint>

namespace simcard {

int64_t AudioSamplesBefore(int64_t frame, int rateNum, int rateDen, int sampleRate = 48000);
int AudioSamplesInFrame(int64_t frame, int rateNum, int rateDen, int sampleRate = 48000);

// The 24-bit ramp value (sign-extended) of channel `channel` at sample `index`.
int32_t RampValue24(int channel, int64_t index);

// Interleaved samples of `channels` channels starting at sample `first`, in
// `bits` 16 (int16), 24 (3 bytes, little-endian) or 32 (int32) per sample.
void RampWrite(void* dst, int channels, int bits, int64_t first, int samples);

struct RampReport {
  int64_t samples = 0;
  int64_t breaks = 0;           // samples whose counter does not follow its predecessor
  int64_t wrongChannel = 0;     // samples carrying another channel's number
  int64_t firstIndex = -1;      // counter of the first sample of channel 0 (mod 4096 at 16 bits, else mod 2^20)
  bool silent = false;          // every sample 0
};

// Reads interleaved ramps back. `expectedFirst` (or -1) makes a first
// sample that does not continue from it count as a break too.
RampReport RampRead(const void* src, int channels, int bits, int samples, int64_t expectedFirst);

}  // namespace simcard
