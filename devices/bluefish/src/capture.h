// KCaptureBF: one input channel of a Bluefish444 card as a capture line of
// the device framework. Capture_Open binds a card handle and sets the input
// up; Capture_Start takes the channel's cross-process lock, reads the
// input's video mode and runs the capture thread (BFCaptureThread): each
// pass takes the newest buffer the card filled, reads its HANC (embedded
// audio and timecode), VANC and picture by transfer into the thread's own
// buffers, decodes the audio, makes a frame of them (the frame owns its
// picture: the card buffer is the card's again at the next pass) with its
// times, timecode, captions and ancillary lines, and hands it to the
// framework's callback.
#pragma once

#include <atomic>
#include <string>

#include <atlbase.h>

#include <bluefish/bfc.h>
#include <devices/contract.h>
#include <runtime/thread.h>

#include "bflock.h"

namespace bf {

class KCaptureBF : public KCaptureBase<KCaptureBF> {
 public:
  KCaptureBF(const std::u16string& name, int cardIndex, int channel, int cardType, XMLParse::XMLNodePtr props,
             const std::u16string& lockId);
  ~KCaptureBF() override;

  int Capture_IsBusy() override;
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Capture_EnumFormats(AudioFormatList& list) override;
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;

  int CardIndex() const { return cardIndex_; }
  int Channel() const { return channel_; }
  const std::u16string& LockId() const { return lockId_; }

 private:
  static unsigned __stdcall ThreadProcedure(void* self);
  void CaptureRun();
  // The next pass starts at once (unless a stop cleared the run flag).
  void Rearm() { thread_.ThreadSignal(nullptr, -1); }
  // An input sync that failed (a removed card) waits a frame period, or
  // until a stop.
  void SyncFailedWait();
  HRESULT InputChannelInit(bool stopCapture, bool multiLink);
  HRESULT CloseLocked();

  const int cardIndex_;
  const int channel_;
  const int cardType_;
  const std::u16string lockId_;
  BfcHandle handle_ = nullptr;
  bool attached_ = false;
  uint32_t memoryFormat_ = kBfcMemoryCbYCrY;
  uint32_t videoMode_ = kBfcModeInvalid;
  CComPtr<BFLocker> locker_;
  std::atomic<bool> audioEnabled_{true};
  // What a start hands the thread (written before the thread starts, read
  // by the thread only: it never takes the device lock, which a stop holds
  // while it waits for the thread).
  struct Run {
    XMLParse::XMLNodePtr props;
    K_AV_PROPS format{};
    void* owner = nullptr;
    CaptureFrameCallback callback = nullptr;
  } run_;
  CSimpleThreadBase<KCaptureBF> thread_;
};

}  // namespace bf
