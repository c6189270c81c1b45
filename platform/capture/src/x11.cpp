#include "capture/x11.h"

#include <X11/Xauth.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xcbext.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

// The XKB extension record (xcb/xkb.h itself does not compile as C++).
extern "C" xcb_extension_t xcb_xkb_id;

namespace caldre::capture {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool ParseNumber(const std::string& text, int* out) {
  if (text.empty() || text.size() > 6) return false;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

// Non-blocking connect, awaited until the deadline; the socket (blocking
// again) or -1 with *timedOut telling why.
int ConnectSocket(const sockaddr* addr, socklen_t len, int family, Clock::time_point deadline, bool* timedOut) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, RemainingMs(deadline));
    while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t errLen = sizeof err;
    if (n == 0) *timedOut = true;
    if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The MIT-MAGIC-COOKIE-1 entry of the authority file for this display, as
// the server expects it (a local socket is "FamilyLocal" with our host name).
struct AuthCookie {
  std::string name, data;
};
bool FindCookie(const DisplayAddress& where, const sockaddr* peer, AuthCookie* out) {
  unsigned short family;
  std::string address;
  if (!where.socketPath.empty() || where.host.empty()) {
    family = 256;  // FamilyLocal
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    address = host;
  } else if (peer->sa_family == AF_INET) {
    family = 0;  // FamilyInternet
    auto* in = reinterpret_cast<const sockaddr_in*>(peer);
    address.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
  } else {
    family = 6;  // FamilyInternet6
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    address.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  std::string number = std::to_string(where.display);
  char name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {name};
  int lengths[] = {static_cast<int>(sizeof name - 1)};
  Xauth* auth = XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                     static_cast<unsigned short>(number.size()), number.data(), 1, names, lengths);
  if (!auth) return false;
  out->name.assign(auth->name, auth->name_length);
  out->data.assign(auth->data, auth->data_length);
  XauDisposeAuth(auth);
  return true;
}

}  // namespace

bool ParseDisplay(const std::string& text, DisplayAddress* out) {
  DisplayAddress a;
  std::string rest = text;
  if (!rest.empty() && rest[0] == '/') {
    // A socket path, optionally followed by ".screen".
    size_t dot = rest.rfind('.');
    size_t slash = rest.rfind('/');
    if (dot != std::string::npos && dot > slash && ParseNumber(rest.substr(dot + 1), &a.screen)) rest.resize(dot);
    a.socketPath = rest;
    *out = a;
    return true;
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = rest.substr(0, colon);
  std::string number = rest.substr(colon + 1);
  size_t dot = number.find('.');
  if (dot != std::string::npos) {
    if (!ParseNumber(number.substr(dot + 1), &a.screen)) return false;
    number.resize(dot);
  }
  if (!ParseNumber(number, &a.display)) return false;
  if (host.empty() || host == "unix") {
    a.socketPath = "/tmp/.X11-unix/X" + std::to_string(a.display);
  } else {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    a.host = host;
    a.port = 6000 + a.display;
    if (a.port > 65535) return false;
  }
  *out = a;
  return true;
}

HRESULT ErrorToHResult(int errorCode) {
  switch (errorCode) {
    case 0:
      return S_OK;
    case XCB_WINDOW:
    case XCB_DRAWABLE:
    case XCB_MATCH:
    case XCB_PIXMAP:
      return kErrNoWindow;
    default:
      return E_FAIL;
  }
}

HRESULT Connection::Open(const char* display, int timeoutMs, std::unique_ptr<Connection>* out) {
  out->reset();
  std::string name = display && *display ? display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  DisplayAddress where;
  if (name.empty() || !ParseDisplay(name, &where)) return kErrNoDisplay;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

  bool timedOut = false;
  int fd = -1;
  sockaddr_storage peer{};
  if (!where.socketPath.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (where.socketPath.size() >= sizeof addr.sun_path) return kErrNoDisplay;
    std::memcpy(addr.sun_path, where.socketPath.c_str(), where.socketPath.size());
    fd = ConnectSocket(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_UNIX, deadline, &timedOut);
    std::memcpy(&peer, &addr, sizeof addr);
  } else {
    // Numeric hosts only need no resolver; names are resolved by getaddrinfo
    // (a slow resolver counts against nothing but the caller's patience).
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(where.host.c_str(), std::to_string(where.port).c_str(), &hints, &list) != 0) return kErrNoDisplay;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
      fd = ConnectSocket(ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline, &timedOut);
      if (fd >= 0) std::memcpy(&peer, ai->ai_addr, ai->ai_addrlen);
    }
    ::freeaddrinfo(list);
  }
  if (fd < 0) return timedOut ? kErrTimeout : kErrNoDisplay;

  AuthCookie cookie;
  xcb_auth_info_t info{};
  if (FindCookie(where, reinterpret_cast<sockaddr*>(&peer), &cookie)) {
    info.namelen = static_cast<int>(cookie.name.size());
    info.name = cookie.name.data();
    info.datalen = static_cast<int>(cookie.data.size());
    info.data = cookie.data.data();
  }

  // The handshake blocks on a silent server: it runs on a helper thread and
  // a late one is ended by shutting the socket down under it.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    xcb_connection_t* c = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  std::thread handshake([shared, fd, &info, useAuth = info.namelen > 0] {
    xcb_connection_t* c = xcb_connect_to_fd(fd, useAuth ? &info : nullptr);
    std::lock_guard<std::mutex> g(shared->lock);
    shared->c = c;
    shared->finished = true;
    shared->done.notify_all();
  });
  bool late;
  {
    std::unique_lock<std::mutex> g(shared->lock);
    late = !shared->done.wait_until(g, deadline, [&] { return shared->finished; });
  }
  if (late) ::shutdown(fd, SHUT_RDWR);
  handshake.join();
  xcb_connection_t* c = shared->c;
  if (!c) {
    ::close(fd);
    return late ? kErrTimeout : kErrNoDisplay;
  }
  // xcb_connect_to_fd owns the descriptor from here (xcb_disconnect closes it).
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return late ? kErrTimeout : kErrNoDisplay;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < where.screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return kErrNoDisplay;
  }
  std::unique_ptr<Connection> conn(new Connection(c, it.data));
  // XCB looks up an extension's opcode with a blocking wait the first time a
  // request of it is sent: ask for every extension of the layer now and wait
  // (bounded) for a reply behind them, so that later look-ups find theirs.
  for (xcb_extension_t* ext : {&xcb_composite_id, &xcb_damage_id, &xcb_shm_id, &xcb_xfixes_id, &xcb_randr_id,
                               &xcb_res_id, &xcb_input_id, &xcb_xkb_id})
    xcb_prefetch_extension_data(c, ext);
  auto sync = xcb_get_input_focus(c);
  if (!conn->Reply<xcb_get_input_focus_reply_t>(sync.sequence, nullptr, RemainingMs(deadline) + 1))
    return conn->Broken() ? kErrNoDisplay : kErrTimeout;
  *out = std::move(conn);
  return S_OK;
}

