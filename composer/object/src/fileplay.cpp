// The composer's own IKFile: a client drives the composer like a file
// player. Start and pause connect every stream and start the mix cycle,
// stop detaches them and stops it; the position, rate and duration are the
// streams'. The file name is only the channel of the playback events.
//
// Play, pause and stop are serialised by the play lock for the whole call;
// the object state is read and written under the object lock. Their events
// go out after both are let go, in order: a synchronous callback may call
// the composer again (from any thread) without a deadlock.
#include <runtime/valuetext.h>

#include <cmath>

#include "kcomposer.h"

namespace {

// The seconds of an event parameter: up to three decimals, one kept.
std::u16string SecondsText(double seconds) {
  OLECHAR buffer[64];
  return DoubleText(seconds, buffer, 3);
}

}  // namespace

void CCoKComposer::PlayEvents::Add(const OLECHAR* name, std::u16string parameter, bool hasParameter) {
  list.push_back({name, std::move(parameter), hasParameter});
}

void CCoKComposer::PlayEventsRaise(const PlayEvents& events) {
  const CComBSTR channel = ChannelNameGet();
  for (const PlayEvents::Event& e : events.list)
    ObjectEventFire(channel, e.name, e.hasParameter ? e.parameter.c_str() : nullptr, GetUnknown(), EventSync());
}

HRESULT CCoKComposer::MixerConnect(bool connect, double time, const OLECHAR* reason) {
  // The decision under the streams lock, the attach calls after it.
  std::vector<std::pair<CComPtr<CCoKItem>, uint64_t>> items;
  {
    SynchroGuard g(m_streams.Lock(), true, "Mixer_Connect");
    for (const composer::StreamEntry& e : m_streams.Entries()) {
      if (!connect) {
        CComPtr<composer::KComposerStream> record = composer::MixStreamGet(e.item, false);
        if (!record || !record->StreamIsStarted()) continue;
      }
      items.emplace_back(e.item, m_streams.Events().Reserve());
    }
  }
  HRESULT hr = S_OK;
  for (auto& [item, ticket] : items) hr = StreamAttach(item, connect, time, reason, ticket);
  return hr;
}

HRESULT CCoKComposer::MixerPlayStart(double seconds) {
  CComPtr<CCoKItem> background;
  {
    CritSecGuard g(m_streams.AddLock().Section());
    MixerConnect(true, seconds, u"Mixer_Start");
    SynchroGuard list(m_streams.Lock(), false, "Mixer_Start");
    background = m_streams.Background();
  }
  // The background plays whenever the mixer does (its start leaves the
  // composer, so it runs after the locks).
  if (background) background->ItemPlay(false, -1);
  const HRESULT hr = MixerStart();
  return FAILED(hr) ? hr : S_OK;
}

void CCoKComposer::MixerPlayStop() {
  MixerConnect(false, 0, u"Mixer_Stop");
  {
    CritSecGuard g(m_streams.AddLock().Section());
    m_pausePosition.store(0, std::memory_order_release);
  }
  MixerStop();
}

HRESULT CCoKComposer::FilePlayControl(double seconds) {
  PlayEvents events;
  HRESULT result = S_OK;
  {
    CritSecGuard play(m_playLock.Section());
    eKState state = StateGet();
    bool started = false;
    if (state == eKS_Closed) {
      // The object start raises its own "start-error" after its lock.
      result = ObjectStart(nullptr);
      if (FAILED(result)) {
        StreamEventsDeliver();
        return result;
      }
      started = true;
    }
    state = StateGet();
    const eKState next = seconds >= 0 ? eKS_Paused : eKS_Running;
    if (!started && (state == eKS_Paused || state == eKS_Running)) {
      MixerPlayStart(seconds);  // never fails here
      {
        SynchroGuard guard(StateLock(), true, "FilePlayControl");
        StateSet(next);
        m_pausePosition.store(seconds > 0 ? std::llround(seconds * 1e7) : 0, std::memory_order_release);
      }
      if (next != state) events.Add(next == eKS_Paused ? u"pause" : u"start", SecondsText(seconds), true);
    } else {
      {
        SynchroGuard guard(StateLock(), true, "FilePlayControl");
        StateSet(next);
      }
      result = MixerPlayStart(seconds);
      if (FAILED(result)) {
        {
          SynchroGuard guard(StateLock(), true, "FilePlayControl");
          StateSet(eKS_Stopped);
        }
        MixerPlayStop();
        events.Add(u"start-error", caldre::FormatW(u"0x%08X", static_cast<unsigned>(result)), true);
      } else {
        events.Add(u"start", u"", false);
      }
    }
  }
  StreamEventsDeliver();
  PlayEventsRaise(events);
  return result;
}

