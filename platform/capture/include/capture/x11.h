// The X11 connection of the capture layer: XCB only (Xlib exits the process
// on a BadWindow; XCB reports errors per request), with a connect that never
// blocks longer than it is asked to and replies that are awaited with a
// time-out.
//
// xcb_connect never returns null and blocks without limit on a server that
// accepts the socket but never answers. Open() connects the socket itself
// with a time-out, runs the set-up handshake (xcb_connect_to_fd, with the
// cookie from the authority file through libxau) on a helper thread and shuts
// the socket down when the handshake is late, which ends the handshake with
// an error.
#pragma once

#include <windows.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace caldre::capture {

// Results of the layer, beside the usual ones.
// The display named no server, or it refused the connection.
inline constexpr HRESULT kErrNoDisplay = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
// The server did not answer in time (connect, set-up or a reply).
inline constexpr HRESULT kErrTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
// An extension the call needs is missing on this server.
inline constexpr HRESULT kErrNoExtension = E_NOINTERFACE;
// The window named is not there (BadWindow, BadDrawable, BadMatch).
inline constexpr HRESULT kErrNoWindow = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);

// How long a reply of the server may take before the call gives up.
inline constexpr int kReplyTimeoutMs = 2000;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// Where a DISPLAY text points: a local socket path or a TCP host and port,
// and the screen number. ":N", "unix:N", "/path/to/socket" (a path, as some
// systems hand out) and "host:N" (TCP port 6000 + N) are understood, each
// with an optional ".screen". False for anything else.
struct DisplayAddress {
  std::string socketPath;  // local socket, or empty
  std::string host;        // TCP host, or empty
  int port = 0;
  int display = 0;
  int screen = 0;
};
bool ParseDisplay(const std::string& text, DisplayAddress* out);

class Connection {
 public:
  // Connects to `display` (the environment's DISPLAY when null or empty),
  // giving up after timeoutMs for the socket and again for the set-up.
  // kErrNoDisplay without a display or when the server refuses, kErrTimeout
  // when it does not answer in time.
  static HRESULT Open(const char* display, int timeoutMs, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  const xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int fd() const { return xcb_get_file_descriptor(c_); }
  // The server went away or the connection broke: every later call fails.
  bool Broken() const { return xcb_connection_has_error(c_) != 0; }

  // Waits for the reply to request `sequence` at most timeoutMs. The reply
  // (to be freed) or null: on an X error (*errorCode gets its code), a
  // time-out (the reply is then discarded when it comes) or a broken
  // connection (*errorCode 0 for both).
  void* WaitReply(unsigned int sequence, int timeoutMs, int* errorCode = nullptr);
  // The same for a request sent with a cookie of the _checked form (no
  // reply): S_OK, or the X error as an HRESULT (kErrNoWindow for the window
  // errors, E_FAIL for the others), kErrTimeout, kErrNoDisplay when broken.
  HRESULT Check(xcb_void_cookie_t cookie, int timeoutMs = kReplyTimeoutMs);

  // Typed form of WaitReply: Reply<xcb_get_geometry_reply_t>(cookie.sequence).
  template <class R>
  XPtr<R> Reply(unsigned int sequence, int* errorCode = nullptr, int timeoutMs = kReplyTimeoutMs) {
    return XPtr<R>(static_cast<R*>(WaitReply(sequence, timeoutMs, errorCode)));
  }

  // An atom by name, interned once per connection; XCB_ATOM_NONE when the
  // server did not answer.
  xcb_atom_t Atom(const char* name);

  // The first event of an extension, when the server has it (0 otherwise);
  // the version query each extension needs before use is the caller's.
  uint8_t FirstEvent(xcb_extension_t* ext) const;
  bool Has(xcb_extension_t* ext) const;

 private:
  explicit Connection(xcb_connection_t* c, const xcb_screen_t* screen) : c_(c), screen_(screen) {}

  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  std::mutex atomsLock_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// An X error code as this layer's HRESULT.
HRESULT ErrorToHResult(int errorCode);

}  // namespace caldre::capture
