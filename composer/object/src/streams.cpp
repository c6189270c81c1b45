// The composer's streams: IKStreams, the creation of a stream's inner object
// and item, attaching and detaching, and the container operations that
// drive one stream through its item (IKContainer_I). The list and its locks
// are composer/streamlist.h, whose header states the lock order and the
// rules every function here keeps: nothing leaves the composer while the add
// lock or the streams lock is held, nothing is released under them, and
// "connect" / "disconnect" are delivered after every lock is let go, in the
// order they were reserved.
#include <cmath>
#include <memory>
#include <cwchar>

#include <object/usage.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/runtimeobj.h>
#include <runtime/valuetext.h>
#include <sources/filesource.h>
#include <text/sources.h>
#include <win32/text.h>

#include "kcomposer.h"
#include "kitem.h"

using composer::KComposerStream;
using composer::MixStreamGet;
using composer::RecordAttach;
using composer::StreamEntry;

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kBadIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
constexpr HRESULT kEmpty = HRESULT_FROM_WIN32(ERROR_EMPTY);
constexpr HRESULT kNoEntries = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
constexpr HRESULT kNotHandled = static_cast<HRESULT>(0x80040203L);

CComBSTR ItemFileName(CCoKItem* item) {
  CComBSTR name;
  if (item) item->FileNameGet(&name);
  return name;
}

std::u16string Text(const CComBSTR& b) {
  return b.m_str ? std::u16string(b.m_str, b.Length()) : std::u16string();
}

}  // namespace

// --- lookups ---------------------------------------------------------------------

STDMETHODIMP CCoKComposer::StreamsGetCount(INT* _pnCount) {
  if (!_pnCount) return E_POINTER;
  *_pnCount = m_streams.CountGet();
  return S_OK;
}

STDMETHODIMP CCoKComposer::StreamsGetByIndex(INT _nIndex, BSTR* _pbsStreamID, IKItem** _ppStream) {
  if (_pbsStreamID) *_pbsStreamID = nullptr;
  if (_ppStream) *_ppStream = nullptr;
  StreamEntry entry;
  {
    SynchroGuard g(m_streams.Lock(), false, "StreamsGetByIndex");
    const int at = m_streams.FindByIndex(_nIndex);
    if (at < 0) return kBadIndex;
    entry = m_streams.Entries()[static_cast<size_t>(at)];
  }
  if (_pbsStreamID) *_pbsStreamID = entry.id.Copy();
  if (_ppStream) entry.item->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(_ppStream));
  return S_OK;
}

STDMETHODIMP CCoKComposer::StreamsGet(BSTR _bsStreamID, INT* _pnIndex, IKItem** _ppStream) {
  if (_pnIndex) *_pnIndex = -1;
  if (_ppStream) *_ppStream = nullptr;
  CComPtr<CCoKItem> item;
  int at = -1;
  {
    SynchroGuard g(m_streams.Lock(), false, "StreamsGet");
    at = m_streams.FindById(_bsStreamID);
    if (at >= 0) item = m_streams.Entries()[static_cast<size_t>(at)].item;
  }
  if (!item) return kNotFound;
  if (_pnIndex) *_pnIndex = at;
  if (_ppStream) item->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(_ppStream));
  return S_OK;
}

STDMETHODIMP CCoKComposer::StreamsBackgroundSet(IUnknown*, BSTR, BSTR, IKItem** _ppStream, DOUBLE) {
  if (_ppStream) *_ppStream = nullptr;
  return S_FALSE;
}

STDMETHODIMP CCoKComposer::StreamsBackgroundGet(BSTR* _pbsPath, IKItem** _ppStream) {
  if (_pbsPath) *_pbsPath = nullptr;
  if (_ppStream) *_ppStream = nullptr;
  CComPtr<CCoKItem> background;
  {
    SynchroGuard g(m_streams.Lock(), false, "StreamsBackgroundGet");
    background = m_streams.Background();
  }
  if (!background) return S_FALSE;
  if (_pbsPath) background->FileNameGet(_pbsPath);
  if (_ppStream) background->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(_ppStream));
  return S_OK;
}

