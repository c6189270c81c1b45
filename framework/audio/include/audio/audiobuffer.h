// KAudioBuffer2: the audio queue of the framework. Producers put
// interleaved audio in any supported format; the buffer converts it to its
// own format on the way in (channel count, rate, sample size) and keeps it
// per channel in a KChannelsBuffer; consumers read samples out in the
// format they need and discard what they have used. Beside the audio it
// keeps marks (sample positions, optionally with level snapshots) and a
// KAudioCalc that turns frame durations into exact sample counts.
//
// Representation: 16-bit formats hold 16-bit integers, every other format
// 32-bit floats of full scale 1.0 (16-bit in x 2^-15, 24-bit x 2^-23, 32-bit
// x 2^-31; 16-bit and 24-bit samples come back bit for bit, 32-bit integers
// keep 24 significant bits). A negative channel count switches the buffer
// off: puts are refused (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) and reads
// and discards give nothing.
//
// Locking: the buffer's own operations do not take the buffer lock; users
// that share a buffer hold it (AudioBufferLockGuard) around their sequences
// of calls. The marks have their own lock, the channels theirs. Order:
// buffer lock, marks lock, channel lock. Marks and the sample count may be
// asked without the buffer lock.
//
// Allocation: conversions, resampling and mixes work in buffers the object
// keeps and that only grow; once a stream has reached its block size a put,
// read or discard allocates nothing (a put that snapshots levels adds a
// record to the marks).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include <windows.h>

#include "audio/audioformat.h"
#include "audio/channelsbuffer.h"
#include "audio/meters.h"
#include "audio/resampler.h"
#include "runtime/autoobj.h"
#include "runtime/blob.h"
#include "runtime/synchro.h"
#include "typelib/types.h"

// Levels of the audio between the most recent mark and the end of the
// buffer: dB per channel (-100 for silence), channel count, duration in
// 100-ns units.
struct RMS_DATA {
  float rms[32];
  float vu[32];
  int32_t channels;
  int64_t duration;
};

struct AudioBufferMark {
  int64_t position;  // samples from the start of the unread audio
  bool mark;
  std::shared_ptr<RMS_DATA> levels;
};

// Turns durations into whole samples, carrying the fraction: carry (100-ns
// units not yet given out) and the end of the last frame (INT64_MIN unset).
class KAudioCalc : public AutoObjBase<KAudioCalc, IUnknown> {
 public:
  double carry = 0.0;
  int64_t lastEnd = INT64_MIN;
};
void TimeAccumReset(KAudioCalc* calc);

class KAudioBuffer2 : public AutoObjBase<KAudioBuffer2, IUnknown> {
 public:
  KAudioBuffer2() = default;
  ~KAudioBuffer2() override;
  KAudioBuffer2(const KAudioBuffer2&) = delete;
  KAudioBuffer2& operator=(const KAudioBuffer2&) = delete;

  CAutoCritSec lock;  // held by the users of a shared buffer
  K_AUD_PROPS format{};
  KChannelsBuffer channels;
  CBLOBHolder<CNewAlloc> output;  // what reads hand out
  ResamplerArray<int16_t> resamplers16;
  ResamplerArray<float> resamplers32;
  CAutoCritSec marksLock;
  std::deque<AudioBufferMark> marks;
  KAudioCalc calc;

  // Kept for the conversions: work channels of puts, format changes and
  // mixes; read channels of mixed-down reads; the snapshot meters.
  KChannelsBuffer work;
  KChannelsBuffer readWork;
  IPPMeter16s meter16;
  IPPMeter32f meter32;
  // Bytes of one sample in the channels (0 while no format is set), for
  // readers without the buffer lock.
  std::atomic<int> sampleBytes{0};
};

// The time buffer of the packer: one more value, 2^31 after construction and
// after its reset.
class KAudioBufferTime : public KAudioBuffer2 {
 public:
  double extra = 2147483648.0;
};
void AudioBufferTimeReset(KAudioBufferTime* buffer);

// Holds a buffer's lock for a scope.
class AudioBufferLockGuard {
 public:
  explicit AudioBufferLockGuard(KAudioBuffer2* buffer) : guard_(buffer ? &buffer->lock.Section() : nullptr) {}

 private:
  CritSecGuard guard_;
};

// A new empty buffer with one reference for the caller.
HRESULT AudioBufferCreate(KAudioBuffer2** out);

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

