// The host's object tables: clients hold small integer IDs, never framework
// objects. Per kind of object (playlist, renderer, ...) the host keeps its
// tables side by side as one array of entries: the object (held as the kind's
// interface), the playlist's file source, the event sink and the playlist's
// writer link. An ID is the position of an entry; tables only grow and an ID
// is never given out twice.
//
// One ObjectTables is shared by the server, the event sinks and the requests
// that run: whoever holds it may use it after the server began to close (it
// then refuses every look-up). Its lock is the server lock: held only to read
// or change entries, never across a framework call or a wait. References are
// taken under it and used outside it.
#pragma once

#include <windows.h>
#include <atlbase.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <typelib/events.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "errors.h"

namespace caldre::host {

// The kinds, in the order of the command families.
enum class ObjectKind : int { kPlaylist, kRenderer, kCharGen, kOverlayHTML, kPreview, kLive, kMixer, kWriter };
inline constexpr int kObjectKindCount = 8;

// What the host knows of a kind: its name in sub-commands and texts, the class
// it creates and the interface its table holds.
struct ObjectKindInfo {
  const char* name;           // "Playlist": sub-commands start with it, error texts name it
  const CLSID* classId;       // the class the create command makes
  const IID* storedAs;        // the interface the table holds
  bool hasSink;               // playlists, mixers and writers get an event sink
};
const ObjectKindInfo& KindInfo(ObjectKind kind);

// What one creation made, stored at its ID in one step.
// Asks an object to close: IKObject's ObjectClose, or IKXObject's KXClose for
// frame-level objects such as the overlay. Results are not looked at; nothing
// is raised.
void CloseObjectQuietly(IUnknown* object) noexcept;

struct MadeObjects {
  CComPtr<IUnknown> object;  // as the kind's interface
  CComPtr<IUnknown> file;    // playlists: the file-source object, as IKFile
  CComPtr<IKCallback> sink;  // playlists, mixers, writers
};

class ObjectTables {
 public:
  // `capacity`: the most entries a table may hold (tests use small values to
  // reach the limit that real tables have at 2^31 - 1).
  explicit ObjectTables(int32_t capacity = std::numeric_limits<int32_t>::max());
  ~ObjectTables();
  ObjectTables(const ObjectTables&) = delete;
  ObjectTables& operator=(const ObjectTables&) = delete;

  // The server lock. Exclusive to change entries (and the client list);
  // shared to read them.
  std::shared_mutex& Lock() const { return lock_; }

  // --- The create step
  // Grows every table of the kind by one empty entry (the playlist's writer
  // link -1) and gives its ID: the table's length before. Raises when shut-down
  // has begun or the table is full.
  int32_t Grow(ObjectKind kind);
  // Stores what the creation of `id` made. False, with nothing stored and
  // `made` left with the caller, once shut-down has begun.
  bool Store(ObjectKind kind, int32_t id, MadeObjects& made);
  // The creation of `id` failed: its entry stays empty for good.
  void MarkFailed(ObjectKind kind, int32_t id);

  // --- Look-ups. `param` names the request parameter that carried the ID
  // ("ID" or "TargetID") in the error texts:
  //   an ID outside the table:  "No <Kind> with that <param>"
  //   a failed creation:        "<Kind> <ID> has no object (its creation failed)"
  //   a creation still running: "<Kind> <ID> is still being created"
  //   shut-down has begun:      "The engine is closing"
  // The object as the table holds it, with a reference taken under the lock.
  CComPtr<IUnknown> GetObject(ObjectKind kind, int32_t id, std::string_view param = "ID") const;
  // The object cast to I; "Interface not supported" when it does not
  // provide I. The interfaces the steps cast to (IKObject, IKProps,
  // IKPlugins) are asked once, when the object is stored, and handed out like
  // the object; others are asked outside the lock.
  template <class I>
  CComPtr<I> Get(ObjectKind kind, int32_t id, std::string_view param = "ID") const {
    constexpr int slot = CastSlot<I>();
    if constexpr (slot >= 0) {
      CComPtr<IUnknown> cast = GetCast(kind, id, param, slot);
      if (!cast) throw EngineError("Interface not supported");
      CComPtr<I> out;
      out.Attach(static_cast<I*>(cast.Detach()));
      return out;
    } else {
      return Cast<I>(GetObject(kind, id, param), *KindInfo(kind).storedAs);
    }
  }
  // The playlist's file-source object cast to I.
  template <class I>
  CComPtr<I> GetPlaylistFile(int32_t id, std::string_view param = "ID") const {
    return Cast<I>(GetFileObject(id, param), __uuidof(IKFile));
  }

