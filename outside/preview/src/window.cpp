// The preview's windows and their draw thread.
#include "window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <capture/windowlist.h>
#include <runtime/frameaccess.h>

namespace preview {

using caldre::capture::Connection;

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr uint16_t kArrowGlyph = 68;  // left_ptr of the cursor font

}  // namespace

struct PreviewWindow::Shm {
  xcb_shm_seg_t seg = 0;
  int id = -1;
  BYTE* addr = nullptr;
  size_t size = 0;
};

PreviewWindow::PreviewWindow() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

PreviewWindow::~PreviewWindow() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool PreviewWindow::Connect() {
  std::lock_guard<std::mutex> g(lock_);
  if (conn_ && !broken_.load()) return true;
  if (triedConnect_) return false;
  triedConnect_ = true;
  std::unique_ptr<Connection> c;
  if (FAILED(Connection::Open(nullptr, kConnectTimeoutMs, &c)) || !c) return false;
  const xcb_screen_t* screen = c->screen();
  if (!screen || screen->root_depth != 24) return false;  // pictures are 32-bit BGRX
  conn_ = std::move(c);
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PreviewWindow::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;
}

void PreviewWindow::Stop() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  conn_.reset();
  drawing_ = false;
  idle_.notify_all();
}

void PreviewWindow::Close() {
  Stop();
  std::lock_guard<std::mutex> g(lock_);
  waiting_.Release();
  last_.Release();
  triedConnect_ = false;
  broken_ = false;
  wanted_.parent = 0;
  wanted_.fullScreen = false;
  ++wanted_.generation;
}

bool PreviewWindow::Headless() {
  std::lock_guard<std::mutex> g(lock_);
  return !conn_ || broken_.load();
}

uint32_t PreviewWindow::ChildGet() {
  std::lock_guard<std::mutex> g(lock_);
  return child_;
}

uint32_t PreviewWindow::FullScreenWindowGet() {
  std::lock_guard<std::mutex> g(lock_);
  return full_;
}

HRESULT PreviewWindow::ParentSet(uint64_t handle) {
  if (handle != 0 && Connect()) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> g(lock_);
      c = conn_;
    }
    // Only a window of this display and screen.
    if (handle > 0x1FFFFFFFu) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    int error = 0;
    auto geometry = c->Reply<xcb_get_geometry_reply_t>(
        xcb_get_geometry(c->get(), static_cast<xcb_drawable_t>(handle)).sequence, &error);
    if (!geometry || geometry->root != c->root()) {
      if (!geometry && error == 0 && c->Broken()) broken_ = true;  // gone: headless
      else return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  wanted_.parent = handle;
  ++wanted_.generation;
  Wake();
  return S_OK;
}

HRESULT PreviewWindow::FullScreenSet(bool on, int monitor) {
  RECT rect{};
  if (on && Connect()) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> g(lock_);
      c = conn_;
    }
    std::vector<caldre::capture::Monitor> monitors;
    const HRESULT hr = caldre::capture::Monitors(*c, &monitors);
    if (FAILED(hr)) {
      if (!c->Broken()) return hr;
      broken_ = true;
    } else {
      if (monitor < 0 || monitor >= static_cast<int>(monitors.size())) return E_INVALIDARG;
      rect = monitors[static_cast<size_t>(monitor)].rect;
    }
  } else if (on && monitor < 0) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> g(lock_);
  wanted_.fullScreen = on;
  wanted_.monitor = on ? monitor : wanted_.monitor;
  wanted_.monitorRect = rect;
  ++wanted_.generation;
  Wake();
  return S_OK;
}

void PreviewWindow::FullScreenGet(bool* on, int* monitor) {
  std::lock_guard<std::mutex> g(lock_);
  if (on) *on = wanted_.fullScreen;
  if (monitor) *monitor = wanted_.monitor;
}

void PreviewWindow::CursorSet(bool arrow) {
  std::lock_guard<std::mutex> g(lock_);
  wanted_.arrow = arrow;
  ++wanted_.generation;
  Wake();
}

void PreviewWindow::OptionsSet(const PictureOptions& options) {
  std::lock_guard<std::mutex> g(lock_);
  wanted_.options = options;
  ++wanted_.generation;
  redraw_ = true;
  Wake();
}

void PreviewWindow::VideoEnable(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  wanted_.video = on;
  ++wanted_.generation;
  redraw_ = true;
  Wake();
}

void PreviewWindow::DropWhileDrawing(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  dropWhileDrawing_ = on;
}

