// The command server's network side: a thread-per-connection TCP server of
// text lines. It greets each client, reads UTF-8 request lines ended by LF,
// matches the command word and writes numeric replies ended by CR LF.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "request.h"
#include "unique_fd.h"

namespace caldre::host {

// Longest request line (without its LF and an optional CR) that is processed.
inline constexpr size_t kMaxLineLength = 16384;

// The wire form of a reply: a code alone, "code text", or for n lines
// "code-line" for all but the last and "code line" for the last; CR LF after each.
std::string FormatReply(const Reply& reply);

class LineServer {
 public:
  struct Events {
    // Run on the connection's thread. `connected` runs before the greeting.
    std::function<void(const ConnectionInfo&)> connected;
    std::function<void(const ConnectionInfo&)> disconnected;
    // An exception that ends the connection's thread (a closed connection,
    // an over-long line, a socket error).
    std::function<void(const ConnectionInfo&, const std::string&)> exception;
  };
  // Handles the text after the command word and one blank.
  using Handler = std::function<void(const ConnectionInfo&, std::string_view params, Reply& reply)>;

  explicit LineServer(Events events);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Command words are matched without regard to case in the order added,
  // after "Help". Add them before Start.
  void AddCommand(std::string word, Handler handler);

  // Listens on `port` at every address (IPv4 or IPv6 literals); an IPv6
  // address is skipped when the system has no IPv6. Raises EngineError when
  // an address cannot be bound; nothing is left listening then.
  void Start(const std::vector<std::string>& addresses, int port);
  // Stops listening, ends every connection and waits for their threads.
  void Stop();

  int Port() const { return port_; }
  // Addresses actually bound, as "addr" texts.
  std::vector<std::string> BoundAddresses() const;
  // Connection threads not yet joined; a thread is joined as soon as its
  // connection has ended.
  size_t LiveConnections() const;

 private:
  struct Connection {
    std::thread thread;
    UniqueFd socket;  // closed by its thread, under lock_, when it ends
    bool done = false;
  };

  void AcceptLoop(int listenFd);
  void Serve(Connection* conn, int fd, uint64_t serial);
  void HandleLine(const ConnectionInfo& info, std::string_view line, int fd, bool* ok);
  // Joins the threads of ended connections as they end.
  void ReapLoop();

  Events events_;
  std::vector<std::pair<std::string, Handler>> commands_;
  int port_ = 0;
  std::vector<UniqueFd> listenFds_;
  std::vector<std::string> bound_;
  std::vector<std::thread> listeners_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> nextSerial_{1};
  mutable std::mutex lock_;
  std::list<Connection> connections_;
  size_t ended_ = 0;     // connections in the list that have ended
  size_t unjoined_ = 0;  // connection threads not joined yet
  std::condition_variable connectionEnded_;
  bool reaperStop_ = false;
  std::thread reaper_;
};

}  // namespace caldre::host
