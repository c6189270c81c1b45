// The statistics block of media objects.
#include "transport/statistics.h"

#include <atlbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <audio/audioformat.h>
#include <ipp/signal.h>
#include <proptree/cccounters.h>
#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <runtime/frameaccess.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/valuetext.h>
#include <win32/text.h>

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

constexpr size_t kNameLimit = 511;

// Literal writes (the name is never a path).
void SetText(CoXMLNode* n, const std::u16string& name, const OLECHAR* text) {
  n->AttributeSet(name.c_str(), static_cast<int>(std::min(name.size(), kNameLimit)), text, true);
}
void SetText(CoXMLNode* n, const OLECHAR* name, const OLECHAR* text) { n->AttributeSet(name, -1, text, true); }
void SetDouble(CoXMLNode* n, const OLECHAR* name, double v) { n->AttributeSet(name, -1, v, true); }
void SetInt64(CoXMLNode* n, const OLECHAR* name, int64_t v) { n->AttributeSet(name, -1, v, true); }
void Remove(CoXMLNode* n, const std::u16string& name) {
  n->AttributeRemove(name.c_str(), static_cast<int>(std::min(name.size(), kNameLimit)));
}
void Remove(CoXMLNode* n, const OLECHAR* name) { n->AttributeRemove(name, -1); }
// A counter: read, add and write under one hold of the node lock.
void Count(CoXMLNode* n, const OLECHAR* name, int64_t add = 1, int length = -1) {
  n->AttributeUpdate(name, length, true, [&](XMLParse::XMLAttribute& a, bool found) {
    a.AttributeInt64Set((found ? a.AttributeInt64Value() : 0) + add);
  });
}

bool Strict(const K_VID_PROPS& v) { return VidPropsCheck(&v, true); }
bool Strict(const K_AUD_PROPS& a) { return AudPropsCheck(&a, true); }

int64_t RoundI(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

// Statistics of the samples first .. first + n - 1 of a ring.
void WindowStats(const double* x, int n, double* mean, double* sd, double* lo, double* hi) {
  ipps::MeanStdDev64f(x, static_cast<size_t>(n), mean, sd);
  ipps::MinMax64f(x, static_cast<size_t>(n), lo, hi);
}

const OLECHAR* PacketTypeName(int type) {
  switch (type) {
    case 0: return u"empty";
    case 1: return u"video";
    case 2: return u"audio";
    case 4: return u"sub";
    case 8: return u"data";
    default: return u"";
  }
}

}  // namespace

int CaptionCountersUpdate(IUnknown* frame, CoXMLNode* node, const OLECHAR* name) {
  CComQIPtr<IKXSideData> side(frame);
  if (!frame || !node || !name || !*name) return -1;
  bool created = false;
  CAutoObj<CC_COUNTERS> holder = XMLParse::CcCountersGet(node, name, &created);
  CC_COUNTERS* counters = holder.AutoObjPtr();
  if (!counters) return -1;
  static const OLECHAR* const kKinds[] = {u"C608", u"C708", u"GA94", u"SCTE-104", u"SCTE-35"};
  std::atomic<int32_t>* totals[] = {&counters->c608, &counters->c708, &counters->ga94, &counters->scte104,
                                    &counters->scte35};
  int found = 0;
  for (int k = 0; k < 5 && side; ++k) {
    INT size = -2;
    LONGLONG value = 0;
    if (FAILED(side->KXDataGet(CComBSTR(kKinds[k]), &size, &value)) || size == -2) continue;
    totals[k]->fetch_add(1, std::memory_order_relaxed);
    ++found;
  }
  if (found > 0) {
    const std::u16string text = caldre::FormatW(u"C608:%d C708:%d ATSC:%d SCTE-104:%d SCTE-35:%d", counters->c608.load(),
                                                counters->c708.load(), counters->ga94.load(), counters->scte104.load(),
                                                counters->scte35.load());
    SetText(node, name, text.c_str());
  } else if (created) {
    SetText(node, name, u"-");
  }
  return found;
}

ObjectStatistics::ObjectStatistics() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  frequency_ = f.QuadPart;
  TimeCorrectorInit(corrector_);
  ResetInternal();
}

void ObjectStatistics::ResetInternal() {
  intervals_ = offsets_ = nullptr;
  stored_ = 0;
  lastArrival_ = INT64_MIN;
  arrivalClock_.Reset(0);
  recent_.clear();
  previous_ = K_TIME{};
  audioSamples_ = 0;
  videoFrames_ = 0;
  previousHardware_ = INT64_MIN;
  TimeStampInit(corrector_, 0);
  delayWindow_.AverageWindowClear();
  samplesWindow_.AverageWindowClear();
}