void PreviewWindow::FramePut(IKFrame_I* frame) {
  if (!frame) return;
  ++taken_;
  std::lock_guard<std::mutex> g(lock_);
  if (!conn_ || broken_.load() || !wanted_.video) {
    last_ = frame;  // shown when a window comes
    return;
  }
  if (drawing_ && dropWhileDrawing_) {
    ++dropped_;
    return;
  }
  if (waiting_) ++replaced_;
  waiting_ = frame;
  Wake();
}

bool PreviewWindow::WaitIdle(DWORD ms) {
  std::unique_lock<std::mutex> g(lock_);
  return idle_.wait_for(g, std::chrono::milliseconds(ms), [this] {
    return !conn_ || broken_.load() || (!waiting_ && !drawing_ && !redraw_ && appliedGeneration_ == wanted_.generation);
  });
}

// --- the draw thread -------------------------------------------------------------

void PreviewWindow::Run() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = conn_;
  }
  while (!stop_.load()) {
    pollfd fds[2] = {{c->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, 2, 200);
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      ssize_t r = read(wakeFd_, &n, sizeof n);
      (void)r;
    }
    if (stop_.load()) break;
    Events();
    if (c->Broken()) {
      broken_ = true;  // the server went away: headless from now on
      std::lock_guard<std::mutex> g(lock_);
      waiting_.Release();
      child_ = full_ = 0;
      idle_.notify_all();
      break;
    }
    Wanted wanted;
    CComPtr<IKFrame_I> frame;
    {
      std::lock_guard<std::mutex> g(lock_);
      wanted = wanted_;
      frame = waiting_;
      waiting_.Release();
      if (!frame && redraw_) frame = last_;
      redraw_ = false;
      drawing_ = frame != nullptr;
    }
    if (wanted.generation != appliedGeneration_) Apply(wanted);
    if (frame) {
      const bool shown = wanted.video && Draw(frame, wanted);
      if (shown) ++drawn_;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (frame) last_ = frame;
    drawing_ = false;
    appliedGeneration_ = wanted.generation;
    if (!waiting_ && !redraw_) idle_.notify_all();
  }
  // The windows go with the thread.
  ShmRelease();
  if (!broken_.load()) {
    ChildDestroy();
    FullScreenDestroy();
    if (gc_) xcb_free_gc(c->get(), gc_);
    if (arrowCursor_) xcb_free_cursor(c->get(), arrowCursor_);
    if (emptyCursor_) xcb_free_cursor(c->get(), emptyCursor_);
    xcb_get_input_focus_reply_t* r =
        static_cast<xcb_get_input_focus_reply_t*>(c->WaitReply(xcb_get_input_focus(c->get()).sequence, 500));
    free(r);
  }
  arrowCursor_ = emptyCursor_ = 0;
  gc_ = gcWindow_ = 0;
  appliedParent_ = 0;
  appliedGeneration_ = ~uint64_t{0};
}

void PreviewWindow::Events() {
  std::shared_ptr<Connection> c = conn_;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c->get())) {
    switch (e->response_type & 0x7F) {
      case XCB_CONFIGURE_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (child_ && ev->window == appliedParent_ && (ev->width != childWidth_ || ev->height != childHeight_)) {
          // The parent's new size: the child follows it.
          const uint32_t size[2] = {ev->width, ev->height};
          xcb_configure_window(c->get(), child_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          childWidth_ = ev->width;
          childHeight_ = ev->height;
          std::lock_guard<std::mutex> g(lock_);
          redraw_ = true;
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
        if (ev->window == appliedParent_ || ev->window == child_) {
          // The client's window went, and the child with it: nothing to draw into.
          std::lock_guard<std::mutex> g(lock_);
          child_ = 0;
          childWidth_ = childHeight_ = 0;
          if (gcWindow_ == ev->window || gcWindow_ == child_) gcWindow_ = 0;
        }
        break;
      }
      case XCB_EXPOSE: {
        auto* ev = reinterpret_cast<xcb_expose_event_t*>(e);
        if (ev->count == 0) {
          std::lock_guard<std::mutex> g(lock_);
          redraw_ = true;
        }
        break;
      }
      default:
        break;
    }
    free(e);
  }
  xcb_flush(c->get());
}

void PreviewWindow::ChildDestroy() {
  std::shared_ptr<Connection> c = conn_;
  if (child_) {
    xcb_destroy_window(c->get(), child_);
    if (gcWindow_ == child_) gcWindow_ = 0;
  }
  if (appliedParent_) {
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c->get(), static_cast<xcb_window_t>(appliedParent_), XCB_CW_EVENT_MASK, &none);
  }
  xcb_flush(c->get());
  std::lock_guard<std::mutex> g(lock_);
  child_ = 0;
  childWidth_ = childHeight_ = 0;
  appliedParent_ = 0;
}