CComPtr<CCoKItem> CCoKComposer::StreamResolve(IUnknown* object, KComposerStream** record, int* index,
                                               CComBSTR* id, bool* viaTransition) {
  if (index) *index = -1;
  if (viaTransition) *viaTransition = false;
  if (record) *record = nullptr;
  CComPtr<CCoKItem> found;
  if (!object) return found;
  {
    SynchroGuard g(m_streams.Lock(), false, "StreamResolve");
    CComPtr<CCoKItem>& background = m_streams.Background();
    if (background && composer::StreamInnerMatches(background, object)) {
      found = background;
      if (id) *id = u"background";
    } else {
      const int at = m_streams.FindByInner(object);
      if (at >= 0) {
        const StreamEntry& e = m_streams.Entries()[static_cast<size_t>(at)];
        found = e.item;
        if (index) *index = at;
        if (id) *id = e.id;
      } else if (viaTransition) {
        // The outgoing source of a stream's transition.
        const std::deque<StreamEntry>& entries = m_streams.Entries();
        for (size_t i = 0; i < entries.size(); ++i) {
          if (!entries[i].item->TransitionGet().HasFromSource(object)) continue;
          found = entries[i].item;
          *viaTransition = true;
          if (index) *index = static_cast<int>(i);
          if (id) *id = entries[i].id;
          break;
        }
      }
    }
  }
  // The record is made after the lock (it takes the item's own lock).
  if (found && record) *record = MixStreamGet(found, true).Detach();
  return found;
}

CComPtr<CCoKItem> CCoKComposer::StreamResolveLocked(IUnknown* object) {
  CComPtr<CCoKItem> found;
  if (!object) return found;
  CComPtr<CCoKItem>& background = m_streams.Background();
  if (background && composer::StreamInnerMatches(background, object)) return background;
  const int at = m_streams.FindByInner(object);
  if (at >= 0) found = m_streams.Entries()[static_cast<size_t>(at)].item;
  return found;
}

// --- transitions and the frame route --------------------------------------------------

void CCoKComposer::TransitionPrepare(CCoKItem* item, CCoKItem* outgoing, XMLParse::CoXMLNode* description) {
  std::u16string type = XMLParse::NodeAttributeStringGet(description, u"type", u"");
  for (auto& c : type)
    if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c + 32);
  if (type.empty() || type.rfind(u"fade", 0) == 0) return;
  K_VID_PROPS from{}, to{};
  outgoing->FormatVideoGet(eKFT_Output, &from, nullptr, nullptr);
  item->FormatVideoGet(eKFT_Output, &to, nullptr, nullptr);
  const K_AV_PROPS output = FormatRecordGet(eKFT_Output);
  Transition_InitDX(item->TransitionGet(), type.c_str(), from, to, output);
}

CComPtr<CCoKItem> CCoKComposer::TransitionBegin(CCoKItem* item, const OLECHAR* id,
                                                XMLParse::CoXMLNode* description, bool manual) {
  CComPtr<CCoKItem> old;
  bool started = false;
  {
    SynchroGuard g(m_streams.Lock(), false, "StreamsAdd");
    const int at = m_streams.FindById(id);
    if (at >= 0) {
      old = m_streams.Entries()[static_cast<size_t>(at)].item;
      CComPtr<KComposerStream> record = MixStreamGet(old, false);
      started = record && record->StreamIsStarted();
    }
  }
  if (!old || !started || old.p == item) return {};
  // The old content ends any transition it was itself receiving (its
  // outgoing source lets go of the composer: no lock held here).
  old->TransitionStop();
  CComPtr<IUnknown> inner;
  inner.Attach(old->ItemInnerGet());
  if (!inner) return {};
  TransitionOutgoing from;
  from.source = inner;
  from.external = old->ExternalObjectGet();
  from.audio = XMLParse::NodeAttributeBoolGet(old->PropsRootGet().Get(), u"audio", true);
  // As the old item's close would: an inner object the composer made (no
  // "external_object" on its item) is closed after its stop.
  from.close = !XMLParse::NodeAttributeHave(old->PropsRootGet().Get(), u"external_object");
  if (TransitionStart(item->TransitionGet(), from, description, manual) != 0) return {};
  return old;
}

HRESULT CCoKComposer::StreamFrameRoute(IUnknown* sender, IKFrame_I* frame, StreamFrameRouted& out) {
  out = StreamFrameRouted();
  if (!frame) return E_INVALIDARG;
  bool via = false;
  CComBSTR id;
  out.item = StreamResolve(sender, &out.record.p, &out.index, std::addressof(id), &via);
  out.id.Attach(id.Detach());
  if (!out.item) return kNotFound;
  K_AV_PROPS output = FormatRecordGet(eKFT_Output);
  output.vidProps.eScaleType = eKST_IgnoreAR;
  CComPtr<IKFrame_I> mixed;
  // The stream's own frames come to its transition with the item as their
  // sender; an outgoing source's frames with the source.
  IUnknown* routeSender = via ? sender : out.item->GetUnknown();
  const HRESULT hr = TransitionFrameRoute(out.item->TransitionGet(), routeSender, frame, mixed, output);
  if (via) {
    // Taken by the transition (or arriving as it ended): never mixed itself.
    out.taken = true;
    return out.record && out.record->StreamIsPaused() ? kNotHandled : S_OK;
  }
  out.frame = hr == S_OK && mixed ? mixed : CComPtr<IKFrame_I>(frame);
  if (!out.record) return E_OUTOFMEMORY;
  return S_OK;
}

