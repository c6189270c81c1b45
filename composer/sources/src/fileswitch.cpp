// Playing sources back to back: the switch to the prepared slot, the end of
// a source with its events, a new name while playing or stopped, and the
// out point of every frame.
#include <cmath>

#include "fileinit.h"
#include "kfile.h"

bool CCoKFile::EndLockTake(IUnknown* reader) {
  for (;;) {
    if (m_closing.load() || !PackerSourceCheck(reader)) return false;
    if (StateLock().LockWrite(false, "OnFileComplete")) {
      if (PackerSourceCheck(reader)) return true;
      StateLock().UnlockWrite();
      return false;
    }
    Sleep(1);
  }
}

HRESULT CCoKFile::SwitchToNext_Int(bool takeNext, int32_t nextRequestAfter) {
  // The whole switch under the object lock: the slots, the counter and the
  // packer's source change together.
  SynchroGuard guard(StateLock(), true, "SwitchToNext_Int");
  if (m_closing.load()) return kFileWrongState;
  // 1. The description of what plays next: the break first, then the next.
  if (takeNext) {
    {
      SynchroGuard props(PropsLock(), true);
      XMLParse::CoXMLNode* file = m_fileNode.Get();
      for (const OLECHAR* name : {u"break", u"next"}) {
        XMLParse::XMLNodePtr side = NodeChildGetOrCreate(file, name, false, nullptr);
        if (!side) continue;
        XMLParse::XMLNodePtr next = std::u16string_view(name) == u"break"
                                        ? NodeChildGetOrCreate(file, u"next", false, nullptr)
                                        : XMLParse::XMLNodePtr();
        file->ObjectsMapRemove(u"break");
        file->ObjectsMapRemove(u"next");
        side->NodeCopyTo(file, false, eKUT_ClearDest, nullptr);
        if (next) file->ObjectsMapNodeSet(u"next", next);  // the next source still waits
        const std::u16string path = XMLParse::NodeAttributeStringGet(file, u"path", u"");
        XMLParse::NodeAttributeRemove(file, u"path");
        SourceNameSet(path.c_str());
        break;
      }
    }
    const HRESULT hr = UpdateFile_I(SlotCounterGet() + 1, nullptr, false, -1.0, false, "SwitchToNext_Int", false);
    if (FAILED(hr)) return hr;
  }
  // 2. The old current reader stops delivering here.
  if (CComPtr<IKPacker_I> old = CurrentReaderGet()) {
    old->PackerReceiverSet(nullptr, TRUE);
    if (CComQIPtr<IKFile> file = old) file->FilePlayStop(0.0);
  }
  // 3, 4.
  const int32_t counter = m_slotCounter.fetch_add(1) + 1;
  CComPtr<IKPacker_I> fresh = SlotReaderGet(counter);
  if (!fresh) return kFileWrongState;
  // 5.
  const eKState state = StateGet();
  if (state == eKS_Paused || state == eKS_Running) {
    CComQIPtr<IKFile> file(fresh);
    const HRESULT started = file ? file->FilePlayStart() : E_NOINTERFACE;
    if (FAILED(started)) return started;
  }
  // 7 .. 9.
  const CComBSTR name = SourceNameGet(true);
  IKPackerImpl<CCoKFile>::PackerSourceSet(0, GetUnknown(), fresh, name);
  m_updateRequest.store(nextRequestAfter);
  fresh->PackerReceiverSet(GetUnknown(), TRUE);
  return S_OK;
}

