// The breaks of an item: other items that play inside it at given places.
// The map is keyed by the place inside the item's own content (100 ns);
// the breaks total counts the breaks placed by position. Breaks hold their
// item only through its anchor, so the map's references are the only ones
// between the two.
#include <cmath>
#include <vector>

#include <object/usage.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>

#include "kitem.h"
#include "sources/filesource.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

inline int64_t Round7(double seconds) { return std::llround(seconds * 10000000.0); }

// Playlist text or a playlist file by its extension.
bool PlaylistPathDetect(const OLECHAR* path) {
  if (!path || !*path) return false;
  if (wcschr(path, u'<') && wcschr(path, u'>')) return true;
  const OLECHAR* ext = PathExtensionFind(path);
  return _wcsicmp(ext, u".kpl") == 0 || _wcsicmp(ext, u".k-list") == 0;
}

}  // namespace

// --- the key rule ------------------------------------------------------------------

CCoKItem::BreakRange CCoKItem::BreakRangeRead() {
  BreakRange r;
  FileInOutGet(&r.in, &r.out, &r.duration);
  r.relative = XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"relative-breaks", true);
  return r;
}

int64_t CCoKItem::KeyFor(const BreakRange& r, double position) {
  double lower = 0, upper = r.duration;
  if (r.relative) {
    lower = r.in;
    upper = r.out > r.in ? r.out : r.duration;
  }
  const double base = position >= 0 ? lower : upper;
  int64_t key = Round7(base + position);
  const int64_t lo = Round7(lower), hi = Round7(upper);
  if (key > hi) key = hi;
  if (key < lo) key = lo;
  return key;
}

// --- recalculation -------------------------------------------------------------------

HRESULT CCoKItem::BreaksRecalcLocked(const BreakRange& range, CCoKItem* from) {
  if (from) {
    bool found = false;
    for (auto& [key, item] : m_breaks)
      if (item == from) found = true;
    if (!found) return S_FALSE;
  }
  m_recalculated = true;
  if (!from) {
    std::vector<std::pair<int64_t, CComPtr<CCoKItem>>> moved;
    for (auto it = m_breaks.begin(); it != m_breaks.end();) {
      const int64_t expected = KeyFor(range, it->second->BreakPosGet());
      if (std::llabs(expected - it->first) > 1000) {
        moved.emplace_back(expected, it->second);
        it = m_breaks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, item] : moved) {
      int64_t k = key < 0 ? 0 : key;
      while (m_breaks.count(k)) ++k;
      m_breaks.emplace(k, item);
    }
  }
  const int64_t inPoint = Round7(range.in);
  int64_t total = 0;
  int index = 0;
  bool before = from != nullptr;
  for (auto& [key, item] : m_breaks) {
    if (item == from) before = false;
    item->m_index = index++;
    const bool byPosition = item->StartTypeGet() != eKST_Specified;
    if (!before) item->UpdatePlayTime(true, false);
    if (byPosition) {
      if (!before) {
        const int64_t offset = key + total - inPoint;
        item->m_timelineOffset = offset;
        item->m_startTime = offset;
      }
      item->m_breakKey = key;
      total += item->PlayTimeCached();
    }
  }
  m_breaksTotal = total;
  return S_OK;
}

HRESULT CCoKItem::BreaksRecalc(CCoKItem* from) {
  const BreakRange range = BreakRangeRead();
  CritSecGuard g(m_breaksLock.Section());
  return BreaksRecalcLocked(range, from);
}

void CCoKItem::BreaksFollowUp() {
  UpdatePlayTime(false, false);
  ParentCall([&](IKContainer_I* c) { return c->ContainerItemStartTimeSet(this); }, S_OK);
}

HRESULT CCoKItem::BreaksUpdate(CCoKItem* from) {
  const HRESULT hr = BreaksRecalc(from);
  // The item's own part, after the breaks lock (the parent takes its own).
  if (hr == S_OK) BreaksFollowUp();
  return hr;
}

void CCoKItem::BreakInsert(CCoKItem* item, double position, eKStartType kind, int64_t startTime) {
  item->BreakKindSet(position, kind, startTime);
  const BreakRange range = BreakRangeRead();
  const int64_t wanted = KeyFor(range, kind == eKST_Specified ? 0 : position);
  {
    CritSecGuard g(m_breaksLock.Section());
    int64_t key = wanted;
    while (m_breaks.count(key)) ++key;
    m_breaks.emplace(key, item);
    item->m_breakKey = key;
    BreaksRecalcLocked(range, item);
  }
  BreaksFollowUp();
}

// --- IKBreaks ----------------------------------------------------------------------------

