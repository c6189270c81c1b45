#include "page.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "browser/bridge.h"
#include "keys.h"
#include "values.h"

namespace caldre::browser {

namespace {

constexpr int64_t kReleaseAfterUs = 300000;  // a held paint is let through after 300 ms
constexpr int kCrashReloadsMax = 5;

// Blocks the context menu, which would otherwise swallow the pointer events
// after an unhandled right click.
constexpr const char* kContextMenuScript =
    "window.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);";
constexpr const char* kScrollbarStyle = "::-webkit-scrollbar { width: 0px; height: 0px; }";

// WebKit settings a client may set by name, with nothing that loosens the
// page's security (file access, universal access, developer tools, clipboard).
constexpr const char* kAllowedSettings[] = {
    "default-charset",
    "default-font-family",
    "default-font-size",
    "default-monospace-font-size",
    "draw-compositing-indicators",
    "enable-encrypted-media",
    "enable-html5-database",
    "enable-html5-local-storage",
    "enable-javascript-markup",
    "enable-media",
    "enable-media-capabilities",
    "enable-media-stream",
    "enable-mediasource",
    "enable-offline-web-application-cache",
    "enable-page-cache",
    "enable-resizable-text-areas",
    "enable-site-specific-quirks",
    "enable-smooth-scrolling",
    "enable-spatial-navigation",
    "enable-webaudio",
    "enable-webgl",
    "fantasy-font-family",
    "cursive-font-family",
    "media-playback-allows-inline",
    "media-playback-requires-user-gesture",
    "minimum-font-size",
    "monospace-font-family",
    "pictograph-font-family",
    "sans-serif-font-family",
    "serif-font-family",
    "user-agent",
    "zoom-text-only",
};

uint16_t g_inspectorPort = 0;

bool TextBool(const std::string& v, bool fallback) {
  std::string s;
  for (char c : v) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty() || s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return fallback;
}

void ApplySetting(WebKitSettings* settings, const std::string& name, const std::string& value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name.c_str());
  if (!spec) return;
  GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
  if (t == G_TYPE_BOOLEAN) {
    g_object_set(settings, name.c_str(), gboolean(TextBool(value, true)), nullptr);
  } else if (t == G_TYPE_UINT) {
    g_object_set(settings, name.c_str(), guint(std::strtoul(value.c_str(), nullptr, 10)), nullptr);
  } else if (t == G_TYPE_INT) {
    g_object_set(settings, name.c_str(), gint(std::strtol(value.c_str(), nullptr, 10)), nullptr);
  } else if (t == G_TYPE_STRING) {
    g_object_set(settings, name.c_str(), value.c_str(), nullptr);
  }
}

uint32_t WpeModifiers(uint32_t flags) {
  uint32_t m = 0;
  if (flags & kFlagControlDown) m |= wpe_input_keyboard_modifier_control;
  if (flags & kFlagShiftDown) m |= wpe_input_keyboard_modifier_shift;
  if (flags & kFlagAltDown) m |= wpe_input_keyboard_modifier_alt;
  if (flags & kFlagCommandDown) m |= wpe_input_keyboard_modifier_meta;
  if (flags & kFlagLeftButton) m |= wpe_input_pointer_modifier_button1;
  if (flags & kFlagRightButton) m |= wpe_input_pointer_modifier_button2;
  if (flags & kFlagMiddleButton) m |= wpe_input_pointer_modifier_button3;
  return m;
}

uint32_t EventTime() { return static_cast<uint32_t>(g_get_monotonic_time() / 1000); }

uint32_t HardwareKeyCode(uint32_t keysym) {
  struct wpe_input_xkb_keymap_entry* entries = nullptr;
  uint32_t n = 0;
  wpe_input_xkb_context_get_entries_for_key_code(wpe_input_xkb_context_get_default(), keysym, &entries, &n);
  uint32_t code = n > 0 ? entries[0].hardware_key_code : 0;
  free(entries);
  return code;
}

}  // namespace

