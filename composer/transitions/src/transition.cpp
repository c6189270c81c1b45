// Stream transitions: the description, the state's life, the frame route
// and the outgoing and incoming sides with their positions and audio.
#include "transitions/transition.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include <audio/audioformat.h>
#include <audio/mix.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/trace.h>
#include <transport/common.h>
#include <typelib/classes.h>
#include <win32/text.h>

namespace {

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = OLECHAR(c + 32);
  return s;
}

double DescDouble(XMLParse::CoXMLNode* node, const OLECHAR* name, double fallback) {
  return XMLParse::NodeAttributeDoubleGet(node, name, fallback);
}

// A position with the rule for lengths of 0: past its end (2, counts for
// the end test) for a positive numerator, 1 (does not count) for 0, 0 for
// a negative one.
double Position(double numerator, double seconds) {
  const double length = seconds * 1e7;
  if (length > 0) return numerator / length;
  if (numerator > 0) return 2.0;
  return numerator == 0 ? 1.0 : 0.0;
}

int64_t Samples(KAudioBuffer2* b) { return AudioBufferSamplesGet(b); }

// The pool job that stops an outgoing source (and closes one the composer
// made itself) and lets it go.
struct StopSourceWork {
  IKPacker_I* packer;
  bool close;
};

DWORD WINAPI StopSourceJob(LPVOID p) {
  auto* work = static_cast<StopSourceWork*>(p);
  work->packer->PackerStop();
  if (work->close) {
    CComQIPtr<IKObject> object(work->packer);
    if (object) object->ObjectClose();
  }
  work->packer->Release();
  delete work;
  return 0;
}

}  // namespace

XMLParse::XMLNodePtr TransitionPropsBuild(const OLECHAR* param, double time) {
  if ((!param || !*param) && time == 0) return {};
  XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
  if (param && *param) XMLParse::NodeAttributesParse(props.Get(), param, nullptr, false, eKUT_Update, false);
  XMLParse::XMLNodePtr desc(u"transition", nullptr, nullptr);
  bool found = false;
  std::u16string s = XMLParse::NodeAttributeStringGet(props.Get(), u"transition", nullptr, &found);
  if (found) {
    const bool plain = s.find(u'=') == std::u16string::npos ||
                       (s.find(u'(') != std::u16string::npos && s.find(u')') != std::u16string::npos);
    if (plain) desc->AttributesStringSet(CComBSTR(u"type"), CComBSTR(s.c_str()));
    else XMLParse::NodeAttributesParse(desc.Get(), s.c_str(), nullptr, false, eKUT_Update, false);
  }
  if (time > 0) XMLParse::NodeAttributeDoubleSet(desc.Get(), u"time", time);
  else XMLParse::NodeAttributeRemove(desc.Get(), u"time");
  if (time < 0 || DescDouble(desc.Get(), u"time", 0) > 0) return desc;
  return {};
}

IKTransitionImpl::IKTransitionImpl(TransitionItem* item) : item_(item) {
  // The events live with the item: a side about to wait on one never finds
  // it closed or reused.
  fromReady_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fromTaken_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AudioBufferCreate(&fromAudio_.p);
  AudioBufferCreate(&toAudio_.p);
  Reset(true);
  if (RuntimePropBoolGet(u"gpu_pipeline", false)) {
    CComPtr<IKXTransition> gpu;
    if (SUCCEEDED(CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_ALL, __uuidof(IKXTransition),
                                   reinterpret_cast<void**>(&gpu))))
      gpu_ = gpu;
  }
}

IKTransitionImpl::~IKTransitionImpl() {
  Stop(true);
  delete fromConverter_;
  delete toConverter_;
  CloseHandle(fromReady_);
  CloseHandle(fromTaken_);
}

HRESULT IKTransitionImpl::InitDX(const OLECHAR* type, const K_VID_PROPS& fromVideo, const K_VID_PROPS& toVideo,
                                 const K_AV_PROPS& output) {
  FunctionTrace scope;
  FunctionTraceEnter(scope, u"[Transition_InitDX]");
  CritSecGuard guard(lock_.Section());
  HRESULT hr = dx_.InitDX(&fromVideo, &toVideo, &output.vidProps);
  if (FAILED(hr)) return hr;
  return dx_.InitTransition(type);
}

