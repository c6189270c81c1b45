// KCaptureMW: one Magewell capture channel as a capture line of the device
// framework. Open attaches the channel and publishes its inputs ("line-in",
// "audio-in"); start applies the chosen inputs and runs a video thread (and,
// while an audio input is chosen, an audio thread) driven by the capture
// library's notifications. Each buffered frame is captured by the card
// into a new frame, stamped on a continuous time line, given the audio of
// its span and handed to the framework's callback.
#pragma once

#include <cstdint>
#include <vector>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <devices/contract.h>
#include <magewell/mwcapture.h>
#include <runtime/thread.h>

namespace mw {

// The signal as one record (MagewellVideoSignalQuery).
struct MagewellSignal {
  MWCAP_VIDEO_SIGNAL_STATUS status{};
  MWCAP_VIDEO_BUFFER_INFO buffer{};
  MWCAP_VIDEO_FRAME_INFO frame{};
  MWCAP_INPUT_SPECIFIC_STATUS input{};
};
// The signal state (3 locked; 0 when a query fails); when locked, the
// buffer, the newest full frame's and the input's information too.
int MagewellVideoSignalQuery(HCHANNEL channel, MagewellSignal* out);

class KCaptureMW : public KCaptureBase<KCaptureMW> {
 public:
  KCaptureMW();
  ~KCaptureMW() override;

  // The channel's record as the enumeration read it.
  void ChannelInfoSet(const MWCAP_CHANNEL_INFO& info) { info_ = info; }
  const MWCAP_CHANNEL_INFO& ChannelInfo() const { return info_; }

  int Capture_IsBusy() override { return 0; }
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;

  // The inputs as choice properties of `props` (at open).
  void InputsDeclare(XMLParse::CoXMLNode* props);
  // The chosen inputs to the card (at start and when they change); 1
  // without an open channel. The audio thread runs only while the line
  // runs (`running`).
  int InputsApply(XMLParse::CoXMLNode* props, bool running);

 private:
  static unsigned __stdcall VideoThreadProc(void* self);
  static unsigned __stdcall AudioThreadProc(void* self);
  void VideoRun();
  void AudioRun();
  // Time state back to unset (signal lost, thread start).
  void TimeReset();
  // The audio of the frame's span into the frame (under the audio lock).
  void AudioAttach(IKXFrame* frame, const K_TIME& time);
  void AudioStopAndForget();

  MWCAP_CHANNEL_INFO info_{};
  HCHANNEL channel_ = nullptr;
  CSimpleThreadBase<KCaptureMW> video_;
  CSimpleThreadBase<KCaptureMW> audio_;
  CAutoCritSec audioLock_;
  CComPtr<KAudioBuffer2> audioBuffer_;
  K_AV_PROPS current_{};  // the last frame's video and the audio attached to it
  int64_t audioMark_ = INT64_MIN;
  KAudioCalc calc_;
  K_AUD_PROPS blockFormat_{};
  std::vector<uint8_t> scratch_;
  // The video thread's time line (its own lock).
  CAutoCritSec timeLock_;
  int64_t offset_ = INT64_MIN;
  K_TIME previous_{};
};

}  // namespace mw
