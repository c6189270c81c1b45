// KXDecoderFFM: one compressed packet (MJPEG samples of the DirectShow sink
// input) decoded into an engine frame through platform/ffmpeg.
// "yuv.convert_jpeg_range" (default true): full-range pictures are brought
// to studio range; false keeps their values.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <atlbase.h>
#include <atlcom.h>

#include <ffmpeg/media.h>
#include <object/propsimpl.h>
#include <typelib/classes.h>
#include <typelib/internal.h>

#include "picture.h"

namespace fileffm {

class ATL_NO_VTABLE CCoKXDecoderFFM : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CCoKXDecoderFFM, &CLSID_KXDecoderFFM>,
                                      public IKXDecoder_I,
                                      public IKPropsImpl<CCoKXDecoderFFM, IKPropsDual> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXDecoderFFM Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CCoKXDecoderFFM)
  COM_INTERFACE_ENTRY(IKXDecoder_I)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  STDMETHOD(DecodePacket)
  (IUnknown* pPacket, INT nStream, IUnknown* pReserved, IKXFrame** ppFrame, BSTR bsProps) override;

 private:
  std::mutex m_cs;
  std::unique_ptr<caldre::ffmpeg::Decoder> m_decoder;
  std::string m_codec;
  int m_width = 0, m_height = 0;
  PictureWriter m_writer;
};

}  // namespace fileffm
