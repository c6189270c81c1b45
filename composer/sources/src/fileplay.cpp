// The file object's playback operations (IKFile), its name change with the
// source description, and the frame-fetch reader of FileFrameGet.
#include <cmath>
#include <cstdio>

#include <object/reader.h>
#include <proptree/mediaprops.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <video/stillimage.h>

#include "fileinit.h"
#include "kfile.h"

namespace {

// Seconds as an event parameter: three decimals, trailing zeros dropped
// down to one ("2.5", "3.0", "0.125").
std::u16string SecondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string s(text);
  while (s.size() > 2 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return std::u16string(s.begin(), s.end());
}

bool ValidNumber(double v) { return std::isfinite(v); }

bool HasScheme(const OLECHAR* name, const OLECHAR* scheme) { return name && UrlSchemeSplit(name, scheme); }

}  // namespace

// --- names -------------------------------------------------------------------------

STDMETHODIMP CCoKFile::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  // A name with a NUL inside would be cut there and name another source.
  if (_bsFileName && std::char_traits<char16_t>::length(_bsFileName) != SysStringLen(_bsFileName)) return E_INVALIDARG;
  XMLParse::XMLNodePtr description(u"file", nullptr, nullptr);
  if (!description) return E_OUTOFMEMORY;
  if (_bsParams && *_bsParams)
    XMLParse::NodeAttributesParse(description.Get(), _bsParams, nullptr, false, eKUT_Update, false);
  {
    CritSecGuard g(m_fetch.holder.lock.Section());
    m_fetch.status = S_FALSE;
  }
  return FileOpenFromDescription(_bsFileName, description.Get());
}

