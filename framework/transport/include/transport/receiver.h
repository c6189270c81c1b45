// The receiver part of an object fed by other objects' frames: IKReceiver
// (clients connect senders by object or by name), IKReceiver_I (the
// connected senders push frames, ends and flushes) and the pull input for
// senders that are pulled instead (they offer only IKSource, or the
// object's "pull_mode" is set).
//
// Each push connection is an input channel (CInputChannel) under a channel
// id: it knows its current sender and, during a transition
// ("transition_time" > 0), the sender it replaced, whose frames are still
// taken until the next connect, an end from it or an end of media.
//
// The owner T offers, found by name: ReceiverFrameIntake(BSTR channel,
// IKFrame_I* frame) -> HRESULT (required: where accepted frames go),
// ReceiverPackerEnd() and ReceiverPackerFlush() (the end and the flush on
// the object's own packer; optional), ReceiverEndAndRemove(BSTR id)
// (optional, S_OK), PropsNodeGet() ("pull_mode", "multiple-senders"),
// GetUnknown() (ATL), and IKSenders in its COM map for the connection by
// name.
//
// Locks: the receiver lock (slim reader/writer) guards the channel map,
// then a channel's own lock; senders, the intake and the packer are called
// with no lock held.
#pragma once

#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <object/crossthread.h>
#include <object/propsutil.h>
#include <object/reader.h>
#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>
#include <runtime/sourceget.h>
#include <runtime/synchro.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/transport.h>

#include "transport/common.h"
#include "transport/names.h"

#ifndef VFW_E_CIRCULAR_GRAPH
#define VFW_E_CIRCULAR_GRAPH ((HRESULT)0x80040231L)
#endif
#ifndef VFW_E_ALREADY_CONNECTED
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204L)
#endif

// One push connection of a receiver.
class CInputChannel : public AutoObjBase<CInputChannel, IUnknown> {
 public:
  CInputChannel();
  ~CInputChannel() override;
  CInputChannel(const CInputChannel&) = delete;
  CInputChannel& operator=(const CInputChannel&) = delete;

  // Takes the given id, or claims a generated one ("auto-ch-000", ...,
  // unique across the processes of the namespace). E_OUTOFMEMORY, or the
  // claim's failure.
  HRESULT IdSet(BSTR id);
  // Connects the sender (see the receiver's comment). *state (optional):
  // -2 when the sender had sent a frame already or it is the same sender,
  // 1 for a transition, -1 otherwise; -1 on failure. *packerEnd
  // (optional): the replaced previous sender's stream must be ended on the
  // owner's packer.
  HRESULT Connect(IKSender_I* sender, IUnknown* receiver, BSTR params, int* state, bool* packerEnd = nullptr);
  // Lets the previous sender go, and the current one unless keepCurrent;
  // with notify each sender let go is told SenderChannelRemove. S_FALSE
  // without a current sender.
  HRESULT Disconnect(bool notify, bool keepCurrent, const char* label);
  // 0 the current sender, 1 the previous one, -1 neither (COM identity).
  // A frame of the current sender takes the transition text.
  int SenderWhich(IUnknown* sender, bool takeTransition);
  bool HasSender(IUnknown* sender) { return SenderWhich(sender, false) >= 0; }

  CComBSTR Id() const { return id_; }
  CComBSTR SenderName();
  CComBSTR PreviousSenderName();
  CComBSTR ParamsText();

 private:
  CAutoCritSec lock_;
  CComBSTR id_;
  HANDLE claim_ = nullptr;
  CComBSTR senderName_;
  CComPtr<IKSender_I> current_;
  CComPtr<IKSender_I> previous_;
  CComBSTR transition_;
  XMLParse::XMLNodePtr params_;
};

// The pull input: a thread that takes frames from a source through a pull
// reader (100 ms per request), marks the first frame after a gap as a
// break, finds a lost source again by name every 30 passes, and hands the
// frames to the owner's intake under the channel name.
template <class T>
class IKReceiverImpl;

template <class T>
class CPullInput : public CPullImpl {
 public:
  // The receiver part it belongs to (its owner is reached through it once
  // the object is built).
  explicit CPullInput(IKReceiverImpl<T>* part) : part_(part) {}
  ~CPullInput() override { PullStop(); }