STDMETHODIMP CCoKComposer::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  PersistLoad(nullptr, _bsParams, nullptr);
  if (_bsParams) {
    XMLParse::XMLNodePtr root = PropsNodeGet();
    XMLParse::NodeAttributesParse(root.Get(), _bsParams, nullptr, true, eKUT_Update, false);
  }
  ChannelNameSet(_bsFileName);
  return S_OK;
}

STDMETHODIMP CCoKComposer::FileNameGet(BSTR* _pbsFileName) {
  if (_pbsFileName) *_pbsFileName = ChannelNameGet().Detach();
  return S_OK;
}

STDMETHODIMP CCoKComposer::FileInOutSet(DOUBLE, DOUBLE) { return S_OK; }

STDMETHODIMP CCoKComposer::FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE* _pdblDuration) {
  return ComposerPositionGet(nullptr, _pdblDuration);
}

STDMETHODIMP CCoKComposer::FilePosSet(DOUBLE _dblPos, DOUBLE _dblPreroll) {
  // Positions beyond what 100-ns units hold in 64 bits are no positions.
  if (!std::isfinite(_dblPos) || std::fabs(_dblPos) > 9e11) return E_INVALIDARG;
  return StreamsSeek(_dblPos, std::isfinite(_dblPreroll) ? _dblPreroll : 0);
}

STDMETHODIMP CCoKComposer::FilePosGet(DOUBLE* _pdblPos) {
  if (!_pdblPos) return E_POINTER;
  ComposerPositionGet(_pdblPos, nullptr);
  return S_OK;
}

STDMETHODIMP CCoKComposer::FilePlayStart() { return FilePlayControl(-1); }

STDMETHODIMP CCoKComposer::FilePlayPause(DOUBLE _dblTime) {
  return FilePlayControl(std::isfinite(_dblTime) ? _dblTime : 0);
}

STDMETHODIMP CCoKComposer::FilePlayStop(DOUBLE _dblTime) {
  PlayEvents events;
  {
    CritSecGuard play(m_playLock.Section());
    MixerPlayStop();
    {
      SynchroGuard guard(StateLock(), true, "FilePlayStop");
      StateSet(eKS_Stopped);
    }
    events.Add(u"stop", SecondsText(_dblTime), true);
  }
  StreamEventsDeliver();
  PlayEventsRaise(events);
  return S_OK;
}

STDMETHODIMP CCoKComposer::FileStateGet(eKState* _peState, DOUBLE* _pdblTimeRemaining) {
  const eKState state = StateGet();
  if (_peState) *_peState = state;
  if (_pdblTimeRemaining)
    *_pdblTimeRemaining =
        state == eKS_Paused ? static_cast<double>(m_pausePosition.load(std::memory_order_acquire)) / 1e7 : 0;
  return S_OK;
}

STDMETHODIMP CCoKComposer::FileRateSet(DOUBLE _dblRate) { return StreamsRateSet(_dblRate); }

STDMETHODIMP CCoKComposer::FileRateGet(DOUBLE* _pdblRate) { return StreamsRateGet(_pdblRate); }

STDMETHODIMP CCoKComposer::FileFrameGet(DOUBLE, DOUBLE, IKFrame** _ppFrame) {
  if (_ppFrame) *_ppFrame = nullptr;
  return E_NOTIMPL;
}

double CCoKComposer::TimecodeRateGet() { return FormatRecordGet(eKFT_Output).vidProps.dblRate; }

double CCoKComposer::TimecodePrerollGet() {
  return XMLParse::NodeAttributeDoubleGet(PropsNodeGet().Get(), u"tc_preroll", 1);
}
