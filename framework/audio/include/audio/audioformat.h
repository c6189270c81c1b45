// Audio formats and sample arithmetic: sample counts, byte counts and times
// of a K_AUD_PROPS, wave-format descriptors to and from it, the plain
// interleaving of 16-bit and 32-bit samples, and levels in decibels.
//
// K_AUD_PROPS as all audio code reads it: nChannels < 0 switches audio off,
// 0 is not set; bits 16, 20, 24, 32 are signed integers and -32 is float.
// Two sizes of one sample: the stream size (|bits| + 7) / 8 in interleaved
// audio, and the buffer size (4 for 17 to 24 bits, else the stream size)
// inside channel buffers, where 16-bit audio stays 16-bit and everything
// else is float (AudioBytesPerSample with `padded`, runtime/mediahelpers.h).
//
// Every conversion answers 0 for props that fail the strict test
// (AudPropsCheck, runtime/mediaformat.h). Times are 100-ns units; counts
// are 64-bit. A sample always means one sample of every channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mmreg.h>
#include <windows.h>

#include "runtime/frametime.h"
#include "runtime/mediaformat.h"
#include "runtime/mediahelpers.h"
#include "typelib/types.h"

// Flags of AudioPropsEqual: an invalid side (strict test) counts as equal.
inline constexpr DWORD kAudioEqualInvalidA = 1;
inline constexpr DWORD kAudioEqualInvalidB = 2;

// Equal channels (when either side sets them), bits and rate (equal or both
// zero); both missing are equal, one missing is not. Split bits are not
// compared.
bool AudioPropsEqual(const K_AUD_PROPS* a, const K_AUD_PROPS* b, DWORD flags = 0);

// Sizes of the stream (interleaved) and of the buffers (padded containers).
inline int AudioStreamSampleBytes(const K_AUD_PROPS* props) {
  return props ? AudioBytesPerSample(props->nBitsPerSample, false) : 0;
}
inline int AudioBufferSampleBytes(const K_AUD_PROPS* props) {
  return props ? AudioBytesPerSample(props->nBitsPerSample, true) : 0;
}

// bytes / (stream size x channels), truncated (a partial sample is dropped).
int64_t AudioBytesToSamples(const K_AUD_PROPS* props, int64_t bytes);
// samples x stream size x channels.
int64_t AudioSamplesToBytes(const K_AUD_PROPS* props, int64_t samples);
// samples x 10^7 / rate, in double, rounded half away from zero (negative
// values allowed). The other way, AudioTimeToSamples and AudioTimeToBytes,
// is the runtime's one conversion (runtime/mediaformat.h).
int64_t AudioSamplesToTime(const K_AUD_PROPS* props, int64_t samples);
inline int64_t AudioDurationToBytes(const K_AUD_PROPS* props, int64_t time) { return AudioTimeToBytes(props, time); }
// Duration of a byte count: bytes x 10^7 / (stream size x channels x rate),
// rounded half away from zero.
int64_t AudioBytesToTime(const K_AUD_PROPS* props, int64_t bytes);
// samples x 10^7 / rate without rounding.
double AudioSamplesToTimeF(const K_AUD_PROPS* props, int64_t samples);

// The sizes the conversion code accepts: 16, 20, 24, 32, -32 and -64.
bool AudioBitsSupported(int bits);

// Channel k of frame i <-> interleaved element i x channels + k, as 16-bit or
// 32-bit words (integers and floats alike).
void AudioDeinterleave16(const int16_t* interleaved, int channels, size_t frames, int16_t* const* planes);
void AudioInterleave16(const int16_t* const* planes, int channels, size_t frames, int16_t* interleaved);
void AudioDeinterleave32(const void* interleaved, int channels, size_t frames, void* const* planes);
void AudioInterleave32(const void* const* planes, int channels, size_t frames, void* interleaved);
inline void AudioSplit16(const int16_t* interleaved, int channels, size_t frames, int16_t* const* planes) {
  AudioDeinterleave16(interleaved, channels, frames, planes);
}
inline void AudioSplit32(const void* interleaved, int channels, size_t frames, void* const* planes) {
  AudioDeinterleave32(interleaved, channels, frames, planes);
}
// The sample-width step of a track's channel splitter, by (|bits| + 7) / 8:
// 2 and 4 bytes de-interleaved as they are, packed 24-bit samples into float
// planes (x 2^-23; the caller sizes them with 4 bytes a sample), any other
// width (8-bit audio) leaves the planes untouched.
void AudioSplitToPlanes(int bits, int channels, const void* interleaved, size_t samples, void* const* planes);