bool SettingAllowed(const std::string& name) {
  for (const char* s : kAllowedSettings)
    if (name == s) return true;
  return false;
}

bool RemoteInspectorEnable(uint16_t port) {
  if (BrowserThread::Started() || port == 0) return false;
  std::string address = "127.0.0.1:" + std::to_string(port);
  setenv("WEBKIT_INSPECTOR_SERVER", address.c_str(), 1);
  g_inspectorPort = port;
  return true;
}

// --- bridge requests ---------------------------------------------------------

struct BridgeRequest::Responder {
  BrowserThread* thread = nullptr;
  WebKitURISchemeRequest* request = nullptr;  // referenced; released on the browser thread
  std::mutex mutex;
  bool answered = false;

  ~Responder() {
    if (!answered) Finish(500, "", {});
    WebKitURISchemeRequest* r = request;
    if (r) thread->Post([r] { g_object_unref(r); });
  }

  void Finish(int status, std::string contentType, std::vector<uint8_t> body) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (answered) return;
      answered = true;
    }
    WebKitURISchemeRequest* r = request;
    g_object_ref(r);
    thread->Post([r, status, contentType = std::move(contentType), body = std::move(body)]() mutable {
      const gsize size = body.size();
      GBytes* bytes = g_bytes_new(body.data(), size);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      if (!contentType.empty()) soup_message_headers_append(headers, "Content-Type", contentType.c_str());
      // File pages (origin "null") read the answers of their asynchronous requests.
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(r, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(r);
    });
  }
};

BridgeRequest::BridgeRequest() = default;
BridgeRequest::~BridgeRequest() = default;
BridgeRequest::BridgeRequest(BridgeRequest&&) noexcept = default;
BridgeRequest& BridgeRequest::operator=(BridgeRequest&&) noexcept = default;

const std::string* BridgeRequest::Find(const std::string& name) const {
  for (const Item& item : items_)
    if (item.name == name) return &item.value;
  return nullptr;
}

void BridgeRequest::Respond(int status, std::string contentType, std::vector<uint8_t> body) {
  if (responder_) responder_->Finish(status, std::move(contentType), std::move(body));
}

// --- the page ------------------------------------------------------------------

PageCore::PageCore(BrowserThread* thread, PageOptions options, std::shared_ptr<PageClient> client)
    : thread_(thread), options_(std::move(options)), client_(std::move(client)) {
  if (options_.frameRate > 0) periodUs_ = 1e6 / options_.frameRate;
}

PageCore::~PageCore() {
  if (log_) fclose(log_);
}

struct wpe_view_backend* PageCore::backend() const {
  return exportable_ ? wpe_view_backend_exportable_fdo_get_view_backend(exportable_) : nullptr;
}