// Adopts props and gives every channel room for n silent samples, unless it
// already holds that many in that channel count (then the audio stays).
// E_POINTER for no props or n < 0; E_INVALIDARG for props failing the strict
// test.
HRESULT AudioBufferFormatInit(KAudioBuffer2* b, const K_AUD_PROPS* props, int64_t samples);
// Converts what is held to new props (sample size, then rate, then channel
// count; zero fields keep the current value; split bits always taken).
// Samples held afterwards; -1 for no props; disabled props empty the buffer
// (0); an empty or unready buffer takes AudioBufferFormatInit(props, 0)'s
// result.
int64_t AudioBufferFormatChange(KAudioBuffer2* b, const K_AUD_PROPS* props);
inline int64_t AudioBufferFormatSet(KAudioBuffer2* b, const K_AUD_PROPS* props) {
  return AudioBufferFormatChange(b, props);
}
void AudioBufferFormatGet(KAudioBuffer2* b, K_AUD_PROPS* out);
// Strictly valid format and at least one channel.
bool AudioBufferIsReady(KAudioBuffer2* b);

// ---------------------------------------------------------------------------
// Putting audio
// ---------------------------------------------------------------------------

// Appends interleaved audio (null data: silence), converting to the
// buffer's format. An unready buffer, or with `restart` an empty one,
// adopts the incoming format first. With `downmix`, more incoming channels
// than the buffer has are mixed down; other rates are resampled
// (continuously across puts). With `snapshot`, levels since the last mark
// are recorded. E_INVALIDARG for props failing the strict test or a size
// above the limit; 0x80070032 when switched off; allocation errors.
// Partial samples at the end of the bytes are dropped.
HRESULT AudioBufferPut(KAudioBuffer2* b, const K_AUD_PROPS* props, const void* data, int64_t bytes, bool restart = false,
                       bool downmix = false, bool snapshot = false);
// The same for planar audio already in the buffer's representation
// (bytesPerChannel each); E_NOTIMPL for bits other than the buffer's.
HRESULT AudioBufferPutPlanar(KAudioBuffer2* b, const K_AUD_PROPS* props, const void* const* planes,
                             int64_t bytesPerChannel, bool restart = false, bool downmix = false);

// ---------------------------------------------------------------------------
// Reading and discarding
// ---------------------------------------------------------------------------

// Copies samples out without consuming them, in the wanted props merged
// over the buffer's (AudPropsMerge): samples < 0 all held; take channels
// from `first` (take <= 0: the effective count), mixed down when the
// effective count is smaller. stride > 0: planar, channel c at c x max(d x
// sample size, stride); otherwise interleaved. The destination holds the
// requested samples: what is not held is zeroed. Samples delivered; -1 when
// the wanted rate differs (no resampling on read); 0 when not ready.
int64_t AudioBufferGetConverted(KAudioBuffer2* b, const K_AUD_PROPS* wanted, void* destination, int64_t samples,
                                int first = 0, int take = 0, int64_t stride = 0);
// GetConverted into the buffer's output block (sized by BytesFor), whose
// address goes to *out; 0 when switched off.
int64_t AudioBufferReadInto(KAudioBuffer2* b, const K_AUD_PROPS* wanted, void** out, int64_t samples, int first = 0,
                            int channels = 0, int64_t stride = 0);
inline int64_t AudioBufferRead(KAudioBuffer2* b, const K_AUD_PROPS* wanted, void** out, int64_t samples) {
  return AudioBufferReadInto(b, wanted, out, samples);
}
// Drops samples from the front (< 0: all) and moves the marks back: plain
// marks go below position 0, level marks ten seconds later (at once with
// `forget`). Samples asked for when anything was held (all held for < 0),
// 0 when nothing was or the buffer is off; *left the samples left.
int64_t AudioBufferDiscard(KAudioBuffer2* b, int64_t samples, int64_t* left = nullptr, bool forget = false);

// ---------------------------------------------------------------------------
// Sizes and times
// ---------------------------------------------------------------------------