STDMETHODIMP CCoKFile::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  const CComBSTR name = SourceNameGet(true);
  *_pbsFileName = SysAllocString(name.m_str ? name.m_str : u"");
  return *_pbsFileName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCoKFile::FileOpenFromDescription(const OLECHAR* path, XMLParse::CoXMLNode* description) {
  if (!description) return E_INVALIDARG;
  XMLParse::CoXMLNode* file = m_fileNode.Get();
  XMLParse::CoXMLNode* object = m_objectNode.Get();
  // 2. The change type.
  static constexpr const OLECHAR* kChangeTypes[] = {u"normal", u"next", u"break", u"replace", u"next_no_cache", nullptr};
  int change = kChangeNormal;
  XMLParse::NodeAttributeEnumGet(description, u"change_type", kChangeTypes, &change);
  XMLParse::NodeAttributeRemove(description, u"change_type");
  // 3, 4.
  XMLParse::NodeAttributeRemove(object, u"cs.path");
  bool haveExternal = false;
  const std::u16string external =
      XMLParse::NodeAttributeStringGet(description, u"external_process", nullptr, &haveExternal);
  if (haveExternal) XMLParse::NodeAttributeStringSet(object, u"external_process", external.c_str());
  // 5. The override video: the description's labels over the source's; a
  // 3D marker in the path.
  K_VID_PROPS override{};
  XMLParse::VideoPropsFromNode(file, &override, true);
  const std::u16string lower = [&] {
    std::u16string t = path ? path : u"";
    for (OLECHAR& c : t)
      if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c - u'A' + u'a');
    return t;
  }();
  if (lower.find(u".3dss") != std::u16string::npos)
    override.eVideoFormat = static_cast<eKVideoFormat>(override.eVideoFormat | 0x200);
  else if (lower.find(u".3dtb") != std::u16string::npos)
    override.eVideoFormat = static_cast<eKVideoFormat>(override.eVideoFormat | 0x400);
  XMLParse::VideoPropsFromNode(description, &override, true);
  FormatVideoSet(eKFT_Override, &override);
  // 6, 7. The input formats of a new source; its audio tracks.
  XMLParse::XMLNodePtr videoChild = XMLParse::NodeByPathGet(description, u"video", nullptr, false);
  XMLParse::XMLNodePtr audioChild = XMLParse::NodeByPathGet(description, u"audio", nullptr, false);
  double rate = 0.0;
  if (change == kChangeNormal || change == kChangeReplace) {
    K_VID_PROPS video{};
    K_AUD_PROPS audio{};
    if (videoChild) XMLParse::VideoPropsFromNode(videoChild.Get(), &video, false);
    if (audioChild) XMLParse::AudioFormatFromNode(audioChild.Get(), &audio);
    rate = video.dblRate;
    SynchroGuard g(this->lock, true);
    if (videoChild) this->input.vidProps = video;
    if (audioChild) this->input.audProps = audio;
  }
  if (audioChild) TracksLoad(audioChild.Get());
  XMLParse::NodeChildRemoveByPath(description, u"video");
  XMLParse::NodeChildRemoveByPath(description, u"audio");
  {
    // 8 .. 13 under the object lock.
    SynchroGuard guard(StateLock(), true, "FileNameSet_I");
    // 9. Side nodes of an earlier description go.
    file->ObjectsMapRemove(u"break");
    file->ObjectsMapRemove(u"next");
    XMLParse::CoXMLNode* target = file;
    XMLParse::XMLNodePtr side;
    if (change == kChangeReplace) {
      file->NodeChildrenRemove(nullptr, nullptr);
      XMLParse::NodeAttributeRemove(file, u"duration");
      description->NodeAttributesCopy(file, eKUT_Update, nullptr, nullptr, nullptr);
    } else {
      if (change == kChangeBreak) {
        side = NodeChildGetOrCreate(file, u"break", true, nullptr);
        if (side) {
          file->NodeCopyTo(side.Get(), true, eKUT_ClearDest, nullptr);
          const CComBSTR current = SourceNameGet(true);
          XMLParse::NodeAttributeStringSet(side.Get(), u"path", current.m_str ? current.m_str : u"");
        }
      } else if (change == kChangeNext || change == kChangeNextNoCache) {
        side = NodeChildGetOrCreate(file, u"next", true, nullptr);
        if (side) {
          side->NodeNameSet(u"file");
          file->NodeAttributesCopy(side.Get(), eKUT_Update, nullptr, nullptr, nullptr);
          target = side.Get();
        }
      }
      target->NodeChildrenRemove(nullptr, nullptr);
      for (const OLECHAR* name : {u"tc_in", u"tc_out", u"in", u"out", u"duration", u"start_timecode"})
        XMLParse::NodeAttributeRemove(target, name);
      description->NodeAttributesCopy(target, eKUT_Update, nullptr, nullptr, nullptr);
      TimecodePropsResolve(target, change == kChangeNormal ? rate : 0.0);
      const eKState state = StateGet();
      if (state == eKS_Closed || state == eKS_Stopped)
        m_pendingPosition.store(XMLParse::NodeAttributeDoubleGet(file, u"in", 0.0));
    }
    // 11. The information of the new source.
    XMLParse::NodeAttributeRemove(file, u"path");
    XMLParse::NodeAttributeRemove(file, u"change_type");
    XMLParse::NodeChildRemoveByPath(file, u"info");
    if (XMLParse::XMLNodePtr info = XMLParse::NodeByPathGet(description, u"info", nullptr, false)) {
      XMLParse::XMLNodePtr copy = XMLParse::NodeChildCreate(file, u"info");
      if (copy) info->NodeCopyTo(copy.Get(), true, eKUT_ClearDest, nullptr);
    }
    // 12.
    if (change == kChangeNext || change == kChangeNextNoCache) {
      if (side) XMLParse::NodeAttributeStringSet(side.Get(), u"path", path ? path : u"");
    } else {
      SourceNameSet(path ? path : u"");
    }
    // 13. Playback switches belong to the root.
    XMLParse::XMLNodePtr root = PropsNodeGet();
    for (const OLECHAR* name : {u"loop", u"eof_stop"}) {
      bool found = false;
      const std::u16string v = XMLParse::NodeAttributeStringGet(file, name, nullptr, &found);
      if (!found) continue;
      XMLParse::NodeAttributeStringSet(root.Get(), name, v.c_str());
      XMLParse::NodeAttributeRemove(file, name);
    }
  }
  // 14.
  const bool forceClose = XMLParse::NodeAttributeBoolGet(description, u"force_close", false);
  const double position = change == kChangeReplace ? m_position.load() : -1.0;
  const HRESULT hr = OnFileNameChange(position, change, forceClose);
  if (FAILED(hr)) return hr;
  // 15.
  if (ObjectPropBool(u"cs.enabled", false)) XMLParse::NodeAttributeStringSet(object, u"cs.path", path ? path : u"");
  return S_OK;
}

