// IKPackerImpl<T>: the packer part of a media object, its input.
//
// Producers push frames into it on named channels through IKReceiver_I.
// A single channel of complete frames (valid video and audio) passes
// straight through; separate audio channels (one CCoAMInputFile each, see
// audioinput.h) and a second video channel are joined: the main channel's
// frames are re-stamped onto one continuous output time line, given the
// audio of every input for exactly their span and, with a second picture,
// made twice as wide. Every frame goes on to one output receiver
// (IKReceiver_I), which may answer VFW_E_ENUM_OUT_OF_SYNC to be asked again
// a millisecond later. The object's life cycle drives the part through
// IKPacker_I; AddRef, Release and QueryInterface are the owner's.
//
// The owner T (a CComObjectRootEx class) lists IKReceiver_I and IKPacker_I
// in its interface map and may offer, found by name:
//   GetUnknown()                       its identity (ATL's): the sender named
//                                      towards the receiver, kept alive by
//                                      every delivery in flight
//   PropsNodeGet()                     its property root ("network.audio_master",
//                                      "network.max_video_gap")
//   StatisticsNodeGet()                the statistics node ("packer.output_perf")
//   PackerNetAudioMasterIntake(channel, sender, frame)
//                                      its own intake of network frames when
//                                      "network.audio_master" is true (the
//                                      default below keeps the audio in the
//                                      channel's input and the picture as the
//                                      last frame)
//
// Locks: m_csPacker guards the channel roles, the output format, the
// receiver, sender override, source and name and the second-channel slot;
// it is never held while a receiver or a producer's wait runs. The inputs'
// lock is taken after it. Calls for one channel come one at a time.
#pragma once

#include <algorithm>
#include <cstring>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <runtime/average.h>
#include <runtime/frametime.h>
#include <runtime/holders.h>
#include <runtime/mediaformat.h>
#include <runtime/synchro.h>
#include <typelib/internal.h>

#include "transport/audioinput.h"
#include "transport/common.h"
#include "transport/statreporter.h"

// Reports a delivery that was still running when its packer stopped.
void PackerLateDeliveryReport(const void* packer, LONG inFlight);

template <class T>
class ATL_NO_VTABLE IKPackerImpl : public IKReceiver_I, public IKPacker_I, public CAMMultiInputFile {
 public:
  static constexpr LONGLONG kJumpLimit = 20000000;    // 2 s: the offset follows a larger jump
  static constexpr LONGLONG kDurationLimit = 15000000;  // 1.5 s: longer frames keep their end
  static constexpr int kStopPolls = 501;              // 1 ms each for deliveries in flight

  IKPackerImpl() : m_bsName(u"KPacker") {
    m_hAbort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hReceiverPresent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStopped = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_hSourceChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hSecondReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hSlotFree = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    PackerReset();
  }
  ~IKPackerImpl() {
    for (HANDLE h : {m_hAbort, m_hReceiverPresent, m_hStopped, m_hSourceChanged, m_hSecondReady, m_hSlotFree})
      if (h) CloseHandle(h);
  }
  IKPackerImpl(const IKPackerImpl&) = delete;
  IKPackerImpl& operator=(const IKPackerImpl&) = delete;

