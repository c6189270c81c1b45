// The OverlayHTML command family: web pages over the video of a playlist or a
// mixer. The overlay is the HTML page overlay module's object, held in its
// table as IKXBrowser; the host only forwards to it. Placement and visibility
// are overlay properties ("dst.x", "dst.y", "dst.w", "dst.h", "dst.alpha")
// whose texts pass unchanged; pages, HTML and scripts go to its browser
// operations. Every command but OverlayHTMLCall logs its request line first;
// every result the overlay answers is checked (a failure is a 500, never a
// 600 that reports success).
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include <typelib/browser.h>
#include <typelib/objects.h>

#include "family_helpers.h"
#include "logger.h"
#include "object_steps.h"

namespace caldre::host {

namespace {

constexpr ObjectKind kOverlay = ObjectKind::kOverlayHTML;

// What a command reads before it touches the overlay: a request refused by
// its parameters (a bad escape) changes nothing.
int32_t LoggedId(CommandContext& ctx) {
  LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

CComPtr<IKXBrowser> Browser(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<IKXBrowser>(kOverlay, id);
}

// PropsSet of each pair in turn, the overlay cast to IKProps for each.
void SetOverlayProps(CommandContext& ctx, int32_t id,
                     std::initializer_list<std::pair<const char*, std::string>> pairs) {
  for (const auto& [name, value] : pairs) {
    CComPtr<IKProps> props = ctx.server.Tables().Get<IKProps>(kOverlay, id);
    CheckResult(props->PropsSet(CComBSTR(name), BstrFromUtf8(value)), "PropsSet");
  }
  ctx.request.reply.Set(600);
}

// A command that passes one text parameter to one browser operation.
template <HRESULT (STDMETHODCALLTYPE IKXBrowser::*Operation)(BSTR)>
void ForwardText(CommandContext& ctx, const char* param, const char* operation) {
  const int32_t id = LoggedId(ctx);
  CComBSTR text = BstrFromUtf8(ctx.request.GetParamString(param));
  CheckResult((Browser(ctx, id)->*Operation)(text), operation);
  ctx.request.reply.Set(600);
}

void RunScript(CommandContext& ctx, int32_t id, const std::string& script) {
  CComBSTR text = BstrFromUtf8(script);
  CheckResult(Browser(ctx, id)->BrowserJavascriptExecute(text), "BrowserJavascriptExecute");
  ctx.request.reply.Set(600);
}

void OverlayHTMLCreate(CommandContext& ctx) { CreateStep(ctx, kOverlay); }

// The overlay has no IKObject: it closes through IKXObject's KXClose (which
// closes its page). The entry stays, like every closed object's.
void OverlayHTMLClose(CommandContext& ctx) {
  const int32_t id = LoggedId(ctx);
  CComPtr<IKXObject> overlay = ctx.server.Tables().Get<IKXObject>(kOverlay, id);
  CheckResult(overlay->KXClose(), "KXClose");
  ctx.request.reply.Set(600);
}

void OverlayHTMLPropSet(CommandContext& ctx) { PropSetStep(ctx, kOverlay); }
void OverlayHTMLPropGet(CommandContext& ctx) { PropGetStep(ctx, kOverlay); }
void OverlayHTMLStartPlaylist(CommandContext& ctx) { PluginAttachStep(ctx, kOverlay, ObjectKind::kPlaylist); }
void OverlayHTMLStartMixer(CommandContext& ctx) { PluginAttachStep(ctx, kOverlay, ObjectKind::kMixer); }

void OverlayHTMLItemLoad(CommandContext& ctx) {
  ForwardText<&IKXBrowser::BrowserPageLoad>(ctx, "Item", "BrowserPageLoad");
}
void OverlayHTMLItemSet(CommandContext& ctx) {
  ForwardText<&IKXBrowser::BrowserHtmlDisplay>(ctx, "Item", "BrowserHtmlDisplay");
}

// Hides the page and closes it.
void OverlayHTMLItemDelete(CommandContext& ctx) {
  const int32_t id = LoggedId(ctx);
  SetOverlayProps(ctx, id, {{"dst.alpha", "0"}});
  CheckResult(Browser(ctx, id)->BrowserClose(), "BrowserClose");
}

void OverlayHTMLShow(CommandContext& ctx) { SetOverlayProps(ctx, LoggedId(ctx), {{"dst.alpha", "100%"}}); }
void OverlayHTMLHide(CommandContext& ctx) { SetOverlayProps(ctx, LoggedId(ctx), {{"dst.alpha", "0"}}); }

void OverlayHTMLSetPosition(CommandContext& ctx) {
  const int32_t id = LoggedId(ctx);
  std::string x = ctx.request.GetParamString("PosX");
  std::string y = ctx.request.GetParamString("PosY");
  SetOverlayProps(ctx, id, {{"dst.x", std::move(x)}, {"dst.y", std::move(y)}});
}

void OverlayHTMLSetSize(CommandContext& ctx) {
  const int32_t id = LoggedId(ctx);
  std::string w = ctx.request.GetParamString("SizeX");
  std::string h = ctx.request.GetParamString("SizeY");
  SetOverlayProps(ctx, id, {{"dst.w", std::move(w)}, {"dst.h", std::move(h)}});
}

// Runs script text in the page; an empty Call does nothing. Not logged: a
// page may be driven many times a second.
void OverlayHTMLCall(CommandContext& ctx) {
  const int32_t id = ctx.request.GetParamInteger("ID");
  const std::string call = ctx.request.GetParamString("Call");
  if (call.empty()) {
    ctx.request.reply.Set(600);
    return;
  }
  RunScript(ctx, id, call);
}

// Runs the Call with every "%60" replaced by the Item (a file name), the
// Item escaped as a script string's text (CallFileScript). Without Call or
// Item nothing is called.
void OverlayHTMLCallFile(CommandContext& ctx) {
  const int32_t id = LoggedId(ctx);
  const std::string call = ctx.request.GetParamString("Call");
  const std::string item = ctx.request.GetParamString("Item");
  if (call.empty() || item.empty()) {
    ctx.request.reply.Set(600);
    ctx.ended = true;
    return;
  }
  RunScript(ctx, id, CallFileScript(call, item));
}

const CommandEntry kOverlayHTMLCommands[] = {
    {"OverlayHTMLCreate", OverlayHTMLCreate},
    {"OverlayHTMLClose", OverlayHTMLClose},
    {"OverlayHTMLPropSet", OverlayHTMLPropSet},
    {"OverlayHTMLPropGet", OverlayHTMLPropGet},
    {"OverlayHTMLStartPlaylist", OverlayHTMLStartPlaylist},
    {"OverlayHTMLStartMixer", OverlayHTMLStartMixer},
    {"OverlayHTMLItemLoad", OverlayHTMLItemLoad},
    {"OverlayHTMLItemSet", OverlayHTMLItemSet},
    {"OverlayHTMLItemDelete", OverlayHTMLItemDelete},
    {"OverlayHTMLShow", OverlayHTMLShow},
    {"OverlayHTMLHide", OverlayHTMLHide},
    {"OverlayHTMLSetPosition", OverlayHTMLSetPosition},
    {"OverlayHTMLSetSize", OverlayHTMLSetSize},
    {"OverlayHTMLCall", OverlayHTMLCall},
    {"OverlayHTMLCallFile", OverlayHTMLCallFile},
};

}  // namespace

CommandFamily OverlayHTMLFamily() { return {"OverlayHTML", kOverlayHTMLCommands, std::size(kOverlayHTMLCommands)}; }

}  // namespace caldre::host
