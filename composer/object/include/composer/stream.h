// KComposerStream: the composer's record of one stream (the mixer's state of
// it), kept on the stream item as the named object "mix_stream". The stream
// list and its locks are composer/streamlist.h.
//
// What the record holds and who uses it:
//   - start, pause and stop state (state lock): StreamStart, StreamPauseSet,
//     StreamStop, StreamClose and the three queries;
//   - the audio buffer with its lock, the two gains, the caption queue, the
//     play state, the third flag, the timer and the spare value: the mix
//     cycle's own fields, public for it;
//   - the last frame (its own lock): the mix cycle stores it, the
//     container's frame get reads it (StreamFrameGet).
// The picture part (the uploaded picture and its frame list) joins with the
// mix cycle. Its join points here: PicturePausedEvent() (set while the
// stream is held by a pause, the picture part's paused event) and
// PictureStop() (the picture part's stop: today it signals the two wake
// events, PictureWakeEvents()).
//
// Lock order: the record's state lock before its audio lock; both are leaf
// locks (nothing is called out of the record while they are held). The
// record never takes the composer's stream locks.
#pragma once

#include <atomic>
#include <cstdint>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <mix/streampicture.h>
#include <runtime/autoobj.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <transport/captionqueue.h>
#include <typelib/frames.h>
#include <typelib/objects.h>

namespace composer {

// Record states as StreamStateGet reports them.
inline constexpr int kStreamStopped = 1;
inline constexpr int kStreamPaused = 2;
inline constexpr int kStreamRunning = 3;

// Caption entries a stream keeps for the mix cycle.
inline constexpr int kStreamCaptionLimit = 128;

class KComposerStream : public AutoObjBase<KComposerStream, IUnknown> {
 public:
  KComposerStream();
  ~KComposerStream() override;
  KComposerStream(const KComposerStream&) = delete;
  KComposerStream& operator=(const KComposerStream&) = delete;

  // A new record with one reference for the caller (null when out of memory).
  static CComPtr<KComposerStream> Create();

  // --- state (under the state lock) -----------------------------------------
  void StreamStart();
  // seconds >= 0: hold the stream at that position (already held: waiters of
  // the running event run once); below 0: run.
  void StreamPauseSet(double seconds);
  void StreamStop();
  // `final` true: the stop event is set and the audio emptied (removal,
  // close); false: the stop event is reset (a flush).
  void StreamClose(bool final);

  // --- queries (no lock) --------------------------------------------------------
  // kStreamStopped, kStreamPaused or kStreamRunning; seconds: the pause
  // position while paused, else 0. Either pointer may be null.
  void StreamStateGet(int* state, double* seconds);
  bool StreamIsPaused();
  bool StreamIsStarted() const { return started_.load(std::memory_order_acquire); }
  bool StreamStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // A break frame ends the dropping a stop, end or flush asked for.
  void StreamStopRequestClear() { stopRequested_.store(false, std::memory_order_release); }
  // The end of the stream: frames are dropped until a break frame, a
  // waiting upload returns.
  void StreamEnd();

  // --- frames -----------------------------------------------------------------
  // The mix cycle keeps the stream's newest frame here.
  void LastFrameSet(IKFrame* frame);
  // A copy of the last frame in the pixel format named by "pixel_format" of
  // the attribute list `param` (default ARGB32), made by the process-wide
  // frame factory. HRESULT_FROM_WIN32(ERROR_EMPTY) before the first frame.
  HRESULT StreamFrameGet(IKFrame** frame, const OLECHAR* param);

  // --- events the mix cycle waits on ------------------------------------------
  HANDLE RunningEvent() const { return running_; }  // manual reset; reset while paused
  HANDLE StopEvent() const { return stop_; }        // manual reset; set on stop and close
  HANDLE TimerGet() const { return timer_; }        // manual-reset waitable timer
  HANDLE PicturePausedEvent() const { return picturePaused_; }
  const HANDLE* PictureWakeEvents() const { return pictureWake_; }

  // --- the mix cycle's fields -------------------------------------------------
  CAutoCritSec audioLock;
  KAudioBuffer2 audio;
  double additiveGain = 0;
  double gainSum = 0;
  CaptionQueue captions;  // pushed per accepted frame with kStreamCaptionLimit
  std::atomic<int32_t> playState{0};
  std::atomic<bool> thirdFlag{true};
  std::atomic<int64_t> spare{0};
  // The one-frame slot towards the mix cycle's upload (mix/streampicture.h).
  mix::StreamPicture picture;

 private:
  void PictureStop();

  CAutoCritSec stateLock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<int64_t> pausePosition_{0};  // 100-ns units
  HANDLE running_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE timer_ = nullptr;
  HANDLE picturePaused_ = nullptr;
  HANDLE pictureWake_[2] = {nullptr, nullptr};
  CAtomicPtr<IKFrame> lastFrame_;
};

}  // namespace composer
