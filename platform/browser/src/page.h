// The state of one page, living on the browser thread.
#pragma once

#include <wpe/fdo.h>
#include <wpe/webkit.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "audioreader.h"
#include "browser/browser.h"
#include "thread.h"

namespace caldre::browser {

class PageCore : public std::enable_shared_from_this<PageCore> {
 public:
  PageCore(BrowserThread* thread, PageOptions options, std::shared_ptr<PageClient> client);
  ~PageCore();

  BrowserThread* thread() const { return thread_; }

  // Browser thread only.
  bool Start(std::string* error);
  void Destroy();
  WebKitWebView* view() const { return view_; }
  struct wpe_view_backend* backend() const;
  void ClientLoad();  // the owner started a load: crash count from 0
  void SetFrameRate(double rate);
  void SetSize(int width, int height);
  void Key(const KeyEvent& event);
  void Evaluate(const std::string& script, std::function<void(bool, std::string)> done);

  // Any thread.
  std::atomic<bool> closed{false};
  std::atomic<int> webProcessId{0};
  void FrameTaken();

 private:
  static void OnExportShm(void* data, struct wpe_fdo_shm_exported_buffer* buffer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage*, gpointer);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, gpointer, WebKitHitTestResult*, gpointer);
  static void OnSchemeRequest(WebKitURISchemeRequest*, gpointer);
  static gboolean OnPacingTick(gpointer);
  static gboolean OnAudioReady(gint fd, GIOCondition, gpointer);

  void Pace();
  void FrameComplete();
  int64_t NextTick(int64_t after) const;
  void Log(const char* kind, const std::string& text);
  void AudioAttach(int memfd, int eventfd);
  void AudioDetach();

  BrowserThread* thread_;
  PageOptions options_;
  std::shared_ptr<PageClient> client_;  // browser thread; dropped by Destroy
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  struct wpe_view_backend_exportable_fdo* exportable_ = nullptr;
  FILE* log_ = nullptr;
  uint64_t paints_ = 0;
  int crashesInRow_ = 0;
  uint64_t tokens_ = 0;

  // Pacing (browser thread, but for the two flags).
  GSource* pacing_ = nullptr;
  bool held_ = false;                    // frame-complete not yet dispatched
  int64_t heldSince_ = 0;                // µs, monotonic
  double periodUs_ = 1e6 / 30;
  int64_t tickOrigin_ = 0;
  std::atomic<bool> heldFlag_{false};    // held_, for FrameTaken on other threads
  std::atomic<bool> taken_{false};       // a consumer took a frame since the last paint

  // Page audio.
  AudioReader audio_;
  GSource* audioSource_ = nullptr;
  int audioEventFd_ = -1;

  // Key state: the character of the last key press, so a Char event that
  // follows its key press types nothing more.
  char32_t lastPressChar_ = 0;
};

}  // namespace caldre::browser
