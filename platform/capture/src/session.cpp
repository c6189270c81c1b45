#include "capture/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
// xcb/xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/windowlist.h"
#include "crop.h"

namespace caldre::capture {

namespace {

// How long a caller waits for the X thread to run its request: the thread
// itself never waits longer than one reply's time-out per server call.
constexpr int kRequestTimeoutMs = 3 * kReplyTimeoutMs;
// How long the destructor waits for the thread to end.
constexpr int kJoinTimeoutMs = 3 * kReplyTimeoutMs;

// A read-back buffer: a shared-memory segment the server writes into, or
// plain memory without MIT-SHM.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t seg = 0;  // XCB shm segment, 0 for plain memory
  std::vector<uint8_t> heap;
  int width = 0, height = 0;
  // The picture it holds is of the current size, and what changed since it
  // was written (empty: nothing).
  bool valid = false;
  RECT stale{};
};

bool EmptyRect(const RECT& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

RECT UnionRect(const RECT& a, const RECT& b) {
  if (EmptyRect(a)) return b;
  if (EmptyRect(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

struct Request {
  std::function<HRESULT()> fn;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  HRESULT result = E_FAIL;
};

}  // namespace

struct WindowCapture::Core {
  std::unique_ptr<Connection> conn;
  int wakeFd = -1;
  bool hasShm = false;
  uint8_t damageEvent = 0, xfixesEvent = 0, xinputOpcode = 0, xkbEvent = 0;

  // Requests from other threads.
  std::mutex requestsLock;
  std::deque<std::shared_ptr<Request>> requests;
  std::atomic<bool> stopping{false};
  std::mutex endLock;
  std::condition_variable endSignal;
  bool ended = false;
  std::thread::id threadId;

  // Shared state.
  std::atomic<uint32_t> currentWindow{0};
  std::atomic<bool> captureEnded{false};
  std::atomic<bool> serverGone{false};
  std::atomic<uint64_t> readBacks{0};
  std::atomic<uint64_t> readBackPixels{0};
  xcb_xfixes_region_t parts = 0;  // the damage taken by each subtract
  std::atomic<uint64_t> startFailures{0};

  mutable std::mutex pictureLock;  // front buffer, sequence, rectangle
  std::condition_variable pictureSignal;
  Buffer buffers[2];
  Buffer staging;  // a changed part narrower than the picture is read here first
  int front = -1;
  uint64_t sequence = 0;
  uint64_t sessionsEnded = 0;  // wakes picture waiters when a session ends
  RECT windowRect{};

  mutable std::mutex pointerLock;
  CursorImage cursor;
  bool hasCursor = false;
  PointerState pointer;

  // X-thread-private session state.
  xcb_window_t window = 0;
  bool isRoot = false;
  bool mapped = false;
  xcb_pixmap_t pixmap = 0;
  xcb_damage_damage_t damage = 0;
  int width = 0, height = 0;
  bool dirty = false;
  bool pointerDirty = false;
  bool cursorDirty = false;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;

  ~Core() {
    if (keymap) xkb_keymap_unref(keymap);
    if (xkb) xkb_context_unref(xkb);
    for (Buffer& b : buffers) FreeBuffer(b);
    FreeBuffer(staging);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  xcb_connection_t* c() const { return conn->get(); }

  void FreeBuffer(Buffer& b) {
    if (b.seg) {
      if (conn && !conn->Broken()) xcb_shm_detach(c(), b.seg);
      ::shmdt(b.data);
    }
    b = Buffer{};
  }

  bool EnsureBuffer(Buffer& b, size_t size) {
    if (b.size >= size && b.data) return true;
    FreeBuffer(b);
    if (hasShm) {
      int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (id >= 0) {
        void* addr = ::shmat(id, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          uint32_t seg = xcb_generate_id(c());
          HRESULT hr = conn->Check(xcb_shm_attach_checked(c(), seg, static_cast<uint32_t>(id), 0));
          ::shmctl(id, IPC_RMID, nullptr);  // goes once both sides have detached
          if (SUCCEEDED(hr)) {
            b.data = static_cast<uint8_t*>(addr);
            b.size = size;
            b.seg = seg;
            return true;
          }
          ::shmdt(addr);
        } else {
          ::shmctl(id, IPC_RMID, nullptr);
        }
      }
      // Shared memory the server cannot attach (another host, limits):
      // plain reads from now on.
      hasShm = false;
    }
    b.heap.resize(size);
    b.data = b.heap.data();
    b.size = size;
    return true;
  }

  // ---- session ----------------------------------------------------------

  void UpdateRect() {
    if (!window) return;
    RECT r;
    if (SUCCEEDED(WindowRect(*conn, window, &r))) {
      std::lock_guard<std::mutex> g(pictureLock);
      windowRect = r;
    }
  }

  // Both buffers must be read whole at the next read-back.
  void Invalidate() {
    for (Buffer& b : buffers) {
      b.valid = false;
      b.stale = RECT{};
    }
  }

  HRESULT NamePixmap() {
    Invalidate();
    if (pixmap) xcb_free_pixmap(c(), pixmap);
    pixmap = 0;
    if (isRoot) return S_OK;
    xcb_pixmap_t p = xcb_generate_id(c());
    HRESULT hr = conn->Check(xcb_composite_name_window_pixmap_checked(c(), window, p));
    if (SUCCEEDED(hr)) pixmap = p;
    return hr;
  }

  void EndSession() {
    if (window && !conn->Broken()) {
      if (damage) xcb_damage_destroy(c(), damage);
      if (pixmap) xcb_free_pixmap(c(), pixmap);
      if (!isRoot) {
        xcb_composite_unredirect_window(c(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        uint32_t none = 0;
        xcb_change_window_attributes(c(), window, XCB_CW_EVENT_MASK, &none);
      }
      xcb_flush(c());
    }
    window = 0;
    isRoot = false;
    mapped = false;
    pixmap = 0;
    damage = 0;
    width = height = 0;
    dirty = false;
    currentWindow = 0;
    Invalidate();
    std::lock_guard<std::mutex> g(pictureLock);
    front = -1;
    windowRect = RECT{};
    ++sessionsEnded;
    pictureSignal.notify_all();
  }

  void Ended() {
    captureEnded = true;
    EndSession();
    std::lock_guard<std::mutex> g(pictureLock);
    pictureSignal.notify_all();
  }

  HRESULT StartSession(xcb_window_t w) {
    EndSession();
    if (w == 0) return kErrNoWindow;
    int code = 0;
    auto attr = conn->Reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c(), w).sequence, &code);
    auto geo = conn->Reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c(), w).sequence);
    if (!attr || !geo) {
      if (conn->Broken()) return kErrNoDisplay;
      return code ? kErrNoWindow : kErrTimeout;
    }
    window = w;
    isRoot = w == conn->root();
    mapped = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    width = geo->width;
    height = geo->height;
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (!isRoot) {
      HRESULT hr = conn->Check(
          xcb_composite_redirect_window_checked(c(), w, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      if (FAILED(hr)) {
        window = 0;
        return hr;
      }
    }
    xcb_change_window_attributes(c(), w, XCB_CW_EVENT_MASK, &mask);
    damage = xcb_generate_id(c());
    HRESULT hr = conn->Check(xcb_damage_create_checked(c(), damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (FAILED(hr)) {
      damage = 0;
      EndSession();
      return hr;
    }
    if (mapped) {
      hr = NamePixmap();
      if (FAILED(hr)) {
        EndSession();
        return hr;
      }
    }
    currentWindow = w;
    UpdateRect();
    // The root shows at once; a redirected window's first picture is taken
    // at its first damage (a read right after the redirect can be empty).
    if (isRoot) dirty = true;
    return S_OK;
  }

  // The damage since the last subtract, as its bounding box inside the
  // picture; the whole picture when it cannot be had.
  RECT TakeDamage() {
    const RECT whole{0, 0, width, height};
    if (!damage || !parts) return whole;
    xcb_damage_subtract(c(), damage, XCB_NONE, parts);
    auto region = conn->Reply<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(c(), parts).sequence);
    if (!region) return whole;
    const xcb_rectangle_t& e = region->extents;
    RECT r{std::max(0, static_cast<int>(e.x)), std::max(0, static_cast<int>(e.y)),
           std::min(width, e.x + static_cast<int>(e.width)), std::min(height, e.y + static_cast<int>(e.height))};
    return EmptyRect(r) ? RECT{} : r;
  }

  // Reads `r` of the drawable into buffer b at its place.
  bool ReadPart(xcb_drawable_t d, Buffer& b, const RECT& r) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    const size_t stride = static_cast<size_t>(width) * 4;
    const size_t partBytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    int code = 0;
    const uint8_t* rows = nullptr;
    XPtr<xcb_get_image_reply_t> plain;
    if (b.seg) {
      // Whole rows land in place; a narrower part goes through the staging
      // segment.
      const bool inPlace = w == width;
      Buffer* into = &b;
      if (!inPlace) {
        if (!EnsureBuffer(staging, partBytes) || !staging.seg) return false;
        into = &staging;
      }
      const uint32_t offset = inPlace ? static_cast<uint32_t>(stride * static_cast<size_t>(r.top)) : 0;
      auto cookie = xcb_shm_get_image(c(), d, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, into->seg, offset);
      auto reply = conn->Reply<xcb_shm_get_image_reply_t>(cookie.sequence, &code);
      if (!reply) {
        ReadFailed(code);
        return false;
      }
      if (reply->size < partBytes) return false;  // not 32 bits per pixel: nothing this layer reads
      if (inPlace) return true;
      rows = staging.data;
    } else {
      auto cookie = xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(r.left),
                                  static_cast<int16_t>(r.top), static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u);
      plain = conn->Reply<xcb_get_image_reply_t>(cookie.sequence, &code);
      if (!plain) {
        ReadFailed(code);
        return false;
      }
      if (static_cast<size_t>(xcb_get_image_data_length(plain.get())) < partBytes) return false;
      rows = xcb_get_image_data(plain.get());
    }
    for (int y = 0; y < h; ++y)
      std::memcpy(b.data + stride * static_cast<size_t>(r.top + y) + static_cast<size_t>(r.left) * 4,
                  rows + static_cast<size_t>(w) * 4 * static_cast<size_t>(y), static_cast<size_t>(w) * 4);
    return true;
  }

  // Reads what changed of the window's picture into the back buffer (the
  // whole picture when the buffer does not hold one of this size) and makes
  // it the newest picture.
  void Grab() {
    dirty = false;
    if (!window || !mapped || width <= 0 || height <= 0) return;
    xcb_drawable_t d = isRoot ? window : pixmap;
    if (!d) return;
    const RECT changed = TakeDamage();
    for (Buffer& buf : buffers) buf.stale = UnionRect(buf.stale, changed);
    if (conn->Broken()) return GoneServer();
    int back = front == 0 ? 1 : 0;
    Buffer& b = buffers[back];
    const RECT whole{0, 0, width, height};
    const bool full = !b.valid || b.width != width || b.height != height;
    const RECT part = full ? whole : b.stale;
    if (EmptyRect(part)) return;  // nothing this buffer lacks
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (!EnsureBuffer(b, bytes)) return;
    readBacks++;
    if (!ReadPart(d, b, part)) {
      b.valid = false;
      return;
    }
    readBackPixels += static_cast<uint64_t>(part.right - part.left) * static_cast<uint64_t>(part.bottom - part.top);
    b.width = width;
    b.height = height;
    b.valid = true;
    b.stale = RECT{};
    std::lock_guard<std::mutex> g(pictureLock);
    front = back;
    ++sequence;
    pictureSignal.notify_all();
  }

  void ReadFailed(int code) {
    if (conn->Broken()) return GoneServer();
    if (code == 0) return;  // late: the next damage tries again
    // The window or its pixmap is not there any more.
    auto attr = conn->Reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c(), window).sequence);
    if (!attr) return Ended();
    // Still there: unmapped or resized meanwhile; its events follow.
  }

  void GoneServer() {
    serverGone = true;
    captureEnded = true;
    currentWindow = 0;
    dirty = cursorDirty = pointerDirty = false;
    std::lock_guard<std::mutex> g(pictureLock);
    front = -1;
    pictureSignal.notify_all();
  }

  // ---- events -----------------------------------------------------------

  void Handle(xcb_generic_event_t* ev) {
    const uint8_t type = ev->response_type & 0x7F;
    if (type == 0) return;  // the error of a request whose result nobody awaits
    if (damageEvent && type == damageEvent) {
      auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
      if (e->damage == damage) dirty = true;  // subtracted at the read-back
      return;
    }
    if (xfixesEvent && type == xfixesEvent) {
      cursorDirty = true;
      return;
    }
    if (xkbEvent && type == xkbEvent) {
      // A new keyboard or mapping: the keymap is loaded again when asked.
      DropKeymap();
      return;
    }
    switch (type) {
      case XCB_GE_GENERIC: {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
        if (ge->extension != xinputOpcode) return;
        if (ge->event_type == XCB_INPUT_RAW_MOTION) {
          pointerDirty = true;
          std::lock_guard<std::mutex> g(pointerLock);
          pointer.moves++;
        } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
          auto* b = reinterpret_cast<xcb_input_raw_button_press_event_t*>(ev);
          const bool press = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
          std::lock_guard<std::mutex> g(pointerLock);
          if (b->detail == 1) {
            pointer.leftDown = press;
            pointer.leftPressed |= press;
          } else if (b->detail == 3) {
            pointer.rightDown = press;
            pointer.rightPressed |= press;
          }
        }
        return;
      }
      case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (e->window != window) return;
        if (e->width != width || e->height != height) {
          width = e->width;
          height = e->height;
          // The named pixmap keeps the old size: name the new one.
          if (mapped && FAILED(NamePixmap())) return;
          dirty = true;
        }
        UpdateRect();
        return;
      }
      case XCB_MAP_NOTIFY: {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
        if (e->window != window) return;
        mapped = true;
        if (SUCCEEDED(NamePixmap())) dirty = true;
        UpdateRect();
        return;
      }
      case XCB_UNMAP_NOTIFY: {
        auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(ev);
        if (e->window != window) return;
        mapped = false;
        if (pixmap) xcb_free_pixmap(c(), pixmap);
        pixmap = 0;
        return;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        if (e->window != window) return;
        damage = 0;  // went with the window
        pixmap = 0;
        window = 0;
        Ended();
        return;
      }
      default:
        return;
    }
  }

