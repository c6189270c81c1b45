// The audio inserter: captured packets into the queue, the queue into frames.
#include "audio/inserter.h"

#include <algorithm>
#include <new>

#include "audio/channelsbuffer.h"
#include "proptree/nodepath.h"
#include "proptree/valueparse.h"
#include "runtime/mediaformat.h"
#include "typelib/frames.h"

namespace {

constexpr HRESULT kNoData = HRESULT_FROM_WIN32(4306);  // 0x800710D2
constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);  // 0x800705B4
constexpr int kMaxChannels = 32;
constexpr int kInsertChannelLimit = 16;  // inserted channels follow the first 16
constexpr DWORD kMasterWaitMs = 300;

void SplitBitSet(K_AUD_PROPS& props) {
  if (props.nChannels > 0 && props.nChannels <= kMaxChannels) {
    props.nTrackSplitBits = static_cast<INT32>(static_cast<uint32_t>(props.nTrackSplitBits) | (1u << (props.nChannels - 1)));
  }
}

// The frame's format with the layout's audio part; the rest (levels the
// frame measured meanwhile) as the frame has it now.
void LayoutApply(IKXFrame* frame, const K_AUD_PROPS& audio) {
  K_AV_PROPS now{};
  frame->KXAVPropsGet(&now, nullptr);
  now.audProps = audio;
  frame->KXAVPropsSet(&now, nullptr);
}

}  // namespace

HRESULT KAudioInserter::CreateInstance(KAudioInserter** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) KAudioInserter;
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

KAudioInserter::KAudioInserter()
    : dataEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), waitTimer_(CreateWaitableTimerW(nullptr, TRUE, nullptr)) {
  list_.reserve(kMaxChannels);
  targets_.reserve(kMaxChannels);
  remap_.reserve(2 * kMaxChannels);
}

KAudioInserter::~KAudioInserter() { InserterClose(false); }

HRESULT KAudioInserter::InserterStart(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node) {
  return CaptureStart(name, requested, node, &KAudioInserter::OnAudioDataThunk, this);
}

HRESULT KAudioInserter::InserterOpen(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node) {
  return CaptureOpenKeep(name, requested, node);
}

void KAudioInserter::CaptureClosed() {
  AudioBufferLockGuard lock(&buffer_);
  AudioBufferReset(&buffer_, false);
  TimeAccumReset(&calc_);
  lastDelay_ = 0;
  waitSamples_ = 0;
}

int KAudioInserter::OnAudioDataThunk(void* user, const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes) {
  return static_cast<KAudioInserter*>(user)->OnAudioData(format, data, bytes);
}

int64_t KAudioInserter::DelayGet() const {
  const XMLParse::XMLNodePtr node = PropsNodeGet();
  if (!node) return 0;
  const int32_t ms = XMLParse::NodeAttributeIntGet(node.Get(), u"external_audio.delay", 0);
  return int64_t{std::clamp(ms, 0, kExternalAudioDelayMaxMs)} * 10000;
}

int KAudioInserter::OnAudioData(const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes) {
  PerfTimerStart(perf_, "OnAudioData");
  {
    AudioBufferLockGuard lock(&buffer_);
    // Nothing is queued before the first insertion has given the format,
    // and a packet the buffer refuses is dropped.
    if (AudioBufferIsReady(&buffer_) && SUCCEEDED(AudioBufferPut(&buffer_, format, data, bytes))) {
      const int64_t delay = DelayGet();
      if (delay < lastDelay_) AudioBufferDiscard(&buffer_, AudioTimeToSamples(&buffer_.format, lastDelay_ - delay));
      lastDelay_ = delay;
      // At most the delay plus one second stays queued.
      const int64_t excess = AudioBufferDuration(&buffer_, 0) - 10000000 - delay;
      if (excess > 0) AudioBufferDiscard(&buffer_, AudioTimeToSamples(&buffer_.format, excess));
      if (waitSamples_ > 0 && AudioBufferSamplesGet(&buffer_) > waitSamples_) {
        SetEvent(dataEvent_.HandleGet());
        waitSamples_ = -1;
      }
    }
  }
  PerfTimerEnd(perf_);
  return 1;
}