void ObjectStatistics::Reset(XMLNodePtr node) {
  CritSecGuard g(lock_.Section());
  ResetInternal();
  if (!node) return;
  CoXMLNode* n = node.Get();
  Count(n, u"reset_counter");
  // The running values go; the counters start again at 0; the last texts
  // and figures ("tc_break", "fps_avg", "hw_breaks", ...) stay until the
  // next frame writes them.
  static const OLECHAR* const kRemoved[] = {u"reset",      u"live",          u"video",         u"audio",
                                            u"video.missed", u"vt_sync",     u"av_sync",       u"audio_time",
                                            u"audio_samples", u"video_time", u"video_frames",  u"v_colors",
                                            u"v_hdr"};
  for (const OLECHAR* name : kRemoved) Remove(n, name);
  SetText(n, u"live", u"false");
  n->AttributeUpdate(u"buffer.overflow", -1, false, [](XMLParse::XMLAttribute& a, bool) { a.AttributeInt64Set(0); });
  static const OLECHAR* const kZeroed[] = {u"breaks",        u"dups",          u"pauses",        u"skipped",
                                           u"added",         u"tc_breaks",     u"audio_breaks",  u"time_breaks",
                                           u"time_over_200", u"time_over_166", u"time_over_133", u"time_less_50"};
  for (const OLECHAR* name : kZeroed) SetInt64(n, name, 0);
}