void PreviewWindow::FullScreenDestroy() {
  std::shared_ptr<Connection> c = conn_;
  if (full_) {
    xcb_destroy_window(c->get(), full_);
    if (gcWindow_ == full_) gcWindow_ = 0;
    xcb_flush(c->get());
  }
  std::lock_guard<std::mutex> g(lock_);
  full_ = 0;
  fullMonitor_ = -1;
  fullWidth_ = fullHeight_ = 0;
}

void PreviewWindow::CursorApply(bool arrow) {
  std::shared_ptr<Connection> c = conn_;
  xcb_connection_t* x = c->get();
  if (!arrowCursor_) {
    const xcb_font_t font = xcb_generate_id(x);
    xcb_open_font(x, font, 6, "cursor");
    arrowCursor_ = xcb_generate_id(x);
    xcb_create_glyph_cursor(x, arrowCursor_, font, font, kArrowGlyph, kArrowGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF,
                            0xFFFF);
    xcb_close_font(x, font);
    // A 1 x 1 cursor whose mask is cleared: nothing of it shows.
    const xcb_pixmap_t blank = xcb_generate_id(x);
    xcb_create_pixmap(x, 1, blank, c->root(), 1, 1);
    const xcb_gcontext_t clear = xcb_generate_id(x);
    const uint32_t zero = 0;
    xcb_create_gc(x, clear, blank, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all{0, 0, 1, 1};
    xcb_poly_fill_rectangle(x, blank, clear, 1, &all);
    xcb_free_gc(x, clear);
    emptyCursor_ = xcb_generate_id(x);
    xcb_create_cursor(x, emptyCursor_, blank, blank, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_free_pixmap(x, blank);
  }
  const uint32_t cursor = arrow ? arrowCursor_ : emptyCursor_;
  for (xcb_window_t w : {child_, full_})
    if (w) xcb_change_window_attributes(x, w, XCB_CW_CURSOR, &cursor);
  appliedArrow_ = arrow;
}

void PreviewWindow::Apply(const Wanted& wanted) {
  std::shared_ptr<Connection> c = conn_;
  xcb_connection_t* x = c->get();
  const xcb_screen_t* screen = c->screen();
  // The child window in the client's window.
  if (wanted.parent != appliedParent_) {
    ChildDestroy();
    if (wanted.parent) {
      const auto parent = static_cast<xcb_window_t>(wanted.parent);
      auto geometry = c->Reply<xcb_get_geometry_reply_t>(xcb_get_geometry(x, parent).sequence);
      if (geometry) {
        const xcb_window_t child = xcb_generate_id(x);
        const uint32_t values[3] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                                    0};
        const int width = std::max<int>(1, geometry->width);
        const int height = std::max<int>(1, geometry->height);
        const xcb_void_cookie_t made = xcb_create_window_checked(
            x, screen->root_depth, child, parent, 0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
            0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        if (SUCCEEDED(c->Check(made))) {
          // The parent's size changes and its end reach us.
          const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_change_window_attributes(x, parent, XCB_CW_EVENT_MASK, &mask);
          if (!wanted.fullScreen) xcb_map_window(x, child);
          std::lock_guard<std::mutex> g(lock_);
          child_ = child;
          childWidth_ = width;
          childHeight_ = height;
          appliedParent_ = wanted.parent;
          redraw_ = true;
        }
      }
    }
  }
  // The full-screen window over a monitor.
  const bool fullWanted = wanted.fullScreen && wanted.monitorRect.right > wanted.monitorRect.left;
  if (!fullWanted && full_) {
    FullScreenDestroy();
    if (child_) xcb_map_window(x, child_);
    std::lock_guard<std::mutex> g(lock_);
    redraw_ = true;
  }
  if (fullWanted && (!full_ || fullMonitor_ != wanted.monitor)) {
    FullScreenDestroy();
    const RECT& r = wanted.monitorRect;
    const xcb_window_t w = xcb_generate_id(x);
    const uint32_t values[2] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(x, screen->root_depth, w, c->root(), static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                      static_cast<uint16_t>(r.right - r.left), static_cast<uint16_t>(r.bottom - r.top), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    // Borderless and full screen to a window manager; it never takes the focus.
    const xcb_atom_t state = c->Atom("_NET_WM_STATE");
    const xcb_atom_t full = c->Atom("_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &full);
    const uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    const xcb_atom_t motifAtom = c->Atom("_MOTIF_WM_HINTS");
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, motifAtom, motifAtom, 32, 5, motif);
    const uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};  // InputHint, input false
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    static const char kName[] = "Preview";
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof kName - 1, kName);
    if (child_) xcb_unmap_window(x, child_);
    xcb_map_window(x, w);
    std::lock_guard<std::mutex> g(lock_);
    full_ = w;
    fullMonitor_ = wanted.monitor;
    fullWidth_ = r.right - r.left;
    fullHeight_ = r.bottom - r.top;
    redraw_ = true;
  }
  CursorApply(wanted.arrow);
  if (!wanted.video) {
    // Video off: the windows show black.
    for (xcb_window_t w : {child_, full_})
      if (w) xcb_clear_area(x, 0, w, 0, 0, 0, 0);
  }
  // A round trip: the server has made the change before the thread reports
  // it applied (WaitIdle), whatever other client asks next.
  free(c->WaitReply(xcb_get_input_focus(x).sequence, 500));
}

bool PreviewWindow::ShmEnsure(size_t bytes) {
  if (shm_ && shm_->size >= bytes) return true;
  ShmRelease();
  std::shared_ptr<Connection> c = conn_;
  if (!c->Has(&xcb_shm_id)) return false;
  auto s = std::make_unique<Shm>();
  s->size = bytes;
  s->id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s->id < 0) return false;
  void* addr = shmat(s->id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(s->id, IPC_RMID, nullptr);
    return false;
  }
  s->addr = static_cast<BYTE*>(addr);
  s->seg = xcb_generate_id(c->get());
  const HRESULT attached = c->Check(xcb_shm_attach_checked(c->get(), s->seg, static_cast<uint32_t>(s->id), 0));
  shmctl(s->id, IPC_RMID, nullptr);  // freed once both sides let go
  if (FAILED(attached)) {
    shmdt(s->addr);
    return false;
  }
  shm_ = std::move(s);
  return true;
}