// --- in and out, position, rate, state ----------------------------------------------

STDMETHODIMP CCoKFile::FileInOutSet(DOUBLE _dblIn, DOUBLE _dblOut) {
  if (!ValidNumber(_dblIn) || !ValidNumber(_dblOut)) return E_INVALIDARG;
  double target = -1.0;
  bool seek = false;
  {
    SynchroGuard guard(StateLock(), true, "FileInOutSet");
    {
      SynchroGuard props(PropsLock(), true);
      XMLParse::NodeAttributeDoubleSet(m_fileNode.Get(), u"in", _dblIn);
      XMLParse::NodeAttributeDoubleSet(m_fileNode.Get(), u"out", _dblOut);
    }
    const double r = m_rate.load(), p = m_position.load();
    if (r >= 0) {
      if (_dblIn > p) seek = true, target = _dblIn;
      else if (p > _dblOut && _dblOut > _dblIn) seek = true, target = _dblOut - 0.003;
    } else {
      if (_dblIn > p) seek = true, target = _dblIn + 0.003;
      else if (p > _dblOut && _dblOut > _dblIn) seek = true, target = _dblOut;
    }
  }
  if (seek) {
    const HRESULT hr = FilePosSet(target, 0);
    if (FAILED(hr)) return hr;
  } else {
    const eKState state = StateGet();
    if (state == eKS_Paused || state == eKS_Running) {
      CComQIPtr<IKFile> reader(CurrentReaderGet());
      if (reader) reader->FilePlayStart();
    }
  }
  m_updateRequest.store(1);
  InOutTimecodeFlagClear();
  return S_OK;
}

STDMETHODIMP CCoKFile::FileInOutGet(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) {
  const bool locked = StateLock().LockRead(false);
  HRESULT hr = S_OK;
  double duration = 0;
  {
    SynchroGuard props(PropsLock(), false);
    if (_pdblIn) *_pdblIn = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"in", 0.0);
    if (_pdblOut) *_pdblOut = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"out", 0.0);
    duration = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"duration", 0.0);
  }
  // A growing file: its duration is asked again at most every 30 ms.
  if (FilePropBool(u"info::play_while_rec", false)) {
    CComQIPtr<IKFile> reader(CurrentReaderGet());
    bool due = false;
    {
      CritSecGuard g(m_growingLock.Section());
      if (reader && (!m_growingClockStarted || m_growingClock.Elapsed() > 300000)) {
        due = true;
        m_growingClockStarted = true;
        m_growingClock.Elapsed(true);
      }
    }
    if (due) {
      double now = 0;
      if (SUCCEEDED(reader->FileInOutGet(nullptr, nullptr, &now)) && now > 0 && now != duration) {
        {
          SynchroGuard props(PropsLock(), true);
          XMLParse::NodeAttributeDoubleSet(m_fileNode.Get(), u"duration", now);
        }
        duration = now;
        CritSecGuard g(m_fetch.holder.lock.Section());
        m_fetch.status = S_FALSE;
      }
      hr = S_FALSE;
    }
  }
  if (_pdblDuration) *_pdblDuration = duration;
  if (locked) StateLock().UnlockRead();
  return hr;
}

