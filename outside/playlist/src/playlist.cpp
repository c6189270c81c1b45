// KPlaylist: the list, its time line and its playback.
#include "playlist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>

#include <audio/audiobuffer.h>
#include <audio/meters.h>
#include <audio/mix.h>
#include <object/previewredir.h>
#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/safefile.h>
#include <proptree/timecode.h>
#include <runtime/frameaccess.h>
#include <runtime/pairlist.h>

namespace playlist {

// --- the clock ---------------------------------------------------------------------------

namespace {

// Workers whose playlist was let go on the worker itself (the last job held
// the last reference): such a worker cannot join itself, so it is kept here
// and joined later, at the latest when the module's statics go, which is
// before the module object itself (this one is made after it). Its last
// steps touch the module (the module lock's release); nothing may tear the
// module down under them.
class WorkerReaper {
 public:
  ~WorkerReaper() { JoinAll(); }
  void Keep(std::thread worker) {
    std::vector<std::thread> earlier;
    {
      std::lock_guard<std::mutex> g(lock_);
      earlier.swap(threads_);
      threads_.push_back(std::move(worker));
    }
    // The earlier ones only had their return left.
    for (std::thread& t : earlier) t.join();
  }

 private:
  void JoinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> g(lock_);
      all.swap(threads_);
    }
    for (std::thread& t : all) t.join();
  }
  std::mutex lock_;
  std::vector<std::thread> threads_;
};

WorkerReaper& Reaper() {
  static WorkerReaper reaper;
  return reaper;
}

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerDay = 86400 * kUnitsPerSecond;
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

int64_t SystemClock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

std::atomic<ClockFunction> g_clock{nullptr};

int64_t Units(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e7)); }
double Seconds(int64_t units) { return static_cast<double>(units) / 1e7; }

// The receiver a run's inner object delivers into.
class ATL_NO_VTABLE CRunReceiver : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CRunReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()

  STDMETHODIMP MediaReceive(BSTR _bsChannelID, IUnknown*, IKFrame_I* _pFrame) override {
    RunPtr run = m_run.lock();
    if (!run || !_pFrame) return S_FALSE;
    CKPlaylist* owner = m_link->Enter();
    if (!owner) return S_FALSE;
    const HRESULT hr = owner->RunFrame(run, _bsChannelID, _pFrame);
    m_link->Leave();
    return hr;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override {
    RunPtr run = m_run.lock();
    if (!run) return S_OK;
    CKPlaylist* owner = m_link->Enter();
    if (!owner) return S_OK;
    owner->RunSourceEnd(run);
    m_link->Leave();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }

  std::weak_ptr<Run> m_run;
  LinkPtr m_link;
};

bool Empty(BSTR text) { return !text || !*text; }

// One object behind both (two nulls are not one).
bool SameObject(IUnknown* a, IUnknown* b) { return a && b && UnknownPtrIsEqualObject(a, b); }

// The answer of a start that its stop came before: nothing was started.
constexpr HRESULT kStartDropped = E_ABORT;

// How long a frame shows: its times, else one period of its video rate
// (0 when it has neither).
int64_t FrameDuration(IKFrame_I* frame, const K_TIME& time) {
  if (time.rtEndTime > time.rtStartTime) return time.rtEndTime - time.rtStartTime;
  K_AV_PROPS props{};
  if (frame && SUCCEEDED(frame->FrameAVPropsGet(&props)) && props.vidProps.dblRate > 0)
    return static_cast<int64_t>(std::llround(1e7 / props.vidProps.dblRate));
  return 0;
}

// The time of an item's "transition_in" or "transition_out" when its type
// is one of `kinds` (any case), else 0; not a positive finite number: 0.
double TransitionSeconds(IKProps* props, bool in, std::initializer_list<const char16_t*> kinds) {
  CComBSTR type, time;
  if (FAILED(props->PropsGet(CComBSTR(in ? u"transition_in::type" : u"transition_out::type"), &type)) ||
      !type.m_str)
    return 0.0;
  if (std::none_of(kinds.begin(), kinds.end(), [&](const char16_t* k) { return _wcsicmp(type.m_str, k) == 0; }))
    return 0.0;
  if (FAILED(props->PropsGet(CComBSTR(in ? u"transition_in::time" : u"transition_out::time"), &time)) || !time.m_str)
    return 0.0;
  const double v = wcstod(time.m_str, nullptr);  // "." whatever the process's number format
  return std::isfinite(v) && v > 0 ? v : 0.0;
}

}  // namespace

void PlaylistClockSet(ClockFunction clock) { g_clock.store(clock); }

int64_t PlaylistClockNow() {
  ClockFunction clock = g_clock.load();
  return clock ? clock() : SystemClock();
}

int64_t LocalWallClock(int64_t utcFileTime) {
  const int64_t unixUnits = utcFileTime - kUnixEpochAsFileTime;
  int64_t seconds = unixUnits / kUnitsPerSecond;
  int64_t rest = unixUnits % kUnitsPerSecond;
  if (rest < 0) {
    rest += kUnitsPerSecond;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  K_DATETIME dt{};
  dt.nYear = local.tm_year + 1900;
  dt.nMonth = local.tm_mon + 1;
  dt.nDay = local.tm_mday;
  dt.nHour = local.tm_hour;
  dt.nMinute = local.tm_min;
  dt.nSecond = local.tm_sec;
  const int64_t count = DateTimeToFileTime(dt);
  return count < 0 ? count : count + rest;
}

// --- the link ----------------------------------------------------------------------------

CKPlaylist* Link::Enter() {
  std::lock_guard<std::mutex> g(lock);
  if (!owner) return nullptr;
  ++calls;
  return owner;
}
void Link::Leave() {
  std::lock_guard<std::mutex> g(lock);
  if (--calls == 0) idle.notify_all();
}
void Link::Clear() {
  std::unique_lock<std::mutex> g(lock);
  owner = nullptr;
  idle.wait(g, [&] { return calls == 0; });
}

// --- construction ------------------------------------------------------------------------

HRESULT CKPlaylist::FinalConstruct() {
  HRESULT hr = CoCreateInstance(CLSID_KSourceFactory_I, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKSourceFactory_I),
                                reinterpret_cast<void**>(&m_factory));
  if (FAILED(hr)) return hr;
  if (FAILED(hr = m_factory->FactoryAnchorCreate(static_cast<IKContainer_I*>(this), &m_anchor))) return hr;
  m_link = std::make_shared<Link>();
  m_link->owner = this;
  XMLParse::XMLNodePtr root = PropsNodeGet();
  XMLParse::NodeAttributeBoolSet(root.Get(), u"loop", false);
  XMLParse::NodeAttributeBoolSet(root.Get(), u"object::file.check_at_add", true);
  // The preview: made now, fed while the list is open.
  CoCreateInstance(CLSID_KPreview, nullptr, CLSCTX_ALL, __uuidof(IKObject), reinterpret_cast<void**>(&m_preview));
  // Track 0 (all channels until the layout changes) from creation: its
  // gains are set before any entry plays.
  AudioTracksSetCount(1);
  m_worker = std::thread([queue = m_work] { WorkerMain(queue); });
  IKObjectImpl<CKPlaylist>::ObjectNameSet(CComBSTR(u"KPlaylist"));
  // Stopped from creation: the object part runs its start step now.
  return IKObjectImpl<CKPlaylist>::ObjectStart(nullptr) == S_OK ? S_OK : E_FAIL;
}

void CKPlaylist::FinalRelease() {
  {
    std::lock_guard<std::mutex> g(m_work->lock);
    m_work->stop = true;  // no job is taken from here on
  }
  ObjectClose();
  OutputThreadStop(true);
  m_work->ready.notify_all();
  if (m_worker.joinable()) {
    // The last release at the end of a job is on the worker itself, which
    // then ends touching only its queue and the module lock: it is joined
    // later (WorkerReaper).
    if (m_worker.get_id() == std::this_thread::get_id()) Reaper().Keep(std::move(m_worker));
    else m_worker.join();
  }
  m_link->Clear();
  std::vector<CComPtr<IKItem>> entries;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    entries.swap(m_entries);
    m_recountAtOpen.clear();
  }
  entries.clear();
  m_background.Release();
  m_anchor.Release();  // the entries find no container from here on
  m_preview.Release();
  SenderDisconnectAll();
}

bool CKPlaylist::ExternalAccessNameIs(const OLECHAR* name) {
  return name && (_wcsicmp(name, u"external_access") == 0 || _wcsicmp(name, u"object::external_access") == 0);
}

bool CKPlaylist::ExternalAccessWanted() {
  // "object::external_access" (what the composer and clients set) before
  // the root's own.
  XMLParse::XMLNodePtr root = PropsNodeGet();
  bool found = false;
  const bool value =
      root ? XMLParse::NodeAttributeBoolGet(root.Get(), u"object::external_access", false, &found) : false;
  return found ? value : OwnerPropBool(this, u"external_access", false);
}

void CKPlaylist::ExternalAccessApply(const OLECHAR* name) {
  // Once started, and until closed, the list's publication follows the
  // setting at once: a list the host started at its creation and a client
  // opened to other processes later (a mixer's "od://" link) is listed.
  std::lock_guard<std::mutex> g(m_accessLock);
  if (!m_accessStarted) return;
  XMLParse::XMLNodePtr root = PropsNodeGet();
  const bool on = root && XMLParse::NodeAttributeBoolGet(root.Get(), name, false);
  SenderExternalAccessSet(on ? 1 : 0);
}

HRESULT CKPlaylist::PropsChangedHook(const OLECHAR* name, const OLECHAR* value, const OLECHAR* previous) {
  if (ExternalAccessNameIs(name)) {
    ExternalAccessApply(name);
    return S_OK;
  }
  if (!m_preview) return S_OK;
  if (!name || !*name) {
    PropsApplyToObject(PropsNodeGet(), m_preview, kPreviewNames, nullptr, false, true);
    return S_OK;
  }
  if (!PreviewNameIs(name)) return S_OK;
  CComQIPtr<IKProps> props(m_preview);
  const HRESULT hr = props ? props->PropsSet(CComBSTR(name), CComBSTR(value ? value : u"")) : S_OK;
  if (FAILED(hr)) {
    // What the preview refuses (a device it does not have, a crop that is
    // none) the list does not keep either: its value stays the one before.
    SynchroGuard guard(PropsLock(), true, "PropsSet");
    if (XMLParse::XMLNodePtr root = PropsNodeGet())
      XMLParse::NodeAttributeStringSet(root.Get(), name, previous ? previous : u"", true);
  }
  return hr;
}

HRESULT CKPlaylist::OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state) {
  IKPackerImpl<CKPlaylist>::PackerStart(source);
  if (name.Length() > 0) SenderNameRegister(name, false);
  {
    std::lock_guard<std::mutex> g(m_accessLock);
    m_accessStarted = true;
    if (ExternalAccessWanted()) SenderExternalAccessSet(1);
  }
  if (CComQIPtr<IKReceiver_I> receiver(m_preview); receiver) {
    CComBSTR channel(u"_preview_"), params(u"rate_control=0");
    SenderChannelAddDirect(receiver, channel, params, nullptr);
  }
  m_closed.store(false);
  state = eKS_Stopped;
  return S_OK;
}

STDMETHODIMP CKPlaylist::ObjectNameSet(BSTR _bsName) {
  const HRESULT hr = IKObjectImpl<CKPlaylist>::ObjectNameSet(_bsName);
  if (FAILED(hr)) return hr;
  // The list starts itself at its construction, before anybody names it:
  // a name given later becomes its sender name as well (what "od://" +
  // name finds), numbered when another sender holds it.
  std::lock_guard<std::mutex> g(m_accessLock);
  if (m_accessStarted && _bsName && *_bsName) SenderNameRegister(_bsName, false);
  return hr;
}

HRESULT CKPlaylist::OnObjectClose() {
  PackerStop();
  SenderChannelRemove(CComBSTR(u"_preview_"));
  if (m_preview) m_preview->ObjectClose();
  std::lock_guard<std::mutex> g(m_accessLock);
  m_accessStarted = false;
  SenderExternalAccessSet(0);
  return S_OK;
}

