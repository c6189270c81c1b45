// CActiveAVConverter<T>: the active audio/video converter of a media object
// (the composer and the file object; a test object class in the tests).
// Every frame a producer pushes passes the object's receiver step (the
// proxy part's ProxyFramePut, transport/proxy.h); a frame that does not take
// the direct pass comes here through the owner's ProxyConverterIntake
// (ConverterIntake: the pause handling, ReceiverPauseStep, then the intake,
// MediaReceive), which chooses a road:
//   - "no_conversion": the frame goes on unchanged (ConverterFramePass);
//   - "audio_only_convert" / "audio_convert": its audio is converted (and
//     cut into frames of the output rate when there is no picture);
//   - the video road: the frame is re-timed onto the output frame rate
//     (the frame-rate slots of KConverterRC2), every output picture is
//     converted on the producer's thread (PutVideo_I: geometry and scaling
//     through the rate converter's RatePictureConverter) into the current
//     output entry, and the worker thread "ActiveConverter_Thread" sends
//     that entry with the audio cut for it (ConverterOutputStep), paced at
//     the output frame period in mode 2, once per hand-off in mode 1; mode
//     0 sends synchronously from the intake.
//
// The owner T offers (found by name; the ones marked optional may be left
// out):
//   XMLParse::XMLNodePtr PropsNodeGet()          its property root
//   XMLParse::XMLNodePtr StatisticsNodeGet()     its statistics node
//   int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out)
//                                                the output computation of its format part
//   HRESULT ConverterFramePass(BSTR, IUnknown*, IKFrame_I*)
//                                                hands a finished frame on
//   HRESULT ConverterFrameDeliver(BSTR, IUnknown*, IKFrame_I*)   optional: the
//                                                delivery of the output step (default: the pass)
//   HRESULT FileRateGet(double*)                 optional: the playback rate
//   HANDLE ConverterStoppedEvent()               optional: signalled while the object does not run
//   bool ConverterBypassCheck(IKFrame_I*)        optional: frames that bypass the converter
//
// Locks: the state lock (thread start and stop) before the queue lock
// (output queue and rate converter); the output lock (current output
// entry) and the audio lock (audio buffer and calculators) are taken alone.
// PutVideo_I never holds the queue lock and the output lock together.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <audio/audiobuffer.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/average.h>
#include <runtime/clock.h>
#include <runtime/frameaccess.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <runtime/valuetext.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <video/framegeometry.h>
#include <video/geometry.h>

#include "transport/captionqueue.h"
#include "transport/common.h"
#include "transport/frc.h"
#include "transport/pause.h"

// --- shared pieces (activeconverter.cpp) ------------------------------------------

namespace activeconv {

inline constexpr HRESULT kNotRunning = static_cast<HRESULT>(0x80040226);
inline constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80040203);
inline constexpr HRESULT kMissedSlot = HRESULT_FROM_WIN32(ERROR_TIMEOUT);  // 0x800705B4
inline constexpr HRESULT kStateIntermediate = static_cast<HRESULT>(0x00040237);
inline constexpr int64_t kDefaultPeriod = 333667;

// Statistics writes on a node (nothing for an empty node).
void StatText(const XMLParse::XMLNodePtr& node, const OLECHAR* name, const std::u16string& text);
void StatInt(const XMLParse::XMLNodePtr& node, const OLECHAR* name, int64_t value);
void StatDouble(const XMLParse::XMLNodePtr& node, const OLECHAR* name, double value);
void StatCount(const XMLParse::XMLNodePtr& node, const OLECHAR* name);
void StatRemove(const XMLParse::XMLNodePtr& node, const OLECHAR* name);
// "<in>-><out>" of two video or two audio formats.
std::u16string VideoPairText(const K_VID_PROPS& in, const K_VID_PROPS& out);
std::u16string AudioPairText(const K_AUD_PROPS& in, const K_AUD_PROPS& out);
// The statistics text of a timing window, with fps.
std::u16string AverageText(const KAverageTime& window);

// Frame flags.
inline INT32 FlagsMakeBreak(INT32 flags) { return (flags & ~0x31) | eKFF_Break; }
inline bool PlainBreak(INT32 flags) { return (flags & 0x31) == eKFF_Break; }

// The output audio of a frame: bytes of interleaved samples of a format.
inline int64_t AudioBlockAlign(const K_AUD_PROPS& a) {
  return static_cast<int64_t>(std::abs(a.nChannels)) * ((std::abs(a.nBitsPerSample) + 7) / 8);
}
// A frame carries at most a minute of audio: the sample count of a frame's
// span clamped to 0 .. 60 s (the span of an absurd rate or duration would
// otherwise size a block of silence).
inline int64_t FrameSamplesCap(const K_AUD_PROPS& a, int64_t samples) {
  return std::clamp<int64_t>(samples, 0, static_cast<int64_t>(std::max(0, a.nSamplesPerSec)) * 60);
}
// Bytes to duration in 100-ns units, rounded half away from zero; 0 for a
// format that is not strictly valid.
int64_t AudioBytesToTime(const K_AUD_PROPS& a, int64_t bytes);

// "SRMT", the source time of a frame (48 bytes of K_TIME).
inline constexpr DWORD kSourceTimeTag = 0x544D5253;  // 'S' 'R' 'M' 'T'
bool SourceTimeGet(IKFrame* frame, K_TIME* out);
void SourceTimeSet(IKFrame* frame, const K_TIME& time);

using video::FrameFromProps;
// A new frame of `props` for the converter's own output; its picture, when
// it has one, is colour 0 (black, alpha 0), never what its memory held.
HRESULT FrameOfColourZero(const K_AV_PROPS& props, CComPtr<IKFrame_I>& out);

}  // namespace activeconv

// The current output entry: a copy of the output slot handed over, with the
// converted picture and its output video format.
struct ConverterOutputEntry {
  int32_t kind = eCSK_Frame;
  K_VID_PROPS inputFormat{};
  K_VID_PROPS outputFormat{};
  K_TIME inputTime{};
  K_TIME outputTime{};
  CComBSTR channel;
  CComPtr<IUnknown> sender;
  CComPtr<IKFrame_I> picture;
  void Clear() { *this = ConverterOutputEntry{}; }
};

template <class T>
class CActiveAVConverter {
 public:
  explicit CActiveAVConverter(T* owner) : owner_(owner), inputAverage_(30), convertFrame_(30), convertField_(30) {
    flush_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    picture_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handoffTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    deliveryTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    AudioBufferReset(&audio_, true);
    TimeCorrectorInit(corrector_);
  }
  ~CActiveAVConverter() {
    ConverterStop();
    for (HANDLE h : {flush_, sent_, picture_, handoffTimer_, deliveryTimer_})
      if (h) CloseHandle(h);
  }
  CActiveAVConverter(const CActiveAVConverter&) = delete;
  CActiveAVConverter& operator=(const CActiveAVConverter&) = delete;

  // --- the intake ------------------------------------------------------------------