bool PageCore::Start(std::string* error) {
  if (!options_.logFile.empty()) log_ = fopen(options_.logFile.c_str(), "a");

  WebKitWebsiteDataManager* data = nullptr;
  if (options_.dataFolder.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = options_.dataFolder + "/data", cache = options_.dataFolder + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The web-process extension and what it needs to know.
  if (!options_.extensionFolder.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, options_.extensionFolder.c_str());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "bridge", g_variant_new_string(BridgeAddress().c_str()));
    g_variant_builder_add(&b, "{sv}", "audio", g_variant_new_boolean(!options_.muteAudio));
    // WebKit reports no console lines of ephemeral pages; the extension then
    // takes them from the page's console object itself, when a log wants them.
    const char* console = !options_.dataFolder.empty() ? "signal" : !options_.logFile.empty() ? "wrap" : "none";
    g_variant_builder_add(&b, "{sv}", "console", g_variant_new_string(console));
    webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_builder_end(&b));
  }

  // The pseudo-host.
  webkit_web_context_register_uri_scheme(context_, kBridgeScheme, OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);

  static const struct wpe_view_backend_exportable_fdo_client exportClient = {nullptr, nullptr, OnExportShm,
                                                                             nullptr, nullptr};
  exportable_ = wpe_view_backend_exportable_fdo_create(&exportClient, this, std::max(options_.width, 1),
                                                      std::max(options_.height, 1));
  if (!exportable_) {
    *error = "the fdo backend refused a view";
    return false;
  }
  // The view backend takes the exportable: it destroys it with the view.
  WebKitWebViewBackend* viewBackend = webkit_web_view_backend_new(
      wpe_view_backend_exportable_fdo_get_view_backend(exportable_),
      [](gpointer p) { wpe_view_backend_exportable_fdo_destroy(static_cast<wpe_view_backend_exportable_fdo*>(p)); },
      exportable_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, options_.webGL);
  webkit_settings_set_enable_media_stream(settings, options_.mediaStream);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, !options_.webSecurity);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, g_inspectorPort != 0);
  for (const auto& [name, value] : options_.settings) {
    if (SettingAllowed(name))
      ApplySetting(settings, name, value);
    else
      Log("setting-refused", name);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kContextMenuScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (options_.hideScrollbars) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(kScrollbarStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "backend", viewBackend, "web-context", context_,
                                       "settings", settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  WebKitColor background = options_.transparent ? WebKitColor{0, 0, 0, 0} : WebKitColor{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, &background);
  webkit_web_view_set_is_muted(view_, options_.muteAudio);

  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnTerminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(OnUserMessage), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);

  static GSourceFuncs pacingFuncs = {nullptr, nullptr,
                                     [](GSource*, GSourceFunc f, gpointer d) -> gboolean { return f(d); },
                                     nullptr, nullptr, nullptr};
  pacing_ = g_source_new(&pacingFuncs, sizeof(GSource));
  g_source_set_callback(pacing_, OnPacingTick, this, nullptr);
  g_source_set_priority(pacing_, G_PRIORITY_HIGH_IDLE);
  g_source_attach(pacing_, thread_->Context());
  tickOrigin_ = g_get_monotonic_time();
  return true;
}

void PageCore::Destroy() {
  if (!view_ && !context_) {
    client_.reset();
    return;
  }
  AudioDetach();
  if (pacing_) {
    g_source_destroy(pacing_);
    g_source_unref(pacing_);
    pacing_ = nullptr;
  }
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    // Ends the web process at once rather than when its connection closes.
    webkit_web_view_terminate_web_process(view_);
    g_object_unref(view_);
    view_ = nullptr;
  }
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
  exportable_ = nullptr;  // destroyed with the view
  client_.reset();
}

