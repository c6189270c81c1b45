// The video of one incoming frame of a transition: the runtime's GPU
// transition, a wipe, a crossfade or a crossfade through a still picture,
// with the frames' masks and a blended aspect.
#include <cmath>
#include <string>

#include <proptree/xmltext.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/trace.h>
#include <transport/common.h>
#include <video/fill.h>

#include "transitions/miximage.h"
#include "transitions/transition.h"

namespace {

std::u16string LowerText(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = OLECHAR(c + 32);
  return s;
}

SHORT AspectX(double a) { return SHORT(std::lround(1000.0 * a)); }

CComPtr<IKFrame_I> AsInternal(IUnknown* frame) {
  CComPtr<IKFrame_I> out;
  if (frame) frame->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&out));
  return out;
}

CComPtr<IKFrame_I> Clone(IUnknown* frame, eKFrameClone kind, eKXCC fcc) {
  CComPtr<IKFrame> c;
  if (FAILED(FrameCloneViaFactory(frame, &c, kind, fcc)) || !c) return {};
  return AsInternal(c);
}

// The frame's picture converted to `target` (a whole frame, no mirror).
CComPtr<IKFrame_I> Converted(KConverterRC2* converter, IUnknown* frame, const K_VID_PROPS& target,
                             XMLParse::CoXMLNode* props) {
  CComPtr<IKFrame_I> out;
  if (FAILED(FrameFlipMirror(converter, frame, nullptr, &target, 2, &out, props))) out.Release();
  return out;
}

// A mask blended toward opaque white, in a copy of its own: a mask object
// is shared by every frame that carries it.
CComPtr<IUnknown> MaskTowardWhite(IUnknown* mask, double opacity) {
  CComPtr<IKFrame_I> copy = Clone(mask, eKFC_Full, eKXCC_Default);
  if (!copy) return {};
  FrameContents c;
  if (FAILED(c.Read(copy)) || !c.video) return {};
  video::FrameFillColor(&c.props.vidProps, c.video, 0xFFFFFFFF, opacity);
  return CComPtr<IUnknown>(copy);
}

}  // namespace

HRESULT IKTransitionImpl::MixVideoGpu(IKFrame_I* to, IKFrame_I* from, double p, const K_AV_PROPS& output,
                                      CComPtr<IKFrame_I>& mixed) {
  K_AV_PROPS fromAV = KXFrameAVPropsGet(from);
  K_AV_PROPS toAV = KXFrameAVPropsGet(to);
  K_VID_PROPS target = FormatGetLocked(nullptr, toAV.vidProps, output);
  CComQIPtr<IKXFrame> toFrame(to);
  if (!VideoPropsEqual(&toAV.vidProps, &target, 0, 0) && !RuntimePropBoolGet(u"gpu_pipeline", false)) {
    K_AV_PROPS want = toAV;
    want.vidProps = target;
    CComPtr<IKXFrame> converted;
    if (FrameKXConvert(to, &want, &converted) != S_OK || !converted) return E_UNEXPECTED;
    toFrame = converted;
  }
  CComBSTR props;
  XMLParse::NodeAttributesSave(description_.Get(), &props);
  const std::u16string type = XMLParse::NodeAttributeStringGet(description_.Get(), u"type", u"");
  CComPtr<IKXFrame> out;
  HRESULT hr = gpu_->KXTransitionProcess(0, from, toFrame, p, &out, CComBSTR(type.c_str()), props);
  if (FAILED(hr)) return hr;
  if (out && !VidPropsCheck(&output.vidProps, true)) {
    const double aspFrom = VidPropsAspectGet(&fromAV.vidProps), aspTo = VidPropsAspectGet(&toAV.vidProps);
    if (std::fabs(aspTo - aspFrom) > 0.01) {
      K_AV_PROPS o = KXFrameAVPropsGet(out);
      o.vidProps.nAspectX = AspectX(aspFrom * (1 - p) + aspTo * p);
      o.vidProps.nAspectY = 1000;
      out->KXAVPropsSet(&o, nullptr);
    }
  }
  mixed = AsInternal(out ? static_cast<IUnknown*>(out) : static_cast<IUnknown*>(toFrame));
  return S_OK;
}