  // --- IKReceiver_I -------------------------------------------------------

  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override {
    if (!_pFrame) return E_INVALIDARG;
    // The owner lives until the call returns, also when its last other
    // reference goes while the call waits in a receiver.
    CComPtr<IUnknown> alive(OwnerIdentity());
    StatReporter probe(&m_avgOutputPerf, StatNode(), u"packer.output_perf", true);
    K_TIME time{};
    K_AV_PROPS props{};
    INT cbAudio = 0, cbVideo = 0;
    BYTE *audio = nullptr, *video = nullptr;
    HRESULT hr = _pFrame->FrameAllGet(&time, &props, &cbAudio, &audio, &cbVideo, &video);
    if (FAILED(hr)) return hr;
    hr = ChannelFormatApply(_bsChannelID, &props);
    if (FAILED(hr)) return hr;
    hr = S_OK;
    const bool hasVideo = video != nullptr;
    const bool hasAudio = audio != nullptr && cbAudio > 0;
    if (!hasVideo && props.vidProps.eGPUFlags == 0 && !hasAudio) return S_OK;
    if (Signalled(m_hStopped)) return VFW_E_NOT_RUNNING;

    if (!PackerMixing()) {
      K_AV_PROPS output;
      {
        CritSecGuard g(m_csPacker.Section());
        output = m_avOutput;
      }
      _pFrame->FrameAVPropsSet(&output);
      return PackerDeliverFrame(_pSender, _pFrame);
    }
    const INT32 flags = time.eFFlags;
    if (FrameFlagsNet(flags) && PropBool(u"network.audio_master", false))
      return NetAudioMasterIntake(_bsChannelID, _pSender, _pFrame);

    // The channel's roles.
    bool main = false;
    enum { kAlone, kSecond, kBeside } role = kAlone;
    {
      CritSecGuard g(m_csPacker.Section());
      main = ChannelIdEqual(_bsChannelID, m_bsMainChannel);
      if (hasVideo && !ChannelIdIsEmpty(m_bsSecondChannel))
        role = ChannelIdEqual(_bsChannelID, m_bsSecondChannel) ? kSecond : kBeside;
    }
    // Audio goes into the channel's input (waiting for room without limit).
    if (hasAudio) hr = AudioIntoInput(_bsChannelID, time, props.audProps, audio, cbAudio);
    if (role == kSecond) return SecondChannelOffer(_pFrame, flags, hr);
    if (!main) return hr;
    if (Signalled(m_hAbort)) return S_FALSE;

    // Re-stamping onto the output time line.
    LONGLONG start = time.rtStartTime, end = time.rtEndTime;
    Restamp(flags, start, end);
    if (hasVideo && end < start + 20000) {
      end = start + FrameTimeFromRate(props.vidProps.dblRate, 333667);
    } else if (hasAudio) {
      end = AudioSpanEnd(props.audProps, cbAudio, start, end);
    }
    if (props.bLocked) props.audProps.nTrackSplitBits = -1;
    // The audio of every input for exactly this span.
    K_TIME span{};
    if (SpanAudioTake(time, start, end, _pFrame, props.audProps, &span) != S_OK) return S_FALSE;

    if (role == kBeside) {
      const HRESULT joined = SideBySideJoin(_pFrame, props, cbVideo, video);
      if (joined != S_OK) return joined;
    }
    _pFrame->FrameAVPropsSet(&props);
    _pFrame->FrameTimeSet(&span);
    {
      CritSecGuard g(m_csLastFrame.Section());
      m_pLastFrame = _pFrame;
    }
    return PackerDeliverFrame(_pSender, _pFrame);
  }

  // The packing of producers that push audio and video separately (the
  // A/V packer of the composer, the file object and its readers): a
  // video-only frame becomes the last picture (0); an audio-bearing frame
  // is moved onto the continuous output time line, gets the audio of its
  // span from the inputs and, without a picture of its own, a reference
  // clone of the last picture, and is delivered. S_FALSE (1) when an
  // audio-bearing frame is not packed (stopped, an empty span, no audio in
  // time); E_INVALIDARG for no frame.
  HRESULT PackerFrameRestamp(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    if (!frame) return E_INVALIDARG;
    CComPtr<IUnknown> alive(OwnerIdentity());
    FrameContents c;
    HRESULT hr = c.Read(frame);
    if (FAILED(hr)) return hr;
    const K_TIME& time = c.time;
    K_AV_PROPS& props = c.props;
    const INT cbAudio = c.cbAudio;
    BYTE* audio = c.audio;
    const bool hasVideo = c.video != nullptr, hasAudio = audio != nullptr && cbAudio > 0;
    if (!hasVideo && !hasAudio) return S_OK;
    const INT32 flags = time.eFFlags;
    if (!hasAudio) {
      CritSecGuard g(m_csLastFrame.Section());
      m_pLastFrame = frame;
      return S_OK;
    }
    hr = AudioIntoInput(channel, time, props.audProps, audio, cbAudio);
    if (FAILED(hr)) return hr;
    if (Signalled(m_hAbort) || Signalled(m_hStopped)) return S_FALSE;
    LONGLONG start = time.rtStartTime, end = time.rtEndTime;
    Restamp(flags, start, end);
    CComPtr<IKFrame_I> send(frame);
    if (hasVideo) {
      if (end < start + 20000) end = start + FrameTimeFromRate(props.vidProps.dblRate, 333667);
    } else {
      end = AudioSpanEnd(props.audProps, cbAudio, start, end);
      CComPtr<IKFrame_I> last;
      {
        CritSecGuard g(m_csLastFrame.Section());
        last = m_pLastFrame;
      }
      if (last) {
        CComPtr<IKFrame_I> clone;
        if (SUCCEEDED(FrameClone(last, clone, eKFC_VideoRef, eKXCC_Default)) && clone) {
          send = clone;
          K_AV_PROPS lp{};
          clone->FrameAVPropsGet(&lp);
          props.vidProps = lp.vidProps;
        }
      }
    }
    K_TIME span{};
    if (SpanAudioTake(time, start, end, send, props.audProps, &span) != S_OK) return S_FALSE;
    send->FrameAVPropsSet(&props);
    send->FrameTimeSet(&span);
    return PackerDeliverFrame(sender, send);
  }

  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override {
    if (Signalled(m_hStopped)) return VFW_E_NOT_RUNNING;
    if (!PackerMixing() || ChannelIdIsEmpty(_bsChannelID)) return PackerDeliverEnd(_pSender, _nFlags);
    bool main, send = false;
    {
      CritSecGuard g(m_csPacker.Section());
      main = ChannelIdEqual(_bsChannelID, m_bsMainChannel);
      if (main && !m_bEndSent) {
        m_bEndSent = 1;
        send = true;
      }
    }
    if (main) {
      if (send) PackerDeliverEnd(_pSender, _nFlags);
      return S_OK;
    }
    MultiInputEnd(_bsChannelID);
    return S_FALSE;
  }