 protected:
  void PullThreadBody() override {
    LONGLONG reader = 0;
    bool gap = true;
    int passes = 0;
    CComPtr<IUnknown> last;
    while (ThreadRunning()) {
      WaitForSingleObject(ThreadWakeEvent(), INFINITE);
      if (!ThreadRunning()) break;
      CComPtr<IUnknown> source = PullSourceGet();
      const CComBSTR channel = PullChannelGet();
      if (!source) {
        if (++passes % 30 == 0) {
          CComPtr<IUnknown> found;
          const CComBSTR name = PullSourceNameGet();
          if (name.Length() > 0 && SUCCEEDED(SenderGetByName(name, &found, true)) && found) {
            PullSourceSet(found);
            reader = 0;
            source = found;
          }
        }
      }
      if (source != last) {
        last = source;
        if (source) reader = 0;
      }
      CComPtr<IKFrame> frame;
      const HRESULT hr = source ? KX_SourceFrameGetEx(source, &reader, &frame, 1000000, 0) : S_FALSE;
      if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
        Wake();
        continue;
      }
      if (hr == E_ABORT) {
        Wake();
        Sleep(10);
        continue;
      }
      if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
        reader = 0;
        Wake();
        continue;
      }
      if (hr == HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA)) {
        PackerEnd();
        gap = true;
        Wake();
        Sleep(10);
        continue;
      }
      if (FAILED(hr)) {
        CComPtr<IUnknown> fresh;
        if (hr == RPC_E_WRONG_THREAD && SUCCEEDED(PullSourceUnmarshal(&fresh)) && fresh) PullSourceSet(fresh);
        else PullSourceSet(nullptr);  // looked up again by name
      }
      if (!frame) {
        gap = true;
        Sleep(10);
        Wake();
        continue;
      }
      CComPtr<IKFrame_I> internal;
      if (FAILED(frame->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&internal))) || !internal) {
        Wake();
        continue;
      }
      if (gap) {
        K_TIME t{};
        internal->FrameTimeGet(&t);
        t.eFFlags = static_cast<eKFrameFlags>((t.eFFlags & ~0x31) | eKFF_Break);
        internal->FrameTimeSet(&t);
        gap = false;
      }
      if (Owner()->ReceiverFrameIntake(channel, internal) != HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA)) Wake();
    }
    CComPtr<IUnknown> source = PullSourceGet();
    CComPtr<IKFrame> none;
    if (source && reader > 0) KX_SourceFrameGetEx(source, &reader, &none, -1, -1);
  }

 private:
  void Wake() { ThreadSignal(nullptr, -1); }
  T* Owner() { return static_cast<T*>(part_); }
  void PackerEnd() {
    if constexpr (requires(T* t) { t->ReceiverPackerEnd(); }) Owner()->ReceiverPackerEnd();
  }
  IKReceiverImpl<T>* part_;
};

template <class T>
class ATL_NO_VTABLE IKReceiverImpl : public IKReceiver, public IKReceiver_I {
 public:
  IKReceiverImpl() : m_pull(this) { InitializeSRWLock(&m_receiverLock); }
  ~IKReceiverImpl() { ReceiverClearMap(); }
  IKReceiverImpl(const IKReceiverImpl&) = delete;
  IKReceiverImpl& operator=(const IKReceiverImpl&) = delete;

  // --- IKReceiver -----------------------------------------------------------

  STDMETHOD(ReceiverChannelAdd)(IUnknown* _pSender, BSTR* _pbsChannelID, BSTR _bsParams) override {
    if (!_pSender) return E_NOINTERFACE;
    CComPtr<IKSender_I> sender;
    CComPtr<IKSource> source;
    _pSender->QueryInterface(__uuidof(IKSender_I), reinterpret_cast<void**>(&sender));
    _pSender->QueryInterface(__uuidof(IKSource), reinterpret_cast<void**>(&source));
    if (!sender && !source) return E_NOINTERFACE;
    if (source && (OwnerPropBool(Owner(), u"pull_mode", false) || !sender)) {
      const CComBSTR name = ObjectPropGetBstr(_pSender, u"object_name");
      return m_pull.PullStart(_pSender, name);
    }
    if (ComObjectsEqual(_pSender, SelfUnknown())) return VFW_E_CIRCULAR_GRAPH;
    if (!OwnerPropBool(Owner(), u"multiple-senders", false)) {
      SRWGuard g(&m_receiverLock, false);
      for (auto& c : m_channels)
        if (c->HasSender(_pSender)) return VFW_E_ALREADY_CONNECTED;
    }
    BSTR asked = _pbsChannelID ? *_pbsChannelID : nullptr;
    if (!ChannelIdIsEmpty(asked)) {
      CComPtr<CInputChannel> existing = ChannelFind(asked);
      if (existing) {
        int state = -2;
        bool end = false;
        const HRESULT hr = existing->Connect(sender, SelfUnknown(), _bsParams, &state, &end);
        if (end) PackerEnd();
        if (FAILED(hr)) return hr;
        if (state == -1 || state == 1) PackerEnd();
        return IdOut(existing, _pbsChannelID);
      }
    }
    CComPtr<CInputChannel> channel;
    channel.Attach(new (std::nothrow) CInputChannel);
    if (!channel) return E_OUTOFMEMORY;
    channel->AddRef();
    HRESULT hr = channel->IdSet(asked);
    if (FAILED(hr)) return hr;
    bool end = false;
    hr = channel->Connect(sender, SelfUnknown(), _bsParams, nullptr, &end);
    if (end) PackerEnd();
    if (FAILED(hr)) return hr;
    {
      SRWGuard g(&m_receiverLock, true);
      bool exists = false;
      for (auto& c : m_channels)
        if (ChannelIdEqual(c->Id(), channel->Id())) exists = true;
      if (!exists) m_channels.push_back(channel);
    }
    return IdOut(channel, _pbsChannelID);
  }

