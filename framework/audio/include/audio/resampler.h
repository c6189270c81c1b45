// Streaming sample-rate conversion of one channel: AudioChannelResampler
// over the signal library's polyphase filter (64-tap Kaiser sinc, cut-off
// 0.95 of the lower Nyquist, gain 0.98; ipp/signal_resample.h).
//
// One class serves the timed audio buffer (IPPResampler16s / 32f with
// ResamplerSetup / Process / Reset / Release) and the format converter
// (ChannelResampler* with ChannelResampler* functions); the 16-bit variant
// takes and gives 16-bit samples, the float variant floats.
//
// The history buffer holds the input not yet passed by the filter plus
// `history` samples before its read position; each call appends, filters
// and keeps the tail, so consecutive blocks resample as one signal. The
// read position is exact (a whole sample index and a phase in 1/L steps),
// so output counts follow the rate ratio without drift. The buffer grows to
// the largest block seen and is reused; a warmed resampler allocates
// nothing. Output never goes past the room the caller gives: what does not
// fit waits in the history for the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <windows.h>

#include <ipp/signal_resample.h>

#include "audio/channelsbuffer.h"

template <class T>
class AudioChannelResampler {
 public:
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  // The history the filter needs (it reads 31 samples before its position).
  static constexpr int kMinHistory = ipps::PolyphaseFilter::kBefore + 1;

  // Builds the filter for a rate pair: 0, or -1 when rates are not
  // positive or its memory cannot be had. Equal rates need no filter.
  int Init(int inRate, int outRate, int historyLength);
  // Frees the filter and the buffer; positions, length and rates 0; the
  // history length is kept.
  void Reset();
  // The read position in input samples of the history buffer.
  double TimeGet() const;

  std::shared_ptr<const ipps::PolyphaseFilter> filter;  // null: equal rates or released
  int64_t position = 0;                                 // whole part of the read position
  uint32_t phase = 0;                                   // its fraction in steps of 1 / L
  int32_t history = 0;
  int64_t lastRead = 0;  // valid samples in the buffer
  int64_t produced = 0;  // output samples since the last reset
  std::vector<float> buffer;
  int32_t inRate = 0;
  int32_t outRate = 0;
};

using IPPResampler16s = AudioChannelResampler<int16_t>;
using IPPResampler32f = AudioChannelResampler<float>;
using ChannelResampler16s = AudioChannelResampler<int16_t>;
using ChannelResampler32f = AudioChannelResampler<float>;

// Frees the filter (the buffer stays).
template <class T>
void IppBufferFree(AudioChannelResampler<T>* r);
// History of `history` zero samples; read position and valid samples at it;
// produced 0.
template <class T>
void ResamplerReset(AudioChannelResampler<T>* r);
// Filter and buffer freed; positions, produced and both rates 0.
template <class T>
void ResamplerRelease(AudioChannelResampler<T>* r);
// 1 when both rates and the history are unchanged (nothing touched);
// otherwise released, a filter built when the rates differ (E_FAIL when
// that fails), the values stored and the resampler reset: 0.
template <class T>
HRESULT ResamplerSetup(AudioChannelResampler<T>* r, int inRate, int outRate, int history);
// Setup, then: with input, appends it and produces what the filter can,
// at most *count samples (in: the room, out: the samples made); without
// input, drains: history zeros after the valid samples let the filter
// release what it held back. Equal rates copy (at most the room).
template <class T>
HRESULT ResamplerProcess(AudioChannelResampler<T>* r, int inRate, const T* input, int64_t n, int outRate, T* output,
                         int64_t* count, int history);

// The converter's forms. Init: 1 when rates and history are unchanged, 0
// when (re)initialised, or a negative status; `extraLength` is the largest
// block the caller expects (the buffer grows to what arrives instead).
template <class T>
int ChannelResamplerInit(AudioChannelResampler<T>* r, int inRate, int outRate, int history, int64_t extraLength);
template <class T>
void ChannelResamplerReset(AudioChannelResampler<T>* r) {
  ResamplerReset(r);
}
template <class T>
void ChannelResamplerRelease(AudioChannelResampler<T>* r) {
  ResamplerRelease(r);
}
// E_UNEXPECTED when never initialised; else as ResamplerProcess with input.
template <class T>
HRESULT ChannelResamplerProcess(AudioChannelResampler<T>* r, const T* input, int64_t count, T* output, int64_t room,
                                int64_t* produced);

// The resamplers of a buffer, one per channel, made on demand.
template <class T>
using ResamplerArray = std::vector<std::unique_ptr<AudioChannelResampler<T>>>;

// Resamples the unread audio of src (rate srcRate) into dst behind
// dstByteOffset (rate dstRate), channel by channel with history 32: dst
// takes src's channel count when it has none; the smaller count is
// processed (further dst channels get silence); the array follows that
// count; dst is cut to the offset plus what was produced. T is the sample
// type both buffers hold.
template <class T>
HRESULT ChannelsBufferResample(int srcRate, KChannelsBuffer* src, int dstRate, KChannelsBuffer* dst,
                               int64_t dstByteOffset, ResamplerArray<T>& resamplers);
