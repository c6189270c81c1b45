#include "object_steps.h"

#include <objbase.h>
#include <oleauto.h>

#include <string>

#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "event_sinks.h"
#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"

namespace caldre::host {

namespace {

using namespace std::chrono_literals;

// The calling thread in COM for the creation and the extras, and out again.
class ComForCreation {
 public:
  ComForCreation() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComForCreation() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComForCreation(const ComForCreation&) = delete;
  ComForCreation& operator=(const ComForCreation&) = delete;

 private:
  HRESULT hr_;
};

CComPtr<IUnknown> CreateAs(const CLSID& classId, REFIID iid) {
  CComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, iid,
                                reinterpret_cast<void**>(&object));
  if (FAILED(hr) || !object) throw EngineError(CreationErrorText(FAILED(hr) ? hr : E_POINTER, classId));
  return object;
}

template <class I>
CComPtr<I> CastMade(IUnknown* object) {
  CComPtr<I> out;
  if (!object || FAILED(object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out))) || !out)
    throw EngineError("Interface not supported");
  return out;
}

// The kind's extras between creation and leaving COM, in the designed order.
void MakeKind(ObjectKind kind, int32_t id, const std::string& playlistName, const std::shared_ptr<ObjectTables>& tables,
              MadeObjects& made) {
  const ObjectKindInfo& info = KindInfo(kind);
  made.object = CreateAs(*info.classId, *info.storedAs);
  switch (kind) {
    case ObjectKind::kPlaylist: {
      CComPtr<IKObject> playlist = CastMade<IKObject>(made.object);
      CheckResult(playlist->ObjectNameSet(BstrFromUtf8(playlistName)), "ObjectNameSet");
      made.file = CreateAs(CLSID_KFile, __uuidof(IKFile));
      made.sink = MakeEventSink(kind, tables);
      CheckResult(playlist->ObjectCallbackSet(made.sink, id), "ObjectCallbackSet");
      break;
    }
    case ObjectKind::kMixer: {
      CComPtr<IKObject> mixer = CastMade<IKObject>(made.object);
      CheckResult(mixer->ObjectStart(nullptr), "ObjectStart");
      made.sink = MakeEventSink(kind, tables);
      CheckResult(mixer->ObjectCallbackSet(made.sink, id), "ObjectCallbackSet");
      break;
    }
    case ObjectKind::kWriter: {
      made.sink = MakeEventSink(kind, tables);
      CheckResult(CastMade<IKObject>(made.object)->ObjectCallbackSet(made.sink, id), "ObjectCallbackSet");
      break;
    }
    default:
      break;
  }
}

// What a failed creation made is closed and let go; the object holds the sink
// through its callback registration until it goes.
void Discard(MadeObjects& made) noexcept {
  CloseObjectQuietly(made.object);
  CloseObjectQuietly(made.file);
  made.object.Release();
  made.file.Release();
  made.sink.Release();
}

}  // namespace

void SetWideReply(Reply& reply, int code, CComBSTR&& text) {
  BSTR owned = text.Detach();
  std::u16string_view view(owned ? owned : u"", SysStringLen(owned));
  reply.SetWide(code, view, std::shared_ptr<const void>(owned, [](const void* b) { SysFreeString(static_cast<BSTR>(const_cast<void*>(b))); }));
}

void CreateStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  // Read before the tables grow: a request refused here changes no table.
  std::string name;
  if (kind == ObjectKind::kPlaylist) name = req.GetParamString("Ident");

  const std::shared_ptr<ObjectTables>& tables = ctx.server.SharedTables();
  const int32_t id = tables->Grow(kind);
  if (kind == ObjectKind::kPlaylist && name.empty()) name = "engine-playlist-" + std::to_string(id);

  MadeObjects made;
  try {
    ComForCreation com;
    MakeKind(kind, id, name, tables, made);
  } catch (...) {
    tables->MarkFailed(kind, id);
    Discard(made);
    throw;
  }
  // Everything is stored at once, so no request ever sees half an object.
  if (!tables->Store(kind, id, made)) {
    // Shut-down began meanwhile: the object is let go, not stored.
    made.object.Release();
    made.file.Release();
    made.sink.Release();
    throw EngineError("The engine is closing");
  }
  ctx.server.Wait(100ms);
  ctx.server.AddClientObject(req, id);
  req.reply.Set(600, std::to_string(id));
}

void CloseAndWaitStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  CComPtr<IKObject> object = ctx.server.Tables().Get<IKObject>(kind, id);
  CheckResult(object->ObjectClose(), "ObjectClose");
  for (int test = 0; test < 20; ++test) {
    eKState state = eKS_Error;
    CheckResult(object->ObjectStateGet(&state), "ObjectStateGet");
    if (state == eKS_Closed) {
      ctx.server.Wait(500ms);
      req.reply.Set(600);
      return;
    }
    ctx.server.Wait(200ms);
  }
  req.reply.Set(600, FormatBool(true));
}

void StartAndWaitStep(CommandContext& ctx, ObjectKind kind, ObjectKind sourceKind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  const int32_t target = req.GetParamInteger("TargetID");
  CComPtr<IKObject> object = ctx.server.Tables().Get<IKObject>(kind, id);
  CComPtr<IUnknown> source = ctx.server.Tables().GetObject(sourceKind, target, "TargetID");
  CheckResult(object->ObjectStart(source), "ObjectStart");
  for (int test = 0; test < 20; ++test) {
    eKState state = eKS_Closed;
    CheckResult(object->ObjectStateGet(&state), "ObjectStateGet");
    if (state == eKS_Error) break;  // the start failed: no use waiting
    if (state != eKS_Closed) {
      req.reply.Set(600);
      return;
    }
    ctx.server.Wait(200ms);
  }
  req.reply.Set(600, FormatBool(true));
}

void ExistsStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  req.reply.Set(600, FormatBool(ctx.server.Tables().Exists(kind, id)));
}

void PropSetStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  CComBSTR key = BstrFromUtf8(req.GetParamString("Key"));
  CComBSTR value = BstrFromUtf8(req.GetParamString("Value"));
  CComPtr<IKProps> props = ctx.server.Tables().Get<IKProps>(kind, id);
  CheckResult(props->PropsSet(key, value), "PropsSet");
  req.reply.Set(600);
}

void PropGetStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  CComBSTR key = BstrFromUtf8(req.GetParamString("Key"));
  CComPtr<IKProps> props = ctx.server.Tables().Get<IKProps>(kind, id);
  CComBSTR value;
  CheckResult(props->PropsGet(key, &value), "PropsGet");
  SetWideReply(req.reply, 600, std::move(value));
}

void PluginAttachStep(CommandContext& ctx, ObjectKind pluginKind, ObjectKind targetKind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  const int32_t target = req.GetParamInteger("TargetID");
  CComPtr<IUnknown> plugin = ctx.server.Tables().GetObject(pluginKind, id);
  CComPtr<IKPlugins> chain = ctx.server.Tables().Get<IKPlugins>(targetKind, target, "TargetID");
  CheckResult(chain->PluginsAdd(plugin, 0), "PluginsAdd");
  ctx.server.Wait(200ms);
  req.reply.Set(600);
}

void PreviewWindowStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  const int32_t window = req.GetParamInteger("Window");
  SetPreviewWindow(ctx.server.Tables().Get<IKPreview>(kind, id), window);
  req.reply.Set(600);
}

void PreviewEnableStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  const int32_t audio = req.GetParamInteger("Audio");
  const int32_t video = req.GetParamInteger("Video");
  EnablePreview(ctx.server.Tables().Get<IKPreview>(kind, id), audio, video);
  req.reply.Set(600);
}

void PreviewCursorStep(CommandContext& ctx, ObjectKind kind) {
  EngineRequest& req = ctx.request;
  LogMessage(req.GetRequestLine());
  const int32_t id = req.GetParamInteger("ID");
  const bool active = req.GetParamBoolean("Active");
  SetPreviewCursor(ctx.server.Tables().Get<IKPreview>(kind, id), active);
  req.reply.Set(600);
}

CComPtr<IUnknown> PolledObject(CommandContext& ctx, ObjectKind kind, int32_t id) {
  if (!ctx.server.Tables().Exists(kind, id)) ctx.server.Tables().GetObject(kind, id);  // raises its text
  try {
    return ctx.server.Tables().GetObject(kind, id);
  } catch (const EngineError&) {
    return nullptr;
  }
}

