// The overlay's web-process extension: the page side of the page bridge.
//
// WebKit loads every module of the extension folder into each web process
// of a page engine's web context, so this module lies alone in
// libs/overlayhost/. On each frame's window-object-cleared it binds the
// window functions __SEND_MESSAGE__ and __K_REGISTER and installs the
// scripting object cef_plugin; it answers "js_interop" requests, forwards the
// page's console lines and, when the page's audio is wanted, registers the
// page-audio element (audiosink.cpp) and hands its ring to the page engine.
#include <gio/gunixfdlist.h>
#include <wpe/webkit-web-extension.h>

#include <unistd.h>

#include <cmath>
#include <string>

#include "audiosink.h"
#include "browser/bridge.h"
#include "browser/value.h"

namespace {

using caldre::browser::kMessageArgumentsMax;
using caldre::browser::kMessageBytesMax;
using caldre::browser::kMessageDepthMax;

WebKitWebExtension* g_extension = nullptr;
std::string g_bridge;       // the pseudo-host address
// Console lines: "signal" (WebKit reports them), "wrap" (the page's console
// methods are wrapped: WebKit reports none for ephemeral pages) or "none".
std::string g_console = "none";
AudioChannel* g_audio = nullptr;

// The page-side scripting object; BRIDGE is replaced by the pseudo-host
// address as a string literal.
constexpr const char* kPluginScript = R"JS((function (bridge) {
  if (typeof window.cef_plugin !== 'object' || window.cef_plugin === null)
    window.cef_plugin = { image_cb: null };
  var p = window.cef_plugin;
  p.parse_parameters = function (m) {
    var r = [], name = '', value = '', quote = null;
    m = String(m);
    for (var i = 0; i < m.length; i++) {
      var c = m.charAt(i);
      if (quote === null && (c === "'" || c === '"')) quote = c;
      else if (quote !== null && c === quote) { r[name] = value; name = ''; value = ''; quote = null; }
      else if (quote !== null) value += c;
      else if (/[A-Za-z0-9_]/.test(c)) name += c;
    }
    return r;
  };
  p.put_event = function (channel_name, event_name, event_param) {
    __SEND_MESSAGE__('put_event', channel_name, event_name, event_param);
  };
  p.set_on_event = function (callback) {
    __SEND_MESSAGE__('subscribe', "event='event' callback='" + callback + "'");
  };
  p.set_on_frame = function (callback) {
    __SEND_MESSAGE__('subscribe', "event='frame' callback='" + callback + "'");
  };
  p.set_on_image = function (callback) {
    p.image_cb = callback;
    console.log('set_on_image=' + callback);
  };
  p.request_image = function (image_name, cb) {
    if (!p.image_cb) return;
    var x = new XMLHttpRequest();
    x.open('GET', bridge + '/data?name=' + encodeURIComponent(image_name), true);
    x.responseType = 'arraybuffer';
    x.onload = function () {
      if (x.status !== 200 || !x.response || x.response.byteLength < 8) return;
      var v = new DataView(x.response), w = v.getUint32(0, true), h = v.getUint32(4, true);
      var image = new ImageData(new Uint8ClampedArray(x.response, 8, w * h * 4), w, h);
      console.log('callback:' + p.image_cb + ' receieved image:' + image_name + ' ' + w + 'x' + h);
      var f = typeof p.image_cb === 'function' ? p.image_cb : (0, eval)(p.image_cb);
      f(image_name, image);
    };
    x.send();
  };
  p.props_get = function (n) {
    var x = new XMLHttpRequest();
    x.open('GET', bridge + '/props?name=' + encodeURIComponent(n), false);
    x.send();
    return x.status === 200 ? x.responseText : undefined;
  };
  p.props_set = function (n, v) {
    var x = new XMLHttpRequest();
    x.open('GET', bridge + '/props?name=' + encodeURIComponent(n) + '&val=' + encodeURIComponent(v), true);
    x.send();
  };
})(BRIDGE);)JS";

// --- script values to the message form (browser/value.h has the rule) ---------

struct Budget {
  size_t bytes = 0;
  std::string why;
};