HRESULT KAudioInserter::AudioInsert(IUnknown* object, bool insert, const OLECHAR* channels, LONGLONG wait) {
  if (!object) return E_POINTER;
  CComPtr<IKXFrame> frame;
  if (FAILED(object->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&frame))) || !frame) {
    return E_NOINTERFACE;
  }
  CritSecGuard capture(CaptureLock());
  // A closed inserter has nothing to give; the frame is left as it is.
  if (!CaptureIsRunning()) return kNoData;

  // 2-3. The frame and the working format W of the queue.
  K_AV_PROPS a{};
  INT frameSamples = 0;
  frame->KXAVPropsGet(&a, &frameSamples);
  K_TIME t{};
  frame->KXTimeGet(&t);
  const bool emptyFrame = !VidPropsCheck(&a.vidProps, true) && frameSamples == 0;
  const K_AUD_PROPS captured = CaptureFormatGet();
  const bool audioValid = AudPropsCheck(&a.audProps, true);
  K_AUD_PROPS w = captured;
  if (audioValid) {
    w = a.audProps;
    w.nChannels = captured.nChannels;
    w.nTrackSplitBits = 0;
    SplitBitSet(a.audProps);  // the frame's own channels end a track
  }
  if (!AudPropsCheck(&w, true)) return E_UNEXPECTED;

  // 4. The layout: targets_[k] is the frame channel of captured channel k
  // (-1: none). Targets outside the final layout, or beyond 32 channels, are
  // skipped, never written.
  targets_.clear();
  if (!audioValid || (!insert && channels && *channels)) {
    int highest = 0;
    ChannelListParse(w.nChannels, channels, list_, &highest);
    highest = -1;
    for (int target : list_) {
      const bool usable = target >= 0 && target < kMaxChannels;
      targets_.push_back(usable ? target : -1);
      if (usable) highest = std::max(highest, target);
    }
    if (!audioValid) {
      a.audProps = w;
      a.audProps.nChannels = highest >= 0 ? highest + 1 : w.nChannels;
    } else if (highest >= a.audProps.nChannels) {
      // The frame grows (to at most 16 channels); it never loses channels.
      a.audProps.nChannels = std::max(a.audProps.nChannels, std::min(highest + 1, kInsertChannelLimit));
      frame->KXAVPropsSet(&a, nullptr);
    }
  } else {
    list_.clear();
    if (channels && *channels) IntListParse(channels, list_, nullptr, false);
    if (list_.empty()) {
      const int shift = std::min(a.audProps.nChannels, kInsertChannelLimit - w.nChannels);
      for (int k = 0; k < w.nChannels; ++k) list_.push_back(k + shift);
    }
    // Output channel i of the frame takes its channel remap_[i]; inserted
    // positions (and gaps before them) are -1, silence, until the copy below
    // fills them. A later insertion before an earlier one moves it up.
    remap_.clear();
    for (int c = 0; c < a.audProps.nChannels; ++c) remap_.push_back(c);
    for (int target : list_) {
      if (target < 0 || target >= kMaxChannels) {
        targets_.push_back(-1);
        continue;
      }
      while (static_cast<int>(remap_.size()) < target) remap_.push_back(-1);
      remap_.insert(remap_.begin() + target, -1);
      for (int& earlier : targets_) {
        if (earlier >= target) ++earlier;
      }
      targets_.push_back(target);
    }
    uint32_t split = static_cast<uint32_t>(a.audProps.nTrackSplitBits);
    while (remap_.size() > kMaxChannels) {
      remap_.pop_back();
      split <<= 1;
    }
    a.audProps.nTrackSplitBits = static_cast<INT32>(split);
    a.audProps.nChannels = static_cast<INT32>(remap_.size());
    std::u16string text;
    IntListText(remap_.data(), static_cast<int>(remap_.size()), &text, u", ");
    frame->KXAVPropsSet(&a, CComBSTR(text.c_str()));
  }

  // 5. Frames without audio get one frame's worth of silence to fill.
  int64_t samples = frameSamples;
  if (samples == 0) {
    if (t.rtEndTime > t.rtStartTime + 10000) {
      AudioCalcFrameSamples(&calc_, &a.audProps, &t, &samples, 100000);
    } else if (a.vidProps.dblRate > 0) {
      AudioCalcRateSamples(&calc_, &a.audProps, a.vidProps.dblRate, &samples);
    } else {
      return E_INVALIDARG;
    }
    frame->KXAudioSet(&a.audProps, static_cast<INT>(AudioSamplesToBytes(&a.audProps, samples)), nullptr);
  }

  // 6-7.
  clock_.Reset(0);
  const auto finish = [&]() {
    frame->KXAudioChannelsUpdate();
    SplitBitSet(a.audProps);
    LayoutApply(frame, a.audProps);
    return S_OK;
  };
  const auto giveUp = [&]() {
    SplitBitSet(a.audProps);
    LayoutApply(frame, a.audProps);
    return NoDataGet() ? kNoData : kTimedOut;
  };
  // The queue never holds more than the delay and one second: a frame that
  // needs more can never be served.
  const bool unservable = samples > AudioTimeToSamples(&w, 10000000);
  bool waiting = false;
  LONGLONG limit = 0;
  for (;;) {
    if (NoDataGet()) return kNoData;
    {
      AudioBufferLockGuard lock(&buffer_);
      if (!AudioBufferIsReady(&buffer_) && (!emptyFrame || wait >= 0)) {
        AudioBufferFormatChange(&buffer_, &w);  // OnAudioData queues from now on
        return finish();
      }
      AudioBufferFormatChange(&buffer_, &w);
      const int64_t delay = AudioTimeToSamples(&w, DelayGet());
      const int64_t held = AudioBufferSamplesGet(&buffer_);
      if (held < delay) return finish();
      if (samples + delay <= held) {
        // A break alone trims the queue to the delay and one and a half
        // frames; other frames only when more than three frames queued.
        const int64_t keep = delay + samples + samples / 2;
        const int64_t limitHeld = (t.eFFlags & 0x31) == 1 ? keep : delay + 3 * samples;
        if (held > limitHeld) AudioBufferDiscard(&buffer_, held - keep);
        K_AUD_PROPS one = w;
        one.nChannels = 1;
        const int64_t sampleBytes = AudioStreamSampleBytes(&w);
        for (size_t k = 0; k < targets_.size(); ++k) {
          const int target = targets_[k];
          if (target < 0 || target >= a.audProps.nChannels) continue;
          INT size = 0;
          BYTE* bytes = nullptr;
          if (FAILED(frame->KXAudioChannelGetBytes(target, TRUE, &size, &bytes)) || !bytes || size <= 0) continue;
          // Captured channels the queue lacks come out as silence.
          AudioBufferGetConverted(&buffer_, &one, bytes, std::min<int64_t>(samples, size / sampleBytes),
                                  static_cast<int>(k), 1, 0);
        }
        AudioBufferDiscard(&buffer_, samples);
        return finish();
      }
      if (unservable || wait == 0) return giveUp();
      ResetEvent(dataEvent_.HandleGet());
      waitSamples_ = samples;
    }
    // One call waits at most its first limit in all: 300 ms for a master,
    // else the wait (on a timer armed once) with 300 ms to spare.
    if (!waiting) {
      waiting = true;
      limit = (wait < 0 ? 0 : wait) + int64_t{kMasterWaitMs} * 10000;
      if (wait > 0) {
        LARGE_INTEGER due;
        due.QuadPart = -wait;
        SetWaitableTimer(waitTimer_.HandleGet(), &due, 0, nullptr, nullptr, FALSE);
      }
    }
    const LONGLONG left = limit - clock_.TimeGet();
    if (left <= 0) return giveUp();
    const DWORD ms = static_cast<DWORD>((left + 9999) / 10000);
    DWORD woke;
    if (wait < 0) {
      woke = WaitForSingleObject(dataEvent_.HandleGet(), ms);
    } else {
      const HANDLE handles[2] = {dataEvent_.HandleGet(), waitTimer_.HandleGet()};
      woke = WaitForMultipleObjects(2, handles, FALSE, ms);
    }
    if (woke != WAIT_OBJECT_0) return giveUp();
  }
}
