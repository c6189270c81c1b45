// IKProxyImpl2<T, Traits>: the transport core of a media object (the
// composer, the file object, the tests' media object). It joins the sender
// part (with its source part), the packer part and the format part, and
// replaces the packer's receive operations with its own: every frame a
// producer pushes in is converted to the object's conversion format when
// "kxconverter.enabled" is set (or the frame is a GPU frame), live converted
// frames are paced on the proxy's slot timer, and each frame goes to
// ProxyFramePut, the entry of the object's output path.
//
// ProxyFramePut takes the direct pass (the format part's output computation,
// the override labels, the frame geometry, then the object's output step);
// the road through the active converter belongs to the converter part: an
// owner that has one offers ProxyConverterIntake, and until then every frame
// takes the direct pass.
//
// The owner T may offer, found by name (all optional):
//   HRESULT OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame)
//       the object's output step (default: Sender_SendMedia under the output
//       lock, preview selector 1, the object's "internal_receiver");
//   HRESULT ProxyConverterIntake(BSTR, IUnknown*, IKFrame_I*)   the active converter's road;
//   bool ActiveConverterRunning(); int ActiveConverterFlush(BOOL begin, bool clear);
//   bool ActiveConverterStop();     the active converter part;
//   void PluginsMediaFlush(DWORD begin);   the plug-in part (object base);
//   HRESULT FileRateGet(double*);   the playback rate;
//   eKState ProxyObjectStateGet();  the object's state (eKS_Paused 2 keeps frames from the direct pass);
//   plus what the parts take (PropsNodeGet, StatisticsNodeGet, GetUnknown).
#pragma once

#include <atomic>
#include <deque>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/average.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/valuetext.h>
#include <typelib/frames.h>
#include <video/framegeometry.h>

#include "transport/common.h"
#include "transport/format.h"
#include "transport/packer.h"
#include "transport/pause.h"
#include "transport/sender.h"
#include "transport/statreporter.h"

// The format conversion of one frame to `target` (null: the part's output
// record) through the runtime module's converter (KXConverter, created on
// first need into `converter` and released when nothing needs converting).
// Result frames are appended to `out` in output order. S_FALSE when nothing
// needs converting (unless forced); E_NOINTERFACE for no frame; the
// converter's creation or conversion failure.
HRESULT FormatConvert(FormatPart& part, CComPtr<IKXConverter>& converter, const XMLParse::XMLNodePtr& root,
                      IUnknown* frame, const K_AV_PROPS* target, std::deque<CComPtr<IKFrame_I>>& out, bool async,
                      double rate, bool force);
// A "scaling_quality" text the settings of the runtime's converter take:
// "auto" or an integer.
bool ScalingQualityTextValid(const std::u16string& text);
// Every attribute of `node` whose name begins with `prefix` (ignoring case)
// removed; the count removed.
int NodeAttributesRemoveByPrefix(XMLParse::CoXMLNode* node, const OLECHAR* prefix);
// The conversion statistics texts of an input format and its target.
std::u16string ProxyFormatText(const K_AV_PROPS& input, const K_AV_PROPS& target, bool video);

template <class T, class Traits = FormatTraitsDefault>
class ATL_NO_VTABLE IKProxyImpl2 : public IKSenderImpl<T>, public IKPackerImpl<T>, public IKFormatImpl<T, Traits> {
 public:
  IKProxyImpl2() {
    this->m_bMixWithVideo = 0;
    this->m_bPassThrough = 1;
    m_liveTimer.SpeedSet(1.001);
  }
  IKProxyImpl2(const IKProxyImpl2&) = delete;
  IKProxyImpl2& operator=(const IKProxyImpl2&) = delete;

