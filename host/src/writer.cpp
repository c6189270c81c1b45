// The Writer command family. Writers: objects of the writer module that
// record the output of a mixer, live input or playlist to a file, in the
// container, codecs and formats the client chooses. Every command but
// WriterDurationGet (and the two unlogged lists) logs its request line
// first; parameters are read before anything is touched; results are
// checked (500 "<Call> failed: ...").
//
// Starts test the file name first: without one the source is not even
// looked up. WriterStartPlaylistSync sets the playlist's writer link, starts
// the writer on the cued playlist and only then starts the playlist, so the
// item's first frames are written and a list that ends first still closes
// its writer.
#include <iterator>
#include <string>

#include <typelib/nodes.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

using namespace std::chrono_literals;

constexpr ObjectKind kWriter = ObjectKind::kWriter;
constexpr eKFormatType kSlot = eKFT_Convert;

int32_t ReadId(CommandContext& ctx, bool logs = true) {
  if (logs) LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Writer(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kWriter, id);
}

Pause ServerPause(CommandContext& ctx) {
  return [&ctx](std::chrono::milliseconds length) { return ctx.server.Wait(length); };
}

// --------------------------------------------------------------- object, name, start

void WriterCreate(CommandContext& ctx) { CreateStep(ctx, kWriter); }

void WriterClose(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Writer<IKObject>(ctx, id)->ObjectClose(), "ObjectClose");
  ctx.request.reply.Set(600);
}

void WriterExists(CommandContext& ctx) { ExistsStep(ctx, kWriter); }
void WriterPropSet(CommandContext& ctx) { PropSetStep(ctx, kWriter); }
void WriterPropGet(CommandContext& ctx) { PropGetStep(ctx, kWriter); }

void WriterNameSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR name = BstrFromUtf8(ctx.request.GetParamString("Name"));
  CComBSTR config = BstrFromUtf8(ctx.request.GetParamString("Config"));
  CheckResult(Writer<IKWriter>(ctx, id)->WriterNameSet(name, config), "WriterNameSet");
  ctx.request.reply.Set(600);
}

CComBSTR FileName(IKWriter* writer) {
  CComBSTR name;
  CheckResult(writer->WriterNameGet(&name), "WriterNameGet");
  return name;
}

void WriterNameGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  SetWideReply(ctx.request.reply, 600, FileName(Writer<IKWriter>(ctx, id)));
}

void WriterDurationGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx, false);
  CComBSTR value;
  CheckResult(Writer<IKProps>(ctx, id)->PropsGet(CComBSTR(u"stat::total::video_len"), &value), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

// The writer's file name, or 500 "Filename not set for Writer ID <ID>".
std::string NamedFile(CommandContext& ctx, int32_t id) {
  const std::string name = Utf8FromBstr(FileName(Writer<IKWriter>(ctx, id)));
  if (name.empty()) throw EngineError("Filename not set for Writer ID " + std::to_string(id));
  return name;
}

// Steps after the writer started: 200 ms, then the optional file wait (50
// tests 200 ms apart).
void FinishStart(CommandContext& ctx, const std::string& path, bool checkFile) {
  const Pause pause = ServerPause(ctx);
  pause(200ms);
  if (checkFile && !WaitForFile(path, pause)) throw EngineError("File not written.");
  ctx.request.reply.Set(600);
}

void StartOn(CommandContext& ctx, ObjectKind source) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const bool checkFile = ctx.request.GetParamBoolean("CheckFile");
  const std::string path = NamedFile(ctx, id);
  CComPtr<IKObject> writer = Writer<IKObject>(ctx, id);
  CComPtr<IUnknown> from = ctx.server.Tables().GetObject(source, target, "TargetID");
  CheckResult(writer->ObjectStart(from), "ObjectStart");
  FinishStart(ctx, path, checkFile);
}
void WriterStartMixer(CommandContext& ctx) { StartOn(ctx, ObjectKind::kMixer); }
void WriterStartLive(CommandContext& ctx) { StartOn(ctx, ObjectKind::kLive); }
void WriterStartPlaylist(CommandContext& ctx) { StartOn(ctx, ObjectKind::kPlaylist); }