// --- creation -----------------------------------------------------------------------

HRESULT CCoKComposer::StreamInnerCreate(IUnknown* external, BSTR path, BSTR param, bool noOwner, bool loop,
                                        CComPtr<CCoKItem>& out) {
  XMLParse::XMLNodePtr params;
  if (FAILED(XMLParse::NodeCreate(&params, u"param", nullptr, nullptr)) || !params) return E_OUTOFMEMORY;
  if (param) XMLParse::NodeAttributesParse(params.Get(), param, nullptr, true, eKUT_Update, false);
  const std::u16string fileAccess =
      XMLParse::NodeAttributeStringGet(m_objectNode.Get(), u"file.external_access", u"false");
  CComPtr<IUnknown> inner(external);
  if (!inner) {
    const bool live = XMLParse::NodeAttributeHave(params.Get(), u"live");
    const bool playlist =
        !live && (XMLParse::NodeAttributeHave(params.Get(), u"playlist") || (path && *path && text::ListFileIs(path)));
    HRESULT hr;
    if (live || playlist) {
      CComPtr<IKObject> object;
      {
        ActCtxScope context;
        hr = CoCreateInstance(live ? CLSID_KLive : CLSID_KPlaylist, nullptr, CLSCTX_ALL, __uuidof(IKObject),
                              reinterpret_cast<void**>(&object));
      }
      if (FAILED(hr)) return hr;
      if (!object) return E_UNEXPECTED;
      if (live) {
        object->ObjectNameSet(path);
      } else {
        CComQIPtr<IKPlaylist> list(object);
        if (!list) return E_UNEXPECTED;
        if (CComQIPtr<IKProps> props(object); props)
          props->PropsSet(CComBSTR(u"object::external_access"), CComBSTR(fileAccess.c_str()));
        if (path && *path) {
          hr = list->PlaylistAdd(nullptr, path, nullptr, nullptr, nullptr);
          if (FAILED(hr)) return hr;
          INT count = 0;
          list->PlaylistGetCount(&count, nullptr);
          if (count == 0) return kNoEntries;
        }
      }
      inner = object;
    } else {
      CComPtr<IKFile> file;
      hr = FileSourceCreate(&file, 0);
      if (FAILED(hr)) return hr;
      if (!file) return E_UNEXPECTED;
      if (CComQIPtr<IKProps> props(file); props)
        props->PropsSet(CComBSTR(u"object::external_access"), CComBSTR(fileAccess.c_str()));
      hr = file->FileNameSet(path, param);
      if (FAILED(hr)) return hr;
      inner = file;
    }
  }
  CComPtr<IKItem> made;
  HRESULT hr = StreamItemCreate(inner, noOwner ? ContainerAnchorPtr() : m_anchor, &made.p, 1);
  if (FAILED(hr)) return hr;
  CComPtr<CCoKItem> item(CCoKItem::FromUnknown(made));
  if (!item) return E_UNEXPECTED;
  if (external) {
    const bool keep = XMLParse::NodeAttributeBoolGet(params.Get(), u"external_object", false);
    item->PropsSet(CComBSTR(u"external_object"), CComBSTR(keep ? u"true" : u"false"));
  }
  if (CComQIPtr<IKFile> file(inner); file) {
    hr = file->FilePlayStart();
  } else if (CComQIPtr<IKObject> object(inner); object) {
    hr = object->ObjectStart(nullptr);
  } else {
    hr = S_OK;
  }
  if (FAILED(hr)) return hr;
  if (loop) {
    if (CComQIPtr<IKProps> props(inner); props) props->PropsSet(CComBSTR(u"loop"), CComBSTR(u"true"));
  }
  out = item;
  return S_OK;
}

// --- attaching and closing --------------------------------------------------------------

namespace composer {

void RecordAttach(KComposerStream* record, bool connect, double time) {
  if (!record) return;
  if (connect) {
    record->StreamStart();
    record->StreamPauseSet(time);
  } else {
    record->StreamStop();
  }
}

}  // namespace composer

HRESULT CCoKComposer::StreamAttach(CCoKItem* item, bool connect, double time, const OLECHAR*, uint64_t ticket) {
  if (!item) {
    if (ticket) m_streams.Events().Cancel(ticket);
    return E_UNEXPECTED;
  }
  RecordAttach(MixStreamGet(item, true), connect, time);
  return StreamOutputAttach(item, connect, ticket);
}

