// The page engine: web pages rendered off screen by WPE WebKit, one browser
// thread per process, one web context and one view per page.
//
// Threads. Every WebKit call runs on the process's browser thread, which owns
// a GMainContext of its own (pushed thread-default there) and the shared-memory
// export host of the fdo backend; WebKit takes that thread as its main thread.
// A `Page` may be used from any thread: calls that need no answer are posted to
// the browser thread and return at once; calls that need one wait for it, with
// a deadline. Called on the browser thread itself (from a `PageClient`
// callback), every call runs inline: the browser thread never waits for itself.
//
// Callbacks. A `PageClient` is called on the browser thread only, one call at
// a time. A callback must not wait for anything that needs the browser thread
// (a `Page` call made from a callback runs inline, which is fine). After
// `Page::Close` has returned true no callback runs any more; when it returns
// false (the browser thread did not answer in time) the page keeps its client
// alive until the browser thread lets go of it.
//
// Pixels. Paints arrive as BGRA, premultiplied alpha, rows top-down, the stride
// given with them (the export host gives width x 4). The view's background is
// transparent ({0,0,0,0}) or opaque white as chosen; a transparent page needs a
// transparent body as well.
//
// Pacing. After a paint the page holds the next one (WebKit's frame-complete)
// until a consumer took a frame (`Page::FrameTaken`) or 300 ms passed, and in
// any case until the next tick of a drift-free timer at the page's frame rate
// (30 per second at start). A page that does not change exports nothing; the
// consumer keeps using the last paint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/value.h"

namespace caldre::browser {

// Modifier and button state of input events. The values are those of the
// overlay's eKXEventsFlags, so the overlay passes its flags unchanged.
enum EventFlags : uint32_t {
  kFlagCapsLockOn = 1,
  kFlagShiftDown = 2,
  kFlagControlDown = 4,
  kFlagAltDown = 8,
  kFlagLeftButton = 16,
  kFlagMiddleButton = 32,
  kFlagRightButton = 64,
  kFlagCommandDown = 128,
  kFlagNumLockOn = 256,
  kFlagIsKeyPad = 512,
  kFlagIsLeft = 1024,
  kFlagIsRight = 2048,
};

// The values of the overlay's eKXMouseButtons and eKXKeyEventType.
enum class MouseButton : int { None = -1, Left = 0, Right = 1, Middle = 2 };
enum class KeyEventType : int { RawKeyDown = 0, KeyDown = 1, KeyUp = 2, Char = 3 };

// A key as the overlay's KX_KEY_EVENT gives it: a Windows virtual-key code,
// an optional native code (taken as an xkb keycode when not 0) and the UTF-16
// character the key produces.
struct KeyEvent {
  KeyEventType type = KeyEventType::KeyDown;
  uint32_t flags = 0;          // EventFlags
  int windowsKeyCode = 0;      // VK_*
  int nativeKeyCode = 0;       // xkb keycode, 0 = derive from the key
  bool isSystemKey = false;
  char16_t character = 0;
  char16_t unmodifiedCharacter = 0;
};

// One painted view, valid only during `PageClient::OnPaint`.
struct Paint {
  const uint8_t* pixels = nullptr;  // BGRA premultiplied, top-down
  int width = 0;
  int height = 0;
  int stride = 0;                   // bytes per row
  uint64_t number = 0;              // paints of this page so far, from 0
};

enum class LoadEvent { Started, Finished, Failed };
enum class DialogKind { Alert, Confirm, Prompt, BeforeUnload };
enum class ConsoleLevel { Info, Log, Warning, Error, Debug };

// Sample formats of page audio: interleaved, native byte order.
enum class SampleFormat : uint16_t { S16 = 1, F32 = 2 };

// One block of page audio, valid only during `PageClient::OnAudio`: whole
// sample frames, interleaved.
struct AudioBlock {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::S16;
  uint32_t frames = 0;
  const void* data = nullptr;
};

// A request to the page's pseudo-host, split and percent-decoded. Each request
// is answered once, from any thread, with `Respond`; a request dropped
// unanswered is answered 500.
class BridgeRequest {
 public:
  struct Item {
    std::string name;
    std::string value;
  };
  BridgeRequest();
  ~BridgeRequest();
  BridgeRequest(BridgeRequest&&) noexcept;
  BridgeRequest& operator=(BridgeRequest&&) noexcept;

  const std::string& uri() const { return uri_; }
  // The last path segment ("props", "data", ...) and the query items, later
  // names replacing earlier ones.
  const std::string& segment() const { return segment_; }
  const std::vector<Item>& items() const { return items_; }
  const std::string* Find(const std::string& name) const;

  // Answers the request; a content type of "" sends none. Further calls do nothing.
  void Respond(int status, std::string contentType, std::vector<uint8_t> body);