  STDMETHOD(ReceiverChannelAddByName)(BSTR _bsSenderName, BSTR* _pbsChannelID, BSTR _bsParams) override {
    CComPtr<IKSenders> senders;
    IUnknown* self = SelfUnknown();
    if (!self || FAILED(self->QueryInterface(__uuidof(IKSenders), reinterpret_cast<void**>(&senders))) || !senders)
      return E_NOINTERFACE;
    CComPtr<IUnknown> found;
    HRESULT hr;
    if (ChannelIdIsEmpty(_bsSenderName)) {
      CComBSTR first;
      hr = senders->SendersGetByIndex(0, &first, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      hr = senders->SendersGet(first, &found);
    } else {
      hr = senders->SendersGet(_bsSenderName, &found);
    }
    if (FAILED(hr)) return hr;
    return ReceiverChannelAdd(found, _pbsChannelID, _bsParams);
  }

  STDMETHOD(ReceiverChannelRemove)(BSTR _bsChannelID) override { return ChannelRemove(_bsChannelID, true); }

  STDMETHOD(ReceiverChannelGetCount)(INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    SRWGuard g(&m_receiverLock, false);
    *_pnCount = static_cast<INT>(m_channels.size());
    return S_OK;
  }

  STDMETHOD(ReceiverChannelGetByIndex)(INT _nIndex, BSTR* _pbsChannelID, BSTR* _pbsSenderName,
                                       BSTR* _pbsTransName, BSTR* _pbsParams) override {
    SRWGuard g(&m_receiverLock, false);
    if (_nIndex < 0 || static_cast<size_t>(_nIndex) >= m_channels.size()) return E_INVALIDARG;
    CInputChannel* c = m_channels[_nIndex];
    if (_pbsChannelID) c->Id().CopyTo(_pbsChannelID);
    if (_pbsSenderName) {
      CComBSTR n = c->SenderName();
      if (n.m_str) *_pbsSenderName = n.Detach();
    }
    if (_pbsTransName) {
      CComBSTR n = c->PreviousSenderName();
      if (n.m_str) *_pbsTransName = n.Detach();
    }
    if (_pbsParams) *_pbsParams = c->ParamsText().Detach();
    return S_OK;
  }

  // The client's frame is made local (a copy when it belongs to another
  // process) before the intake.
  STDMETHOD(ReceiverPutFrame)(BSTR _bsChannelID, IKFrame* _pFrame) override {
    if (!_pFrame) return E_INVALIDARG;
    CComPtr<IKFrame_I> local;
    const HRESULT hr = FrameMakeLocal<IKFrame_I>(_pFrame, &local, false);
    if (FAILED(hr)) return hr;
    return Owner()->ReceiverFrameIntake(_bsChannelID, local);
  }

  STDMETHOD(ReceiverPutFlush)(BSTR) override { return PackerFlush(); }

  STDMETHOD(ReceiverPutEOS)(BSTR, INT _bRemoveChannel) override { return _bRemoveChannel ? S_OK : PackerEnd(); }

  // --- IKReceiver_I -----------------------------------------------------------

  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override {
    if (!_bsChannelID || !_pFrame) return E_INVALIDARG;
    CComPtr<CInputChannel> channel;
    const HRESULT hr = PushChannel(_bsChannelID, _pSender, channel);
    if (FAILED(hr)) return hr;
    if (channel->SenderWhich(_pSender, true) < 0) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    const HRESULT r = Owner()->ReceiverFrameIntake(_bsChannelID, _pFrame);
    if (r == HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA)) {
      CComPtr<CInputChannel> again = ChannelFind(_bsChannelID);
      if (again) again->Disconnect(false, true, "MediaReceive(TransEOS)");
    }
    return r;
  }

  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override {
    if (!_bsChannelID) return E_INVALIDARG;
    CComPtr<CInputChannel> channel;
    const HRESULT hr = PushChannel(_bsChannelID, _pSender, channel);
    if (FAILED(hr)) return hr;
    const int which = channel->SenderWhich(_pSender, false);
    if (which < 0) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    const int mode = _nFlags & 3;
    if (mode > 0) channel->Disconnect(false, which == 1, "MediaEnd");
    if (mode < 2) PackerEnd();
    else EndAndRemove(_bsChannelID);
    return S_OK;
  }

