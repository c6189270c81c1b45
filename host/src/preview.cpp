// The Preview command family. Previews: objects of the preview module that
// show (and sound) a playlist, mixer or live input in a client's window, on a
// full screen or only on an audio device. The host creates them, starts them
// on a source and passes window handles, switches and properties through, on
// the preview's main channel (""). Every command logs its request line
// first; parameters are read before anything is touched; results are checked
// (500 "<Call> failed: ...").
#include <iterator>
#include <string>
#include <vector>

#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

constexpr ObjectKind kPreview = ObjectKind::kPreview;

int32_t ReadId(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> Preview(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kPreview, id);
}

void PreviewCreate(CommandContext& ctx) { CreateStep(ctx, kPreview); }
void PreviewClose(CommandContext& ctx) { CloseAndWaitStep(ctx, kPreview); }
void PreviewPropSet(CommandContext& ctx) { PropSetStep(ctx, kPreview); }
void PreviewPropGet(CommandContext& ctx) { PropGetStep(ctx, kPreview); }
void PreviewExists(CommandContext& ctx) { ExistsStep(ctx, kPreview); }

// ObjectStart on the "TargetID" entry of `source`; the reply comes at once,
// without a look at the preview's state.
void StartOn(CommandContext& ctx, ObjectKind source) {
  const int32_t id = ReadId(ctx);
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKObject> object = Preview<IKObject>(ctx, id);
  CComPtr<IUnknown> from = ctx.server.Tables().GetObject(source, target, "TargetID");
  CheckResult(object->ObjectStart(from), "ObjectStart");
  ctx.request.reply.Set(600);
}
void PreviewStartPlaylist(CommandContext& ctx) { StartOn(ctx, ObjectKind::kPlaylist); }
void PreviewStartMixer(CommandContext& ctx) { StartOn(ctx, ObjectKind::kMixer); }
void PreviewStartLive(CommandContext& ctx) { StartOn(ctx, ObjectKind::kLive); }

void PreviewWindowSet(CommandContext& ctx) { PreviewWindowStep(ctx, kPreview); }
void PreviewEnable(CommandContext& ctx) { PreviewEnableStep(ctx, kPreview); }

void PreviewFullscreen(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const int32_t display = ctx.request.GetParamInteger("TargetID");
  const bool active = ctx.request.GetParamBoolean("Active");
  CheckResult(Preview<IKPreview>(ctx, id)->PreviewFullScreen(CComBSTR(u""), active ? 1 : 0, display),
              "PreviewFullScreen");
  ctx.request.reply.Set(600);
}

void PreviewCursor(CommandContext& ctx) { PreviewCursorStep(ctx, kPreview); }

void SetProperty(CommandContext& ctx, int32_t id, const char* name, const std::string& value) {
  CheckResult(Preview<IKProps>(ctx, id)->PropsSet(BstrFromUtf8(name), BstrFromUtf8(value)), "PropsSet");
  ctx.request.reply.Set(600);
}

CComBSTR GetProperty(CommandContext& ctx, int32_t id, const char* name) {
  CComBSTR value;
  CheckResult(Preview<IKProps>(ctx, id)->PropsGet(BstrFromUtf8(name), &value), "PropsGet");
  return value;
}

void PreviewCropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  const EngineRequest& q = ctx.request;
  const std::string crop = PreviewCropText(q.GetParamDecimal("Left"), q.GetParamDecimal("Top"),
                                           q.GetParamDecimal("Right"), q.GetParamDecimal("Bottom"));
  SetProperty(ctx, id, "preview.crop", crop);
}

std::vector<std::string> AudioDevices(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  return DeviceListNames(Utf8FromBstr(GetProperty(ctx, id, "audio_renderer.list")));
}
void PreviewAudioDeviceGetList(CommandContext& ctx) { SetListReply(ctx.request.reply, AudioDevices(ctx)); }
void PreviewAudioDeviceGetListCount(CommandContext& ctx) {
  ctx.request.reply.Set(600, std::to_string(AudioDevices(ctx).size()));
}

void PreviewAudioDeviceSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  SetProperty(ctx, id, "audio_renderer", ctx.request.GetParamString("TargetIdent"));
}

void PreviewAudioDeviceGet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  SetWideReply(ctx.request.reply, 600, GetProperty(ctx, id, "audio_renderer"));
}

const CommandEntry kPreviewCommands[] = {
    {"PreviewCreate", PreviewCreate},
    {"PreviewClose", PreviewClose},
    {"PreviewPropSet", PreviewPropSet},
    {"PreviewPropGet", PreviewPropGet},
    {"PreviewExists", PreviewExists},
    {"PreviewStartPlaylist", PreviewStartPlaylist},
    {"PreviewStartMixer", PreviewStartMixer},
    {"PreviewStartLive", PreviewStartLive},
    {"PreviewWindowSet", PreviewWindowSet},
    {"PreviewEnable", PreviewEnable},
    {"PreviewFullscreen", PreviewFullscreen},
    {"PreviewCursor", PreviewCursor},
    {"PreviewCropSet", PreviewCropSet},
    {"PreviewAudioDeviceGetList", PreviewAudioDeviceGetList},
    {"PreviewAudioDeviceGetListCount", PreviewAudioDeviceGetListCount},
    {"PreviewAudioDeviceSet", PreviewAudioDeviceSet},
    {"PreviewAudioDeviceGet", PreviewAudioDeviceGet},
};
static_assert(std::size(kPreviewCommands) == 17);

}  // namespace

CommandFamily PreviewFamily() { return {"Preview", kPreviewCommands, std::size(kPreviewCommands)}; }

}  // namespace caldre::host
