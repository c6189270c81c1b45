// The Renderer command family. Renderers: objects of the renderer module that
// play a playlist, mixer, live input or preview out through a device's output
// line. The host addresses devices, lines, keying modes and formats by their
// index in the lists the renderer reports, and starts it on a source. Every
// command logs its request line first; parameters are read before anything
// is touched; results are checked (500 "<Call> failed: ...").
//
// One format list: the list, search, index and set commands all read the
// renderer's conversion slot, so an index a client took from a list names
// the same entry in the command that uses it (the output slot the lists once
// read holds the same entries, but nothing tied the two together).
#include <iterator>
#include <string>

#include <typelib/devices.h>
#include <typelib/objects.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

constexpr ObjectKind kRenderer = ObjectKind::kRenderer;
constexpr eKFormatType kSlot = eKFT_Convert;

int32_t ReadId(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Renderer(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kRenderer, id);
}

void RendererCreate(CommandContext& ctx) { CreateStep(ctx, kRenderer); }
void RendererClose(CommandContext& ctx) { CloseAndWaitStep(ctx, kRenderer); }
void RendererExists(CommandContext& ctx) { ExistsStep(ctx, kRenderer); }
void RendererPropSet(CommandContext& ctx) { PropSetStep(ctx, kRenderer); }
void RendererPropGet(CommandContext& ctx) { PropGetStep(ctx, kRenderer); }

// A start the renderer refuses is a 500; one it accepts and never runs ends
// with 600 "-1" after the 20 state tests.
void RendererStartPlaylist(CommandContext& ctx) { StartAndWaitStep(ctx, kRenderer, ObjectKind::kPlaylist); }
void RendererStartMixer(CommandContext& ctx) { StartAndWaitStep(ctx, kRenderer, ObjectKind::kMixer); }
void RendererStartLive(CommandContext& ctx) { StartAndWaitStep(ctx, kRenderer, ObjectKind::kLive); }
void RendererStartPreview(CommandContext& ctx) { StartAndWaitStep(ctx, kRenderer, ObjectKind::kPreview); }

void RendererIsStarted(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  eKState state = eKS_Closed;
  CheckResult(Renderer<IKObject>(ctx, id)->ObjectStateGet(&state), "ObjectStateGet");
  ctx.request.reply.Set(600, FormatBool(state != eKS_Closed));
}

// --------------------------------------------------------------- devices, lines, keying

void ListOf(CommandContext& ctx, const char* kind) {
  const int32_t id = ReadId(ctx);
  SetListReply(ctx.request.reply, DeviceEntryNames(Renderer<IKDevice>(ctx, id), kind));
}

// Entry "TargetID" of the kind's list chosen by its name; an index outside
// the list chooses the empty name (nothing).
void ChooseByIndex(CommandContext& ctx, const char* kind) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKDevice> device = Renderer<IKDevice>(ctx, id);
  ChooseDevice(device, kind, DeviceEntryName(device, kind, target));
  ctx.request.reply.Set(600);
}

void RendererDeviceGetList(CommandContext& ctx) { ListOf(ctx, "renderer"); }
void RendererDeviceGetListCount(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  ctx.request.reply.Set(600, std::to_string(DeviceEntryCount(Renderer<IKDevice>(ctx, id), "renderer")));
}
void RendererDeviceSet(CommandContext& ctx) { ChooseByIndex(ctx, "renderer"); }
void RendererDeviceGetLineList(CommandContext& ctx) { ListOf(ctx, "renderer::line-out"); }
void RendererDeviceSetLine(CommandContext& ctx) { ChooseByIndex(ctx, "renderer::line-out"); }
void RendererDeviceSetLineName(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR name = BstrFromUtf8(ctx.request.GetParamString("TargetName"));
  ChooseDevice(Renderer<IKDevice>(ctx, id), "renderer::line-out", name);
  ctx.request.reply.Set(600);
}
void RendererDeviceGetKeyingList(CommandContext& ctx) { ListOf(ctx, "renderer::keying"); }
void RendererDeviceSetKeying(CommandContext& ctx) { ChooseByIndex(ctx, "renderer::keying"); }

// --------------------------------------------------------------- formats

void RendererVideoFormatGetList(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  SetListReply(ctx.request.reply, VideoFormatNames(Renderer<IKFormat>(ctx, id), kSlot));
}
void RendererVideoFormatGetListCount(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  ctx.request.reply.Set(600, std::to_string(VideoFormatCount(Renderer<IKFormat>(ctx, id), kSlot)));
}

void RendererVideoFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  const std::string colorSpace = ctx.request.GetParamString("ColorSpace");
  CComPtr<IKFormat> format = Renderer<IKFormat>(ctx, id);
  K_VID_PROPS props{};
  ReadVideoFormat(format, kSlot, target, &props, nullptr);
  ApplyColorSpace(colorSpace, ColorSpaceSet::kEleven, &props.fccType);
  CheckResult(format->FormatVideoSet(kSlot, &props), "FormatVideoSet");
  ctx.request.reply.Set(600);
}

void RendererVideoFormatGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const VideoFilters filters = ReadVideoFilters(ctx.request);
  ctx.request.reply.Set(600, std::to_string(FindVideoFormat(Renderer<IKFormat>(ctx, id), kSlot, filters)));
}

K_VID_PROPS VideoEntry(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  K_VID_PROPS props{};
  ReadVideoFormat(Renderer<IKFormat>(ctx, id), kSlot, target, &props, nullptr);
  return props;
}
void RendererVideoFormatWidthGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoEntry(ctx).nWidth));
}
void RendererVideoFormatHeightGet(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(VideoEntry(ctx).nHeight));
}
void RendererVideoFormatPropsGet(CommandContext& ctx) { ctx.request.reply.Set(600, VideoPropsText(VideoEntry(ctx))); }

void RendererAudioFormatGetList(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  SetListReply(ctx.request.reply, AudioFormatNames(Renderer<IKFormat>(ctx, id), kSlot));
}
void RendererAudioFormatGetListCount(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  ctx.request.reply.Set(600, std::to_string(AudioFormatCount(Renderer<IKFormat>(ctx, id), kSlot)));
}

void RendererAudioFormatSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = Renderer<IKFormat>(ctx, id);
  K_AUD_PROPS props{};
  ReadAudioFormat(format, kSlot, target, &props, nullptr);
  CheckResult(format->FormatAudioSet(kSlot, &props), "FormatAudioSet");
  ctx.request.reply.Set(600);
}

// "crop": the four texts joined with commas, unchanged (pixels, or "%").
void RendererCropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const std::string crop = q.GetParamString("Left") + "," + q.GetParamString("Top") + "," +
                           q.GetParamString("Right") + "," + q.GetParamString("Bottom");
  CheckResult(Renderer<IKProps>(ctx, id)->PropsSet(CComBSTR(u"crop"), BstrFromUtf8(crop)), "PropsSet");
  ctx.request.reply.Set(600);
}

const CommandEntry kRendererCommands[] = {
    {"RendererCreate", RendererCreate},
    {"RendererClose", RendererClose},
    {"RendererExists", RendererExists},
    {"RendererPropSet", RendererPropSet},
    {"RendererPropGet", RendererPropGet},
    {"RendererStartPlaylist", RendererStartPlaylist},
    {"RendererStartMixer", RendererStartMixer},
    {"RendererStartLive", RendererStartLive},
    {"RendererStartPreview", RendererStartPreview},
    {"RendererIsStarted", RendererIsStarted},
    {"RendererDeviceGetList", RendererDeviceGetList},
    {"RendererDeviceGetListCount", RendererDeviceGetListCount},
    {"RendererDeviceSet", RendererDeviceSet},
    {"RendererDeviceGetLineList", RendererDeviceGetLineList},
    {"RendererDeviceSetLine", RendererDeviceSetLine},
    {"RendererDeviceSetLineName", RendererDeviceSetLineName},
    {"RendererDeviceGetKeyingList", RendererDeviceGetKeyingList},
    {"RendererDeviceSetKeying", RendererDeviceSetKeying},
    {"RendererVideoFormatGetList", RendererVideoFormatGetList},
    {"RendererVideoFormatGetListCount", RendererVideoFormatGetListCount},
    {"RendererVideoFormatSet", RendererVideoFormatSet},
    {"RendererVideoFormatGet", RendererVideoFormatGet},
    {"RendererVideoFormatWidthGet", RendererVideoFormatWidthGet},
    {"RendererVideoFormatHeightGet", RendererVideoFormatHeightGet},
    {"RendererVideoFormatPropsGet", RendererVideoFormatPropsGet},
    {"RendererAudioFormatGetList", RendererAudioFormatGetList},
    {"RendererAudioFormatGetListCount", RendererAudioFormatGetListCount},
    {"RendererAudioFormatSet", RendererAudioFormatSet},
    {"RendererCropSet", RendererCropSet},
};
static_assert(std::size(kRendererCommands) == 29);

}  // namespace

CommandFamily RendererFamily() { return {"Renderer", kRendererCommands, std::size(kRendererCommands)}; }

}  // namespace caldre::host
