// The Mixer command family. Mixers: objects of the mixer module, started
// without a source at creation, with an event sink. A mixer shows its
// sources as layers: a stream (IKStreams) and a "video" element under the
// mixer's scene (its first child element) sharing one identifier, the
// request's "TargetIdent". The commands create, close, play and stop mixers,
// read their levels, drive their preview, choose their output formats (the
// conversion slot) and add, replace, show, hide, place, size, crop, fade and
// frame their layers.
//
// Rules every command keeps:
// - Every command logs its request line first except MixerAudioOutputGet;
//   parameters are read before anything is touched.
// - Results are checked (500 "<Call> failed: ..."), except where the
//   command names its answer: the adds' "0" (no stream, or one that never
//   gets ready), and a layer looked up that is not there (the Show, Hide,
//   Visible, Exists, GetSize and Delete commands go on without it; the
//   others answer 500 "No layer with that TargetIdent").
// - Element texts are blank-separated name=value pairs; a value holding a
//   blank, a quote or "=" (a layer's identifier, a border colour) is quoted
//   by the property tree's rule so it stays one value, and every "," of the
//   whole text then becomes "." as designed ("1,2,3" reads "1.2.3").
// - An empty mixer is no failure: closing or clearing one without a scene or
//   without streams removes nothing and answers 600.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <typelib/composer.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

using namespace std::chrono_literals;

constexpr ObjectKind kMixer = ObjectKind::kMixer;
constexpr eKFormatType kSlot = eKFT_Convert;

int32_t ReadId(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Mixer(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kMixer, id);
}

// Another interface of an object the mixer gave; none raises.
template <class I>
CComPtr<I> Face(IUnknown* object) {
  CComPtr<I> out;
  out.Attach(CastTo<I>(object));
  return out;
}

Pause ServerPause(CommandContext& ctx) {
  return [&ctx](std::chrono::milliseconds length) { return ctx.server.Wait(length); };
}

// ---------------------------------------------------------------- element texts

// A value of an attribute list: as it is when it holds no blank, control
// character, quote or "="; else quoted by the property tree's rule (single
// quotes, double quotes for a value with a single quote and no double
// quote, "&" and "<" as references inside, and "&apos;" when both quotes
// occur), so it stays one value and adds no attribute.
std::string ListValue(const std::string& value) {
  bool plain = true;
  bool single = false, dbl = false;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '\'' || c == '"' || c == '=' || c == 0x7F) plain = false;
    single = single || c == '\'';
    dbl = dbl || c == '"';
  }
  if (plain) return value;
  const char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  for (char c : value) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '\'' && quote == '\'') out += "&apos;";
    else out += c;
  }
  out += quote;
  return out;
}

// The designed last step of every element text: each "," becomes ".".
std::string PointsForCommas(std::string text) {
  for (char& c : text)
    if (c == ',') c = '.';
  return text;
}

std::string NewLayerText(const std::string& ident) {
  return PointsForCommas("stream_id=" + ListValue(ident) + " pos=top-left audio_gain=0 show=0");
}

// ---------------------------------------------------------------- scene, layers, streams

// The mixer's scene: its first child element; null when it has none.
CComPtr<IKElements> SceneOf(CommandContext& ctx, int32_t id) {
  CComPtr<IKElements> top = Mixer<IKElements>(ctx, id);
  CComPtr<IKElement> first;
  if (FAILED(top->ElementsGetByIndex(0, &first)) || !first) return nullptr;
  return QueryOrNull<IKElements>(first);
}

// The layer element "TargetIdent" under the scene; null when there is none.
CComPtr<IKElement> FindLayer(CommandContext& ctx, int32_t id, const CComBSTR& ident) {
  CComPtr<IKElements> scene = SceneOf(ctx, id);
  CComPtr<IKElement> element;
  if (scene && SUCCEEDED(scene->ElementsGetByID(ident, &element))) return element;
  return nullptr;
}