// The playlist cued at item "ItemID", the link set, the writer started on
// it, then the playlist started. A writer that refuses the start leaves no
// link and the playlist unstarted.
void WriterStartPlaylistSync(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const int32_t item = ctx.request.GetParamInteger("ItemID");
  const bool checkFile = ctx.request.GetParamBoolean("CheckFile");
  const std::string path = NamedFile(ctx, id);
  CComPtr<IKObject> writer = Writer<IKObject>(ctx, id);
  ObjectTables& tables = ctx.server.Tables();
  CComPtr<IKPlaylist> list = tables.Get<IKPlaylist>(ObjectKind::kPlaylist, target, "TargetID");
  CComPtr<IKFile> file = tables.Get<IKFile>(ObjectKind::kPlaylist, target, "TargetID");
  CheckResult(list->PlaylistPosSet(item, 0, 0), "PlaylistPosSet");
  tables.SetWriterLink(target, id, "TargetID");
  const HRESULT started = writer->ObjectStart(list);
  if (FAILED(started)) {
    tables.SetWriterLink(target, -1, "TargetID");
    CheckResult(started, "ObjectStart");
  }
  CheckResult(file->FilePlayStart(), "FilePlayStart");
  FinishStart(ctx, path, checkFile);
}

// --------------------------------------------------------------- container, codecs, settings

CComPtr<IKConfig> Config(CommandContext& ctx, bool logs = true) { return Writer<IKConfig>(ctx, ReadId(ctx, logs)); }

void ConfigList(CommandContext& ctx, const char* type, bool logs) {
  CComPtr<IKConfig> config = Config(ctx, logs);
  CComBSTR typeText = BstrFromUtf8(type);
  INT n = 0;
  CheckResult(config->ConfigGetCount(typeText, &n), "ConfigGetCount");
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    CComBSTR name;
    if (config->ConfigGetByIndex(typeText, i, &name) != S_OK) continue;  // vanished meanwhile
    names.push_back(Utf8FromBstr(name));
  }
  SetListReply(ctx.request.reply, names);
}

void ConfigCount(CommandContext& ctx, const char* type) {
  CComPtr<IKConfig> config = Config(ctx);
  INT n = 0;
  CheckResult(config->ConfigGetCount(BstrFromUtf8(type), &n), "ConfigGetCount");
  ctx.request.reply.Set(600, std::to_string(n));
}

// Entry "TargetID" of the type's list chosen by its name; an index outside
// the list passes the empty name.
void ConfigChoose(CommandContext& ctx, const char* type) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKConfig> config = Writer<IKConfig>(ctx, id);
  CComBSTR typeText = BstrFromUtf8(type);
  CComBSTR name;
  if (config->ConfigGetByIndex(typeText, target, &name) != S_OK || !name) name = u"";
  CComPtr<IKAttributes> attributes;
  CheckResult(config->ConfigSet(typeText, name, &attributes), "ConfigSet");
  ctx.request.reply.Set(600);
}

// The settings of the entry chosen for `type`; a type without a chosen
// entry (no settings) is a 500.
CComPtr<IKAttributes> Settings(IKConfig* config, const std::string& type, CComBSTR* chosen = nullptr) {
  CComBSTR name;
  CComPtr<IKAttributes> attributes;
  CheckResult(config->ConfigGet(BstrFromUtf8(type), &name, &attributes), "ConfigGet");
  if (chosen) *chosen = std::move(name);
  if (!attributes) throw EngineError("No \"" + type + "\" chosen");
  return attributes;
}

void SettingSet(CommandContext& ctx, const char* type, const char* attribute, const char* param) {
  const int32_t id = ReadId(ctx);
  CComBSTR value = BstrFromUtf8(ctx.request.GetParamString(param));
  CComPtr<IKAttributes> settings = Settings(Writer<IKConfig>(ctx, id), type);
  CheckResult(settings->AttributesStringSet(BstrFromUtf8(attribute), value), "AttributesStringSet");
  ctx.request.reply.Set(600);
}