STDMETHODIMP CCoKFile::FilePosSet(DOUBLE _dblPos, DOUBLE _dblPreroll) {
  if (!ValidNumber(_dblPos) || !ValidNumber(_dblPreroll)) return E_INVALIDARG;
  // 1. A fast rewind switches to the reader prepared at the start.
  int32_t request = 1;
  if (_dblPos < 0 && m_fastRewind.compare_exchange_strong(request, 0)) {
    const int32_t counter = SlotCounterGet();
    CComQIPtr<IKFile> next(SlotReaderGet(counter + 1));
    if (next && SUCCEEDED(next->FilePlayStart())) {
      CComPtr<IKPacker_I> current = SlotReaderGet(counter);
      if (current) {
        current->PackerReceiverSet(nullptr, TRUE);
        CComQIPtr<IKFile> currentFile(current);
        if (currentFile) currentFile->FilePlayStop(0);
      }
      m_slotCounter.fetch_add(1);
      CComPtr<IKPacker_I> fresh = SlotReaderGet(counter + 1);
      const CComBSTR name = SourceNameGet(true);
      IKPackerImpl<CCoKFile>::PackerSourceSet(0, GetUnknown(), fresh, name);
      if (fresh) fresh->PackerReceiverSet(GetUnknown(), TRUE);
      m_updateRequest.store(1);
      return S_OK;
    }
  }
  // 2. An ordinary seek, kept inside the in and out points.
  SynchroGuard guard(StateLock(), false);
  double in, out;
  {
    SynchroGuard props(PropsLock(), false);
    in = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"in", 0.0);
    out = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"out", 0.0);
  }
  double target;
  if (m_rate.load() > 0 || _dblPos >= 0) {
    target = _dblPos < 0 ? 0 : _dblPos;
    if (target < in) target = in;
    if (out > in && target > out) target = out;
  } else {
    bool found = false;
    out = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"out", 0.0, &found);
    target = found ? out : -0.001;
  }
  // 3.
  CComQIPtr<IKFile> reader(CurrentReaderGet());
  if (!reader) {
    m_pendingPosition.store(target);
    return S_FALSE;
  }
  const HRESULT hr = reader->FilePosSet(target, _dblPreroll);
  if (SUCCEEDED(hr) && target >= 0) m_position.store(target);
  m_updateRequest.store(1);
  return hr;
}

STDMETHODIMP CCoKFile::FilePosGet(DOUBLE* _pdblPos) {
  if (_pdblPos) *_pdblPos = m_position.load();
  return S_OK;
}

STDMETHODIMP CCoKFile::FileStateGet(eKState* _peState, DOUBLE* _pdblTimeRemaining) {
  if (_peState) *_peState = StateGet();
  if (_pdblTimeRemaining) *_pdblTimeRemaining = static_cast<double>(ProxyPause().timeLeft.load()) / 1e7;
  return S_OK;
}

STDMETHODIMP CCoKFile::FileRateGet(DOUBLE* _pdblRate) {
  if (!_pdblRate) return E_POINTER;
  *_pdblRate = m_rate.load();
  return S_OK;
}

