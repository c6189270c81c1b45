// The audio inputs of a packer part: one CCoAMInputFile per channel id, a
// time-stamped audio ring that the producers of that channel fill and the
// main channel's thread reads, and the collection CAMMultiInputFile, which
// reads every input for exactly one frame's time span and interleaves
// their channels into one block.
//
// Threads: producers write into their own inputs (blocking while the ring
// is full: the room event); the main channel's thread reads all of them
// (waiting a short while for audio: the data event). The input's lock
// guards its ring and fields; waits happen outside it. The stop event (the
// flush event) releases both sides: a waiting write answers E_ABORT, a
// waiting read E_ABORT. The collection's reader/writer lock guards only the
// list: a read copies the references under the shared lock and reads each
// input without it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <mmreg.h>
#include <vfwmsgs.h>
#include <windows.h>

#include <audio/converter.h>
#include <runtime/autoobj.h>
#include <runtime/blob.h>
#include <runtime/ringbuffer.h>
#include <runtime/synchro.h>
#include <typelib/types.h>


// The wave format of audio props: PCM, or IEEE float for negative bits
// (so that float samples keep their kind through an input); all zero for
// props that fail the strict test.
WAVEFORMATEX AudioInputWaveFormat(const K_AUD_PROPS& props);

// One block of interleaved audio for an input.
struct AudioChunk {
  const BYTE* data = nullptr;
  uint32_t bytes = 0;
  LONGLONG start = 0;  // 100-ns units
  WAVEFORMATEX format{};
  INT32 flags = 0;     // eKFF_Live (0x100): write even when full; eKFF_Net (0x200): place at its time when ahead
};

// The write's result when a wait for room ran out and the rest was forced.
inline constexpr HRESULT kAudioInputTimedOut = 1460;

class CCoAMInputFile : public AutoObjBase<CCoAMInputFile, IUnknown> {
 public:
  static constexpr uint32_t kRingMilliseconds = 3000;
  static constexpr int kConverters = 32;

  // A new input named `name` with one reference. E_POINTER without out.
  static HRESULT Create(const OLECHAR* name, CCoAMInputFile** out);
  ~CCoAMInputFile() override;

  // Writes a chunk: S_FALSE at once while the stop event is set; a format
  // with a zero block align, rate or byte rate: E_INVALIDARG; a block align
  // other than channels x bytes per sample: kAudioFormatNotSupported (both
  // before anything changes); after the end mark only a reset chunk is
  // taken (else ERROR_HANDLE_EOF); a reset chunk empties the ring first
  // (and adopts its format); a chunk of another format without reset:
  // VFW_E_INVALID_MEDIA_TYPE. Waits up to
  // waitMs (INFINITE: without limit) for room, then forces what is left;
  // E_ABORT when the stop event ends the wait. S_OK, or kAudioInputTimedOut
  // when a wait ran out.
  HRESULT AudioInputPut(const AudioChunk& chunk, bool reset, DWORD waitMs);
  // The end mark: a set stop event is reset, the data and room events set.
  void AudioInputEnd();
  // E_INVALIDARG for props failing the strict test; S_FALSE when the ring
  // has that format already; VFW_E_INVALID_MEDIA_TYPE while audio of
  // another format waits; E_OUTOFMEMORY; S_OK.
  HRESULT AudioInputFormatSet(const K_AUD_PROPS* props);
  // Empties the ring; the stop event set (stop) or reset; room set; the
  // time offset 0, the end mark cleared.
  void InputReset(bool stop);
  // The flush of a channel: emptied, the stop event set for a begin and
  // reset for an end, room set, the carried fraction and the end mark 0.
  void InputFlush(bool begin);

  // Reads the audio of `span` (see the packer's documentation): the read
  // block (interleaved, or one part per channel with `planar`), valid until
  // the next read. limitMs: how long to wait for missing audio (0: take
  // what is there); stop: the event that ends the wait (null: the input's
  // stop event); fill: write silence and go on when the wait runs out.
  HRESULT InputRead(const K_TIME* span, BYTE** data, uint32_t* bytes, bool planar, WAVEFORMATEX* formatOut,
                    DWORD limitMs, HANDLE stop, bool fill);
  // InputRead converted to the requested props (their zero fields take the
  // input's own): silence on a time-out when requested.nTrackSplitBits is
  // -1. requested receives the completed props.
  HRESULT InputReadInterleaved(const K_TIME* span, BYTE** data, uint32_t* bytes, K_AUD_PROPS* requested,
                               DWORD limitMs, HANDLE stop);
  // InputRead planar, each channel (at most 32) converted to one channel of
  // the requested rate and bits (0: the input's own). props->nChannels
  // receives the input's channel count; planes[c] and *planeBytes the
  // converted planes (all of one size).
  HRESULT InputReadPlanes(const K_TIME* span, BYTE** planes, uint32_t* planeBytes, K_AUD_PROPS* props,
                          DWORD limitMs, HANDLE stop);