void PageCore::Log(const char* kind, const std::string& text) {
  if (!log_) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  fprintf(log_, "%04d-%02d-%02d %02d:%02d:%02d.%03ldZ %s %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, kind, text.c_str());
  fflush(log_);
}

// --- paints and pacing ------------------------------------------------------------

void PageCore::OnExportShm(void* data, struct wpe_fdo_shm_exported_buffer* buffer) {
  auto* self = static_cast<PageCore*>(data);
  struct wl_shm_buffer* shm = wpe_fdo_shm_exported_buffer_get_shm_buffer(buffer);
  if (shm && self->client_ && !self->closed.load()) {
    wl_shm_buffer_begin_access(shm);
    Paint paint;
    paint.pixels = static_cast<const uint8_t*>(wl_shm_buffer_get_data(shm));
    paint.width = wl_shm_buffer_get_width(shm);
    paint.height = wl_shm_buffer_get_height(shm);
    paint.stride = wl_shm_buffer_get_stride(shm);
    paint.number = self->paints_++;
    const uint32_t format = wl_shm_buffer_get_format(shm);
    if ((format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888) && paint.stride >= paint.width * 4)
      self->client_->OnPaint(paint);
    wl_shm_buffer_end_access(shm);
  }
  if (!self->exportable_) return;
  wpe_view_backend_exportable_fdo_dispatch_release_shm_exported_buffer(self->exportable_, buffer);
  // Hold the next paint (see Pace).
  self->taken_.store(false);
  self->held_ = true;
  self->heldSince_ = g_get_monotonic_time();
  self->heldFlag_.store(true);
  self->Pace();
}

int64_t PageCore::NextTick(int64_t after) const {
  const double k = std::floor((after - tickOrigin_) / periodUs_) + 1;
  return tickOrigin_ + static_cast<int64_t>(std::ceil(k * periodUs_));
}

// Lets the held paint through once a consumer took a frame (or 300 ms passed)
// and the next tick of the frame-rate timer came; else sets the wake-up.
void PageCore::Pace() {
  if (!held_ || !pacing_) return;
  const int64_t now = g_get_monotonic_time();
  const int64_t tick = NextTick(heldSince_);
  const bool released = taken_.load() || now >= heldSince_ + kReleaseAfterUs;
  if (released && now >= tick) {
    g_source_set_ready_time(pacing_, -1);
    FrameComplete();
    return;
  }
  g_source_set_ready_time(pacing_, released ? tick : std::max(tick, heldSince_ + kReleaseAfterUs));
}

void PageCore::FrameComplete() {
  held_ = false;
  heldFlag_.store(false);
  if (exportable_) wpe_view_backend_exportable_fdo_dispatch_frame_complete(exportable_);
}

gboolean PageCore::OnPacingTick(gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  g_source_set_ready_time(self->pacing_, -1);
  self->Pace();
  return G_SOURCE_CONTINUE;
}

void PageCore::FrameTaken() {
  if (taken_.exchange(true) || !heldFlag_.load()) return;
  std::weak_ptr<PageCore> weak = weak_from_this();
  thread_->Post([weak] {
    if (auto self = weak.lock()) self->Pace();
  });
}

void PageCore::SetFrameRate(double rate) {
  if (!(rate > 0)) return;
  periodUs_ = 1e6 / rate;
  tickOrigin_ = g_get_monotonic_time();
  Pace();
}

void PageCore::SetSize(int width, int height) {
  if (auto* b = backend()) wpe_view_backend_dispatch_set_size(b, std::max(width, 1), std::max(height, 1));
}

// --- load, crash, dialogs --------------------------------------------------------

void PageCore::ClientLoad() { crashesInRow_ = 0; }

void PageCore::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) {
    self->Log("load-started", address);
    if (self->client_) self->client_->OnLoad(LoadEvent::Started, address);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->Log("load-finished", address);
    if (self->client_) self->client_->OnLoad(LoadEvent::Finished, address);
  }
}

gboolean PageCore::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  std::string address = uri ? uri : "";
  self->Log("load-failed", address + (error ? std::string(" (") + error->message + ")" : ""));
  if (self->client_) self->client_->OnLoad(LoadEvent::Failed, address);
  return TRUE;  // no error page
}

void PageCore::OnTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  self->webProcessId.store(0);
  self->AudioDetach();
  if (self->held_) self->FrameComplete();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const bool reloading = ++self->crashesInRow_ <= kCrashReloadsMax;
  self->Log("crashed", reloading ? "reloading" : "not reloading: five crashes in a row");
  if (self->client_) self->client_->OnCrashed(reloading);
  if (reloading) webkit_web_view_reload(view);
}

gboolean PageCore::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  DialogKind kind = DialogKind::Alert;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = DialogKind::Confirm; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = DialogKind::Prompt; break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: kind = DialogKind::BeforeUnload; break;
    default: break;
  }
  const char* message = webkit_script_dialog_get_message(dialog);
  if (self->client_) self->client_->OnDialog(kind, message ? message : "");
  if (self->options_.jsDialogs) return FALSE;
  // Answered at once: confirmed, empty text; the page goes on.
  if (kind == DialogKind::Confirm || kind == DialogKind::BeforeUnload)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  if (kind == DialogKind::Prompt) webkit_script_dialog_prompt_set_text(dialog, "");
  return TRUE;
}

gboolean PageCore::OnContextMenu(WebKitWebView*, WebKitContextMenu*, gpointer, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu
}

// --- messages from the web process ------------------------------------------------

