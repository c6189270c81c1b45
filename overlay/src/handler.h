// The browser object's page handler: one page of the page engine
// (platform/browser) and everything between it and the browser object.
//
// - Paints (browser thread) become frames: the visible part of the view
//   copied (crop, and one field per paint for interlaced output) into a new
//   frame from the runtime object, BGRA premultiplied and marked so, stamped
//   from the paint count and published as the one newest frame. A published
//   frame is never written again.
// - Pulls (consumer threads) fit the view to the output (size, crop, zoom,
//   rate), scroll, call the page's frame function, hand out the newest frame
//   (a new frame sharing its picture, with the page's audio of one frame
//   period) and let the next paint through.
// - Scripts wait while a load the object started is pending and run, in
//   order, when it ends. Every text put into a script is a string literal.
// - Page messages ("put_event", "subscribe", "get_frame_info"), load, crash
//   and dialog events go to the browser object's client; pseudo-host
//   requests read and write the object's properties (names the bridge may
//   reach only) and fetch the one waiting image.
//
// Locks: the frame lock guards the published frame, the paint count, the
// insets, the last output format and time and the publication counter (with
// its condition variable); the audio lock the page audio buffer (taken inside
// the frame lock); the queue lock the script queue, the pending load and the
// subscriptions; the image lock the waiting image. None is held while the
// page engine or the browser object's client is called, except the queue
// lock around posting scripts (posting never waits).
#pragma once

#include <render/dx11processor.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <atlbase.h>

#include <audio/audiobuffer.h>
#include <browser/browser.h>
#include <browser/geometry.h>
#include <proptree/nodepath.h>
#include <typelib/browser.h>
#include <typelib/frames.h>

namespace overlay {

class CCoCEFObject;

// The handler's way back to its browser object, cut when the object lets
// go of the handler; a call in progress finishes first (unless the cut comes
// from inside that call, on the same thread).
class OwnerLink {
 public:
  explicit OwnerLink(CCoCEFObject* owner) : owner_(owner) {}
  template <class F>
  bool Use(F&& f) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!owner_) return false;
      ++busy_;
      users_.push_back(std::this_thread::get_id());
    }
    f(owner_);
    std::lock_guard<std::mutex> g(m_);
    --busy_;
    for (auto it = users_.begin(); it != users_.end(); ++it)
      if (*it == std::this_thread::get_id()) {
        users_.erase(it);
        break;
      }
    cv_.notify_all();
    return true;
  }
  void Detach();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  CCoCEFObject* owner_;
  int busy_ = 0;
  std::deque<std::thread::id> users_;
};

class KCefHandler : public caldre::browser::PageClient, public std::enable_shared_from_this<KCefHandler> {
 public:
  // `props`: the browser object's property tree; `dummyUri`: the address
  // HTML text is shown under (reported as no address).
  KCefHandler(XMLParse::XMLNodePtr props, std::shared_ptr<OwnerLink> owner, std::string moduleFolder);
  ~KCefHandler() override;

  // Starts the page (waits up to 5000 ms for its view); false with a reason.
  bool Start(std::string* error);
  // Ends the page (its web process ends) and cuts the link to the object.
  void Close();
  std::shared_ptr<caldre::browser::Page> PageGet();
  const std::string& DummyUri() const { return dummyUri_; }

  // --- page operations ------------------------------------------------------
  enum class NavigateKind { Address, File, Html };
  HRESULT PageNavigate(const std::string& text, NavigateKind kind);
  // Runs a script now, or after the pending load; E_UNEXPECTED without a page.
  HRESULT ScriptRun(const std::string& script);
  // name(text) with "cef_plugin." in front when `prefixed`; S_FALSE for a
  // name that is no identifier path.
  HRESULT PageFunctionCall(const std::string& name, const std::string& text, bool prefixed);
  // A client's event to the page's event function (S_FALSE without one).
  HRESULT PageEventCall(const std::string& channel, const std::string& event, const std::string& parameter,
                        const std::string& objectName);
  // An image for the page: kept for "/data" and announced to the page.
  HRESULT PageImageOffer(const std::string& name, IUnknown* frame);
  // The waiting image: null drops it; S_OK kept; busy while one waits.
  HRESULT ImageSet(IUnknown* frame);
  std::string Uri();