  void QueryPointer() {
    pointerDirty = false;
    auto reply = conn->Reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c(), conn->root()).sequence);
    if (!reply) return;
    std::lock_guard<std::mutex> g(pointerLock);
    pointer.x = reply->root_x;
    pointer.y = reply->root_y;
  }

  void FetchCursor() {
    cursorDirty = false;
    auto reply = conn->Reply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(c()).sequence);
    if (!reply) return;
    const int w = reply->width, h = reply->height;
    if (xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()) < w * h) return;
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    std::lock_guard<std::mutex> g(pointerLock);
    cursor.image.Reset(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) cursor.image.Set(x, y, argb[y * w + x]);
    cursor.hotX = reply->xhot;
    cursor.hotY = reply->yhot;
    cursor.serial = reply->cursor_serial;
    hasCursor = w > 0 && h > 0;
    pointer.x = reply->x;
    pointer.y = reply->y;
  }

  // ---- keys ---------------------------------------------------------------

  bool Focused() {
    auto focus = conn->Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c()).sequence);
    if (!focus || !window) return false;
    xcb_window_t w = focus->focus;
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT) {
      // Focus follows the pointer: the top-level window under it.
      auto p = conn->Reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c(), conn->root()).sequence);
      return p && p->child == window;
    }
    for (int depth = 0; depth < 64 && w != XCB_NONE; ++depth) {
      if (w == window) return true;
      if (w == conn->root()) return false;
      auto tree = conn->Reply<xcb_query_tree_reply_t>(xcb_query_tree(c(), w).sequence);
      if (!tree) return false;
      w = tree->parent;
    }
    return false;
  }

  void DropKeymap() {
    if (keymap) xkb_keymap_unref(keymap);
    keymap = nullptr;
  }

  HRESULT Keys(std::u16string* text) {
    text->clear();
    if (conn->Broken()) return kErrNoDisplay;
    if (!Focused()) return S_OK;
    if (!keymap) {
      if (!xkb) xkb = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
      if (!xkb) return E_OUTOFMEMORY;
      if (!xkb_x11_setup_xkb_extension(c(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                       XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return kErrNoExtension;
      int32_t device = xkb_x11_get_core_keyboard_device_id(c());
      if (device < 0) return kErrNoExtension;
      if (!xkbEvent) {
        // A client that speaks XKB gets XKB's notices instead of the core
        // MappingNotify.
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        xcb_xkb_select_events(c(), XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xFF, 0xFF, nullptr);
        xkbEvent = conn->FirstEvent(&xcb_xkb_id);
      }
      keymap = xkb_x11_keymap_new_from_device(xkb, c(), device, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (!keymap) return E_FAIL;
    }
    auto km = conn->Reply<xcb_query_keymap_reply_t>(xcb_query_keymap(c()).sequence);
    if (!km) return conn->Broken() ? kErrNoDisplay : kErrTimeout;
    std::vector<std::string> names;
    for (int code = 8; code < 256; ++code) {
      if (!(km->keys[code >> 3] & (1u << (code & 7)))) continue;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, static_cast<xkb_keycode_t>(code), 0, 0, &syms) < 1) continue;
      char name[64];
      if (xkb_keysym_get_name(syms[0], name, sizeof name) <= 0) continue;
      names.emplace_back(name);
    }
    *text = KeysTextFromNames(names);
    return S_OK;
  }

  // ---- thread -------------------------------------------------------------

  void Drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c())) {
      Handle(ev);
      std::free(ev);
    }
  }

  void RunRequests() {
    for (;;) {
      std::shared_ptr<Request> r;
      {
        std::lock_guard<std::mutex> g(requestsLock);
        if (requests.empty()) return;
        r = requests.front();
        requests.pop_front();
      }
      HRESULT hr = r->fn();
      std::lock_guard<std::mutex> g(r->lock);
      r->result = hr;
      r->finished = true;
      r->done.notify_all();
    }
  }

  void Loop() {
    while (!stopping) {
      Drain();
      RunRequests();
      if (!conn->Broken()) {
        if (cursorDirty) FetchCursor();
        if (pointerDirty) QueryPointer();
        if (dirty) Grab();
        Drain();
        xcb_flush(c());
      }
      if (conn->Broken()) {
        if (!serverGone) GoneServer();
        dirty = cursorDirty = pointerDirty = false;
      }
      if (dirty || cursorDirty || pointerDirty) continue;
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {conn->Broken() ? -1 : conn->fd(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &v, sizeof v);
      }
    }
    RunRequests();
    if (!conn->Broken()) EndSession();
  }

  HRESULT Call(std::function<HRESULT()> fn) {
    if (std::this_thread::get_id() == threadId) return fn();
    {
      std::lock_guard<std::mutex> g(endLock);
      if (ended) return kErrNoDisplay;
    }
    auto r = std::make_shared<Request>();
    r->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> g(requestsLock);
      requests.push_back(r);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    std::unique_lock<std::mutex> g(r->lock);
    if (!r->done.wait_for(g, std::chrono::milliseconds(kRequestTimeoutMs), [&] { return r->finished; }))
      return kErrTimeout;
    return r->result;
  }
};