HRESULT CCoKComposer::StreamOutputAttach(CCoKItem* item, bool connect, uint64_t ticket) {
  if (!item) {
    if (ticket) m_streams.Events().Cancel(ticket);
    return E_UNEXPECTED;
  }
  CComPtr<IUnknown> inner;
  inner.Attach(item->ItemInnerGet());
  CComQIPtr<IKPacker_I> packer(inner);
  HRESULT hr;
  if (connect) {
    item->ItemPlay(false, -1);
    const CComBSTR channel = ItemFileName(item);
    if (ticket) m_streams.Events().Fill(ticket, u"connect", Text(channel), item->GetUnknown());
    hr = packer ? packer->PackerReceiverSet(GetUnknown(), FALSE) : E_NOINTERFACE;
  } else {
    hr = packer ? packer->PackerReceiverSet(nullptr, FALSE) : E_NOINTERFACE;
    const CComBSTR channel = ItemFileName(item);
    if (ticket) m_streams.Events().Fill(ticket, u"disconnect", Text(channel), item->GetUnknown());
  }
  return hr;
}

bool CCoKComposer::StreamListed(CCoKItem* item) {
  SynchroGuard g(m_streams.Lock(), false, "StreamListed");
  return m_streams.Contains(item) || m_streams.Background().p == item;
}

void CCoKComposer::StreamOutputAttachChecked(CCoKItem* item, uint64_t ticket) {
  StreamOutputAttach(item, true, ticket);
  // Removed or replaced meanwhile by another client: the remover has taken
  // the output away already, or does so after this check; an output set
  // after the remover's must not stay.
  if (!StreamListed(item)) StreamOutputAttach(item, false, 0);
}

HRESULT CCoKComposer::StreamItemClose(CCoKItem* item, const OLECHAR*, bool flag) {
  if (!item) return E_POINTER;
  item->TransitionStop();
  item->BreaksClose(0);
  if (item->ExternalObjectGet()) {
    item->InnerDetach();
    return S_FALSE;
  }
  CComPtr<IUnknown> inner;
  inner.Attach(item->ItemInnerGet());
  CComQIPtr<IKPacker_I> packer(inner);
  if (!packer) return E_NOINTERFACE;
  CComQIPtr<IKProps> props(inner);
  bool restore = false;
  if (flag && props && CComQIPtr<IKPlaylist>(inner)) {
    CComBSTR receiver;
    props->PropsGet(CComBSTR(u"internal_receiver"), &receiver);
    restore = BoolTextParse(receiver);
    props->PropsSet(CComBSTR(u"internal_receiver"), CComBSTR(u"false"));
  }
  const HRESULT hr = packer->PackerStop();
  if (restore) props->PropsSet(CComBSTR(u"internal_receiver"), CComBSTR(u"true"));
  // An inner object the composer made itself (a file source, live input or
  // playlist: its item has no "external_object") is closed too: a packer
  // stop leaves a file source's reader running, and the reader and the
  // source keep each other alive until the source is closed.
  if (!XMLParse::NodeAttributeHave(item->PropsRootGet().Get(), u"external_object")) {
    if (CComQIPtr<IKObject> object(inner); object) object->ObjectClose();
  }
  return hr;
}

void CCoKComposer::StreamEventsDeliver() {
  // "on_event.sync" of the root (plain name), read when each event goes.
  m_streams.Events().Drain([this](const composer::StreamEventLine::Event& e) {
    const bool sync = XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"on_event.sync", false);
    ObjectEventFire(e.channel.c_str(), e.name, nullptr, e.object, sync);
  });
}

// --- the background ---------------------------------------------------------------------