  // --- input --------------------------------------------------------------
  HRESULT MouseClick(const KX_MOUSE_EVENT& e, eKXMouseButtons button, bool up, int clicks);
  HRESULT MouseMove(const KX_MOUSE_EVENT& e, bool leave);
  HRESULT MouseWheel(const KX_MOUSE_EVENT& e, int dx, int dy);
  HRESULT Key(const KX_KEY_EVENT& e);
  HRESULT Command(eKXBrowserCommand command);

  // --- the pull -----------------------------------------------------------
  // The newest frame after fitting the page to the output: true with a frame.
  // `maxWait` in 100-ns units (0: no wait) for a first (or, after a frame
  // call with "sync_paint", a new) paint.
  bool GetFrame(IKXFrame** out, const K_AV_PROPS* output, const K_TIME* time, LONGLONG maxWait);
  // "transparency" changed.
  void TransparencyPropChanged(const OLECHAR* name);

  // For tests and the statistics: paints made into frames, paints dropped.
  uint64_t PaintsPublished();
  uint64_t PaintsDropped() const { return dropped_.load(); }

  // --- PageClient (browser thread) -------------------------------------------
  void OnPaint(const caldre::browser::Paint& paint) override;
  void OnLoad(caldre::browser::LoadEvent event, const std::string& uri) override;
  void OnCrashed(bool reloading) override;
  void OnDialog(caldre::browser::DialogKind kind, const std::string& message) override;
  void OnPageMessage(const std::vector<caldre::browser::Value>& arguments) override;
  void OnBridgeRequest(caldre::browser::BridgeRequest request) override;
  void OnAudio(const caldre::browser::AudioBlock& block) override;

 private:
  int TransparencyModeGet();
  // A mouse record's position in view pixels.
  void Position(const KX_MOUSE_EVENT& e, int* x, int* y);
  void EventRaise(const std::string& channel, const std::string& event, const std::string& parameter);
  void FieldCallQueue(std::string text, LONGLONG halfPeriod);
  static DWORD WINAPI FieldCallWork(LPVOID context);
  void ViewFit(const K_AV_PROPS& output);
  void Publish(CComPtr<IKXFrame> frame);
  // The shared-texture road ("gpu_pipeline" on): the paint copied into a
  // pooled texture of the process's device, the frame over that texture,
  // interlaced output woven from two paints by the weave processor.
  void OnTexturePaint(const caldre::browser::Paint& paint, const caldre::browser::Insets& insets, bool fields,
                      const K_AV_PROPS& output);

  XMLParse::XMLNodePtr props_;
  std::shared_ptr<OwnerLink> owner_;
  std::string moduleFolder_;
  std::string dummyUri_;
  std::string defaultCss_;

  std::mutex pageLock_;
  std::shared_ptr<caldre::browser::Page> page_;

  // Frame lock and what it guards.
  std::mutex frameLock_;
  std::condition_variable publishedCv_;
  CComPtr<IKXFrame> published_;
  CComPtr<IKXFrame> working_;  // browser thread only: the first field of a frame
  CAutoObj<render::dx11::DXV11Processor> weave_;  // browser thread only: the field weave of texture paints
  uint64_t publications_ = 0;
  uint64_t syncMark_ = 0;      // a frame call with "sync_paint" waits for a publication after this
  int64_t paintCount_ = 0;
  caldre::browser::Insets insets_;
  K_AV_PROPS outputProps_{};
  K_TIME outputTime_{};
  caldre::browser::ScrollAccumulator scroll_;
  uint64_t firstFields_ = 0;   // first fields painted (the second-field call waits for one)

  std::atomic<int> viewWidth_{1920}, viewHeight_{1080};
  std::atomic<double> zoom_{0.0};
  std::atomic<int> rate_{30};
  std::atomic<int> transparency_{-1};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> startedLoad_{false};

  // Audio lock: the page's audio (absent while muted).
  std::mutex audioLock_;
  KAudioBuffer2* audio_ = nullptr;

  // Queue lock: scripts held back while a load is pending, subscriptions.
  std::mutex queueLock_;
  std::deque<std::string> queue_;
  std::string pendingLoad_;
  std::string frameCallback_, eventCallback_;

  // The waiting image (ARGB32 in memory).
  std::mutex imageLock_;
  CComPtr<IKXFrame> image_;

  std::string lastUri_;  // browser thread: the main frame's last load address
};

}  // namespace overlay
