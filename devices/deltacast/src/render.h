// KXRendererDC: one transmit channel of a DELTACAST board as an output line
// of the device framework. Render_Start (the framework's call before the
// first frame, the open of the channel) sets the board up for the frame's
// format (bypass relays, genlock or the keyer, buffering, 10-bit output,
// colorimetry) and starts the transmit stream; Render_FramePut fills one
// card slot per frame with the picture, the second eye of full 3D formats,
// 16 channels of embedded audio, the timecode, captions and ancillary
// packets, and hands it to the card.
#pragma once

#include <cstdint>
#include <string>

#include <deltacast/vhd.h>
#include <devices/contract.h>

#include "cardio.h"
#include "ipconfig.h"

namespace dc {

class KXRendererDC : public KRenderBase<KXRendererDC> {
 public:
  KXRendererDC(const std::u16string& name, ULONG boardIndex, int txIndex, XMLParse::XMLNodePtr props, ULONG boardType);
  ~KXRendererDC() override;

  void IpSetupSet(const Ip2110Setup& setup) { ip_ = setup; }

  int Render_IsBusy() override { return 0; }
  bool Render_EnumFormats(int index, K_VID_PROPS* out) override;
  bool Render_EnumFormats(int index, K_AUD_PROPS* out) override;
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return S_OK; }
  // The framework's open before a frame while the channel is not started:
  // the device open of the channel for the frame's format.
  HRESULT Render_Start(const K_AV_PROPS* format, IKXFrame* frame) { return Render_DeviceOpen(format, frame); }

  HRESULT Render_DeviceOpen(const K_AV_PROPS* format, IKXFrame* frame);
  static bool Render_FormatCheck(const K_VID_PROPS& format);

  int KeyingMode() const { return keyingMode_; }
  int KeySource() const { return keySource_; }

 private:
  HRESULT St2110TransmitOpen();
  HRESULT KeyerRouteSet(int mode, int audio, ULONG divisor, ULONG standard);
  void BypassRelaysSet();
  void GenlockWait(ULONG mask, int limitMs);
  void ClockDivisorSet(ULONG divisor);
  int GenlockId();
  HRESULT FillSlot(IKXFrame* frame, bool reopened);
  void CaptionsInsert(HANDLE slot, IKXFrame* frame);
  void AncLinesInsert(HANDLE slot, IKXFrame* frame);
  void CdpInsert(HANDLE slot, const uint8_t* cdp, size_t bytes);
  int AncPacketInsert(HANDLE slot, uint8_t did, int second, const uint8_t* data, size_t length, int line, int count);
  void Count(const OLECHAR* name);
  std::u16string Prop(const OLECHAR* name, bool* found = nullptr);

  const ULONG boardIndex_;
  const int tx_;
  const ULONG boardType_;
  XMLParse::XMLNodePtr tree_;  // the object's property root
  int keyingMode_ = -1;
  int keySource_ = 0;
  HANDLE board_ = nullptr;
  HANDLE stream_ = nullptr;
  ULONG standard_ = 49;
  ULONG divisor_ = 0;
  bool dualStream_ = false;
  int lockedVideo_ = 1;
  uint16_t cdpCounter_ = 0;
  AudioExtractState audio_;
  Ip2110Setup ip_{};
};

}  // namespace dc