  // --- IKReceiver_I (in place of the packer part's) -------------------------

  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override {
    CComPtr<IKFrame_I> frame(_pFrame);
    XMLParse::XMLNodePtr stat = OwnerStatisticsNode(Owner());
    XMLParse::XMLNodePtr root = OwnerPropsRoot(Owner());
    const bool wanted = m_internalMode <= 0 || OwnerPropBool(Owner(), u"internal.convert_frame", false);
    const bool allowed = frame && (OwnerPropBool(Owner(), u"kxconverter.enabled", false) || FrameGPUTypeGet(frame) != 0);
    if (wanted && allowed) {
      double rate = 1.0;
      if constexpr (requires(T* t, double* r) { t->FileRateGet(r); }) Owner()->FileRateGet(&rate);
      if (XMLParse::XMLNodePtr settings = OwnerSettingsNode(Owner())) {
        CComPtr<IKFrame_I> shaped;
        uint32_t refused = 0;
        if (SUCCEEDED(video::FrameGeometryApply(frame, nullptr, &shaped, settings.Get(), 255, &refused)) && shaped) {
          video::FrameAudioCarry(frame, shaped);  // the cut holds the picture only
          frame = shaped;
        }
        if (refused && stat) XMLParse::PropsCounterAdd(stat.Get(), u"video.geometry_refused", 1);
      }
      const K_TIME time = KXFrameTimeGet(frame, nullptr, 25.0);
      K_AV_PROPS target{};
      {
        SynchroGuard g(this->lock, false);
        target = this->convert;
      }
      if ((time.eFFlags & 0x21) == 0x21) {
        target.vidProps.eVideoFormat = eKVF_Custom;
        target.vidProps.dblRate = 0.0;
        rate = 1.0;
      }
      std::deque<CComPtr<IKFrame_I>> list;
      m_convertTime.Lap();
      const HRESULT hr = FormatConvert(*this, m_converter, root, frame, &target, list, true, rate, false);
      if (stat) XMLParse::NodeAttributeIntSet(stat.Get(), u"kxconvert.deq", static_cast<int>(list.size()));
      if (hr == S_OK) {
        m_convertTime.LapAdd(1);
        const K_AV_PROPS input = KXFrameAVPropsGet(frame);
        if (stat) {
          OLECHAR text[160];
          XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.time", m_convertTime.StatsText(text, true));
          XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.video",
                                           ProxyFormatText(input, target, true).c_str());
          XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.audio",
                                           ProxyFormatText(input, target, false).c_str());
        }
        while (!list.empty()) {
          CComPtr<IKFrame_I> f = list.front();
          list.pop_front();
          LivePace(f, stat);
          const HRESULT put = ProxyFramePut(_bsChannelID, _pSender, f);
          if (FAILED(put)) return put;
        }
        return S_OK;
      }
    }
    m_liveTimer.Reset(0x80000000LL);
    if (stat) {
      NodeAttributesRemoveByPrefix(stat.Get(), u"kxconvert.");
      XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.time", u"no_conversion");
    }
    return ProxyFramePut(_bsChannelID, _pSender, frame);
  }

  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override {
    if (!this->PackerSourceCheck(_pSender)) return VFW_E_ENUM_OUT_OF_SYNC;
    if (m_internalMode > 0) {
      const HRESULT hr = IKPackerImpl<T>::MediaEnd(_bsChannelID, _pSender, _nFlags);
      if (!ConverterRunning()) this->Sender_SendEnd(_pSender, static_cast<DWORD>(_nFlags), false);
      return hr;
    }
    if (ConverterRunning()) return S_OK;
    return this->Sender_SendEnd(_pSender, static_cast<DWORD>(_nFlags), false);
  }

  STDMETHOD(MediaFlush)(BSTR _bsChannelID, IUnknown* _pSender, BOOL _bBegin) override {
    if (!this->PackerSourceCheck(_pSender)) return VFW_E_ENUM_OUT_OF_SYNC;
    if constexpr (requires(T* t, DWORD f) { t->PluginsMediaFlush(f); })
      Owner()->PluginsMediaFlush(static_cast<DWORD>(_bBegin));  // the plug-in part (object base)
    if (m_internalMode > 0) {
      PauseStateChange(0, 4);
      return IKPackerImpl<T>::MediaFlush(_bsChannelID, _pSender, _bBegin);
    }
    int r = 0;
    if constexpr (requires(T* t, BOOL b, bool c) { t->ActiveConverterFlush(b, c); })
      r = Owner()->ActiveConverterFlush(_bBegin, (m_pause.state.load() & 3) != 0);
    PauseStateChange(0, 4);
    if (r == 1) {
      this->SourceFlush(true);
      return S_OK;
    }
    return this->SenderChannelsFlush();
  }

  // --- IKPacker_I overrides: a receiver attached to the packer -------------

  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override {
    if (_pReceiver) m_internalMode = 1;
    return IKPackerImpl<T>::PackerStart(_pReceiver);
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeepOldRunning) override {
    if (_pReceiver) m_internalMode = 1;
    return IKPackerImpl<T>::PackerReceiverSet(_pReceiver, _bKeepOldRunning);
  }

  // --- the output path ------------------------------------------------------

  // One frame into the object's output path (the direct pass; the active
  // converter's road when the owner has one and the frame needs it).
  // E_UNEXPECTED for a null frame; VFW_E_NOT_RUNNING while the packer part
  // is stopped; else the output step's or the converter's result.
  HRESULT ProxyFramePut(BSTR channel, IUnknown* sender, IKFrame_I* frameIn) {
    if (!frameIn) return E_UNEXPECTED;
    if (WaitForSingleObject(this->PackerStoppedEvent(), 0) == WAIT_OBJECT_0) return VFW_E_NOT_RUNNING;
    CComPtr<IKFrame_I> frame(frameIn);
    K_AV_PROPS input = KXFrameAVPropsGet(frame);
    K_AV_PROPS output{};
    Traits::OutputCompute(Owner(), *this, &input, &output);
    bool audioOff;
    {
      SynchroGuard g(this->lock, false);
      audioOff = AudioPropsIsDisabled(&this->convert.audProps);
    }
    if (audioOff) {
      // Switched-off output audio reads silent on the meters (32 of them).
      K_AUDIO_LOUDNESS& m = input.ancData.audOutput;
      for (int c = 0; c < std::min(32, std::abs(input.audProps.nChannels)); ++c)
        m.arrVUMeter[c] = m.arrVUPeaks[c] = m.arrRMS[c] = -100.0f;
    }
    frame->FrameAVPropsSet(&input);
    const bool paused = ObjectState() == eKS_Paused;
    double rate = 1.0;
    if constexpr (requires(T* t, double* r) { t->FileRateGet(r); }) Owner()->FileRateGet(&rate);
    const bool convertWanted = OwnerPropBool(Owner(), u"internal.convert_frame", false);
    const bool direct = m_internalMode > 0 && !paused &&
                        (!convertWanted || (VideoPropsEqual(&output.vidProps, &input.vidProps, 0, 0) &&
                                            rate - 1.0 < 0.01 && 1.0 - rate < 0.01));
    if constexpr (requires(T* t, BSTR c, IUnknown* s, IKFrame_I* f) { t->ProxyConverterIntake(c, s, f); }) {
      if (!direct) return Owner()->ProxyConverterIntake(channel, sender, frame);
    }
    const K_TIME time = KXFrameTimeGet(frame, nullptr, 25.0);
    if (time.eFFlags & eKFF_Break) activeconv::PauseBreakSeen(m_pause);
    K_VID_PROPS over{};
    {
      SynchroGuard g(this->lock, false);
      over = this->override;
    }
    if (over.eInterlace) input.vidProps.eInterlace = over.eInterlace;
    if (over.nAspectX && over.nAspectY) {
      input.vidProps.nAspectX = over.nAspectX;
      input.vidProps.nAspectY = over.nAspectY;
    }
    if (over.eScaleType) input.vidProps.eScaleType = over.eScaleType;
    input.vidProps.eVideoFormat =
        static_cast<eKVideoFormat>(input.vidProps.eVideoFormat | (output.vidProps.eVideoFormat & 0x1600));
    frame->FrameAVPropsSet(&input);
    XMLParse::XMLNodePtr root = OwnerSettingsNode(Owner());  // crop, mirror, rotate
    if (root) {
      K_VID_PROPS convertVideo{};
      {
        SynchroGuard g(this->lock, false);
        convertVideo = this->convert.vidProps;
      }
      CComPtr<IKFrame_I> shaped;
      uint32_t refused = 0;
      if (SUCCEEDED(video::FrameGeometryApply(frame, VidPropsCheck(&convertVideo, true) ? &output.vidProps : nullptr,
                                              &shaped, root.Get(), 255, &refused)) &&
          shaped) {
        video::FrameAudioCarry(frame, shaped);  // the cut holds the picture only
        frame = shaped;
      }
      // A geometry step the frame's format or place cannot take is counted.
      XMLParse::XMLNodePtr stat = OwnerStatisticsNode(Owner());
      if (refused && stat) XMLParse::PropsCounterAdd(stat.Get(), u"video.geometry_refused", 1);
    }
    ProxyConverterStop();
    return OutputStep(channel, sender, frame);
  }

  // Stops the object's active converter (its close step and the file's stop
  // call it); false when no converter thread ran.
  bool ProxyConverterStop() {
    if constexpr (requires(T* t) { t->ActiveConverterStop(); }) return Owner()->ActiveConverterStop();
    else return false;
  }

  // The output format without a new input (SenderFormatGet).
  void SenderFormatCompute(K_VID_PROPS* video, K_AUD_PROPS* audio) {
    K_AV_PROPS out{};
    Traits::OutputCompute(Owner(), *this, nullptr, &out);
    if (video) *video = out.vidProps;
    if (audio) *audio = out.audProps;
  }

  // The format part's records: the conversion record, the output record
  // (computed afresh), else the input record.
  K_AV_PROPS FormatRecordGet(eKFormatType type) {
    K_AV_PROPS out{};
    if (type == eKFT_Output) {
      Traits::OutputCompute(Owner(), *this, nullptr, &out);
      return out;
    }
    SynchroGuard g(this->lock, false);
    return type == eKFT_Convert ? this->convert : this->input;
  }

  // The sender named towards receivers: the override set with
  // PackerSourceSet, else the object itself.
  CComPtr<IUnknown> SenderObjectGet() {
    {
      CritSecGuard g(this->m_csPacker.Section());
      if (this->m_pSenderOverride) return CComPtr<IUnknown>(this->m_pSenderOverride);
    }
    return CComPtr<IUnknown>(IKSenderImpl<T>::SelfUnknown());
  }

  LONG ProxyInternalModeGet() const { return m_internalMode; }
  void ProxyInternalModeSet(LONG mode) { m_internalMode = mode; }
  LONG ProxyPauseStateGet() const { return m_pause.state.load(); }
  // The receiver's pause state (the active converter's pause handling and
  // the object's pause requests work on it).
  activeconv::ReceiverPauseState& ProxyPause() { return m_pause; }
  KRateTimer& ProxyRateTimer() { return m_liveTimer; }  // paces live converted frames
  CRITICAL_SECTION& ProxyOutputLock() { return m_outputLock.Section(); }

 protected:
  T* Owner() { return static_cast<T*>(this); }
  bool ConverterRunning() {
    if constexpr (requires(T* t) { t->ActiveConverterRunning(); }) return Owner()->ActiveConverterRunning();
    else return false;
  }
  void PauseStateChange(int value, int operation) {
    if constexpr (requires(T* t, int v, int o) { t->ProxyPauseStateChange(v, o); })
      Owner()->ProxyPauseStateChange(value, operation);
    else
      activeconv::PauseStateRequest(m_pause, value, operation);
  }
  eKState ObjectState() {
    if constexpr (requires(T* t) { t->ProxyObjectStateGet(); }) return Owner()->ProxyObjectStateGet();
    else return eKS_Running;
  }
  HRESULT OutputStep(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    if constexpr (requires(T* t, BSTR c, IUnknown* s, IKFrame_I* f) { t->OutputFrameDeliver(c, s, f); }) {
      return Owner()->OutputFrameDeliver(channel, sender, frame);
    } else {
      (void)channel;
      (void)sender;
      CritSecGuard g(m_outputLock.Section());
      return this->Sender_SendMedia(IKSenderImpl<T>::SelfUnknown(), frame, 1, OwnerPropInt(Owner(), u"internal_receiver", 0));
    }
  }
  // Live converted frames wait for their slot; others reset the timer.
  void LivePace(IKFrame_I* f, const XMLParse::XMLNodePtr& stat) {
    const K_TIME t = KXFrameTimeGet(f, nullptr, 25.0);
    if (!FrameFlagsLive(t.eFFlags)) {
      if (stat)
        for (const OLECHAR* n : {u"kxconvert.rc_sync_avg", u"kxconvert.rc_sync_last", u"kxconvert.rc_wait"})
          XMLParse::NodeAttributeRemove(stat.Get(), n);
      m_liveTimer.Reset(0x80000000LL);
      return;
    }
    StatReporter wait(&m_rcWait, stat, u"kxconvert.rc_wait", true);
    if (m_liveTimer.WaitFrame(f, -2, nullptr) == S_FALSE && stat) {
      OLECHAR text[160];
      KAverageTime::StatsTextOf(m_liveTimer.Average(), text, false);
      XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.rc_sync_avg", text);
      XMLParse::NodeAttributeStringSet(stat.Get(), u"kxconvert.rc_sync_last", u"0.000");  // seconds since the re-base
    }
  }

  CAutoCritSec m_outputLock;
  // Set by a receiver attach on a client thread, read on the delivery thread.
  std::atomic<LONG> m_internalMode{0};
  activeconv::ReceiverPauseState m_pause;
  KRateTimer m_liveTimer;
  KAverageTime m_rcWait{30};
  KAverageTime m_convertTime{30};
  CComPtr<IKXConverter> m_converter;
};