CComPtr<IKElement> RequireLayer(CommandContext& ctx, int32_t id, const CComBSTR& ident) {
  CComPtr<IKElement> element = FindLayer(ctx, id, ident);
  if (!element) throw EngineError("No layer with that TargetIdent");
  return element;
}

// The stream "TargetIdent"; null when the mixer has none of that name.
CComPtr<IKItem> FindStream(IKStreams* streams, const CComBSTR& ident) {
  INT index = -1;
  CComPtr<IKItem> item;
  if (FAILED(streams->StreamsGet(ident, &index, &item))) return nullptr;
  return item;
}

CComPtr<IKItem> RequireStream(IKStreams* streams, const CComBSTR& ident) {
  CComPtr<IKItem> item = FindStream(streams, ident);
  if (!item) throw EngineError("No layer with that TargetIdent");
  return item;
}

// Removes every stream; none is nothing to remove.
void RemoveAllStreams(IKStreams* streams) {
  INT count = 0;
  CheckResult(streams->StreamsGetCount(&count), "StreamsGetCount");
  if (count > 0) CheckResult(streams->StreamsRemoveByIndex(0, count - 1, 0), "StreamsRemoveByIndex");
}

void SetProp(IUnknown* object, const char* name, const std::string& value) {
  CheckResult(Face<IKProps>(object)->PropsSet(CComBSTR(name), BstrFromUtf8(value)), "PropsSet");
}

// ---------------------------------------------------------------- object, playback, levels, preview

void MixerCreate(CommandContext& ctx) { CreateStep(ctx, kMixer); }

// Stops the mixer, removes its active scene and its streams, closes it; the
// table entries stay.
void MixerClose(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Mixer<IKFile>(ctx, id)->FilePlayStop(0), "FilePlayStop");
  CComPtr<IKScenes> scenes = Mixer<IKScenes>(ctx, id);
  CComBSTR sceneId;
  INT index = -1;
  CComPtr<IKElements> scene;
  if (SUCCEEDED(scenes->ScenesActiveGet(&sceneId, &index, &scene)) && scene) {
    // The composer keeps its one active scene (ERROR_EMPTY): the close
    // below ends it with the mixer.
    const HRESULT removed = scenes->ScenesRemove(sceneId);
    if (removed != HRESULT_FROM_WIN32(ERROR_EMPTY)) CheckResult(removed, "ScenesRemove");
  }
  RemoveAllStreams(Mixer<IKStreams>(ctx, id));
  CheckResult(Mixer<IKObject>(ctx, id)->ObjectClose(), "ObjectClose");
  ctx.request.reply.Set(600);
}

void MixerExists(CommandContext& ctx) { ExistsStep(ctx, kMixer); }
void MixerPropSet(CommandContext& ctx) { PropSetStep(ctx, kMixer); }
void MixerPropGet(CommandContext& ctx) { PropGetStep(ctx, kMixer); }

void MixerPlay(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Mixer<IKFile>(ctx, id)->FilePlayStart(), "FilePlayStart");
  ctx.server.Wait(200ms);
  ctx.request.reply.Set(600);
}

void MixerStop(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Mixer<IKFile>(ctx, id)->FilePlayStop(0), "FilePlayStop");
  ctx.request.reply.Set(600);
}

// The current frame into "Item" (the safe save of the save commands); no
// frame, nothing saved.
void MixerSaveFrame(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const std::string path = ctx.request.GetParamString("Item");
  CComPtr<IKObject> object = Mixer<IKObject>(ctx, id);
  if (!SaveFramePathProblem(path).empty()) throw EngineError("File not written.");
  CComPtr<IKFrame> frame;
  object->ObjectFrameGet(&frame, CComBSTR(u""));
  if (frame) {
    IKFrame* f = frame;
    const bool saved = SaveFrameFile(
        path, [f](const std::string& temporary) { return f->FrameVideoSaveToFile(BstrFromUtf8(temporary)); },
        ServerPause(ctx));
    if (!saved) throw EngineError("File not written.");
  }
  ctx.request.reply.Set(600);
}

