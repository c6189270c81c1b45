// KRenderYN: the one device of the Yuan "render" class, a file player. Its
// open parameters name a file ("filename::" and the path); the vendor
// library decodes it and hands over pictures (YV12) and sound, which the
// device keeps (the newest picture, as UYVY; the sound in a queue) and
// writes into every frame put to it: the picture row by row in the frame's
// own pixel format and size, clipped; the frame's own count of samples of
// sound in the frame's audio format, silence when the file has not given
// enough. A frame keeps its format and time: only its bytes change.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <devices/contract.h>
#include <yuan/qcap.h>

#include "ynformats.h"

namespace yuan {

class KRenderYN : public KRenderBase<KRenderYN> {
 public:
  KRenderYN();
  ~KRenderYN() override;

  static HRESULT CreateObject(int index, XMLParse::XMLNodePtr props, KRenderYN** out);
  // The one device "QCAP RENDER" in `out`; the list size.
  static int EnumDevicesXML(XMLParse::XMLNodePtr props, std::vector<CComPtr<KRenderYN>>* out);

  int Render_IsBusy() override { return 0; }
  bool Render_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Render_IsFormatSupported(const K_AUD_PROPS* audio) override;
  bool Render_EnumFormats(int index, K_VID_PROPS* out) override;
  bool Render_EnumFormats(int index, K_AUD_PROPS* out) override;
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return 0; }
  HRESULT Render_Start(const K_AV_PROPS* format, XMLParse::XMLNodePtr props);
  HRESULT Render_Stop();
  LONG Render_StateGet() { return LineStateGet(); }

  // The open parameters (DeviceSet's text).
  void OpenParamsSet(const OLECHAR* text);
  bool FileOpen() const { return file_ != nullptr; }

 private:
  static QRETURN OnVideo(PVOID file, double, BYTE* buffer, ULONG bytes, PVOID self);
  static QRETURN OnAudio(PVOID file, double, BYTE* buffer, ULONG bytes, PVOID self);
  void TreeRestore(const char16_t* name, const std::u16string& value);

  int index_ = 0;
  XMLParse::XMLNodePtr tree_;  // the output object's tree
  std::u16string openParams_;
  std::string fileName_;
  PVOID file_ = nullptr;
  BOOL horizontalMirror_ = FALSE, verticalMirror_ = FALSE, aspect_ = FALSE;
  ULONG brightness_ = 128, contrast_ = 128, hue_ = 128, saturation_ = 128, sharpness_ = 128;
  ULONG volume_ = 100;
  AppliedValues applied_;

  // What the decoder handed over (its buffers are valid during the call
  // only), under the buffer lock.
  std::mutex bufferLock_;
  int width_ = 1920, height_ = 1080;
  std::vector<uint8_t> picture_;  // UYVY, width x height x 2
  ULONG pictureBytes_ = 0;        // of the newest picture; 0 before the first
  CComPtr<KAudioBuffer2> sound_;
  K_AUD_PROPS fileSound_{};
  bool soundSeen_ = false;
  int64_t soundDropped_ = 0;
};

}  // namespace yuan