// ---------------------------------------------------------------------------
// Wave-format descriptors
// ---------------------------------------------------------------------------

// Whether a descriptor's samples are IEEE floats: an extensible descriptor
// (cbSize >= 22) with the IEEE-float sub-format, else wFormatTag 3.
// `descriptorBytes` is what the caller's block holds: the extensible part is
// read only when it holds 40 bytes (a shorter block with a large cbSize is
// judged by its tag, so tag 0xFFFE alone means integers). The one test of a
// descriptor's sample kind: the converter, the packer's audio inputs and
// the props below all ask it, so 32-bit floats and 32-bit integers of one
// layout are never taken for each other.
bool WaveFormatIsFloat(const WAVEFORMATEX* format, size_t descriptorBytes = sizeof(WAVEFORMATEX));

// K_AUD_PROPS of a descriptor: channels, rate, bits; float (negative bits)
// when WaveFormatIsFloat says so (with the same `descriptorBytes`). Zeros
// for none.
K_AUD_PROPS WaveFormatToAudioProps(const WAVEFORMATEX* format, size_t descriptorBytes = sizeof(WAVEFORMATEX));

// PCM descriptor (tag 1 also for float props, bits rounded up to a multiple
// of 8, block align, average rate, cbSize 0); all zero for props that fail
// the strict test.
WAVEFORMATEX AudioPropsToWaveFormat(const K_AUD_PROPS* props);
inline void AudioPropsToWaveFormat(WAVEFORMATEX* out, const K_AUD_PROPS* props) {
  if (out) *out = AudioPropsToWaveFormat(props);
}
// The extensible form: tag 0xFFFE, cbSize 22, valid bits |bits|, the channel
// mask (-1: the lowest n bits, shift taken modulo 32), PCM or IEEE-float
// sub-format; all zero for invalid props.
WAVEFORMATEXTENSIBLE WaveFormatExtensibleFromAudioProps(const K_AUD_PROPS* props, DWORD channelMask);

// Whether the block align is one sample frame, channels x bytes per sample
// ((bits + 7) / 8), with at least one channel. Room and positions follow
// the block align while samples are split by their size, so a descriptor
// that fails this is refused wherever audio is converted or queued.
bool WaveFormatBlockAlignValid(const WAVEFORMATEX* format);

// Duration of bytes / samples of a descriptor: x 10^7 / average bytes per
// second (or samples per second), truncated or rounded up; 0 without a
// descriptor or with a zero rate.
int64_t WaveFormatBytesToTime(int64_t bytes, const WAVEFORMATEX* format, bool roundUp);
int64_t WaveFormatSamplesToTime(int64_t samples, const WAVEFORMATEX* format, bool roundUp);

// ---------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------

// 20 log10 of a linear amplitude (GainToDb of the runtime; 0 gives minus
// infinity), and back.
inline double AmplitudeToDb(double amplitude) { return GainToDb(amplitude); }
double DbToGain(double db);
// Levels as stored in snapshots and frames: at or below -100 dB (and NaN),
// -100 (silence).
inline constexpr float kLevelSilenceDb = -100.0f;
inline float LevelClampDb(float db) { return db > kLevelSilenceDb ? db : kLevelSilenceDb; }

// The PCM word of a sample level (-1.0 .. 1.0) for generated tones. The
// 8-bit unsigned form: floor(128 x level) (128 stays 127) + 128, silence 128.
// Otherwise round(2147483647 x level) (halves away from zero): all 32 bits
// for validBits >= 32, else shifted right arithmetically to validBits and
// masked to them, the most negative code 2^(bits-1) becoming 2^(bits-1) + 1;
// the caller stores the low bytes.
uint32_t SampleLevelToPcm(double level, uint16_t validBits, bool unsigned8);
