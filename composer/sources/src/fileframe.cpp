// The file object's frame path: the intake of the reader's frames, the
// filter stage, the frame logic (in point, duplicates, breaks, the image
// stub, timecode, the out point and the end of the source) and the end and
// flush signals of its input.
#include <object/reader.h>
#include <object/services.h>
#include <proptree/services.h>
#include <runtime/frameaccess.h>

#include "kfile.h"

namespace {

bool IsPlainBreak(INT32 flags) { return (flags & 0x31) == eKFF_Break; }

// The video filter stage: the filter object (made once, kept in `holder`)
// gets the text and the frame and may give back two frames, the first for
// the input's first half and the second for its second half (twice the
// rate). S_FALSE without a filter text, a filter object with properties,
// or an output.
HRESULT VideoFilterApply(CComPtr<IUnknown>& holder, const std::u16string& text, IKFrame_I* input,
                         CComPtr<IKFrame_I>& first, CComPtr<IKFrame_I>& second) {
  first.Release();
  second.Release();
  if (text.empty() || !input) return S_FALSE;
  if (!holder) {
    CComPtr<IUnknown> made;
    if (FAILED(CoCreateInstance(CLSID_KVideoFilter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&made))))
      return S_FALSE;
    holder = made;
  }
  CComQIPtr<IKProps> props(holder);
  CComQIPtr<IKPlugin> plugin(holder);
  if (!props || !plugin) return S_FALSE;
  props->PropsSet(CComBSTR(u"vfilter"), CComBSTR(text.c_str()));
  CComPtr<IKFrame> out1, out2;
  plugin->OnMediaReceive(0, nullptr, input, &out1);
  plugin->OnMediaReceive(0, nullptr, nullptr, &out2);
  if (!out1) return S_FALSE;
  CComQIPtr<IKFrame_I> a(out1), b(out2);
  if (!a) return S_FALSE;
  K_TIME time{};
  K_AV_PROPS in{};
  input->FrameTimeGet(&time);
  input->FrameAVPropsGet(&in);
  K_AV_PROPS format{};
  a->FrameAVPropsGet(&format);
  if (b) {
    const LONGLONG middle = time.rtStartTime + (time.rtEndTime - time.rtStartTime) / 2;
    K_TIME t1 = time, t2 = time;
    t1.rtEndTime = middle;
    // The source's last frame is the second half: marked on the first, the
    // end would come before it and it would be lost.
    if (time.eFFlags & eKFF_Last) t1.eFFlags = static_cast<eKFrameFlags>(static_cast<INT32>(t1.eFFlags) & ~eKFF_Last);
    t2.rtStartTime = middle;
    t2.eFFlags = static_cast<eKFrameFlags>(static_cast<INT32>(t2.eFFlags) & ~eKFF_Break);
    format.vidProps.dblRate = in.vidProps.dblRate * 2;
    a->FrameAVPropsSet(&format);
    a->FrameTimeSet(&t1);
    K_AV_PROPS format2{};
    b->FrameAVPropsGet(&format2);
    format2.vidProps.dblRate = in.vidProps.dblRate * 2;
    b->FrameAVPropsSet(&format2);
    b->FrameTimeSet(&t2);
    second = b;
  } else {
    format.vidProps.dblRate = in.vidProps.dblRate;
    a->FrameAVPropsSet(&format);
    a->FrameTimeSet(&time);
  }
  first = a;
  return S_OK;
}

}  // namespace

// --- the intake -----------------------------------------------------------------------