HRESULT WindowCapture::Create(const char* display, int timeoutMs, std::unique_ptr<WindowCapture>* out) {
  out->reset();
  auto core = std::make_shared<Core>();
  HRESULT hr = Connection::Open(display, timeoutMs, &core->conn);
  if (FAILED(hr)) return hr;
  Connection& conn = *core->conn;
  xcb_connection_t* c = conn.get();
  if (!conn.Has(&xcb_composite_id) || !conn.Has(&xcb_damage_id) || !conn.Has(&xcb_xfixes_id))
    return kErrNoExtension;
  auto comp = conn.Reply<xcb_composite_query_version_reply_t>(xcb_composite_query_version(c, 0, 4).sequence);
  auto dmg = conn.Reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c, 1, 1).sequence);
  auto fix = conn.Reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 5, 0).sequence);
  if (!comp || !dmg || !fix) return conn.Broken() ? kErrNoDisplay : kErrTimeout;
  if (comp->major_version == 0 && comp->minor_version < 2) return kErrNoExtension;  // no NameWindowPixmap
  if (conn.Has(&xcb_shm_id)) {
    auto shm = conn.Reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c).sequence);
    core->hasShm = shm != nullptr;
  }
  core->damageEvent = static_cast<uint8_t>(conn.FirstEvent(&xcb_damage_id) + XCB_DAMAGE_NOTIFY);
  core->xfixesEvent = static_cast<uint8_t>(conn.FirstEvent(&xcb_xfixes_id) + XCB_XFIXES_CURSOR_NOTIFY);
  xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (fix->major_version >= 2) {
    core->parts = xcb_generate_id(c);
    xcb_xfixes_create_region(c, core->parts, 0, nullptr);
  }
  // Clicks and motion from XInput2 raw events on the root: a click between
  // two polls is still seen. Never raw key events. The selection is waited
  // for: a click another client makes once the capture is open is one the
  // server already sends here (without the wait the server could take that
  // client's click first and this connection's selection after it).
  if (conn.Has(&xcb_input_id)) {
    auto xi = conn.Reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(c, 2, 2).sequence);
    if (xi) {
      core->xinputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
      struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                 XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      const HRESULT selected = conn.Check(xcb_input_xi_select_events_checked(c, conn.root(), 1, &mask.head));
      if (selected == kErrTimeout || selected == kErrNoDisplay) return selected;
    }
  }
  core->cursorDirty = true;
  core->pointerDirty = true;
  core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wakeFd < 0) return E_OUTOFMEMORY;
  xcb_flush(c);

  std::thread thread([core] {
    core->Loop();
    std::lock_guard<std::mutex> g(core->endLock);
    core->ended = true;
    core->endSignal.notify_all();
  });
  core->threadId = thread.get_id();
  thread.detach();
  out->reset(new WindowCapture(core));
  return S_OK;
}

