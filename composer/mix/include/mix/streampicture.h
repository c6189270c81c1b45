// The picture part of a composer stream: the one-frame slot between the
// stream's sender and the mix cycle's upload.
//
// The sender's thread hands a frame over (HandOver) and waits until the
// slot is free: a file-like stream without limit, so it is slowed to the
// composer's pace and loses nothing; a live stream at most one frame
// period, after which its frame is dropped and counted. The draw thread
// takes the frame (Take), which frees the slot. Stop (a flush, a stop, a
// removal) and End wake both sides; a break frame ends a flush.
//
// Events: slot free, flush and end are manual-reset; frame ready is set
// when a frame enters the slot (and by stop and end, so a waiting upload
// returns) and reset by Take. The lock is a leaf lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include <atlbase.h>

#include <runtime/synchro.h>
#include <typelib/internal.h>

namespace mix {

class StreamPicture {
 public:
  StreamPicture();
  ~StreamPicture();
  StreamPicture(const StreamPicture&) = delete;
  StreamPicture& operator=(const StreamPicture&) = delete;

  // 0 when the frame went into the slot, 1 when it was dropped (no video,
  // a flush or end, or a live frame that found the slot taken for
  // `liveWaitMs`); E_POINTER for no frame.
  HRESULT HandOver(IKFrame_I* frame, bool live, DWORD liveWaitMs);
  // The frame in the slot (null when empty); the slot is free again.
  CComPtr<IKFrame_I> Take();
  // Flush or stop: waiters return, the slot's frame is let go.
  void Stop();
  // End of the stream: waiters return.
  void End();

  HANDLE FrameReadyEvent() const { return ready_; }
  // Flushed, stopped or ended: nothing is to be waited for.
  bool Halted() const {
    return WaitForSingleObject(flush_, 0) == WAIT_OBJECT_0 || WaitForSingleObject(end_, 0) == WAIT_OBJECT_0;
  }
  bool HadFrame() const { return hadFrame_.load(std::memory_order_acquire); }
  // Whether the last frame handed over was neither live nor from the
  // network (the upload waits for such streams).
  bool FileFeed() const { return fileFeed_.load(std::memory_order_acquire); }
  int64_t DroppedGet() const { return dropped_.load(std::memory_order_acquire); }
  int64_t TakenGet() const { return taken_.load(std::memory_order_acquire); }

 private:
  CAutoCritSec lock_;
  HANDLE slotFree_ = nullptr;
  HANDLE flush_ = nullptr;
  HANDLE end_ = nullptr;
  HANDLE ready_ = nullptr;
  CComPtr<IKFrame_I> slot_;
  std::atomic<bool> hadFrame_{false};
  std::atomic<bool> fileFeed_{false};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> taken_{0};
};

}  // namespace mix
