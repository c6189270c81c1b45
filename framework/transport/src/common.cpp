// What every part of the transport shares.
#include "transport/common.h"

#include <cstring>

bool ChannelIdEqual(BSTR a, BSTR b) {
  const UINT na = a ? SysStringLen(a) : 0, nb = b ? SysStringLen(b) : 0;
  return na == nb && (na == 0 || std::memcmp(a, b, na * sizeof(OLECHAR)) == 0);
}

bool ComObjectsEqual(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  CComPtr<IUnknown> ua, ub;
  a->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&ua));
  b->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&ub));
  return ua && ua == ub;
}

bool FrameIsDataOnly(IKXFrame* frame) {
  if (!frame) return false;
  KX_FRAME_INFO info{};
  if (FAILED(frame->KXAllGet(&info))) return false;
  const K_VID_PROPS& v = info.avProps.vidProps;
  const K_AUD_PROPS& a = info.avProps.audProps;
  const bool video = ((info.lpVideo && info.cbVideo > 8) || v.eGPUFlags != 0) && v.nWidth > 0 && v.nHeight != 0 &&
                     v.fccType != 0;
  const bool audio = info.lpAudio && info.cbAudio > 8 && a.nChannels > 0 && a.nBitsPerSample != 0 &&
                     a.nSamplesPerSec > 0;
  if (video || audio) return false;
  CComQIPtr<IKFrame_I> internal(frame);
  return internal && SUCCEEDED(internal->FrameAllGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}