  STDMETHOD(MediaFlush)(BSTR _bsChannelID, IUnknown* _pSender, BOOL _bBegin) override {
    (void)_pSender;
    if (!PackerMixing()) {
      if (_bBegin) SetEvent(m_hAbort);
      else PulseEvent(m_hAbort);
      return PackerDeliverFlush(_bBegin);
    }
    MultiInputFlush(_bsChannelID, _bBegin != 0);
    bool main;
    {
      CritSecGuard g(m_csPacker.Section());
      main = !_bsChannelID || ChannelIdEqual(_bsChannelID, m_bsMainChannel);
      if (main) {
        if (_bBegin) m_bEndSent = 0;
        m_bSecondHold = 1;
      }
    }
    if (!main) return S_OK;
    if (_bBegin) {
      SetEvent(m_hAbort);
    } else {
      ResetEvent(m_hAbort);
    }
    PackerDeliverFlush(_bBegin);
    return S_OK;
  }

  // --- IKPacker_I ---------------------------------------------------------

  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override {
    {
      CritSecGuard g(m_csPacker.Section());
      ResetEvent(m_hStopped);
      ResetEvent(m_hAbort);
    }
    if (_pReceiver) ReceiverReplace(_pReceiver, FALSE);
    return S_OK;
  }

  STDMETHOD(PackerStop)() override {
    SetEvent(m_hStopped);
    CComPtr<IKReceiver_I> old;
    {
      CritSecGuard g(m_csPacker.Section());
      ResetEvent(m_hReceiverPresent);
      old.Attach(m_pReceiver.Detach());
      m_pSource.Release();
      m_pSenderOverride.Release();
      PackerReset();
    }
    if (old) old->MediaEnd(nullptr, nullptr, 0);
    int polls = 0;
    while (__atomic_load_n(&m_nCallsInFlight, __ATOMIC_ACQUIRE) > 0 && polls < kStopPolls) {
      Sleep(1);
      ++polls;
    }
    const LONG late = __atomic_load_n(&m_nCallsInFlight, __ATOMIC_ACQUIRE);
    if (late > 0) PackerLateDeliveryReport(this, late);
    PackerInputRemove(nullptr);
    return S_OK;
  }

  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeepOldRunning) override {
    return ReceiverReplace(_pReceiver, _bKeepOldRunning);
  }

  STDMETHOD(PackerFormatGet)(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) override {
    CritSecGuard g(m_csPacker.Section());
    if (_pVidProps) *_pVidProps = m_avOutput.vidProps;
    if (_pAudProps) *_pAudProps = m_avOutput.audProps;
    return S_OK;
  }

  STDMETHOD(PackerStateGet)(eKState* _peState, IUnknown** _ppReceiver) override {
    if (_peState) *_peState = Signalled(m_hStopped) ? eKS_Stopped : eKS_Running;
    CComPtr<IKReceiver_I> receiver;
    {
      CritSecGuard g(m_csPacker.Section());
      receiver = m_pReceiver;
    }
    if (_ppReceiver) {
      *_ppReceiver = nullptr;
      if (receiver) receiver->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(_ppReceiver));
    }
    return receiver ? S_OK : S_FALSE;
  }

  STDMETHOD(PackerReserved)(void*, void*) override { return E_NOTIMPL; }

  STDMETHOD(PackerSourceSet)(BOOL _bMixWithVideo, IUnknown* _pSenderOverride, IUnknown* _pSource, BSTR _bsName)
      override {
    CritSecGuard g(m_csPacker.Section());
    m_pSenderOverride = _pSenderOverride;
    m_bsName = _bsName;
    if (!ComObjectsEqual(_pSource, m_pSource)) {
      m_pSource = _pSource;
      SetEvent(m_hSourceChanged);
    }
    m_bMixWithVideo = _bMixWithVideo ? 1 : 0;
    return S_OK;
  }

  STDMETHOD(PackerFormatCheck)(BSTR _bsChannelID, IUnknown* _pSender, K_AV_PROPS* _pAVProps) override {
    (void)_pSender;
    if (!_pAVProps) return E_POINTER;
    const HRESULT hr = ChannelFormatApply(_bsChannelID, _pAVProps);
    return FAILED(hr) ? hr : S_OK;
  }

  // --- the part's own operations -------------------------------------------

  // Whether the packer joins channels (else every frame passes through).
  bool PackerMixing() {
    if (m_bPassThrough) return false;
    const int inputs = PackerInputCount();
    if (inputs > 1) return true;
    CritSecGuard g(m_csPacker.Section());
    return m_bMixWithVideo && inputs >= 1 && !ChannelIdIsEmpty(m_bsVideoChannel);
  }

  // The channel format step: a complete format (or pass-through) replaces
  // the output format and clears the roles and inputs; a video-only format
  // makes the channel the video (and main) channel or the second one
  // (E_UNEXPECTED for a third); an audio format sets the channel's input
  // format (VFW_E_INVALID_MEDIA_TYPE when refused).
  HRESULT ChannelFormatApply(BSTR channel, const K_AV_PROPS* props) {
    const bool video = VidPropsCheck(&props->vidProps, true);
    const bool audio = AudPropsCheck(&props->audProps, true);
    CritSecGuard g(m_csPacker.Section());
    if (m_bPassThrough || (video && audio)) {
      m_avOutput = *props;
      m_bsVideoChannel.Empty();
      m_bsSecondChannel.Empty();
      m_bsMainChannel.Empty();
      PackerInputRemove(nullptr);
      return S_OK;
    }
    if (video) {
      if (ChannelIdIsEmpty(m_bsVideoChannel) || ChannelIdEqual(m_bsVideoChannel, channel)) {
        if (ChannelIdIsEmpty(m_bsVideoChannel)) {
          m_bsVideoChannel = channel ? channel : u"";
          m_bsMainChannel = channel ? channel : u"";
        }
        m_avOutput.vidProps = props->vidProps;
        m_avOutput.ancData = props->ancData;
        m_avOutput.bLocked = props->bLocked;
      } else if (!ChannelIdEqual(m_bsSecondChannel, channel)) {
        if (!ChannelIdIsEmpty(m_bsSecondChannel)) return E_UNEXPECTED;
        m_bsSecondChannel = channel ? channel : u"";
        ResetEvent(m_hSecondReady);
        SetEvent(m_hSlotFree);
      }
    }
    if (audio) {
      const HRESULT hr = PackerInputFormatSet(channel, &props->audProps);
      if (FAILED(hr)) return VFW_E_INVALID_MEDIA_TYPE;
      if (ChannelIdIsEmpty(m_bsMainChannel)) m_bsMainChannel = channel ? channel : u"";
      if (hr == 0) m_avOutput.audProps = MultiInputFormatGet();
    }
    return S_OK;
  }

  // The default network intake: the audio of a network frame goes into the
  // channel's input re-stamped like the main channel (the offset follows a
  // jump of more than 2 s, a frame within 80 ms of the last end is placed
  // there); the picture is kept as the last frame.
  HRESULT NetAudioMasterIntakeDefault(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    (void)sender;
    if (!frame) return E_INVALIDARG;
    K_TIME time{};
    K_AV_PROPS props{};
    INT cbAudio = 0, cbVideo = 0;
    BYTE *audio = nullptr, *video = nullptr;
    const HRESULT hr = frame->FrameAllGet(&time, &props, &cbAudio, &audio, &cbVideo, &video);
    if (FAILED(hr)) return hr;
    if (!audio && !video) return S_OK;
    if (video) {
      CritSecGuard g(m_csLastFrame.Section());
      m_pLastFrame = frame;
    }
    if (!audio || cbAudio <= 0) return S_OK;
    LONGLONG start = time.rtStartTime;
    const LONGLONG distance = start + m_rtNetOffset - m_rtNetEnd;
    if (distance > kJumpLimit || distance < -kJumpLimit) m_rtNetOffset = m_rtNetEnd - start;
    start += m_rtNetOffset;
    if (start - m_rtNetEnd < 800000 && start - m_rtNetEnd > -800000) start = m_rtNetEnd;
    AudioChunk chunk;
    chunk.data = audio;
    chunk.bytes = static_cast<uint32_t>(cbAudio);
    chunk.start = start;
    chunk.format = AudioInputWaveFormat(props.audProps);
    chunk.flags = time.eFFlags;
    const int64_t frameBytes = AudioSamplesToBytesOf(props.audProps);
    if (frameBytes > 0 && props.audProps.nSamplesPerSec > 0)
      m_rtNetEnd = start + (cbAudio / frameBytes) * 10000000 / props.audProps.nSamplesPerSec;
    return MultiInputAudioPut(channel, chunk, FrameFlagsBreak(time.eFFlags), INFINITE);
  }

  // The last main-channel frame delivered (or network picture), referenced.
  CComPtr<IKFrame_I> PackerLastFrameGet() {
    CritSecGuard g(m_csLastFrame.Section());
    return m_pLastFrame;
  }
  // The wait of a forwarding step for the output receiver. Unless `noWait`,
  // blocks until a receiver is connected: VFW_E_INVALID_DIRECTION for a
  // caller that is not the registered source, E_ABORT for a flush,
  // VFW_E_NOT_RUNNING for a stop (a source change is absorbed and the
  // caller checked again). Without a receiver after the wait: S_FALSE with
  // `noWait`, else VFW_E_ENUM_OUT_OF_SYNC. On S_OK the out arguments given
  // receive the receiver and the sender (each with a reference) and whether
  // the receiver changed since the last report (reported once).
  HRESULT PackerOutputWait(bool noWait, IUnknown* caller, IKReceiver_I** receiver, IUnknown** sender, bool* changed) {
    CComPtr<IKReceiver_I> r;
    CComPtr<IUnknown> from;
    CComBSTR name;
    bool c = false;
    const HRESULT hr = OutputReceiverWait(noWait, caller, r, from, name, c);
    if (hr != S_OK) return hr;
    if (receiver) *receiver = r.Detach();
    if (sender) *sender = from.Detach();
    if (changed) *changed = c;
    return S_OK;
  }
  LONG PackerCallsInFlight() const { return __atomic_load_n(&m_nCallsInFlight, __ATOMIC_ACQUIRE); }
  HANDLE PackerStoppedEvent() const { return m_hStopped; }
  HANDLE PackerAbortEvent() const { return m_hAbort; }
  // True when no source is set (PackerSourceSet), the sender is null, or
  // the sender is that source.
  bool PackerSourceCheck(IUnknown* sender) {
    CritSecGuard g(m_csPacker.Section());
    return !m_pSource || !sender || ComObjectsEqual(m_pSource, sender);
  }

  // Frames always pass straight through (the image and sink readers).
  BYTE m_bPassThrough = 0;

 protected:
  T* Owner() { return static_cast<T*>(this); }

  static bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

  static int64_t AudioSamplesToBytesOf(const K_AUD_PROPS& p) {
    const int bits = p.nBitsPerSample < 0 ? -p.nBitsPerSample : p.nBitsPerSample;
    return p.nChannels > 0 ? int64_t{p.nChannels} * ((bits + 7) / 8) : 0;
  }

  XMLParse::XMLNodePtr StatNode() { return OwnerStatisticsNode(Owner()); }
  bool PropBool(const OLECHAR* name, bool defaultValue) { return OwnerPropBool(Owner(), name, defaultValue); }
  int PropInt(const OLECHAR* name, int defaultValue) { return OwnerPropInt(Owner(), name, defaultValue); }
  IUnknown* OwnerIdentity() {
    if constexpr (requires(T* t) { t->GetUnknown(); }) return Owner()->GetUnknown();
    else return static_cast<IKReceiver_I*>(this);
  }
  HRESULT NetAudioMasterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    if constexpr (requires(T* t) { t->PackerNetAudioMasterIntake(channel, sender, frame); })
      return Owner()->PackerNetAudioMasterIntake(channel, sender, frame);
    else return NetAudioMasterIntakeDefault(channel, sender, frame);
  }

  // The reset of the run state (construction and stop), under m_csPacker.
  void PackerReset() {
    m_bsVideoChannel.Empty();
    m_bsMainChannel.Empty();
    m_bsSecondChannel.Empty();
    m_rtLastEnd = 0;
    m_rtOffset = 0;
    m_rtNetEnd = 0;
    m_rtNetOffset = 0;
    m_bEndSent = 0;
    __atomic_store_n(&m_nReceiverChanged, 0, __ATOMIC_RELEASE);
    m_avOutput = K_AV_PROPS{};
    m_pSecondFrame.Release();
    // The slot's events stay (a producer may still wait on them); their
    // state returns to "free, nothing offered".
    ResetEvent(m_hSecondReady);
    SetEvent(m_hSlotFree);
  }

  // The output receiver, the sender object, the channel name and the
  // receiver-changed mark for a delivery: non-live deliveries wait for a
  // receiver (or a stop, a flush, a new source).
  HRESULT OutputReceiverWait(bool live, IUnknown* sender, CComPtr<IKReceiver_I>& receiver, CComPtr<IUnknown>& from,
                             CComBSTR& name, bool& changed) {
    if (!live) {
      for (;;) {
        {
          CritSecGuard g(m_csPacker.Section());
          if (m_pSource && sender && !ComObjectsEqual(m_pSource, sender)) return VFW_E_INVALID_DIRECTION;
        }
        HANDLE waits[4] = {m_hSourceChanged, m_hAbort, m_hStopped, m_hReceiverPresent};
        const DWORD r = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
          ResetEvent(m_hSourceChanged);
          continue;
        }
        if (r == WAIT_OBJECT_0 + 1) return E_ABORT;
        if (r != WAIT_OBJECT_0 + 3) return VFW_E_NOT_RUNNING;  // the stop, or a wait that failed
        break;
      }
    }
    CritSecGuard g(m_csPacker.Section());
    if (!m_pReceiver) return live ? S_FALSE : VFW_E_ENUM_OUT_OF_SYNC;
    receiver = m_pReceiver;
    from = m_pSenderOverride ? static_cast<IUnknown*>(m_pSenderOverride) : OwnerIdentity();
    name = m_bsName;
    changed = __sync_bool_compare_and_swap(&m_nReceiverChanged, 1, 0);
    return S_OK;
  }

  // Counts a delivery in flight and keeps the owner alive while it runs.
  class DeliveryScope {
   public:
    DeliveryScope(IKPackerImpl* packer, int slot) : packer_(packer), slot_(slot), owner_(packer->OwnerIdentity()) {
      __atomic_add_fetch(&packer_->m_nCallsInFlight, 1, __ATOMIC_ACQ_REL);
      // Two deliveries of one slot may overlap (a flush from a seek and one
      // from a stop): the record of the thread is written atomically.
      __atomic_store_n(&packer_->m_dwThreadIds[slot_], GetCurrentThreadId(), __ATOMIC_RELAXED);
    }
    ~DeliveryScope() {
      __atomic_store_n(&packer_->m_dwThreadIds[slot_], DWORD{0}, __ATOMIC_RELAXED);
      __atomic_sub_fetch(&packer_->m_nCallsInFlight, 1, __ATOMIC_ACQ_REL);
    }

   private:
    IKPackerImpl* packer_;
    int slot_;
    CComPtr<IUnknown> owner_;  // the owner lives as long as the delivery
  };

  // A frame's audio into its channel's input (waiting for room without limit).
  HRESULT AudioIntoInput(BSTR channel, const K_TIME& time, const K_AUD_PROPS& format, BYTE* audio, INT bytes) {
    AudioChunk chunk;
    chunk.data = audio;
    chunk.bytes = static_cast<uint32_t>(bytes);
    chunk.start = time.rtStartTime;
    chunk.format = AudioInputWaveFormat(format);
    chunk.flags = time.eFFlags;
    return MultiInputAudioPut(channel, chunk, FrameFlagsBreak(time.eFFlags), INFINITE);
  }
  // The end of a span of `bytes` of audio from `start` (`end` when the
  // format gives no duration).
  static LONGLONG AudioSpanEnd(const K_AUD_PROPS& format, INT bytes, LONGLONG start, LONGLONG end) {
    const int64_t bytesPerFrame = AudioSamplesToBytesOf(format);
    if (bytesPerFrame <= 0 || format.nSamplesPerSec <= 0) return end;
    const int64_t samples = bytes / bytesPerFrame;
    return start + static_cast<LONGLONG>((samples * 10000000 + format.nSamplesPerSec / 2) / format.nSamplesPerSec);
  }
  // Ends the time line at `end`, cuts the span to its last 1.5 s and gives
  // the frame the audio of every input for it (`audio` becomes the format
  // read); S_FALSE for an empty span or no audio in time.
  HRESULT SpanAudioTake(const K_TIME& time, LONGLONG start, LONGLONG end, IKFrame_I* frame, K_AUD_PROPS& audio,
                        K_TIME* span) {
    m_rtLastEnd = end;
    if (end - start <= 0) return S_FALSE;
    if (end - start >= kDurationLimit) start = end - kDurationLimit;
    *span = time;
    span->rtStartTime = start;
    span->rtEndTime = end;
    BYTE* mixed = nullptr;
    uint32_t mixedBytes = 0;
    K_AUD_PROPS gathered = audio;
    const INT32 flags = time.eFFlags;
    const DWORD limit = FrameFlagsLive(flags) ? 10 : (FrameFlagsNet(flags) ? 3000 : 100);
    if (FAILED(MultiInputRead(span, &mixed, &mixedBytes, &gathered, limit, m_hAbort))) return S_FALSE;
    frame->FrameAudioReplace(static_cast<INT>(mixedBytes), mixed);
    audio = gathered;
    return S_OK;
  }

  // Moves a frame's span onto the output time line: a plain break or a live
  // frame restarts the offset and keeps its times; a jump of more than 2 s
  // re-anchors the offset; a network frame keeps its own times unless it
  // lies within "network.max_video_gap" (80 ms) of the time line.
  void Restamp(INT32 flags, LONGLONG& start, LONGLONG& end) {
    if (FrameFlagsBreak(flags) || FrameFlagsLive(flags)) {
      m_rtOffset = 0;
      return;
    }
    const LONGLONG distance = start + m_rtOffset - m_rtLastEnd;
    if (!FrameFlagsNet(flags) && (distance > kJumpLimit || distance < -kJumpLimit)) m_rtOffset = m_rtLastEnd - start;
    const LONGLONG gap = static_cast<LONGLONG>(PropInt(u"network.max_video_gap", 80)) * 10000;
    if (FrameFlagsNet(flags)) {
      const LONGLONG away = start - m_rtLastEnd;
      if (away < gap && away > -gap) {
        start = m_rtLastEnd;
        end += m_rtOffset;
      }
    } else {
      start = m_rtLastEnd;
      end += m_rtOffset;
    }
  }

  HRESULT PackerDeliverFrame(IUnknown* sender, IKFrame_I* frame) {
    DeliveryScope scope(this, 0);
    K_TIME time{};
    frame->FrameTimeGet(&time);
    const bool live = (time.eFFlags & (eKFF_Live | eKFF_Net)) != 0;
    HRESULT hr;
    for (;;) {
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> from;
      CComBSTR name;
      bool changed = false;
      hr = OutputReceiverWait(live, sender, receiver, from, name, changed);
      if (hr == S_OK) {
        if (changed) {
          time.eFFlags = (time.eFFlags & ~0x30) | eKFF_Break;
          frame->FrameTimeSet(&time);
        }
        hr = receiver->MediaReceive(name, from, frame);
      }
      if (hr != VFW_E_ENUM_OUT_OF_SYNC) break;
      bool connected;
      {
        CritSecGuard g(m_csPacker.Section());
        connected = m_pReceiver != nullptr;
      }
      if (!connected) {
        hr = VFW_E_NOT_CONNECTED;
        break;
      }
      Sleep(1);
    }
    return hr;
  }

  HRESULT PackerDeliverEnd(IUnknown* sender, INT flags) {
    DeliveryScope scope(this, 2);
    if (!sender) {
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> from;
      {
        CritSecGuard g(m_csPacker.Section());
        receiver = m_pReceiver;
        from = m_pSenderOverride ? static_cast<IUnknown*>(m_pSenderOverride) : OwnerIdentity();
      }
      if (!receiver) return VFW_E_NOT_CONNECTED;
      return receiver->MediaEnd(nullptr, from, flags);
    }
    for (;;) {
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> from;
      CComBSTR name;
      bool changed = false;
      HRESULT hr = OutputReceiverWait(false, sender, receiver, from, name, changed);
      if (hr == S_OK) hr = receiver->MediaEnd(name, from, flags);
      if (hr != VFW_E_ENUM_OUT_OF_SYNC) return hr;
      Sleep(1);
    }
  }

  HRESULT PackerDeliverFlush(BOOL begin) {
    CComPtr<IKReceiver_I> receiver;
    CComPtr<IUnknown> from;
    {
      CritSecGuard g(m_csPacker.Section());
      receiver = m_pReceiver;
      from = m_pSenderOverride ? static_cast<IUnknown*>(m_pSenderOverride) : OwnerIdentity();
    }
    if (receiver) {
      DeliveryScope scope(this, 1);
      receiver->MediaFlush(nullptr, from, begin);
    }
    return S_OK;
  }

  // Replaces the output receiver. The new one's flush end is sent before
  // it is put in place (no frame reaches it ahead of its flush), the old
  // one's end after; neither under the lock.
  HRESULT ReceiverReplace(IUnknown* receiver, BOOL keepOldRunning) {
    CComPtr<IKReceiver_I> old, fresh;
    if (receiver) receiver->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(&fresh));
    {
      CritSecGuard g(m_csPacker.Section());
      if (ComObjectsEqual(m_pReceiver, receiver)) return S_FALSE;
    }
    if (fresh) fresh->MediaFlush(nullptr, nullptr, 0);
    {
      CritSecGuard g(m_csPacker.Section());
      if (ComObjectsEqual(m_pReceiver, receiver)) return S_FALSE;  // put in place meanwhile
      old.Attach(m_pReceiver.Detach());
      ResetEvent(m_hReceiverPresent);
      m_pReceiver = fresh;
      if (fresh) {
        __atomic_store_n(&m_nReceiverChanged, 1, __ATOMIC_RELEASE);
        SetEvent(m_hReceiverPresent);
        ResetEvent(m_hStopped);
      }
    }
    if (old && !keepOldRunning) old->MediaEnd(nullptr, nullptr, 0);
    return S_OK;
  }

  // The second video channel hands its frame to the main channel and waits
  // until it was joined (or a flush or stop released the slot).
  HRESULT SecondChannelOffer(IKFrame_I* frame, INT32 flags, HRESULT result) {
    if (m_bSecondHold && !FrameFlagsBreak(flags)) return S_FALSE;
    HANDLE waits[3] = {m_hSlotFree, m_hAbort, m_hStopped};
    if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return S_FALSE;
    {
      CritSecGuard g(m_csPacker.Section());
      m_pSecondFrame = frame;
      ResetEvent(m_hSlotFree);
      SetEvent(m_hSecondReady);
      m_bSecondHold = 0;
    }
    WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    {
      CritSecGuard g(m_csPacker.Section());
      m_pSecondFrame.Release();
      SetEvent(m_hSlotFree);
      ResetEvent(m_hSecondReady);
    }
    return result;
  }

  // Joins the waiting second picture into the right half of the main
  // frame's rows when both have the same packed pixel format, each main row
  // holds two single rows (twice the single width's row bytes: with v210
  // widths off the 48-pixel grid or odd UYVY widths that is more than the
  // doubled width's row bytes), each second row holds what is copied, and
  // both buffers hold their rows (checked in 64 bits); otherwise the second
  // frame is dropped unjoined. S_OK to deliver; S_FALSE (flush) or
  // VFW_E_NOT_RUNNING (stop) when the wait ended.
  HRESULT SideBySideJoin(IKFrame_I* frame, K_AV_PROPS& props, INT cbVideo, BYTE* video) {
    HANDLE waits[3] = {m_hSecondReady, m_hAbort, m_hStopped};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      CritSecGuard g(m_csPacker.Section());
      SetEvent(m_hSlotFree);
      ResetEvent(m_hSecondReady);
      return r == WAIT_OBJECT_0 + 2 ? VFW_E_NOT_RUNNING : S_FALSE;
    }
    (void)frame;
    CritSecGuard g(m_csPacker.Section());
    if (m_pSecondFrame) {
      K_AV_PROPS second{};
      INT cbSecond = 0;
      BYTE* secondVideo = nullptr;
      m_pSecondFrame->FrameAllGet(nullptr, &second, nullptr, nullptr, &cbSecond, &secondVideo);
      K_VID_PROPS& v = props.vidProps;
      const K_VID_PROPS& s = second.vidProps;
      const int64_t rows = v.nHeight < 0 ? -int64_t{v.nHeight} : v.nHeight;
      const int64_t rows2 = s.nHeight < 0 ? -int64_t{s.nHeight} : s.nHeight;
      const int64_t single = VideoRowBytes(v.fccType, v.nWidth);
      const int64_t secondRow = VideoRowBytes(s.fccType, s.nWidth);
      const int64_t copy = std::min(secondRow, single);
      const bool fits = video && secondVideo && v.nRowBytes > 0 && s.nRowBytes > 0 &&
                        rows * v.nRowBytes <= int64_t{cbVideo} && rows2 * s.nRowBytes <= int64_t{cbSecond} &&
                        copy <= s.nRowBytes;
      if (fits && !FourccIsPlanar(v.fccType) && v.fccType == s.fccType && single > 0 && 2 * single <= v.nRowBytes) {
        const int64_t n = std::min(rows, rows2);
        for (int64_t y = 0; y < n; ++y)
          std::memcpy(video + y * v.nRowBytes + single, secondVideo + y * s.nRowBytes, static_cast<size_t>(copy));
        v.nWidth *= 2;
        v.eVideoFormat = static_cast<eKVideoFormat>(static_cast<INT32>(v.eVideoFormat) | 0x200);
      }
    }
    m_pSecondFrame.Release();
    SetEvent(m_hSlotFree);
    ResetEvent(m_hSecondReady);
    return S_OK;
  }

  CComBSTR m_bsVideoChannel;
  CComBSTR m_bsMainChannel;
  HANDLE m_hAbort = nullptr;
  BYTE m_bEndSent = 0;
  K_AV_PROPS m_avOutput{};
  LONGLONG m_rtLastEnd = 0;
  BYTE m_bMixWithVideo = 1;
  LONGLONG m_rtOffset = 0;
  CAutoCritSec m_csLastFrame;
  CComPtr<IKFrame_I> m_pLastFrame;
  CComBSTR m_bsSecondChannel;
  BYTE m_bSecondHold = 0;
  HANDLE m_hSecondReady = nullptr;
  HANDLE m_hSlotFree = nullptr;
  CComPtr<IKFrame_I> m_pSecondFrame;
  CAutoCritSec m_csPacker;
  CComPtr<IKReceiver_I> m_pReceiver;
  CComPtr<IUnknown> m_pSenderOverride;
  HANDLE m_hReceiverPresent = nullptr;
  CComBSTR m_bsName;
  LONG m_nReceiverChanged = 0;
  HANDLE m_hStopped = nullptr;
  CComPtr<IUnknown> m_pSource;
  HANDLE m_hSourceChanged = nullptr;
  LONG m_nCallsInFlight = 0;
  KAverageTime m_avgOutputPerf{30};
  DWORD m_dwThreadIds[3] = {0, 0, 0};
  // The network intake's own time line.
  LONGLONG m_rtNetEnd = 0;
  LONGLONG m_rtNetOffset = 0;
};
