// KAudioBuffer: the audio of one frame for one audio track, one array per
// channel, so that the track processing can pick and reorder channels, mix
// their count up or down, ramp each channel's gain toward a target and
// measure levels before and after the gain (Process_All).
//
// Samples keep the frame's kind, widened where a frame uses three bytes:
// 16-bit as 16-bit integers, 20/24-bit as floats (scaled by 2^-23), 32-bit
// as 32-bit integers, float as float; so 2 or 4 bytes a sample. Channel i
// lives at i x (bytes x samples) of one block until a reorder moves the
// pointers. No lock: the track holds its own while it fills and processes
// the buffer. Blocks only grow, so a track that keeps its format allocates
// nothing per frame.
//
// Levels: Process_All writes per channel arrVUMeter, arrVUPeaks, arrRMS (dB,
// the meters' formula; silence reads minus infinity, a reset output -100)
// and nValidChannels; the EBU and peak-programme fields are left alone.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

#include "audio/meters.h"
#include "runtime/blob.h"
#include "typelib/types.h"

class KAudioBuffer {
 public:
  static constexpr int kMaxChannels = 32;

  BYTE* channels[kMaxChannels] = {};
  CBLOBHolder<CNewAlloc> storage;
  CBLOBHolder<CNewAlloc> gather;  // the whole interleaved block while picking channels; scaled sources
  K_AUD_PROPS format{};
  uint32_t samples = 0;
  MeterSlot meters[2 * kMaxChannels];  // 2i: channel i before the gain, 2i+1: after it

  KAudioBuffer() = default;
  KAudioBuffer(const KAudioBuffer&) = delete;
  KAudioBuffer& operator=(const KAudioBuffer&) = delete;

  // Strictly valid format and samples.
  bool HasAudio() const;
  // Changes the channel count: more channels are silent (a mono buffer is
  // copied into its second channel); fewer drop the higher channels, or
  // with `mixDown` add them in first by the table of the format converter
  // (channels 11 and up are dropped). A format without an add routine
  // (64-bit float) is left as it is.
  void ChannelsSet(int count, bool mixDown);
  // Applies the gain ramps in place and fills the level records (either
  // may be null). Gains: current, step per sample and target per channel
  // (any null: measure only). A ramp that reaches its target within the
  // frame lands on it exactly (the step recomputed), then stops. `reset`:
  // the output record shows -100 while the samples are still gained.
  void Process_All(double* current, double* step, double* target, K_AUDIO_TRACK_LOUDNESS* in,
                   K_AUDIO_TRACK_LOUDNESS* out, bool reset);
  void ProcessChannel(int channel, double* gain, double step, K_AUDIO_TRACK_LOUDNESS* in, K_AUDIO_TRACK_LOUDNESS* out);
  // Format zero, channel pointers null, sample count 0 (blocks kept).
  void Clear();
  // Adds source channels into destination channels with one gain; the
  // samples per channel mixed. Gains apply in double and saturate at the
  // destination's range (no fixed-point factor that could wrap); buffers of
  // other sample sizes, or one buffer as both sides, mix nothing (the
  // latter E_INVALIDARG).
  static int MixAdd(KAudioBuffer* dst, KAudioBuffer* src, double gain, int firstDst = 0, int firstSrc = 0,
                    int count = 0);
};

// The samples per channel an audio track's buffer holds (0 for none).
inline uint32_t TrackSamplesCountGet(const KAudioBuffer* buffer) { return buffer ? buffer->samples : 0; }

// In-place sample adds: dst += src; 16-bit and 32-bit saturating.
void SamplesAdd16(const void* src, void* dst, int count);
void SamplesAddFloat(const void* src, void* dst, int count);
void SamplesAdd32(const void* src, void* dst, int count);
using SamplesAddFn = void (*)(const void* src, void* dst, int count);
// The add of a format's sample kind: 16 -> 16-bit, 20/24/-32 -> float,
// 32 -> 32-bit; null for others.
SamplesAddFn AudioBufferAddRoutine(int bitsPerSample);

// Fills the buffer from an interleaved block: samples = bytes / format
// channels / stream size; channel i takes format channel list[i] (null
// list: 0, 1, ...), `channels` of them (a listed channel the block does not
// have is silent). E_INVALIDARG for no data, props failing the strict test
// or switched off, no bytes or channels <= 0 (or more than 32); the
// allocation error otherwise.
HRESULT AudioBufferChannelsPut(KAudioBuffer* buffer, const K_AUD_PROPS* props, const void* data, int64_t bytes,
                               int channels, const std::vector<int>* list = nullptr);
// Channel i becomes old channel order[i] for i below the count (an index
// outside the channels gives silence). The samples are copied into channel
// order, so a channel named twice is two channels that a gain treats apart.
void AudioBufferChannelsReorder(KAudioBuffer* buffer, const std::vector<int>& order);
// Clear and free both blocks.
void AudioBufferFree(KAudioBuffer* buffer);
inline void TrackBufferFormatGet(const KAudioBuffer* buffer, K_AUD_PROPS* out) {
  if (buffer && out) *out = buffer->format;
}
