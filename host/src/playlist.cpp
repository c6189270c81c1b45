// The Playlist command family. Playlists: objects of the playlist module with
// a file source beside each, named from "Ident", and an event sink whose end
// of list closes a linked writer. The commands create and close playlists,
// load items, run the list and its items, query several playlists at once,
// manage breaks, formats, preview and audio output.
//
// Rules every command keeps:
// - "ID" names the playlist; an ID outside the table answers the table's
//   500 texts. "TargetID" is an item's 0-based index (a playlist or live ID
//   in the two adds, a format index in the format commands); every item
//   look-up that finds no item answers 500 "No Playlist Item with that
//   TargetID".
// - Parameters are read before anything is touched, so a refused request
//   changes nothing.
// - Results are checked (500 "<Call> failed: ..."), except where the command
//   names its answer: the adds' "-1", the waits, and the status queries,
//   where one bad playlist reads as the error state or as no levels instead
//   of spoiling the poll.
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "cmdline.h"
#include "family_helpers.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

using namespace std::chrono_literals;

constexpr ObjectKind kPlaylist = ObjectKind::kPlaylist;

// "ID", with the request line logged first when the command logs.
int32_t ReadId(CommandContext& ctx, bool logs) {
  if (logs) LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Playlist(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kPlaylist, id);
}

// Another interface of an item (or of any object the playlist gave).
template <class I>
CComPtr<I> Face(IUnknown* object) {
  CComPtr<I> out;
  if (!object || FAILED(object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out))) || !out)
    throw EngineError("Interface not supported");
  return out;
}

Pause ServerPause(CommandContext& ctx) {
  return [&ctx](std::chrono::milliseconds length) { return ctx.server.Wait(length); };
}

void Check(HRESULT hr, const char* call) { CheckResult(hr, call); }

void SetProp(IUnknown* object, const std::string& name, const std::string& value) {
  Check(Face<IKProps>(object)->PropsSet(BstrFromUtf8(name), BstrFromUtf8(value)), "PropsSet");
}

// A property as text; a property the object does not hold (S_FALSE) is
// empty.
std::string GetProp(IUnknown* object, const std::string& name) {
  CComBSTR value;
  Check(Face<IKProps>(object)->PropsGet(BstrFromUtf8(name), &value), "PropsGet");
  return Utf8FromBstr(value);
}

// What an item's file holds ("file::info::...", "file::start_timecode"):
// an entry's own tree carries none of it, its file source (the inner object)
// does; a value on the item itself comes first.
std::string FileProp(IKItem* item, const std::string& name) {
  std::string value = GetProp(item, name);
  CComPtr<IUnknown> inner;
  if (!value.empty() || FAILED(item->ItemInnerGet(&inner)) || !inner) return value;
  CComQIPtr<IKProps> props(inner);
  CComBSTR innerValue;
  if (!props || FAILED(props->PropsGet(BstrFromUtf8(name), &innerValue))) return value;
  return Utf8FromBstr(innerValue);
}

eKState FileState(IKFile* file) {
  eKState state = eKS_Error;
  DOUBLE remaining = 0;
  Check(file->FileStateGet(&state, &remaining), "FileStateGet");
  return state;
}

struct ListPosition {
  INT index = -1;
  INT next = -1;
  DOUBLE fileTime = 0;
  DOUBLE listTime = 0;
};
ListPosition PositionOf(IKPlaylist* playlist) {
  ListPosition p;
  Check(playlist->PlaylistPosGet(&p.index, &p.next, &p.fileTime, &p.listTime), "PlaylistPosGet");
  return p;
}

struct InOut {
  DOUBLE in = 0;
  DOUBLE out = 0;
  DOUBLE duration = 0;
  double Length() const { return PlayLength(in, out, duration); }
};
InOut InOutOf(IKFile* file) {
  InOut t;
  Check(file->FileInOutGet(&t.in, &t.out, &t.duration), "FileInOutGet");
  return t;
}

// Position 0 when below 0 (or absent), then at most duration - 0.1: the cap
// comes second, so an item shorter than 0.1 s starts at a negative time.
double ClampPosition(double position, double duration) {
  if (position < 0) position = 0;
  if (position > duration - 0.1) position = duration - 0.1;
  return position;
}

// --------------------------------------------------------------- life, loading and transport

void PlaylistCreate(CommandContext& ctx) { CreateStep(ctx, kPlaylist); }

// Stops the list, removes every item, closes the object; the writer link
// is cut. The entry stays.
void PlaylistClose(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IKObject> object = Playlist<IKObject>(ctx, id);
  Check(file->FilePlayStop(0), "FilePlayStop");
  INT count = 0;
  DOUBLE total = 0;
  Check(list->PlaylistGetCount(&count, &total), "PlaylistGetCount");
  if (count > 0) Check(list->PlaylistRemoveByIndex(0, count - 1), "PlaylistRemoveByIndex");
  Check(object->ObjectClose(), "ObjectClose");
  ctx.server.Tables().SetWriterLink(id, -1);
  ctx.request.reply.Set(600);
}

void PlaylistExists(CommandContext& ctx) { ExistsStep(ctx, kPlaylist); }
void PlaylistPropSet(CommandContext& ctx) { PropSetStep(ctx, kPlaylist); }
void PlaylistPropGet(CommandContext& ctx) { PropGetStep(ctx, kPlaylist); }

void PlaylistBackgroundSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  CComBSTR background = BstrFromUtf8(ctx.request.GetParamString("Background"));
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  CComPtr<IKItem> item;
  Check(Playlist<IKPlaylist>(ctx, id)->PlaylistBackgroundSet(nullptr, background, params, &item),
        "PlaylistBackgroundSet");
  ctx.request.reply.Set(600);
}

void AnswerFailed(CommandContext& ctx) {
  ctx.request.reply.Set(600, FormatBool(true));
  ctx.ended = true;
}

// Steps 3 to 6 of the adds: no item, or one in the error state, is "-1"
// (an item in error stays in the list); else stopped and its index.
void FinishAdd(CommandContext& ctx, IKItem* item, INT index) {
  if (!item) return AnswerFailed(ctx);
  eKState state = eKS_Error;
  DOUBLE remaining = 0;
  if (FAILED(item->FileStateGet(&state, &remaining)) || state == eKS_Error) return AnswerFailed(ctx);
  item->FilePlayStop(0);
  ctx.request.reply.Set(600, std::to_string(index));
}

void PlaylistItemAddFile(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  INT index = ctx.request.GetParamInteger("Position");
  const std::string path = ctx.request.GetParamString("Item");
  CComBSTR item = BstrFromUtf8(path);
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  const bool noWait = ctx.request.GetParamBoolean("NoWaitFileUnlock");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  const Pause pause = ServerPause(ctx);
  if (!noWait && !IsFileUnlocked(path, pause)) return AnswerFailed(ctx);
  CComPtr<IKItem> added;
  for (int attempt = 0; attempt < 5 && !added; ++attempt) {
    list->PlaylistAdd(nullptr, item, params, &index, &added);
    if (!added && !pause(200ms)) break;
  }
  FinishAdd(ctx, added, index);
}