STDMETHODIMP CKPlaylist::ObjectClose() {
  m_closed.store(true);  // no start begins from here on
  StopAll(false);
  // The entries let go of their readers and threads (the table stays), on
  // the worker, after a start under way there (stopped at its end). A live
  // input is shared (the host's live table holds it too): the runs stopped
  // above let go of what they took of it.
  OnWorkerRun([this] {
    for (CComPtr<IKItem>& item : EntriesSnapshot()) {
      if (IsLive(item)) continue;
      CComQIPtr<IKObject> object(item);
      if (object) object->ObjectClose();
    }
  });
  OutputThreadStop(false);
  const HRESULT hr = IKObjectImpl<CKPlaylist>::ObjectClose();
  // The jobs already queued (entries closed after their removal, opens)
  // end before the close answers: whoever closes the list and lets it go
  // (the host at its exit) leaves no job of it running in the modules.
  // Bounded, and never on the worker itself.
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> g(m_work->lock);
    m_work->idle.wait_for(g, std::chrono::seconds(5), [&] { return m_work->jobs.empty() && !m_work->busy; });
  }
  return hr;
}

bool CKPlaylist::PropBool(const OLECHAR* path, bool fallback) {
  return XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), path, fallback);
}

void CKPlaylist::EventFire(const OLECHAR* name, const OLECHAR* param) {
  ObjectEventFire(u"", name, param ? param : u"", GetUnknown(), false);
}

// --- the output ----------------------------------------------------------------------------

HRESULT CKPlaylist::OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
  CritSecGuard g(ProxyOutputLock());
  CComPtr<IKFrame_I> out(frame);
  CComPtr<IKFrame_I> processed;
  if (SUCCEEDED(PluginChainRun(GetUnknown(), frame, &processed)) && processed) out = processed;
  ObjectFrameFire(u"", out, false, true);
  if (ProxyInternalModeGet() > 0) IKPackerImpl<CKPlaylist>::MediaReceive(channel, sender, out);
  if (!OwnerPropBool(this, u"output.enabled", true)) return S_OK;
  return Sender_SendMedia(GetUnknown(), out, 1, OwnerPropInt(this, u"internal_receiver", 0));
}

// --- the list --------------------------------------------------------------------------------

std::vector<CComPtr<IKItem>> CKPlaylist::EntriesSnapshot() {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_entries;
}

int CKPlaylist::IndexOf(IKItem* item) {
  if (!item) return -1;
  CComPtr<IUnknown> identity;
  item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  std::lock_guard<std::mutex> g(m_listLock);
  for (size_t i = 0; i < m_entries.size(); ++i) {
    CComPtr<IUnknown> other;
    m_entries[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&other));
    if (other == identity) return static_cast<int>(i);
  }
  return -1;
}

void CKPlaylist::PlayTimeRecount(IKItem* item) {
  // Setting the range the item has makes it count its play time again.
  double in = 0, out = 0, duration = 0;
  if (SUCCEEDED(item->FileInOutGet(&in, &out, &duration))) item->FileInOutSet(in, out);
}

bool CKPlaylist::IsCommand(IKItem* item) {
  eKItemType type = eKPIT_File;
  return item && SUCCEEDED(item->ItemTypeGet(&type)) && type == eKPIT_Command;
}

bool CKPlaylist::IsLive(IKItem* item) {
  eKItemType type = eKPIT_File;
  return item && SUCCEEDED(item->ItemTypeGet(&type)) && type == eKPIT_Live;
}

double CKPlaylist::PlayTimeOf(IKItem* item) {
  double seconds = 0;
  if (item) item->ItemPlayTimeGet(&seconds);
  return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

std::vector<double> CKPlaylist::ListOffsets(const std::vector<CComPtr<IKItem>>& entries) {
  // An entry's "mix" out overlaps the next entry's start: the next entry's
  // time line begins under the first mixed frame, so the list is that much
  // shorter (never more than either entry plays).
  std::vector<double> offsets(entries.size() + 1, 0.0);
  double next = entries.empty() ? 0 : PlayTimeOf(entries[0]);
  for (size_t i = 0; i < entries.size(); ++i) {
    const double length = next;
    next = i + 1 < entries.size() ? PlayTimeOf(entries[i + 1]) : 0;
    double overlap = 0;
    if (i + 1 < entries.size())
      if (CComQIPtr<IKProps> props(entries[i]); props)
        overlap = std::min({TransitionSeconds(props, false, {u"mix"}), length, next});
    offsets[i + 1] = offsets[i] + length - (i + 1 < entries.size() ? overlap : 0);
  }
  return offsets;
}

STDMETHODIMP CKPlaylist::PlaylistGetCount(INT* _pnCount, DOUBLE* _pdblTotalDuration) {
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  if (_pnCount) *_pnCount = static_cast<INT>(entries.size());
  if (_pdblTotalDuration) *_pdblTotalDuration = ListOffsets(entries).back();
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistGetByIndex(INT _nIndex, DOUBLE* _pdblFileOffset, BSTR* _pbsPath, IKItem** _ppItem) {
  if (_pbsPath) *_pbsPath = nullptr;
  if (_ppItem) *_ppItem = nullptr;
  if (_nIndex == -1 || _nIndex == -2) {
    // The current entry, the next one.
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    const RunPtr& run = _nIndex == -1 ? m_current : m_next;
    _nIndex = run ? RunIndex(run) : -1;
    if (_nIndex < 0) return kBadIndex;
  }
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  if (_nIndex < 0 || _nIndex >= static_cast<INT>(entries.size())) return kBadIndex;
  if (_pdblFileOffset) *_pdblFileOffset = ListOffsets(entries)[_nIndex];
  IKItem* item = entries[_nIndex];
  if (_pbsPath) {
    if (IsCommand(item)) {
      CComBSTR command, param;
      CComPtr<IUnknown> target;
      item->ItemCommandGet(&command, &param, &target);
      *_pbsPath = command.Detach();
    } else {
      item->FileNameGet(_pbsPath);
    }
  }
  if (_ppItem) {
    *_ppItem = item;
    item->AddRef();
  }
  return S_OK;
}

HRESULT CKPlaylist::Insert(std::vector<CComPtr<IKItem>> items, INT* index) {
  int at;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    const int count = static_cast<int>(m_entries.size());
    at = index && *index >= 0 && *index < count ? *index : count;
    m_entries.insert(m_entries.begin() + at, items.begin(), items.end());
  }
  if (index) *index = at;
  ScheduleRebuild();
  // While no entry plays (the background, or nothing at all), the list
  // goes on with the first entry added that plays; otherwise a next entry
  // prepared ahead may no longer be the next one.
  Post([this, at] {
    if (BackgroundOnly()) {
      const int playable = NextPlayable(at - 1, nullptr, nullptr);
      if (playable >= 0) {
        CueAndPlay(playable, 0, true);
        return;
      }
    }
    PrepareNext();
  });
  return S_OK;
}

bool CKPlaylist::BackgroundOnly() {
  std::lock_guard<std::recursive_mutex> g(m_playLock);
  // (A start still on its way has no current run yet: it is no background.)
  return m_play != Play::kStopped && m_current && m_current->background;
}

HRESULT CKPlaylist::EntriesLoadText(const OLECHAR* text, BSTR params, INT* index, IKItem** first) {
  CComBSTR doc(text);
  INT count = 0;
  HRESULT hr = m_factory->FactoryEntriesLoad(doc, params, m_anchor, 0, nullptr, &count);
  if (FAILED(hr)) return hr;
  if (count <= 0) return HRESULT_FROM_WIN32(1006);
  std::vector<IKItem*> made(count, nullptr);
  hr = m_factory->FactoryEntriesLoad(doc, params, m_anchor, count, made.data(), &count);
  if (FAILED(hr)) return hr;
  std::vector<CComPtr<IKItem>> items;
  for (INT i = 0; i < count; ++i) {
    CComPtr<IKItem> item;
    item.Attach(made[i]);
    items.push_back(item);
  }
  if (items.empty()) return HRESULT_FROM_WIN32(1006);
  if (first) {
    *first = items.front();
    (*first)->AddRef();
  }
  return Insert(std::move(items), index);
}

STDMETHODIMP CKPlaylist::PlaylistAdd(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, INT* _pnIndex,
                                     IKItem** _ppItem) {
  if (_ppItem) *_ppItem = nullptr;
  if (!_pExternOrRef && Empty(_bsPath)) return E_INVALIDARG;
  if (!_pExternOrRef) {
    // A playlist text or file brings its entries.
    CComBSTR text;
    if (m_factory->PlaylistTextDetect(_bsPath, &text) == S_OK)
      return EntriesLoadText(text.m_str ? text.m_str : u"", _bsParams, _pnIndex, _ppItem);
  }
  CComPtr<IKItem> item;
  HRESULT hr = m_factory->FactoryEntryCreate(_pExternOrRef, _bsPath, _bsParams, m_anchor, &item);
  if (FAILED(hr)) return hr;
  // "duration.recalc_on_open" (default true): the play time is counted
  // again from what the file's open reads; off, the duration the entry was
  // given stays.
  bool recount = true;
  if (!Empty(_bsParams)) {
    XMLParse::XMLNodePtr params(u"param", nullptr, nullptr);
    XMLParse::NodeAttributesParse(params.Get(), _bsParams, nullptr, true, eKUT_Update, false);
    recount = XMLParse::NodeAttributeBoolGet(params.Get(), u"duration.recalc_on_open", true);
  }
  const bool check = PropBool(u"object::file.check_at_add", true) && !_pExternOrRef;
  if (recount && !check && !_pExternOrRef) {
    std::lock_guard<std::mutex> g(m_listLock);
    m_recountAtOpen.push_back(item);  // counted when it first opens to play
  }
  if (check) {
    eKItemType type = eKPIT_File;
    item->ItemTypeGet(&type);
    if (type == eKPIT_File) {
      // The file opens now (its information read, nothing plays).
      CComPtr<IUnknown> inner;
      item->ItemInnerGet(&inner);
      CComQIPtr<IKObject> object(inner);
      if (object && FAILED(hr = object->ObjectStart(nullptr))) {
        object->ObjectClose();
        return hr;
      }
      // The item's play time from what the open read (setting the range it
      // has makes the item count it again).
      if (recount) PlayTimeRecount(item);
    }
  }
  hr = Insert({item}, _pnIndex);
  if (FAILED(hr)) return hr;
  if (_ppItem) *_ppItem = item.Detach();
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistCommandAdd(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget, INT* _pnIndex,
                                            IKItem** _ppItem) {
  if (_ppItem) *_ppItem = nullptr;
  CComPtr<IKItem> item;
  HRESULT hr = m_factory->FactoryCommandCreate(_bsCommand, _bsParams, _pTarget, m_anchor, &item);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = Insert({item}, _pnIndex))) return hr;
  if (_ppItem) *_ppItem = item.Detach();
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistRemove(IKItem* _pItem) {
  if (!_pItem) return E_POINTER;
  const int index = IndexOf(_pItem);
  {
    std::lock_guard<std::mutex> g(m_listLock);
    if (m_entries.empty()) return kListEmpty;
  }
  if (index < 0) return kNotFound;
  return PlaylistRemoveByIndex(index, 0);
}

STDMETHODIMP CKPlaylist::PlaylistRemoveByIndex(INT _nIndex, INT _nExtra) {
  std::vector<CComPtr<IKItem>> removed;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    const int count = static_cast<int>(m_entries.size());
    if (count == 0) return kListEmpty;
    if (_nIndex >= count || _nIndex < -count) return kBadIndex;
    int index = _nIndex < 0 ? _nIndex + count : _nIndex;
    int64_t from = index, to = index;
    if (_nExtra >= 0) to = static_cast<int64_t>(index) + _nExtra;
    else from = static_cast<int64_t>(index) + _nExtra;
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, count - 1);
    if (from > to) from = to;
    removed.assign(m_entries.begin() + from, m_entries.begin() + to + 1);
    m_entries.erase(m_entries.begin() + from, m_entries.begin() + to + 1);
  }
  ScheduleRebuild();
  // A removed entry that plays goes on to its end (the list plays on after
  // it); one that was prepared next is replaced; the others close.
  std::vector<CComPtr<IKItem>> toClose;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    for (auto& item : removed)
      if (!(m_current && m_current->entry.IsEqualObject(item))) toClose.push_back(item);
  }
  Post([this, toClose]() {
    PrepareNext();
    for (const CComPtr<IKItem>& item : toClose) {
      bool playing = false;
      {
        std::lock_guard<std::recursive_mutex> g(m_playLock);
        playing = (m_current && m_current->entry.IsEqualObject(item)) || (m_next && m_next->entry.IsEqualObject(item));
      }
      if (playing || IndexOf(item) >= 0) continue;  // moved back in meanwhile
      if (IsLive(item)) continue;                   // shared: not the list's to close
      CComPtr<IUnknown> inner;
      item->ItemInnerGet(&inner);
      if (CComQIPtr<IKObject> object(inner); object) object->ObjectClose();
    }
  });
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistReorder(INT _nIndex, INT _nMoveBy) {
  {
    std::lock_guard<std::mutex> g(m_listLock);
    const int count = static_cast<int>(m_entries.size());
    if (count == 0) return kListEmpty;
    if (_nIndex >= count || _nIndex < -count) return kBadIndex;
    const int from = _nIndex < 0 ? _nIndex + count : _nIndex;
    const int to = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(from) + _nMoveBy, 0, count - 1));
    CComPtr<IKItem> item = m_entries[from];
    m_entries.erase(m_entries.begin() + from);
    m_entries.insert(m_entries.begin() + to, item);
  }
  ScheduleRebuild();
  Post([this] { PrepareNext(); });
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistPosSet(INT _nIndex, DOUBLE _dblTime, DOUBLE _dblPreroll) {
  if (!std::isfinite(_dblTime) || !std::isfinite(_dblPreroll)) return E_INVALIDARG;
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  if (entries.empty()) return kListEmpty;
  int index = _nIndex;
  double seconds = _dblTime < 0 ? 0 : _dblTime;
  if (_nIndex < 0) {
    // A list time: the entry that holds it.
    const std::vector<double> offsets = ListOffsets(entries);
    index = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (seconds < offsets[i + 1] || i + 1 == entries.size()) {
        index = static_cast<int>(i);
        seconds = std::max(0.0, std::min(seconds - offsets[i], PlayTimeOf(entries[i])));
        break;
      }
    }
  }
  if (index < 0 || index >= static_cast<int>(entries.size())) return kBadIndex;
  bool playing;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    playing = m_play != Play::kStopped;
    m_cueIndex = index;
    m_cueSeconds = seconds;
  }
  if (playing) Post([this, index, seconds] { CueAndPlay(index, seconds, true); });
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistPosGet(INT* _pnIndex, INT* _pnNextIndex, DOUBLE* _pdblFileTime,
                                        DOUBLE* _pdblListTime) {
  int index = -1, next = -1;
  double position = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (m_current) {
      index = RunIndex(m_current);
      position = Seconds(EntryTime(*m_current));
    } else if (m_play == Play::kStopped && m_cueIndex >= 0) {
      index = m_cueIndex;
      position = m_cueSeconds;
    } else if (m_play != Play::kStopped && m_startIndex >= 0) {
      index = m_startIndex;  // started, its first run on its way
      position = m_startSeconds;
    }
    if (m_next) next = RunIndex(m_next);
    else if (index >= 0) next = NextPlayable(index, nullptr, nullptr);
  }
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  const std::vector<double> offsets = ListOffsets(entries);
  const double offset = offsets[std::clamp(index, 0, static_cast<int>(entries.size()))];
  if (_pnIndex) *_pnIndex = index;
  if (_pnNextIndex) *_pnNextIndex = next;
  if (_pdblFileTime) *_pdblFileTime = position;
  if (_pdblListTime) *_pdblListTime = index >= 0 ? offset + position : 0;
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistGetByOffset(DOUBLE _dblListTime, INT* _pnIndex, DOUBLE* _pdblFileOffset,
                                             IKItem** _ppItem) {
  if (_ppItem) *_ppItem = nullptr;
  if (!std::isfinite(_dblListTime)) return E_INVALIDARG;
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  if (entries.empty()) return kListEmpty;
  const std::vector<double> offsets = ListOffsets(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (_dblListTime < offsets[i + 1] || i + 1 == entries.size()) {
      if (_dblListTime >= offsets[i + 1] && i + 1 == entries.size()) return kBadIndex;  // past the end
      if (_pnIndex) *_pnIndex = static_cast<INT>(i);
      if (_pdblFileOffset) *_pdblFileOffset = offsets[i];
      if (_ppItem) {
        *_ppItem = entries[i];
        (*_ppItem)->AddRef();
      }
      return S_OK;
    }
  }
  return kBadIndex;
}

