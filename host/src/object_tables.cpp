#include "object_tables.h"

#include <typelib/browser.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

namespace caldre::host {

namespace {

// Indexed by ObjectKind.
const ObjectKindInfo kKinds[kObjectKindCount] = {
    {"Playlist", &CLSID_KPlaylist, &__uuidof(IKPlaylist), true},
    {"Renderer", &CLSID_KRenderer, &__uuidof(IKDevice), false},
    {"CharGen", &CLSID_CoKVCharGen, &__uuidof(IKVCharGen), false},
    {"OverlayHTML", &CLSID_KXOverlayHTML, &__uuidof(IKXBrowser), false},
    {"Preview", &CLSID_KPreview, &__uuidof(IKPreview), false},
    {"Live", &CLSID_KLive, &__uuidof(IKDevice), false},
    {"Mixer", &CLSID_KMixer, &__uuidof(IKObject), true},
    {"Writer", &CLSID_KWriter, &__uuidof(IKWriter), true},
};

constexpr size_t Index(ObjectKind kind) { return static_cast<size_t>(kind); }

}  // namespace

const ObjectKindInfo& KindInfo(ObjectKind kind) { return kKinds[Index(kind)]; }

void CloseObjectQuietly(IUnknown* object) noexcept {
  if (!object) return;
  try {
    CComPtr<IKObject> o;
    if (SUCCEEDED(object->QueryInterface(__uuidof(IKObject), reinterpret_cast<void**>(&o))) && o) {
      o->ObjectClose();
      return;
    }
    CComPtr<IKXObject> x;
    if (SUCCEEDED(object->QueryInterface(__uuidof(IKXObject), reinterpret_cast<void**>(&x))) && x) x->KXClose();
  } catch (...) {
  }
}

// Writers and renderers take frames from every other kind, previews from
// playlists, mixers and live inputs, mixers from playlists, live inputs and
// other mixers; the plug-ins (character generators, page overlays) are
// called by the objects they are attached to, so they go once those stand.
const ObjectKind ObjectTables::kCloseOrder[kObjectKindCount] = {
    ObjectKind::kWriter, ObjectKind::kRenderer, ObjectKind::kPreview, ObjectKind::kMixer,
    ObjectKind::kLive,   ObjectKind::kPlaylist, ObjectKind::kCharGen, ObjectKind::kOverlayHTML,
};

const IID* const ObjectTables::kCastIids[kCastSlots] = {&__uuidof(IKObject), &__uuidof(IKProps), &__uuidof(IKPlugins)};

ObjectTables::ObjectTables(int32_t capacity) : capacity_(capacity) {}

ObjectTables::~ObjectTables() { ReleaseAll(); }

int32_t ObjectTables::Grow(ObjectKind kind) {
  std::lock_guard guard(lock_);
  if (closing_) throw EngineError("The engine is closing");
  Table& table = tables_[Index(kind)];
  if (table.size() >= static_cast<size_t>(capacity_))
    throw EngineError(std::string(KindInfo(kind).name) + " table is full (" + std::to_string(capacity_) + " IDs given)");
  table.emplace_back();
  return static_cast<int32_t>(table.size() - 1);
}

bool ObjectTables::Store(ObjectKind kind, int32_t id, MadeObjects& made) {
  // Asked before the lock is taken: a QueryInterface is a call into the object.
  std::array<CComPtr<IUnknown>, kCastSlots> casts;
  if (made.object)
    for (int k = 0; k < kCastSlots; ++k)
      if (FAILED(made.object->QueryInterface(*kCastIids[k], reinterpret_cast<void**>(&casts[static_cast<size_t>(k)]))))
        casts[static_cast<size_t>(k)].Release();
  std::lock_guard guard(lock_);
  Entry& e = tables_[Index(kind)].at(static_cast<size_t>(id));
  if (closing_) {
    e.state = State::kFailed;
    return false;
  }
  e.casts = std::move(casts);
  e.object = std::move(made.object);
  e.file = std::move(made.file);
  e.sink = std::move(made.sink);
  e.state = State::kMade;
  return true;
}

void ObjectTables::MarkFailed(ObjectKind kind, int32_t id) {
  std::lock_guard guard(lock_);
  tables_[Index(kind)].at(static_cast<size_t>(id)).state = State::kFailed;
}

const ObjectTables::Entry& ObjectTables::EntryLocked(ObjectKind kind, int32_t id, std::string_view param) const {
  if (closing_) throw EngineError("The engine is closing");
  const Table& table = tables_[Index(kind)];
  const char* name = KindInfo(kind).name;
  if (id < 0 || static_cast<size_t>(id) >= table.size())
    throw EngineError("No " + std::string(name) + " with that " + std::string(param));
  const Entry& e = table[static_cast<size_t>(id)];
  if (e.state == State::kCreating)
    throw EngineError(std::string(name) + " " + std::to_string(id) + " is still being created");
  if (e.state == State::kFailed)
    throw EngineError(std::string(name) + " " + std::to_string(id) + " has no object (its creation failed)");
  return e;
}

CComPtr<IUnknown> ObjectTables::GetObject(ObjectKind kind, int32_t id, std::string_view param) const {
  std::shared_lock guard(lock_);
  return EntryLocked(kind, id, param).object;
}

CComPtr<IUnknown> ObjectTables::GetCast(ObjectKind kind, int32_t id, std::string_view param, int slot) const {
  std::shared_lock guard(lock_);
  return EntryLocked(kind, id, param).casts[static_cast<size_t>(slot)];
}

CComPtr<IUnknown> ObjectTables::GetFileObject(int32_t id, std::string_view param) const {
  std::shared_lock guard(lock_);
  return EntryLocked(ObjectKind::kPlaylist, id, param).file;
}

int32_t ObjectTables::Count(ObjectKind kind) const {
  std::shared_lock guard(lock_);
  return static_cast<int32_t>(tables_[Index(kind)].size());
}

bool ObjectTables::Exists(ObjectKind kind, int32_t id) const { return id >= 0 && id < Count(kind); }

void ObjectTables::SetWriterLink(int32_t playlistId, int32_t writerId, std::string_view playlistParam) {
  std::lock_guard guard(lock_);
  if (closing_) throw EngineError("The engine is closing");
  Table& playlists = tables_[Index(ObjectKind::kPlaylist)];
  if (playlistId < 0 || static_cast<size_t>(playlistId) >= playlists.size())
    throw EngineError("No Playlist with that " + std::string(playlistParam));
  if (writerId < -1 || (writerId >= 0 && static_cast<size_t>(writerId) >= tables_[Index(ObjectKind::kWriter)].size()))
    throw EngineError("No Writer with that ID");
  playlists[static_cast<size_t>(playlistId)].writerLink = writerId;
}

int32_t ObjectTables::WriterLink(int32_t playlistId, std::string_view playlistParam) const {
  std::shared_lock guard(lock_);
  const Table& playlists = tables_[Index(ObjectKind::kPlaylist)];
  if (playlistId < 0 || static_cast<size_t>(playlistId) >= playlists.size())
    throw EngineError("No Playlist with that " + std::string(playlistParam));
  return playlists[static_cast<size_t>(playlistId)].writerLink;
}

CComPtr<IUnknown> ObjectTables::TakeLinkedWriter(int32_t playlistId) {
  std::lock_guard guard(lock_);
  if (closing_) return nullptr;
  Table& playlists = tables_[Index(ObjectKind::kPlaylist)];
  if (playlistId < 0 || static_cast<size_t>(playlistId) >= playlists.size()) return nullptr;
  int32_t& link = playlists[static_cast<size_t>(playlistId)].writerLink;
  const int32_t writer = link;
  if (writer < 0) return nullptr;
  // The link goes whatever becomes of the close, so that a second "EOL" does
  // not close the writer again.
  link = -1;
  const Table& writers = tables_[Index(ObjectKind::kWriter)];
  if (static_cast<size_t>(writer) >= writers.size()) return nullptr;
  return writers[static_cast<size_t>(writer)].object;
}

void ObjectTables::BeginClosing() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  std::lock_guard guard(waitLock_);
  waitClosing_ = true;
  waitChanged_.notify_all();
}

