// KCaptureDC: one receive channel of a DELTACAST board as a capture line of
// the device framework. Capture_Start opens the card's receive stream for
// the board's kind (SDI, HDMI/DisplayPort, ST 2110) and runs a receive loop
// on its own thread: each pass locks the next filled slot, reads its
// timecode, audio, picture and ancillary packets into a new frame (the
// frame owns its picture: nothing of it points into the slot), gives the
// slot back and only then hands the frame to the framework's callback. The
// loops reopen the stream when the signal's standard changes and recover
// from stalls and lost slot buffers.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <atlbase.h>

#include <deltacast/vhd.h>
#include <devices/contract.h>

#include "cardio.h"
#include "ipconfig.h"

namespace dc {

class KCaptureDC : public KCaptureBase<KCaptureDC> {
 public:
  KCaptureDC(ULONG boardType, const std::u16string& name, ULONG boardIndex, int channelIndex);
  ~KCaptureDC() override;

  void IpSetupSet(const Ip2110Setup& setup) { ip_ = setup; }

  int Capture_IsBusy() override { return 0; }
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;

  // What the loops do (public for tests of the tables they follow).
  bool BoardIsDvKind() const;

 private:
  enum class Kind { Sdi, Dv, Ip };
  Kind BoardKind() const;
  HRESULT SdiStreamOpen(const K_AV_PROPS* format, int linkKind);
  HRESULT DvStreamOpen(const K_AV_PROPS& format, int timeoutMs);
  HRESULT DvSignalDetect(K_VID_PROPS* video, ULONG* standard, int timeoutMs);
  HRESULT IpReceiveSetup();
  void StreamClose();
  bool BoardReopen();

  void Run();
  void ReceiveLoopSdi();
  void ReceiveLoopDv();
  void ReceiveLoopIp();
  // Frame delivery of a locked slot; false when the loop must end.
  bool Deliver(HANDLE slot, bool rebuild, bool secondLink, const uint8_t* audio, int audioBytes,
               const K_AUD_PROPS& audioFormat, bool dvAudio, bool anc);
  bool SlotTimecodeRead(HANDLE slot, K_TIME* time);
  // The slot's embedded audio, channels 0 and 1 interleaved (SDI and IP);
  // 13 from the card counts towards a restart.
  void SlotAudioRead(HANDLE slot, ULONG divisor, int* bytes, const uint8_t** data, K_AUD_PROPS* format);
  void AncToFrameData(HANDLE slot, IKXFrame* frame);
  // A wait of one frame period (the loops' pause when nothing is there).
  void PeriodWait();
  bool Running() const { return run_.load(std::memory_order_acquire); }
  void Count(const OLECHAR* name);

  const ULONG boardType_;
  const ULONG boardIndex_;
  const int channel_;
  HANDLE board_ = nullptr;
  HANDLE stream_ = nullptr;
  int requestedFormat_ = eKVF_Disabled;
  std::atomic<bool> streamReady_{false};
  bool segmented_ = false;
  std::atomic<bool> audioEnabled_{true};
  int timecodeSource_ = 0;
  ULONG standard_ = 49;
  ULONG divisor_ = 0;
  int linkKind_ = 0;
  bool firstFrame_ = true;
  int audioErrors_ = 0;
  AudioExtractState audio_;
  CComPtr<KAudioBuffer2> dvAudio_;
  Ip2110Setup ip_{};
  std::thread thread_;
  std::atomic<bool> run_{false};
};

}  // namespace dc
