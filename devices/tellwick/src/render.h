// KRenderQZ2: one output of a Tellwick device as a playout line of the
// device framework. It publishes its output properties and "line-out",
// opens the card's video and audio write channels for a format, and its
// playout thread copies the queued frames into their memory: each frame's
// picture at video event A (or into the slot the status names at event B),
// its audio into the half the card has just played.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <atlbase.h>

#include <devices/contract.h>
#include <runtime/thread.h>

#include "props.h"
#include "qzlibrary.h"

namespace qz {

class CQzOutput : public CQzChannel {
 public:
  // The channel's memory zeroed before it stops.
  ~CQzOutput() override;
  // qzStart, then the whole memory zeroed (the card starts from it).
  void Start() override;

 protected:
  using CQzChannel::CQzChannel;
  void MemoryZero();
};

class CQzOutputVideo : public CQzOutput {
 public:
  CQzOutputVideo(std::shared_ptr<CQZDevice> device, tellwick::QzVideoOutputProps& props);
};

class CQzOutputAudio : public CQzOutput {
 public:
  CQzOutputAudio(std::shared_ptr<CQZDevice> device, tellwick::QzAudioOutputProps& props);
};

// The frames between Render_FramePut and the playout thread: the video
// side and the audio side each take them in order at their own pace; a
// frame goes when both have taken it. At most 10 are held: a frame that
// finds 10 is dropped (counted by the caller).
class OutputFrameQueue {
 public:
  static constexpr size_t kLimit = 10;
  // S_OK queued, S_FALSE dropped (10 held), E_OUTOFMEMORY.
  HRESULT Push(IKXFrame* frame);
  // The next frame of a side (video 0, audio 1), or null.
  CComPtr<IKXFrame> Next(int side);
  size_t Size();
  void Clear();

 private:
  void Trim();
  std::mutex lock_;
  std::deque<CComPtr<IKXFrame>> frames_;
  int cursor_[2] = {0, 0};
};

class KRenderQZ2 : public KRenderBase<KRenderQZ2> {
 public:
  // The device of (device index, output index), named "%S-%i-%i" (both
  // counted from 1); with a property root its child node of the output's
  // name holds "DeviceName" and "DeviceIndex". E_POINTER, 0x80070585 for
  // indexes outside the device, E_NOTIMPL for a device type other than 4
  // and 3333.
  static HRESULT Create(int device, int output, XMLParse::XMLNodePtr root, KRenderQZ2** out);
  ~KRenderQZ2() override;

  int Render_IsBusy() override;
  bool Render_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Render_IsFormatSupported(const K_AUD_PROPS* audio) override;
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr root) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return 0; }
  // Creates and starts the channels for a format (the framework's form
  // takes the first frame too).
  HRESULT Render_Start(const K_AV_PROPS* props);
  HRESULT Render_Start(const K_AV_PROPS* props, IKXFrame*) { return Render_Start(props); }
  HRESULT Render_Stop();
  // The state into an out-parameter (when given); 0.
  HRESULT StateGet(LONG* state);

  int DeviceIndex() const { return device_; }
  int OutputIndex() const { return output_; }
  bool LineOutAnalogueAudio() const { return analogueAudio_.load(std::memory_order_acquire); }
  bool LineOutAnalogueVideo() const { return analogueVideo_.load(std::memory_order_acquire); }
  // The lists (tests read the records the channels get).
  tellwick::QzVideoOutputProps* VideoProps() { return videoProps_.get(); }
  tellwick::QzAudioOutputProps* AudioProps() { return audioProps_.get(); }
  size_t QueuedFrames() { return queue_.Size(); }

 private:
  KRenderQZ2(int device, int output);
  static unsigned __stdcall ThreadProc(void* self);
  HRESULT RunThread();
  // The audio half `half` of the memory filled from the audio side's
  // frames (what a frame has beyond the half goes to the next one).
  void AudioHalfFill(const QzChannelMemory& m, int half);
  void Count(const OLECHAR* name);

  const int device_;
  const int output_;
  CSimpleThreadBase<KRenderQZ2> thread_;
  CoreRef core_;
  std::shared_ptr<CQZDevice> opened_;
  std::unique_ptr<CQzOutputAudio> audio_;
  std::unique_ptr<CQzOutputVideo> video_;
  OutputFrameQueue queue_;
  std::atomic<bool> analogueAudio_{false};
  std::atomic<bool> analogueVideo_{false};
  std::unique_ptr<tellwick::QzVideoOutputProps> videoProps_;
  std::unique_ptr<tellwick::QzAudioOutputProps> audioProps_;
  XMLParse::XMLNodePtr root_;
  HANDLE consumed_ = nullptr;  // manual reset: the video side took a frame
  // The playout thread's audio carry: what the last frame taken for audio
  // had beyond the half it filled.
  std::vector<uint8_t> carry_;
};

}  // namespace qz