// PlaylistItemAddPlaylist and PlaylistItemAddLive: the "TargetID" object
// of `kind` as a new item, one try.
void AddObject(CommandContext& ctx, ObjectKind kind) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  INT index = ctx.request.GetParamInteger("Position");
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IUnknown> object = ctx.server.Tables().GetObject(kind, target, "TargetID");
  CComPtr<IKItem> added;
  list->PlaylistAdd(object, nullptr, params, &index, &added);
  FinishAdd(ctx, added, index);
}
void PlaylistItemAddPlaylist(CommandContext& ctx) { AddObject(ctx, kPlaylist); }
void PlaylistItemAddLive(CommandContext& ctx) { AddObject(ctx, ObjectKind::kLive); }

void PlaylistItemChangeFile(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t position = ctx.request.GetParamInteger("Position");
  const std::string path = ctx.request.GetParamString("Item");
  CComBSTR item = BstrFromUtf8(path);
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  const bool noWait = ctx.request.GetParamBoolean("NoWaitFileUnlock");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  if (!noWait && !IsFileUnlocked(path, ServerPause(ctx))) return AnswerFailed(ctx);
  CComPtr<IKItem> entry;
  DOUBLE offset = 0;
  CComBSTR oldPath;
  // A negative Position (absent included) names no item here, not the
  // playlist's current one.
  if (position >= 0) list->PlaylistGetByIndex(position, &offset, &oldPath, &entry);
  if (!entry || FAILED(entry->FileNameSet(item, params))) return AnswerFailed(ctx);
  entry->FilePlayStop(0);
  ctx.request.reply.Set(600, std::to_string(position));
}

// A stopped list starts again from 0; a paused one resumes.
void PlaylistPlay(CommandContext& ctx) {
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, ReadId(ctx, true));
  if (FileState(file) == eKS_Stopped) {
    Check(file->FilePlayStop(0), "FilePlayStop");
    Check(file->FilePlayStop(0), "FilePlayStop");
    Check(file->FilePosSet(0, 0), "FilePosSet");
  }
  Check(file->FilePlayStart(), "FilePlayStart");
  ctx.request.reply.Set(600);
}

void PlaylistPause(CommandContext& ctx) {
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, ReadId(ctx, false));
  if (FileState(file) != eKS_Paused) Check(file->FilePlayPause(0), "FilePlayPause");
  ctx.request.reply.Set(600);
}

void PlaylistStop(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  Check(file->FilePlayStop(0), "FilePlayStop");
  Check(file->FilePlayStop(0), "FilePlayStop");
  ctx.server.Tables().SetWriterLink(id, -1);
  ctx.request.reply.Set(600);
}

// 0 unless the list is paused or running.
void PlaylistPositionGet(CommandContext& ctx) {
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, ReadId(ctx, false));
  DOUBLE position = 0;
  const eKState state = FileState(file);
  if (state == eKS_Paused || state == eKS_Running) Check(file->FilePosGet(&position), "FilePosGet");
  ctx.request.reply.Set(600, FormatFloat(position));
}

void PlaylistPositionSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, false);
  const double position = ctx.request.GetParamFloat("Position");
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  if (position >= 0) Check(file->FilePosSet(position, 0), "FilePosSet");
  ctx.request.reply.Set(600);
}

void PlaylistDurationGet(CommandContext& ctx) {
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, ReadId(ctx, false));
  ctx.request.reply.Set(600, FormatFloat(InOutOf(file).Length()));
}

void PlaylistPlayRateSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const double rate = ctx.request.GetParamFloat("PlayRate");
  Check(Playlist<IKFile>(ctx, id)->FileRateSet(rate), "FileRateSet");
  ctx.request.reply.Set(600);
}

void PlaylistPlayRateGet(CommandContext& ctx) {
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, ReadId(ctx, false));
  DOUBLE rate = 0;
  Check(file->FileRateGet(&rate), "FileRateGet");
  ctx.request.reply.Set(600, FormatFloat(rate));
}

// --------------------------------------------------------------- status queries

// One playlist's pairs. Framework results are not checked here: a failing
// state reads as the error state (4294967295), other values as 0.
void AppendState(std::string& text, int32_t id, IUnknown* object, bool withPlaylistPos, bool withFilePos,
                 bool withPlayRate) {
  char idText[16];
  const std::string_view n(idText, static_cast<size_t>(std::to_chars(idText, idText + sizeof idText, id).ptr - idText));
  // " <key><ID>=<value>", appended in place (a poll of many playlists writes
  // hundreds of pairs).
  auto pair = [&](std::string_view key, std::string_view value) {
    text += ' ';
    text += key;
    text += n;
    text += '=';
    text += value;
  };
  auto number = [&](std::string_view key, long long value) {
    char buf[24];
    pair(key, std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf)));
  };
  CComPtr<IKFile> file = QueryOrNull<IKFile>(object);
  CComPtr<IKPlaylist> list = QueryOrNull<IKPlaylist>(object);
  eKState state = eKS_Error;
  DOUBLE remaining = 0;
  if (!file || FAILED(file->FileStateGet(&state, &remaining))) state = eKS_Error;
  number("State", static_cast<uint32_t>(state));
  if (state != eKS_Paused && state != eKS_Running) return;
  ListPosition pos;
  bool havePos = false;
  auto readPos = [&] {
    if (havePos) return;
    havePos = true;
    if (!list || FAILED(list->PlaylistPosGet(&pos.index, &pos.next, &pos.fileTime, &pos.listTime))) pos = {};
  };
  if (withPlaylistPos) {
    INT count = 0;
    DOUBLE total = 0;
    if (list) list->PlaylistGetCount(&count, &total);
    number("PlaylistCount", count);
    pair("PlaylistDuration", FormatFloat(total));
    readPos();
    pair("PlaylistPosition", FormatFloat(pos.listTime));
    number("Current", pos.index);
    number("Next", pos.next);
  }
  if (withFilePos) {
    readPos();
    CComPtr<IKItem> item;
    CComBSTR path;
    if (pos.index >= 0 && list) {
      DOUBLE offset = 0;
      list->PlaylistGetByIndex(pos.index, &offset, &path, &item);
    }
    if (!item) {
      // No current item (or it went meanwhile).
      pair("Filename", "");
      for (std::string_view key : {"Position", "CutIn", "CutOut", "Duration"}) pair(key, "0");
    } else {
      DOUBLE position = 0;
      InOut t;
      item->FilePosGet(&position);
      item->FileInOutGet(&t.in, &t.out, &t.duration);
      pair("Filename", UrlEncode(Utf8FromBstr(path)));
      pair("Position", FormatFloat(position));
      pair("CutIn", FormatFloat(t.in));
      pair("CutOut", FormatFloat(t.out));
      pair("Duration", FormatFloat(t.Length()));
    }
  }
  if (withPlayRate) {
    DOUBLE rate = 0;
    if (file) file->FileRateGet(&rate);
    pair("PlayRate", FormatFloat(rate));
  }
}