  // The ring's format as props (zero without a format).
  K_AUD_PROPS FormatGet();
  const std::u16string& Name() const { return name_; }
  HANDLE DataEvent() const { return data_; }
  HANDLE SpaceEvent() const { return space_; }
  HANDLE FlushEvent() const { return flush_; }
  int BreakStateGet();
  bool AtEndGet();

 private:
  CCoAMInputFile();
  AudioFormatConverter* Converter(int index);

  std::u16string name_;
  CAutoCritSec lock_;
  CRingBufferEx ring_;
  HANDLE space_ = nullptr;  // room was made
  HANDLE data_ = nullptr;   // audio was written
  HANDLE flush_ = nullptr;  // the input is stopped or flushed
  bool atEnd_ = false;
  int breakState_ = 0;      // 1 after a break chunk (-1 after one that followed an end), 0 once read
  double carry_ = 0;        // 100-ns units left over by the previous read
  double timeOffset_ = 0;
  CBLOBHolder<CHeapAlloc> readBlock_;
  std::unique_ptr<AudioFormatConverter> converters_[kConverters];
  BYTE* planes_[kConverters] = {};
};

// The collection of a packer's inputs, in the order they were made.
class CAMMultiInputFile {
 public:
  CAMMultiInputFile();
  ~CAMMultiInputFile();
  CAMMultiInputFile(const CAMMultiInputFile&) = delete;
  CAMMultiInputFile& operator=(const CAMMultiInputFile&) = delete;

  // The input of a channel (null id = empty id), made when missing and
  // `create` is set; empty otherwise.
  CComPtr<CCoAMInputFile> InputGet(BSTR channel, bool create);
  // The channel's write (made when missing).
  HRESULT MultiInputAudioPut(BSTR channel, const AudioChunk& chunk, bool reset, DWORD waitMs);
  // The end mark of a channel's input; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) without one.
  HRESULT MultiInputEnd(BSTR channel);
  // The flush of a channel's input (ERROR_FILE_NOT_FOUND without one), or
  // of every input for a null channel. S_OK.
  HRESULT MultiInputFlush(BSTR channel, bool begin);
  // The audio of every input for `span` in one interleaved block (the mix
  // block or the one input's read block, valid until the next read); props
  // in: the caller's nTrackSplitBits (-1: a single input fills silence on a
  // time-out); out: the block's format with its split bits.
  HRESULT MultiInputRead(const K_TIME* span, BYTE** data, uint32_t* bytes, K_AUD_PROPS* props, DWORD limitMs,
                         HANDLE stop);
  // The merged format of the inputs (channels summed, highest rate and
  // bits, split bits per input).
  K_AUD_PROPS MultiInputFormatGet();

  // A channel's input format (the input made when missing): 0 set or
  // changed, 1 unchanged, or the input's failure.
  HRESULT PackerInputFormatSet(BSTR channel, const K_AUD_PROPS* props);
  // Removes a channel's input (ERROR_FILE_NOT_FOUND when absent), or every
  // input for a null channel; a removed input is stopped first, so a write
  // that waits on it returns.
  HRESULT PackerInputRemove(BSTR channel);
  int PackerInputCount();
  // The per-input format setting in one call: with a format, the channel's
  // input takes it (PackerInputFormatSet); without one, the channel's input
  // is removed, or every input when no channel is named either
  // (PackerInputRemove).
  HRESULT PackerInputAudioSet(BSTR channel, const K_AUD_PROPS* props) {
    return props ? PackerInputFormatSet(channel, props) : PackerInputRemove(channel);
  }

 private:
  int IndexOf_I(BSTR channel) const;

  CRWSynchroLiteRW lock_;
  std::vector<std::pair<std::u16string, CComPtr<CCoAMInputFile>>> inputs_;
  CBLOBHolder<CHeapAlloc> mix_;
  CBLOBHolder<CHeapAlloc> silence_;
};

// The split-bit reduction of merged formats: for k from 0 to 30, when bits
// k and k + 1 are both set, bit k is cleared (a one-channel input joins the
// group before it).
INT32 TrackSplitBitsReduce(INT32 bits);