WindowCapture::~WindowCapture() {
  core_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(core_->wakeFd, &one, sizeof one);
  std::unique_lock<std::mutex> g(core_->endLock);
  core_->endSignal.wait_for(g, std::chrono::milliseconds(kJoinTimeoutMs), [&] { return core_->ended; });
  // A thread still running holds its own reference to the core.
}

HRESULT WindowCapture::Start(uint32_t window) {
  Core* core = core_.get();
  HRESULT hr = core->Call([core, window] {
    core->captureEnded = false;
    HRESULT r = core->StartSession(window);
    if (r == kErrNoWindow) core->captureEnded = true;
    return r;
  });
  if (FAILED(hr)) core->startFailures++;
  return hr;
}

HRESULT WindowCapture::Stop() {
  Core* core = core_.get();
  HRESULT hr = core->Call([core] {
    core->EndSession();
    return S_OK;
  });
  core->currentWindow = 0;
  return hr;
}

uint32_t WindowCapture::CurrentWindow() const {
  return core_->currentWindow;
}
bool WindowCapture::CaptureEnded() const {
  return core_->captureEnded;
}
void WindowCapture::ClearCaptureEnded() {
  if (!core_->serverGone) core_->captureEnded = false;
}
bool WindowCapture::ServerGone() const {
  return core_->serverGone;
}
uint64_t WindowCapture::ReadBacks() const {
  return core_->readBacks;
}
uint64_t WindowCapture::ReadBackPixels() const {
  return core_->readBackPixels;
}
uint64_t WindowCapture::StartFailures() const {
  return core_->startFailures;
}