void SettingGet(CommandContext& ctx, const char* type, const char* attribute) {
  CComPtr<IKAttributes> settings = Settings(Config(ctx), type);
  CComBSTR value;
  CheckResult(settings->AttributesStringGet(BstrFromUtf8(attribute), &value), "AttributesStringGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

void WriterFormatGetList(CommandContext& ctx) { ConfigList(ctx, "format", false); }
void WriterFormatGetListCount(CommandContext& ctx) { ConfigCount(ctx, "format"); }
void WriterFormatSet(CommandContext& ctx) { ConfigChoose(ctx, "format"); }
void WriterVideoCodecGetList(CommandContext& ctx) { ConfigList(ctx, "format::video", false); }
void WriterVideoCodecGetListCount(CommandContext& ctx) { ConfigCount(ctx, "format::video"); }
void WriterVideoCodecSet(CommandContext& ctx) { ConfigChoose(ctx, "format::video"); }
void WriterAudioCodecGetList(CommandContext& ctx) { ConfigList(ctx, "format::audio", true); }
void WriterAudioCodecGetListCount(CommandContext& ctx) { ConfigCount(ctx, "format::audio"); }
void WriterAudioCodecSet(CommandContext& ctx) { ConfigChoose(ctx, "format::audio"); }
void WriterVideoBitrateSet(CommandContext& ctx) { SettingSet(ctx, "format::video", "b", "Bitrate"); }
void WriterVideoBitrateGet(CommandContext& ctx) { SettingGet(ctx, "format::video", "b"); }
void WriterVideoResolutionSet(CommandContext& ctx) { SettingSet(ctx, "format::video", "size", "Resolution"); }
void WriterVideoResolutionGet(CommandContext& ctx) { SettingGet(ctx, "format::video", "size"); }
void WriterVideoKeyFrameIntervalSet(CommandContext& ctx) { SettingSet(ctx, "format::video", "g", "Interval"); }
void WriterAudioBitrateSet(CommandContext& ctx) { SettingSet(ctx, "format::audio", "b", "Bitrate"); }

void WriterConfigGet(CommandContext& ctx) {
  CComPtr<IKConfig> config = Config(ctx);
  CComBSTR text;
  CheckResult(config->ConfigGetAll(1, &text), "ConfigGetAll");
  SetWideReply(ctx.request.reply, 600, std::move(text));
}

void WriterConfigGetValue(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR type = BstrFromUtf8(ctx.request.GetParamString("Name"));
  CComBSTR chosen;
  CComPtr<IKAttributes> attributes;
  CheckResult(Writer<IKConfig>(ctx, id)->ConfigGet(type, &chosen, &attributes), "ConfigGet");
  SetWideReply(ctx.request.reply, 600, std::move(chosen));
}

void WriterConfigSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR type = BstrFromUtf8(ctx.request.GetParamString("Name"));
  CComBSTR value = BstrFromUtf8(ctx.request.GetParamString("Value"));
  CComPtr<IKAttributes> attributes;
  CheckResult(Writer<IKConfig>(ctx, id)->ConfigSet(type, value, &attributes), "ConfigSet");
  ctx.request.reply.Set(600);
}

void WriterConfigExtensionsGet(CommandContext& ctx) {
  CComPtr<IKAttributes> settings = Settings(Config(ctx), "format");
  LONG have = 0;
  CComBSTR value;
  CheckResult(settings->AttributesHave(CComBSTR(u"extensions"), &have, &value), "AttributesHave");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

// --------------------------------------------------------------- formats (the conversion slot)

CComPtr<IKFormat> Formats(CommandContext& ctx) { return Writer<IKFormat>(ctx, ReadId(ctx)); }

void WriterVideoFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, VideoFormatNames(Formats(ctx), kSlot));
}
void WriterAudioFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, AudioFormatNames(Formats(ctx), kSlot));
}

// Entry "TargetID" with the given size and rate (each only when above 0).
void WriterVideoFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const int32_t target = q.GetParamInteger("TargetID");
  const int32_t width = q.GetParamInteger("VideoWidth");
  const int32_t height = q.GetParamInteger("VideoHeight");
  const double fps = q.GetParamFloat("VideoFPS");
  CComPtr<IKFormat> format = Writer<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, kSlot, target, &props, nullptr);
  if (width > 0) props.nWidth = width;
  if (height > 0) props.nHeight = height;
  if (fps > 0) props.dblRate = fps;
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

// Entry 0 with the size and rate as given (absent: -1), row bytes 0 and
// interlace `eKI_DeinterlaceF1`.
void WriterVideoFormatCustomSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const int32_t width = q.GetParamInteger("VideoWidth");
  const int32_t height = q.GetParamInteger("VideoHeight");
  const double fps = q.GetParamFloat("VideoFPS");
  CComPtr<IKFormat> format = Writer<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, kSlot, 0, &props, nullptr);
  props.nRowBytes = 0;
  props.nWidth = width;
  props.nHeight = height;
  props.dblRate = fps;
  props.eInterlace = eKI_DeinterlaceF1;
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

void WriterVideoFormatGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const VideoFilters filters = ReadVideoFilters(ctx.request);
  ctx.request.reply.Set(600, std::to_string(FindVideoFormat(Writer<IKFormat>(ctx, id), kSlot, filters)));
}

K_VID_PROPS CurrentVideo(IKFormat* format) {
  K_VID_PROPS props{};
  INT index = -1;
  CComBSTR name;
  CheckResult(format->FormatVideoGet(kSlot, &props, &index, &name), "FormatVideoGet");
  return props;
}

void WriterVideoFrameRateSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const double rate = ctx.request.GetParamFloat("FrameRate");
  CComPtr<IKFormat> format = Writer<IKFormat>(ctx, id);
  K_VID_PROPS props = CurrentVideo(format);
  props.dblRate = rate;
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

void WriterVideoFrameRateGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, FormatFloat(CurrentVideo(Formats(ctx)).dblRate));
}

void WriterAudioFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Writer<IKFormat>(ctx, id);
  K_AUD_PROPS props{};
  ReadAudioFormat(format, kSlot, target, &props, nullptr);
  CheckResult(format->FormatAudioSet(kSlot, &props), "FormatAudioSet");
  ctx.request.reply.Set(600);
}

const CommandEntry kWriterCommands[] = {
    {"WriterCreate", WriterCreate},
    {"WriterClose", WriterClose},
    {"WriterExists", WriterExists},
    {"WriterPropSet", WriterPropSet},
    {"WriterPropGet", WriterPropGet},
    {"WriterNameSet", WriterNameSet},
    {"WriterNameGet", WriterNameGet},
    {"WriterDurationGet", WriterDurationGet},
    {"WriterStartMixer", WriterStartMixer},
    {"WriterStartLive", WriterStartLive},
    {"WriterStartPlaylist", WriterStartPlaylist},
    {"WriterStartPlaylistSync", WriterStartPlaylistSync},
    {"WriterFormatGetList", WriterFormatGetList},
    {"WriterFormatGetListCount", WriterFormatGetListCount},
    {"WriterFormatSet", WriterFormatSet},
    {"WriterVideoCodecGetList", WriterVideoCodecGetList},
    {"WriterVideoCodecGetListCount", WriterVideoCodecGetListCount},
    {"WriterVideoCodecSet", WriterVideoCodecSet},
    {"WriterAudioCodecGetList", WriterAudioCodecGetList},
    {"WriterAudioCodecGetListCount", WriterAudioCodecGetListCount},
    {"WriterAudioCodecSet", WriterAudioCodecSet},
    {"WriterVideoBitrateSet", WriterVideoBitrateSet},
    {"WriterVideoBitrateGet", WriterVideoBitrateGet},
    {"WriterVideoResolutionSet", WriterVideoResolutionSet},
    {"WriterVideoResolutionGet", WriterVideoResolutionGet},
    {"WriterVideoKeyFrameIntervalSet", WriterVideoKeyFrameIntervalSet},
    {"WriterAudioBitrateSet", WriterAudioBitrateSet},
    {"WriterConfigGet", WriterConfigGet},
    {"WriterConfigGetValue", WriterConfigGetValue},
    {"WriterConfigSet", WriterConfigSet},
    {"WriterConfigExtensionsGet", WriterConfigExtensionsGet},
    {"WriterVideoFormatGetList", WriterVideoFormatGetList},
    {"WriterVideoFormatSet", WriterVideoFormatSet},
    {"WriterVideoFormatCustomSet", WriterVideoFormatCustomSet},
    {"WriterVideoFormatGet", WriterVideoFormatGet},
    {"WriterVideoFrameRateSet", WriterVideoFrameRateSet},
    {"WriterVideoFrameRateGet", WriterVideoFrameRateGet},
    {"WriterAudioFormatGetList", WriterAudioFormatGetList},
    {"WriterAudioFormatSet", WriterAudioFormatSet},
};
static_assert(std::size(kWriterCommands) == 39);

}  // namespace

CommandFamily WriterFamily() { return {"Writer", kWriterCommands, std::size(kWriterCommands)}; }

}  // namespace caldre::host