  STDMETHOD(MediaFlush)(BSTR _bsChannelID, IUnknown* _pSender, BOOL) override {
    if (!_bsChannelID) return E_INVALIDARG;
    CComPtr<CInputChannel> channel;
    const HRESULT hr = PushChannel(_bsChannelID, _pSender, channel);
    if (FAILED(hr)) return hr;
    if (channel->SenderWhich(_pSender, false) < 0) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    PackerFlush();
    return S_OK;
  }

  // --- the part's own operations ------------------------------------------

  // Removes a channel (stopping the pull input first, whatever the id).
  HRESULT ChannelRemove(BSTR id, bool notify) {
    m_pull.PullStop();
    if (ChannelIdIsEmpty(id)) return E_NOTIMPL;
    CComPtr<CInputChannel> removed;
    {
      SRWGuard g(&m_receiverLock, true);
      for (auto it = m_channels.begin(); it != m_channels.end(); ++it)
        if (ChannelIdEqual((*it)->Id(), id)) {
          removed = *it;
          m_channels.erase(it);
          break;
        }
    }
    if (!removed) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!notify) return S_OK;
    PackerEnd();
    removed->Disconnect(true, false, "ReceiverChannelRemove");
    return EndAndRemove(id);
  }
  // Every channel out of the map, each ended and its senders told.
  void ReceiverClearMap() {
    std::vector<CComPtr<CInputChannel>> all;
    {
      SRWGuard g(&m_receiverLock, true);
      all.swap(m_channels);
    }
    for (auto& c : all) {
      PackerEnd();
      c->Disconnect(true, false, "ReceiverClearMap");
    }
  }
  CPullImpl& ReceiverPull() { return m_pull; }

 protected:
  T* Owner() { return static_cast<T*>(this); }
  IUnknown* SelfUnknown() {
    if constexpr (requires(T* t) { t->GetUnknown(); }) return Owner()->GetUnknown();
    else return static_cast<IKReceiver*>(this);
  }
  HRESULT PackerEnd() {
    if constexpr (requires(T* t) { t->ReceiverPackerEnd(); }) return Owner()->ReceiverPackerEnd();
    else return S_OK;
  }
  HRESULT PackerFlush() {
    if constexpr (requires(T* t) { t->ReceiverPackerFlush(); }) return Owner()->ReceiverPackerFlush();
    else return S_OK;
  }
  HRESULT EndAndRemove(BSTR id) {
    if constexpr (requires(T* t, BSTR b) { t->ReceiverEndAndRemove(b); }) return Owner()->ReceiverEndAndRemove(id);
    else return S_OK;
  }
  CComPtr<CInputChannel> ChannelFind(BSTR id) {
    SRWGuard g(&m_receiverLock, false);
    for (auto& c : m_channels)
      if (ChannelIdEqual(c->Id(), id)) return c;
    return {};
  }
  // The channel of a push call: E_NOINTERFACE for a sender without
  // IKSender_I, 0x80070002 for an unknown channel.
  HRESULT PushChannel(BSTR id, IUnknown* sender, CComPtr<CInputChannel>& channel) {
    CComPtr<IKSender_I> s;
    if (!sender || FAILED(sender->QueryInterface(__uuidof(IKSender_I), reinterpret_cast<void**>(&s))) || !s)
      return E_NOINTERFACE;
    channel = ChannelFind(id);
    return channel ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  static HRESULT IdOut(CInputChannel* channel, BSTR* out) {
    if (!out) return S_OK;
    SysFreeString(*out);
    *out = nullptr;
    return channel->Id().CopyTo(out);
  }

  CPullInput<T> m_pull;
  SRWLOCK m_receiverLock;
  std::vector<CComPtr<CInputChannel>> m_channels;
};