void PlaylistStateGet(CommandContext& ctx) {
  const std::vector<int32_t> ids = ParseIdList(ctx.request.GetParamString("IDs"));
  const bool withPlaylistPos = ctx.request.GetParamBoolean("WithPlaylistPos");
  const bool withFilePos = ctx.request.GetParamBoolean("WithFilePos");
  const bool withPlayRate = ctx.request.GetParamBoolean("WithPlayRate");
  std::string text;
  text.reserve(ids.size() * 256);
  for (int32_t id : ids) {
    CComPtr<IUnknown> object = PolledObject(ctx, kPlaylist, id);
    AppendState(text, id, object, withPlaylistPos, withFilePos, withPlayRate);
  }
  // One line: every value in it is a number or URL-encoded, so it holds no
  // line break and goes to the reply without being scanned for one.
  ctx.request.reply.Set(600);
  ctx.request.reply.Add(std::move(text));
}

void PlaylistAudioOutputGet(CommandContext& ctx) {
  const std::vector<int32_t> ids = ParseIdList(ctx.request.GetParamString("IDs"));
  ctx.request.reply.Set(600, PolledLevelsText(ctx, kPlaylist, ids));
}

// --------------------------------------------------------------- item list and command items

std::string FileDescription(IKItem* item, const std::string& path) {
  const InOut t = InOutOf(item);
  return "Type=File Item=" + UrlEncode(path) + " CutIn=" + FormatFloat(t.in) + " CutOut=" + FormatFloat(t.out) +
         " Duration=" + FormatFloat(t.Length());
}

std::string CommandText(IKItem* item) {
  CComBSTR command, params;
  CComPtr<IUnknown> target;
  Check(item->ItemCommandGet(&command, &params, &target), "ItemCommandGet");
  return Utf8FromBstr(command);
}

// The ID of the `kind` entry that is `inner` (the same object), -1 for none.
int32_t FindInTable(CommandContext& ctx, ObjectKind kind, IUnknown* inner) {
  CComPtr<IUnknown> identity = QueryOrNull<IUnknown>(inner);
  if (!identity) return -1;
  const int32_t count = ctx.server.Tables().Count(kind);
  for (int32_t id = 0; id < count; ++id) {
    CComPtr<IUnknown> entry;
    try {
      entry = ctx.server.Tables().GetObject(kind, id);
    } catch (const EngineError&) {
      continue;
    }
    if (entry.p == inner || QueryOrNull<IUnknown>(entry).p == identity.p) return id;
  }
  return -1;
}

void PlaylistItemAddCommand(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  INT index = ctx.request.GetParamInteger("Position");
  CComBSTR command = BstrFromUtf8(ctx.request.GetParamString("Item"));
  CComPtr<IKItem> item;
  Check(Playlist<IKPlaylist>(ctx, id)->PlaylistCommandAdd(command, CComBSTR(u""), nullptr, &index, &item),
        "PlaylistCommandAdd");
  ctx.request.reply.Set(600, std::to_string(index));
}

void PlaylistItemChangeCommand(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComBSTR command = BstrFromUtf8(ctx.request.GetParamString("Item"));
  CComPtr<IKItem> item = ItemAt(Playlist<IKPlaylist>(ctx, id), target);
  Check(item->ItemCommandSet(command, CComBSTR(u""), nullptr), "ItemCommandSet");
  ctx.request.reply.Set(600);
}

eKItemType TypeOf(IKItem* item) {
  eKItemType type = eKPIT_File;
  Check(item->ItemTypeGet(&type), "ItemTypeGet");
  return type;
}

// A live or playlist item is described in listings only.
void PlaylistItemGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  std::string path;
  CComPtr<IKItem> item = ItemAt(Playlist<IKPlaylist>(ctx, id), target, &path);
  switch (TypeOf(item)) {
    case eKPIT_File: ctx.request.reply.Set(600, FileDescription(item, path)); break;
    case eKPIT_Command: ctx.request.reply.Set(600, "Type=Command Item=" + CommandText(item)); break;
    default: ctx.request.reply.Set(600); break;
  }
}

// The count line equals the lines that follow: an index that vanished while
// the listing ran (another client removed items) is skipped. A command text
// is listed unchanged but for control characters (\xNN), so that each item
// stays one line.
void PlaylistItemGetList(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, true));
  INT count = 0;
  DOUBLE total = 0;
  Check(list->PlaylistGetCount(&count, &total), "PlaylistGetCount");
  std::vector<std::string> lines;
  lines.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (INT i = 0; i < count; ++i) {
    CComPtr<IKItem> item;
    CComBSTR path;
    DOUBLE offset = 0;
    if (FAILED(list->PlaylistGetByIndex(i, &offset, &path, &item)) || !item) continue;
    const eKItemType type = TypeOf(item);
    switch (type) {
      case eKPIT_File: lines.push_back(FileDescription(item, Utf8FromBstr(path))); break;
      case eKPIT_Command: lines.push_back("Type=Command Item=" + LogSafeText(CommandText(item))); break;
      case eKPIT_Playlist:
      case eKPIT_Live: {
        const bool nested = type == eKPIT_Playlist;
        CComPtr<IUnknown> inner;
        item->ItemInnerGet(&inner);
        const int32_t found = FindInTable(ctx, nested ? kPlaylist : ObjectKind::kLive, inner);
        std::string line = nested ? "Type=Playlist" : "Type=Live";
        if (found >= 0) line += " Item=" + std::to_string(found);
        lines.push_back(std::move(line));
        break;
      }
      default: break;  // no kind the list form knows: not listed
    }
  }
  SetListReply(ctx.request.reply, lines);
}

void PlaylistItemGetListCount(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, true));
  INT count = 0;
  DOUBLE total = 0;
  Check(list->PlaylistGetCount(&count, &total), "PlaylistGetCount");
  ctx.request.reply.Set(600, std::to_string(count));
}

void PlaylistItemDelete(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  if (target < 0) throw EngineError("No Playlist Item with that TargetID");
  Check(list->PlaylistRemoveByIndex(target, 0), "PlaylistRemoveByIndex");
  ctx.request.reply.Set(600);
}

void PlaylistItemDeleteAll(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, true));
  INT count = 0;
  DOUBLE total = 0;
  Check(list->PlaylistGetCount(&count, &total), "PlaylistGetCount");
  if (count > 0) Check(list->PlaylistRemoveByIndex(0, count - 1), "PlaylistRemoveByIndex");
  ctx.request.reply.Set(600);
}

// Downwards, so the indexes still to visit stay valid; an index that
// vanished meanwhile is skipped.
void PlaylistItemDeleteAllCommands(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, true));
  INT count = 0;
  DOUBLE total = 0;
  Check(list->PlaylistGetCount(&count, &total), "PlaylistGetCount");
  for (INT i = count - 1; i >= 0; --i) {
    CComPtr<IKItem> item;
    CComBSTR path;
    DOUBLE offset = 0;
    if (FAILED(list->PlaylistGetByIndex(i, &offset, &path, &item)) || !item) continue;
    if (TypeOf(item) == eKPIT_Command) Check(list->PlaylistRemoveByIndex(i, 0), "PlaylistRemoveByIndex");
  }
  ctx.request.reply.Set(600);
}

void PlaylistItemMove(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const int32_t moveBy = ctx.request.GetParamInteger("MoveBy");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  if (target < 0) throw EngineError("No Playlist Item with that TargetID");
  // The answer is the MoveBy received, whatever the playlist did.
  list->PlaylistReorder(target, moveBy);
  ctx.request.reply.Set(600, std::to_string(moveBy));
}

// --------------------------------------------------------------- item playback, cueing and fades