std::string PolledLevelsText(CommandContext& ctx, ObjectKind kind, const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) {
    CComPtr<IKObject> object = QueryOrNull<IKObject>(PolledObject(ctx, kind, id));
    CComPtr<IKFrame> frame;
    if (object) object->ObjectFrameGet(&frame, CComBSTR(u""));
    K_AV_PROPS props{};
    const bool levels = frame && SUCCEEDED(frame->FrameAVPropsGet(&props));
    text += LevelsText(id, levels ? &props.ancData.audOutput : nullptr);
  }
  FinishLevelsText(text);
  return text;
}

CComPtr<IKAudioTrack> FirstAudioTrack(IKAudio* audio) {
  INT tracks = 0;
  CheckResult(audio->AudioTracksGetCount(&tracks), "AudioTracksGetCount");
  if (tracks <= 0) return nullptr;
  CComBSTR description;
  CComPtr<IKAudioTrack> track;
  CheckResult(audio->AudioTrackGetByIndex(0, &description, &track), "AudioTrackGetByIndex");
  if (!track) throw EngineError("Interface not supported");
  return track;
}

void AudioOutputGetStep(CommandContext& ctx, ObjectKind kind) {
  const std::vector<int32_t> ids = ParseIdList(ctx.request.GetParamString("IDs"));
  for (int32_t id : ids)
    if (!ctx.server.Tables().Exists(kind, id)) ctx.server.Tables().GetObject(kind, id);  // raises its text
  ctx.request.reply.Set(600, PolledLevelsText(ctx, kind, ids));
}

void AudioOutputSetStep(CommandContext& ctx, ObjectKind kind) {
  LogMessage(ctx.request.GetRequestLine());
  const int32_t id = ctx.request.GetParamInteger("ID");
  const double out0 = ctx.request.GetParamFloat("Out0");
  const double out1 = ctx.request.GetParamFloat("Out1");
  if (CComPtr<IKAudioTrack> track = FirstAudioTrack(ctx.server.Tables().Get<IKAudio>(kind, id))) {
    CheckResult(track->TrackGainSet(0, out0, 0), "TrackGainSet");
    CheckResult(track->TrackGainSet(1, out1, 0), "TrackGainSet");
  }
  ctx.request.reply.Set(600);
}

void FormatFieldStep(CommandContext& ctx, ObjectKind kind, eKFormatType slot, FormatField field) {
  LogMessage(ctx.request.GetRequestLine());
  const int32_t id = ctx.request.GetParamInteger("ID");
  const int32_t target = ctx.request.GetParamInteger("TargetID");
  CComPtr<IKFormat> format = ctx.server.Tables().Get<IKFormat>(kind, id);
  std::string text;
  if (field >= FormatField::kChannels) {
    K_AUD_PROPS a{};
    ReadAudioFormat(format, slot, target, &a, nullptr);
    text = std::to_string(field == FormatField::kChannels        ? a.nChannels
                          : field == FormatField::kSamplesPerSec ? a.nSamplesPerSec
                                                                 : a.nBitsPerSample);
  } else {
    K_VID_PROPS v{};
    ReadVideoFormat(format, slot, target, &v, nullptr);
    switch (field) {
      case FormatField::kWidth: text = std::to_string(v.nWidth); break;
      case FormatField::kHeight: text = std::to_string(v.nHeight); break;
      case FormatField::kFrameRate: text = FormatFloat(v.dblRate); break;
      case FormatField::kAspectRatio:
        text = FormatFloat(v.nAspectX > 0 && v.nAspectY > 0 ? static_cast<double>(v.nAspectX) / v.nAspectY
                                                            : 16.0 / 9.0);
        break;
      case FormatField::kAspectX: text = std::to_string(v.nAspectX); break;
      case FormatField::kAspectY: text = std::to_string(v.nAspectY); break;
      case FormatField::kInterlace: text = std::to_string(static_cast<uint32_t>(v.eInterlace)); break;
      default: text = VideoPropsText(v); break;
    }
  }
  ctx.request.reply.Set(600, text);
}

}  // namespace caldre::host