STDMETHODIMP CKPlaylist::PlaylistBackgroundSet(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams,
                                               IKItem** _ppItem) {
  if (_ppItem) *_ppItem = nullptr;
  CComPtr<IKItem> item;
  if (_pExternOrRef || !Empty(_bsPath)) {
    const HRESULT hr = m_factory->FactoryEntryCreate(_pExternOrRef, _bsPath, _bsParams, m_anchor, &item);
    if (FAILED(hr)) return hr;
  }
  {
    std::lock_guard<std::mutex> g(m_listLock);
    m_background = item;
  }
  // While no entry plays, the new background takes over at once (none: the
  // list ends as a list with nothing to play does).
  Post([this] {
    if (BackgroundOnly()) CueAndPlay(-1, 0, true);
  });
  if (_ppItem && item) *_ppItem = item.Detach();
  return S_OK;
}

STDMETHODIMP CKPlaylist::PlaylistBackgroundGet(BSTR* _pbsPath, IKItem** _ppItem) {
  if (_pbsPath) *_pbsPath = nullptr;
  if (_ppItem) *_ppItem = nullptr;
  CComPtr<IKItem> item;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    item = m_background;
  }
  if (!item) return S_FALSE;
  if (_pbsPath) item->FileNameGet(_pbsPath);
  if (_ppItem) *_ppItem = item.Detach();
  return S_OK;
}

// --- IKFile ------------------------------------------------------------------------------------

STDMETHODIMP CKPlaylist::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  if (Empty(_bsFileName)) return E_INVALIDARG;
  CComBSTR text;
  if (m_factory->PlaylistTextDetect(_bsFileName, &text) != S_OK) return HRESULT_FROM_WIN32(1006);
  FilePlayStop(0);
  if (INT count = 0; SUCCEEDED(PlaylistGetCount(&count, nullptr)) && count > 0) PlaylistRemoveByIndex(0, INT32_MAX);
  const HRESULT hr = EntriesLoadText(text.m_str ? text.m_str : u"", _bsParams, nullptr, nullptr);
  if (SUCCEEDED(hr)) m_fileName = _bsFileName;
  return hr;
}

STDMETHODIMP CKPlaylist::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  *_pbsFileName = m_fileName.Copy();
  return S_OK;
}

STDMETHODIMP CKPlaylist::FileInOutSet(DOUBLE, DOUBLE) { return E_NOTIMPL; }

STDMETHODIMP CKPlaylist::FileInOutGet(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) {
  double total = 0;
  PlaylistGetCount(nullptr, &total);
  if (_pdblIn) *_pdblIn = 0;
  if (_pdblOut) *_pdblOut = total;
  if (_pdblDuration) *_pdblDuration = total;
  return S_OK;
}

STDMETHODIMP CKPlaylist::FilePosSet(DOUBLE _dblPos, DOUBLE _dblPreroll) {
  if (!std::isfinite(_dblPos)) return E_INVALIDARG;
  // An empty list has only its start (a start plays the background):
  // nothing to cue, and no failure for the client's rewind before a play.
  if (INT count = 0; SUCCEEDED(PlaylistGetCount(&count, nullptr)) && count == 0) return S_FALSE;
  return PlaylistPosSet(-1, _dblPos < 0 ? 0 : _dblPos, _dblPreroll);
}

STDMETHODIMP CKPlaylist::FilePosGet(DOUBLE* _pdblPos) {
  if (!_pdblPos) return E_POINTER;
  return PlaylistPosGet(nullptr, nullptr, nullptr, _pdblPos);
}

STDMETHODIMP CKPlaylist::FilePlayStart() {
  if (StateGet() <= eKS_Closed) {
    const HRESULT hr = IKObjectImpl<CKPlaylist>::ObjectStart(nullptr);
    if (FAILED(hr)) return hr;
  }
  int index;
  double seconds;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (m_play == Play::kPaused) {
      m_play = Play::kRunning;
      m_paused = false;
      OutputPausedSet(false);
      m_resume.notify_all();
      StateSet(eKS_Running);
      return S_OK;
    }
    if (m_play == Play::kRunning) return S_FALSE;
    m_play = Play::kRunning;
    StateSet(eKS_Running);
    index = m_cueIndex >= 0 ? m_cueIndex : 0;
    seconds = m_cueIndex >= 0 ? m_cueSeconds : 0;
    m_cueIndex = -1;
    m_cueSeconds = 0;
    // "pause_in" as it stands now: a client may set it just for this start
    // (a cue) and clear it again before the worker makes the run.
    m_startPauseIn.Release();
    std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
    const bool entry = index < static_cast<int>(entries.size());
    m_startIndex = entry ? index : -1;  // none: the background, or nothing
    m_startSeconds = seconds;
    if (entry && PauseInOf(entries[index])) m_startPauseIn = entries[index];
  }
  Post([this, index, seconds] { CueAndPlay(index, seconds, true); });
  return S_OK;
}

STDMETHODIMP CKPlaylist::FilePlayPause(DOUBLE _dblTime) {
  if (!std::isfinite(_dblTime)) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(m_playLock);
  if (m_play == Play::kStopped) return S_FALSE;
  m_play = Play::kPaused;
  m_paused = true;
  OutputPausedSet(true);  // what is queued waits
  StateSet(eKS_Paused);
  return S_OK;
}

STDMETHODIMP CKPlaylist::FilePlayStop(DOUBLE) {
  // The current entry's "transition_out" of "Fade" (or "mix": nothing
  // follows to mix with) with a time, set before the stop: the list fades
  // to black and silence from where it is and stops at the fade's end.
  RunPtr current;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (m_play == Play::kRunning) current = m_current;
  }
  if (current && current->stopFadeAt.load() < 0) {
    CComQIPtr<IKProps> props(current->item);
    const double seconds = props ? TransitionSeconds(props, false, {u"fade", u"mix"}) : 0.0;
    if (seconds > 0) {
      // From the next frame on: the frame under way, if any, goes out
      // whole, and the one after it starts the fade (its delivery puts its
      // start here; read now, the start could belong to a frame that has
      // already passed the fade and the fade would come a frame short).
      current->stopFadeLength.store(Units(seconds));
      int64_t none = -1;
      current->stopFadeAt.compare_exchange_strong(none, Run::kStopFadeAsked);
      return S_OK;
    }
  } else if (current) {
    return S_OK;  // fading out already
  }
  StopAll(true);
  return S_OK;
}

STDMETHODIMP CKPlaylist::FileStateGet(eKState* _peState, DOUBLE* _pdblTimeRemaining) {
  eKState state = eKS_Stopped;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (StateGet() <= eKS_Closed) state = StateGet();
    else state = m_play == Play::kRunning ? eKS_Running : m_play == Play::kPaused ? eKS_Paused : eKS_Stopped;
  }
  if (_peState) *_peState = state;
  if (_pdblTimeRemaining) {
    double total = 0, now = 0;
    PlaylistGetCount(nullptr, &total);
    PlaylistPosGet(nullptr, nullptr, nullptr, &now);
    *_pdblTimeRemaining = std::max(0.0, total - now);
  }
  return S_OK;
}

