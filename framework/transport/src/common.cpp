// What every part of the transport shares.
#include "transport/common.h"

#include <cstring>

#include <proptree/valueparse.h>
#include <runtime/runtimeobj.h>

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

HRESULT FrameCloneIfNeeded(bool keep, CComPtr<IKXFrame>& holder, eKFrameClone type, eKXCC fourcc) {
  if (!holder) return E_INVALIDARG;
  if (keep && FrameIsLocal(holder)) {
    K_AV_PROPS p{};
    holder->KXAVPropsGet(&p, nullptr);
    if (fourcc == 0 || p.vidProps.fccType == fourcc) return S_OK;
    if (FourccEqual(p.vidProps.fccType, fourcc, true)) {
      p.vidProps.fccType = fourcc;
      return holder->KXAVPropsSet(&p, CComBSTR(u"override"));
    }
  }
  CComPtr<IKXFrame> clone;
  const HRESULT hr = FrameClone(holder, clone, type, fourcc);
  if (FAILED(hr)) return hr;
  holder = clone;
  return S_OK;
}

bool FrameSamePicture(IUnknown* a, IUnknown* b, bool byVideoId) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  CComQIPtr<IKXFrame> fa(a), fb(b);
  if (byVideoId && fa && fb) {
    KX_FRAME_INFO ia{}, ib{};
    fa->KXAllGet(&ia);
    fb->KXAllGet(&ib);
    if (ia.llVideoID != 0 || ib.llVideoID != 0) return ia.llVideoID == ib.llVideoID;
  }
  return ComObjectsEqual(a, b);
}