STDMETHODIMP CCoKFile::FileRateSet(DOUBLE _dblRate) {
  if (!ValidNumber(_dblRate)) return E_INVALIDARG;
  const double old = m_rate.load();
  if (std::fabs(_dblRate - old) < 0.001) return S_FALSE;
  {
    SynchroGuard guard(StateLock(), true, "FileRateSet");
    // 2. A rate of almost 0 pauses and keeps the rate.
    if (std::fabs(_dblRate) < 0.01) {
      guard.SynchroGuardUnlock();
      FilePlayPause(0);
      m_pausedByRate.store(true);
      return S_OK;
    }
    // 3.
    m_rate.store(_dblRate);
    CComQIPtr<IKFile> reader(CurrentReaderGet());
    if (reader) reader->FileRateSet(_dblRate);
    const bool forwardBefore = old >= 0, forwardNow = _dblRate >= 0;
    bool delivered;
    {
      CritSecGuard g(m_lastTimeLock.Section());
      delivered = m_lastFrameTimeSet;
    }
    if (reader && forwardBefore != forwardNow && (delivered || m_deq.Size() > 0)) {
      K_VID_PROPS v{};
      FormatVideoGet(eKFT_Input, &v, nullptr, nullptr);
      const double frame = v.dblRate > 0 ? 1.0 / v.dblRate : 0.04;
      double target = m_position.load() + (forwardNow ? 1.0 : -1.0) * frame + 0.003;
      if (target < 0) target = 0;
      reader->FilePosSet(target, 0);
    }
    // 4. Reverse play is a feature whose use is counted.
    if (!forwardNow && forwardBefore) {
      const CComBSTR name = SourceNameGet(true);
      const OLECHAR* extension = name.m_str ? PathExtensionFind(name.m_str) : u"";
      UsageEventPost(u"reverse", nullptr, u"Feature", extension, nullptr, false);
    }
    // 5.
    XMLParse::NodeAttributeDoubleSet(m_objectNode.Get(), u"playback_rate", _dblRate);
  }
  if (SlotReaderGet(SlotCounterGet() + 1)) {
    CritSecGuard g(m_updateLock.Section());
    UpdateFile_I(SlotCounterGet() + 1, nullptr, true, -1.0, false, "FileRateSet", false);
  }
  bool expected = true;
  if (m_pausedByRate.compare_exchange_strong(expected, false)) FilePlayStart();
  return S_OK;
}

// --- start, pause, stop ------------------------------------------------------------

STDMETHODIMP CCoKFile::FilePlayStart() { return PlayStart_I(-1.0); }

STDMETHODIMP CCoKFile::FilePlayPause(DOUBLE _dblTime) {
  if (!ValidNumber(_dblTime)) return E_INVALIDARG;
  return PlayStart_I(_dblTime < 0 ? 0 : _dblTime);
}

HRESULT CCoKFile::PlayStart_I(double seconds) {
  m_pausedByRate.store(false);
  eKState state = StateGet();
  if (state <= eKS_Closed) {
    // Without a source nothing starts and the state stays.
    if (SourceNameEmpty()) return kFileWrongState;
    const HRESULT hr = ObjectStart(nullptr);
    if (FAILED(hr)) return hr;
    state = StateGet();
  }
  if (state == eKS_Paused || state == eKS_Running) {
    const eKState next = seconds < 0 ? eKS_Running : eKS_Paused;
    if (seconds < 0) activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Resume);
    else activeconv::PauseStateRequest(ProxyPause(), seconds, activeconv::ePR_Pause);
    if (next != state) {
      StateSet(next);
      EventFire(seconds < 0 ? u"start" : u"pause", seconds < 0 ? u"-1.0" : SecondsText(seconds).c_str(), EventSync());
    }
    return S_FALSE;
  }
  if (state == eKS_Stopped) {
    CComQIPtr<IKFile> reader(CurrentReaderGet());
    if (reader) reader->FilePlayStart();
    m_updateRequest.store(1);
  }
  return PlaySetUp(seconds);
}

HRESULT CCoKFile::PlaySetUp(double seconds) {
  SynchroGuard guard(StateLock(), true, "FilePlayStart_I");
  EventsReopen();
  m_eventsEnabled.store(true);
  if (seconds < 0) activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Resume);
  else activeconv::PauseStateRequest(ProxyPause(), seconds, activeconv::ePR_Pause);
  const eKState previous = StateGet();
  StateSet(seconds < 0 ? eKS_Running : eKS_Paused);
  CComPtr<IKPacker_I> reader = CurrentReaderGet();
  if (!reader) {
    StateSet(previous);  // nothing plays: the state it had returns
    return E_UNEXPECTED;
  }
  IKPackerImpl<CCoKFile>::PackerStart(nullptr);
  const CComBSTR name = SourceNameGet(true);
  IKPackerImpl<CCoKFile>::PackerSourceSet(0, GetUnknown(), reader, name);
  const HRESULT hr = reader->PackerReceiverSet(GetUnknown(), FALSE);
  if (FAILED(hr)) {
    StateSet(previous);
    return hr;
  }
  if (ObjectPropBool(u"external_audio.enabled", false)) ExternalAudioUpdate();
  guard.SynchroGuardUnlock();
  EventFire(u"start", u"", EventSync());
  return S_OK;
}