bool WindowCapture::TakePicture(Image* dst, uint64_t* seen) {
  std::lock_guard<std::mutex> g(core_->pictureLock);
  if (core_->front < 0 || core_->sequence == *seen) return false;
  const Buffer& b = core_->buffers[core_->front];
  dst->Reset(b.width, b.height);
  detail::CopyPixelRows(dst->pixels.data(), dst->stride, b.data, static_cast<size_t>(b.width) * 4, b.width, b.height,
                        true);
  *seen = core_->sequence;
  return true;
}

bool WindowCapture::TakeView(const RECT& current, bool onlyNewer, Image* area, RECT* source, uint64_t* seen) {
  std::lock_guard<std::mutex> g(core_->pictureLock);
  if (core_->front < 0 || (onlyNewer && core_->sequence == *seen)) return false;
  const Buffer& b = core_->buffers[core_->front];
  *source = RECT{0, 0, b.width, b.height};
  *seen = core_->sequence;
  detail::Crop(b.data, static_cast<size_t>(b.width) * 4, b.width, b.height, *source, current, area, true);
  return true;
}

bool WindowCapture::WaitPicture(uint64_t seen, int timeoutMs) {
  std::unique_lock<std::mutex> g(core_->pictureLock);
  const uint64_t ended = core_->sessionsEnded;
  core_->pictureSignal.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return (core_->front >= 0 && core_->sequence != seen) || core_->captureEnded || core_->sessionsEnded != ended ||
           core_->currentWindow == 0;
  });
  return core_->front >= 0 && core_->sequence != seen;
}