// The levels of each of "IDs"; the gains of the first output track.
void MixerAudioOutputGet(CommandContext& ctx) { AudioOutputGetStep(ctx, kMixer); }
void MixerAudioOutputSet(CommandContext& ctx) { AudioOutputSetStep(ctx, kMixer); }

void MixerPreviewWindowSet(CommandContext& ctx) { PreviewWindowStep(ctx, kMixer); }
void MixerPreviewEnable(CommandContext& ctx) { PreviewEnableStep(ctx, kMixer); }
void MixerPreviewCursor(CommandContext& ctx) { PreviewCursorStep(ctx, kMixer); }

void MixerPreviewCropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const std::string crop = PreviewCropText(q.GetParamDecimal("Left"), q.GetParamDecimal("Top"),
                                           q.GetParamDecimal("Right"), q.GetParamDecimal("Bottom"));
  SetProp(Mixer<IKProps>(ctx, id), "preview.crop", crop);
  ctx.request.reply.Set(600);
}

std::vector<std::string> AudioDevices(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR value;
  CheckResult(Mixer<IKProps>(ctx, id)->PropsGet(CComBSTR(u"audio_renderer.list"), &value), "PropsGet");
  return DeviceListNames(Utf8FromBstr(value));
}
void MixerPreviewAudioDeviceGetList(CommandContext& ctx) { SetListReply(ctx.request.reply, AudioDevices(ctx)); }
void MixerPreviewAudioDeviceGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioDevices(ctx).size()));
}

void MixerPreviewAudioDeviceSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const std::string device = ctx.request.GetParamString("TargetIdent");
  SetProp(Mixer<IKProps>(ctx, id), "audio_renderer", device);
  ctx.request.reply.Set(600);
}

void MixerPreviewAudioDeviceGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR value;
  CheckResult(Mixer<IKProps>(ctx, id)->PropsGet(CComBSTR(u"audio_renderer"), &value), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

// ---------------------------------------------------------------- formats (the conversion slot)

CComPtr<IKFormat> Formats(CommandContext& ctx) { return Mixer<IKFormat>(ctx, ReadId(ctx)); }

void MixerVideoFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, VideoFormatNames(Formats(ctx), kSlot));
}
void MixerVideoFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoFormatCount(Formats(ctx), kSlot)));
}

void MixerVideoFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const bool setKeepAspect = ctx.request.GetParamBoolean("SetKeepAspect");
  const bool keepAspect = ctx.request.GetParamBoolean("KeepAspect");
  const std::string colorSpace = ctx.request.GetParamString("ColorSpace");
  CComPtr<IKFormat> format = Mixer<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, kSlot, target, &props, nullptr);
  if (setKeepAspect) props.eScaleType = keepAspect ? eKST_Default : eKST_NoScale;
  ApplyColorSpace(colorSpace, ColorSpaceSet::kEleven, &props.fccType);
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

void MixerVideoFormatGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const VideoFilters filters = ReadVideoFilters(ctx.request);
  ctx.request.reply.Set(600, std::to_string(FindVideoFormat(Mixer<IKFormat>(ctx, id), kSlot, filters)));
}

void VideoField(CommandContext& ctx, FormatField field) { FormatFieldStep(ctx, kMixer, kSlot, field); }
void MixerVideoFormatWidthGet(CommandContext& ctx) { VideoField(ctx, FormatField::kWidth); }
void MixerVideoFormatHeightGet(CommandContext& ctx) { VideoField(ctx, FormatField::kHeight); }
void MixerVideoFormatFrameRateGet(CommandContext& ctx) { VideoField(ctx, FormatField::kFrameRate); }
void MixerVideoFormatAspectRatioGet(CommandContext& ctx) { VideoField(ctx, FormatField::kAspectRatio); }
void MixerVideoFormatAspectRatioXGet(CommandContext& ctx) { VideoField(ctx, FormatField::kAspectX); }
void MixerVideoFormatAspectRatioYGet(CommandContext& ctx) { VideoField(ctx, FormatField::kAspectY); }
void MixerVideoFormatInterlaceGet(CommandContext& ctx) { VideoField(ctx, FormatField::kInterlace); }
void MixerVideoFormatPropsGet(CommandContext& ctx) { VideoField(ctx, FormatField::kVideoProps); }

void MixerAudioFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, AudioFormatNames(Formats(ctx), kSlot));
}
void MixerAudioFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioFormatCount(Formats(ctx), kSlot)));
}

void MixerAudioFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Mixer<IKFormat>(ctx, id);
  K_AUD_PROPS props{};
  ReadAudioFormat(format, kSlot, target, &props, nullptr);
  CheckResult(format->FormatAudioSet(kSlot, &props), "FormatAudioSet");
  ctx.request.reply.Set(600);
}

// The one search rule; every one of the three values must be given and
// equal (an absent one matches nothing).
void MixerAudioFormatGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const int32_t rate = q.GetParamInteger("AudioSamplesPerSec");
  const int32_t channels = q.GetParamInteger("AudioChannels");
  const int32_t bits = q.GetParamInteger("AudioBitsPerSample");
  CComPtr<IKFormat> format = Mixer<IKFormat>(ctx, id);
  const auto given = [](int32_t wanted, int32_t actual) { return wanted != -1 && wanted == actual; };
  const int32_t found = FindFormat(AudioFormatCount(format, kSlot), [&](int32_t i) {
    K_AUD_PROPS p{};
    CComBSTR name;
    if (format->FormatAudioGetByIndex(kSlot, i, &p, &name) != S_OK) return false;
    return given(rate, p.nSamplesPerSec) && given(channels, p.nChannels) && given(bits, p.nBitsPerSample);
  });
  ctx.request.reply.Set(600, std::to_string(found));
}

// ---------------------------------------------------------------- layers

void MixerBackgroundSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR background = BstrFromUtf8(ctx.request.GetParamString("Background"));
  CComBSTR params = BstrFromUtf8(ctx.request.GetParamString("Params"));
  CComPtr<IKItem> item;
  CheckResult(Mixer<IKStreams>(ctx, id)->StreamsBackgroundSet(nullptr, background, params, &item, 0),
              "StreamsBackgroundSet");
  ctx.request.reply.Set(600);
}

enum class LayerKind { kFile, kPlaylist, kPlaylistByLink, kLive, kMixer };

// What one add gives StreamsAdd, read before anything is touched.
struct LayerRequest {
  int32_t id = -1;
  CComBSTR ident;
  std::string identText;
  CComPtr<IUnknown> object;
  std::string path;
};

// Readiness: up to 50 state tests, 200 ms after each one that is not
// ready; stopped or running (a live input: running).
bool WaitReady(CommandContext& ctx, IKItem* item, bool runningOnly) {
  for (int test = 0; test < 50; ++test) {
    eKState state = eKS_Error;
    DOUBLE remaining = 0;
    if (SUCCEEDED(item->FileStateGet(&state, &remaining)) &&
        (state == eKS_Running || (!runningOnly && state == eKS_Stopped)))
      return true;
    if (!ctx.server.Wait(200ms)) return false;
  }
  return false;
}

// The add-layer procedure: the stream, its readiness, the kind's extras
// (`extras`, on the item), the element, the client's record, the closing
// wait. No stream, or one never ready: 600 "0" (the stream stays).
void AddLayer(CommandContext& ctx, LayerKind kind, LayerRequest& r, const std::function<void(IKItem*)>& extras) {
  CComPtr<IKStreams> streams = Mixer<IKStreams>(ctx, r.id);
  CComPtr<IKItem> item;
  CComBSTR path = BstrFromUtf8(r.path);
  CComBSTR params(u"");
  if (FAILED(streams->StreamsAdd(r.ident, r.object, path, params, &item, 0)) || !item ||
      (kind != LayerKind::kPlaylistByLink && !WaitReady(ctx, item, kind == LayerKind::kLive))) {
    ctx.request.reply.Set(600, FormatBool(false));
    ctx.ended = true;
    return;
  }
  if (extras) extras(item);
  CComPtr<IKElements> scene = SceneOf(ctx, r.id);
  if (!scene) throw EngineError("Mixer " + std::to_string(r.id) + " has no scene");
  CComPtr<IKElement> element;
  CheckResult(scene->ElementsAdd(r.ident, CComBSTR(u"video"), BstrFromUtf8(NewLayerText(r.identText)), &element, 0),
              "ElementsAdd");
  ctx.server.AddClientObject(ctx.request, r.id);
  if (kind != LayerKind::kFile) ctx.server.Wait(200ms);
  ctx.request.reply.Set(600, FormatBool(true));
}