STDMETHODIMP CCoKFile::MediaReceive(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) {
  const int buffers = ObjectPropInt(u"experimental.buffers", 0);
  if (buffers > 0) {
    // The queued intake: the queue's worker hands the frames on.
    if (!_pFrame) return E_INVALIDARG;
    m_deq.SetLimits(0, buffers, 1);
    const K_TIME time = KXFrameTimeGet(_pFrame, nullptr, 25.0);
    if (IsPlainBreak(time.eFFlags) && !(time.eFFlags & 0x1000)) m_deq.DeqBufferFlush(false, 0);
    DEQ_ITEM_OD item;
    item.channel = _bsChannelID;
    item.sender = _pSender;
    item.frame = _pFrame;
    m_deq.Put(std::move(item), INFINITE);
    return S_OK;
  }
  const HRESULT hr = FileFrameProcess(_bsChannelID, _pSender, _pFrame);
  if (!_pFrame) return hr;
  const bool sync = EventSync();
  const CComBSTR scte = StoreStringGet(_pFrame, u"SCTE-35");
  if (scte.Length() > 0) {
    const CComBSTR name = NameCopy();
    ObjectEventFire(name.m_str ? name.m_str : u"", u"SCTE-35", scte, GetUnknown(), sync);
  }
  const K_TIME time = KXFrameTimeGet(_pFrame, nullptr, 25.0);
  XMLParse::CoXMLNode* object = m_objectNode.Get();
  if (time.eFFlags & eKFF_AddedFrame) {
    if (!XMLParse::NodeAttributeBoolGet(object, u"_reconnect_", false)) {
      EventFire(u"connect", u"false", sync);
      XMLParse::NodeAttributeBoolSet(object, u"_reconnect_", true);
    }
  } else if (XMLParse::NodeAttributeHave(object, u"_reconnect_")) {
    XMLParse::NodeAttributeRemove(object, u"_reconnect_");
    EventFire(u"connect", u"true", sync);
  }
  return hr;
}

HRESULT CCoKFile::DeqProcess(DEQ_ITEM_OD& item, int) { return FileFrameProcess(item.channel, item.sender, item.frame); }

// --- the filter stage --------------------------------------------------------------------

HRESULT CCoKFile::FileFrameProcess(BSTR channel, IUnknown* sender, IKFrame_I* frameIn) {
  if (!frameIn) return E_INVALIDARG;
  CComPtr<IKFrame_I> frame(frameIn);
  FrameHolderMakeLocal(frame, false);
  const std::u16string afilter = XMLParse::NodeAttributeStringGet(m_objectNode.Get(), u"afilter", u"");
  const std::u16string vfilter = XMLParse::NodeAttributeStringGet(m_objectNode.Get(), u"vfilter", u"");
  CComPtr<IKFrame_I> first, second;
  {
    CritSecGuard g(m_filterLock.Section());
    if (!afilter.empty()) {
      if (!m_audioFilter)
        CoCreateInstance(CLSID_KAudioFilter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&m_audioFilter));
      CComQIPtr<IKProps> props(m_audioFilter);
      CComQIPtr<IKPlugin> plugin(m_audioFilter);
      if (props && plugin) {
        props->PropsSet(CComBSTR(u"afilter"), CComBSTR(afilter.c_str()));
        CComPtr<IKFrame> result;
        plugin->OnMediaReceive(0, sender, frame, &result);
        CComQIPtr<IKFrame_I> replaced(result);
        if (replaced) frame = replaced;
      }
    }
    VideoFilterApply(m_videoFilter, vfilter, frame, first, second);
  }
  if (!first) return FrameReceiveStep(channel, sender, frame);
  const HRESULT hr = FrameReceiveStep(channel, sender, first);
  if (FAILED(hr) || !second) return hr;
  return FrameReceiveStep(channel, sender, second);
}

// --- the frame logic ----------------------------------------------------------------------

bool CCoKFile::SourceCheck(IUnknown* sender) { return PackerSourceCheck(sender); }

void CCoKFile::LastFrameTimeClear() {
  CritSecGuard g(m_lastTimeLock.Section());
  m_lastFrameTimeSet = false;
  m_lastFrameTime = K_TIME{};
}

