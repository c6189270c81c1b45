// The reader fed by another running object: its connection by name, its
// frame intake and its IKFile.
#include "kfilesink.h"
#include "readertree.h"

#include <cmath>

#include <object/crossthread.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <transport/statreporter.h>

namespace {

constexpr HRESULT kWrongState = static_cast<HRESULT>(0x80040227L);  // VFW_E_WRONG_STATE
constexpr DWORD kSenderTimeFourcc = 0x544D5253;                     // 'SRMT'

}  // namespace

bool ObjectSourceName(const OLECHAR* name, CComBSTR& sender) {
  CComBSTR scheme, rest;
  if (!name || !UrlSchemeSplit(name, nullptr, &scheme, &rest)) return false;
  if (_wcsicmp(scheme, u"ondaxis") != 0 && _wcsicmp(scheme, u"od") != 0) return false;
  std::u16string n(rest.m_str ? rest.m_str : u"");
  while (!n.empty() && (n.back() == u'/' || n.back() == u'\\')) n.pop_back();
  sender = n.c_str();
  return true;
}

void CCoKFileSink_I::FinalRelease() {
  Receiver::ReceiverPull().PullStop();
  SinkDisconnect();
}

CComBSTR CCoKFileSink_I::NameCopy() {
  CritSecGuard g(m_nameLock.Section());
  return m_fileName;
}

// --- connection ---------------------------------------------------------------------

HRESULT CCoKFileSink_I::SinkConnect() {
  SinkDisconnect();
  CComBSTR senderName;
  if (!ObjectSourceName(NameCopy(), senderName)) return E_INVALIDARG;
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  // The source's description reaches the channel's parameters.
  if (XMLParse::XMLNodePtr file = XMLParse::NodeByPathGet(root, u"file", nullptr, false); file)
    file->NodeAttributesCopy(root, eKUT_Update, nullptr, nullptr, nullptr);
  // Paced by the sender ("rate_control"), else pulled.
  XMLParse::NodeAttributeBoolSet(root, u"pull_mode", !XMLParse::NodeAttributeBoolGet(root, u"rate_control", false));
  CComPtr<IUnknown> found;
  HRESULT hr = SenderGetByName(senderName, &found, true);
  if (FAILED(hr)) return hr;
  // The sender's own length, when it has one, bounds the clip.
  if (CComQIPtr<IKProps> props(found); props) {
    CComBSTR duration;
    if (SUCCEEDED(props->PropsGet(CComBSTR(u"duration"), &duration)) && duration.Length() > 0)
      XMLParse::NodeAttributeStringSet(root, u"duration", duration);
  }
  CComBSTR params;
  XMLParse::NodeAttributesSave(root, &params);
  CComBSTR channel;
  hr = Receiver::ReceiverChannelAdd(found, &channel, params);
  if (FAILED(hr)) return hr;
  CComQIPtr<IKSender_I> sender(found);
  CritSecGuard g(m_senderLock.Section());
  m_sender = sender;
  m_channelId = channel;
  return S_OK;
}

void CCoKFileSink_I::SinkDisconnect() {
  CComBSTR channel;
  CComPtr<IKSender_I> sender;
  {
    CritSecGuard g(m_senderLock.Section());
    channel.Attach(m_channelId.Detach());
    sender.Attach(m_sender.Detach());
  }
  // Without notice: the channel tells its senders when it goes.
  if (channel.Length() > 0) Receiver::ChannelRemove(channel, false);
}

// --- the packer ----------------------------------------------------------------------------