  // Number of IDs the kind has given out (failed creations included).
  int32_t Count(ObjectKind kind) const;
  // The Exists rule: 0 <= id < Count(kind); a closed object still exists.
  bool Exists(ObjectKind kind, int32_t id) const;

  // --- The playlist's writer link: the writer its sink closes at "EOL".
  // -1 (none) or a writer ID; a writer ID outside the writer table is refused
  // ("No Writer with that ID") and changes nothing.
  void SetWriterLink(int32_t playlistId, int32_t writerId, std::string_view playlistParam = "ID");
  int32_t WriterLink(int32_t playlistId, std::string_view playlistParam = "ID") const;
  // The playlist sink's end of list: the linked writer (as the writer table
  // holds it) with the link reset to -1 in the same step, so a writer is
  // closed once; null when no writer is linked, the IDs name no entry or
  // shut-down has begun.
  CComPtr<IUnknown> TakeLinkedWriter(int32_t playlistId);

  // --- Shut-down
  // From now on nothing is stored or handed out, and the waits end early.
  void BeginClosing();
  bool Closing() const;
  // Waits `length`, or less when shut-down begins. False when it ended early.
  bool WaitUnlessClosing(std::chrono::milliseconds length);
  // Closes every object the tables hold and then lets go of every reference
  // (once no request runs any more); the IDs stay counted. Objects are closed
  // before any is let go, those that take frames from others before those
  // they take them from (kCloseOrder), each kind's newest first: an object
  // still running when the program ends would run module code while the
  // modules are torn down.
  void ReleaseAll();
  static const ObjectKind kCloseOrder[kObjectKindCount];

 private:
  // The interfaces asked once per object, by slot.
  static constexpr int kCastSlots = 3;
  template <class I>
  static constexpr int CastSlot() {
    if constexpr (std::is_same_v<I, IKObject>) return 0;
    else if constexpr (std::is_same_v<I, IKProps>) return 1;
    else if constexpr (std::is_same_v<I, IKPlugins>) return 2;
    else return -1;
  }
  static const IID* const kCastIids[kCastSlots];

  enum class State : uint8_t { kCreating, kMade, kFailed };
  struct Entry {
    State state = State::kCreating;
    int32_t writerLink = -1;
    CComPtr<IUnknown> object;
    CComPtr<IUnknown> file;
    CComPtr<IKCallback> sink;
    // The object's IKObject, IKProps and IKPlugins (null where it has none).
    std::array<CComPtr<IUnknown>, kCastSlots> casts;
  };
  using Table = std::vector<Entry>;

  // The entry of `id` for reading a reference; raises the texts above.
  const Entry& EntryLocked(ObjectKind kind, int32_t id, std::string_view param) const;
  CComPtr<IUnknown> GetFileObject(int32_t id, std::string_view param) const;
  CComPtr<IUnknown> GetCast(ObjectKind kind, int32_t id, std::string_view param, int slot) const;

  template <class I>
  static CComPtr<I> Cast(CComPtr<IUnknown> object, REFIID held) {
    CComPtr<I> out;
    if (IsEqualGUID(__uuidof(I), held)) {
      // The table holds exactly this interface.
      out.Attach(static_cast<I*>(static_cast<IUnknown*>(object.Detach())));
      return out;
    }
    if (!object || FAILED(object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out))) || !out)
      throw EngineError("Interface not supported");
    return out;
  }

  const int32_t capacity_;
  mutable std::shared_mutex lock_;
  std::array<Table, kObjectKindCount> tables_;
  bool closing_ = false;  // under lock_

  // Waits end early on shut-down.
  std::mutex waitLock_;
  std::condition_variable waitChanged_;
  bool waitClosing_ = false;  // under waitLock_
};

}  // namespace caldre::host