STDMETHODIMP CKPlaylist::FileRateSet(DOUBLE _dblRate) {
  if (!std::isfinite(_dblRate)) return E_INVALIDARG;
  m_rate.store(_dblRate);
  RunPtr current, next;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current = m_current;
    next = m_next;
  }
  for (const RunPtr& run : {current, next})
    if (run)
      if (CComQIPtr<IKFile> file(run->inner); file) file->FileRateSet(_dblRate);
  return S_OK;
}

STDMETHODIMP CKPlaylist::FileRateGet(DOUBLE* _pdblRate) {
  if (!_pdblRate) return E_POINTER;
  *_pdblRate = m_rate.load();
  return S_OK;
}

STDMETHODIMP CKPlaylist::FileFrameGet(DOUBLE, DOUBLE, IKFrame**) { return E_NOTIMPL; }

// --- IKContainer_I -------------------------------------------------------------------------------

STDMETHODIMP CKPlaylist::ContainerItemStartTimeSet(IKItem*) {
  ScheduleRebuild();
  return S_OK;
}

STDMETHODIMP CKPlaylist::ContainerFilePosSet(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) {
  bool current;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current = m_current && SameObject(m_current->entry, _pItem);
  }
  if (!current) return kNotHandled;
  const int index = IndexOf(_pItem);
  if (index < 0) return kNotHandled;
  return PlaylistPosSet(index, _dblPos, _dblPreroll);
}

STDMETHODIMP CKPlaylist::ContainerFileRateSet(IKItem* _pItem, DOUBLE _dblRate) {
  bool current;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current = m_current && SameObject(m_current->entry, _pItem);
  }
  return current ? FileRateSet(_dblRate) : kNotHandled;
}

STDMETHODIMP CKPlaylist::ContainerFilePlayStart(IKItem* _pItem) {
  bool current;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current = m_current && SameObject(m_current->entry, _pItem);
  }
  if (!current) {
    const int index = IndexOf(_pItem);
    if (index < 0) return kNotHandled;
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    m_cueIndex = index;
    m_cueSeconds = 0;
    if (m_play != Play::kStopped) {
      m_play = Play::kRunning;
      m_paused = false;
      OutputPausedSet(false);
      m_resume.notify_all();
      StateSet(eKS_Running);
      Post([this, index] { CueAndPlay(index, 0, true); });
      return S_OK;
    }
  }
  return FilePlayStart();
}

STDMETHODIMP CKPlaylist::ContainerFilePlayPause(IKItem* _pItem, DOUBLE _dblTime) {
  const HRESULT hr = ContainerFilePlayStart(_pItem);
  if (FAILED(hr) || hr == kNotHandled) return hr;
  return FilePlayPause(_dblTime);
}

STDMETHODIMP CKPlaylist::ContainerFilePlayStop(IKItem* _pItem, DOUBLE _dblTime) {
  bool current;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current = m_current && SameObject(m_current->entry, _pItem);
  }
  // Not the current entry: only its inner object stops (the item's own).
  return current ? FilePlayStop(_dblTime) : kNotHandled;
}

STDMETHODIMP CKPlaylist::ContainerFileStateGet(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) {
  eKState state = eKS_Stopped;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    const bool current = m_current && SameObject(m_current->entry, _pItem);
    const bool failed = (current && FAILED(m_current->status)) || (m_next && SameObject(m_next->entry, _pItem) &&
                                                                     FAILED(m_next->status));
    if (failed) state = eKS_Error;
    else if (current) state = m_play == Play::kPaused ? eKS_Paused : eKS_Running;
  }
  if (state == eKS_Stopped) {
    // An entry whose source failed to open reads as an error.
    CComPtr<IUnknown> inner;
    if (_pItem && SUCCEEDED(_pItem->ItemInnerGet(&inner))) {
      CComQIPtr<IKObject> object(inner);
      eKState innerState = eKS_Stopped;
      if (object && SUCCEEDED(object->ObjectStateGet(&innerState)) && innerState == eKS_Error) state = eKS_Error;
    }
  }
  if (_peState) *_peState = state;
  if (_pdblTime) *_pdblTime = 0;
  return S_OK;
}

STDMETHODIMP_(DOUBLE) CKPlaylist::ContainerFrameRateGet(IKItem*) {
  const K_AV_PROPS out = FormatRecordGet(eKFT_Output);
  return out.vidProps.dblRate > 0 ? out.vidProps.dblRate : 0.0;
}

STDMETHODIMP CKPlaylist::ContainerLinkSet(IUnknown*, INT) { return S_OK; }

// --- IKPersist -------------------------------------------------------------------------------------

STDMETHODIMP CKPlaylist::PersistSaveToString(BSTR, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) {
  if (!_pbsXMLDesc) return E_POINTER;
  *_pbsXMLDesc = nullptr;
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  std::vector<IKItem*> raw;
  for (auto& e : entries) raw.push_back(e.p);
  return m_factory->FactoryEntriesSave(static_cast<INT>(raw.size()), raw.data(), _bsSaveParam, _pbsXMLDesc);
}

STDMETHODIMP CKPlaylist::PersistSaveToFile(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) {
  if (Empty(_bsFileName)) return E_INVALIDARG;
  std::u16string params = u"path='";
  params += _bsFileName;
  params += u"'";
  if (!Empty(_bsSaveParam)) {
    params += u" ";
    params += _bsSaveParam;
  }
  CComBSTR text;
  HRESULT hr = PersistSaveToString(_bsObject, &text, CComBSTR(params.c_str()));
  if (FAILED(hr)) return hr;
  // UTF-16LE with its mark, written under a temporary name and renamed
  // over the path by the one rule for files named by clients.
  std::u16string bytes = u"\xFEFF";
  bytes.append(text.m_str ? text.m_str : u"", text.Length());
  return XMLParse::SafeFileReplace(_bsFileName, bytes.data(), bytes.size() * sizeof(char16_t));
}

STDMETHODIMP CKPlaylist::PersistLoad(BSTR, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) {
  if (Empty(_bsXMLDescOrFile)) return E_INVALIDARG;
  CComBSTR text;
  if (m_factory->PlaylistTextDetect(_bsXMLDescOrFile, &text) != S_OK) return HRESULT_FROM_WIN32(1006);
  FilePlayStop(0);
  bool any;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    any = !m_entries.empty();
  }
  if (any) PlaylistRemoveByIndex(0, INT32_MAX);
  return EntriesLoadText(text.m_str ? text.m_str : u"", _bsLoadParam, nullptr, nullptr);
}

// --- playback ----------------------------------------------------------------------------------------

bool CKPlaylist::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_work->lock);
    if (m_work->stop) return false;
    // A job keeps the object; none is taken for an object on its way out.
    if (InternalAddRef() == 1) {
      InternalRelease();
      return false;
    }
    m_work->jobs.emplace_back(std::move(job), GetUnknown());
  }
  m_work->ready.notify_one();
  return true;
}

void CKPlaylist::OnWorkerRun(std::function<void()> job) {
  // No job taken any more: the object goes (its last release), when no job
  // runs or on the worker at the end of the last one.
  if (OnWorker() || !Post(job)) job();
}