HRESULT CCoKComposer::BackgroundStreamLoad(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) {
  if (!scene) return E_INVALIDARG;
  if (options && XMLParse::NodeAttributeBoolGet(options, u"add", false)) return S_FALSE;
  XMLParse::XMLNodePtr holder = scene->NodeChildByName(u"background", -1, 0);
  XMLParse::XMLNodePtr entry;
  if (holder) {
    for (XMLParse::XMLNodePtr& child : holder->NodeChildrenGet()) {
      if (child && !child->IsText()) {
        entry = child;
        break;
      }
    }
  }
  if (!entry) return S_FALSE;
  CComPtr<IUnknown> inner;
  HRESULT hr = ItemInnerCreateByName(entry->NodeNameCopy().c_str(), &inner);
  if (FAILED(hr)) return hr;
  CComPtr<IKItem> made;
  hr = StreamItemCreate(inner, m_anchor, &made.p, 1);
  CComPtr<CCoKItem> item(made ? CCoKItem::FromUnknown(made) : nullptr);
  if (SUCCEEDED(hr) && !item) hr = E_UNEXPECTED;
  if (FAILED(hr)) {
    if (CComQIPtr<IKObject> object(inner); object) object->ObjectClose();
    return hr;
  }
  hr = ItemXmlRead(made, entry.Get(), options, 0);
  if (SUCCEEDED(hr)) hr = item->ItemPlay(false, -1);
  if (FAILED(hr)) {
    StreamItemClose(item, u"Mixer_LoadXML", false);
    return hr;
  }
  // Set before the locks: nothing leaves the composer under them.
  if (CComQIPtr<IKProps> props(inner); props) props->PropsSet(CComBSTR(u"loop"), CComBSTR(u"true"));
  CComPtr<CCoKItem> old;
  uint64_t disconnectTicket = 0, connectTicket = 0;
  {
    CritSecGuard add(m_streams.AddLock().Section());
    SynchroGuard g(m_streams.Lock(), true, "BackgroundStreamLoad");
    old.Attach(m_streams.Background().Detach());
    if (old) {
      RecordAttach(MixStreamGet(old, true), false, -1);
      disconnectTicket = m_streams.Events().Reserve();
    }
    m_streams.Background() = item;
    RecordAttach(MixStreamGet(item, true), true, -1);
    connectTicket = m_streams.Events().Reserve();
  }
  if (old) {
    StreamOutputAttach(old, false, disconnectTicket);
    if (CComPtr<KComposerStream> record = MixStreamGet(old, false)) {
      record->StreamClose(true);
      m_streams.ReleasedAdd(record);
    }
  }
  StreamOutputAttachChecked(item, connectTicket);
  if (old) StreamItemClose(old, u"Mixer_LoadXML", false);
  old.Release();
  StreamEventsDeliver();
  return S_OK;
}

// --- adding ---------------------------------------------------------------------------

STDMETHODIMP CCoKComposer::StreamsAdd(BSTR _bsStreamID, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam,
                                      IKItem** _ppStream, DOUBLE _dblTimeForChange) {
  if (_ppStream) *_ppStream = nullptr;
  if (_bsStreamID && SysStringLen(_bsStreamID) != std::char_traits<char16_t>::length(_bsStreamID))
    return E_INVALIDARG;  // an identifier with a NUL inside could never be found again
  // 1. The identifier: given, or the first free automatic one.
  const bool automatic = !_bsStreamID || !*_bsStreamID;
  int counter = 0;
  std::u16string id = automatic ? composer::StreamAutoId(counter) : std::u16string(_bsStreamID);
  // 2. A live input being replaced: its transition stops.
  CComPtr<CCoKItem> oldLive;
  if (!automatic) {
    CComPtr<CCoKItem> old;
    {
      SynchroGuard g(m_streams.Lock(), false, "StreamsAdd");
      const int at = m_streams.FindById(id.c_str());
      if (at >= 0) old = m_streams.Entries()[static_cast<size_t>(at)].item;
    }
    if (old && ItemInnerIsDevice(old)) {
      old->TransitionStop();
      oldLive = old;
    }
  }
  // 3. The usage event.
  if (_bsPath && *_bsPath) {
    const std::u16string label = composer::StreamUsageLabel(_bsPath);
    UsageEventPost(u"composer_add", nullptr, u"Feature", label.c_str(), nullptr, false);
  } else if (_pExternOrRef) {
    UsageEventPost(u"composer_add", nullptr, u"Feature", u"external", nullptr, false);
  }
  // 4. The inner object and its item.
  const bool loop = XMLParse::NodeAttributeBoolGet(m_objectNode.Get(), u"file.loop", true);
  CComPtr<CCoKItem> item;
  HRESULT hr = StreamInnerCreate(_pExternOrRef, _bsPath, _bsParam, false, loop, item);
  if (FAILED(hr)) return hr;
  // 6. Play time and state of the new item.
  item->UpdatePlayTime(false, false);
  eKState itemState = static_cast<eKState>(-2);
  item->ObjectStateGet(&itemState);
  if (itemState == static_cast<eKState>(-2)) itemState = eKS_Stopped;
  const bool itemRuns = itemState > eKS_Stopped;
  // 5. A live input being replaced by a wipe: the transform is prepared
  // before the first mixed frame (its failure is not reported).
  XMLParse::XMLNodePtr transition = automatic ? XMLParse::XMLNodePtr() : TransitionPropsBuild(_bsParam, _dblTimeForChange);
  if (oldLive && transition) TransitionPrepare(item, oldLive, transition.Get());
  // The transition from the content being replaced starts before the list
  // changes, so that neither side's frames meet a stream without it (the
  // old item's frames reach its own entry until the swap, then the new
  // item's transition). The swap below keeps it when the entry is still
  // that item with a started record; a client that changed the entry
  // meanwhile has it undone after the locks.
  CComPtr<CCoKItem> outgoing;
  if (transition && itemRuns) outgoing = TransitionBegin(item, id.c_str(), transition.Get(), _dblTimeForChange < 0);

  // 7-9. Insert or replace under the add lock and the streams lock: the
  // list, the records and the reserved events change here, in one order;
  // the outside calls follow after both locks.
  CComPtr<CCoKItem> old;
  CComPtr<CCoKItem> handedOver;  // the old item, now the transition's (released after the locks)
  CComPtr<KComposerStream> repause;
  bool attach = false;
  uint64_t connectTicket = 0, disconnectTicket = 0;
  for (;;) {
    CritSecGuard add(m_streams.AddLock().Section());
    SynchroGuard g(m_streams.Lock(), true, "StreamsAdd");
    std::deque<StreamEntry>& entries = m_streams.Entries();
    const int at = m_streams.FindById(id.c_str());
    if (at < 0) {
      StreamEntry entry;
      entry.id = id.c_str();
      entry.item = item;
      entries.push_back(std::move(entry));
      const eKState state = StateGet();
      if (state > eKS_Stopped && itemRuns) {
        attach = true;
        RecordAttach(MixStreamGet(item, true), true, state == eKS_Paused ? 0 : -1);
      }
    } else if (!automatic) {
      StreamEntry& entry = entries[static_cast<size_t>(at)];
      old = entry.item;  // the reference moves out with `old`, released after the locks
      entry.item = item;
      CComPtr<KComposerStream> record = MixStreamGet(old, false);
      const bool wasPaused = record && record->StreamIsStarted() && record->StreamIsPaused();
      // The mixer state of the stream carries over to the new content.
      composer::MixStreamSet(old, nullptr);
      if (record) composer::MixStreamSet(item, record);
      if (record && record->StreamIsStarted() && itemRuns) {
        attach = true;
        RecordAttach(record, true, -1);
      }
      if (outgoing && outgoing == old && record && record->StreamIsStarted() && itemRuns) {
        // The transition owns the old content: it is neither detached nor
        // closed here.
        handedOver.Attach(old.Detach());
        outgoing.Release();
      } else if (wasPaused) {
        // Waiters see the new content once; it stays held, at 0 (below).
        record->StreamPauseSet(-1);
        repause = record;
      }
    } else {
      id = composer::StreamAutoId(++counter);
      continue;
    }
    item->PropsSet(CComBSTR(u"stream_id"), CComBSTR(id.c_str()));
    if (attach) connectTicket = m_streams.Events().Reserve();
    if (old) disconnectTicket = m_streams.Events().Reserve();
    break;
  }
  // 10. After the locks: the new item's output, the old item's taken away
  // and the old item closed.
  // A transition begun from an item that did not stay the outgoing one.
  if (outgoing) item->TransitionStop();
  outgoing.Release();
  handedOver.Release();
  if (attach) StreamOutputAttachChecked(item, connectTicket);
  if (old) {
    StreamOutputAttach(old, false, disconnectTicket);
    StreamItemClose(old, nullptr, false);
  }
  // 11.
  if (_ppStream) item->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(_ppStream));
  // 12. A paused stream stays paused with its new content, at 0.
  if (repause) repause->StreamPauseSet(0);
  StreamEventsDeliver();
  return S_OK;
}

