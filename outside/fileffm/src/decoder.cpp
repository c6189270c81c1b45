// KXDecoderFFM (decoder.h).
#include "decoder.h"

#include <algorithm>
#include <cmath>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

namespace fileffm {
namespace {

int64_t TimeOf(int64_t v, const K_STREAM_INFO& s) {
  if (v == INT64_MIN) return v;
  if (s.raTimeBase.num == 0 || s.raTimeBase.den == 0) return v;
  return static_cast<int64_t>(std::llround(static_cast<double>(v) * 1e7 * s.raTimeBase.num / s.raTimeBase.den));
}

}  // namespace

STDMETHODIMP CCoKXDecoderFFM::DecodePacket(IUnknown* pPacket, INT, IUnknown* pReserved, IKXFrame** ppFrame, BSTR) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  if (pReserved) return E_INVALIDARG;
  CComQIPtr<IKXPacket> packet(pPacket);
  if (!packet) return E_NOINTERFACE;
  K_PACKET_INFO info{};
  K_STREAM_INFO stream{};
  HRESULT hr = packet->PacketInfoGet(&info);
  if (FAILED(hr)) return hr;
  hr = packet->PacketStreamInfoGet(&stream);
  if (FAILED(hr)) return hr;
  CComBSTR codecName;
  codecName.Attach(stream.bsCodecNameOrTag);  // the copy the packet handed out is ours to free
  if (info.cbPacketData <= 0 || !info.lpPacketData) return E_INVALIDARG;
  const std::string codec =
      stream.bsCodecNameOrTag ? caldre::Utf16ToUtf8(stream.bsCodecNameOrTag) : std::string("mjpeg");
  std::lock_guard<std::mutex> g(m_cs);
  if (!m_decoder || codec != m_codec || stream.nWidth != m_width || stream.nHeight != m_height) {
    m_decoder.reset();
    hr = caldre::ffmpeg::Decoder::CreateByName(codec.c_str(), std::max(stream.nWidth, 0), std::max(stream.nHeight, 0),
                                               &m_decoder);
    if (FAILED(hr)) return hr;
    m_codec = codec;
    m_width = stream.nWidth;
    m_height = stream.nHeight;
  }
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  if (!p || !f) {
    av_packet_free(&p);
    av_frame_free(&f);
    return E_OUTOFMEMORY;
  }
  // The packet's bytes are copied into FFmpeg's padded buffer.
  if (av_new_packet(p, info.cbPacketData) < 0) {
    av_packet_free(&p);
    av_frame_free(&f);
    return E_OUTOFMEMORY;
  }
  std::memcpy(p->data, reinterpret_cast<const void*>(info.lpPacketData), static_cast<size_t>(info.cbPacketData));
  p->flags = AV_PKT_FLAG_KEY;
  hr = m_decoder->Send(p);
  av_packet_free(&p);
  if (SUCCEEDED(hr)) hr = m_decoder->Receive(f);
  if (hr != S_OK) {
    av_frame_free(&f);
    return FAILED(hr) ? hr : S_FALSE;
  }
  XMLNodePtr root = PropsRootGet();
  const bool convertRange = XMLParse::NodeAttributeBoolGet(root.Get(), u"yuv.convert_jpeg_range", true);
  IKXFactory* runtime = KXFactoryGet();
  CComPtr<IKXFrame> frame;
  K_AV_PROPS props{};
  props.vidProps.fccType = PictureFormatFor(static_cast<AVPixelFormat>(f->format), false);
  props.vidProps.nWidth = f->width;
  props.vidProps.nHeight = f->height;
  props.vidProps.nRowBytes = VideoRowBytes(props.vidProps.fccType, f->width);
  props.vidProps.eInterlace = eKI_Progressive;
  props.vidProps.dblRate = stream.dblRate > 0 && std::isfinite(stream.dblRate) ? stream.dblRate : 25.0;
  hr = runtime ? runtime->KXFrameCreateFromMem(&props, nullptr, 0, nullptr, &frame, CComBSTR(u"no_fill=true"))
               : E_NOINTERFACE;
  if (SUCCEEDED(hr) && frame) {
    INT bytes = 0;
    BYTE* dst = nullptr;
    hr = frame->KXVideoGetBytes(&bytes, &dst);
    if (SUCCEEDED(hr))
      hr = m_writer.Write(f, props.vidProps.fccType, convertRange && f->color_range == AVCOL_RANGE_JPEG, false, dst,
                          props.vidProps.nRowBytes, bytes);
  }
  av_frame_free(&f);
  if (FAILED(hr)) return hr;
  K_TIME t{};
  t.rtStartTime = TimeOf(info.llPts, stream);
  t.rtEndTime = info.llDuration > 0 ? t.rtStartTime + TimeOf(info.llDuration, stream) : t.rtStartTime + 1;
  t.tcFrame.eTCFlags = eKTCF_Invalid;
  frame->KXTimeSet(&t);
  *ppFrame = frame.Detach();
  return S_OK;
}

}  // namespace fileffm