void CKPlaylist::WorkerMain(std::shared_ptr<WorkQueue> queue) {
  // The worker opens entries and runs commands: it is in COM for its life
  // (the threads that made the list may have left it again).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct ComLeave {
    HRESULT hr;
    ~ComLeave() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } leave{com};
  for (;;) {
    std::pair<std::function<void()>, IUnknown*> job;
    {
      std::unique_lock<std::mutex> g(queue->lock);
      queue->ready.wait(g, [&] { return queue->stop || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      queue->busy = true;
    }
    job.first();
    job.first = nullptr;
    job.second->Release();  // may be the object's last
    {
      std::lock_guard<std::mutex> g(queue->lock);
      queue->busy = false;
    }
    queue->idle.notify_all();
  }
}

int CKPlaylist::RunIndex(const RunPtr& run) { return run ? IndexOf(run->entry) : -1; }

int CKPlaylist::NextPlayable(int index, std::vector<CComPtr<IKItem>>* commands, bool* wrapped) {
  if (wrapped) *wrapped = false;
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  const int count = static_cast<int>(entries.size());
  if (count == 0) return -1;
  const bool loop = PropBool(u"loop", false);
  int i = index;
  for (int steps = 0; steps <= count; ++steps) {
    ++i;
    if (i >= count) {
      if (!loop) return -1;
      i = 0;
      if (wrapped) *wrapped = true;
    }
    if (!IsCommand(entries[i])) return i;
    if (commands) commands->push_back(entries[i]);
  }
  return -1;  // commands only
}

namespace {

// Two places closer than this are one (a break right at the start of the
// content, breaks one after the other at one key: their keys differ by one
// unit each).
constexpr int64_t kSamePlace = 10000;  // 1 ms

// The entry's breaks placed by position, in key order, with their keys
// from the entry's in point: a break's place on the entry's time line is
// its key plus the play times of the breaks before it.
std::vector<BreakMark> BreakMarksRead(IKItem* entry) {
  std::vector<BreakMark> marks;
  CComQIPtr<IKBreaks> breaks(entry);
  INT count = 0;
  if (!breaks || FAILED(breaks->BreaksGetCount(&count, nullptr))) return marks;
  int64_t before = 0;
  for (INT i = 0; i < count; ++i) {
    CComPtr<IKItem> item;
    if (FAILED(breaks->BreaksGetByIndex(i, nullptr, nullptr, &item)) || !item) continue;
    eKStartType kind = eKST_Off;
    item->ItemTimesGet(nullptr, nullptr, &kind);
    if (kind == eKST_Specified) continue;  // placed by clock time: not on the content's time line
    BreakMark mark;
    mark.item = item;
    double offset = 0, playTime = 0;
    item->ItemPosGet(&offset, nullptr);
    item->ItemPlayTimeGet(&playTime);
    eKItemType type = eKPIT_File;
    mark.command = SUCCEEDED(item->ItemTypeGet(&type)) && type == eKPIT_Command;
    mark.playTime = mark.command || !std::isfinite(playTime) || playTime < 0 ? 0 : Units(playTime);
    mark.key = std::max<int64_t>(0, Units(std::isfinite(offset) ? offset : 0) - before);
    before += mark.playTime;
    marks.push_back(mark);
  }
  return marks;
}

// The latest time a start stands for at or before `now` (local wall-clock
// counts): a date itself; a time of day today's, else yesterday's, with
// its local day in `day` (0 for a date).
int64_t LatestStart(int64_t time, bool daily, int64_t now, int64_t* day) {
  int64_t d = 0, when = time;
  if (daily) {
    d = now / kUnitsPerDay;
    when = d * kUnitsPerDay + time;
    if (when > now) {
      when -= kUnitsPerDay;
      --d;
    }
  }
  if (day) *day = d;
  return when;
}

// The entry's breaks placed by clock time.
std::vector<ClockMark> ClockMarksRead(IKItem* entry) {
  std::vector<ClockMark> marks;
  CComQIPtr<IKBreaks> breaks(entry);
  INT count = 0;
  if (!breaks || FAILED(breaks->BreaksGetCount(&count, nullptr))) return marks;
  for (INT i = 0; i < count; ++i) {
    CComPtr<IKItem> item;
    if (FAILED(breaks->BreaksGetByIndex(i, nullptr, nullptr, &item)) || !item) continue;
    K_DATETIME start{};
    eKStartType kind = eKST_Off;
    if (FAILED(item->ItemTimesGet(&start, nullptr, &kind)) || kind != eKST_Specified) continue;
    ClockMark mark;
    mark.item = item;
    mark.daily = start.nYear == 0 && start.nMonth == 0 && start.nDay == 0;
    mark.time = DateTimeToFileTime(start);
    if (mark.time >= 0) marks.push_back(mark);
  }
  return marks;
}

// The first break at or after `from` that plays (no command), from mark
// `first` on; the marks' size when none.
size_t PlayedMarkFrom(const std::vector<BreakMark>& marks, size_t first) {
  for (size_t m = first; m < marks.size(); ++m)
    if (!marks[m].command) return m;
  return marks.size();
}

}  // namespace

bool CKPlaylist::SegmentAfter(const Run& run, Segment* next) {
  if (run.clockBreak) {
    // After a break by clock time: the content from where it gave way.
    next->breakIndex = -1;
    next->seconds = Seconds(run.resumeAt);
    next->firstMark = static_cast<int>(run.resumeMark);
    return true;
  }
  if (run.breakIndex < 0) {
    // The content gives way to its next break.
    if (run.stopAt < 0) return false;
    next->breakIndex = static_cast<int>(run.stopMark);
    next->seconds = 0;
    next->firstMark = -1;
    return true;
  }
  // After a break: the next break at the same place, else the content from
  // the break's key on.
  const size_t b = static_cast<size_t>(run.breakIndex);
  const size_t following = PlayedMarkFrom(run.breaks, b + 1);
  if (following < run.breaks.size() && run.breaks[following].key - run.breaks[b].key < kSamePlace) {
    next->breakIndex = static_cast<int>(following);
    next->seconds = 0;
    next->firstMark = -1;
    return true;
  }
  if (run.contentLength - run.breaks[b].key < kSamePlace) return false;  // a break at the very end
  next->breakIndex = -1;
  next->seconds = Seconds(run.breaks[b].key);
  next->firstMark = static_cast<int>(b + 1);
  return true;
}

bool CKPlaylist::SegmentIs(const Run& run, IKItem* entry, const Segment& segment) {
  if (!run.entry.IsEqualObject(entry) || run.breakIndex != segment.breakIndex) return false;
  if (segment.breakIndex >= 0) return true;
  return run.startSeconds == segment.seconds &&
         (segment.firstMark < 0 || run.firstMark == static_cast<size_t>(segment.firstMark));
}

int64_t CKPlaylist::EntryTime(const Run& run) {
  int64_t before = 0;
  if (run.clockBreak) {
    for (size_t m = 0; m < run.resumeMark && m < run.breaks.size(); ++m) before += run.breaks[m].playTime;
    return run.resumeAt + before + run.position.load();
  }
  if (run.breakIndex >= 0) {
    const size_t b = static_cast<size_t>(run.breakIndex);
    for (size_t m = 0; m < b; ++m) before += run.breaks[m].playTime;
    return run.breaks[b].key + before + run.position.load();
  }
  const int64_t position = run.position.load();
  for (const BreakMark& mark : run.breaks)
    if (mark.key < position || (&mark - run.breaks.data()) < static_cast<ptrdiff_t>(run.firstMark))
      before += mark.playTime;
  return position + before;
}

bool CKPlaylist::PauseInOf(IKItem* item) {
  CComQIPtr<IKProps> props(item);
  CComBSTR value;
  if (!props || FAILED(props->PropsGet(CComBSTR(u"pause_in"), &value)) || !value.m_str) return false;
  return _wcsicmp(value.m_str, u"true") == 0 || _wcsicmp(value.m_str, u"1") == 0;
}

RunPtr CKPlaylist::RunCreate(IKItem* item, double seconds, bool background, int breakIndex, int firstMark) {
  auto run = std::make_shared<Run>();
  run->entry = item;
  run->breaks = BreakMarksRead(item);
  run->entryStart = breakIndex < 0 && firstMark < 0 && seconds == 0;
  if (breakIndex < 0 && firstMark < 0) {
    // From a position: the breaks ahead of it; one right there plays first.
    const int64_t from = Units(seconds);
    size_t m = 0;
    while (m < run->breaks.size() && run->breaks[m].key < from) ++m;
    const size_t played = PlayedMarkFrom(run->breaks, m);
    if (played < run->breaks.size() && run->breaks[played].key - from < kSamePlace) {
      for (size_t c = m; c < played; ++c) run->leading.push_back(run->breaks[c].item);
      breakIndex = static_cast<int>(played);
    }
    firstMark = static_cast<int>(m);
  }
  if (breakIndex >= 0 && static_cast<size_t>(breakIndex) < run->breaks.size()) {
    run->breakIndex = breakIndex;
    item = run->breaks[breakIndex].item;
    seconds = 0;
  } else {
    run->firstMark = run->nextMark = std::min<size_t>(std::max(firstMark, 0), run->breaks.size());
    run->stopMark = PlayedMarkFrom(run->breaks, run->firstMark);
    if (run->stopMark < run->breaks.size()) run->stopAt = run->breaks[run->stopMark].key;
  }
  if (run->breakIndex < 0 && !background) run->clockMarks = ClockMarksRead(run->entry);
  run->contentLength = Units(PlayTimeOf(run->entry));
  for (const BreakMark& mark : run->breaks) run->contentLength -= mark.playTime;
  run->item = item;
  item->ItemInnerGet(&run->inner);
  run->live = CComQIPtr<IKDevice>(run->inner) != nullptr;
  run->startSeconds = seconds;
  run->background = background;
  run->position.store(Units(seconds));
  run->pauseIn.store(PauseInOf(item));
  run->length = run->breakIndex < 0 ? Seconds(run->contentLength) : PlayTimeOf(item);
  if (CComQIPtr<IKProps> props(item); props) {
    run->fadeIn = TransitionSeconds(props, true, {u"fade"});
    run->fadeOut = TransitionSeconds(props, false, {u"fade"});
    run->mixOut = TransitionSeconds(props, false, {u"mix"});
  }
  CComObject<CRunReceiver>* receiver = nullptr;
  if (SUCCEEDED(CComObject<CRunReceiver>::CreateInstance(&receiver))) {
    receiver->m_run = run;
    receiver->m_link = m_link;
    run->receiver = receiver->GetUnknown();
  }
  return run;
}

HRESULT CKPlaylist::RunStart(const RunPtr& run) {
  if (run->started.exchange(true)) return run->status;
  {
    std::lock_guard<std::mutex> r(run->lock);
    if (run->drive != Run::kIdle || m_closed.load()) {
      // Stopped before its start came (a client's stop, the close).
      run->status = kStartDropped;
      return kStartDropped;
    }
    run->drive = Run::kStarting;
  }
  const HRESULT hr = run->live ? RunStartLive(run) : RunStartFile(run);
  bool undo;
  {
    std::lock_guard<std::mutex> r(run->lock);
    undo = run->stopAsked;
    run->drive = undo ? Run::kStopped : Run::kStarted;
  }
  // A stop came while it started: it is stopped here, what it started goes.
  if (undo) RunRelease(*run);
  return hr;
}

HRESULT CKPlaylist::RunStartFile(const RunPtr& run) {
  CComQIPtr<IKFile> file(run->inner);
  CComQIPtr<IKPacker_I> packer(run->inner);
  CComQIPtr<IKProps> props(run->inner);
  if (!file || !packer || !props || !run->receiver) {
    run->status = E_NOINTERFACE;
    return run->status;
  }
  props->PropsSet(CComBSTR(u"internal_receiver"), CComBSTR(u"1"));
  props->PropsSet(CComBSTR(u"loop"), CComBSTR(u"false"));
  HRESULT hr = packer->PackerStart(run->receiver);
  const double rate = m_rate.load();
  if (SUCCEEDED(hr) && rate != 1.0) file->FileRateSet(rate);
  if (SUCCEEDED(hr) && run->startSeconds > 0) {
    double in = 0;
    run->item->FileInOutGet(&in, nullptr, nullptr);
    file->FilePosSet(in + run->startSeconds, 0);
  }
  if (SUCCEEDED(hr)) hr = file->FilePlayStart();
  run->status = FAILED(hr) ? hr : S_OK;
  if (SUCCEEDED(hr) && run->breakIndex < 0 && !run->clockBreak) {
    // An entry added without its open: its play time from this first one.
    bool pending = false;
    {
      std::lock_guard<std::mutex> g(m_listLock);
      auto it = std::find_if(m_recountAtOpen.begin(), m_recountAtOpen.end(),
                             [&](const CComPtr<IKItem>& e) { return e.IsEqualObject(run->entry); });
      if (it != m_recountAtOpen.end()) {
        pending = true;
        m_recountAtOpen.erase(it);
      }
    }
    if (pending) PlayTimeRecount(run->entry);
  }
  if (FAILED(hr)) m_errorEntry.store(true);
  return hr;
}

HRESULT CKPlaylist::RunStartLive(const RunPtr& run) {
  CComQIPtr<IKSender_I> sender(run->inner);
  if (!sender || !run->receiver) {
    run->status = E_NOINTERFACE;
    m_errorEntry.store(true);
    return run->status;
  }
  HRESULT hr = LiveAcquire(run->inner);
  if (SUCCEEDED(hr)) {
    char id[64];
    std::snprintf(id, sizeof id, "playlist-%p-%p", static_cast<void*>(this), static_cast<void*>(run.get()));
    run->liveChannel = CComBSTR(std::u16string(id, id + std::strlen(id)).c_str());
    run->liveSender = sender;
    // Its frames as they come: the list's own sender paces its output.
    hr = sender->SenderChannelAdd(run->receiver, run->liveChannel, CComBSTR(u"rate_control=0"), nullptr);
    if (FAILED(hr)) {
      run->liveSender.Release();
      LiveRelease(run->inner);
    }
  }
  run->status = FAILED(hr) ? hr : S_OK;
  if (FAILED(hr)) m_errorEntry.store(true);
  return hr;
}

HRESULT CKPlaylist::LiveAcquire(IUnknown* input) {
  std::lock_guard<std::mutex> g(m_liveLock);
  auto it = std::find_if(m_liveUses.begin(), m_liveUses.end(),
                         [&](const LiveUse& u) { return u.input.IsEqualObject(input); });
  if (it == m_liveUses.end()) {
    CComQIPtr<IKObject> object(input);
    if (!object) return E_NOINTERFACE;
    eKState state = eKS_Closed;
    object->ObjectStateGet(&state);
    LiveUse use;
    use.input = input;
    if (state != eKS_Running) {
      // Not running: the list starts it, and closes it again when done.
      const HRESULT hr = object->ObjectStart(nullptr);
      if (FAILED(hr)) return hr;
      use.started = true;
    }
    it = m_liveUses.insert(m_liveUses.end(), use);
  }
  ++it->runs;
  return S_OK;
}

void CKPlaylist::LiveRelease(IUnknown* input) {
  std::lock_guard<std::mutex> g(m_liveLock);
  auto it = std::find_if(m_liveUses.begin(), m_liveUses.end(),
                         [&](const LiveUse& u) { return u.input.IsEqualObject(input); });
  if (it == m_liveUses.end() || --it->runs > 0) return;
  if (it->started)
    if (CComQIPtr<IKObject> object(it->input); object) object->ObjectClose();
  m_liveUses.erase(it);
}

void CKPlaylist::RunStop(const RunPtr& run) {
  if (!run) return;
  std::deque<CComPtr<IKFrame_I>> held;
  bool release;
  {
    std::lock_guard<std::mutex> g(run->lock);
    run->phase = Run::kCancelled;
    held.swap(run->heldFrames);
    run->stopAsked = true;
    // A start under way stops it at its end (its delivery, let go by the
    // cancel above, never waits for this); a run stopped already is not
    // stopped twice (its inner object may play for another run by now).
    release = run->drive == Run::kIdle || run->drive == Run::kStarted;
    if (release) run->drive = Run::kStopped;
  }
  held.clear();
  run->changed.notify_all();
  m_resume.notify_all();
  OutputWake();  // a delivery waiting for room in the output queue
  if (release) OnWorkerRun([this, run] { RunRelease(*run); });
}

void CKPlaylist::RunRelease(Run& run) {
  if (run.live) {
    // A live input goes on for its other readers: only this run's channel
    // goes (a start that failed took nothing).
    if (run.liveSender) {
      run.liveSender->SenderChannelRemove(run.liveChannel);
      run.liveSender.Release();
      LiveRelease(run.inner);
    }
    return;
  }
  // The inner object stops and lets go of its readers and threads; it opens
  // again when the entry plays again.
  if (CComQIPtr<IKObject> object(run.inner); object) object->ObjectClose();
}

void CKPlaylist::StopAll(bool events) {
  RunPtr current, next;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    current.swap(m_current);
    next.swap(m_next);
    const bool was = m_play != Play::kStopped;
    m_play = Play::kStopped;
    m_paused = false;
    OutputPausedSet(false);
    m_cueIndex = -1;
    m_cueSeconds = 0;
    m_startIndex = -1;
    if (StateGet() > eKS_Closed) StateSet(eKS_Stopped);
    (void)was;
    (void)events;
  }
  m_resume.notify_all();
  // Nothing queued goes out after a stop (the list's end and a fade at
  // stop let the queue run out first).
  OutputFlush(true);
  // The next run first: a crossfade of the current one may wait for it.
  RunStop(next);
  RunStop(current);
}