gboolean PageCore::OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  const std::string name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (name == "__SEND_MESSAGE__") {
    std::vector<Value> arguments;
    std::string why;
    if (!ValuesFromVariant(params, &arguments, &why)) {
      self->Log("message-refused", why);
      return TRUE;
    }
    if (self->client_) self->client_->OnPageMessage(arguments);
    return TRUE;
  }
  if (name == "__HELLO__") {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(i)"))) {
      int pid = 0;
      g_variant_get(params, "(i)", &pid);
      self->webProcessId.store(pid);
    }
    return TRUE;
  }
  if (name == "__CONSOLE__") {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(uuss)"))) {
      guint level = 0, line = 0;
      const char *text = nullptr, *source = nullptr;
      g_variant_get(params, "(uu&s&s)", &level, &line, &text, &source);
      self->Log("console", std::string(source) + ":" + std::to_string(line) + ": " + text);
      if (self->client_)
        self->client_->OnConsole(static_cast<ConsoleLevel>(level <= 4 ? level : 1), text, source, line);
    }
    return TRUE;
  }
  if (name == "__AUDIO_CHANNEL__") {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (self->options_.muteAudio || !fds || g_unix_fd_list_get_length(fds) != 2) return TRUE;
    int memfd = g_unix_fd_list_get(fds, 0, nullptr);
    int eventfd = g_unix_fd_list_get(fds, 1, nullptr);
    if (memfd >= 0 && eventfd >= 0) {
      self->AudioAttach(memfd, eventfd);
    } else {
      if (memfd >= 0) close(memfd);
      if (eventfd >= 0) close(eventfd);
    }
    return TRUE;
  }
  return FALSE;
}

void PageCore::Evaluate(const std::string& script, std::function<void(bool, std::string)> done) {
  if (!view_) {
    done(false, {});
    return;
  }
  struct Pending {
    std::function<void(bool, std::string)> done;
  };
  auto* pending = new Pending{std::move(done)};
  const std::string token = std::to_string(++tokens_);
  WebKitUserMessage* message =
      webkit_user_message_new("js_interop", g_variant_new("(ss)", script.c_str(), token.c_str()));
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = false;
        std::string text;
        if (reply) {
          GVariant* params = webkit_user_message_get_parameters(reply);
          if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
            const char *value = nullptr, *token = nullptr;
            g_variant_get(params, "(&s&s)", &value, &token);
            text = value;
            ok = true;
          }
          g_object_unref(reply);
        }
        p->done(ok, std::move(text));
        delete p;
      },
      pending);
}

// --- the pseudo-host ---------------------------------------------------------------

void PageCore::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  BridgeRequest r;
  r.responder_ = std::make_shared<BridgeRequest::Responder>();
  r.responder_->thread = self->thread_;
  r.responder_->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  r.uri_ = webkit_uri_scheme_request_get_uri(request);

  // Only the one host word is served.
  const std::string prefix = BridgeAddress() + "/";
  if (r.uri_.rfind(prefix, 0) != 0) {
    r.Respond(404, "", {});
    return;
  }
  auto parts = BridgeAddressSplit(r.uri_);
  if (!parts) {
    r.Respond(400, "", {});
    return;
  }
  r.segment_ = std::move(parts->segment);
  for (auto& [name, value] : parts->items) {
    if (name.size() > kBridgeNameMax || value.size() > kBridgeNameMax) {
      r.Respond(414, "", {});
      return;
    }
    r.items_.push_back({std::move(name), std::move(value)});
  }
  if (self->client_ && !self->closed.load())
    self->client_->OnBridgeRequest(std::move(r));
  else
    r.Respond(404, "", {});
}

// --- page audio --------------------------------------------------------------------

void PageCore::AudioAttach(int memfd, int eventfd) {
  AudioDetach();
  if (!audio_.Attach(memfd)) {
    Log("audio-refused", "the web process offered no usable ring");
    close(memfd);
    close(eventfd);
    return;
  }
  close(memfd);  // the mapping stays
  audioSource_ = g_unix_fd_source_new(eventfd, G_IO_IN);
  g_source_set_callback(audioSource_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(OnAudioReady)),
                        this, nullptr);
  g_source_attach(audioSource_, thread_->Context());
  audioEventFd_ = eventfd;
}