STDMETHODIMP CCoKFileSink_I::PackerStart(IUnknown* _pReceiver) {
  SynchroGuard guard(m_readerLock, true, "PackerStart");
  const CComBSTR name = NameCopy();
  if (name.Length() == 0) return kWrongState;
  if (_pReceiver && !CComQIPtr<IKReceiver_I>(_pReceiver)) return E_NOINTERFACE;
  {
    CritSecGuard g(m_timeLock.Section());
    TimeCorrectorInit(m_corrector);
  }
  bool connected;
  {
    CritSecGuard g(m_senderLock.Section());
    connected = m_sender != nullptr;
  }
  if (!connected) {
    const HRESULT hr = SinkConnect();
    if (FAILED(hr)) return hr;
  }
  Packer::PackerStart(nullptr);
  PackerSourceSet(TRUE, nullptr, nullptr, name);
  if (_pReceiver) Packer::PackerReceiverSet(_pReceiver, FALSE);
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::PackerStop() {
  SynchroGuard guard(m_readerLock, true, "PackerStop");
  PackerDeliverFlush(TRUE);
  Receiver::ReceiverPull().PullStop();
  PackerDeliverFlush(TRUE);
  Packer::PackerStop();
  SinkDisconnect();
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::PackerReceiverSet(IUnknown* _pReceiver, BOOL _bKeepOldRunning) {
  SynchroGuard guard(m_readerLock, true, "PackerReceiverSet");
  bool connected;
  {
    CritSecGuard g(m_senderLock.Section());
    connected = m_sender != nullptr;
  }
  if (_pReceiver && !connected) {
    const HRESULT hr = SinkConnect();
    if (FAILED(hr)) return hr;
    return Packer::PackerReceiverSet(_pReceiver, _bKeepOldRunning);
  }
  const HRESULT hr = Packer::PackerReceiverSet(_pReceiver, _bKeepOldRunning);
  if (!_pReceiver && connected) SinkDisconnect();
  return hr;
}

STDMETHODIMP CCoKFileSink_I::PackerFormatGet(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) {
  CComPtr<IKSender_I> sender;
  {
    CritSecGuard g(m_senderLock.Section());
    sender = m_sender;
  }
  if (sender) return sender->SenderFormatGet(_pVidProps, _pAudProps);
  return Packer::PackerFormatGet(_pVidProps, _pAudProps);
}

HRESULT CCoKFileSink_I::ReceiverPackerEnd() {
  CComBSTR name = NameCopy();
  return Packer::MediaEnd(name, GetUnknown(), 0);
}

HRESULT CCoKFileSink_I::ReceiverPackerFlush() {
  CComBSTR name = NameCopy();
  return Packer::MediaFlush(name, GetUnknown(), FALSE);
}

// --- the frame intake -------------------------------------------------------------------------

HRESULT CCoKFileSink_I::SinkFramePut(IKFrame_I* frame) {
  if (!frame) return E_POINTER;
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  const int audioTrack = XMLParse::NodeAttributeIntGet(root, u"audio_track", 0);
  const int videoTrack = XMLParse::NodeAttributeIntGet(root, u"video_track", 0);
  int type = eKFC_Data;
  if (videoTrack >= 0) type |= eKFC_VideoRef;
  if (audioTrack >= 0) type |= eKFC_Audio;
  CComPtr<IKFrame> cloned;
  HRESULT hr;
  {
    // Only frames taken over from another process are timed.
    StatReporter timing(&m_makeLocalTime, XMLParse::NodeByPathGet(root, u"stat", nullptr, true),
                        u"od_source.make_local", true);
    if (FrameIsLocal(frame)) timing.Drop(true);
    hr = FrameCloneViaFactory(frame, &cloned, static_cast<eKFrameClone>(type), static_cast<eKXCC>(0));
  }
  if (FAILED(hr)) return hr;
  CComQIPtr<IKFrame_I> clone(cloned);
  if (!clone) return E_NOINTERFACE;
  K_TIME time{};
  K_AV_PROPS props{};
  clone->FrameTimeGet(&time);
  clone->FrameAVPropsGet(&props);
  const bool pull = XMLParse::NodeAttributeBoolGet(root, u"pull_mode", false);
  K_TIME out{};
  {
    CritSecGuard g(m_timeLock.Section());
    // Pulled frames are taken only while somebody reads the reader.
    if (pull && Packer::PackerStateGet(nullptr, nullptr) != S_OK) return S_OK;
    int reason = 0;
    TimeCorrectorApply(m_corrector, &out, &props.vidProps, time, 1000000, &reason);
    if (reason == eTCR_First) out.eFFlags = (out.eFFlags & ~0x31) | eKFF_Break;
    out.eFFlags = out.eFFlags & ~eKFF_Last;
    double duration = XMLParse::NodeAttributeDoubleGet(root, u"duration", 3600.0);
    if (!std::isfinite(duration)) duration = 3600.0;
    const int64_t end = std::llround(duration * 1e7);
    if (out.rtEndTime > end) out.eFFlags = out.eFFlags | 0x23;
    else if (out.rtEndTime + (out.rtEndTime - out.rtStartTime) > end) out.eFFlags = out.eFFlags | eKFF_Last;
  }
  if (pull) {
    if (XMLParse::NodeAttributeBoolGet(root, u"pull_mode.live_flag", true)) out.eFFlags = out.eFFlags | eKFF_Live;
    else out.eFFlags = out.eFFlags & ~eKFF_Live;
  }
  clone->FrameAVPropsSet(&props);
  clone->FrameTimeSet(&out);
  clone->FrameDataSet(kSenderTimeFourcc, 0, nullptr);
  CComBSTR name = NameCopy();
  return Packer::MediaReceive(name, GetUnknown(), clone);
}

// --- IKFile ---------------------------------------------------------------------------------------

STDMETHODIMP CCoKFileSink_I::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  CComBSTR sender;
  if (!_bsFileName || SysStringLen(_bsFileName) != wcslen(_bsFileName) || !ObjectSourceName(_bsFileName, sender))
    return E_INVALIDARG;
  if (_bsParams && *_bsParams)
    XMLParse::NodeAttributesParse(PropsRootGet().Get(), _bsParams, nullptr, false, eKUT_Update, true);
  CritSecGuard g(m_nameLock.Section());
  m_fileName = _bsFileName;
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  const CComBSTR name = NameCopy();
  *_pbsFileName = SysAllocString(name.m_str ? name.m_str : u"");
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::FileInOutGet(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  if (_pdblIn) *_pdblIn = XMLParse::NodeAttributeDoubleGet(root, u"in", 0);
  if (_pdblOut) *_pdblOut = XMLParse::NodeAttributeDoubleGet(root, u"out", 0);
  if (_pdblDuration) *_pdblDuration = XMLParse::NodeAttributeDoubleGet(root, u"duration", 3600);
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::FilePosSet(DOUBLE _dblPos, DOUBLE) {
  if (!std::isfinite(_dblPos)) return E_INVALIDARG;
  CritSecGuard g(m_timeLock.Section());
  TimeStampInit(m_corrector, std::llround(_dblPos * 1e7));
  return S_OK;
}

STDMETHODIMP CCoKFileSink_I::FileFrameGet(DOUBLE, DOUBLE, IKFrame** _ppFrame) {
  CComPtr<IKSender_I> sender;
  {
    CritSecGuard g(m_senderLock.Section());
    sender = m_sender;
  }
  CComQIPtr<IKObject> object(sender);
  if (!object) return E_NOINTERFACE;
  return object->ObjectFrameGet(_ppFrame, nullptr);
}

HRESULT FileSinkReaderCreate(IUnknown* settings, IUnknown** reader) { return ReaderOnTreeCreate<CCoKFileSink_I>(settings, reader); }
