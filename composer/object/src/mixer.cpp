// The composer's mixer: the GL draw thread's start and stop, and the hooks
// its mix cycle calls (output format, output step, statistics).
#include <audio/mix.h>
#include <mix/audiogain.h>
#include <mix/audiomix.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <transport/common.h>

#include <algorithm>

#include "kcomposer.h"

HRESULT CCoKComposer::MixerStart() { return m_mixer.Start(this); }

HRESULT CCoKComposer::MixerStop() { return m_mixer.Stop(); }

K_VID_PROPS CCoKComposer::MixOutputFormatGet() { return FormatRecordGet(eKFT_Output).vidProps; }

void CCoKComposer::MixFrameOut(IKFrame_I* frame) {
  if (!frame) return;
  const auto start = std::chrono::steady_clock::now();
  CComPtr<IKFrame_I> out(frame);
  CaptionsStep(out);
  if (AudioMix(out)) {
    // The composer's audio tracks take the mixed audio (gains, routing).
    K_AV_PROPS processed{};
    LONGLONG audio = 0;
    INT bytes = 0;
    Audio_Process(out, &processed, &audio, &bytes);
  }
  if (XMLParse::NodeAttributeIntGet(m_objectNode.Get(), u"output.buffers", 0) > 0) {
    m_deq.DeqBufferPut(out, 200);
  } else {
    OutputFrameSend(nullptr, GetUnknown(), out);
  }
  MixStatisticSet(u"mix.output",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void CCoKComposer::MixStatisticSet(const OLECHAR* name, double milliseconds) {
  if (XMLParse::XMLNodePtr stat = StatisticsNodeGet()) XMLParse::NodeAttributeDoubleSet(stat.Get(), name, milliseconds);
}

void CCoKComposer::MixInputsGet(std::vector<mix::MixInput>& out) {
  out.clear();
  const std::vector<composer::StreamEntry> entries = m_streams.Snapshot();
  for (size_t i = 0; i < entries.size(); ++i) {
    const composer::StreamEntry& e = entries[i];
    CComPtr<composer::KComposerStream> record = composer::MixStreamGet(e.item, false);
    if (!record || !record->StreamIsStarted()) continue;
    mix::MixInput in;
    in.picture = &record->picture;
    in.wait = !record->StreamIsPaused();
    in.keep = record.p;
    in.index = static_cast<int32_t>(i);
    if (e.id.m_str) in.id.assign(e.id.m_str, e.id.Length());
    out.push_back(std::move(in));
  }
}

HRESULT CCoKComposer::MixLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) {
  return m_mixer.SceneLayerDraw(layer, time, eye, viewDistance);
}

void CCoKComposer::MixEventFire(const OLECHAR* event, const OLECHAR* parameter) {
  ObjectEventFire(ChannelNameGet(), event, parameter, GetUnknown(), EventSync());
}

bool CCoKComposer::MixWaitLimitGet() {
  return XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"file.wait_limit", false);
}

// --- the mixer's intake ------------------------------------------------------------------

// The record of the stream a sender feeds: S_FALSE for the background
// item (its ends and flushes are not the mixer's), the lookup's failure.
static HRESULT SenderRecordGet(CCoKComposer* composer, IUnknown* sender, CComPtr<composer::KComposerStream>& record,
                               int* indexOut) {
  composer::KComposerStream* raw = nullptr;
  int index = -1;
  CComPtr<CCoKItem> item = composer->StreamResolve(sender, &raw, &index, nullptr, nullptr);
  record.Attach(raw);
  if (indexOut) *indexOut = index;
  if (!item) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!record) return E_OUTOFMEMORY;
  return index < 0 ? S_FALSE : S_OK;
}

STDMETHODIMP CCoKComposer::MediaReceive(BSTR, IUnknown* _pSender, IKFrame_I* _pFrame) {
  if (!_pFrame) return E_INVALIDARG;
  // The stream's part first: a replacement under way mixes the outgoing
  // and incoming pictures here (an outgoing source's frames are taken by
  // the transition and not mixed themselves).
  StreamFrameRouted routed;
  const HRESULT hr = StreamFrameRoute(_pSender, _pFrame, routed);
  if (FAILED(hr)) return hr;
  if (routed.taken) return hr;
  if (routed.index < 0) return S_FALSE;  // the background item is not mixed
  if (!ActiveSceneGet()) return S_OK;
  return StreamFrameAccept(routed.record, routed.frame);
}

