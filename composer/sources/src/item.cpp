// CCoKItem: creation, attachment, IKItem, the item's IKFile and its play
// time. The breaks are itembreaks.cpp, the forwarded interfaces
// itemforward.cpp, the XML entries itemxml.cpp.
#include "kitem.h"

#include <cmath>
#include <thread>

#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <proptree/xmltext.h>
#include <runtime/frametime.h>
#include <runtime/valuetext.h>

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

inline int64_t Round7(double seconds) { return std::llround(seconds * 10000000.0); }

CComBSTR PropText(IUnknown* object, const OLECHAR* name, bool* found = nullptr) {
  CComBSTR value;
  CComQIPtr<IKProps> props(object);
  HRESULT hr = props ? props->PropsGet(CComBSTR(name), &value) : E_NOINTERFACE;
  if (found) *found = hr == S_OK;
  return value;
}

}  // namespace

void ContainerAnchor::Clear() {
  container_.store(nullptr, std::memory_order_seq_cst);
  while (calls_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// --- construction -------------------------------------------------------------

CCoKItem::CCoKItem() = default;
CCoKItem::~CCoKItem() = default;

HRESULT CCoKItem::FinalConstruct() {
  CComPtr<IUnknown> marshaler;
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
  if (FAILED(hr)) return hr;
  {
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  try {
    m_anchor = std::make_shared<ContainerAnchor>(static_cast<IKContainer_I*>(this));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CCoKItem::FinalRelease() {
  // A transition into this item lets its outgoing source go first.
  TransitionStop();
  // Breaks that outlive this item (a client holds one) find their container gone.
  if (m_anchor) m_anchor->Clear();
  InnerDetach();
  std::map<int64_t, CComPtr<CCoKItem>> breaks;
  CComPtr<CCoKItem> current, pending;
  {
    CritSecGuard g(m_breaksLock.Section());
    breaks.swap(m_breaks);
    current.Attach(m_current.Detach());
    pending.Attach(m_pending.Detach());
  }
  // The breaks go after the lock (a break's release may reach other items).
  breaks.clear();
  CComPtr<IUnknown> marshaler;
  {
    CritSecGuard g(m_marshalerLock.Section());
    marshaler.Attach(m_marshaler.Detach());
  }
}

HRESULT WINAPI CCoKItem::SelfQuery(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
  // The object's own address, without a reference: only FromUnknown asks.
  *ppv = pv;
  return S_OK;
}

CCoKItem* CCoKItem::FromUnknown(IUnknown* object) {
  if (!object) return nullptr;
  void* self = nullptr;
  if (object->QueryInterface(caldre::com::uuid_of<CCoKItemSelf>::value, &self) != S_OK) return nullptr;
  return static_cast<CCoKItem*>(self);
}

void CCoKItem::InnerDetach() {
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (inner && m_linked.exchange(false)) {
    CComQIPtr<IKContainerLink_I> link(inner);
    if (link) link->ContainerLinkSet(nullptr, 0);
  }
  m_inner.AutoObjRelease();
}

void CCoKItem::ItemAttach(IUnknown* inner, const ContainerAnchorPtr& parent, bool stream) {
  m_stream = stream;
  m_parent = parent;
  if (inner) {
    CComPtr<IUnknown> identity;
    inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    m_inner.AutoObjAssign(identity.p);
    CComQIPtr<IKContainerLink_I> link(inner);
    bool linked = false;
    if (link && parent) {
      linked = parent->Call(
          [&](IKContainer_I* c) { return SUCCEEDED(link->ContainerLinkSet(c, stream ? 1 : 0)); }, false);
    }
    m_linked = linked;
  }
  CoXMLNode* root = PropsRootGet().Get();
  using XMLParse::NodeAttributeStringSet;
  if (stream) {
    NodeAttributeStringSet(root, u"video", u"true");
    NodeAttributeStringSet(root, u"audio", u"true");
    NodeAttributeStringSet(root, u"drop_frames", u"false");
    NodeAttributeStringSet(root, u"master", u"false");
    for (const OLECHAR* n : {u"file", u"device", u"object"}) PropsNodeGet(n);
  } else {
    for (const OLECHAR* n : {u"transition_in::type", u"transition_in::time", u"transition_out::type",
                             u"transition_out::time", u"schedule_waitstart"})
      NodeAttributeStringSet(root, n, u"");
    for (const OLECHAR* n : {u"pause_in", u"pause_out", u"stop_in", u"stop_out"})
      root->AttributeSet(n, -1, u"", false);
    for (const OLECHAR* n : {u"file", u"device", u"object", u"audio"}) PropsNodeGet(n);
  }
  UpdatePlayTime(true, false);
}

IUnknown* CCoKItem::ItemInnerGet() { return m_inner.AutoObjAddRefGet(); }

namespace {

// The pool job of an asynchronous start: the file's start, its reference let go.
DWORD WINAPI ItemPlayStartJob(LPVOID context) {
  auto* file = static_cast<IKFile*>(context);
  file->FilePlayStart();
  file->Release();
  return 0;
}

}  // namespace

HRESULT CCoKItem::ItemPlay(bool async, double seconds) {
  CComPtr<IUnknown> inner;
  inner.Attach(ItemInnerGet());
  HRESULT hr;
  if (CComQIPtr<IKFile> file(inner); file) {
    if (async) {
      IKFile* job = file.Detach();
      if (QueueUserWorkItem(ItemPlayStartJob, job, 0)) return S_OK;
      // No pool thread to be had: started here, still reported as queued.
      ItemPlayStartJob(job);
      return S_OK;
    }
    hr = seconds < 0 ? file->FilePlayStart() : file->FilePlayPause(seconds);
  } else if (CComQIPtr<IKObject> object(inner); object) {
    eKState state = eKS_Closed;
    hr = object->ObjectStateGet(&state);
    if (state == eKS_Closed || state == eKS_Error) hr = static_cast<HRESULT>(0x80040227L);
  } else {
    hr = E_NOINTERFACE;
  }
  if (hr == S_OK) UpdatePlayTime(false, false);
  return hr;
}


// --- the transition's view of the item ------------------------------------------------

bool CCoKItem::TransitionPositionGet(double* position) {
  if (!m_stream || !position) return false;
  bool found = false;
  const double value = XMLParse::NodeAttributeDoubleGet(PropsRootGet().Get(), u"trans_pos", 0.0, &found);
  if (!found) return false;
  *position = value;
  return true;
}

void CCoKItem::TransitionPositionReset(bool manual) {
  if (manual) XMLParse::NodeAttributeDoubleSet(PropsRootGet().Get(), u"trans_pos", 0.0);
  else XMLParse::NodeAttributeRemove(PropsRootGet().Get(), u"trans_pos");
}

void CCoKItem::TransitionStatisticSet(const OLECHAR* name, const OLECHAR* text) {
  if (XMLNodePtr stat = StatisticsNodeGet(u"stat")) XMLParse::NodeAttributeStringSet(stat.Get(), name, text);
}

bool CCoKItem::ExternalObjectGet() {
  return XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"external_object", false);
}

// --- the parts' hooks ------------------------------------------------------------

HRESULT CCoKItem::ItemOnStarted(HRESULT innerResult) {
  if (!m_stream) return innerResult;
  return ParentCall([&](IKContainer_I* c) { return c->ContainerFilePlayStart(this); }, innerResult);
}

void CCoKItem::ItemBeforeClose() {
  BreaksClose(0);
  if (m_linked.exchange(false)) {
    CComPtr<IKContainerLink_I> link = InnerAs<IKContainerLink_I>();
    if (link) link->ContainerLinkSet(nullptr, 0);
  }
}

HRESULT CCoKItem::ItemOnClosed(HRESULT innerResult) {
  ParentCall([&](IKContainer_I* c) { return c->ContainerFilePlayStop(this, 0); }, S_OK);
  return innerResult;
}

HRESULT CCoKItem::ItemHostFrameGet(IKFrame** frame, BSTR param) {
  return ParentCall([&](IKContainer_I* c) { return c->ContainerFileFrameGet(this, frame, param); }, E_NOTIMPL);
}

// --- play time ---------------------------------------------------------------------

int64_t CCoKItem::FrameDuration() {
  const double rate =
      m_parent ? m_parent->Call([&](IKContainer_I* c) { return c->ContainerFrameRateGet(this); }, 0.0) : 0.0;
  if (!(rate > 0) || !std::isfinite(rate)) return 0;
  int64_t d = std::llround(10000000.0 / rate);
  FrameTimeSnap(d);
  return d;
}

double CCoKItem::RangeLength(double in, double out, double duration, IUnknown* inner) {
  if (in >= out && out >= 0 && inner) {
    bool found = false;
    CComBSTR exact = PropText(inner, u"object::experimental.exact_duration", &found);
    if (found && BoolTextParse(exact)) out = duration;
  }
  const double d = static_cast<double>(FrameDuration());
  if (d > 0) {
    const double framesIn = std::floor((in * 10000000.0 + 0.003) / d);
    const double framesOut = std::floor((out * 10000000.0 - 0.003 + d) / d);
    in = framesIn * d / 10000000.0;
    out = framesOut * d / 10000000.0;
  }
  double length = out > in ? out - in : duration - in + (out < 0 ? out : 0);
  if (!(length > 0)) length = 0;
  return length;
}

int64_t CCoKItem::UpdatePlayTime(bool updatePosition, bool rangeRead) {
  if (IsCommand()) {
    CritSecGuard g(m_commandLock.Section());
    if (m_command.Length() > 0) {
      m_playTime = 0;
      return 0;
    }
    return m_playTime.load();
  }
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  CritSecGuard g(m_playLock.Section());
  m_live = false;
  double in = 0, out = 0, duration = 3600;
  if (rangeRead) FileInOutGet(&in, &out, &duration);
  if (CComQIPtr<IKProps> props(inner); props) {
    bool found = false;
    CComBSTR live = PropText(inner, u"live", &found);
    if (found && live.Length() > 0) {
      m_live = BoolTextParse(live);
    } else {
      m_live = BoolTextParse(PropText(inner, u"file::info::network"));
      m_growing = BoolTextParse(PropText(inner, u"file::info::play_while_rec"));
    }
  }
  CComQIPtr<IKFile> file(inner);
  if (!rangeRead) {
    FileInOutGet(&in, &out, &duration);
  } else if (m_live || !file) {
    XMLParse::NodeAttributeDoubleSet(PropsRootGet().Get(), u"in", in);
    XMLParse::NodeAttributeDoubleSet(PropsRootGet().Get(), u"out", out);
  }
  const double length = RangeLength(in, out, duration, inner);
  m_inPoint = Round7(in);
  m_endPoint = out > in ? Round7(out) : Round7(length);
  if (updatePosition) {
    double pos = 0;
    if (file) file->FilePosGet(&pos);
    m_innerPos = Round7(std::isfinite(pos) ? pos : 0);
    m_overallPos = OverallPosition(m_innerPos);
  }
  const int64_t playTime = m_breaksTotal.load() + Round7(length);
  m_playTime = playTime;
  double rate = 0;
  if (CComQIPtr<IKFormat> format(inner); format) {
    K_VID_PROPS vp{};
    if (SUCCEEDED(format->FormatVideoGet(eKFT_Input, &vp, nullptr, nullptr))) rate = vp.dblRate;
  }
  m_frameRate = rate;
  return playTime;
}

int64_t CCoKItem::PlayTimeCached() { return m_playTime.load(); }

int64_t CCoKItem::PlayTimeQueryNow() {
  if (!m_growing.load()) return m_playTime.load();
  double in = 0, out = 0, duration = 0;
  if (FileInOutGet(&in, &out, &duration) != S_FALSE) return m_playTime.load();
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  const int64_t playTime = m_breaksTotal.load() + Round7(RangeLength(in, out, duration, inner));
  m_playTime = playTime;
  return playTime;
}

int64_t CCoKItem::TimelinePos(int64_t position, CCoKItem* activeBreak, bool store) {
  if (IsCommand()) return m_timelineOffset.load();
  int64_t inside;
  int64_t innerPos = position;
  CComPtr<IKItem> active = BreakActiveGet();
  if (activeBreak && active && FromUnknown(active) == activeBreak) {
    inside = activeBreak->TimelinePos(position, nullptr, store);
    innerPos = activeBreak->BreakKeyGet();
  } else {
    inside = OverallPosition(position);
  }
  if (store) {
    CritSecGuard g(m_playLock.Section());
    m_innerPos = innerPos;
    m_overallPos = inside;
  }
  return m_timelineOffset.load() + inside;
}

// --- IKItem ---------------------------------------------------------------------------

STDMETHODIMP CCoKItem::ItemTypeGet(eKItemType* _peType) {
  if (!_peType) return E_POINTER;
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (!inner) *_peType = eKPIT_Command;
  else if (CComQIPtr<IKDevice>(inner)) *_peType = eKPIT_Live;
  else if (CComQIPtr<IKPlaylist>(inner)) *_peType = eKPIT_Playlist;
  else *_peType = eKPIT_File;
  return S_OK;
}

STDMETHODIMP CCoKItem::ItemStartTimeSet(const K_DATETIME* _pStart, eKStartType _eStartType) {
  if (_pStart && _eStartType == eKST_Specified) {
    const int64_t t = DateTimeToFileTime(*_pStart);
    if (t < 0) return E_INVALIDARG;  // no calendar holds the record
    m_startTime = t;
  }
  m_startType = _eStartType;
  return ParentCall([&](IKContainer_I* c) { return c->ContainerItemStartTimeSet(this); }, S_OK);
}

STDMETHODIMP CCoKItem::ItemTimesGet(K_DATETIME* _pStart, K_DATETIME* _pStop, eKStartType* _peStartType) {
  if (_peStartType) *_peStartType = m_startType.load();
  const int64_t start = m_startTime.load();
  if (_pStart) *_pStart = DateTimeFromFileTime(start);
  if (_pStop) *_pStop = DateTimeFromFileTime(start + PlayTimeQueryNow());
  return S_OK;
}

STDMETHODIMP CCoKItem::ItemPlayTimeGet(DOUBLE* _pdblPlayTime) {
  if (!_pdblPlayTime) return E_POINTER;
  *_pdblPlayTime = static_cast<double>(PlayTimeQueryNow()) / 10000000.0;
  return S_OK;
}

void CCoKItem::CommandCopy(CComBSTR& command, CComBSTR& param, CComPtr<IUnknown>& target) {
  CritSecGuard g(m_commandLock.Section());
  command = m_command;
  param = m_param;
  target = m_target;
}

void CCoKItem::CommandSetRaw(const OLECHAR* command, const OLECHAR* param) {
  CritSecGuard g(m_commandLock.Section());
  m_command = command;
  m_param = param;
}

STDMETHODIMP CCoKItem::ItemCommandSet(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget) {
  if (!IsCommand()) return kItemNotCommand;
  {
    CritSecGuard g(m_commandLock.Section());
    m_command = _bsCommand;
    m_target = _pTarget;
    CoXMLNode* root = PropsRootGet().Get();
    SynchroGuard guard(PropsLock(), true, "ItemCommandSet");
    if (_bsParams && wcschr(_bsParams, u'=')) {
      m_param.Empty();
      XMLParse::NodeAttributesParse(root, _bsParams, nullptr, false, eKUT_Update, false);
    } else {
      m_param = _bsParams;
      root->NodeAttributesRemove(nullptr, nullptr);
      root->NodeChildrenRemove(nullptr, nullptr);
    }
  }
  UpdatePlayTime(false, false);
  ChangedNotify();
  return S_OK;
}

STDMETHODIMP CCoKItem::ItemCommandGet(BSTR* _pbsCommand, BSTR* _pbsParams, IUnknown** _ppTarget) {
  if (!IsCommand()) return kItemNotCommand;
  CComBSTR command, param;
  CComPtr<IUnknown> target;
  CommandCopy(command, param, target);
  if (param.Length() == 0) {
    SynchroGuard guard(PropsLock(), false, "ItemCommandGet");
    param.Empty();
    XMLParse::NodeSaveText(PropsRootGet().Get(), &param);
  }
  if (_pbsCommand) *_pbsCommand = command.Detach();
  if (_pbsParams) *_pbsParams = param.Detach();
  if (_ppTarget) *_ppTarget = target.Detach();
  return S_OK;
}

STDMETHODIMP CCoKItem::ItemInnerGet(IUnknown** _ppInner) {
  if (!_ppInner) return E_POINTER;
  *_ppInner = m_inner.AutoObjAddRefGet();
  return *_ppInner ? S_OK : E_NOINTERFACE;
}

STDMETHODIMP CCoKItem::ItemCommandExecute(IUnknown* _pSource) {
  if (!IsCommand()) return kItemNotCommand;
  // Copies taken under the command lock; the receiver runs outside it, so
  // a command that reaches back into this item (or sets a new command)
  // does not wait on its own lock.
  CComBSTR command, param;
  CComPtr<IUnknown> target;
  CommandCopy(command, param, target);
  if (command.Length() == 0) return kItemNotCommand;
  if (param.Length() == 0) {
    SynchroGuard guard(PropsLock(), false, "ItemCommandExecute");
    param.Empty();
    XMLParse::NodeSaveText(PropsRootGet().Get(), &param);
  }
  const bool toTarget = XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"target", false);
  CComQIPtr<IKObject> sourceObject(_pSource);
  auto viaParent = [&](IUnknown* object) -> HRESULT {
    return ParentCall(
        [&](IKContainer_I* c) {
          CComQIPtr<IKObject> parent(c);
          return parent ? parent->ObjectCommandExecute(command, param, object, nullptr) : E_NOINTERFACE;
        },
        E_NOINTERFACE);
  };
  if (toTarget) {
    if (sourceObject) return sourceObject->ObjectCommandExecute(command, param, target, nullptr);
    return viaParent(target);
  }
  if (target) {
    CComQIPtr<IKObject> receiver(target);
    if (!receiver) return E_NOINTERFACE;
    return receiver->ObjectCommandExecute(command, param, _pSource, nullptr);
  }
  if (sourceObject) return sourceObject->ObjectCommandExecute(command, param, nullptr, nullptr);
  return viaParent(nullptr);
}

STDMETHODIMP CCoKItem::ItemPosGet(DOUBLE* _pdblPos, INT* _pnIndex) {
  if (_pdblPos) *_pdblPos = static_cast<double>(m_timelineOffset.load()) / 10000000.0;
  if (_pnIndex) *_pnIndex = m_index.load();
  return S_OK;
}

HRESULT CCoKItem::ChangedNotify() {
  BreaksRecalc(nullptr);
  if (CComPtr<IKContainer_I> inner = InnerAs<IKContainer_I>(); inner)
    return inner->ContainerItemStartTimeSet(this);
  return ParentCall([&](IKContainer_I* c) { return c->ContainerItemStartTimeSet(this); }, E_NOINTERFACE);
}

// --- IKFile ------------------------------------------------------------------------------

#define ITEM_FILE_FWD(call)                           \
  do {                                                \
    CComPtr<IKFile> file = InnerAs<IKFile>();         \
    return file ? file->call : E_NOINTERFACE;         \
  } while (0)

STDMETHODIMP CCoKItem::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  if (_bsFileName && SysStringLen(_bsFileName) != wcslen(_bsFileName)) return E_INVALIDARG;
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (!inner) return E_NOINTERFACE;
  HRESULT hr;
  if (CComQIPtr<IKFile> file(inner); file) {
    hr = file->FileNameSet(_bsFileName, _bsParams);
  } else {
    CComQIPtr<IKObject> object(inner);
    if (!object) return E_NOINTERFACE;
    hr = object->ObjectNameSet(_bsFileName);
    if (SUCCEEDED(hr) && _bsParams && *_bsParams) {
      SynchroGuard guard(PropsLock(), true, "FileNameSet");
      XMLParse::NodeAttributesParse(PropsRootGet().Get(), _bsParams, nullptr, false, eKUT_Update, true);
    }
  }
  if (SUCCEEDED(hr)) {
    UpdatePlayTime(false, false);
    ChangedNotify();
  }
  return hr;
}

STDMETHODIMP CCoKItem::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (CComQIPtr<IKFile> file(inner); file) return file->FileNameGet(_pbsFileName);
  if (CComQIPtr<IKObject> object(inner); object) return object->ObjectNameGet(_pbsFileName);
  return E_NOINTERFACE;
}

STDMETHODIMP CCoKItem::FileInOutSet(DOUBLE _dblIn, DOUBLE _dblOut) {
  if (!std::isfinite(_dblIn) || !std::isfinite(_dblOut)) return E_INVALIDARG;
  CComPtr<IKFile> file = InnerAs<IKFile>();
  HRESULT hr = S_OK;
  if (file && !m_live.load()) {
    hr = file->FileInOutSet(_dblIn, _dblOut);
  } else {
    XMLParse::NodeAttributeDoubleSet(PropsRootGet().Get(), u"in", _dblIn);
    XMLParse::NodeAttributeDoubleSet(PropsRootGet().Get(), u"out", _dblOut);
  }
  if (SUCCEEDED(hr)) {
    UpdatePlayTime(false, false);
    ChangedNotify();
  }
  return hr;
}

STDMETHODIMP CCoKItem::FileInOutGet(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) {
  CComPtr<IKFile> file = InnerAs<IKFile>();
  if (file && !m_live.load()) return file->FileInOutGet(_pdblIn, _pdblOut, _pdblDuration);
  CoXMLNode* root = PropsRootGet().Get();
  if (_pdblIn) *_pdblIn = XMLParse::NodeAttributeDoubleGet(root, u"in", 0);
  if (_pdblOut) *_pdblOut = XMLParse::NodeAttributeDoubleGet(root, u"out", 0);
  if (_pdblDuration) *_pdblDuration = XMLParse::NodeAttributeDoubleGet(root, u"duration", 3600);
  return S_OK;
}

STDMETHODIMP CCoKItem::FilePosSet(DOUBLE _dblPos, DOUBLE _dblPreroll) {
  if (!std::isfinite(_dblPos) || !std::isfinite(_dblPreroll)) return E_INVALIDARG;
  const HRESULT hr =
      ParentCall([&](IKContainer_I* c) { return c->ContainerFilePosSet(this, _dblPos, _dblPreroll); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  // The item's own time line: the position counts the breaks played
  // before it (as FilePosGet reports it); the inner object is sought to the
  // matching place of its content. A negative position keeps its meaning
  // for the inner object (reverse play from the out point).
  CComPtr<IKFile> file = InnerAs<IKFile>();
  if (!file) return E_NOINTERFACE;
  if (_dblPos < 0) return file->FilePosSet(_dblPos, _dblPreroll);
  return file->FilePosSet(static_cast<double>(InnerPosition(Round7(_dblPos))) / 10000000.0, _dblPreroll);
}

STDMETHODIMP CCoKItem::FilePosGet(DOUBLE* _pdblPos) {
  if (!_pdblPos) return E_POINTER;
  CComPtr<IKFile> file = InnerAs<IKFile>();
  if (!file) return E_NOINTERFACE;
  double pos = 0;
  const HRESULT hr = file->FilePosGet(&pos);
  if (FAILED(hr)) return hr;
  *_pdblPos = static_cast<double>(OverallPosition(Round7(pos))) / 10000000.0;
  return hr;
}

STDMETHODIMP CCoKItem::FilePlayStart() {
  const HRESULT hr = ParentCall([&](IKContainer_I* c) { return c->ContainerFilePlayStart(this); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  ITEM_FILE_FWD(FilePlayStart());
}

STDMETHODIMP CCoKItem::FilePlayPause(DOUBLE _dblTime) {
  if (!std::isfinite(_dblTime)) return E_INVALIDARG;
  const HRESULT hr =
      ParentCall([&](IKContainer_I* c) { return c->ContainerFilePlayPause(this, _dblTime); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  ITEM_FILE_FWD(FilePlayPause(_dblTime));
}

STDMETHODIMP CCoKItem::FilePlayStop(DOUBLE _dblTime) {
  const HRESULT hr =
      ParentCall([&](IKContainer_I* c) { return c->ContainerFilePlayStop(this, _dblTime); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  ITEM_FILE_FWD(FilePlayStop(_dblTime));
}

STDMETHODIMP CCoKItem::FileStateGet(eKState* _peState, DOUBLE* _pdblTimeRemaining) {
  const HRESULT hr = ParentCall(
      [&](IKContainer_I* c) { return c->ContainerFileStateGet(this, _peState, _pdblTimeRemaining); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (CComQIPtr<IKFile> file(inner); file) return file->FileStateGet(_peState, _pdblTimeRemaining);
  if (CComQIPtr<IKObject> object(inner); object) {
    if (_pdblTimeRemaining) *_pdblTimeRemaining = 0;
    return object->ObjectStateGet(_peState);
  }
  return E_NOINTERFACE;
}

STDMETHODIMP CCoKItem::FileRateSet(DOUBLE _dblRate) {
  if (!std::isfinite(_dblRate)) return E_INVALIDARG;
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (!inner || CComQIPtr<IKDevice>(inner)) return kItemNotHere;
  m_rate = _dblRate;
  const HRESULT hr =
      ParentCall([&](IKContainer_I* c) { return c->ContainerFileRateSet(this, _dblRate); }, kItemNotHandled);
  if (hr != kItemNotHandled) return hr;
  CComQIPtr<IKFile> file(inner);
  return file ? file->FileRateSet(_dblRate) : S_OK;
}

STDMETHODIMP CCoKItem::FileRateGet(DOUBLE* _pdblRate) {
  if (!_pdblRate) return E_POINTER;
  *_pdblRate = m_rate.load();
  return S_OK;
}

STDMETHODIMP CCoKItem::FileFrameGet(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) {
  CComPtr<IUnknown> inner;
  inner.Attach(m_inner.AutoObjAddRefGet());
  if (CComQIPtr<IKFile> file(inner); file) return file->FileFrameGet(_dblPos, _dblPreroll, _ppFrame);
  if (CComQIPtr<IKObject> object(inner); object)
    return object->ObjectFrameGet(_ppFrame, CComBSTR(u"pixel_format=ARGB32"));
  return E_NOINTERFACE;
}

STDMETHODIMP CCoKItem::FileInOutSetTC(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) {
  CComPtr<IKFile> file = InnerAs<IKFile>();
  if (!file) return E_NOINTERFACE;
  const HRESULT hr = file->FileInOutSetTC(_pIn, _pOut);
  if (SUCCEEDED(hr)) {
    UpdatePlayTime(false, false);
    ChangedNotify();
  }
  return hr;
}

STDMETHODIMP CCoKItem::FileInOutGetTC(K_TIMECODE* _pIn, K_TIMECODE* _pOut, INT* _pbOutGiven) {
  ITEM_FILE_FWD(FileInOutGetTC(_pIn, _pOut, _pbOutGiven));
}
STDMETHODIMP CCoKItem::FilePosSetTC(const K_TIMECODE* _pPos) { ITEM_FILE_FWD(FilePosSetTC(_pPos)); }
// The item's own position (with the breaks before it) counted at the
// input frame rate the item knows (no start timecode, no drop frame: the
// item has neither); the inner object's timecode while the rate is unknown.
STDMETHODIMP CCoKItem::FilePosGetTC(K_TIMECODE* _pPos) {
  const double rate = m_frameRate.load();
  if (!(rate > 0) || !std::isfinite(rate)) ITEM_FILE_FWD(FilePosGetTC(_pPos));
  if (!_pPos) return E_POINTER;
  double pos = 0;
  const HRESULT hr = FilePosGet(&pos);
  if (FAILED(hr)) return hr;
  *_pPos = FramesToTimecode(static_cast<int64_t>(std::trunc((pos + 0.01) * rate)), rate, false);
  return hr;
}
STDMETHODIMP CCoKItem::FileFrameGetByTC(const K_TIMECODE* _pPos, IKFrame** _ppFrame) {
  ITEM_FILE_FWD(FileFrameGetByTC(_pPos, _ppFrame));
}

// --- IKContainer_I: the container of the breaks -------------------------------------------

STDMETHODIMP CCoKItem::ContainerItemStartTimeSet(IKItem* _pItem) {
  BreaksUpdate(FromUnknown(_pItem));
  UpdatePlayTime(false, false);
  return ParentCall([&](IKContainer_I* c) { return c->ContainerItemStartTimeSet(this); }, S_OK);
}
STDMETHODIMP CCoKItem::ContainerFilePosSet(IKItem*, DOUBLE, DOUBLE) { return kItemNotHere; }
STDMETHODIMP CCoKItem::ContainerFileRateSet(IKItem*, DOUBLE) { return kItemNotHere; }
STDMETHODIMP CCoKItem::ContainerFilePlayStart(IKItem*) { return kItemNotHere; }
STDMETHODIMP CCoKItem::ContainerFilePlayPause(IKItem*, DOUBLE) { return kItemNotHere; }
STDMETHODIMP CCoKItem::ContainerFilePlayStop(IKItem*, DOUBLE) { return kItemNotHere; }
STDMETHODIMP CCoKItem::ContainerFileStateGet(IKItem*, eKState*, DOUBLE*) { return kItemNotHandled; }
STDMETHODIMP CCoKItem::ContainerFileFrameGet(IKItem*, IKFrame**, BSTR) { return E_NOTIMPL; }
STDMETHODIMP_(DOUBLE) CCoKItem::ContainerFrameRateGet(IKItem*) {
  return m_parent ? m_parent->Call([&](IKContainer_I* c) { return c->ContainerFrameRateGet(this); }, 0.0) : 0.0;
}

// --- persistence hooks ---------------------------------------------------------------------

HRESULT CCoKItem::ObjectConfigSave(const OLECHAR*, CoXMLNode* target, const OLECHAR*, CoXMLNode* param) {
  XMLNodePtr save(u"save", nullptr, nullptr);
  XMLNodePtr entry;
  const HRESULT hr = ItemXmlWrite(this, save.Get(), param, &entry);
  if (FAILED(hr)) return hr;
  if (entry && target) entry->NodeCopyTo(target, true, eKUT_ClearDest, nullptr);
  return S_OK;
}

HRESULT CCoKItem::ObjectConfigLoad(const OLECHAR*, CoXMLNode* loaded, const OLECHAR*, CoXMLNode* param) {
  return ItemXmlRead(this, loaded, param, 0);
}

// --- the module's functions -------------------------------------------------------------------

HRESULT StreamItemCreate(IUnknown* inner, const ContainerAnchorPtr& owner, IKItem** out, int stream) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CCoKItem>* object = nullptr;
  try {
    object = new CComObject<CCoKItem>();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = AtlConstructObject(object);
  if (FAILED(hr)) {
    delete object;
    return hr;
  }
  object->AddRef();
  object->ItemAttach(inner, owner, stream != 0);
  object->UpdatePlayTime(true, false);
  *out = static_cast<IKItem*>(object);
  return S_OK;
}

HRESULT ItemClose(IKItem* item, const OLECHAR*, int flag) {
  CCoKItem* self = CCoKItem::FromUnknown(item);
  if (!self) return E_INVALIDARG;
  self->TransitionStop();
  self->BreaksClose(flag);
  if (self->ExternalObjectGet()) {
    self->InnerDetach();
    return S_OK;
  }
  CComPtr<IUnknown> inner;
  inner.Attach(self->ItemInnerGet());
  if (!inner) return S_FALSE;
  CComQIPtr<IKProps> props(inner);
  const bool playlist = flag && CComQIPtr<IKPlaylist>(inner);
  CComBSTR receiver;
  if (playlist && props) {
    props->PropsGet(CComBSTR(u"internal_receiver"), &receiver);
    props->PropsSet(CComBSTR(u"internal_receiver"), CComBSTR(u"false"));
  }
  CComQIPtr<IKObject> object(inner);
  const HRESULT hr = object ? object->ObjectClose() : E_NOINTERFACE;
  if (playlist && props) props->PropsSet(CComBSTR(u"internal_receiver"), receiver ? receiver : CComBSTR(u""));
  return hr;
}

int64_t PlayTimeQuery(IKItem* item) {
  CCoKItem* self = CCoKItem::FromUnknown(item);
  return self ? self->PlayTimeQueryNow() : 0;
}

bool ItemInnerIsDevice(IKItem* item) {
  CComPtr<IUnknown> inner;
  return item && SUCCEEDED(item->ItemInnerGet(&inner)) && CComQIPtr<IKDevice>(inner);
}

bool ItemInnerIsPlaylist(IKItem* item) {
  CComPtr<IUnknown> inner;
  return item && SUCCEEDED(item->ItemInnerGet(&inner)) && CComQIPtr<IKPlaylist>(inner);
}

bool ItemSameInner(IUnknown* a, IUnknown* b) {
  CComQIPtr<IKItem> ia(a), ib(b);
  if (!ia || !ib) return false;
  CComPtr<IUnknown> x, y;
  ia->ItemInnerGet(&x);
  ib->ItemInnerGet(&y);
  return x && x.p == y.p;
}

int64_t ItemTimelinePos(IKItem* item, int64_t position, IKItem* activeBreak, bool store) {
  CCoKItem* self = CCoKItem::FromUnknown(item);
  return self ? self->TimelinePos(position, CCoKItem::FromUnknown(activeBreak), store) : 0;
}