// --- removing and reordering -------------------------------------------------------------

namespace {
struct Removed {
  CComPtr<CCoKItem> item;
  uint64_t ticket = 0;
};
}  // namespace

STDMETHODIMP CCoKComposer::StreamsRemove(IKItem* _pStream, DOUBLE) {
  Removed removed;
  {
    SynchroGuard g(m_streams.Lock(), true, "StreamsRemove");
    std::deque<StreamEntry>& entries = m_streams.Entries();
    if (entries.empty()) return kEmpty;
    const int at = m_streams.FindByItem(_pStream);
    if (at >= 0) {
      removed.item.Attach(entries[static_cast<size_t>(at)].item.Detach());
      entries.erase(entries.begin() + at);
      RecordAttach(MixStreamGet(removed.item, true), false, -1);
      removed.ticket = m_streams.Events().Reserve();
    }
  }
  if (!removed.item) return kNotFound;
  StreamOutputAttach(removed.item, false, removed.ticket);
  if (CComPtr<KComposerStream> record = MixStreamGet(removed.item, false)) {
    record->StreamClose(true);
    m_streams.ReleasedAdd(record);
  }
  StreamItemClose(removed.item, nullptr, false);
  StreamEventsDeliver();
  return S_OK;
}

STDMETHODIMP CCoKComposer::StreamsRemoveByIndex(INT _nIndex, INT _nExtra, DOUBLE) {
  std::vector<Removed> removed;
  {
    SynchroGuard g(m_streams.Lock(), true, "StreamsRemoveByIndex");
    std::deque<StreamEntry>& entries = m_streams.Entries();
    const int64_t n = static_cast<int64_t>(entries.size());
    if (n == 0) return kEmpty;
    int64_t index = _nIndex;
    if (index >= n || index <= -n) return kBadIndex;
    if (index < 0) index += n;
    int64_t first = _nExtra >= 0 ? index : index + _nExtra;
    int64_t last = _nExtra >= 0 ? index + _nExtra : index;
    if (first < 0) first = 0;
    if (last > n - 1) last = n - 1;
    if (first > last) first = last;
    for (int64_t i = first; i <= last; ++i) {
      Removed r;
      r.item.Attach(entries[static_cast<size_t>(i)].item.Detach());
      RecordAttach(MixStreamGet(r.item, true), false, -1);
      r.ticket = m_streams.Events().Reserve();
      removed.push_back(std::move(r));
    }
    entries.erase(entries.begin() + first, entries.begin() + last + 1);
  }
  for (Removed& r : removed) {
    StreamOutputAttach(r.item, false, r.ticket);
    if (CComPtr<KComposerStream> record = MixStreamGet(r.item, false)) {
      record->StreamClose(true);
      m_streams.ReleasedAdd(record);
    }
    StreamItemClose(r.item, nullptr, false);
  }
  removed.clear();
  StreamEventsDeliver();
  return S_OK;
}

