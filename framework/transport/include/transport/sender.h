// IKSenderImpl<T>: the sender part of a sending object. It owns the
// object's output channels (one COutputChannel with its own delivery thread
// per connected receiver, under a channel id), its sender plug-ins, its name
// claim and its pacing. For every output frame Sender_SendMedia hands the
// frame to the pull readers (the source part, a base of this part), to the
// plug-ins (each may veto or replace it) and, as a reference clone, to every
// channel at once; it waits for all receivers, drops receivers that are gone
// and paces the output by the object's clock or leaves pacing to a receiver
// (the channel attribute "rate_control").
//
// The owner T may offer, found by name: GetUnknown() (ATL; the sender named
// towards receivers and plug-ins), PropsNodeGet() ("rate_control",
// "speed_up", "internal_receiver", "debug.crc32", "external_access.prefix"),
// StatisticsNodeGet() ("sender.output_perf", "sender.delay", "rate_control",
// "rate_correct", "rate_wait"), SenderFormatCompute(K_VID_PROPS*,
// K_AUD_PROPS*) (the output format without a new input; without it
// SenderFormatGet answers E_NOTIMPL), and the interface IKPacker_I (whether
// its packer has an output receiver).
//
// Locks: the channel lock (slim reader/writer) guards the channel map,
// exclusive for changes, shared for look-ups and the snapshots of send, end
// and flush; the plug-in lock guards the plug-ins; the name lock the name
// and its claim; the end lock the ended event with the frame-sent flag. No
// two are held together, and none while a receiver, plug-in or reader runs.
#pragma once

#include <utility>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/average.h>
#include <runtime/frameaccess.h>
#include <runtime/synchro.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "transport/common.h"
#include "transport/names.h"
#include "transport/outputchannel.h"
#include "transport/remote.h"
#include "transport/source.h"
#include "transport/statreporter.h"

#ifndef VFW_S_AUDIO_NOT_RENDERED
#define VFW_S_AUDIO_NOT_RENDERED ((HRESULT)0x00040258L)
#endif
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

// The channel id of the object's own preview.
inline constexpr OLECHAR kPreviewChannelId[] = u"_preview_";

// One entry of the channel map (and of its snapshots).
struct SenderChannelEntry {
  CComBSTR id;
  CComPtr<COutputChannel> channel;
};

// What a channel's parameters say (defaults: "disconnect-type" 1,
// "rate_control" as given, "video" and "audio" true).
int SenderChannelMediaBits(COutputChannel* channel, int videoBytes, int audioSamples);
bool SenderChannelRateControl(COutputChannel* channel, bool absentValue);
// Replaces the channel's parameters by those of the list text (null: none);
// its pending-break bits become 3.
void SenderChannelParamsSet(COutputChannel* channel, const OLECHAR* params);
// The pacing decision's statistic ("rate_control" of the statistics node).
void SenderRateStatSet(const XMLParse::XMLNodePtr& stat, const OLECHAR* text);
// The frame's age in milliseconds from its creation stamp ("__crtm_"); 0
// without one.
double SenderFrameDelay(IUnknown* frame);
// The speed factor of a "speed_up" text (0 when it does not parse).
double SenderSpeedParse(const OLECHAR* text);

template <class T>
class ATL_NO_VTABLE IKSenderImpl : public IKSender_I, public IKSourceImpl<T> {
 public:
  IKSenderImpl() {
    InitializeSRWLock(&m_channelLock);
    InitializeSRWLock(&m_pluginLock);
    m_hRateEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SenderNameHookInstall();
    CComBSTR name;
    HANDLE claim = nullptr;
    if (SUCCEEDED(UniqueNamedEvent(name, 1, &claim, nullptr))) {
      m_bsName.Attach(name.Detach());
      m_hNameEvent = claim;
    }
  }
  ~IKSenderImpl() {
    RemoteWithdraw(m_remote);
    // The owner is gone by now (it may not be queried): the receivers are
    // told of an end without a sender. Owners call SenderDisconnectAll() in
    // their FinalRelease so that receivers hear who ended.
    SenderDisconnectAll(false);
    m_rateTimer.Reset(0x80000000LL);
    m_plugins.clear();
    for (HANDLE h : {m_hEnded, m_hRateEvent, m_hNameEvent})
      if (h) CloseHandle(h);
  }
  IKSenderImpl(const IKSenderImpl&) = delete;
  IKSenderImpl& operator=(const IKSenderImpl&) = delete;

