// The Live command family. Live inputs: objects of the live module that bring
// a card input, a window or the screen into the engine as a source. The
// commands create, start and poll them, choose their video device, input
// line and audio sources by the lists they report, choose their input
// formats, crop them, drive their preview and read and set their audio.
// Every command but LiveStateGet and LiveAudioOutputGet logs its request
// line first; parameters are read before anything is touched; results are
// checked (500 "<Call> failed: ..."), except in the two polls, where one
// live input that cannot answer reads as the error state or as no levels.
#include <iterator>
#include <string>
#include <vector>

#include <typelib/devices.h>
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

constexpr ObjectKind kLive = ObjectKind::kLive;
constexpr eKFormatType kSlot = eKFT_Input;

int32_t ReadId(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Live(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kLive, id);
}

// The "IDs" of a poll; every one is checked before any live input is asked,
// so an ID outside the table refuses the whole request (its 500 text).
std::vector<int32_t> PolledIds(CommandContext& ctx) {
  const std::vector<int32_t> ids = ParseIdList(ctx.request.GetParamString("IDs"));
  for (int32_t id : ids)
    if (!ctx.server.Tables().Exists(kLive, id)) ctx.server.Tables().GetObject(kLive, id);  // raises its text
  return ids;
}

// --------------------------------------------------------------- object and state

void LiveCreate(CommandContext& ctx) { CreateStep(ctx, kLive); }

void LiveClose(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Live<IKObject>(ctx, id)->ObjectClose(), "ObjectClose");
  ctx.server.Wait(100ms);
  ctx.request.reply.Set(600);
}

void LiveExists(CommandContext& ctx) { ExistsStep(ctx, kLive); }
void LivePropSet(CommandContext& ctx) { PropSetStep(ctx, kLive); }
void LivePropGet(CommandContext& ctx) { PropGetStep(ctx, kLive); }

// Opens the chosen line (no source object); a live input without a line
// refuses, which is a 500.
void LiveStart(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(Live<IKObject>(ctx, id)->ObjectStart(nullptr), "ObjectStart");
  ctx.server.Wait(200ms);
  ctx.request.reply.Set(600);
}

// " State<ID>=<state>" for each of "IDs", the state as an unsigned 32-bit
// number (the error state reads 4294967295, as does one that cannot answer).
void LiveStateGet(CommandContext& ctx) {
  const std::vector<int32_t> ids = PolledIds(ctx);
  std::string text;
  for (int32_t id : ids) {
    CComPtr<IKObject> object = QueryOrNull<IKObject>(PolledObject(ctx, kLive, id));
    eKState state = eKS_Error;
    if (!object || FAILED(object->ObjectStateGet(&state))) state = eKS_Error;
    text += " State" + std::to_string(id) + "=" + std::to_string(static_cast<uint32_t>(state));
  }
  ctx.request.reply.Set(600, text);
}

// --------------------------------------------------------------- devices

void ListOf(CommandContext& ctx, const char* kind) {
  const int32_t id = ReadId(ctx);
  SetListReply(ctx.request.reply, DeviceEntryNames(Live<IKDevice>(ctx, id), kind));
}

void CountOf(CommandContext& ctx, const char* kind) {
  const int32_t id = ReadId(ctx);
  ctx.request.reply.Set(600, std::to_string(DeviceEntryCount(Live<IKDevice>(ctx, id), kind)));
}

// Entry "TargetID" of the kind chosen by its name; an index outside the list
// passes the empty name.
void ChooseByIndex(CommandContext& ctx, const char* kind) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKDevice> device = Live<IKDevice>(ctx, id);
  ChooseDevice(device, kind, DeviceEntryName(device, kind, target));
  ctx.request.reply.Set(600);
}

void LiveVideoDeviceGetList(CommandContext& ctx) { ListOf(ctx, "video"); }
void LiveVideoDeviceGetListCount(CommandContext& ctx) { CountOf(ctx, "video"); }

// A negative TargetID (absent too) chooses "<None>".
void LiveVideoDeviceSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKDevice> device = Live<IKDevice>(ctx, id);
  ChooseDevice(device, "video", target < 0 ? CComBSTR(u"<None>") : DeviceEntryName(device, "video", target));
  ctx.request.reply.Set(600);
}

void LiveVideoDeviceGetLineList(CommandContext& ctx) { ListOf(ctx, "video::line-in"); }
void LiveVideoDeviceGetLineListCount(CommandContext& ctx) { CountOf(ctx, "video::line-in"); }
void LiveVideoDeviceSetLine(CommandContext& ctx) { ChooseByIndex(ctx, "video::line-in"); }
void LiveAudioDeviceGetList(CommandContext& ctx) { ListOf(ctx, "ext_audio"); }
void LiveAudioDeviceGetListCount(CommandContext& ctx) { CountOf(ctx, "ext_audio"); }