 private:
  friend class PageCore;
  struct Responder;
  std::string uri_;
  std::string segment_;
  std::vector<Item> items_;
  std::shared_ptr<Responder> responder_;
};

// What a page tells its owner; every method runs on the browser thread.
class PageClient {
 public:
  virtual ~PageClient() = default;
  virtual void OnPaint(const Paint&) {}
  // Main frame only: inner frames raise no load events.
  virtual void OnLoad(LoadEvent, const std::string& /*uri*/) {}
  // The web process ended; `reloading` tells whether the page loads again
  // (at most 5 times in a row, counted from the owner's last load).
  virtual void OnCrashed(bool /*reloading*/) {}
  // A script dialog opened; it is answered at once (confirmed, empty text)
  // unless the page's options allow dialogs.
  virtual void OnDialog(DialogKind, const std::string& /*message*/) {}
  virtual void OnConsole(ConsoleLevel, const std::string& /*text*/, const std::string& /*source*/,
                         unsigned /*line*/) {}
  // The page called __SEND_MESSAGE__: the arguments in order (at least one).
  virtual void OnPageMessage(const std::vector<Value>& /*arguments*/) {}
  // A request to the pseudo-host. Not answering it here is fine: answer it
  // later from any thread.
  virtual void OnBridgeRequest(BridgeRequest request) { request.Respond(404, "", {}); }
  virtual void OnAudio(const AudioBlock&) {}
};

// Options read when a page starts; a change needs a new page.
struct PageOptions {
  int width = 1920;
  int height = 1080;
  double frameRate = 30;
  bool transparent = true;           // background {0,0,0,0}; false: opaque white
  bool muteAudio = true;             // muted: no audio channel at all
  bool webGL = true;
  bool mediaStream = true;
  bool webSecurity = true;           // false: file pages may read other files (never universal access)
  bool jsDialogs = false;            // false: dialogs are answered at once
  bool hideScrollbars = false;
  // Empty: ephemeral (nothing written to disk). Else the web data and cache live below it.
  std::string dataFolder;
  // Log of load and console events (appended, one line each); empty: none.
  std::string logFile;
  // WebKit settings by name (only those `SettingAllowed` names), values as text.
  std::vector<std::pair<std::string, std::string>> settings;
  // The folder that holds the web-process extension, and nothing else.
  std::string extensionFolder;
};

// A WebKit setting a client may set by name (cef.config_string).
bool SettingAllowed(const std::string& name);

class PageCore;

class Page {
 public:
  // Starts a page on the browser thread (starting that thread first) and waits
  // up to `wait` for its view. Null when the view did not come in time or
  // WebKit could not start; `error` then says why.
  static std::shared_ptr<Page> Create(const PageOptions& options, std::shared_ptr<PageClient> client,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
                                      std::string* error = nullptr);
  ~Page();  // closes (see Close)
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Destroys the view and its web context; their web process ends within
  // 500 ms. Waits up to `wait` for the browser thread; false when it did not
  // answer (the page then ends as soon as it does). Further calls do nothing.
  bool Close(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  bool Closed() const;

  // Navigation (posted).
  void LoadUri(const std::string& uri);
  void LoadHtml(const std::string& html, const std::string& baseUri);
  void Reload();
  void StopLoad();
  // Answered: false when there is no history that way (or no answer in time).
  bool GoBack(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  bool GoForward(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // The main frame's address ("" before the first load or without an answer).
  std::string Uri(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  // Runs a script in the main frame (posted, result not kept).
  void RunScript(const std::string& script);
  // Evaluates a script in the page through the web-process extension and
  // hands its result as text to `done` on the browser thread ("" after an
  // exception; `ok` false when the page could not answer).
  void Evaluate(const std::string& script, std::function<void(bool ok, std::string result)> done);

  // View (posted). Size in pixels, zoom as a factor (1.0 = 100 %).
  void SetSize(int width, int height);
  void SetZoom(double factor);
  void SetFrameRate(double rate);
  void SetTransparent(bool transparent);
  void SetMuted(bool muted);

  // Input in view pixels (posted). A button event moves the pointer there first.
  void MouseClick(int x, int y, MouseButton button, bool up, int clickCount, uint32_t flags);
  void MouseMove(int x, int y, bool leave, uint32_t flags);
  void MouseWheel(int x, int y, int deltaX, int deltaY, uint32_t flags);
  void Key(const KeyEvent& event);

  // A consumer took a frame: lets the next paint through (any thread, cheap).
  void FrameTaken();

  // Process id of the page's current web process (0 before it announced itself).
  int WebProcessId() const;

 private:
  explicit Page(std::shared_ptr<PageCore> core);
  std::shared_ptr<PageCore> core_;
};

// Remote inspection of every page that starts afterwards, on 127.0.0.1:port
// only. For the host's switch; must be called before the first page starts
// (false afterwards).
bool RemoteInspectorEnable(uint16_t port);

}  // namespace caldre::browser