LayerRequest ReadLayer(CommandContext& ctx) {
  LayerRequest r;
  r.id = ReadId(ctx);
  r.identText = ctx.request.GetParamString("TargetIdent");
  r.ident = BstrFromUtf8(r.identText);
  return r;
}

void MixerLayerAddFile(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  r.path = ctx.request.GetParamString("Item");
  const bool loop = ctx.request.GetParamBoolean("LoopVideo");
  const bool withAudio = ctx.request.GetParamBoolean("WithAudio");
  const double gain = ctx.request.GetParamFloat("Gain");
  AddLayer(ctx, LayerKind::kFile, r, [&](IKItem* item) {
    CheckResult(item->FilePlayStop(0), "FilePlayStop");
    SetProp(item, "loop", loop ? "true" : "false");
    SetProp(item, "file::audio_track", withAudio ? "0" : "-1");
    if (!withAudio) return;
    if (CComPtr<IKAudioTrack> track = FirstAudioTrack(Face<IKAudio>(item)))
      CheckResult(track->TrackGainSet(-1, gain, 0), "TrackGainSet");
  });
}

void MixerLayerAddPlaylist(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  r.object = ctx.server.Tables().GetObject(ObjectKind::kPlaylist, ctx.request.GetParamInteger("TargetID"), "TargetID");
  AddLayer(ctx, LayerKind::kPlaylist, r, nullptr);
}

void MixerLayerAddPlaylistByLink(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  r.path = "od://" + ctx.request.GetParamString("TargetLink");
  AddLayer(ctx, LayerKind::kPlaylistByLink, r, nullptr);
}

void MixerLayerAddLive(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const bool master = ctx.request.GetParamBoolean("IsMaster");
  r.object = ctx.server.Tables().GetObject(ObjectKind::kLive, target, "TargetID");
  r.path = "livesrc" + std::to_string(target);
  AddLayer(ctx, LayerKind::kLive, r, [&](IKItem* item) {
    if (master) SetProp(item, "master", "true");
  });
}

void MixerLayerAddMixer(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  r.object = ctx.server.Tables().GetObject(kMixer, ctx.request.GetParamInteger("TargetID"), "TargetID");
  AddLayer(ctx, LayerKind::kMixer, r, nullptr);
}

// The replace commands change a layer's source; no element is made.
void Replace(CommandContext& ctx, const LayerRequest& r, const std::string& params, double timeForChange) {
  CComPtr<IKItem> item;
  CheckResult(Mixer<IKStreams>(ctx, r.id)->StreamsAdd(r.ident, r.object, BstrFromUtf8(r.path), BstrFromUtf8(params),
                                                      &item, timeForChange),
              "StreamsAdd");
  ctx.request.reply.Set(600);
}

void MixerLayerReplaceFile(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  r.path = ctx.request.GetParamString("Item");
  const std::string params = ctx.request.GetParamString("Params");
  const double timeForChange = ctx.request.GetParamFloat("TimeForChange");
  Replace(ctx, r, params, timeForChange);
}

void MixerLayerReplacePlaylist(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const std::string params = ctx.request.GetParamString("Params");
  const double timeForChange = ctx.request.GetParamFloat("TimeForChange");
  r.object = ctx.server.Tables().GetObject(ObjectKind::kPlaylist, target, "TargetID");
  Replace(ctx, r, params, timeForChange);
}