STDMETHODIMP CCoKComposer::StreamsReorder(IKItem* _pStream, INT _nIndexShift, DOUBLE) {
  SynchroGuard g(m_streams.Lock(), true, "StreamsReorder");
  std::deque<StreamEntry>& entries = m_streams.Entries();
  const int at = m_streams.FindByItem(_pStream);
  if (at < 0) return E_INVALIDARG;
  const int64_t n = static_cast<int64_t>(entries.size());
  int64_t target = static_cast<int64_t>(at) + _nIndexShift;
  if (target >= n - 1) target = n - 1;
  if (target <= 0) target = 0;
  if (target == at) return S_FALSE;
  StreamEntry moved = std::move(entries[static_cast<size_t>(at)]);
  entries.erase(entries.begin() + at);
  entries.insert(entries.begin() + target, std::move(moved));
  return S_OK;
}

// --- close and teardown -------------------------------------------------------------------

void CCoKComposer::StreamsDetachAll() {
  // The composer's close detaches every attached stream (the mixer's close
  // takes this over with the mix cycle).
  std::vector<std::pair<CComPtr<CCoKItem>, uint64_t>> detached;
  std::vector<CComPtr<CCoKItem>> all;
  {
    SynchroGuard g(m_streams.Lock(), true, "StreamsDetachAll");
    for (const StreamEntry& e : m_streams.Entries()) all.push_back(e.item);
    // The background delivers to the composer as the listed streams do (its
    // output attached would keep the composer alive).
    if (m_streams.Background()) all.push_back(m_streams.Background());
    for (const CComPtr<CCoKItem>& item : all) {
      CComPtr<KComposerStream> record = MixStreamGet(item, false);
      if (!record || !record->StreamIsStarted()) continue;
      RecordAttach(record, false, -1);
      detached.emplace_back(item, m_streams.Events().Reserve());
    }
  }
  for (auto& [item, ticket] : detached) StreamOutputAttach(item, false, ticket);
  detached.clear();
  // A transition's outgoing source is no entry of the list but delivers to
  // the composer too: its transition ends (the source lets go of the
  // composer, which it would otherwise keep alive).
  for (CComPtr<CCoKItem>& item : all) item->TransitionStop();
  all.clear();
  StreamEventsDeliver();
}

void CCoKComposer::StreamsRelease() {
  std::deque<StreamEntry> entries;
  CComPtr<CCoKItem> background;
  {
    SynchroGuard g(m_streams.Lock(), true, "StreamsRelease");
    entries.swap(m_streams.Entries());
    background.Attach(m_streams.Background().Detach());
  }
  // The streams go with the composer: closed as a removal closes them
  // (objects handed in with "external_object" are only let go).
  for (StreamEntry& e : entries) StreamItemClose(e.item, nullptr, false);
  if (background) StreamItemClose(background, nullptr, false);
  entries.clear();
  background.Release();
  m_streams.ReleasedTake().clear();
}

// --- the container: one stream driven through its item ------------------------------------

STDMETHODIMP CCoKComposer::ContainerItemStartTimeSet(IKItem*) { return kNotHandled; }

STDMETHODIMP CCoKComposer::ContainerFilePosSet(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) {
  CComPtr<CCoKItem> item = StreamResolve(_pItem, nullptr, nullptr, nullptr, nullptr);
  if (!item) return kNotFound;
  CComPtr<IUnknown> inner;
  inner.Attach(item->ItemInnerGet());
  CComQIPtr<IKFile> file(inner);
  return file ? file->FilePosSet(_dblPos, _dblPreroll) : E_NOINTERFACE;
}