void PageCore::AudioDetach() {
  if (audioSource_) {
    g_source_destroy(audioSource_);
    g_source_unref(audioSource_);
    audioSource_ = nullptr;
  }
  if (audioEventFd_ >= 0) close(audioEventFd_);
  audioEventFd_ = -1;
  audio_.Detach();
}

gboolean PageCore::OnAudioReady(gint fd, GIOCondition condition, gpointer data) {
  auto* self = static_cast<PageCore*>(data);
  if (condition & (G_IO_ERR | G_IO_HUP)) return G_SOURCE_CONTINUE;
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0) return G_SOURCE_CONTINUE;
  self->audio_.Drain([self](const AudioBlock& block) {
    if (self->client_) self->client_->OnAudio(block);
  });
  return G_SOURCE_CONTINUE;
}

// --- keys ----------------------------------------------------------------------------

void PageCore::Key(const KeyEvent& e) {
  struct wpe_view_backend* b = backend();
  if (!b) return;
  const bool shift = e.flags & kFlagShiftDown, caps = e.flags & kFlagCapsLockOn;
  const uint32_t modifiers = WpeModifiers(e.flags) & 0xFF;
  auto send = [&](uint32_t keysym, uint32_t code, bool pressed) {
    struct wpe_input_keyboard_event event = {EventTime(), keysym, code, pressed, modifiers};
    wpe_view_backend_dispatch_keyboard_event(b, &event);
  };
  const bool printable = e.character >= 0x20 && e.character != 0x7F && !(e.character >= 0xD800 && e.character <= 0xDFFF);
  if (e.type == KeyEventType::Char) {
    if (!printable) return;
    if (lastPressChar_ == e.character) {
      lastPressChar_ = 0;
      return;  // its key press typed it already
    }
    const uint32_t keysym = xkb_utf32_to_keysym(e.character);
    if (!keysym) return;
    const uint32_t code = HardwareKeyCode(keysym);
    send(keysym, code, true);
    send(keysym, code, false);
    return;
  }
  uint32_t keysym = 0;
  if (printable && !(e.flags & kFlagControlDown) && !(e.flags & kFlagAltDown)) keysym = xkb_utf32_to_keysym(e.character);
  if (!keysym) keysym = KeysymForVirtualKey(e.windowsKeyCode, shift, caps, e.flags & kFlagIsRight);
  if (!keysym) return;
  uint32_t code = e.nativeKeyCode > 0 ? static_cast<uint32_t>(e.nativeKeyCode) : HardwareKeyCode(keysym);
  if (!code) code = HardwareKeyCode(KeysymForVirtualKey(e.windowsKeyCode, false, false, e.flags & kFlagIsRight));
  const bool pressed = e.type != KeyEventType::KeyUp;
  if (pressed) lastPressChar_ = xkb_keysym_to_utf32(keysym);
  send(keysym, code, pressed);
}

// --- the public handle ------------------------------------------------------------------

Page::Page(std::shared_ptr<PageCore> core) : core_(std::move(core)) {}

Page::~Page() { Close(); }

std::shared_ptr<Page> Page::Create(const PageOptions& options, std::shared_ptr<PageClient> client,
                                   std::chrono::milliseconds wait, std::string* error) {
  std::string why;
  BrowserThread* thread = BrowserThread::Get(&why);
  if (!thread) {
    if (error) *error = why;
    return nullptr;
  }
  auto core = std::make_shared<PageCore>(thread, options, std::move(client));
  struct Started {
    bool ok = false;
    std::string error;
  };
  auto result = thread->Call<Started>(
      [core] {
        Started s;
        s.ok = core->Start(&s.error);
        if (!s.ok) core->Destroy();
        return s;
      },
      wait);
  if (!result) {
    // Too late: the view ends as soon as the browser thread gets to it.
    core->closed.store(true);
    thread->Post([core] { core->Destroy(); });
    if (error) *error = "the browser thread did not create the view in time";
    return nullptr;
  }
  if (!result->ok) {
    if (error) *error = result->error;
    return nullptr;
  }
  return std::shared_ptr<Page>(new Page(std::move(core)));
}

