// The audio part of the A/V packer: one audio buffer per packer (the audio
// core's KAudioBuffer2, in the format of the input, what it held converted
// on a format change), kept between a minimum and a maximum duration, that
// gives each output frame exactly its slot's samples (a carried remainder,
// so 1601/1602 alternate at 29.97 and 48 kHz) or silence when audio is late.
// While the packer has no video period every block leaves at once as an
// audio-only frame. The input is measured: intervals, sample rate, the
// difference between the sample count and the clock, and the jitter of each
// block's time against the buffer's time line.
//
// KAudioFill<T> is the base of its packer T, which gives it
//   bool HasPeriod();                  (the packer's queue lock, taken before ours)
//   int64_t ClockNow() const;          (the packer clock, 100-ns units)
//   void OutputDeliver(IKXFrame*, int64_t position, const OLECHAR* text);
//   IXMLNode* StatNode() const;        (where "stat::packer.audio_*" go)
//
// Threads: producers (the pins) put and wait for room; the packer's output
// thread fills, skips and clears and waits for enough audio (at most 1 ms a
// frame); the state-change thread resets and sets the limits. One
// reader/writer lock; waits happen outside it, on three manual-reset events
// (enough, room, abort), each thread on its own (no shared wait clock, whose
// one timer two waiting threads would re-arm for each other). This part
// never takes the packer's queue lock.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include <atlbase.h>
#include <audio/audiobuffer.h>
#include <runtime/average.h>
#include <runtime/clock.h>
#include <typelib/frames.h>

template <class T>
class KAudioFill {
 public:
  static constexpr int64_t kTimeUnset = INT64_MIN;

  KAudioFill();
  ~KAudioFill();
  KAudioFill(const KAudioFill&) = delete;
  KAudioFill& operator=(const KAudioFill&) = delete;

  // One interleaved block (time unset: the packer clock now, taken as the
  // block's end). wait: > 0 waits up to that long for room and goes on,
  // < 0 fails with HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0 does not wait.
  HRESULT PutAudioInterleaved(int64_t wait, const K_AUD_PROPS& format, const BYTE* data, int32_t bytes, int64_t time);
  // data: one pointer for interleaved audio, one per channel for planar
  // (bytes then per channel, in the buffer's representation).
  HRESULT PutAudio(int64_t wait, const K_AUD_PROPS& format, const BYTE* const* data, int32_t bytes, bool interleaved,
                   int64_t time);
  // Gives `frame` its slot's samples; false without a buffer or when the
  // frame got silence (not enough audio within 1 ms).
  bool FillFrame(bool first, IKXFrame* frame, bool consume);
  // Drops up to `count` whole periods of buffered audio; the number dropped
  // (count without a buffer).
  int SkipFrames(int count, int64_t period);
  // Minimum and maximum fill in 100-ns units (maximum 0: none).
  void BufferLimitsSet(int64_t minimum, int64_t maximum);
  // The buffered duration once the minimum was reached (else 0).
  int64_t BufferedTime();
  bool HasBuffer();
  int64_t StartTimeGet();
  // The input ended (the end of its stream): the output frames take what is
  // left, the last one padded with silence, instead of waiting for more.
  // The next block clears it.
  void InputEnded();
  // Whether the first output frame trims the buffer to the minimum plus one
  // frame (on by default; off for a file, whose audio ahead of the first
  // slot is content, not latency).
  void FirstFrameAlignSet(bool align);
  // Empties the buffer, keeping it.
  void Clear();
  // Releases the buffer (the next put makes a new one), removes the audio
  // statistics and ends every wait with E_ABORT.
  void Reset();

  // The process-wide factory's KXFrameCreateFromMem (E_UNEXPECTED without a
  // factory or a frame).
  static HRESULT FrameFromMemCreate(const K_AV_PROPS& format, const BYTE* video, int64_t samples, const BYTE* audio,
                                    CComPtr<IKXFrame>& frame, const OLECHAR* properties);

 private:
  T* Packer() { return static_cast<T*>(this); }
  int64_t BufferedLocked();
  int64_t FlushLocked(int64_t samples);
  void LevelEventsLocked();
  int64_t FrameSamples(IKXFrame* frame, K_AUD_PROPS* output);
  int64_t FirstFrameAlign(int64_t duration);
  HRESULT TakeAudio(int64_t wait, const K_AUD_PROPS& format, int64_t request, IKXFrame* frame, bool consume);
  void AudioOnlyDeliverLocked();
  void StatAdd(const OLECHAR* name, int64_t n);
  void StatAddDouble(const OLECHAR* name, double value);
  void StatDouble(const OLECHAR* name, double value);
  void StatText(const OLECHAR* name, const KAverageCalc& window, bool withFps);

  std::shared_mutex m_lock;
  CComPtr<KAudioBuffer2> m_buffer;
  HANDLE m_enough = nullptr;  // set while the buffered duration reached the minimum
  HANDLE m_room = nullptr;    // set while it is below the maximum
  HANDLE m_abort = nullptr;   // set by Reset
  KAudioCalc m_frameCalc;     // samples of each output frame
  int64_t m_minimum = 0;
  int64_t m_maximum = 0;
  KAverageTime m_inputStats{30};
  KRateCalculator m_rateMeter{512, 0, 8};
  KAverageCalc m_clockDiff{256};
  int64_t m_samplePos = 0;
  int64_t m_startTime = kTimeUnset;
  KAverageCalc m_jitter{64};
  bool m_ended = false;       // InputEnded until the next block
  bool m_alignFirst = true;
};