Connection::~Connection() {
  xcb_disconnect(c_);
}

void* Connection::WaitReply(unsigned int sequence, int timeoutMs, int* errorCode) {
  if (errorCode) *errorCode = 0;
  xcb_flush(c_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      if (error) {
        if (errorCode) *errorCode = error->error_code;
        std::free(error);
      }
      return reply;
    }
    if (Broken()) return nullptr;
    int left = RemainingMs(deadline);
    if (left == 0) {
      xcb_discard_reply(c_, sequence);
      return nullptr;
    }
    // Another thread may be the one reading the socket: poll in short steps.
    pollfd p{fd(), POLLIN, 0};
    ::poll(&p, 1, left < 5 ? left : 5);
  }
}

HRESULT Connection::Check(xcb_void_cookie_t cookie, int timeoutMs) {
  // A request with a reply behind it: once its reply is in, the request
  // before it has either failed (its error is queued) or succeeded.
  auto sync = xcb_get_input_focus(c_);
  int code = 0;
  XPtr<xcb_get_input_focus_reply_t> reply(
      static_cast<xcb_get_input_focus_reply_t*>(WaitReply(sync.sequence, timeoutMs, &code)));
  if (!reply) {
    xcb_discard_reply(c_, cookie.sequence);
    return Broken() ? kErrNoDisplay : kErrTimeout;
  }
  xcb_generic_error_t* error = xcb_request_check(c_, cookie);
  if (!error) return S_OK;
  HRESULT hr = ErrorToHResult(error->error_code);
  std::free(error);
  return hr;
}

xcb_atom_t Connection::Atom(const char* name) {
  {
    std::lock_guard<std::mutex> g(atomsLock_);
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
  }
  auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name);
  auto reply = Reply<xcb_intern_atom_reply_t>(cookie.sequence);
  if (!reply) return XCB_ATOM_NONE;
  std::lock_guard<std::mutex> g(atomsLock_);
  atoms_[name] = reply->atom;
  return reply->atom;
}

uint8_t Connection::FirstEvent(xcb_extension_t* ext) const {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
  return r && r->present ? r->first_event : 0;
}

bool Connection::Has(xcb_extension_t* ext) const {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
  return r && r->present;
}

}  // namespace caldre::capture