STDMETHODIMP CCoKItem::BreaksGetCount(INT* _pnCount, DOUBLE* _pdblTotalDuration) {
  CritSecGuard g(m_breaksLock.Section());
  if (_pnCount) *_pnCount = static_cast<INT>(m_breaks.size());
  if (_pdblTotalDuration) *_pdblTotalDuration = static_cast<double>(m_breaksTotal.load()) / 10000000.0;
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksGetByIndex(INT _nIndex, DOUBLE* _pdblBreakTime, BSTR* _pbsPath, IKItem** _ppBreak) {
  CComPtr<CCoKItem> item;
  {
    CritSecGuard g(m_breaksLock.Section());
    const int count = static_cast<int>(m_breaks.size());
    const int index = _nIndex < 0 ? _nIndex + count : _nIndex;
    if (index < 0 || index >= count) return kItemBadIndex;
    item = std::next(m_breaks.begin(), index)->second;
  }
  if (_pdblBreakTime) *_pdblBreakTime = item->BreakPosGet();
  if (_pbsPath) {
    *_pbsPath = nullptr;
    if (item->IsCommand()) {
      CComBSTR command, param;
      CComPtr<IUnknown> target;
      item->CommandCopy(command, param, target);
      *_pbsPath = command.Detach();
    } else {
      item->FileNameGet(_pbsPath);
    }
  }
  if (_ppBreak) {
    *_ppBreak = static_cast<IKItem*>(item.p);
    item.Detach();
  }
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksAdd(DOUBLE _dblTime, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams,
                                 IKItem** _ppBreak) {
  if (!std::isfinite(_dblTime)) return E_INVALIDARG;
  if (_bsPath && SysStringLen(_bsPath) != wcslen(_bsPath)) return E_INVALIDARG;
  CComPtr<IUnknown> inner;
  if (_pExternOrRef) _pExternOrRef->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner));
  if (_bsPath && *_bsPath) {
    const OLECHAR* ext = PathExtensionFind(_bsPath);
    UsageEventPost(u"addbreak", nullptr, u"Feature", *ext ? ext : _bsPath, nullptr, false);
  } else if (inner) {
    UsageEventPost(u"addbreak", nullptr, u"Feature", u"external", nullptr, false);
  }
  XMLNodePtr param(u"param", nullptr, nullptr);
  if (_bsParams) XMLParse::NodeAttributesParse(param.Get(), _bsParams, nullptr, false, eKUT_Update, false);
  const bool copy = XMLParse::NodeAttributeHave(param.Get(), u"copy");
  const bool live = XMLParse::NodeAttributeHave(param.Get(), u"live");
  const bool playlist = XMLParse::NodeAttributeHave(param.Get(), u"playlist");
  CComBSTR copied;
  if (copy && inner) {
    CComQIPtr<IKPersist> persist(inner);
    if (persist && SUCCEEDED(persist->PersistSaveToString(nullptr, &copied, nullptr))) inner.Release();
  }
  HRESULT hr = S_OK;
  if (!inner) {
    if (live) {
      CComPtr<IKObject> object;
      hr = ObjectCreateInstance(&object, CLSID_KLive);
      if (FAILED(hr)) return hr;
      if (copied) {
        CComQIPtr<IKPersist> persist(object);
        hr = persist ? persist->PersistLoad(nullptr, copied, nullptr) : E_NOINTERFACE;
      } else {
        hr = object->ObjectNameSet(_bsPath);
      }
      if (FAILED(hr)) return hr;
      inner = object;
    } else if (playlist || PlaylistPathDetect(_bsPath)) {
      CComPtr<IKObject> object;
      hr = ObjectCreateInstance(&object, CLSID_KPlaylist);
      if (FAILED(hr)) return hr;
      CComQIPtr<IKPlaylist> list(object);
      if (!list) return E_UNEXPECTED;
      if (copied) {
        CComQIPtr<IKPersist> persist(object);
        hr = persist ? persist->PersistLoad(nullptr, copied, nullptr) : E_NOINTERFACE;
        if (FAILED(hr)) return hr;
      } else if (_bsPath && *_bsPath) {
        hr = list->PlaylistAdd(nullptr, _bsPath, nullptr, nullptr, nullptr);
        if (FAILED(hr)) return hr;
        INT count = 0;
        list->PlaylistGetCount(&count, nullptr);
        if (count < 1) return kItemEmptyList;
      }
      inner = object;
    } else {
      CComPtr<IKFile> file;
      hr = FileSourceCreate(&file, 0);
      if (FAILED(hr)) return hr;
      if (!file) return E_UNEXPECTED;
      if (copied) {
        CComQIPtr<IKPersist> persist(file);
        hr = persist ? persist->PersistLoad(nullptr, copied, nullptr) : E_NOINTERFACE;
      } else {
        hr = file->FileNameSet(_bsPath, _bsParams);
      }
      if (FAILED(hr)) return hr;
      hr = file->FilePlayStart();
      if (FAILED(hr)) return hr;
      inner = file;
    }
  }
  CComPtr<IKItem> made;
  hr = StreamItemCreate(inner, m_anchor, &made, 0);
  if (FAILED(hr)) return hr;
  CCoKItem* item = FromUnknown(made);
  BreakInsert(item, _dblTime, eKST_Off, 0);
  BreakRelease(item, 0);
  if (_ppBreak) *_ppBreak = made.Detach();
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksCommandAdd(DOUBLE _dblTime, BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget,
                                        IKItem** _ppBreak) {
  if (!_bsCommand || !*_bsCommand) return E_INVALIDARG;
  if (!std::isfinite(_dblTime)) return E_INVALIDARG;
  UsageEventPost(u"breakaddcmd", nullptr, u"Feature", _bsCommand, nullptr, false);
  CComPtr<IKItem> made;
  HRESULT hr = StreamItemCreate(nullptr, m_anchor, &made, 0);
  if (FAILED(hr)) return hr;
  CCoKItem* item = FromUnknown(made);
  item->BreakKindSet(_dblTime, eKST_Off, 0);
  hr = made->ItemCommandSet(_bsCommand, _bsParams, _pTarget);
  if (FAILED(hr)) return hr;
  BreakInsert(item, _dblTime, eKST_Off, 0);
  if (_ppBreak) *_ppBreak = made.Detach();
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksRemove(IKItem* _pBreak) {
  CCoKItem* target = FromUnknown(_pBreak);
  const BreakRange range = BreakRangeRead();
  CComPtr<CCoKItem> removed, formerPending;
  {
    CritSecGuard g(m_breaksLock.Section());
    if (m_breaks.empty()) return kItemNoBreaks;
    if (target && m_current == target) return kItemBreakBusy;
    auto it = m_breaks.begin();
    for (; it != m_breaks.end(); ++it)
      if (it->second == target) break;
    if (!target || it == m_breaks.end()) return kItemNotFound;
    removed = it->second;
    it = m_breaks.erase(it);
    if (m_pending.p == removed.p) formerPending.Attach(m_pending.Detach());
    BreaksRecalcLocked(range, it == m_breaks.end() ? nullptr : it->second.p);
  }
  BreaksFollowUp();
  BreakRelease(removed, 1);
  if (formerPending && formerPending.p != removed.p) BreakRelease(formerPending, 0);
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksRemoveByIndex(INT _nIndex, INT _nExtra) {
  const BreakRange range = BreakRangeRead();
  std::vector<CComPtr<CCoKItem>> removed;
  CComPtr<CCoKItem> formerPending;
  {
    CritSecGuard g(m_breaksLock.Section());
    const int64_t count = static_cast<int64_t>(m_breaks.size());
    if (count == 0) return kItemNoBreaks;
    int64_t index = _nIndex;
    if ((index < 0 ? -index : index) >= count) return kItemBadIndex;
    if (index < 0) index += count;
    int64_t lo = _nExtra >= 0 ? index : index + _nExtra;
    int64_t hi = _nExtra >= 0 ? index + _nExtra : index;
    if (lo < 0) lo = 0;
    if (hi > count - 1) hi = count - 1;
    int64_t i = 0;
    for (auto it = m_breaks.begin(); it != m_breaks.end(); ++i) {
      if (i >= lo && i <= hi && it->second.p != m_current.p) {
        if (m_pending.p == it->second.p) formerPending.Attach(m_pending.Detach());
        removed.push_back(it->second);
        it = m_breaks.erase(it);
      } else {
        ++it;
      }
    }
    BreaksRecalcLocked(range, nullptr);
  }
  BreaksFollowUp();
  for (auto& item : removed) BreakRelease(item, 1);
  if (formerPending) BreakRelease(formerPending, 0);
  return S_OK;
}

STDMETHODIMP CCoKItem::BreaksTimeSet(INT _nIndex, DOUBLE _dblTime) {
  if (!std::isfinite(_dblTime)) return E_INVALIDARG;
  const BreakRange range = BreakRangeRead();
  {
    CritSecGuard g(m_breaksLock.Section());
    const int count = static_cast<int>(m_breaks.size());
    const int index = _nIndex < 0 ? _nIndex + count : _nIndex;
    if (index < 0 || index >= count) return kItemBadIndex;
    auto it = std::next(m_breaks.begin(), index);
    CComPtr<CCoKItem> item = it->second;
    m_breaks.erase(it);
    item->m_breakPos = _dblTime;
    int64_t key = KeyFor(range, item->StartTypeGet() == eKST_Specified ? 0 : _dblTime);
    while (m_breaks.count(key)) ++key;
    m_breaks.emplace(key, item);
    item->m_breakKey = key;
    BreaksRecalcLocked(range, nullptr);
  }
  BreaksFollowUp();
  return S_OK;
}

// --- the internal operations ----------------------------------------------------------------

HRESULT CCoKItem::BreaksCurrentGet(double* position, double* breakTime, int* index, IKItem** current) {
  CComPtr<CCoKItem> now;
  int before = 0;
  {
    CritSecGuard g(m_breaksLock.Section());
    if (m_current) {
      now = m_current;
      for (auto& [key, item] : m_breaks) {
        if (item.p == now.p) break;
        ++before;
      }
    }
  }
  if (now) {
    double inside = 0;
    now->BreaksCurrentGet(&inside, nullptr, nullptr, nullptr);
    if (position) *position = static_cast<double>(now->m_timelineOffset.load()) / 10000000.0 + inside;
    if (breakTime) *breakTime = now->BreakPosGet();
    if (index) *index = before;
    if (current) *current = static_cast<IKItem*>(now.Detach());
    return S_OK;
  }
  double pos = 0;
  if (CComPtr<IKFile> file = InnerAs<IKFile>(); file) file->FilePosGet(&pos);
  if (position) *position = static_cast<double>(OverallPosition(Round7(std::isfinite(pos) ? pos : 0))) / 10000000.0;
  if (breakTime) *breakTime = 0;
  if (index) *index = -1;
  if (current) *current = nullptr;
  return S_OK;
}

void CCoKItem::BreaksClose(int reason) {
  std::vector<CComPtr<CCoKItem>> snapshot;
  {
    CritSecGuard g(m_breaksLock.Section());
    for (auto& [key, item] : m_breaks) snapshot.push_back(item);
  }
  for (auto& item : snapshot) ItemClose(item, u"Breaks_Close", reason);
  CritSecGuard g(m_breaksLock.Section());
  m_positionMarker = INT64_MIN;
}

void CCoKItem::BreakCurrentSet(CCoKItem* item) {
  CComPtr<CCoKItem> old;
  CritSecGuard g(m_breaksLock.Section());
  old.Attach(m_current.Detach());
  m_current = item;
}

void CCoKItem::BreakPendingSet(CCoKItem* item) {
  CComPtr<CCoKItem> old;
  CritSecGuard g(m_breaksLock.Section());
  old.Attach(m_pending.Detach());
  m_pending = item;
}

CComPtr<IKItem> CCoKItem::BreakActiveGet() {
  if (IsCommand()) return CComPtr<IKItem>(static_cast<IKItem*>(this));
  CritSecGuard g(m_breaksLock.Section());
  if (m_current && !m_current->IsCommand()) return CComPtr<IKItem>(static_cast<IKItem*>(m_current.p));
  return {};
}

int64_t CCoKItem::OverallPosition(int64_t position) {
  int64_t sum = 0;
  {
    CritSecGuard g(m_breaksLock.Section());
    for (auto& [key, item] : m_breaks) {
      if (key >= position) break;
      sum += item->PlayTimeCached();
    }
  }
  const int64_t overall = position + sum - m_inPoint.load();
  return overall < 0 ? 0 : overall;
}

int64_t CCoKItem::InnerPosition(int64_t overall) {
  const int64_t in = m_inPoint.load();
  int64_t sum = 0;
  {
    CritSecGuard g(m_breaksLock.Section());
    for (auto& [key, item] : m_breaks) {
      const int64_t start = key + sum - in;  // where the break begins on the item's time line
      if (overall < start) break;
      const int64_t length = item->PlayTimeCached();
      if (overall < start + length) return key;  // inside the break: the content resumes at its place
      sum += length;
    }
  }
  return overall - sum + in;
}

void CCoKItem::BreakRelease(CCoKItem* item, int flag) {
  if (!item) return;
  {
    CritSecGuard g(m_breaksLock.Section());
    if ((m_pending && ItemSameInner(static_cast<IKItem*>(item), static_cast<IKItem*>(m_pending.p))) ||
        (m_current && ItemSameInner(static_cast<IKItem*>(item), static_cast<IKItem*>(m_current.p))))
      return;
  }
  CComPtr<IUnknown> inner;
  inner.Attach(item->ItemInnerGet());
  if (inner && CComQIPtr<IKDevice>(inner) && flag == 0) {
    // Stopped directly: the break's own FilePlayStop would ask this item,
    // which does not stop breaks.
    if (CComQIPtr<IKFile> file(inner); file) file->FilePlayStop(0);
    return;
  }
  ItemClose(item, u"BreakRelease", flag);
}
