// KCaptureDT: one DekTec input port as a capture line of the device
// framework. The device never chooses the video format: row 0 of its
// matrix process runs on the port and the matrix callback follows the
// standard it detects, restarting the row on a restart thread when the
// standard changes. Each matrix frame that holds a picture of the current
// format becomes a new frame (its picture and audio copied during the
// call: the card's buffers are valid only then) handed to the framework's
// callback. Audio is 48 kHz 32-bit PCM of the embedded pairs found.
//
// Threads: open, start, stop and close hold the device lock; the matrix
// callback takes none, and the state it uses (current format, frame
// counter, first-frame flag, the framework's callback) is changed by the
// others only while the matrix is stopped. Restarts take the device lock;
// stop, close and release wait for them without it.
#pragma once

#include <atlbase.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <dektec/dtapi.h>
#include <devices/contract.h>

#include "devstate.h"
#include "restart.h"

namespace dt {

class KCaptureDT : public KCaptureBase<KCaptureDT> {
 public:
  // The audio the device delivers after each start.
  static constexpr int kStartChannels = 4;

  KCaptureDT(const std::u16string& name, int64_t serial, int port, int indexOnCard);
  ~KCaptureDT() override;

  int Capture_IsBusy() override { return 0; }
  bool Capture_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Capture_EnumFormats(AudioFormatList& list) override;
  HRESULT Capture_OnPropsSet(const OLECHAR*, const OLECHAR*) override { return S_OK; }
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;
  K_AV_PROPS* Capture_AVPropsGet(K_AV_PROPS* out) override;

  // The matrix callback (opaque: the device).
  static void OnMatrixFrame(Dtapi::DtMxData* data, void* opaque);
  void MatrixFrame(Dtapi::DtMxData* data);

 private:
  HRESULT RowSetup();
  void Restart(int value, int subValue);

  const int64_t serial_;
  const int port_;
  const int indexOnCard_;
  Dtapi::DtDevice device_;
  Dtapi::DtMxProcess matrix_;
  std::unique_ptr<Dtapi::DtMxPort> mxPort_;
  RestartGate restarts_;

  // The callback's (changed elsewhere only while the matrix is stopped).
  K_AV_PROPS current_{};
  bool firstFrame_ = true;
  uint32_t counter_ = 0;
  int audioLimit_ = kStartChannels;
  CaptureFrameCallback deliver_ = nullptr;
  void* deliverTo_ = nullptr;
  XMLParse::XMLNodePtr stat_;  // the node of the counters
  std::unique_ptr<uint8_t[]> audioBlock_;
  std::unique_ptr<uint8_t[]> audioScratch_;

  PublishedFormat published_;  // what the format getter reads
};

}  // namespace dt
