// KRenderBF: one output channel of a Bluefish444 card as an output line of
// the device framework. Render_Start (the framework's call before a frame
// while the channel is not started, the device open of the channel) claims
// the channel across processes, sets the card up for the frame's format
// (video mode, memory format, routing, multi-link, keying, genlock, bypass
// relays) and starts the playout thread of "renderer_mode": the FIFO loop
// (0) or the frame-store loop (1, the default). Frames reach the thread
// through a one-frame hand-over slot; the thread moves each frame's VANC,
// picture and HANC (audio and timecode) into a card buffer and shows it.
//
// Locks: the line lock serialises open, close and property changes (a
// close waits for the playout thread under it); the playout thread never
// takes it. The slot lock guards the frame waiting for the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <bluefish/bfc.h>
#include <devices/contract.h>
#include <runtime/thread.h>

#include "bflock.h"
#include "bftables.h"

namespace bf {

class KRenderBF : public KRenderBase<KRenderBF> {
 public:
  // The framework's render returns a failed open at once (the frame is not
  // put).
  static constexpr bool kRenderStartFailureReturned = true;

  KRenderBF(const std::u16string& name, int cardIndex, int channel, int cardType, XMLParse::XMLNodePtr props,
            const std::u16string& lockId);
  ~KRenderBF() override;

  int Render_IsBusy() override;
  bool Render_EnumFormats(int index, K_VID_PROPS* out) override;
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return S_OK; }
  HRESULT Render_Stop();
  // The framework's open before a frame: the device open with the object's
  // property node.
  HRESULT Render_Start(const K_AV_PROPS* format, IKXFrame* frame);
  HRESULT Render_DeviceOpen(const K_AV_PROPS* format, XMLParse::XMLNodePtr props);
  // Whether the format plays on this device's card and channel; `out` gets
  // the format, or it with PAL when refused.
  bool Render_FormatCheck(const K_AV_PROPS* format, K_AV_PROPS* out);

  int CardIndex() const { return cardIndex_; }
  int Channel() const { return channel_; }
  int CardType() const { return cardType_; }
  const std::u16string& LockId() const { return lockId_; }
  XMLParse::XMLNodePtr PropsNode();

 private:
  struct Playout;
  HRESULT BFOutputOpen(const K_AV_PROPS& format);
  HRESULT InitOutputChannel(int channel);
  bool RouteMultiLinkOutputChannel(int channel);
  HRESULT BFInternalKeyerSetup(bool keying);
  void BFAutoGenlock();
  void UpdateModeAndFormat();
  HRESULT CloseLocked();

  static unsigned __stdcall ThreadProcedure(void* self);
  void RunThreadFIFO(Playout& p);
  void RunThreadFrameStore(Playout& p);
  // The frame waiting in the slot (null when none); the slot is free again.
  CComPtr<IKXFrame> SlotTake();
  // An output sync (true); one that failed (a removed card, a time-out)
  // waits a frame period, or until a stop, and answers false.
  bool OutputSync(Playout& p);
  int BFHancEncode(Playout& p, const KX_FRAME_INFO& info, const K_TIME& time);
  void AudioComplete(Playout& p, int samples, const KX_FRAME_INFO& info);
  int BFVancBuild(Playout& p, IKXFrame* frame);
  void TimecodePrint(Playout& p, IKXFrame* frame, const K_TIME& time);

  const int cardIndex_;
  const int channel_;
  const int cardType_;
  const std::u16string lockId_;
  BfcHandle handle_ = nullptr;
  uint32_t memoryFormat_ = kBfcMemoryCbYCrY;
  uint32_t videoMode_ = kBfcModeHd1080i50;
  bool keyingActive_ = false;
  int rendererMode_ = 1;
  CComPtr<BFLocker> locker_;
  CAutoCritSec slotLock_;
  HANDLE slotFree_ = nullptr;    // manual reset, set while the slot may take a frame
  HANDLE frameReady_ = nullptr;  // auto reset, set by every put
  CComPtr<IKXFrame> pending_;
  K_AV_PROPS opened_{};
  bool bypassArmed_ = false;
  std::atomic<int> keyingMode_{0};
  BfcSync syncs_[3] = {};
  void* hanc_ = nullptr;
  uint32_t* vanc_ = nullptr;
  uint32_t vancSize_ = 0;
  uint32_t videoWidth_ = 0, videoHeight_ = 0;
  std::atomic<bool> accept_{false};
  XMLParse::XMLNodePtr tree_;  // the output object's property node
  int eraseCountdown_ = 0;     // the playout thread's
  CSimpleThreadBase<KRenderBF> thread_;
};

}  // namespace bf