int IKTransitionImpl::Start(const TransitionOutgoing& outgoing, XMLParse::CoXMLNode* description, bool manual) {
  if (outgoing.transition && outgoing.transition != this) outgoing.transition->Stop(true);
  Stop(false);
  if (item_) item_->TransitionPositionReset(manual);
  if (!description) return 1;
  CritSecGuard guard(lock_.Section());
  external_ = outgoing.external;
  closeSource_ = outgoing.close;
  fromAudioOn_ = outgoing.audio;
  fromSource_.Release();
  if (outgoing.source) outgoing.source->QueryInterface(__uuidof(IKPacker_I), reinterpret_cast<void**>(&fromSource_));
  startTime_ = INT64_MIN;
  description_ = XMLParse::XMLNodePtr(description);
  fromLate_flag_ = false;
  ResetEvent(fromReady_);
  ResetEvent(fromTaken_);
  std::u16string type = XMLParse::NodeAttributeStringGet(description, u"type", u"");
  if (Lower(type).rfind(u"fade(", 0) == 0) {
    std::u16string path = type.substr(5);
    size_t close = path.rfind(u')');
    if (close != std::u16string::npos) path.resize(close);
    if (!path.empty() && (path.front() == u'\'' || path.front() == u'"')) path.erase(0, 1);
    if (!path.empty() && (path.back() == u'\'' || path.back() == u'"')) path.pop_back();
    // Pictures load only through the runtime's picture loader.
    CComPtr<IKFrame> loaded;
    CritSecGuard conv(convLock_.Section());
    if (SUCCEEDED(RuntimeFrameLoadFile(path.c_str(), &loaded)) && loaded) {
      CComQIPtr<IKFrame_I> picture(loaded);
      K_AV_PROPS props{};
      if (picture && SUCCEEDED(picture->FrameAVPropsGet(&props))) {
        props.vidProps.eScaleType = eKST_IgnoreAR;
        picture->FrameAVPropsSet(&props);
        picture_ = picture;
      }
    }
  }
  return 0;
}

void IKTransitionImpl::Stop(bool resetTransform) {
  CComPtr<IKPacker_I> source;
  bool external = false, close = false;
  {
    CritSecGuard guard(lock_.Section());
    SetEvent(fromTaken_);
    SetEvent(fromReady_);
    source = fromSource_;
    external = external_;
    close = closeSource_;
    Reset(resetTransform);
  }
  // Outside the lock: the source's receiver change may wait for a delivery
  // in flight, which needs the lock to leave the outgoing side.
  if (!source) return;
  source->PackerReceiverSet(nullptr, TRUE);
  if (external) return;
  auto* job = new (std::nothrow) StopSourceWork{source.p, close};
  if (!job) {
    source->PackerStop();
    return;
  }
  source.Detach();
  if (!QueueUserWorkItem(StopSourceJob, job, 0)) StopSourceJob(job);
}

void IKTransitionImpl::Reset(bool resetTransform) {
  CritSecGuard guard(lock_.Section());
  external_ = false;
  closeSource_ = false;
  fromSource_.Release();
  description_.Clear();
  startTime_ = 0;
  AudioBufferFree(fromAudio_, false);
  AudioBufferFree(toAudio_, false);
  scratch_.Free();
  TimeAccumReset(&sampleCounter_);
  {
    CritSecGuard conv(convLock_.Section());
    delete toConverter_;
    toConverter_ = nullptr;
  }
  if (resetTransform) dx_.Reset();
  fromFrame_.Release();
  fromLate_flag_ = false;
  CritSecGuard conv(convLock_.Section());
  delete fromConverter_;
  fromConverter_ = nullptr;
  picture_.Release();
  pictureCache_.Release();
  TimeCorrectorInit(corrector_);
}

bool IKTransitionImpl::HasFromSource(IUnknown* sender) {
  CritSecGuard guard(lock_.Section());
  if (!fromSource_) return false;
  return !sender || ComObjectsEqual(sender, fromSource_);
}

bool IKTransitionImpl::Running() {
  CritSecGuard guard(lock_.Section());
  return fromSource_ && description_;
}