GVariant* ToVariant(JSCValue* v, int depth, Budget& budget) {
  if (depth > kMessageDepthMax) {
    budget.why = "nested deeper than " + std::to_string(kMessageDepthMax) + " levels";
    return nullptr;
  }
  if (budget.bytes > kMessageBytesMax) {
    budget.why = "larger than " + std::to_string(kMessageBytesMax) + " bytes";
    return nullptr;
  }
  budget.bytes += 16;
  if (jsc_value_is_boolean(v)) return g_variant_new_boolean(jsc_value_to_boolean(v));
  if (jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0 && !(d == 0 && std::signbit(d)))
      return g_variant_new_int64(static_cast<int64_t>(d));
    return g_variant_new_double(d);
  }
  if (jsc_value_is_string(v) || (jsc_value_is_object(v) && jsc_value_object_is_instance_of(v, "Date"))) {
    char* s = jsc_value_to_string(v);
    budget.bytes += strlen(s);
    GVariant* r = g_variant_new_take_string(s);
    return r;
  }
  if (jsc_value_is_array(v)) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const double n = jsc_value_to_double(length);
    g_object_unref(length);
    if (!(n >= 0) || n > double(kMessageBytesMax)) {
      budget.why = "an array too long";
      return nullptr;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    for (guint k = 0; k < guint(n); ++k) {
      JSCValue* e = jsc_value_object_get_property_at_index(v, k);
      GVariant* child = ToVariant(e, depth + 1, budget);
      g_object_unref(e);
      if (!child) {
        g_variant_builder_clear(&b);
        return nullptr;
      }
      g_variant_builder_add(&b, "v", child);
    }
    return g_variant_builder_end(&b);
  }
  if (jsc_value_is_object(v) && !jsc_value_is_function(v)) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    char** keys = jsc_value_object_enumerate_properties(v);
    for (char** k = keys; k && *k; ++k) {
      budget.bytes += strlen(*k);
      JSCValue* e = jsc_value_object_get_property(v, *k);
      GVariant* child = ToVariant(e, depth + 1, budget);
      g_object_unref(e);
      if (!child) {
        g_strfreev(keys);
        g_variant_builder_clear(&b);
        return nullptr;
      }
      g_variant_builder_add(&b, "{sv}", *k, child);
    }
    g_strfreev(keys);
    return g_variant_builder_end(&b);
  }
  return g_variant_new_tuple(nullptr, 0);  // null, undefined, functions, symbols
}

// __SEND_MESSAGE__(command, ...): one message to the page engine with every argument.
JSCValue* SendMessage(GPtrArray* args, gpointer data) {
  const guint64 pageId = GPOINTER_TO_SIZE(data);
  JSCContext* context = jsc_context_get_current();
  if (args->len == 0) return jsc_value_new_undefined(context);
  Budget budget;
  if (args->len > kMessageArgumentsMax) budget.why = "more than " + std::to_string(kMessageArgumentsMax) + " arguments";
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
  for (guint k = 0; k < args->len && budget.why.empty(); ++k) {
    GVariant* v = ToVariant(static_cast<JSCValue*>(g_ptr_array_index(args, k)), 1, budget);
    if (v) g_variant_builder_add(&b, "v", v);
  }
  GVariant* message = g_variant_ref_sink(g_variant_builder_end(&b));
  if (budget.why.empty() && g_variant_get_size(message) > kMessageBytesMax)
    budget.why = "larger than " + std::to_string(kMessageBytesMax) + " bytes";
  if (!budget.why.empty()) {
    g_variant_unref(message);
    jsc_context_throw(context, ("__SEND_MESSAGE__: message refused: " + budget.why).c_str());
    return jsc_value_new_undefined(context);
  }
  // Through the page, whichever frame called.
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, pageId);
  if (page)
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("__SEND_MESSAGE__", message), nullptr,
                                         nullptr, nullptr);
  g_variant_unref(message);
  return jsc_value_new_undefined(context);
}

// The console wrapper's way out: (level, text).
JSCValue* ConsoleLine(GPtrArray* args, gpointer data) {
  const guint64 pageId = GPOINTER_TO_SIZE(data);
  JSCContext* context = jsc_context_get_current();
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, pageId);
  if (page && args->len == 2) {
    const guint level = guint(jsc_value_to_int32(static_cast<JSCValue*>(g_ptr_array_index(args, 0))));
    char* text = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, 1)));
    const char* uri = webkit_web_page_get_uri(page);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("__CONSOLE__", g_variant_new("(uuss)", level, 0u, text, uri ? uri : "")),
        nullptr, nullptr, nullptr);
    g_free(text);
  }
  return jsc_value_new_undefined(context);
}

constexpr const char* kConsoleWrapScript = R"JS((function (line) {
  ['info', 'log', 'warn', 'error', 'debug'].forEach(function (name, level) {
    var original = console[name];
    console[name] = function () {
      try { line(level, Array.prototype.map.call(arguments, String).join(' ')); } catch (e) {}
      return original.apply(console, arguments);
    };
  });
}))JS";

