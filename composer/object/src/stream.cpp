// KComposerStream: the composer's per-stream record.
#include "composer/stream.h"

#include <cmath>
#include <new>

#include <object/framegrab.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/runtimeobj.h>

namespace composer {

KComposerStream::KComposerStream() {
  running_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  picturePaused_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE& h : pictureWake_) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

KComposerStream::~KComposerStream() {
  lastFrame_.AtomicPtrClear();
  for (HANDLE h : {running_, stop_, timer_, picturePaused_, pictureWake_[0], pictureWake_[1]})
    if (h) CloseHandle(h);
}

CComPtr<KComposerStream> KComposerStream::Create() {
  CComPtr<KComposerStream> record;
  KComposerStream* made = new (std::nothrow) KComposerStream();
  if (made && made->running_ && made->stop_ && made->picturePaused_) record = made;
  else delete made;
  return record;
}

void KComposerStream::StreamStart() {
  CritSecGuard g(stateLock_.Section());
  ResetEvent(stop_);
  stopRequested_.store(false, std::memory_order_release);
  started_.store(true, std::memory_order_release);
}

void KComposerStream::StreamPauseSet(double seconds) {
  CritSecGuard g(stateLock_.Section());
  if (seconds >= 0) {
    if (StreamIsPaused()) PulseEvent(running_);
    else ResetEvent(running_);
    const double units = seconds * 10000000.0;
    pausePosition_.store(std::isfinite(units) ? caldre::runtime::detail::RoundHalfAway(units) : 0,
                         std::memory_order_release);
    SetEvent(picturePaused_);
  } else {
    ResetEvent(picturePaused_);
    SetEvent(running_);
    pausePosition_.store(0, std::memory_order_release);
  }
}

void KComposerStream::StreamStop() {
  {
    CritSecGuard g(stateLock_.Section());
    started_.store(false, std::memory_order_release);
    stopRequested_.store(true, std::memory_order_release);
    SetEvent(stop_);
  }
  PictureStop();
}

void KComposerStream::StreamClose(bool final) {
  {
    CritSecGuard g(stateLock_.Section());
    captions.LockedQueueClear();
    stopRequested_.store(true, std::memory_order_release);
    if (final) {
      SetEvent(stop_);
      CritSecGuard a(audioLock.Section());
      AudioBufferReset(&audio, true);
    } else {
      ResetEvent(stop_);
    }
    int32_t state = playState.load(std::memory_order_acquire);
    while (state < 2 && !playState.compare_exchange_weak(state, 0, std::memory_order_acq_rel)) {
    }
  }
  PictureStop();
}

void KComposerStream::StreamEnd() {
  {
    CritSecGuard g(stateLock_.Section());
    stopRequested_.store(true, std::memory_order_release);
    if (StreamIsPaused()) {
      SetEvent(running_);  // a sender held by the pause returns
      ResetEvent(running_);
    }
  }
  picture.End();
}

void KComposerStream::PictureStop() {
  // The picture part's frame list and pending frame join with the mix
  // cycle; its waiters are woken.
  for (HANDLE h : pictureWake_)
    if (h) SetEvent(h);
  picture.Stop();
}

void KComposerStream::StreamStateGet(int* state, double* seconds) {
  const bool paused = StreamIsPaused();
  const int s = !StreamIsStarted() ? kStreamStopped : (paused ? kStreamPaused : kStreamRunning);
  if (state) *state = s;
  if (seconds)
    *seconds = s == kStreamPaused ? static_cast<double>(pausePosition_.load(std::memory_order_acquire)) / 10000000.0
                                  : 0.0;
}

bool KComposerStream::StreamIsPaused() { return WaitForSingleObject(running_, 0) != WAIT_OBJECT_0; }

void KComposerStream::LastFrameSet(IKFrame* frame) { lastFrame_.AtomicPtrAssign(frame); }

HRESULT KComposerStream::StreamFrameGet(IKFrame** frame, const OLECHAR* param) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  CComPtr<IKFrame> last;
  last.Attach(lastFrame_.AtomicPtrGet());
  if (!last) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  XMLParse::XMLNodePtr node = XMLParse::XMLNodePtrFromText(param ? param : u"", 1);
  const uint32_t fourcc =
      node ? PixelFormatAttributeGet(node.Get(), u"pixel_format", eKXCC_ARGB32) : static_cast<uint32_t>(eKXCC_ARGB32);
  return FrameCloneViaFactory(last, frame, eKFC_Full, static_cast<eKXCC>(fourcc));
}

}  // namespace composer