HRESULT ObjectStatistics::Update(IUnknown* frame, XMLNodePtr node, const OLECHAR* className) {
  (void)className;
  CComQIPtr<IKFrame> isFrame(frame);
  if (!isFrame) return E_NOINTERFACE;
  if (!node) return E_INVALIDARG;
  CritSecGuard g(lock_.Section());
  CoXMLNode* n = node.Get();
  updateClock_.Reset(0);

  // 1. Time, format, buffers, locality.
  LONGLONG duration = 0;
  const K_TIME time = KXFrameTimeGet(frame, &duration, 25.0);
  INT samples = 0;
  BYTE *video = nullptr, *audio = nullptr;
  const K_AV_PROPS props = KXFrameAVPropsGet(frame, &samples, &video, &audio, nullptr);
  const int64_t audioBytes = audio ? AudioSamplesToBytes(&props.audProps, samples) : 0;
  bool local = true;
  CComQIPtr<IKXFrame> xframe(frame);
  DWORD pid = 0;
  if (xframe && SUCCEEDED(xframe->KXGetProcessID(&pid))) local = pid == GetCurrentProcessId();

  // 2-3. Resets; the stored format; the tree root.
  if (std::fabs(format_.vidProps.dblRate - props.vidProps.dblRate) >= 0.01 ||
      format_.audProps.nSamplesPerSec != props.audProps.nSamplesPerSec ||
      XMLParse::NodeAttributeBoolGet(n, u"reset", false)) {
    Reset(node);  // the lock is re-entrant
  }
  format_ = props;
  XMLNodePtr root = node;
  for (XMLNodePtr up = root->NodeParentGet(); up; up = up->NodeParentGet()) root = up;
  const bool debug = XMLParse::NodeAttributeBoolGet(root.Get(), u"object::stat.debug", false);
  const bool audioValid = Strict(props.audProps);
  const bool videoValid = Strict(props.vidProps);

  // 4. The debug tone.
  const int toneFrequency = XMLParse::NodeAttributeIntGet(root.Get(), u"object::stat.debug_tone", 0);
  if (audioBytes > 0 && audioValid && debug && toneFrequency >= 1) {
    if (!tone_) {
      KToneDetector* detector = nullptr;
      if (SUCCEEDED(ToneDetectorCreate(&detector))) {
        tone_ = detector;
        detector->Release();
      }
    }
    CComPtr<KToneDetector> detector;
    detector.Attach(tone_.AutoObjAddRefGet());
    if (detector) ToneMeasure(detector, frame, toneFrequency, &toneWindow_, 0, 50);
    double lo = 0, hi = 0;
    const int windows = toneWindow_.AverageWindowStats(nullptr, 0, 0, nullptr, nullptr, &lo, &hi);
    if (windows > 0) {
      SetDouble(n, u"debug_tone.min", lo);
      SetDouble(n, u"debug_tone.max", hi);
    }
    n->AttributeSet(u"debug_tone.count", -1, static_cast<int32_t>(std::max(windows, 0)), true);
  }

  // 5. Breaks in the audio (debug).
  if (debug && local && audioBytes > 0 && audioValid) {
    const int64_t block = AudioSamplesToBytes(&props.audProps, std::min<int64_t>(samples, 4));
    const BYTE* begin = audio;
    const BYTE* end = audio + audioBytes;
    const BYTE* found = nullptr;
    if (block > 0) {
      const std::vector<BYTE> zeros(static_cast<size_t>(block), 0);
      const BYTE* at = std::search(begin, end, zeros.begin(), zeros.end());
      if (at != end) found = at;
    }
    if (found) {
      if (silence_ == 0) {
        Count(n, u"audio_breaks");
        silence_ = found + block == end ? 1 : 0;
      } else {
        silence_ = std::all_of(begin, end, [](BYTE b) { return b == 0; }) ? 1 : 0;
      }
    } else {
      silence_ = 0;
    }
  }

  // 6. Locality, the elapsed timer, live, video.
  n->AttributeSet(u"local", -1, local, true);
  n->AttributeUpdate(u"elapsed", -1, true, [](XMLParse::XMLAttribute& a, bool) { a.AttributeTimerSet(0); });
  const bool live = (time.eFFlags & eKFF_Live) != 0;
  SetText(n, u"live", live ? (props.bLocked ? u"locked" : u"true") : u"false");
  OLECHAR text[kVidPropsTextSize];
  SetText(n, u"video", videoValid ? VidPropsText(&props.vidProps, text) : u"no_video");

  // 7. Colour and HDR descriptions of the side data.
  CComQIPtr<IKXSideData> side(frame);
  auto sideText = [&](const OLECHAR* name) {
    CComBSTR value;
    if (side) side->KXStrGet(CComBSTR(name), &value);
    if (value.Length()) SetText(n, name, value);
    else Remove(n, name);
  };
  sideText(u"v_colors");
  const uint32_t fcc = props.vidProps.fccType;
  if (fcc == eKXCC_r210 || fcc == eKXCC_v210 || (fcc & 0xF1000000u) == 0xF1000000u ||
      (fcc & 0xF2000000u) == 0xF2000000u || (fcc & 0xF4000000u) == 0xF4000000u)
    sideText(u"v_hdr");
  else
    Remove(n, u"v_hdr");

  // 8. Audio.
  static const OLECHAR* const kLoudness[] = {
      u"audio.lufs_output_M",      u"audio.lufs_output_S",       u"audio.lufs_output_I",
      u"audio.lufs_input_TP",      u"audio.lufs_input_LRA",      u"audio.lufs_input_LRA_low",
      u"audio.lufs_input_LRA_high", u"audio.input_rms_ch0",      u"audio.input_vu_ch0",
      u"audio.input_vu_peak_ch0",  u"audio.output_rms_ch0",      u"audio.output_vu_ch0",
      u"audio.output_vu_peak_ch0"};
  if (audioValid) {
    OLECHAR at[kAudPropsTextSize];
    SetText(n, u"audio", AudPropsText(&props.audProps, at));
    samplesWindow_.AverageWindowPush(samples);
    KAverageTime::StatsTextOf(samplesWindow_, text, false);
    SetText(n, u"audio.samples_count", text);
    const K_AUDIO_LOUDNESS& in = props.ancData.audOriginal;
    const K_AUDIO_LOUDNESS& out = props.ancData.audOutput;
    if ((in.lufs.fM != 0 || in.lufs.fS != 0 || in.lufs.fI != 0) && samples >= 1) {
      const double values[] = {out.lufs.fM, out.lufs.fS,      out.lufs.fI,        in.lufs.fMaxTPL, in.lufs.fLRA,
                               in.lufs.fLRALow, in.lufs.fLRAHigh, in.arrRMS[0],    in.arrVUMeter[0], in.arrVUPeaks[0],
                               out.arrRMS[0],   out.arrVUMeter[0], out.arrVUPeaks[0]};
      for (size_t i = 0; i < 13; ++i) SetDouble(n, kLoudness[i], values[i]);
    }
  } else {
    SetText(n, u"audio", u"no_audio");
    for (const OLECHAR* name : kLoudness) Remove(n, name);
  }

  // 9. Frames and packets attached to the frame.
  if (side) {
    for (INT i = 0;; ++i) {
      CComBSTR name;
      CComPtr<IUnknown> object;
      if (FAILED(side->KXObjGetByIndex(i, &name, &object, FALSE)) || !object) break;
      std::u16string base = name ? std::u16string(name, name.Length()) : std::u16string();
      if (base.size() > kNameLimit - 6) base.resize(kNameLimit - 6);
      CComQIPtr<IKXFrame> attached(object);
      if (attached) {
        K_AV_PROPS a{};
        attached->KXAVPropsGet(&a, nullptr);
        OLECHAR t[kVidPropsTextSize];
        if (Strict(a.vidProps)) SetText(n, base + u".video", VidPropsText(&a.vidProps, t));
        else Remove(n, base + u".video");
        if (Strict(a.audProps)) SetText(n, base + u".audio", AudPropsText(&a.audProps, t, kVidPropsTextSize));
        else Remove(n, base + u".audio");
        continue;
      }
      K_PACKET_INFO info{};
      K_STREAM_INFO stream{};
      if (!ObjectPacketInfoGet(object, &info, nullptr, &stream)) continue;
      CComBSTR tag;
      tag.Attach(stream.bsCodecNameOrTag);  // owned by this call
      if (info.cbPacketData < 1) continue;
      const std::u16string type = PacketTypeName(stream.eMediaType);
      const std::u16string count = u"packets." + type, bytes = u"packets.bytes_" + type;
      Count(n, count.c_str(), 1);
      Count(n, bytes.c_str(), info.cbPacketData);
      if (tag.Length()) SetText(n, u"packets.tag_" + type, tag);
    }
  }

  // 10. Timecode continuity.
  if (!(previous_.tcFrame.eTCFlags & eKTCF_Invalid) && !(time.tcFrame.eTCFlags & eKTCF_Invalid)) {
    const int32_t before = TimecodeToFrames(&previous_.tcFrame, 0, -1);
    const int32_t now = TimecodeToFrames(&time.tcFrame, 0, -1);
    if (now != before && now != before + 1) {
      Count(n, u"tc_breaks");
      OLECHAR a[64], b[64];
      std::u16string t = TimecodeToString(previous_.tcFrame, a, 0);
      t += u" -> ";
      t += TimecodeToString(time.tcFrame, b, 0);
      SetText(n, u"tc_break", t.c_str());
    }
  }

  // 11. Frame flags (the first matching row).
  const int32_t flags = time.eFFlags;
  if ((flags & 0x31) == 0x01) {
    Count(n, u"breaks");
    previous_ = K_TIME{};
    SYSTEMTIME st{};
    const LONGLONG localNow = LocalTimeGet();
    FILETIME ft{static_cast<DWORD>(localNow), static_cast<DWORD>(localNow >> 32)};
    FileTimeToSystemTime(&ft, &st);
    OLECHAR when[64], tc[64];
    const std::u16string t = caldre::FormatW(u"%s (TC:%s)", DateTimeFormat(st, when, 64), TimecodeToString(time.tcFrame, tc, 0));
    SetText(n, u"break.latest_time", t.substr(0, 127).c_str());
  } else if ((flags & 0x11) == 0x11) {
    Count(n, u"dups");
  } else if ((flags & 0x21) == 0x21) {
    Count(n, u"pauses");
  } else if (flags & 0x80) {
    Count(n, u"skipped");
  } else if (flags & 0x40) {
    Count(n, u"added");
  }

  // 12. Time continuity.
  const bool unset = (previous_.rtStartTime == 0 || previous_.rtStartTime == INT64_MIN) &&
                     previous_.rtEndTime == previous_.rtStartTime;
  if (!unset && previous_.rtEndTime != time.rtStartTime) Count(n, u"time_breaks");
  if (unset) vtClock_.Reset(time.rtStartTime);
  const int64_t offset = time.rtStartTime - vtClock_.TimeGet();
  SetDouble(n, u"vt_sync", offset / 10000.0);

  // 13-14. The corrected time line, frames and samples.
  K_TIME corrected{};
  TimeCorrectorApply(corrector_, &corrected, &props.vidProps, time, 1000000);
  if (videoValid && (video || props.vidProps.eGPUFlags != 0)) {
    ++videoFrames_;
    SetInt64(n, u"video_frames", videoFrames_);
    SetDouble(n, u"video_time", corrected.rtEndTime / 1e7);
  }
  if (audioValid && audioBytes > 0) {
    audioSamples_ += AudioBytesToSamples(&props.audProps, audioBytes);
    SetInt64(n, u"audio_samples", audioSamples_);
    const double audioTime =
        props.audProps.nSamplesPerSec > 0 ? double(audioSamples_) / props.audProps.nSamplesPerSec : 0.0;
    SetDouble(n, u"audio_time", audioTime);
    SetDouble(n, u"av_sync", audioTime * 1000 - corrected.rtEndTime / 10000.0);
  }

  // 15. Timecode and the caption counters; the previous time.
  OLECHAR tc[64];
  if (timecodeDescribed_) SetText(n, u"timecode", TimecodeDescribe(&time.tcFrame).c_str());
  else SetText(n, u"timecode", TimecodeToString(time.tcFrame, tc, 0));
  CaptionCountersUpdate(frame, n, u"cc_counters");
  previous_ = time;

  // 16. The frame's age.
  INT size = 0;
  const LONGLONG created = StoreValueGet(frame, kFrameCreationStamp, &size, 0);
  delayWindow_.AverageWindowPush(created ? double(LocalTimeGet() - created) / 10000.0 : 0.0);
  KAverageTime::StatsTextOf(delayWindow_, text, false);
  SetText(n, u"delay", text);

  // 17. Hardware time.
  const LONGLONG h = StoreValueGet(frame, u"hwtm", &size, 0);
  if (h >= 0) {
    SetDouble(n, u"vh_sync", (time.rtStartTime - h) / 10000.0);
    if (previousHardware_ != INT64_MIN && h - previousHardware_ > (time.rtEndTime - time.rtStartTime) * 19 / 10)
      Count(n, u"hw_breaks");
    previousHardware_ = h;
  }

  // 18. Frame-rate figures; the update's own cost.
  UpdateFrameRate(n, corrected, arrivalClock_.TimeGet(), offset);
  SetDouble(n, u"stat_perf", updateClock_.TimeGet() / 10000.0);
  return S_OK;
}

