// The composer's mixer: the GL draw thread's start and stop, and the hooks
// its mix cycle calls (output format, output step, statistics).
#include <proptree/nodepath.h>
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
  for (const composer::StreamEntry& e : m_streams.Snapshot()) {
    CComPtr<composer::KComposerStream> record = composer::MixStreamGet(e.item, false);
    if (!record || !record->StreamIsStarted()) continue;
    mix::MixInput in;
    in.picture = &record->picture;
    in.wait = !record->StreamIsPaused();
    in.keep = record.p;
    out.push_back(std::move(in));
  }
}

bool CCoKComposer::MixWaitLimitGet() {
  return XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"file.wait_limit", false);
}

// --- the mixer's intake ------------------------------------------------------------------

STDMETHODIMP CCoKComposer::MediaReceive(BSTR, IUnknown* _pSender, IKFrame_I* _pFrame) {
  if (!_pFrame) return E_INVALIDARG;
  composer::KComposerStream* raw = nullptr;
  int index = -1;
  CComPtr<CCoKItem> item = StreamResolve(_pSender, &raw, &index, nullptr, nullptr);
  CComPtr<composer::KComposerStream> record;
  record.Attach(raw);
  if (!item) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!record) return E_OUTOFMEMORY;
  if (index < 0) return S_FALSE;  // the background item: not mixed
  if (!ActiveSceneGet()) return S_OK;
  return StreamFrameAccept(record, _pFrame);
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
  // A live frame waits for its slot at most one frame period.
  const double period = VideoPropsFramePeriod(&av.vidProps, false, 333667);
  const DWORD liveWait = static_cast<DWORD>(std::clamp(period / 10000.0, 1.0, 1000.0));
  return record->picture.HandOver(frame, live, liveWait);
}

STDMETHODIMP CCoKComposer::MediaEnd(BSTR, IUnknown* _pSender, INT) {
  composer::KComposerStream* raw = nullptr;
  int index = -1;
  CComPtr<CCoKItem> item = StreamResolve(_pSender, &raw, &index, nullptr, nullptr);
  CComPtr<composer::KComposerStream> record;
  record.Attach(raw);
  if (item && index < 0) return S_OK;
  if (!item) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!record) return E_OUTOFMEMORY;
  record->StreamEnd();
  return S_OK;
}

STDMETHODIMP CCoKComposer::MediaFlush(BSTR, IUnknown* _pSender, BOOL _bBegin) {
  composer::KComposerStream* raw = nullptr;
  int index = -1;
  CComPtr<CCoKItem> item = StreamResolve(_pSender, &raw, &index, nullptr, nullptr);
  CComPtr<composer::KComposerStream> record;
  record.Attach(raw);
  if (item && index < 0) return S_OK;
  if (!item) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!record) return E_OUTOFMEMORY;
  record->StreamClose(_bBegin != FALSE);
  return S_OK;
}