STDMETHODIMP CCoKFile::FilePlayStop(DOUBLE _dblTime) {
  {
    SynchroGuard guard(StateLock(), false);
    // 1.
    m_pausedByRate.store(false);
    if (StateGet() > eKS_Closed) StateSet(eKS_Stopped);
    // 2.
    LastFrameTimeClear();
    SetEvent(SenderEndedEvent());
    activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Resume);
    // 3. The reader stops delivering; the packer stops between two flushes.
    if (CComPtr<IKPacker_I> reader = CurrentReaderGet()) reader->PackerReceiverSet(nullptr, TRUE);
    IKProxyImpl2<CCoKFile>::MediaFlush(nullptr, nullptr, TRUE);
    IKPackerImpl<CCoKFile>::PackerStop();
    IKProxyImpl2<CCoKFile>::MediaFlush(nullptr, nullptr, FALSE);
  }
  // 4.
  EventFire(u"stop", SecondsText(ValidNumber(_dblTime) ? _dblTime : 0.0).c_str(), EventSync());
  ExtAudioClear();
  return S_OK;
}

// --- single frames ---------------------------------------------------------------

STDMETHODIMP CCoKFile::FileFrameGet(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) {
  if (!_ppFrame) return E_POINTER;
  *_ppFrame = nullptr;
  if (!ValidNumber(_dblPos) || !ValidNumber(_dblPreroll)) return E_INVALIDARG;
  // 1, 2.
  if (FilePropBool(u"info::network", false)) return kFileNetworkSource;
  const eKState state = StateGet();
  if (state > eKS_Closed) {
    K_VID_PROPS v{};
    FormatVideoGet(eKFT_Input, &v, nullptr, nullptr);
    const bool valid = v.eVideoFormat != eKVF_Disabled &&
                       ((v.eVideoFormat > 0 && v.eVideoFormat < eKVF_Custom) ||
                        (v.nWidth > 0 && v.nHeight != 0 && v.fccType != 0));
    if (!valid && XMLParse::NodeAttributeIntGet(m_fileNode.Get(), u"info::video_tracks", 0) <= 0) return kFileNoVideo;
  }
  const CComBSTR name = SourceNameGet(true);
  HRESULT status;
  CComPtr<IKFrame> frame;
  {
    // 3 .. 5 under the frame-fetch critical section.
    CritSecGuard g(m_fetch.holder.lock.Section());
    if (FAILED(m_fetch.status)) return m_fetch.status;
    if (m_fetch.holder.object) {
      CComQIPtr<IKFile> reader(m_fetch.holder.object);
      CComBSTR current;
      if (reader) reader->FileNameGet(&current);
      if (!reader || !current.m_str || !name.m_str || std::u16string_view(current.m_str) != name.m_str) {
        g.CritSecUnlock();
        FetchReaderRelease(5000);
        g.CritSecLock(&m_fetch.holder.lock.Section());
      }
    }
    if (!m_fetch.holder.object) m_fetch.status = FetchReaderMake(name);
    if (FAILED(m_fetch.status)) return m_fetch.status;
    CComQIPtr<IKFile> reader(m_fetch.holder.object);
    if (!reader) {
      status = E_FAIL;
    } else {
      status = reader->FileFrameGet(_dblPos, _dblPreroll, &frame);
      if (frame) {
        CComPtr<IKFrame> local;
        if (SUCCEEDED(FrameMakeLocal<IKFrame>(frame, &local, false)) && local) frame = local;
      }
    }
    // 6. The reader lives on 1 to 2 s after the last fetch.
    LONG activity = m_fetch.activity.load();
    while (activity < 10 && !m_fetch.activity.compare_exchange_weak(activity, activity + 10)) {
    }
  }
  if (m_fetch.releaseThread.ThreadStateGet() == 0) m_fetch.releaseThread.ThreadStart(this, &FetchReleaseProc);
  else m_fetch.releaseThread.ThreadSignal(nullptr, -1);
  *_ppFrame = frame.Detach();
  return status;
}