STDMETHODIMP CCoKComposer::ContainerFileRateSet(IKItem* _pItem, DOUBLE _dblRate) {
  CComPtr<CCoKItem> item = StreamResolve(_pItem, nullptr, nullptr, nullptr, nullptr);
  if (!item) return kNotFound;
  CComPtr<IUnknown> inner;
  inner.Attach(item->ItemInnerGet());
  CComQIPtr<IKFile> file(inner);
  return file ? file->FileRateSet(_dblRate) : E_NOINTERFACE;
}

HRESULT CCoKComposer::StreamStartOne(IKItem* _pItem, double time) {
  // The mixer's connect of one stream (the mix cycle adds its part): the
  // record under the streams lock, the output after it.
  CComPtr<CCoKItem> item;
  uint64_t ticket = 0;
  {
    SynchroGuard g(m_streams.Lock(), true, "ContainerFilePlayStart");
    item = StreamResolveLocked(_pItem);
    if (item) {
      RecordAttach(MixStreamGet(item, true), true, time);
      ticket = m_streams.Events().Reserve();
    }
  }
  if (!item) return kNotFound;
  HRESULT hr = StreamOutputAttach(item, true, ticket);
  if (!StreamListed(item)) StreamOutputAttach(item, false, 0);
  StreamEventsDeliver();
  if (FAILED(hr)) return hr;
  const OLECHAR* event = nullptr;
  const OLECHAR* param = nullptr;
  {
    SynchroGuard guard(StateLock(), true, "ContainerFilePlayStart");
    eKState state = StateGet();
    if (state == eKS_Paused && time <= 0) {
      StateSet(eKS_Running);
      m_pausePosition.store(0);
      event = u"pause";
      param = u"pause-done";
    } else if (state == eKS_Closed || state == eKS_Stopped) {
      if (state == eKS_Closed) {
        hr = ObjectStart(nullptr);
        if (FAILED(hr)) return hr;
      }
      StateSet(time < 0 ? eKS_Running : eKS_Paused);
      // The mixer's start with this stream joins with the mix cycle.
      event = u"start";
    }
  }
  // Raised after the object lock is let go, like the streams' events.
  if (event) ObjectEventFire(ChannelNameGet(), event, param, GetUnknown(), EventSync());
  return hr;
}

STDMETHODIMP CCoKComposer::ContainerFilePlayStart(IKItem* _pItem) { return StreamStartOne(_pItem, -1); }

STDMETHODIMP CCoKComposer::ContainerFilePlayPause(IKItem* _pItem, DOUBLE _dblTime) {
  return StreamStartOne(_pItem, std::isfinite(_dblTime) && _dblTime > 0 ? _dblTime : 0);
}

STDMETHODIMP CCoKComposer::ContainerFilePlayStop(IKItem* _pItem, DOUBLE) {
  CComPtr<CCoKItem> item;
  uint64_t ticket = 0;
  {
    SynchroGuard g(m_streams.Lock(), true, "ContainerFilePlayStop");
    item = StreamResolveLocked(_pItem);
    if (item) {
      CComPtr<KComposerStream> record = MixStreamGet(item, true);
      RecordAttach(record, false, 0);
      // A later start does not find the stream held.
      if (record) record->StreamPauseSet(-1);
      ticket = m_streams.Events().Reserve();
    }
  }
  if (!item) return kNotFound;
  const HRESULT hr = StreamOutputAttach(item, false, ticket);
  StreamEventsDeliver();
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CCoKComposer::ContainerFileStateGet(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) {
  CComPtr<KComposerStream> record;
  CComPtr<CCoKItem> item = StreamResolve(_pItem, &record.p, nullptr, nullptr, nullptr);
  if (!item) return kNotFound;
  if (!record) return E_UNEXPECTED;
  int state = 0;
  double seconds = 0;
  record->StreamStateGet(&state, &seconds);
  if (_peState) *_peState = static_cast<eKState>(state);
  if (_pdblTime) *_pdblTime = seconds;
  return S_OK;
}

STDMETHODIMP CCoKComposer::ContainerFileFrameGet(IKItem* _pItem, IKFrame** _ppFrame, BSTR _bsParam) {
  CComPtr<KComposerStream> record;
  CComPtr<CCoKItem> item = StreamResolve(_pItem, &record.p, nullptr, nullptr, nullptr);
  if (!item) return kNotFound;
  if (!record) return E_UNEXPECTED;
  return record->StreamFrameGet(_ppFrame, _bsParam);
}

STDMETHODIMP_(DOUBLE) CCoKComposer::ContainerFrameRateGet(IKItem*) {
  return FormatRecordGet(eKFT_Output).vidProps.dblRate;
}