int64_t AudioBufferSamplesGet(KAudioBuffer2* b);
// samples x the channels' sample size.
int64_t AudioBufferChannelBytes(KAudioBuffer2* b, int64_t samples);
// Bytes of all samples held, all channels.
int64_t AudioBufferBytesGet(KAudioBuffer2* b);
// The same in the format's own sample width: a 24-bit buffer, which stores
// 4 bytes a sample, reports 3 (a buffer without a stored width, its bytes).
int64_t AudioBufferBytesHeld(KAudioBuffer2* b);
// Bytes of `samples` (<= 0: all held) in the wanted props; 0 when its rate
// differs or the buffer is off.
int64_t AudioBufferBytesFor(KAudioBuffer2* b, const K_AUD_PROPS* wanted, int64_t samples);
// Duration of `samples` (<= 0: all held): double unrounded, int64 rounded;
// 0 when not ready.
double AudioBufferDurationGet(KAudioBuffer2* b, int64_t samples);
int64_t AudioBufferDuration(KAudioBuffer2* b, int64_t samples);
// The time helpers on the buffer's format; 0 when not ready.
int64_t AudioSamplesToTime(KAudioBuffer2* b, int64_t samples);
int64_t AudioTimeToSamples(KAudioBuffer2* b, int64_t time);
int64_t AudioTimeToBytes(KAudioBuffer2* b, int64_t time);

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

// A channel's samples from a sample offset (outside the channels: silence
// that absorbs writes).
BYTE* AudioBufferChannelData(KAudioBuffer2* b, int channel, int64_t sampleOffset);
// Pointer tables at a sample offset: consecutive channels, or a list text.
BYTE** AudioBufferPtrTable(KAudioBuffer2* b, int64_t sampleOffset, int first = 0, int count = -1);
BYTE** AudioBufferPtrsByList(KAudioBuffer2* b, const OLECHAR* text, int* count, int64_t sampleOffset);

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// Empties audio, calculator and marks; `full` also forgets the format, the
// resamplers and the channels (storage kept).
void AudioBufferReset(KAudioBuffer2* b, bool full);
// Reset, then frees the storage; a format that still has channels gets
// that many empty ones.
void AudioBufferRelease(KAudioBuffer2* b, bool full);
inline void AudioBufferFree(KAudioBuffer2* b, bool forgetFormat) { AudioBufferRelease(b, forgetFormat); }

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------

// Marks the end of the held audio (with `clear` every earlier mark is
// cleared first and entries without levels dropped); the position.
int64_t AudioBufferMarkSet(KAudioBuffer2* b, bool clear);
// The first mark at or after position 0; -1 when none.
int64_t AudioBufferFirstMark(KAudioBuffer2* b);
// Measures every channel from the most recent mark to the end and records
// the levels at the end position (replacing those of an entry there).
// Samples held.
int64_t AudioBufferLevelsSnapshot(KAudioBuffer2* b);
// The most recent level record (empty when none).
std::shared_ptr<RMS_DATA> AudioBufferLevelsGet(KAudioBuffer2* b);

// ---------------------------------------------------------------------------
// Sample counts of frames
// ---------------------------------------------------------------------------

// samples of `duration` 100-ns units plus the carry; the carry keeps the
// remainder (restart clears it first). Bytes of those samples; 0 for rate 0
// or invalid props.
int64_t AudioCalcSamples(KAudioCalc* calc, const K_AUD_PROPS* props, double duration, int64_t* samples,
                         bool restart = false);
// One frame period of a rate (snapped to the standard periods).
int64_t AudioCalcRateSamples(KAudioCalc* calc, const K_AUD_PROPS* props, double rate, int64_t* samples,
                             bool restart = false);
// The frame's span continuing the last end (restarted by a break flag, a
// jump back or a gap above maxGap when that is > 0; a span of 1 ms or less
// counts as 333,667).
int64_t AudioCalcFrameSamples(KAudioCalc* calc, const K_AUD_PROPS* props, const K_TIME* time, int64_t* samples,
                              int64_t maxGap = 0);
// Adds the duration of n samples (100-ns units, unrounded) to the counter's
// running time, its carry (absorbing short shortfalls), and returns the new
// running time; a counter without a valid format's rate is left alone (0
// for no counter).
double AudioDurationAdd(KAudioCalc* calc, const K_AUD_PROPS* props, int64_t samples);

// Fills a frame's audio with the samples of one frame: the frame's props
// merged over the buffer's (the buffer converted to them); wanted 0 or -1:
// from the frame's time (or its video rate, 25 when unset), else |wanted|
// with the calculator restarted; delivers min(count, held), or the full
// count (zero-padded) for a negative wanted. With `discard` the delivered
// samples are dropped. Samples delivered, or a negative HRESULT.
int64_t AudioBufferFillFrame(KAudioBuffer2* b, IUnknown* frame, int64_t wanted, bool discard);

// ---------------------------------------------------------------------------
// The operations of the packer's audio path under their names
// ---------------------------------------------------------------------------