void CKPlaylist::CueAndPlay(int index, double seconds, bool play, const Segment* segment, IKItem* entry) {
  if (m_closed.load()) return;
  std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
  std::vector<CComPtr<IKItem>> commands;
  if (entry) {
    // A part of an entry that plays on (its break, its content after one),
    // wherever the entry stands in the list now.
    entries.assign(1, CComPtr<IKItem>(entry));
    index = 0;
  }
  // A command entry where the play begins runs, and the play goes on with
  // the entry after it.
  if (!entry && index >= 0 && index < static_cast<int>(entries.size()) && IsCommand(entries[index])) {
    commands.push_back(entries[index]);
    index = NextPlayable(index, &commands, nullptr);
    seconds = 0;
  }
  RunPtr run;
  CComPtr<IKItem> background;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    background = m_background;
  }
  RunPtr oldCurrent, oldNext;
  bool drain = false, cut = false;
  {
    std::lock_guard<std::mutex> delivering(m_deliverLock);
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (play && m_play == Play::kStopped) return;  // stopped meanwhile
    // A cut (a start, a cue): what the old run left queued does not go
    // out; after a run that reached its end the queue runs out first.
    cut = !(m_current && m_current->ended.load());
    if (cut) OutputFlush(false);
    if (m_current) {
      std::lock_guard<std::mutex> r(m_current->lock);
      m_current->phase = Run::kCancelled;
    }
    if (index >= 0 && index < static_cast<int>(entries.size()))
      run = segment ? RunCreate(entries[index], segment->seconds, false, segment->breakIndex, segment->firstMark)
                    : RunCreate(entries[index], seconds, false);
    else if (background) run = RunCreate(background, 0, true);  // plays while no entry does
    oldCurrent.swap(m_current);
    if (m_next && run && !run->background && SameStart(*m_next, *run)) {
      // The entry prepared ahead is the one asked for: it plays at once.
      run = m_next;
      m_next.reset();
    } else {
      oldNext.swap(m_next);
    }
    // After a run that reached its end (the next entry opened at the
    // switch, the background going round) the output runs on; a start or
    // a cue cuts.
    if (run) drain = RunPromote(*run, oldCurrent && oldCurrent->ended.load());
    if (run && m_startPauseIn && run->breakIndex < 0 && run->entry.IsEqualObject(m_startPauseIn))
      run->pauseIn.store(true);
    m_startPauseIn.Release();
    m_startIndex = -1;
    m_current = run;
  }
  if (run) run->changed.notify_all();
  if (cut) OutputIdleWait();  // a frame of the old run being sent
  RunStop(oldCurrent);
  RunStop(oldNext);
  CommandsRun(commands);
  if (run) CommandsRun(run->leading);
  if (!run) {
    auto end = [this] {
      StopAll(true);
      EventFire(u"EOL", u"stop");
    };
    if (cut) end();
    else OutputAfter(end);  // the run that ended goes out whole first
    return;
  }
  if (!run->started.load()) {
    const bool started = [&] {
      std::lock_guard<std::mutex> g(run->lock);
      return run->phase == Run::kCurrent;
    }();
    if (started && FAILED(RunStart(run))) {
      // A source that does not open: the list goes on with the next entry.
      RunEnd(run);
      return;
    }
  }
  PrepareNext();
  if (drain) RunHeldDrain(run);  // the prepared run's source ended while it waited
}

void CKPlaylist::ClockBreakPlay(const RunPtr& content, IKItem* item, int64_t at, size_t mark) {
  if (m_closed.load()) return;
  RunPtr brk, oldNext;
  {
    std::lock_guard<std::mutex> delivering(m_deliverLock);
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (m_current != content || m_play == Play::kStopped) return;  // moved on meanwhile
    brk = RunCreate(item, 0, false);
    brk->entry = content->entry;
    brk->clockBreak = true;
    brk->entryStart = false;
    brk->clockMarks.clear();
    brk->breaks = content->breaks;
    brk->nextMark = brk->stopMark = brk->breaks.size();
    brk->stopAt = -1;
    brk->contentLength = content->contentLength;
    brk->resumeAt = at;
    brk->resumeMark = mark;
    {
      std::lock_guard<std::mutex> r(content->lock);
      content->phase = Run::kCancelled;
    }
    oldNext.swap(m_next);  // prepared for after the content: the content comes back first
    {
      std::lock_guard<std::mutex> r(brk->lock);
      brk->phase = Run::kCurrent;
    }
    m_current = brk;
  }
  brk->changed.notify_all();
  RunStop(content);
  RunStop(oldNext);
  if (FAILED(RunStart(brk))) {
    RunEnd(brk);  // a break that does not open: the content goes on
    return;
  }
  PrepareNext();
}

void CKPlaylist::PrepareNext() {
  if (m_closed.load()) return;
  RunPtr made, dropped;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (!m_current || m_play == Play::kStopped || m_current->background) return;
    Segment segment;
    if (SegmentAfter(*m_current, &segment)) {
      // The entry plays on: its next break, or its content after one.
      if (m_next && SegmentIs(*m_next, m_current->entry, segment)) return;
      dropped.swap(m_next);
      made = RunCreate(m_current->entry, segment.seconds, false, segment.breakIndex, segment.firstMark);
      if (SameObject(made->inner, m_current->inner)) made.reset();  // opens at the switch
      m_next = made;
    } else {
      std::vector<CComPtr<IKItem>> commands;
      bool wrapped = false;
      const int index = NextPlayable(RunIndex(m_current), &commands, &wrapped);
      std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
      CComPtr<IKItem> item = index >= 0 && index < static_cast<int>(entries.size()) ? entries[index] : nullptr;
      if (m_next && item && m_next->entryStart && m_next->entry.IsEqualObject(item)) {
        m_next->commands = commands;
        return;
      }
      dropped.swap(m_next);
      if (item) {
        made = RunCreate(item, 0, false);
        // The same inner object cannot play and wait at once: it opens at
        // the switch instead.
        if (SameObject(made->inner, m_current->inner)) {
          made.reset();
        } else {
          made->commands = commands;
          m_next = made;
        }
      }
    }
  }
  RunStop(dropped);
  if (made && FAILED(RunStart(made))) {
    // Tried again when its turn comes.
  }
  if (made) m_resume.notify_all();  // a crossfade into it may wait for it
}

void CKPlaylist::CommandsRun(const std::vector<CComPtr<IKItem>>& commands) {
  for (const CComPtr<IKItem>& command : commands) command->ItemCommandExecute(GetUnknown());
}

void CKPlaylist::RunEnd(const RunPtr& run) {
  RunPtr next;
  bool wrapped = false;
  int nextIndex = -1;
  Segment segment;
  bool inside = false;  // the entry plays on (a break, its content after one)
  bool drain = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (run != m_current || run->ended.exchange(true)) return;
    if (run->background) {
      // The background plays round while no entry does; one that sent
      // nothing (it did not open, or holds no frame) leaves the list
      // running with nothing to show until an entry comes.
      if (FAILED(run->status.load()) || !run->firstSeen.load()) return;
      Post([this] { CueAndPlay(NextPlayable(-1, nullptr, nullptr), 0, true); });
      return;
    }
    if (run->stopFadeAt.load() >= 0) {
      // Stopping with a fade: the list ends here, once the fade went out.
      OutputAfter([this] { StopAll(true); });
      return;
    }
    inside = SegmentAfter(*run, &segment);
    std::vector<CComPtr<IKItem>> commands;
    if (!inside) nextIndex = NextPlayable(RunIndex(run), &commands, &wrapped);
    if (m_next && FAILED(m_next->status)) {
      // The prepared entry could not open: the one after it is looked for.
      RunPtr failed = m_next;
      m_next.reset();
      Post([this, failed] { RunStop(failed); });
    }
    if (m_next && (inside ? SegmentIs(*m_next, run->entry, segment) : nextIndex >= 0)) {
      next = m_next;
      m_next.reset();
      // "EOL" once the last frame went out, before the first of the next
      // run is queued.
      if (wrapped) OutputAfter([this] { EventFire(u"EOL", u"loop"); });
      drain = RunPromote(*next, true);
      m_current = next;
    }
  }
  if (next) {
    next->changed.notify_all();
    // A prepared source that ended while it waited sends what it holds
    // from the worker (this thread may hold its own source's locks).
    if (drain) Post([this, next] { RunHeldDrain(next); });
    Post([this, run, next] {
      RunStop(run);
      CommandsRun(next->commands);
      CommandsRun(next->leading);
      PrepareNext();
    });
    return;
  }
  if (inside) {
    CComPtr<IKItem> entry = run->entry;
    Post([this, segment, entry] { CueAndPlay(0, 0, true, &segment, entry); });
    return;
  }
  if (nextIndex < 0) {
    // The end of the list, once its last frame went out.
    OutputAfter([this, run] {
      std::vector<CComPtr<IKItem>> commands;
      std::vector<CComPtr<IKItem>> entries = EntriesSnapshot();
      const int index = RunIndex(run);
      for (int i = index + 1; i >= 1 && i < static_cast<int>(entries.size()); ++i)
        if (IsCommand(entries[i])) commands.push_back(entries[i]);
      StopAll(true);
      CommandsRun(commands);
      Sender_SendEnd(GetUnknown(), 0, false);
      EventFire(u"EOL", u"stop");
    });
    return;
  }
  if (wrapped) OutputAfter([this] { EventFire(u"EOL", u"loop"); });
  Post([this, nextIndex] { CueAndPlay(nextIndex, 0, true); });
}

void CKPlaylist::HoldWhilePaused(const RunPtr& run) {
  std::unique_lock<std::recursive_mutex> g(m_playLock);
  m_resume.wait(g, [&] {
    std::lock_guard<std::mutex> r(run->lock);
    return !m_paused || run->phase != Run::kCurrent || m_closed.load();
  });
}

CComPtr<IKXTransition> CKPlaylist::Fader() {
  std::lock_guard<std::mutex> g(m_fadeLock);
  if (!m_fader)
    CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXTransition),
                     reinterpret_cast<void**>(&m_fader));
  return m_fader;
}

namespace {

// The sound of two frames crossfaded: `from` falling from 1 - f0 to 1 - f1
// while `to` rises from f0 to f1, sample by sample, into `result`.
void AudioCrossfade(IKFrame_I* from, IKFrame_I* to, double f0, double f1, IKFrame_I* result) {
  K_AV_PROPS a{}, b{};
  from->FrameAVPropsGet(&a);
  to->FrameAVPropsGet(&b);
  INT bytesA = 0, bytesB = 0;
  BYTE *dataA = nullptr, *dataB = nullptr;
  if (FAILED(from->FrameAudioGetBytes(&bytesA, &dataA)) || !dataA || bytesA <= 0) dataA = nullptr;
  if (FAILED(to->FrameAudioGetBytes(&bytesB, &dataB)) || !dataB || bytesB <= 0) dataB = nullptr;
  CComQIPtr<IKXFrame> out(result);
  if (!out || (!dataA && !dataB)) return;
  const K_AUD_PROPS& format = dataA ? a.audProps : b.audProps;
  KAudioBuffer2 *mix = nullptr, *incoming = nullptr;
  AudioBufferCreate(&mix);
  AudioBufferCreate(&incoming);
  if (mix && incoming && SUCCEEDED(AudioBufferFormatInit(mix, &format, 0))) {
    // A side without sound counts as silence as long as the other.
    if (dataA) AudioBufferPut(mix, &a.audProps, dataA, bytesA);
    if (dataB) AudioBufferPut(incoming, &b.audProps, dataB, bytesB);
    int64_t n = std::max(AudioBufferSamplesGet(mix), AudioBufferSamplesGet(incoming));
    if (!dataA) AudioBufferPut(mix, &format, nullptr, AudioBufferBytesFor(mix, &format, n));
    if (!dataB) AudioBufferPut(incoming, &format, nullptr, AudioBufferBytesFor(mix, &format, n));
    n = std::min(AudioBufferSamplesGet(mix), AudioBufferSamplesGet(incoming));
    if (n > 0 &&
        AudioBufferMixRamp(mix, incoming, n, f0, 1.0 - f0, (f1 - f0) / static_cast<double>(n), -1.0) > 0) {
      void* samples = nullptr;
      const int64_t got = AudioBufferRead(mix, &format, &samples, n);
      if (got > 0 && samples)
        out->KXAudioSet(&format, static_cast<INT>(AudioBufferBytesFor(mix, &format, got)),
                        static_cast<const BYTE*>(samples));
    }
  }
  if (mix) mix->Release();
  if (incoming) incoming->Release();
}

}  // namespace