// Makes the frame-fetch reader for a name (the frame-fetch lock is held).
HRESULT CCoKFile::FetchReaderMake(BSTR name) {
  if (!name || !*name) return E_INVALIDARG;
  if (HasScheme(name, u"ondaxis") || HasScheme(name, u"od")) return E_NOTIMPL;  // the object-fed reader comes later
  if (video::FileKindFromName(name) != video::kFileKindOther) return E_NOTIMPL;  // the still-image reader comes later
  const bool external = ObjectPropBool(u"external_process", true) && !m_serverPath.empty();
  m_fetch.holder.serverPath = m_serverPath;
  HRESULT hr = ExternalObjectCreate(m_fetch.holder, CLSID_KFileFFM_I, 5000, external);
  if (FAILED(hr) && external) hr = ExternalObjectCreate(m_fetch.holder, CLSID_KFileFFM_I, 5000, false);
  if (FAILED(hr)) return hr;
  m_fetch.serverPid.store(m_fetch.holder.server.processId);
  CComQIPtr<IKFile> reader(m_fetch.holder.object);
  if (!reader) return E_NOINTERFACE;
  // The parameters: the source description, written by the attribute-list
  // writer (every value quoted as it should be).
  XMLParse::XMLNodePtr params(u"file", nullptr, nullptr);
  {
    SynchroGuard props(PropsLock(), false);
    m_fileNode->NodeAttributesCopy(params.Get(), eKUT_Update, nullptr, nullptr, nullptr);
  }
  const std::u16string_view n(name);
  auto endsWith = [&](std::u16string_view tail) {
    if (n.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
      OLECHAR c = n[n.size() - tail.size() + i];
      if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c - u'A' + u'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  if (endsWith(u".mp3") || endsWith(u".wav")) XMLParse::NodeAttributeIntSet(params.Get(), u"audio_track", -1);
  XMLParse::NodeAttributeIntSet(params.Get(), u"frameget_maxtime", ObjectPropInt(u"watch_dog.frameget_maxtime", 5000));
  std::u16string text;
  XMLParse::NodeAttributesSave(params.Get(), &text);
  return reader->FileNameSet(name, CComBSTR(text.c_str()));
}

void CCoKFile::FetchReaderRelease(DWORD waitMs) {
  CComPtr<IKPacker_I> packer;
  {
    CritSecGuard g(m_fetch.holder.lock.Section());
    if (m_fetch.holder.object) m_fetch.holder.object->QueryInterface(__uuidof(IKPacker_I), reinterpret_cast<void**>(&packer));
  }
  if (packer) packer->PackerStop();
  m_fetch.serverPid.store(0);
  ExternalObjectClose(m_fetch.holder, waitMs, true);
}

unsigned __stdcall CCoKFile::FetchReleaseProc(void* context) {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  static_cast<CCoKFile*>(context)->FetchReleaseLoop();
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

void CCoKFile::FetchReleaseLoop() {
  while (m_fetch.releaseThread.ThreadRunning()) {
    WaitForSingleObject(m_fetch.releaseThread.ThreadWakeEvent(), INFINITE);
    for (;;) {
      if (!m_fetch.releaseThread.ThreadRunning()) return;
      // One tick: the reader goes once the countdown has run out.
      bool release = false;
      LONG left;
      {
        CritSecGuard g(m_fetch.holder.lock.Section());
        left = m_fetch.activity.load();
        if (m_fetch.holder.object && left <= 0) release = true;
        else left = --m_fetch.activity;
      }
      if (release) FetchReaderRelease(5000);
      if (left < 0) break;
      WaitForSingleObject(m_fetch.releaseThread.ThreadWakeEvent(), 100);
    }
  }
}