HRESULT CCoKFile::OnFileComplete(BSTR senderName, IUnknown* reader, int direction, int pause) {
  (void)senderName;
  // 1, 2. (A closing object switches to nothing: its reader holds.)
  if (direction == 0) return E_INVALIDARG;
  if (m_closing.load()) return S_OK;
  if (!PackerSourceCheck(reader)) return S_FALSE;
  // The end is handled under the object lock, as long as the reader stays
  // the current source.
  if (!EndLockTake(reader)) return m_closing.load() ? S_OK : S_FALSE;
  struct Unlock {
    CRWSynchroLiteRW& lock;
    ~Unlock() { lock.UnlockWrite(); }
  } unlock{StateLock()};
  // 3, 4.
  m_deq.DeqBufferFlush(false, 0);
  {
    INT count = 0;
    PluginsGetCount(&count);
    for (INT i = 0; i < count; ++i) {
      CComPtr<IUnknown> plugin;
      LONGLONG data = 0;
      if (FAILED(PluginsGetByIndex(i, &plugin, &data)) || !plugin) continue;
      CComQIPtr<IKPlugin> p(plugin);
      if (!p) continue;
      const HRESULT hr = p->OnMediaEnd(data, reader, static_cast<DWORD>(direction));
      if (FAILED(hr)) return hr;
    }
  }
  DelayMediaEnd(reader, static_cast<DWORD>(direction));
  // 5.
  XMLParse::XMLNodePtr breakNode = NodeChildGetOrCreate(m_fileNode.Get(), u"break", false, nullptr);
  XMLParse::XMLNodePtr nextNode = NodeChildGetOrCreate(m_fileNode.Get(), u"next", false, nullptr);
  const bool sync = EventSync();
  const bool internal = m_internalReceiver.load() > 0;
  // The source ends for good: the end goes out, and with "eof_stop" the
  // object stops at the in point.
  auto endForGood = [&]() -> HRESULT {
    const HRESULT answer = IKProxyImpl2<CCoKFile>::MediaEnd(nullptr, reader, internal ? pause : 0);
    if (answer != kFileIntermediate && RootPropBool(u"eof_stop", false)) {
      if (CComPtr<IKPacker_I> current = CurrentReaderGet()) current->PackerReceiverSet(nullptr, TRUE);
      activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Resume);
      IKPackerImpl<CCoKFile>::PackerStop();
      StateSet(eKS_Stopped);
      if (!internal) {
        CComQIPtr<IKFile> current(CurrentReaderGet());
        const double in = FilePropDouble(u"in", 0.0);
        if (current && SUCCEEDED(current->FilePosSet(in, FilePropDouble(u"in_preroll", 0.0)))) m_position.store(in);
      }
    }
    EventFire(u"EOF", u"stop", sync);
    return answer;
  };
  // 6.
  if (direction == -1 && !breakNode && !nextNode) return endForGood();
  // 7. The object goes on with the break, the next source or the loop.
  const OLECHAR* parameter = breakNode ? u"break" : nextNode ? u"next" : u"loop";
  EventFire(u"EOF", parameter, sync);
  const int32_t kind = ReaderKindGet();
  if (kind == kReaderObject || kind == kReaderNetwork) {
    CComQIPtr<IKFile> current(CurrentReaderGet());
    const double in = FilePropDouble(u"in", 0.0);
    if (current && SUCCEEDED(current->FilePosSet(in, FilePropDouble(u"in_preroll", 0.0)))) m_position.store(in);
  } else {
    // "start" follows only a switch that happened; a failed one ends the
    // source as an end without continuation would.
    const HRESULT switched = SwitchToNext_Int(true, 1);
    if (FAILED(switched)) {
      endForGood();
      return switched;
    }
  }
  EventFire(u"start", parameter, sync);
  return S_OK;
}