HRESULT IKTransitionImpl::FrameRoute(IUnknown* sender, IUnknown* frame, CComPtr<IKFrame_I>& result,
                                     const K_AV_PROPS& output) {
  bool fromSide = false;
  {
    CritSecGuard guard(lock_.Section());
    if (!fromSource_ || !description_) return kTransitionNone;
    fromSide = ComObjectsEqual(sender, fromSource_);
  }
  const bool toSide = !fromSide && item_ && ComObjectsEqual(sender, item_->TransitionItemIdentity());
  if (!fromSide && !toSide) return kTransitionUnknownSender;
  CComPtr<IKFrame_I> internal;
  if (FrameToInternal(frame, &output, &internal) != S_OK || !internal) {
    internal.Release();
    frame->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&internal));
  }
  if (!internal) return E_NOINTERFACE;
  if (fromSide) {
    HRESULT hr = Transition_From(sender, internal, output);
    return FAILED(hr) ? hr : 1;
  }
  return Transition_To(sender, internal, result, output);
}

K_VID_PROPS IKTransitionImpl::FormatGet(IUnknown* sender, const K_VID_PROPS& frameVideo, const K_AV_PROPS& output) {
  CritSecGuard guard(lock_.Section());
  return FormatGetLocked(sender, frameVideo, output);
}

K_VID_PROPS IKTransitionImpl::FormatGetLocked(IUnknown* sender, const K_VID_PROPS& frameVideo,
                                              const K_AV_PROPS& output) {
  if (!description_ || !fromSource_ || !VidPropsCheck(&frameVideo, true)) return {};
  if (sender && !ComObjectsEqual(sender, fromSource_)) return {};
  const bool outputValid = VidPropsCheck(&output.vidProps, true);
  K_VID_PROPS r = outputValid ? output.vidProps : frameVideo;
  if (!outputValid) r.eScaleType = eKST_IgnoreAR;
  if (frameVideo.fccType == eKXCC_ARGB32) {
    r.fccType = eKXCC_ARGB32;
    r.nHeight = frameVideo.nHeight < 0 ? -std::abs(r.nHeight) : std::abs(r.nHeight);
    r.nRowBytes = VideoRowBytes(eKXCC_ARGB32, r.nWidth);
  }
  return r;
}

void IKTransitionImpl::Publish(int index, const OLECHAR* name) {
  stats_[index].LapAdd(1);
  if (!item_) return;
  OLECHAR text[160];
  item_->TransitionStatisticSet(name, stats_[index].StatsText(text, false));
}