// A layer without a stream plays and stops nothing.
void MixerLayerPlayFile(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  if (CComPtr<IKItem> item = FindStream(Mixer<IKStreams>(ctx, r.id), r.ident)) {
    CheckResult(item->FilePosSet(0, 0), "FilePosSet");
    CheckResult(item->FilePlayStart(), "FilePlayStart");
  }
  ctx.request.reply.Set(600);
}

void MixerLayerStopFile(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  if (CComPtr<IKItem> item = FindStream(Mixer<IKStreams>(ctx, r.id), r.ident))
    CheckResult(item->FilePlayStop(0), "FilePlayStop");
  ctx.request.reply.Set(600);
}

void MixerStreamGet(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  CComPtr<IKItem> item = RequireStream(Mixer<IKStreams>(ctx, r.id), r.ident);
  CComBSTR name;
  CheckResult(item->FileNameGet(&name), "FileNameGet");
  SetWideReply(ctx.request.reply, 600, std::move(name));
}

// The element detached when there is one, the stream removed when there is
// one.
void MixerLayerDelete(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  if (CComPtr<IKElement> element = FindLayer(ctx, r.id, r.ident))
    CheckResult(element->ElementDetach(0), "ElementDetach");
  CComPtr<IKStreams> streams = Mixer<IKStreams>(ctx, r.id);
  if (CComPtr<IKItem> item = FindStream(streams, r.ident)) CheckResult(streams->StreamsRemove(item, 0), "StreamsRemove");
  ctx.request.reply.Set(600);
}

void MixerLayerExists(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  ctx.request.reply.Set(600, FormatBool(FindLayer(ctx, r.id, r.ident) != nullptr));
}

void ShowLayer(CommandContext& ctx, bool show) {
  LayerRequest r = ReadLayer(ctx);
  const double fade = ctx.request.GetParamFloat("Fade");
  if (CComPtr<IKElement> element = FindLayer(ctx, r.id, r.ident))
    CheckResult(element->ElementStringSet(CComBSTR(u"show"), CComBSTR(show ? u"true" : u"false"), fade),
                "ElementStringSet");
  ctx.request.reply.Set(600);
}
void MixerLayerShow(CommandContext& ctx) { ShowLayer(ctx, true); }
void MixerLayerHide(CommandContext& ctx) { ShowLayer(ctx, false); }

void MixerLayerVisible(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  INT value = 0;
  if (CComPtr<IKElement> element = FindLayer(ctx, r.id, r.ident))
    CheckResult(element->AttributesIntGet(CComBSTR(u"show"), &value), "AttributesIntGet");
  ctx.request.reply.Set(600, FormatBool(value == 1));
}

// One element update: the pairs of `list` at once.
void SetLayer(CommandContext& ctx, const LayerRequest& r, const CComBSTR& list) {
  CComPtr<IKElement> element = RequireLayer(ctx, r.id, r.ident);
  CheckResult(element->ElementMultipleSet(list, 0), "ElementMultipleSet");
  ctx.request.reply.Set(600);
}

// An attribute list of names and numbers written into one buffer and
// widened once into its BSTR: no string per number or per join. Numbers
// are written with points, so there is no comma to turn into one.
class NumberList {
 public:
  NumberList& Text(std::string_view text) {
    std::memcpy(buf_ + n_, text.data(), text.size());
    n_ += text.size();
    return *this;
  }
  NumberList& Number(double value) {
    n_ = static_cast<size_t>(FormatFloatTo(buf_ + n_, value) - buf_);
    return *this;
  }
  CComBSTR Bstr() const { return BstrFromUtf8(std::string_view(buf_, n_)); }

 private:
  // The longest list (the crop's): 29 characters of names and four numbers.
  char buf_[48 + 4 * kFloatTextMax];
  size_t n_ = 0;
};

void MixerLayerSetPosition(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const double left = ctx.request.GetParamFloat("Left");
  const double top = ctx.request.GetParamFloat("Top");
  SetLayer(ctx, r, NumberList().Text("x=").Number(left).Text(" y=").Number(top).Bstr());
}