HRESULT WindowCapture::Sync() {
  Core* core = core_.get();
  return core->Call([core] {
    if (core->conn->Broken()) return kErrNoDisplay;
    auto reply = core->conn->Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(core->c()).sequence);
    if (!reply) return core->conn->Broken() ? kErrNoDisplay : kErrTimeout;
    // Damage arrives in its events: handle them and the read-back they ask.
    core->Drain();
    if (core->cursorDirty) core->FetchCursor();
    if (core->pointerDirty) core->QueryPointer();
    if (core->dirty) core->Grab();
    return S_OK;
  });
}

bool WindowCapture::PictureSize(int* width, int* height) const {
  std::lock_guard<std::mutex> g(core_->pictureLock);
  if (core_->front < 0) return false;
  *width = core_->buffers[core_->front].width;
  *height = core_->buffers[core_->front].height;
  return true;
}

RECT WindowCapture::WindowRectangle() const {
  std::lock_guard<std::mutex> g(core_->pictureLock);
  return core_->windowRect;
}

bool WindowCapture::CursorImageGet(uint32_t knownSerial, CursorImage* out) const {
  std::lock_guard<std::mutex> g(core_->pointerLock);
  if (!core_->hasCursor || core_->cursor.serial == knownSerial) return false;
  *out = core_->cursor;
  return true;
}