HRESULT CCoKComposer::StreamFrameAccept(composer::KComposerStream* record, IKFrame_I* frame) {
  K_TIME time{};
  frame->FrameTimeGet(&time);
  K_AV_PROPS av{};
  frame->FrameAVPropsGet(&av);
  const bool live = (time.eFFlags & (eKFF_Live | eKFF_Net)) != 0;
  const bool video = VidPropsCheck(&av.vidProps, true);
  record->thirdFlag.store(!live && video, std::memory_order_release);
  record->spare.store(video ? 0 : 1, std::memory_order_release);
  if (!record->StreamIsStarted()) return static_cast<HRESULT>(0x80040226);
  const bool isBreak = (time.eFFlags & eKFF_Break) != 0;
  if (!isBreak && !record->StreamStopRequested()) {
    // Held while paused: a file-like stream waits, a live one is dropped.
    HANDLE waits[2] = {record->StopEvent(), record->RunningEvent()};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, FrameFlagsLive(time.eFFlags) ? 0 : INFINITE);
    if (r != WAIT_OBJECT_0 + 1) return S_FALSE;
  }
  record->LastFrameSet(frame);
  if (record->StreamStopRequested()) {
    if (!isBreak) return S_FALSE;
    record->StreamStopRequestClear();
  }
  // Its side data waits for the output frame it goes out with.
  if (record->captions.CaptionQueuePush(frame, composer::kStreamCaptionLimit) != 0) {
    int32_t state = record->playState.load(std::memory_order_acquire);
    while (state < 2 && !record->playState.compare_exchange_weak(state, 1, std::memory_order_acq_rel)) {
    }
  }
  // A live frame waits for its slot at most one frame period.
  const double period = VideoPropsFramePeriod(&av.vidProps, false, 333667);
  const DWORD liveWait = static_cast<DWORD>(std::clamp(period / 10000.0, 1.0, 1000.0));
  // The audio waits in the record's buffer for the audio mix: at most two
  // frame periods and 32 samples of it; beyond that the picture is handed
  // over first (which waits for the cycle), and audio still beyond it is
  // dropped.
  INT audioBytes = 0;
  BYTE* audio = nullptr;
  if (FAILED(frame->FrameAudioGetBytes(&audioBytes, &audio))) audioBytes = 0;
  bool handed = false;
  HRESULT handResult = S_FALSE;
  if (AudPropsCheck(&av.audProps, true) && audioBytes > 4 && av.audProps.nChannels <= 32) {
    const K_AUD_PROPS output = FormatRecordGet(eKFT_Output).audProps;
    K_AUD_PROPS held = av.audProps;
    held.nSamplesPerSec = output.nSamplesPerSec > 0 ? output.nSamplesPerSec : 48000;
    held.nBitsPerSample = output.nBitsPerSample != 0 ? output.nBitsPerSample : 16;
    held.nTrackSplitBits = 0;
    const int64_t cap = static_cast<int64_t>(std::llround(2 * period * held.nSamplesPerSec / 1e7)) + 32;
    bool first = true;
    for (;;) {
      {
        CritSecGuard g(record->audioLock.Section());
        if (first && isBreak) {
          AudioBufferReset(&record->audio, false);
          AudioBufferFormatSet(&record->audio, &held);
          // A break at a higher rate than the output's starts half a
          // period late, so the two rates' sample counts meet.
          const double outputRate = FormatRecordGet(eKFT_Output).vidProps.dblRate;
          if (av.vidProps.dblRate > outputRate && outputRate > 0) {
            const int64_t silent = std::llround(period / 2 * av.audProps.nSamplesPerSec / 1e7);
            AudioBufferPut(&record->audio, &av.audProps, nullptr,
                           silent * av.audProps.nChannels * (std::abs(av.audProps.nBitsPerSample) / 8));
          }
        } else if (first) {
          AudioBufferFormatSet(&record->audio, &held);
        }
        first = false;
        if (AudioBufferSamplesGet(&record->audio) <= cap || !video) {
          AudioBufferPut(&record->audio, &av.audProps, (time.eFFlags & eKFF_Pause) ? nullptr : audio, audioBytes);
          break;
        }
        if (handed) break;
      }
      handResult = record->picture.HandOver(frame, live, liveWait);
      handed = true;
    }
  } else if (av.audProps.nChannels > 32) {
    if (XMLParse::XMLNodePtr stat = StatisticsNodeGet())
      XMLParse::PropsCounterAdd(stat.Get(), u"mix.audio_refused", 1);
  }
  if (handed) return handResult;
  return record->picture.HandOver(frame, live, liveWait);
}