  HRESULT MediaReceive(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    using namespace activeconv;
    if (!frame) return E_INVALIDARG;
    K_TIME time{};
    K_AV_PROPS in{};
    INT audioBytes = 0, videoBytes = 0;
    BYTE *audio = nullptr, *video = nullptr;
    frame->FrameAllGet(&time, &in, &audioBytes, &audio, &videoBytes, &video);
    const bool bypass = BypassCheck(frame);
    const bool live = (time.eFFlags & eKFF_Live) != 0;
    if (live && !bypass) {
      if (PlainBreak(time.eFFlags)) liveBreak_ = true;
      K_TIME corrected = time;
      TimeCorrectorApply(corrector_, &corrected, &in.vidProps, time, 100000);
      time = corrected;
      frame->FrameTimeSet(&time);
    }
    if (skipMark_.exchange(false)) {
      time.eFFlags = static_cast<eKFrameFlags>(time.eFFlags | eKFF_SkippedFrame);
      frame->FrameTimeSet(&time);
    }
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner_);
    bool forced = false;
    if (!live && time.rtEndTime - time.rtStartTime > 10000 && mode_.load() != 0 && !bypass) {
      const double r = FrameRateFromPeriod(time.rtEndTime - time.rtStartTime, true, 0);
      if (std::fabs(in.vidProps.dblRate - r) > 1.0) {
        if (root) XMLParse::NodeAttributeStringSet(root.Get(), u"active_frc.force", channel ? channel : u"");
        forced = true;
      }
    }
    if (!forced && root) {
      bool found = false;
      const std::u16string f = XMLParse::NodeAttributeStringGet(root.Get(), u"active_frc.force", nullptr, &found);
      const std::u16string id = channel ? std::u16string(channel) : std::u16string();
      if (found && (video::WordIndex(f, {u"true"}) == 0 || f == id)) forced = true;
      else if (found) XMLParse::NodeAttributeRemove(root.Get(), u"active_frc.force");
    }
    K_AV_PROPS out{};
    const int changes = owner_->ConverterFormatUpdate(&in, &out);
    frame->FrameAVPropsSet(&in);
    if (WaitForSingleObject(flush_, 0) == WAIT_OBJECT_0) return S_OK;

    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    inputAverage_.LapAdd();
    StatText(stat, u"avg_input", AverageText(inputAverage_));
    StatDouble(stat, u"fps_input", inputAverage_.RateGet());

    double rate = 1.0;
    if constexpr (requires(T* t, double* d) { t->FileRateGet(d); }) owner_->FileRateGet(&rate);
    if (!std::isfinite(rate) || std::fabs(rate) < 0.01) rate = 1.0;
    const std::u16string crop = Prop(root, u"crop"), mirror = Prop(root, u"mirror");
    const int32_t rotate = video::RotationFromText(Prop(root, u"rotate"));
    int32_t mode = root ? XMLParse::NodeAttributeIntGet(root.Get(), u"active_frc", 0) : 0;
    mode = std::clamp(mode, 0, 2);
    mode_.store(mode);

    const bool videoValid = VidPropsCheck(&in.vidProps, true);
    bool road = videoValid && out.vidProps.eVideoFormat != eKVF_Disabled && !bypass;
    if (road) {
      road = forced || (changes & 1) || !crop.empty() || !mirror.empty() || rotate == 0 || rotate == 1 ||
             (mode >= 2 && in.bLocked == 0) || (rate != 1.0 && !live);
    }
    (void)video;
    if (road) return VideoRoad(channel, sender, frame, time, in, out, rate, mode, audio, audioBytes, videoBytes);