// "audio" := its entry 1 with NoAudio, else 0; then "ext_audio" := entry
// "TargetID" (the empty name outside the list). Both every time.
void LiveAudioDeviceSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const bool noAudio = ctx.request.GetParamBoolean("NoAudio");
  CComPtr<IKDevice> device = Live<IKDevice>(ctx, id);
  ChooseDevice(device, "audio", DeviceEntryName(device, "audio", noAudio ? 1 : 0));
  ChooseDevice(device, "ext_audio", DeviceEntryName(device, "ext_audio", target));
  ctx.request.reply.Set(600);
}

void LiveAudioDeviceGetLineList(CommandContext& ctx) { ListOf(ctx, "audio::line-in"); }
void LiveAudioDeviceGetLineListCount(CommandContext& ctx) { CountOf(ctx, "audio::line-in"); }
void LiveAudioDeviceSetLine(CommandContext& ctx) { ChooseByIndex(ctx, "audio::line-in"); }

// --------------------------------------------------------------- formats (the input slot)

CComPtr<IKFormat> Formats(CommandContext& ctx) { return Live<IKFormat>(ctx, ReadId(ctx)); }

void LiveVideoFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, VideoFormatNames(Formats(ctx), kSlot));
}
void LiveVideoFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoFormatCount(Formats(ctx), kSlot)));
}

void LiveVideoFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Live<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, kSlot, target, &props, nullptr);
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

void LiveVideoFormatGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const VideoFilters filters = ReadVideoFilters(ctx.request);
  ctx.request.reply.Set(600, std::to_string(FindVideoFormat(Live<IKFormat>(ctx, id), kSlot, filters)));
}

void Field(CommandContext& ctx, FormatField field) { FormatFieldStep(ctx, kLive, kSlot, field); }
void LiveVideoFormatWidthGet(CommandContext& ctx) { Field(ctx, FormatField::kWidth); }
void LiveVideoFormatHeightGet(CommandContext& ctx) { Field(ctx, FormatField::kHeight); }
void LiveVideoFormatFrameRateGet(CommandContext& ctx) { Field(ctx, FormatField::kFrameRate); }
void LiveVideoFormatAspectRatioGet(CommandContext& ctx) { Field(ctx, FormatField::kAspectRatio); }
void LiveVideoFormatAspectRatioXGet(CommandContext& ctx) { Field(ctx, FormatField::kAspectX); }
void LiveVideoFormatAspectRatioYGet(CommandContext& ctx) { Field(ctx, FormatField::kAspectY); }
void LiveVideoFormatInterlaceGet(CommandContext& ctx) { Field(ctx, FormatField::kInterlace); }

// TargetID 0 or below (absent too): the current format; 1 and above: that
// entry of the list.
void LiveVideoFormatPropsGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Live<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  if (target <= 0) {
    INT index = -1;
    CComBSTR name;
    CheckResult(format->FormatVideoGet(kSlot, &props, &index, &name), "FormatVideoGet");
  } else {
    ReadVideoFormat(format, kSlot, target, &props, nullptr);
  }
  ctx.request.reply.Set(600, VideoPropsText(props));
}

void LiveAudioFormatGetList(CommandContext& ctx) {
  SetListReply(ctx.request.reply, AudioFormatNames(Formats(ctx), kSlot));
}
void LiveAudioFormatGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioFormatCount(Formats(ctx), kSlot)));
}

void LiveAudioFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Live<IKFormat>(ctx, id);
  K_AUD_PROPS props{};
  ReadAudioFormat(format, kSlot, target, &props, nullptr);
  CheckResult(format->FormatAudioSet(kSlot, &props), "FormatAudioSet");
  ctx.request.reply.Set(600);
}

void LiveAudioFormatGet(CommandContext& ctx) {
  CComPtr<IKFormat> format = Formats(ctx);
  K_AUD_PROPS props{};
  INT index = -1;
  CComBSTR name;
  CheckResult(format->FormatAudioGet(kSlot, &props, &index, &name), "FormatAudioGet");
  ctx.request.reply.Set(600, std::to_string(index));
}

void LiveAudioFormatChannelsGet(CommandContext& ctx) { Field(ctx, FormatField::kChannels); }
void LiveAudioFormatSamplesPerSecGet(CommandContext& ctx) { Field(ctx, FormatField::kSamplesPerSec); }
void LiveAudioFormatBitsPerSampleGet(CommandContext& ctx) { Field(ctx, FormatField::kBitsPerSample); }

// --------------------------------------------------------------- crop, preview, audio