void MixerLayerSetSize(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const double width = ctx.request.GetParamFloat("Width");
  const double height = ctx.request.GetParamFloat("Height");
  SetLayer(ctx, r, NumberList().Text("w=").Number(width).Text(" h=").Number(height).Bstr());
}

void MixerLayerSetCrop(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const EngineRequest& q = ctx.request;
  const double left = q.GetParamFloat("Left"), top = q.GetParamFloat("Top");
  const double width = q.GetParamFloat("Width"), height = q.GetParamFloat("Height");
  SetLayer(ctx, r,
           NumberList()
               .Text("spos=top-left sx=")
               .Number(left)
               .Text(" sy=")
               .Number(top)
               .Text(" sw=")
               .Number(width)
               .Text(" sh=")
               .Number(height)
               .Bstr());
}

void MixerLayerSetAlpha(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const double alpha = ctx.request.GetParamFloat("Alpha");
  SetLayer(ctx, r, NumberList().Text("alpha=").Number(alpha).Bstr());
}

void MixerLayerSetBorder(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const int32_t border = ctx.request.GetParamInteger("Border");
  const std::string color = ctx.request.GetParamString("BorderColor");
  SetLayer(ctx, r,
           BstrFromUtf8(PointsForCommas("borders=" + std::to_string(border) + " borders_color=" + ListValue(color))));
}

// "Width=<w> Height=<h>", or no text for a layer that is not there.
void MixerLayerGetSize(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  std::string text;
  if (CComPtr<IKElement> element = FindLayer(ctx, r.id, r.ident)) {
    DOUBLE w = 0, h = 0;
    CheckResult(element->AttributesDoubleGet(CComBSTR(u"w"), &w), "AttributesDoubleGet");
    CheckResult(element->AttributesDoubleGet(CComBSTR(u"h"), &h), "AttributesDoubleGet");
    text = "Width=" + FormatFloat(w) + " Height=" + FormatFloat(h);
  }
  ctx.request.reply.Set(600, text);
}

void MixerLayerPropSet(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const std::string key = ctx.request.GetParamString("Key");
  const std::string value = ctx.request.GetParamString("Value");
  CComPtr<IKItem> item = RequireStream(Mixer<IKStreams>(ctx, r.id), r.ident);
  CheckResult(Face<IKProps>(item)->PropsSet(BstrFromUtf8(key), BstrFromUtf8(value)), "PropsSet");
  ctx.request.reply.Set(600);
}

