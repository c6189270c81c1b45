// KCaptureYN: one Yuan device (an entry of the process-wide enumeration)
// as a capture line of the device framework. Open creates the vendor
// device and declares its inputs and picture settings; start runs the
// vendor capture for the selected format (RunDevice) and, while the input
// matches the selection, a frame pump that turns each picture the
// library's previews delivered into a frame, in order, with its span's
// sound; without a matching input the pump makes frames of the base frame
// paced by the rate timer.
//
// The previews' buffers are the library's during the call only: the
// callbacks copy them, under the lock the pump shares, into the device's
// own picture queue and sound buffer, and the pump reads only those.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <devices/contract.h>
#include <runtime/thread.h>
#include <yuan/qcap.h>

#include "ynformats.h"

namespace yuan {

class KCaptureYN : public KCaptureBase<KCaptureYN> {
 public:
  KCaptureYN();
  ~KCaptureYN() override;

  // The devices of the process-wide enumeration (made once, at most 64
  // entries) of a supported type, one per name, in `out`; the count, or
  // E_POINTER without a tree.
  static int EnumDevicesXML(XMLParse::XMLNodePtr props, std::vector<CComPtr<KCaptureYN>>* out);
  static HRESULT CreateObject(int index, int argument, XMLParse::XMLNodePtr props, KCaptureYN** out);

  int Capture_IsBusy() override;
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Capture_EnumFormats(AudioFormatList& list) override;
  bool Capture_EnumFormats(VideoFormatList& list) override { return Capture_EnumVideoFormats(list); }
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;
  // The input video list: the table's rows equal to the input.
  bool Capture_EnumVideoFormats(VideoFormatList& list);

  HRESULT OpenDeviceProps(XMLParse::XMLNodePtr props);
  HRESULT RunDevice(K_AV_PROPS* format);

 private:
  struct InputFormat {
    ULONG width = 0, height = 0;
    BOOL interlaced = FALSE;
    double rate = 0;
    ULONG channels = 0, bits = 0, sampleRate = 0;
  };
  struct Selected {
    ULONG width = 0, height = 0;
    BOOL interlaced = FALSE;
    double rate = 0;
    ULONG sampleRate = 0;
    std::u16string name;
  };

  static QRETURN OnFormatChanged(PVOID, ULONG videoInput, ULONG audioInput, ULONG width, ULONG height, BOOL interlaced,
                                 double rate, ULONG channels, ULONG bits, ULONG sampleRate, PVOID self);
  static QRETURN OnNoSignal(PVOID, ULONG videoInput, ULONG audioInput, PVOID self);
  static QRETURN OnSignalRemoved(PVOID, ULONG videoInput, ULONG audioInput, PVOID self);
  static QRETURN OnVideoPreview(PVOID, double, BYTE* buffer, ULONG bytes, PVOID self);
  static QRETURN OnAudioPreview(PVOID, double, BYTE* buffer, ULONG bytes, PVOID self);
  static unsigned __stdcall RunThread(void* self);
  void Pump();
  void NoSignalShow(PVOID device, const char16_t* what, ULONG videoInput, ULONG audioInput);

  // The delivered format of the vendor device's input now, and the base
  // frame made of it (RunDevice's steps, also taken when a late signal
  // starts the pump); pumpLock_ held.
  void FormatBuild(PVOID handle, K_AV_PROPS* delivered);
  // Starts the pump (pumpLock_ held): the picture queue and sound begin
  // afresh.
  void PumpStartLocked();
  bool MatchVideo() const { return matchVideo_.load(std::memory_order_acquire); }
  bool MatchAudio() const { return matchAudio_.load(std::memory_order_acquire); }
  // A property the framework stored that the device did not take: back to
  // what was applied last.
  void TreeRestore(const char16_t* name, const std::u16string& value);

  int index_ = 0;
  int argument_ = 0;
  ULONG videoInput_ = 2, audioInput_ = 0;
  ULONG deinterlace_ = 0;
  BOOL horizontalMirror_ = FALSE, verticalMirror_ = FALSE;
  ULONG brightness_ = 128, contrast_ = 128, hue_ = 128, saturation_ = 128, sharpness_ = 128;
  ULONG volume_ = 100;
  // The values last applied to the card, by property name.
  AppliedValues applied_;
  std::u16string deviceName_;
  std::u16string vendorName_;
  PVOID handle_ = nullptr;

  // The input as the library reports it (its callbacks), the selection.
  mutable std::mutex formatLock_;
  InputFormat input_;
  Selected selected_;
  std::atomic<bool> matchVideo_{false}, matchAudio_{false};

  // The pump and what it makes frames of.
  std::mutex pumpLock_;  // pump starts and stops, the base frame
  CSimpleThreadBase<KCaptureYN> pump_;
  std::atomic<bool> started_{false};
  CComPtr<IKXFrame> baseFrame_;
  K_AV_PROPS current_{};

  // The device's own copies of the library's buffers.
  std::mutex bufferLock_;
  std::condition_variable bufferCv_;
  std::deque<std::vector<uint8_t>> pictures_;
  std::vector<std::vector<uint8_t>> spare_;
  CComPtr<KAudioBuffer2> sound_;
  K_AUD_PROPS soundFormat_{};
  int64_t picturesDropped_ = 0;
};

}  // namespace yuan