// __K_REGISTER(function): keeps the function (weakly) for the calling context.
JSCValue* Register(GPtrArray* args, gpointer) {
  JSCContext* context = jsc_context_get_current();
  if (args->len == 1) {
    auto* f = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
    if (jsc_value_is_function(f))
      g_object_set_data_full(G_OBJECT(context), "k-register", jsc_weak_value_new(f), g_object_unref);
  }
  return jsc_value_new_undefined(context);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const gpointer pageId = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  JSCValue* send = jsc_value_new_function_variadic(context, "__SEND_MESSAGE__", G_CALLBACK(SendMessage), pageId,
                                                   nullptr, JSC_TYPE_VALUE);
  JSCValue* reg = jsc_value_new_function_variadic(context, "__K_REGISTER", G_CALLBACK(Register), nullptr, nullptr,
                                                  JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__SEND_MESSAGE__", send);
  jsc_context_set_value(context, "__K_REGISTER", reg);
  g_object_unref(send);
  g_object_unref(reg);

  std::string script = kPluginScript;
  const std::string literal = caldre::browser::JsStringLiteral(g_bridge);
  script.replace(script.rfind("BRIDGE"), 6, literal);
  JSCValue* result = jsc_context_evaluate_with_source_uri(context, script.c_str(), -1, "overlayhost://cef_plugin", 1);
  g_object_unref(result);
  jsc_context_clear_exception(context);

  if (g_console == "wrap") {
    JSCValue* wrap = jsc_context_evaluate(context, kConsoleWrapScript, -1);
    JSCValue* line = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(ConsoleLine), pageId, nullptr,
                                                     JSC_TYPE_VALUE);
    if (wrap && jsc_value_is_function(wrap)) {
      JSCValue* r = jsc_value_function_call(wrap, JSC_TYPE_VALUE, line, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    g_object_unref(line);
    if (wrap) g_object_unref(wrap);
    jsc_context_clear_exception(context);
  }
  g_object_unref(context);
}

// "js_interop": evaluates the script in the main frame and answers with its
// string value ("" for other values and after an exception) and the token.
gboolean OnPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "js_interop") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return FALSE;
  const char *script = nullptr, *token = nullptr;
  g_variant_get(params, "(&s&s)", &script, &token);
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSCContext* context = webkit_frame_get_js_context(frame);
  const char* uri = webkit_frame_get_uri(frame);
  JSCValue* result = jsc_context_evaluate_with_source_uri(context, script, -1, uri ? uri : "", 1);
  std::string text;
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
  } else if (result && jsc_value_is_string(result)) {
    char* s = jsc_value_to_string(result);
    text = s;
    g_free(s);
  }
  if (result) g_object_unref(result);
  g_object_unref(context);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new("js_interop", g_variant_new("(ss)", text.c_str(), token)));
  return TRUE;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void OnConsoleMessage(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  guint level = 1;
  switch (webkit_console_message_get_level(message)) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: level = 0; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG: level = 1; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: level = 2; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: level = 3; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: level = 4; break;
  }
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new("__CONSOLE__", g_variant_new("(uuss)", level, webkit_console_message_get_line(message),
                                                           text ? text : "", source ? source : "")),
      nullptr, nullptr, nullptr);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("__HELLO__", g_variant_new("(i)", int(getpid()))),
                                       nullptr, nullptr, nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnPageMessage), nullptr);
  if (g_console == "signal") g_signal_connect(page, "console-message-sent", G_CALLBACK(OnConsoleMessage), nullptr);
  if (g_audio) {
    // The ring and its signal, as copies the message owns.
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, AudioChannelMemfd(g_audio), nullptr);
    g_unix_fd_list_append(fds, AudioChannelEventfd(g_audio), nullptr);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new_with_fd_list("__AUDIO_CHANNEL__", nullptr, fds), nullptr, nullptr, nullptr);
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* data) {
  g_extension = extension;
  gboolean audio = FALSE;
  const char *bridge = nullptr, *console = nullptr;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("a{sv}"))) {
    g_variant_lookup(data, "bridge", "&s", &bridge);
    g_variant_lookup(data, "audio", "b", &audio);
    g_variant_lookup(data, "console", "&s", &console);
  }
  g_bridge = bridge ? bridge : caldre::browser::BridgeAddress();
  g_console = console ? console : "none";
  if (audio) g_audio = AudioChannelCreate();
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
