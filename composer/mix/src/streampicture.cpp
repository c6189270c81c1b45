// The picture part of a composer stream.
#include "mix/streampicture.h"

#include <runtime/frameaccess.h>

namespace mix {

StreamPicture::StreamPicture() {
  slotFree_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  flush_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  end_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

StreamPicture::~StreamPicture() {
  for (HANDLE h : {slotFree_, flush_, end_, ready_})
    if (h) CloseHandle(h);
}

HRESULT StreamPicture::HandOver(IKFrame_I* frame, bool live, DWORD liveWaitMs) {
  if (!frame) return E_POINTER;
  K_TIME time{};
  frame->FrameTimeGet(&time);
  if (time.eFFlags & eKFF_Break) ResetEvent(flush_);
  K_AV_PROPS av{};
  frame->FrameAVPropsGet(&av);
  INT bytes = 0;
  BYTE* video = nullptr;
  if (av.vidProps.nWidth <= 0 || av.vidProps.nHeight == 0 || av.vidProps.fccType == 0 ||
      FAILED(frame->FrameVideoGetBytes(&bytes, &video)) || !video || bytes <= 0) {
    return S_FALSE;
  }
  fileFeed_.store(!live, std::memory_order_release);
  ResetEvent(end_);
  HANDLE waits[3] = {slotFree_, flush_, end_};
  const DWORD r = WaitForMultipleObjects(3, waits, FALSE, live ? liveWaitMs : INFINITE);
  if (r == WAIT_OBJECT_0) {
    CritSecGuard g(lock_.Section());
    ResetEvent(slotFree_);
    slot_ = frame;
    hadFrame_.store(true, std::memory_order_release);
    SetEvent(ready_);
    return S_OK;
  }
  dropped_.fetch_add(1, std::memory_order_acq_rel);
  return S_FALSE;
}

CComPtr<IKFrame_I> StreamPicture::Take() {
  CComPtr<IKFrame_I> out;
  {
    CritSecGuard g(lock_.Section());
    out.Attach(slot_.Detach());
    ResetEvent(ready_);
    SetEvent(slotFree_);
  }
  if (out) taken_.fetch_add(1, std::memory_order_acq_rel);
  return out;
}

void StreamPicture::Stop() {
  CComPtr<IKFrame_I> gone;
  {
    CritSecGuard g(lock_.Section());
    gone.Attach(slot_.Detach());
    SetEvent(flush_);
    SetEvent(slotFree_);
    SetEvent(ready_);
  }
}

void StreamPicture::End() {
  SetEvent(end_);
  SetEvent(ready_);
}

}  // namespace mix