bool Page::Close(std::chrono::milliseconds wait) {
  if (core_->closed.exchange(true)) return true;
  auto core = core_;
  auto done = core->thread()->Call<bool>(
      [core] {
        core->Destroy();
        return true;
      },
      wait);
  return done.has_value();
}

bool Page::Closed() const { return core_->closed.load(); }

namespace {

// Posts `fn(core)` to the browser thread unless the page is closed.
template <class F>
void Run(const std::shared_ptr<PageCore>& core, F fn) {
  if (core->closed.load()) return;
  core->thread()->Post([core, fn = std::move(fn)]() mutable {
    if (!core->closed.load() && core->view()) fn(*core);
  });
}

template <class R, class F>
R Ask(const std::shared_ptr<PageCore>& core, R fallback, std::chrono::milliseconds wait, F fn) {
  if (core->closed.load()) return fallback;
  auto r = core->thread()->Call<R>(
      [core, fallback, fn = std::move(fn)]() -> R {
        if (core->closed.load() || !core->view()) return fallback;
        return fn(*core);
      },
      wait);
  return r ? *r : fallback;
}

}  // namespace

void Page::LoadUri(const std::string& uri) {
  Run(core_, [uri](PageCore& c) {
    c.ClientLoad();
    webkit_web_view_load_uri(c.view(), uri.c_str());
  });
}

void Page::LoadHtml(const std::string& html, const std::string& baseUri) {
  Run(core_, [html, baseUri](PageCore& c) {
    c.ClientLoad();
    webkit_web_view_load_html(c.view(), html.c_str(), baseUri.empty() ? nullptr : baseUri.c_str());
  });
}

void Page::Reload() {
  Run(core_, [](PageCore& c) { webkit_web_view_reload(c.view()); });
}

void Page::StopLoad() {
  Run(core_, [](PageCore& c) { webkit_web_view_stop_loading(c.view()); });
}

bool Page::GoBack(std::chrono::milliseconds wait) {
  return Ask<bool>(core_, false, wait, [](PageCore& c) {
    if (!webkit_web_view_can_go_back(c.view())) return false;
    webkit_web_view_go_back(c.view());
    return true;
  });
}

bool Page::GoForward(std::chrono::milliseconds wait) {
  return Ask<bool>(core_, false, wait, [](PageCore& c) {
    if (!webkit_web_view_can_go_forward(c.view())) return false;
    webkit_web_view_go_forward(c.view());
    return true;
  });
}

std::string Page::Uri(std::chrono::milliseconds wait) {
  return Ask<std::string>(core_, std::string(), wait, [](PageCore& c) {
    const char* uri = webkit_web_view_get_uri(c.view());
    return std::string(uri ? uri : "");
  });
}

void Page::RunScript(const std::string& script) {
  // The result is taken and let go: without a callback WebKit keeps it.
  Run(core_, [script](PageCore& c) {
    webkit_web_view_run_javascript(
        c.view(), script.c_str(), nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (WebKitJavascriptResult* r = webkit_web_view_run_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            webkit_javascript_result_unref(r);
          if (error) g_error_free(error);
        },
        nullptr);
  });
}

void Page::Evaluate(const std::string& script, std::function<void(bool, std::string)> done) {
  if (core_->closed.load()) {
    core_->thread()->Post([done] { done(false, {}); });
    return;
  }
  auto core = core_;
  core->thread()->Post([core, script, done = std::move(done)]() mutable {
    if (core->closed.load()) {
      done(false, {});
      return;
    }
    core->Evaluate(script, std::move(done));
  });
}

void Page::SetSize(int width, int height) {
  Run(core_, [width, height](PageCore& c) { c.SetSize(width, height); });
}