uint32_t WindowCapture::CursorSerial() const {
  std::lock_guard<std::mutex> g(core_->pointerLock);
  return core_->hasCursor ? core_->cursor.serial : 0;
}

PointerState WindowCapture::PointerTake() {
  std::lock_guard<std::mutex> g(core_->pointerLock);
  PointerState p = core_->pointer;
  core_->pointer.leftPressed = core_->pointer.rightPressed = false;
  return p;
}

PointerState WindowCapture::PointerPeek() const {
  std::lock_guard<std::mutex> g(core_->pointerLock);
  return core_->pointer;
}

HRESULT WindowCapture::KeysText(std::u16string* text) {
  text->clear();
  Core* core = core_.get();
  std::u16string result;
  HRESULT hr = core->Call([core, &result] { return core->Keys(&result); });
  if (SUCCEEDED(hr)) *text = result;
  return hr;
}

std::u16string KeysTextFromNames(const std::vector<std::string>& names) {
  static const char* const kFolded[3] = {"Shift", "Ctrl", "Alt"};
  bool modifier[3] = {false, false, false};
  std::vector<std::string> others;
  for (const std::string& n : names) {
    if (n == "Shift_L" || n == "Shift_R") {
      modifier[0] = true;
    } else if (n == "Control_L" || n == "Control_R") {
      modifier[1] = true;
    } else if (n == "Alt_L" || n == "Alt_R" || n == "Meta_L" || n == "Meta_R") {
      modifier[2] = true;
    } else if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') {
      others.push_back(std::string(1, static_cast<char>(n[0] - 'a' + 'A')));
    } else {
      others.push_back(n);
    }
  }
  std::string text;
  auto add = [&](const std::string& name) {
    if (!text.empty()) text += " + ";
    text += name;
  };
  for (int i = 0; i < 3; ++i)
    if (modifier[i]) add(kFolded[i]);
  for (const std::string& n : others) add(n);
  if (text.empty()) return {};
  text += " ";
  return std::u16string(text.begin(), text.end());
}

}  // namespace caldre::capture