struct ItemRequest {
  int32_t id = -1;
  int32_t target = -1;
  CComPtr<IKPlaylist> list;
  CComPtr<IKItem> item;
};
// "ID" and "TargetID" read, the list and the item looked up (strict).
ItemRequest LookUpItem(CommandContext& ctx, bool logs, std::string* path = nullptr) {
  ItemRequest r;
  r.id = ReadId(ctx, logs);
  r.target = ctx.request.GetParamInteger("TargetID");
  r.list = Playlist<IKPlaylist>(ctx, r.id);
  r.item = ItemAt(r.list, r.target, path);
  return r;
}

// Always at the item's start: a stopped list starts the item holding its
// first frame; a running one is paused first.
void PlaylistItemCue(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, r.id);
  const eKState state = FileState(file);
  if (state == eKS_Stopped) {
    SetProp(r.item, "pause_in", "true");
    try {
      Check(r.list->PlaylistPosSet(r.target, 0, 0), "PlaylistPosSet");
      Check(r.item->FilePlayStart(), "FilePlayStart");
    } catch (...) {
      // A cue that failed leaves no item that would hold its first frame
      // at its next start.
      Face<IKProps>(r.item)->PropsSet(CComBSTR(u"pause_in"), CComBSTR(u"false"));
      throw;
    }
    SetProp(r.item, "pause_in", "false");
  } else {
    if (state != eKS_Paused) Check(file->FilePlayPause(0), "FilePlayPause");
    Check(r.list->PlaylistPosSet(r.target, 0, 0), "PlaylistPosSet");
  }
  ctx.request.reply.Set(600);
}

// Starts the list at the item and waits (20 x 20 ms each) for running and
// for the item to be current; 600 whether or not they were seen.
void PlaylistItemPlay(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const double requested = ctx.request.GetParamFloat("Position");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  CComPtr<IKItem> item = ItemAt(list, target);
  const double position = ClampPosition(requested, InOutOf(item).duration);
  Check(list->PlaylistPosSet(target, position, 0), "PlaylistPosSet");
  Check(file->FilePlayStart(), "FilePlayStart");
  const Pause pause = ServerPause(ctx);
  for (int test = 0; test < 20; ++test) {
    eKState state = eKS_Error;
    DOUBLE remaining = 0;
    if (SUCCEEDED(file->FileStateGet(&state, &remaining)) && state == eKS_Running) break;
    if (!pause(20ms)) break;
  }
  for (int test = 0; test < 20; ++test) {
    ListPosition p;
    if (SUCCEEDED(list->PlaylistPosGet(&p.index, &p.next, &p.fileTime, &p.listTime)) && p.index == target) break;
    if (!pause(20ms)) break;
  }
  ctx.request.reply.Set(600);
}

// A live item at its live end: cued at its duration, started, and after
// 200 ms cued at the duration it has then.
void PlaylistItemPlayLive(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, true);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, r.id);
  Check(r.list->PlaylistPosSet(r.target, InOutOf(r.item).duration, 0), "PlaylistPosSet");
  Check(file->FilePlayStart(), "FilePlayStart");
  ctx.server.Wait(200ms);
  Check(r.list->PlaylistPosSet(r.target, InOutOf(r.item).duration, 0), "PlaylistPosSet");
  ctx.request.reply.Set(600);
}

void PlaylistItemPlayPause(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, false);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const double requested = ctx.request.GetParamFloat("Position");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  CComPtr<IKItem> item = ItemAt(list, target);
  Check(list->PlaylistPosSet(target, ClampPosition(requested, InOutOf(item).duration), 0), "PlaylistPosSet");
  if (FileState(file) != eKS_Paused) Check(file->FilePlayPause(0), "FilePlayPause");
  ctx.request.reply.Set(600);
}

void PlaylistItemPlayGet(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, false));
  ctx.request.reply.Set(600, std::to_string(PositionOf(list).index));
}

void PlaylistItemPlayNextGet(CommandContext& ctx) {
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, ReadId(ctx, false));
  ctx.request.reply.Set(600, std::to_string(PositionOf(list).next));
}

void PlaylistFadeStart(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const double fadeTime = ctx.request.GetParamFloat("FadeTime");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  CComPtr<IKItem> item = ItemAt(list, target);
  SetProp(item, "transition_in::type", "Fade");
  SetProp(item, "transition_in::time", FormatFloat(fadeTime));
  Check(list->PlaylistPosSet(target, 0, 0), "PlaylistPosSet");
  Check(file->FilePlayStart(), "FilePlayStart");
  ctx.request.reply.Set(600);
}

// "mix" when the factory's "gpu_pipeline" is exactly "true"; "Fade" else,
// and before any EnginePropSet made the factory (it is not made here).
std::string FadeOutType(CommandContext& ctx) {
  std::shared_ptr<FrameworkFactory> factory = ctx.server.Factory();
  std::string value;
  if (factory && SUCCEEDED(factory->PropsGet("gpu_pipeline", &value)) && value == "true") return "mix";
  return "Fade";
}

// Fades a paused or running list out at its current item and stops it; the
// end of the list then closes no writer. A stopped list is left alone.
void PlaylistFadeStop(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const double fadeTime = ctx.request.GetParamFloat("FadeTime");
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  CComPtr<IKFile> file = Playlist<IKFile>(ctx, id);
  const std::string type = FadeOutType(ctx);
  const eKState state = FileState(file);
  if (state == eKS_Paused || state == eKS_Running) {
    const ListPosition p = PositionOf(list);
    CComPtr<IKItem> current;
    CComBSTR path;
    DOUBLE offset = 0;
    if (p.index >= 0) list->PlaylistGetByIndex(p.index, &offset, &path, &current);
    // Without a current item (the background plays) the list just stops.
    if (current) {
      SetProp(current, "transition_out::type", type);
      SetProp(current, "transition_out::time", FormatFloat(fadeTime));
    }
    Check(file->FilePlayStop(0), "FilePlayStop");
    ctx.server.Tables().SetWriterLink(id, -1);
  }
  ctx.request.reply.Set(600);
}

// --------------------------------------------------------------- item properties, times, breaks and frames

void PlaylistItemPositionGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  DOUBLE position = 0;
  Check(r.item->FilePosGet(&position), "FilePosGet");
  ctx.request.reply.Set(600, FormatFloat(position));
}

void PlaylistItemPositionSet(CommandContext& ctx) {
  const double position = ctx.request.GetParamFloat("Position");
  ItemRequest r = LookUpItem(ctx, false);
  if (position >= 0) Check(r.item->FilePosSet(position, 0), "FilePosSet");
  ctx.request.reply.Set(600);
}

void PlaylistItemDurationGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  ctx.request.reply.Set(600, FormatFloat(InOutOf(r.item).Length()));
}

void PlaylistItemDurationRawGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  ctx.request.reply.Set(600, FormatFloat(InOutOf(r.item).duration));
}

// Only a duration >= 0: "file::duration" takes the text as received, the
// out point the value (in point 0).
void PlaylistItemDurationSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const std::string text = ctx.request.GetParamString("Duration");
  const double duration = ctx.request.GetParamFloat("Duration");
  ItemRequest r = LookUpItem(ctx, false);
  if (duration >= 0) {
    SetProp(r.item, "file::duration", text);
    Check(r.item->FileInOutSet(0, duration), "FileInOutSet");
  }
  ctx.request.reply.Set(600);
}