void MixerLayerPropGet(CommandContext& ctx) {
  LayerRequest r = ReadLayer(ctx);
  const std::string key = ctx.request.GetParamString("Key");
  CComPtr<IKItem> item = RequireStream(Mixer<IKStreams>(ctx, r.id), r.ident);
  CComBSTR value;
  CheckResult(Face<IKProps>(item)->PropsGet(BstrFromUtf8(key), &value), "PropsGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

// Detaches the scene's first child as often as it had children, then
// removes every stream.
void MixerSceneClear(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  if (CComPtr<IKElements> scene = SceneOf(ctx, id)) {
    INT count = 0;
    CheckResult(scene->ElementsGetCount(&count), "ElementsGetCount");
    for (INT i = 0; i < count; ++i) {
      CComPtr<IKElement> element;
      if (FAILED(scene->ElementsGetByIndex(0, &element)) || !element) break;
      CheckResult(element->ElementDetach(0), "ElementDetach");
    }
  }
  RemoveAllStreams(Mixer<IKStreams>(ctx, id));
  ctx.request.reply.Set(600);
}

const CommandEntry kMixerCommands[] = {
    {"MixerCreate", MixerCreate},
    {"MixerClose", MixerClose},
    {"MixerExists", MixerExists},
    {"MixerPropSet", MixerPropSet},
    {"MixerPropGet", MixerPropGet},
    {"MixerPlay", MixerPlay},
    {"MixerStop", MixerStop},
    {"MixerSaveFrame", MixerSaveFrame},
    {"MixerAudioOutputGet", MixerAudioOutputGet},
    {"MixerAudioOutputSet", MixerAudioOutputSet},
    {"MixerPreviewWindowSet", MixerPreviewWindowSet},
    {"MixerPreviewEnable", MixerPreviewEnable},
    {"MixerPreviewCursor", MixerPreviewCursor},
    {"MixerPreviewCropSet", MixerPreviewCropSet},
    {"MixerPreviewAudioDeviceGetList", MixerPreviewAudioDeviceGetList},
    {"MixerPreviewAudioDeviceGetListCount", MixerPreviewAudioDeviceGetListCount},
    {"MixerPreviewAudioDeviceSet", MixerPreviewAudioDeviceSet},
    {"MixerPreviewAudioDeviceGet", MixerPreviewAudioDeviceGet},
    {"MixerVideoFormatGetList", MixerVideoFormatGetList},
    {"MixerVideoFormatGetListCount", MixerVideoFormatGetListCount},
    {"MixerVideoFormatSet", MixerVideoFormatSet},
    {"MixerVideoFormatGet", MixerVideoFormatGet},
    {"MixerVideoFormatWidthGet", MixerVideoFormatWidthGet},
    {"MixerVideoFormatHeightGet", MixerVideoFormatHeightGet},
    {"MixerVideoFormatFrameRateGet", MixerVideoFormatFrameRateGet},
    {"MixerVideoFormatAspectRatioGet", MixerVideoFormatAspectRatioGet},
    {"MixerVideoFormatAspectRatioXGet", MixerVideoFormatAspectRatioXGet},
    {"MixerVideoFormatAspectRatioYGet", MixerVideoFormatAspectRatioYGet},
    {"MixerVideoFormatInterlaceGet", MixerVideoFormatInterlaceGet},
    {"MixerVideoFormatPropsGet", MixerVideoFormatPropsGet},
    {"MixerAudioFormatGetList", MixerAudioFormatGetList},
    {"MixerAudioFormatGetListCount", MixerAudioFormatGetListCount},
    {"MixerAudioFormatSet", MixerAudioFormatSet},
    {"MixerAudioFormatGet", MixerAudioFormatGet},
    {"MixerBackgroundSet", MixerBackgroundSet},
    {"MixerLayerAddFile", MixerLayerAddFile},
    {"MixerLayerReplaceFile", MixerLayerReplaceFile},
    {"MixerLayerPlayFile", MixerLayerPlayFile},
    {"MixerLayerStopFile", MixerLayerStopFile},
    {"MixerLayerAddPlaylist", MixerLayerAddPlaylist},
    {"MixerLayerAddPlaylistByLink", MixerLayerAddPlaylistByLink},
    {"MixerLayerReplacePlaylist", MixerLayerReplacePlaylist},
    {"MixerLayerAddLive", MixerLayerAddLive},
    {"MixerLayerAddMixer", MixerLayerAddMixer},
    {"MixerStreamGet", MixerStreamGet},
    {"MixerLayerDelete", MixerLayerDelete},
    {"MixerLayerExists", MixerLayerExists},
    {"MixerLayerShow", MixerLayerShow},
    {"MixerLayerHide", MixerLayerHide},
    {"MixerLayerVisible", MixerLayerVisible},
    {"MixerLayerSetPosition", MixerLayerSetPosition},
    {"MixerLayerSetSize", MixerLayerSetSize},
    {"MixerLayerSetCrop", MixerLayerSetCrop},
    {"MixerLayerGetSize", MixerLayerGetSize},
    {"MixerLayerSetAlpha", MixerLayerSetAlpha},
    {"MixerLayerSetBorder", MixerLayerSetBorder},
    {"MixerLayerPropSet", MixerLayerPropSet},
    {"MixerLayerPropGet", MixerLayerPropGet},
    {"MixerSceneClear", MixerSceneClear},
};
static_assert(std::size(kMixerCommands) == 59);

}  // namespace

CommandFamily MixerFamily() { return {"Mixer", kMixerCommands, std::size(kMixerCommands)}; }

}  // namespace caldre::host