void CCoKComposer::CaptionsStep(IKFrame_I* frame) {
  // The frame carries the side data of the timecode source's next accepted
  // frame, none of its own; every other stream lets one entry go, so no
  // queue grows while its stream is mixed.
  for (DWORD tag : {0x38303643u, 0x38303743u, 0x34394147u})  // "C608", "C708", "GA94"
    frame->FrameDataSet(tag, -1, nullptr);
  int source = XMLParse::NodeAttributeIntGet(m_objectNode.Get(), u"timecode.source_idx", 0);
  for (const composer::StreamEntry& e : m_streams.Snapshot()) {
    CComPtr<composer::KComposerStream> record = composer::MixStreamGet(e.item, false);
    if (!record) continue;
    record->captions.CaptionQueuePop(source == 0 ? frame : nullptr, true);
    --source;
  }
}

bool CCoKComposer::AudioMix(IKFrame_I* frame) {
  K_AV_PROPS av{};
  frame->FrameAVPropsGet(&av);
  K_AUD_PROPS format = FormatRecordGet(eKFT_Output).audProps;
  if (format.nChannels < 0) return false;  // audio switched off
  const auto start = std::chrono::steady_clock::now();
  format = mix::AudioMixFormatComplete(format);
  K_TIME time{};
  frame->FrameTimeGet(&time);
  int64_t samples = 0;
  AudioCalcFrameSamples(&m_mixCalc, &format, &time, &samples, 100000);
  if (samples <= 0) return false;
  // The gains from the active scene's video elements at the time of the
  // picture just drawn.
  KScenes::ElementPtr scene = ActiveSceneGet();
  const std::vector<KScenes::ElementPtr> videos = mix::VideoElementsCollect(scene.Get());
  const double t = m_mixer.SceneTimeSecondsGet(-1);
  const std::vector<composer::StreamEntry> entries = m_streams.Snapshot();
  std::vector<CComPtr<composer::KComposerStream>> records;
  std::vector<mix::AudioMixInput> inputs;
  for (size_t i = 0; i < entries.size(); ++i) {
    CComPtr<composer::KComposerStream> record = composer::MixStreamGet(entries[i].item, false);
    if (!record) continue;
    const std::u16string id(entries[i].id.m_str ? entries[i].id.m_str : u"", entries[i].id.Length());
    record->gainSum = mix::StreamGainGet(videos, static_cast<int>(i), id, t);
    record->additiveGain = 0;
    inputs.push_back({&record->audio, &record->audioLock.Section(), record->additiveGain + record->gainSum});
    records.push_back(record);
  }
  const int64_t got = mix::AudioMixStreams(&m_mixAudio, format, samples, inputs);
  void* out = nullptr;
  const int64_t read = got > 0 ? AudioBufferRead(&m_mixAudio, &format, &out, got) : 0;
  const int64_t bytes = read > 0 ? AudioBufferBytesFor(&m_mixAudio, &format, read) : 0;
  bool attached = false;
  if (out && bytes > 0 && bytes < INT32_MAX) {
    attached = SUCCEEDED(frame->FrameAudioBytesSet(static_cast<INT>(bytes), static_cast<const BYTE*>(out)));
    av.audProps = format;
    frame->FrameAVPropsSet(&av);
  }
  MixStatisticSet(u"mix.audio",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return attached && AudPropsCheck(&format, true);
}

STDMETHODIMP CCoKComposer::MediaEnd(BSTR, IUnknown* _pSender, INT) {
  CComPtr<composer::KComposerStream> record;
  const HRESULT hr = SenderRecordGet(this, _pSender, record, nullptr);
  if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
  record->StreamEnd();
  return S_OK;
}

STDMETHODIMP CCoKComposer::MediaFlush(BSTR, IUnknown* _pSender, BOOL _bBegin) {
  CComPtr<composer::KComposerStream> record;
  const HRESULT hr = SenderRecordGet(this, _pSender, record, nullptr);
  if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
  record->StreamClose(_bBegin != FALSE);
  return S_OK;
}