// Any media file's duration through the playlist's own file source; the
// list is not touched. The file source keeps the name and stays started.
void PlaylistItemDurationGetExternal(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  CComBSTR item = BstrFromUtf8(ctx.request.GetParamString("Item"));
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  CComPtr<IKFile> file = ctx.server.Tables().GetPlaylistFile<IKFile>(id);
  Check(file->FileNameSet(item, params), "FileNameSet");
  Check(Face<IKObject>(file)->ObjectStart(nullptr), "ObjectStart");
  CComBSTR duration;
  Check(Face<IKProps>(file)->PropsGet(CComBSTR(u"file::info::duration"), &duration), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(duration));
}

void PlaylistItemInOutSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const double in = ctx.request.GetParamFloat("CutIn");
  const double out = ctx.request.GetParamFloat("CutOut");
  ItemRequest r = LookUpItem(ctx, false);
  Check(r.item->FileInOutSet(in, out), "FileInOutSet");
  ctx.request.reply.Set(600);
}

void PlaylistItemPropSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const std::string key = ctx.request.GetParamString("Key");
  const std::string value = ctx.request.GetParamString("Value");
  ItemRequest r = LookUpItem(ctx, false);
  SetProp(r.item, key, value);
  ctx.request.reply.Set(600);
}

void PlaylistItemPropGet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  CComBSTR key = BstrFromUtf8(ctx.request.GetParamString("Key"));
  ItemRequest r = LookUpItem(ctx, false);
  CComBSTR value;
  Check(Face<IKProps>(r.item)->PropsGet(key, &value), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

// "TimeStart" is a Unix time in seconds, read as a 64-bit decimal (a start
// after 2038 is a start, not -1); 1 or later schedules the item at that
// time's calendar fields (no zone conversion: the client's wall clock, which
// the playlist reads as its local time), anything else switches the start
// off. Beyond the year 9999 is refused.
void PlaylistItemTimeSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  int64_t start = -1;
  if (!ParseInt64Decimal(ctx.request.GetParamString("TimeStart"), &start)) start = -1;
  if (start > kLastUnixSecondOf9999) throw EngineError("TimeStart is after the year 9999");
  ItemRequest r = LookUpItem(ctx, false);
  if (start >= 1) {
    const K_DATETIME when = UnixTimeToKDateTime(start);
    Check(r.item->ItemStartTimeSet(&when, eKST_Specified), "ItemStartTimeSet");
  } else {
    const K_DATETIME none{};
    Check(r.item->ItemStartTimeSet(&none, eKST_Off), "ItemStartTimeSet");
  }
  ctx.request.reply.Set(600);
}

void PlaylistItemStartTimeGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  ctx.request.reply.Set(600, FileProp(r.item, "file::start_timecode"));
}

// The first two characters of the rate ("25/1" 25, "30000/1001" 30, "5/1" 0).
void PlaylistItemFrameRateGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  int64_t rate = 0;
  if (!ParseInt64Decimal(FileProp(r.item, "file::info::video.0::r_frame_rate").substr(0, 2), &rate)) rate = 0;
  ctx.request.reply.Set(600, std::to_string(rate));
}

void PlaylistItemAudioChannelsGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, true);
  int32_t channels = 0;
  if (!ParseInt32(FileProp(r.item, "file::info::audio.0::channels"), &channels)) channels = 0;
  ctx.request.reply.Set(600, std::to_string(channels));
}

void PlaylistItemClipPropsGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, true);
  CComPtr<IKFormat> format = Face<IKFormat>(r.item);
  std::string text = "FormatName=" + UrlEncode(FileProp(r.item, "file::info::format_name"));
  text += " FormatSize=" + FileProp(r.item, "file::info::size");
  text += " VideoCodec=" + UrlEncode(FileProp(r.item, "file::info::video.0::codec_name"));
  K_VID_PROPS video{};
  INT index = 0;
  CComBSTR name;
  Check(format->FormatVideoGet(eKFT_Input, &video, &index, &name), "FormatVideoGet");
  text += " VideoWidth=" + std::to_string(video.nWidth) + " VideoHeight=" + std::to_string(video.nHeight) +
          " VideoFrameRate=" + FormatFloat(video.dblRate) + " VideoAspectX=" + FormatFloat(video.nAspectX) +
          " VideoAspectY=" + FormatFloat(video.nAspectY) +
          " VideoInterlace=" + std::to_string(static_cast<uint32_t>(video.eInterlace)) +
          " VideoScaleType=" + std::to_string(static_cast<uint32_t>(video.eScaleType));
  text += " AudioCodec=" + UrlEncode(FileProp(r.item, "file::info::audio.0::codec_name"));
  K_AUD_PROPS audio{};
  name.Empty();
  Check(format->FormatAudioGet(eKFT_Input, &audio, &index, &name), "FormatAudioGet");
  text += " AudioSamplesPerSec=" + std::to_string(audio.nSamplesPerSec) +
          " AudioChannels=" + std::to_string(audio.nChannels) +
          " AudioBitsPerSample=" + std::to_string(audio.nBitsPerSample);
  ctx.request.reply.Set(600, text);
}

// The first audio track of an object, null when it has none.
CComPtr<IKAudioTrack> FirstTrack(IUnknown* object) {
  CComPtr<IKAudio> audio = Face<IKAudio>(object);
  INT tracks = 0;
  Check(audio->AudioTracksGetCount(&tracks), "AudioTracksGetCount");
  if (tracks < 1) return nullptr;
  CComBSTR description;
  CComPtr<IKAudioTrack> track;
  Check(audio->AudioTrackGetByIndex(0, &description, &track), "AudioTrackGetByIndex");
  if (!track) throw EngineError("Interface not supported");
  return track;
}

void PlaylistItemGainGet(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, false);
  DOUBLE gain = 0;
  if (CComPtr<IKAudioTrack> track = FirstTrack(r.item)) Check(track->TrackGainGet(0, &gain), "TrackGainGet");
  ctx.request.reply.Set(600, FormatFloat(gain));
}

void PlaylistItemGainSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const double gain = ctx.request.GetParamFloat("Gain");
  ItemRequest r = LookUpItem(ctx, false);
  if (CComPtr<IKAudioTrack> track = FirstTrack(r.item)) Check(track->TrackGainSet(-1, gain, 0), "TrackGainSet");
  ctx.request.reply.Set(600);
}

// Removes every break; with none the remove of (0, -1) is still made and
// its answer not looked at.
void PlaylistItemDeleteFileBreaks(CommandContext& ctx) {
  ItemRequest r = LookUpItem(ctx, true);
  CComPtr<IKBreaks> breaks = Face<IKBreaks>(r.item);
  INT count = 0;
  DOUBLE total = 0;
  Check(breaks->BreaksGetCount(&count, &total), "BreaksGetCount");
  const HRESULT hr = breaks->BreaksRemoveByIndex(0, count - 1);
  if (count > 0) Check(hr, "BreaksRemoveByIndex");
  ctx.request.reply.Set(600);
}