  // --- IKSender_I -----------------------------------------------------------

  STDMETHOD(SenderChannelAdd)(IUnknown* _pReceiver, BSTR _bsChannelID, BSTR _bsParams, INT* _pbFrameSent) override {
    CComPtr<IKReceiver_I> receiver;
    if (!_pReceiver ||
        FAILED(_pReceiver->QueryInterface(__uuidof(IKReceiver_I), reinterpret_cast<void**>(&receiver))) || !receiver)
      return E_NOINTERFACE;
    return ChannelConnect(receiver, _bsChannelID, _bsParams, _pbFrameSent, false);
  }

  STDMETHOD(SenderChannelRemove)(BSTR _bsChannelID) override {
    CComPtr<COutputChannel> removed;  // freed (its thread stopped) after the lock
    SRWGuard g(&m_channelLock, true);
    for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
      if (!ChannelIdEqual(it->id, _bsChannelID)) continue;
      removed = it->channel;
      m_channels.erase(it);
      RateEventUpdateLocked();
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  STDMETHOD(SenderChannelGetCount)(INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    SRWGuard g(&m_channelLock, true);
    *_pnCount = static_cast<INT>(m_channels.size());
    return S_OK;
  }

  STDMETHOD(SenderChannelGetByIndex)(INT _nIndex, BSTR* _pbsChannelID, BSTR* _pbsParams) override {
    SenderChannelEntry entry;
    {
      SRWGuard g(&m_channelLock, false);
      if (_nIndex < 0 || static_cast<size_t>(_nIndex) >= m_channels.size()) return E_INVALIDARG;
      entry = m_channels[_nIndex];
    }
    if (_pbsChannelID) {
      HRESULT hr = entry.id.CopyTo(_pbsChannelID);
      if (FAILED(hr)) return hr;
    }
    if (_pbsParams) {
      *_pbsParams = nullptr;
      if (entry.channel->params) XMLParse::NodeAttributesSave(entry.channel->params.Get(), _pbsParams);
    }
    return S_OK;
  }

  STDMETHOD(SenderNameGet)(BSTR* _pbsName) override {
    if (!_pbsName) return E_POINTER;
    CritSecGuard g(m_nameLock.Section());
    return m_bsName.CopyTo(_pbsName);
  }

  STDMETHOD(SenderFormatGet)(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) override {
    if constexpr (requires(T* t, K_VID_PROPS* v, K_AUD_PROPS* a) { t->SenderFormatCompute(v, a); }) {
      Owner()->SenderFormatCompute(_pVidProps, _pAudProps);
      return S_OK;
    } else {
      (void)_pVidProps;
      (void)_pAudProps;
      return E_NOTIMPL;
    }
  }

  STDMETHOD(SenderPluginSet)(IUnknown* _pPlugin, LONGLONG _llUserData) override {
    CComPtr<IKPlugin> plugin;
    if (!_pPlugin || FAILED(_pPlugin->QueryInterface(__uuidof(IKPlugin), reinterpret_cast<void**>(&plugin))) ||
        !plugin)
      return E_NOINTERFACE;
    SRWGuard g(&m_pluginLock, true);
    for (auto& p : m_plugins)
      if (p.first == plugin) {
        p.second = _llUserData;
        return S_OK;
      }
    m_plugins.emplace_back(plugin, _llUserData);
    return S_OK;
  }

  STDMETHOD(SenderPluginRemove)(IUnknown* _pPlugin) override {
    CComPtr<IKPlugin> plugin;
    if (!_pPlugin || FAILED(_pPlugin->QueryInterface(__uuidof(IKPlugin), reinterpret_cast<void**>(&plugin))) ||
        !plugin)
      return E_NOINTERFACE;
    CComPtr<IKPlugin> removed;
    SRWGuard g(&m_pluginLock, true);
    for (auto it = m_plugins.begin(); it != m_plugins.end(); ++it)
      if (it->first == plugin) {
        removed = it->first;
        m_plugins.erase(it);
        return S_OK;
      }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  STDMETHOD(SenderIsProxy)() override { return S_FALSE; }

  STDMETHOD(SenderNameSet)(BSTR* _pbsName, INT _bExact) override {
    if (!_pbsName) return E_INVALIDARG;
    CComBSTR name(*_pbsName);
    const HRESULT hr = SenderNameRegister(name, _bExact != 0);
    if (FAILED(hr)) return hr;
    CComBSTR final;
    SenderNameGet(&final);
    SysFreeString(*_pbsName);
    *_pbsName = final.Detach();
    return S_OK;
  }

  STDMETHOD(SenderExternalAccessSet)(INT _bEnable) override { return ExternalAccessSet(_bEnable); }

  // --- the part's own operations ------------------------------------------

  // As SenderChannelAdd for the object's own receivers (its preview): the
  // pointer is kept directly, and an absent "rate_control" counts as false.
  HRESULT SenderChannelAddDirect(IKReceiver_I* receiver, BSTR channelId, BSTR params, INT* frameSent) {
    return ChannelConnect(receiver, channelId, params, frameSent, true);
  }

  // Claims the name (exact: that one or nothing; else numbered when taken).
  // The new claim is taken before the old one is freed: on failure the
  // sender keeps its name and claim. HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)
  // when the name cannot be had.
  HRESULT SenderNameRegister(const OLECHAR* name, bool exact) {
    // One caller at a time: the claim taken and the name stored belong
    // together (the name lock itself is not held across the claim).
    CritSecGuard order(m_nameRegisterLock.Section());
    CComBSTR text(name), current;
    {
      CritSecGuard g(m_nameLock.Section());
      current = m_bsName;
    }
    HANDLE claim = nullptr;
    const HRESULT hr = UniqueNamedEvent(text, exact ? -1 : 0, &claim, nullptr, current);
    if (FAILED(hr)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    HANDLE old = nullptr;
    {
      CritSecGuard g(m_nameLock.Section());
      if (claim) {
        old = m_hNameEvent;
        m_hNameEvent = claim;
      }
      m_bsName.Attach(text.Detach());
    }
    if (old) CloseHandle(old);
    return S_OK;
  }

  // Publishes the object in the running-object table and on its local
  // socket for other processes (enable) or withdraws it. A second enable
  // replaces the registration (the first is revoked).
  HRESULT ExternalAccessSet(int enable) {
    IUnknown* self = SelfUnknown();
    RemotePublication* withdrawn = nullptr;
    HRESULT result = S_OK;
    {
      CritSecGuard g(this->ExternalLock());
      if (this->m_dwExternalCookie) {
        RunningObjectRevoke(this->m_dwExternalCookie);
        this->m_dwExternalCookie = 0;
      }
      withdrawn = m_remote;  // the socket other processes reach it by
      m_remote = nullptr;
      if (enable) result = PublishLocked(self);
    }
    // Its connections end after the lock is left: each one's end removes its
    // peer from the external clients, which takes the same lock.
    RemoteWithdraw(withdrawn);
    return result;
  }

  // Copies ids and channels (each with a reference) under the shared lock.
  size_t SenderChannelsSnapshot(std::vector<SenderChannelEntry>& out) {
    SRWGuard g(&m_channelLock, false);
    out = m_channels;
    return out.size();
  }

  // 0 when "internal_receiver" is 0; else 2 when the object's packer has an
  // output receiver, else 1.
  int SenderInternalReceiverState() {
    if (this->PropInt(u"internal_receiver", 0) == 0) return 0;
    CComPtr<IKPacker_I> packer;
    IUnknown* self = SelfUnknown();
    if (self && SUCCEEDED(self->QueryInterface(__uuidof(IKPacker_I), reinterpret_cast<void**>(&packer))) && packer) {
      CComPtr<IUnknown> receiver;
      packer->PackerStateGet(nullptr, &receiver);
      if (receiver) return 2;
    }
    return 1;
  }

  void SenderRateEventUpdate() {
    SRWGuard g(&m_channelLock, true);
    RateEventUpdateLocked();
  }
  bool SenderRateEventIsSet() { return this->Signalled(m_hRateEvent); }
  bool SenderFrameSent() {
    CritSecGuard g(m_endLock.Section());
    return m_bFrameSent;
  }
  KRateTimer& SenderRateTimer() { return m_rateTimer; }
  HANDLE SenderEndedEvent() const { return m_hEnded; }

  // The send step of one output frame (see the class comment). preview: 1
  // every channel, 0 all but "_preview_", -1 only "_preview_".
  // internalReceiver: the object's "internal_receiver" (> 0: the caller also
  // feeds its own packer and the sender does not pace; < 0: the pull readers
  // only). E_UNEXPECTED for a null frame; a plug-in's veto; E_ABORT when a
  // wait for a pacing receiver ended by an end of stream; the factory's
  // failure to clone; else S_OK (S_FALSE: refused after an end while the
  // object feeds its own packer).
  HRESULT Sender_SendMedia(IUnknown* senderObject, IUnknown* frameIn, int preview, int internalReceiver) {
    if (!frameIn) return E_UNEXPECTED;
    XMLParse::XMLNodePtr stat = this->StatNode();
    StatReporter timing(&m_sendStats, stat, u"sender.output_perf", true);
    if (stat) XMLParse::NodeAttributeDoubleSet(stat.Get(), u"sender.delay", SenderFrameDelay(frameIn));
    const int mode = internalReceiver < 1 ? this->PropInt(u"rate_control", 3) : 0;
    if (preview != -1) {
      CComPtr<IKXFrame> x;
      frameIn->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&x));
      if (x) this->Source_PutFrame(x, (internalReceiver < 0 || (mode & 0x4)) ? 1 : 0, -1);
      if (internalReceiver < 0) return S_OK;
    }
    CComPtr<IKFrame_I> frame;
    if (FAILED(frameIn->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))) || !frame)
      return E_NOINTERFACE;
    K_TIME time{};
    frame->FrameTimeGet(&time);
    const INT32 flags = time.eFFlags;
    if (OwnerBool(u"debug.crc32")) StoreValueGet(frame, u"__crc32_");
    {
      CritSecGuard g(m_endLock.Section());
      if (flags & eKFF_Break) ResetEvent(m_hEnded);
      else if (this->Signalled(m_hEnded) && SenderInternalReceiverState() > 0) return S_FALSE;
    }
    HRESULT hr = PluginsReceive(senderObject, frame);
    if (hr != S_OK) return hr;
    {
      CritSecGuard g(m_endLock.Section());
      m_bFrameSent = true;
    }
    const int internalState = SenderInternalReceiverState();
    if (preview != -1 && !FrameFlagsLive(flags) && internalState < 2 && mode == 2) {
      hr = Sender_RateControl(frame, 2, m_hEnded);
      if (hr != S_OK) return hr;
    }
    bool previewAudio = false;
    hr = ChannelsDeliver(frame, preview, internalReceiver, &previewAudio);
    if (FAILED(hr)) return hr;
    if (preview == -1 || preview == -2) return S_OK;
    if (internalReceiver < 0 || previewAudio || FrameFlagsLive(flags) || internalState == 2 || mode == 2) {
      SenderRateStatSet(stat, internalReceiver < 0  ? u"internal_out"
                              : FrameFlagsLive(flags) ? u"live_in"
                              : previewAudio          ? u"preview"
                                                      : u"off");
      m_rateTimer.Reset(0x80000000LL);
      return S_OK;
    }
    hr = Sender_RateControl(frame, mode, m_hEnded);
    return hr != S_OK ? hr : S_OK;
  }

  // The file object's entry: a preview selector that is not negative
  // becomes 0 while "kdelay.enabled" and "kdelay.live_preview" are both set
  // (the preview then shows the live input), else 1; then Sender_SendMedia.
  HRESULT FileSenderSend(IUnknown* senderObject, IUnknown* frame, int preview, int internalReceiver) {
    if (preview >= 0) preview = (OwnerBool(u"kdelay.enabled") && OwnerBool(u"kdelay.live_preview")) ? 0 : 1;
    return Sender_SendMedia(senderObject, frame, preview, internalReceiver);
  }

  // One pacing decision (the object's "rate_control" mode with the rate
  // event). S_OK; E_ABORT when a mode-2 wait ends by `abort`.
  HRESULT Sender_RateControl(IUnknown* frame, int mode, HANDLE abort) {
    XMLParse::XMLNodePtr stat = this->StatNode();
    if (mode == 0) {
      SenderRateStatSet(stat, u"off");
      m_rateTimer.Reset(0x80000000LL);
      return S_OK;
    }
    if (!SenderRateEventIsSet()) {
      if (mode == 2) {
        m_rateTimer.Reset(0x80000000LL);
        SenderRateStatSet(stat, u"direct_wait");
        if (abort) {
          HANDLE waits[2] = {abort, m_hRateEvent};
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return E_ABORT;
        } else {
          WaitForSingleObject(m_hRateEvent, INFINITE);
        }
        return S_OK;
      }
      Sender_ClockPace(frame, mode, abort);
      SenderRateStatSet(stat, u"clock");
      return S_OK;
    }
    if (mode == 1) {
      Sender_ClockPace(frame, mode, abort);
      SenderRateStatSet(stat, u"clock_force");
      return S_OK;
    }
    m_rateTimer.Reset(0x80000000LL);
    SenderRateStatSet(stat, u"direct_out");
    return S_OK;
  }

  // The clock wait with its statistics; S_FALSE without waiting when mode
  // has bit 0 clear.
  HRESULT Sender_ClockPace(IUnknown* frame, int mode, HANDLE abort) {
    if (!(mode & 1)) return S_FALSE;
    XMLParse::XMLNodePtr root = this->PropsRoot();
    if (root && XMLParse::NodeAttributeHave(root.Get(), u"speed_up"))
      m_rateTimer.SpeedSet(
          SenderSpeedParse(XMLParse::NodeAttributeStringGet(root.Get(), u"speed_up", u"").c_str()));
    {
      StatReporter wait(&m_rateWaitStats, this->StatNode(), u"rate_wait", true);
      m_rateTimer.WaitFrame(frame, abort, 0, -1);
    }
    XMLParse::XMLNodePtr stat = this->StatNode();
    if (stat) XMLParse::NodeAttributeDoubleSet(stat.Get(), u"rate_correct", m_rateTimer.SpeedGet());
    return S_OK;
  }

  // End of stream towards the plug-ins (unless skipped or no end sender)
  // and the receivers; flags > 0 disconnects every channel. A plug-in's
  // failure is returned before any receiver hears of it.
  HRESULT Sender_SendEnd(IUnknown* endSender, DWORD flags, bool skipPlugins) {
    if (!skipPlugins && endSender) {
      for (size_t i = 0;; ++i) {
        CComPtr<IKPlugin> plugin;
        LONGLONG user = 0;
        if (!PluginAt(i, plugin, user)) break;
        const HRESULT hr = plugin->OnMediaEnd(user, endSender, flags);
        if (hr != S_OK) return hr;
      }
    }
    std::vector<SenderChannelEntry> snapshot;
    const bool disconnect = static_cast<INT32>(flags) > 0;
    if (disconnect) {
      SRWGuard g(&m_channelLock, true);
      snapshot.swap(m_channels);
    } else {
      SenderChannelsSnapshot(snapshot);
    }
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      CComPtr<IKReceiver_I> receiver;
      if (SUCCEEDED(it->channel->ReceiverGet(&receiver)) && receiver)
        receiver->MediaEnd(it->id, SelfUnknown(), static_cast<INT>(flags));
    }
    if (disconnect) ResetEvent(m_hRateEvent);
    CritSecGuard g(m_endLock.Section());
    SetEvent(m_hEnded);
    m_bFrameSent = false;
    return S_OK;
  }

  // Flush towards the readers (aborted) and the receivers.
  HRESULT SenderChannelsFlush() {
    this->SourceFlush(true);
    {
      CritSecGuard g(m_endLock.Section());
      SetEvent(m_hEnded);
    }
    std::vector<SenderChannelEntry> snapshot;
    SenderChannelsSnapshot(snapshot);
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      CComPtr<IKReceiver_I> receiver;
      if (SUCCEEDED(it->channel->ReceiverGet(&receiver)) && receiver)
        receiver->MediaFlush(it->id, SelfUnknown(), FALSE);
    }
    return S_OK;
  }

  // Disconnects every channel, telling each receiver MediaEnd(id, object, 1)
  // (a null object once the owner is being destroyed).
  void SenderDisconnectAll(bool ownerAlive = true) {
    IUnknown* self = ownerAlive ? SelfUnknown() : nullptr;
    std::vector<SenderChannelEntry> former;
    {
      SRWGuard g(&m_channelLock, true);
      former.swap(m_channels);
    }
    for (auto& e : former) {
      CComPtr<IKReceiver_I> receiver;
      if (SUCCEEDED(e.channel->ReceiverGet(&receiver)) && receiver) receiver->MediaEnd(e.id, self, 1);
    }
  }

 protected:
  T* Owner() { return static_cast<T*>(this); }
  IUnknown* SelfUnknown() {
    if constexpr (requires(T* t) { t->GetUnknown(); }) return Owner()->GetUnknown();
    else return static_cast<IKSender_I*>(this);
  }
  bool OwnerBool(const OLECHAR* name) { return OwnerPropBool(Owner(), name, false); }

  // The registration in the running-object table (keep-alive and any
  // client, else keep-alive only) and the local socket; under the external
  // lock.
  HRESULT PublishLocked(IUnknown* self) {
    XMLParse::XMLNodePtr root = this->PropsRoot();
    const std::u16string prefix =
        root ? XMLParse::NodeAttributeStringGet(root.Get(), u"external_access.prefix", u"") : std::u16string();
    const std::u16string name = SenderPublishedName(prefix.c_str(), self);
    DWORD cookie = 0;
    HRESULT hr = RunningObjectRegister(name.c_str(), self, &cookie,
                                       ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT);
    if (FAILED(hr)) hr = RunningObjectRegister(name.c_str(), self, &cookie, ROTFLAGS_REGISTRATIONKEEPSALIVE);
    if (FAILED(hr)) return hr;
    this->m_dwExternalCookie = cookie;
    m_remote = RemotePublish(self, name.c_str());  // none: reachable in this process only
    return S_OK;
  }

  HRESULT ChannelConnect(IKReceiver_I* receiver, BSTR channelId, BSTR params, INT* frameSent, bool direct) {
    CComPtr<IKReceiver_I> replaced;
    CComPtr<COutputChannel> channel;
    int disconnectType = 1;
    {
      SRWGuard g(&m_channelLock, true);
      for (auto& e : m_channels)
        if (ChannelIdEqual(e.id, channelId)) channel = e.channel;
      if (!channel) {
        if (FAILED(OutputChannelCreate(&channel.p)) || !channel) return E_OUTOFMEMORY;
        channel->channelId = channelId;
        SenderChannelParamsSet(channel, params);
        m_channels.push_back({CComBSTR(channelId), channel});
      } else {
        CComPtr<IKReceiver_I> current;
        channel->ReceiverGet(&current);
        SenderChannelParamsSet(channel, params);
        if (current && !ComObjectsEqual(current, receiver)) {
          disconnectType = XMLParse::NodeAttributeIntGet(channel->params.Get(), u"disconnect-type", 1);
          replaced = current;
          channel->ReceiverSet(nullptr);
        }
      }
      if (direct) channel->ReceiverSetDirect(receiver);
      else channel->ReceiverSet(receiver);
      if (SenderChannelRateControl(channel, !direct)) SetEvent(m_hRateEvent);
    }
    // The replaced receiver hears of its end after the channel lock is left.
    if (replaced) replaced->MediaEnd(channelId, SelfUnknown(), disconnectType);
    if (frameSent) *frameSent = SenderFrameSent() ? 1 : 0;
    return S_OK;
  }

  void RateEventUpdateLocked() {
    bool any = false;
    for (auto& e : m_channels)
      if (SenderChannelRateControl(e.channel, true)) any = true;
    if (any) SetEvent(m_hRateEvent);
    else ResetEvent(m_hRateEvent);
  }

  bool PluginAt(size_t index, CComPtr<IKPlugin>& plugin, LONGLONG& user) {
    SRWGuard g(&m_pluginLock, false);
    if (index >= m_plugins.size()) return false;
    plugin = m_plugins[index].first;
    user = m_plugins[index].second;
    return true;
  }

  // The plug-ins in order; a result frame replaces the frame for the rest.
  HRESULT PluginsReceive(IUnknown* senderObject, CComPtr<IKFrame_I>& frame) {
    for (size_t i = 0;; ++i) {
      CComPtr<IKPlugin> plugin;
      LONGLONG user = 0;
      if (!PluginAt(i, plugin, user)) break;
      CComPtr<IKFrame> asFrame;
      frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&asFrame));
      CComPtr<IKFrame> result;
      const HRESULT hr = plugin->OnMediaReceive(user, senderObject, asFrame, &result);
      if (hr != S_OK) return hr;
      if (result) {
        CComPtr<IKFrame_I> replaced;
        if (SUCCEEDED(result->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&replaced))) && replaced)
          frame = replaced;
      }
    }
    return S_OK;
  }

  // Dispatch to every selected channel, then the wait for each of them.
  HRESULT ChannelsDeliver(IKFrame_I* frame, int& preview, int internalReceiver, bool* previewAudio) {
    const bool rateLocked = SenderRateEventIsSet();
    K_AV_PROPS props{};
    INT audioBytes = 0, videoBytes = 0;
    K_TIME marked{};
    frame->FrameAllGet(&marked, &props, &audioBytes, nullptr, &videoBytes, nullptr);
    INT samples = 0;
    KXFrameAVPropsGet(frame, &samples);
    std::vector<SenderChannelEntry> snapshot;
    if (SenderChannelsSnapshot(snapshot) == 0) return S_OK;
    // Per channel: 1 when handed over (waited for), 0 skipped, the failure
    // of the hand-over otherwise (taken as that channel's result).
    std::vector<HRESULT> state(snapshot.size(), S_FALSE);
    HRESULT cloneFailure = S_OK;
    for (size_t k = snapshot.size(); k-- > 0;) {
      SenderChannelEntry& e = snapshot[k];
      state[k] = S_FALSE;
      const bool isPreview = ChannelIdEqual(e.id, CComBSTR(kPreviewChannelId));
      if (isPreview) {
        if (preview == 0) continue;
        if (!e.channel->PreviewReady()) {
          preview = preview == -1 ? -2 : 0;
          continue;
        }
      } else if (preview < 0) {
        continue;
      }
      CComPtr<IKFrame_I> clone;
      cloneFailure = FrameClone<IKFrame_I>(frame, clone, eKFC_Reference, static_cast<eKXCC>(0));
      if (FAILED(cloneFailure)) break;
      const int media = SenderChannelMediaBits(e.channel, videoBytes, samples);
      if (media & e.channel->pendingBreak) {
        marked.eFFlags = static_cast<eKFrameFlags>((marked.eFFlags & ~0x31) | eKFF_Break);
        clone->FrameTimeSet(&marked);
      }
      if (isPreview) {
        K_AV_PROPS p{};
        clone->FrameAVPropsGet(&p);
        if (p.bLocked == 0 && (rateLocked || internalReceiver < 0)) {
          p.bLocked = 1;
          clone->FrameAVPropsSet(&p);
        }
        *previewAudio = (media & 2) != 0;
      }
      const HRESULT sent = e.channel->SendAsync(SelfUnknown(), clone);
      state[k] = SUCCEEDED(sent) ? S_OK : sent;
    }
    std::vector<CComBSTR> gone;
    for (size_t k = snapshot.size(); k-- > 0;) {
      if (state[k] == S_FALSE) continue;
      SenderChannelEntry& e = snapshot[k];
      const HRESULT r = state[k] == S_OK ? e.channel->Wait(INFINITE) : state[k];
      if (r == HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA) || r == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))
        gone.push_back(e.id);
      if (r == S_OK || r == VFW_S_AUDIO_NOT_RENDERED)
        e.channel->pendingBreak &= ~SenderChannelMediaBits(e.channel, videoBytes, samples);
      if (r == VFW_S_AUDIO_NOT_RENDERED && ChannelIdEqual(e.id, CComBSTR(kPreviewChannelId))) *previewAudio = false;
    }
    for (auto& id : gone) SenderChannelRemove(id);
    return FAILED(cloneFailure) ? cloneFailure : S_OK;
  }

  SRWLOCK m_channelLock;
  std::vector<SenderChannelEntry> m_channels;
  KRateTimer m_rateTimer;
  KAverageTime m_rateWaitStats{30};
  KAverageTime m_sendStats{30};
  bool m_bFrameSent = false;
  CAutoCritSec m_nameLock;
  CAutoCritSec m_nameRegisterLock;
  CComBSTR m_bsName;
  HANDLE m_hNameEvent = nullptr;
  HANDLE m_hRateEvent = nullptr;
  CAutoCritSec m_endLock;
  HANDLE m_hEnded = nullptr;
  SRWLOCK m_pluginLock;
  std::vector<std::pair<CComPtr<IKPlugin>, LONGLONG>> m_plugins;
  RemotePublication* m_remote = nullptr;  // guarded by the external lock
};
