// KCaptureQZ2: one input of a Tellwick device as a capture line of the
// device framework. Capture_Start opens a video and an audio read channel
// of the input and runs the capture threads: in the embedded-audio modes
// one thread takes the video and audio buffer of each event together; in
// the analogue-audio modes an audio thread moves every audio block into a
// buffer and a video thread makes frames that take their audio from it.
//
// The library's buffers are the client's only until the card refills them
// (docs/tellwick.md): each buffer is copied within its time, its record
// read before and after the copy, and a buffer the card has begun to
// refill, one older than the last taken, or a second field that does not
// follow its first by one field is a dropped frame (counted in
// "stat::frames_dropped"), never a torn or mixed one. No pointer into the
// library's memory is kept past the next wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <devices/contract.h>
#include <runtime/thread.h>

#include "diagnostics.h"
#include "qzlibrary.h"

namespace qz {

class CQzInput : public CQzChannel {
 protected:
  using CQzChannel::CQzChannel;
};

// The video read channel of an input (init and memory in the constructor;
// throws QzError).
class CQzInputVideo : public CQzInput {
 public:
  CQzInputVideo(std::shared_ptr<CQZDevice> device, const QzVideoChannelSettings& settings, const char* name);
  QzVideoChannelSettings settings;
};

class CQzInputAudio : public CQzInput {
 public:
  CQzInputAudio(std::shared_ptr<CQZDevice> device, const QzAudioChannelSettings& settings);
  QzAudioChannelSettings settings;
};

// Bytes of video memory a frame of these props needs (0 for none): the
// planar 4:2:0 formats and Y422, Y444 hold 3/2 of the first plane.
int64_t VideoBufferSizeGet(const K_VID_PROPS* props, bool recompute);

// The input modes of "line-in" an input offers, in order (values and their
// display texts).
void QzInputModes(const QzInputInfo& info, std::vector<std::u16string>* values, std::vector<std::u16string>* texts);

class KCaptureQZ2 : public KCaptureBase<KCaptureQZ2> {
 public:
  KCaptureQZ2(int device, int input);
  ~KCaptureQZ2() override;

  int Capture_IsBusy() override;
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;

  int DeviceIndex() const { return device_; }
  int InputIndex() const { return input_; }
  // The mode flags "line-in" chose.
  bool AnalogueAudio() const { return analogueAudio_.load(std::memory_order_acquire); }
  bool AnalogueVideo() const { return analogueVideo_.load(std::memory_order_acquire); }

 private:
  // Applies "line-in" to the flags; restarts a running capture with them.
  void LineInApply(const OLECHAR* value);
  // Capture_Start's format: the wanted one, or the input's (probed), or the
  // default.
  K_VID_PROPS FormatChoose(const K_AV_PROPS* wanted);
  void ChannelsDrop();

  // The threads (capture.cpp).
  // Runs `Run` in the multithreaded apartment with a 1 ms timer resolution.
  template <void (KCaptureQZ2::*Run)()>
  static unsigned __stdcall ThreadProc(void* self);
  void RunThread();
  void AudioThread();
  void VideoThread();
  // Stamps the frame's time and timecode and hands it to the callback.
  HRESULT QzFrameDeliver(IKXFrame* frame, const QzVideoStandard& row, int64_t* counter);
  void ThreadPriorityFollow(int* applied);
  // A wait that timed out: the standard at the input is read, and another
  // one restarts the capture with it (off this thread).
  void FormatFollow(const QzVideoStandard& row);
  // Counts a frame the capture came too late for ("stat::frames_dropped").
  void Dropped();
  void RecorderPush(const uint8_t* bytes, size_t count);

  const int device_;
  const int input_;
  CoreRef core_;
  std::shared_ptr<CQZDevice> opened_;
  CComPtr<IKXFactory> factory_;
  std::unique_ptr<CQzInputVideo> video_;
  std::unique_ptr<CQzInputAudio> audio_;
  CSimpleThreadBase<KCaptureQZ2> single_;
  CSimpleThreadBase<KCaptureQZ2> audioThread_;
  CSimpleThreadBase<KCaptureQZ2> videoThread_;
  DebugLog* log_ = nullptr;
  std::mutex recorderLock_;
  std::shared_ptr<CWaveRecorder> recorder_;
  CAutoCritSec audioLock_;
  CComPtr<KAudioBuffer2> audioBuffer_;
  std::atomic<bool> analogueAudio_{false};
  std::atomic<bool> analogueVideo_{false};
  std::atomic<bool> audioEnabled_{true};
  // What the threads of one run read: set by Capture_Start before they
  // start, untouched until Capture_Stop has ended them (the threads take
  // no lock of the line, so a stop may wait for them under it).
  void* runOwner_ = nullptr;
  CaptureFrameCallback runCallback_ = nullptr;
  XMLParse::XMLNodePtr runProps_;
  K_AV_PROPS runFormat_{};
  std::atomic<bool> forceFormat_{false};     // the next frame tells its format (after a restart for a new standard)
  std::atomic<bool> restartPending_{false};  // a restart for a new standard is on its way
};

}  // namespace qz
