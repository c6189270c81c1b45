#include "line_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace caldre::host {

namespace {

// ASCII letters folded (the command words are ASCII; the C library's
// tolower was a call per character of every request).
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchWord(std::string_view line, std::string_view word, std::string_view* params) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (FoldAscii(line[i]) != FoldAscii(word[i])) return false;
  if (line.size() == word.size()) {
    *params = std::string_view();
    return true;
  }
  if (line[word.size()] != ' ') return false;
  *params = line.substr(word.size() + 1);
  return true;
}

bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The help listing, built when the server becomes active: it names "Help" only.
const char kHelpListing[] =
    "100 Help follows\r\n"
    "Help\r\n"
    "  Displays commands that the servers supports.\r\n"
    "\r\n"
    ".\r\n";

}  // namespace

std::string FormatReply(const Reply& reply) {
  std::string out;
  reply.Write([&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

LineServer::LineServer(Events events) : events_(std::move(events)) {}

LineServer::~LineServer() { Stop(); }

void LineServer::AddCommand(std::string word, Handler handler) {
  commands_.emplace_back(std::move(word), std::move(handler));
}

std::vector<std::string> LineServer::BoundAddresses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bound_;
}

void LineServer::Start(const std::vector<std::string>& addresses, int port) {
  if (port < 1 || port > 65535) throw EngineError("Could not bind socket: port " + std::to_string(port) + " is out of range.");
  port_ = port;
  std::vector<UniqueFd> fds;  // closed again when a later address fails
  std::vector<std::string> bound;
  auto fail = [](const std::string& msg) { throw EngineError(msg); };
  for (const std::string& addr : addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
      family = AF_INET;
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
      family = AF_INET6;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      fail("Could not bind socket: \"" + addr + "\" is not an IP address.");
    }
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
      if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) continue;
      fail("Could not create socket for " + addr + ": " + std::strerror(errno));
    }
    const int fd = socket.Get();
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      // A machine without IPv6 on its loopback serves IPv4 only.
      if (family == AF_INET6 && err == EADDRNOTAVAIL && addresses.size() > 1) continue;
      fail("Could not bind socket on " + addr + " port " + std::to_string(port) + ": " + std::strerror(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      fail("Could not listen on " + addr + " port " + std::to_string(port) + ": " + std::strerror(err));
    }
    fds.push_back(std::move(socket));
    bound.push_back(addr);
  }
  if (fds.empty()) fail("Could not bind socket: no address to listen on.");
  std::vector<int> listening;
  for (const UniqueFd& socket : fds) listening.push_back(socket.Get());
  {
    std::lock_guard<std::mutex> guard(lock_);
    listenFds_ = std::move(fds);
    bound_ = bound;
  }
  stopping_ = false;
  reaper_ = std::thread([this] { ReapLoop(); });
  for (int fd : listening) listeners_.emplace_back([this, fd] { AcceptLoop(fd); });
}

size_t LineServer::LiveConnections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unjoined_;
}

void LineServer::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const UniqueFd& socket : listenFds_) ::shutdown(socket.Get(), SHUT_RDWR);
  }
  for (std::thread& t : listeners_)
    if (t.joinable()) t.join();
  listeners_.clear();
  {
    std::lock_guard<std::mutex> guard(lock_);
    listenFds_.clear();  // closed
    for (Connection& c : connections_)
      if (c.socket.Valid()) ::shutdown(c.socket.Get(), SHUT_RDWR);
  }
  // Connection threads end on their own once their sockets are shut down;
  // a request still running is finished first.
  std::list<Connection> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.splice(all.end(), connections_);
  }
  for (Connection& c : all)
    if (c.thread.joinable()) c.thread.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    unjoined_ -= all.size();
    reaperStop_ = true;
    connectionEnded_.notify_one();
  }
  if (reaper_.joinable()) reaper_.join();
}