void PreviewWindow::ShmRelease() {
  if (!shm_) return;
  std::shared_ptr<Connection> c = conn_;
  if (c && !c->Broken()) {
    xcb_shm_detach(c->get(), shm_->seg);
    xcb_get_input_focus_reply_t* r =
        static_cast<xcb_get_input_focus_reply_t*>(c->WaitReply(xcb_get_input_focus(c->get()).sequence, 500));
    free(r);
  }
  shmdt(shm_->addr);
  shm_.reset();
}

bool PreviewWindow::Draw(IKFrame_I* frame, const Wanted& wanted) {
  std::shared_ptr<Connection> c = conn_;
  xcb_connection_t* x = c->get();
  const xcb_window_t target = full_ ? full_ : child_;
  const int width = full_ ? fullWidth_ : childWidth_;
  const int height = full_ ? fullHeight_ : childHeight_;
  if (!target || width < 1 || height < 1) return false;
  BYTE* video = nullptr;
  const K_AV_PROPS props = KXFrameAVPropsGet(frame, nullptr, &video);
  if (!video || props.vidProps.fccType == 0) return false;
  const int stride = width * 4;
  const size_t bytes = static_cast<size_t>(stride) * height;
  const bool shared = ShmEnsure(bytes);
  BYTE* picture = nullptr;
  if (shared) {
    picture = shm_->addr;
  } else {
    plain_.resize(bytes);
    picture = plain_.data();
  }
  if (FAILED(drawer_.Draw(video, props.vidProps, wanted.options, picture, width, height, stride))) return false;
  if (gcWindow_ != target) {
    if (gc_) xcb_free_gc(x, gc_);
    gc_ = xcb_generate_id(x);
    xcb_create_gc(x, gc_, target, 0, nullptr);
    gcWindow_ = target;
  }
  const uint8_t depth = c->screen()->root_depth;
  if (shared) {
    const xcb_void_cookie_t put = xcb_shm_put_image_checked(
        x, target, gc_, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0,
        static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0, depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
        shm_->seg, 0);
    // The round trip: the server has read the segment before it is written again.
    return SUCCEEDED(c->Check(put));
  }
  // Without MIT-SHM: strips that fit one request.
  const size_t maxBytes = static_cast<size_t>(xcb_get_maximum_request_length(x)) * 4 - 64;
  const int rows = std::max(1, static_cast<int>(maxBytes / static_cast<size_t>(stride)));
  xcb_void_cookie_t last{};
  for (int y = 0; y < height; y += rows) {
    const int n = std::min(rows, height - y);
    last = xcb_put_image_checked(x, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc_, static_cast<uint16_t>(width),
                                 static_cast<uint16_t>(n), 0, static_cast<int16_t>(y), 0, depth,
                                 static_cast<uint32_t>(stride) * n, picture + static_cast<size_t>(y) * stride);
  }
  return SUCCEEDED(c->Check(last));
}

}  // namespace preview
