// The composer's stream list, its event line and the record helpers.
#include "composer/streamlist.h"

#include <cstdio>
#include <cwchar>

#include <proptree/xmlnode.h>

#include "kitem.h"

namespace composer {

// --- the event line -----------------------------------------------------------------

uint64_t StreamEventLine::Reserve() {
  CritSecGuard g(lock_.Section());
  Slot slot;
  slot.ticket = next_++;
  slots_.push_back(std::move(slot));
  return slots_.back().ticket;
}

StreamEventLine::Slot* StreamEventLine::SlotFind(uint64_t ticket) {
  for (Slot& s : slots_)
    if (s.ticket == ticket) return &s;
  return nullptr;
}

void StreamEventLine::Fill(uint64_t ticket, const OLECHAR* name, const std::u16string& channel, IUnknown* object) {
  CComPtr<IUnknown> old;  // a replaced object goes after the lock
  CritSecGuard g(lock_.Section());
  Slot* s = SlotFind(ticket);
  if (!s) return;
  s->event.name = name;
  s->event.channel = channel;
  old.Attach(s->event.object.Detach());
  s->event.object = object;
  s->ready = true;
}

void StreamEventLine::Cancel(uint64_t ticket) {
  CComPtr<IUnknown> old;
  CritSecGuard g(lock_.Section());
  Slot* s = SlotFind(ticket);
  if (!s) return;
  s->event.name = nullptr;
  old.Attach(s->event.object.Detach());
  s->ready = true;
}

void StreamEventLine::Drain(const Deliver& deliver) {
  {
    CritSecGuard g(lock_.Section());
    if (delivering_) return;
    delivering_ = true;
  }
  for (;;) {
    Event event;
    {
      CritSecGuard g(lock_.Section());
      if (slots_.empty() || !slots_.front().ready) {
        // Checked and given up under one hold: a slot filled after this
        // finds no deliverer and its filler delivers.
        delivering_ = false;
        return;
      }
      event = std::move(slots_.front().event);
      slots_.pop_front();
    }
    if (event.name && deliver) deliver(event);
  }
}

size_t StreamEventLine::PendingGet() {
  CritSecGuard g(lock_.Section());
  return slots_.size();
}

// --- the list -----------------------------------------------------------------------

int StreamList::FindById(const OLECHAR* id) const {
  if (!id) return -1;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].id.m_str && _wcsicmp(entries_[i].id.m_str, id) == 0) return static_cast<int>(i);
  return -1;
}

int StreamList::FindByIndex(int index) const {
  const int n = static_cast<int>(entries_.size());
  if (index < 0) index += n;
  return index >= 0 && index < n ? index : -1;
}

int StreamList::FindByItem(IUnknown* object) const {
  if (!object) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    IUnknown* item = entries_[i].item ? entries_[i].item->GetUnknown() : nullptr;
    if (StreamSameObject(item, object)) return static_cast<int>(i);
  }
  return -1;
}

int StreamList::FindByInner(IUnknown* object) const {
  if (!object) return -1;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (StreamInnerMatches(entries_[i].item, object)) return static_cast<int>(i);
  return -1;
}

bool StreamList::Contains(const CCoKItem* item) const {
  for (const StreamEntry& e : entries_)
    if (e.item.p == item) return true;
  return false;
}

std::vector<StreamEntry> StreamList::Snapshot() {
  std::vector<StreamEntry> copy;
  SynchroGuard g(lock_, false, "StreamsSnapshot");
  copy.assign(entries_.begin(), entries_.end());
  return copy;
}

int StreamList::CountGet() {
  SynchroGuard g(lock_, false, "StreamsGetCount");
  return static_cast<int>(entries_.size());
}

void StreamList::ReleasedAdd(KComposerStream* record) {
  if (!record) return;
  CritSecGuard g(releasedLock_.Section());
  released_.emplace_back(record);
}

std::vector<CComPtr<KComposerStream>> StreamList::ReleasedTake() {
  std::vector<CComPtr<KComposerStream>> taken;
  CritSecGuard g(releasedLock_.Section());
  taken.swap(released_);
  return taken;
}

// --- identity and records -------------------------------------------------------------

bool StreamSameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return !a && !b;
  CComPtr<IUnknown> ua, ub;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  return ua == ub;
}

bool StreamInnerMatches(CCoKItem* item, IUnknown* object) {
  if (!item || !object) return !item && !object;
  CComPtr<IUnknown> mine;
  mine.Attach(item->ItemInnerGet());
  CComPtr<IUnknown> theirs;
  if (CComQIPtr<IKItem> other(object); other) other->ItemInnerGet(&theirs);
  else theirs = object;
  return StreamSameObject(mine, theirs);
}

namespace {
constexpr OLECHAR kMixStream[] = u"mix_stream";
using RecordHolder = CAutoObj<KComposerStream>;
}  // namespace

CComPtr<KComposerStream> MixStreamGet(CCoKItem* item, bool create) {
  CComPtr<KComposerStream> record;
  if (!item) return record;
  XMLParse::XMLNodePtr root = item->PropsRootGet();
  if (!root) return record;
  RecordHolder held;
  if (create) {
    held = root->ObjectsMapValueGetOrCreate<RecordHolder>(kMixStream, nullptr, [] {
      CComPtr<KComposerStream> made = KComposerStream::Create();
      return RecordHolder(made.p);
    });
  } else {
    held = root->ObjectsMapValueGet<RecordHolder>(kMixStream);
  }
  record.Attach(held.AutoObjAddRefGet());
  return record;
}

void MixStreamSet(CCoKItem* item, KComposerStream* record) {
  if (!item) return;
  XMLParse::XMLNodePtr root = item->PropsRootGet();
  if (!root) return;
  if (record) root->ObjectsMapValueSet<RecordHolder>(kMixStream, RecordHolder(record));
  else root->ObjectsMapRemove(kMixStream);
}

// --- names -----------------------------------------------------------------------------

std::u16string StreamAutoId(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "stream-%03d", n);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string StreamUsageLabel(const OLECHAR* path) {
  if (!path || !*path) return {};
  const std::u16string_view p(path);
  if (p.find(u'.') == std::u16string_view::npos) return std::u16string(p);
  const size_t sep = p.find_last_of(u"/\\:");
  const std::u16string_view name = sep == std::u16string_view::npos ? p : p.substr(sep + 1);
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

}  // namespace composer