HRESULT IKTransitionImpl::Transition_From(IUnknown* sender, IKFrame_I* frame, const K_AV_PROPS& output) {
  FunctionTrace scope;
  FunctionTraceEnter(scope, u"Transition_From(convert)");
  stats_[1].Lap();
  FrameContents c;
  c.Read(frame);
  const bool gpuFrame = FrameGPUTypeGet(frame) != 0;
  SHORT aspectX = c.props.vidProps.nAspectX, aspectY = c.props.vidProps.nAspectY;
  if (!aspectX || !aspectY) {
    aspectX = SHORT(c.props.vidProps.nWidth);
    aspectY = SHORT(std::abs(c.props.vidProps.nHeight));
  }
  bool backlog = false;
  {
    CritSecGuard guard(lock_.Section());
    if (!fromSource_ || !description_) return kTransitionNone;
    if (!ComObjectsEqual(sender, fromSource_)) return kTransitionNotFromSource;
    const int64_t held = Samples(fromAudio_);
    backlog = fromFrame_ && held >= 1 && held + 16 > AudioBytesToSamples(&c.props.audProps, c.cbAudio);
  }
  CComPtr<IKFrame_I> converted = frame;
  const bool videoValid = VidPropsCheck(&c.props.vidProps, true);
  if ((c.cbVideo != 0 || gpuFrame) && videoValid && !backlog) {
    K_VID_PROPS target = FormatGet(sender, c.props.vidProps, output);
    if (VidPropsCheck(&target, true) && !VideoPropsEqual(&c.props.vidProps, &target, 3, 0)) {
      converted.Release();
      CritSecGuard conv(convLock_.Section());
      if (gpuFrame) {
        if (!RuntimePropBoolGet(u"gpu_pipeline", false)) {
          K_AV_PROPS want = c.props;
          want.vidProps = target;
          want.vidProps.dblRate = 0;
          CComPtr<IKXFrame> out;
          if (FrameKXConvert(frame, &want, &out) == S_OK && out)
            out->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&converted));
        } else {
          converted = frame;
        }
      } else {
        if (!fromConverter_) fromConverter_ = new (std::nothrow) KConverterRC2();
        if (!fromConverter_) return E_OUTOFMEMORY;
        XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
        props->AttributesIntSet(CComBSTR(u"scaling_quality"), 2);
        CComPtr<IKFrame_I> out;
        if (SUCCEEDED(FrameFlipMirror(fromConverter_, frame, nullptr, &target, 2, &out, props.Get())) && out) {
          K_AV_PROPS p{};
          out->FrameAVPropsGet(&p);
          p.vidProps.eScaleType = c.props.vidProps.eScaleType;
          p.vidProps.nAspectX = aspectX;
          p.vidProps.nAspectY = aspectY;
          out->FrameAVPropsSet(&p);
          converted = out;
        } else {
          converted = frame;
        }
      }
    }
  }
  {
    CritSecGuard guard(lock_.Section());
    if (!fromSource_ || !description_) return kTransitionNone;
    if (!ComObjectsEqual(sender, fromSource_)) return kTransitionNotFromSource;
    if (!backlog && videoValid && converted && (c.cbVideo >= 4 || FrameGPUTypeGet(converted) != 0))
      fromFrame_ = converted;
    if (AudPropsCheck(&c.props.audProps, true) && c.audio && c.cbAudio > 4) {
      const bool silent = !fromAudioOn_ || FrameFlagsPause(c.time.eFFlags);
      AudioBufferPut(fromAudio_, &c.props.audProps, silent ? nullptr : c.audio, c.cbAudio);
    }
    // The outgoing side delivered: the incoming side waits for it again.
    fromLate_flag_ = false;
    ResetEvent(fromTaken_);
    SetEvent(fromReady_);
  }
  const bool taken = WaitForSingleObject(fromTaken_, INFINITE) == WAIT_OBJECT_0;
  Publish(1, u"transition.put_from");
  return taken ? S_OK : S_FALSE;
}