HRESULT CCoKFile::OnFileNameChange(double position, int changeType, bool forceClose) {
  bool switching = false;
  {
    CritSecGuard g(m_updateLock.Section());
    // 1, 2.
    m_updateRequest.store(0);
    FetchReaderRelease(5000);
    // 3. The name went into the "next" description and nothing plays.
    if (SourceNameEmpty()) {
      g.CritSecUnlock();
      SwitchToNext_Int(true, 1);
      return S_OK;
    }
    // 4.
    if (forceClose) {
      if (CComPtr<IKPacker_I> current = CurrentReaderGet()) current->PackerStop();
    }
    const eKState state = StateGet();
    if (state == eKS_Paused || state == eKS_Running) {
      // 5.
      if (changeType != kChangeNextNoCache) {
        XMLParse::XMLNodePtr next = NodeChildGetOrCreate(m_fileNode.Get(), u"next", false, nullptr);
        const std::u16string path = next ? XMLParse::NodeAttributeStringGet(next.Get(), u"path", u"") : u"";
        const HRESULT hr = UpdateFile_I(SlotCounterGet() + 1, next ? path.c_str() : nullptr, true, position, false,
                                        "FileNameSet_I(play)", true);
        if (FAILED(hr)) return hr;
      }
      switching = changeType != kChangeNext && changeType != kChangeNextNoCache;
    } else if (state == eKS_Stopped) {
      // 6.
      const HRESULT hr = UpdateFile_I(SlotCounterGet(), nullptr, true, position, false, "FileNameSet_I(stop)", true);
      if (FAILED(hr)) return hr;
    }
  }
  // 7.
  if (switching) {
    SwitchToNext_Int(false, changeType == kChangeBreak ? 0 : 2);
  } else {
    const eKState state = StateGet();
    if ((state == eKS_Stopped || state == eKS_Closed) && ObjectPropBool(u"auto_start", false)) FilePlayStart();
  }
  return S_OK;
}

int CCoKFile::OutPointCheck(K_TIME& time, double rate, bool* lastFrameOut) {
  // 1 .. 4. The points, read only when no source is being opened; the
  // reader's own last frame is checked all the same (it comes once: missed,
  // the source would never end).
  CRWSynchroLiteRW& objectLock = StateLock();
  const bool locked = objectLock.LockRead(false);
  if (!locked && !(time.eFFlags & eKFF_Last)) return 0;
  double in, out, duration;
  bool growing;
  std::u16string mode;
  {
    SynchroGuard props(PropsLock(), false);
    XMLParse::CoXMLNode* file = m_fileNode.Get();
    in = XMLParse::NodeAttributeDoubleGet(file, u"in", 0.0);
    out = XMLParse::NodeAttributeDoubleGet(file, u"out", 0.0);
    duration = XMLParse::NodeAttributeDoubleGet(file, u"duration", 0.0);
    growing = XMLParse::NodeAttributeBoolGet(file, u"info::play_while_rec", false);
    mode = XMLParse::NodeAttributeStringGet(file, u"out_point.mode", u"wait");
  }
  if (out < 0 && !growing) {
    out = std::max(duration + out, in + 0.001);
  } else if (out >= 0 && out <= in && ObjectPropBool(u"experimental.exact_duration", false)) {
    out = duration;
  }
  if (locked) objectLock.UnlockRead();
  const double start = static_cast<double>(time.rtStartTime) / 1e7;
  const double end = static_cast<double>(time.rtEndTime) / 1e7;
  auto markLast = [&] { time.eFFlags = static_cast<eKFrameFlags>(static_cast<INT32>(time.eFFlags) | eKFF_Last); };
  // 5. The reader's own last frame.
  if (time.eFFlags & eKFF_Last) {
    if (lastFrameOut) *lastFrameOut = true;
    const bool eofMode = _wcsicmp(mode.c_str(), u"eof") == 0;
    if (rate < 0 || in >= out || eofMode) {
      if ((time.eFFlags & eKFF_Pause) == eKFF_Pause) return 2;
      m_position.store(start);
      return 1;
    }
  }
  // 6, 7.
  if (rate > 0 && out > in) {
    if (out <= start + 0.003) {
      markLast();
      return 2;
    }
    if (out <= end + 0.003) {
      markLast();
      m_position.store(start);
      return 1;
    }
  } else if (rate < 0) {
    if (in > start + 0.003) {
      markLast();
      return 2;
    }
    if (in > start - 0.003) {
      markLast();
      m_position.store(start);
      return 1;
    }
  }
  // 8.
  m_position.store(start);
  return 0;
}