CComPtr<IKFrame_I> CKPlaylist::MixApply(const RunPtr& run, IKFrame_I* frame, const K_TIME& stamped, int64_t start,
                                        int64_t end) {
  CComPtr<IKFrame_I> out(frame);
  Segment inside;
  if (SegmentAfter(*run, &inside)) return out;  // a break next: a cut
  RunPtr next;
  {
    std::unique_lock<std::recursive_mutex> g(m_playLock);
    const int following = run->mixWaited ? -1 : NextPlayable(RunIndex(run), nullptr, nullptr);
    run->mixWaited = true;
    CComPtr<IUnknown> inner;
    if (following >= 0)
      if (std::vector<CComPtr<IKItem>> entries = EntriesSnapshot(); following < static_cast<int>(entries.size()))
        entries[following]->ItemInnerGet(&inner);
    if (inner && !SameObject(inner, run->inner)) {
      // The next entry is made and started on the worker after this one's
      // start: reached early (a source faster than real time), the mix
      // waits for it, once, up to a second, before it cuts (one that opens
      // at the switch, the same inner object, is not waited for).
      m_resume.wait_for(g, std::chrono::seconds(1), [&] {
        return (m_next && m_next->started.load()) || m_current != run || m_play == Play::kStopped || m_closed.load();
      });
    }
    next = m_next;
  }
  if (!next || !next->started.load() || FAILED(next->status)) return out;
  CComPtr<IKFrame_I> incoming;
  {
    // The next entry's frames leave its hold one by one into the crossfade.
    std::unique_lock<std::mutex> g(next->lock);
    next->mixFeed = true;
    next->changed.notify_all();
    next->changed.wait_for(g, std::chrono::seconds(1),
                           [&] { return !next->heldFrames.empty() || next->phase != Run::kHeld || next->sourceEnded; });
    if (next->phase != Run::kHeld || next->heldFrames.empty()) return out;
    incoming = next->heldFrames.front();
    next->heldFrames.pop_front();
  }
  next->changed.notify_all();
  // The incoming entry's time line begins under this frame.
  K_TIME t{};
  incoming->FrameTimeGet(&t);
  if (!next->firstSeen.exchange(true)) {
    next->firstStart.store(t.rtStartTime);
    next->base.store(stamped.rtStartTime);
  }
  if (next->live) {
    next->position.store(Units(next->startSeconds) + next->liveElapsed);
    next->liveElapsed += FrameDuration(incoming, t);
  } else {
    next->position.store(Units(next->startSeconds) + std::max<int64_t>(0, t.rtStartTime - next->firstStart.load()));
  }
  const double begin = run->length - run->mixOut;
  const double f0 = std::clamp((Seconds(start) - begin) / run->mixOut, 0.0, 1.0);
  const double f1 = std::clamp((Seconds(end) - begin) / run->mixOut, 0.0, 1.0);
  CComPtr<IKFrame_I> result;
  CComPtr<IKXFrame> mixed;
  CComPtr<IKXTransition> fader = Fader();
  if (fader && SUCCEEDED(fader->KXTransitionProcess(0, frame, incoming, f0, &mixed, CComBSTR(u"mix"), nullptr)) &&
      mixed)
    result = CComQIPtr<IKFrame_I>(mixed);
  if (!result) FrameClone(frame, result, eKFC_Reference, eKXCC_Default);
  if (!result) return out;
  AudioCrossfade(frame, incoming, f0, f1, result);
  K_TIME keep = stamped;
  result->FrameTimeSet(&keep);
  return result;
}

CComPtr<IKFrame_I> CKPlaylist::FadeApply(const RunPtr& run, IKFrame_I* frame, int64_t start, int64_t end) {
  CComPtr<IKFrame_I> out(frame);
  if (!(run->fadeIn > 0) && !(run->fadeOut > 0) && run->stopFadeAt.load() < 0) return out;
  auto factor = [&](int64_t at) {
    const double t = Seconds(at);
    double f = 1.0;
    if (run->fadeIn > 0) f = std::min(f, t / run->fadeIn);
    if (run->fadeOut > 0 && run->length > 0) f = std::min(f, (run->length - t) / run->fadeOut);
    if (const int64_t from = run->stopFadeAt.load(); from >= 0) {
      const double length = Seconds(run->stopFadeLength.load());
      f = std::min(f, length > 0 ? (Seconds(from) + length - t) / length : 0.0);
    }
    return std::clamp(f, 0.0, 1.0);
  };
  const double from = factor(start), to = factor(end);
  if (from >= 1.0 && to >= 1.0) return out;
  // The picture: from black at the frame's start factor.
  K_AV_PROPS props{};
  frame->FrameAVPropsGet(&props);
  if (props.vidProps.nWidth > 0 && props.vidProps.nHeight != 0) {
    CComPtr<IKXTransition> fader = Fader();
    CComPtr<IKFrame_I> black;
    CComPtr<IKXFrame> mixed;
    if (fader && SUCCEEDED(activeconv::FrameOfColourZero(props, black)) && black &&
        SUCCEEDED(fader->KXTransitionProcess(0, black, frame, from, &mixed, CComBSTR(u"fade"), nullptr)) && mixed) {
      CComQIPtr<IKFrame_I> result(mixed);
      if (result) out = result;
    }
  }
  // The sound: a ramp between the two factors.
  auto db = [](double f) { return f <= 1e-5 ? -100.0 : 20.0 * std::log10(f); };
  if (CComQIPtr<IKXFrame> x(out); x) x->KXAudioGain(nullptr, db(from), db(to));
  return out;
}

void CKPlaylist::LevelsMeasure(IKFrame_I* frame) {
  // The output levels of each frame in its record ("audOutput").
  K_AV_PROPS props{};
  if (FAILED(frame->FrameAVPropsGet(&props))) return;
  INT bytes = 0;
  BYTE* audio = nullptr;
  if (FAILED(frame->FrameAudioGetBytes(&bytes, &audio)) || !audio || bytes <= 0) return;
  const K_AUD_PROPS& a = props.audProps;
  const int64_t sampleBytes = static_cast<int64_t>(std::abs(a.nChannels)) * ((std::abs(a.nBitsPerSample) + 7) / 8);
  if (sampleBytes <= 0) return;
  AudioLevelsMeasure(audio, a, bytes / sampleBytes, &props.ancData.audOutput);
  frame->FrameAVPropsSet(&props);
}

HRESULT CKPlaylist::RunFrame(const RunPtr& run, BSTR channel, IKFrame_I* frame) {
  std::deque<CComPtr<IKFrame_I>> earlier;
  {
    std::unique_lock<std::mutex> g(run->lock);
    if (run->phase == Run::kHeld && run->live) {
      // A live input is not held: its frames go by until the switch; the
      // newest one waits for a crossfade that takes it.
      if (run->mixFeed) {
        run->heldFrames.clear();
        run->heldFrames.emplace_back(frame);
        run->changed.notify_all();
      }
      return S_OK;
    }
    if (run->phase == Run::kHeld) {
      // Opened ahead: its first frames wait in the hold while its source
      // goes on decoding, the one after them here, until the switch (or
      // they go into the crossfade of the run before it). The source's last
      // frame always waits here: its end then comes after the switch, on
      // this thread.
      K_TIME time{};
      frame->FrameTimeGet(&time);
      const bool last = (time.eFFlags & eKFF_Last) != 0;
      run->changed.wait(g, [&] {
        if (run->phase != Run::kHeld) return true;
        if (last) return run->mixFeed && run->heldFrames.empty();
        if (run->heldFrames.size() >= Run::kHeldAhead) return false;
        int64_t bytes = 0;
        for (const CComPtr<IKFrame_I>& f : run->heldFrames) bytes += PictureBytes(f);
        return bytes < Run::kHeldBytes;
      });
      if (run->phase == Run::kHeld) {
        run->heldFrames.emplace_back(frame);
        run->heldChannel = channel;
        run->changed.notify_all();
        return S_OK;
      }
    }
    if (run->phase == Run::kCancelled) return S_FALSE;
    earlier.swap(run->heldFrames);  // held, or left by the crossfade
  }
  for (const CComPtr<IKFrame_I>& f : earlier) Deliver(run, channel, f);
  return Deliver(run, channel, frame);
}

int64_t CKPlaylist::PictureBytes(IKFrame_I* frame) {
  INT bytes = 0;
  BYTE* picture = nullptr;
  return SUCCEEDED(frame->FrameVideoGetBytes(&bytes, &picture)) && picture ? bytes : 0;
}

bool CKPlaylist::RunPromote(Run& run, bool seamless) {
  run.seamless.store(seamless);
  std::lock_guard<std::mutex> r(run.lock);
  if (run.phase != Run::kCancelled) run.phase = Run::kCurrent;  // a stopped run stays so
  return run.sourceEnded;
}

void CKPlaylist::RunSourceEnd(const RunPtr& run) {
  if (!run->live) {
    std::deque<CComPtr<IKFrame_I>> held;
    CComBSTR channel;
    {
      std::lock_guard<std::mutex> g(run->lock);
      if (run->phase == Run::kHeld) {
        // Its frames wait for the switch, which then sends them and ends it.
        run->sourceEnded = true;
        run->changed.notify_all();
        return;
      }
      held.swap(run->heldFrames);
      channel = run->heldChannel;
    }
    for (const CComPtr<IKFrame_I>& f : held) Deliver(run, channel, f);
  }
  RunEnd(run);
}

void CKPlaylist::RunHeldDrain(const RunPtr& run) {
  std::deque<CComPtr<IKFrame_I>> held;
  CComBSTR channel;
  {
    std::lock_guard<std::mutex> g(run->lock);
    held.swap(run->heldFrames);
    channel = run->heldChannel;
  }
  for (const CComPtr<IKFrame_I>& f : held) Deliver(run, channel, f);
  RunEnd(run);
}