HRESULT CCoKFile::FrameReceiveStep(BSTR channel, IUnknown* sender, IKFrame_I* frameIn) {
  CComPtr<IKFrame_I> frame(frameIn);
  // 2. One frame at a time.
  K_TIME time = KXFrameTimeGet(frame, nullptr, 25.0);
  const bool network = (time.eFFlags & eKFF_Net) != 0;
  while (!TryEnterCriticalSection(&m_frameLock.Section())) {
    if (StateGet() == eKS_Closed) return S_FALSE;
    if (!SourceCheck(sender)) {
      if (network) return S_FALSE;
      return kFileNotHandled;
    }
    Sleep(1);
  }
  CritSecGuard frameGuard;
  struct Leave {
    CRITICAL_SECTION* section;
    std::atomic<bool>* flag;
    ~Leave() {
      flag->store(false);
      LeaveCriticalSection(section);
    }
  } leave{&m_frameLock.Section(), &m_frameInProgress};
  m_frameInProgress.store(true);
  m_heartbeat.store(1);
  // 3.
  if (StateGet() == eKS_Closed) return S_FALSE;
  // 1. In and out, the timecode options, the frame's time and format.
  double in;
  {
    SynchroGuard props(PropsLock(), false);
    in = XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), u"in", 0.0);
  }
  TimecodeFillerApply(m_tcFiller, frame, m_objectNode.Get());
  time = KXFrameTimeGet(frame, nullptr, 25.0);
  K_AV_PROPS format = KXFrameAVPropsGet(frame);
  const K_TIME received = time;
  XMLParse::XMLNodePtr stat = StatisticsNodeGet();
  // 4. A duplicate of the last frame.
  {
    CritSecGuard g(m_lastTimeLock.Section());
    if (m_lastFrameTimeSet && std::memcmp(&m_lastFrameTime, &time, sizeof time) == 0) {
      if (stat) XMLParse::PropsCounterAdd(stat.Get(), u"dup_frames_skipped", int64_t{1});
      return S_OK;
    }
  }
  // 5. Frames before the in point.
  if (FileReaderConvertFormatGet() && std::max(time.rtStartTime, time.rtEndTime) < static_cast<LONGLONG>(in * 1e7) + 30000) {
    if (stat) XMLParse::PropsCounterAdd(stat.Get(), u"in_frames_skipped", int64_t{1});
    if ((time.eFFlags & 0x11) == eKFF_Break) m_breakPending.store(true);
    return S_OK;
  }
  // 6.
  if (m_breakPending.exchange(false))
    time.eFFlags = static_cast<eKFrameFlags>((static_cast<INT32>(time.eFFlags) & ~0x31) | eKFF_Break);
  // 7.
  if (FilePropBool(u"no_breaks", false)) {
    K_TIME corrected{};
    TimeCorrectorApply(m_timeCorrector, &corrected, &format.vidProps, time, 100000);
    time = corrected;
  }
  // 8. The image stub takes the picture's place.
  if (m_stubFrame) {
    CComPtr<IKFrame_I> stub;
    if (SUCCEEDED(FrameClone(m_stubFrame, stub, eKFC_Reference, eKXCC_Default)) && stub) {
      K_AV_PROPS stubFormat{};
      stub->FrameAVPropsGet(&stubFormat);
      K_AV_PROPS merged = format;
      merged.vidProps = stubFormat.vidProps;
      INT cbAudio = 0;
      BYTE* audio = nullptr;
      frame->FrameAllGet(nullptr, nullptr, &cbAudio, &audio, nullptr, nullptr);
      stub->FrameAudioReplace(cbAudio, audio);
      stub->FrameAVPropsSet(&merged);
      stub->FrameTimeSet(&time);
      frame = stub;
      format = merged;
    }
  }
  // 9.
  if (!SourceCheck(sender)) {
    if (network) {
      m_netTimeBase = time.rtStartTime;
      return S_FALSE;
    }
    return kFileNotHandled;
  }
  // 10. The internal-receiver mode: the object's own packer must have its
  // output receiver.
  const bool internal = m_internalReceiver.load() > 0;
  if (internal) {
    const bool noWait = (time.eFFlags & (eKFF_Live | eKFF_Net)) != 0;
    const HRESULT waited = PackerOutputWait(noWait, sender, nullptr, nullptr, nullptr);
    if (waited != S_OK) {
      if (network) m_netTimeBase = time.rtStartTime;
      return waited;
    }
  }
  // 11. Network frames on their own time base.
  if (network) {
    if (time.rtStartTime < m_netTimeBase) m_netTimeBase = time.rtStartTime;
    time.rtStartTime -= m_netTimeBase;
    time.rtEndTime -= m_netTimeBase;
  }
  // 12. The source time: the sender's record when the rate is not 1.
  const double rate = m_rate.load();
  K_TIME source = time;
  if (rate != 1.0) activeconv::SourceTimeGet(frame, &source);
  FrameTimecodeStamp(source);
  time.tcFrame = source.tcFrame;
  // 13. The position and the end of the source.
  bool lastOut = false;
  const int position = OutPointCheck(source, rate, &lastOut);
  if (source.eFFlags & eKFF_Last) time.eFFlags = static_cast<eKFrameFlags>(time.eFFlags | eKFF_Last);
  HRESULT delivered = S_OK;
  if (position < 2) {
    // 14. The delay stage, the audio tracks, the next source.
    frame->FrameTimeSet(&time);
    if (DelayMediaReceive(sender, frame) == S_OK) {
      time = KXFrameTimeGet(frame, nullptr, 25.0);
      format = KXFrameAVPropsGet(frame);
    }
    INT tracks = 0;
    AudioTracksGetCount(&tracks);
    if (ObjectPropBool(u"imaudio.enabled", true) && (!internal || tracks > 0)) {
      LONGLONG audio = 0;
      INT bytes = 0;
      Audio_Process(frame, &format, &audio, &bytes);
    }
    if (!m_closing.load() && ReaderKindGet() < kReaderObject &&
        (RootPropBool(u"loop", false) || m_fastRewind.load() != 0)) {
      int32_t request = m_updateRequest.load();
      bool taken = false;
      if ((request == 1 || request == 2) && m_updateRequest.compare_exchange_strong(request, -1)) taken = true;
      if (taken || !SlotReaderGet(SlotCounterGet() + 1)) {
        if (TryEnterCriticalSection(&m_updateLock.Section())) {
          UpdateNext_I(true, true, taken && request == 2);
          LeaveCriticalSection(&m_updateLock.Section());
        } else if (taken) {
          m_updateRequest.store(request);
        }
      }
    }
    // 15. Out.
    frame->FrameTimeSet(&time);
    delivered = IKProxyImpl2<CCoKFile>::MediaReceive(channel, sender, frame);
    if (FAILED(delivered)) return delivered;
    CritSecGuard g(m_lastTimeLock.Section());
    m_lastFrameTime = received;
    m_lastFrameTimeSet = true;
  }
  // 16. The end of the source.
  if (position >= 1 && (!internal || PackerHasReceiver())) {
    CComPtr<IKPacker_I> reader = CurrentReaderGet();
    const HRESULT complete = OnFileComplete(channel, sender, RootPropBool(u"loop", false) ? 1 : -1, lastOut ? 1 : 0);
    if (complete == S_OK) return kFileCompleteWait;
    if (complete == S_FALSE) {
      LastFrameTimeClear();
      return kFileNotHandled;
    }
    return complete;
  }
  return delivered;
}

