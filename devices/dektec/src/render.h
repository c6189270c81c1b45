// KRenderDT: one DekTec output port as an output line of the device
// framework. The device keeps the most recent frame in a one-frame slot;
// its matrix callback takes that frame once per output frame and writes
// its picture and audio into row 0's frame. The port opens at the first
// frame's format (525 lines for a frame without a standard) and follows
// the frames' format, restarting its row on a restart thread when it
// changes; the frame that starts a restart plays after it. The port is
// claimed against every other user while the device plays.
//
// Threads: the device lock guards open, close and the restarts; the slot
// has a lock of its own shared with the matrix callback, which takes no
// other. The callback's state (the current format) is changed elsewhere
// only while the matrix is stopped.
#pragma once

#include <atlbase.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <audio/audiobuffer.h>
#include <dektec/dtapi.h>
#include <devices/contract.h>

#include "devstate.h"
#include "ports.h"
#include "restart.h"

namespace dt {

class KRenderDT : public KRenderBase<KRenderDT> {
 public:
  // How long a put waits for the slot to be taken.
  static constexpr DWORD kSlotWaitMs = 1000;

  KRenderDT(const std::u16string& name, int64_t serial, int port, int indexOnCard, XMLParse::XMLNodePtr props);
  ~KRenderDT() override;

  int Render_IsBusy() override { return 0; }
  bool Render_EnumFormats(int index, K_VID_PROPS* out) override;
  HRESULT Render_OnPropsSet(const OLECHAR*, const OLECHAR*) override { return S_OK; }
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return S_OK; }
  K_AV_PROPS* Render_AVPropsGet(K_AV_PROPS* out) override;
  HRESULT Render_Stop();
  // True when the frame plays as it is; otherwise the suggestion (when
  // asked for) is the format to convert it to.
  static bool Render_FormatCheck(const K_AV_PROPS* wanted, K_AV_PROPS* suggestion);
  // Opens the port (claim, I/O standard, row, start) at the start format;
  // S_FALSE when it plays already, 0x80070964 when the port is claimed.
  HRESULT Render_DeviceOpen(K_AV_PROPS* props, XMLParse::XMLNodePtr node);

  // The property node the device holds (its object's).
  XMLParse::XMLNodePtr PropsNodeGet() const { return node_; }
  // Whether the device holds its port's claim.
  bool ClaimHeld();

  // The matrix callback (opaque: the device).
  static void OnMatrixFrame(Dtapi::DtMxData* data, void* opaque);
  void MatrixFrame(Dtapi::DtMxData* data);

 private:
  HRESULT RowSetup();
  void Restart(int value, int subValue);
  void ClaimGiveBack();

  const int64_t serial_;
  const int port_;
  const int indexOnCard_;
  const std::string lockText_;
  XMLParse::XMLNodePtr node_;   // the object's property node
  Dtapi::DtDevice device_;
  Dtapi::DtMxPort mxPort_;
  Dtapi::DtMxProcess matrix_;
  RestartGate restarts_;

  SRWLOCK claimLock_;
  CComPtr<DTLocker> claim_;

  // The one-frame slot.
  std::mutex slotLock_;
  CComPtr<IKXFrame> slot_;
  HANDLE slotFree_;  // manual reset; set whenever the callback looked at the slot

  // The callback's (changed elsewhere only while the matrix is stopped).
  K_AV_PROPS current_{};
  XMLParse::XMLNodePtr stat_;
  std::atomic<bool> restartPending_{false};
  CComPtr<KAudioBuffer2> audio_;

  PublishedFormat published_;  // what the format getters read
};

}  // namespace dt