HRESULT IKTransitionImpl::Transition_MixVideo(IKFrame_I* to, IKFrame_I* from, double p, const K_AV_PROPS& output,
                                              CComPtr<IKFrame_I>& mixed) {
  FunctionTrace scope;
  FunctionTraceEnter(scope, u"[Transition]");
  stats_[0].Lap();
  mixed.Release();
  struct Close {
    IKTransitionImpl* t;
    ~Close() { t->Publish(0, u"transition.mix_video"); }
  } close{this};
  if (gpu_) return MixVideoGpu(to, from, p, output, mixed);

  FrameContents tc;
  tc.Read(to);
  K_AV_PROPS toAV = tc.props;
  K_TIME toTime = tc.time;
  const double aspTo = VidPropsAspectGet(&toAV.vidProps);
  if (!description_ || !from || !VidPropsCheck(&toAV.vidProps, true) || tc.cbVideo == 0) return S_OK;
  K_TIME fromTime{};
  from->FrameTimeGet(&fromTime);
  if (fromTime.eFFlags & eKFF_Live) toTime.eFFlags = eKFrameFlags(toTime.eFFlags | eKFF_Live);
  K_AV_PROPS fromAV{};
  from->FrameAVPropsGet(&fromAV);
  if (fromAV.bLocked && std::fabs(fromAV.vidProps.dblRate - toAV.vidProps.dblRate) < 0.01) toAV.bLocked = 1;

  const std::u16string type = LowerText(XMLParse::NodeAttributeStringGet(description_.Get(), u"type", u""));
  const bool fadeWord = type.rfind(u"fade", 0) == 0;
  const bool transform = !type.empty() && (!fadeWord || type.find(u'=') != std::u16string::npos);
  K_VID_PROPS target = FormatGetLocked(nullptr, toAV.vidProps, output);
  const double aspFrom = VidPropsAspectGet(&fromAV.vidProps);

  CComPtr<IKFrame_I> fromUse = from;
  if (VidPropsCheck(&fromAV.vidProps, true) && VidPropsCheck(&target, true)) {
    XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
    props->AttributesIntSet(CComBSTR(u"scaling_quality"), 2);
    CritSecGuard conv(convLock_.Section());
    if (!toConverter_) toConverter_ = new (std::nothrow) KConverterRC2();
    if (!toConverter_) return E_OUTOFMEMORY;
    if (fromAV.vidProps.nHeight > 0 && toAV.vidProps.nHeight < 0 && target.nHeight > 0)
      target.nHeight = -target.nHeight;
    if (CComPtr<IKFrame_I> c = Converted(toConverter_, from, target, props.Get())) {
      fromUse = c;
      fromUse->FrameAVPropsGet(&fromAV);
    }
  } else {
    if (!transform) target.fccType = fromAV.vidProps.fccType;
    target.nHeight = fromAV.vidProps.nHeight < 0 ? -std::abs(target.nHeight) : std::abs(target.nHeight);
  }

  // The frame drawn into. The still picture's cache is made whenever a
  // picture is set (a transition whose first frame is past the middle, or
  // a manual one set there, shows it too).
  CComPtr<IKFrame_I> dst;
  {
    CritSecGuard conv(convLock_.Section());
    if (picture_) {
      K_AV_PROPS cacheAV{};
      if (pictureCache_) pictureCache_->FrameAVPropsGet(&cacheAV);
      if (!pictureCache_ || !VideoPropsEqual(&cacheAV.vidProps, &target, 3, 0)) {
        pictureCache_.Release();
        if (!toConverter_) toConverter_ = new (std::nothrow) KConverterRC2();
        if (!toConverter_) return E_OUTOFMEMORY;
        pictureCache_ = Converted(toConverter_, picture_, target, nullptr);
      }
    }
    if (p < 0.5 && picture_ && pictureCache_) {
      pictureCache_->FrameTimeSet(&toTime);
      dst = Clone(pictureCache_, eKFC_Full, eKXCC_Default);
    } else if (!VideoPropsEqual(&toAV.vidProps, &target, transform ? 1 : 2, 0)) {
      if (!toConverter_) toConverter_ = new (std::nothrow) KConverterRC2();
      if (!toConverter_) return E_OUTOFMEMORY;
      dst = Converted(toConverter_, to, target, nullptr);
    } else if (transform) {
      const bool bottomUp = FccIsRGB(target.fccType, false) && target.fccType != eKXCC_RGB8 && target.nHeight > 0 &&
                            target.nRowBytes >= 0;
      dst = Clone(to, eKFrameClone(bottomUp ? eKFC_Full | eKFC_BottomTop_ARGB : eKFC_Full), target.fccType);
    } else {
      dst = Clone(to, eKFC_Full, eKXCC_Default);
    }
  }
  if (!dst) return E_OUTOFMEMORY;

  FrameContents fc, dc;
  fc.Read(fromUse);
  dc.Read(dst);
  K_VID_PROPS dstFormat = dc.props.vidProps;
  K_VID_PROPS fromFormat = fc.props.vidProps;
  BYTE* picBytes = nullptr;
  K_VID_PROPS picFormat{};
  if (p >= 0.5 && picture_ && pictureCache_) {
    FrameContents pc;
    pc.Read(pictureCache_);
    picBytes = pc.video;
    picFormat = pc.props.vidProps;
  }
  if (fc.video && dc.video) {
    if (transform)
      dx_.MakeTransition(fc.video, &fromFormat, dc.video, &dstFormat, dc.video, &dstFormat, p, type.c_str());
    else if (picture_ && p < 0.5) MixImage(dc.video, &dstFormat, fc.video, &fromFormat, 1 - 2 * p, &scratch_);
    else if (picture_ && picBytes) MixImage(dc.video, &dstFormat, picBytes, &picFormat, 1 - 2 * (p - 0.5), &scratch_);
    else if (!picture_) MixImage(dc.video, &dstFormat, fc.video, &fromFormat, 1 - p, &scratch_);
  }

  dstFormat.eVideoFormat = eKVideoFormat(0);
  dstFormat.dblRate = toAV.vidProps.dblRate;
  toAV.vidProps = dstFormat;
  if (std::fabs(aspFrom - aspTo) > 0.01 && !VidPropsCheck(&output.vidProps, true)) {
    toAV.vidProps.nAspectX = AspectX(aspFrom * (1 - p) + aspTo * p);
    toAV.vidProps.nAspectY = 1000;
    toAV.vidProps.eScaleType = eKST_IgnoreAR;
  }

  // The masks, blended on copies.
  CComPtr<IUnknown> maskFrom, maskTo, mask;
  StoreObjectGet(from, u"mask", &maskFrom);
  StoreObjectGet(to, u"mask", &maskTo);
  if (maskFrom && maskTo) {
    if (FrameSamePicture(maskFrom, maskTo)) {
      mask = maskTo;
    } else if (CComPtr<IKFrame_I> copy = Clone(maskTo, eKFC_Full, eKXCC_Default)) {
      if (CComQIPtr<IKXFrame> kx{copy}) kx->KXOverlay(maskFrom, nullptr, 0, 0, 1 - p, nullptr, nullptr);
      mask = copy;
    }
  } else if (maskFrom) {
    mask = MaskTowardWhite(maskFrom, p);
  } else if (maskTo) {
    mask = MaskTowardWhite(maskTo, 1 - p);
  }
  if (mask) StoreObjectSet(dst, u"mask", mask);

  dst->FrameAVPropsSet(&toAV);
  dst->FrameTimeSet(&toTime);
  mixed = dst;
  return S_OK;
}