void LineServer::ReapLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    connectionEnded_.wait(guard, [this] { return ended_ > 0 || reaperStop_; });
    if (reaperStop_) return;
    std::list<Connection> finished;
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
    ended_ = 0;
    guard.unlock();
    for (Connection& c : finished)
      if (c.thread.joinable()) c.thread.join();
    guard.lock();
    unjoined_ -= finished.size();
  }
}

void LineServer::AcceptLoop(int listenFd) {
  for (;;) {
    UniqueFd accepted(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (stopping_) return;  // closes what was accepted
    if (!accepted.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give ended connections a moment to
        // go, then try again without spinning.
        ::poll(nullptr, 0, 50);
        continue;
      }
      return;
    }
    const int fd = accepted.Get();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t serial = nextSerial_++;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    connections_.emplace_back();
    ++unjoined_;
    Connection* conn = &connections_.back();
    conn->socket = std::move(accepted);
    conn->thread = std::thread([this, conn, fd, serial] { Serve(conn, fd, serial); });
  }
}

void LineServer::Serve(Connection* conn, int fd, uint64_t serial) {
  ConnectionInfo info;
  info.serial = serial;
  info.socket = fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      info.localPort = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      info.localPort = ntohs(a->sin6_port);
    }
    info.localAddress = text;
  }

  if (events_.connected) events_.connected(info);

  std::string ending;
  Reply greeting;
  greeting.Set(200, "Welcome");
  if (!SendAll(fd, FormatReply(greeting))) {
    ending = std::strerror(errno);
  } else {
    // Lines are taken from `buffer` at `start`; the consumed front is dropped
    // only before more is read, so many short lines in one read cost no copying.
    std::string buffer;
    size_t start = 0;
    size_t scanned = 0;
    char chunk[65536];
    bool ok = true;
    while (ok) {
      size_t lf = buffer.find('\n', scanned);
      if (lf == std::string::npos) {
        buffer.erase(0, start);
        start = 0;
        scanned = buffer.size();
        // The line so far, with room for the CR that may come before its LF.
        if (buffer.size() > kMaxLineLength + 1 ||
            (buffer.size() == kMaxLineLength + 1 && buffer.back() != '\r')) {
          ending = "Max line length exceeded.";
          break;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) {
          ending = stopping_ ? "Connection closed by the server." : "Connection Closed Gracefully.";
          break;
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          ending = stopping_ ? "Connection closed by the server." : std::string("Socket Error: ") + std::strerror(errno);
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      size_t end = lf;
      if (end > start && buffer[end - 1] == '\r') --end;
      if (end - start > kMaxLineLength) {
        ending = "Max line length exceeded.";
        break;
      }
      // The line is read where it stands: the buffer does not change while
      // the line is handled.
      const std::string_view line(buffer.data() + start, end - start);
      start = lf + 1;
      scanned = start;
      if (line.empty()) continue;
      HandleLine(info, line, fd, &ok);
      if (!ok) ending = stopping_ ? "Connection closed by the server." : std::string("Socket Error: ") + std::strerror(errno);
    }
  }

  if (events_.exception) events_.exception(info, ending);
  if (events_.disconnected) events_.disconnected(info);
  std::lock_guard<std::mutex> guard(lock_);
  conn->socket.Reset();
  conn->done = true;
  ++ended_;
  connectionEnded_.notify_one();
}

void LineServer::HandleLine(const ConnectionInfo& info, std::string_view line, int fd, bool* ok) {
  std::string_view params;
  if (MatchWord(line, "Help", &params)) {
    *ok = SendAll(fd, kHelpListing);
    return;
  }
  Reply reply;
  bool matched = false;
  for (auto& [word, handler] : commands_) {
    if (!MatchWord(line, word, &params)) continue;
    matched = true;
    try {
      handler(info, params, reply);
    } catch (const std::exception& e) {
      reply = Reply();
      reply.Set(500, e.what());
    }
    break;
  }
  if (!matched) {
    reply.Set(400, "Unknown Command");
    reply.Add(std::string(line));
  }
  *ok = reply.Write([fd](std::string_view piece) { return SendAll(fd, piece); });
  if (*ok && reply.afterSend) reply.afterSend();
}

}  // namespace caldre::host