bool ObjectTables::Closing() const {
  std::shared_lock guard(lock_);
  return closing_;
}

bool ObjectTables::WaitUnlessClosing(std::chrono::milliseconds length) {
  std::unique_lock guard(waitLock_);
  return !waitChanged_.wait_for(guard, length, [this] { return waitClosing_; });
}

void ObjectTables::ReleaseAll() {
  // Taken out under the lock, released outside it: a final release may run
  // the object's own shut-down, which may call a sink, which takes the lock.
  std::array<Table, kObjectKindCount> gone;
  {
    std::lock_guard guard(lock_);
    closing_ = true;
    for (size_t k = 0; k < tables_.size(); ++k) {
      gone[k].reserve(tables_[k].size());
      for (Entry& e : tables_[k]) {
        Entry& moved = gone[k].emplace_back();
        moved.casts = std::move(e.casts);
        moved.object = std::move(e.object);
        moved.file = std::move(e.file);
        moved.sink = std::move(e.sink);
        if (e.state == State::kMade) e.state = State::kFailed;
      }
    }
  }
  // Every object is closed (its threads ended) before any is let go, so no
  // object's thread still calls one that is gone; then objects before their
  // sinks, in the same order.
  for (ObjectKind kind : kCloseOrder) {
    Table& table = gone[Index(kind)];
    for (auto e = table.rbegin(); e != table.rend(); ++e) {
      CloseObjectQuietly(e->object);
      CloseObjectQuietly(e->file);
    }
  }
  for (ObjectKind kind : kCloseOrder) {
    Table& table = gone[Index(kind)];
    for (auto e = table.rbegin(); e != table.rend(); ++e) {
      for (CComPtr<IUnknown>& cast : e->casts) cast.Release();
      e->object.Release();
      e->file.Release();
      e->sink.Release();
    }
  }
}

}  // namespace caldre::host