    // The pass-through roads.
    if (ConverterStop()) {
      AudioBufferLockGuard g(&audio_);
      AudioBufferReset(&audio_, false);
    }
    StatRemove(stat, u"active_frc.video");
    if (PlainBreak(time.eFFlags)) {
      waitForBreak_ = 0;
      nextBreak_ = true;
    } else if (waitForBreak_ != 0 && !live) {
      return S_OK;
    }
    HRESULT result = S_OK;
    if (changes == 0 && VideoPropsEqual(&in.vidProps, &out.vidProps, 0, 0)) {
      if (liveBreak_.exchange(false)) FlagsOn(frame, eKFF_Break);
      result = owner_->ConverterFramePass(channel, sender, frame);
      if (FAILED(result)) return result;
      StatRemove(stat, u"active_frc.audio");
      StatText(stat, u"active_frc", u"no_conversion");
      nextBreak_ = false;
      {
        AudioBufferLockGuard g(&audio_);
        TimeAccumReset(&chunk_);
      }
    } else if (!videoValid && audio && audioBytes > 4 && AudPropsCheck(&in.audProps, true) &&
               !AudioPropsIsDisabled(&out.audProps)) {
      result = AudioOnlyRoad(channel, sender, frame, time, in, out, changes, audio, audioBytes);
    } else {
      result = AudioRoad(channel, sender, frame, time, in, out, audio, audioBytes);
    }
    if (FAILED(result)) return result;
    for (const OLECHAR* n : {u"video.convert_frame", u"video.convert_field", u"video.flushed", u"video.skipped"})
      StatRemove(stat, n);
    return result;
  }

  // --- the output side ---------------------------------------------------------------

  // Stops the worker thread and empties the queue; true when a thread ran.
  bool ConverterStop() {
    bool running = false;
    {
      CritSecGuard state(stateLock_.Section());
      {
        CritSecGuard queue(queueLock_.Section());
        queue_.clear();
        rc_.channels[0].held.clear();
        ConverterChannelReset(rc_.channels[0]);
        running = thread_.ThreadStateGet() != 0;
        if (running) {
          thread_.ThreadSignal(nullptr, 0);
          ResetEvent(picture_);
          SetEvent(sent_);
          SetEvent(picture_);
        }
        CacheClear();
      }
      audioRestart_ = true;
      skipMark_ = false;
    }
    if (running) thread_.ThreadStop(INFINITE, false, false);
    return running;
  }

  // Flush: with clearQueue (and a worker running) empties the output queue,
  // waits for a break and empties the audio; the flush event is set or reset.
  void ConverterFlush(bool set, bool clearQueue) {
    if (clearQueue && thread_.ThreadStateGet() != 0) {
      {
        CritSecGuard queue(queueLock_.Section());
        queue_.clear();
        waitForBreak_ = 1;
      }
      AudioBufferLockGuard g(&audio_);
      AudioBufferReset(&audio_, false);
    }
    if (set) SetEvent(flush_);
    else ResetEvent(flush_);
  }

  // The paced hand-off of one output slot (none: the time alone).
  HRESULT PutVideo_I(const K_TIME* time, const K_VID_PROPS* inFormat, const K_VID_PROPS* target,
                     const ConverterSlot* entry, KClock* deadline) {
    using namespace activeconv;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    const bool live = (time->eFFlags & eKFF_Live) != 0;
    if (deadline) {
      const int64_t p = FrameTimeFromRate(inFormat->dblRate, kDefaultPeriod);
      const int64_t t = deadline->TimeGet();
      if (entry && t >= 0 && live && !(entry->inputTime.eFFlags & eKFF_Break)) entry = nullptr;
      // The object's stopped event, and the worker's end (a stop between
      // the start of the worker and this hand-off leaves no one to take the
      // picture) both end the wait as "not running".
      HANDLE stopped = StoppedEvent();
      HANDLE worker = nullptr;
      if (mode_.load() != 0 && thread_.ThreadStateGet(&worker) == 0) {
        SetEvent(picture_);
        return kNotRunning;
      }
      HANDLE events[5] = {flush_, sent_, stopped ? stopped : flush_, worker ? worker : flush_, handoffTimer_};
      DWORD w;
      if (live && t < 0) {
        LARGE_INTEGER due;
        due.QuadPart = t;  // relative
        SetWaitableTimer(handoffTimer_, &due, 0, nullptr, nullptr, FALSE);
        w = WaitForMultipleObjects(5, events, FALSE, static_cast<DWORD>(2 * p / 10000));
      } else {
        w = WaitForMultipleObjects(4, events, FALSE, live ? 0 : INFINITE);
      }
      if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) {
        StatCount(stat, u"video.flushed");
        return E_ABORT;
      }
      if (w == WAIT_OBJECT_0 + 2 || w == WAIT_OBJECT_0 + 3) {
        SetEvent(picture_);
        return kNotRunning;
      }
      if (w != WAIT_OBJECT_0 + 1) {
        StatCount(stat, u"video.skipped");
        nextBreak_ = true;
        skipMark_ = true;
        return kMissedSlot;
      }
    }
    if (!entry || !entry->source) {
      CritSecGuard g(outputLock_.Section());
      if (entry) current_.inputTime = entry->inputTime;
      current_.outputTime = *time;
      ResetEvent(sent_);
      SetEvent(picture_);
      return S_OK;
    }
    ResetEvent(picture_);
    ResetEvent(sent_);
    if (!VidPropsCheck(&entry->inputFormat, true) || !VidPropsCheck(target, true)) {
      SetEvent(picture_);
      SetEvent(sent_);
      if (mode_.load() != 0) thread_.ThreadSignal(nullptr, -1);
      return S_OK;
    }
    K_VID_PROPS c = *target;
    if (entry->inputFormat.eInterlace == eKI_Progressive) {
      c.eInterlace = eKI_Progressive;
      c.eVideoFormat = static_cast<eKVideoFormat>(0);
    }
    auto uyvyLike = [](UINT32 f) { return f == eKXCC_HDYC || f == eKXCC_UYVY; };
    if (uyvyLike(c.fccType) && uyvyLike(entry->inputFormat.fccType)) c.fccType = entry->inputFormat.fccType;
    c.dblRate = entry->inputFormat.dblRate;
    const bool same = VideoPropsEqual(&entry->inputFormat, &c, 0, 0);
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner_);
    const std::u16string crop = Prop(root, u"crop"), mirror = Prop(root, u"mirror");
    const int32_t rotate = video::RotationFromText(Prop(root, u"rotate"));
    bool qualityFound = false;
    const int32_t quality =
        root ? XMLParse::NodeAttributeIntGet(root.Get(), u"scaling_quality", 0, &qualityFound) : 0;
    K_VID_PROPS outFormat = *target;
    CComQIPtr<IKFrame_I> picture(entry->source);
    CComQIPtr<IKFrame_I> second(entry->second);
    if (!picture) {
      SetEvent(sent_);
      return E_NOINTERFACE;
    }
    INT32 rowBytes = entry->inputFormat.nRowBytes;
    uint32_t refused = 0;
    if (quality == -1 && (entry->kind == eCSK_Field1 || entry->kind == eCSK_Field2)) {
      CComPtr<IKFrame_I> g;
      if (SUCCEEDED(video::FrameGeometryApply(picture, same ? nullptr : target, &g, root.Get(), video::eGS_All,
                                              &refused)) &&
          g)
        picture = g;
      CComPtr<IKFrame> cut;
      if (SUCCEEDED(picture->FrameCut(entry->kind + 1, nullptr, &cut)) && cut) {
        CComQIPtr<IKFrame_I> ci(cut);
        if (ci) {
          picture = ci;
          second.Release();
          K_AV_PROPS a{};
          picture->FrameAVPropsGet(&a);
          a.vidProps.fccType = target->fccType;
          a.vidProps.dblRate = target->dblRate;
          picture->FrameAVPropsSet(&a);
          outFormat = a.vidProps;
          rowBytes = a.vidProps.nRowBytes;
        }
      }
    } else if (!second && entry->kind == eCSK_Frame && same && crop.empty() && mirror.empty() && rotate < 0) {
      K_AV_PROPS a{};
      picture->FrameAVPropsGet(&a);
      const INT32 own = a.vidProps.nRowBytes;
      a.vidProps = *target;
      a.vidProps.nRowBytes = own;
      picture->FrameAVPropsSet(&a);
    } else {
      CComPtr<IKFrame_I> converted;
      HRESULT hr;
      {
        CritSecGuard q(queueLock_.Section());
        convertField_.Lap();
        hr = rc_.pictures.Convert(picture, second, (same && entry->kind == eCSK_Frame) ? nullptr : target, entry->kind,
                                  &converted, root.Get(), &refused);
        if (SUCCEEDED(hr) && converted) {
          K_AV_PROPS a{};
          converted->FrameAVPropsGet(&a);
          a.vidProps.fccType = target->fccType;
          a.vidProps.dblRate = target->dblRate;
          a.vidProps.eScaleType = target->eScaleType;
          a.vidProps.eVideoFormat = target->eVideoFormat;
          a.vidProps.eInterlace = target->eInterlace;
          converted->FrameAVPropsSet(&a);
          outFormat = a.vidProps;
          rowBytes = a.vidProps.nRowBytes;
          picture = converted;
          second.Release();
          convertField_.LapAdd();
        }
      }
      if (FAILED(hr) || !converted) {
        // The producer may hand over again: a failed conversion leaves the
        // hand-off ready.
        SetEvent(sent_);
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
      }
      StatText(stat, u"scaling_quality.set", qualityFound ? Prop(root, u"scaling_quality") : std::u16string());
      StatInt(stat, u"scaling_quality.current", rc_.pictures.Quality());
      StatText(stat, u"video.convert_field", AverageText(convertField_));
    }
    if (refused) StatCount(stat, u"video.geometry_refused");
    {
      CritSecGuard g(outputLock_.Section());
      current_.kind = entry->kind;
      current_.inputFormat = entry->inputFormat;
      current_.inputTime = entry->inputTime;
      current_.channel = entry->name.c_str();
      current_.sender = entry->source ? sender_ : nullptr;
      current_.picture = picture;
      current_.outputFormat = outFormat;
      current_.outputFormat.nRowBytes = rowBytes;
      current_.outputTime = *time;
      SetEvent(picture_);
    }
    if (mode_.load() != 0) thread_.ThreadSignal(nullptr, -1);
    return S_OK;
  }

  // Sends the current output entry once: a reference clone of its picture
  // with its times and the audio cut for it. 1 when the picture was a repeat,
  // 0 a new picture. Before any picture was handed over (the first frame of
  // the video road had none) a hand-over goes out once as a frame without
  // a picture (its time is a break); a repeat then has nothing to send
  // (E_UNEXPECTED). A step that sends nothing (no picture, a failed clone)
  // still takes the hand-over: the sent event is set and the picture event
  // reset, so neither the producer nor the worker waits or turns on it.
  HRESULT ConverterOutputStep(bool previousRepeat, bool fromThread, KClock* clock) {
    using namespace activeconv;
    (void)fromThread;
    CComPtr<IKFrame_I> clone;
    K_TIME t{};
    K_AV_PROPS a{};
    K_TIME source{};
    CComBSTR channel;
    CComPtr<IUnknown> sender;
    bool repeat;
    {
      CritSecGuard g(outputLock_.Section());
      repeat = WaitForSingleObject(picture_, 0) != WAIT_OBJECT_0;
      auto fail = [&](HRESULT hr) {
        SetEvent(sent_);
        ResetEvent(picture_);
        return hr;
      };
      if (current_.picture) {
        CComPtr<IKFrame> c;
        if (FAILED(FrameCloneViaFactory(current_.picture, &c, eKFC_VideoRef, eKXCC_Default)) || !c)
          return fail(E_OUTOFMEMORY);
        c->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&clone));
        if (!clone) return fail(E_NOINTERFACE);
        clone->FrameAVPropsGet(&a);
      } else {
        if (repeat) return fail(E_UNEXPECTED);
        if (FAILED(FrameFromProps(K_AV_PROPS{}, clone)) || !clone) return fail(E_OUTOFMEMORY);
      }
      channel = current_.channel;
      sender = current_.sender;
      t = current_.outputTime;
      a.vidProps = current_.outputFormat;  // none without a picture
      source = current_.inputTime;
      // A frame without a picture is a break already; the intake's flag is
      // left for the next picture.
      if (current_.picture && nextBreak_.exchange(false))
        t.eFFlags = static_cast<eKFrameFlags>(FlagsMakeBreak(t.eFFlags));
      if (!repeat) {
        SetEvent(sent_);
        ResetEvent(picture_);
      }
    }
    if ((previousRepeat || repeat) && (t.eFFlags & 0x11) != eKFF_Break)
      t.eFFlags = static_cast<eKFrameFlags>(t.eFFlags | eKFF_Dup);
    if (repeat) t.eFFlags = static_cast<eKFrameFlags>(t.eFFlags | eKFF_AddedFrame);

    std::vector<BYTE> block;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    {
      AudioBufferLockGuard g(&audio_);
      K_AUD_PROPS fmt = audio_.format;
      if (!AudPropsCheck(&fmt, true)) {
        TimeAccumReset(&frameCalc_);
      } else {
        const int64_t mark = AudioBufferFirstMark(&audio_);
        int64_t limit = -1;
        if (mark >= 0) {
          if ((t.eFFlags & 0x11) == eKFF_Break) AudioBufferDiscard(&audio_, mark);
          else limit = mark;
        }
        if (PlainBreak(t.eFFlags)) TimeAccumReset(&frameCalc_);
        int64_t held = AudioBufferSamplesGet(&audio_);
        if (limit >= 0) held = std::min(held, limit);
        int64_t n = 0;
        AudioCalcFrameSamples(&frameCalc_, &fmt, &t, &n, 100000);
        n = FrameSamplesCap(fmt, n);
        int64_t x = n;
        if (held < n) {
          if (n - held <= 31) {
            AudioDurationAdd(&frameCalc_, &fmt, n - held);
            n = x = held;
          } else {
            x = held;
          }
        }
        const int64_t align = AudioBlockAlign(fmt);
        block.assign(static_cast<size_t>(std::max<int64_t>(0, n) * align), 0);
        const int64_t at = (limit < 0 && x < n) ? (n - x) * align : 0;
        if (x > 0) {
          const int64_t got = AudioBufferGetConverted(&audio_, &fmt, block.data() + at, x);
          if (got > 0) AudioBufferDiscard(&audio_, got);
        }
        if (x < n) StatCount(stat, u"audio.not_enougth");
        StatDouble(stat, u"audio.buffer_msec", AudioBufferDurationGet(&audio_, 0) / 10000.0);
      }
      a.audProps = fmt;
    }
    clone->FrameAudioBytesSet(static_cast<INT>(block.size()), block.empty() ? nullptr : block.data());
    clone->FrameTimeSet(&t);
    clone->FrameAVPropsSet(&a);
    for (DWORD tag : {0x38303643u, 0x38303743u, 0x34394147u})  // "C608", "C708", "GA94"
      clone->FrameDataSet(tag, -1, nullptr);
    // The side data of the next accepted input frame, one per output frame.
    captions_.CaptionQueuePop(clone, true);
    SourceTimeSet(clone, source);

    if (clock && (t.eFFlags & eKFF_Live)) {
      const int64_t left = clock->TimeGet();
      if (left < 0) {
        LARGE_INTEGER due;
        due.QuadPart = left;
        SetWaitableTimer(deliveryTimer_, &due, 0, nullptr, nullptr, FALSE);
        const int r = static_cast<int>(a.vidProps.dblRate);
        WaitForSingleObject(deliveryTimer_, static_cast<DWORD>((r > 0 ? 10000000 / r : kDefaultPeriod) / 10000));
      }
    }
    HANDLE stopped = StoppedEvent();
    while (WaitForSingleObject(flush_, 0) != WAIT_OBJECT_0 &&
           !(stopped && WaitForSingleObject(stopped, 0) == WAIT_OBJECT_0)) {
      const HRESULT hr = Deliver(channel, sender, clone);
      if (hr != kStateIntermediate) break;
      if (t.eFFlags & eKFF_Dup) clone->FrameTimeSet(&t);
      if (!block.empty()) {
        std::fill(block.begin(), block.end(), 0);
        clone->FrameAudioBytesSet(static_cast<INT>(block.size()), block.data());
      }
      repeat = false;
    }
    return repeat ? 1 : 0;
  }

  int32_t ModeGet() const { return mode_.load(); }
  CaptionQueue& CaptionsGet() { return captions_; }
  HANDLE FlushEvent() const { return flush_; }
  HANDLE SentEvent() const { return sent_; }
  int ThreadState() { return thread_.ThreadStateGet(); }
  KConverterRC2& RateConverter() { return rc_; }

  // --- the converter's road of the object's receiver step ---------------------------------

  // What the proxy part's ProxyFramePut hands over when a frame does not take
  // the direct pass (the owner's ProxyConverterIntake): the receiver's pause
  // handling, then the intake. `current` says whether a sender is still the
  // object's current source.
  template <class IsCurrent>
  HRESULT ConverterIntake(activeconv::ReceiverPauseState& pause, BSTR channel, IUnknown* sender, IKFrame_I* frame,
                          IsCurrent&& current) {
    const HRESULT r = ReceiverPauseStep(pause, channel, sender, frame, std::forward<IsCurrent>(current));
    if (r != 0) return r;
    return MediaReceive(channel, sender, frame);
  }
  bool Running() { return thread_.ThreadStateGet() != 0; }

  // --- the receiver's pause handling --------------------------------------------------

  // 0: go on and give the frame to the intake; any other value is the
  // frame's result (the frame is consumed). `current` says whether the
  // sender is still the object's current source.
  template <class IsCurrent>
  HRESULT ReceiverPauseStep(activeconv::ReceiverPauseState& pause, BSTR channel, IUnknown* sender, IKFrame_I* frame,
                            IsCurrent&& current) {
    using namespace activeconv;
    if (pause.state.load() == 0) return 0;
    if (!frame) return E_INVALIDARG;
    K_TIME t{};
    frame->FrameTimeGet(&t);
    K_TIME s{};
    const bool hasSource = SourceTimeGet(frame, &s);
    if (t.eFFlags & eKFF_Break) {
      PauseBreakSeen(pause);
    } else {
      const int32_t st = pause.state.load();
      if (st == 4 || st == 3) return S_FALSE;
    }
    K_AV_PROPS f{};
    INT cbAudio = 0;
    BYTE* audio = nullptr;
    frame->FrameAllGet(nullptr, &f, &cbAudio, &audio, nullptr, nullptr);
    const int64_t b = audio ? cbAudio : 0;
    K_AV_PROPS o{};
    K_AV_PROPS in = f;
    owner_->ConverterFormatUpdate(&in, &o);
    const int64_t fallback = t.rtEndTime > t.rtStartTime + 10 ? t.rtEndTime - t.rtStartTime : kDefaultPeriod;
    const int64_t period = FrameTimeFromRate(o.vidProps.dblRate, fallback);
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner_);
    const int32_t fields = root ? XMLParse::NodeAttributeIntGet(root.Get(), u"pause.fields", 0) : 0;
    const bool byReference = root && XMLParse::NodeAttributeBoolGet(root.Get(), u"pause.use_reference", false);
    const bool interlaced = VidPropsFieldOrderGet(&f.vidProps) != 0;
    double playRate = 1.0;
    if constexpr (requires(T* x, double* d) { x->FileRateGet(d); }) owner_->FileRateGet(&playRate);
    int i = 0, j = 0;
    TimeAccumReset(&pause.calc);
    CComPtr<IKFrame_I> paused;
    int32_t last = 1;
    HANDLE stopped = StoppedEvent();
    KClock pace;
    while (current(sender)) {
      int32_t expected = 5;
      if (pause.state.compare_exchange_strong(expected, 1)) {
        last = 5;
        break;
      }
      expected = 2;
      if (pause.state.compare_exchange_strong(expected, 1)) {
        if (interlaced && fields >= 2 && j == 0) {
          j = 1, i = 0;
          pace.Reset(0);
          paused.Release();
        } else {
          last = 2;
          break;
        }
      } else if (expected != 1) {
        last = expected;
        break;
      }
      K_TIME pt = t;
      pt.eFFlags = static_cast<eKFrameFlags>((t.eFFlags & eKFF_Break) && i == 0 ? FlagsMakeBreak(t.eFFlags)
                                                                              : (t.eFFlags | 0x21));
      pt.eFFlags = static_cast<eKFrameFlags>(pt.eFFlags & ~eKFF_Live);
      K_TIME st = hasSource ? s : t;
      if (!paused && interlaced && fields >= 1) {
        CComPtr<IKFrame> c;
        if (SUCCEEDED(FrameCloneViaFactory(frame, &c, eKFC_Full, eKXCC_Default)) && c) {
          K_AV_PROPS d = f;
          d.vidProps.eInterlace = j == 0 ? eKI_DeinterlaceF1 : eKI_DeinterlaceF2;
          c->FrameAVPropsSet(&d);
          c->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&paused));
        }
      }
      if (!paused) paused = frame;
      CComPtr<IKFrame> pc;
      const HRESULT chr =
          FrameCloneViaFactory(paused, &pc, byReference ? eKFC_Reference : eKFC_Full, eKXCC_Default);
      if (chr == E_OUTOFMEMORY || chr == HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY) ||
          chr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY))
        return E_OUTOFMEMORY;
      CComQIPtr<IKFrame_I> pf(pc);
      if (!pf) return FAILED(chr) ? chr : E_NOINTERFACE;
      if (interlaced && fields >= 2) {
        const bool first = (j == 0 && playRate > 0) || (j == 1 && playRate < 0);
        for (K_TIME* x : {&pt, &st}) {
          const int64_t mid = (x->rtStartTime + x->rtEndTime) / 2;
          if (first) x->rtEndTime = mid;
          else x->rtStartTime = mid;
        }
      }
      int64_t n = 0;
      if (o.vidProps.dblRate > 0) AudioCalcRateSamples(&pause.calc, &f.audProps, o.vidProps.dblRate, &n);
      else AudioCalcFrameSamples(&pause.calc, &f.audProps, &pt, &n, 100000);
      n = FrameSamplesCap(f.audProps, n);
      int64_t nBytes = n * AudioBlockAlign(f.audProps);
      if (b > 0 && AudPropsCheck(&f.audProps, true)) {
        if (nBytes < b) {
          pf->FrameAudioBytesSet(static_cast<INT>(nBytes), audio);
        } else if (nBytes > b) {
          std::vector<BYTE> silence(static_cast<size_t>(nBytes), 0);
          std::memcpy(silence.data(), audio, static_cast<size_t>(b));
          pf->FrameAudioBytesSet(static_cast<INT>(nBytes), silence.data());
        }
      } else {
        nBytes = 0;
      }
      pt.rtEndTime = pt.rtStartTime + (nBytes > 0 ? AudioBytesToTime(f.audProps, nBytes)
                                                  : (interlaced && fields >= 2 ? period / 2 : period));
      pf->FrameTimeSet(&pt);
      pf->FrameAVPropsSet(&f);
      SourceTimeSet(pf, st);
      MediaReceive(channel, sender, pf);
      // The intake returns as soon as the frame is taken (at once in mode
      // 0, when the worker took it in mode 1): the pause frames keep a grid
      // of output periods here, so a pause lasts its time in every mode.
      const int64_t left = static_cast<int64_t>(i + 1) * period - pace.TimeGet();
      if (left > 0) {
        HANDLE events[2] = {flush_, stopped ? stopped : flush_};
        WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(left / 10000));
      }
      const int64_t c = pause.timeLeft.load();
      const int64_t d = std::min(period, c);
      int64_t expectedLeft = c;
      pause.timeLeft.compare_exchange_strong(expectedLeft, c - d);
      if (c > 0 && c - d == 0) {
        if constexpr (requires(T* x) { x->ConverterPauseDone(channel); }) owner_->ConverterPauseDone(channel);
        pause.state.store(0);
        last = 0;
        break;
      }
      ++i;
    }
    if (last == 5) return kNotReady;
    if (last == 4 || last == 3) return HRESULT_FROM_WIN32(25);
    if (interlaced && fields >= 2 && i > 0) return S_FALSE;
    if (current(sender) || i > 0) return 0;
    return kNotReady;
  }

 private:
  // --- helpers ---------------------------------------------------------------------

  static std::u16string Prop(const XMLParse::XMLNodePtr& root, const OLECHAR* name) {
    return root ? XMLParse::NodeAttributeStringGet(root.Get(), name, nullptr) : std::u16string();
  }
  bool BypassCheck(IKFrame_I* frame) {
    if constexpr (requires(T* t, IKFrame_I* f) { t->ConverterBypassCheck(f); }) return owner_->ConverterBypassCheck(frame);
    if (FrameGPUTypeGet(frame) != 0) return true;
    return OwnerPropBool(owner_, u"kxconverter.enabled", false);
  }
  HANDLE StoppedEvent() {
    if constexpr (requires(T* t) { t->ConverterStoppedEvent(); }) return owner_->ConverterStoppedEvent();
    return nullptr;
  }
  HRESULT Deliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    if constexpr (requires(T* t, BSTR c, IUnknown* s, IKFrame_I* f) { t->ConverterFrameDeliver(c, s, f); })
      return owner_->ConverterFrameDeliver(channel, sender, frame);
    return owner_->ConverterFramePass(channel, sender, frame);
  }
  static void FlagsOn(IKFrame_I* frame, INT32 flag) {
    K_TIME t{};
    frame->FrameTimeGet(&t);
    const INT32 f = flag == eKFF_Break ? activeconv::FlagsMakeBreak(t.eFFlags) : (t.eFFlags | flag);
    if (f != t.eFFlags) {
      t.eFFlags = static_cast<eKFrameFlags>(f);
      frame->FrameTimeSet(&t);
    }
  }
  void CacheClear() {
    cache_.frame.Release();
    cache_.format = K_VID_PROPS{};
    cache_.rotate.clear(), cache_.crop.clear(), cache_.mirror.clear();
  }
  // True when the frame is the cached source unchanged with the same
  // output format and geometry texts; otherwise the cache takes it.
  bool CacheUnchanged(IKFrame_I* frame, const K_VID_PROPS* out, const XMLParse::XMLNodePtr& root) {
    bool unchanged = false;
    if (cache_.frame && (!out || VideoPropsEqual(&cache_.format, out, 0, 0))) {
      BYTE *a = nullptr, *b = nullptr;
      cache_.frame->FrameVideoPointerGet(&a);
      frame->FrameVideoPointerGet(&b);
      if (a && a == b) {
        K_AV_PROPS x{}, y{};
        cache_.frame->FrameAVPropsGet(&x);
        frame->FrameAVPropsGet(&y);
        unchanged = VideoPropsEqual(&x.vidProps, &y.vidProps, 0, 0);
      }
    }
    if (!unchanged) {
      cache_.frame = frame;
      cache_.format = out ? *out : K_VID_PROPS{};
    }
    bool textChanged = false;
    if (root) {
      for (auto [name, text] : {std::pair{u"crop", &cache_.crop}, std::pair{u"mirror", &cache_.mirror},
                                std::pair{u"rotate", &cache_.rotate}}) {
        const std::u16string now = Prop(root, name);
        if (now != *text) {
          *text = now;
          textChanged = true;
        }
      }
    }
    return unchanged && !textChanged;
  }

  static unsigned __stdcall ThreadProc(void* self) {
    static_cast<CActiveAVConverter*>(self)->ThreadLoop();
    return 0;
  }

  // Starts the worker thread when none runs; true when it did.
  bool ThreadEnsure() {
    {
      CritSecGuard state(stateLock_.Section());
      CritSecGuard queue(queueLock_.Section());
      if (thread_.ThreadStateGet() != 0) return false;
      ResetEvent(picture_);
      SetEvent(sent_);
      ResetEvent(flush_);
      AudioBufferLockGuard g(&audio_);
      TimeAccumReset(&chunk_);
      TimeAccumReset(&frameCalc_);
      intakeClock_.Reset(-activeconv::kDefaultPeriod);
      CacheClear();
    }
    return SUCCEEDED(thread_.ThreadStart(this, &ThreadProc));
  }

  void ThreadLoop() {
    using namespace activeconv;
    const HRESULT com = caldre::runtime::detail::ThreadApartmentEnter();
    KClock pace, deadline;
    HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    std::deque<int64_t> ticks;
    int64_t period = 0;
    bool previousRepeat = false;
    const HANDLE wake = thread_.ThreadWakeEvent();
    while (thread_.ThreadRunning()) {
      WaitForSingleObject(wake, INFINITE);
      if (!thread_.ThreadRunning()) break;
      K_TIME time{};
      int64_t p;
      {
        CritSecGuard g(outputLock_.Section());
        p = FrameTimeFromRate(current_.outputFormat.dblRate, kDefaultPeriod);
        time = current_.outputTime;
      }
      if (p != period) {
        period = p;
        ticks.clear();
      }
      ticks.push_back(pace.TimeGet());
      if (ticks.size() > 100) ticks.pop_front();
      int64_t due = pace.TimeGet() - ticks.front() - static_cast<int64_t>(ticks.size()) * period;
      if (!(time.eFFlags & eKFF_Live)) {
        const int64_t d = time.rtEndTime > time.rtStartTime + 10 ? time.rtEndTime - time.rtStartTime : kDefaultPeriod;
        due = std::min(due, -(2 * d) / 3);
      }
      deadline.Reset(due);
      const int mode = mode_.load();
      HANDLE stopped = StoppedEvent();
      DWORD w = WAIT_TIMEOUT;
      bool waited = false;
      if (due < 0 || mode < 2) {
        waited = true;
        if (timer) {
          LARGE_INTEGER d;
          d.QuadPart = due < 0 ? due : -1;
          SetWaitableTimer(timer, &d, 0, nullptr, nullptr, FALSE);
        }
        HANDLE events[4] = {picture_, flush_, stopped ? stopped : flush_, timer ? timer : flush_};
        const DWORD count = mode >= 2 ? 4 : 3;
        w = WaitForMultipleObjects(count, events, FALSE, mode >= 2 ? static_cast<DWORD>(3 * period / 10000) : INFINITE);
        if (!thread_.ThreadRunning()) break;
      }
      const bool flushed = waited && w == WAIT_OBJECT_0 + 1;
      const bool stop = waited && stopped && w == WAIT_OBJECT_0 + 2;
      if (flushed || stop) {
        SetEvent(sent_);
        if (!(flushed && mode >= 2)) {
          Sleep(1);
          thread_.ThreadSignal(nullptr, -1);
          continue;
        }
      } else if (waited && w == WAIT_FAILED) {
        thread_.ThreadSignal(nullptr, -1);
        continue;
      }
      const HRESULT r = ConverterOutputStep(previousRepeat, true, mode >= 2 ? &deadline : nullptr);
      previousRepeat = r == 1;
      thread_.ThreadSignal(nullptr, -1);
    }
    {
      CritSecGuard q(queueLock_.Section());
      rc_.channels[0].held.clear();
      ConverterChannelReset(rc_.channels[0]);
      {
        CritSecGuard g(outputLock_.Section());
        current_.Clear();
      }
      queue_.clear();
    }
    if (timer) CloseHandle(timer);
    caldre::runtime::detail::ThreadApartmentLeave(com);
  }

  // --- the roads ------------------------------------------------------------------

  HRESULT VideoRoad(BSTR channel, IUnknown* sender, IKFrame_I* frame, const K_TIME& time, const K_AV_PROPS& in,
                    const K_AV_PROPS& out, double rate, int mode, BYTE* audio, INT audioBytes, INT videoBytes) {
    using namespace activeconv;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner_);
    StatText(stat, u"active_frc.video", VideoPairText(in.vidProps, out.vidProps));
    StatText(stat, u"active_frc.audio", AudioPairText(in.audProps, out.audProps));
    waitForBreak_ = 0;
    const bool live = (time.eFFlags & eKFF_Live) != 0;
    if (live && in.bLocked != 0 && mode == 2) mode = 1;
    else if (live && in.bLocked == 0 && mode == 1) mode = 2;
    mode_.store(mode);
    StatInt(stat, u"active_frc", mode);
    if (mode != 0) ThreadEnsure();
    else if (thread_.ThreadStateGet() != 0) ConverterStop();  // mode 0 sends from the intake
    PutAudio(time, in, out, rate, audio, audioBytes);
    captions_.CaptionQueuePush(frame, kCaptionQueueLimit);
    K_TIME t = time;
    if (nextBreak_.exchange(false)) t.eFFlags = static_cast<eKFrameFlags>(FlagsMakeBreak(t.eFFlags));
    if ((t.eFFlags & eKFF_Break) && mode > 0) thread_.ThreadSignal(nullptr, -1);
    KClock deadline;
    const int64_t p = FrameTimeFromRate(in.vidProps.dblRate, kDefaultPeriod);
    const int64_t lag = intakeClock_.TimeGet() - p;
    if (mode >= 2) deadline.Reset(std::min(lag, -p / 2));
    else deadline.Reset(-10000000);
    intakeClock_.Reset(-p);
    KClock* r = mode != 0 ? &deadline : nullptr;
    HRESULT result = S_OK;
    BYTE* video = nullptr;
    frame->FrameVideoPointerGet(&video);
    if (video && videoBytes > 4) {
      convertFrame_.Lap();
      std::vector<ConverterSlot> list;
      {
        CritSecGuard q(queueLock_.Section());
        const double speed = FrameFlagsPause(t.eFFlags) ? 1.0 : rate;
        // Slots waiting for a second picture get this frame.
        for (auto& s : queue_)
          if (s.kind < 0 && s.source && !s.second) {
            s.second = frame;
            s.kind = eCSK_Frame;
          }
        const size_t before = queue_.size();
        const int frc = ActiveFrcStep(rc_, t, in.vidProps, out.vidProps, queue_, speed > 0 ? 1 : 0, std::fabs(speed));
        const bool same = CacheUnchanged(frame, &out.vidProps, root);
        for (size_t k = 0; k < queue_.size(); ++k) {
          ConverterSlot& s = queue_[k];
          if (s.source || s.second) continue;
          (void)before;
          s.source = (same && s.kind >= 0) ? nullptr : frame;
          if (same && s.kind >= 0) s.reserved = 1;  // unchanged: the output side reuses its last picture
          s.inputFormat = in.vidProps;
          s.inputTime = time;
          s.name = channel ? channel : u"";
        }
        if (frc != 0) {
          convertFrame_.LapAdd();
          return frc;  // S_FALSE: nothing to send yet
        }
        if (!(t.eFFlags & eKFF_Break) && !queue_.empty() && (queue_.front().outputTime.eFFlags & eKFF_Break) &&
            std::llabs(queue_.front().outputTime.rtStartTime - t.rtStartTime) < 10000)
          queue_.front().outputTime.eFFlags = static_cast<eKFrameFlags>(queue_.front().outputTime.eFFlags & ~eKFF_Break);
        while (!queue_.empty()) {
          ConverterSlot& s = queue_.front();
          if (s.kind < 0 && !s.second) break;  // waits for the next frame
          list.push_back(std::move(s));
          queue_.pop_front();
        }
      }
      sender_ = sender;
      IUnknown* previous = nullptr;
      bool first = true;
      for (auto& e : list) {
        HRESULT hr;
        const bool repeat = !first && e.source == previous && e.kind == eCSK_Frame;
        if (repeat || (!e.source && e.reserved == 1)) {
          hr = PutVideo_I(&e.outputTime, &e.inputFormat, &out.vidProps, nullptr, r);
        } else {
          hr = PutVideo_I(&e.outputTime, &e.inputFormat, &out.vidProps, &e, r);
          if (FAILED(hr)) {
            CritSecGuard q(queueLock_.Section());
            CacheClear();
          }
          previous = e.source;
        }
        first = false;
        if (hr == E_OUTOFMEMORY) return hr;
        if (FAILED(hr)) result = hr;
        if (mode == 0) result = ConverterOutputStep(false, false, nullptr);
      }
      convertFrame_.LapAdd();
      StatText(stat, u"video.convert_frame", AverageText(convertFrame_));
    } else {
      K_TIME b = time;
      b.eFFlags = static_cast<eKFrameFlags>(FlagsMakeBreak(b.eFFlags));
      {
        // Before any picture, the break goes out under this frame's channel.
        CritSecGuard g(outputLock_.Section());
        if (!current_.picture) {
          current_.channel = channel;
          current_.sender = sender;
        }
      }
      result = PutVideo_I(&b, &in.vidProps, &out.vidProps, nullptr, r);
      if (mode == 0) result = ConverterOutputStep(false, false, nullptr);
      nextBreak_ = true;
    }
    if (mode == 1) {
      HANDLE stopped = StoppedEvent();
      HANDLE th = nullptr;
      thread_.ThreadStateGet(&th);
      HANDLE events[4] = {flush_, sent_, stopped ? stopped : flush_, th ? th : flush_};
      WaitForMultipleObjects(4, events, FALSE, INFINITE);
    }
    return SUCCEEDED(result) ? S_OK : result;
  }

  // The audio of the video road.
  void PutAudio(const K_TIME& time, const K_AV_PROPS& in, const K_AV_PROPS& out, double rate, BYTE* audio,
                INT audioBytes) {
    using namespace activeconv;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    AudioBufferLockGuard g(&audio_);
    if (!AudioPropsIsDisabled(&out.audProps) && AudPropsCheck(&in.audProps, true) && audio && audioBytes >= 4 &&
        std::abs(in.audProps.nChannels) <= 32) {
      const bool plain = (time.eFFlags & 0x11) == eKFF_Break && !(time.eFFlags & eKFF_Live);
      double speed = 1.0;
      if (OwnerPropBool(owner_, u"audio.variable_rate", false)) speed = std::clamp(std::fabs(rate), 0.05, 8.0);
      const int64_t pin = FrameTimeFromRate(in.vidProps.dblRate, kDefaultPeriod);
      const int64_t pout = FrameTimeFromRate(out.vidProps.dblRate, kDefaultPeriod);
      // In double: the periods of odd rates are large (up to 2^60).
      const int64_t limit = static_cast<int64_t>(std::min(std::max(3.0 * pin / speed, 2.0 * pout), 4.0e18));
      if (AudioBufferIsReady(&audio_) &&
          AudioBufferSamplesGet(&audio_) > AudioTimeToSamples(&audio_, limit) + 32) {
        AudioBufferDiscard(&audio_, -1);
        StatCount(stat, u"audio.overflow");
      }
      if (plain) AudioBufferMarkSet(&audio_, true);
      K_AUD_PROPS a = in.audProps;
      a.nSamplesPerSec = static_cast<INT32>(std::lround(a.nSamplesPerSec * speed));
      if (audioRestart_ || (time.eFFlags & 0x11) == eKFF_Break) {
        int64_t pi = pin, po = pout;
        if (in.vidProps.dblRate > 35 && out.vidProps.dblRate < 35) pi *= 2;
        if (in.vidProps.dblRate < 35 && out.vidProps.dblRate > 35) po *= 2;
        if (po > pi) {
          const int64_t pad = po - pi < 10000 ? po : po / 2;
          StatCount(stat, u"audio.drop_correction");
          AudioBufferFormatChange(&audio_, &out.audProps);
          const int64_t samples = pad * a.nSamplesPerSec / 10000000;
          AudioBufferPut(&audio_, &a, nullptr, samples * AudioBlockAlign(a));
        }
      }
      audioRestart_ = false;
      AudioBufferFormatChange(&audio_, &out.audProps);
      AudioBufferPut(&audio_, &a, audio, audioBytes, false, true, false);
      StatDouble(stat, u"audio.buffer_msec", AudioBufferDurationGet(&audio_, 0) / 10000.0);
    } else {
      if (AudPropsCheck(&out.audProps, true) || AudioPropsIsDisabled(&out.audProps))
        AudioBufferFormatChange(&audio_, &out.audProps);
      else
        AudioBufferReset(&audio_, false);
      audioRestart_ = true;
      StatDouble(stat, u"audio.buffer_msec", 0);
    }
  }

  // Frames without a picture: audio cut into frames of the output rate.
  HRESULT AudioOnlyRoad(BSTR channel, IUnknown* sender, IKFrame_I* frame, const K_TIME& time, const K_AV_PROPS& in,
                        const K_AV_PROPS& out, int changes, BYTE* audio, INT audioBytes) {
    using namespace activeconv;
    (void)frame;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    StatText(stat, u"active_frc", u"audio_only_convert");
    StatText(stat, u"active_frc.audio", AudioPairText(in.audProps, out.audProps));
    K_TIME t = time;
    int64_t chunk = 0, held = 0;
    {
      AudioBufferLockGuard g(&audio_);
      if (AudioBufferIsReady(&audio_)) t.rtStartTime -= AudioBufferDuration(&audio_, 0);
      AudioBufferFormatChange(&audio_, &out.audProps);
      if (FAILED(AudioBufferPut(&audio_, &in.audProps, audio, audioBytes, false, true, false))) return E_INVALIDARG;
      int64_t samples = 0;
      AudioCalcRateSamples(&chunk_, &out.audProps, out.vidProps.dblRate > 0 ? out.vidProps.dblRate : 29.970029970029973,
                           &samples);
      chunk = samples;
      held = AudioBufferSamplesGet(&audio_);
    }
    const int64_t videoBytes = (changes & 1) ? VidPropsImageSizeGet(&out.vidProps, true) : 0;
    bool firstOut = true;
    while (chunk > 0 && held >= chunk) {
      K_AV_PROPS props = out;
      if (videoBytes <= 0) props.vidProps = K_VID_PROPS{};
      CComPtr<IKFrame_I> f;
      if (FAILED(FrameOfColourZero(props, f)) || !f) return E_OUTOFMEMORY;
      std::vector<BYTE> block(static_cast<size_t>(chunk * AudioBlockAlign(out.audProps)));
      {
        AudioBufferLockGuard g(&audio_);
        if (AudioBufferSamplesGet(&audio_) < chunk) break;
        AudioBufferGetConverted(&audio_, &out.audProps, block.data(), chunk);
        AudioBufferDiscard(&audio_, chunk);
        held = AudioBufferSamplesGet(&audio_);
        StatDouble(stat, u"audio.buffer_msec", AudioBufferDurationGet(&audio_, 0) / 10000.0);
      }
      if (!firstOut) t.rtStartTime = t.rtEndTime;
      t.rtEndTime = t.rtStartTime + chunk * 10000000 / std::max(1, out.audProps.nSamplesPerSec);
      firstOut = false;
      K_TIME ft = t;
      if (nextBreak_.exchange(false) | liveBreak_.exchange(false))
        ft.eFFlags = static_cast<eKFrameFlags>(FlagsMakeBreak(ft.eFFlags));
      f->FrameAudioBytesSet(static_cast<INT>(block.size()), block.data());
      f->FrameAVPropsSet(&props);
      f->FrameTimeSet(&ft);
      const HRESULT hr = owner_->ConverterFramePass(channel, sender, f);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Frames whose picture passes: their audio converted to the output's.
  HRESULT AudioRoad(BSTR channel, IUnknown* sender, IKFrame_I* frame, const K_TIME& time, const K_AV_PROPS& in,
                    K_AV_PROPS out, BYTE* audio, INT audioBytes) {
    using namespace activeconv;
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(owner_);
    StatText(stat, u"active_frc", u"audio_convert");
    StatText(stat, u"active_frc.audio", AudioPairText(in.audProps, out.audProps));
    CComPtr<IKFrame_I> r = frame;
    if (!VidPropsCheck(&in.vidProps, true) && VidPropsCheck(&out.vidProps, true)) {
      K_AV_PROPS props{};
      props.vidProps = out.vidProps;
      CComPtr<IKFrame_I> made;
      const HRESULT hr = FrameOfColourZero(props, made);
      if (FAILED(hr)) return hr;
      made->FrameTimeSet(&time);
      r = made;
    }
    nextBreak_ = false;
    std::vector<BYTE> converted;
    bool setAudio = false;
    {
      AudioBufferLockGuard g(&audio_);
      if (AudPropsCheck(&out.audProps, true) && (!audio || audioBytes <= 0)) {
        int64_t samples = 0;
        AudioCalcFrameSamples(&chunk_, &out.audProps, &time, &samples, 100000);
        samples = FrameSamplesCap(out.audProps, samples);
        converted.assign(static_cast<size_t>(samples * AudioBlockAlign(out.audProps)), 0);
        setAudio = true;
        StatRemove(stat, u"audio.buffer_msec");
        AudioBufferReset(&audio_, false);
      } else if (AudioPropsIsDisabled(&out.audProps)) {
        TimeAccumReset(&chunk_);
        AudioBufferReset(&audio_, false);
        StatRemove(stat, u"audio.buffer_msec");
        setAudio = true;
      } else {
        TimeAccumReset(&chunk_);
        if (audio && audioBytes > 0 && AudPropsCheck(&out.audProps, true) &&
            !AudioPropsEqual(&out.audProps, &in.audProps, 0)) {
          AudioBufferFormatChange(&audio_, &out.audProps);
          AudioBufferPut(&audio_, &in.audProps, audio, audioBytes, false, true, false);
          StatDouble(stat, u"audio.buffer_msec", AudioBufferDurationGet(&audio_, 0) / 10000.0);
          const int64_t n = AudioBufferSamplesGet(&audio_);
          if (n > 0) {
            converted.resize(static_cast<size_t>(n * AudioBlockAlign(out.audProps)));
            AudioBufferGetConverted(&audio_, &out.audProps, converted.data(), n);
            AudioBufferDiscard(&audio_, n);
            setAudio = true;
          }
        }
      }
    }
    if (setAudio) r->FrameAudioBytesSet(static_cast<INT>(converted.size()), converted.empty() ? nullptr : converted.data());
    if (FrameGPUTypeGet(r) != 0) {
      out.vidProps.fccType = in.vidProps.fccType;
      out.vidProps.nRowBytes = 0;
    }
    if (!setAudio && !(AudPropsCheck(&out.audProps, true) && AudioPropsEqual(&out.audProps, &in.audProps, 0)))
      out.audProps = in.audProps;  // the frame's audio is what it brought
    r->FrameAVPropsSet(&out);
    if (liveBreak_.exchange(false)) FlagsOn(r, eKFF_Break);
    return owner_->ConverterFramePass(channel, sender, r);
  }

  struct Cache {
    CComPtr<IKFrame_I> frame;
    K_VID_PROPS format{};
    std::u16string rotate, crop, mirror;
  };

  T* owner_;
  HANDLE flush_ = nullptr, sent_ = nullptr, picture_ = nullptr, handoffTimer_ = nullptr, deliveryTimer_ = nullptr;
  KAudioBuffer2 audio_;
  KAudioCalc chunk_, frameCalc_;
  std::atomic<bool> audioRestart_{true};
  std::atomic<bool> nextBreak_{false}, liveBreak_{false}, skipMark_{false};
  std::atomic<int32_t> waitForBreak_{0};
  KClock intakeClock_;
  KAverageTime inputAverage_, convertFrame_, convertField_;
  KTimeCorrector corrector_;
  CAutoCritSec stateLock_, queueLock_, outputLock_;
  Cache cache_;
  KConverterRC2 rc_;
  ConverterSlotQueue queue_;
  CaptionQueue captions_;  // side data of accepted frames, one entry per output frame
  ConverterOutputEntry current_;
  CComPtr<IUnknown> sender_;
  std::atomic<int32_t> mode_{1};
  CSimpleThreadCore thread_;
};
