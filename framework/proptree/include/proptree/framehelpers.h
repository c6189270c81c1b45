// Frame helpers over the runtime object: each calls one operation of the
// factory, a frame or side data, then asks the result for the interface its
// caller wants. Every intermediate reference is released on every path; the
// out pointer is written only by the final query.
#pragma once

#include <atlbase.h>
#include <oleauto.h>

#include <typelib/frames.h>
#include <typelib/types.h>

#include "runtime/frameaccess.h"
#include "runtime/mediaformat.h"
#include "runtime/runtimeobj.h"

#ifndef CO_E_CLASS_CREATE_FAILED
#define CO_E_CLASS_CREATE_FAILED _HRESULT_TYPEDEF_(0x80080001L)
#endif
#ifndef ERROR_EMPTY
#define ERROR_EMPTY 4306L
#endif

namespace XMLParse {

namespace detail {
template <class Q>
HRESULT Want(IUnknown* object, Q** out) {
  if (!out) return E_POINTER;
  if (!object) return E_NOINTERFACE;
  return object->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
}
}  // namespace detail

template <class Q>
HRESULT FrameCreatePlain(INT videoBytes, Q** out) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return CO_E_CLASS_CREATE_FAILED;
  CComPtr<IKXFrame> frame;
  HRESULT hr = runtime->KXFrameCreatePlain(videoBytes, &frame);
  if (FAILED(hr)) return hr;
  if (!frame) return E_UNEXPECTED;
  return detail::Want(frame, out);
}

template <class Q>
HRESULT FrameCreateFromImageFile(const OLECHAR* fileName, Q** out, const OLECHAR* propsList) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  CComPtr<IKXFrame> frame;
  CComBSTR name(fileName);
  CComBSTR list(propsList);
  HRESULT hr = runtime->KXFrameCreateFromFile(name, &frame, list);
  if (FAILED(hr)) return hr;
  if (!frame) return E_UNEXPECTED;
  return detail::Want(frame, out);
}

template <class Q>
HRESULT FrameConvert(IUnknown* source, const K_AV_PROPS* target, Q** out, INT* rest, const OLECHAR* propsList,
                     const OLECHAR* converterId) {
  CComPtr<IKXFrame> frame;
  if (!source || FAILED(source->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&frame))) || !frame) {
    return E_NOINTERFACE;
  }
  CComPtr<IKXFrame> result;
  CComBSTR list(propsList);
  CComBSTR converter(converterId);
  HRESULT hr = frame->KXConvert(target, &result, rest, list, converter);
  if (FAILED(hr)) return hr;
  if (!result) return S_FALSE;
  return detail::Want(result, out);
}

// `out` may be null: only whether the texture exists is answered.
template <class Q>
HRESULT FrameTextureGet(INT field, IUnknown* source, Q** out, const OLECHAR* hints) {
  CComPtr<IKXFrameGPU> gpu;
  if (!source || FAILED(source->QueryInterface(__uuidof(IKXFrameGPU), reinterpret_cast<void**>(&gpu))) || !gpu) {
    return E_NOINTERFACE;
  }
  CComPtr<IUnknown> texture;
  CComBSTR h(hints);
  if (gpu->KXVideoGetTexture(field, &texture, h) != S_OK) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  if (!out) return S_OK;
  return detail::Want(texture, out);
}

// From the source's side data (the runtime object's when the source is
// null); a null identifier asks for the empty one.
template <class Q>
HRESULT SideDataObjectGet(IUnknown* source, const OLECHAR* id, Q** out, bool makeLocal) {
  IUnknown* from = source ? source : static_cast<IUnknown*>(KXFactoryGet());
  CComPtr<IKXSideData> side;
  if (!from || FAILED(from->QueryInterface(__uuidof(IKXSideData), reinterpret_cast<void**>(&side))) || !side) {
    return E_NOINTERFACE;
  }
  CComPtr<IUnknown> object;
  CComBSTR name(id ? id : u"");
  HRESULT hr = side->KXObjGet(name, &object, makeLocal ? TRUE : FALSE);
  if (FAILED(hr)) return hr;
  if (!object) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  return detail::Want(object, out);
}

// Gives a frame the target's video format (a frame without usable video) and
// silent audio of its own duration (a frame without usable audio).
template <class Q>
HRESULT FrameFormatComplete(IUnknown* source, const K_AV_PROPS* target, Q** out) {
  if (!target) return S_FALSE;
  CComPtr<IKXFrame> frame;
  if (!source || FAILED(source->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&frame))) || !frame) {
    return E_UNEXPECTED;
  }
  KX_FRAME_INFO info{};
  frame->KXAllGet(&info);
  const bool videoWanted = VidPropsCheck(&target->vidProps, true);
  if (videoWanted && (!VidPropsCheck(&info.avProps.vidProps, true) || (info.cbVideo < 4 && FrameGPUTypeGet(frame) == 0))) {
    IKXFactory* runtime = KXFactoryGet();
    if (!runtime) return E_UNEXPECTED;
    K_AV_PROPS props = info.avProps;
    props.vidProps = target->vidProps;
    CComPtr<IKXFrame> made;
    HRESULT hr = runtime->KXFrameCreateFromMem(&props, nullptr, info.lAudioSamples,
                                               reinterpret_cast<const BYTE*>(static_cast<intptr_t>(info.lpAudio)), &made,
                                               nullptr);
    if (FAILED(hr)) return hr;
    if (!made) return E_UNEXPECTED;
    made->KXTimeSet(&info.mTime);
    frame = made;
  }
  if (AudPropsCheck(&target->audProps, true) && (!AudPropsCheck(&info.avProps.audProps, true) || info.cbAudio < 4)) {
    const int64_t bytes = AudioTimeToBytes(&target->audProps, info.mTime.rtEndTime - info.mTime.rtStartTime);
    if (bytes > 0 && bytes <= 0x7FFFFFFF) frame->KXAudioSet(&target->audProps, static_cast<INT>(bytes), nullptr);
  }
  return detail::Want(frame.p, out);
}

}  // namespace XMLParse