bool ObjectStatistics::UpdateFrameRate(CoXMLNode* n, const K_TIME& corrected, int64_t arrival, int64_t offset) {
  recent_.emplace_back(corrected, arrival);
  if (static_cast<int>(recent_.size()) > window_) recent_.pop_front();
  if (lastArrival_ == INT64_MIN) {
    lastArrival_ = arrival;
    return false;
  }
  if (!intervals_ || !offsets_) {
    if (FAILED(store_.Alloc(uint64_t(window_) * 32, true))) return false;
    intervals_ = reinterpret_cast<double*>(store_.Data());
    offsets_ = reinterpret_cast<double*>(store_.Data() + size_t(window_) * 16);
    stored_ = 0;
  }
  const int64_t interval = arrival - lastArrival_;
  lastArrival_ = arrival;
  intervals_[stored_] = static_cast<double>(interval);
  offsets_[stored_] = static_cast<double>(offset);
  const int count = std::min(window_, stored_);
  const int first = std::max(stored_ - window_, 0);
  if (count >= 2) {
    double mean, sd, lo, hi;
    WindowStats(intervals_ + first, count, &mean, &sd, &lo, &hi);
    SetDouble(n, u"fps_avg", mean > 0 ? 1e7 / mean : -1.0);
    SetDouble(n, u"jitter", sd / 10000);
    SetDouble(n, u"max_time", hi / 10000);
    SetDouble(n, u"min_time", lo / 10000);
    const int64_t period = FrameTimeFromRate(format_.vidProps.dblRate, 0);
    if (interval >= 2 * period) Count(n, u"time_over_200");
    if (interval >= RoundI(period * 1.66666)) Count(n, u"time_over_166");
    if (interval >= RoundI(period * 1.3333)) Count(n, u"time_over_133");
    else if (interval <= period / 2) Count(n, u"time_less_50");
    WindowStats(offsets_ + first, count, &mean, &sd, &lo, &hi);
    SetDouble(n, u"avg_sync_offset", mean / 10000);
    SetDouble(n, u"stddev_sync_offset", sd / 10000);
    SetDouble(n, u"max_time_offset", hi / 10000);
    SetDouble(n, u"min_time_offset", lo / 10000);
  }
  if (recent_.size() >= 2) {
    const double spacing = double(recent_.back().first.rtStartTime - recent_.front().first.rtStartTime) /
                           double(recent_.size() - 1);
    SetDouble(n, u"fps_desired", spacing > 0 ? 1e7 / spacing : -1.0);
  }
  if (++stored_ >= 2 * window_) {
    std::memmove(intervals_, intervals_ + window_, sizeof(double) * window_);
    std::memmove(offsets_, offsets_ + window_, sizeof(double) * window_);
    stored_ = window_;
  }
  return false;
}