// --- end and flush of the input --------------------------------------------------------

STDMETHODIMP CCoKFile::MediaEnd(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) {
  if (!_bsChannelID || !*_bsChannelID) {
    if (FilePropBool(u"no_breaks", false)) return S_FALSE;
    activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Flush);
    return IKProxyImpl2<CCoKFile>::MediaEnd(_bsChannelID, _pSender, _nFlags);
  }
  if (!SourceCheck(_pSender)) return kFileNotHandled;
  OnFileComplete(_bsChannelID, _pSender, RootPropBool(u"loop", false) ? 1 : -1, 1);
  return S_OK;
}

STDMETHODIMP CCoKFile::MediaFlush(BSTR _bsChannelID, IUnknown* _pSender, BOOL _bBegin) {
  m_deq.DeqBufferFlush(false, 0);
  DelayMediaFlush(_pSender, static_cast<DWORD>(_bBegin));
  if (FilePropBool(u"no_breaks", false)) return S_FALSE;
  return IKProxyImpl2<CCoKFile>::MediaFlush(_bsChannelID, _pSender, _bBegin);
}

// --- the active converter -------------------------------------------------------------------

HRESULT CCoKFile::ProxyConverterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
  // The pause repeats a picture on the reader's thread for as long as its
  // sender is current. A close ends the repeat: it joins that thread, and the
  // flush of the reader's stop does not end a repeat taken up after it (a
  // break picture takes a flushed pause up again).
  return m_converter.ConverterIntake(ProxyPause(), channel, sender, frame,
                                     [this](IUnknown* s) { return !m_closing.load() && SourceCheck(s); });
}

int CCoKFile::ActiveConverterFlush(BOOL begin, bool clear) {
  const bool running = m_converter.Running();
  m_converter.ConverterFlush(begin != FALSE, clear);
  return running ? 1 : 0;
}

void CCoKFile::ConverterPauseDone(BSTR) {
  if (StateGet() == eKS_Paused) StateSet(eKS_Running);
  EventFire(u"start", u"pause-done", EventSync());
}