void Page::SetZoom(double factor) {
  if (!(factor > 0)) return;
  Run(core_, [factor](PageCore& c) { webkit_web_view_set_zoom_level(c.view(), factor); });
}

void Page::SetFrameRate(double rate) {
  Run(core_, [rate](PageCore& c) { c.SetFrameRate(rate); });
}

void Page::SetTransparent(bool transparent) {
  Run(core_, [transparent](PageCore& c) {
    WebKitColor background = transparent ? WebKitColor{0, 0, 0, 0} : WebKitColor{1, 1, 1, 1};
    webkit_web_view_set_background_color(c.view(), &background);
  });
}

void Page::SetMuted(bool muted) {
  Run(core_, [muted](PageCore& c) { webkit_web_view_set_is_muted(c.view(), muted); });
}

void Page::MouseMove(int x, int y, bool /*leave*/, uint32_t flags) {
  Run(core_, [x, y, flags](PageCore& c) {
    struct wpe_input_pointer_event e = {wpe_input_pointer_event_type_motion, EventTime(), x, y, 0, 0,
                                        WpeModifiers(flags)};
    wpe_view_backend_dispatch_pointer_event(c.backend(), &e);
  });
}

void Page::MouseClick(int x, int y, MouseButton button, bool up, int /*clickCount*/, uint32_t flags) {
  uint32_t wpeButton = 0, buttonBit = 0;
  switch (button) {
    case MouseButton::Left: wpeButton = 1, buttonBit = wpe_input_pointer_modifier_button1; break;
    case MouseButton::Right: wpeButton = 2, buttonBit = wpe_input_pointer_modifier_button2; break;
    case MouseButton::Middle: wpeButton = 3, buttonBit = wpe_input_pointer_modifier_button3; break;
    default: break;  // no such button: the pointer only moves
  }
  Run(core_, [x, y, up, flags, wpeButton, buttonBit](PageCore& c) {
    uint32_t modifiers = WpeModifiers(flags);
    struct wpe_input_pointer_event motion = {wpe_input_pointer_event_type_motion, EventTime(), x, y, 0, 0,
                                             modifiers};
    wpe_view_backend_dispatch_pointer_event(c.backend(), &motion);
    if (!wpeButton) return;
    // The button's own bit is set while it is down.
    modifiers = up ? (modifiers & ~buttonBit) : (modifiers | buttonBit);
    struct wpe_input_pointer_event e = {wpe_input_pointer_event_type_button, EventTime(), x, y, wpeButton,
                                        up ? 0u : 1u, modifiers};
    wpe_view_backend_dispatch_pointer_event(c.backend(), &e);
  });
}

void Page::MouseWheel(int x, int y, int deltaX, int deltaY, uint32_t flags) {
  Run(core_, [x, y, deltaX, deltaY, flags](PageCore& c) {
    struct wpe_input_pointer_event motion = {wpe_input_pointer_event_type_motion, EventTime(), x, y, 0, 0,
                                             WpeModifiers(flags)};
    wpe_view_backend_dispatch_pointer_event(c.backend(), &motion);
    // Wheel deltas as the overlay gives them, which is WebKit's own sense:
    // positive y scrolls up (content moves down), a wheel turned away from the user.
    struct wpe_input_axis_2d_event e = {};
    e.base.type = static_cast<wpe_input_axis_event_type>(wpe_input_axis_event_type_mask_2d |
                                                        wpe_input_axis_event_type_motion_smooth);
    e.base.time = EventTime();
    e.base.x = x;
    e.base.y = y;
    e.base.modifiers = WpeModifiers(flags);
    e.x_axis = deltaX;
    e.y_axis = deltaY;
    wpe_view_backend_dispatch_axis_event(c.backend(), &e.base);
  });
}

void Page::Key(const KeyEvent& event) {
  Run(core_, [event](PageCore& c) { c.Key(event); });
}

void Page::FrameTaken() { core_->FrameTaken(); }

int Page::WebProcessId() const { return core_->webProcessId.load(); }

}  // namespace caldre::browser