// bytes / the channels' sample size (the bytes themselves while no format).
inline int64_t AudioBufferBytesToSamples(KAudioBuffer2* b, int64_t bytes) {
  const int size = b ? b->sampleBytes.load(std::memory_order_acquire) : 0;
  return size > 0 ? bytes / size : bytes;
}
// Bytes held per channel.
inline int64_t AudioBufferHeldBytes(KAudioBuffer2* b) { return AudioBufferChannelBytes(b, AudioBufferSamplesGet(b)); }
inline int AudioBufferChannelsCount(KAudioBuffer2* b) { return b ? b->channels.GetChannelsCount() : 0; }
inline int64_t AudioBufferSamplesToTime(KAudioBuffer2* b, int64_t n) { return AudioSamplesToTime(b, n); }
inline double AudioBufferSamplesToTimeExact(KAudioBuffer2* b, int64_t n) {
  return AudioBufferIsReady(b) ? static_cast<double>(n) * 1e7 / b->format.nSamplesPerSec : 0.0;
}
inline int64_t AudioBufferTimeToSamples(KAudioBuffer2* b, int64_t t) { return AudioTimeToSamples(b, t); }
inline int64_t AudioBufferTimeToBytes(KAudioBuffer2* b, int64_t t) { return AudioTimeToBytes(b, t); }
inline int64_t AudioBufferDurationOf(KAudioBuffer2* b, int64_t n) { return AudioBufferDuration(b, n); }
// n samples in the buffer's own format into `out`.
inline int64_t AudioBufferReadTo(KAudioBuffer2* b, int64_t n, void* out) {
  return b ? AudioBufferGetConverted(b, &b->format, out, n) : 0;
}
inline int64_t AudioBufferReadToBlock(KAudioBuffer2* b, const K_AUD_PROPS* format, int64_t n, void** out) {
  return AudioBufferReadInto(b, format, out, n);
}
inline int64_t AudioBufferWriteToFrame(KAudioBuffer2* b, IUnknown* frame, int64_t request, bool remove) {
  return AudioBufferFillFrame(b, frame, request, remove);
}
inline int64_t AudioBufferLevelsUpdate(KAudioBuffer2* b) { return AudioBufferLevelsSnapshot(b); }
// The running total of the packer's time buffer: unset at 2^31.
inline bool AudioBufferTotalIsSet(const KAudioBufferTime* b) {
  return b && static_cast<int64_t>(b->extra < 0 ? b->extra - 0.5 : b->extra + 0.5) != 2147483648LL;
}
// Discards n samples (all for n < 0); with the total set, the duration of
// what went is added to it. The samples discarded.
int64_t AudioBufferDiscardCounted(KAudioBufferTime* b, int64_t n, int64_t* remaining = nullptr);
// The reset that keeps the format; the total unset.
void AudioBufferClear(KAudioBufferTime* b);

// Channel-buffer operations under their names.
inline void CopyChannels(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst,
                         int64_t byteCap) {
  ChannelsBufferCopyRange(src, dst, count, firstSrc, firstDst, byteCap);
}
inline void ChannelsToFloat(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst) {
  ChannelsBuffer16To32f(src, dst, count, firstSrc, firstDst);
}
inline void ChannelsTo16(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst) {
  ChannelsBuffer32fTo16(src, dst, count, firstSrc, firstDst);
}
inline BYTE** ChannelsBufferAllocLocked(KChannelsBuffer* b, int64_t byteOffset, int first, int count) {
  return ChannelsBufferPtrTable(b, byteOffset, first, count);
}
inline HRESULT ChannelsCountSet(KChannelsBuffer* b, int count) { return SetChannelsCount(b, count); }
inline bool DownMix(KChannelsBuffer* b, int target, bool isFloat) { return ChannelsBufferMixDown(b, target, isFloat); }

// Sample layouts between streams and channel blocks in the buffers'
// representation (rep16: 16-bit integers, else floats of full scale 1.0;
// 16-bit samples are x 2^-15 as floats on every path).
void InterleavedToPlanar(const K_AUD_PROPS& format, const BYTE* stream, size_t samples, BYTE* const* planes, bool rep16);
void PlanarToInterleaved(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t samples,
                         BYTE* stream, bool rep16);
// Channel i of the blocks to channel i of `output` in `format`'s sample
// type, at output + i x max(samples x sample bytes, minimumStride).
void PlanarToPlanar(const K_AUD_PROPS& format, const BYTE* const* planes, int channels, size_t samples, BYTE* output,
                    int64_t minimumStride, bool rep16);

