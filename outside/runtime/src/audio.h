// Interleaved audio of frames: sample formats, channel maps, gain ramps and
// level meters.
//
// Samples are interleaved, little-endian: 16 bits in 2 bytes, 20 and 24
// bits in 3 bytes (20-bit samples left-justified, so they scale like 24-bit
// ones), 32 bits in 4 bytes, -32 a 32-bit float (full scale 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <typelib/types.h>

namespace kxrt {

inline constexpr int kMaxAudioChannels = 32;

// Bytes of one sample of one channel; 0 for an unknown sample format.
int AudioBytesPerSample(int bits);
// 1..32 channels, a rate above 800, 16, 20, 24, 32 or -32 bits.
bool AudioFormatUsable(const K_AUD_PROPS& p);
inline int64_t AudioBlockAlign(const K_AUD_PROPS& p) { return int64_t{p.nChannels} * AudioBytesPerSample(p.nBitsPerSample); }

// One sample as a value of full scale 1.0, and back (saturating).
double AudioSampleRead(const uint8_t* p, int bits);
void AudioSampleWrite(uint8_t* p, int bits, double v);

// Copies `samples` sample frames from one layout to another: output
// channel c takes input channel map[c] (none or out of range: silence),
// converting the sample format when it differs. map may be null (channel c
// takes channel c).
void AudioConvert(const uint8_t* src, const K_AUD_PROPS& from, int64_t samples, uint8_t* dst, const K_AUD_PROPS& to,
                  const int* map);

// Multiplies the listed channels (null: all) by a gain that runs linearly
// from g0 at the first sample towards g1, which the sample after the last
// would get (so ramps of consecutive frames join); results saturate.
void AudioGainRamp(uint8_t* data, const K_AUD_PROPS& p, int64_t samples, const std::vector<int>* channels, double g0,
                   double g1);

// Per-channel levels in dB by the framework's level meters (one formula
// for every level of the system, audio/meters.h): RMS, VU (RMS after the
// 5-tap low-pass) and peak (20 log10 of the largest low-passed magnitude
// over full scale); silence reads -100. Fills nValidChannels; keeps lufs
// and the track fields.
void AudioMeasure(const uint8_t* data, const K_AUD_PROPS& p, int64_t samples, K_AUDIO_LOUDNESS* out);

// Reads a list of integers ("0, 2, 5"; "-1" allowed): every character other
// than a digit or a minus sign before a digit separates. False when the
// text holds no number or more than `maxCount` of them.
bool IntListParse(const char16_t* text, size_t length, size_t maxCount, std::vector<int>* out);

}  // namespace kxrt