// "object::crop": the four texts joined with commas, unchanged.
void LiveCropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const std::string crop = q.GetParamString("Left") + "," + q.GetParamString("Top") + "," +
                           q.GetParamString("Right") + "," + q.GetParamString("Bottom");
  CheckResult(Live<IKProps>(ctx, id)->PropsSet(CComBSTR(u"object::crop"), BstrFromUtf8(crop)), "PropsSet");
  ctx.request.reply.Set(600);
}

void LivePreviewWindowSet(CommandContext& ctx) { PreviewWindowStep(ctx, kLive); }
void LivePreviewEnable(CommandContext& ctx) { PreviewEnableStep(ctx, kLive); }
void LivePreviewCursor(CommandContext& ctx) { PreviewCursorStep(ctx, kLive); }

// The levels of each of "IDs" from its current frame (no frame, or one that
// cannot be read: the -120 texts); the gains of the first audio track.
void LiveAudioOutputGet(CommandContext& ctx) { AudioOutputGetStep(ctx, kLive); }
void LiveAudioOutputSet(CommandContext& ctx) { AudioOutputSetStep(ctx, kLive); }

const CommandEntry kLiveCommands[] = {
    {"LiveCreate", LiveCreate},
    {"LiveClose", LiveClose},
    {"LiveExists", LiveExists},
    {"LivePropSet", LivePropSet},
    {"LivePropGet", LivePropGet},
    {"LiveStart", LiveStart},
    {"LiveStateGet", LiveStateGet},
    {"LiveVideoDeviceGetList", LiveVideoDeviceGetList},
    {"LiveVideoDeviceGetListCount", LiveVideoDeviceGetListCount},
    {"LiveVideoDeviceSet", LiveVideoDeviceSet},
    {"LiveVideoDeviceGetLineList", LiveVideoDeviceGetLineList},
    {"LiveVideoDeviceGetLineListCount", LiveVideoDeviceGetLineListCount},
    {"LiveVideoDeviceSetLine", LiveVideoDeviceSetLine},
    {"LiveAudioDeviceGetList", LiveAudioDeviceGetList},
    {"LiveAudioDeviceGetListCount", LiveAudioDeviceGetListCount},
    {"LiveAudioDeviceSet", LiveAudioDeviceSet},
    {"LiveAudioDeviceGetLineList", LiveAudioDeviceGetLineList},
    {"LiveAudioDeviceGetLineListCount", LiveAudioDeviceGetLineListCount},
    {"LiveAudioDeviceSetLine", LiveAudioDeviceSetLine},
    {"LiveVideoFormatGetList", LiveVideoFormatGetList},
    {"LiveVideoFormatGetListCount", LiveVideoFormatGetListCount},
    {"LiveVideoFormatSet", LiveVideoFormatSet},
    {"LiveVideoFormatGet", LiveVideoFormatGet},
    {"LiveVideoFormatWidthGet", LiveVideoFormatWidthGet},
    {"LiveVideoFormatHeightGet", LiveVideoFormatHeightGet},
    {"LiveVideoFormatFrameRateGet", LiveVideoFormatFrameRateGet},
    {"LiveVideoFormatAspectRatioGet", LiveVideoFormatAspectRatioGet},
    {"LiveVideoFormatAspectRatioXGet", LiveVideoFormatAspectRatioXGet},
    {"LiveVideoFormatAspectRatioYGet", LiveVideoFormatAspectRatioYGet},
    {"LiveVideoFormatInterlaceGet", LiveVideoFormatInterlaceGet},
    {"LiveVideoFormatPropsGet", LiveVideoFormatPropsGet},
    {"LiveAudioFormatGetList", LiveAudioFormatGetList},
    {"LiveAudioFormatGetListCount", LiveAudioFormatGetListCount},
    {"LiveAudioFormatSet", LiveAudioFormatSet},
    {"LiveAudioFormatGet", LiveAudioFormatGet},
    {"LiveAudioFormatChannelsGet", LiveAudioFormatChannelsGet},
    {"LiveAudioFormatSamplesPerSecGet", LiveAudioFormatSamplesPerSecGet},
    {"LiveAudioFormatBitsPerSampleGet", LiveAudioFormatBitsPerSampleGet},
    {"LiveCropSet", LiveCropSet},
    {"LivePreviewWindowSet", LivePreviewWindowSet},
    {"LivePreviewEnable", LivePreviewEnable},
    {"LivePreviewCursor", LivePreviewCursor},
    {"LiveAudioOutputGet", LiveAudioOutputGet},
    {"LiveAudioOutputSet", LiveAudioOutputSet},
};
static_assert(std::size(kLiveCommands) == 44);

}  // namespace

CommandFamily LiveFamily() { return {"Live", kLiveCommands, std::size(kLiveCommands)}; }

}  // namespace caldre::host
