// The audio format converter: blocks of interleaved PCM from one
// WAVEFORMATEX to another, changing the channel count (a fixed down-mix
// table; a mono input feeds channels 0 and 1), the sample rate (one
// channel resampler per channel, continuous from block to block) and the
// sample size (16-bit, 20/24-bit in three bytes, 32-bit integer, 32-bit
// float). When both sides are 16-bit integers the whole chain stays in
// 16-bit integers, otherwise it runs in floats of full scale 1.0. A side is
// float when WaveFormatIsFloat says so (tag 3; a descriptor is read as its
// 18 bytes, so tag 0xFFFE alone is taken for integers): float samples are
// read and written as they are, with no integer scaling, and float output
// keeps values beyond full scale (as every float path of the engine does);
// integer output rounds and saturates. One converter serves one stream; any
// thread may convert (a recursive lock guards it).
//
// Buffers: work buffers, scratch and the buffered result only grow (to the
// largest block seen) and are reused; the resamplers' history grows with
// the blocks too. A failing channel resample fails the conversion. No
// resampler writes past the room of its block.
#pragma once

#include <cstdint>

#include <mmreg.h>
#include <windows.h>

#include "audio/resampler.h"
#include "runtime/blob.h"
#include "runtime/clock.h"
#include "runtime/mediahelpers.h"
#include "runtime/synchro.h"

// Unsupported sample sizes (anything but 16, 20, 24, 32; floats other than
// 32), a zero rate, no channels or more than 32, or a block align other than
// channels x bytes per sample (WaveFormatBlockAlignValid) on either side.
// The same code as VFW_E_INVALID_MEDIA_TYPE.
inline constexpr HRESULT kAudioFormatNotSupported = static_cast<HRESULT>(0x80040248);

class AudioFormatConverter {
 public:
  static constexpr int kChannels = 32;
  AudioFormatConverter() = default;
  AudioFormatConverter(const AudioFormatConverter&) = delete;
  AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

  CAutoCritSec lock;
  ChannelResampler16s resamplers16[kChannels];
  ChannelResampler32f resamplers32[kChannels];
  CBLOBHolder<CVirtualAlloc> inputWork[kChannels];
  CBLOBHolder<CVirtualAlloc> outputWork[kChannels];
  CBLOBHolder<CVirtualAlloc> scratch;
  WAVEFORMATEX inputFormat{};
  WAVEFORMATEX outputFormat{};
  double factor = 0;
  TscCounter counter;
  // The buffered use: the result block, its lock and the target format.
  CBLOBHolder<CVirtualAlloc> result;
  CAutoCritSec bufferedLock;
  WAVEFORMATEX target{};
};

// Converts one block. outBytes: the output capacity in, the bytes written
// out. Without an output buffer only the size it must have is reported (no
// set-up, no change): H x output block align, where E = input frames + 1
// and H = E x output rate x factor / input rate, each rounded half away from
// zero and then up to a multiple of 4. E_INVALIDARG for missing formats or
// count; kAudioFormatNotSupported (checked before the size query); E_OUTOFMEMORY for a smaller capacity;
// E_POINTER without input data; set-up and resampling failures as they are.
// A failure leaves the output byte count as it was.
HRESULT AudioConvert(AudioFormatConverter* converter, const WAVEFORMATEX* in, const WAVEFORMATEX* out,
                     const void* data, uint32_t inBytes, void* output, int32_t* outBytes, double factor = 1.0);
// Builds the resamplers for the pair (the output rate scaled by the factor,
// 0.1 .. 10, else E_INVALIDARG); channels that survive a change keep their
// resampler state when the rates are unchanged.
HRESULT AudioConverterSetup(AudioFormatConverter* converter, const WAVEFORMATEX* in, const WAVEFORMATEX* out,
                            double factor);
inline HRESULT AudioFormatConverterSetup(AudioFormatConverter* converter, const WAVEFORMATEX* in,
                                         const WAVEFORMATEX* out, double factor) {
  return AudioConverterSetup(converter, in, out, factor);
}
// The target format of the buffered conversion (its extra size taken as 0).
void AudioConverterTargetSet(AudioFormatConverter* converter, const WAVEFORMATEX* target);
// Converts into the converter's result block in the target format: the
// input itself (or a copy with `copy`) when the formats are equal and the
// speed is 1.0; otherwise a conversion in which a speed other than 1.0
// resamples (with `resample`: pitch follows) or drops and spreads frames.
// The block, valid until the next call, or null on any failure; *bytes
// in/out.
void* AudioConvertBuffered(AudioFormatConverter* converter, const WAVEFORMATEX* in, const void* data, int32_t* bytes,
                           bool copy, double speed, bool resample);
// The packer's name: set the target, then convert one block with a gain of
// speed 1.0.
inline void* ChannelConverterConvert(AudioFormatConverter* converter, const WAVEFORMATEX* target,
                                     const WAVEFORMATEX* in, const void* data, int32_t* bytes) {
  AudioConverterTargetSet(converter, target);
  return AudioConvertBuffered(converter, in, data, bytes, false, 1.0, false);
}