HRESULT IKTransitionImpl::Transition_To(IUnknown* sender, IKFrame_I* frame, CComPtr<IKFrame_I>& result,
                                        const K_AV_PROPS& output) {
  FunctionTrace scope;
  FunctionTraceEnter(scope, u"Transition_To(ALL)");
  stats_[2].Lap();
  if (!item_ || !ComObjectsEqual(sender, item_->TransitionItemIdentity())) return kTransitionUnknownSender;
  FrameContents c;
  c.Read(frame);
  const bool gpuFrame = FrameGPUTypeGet(frame) != 0;

  // Wait for the outgoing side, at most two incoming frame periods: an
  // outgoing source that stopped delivering must not freeze this stream.
  // Once it is late, it is not waited for until it delivers again.
  LONGLONG period = c.time.rtEndTime - c.time.rtStartTime;
  if (period <= 0) period = LONGLONG(1e7 / (c.props.vidProps.dblRate > 0 ? c.props.vidProps.dblRate : 25.0));
  const DWORD limit = DWORD(std::max<LONGLONG>(1, (2 * period + 9999) / 10000));
  const int64_t frameSamples = AudioBytesToSamples(&c.props.audProps, c.cbAudio);
  bool late = false;
  CritSecGuard guard;
  for (;;) {
    bool wasLate = false;
    {
      CritSecGuard peek(lock_.Section());
      wasLate = fromLate_flag_;
    }
    const DWORD w = WaitForSingleObject(fromReady_, wasLate ? 0 : limit);
    if (w != WAIT_OBJECT_0 && w != WAIT_TIMEOUT) return S_OK;
    late = w == WAIT_TIMEOUT;
    guard.CritSecLock(&lock_.Section());
    if (!fromSource_ || !description_) return kTransitionNone;
    if (late && !wasLate) {
      fromLate_flag_ = true;
      const int64_t count = ++fromLate_;
      const std::u16string text = caldre::Utf8ToUtf16(std::to_string(count));
      item_->TransitionStatisticSet(u"transition.from_late", text.c_str());
    }
    const int64_t held = Samples(fromAudio_);
    if (!late && held >= 1 && held + 16 < Samples(toAudio_) + frameSamples) {
      SetEvent(fromTaken_);
      ResetEvent(fromReady_);
      guard.CritSecUnlock();
      continue;
    }
    break;
  }

  // Continuous times of the incoming frames (under the lock: a stop resets
  // the corrector).
  K_TIME time{};
  TimeCorrectorApply(corrector_, &time, &c.props.vidProps, c.time, 100000);

  // The incoming audio.
  FunctionTrace audioScope;
  FunctionTraceEnter(audioScope, u"Transition_To(AUDIO)");
  K_AUD_PROPS mixFormat = c.props.audProps;
  if (AudPropsCheck(&c.props.audProps, true) && c.audio && c.cbAudio > 4) {
    AudioBufferFormatChange(toAudio_, &c.props.audProps);
    AudioBufferPut(toAudio_, &c.props.audProps, FrameFlagsPause(c.time.eFFlags) ? nullptr : c.audio, c.cbAudio);
  } else if (Samples(fromAudio_) > 0 && AudioBufferIsReady(fromAudio_)) {
    AudioBufferFormatGet(fromAudio_, &mixFormat);
    AudioBufferFormatChange(toAudio_, &mixFormat);
    int64_t n = 0;
    AudioCalcFrameSamples(&sampleCounter_, &mixFormat, &time, &n);
    if (n > 0) AudioBufferPut(toAudio_, &mixFormat, nullptr, AudioBufferBytesFor(toAudio_, &mixFormat, n));
  } else {
    AudioBufferReset(toAudio_, false);
  }
  // A late outgoing side is mixed as silence.
  if (late && AudioBufferIsReady(toAudio_) && Samples(fromAudio_) < Samples(toAudio_)) {
    AudioBufferFormatChange(fromAudio_, &mixFormat);
    const int64_t missing = Samples(toAudio_) - Samples(fromAudio_);
    AudioBufferPut(fromAudio_, &mixFormat, nullptr, AudioBufferBytesFor(toAudio_, &mixFormat, missing));
  }

  if (!description_) return kTransitionNone;
  if (startTime_ == INT64_MIN) startTime_ = time.rtStartTime;

  // The positions.
  double p = 0, fromStart = 0, toStart = 0, fromEnd = 0, toEnd = 0;
  double manual = 0;
  if (item_->TransitionPositionGet(&manual)) {
    p = fromStart = toStart = fromEnd = toEnd = manual;
  } else {
    XMLParse::CoXMLNode* d = description_.Get();
    const double T = DescDouble(d, u"time", 0);
    const double Ta = DescDouble(d, u"audio_time", T);
    const double Tf = DescDouble(d, u"audio_time_from", Ta);
    const double Tt = DescDouble(d, u"audio_time_to", Ta);
    if (Ta <= 0 && T <= 0) {
      guard.CritSecUnlock();
      Stop(true);
      return S_OK;
    }
    const double D = DescDouble(d, u"audio_delay", 0);
    const int64_t Df = int64_t(DescDouble(d, u"audio_delay_from", D) * 1e7);
    const int64_t Dt = int64_t(DescDouble(d, u"audio_delay_to", D) * 1e7);
    const int64_t lead = std::min(Df, Dt) < 0 ? std::min(Df, Dt) : 0;
    const double s = double(time.rtStartTime - startTime_), e = double(time.rtEndTime - startTime_);
    p = Position(s + double(lead), T);
    fromStart = Position(s - double(std::max<int64_t>(Df, 0)), Tf);
    toStart = Position(s - double(std::max<int64_t>(Dt, 0)), Tt);
    fromEnd = Position(e - double(std::max<int64_t>(Df, 0)), Tf);
    toEnd = Position(e - double(std::max<int64_t>(Dt, 0)), Tt);
  }
  for (double* v : {&p, &fromStart, &toStart, &fromEnd, &toEnd}) *v = std::max(*v, 0.0);
  if (fromStart > 1 && toStart > 1 && p > 1) {
    // No incoming audio is lost: the frame takes all that is queued.
    const int64_t queued = Samples(toAudio_);
    if (queued > frameSamples && AudioBufferIsReady(toAudio_)) {
      K_AUD_PROPS f{};
      AudioBufferFormatGet(toAudio_, &f);
      void* data = nullptr;
      const int64_t got = AudioBufferRead(toAudio_, &f, &data, queued);
      if (got > 0 && data) {
        K_AV_PROPS props = c.props;
        props.audProps = f;
        frame->FrameAVPropsSet(&props);
        frame->FrameAudioBytesSet(INT(AudioBufferBytesFor(toAudio_, &f, got)), static_cast<const BYTE*>(data));
        result = frame;
      }
    }
    guard.CritSecUnlock();
    Stop(true);
    return S_OK;
  }
  for (double* v : {&p, &fromStart, &toStart, &fromEnd, &toEnd}) *v = std::min(*v, 1.0);

  ResetEvent(fromReady_);
  CComPtr<IKFrame_I> mixed;
  if (VidPropsCheck(&c.props.vidProps, true) && (c.cbVideo > 4 || gpuFrame)) {
    FunctionTrace mixScope;
    FunctionTraceEnter(mixScope, u"m_dxTransform.MakeTransition");
    Transition_MixVideo(frame, fromFrame_, p, output, mixed);
  }
  if (!mixed) mixed = frame;

  int64_t n = 0;
  if (Samples(toAudio_) >= 1) {
    stats_[3].Lap();
    AudioBufferFormatChange(fromAudio_, &mixFormat);
    if (Samples(fromAudio_) == 0)
      AudioBufferPut(fromAudio_, &mixFormat, nullptr, AudioBufferBytesFor(toAudio_, &mixFormat, Samples(toAudio_)));
    n = std::min(Samples(fromAudio_), Samples(toAudio_));
    // Sample k = to x (toStart + k x toSlope) + from x (fromGain + k x
    // fromSlope). The buffer mix leaves its destination as it is when the
    // source's gain is 0 and does not rise, so a side that has faded out
    // entirely is never the source: the other side is mixed into it, or
    // the result is silence when both are silent.
    const double steps = double(n + 1);
    const double fromGain = 1 - fromStart, fromSlope = (fromStart - fromEnd) / steps;
    const double toSlope = (toEnd - toStart) / steps;
    KAudioBuffer2* into = nullptr;
    if (fromGain > 0 || fromSlope > 0) {
      AudioBufferMixRamp(toAudio_, fromAudio_, n, fromGain, toStart, fromSlope, toSlope);
      into = toAudio_;
    } else if (toStart > 0 || toSlope > 0) {
      AudioBufferMixRamp(fromAudio_, toAudio_, n, toStart, fromGain, toSlope, fromSlope);
      into = fromAudio_;
    }
    K_AV_PROPS props{};
    mixed->FrameAVPropsGet(&props);
    props.audProps = mixFormat;
    void* data = nullptr;
    const int64_t got = into ? AudioBufferRead(into, &mixFormat, &data, n) : n;
    mixed->FrameAVPropsSet(&props);
    mixed->FrameAudioBytesSet(INT(AudioBufferBytesFor(toAudio_, &mixFormat, got)), static_cast<const BYTE*>(data));
    AudioBufferDiscard(fromAudio_, n);
    AudioBufferDiscard(toAudio_, n);
    Publish(3, u"transition.mix_audio");
  }
  if (mixed != frame) {
    // The incoming frame's named values go with the mixed frame; the mask
    // the mix blended (a copy of its own) stays the mixed frame's.
    CComPtr<IUnknown> mask, original;
    StoreObjectGet(mixed, u"mask", &mask);
    StoreObjectGet(frame, u"mask", &original);
    FrameSideDataCopy(frame, mixed);
    if (mask && !mask.IsEqualObject(original)) StoreObjectSet(mixed, u"mask", mask);
  }
  result = mixed;
  if (n > 0 && Samples(fromAudio_) >= n) SetEvent(fromReady_);
  else SetEvent(fromTaken_);
  Publish(2, u"transition.to");
  return S_OK;
}