// A command break; its parameters also go to the log on a line of their own
// ("PLIMM: ", control characters as \xNN).
void PlaylistItemAddBreak(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const double position = ctx.request.GetParamFloat("Position");
  const std::string params = ctx.request.GetParamString("Params");
  CComBSTR command = BstrFromUtf8(ctx.request.GetParamString("Item"));
  ItemRequest r = LookUpItem(ctx, false);
  LogMessage("PLIMM: " + LogSafeText(params));
  CComPtr<IKItem> added;
  Check(Face<IKBreaks>(r.item)->BreaksCommandAdd(position, command, BstrFromUtf8(params), nullptr, &added),
        "BreaksCommandAdd");
  ctx.request.reply.Set(600);
}

// A file break one second after the current point of the current item.
void PlaylistBreakAddFileCurrent(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  CComBSTR path = BstrFromUtf8(ctx.request.GetParamString("Item"));
  CComPtr<IKPlaylist> list = Playlist<IKPlaylist>(ctx, id);
  const ListPosition p = PositionOf(list);
  CComPtr<IKItem> current = ItemAt(list, p.index);
  CComPtr<IKItem> added;
  Check(Face<IKBreaks>(current)->BreaksAdd(p.fileTime + 1.0, nullptr, path, CComBSTR(u""), &added), "BreaksAdd");
  ctx.request.reply.Set(600);
}

// Saves a frame (none: 600, nothing saved) under a temporary name beside the
// path and renames it over the path; a refused path, a failed save or a
// file that does not appear within the wait is "File not written.".
void SaveFrameTo(CommandContext& ctx, IKFrame* frame, const std::string& path) {
  if (frame) {
    const bool saved = SaveFrameFile(
        path, [frame](const std::string& temporary) { return frame->FrameVideoSaveToFile(BstrFromUtf8(temporary)); },
        ServerPause(ctx));
    if (!saved) throw EngineError("File not written.");
  }
  ctx.request.reply.Set(600);
}

void PlaylistItemSaveFrame(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const double position = ctx.request.GetParamFloat("Position");
  const std::string path = ctx.request.GetParamString("Item");
  ItemRequest r = LookUpItem(ctx, false);
  CComPtr<IKFrame> frame;
  if (position >= 0) {
    if (!SaveFramePathProblem(path).empty()) throw EngineError("File not written.");
    r.item->FileFrameGet(position, 0, &frame);
  }
  SaveFrameTo(ctx, frame, path);
}

void PlaylistSaveFrame(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const std::string path = ctx.request.GetParamString("Item");
  CComPtr<IKObject> object = Playlist<IKObject>(ctx, id);
  if (!SaveFramePathProblem(path).empty()) throw EngineError("File not written.");
  CComPtr<IKFrame> frame;
  object->ObjectFrameGet(&frame, CComBSTR(u""));
  SaveFrameTo(ctx, frame, path);
}

// --------------------------------------------------------------- formats (the playlist's conversion format)

CComPtr<IKFormat> Formats(CommandContext& ctx) { return Playlist<IKFormat>(ctx, ReadId(ctx, true)); }

INT VideoCount(IKFormat* format) {
  INT n = 0;
  Check(format->FormatVideoGetCount(eKFT_Convert, &n), "FormatVideoGetCount");
  return n;
}
INT AudioCount(IKFormat* format) {
  INT n = 0;
  Check(format->FormatAudioGetCount(eKFT_Convert, &n), "FormatAudioGetCount");
  return n;
}

// The names of entries 0 .. n-1; an entry that vanished meanwhile is
// skipped, so the count line equals the lines.
template <bool kVideo>
void FormatNames(CommandContext& ctx) {
  CComPtr<IKFormat> format = Formats(ctx);
  const INT n = kVideo ? VideoCount(format) : AudioCount(format);
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    CComBSTR name;
    HRESULT hr;
    if constexpr (kVideo) {
      K_VID_PROPS props{};
      hr = format->FormatVideoGetByIndex(eKFT_Convert, i, &props, &name);
    } else {
      K_AUD_PROPS props{};
      hr = format->FormatAudioGetByIndex(eKFT_Convert, i, &props, &name);
    }
    if (hr != S_OK) continue;
    names.push_back(Utf8FromBstr(name));
  }
  SetListReply(ctx.request.reply, names);
}

void PlaylistVideoFormatGetList(CommandContext& ctx) { FormatNames<true>(ctx); }
void PlaylistAudioFormatGetList(CommandContext& ctx) { FormatNames<false>(ctx); }
void PlaylistVideoFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoCount(Formats(ctx))));
}
void PlaylistAudioFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioCount(Formats(ctx))));
}

void PlaylistVideoFormatSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const int32_t id = ctx.request.GetParamInteger("ID");
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const bool setKeepAspect = ctx.request.GetParamBoolean("SetKeepAspect");
  const bool keepAspect = ctx.request.GetParamBoolean("KeepAspect");
  const std::string colorSpace = ctx.request.GetParamString("ColorSpace");
  CComPtr<IKFormat> format = Playlist<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, eKFT_Convert, target, &props, nullptr);
  if (setKeepAspect) props.eScaleType = keepAspect ? eKST_Default : eKST_NoScale;
  ApplyColorSpace(colorSpace, ColorSpaceSet::kFull, &props.fccType);
  Check(format->FormatVideoSet(eKFT_Convert, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

// The list's first format with the given size, rate, interlacing and
// aspect; absent values pass as -1.
void PlaylistVideoFormatCustomSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const EngineRequest& q = ctx.request;
  const int32_t id = q.GetParamInteger("ID");
  const int32_t width = q.GetParamInteger("VideoWidth");
  const int32_t height = q.GetParamInteger("VideoHeight");
  const int32_t interlace = q.GetParamInteger("VideoInterlace");
  const int32_t aspectX = q.GetParamInteger("VideoAspectX");
  const int32_t aspectY = q.GetParamInteger("VideoAspectY");
  const double fps = q.GetParamFloat("VideoFPS");
  const std::string colorSpace = q.GetParamString("ColorSpace");
  CComPtr<IKFormat> format = Playlist<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, eKFT_Convert, 0, &props, nullptr);
  props.nRowBytes = 0;
  props.eScaleType = eKST_Default;
  props.nWidth = width;
  props.nHeight = height;
  props.dblRate = fps;
  props.eInterlace = static_cast<eKInterlace>(interlace);
  props.nAspectX = static_cast<SHORT>(static_cast<uint16_t>(aspectX & 0xFFFF));
  props.nAspectY = static_cast<SHORT>(static_cast<uint16_t>(aspectY & 0xFFFF));
  ApplyColorSpace(colorSpace, ColorSpaceSet::kFull, &props.fccType);
  Check(format->FormatVideoSet(eKFT_Convert, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

// The 1-based position of the first format passing every given filter, 0
// for none (Set commands take position - 1).
void PlaylistVideoFormatGet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const EngineRequest& q = ctx.request;
  const int32_t id = q.GetParamInteger("ID");
  const int32_t width = q.GetParamInteger("VideoWidth");
  const int32_t height = q.GetParamInteger("VideoHeight");
  const int32_t aspectX = q.GetParamInteger("VideoAspectX");
  const int32_t aspectY = q.GetParamInteger("VideoAspectY");
  const int32_t interlace = q.GetParamInteger("VideoInterlace");
  const double rate = q.GetParamFloat("VideoFrameRate");
  CComPtr<IKFormat> format = Playlist<IKFormat>(ctx, id);
  const int32_t found = FindFormat(VideoCount(format), [&](int32_t i) {
    K_VID_PROPS p{};
    CComBSTR name;
    if (format->FormatVideoGetByIndex(eKFT_Convert, i, &p, &name) != S_OK) return false;
    return FilterHolds(width, p.nWidth) && FilterHolds(height, p.nHeight) && FilterHolds(aspectX, p.nAspectX) &&
           FilterHolds(aspectY, p.nAspectY) && FilterHolds(interlace, static_cast<int32_t>(p.eInterlace)) &&
           (rate == -1 || std::trunc(p.dblRate) == std::trunc(rate));
  });
  ctx.request.reply.Set(600, std::to_string(found));
}

void PlaylistAudioFormatGet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const EngineRequest& q = ctx.request;
  const int32_t id = q.GetParamInteger("ID");
  const int32_t channels = q.GetParamInteger("AudioChannels");
  const int32_t rate = q.GetParamInteger("AudioSamplesPerSec");
  const int32_t bits = q.GetParamInteger("AudioBitsPerSample");
  CComPtr<IKFormat> format = Playlist<IKFormat>(ctx, id);
  const int32_t found = FindFormat(AudioCount(format), [&](int32_t i) {
    K_AUD_PROPS p{};
    CComBSTR name;
    if (format->FormatAudioGetByIndex(eKFT_Convert, i, &p, &name) != S_OK) return false;
    return FilterHolds(channels, p.nChannels) && FilterHolds(rate, p.nSamplesPerSec) &&
           FilterHolds(bits, p.nBitsPerSample);
  });
  ctx.request.reply.Set(600, std::to_string(found));
}

// Entry "TargetID" of the video list; outside the list a 500.
K_VID_PROPS VideoEntry(CommandContext& ctx, CComBSTR* name = nullptr) {
  LogMessage(ctx.request.GetRequestLine());
  const int32_t id = ctx.request.GetParamInteger("ID");
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  K_VID_PROPS props{};
  ReadVideoFormat(Playlist<IKFormat>(ctx, id), eKFT_Convert, target, &props, name);
  return props;
}

void PlaylistVideoFormatNameGet(CommandContext& ctx) {
  CComBSTR name;
  VideoEntry(ctx, std::addressof(name));
  SetWideReply(ctx.request.reply, 600, std::move(name));
}
void PlaylistVideoFormatWidthGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoEntry(ctx).nWidth));
}
void PlaylistVideoFormatHeightGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoEntry(ctx).nHeight));
}
void PlaylistVideoFormatFrameRateGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, FormatFloat(VideoEntry(ctx).dblRate));
}
void PlaylistVideoFormatAspectRatioGet(CommandContext& ctx) {
  const K_VID_PROPS p = VideoEntry(ctx);
  const double ratio = p.nAspectX >= 1 && p.nAspectY >= 1 ? static_cast<double>(p.nAspectX) / p.nAspectY : 16.0 / 9.0;
  ctx.request.reply.Set(600, FormatFloat(ratio));
}
void PlaylistVideoFormatPropsGet(CommandContext& ctx) {
  const K_VID_PROPS p = VideoEntry(ctx);
  ctx.request.reply.Set(600, " VideoWidth=" + std::to_string(p.nWidth) + " VideoHeight=" + std::to_string(p.nHeight) +
                                 " VideoFrameRate=" + FormatFloat(p.dblRate) + " VideoAspectX=" +
                                 FormatFloat(p.nAspectX) + " VideoAspectY=" + FormatFloat(p.nAspectY) +
                                 " VideoInterlace=" + std::to_string(static_cast<uint32_t>(p.eInterlace)) +
                                 " VideoScaleType=" + std::to_string(static_cast<uint32_t>(p.eScaleType)));
}

void PlaylistAudioFormatSet(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  const int32_t id = ctx.request.GetParamInteger("ID");
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Playlist<IKFormat>(ctx, id);
  K_AUD_PROPS props{};
  ReadAudioFormat(format, eKFT_Convert, target, &props, nullptr);
  Check(format->FormatAudioSet(eKFT_Convert, &props), "FormatAudioSet");
  ctx.request.reply.Set(600);
}

// --------------------------------------------------------------- preview and audio output

// The empty channel name: the playlist's default preview.
CComBSTR DefaultChannel() { return CComBSTR(u""); }

void PlaylistAudioOutputSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const double out0 = ctx.request.GetParamFloat("Out0");
  const double out1 = ctx.request.GetParamFloat("Out1");
  CComPtr<IKAudio> audio = Playlist<IKAudio>(ctx, id);
  if (CComPtr<IKAudioTrack> track = FirstTrack(audio)) {
    Check(track->TrackGainSet(0, out0, 0), "TrackGainSet");
    Check(track->TrackGainSet(1, out1, 0), "TrackGainSet");
  }
  ctx.request.reply.Set(600);
}

// The attenuation rounded to the nearest whole number, halves to the even.
void PlaylistAudioPreviewGet(CommandContext& ctx) {
  CComPtr<IKPreview> preview = Playlist<IKPreview>(ctx, ReadId(ctx, false));
  DOUBLE attenuation = 0;
  Check(preview->PreviewAudioVolumeGet(DefaultChannel(), -1, &attenuation), "PreviewAudioVolumeGet");
  const double rounded = std::nearbyint(attenuation);
  ctx.request.reply.Set(600, std::isfinite(rounded) ? std::to_string(static_cast<long long>(rounded))
                                                    : FormatFloat(rounded));
}

void PlaylistAudioPreviewSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const int32_t volume = ctx.request.GetParamInteger("Volume");
  Check(Playlist<IKPreview>(ctx, id)->PreviewAudioVolumeSet(DefaultChannel(), -1, static_cast<double>(volume)),
        "PreviewAudioVolumeSet");
  ctx.request.reply.Set(600);
}

void PlaylistPreviewWindowSet(CommandContext& ctx) { PreviewWindowStep(ctx, kPlaylist); }
void PlaylistPreviewEnable(CommandContext& ctx) { PreviewEnableStep(ctx, kPlaylist); }
void PlaylistPreviewCursor(CommandContext& ctx) { PreviewCursorStep(ctx, kPlaylist); }

void PlaylistPreviewCropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const EngineRequest& q = ctx.request;
  const std::string crop = PreviewCropText(q.GetParamDecimal("Left"), q.GetParamDecimal("Top"),
                                           q.GetParamDecimal("Right"), q.GetParamDecimal("Bottom"));
  SetProp(Playlist<IKProps>(ctx, id), "preview.crop", crop);
  ctx.request.reply.Set(600);
}

std::vector<std::string> AudioDevices(CommandContext& ctx) {
  return DeviceListNames(GetProp(Playlist<IKProps>(ctx, ReadId(ctx, true)), "audio_renderer.list"));
}
void PlaylistPreviewAudioDeviceGetList(CommandContext& ctx) { SetListReply(ctx.request.reply, AudioDevices(ctx)); }
void PlaylistPreviewAudioDeviceGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioDevices(ctx).size()));
}

void PlaylistPreviewAudioDeviceSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, true);
  const std::string device = ctx.request.GetParamString("TargetIdent");
  SetProp(Playlist<IKProps>(ctx, id), "audio_renderer", device);
  ctx.request.reply.Set(600);
}

void PlaylistPreviewAudioDeviceGet(CommandContext& ctx) {
  CComPtr<IKProps> props = Playlist<IKProps>(ctx, ReadId(ctx, true));
  CComBSTR value;
  Check(props->PropsGet(CComBSTR(u"audio_renderer"), &value), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

const CommandEntry kPlaylistCommands[] = {
    {"PlaylistCreate", PlaylistCreate},
    {"PlaylistClose", PlaylistClose},
    {"PlaylistExists", PlaylistExists},
    {"PlaylistPropSet", PlaylistPropSet},
    {"PlaylistPropGet", PlaylistPropGet},
    {"PlaylistBackgroundSet", PlaylistBackgroundSet},
    {"PlaylistItemAddFile", PlaylistItemAddFile},
    {"PlaylistItemAddPlaylist", PlaylistItemAddPlaylist},
    {"PlaylistItemAddLive", PlaylistItemAddLive},
    {"PlaylistItemChangeFile", PlaylistItemChangeFile},
    {"PlaylistPlay", PlaylistPlay},
    {"PlaylistPause", PlaylistPause},
    {"PlaylistStop", PlaylistStop},
    {"PlaylistPositionGet", PlaylistPositionGet},
    {"PlaylistPositionSet", PlaylistPositionSet},
    {"PlaylistDurationGet", PlaylistDurationGet},
    {"PlaylistPlayRateSet", PlaylistPlayRateSet},
    {"PlaylistPlayRateGet", PlaylistPlayRateGet},
    {"PlaylistStateGet", PlaylistStateGet},
    {"PlaylistAudioOutputGet", PlaylistAudioOutputGet},
    {"PlaylistItemAddCommand", PlaylistItemAddCommand},
    {"PlaylistItemChangeCommand", PlaylistItemChangeCommand},
    {"PlaylistItemGet", PlaylistItemGet},
    {"PlaylistItemGetList", PlaylistItemGetList},
    {"PlaylistItemGetListCount", PlaylistItemGetListCount},
    {"PlaylistItemDelete", PlaylistItemDelete},
    {"PlaylistItemDeleteAll", PlaylistItemDeleteAll},
    {"PlaylistItemDeleteAllCommands", PlaylistItemDeleteAllCommands},
    {"PlaylistItemMove", PlaylistItemMove},
    {"PlaylistItemCue", PlaylistItemCue},
    {"PlaylistItemPlay", PlaylistItemPlay},
    {"PlaylistItemPlayLive", PlaylistItemPlayLive},
    {"PlaylistItemPlayPause", PlaylistItemPlayPause},
    {"PlaylistItemPlayGet", PlaylistItemPlayGet},
    {"PlaylistItemPlayNextGet", PlaylistItemPlayNextGet},
    {"PlaylistFadeStart", PlaylistFadeStart},
    {"PlaylistFadeStop", PlaylistFadeStop},
    {"PlaylistItemPositionGet", PlaylistItemPositionGet},
    {"PlaylistItemPositionSet", PlaylistItemPositionSet},
    {"PlaylistItemDurationGet", PlaylistItemDurationGet},
    {"PlaylistItemDurationRawGet", PlaylistItemDurationRawGet},
    {"PlaylistItemDurationSet", PlaylistItemDurationSet},
    {"PlaylistItemDurationGetExternal", PlaylistItemDurationGetExternal},
    {"PlaylistItemInOutSet", PlaylistItemInOutSet},
    {"PlaylistItemPropSet", PlaylistItemPropSet},
    {"PlaylistItemPropGet", PlaylistItemPropGet},
    {"PlaylistItemTimeSet", PlaylistItemTimeSet},
    {"PlaylistItemStartTimeGet", PlaylistItemStartTimeGet},
    {"PlaylistItemFrameRateGet", PlaylistItemFrameRateGet},
    {"PlaylistItemAudioChannelsGet", PlaylistItemAudioChannelsGet},
    {"PlaylistItemClipPropsGet", PlaylistItemClipPropsGet},
    {"PlaylistItemGainGet", PlaylistItemGainGet},
    {"PlaylistItemGainSet", PlaylistItemGainSet},
    {"PlaylistItemDeleteFileBreaks", PlaylistItemDeleteFileBreaks},
    {"PlaylistItemAddBreak", PlaylistItemAddBreak},
    {"PlaylistBreakAddFileCurrent", PlaylistBreakAddFileCurrent},
    {"PlaylistItemSaveFrame", PlaylistItemSaveFrame},
    {"PlaylistSaveFrame", PlaylistSaveFrame},
    {"PlaylistVideoFormatGetList", PlaylistVideoFormatGetList},
    {"PlaylistVideoFormatGetListCount", PlaylistVideoFormatGetListCount},
    {"PlaylistVideoFormatSet", PlaylistVideoFormatSet},
    {"PlaylistVideoFormatCustomSet", PlaylistVideoFormatCustomSet},
    {"PlaylistVideoFormatGet", PlaylistVideoFormatGet},
    {"PlaylistVideoFormatNameGet", PlaylistVideoFormatNameGet},
    {"PlaylistVideoFormatWidthGet", PlaylistVideoFormatWidthGet},
    {"PlaylistVideoFormatHeightGet", PlaylistVideoFormatHeightGet},
    {"PlaylistVideoFormatFrameRateGet", PlaylistVideoFormatFrameRateGet},
    {"PlaylistVideoFormatAspectRatioGet", PlaylistVideoFormatAspectRatioGet},
    {"PlaylistVideoFormatPropsGet", PlaylistVideoFormatPropsGet},
    {"PlaylistAudioFormatGetList", PlaylistAudioFormatGetList},
    {"PlaylistAudioFormatGetListCount", PlaylistAudioFormatGetListCount},
    {"PlaylistAudioFormatSet", PlaylistAudioFormatSet},
    {"PlaylistAudioFormatGet", PlaylistAudioFormatGet},
    {"PlaylistAudioOutputSet", PlaylistAudioOutputSet},
    {"PlaylistAudioPreviewGet", PlaylistAudioPreviewGet},
    {"PlaylistAudioPreviewSet", PlaylistAudioPreviewSet},
    {"PlaylistPreviewWindowSet", PlaylistPreviewWindowSet},
    {"PlaylistPreviewEnable", PlaylistPreviewEnable},
    {"PlaylistPreviewCursor", PlaylistPreviewCursor},
    {"PlaylistPreviewCropSet", PlaylistPreviewCropSet},
    {"PlaylistPreviewAudioDeviceGetList", PlaylistPreviewAudioDeviceGetList},
    {"PlaylistPreviewAudioDeviceGetListCount", PlaylistPreviewAudioDeviceGetListCount},
    {"PlaylistPreviewAudioDeviceSet", PlaylistPreviewAudioDeviceSet},
    {"PlaylistPreviewAudioDeviceGet", PlaylistPreviewAudioDeviceGet},
};
static_assert(std::size(kPlaylistCommands) == 84);

}  // namespace

CommandFamily PlaylistFamily() { return {"Playlist", kPlaylistCommands, std::size(kPlaylistCommands)}; }

}  // namespace caldre::host