HRESULT CKPlaylist::Deliver(const RunPtr& run, BSTR channel, IKFrame_I* frame) {
  K_TIME time{};
  frame->FrameTimeGet(&time);
  if (m_paused && run->live) return S_OK;  // let go: the input goes on for its other readers
  if (m_paused) HoldWhilePaused(run);
  // A live input is never held: with the output queue full to a live run's
  // room (its receivers behind), its frame is let go as while the list
  // pauses (not played).
  if (run->live) {
    if (OutputLiveFull()) return S_OK;
  } else {
    OutputRoomWait(run);  // the source decodes ahead of the pacing by the queue, no further
  }
  // One frame at a time, and only while the run is current: a cut that
  // makes another run current waits for a frame under way.
  std::unique_lock<std::mutex> delivering(m_deliverLock);
  {
    std::lock_guard<std::mutex> g(run->lock);
    if (run->phase != Run::kCurrent) return S_FALSE;
  }
  if (run->clockCut.load()) return S_FALSE;  // given way to a break by clock time
  const bool first = !run->firstSeen.exchange(true);
  if (first) {
    run->firstStart.store(time.rtStartTime);
    std::lock_guard<std::mutex> g(m_outLock);
    run->base.store(m_outNext);
  }
  // A live entry's time is what it played (its frames' durations): a line's
  // own times need not run on from frame to frame, and what went by while
  // the list paused did not play.
  const int64_t offset = run->live ? run->liveElapsed : time.rtStartTime - run->firstStart.load();
  const int64_t duration = run->live ? FrameDuration(frame, time) : 0;
  run->position.store(Units(run->startSeconds) + std::max<int64_t>(0, offset));
  if (run->live && run->length > 0 && run->position.load() >= Units(run->length)) {
    // A live input plays for the entry's play time.
    delivering.unlock();
    RunEnd(run);
    return S_OK;
  }
  run->liveElapsed += duration;
  if (int64_t asked = Run::kStopFadeAsked; run->stopFadeAt.load() == asked)
    run->stopFadeAt.compare_exchange_strong(asked, run->position.load());  // a stop's fade begins here
  if (!run->clockMarks.empty()) {
    // A break by clock time due: this frame is its place (the content goes
    // on with it after the break), reached as scheduled entries are.
    const int64_t now = LocalWallClock(PlaylistClockNow());
    const int64_t previous = run->lastClock;
    run->lastClock = now;
    CComPtr<IKItem> due;
    if (previous != INT64_MIN)
      for (const ClockMark& mark : run->clockMarks) {
        const int64_t when = LatestStart(mark.time, mark.daily, now, nullptr);
        if (when > previous && when <= now) {
          due = mark.item;
          break;
        }
      }
    if (due) {
      run->clockCut.store(true);
      const int64_t at = run->position.load();
      const size_t mark = run->nextMark;
      delivering.unlock();
      Post([this, run, due, at, mark] { ClockBreakPlay(run, due, at, mark); });
      return S_FALSE;
    }
  }
  if (run->breakIndex < 0 && run->nextMark < run->breaks.size()) {
    // The content reaches its breaks: commands run as the frame that shows
    // their key goes out; a break that plays takes over at its key (the
    // frame that begins there is the break's first).
    const int64_t position = run->position.load();
    if (run->stopAt >= 0 && position >= run->stopAt) {
      delivering.unlock();
      RunEnd(run);
      return S_FALSE;
    }
    std::vector<CComPtr<IKItem>> passed;
    const int64_t shownTo = position + std::max<int64_t>(1, time.rtEndTime - time.rtStartTime);
    while (run->nextMark < run->breaks.size() && run->nextMark != run->stopMark &&
           run->breaks[run->nextMark].key < shownTo)
      passed.push_back(run->breaks[run->nextMark++].item);
    if (!passed.empty()) Post([this, passed] { CommandsRun(passed); });
  }
  // Onto the list's time line.
  CComPtr<IKFrame_I> out;
  if (FAILED(FrameClone(frame, out, eKFC_Reference, eKXCC_Default)) || !out) out = frame;
  K_TIME stamped = time;
  stamped.rtStartTime = run->base.load() + offset;
  stamped.rtEndTime = run->live ? stamped.rtStartTime + duration
                               : run->base.load() + (time.rtEndTime - run->firstStart.load());
  if (stamped.rtEndTime < stamped.rtStartTime) stamped.rtEndTime = stamped.rtStartTime;
  if (first && run->seamless.load())
    stamped.eFFlags = static_cast<decltype(stamped.eFFlags)>(static_cast<uint32_t>(stamped.eFFlags) &
                                                             ~static_cast<uint32_t>(eKFF_Break));
  // The entry's own buffer level (bits 24-30) says nothing of the list's
  // output: left on, it would speed up the pacing of the list's sender.
  stamped.eFFlags = static_cast<decltype(stamped.eFFlags)>(static_cast<uint32_t>(stamped.eFFlags) & ~0x7F000000u);
  out->FrameTimeSet(&stamped);
  const int64_t position = run->position.load(), positionEnd = position + (time.rtEndTime - time.rtStartTime);
  if (const int64_t from = run->stopFadeAt.load(); from >= 0 && position >= from + run->stopFadeLength.load()) {
    // Faded out: the stop that asked for it happens now.
    delivering.unlock();
    OutputAfter([this, run] {  // the fade goes out whole first
      bool current;
      {
        std::lock_guard<std::recursive_mutex> g(m_playLock);
        current = m_current == run;
      }
      if (current) StopAll(true);
    });
    return S_FALSE;
  }
  if (run->mixOut > 0 && run->length > 0 && Seconds(positionEnd) > run->length - run->mixOut)
    out = MixApply(run, out, stamped, position, positionEnd);
  out = FadeApply(run, out, position, positionEnd);
  {
    // The output's audio tracks: their gains and mutes (track 0 holds
    // every channel until the layout is changed).
    K_AV_PROPS format{};
    LONGLONG audio = 0;
    INT bytes = 0;
    Audio_Process(out, &format, &audio, &bytes);
  }
  LevelsMeasure(out);
  {
    std::lock_guard<std::mutex> g(m_outLock);
    m_outNext = stamped.rtEndTime;
  }
  ScheduleCheck();
  // "pause_in": the entry shows its first frame and holds it (the list
  // pauses as that frame goes out).
  OutputPush(run, channel, out, first && run->pauseIn.load());
  return S_OK;
}

// --- the output queue -------------------------------------------------------------------------

void CKPlaylist::OutputMain(std::shared_ptr<OutputQueue> queue, std::function<void(Queued&)> send,
                            uint64_t generation) {
  for (;;) {
    Queued item;
    {
      std::unique_lock<std::mutex> g(queue->lock);
      queue->changed.wait(g, [&] {
        return queue->stop || queue->generation != generation ||
               (!queue->items.empty() && (!queue->paused || !queue->items.front().frame));
      });
      if (queue->stop || queue->generation != generation) return;
      item = std::move(queue->items.front());
      queue->items.pop_front();
      queue->bytes -= item.bytes;
      if (item.frame) --queue->frames;
      queue->busy = true;
    }
    queue->changed.notify_all();
    send(item);  // paced by the sender; the object may go in here (its last release)
    item = Queued{};
    {
      std::lock_guard<std::mutex> g(queue->lock);
      queue->busy = false;
    }
    queue->changed.notify_all();
  }
}

void CKPlaylist::OutputSend(Queued& item) {
  if (item.job) {
    Post(std::move(item.job));  // what waited for the frames before it
    return;
  }
  if (item.pauseIn) {
    std::lock_guard<std::recursive_mutex> g(m_playLock);
    if (m_current == item.run && m_play == Play::kRunning) {
      m_play = Play::kPaused;
      m_paused = true;
      OutputPausedSet(true);
      StateSet(eKS_Paused);
    }
  }
  IKProxyImpl2<CKPlaylist>::MediaReceive(item.channel, GetUnknown(), item.frame);
}

bool CKPlaylist::OutputLiveFull() {
  std::lock_guard<std::mutex> g(m_output->lock);
  return m_output->frames >= kLiveQueuedFrames || m_output->bytes >= kLiveQueuedBytes;
}

void CKPlaylist::OutputRoomWait(const RunPtr& run) {
  std::unique_lock<std::mutex> g(m_output->lock);
  m_output->changed.wait(g, [&] {
    if (m_output->frames < kQueuedFrames && m_output->bytes < kQueuedBytes) return true;
    if (m_closed.load() || m_output->id == std::this_thread::get_id()) return true;
    std::lock_guard<std::mutex> r(run->lock);
    return run->phase != Run::kCurrent;
  });
}

void CKPlaylist::OutputPush(const RunPtr& run, BSTR channel, IKFrame_I* frame, bool pauseIn) {
  Queued item;
  item.frame = frame;
  item.channel = channel;
  item.run = run;
  item.pauseIn = pauseIn;
  item.bytes = PictureBytes(frame);
  {
    std::lock_guard<std::mutex> g(m_output->lock);
    if (!m_output->thread.joinable()) {
      m_output->stop = false;
      m_output->thread =
          std::thread(OutputMain, m_output, [this](Queued& q) { OutputSend(q); }, m_output->generation);
      m_output->id = m_output->thread.get_id();
    }
    m_output->bytes += item.bytes;
    ++m_output->frames;
    m_output->items.push_back(std::move(item));
  }
  m_output->changed.notify_all();
}

void CKPlaylist::OutputAfter(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_output->lock);
    if (!m_output->items.empty() || m_output->busy) {
      Queued item;
      item.job = std::move(job);
      m_output->items.push_back(std::move(item));
      return;
    }
  }
  Post(std::move(job));
}

size_t CKPlaylist::OutputQueued() {
  std::lock_guard<std::mutex> g(m_output->lock);
  return m_output->frames;
}

void CKPlaylist::OutputFlush(bool idle) {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> g(m_output->lock);
    dropped.swap(m_output->items);
    m_output->bytes = 0;
    m_output->frames = 0;
  }
  m_output->changed.notify_all();
  for (Queued& item : dropped)
    if (item.job) Post(std::move(item.job));  // the end it waited for came with the flush
  dropped.clear();
  if (idle) OutputIdleWait();
}

void CKPlaylist::OutputIdleWait() {
  std::unique_lock<std::mutex> g(m_output->lock);
  if (m_output->id == std::this_thread::get_id()) return;
  m_output->changed.wait(g, [&] { return !m_output->busy || m_output->stop; });
}

void CKPlaylist::OutputPausedSet(bool paused) {
  {
    std::lock_guard<std::mutex> g(m_output->lock);
    m_output->paused = paused;
  }
  m_output->changed.notify_all();
}

void CKPlaylist::OutputWake() {
  { std::lock_guard<std::mutex> g(m_output->lock); }
  m_output->changed.notify_all();
}

void CKPlaylist::OutputThreadStop(bool final) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(m_output->lock);
    if (!m_output->thread.joinable()) return;
    const bool self = m_output->id == std::this_thread::get_id();
    if (self && !final) return;  // a close from a receiver of the output: the thread stays
    m_output->stop = true;
    ++m_output->generation;  // ends this thread also when a push starts the next
    thread = std::move(m_output->thread);
    m_output->id = {};
  }
  m_output->changed.notify_all();
  // The last release on the output thread itself: it ends touching only
  // its queue and is joined later.
  if (thread.get_id() == std::this_thread::get_id()) Reaper().Keep(std::move(thread));
  else thread.join();
}

// --- scheduled entries -------------------------------------------------------------------------------------

void CKPlaylist::ScheduleRebuild() {
  std::vector<Scheduled> schedule;
  for (CComPtr<IKItem>& item : EntriesSnapshot()) {
    K_DATETIME start{};
    eKStartType type = eKST_Off;
    if (FAILED(item->ItemTimesGet(&start, nullptr, &type)) || type != eKST_Specified) continue;
    Scheduled s;
    s.item = item;
    s.daily = start.nYear == 0 && start.nMonth == 0 && start.nDay == 0;
    s.time = DateTimeToFileTime(start);
    if (s.time < 0) continue;
    schedule.push_back(s);
  }
  std::lock_guard<std::mutex> g(m_scheduleLock);
  // Entries keep what they fired.
  for (Scheduled& s : schedule)
    for (const Scheduled& old : m_schedule)
      if (old.item.IsEqualObject(s.item) && old.time == s.time) s.firedDay = old.firedDay;
  m_schedule.swap(schedule);
}

void CKPlaylist::ScheduleCheck() {
  const int64_t now = LocalWallClock(PlaylistClockNow());
  CComPtr<IKItem> due;
  {
    std::lock_guard<std::mutex> g(m_scheduleLock);
    const int64_t previous = m_lastClock;
    m_lastClock = now;
    if (previous == INT64_MIN || m_schedule.empty()) return;
    for (Scheduled& s : m_schedule) {
      int64_t day = 0;
      const int64_t when = LatestStart(s.time, s.daily, now, &day);
      // Reached since the last look, once a day (a clock set back by an
      // hour passes the same local time twice).
      if (when > previous && when <= now && s.firedDay != day) {
        s.firedDay = day;
        due = s.item;
      }
    }
  }
  if (!due) return;
  const int index = IndexOf(due);
  if (index >= 0) Post([this, index] { CueAndPlay(index, 0, true); });
}

}  // namespace playlist
