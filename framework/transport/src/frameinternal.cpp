// Frames of a stream made to carry the composer's format.
#include <cmath>

#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "transport/common.h"

HRESULT FrameKXConvert(IUnknown* frame, const K_AV_PROPS* target, IKXFrame** out, INT* framesRest, const OLECHAR* props,
                       const OLECHAR* converterId) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComQIPtr<IKXFrame> kx(frame);
  if (!kx) return E_NOINTERFACE;
  HRESULT hr = kx->KXConvert(target, out, framesRest, CComBSTR(props), CComBSTR(converterId));
  if (FAILED(hr)) return hr;
  return *out ? hr : S_FALSE;
}

HRESULT FrameToInternal(IUnknown* frame, const K_AV_PROPS* format, IKFrame_I** out) {
  if (!out) return E_POINTER;
  if (!format) return S_FALSE;
  *out = nullptr;
  CComQIPtr<IKXFrame> kx(frame);
  if (!kx) return E_UNEXPECTED;
  INT videoBytes = 0;
  BYTE* video = nullptr;
  K_AV_PROPS have = KXFrameAVPropsGet(kx, nullptr, &video);
  kx->KXVideoGetBytes(&videoBytes, &video);
  K_TIME time{};
  kx->KXTimeGet(&time);
  CComPtr<IKXFrame> result = kx;
  const bool videoWanted = VidPropsCheck(&format->vidProps, true);
  const bool videoMissing = !VidPropsCheck(&have.vidProps, true) || (videoBytes < 4 && FrameGPUTypeGet(kx) == 0);
  if (videoWanted && videoMissing) {
    IKXFactory* factory = KXFactoryGet();
    if (!factory) return E_UNEXPECTED;
    K_AV_PROPS props = have;
    props.vidProps = format->vidProps;
    CComPtr<IKXFrame> made;
    INT samples = 0;
    BYTE* audio = nullptr;
    INT audioBytes = 0;
    kx->KXAVPropsGet(nullptr, &samples);
    kx->KXAudioGetBytes(&audioBytes, &audio);
    const bool audioKept = AudPropsCheck(&have.audProps, true) && audio && samples > 0;
    if (!audioKept) props.audProps = K_AUD_PROPS{};
    HRESULT hr = factory->KXFrameCreateFromMem(&props, nullptr, audioKept ? samples : 0, audioKept ? audio : nullptr,
                                               &made, nullptr);
    if (FAILED(hr) || !made) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    made->KXTimeSet(&time);
    FrameSideDataCopy(kx, made);
    result = made;
    have = KXFrameAVPropsGet(result);
  }
  if (AudPropsCheck(&format->audProps, true) && !AudPropsCheck(&have.audProps, true)) {
    const LONGLONG duration = time.rtEndTime - time.rtStartTime;
    const INT samples = duration > 0 ? INT(std::llround(double(duration) * format->audProps.nSamplesPerSec / 1e7)) : 0;
    if (samples > 0) {
      if (result == kx) {
        // The caller's frame keeps its own contents: silence goes on a copy.
        CComPtr<IKXFrame> copy;
        if (SUCCEEDED(kx->KXClone(&copy, eKFC_Reference, eKXCC_Default)) && copy) result = copy;
      }
      result->KXAudioAlloc(&format->audProps, samples);
    }
  }
  return result->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(out));
}
